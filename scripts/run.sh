#!/bin/sh
# Builds the release configuration and starts the server with a default world.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR="$(pwd)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAPLORN_SANITIZE=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
cd build/release
exec ./server "$@"
