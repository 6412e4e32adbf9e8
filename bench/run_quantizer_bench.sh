#!/usr/bin/env bash
# Times the colour quantiser on a photograph of at least 12 megapixels and
# sets it beside pngquant and ImageMagick on the same image, with the PSNR of
# every result against the original.
#
# This is the benchmark's own setup: it installs the Debian packages it needs
# (mate-backgrounds for the photographs, imagemagick, pngquant) when they are
# missing, as root or through sudo. It then picks the largest photograph of
# at least 12 MP under /usr/share/backgrounds/mate (or upscales the largest
# one to 4256 x 2832 when none is that big, and says so), converts it to a
# binary PPM, builds the benchmark in Release and runs it.
#
# Our figures are in-memory times (palette, then RGBIndex for every pixel).
# The outside tools are timed as whole commands, so theirs include reading
# and writing the files; the "ImageMagick PPM copy" row shows that share for
# ImageMagick. Both outside tools dither by default, which lowers PSNR; the
# "no dither" rows compare like with like (our mapping does not dither).
#
# Usage: bench/run_quantizer_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the images (default: $BUILD_DIR/quantizer).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/quantizer}"
min_px=12000000
runs=3

# --- packages ----------------------------------------------------------------

# shellcheck source=bench/photo.sh
source "$root/bench/photo.sh"
bench_install mate-backgrounds imagemagick pngquant

# ImageMagick 6 as Debian installs it, called by its full path so that the
# timings are of the tool itself.
im_convert=/usr/bin/convert
im_compare=/usr/bin/compare
im_identify=/usr/bin/identify
for tool in "$im_convert" "$im_compare" "$im_identify" /usr/bin/pngquant; do
    [[ -x "$tool" ]] || { echo "$tool is missing" >&2; exit 1; }
done

# --- the photograph ------------------------------------------------------------

bench_photo "$work" "$min_px"
png="$work/photo.png"
"$im_convert" "$ppm" "png24:$png"
dims=$("$im_identify" -format '%w x %h' "$ppm")
echo "benchmark image: $dims"

# --- build and run ours -------------------------------------------------------------

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_quantizer_bench
exe="$build/bench/bench_quantizer_bench"
[[ -x "$exe" ]] || { echo "bench_quantizer_bench was not built" >&2; exit 1; }

json="$work/quantizer_bench.json"
DAPPLEMERE_QUANT_PPM="$ppm" DAPPLEMERE_QUANT_OUT="$work" "$exe" \
    --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

# --- the outside tools ------------------------------------------------------------

# Median wall time in ms of $runs runs of a command.
time_ms() {
    local times=()
    for ((i = 0; i < runs; i++)); do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        times+=($(((t1 - t0) / 1000000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

psnr() {
    # compare reports the metric on stderr and exits 1 when the images differ.
    "$im_compare" -metric PSNR "$ppm" "$1" null: 2>&1 >/dev/null | awk '{print $1}' || true
}

rows="$work/rows.tsv"
: >"$rows"
add_row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$rows"; }

t=$(time_ms "$im_convert" "$ppm" "ppm:$work/copy.ppm")
add_row "ImageMagick PPM copy (file I/O only)" "-" "$t" "-"

t=$(time_ms /usr/bin/pngquant 256 --force --output "$work/pq256.png" "$png")
add_row "pngquant 256" 256 "$t" "$(psnr "$work/pq256.png")"
t=$(time_ms /usr/bin/pngquant 256 --nofs --force --output "$work/pq256n.png" "$png")
add_row "pngquant 256 --nofs (no dither)" 256 "$t" "$(psnr "$work/pq256n.png")"

for n in 256 16; do
    t=$(time_ms "$im_convert" "$ppm" -colors $n "ppm:$work/im$n.ppm")
    add_row "ImageMagick -colors $n" $n "$t" "$(psnr "$work/im$n.ppm")"
    t=$(time_ms "$im_convert" "$ppm" +dither -colors $n "ppm:$work/im${n}n.ppm")
    add_row "ImageMagick +dither -colors $n" $n "$t" "$(psnr "$work/im${n}n.ppm")"
done

: >"$work/ours_psnr.tsv"
for n in 256 16; do
    printf '%s\t%s\n' $n "$(psnr "$work/q$n.ppm")" >>"$work/ours_psnr.tsv"
done
ie8p_psnr="-"
[[ -f "$work/ie8p.ppm" ]] && ie8p_psnr=$(psnr "$work/ie8p.ppm")

# --- the table ---------------------------------------------------------------------

python3 - "$json" "$rows" "$work/ours_psnr.tsv" "$ie8p_psnr" "$dims" "$(nproc)" <<'EOF'
import json
import sys

json_path, rows_path, ours_psnr_path, ie8p_psnr, dims, cpus = sys.argv[1:]
with open(json_path) as f:
    data = json.load(f)
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
median, errors = {}, {}
for b in data["benchmarks"]:
    name = b["run_name"].replace("/real_time", "")
    if b.get("error_occurred"):
        errors[name] = b.get("error_message", "error")
        continue
    if b.get("aggregate_name") == "median":
        median[name] = b["real_time"] * to_ms[b.get("time_unit", "ns")]

ours_psnr = dict(line.split("\t") for line in open(ours_psnr_path).read().splitlines())

def ours(label, colours, bench):
    if bench in median:
        return (label, colours, f"{median[bench]:.0f}", ours_psnr.get(colours, "-"))
    return (label, colours, "n/a: " + errors.get(bench, "did not run"), "-")

table = [
    ours("ours, network: palette", "256", "BM_Build/256"),
    ours("ours, network: RGBIndex every pixel", "256", "BM_MapImage/256"),
    ours("ours, network: palette + RGBIndex", "256", "BM_BuildAndMap/256"),
    ours("ours, box split: palette", "16", "BM_Build/16"),
    ours("ours, box split: RGBIndex every pixel", "16", "BM_MapImage/16"),
    ours("ours, box split: palette + RGBIndex", "16", "BM_BuildAndMap/16"),
]
table.append(ours("ours, SetPixelFormat ie24RGB -> ie8p", "256", "BM_ConvertFrom24/to:2"))
table[-1] = table[-1][:3] + (ie8p_psnr,)
names = {1: "ie1g", 3: "ie8g", 4: "ie16g", 6: "ie32f", 7: "ieCMYK", 8: "ie48RGB", 9: "ieCIELab", 10: "ie32RGB"}
for value, name in names.items():
    table.append(ours(f"ours, SetPixelFormat ie24RGB -> {name}", "-", f"BM_ConvertFrom24/to:{value}")[:3] + ("-",))
for line in open(rows_path).read().splitlines():
    table.append(tuple(line.split("\t")))

print()
print(f"image {dims}, {cpus} CPUs; ours single-threaded, median real time of the repetitions;")
print("outside tools: median wall time of whole commands (file I/O included)")
print()
w = max(len(r[0]) for r in table)
print(f"{'tool':{w}s}  {'colours':>7s}  {'time (ms)':>10s}  {'PSNR (dB)':>9s}")
print(f"{'-' * w}  {'-' * 7}  {'-' * 10}  {'-' * 9}")
for tool, colours, t, p in table:
    try:
        p = f"{float(p):.2f}"
    except ValueError:
        pass
    print(f"{tool:{w}s}  {colours:>7s}  {t:>10s}  {p:>9s}")
EOF
