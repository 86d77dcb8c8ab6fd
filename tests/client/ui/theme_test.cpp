// Theme tokens read from a real asset store, and their styling of a headless
// Dear ImGui context: application, scoped pushes and the one pop for any kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "ui/ui_draw.h"
#include "ui/ui_theme.h"

namespace {

// Checks how theme JSON becomes colour, size and font tokens and how those tokens reach a Dear
// ImGui style. The environment starts interning, events and the asset store once for the whole
// run; the Theme fixture then writes a JSON text to a temporary folder, loads that as assets,
// reloads the theme and hands back the log. Tests compare the token getters and counted log lines
// with the text they loaded, and the later ones watch the style and stacks of a headless context.
// Tokens outlive a single load, so a failed reload is judged against what came before.
class environment_t : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(assets_init(), nullptr);
    }
    void TearDown() override
    {
        assets_shutdown(assets_get());
        events_flush();
        events_shutdown();
        intern_shutdown();
    }
};

// The initialiser of this global registers the environment before the tests run; GoogleTest takes
// ownership of the object and deletes it.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new environment_t);

// One asset folder holding the theme at a time; each load replaces the last.
class Theme : public ::testing::Test {
protected:
    // Set only while a folder is loaded; null tells unload that there is nothing to do.
    std::unique_ptr<temp_dir_t> dir;

    void TearDown() override { unload(); }
    void unload()
    {
        if (dir) {
            // The path comes from dir, so the folder is unloaded before dir is reset.
            assets_folder_unload(dir->path().c_str());
            events_flush();
            dir.reset();
        }
    }
    // Loads text as the theme asset and reloads the theme; the log lines it wrote.
    std::string load(const std::string &text, bool *ok = nullptr)
    {
        unload();
        dir = std::make_unique<temp_dir_t>();
        // This path is what the store knows as the asset base:ui/theme.
        dir->write("base/ui/theme.json", text);
        EXPECT_TRUE(assets_folder_load(dir->path().c_str()));
        events_flush();
        bool loaded = false;
        // Only the reload runs inside the capture, so what the folder load logs is not in the
        // result.
        std::string log = log_during([&] { loaded = ui_theme_reload(); });
        if (ok)
            *ok = loaded;
        return log;
    }
};

TEST_F(Theme, ColoursNameEarlierTokensOnly)
{
    // "same" copies the first value of accent before the last entry redefines it, while "later"
    // names a token that does not exist yet. Six digits get alpha FF, so #FF8000 becomes
    // 0xFF8000FF.
    std::string log = load(R"({"colors": {
        "accent": "#FF8000", "glass": "#10203040", "same": "accent", "later": "tail", "tail": "#000000",
        "odd": "#12345", "number": 5, "a_name_that_is_far_too_long_for_the_token_table": "#ffffff",
        "accent": "#00ff00"}})");
    const struct {
        const char *name;
        bool found;
        uint32_t colour;
    } cases[] = {
        {"accent", true, 0x00FF00FFu}, // redefined in place
        {"glass", true, 0x10203040u},
        {"same", true, 0xFF8000FFu},   // the colour accent had when it was named
        {"later", false, 0},
        {"tail", true, 0x000000FFu},
        {"odd", false, 0},
        {"number", false, 0},
        {nullptr, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        uint32_t colour = 0;
        EXPECT_EQ(ui_theme_color_get(c.name, &colour), c.found);
        // The fallback differs from every colour in the table, so getting it back proves the name
        // was not found.
        EXPECT_EQ(ui_theme_color(c.name, 0x01020304u), c.found ? c.colour : 0x01020304u);
    }
    EXPECT_EQ(count_of(log, "Colour 'later' = 'tail' is neither #rrggbb[aa] nor an earlier token"), 1u);
    EXPECT_EQ(count_of(log, "Colour 'odd' = '#12345' is neither"), 1u);
    EXPECT_EQ(count_of(log, "Colour token name too long: 'a_name_that_is_far_too_long_for_the_token_table'"), 1u);
    EXPECT_EQ(count_of(log, "Theme loaded: 4 colours, 0 sizes, 0 fonts"), 1u);
    const char *name = nullptr;
    uint32_t colour = 0;
    // Indices follow the order of first definition: accent 0, glass 1, same 2, tail 3, and 4 is
    // past the end.
    ASSERT_TRUE(ui_theme_color_at(2, &name, &colour));
    EXPECT_STREQ(name, "same");
    EXPECT_FALSE(ui_theme_color_at(4, &name, &colour));
}

TEST_F(Theme, SizesPairsAndWarnings)
{
    // A pair defines three tokens: gap and gap_x get 4, gap_y gets 6. In "half" the second member
    // is no number and reads as 0. Names may have 37 characters but not 38.
    std::string log = load(R"({"sizes": {"gap": [4, 6], "pad": 3.5, "bad": "x", "triple": [1, 2, 3],
        "half": [7, "y"], "name_of_thirty_eight_characters_abcdef": 1, "name_of_thirty_seven_characters_abcde": 2}})");
    const struct {
        const char *name;
        bool found;
        double value;
    } cases[] = {
        {"gap", true, 4}, {"gap_x", true, 4}, {"gap_y", true, 6}, {"pad", true, 3.5}, {"bad", false, 0},
        {"triple", false, 0}, {"half_x", true, 7}, {"half_y", true, 0},
        {"name_of_thirty_eight_characters_abcdef", false, 0}, {"name_of_thirty_seven_characters_abcde", true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No token here is -1, so the stored 0 of half_y can be told from a name not found.
        double value = -1;
        EXPECT_EQ(ui_theme_size_get(c.name, &value), c.found);
        EXPECT_EQ(ui_theme_size(c.name, -1.0), c.found ? c.value : -1.0);
    }
    EXPECT_EQ(count_of(log, "Size 'bad' must be a number or an [x, y] pair"), 1u);
    EXPECT_EQ(count_of(log, "Size 'triple' must be a number or an [x, y] pair"), 1u);
    EXPECT_EQ(count_of(log, "Size token name too long: 'name_of_thirty_eight_characters_abcdef'"), 1u);
}

TEST_F(Theme, TablesAreBoundedAndRedefiningDoesNotCount)
{
    std::string colors, sizes, fonts;
    // 97 names for 96 places: c96 is dropped. The c5 added after them still takes effect, since
    // redefining needs no new place.
    for (int i = 0; i < 97; i++)
        colors += "\"c" + std::to_string(i) + "\": \"#000000\", ";
    colors += "\"c5\": \"#ffffff\"";
    for (int i = 0; i < 63; i++)
        sizes += "\"s" + std::to_string(i) + "\": 1, ";
    // s0 to s62 take 63 of 64 places; "pair" itself takes the last, so pair_x and pair_y are both
    // dropped.
    sizes += "\"pair\": [1, 2]";
    for (int i = 0; i < 9; i++)
        fonts += std::string(i ? ", " : "") + "\"f" + std::to_string(i) + "\": {\"asset\": \"base:fonts/ui\"}";
    std::string log = load("{\"colors\": {" + colors + "}, \"sizes\": {" + sizes + "}, \"fonts\": {" + fonts + "}}");
    EXPECT_EQ(count_of(log, "Too many colour tokens, 'c96' dropped"), 1u);
    EXPECT_EQ(count_of(log, "Too many colour tokens"), 1u);
    EXPECT_EQ(ui_theme_color("c5", 0), 0xFFFFFFFFu);
    EXPECT_EQ(count_of(log, "Too many size tokens, 'pair_x' dropped"), 1u);
    EXPECT_EQ(count_of(log, "Too many size tokens, 'pair_y' dropped"), 1u);
    EXPECT_EQ(count_of(log, "Too many font slots, 'f8' dropped"), 1u);
    EXPECT_EQ(count_of(log, "Theme loaded: 96 colours, 64 sizes, 8 fonts"), 1u);
}

TEST_F(Theme, FontsAndAFailedReloadKeepsTheTokens)
{
    uint32_t generation = ui_theme_generation();
    bool ok = false;
    // Colours let the last definition win, fonts the first. A font without an asset gets no slot,
    // and one without a size gets 16.
    std::string log = load(R"({"colors": {"button": "#102030"}, "fonts": {
        "body": {"asset": "base:fonts/ui"}, "nofile": {"size": 12}, "bold": {"asset": "base:fonts/ui-bold", "size": 20},
        "body": {"asset": "base:fonts/other"}}})",
                           &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ui_theme_generation(), generation + 1);
    EXPECT_EQ(count_of(log, "nofile"), 0u); // skipped without a word
    char key[64] = "";
    float size = 0.0f;
    ASSERT_TRUE(ui_theme_font_get("body", key, sizeof key, &size));
    EXPECT_STREQ(key, "base:fonts/ui"); // the first slot of a name wins
    EXPECT_EQ(size, 16.0f);
    // A buffer of 8 holds seven characters and the terminator, so the key comes back cut to
    // "base:fo" and the call still succeeds.
    ASSERT_TRUE(ui_theme_font_get("bold", key, 8, &size));
    EXPECT_STREQ(key, "base:fo");
    EXPECT_EQ(size, 20.0f);
    EXPECT_FALSE(ui_theme_font_get("nofile", key, sizeof key, &size));

    log = load("[1, 2]", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(count_of(log, "Theme asset 'base:ui/theme' missing or not an object; keeping the current tokens"), 1u);
    // Now the asset is gone altogether; before, it was there but held an array. Both failures
    // leave tokens and generation as they were.
    unload();
    log = log_during([&] { ok = ui_theme_reload(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(ui_theme_color("button", 0), 0x102030FFu);
    EXPECT_TRUE(ui_theme_font_get("bold", key, sizeof key, &size));
    EXPECT_EQ(ui_theme_generation(), generation + 1);
}

// Turns 0xRRGGBBAA into floats by Dear ImGui's own conversion, so channels can be compared
// exactly: alpha 0x80 is 128/255, not 0.5.
ImVec4 rgba_vec(uint32_t rgba)
{
    return ImGui::ColorConvertU32ToFloat4(ui_col32(rgba));
}

TEST_F(Theme, ApplyWritesOnlyDefinedTokens)
{
    imgui_headless_t ui;
    ImGuiStyle &style = ImGui::GetStyle();
    // A copy, since apply writes into the live style; fields without a token must still equal it.
    const ImGuiStyle before = style;
    load(R"({"sizes": {"frame_padding_y": 6, "window_padding": 10, "alpha": 0.5},
             "colors": {"button": "#ff0000", "tab_selected": "#00ff0080"}})");
    ui_theme_apply();
    EXPECT_EQ(style.FramePadding.x, before.FramePadding.x);
    EXPECT_EQ(style.FramePadding.y, 6.0f);
    EXPECT_EQ(style.WindowPadding.x, 10.0f);
    EXPECT_EQ(style.WindowPadding.y, before.WindowPadding.y);
    EXPECT_EQ(style.Alpha, 0.5f);
    EXPECT_EQ(style.ItemSpacing.x, before.ItemSpacing.x);
    ImVec4 red = rgba_vec(0xFF0000FFu), green = rgba_vec(0x00FF0080u);
    EXPECT_EQ(style.Colors[ImGuiCol_Button].x, red.x);
    EXPECT_EQ(style.Colors[ImGuiCol_Button].z, red.z);
    EXPECT_EQ(style.Colors[ImGuiCol_TabActive].y, green.y);
    EXPECT_EQ(style.Colors[ImGuiCol_TabActive].w, green.w);
    EXPECT_EQ(style.Colors[ImGuiCol_Text].x, before.Colors[ImGuiCol_Text].x);

    // A later theme without "button" keeps the button of the earlier one.
    load(R"({"colors": {"text": "#000000"}})");
    ui_theme_apply();
    EXPECT_EQ(style.Colors[ImGuiCol_Button].x, red.x);
    EXPECT_EQ(style.Colors[ImGuiCol_Text].x, 0.0f);
}

// Depths of three Dear ImGui stacks, compared to show that pushes and pops balance.
struct stacks_t {
    int colours, vars, fonts;
    bool operator==(const stacks_t &o) const { return colours == o.colours && vars == o.vars && fonts == o.fonts; }
};

stacks_t stacks(void)
{
    ImGuiContext &g = *ImGui::GetCurrentContext();
    return {g.ColorStack.Size, g.StyleVarStack.Size, g.FontStack.Size};
}

TEST_F(Theme, PushesAndOnePopForAnyKind)
{
    imgui_headless_t ui;
    load(R"({"colors": {"accent": "#0000ff"}})");
    ui.frame([&] {
        ImGuiStyle &style = ImGui::GetStyle();
        const stacks_t start = stacks();
        const ImVec2 spacing = style.ItemSpacing;

        // A push returns the number of pushes now open, counting colours and sizes together.
        EXPECT_EQ(ui_style_size_push("item_spacing_y", 2.0), 1);
        EXPECT_EQ(style.ItemSpacing.x, spacing.x);
        EXPECT_EQ(style.ItemSpacing.y, 2.0f);
        ui_style_pop();
        EXPECT_EQ(style.ItemSpacing.y, spacing.y);

        // Unknown names push nothing but count.
        EXPECT_EQ(ui_style_color_push("no_such_colour", 0xFF0000FFu), 1);
        EXPECT_EQ(ui_style_size_push(nullptr, 1.0), 2);
        // Names that push nothing still take their own pop, so callers can pair the calls without
        // checking the name.
        EXPECT_EQ(ui_style_color_push_token("button", "no_such_token"), 3);
        EXPECT_EQ(stacks(), start);
        ui_style_pop();
        ui_style_pop();
        ui_style_pop();
        EXPECT_EQ(stacks(), start);

        // Colour, size, pop, pop: the size goes first.
        ImVec4 button = style.Colors[ImGuiCol_Button];
        EXPECT_EQ(ui_style_color_push_token("button", "accent"), 1);
        EXPECT_EQ(ui_style_size_push("frame_rounding", 9.0), 2);
        EXPECT_EQ(style.Colors[ImGuiCol_Button].z, 1.0f);
        ui_style_pop();
        // The pop took the size, the newest entry; the colour below it has to be still blue.
        EXPECT_EQ(style.FrameRounding, ImGuiStyle().FrameRounding);
        EXPECT_EQ(style.Colors[ImGuiCol_Button].z, 1.0f);
        ui_style_pop();
        EXPECT_EQ(style.Colors[ImGuiCol_Button].z, button.z);
        ui_style_pop(); // without a push: nothing
        EXPECT_EQ(stacks(), start);

        // A 65th push is refused and its pop undoes nothing of the 64 below.
        for (int i = 0; i < 64; i++)
            ui_style_color_push("text", 0x000000FFu);
        // The count goes to 65 although nothing is pushed, so the first of the 65 pops below is
        // spent on the refused push and the other 64 undo the colours.
        EXPECT_EQ(ui_style_size_push("alpha", 0.25), 65);
        EXPECT_NE(style.Alpha, 0.25f);
        EXPECT_EQ(stacks().colours, start.colours + 64);
        EXPECT_EQ(stacks().vars, start.vars);
        for (int i = 0; i < 65; i++)
            ui_style_pop();
        EXPECT_EQ(stacks(), start);

        // Fonts: an unknown name keeps the font at the asked size.
        ImFont *font = ImGui::GetFont();
        float size = ImGui::GetFontSize();
        ui_font_push("regular", 20.0f);
        EXPECT_EQ(ImGui::GetFont(), font);
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 20.0f);
        // A size of 0 keeps the current size, here the 20 of the push below it.
        ui_font_push("bold", 0.0f); // no bold font loaded: the current one
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 20.0f);
        ui_font_pop();
        ui_font_pop();
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), size);
        EXPECT_EQ(font->Scale, 1.0f);
        ui_font_pop(); // without a push: nothing
        // Sizes run from 10 to 79 under a null name; after as many pops the stack depths and the
        // font size must be those of the start.
        for (int i = 0; i < 70; i++)
            ui_font_push(nullptr, 10.0f + (float)i);
        for (int i = 0; i < 70; i++)
            ui_font_pop();
        EXPECT_EQ(stacks(), start);
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), size);
    });
}

} // namespace

namespace {

// The project's own theme loads without a warning and names the four fonts.
TEST_F(Theme, ProjectThemeLoadsCleanly)
{
    std::string text;
    {
        FILE *file = fopen(MAPLORN_BASE_CLIENT_ASSETS_DIR "/base/ui/theme.json", "rb");
        ASSERT_NE(file, nullptr);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
        fclose(file);
    }
    bool ok = false;
    // Passing the text through load puts the theme alone in the folder, so the font checks below
    // concern the keys it names, not font files.
    std::string log = load(text, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(count_of(log, "[W]"), 0u) << log;
    for (const char *slot : {"body", "bold", "mono", "mono_bold"}) {
        char key[128] = "";
        EXPECT_TRUE(ui_theme_font_get(slot, key, sizeof key, nullptr)) << slot;
    }
    // Null in place of the output asks only whether the token exists.
    for (const char *token : {"button_padding_x", "button_padding_y", "slot", "slot_preview", "window_padding_y"})
        EXPECT_TRUE(ui_theme_size_get(token, nullptr)) << token;
    for (const char *token : {"console_text", "console_error", "console_echo", "button_active", "tab_dimmed_selected"})
        EXPECT_TRUE(ui_theme_color_get(token, nullptr)) << token;
}

} // namespace
