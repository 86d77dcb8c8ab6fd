// Worldgen expressions: evaluations per second of a stratum condition, a
// spline surface formula and a deep arithmetic formula, against compiling.
#include <benchmark/benchmark.h>

#include "world/worldgen_expr.h"

// Indexed together with g_labels by the benchmark's argument. A new formula needs a label at the
// same index and a wider DenseRange in both registrations.
static const char *const g_texts[] = {
    "depth >= 0 && depth < 8 && temperature > 280",
    "sea_level + spline(continentalness, -1, -40, -0.2, -4, 0.1, 6, 0.5, 30, 1, 80) + base * 12 * (1 - erosion)",
    "clamp(lerp(mountains, caverns, smoothstep(0, 1, abs(tunnels))) * 3 - floor(current_y / 16), -1, 1) * "
    "max(min(humidity, 0.5), -0.5) + (river > 0.5 || river_level < sea_level)",
};
static const char *const g_labels[] = {"condition", "spline surface", "mixed functions"};

static void BM_ExprEval(benchmark::State &state)
{
    // Compiled once outside the loop, so only evaluation is timed.
    wg_expr_t *e = worldgen_expr_compile(g_texts[state.range(0)], nullptr);
    state.SetLabel(g_labels[state.range(0)]);
    wg_cell_vars_t v = {};
    // Gives the variables distinct values, such as 0.3 for index 3.
    for (int i = 0; i < WG_VARS_MAX; i++)
        v.values[i] = 0.1 * i;
    double sum = 0;
    for (auto _ : state) {
        // Inputs move on every pass, so the evaluations are not all alike. Continentalness follows
        // depth: a depth of 600 gives 0.1, one of the spline's points.
        v.values[WG_VAR_DEPTH] += 0.25;
        v.values[WG_VAR_CONTINENTALNESS] = v.values[WG_VAR_DEPTH] * 1e-3 - 0.5;
        sum += worldgen_expr_eval(e, &v);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
    worldgen_expr_destroy(e);
}
BENCHMARK(BM_ExprEval)->DenseRange(0, 2);

static void BM_ExprCompile(benchmark::State &state)
{
    state.SetLabel(g_labels[state.range(0)]);
    for (auto _ : state) {
        wg_expr_t *e = worldgen_expr_compile(g_texts[state.range(0)], nullptr);
        benchmark::DoNotOptimize(e);
        // Freed on every pass, so the measured time covers compiling and destroying together.
        worldgen_expr_destroy(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExprCompile)->DenseRange(0, 2);
