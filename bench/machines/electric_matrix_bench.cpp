// Electric matrix: a 100 x 100 resistor grid (10,000 nodes) factorised with a
// fresh minimum-degree order and with the order reused, and one solve.
#include "physics/machines/electric_matrix.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Shared by the grid builder, the node count and the solve vector, so a new side length changes
// all three together.
const uint32_t SIDE = 100;

// Numbers the grid nodes from 1 and leaves index 0 outside the grid, so r runs from 1 to 10,000
// and n is 10,001. Each cell stamps only the links to its next x and next y, which puts every
// resistor in once; at x = 99 or y = 99 the link that would leave the grid is skipped.
void stamp_grid(electric_matrix_t *m)
{
    uint32_t n = SIDE * SIDE + 1;
    electric_matrix_reset(m, n);
    for (uint32_t y = 0; y < SIDE; y++) {
        for (uint32_t x = 0; x < SIDE; x++) {
            uint32_t r = 1 + y * SIDE + x;
            if (x + 1 < SIDE)
                electric_matrix_stamp(m, r, r + 1, 1.0);
            if (y + 1 < SIDE)
                electric_matrix_stamp(m, r, r + SIDE, 1.0);
        }
    }
    // The loops stamp nothing on node 0, so this resistor is its only tie to the grid.
    electric_matrix_stamp(m, 0, 1, 1.0);
}

void BM_GridFactoriseFresh(benchmark::State &state)
{
    electric_matrix_t m{};
    electric_factor_t f{};
    for (auto _ : state) {
        state.PauseTiming();
        stamp_grid(&m);
        state.ResumeTiming();
        // With nullptr there is no earlier factor to take an order from, so the ordering is part
        // of the measured time.
        benchmark::DoNotOptimize(electric_factorise(&f, &m, nullptr));
    }
    state.counters["entries"] = f.entry_count;
    electric_factor_free(&f);
    electric_matrix_free(&m);
}
BENCHMARK(BM_GridFactoriseFresh)->Unit(benchmark::kMillisecond);

void BM_GridFactoriseReuse(benchmark::State &state)
{
    electric_matrix_t m{};
    electric_factor_t f{};
    stamp_grid(&m);
    // This untimed first run gives f the order that the timed runs reuse.
    electric_factorise(&f, &m, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        stamp_grid(&m);
        state.ResumeTiming();
        // f is both the result and the source of the order. That fits here because each pass
        // stamps the same pattern of links.
        benchmark::DoNotOptimize(electric_factorise(&f, &m, &f));
    }
    electric_factor_free(&f);
    electric_matrix_free(&m);
}
BENCHMARK(BM_GridFactoriseReuse)->Unit(benchmark::kMillisecond);

void BM_GridSolve(benchmark::State &state)
{
    electric_matrix_t m{};
    electric_factor_t f{};
    stamp_grid(&m);
    electric_factorise(&f, &m, nullptr);
    // One entry per node, index 0 included, so the last grid node sits at SIDE * SIDE.
    std::vector<electric_complex_t> x(SIDE * SIDE + 1);
    for (auto _ : state) {
        x[SIDE * SIDE] = 1.0;
        electric_factor_solve(&f, x.data());
        benchmark::DoNotOptimize(x.data());
    }
    electric_factor_free(&f);
    electric_matrix_free(&m);
}
BENCHMARK(BM_GridSolve)->Unit(benchmark::kMicrosecond);

} // namespace
