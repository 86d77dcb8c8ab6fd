// Climate, Weather and Actions for the server's console sessions. A place
// without a dimension means the open world's spawn dimension, read anew each
// call; a missing world, dimension or map gives nil (readouts) or false.
#include "server/scripting/climate_commands.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/action_index.h"
#include "content/climates.h"
#include "content/items.h"
#include "engine/console.h"
#include "physics/physics_params.h"
#include "server/program/simulation.h"
#include "server/scripting/lua_fields.h"
#include "server/world/vapour_budget.h"
#include "server/world/weather_service.h"
#include "server/world/ws_block_ops.h"
#include "server/world/world_service.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/console_lua_world.h"
#include "world/dimensions.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worlds.h"

// Gives console scripts read and write access to a dimension's climate, weather, wind, vapour and
// atmosphere, and lets them fire an action at a cell. A call first settles its place and
// dimension, then checks that the open world defines that dimension, and only then asks the
// climate map or a service; the answer goes back as a table, boolean or nil. Nothing is cached
// between calls: world, tick and state are fetched afresh, so results follow a change of world.
// The functions become reachable through one table of rows, which climate_commands_register walks,
// while Actions has its own registration.
#define _CL_RADIUS_MAX 8192
// Largest map radius in climate cells. It bounds a map to 129 rows of 129 characters.
#define _CL_MAP_RADIUS_MAX 64
// Both the cap on a requested forecast and the length of the array that receives it, so the two
// cannot drift apart.
#define _CL_FORECAST_MAX 32
// Upper bound on the lattice cells one riverStats call may walk, equal to a square of 128 by 128.
#define _CL_RIVER_CELLS_MAX 16384

// Answers 0 when no world is open. That number can also be a real dimension, so callers do not
// treat it as failure; the check comes from _cl_dim_def, which gives NULL without a world.
static uint16_t _cl_default_dim(void)
{
    world_entry_t *world = worlds_get();
    return world ? (uint16_t)worlds_spawn_dimension_get(world) : 0;
}

// The open world's definition of the dimension; NULL when it has none.
static const world_dimension_t *_cl_dim_def(uint16_t dimension)
{
    world_entry_t *world = worlds_get();
    // The tests run from left to right and guard each other: the world, its dimension array, then
    // the index against the count. Scripts can name any dimension number, so this bound is what
    // keeps a bad one from reading past the array.
    return world && world->dimensions && dimension < world->dimension_count ? &world->dimensions[dimension]
                                                                           : nullptr;
}

// Reads a column argument into x, z and a dimension, or raises. The default dimension is written
// first, so it stands when the table names none. `fn` is the method name used in the range error.
static void _cl_column(lua_State *L, int idx, double *x, double *z, uint16_t *dimension, const char *fn)
{
    *dimension = _cl_default_dim();
    if (!lua_istable(L, idx) || !console_lua_column_get(L, idx, x, z, dimension))
        luaL_argerror(L, idx, "position {x,[y,]z[,dim]} expected");
    // A column has no height, so a 0 fills the y slot; the shared check wants three coordinates.
    // Passing it is also what allows the later casts of x and z to 32-bit cells.
    const double at[3] = {*x, 0.0, *z};
    lua_pos_check(L, at, LUA_POS_CELL_LIMIT, fn);
}

// The counterpart of _cl_column for calls where height matters: y is read from the table and
// checked against the same limit.
static void _cl_position(lua_State *L, int idx, double xyz[3], uint16_t *dimension, const char *fn)
{
    *dimension = _cl_default_dim();
    if (!lua_istable(L, idx) || !console_lua_pos_get(L, idx, xyz, dimension))
        luaL_argerror(L, idx, "position {x,y,z[,dim]} expected");
    lua_pos_check(L, xyz, LUA_POS_CELL_LIMIT, fn);
}

static uint16_t _cl_dim_arg(lua_State *L, int idx)
{
    // The default goes in first, so an argument that names no dimension leaves the spawn dimension
    // in place. The number is not checked here; callers pass it through _cl_dim_def.
    uint16_t dimension = _cl_default_dim();
    console_lua_dim_get(L, idx, &dimension);
    return dimension;
}

static int32_t _cl_cell_of(double coordinate)
{
    // Climate cells are 64 blocks wide. Rounding down keeps them equal in size across zero: 63
    // gives 0, 64 gives 1 and -1 gives -1. A plain cast would send -1 to 0 and make cell 0 twice
    // as wide as the others.
    return (int32_t)std::floor(coordinate / 64.0);
}

static float _cl_live_k(const world_dimension_t *def, uint16_t dimension)
{
    // The dimension's ambient temperature in kelvin at the current simulation tick. It takes no
    // position; callers add the column's climate offset or correct for depth themselves.
    return climate_ambient_temperature_k(def, dimension, nullptr, nullptr, simulation_tick_get());
}

// ---- Climate ----

static int _climate_lua_at(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "at");
    const world_dimension_t *def = _cl_dim_def(dimension);
    // The map is asked for only when the dimension exists, so the single test on `map` covers a
    // missing world, a bad dimension and a missing map.
    climate_map_t *map = def ? world_service_climate_map_get(dimension) : nullptr;
    if (!map) {
        lua_pushnil(L);
        return 1;
    }
    const int32_t cx = _cl_cell_of(x), cz = _cl_cell_of(z);
    const uint16_t index = climate_map_select(map, cx, cz);
    // Index 0 means that no climate was selected. The table is still returned, with empty strings
    // for the texts, so a script can tell an unassigned cell (index 0) from a missing map (nil).
    const climate_def_t *climate = index ? climates_def_by_id(index) : nullptr;
    lua_createtable(L, 0, 7);
    lua_field_string(L, "id", climate ? climate->id : "");
    lua_field_string(L, "name", climate ? climate->name : "");
    lua_field_string(L, "description", climate ? climate->description : "");
    lua_field_integer(L, "index", index);
    lua_field_integer(L, "cell_x", cx);
    lua_field_integer(L, "cell_z", cz);
    // Adds two parts in kelvin: the dimension's live temperature and the blended climate offset at
    // the block. The offset is sampled at the floored block position, not at the cell, so two
    // columns in one cell can read differently.
    lua_field_number(L, "temperature",
               (double)_cl_live_k(def, dimension) +
                   (double)climate_map_temperature_offset(map, (int32_t)std::floor(x), (int32_t)std::floor(z)));
    return 1;
}

static int _climate_lua_ambient(lua_State *L)
{
    double at[3] = {0, 0, 0};
    uint16_t dimension = 0;
    _cl_position(L, 1, at, &dimension, "ambient");
    const world_dimension_t *def = _cl_dim_def(dimension);
    climate_map_t *map = def ? world_service_climate_map_get(dimension) : nullptr;
    if (!map) {
        lua_pushnil(L);
        return 1;
    }
    physics_params_t params;
    physics_params_from_dimension(def, &params);
    // The baseline is the temperature the world service gives for this place; `live` is this plus
    // the `delta` worked out below.
    const double baseline = world_service_ambient_temperature(dimension, at[0], at[1], at[2]);
    // Starts as the shift of the whole dimension: its live temperature minus the fixed one in its
    // physics settings. A live value of 291 against a setting of 288 gives a delta of 3 K
    // everywhere.
    double delta = (double)_cl_live_k(def, dimension) - (double)params.temperature;
    // Below the surface the daily swing fades with depth, so the part that does not reach this
    // position is taken off again. With a swing of 6 K, a diurnal_depth of 4 and a place 4 blocks
    // down, exp(-1) - 1 is about -0.632, which removes 3.79 K and leaves 2.21 K of the swing. The
    // test also prevents a division by zero; at or above the surface nothing is removed.
    if (params.diurnal_depth > 0.0f) {
        const double depth = world_service_surface_y(dimension, at[0], at[2]) - at[1];
        if (depth > 0.0)
            delta += (std::exp(-depth / (double)params.diurnal_depth) - 1.0) *
                     (double)climate_diurnal_swing_k(def, simulation_tick_get());
    }
    const uint16_t index = climate_map_select(map, _cl_cell_of(at[0]), _cl_cell_of(at[2]));
    const climate_def_t *climate = index ? climates_def_by_id(index) : nullptr;
    lua_createtable(L, 0, 6);
    lua_field_number(L, "baseline", baseline);
    lua_field_number(L, "live", baseline + delta);
    lua_field_number(L, "delta", delta);
    lua_field_number(L, "climate_delta",
               climate_map_temperature_offset(map, (int32_t)std::floor(at[0]), (int32_t)std::floor(at[2])));
    // The selected climate's own temperature, unblended. Comparing it with `climate_delta` shows
    // how far neighbouring climates pull on this position.
    lua_field_number(L, "cell_delta", climate ? climate->temperature : 0.0);
    lua_field_string(L, "climate", climate ? climate->id : "");
    return 1;
}

static int _climate_lua_map(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "map");
    lua_Integer radius = luaL_checkinteger(L, 2);
    // Clamped while still a wide integer, before it is narrowed to 32 bits and sizes the string
    // and the table. A radius of 0 or less gives the smallest map, 3 by 3.
    radius = radius < 1 ? 1 : radius > _CL_MAP_RADIUS_MAX ? _CL_MAP_RADIUS_MAX : radius;
    climate_map_t *map = _cl_dim_def(dimension) ? world_service_climate_map_get(dimension) : nullptr;
    if (!map) {
        lua_pushnil(L);
        return 1;
    }
    const int32_t cx = _cl_cell_of(x), cz = _cl_cell_of(z), r = (int32_t)radius;
    lua_createtable(L, 2 * r + 1, 0);
    // One buffer serves for all the rows: each pass overwrites every character, and
    // lua_pushlstring copies the result.
    std::string row((size_t)(2 * r + 1), '.');
    for (int32_t dz = -r; dz <= r; dz++) {
        for (int32_t dx = -r; dx <= r; dx++) {
            const uint16_t index = climate_map_select(map, cx + dx, cz + dz);
            // The letter is the index modulo 26, so 1 shows as B, 25 as Z and 26 as A. Climates
            // whose indices lie 26 apart share a letter; use Climate.at to tell them apart. The
            // dot is kept for cells without a climate.
            row[(size_t)(dx + r)] = index ? (char)('A' + index % 26) : '.';
        }
        lua_pushlstring(L, row.data(), row.size());
        // Rows are numbered from 1 in order of rising z: with r = 2, dz -2 lands in row 1 and dz 2
        // in row 5. The asked cell sits in the middle, at row and character r + 1.
        lua_rawseti(L, -2, dz + r + 1);
    }
    return 1;
}

static int _climate_lua_noise(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "noise");
    worldgen_column_noise_t noise{};
    if (!_cl_dim_def(dimension) || !world_service_column_noise(dimension, x, z, &noise)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 7);
    lua_field_number(L, "temperature", noise.temperature);
    lua_field_number(L, "humidity", noise.humidity);
    lua_field_number(L, "continentalness", noise.continentalness);
    lua_field_number(L, "erosion", noise.erosion);
    // The surface height comes from a separate query at the same column; it is not a part of the
    // noise sample.
    lua_field_number(L, "surface_y", world_service_surface_y(dimension, x, z));
    double river = 0, level = 0;
    // Without a river both keys are left out, so `river` being nil is the test. Zeros could be
    // mistaken for a river at level 0.
    if (world_service_river_at(dimension, x, z, &river, &level)) {
        lua_field_number(L, "river", river);
        lua_field_number(L, "river_level", level);
    }
    return 1;
}

static int _climate_lua_river_stats(lua_State *L)
{
    double x0 = 0, z0 = 0, x1 = 0, z1 = 0;
    uint16_t d0 = 0, d1 = 0;
    _cl_column(L, 1, &x0, &z0, &d0, "riverStats");
    _cl_column(L, 2, &x1, &z1, &d1, "riverStats");
    // Each corner resolves its dimension by itself, so a corner that names none takes the spawn
    // dimension. Naming another one in a single corner therefore ends here.
    if (d0 != d1)
        return luaL_error(L, "riverStats: the two corners are in different dimensions");
    // The walk costs tens of microseconds a lattice cell and holds the session:
    // the bound keeps a call near a second.
    const uint64_t cells = _cl_dim_def(d0) ? world_service_river_cells(d0, x0, z0, x1, z1) : 0;
    if (cells > _CL_RIVER_CELLS_MAX)
        return luaL_error(L, "riverStats: region too large (%s lattice cells, max %d)",
                          std::to_string(cells).c_str(), _CL_RIVER_CELLS_MAX);
    worldgen_river_region_stats_t stats{};
    double site[2] = {0, 0};
    // An unknown dimension was counted as 0 cells above and so passed the size test; it is caught
    // here and gives nil, as does a generator that yields no statistics.
    if (!_cl_dim_def(d0) || !world_service_river_stats(d0, x0, z0, x1, z1, &stats, site)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 10);
    lua_field_integer(L, "cells", stats.cells);
    lua_field_integer(L, "nodes", stats.nodes);
    lua_field_integer(L, "pairs", stats.pairs);
    lua_field_integer(L, "level_matched", stats.level_matched);
    lua_field_integer(L, "edges", stats.edges);
    lua_field_integer(L, "rivers", stats.rivers);
    lua_field_integer(L, "longest", stats.longest);
    // The mean is carried as a whole number of hundredths, so 1234 becomes 12.34.
    lua_field_number(L, "mean", (double)stats.mean_x100 / 100.0);
    lua_field_number(L, "longest_x", site[0]);
    lua_field_number(L, "longest_z", site[1]);
    return 1;
}

static int _climate_lua_forecast(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "forecast");
    lua_Integer max = luaL_optinteger(L, 2, 8);
    // A negative count means as many as allowed and an oversized one is cut to the same 32. This
    // has to happen before the service call, because `max` is handed over as the capacity of
    // `entries`.
    if (max < 0 || max > _CL_FORECAST_MAX)
        max = _CL_FORECAST_MAX;
    lua_newtable(L);
    // The table is made before this test, so a count of 0 or an unknown dimension gives an empty
    // list rather than nil, and scripts can loop over the result directly.
    if (max == 0 || !_cl_dim_def(dimension))
        return 1;
    weather_forecast_t entries[_CL_FORECAST_MAX];
    const size_t n =
        weather_service_forecast(dimension, x, z, simulation_tick_get(), entries, (size_t)max);
    for (size_t i = 0; i < n; i++) {
        // The entry's weather number is signed, and only values above 0 name a definition. For the
        // rest the entry stays in the list with empty id and name, so its start and end ticks
        // still show the gap.
        const weather_def_t *weather = entries[i].weather > 0 ? weather_def_by_id((uint16_t)entries[i].weather)
                                                              : nullptr;
        lua_createtable(L, 0, 4);
        lua_field_string(L, "weather", weather ? weather->id : "");
        lua_field_string(L, "name", weather ? weather->name : "");
        lua_field_integer(L, "start_tick", (lua_Integer)entries[i].start);
        lua_field_integer(L, "end_tick", (lua_Integer)entries[i].end);
        lua_rawseti(L, -2, (int)(i + 1));
    }
    return 1;
}

// The dimension named by argument 1 and its atmosphere state; null when the
// dimension is unknown or has no state.
static const world_dimension_t *_cl_atmosphere(lua_State *L, uint16_t *dimension, climate_atmosphere_t *state)
{
    *dimension = _cl_dim_arg(L, 1);
    const world_dimension_t *def = _cl_dim_def(*dimension);
    // The definition is tested first, so the state is not requested for a dimension the world
    // lacks. A non-null result tells the caller that both `dimension` and `state` are filled.
    return def && climate_atmosphere_get(*dimension, state) ? def : nullptr;
}

static int _climate_lua_pollution(lua_State *L)
{
    uint16_t dimension = 0;
    climate_atmosphere_t state{};
    const world_dimension_t *def = _cl_atmosphere(L, &dimension, &state);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    // Settings and state come from different places: threshold, increase and decay belong to the
    // dimension's definition, while `value` is the running level that setPollution changes.
    dimension_pollution_t settings{};
    dimension_pollution_get(def, &settings);
    lua_createtable(L, 0, 5);
    lua_field_number(L, "value", state.pollution);
    lua_field_number(L, "normalized", climate_pollution_normalized(def, dimension));
    lua_field_number(L, "threshold", settings.threshold);
    lua_field_number(L, "increase", settings.increase);
    lua_field_number(L, "decay", settings.decay);
    return 1;
}

static int _climate_lua_greenhouse(lua_State *L)
{
    uint16_t dimension = 0;
    climate_atmosphere_t state{};
    const world_dimension_t *def = _cl_atmosphere(L, &dimension, &state);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    dimension_greenhouse_t settings{};
    dimension_greenhouse_get(def, &settings);
    lua_createtable(L, 0, 7);
    lua_field_number(L, "value", state.greenhouse);
    lua_field_number(L, "base", settings.base);
    // The warming in kelvin that follows from the current level, computed by the climate code.
    // `value` itself is the level, not a temperature.
    lua_field_number(L, "delta_k", climate_greenhouse_delta_k(def, dimension));
    lua_field_number(L, "increase", settings.increase);
    lua_field_number(L, "decay", settings.decay);
    lua_field_number(L, "sensitivity", settings.sensitivity);
    lua_field_number(L, "max_delta_k", settings.max_delta_k);
    return 1;
}

// Sets one level of the atmosphere state, keeping the other.
static int _cl_atmosphere_set(lua_State *L, bool pollution)
{
    // The value is checked against the range of a float before the cast that stores it. The method
    // name passed along depends on the flag, so an error names the function the script really
    // called.
    const double value = lua_number_arg(L, 1, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX,
                                        pollution ? "setPollution" : "setGreenhouse", "value");
    const uint16_t dimension = _cl_dim_arg(L, 2);
    climate_atmosphere_t state{};
    // The whole state is read first because climate_atmosphere_set writes both levels at once.
    // Starting from an empty state would reset greenhouse whenever pollution is set, and the other
    // way round.
    if (!_cl_dim_def(dimension) || !climate_atmosphere_get(dimension, &state)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    (pollution ? state.pollution : state.greenhouse) = (float)value;
    climate_atmosphere_set(dimension, &state);
    lua_pushboolean(L, 1);
    return 1;
}

static int _climate_lua_set_pollution(lua_State *L)
{
    return _cl_atmosphere_set(L, true);
}

static int _climate_lua_set_greenhouse(lua_State *L)
{
    return _cl_atmosphere_set(L, false);
}

// ---- Weather ----

static int _weather_lua_current(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "at");
    const world_dimension_t *def = _cl_dim_def(dimension);
    int16_t id = 0;
    uint64_t start = 0, end = 0;
    // An id of 0 or less means clear sky and gives nil, the same answer as for an unknown
    // dimension.
    if (!def || !weather_service_current(dimension, x, z, &id, &start, &end) || id <= 0) {
        lua_pushnil(L);
        return 1;
    }
    const weather_def_t *weather = weather_def_by_id((uint16_t)id);
    // The tick is taken once, so wind speed and direction in one table belong to the same moment.
    const uint64_t tick = simulation_tick_get();
    lua_createtable(L, 0, 6);
    lua_field_string(L, "id", weather ? weather->id : "");
    lua_field_string(L, "name", weather ? weather->name : "");
    lua_field_integer(L, "start_tick", (lua_Integer)start);
    lua_field_integer(L, "end_tick", (lua_Integer)end);
    lua_field_number(L, "wind_speed", weather_service_wind_speed_of(dimension, def, weather, tick));
    lua_field_number(L, "wind_dir", climate_wind_direction_at(dimension, _cl_cell_of(x), _cl_cell_of(z), tick));
    return 1;
}

static int _weather_lua_force(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "force");
    const char *name = luaL_checkstring(L, 2);
    // A negative duration counts as 0: the weather's own.
    lua_Integer duration =
        (lua_Integer)lua_number_opt(L, 3, 0.0, -LUA_NUMBER_TICK_MAX, LUA_NUMBER_TICK_MAX, "force", "duration");
    const double radius = luaL_optnumber(L, 4, 0.0);
    // Written as a negated range test so that NaN is refused too: it fails both comparisons, while
    // `radius < 0 || radius > max` would let it through.
    if (!(radius >= 0.0 && radius <= _CL_RADIUS_MAX))
        return luaL_error(L, "force: radius must be 0..%d blocks", _CL_RADIUS_MAX);
    if (duration < 0)
        duration = 0;
    // The duration is capped before it is narrowed to 32 bits, because a cast alone would wrap
    // 4294967296 to 0 and turn a very long override into the weather's own duration. The service
    // is not called for an unknown dimension, and false also covers its own refusal.
    const bool done = _cl_dim_def(dimension) &&
                      weather_service_force(dimension, x, z, name,
                                            duration > UINT32_MAX ? UINT32_MAX : (uint32_t)duration, radius);
    lua_pushboolean(L, done);
    return 1;
}

static int _weather_lua_blob(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "blob");
    int32_t sx = 0, sz = 0;
    uint16_t cells = 0;
    if (!_cl_dim_def(dimension) || !weather_service_blob(dimension, x, z, &sx, &sz, &cells)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 3);
    // These are the site's climate-cell coordinates, not blocks; multiply by 64 to get near it in
    // the world.
    lua_field_integer(L, "x", sx);
    lua_field_integer(L, "z", sz);
    lua_field_integer(L, "cells", cells);
    return 1;
}

static int _weather_lua_wind(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "wind");
    float speed = 0, direction = 0;
    if (!_cl_dim_def(dimension) || !weather_service_wind_at(dimension, x, z, &speed, &direction)) {
        lua_pushnil(L);
        return 1;
    }
    climate_wind_override_t pinned{};
    // If there is no override to read, the structure is cleared again, so both pinned flags come
    // out false whatever the failed call left in it.
    if (!climate_wind_override_get(dimension, &pinned))
        pinned = climate_wind_override_t{};
    lua_createtable(L, 0, 4);
    lua_field_number(L, "speed", speed);
    lua_field_number(L, "direction", direction);
    lua_pushboolean(L, pinned.speed_set);
    lua_setfield(L, -2, "speed_pinned");
    lua_pushboolean(L, pinned.direction_set);
    lua_setfield(L, -2, "direction_pinned");
    return 1;
}

// Pins speed, direction or both. Each half carries its own flag, so forceWind(nil, 0) fixes the
// direction and leaves the speed derived. A call replaces the earlier override as a whole:
// forceWind(5) after it pins the speed and frees the direction.
static int _weather_lua_force_wind(lua_State *L)
{
    climate_wind_override_t wind{};
    if (!lua_isnoneornil(L, 1)) {
        const double speed = lua_number_arg(L, 1, 0.0, LUA_NUMBER_F32_MAX, "forceWind", "speed");
        wind.speed_set = true;
        wind.speed = (float)speed;
    }
    if (!lua_isnoneornil(L, 2)) {
        wind.direction_set = true;
        wind.direction =
            (float)lua_number_arg(L, 2, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "forceWind", "direction");
    }
    const uint16_t dimension = _cl_dim_arg(L, 3);
    if (!_cl_dim_def(dimension)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // With neither half given a null pointer is passed, which releases the pin; an override with
    // both flags unset is never sent.
    weather_service_wind_override(dimension, wind.speed_set || wind.direction_set ? &wind : nullptr);
    lua_pushboolean(L, 1);
    return 1;
}

static int _weather_lua_vapour(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "vapour");
    weather_vapour_t vapour{};
    if (!_cl_dim_def(dimension) || !weather_vapour_get(dimension, x, z, &vapour)) {
        lua_pushnil(L);
        return 1;
    }
    // Starts at 0 and the call's result is not tested, so the table still appears, with humidity
    // 0, when the service supplies none.
    float humidity = 0;
    weather_service_humidity(dimension, x, z, &humidity);
    lua_createtable(L, 0, 4);
    lua_field_number(L, "value", vapour.mass);
    lua_field_number(L, "baseline", vapour.equilibrium);
    lua_field_integer(L, "band", vapour.band);
    lua_field_number(L, "humidity", humidity);
    return 1;
}

static int _weather_lua_set_vapour(lua_State *L)
{
    double x = 0, z = 0;
    uint16_t dimension = 0;
    _cl_column(L, 1, &x, &z, &dimension, "setVapour");
    const double kg = lua_number_arg(L, 2, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "setVapour", "kg");
    // The dimension is checked first; false means either that it is unknown or that the account
    // was not set.
    lua_pushboolean(L, _cl_dim_def(dimension) && weather_vapour_set(dimension, x, z, (float)kg));
    return 1;
}

static int _weather_lua_strike(lua_State *L)
{
    double at[3] = {0, 0, 0};
    uint16_t dimension = 0;
    _cl_position(L, 1, at, &dimension, "strike");
    const double f32 = LUA_NUMBER_F32_MAX;
    // Each colour channel falls back on its own default, so a script may give only red and keep
    // the rest. The values are limited to what a float can hold, not to 0..1.
    const float color[3] = {(float)lua_number_opt(L, 2, 0.85, -f32, f32, "strike", "r"),
                            (float)lua_number_opt(L, 3, 0.9, -f32, f32, "strike", "g"),
                            (float)lua_number_opt(L, 4, 1.0, -f32, f32, "strike", "b")};
    const float intensity = (float)lua_number_opt(L, 5, 1.0, -f32, f32, "strike", "intensity");
    lua_pushboolean(L, _cl_dim_def(dimension) &&
                           weather_service_strike(dimension, at[0], at[1], at[2], color, intensity));
    return 1;
}

// ---- Actions ----

static int _ab_fire(lua_State *L)
{
    const char *id = luaL_checkstring(L, 1);
    int32_t cell[3] = {0, 0, 0};
    // Preset because console_lua_pos_get_block changes it only when the position names a
    // dimension.
    uint16_t dimension = _cl_default_dim();
    if (!lua_istable(L, 2) || !console_lua_pos_get_block(L, 2, cell, &dimension))
        luaL_argerror(L, 2, "position {x,y,z[,dim]} expected");
    const char *tool = luaL_optstring(L, 3, nullptr);
    const lua_Integer face = luaL_optinteger(L, 4, -1);
    // Action and tool names are looked up before anything is fired, so a misspelt id raises an
    // error naming it instead of returning the same false as an action that changed nothing. A
    // missing tool is allowed and is passed on as NULL.
    if (!actions_def_get(id))
        return luaL_error(L, "unknown action '%s'", id);
    if (tool && !items_def_get(tool))
        return luaL_error(L, "unknown tool item '%s'", tool);
    // Faces 0 to 5 pass through and everything else becomes 255, for no face, including the
    // default of -1. The range is tested on the wide integer because the cast alone would turn 256
    // into 0, a valid face.
    const uint8_t wire_face = face >= 0 && face <= 5 ? (uint8_t)face : 255;
    lua_pushboolean(L, world_service_action_fire(dimension, id, cell[0], cell[1], cell[2], tool, wire_face));
    return 1;
}

// ---- registration ----

struct _cl_row_t {
    // The Lua table the function is placed in; rows with the same value share that table.
    const char *table;
    const char *name;
    lua_CFunction function;
    const char *help;
};

static const _cl_row_t _cl_rows[] = {
    {"Climate", "at", _climate_lua_at,
     "Climate.at(pos): the climate cell at the column \xE2\x80\x94 { id, name, index, cell_x, cell_z, temperature "
     "(blended, live) }"},
    {"Climate", "ambient", _climate_lua_ambient,
     "Climate.ambient(pos): the ambient temperature at a position \xE2\x80\x94 { baseline (what worldgen places "
     "against), live (what the sim relaxes toward now), delta, climate_delta (blended), cell_delta, climate }"},
    {"Climate", "map", _climate_lua_map,
     "Climate.map(pos, radius): ASCII rows of the climate cells around the column for tuning"},
    {"Climate", "noise", _climate_lua_noise,
     "Climate.noise(pos): the column's worldgen readout \xE2\x80\x94 { temperature, humidity, continentalness, "
     "erosion } (the field noise_target is tested against) + analytic surface_y, plus river/river_level when a "
     "river runs over the column"},
    {"Climate", "riverStats", _climate_lua_river_stats,
     "Climate.riverStats(pos1, pos2): the river lattice's per-stage counts over the rectangle between two columns "
     "\xE2\x80\x94 { cells, nodes, pairs, level_matched, edges, rivers, longest, mean, longest_x, longest_z }; nil "
     "when the generator has no rivers"},
    {"Climate", "forecast", _climate_lua_forecast,
     "Climate.forecast(pos[, max]): upcoming weather entries { weather, name, start_tick, end_tick }"},
    {"Climate", "pollution", _climate_lua_pollution,
     "Climate.pollution([dim key]): the dimension's pollution \xE2\x80\x94 { value, normalized (0..1 of "
     "threshold), threshold, increase, decay }"},
    {"Climate", "setPollution", _climate_lua_set_pollution,
     "Climate.setPollution(value[, dim key]): set the pollution level (testing hook; drives the sky tint and the "
     "acid-rain gate)"},
    {"Climate", "greenhouse", _climate_lua_greenhouse,
     "Climate.greenhouse([dim key]): the dimension's greenhouse level \xE2\x80\x94 { value, base, delta_k (ambient "
     "K added), increase, decay, sensitivity, max_delta_k }"},
    {"Climate", "setGreenhouse", _climate_lua_set_greenhouse,
     "Climate.setGreenhouse(value[, dim key]): set the greenhouse level (testing hook; warms the whole dimension "
     "above `base`)"},
    {"Weather", "at", _weather_lua_current,
     "Weather.at(pos): the active weather over the column incl. wind_speed/wind_dir, or nil for clear"},
    {"Weather", "force", _weather_lua_force,
     "Weather.force(pos, weather_id[, duration[, radius]]): override the weather of the blob under the column, or "
     "of every blob within radius blocks ('clear' = base:weather/clear, 'auto' releases the override)"},
    {"Weather", "blob", _weather_lua_blob,
     "Weather.blob(pos): the weather blob over the column \xE2\x80\x94 { x, z (site, in climate cells), cells "
     "(blob size) }"},
    {"Weather", "wind", _weather_lua_wind,
     "Weather.wind(pos): the wind over the column \xE2\x80\x94 { speed (m/s), direction (radians, 0 = +X), "
     "speed_pinned, direction_pinned }"},
    {"Weather", "forceWind", _weather_lua_force_wind,
     "Weather.forceWind([speed[, direction[, dim key]]]): pin the dimension's wind (m/s, radians \xE2\x80\x94 "
     "math.rad(deg)); nil keeps that half derived, no args clears"},
    {"Weather", "vapour", _weather_lua_vapour,
     "Weather.vapour(pos): the vapour account of the blob over the column \xE2\x80\x94 { value (kg), baseline (kg), "
     "band (0..7), humidity }, nil when the dimension keeps none"},
    {"Weather", "setVapour", _weather_lua_set_vapour,
     "Weather.setVapour(pos, kg): set the vapour account of the blob over the column (its band re-keys the blob's "
     "schedule)"},
    {"Weather", "strike", _weather_lua_strike,
     "Weather.strike(pos[, r, g, b[, intensity]]): broadcast a lightning strike at the position"},
};

bool climate_commands_register(void)
{
    bool ok = true;
    // The registration stands before `&& ok` on purpose: the other way round, the first failure
    // would short-circuit the rest and leave the later commands unregistered. The result is true
    // only if each row succeeded.
    for (const _cl_row_t &row : _cl_rows)
        ok = console_command_register(row.table, row.name, row.function, nullptr, row.help) && ok;
    return ok;
}

bool actions_commands_register(void)
{
    // Registered apart from the rows above, so a caller that wants Actions has to call this
    // function as well as climate_commands_register.
    return console_command_register(
        "Actions", "fire", _ab_fire, nullptr,
        "Actions.fire(id, pos[, tool[, face]]): attempt the action at a cell, as if holding the tool item and put to "
        "face 0..5; true when it changed the world");
}
