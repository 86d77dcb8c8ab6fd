#!/bin/sh
# Builds the test configuration (AddressSanitizer + UBSan) and runs every test;
# then a ThreadSanitizer build of the threaded tests (label "tsan") and a
# bounded libFuzzer run of each fuzz target.
# BUILD_DIR picks the build folder; FUZZ_SECONDS the time per fuzz target;
# extra arguments go to the main ctest run.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/test}"
FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR="$(pwd)"
JOBS="${JOBS:-$(nproc)}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAPLORN_SANITIZE=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# Threaded tests under ThreadSanitizer.
cmake -S . -B "$BUILD_DIR-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAPLORN_TSAN=ON -DMAPLORN_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR-tsan" -j "$JOBS"
(cd "$BUILD_DIR-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -L tsan --no-tests=ignore)

# Fuzz targets, each for a bounded time, from its seed corpus.
if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
    CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DMAPLORN_FUZZ=ON -DMAPLORN_TESTS=OFF -DMAPLORN_BENCH=OFF >/dev/null
    cmake --build "$BUILD_DIR-fuzz" -j "$JOBS"
    for src in tests/fuzz/*_fuzz.cpp; do
        name=$(basename "$src" .cpp)
        corpus="tests/fuzz/corpus/${name%_fuzz}"
        work="$BUILD_DIR-fuzz/corpus-$name"
        mkdir -p "$work"
        echo "fuzz: $name for ${FUZZ_SECONDS}s"
        "$BUILD_DIR-fuzz/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
            -artifact_prefix="$BUILD_DIR-fuzz/$name-" "$work" "$corpus" 2>"$BUILD_DIR-fuzz/$name.log" \
            || { tail -n 60 "$BUILD_DIR-fuzz/$name.log"; exit 1; }
    done
fi

# The whole suite last, so its summary closes the output.
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 300 "$@"
