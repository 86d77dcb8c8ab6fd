// Rich text in a headless Dear ImGui context: tags, the style stack, wrapping
// of long words between UTF-8 characters, measuring and alpha.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/graphics/imgui_layer.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/rich_text.h"

namespace {

const ImU32 BASE = IM_COL32(1, 2, 3, 255);

// Vertices per colour added to the window's draw list while body ran.
std::map<ImU32, int> drawn_vertices(imgui_headless_t &ui, const std::function<void()> &body)
{
    std::map<ImU32, int> counts;
    ui.frame([&] {
        ImDrawList *list = ImGui::GetWindowDrawList();
        int from = list->VtxBuffer.Size;
        body();
        for (int i = from; i < list->VtxBuffer.Size; i++)
            counts[list->VtxBuffer[i].col]++;
    });
    return counts;
}

struct glyph_case_t {
    const char *text;
    ImU32 colour;
    int glyphs; // quads of four vertices in that colour
};

} // namespace

TEST(RichText, TagsAndLiteralTextDrawTheirGlyphsInTheirColours)
{
    std::string nested_bold = "";
    for (int i = 0; i < 17; i++)
        nested_bold += "<b>";
    nested_bold += "x";
    for (int i = 0; i < 15; i++)
        nested_bold += "</b>";
    nested_bold += "y</b></b>z";
    const glyph_case_t cases[] = {
        {"<c #f00>red</c>", IM_COL32(255, 0, 0, 255), 3},
        {"<c #f00>red</c>", BASE, 0},
        {"<c  #0aF >ab", IM_COL32(0, 170, 255, 255), 2},
        {"<c #ff0000>x", BASE, 11},  // six digits are no tag
        {"x < y", BASE, 3},          // a lone "<" stays text
        {"a<b", BASE, 3},            // so does an unfinished tag
        {"<x>", BASE, 3},            // and an unknown one
        {"a <b>bold</b> w", BASE, 2 + 4 * 2}, // no bold font: bold drawn twice
        {"<b>a</u>b", BASE, 2 + 1},           // any closing letter pops one level
        {"</b>q", BASE, 1},                   // a close at the bottom does nothing
        // 15 opening tags take effect, the 16th and 17th not; 15 closes
        // return to the caller's style, the last two do nothing.
        {nested_bold.c_str(), BASE, 2 + 1 + 1},
    };
    imgui_headless_t ui;
    for (const glyph_case_t &c : cases) {
        SCOPED_TRACE(c.text);
        auto counts = drawn_vertices(ui, [&] { rich_text_render(c.text, BASE); });
        EXPECT_EQ(counts[c.colour], c.glyphs * 4);
    }
}

TEST(RichText, NestedColoursStopAtFifteenLevels)
{
    // Colour n is #n00 for n = 1..15, then two more that must have no effect.
    std::string text;
    for (int n = 1; n <= 15; n++)
        text += std::string("<c #") + "0123456789abcdef"[n] + "00>";
    text += "<c #0f0><c #00f>x";
    for (int n = 0; n < 14; n++)
        text += "</c>";
    text += "y</c>z</c></c></c>w";
    imgui_headless_t ui;
    auto counts = drawn_vertices(ui, [&] { rich_text_render(text.c_str(), BASE); });
    EXPECT_EQ(counts[IM_COL32(255, 0, 0, 255)], 4);   // x in the 15th colour
    EXPECT_EQ(counts[IM_COL32(17, 0, 0, 255)], 4);    // y in the first
    EXPECT_EQ(counts[BASE], 8);                       // z and w in the caller's
    EXPECT_EQ(counts[IM_COL32(0, 255, 0, 255)], 0);
    EXPECT_EQ(counts[IM_COL32(0, 0, 255, 255)], 0);
}

TEST(RichText, LongWordSplitsBetweenUtf8Characters)
{
    // 40 four-byte characters in one word, wrapped at about ten glyphs.
    std::string word;
    for (int i = 0; i < 40; i++)
        word += "\xF0\x9F\x98\x80";
    imgui_headless_t ui;
    float glyph = 0.0f, wrap = 0.0f, height = 0.0f;
    std::map<float, int> per_line;
    ui.frame([&] {
        glyph = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, "\xF0\x9F\x98\x80").x;
        wrap = glyph * 10.5f;
        ImGui::PushItemWidth(wrap);
        ImGui::BeginChild("narrow", ImVec2(wrap + ImGui::GetStyle().WindowPadding.x * 2.0f, 400.0f), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding);
        ImDrawList *list = ImGui::GetWindowDrawList();
        int from = list->VtxBuffer.Size;
        float avail = ImGui::GetContentRegionAvail().x;
        rich_text_render_wrapped(word.c_str(), BASE, 1.0f);
        for (int i = from; i + 3 < list->VtxBuffer.Size; i += 4)
            if (list->VtxBuffer[i].col == BASE)
                per_line[list->VtxBuffer[i].pos.y]++;
        height = rich_text_wrapped_height(word.c_str(), avail);
        ImGui::EndChild();
        ImGui::PopItemWidth();
    });
    ASSERT_GT(glyph, 0.0f);
    // Every character is one glyph: a cut inside one would add broken ones.
    int total = 0;
    for (auto &line : per_line)
        total += line.second;
    EXPECT_EQ(total, 40);
    ASSERT_EQ(per_line.size(), 4u);
    for (auto &line : per_line)
        EXPECT_EQ(line.second, 10);
    EXPECT_FLOAT_EQ(height, 4.0f * ImGui::GetTextLineHeight());
}

TEST(RichText, WrappedHeightAndAlpha)
{
    imgui_headless_t ui;
    float line = 0.0f, empty = -1.0f, short_word = 0.0f, null_text = -1.0f, tags_only = -1.0f, two_lines = 0.0f;
    auto counts = drawn_vertices(ui, [&] {
        line = ImGui::GetTextLineHeight();
        empty = rich_text_wrapped_height("", 300.0f);
        null_text = rich_text_wrapped_height(nullptr, 300.0f);
        tags_only = rich_text_wrapped_height("<b></b>", 300.0f);
        short_word = rich_text_wrapped_height("word", 300.0f);
        two_lines = rich_text_wrapped_height("one\ntwo", 300.0f);
        rich_text_render_wrapped("x", IM_COL32(10, 20, 30, 200), 0.5f);
    });
    EXPECT_EQ(empty, 0.0f);
    EXPECT_EQ(null_text, 0.0f);
    EXPECT_EQ(tags_only, 0.0f);
    EXPECT_FLOAT_EQ(short_word, line);
    EXPECT_FLOAT_EQ(two_lines, 2.0f * line);
    EXPECT_EQ(counts[IM_COL32(10, 20, 30, 100)], 4);
    EXPECT_EQ(counts[IM_COL32(10, 20, 30, 200)], 0);
}

TEST(RichText, RenderReservesItsAreaAndDrawAtDoesNot)
{
    imgui_headless_t ui;
    float before = 0.0f, after_render = 0.0f, after_draw = 0.0f, line = 0.0f;
    ui.frame([&] {
        line = ImGui::GetTextLineHeight();
        before = ImGui::GetCursorPosY();
        rich_text_render("<u>under</u>\nsecond", BASE);
        after_render = ImGui::GetCursorPosY();
        rich_text_draw_at(10.0f, 10.0f, "<b>over</b>", BASE);
        after_draw = ImGui::GetCursorPosY();
    });
    EXPECT_FLOAT_EQ(after_render - before, 2.0f * line + ImGui::GetStyle().ItemSpacing.y);
    EXPECT_EQ(after_draw, after_render);
}

namespace {

std::string read_font(const char *name)
{
    std::string bytes;
    FILE *file = fopen((std::string("/usr/share/fonts/truetype/dejavu/") + name).c_str(), "rb");
    if (!file)
        return bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, n);
    fclose(file);
    return bytes;
}

// Height of the glyph quads drawn in colour col.
float glyph_height(imgui_headless_t &ui, const std::function<void()> &body, ImU32 col)
{
    float height = 0.0f;
    ui.frame([&] {
        ImDrawList *list = ImGui::GetWindowDrawList();
        int from = list->VtxBuffer.Size;
        body();
        ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
        int count = 0;
        for (int i = from; i < list->VtxBuffer.Size; i++)
            if (list->VtxBuffer[i].col == col) {
                r.Add(list->VtxBuffer[i].pos);
                count++;
            }
        EXPECT_EQ(count, 4); // one glyph, drawn once
        height = r.GetHeight();
    });
    return height;
}

} // namespace

// Bold takes the bold font, or the mono-bold one while the mono font is current.
TEST(RichText, BoldUsesTheBoldFontOfTheCurrentFamily)
{
    std::string regular = read_font("DejaVuSans.ttf"), bold = read_font("DejaVuSans-Bold.ttf"),
                mono = read_font("DejaVuSansMono.ttf"), mono_bold = read_font("DejaVuSansMono-Bold.ttf");
    ASSERT_FALSE(regular.empty() || bold.empty() || mono.empty() || mono_bold.empty());
    imgui_headless_t ui;
    // Sizes 1x, 2x and 3x tell the fonts apart by their glyphs' height.
    ASSERT_TRUE(imgui_layer_font_load(regular.data(), regular.size(), 16.0f));
    ASSERT_TRUE(imgui_layer_font_load_bold(bold.data(), bold.size(), 32.0f));
    ASSERT_TRUE(imgui_layer_font_load_mono(mono.data(), mono.size(), 16.0f));
    ASSERT_TRUE(imgui_layer_font_load_mono_bold(mono_bold.data(), mono_bold.size(), 48.0f));
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ui.frame([] {});

    float plain = glyph_height(ui, [] { rich_text_render("W", BASE); }, BASE);
    float bolder = glyph_height(ui, [] { rich_text_render("<b>W</b>", BASE); }, BASE);
    float mono_bolder = glyph_height(ui, [] {
        ImGui::PushFont(imgui_layer_font_mono());
        rich_text_render("<b>W</b>", BASE);
        ImGui::PopFont();
    }, BASE);
    ASSERT_GT(plain, 0.0f);
    EXPECT_NEAR(bolder / plain, 2.0f, 0.25f);
    EXPECT_NEAR(mono_bolder / plain, 3.0f, 0.35f);

    // The fonts belong to this context: forget them before it goes.
    ASSERT_TRUE(imgui_layer_font_load(regular.data(), regular.size(), 16.0f));
    EXPECT_EQ(imgui_layer_font_bold(), nullptr);
}
