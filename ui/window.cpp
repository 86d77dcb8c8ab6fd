// Windows: see window.h.
#include "ui/window.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/graphics_texture.h"
#include "client/session/client_network.h"
#include "client/session/client_views.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "ui/screen.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_model.h"
#include "ui/window_sources.h"

// Keeps the open UI windows and draws them each frame with ImGui. Opening turns a JSON definition
// into a heap record in g_windows, together with a Lua-side window and, for some models, a data
// source under the same handle. Each frame ui_window_render_all feeds fresh model data to a
// window, then draws its background, widgets and Lua drawing. Closing takes the record out of
// g_windows at once but parks it in g_closing, and the next frame frees it, so code further up the
// call stack can still read it. Handles, not pointers or indices, identify a window across calls
// that may open or close others.
#define _UI_WINDOW_TAG "UI"

// One window: the parsed definition, the model state last pushed to Lua, and requests waiting for
// the next draw. Records come zeroed from mem_calloc_q, so a field the definition leaves out reads
// as 0, false or an empty string.
struct ui_window_t {
    uint64_t handle;
    char key[128];
    uint32_t kind;
    char script[128];
    uint32_t accept;
    char on_drop[64];
    uint32_t model;
    // Meaningful only while bound is true; it then names the block entity cell this window shows.
    ui_view_key_t view;
    bool bound;
    // Number of other windows of the same key open when this one was created, capped at 255. It
    // shifts a centred window so that it does not cover its siblings exactly.
    uint8_t instance;
    // What this counts depends on the model: a payload generation for block entities, the item
    // count for items, the source's own generation for servers.
    uint32_t source_generation;
    uint64_t ui_generation;
    // Tells a model that was never filled from one filled at generation 0, which the generation
    // compare alone could not do.
    bool seeded;
    // Set once this window has acquired the shared servers source, so that _ui_window_free
    // releases it exactly when it was acquired.
    bool servers_ref;
    ui_console_source_t *console;
    ui_client_source_t *client;
    ui_lookat_source_t *lookat;
    ui_chat_source_t *chat;
    ui_shapes_source_t *shapes;
    char interactive_path[96];
    ui_style_t style;
    bool overlay;
    // Measured at the end of a draw and used by the next one: an overlay whose content did not
    // move the cursor is drawn without its background.
    bool empty;
    bool always_behind;
    bool reopened;
    // 0 means no anchor; otherwise the index in k_window_anchors plus one, so "top_left" is 1 and
    // "bottom_right" is 9.
    uint8_t anchor;
    float offset_x, offset_y;
    char screen[16];
    char when[128];
    // 0 takes no input, 1 takes input unless interactive_path evaluates to false, 2 takes it only
    // in menu mode while the game pointer is inactive.
    uint8_t interactive;
    char last_item[128];
    char title[128];
    bool has_background;
    uint32_t background;
    char background_image[128];
    uint32_t image_mode;
    graphics_texture_t *texture;
    // Stops a missing image from being looked up and logged every frame; ui_window_textures_drop
    // clears it to allow another try.
    bool image_tried;
    float width, height, spacing;
    bool resizable, moveable, closeable, title_bar, border, centred, remember;
    ui_window_placement_t placement;
    bool has_placement;
    ui_widget_t *widgets;
    uint64_t widget_count;
    // Cleared by the title bar's close button while drawing; ui_window_render_all then does the
    // real close. The closed field says that ui_window_close has already run.
    uint8_t open;
    uint8_t closed;
    // Size and start position are applied on the first frame the window is really drawn. A frame
    // skipped by "when" or by the screen check leaves this set.
    uint8_t placement_pending;
    uint8_t focus_requested;
    uint8_t move_requested;
    float move_x, move_y;
};

// Array of pointers, so growing it moves only the pointers and a ui_window_t stays at its address.
// Order is not stable: a close moves the last entry into the gap.
static ui_window_t **g_windows = nullptr;
static uint64_t g_window_count = 0, g_window_capacity = 0;
// The screen last synced: a sync of the same screen reopens its windows.
static char g_synced_screen[16];
static ui_window_t **g_closing = nullptr;
static uint64_t g_closing_count = 0, g_closing_capacity = 0;
// Scratch list for ui_window_render_all, kept between frames so that drawing does not allocate
// each time.
static uint64_t *g_render_handles = nullptr;
static uint64_t g_render_capacity = 0;
// Set only while ui_window_open_bound runs, to hand the cell to ui_window_open_ex, which copies it
// into the record.
static const ui_view_key_t *g_opening_cell = nullptr;

// The index is stored directly as the model and compared with the UI_MODEL_* values, so the order
// must match that enum. Slot 0 stands for no model.
static const char *const k_window_models[11] = {"",        "block_entity", "items",  "item_info", "settings", "servers",
                                                "console", "lookat",       "chat",   "shapes",    "client"};
// Row by row, three to a row: _ui_window_render derives the pivot from the index with % 3 and / 3,
// so entries cannot be reordered.
static const char *const k_window_anchors[9] = {"top_left",    "top",    "top_right",
                                                "left",        "center", "right",
                                                "bottom_left", "bottom", "bottom_right"};

// Doubles the capacity until need fits, starting from first: with first 8, a need of 1 gives 8 and
// a need of 9 gives 16. On failure it returns false and leaves array and capacity as they were, so
// the caller can go on with the old contents.
static bool _ui_window_grow(void **array, uint64_t *capacity, uint64_t need, uint64_t first, size_t size)
{
    if (need <= *capacity)
        return true;
    uint64_t grown = *capacity ? *capacity * 2 : first;
    while (grown < need)
        grown *= 2;
    void *p = mem_realloc_q(*array, grown * size);
    if (!p)
        return false;
    *array = p;
    *capacity = grown;
    return true;
}

// Linear search over the open windows. A window that is already in g_closing is not found, which
// is how callers notice that a handle has gone.
static ui_window_t *_ui_window_find(uint64_t handle)
{
    for (uint64_t i = 0; i < g_window_count; i++)
        if (g_windows[i]->handle == handle)
            return g_windows[i];
    return nullptr;
}

const ui_window_t *ui_window_find(uint64_t handle)
{
    return _ui_window_find(handle);
}

uint64_t ui_window_count(void)
{
    return g_window_count;
}

uint64_t ui_window_closing_count(void)
{
    return g_closing_count;
}

// Sends the handle and a copy of the key to listeners of the named event. Handlers run inside the
// dispatch and may open or close windows, so callers should not rely on g_windows indices
// afterwards.
static void _ui_window_event(const char *name, const ui_window_t *w)
{
    ui_window_event_t event{};
    event.handle = w->handle;
    ui_text_copy(event.key, sizeof event.key, w->key);
    const uint32_t type = events_type_register(name);
    if (type != EVENTS_TYPE_INVALID)
        events_dispatch(type, &event, sizeof event);
}

// Releases the record and what it owns, without events, Lua calls or network messages; those
// belong to ui_window_close. It also serves records that never got as far as g_windows, where the
// sources and the widgets are still null.
static void _ui_window_free(ui_window_t *w)
{
    if (!w)
        return;
    if (w->servers_ref)
        ui_servers_source_release();
    ui_console_source_destroy(w->console);
    ui_client_source_destroy(w->client);
    ui_lookat_source_destroy(w->lookat);
    ui_chat_source_destroy(w->chat);
    ui_shapes_source_destroy(w->shapes);
    if (w->texture) {
        graphics_t *graphics = graphics_get();
        if (graphics)
            graphics_texture_destroy(graphics_vk_get(graphics), w->texture);
    }
    ui_widgets_free(w->widgets, w->widget_count);
    mem_free(w);
}

// Leaves dst untouched when the member is absent, so a default set earlier survives.
static void _ui_window_str(const json_value_t *o, const char *key, char *dst, size_t size)
{
    const char *s = ui_json_str(o, key);
    if (s)
        ui_text_copy(dst, size, s);
}

// The members of a definition and of its "attributes", defaults and forced ones.
static void _ui_window_definition_read(ui_window_t *w, const json_value_t *def)
{
    const char *type = ui_json_str(def, "type");
    // Any other type, and a missing one, becomes a plain window.
    w->kind = type && !strcmp(type, "layer")   ? UI_WINDOW_KIND_LAYER
              : type && !strcmp(type, "alert") ? UI_WINDOW_KIND_ALERT
                                               : UI_WINDOW_KIND_WINDOW;
    _ui_window_str(def, "title", w->title, sizeof w->title);
    _ui_window_str(def, "script", w->script, sizeof w->script);
    _ui_window_str(def, "on_drop", w->on_drop, sizeof w->on_drop);
    if (const json_value_t *accept = json_member(def, "accept"))
        w->accept = ui_slot_accept_parse(accept);
    if (const char *model = ui_json_str(def, "model")) {
        w->model = UI_MODEL_NONE;
        bool known = false;
        // Starts at 1 so that an empty model string does not match slot 0 and is reported as
        // unknown instead.
        for (uint32_t i = 1; i < 11; i++)
            if (!strcmp(model, k_window_models[i])) {
                w->model = i;
                known = true;
            }
        if (!known)
            logger_log(LOG_WARN, _UI_WINDOW_TAG, "Window '%s': unknown model source '%s'", w->key, model);
    }
    _ui_window_str(def, "screen", w->screen, sizeof w->screen);

    // A missing or non-object "attributes" becomes null, and the reads below then fall back to
    // their defaults: a plain window is resizable, moveable, closeable, centred and remembered.
    const json_value_t *a = json_member(def, "attributes");
    if (a && !a->IsObject())
        a = nullptr;
    w->resizable = ui_json_bool(a, "is_resizable", true);
    w->moveable = ui_json_bool(a, "is_moveable", true);
    w->closeable = ui_json_bool(a, "is_closeable", true);
    w->title_bar = ui_json_bool(a, "title", true);
    w->border = ui_json_bool(a, "border", true);
    w->centred = ui_json_bool(a, "centered", true);
    w->remember = ui_json_bool(a, "remember", true);
    w->width = (float)ui_json_num(a, "width", 0.0);
    w->height = (float)ui_json_num(a, "height", 0.0);
    w->spacing = (float)ui_json_num(a, "spacing", 0.0);
    w->overlay = ui_json_bool(a, "overlay", false);
    w->always_behind = ui_json_bool(a, "always_behind", false);
    if (const char *anchor = ui_json_str(a, "anchor")) {
        for (uint8_t i = 0; i < 9; i++)
            if (!strcmp(anchor, k_window_anchors[i]))
                w->anchor = i + 1;
        if (!w->anchor)
            logger_log(LOG_WARN, _UI_WINDOW_TAG, "Window '%s': unknown anchor '%s'", w->key, anchor);
    }
    const json_value_t *offset = a ? json_member(a, "offset") : nullptr;
    if (offset && offset->IsArray() && offset->Size() >= 2 && (*offset)[0].IsNumber() && (*offset)[1].IsNumber()) {
        w->offset_x = (float)(*offset)[0].GetDouble();
        w->offset_y = (float)(*offset)[1].GetDouble();
    }
    _ui_window_str(a, "when", w->when, sizeof w->when);
    // Input is on by default. A boolean switches it, "cursor" selects mode 2, and a string
    // starting with '$' keeps mode 1 but makes it depend on that model path. Other strings leave
    // the default.
    w->interactive = 1;
    if (const json_value_t *interactive = a ? json_member(a, "interactive") : nullptr) {
        if (interactive->IsBool()) {
            w->interactive = interactive->GetBool() ? 1 : 0;
        } else if (interactive->IsString()) {
            const char *text = interactive->GetString();
            if (!strcmp(text, "cursor"))
                w->interactive = 2;
            else if (text[0] == '$')
                ui_text_copy(w->interactive_path, sizeof w->interactive_path, text);
        }
    }
    ui_widget_style_parse(&w->style, a ? json_member(a, "style") : nullptr);
    const json_value_t *bg = a ? json_member(a, "background") : nullptr;
    if (bg && bg->IsObject()) {
        const char *type_bg = ui_json_str(bg, "type");
        const char *value = ui_json_str(bg, "value");
        if (type_bg && !strcmp(type_bg, "color")) {
            uint32_t packed = 0;
            if (ui_color_parse(value, &packed)) {
                w->has_background = true;
                w->background = packed;
            } else {
                logger_log(LOG_WARN, _UI_WINDOW_TAG, "Invalid background color '%s' in '%s'", value ? value : "(null)",
                           w->key);
            }
        } else if (type_bg && !strcmp(type_bg, "image") && value) {
            ui_text_copy(w->background_image, sizeof w->background_image, value);
            const char *mode = ui_json_str(bg, "mode");
            // 0 stretches the image over the window; it is also the result for a missing or
            // unknown mode.
            w->image_mode = !mode                       ? 0
                            : !strcmp(mode, "cover")    ? 1
                            : !strcmp(mode, "contain")  ? 2
                            : !strcmp(mode, "tile")     ? 3
                                                        : 0;
        }
    }
    // These overrides come after the attributes so that they win over whatever the definition asks
    // for. The kind is checked after overlay, so an alert ends up centred even if it is also
    // marked as an overlay.
    if (w->overlay)
        w->remember = w->resizable = w->moveable = w->closeable = w->title_bar = w->border = w->centred = false;
    if (w->kind == UI_WINDOW_KIND_LAYER) {
        w->resizable = w->moveable = w->closeable = w->title_bar = w->border = w->remember = false;
    } else if (w->kind == UI_WINDOW_KIND_ALERT) {
        w->centred = true;
        w->resizable = w->moveable = w->remember = false;
    }
}

static bool _ui_window_view_equal(const ui_view_key_t *a, const ui_view_key_t *b)
{
    return a->dimension == b->dimension && a->x == b->x && a->y == b->y && a->z == b->z;
}

// An existing window takes the place of the new one: the new record goes.
static uint64_t _ui_window_reuse(ui_window_t *existing, ui_window_t *fresh, uint64_t handle)
{
    existing->focus_requested = 1;
    ui_menu_kick();
    _ui_window_free(fresh);
    _ui_snapshot_remove(handle);
    return existing->handle;
}

// Opens key under a handle the caller has already reserved and returns the handle in use, or 0 on
// failure. The result differs from the argument when an open window is reused. Each failure path
// removes the snapshot entry of the handle, so a reservation does not outlive a failed open.
// Placement and seed are optional.
uint64_t ui_window_open_ex(const char *key, uint64_t handle, const ui_window_placement_t *placement, const char *seed)
{
    if (!key || !key[0] || !handle) {
        _ui_snapshot_remove(handle);
        return 0;
    }
    const json_doc_t *def = assets_json_get(key);
    if (!def || !def->IsObject()) {
        logger_log(LOG_WARN, _UI_WINDOW_TAG, "Window definition '%s' not found or not a JSON object", key);
        _ui_snapshot_remove(handle);
        return 0;
    }
    ui_window_t *w = (ui_window_t *)mem_calloc_q(1, sizeof *w);
    if (!w) {
        _ui_snapshot_remove(handle);
        return 0;
    }
    w->handle = handle;
    ui_text_copy(w->key, sizeof w->key, key);
    _ui_window_definition_read(w, def);

    // Block entity windows are unique per cell, not per key: the same cell focuses its existing
    // window, another cell gets a second one. A block entity window opened without a cell falls
    // through to the rule for remembered windows below.
    if (w->model == UI_MODEL_BLOCK_ENTITY && g_opening_cell) {
        w->view = *g_opening_cell;
        w->bound = true;
        uint32_t others = 0;
        for (uint64_t i = 0; i < g_window_count; i++) {
            ui_window_t *o = g_windows[i];
            if (o->closed || strcmp(o->key, key))
                continue;
            if (o->bound && _ui_window_view_equal(&o->view, &w->view))
                return _ui_window_reuse(o, w, handle);
            others++;
        }
        if (others) {
            // Remembered windows share an ImGui name built from the key, so a second window of
            // that key must give this up to get a name of its own. With one sibling open instance
            // is 1, with two it is 2.
            w->remember = false;
            w->instance = (uint8_t)(others > 255 ? 255 : others);
        }
    } else if (w->remember) {
        // A remembered window exists once per key. Opening it again passes a new placement and
        // seed on to the open one; without a placement the window simply stays where it is.
        for (uint64_t i = 0; i < g_window_count; i++) {
            ui_window_t *o = g_windows[i];
            if (o->closed || strcmp(o->key, key))
                continue;
            if (placement) {
                o->placement = *placement;
                o->has_placement = true;
                o->placement_pending = 1;
            } else {
                o->has_placement = false;
            }
            if (seed)
                ui_lua_model_seed(o->handle, seed);
            return _ui_window_reuse(o, w, handle);
        }
    }

    if (placement) {
        w->placement = *placement;
        w->has_placement = true;
    }
    w->widgets = ui_widgets_parse(json_member(def, "components"), &w->widget_count);
    w->open = 1;
    w->placement_pending = 1;
    // Last step that can fail. Nothing outside the record has been set up yet apart from the
    // snapshot entry, so freeing the record is enough to back out.
    if (!_ui_window_grow((void **)&g_windows, &g_window_capacity, g_window_count + 1, 8, sizeof *g_windows)) {
        _ui_window_free(w);
        _ui_snapshot_remove(handle);
        return 0;
    }
    g_windows[g_window_count++] = w;
    // Windows tied to a screen come and go with it, so they raise no window:open or window:close
    // event and are left out of ui_window_open_count.
    const bool screen_window = w->screen[0] != 0;
    if (!screen_window)
        ui_menu_kick();
    _ui_snapshot_open_mark(handle, key);
    if (w->model == UI_MODEL_SERVERS) {
        ui_servers_source_acquire();
        w->servers_ref = true;
    }
    const ui_lua_cell_t cell = {w->view.dimension, w->view.x, w->view.y, w->view.z};
    // The Lua window must exist before the sources and the seed below, as they work on its model
    // through the same handle.
    ui_lua_window_open(handle, key, w->script[0] ? w->script : nullptr, w->bound ? &cell : nullptr);
    switch (w->model) {
    case UI_MODEL_CONSOLE: w->console = ui_console_source_create(handle); break;
    case UI_MODEL_CLIENT: w->client = ui_client_source_create(handle); break;
    case UI_MODEL_LOOKAT: w->lookat = ui_lookat_source_create(handle); break;
    case UI_MODEL_CHAT: w->chat = ui_chat_source_create(handle); break;
    case UI_MODEL_SHAPES: w->shapes = ui_shapes_source_create(handle); break;
    default: break;
    }
    if (seed)
        ui_lua_model_seed(handle, seed);
    // Sent last, when the window is listed and its Lua model, source and seed are in place, so a
    // handler can use the handle right away.
    if (!screen_window)
        _ui_window_event("window:open", w);
    logger_log(LOG_DEBUG, _UI_WINDOW_TAG, "Window '%s' opened (handle %llu)", key, (unsigned long long)handle);
    return handle;
}

uint64_t ui_window_open(const char *key)
{
    return ui_window_open_ex(key, _ui_window_handle_reserve(key), nullptr, nullptr);
}

uint64_t ui_window_open_with_handle(const char *key, uint64_t handle)
{
    return ui_window_open_ex(key, handle, nullptr, nullptr);
}

// The view has to stay valid only during the call. Only a definition with the block entity model
// uses it; others open as with ui_window_open.
uint64_t ui_window_open_bound(const char *key, const ui_view_key_t *view)
{
    g_opening_cell = view;
    const uint64_t handle = ui_window_open(key);
    g_opening_cell = nullptr;
    return handle;
}

// Returns false for an unknown handle, though its snapshot entry is removed even then. The record
// leaves g_windows before the network check and the event, so neither of them counts or finds the
// closing window.
bool ui_window_close(uint64_t handle)
{
    uint64_t at = g_window_count;
    for (uint64_t i = 0; i < g_window_count; i++)
        if (g_windows[i]->handle == handle)
            at = i;
    _ui_snapshot_remove(handle);
    if (at == g_window_count)
        return false;
    ui_window_t *w = g_windows[at];
    ui_lua_window_close(handle);
    // Fills the gap with the last entry. Loops that close while iterating therefore run from the
    // end: the entry moved into the gap is one they have already passed.
    g_windows[at] = g_windows[--g_window_count];
    if (w->model == UI_MODEL_BLOCK_ENTITY) {
        if (client_network_t *net = client_network_get()) {
            // The server is told to close a cell only when no other open window still shows it. An
            // unbound window passes null in place of a cell.
            if (w->bound && !ui_window_block_entity_open(&w->view)) {
                const client_block_entity_cell_t cell = {w->view.dimension, w->view.x, w->view.y, w->view.z};
                client_network_block_entity_close(net, &cell);
            } else if (!w->bound) {
                client_network_block_entity_close(net, nullptr);
            }
        }
    }
    if (!w->screen[0])
        _ui_window_event("window:close", w);
    logger_log(LOG_DEBUG, _UI_WINDOW_TAG, "Window '%s' closed (handle %llu)", w->key, (unsigned long long)handle);
    w->closed = 1;
    w->open = 0;
    // Parked, not freed, because the close may come from a widget or script of this very window,
    // whose draw is still running.
    if (_ui_window_grow((void **)&g_closing, &g_closing_capacity, g_closing_count + 1, 4, sizeof *g_closing))
        g_closing[g_closing_count++] = w;
    else
        _ui_window_free(w); // closed all the same; nothing of it runs this frame any more
    return true;
}

void ui_window_close_by_key(const char *key)
{
    if (!key)
        return;
    // Backwards because of the swap in ui_window_close. The bound is tested again inside the loop
    // since a window:close handler may close further windows and shrink the list below i.
    for (uint64_t i = g_window_count; i-- > 0;)
        if (i < g_window_count && !strcmp(g_windows[i]->key, key))
            ui_window_close(g_windows[i]->handle);
}

void ui_window_close_all(void)
{
    // Reads the count afresh each round, so it also closes windows that a close handler opens
    // meanwhile.
    while (g_window_count)
        ui_window_close(g_windows[g_window_count - 1]->handle);
}

void ui_window_flush_closed(void)
{
    for (uint64_t i = 0; i < g_closing_count; i++)
        _ui_window_free(g_closing[i]);
    g_closing_count = 0;
}

// Teardown: frees the open records directly, without the events, Lua closes and network messages
// of ui_window_close. All arrays and capacities go back to zero, so the next open starts from an
// empty state.
void ui_window_destroy_all(void)
{
    ui_window_flush_closed();
    for (uint64_t i = 0; i < g_window_count; i++)
        _ui_window_free(g_windows[i]);
    g_window_count = 0;
    mem_free(g_windows);
    mem_free(g_closing);
    mem_free(g_render_handles);
    g_windows = g_closing = nullptr;
    g_render_handles = nullptr;
    g_window_capacity = g_closing_capacity = g_render_capacity = 0;
    g_synced_screen[0] = 0;
}

bool ui_window_focus_by_key(const char *key)
{
    for (uint64_t i = 0; key && i < g_window_count; i++)
        if (!strcmp(g_windows[i]->key, key)) {
            g_windows[i]->focus_requested = 1;
            ui_menu_kick();
            return true;
        }
    return false;
}

// Only notes the request; the next draw applies it after any pending placement, so the move wins.
// An anchored window is put back at its anchor, and layers and overlays do not read the request.
bool ui_window_move(uint64_t handle, float x, float y)
{
    ui_window_t *w = _ui_window_find(handle);
    if (!w)
        return false;
    w->move_requested = 1;
    w->move_x = x;
    w->move_y = y;
    return true;
}

uint64_t ui_window_open_count(void)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < g_window_count; i++)
        n += !g_windows[i]->screen[0] && !g_windows[i]->closed;
    return n;
}

// Returns true only for a window bound to a cell; out may be null when the caller just wants to
// know that.
bool ui_window_block_entity_cell(uint64_t handle, ui_view_key_t *out)
{
    const ui_window_t *w = _ui_window_find(handle);
    if (!w || !w->bound)
        return false;
    if (out)
        *out = w->view;
    return true;
}

bool ui_window_block_entity_open(const ui_view_key_t *view)
{
    for (uint64_t i = 0; view && i < g_window_count; i++)
        if (g_windows[i]->bound && _ui_window_view_equal(&g_windows[i]->view, view))
            return true;
    return false;
}

// Forgets the GPU textures of the open windows and their widgets. Clearing image_tried lets the
// next draw load the background image again.
void ui_window_textures_drop(void)
{
    graphics_t *graphics = graphics_get();
    for (uint64_t i = 0; i < g_window_count; i++) {
        ui_window_t *w = g_windows[i];
        if (w->texture && graphics)
            graphics_texture_destroy(graphics_vk_get(graphics), w->texture);
        w->texture = nullptr;
        w->image_tried = false;
        ui_widgets_textures_drop(w->widgets, w->widget_count);
    }
}

bool ui_window_info(uint64_t handle, ui_window_info_t *out)
{
    const ui_window_t *w = _ui_window_find(handle);
    if (!w || !out)
        return false;
    *out = {};
    out->kind = w->kind;
    out->model = w->model;
    out->anchor = w->anchor;
    out->interactive = w->interactive;
    out->instance = w->instance;
    out->bound = w->bound;
    out->resizable = w->resizable, out->moveable = w->moveable, out->closeable = w->closeable;
    out->title_bar = w->title_bar, out->border = w->border, out->centred = w->centred, out->remember = w->remember;
    out->overlay = w->overlay;
    out->has_background = w->has_background;
    out->background = w->background;
    out->width = w->width, out->height = w->height;
    ui_text_copy(out->screen, sizeof out->screen, w->screen);
    out->widget_count = w->widget_count;
    out->empty = w->empty;
    return true;
}

// The array stays owned by the window and goes with it, so callers must not free it or keep it
// beyond the window's life.
ui_widget_t *ui_window_widgets(uint64_t handle, uint64_t *count)
{
    ui_window_t *w = _ui_window_find(handle);
    if (count)
        *count = w ? w->widget_count : 0;
    return w ? w->widgets : nullptr;
}

// ---- Screen sync -----------------------------------------------------------

void ui_window_screen_sync(const char *screen)
{
    // Must be worked out before the next line overwrites the remembered name.
    const bool again = screen && screen[0] && strcmp(screen, g_synced_screen) == 0;
    ui_text_copy(g_synced_screen, sizeof g_synced_screen, screen ? screen : "");
    for (uint64_t i = g_window_count; i-- > 0;)
        if (i < g_window_count && g_windows[i]->screen[0] && !g_windows[i]->closed)
            ui_window_close(g_windows[i]->handle);
    if (!screen || !screen[0])
        return;
    assets_key_list_t list{};
    assets_json_keys_collect("ui/", &list);
    for (uint64_t i = 0; i < list.count; i++) {
        const char *key = list.keys[i];
        const json_doc_t *def = assets_json_get(key);
        if (!def || !def->IsObject())
            continue;
        const char *wanted = ui_json_str(def, "screen");
        if (!wanted || strcmp(wanted, screen))
            continue;
        const uint64_t handle = ui_window_open_ex(key, _ui_window_handle_reserve(key), nullptr, nullptr);
        if (!handle)
            logger_log(LOG_WARN, _UI_WINDOW_TAG, "Screen '%s': could not open '%s'", screen, key);
        else if (ui_window_t *w = again ? _ui_window_find(handle) : nullptr)
            w->reopened = true;
    }
    mem_free(list.keys);
}

// ---- Drawing ---------------------------------------------------------------

static void _ui_window_merge(ui_window_t *w, char *json)
{
    if (!json)
        return;
    ui_lua_model_set_json(w->handle, json);
    mem_free(json);
}

// Returns false when the window closed itself.
static bool _ui_window_source_step(ui_window_t *w)
{
    switch (w->model) {
    case UI_MODEL_BLOCK_ENTITY: {
        client_network_t *net = client_network_get();
        client_block_entity_cell_t cell = {w->view.dimension, w->view.x, w->view.y, w->view.z};
        client_block_entity_cell_t open{};
        // A bound window asks for its own cell, an unbound one for whichever is open; the answer
        // lands in open. Without a network or an open block entity there is nothing to show, so
        // the window closes.
        if (!net || !client_network_block_entity_open_get(net, w->bound ? &cell : nullptr, &open)) {
            ui_window_close(w->handle);
            return false;
        }
        uint32_t generation = 0;
        uint8_t ended = 0;
        char *payload = client_network_block_entity_view_copy(net, &open, &generation, &ended);
        if (ended) {
            mem_free(payload);
            ui_window_close(w->handle);
            return false;
        }
        // The payload is a copy made for this call, so it is freed on each path, also when its
        // generation is already shown.
        if (payload && (!w->seeded || generation != w->source_generation)) {
            ui_lua_model_set_json(w->handle, payload);
            w->source_generation = generation;
            w->seeded = true;
            // A new payload may bring no name; the title then falls back to the localised word for
            // a container. This has to follow each push, since the new JSON may have replaced the
            // earlier fallback.
            if (!ui_lua_bind_string(w->handle, "$.name", nullptr, 0))
                ui_lua_bind_set_string(w->handle, "$.name", locale_get("base:menu.container"));
        }
        mem_free(payload);
        break;
    }
    case UI_MODEL_ITEMS:
        // Rebuilt when the number of items changes or when the UI generation moves on.
        if (w->seeded && ui_models_items_count() == w->source_generation && ui_generation_get() == w->ui_generation)
            break;
        _ui_window_merge(w, ui_models_items_json_alloc());
        w->source_generation = ui_models_items_count();
        w->ui_generation = ui_generation_get();
        w->seeded = true;
        break;
    case UI_MODEL_ITEM_INFO: {
        char item[128] = "";
        ui_lua_bind_string(w->handle, "$$.item", item, sizeof item);
        // With no item selected the model keeps its last content. The first selected item differs
        // from the empty last_item, so it is built without a seeded flag.
        if (!item[0] || (!strcmp(item, w->last_item) && ui_generation_get() == w->ui_generation))
            break;
        _ui_window_merge(w, ui_models_item_info_json_alloc(item));
        ui_text_copy(w->last_item, sizeof w->last_item, item);
        w->ui_generation = ui_generation_get();
        break;
    }
    case UI_MODEL_SETTINGS:
        if (w->seeded && ui_generation_get() == w->ui_generation)
            break;
        _ui_window_merge(w, ui_models_settings_json_alloc());
        w->ui_generation = ui_generation_get();
        w->seeded = true;
        break;
    case UI_MODEL_SERVERS:
        // Ticked before the compare, so a change found in this tick is shown in this same frame.
        ui_servers_source_tick();
        if (w->seeded && ui_servers_source_generation() == w->source_generation)
            break;
        _ui_window_merge(w, ui_models_servers_json_alloc());
        w->source_generation = ui_servers_source_generation();
        w->seeded = true;
        break;
    case UI_MODEL_CONSOLE: ui_console_source_tick(w->console, w->handle); break;
    case UI_MODEL_LOOKAT: ui_lookat_source_tick(w->lookat, w->handle); break;
    case UI_MODEL_CHAT: ui_chat_source_tick(w->chat, w->handle); break;
    case UI_MODEL_SHAPES: ui_shapes_source_tick(w->shapes, w->handle); break;
    case UI_MODEL_CLIENT: ui_client_source_tick(w->client, w->handle); break;
    default: break;
    }
    return true;
}

static bool _ui_window_interactive(const ui_window_t *w)
{
    switch (w->interactive) {
    case 0: return false;
    case 2: return ui_menu_mode_active() && !ui_game_pointer_active();
    default:
        // A path that cannot be read as a boolean counts as false, so the window takes no input
        // until its model provides the value.
        if (w->interactive_path[0]) {
            bool value = false;
            return ui_lua_bind_bool(w->handle, w->interactive_path, &value) && value;
        }
        return true;
    }
}

static void _ui_window_background_image(ui_window_t *w)
{
    // Waits until the assets are loaded; an earlier try would use up the single attempt and report
    // the image as missing.
    if (!w->texture && !w->image_tried && ui_assets_loaded()) {
        w->image_tried = true;
        uint64_t size = 0;
        const uint8_t *bytes = assets_binary_get(w->background_image, ASSETS_TYPE_TEXTURE, &size);
        graphics_t *graphics = graphics_get();
        if (bytes && size && graphics)
            w->texture = graphics_texture_create_from_memory(graphics_vk_get(graphics), bytes, (size_t)size);
        if (!w->texture)
            logger_log(LOG_WARN, _UI_WINDOW_TAG, "Background image '%s' of '%s' is missing", w->background_image,
                       w->key);
    }
    if (!w->texture || !w->texture->width || !w->texture->height)
        return;
    ImGuiWindow *win = ImGui::GetCurrentWindow();
    ImDrawList *list = ImGui::GetWindowDrawList();
    // Measured on the whole window, title bar included, not on the content area. The image is
    // added before the widgets and so lies behind them.
    const ImVec2 a = win->Pos, b(win->Pos.x + win->Size.x, win->Pos.y + win->Size.y);
    const float tw = (float)w->texture->width, th = (float)w->texture->height;
    const float ww = win->Size.x, wh = win->Size.y;
    const ImTextureID id = (ImTextureID)w->texture->texture_id;
    switch (w->image_mode) {
    // The larger scale fills both sides and the overflow is cut through the texture coordinates. A
    // 100x100 image in a 400x200 window gives s = 4, u = 1 and v = 0.5, so the part from (0, 0.25)
    // to (1, 0.75) is shown.
    case 1: { // cover: crop equally on both sides
        const float s = std::fmax(ww / tw, wh / th);
        const float u = (ww / (tw * s)), v = (wh / (th * s));
        list->AddImage(id, a, b, ImVec2((1 - u) / 2, (1 - v) / 2), ImVec2((1 + u) / 2, (1 + v) / 2));
        break;
    }
    // The smaller scale shows the whole image. The same 100x100 image in 400x200 gives s = 2,
    // drawn at 200x200 with 100 pixels free on the left and on the right.
    case 2: { // contain: centred
        const float s = std::fmin(ww / tw, wh / th);
        const ImVec2 p(a.x + (ww - tw * s) / 2, a.y + (wh - th * s) / 2);
        list->AddImage(id, p, ImVec2(p.x + tw * s, p.y + th * s));
        break;
    }
    case 3: // tile from the top-left corner, clipped
        // Tiles keep their full size, so the last row and column may reach past the window; the
        // clip rectangle cuts them off.
        list->PushClipRect(a, b, true);
        for (float y = a.y; y < b.y; y += th)
            for (float x = a.x; x < b.x; x += tw)
                list->AddImage(id, ImVec2(x, y), ImVec2(x + tw, y + th));
        list->PopClipRect();
        break;
    default: list->AddImage(id, a, b); break;
    }
}

// Draws one window in this frame. The source step comes first, even for a window that stays
// hidden, because "when" is evaluated against the model it fills. Whatever is set for the next
// window has to come after the early returns, or it would land on another window's Begin.
static void _ui_window_render(ui_window_t *w)
{
    if (!_ui_window_source_step(w))
        return;
    if (w->when[0] && !ui_lua_when(w->handle, w->when))
        return;
    const int32_t screen = ui_screen_current();
    // A window with a screen shows only on that screen; one without shows on all but the loading
    // screen.
    if (w->screen[0] ? strcmp(w->screen, ui_screen_name(screen) ? ui_screen_name(screen) : "") != 0
                     : screen == UI_SCREEN_LOADING)
        return;

    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse;
    if (!w->remember)
        flags |= ImGuiWindowFlags_NoSavedSettings;
    if (!w->resizable)
        flags |= ImGuiWindowFlags_NoResize;
    if (!w->moveable)
        flags |= ImGuiWindowFlags_NoMove;
    if (!w->title_bar)
        flags |= ImGuiWindowFlags_NoTitleBar;
    const bool interactive = _ui_window_interactive(w);
    if (!interactive)
        flags |= ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;

    const ImGuiViewport *vp = ImGui::GetMainViewport();
    // For a remembered window the centred position counts only until ImGui has a saved one; other
    // windows are centred at each opening.
    const ImGuiCond first = w->remember ? ImGuiCond_FirstUseEver : ImGuiCond_Always;
    // A layer fills the viewport and is sized every frame, so it follows a resize. It must neither
    // come to the front nor take focus, or it would cover the windows above it.
    if (w->kind == UI_WINDOW_KIND_LAYER) {
        ImGui::SetNextWindowPos(vp->Pos);
        ImGui::SetNextWindowSize(vp->Size);
        flags |= ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;
        if (!w->has_background && !w->background_image[0])
            flags |= ImGuiWindowFlags_NoBackground;
    } else if (w->overlay) {
        flags |= ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus |
                 ImGuiWindowFlags_NoFocusOnAppearing;
        if (!((w->has_background || w->background_image[0]) && !w->empty))
            flags |= ImGuiWindowFlags_NoBackground;
        // While something is dragged, an interactive overlay is brought to the front so that other
        // windows do not cover it as a drop target.
        if (interactive && ImGui::GetDragDropPayload())
            ImGui::SetNextWindowFocus();
    } else {
        // One missing dimension is enough: a width of 300 with a height of 0 still sizes to the
        // content, unless the placement brings its own size.
        const bool auto_size = (w->width <= 0.0f || w->height <= 0.0f) && !(w->has_placement && w->placement.has_size);
        if (auto_size)
            flags |= ImGuiWindowFlags_AlwaysAutoResize;
        if (w->placement_pending) {
            if (w->has_placement && w->placement.has_size)
                ImGui::SetNextWindowSize(ImVec2(w->placement.w, w->placement.h), ImGuiCond_Always);
            else if (!auto_size)
                ImGui::SetNextWindowSize(ImVec2(w->width, w->height),
                                         w->remember && w->resizable ? ImGuiCond_FirstUseEver : ImGuiCond_Always);
            // An explicit position beats both the saved and the centred one. Centring adds 32
            // pixels right and down per sibling, so a third window of the same key, with instance
            // 2, sits 64 pixels off the centre.
            if (w->has_placement && w->placement.has_position) {
                ImGui::SetNextWindowPos(ImVec2(w->placement.x, w->placement.y), ImGuiCond_Always, ImVec2(0, 0));
            } else if (w->centred) {
                const ImVec2 c = vp->GetCenter();
                const float shift = 32.0f * (float)w->instance;
                ImGui::SetNextWindowPos(ImVec2(c.x + shift, c.y + shift), first, ImVec2(0.5f, 0.5f));
            }
        }
        if (w->move_requested) {
            ImGui::SetNextWindowPos(ImVec2(w->move_x, w->move_y), ImGuiCond_Always);
            w->move_requested = 0;
        }
    }
    w->placement_pending = 0;
    if (w->focus_requested) {
        ImGui::SetNextWindowFocus();
        w->focus_requested = 0;
    }

    // Counts the pushes made here so that the pops after End match exactly; a mismatch would leak
    // colours or spacing into later windows.
    int colours = 0, vars = 0;
    if (w->has_background) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, w->background);
        colours++;
    } else if (w->kind == UI_WINDOW_KIND_ALERT) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(120, 24, 24, 240));
        colours++;
    }
    if (!w->border && w->kind != UI_WINDOW_KIND_LAYER) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        vars++;
    }
    if (w->spacing > 0.0f) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, w->spacing));
        vars++;
    }

    char title[128] = "";
    if (w->title_bar) {
        // A title starting with '$' is read from the window's model, anything else is a locale
        // key.
        if (w->title[0] == '$')
            ui_lua_bind_string(w->handle, w->title, title, sizeof title);
        else if (w->title[0])
            ui_text_copy(title, sizeof title, locale_get(w->title));
    }
    char name[320];
    // ImGui builds the window's identity from the part starting at "###", so the title may change
    // freely. The key gives a remembered window the same saved settings next time; the handle
    // keeps several windows of one key apart.
    if (w->remember)
        snprintf(name, sizeof name, "%s###uiwin_%s", title, w->key);
    else
        snprintf(name, sizeof name, "%s###uiwin_%llu", title, (unsigned long long)w->handle);

    if (w->anchor) {
        ImGuiWindow *existing = ImGui::FindWindowByName(name);
        ImGuiContext &g = *ImGui::GetCurrentContext();
        // True while the user drags one of this window's corners or borders. Pinning the window to
        // its anchor during that drag would work against the mouse, so the step below is skipped.
        const bool resizing = existing && g.ActiveId && g.ActiveIdWindow == existing &&
                              (g.ActiveId == ImGui::GetWindowResizeCornerID(existing, 0) ||
                               g.ActiveId == ImGui::GetWindowResizeCornerID(existing, 1) ||
                               g.ActiveId == ImGui::GetWindowResizeBorderID(existing, ImGuiDir_Left) ||
                               g.ActiveId == ImGui::GetWindowResizeBorderID(existing, ImGuiDir_Right) ||
                               g.ActiveId == ImGui::GetWindowResizeBorderID(existing, ImGuiDir_Up) ||
                               g.ActiveId == ImGui::GetWindowResizeBorderID(existing, ImGuiDir_Down));
        if (!resizing) {
            // The index gives both the point in the viewport and the matching point of the window.
            // For "bottom_right" n is 8, so the pivot is (1, 1): in a 1920x1080 viewport at the
            // origin, an offset of -10, -10 puts the window's lower right corner at 1910, 1070.
            // Set every frame, it follows viewport and window size and overrides the positions set
            // above.
            const int n = w->anchor - 1;
            const ImVec2 pivot((float)(n % 3) * 0.5f, (float)(n / 3) * 0.5f);
            ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + pivot.x * vp->Size.x + w->offset_x,
                                           vp->Pos.y + pivot.y * vp->Size.y + w->offset_y),
                                    ImGuiCond_Always, pivot);
        }
    }
    ui_widget_style_push(&w->style, w->handle);
    if (w->always_behind)
        flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
    // A screen window opened again after a configuration or language change
    // leaves the focus where the player had it: taking it on appearing ended
    // a press held on another window's button, and the click was lost.
    if (w->reopened)
        flags |= ImGuiWindowFlags_NoFocusOnAppearing;
    bool open = true;
    const bool visible = ImGui::Begin(name, w->closeable ? &open : nullptr, flags);
    if (!open)
        w->open = 0;
    if (visible) {
        const ImVec2 start = ImGui::GetCursorScreenPos();
        if (w->background_image[0])
            _ui_window_background_image(w);
        // A widget's action can close this window, so closed is tested before each widget, the Lua
        // drawing and the drop. The widget array itself is still there, as the record is only
        // parked.
        for (uint64_t i = 0; i < w->widget_count && !w->closed; i++)
            ui_widget_render(&w->widgets[i], w->handle);
        if (!w->closed)
            ui_lua_window_draw(w->handle);
        ui_slot_drop_t drop{};
        // A held item dropped on the window runs on_drop, provided the definition sets both
        // "accept" and "on_drop". The drop's details travel in the action context.
        if (!w->closed && w->accept && w->on_drop[0] && ui_slot_held_window_drop(w->handle, w->accept, &drop)) {
            ui_action_ctx_t ctx;
            ui_widget_action_ctx_init(nullptr, &ctx);
            ctx.drop = drop.drop;
            ctx.drop_item = drop.item;
            ctx.drop_slot = drop.slot;
            ctx.drop_index = drop.index;
            ctx.drop_count = drop.count;
            ctx.drop_hand = drop.hand;
            // 255 marks a drop without a hand; the context then keeps the hand that its
            // initialisation chose.
            if (drop.hand != 255)
                ctx.hand = (uint8_t)drop.hand;
            ui_action_execute_ctx(w->handle, w->on_drop, &ctx);
        }
        const ImVec2 end = ImGui::GetCursorScreenPos();
        w->empty = end.x == start.x && end.y == start.y;
    }
    // ImGui needs End after each Begin, even when Begin returned false. The styles come off in
    // reverse order: the widget style was pushed last, so it is popped first.
    ImGui::End();
    ui_widget_style_pop(&w->style);
    ImGui::PopStyleVar(vars);
    ImGui::PopStyleColor(colours);
}

// Draws one frame. Records closed since the last call are freed first, when no draw is using them
// any more.
void ui_window_render_all(void)
{
    ui_window_flush_closed();
    if (!_ui_window_grow((void **)&g_render_handles, &g_render_capacity, g_window_count, 8, sizeof *g_render_handles))
        return;
    // Drawing can open, close and reorder windows, so the loop walks a copy of the handles and
    // looks each one up again. A window closed by an earlier one is skipped, and one opened during
    // the loop is first drawn in the next frame.
    const uint64_t count = g_window_count;
    for (uint64_t i = 0; i < count; i++)
        g_render_handles[i] = g_windows[i]->handle;
    for (uint64_t i = 0; i < count; i++) {
        ui_window_t *w = _ui_window_find(g_render_handles[i]);
        if (!w)
            continue;
        _ui_window_render(w);
        if (!w->closed && !w->open)
            ui_window_close(w->handle);
    }
}
