#!/usr/bin/env bash
# Times the alpha operations, the crop and the 8-bit command's work
# (bench/alpha_crop_bench.cpp) on a 6000 x 4000 photograph and prints each
# as a ratio to the plain memory copy it is measured against in the same
# run.
#
# The photograph is a landscape of the shared corpus
# (../shared/corpus/exif-orientation), enlarged to 6000 x 4000 with
# ImageMagick and written as a binary PPM; PHOTO names another picture.
#
# Usage: bench/run_alpha_crop_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/rel).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/rel}"
work="$build/alpha_crop"
source_photo="${PHOTO:-$root/../shared/corpus/exif-orientation/Landscape_1.jpg}"
convert=/usr/bin/convert

[[ -x "$convert" ]] || { echo "$convert (ImageMagick) is missing" >&2; exit 1; }
[[ -f "$source_photo" ]] || { echo "no photograph at $source_photo" >&2; exit 1; }
mkdir -p "$work"
ppm="$work/photo.ppm"
if [[ ! -f "$ppm" || "$source_photo" -nt "$ppm" ]]; then
    "$convert" "$source_photo" -auto-orient -strip -colorspace sRGB -resize '6000x4000^' -gravity center \
        -extent 6000x4000 -type TrueColor -depth 8 "ppm:$ppm"
fi

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_alpha_crop_bench
exe="$build/bench/bench_alpha_crop_bench"

json="$work/result.json"
DAPPLEMERE_BENCH_PHOTO="$ppm" "$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"].replace("/real_time", ""): b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def t(name):
    return runs.get(name)
image = t("BM_MemcpyImage")
cropped, fresh = t("BM_MemcpyCropped/fresh:0"), t("BM_MemcpyCropped/fresh:1")
rows = [
    ("SetTransparentColors (one colour)", t("BM_SetTransparentColors"), image, "memcpy of the image"),
    ("RemoveAlphaChannel(true), alpha in runs", t("BM_RemoveAlphaChannelMerge/noisy:0"), image, "memcpy of the image"),
    ("RemoveAlphaChannel(true), noisy alpha", t("BM_RemoveAlphaChannelMerge/noisy:1"), image, "memcpy of the image"),
    ("CropSel to the centre quarter, memory", t("BM_CropSel/location:0"), cropped, "memcpy of the cropped bytes"),
    ("CropSel to the centre quarter, memory", t("BM_CropSel/location:0"), fresh, "the same into fresh memory"),
    ("CropSel to the centre quarter, bitmap", t("BM_CropSel/location:2"), cropped, "memcpy of the cropped bytes"),
    ("8-bit command (undo + reduction + list)", t("BM_EightBitCommand"), image, "memcpy of the image"),
    ("8-bit command (undo + reduction + list)", t("BM_EightBitCommand"), t("BM_ConvertTo256"), "the reduction alone"),
]
print()
for what, time, base, against in rows:
    if time and base:
        print(f"{what:42s} {time / base:6.2f} x {against}")
PY
