// The user interface for control tests that open windows: started for the
// helper's life on a graphics record without a device, with a headless Dear
// ImGui context for its window frames, and a read-out of the open windows a
// block entity's view brought up.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "client/graphics/graphics.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/window.h"

struct control_ui_t {
    imgui_headless_t imgui;
    graphics_t graphics{};
    bool started = false;

    control_ui_t() { started = ui_init(&graphics); }
    ~control_ui_t()
    {
        ui_shutdown();
        // The control tests run on the main screen; the UI's shutdown clears the stack.
        ui_screen_push(UI_SCREEN_MAIN);
    }
    control_ui_t(const control_ui_t &) = delete;
    control_ui_t &operator=(const control_ui_t &) = delete;

    // One frame of every window: their model sources step, so a window whose
    // view has closed closes itself.
    void frame()
    {
        ImGui::NewFrame();
        ui_window_render_all();
        ImGui::Render();
    }
};

// The open windows of the key: their number, and the handle and bound cell of
// the last one (handle 0 when none).
struct control_window_seen_t {
    uint32_t count;
    uint64_t handle;
    bool bound;
    ui_view_key_t cell;
};

inline control_window_seen_t control_window_seen(const char *key)
{
    control_window_seen_t seen{};
    uint64_t handles[64];
    const uint64_t count = ui_window_list(handles, 64);
    for (uint64_t i = 0; i < count && i < 64; i++) {
        char name[256];
        if (!ui_window_key_get(handles[i], name, sizeof name) || strcmp(name, key) != 0 ||
            !ui_window_find(handles[i]))
            continue;
        seen.count++;
        seen.handle = handles[i];
        seen.bound = ui_window_block_entity_cell(handles[i], &seen.cell);
    }
    return seen;
}

// Closes every window and frees the records, so the next open starts anew.
inline void control_windows_clear(void)
{
    ui_window_close_all();
    ui_window_flush_closed();
}
