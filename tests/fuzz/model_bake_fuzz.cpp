// Fuzz target of the model file reader: any JSON model is collected and its
// elements baked, with or without full-cube detection and face clipping,
// without a crash or a leak; whatever bakes is a drawable quad list whose
// extent is ordered. The first byte picks the flags and a snap turn; the rest
// is the model.
#include <cstdint>
#include <cstdlib>

#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "render/mesh/model_bake.h"

// Clipping is quadratic in the elements (at most 4096 are read); a bound on
// the input keeps every run short.
#define MODEL_FUZZ_INPUT_MAX 16384

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = intern_init();
    (void)started;
    if (size < 2 || size > MODEL_FUZZ_INPUT_MAX)
        return 0;
    json_doc_t doc;
    if (json_parse(&doc, (const char *)data + 1, size - 1, nullptr, nullptr)) {
        model_vars_t vars = {};
        model_chain_t chain = {};
        chain.texture_size[0] = chain.texture_size[1] = 16.0f;
        _model_collect_one(&doc, &vars, &chain);
        if (vars.count > MODEL_VARS_MAX || chain.element_count > MODEL_ELEMENTS_MAX)
            abort();
        model_baked_t m = {};
        r_display_gui_default(m.display);
        bool detect = (data[0] & 1) != 0, clip = (data[0] & 2) != 0;
        if (_bake_elements(&vars, &chain, detect, clip, &m)) {
            if (!m.quads || m.quad_count == 0 || !m.drawable)
                abort();
            if (!(m.lowest_y <= m.highest_y) && m.lowest_y == m.lowest_y)
                abort();
            for (uint32_t i = 0; i < m.quad_count; i++)
                if (m.quads[i].cull > 5 && m.quads[i].cull != MODEL_CULL_NONE)
                    abort();
            float shift[3];
            r_model_snap_shift(&m, (uint8_t)((data[0] >> 2) % 24), shift);
        } else if (m.quads || m.quad_count) {
            abort(); // a failed bake leaves nothing behind
        }
        _display_read(chain.display, m.display);
        float matrix[16];
        r_display_matrix(m.display, matrix);
        model_baked_free(&m);
    }
    logger_emergency_flush();
    return 0;
}
