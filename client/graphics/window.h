// Window: the client's one SDL window, the display keys "graphics.resolution"
// and "graphics.fullscreen" applied at creation and on change, the localised
// title, the icon and the fullscreen mode list. The graphics front owns the
// record and calls everything here on the main thread.
#pragma once

#include <cstdint>

struct SDL_Window;

struct window_mode_t {
    int32_t width;
    int32_t height;
    float refresh_hz;
};

struct window_t {
    SDL_Window *sdl;
    int32_t pixel_width;
    int32_t pixel_height;
    uint8_t fullscreen;
    uint8_t minimised;
    window_mode_t *modes;
    uint32_t mode_count;
};

// Parses "<width>x<height>" (lower-case x, plain decimal, both 1..INT32_MAX).
bool window_resolution_parse(const char *text, int32_t *out_width, int32_t *out_height);

// NULL when SDL cannot make the window (one error line).
window_t *window_create(void);
void window_destroy(window_t *window);
void window_title_update(window_t *window);
void window_mode_apply(window_t *window);
// The mode array (NULL with a count of 0 for a NULL record).
const window_mode_t *window_modes_get(const window_t *window, uint32_t *out_count);
