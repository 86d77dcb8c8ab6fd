#!/bin/sh
# Builds the test configuration (AddressSanitizer + UBSan) and runs every test.
# BUILD_DIR picks the build folder; extra arguments go to ctest.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/test}"
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR="$(pwd)"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAPLORN_SANITIZE=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 300 "$@"
