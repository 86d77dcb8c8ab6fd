#!/bin/sh
# Builds and runs every test, in three builds that each compile the engine once:
# - clang with AddressSanitizer + UBSan: every test, and the libFuzzer targets
#   (the engine carries fuzzer coverage), each fuzzed from its seed corpus;
# - ThreadSanitizer: only the threaded tests (label "tsan") and what they link;
# - optimised (Release): the benchmark programs, each run for a moment.
# The libraries compile in unity batches and the tests share one precompiled
# header: a cold build is what CI pays for. The libraries stay static: against
# shared ones the links are cheaper, but the sanitized programs run about a
# fifth slower, and the suite costs more CPU than the links.
# The sanitizers keep their default run-time options: a quarter of the
# quarantine, ten-frame allocation stacks, keeping freed pages, or fewer
# lavapipe threads each moved a program's CPU time less than the spread
# between its own runs, which is no reason to weaken a check.
# BUILD_DIR picks the build folder (and its -tsan and -bench siblings);
# FUZZ_SECONDS the time per fuzz target; extra arguments go to the main ctest run.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/check}"
FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR="$(pwd)"
# Lets ccache reuse compiles that include the precompiled header.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
JOBS="${JOBS:-$(nproc)}"
# Each phase's start in seconds since this script began, and the CPU time
# (user, system) of everything run so far: on a shared machine the CPU time is
# the figure that compares between runs.
START=$(date +%s)
TIMES=$(mktemp)
trap 'rm -f "$TIMES"' EXIT
phase() { times >"$TIMES"; echo "== $1 at $(( $(date +%s) - START )) s, cpu $(tail -n 1 "$TIMES")"; }

phase "sanitizer build"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DMAPLORN_FUZZ=ON -DMAPLORN_UNITY=ON -DMAPLORN_TEST_PCH=ON -DMAPLORN_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# Threaded tests under ThreadSanitizer.
phase "tsan build"
# clang here too: GCC turned the tests' shared header down wherever a macro
# differed from the first test's, and each test parsed everything again.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAPLORN_TSAN=ON \
    -DMAPLORN_UNITY=ON -DMAPLORN_TEST_PCH=ON -DMAPLORN_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR-tsan" -j "$JOBS"
phase "tsan tests"
(cd "$BUILD_DIR-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -L tsan --no-tests=ignore)

# Fuzz targets, each for a bounded time from its seed corpus, JOBS at a time.
fuzz_one() {
    name=$(basename "$1" .cpp)
    corpus="tests/fuzz/corpus/${name%_fuzz}"
    work="$BUILD_DIR/corpus-$name"
    mkdir -p "$work"
    echo "fuzz: $name for ${FUZZ_SECONDS}s"
    "$BUILD_DIR/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
        -artifact_prefix="$BUILD_DIR/$name-" "$work" "$corpus" 2>"$BUILD_DIR/$name.log" \
        || { tail -n 60 "$BUILD_DIR/$name.log"; echo "fuzz: $name FAILED"; return 1; }
}
phase "fuzz"
if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
    pids=""
    failed=0
    running=0
    for src in tests/fuzz/*_fuzz.cpp; do
        fuzz_one "$src" &
        pids="$pids $!"
        running=$((running + 1))
        if [ "$running" -ge "$JOBS" ]; then
            for p in $pids; do wait "$p" || failed=1; done
            pids=""
            running=0
        fi
    done
    for p in $pids; do wait "$p" || failed=1; done
    [ "$failed" -eq 0 ] || exit 1
fi

# Benchmarks, optimised and without sanitizers: built and run briefly, so a
# broken one shows. Here they are only run, never timed (figures come from a
# Release build): clang at -O1 compiles them in a quarter less CPU time than
# at -O2, which took a quarter less than GCC at -O3.
phase "bench build"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAPLORN_LTO=OFF \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DMAPLORN_UNITY=ON >/dev/null
cmake --build "$BUILD_DIR-bench" -j "$JOBS" --target benchmarks
phase "bench runs"
(cd "$BUILD_DIR-bench" && ctest --output-on-failure -j "$JOBS" --timeout 300 -L bench)

# The whole suite last, so its summary closes the output. Programs that drive
# a server spend much of their time waiting on its ticks or its console (one
# used 4 s of CPU in 36 s): half as many again as there are cores keeps the
# cores busy.
phase "tests"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$((JOBS + (JOBS + 1) / 2))" --timeout 600 "$@")
phase "end"
