/*
 * Times three string helpers on fixed inputs, some with UTF-8 accents; each result goes to
 * DoNotOptimize so the calls cannot be dropped.
 */
#include "engine/str.h"

#include <benchmark/benchmark.h>

static const char *const _NAMES[] = {
    "Zo\xC3\xAB", "Emily", "\xC3\x89mile", "zebra", "apple", "emile", "\xC3\x84rger", "base:stone_bricks",
};

static void BM_StringHash(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(string_hash("base:blocks/stone_bricks_mossy"));
}
BENCHMARK(BM_StringHash);

static void BM_StringCompareCi(benchmark::State &state)
{
    for (auto _ : state) {
        // One iteration is 64 comparisons: 8 names against 8, in both orders and each with itself.
        int sum = 0;
        for (const char *a : _NAMES)
            for (const char *b : _NAMES)
                sum += string_compare_ci(a, b);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_StringCompareCi);

static void BM_StringSlugAscii(benchmark::State &state)
{
    char buf[64];
    // The literal is split after \x87 because a hex escape would otherwise swallow the following
    // "a".
    for (auto _ : state)
        benchmark::DoNotOptimize(string_slug_ascii(buf, "\xC3\x87" "a va? My New World #3", sizeof buf));
}
BENCHMARK(BM_StringSlugAscii);
