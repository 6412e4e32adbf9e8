#!/usr/bin/env bash
# Times loading and saving a 6000 x 4000 BMP made from a photograph,
# in-process through the input/output object (24-bit loads and saves, and
# 8 and 4-bit saves of the picture reduced to 256 and 16 colours) and as
# whole commands (dapplemere-convert and ImageMagick's convert doing the same
# BMP-to-BMP copy, and cp), plus loads of RLE bombs, and prints every figure
# as a ratio to the plain system calls that move the same bytes:
#   load / plain read() of the file into memory       goal <= 1.5
#   save / plain write of the saved file's bytes      goal <= 1.2
#          (a new file beside the target, write, close, rename over it: the
#          file work a save does), in real and in CPU time, with the peak
#          memory of a save as a multiple of the image's pixels
#   RLE bomb load / memset() of the same bytes
#
# With BASE_EXE set to a bench_bmp_io_bench built from another checkout (an
# older commit with this benchmark copied in), that program runs on the same
# files too and every figure is also given as new / old.
#
# This is the benchmark's own setup: it installs the Debian packages it needs
# (imagemagick, and mate-backgrounds for the photograph unless PHOTO names
# one) when they are missing, as root or through sudo. The bitmap is the
# photograph (PHOTO, else the largest under /usr/share/backgrounds/mate)
# scaled to 6000 x 4000, or a synthetic gradient when there is none. Files
# stay in the page cache between runs, so every figure is of warm files: the
# cost of the code, not of the disk.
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
bomb_pixels=$((1 << 26))

# --- packages ----------------------------------------------------------------

# shellcheck source=bench/photo.sh
source "$root/bench/photo.sh"
if [[ -n "${PHOTO:-}" ]]; then
    bench_install imagemagick
else
    bench_install imagemagick mate-backgrounds
fi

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
for f in "$exe" "$tool" ${BASE_EXE:+"$BASE_EXE"}; do
    [[ -x "$f" ]] || { echo "$f was not built" >&2; exit 1; }
done

# --- the bitmap ------------------------------------------------------------------

mkdir -p "$work"
in="$work/in.bmp"
if [[ -n "${PHOTO:-}" ]]; then
    echo "photograph: $PHOTO"
    "$im_convert" "$PHOTO" -strip -colorspace sRGB -resize "${size}!" -type TrueColor "BMP3:$in"
elif bench_photo "$work" 0; then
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

run_bench() { # program json
    DAPPLEMERE_BENCH_BMP="$in" DAPPLEMERE_BENCH_RLE_PIXELS=$bomb_pixels TMPDIR="$work" "$1" \
        --benchmark_repetitions=$runs --benchmark_report_aggregates_only=true \
        --benchmark_out="$2" --benchmark_out_format=json "${@:3}"
}
json="$work/bmp_io_bench.json"
run_bench "$exe" "$json" "$@"
base_json=""
if [[ -n "${BASE_EXE:-}" ]]; then
    base_json="$work/bmp_io_bench_base.json"
    echo "--- the same benchmark, built from the other checkout: $BASE_EXE"
    run_bench "$BASE_EXE" "$base_json" "$@"
fi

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

python3 - "$json" "$base_json" "$rows" "$size" "$(stat -c %s "$in")" "$bomb_pixels" <<'EOF_PY'
import json
import sys

json_path, base_path, rows_path, size, nbytes, bomb_pixels = sys.argv[1:]
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(path):
    real, cpu, counters, errors = {}, {}, {}, {}
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        name = b["run_name"].removesuffix("/real_time")
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
        elif b.get("aggregate_name") == "median":
            unit = to_ms[b.get("time_unit", "ns")]
            real[name] = b["real_time"] * unit
            cpu[name] = b["cpu_time"] * unit
            counters[name] = {k: b[k] for k in ("peak_MB", "peak_vs_pixels") if k in b}
    return real, cpu, counters, errors


real, cpu, counters, errors = load(json_path)
base = load(base_path) if base_path else None

# (label, benchmark, baseline, goal)
rows = [
    ("load (new object)", "BM_Load", "BM_PlainRead", 1.5),
    ("load again (same object)", "BM_LoadAgain", "BM_PlainReadAgain", None),
    ("save 24-bit", "BM_Save/24", "BM_PlainWrite/24", 1.2),
    ("save 8-bit of a 256-colour image", "BM_Save/8", "BM_PlainWrite/8", 1.2),
    ("save 4-bit of a 16-colour image", "BM_Save/4", "BM_PlainWrite/4", 1.2),
    ("load + save (the converter's work)", "BM_LoadSave", "BM_PlainRead", None),
    ("RLE8 bomb, 2^%d x 1" % (int(bomb_pixels).bit_length() - 1), "BM_LoadRleBomb/0", "BM_PlainClear/0", None),
    ("RLE8 bomb, 1 x 2^%d, deltas" % (int(bomb_pixels).bit_length() - 1), "BM_LoadRleBomb/1", "BM_PlainClear/1", None),
]
print()
print(f"{size} BMP from a photograph, {int(nbytes) / 1e6:.1f} MB, warm page cache; medians of the repetitions")
print("ratio: to the plain system calls that move the same bytes (real time, then CPU time)")
print()
w = 36
head = f"{'':{w}s}  {'real ms':>9s} {'cpu ms':>9s}  {'ratio':>6s} {'cpu':>6s}  {'peak':>6s}"
if base:
    head += f"  {'old ms':>9s}  {'new/old':>7s}"
print(head)
ok = True
for label, name, plain, goal in rows:
    if name not in real or plain not in real:
        print(f"{label:{w}s}  n/a: {errors.get(name, errors.get(plain, 'did not run'))}")
        ok = ok and goal is None
        continue
    r, c = real[name] / real[plain], cpu[name] / cpu[plain]
    peak = counters.get(name, {}).get("peak_vs_pixels")
    line = f"{label:{w}s}  {real[name]:9.2f} {cpu[name]:9.2f}  {r:6.2f} {c:6.2f}  "
    line += f"{peak:5.2f}x" if peak is not None else f"{'':6s}"
    if base:
        old = base[0].get(name)
        line += f"  {old:9.2f}  {real[name] / old:7.2f}" if old else f"  {'n/a':>9s}"
    if goal is not None:
        verdict = r <= goal and c <= goal
        line += "  ok" if verdict else f"  OVER {goal}"
        ok = ok and verdict
    print(line)
print()
print("plain calls:")
for name in ("BM_PlainRead", "BM_PlainReadAgain", "BM_PlainWrite/24", "BM_PlainWrite/8", "BM_PlainWrite/4",
             "BM_PlainClear/0", "BM_PlainClear/1"):
    if name in real:
        line = f"  {name:{w - 2}s}  {real[name]:9.2f} {cpu[name]:9.2f}"
        if base and name in base[0]:
            line += f"  {'':6s} {'':6s}  {'':6s}  {base[0][name]:9.2f}  {real[name] / base[0][name]:7.2f}"
        print(line)
if base:
    print()
    print("old peak memory of a save, as a multiple of the pixels:")
    for name in ("BM_Save/24", "BM_Save/8", "BM_Save/4"):
        p = base[2].get(name, {}).get("peak_vs_pixels")
        if p is not None:
            print(f"  {name:{w - 2}s}  {p:5.2f}x")

print()
print(f"{'whole commands (median wall time)':{w}s}  {'ms':>9s}  {'to read()':>9s}")
cmds = {}
for line in open(rows_path).read().splitlines():
    label, t = line.split("\t")
    cmds[label] = float(t)
    print(f"{label:{w}s}  {float(t):9.2f}  {float(t) / real['BM_PlainRead']:9.2f}")
ours = cmds.get("dapplemere-convert in.bmp out.bmp")
im = cmds.get("ImageMagick convert in.bmp out.bmp")
if ours and im:
    print(f"{'dapplemere-convert / ImageMagick':{w}s}  {'':9s}  {ours / im:9.2f}")
sys.exit(0 if ok else 2)
EOF_PY
