#!/usr/bin/env bash
# Builds the buffer benchmark in Release, runs it five times over and prints
# the buffer's overhead against plain memory operations as ratios of median
# real times. Each judged ratio should stay within 1.2.
#
# The shape table shows clearing and filling of a 6000 x 4000 photograph, a
# 1 x 2^26 column and a 2^26 x 1 row in each storage location against the
# plain write of the same bytes: memset for memory, fragments and the bitmap,
# pwrite in megabyte blocks for a temporary file, malloc + memset for a
# fresh allocation with a fill. A fill whose cost follows the bytes and not
# the rows gives about the same ratio for all three shapes.
#
# Usage: bench/run_buffer_bench.sh [extra benchmark arguments...]
# BUILD_DIR overrides the build folder (default: build/bench).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
limit=1.2

if [[ -f "$root/CMakeLists.txt" ]]; then
    generator=()
    if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
        generator=(-G Ninja)
    fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DDAPPLEMERE_SANITIZE=OFF >/dev/null
    cmake --build "$build" --target bench_buffer_bench
    exe="$(find "$build" -type f -name bench_buffer_bench -perm -u+x | head -n 1)"
else
    # No project build yet: compile the core sources directly, with the
    # flags a CMake Release build would use.
    mkdir -p "$build"
    exe="$build/bench_buffer_bench"
    echo "no CMakeLists.txt; compiling by hand into $exe" >&2
    g++ -O3 -DNDEBUG -std=c++20 -I"$root" "$root/bench/buffer_bench.cpp" \
        "$root"/base/*.cpp "$root"/platform/*.cpp "$root"/imaging/*.cpp \
        -lbenchmark -pthread -o "$exe"
fi
if [[ -z "$exe" || ! -x "$exe" ]]; then
    echo "bench_buffer_bench was not built" >&2
    exit 1
fi

json="$build/buffer_bench.json"
# The table goes to the terminal, the JSON to a file for the ratios.
"$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"

if [[ ! -s "$json" ]]; then
    echo "no results in $json" >&2
    exit 1
fi

python3 - "$json" "$limit" <<'EOF'
import json
import sys

path, limit = sys.argv[1], float(sys.argv[2])
with open(path) as f:
    data = json.load(f)

to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
median = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median" or b.get("error_occurred"):
        continue
    # run_name carries the "/real_time" suffix; key on the rest of the name.
    name = b["run_name"]
    if name.endswith("/real_time"):
        name = name[: -len("/real_time")]
    median[name] = b["real_time"] * to_ms[b.get("time_unit", "ns")]

# The walk is judged against a plain walk that visits memory in the same
# order: a buffer with the default bottom-left origin stores its top row last,
# so walking rows 0..H-1 goes down through memory, which this hardware
# prefetches worse than an upward walk. That cost belongs to the row layout,
# not to the row access, and is shown separately below.
pairs = [
    ("Fill / memset", "BM_Fill", "BM_Memset"),
    ("Assign / memcpy", "BM_Assign", "BM_Memcpy"),
    ("Scanline walk / plain walk, same order", "BM_ScanlineWalk", "BM_PlainWalkBottomUp"),
]
info = [
    ("grey fill / memset", "BM_FillGrey", "BM_Memset"),
    ("Assign into empty / memcpy into new block", "BM_AssignFresh", "BM_MemcpyFresh"),
    ("Scanline walk / top-down plain walk", "BM_ScanlineWalk", "BM_PlainWalk"),
    ("top-left Scanline walk / plain walk", "BM_ScanlineWalkTopLeft", "BM_PlainWalk"),
]

def line(label, a, b, judged):
    if a not in median or b not in median:
        print(f"{label:56s} missing ({a} or {b} did not run)")
        return False
    r = median[a] / median[b]
    verdict = ("ok" if r <= limit else "OVER") if judged else "info"
    print(f"{label:56s} {median[a]:9.3f} ms / {median[b]:9.3f} ms = {r:5.2f}  {verdict}")
    return r <= limit

print()
print(f"median real times, goal: each ratio <= {limit}")
ok = all([line(*p, True) for p in pairs])
for p in info:
    line(*p, False)

shapes = ["6000x4000", "1x67108864", "67108864x1"]
print()
print("clearing and filling by shape (ratio to the plain write of the same bytes)")
for shape in shapes:
    for where in ["memory", "fragments", "bitmap"]:
        line(f"Fill {shape} {where} / memset", f"BM_FillShape/{shape}/{where}", f"BM_MemsetShape/{shape}", False)
    line(f"Fill {shape} file / pwrite", f"BM_FillShape/{shape}/file", f"BM_FileWriteShape/{shape}", False)
    for where in ["memory", "bitmap"]:
        line(f"Allocate filled {shape} {where} / malloc+memset", f"BM_AllocateFilledShape/{shape}/{where}",
             f"BM_MallocMemsetShape/{shape}", False)
    for where in ["memory", "bitmap"]:
        line(f"Scanline walk {shape} {where} / plain walk", f"BM_WalkShape/{shape}/{where}",
             f"BM_PlainWalkShape/{shape}", False)
sys.exit(0 if ok else 2)
EOF
