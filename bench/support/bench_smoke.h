#pragma once

#include <cstdlib>

// True in the smoke runs of the test script (ctest -L bench), which only show
// that a benchmark still runs: benchmarks that pace themselves in real time
// then run a few seconds instead of a minute or more.
inline bool bench_smoke(void)
{
    const char *text = getenv("MAPLORN_BENCH_SMOKE");
    return text && text[0] == '1';
}
