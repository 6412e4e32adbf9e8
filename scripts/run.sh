#!/usr/bin/env bash
# Builds the program (Release, build/release) and starts it. Arguments are
# passed on to the program. Everything the install step installs is built
# too (the command-line tools with the program), so that
# `cmake --install build/release` works after a run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target dapplemere_installables -j"$(nproc)"

exec ./build/release/dapplemere "$@"
