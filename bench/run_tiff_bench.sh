#!/usr/bin/env bash
# Times TIFF decoding of a 6000 x 4000 photograph (uncompressed, LZW with
# predictor 2, PackBits, Deflate and JPEG, all written by libtiff) and of a
# 10000 x 10000 G4 fax page by our reader and by libtiff
# (TIFFReadEncodedStrip of every strip into one buffer) on the same bytes in
# the same run, and the photograph's encoding by our writer and by libtiff
# (TIFFWriteEncodedStrip with the same strips), and prints the ratios with
# their goals:
#   decode: ours / libtiff, each compression      goal <= 1.0
# (Deflate twice: libtiff as built, which inflates through libdeflate on
# Debian, and libtiff kept to zlib, which is what our reader uses)
#   decode: ours uncompressed / memcpy            goal <= 1.5
#   encode: ours / libtiff, time and file size    goals <= 1.2 and <= 1.05
#
# The photograph is PHOTO (any file ImageMagick reads), else the largest
# under /usr/share/backgrounds/mate when that folder exists, else the corpus
# photograph ../shared/corpus/exif-orientation/Landscape_1.jpg; it is scaled
# to 6000 x 4000. Nothing is installed: ImageMagick's convert must be there.
#
# Usage: bench/run_tiff_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the picture (default: $BUILD_DIR/tiff); RUNS the repetitions
# (default 5); CPU pins the benchmark to one processor (taskset) when set.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/tiff}"
size=6000x4000
runs="${RUNS:-5}"

im_convert=/usr/bin/convert
[[ -x "$im_convert" ]] || { echo "$im_convert is missing (Debian package imagemagick)" >&2; exit 1; }

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_tiff_bench
exe="$build/bench/bench_tiff_bench"
[[ -x "$exe" ]] || { echo "$exe was not built (is libtiff-dev installed?)" >&2; exit 1; }

mkdir -p "$work"
photo="${PHOTO:-}"
if [[ -z "$photo" && -d /usr/share/backgrounds/mate ]]; then
    # shellcheck source=bench/photo.sh
    source "$root/bench/photo.sh"
    bench_photo "$work" 0 && photo="$ppm"
fi
[[ -n "$photo" ]] || photo="$root/../shared/corpus/exif-orientation/Landscape_1.jpg"
[[ -f "$photo" ]] || { echo "no photograph: set PHOTO" >&2; exit 1; }
echo "photograph: $photo, scaled to $size"
pic="$work/photo.ppm"
"$im_convert" "$photo" -strip -colorspace sRGB -resize "${size}!" -type TrueColor -depth 8 "ppm:$pic"

pin=()
if [[ -n "${CPU:-}" ]] && command -v taskset >/dev/null; then
    pin=(taskset -c "$CPU")
fi
json="$work/results.json"
DAPPLEMERE_BENCH_PPM="$pic" "${pin[@]}" "$exe" \
    --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.5 --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null

python3 - "$json" <<'EOF_PY'
import json, statistics, sys
runs, sizes = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        name = b["run_name"].removesuffix("/real_time")
        runs.setdefault(name, []).append(b["real_time"])
        if "bytes" in b:
            sizes[name] = b["bytes"]
med = {k: statistics.median(v) for k, v in runs.items()}
kinds = ["uncompressed", "LZW, predictor 2", "PackBits", "Deflate, predictor 2", "JPEG q90 4:2:0", "G4 10000 x 10000"]
ok = True
print()
print("TIFF decode, medians of the repetitions (ms); ratios to libtiff")
print()
print(f"{'':24s} {'ours':>9s} {'libtiff':>9s} {'ratio':>7s}")
def row(label, ours, ref, goal):
    global ok
    if ours not in med or ref not in med:
        print(f"{label:24s} n/a")
        ok = False
        return
    r = med[ours] / med[ref]
    verdict = r <= goal
    ok = ok and verdict
    print(f"{label:24s} {med[ours]:9.1f} {med[ref]:9.1f} {r:7.3f}  {'ok' if verdict else f'OVER {goal}'}")
for k, label in enumerate(kinds):
    row(label, f"BM_DecodeOurs/{k}/0", f"BM_DecodeLibtiff/{k}/0", 1.0)
# libtiff inflates through libdeflate when built with it; like with like is
# libtiff kept to zlib, as our reader is.
row("Deflate, libtiff on zlib", "BM_DecodeOurs/3/0", "BM_DecodeLibtiff/3/1", 1.0)
print()
print(f"{'':24s} {'ours':>9s} {'memcpy':>9s} {'ratio':>7s}")
row("uncompressed", "BM_DecodeOurs/0/0", "BM_Memcpy", 1.5)
print()
print("TIFF encode, medians (ms) and file sizes; ratios to libtiff")
print()
print(f"{'':24s} {'ours':>9s} {'libtiff':>9s} {'ratio':>7s}")
def size_row(label, ours, ref, goal):
    global ok
    if ours not in sizes or ref not in sizes:
        print(f"{label:24s} n/a")
        ok = False
        return
    r = sizes[ours] / sizes[ref]
    ok = ok and r <= goal
    print(f"{label:24s} {sizes[ours] / 1e6:8.2f}M {sizes[ref] / 1e6:8.2f}M {r:7.3f}  {'ok' if r <= goal else f'OVER {goal}'}")
encode = ["uncompressed", "LZW, predictor 2", "PackBits", "Deflate", "JPEG q80 4:2:0"]
for k, label in enumerate(encode):
    row(label, f"BM_EncodeOurs/{k}/0", f"BM_EncodeLibtiff/{k}/0", 1.2)
row("Deflate, libtiff on zlib", "BM_EncodeOurs/3/0", "BM_EncodeLibtiff/3/1", 1.2)
for k, label in enumerate(encode):
    size_row("size, " + label, f"BM_EncodeOurs/{k}/0", f"BM_EncodeLibtiff/{k}/0", 1.05)
sys.exit(0 if ok else 2)
EOF_PY
