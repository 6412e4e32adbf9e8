#!/usr/bin/env bash
# Times filling the image list from a folder of 500 images (480 small BMPs
# and 20 photographs of 6000 x 4000 pixels) beside plain loads of the same
# files in the same run, and prints each fill as a ratio to the plain loads,
# with the longest time the window went without taking its events during
# Fill From Folder. Goals: a fill within 1.1 of the plain loads; no gap over
# 100 ms.
#
# The photograph: the largest under /usr/share/backgrounds/mate when that is
# there (bench/photo.sh), else the landscape photograph of the public test
# images (../shared/corpus/exif-orientation), scaled to 6000 x 4000 and
# written as a 24-bit BMP with ImageMagick. This script installs nothing: it
# says what is missing. The benchmarks run interleaved, so that a busy
# machine weighs on all of them alike; the files are in the page cache, so
# the figures are of the code, not of the disk.
#
# Usage: bench/run_fill_folder_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the photograph and the results (default: $BUILD_DIR/fill_folder).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/fill_folder}"
size=6000x4000
runs=9
limit=1.1
gap_limit=100

# --- ImageMagick --------------------------------------------------------------

im_convert=""
for candidate in /usr/bin/convert /usr/bin/convert-im6.q16 /usr/bin/convert-im6; do
    if [[ -x "$candidate" ]]; then
        im_convert="$candidate"
        break
    fi
done
[[ -n "$im_convert" ]] || { echo "ImageMagick's convert is missing (Debian package imagemagick)" >&2; exit 1; }

# --- build ----------------------------------------------------------------------

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_fill_folder_bench
exe="$build/bench/bench_fill_folder_bench"
[[ -x "$exe" ]] || { echo "$exe was not built" >&2; exit 1; }

# --- the photograph ---------------------------------------------------------------

mkdir -p "$work"
photo="$work/photo.bmp"
corpus_photo="$root/../shared/corpus/exif-orientation/Landscape_1.jpg"
source_photo=""
if [[ -d /usr/share/backgrounds/mate && -x /usr/bin/convert ]]; then
    # shellcheck source=bench/photo.sh
    source "$root/bench/photo.sh"
    if bench_photo "$work" 0; then
        source_photo="$ppm"
    fi
fi
if [[ -z "$source_photo" ]]; then
    [[ -f "$corpus_photo" ]] || { echo "no photograph: neither mate-backgrounds nor $corpus_photo" >&2; exit 1; }
    source_photo="$corpus_photo"
    echo "photograph: $source_photo"
fi
"$im_convert" "$source_photo" -strip -resize "${size}!" -type TrueColor "BMP3:$photo"

# --- run ----------------------------------------------------------------------------

json="$work/fill_folder_bench.json"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" DAPPLEMERE_BENCH_PHOTO="$photo" TMPDIR="$work" "$exe" \
    --benchmark_repetitions=$runs --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

# --- the ratios ---------------------------------------------------------------------

python3 - "$json" "$limit" "$gap_limit" <<'EOF_PY'
import json
import sys

json_path, limit, gap_limit = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
with open(json_path) as f:
    data = json.load(f)
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
median, counters, maxima, errors = {}, {}, {}, {}
for b in data["benchmarks"]:
    name = b["run_name"].split("/")[0]
    if b.get("error_occurred"):
        errors[name] = b.get("error_message", "error")
    elif b.get("aggregate_name") == "median":
        median[name] = b["real_time"] * to_ms[b.get("time_unit", "ns")]
        counters[name] = b
    elif b.get("aggregate_name") == "max":
        maxima[name] = b
if "BM_PlainLoads" not in median:
    sys.exit("the plain loads did not run: " + errors.get("BM_PlainLoads", "no result"))
base = median["BM_PlainLoads"]
info = counters["BM_PlainLoads"]
print()
print(f"{int(info['files'])} files, {info['MB']:.0f} MB, warm page cache; median real time of the")
print(f"repetitions; ratios to the plain loads (goal: <= {limit})")
print()
w = 50
print(f"{'':{w}s}  {'time (ms)':>10s}  {'ratio':>6s}")
ok = True
for label, name in [
    ("plain loads, one by one", "BM_PlainLoads"),
    ("FillFromDirectory", "BM_FillFromDirectory"),
    ("Fill From Folder (the window, to the loop's end)", "BM_FillFromFolder"),
]:
    if name not in median:
        reason = errors.get(name, "not built: the window is not linked into this benchmark")
        print(f"{label:{w}s}  n/a: {reason}")
        continue
    ratio = median[name] / base
    mark = "" if name == "BM_PlainLoads" or ratio <= limit else "  over the goal"
    ok = ok and not mark
    print(f"{label:{w}s}  {median[name]:10.1f}  {ratio:6.2f}{mark}")
if "BM_FillFromFolder" in counters:
    c = counters["BM_FillFromFolder"]
    gap = maxima.get("BM_FillFromFolder", c)["max_event_gap_ms"]
    print()
    print(f"longest the window went without taking its events, over all repetitions: {gap:.1f} ms")
    print(f"(goal: <= {gap_limit:.0f})")
    print(f"the whole command, with its fixed 500 ms pause and the first row shown: "
          f"{c['command_with_pause_ms']:.0f} ms")
    ok = ok and gap <= gap_limit
sys.exit(0 if ok else 1)
EOF_PY
