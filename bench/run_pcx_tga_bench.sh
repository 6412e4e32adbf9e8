#!/usr/bin/env bash
# Times decoding and encoding a 6000 x 4000 photograph as raw TGA,
# run-length TGA and 24-bit PCX, in-process (bench_pcx_tga_bench) beside a
# memcpy() of the pixel bytes in the same run, and as whole commands:
# dapplemere-convert against netpbm's tgatoppm and pcxtoppm on the same
# files, each writing the decoded picture as an uncompressed file. Prints:
#   decode / memcpy()      goals: raw TGA <= 1.5, run-length TGA and PCX <= 4
#   encode / memcpy()      no goal
#   dapplemere-convert / netpbm, whole commands       goal <= 1
#
# The photograph is PHOTO, else the one of the exif-orientation suite in
# ../shared/corpus, scaled to 6000 x 4000 with ImageMagick. It needs
# ImageMagick's convert and netpbm (Debian packages imagemagick, netpbm) and
# installs nothing: it says what is missing and stops. Files stay in the
# page cache between runs, so the figures are of the code, not of the disk.
#
# Usage: bench/run_pcx_tga_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the images (default: $BUILD_DIR/pcx_tga).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/pcx_tga}"
size=6000x4000
runs=5
photo="${PHOTO:-$root/../shared/corpus/exif-orientation/Landscape_1.jpg}"

im_convert=/usr/bin/convert
for tool in "$im_convert" tgatoppm pcxtoppm ppmtotga; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages imagemagick, netpbm)" >&2; exit 1; }
done
[[ -f "$photo" ]] || { echo "no photograph at $photo (set PHOTO)" >&2; exit 1; }

# --- build ---------------------------------------------------------------------

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_pcx_tga_bench dapplemere-convert -j4
exe="$build/bench/bench_pcx_tga_bench"
tool="$build/tools/dapplemere-convert"

# --- the files -------------------------------------------------------------------

mkdir -p "$work"
in="$work/photo.bmp"
echo "photograph: $photo, scaled to $size"
"$im_convert" "$photo" -strip -colorspace sRGB -resize "${size}!" -type TrueColor "BMP3:$in"
# Run-length TGA and PCX as our writer makes them (the converter's TGA is
# run-length encoded, the record's default); raw TGA as netpbm writes it,
# bottom row first, the order most raw TGA files have.
"$tool" "$in" "$work/rle.tga"
"$tool" "$in" "$work/photo.pcx"
"$im_convert" "$in" ppm:- | ppmtotga -norle >"$work/raw.tga" 2>/dev/null

# The converter's output: PPM when this build writes PNM, else BMP; the same
# bytes to write as netpbm's PPM.
out_ext=ppm
"$tool" "$work/photo.pcx" "$work/probe.ppm" >/dev/null 2>&1 || out_ext=bmp
rm -f "$work/probe.ppm"

# --- in-process ------------------------------------------------------------------

json="$work/pcx_tga_bench.json"
DAPPLEMERE_BENCH_BMP="$in" "$exe" --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

# --- whole commands ---------------------------------------------------------------

# Median wall time in ms of $runs runs of a command, after one warm-up run.
time_ms() {
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    local times=() t0 t1 i
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        times+=($(((t1 - t0) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p" |
        awk '{printf "%.3f\n", $1 / 1000}'
}
netpbm() { "$1" "$2" >"$3"; }

rows="$work/commands.tsv"
{
    for f in raw.tga rle.tga photo.pcx; do
        case $f in *.tga) np=tgatoppm ;; *) np=pcxtoppm ;; esac
        printf '%s\t%s\t%s\n' "$f" "$(time_ms "$tool" "$work/$f" "$work/out_ours.$out_ext")" \
            "$(time_ms netpbm "$np" "$work/$f" "$work/out_netpbm.ppm")"
    done
} >"$rows"

# --- the ratios ---------------------------------------------------------------------

python3 - "$json" "$rows" "$size" "$out_ext" <<'EOF_PY'
import json
import sys

json_path, rows_path, size, out_ext = sys.argv[1:]
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
real, labels = {}, {}
with open(json_path) as f:
    for b in json.load(f)["benchmarks"]:
        if b.get("error_occurred"):
            print(f"{b['run_name']}: {b.get('error_message')}")
            continue
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].removesuffix("/real_time")
        real[name] = b["real_time"] * to_ms[b.get("time_unit", "ns")]
        labels[name] = b.get("label", "")

base = real.get("BM_Memcpy")
print()
print(f"{size} photograph, warm; medians of the repetitions; memcpy() of the pixel bytes: {base:.2f} ms")
print()
ok = True
names = {0: "raw TGA", 1: "run-length TGA", 2: "24-bit PCX"}
goals = {0: 1.5, 1: 4.0, 2: 4.0}
print(f"{'':28s} {'ms':>9s} {'/ memcpy':>9s}")
for kind in ("Decode", "Encode"):
    for i in range(3):
        name = f"BM_{kind}/{i}"
        if name not in real:
            print(f"{kind.lower()} {names[i]:21s} did not run")
            ok = False
            continue
        r = real[name] / base
        line = f"{kind.lower() + ' ' + names[i]:28s} {real[name]:9.2f} {r:9.2f}"
        if kind == "Decode":
            verdict = r <= goals[i]
            ok = ok and verdict
            line += "  ok" if verdict else f"  OVER {goals[i]}"
        print(line)
print()
print(f"whole commands, median wall time (dapplemere-convert FILE out.{out_ext} against netpbm > out.ppm)")
print(f"{'':14s} {'ours ms':>9s} {'netpbm ms':>10s} {'ours/netpbm':>12s}")
for line in open(rows_path).read().splitlines():
    f, ours, theirs = line.split("\t")
    r = float(ours) / float(theirs)
    verdict = r <= 1.0
    ok = ok and verdict
    print(f"{f:14s} {float(ours):9.1f} {float(theirs):10.1f} {r:12.2f}  {'ok' if verdict else 'OVER 1'}")
sys.exit(0 if ok else 2)
EOF_PY
