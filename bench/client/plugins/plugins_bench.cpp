// The plug-ins' drawing cost in a headless Dear ImGui context, with libplain
// and libscope loaded by the real plug-in manager on a client engine: a window
// tree of 100 flame elements against the same 100 renders called directly
// (goal: at most 1.2 times), and one frame of the debug overlay without a
// session (goal: under 300 microseconds).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/graphics/input.h"
#include "engine/app.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/json.h"
#include "engine/plugins.h"
#include "ui/ui_plugin.h"
#include "ui/widget.h"

namespace {

// A descriptor's callbacks take the context it was registered with, so the two are kept together.
struct plugins_bench_kind_t {
    ui_plugin_widget_t desc;
    plugin_context_t *ctx;
};

std::vector<plugins_bench_kind_t> g_plugins_bench_kinds;
// This table and the next are copies that the plug-ins are given in place of the real ones. They
// are globals because plugins_client_context_set gets a pointer, not a copy.
client_ui_api_t g_plugins_bench_ui;
client_api_t g_plugins_bench_api;
ImGuiContext *g_plugins_bench_imgui = nullptr;

// Keeps each registered descriptor (the bench calls its render directly) and
// registers it for real.
bool _plugins_bench_register(plugin_context_t *ctx, const ui_plugin_widget_t *desc)
{
    // Recorded before the real registration answers, so an entry here does not prove that the
    // registry took it.
    g_plugins_bench_kinds.push_back({*desc, ctx});
    // Goes through the original table, which was copied but not changed. Calling the patched copy
    // here would lead back into this function without end.
    return ui_plugin_context_get()->ui->widget_register(ctx, desc);
}

// The pointer leads into the vector, so it holds only until the next registration. A name that was
// not registered gives null.
const plugins_bench_kind_t *_plugins_bench_kind(const char *name)
{
    for (const plugins_bench_kind_t &kind : g_plugins_bench_kinds)
        if (std::string(kind.desc.name) == name)
            return &kind;
    return nullptr;
}

bool _plugins_bench_start(void)
{
    // The engine is started at most once per process. As started is set before any work, a failed
    // start is remembered too, and later benchmarks get false at once.
    static bool started = false, ok = false;
    if (started)
        return ok;
    started = true;
    namespace fs = std::filesystem;
    // The home folder, args and argv are static, since the engine is given raw pointers into them
    // that must outlast this call.
    static std::string home = (fs::temp_directory_path() / "maplorn-plugins-bench").string();
    // The folder has a fixed name, so what an earlier run left is cleared first.
    fs::remove_all(home);
    fs::create_directories(home + "/plugins");
    for (const char *folder : {"vanilla", "debug"})
        fs::copy(fs::path(MAPLORN_BINARY_DIR) / "plugins" / folder, fs::path(home) / "plugins" / folder,
                 fs::copy_options::recursive);
    static std::vector<std::string> args = {"bench", "--no-config", "--log-level=warn",
                                            "--logs-dir=" + home + "/logs", "--plugins-dir=" + home + "/plugins",
                                            "--assets-dir=" + home + "/assets"};
    // Filled once args is complete; growing args afterwards would leave these pointers dangling.
    static std::vector<const char *> argv;
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    engine_t *engine = engine_init((int)argv.size(), argv.data(), ENGINE_HOST_CLIENT);
    if (!engine)
        return false;
    hooks_point_register("tick.client.frame");
    ui_widget_registry_init();
    input_init();
    // Copies the client's tables, swaps in the recording register function and hands them over.
    // This must happen before app_init, as the plug-ins register their widgets during it and would
    // otherwise not be recorded.
    g_plugins_bench_api = *ui_plugin_context_get();
    g_plugins_bench_ui = *g_plugins_bench_api.ui;
    g_plugins_bench_ui.widget_register = _plugins_bench_register;
    g_plugins_bench_api.ui = &g_plugins_bench_ui;
    plugins_client_context_set(&g_plugins_bench_api);
    if (!app_init(engine))
        return false;
    g_plugins_bench_imgui = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    // Keeps Dear ImGui from reading or writing its settings file.
    io.IniFilename = nullptr;
    // There is no platform backend to fill in the display size and frame time, so they are set by
    // hand.
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    // Called for its side effect of building the font atlas, which NewFrame needs; the pixels are
    // not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // A placeholder texture id, as nothing is sent to a graphics device.
    io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
    // The start counts as good only if both widgets were recorded, so the benchmarks can use the
    // result of _plugins_bench_kind without a null check.
    ok = _plugins_bench_kind("flame") && _plugins_bench_kind("debug:overlay");
    return ok;
}

// Builds one frame with the body inside a single fixed window. It ends with EndFrame and not
// Render, so the time covers the widget calls and the window, not the final draw data.
template <typename F> void _plugins_bench_frame(F &&body)
{
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 700));
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::EndFrame();
}

// Used by both flame benchmarks, so that their times can be compared directly.
const int kPluginsBenchFlames = 100;

// Frames before the timed ones: the first frames grow Dear ImGui's draw lists
// and fault their pages in, which whichever benchmark runs first would pay.
template <typename F> void _plugins_bench_warm(F &&body)
{
    for (int i = 0; i < 20; i++)
        _plugins_bench_frame(body);
}

void BM_FlameWindowOf100(benchmark::State &state)
{
    if (!_plugins_bench_start()) {
        state.SkipWithError("the plug-ins did not start");
        return;
    }
    // Builds one JSON array, with a comma before each element but the first, so the tree holds 100
    // separate flames.
    std::string text = "[";
    for (int i = 0; i < kPluginsBenchFlames; i++)
        text += std::string(i ? "," : "") + R"({"type": "flame", "width": 32, "height": 40, "bind": "$.lit"})";
    text += "]";
    json_doc_t doc;
    json_parse(&doc, text.data(), text.size(), nullptr, nullptr);
    uint64_t count = 0;
    ui_widget_t *tree = ui_widgets_parse(&doc, &count);
    // Goes through the widget layer for each element; the difference to BM_FlameDirect100 is the
    // cost of that layer.
    auto body = [&] {
        for (uint64_t i = 0; i < count; i++)
            ui_widget_render(&tree[i], 9);
    };
    _plugins_bench_warm(body);
    for (auto _ : state)
        _plugins_bench_frame(body);
    // The tree belongs to this function and is freed with the count that the parser gave.
    ui_widgets_free(tree, count);
}
BENCHMARK(BM_FlameWindowOf100)->Unit(benchmark::kMicrosecond);

void BM_FlameDirect100(benchmark::State &state)
{
    if (!_plugins_bench_start()) {
        state.SkipWithError("the plug-ins did not start");
        return;
    }
    const plugins_bench_kind_t *flame = _plugins_bench_kind("flame");
    const std::string element = R"({"type": "flame", "width": 32, "height": 40, "bind": "$.lit"})";
    json_doc_t doc;
    json_parse(&doc, element.data(), element.size(), nullptr, nullptr);
    // Each flame gets its own state, as in the tree, instead of one state drawn 100 times.
    std::vector<void *> states(kPluginsBenchFlames, nullptr);
    for (void *&s : states)
        flame->desc.parse(flame->ctx, &doc, &s);
    // The widget layer is bypassed, so the arguments are filled in by hand with the same bind and
    // the same 32 as the element above.
    const ui_plugin_widget_args_t args = {"", "$.lit", "", 32, 0};
    auto body = [&] {
        for (void *s : states)
            flame->desc.render(flame->ctx, s, &args, 9);
    };
    _plugins_bench_warm(body);
    for (auto _ : state)
        _plugins_bench_frame(body);
    // The plug-in made these states in parse, so its own free has to release them.
    for (void *s : states)
        flame->desc.free(flame->ctx, s);
}
BENCHMARK(BM_FlameDirect100)->Unit(benchmark::kMicrosecond);

void BM_OverlayFrame(benchmark::State &state)
{
    if (!_plugins_bench_start()) {
        state.SkipWithError("the plug-ins did not start");
        return;
    }
    // The overlay is rendered with a null state, as its parse is never called here.
    const plugins_bench_kind_t *overlay = _plugins_bench_kind("debug:overlay");
    const ui_plugin_widget_args_t args = {"", "", "", 0, 0};
    for (auto _ : state)
        _plugins_bench_frame([&] { overlay->desc.render(overlay->ctx, nullptr, &args, 9); });
}
BENCHMARK(BM_OverlayFrame)->Unit(benchmark::kMicrosecond);

} // namespace
