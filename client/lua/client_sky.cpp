// Weather, Climate, Sky and Actions: what the renderer shows of weather,
// climate and sky, and what the crosshair offers to do. Visual and local.
#include <cmath>
#include <cstring>

#include "client/control/use.h"
#include "client/lua/client_bindings.h"
#include "content/actions.h"
#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "content/climates.h"
#include "engine/console_lua.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "world/climate.h"
#include "world/console_lua_world.h"

// The position in this array is the number that entry.kind carries, so the order has to follow the
// renderer's kind values. cb_actions_current checks for a kind below 6 before indexing and reports
// anything higher as "action".
static const char *const kinds[6] = {"action", "pickup", "god_break", "open", "sides", "wire"};
static const char *const channels[3] = {"primary", "use", "secondary"};

// Expects the table being filled on top of the stack. The push moves that table to -2, and
// lua_setfield pops the value again, so calls can follow one another without tracking the stack.
static void _sky_set_num(lua_State *L, const char *key, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

static void _sky_set_int(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

static void _sky_set_str(lua_State *L, const char *key, const char *value)
{
    // Pushing a null string would give nil, and setting a field to nil leaves it out of the table.
    // The empty string keeps the field present for scripts that read it.
    lua_pushstring(L, value ? value : "");
    lua_setfield(L, -2, key);
}

// Adds "id" and "name" to the table on top of the stack. Weather 0 and an id without a definition
// both give empty strings, so neither needs a check by the caller.
static void _sky_weather_ids(lua_State *L, uint16_t weather)
{
    const weather_def_t *def = weather ? weather_def_by_id(weather) : nullptr;
    _sky_set_str(L, "id", weather && def ? def->id : "");
    _sky_set_str(L, "name", def ? def->name : "");
}

// x and z of argument 1 (a column in the client's dimension) or of the camera.
static bool _cb_world_xz_args(lua_State *L, double *x, double *z)
{
    if (!lua_isnoneornil(L, 1)) {
        uint16_t own = 0;
        if (!cb_client_dim(&own))
            return false;
        // Starts as the client's own dimension, so the comparison below passes unless the position
        // itself supplies another one.
        uint16_t dimension = own;
        if (!console_lua_column_get(L, 1, x, z, &dimension))
            luaL_argerror(L, 1, "position {x,[y,]z} expected");
        if (dimension != own)
            luaL_error(L, "the position is in another dimension than this client's");
        return true;
    }
    // Without an argument the column comes from the camera. The height eye[1] is dropped, and
    // false tells the caller that there is no camera position to use.
    double eye[3];
    if (!renderer_camera_position_get(eye))
        return false;
    *x = eye[0], *z = eye[2];
    return true;
}

int cb_weather_at(lua_State *L)
{
    renderer_wx_view_t view;
    renderer_wx_view_get(&view);
    lua_createtable(L, 0, 4);
    _sky_weather_ids(L, view.weather);
    _sky_set_num(L, "wind_speed", view.wind_speed);
    _sky_set_num(L, "wind_dir", view.wind_dir);
    return 1;
}

int cb_weather_blob(lua_State *L)
{
    uint16_t dimension = 0;
    if (!cb_client_dim(&dimension))
        return luaL_error(L, "not in a world");
    double x = 0, z = 0;
    if (!_cb_world_xz_args(L, &x, &z))
        return luaL_error(L, "no active world session");
    int32_t site_x = 0, site_z = 0;
    // The division needs floor because a plain cast rounds towards zero. For x = -1 floor gives
    // cell -1, while a cast of -1/64 would give 0 and merge the cells on both sides of the origin.
    climate_weather_blob(dimension, (int32_t)std::floor(x / 64.0), (int32_t)std::floor(z / 64.0), &site_x, &site_z);
    lua_createtable(L, 0, 4);
    _sky_set_int(L, "x", site_x);
    _sky_set_int(L, "z", site_z);
    _sky_set_int(L, "cells", climate_weather_blob_cells(dimension));
    uint8_t band = 0;
    client_network_t *net = cb_net();
    // The band is looked up at the site the blob call returned, not at the column asked for.
    // Without a session or a known band the field stays absent, which scripts can tell apart from
    // band 0.
    if (net && client_network_vapour_band_get(net, dimension, site_x, site_z, &band))
        _sky_set_int(L, "vapour_band", band);
    return 1;
}

int cb_climate_at(lua_State *L)
{
    uint16_t climate = 0;
    renderer_climate_info_get(&climate, nullptr, nullptr, nullptr);
    const climate_def_t *def = climates_def_by_id(climate);
    renderer_wx_view_t view;
    renderer_wx_view_get(&view);
    lua_createtable(L, 0, 9);
    _sky_set_str(L, "id", def ? def->id : "");
    _sky_set_str(L, "name", def ? def->name : "");
    _sky_set_str(L, "description", def ? def->description : "");
    _sky_set_num(L, "pollution", view.pollution);
    _sky_set_num(L, "pollution_amount", view.pollution_amount);
    renderer_time_view_t time;
    // The order of the tests matters: time is uninitialised until the getter succeeds, so its
    // fields are read only after that. The lines below also touch it only when seasons is true.
    bool seasons = renderer_time_view_get(&time) && time.season_count > 0 && time.season >= 0;
    // The renderer counts seasons from 0 and Lua gets them from 1, leaving 0 free to mean that
    // there are none. Season 0 of 4 is reported as 1, the last one as 4.
    _sky_set_int(L, "season", seasons ? time.season + 1 : 0);
    _sky_set_int(L, "season_count", seasons ? time.season_count : 0);
    _sky_set_str(L, "season_id", seasons ? time.season_id : "");
    _sky_set_str(L, "season_name", seasons ? time.season_name : "");
    return 1;
}

int cb_sky_weather(lua_State *L)
{
    renderer_wx_view_t view;
    renderer_wx_view_get(&view);
    lua_createtable(L, 0, 14);
    _sky_set_num(L, "intensity", view.intensity);
    _sky_set_num(L, "overlay", view.overlay);
    _sky_weather_ids(L, view.weather);
    _sky_set_num(L, "coverage", view.coverage);
    _sky_set_num(L, "fog", view.fog);
    _sky_set_num(L, "wind_speed", view.wind_speed);
    _sky_set_num(L, "wind_dir", view.wind_dir);
    _sky_set_num(L, "cloud_height", view.cloud_height);
    _sky_set_num(L, "cloud_thickness", view.cloud_thickness);
    _sky_set_num(L, "cloud_density", view.cloud_density);
    _sky_set_num(L, "cloud_wind_speed", view.cloud_wind_speed);
    _sky_set_num(L, "cloud_wind_dir", view.cloud_wind_dir);
    // From here the nested table sits on top of the outer one, so the helpers fill "volumetric"
    // until the final lua_setfield hooks it into the result. Its "density" and "intensity"
    // therefore do not collide with the outer "intensity".
    lua_createtable(L, 0, 5);
    _sky_set_num(L, "density", view.volumetric_density);
    _sky_set_num(L, "intensity", view.volumetric_intensity);
    // lua_pushstring reads up to a zero byte, so the last byte of the fixed array is forced to
    // zero first. The view is a local copy, and the renderer's own data is not changed.
    view.volumetric_shader[sizeof view.volumetric_shader - 1] = 0;
    _sky_set_str(L, "shader", view.volumetric_shader);
    lua_pushboolean(L, view.volumetric_active);
    lua_setfield(L, -2, "active");
    lua_createtable(L, 3, 0);
    for (int i = 0; i < 3; i++) {
        lua_pushnumber(L, view.volumetric_color[i]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "color");
    lua_setfield(L, -2, "volumetric");
    return 1;
}

int cb_sky_set_weather(lua_State *L)
{
    const char *id = luaL_checkstring(L, 1);
    float intensity = (float)luaL_optnumber(L, 2, 1.0);
    // The renderer decides whether the id is acceptable; a refusal becomes a Lua error, so the
    // function returns true or does not return at all.
    if (!renderer_weather_override(id, intensity))
        return luaL_error(L, "unknown weather '%s' (a ns:weather/x id, or clear/auto to resume)", id);
    lua_pushboolean(L, 1);
    return 1;
}

int cb_sky_strike(lua_State *L)
{
    uint16_t own = 0;
    // An unknown dimension is no failure here, unlike in cb_weather_blob. It only switches off the
    // comparison below, because own is then still 0 and would say nothing about where the client
    // is.
    bool known = cb_client_dim(&own);
    uint16_t dimension = own;
    double xyz[3];
    if (!console_lua_pos_get(L, 1, xyz, &dimension))
        return luaL_argerror(L, 1, "position {x,y,z} expected");
    if (known && dimension != own)
        return luaL_error(L, "the position is in another dimension than this client's");
    float position[3] = {(float)xyz[0], (float)xyz[1], (float)xyz[2]};
    float color[3] = {(float)luaL_optnumber(L, 2, 0.85), (float)luaL_optnumber(L, 3, 0.9),
                      (float)luaL_optnumber(L, 4, 1.0)};
    float intensity = (float)luaL_optnumber(L, 5, 1.0);
    renderer_lightning_strike(position, color, intensity);
    lua_pushboolean(L, 1);
    return 1;
}

int cb_sky_map(lua_State *L)
{
    lua_Integer radius = luaL_optinteger(L, 1, 12);
    // Limits the map to 95 by 95 cells. The default radius of 12 gives 25 rows of 25 characters,
    // each with a newline, so 650 characters in total.
    radius = radius < 1 ? 1 : radius > 47 ? 47 : radius;
    double eye[3];
    if (!renderer_camera_position_get(eye))
        return luaL_error(L, "no active world session");
    int32_t cx = (int32_t)std::floor(eye[0] / 64.0), cz = (int32_t)std::floor(eye[2] / 64.0);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    // Rows run towards larger z and columns towards larger x, with the camera's cell in the
    // middle. The camera position is checked before the buffer is started, so nothing raises an
    // explicit error while the buffer is open.
    for (int32_t z = cz - (int32_t)radius; z <= cz + radius; z++) {
        for (int32_t x = cx - (int32_t)radius; x <= cx + radius; x++) {
            // The space survives when the renderer has no data for the cell, which keeps unknown
            // cells distinct from the '.' of a cell without noticeable cover.
            char c = ' ';
            float coverage = 0, wetness = 0;
            if (x == cx && z == cz) {
                c = '@';
            } else if (renderer_wx_map_cell_get(x, z, &coverage, &wetness, nullptr, nullptr)) {
                // Rounds coverage to a step from 0 to 9. Coverage 0.5 gives 4.5 + 0.5 = 5, shown
                // as '5' when dry and as 'E' when wetness is above 0.25. Letters start from 'A' -
                // 1 because step 0 is already taken by '.'.
                int g = (int)(coverage * 9.0f + 0.5f);
                if (g <= 0)
                    c = '.';
                else
                    c = (char)((wetness > 0.25f ? 'A' - 1 : '0') + (g > 9 ? 9 : g));
            }
            luaL_addchar(&buffer, c);
        }
        luaL_addchar(&buffer, '\n');
    }
    luaL_pushresult(&buffer);
    return 1;
}

int cb_sky_cell(lua_State *L)
{
    double x = 0, z = 0;
    if (!_cb_world_xz_args(L, &x, &z))
        return luaL_error(L, "no active world session");
    renderer_wx_cell_t cell{};
    // A missing cell is an ordinary answer and gives nil; only a missing position, handled above,
    // raises an error.
    if (!renderer_wx_cell_get(x, z, &cell)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 9);
    _sky_set_num(L, "coverage", cell.coverage);
    _sky_set_num(L, "wetness", cell.wetness);
    _sky_set_num(L, "thickness", cell.thickness);
    _sky_set_num(L, "density", cell.density);
    _sky_set_num(L, "altitude", cell.altitude);
    _sky_set_num(L, "x", x);
    _sky_set_num(L, "z", z);
    _sky_set_int(L, "cell_x", cell.cell_x);
    _sky_set_int(L, "cell_z", cell.cell_z);
    return 1;
}

// Turns a zero-based entry index into a Lua index into "entries": 0 becomes 1. A negative index,
// or one past the clamped count, leaves the field absent, so a script never gets an index without
// an entry.
static void _actions_index(lua_State *L, const char *key, int8_t index, uint8_t count)
{
    if (index >= 0 && index < count)
        _sky_set_int(L, key, index + 1);
}

int cb_actions_current(lua_State *L)
{
    // Each thread has its own copy, so sessions on different threads do not overwrite each other's
    // view. The strings end up as Lua's own copies, and the next call may refill it.
    static thread_local renderer_use_view_t view;
    if (!renderer_use_view_get(&view)) {
        lua_pushnil(L);
        return 1;
    }
    // Bounds the loop and the index checks by the size of the entries array, whatever count the
    // view carries.
    uint8_t count = view.count < R_USE_ENTRIES_MAX ? view.count : R_USE_ENTRIES_MAX;
    lua_createtable(L, 0, 6);
    _actions_index(L, "primary", view.primary, count);
    _actions_index(L, "secondary", view.secondary, count);
    _actions_index(L, "selected", view.use, count);
    _actions_index(L, "holding", view.active, count);
    _sky_set_num(L, "progress", view.progress);
    lua_createtable(L, count, 0);
    for (uint8_t i = 0; i < count; i++) {
        renderer_use_entry_t &entry = view.entries[i];
        entry.label[sizeof entry.label - 1] = 0;
        const char *id = "";
        // The type behind entry.action depends on the kind: an action definition for this kind, a
        // plain id string for the others. The kind must be tested before the cast, or the pointer
        // would be read as the wrong type.
        if (entry.kind == R_USE_KIND_ACTION) {
            const action_def_t *action = (const action_def_t *)entry.action;
            id = action && action->id ? action->id : "";
        } else if (entry.action) {
            id = (const char *)entry.action;
        }
        lua_createtable(L, 0, 9);
        _sky_set_str(L, "kind", entry.kind < 6 ? kinds[entry.kind] : "action");
        _sky_set_str(L, "channel", entry.click < 3 ? channels[entry.click] : "use");
        _sky_set_str(L, "id", id);
        _sky_set_str(L, "name", entry.label);
        // Icon and item are set only when the entry has them, so scripts see nil rather than an
        // empty string.
        if (entry.icon)
            _sky_set_str(L, "icon", entry.icon);
        if (entry.item)
            _sky_set_str(L, "item", entry.item);
        lua_pushboolean(L, entry.hidden);
        lua_setfield(L, -2, "hidden");
        _sky_set_num(L, "duration", entry.duration);
        _sky_set_num(L, "cooldown", entry.cooldown);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "entries");
    return 1;
}
