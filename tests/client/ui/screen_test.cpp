// Screens in a headless Dear ImGui context: the stack and its limit, the
// fade through black and its cancellation, the loading bar, and the welcome
// form with names from an injected UUID and the real configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "ui/screen.h"

namespace {

// This clock is not reset between tests. They only move it forward, and each measures from the
// value it finds.
uint64_t g_screen_now = 10000;
uint64_t screen_clock(void)
{
    return g_screen_now;
}

// The fixture leaves these bytes alone, so a test that expects a certain name sets them before the
// frame that suggests it.
uint8_t g_uuid_bytes[3] = {0, 0, 0};
void screen_uuid(uuid_t *out)
{
    memset(out, 0, sizeof *out);
    memcpy(out->bytes, g_uuid_bytes, 3);
}

class UiScreen : public ::testing::Test {
protected:
    // As a member, the context exists before SetUp and outlives TearDown, so both resets run with
    // ImGui still alive.
    imgui_headless_t ui;

    void SetUp() override
    {
        ui_screen_reset();
        ui_screen_clock_set(screen_clock);
        ui_screen_uuid_source_set(screen_uuid);
    }
    void TearDown() override
    {
        ui_screen_reset();
        ui_screen_clock_set(nullptr);
        ui_screen_uuid_source_set(nullptr);
    }
    // One frame that draws only the screens; returns the vertices drawn on
    // the background and foreground lists.
    int frame()
    {
        ImGui::NewFrame();
        ui_screen_render();
        ImGui::Render();
        // What was drawn inside ImGui windows is not counted. The two lists stay readable until
        // the next NewFrame, which lets tests inspect them after this returns.
        return ImGui::GetBackgroundDrawList()->VtxBuffer.Size + ImGui::GetForegroundDrawList()->VtxBuffer.Size;
    }
};

} // namespace

TEST_F(UiScreen, TheTargetIsCurrentAtOnceWhileTheOldScreenFadesOutAndTheNewOneIn)
{
    // The push takes effect at once, without a fade. The replace after it starts one and swaps the
    // top entry, so the depth stays 1 throughout.
    ui_screen_push(UI_SCREEN_LOADING);
    ui_screen_replace(UI_SCREEN_MENU);
    const uint64_t start = g_screen_now;
    struct step_t {
        uint64_t t;
        float fade;
        uint64_t depth;
        bool active;
    };
    // The top is swapped at 250 ms; the fade ends after 499 ms.
    const step_t steps[] = {
        {0, 0.0f, 1, true},   {125, 0.5f, 1, true},  {249, 0.996f, 1, true}, {250, 1.0f, 1, true},
        {375, 0.5f, 1, true}, {499, 0.004f, 1, true}, {500, 0.0f, 1, false},
    };
    // Fade is the share of black: t / 250 up to the swap, then (500 - t) / 250. So 125 and 375
    // both give 0.5, and 499 gives 1 / 250 = 0.004.
    for (const step_t &s : steps) {
        g_screen_now = start + s.t;
        frame();
        EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU) << s.t;
        EXPECT_NEAR(ui_screen_fade_last(), s.fade, 0.002f) << s.t;
        EXPECT_EQ(ui_screen_transition_active(), s.active) << s.t;
        EXPECT_EQ(ui_screen_depth(), s.depth);
    }
    // The fade's black lies over the whole viewport on the foreground.
    ui_screen_replace(UI_SCREEN_MAIN);
    // Half way to the swap the fade is 0.5, and 0.5 * 255 is cut to an alpha of 127.
    g_screen_now += 125;
    frame();
    const ImDrawList *fg = ImGui::GetForegroundDrawList();
    EXPECT_NEAR(draw_area(fg, 0, fg->IdxBuffer.Size, IM_COL32(0, 0, 0, 127)), 1280.0 * 720.0, 1.0);
}

TEST_F(UiScreen, ReplacingBackBeforeTheSwapCancelsAndAfterItRestarts)
{
    ui_screen_push(UI_SCREEN_MENU);
    ui_screen_replace(UI_SCREEN_MAIN);
    // 100 ms is before the swap at 250, so the menu has not left the stack and going back to it
    // needs no fade.
    g_screen_now += 100;
    frame();
    ui_screen_replace(UI_SCREEN_MENU); // the old screen is still on top
    EXPECT_FALSE(ui_screen_transition_active());
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    frame();
    EXPECT_EQ(ui_screen_fade_last(), 0.0f);

    ui_screen_replace(UI_SCREEN_MAIN);
    g_screen_now += 300; // swapped
    frame();
    ui_screen_replace(UI_SCREEN_MAIN); // the target again: nothing changes
    // No frame has run since the one at 300 ms, so this is still its value: (500 - 300) / 250 =
    // 0.8.
    EXPECT_NEAR(ui_screen_fade_last(), 0.8f, 0.001f);
    ui_screen_replace(UI_SCREEN_MENU); // restarts from black towards the menu
    EXPECT_TRUE(ui_screen_transition_active());
    frame();
    // The new fade starts from 0 and does not carry on from the 0.8 that the old one had reached.
    EXPECT_EQ(ui_screen_fade_last(), 0.0f);
    g_screen_now += 600;
    // One late frame has to do both the swap and the end of the fade, as happens after a long
    // stall.
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    EXPECT_EQ(ui_screen_depth(), 1u);
}

TEST_F(UiScreen, AnEmptyStackDrawsNothingAndIgnoresTheLoadingScreen)
{
    // An empty stack reports the loading screen as current, which is why replacing it with that
    // screen starts nothing.
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
    EXPECT_EQ(frame(), 0);
    ui_screen_replace(UI_SCREEN_LOADING);
    EXPECT_FALSE(ui_screen_transition_active());
    // Any other screen fades in onto the empty stack.
    ui_screen_replace(UI_SCREEN_MAIN);
    // 260 ms is just past the swap, so the screen is on the stack while the fade still runs. The
    // pop below empties the stack in the middle of it.
    g_screen_now += 260;
    frame();
    EXPECT_EQ(ui_screen_depth(), 1u);
    ui_screen_pop();
    EXPECT_EQ(ui_screen_depth(), 0u);
}

TEST_F(UiScreen, TheNinthPushIsIgnoredWithAWarning)
{
    log_held_capture_t log;
    for (int i = 0; i < UI_SCREEN_STACK_MAX; i++)
        ui_screen_push(UI_SCREEN_MAIN);
    // Filling the stack to its limit gives no warning, and the same screen may lie on it several
    // times.
    EXPECT_EQ(count_of(log.take(), "Screen stack full"), 0u);
    // A different screen is pushed this time, so that a push wrongly accepted would show in the
    // current screen too.
    ui_screen_push(UI_SCREEN_MENU);
    EXPECT_EQ(ui_screen_depth(), (uint64_t)UI_SCREEN_STACK_MAX);
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MAIN);
    EXPECT_EQ(count_of(log.take(), "Screen stack full; ignoring push"), 1u);
}

TEST_F(UiScreen, TheLoadingBarFillsByProgressOnTheForeground)
{
    ui_screen_push(UI_SCREEN_LOADING);
    frame();
    const ImDrawList *fg = ImGui::GetForegroundDrawList();
    const ImU32 bar = IM_COL32(90, 210, 255, 235);
    // Before any progress (0) nothing of the bar is drawn.
    EXPECT_EQ(draw_area(fg, 0, fg->IdxBuffer.Size, bar), 0.0);
    // The backdrop without a texture is black over the whole viewport.
    const ImDrawList *bg = ImGui::GetBackgroundDrawList();
    EXPECT_NEAR(draw_area(bg, 0, bg->IdxBuffer.Size, IM_COL32(0, 0, 0, 255)), 1280.0 * 720.0, 1.0);
}

class UiWelcome : public UiScreen {
protected:
    temp_dir_t dir;
    engine_t engine{};

    // The services start in the order they depend on each other, with the engine's pointers filled
    // in before the configuration receives it. TearDown stops them in reverse.
    void SetUp() override
    {
        UiScreen::SetUp();
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, dir.file("config.json").c_str()), nullptr);
        config_meta_t meta{};
        // The default is empty, so stored() returns "" until the form has saved a name.
        ASSERT_TRUE(config_string_register("player.name", "", "name", &meta));
    }
    void TearDown() override
    {
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
        UiScreen::TearDown();
    }
    // The form's layout and the state of its button follow the name only as frames are drawn, so a
    // few are run before a click.
    void settle()
    {
        for (int i = 0; i < 3; i++)
            frame();
    }
    void click_continue()
    {
        float r[4];
        ui_screen_welcome_continue_rect(r);
        // An ImGui button fires when the mouse is released over it after a press, so press and
        // release each need their own frame. Afterwards the pointer is moved off the form.
        ui.mouse((r[0] + r[2]) / 2, (r[1] + r[3]) / 2, true);
        frame();
        ui.mouse((r[0] + r[2]) / 2, (r[1] + r[3]) / 2, false);
        frame();
        ui.mouse(-100, -100, false);
    }
    std::string stored()
    {
        // The returned string belongs to the caller, so it is copied and then freed. A null result
        // reads as an empty name.
        char *name = config_string_get("player.name");
        std::string out = name ? name : "";
        mem_free(name);
        return out;
    }
};

TEST_F(UiWelcome, NamesComeFromTheUuidAndANewVisitSuggestsANewOne)
{
    struct case_t {
        uint8_t bytes[3];
        const char *name;
    };
    // The first byte picks the front part, the second the back part, and the third gives two
    // digits. Values past the lists wrap: 5 and 35 both give Neo, and 29 and 59 both give Zero. Of
    // the third byte the last two decimal digits remain, so 199 ends in 99 and 255 in 55.
    const case_t cases[] = {
        {{0, 0, 0}, "NeonRunner_00"},
        {{5, 7, 42}, "NeoDaemon_42"},
        {{35, 59, 199}, "NeoZero_99"},
        {{29, 29, 255}, "ChromZero_55"},
    };
    ui_screen_push(UI_SCREEN_WELCOME);
    for (const case_t &c : cases) {
        memcpy(g_uuid_bytes, c.bytes, 3);
        frame();
        EXPECT_STREQ(ui_screen_welcome_name(), c.name);
        // Leaving and coming back suggests again.
        ui_screen_replace(UI_SCREEN_MENU);
        g_screen_now += 600;
        frame();
        ui_screen_replace(UI_SCREEN_WELCOME);
        // No frame runs here. The next case first changes the bytes and then draws, so the new
        // name must come from the new bytes.
        g_screen_now += 600;
    }
}

TEST_F(UiWelcome, ContinueStoresTheNameUnlessItIsBlank)
{
    ui_screen_push(UI_SCREEN_WELCOME);
    g_uuid_bytes[0] = 1, g_uuid_bytes[1] = 2, g_uuid_bytes[2] = 3;
    settle();
    ASSERT_STREQ(ui_screen_welcome_name(), "ChromeRonin_03");
    // A name of spaces keeps the button disabled.
    strcpy(const_cast<char *>(ui_screen_welcome_name()), "   ");
    settle();
    click_continue();
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_WELCOME);

    strcpy(const_cast<char *>(ui_screen_welcome_name()), "Ada");
    settle();
    click_continue();
    EXPECT_EQ(stored(), "Ada");
    // The menu is current right after the click, although the fade to it has only begun.
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
}
