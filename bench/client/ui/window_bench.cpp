// The window manager's CPU cost in a headless Dear ImGui context with the
// real UI session: opening (and closing) a 200-widget definition, and one UI
// frame of 20 open windows of 50 widgets each, against the same 1,000 items
// drawn as raw Dear ImGui calls in 20 windows in the same run.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/graphics/graphics.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_api.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/window.h"

namespace {

// A definition of count widgets: labels, buttons, checkboxes, separators and
// sliders bound to the window's model, in turn.
std::string _window_bench_definition(int count)
{
    std::string text = R"({"title": "Bench", "attributes": {"width": 300, "height": 400, "remember": false}, "components": [)";
    for (int i = 0; i < count; i++) {
        char item[160];
        switch (i % 5) {
        case 0: snprintf(item, sizeof item, R"({"type": "label", "text": "Row %d"})", i); break;
        case 1: snprintf(item, sizeof item, R"({"type": "button", "text": "Press %d"})", i); break;
        case 2: snprintf(item, sizeof item, R"({"type": "checkbox", "text": "Tick %d", "bind": "$.tick%d"})", i, i); break;
        case 3: snprintf(item, sizeof item, R"({"type": "separator"})"); break;
        default:
            snprintf(item, sizeof item, R"({"type": "slider", "text": "Level %d", "bind": "$.level%d", "min": 0, "max": 10})",
                     i, i);
            break;
        }
        text += i ? "," : "";
        text += item;
    }
    return text + "]}";
}

// The engine pieces the window manager runs on, the UI session and a headless
// Dear ImGui context, with two window definitions in a temporary asset folder.
struct _window_bench_session_t {
    engine_t engine{};
    graphics_t graphics{};
    ImGuiContext *context = nullptr;
    std::string dir;

    _window_bench_session_t()
    {
        char pattern[] = "/tmp/maplorn_window_bench_XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
        std::filesystem::create_directories(dir + "/assets/bench/ui");
        std::ofstream(dir + "/assets/bench/ui/large.json") << _window_bench_definition(200);
        std::ofstream(dir + "/assets/bench/ui/medium.json") << _window_bench_definition(50);
        intern_init();
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        cmdline_parse(1, argv);
        config_init(&engine, (dir + "/config.json").c_str());
        console_init();
        console_api_register();
        assets_init();
        ui_init(&graphics);
        ui_screen_reset();
        ui_screen_push(UI_SCREEN_MAIN);
        context = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
        assets_folder_load((dir + "/assets").c_str());
        ui_lua_pump();
        const assets_finished_event_t done{};
        events_dispatch(events_type_register("assets:load_finished"), &done, sizeof done);
        events_flush();
    }
    ~_window_bench_session_t()
    {
        ui_shutdown();
        ImGui::DestroyContext(context);
        assets_shutdown(assets_get());
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    void frame()
    {
        ImGui::NewFrame();
        _ui_draw(&graphics, nullptr);
        ImGui::Render();
    }
};

void BM_WindowOpen200Widgets(benchmark::State &state)
{
    _window_bench_session_t session;
    for (auto _ : state) {
        const uint64_t handle = ui_window_open("bench:ui/large");
        if (!handle) {
            state.SkipWithError("the definition did not open");
            break;
        }
        state.PauseTiming();
        ui_window_close(handle);
        ui_window_flush_closed();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WindowOpen200Widgets)->Unit(benchmark::kMicrosecond);

// The whole UI frame (mailbox, Lua, screen, every window) with 20 windows open.
void BM_WindowsFrame20x50(benchmark::State &state)
{
    _window_bench_session_t session;
    for (int i = 0; i < 20; i++) {
        if (!ui_window_open_ex("bench:ui/medium", _ui_window_handle_reserve("bench:ui/medium"), nullptr, nullptr)) {
            state.SkipWithError("the definition did not open");
            return;
        }
    }
    session.frame();
    session.frame();
    if (ui_window_count() != 20) {
        state.SkipWithError("not every window stayed open");
        return;
    }
    for (auto _ : state) {
        session.frame();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
}
BENCHMARK(BM_WindowsFrame20x50)->Unit(benchmark::kMicrosecond);

// The reference: the same 20 windows of 50 items as raw Dear ImGui calls.
void BM_WindowsFrame20x50Raw(benchmark::State &state)
{
    ImGuiContext *context = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
    bool ticks[20][50] = {};
    float levels[20][50] = {};
    for (auto _ : state) {
        ImGui::NewFrame();
        for (int wi = 0; wi < 20; wi++) {
            char name[32];
            snprintf(name, sizeof name, "Bench###raw_%d", wi);
            ImGui::SetNextWindowSize(ImVec2(300.0f, 400.0f));
            ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
            for (int i = 0; i < 50; i++) {
                ImGui::PushID(i);
                switch (i % 5) {
                case 0: ImGui::Text("Row %d", i); break;
                case 1: ImGui::Button("Press"); break;
                case 2: ImGui::Checkbox("Tick", &ticks[wi][i]); break;
                case 3: ImGui::Separator(); break;
                default: ImGui::SliderFloat("Level", &levels[wi][i], 0.0f, 10.0f); break;
                }
                ImGui::PopID();
            }
            ImGui::End();
        }
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_WindowsFrame20x50Raw)->Unit(benchmark::kMicrosecond);

} // namespace
