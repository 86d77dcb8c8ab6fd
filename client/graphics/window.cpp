// Window: see window.h.
#include "client/graphics/window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <stb/stb_image.h>

#include <climits>
#include <cstring>

#include "engine/config.h"
#include "engine/files.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "engine/str.h"

// Turns the two display settings into an SDL window and keeps the window in step when they change.
// window_create reads the settings, makes a Vulkan-capable window, then fills the record with the
// drawable size and the mode list; window_mode_apply reads the same settings again and moves the
// live window to them. Both share one parser and one mode chooser, and the record's fullscreen
// flag is what a later change is compared with. A bad setting, icon or mode list does not stop
// creation; a failed record allocation or SDL_CreateWindow does.
#define _GRAPHICS_WINDOW_TAG "Graphics"
// Inside libplain's folder of the plug-in directory, which holds the base content.
#define _ICON_PATH "vanilla/client_assets/base/textures/ui/icon.png"

// The outputs are written only once both halves have passed, so a caller's defaults survive a bad
// string: window_create relies on this for its 1280x720.
bool window_resolution_parse(const char *text, int32_t *out_width, int32_t *out_height)
{
    if (!text)
        return false;
    const char *x = strchr(text, 'x');
    // Rejects a missing 'x', an empty width such as "x720", and a width of 16 characters or more:
    // 15 characters plus the terminator fill width_text exactly.
    if (!x || x == text || (size_t)(x - text) >= 16)
        return false;
    char width_text[16];
    memcpy(width_text, text, (size_t)(x - text));
    width_text[x - text] = 0;
    int64_t width = 0, height = 0;
    if (!string_parse_int64(width_text, &width) || !string_parse_int64(x + 1, &height))
        return false;
    // The 64-bit values are checked before the casts, so 2147483648 is refused here instead of
    // turning negative as an int32_t.
    if (width < 1 || width > INT32_MAX || height < 1 || height > INT32_MAX)
        return false;
    *out_width = (int32_t)width;
    *out_height = (int32_t)height;
    return true;
}

// Desktop fullscreen on Wayland, where modes cannot be chosen; elsewhere the
// mode closest to the size on the window's display.
static void _window_fullscreen_mode_choose(window_t *window, int32_t width, int32_t height)
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver && strcmp(driver, "wayland") == 0) {
        SDL_SetWindowFullscreen(window->sdl, SDL_WINDOW_FULLSCREEN_DESKTOP);
        return;
    }
    int display = SDL_GetWindowDisplayIndex(window->sdl);
    // A negative index is SDL's error value; the first display stands in for it.
    if (display < 0)
        display = 0;
    SDL_DisplayMode want{};
    // Format and refresh rate stay zero, which SDL takes as "use the desktop's". The search yields
    // null when no mode is large enough for the size, and that leads to the desktop fallback
    // below.
    want.w = width;
    want.h = height;
    SDL_DisplayMode closest{};
    if (SDL_GetNumVideoDisplays() > 0 && SDL_GetClosestDisplayMode(display, &want, &closest)) {
        // This stores the mode for fullscreen use and does not itself make a windowed window
        // fullscreen; window_mode_apply does that switch afterwards.
        if (SDL_SetWindowDisplayMode(window->sdl, &closest) != 0)
            logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Failed to set the fullscreen mode %dx%d: %s", closest.w, closest.h,
                       SDL_GetError());
        return;
    }
    logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "No fullscreen mode near %dx%d (%s); using desktop fullscreen", width, height,
               SDL_GetError());
    SDL_SetWindowFullscreen(window->sdl, SDL_WINDOW_FULLSCREEN_DESKTOP);
}

static void _window_icon_set(window_t *window)
{
    size_t size = 0;
    char path[FILE_PATH_MAX];
    int length = snprintf(path, sizeof path, "%s/%s", plugins_dir_get(), _ICON_PATH);
    // snprintf returns the length it wanted to write, so a value at or above the buffer size means
    // a cut path. Such a path is never opened and ends in the same warning as an unreadable file.
    char *bytes = length > 0 && (size_t)length < sizeof path ? file_read_alloc(path, &size) : nullptr;
    if (!bytes) {
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Failed to read window icon asset '%s'", path);
        return;
    }
    int w = 0, h = 0, channels = 0;
    // The last argument forces four channels whatever the image holds, which is what makes the row
    // pitch of w * 4 below correct.
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes, (int)size, &w, &h, &channels, 4);
    mem_free(bytes);
    if (!pixels) {
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Failed to decode window icon image '%s'", _ICON_PATH);
        return;
    }
    // The surface borrows the pixels instead of copying them, so they must outlive it and are
    // freed last. SDL keeps its own copy of the icon, so the surface can go right after the call.
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) {
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Failed to create SDL surface for icon: %s", SDL_GetError());
    } else {
        SDL_SetWindowIcon(window->sdl, surface);
        SDL_FreeSurface(surface);
    }
    stbi_image_free(pixels);
}

static void _window_modes_read(window_t *window)
{
    int count = SDL_GetNumDisplayModes(0);
    if (count <= 0) {
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "No fullscreen display modes reported: %s", SDL_GetError());
        return;
    }
    // Sized for every reported mode, while mode_count grows only for those that could be read.
    // With five reported and one failing, entries 0 to 3 are filled and the count is 4, without a
    // gap.
    window->modes = (window_mode_t *)mem_calloc((size_t)count, sizeof(window_mode_t));
    if (!window->modes)
        return;
    for (int i = 0; i < count; i++) {
        SDL_DisplayMode mode{};
        if (SDL_GetDisplayMode(0, i, &mode) != 0)
            continue;
        window_mode_t *m = &window->modes[window->mode_count++];
        m->width = mode.w;
        m->height = mode.h;
        m->refresh_hz = (float)mode.refresh_rate;
    }
}

window_t *window_create(void)
{
    window_t *window = (window_t *)mem_calloc_q(1, sizeof(window_t));
    if (!window)
        return nullptr;
    int32_t width = 1280, height = 720;
    char *text = config_string_get("graphics.resolution");
    if (!text)
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Invalid graphics.resolution '%s', falling back to %dx%d", "(null)", width,
                   height);
    else if (!window_resolution_parse(text, &width, &height))
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Invalid graphics.resolution '%s', falling back to %dx%d", text, width, height);
    // The string from the config belongs to the caller, so it is released on the valid and the
    // invalid path alike.
    mem_free(text);
    window->fullscreen = config_bool_get("graphics.fullscreen") ? 1 : 0;
    uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    if (window->fullscreen)
        flags |= SDL_WINDOW_FULLSCREEN;
    window->sdl = SDL_CreateWindow("Maplorn", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (!window->sdl) {
        logger_log(LOG_ERROR, _GRAPHICS_WINDOW_TAG, "Failed to create the window: %s", SDL_GetError());
        mem_free(window);
        return nullptr;
    }
    if (window->fullscreen)
        _window_fullscreen_mode_choose(window, width, height);
    else
        SDL_SetWindowSize(window->sdl, width, height);
    // SDL2 has no window sync: pumping once lets the server settle the size.
    SDL_PumpEvents();
    // High-DPI is allowed, so pixels can differ from the requested size: 1280x720 at a scale of 2
    // gives 2560x1440. Read after the pump so that the settled size is recorded.
    SDL_Vulkan_GetDrawableSize(window->sdl, &window->pixel_width, &window->pixel_height);
    _window_modes_read(window);
    _window_icon_set(window);
    logger_log(LOG_INFO, _GRAPHICS_WINDOW_TAG, "Window created (%dx%d pixels, fullscreen=%s, %u display modes)", window->pixel_width,
               window->pixel_height, window->fullscreen ? "true" : "false", window->mode_count);
    return window;
}

void window_destroy(window_t *window)
{
    if (!window)
        return;
    if (window->sdl)
        SDL_DestroyWindow(window->sdl);
    mem_free(window->modes);
    mem_free(window);
}

void window_title_update(window_t *window)
{
    if (!window || !window->sdl)
        return;
    const char *title = locale_get("base:name");
    // A missing or empty translation falls back to the fixed name, so the title bar is never
    // blank.
    SDL_SetWindowTitle(window->sdl, title && title[0] ? title : "Maplorn");
}

// The flag changes only when SDL accepts the switch, so after a failure the next window_mode_apply
// still sees a difference and tries again.
static bool _window_fullscreen_switch(window_t *window, bool on)
{
    if (SDL_SetWindowFullscreen(window->sdl, on ? SDL_WINDOW_FULLSCREEN : 0) != 0) {
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Failed to change fullscreen: %s", SDL_GetError());
        return false;
    }
    window->fullscreen = on ? 1 : 0;
    return true;
}

void window_mode_apply(window_t *window)
{
    if (!window || !window->sdl)
        return;
    char *text = config_string_get("graphics.resolution");
    bool want_full = config_bool_get("graphics.fullscreen");
    int32_t width = 0, height = 0;
    bool valid = window_resolution_parse(text, &width, &height);
    if (!valid) {
        logger_log(LOG_WARN, _GRAPHICS_WINDOW_TAG, "Ignoring invalid graphics.resolution '%s'", text ? text : "(null)");
        // A bad resolution does not block the other setting: fullscreen is still switched if it
        // differs, and the size is left alone.
        if (want_full != (window->fullscreen != 0))
            _window_fullscreen_switch(window, want_full);
        mem_free(text);
        return;
    }
    mem_free(text);
    if (!want_full) {
        // Fullscreen is left before the resize, so the size applies to a normal window. If leaving
        // fails, the resize is skipped too.
        if (window->fullscreen && !_window_fullscreen_switch(window, false))
            return;
        SDL_SetWindowSize(window->sdl, width, height);
        return;
    }
    // The mode is chosen before the switch because entering fullscreen uses the stored mode. A
    // window already fullscreen needs no switch, hence the return that follows.
    _window_fullscreen_mode_choose(window, width, height);
    if (window->fullscreen)
        return;
    // If fullscreen is refused, the window stays windowed but still takes the configured size.
    if (!_window_fullscreen_switch(window, true))
        SDL_SetWindowSize(window->sdl, width, height);
}

const window_mode_t *window_modes_get(const window_t *window, uint32_t *out_count)
{
    if (out_count)
        *out_count = window ? window->mode_count : 0;
    return window ? window->modes : nullptr;
}
