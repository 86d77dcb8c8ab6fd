// DimensionObject methods over loose items, blasts, sounds, the ambient field
// and placement plans. Each acts at once; a blast goes on the low queue.
#include "server/scripting/worlds_commands_motion.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/item_state.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "server/scripting/block_bindings.h"
#include "server/scripting/lua_fields.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_items.h"
#include "server/world/ws_sim.h"
#include "world/console_lua_world.h"
#include "world/dimensions.h"
#include "world/placement.h"

// Row capacity passed to the item query, and so the ceiling on the array that items returns.
#define _WM_ITEMS_MAX 4096u
// Longest channel name in bytes, terminator excluded; the buffer is one byte larger, so a 31-byte
// name still ends in a zero.
#define _WM_CHANNEL_MAX 31u

// Fills cell or raises a Lua error with the given text. luaL_error never returns, so callers use
// cell without checking anything.
static void _wm_cell(lua_State *L, int idx, uint16_t dimension, int32_t cell[3], const char *error)
{
    if (!lua_istable(L, idx) || !console_lua_pos_get_block_in(L, idx, cell, dimension))
        luaL_error(L, "%s", error);
}

// Writes a field of the table on top of the stack. The push moves that table to -2 and
// lua_setfield pops the value, so the table is on top again and calls can follow one another.
static void _wm_number(lua_State *L, const char *key, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

static void _wm_integer(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

// A zero or negative energy gives false by short circuit, without reaching the world service.
int wb_dim_explode(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wm_cell(L, 2, dimension, cell, "explode: needs a {x,y,z} position");
    // The bounds are the float range because the value is narrowed to float for the service.
    const double joules = lua_number_arg(L, 3, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "explode", "joules");
    lua_pushboolean(L, joules > 0.0 && world_service_explode(dimension, cell[0], cell[1], cell[2], (float)joules));
    return 1;
}

static float _wm_opt(lua_State *L, int idx, const char *key, float fallback, const char *fn)
{
    return (float)lua_number_field(L, idx, key, fallback, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, fn);
}

// Takes a fractional position, unlike the cell-based methods here. The fourth argument is
// optional: anything but a table leaves volume 1, both distances 0 and no channel.
int wb_dim_play_sound(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    double at[3];
    // Seeded with the object's own dimension, so a position that leaves it untouched passes the
    // comparison below.
    uint16_t named = dimension;
    if (!lua_istable(L, 2) || !console_lua_pos_get(L, 2, at, &named))
        return luaL_error(L, "playSound: needs a {x,y,z} position");
    if (named != dimension)
        return luaL_error(L, "playSound: the position names another dimension");
    lua_pos_check(L, at, LUA_POS_CELL_LIMIT, "playSound");
    const char *sound = luaL_checkstring(L, 3);
    float volume = 1.0f, ref_dist = 0.0f, max_dist = 0.0f;
    // Zero-filled, so a copied name is terminated and an empty first byte means no channel was
    // given.
    char channel[_WM_CHANNEL_MAX + 1] = {0};
    if (lua_istable(L, 4)) {
        volume = _wm_opt(L, 4, "volume", 1.0f, "playSound");
        ref_dist = _wm_opt(L, 4, "ref_dist", 0.0f, "playSound");
        max_dist = _wm_opt(L, 4, "max_dist", 0.0f, "playSound");
        lua_getfield(L, 4, "channel");
        // Only a real string counts; a number or any other type is ignored rather than converted.
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char *text = lua_tolstring(L, -1, &len);
            if (len > _WM_CHANNEL_MAX)
                return luaL_error(L, "playSound: channel name too long");
            // Copied before the pop, since Lua guarantees the pointer only while the string stays
            // on the stack.
            memcpy(channel, text, len);
        }
        lua_pop(L, 1);
    }
    lua_pushboolean(L, world_service_sound_emit(dimension, at, sound, volume, ref_dist, max_dist,
                                                channel[0] ? channel : nullptr));
    return 1;
}

// Without a position the query gets cell 0,0,0 and radius -1; with one, the radius defaults to 8.
int wb_dim_items(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3] = {0, 0, 0};
    int32_t radius = -1;
    if (!lua_isnoneornil(L, 2)) {
        _wm_cell(L, 2, dimension, cell, "items: position must be {x,y,z}");
        radius = (int32_t)luaL_optinteger(L, 3, 8);
    }
    std::vector<ws_item_info_t> rows(_WM_ITEMS_MAX);
    const uint64_t total =
        world_service_items_near(dimension, cell[0], cell[1], cell[2], radius, rows.data(), _WM_ITEMS_MAX);
    // The total can exceed the buffer: 5000 found returns 4096 rows, 10 found returns 10.
    const uint64_t count = total < _WM_ITEMS_MAX ? total : _WM_ITEMS_MAX;
    lua_createtable(L, (int)count, 0);
    for (uint64_t i = 0; i < count; i++) {
        const ws_item_info_t &row = rows[i];
        const item_def_t *def = items_def_by_id(row.item);
        lua_createtable(L, 0, 20);
        _wm_integer(L, "id", row.id);
        _wm_integer(L, "x", row.x);
        _wm_integer(L, "y", row.y);
        _wm_integer(L, "z", row.z);
        _wm_number(L, "ox", row.ox);
        _wm_number(L, "oy", row.oy);
        _wm_number(L, "oz", row.oz);
        _wm_integer(L, "face", row.face);
        _wm_integer(L, "orient", row.orientation);
        // An item id with no definition yields an empty string, so the field is present in each
        // row.
        lua_pushstring(L, def && def->id ? def->id : "");
        lua_setfield(L, -2, "item");
        _wm_integer(L, "count", row.count);
        // No lua_setfield follows, so this call must leave the row table on top for the velocity
        // writes below.
        item_state_lua_push(L, &row.state);
        _wm_number(L, "vx", row.vx);
        _wm_number(L, "vy", row.vy);
        _wm_number(L, "vz", row.vz);
        _wm_number(L, "mass", row.mass);
        lua_pushboolean(L, row.awake != 0);
        lua_setfield(L, -2, "awake");
        // Lua arrays start at 1, so row 0 lands at index 1. This also pops the row table and
        // leaves the result array on top.
        lua_rawseti(L, -2, (int)i + 1);
    }
    // The vector does not release what the item states hold, so each filled row is freed here,
    // after its last read.
    for (uint64_t i = 0; i < count; i++)
        item_state_free(&rows[i].state);
    return 1;
}

// Returns the new item's id, or nil when the service answers 0. The name is checked before any
// state is read, so that error leaves nothing to free.
int wb_dim_spawn_item(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wm_cell(L, 2, dimension, cell, "spawnItem: needs a {x,y,z} position");
    const char *item = luaL_checkstring(L, 3);
    if (items_id_get(item) == 0)
        return luaL_error(L, "spawnItem: unknown item '%s'", item);
    const lua_Integer count = luaL_optinteger(L, 4, 1);
    item_state_t state{};
    if (lua_istable(L, 5))
        item_state_lua_read(L, 5, &state);
    // A count of zero or less becomes 1. The state still belongs to this function during the call
    // and is freed right after it.
    const uint32_t id = world_service_item_spawn_sync(dimension, cell[0], cell[1], cell[2], item,
                                                      count <= 0 ? 1u : (uint32_t)count, &state);
    item_state_free(&state);
    if (id)
        lua_pushinteger(L, id);
    else
        lua_pushnil(L);
    return 1;
}

int wb_dim_remove_item(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    const lua_Integer id = luaL_checkinteger(L, 2);
    // The range is checked before narrowing: 4294967297 would otherwise wrap to 1 and remove a
    // different item.
    lua_pushboolean(L, id > 0 && id <= (lua_Integer)UINT32_MAX &&
                           world_service_item_remove_sync(dimension, (uint32_t)id));
    return 1;
}

// Shared body of applyForce and applyImpulse; the flag selects the name given to the field reader
// and is passed to the service. A missing axis counts as 0, so {y = 5} pushes with (0, 5, 0).
static int _wm_item_push(lua_State *L, uint8_t impulse)
{
    const uint16_t dimension = wc_self_dim(L);
    const lua_Integer id = luaL_checkinteger(L, 2);
    luaL_checktype(L, 3, LUA_TTABLE);
    const char *fn = impulse ? "applyImpulse" : "applyForce";
    const float x = _wm_opt(L, 3, "x", 0.0f, fn), y = _wm_opt(L, 3, "y", 0.0f, fn), z = _wm_opt(L, 3, "z", 0.0f, fn);
    lua_pushboolean(L, id > 0 && id <= (lua_Integer)UINT32_MAX &&
                           world_service_item_push_sync(dimension, (uint32_t)id, x, y, z, impulse));
    return 1;
}

int wb_dim_apply_force(lua_State *L)
{
    return _wm_item_push(L, 0);
}

int wb_dim_apply_impulse(lua_State *L)
{
    return _wm_item_push(L, 1);
}

// Returns nil when the field cannot be read, otherwise a table with an air and a wall part.
int wb_dim_ambient_field(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t cell[3];
    _wm_cell(L, 2, dimension, cell, "ambientField: needs a {x,y,z} position");
    float record[6];
    if (!world_service_field_read(dimension, cell[0], cell[1], cell[2], record)) {
        lua_pushnil(L);
        return 1;
    }
    // The record holds {air j, wall j, air cap, wall cap, air offset, wall offset}.
    lua_createtable(L, 0, 2);
    // The record interleaves the two sides: air reads entries 0, 2 and 4, wall reads 1, 3 and 5.
    for (int side = 0; side < 2; side++) {
        lua_createtable(L, 0, 3);
        _wm_number(L, "j", record[side]);
        _wm_number(L, "cap", record[2 + side]);
        _wm_number(L, "offset", record[4 + side]);
        lua_setfield(L, -2, side == 0 ? "air" : "wall");
    }
    return 1;
}

// The index is the face number and must stay in step with _wm_normals, which is looked up by the
// same number.
static const char *const _wm_faces[6] = {"down", "up", "north", "south", "west", "east"};
static const int8_t _wm_normals[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

// Returns false and leaves out untouched when the key holds no table, which lets the caller derive
// a default. An axis that is not a number reads as 0. The stack ends as it began.
static bool _wm_vec(lua_State *L, int idx, const char *key, float out[3])
{
    lua_getfield(L, idx, key);
    const bool table = lua_istable(L, -1);
    if (table) {
        const char *axes[3] = {"x", "y", "z"};
        for (int i = 0; i < 3; i++) {
            lua_getfield(L, -1, axes[i]);
            const double value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
            lua_pop(L, 1);
            const std::string what = std::string(key) + "." + axes[i];
            out[i] = (float)lua_number_check(L, value, -LUA_POS_CELL_LIMIT, LUA_POS_CELL_LIMIT, "placementPlan",
                                             what.c_str());
        }
    }
    lua_pop(L, 1);
    return table;
}

// Turns a script table into a placement request and returns the plan, or nil when the service
// gives none. Order matters: look is normalized first, then hit is settled, because the default
// eye is computed from both.
int wb_dim_placement_plan(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_getfield(L, 2, "block");
    const char *name = luaL_checkstring(L, -1);
    const uint16_t block = blocks_id_get(name);
    lua_pop(L, 1);
    if (block == 0)
        return luaL_error(L, "placementPlan: unknown block");
    placement_request_t request{};
    lua_getfield(L, 2, "at");
    int32_t at[3];
    // lua_gettop gives an absolute index, which stays valid if the reader pushes values of its
    // own.
    if (!lua_istable(L, -1) || !console_lua_pos_get_block_in(L, lua_gettop(L), at, dimension))
        return luaL_error(L, "placementPlan: needs at = {x,y,z}");
    lua_pop(L, 1);
    memcpy(request.at, at, sizeof(at));
    lua_getfield(L, 2, "face");
    // Up is the default, kept for an unknown name or a number outside 0 to 255. Numbers from 6 to
    // 255 do reach the request.
    uint32_t face = 1;
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const lua_Integer value = lua_tointeger(L, -1);
        face = value >= 0 && value <= 255 ? (uint32_t)value : 1;
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        for (uint32_t i = 0; i < 6; i++)
            if (strcmp(lua_tostring(L, -1), _wm_faces[i]) == 0)
                face = i;
    }
    lua_pop(L, 1);
    request.face = (uint8_t)face;
    if (!_wm_vec(L, 2, "look", request.look))
        return luaL_error(L, "placementPlan: needs look = {x,y,z}");
    const float length = std::sqrt(request.look[0] * request.look[0] + request.look[1] * request.look[1] +
                                   request.look[2] * request.look[2]);
    // A zero look vector stays zero instead of being divided by zero.
    if (length > 0.0f)
        for (float &v : request.look)
            v /= length;
    // The default hit is the centre of the chosen face: cell (10, 64, -3) with face up gives
    // (10.5, 65, -2.5).
    if (!_wm_vec(L, 2, "hit", request.hit)) {
        // Faces above 5 have no row in the table, so they borrow the up normal.
        const int8_t *normal = _wm_normals[face <= 5 ? face : 1];
        for (int i = 0; i < 3; i++)
            request.hit[i] = (float)at[i] + 0.5f + 0.5f * normal[i];
    }
    // The default eye sits two units back along the look: hit (10.5, 65, -2.5) looking straight
    // down gives (10.5, 67, -2.5).
    if (!_wm_vec(L, 2, "eye", request.eye))
        for (int i = 0; i < 3; i++)
            request.eye[i] = request.hit[i] - 2.0f * request.look[i];
    // Yaw is in radians, 0 towards north (-z) and growing towards east: look (1, 0, 0) gives half
    // pi.
    request.yaw = std::atan2(request.look[0], -request.look[2]);
    request.reach = 12.0f;
    lua_getfield(L, 2, "alternate");
    request.alternate = lua_toboolean(L, -1) ? 1 : 0;
    lua_pop(L, 1);
    uint8_t shape = 0;
    lua_getfield(L, 2, "shape");
    if (lua_type(L, -1) == LUA_TSTRING) {
        const uint32_t index = shapes_id_get(lua_tostring(L, -1));
        // An index that does not fit in a byte falls back to shape 0, the same as giving no shape.
        shape = index <= 255u ? (uint8_t)index : 0;
    }
    lua_pop(L, 1);
    placement_plan_t plan{};
    if (!world_service_placement_plan(dimension, block, shape, &request, &plan)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 8);
    _wm_integer(L, "x", plan.x);
    _wm_integer(L, "y", plan.y);
    _wm_integer(L, "z", plan.z);
    // The snap marker shares the orientation value, so it is masked out here and reported as its
    // own flag below.
    _wm_integer(L, "orientation", plan.orientation & ~PLACEMENT_SNAP);
    const std::pair<const char *, bool> flags[] = {{"snap", (plan.orientation & PLACEMENT_SNAP) != 0},
                                                   {"extended", plan.extended != 0},
                                                   {"linked", plan.linked != 0},
                                                   {"meshed", plan.meshed != 0}};
    for (const auto &f : flags) {
        lua_pushboolean(L, f.second);
        lua_setfield(L, -2, f.first);
    }
    return 1;
}
