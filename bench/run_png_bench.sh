#!/usr/bin/env bash
# Times decoding and encoding a 6000 x 4000 photograph as PNG by our codec
# and by libpng's simplified API on the same bytes in the same run, and
# prints the figures as ratios to libpng's:
#   decode (ReadPngStream, and the whole load through TImageIO)  goal <= 1.05
#   encode at the same zlib level and filters                    goal <= 1.10
#   file size of that encode                                     goal <= 1.02
# and, for information, the encode at the record's defaults (level 5, no
# filter).
#
# The photograph is PHOTO (any file ImageMagick reads), else the first
# exif-orientation picture of the shared test corpus, scaled to 6000 x 4000
# by ImageMagick's convert, which must be installed; nothing is installed
# here.
#
# Usage: bench/run_png_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the Release build folder (default: build/rel); WORK_DIR
# the folder for the picture (default: $BUILD_DIR/png).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/rel}"
work="${WORK_DIR:-$build/png}"
size=6000x4000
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
cmake --build "$build" --target bench_png_bench
exe="$build/bench/bench_png_bench"

mkdir -p "$work"
ppm="$work/photo.ppm"
echo "photograph: $photo, scaled to $size"
"$im_convert" "$photo" -strip -colorspace sRGB -resize "${size}!" -type TrueColor -depth 8 "ppm:$ppm"

json="$work/png_bench.json"
DAPPLEMERE_BENCH_PPM="$ppm" "$exe" --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

python3 - "$json" "$size" <<'EOF_PY'
import json
import sys

json_path, size = sys.argv[1:]
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
real, cpu, counters = {}, {}, {}
for b in json.load(open(json_path))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].removesuffix("/real_time")
    unit = to_ms[b.get("time_unit", "ns")]
    real[name], cpu[name] = b["real_time"] * unit, b["cpu_time"] * unit
    if "bytes" in b:
        counters[name] = b["bytes"]

print()
print(f"{size} photograph as PNG, medians of the repetitions; ratios to libpng's simplified API")
print()
rows = [
    ("decode (ReadPngStream)", "BM_DecodeOurs", "BM_DecodeLibpng", 1.05),
    ("decode (TImageIO load)", "BM_DecodeOursImageIO", "BM_DecodeLibpng", None),
    ("encode, level 6, all filters", "BM_EncodeOurs/1", "BM_EncodeLibpng", 1.10),
    ("encode, record defaults", "BM_EncodeOurs/0", "BM_EncodeLibpng", None),
]
ok = True
w = 32
print(f"{'':{w}s}  {'ms':>9s} {'libpng ms':>10s}  {'ratio':>6s} {'cpu':>6s}")
for label, ours, ref, goal in rows:
    if ours not in real or ref not in real:
        print(f"{label:{w}s}  n/a")
        ok = ok and goal is None
        continue
    r, c = real[ours] / real[ref], cpu[ours] / cpu[ref]
    line = f"{label:{w}s}  {real[ours]:9.1f} {real[ref]:10.1f}  {r:6.3f} {c:6.3f}"
    if goal is not None:
        verdict = r <= goal and c <= goal
        line += "  ok" if verdict else f"  OVER {goal}"
        ok = ok and verdict
    print(line)
print()
for label, ours, goal in (("size, level 6, all filters", "BM_EncodeOurs/1", 1.02),
                          ("size, record defaults", "BM_EncodeOurs/0", None)):
    if ours in counters and "BM_EncodeLibpng" in counters:
        r = counters[ours] / counters["BM_EncodeLibpng"]
        line = f"{label:{w}s}  {counters[ours] / 1e6:8.2f} MB vs {counters['BM_EncodeLibpng'] / 1e6:.2f} MB  {r:6.3f}"
        if goal is not None:
            line += "  ok" if r <= goal else f"  OVER {goal}"
            ok = ok and r <= goal
        print(line)
sys.exit(0 if ok else 2)
EOF_PY
