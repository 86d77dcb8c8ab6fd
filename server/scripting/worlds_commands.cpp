// Worlds, WorldObject and DimensionObject for the server's console sessions.
// Objects are plain tables rebuilt on each call; a DimensionObject finds its
// dimension anew from its `id` on every method call.
#include "server/scripting/worlds_commands.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/climates.h"
#include "content/multiblocks.h"
#include "content/item_state.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "engine/console.h"
#include "engine/json.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "net/packets_edit.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "server/program/simulation.h"
#include "server/scripting/block_bindings.h"
#include "server/scripting/electric_bindings.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/lua_fields.h"
#include "server/scripting/worlds_commands_motion.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_sim.h"
#include "world/climate_map.h"
#include "world/console_lua_world.h"
#include "world/dimensions.h"
#include "world/worlds.h"

// Counted in cells with both corners included, so a 16x16x16 box is exactly 4096 and passes, while
// one more layer raises an error.
#define _WC_GET_BLOCKS_MAX 4096
// Shared by fillBlock and setBlocks. For a structure only the characters that are not spaces
// count, so a sparse structure may span far more cells than this.
#define _WC_FILL_MAX 65536
// Script edits waiting on the high queue past which a bulk call is refused:
// a script loop must not grow the queue without bound.
#define _WC_QUEUE_MAX 1048576ull
#define _WC_QUEUE_ENV "MAPLORN_TEST_EDIT_QUEUE_MAX"
#define _WC_NOT_DIM "not a dimension of the open world (call it as dim:method(...))"

// LuaJIT's error formatter knows no 64-bit conversions.
static int _wc_error_big(lua_State *L, const char *format, long long a, long long b)
{
    // Longer messages are cut at 159 characters. The finished text goes to Lua through "%s", so a
    // percent sign inside it is not read as a conversion again. luaL_error does not return; the
    // int result only lets callers write `return _wc_error_big(...)`.
    char text[160];
    snprintf(text, sizeof(text), format, a, b);
    return luaL_error(L, "%s", text);
}

// The environment is read again on each call. An unset variable, a zero or text without leading
// digits gives 0 from the parse, which selects the built-in bound, so a bound of zero cannot be
// asked for.
static uint64_t _wc_queue_max(void)
{
    const char *knob = getenv(_WC_QUEUE_ENV);
    const unsigned long long value = knob ? strtoull(knob, nullptr, 10) : 0;
    return value ? (uint64_t)value : _WC_QUEUE_MAX;
}

// Raises before anything is queued when adding count would pass the bound.
static void _wc_queue_room(lua_State *L, const char *name, uint64_t count)
{
    // A sum equal to the bound still passes: with the default bound and 1048000 edits waiting, a
    // call for 576 cells goes through and one for 577 raises. fillBlock and setBlocks ask here;
    // the single-cell calls queue without asking.
    const uint64_t waiting = world_service_edit_queue_high(), max = _wc_queue_max();
    if (waiting + count > max)
    {
        // The message is built in two steps: the method name goes in here, and each doubled
        // percent sign comes out as a plain %lld for _wc_error_big to fill with the two counts.
        char format[96];
        snprintf(format, sizeof(format), "%s: queue full (%%lld edits waiting, max %%lld)", name);
        _wc_error_big(L, format, (long long)waiting, (long long)max);
    }
}

static void _wc_field_string(lua_State *L, const char *key, const char *value)
{
    // Pushing a null string would put nil on the stack, and storing nil leaves the key out of the
    // table. The empty string keeps the field present for scripts.
    lua_pushstring(L, value ? value : "");
    lua_setfield(L, -2, key);
}

static void _wc_field_integer(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

// ---- DimensionObject ----

uint16_t wc_self_dim(lua_State *L)
{
    // Every method starts here, because a script may call one with any value as self, for example
    // dim.getBlock(pos) with a dot. The index is good only for the current call, so no method
    // keeps it in the table.
    uint16_t index = 0;
    bool ok = false;
    if (lua_istable(L, 1)) {
        lua_getfield(L, 1, "id");
        ok = lua_type(L, -1) == LUA_TSTRING && dimension_index_find(lua_tostring(L, -1), &index);
        lua_pop(L, 1);
        world_entry_t *world = worlds_get();
        // Finding the id is not enough: the index must also lie within the open world's
        // dimensions, since it is used to address that world's array and chunks. With no world
        // open the call raises as well.
        ok = ok && world && index < world->dimension_count;
    }
    if (!ok)
        luaL_error(L, _WC_NOT_DIM);
    return index;
}

// Null when no world is open, when the world has no definitions or when the index is past the end.
// Callers must keep their fallbacks for that: a default day length, no year, no season, a spawn at
// 0,0,0.
static const world_dimension_t *_wc_dim_def(uint16_t dimension)
{
    world_entry_t *world = worlds_get();
    return world && world->dimensions && dimension < world->dimension_count ? &world->dimensions[dimension]
                                                                           : nullptr;
}

// Returns only with the cell filled in, since luaL_error leaves the calling method at once;
// callers therefore need no check of their own. The error text names the method for the script's
// author.
static void _wc_cell(lua_State *L, int idx, uint16_t dimension, int32_t cell[3], const char *error)
{
    if (!lua_istable(L, idx) || !console_lua_pos_get_block_in(L, idx, cell, dimension))
        luaL_error(L, "%s", error);
}

// Two corners to the low corner, the high corner and the cell count.
static int64_t _wc_box(lua_State *L, int idx, uint16_t dimension, int32_t lo[3], int32_t hi[3], const char *error)
{
    // The corners may come in any order and are sorted axis by axis, so callers can loop from lo
    // to hi. Corners with y 5 and y 3 give lo 3, hi 5 and a height of 3.
    int32_t a[3], b[3];
    if (!lua_istable(L, idx) || !lua_istable(L, idx + 1) || !console_lua_pos_get_block_in(L, idx, a, dimension) ||
        !console_lua_pos_get_block_in(L, idx + 1, b, dimension))
        luaL_error(L, "%s", error);
    int64_t count = 1;
    for (int i = 0; i < 3; i++) {
        lo[i] = a[i] < b[i] ? a[i] : b[i];
        hi[i] = a[i] < b[i] ? b[i] : a[i];
        // Both ends belong to the box, hence the + 1. The subtraction is widened first because the
        // distance between two 32-bit coordinates may not fit in 32 bits.
        count *= (int64_t)hi[i] - lo[i] + 1;
    }
    return count;
}

// What a blockState table gives a set edit.
struct _wc_state_t {
    uint16_t paint;
    float temperature;
    // Held as read from the script and not yet packed, because setBlocks may still turn it with
    // the structure before _wc_set_action packs it for the block and shape.
    uint8_t turn;
    // Either 0 or 1; it ends up as bit 0x20 of the action's orientation byte.
    uint8_t snap;
    uint8_t shape;
    // Holds the entries of the `status` table and, when `frozen` is given, one more entry made
    // from its mask. Batches point into this list, so the state must outlive them.
    status_list_t statuses;
};

// Anything but a table, such as an omitted argument, gives an all-zero state, so callers pass
// optional arguments straight in. Bad `frozen` input can raise from here, which is why callers
// read the state before they queue edits or open a batch.
static _wc_state_t _wc_state_read(lua_State *L, int idx)
{
    _wc_state_t state{};
    if (!lua_istable(L, idx))
        return state;
    // The reads below push values, which would make a negative index point at something else. With
    // 7 values on the stack, -1 becomes 7 and stays valid; setBlocks relies on this.
    if (idx < 0)
        idx = lua_gettop(L) + idx + 1;
    state.paint = console_lua_props_color(L, idx);
    state.temperature = console_lua_props_temperature(L, idx);
    state.turn = console_lua_props_orientation(L, idx);
    state.snap = console_lua_props_flag(L, idx, "snap") ? 1 : 0;
    lua_getfield(L, idx, "shape");
    if (lua_type(L, -1) == LUA_TSTRING) {
        const uint32_t shape = shapes_id_get(lua_tostring(L, -1));
        // The field is one byte wide. An id that does not fit becomes shape 0 instead of being cut
        // down: 257 would otherwise turn into shape 1, an unrelated one.
        state.shape = shape <= 255u ? (uint8_t)shape : 0;
    }
    lua_pop(L, 1);
    lua_getfield(L, idx, "status");
    if (lua_istable(L, -1))
        status_list_lua_read(L, lua_gettop(L), &state.statuses);
    lua_pop(L, 1);
    lua_getfield(L, idx, "frozen");
    // Read after `status` so that its entry joins the list already filled from there. An absent
    // field gives mask 0, and a zero mask adds no entry at all.
    const uint32_t mask = lua_isnil(L, -1) ? 0 : status_frozen_lua_read(L, lua_gettop(L));
    lua_pop(L, 1);
    if (mask) {
        const uint16_t frozen = status_frozen_id();
        // Id 0 stands for a status that is not registered. Raising here keeps a script from losing
        // its frozen state without notice.
        if (frozen == 0)
            luaL_error(L, "frozen: the base:frozen status is not registered");
        status_entry_t entry{};
        entry.status = frozen;
        entry.value = (float)mask;
        if (!status_list_set(&state.statuses, entry))
            luaL_error(L, "frozen: the cell's status list is full");
    }
    return state;
}

// The turn is a parameter of its own, not taken from the state, so that setBlocks can hand in a
// turned copy while the key's state stays as the script gave it. The coordinates are left at zero
// for _wc_queue or _wc_batch_add to fill.
static packet_block_action_t _wc_set_action(uint16_t block, const _wc_state_t &state, uint8_t turn, bool replace)
{
    packet_block_action_t action{};
    // Kind 0 sets a block; the clear calls use kind 1.
    action.kind = 0;
    action.block = block;
    action.shape = state.shape;
    // The low five bits carry the packed orientation and 0x20 the snap flag. A packed value of 3
    // with snap gives 0x23; the mask keeps the packed part from touching the flag.
    action.orientation = (uint8_t)((blocks_orient_pack(block, state.shape, turn) & 0x1Fu) | (state.snap ? 0x20u : 0u));
    action.paint = state.paint;
    action.temperature = state.temperature;
    action.force = replace ? 1 : 0;
    return action;
}

// The action is taken by value, so the caller's copy keeps its own coordinates. An empty status
// list is passed on as null, the same form a clear uses.
static void _wc_queue(uint16_t dimension, packet_block_action_t action, int32_t x, int32_t y, int32_t z,
                      const status_list_t *statuses = nullptr)
{
    action.x = x, action.y = y, action.z = z;
    world_service_block_action_sync_statuses(dimension, &action, statuses && statuses->count ? statuses : nullptr);
}

// Bulk edits go to the queue in batches sharing one status list, so that the
// world service can keep the cells of one chunk as one compact entry.
#define _WC_BATCH_MAX 4096u

// Life cycle: open, any number of adds, then one close. Edits leave in the order they were added,
// so a later edit of the same cell is also queued later.
struct _wc_batch_t {
    uint16_t dimension;
    // Borrowed from the caller and compared by address, not by content. The list must stay in
    // place, unchanged, until the flush that sends it.
    const status_list_t *statuses;
    packet_block_action_t *actions; // _WC_BATCH_MAX, or NULL: one cell at a time
    uint32_t count;
};

// Nothing between this and _wc_batch_close may raise a Lua error on purpose: the jump would skip
// the close, leaking the buffer and dropping the edits still in it. That is why both callers
// finish their checks first.
static _wc_batch_t _wc_batch_open(uint16_t dimension)
{
    _wc_batch_t batch{};
    batch.dimension = dimension;
    // A failed allocation is no error here. The null buffer makes _wc_batch_add send each cell by
    // itself, which is slower but queues the same edits.
    batch.actions = (packet_block_action_t *)mem_alloc_q(_WC_BATCH_MAX * sizeof(packet_block_action_t));
    return batch;
}

static void _wc_batch_flush(_wc_batch_t *batch)
{
    if (batch->count)
        world_service_block_actions_sync(batch->dimension, batch->actions, batch->count, batch->statuses);
    // Setting the count back to zero makes the buffer ready for refilling; an empty batch sends
    // nothing, so flushing twice is harmless.
    batch->count = 0;
}

static void _wc_batch_add(_wc_batch_t *batch, packet_block_action_t action, int32_t x, int32_t y, int32_t z,
                          const status_list_t *statuses)
{
    action.x = x, action.y = y, action.z = z;
    if (statuses && statuses->count == 0)
        statuses = nullptr; // keys without statuses share a batch
    if (!batch->actions) {
        world_service_block_actions_sync(batch->dimension, &action, 1, statuses);
        return;
    }
    // One batch carries one status list, so a change of list ends it, as does a full buffer. This
    // must come before the new list is stored below, or the waiting cells would go out with the
    // wrong statuses. A plain fill of 10000 cells leaves as batches of 4096, 4096 and 1808.
    if (batch->count && (statuses != batch->statuses || batch->count == _WC_BATCH_MAX))
        _wc_batch_flush(batch);
    batch->statuses = statuses;
    batch->actions[batch->count++] = action;
}

// The flush sends the remainder that never filled a buffer; without it the tail of each bulk edit
// would be lost. In the mode without a buffer the count stays 0 and there is nothing left to send.
static void _wc_batch_close(_wc_batch_t *batch)
{
    _wc_batch_flush(batch);
    mem_free(batch->actions);
    batch->actions = nullptr;
}

static int _dim_get_block(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wc_cell(L, 2, dimension, cell, "getBlock: needs a {x,y,z} position");
    block_bindings_push(L, dimension, cell[0], cell[1], cell[2]);
    return 1;
}

static int _dim_get_blocks(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t lo[3], hi[3];
    const int64_t count = _wc_box(L, 2, dimension, lo, hi, "getBlocks: needs two {x,y,z} positions");
    // Checked before the vectors below are sized, so a huge box costs no memory.
    if (count > _WC_GET_BLOCKS_MAX)
        _wc_error_big(L, "getBlocks: region too large (%lld cells, max %lld)", count, _WC_GET_BLOCKS_MAX);
    // The whole box is read under one hold of the lock before any object is
    // made: the objects cost more than the reads and need no lock.
    std::vector<ws_block_view_t> views((size_t)count);
    // One byte per cell tells whether that cell could be read; its view counts only when the byte
    // is not zero.
    std::vector<uint8_t> read((size_t)count);
    world_service_block_read_box(dimension, lo, hi, views.data(), read.data());
    lua_createtable(L, (int)count, 0);
    const int out = lua_gettop(L);
    // The objects share their keys, metatable and id strings.
    block_bindings_batch_t batch{};
    block_bindings_batch_begin(L, dimension, &batch);
    int n = 0;
    for (int32_t y = lo[1]; y <= hi[1]; y++)
        for (int32_t z = lo[2]; z <= hi[2]; z++)
            for (int32_t x = lo[0]; x <= hi[0]; x++) {
                // Counts unread cells too, so an index always names the same place in the box: x
                // runs fastest, then z, then y. In a 2x2x2 box the cell one step along x and one
                // along z from the low corner is entry 4. Unread cells stay nil, so scripts should
                // not rely on the table's length.
                n++;
                if (!read[(size_t)n - 1])
                    continue;
                block_bindings_push_batched(L, &batch, x, y, z, views[(size_t)n - 1]);
                lua_rawseti(L, out, n);
            }
    block_bindings_batch_end(L, &batch);
    return 1;
}

static int _dim_surface(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    double x = 0, z = 0;
    // Starts as this dimension, so the comparison below fails only when reading the position put
    // another one in.
    uint16_t named = dimension;
    if (!lua_istable(L, 2) || !console_lua_column_get(L, 2, &x, &z, &named))
        luaL_error(L, "surface: needs a {x,[y,]z} position");
    if (named != dimension)
        luaL_error(L, "surface: the position is in another dimension");
    // The search starts at y 320 unless the position carries a height, in which case it starts
    // there and looks downwards.
    int32_t from = 320;
    lua_getfield(L, 2, "y");
    if (lua_type(L, -1) != LUA_TNUMBER) {
        // The first value is popped before slot 2 is read, so exactly one value is on the stack
        // either way and the single pop further down balances both paths.
        lua_pop(L, 1);
        lua_rawgeti(L, 2, 2);
    }
    double at[3] = {x, 0.0, z};
    if (lua_type(L, -1) == LUA_TNUMBER)
        at[1] = lua_tonumber(L, -1);
    // Must run before the floor casts below: converting a double outside the 32-bit range to an
    // integer is undefined. Without a given height, y is checked as 0.
    lua_pos_check(L, at, LUA_POS_CELL_LIMIT, "surface");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double y = std::floor(at[1]);
        // Clamped to the search range: 1000 becomes 320, 64.7 becomes 64, and anything below -256
        // becomes -257, which marks a start under the lowest cell and gives nil without a search.
        from = y > 320.0 ? 320 : y < -256.0 ? -257 : (int32_t)y;
    }
    lua_pop(L, 1);
    int32_t top = 0;
    if (from < -256 ||
        !world_service_column_top(dimension, (int32_t)std::floor(x), (int32_t)std::floor(z), from, -256, &top))
        lua_pushnil(L);
    else
        lua_pushinteger(L, top);
    return 1;
}

// Block and state are resolved before the edit is queued, so a bad argument changes nothing. The
// true result means the edit was queued; a getBlock right after may still show the old cell.
static int _dim_set(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wc_cell(L, 2, dimension, cell, "setBlock: needs a {x,y,z} position");
    const uint16_t block = bb_resolve_block(L, 3);
    const _wc_state_t state = _wc_state_read(L, 4);
    _wc_queue(dimension, _wc_set_action(block, state, state.turn, lua_toboolean(L, 5) != 0), cell[0], cell[1],
              cell[2], &state.statuses);
    lua_pushboolean(L, 1);
    return 1;
}

static int _dim_fill(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t lo[3], hi[3];
    const int64_t count = _wc_box(L, 2, dimension, lo, hi, "fillBlock: needs two {x,y,z} positions");
    const uint16_t block = bb_resolve_block(L, 4);
    const _wc_state_t state = _wc_state_read(L, 5);
    if (count > _WC_FILL_MAX)
        _wc_error_big(L, "fillBlock: region too large (%lld cells, max %lld)", count, _WC_FILL_MAX);
    // With the size check above, this makes the call all or nothing: either an error with no cell
    // queued, or the whole box handed to the queue.
    _wc_queue_room(L, "fillBlock", (uint64_t)count);
    const packet_block_action_t action = _wc_set_action(block, state, state.turn, lua_toboolean(L, 6) != 0);
    _wc_batch_t batch = _wc_batch_open(dimension);
    // Each add passes the same action and the same status list address, so only a full buffer ends
    // a batch: the largest box of 65536 cells makes 16 of them.
    for (int32_t y = lo[1]; y <= hi[1]; y++)
        for (int32_t z = lo[2]; z <= hi[2]; z++)
            for (int32_t x = lo[0]; x <= hi[0]; x++)
                _wc_batch_add(&batch, action, x, y, z, &state.statuses);
    _wc_batch_close(&batch);
    // The number of cells queued, not of cells that will differ afterwards.
    lua_pushinteger(L, count);
    return 1;
}

static int _dim_clear(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wc_cell(L, 2, dimension, cell, "clearBlock: needs a {x,y,z} position");
    packet_block_action_t action{};
    // Kind 1 clears the cell. The remaining fields stay zero because a clear names no block, and
    // no status list goes with it.
    action.kind = 1;
    _wc_queue(dimension, action, cell[0], cell[1], cell[2]);
    lua_pushboolean(L, 1);
    return 1;
}

// One key character of a structure.
struct _wc_key_t {
    // Tells a character the script defined from the untouched entries of the 256-entry table.
    bool used;
    bool clear;
    uint16_t block;
    _wc_state_t state;
    // Starts as the call's `replace` option; a third element in the key entry overrides it, even
    // with false.
    bool replace;
};

// Works in two passes over the layers. The first checks each row and character and counts the
// cells, the second queues them, so a faulty structure raises before any edit is made. A new check
// belongs in the first pass, before the batch is opened.
static int _dim_set_blocks(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t origin[3];
    _wc_cell(L, 2, dimension, origin, "setBlocks: needs a {x,y,z} origin");
    luaL_checktype(L, 3, LUA_TTABLE);
    uint8_t rotation = 0;
    bool replace = false;
    if (lua_istable(L, 4)) {
        lua_getfield(L, 4, "rotation");
        // Quarter turns, wrapped into 0..3 by keeping the low two bits: 5 becomes 1 and -1 becomes
        // 3. Anything that is not a number means no rotation.
        rotation = (uint8_t)((uint64_t)(lua_isnumber(L, -1) ? (int64_t)lua_tointeger(L, -1) : 0) & 3u);
        lua_pop(L, 1);
        lua_getfield(L, 4, "replace");
        replace = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    std::vector<_wc_key_t> keys;
    try {
        // One entry for each byte value, so looking up a character is a plain index and cannot run
        // past the end. The vector keeps this size, so addresses of the status lists inside it
        // stay valid while the batch uses them.
        keys.assign(256, _wc_key_t{});
    } catch (...) {
        return luaL_error(L, "setBlocks: out of memory");
    }
    lua_getfield(L, 3, "key");
    if (!lua_istable(L, -1))
        return luaL_error(L, "setBlocks: needs a `key` table");
    const int key_table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, key_table)) {
        size_t len = 0;
        // The type is tested first because lua_tolstring turns a number key into a string in
        // place, which would confuse the following lua_next.
        const char *name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &len) : nullptr;
        // The length is in bytes, so a character that takes several bytes in UTF-8 is refused. The
        // space is reserved for cells the structure leaves alone.
        if (!name || len != 1 || name[0] == ' ')
            return luaL_error(L, "setBlocks: key entries are single chars (not a space)");
        // The cast to unsigned matters where char is signed: bytes above 127 would give a negative
        // index.
        _wc_key_t &key = keys[(uint8_t)name[0]];
        key = _wc_key_t{};
        key.used = true;
        key.replace = replace;
        const int value = lua_gettop(L);
        // Tested before the general string case, so the word is never looked up as a block id.
        if (lua_type(L, value) == LUA_TSTRING && strcmp(lua_tostring(L, value), "clear") == 0) {
            key.clear = true;
        } else if (lua_type(L, value) == LUA_TSTRING) {
            key.block = bb_resolve_block(L, value);
        } else if (lua_istable(L, value)) {
            // The three elements are pushed one after another and removed together by the pop of 3
            // below. `value` is an absolute index, so it still finds the entry while the stack
            // grows.
            lua_rawgeti(L, value, 1);
            if (lua_type(L, -1) != LUA_TSTRING)
                return luaL_error(L, "setBlocks: key '%c' must be a block id, \"clear\" or { id, blockState, replace }",
                                  name[0]);
            key.block = bb_resolve_block(L, lua_gettop(L));
            lua_rawgeti(L, value, 2);
            key.state = _wc_state_read(L, -1);
            lua_rawgeti(L, value, 3);
            // Only nil keeps the call's default; an explicit false switches replacing off for this
            // character.
            if (!lua_isnil(L, -1))
                key.replace = lua_toboolean(L, -1) != 0;
            lua_pop(L, 3);
        } else {
            return luaL_error(L, "setBlocks: key '%c' must be a block id, \"clear\" or { id, blockState, replace }",
                              name[0]);
        }
        // Removes the value but leaves the key, which lua_next needs to find the next entry.
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    lua_getfield(L, 3, "layers");
    if (!lua_istable(L, -1))
        return luaL_error(L, "setBlocks: needs a `layers` table");
    const int layers = lua_gettop(L);
    const int layer_count = (int)lua_objlen(L, layers);
    long long count = 0;
    for (int i = 1; i <= layer_count; i++) {
        lua_rawgeti(L, layers, i);
        // An entry that is not a table adds no cells but still takes up its height, so `false` can
        // stand for an empty layer.
        if (lua_istable(L, -1)) {
            const int rows = (int)lua_objlen(L, -1);
            for (int r = 1; r <= rows; r++) {
                lua_rawgeti(L, -1, r);
                if (lua_type(L, -1) != LUA_TSTRING)
                    return luaL_error(L, "setBlocks: layer %d row %d is not a string", i, r);
                size_t len = 0;
                const char *row = lua_tolstring(L, -1, &len);
                for (size_t c = 0; c < len; c++) {
                    if (row[c] == ' ')
                        continue;
                    if (!keys[(uint8_t)row[c]].used)
                        return luaL_error(L, "setBlocks: '%c' (layer %d row %d) is not in the key", row[c], i, r);
                    count++;
                }
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    if (count > _WC_FILL_MAX)
        return _wc_error_big(L, "setBlocks: structure too large (%lld cells, max %lld)", count, _WC_FILL_MAX);
    _wc_queue_room(L, "setBlocks", (uint64_t)count);

    // The vertical axis, about which each block's own orientation is turned.
    static const int8_t up[3] = {0, 1, 0};
    _wc_batch_t batch = _wc_batch_open(dimension);
    for (int i = 1; i <= layer_count; i++) {
        lua_rawgeti(L, layers, i);
        if (lua_istable(L, -1)) {
            const int rows = (int)lua_objlen(L, -1);
            for (int r = 1; r <= rows; r++) {
                lua_rawgeti(L, -1, r);
                // The first pass already refused rows that are not strings, so this yields a valid
                // pointer. It stays valid because the row remains on the stack until the pop after
                // the inner loop.
                size_t len = 0;
                const char *row = lua_tolstring(L, -1, &len);
                for (size_t c = 0; c < len; c++) {
                    if (row[c] == ' ')
                        continue;
                    const _wc_key_t &key = keys[(uint8_t)row[c]];
                    int32_t dx = 0, dz = 0;
                    // Before turning, the column within the row is the x offset and the row number
                    // the z offset, both from 0. The result is relative to the origin, so the
                    // structure turns about its origin cell.
                    multiblock_rotate(rotation, (int32_t)c, r - 1, &dx, &dz);
                    packet_block_action_t action{};
                    if (key.clear) {
                        action.kind = 1;
                    } else {
                        uint8_t turn = key.state.turn;
                        // The block must turn as far as the structure, or stairs and the like
                        // would face the wrong way. Rotation 3 applies three single quarter turns
                        // to a copy, leaving the key's own turn for its next use.
                        for (uint8_t k = 0; k < rotation; k++)
                            turn = orient_turn(turn, up);
                        action = _wc_set_action(key.block, key.state, turn, key.replace);
                    }
                    // Layers go upwards from the origin: layer 1 lies at the origin's y and layer
                    // 3 two cells higher. Neighbouring characters whose keys carry different
                    // status lists end the batch at each change.
                    _wc_batch_add(&batch, action, origin[0] + dx, origin[1] + i - 1, origin[2] + dz,
                                  key.clear ? nullptr : &key.state.statuses);
                }
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    _wc_batch_close(&batch);
    lua_pushinteger(L, count);
    return 1;
}

static int _dim_add_gas(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wc_cell(L, 2, dimension, cell, "addGas: needs a {x,y,z} position");
    const uint16_t gas = bb_resolve_block(L, 3);
    uint32_t units = 0;
    // The quantity arrives in sixteenths of a layer, and any remainder is refused: 32 units are
    // two layers, 24 would be one and a half.
    if (!console_lua_layers_get(L, 4, &units) || units % 16u)
        return luaL_error(L, "addGas: the quantity is a whole number of layers");
    const float kelvin = lua_istable(L, 5) ? console_lua_props_temperature(L, 5) : 0.0f;
    // A zero gas id, a zero quantity or more than 256 layers (4096 units) gives false, not an
    // error. Unlike the block edits this call is not queued here, so the result tells whether the
    // gas was added.
    const bool ok = gas != 0 && units != 0 && units <= 256u * 16u &&
                    world_service_block_gas_add(dimension, cell[0], cell[1], cell[2], gas, units, kelvin);
    lua_pushboolean(L, ok);
    return 1;
}

static int _dim_vent(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    const uint16_t gas = bb_resolve_block(L, 2);
    uint32_t units = 0;
    if (!console_lua_layers_get(L, 3, &units) || units % 16u)
        return luaL_error(L, "vent: the quantity is a whole number of layers");
    int32_t cell[3];
    const bool at = !lua_isnoneornil(L, 4);
    // The cell is filled only when a position was given; otherwise null is passed on below and the
    // array is never read.
    if (at && (!lua_istable(L, 4) || !console_lua_pos_get_block_in(L, 4, cell, dimension)))
        return luaL_error(L, "vent: the position is a {x,y,z}");
    const bool ok = gas != 0 && units != 0 && world_service_gas_vent(dimension, gas, units, at ? cell : nullptr);
    lua_pushboolean(L, ok);
    return 1;
}

// A network member's reading at pos with the residency of its chunk, nil for none.
template <typename Reading>
static int _dim_member_reading(lua_State *L, const char *name,
                               bool (*read)(uint16_t, int32_t, int32_t, int32_t, Reading *),
                               void (*push)(lua_State *, const Reading *))
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t c[3];
    if (!lua_istable(L, 2) || !console_lua_pos_get_block_in(L, 2, c, dimension))
        return luaL_error(L, "%s: needs a {x,y,z} position", name);
    Reading reading{};
    if (!read(dimension, c[0], c[1], c[2], &reading)) {
        lua_pushnil(L);
        return 1;
    }
    push(L, &reading);
    // Asked separately because a member can have a reading while its chunk is not resident. The
    // push function must leave its table on top of the stack for this field to land in it.
    lua_pushboolean(L, world_service_chunk_resident(dimension, c[0], c[1], c[2]));
    lua_setfield(L, -2, "loaded");
    return 1;
}

static int _dim_kinetic(lua_State *L)
{
    return _dim_member_reading<kinetics_reading_t>(L, "kinetic", world_service_kinetic_read,
                                                   block_bindings_kinetic_push);
}

static int _dim_pipe(lua_State *L)
{
    return _dim_member_reading<pipes_reading_t>(L, "pipe", world_service_pipe_read, block_bindings_pipe_push);
}

static int _dim_physics(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    physics_params_t params;
    if (!world_service_params(dimension, &params)) {
        lua_pushnil(L);
        return 1;
    }
    block_bindings_physics_push(L, &params);
    return 1;
}

static int64_t _wc_day_length(const world_dimension_t *def)
{
    const int64_t length = def ? dimension_day_length_get(def) : 0;
    // The fallback also stands in for a length of zero or less, so the date methods can divide by
    // the result without a check.
    return length > 0 ? length : 1500;
}

static int _dim_to_date(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    const world_dimension_t *def = _wc_dim_def(dimension);
    const uint64_t day_length = (uint64_t)_wc_day_length(def);
    const int64_t year_length_raw = def ? dimension_year_length_get(def) : 0;
    // Zero means the dimension has no year. toDate then reports year 0 and lets day_of_year go on
    // counting days without wrapping; toTick reads dates by the same rule.
    const uint64_t year_length = year_length_raw > 0 ? (uint64_t)year_length_raw : 0;
    const uint64_t tick =
        lua_type(L, 2) == LUA_TNUMBER ? lua_tick_check(L, lua_tonumber(L, 2), "toDate", "tick") : simulation_tick_get();
    // With 1500 ticks a day and 100 days a year, tick 161250 is day 107 with 750 ticks over: year
    // 1, day_of_year 7, time_of_day 0.5.
    const uint64_t day = tick / day_length;
    lua_createtable(L, 0, 7);
    _wc_field_integer(L, "day", (lua_Integer)day);
    _wc_field_integer(L, "year", (lua_Integer)(year_length ? day / year_length : 0));
    _wc_field_integer(L, "day_of_year", (lua_Integer)(year_length ? day % year_length : day));
    lua_pushnumber(L, (double)(tick % day_length) / (double)day_length);
    lua_setfield(L, -2, "time_of_day");
    _wc_field_integer(L, "day_length", (lua_Integer)day_length);
    _wc_field_integer(L, "year_length", (lua_Integer)year_length);
    int32_t index = 0, count = 0;
    dimension_season_info_t info{};
    // Without a season the field is simply absent, so scripts must test for nil.
    if (def && dimension_season_info_get(def, tick, &index, &info, &count)) {
        lua_createtable(L, 0, 10);
        _wc_field_string(L, "id", info.id);
        _wc_field_string(L, "name", info.name_key);
        // Seasons count from 0 inside and from 1 for Lua.
        _wc_field_integer(L, "index", index + 1);
        _wc_field_integer(L, "count", count);
        const std::pair<const char *, float> numbers[] = {
            {"temperature", info.temperature}, {"humidity", info.humidity},
            {"wind", info.wind},               {"precipitation", info.precipitation},
            {"atmospheric_events", info.atmospheric_events}, {"clouds", info.clouds},
        };
        for (const auto &n : numbers) {
            lua_pushnumber(L, n.second);
            lua_setfield(L, -2, n.first);
        }
        lua_setfield(L, -2, "season");
    }
    return 1;
}

// A present date part: a number >= 0 as an integer, at most a tick count.
static bool _wc_date_part(lua_State *L, const char *name, uint64_t *out)
{
    // Reads from the date table, which must be argument 2, and pops the value on both ways out.
    // `out` is left untouched when the part is missing, so the caller's default survives.
    lua_getfield(L, 2, name);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    if (lua_type(L, -1) != LUA_TNUMBER)
        luaL_error(L, "toTick: %s must be a number", name);
    *out = lua_tick_check(L, lua_tonumber(L, -1), "toTick", name);
    lua_pop(L, 1);
    return true;
}

// A date whose tick would pass what a Lua number counts exactly.
static int _wc_date_too_late(lua_State *L)
{
    return luaL_error(L, "toTick: the date lies past tick %s", std::to_string((uint64_t)LUA_NUMBER_TICK_MAX).c_str());
}

// Finds the day first, then the tick within it; parts the script leaves out come from the current
// tick. It is the inverse of toDate and accepts the table that one returns, where `day` alone
// settles the date.
static int _dim_to_tick(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    const world_dimension_t *def = _wc_dim_def(dimension);
    const uint64_t day_length = (uint64_t)_wc_day_length(def);
    const int64_t year_length_raw = def ? dimension_year_length_get(def) : 0;
    const uint64_t year_length = year_length_raw > 0 ? (uint64_t)year_length_raw : 0;
    const uint64_t now = simulation_tick_get();
    uint64_t day = 0;
    // A `day` counted from the start of time wins: year and day_of_year are then neither read nor
    // checked.
    if (!_wc_date_part(L, "day", &day)) {
        day = now / day_length;
        uint64_t year = 0, day_of_year = 0;
        const bool has_year = _wc_date_part(L, "year", &year);
        const bool has_day_of_year = _wc_date_part(L, "day_of_year", &day_of_year);
        // Without a year length only year 0 makes sense, and day_of_year is taken as the absolute
        // day, just as toDate reports it.
        if (year_length == 0) {
            if (has_year && year != 0)
                return luaL_error(L, "toTick: this dimension defines no year (ambience.year_length)");
            if (has_day_of_year)
                day = day_of_year;
        } else {
            // A missing year means the current one. With 100 days a year and today on day 107, {
            // day_of_year = 20 } means year 1 and so day 120.
            if (!has_year)
                year = day / year_length;
            if (has_day_of_year && day_of_year >= year_length)
                return luaL_error(L, "toTick: day_of_year must be in 0..%d", (int)(year_length - 1));
            if (!has_day_of_year)
                day_of_year = day % year_length;
            // Year and day come from the script and may be huge. An unchecked product would wrap
            // round to some small, wrong day.
            if (__builtin_mul_overflow(year, year_length, &day) || __builtin_add_overflow(day, day_of_year, &day))
                return _wc_date_too_late(L);
        }
    }
    lua_getfield(L, 2, "time_of_day");
    uint64_t first = 0, tick = 0;
    // `tick` starts with the current time of day, which stands when time_of_day is missing. The
    // last test leaves room for a whole day after `first`, so any time within that day is still an
    // exact Lua number.
    if (__builtin_mul_overflow(day, day_length, &first) || __builtin_add_overflow(first, now % day_length, &tick) ||
        (double)first > LUA_NUMBER_TICK_MAX - (double)day_length)
        return _wc_date_too_late(L);
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TNUMBER)
            return luaL_error(L, "toTick: time_of_day must be a number");
        const double x = lua_tonumber(L, -1);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(x >= 0.0 && x < 1.0))
            return luaL_error(L, "toTick: time_of_day must be in [0, 1)");
        // Rounding brings back the exact tick from a fraction toDate gave, where cutting off could
        // land one tick early. It can also reach the next day, so it is clamped: with 1500 ticks,
        // 0.9999 gives 1499.85, rounds to 1500 and becomes 1499.
        uint64_t t = (uint64_t)std::llround(x * (double)day_length);
        if (t > day_length - 1)
            t = day_length - 1;
        tick = first + t;
    }
    lua_pop(L, 1);
    lua_pushinteger(L, (lua_Integer)tick);
    return 1;
}

// Edge of one climate map cell in blocks; locate converts with it both ways.
#define _WC_CLIMATE_CELL 64
// Largest search radius in climate cells, not blocks.
#define _WC_LOCATE_MAX 8192

static int _dim_locate(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    const char *type = luaL_checkstring(L, 2);
    if (strcmp(type, "climate") != 0)
        return luaL_error(L, "locate: unknown type '%s' (supported: climate)", type);
    const char *name = luaL_checkstring(L, 3);
    const uint16_t climate = climates_id_get(name);
    // Id 0 is returned for the default climate and for unknown names alike, so only the name can
    // tell them apart.
    if (climate == 0 && strcmp(name, "base:climates/default") != 0)
        return luaL_error(L, "locate: unknown climate '%s'", name);
    climate_map_t *map = world_service_climate_map_get(dimension);
    if (!map) {
        lua_pushnil(L);
        return 1;
    }
    double x = 0, z = 0;
    if (!lua_isnoneornil(L, 4)) {
        uint16_t named = dimension;
        if (!lua_istable(L, 4) || !console_lua_column_get(L, 4, &x, &z, &named))
            return luaL_argerror(L, 4, "position {x,[y,]z} expected");
        if (named != dimension)
            return luaL_error(L, "locate: the position is in another dimension");
        const double at[3] = {x, 0.0, z};
        lua_pos_check(L, at, LUA_POS_CELL_LIMIT, "locate");
    } else {
        // Without a position the search starts at the dimension's spawn, or at 0,0 when the
        // definition is missing.
        double spawn[3] = {0, 0, 0};
        const world_dimension_t *def = _wc_dim_def(dimension);
        if (def)
            dimension_spawn_get(def, spawn);
        x = spawn[0], z = spawn[2];
    }
    const lua_Integer asked = luaL_optinteger(L, 5, 512);
    // Clamped while still a wide integer, before the cast to 32 bits, so a huge request becomes
    // 8192 and not some wrapped number; zero and negative values become 1.
    const int32_t radius = asked < 1 ? 1 : asked > _WC_LOCATE_MAX ? _WC_LOCATE_MAX : (int32_t)asked;
    int32_t cx = 0, cz = 0;
    // Floor, not a plain cast, keeps negative coordinates in the right cell: x = -10 belongs to
    // cell -1, while cutting off the fraction would give 0.
    if (!climate_map_locate(map, climate, (int32_t)std::floor(x / _WC_CLIMATE_CELL),
                            (int32_t)std::floor(z / _WC_CLIMATE_CELL), radius, &cx, &cz)) {
        lua_pushnil(L);
        return 1;
    }
    // The centre of the cell found: cell -1 gives -64 + 32 = -32. The distance below is measured
    // to this point, so it is usually not zero even when the search starts inside the climate
    // asked for.
    const double at_x = (double)cx * _WC_CLIMATE_CELL + _WC_CLIMATE_CELL / 2,
                 at_z = (double)cz * _WC_CLIMATE_CELL + _WC_CLIMATE_CELL / 2;
    lua_createtable(L, 0, 5);
    lua_pushnumber(L, at_x);
    lua_setfield(L, -2, "x");
    lua_pushnumber(L, at_z);
    lua_setfield(L, -2, "z");
    _wc_field_integer(L, "cell_x", cx);
    _wc_field_integer(L, "cell_z", cz);
    lua_pushnumber(L, std::hypot(at_x - x, at_z - z));
    lua_setfield(L, -2, "distance");
    return 1;
}

// Used twice: to document the type and to put the methods on each object. Rows without a function
// describe the plain fields _wc_dim_push sets, so a new field needs a change in both places. The
// all-null row must stay last, as the table is passed without a length.
static const console_member_t _dim_members[] = {
    {"id", nullptr, "DimensionObject.id: its KEY (definition id), what positions name it by"},
    {"name", nullptr, "DimensionObject.name: its folder"},
    {"empty_block", nullptr,
     "DimensionObject.empty_block: its air (the block a clear fills with; \"base:void\" = no medium)"},
    {"getBlock", _dim_get_block, "DimensionObject:getBlock(pos) -> BlockObject: the live cell"},
    {"getBlocks", _dim_get_blocks,
     "DimensionObject:getBlocks(pos1, pos2) -> table: every cell of the box as BlockObjects, one call (max 4096)"},
    {"surface", _dim_surface,
     "DimensionObject:surface(pos) -> integer: the column's topmost non-empty cell y, nil when none"},
    {"setBlock", _dim_set,
     "DimensionObject:setBlock(pos, block[, blockState[, replace]]) -> boolean: set a cell (queued)"},
    {"placementPlan", wb_dim_placement_plan,
     "DimensionObject:placementPlan{block, at, face, look[, eye, hit, alternate, shape]} -> "
     "{x,y,z,orientation,snap,extended,linked}|nil: where a right click would place"},
    {"setBlocks", _dim_set_blocks,
     "DimensionObject:setBlocks(origin, structure[, opts]) -> integer: a { layers, key } structure in one call"},
    {"fillBlock", _dim_fill,
     "DimensionObject:fillBlock(pos1, pos2, block[, blockState[, replace]]) -> integer: set a box (queued)"},
    {"clearBlock", _dim_clear, "DimensionObject:clearBlock(pos) -> boolean: clear a cell to the empty_block (queued)"},
    {"addGas", _dim_add_gas,
     "DimensionObject:addGas(pos, gas, quantity[, blockState]) -> boolean: layers of gas into the cell now (1 = a "
     "cell at 1 atm)"},
    {"vent", _dim_vent,
     "DimensionObject:vent(gas, quantity[, pos]) -> boolean: layers of gas straight into the atmosphere accounts "
     "(with pos, the vapour account of the blob over it)"},
    {"kinetic", _dim_kinetic,
     "DimensionObject:kinetic(pos) -> table: the member's rotation reading (+ loaded), nil for none"},
    {"pipe", _dim_pipe, "DimensionObject:pipe(pos) -> table: the member's pipe network reading (+ loaded), nil for none"},
    {"electric", wb_dim_electric,
     "DimensionObject:electric(pos) -> table: the member's circuit reading (+ loaded), nil for none"},
    {"wires", wb_dim_wires,
     "DimensionObject:wires([pos]) -> table: wire rows { a, ta, b, tb, item, strands, length, temperature, i_dc, "
     "i_ac, power } at pos (all without)"},
    {"wireConnect", wb_dim_wire_connect,
     "DimensionObject:wireConnect(a, ta, b, tb, item) -> boolean, string: lay a wire (or a strand) between two "
     "terminals"},
    {"wireCut", wb_dim_wire_cut,
     "DimensionObject:wireCut(pos, terminal) -> table: take a terminal's newest strand off (its item lands there), "
     "nil for none"},
    {"explode", wb_dim_explode,
     "DimensionObject:explode(pos, joules) -> boolean: a blast at the cell (breaks, cracks, throws)"},
    {"playSound", wb_dim_play_sound,
     "DimensionObject:playSound(pos, sound[, opts]) -> boolean: a positional one-shot for every client in the "
     "dimension (opts: volume, ref_dist, max_dist, channel)"},
    {"items", wb_dim_items,
     "DimensionObject:items([pos[, radius]]) -> table: loose item rows { id, x, y, z, ox, oy, oz, item, count, ... }"},
    {"spawnItem", wb_dim_spawn_item,
     "DimensionObject:spawnItem(pos, item[, count[, state]]) -> integer: the first entity id, nil when it does not "
     "fit"},
    {"removeItem", wb_dim_remove_item, "DimensionObject:removeItem(id) -> boolean: remove a loose item"},
    {"applyForce", wb_dim_apply_force, "DimensionObject:applyForce(id, vec) -> boolean: N over the next motion step"},
    {"applyImpulse", wb_dim_apply_impulse, "DimensionObject:applyImpulse(id, vec) -> boolean: N\xC2\xB7s at once"},
    {"physics", _dim_physics, "DimensionObject:physics() -> table: the live physics knobs"},
    {"ambientField", wb_dim_ambient_field,
     "DimensionObject:ambientField(pos) -> table: the local ambient field of the brick, nil for none"},
    {"toDate", _dim_to_date,
     "DimensionObject:toDate([tick]) -> table: { day, year, day_of_year, time_of_day, day_length, year_length, "
     "season }"},
    {"toTick", _dim_to_tick,
     "DimensionObject:toTick(date) -> integer: the world tick of a date here (missing parts = now)"},
    {"locate", _dim_locate,
     "DimensionObject:locate(type, id[, pos[, max_cells]]) -> table: the nearest feature { x, z, cell_x, cell_z, "
     "distance }"},
    {nullptr, nullptr, nullptr},
};

static void _wc_dim_push(lua_State *L, uint16_t index)
{
    const world_dimension_t *def = _wc_dim_def(index);
    const char *key = dimension_key_get(index);
    lua_createtable(L, 0, 32);
    // The id prefers the key from the dimension index because wc_self_dim looks it up there on
    // each call. The name prefers the definition's key; each falls back on the other's source.
    _wc_field_string(L, "id", key ? key : (def ? def->key : ""));
    _wc_field_string(L, "name", def && def->key ? def->key : (key ? key : ""));
    _wc_field_string(L, "empty_block", def && def->empty_block ? def->empty_block : "base:void");
    console_members_set(L, _dim_members);
}

// ---- WorldObject ----

static int _world_dim(lua_State *L)
{
    world_entry_t *world = worlds_get();
    if (!world || world->dimension_count == 0) {
        lua_pushnil(L);
        return 1;
    }
    uint16_t index = 0;
    if (!lua_isnoneornil(L, 2)) {
        const char *key = luaL_checkstring(L, 2);
        // An unknown key and a dimension outside the open world both give nil, so a script can
        // probe for a dimension. A key that is not a string raises.
        if (!dimension_index_find(key, &index) || index >= world->dimension_count) {
            lua_pushnil(L);
            return 1;
        }
    } else {
        index = (uint16_t)worlds_spawn_dimension_get(world);
        if (index >= world->dimension_count) {
            lua_pushnil(L);
            return 1;
        }
    }
    _wc_dim_push(L, index);
    return 1;
}

static int _world_get_dimensions(lua_State *L)
{
    world_entry_t *world = worlds_get();
    const uint64_t count = world ? world->dimension_count : 0;
    lua_createtable(L, (int)count, 0);
    // The index is 16 bits wide; past 65535 the cast would wrap and list the first dimensions
    // again. With no world open the result is an empty table.
    for (uint64_t i = 0; i < count && i < 65536u; i++) {
        _wc_dim_push(L, (uint16_t)i);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

static int _world_time(lua_State *L)
{
    lua_pushinteger(L, (lua_Integer)simulation_tick_get());
    return 1;
}

static int _world_set_time(lua_State *L)
{
    // The check raises on bad input before the clock is touched.
    const uint64_t tick = lua_tick_check(L, luaL_checknumber(L, 2), "setTime", "tick");
    simulation_tick_set(tick);
    // Has to follow the change of tick, so that the world service refreshes from the new time.
    world_service_clock_refresh();
    return 0;
}

// Put only on the open world's object, since these methods ignore self and act on whichever world
// is open. Its field rows match what _wc_world_push sets.
static const console_member_t _world_members[] = {
    {"key", nullptr, "WorldObject.key: its folder key"},
    {"name", nullptr, "WorldObject.name: its display name"},
    {"path", nullptr, "WorldObject.path: its folder path"},
    {"seed", nullptr, "WorldObject.seed: a decimal STRING (64-bit, exact)"},
    {"current", nullptr, "WorldObject.current: the open world (only it carries the methods)"},
    {"dim", _world_dim,
     "WorldObject:dim([key]) -> DimensionObject: by key, the spawn dimension without one, nil for none"},
    {"dims", _world_get_dimensions, "WorldObject:dims() -> table: every DimensionObject"},
    {"time", _world_time, "WorldObject:time() -> integer: the world tick"},
    {"setTime", _world_set_time, "WorldObject:setTime(tick): move the clock (a date goes through dim:toTick)"},
    {nullptr, nullptr, nullptr},
};

// Gives the seed's 64-bit pattern; a negative number keeps its bits, so -1 becomes the largest
// unsigned value. A missing seed or one that is not a number gives 0.
static uint64_t _wc_world_seed(const world_entry_t *world)
{
    const json_value_t *seed = world->root ? json_member(world->root, "seed") : nullptr;
    if (!seed)
        return 0;
    // Signed is tried first, unsigned then catches values above the signed maximum, and only what
    // is left goes through a double, which would lose digits of large integers.
    if (seed->IsInt64())
        return (uint64_t)seed->GetInt64();
    if (seed->IsUint64())
        return seed->GetUint64();
    if (seed->IsNumber()) {
        const double value = std::trunc(seed->GetDouble());
        // The upper bound is excluded because 2^63 itself does not fit a signed 64-bit integer,
        // and converting it would be undefined. NaN fails the comparisons and gives 0.
        return value >= -9223372036854775808.0 && value < 9223372036854775808.0 ? (uint64_t)(int64_t)value : 0;
    }
    return 0;
}

static void _wc_world_push(lua_State *L, const world_entry_t *world)
{
    // The open world is recognised by address, so the entry passed in must be the very one
    // worlds_get returns, not a copy.
    const bool current = world == worlds_get();
    lua_createtable(L, 0, current ? 9 : 5);
    _wc_field_string(L, "key", world->key);
    _wc_field_string(L, "name", world->display_name ? world->display_name : world->key);
    _wc_field_string(L, "path", world->path);
    console_lua_seed_push(L, _wc_world_seed(world));
    lua_setfield(L, -2, "seed");
    lua_pushboolean(L, current);
    lua_setfield(L, -2, "current");
    if (current)
        console_members_set(L, _world_members);
}

// ---- Worlds ----

static int _worlds_lua_list(lua_State *L)
{
    world_entry_t **list = worlds_list();
    lua_newtable(L);
    // The list ends with a null entry; a null list gives an empty table.
    for (int i = 0; list && list[i]; i++) {
        _wc_world_push(L, list[i]);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

static int _worlds_lua_current(lua_State *L)
{
    world_entry_t *world = worlds_get();
    if (world)
        _wc_world_push(L, world);
    else
        lua_pushnil(L);
    return 1;
}

static int _worlds_lua_get(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    world_entry_t **list = worlds_list();
    for (int i = 0; list && list[i]; i++)
        if (list[i]->key && strcmp(list[i]->key, key) == 0) {
            _wc_world_push(L, list[i]);
            return 1;
        }
    lua_pushnil(L);
    return 1;
}

static int _worlds_lua_create(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    json_doc_t doc;
    bool with_seed = false;
    if (!lua_isnoneornil(L, 2)) {
        uint64_t seed = 0;
        // A seed of 0 is a real choice and differs from leaving the argument out, which creates
        // the world without a settings document.
        if (!console_lua_seed_get(L, 2, &seed))
            return luaL_error(L, "Worlds.create: seed must be a decimal string (or a number)");
        char text[48];
        // Written as a signed number, which _wc_world_seed turns back into the same bits:
        // 18446744073709551615 is stored as -1 and read back unchanged.
        snprintf(text, sizeof(text), "{\"seed\": %lld}", (long long)(int64_t)seed);
        with_seed = json_parse(&doc, text, strlen(text), nullptr, nullptr);
    }
    lua_pushboolean(L, worlds_create(key, with_seed ? &doc : nullptr));
    return 1;
}

static int _worlds_lua_compact(lua_State *L)
{
    lua_pushboolean(L, world_service_storage_compact());
    return 1;
}

bool worlds_commands_register(void)
{
    bool ok = console_type_document("WorldObject",
                                    "A world (Worlds.current/get/list); the open one carries the methods",
                                    _world_members);
    // The call stands before `&& ok` here and below, so an earlier failure does not short-circuit
    // the later registrations; the result is true only if all of those tracked in `ok` succeeded.
    ok = console_type_document("DimensionObject", "A dimension of the open world (world:dim)", _dim_members) && ok;
    block_bindings_document();
    entity_vm_document();
    ok = console_command_register("Worlds", "list", _worlds_lua_list, nullptr,
                                  "Worlds.list(): array of world objects {key, name, path, seed (decimal string), "
                                  "current}") &&
         ok;
    ok = console_command_register("Worlds", "current", _worlds_lua_current, nullptr,
                                  "Worlds.current() -> WorldObject: the open world, nil when none") &&
         ok;
    ok = console_command_register("Worlds", "get", _worlds_lua_get, nullptr,
                                  "Worlds.get(key) -> WorldObject: a world by key, nil when none") &&
         ok;
    ok = console_command_register("Worlds", "create", _worlds_lua_create, nullptr,
                                  "Worlds.create(key[, seed]): create a new world folder; seed is a decimal STRING "
                                  "(64-bit, exact)") &&
         ok;
    ok = console_command_register("Worlds", "compact", _worlds_lua_compact, nullptr,
                                  "Worlds.compact(): compact the open world's chunk logs (maintenance)") &&
         ok;
    return ok;
}
