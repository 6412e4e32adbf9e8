#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test, benchmark and fuzz
# the project and to run the program. Packages that are already installed are
# skipped; apt-get is only called when something is missing.
set -euo pipefail

# Every package the project needs, in one place. Add new ones here.
PACKAGES=(
  # toolchain and build
  build-essential
  cmake
  ninja-build
  g++
  clang
  libclang-rt-14-dev      # sanitizer and libFuzzer runtimes for clang
  pkg-config
  # tests and benchmarks
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  imagemagick             # independent reader and writer for the interop tests
  netpbm                  # independent PCX, TGA, PNM and WBMP tools for the interop tests
  libgif-dev              # giflib: an independent GIF reader and writer for tests and benchmarks
  libtiff-dev             # libtiff: the independent TIFF reference of the benchmarks
  libtiff-tools           # tiffcp and tiff2rgba: independent TIFF files for the interop tests
  # Qt 6 Widgets and Test, plus what their CMake packages look for
  qt6-base-dev
  qt6-base-dev-tools
  libgl-dev
  libglx-dev
  libegl-dev
  libvulkan-dev
  libxkbcommon-dev
  # image codecs, and colour management for CMYK and embedded profiles
  libpng-dev
  libjpeg62-turbo-dev
  zlib1g-dev
  liblcms2-dev
  # X11 screen capture
  libx11-dev
  libxext-dev
  libxrandr-dev
  libxfixes-dev
  # headless X server for GUI runs, a window manager for the capture tests,
  # and a font for the window's texts
  xvfb
  xauth
  openbox
  fonts-dejavu-core
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [ "$status" != "installed" ]; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages and not root, and no sudo available" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
