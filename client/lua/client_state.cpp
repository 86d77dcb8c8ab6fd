// The Client functions that act as the player (unpredicted sends) and read
// the client's world copy, block-entity views, connection and process state.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/control/place.h"
#include "client/launcher/launcher.h"
#include "client/lua/client_bindings.h"
#include "client/session/client_commands.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/session/client_views.h"
#include "client/world/multiblock_mirror.h"
#include "client/world/world_mirror.h"
#include "content/action_index.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/item_state.h"
#include "content/registry.h"
#include "engine/console_lua.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "net/packets_edit.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "world/chunk_store.h"
#include "world/console_lua_world.h"
#include "world/dimensions.h"

#define _CS_INVENTORY_MAX 128
// Turns bytes into units of 1048576 bytes: 52428800 bytes are reported as 50.
#define _CS_MB (1.0 / 1048576.0)

// Indexed by a two-bit phase. Values 2 and 3 both read "gas", so masking with 3 is enough to stay
// inside the array.
static const char *const phase_names[4] = {"solid", "liquid", "gas", "gas"};

// The last physics query; shared by all sessions, a race asks once more or less.
static std::atomic<int32_t> g_lx{INT32_MIN}, g_ly{INT32_MIN}, g_lz{INT32_MIN};
static std::atomic<uint64_t> g_last_ms{0};

static void _cs_set_int(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

static void _cs_set_num(lua_State *L, const char *key, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

static void _cs_set_bool(lua_State *L, const char *key, bool value)
{
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

static void _cs_set_str(lua_State *L, const char *key, const char *value)
{
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

// A numeric field of the table at idx, truncated; the default otherwise.
static lua_Integer _cs_field_int(lua_State *L, int idx, const char *key, lua_Integer fallback)
{
    lua_getfield(L, idx, key);
    // The type is tested rather than converted, so a numeric string such as "5" counts as missing
    // and gives the default. The value is copied out before the pop, which leaves the stack as it
    // was.
    lua_Integer value = lua_type(L, -1) == LUA_TNUMBER ? (lua_Integer)lua_tonumber(L, -1) : fallback;
    lua_pop(L, 1);
    return value;
}

static double _cs_field_num(lua_State *L, int idx, const char *key, double fallback)
{
    lua_getfield(L, idx, key);
    double value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : fallback;
    lua_pop(L, 1);
    return value;
}

// Replaces an unknown block or one without an id by "base:void", so callers can push the result
// without a null check.
static const char *_cs_block_id(uint16_t index)
{
    const block_def_t *def = blocks_def_by_id(index);
    return def && def->id ? def->id : "base:void";
}

// --- Acting as the player ----------------------------------------------------

int cb_is_god_mode(lua_State *L)
{
    client_network_t *net = cb_net();
    lua_pushboolean(L, net && client_network_godmode_get(net));
    return 1;
}

int cb_pick_target(lua_State *L)
{
    char item[128];
    uint8_t shape = 0;
    if (!renderer_pick_target(item, sizeof item, &shape)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 2);
    _cs_set_str(L, "item", item);
    _cs_set_int(L, "shape", shape);
    return 1;
}

int cb_selected_hand(lua_State *L)
{
    lua_pushstring(L, renderer_selected_hand() == 1 ? "base:right_hand" : "base:left_hand");
    return 1;
}

int cb_set_build_shape(lua_State *L)
{
    lua_Integer id = luaL_checkinteger(L, 1);
    renderer_build_shape_set((uint8_t)id);
    return 0;
}

int cb_build_shape(lua_State *L)
{
    lua_pushinteger(L, renderer_build_shape_get());
    return 1;
}

int cb_item_use(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    packet_item_use_t packet{};
    packet.x = (int32_t)_cs_field_int(L, 1, "x", 0);
    packet.y = (int32_t)_cs_field_int(L, 1, "y", 0);
    packet.z = (int32_t)_cs_field_int(L, 1, "z", 0);
    packet.face = (uint8_t)_cs_field_int(L, 1, "face", 0);
    // Hand 1 is the right hand and 0 the left, as in cb_selected_hand and cb_block_entity_open, so
    // a table without "hand" acts with the right one.
    packet.hand = (uint8_t)_cs_field_int(L, 1, "hand", 1);
    packet.build_shape = (uint8_t)_cs_field_int(L, 1, "shape", 0);
    packet.aimed_slot = (uint8_t)_cs_field_int(L, 1, "layer", 16);
    packet.action = PACKET_ACTION_NONE;
    // The field stays on the stack while id points into its string, and the error message below
    // still uses it. The pop therefore comes only after the lookup. A missing, empty or non-string
    // action leaves PACKET_ACTION_NONE in place.
    lua_getfield(L, 1, "action");
    if (lua_type(L, -1) == LUA_TSTRING && lua_tostring(L, -1)[0]) {
        const char *id = lua_tostring(L, -1);
        registry_t *actions = actions_registry_get();
        int32_t index = actions ? registry_index_get(actions, id) : -1;
        // A negative index covers both an unknown id and an absent registry. Indices from
        // PACKET_ACTION_WIRE_TOOL upwards are refused as well, so a registered action cannot be
        // sent under that value.
        if (index < 0 || index >= (int32_t)PACKET_ACTION_WIRE_TOOL)
            return luaL_error(L, "itemUse: unknown action '%s'", id);
        packet.action = (uint16_t)index;
    }
    lua_pop(L, 1);
    client_network_t *net = cb_net();
    // Offline the short circuit gives false without touching the session. Otherwise the result is
    // that of the send; it does not tell whether the server carried the action out.
    lua_pushboolean(L, net && client_network_item_use_send(net, &packet));
    return 1;
}

int cb_item_place(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    packet_item_place_t packet{};
    packet.x = (int32_t)_cs_field_int(L, 1, "x", 0);
    packet.y = (int32_t)_cs_field_int(L, 1, "y", 0);
    packet.z = (int32_t)_cs_field_int(L, 1, "z", 0);
    packet.face = (uint8_t)_cs_field_int(L, 1, "face", 0);
    packet.hand = (uint8_t)_cs_field_int(L, 1, "hand", 1);
    // The aim offsets go through the fractional reader, since _cs_field_int would cut 0.5 down to
    // 0.
    packet.aim_x = (float)_cs_field_num(L, 1, "ox", 0.5);
    packet.aim_y = (float)_cs_field_num(L, 1, "oy", 0.0);
    packet.aim_z = (float)_cs_field_num(L, 1, "oz", 0.5);
    packet.orientation = (uint8_t)_cs_field_int(L, 1, "orient", 0);
    packet.onto = (uint32_t)_cs_field_int(L, 1, "target", 0);
    packet.count = (uint32_t)_cs_field_int(L, 1, "count", 1);
    client_network_t *net = cb_net();
    lua_pushboolean(L, net && client_network_item_place_send(net, &packet));
    return 1;
}

int cb_place_block(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "block");
    const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    // Index 0 stands for "not found" here, so a missing name and an unregistered one share the
    // error path. name points into the string on the stack, which is why the pop waits until after
    // the error message.
    uint16_t block = name ? blocks_id_get(name) : 0;
    if (!block)
        return luaL_error(L, "placeBlock: unknown block '%s'", name ? name : "(nil)");
    lua_pop(L, 1);
    uint8_t orientation = console_lua_props_orientation(L, 1);
    int32_t x = (int32_t)_cs_field_int(L, 1, "x", 0);
    int32_t y = (int32_t)_cs_field_int(L, 1, "y", 0);
    int32_t z = (int32_t)_cs_field_int(L, 1, "z", 0);
    uint8_t hand = (uint8_t)_cs_field_int(L, 1, "hand", 1);
    lua_Integer layer = _cs_field_int(L, 1, "layer", 0);
    client_network_t *net = cb_net();
    bool ok = false;
    // A positive layer addresses one slot inside the cell and goes out as a layer action, which
    // has no shape. Zero, the default, or a negative layer places a whole block and reads "shape"
    // as well.
    if (layer > 0) {
        packet_layer_action_t packet{};
        packet.kind = 0;
        packet.x = x, packet.y = y, packet.z = z;
        packet.slot = (uint8_t)layer;
        packet.block = block;
        // Layer packets carry the orientation in the strata form, block packets in the packed form
        // made from block and shape. The same Lua value is therefore converted differently in the
        // two branches.
        packet.strata_orientation = orient_to_strata(orientation);
        packet.hand = hand;
        ok = net && client_network_layer_action_send(net, &packet);
    } else {
        packet_block_action_t packet{};
        packet.kind = 0;
        packet.x = x, packet.y = y, packet.z = z;
        packet.block = block;
        packet.shape = (uint8_t)_cs_field_int(L, 1, "shape", 0);
        // The packing takes the shape as input, so packet.shape has to be filled in before this
        // line.
        packet.orientation = blocks_orient_pack(block, packet.shape, orientation);
        packet.hand = hand;
        ok = net && client_network_block_action_send(net, &packet);
    }
    lua_pushboolean(L, ok);
    return 1;
}

int cb_drop(lua_State *L)
{
    const char *slot = luaL_checkstring(L, 1);
    lua_Number count = luaL_optnumber(L, 2, 0);
    // Written as a negated range so that NaN, for which every comparison is false, is rejected
    // too. The upper bound is the largest uint32_t, which keeps the cast below defined. A fraction
    // is cut: 2.7 becomes 2.
    if (!(count >= 0 && count <= 4294967295.0))
        return luaL_argerror(L, 2, "count must be >= 0");
    lua_pushboolean(L, renderer_item_drop(slot, (uint32_t)count));
    return 1;
}

int cb_remote_async(lua_State *L)
{
    const char *code = luaL_checkstring(L, 1);
    // The boolean only reports what the asynchronous call returned at once; the outcome of the
    // remote code is not part of it.
    lua_pushboolean(L, client_commands_execute_async(code));
    return 1;
}

// --- Connection and program state ------------------------------------------

int cb_is_operator(lua_State *L)
{
    lua_pushboolean(L, client_commands_operator());
    return 1;
}

int cb_is_connected(lua_State *L)
{
    client_network_t *net = cb_net();
    lua_pushboolean(L, net && client_network_state_get(net) == CLIENT_CONN_IN_GAME);
    return 1;
}

int cb_is_world_ready(lua_State *L)
{
    client_network_t *net = cb_net();
    // In headless mode readiness is taken from the session's stream, and no session means false.
    // Otherwise the renderer answers, and the session is not consulted.
    lua_pushboolean(L, cb_headless() ? net && client_network_stream_ready(net) : renderer_world_ready());
    return 1;
}

static const char *_cs_state_name(client_network_t *net)
{
    // A missing session is treated as a disconnected one, so the launcher check at the end covers
    // both cases.
    uint8_t state = net ? client_network_state_get(net) : (uint8_t)CLIENT_CONN_DISCONNECTED;
    if (state == CLIENT_CONN_IN_GAME)
        return "PLAYING";
    // Relies on the order of the connection states: everything from CLIENT_CONN_CONNECTING up to,
    // but not including, CLIENT_CONN_IN_GAME counts as connecting. A new intermediate state has to
    // be placed inside that range to be reported correctly.
    if (state >= CLIENT_CONN_CONNECTING && state < CLIENT_CONN_IN_GAME)
        return "CONNECTING";
    // A singleplayer start that is still pending has no connection yet, so it is told apart from
    // plain disconnection here.
    return launcher_singleplayer_pending() ? "LAUNCHING" : "DISCONNECTED";
}

int cb_state(lua_State *L)
{
    lua_pushstring(L, _cs_state_name(cb_net()));
    return 1;
}

int cb_stats(lua_State *L)
{
    client_network_t *net = cb_net();
    // Zeroed first, because without a session nothing fills it. Scripts then still get every
    // field, with zeros for the numbers and an empty host.
    client_network_stats_t stats{};
    if (net)
        client_network_stats_get(net, &stats);
    lua_createtable(L, 0, 9);
    _cs_set_str(L, "state", _cs_state_name(net));
    _cs_set_str(L, "host", net ? stats.host : "");
    _cs_set_int(L, "port", stats.port);
    _cs_set_int(L, "ping_ms", stats.rtt_ms);
    _cs_set_int(L, "packets_sent", (lua_Integer)stats.frames_queued);
    _cs_set_int(L, "packets_recv", (lua_Integer)stats.frames_received);
    _cs_set_int(L, "tick_rate", stats.tick_rate);
    _cs_set_num(L, "tps", stats.server_tps);
    _cs_set_num(L, "tick_ms", stats.tick_ms);
    return 1;
}

int cb_is_server(lua_State *L)
{
    lua_pushboolean(L, 0);
    return 1;
}

int cb_inventory(lua_State *L)
{
    client_network_t *net = cb_net();
    // The result is a table even when offline, so a script can loop over it without testing for
    // nil.
    lua_newtable(L);
    if (!net)
        return 1;
    // Off the stack: a console worker's stack is no place for 128 slot records.
    std::vector<packet_inventory_slot_t> slots(_CS_INVENTORY_MAX);
    uint32_t count = client_network_inventory_get(net, slots.data(), _CS_INVENTORY_MAX);
    for (uint32_t i = 0; i < count; i++) {
        lua_createtable(L, 0, 4);
        _cs_set_str(L, "item", slots[i].item);
        _cs_set_int(L, "count", slots[i].count);
        // The lua_setfield below takes the slot's table from the top of the stack, so this call
        // has to leave that table on top.
        item_state_lua_push(L, &slots[i].state);
        // The slot name is the key, not a running number, so the result has no array part to
        // count. If two records had the same name, the later one would replace the earlier.
        lua_setfield(L, -2, slots[i].slot);
    }
    // Releases what the records hold, so it must come after the loop that still reads their state.
    // The vector frees only the array itself.
    client_inventory_slots_free(slots.data(), count);
    return 1;
}

// --- Process and frame statistics ------------------------------------------

int cb_memory(lua_State *L)
{
    mem_process_stats_t process{};
    mem_process_stats_get(&process);
    lua_createtable(L, 0, 10);
    _cs_set_num(L, "rss", (double)process.working_set * _CS_MB);
    _cs_set_num(L, "rss_peak", (double)process.peak_working_set * _CS_MB);
    _cs_set_num(L, "heap_total", (double)process.heap_total * _CS_MB);
    _cs_set_num(L, "heap_in_use", (double)process.heap_in_use * _CS_MB);
    _cs_set_num(L, "heap_free", (double)process.heap_free * _CS_MB);
    _cs_set_num(L, "heap_mmap", (double)process.heap_mapped * _CS_MB);
    mem_stats_t tracked{};
    mem_stats_get(&tracked);
    _cs_set_num(L, "tracked", (double)tracked.tracked_bytes * _CS_MB);
    // LUA_GCCOUNT reports kilobytes, so the value is turned into bytes before the common factor
    // applies: 2048 becomes 2.0. It covers the calling Lua state only.
    _cs_set_num(L, "lua", (double)lua_gc(L, LUA_GCCOUNT, 0) * 1024.0 * _CS_MB);
    client_network_t *net = cb_net();
    // The reference keeps the store in existence while it is measured. It is given back as soon as
    // the numbers are in the local struct, before the table is built, so no Lua call runs while it
    // is held.
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    // Without a session or a store the "chunks" field is simply absent, and the process figures
    // above are still returned.
    if (ref) {
        chunk_store_memory_t memory{};
        chunk_store_memory_get(&memory, ref->store);
        client_store_ref_release(ref);
        lua_createtable(L, 0, 9);
        _cs_set_int(L, "count", memory.chunks);
        _cs_set_int(L, "uniform", memory.uniform_chunks);
        _cs_set_num(L, "indices", (double)memory.index_bytes * _CS_MB);
        _cs_set_num(L, "palette", (double)memory.palette_bytes * _CS_MB);
        _cs_set_int(L, "palette_entries", (lua_Integer)memory.palette_entries);
        _cs_set_int(L, "palette_max", memory.largest_palette);
        _cs_set_num(L, "dynamics", (double)memory.dynamics_bytes * _CS_MB);
        _cs_set_num(L, "snapshot_extra", (double)memory.snapshot_only_bytes * _CS_MB);
        lua_createtable(L, 8, 0);
        for (int i = 0; i < 8; i++) {
            lua_pushinteger(L, memory.palette_histogram[i]);
            lua_rawseti(L, -2, i + 1);
        }
        lua_setfield(L, -2, "palette_hist");
        lua_setfield(L, -2, "chunks");
    }
    renderer_memory_stats_t renderer{};
    uint64_t frame = 0;
    // Without renderer figures "renderer" is left out. "frame" tells which frame they belong to,
    // so a script can notice that two calls saw the same ones.
    if (renderer_memory_stats_frame_get(&renderer, &frame)) {
        lua_createtable(L, 0, 11);
        _cs_set_int(L, "frame", (lua_Integer)frame);
        _cs_set_int(L, "slots", renderer.slots);
        _cs_set_num(L, "brick_cache", (double)renderer.brick_cache * _CS_MB);
        _cs_set_num(L, "gpu_mesh", (double)renderer.gpu_mesh * _CS_MB);
        _cs_set_int(L, "gpu_mesh_buffers", renderer.gpu_mesh_buffers);
        _cs_set_num(L, "pending_free", (double)renderer.pending_free * _CS_MB);
        _cs_set_int(L, "jobs_in_flight", renderer.jobs_in_flight);
        _cs_set_num(L, "lod_cache", (double)renderer.lod_cache * _CS_MB);
        _cs_set_num(L, "lod_cache_budget", (double)renderer.lod_cache_budget * _CS_MB);
        _cs_set_num(L, "vma_vram", (double)renderer.vma_vram * _CS_MB);
        _cs_set_num(L, "vma_host", (double)renderer.vma_host * _CS_MB);
        renderer_lod_stats_t lod{};
        uint32_t loaded = 0;
        // This table is nested in "renderer", so it can appear only when the renderer figures were
        // available as well.
        if (renderer_lod_stats_published_get(&lod, &loaded)) {
            lua_createtable(L, 0, 8);
            _cs_set_int(L, "cached", lod.cached);
            _cs_set_int(L, "slots", lod.slots);
            _cs_set_int(L, "drawn", lod.drawn);
            _cs_set_int(L, "pending", lod.pending);
            _cs_set_int(L, "downsampling", lod.downsampling);
            _cs_set_int(L, "meshing", lod.meshing);
            _cs_set_int(L, "seeding", lod.seeding);
            _cs_set_int(L, "loaded", loaded);
            lua_setfield(L, -2, "lod");
        }
        lua_setfield(L, -2, "renderer");
    }
    return 1;
}

int cb_memory_trim(lua_State *L)
{
    mem_process_stats_t before{}, after{};
    mem_process_stats_get(&before);
    // The two measurements must enclose this call for their difference to show its effect. They
    // are returned even when trimming is unsupported, and other threads may change the working set
    // in between.
    bool supported = mem_heap_trim();
    mem_process_stats_get(&after);
    lua_createtable(L, 0, 3);
    _cs_set_num(L, "before", (double)before.working_set * _CS_MB);
    _cs_set_num(L, "after", (double)after.working_set * _CS_MB);
    _cs_set_bool(L, "supported", supported);
    return 1;
}

int cb_gpu_stats(lua_State *L)
{
    renderer_gpu_stats_t stats{};
    if (!renderer_gpu_stats_get(&stats)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 32);
    _cs_set_num(L, "cpu_frame", stats.cpu_frame);
    // cpu_frame is in milliseconds, so 16 gives 62.5 frames per second. The test keeps a zero
    // frame time from causing a division by zero and reports 0 instead.
    _cs_set_num(L, "fps", stats.cpu_frame > 0.0f ? 1000.0 / stats.cpu_frame : 0.0);
    // The pass times are left out when they were not measured, so a script can tell "no timing"
    // from a pass that took 0.
    if (stats.has_gpu_times) {
        _cs_set_num(L, "frame", stats.frame);
        _cs_set_num(L, "shadow", stats.shadow);
        _cs_set_num(L, "scene", stats.scene);
        _cs_set_num(L, "clouds", stats.clouds);
        _cs_set_num(L, "fluid_copy", stats.fluid_copy);
        _cs_set_num(L, "fluid_ssr", stats.fluid_ssr);
        _cs_set_num(L, "volumetric", stats.volumetric);
        _cs_set_num(L, "bloom", stats.bloom);
        _cs_set_num(L, "final", stats.final);
    }
    _cs_set_int(L, "chunks", stats.chunks);
    _cs_set_int(L, "mesh_backlog", stats.mesh_backlog);
    _cs_set_int(L, "width", stats.width);
    _cs_set_int(L, "height", stats.height);
    _cs_set_int(L, "msaa", stats.msaa);
    _cs_set_int(L, "msaa_max", stats.msaa_max);
    _cs_set_int(L, "scene_chunks", stats.scene_chunks);
    _cs_set_int(L, "scene_bricks", stats.scene_bricks);
    _cs_set_int(L, "scene_hidden", stats.scene_hidden);
    _cs_set_int(L, "scene_draws", stats.scene_draws);
    _cs_set_int(L, "scene_triangles", stats.scene_triangles);
    // A shadow size of 0 leaves out the whole shadow group rather than reporting zeros.
    if (stats.shadow_dim) {
        _cs_set_int(L, "shadow_dim", stats.shadow_dim);
        _cs_set_num(L, "shadow_extent", stats.shadow_extent);
        _cs_set_int(L, "shadow_chunks", stats.shadow_chunks);
        _cs_set_int(L, "shadow_draws", stats.shadow_draws);
        _cs_set_int(L, "shadow_triangles", stats.shadow_triangles);
    }
    return 1;
}

// --- The world copy ------------------------------------------------------------

int cb_dimension(lua_State *L)
{
    uint16_t dimension = 0;
    if (!cb_client_dim(&dimension)) {
        lua_pushnil(L);
        return 1;
    }
    console_lua_dim_push(L, dimension);
    return 1;
}

int cb_cell_at(lua_State *L)
{
    int32_t cell[3];
    // The result needs no check: a position that cannot be read raises a Lua error and does not
    // come back here.
    cb_cell_arg(L, 1, cell);
    client_network_t *net = cb_net();
    uint64_t word = 0;
    chunk_strata_t strata{};
    if (!net || !client_network_cell_get(net, cell[0], cell[1], cell[2], &word, &strata)) {
        lua_pushnil(L);
        return 1;
    }
    // The cell is packed into 64 bits: the block in bits 0 to 15, paint in 30 to 42, the amount in
    // 51 to 58 and the phase in 62 and 63. The word 0x8000000000000007 is therefore block 7 in
    // phase 2, "gas", unpainted and with amount 0.
    uint16_t block = (uint16_t)(word & 0xFFFFu);
    uint8_t phase = (uint8_t)(word >> 62);
    const block_def_t *def = blocks_def_by_id(block);
    uint16_t dimension = 0;
    cb_client_dim(&dimension);
    uint32_t amount = (uint32_t)((word >> 51) & 0xFFu);
    uint32_t fill;
    // Eight bits cannot hold 256, so amount 0 of a known block means a full cell: 64 stays 64, 0
    // becomes 256, and an unknown block gives 0. The emptiness test has to come first, or an empty
    // cell with amount 0 would be reported as full.
    if (strata.count == 0 && dimension_is_empty(dimension, block, phase))
        fill = 0;
    else
        fill = amount ? amount : def ? 256u : 0u;
    lua_createtable(L, 0, 6);
    _cs_set_str(L, "id", def && def->id ? def->id : "base:void");
    console_lua_layers_push(L, fill);
    lua_setfield(L, -2, "fill");
    _cs_set_str(L, "phase", phase_names[phase & 3]);
    uint16_t paint = (uint16_t)((word >> 30) & 0x1FFFu);
    char color[8];
    // Bit 12 of the paint marks the cell as painted; without it the other twelve bits are ignored
    // and "color" stays absent.
    if ((paint & 0x1000u) && color12_format(paint, color))
        _cs_set_str(L, "color", color);
    lua_createtable(L, strata.count, 0);
    // The second limit keeps the loop inside the runs array even if the count is larger. Without
    // strata "layers" is an empty table, not nil.
    for (uint8_t i = 0; i < strata.count && i < CHUNK_STRATA_MAX; i++) {
        lua_createtable(L, 0, 3);
        _cs_set_str(L, "id", _cs_block_id(strata.runs[i].block));
        console_lua_layers_push(L, strata.runs[i].top);
        lua_setfield(L, -2, "top");
        _cs_set_str(L, "phase", phase_names[strata.runs[i].phase & 3]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "layers");
    _cs_set_num(L, "field", client_network_cell_field_get(net, cell[0], cell[1], cell[2]));
    return 1;
}

// Returns two values, the list of gases and whether the cell is a vacuum. Offline they are an
// empty list and false, so that answer alone does not prove there is no gas.
int cb_gases_at(lua_State *L)
{
    int32_t cell[3];
    cb_cell_arg(L, 1, cell);
    client_network_t *net = cb_net();
    lua_newtable(L);
    uint8_t vacuum = 0;
    if (net) {
        cell_gas_species_t species[CHUNK_GAS_SPECIES_MAX];
        uint8_t count = client_network_gases_get(net, cell[0], cell[1], cell[2], species, &vacuum);
        for (uint8_t i = 0; i < count && i < CHUNK_GAS_SPECIES_MAX; i++) {
            lua_createtable(L, 0, 2);
            _cs_set_str(L, "id", _cs_block_id(species[i].block));
            console_lua_layers_push(L, species[i].amount);
            lua_setfield(L, -2, "quantity");
            lua_rawseti(L, -2, i + 1);
        }
    }
    lua_pushboolean(L, vacuum != 0);
    return 2;
}

// The cell, redirected to its multiblock's master when the client knows one.
static void _cs_master(client_network_t *net, int32_t cell[3])
{
    client_multiblock_t multiblock{};
    // When nothing is found the cell stays as given, so ordinary blocks pass through unchanged.
    // Opening, viewing and closing all go through here, which makes every cell of one multiblock
    // lead to the same view.
    if (net && client_network_multiblock_get(net, cell[0], cell[1], cell[2], &multiblock))
        cell[0] = multiblock.master_x, cell[1] = multiblock.master_y, cell[2] = multiblock.master_z;
}

int cb_multiblock_at(lua_State *L)
{
    int32_t cell[3];
    cb_cell_arg(L, 1, cell);
    client_network_t *net = cb_net();
    client_multiblock_t multiblock{};
    if (!net || !client_network_multiblock_get(net, cell[0], cell[1], cell[2], &multiblock)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    _cs_set_str(L, "pattern", multiblock.pattern ? multiblock.pattern : "");
    _cs_set_int(L, "rotation", multiblock.rotation);
    lua_createtable(L, 0, 3);
    _cs_set_int(L, "x", multiblock.master_x);
    _cs_set_int(L, "y", multiblock.master_y);
    _cs_set_int(L, "z", multiblock.master_z);
    lua_setfield(L, -2, "master");
    // Compares with the cell that was asked for, which is why this function does not redirect it
    // through _cs_master first.
    _cs_set_bool(L, "is_master", multiblock.master_x == cell[0] && multiblock.master_y == cell[1] &&
                                     multiblock.master_z == cell[2]);
    return 1;
}

// Chunks are 64 blocks wide. Floor keeps negative cells in the right chunk: 63 gives 0, 64 gives
// 1, -1 gives -1 and -65 gives -2. A double holds every int32_t exactly, so the division loses
// nothing that matters.
static int32_t _cs_chunk(int32_t block) { return (int32_t)std::floor((double)block / 64.0); }

int cb_request_chunks(lua_State *L)
{
    int32_t cell[3];
    cb_cell_arg(L, 1, cell);
    lua_Integer radius = luaL_optinteger(L, 2, 1);
    client_network_t *net = cb_net();
    // The radius is counted in chunks around the cell's own chunk. The number returned comes from
    // the session, and is 0 when there is none.
    uint32_t asked = net ? client_network_chunks_request(net, _cs_chunk(cell[0]), _cs_chunk(cell[1]),
                                                         _cs_chunk(cell[2]), (int32_t)radius)
                         : 0;
    lua_pushinteger(L, asked);
    return 1;
}

int cb_chunks_loaded(lua_State *L)
{
    int32_t cell[3];
    cb_cell_arg(L, 1, cell);
    lua_Integer radius = luaL_optinteger(L, 2, 1);
    client_network_t *net = cb_net();
    lua_pushboolean(L, net && client_network_chunks_loaded(net, _cs_chunk(cell[0]), _cs_chunk(cell[1]),
                                                           _cs_chunk(cell[2]), (int32_t)radius));
    return 1;
}

// Works by polling. A call may send a query but does not wait for it, so the first call for a cell
// usually gives nil and a later one finds the reply. Callers are expected to ask again for as long
// as they want the values.
int cb_block_physics(lua_State *L)
{
    int32_t cell[3];
    cb_cell_arg(L, 1, cell);
    client_network_t *net = cb_net();
    uint16_t dimension = 0;
    if (!net || !cb_client_dim(&dimension)) {
        lua_pushnil(L);
        return 1;
    }
    uint64_t now = time_monotonic_ms_get();
    bool same = g_lx.load() == cell[0] && g_ly.load() == cell[1] && g_lz.load() == cell[2];
    // A new cell is asked for at once, the same one at most every 250 ms. Calls for one cell at
    // 1000, 1100 and 1250 ms send queries at 1000 and 1250. In between, the latest reply is
    // returned again.
    if (!same || now - g_last_ms.load() >= 250) {
        g_lx.store(cell[0]), g_ly.store(cell[1]), g_lz.store(cell[2]);
        g_last_ms.store(now);
        client_network_block_physics_query(net, dimension, cell[0], cell[1], cell[2]);
    }
    static thread_local packet_block_physics_response_t reply;
    // The session hands out one reply, which may still belong to a cell asked for earlier. The
    // coordinates are compared so that its values are not passed off as those of this cell.
    if (!client_network_block_physics_get(net, &reply) || reply.x != cell[0] || reply.y != cell[1] ||
        reply.z != cell[2]) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 14);
    _cs_set_bool(L, "has_data", reply.valid);
    _cs_set_bool(L, "awake", reply.awake);
    _cs_set_int(L, "phase", reply.phase);
    // The reply is in kelvin and Lua gets degrees Celsius: 293.15 becomes 20.
    _cs_set_num(L, "temperature", reply.temperature - 273.15);
    _cs_set_num(L, "pressure", reply.pressure);
    _cs_set_num(L, "mass", reply.mass);
    _cs_set_num(L, "heat_capacity", reply.heat_capacity);
    _cs_set_num(L, "latent_j", reply.latent_banked);
    _cs_set_num(L, "latent_need_j", reply.latent_needed);
    status_list_t list{};
    // The count comes from the reply, so it is limited before it sets the length of the copy
    // below.
    list.count = reply.status_count < PACKET_STATUSES_MAX ? reply.status_count : PACKET_STATUSES_MAX;
    memcpy(list.entries, reply.statuses, sizeof(status_entry_t) * list.count);
    status_list_lua_push(L, &list);
    lua_setfield(L, -2, "status");
    // Only 1 and 2 have a name; for any other value "support" is left out, so a script sees nil.
    if (reply.support == 1 || reply.support == 2)
        _cs_set_str(L, "support", reply.support == 1 ? "supported" : "unsupported");
    _cs_set_int(L, "support_reach", reply.support_reach);
    // The text is ended by force before it is read as a C string. An empty one gives no "entity"
    // field.
    reply.tooltip[sizeof reply.tooltip - 1] = 0;
    if (reply.tooltip[0])
        _cs_set_str(L, "entity", reply.tooltip);
    return 1;
}

// --- Block-entity views --------------------------------------------------------

int cb_block_entity_open(lua_State *L)
{
    int32_t cell[3];
    cb_cell_arg(L, 1, cell);
    const char *hand = luaL_optstring(L, 2, "right");
    // "none" is sent as 255 and "left" as 0. Everything else, including a misspelt name, counts as
    // the right hand and is sent as 1.
    uint8_t byte = strcmp(hand, "none") == 0 ? 255 : strcmp(hand, "left") == 0 ? 0 : 1;
    client_network_t *net = cb_net();
    uint16_t dimension = 0;
    cb_client_dim(&dimension);
    // Must come before the open call, so that the request names the master cell and later lookups
    // through any other member find the same view.
    _cs_master(net, cell);
    lua_pushboolean(L, net && client_network_block_entity_open(net, dimension, cell[0], cell[1], cell[2], byte));
    return 1;
}

int cb_block_entity_view(lua_State *L)
{
    client_network_t *net = cb_net();
    client_block_entity_cell_t cell{};
    // Without a position the session gets a null cell and chooses the view itself; with one, the
    // cell is redirected to its master just as when it was opened.
    bool given = !lua_isnoneornil(L, 1);
    if (given) {
        int32_t xyz[3];
        cb_cell_arg(L, 1, xyz);
        _cs_master(net, xyz);
        cb_client_dim(&cell.dimension);
        cell.x = xyz[0], cell.y = xyz[1], cell.z = xyz[2];
    }
    if (!net) {
        lua_pushnil(L);
        return 1;
    }
    uint32_t generation = 0;
    uint8_t gone = 0;
    char *json = client_network_block_entity_view_copy(net, given ? &cell : nullptr, &generation, &gone);
    // A view that is gone still gives a table, with empty "json" and "gone" set, so a script can
    // learn that it ended. Nil means that there is neither data nor such a notice.
    if (!json && !gone) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 3);
    _cs_set_str(L, "json", json ? json : "");
    _cs_set_int(L, "gen", generation);
    _cs_set_bool(L, "gone", gone != 0);
    // The copy belongs to this function. It can be freed here because lua_pushstring has already
    // made Lua's own copy of the text.
    mem_free_q(json);
    return 1;
}

int cb_block_entity_close(lua_State *L)
{
    client_network_t *net = cb_net();
    // No argument passes a null cell instead of a position. This case is handled first because
    // cb_cell_arg would raise an error on a missing position.
    if (lua_isnoneornil(L, 1)) {
        if (net)
            client_network_block_entity_close(net, nullptr);
        return 0;
    }
    int32_t xyz[3];
    cb_cell_arg(L, 1, xyz);
    _cs_master(net, xyz);
    client_block_entity_cell_t cell{};
    cb_client_dim(&cell.dimension);
    cell.x = xyz[0], cell.y = xyz[1], cell.z = xyz[2];
    if (net)
        client_network_block_entity_close(net, &cell);
    return 0;
}

int cb_block_entity_views(lua_State *L)
{
    client_network_t *net = cb_net();
    client_block_entity_cell_t cells[8];
    int32_t count = net ? client_network_block_entity_views_get(net, cells, 8) : 0;
    lua_createtable(L, count > 0 ? count : 0, 0);
    // Both limits are needed: the count says how many cells were reported, and 8 is the size of
    // the local array. A negative count skips the loop and gives an empty table.
    for (int32_t i = 0; i < count && i < 8; i++) {
        lua_createtable(L, 0, 3);
        _cs_set_int(L, "x", cells[i].x);
        _cs_set_int(L, "y", cells[i].y);
        _cs_set_int(L, "z", cells[i].z);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}
