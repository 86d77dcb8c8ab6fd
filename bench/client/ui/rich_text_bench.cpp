// Rich text and the log view in a headless Dear ImGui context: 200 wrapped
// rich lines against the same plain lines through ImGui::TextWrapped (goal:
// at most twice the plain cost), and a 1,000-line log view per frame (goal:
// under 300 microseconds), also while a new line arrives every frame and the
// oldest goes, as in a busy chat.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <deque>
#include <string>
#include <vector>

#include "ui/rich_text.h"
#include "ui/ui_draw.h"

namespace {

// Each benchmark function owns one context for its whole run, created before the timed loop and
// destroyed on return.
struct _bench_context_t {
    ImGuiContext *context;
    _bench_context_t()
    {
        context = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        // A null name keeps Dear ImGui from reading or writing a settings file, so window state
        // cannot carry over between runs.
        io.IniFilename = nullptr;
        // No platform backend fills these in, so the display size and time step are set by hand.
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        // Asking for the pixels builds the font atlas, which must exist before the first NewFrame.
        // The texture id is only a non-zero placeholder, as the draw data is never sent to a GPU.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
    }
    ~_bench_context_t() { ImGui::DestroyContext(context); }
};

// A chat-like line: a coloured name, a bold word, and enough words to wrap.
std::string _line(size_t i, bool markup)
{
    std::string name = "player" + std::to_string(i % 17);
    std::string body = " says the quick brown fox jumps over the lazy dog number " + std::to_string(i) +
                       " and keeps on talking until the line wraps twice";
    return markup ? "<c #8cf>" + name + "</c> <b>loudly</b>" + body : name + " loudly" + body;
}

std::vector<std::string> _lines(size_t count, bool markup)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; i++)
        lines.push_back(_line(i, markup));
    return lines;
}

void _window_begin(void)
{
    // Position and size are set again each frame, which keeps the wrap width constant. Every call
    // needs a matching _window_end, which closes the window and renders.
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(420.0f, 700.0f));
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoSavedSettings);
}

void _window_end(void)
{
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
}

void BM_RichWrapped200(benchmark::State &state)
{
    _bench_context_t imgui;
    std::vector<std::string> lines = _lines(200, true);
    for (auto _ : state) {
        _window_begin();
        for (const std::string &line : lines)
            rich_text_render_wrapped(line.c_str(), IM_COL32_WHITE, 1.0f);
        _window_end();
    }
}
BENCHMARK(BM_RichWrapped200)->Unit(benchmark::kMicrosecond);

void BM_PlainTextWrapped200(benchmark::State &state)
{
    _bench_context_t imgui;
    std::vector<std::string> lines = _lines(200, false);
    for (auto _ : state) {
        _window_begin();
        for (const std::string &line : lines)
            ImGui::TextWrapped("%s", line.c_str());
        _window_end();
    }
}
BENCHMARK(BM_PlainTextWrapped200)->Unit(benchmark::kMicrosecond);

void BM_LogView1000(benchmark::State &state)
{
    _bench_context_t imgui;
    // The benchmark argument picks plain (0) or rich (1) lines, and the same value is passed to
    // ui_log, so text and drawing mode agree.
    std::vector<std::string> texts = _lines(1000, state.range(0) != 0);
    std::vector<ui_log_line_t> lines;
    // Each entry borrows the string's buffer, so texts must stay alive and unchanged while lines
    // is in use.
    for (const std::string &text : texts)
        lines.push_back({text.c_str(), 0, 0.0f});
    ui_log_state_t log{-1, -1, false, true, false, false, false};
    for (auto _ : state) {
        _window_begin();
        ui_log("##bench", 400.0f, 600.0f, lines.data(), lines.size(), &log, state.range(0) != 0);
        _window_end();
    }
}
BENCHMARK(BM_LogView1000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LogView1000NewLineEachFrame(benchmark::State &state)
{
    _bench_context_t imgui;
    const bool rich = state.range(0) != 0;
    std::vector<std::string> made = _lines(1000, rich);
    std::deque<std::string> texts(made.begin(), made.end());
    std::vector<ui_log_line_t> lines(texts.size());
    ui_log_state_t log{-1, -1, false, true, false, false, false};
    // Numbering goes on where the first 1000 lines, 0 to 999, ended: the first new line is number
    // 1000, from player14.
    size_t next = texts.size();
    for (auto _ : state) {
        // One line out and one in keeps the count at 1000, the size lines was given before the
        // loop.
        texts.pop_front();
        texts.push_back(_line(next, rich));
        next++;
        // Every text has moved down one index and the entry for the removed line points at a freed
        // string, so the whole array is refilled before ui_log reads it. This refill is part of
        // the measured time.
        for (size_t i = 0; i < texts.size(); i++)
            lines[i] = {texts[i].c_str(), 0, 0.0f};
        log.scroll_to_bottom = true;
        _window_begin();
        ui_log("##bench", 400.0f, 600.0f, lines.data(), lines.size(), &log, rich);
        _window_end();
    }
}
BENCHMARK(BM_LogView1000NewLineEachFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
