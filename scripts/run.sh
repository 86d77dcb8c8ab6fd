#!/bin/sh
# Builds the release configuration and starts the server from the project
# folder, so it keeps its logs, settings and worlds here; the base content
# comes from libplain in the build's plug-in folder.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR="$(pwd)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAPLORN_SANITIZE=OFF -DMAPLORN_TESTS=OFF -DMAPLORN_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target server plugins
exec build/release/server --plugins-dir=build/release/plugins "$@"
