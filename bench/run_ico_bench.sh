#!/usr/bin/env bash
# Times writing a six-size icon (256, 128, 64, 48, 32 and 16 pixels) from a
# photograph by dapplemere-convert and by ImageMagick's
#   convert photo -define icon:auto-resize=256,128,64,48,32,16 out.ico
# as whole commands on the same 24-bit BMP, in the same run, and prints the
# figures as ratios to ImageMagick's (medians of the repetitions):
#   our command / ImageMagick's                          goal <= 1.0
# and, for information, our writer alone in-process (32-bit bitmaps, PNG
# streams, 8-bit palettes) and the files' sizes.
#
# The photograph is PHOTO (any file ImageMagick reads), else the first
# exif-orientation picture of the shared test corpus, at its own size or at
# SIZE (WxH) when given, written as a BMP by ImageMagick's convert, which
# must be installed; nothing is installed here.
#
# Usage: bench/run_ico_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the Release build folder (default: build/rel); WORK_DIR
# the folder for the picture (default: $BUILD_DIR/ico).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/rel}"
work="${WORK_DIR:-$build/ico}"
runs=5
photo="${PHOTO:-$root/../shared/corpus/exif-orientation/Landscape_1.jpg}"

im_convert=/usr/bin/convert
[[ -x "$im_convert" ]] || { echo "$im_convert is missing (Debian package imagemagick)" >&2; exit 1; }
[[ -f "$photo" ]] || { echo "no photograph at $photo; name one with PHOTO=file" >&2; exit 1; }

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_ico_bench dapplemere-convert
exe="$build/bench/bench_ico_bench"

mkdir -p "$work"
bmp="$work/photo.bmp"
resize=()
if [[ -n "${SIZE:-}" ]]; then
    resize=(-resize "${SIZE}!")
fi
"$im_convert" "$photo" -strip -colorspace sRGB "${resize[@]}" -type TrueColor -alpha off "BMP3:$bmp"
echo "photograph: $photo as $("/usr/bin/identify" -format '%w x %h' "$bmp")"

json="$work/ico_bench.json"
DAPPLEMERE_BENCH_BMP="$bmp" DAPPLEMERE_BENCH_CONVERT="$build/tools/dapplemere-convert" "$exe" \
    --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

python3 - "$json" <<'EOF_PY'
import json
import sys

to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
real, cpu, size = {}, {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].removesuffix("/real_time")
    unit = to_ms[b.get("time_unit", "ns")]
    real[name], cpu[name] = b["real_time"] * unit, b["cpu_time"] * unit
    if "bytes" in b:
        size[name] = b["bytes"]

ref = "BM_CommandImageMagick"
if ref not in real:
    print("ImageMagick's command did not run")
    sys.exit(2)
print()
print("six-size icon from the photograph, medians; ratios to ImageMagick's whole command")
print()
rows = [
    ("our command (dapplemere-convert)", "BM_CommandOurs", 1.0),
    ("our writer alone, 32-bit bitmaps", "BM_WriteSixSizes/0", None),
    ("our writer alone, PNG streams", "BM_WriteSixSizes/1", None),
    ("our writer alone, 8-bit palettes", "BM_WriteSixSizes/2", None),
]
ok = True
w = 34
print(f"{'':{w}s}  {'ms':>9s} {'IM ms':>9s}  {'ratio':>6s}  {'bytes':>8s}")
print(f"{'ImageMagick':{w}s}  {real[ref]:9.1f} {real[ref]:9.1f}  {1:6.3f}  {size.get(ref, 0):8.0f}")
for label, name, goal in rows:
    if name not in real:
        print(f"{label:{w}s}  n/a")
        ok = ok and goal is None
        continue
    r = real[name] / real[ref]
    line = f"{label:{w}s}  {real[name]:9.1f} {real[ref]:9.1f}  {r:6.3f}  {size.get(name, 0):8.0f}"
    if goal is not None:
        line += "  ok" if r <= goal else f"  OVER {goal}"
        ok = ok and r <= goal
    print(line)
if "BM_ReadIcon" in real:
    print(f"{'reading the six images back':{w}s}  {real['BM_ReadIcon']:9.2f}")
sys.exit(0 if ok else 2)
EOF_PY
