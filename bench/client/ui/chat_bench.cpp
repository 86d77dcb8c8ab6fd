// The chat window's tick on a real UI Lua session: moving 200 queued rows
// into the model (goal: under 1 ms) against the 200 bare model pushes it
// makes, and an idle tick with nothing queued (goal: under 2 microseconds).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <string>

#include "bench/support/bench_content.h"
#include "engine/events.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_chat.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"

namespace {

const uint64_t kChatBenchWindow = 1;
const uint64_t kChatBenchReference = 2;

void _chat_bench_start(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static engine_t engine{};
    bench_engine_start(&engine, "chat");
    ImGui::CreateContext();
    _ui_chat_init();
    ui_screen_push(UI_SCREEN_MAIN);
    ui_lua_window_open(kChatBenchWindow, "bench:ui/chat", nullptr, nullptr);
    ui_lua_window_open(kChatBenchReference, "bench:ui/reference", nullptr, nullptr);
}

// 200 rows queued as the event thread queues them.
void _chat_bench_fill(void)
{
    for (int i = 0; i < CHAT_ROWS_MAX; i++)
        chat_player_message("Ann", "a line of <b>chat</b> that is about as long as most lines are");
    events_flush();
}

void BM_ChatTickMoves200Rows(benchmark::State &state)
{
    _chat_bench_start();
    ui_chat_source_t *source = ui_chat_source_create(kChatBenchWindow);
    for (auto _ : state) {
        state.PauseTiming();
        _chat_bench_fill();
        state.ResumeTiming();
        ui_chat_source_tick(source, kChatBenchWindow);
    }
    if (ui_lua_bind_length(kChatBenchWindow, "$.lines") != CHAT_ROWS_MAX)
        state.SkipWithError("the rows did not reach the model");
    ui_chat_source_destroy(source);
}
BENCHMARK(BM_ChatTickMoves200Rows)->Unit(benchmark::kMicrosecond);

// The reference: the 200 model pushes alone, with lines already formatted.
void BM_ModelPush200Rows(benchmark::State &state)
{
    _chat_bench_start();
    static const char *const names[2] = {"text", "time"};
    const std::string line =
        "<c #888>[12:00:00]</c><c #8ad>[Ann]</c> a line of <b>chat</b> that is about as long as most lines are";
    const char *values[2] = {line.c_str(), "12.345"};
    for (auto _ : state)
        for (int i = 0; i < CHAT_ROWS_MAX; i++)
            ui_lua_model_array_push(kChatBenchReference, "$.lines", names, values, 2, CHAT_ROWS_MAX);
}
BENCHMARK(BM_ModelPush200Rows)->Unit(benchmark::kMicrosecond);

void BM_ChatTickIdle(benchmark::State &state)
{
    _chat_bench_start();
    ui_chat_source_t *source = ui_chat_source_create(kChatBenchWindow);
    ui_chat_source_tick(source, kChatBenchWindow); // the state keys are written once
    for (auto _ : state)
        ui_chat_source_tick(source, kChatBenchWindow);
    ui_chat_source_destroy(source);
}
BENCHMARK(BM_ChatTickIdle);

} // namespace
