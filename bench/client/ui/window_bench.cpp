// The window manager's CPU cost in a headless Dear ImGui context with the
// real UI session: opening (and closing) a 200-widget definition, and one UI
// frame of 20 open windows of 50 widgets each, against the same 1,000 items
// drawn as raw Dear ImGui calls in 20 windows in the same run. Also the item
// slots: one slot drawn, a UI frame of the 36-slot inventory with a tooltip
// and the heads-up display, and the heads-up display's model built and
// merged as its source does each frame.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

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
#include "client/control/use.h"
#include "content/slots.h"
#include "net/packets_player.h"
#include "ui/ui_client_source.h"
#include "ui/ui_model.h"
#include "ui/ui_slot.h"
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

// The character window's 36 slots over a model of stacks.
const char *const _window_bench_inventory = R"J({"title": "Inventory", "attributes": {"remember": false,
    "anchor": "top_left"}, "components": [
    {"type": "list", "bind": "$.slots", "columns": 9, "padding": 4, "item": [
      {"type": "slot", "id": "s", "bind": "$.item", "count": "$.count", "slot": "$.id", "selected": "$.selected",
       "drag": "slot", "accept": ["slot", "container", "item"], "size": 48,
       "on_put": "Client.move(ctx.drop_slot, ctx.element.id, ctx.drop_count)"}]}]})J";

// The shipped heads-up window's widgets, its model set by the bench.
const char *const _window_bench_hud = R"({"attributes": {"overlay": true, "anchor": "bottom", "when": "$.connected"},
  "components": [
    {"type": "label", "bind": "$.notice.text", "alignment": "center", "shadow": true,
     "style": {"text": "$.notice.color", "alpha": "$.notice.alpha"}},
    {"type": "label", "bind": "$.actions.use_name", "alignment": "center", "shadow": true},
    {"type": "list", "bind": "$.hud", "columns": 10, "padding": 4, "item": [
      {"type": "slot", "id": "h", "bind": "$.item", "count": "$.count", "slot": "$.id", "selected": "$.selected",
       "drag": "slot", "accept": ["slot", "container", "item"], "size": 48}]}]})";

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
        std::ofstream(dir + "/assets/bench/ui/inventory.json") << _window_bench_inventory;
        std::ofstream(dir + "/assets/bench/ui/hud.json") << _window_bench_hud;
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

// One slot with a stack, its count badge and caption, drawn 100 times a
// frame; the time per slot is the time per item.
void BM_SlotDrawn(benchmark::State &state)
{
    _window_bench_session_t session;
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(1200.0f, 700.0f));
        ImGui::Begin("slots", nullptr, ImGuiWindowFlags_NoSavedSettings);
        for (int i = 0; i < 100; i++) {
            ImGui::PushID(i);
            ui_slot_desc_t d{};
            d.id = "s";
            d.item = "base:stone";
            d.count = 12;
            d.size = 48.0f;
            d.caption = "Stone";
            d.drag = UI_DRAG_SLOT;
            d.accept = 1u << UI_DRAG_SLOT;
            ui_slot_result_t r{};
            ui_slot(&d, &r);
            benchmark::DoNotOptimize(r.hovered);
            if (i % 10 != 9)
                ImGui::SameLine();
            ImGui::PopID();
        }
        ImGui::End();
        ui_slot_held_frame_end();
        ImGui::Render();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SlotDrawn)->Unit(benchmark::kMicrosecond);

// A model for the inventory window: 36 slots, every one holding a stack.
std::string _window_bench_slots_model(int count)
{
    std::string text = R"({"connected": true, "notice": {"text": "Stone", "alpha": 1, "color": ""},
        "actions": {"visible": true, "use_name": "Dig"}, "slots": [)";
    for (int i = 0; i < count; i++) {
        char item[160];
        snprintf(item, sizeof item, R"(%s{"id": "base:slot_%d", "item": "base:stone", "count": %d, "selected": %d})",
                 i ? "," : "", i, 1 + i, i == 0);
        text += item;
    }
    return text + R"(], "hud": [{"id": "base:right_hand", "item": "base:stone", "count": 5, "selected": 1},
        {"id": "base:left_hand", "item": "", "count": 0, "selected": 0}]})";
}

// The whole UI frame with the 36-slot inventory window (the mouse over one
// slot, so its tooltip shows) and the heads-up display.
void BM_InventoryTooltipAndHudFrame(benchmark::State &state)
{
    _window_bench_session_t session;
    const uint64_t inventory = ui_window_open("bench:ui/inventory");
    const uint64_t hud = ui_window_open("bench:ui/hud");
    if (!inventory || !hud) {
        state.SkipWithError("the definitions did not open");
        return;
    }
    const std::string model = _window_bench_slots_model(36);
    ui_lua_model_set_json(inventory, model.c_str());
    ui_lua_model_set_json(hud, model.c_str());
    session.frame();
    session.frame();
    // The pointer rests on the fifth slot of the first row.
    ImGui::GetIO().MousePos = ImVec2(4 * 52.0f + 40.0f, 60.0f);
    session.frame();
    session.frame();
    const ImGuiWindow *tip = ImGui::FindWindowByName("##Tooltip_00");
    if (!tip || !tip->WasActive) {
        state.SkipWithError("no tooltip under the pointer");
        return;
    }
    for (auto _ : state) {
        session.frame();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
}
BENCHMARK(BM_InventoryTooltipAndHudFrame)->Unit(benchmark::kMicrosecond);

// The heads-up display's model as its source makes it each frame: the slots
// and "hud" of two hands and 14 belt slots, the action hints, the notices,
// the text and its merge into the window's Lua model.
void BM_HudTickBuildAndMerge(benchmark::State &state)
{
    _window_bench_session_t session;
    const uint64_t hud = ui_window_open("bench:ui/hud");
    if (!hud) {
        state.SkipWithError("the definition did not open");
        return;
    }
    static const char *const ids[16] = {"base:right_hand", "base:left_hand", "base:belt_0", "base:belt_1",
                                        "base:belt_2", "base:belt_3", "base:belt_4", "base:belt_5",
                                        "base:belt_6", "base:belt_7", "base:belt_8", "base:belt_9",
                                        "base:belt_10", "base:belt_11", "base:belt_12", "base:belt_13"};
    slot_def_t defs[16] = {};
    packet_inventory_slot_t inventory[16] = {};
    for (int i = 0; i < 16; i++) {
        defs[i].id = ids[i];
        defs[i].accepts_any = true;
        defs[i].order = i;
        defs[i].hud = true;
        snprintf(inventory[i].slot, sizeof inventory[i].slot, "%s", ids[i]);
        snprintf(inventory[i].item, sizeof inventory[i].item, "%s", "base:stone");
        inventory[i].count = 1 + (uint32_t)i;
    }
    renderer_use_view_t view{};
    view.count = 2;
    view.entries[0].click = 0;
    snprintf(view.entries[0].label, sizeof view.entries[0].label, "%s", "Mine: Stone");
    view.entries[1].click = 1;
    snprintf(view.entries[1].label, sizeof view.entries[1].label, "%s", "Open");
    view.primary = 0, view.secondary = -1, view.use = 1, view.active = -1;
    for (auto _ : state) {
        json_doc_t doc;
        doc.SetObject();
        json_value_t &root = doc;
        root.AddMember("connected", true, doc.GetAllocator());
        ui_client_source_slots_json(&doc, &root, inventory, 16, defs, 16, 1);
        ui_client_source_notices(true, 1, inventory, 16, false, nullptr, 0);
        ui_client_source_actions_json(&doc, &root, &view);
        size_t length = 0;
        char *text = json_write_alloc(&doc, 0, &length);
        ui_lua_model_set_json(hud, text);
        mem_free(text);
    }
}
BENCHMARK(BM_HudTickBuildAndMerge)->Unit(benchmark::kMicrosecond);

} // namespace
