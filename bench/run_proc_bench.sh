#!/usr/bin/env bash
# Times the processing object's colour reductions and one undo step on a
# photograph of at least 12 megapixels (bench/proc_bench.cpp).
#
# This is the benchmark's own setup: it installs the Debian packages it needs
# (mate-backgrounds for the photographs, imagemagick to convert them) when
# they are missing, as root or through sudo. It picks the largest photograph
# of at least 12 MP under /usr/share/backgrounds/mate (or upscales the largest
# one to 4256 x 2832 when none is that big, and says so), converts it to a
# binary PPM, builds the benchmark in Release and runs it.
#
# Usage: bench/run_proc_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the image (default: $BUILD_DIR/proc).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/proc}"
min_px=12000000

# --- packages ----------------------------------------------------------------

packages=(mate-backgrounds imagemagick)
missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "installing ${missing[*]}" >&2
    if [[ "$(id -u)" -eq 0 ]]; then
        as_root=()
    elif command -v sudo >/dev/null 2>&1; then
        as_root=(sudo)
    else
        echo "need root or sudo to install ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
        "${as_root[@]}" apt-get update
        "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
    fi
fi

im_convert=/usr/bin/convert
im_identify=/usr/bin/identify
for tool in "$im_convert" "$im_identify"; do
    [[ -x "$tool" ]] || { echo "$tool is missing" >&2; exit 1; }
done

# --- the photograph ------------------------------------------------------------

mkdir -p "$work"
best="" best_px=0
while IFS= read -r -d '' file; do
    size=$("$im_identify" -format '%w %h\n' "$file" 2>/dev/null | head -n 1) || continue
    read -r w h <<<"$size" || continue
    [[ -n "${w:-}" && -n "${h:-}" ]] || continue
    if ((w * h > best_px)); then
        best="$file" best_px=$((w * h))
    fi
done < <(find /usr/share/backgrounds/mate -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) -print0 | sort -z)
if [[ -z "$best" ]]; then
    echo "no photographs found under /usr/share/backgrounds/mate" >&2
    exit 1
fi

ppm="$work/photo.ppm"
if ((best_px >= min_px)); then
    echo "photograph: $best ($best_px pixels)"
    "$im_convert" "$best" -strip -colorspace sRGB -type TrueColor -depth 8 "ppm:$ppm"
else
    echo "photograph: no picture of 12 MP or more; upscaling the largest, $best ($best_px pixels), to 4256 x 2832"
    "$im_convert" "$best" -strip -colorspace sRGB -resize '4256x2832^' -gravity center -extent 4256x2832 \
        -type TrueColor -depth 8 "ppm:$ppm"
fi
echo "benchmark image: $("$im_identify" -format '%w x %h' "$ppm")"

# --- build and run ---------------------------------------------------------------

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_proc_bench
exe="$build/bench/bench_proc_bench"
[[ -x "$exe" ]] || { echo "bench_proc_bench was not built" >&2; exit 1; }

# Each iteration takes about a second; three repetitions give a median.
DAPPLEMERE_BENCH_PHOTO="$ppm" "$exe" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
