// Graphics front: see graphics.h.
#include "client/graphics/graphics.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define _GRAPHICS_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define _GRAPHICS_LEAK_CHECKED 1
#endif
#ifdef _GRAPHICS_LEAK_CHECKED
#include <dlfcn.h>
#include <link.h>
#endif

#include "client/graphics/imgui_layer.h"
#include "client/graphics/input.h"
#include "client/graphics/screenshot.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "client/graphics/window.h"
#include "client/program/identity.h"
#include "engine/app.h"
#include "engine/assets.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "ui/ui.h"

// Log tag passed to the logger_log calls in this file.
#define _GRAPHICS_GRAPHICS_TAG "Graphics"
// GPU timing zone indices, passed to vk_gpu_zone_begin and vk_gpu_zone_end. Zone 0 encloses all
// the work recorded for a frame; zone 8 is nested in it and starts after the world prepass. The
// numbers have to stay distinct, because both zones are open at the same time.
#define _ZONE_FRAME 0
#define _ZONE_FINAL 8

// Selects which config_*_register call a table row goes to. The string kind is handled by the
// default branch of that switch, so a new kind needs its own case or it would be registered as a
// string.
enum { _GK_INT, _GK_BOOL, _GK_FLOAT, _GK_STRING };

// One row of the settings table. The initialisers below are positional, so moving or inserting a
// field silently shifts the meaning of the rows.
struct _graphics_key_t {
    const char *key;
    int type;
    // Default for the int, bool and float kinds, held as a double for all three: a bool is on when
    // it is not 0, an int is cast back. String rows leave it 0 and use text instead.
    double value;
    const char *text;
    // Handed to the config system unchanged. Bool and string rows carry zeros here, and
    // graphics.msaa has a step of 0 because its useful values 0, 2, 4 and 8 are not evenly spaced.
    double min, max, step;
    // Only the last part of the category name; graphics_config_register puts the common prefix in
    // front.
    const char *category;
    uint8_t hidden;
    const char *help;
};

// The source for the defaults, ranges and help texts of the graphics settings. Only resolution,
// fullscreen and vsync are acted on in this file, by _config_changed_handle.
static const _graphics_key_t _GRAPHICS_KEYS[] = {
    {"graphics.resolution", _GK_STRING, 0, "1920x1080", 0, 0, 0, "display", 0, "Window resolution (<width>x<height>)"},
    {"graphics.fov", _GK_FLOAT, 90, nullptr, 60, 120, 1, "display", 0, "Field of view in degrees"},
    {"graphics.fullscreen", _GK_BOOL, 1, nullptr, 0, 0, 0, "display", 0, "Fullscreen window"},
    {"graphics.vsync", _GK_BOOL, 1, nullptr, 0, 0, 0, "display", 0, "Vertical sync: cap the frame rate to the display refresh to avoid tearing"},
    {"graphics.bloom", _GK_INT, 2, nullptr, 0, 3, 1, "features", 0, "Bloom glow for bright light sources (0=off, 1=low, 2=medium, 3=high)"},
    {"graphics.shadow_quality", _GK_INT, 2, nullptr, 0, 3, 1, "features", 0, "Sun shadow quality (0=off, 1=low, 2=medium, 3=high)"},
    {"graphics.volumetric", _GK_INT, 2, nullptr, 0, 3, 1, "features", 0, "Volumetric sun shafts through the air (0=off, 1=low, 2=medium, 3=high). Needs shadows on"},
    {"graphics.msaa", _GK_INT, 2, nullptr, 0, 8, 0, "features", 0, "Anti-aliasing sample count for the world (0=off, 2, 4 or 8)"},
    {"graphics.ao", _GK_BOOL, 1, nullptr, 0, 0, 0, "features", 0, "Ambient occlusion"},
    {"graphics.clouds", _GK_INT, 1, nullptr, 0, 2, 1, "features", 0, "Volumetric clouds (0=off, 1=normal: quarter resolution, 2=fancy: half resolution)"},
    {"graphics.fluid_refraction", _GK_INT, 1, nullptr, 0, 1, 1, "features", 0, "Liquids refract and absorb what lies behind them by depth (0=off, 1=on); costs a copy of the scene while a liquid is on screen"},
    {"graphics.fluid_reflections", _GK_INT, 1, nullptr, 0, 1, 1, "features", 0, "Screen-space reflections on liquid surfaces at half resolution (0=off, 1=on); needs fluid refraction, the sky model where the screen has nothing"},
    {"graphics.cloud_shadows", _GK_BOOL, 1, nullptr, 0, 0, 0, "features", 0, "Clouds cast soft moving shadows on the terrain"},
    {"graphics.lens_flare", _GK_BOOL, 1, nullptr, 0, 0, 0, "features", 0, "Lens flare and corona glow around the sun"},
    {"graphics.render_distance", _GK_INT, 2, nullptr, 1, 2, 1, "rendering", 0, "Full-detail render distance in chunks (1-2)"},
    {"graphics.fog", _GK_BOOL, 1, nullptr, 0, 0, 0, "rendering", 0, "Distance fog: fade far terrain into the sky at the LOD horizon"},
    {"graphics.lod_distance", _GK_INT, 32, nullptr, 0, 64, 1, "rendering", 1, "Far-terrain (LOD) distance in chunks (0=off, max 64)"},
    {"graphics.lod_cache_mb", _GK_INT, 512, nullptr, 64, 4096, 64, "rendering", 1, "Memory budget for cached far-terrain (LOD) data, in MB"},
    {"graphics.lod_disk_mb", _GK_INT, 1024, nullptr, 0, 16384, 256, "rendering", 1, "Disk budget for the per-server far-terrain (LOD) cache, in MB (0=no persistence)"},
    {"graphics.lod", _GK_BOOL, 1, nullptr, 0, 0, 0, "rendering", 0, "Draw far-terrain (LOD) geometry, so anything still visible out there came from the full chunk mesh"},
    {"graphics.lod_heightmap", _GK_BOOL, 1, nullptr, 0, 0, 0, "rendering", 0, "Request server height summaries so never-visited far terrain still renders at LOD"},
    {"graphics.placement_ghost", _GK_BOOL, 1, nullptr, 0, 0, 0, "misc", 0, "Show a see-through preview of the held block where the right click would place it"},
    {"graphics.selection_outline", _GK_BOOL, 1, nullptr, 0, 0, 0, "misc", 1, "Outline the block you're aiming at"},
    {"graphics.selection_outline_width", _GK_FLOAT, 2.5, nullptr, 0.5, 10, 0.5, "misc", 1, "Thickness of the block selection outline, in pixels"},
    {"graphics.chunk_borders", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: chunk (red/yellow) and sub-chunk brick (blue) borders"},
    {"graphics.lod_heightmap_tint", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: tint far-terrain preview (heightmap) geometry purple to tell it apart from real LOD data"},
    {"graphics.shadow_near_off", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: draw the sun shadow map as one far box only, skipping the near cascade around the camera"},
    {"graphics.shadow_cast_buried", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: buried geometry (no sky-lit face) casts into the sun shadow map too (shadow culling off)"},
    {"graphics.cave_culling_off", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: draw every brick in the frustum, also those no sight line from the camera reaches (cave culling off)"},
    {"graphics.clouds_no_history", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: show each frame's raw cloud march, skipping the temporal resolve (tells a resolve fault from the march)"},
    {"graphics.wireframe", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Wireframe rendering (draw the world as edges)"},
    {"graphics.bloom_threshold", _GK_FLOAT, 0.75, nullptr, 0, 1, 0.01, "debug", 0, "Bloom: scene brightness (luma 0..1) above which a pixel glows"},
    {"graphics.bloom_knee", _GK_FLOAT, 0.4, nullptr, 0, 0.5, 0.01, "debug", 0, "Bloom: width of the soft ramp under the threshold"},
    {"graphics.bloom_intensity", _GK_FLOAT, 0.75, nullptr, 0, 2, 0.05, "debug", 0, "Bloom: strength the glow is added at"},
    {"graphics.volumetric_intensity", _GK_FLOAT, 0.75, nullptr, 0, 3, 0.05, "debug", 0, "Sun shafts: strength multiplier on the authored medium"},
    {"graphics.volumetric_aureole", _GK_FLOAT, 0.8, nullptr, 0, 1, 0.05, "debug", 0, "Sun shafts: how much of its glow a ray with no shadow in it keeps (the sun's halo on open sky)"},
    {"graphics.volumetric_horizon", _GK_FLOAT, 0.75, nullptr, 0, 2, 0.05, "debug", 0, "Sun shafts: strength multiplier at a horizon sun (1 = none)"},
    {"graphics.volumetric_horizon_lobe", _GK_FLOAT, 0.85, nullptr, 0.3, 1, 0.05, "debug", 0, "Sun shafts: how much a horizon sun widens the aureole (1 = not at all, lower = wider)"},
    {"graphics.fullbright", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Fullbright (disable world lighting/shadows)"},
    {"graphics.lod_level_tint", _GK_BOOL, 0, nullptr, 0, 0, 0, "debug", 0, "Debug: tint far-terrain (LOD) geometry yellow (nearest band) through orange (farthest), so each LOD level is visible on sight"},
};
// Adding or removing a row stops the build until this count is changed too, which is the reminder
// to correct the number quoted in the header.
static_assert(sizeof _GRAPHICS_KEYS / sizeof _GRAPHICS_KEYS[0] == 40, "forty graphics keys");

// Set only once graphics_init has fully succeeded and cleared before teardown starts, so
// graphics_get never hands out a half-built or half-destroyed object.
static graphics_t *g_graphics = nullptr;

// Needs no graphics object, so it can run without a window. It turns each table row into a
// config_meta_t and picks the register call by kind.
void graphics_config_register(void)
{
    for (const _graphics_key_t &k : _GRAPHICS_KEYS) {
        char category[64];
        // The category "display" becomes "base:config.categories.display".
        snprintf(category, sizeof category, "base:config.categories.%s", k.category);
        config_meta_t meta{};
        meta.group = "base:ui.settings.groups.graphics";
        meta.subgroup = category;
        meta.min = k.min;
        meta.max = k.max;
        meta.step = k.step;
        meta.hidden = k.hidden;
        switch (k.type) {
        // The defaults of the int rows are whole numbers, so the cast loses nothing: 512.0 becomes
        // 512.
        case _GK_INT: config_int_register(k.key, (int64_t)k.value, k.help, &meta); break;
        case _GK_BOOL: config_bool_register(k.key, k.value != 0, k.help, &meta); break;
        case _GK_FLOAT: config_float_register(k.key, k.value, k.help, &meta); break;
        default: config_string_register(k.key, k.text, k.help, &meta); break;
        }
    }
}

// Stores the application pointer and asks the next frame for a title update and a font load. Those
// are left to graphics_frame, so the handler itself touches neither the window nor the interface
// layer.
static void _app_init_handle(event_t *event, void *user)
{
    graphics_t *g = (graphics_t *)user;
    // The payload is the pointer value itself, not the application object, hence the comparison
    // with the size of a pointer.
    if (!event->payload || event->size != sizeof(app_t *)) {
        logger_log(LOG_WARN, _GRAPHICS_GRAPHICS_TAG, "Malformed app:init payload (%zu bytes)", (size_t)event->size);
        return;
    }
    app_t *app = nullptr;
    // Copied bytewise, so the payload need not be aligned for a pointer.
    memcpy(&app, event->payload, sizeof app);
    g->app.store(app);
    g->title_dirty.exchange(1);
    // The flag starts at 0, so this is what brings in the default fonts even if graphics_fonts_set
    // is never called.
    g->fonts_dirty.exchange(1);
}

// Translates a changed key into a dirty flag that graphics_frame picks up later. Keys other than
// the three compared here are ignored.
static void _config_changed_handle(event_t *event, void *user)
{
    graphics_t *g = (graphics_t *)user;
    const char *key = (const char *)event->payload;
    // The size must count the terminating zero. Without this check strcmp could read past the end
    // of the payload.
    if (!key || event->size == 0 || key[event->size - 1] != 0)
        return;
    // Size and fullscreen mode belong to the window, while vsync only needs a new swapchain; that
    // is why two separate flags exist.
    if (strcmp(key, "graphics.resolution") == 0 || strcmp(key, "graphics.fullscreen") == 0)
        g->window_dirty.exchange(1);
    else if (strcmp(key, "graphics.vsync") == 0)
        g->swapchain_dirty.exchange(1);
}

static void _locale_loaded_handle(event_t *event, void *user)
{
    (void)event;
    ((graphics_t *)user)->title_dirty.exchange(1);
}

#ifdef _GRAPHICS_LEAK_CHECKED
// Called once per loaded module. RTLD_NOLOAD makes dlopen find only what is already mapped, and
// RTLD_NODELETE keeps it mapped through later dlclose calls.
static int _module_pin(struct dl_phdr_info *info, size_t size, void *user)
{
    (void)size, (void)user;
    // The main program is listed with an empty name and needs no pin.
    if (info->dlpi_name && info->dlpi_name[0])
        dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    // A value other than 0 would end the iteration and leave the remaining modules unpinned.
    return 0;
}
#endif

// Leak-checked builds keep the driver and window-system libraries mapped to
// the end, so that the leak report names the library a leak came from.
static void _modules_pin(void)
{
#ifdef _GRAPHICS_LEAK_CHECKED
    dl_iterate_phdr(_module_pin, nullptr);
#endif
}

// Tears down in reverse order of creation. It also serves the failure paths of graphics_init,
// where window and vk may still be null, but it needs an initialised fonts_mutex. The object is
// freed here, so g must not be used afterwards.
static void _graphics_destroy(graphics_t *g)
{
    // Has to come before the Vulkan and SDL teardown below, which may unload the very libraries to
    // be pinned.
    _modules_pin();
    // The handlers hold g as their user pointer, so they are removed before anything they could
    // reach goes away. An id of 0 marks a slot that was never filled.
    for (uint64_t &id : g->listeners) {
        if (id)
            events_unlisten(id);
        id = 0;
    }
    // Objects still in use by submitted GPU work must not be destroyed, so the queues are drained
    // first.
    if (g->vk && g->vk->device)
        vkDeviceWaitIdle(g->vk->device);
    // The interface layer was built on the Vulkan context and the window, and the context on the
    // window, so they go in this order, with SDL itself last.
    imgui_layer_shutdown();
    vk_context_destroy(g->vk);
    window_destroy(g->window);
    SDL_Quit();
    thread_mutex_destroy(&g->fonts_mutex);
    // The object was built by placement new in memory from mem_calloc_q, so the destructor is
    // called by hand and the memory returned separately; delete would not match.
    g->~graphics_t();
    mem_free(g);
}

// Reports the first display to first_run_display_detect, with either its measurements or the SDL
// error text. The video subsystem must already be up.
static void _display_detect(void)
{
    first_run_display_t display{};
    SDL_DisplayMode mode{};
    if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDesktopDisplayMode(0, &mode) != 0) {
        display.ok = false;
        display.error = SDL_GetError();
    } else {
        display.ok = true;
        display.id = 0;
        display.desktop_w = mode.w;
        display.desktop_h = mode.h;
        SDL_Rect usable{};
        // A failure here is tolerated: the usable size stays 0 by 0 while the display still counts
        // as detected.
        if (SDL_GetDisplayUsableBounds(0, &usable) == 0) {
            display.usable_w = usable.w;
            display.usable_h = usable.h;
        }
        display.pixel_density = 1.0f;
    }
    first_run_display_detect(&display);
}

// Builds the parts in order of dependence: listeners, SDL video, window, Vulkan context, interface
// layer, input, screenshots. Once the mutex exists, a failing step hands the partial object to
// _graphics_destroy and returns null.
graphics_t *graphics_init(void)
{
    if (g_graphics)
        return g_graphics;
    logger_log(LOG_INFO, _GRAPHICS_GRAPHICS_TAG, "Initializing graphics");
    graphics_t *g = (graphics_t *)mem_calloc_q(1, sizeof(graphics_t));
    if (!g) {
        logger_log(LOG_ERROR, _GRAPHICS_GRAPHICS_TAG, "Failed to allocate memory for graphics");
        return nullptr;
    }
    // Starts the lifetime of the atomics in the raw allocation. The value initialisation also
    // leaves pointers, flags and listener ids at zero, which the teardown relies on.
    new (g) graphics_t();
    g->running.store(1);
    // This path cleans up by hand, because _graphics_destroy would destroy a mutex that was never
    // initialised.
    if (!thread_mutex_init(&g->fonts_mutex)) {
        g->~graphics_t();
        mem_free(g);
        return nullptr;
    }
    // Registered before the window is created, so that the settings exist by then.
    graphics_config_register();
    g->inited_event = events_type_register("graphics:inited");
    // The ids are kept so that _graphics_destroy can remove the listeners again.
    g->listeners[0] = events_listen(events_type_register("app:init"), _app_init_handle, g);
    g->listeners[1] = events_listen(events_type_register("config:changed"), _config_changed_handle, g);
    g->listeners[2] = events_listen(events_type_register("locale:loaded"), _locale_loaded_handle, g);
    SDL_SetHint(SDL_HINT_APP_NAME, "Maplorn");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        logger_log(LOG_ERROR, _GRAPHICS_GRAPHICS_TAG, "Failed to initialize SDL: %s", SDL_GetError());
        _graphics_destroy(g);
        return nullptr;
    }
    const char *driver = SDL_GetCurrentVideoDriver();
    logger_log(LOG_INFO, _GRAPHICS_GRAPHICS_TAG, "SDL video driver: %s", driver ? driver : "(none)");
    _display_detect();
    // Each step runs only if the one before it succeeded, so a null vk below covers a missing
    // Vulkan loader, a failed window and a failed context alike.
    g->window = vk_loader_probe() ? window_create() : nullptr;
    g->vk = g->window ? vk_context_create(g->window->sdl) : nullptr;
    if (!g->vk) {
        _graphics_destroy(g);
        return nullptr;
    }
    // The GPU name may be null; an unknown GPU is reported as not integrated.
    first_run_gpu_detect(g->vk->gpu ? g->vk->gpu->name : nullptr, g->vk->vram_bytes,
                         g->vk->gpu && g->vk->gpu->device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    if (!imgui_layer_init(g->window->sdl, g->vk)) {
        _graphics_destroy(g);
        return nullptr;
    }
    input_init();
    // Not fatal: the client runs on without screenshots.
    if (!screenshot_init())
        logger_log(LOG_WARN, _GRAPHICS_GRAPHICS_TAG, "Screenshots unavailable");
    // Published before the event goes out, so that a listener of graphics:inited can already call
    // graphics_get.
    g_graphics = g;
    // As with app:init, the payload is the pointer itself.
    events_dispatch(g->inited_event, &g, sizeof g);
    logger_log(LOG_INFO, _GRAPHICS_GRAPHICS_TAG, "Graphics initialized successfully");
    return g;
}

// Does nothing when graphics_init has not succeeded or a shutdown already ran, so a second call is
// harmless.
void graphics_shutdown(void)
{
    graphics_t *g = g_graphics;
    if (!g)
        return;
    logger_log(LOG_INFO, _GRAPHICS_GRAPHICS_TAG, "Shutting down graphics");
    // Both were started last in graphics_init, so they stop before the window and context go.
    screenshot_shutdown();
    input_shutdown();
    g_graphics = nullptr;
    _graphics_destroy(g);
}

// Clears the application's flag as well as our own, so that other code watching it also stops. The
// application is null until app:init arrives. Nothing is torn down here; the next graphics_frame
// sees the flag and returns false.
static void _running_clear(graphics_t *g)
{
    g->running.exchange(0);
    if (app_t *app = g->app.load())
        app->running.exchange(0);
}

void graphics_quit_request(graphics_t *g)
{
    if (g)
        _running_clear(g);
}

// Indexed by font slot, in the same order as graphics_fonts_t::keys and as the loaders and failure
// texts in _fonts_load.
static const char *const _FONT_DEFAULTS[4] = {"base:fonts/ui", "base:fonts/ui-bold", "base:fonts/monospace",
                                              "base:fonts/monospace-bold"};

// Loads the four font slots from the stored request. A missing regular font ends the whole load,
// while a missing other font only skips its own slot.
static void _fonts_load(graphics_t *g)
{
    graphics_fonts_t request;
    // The request is copied so that the lock is not held during asset lookup and font loading,
    // which would block a caller of graphics_fonts_set.
    thread_mutex_lock(&g->fonts_mutex);
    request = g->fonts;
    thread_mutex_unlock(&g->fonts_mutex);
    float scale = 1.0f; // SDL2 reports no display scale of its own
    typedef bool (*load_fn_t)(const void *, size_t, float);
    static const load_fn_t loaders[4] = {imgui_layer_font_load, imgui_layer_font_load_bold,
                                         imgui_layer_font_load_mono, imgui_layer_font_load_mono_bold};
    static const char *const failures[4] = {"Failed to load the font asset '%s'", "Failed to load the bold font '%s'",
                                            "Failed to load the monospace font '%s'",
                                            "Failed to load the monospace bold font '%s'"};
    for (int slot = 0; slot < 4; slot++) {
        // An empty key selects the slot's default, and a size of 0 or less selects 16. An
        // untouched request thus loads "base:fonts/ui" at 16 into slot 0.
        const char *key = request.keys[slot][0] ? request.keys[slot] : _FONT_DEFAULTS[slot];
        float size = (request.sizes[slot] > 0 ? request.sizes[slot] : 16.0f) * scale;
        uint64_t bytes = 0;
        const uint8_t *data = assets_binary_get(key, ASSETS_TYPE_FONT, &bytes);
        if (!data) {
            if (slot == 0) {
                logger_log(LOG_WARN, _GRAPHICS_GRAPHICS_TAG, "Font asset '%s' not found; keeping the default font", key);
                return;
            }
            continue;
        }
        if (!loaders[slot](data, (size_t)bytes, size))
            logger_log(LOG_WARN, _GRAPHICS_GRAPHICS_TAG, failures[slot], key);
    }
}

// True for events the interface layer receives even outside menu mode. Presses, text, motion and
// wheel are held back so that they do not act on the interface during play. Releases still pass: a
// key pressed in a menu that closes before the key comes up would otherwise stay held there.
static bool _interface_event(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_KEYDOWN:
    case SDL_TEXTEDITING:
    case SDL_TEXTINPUT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEWHEEL: return false;
    default: return true;
    }
}

// Empties the SDL queue. Each event goes to the input module, whether or not the interface layer
// saw it too. Size and minimise changes are written to the window here, so the checks that follow
// in graphics_frame act on them in the same frame.
static void _events_drain(graphics_t *g)
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (ui_menu_mode_active() || _interface_event(&e))
            imgui_layer_event_process(&e);
        input_event_process(&e);
        if (e.type == SDL_QUIT) {
            _running_clear(g);
        } else if (e.type == SDL_WINDOWEVENT) {
            switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE: _running_clear(g); break;
            case SDL_WINDOWEVENT_SIZE_CHANGED: {
                int w = 0, h = 0;
                // The swapchain is sized in pixels, which can differ from the window's own units
                // on scaled displays, so the event's own width and height are not used.
                SDL_Vulkan_GetDrawableSize(g->window->sdl, &w, &h);
                g->window->pixel_width = w;
                g->window->pixel_height = h;
                g->swapchain_dirty.exchange(1);
                break;
            }
            case SDL_WINDOWEVENT_MINIMIZED: g->window->minimised = 1; break;
            case SDL_WINDOWEVENT_RESTORED: g->window->minimised = 0; break;
            default: break;
            }
        }
    }
}

// Shared ending for a lost device, which this front does not try to recover. It returns false so
// that graphics_frame can pass the result straight on to main.
static bool _device_lost_end(graphics_t *g)
{
    screenshot_refuse("the GPU device was lost");
    _running_clear(g);
    return false;
}

// Order matters: pending changes, events, swapchain, world update, interface build, then
// recording. Returning true without drawing is normal, for instance when minimised or when no
// image could be begun; only shutdown or a lost device gives false.
bool graphics_frame(graphics_t *g)
{
    if (!g)
        return false;
    app_t *app = g->app.load();
    // Before app:init there is no application yet, and our own flag alone decides.
    if (!g->running.load() || (app && !app->running.load())) {
        // Nothing draws any more: a request from now on would never be served.
        screenshot_refuse("the client is shutting down");
        return false;
    }
    // Each exchange reads and clears in one step. A request raised by another thread while the
    // work runs sets the flag again and is served next frame instead of being lost.
    if (g->title_dirty.exchange(0))
        window_title_update(g->window);
    if (g->window_dirty.exchange(0))
        window_mode_apply(g->window);
    if (g->fonts_dirty.exchange(0))
        _fonts_load(g);
    _events_drain(g);
    // No frame will be drawn, so a waiting screenshot is failed rather than left hanging, and the
    // sleep keeps the loop from spinning. A raised swapchain_dirty stays set until the window is
    // restored.
    if (g->window->minimised) {
        screenshot_pending_fail("the window is minimized");
        thread_sleep_ms(10);
        return true;
    }
    vk_context_t *vk = g->vk;
    // Done after the events are drained, so a resize seen just now uses the new pixel size.
    if (g->swapchain_dirty.exchange(0)) {
        if (vk_swapchain_recreate(vk, (uint32_t)g->window->pixel_width, (uint32_t)g->window->pixel_height)) {
            imgui_layer_min_image_count_set(2);
        } else {
            if (vk->device_lost)
                return _device_lost_end(g);
            // The exchange above cleared the flag, so it is raised again to retry on the next
            // pass, after a short pause.
            g->swapchain_dirty.exchange(1);
            thread_sleep_ms(10);
            return true;
        }
    }
    // Runs before any command buffer exists, so this hook can only prepare data; drawing belongs
    // in the prepass and draw hooks.
    if (g->world_update)
        g->world_update(g, g->world_user);
    // The interface is built before a swapchain image is requested. If none can be had, the
    // started interface frame has to be discarded below, or the next begin would follow an
    // unfinished one.
    imgui_layer_frame_begin();
    if (g->ui_draw)
        g->ui_draw(g, g->ui_user);
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint32_t image = 0;
    const vk_frame_result_t begun = vk_frame_begin(vk, &cmd, &image);
    if (begun != VK_FRAME_BEGUN) {
        imgui_layer_frame_discard();
        if (vk->device_lost)
            return _device_lost_end(g);
        // Only a real failure asks for a new swapchain here. Other results just skip this frame.
        if (begun == VK_FRAME_FAILED)
            g->swapchain_dirty.exchange(1);
        return true;
    }
    uint8_t hide_ui = 0;
    // Asked once, so that the two capture points and the delivery below agree on the same answer.
    bool pending = screenshot_frame_pending(&hide_ui);
    vk_gpu_zone_begin(vk, cmd, _ZONE_FRAME);
    // Recorded before vk_render_begin, so this hook can run passes of its own ahead of the main
    // one.
    if (g->world_prepass)
        g->world_prepass(g, cmd, g->world_user);
    vk_gpu_zone_begin(vk, cmd, _ZONE_FINAL);
    vk_render_begin(vk, cmd, image);
    if (g->world_draw)
        g->world_draw(g, cmd, g->world_user);
    vk_capture_t capture{};
    bool recorded = false;
    // Without the interface, the image is captured between world and interface. Rendering is
    // paused because Vulkan does not allow image copies inside an active rendering scope. At most
    // one of the two capture blocks runs.
    if (pending && hide_ui) {
        vk_render_pause(cmd);
        recorded = vk_capture_record(vk, cmd, image, &capture);
        vk_render_resume(vk, cmd, image);
    }
    imgui_layer_frame_render(cmd);
    if (pending && !hide_ui) {
        vk_render_pause(cmd);
        recorded = vk_capture_record(vk, cmd, image, &capture);
        vk_render_resume(vk, cmd, image);
    }
    vk_render_end(vk, cmd, image);
    vk_gpu_zone_end(vk, cmd, _ZONE_FINAL);
    vk_gpu_zone_end(vk, cmd, _ZONE_FRAME);
    // The frame is already recorded, so a failure only schedules a new swapchain for the next
    // pass.
    if (!vk_frame_end(vk, image))
        g->swapchain_dirty.exchange(1);
    if (pending) {
        // Read back only after vk_frame_end, since the recorded copy has no result until the frame
        // is submitted. The size is taken before the capture is passed on by pointer, so the
        // delivered size does not depend on what that call leaves in it.
        if (recorded) {
            uint32_t w = capture.width, h = capture.height;
            uint8_t *pixels = vk_capture_rgb_alloc(vk, &capture);
            screenshot_frame_deliver(pixels, w, h, "readback failed");
        } else {
            screenshot_frame_deliver(nullptr, 0, 0, "this device cannot read the screen back");
        }
    }
    // Checked after the delivery, so that a screenshot taken in this frame gets its own answer
    // first.
    if (vk->device_lost)
        return _device_lost_end(g);
    return true;
}

// A null callback switches the hook off. These fields are plain, not atomic, so set them on the
// thread that runs graphics_frame.
void graphics_ui_draw_set(graphics_t *g, graphics_ui_draw_fn_t draw, void *user)
{
    if (!g)
        return;
    g->ui_draw = draw;
    g->ui_user = user;
}

// The user pointer is shared by update, draw and prepass. Calling this again therefore also
// changes what an installed prepass receives.
void graphics_world_hooks_set(graphics_t *g, graphics_world_update_fn_t update, graphics_world_pass_fn_t draw,
                              void *user)
{
    if (!g)
        return;
    g->world_update = update;
    g->world_draw = draw;
    g->world_user = user;
}

// Takes no user pointer of its own; the hook gets the one given to graphics_world_hooks_set.
void graphics_world_prepass_set(graphics_t *g, graphics_world_pass_fn_t prepass)
{
    if (g)
        g->world_prepass = prepass;
}

// Compares and stores under the lock, then leaves the loading to the next frame, where _fonts_load
// runs.
void graphics_fonts_set(graphics_t *g, const graphics_fonts_t *fonts)
{
    if (!g || !fonts)
        return;
    thread_mutex_lock(&g->fonts_mutex);
    bool same = true;
    // Sizes are compared in whole hundredths: 16.001 and 16.0 both give 1600 and count as equal,
    // while 16.5 gives 1650 and triggers a reload.
    for (int i = 0; i < 4 && same; i++)
        same = strncmp(g->fonts.keys[i], fonts->keys[i], GRAPHICS_FONT_KEY_MAX) == 0 &&
               (int64_t)(g->fonts.sizes[i] * 100.0f) == (int64_t)(fonts->sizes[i] * 100.0f);
    if (!same) {
        g->fonts = *fonts;
        // Guarantees a terminator whatever the caller passed, so a stored key has at most 127
        // characters.
        for (int i = 0; i < 4; i++)
            g->fonts.keys[i][GRAPHICS_FONT_KEY_MAX - 1] = 0;
    }
    thread_mutex_unlock(&g->fonts_mutex);
    // Raised only after the new request is stored, so a frame that sees the flag also finds the
    // new fonts.
    if (!same)
        g->fonts_dirty.exchange(1);
}

graphics_t *graphics_get(void)
{
    return g_graphics;
}

// Null until app:init has been handled, even when the graphics object exists.
app_t *graphics_app_get(graphics_t *g)
{
    return g ? g->app.load() : nullptr;
}

window_t *graphics_window_get(graphics_t *g)
{
    return g ? g->window : nullptr;
}

vk_context_t *graphics_vk_get(graphics_t *g)
{
    return g ? g->vk : nullptr;
}
