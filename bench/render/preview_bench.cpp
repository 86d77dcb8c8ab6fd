// One block preview: the 128 x 128 picture of a block model drawn with the
// session's pipeline and texture array, in its own submission with a wait,
// beside an empty one-shot submission with a wait (the floor of any preview)
// in the same run. Goal: a render under 4 ms, so the two of an 8 ms window
// fit. Draws on DISPLAY, or on a private Xvfb screen with lavapipe when
// none is set.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/support/bench_display.h"
#include "bench/support/bench_content.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/blocks.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "render/world/r_preview.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "world/dimensions.h"

namespace {

vk_context_t *_preview_bench_session(void)
{
    static vk_context_t *vk = [] {
        static engine_t engine = {};
        bench_engine_start(&engine, "preview");
        assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR);
        bench_content_load(MAPLORN_BASE_ASSETS_DIR);
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_int_set("graphics.msaa", 1);
        graphics_t *g = bench_display_ensure() ? graphics_init() : nullptr;
        if (!g || !graphics_vk_get(g) || !renderer_init(g))
            return (vk_context_t *)nullptr;
        dimension_config_set(0, "{}");
        if (!r_session_begin())
            return (vk_context_t *)nullptr;
        return graphics_vk_get(g);
    }();
    return vk;
}

void BM_PreviewRender(benchmark::State &state)
{
    vk_context_t *vk = _preview_bench_session();
    uint16_t stone = 0;
    if (!vk || !blocks_id_find("base:stone", &stone)) {
        state.SkipWithError("no Vulkan device or no session (DISPLAY and a driver are needed)");
        return;
    }
    uint64_t window = 0;
    for (auto _ : state) {
        // Every picture dropped, and a fresh render window.
        state.PauseTiming();
        r_block_preview_invalidate();
        r_block_preview_frame_begin();
        while (time_monotonic_ms_get() - window < 9)
            ;
        window = time_monotonic_ms_get();
        state.ResumeTiming();
        if (!r_block_preview_get(stone, nullptr)) {
            state.SkipWithError("the preview did not render");
            return;
        }
    }
}
BENCHMARK(BM_PreviewRender)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptySubmission(benchmark::State &state)
{
    vk_context_t *vk = _preview_bench_session();
    if (!vk) {
        state.SkipWithError("no Vulkan device or no session (DISPLAY and a driver are needed)");
        return;
    }
    for (auto _ : state) {
        VkCommandBuffer cmd = vk_upload_begin(vk);
        if (!cmd || !vk_upload_end(vk, cmd)) {
            state.SkipWithError("submission failed");
            return;
        }
    }
}
BENCHMARK(BM_EmptySubmission)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
