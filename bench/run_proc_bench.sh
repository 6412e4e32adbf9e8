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

# shellcheck source=bench/photo.sh
source "$root/bench/photo.sh"
bench_install mate-backgrounds imagemagick

# --- the photograph ------------------------------------------------------------

bench_photo "$work" "$min_px"
echo "benchmark image: $(/usr/bin/identify -format '%w x %h' "$ppm")"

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
