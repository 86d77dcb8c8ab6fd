// The Lua drawing table on a real UI Lua session in a headless Dear ImGui
// context: a `widget` cache hit (goal: under 2 microseconds and no heap
// allocation, counted by a malloc hook), and 100 labels a frame through
// UiDraw against the same 100 through the drawing layer's C table (goal: at
// most 3x).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "bench/support/bench_content.h"
#include "engine/assets_load.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"

// Counts heap allocations while armed. Sanitizers bring their own malloc.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define _UI_LUA_DRAW_BENCH_NO_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define _UI_LUA_DRAW_BENCH_NO_HOOK 1
#endif

static std::atomic<bool> g_ui_lua_draw_bench_armed{false};
static std::atomic<uint64_t> g_ui_lua_draw_bench_allocs{0};

#ifndef _UI_LUA_DRAW_BENCH_NO_HOOK
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

extern "C" void *malloc(size_t size)
{
    if (g_ui_lua_draw_bench_armed.load(std::memory_order_relaxed))
        g_ui_lua_draw_bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    if (g_ui_lua_draw_bench_armed.load(std::memory_order_relaxed))
        g_ui_lua_draw_bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    if (g_ui_lua_draw_bench_armed.load(std::memory_order_relaxed))
        g_ui_lua_draw_bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
#endif

namespace {

const uint64_t kBenchWidgets = 1;
const uint64_t kBenchLabels = 2;
const uint64_t kBenchMisses = 3;
const int kBenchHits = 100;

struct _bench_imgui_t {
    ImGuiContext *context;
    _bench_imgui_t()
    {
        context = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
    }
};

void _session_start(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static _bench_imgui_t imgui;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ui-lua-draw");
    // One table of attributes drawn 100 times: every call after the first is a hit.
    bench_file_write(dir + "/bench/ui/widgets.lua", R"(
        local attrs = {label = 'Health', max = 20, bind = '$.hp'}
        return {on_draw = function(win, ui)
            for i = 1, 100 do ui.widget('bar', attrs) end
        end})");
    bench_file_write(dir + "/bench/ui/labels.lua", R"(
        local lines = {}
        for i = 1, 100 do lines[i] = 'Label line number ' .. i end
        return {on_draw = function(win, ui)
            for i = 1, 100 do ui.label(lines[i]) end
        end})");
    // Contents that change every call: every call misses (and the hook shows it counts).
    bench_file_write(dir + "/bench/ui/misses.lua", R"(
        local n = 0
        return {on_draw = function(win, ui)
            for i = 1, 100 do
                n = n + 1
                ui.widget('bar', {label = 'Health', max = n})
            end
        end})");
    assets_folder_load(dir.c_str());
    ui_widget_registry_init();
    ui_widgets_basic_register();
    ui_lua_window_open(kBenchWidgets, "bench:ui/widgets", "bench:ui/widgets", nullptr);
    ui_lua_window_open(kBenchLabels, "bench:ui/labels", "bench:ui/labels", nullptr);
    ui_lua_window_open(kBenchMisses, "bench:ui/misses", "bench:ui/misses", nullptr);
    ui_lua_model_seed(kBenchWidgets, "{\"hp\": 12}");
}

void _frame_begin(void)
{
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600.0f, 700.0f));
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoSavedSettings);
}

void _frame_end(void)
{
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
}

// One window draw of 100 widget calls; the time per item is the time per
// call (with its share of the Lua call and the frame).
void _widget_calls(benchmark::State &state, uint64_t window)
{
    _session_start();
    for (int i = 0; i < 3; i++) { // the first draw misses once; the rest warm the buffers
        _frame_begin();
        ui_lua_window_draw(window);
        _frame_end();
    }
    if (ImGui::GetDrawData()->TotalVtxCount < 100)
        state.SkipWithError("the widgets did not draw");
    uint64_t allocs = 0, draws = 0;
    for (auto _ : state) {
        _frame_begin();
        g_ui_lua_draw_bench_allocs.store(0);
        g_ui_lua_draw_bench_armed.store(true);
        ui_lua_window_draw(window);
        g_ui_lua_draw_bench_armed.store(false);
        allocs += g_ui_lua_draw_bench_allocs.load();
        draws++;
        _frame_end();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBenchHits);
    state.counters["allocs_per_call"] = draws ? (double)allocs / (double)(draws * kBenchHits) : 0.0;
}

void BM_WidgetCacheHit(benchmark::State &state)
{
    _widget_calls(state, kBenchWidgets);
}
BENCHMARK(BM_WidgetCacheHit)->Unit(benchmark::kMicrosecond);

// Not a goal: shows what a miss costs, and that the hook counts.
void BM_WidgetCacheMiss(benchmark::State &state)
{
    _widget_calls(state, kBenchMisses);
}
BENCHMARK(BM_WidgetCacheMiss)->Unit(benchmark::kMicrosecond);

void BM_LabelsUiDraw100(benchmark::State &state)
{
    _session_start();
    _frame_begin();
    ui_lua_window_draw(kBenchLabels);
    _frame_end();
    if (ImGui::GetDrawData()->TotalVtxCount < 100)
        state.SkipWithError("the labels did not draw");
    for (auto _ : state) {
        _frame_begin();
        ui_lua_window_draw(kBenchLabels);
        _frame_end();
    }
}
BENCHMARK(BM_LabelsUiDraw100)->Unit(benchmark::kMicrosecond);

// The reference: the same labels through the table plug-ins receive.
void BM_LabelsCTable100(benchmark::State &state)
{
    _session_start();
    const ui_draw_table_t *draw = ui_draw_vtable();
    std::string lines[100];
    for (int i = 0; i < 100; i++)
        lines[i] = "Label line number " + std::to_string(i + 1);
    for (auto _ : state) {
        _frame_begin();
        for (int i = 0; i < 100; i++)
            draw->label(lines[i].c_str());
        _frame_end();
    }
}
BENCHMARK(BM_LabelsCTable100)->Unit(benchmark::kMicrosecond);

} // namespace
