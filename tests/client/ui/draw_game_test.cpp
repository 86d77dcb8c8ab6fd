// The log view, the command line and the radial menu in a headless Dear
// ImGui context, driven by synthetic mouse and keys.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/intern.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/rich_text.h"
#include "ui/ui_draw.h"

namespace {

// Sets up the intern table once for the whole test program. googletest runs SetUp before the first
// test and TearDown after the last, and a failed ASSERT in SetUp keeps the tests from running.
class environment_t : public testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }
};

// googletest takes ownership of the environment and deletes it, so nothing here may free it. The
// static initialiser registers it before the tests start.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new environment_t);

// Searches by substring because Dear ImGui builds a child window's full name from its parent's
// name, the given label and an id. The window exists from the first frame that drew it; before
// that the result is null.
ImGuiWindow *log_window(void)
{
    for (ImGuiWindow *window : ImGui::GetCurrentContext()->Windows)
        if (strstr(window->Name, "##log"))
            return window;
    return nullptr;
}

// Rectangle of the vertices of colour col in the log view's draw list.
ImRect log_drawn(ImU32 col)
{
    // Starts inside out, so that the first Add sets all four sides. If no vertex matches, Min
    // stays greater than Max, which the tests read as "nothing drawn".
    ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    ImGuiWindow *window = log_window();
    if (!window)
        return r;
    // The match is exact, alpha included. A line can be told from the others here only if its
    // colour is used by nothing else in the view.
    for (const ImDrawVert &v : window->DrawList->VtxBuffer)
        if (v.col == col)
            r.Add(v.pos);
    return r;
}

// Drives one log view over many frames: it keeps the context, the lines and the selection state
// that ui_log reads and updates. The lines hold bare pointers to their text, so the strings behind
// them must outlive the frames that draw them and must not move.
struct log_view_t {
    imgui_headless_t ui;
    std::vector<ui_log_line_t> lines;
    // The two -1 values start the view with no selection; the tests read an anchor of -1 as
    // "nothing selected".
    ui_log_state_t state{-1, -1, false, false, false, false, false};
    bool rich = false;
    ImVec2 top;
    float height = 200.0f;

    void frame()
    {
        // The cursor position is read before ui_log, since drawing the view moves the cursor past
        // it. Line positions are computed from this corner, so a frame must run before line_at
        // gives a useful point.
        ui.frame([&] {
            top = ImGui::GetCursorScreenPos();
            ui_log(nullptr, 400.0f, height, lines.data(), lines.size(), &state, rich);
        });
    }
    // Distance from one unwrapped plain line to the next. It does not hold for wrapped lines.
    float step() const { return ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y; }
    // Middle of line i when all lines sit at the bottom of the view.
    ImVec2 line_at(int i) const
    {
        float first = top.y + height - step() * (float)lines.size();
        return ImVec2(top.x + 20.0f, first + step() * (float)i + 4.0f);
    }
    // Moves the pointer there, presses and releases, with a frame after each, so that the view
    // sees the hover, the press and the end of the drag as separate events.
    void click(int i, bool shift)
    {
        ImVec2 at = line_at(i);
        // Shift stays down through all three frames, and is cleared afterwards so that it does not
        // turn the next click into a range selection.
        ImGui::GetIO().KeyShift = shift;
        ui.mouse(at.x, at.y, false);
        frame();
        ui.mouse(at.x, at.y, true);
        frame();
        ui.mouse(at.x, at.y, false);
        frame();
        ImGui::GetIO().KeyShift = false;
    }
    // Runs one frame with the key down and one with it up. Without the second frame, sending the
    // same key again would look like a key held down and not like a new press.
    void chord(ImGuiKey key, bool ctrl)
    {
        ImGui::GetIO().KeyCtrl = ctrl;
        ui.key(key, true);
        frame();
        ui.key(key, false);
        ImGui::GetIO().KeyCtrl = false;
        frame();
    }
};

// Equals 0xC86432FF in the lines' own colour order, red in the highest byte and alpha in the
// lowest: C8 is 200, 64 is 100, 32 is 50.
const ImU32 INK = IM_COL32(200, 100, 50, 255);

TEST(LogView, ShortLinesSitAtTheBottomWithoutAScrollbar)
{
    log_view_t view;
    // The first and the last line share the colour INK, so the rectangle of that colour spans the
    // block from its first line to its last.
    view.lines = {{"one", 0xC86432FFu, 0.0f}, {"two", 0, 0.0f}, {"three", 0xC86432FFu, 0.0f}};
    view.frame();
    // Dear ImGui sizes scrollbars and scroll range from the content measured in the frame before,
    // so the state is checked after a second frame.
    view.frame();
    EXPECT_TRUE(view.state.fits);
    EXPECT_TRUE(view.state.at_bottom);
    ASSERT_NE(log_window(), nullptr);
    EXPECT_FALSE(log_window()->ScrollbarY);
    ImRect drawn = log_drawn(INK);
    // The last line is followed by one item spacing. Its glyphs must end above that gap, but less
    // than one text height above it.
    float bottom = view.top.y + view.height - ImGui::GetStyle().ItemSpacing.y;
    EXPECT_LE(drawn.Max.y, bottom + 0.5f);
    EXPECT_GT(drawn.Max.y, bottom - ImGui::GetTextLineHeight());
    EXPECT_GT(drawn.Min.y, view.top.y + view.height - 3.0f * view.step() - 0.5f);

    // Many lines: no longer fitting, a scrollbar, and scrolling to the end on request.
    std::vector<std::string> texts(60, "filler");
    // The old entries are dropped first; the new ones point into texts, which is filled before and
    // not changed afterwards.
    view.lines.clear();
    for (const std::string &t : texts)
        view.lines.push_back({t.c_str(), 0, 0.0f});
    view.frame();
    view.frame();
    EXPECT_FALSE(view.state.fits);
    // More content alone does not move the view. It stays where it was until scroll_to_bottom asks
    // for the end.
    EXPECT_FALSE(view.state.at_bottom);
    view.state.scroll_to_bottom = true;
    view.frame();
    view.frame();
    // The view clears the request itself, so the caller sets it once and the user can scroll away
    // afterwards.
    EXPECT_FALSE(view.state.scroll_to_bottom);
    EXPECT_TRUE(view.state.at_bottom);
}

TEST(LogView, RichLinesScrolledToTheEndShowTheLastLineAtTheBottom)
{
    log_view_t view;
    view.rich = true;
    std::vector<std::string> texts(59,
                                   "<b>many</b> words that wrap <c #888>over</c> the width of the view more than once");
    texts.push_back("<c #c86>last</c>");
    for (const std::string &t : texts)
        view.lines.push_back({t.c_str(), 0, 0.0f});
    view.state.scroll_to_bottom = true;
    // Scroll position and content height depend on earlier frames, so the checks wait for the
    // third one.
    for (int i = 0; i < 3; i++)
        view.frame();
    EXPECT_TRUE(view.state.at_bottom);
    EXPECT_FALSE(view.state.fits);
    // The short form #c86 doubles each digit to CC 88 66. No other line uses this colour, so the
    // rectangle is that of the last line.
    ImRect last = log_drawn(IM_COL32(0xCC, 0x88, 0x66, 255));
    // With nothing drawn, Max.y would still be -FLT_MAX and pass the first bound below, so an
    // empty rectangle has to stop the test here.
    ASSERT_LT(last.Min.y, last.Max.y);
    float bottom = view.top.y + view.height;
    EXPECT_LE(last.Max.y, bottom);
    EXPECT_GT(last.Max.y, bottom - 2.0f * view.step());
}

TEST(LogView, FadeScalesAlphaAndHidesFromOne)
{
    log_view_t view;
    // A fade of 0.5 leaves half of the alpha: C8 is 200, so the line is looked up with alpha 100
    // below. The third line has the full INK colour, so any trace of it would be found.
    view.lines = {{"shown", 0, 0.0f}, {"half", 0xC86432C8u, 0.5f}, {"gone", 0xC86432FFu, 1.0f}};
    view.frame();
    view.frame();
    ImRect half = log_drawn(IM_COL32(200, 100, 50, 100));
    EXPECT_LT(half.Min.x, half.Max.x);
    ImRect gone = log_drawn(INK);
    EXPECT_GT(gone.Min.x, gone.Max.x); // nothing drawn
    // The hidden line takes no room: the half line is the last one.
    float bottom = view.top.y + view.height - ImGui::GetStyle().ItemSpacing.y;
    EXPECT_GT(half.Max.y, bottom - ImGui::GetTextLineHeight());
}

TEST(LogView, ShiftClickSelectsARangeThatCtrlCCopies)
{
    log_view_t view;
    std::vector<std::string> texts;
    for (int i = 0; i < 8; i++)
        texts.push_back("line " + std::to_string(i));
    // Pointers are taken after all strings are in place. A push_back can move the strings, and
    // short ones keep their characters inside the object, so earlier pointers would dangle.
    for (const std::string &t : texts)
        view.lines.push_back({t.c_str(), 0, 0.0f});
    view.frame();
    view.click(2, false);
    EXPECT_EQ(view.state.anchor, 2);
    EXPECT_EQ(view.state.end, 2);
    EXPECT_FALSE(view.state.dragging);
    // With Shift the anchor stays at 2 and the end moves to 5. Both ends belong to the range, so
    // the copy holds four lines, joined by line breaks with none after the last.
    view.click(5, true);
    EXPECT_EQ(view.state.anchor, 2);
    EXPECT_EQ(view.state.end, 5);
    view.chord(ImGuiKey_C, true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "line 2\nline 3\nline 4\nline 5");
    view.chord(ImGuiKey_Escape, false);
    EXPECT_EQ(view.state.anchor, -1);

    // A click away from every line clears the selection.
    view.click(3, false);
    EXPECT_EQ(view.state.anchor, 3);
    // The eight lines sit at the bottom of the 200 high view, which leaves this point just under
    // its top edge empty. The selection is already gone in the frame of the press, without waiting
    // for the release.
    view.ui.mouse(view.top.x + 20.0f, view.top.y + 4.0f, false);
    view.frame();
    view.ui.mouse(view.top.x + 20.0f, view.top.y + 4.0f, true);
    view.frame();
    EXPECT_EQ(view.state.anchor, -1);
}

TEST(LogView, CtrlASelectsAllAndRichLinesCopyWithoutMarkup)
{
    log_view_t view;
    view.rich = true;
    std::vector<std::string> texts;
    for (int i = 0; i < 10; i++)
        texts.push_back(i == 9 ? "a <b>bold</b> <c #f00>end</c>" : "r" + std::to_string(i));
    for (const std::string &t : texts)
        view.lines.push_back({t.c_str(), 0, 0.0f});
    view.lines[4].fade = 1.0f; // hidden lines still count for the copy
    // No frame has run yet, so top is still 0, 0 here. The pointer is placed again after the frame
    // has set it, so that it is over the view when the keys arrive.
    view.ui.mouse(view.top.x + 50.0f, view.top.y + 100.0f, false);
    view.frame();
    view.ui.mouse(view.top.x + 50.0f, view.top.y + 100.0f, false);
    view.chord(ImGuiKey_A, true);
    EXPECT_EQ(view.state.anchor, 0);
    EXPECT_EQ(view.state.end, 9);
    view.chord(ImGuiKey_C, true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "r0\nr1\nr2\nr3\nr4\nr5\nr6\nr7\nr8\na bold end");

    // A selection beyond lines that were removed is clamped when copying.
    view.lines.resize(3);
    view.state.anchor = 1;
    view.state.end = 9;
    view.chord(ImGuiKey_C, true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "r1\nr2");
}

// Where a full layout of every line puts line i in this frame: the top of
// each shown line, and the height the view's content must have.
struct log_layout_t {
    // Hidden lines keep an entry with height 0, so the indexes match those of the lines.
    std::vector<float> top, height;
    float content = 0.0f;
};

// Measures every line anew and stacks the heights, as a reference for what ui_log drew. Call it
// inside the same frame, after ui_log: it uses the current font and the scroll position and width
// the log window has in that frame, and the window must exist.
log_layout_t log_layout_expected(const std::vector<ui_log_line_t> &lines, bool rich)
{
    ImGuiWindow *window = log_window();
    const float width = window->ContentRegionRect.Max.x - window->DC.CursorStartPos.x;
    const float view = window->ContentRegionRect.Max.y - window->ContentRegionRect.Min.y;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    log_layout_t layout;
    float sum = 0.0f;
    for (const ui_log_line_t &line : lines) {
        float h = 0.0f;
        if (line.fade < 1.0f && rich)
            h = rich_text_wrapped_height(line.text, width);
        else if (line.fade < 1.0f)
            h = ImGui::CalcTextSize(line.text, nullptr, false, width).y;
        layout.top.push_back(sum);
        layout.height.push_back(h);
        // A hidden line adds neither height nor spacing. A visible line that lays out nothing
        // still adds its spacing.
        if (line.fade < 1.0f)
            sum += h + spacing;
    }
    // Content shorter than the view is pushed down to the bottom: a sum of 60 in a view of 160
    // gives an offset of 100. Longer content starts at 0 and scrolls.
    const float offset = sum < view ? view - sum : 0.0f;
    // The window's start position already includes the scroll, which turns the tops into screen
    // coordinates comparable with vertices.
    for (float &top : layout.top)
        top += window->DC.CursorStartPos.y + offset;
    // Dear ImGui's content size ends at the last item, without the spacing after it.
    layout.content = sum - spacing;
    return layout;
}

// Line colours that tell every line's glyphs apart in the draw list.
uint32_t log_line_colour(size_t i)
{
    return (uint32_t)(40 + i) << 24 | (uint32_t)(200 - i) << 16 | 0x0700FFu;
}

TEST(LogView, LinesSitWhereAFullLayoutPutsThemAfterEveryChange)
{
    for (bool rich : {false, true}) {
        SCOPED_TRACE(rich ? "rich" : "plain");
        log_view_t view;
        view.rich = rich;
        view.height = 160.0f;
        float width = 400.0f;
        std::vector<std::string> texts;
        for (int i = 0; i < 60; i++) {
            std::string text = (rich && i % 3 == 0 ? "<b>line</b> " : "line ") + std::to_string(i);
            if (i % 4 == 1)
                text += " with enough words in it to wrap over the width of the view at least once";
            if (i % 7 == 3)
                text += " and a very long tail that wraps a second time for the narrower widths of the view";
            texts.push_back(text);
        }
        texts[50] = "1 2 3 4"; // edited in place below
        if (rich)
            texts[56] = "<b></b>"; // lays out nothing, yet is a line
        // Needed whenever strings move in texts, since the lines point into them. It also gives
        // colours by the new index and sets the fades back to 0.
        auto rebuild = [&] {
            view.lines.clear();
            for (size_t i = 0; i < texts.size(); i++)
                view.lines.push_back({texts[i].c_str(), log_line_colour(i), 0.0f});
        };
        rebuild();
        view.state.scroll_to_bottom = true;
        auto frame = [&] {
            view.ui.frame([&] {
                view.top = ImGui::GetCursorScreenPos();
                ui_log(nullptr, width, view.height, view.lines.data(), view.lines.size(), &view.state, rich);
            });
        };
        // The steps build on one another: the narrow width and the larger font stay in force for
        // those that follow. The scroll step needs the log window, which the first step's frames
        // have created.
        const struct {
            const char *change;
            std::function<void()> apply;
        } steps[] = {
            {"first frames", [] {}},
            {"a line's text edited in place, same length", [&] { memcpy(&texts[50][0], "1\n2\n3\n4", 7); }},
            {"lines removed from the front",
             [&] {
                 texts.erase(texts.begin(), texts.begin() + 5);
                 rebuild();
             }},
            {"narrower view", [&] { width = 250.0f; }},
            {"larger font", [&] { ImGui::GetIO().FontGlobalScale = 1.5f; }},
            {"scrolled into the middle", [&] { ImGui::SetScrollY(log_window(), 300.0f); }},
            {"lines hidden in view",
             [&] {
                 // Set on the lines directly, as a rebuild would clear the fades again.
                 for (size_t i = 20; i < 30; i++)
                     view.lines[i].fade = 1.0f;
             }},
        };
        for (const auto &step : steps) {
            SCOPED_TRACE(step.change);
            step.apply();
            frame();
            frame();
            ImGuiWindow *window = log_window();
            ASSERT_NE(window, nullptr);
            log_layout_t layout;
            // Draws and measures in one frame, so that the expected layout and the vertices read
            // below share the same scroll position.
            view.ui.frame([&] {
                ui_log(nullptr, width, view.height, view.lines.data(), view.lines.size(), &view.state, rich);
                layout = log_layout_expected(view.lines, rich);
            });
            const ImRect clip = window->InnerClipRect;
            int shown = 0;
            for (size_t i = 0; i < view.lines.size(); i++) {
                const float top = layout.top[i], bottom = top + layout.height[i];
                ImRect drawn = log_drawn(ui_col32(log_line_colour(i)));
                // Hidden lines and those that merely touch the edge of the clip rectangle must
                // leave no vertices at all.
                if (view.lines[i].fade >= 1.0f || bottom <= clip.Min.y || top >= clip.Max.y) {
                    EXPECT_GT(drawn.Min.y, drawn.Max.y) << "line " << i << " is out of view";
                    continue;
                }
                shown++;
                if (layout.height[i] <= 0.0f)
                    continue; // nothing to draw
                ASSERT_LE(drawn.Min.y, drawn.Max.y) << "line " << i << " is in view";
                EXPECT_GE(drawn.Min.y, top - 0.5f) << "line " << i;
                EXPECT_LE(drawn.Max.y, bottom + 0.5f) << "line " << i;
            }
            // Keeps the loop above from passing without having compared any lines.
            EXPECT_GT(shown, 2);
            // Drawn lines sit on whole pixels: each may round its height down.
            EXPECT_NEAR(window->ContentSize.y, layout.content, 1.0f + (float)shown);
            // A click in the middle of a line in view selects that line.
            for (size_t i = 0; i < view.lines.size(); i++) {
                const float middle = layout.top[i] + layout.height[i] * 0.5f;
                // Picks the first line whose middle is at least 4 inside the view, so that the
                // click does not land on its edge. One line per step is enough, hence the break.
                if (view.lines[i].fade >= 1.0f || layout.height[i] <= 0.0f || middle < clip.Min.y + 4.0f ||
                    middle > clip.Max.y - 4.0f)
                    continue;
                ImVec2 at(view.top.x + 20.0f, middle);
                view.ui.mouse(at.x, at.y, true);
                frame();
                view.ui.mouse(at.x, at.y, false);
                frame();
                EXPECT_EQ(view.state.anchor, (int32_t)i);
                break;
            }
        }
    }
}

// ---- Command line ---------------------------------------------------------------------

struct line_calls_t {
    // A null answer makes the callback return false and leave the output buffer untouched.
    const char *history_answer = nullptr;
    const char *complete_answer = nullptr;
    int direction = 0;
    std::string completed_from;
};

// Stores the direction before it looks for an answer, so a test can check the request even when
// there is no history. Up arrives as -1, Down as 1.
bool history_fn(void *user, int32_t direction, char *out, uint64_t size)
{
    line_calls_t *calls = (line_calls_t *)user;
    calls->direction = direction;
    if (!calls->history_answer)
        return false;
    // Cuts a long answer to the buffer and still ends it with a zero.
    snprintf(out, size, "%s", calls->history_answer);
    return true;
}

bool complete_fn(void *user, const char *text, char *out, uint64_t size)
{
    line_calls_t *calls = (line_calls_t *)user;
    // Copied into a string, so the test can read it after the callback has returned.
    calls->completed_from = text;
    if (!calls->complete_answer)
        return false;
    snprintf(out, size, "%s", calls->complete_answer);
    return true;
}

TEST(CommandLine, HistoryRecallSelectsTheTextAndCompletionReplacesIt)
{
    imgui_headless_t ui;
    char buffer[64] = "draft";
    bool focus = true, entered = false;
    line_calls_t calls;
    auto frame = [&] {
        ui.frame(
            [&] { entered = ui_input_line(nullptr, buffer, sizeof buffer, &focus, history_fn, complete_fn, &calls); });
    };
    // The second frame, with the key up, lets the next press count as a new one. It also
    // overwrites entered.
    auto press = [&](ImGuiKey key) {
        ui.key(key, true);
        frame();
        ui.key(key, false);
        frame();
    };
    frame();
    EXPECT_FALSE(focus);
    frame();
    ImGuiInputTextState &edit = ImGui::GetCurrentContext()->InputTextState;

    press(ImGuiKey_UpArrow); // no history: the text stays
    EXPECT_EQ(calls.direction, -1);
    EXPECT_STREQ(buffer, "draft");

    calls.history_answer = "/help";
    press(ImGuiKey_DownArrow);
    EXPECT_EQ(calls.direction, 1);
    EXPECT_STREQ(buffer, "/help");
    EXPECT_EQ(edit.Stb.cursor, 5);
    // The selection can run either way, so its ends are compared by minimum and maximum: 0 to 5 is
    // all of "/help".
    EXPECT_EQ(ImMin(edit.Stb.select_start, edit.Stb.select_end), 0);
    EXPECT_EQ(ImMax(edit.Stb.select_start, edit.Stb.select_end), 5);

    calls.complete_answer = "/help me";
    press(ImGuiKey_Tab);
    EXPECT_EQ(calls.completed_from, "/help");
    EXPECT_STREQ(buffer, "/help me");

    // Not sent through press, whose second frame would set entered back to false before it could
    // be checked.
    ui.key(ImGuiKey_Enter, true);
    frame();
    EXPECT_TRUE(entered);
    ui.key(ImGuiKey_Enter, false);
    frame();
    EXPECT_FALSE(entered);

    // Starts as true, so the check below also fails if the frame's body never runs.
    bool drawn = true;
    ui.frame([&] {
        int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        EXPECT_FALSE(ui_input_line("##none", nullptr, 10, nullptr, nullptr, nullptr, nullptr));
        EXPECT_FALSE(ui_input_line("##none", buffer, 0, nullptr, nullptr, nullptr, nullptr));
        drawn = ImGui::GetWindowDrawList()->VtxBuffer.Size != before;
    });
    EXPECT_FALSE(drawn);
}

// ---- Radial menu ----------------------------------------------------------------------

TEST(RadialMenu, PointerDirectionAndDistanceChooseTheEntry)
{
    imgui_headless_t ui;
    ui_radial_entry_t entries[4] = {{"up", nullptr, false, nullptr, 0}, {"right", nullptr, true, nullptr, 0},
                                    {"down", nullptr, false, nullptr, 0}, {"left", nullptr, false, nullptr, 0}};
    ImVec2 centre;
    // Neither an entry nor the -1 for no choice, so a value left unset shows.
    int32_t chosen = -2;
    auto frame = [&](float dx, float dy) {
        // Uses the centre found by the frame before, which is why one frame runs before the cases.
        ui.mouse(centre.x + dx, centre.y + dy, false);
        ui.frame([&] {
            // Moves the menu down. Without it the centre would lie 156 below the start of the
            // content, and the case 191 above the centre would fall outside it.
            ImGui::Dummy(ImVec2(1.0f, 250.0f));
            ImVec2 corner = ImGui::GetCursorScreenPos();
            centre = ImVec2(corner.x + 156.0f, corner.y + 156.0f);
            chosen = ui_radial("##radial", entries, 4, 150.0f, 46.0f);
        });
    };
    frame(0, 0);
    // Entry 0 is centred on straight up and the rest follow clockwise, with borders on the
    // diagonals: 70, -75 is still up, 75, -70 is already right. A distance of 46, the inner
    // radius, chooses and 30 does not. Outwards the choice reaches past the radius of 150: 190
    // still counts, 191 does not.
    const struct {
        float dx, dy;
        int32_t index;
    } cases[] = {
        {0, -100, 0}, {100, 0, 1}, {0, 100, 2}, {-100, 0, 3}, {0, -30, -1}, {0, -190, 0}, {0, -191, -1},
        {70, -75, 0}, {75, -70, 1}, {0, -46, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
        frame(c.dx, c.dy);
        EXPECT_EQ(chosen, c.index);
    }
    // Entry 2 selected, entry 1 current, the others plain.
    frame(0, 100);
    const ImDrawList *list = ui.last_list;
    int n = list->IdxBuffer.Size;
    EXPECT_GT(draw_area(list, 0, n, IM_COL32(90, 150, 220, 235)), 0.0);
    EXPECT_GT(draw_area(list, 0, n, IM_COL32(70, 90, 120, 220)), 0.0);
    double plain = draw_area(list, 0, n, IM_COL32(40, 46, 58, 210));
    double selected = draw_area(list, 0, n, IM_COL32(90, 150, 220, 235));
    EXPECT_NEAR(plain, 2.0 * selected, selected * 0.05); // two plain slices of the same size

    float before = 0.0f, after = 0.0f;
    ui.frame([&] {
        before = ImGui::GetCursorPosY();
        // No entries give no choice, yet the menu takes its full square of 312, twice the 156 from
        // corner to centre. Sizes of 0 thus take the same room as a radius of 150.
        EXPECT_EQ(ui_radial(nullptr, entries, 0, 0.0f, 0.0f), -1);
        after = ImGui::GetCursorPosY();
    });
    EXPECT_FLOAT_EQ(after - before, 312.0f + ImGui::GetStyle().ItemSpacing.y);
}

} // namespace
