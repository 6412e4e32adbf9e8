#!/usr/bin/env bash
# Times decoding and encoding a 6000 x 4000 binary PPM made from a
# photograph, beside a memcpy() of its pixel bytes in the same run, and the
# PPM-to-PPM copy as whole commands: dapplemere-convert against Netpbm's
# pnmtopnm (and cp). Prints every figure as a ratio:
#   P6 decode / memcpy of the pixel bytes               goal <= 1.5
#   dapplemere-convert in.ppm out.ppm / pnmtopnm        goal <= 1
#
# It installs nothing: it needs ImageMagick's convert (to make the file) and
# Netpbm's pnmtopnm on the PATH. The photograph is PHOTO, else the landscape
# of the public test collection (../shared/corpus/exif-orientation), scaled
# to 6000 x 4000. Files stay in the page cache between runs, so the figures
# are of the code, not of the disk.
#
# Usage: bench/run_pnm_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the images (default: $BUILD_DIR/pnm).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/pnm}"
photo="${PHOTO:-$root/../shared/corpus/exif-orientation/Landscape_1.jpg}"
runs=7

for tool in convert pnmtopnm python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[[ -f "$photo" ]] || { echo "no photograph at $photo (set PHOTO)" >&2; exit 1; }

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_pnm_bench dapplemere-convert

mkdir -p "$work"
ppm="$work/photo.ppm"
if [[ ! -f "$ppm" ]]; then
    echo "photograph: $photo, scaled to 6000 x 4000"
    convert "$photo" -strip -colorspace sRGB -resize '6000x4000!' -type TrueColor -depth 8 "ppm:$ppm"
fi

json="$work/pnm_bench.json"
DAPPLEMERE_BENCH_PPM="$ppm" "$build/bench/bench_pnm_bench" --benchmark_min_time=1 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null

# Whole commands: the median of several runs, in milliseconds.
median_ms() {
    local times=() i start end
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        times+=($(((end - start) / 1000000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$((runs / 2 + 1))p"
}
ours=$(median_ms "$build/tools/dapplemere-convert" "$ppm" "$work/ours.ppm")
netpbm=$(median_ms sh -c "pnmtopnm '$ppm' > '$work/netpbm.ppm'")
copy=$(median_ms cp "$ppm" "$work/cp.ppm")

python3 - "$json" "$ours" "$netpbm" "$copy" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
t = {b["run_name"].split("/")[0]: b["real_time"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
ours, netpbm, copy = (float(v) for v in sys.argv[2:5])
def line(what, a, b, goal=""):
    print(f"{what:48s} {a:8.2f} / {b:8.2f} = {a / b:5.2f}  {goal}")
print("median times (ms)")
line("P6 decode / memcpy of the pixel bytes", t["BM_DecodeP6"], t["BM_MemcpyPixels"], "goal <= 1.5")
line("P6 decode, fresh buffer / memcpy, fresh block", t["BM_DecodeP6Fresh"], t["BM_MemcpyPixelsFresh"])
line("16-bit P6 decode / memcpy of its bytes", t["BM_DecodeP6Wide"], t["BM_MemcpyPixels16"])
line("P6 encode / memcpy of the pixel bytes", t["BM_EncodeP6"], t["BM_MemcpyPixels"])
line("dapplemere-convert / pnmtopnm", ours, netpbm, "goal <= 1")
line("dapplemere-convert / cp", ours, copy)
line("pnmtopnm / cp", netpbm, copy)
EOF
