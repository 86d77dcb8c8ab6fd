// Fuzz target of the worldgen expression compiler: any text compiles or is
// refused without a crash, and whatever compiles evaluates and bounds within
// its fixed stack. The first byte seeds the variable values; the rest is the
// expression, which may use one custom name ("ridges").
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/logger.h"
#include "world/worldgen_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static wg_vars_t *table = [] {
        wg_vars_t *t = worldgen_vars_create();
        worldgen_vars_add(t, "ridges");
        return t;
    }();
    std::string text((const char *)data + 1, size - 1);
    wg_expr_t *e = worldgen_expr_compile(text.c_str(), table);
    if (e) {
        if (e->count == 0)
            abort(); // a compiled expression computes something
        wg_cell_vars_t values = {};
        for (int i = 0; i < WG_VARS_MAX; i++)
            values.values[i] = (double)((data[0] + i * 37) % 256) / 16.0 - 8.0;
        double v = worldgen_expr_eval(e, &values);
        bool truth = worldgen_expr_eval_bool(e, &values);
        if (truth != (v != 0 || std::isnan(v)))
            abort();
        for (uint32_t i = 0; i < WG_VARS_MAX; i++) {
            double lo = 0, hi = 0;
            worldgen_expr_var_bounds(e, i, &lo, &hi);
            if (!worldgen_expr_uses(e, i) && (lo != -1e300 || hi != 1e300))
                abort(); // only a variable that is read can be bounded
        }
        worldgen_expr_destroy(e);
    }
    logger_emergency_flush(); // refusals must not pile up over a long run
    return 0;
}
