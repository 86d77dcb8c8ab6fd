// BlockObject views: network readings, physics probes, the block entity and
// its multiblock. Every method names its cell through self.pos anew; each
// world operation takes the edit lock for itself unless the thread holds it.
#include "server/scripting/block_views.h"

#include <cstring>

#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/item_state.h"
#include "content/multiblocks.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "physics/phys_bulk.h"
#include "physics/phys_walls.h"
#include "physics/physics_params.h"
#include "server/scripting/block_bindings.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/lua_json.h"
#include "server/scripting/lua_fields.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_sim.h"
#include "world/console_lua_world.h"

// Radians per second to revolutions per minute.
#define _BV_RPM 9.549296585513721
// Size of the stack buffer in _bb_entity_tooltip. The terminator takes one byte, so the tooltip's
// JSON has room for 383; a list cut short there is no longer complete JSON, and _bv_json_push
// turns text that does not parse into nil.
#define _BV_TOOLTIP_BYTES 384
// Size of the buffer that carries the reason a formation was refused, terminator included.
#define _BV_FORM_TEXT 256

// Sets key to { x, y, z } of whole numbers.
static void _bv_cell(lua_State *L, const char *key, int32_t x, int32_t y, int32_t z)
{
    // The new table lies on top of the caller's, so the final lua_setfield finds its target at -2
    // and pops the new one. A caller must therefore have its own table on top of the stack when it
    // calls, and finds it there again afterwards.
    lua_createtable(L, 0, 3);
    lua_field_integer(L, "x", x);
    lua_field_integer(L, "y", y);
    lua_field_integer(L, "z", z);
    lua_setfield(L, -2, key);
}

// Looks the id up for an index, answering `none` when the index has no definition or the
// definition has no id. The callers choose what absence looks like: "base:void" for the contents
// of a pipe, an empty string for a liquid body.
static const char *_bv_block_id(uint16_t index, const char *none)
{
    const block_def_t *def = blocks_def_by_id(index);
    return def && def->id ? def->id : none;
}

// ---- table builders ----

void block_bindings_physics_push(lua_State *L, const physics_params_t *params)
{
    // The size hint equals the number of rows below, so the table is allocated once. Adding a row
    // without raising it still works, at the cost of a rehash while filling.
    lua_createtable(L, 0, 23);
    // The rows are built anew on each call because they copy values out of `params`; making this
    // array static would freeze the first dimension's numbers for every later call. Each value
    // widens to double, which also lets the cast fire_spread_every share the loop.
    const struct {
        const char *key;
        double value;
    } rows[] = {
        {"thermal_length", params->thermal_length},
        {"fire_gain", params->fire_gain},
        {"ambient_coupling", params->ambient_coupling},
        {"ambient_field_gain", params->ambient_field_gain},
        {"liquid_convective_coefficient", params->liquid_convective_coefficient},
        {"medium_heat_capacity", params->medium_heat_capacity},
        {"fire_min_oxygen", params->fire_min_oxygen},
        {"fire_oxygen_keep", params->fire_oxygen_keep},
        {"fire_gas_share", params->fire_gas_share},
        {"fire_spread_every", (double)params->fire_spread_every},
        {"fire_certain_margin", params->fire_certain_margin},
        {"gas_updraft", params->gas_updraft},
        {"burst_time", params->burst_time},
        {"wall_leak", params->wall_leak},
        {"blast_kinetic", params->blast_kinetic},
        {"vacuum_escape_density", params->vacuum_escape_density},
        {"gas_mixing", params->gas_mixing},
        {"gas_condense_mixing", params->gas_condense_mixing},
        {"gravity", params->gravity},
        {"terminal_fall", params->terminal_fall},
        {"diurnal_gain", params->diurnal_gain},
        {"diurnal_depth", params->diurnal_depth},
        {"diurnal_k", params->diurnal_k},
    };
    for (const auto &row : rows)
        lua_field_number(L, row.key, row.value);
}

// Turns one reading into a table without touching the world, so it needs no cell and no lock of
// its own. Speeds are held in radians per second and leave both ways: a speed of 10 gives omega 10
// and rpm 95.49. The key `drive` is the member's own torque, while `network_drive` and
// `network_demand` come from the reading's drive and load_share.
void block_bindings_kinetic_push(lua_State *L, const kinetics_reading_t *reading)
{
    static const char *const axes[] = {"x", "y", "z"};
    lua_createtable(L, 0, 16);
    lua_field_string(L, "state", kinetics_state_name(reading->state));
    // The remainder keeps the index inside the three names whatever axis number the reading holds:
    // 2 gives "z", and 3 would wrap round to "x".
    lua_field_string(L, "axis", axes[reading->axis % 3]);
    lua_field_number(L, "omega", reading->speed);
    lua_field_number(L, "rpm", reading->speed * _BV_RPM);
    lua_field_number(L, "torque", reading->torque);
    lua_field_number(L, "capacity", reading->strength);
    lua_field_number(L, "load", reading->load);
    lua_field_number(L, "drive", reading->own_torque);
    lua_field_number(L, "source_rpm", reading->source_speed * _BV_RPM);
    lua_field_number(L, "source_torque", reading->source_torque);
    lua_field_number(L, "power", reading->power);
    lua_field_number(L, "network_drive", reading->drive);
    lua_field_number(L, "network_demand", reading->load_share);
    lua_field_integer(L, "members", reading->members);
    // The key is left out rather than filled with zeros, since { 0, 0, 0 } is a real cell; scripts
    // test `weakest` for nil.
    if (reading->has_weak_point)
        _bv_cell(L, "weakest", reading->weak_x, reading->weak_y, reading->weak_z);
}

// Turns one pipe reading into a table whose keys depend on what the network holds. `liquid` and
// `level` appear together or not at all, `temperature` needs a reading above zero and `drive` a
// drive member, while `gases` is present even when empty, so a script can loop over it without a
// test.
void block_bindings_pipe_push(lua_State *L, const pipes_reading_t *reading)
{
    const pipes_contents_t &contents = reading->contents;
    lua_createtable(L, 0, 16);
    lua_field_bool(L, "solved", reading->in_network != 0);
    lua_field_integer(L, "members", reading->members);
    lua_field_integer(L, "volume", reading->volume);
    // Both halves are needed: a liquid index with no layers left, or layers with index 0, counts
    // as no liquid. The flag is kept because `level` further down has to follow the same decision.
    const bool liquid = contents.liquid != 0 && contents.layers != 0;
    if (liquid) {
        lua_createtable(L, 0, 2);
        lua_field_string(L, "id", _bv_block_id(contents.liquid, "base:void"));
        lua_field_integer(L, "layers", contents.layers);
        lua_setfield(L, -2, "liquid");
    }
    lua_createtable(L, contents.gas_count, 0);
    // The second bound stops the loop at the end of the fixed gas array even if gas_count were
    // larger. Slot i goes to Lua index i + 1, so slot 0 becomes gases[1].
    for (uint8_t i = 0; i < contents.gas_count && i < PIPES_GAS_SLOTS; i++) {
        lua_createtable(L, 0, 2);
        lua_field_string(L, "id", _bv_block_id(contents.gases[i].gas, "base:void"));
        console_lua_layers_push(L, contents.gases[i].amount);
        lua_setfield(L, -2, "quantity");
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "gases");
    // Kelvin becomes degrees Celsius here, so 293.15 reads as about 20. A temperature of zero
    // means there is nothing to report, and the key is left out instead of showing -273.15.
    if (contents.temperature > 0.0f)
        lua_field_number(L, "temperature", (double)contents.temperature - 273.15);
    lua_field_number(L, "pressure", reading->pressure);
    if (liquid)
        lua_field_number(L, "level", reading->surface);
    lua_field_number(L, "rating", reading->wall_limit);
    lua_field_integer(L, "ports", reading->ends);
    lua_field_number(L, "flow", reading->flow_here);
    lua_field_bool(L, "valve", reading->valve != 0);
    lua_field_bool(L, "open", reading->valve_open != 0);
    // Only a member with a drive gets this table, so a nil `drive` tells a script that the cell is
    // no pump, whatever the flow through it.
    if (reading->drive) {
        lua_createtable(L, 0, 3);
        lua_field_number(L, "q", reading->drive_pressure);
        lua_field_number(L, "dp", reading->drive_difference);
        lua_field_number(L, "rate", reading->drive_flow);
        lua_setfield(L, -2, "drive");
    }
}

// ---- networks ----

static int _block_kinetic(lua_State *L)
{
    // The pattern of the methods below: bb_self fills the dimension and cell from self.pos or
    // raises, the world service does the work, and the result is pushed. Since `pos` is read on
    // each call, a script that changes it makes the same object act on another cell.
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "kinetic", &dimension, cell);
    // The braces zero the reading first, so no field holds stack garbage if the service fills only
    // a part of it.
    kinetics_reading_t reading{};
    if (!world_service_kinetic_read(dimension, cell[0], cell[1], cell[2], &reading))
        lua_pushnil(L);
    else
        block_bindings_kinetic_push(L, &reading);
    return 1;
}

// Sets the curve of a source member from a speed in rpm and a torque. The service takes radians
// per second, so the speed is divided by the factor the readings multiply by: 60 rpm goes in as
// about 6.283 and comes back from kinetic() as 60. Both arguments accept negative numbers within
// the range of a float, so the narrowing casts cannot overflow.
static int _block_kinetic_source(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "kineticSource", &dimension, cell);
    const double rpm = lua_number_arg(L, 2, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "kineticSource", "rpm");
    const double torque = lua_number_arg(L, 3, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "kineticSource", "torque");
    lua_pushboolean(L, world_service_kinetic_source_set(dimension, cell[0], cell[1], cell[2], (float)(rpm / _BV_RPM),
                                                        (float)torque));
    return 1;
}

// Changes only the extra torque and leaves speed alone, so no unit conversion is needed. The
// boolean is the service's own answer, which lets a script notice a refusal without an error being
// raised.
static int _block_kinetic_load(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "kineticLoad", &dimension, cell);
    const double torque = lua_number_arg(L, 2, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "kineticLoad", "torque");
    lua_pushboolean(L, world_service_kinetic_load_set(dimension, cell[0], cell[1], cell[2], (float)torque));
    return 1;
}

static int _block_pipe(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "pipe", &dimension, cell);
    pipes_reading_t reading{};
    if (!world_service_pipe_read(dimension, cell[0], cell[1], cell[2], &reading))
        lua_pushnil(L);
    else
        block_bindings_pipe_push(L, &reading);
    return 1;
}

static int _block_pipe_drive(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "pipeDrive", &dimension, cell);
    const double q = luaL_checknumber(L, 2);
    lua_pushboolean(L, world_service_pipe_drive_set(dimension, cell[0], cell[1], cell[2], (float)q));
    return 1;
}

static int _block_pipe_open(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "pipeOpen", &dimension, cell);
    // A strict check: lua_toboolean alone would read a missing argument as false and shut the
    // valve, and would read the number 0 as true and open it.
    luaL_checktype(L, 2, LUA_TBOOLEAN);
    lua_pushboolean(L, world_service_pipe_valve_set(dimension, cell[0], cell[1], cell[2], lua_toboolean(L, 2) ? 1 : 0));
    return 1;
}

// ---- matter around the cell ----

static int _block_wall_load(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "wallLoad", &dimension, cell);
    phys_wall_load_t wall{};
    // A false answer means there is no wall load to report and becomes nil, which differs from a
    // table whose `load` is 0.
    if (!world_service_wall_load(dimension, cell[0], cell[1], cell[2], &wall)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 6);
    lua_field_number(L, "load", wall.load);
    lua_field_number(L, "dp", wall.pressure_difference);
    lua_field_number(L, "rating", wall.rating_sum);
    lua_field_number(L, "thickness", wall.thickness);
    lua_field_number(L, "inside", wall.inside_pressure);
    lua_field_number(L, "outside", wall.outside_pressure);
    return 1;
}

// Reports horizontal motion only: the service fills x and z, and no y is made. Still liquid and a
// cell with nothing to read both give nil, so a script must test the result before indexing it.
static int _block_flow(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "flow", &dimension, cell);
    float vx = 0.0f, vz = 0.0f;
    if (!world_service_flow_read(dimension, cell[0], cell[1], cell[2], &vx, &vz)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 2);
    lua_field_number(L, "x", vx);
    lua_field_number(L, "z", vz);
    return 1;
}

static int _block_air(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "air", &dimension, cell);
    float share = 0.0f, min_oxygen = 0.0f;
    uint8_t smothered = 0;
    if (!world_service_cell_air(dimension, cell[0], cell[1], cell[2], &share, &smothered, &min_oxygen)) {
        lua_pushnil(L);
        return 1;
    }
    // Two conditions make the air fit for a flame: the oxygen share reaches the minimum, where
    // equality is enough, and the cell is not smothered. The raw share follows as a second value,
    // so a script can tell thin air (false with a low share) from smothering (false with a high
    // one).
    lua_pushboolean(L, share >= min_oxygen && !smothered);
    lua_pushnumber(L, share);
    return 2;
}

// Lets a script's flame use the air at the cell. Energy arrives in megajoules and is passed on in
// joules, so 2.5 becomes 2500000. The answer is the number of layers, or false when it is zero; a
// plain 0 would count as true in a Lua condition and hide a choking flame.
static int _block_breathe(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "breathe", &dimension, cell);
    const double mj = luaL_checknumber(L, 2);
    uint32_t products = 0;
    if (!lua_isnoneornil(L, 3)) {
        // Quantities are read in sixteenths of a layer, but the service wants whole layers. 48
        // passes and becomes 3 after the division, while 40 leaves a remainder of 8 and raises the
        // error instead of being rounded.
        if (!console_lua_layers_get(L, 3, &products) || products % 16u)
            return luaL_error(L, "breathe: products is a whole number of layers");
        products /= 16u;
    }
    // Without a state table the temperature goes in as 0 kelvin, which stands for none given.
    const float kelvin = lua_istable(L, 4) ? console_lua_props_temperature(L, 4) : 0.0f;
    // A flame of zero or negative energy never reaches the service: it gets 0 layers at once and
    // so answers false. A NaN takes the same path, because no comparison with it is true.
    const uint32_t layers =
        mj > 0.0 ? world_service_cell_breathe(dimension, cell[0], cell[1], cell[2], (float)(mj * 1000000.0), products,
                                              kelvin)
                 : 0;
    if (layers)
        lua_pushinteger(L, layers);
    else
        lua_pushboolean(L, 0);
    return 1;
}

// ---- the block entity ----

// Pushes the JSON text as a Lua value; nil when it does not parse.
static void _bv_json_push(lua_State *L, const char *text, size_t length)
{
    // The document is declared outside the condition because the parsed values belong to it and
    // must live until lua_json_push has copied them onto the stack. One value is pushed on either
    // path, which the callers rely on when they return 1.
    json_doc_t document;
    if (text && json_parse(&document, text, length, nullptr, nullptr))
        lua_json_push(L, &document);
    else
        lua_pushnil(L);
}

// The Lua value at idx as compact JSON text (mem_free), NULL when it cannot
// be written; *made is false when the document could not be built. The
// document is gone before the caller raises.
static char *_bv_json_text(lua_State *L, int idx, bool *made)
{
    json_doc_t document;
    json_value_t *value = lua_json_from(L, idx, &document);
    *made = value != nullptr;
    return value ? json_write_alloc(value, 0, nullptr) : nullptr;
}

// The same for a state to keep: NULL also when a number is NaN or infinite
// (it would land as null) or a string is not valid UTF-8.
static char *_bv_state_text(lua_State *L, int idx, bool *made)
{
    json_doc_t document;
    bool nonfinite = false;
    // The extra out-parameter reports a NaN or infinity met anywhere in the value. `made` is set
    // from the conversion alone, so the caller can tell a failed build (an error) from a value
    // that was built but cannot be kept (a plain false).
    json_value_t *value = lua_json_from(L, idx, &document, &nonfinite);
    *made = value != nullptr;
    return value && !nonfinite ? lua_json_text_alloc(value, nullptr) : nullptr;
}

static int _bb_entity(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "entity", &dimension, cell);
    // Inside a tick the entity VM hands out its live table.
    if (world_service_edit_held() && entity_vm_entity_push(L, dimension, cell[0], cell[1], cell[2]))
        return 1;
    // The view is a string the caller owns, freed once it has been turned into Lua values. Unlike
    // the live table handed out above, the result is a copy: editing it changes nothing in the
    // world until it goes back through setEntity.
    char *text = world_service_block_entity_view_alloc(dimension, cell[0], cell[1], cell[2]);
    if (!text)
        return 0;
    _bv_json_push(L, text, strlen(text));
    mem_free(text);
    return 1;
}

static int _bb_touch(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "touch", &dimension, cell);
    // An absent `wake` reads as false, so plain touch() marks the change without waking the
    // entity's tick.
    world_service_entity_touch(dimension, cell[0], cell[1], cell[2], lua_toboolean(L, 2) ? 1 : 0);
    return 0;
}

// Describes the multiblock a cell belongs to. Any member answers with the pattern, rotation and
// master cell; the master alone adds `cells`, so a script that wants the list from another member
// makes a block object at `master` and asks again.
static int _bb_multiblock(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self(L, "multiblock", &dimension, cell);
    block_entity_multiblock_t multiblock{};
    if (!world_service_entity_multiblock_get(dimension, cell[0], cell[1], cell[2], &multiblock)) {
        lua_pushnil(L);
        return 1;
    }
    const bool master = multiblock.master_x == cell[0] && multiblock.master_y == cell[1] &&
                        multiblock.master_z == cell[2];
    lua_createtable(L, 0, 5);
    lua_field_string(L, "pattern", multiblock.pattern ? multiblock.pattern : "");
    lua_field_integer(L, "rotation", multiblock.rotation);
    lua_field_bool(L, "is_master", master);
    _bv_cell(L, "master", multiblock.master_x, multiblock.master_y, multiblock.master_z);
    if (!master)
        return 1;
    multiblock_cell_t *cells = (multiblock_cell_t *)mem_alloc_q(MULTIBLOCK_CELLS_MAX * sizeof(multiblock_cell_t));
    // The cells are computed from the pattern with 0, 0, 0 as origin, so they are offsets from the
    // master rather than world positions. For a master at x 100, an entry with x 2 lies at 102. If
    // the allocation fails, the count is 0 and `cells` is an empty table.
    const uint32_t count =
        cells ? multiblocks_cells_get(multiblock.pattern, multiblock.rotation, 0, 0, 0, cells, MULTIBLOCK_CELLS_MAX)
              : 0;
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_createtable(L, 0, 4);
        lua_field_integer(L, "x", cells[i].x);
        lua_field_integer(L, "y", cells[i].y);
        lua_field_integer(L, "z", cells[i].z);
        lua_field_string(L, "kind", cells[i].kind == MULTIBLOCK_KIND_EMPTY ? "empty" : "block");
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "cells");
    mem_free_q(cells);
    return 1;
}

static int _bb_set_entity(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "setEntity", &dimension, cell);
    luaL_checktype(L, 2, LUA_TTABLE);
    bool made = false;
    // The state is written as JSON text, which is what the world service applies. There are three
    // outcomes: a document that cannot be built raises an error, a value that cannot be kept (such
    // as one holding a NaN) gives false without calling the service, and otherwise the service
    // decides.
    char *text = _bv_state_text(L, 2, &made);
    if (!made)
        return luaL_error(L, "setEntity: out of memory");
    const bool applied = text && world_service_block_entity_apply(dimension, cell[0], cell[1], cell[2], text);
    mem_free(text);
    lua_pushboolean(L, applied);
    return 1;
}

static int _bb_form_multiblock(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "formMultiblock", &dimension, cell);
    // Starts empty so that a refusal which writes no reason still pushes a valid string as the
    // second result. Success returns true alone, with no second value.
    char text[_BV_FORM_TEXT] = "";
    if (world_service_block_multiblock_form(dimension, cell[0], cell[1], cell[2], text, sizeof(text))) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    lua_pushstring(L, text);
    return 2;
}

// An optional count argument; at most one below 1 counts as 1.
static uint32_t _bv_count(lua_State *L, int idx)
{
    // The result always lies between 1 and UINT32_MAX: nil, 0 and -5 all give 1, and larger
    // numbers stop at the top. The clamp has to come before the cast, which would otherwise wrap
    // 4294967296 round to 0.
    const lua_Integer count = luaL_optinteger(L, idx, 1);
    return count <= 0 ? 1u : count > (lua_Integer)UINT32_MAX ? UINT32_MAX : (uint32_t)count;
}

static int _bb_use_entity(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "useEntity", &dimension, cell);
    const char *item = luaL_checkstring(L, 2);
    const uint32_t count = _bv_count(L, 3);
    const char *action = luaL_optstring(L, 4, nullptr);
    // Both outputs have a value before the call, so a service that sets neither reads as not
    // handled and without a refusal. The script gets three results, with nil in third place when
    // nothing was refused: units used, handled, refusal.
    bool handled = false;
    const char *refusal = nullptr;
    const uint32_t used = world_service_block_entity_use(dimension, cell[0], cell[1], cell[2], item, count, action,
                                                         &handled, &refusal);
    lua_pushinteger(L, used);
    lua_pushboolean(L, handled);
    if (refusal)
        lua_pushstring(L, refusal);
    else
        lua_pushnil(L);
    return 3;
}

static int _bb_offer_entity(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "offerEntity", &dimension, cell);
    const char *item = luaL_checkstring(L, 2);
    const uint32_t count = _bv_count(L, 3);
    lua_pushinteger(L, world_service_block_entity_offer(dimension, cell[0], cell[1], cell[2], item, count));
    return 1;
}

static int _bb_entity_tooltip(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "entityTooltip", &dimension, cell);
    char text[_BV_TOOLTIP_BYTES];
    text[0] = '\0';
    if (!world_service_block_entity_tooltip(dimension, cell[0], cell[1], cell[2], text, sizeof(text))) {
        lua_pushnil(L);
        return 1;
    }
    // Terminates the buffer at its last byte whatever the service wrote, because strlen on the
    // next line would otherwise run past the array.
    text[sizeof(text) - 1] = '\0';
    _bv_json_push(L, text, strlen(text));
    return 1;
}

static int _bb_entity_action(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "entityAction", &dimension, cell);
    // Checked before the argument's JSON text is allocated: a wrong type raises out of this
    // function, and nothing would then free the text.
    const char *name = luaL_checkstring(L, 2);
    // Starts true because a call without a table builds no document; only a failed conversion may
    // lead to the out-of-memory error.
    bool made = true;
    char *argument = lua_istable(L, 3) ? _bv_json_text(L, 3, &made) : nullptr;
    if (!made)
        return luaL_error(L, "entityAction: out of memory");
    block_entity_give_t give{};
    const bool done =
        world_service_block_entity_action(dimension, cell[0], cell[1], cell[2], name, argument ? argument : "", &give);
    mem_free(argument);
    lua_pushboolean(L, done);
    // Items handed over are reported only when the action succeeded and the count is positive;
    // otherwise the second result is nil. item_state_lua_push works with the item table on top,
    // and that table must be on top again afterwards, since the function returns just two values.
    if (done && give.count > 0) {
        lua_createtable(L, 0, 4);
        give.item[sizeof(give.item) - 1] = '\0';
        lua_field_string(L, "item", give.item);
        lua_field_integer(L, "count", give.count);
        item_state_lua_push(L, &give.state);
    } else {
        lua_pushnil(L);
    }
    // Runs on both paths, as the action may have filled the state even when nothing is reported.
    // It has to follow the push above, which still reads the state.
    item_state_free(&give.state);
    return 2;
}

// ---- physics probes (console) ----

// A console-only method that runs one world operation on the cell and
// answers whether it did.
static int _bv_console_run(lua_State *L, const char *name, bool (*run)(uint16_t, int32_t, int32_t, int32_t))
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, name, &dimension, cell);
    // The name is passed in only for the error text; the operation is a plain function pointer
    // with the signature shared by randomTick, bulkLevel and bulkTransition. An operation that
    // needs another argument or returns more than a boolean needs a method of its own.
    lua_pushboolean(L, run(dimension, cell[0], cell[1], cell[2]));
    return 1;
}

static int _block_random_tick(lua_State *L)
{
    return _bv_console_run(L, "randomTick", world_service_block_random_tick);
}

static int _block_body(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "body", &dimension, cell);
    physics_bulk_body_info_t body{};
    if (!world_service_block_body(dimension, cell[0], cell[1], cell[2], &body)) {
        lua_pushnil(L);
        return 1;
    }
    static const char *const phases[] = {"solid", "liquid", "gas"};
    lua_createtable(L, 0, 11);
    lua_field_string(L, "block", _bv_block_id(body.block, ""));
    // Maps the phase number explicitly, so anything other than 1 or 2 reads as "solid" instead of
    // indexing past the three names.
    lua_field_string(L, "phase", phases[body.phase == 1 ? 1 : body.phase == 2 ? 2 : 0]);
    lua_field_integer(L, "cells", body.cells);
    lua_field_integer(L, "members", body.members);
    lua_field_integer(L, "excluded", body.excluded);
    // The volume is signed while the layer quantity is unsigned: -1 would turn into a huge amount
    // without the clamp to 0.
    console_lua_layers_push(L, body.volume > 0 ? (uint32_t)body.volume : 0u);
    lua_setfield(L, -2, "volume");
    lua_field_integer(L, "surface_y", body.surface_y);
    lua_field_integer(L, "min_y", body.min_y);
    lua_field_integer(L, "max_y", body.max_y);
    lua_field_bool(L, "frontier_open", body.frontier_open != 0);
    lua_field_bool(L, "solved", body.solved != 0);
    return 1;
}

static int _block_supported(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "supported", &dimension, cell);
    const int verdict = world_service_block_support(dimension, cell[0], cell[1], cell[2], nullptr);
    // The verdict has three states: 0 means there is no solid to judge and becomes nil, 1 becomes
    // true, and any other value becomes false. Nil and false both fail a Lua condition, so a
    // script that cares has to compare with nil.
    if (verdict == 0)
        lua_pushnil(L);
    else
        lua_pushboolean(L, verdict == 1);
    return 1;
}

static int _block_support_reach(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "supportReach", &dimension, cell);
    // Shares the service call with supported(), but takes the reach and ignores the verdict. The
    // starting 0 is what the script sees when the call writes no reach.
    uint8_t reach = 0;
    world_service_block_support(dimension, cell[0], cell[1], cell[2], &reach);
    lua_pushinteger(L, reach);
    return 1;
}

static int _block_bulk_level(lua_State *L)
{
    return _bv_console_run(L, "bulkLevel", world_service_block_bulk_level);
}

static int _block_bulk_transition(lua_State *L)
{
    return _bv_console_run(L, "bulkTransition", world_service_block_bulk_transition);
}

// Each row holds the Lua name, the function and its help text; the row of null pointers ends the
// list for readers that have no count. The extern declaration in the header is what makes this
// constant visible to other sources, since a const at namespace scope is otherwise private to its
// own. The help text promises refusal in a tick with "(console)", so it has to match whether the
// function calls bb_self or bb_self_console.
const console_member_t block_views_members[] = {
    {"kinetic", _block_kinetic, "BlockObject:kinetic() -> table: the rotation network reading, nil for no member"},
    {"kineticSource", _block_kinetic_source,
     "BlockObject:kineticSource(rpm, torque) -> boolean: a source member's curve"},
    {"kineticLoad", _block_kinetic_load, "BlockObject:kineticLoad(torque) -> boolean: extra load on a member"},
    {"pipe", _block_pipe, "BlockObject:pipe() -> table: the pipe network reading, nil for no member"},
    {"wallLoad", _block_wall_load,
     "BlockObject:wallLoad() -> table: the pressure load on this wall { load, dp, rating, thickness, inside, outside "
     "}, nil for none"},
    {"pipeDrive", _block_pipe_drive, "BlockObject:pipeDrive(q) -> boolean: a drive member's command, m\xC2\xB3/s"},
    {"pipeOpen", _block_pipe_open, "BlockObject:pipeOpen(open) -> boolean: a valve member's state"},
    {"flow", _block_flow, "BlockObject:flow() -> table: { x, z } m/s of liquid moving through, nil when still"},
    {"air", _block_air,
     "BlockObject:air() -> boolean: whether a flame beside it would breathe (second value: the oxygen share)"},
    {"breathe", _block_breathe,
     "BlockObject:breathe(mj[, products[, blockState]]) -> layers | false: a script's flame of mj MJ uses the air "
     "here (its spent rest up the flue); false = it chokes"},
    {"entity", _bb_entity,
     "BlockObject:entity() -> table: the block entity's view (in a tick a Lua type's live table), nil for none"},
    {"touch", _bb_touch, "BlockObject:touch([wake]): the block entity changed: persist + stream (+ wake its tick)"},
    {"multiblock", _bb_multiblock,
     "BlockObject:multiblock() -> table: { pattern, rotation, master, is_master[, cells] }, nil for none"},
    {"setEntity", _bb_set_entity,
     "BlockObject:setEntity(tbl) -> boolean: (console) write a view-shaped table through from_json"},
    {"formMultiblock", _bb_form_multiblock,
     "BlockObject:formMultiblock() -> boolean: (console, op) form a pattern with this master"},
    {"useEntity", _bb_use_entity,
     "BlockObject:useEntity(item[, count[, action]]): (console) the entity performs an action with that in hand"},
    {"offerEntity", _bb_offer_entity,
     "BlockObject:offerEntity(item[, count]) -> integer: (console) units into its slots; taken"},
    {"entityTooltip", _bb_entity_tooltip,
     "BlockObject:entityTooltip() -> table: (console) the entity's tooltip lines, nil for none"},
    {"entityAction", _bb_entity_action,
     "BlockObject:entityAction(name[, args]) -> boolean: (console) a named request as its window sends it"},
    {"randomTick", _block_random_tick,
     "BlockObject:randomTick() -> boolean: (console) run the random-tick rules on it now"},
    {"body", _block_body, "BlockObject:body() -> table: (console) the connected liquid body, flooded and reported"},
    {"supported", _block_supported,
     "BlockObject:supported() -> boolean: (console) the gravity verdict, nil when no solid"},
    {"supportReach", _block_support_reach,
     "BlockObject:supportReach() -> integer: (console) the material's support_reach"},
    {"bulkLevel", _block_bulk_level,
     "BlockObject:bulkLevel() -> boolean: (console) level the connected liquid body now"},
    {"bulkTransition", _block_bulk_transition,
     "BlockObject:bulkTransition() -> boolean: (console) one bulk phase-change pass"},
    {nullptr, nullptr, nullptr},
};
