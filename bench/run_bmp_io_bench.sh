#!/usr/bin/env bash
# Times loading and saving a 6000 x 4000 24-bit BMP, in-process through the
# input/output object and as whole commands (dapplemere-convert and
# ImageMagick's convert doing the same BMP-to-BMP copy, and cp), and prints
# every figure as a ratio to a plain read() of the same file into memory.
# Goal: the in-process load within 1.5 of the plain read.
#
# This is the benchmark's own setup: it installs the Debian packages it needs
# (imagemagick, and mate-backgrounds for the photograph) when they are
# missing, as root or through sudo. The bitmap is the largest photograph under
# /usr/share/backgrounds/mate scaled to 6000 x 4000 (a synthetic gradient when
# there is none). Files stay in the page cache between runs, so every figure
# is of warm files: the cost of the code, not of the disk.
#
# Usage: bench/run_bmp_io_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench); WORK_DIR the
# folder for the images (default: $BUILD_DIR/bmp_io).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
work="${WORK_DIR:-$build/bmp_io}"
size=6000x4000
runs=5
limit=1.5

# --- packages ----------------------------------------------------------------

# shellcheck source=bench/photo.sh
source "$root/bench/photo.sh"
bench_install imagemagick mate-backgrounds

# ImageMagick 6 as Debian installs it, by its full path.
im_convert=/usr/bin/convert
[[ -x "$im_convert" ]] || { echo "$im_convert is missing" >&2; exit 1; }

# --- build ---------------------------------------------------------------------

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDAPPLEMERE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_bmp_io_bench dapplemere-convert
exe="$build/bench/bench_bmp_io_bench"
tool="$build/tools/dapplemere-convert"
for f in "$exe" "$tool"; do
    [[ -x "$f" ]] || { echo "$f was not built" >&2; exit 1; }
done

# --- the bitmap ------------------------------------------------------------------

mkdir -p "$work"
in="$work/in.bmp"
if bench_photo "$work" 0; then
    "$im_convert" "$ppm" -resize "${size}!" -type TrueColor "BMP3:$in"
else
    echo "no photograph; using a synthetic gradient"
    "$im_convert" -size "$size" gradient:navy-orange -type TrueColor "BMP3:$in"
fi
"$tool" --info "$in"
if ! "$tool" --info "$in" | grep -qx 'samples-per-pixel: 3' ||
   ! "$tool" --info "$in" | grep -qx "width: ${size%x*}"; then
    echo "$in is not a $size 24-bit bitmap" >&2
    exit 1
fi

# --- in-process ------------------------------------------------------------------

json="$work/bmp_io_bench.json"
DAPPLEMERE_BENCH_BMP="$in" TMPDIR="$work" "$exe" \
    --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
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

rows="$work/commands.tsv"
{
    printf 'dapplemere-convert in.bmp out.bmp\t%s\n' "$(time_ms "$tool" "$in" "$work/out_ours.bmp")"
    printf 'ImageMagick convert in.bmp out.bmp\t%s\n' "$(time_ms "$im_convert" "$in" "$work/out_im.bmp")"
    printf 'cp in.bmp out.bmp\t%s\n' "$(time_ms cp "$in" "$work/out_cp.bmp")"
} >"$rows"

# --- the ratios ---------------------------------------------------------------------

python3 - "$json" "$rows" "$limit" "$size" "$(stat -c %s "$in")" <<'EOF_PY'
import json
import sys

json_path, rows_path, limit, size, nbytes = sys.argv[1:]
limit = float(limit)
with open(json_path) as f:
    data = json.load(f)
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
median, errors = {}, {}
for b in data["benchmarks"]:
    name = b["run_name"].split("/")[0]
    if b.get("error_occurred"):
        errors[name] = b.get("error_message", "error")
    elif b.get("aggregate_name") == "median":
        median[name] = b["real_time"] * to_ms[b.get("time_unit", "ns")]

if "BM_PlainRead" not in median:
    sys.exit("the plain read did not run: " + errors.get("BM_PlainRead", "no result"))
base = median["BM_PlainRead"]

rows = [
    ("plain read() into memory", "BM_PlainRead", None),
    ("load (new object)", "BM_Load", True),
    ("plain read() again (same block)", "BM_PlainReadAgain", None),
    ("load again (same object)", "BM_LoadAgain", False),
    ("plain write() of the file's bytes", "BM_PlainWrite", None),
    ("save", "BM_Save", False),
    ("load + save (the converter's work)", "BM_LoadSave", False),
]
print()
print(f"{size} 24-bit BMP, {int(nbytes) / 1e6:.1f} MB, warm page cache; median real time")
print(f"of the repetitions; ratios to the plain read (goal: load <= {limit})")
print()
w = 40
print(f"{'in-process':{w}s}  {'time (ms)':>10s}  {'ratio':>6s}")
ok = True
for label, name, judged in rows:
    if name not in median:
        print(f"{label:{w}s}  n/a: {errors.get(name, 'did not run')}")
        ok = ok and not judged
        continue
    r = median[name] / base
    verdict = ""
    if judged:
        verdict = "  ok" if r <= limit else "  OVER"
        ok = ok and r <= limit
    print(f"{label:{w}s}  {median[name]:10.2f}  {r:6.2f}{verdict}")
if "BM_PlainReadAgain" in median and "BM_LoadAgain" in median:
    print(f"{'load again / plain read again':{w}s}  {'':10s}  {median['BM_LoadAgain'] / median['BM_PlainReadAgain']:6.2f}")
if "BM_PlainWrite" in median and "BM_Save" in median:
    print(f"{'save / plain write':{w}s}  {'':10s}  {median['BM_Save'] / median['BM_PlainWrite']:6.2f}")

print()
print(f"{'whole commands (median wall time)':{w}s}  {'time (ms)':>10s}  {'ratio':>6s}")
cmds = {}
for line in open(rows_path).read().splitlines():
    label, t = line.split("\t")
    cmds[label] = float(t)
    print(f"{label:{w}s}  {float(t):10.2f}  {float(t) / base:6.2f}")
ours = cmds.get("dapplemere-convert in.bmp out.bmp")
im = cmds.get("ImageMagick convert in.bmp out.bmp")
if ours and im:
    print(f"{'dapplemere-convert / ImageMagick':{w}s}  {'':10s}  {ours / im:6.2f}")
sys.exit(0 if ok else 2)
EOF_PY
