#!/usr/bin/env bash
# Times JPEG decoding and encoding of a 6000 x 4000 photograph (quality 90,
# 4:2:0) through the codec beside libjpeg used directly, in the same run,
# and prints the ratios with their goals:
#   codec decode / libjpeg decode          goal <= 1.05
#   codec encode / libjpeg encode          goal <= 1.05
#   full-size load / half-size load        goal >= 2
#   full-size load / quarter-size load     goal >= 3.5
# (libjpeg's own full / half and full / quarter are printed beside them.)
#
# The photograph is PHOTO (any file ImageMagick reads), else the largest
# under /usr/share/backgrounds/mate when that folder exists, else the
# corpus photograph ../shared/corpus/exif-orientation/Landscape_1.jpg;
# it is scaled to 6000 x 4000. A picture scaled up that far is smoother than
# a photograph taken at that size, which changes how the time divides
# between entropy decoding and the rest; NOISE (default 0.6, ImageMagick's
# -attenuate for Gaussian noise; 0 for none) gives it back the fine detail
# of a full-size camera file: about 3 bits a pixel at quality 90, where the
# plain upscale of the corpus photograph has 1.
#
# Nothing is installed: ImageMagick's convert must be there.
#
# Usage: bench/run_jpeg_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the picture (default: $BUILD_DIR/jpeg); RUNS the repetitions
# (default 9); CPU pins the benchmark to one processor (taskset) when set.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/jpeg}"
size=6000x4000
runs="${RUNS:-9}"
noise="${NOISE:-0.6}"

im_convert=/usr/bin/convert
[[ -x "$im_convert" ]] || { echo "$im_convert is missing (Debian package imagemagick)" >&2; exit 1; }

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_jpeg_bench
exe="$build/bench/bench_jpeg_bench"
[[ -x "$exe" ]] || { echo "$exe was not built" >&2; exit 1; }

mkdir -p "$work"
photo="${PHOTO:-}"
if [[ -z "$photo" && -d /usr/share/backgrounds/mate ]]; then
    # shellcheck source=bench/photo.sh
    source "$root/bench/photo.sh"
    bench_photo "$work" 0 && photo="$ppm"
fi
[[ -n "$photo" ]] || photo="$root/../shared/corpus/exif-orientation/Landscape_1.jpg"
[[ -f "$photo" ]] || { echo "no photograph: set PHOTO" >&2; exit 1; }
echo "photograph: $photo, scaled to $size, noise $noise"
pic="$work/photo.ppm"
noise_args=()
if [[ "$noise" != 0 ]]; then
    noise_args=(-attenuate "$noise" +noise Gaussian)
fi
"$im_convert" "$photo" -strip -colorspace sRGB -resize "${size}!" "${noise_args[@]}" -type TrueColor -depth 8 "ppm:$pic"

pin=()
if [[ -n "${CPU:-}" ]] && command -v taskset >/dev/null; then
    pin=(taskset -c "$CPU")
fi
json="$work/results.json"
DAPPLEMERE_BENCH_JPEG_PHOTO="$pic" "${pin[@]}" "$exe" \
    --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.5 --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null

python3 - "$json" <<'EOF'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b["real_time"])
med = {k: statistics.median(v) for k, v in runs.items()}
def row(what, num, den, goal, higher):
    r = med[num] / med[den]
    ok = r >= goal if higher else r <= goal
    print(f"{what:44s} {r:6.3f}   goal {'>=' if higher else '<='} {goal:<4}  {'met' if ok else 'NOT MET'}")
print(f"{'':44s} {'ratio':>6s}")
row("decode: codec / libjpeg", "BM_Decode_Codec/denom:1", "BM_Decode_Libjpeg/denom:1", 1.05, False)
row("decode, half: codec / libjpeg", "BM_Decode_Codec/denom:2", "BM_Decode_Libjpeg/denom:2", 1.05, False)
row("decode, quarter: codec / libjpeg", "BM_Decode_Codec/denom:4", "BM_Decode_Libjpeg/denom:4", 1.05, False)
row("load through TImageIO / libjpeg decode", "BM_Decode_LoadFromBuffer", "BM_Decode_Libjpeg/denom:1", 1.05, False)
row("encode: codec / libjpeg", "BM_Encode_Codec", "BM_Encode_Libjpeg", 1.05, False)
row("codec: full size / half", "BM_Decode_Codec/denom:1", "BM_Decode_Codec/denom:2", 2.0, True)
row("codec: full size / quarter", "BM_Decode_Codec/denom:1", "BM_Decode_Codec/denom:4", 3.5, True)
row("codec: full size / eighth", "BM_Decode_Codec/denom:1", "BM_Decode_Codec/denom:8", 1.0, True)
print("libjpeg itself:")
row("  full size / half", "BM_Decode_Libjpeg/denom:1", "BM_Decode_Libjpeg/denom:2", 2.0, True)
row("  full size / quarter", "BM_Decode_Libjpeg/denom:1", "BM_Decode_Libjpeg/denom:4", 3.5, True)
row("  full size / eighth", "BM_Decode_Libjpeg/denom:1", "BM_Decode_Libjpeg/denom:8", 1.0, True)
print("medians (ms):", ", ".join(f"{k} {v:.1f}" for k, v in sorted(med.items())))
EOF
