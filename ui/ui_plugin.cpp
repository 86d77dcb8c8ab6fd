// Client API for plug-ins: fills the five sub-tables once, wraps the
// operations that need the calling plug-in's identity (widget kinds, input
// actions and their listeners) and records each registration in the plug-in's
// ledger so the plug-in manager can undo it.
#include "ui/ui_plugin.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/control/lookat.h"
#include "client/control/place.h"
#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/graphics/vk_context.h"
#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "client/world/world_mirror.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

namespace {

// Plug-ins reach these functions through the table that ui_plugin_context_get returns. A
// successful registration pushes an undo callback on the caller's ledger, and the matching
// unregister call pops that record before it does the removal itself. Input listeners take one
// more step: a heap node holds the plug-in's callback, an adapter calls it, and a fixed table
// under one lock owns the node until the listener is dropped. Window requests go through the UI
// mailbox. World reads hold a reference to the chunk store while they run, and the other views
// copy renderer or network state into the caller's record.
struct uiplugin_node_t {
    client_action_fn_t fn;
    void *user;
};
// Two pointers of 8 bytes each, so the build stops on a target with another pointer size.
static_assert(sizeof(uiplugin_node_t) == 16, "adapter node");

// A slot is free when node is null. The table owns the node from the moment the listener exists
// until _uiplugin_listener_drop clears the slot.
struct uiplugin_entry_t {
    uint64_t listener;
    uiplugin_node_t *node;
};

// Plug-ins start on the start-up thread or whichever thread enables them
// while the main thread may be detaching listeners: one lock over the table.
std::mutex g_uiplugin_nodes_lock;
// Static storage starts zeroed, so every slot begins free. The 32 slots are shared by all
// plug-ins, not given to each.
uiplugin_entry_t g_uiplugin_nodes[CLIENT_API_LISTENERS_MAX];

// "<plugin>:<id>" into out; false when it does not fit.
bool _uiplugin_full_id(plugin_context_t *ctx, const char *id, char out[CLIENT_API_ID_MAX])
{
    // snprintf returns the length the whole text needs, so "map" with "zoom" gives "map:zoom" and
    // 8. A result of 63 still fits beside the terminator, while 64 or more was cut and is refused.
    // A null name or id counts as empty, so two nulls still give ":" and pass.
    int n = snprintf(out, CLIENT_API_ID_MAX, "%s:%s", ctx->name ? ctx->name : "", id ? id : "");
    return n > 0 && n < (int)CLIENT_API_ID_MAX;
}

} // namespace

// Widget kinds.

static void _uiplugin_undo_widget(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)key2;
    (void)value;
    ui_widget_plugin_unregister(ctx, key1);
}

static bool _uiplugin_widget_register(plugin_context_t *ctx, const ui_plugin_widget_t *desc)
{
    // The ledger record is pushed only after the widget module has accepted the kind, so a refused
    // registration leaves nothing to undo.
    if (!ctx || !desc || !ui_widget_plugin_register(ctx, desc))
        return false;
    plugins_ledger_push(ctx, _uiplugin_undo_widget, desc->name, nullptr, 0);
    return true;
}

static bool _uiplugin_widget_unregister(plugin_context_t *ctx, const char *name)
{
    if (!ctx || !name)
        return false;
    // Names the same callback, key and value as the push in _uiplugin_widget_register. A record
    // left behind would run the undo for this name once more when the plug-in stops.
    plugins_ledger_pop(ctx, _uiplugin_undo_widget, name, nullptr, 0);
    return ui_widget_plugin_unregister(ctx, name);
}

// Input actions.

static void _uiplugin_undo_input_action(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key2;
    (void)value;
    // The key is already the full "<plugin>:<id>" text, because that is what the register call
    // pushed, so the context is not needed here.
    input_action_unregister(key1);
}

// Detaches the listener and frees its node; whether the input module had it.
static bool _uiplugin_listener_drop(uint64_t listener)
{
    // Detaching comes first because the input module holds the node as the adapter's user pointer.
    // Freed earlier, the node could still be read by a key press.
    bool had = input_action_unlisten(listener);
    uiplugin_node_t *node = nullptr;
    {
        // The lock covers only the search. Clearing the slot while it is held means that of two
        // drops of the same listener only one obtains the node, so it is freed once.
        std::lock_guard<std::mutex> guard(g_uiplugin_nodes_lock);
        for (uiplugin_entry_t &entry : g_uiplugin_nodes) {
            if (entry.listener == listener && entry.node) {
                node = entry.node;
                entry = {};
                break;
            }
        }
    }
    mem_free(node);
    return had;
}

// The ledger's number carries the listener id, which is all that the drop needs.
static void _uiplugin_undo_input_listener(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key1;
    (void)key2;
    _uiplugin_listener_drop(value);
}

static bool _uiplugin_input_action_register(plugin_context_t *ctx, const char *id, const char *default_binding)
{
    char full[CLIENT_API_ID_MAX];
    if (!ctx || !_uiplugin_full_id(ctx, id, full))
        return false;
    // INPUT_NONE is the input module's refusal. It must be caught before the push, or the undo
    // would later unregister an action this call never created.
    if (input_action_register(full, default_binding) == INPUT_NONE)
        return false;
    plugins_ledger_push(ctx, _uiplugin_undo_input_action, full, nullptr, 0);
    return true;
}

static bool _uiplugin_input_action_unregister(plugin_context_t *ctx, const char *id)
{
    char full[CLIENT_API_ID_MAX];
    if (!ctx || !_uiplugin_full_id(ctx, id, full))
        return false;
    plugins_ledger_pop(ctx, _uiplugin_undo_input_action, full, nullptr, 0);
    return input_action_unregister(full);
}

// Polls the current state. An id that is too long or not registered reads as not pressed, so the
// caller cannot tell it from a released key.
static bool _uiplugin_input_action_is_down(plugin_context_t *ctx, const char *id)
{
    char full[CLIENT_API_ID_MAX];
    if (!ctx || !_uiplugin_full_id(ctx, id, full))
        return false;
    uint32_t slot = input_action_by_id(full);
    return slot != INPUT_NONE && input_action_active(slot);
}

// The input module knows only untyped pointers. This turns the context back into the plug-in's
// type and passes on the plug-in's own user pointer in place of the node.
static void _uiplugin_adapter(void *context, bool pressed, void *user)
{
    const uiplugin_node_t *node = static_cast<const uiplugin_node_t *>(user);
    if (node && node->fn)
        node->fn(static_cast<plugin_context_t *>(context), pressed, node->user);
}

// Returns 0 on every failure: a missing argument, an id that does not fit, an action not
// registered yet, no memory, a full table or a refused listener. The prefix comes from the calling
// plug-in, so the action must have been registered under that plug-in's name.
static uint64_t _uiplugin_input_on_action(plugin_context_t *ctx, const char *id, client_action_fn_t fn, void *user)
{
    char full[CLIENT_API_ID_MAX];
    if (!ctx || !fn || !_uiplugin_full_id(ctx, id, full))
        return 0;
    uint32_t slot = input_action_by_id(full);
    if (slot == INPUT_NONE)
        return 0;
    // Allocated before the lock is taken, so that other threads do not wait on the allocator.
    uiplugin_node_t *node = static_cast<uiplugin_node_t *>(mem_calloc(1, sizeof(uiplugin_node_t)));
    if (!node)
        return 0;
    node->fn = fn;
    node->user = user;
    // The entry is taken before the listener exists so that a full table
    // never leaves a listener whose node nobody owns.
    std::unique_lock<std::mutex> guard(g_uiplugin_nodes_lock);
    uiplugin_entry_t *entry = nullptr;
    for (uiplugin_entry_t &candidate : g_uiplugin_nodes) {
        if (!candidate.node) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        guard.unlock();
        mem_free(node);
        return 0;
    }
    // The lock stays held from the choice of the slot until it is filled, otherwise two threads
    // could pick the same free slot. The mutex is not recursive, so nothing reached from this call
    // may enter _uiplugin_listener_drop or ui_plugin_listener_count.
    uint64_t listener = input_action_listen(slot, _uiplugin_adapter, ctx, node);
    if (listener == 0) {
        guard.unlock();
        mem_free(node);
        return 0;
    }
    *entry = {listener, node};
    guard.unlock();
    // Pushed after the unlock, so the ledger is never entered with the table lock held.
    plugins_ledger_push(ctx, _uiplugin_undo_input_listener, full, nullptr, listener);
    return listener;
}

static bool _uiplugin_input_off_action(plugin_context_t *ctx, uint64_t listener)
{
    // Zero is the failure value of _uiplugin_input_on_action, so handing a failed result back here
    // changes nothing and gives false.
    if (!ctx || listener == 0)
        return false;
    plugins_ledger_pop(ctx, _uiplugin_undo_input_listener, nullptr, nullptr, listener);
    return _uiplugin_listener_drop(listener);
}

// Counts the used slots of all plug-ins together. The number can be out of date as soon as the
// lock is released.
uint32_t ui_plugin_listener_count(void)
{
    std::lock_guard<std::mutex> guard(g_uiplugin_nodes_lock);
    uint32_t n = 0;
    for (const uiplugin_entry_t &entry : g_uiplugin_nodes)
        n += entry.node ? 1 : 0;
    return n;
}

// Windows and models.

static void _uiplugin_window_open(const char *key)
{
    if (!key || !key[0])
        return;
    // The handle is reserved before the message goes out, and without one no message is sent. The
    // window is only requested here, so the caller should not expect it to be open on return.
    uint64_t handle = _ui_window_handle_reserve(key);
    if (handle)
        _ui_mailbox_push_open(handle, key, nullptr, nullptr);
}

static void _uiplugin_window_close(const char *key)
{
    if (key && key[0])
        _ui_mailbox_push(UI_MSG_WINDOW_CLOSE_KEY, 0, key, 0, 0);
}

static void _uiplugin_window_toggle(const char *key)
{
    if (key && key[0])
        _ui_mailbox_push(UI_MSG_WINDOW_TOGGLE, 0, key, 0, 0);
}

static bool _uiplugin_window_is_open(const char *key)
{
    if (!key || !key[0])
        return false;
    uint64_t handles[256];
    uint64_t n = ui_window_list(handles, 256);
    char open_key[UI_KEY_MAX];
    // The second bound keeps the reads inside the array even if the returned count is larger than
    // its 256 places.
    for (uint64_t i = 0; i < n && i < 256; i++)
        if (ui_window_key_get(handles[i], open_key, sizeof open_key) && strcmp(open_key, key) == 0)
            return true;
    return false;
}

static void _uiplugin_action(uint64_t window, const char *action, const char *item, int32_t button, bool shift, const char *id)
{
    if (!action || !action[0])
        return;
    ui_action_ctx_t ctx{};
    ctx.hand = renderer_selected_hand();
    ctx.slot = -1;
    // Empty strings become null, so "no item" and "no id" have one form each. Item "stone" gives a
    // count of 1, while item "" gives null and a count of 0.
    ctx.item = item && item[0] ? item : nullptr;
    ctx.count = ctx.item ? 1 : 0;
    ctx.button = button;
    ctx.shift = shift;
    ctx.id = id && id[0] ? id : nullptr;
    ctx.drop_hand = 255;
    ui_action_execute_ctx(window, action, &ctx);
}

static double _uiplugin_time(void)
{
    // Uses the clock of the draw table, so times from here can be compared with those a widget
    // reads through draw->time.
    return ui_draw_vtable()->time();
}

// Views the renderer has no getter of its own for.

static bool _uiplugin_wx_debug(client_wx_debug_t *out)
{
    if (!out)
        return false;
    // Fields that are not filled below, such as dimension, atmosphere_b and atmosphere_ratio, must
    // read as zero or empty, which the header defines as unknown or absent.
    memset(out, 0, sizeof *out);
    renderer_wx_view_t view{};
    renderer_wx_view_get(&view);
    uint16_t climate = 0, weather = 0;
    renderer_climate_info_get(&climate, &weather, nullptr, nullptr);
    out->climate = climate;
    out->weather = view.weather;
    out->intensity = view.intensity;
    out->overlay = view.overlay;
    out->coverage = view.coverage;
    out->fog = view.fog;
    out->wind_speed = view.wind_speed;
    out->wind_dir = view.wind_dir;
    out->cloud_height = view.cloud_height;
    out->cloud_more[0] = view.cloud_thickness;
    out->cloud_more[1] = view.cloud_density;
    out->cloud_more[2] = view.cloud_wind_speed;
    out->cloud_more[3] = view.cloud_wind_dir;
    // The view's pollution goes to atmosphere_a, and its pollution_amount goes to pollution. The
    // matching names do not belong together.
    out->atmosphere_a = view.pollution;
    out->pollution = view.pollution_amount;
    out->shaft_density = view.volumetric_density;
    out->shaft_intensity = view.volumetric_intensity;
    memcpy(out->shaft_color, view.volumetric_color, sizeof out->shaft_color);
    snprintf(out->shaft_preset, sizeof out->shaft_preset, "%s", view.volumetric_shader);
    out->shafts_on = view.volumetric_active;
    // Minus one marks the band as unknown. The zero left by the memset would read as a valid band.
    out->vapour_band = -1;
    return true;
}

// No tint palettes reach the client yet: the climate with the untinted slot.
static void _uiplugin_tint_debug(uint8_t *tint_slot, uint32_t *rgb, uint16_t *climate)
{
    uint16_t id = 0;
    renderer_climate_info_get(&id, nullptr, nullptr, nullptr);
    if (tint_slot)
        *tint_slot = 0;
    if (rgb)
        *rgb = 0xFFFFFF;
    if (climate)
        *climate = id;
}

static bool _uiplugin_time_debug(client_time_debug_t *out)
{
    renderer_time_view_t view{};
    // Returns before out is touched, so a false result leaves the caller's record as it was.
    if (!out || !renderer_time_view_get(&view))
        return false;
    memset(out, 0, sizeof *out);
    out->tick = view.tick;
    out->day = view.day;
    out->day_length = view.day_length;
    out->time_of_day = view.day_fraction;
    out->year = (int64_t)view.year;
    out->day_of_year = (int64_t)view.day_of_year;
    out->year_length = (int64_t)view.year_length;
    out->season = view.season;
    out->season_count = view.season_count;
    snprintf(out->season_key, sizeof out->season_key, "%s", view.season_id);
    snprintf(out->season_name, sizeof out->season_name, "%s", view.season_name);
    return true;
}

// The device is asked for its maximum only when the caller wants it, and 1 is given when there is
// no Vulkan context. The current count is also at least 1: a setting of 4 returns 4, and 0 or a
// negative one returns 1.
static uint32_t _uiplugin_msaa_samples_get(uint32_t *max_supported)
{
    if (max_supported) {
        graphics_t *graphics = graphics_get();
        vk_context_t *vk = graphics ? graphics_vk_get(graphics) : nullptr;
        *max_supported = vk ? (uint32_t)r_msaa_max_supported(vk) : 1;
    }
    int32_t samples = r_msaa_samples();
    return samples > 0 ? (uint32_t)samples : 1;
}

static bool _uiplugin_gpu_name_get(char *buffer, uint64_t size)
{
    if (!buffer || size == 0)
        return false;
    // Emptied before the first lookup, so a later failure leaves a valid empty string.
    buffer[0] = 0;
    graphics_t *graphics = graphics_get();
    vk_context_t *vk = graphics ? graphics_vk_get(graphics) : nullptr;
    if (!vk)
        return false;
    uint32_t count = 0;
    const vk_gpu_info_t *gpus = vk_gpus_get(vk, &count);
    for (uint32_t i = 0; gpus && i < count; i++) {
        // The name must belong to the device the context runs on, which need not be the first one
        // listed.
        if (gpus[i].handle == vk->physical_device) {
            snprintf(buffer, size, "%s", gpus[i].name);
            return true;
        }
    }
    return false;
}

// The client's world copy.

template <typename F> static bool _uiplugin_with_store(F &&read)
{
    client_network_t *net = client_network_get();
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    if (!ref)
        return false;
    // The store pointer is valid only until the release below, so a reader must copy what it needs
    // and keep no pointer. The result is false without a session, without a store, or when the
    // reader itself fails.
    bool ok = ref->store && read(ref->store);
    client_store_ref_release(ref);
    return ok;
}

static bool _uiplugin_world_block_get(int32_t x, int32_t y, int32_t z, uint64_t *block_word)
{
    if (!block_word)
        return false;
    // The reader returns true whatever the word is, so false means that there was no output
    // pointer or no store. It says nothing about the position.
    return _uiplugin_with_store([&](chunk_store_t *store) {
        *block_word = chunk_store_block_get(store, x, y, z);
        return true;
    });
}

static bool _uiplugin_world_strata_get(int32_t x, int32_t y, int32_t z, chunk_strata_t *out)
{
    // Here the store's own answer is passed on, so false can also come from the lookup of the
    // position.
    return out && _uiplugin_with_store([&](chunk_store_t *store) { return chunk_store_strata_get(store, x, y, z, out); });
}

static bool _uiplugin_world_gas_get(int32_t x, int32_t y, int32_t z, cell_gas_t *out)
{
    return out && _uiplugin_with_store([&](chunk_store_t *store) { return chunk_store_gas_get(store, x, y, z, out); });
}

static bool _uiplugin_world_memory_get(chunk_store_memory_t *out)
{
    return out && _uiplugin_with_store([&](chunk_store_t *store) {
               chunk_store_memory_get(out, store);
               return true;
           });
}

static bool _uiplugin_world_block_physics_get(packet_block_physics_response_t *out)
{
    client_network_t *net = client_network_get();
    return out && net && client_network_block_physics_get(net, out);
}

static bool _uiplugin_world_weather_at(uint16_t dimension, double x, double z, uint16_t *weather, uint64_t *start_tick,
                              uint64_t *end_tick)
{
    client_network_t *net = client_network_get();
    // The three output pointers go to the network module unchecked, so what a null one means is
    // decided there.
    return net && client_network_weather_at(net, dimension, x, z, weather, start_tick, end_tick);
}

static void _uiplugin_net_stats_get(client_network_stats_t *out)
{
    if (!out)
        return;
    // Cleared even without a session, so the caller sees zeros and not the numbers of an earlier
    // call.
    memset(out, 0, sizeof *out);
    client_network_t *net = client_network_get();
    if (net)
        client_network_stats_get(net, out);
}

static uint64_t _uiplugin_net_world_tick_get(void)
{
    client_network_t *net = client_network_get();
    return net ? client_network_world_tick_get(net) : 0;
}

static uint32_t _uiplugin_net_tick_rate_get(void)
{
    client_network_t *net = client_network_get();
    // Zero without a session, so a caller that divides by the rate has to test it first.
    return net ? client_network_tick_rate_get(net) : 0;
}

client_api_t *ui_plugin_context_get(void)
{
    // The tables are static because plug-ins keep the pointers: they stay at the same address for
    // the life of the process.
    static client_ui_api_t s_ui;
    static client_input_api_t s_input;
    static client_view_api_t s_view;
    static client_world_api_t s_world;
    static client_net_api_t s_net;
    static client_api_t s_api;
    static std::once_flag s_once;
    // Threads that arrive during the first call wait here until all the tables are filled, so none
    // can see a half-written one.
    std::call_once(s_once, [] {
        // The values are matched to the struct by position. Neighbours such as the open, close and
        // toggle calls have the same type, so swapping them would compile and call the wrong one.
        // Any change must follow the field order in the header.
        s_ui = {ui_draw_vtable(), _uiplugin_widget_register, _uiplugin_widget_unregister, ui_lua_bind_string, ui_lua_bind_number,
                ui_lua_bind_bool, _uiplugin_action, _uiplugin_time, _uiplugin_window_open, _uiplugin_window_close, _uiplugin_window_toggle, _uiplugin_window_is_open};
        s_input = {_uiplugin_input_action_register, _uiplugin_input_action_unregister, _uiplugin_input_action_is_down, _uiplugin_input_on_action,
                   _uiplugin_input_off_action};
        // Getters that already have the right signature and need no plug-in identity go in
        // directly, without a wrapper.
        s_view = {renderer_camera_position_get, renderer_camera_direction_get, renderer_player_dim_get,
                  renderer_player_debug_get, renderer_block_light_get, renderer_block_sky_open_get,
                  _uiplugin_wx_debug, _uiplugin_tint_debug, _uiplugin_time_debug, renderer_mesh_stats_get,
                  renderer_lod_stats_get, renderer_memory_stats_get, renderer_gpu_stats_get, _uiplugin_msaa_samples_get,
                  _uiplugin_gpu_name_get, lookat_current_get, lookat_current_item_get};
        s_world = {_uiplugin_world_block_get, _uiplugin_world_strata_get, _uiplugin_world_gas_get, _uiplugin_world_memory_get, _uiplugin_world_block_physics_get,
                   _uiplugin_world_weather_at};
        s_net = {_uiplugin_net_stats_get, _uiplugin_net_world_tick_get, _uiplugin_net_tick_rate_get};
        s_api = {&s_ui, &s_input, &s_view, &s_world, &s_net};
    });
    return &s_api;
}
