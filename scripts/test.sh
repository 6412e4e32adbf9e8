#!/usr/bin/env bash
# Builds everything with the sanitizers and warnings as errors (build/test)
# and runs every test through ctest. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The corpus-based tests read the public test suites in ../shared/corpus
# (beside the repository). A run without them must not pass as a full one:
# their absence stops the run here, unless skipping them is asked for.
corpus="$(dirname "$root")/shared/corpus"
if [ "${DAPPLEMERE_SKIP_CORPUS:-}" = 1 ]; then
  echo "test.sh: DAPPLEMERE_SKIP_CORPUS=1: the corpus-based tests will be skipped" >&2
elif [ ! -d "$corpus" ]; then
  echo "test.sh: the test corpus ../shared/corpus (relative to the repository: $corpus) is missing." >&2
  echo "test.sh: put the corpus there, or set DAPPLEMERE_SKIP_CORPUS=1 to run without the corpus-based tests." >&2
  exit 1
fi

./scripts/install-deps.sh

jobs=$(nproc)

# -O1 keeps the sanitized tests quick; assertions stay on (no NDEBUG).
cmake -S . -B build/test -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DDAPPLEMERE_SANITIZE=ON \
  -DDAPPLEMERE_WERROR=ON
cmake --build build/test -j"$jobs"

# The core library and the command-line tools build without Qt: this tree
# never looks for it, so any Qt include in them fails here.
cmake -S . -B build/core -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DDAPPLEMERE_GUI=OFF -DDAPPLEMERE_TESTS=OFF -DDAPPLEMERE_BENCH=OFF \
  -DDAPPLEMERE_WERROR=ON
cmake --build build/core -j"$jobs" --target dapplemere_core dapplemere-convert

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Qt wants a private runtime folder; give it one inside the build tree.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$root/build/test/xdg-runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi

ctest_cmd=(ctest --test-dir build/test --output-on-failure --no-tests=error -j"$jobs")

# Tests that need a real X server (screen capture) get one from Xvfb; the Qt
# tests stay on the offscreen platform.
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "${ctest_cmd[@]}"
else
  "${ctest_cmd[@]}"
fi

# A few seconds of real fuzzing per reader, with clang's libFuzzer, so that
# every fuzz target keeps building and running. Only the fuzz targets are
# built in this tree.
fuzz_targets=()
for source in fuzz/*.cpp; do
  stem=$(basename "$source" .cpp)
  [ "$stem" = standalone_main ] || fuzz_targets+=("fuzz_$stem")
done
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  cmake -S . -B build/fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DDAPPLEMERE_FUZZ=ON -DDAPPLEMERE_BENCH=OFF
  cmake --build build/fuzz -j"$jobs" --target "${fuzz_targets[@]}"
  ctest --test-dir build/fuzz --output-on-failure -R '^fuzz_.*\.run$'
fi
