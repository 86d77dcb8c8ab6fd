// Window fixture: the engine pieces the window manager runs on (events,
// configuration, console and the real UI Lua session, assets from a temporary
// folder), a headless Dear ImGui context, and frames that draw the screens and
// every window as the UI frame does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_api.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "client/graphics/graphics.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/widget.h"
#include "ui/window.h"

class ui_window_test_t : public ::testing::Test {
protected:
    temp_dir_t dir;
    engine_t engine{};
    imgui_headless_t ui;
    log_held_capture_t log;
    graphics_t graphics{};

    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, dir.file("config.json").c_str()), nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(console_api_register());
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(ui_init(&graphics));
        ui_screen_reset();
        ui_screen_push(UI_SCREEN_MENU);
    }
    void TearDown() override
    {
        ui_shutdown();
        assets_shutdown(assets_get());
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }
    // Definitions and scripts below "base/", loaded as one folder.
    void define(const std::string &rel, const std::string &text) { dir.write("assets/base/" + rel, text); }
    void load()
    {
        ASSERT_TRUE(assets_folder_load(dir.file("assets").c_str()));
        ui_lua_pump();
        // As after a full load: the UI takes assets as loaded from the next frame.
        const assets_finished_event_t done{};
        ASSERT_TRUE(events_dispatch(events_type_register("assets:load_finished"), &done, sizeof done));
        events_flush();
    }
    // One UI frame: the mailbox, Lua, the screen, every window.
    void frame()
    {
        ImGui::NewFrame();
        _ui_draw(&graphics, nullptr);
        ImGui::Render();
    }
    std::string str(uint64_t handle, const char *path)
    {
        char buffer[512];
        return ui_lua_bind_string(handle, path, buffer, sizeof buffer) ? std::string(buffer) : "<nil>";
    }
    static ImGuiWindow *imgui_window(const char *id) { return ImGui::FindWindowByName(id); }
};
