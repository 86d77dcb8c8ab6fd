// BlockObject: the snapshot of a cell and the edits of the live cell. Sets
// and clears go on the world's high-priority edit queue and land on the next
// tick; the snapshot is one read under one lock hold.
#include "server/scripting/block_bindings.h"

#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/registries_lua.h"
#include "content/item_state.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "server/scripting/lua_fields.h"
#include "server/world/ws_block_ops.h"
#include "world/chunk.h"
#include "engine/console.h"
#include "server/scripting/electric_bindings.h"
#include "net/packets_edit.h"
#include "server/world/world_service.h"
#include "server/world/ws_sim.h"
#include "world/console_lua_world.h"
#include "world/dimensions.h"

// The Lua registry key of the metatable that every BlockObject of one Lua state shares. The key
// table and the maker have registry keys of their own, so each is built once and reused by later
// batches.
#define _BB_META "maplorn.block"
#define _BB_TAG "BlockObject"

static const char *_bb_phase_name(uint32_t phase)
{
    // Any value other than 1 and 2 reads as "solid".
    return phase == 1 ? "liquid" : phase == 2 ? "gas" : "solid";
}

static const char *_bb_block_id(uint16_t index)
{
    const block_def_t *def = blocks_def_by_id(index);
    return def && def->id ? def->id : "base:void";
}

// Turns a block name argument into its registry index, for this file and other bindings.
// luaL_error does not return, so callers may use the result without checking it.
uint16_t bb_resolve_block(lua_State *L, int index)
{
    const char *name = luaL_checkstring(L, index);
    uint16_t id = 0;
    if (!blocks_id_find(name, &id))
        luaL_error(L, "unknown block '%s'", name);
    return id;
}

// The cell named by self.pos; raises when it has none.
static void _bb_self(lua_State *L, const char *name, uint16_t *dimension, int32_t cell[3])
{
    bool ok = false;
    // A call with a dot, as in block.set("base:stone"), puts the string where the object should
    // be. It fails this test and the error shows the colon form.
    if (lua_istable(L, 1)) {
        lua_getfield(L, 1, "pos");
        *dimension = 0;
        // The position table is on top of the stack, and lua_gettop gives its absolute index,
        // which stays right while the reader pushes values of its own.
        ok = lua_istable(L, -1) && console_lua_pos_get_block(L, lua_gettop(L), cell, dimension);
        lua_pop(L, 1);
    }
    if (!ok)
        luaL_error(L, "%s: block has no position (call it as block:%s(...))", name, name);
}

void bb_self(lua_State *L, const char *name, uint16_t *dimension, int32_t cell[3])
{
    _bb_self(L, name, dimension, cell);
}

// As bb_self, but refuses while world_service_edit_held is true, before the position is even read.
// setGases goes through it.
void bb_self_console(lua_State *L, const char *name, uint16_t *dimension, int32_t cell[3])
{
    if (world_service_edit_held())
        luaL_error(L, "block:%s is not available inside a block entity tick", name);
    _bb_self(L, name, dimension, cell);
}

static int _block_set(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "set", &dimension, cell);
    packet_block_action_t action{};
    // The action kind is 0 for placing a block and 1 for clearing, as _block_clear sends it.
    action.kind = 0;
    action.x = cell[0], action.y = cell[1], action.z = cell[2];
    action.block = bb_resolve_block(L, 2);
    status_list_t statuses{};
    // Without a blockState table the paint, temperature and orientation stay zero from the
    // initializer, and no statuses are passed.
    if (lua_istable(L, 3)) {
        lua_getfield(L, 3, "status");
        if (lua_istable(L, -1))
            status_list_lua_read(L, lua_gettop(L), &statuses);
        lua_pop(L, 1);
        action.paint = console_lua_props_color(L, 3);
        action.temperature = console_lua_props_temperature(L, 3);
        // The block must be resolved before this line because the packing depends on it. The mask
        // keeps the five low bits, the values 0 to 31.
        action.orientation = blocks_orient_pack(action.block, 0, console_lua_props_orientation(L, 3)) & 0x1Fu;
    }
    action.force = lua_toboolean(L, 4) ? 1 : 0;
    action.hand = 0;
    // An empty status list is passed as null, so a blockState without statuses acts the same as
    // none at all.
    world_service_block_action_sync_statuses(dimension, &action, statuses.count ? &statuses : nullptr);
    return 0;
}

static int _block_clear(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "clear", &dimension, cell);
    packet_block_action_t action{};
    action.kind = 1;
    action.x = cell[0], action.y = cell[1], action.z = cell[2];
    world_service_block_action_sync(dimension, &action);
    return 0;
}

static int _block_add_heat(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "addHeat", &dimension, cell);
    const double f32 = LUA_NUMBER_F32_MAX;
    // The number is bounded to the float range because it is narrowed to float for the world
    // service; a larger double would not fit.
    const double joules = lua_number_arg(L, 2, -f32, f32, "addHeat", "joules");
    // Scripts give the cap in Celsius and the service gets kelvin: 25 becomes 298.15. Without the
    // argument the service gets 0.
    const float cap =
        lua_isnoneornil(L, 3) ? 0.0f : (float)(lua_number_arg(L, 3, -273.15, f32, "addHeat", "max_celsius") + 273.15);
    lua_pushnumber(L, world_service_block_heat_add(dimension, cell[0], cell[1], cell[2], (float)joules, cap));
    return 1;
}

static int _block_set_status(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "setStatus", &dimension, cell);
    const char *name = luaL_checkstring(L, 2);
    const uint16_t status = status_id_get(name);
    // A name that yields no status id raises here, while clearStatus answers false for a name it
    // does not find.
    if (status == 0)
        return luaL_error(L, "setStatus: '%s' is not a status id (ns:name)", name);
    status_entry_t entry{};
    entry.status = status;
    entry.value = (float)luaL_optnumber(L, 3, 0.0);
    // The optional fourth argument names a block kept in the entry. For a burning or wet status,
    // the snapshot reports that block as "burning" or "wet".
    entry.block = lua_isnoneornil(L, 4) ? 0 : bb_resolve_block(L, 4);
    lua_pushboolean(L, world_service_block_status_set(dimension, cell[0], cell[1], cell[2], entry));
    return 1;
}

static int _block_clear_status(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "clearStatus", &dimension, cell);
    const uint16_t status = status_id_find(luaL_checkstring(L, 2));
    // Id 0 stands for not found; the test comes first, so the world is not touched for an unknown
    // status.
    lua_pushboolean(L, status != 0 && world_service_block_status_clear(dimension, cell[0], cell[1], cell[2], status));
    return 1;
}

static int _block_add_gas(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "addGas", &dimension, cell);
    const uint16_t gas = bb_resolve_block(L, 2);
    uint32_t units = 0;
    // Gas units are sixteenths of a layer, so a whole layer is 16 units. A quantity that leaves a
    // remainder raises instead of being rounded.
    if (!console_lua_layers_get(L, 3, &units) || units % 16u)
        return luaL_error(L, "addGas: the quantity is a whole number of layers");
    const float kelvin = lua_istable(L, 4) ? console_lua_props_temperature(L, 4) : 0.0f;
    // A block index of 0, a quantity of 0 and anything above 256 layers (4096 units) answer false
    // without reaching the world; only a malformed quantity raises.
    lua_pushboolean(L, gas != 0 && units != 0 && units <= 256u * 16u &&
                           world_service_block_gas_add(dimension, cell[0], cell[1], cell[2], gas, units, kelvin));
    return 1;
}

static int _block_take_gas(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "takeGas", &dimension, cell);
    const uint16_t gas = bb_resolve_block(L, 2);
    uint32_t units = 0;
    if (!console_lua_layers_get(L, 3, &units) || units % 16u)
        return luaL_error(L, "takeGas: the quantity is a whole number of layers");
    // Taking 0 units answers 0 directly. Otherwise the service's answer, in units, is turned back
    // into layers for the script.
    console_lua_layers_push(L, units ? world_service_gas_take(dimension, cell[0], cell[1], cell[2], gas, units) : 0);
    return 1;
}

#define _BB_GASES_MAX 16

static int _block_set_gases(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    bb_self_console(L, "setGases", &dimension, cell);
    cell_gas_species_t gases[_BB_GASES_MAX];
    int count = 0;
    // With nil or no argument count stays 0, and the service is asked to replace the record with
    // an empty one.
    if (!lua_isnoneornil(L, 2)) {
        luaL_checktype(L, 2, LUA_TTABLE);
        count = (int)lua_objlen(L, 2);
        // The entries go into a fixed array on the stack, so the length is checked before the loop
        // writes to it.
        if (count > _BB_GASES_MAX)
            return luaL_error(L, "setGases: at most %d entries", _BB_GASES_MAX);
        for (int i = 1; i <= count; i++) {
            lua_rawgeti(L, 2, i);
            if (!lua_istable(L, -1))
                return luaL_error(L, "setGases: entry %d is not a { id, quantity } table", i);
            const int entry = lua_gettop(L);
            lua_getfield(L, entry, "id");
            // Each entry may be written { id = ..., quantity = ... } or { id, quantity }. A
            // missing name falls back to the position, and the nil is popped first so the stack
            // depth is the same either way.
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                lua_rawgeti(L, entry, 1);
            }
            // Tested by exact type because luaL_checkstring would also take a number and convert
            // it.
            if (lua_type(L, -1) != LUA_TSTRING)
                return luaL_error(L, "setGases: entry %d is not a { id, quantity } table", i);
            gases[i - 1].block = bb_resolve_block(L, lua_gettop(L));
            lua_getfield(L, entry, "quantity");
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                lua_rawgeti(L, entry, 2);
            }
            uint32_t units = 0;
            // The cap matches the 16-bit amount: 4095 layers are 65520 units and fit, while 4096
            // layers would be 65536 and wrap to 0.
            if (!console_lua_layers_get(L, -1, &units) || units % 16u || units > 4095u * 16u)
                return luaL_error(L, "setGases: entry %d's quantity is not a whole number of layers (0..4095)", i);
            gases[i - 1].amount = (uint16_t)units;
            // Drops the quantity, the id and the entry, so the next round starts at the same stack
            // depth.
            lua_pop(L, 3);
        }
    }
    lua_pushboolean(L, world_service_block_set_gases(dimension, cell[0], cell[1], cell[2], gases, (uint8_t)count));
    return 1;
}

static int _block_set_color(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "setColor", &dimension, cell);
    const char *text = lua_tostring(L, 2);
    // Without a color text the service gets 0 in place of a parsed color.
    lua_pushboolean(L, world_service_block_set_color(dimension, cell[0], cell[1], cell[2],
                                                     text ? console_lua_color_parse(text) : 0));
    return 1;
}

static int _block_add_layer(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "addLayer", &dimension, cell);
    const uint16_t block = bb_resolve_block(L, 2);
    const float kelvin = lua_istable(L, 3) ? console_lua_props_temperature(L, 3) : 0.0f;
    lua_pushboolean(L, world_service_layer_add(dimension, cell[0], cell[1], cell[2], block, kelvin));
    return 1;
}

static int _block_take_layer(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "takeLayer", &dimension, cell);
    // The block name is resolved while the arguments are built, so an unknown name raises before
    // the world is touched.
    lua_pushboolean(L, world_service_layer_take(dimension, cell[0], cell[1], cell[2], bb_resolve_block(L, 2)));
    return 1;
}

// Slots count from 1 as Lua does. The range check also lets callers narrow the result to 8 bits
// and subtract 1 without wrapping.
static lua_Integer _bb_slot(lua_State *L, int idx, const char *name)
{
    const lua_Integer slot = luaL_checkinteger(L, idx);
    if (slot < 1 || slot > 16)
        luaL_error(L, "%s: index must be 1..%d", name, 16);
    return slot;
}

// A primary index of 0, or a strata block without a shape.
static bool _bb_layered(const ws_block_view_t &view)
{
    if (view.block == 0)
        return true;
    const block_def_t *def = blocks_def_by_id(view.block);
    return def && def->kind == BLOCK_KIND_STRATA && view.shape == 0;
}

static void _bb_cell_layered(lua_State *L, const char *name, uint16_t dimension, const int32_t cell[3])
{
    ws_block_view_t view{};
    // The cell is read now, while the caller's edit is only queued, so this judges the cell as it
    // stands at the time of the call.
    if (!world_service_block_read(dimension, cell[0], cell[1], cell[2], &view) || !_bb_layered(view))
        luaL_error(L, "%s: not a layered strata block", name);
}

static int _block_get_layer(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, "getLayer", &dimension, cell);
    const lua_Integer slot = _bb_slot(L, 2, "getLayer");
    ws_block_view_t view{};
    if (!world_service_block_read(dimension, cell[0], cell[1], cell[2], &view) || !_bb_layered(view))
        return luaL_error(L, "getLayer: not a layered strata block");
    // A slot is found by its lower edge in units of 1/256 of the cell, 16 to a slot: slot 1 starts
    // at 0 and slot 5 at 64.
    const uint32_t bottom = (uint32_t)(slot - 1) * 16u;
    uint16_t block = 0;
    uint8_t phase = 0;
    uint32_t start = 0;
    bool found = false;
    if (view.block != 0) {
        // A stored amount of 0 means a full cell. With a primary of 64, slots 1 to 4 belong to it
        // and slot 5, whose edge is 64, goes on to the runs above.
        const uint32_t amount = view.amount ? view.amount : 256u;
        if (bottom < amount) {
            block = view.block, phase = view.phase, found = true;
        }
        start = amount;
    }
    // run_count is checked against the array size as well, so a larger count cannot read past the
    // end.
    for (uint8_t i = 0; !found && i < view.run_count && i < WS_VIEW_RUNS_MAX; i++) {
        // A run's amount is the height of its top, not its thickness. Over a primary of 64, a run
        // with amount 128 covers 64 to 127, which is slots 5 to 8.
        const uint32_t top = view.runs[i].amount;
        if (start <= bottom && bottom < top) {
            block = view.runs[i].block, phase = (uint8_t)view.runs[i].phase, found = true;
        }
        start = top;
    }
    // A slot above the last run is reported as block 0 in phase 0, not as an error.
    if (!found)
        block = 0, phase = 0;
    char name[128];
    names_block_phased(blocks_def_by_id(block), phase, name, sizeof(name));
    lua_createtable(L, 0, 8);
    lua_pushinteger(L, slot);
    lua_setfield(L, -2, "index");
    lua_field_string(L, "id", _bb_block_id(block));
    lua_field_string(L, "name", name);
    lua_field_string(L, "phase", _bb_phase_name(phase));
    lua_field_bool(L, "is_empty", dimension_is_empty(dimension, block, phase));
    lua_pushinteger(L, slot);
    lua_setfield(L, -2, "top");
    // The height of the slot's top as a share of the cell: slot 4 gives 25.
    lua_field_number(L, "percent", (double)slot * 6.25);
    blocks_def_lua_push(L, block);
    lua_setfield(L, -2, "static");
    return 1;
}

// Shared by setLayer (kind 0), clearLayer (kind 1) and fillLayers (kind 2). All arguments are
// checked and the cell is tested before the action is queued, so a call that raises queues
// nothing.
static int _block_layer_queue(lua_State *L, const char *name, uint8_t kind)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _bb_self(L, name, &dimension, cell);
    packet_layer_action_t action{};
    action.kind = kind;
    action.x = cell[0], action.y = cell[1], action.z = cell[2];
    // These are stack positions. They start as fillLayers has them, after self and the block;
    // setLayer also takes an index, which moves both up by one.
    int state = 3, replace = 4;
    if (kind == 0) {
        action.slot = (uint8_t)_bb_slot(L, 2, name);
        action.block = bb_resolve_block(L, 3);
        state = 4, replace = 5;
    } else if (kind == 1) {
        action.slot = (uint8_t)_bb_slot(L, 2, name);
    } else {
        action.block = bb_resolve_block(L, 2);
    }
    if (kind != 1 && lua_istable(L, state)) {
        action.phase = (uint8_t)console_lua_props_phase(L, state);
        // Only setLayer passes an orientation on; fillLayers takes just the phase and the
        // temperature from the table.
        action.temperature = console_lua_props_temperature(L, state);
        if (kind == 0)
            action.strata_orientation = orient_to_strata(console_lua_props_orientation(L, state));
    }
    // clearLayer takes no replace argument, so its force is 0 whatever else the script passed.
    action.force = kind != 1 && lua_toboolean(L, replace) ? 1 : 0;
    _bb_cell_layered(L, name, dimension, cell);
    world_service_layer_action_sync(dimension, &action);
    // True means that the edit was queued, not that the cell has changed yet.
    lua_pushboolean(L, 1);
    return 1;
}

static int _block_set_layer(lua_State *L)
{
    return _block_layer_queue(L, "setLayer", 0);
}

static int _block_clear_layer(lua_State *L)
{
    return _block_layer_queue(L, "clearLayer", 1);
}

static int _block_fill_layers(lua_State *L)
{
    return _block_layer_queue(L, "fillLayers", 2);
}

// The rows drive both the documentation and the metatable's __index. Field rows have a null
// function because their values live in each snapshot; the row without a name ends the table, and
// _bb_rows_join stops there.
static const console_member_t _block_members[] = {
    {"pos", nullptr, "BlockObject.pos: the cell, a { x, y, z, dim } position (dim = the dimension key)"},
    {"id", nullptr, "BlockObject.id: the primary run's block id (what the block IS: Blocks.get(id))"},
    {"index", nullptr, "BlockObject.index: the primary run's dense registry index"},
    {"entity_type", nullptr, "BlockObject.entity_type: the def's block entity binding, \"\" when none"},
    {"phase", nullptr, "BlockObject.phase: the primary run's phase, \"solid\" | \"liquid\" | \"gas\""},
    {"fill", nullptr,
     "BlockObject.fill: the primary run's height in layers 0..16 (16 = a full cell, 0 for an empty one)"},
    {"integrity", nullptr,
     "BlockObject.integrity: 0 sound .. 255 cracked through, the block_state mirror of base:cracked"},
    {"layers", nullptr, "BlockObject.layers: the runs above the primary, { { id, phase, top, percent }, ... }"},
    {"gases", nullptr, "BlockObject.gases: the gas record, { { id, quantity, phase[, pressure] }, ... }"},
    {"color", nullptr, "BlockObject.color: the paint, \"#rgb\" or nil"},
    {"temperature", nullptr, "BlockObject.temperature: \xC2\xB0" "C (derived from the cell's heat)"},
    {"ambient", nullptr,
     "BlockObject.ambient: \xC2\xB0" "C the cell settles at (the dimension's ambient + its brick's local field)"},
    {"field", nullptr, "BlockObject.field: K, the local ambient field's share of the ambient"},
    {"pressure", nullptr, "BlockObject.pressure: Pa (derived, read-only)"},
    {"is_vacuum", nullptr,
     "BlockObject.is_vacuum: the cell's free volume holds nothing \xE2\x80\x94 no gas, no medium"},
    {"mass", nullptr, "BlockObject.mass: kg, the whole cell (derived)"},
    {"heat_capacity", nullptr, "BlockObject.heat_capacity: J/K, the whole cell, medium headspace included (derived)"},
    {"latent_j", nullptr, "BlockObject.latent_j: J banked toward the phase boundary the cell is pinned at"},
    {"latent_need_j", nullptr, "BlockObject.latent_need_j: J that boundary needs in full, 0 = none"},
    {"orientation", nullptr,
     "BlockObject.orientation: how the cell is turned, 0..23 (a layered stack runs along its up)"},
    {"snap", nullptr, "BlockObject.snap: a modeled part drawn hugging the face it was laid along (a ceiling beam)"},
    {"up", nullptr, "BlockObject.up: where the cell's local +Y points, { x, y, z }"},
    {"front", nullptr, "BlockObject.front: where its local +Z points (the side that faced the placer), { x, y, z }"},
    {"status", nullptr, "BlockObject.status: the cell's statuses, { [id] = { ref, value } }"},
    {"is_burning", nullptr, "BlockObject.is_burning: the cell is on fire"},
    {"burning", nullptr, "BlockObject.burning: the material alight (only while is_burning)"},
    {"burn_time_left", nullptr, "BlockObject.burn_time_left: seconds until that material is consumed"},
    {"is_wet", nullptr, "BlockObject.is_wet: the cell is wet"},
    {"wet", nullptr, "BlockObject.wet: the liquid that soaked it"},
    {"frozen", nullptr,
     "BlockObject.frozen: the dynamics base:frozen holds, e.g. { \"gravity\" }, nil when free"},
    {"is_empty", nullptr, "BlockObject.is_empty: nothing in the cell at all (every run walked)"},
    {"is_solid", nullptr, "BlockObject.is_solid: solid matter anywhere in the cell"},
    {"is_liquid", nullptr, "BlockObject.is_liquid: liquid matter anywhere in the cell"},
    {"is_gas", nullptr, "BlockObject.is_gas: a gas run anywhere in the cell (the dimension's air never counts)"},
    {"set", _block_set, "BlockObject:set(id[, blockState[, replace]]): set the whole cell, as dim:setBlock (queued)"},
    {"clear", _block_clear, "BlockObject:clear(): clear the cell to the dimension's empty_block (queued)"},
    {"addHeat", _block_add_heat,
     "BlockObject:addHeat(joules[, max_celsius]) -> number: THE heat write; the joules taken"},
    {"setStatus", _block_set_status, "BlockObject:setStatus(id, value[, refBlockId]) -> boolean: set one status"},
    {"clearStatus", _block_clear_status, "BlockObject:clearStatus(id) -> boolean: remove one status"},
    {"addGas", _block_add_gas,
     "BlockObject:addGas(gas, quantity[, blockState]) -> boolean: layers of gas into the gas record now (1 = a cell "
     "at 1 atm)"},
    {"takeGas", _block_take_gas,
     "BlockObject:takeGas(gas, quantity) -> integer: layers out of the gas record now; how many"},
    {"setGases", _block_set_gases, "BlockObject:setGases(gases): (console) RAW replace of the gas record"},
    {"addLayer", _block_add_layer,
     "BlockObject:addLayer(block[, layerState]) -> boolean: one layer into the lowest free slot, now"},
    {"takeLayer", _block_take_layer, "BlockObject:takeLayer(block) -> boolean: one layer of it out, now"},
    {"getLayer", _block_get_layer, "BlockObject:getLayer(index) -> table: unit-slot 1..16 as a Layer object"},
    {"setLayer", _block_set_layer,
     "BlockObject:setLayer(index, block[, layerState[, replace]]): set unit-slot 1..16"},
    {"clearLayer", _block_clear_layer, "BlockObject:clearLayer(index): clear unit-slot 1..16"},
    {"fillLayers", _block_fill_layers,
     "BlockObject:fillLayers(block[, layerState[, replace]]): set every unit-slot"},
    {"setColor", _block_set_color,
     "BlockObject:setColor(color) -> boolean: repaint the primary run in place, \"#rgb\" (a tick: its own cell's, "
     "e.g. a lamp's light)"},
    {nullptr, nullptr, nullptr},
};

// The object's own rows, then those of its views, as one documented table.
static std::vector<console_member_t> _bb_rows_join(std::initializer_list<const console_member_t *> tables)
{
    std::vector<console_member_t> rows;
    for (const console_member_t *table : tables)
        for (const console_member_t *row = table; row->name; row++)
            rows.push_back(*row);
    // The loop stops before each table's closing row, so the joined table needs one of its own.
    rows.push_back({nullptr, nullptr, nullptr});
    return rows;
}

bool block_bindings_document(void)
{
    // Static, so the joined rows are built once and the pointer handed over stays valid for as
    // long as the program runs.
    static const std::vector<console_member_t> rows =
        _bb_rows_join({_block_members, block_views_members, electric_bindings_block_members});
    return console_type_document(
        "BlockObject", "A live cell: a snapshot (fields) + methods on the LIVE cell (docs/LUA_API.md \xC2\xA7" "5.5)",
        rows.data());
}

static void _bb_phase_flags(const ws_block_view_t &view, bool flags[3], uint16_t block, uint8_t phase)
{
    // Phases index the array directly, so a value above 2 must be dropped before the write. Matter
    // that the dimension counts as empty, such as its air, sets no flag.
    if (phase > 2 || dimension_is_empty(view.dimension, block, phase))
        return;
    flags[phase] = true;
}

// The snapshot's keys, interned once per Lua state and kept in the registry:
// a getBlocks of thousands of cells would otherwise hash every key anew.
enum {
    // Numbered from 1 because each value is also an index in the Lua key table and an offset on
    // the stack. The names below must keep the same order; a new key needs a place in both lists.
    _BK_POS = 1, _BK_ID, _BK_INDEX, _BK_ENTITY_TYPE, _BK_PHASE, _BK_FILL, _BK_INTEGRITY, _BK_LAYERS, _BK_GASES,
    _BK_COLOR, _BK_TEMPERATURE, _BK_AMBIENT, _BK_FIELD, _BK_PRESSURE, _BK_IS_VACUUM, _BK_MASS, _BK_HEAT_CAPACITY,
    _BK_LATENT_J, _BK_LATENT_NEED_J, _BK_ORIENTATION, _BK_SNAP, _BK_UP, _BK_FRONT, _BK_STATUS, _BK_IS_BURNING,
    _BK_BURNING, _BK_BURN_TIME_LEFT, _BK_IS_WET, _BK_WET, _BK_FROZEN, _BK_IS_EMPTY, _BK_IS_SOLID, _BK_IS_LIQUID,
    _BK_IS_GAS, _BK_X, _BK_Y, _BK_Z, _BK_DIM, _BK_TOP, _BK_PERCENT, _BK_QUANTITY, _BK_COUNT,
};

static const char *const _bb_key_names[_BK_COUNT] = {
    "", "pos", "id", "index", "entity_type", "phase", "fill", "integrity", "layers", "gases", "color",
    "temperature", "ambient", "field", "pressure", "is_vacuum", "mass", "heat_capacity", "latent_j",
    "latent_need_j", "orientation", "snap", "up", "front", "status", "is_burning", "burning", "burn_time_left",
    "is_wet", "wet", "frozen", "is_empty", "is_solid", "is_liquid", "is_gas", "x", "y", "z", "dim", "top",
    "percent", "quantity",
};

#define _BB_KEYS "maplorn.block.keys"

// Pushes the key table and returns its stack index.
static int _bb_keys_push(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, _BB_KEYS);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_createtable(L, _BK_COUNT, 0);
        for (int i = 1; i < _BK_COUNT; i++) {
            // Entry 0 of the names is never stored: Lua arrays begin at 1, and so do the enum
            // values.
            lua_pushstring(L, _bb_key_names[i]);
            lua_rawseti(L, -2, i);
        }
        // The copy is what the registry consumes; the original stays on the stack for the caller.
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, _BB_KEYS);
    }
    return lua_gettop(L);
}

// Each sets one field of the table on top of the stack.
static void _bk_number(lua_State *L, int keys, int key, double value)
{
    // keys is the stack index just below the first key, so keys + key is an absolute slot and
    // stays right however much has been pushed since. The value follows the key, and rawset pops
    // both, leaving the table on top again.
    lua_pushvalue(L, keys + key);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

static void _bk_integer(lua_State *L, int keys, int key, lua_Integer value)
{
    lua_pushvalue(L, keys + key);
    lua_pushinteger(L, value);
    lua_rawset(L, -3);
}

static void _bk_bool(lua_State *L, int keys, int key, bool value)
{
    lua_pushvalue(L, keys + key);
    lua_pushboolean(L, value);
    lua_rawset(L, -3);
}

static void _bk_string(lua_State *L, int keys, int key, const char *value)
{
    lua_pushvalue(L, keys + key);
    lua_pushstring(L, value);
    lua_rawset(L, -3);
}

static void _bk_layers(lua_State *L, int keys, int key, uint32_t amount)
{
    // Stores a height or quantity given in units; console_lua_layers_push leaves the converted
    // layers as the value.
    lua_pushvalue(L, keys + key);
    console_lua_layers_push(L, amount);
    lua_rawset(L, -3);
}

// Sets the value on top of the stack under the key, into the table below it.
static void _bk_set(lua_State *L, int keys, int key)
{
    lua_pushvalue(L, keys + key);
    // The value was pushed first, but rawset wants the key below it, so the two change places.
    lua_insert(L, -2);
    lua_rawset(L, -3);
}

// Pushes the key a value built next is set under with lua_rawset(L, -3).
static void _bk_key(lua_State *L, int keys, int key)
{
    lua_pushvalue(L, keys + key);
}

static void _bk_dir(lua_State *L, int keys, int key, const int8_t dir[3])
{
    // The key waits on the stack while the nested table is built over it; the last rawset then
    // files that table in the object under the key.
    _bk_key(L, keys, key);
    lua_createtable(L, 0, 3);
    _bk_integer(L, keys, _BK_X, dir[0]);
    _bk_integer(L, keys, _BK_Y, dir[1]);
    _bk_integer(L, keys, _BK_Z, dir[2]);
    lua_rawset(L, -3);
}

void block_bindings_push(lua_State *L, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_block_view_t view{};
    // A cell the world cannot read becomes nil in Lua instead of an object with made-up values.
    if (!world_service_block_read(dimension, x, y, z, &view)) {
        lua_pushnil(L);
        return;
    }
    block_bindings_push_view(L, dimension, x, y, z, view);
}

// The string of a block id or phase, interned once per batch: keys 1..3 the
// phases, 4 + 2 * index the block's id, 5 + 2 * index its entity binding.
static void _bb_batch_string(lua_State *L, const block_bindings_batch_t *batch, int key, const char *text)
{
    lua_rawgeti(L, batch->strings, key);
    // On a hit the string is already on top. On a miss the nil is replaced by a new string, a copy
    // of which goes into the batch table, so one value is left on the stack either way.
    if (lua_type(L, -1) == LUA_TSTRING)
        return;
    lua_pop(L, 1);
    lua_pushstring(L, text);
    lua_pushvalue(L, -1);
    lua_rawseti(L, batch->strings, key);
}

static void _bb_batch_phase(lua_State *L, const block_bindings_batch_t *batch, uint32_t phase)
{
    // Liquid uses key 2, gas key 3 and every other phase key 1, which matches the fallback to
    // "solid" in _bb_phase_name.
    _bb_batch_string(L, batch, phase == 1 ? 2 : phase == 2 ? 3 : 1, _bb_phase_name(phase));
}

static void _bb_batch_block_id(lua_State *L, const block_bindings_batch_t *batch, uint16_t index)
{
    // Block 0 uses key 4 and block 1 key 6. The odd keys from 5 hold the entity bindings, so the
    // two kinds never share a key with each other or with the phases.
    _bb_batch_string(L, batch, 4 + 2 * (int)index, _bb_block_id(index));
}

// The maker of a BlockObject without optional fields, from its values in one
// table constructor: LuaJIT copies a constructor's keys from a template, where
// setting thirty fields from C hashed and inserted each key anew.
static const char _bb_make_source[] =
    "return function(x, y, z, dim, id, index, entity_type, phase, fill, integrity, layers, gases, temperature,\n"
    "    ambient, field, pressure, is_vacuum, mass, heat_capacity, latent_j, latent_need_j, orientation, snap,\n"
    "    ux, uy, uz, fx, fy, fz, status, is_empty, is_solid, is_liquid, is_gas)\n"
    "  return {pos = {x = x, y = y, z = z, dim = dim}, id = id, index = index, entity_type = entity_type,\n"
    "    phase = phase, fill = fill, integrity = integrity, layers = layers, gases = gases,\n"
    "    temperature = temperature, ambient = ambient, field = field, pressure = pressure, is_vacuum = is_vacuum,\n"
    "    mass = mass, heat_capacity = heat_capacity, latent_j = latent_j, latent_need_j = latent_need_j,\n"
    "    orientation = orientation, snap = snap, up = {x = ux, y = uy, z = uz}, front = {x = fx, y = fy, z = fz},\n"
    "    status = status, is_burning = false, is_wet = false, is_empty = is_empty, is_solid = is_solid,\n"
    "    is_liquid = is_liquid, is_gas = is_gas}\n"
    "end\n";

#define _BB_MAKE "maplorn.block.make"
// Must equal the number of parameters in the maker's source and of values pushed by _bb_push_made;
// a difference would shift every later field.
#define _BB_MAKE_ARGS 34

// Pushes the maker (nil when it would not compile) and returns its stack index.
static int _bb_make_push(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, _BB_MAKE);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        // The chunk only returns the maker, so it is compiled and then run once to get the
        // function. The size leaves out the closing zero byte of the C string.
        if (luaL_loadbuffer(L, _bb_make_source, sizeof _bb_make_source - 1, "=BlockObject") != 0 ||
            lua_pcall(L, 0, 1, 0) != 0 || !lua_isfunction(L, -1)) {
            logger_log(LOG_ERROR, _BB_TAG, "The BlockObject maker did not compile: %s",
                       lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
            lua_pop(L, 1);
            // The nil takes the maker's slot, so block_bindings_batch_end removes the same number
            // of values. Nothing is cached, so the next batch tries again, and meanwhile objects
            // are built field by field.
            lua_pushnil(L);
            return lua_gettop(L);
        }
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, _BB_MAKE);
    }
    return lua_gettop(L);
}

// Prepares the stack for many objects of one dimension. It leaves 45 values behind: 41 keys, the
// metatable, the string table, the dimension key and the maker. The batch holds their absolute
// indexes, so they must stay in place until block_bindings_batch_end.
void block_bindings_batch_begin(lua_State *L, uint16_t dimension, block_bindings_batch_t *batch)
{
    // The keys lie on the stack, key k at keys + k: a copy of a slot is the
    // cheapest way to push one, and an object sets some forty.
    lua_checkstack(L, _BK_COUNT + 24);
    // With 10 values already on the stack the table lands at 11 and the keys at 12 to 52. Removing
    // the table moves them to 11 to 51, so batch->keys is 10 and key k lies at 10 + k.
    const int table = _bb_keys_push(L);
    for (int k = 1; k < _BK_COUNT; k++)
        lua_rawgeti(L, table, k);
    lua_remove(L, table); // key 1 now lies where the table was
    batch->keys = table - 1;
    // True only the first time in a Lua state, when the methods are put into __index. Later calls
    // push the existing metatable, so one slot is taken either way.
    if (luaL_newmetatable(L, _BB_META)) {
        lua_createtable(L, 0, 8);
        console_members_set(L, _block_members);
        console_members_set(L, block_views_members);
        console_members_set(L, electric_bindings_block_members);
        lua_setfield(L, -2, "__index");
    }
    batch->meta = lua_gettop(L);
    lua_createtable(L, 8, 8);
    batch->strings = lua_gettop(L);
    const char *dim_key = dimension_key_get(dimension);
    if (dim_key)
        lua_pushstring(L, dim_key);
    else
        lua_pushnil(L);
    batch->dim_key = lua_gettop(L);
    batch->make = _bb_make_push(L);
    batch->dimension = dimension;
    // The status ids are looked up once here rather than for each cell.
    batch->burning = status_id_find("base:burning");
    batch->wet = status_id_find("base:wet");
    batch->frozen = status_frozen_id();
}

void block_bindings_batch_end(lua_State *L, const block_bindings_batch_t *batch)
{
    // The keys, the metatable, the strings, the dimension key and the maker.
    for (int i = 0; i < _BK_COUNT - 1 + 4; i++)
        lua_remove(L, batch->keys + 1);
}

void block_bindings_push_view(lua_State *L, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                              const ws_block_view_t &view)
{
    // A batch for a single object. Where many cells of one dimension are pushed, sharing one batch
    // avoids this setup for each.
    block_bindings_batch_t batch{};
    block_bindings_batch_begin(L, dimension, &batch);
    block_bindings_push_batched(L, &batch, x, y, z, view);
    block_bindings_batch_end(L, &batch);
}

// The object's runs above the primary, { { id, phase, top, percent }, ... }.
static void _bb_layers_push(lua_State *L, const block_bindings_batch_t *batch, const ws_block_view_t &view)
{
    const int keys = batch->keys;
    lua_createtable(L, view.run_count, 0);
    for (uint8_t i = 0; i < view.run_count && i < WS_VIEW_RUNS_MAX; i++) {
        const ws_view_run_t &run = view.runs[i];
        lua_createtable(L, 0, 4);
        _bk_key(L, keys, _BK_ID);
        _bb_batch_block_id(L, batch, run.block);
        lua_rawset(L, -3);
        _bk_key(L, keys, _BK_PHASE);
        _bb_batch_phase(L, batch, run.phase);
        lua_rawset(L, -3);
        _bk_layers(L, keys, _BK_TOP, run.amount);
        // The amount is the run's top edge in 256ths of the cell, so 64 gives 25 percent.
        _bk_number(L, keys, _BK_PERCENT, run.amount / 256.0 * 100.0);
        lua_rawseti(L, -2, i + 1);
    }
}

// The object's gas record, { { id, quantity[, pressure] }, ... }.
static void _bb_gases_push(lua_State *L, const block_bindings_batch_t *batch, const ws_block_view_t &view)
{
    const int keys = batch->keys;
    // The sum is taken first because each gas gets its share of the cell's pressure by units: 16
    // and 48 units at 100000 Pa give 25000 and 75000. A sum of 0 leaves "pressure" out instead of
    // dividing by zero.
    uint32_t gas_sum = 0;
    for (uint8_t i = 0; i < view.gas_count && i < WS_VIEW_GASES_MAX; i++)
        gas_sum += view.gases[i].units;
    lua_createtable(L, view.gas_count, 0);
    for (uint8_t i = 0; i < view.gas_count && i < WS_VIEW_GASES_MAX; i++) {
        lua_createtable(L, 0, 3);
        _bk_key(L, keys, _BK_ID);
        _bb_batch_block_id(L, batch, view.gases[i].gas);
        lua_rawset(L, -3);
        _bk_layers(L, keys, _BK_QUANTITY, view.gases[i].units);
        if (gas_sum)
            _bk_number(L, keys, _BK_PRESSURE, (double)view.gases[i].units * view.pressure / gas_sum);
        lua_rawseti(L, -2, i + 1);
    }
}

// Whether each phase holds matter in the cell, the dimension's air aside.
static void _bb_phases_held(const ws_block_view_t &view, bool flags[3])
{
    flags[0] = flags[1] = flags[2] = false;
    if (view.block != 0)
        _bb_phase_flags(view, flags, view.block, view.phase);
    for (uint8_t i = 0; i < view.run_count && i < WS_VIEW_RUNS_MAX; i++)
        _bb_phase_flags(view, flags, view.runs[i].block, (uint8_t)view.runs[i].phase);
}

// The object of a cell without paint, fire, wetness or a frozen status, made
// by the maker; false (nothing pushed) when there is none.
static bool _bb_push_made(lua_State *L, const block_bindings_batch_t *batch, int32_t x, int32_t y, int32_t z,
                          const ws_block_view_t &view, const block_def_t *def)
{
    // Both checks come before the first push, so on false the stack is unchanged and the caller
    // can build the object itself.
    if (!lua_isfunction(L, batch->make) || !lua_checkstack(L, _BB_MAKE_ARGS + 8))
        return false;
    lua_pushvalue(L, batch->make);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    lua_pushnumber(L, z);
    // A nil dimension key leaves "dim" out of the position, since a nil value in a Lua constructor
    // stores no field. This matches the field-by-field path.
    lua_pushvalue(L, batch->dim_key);
    _bb_batch_string(L, batch, 4 + 2 * (int)view.block, def && def->id ? def->id : "base:void");
    lua_pushinteger(L, view.block);
    _bb_batch_string(L, batch, 5 + 2 * (int)view.block, def && def->block_entity ? def->block_entity : "");
    _bb_batch_phase(L, batch, view.phase);
    // Without a primary block, or in an empty cell, the fill is 0. Otherwise an amount of 0 means
    // a full cell, 256 units or 16 layers.
    if (view.block == 0 || view.empty)
        lua_pushinteger(L, 0);
    else
        console_lua_layers_push(L, view.amount ? view.amount : 256u);
    lua_pushinteger(L, view.integrity);
    _bb_layers_push(L, batch, view);
    _bb_gases_push(L, batch, view);
    // Kelvin in the view, Celsius in the object: 293.15 becomes 20. The cast comes first so the
    // subtraction is done in double.
    lua_pushnumber(L, (double)view.temperature - 273.15);
    lua_pushnumber(L, (double)view.ambient - 273.15);
    lua_pushnumber(L, view.field);
    lua_pushnumber(L, view.pressure);
    lua_pushboolean(L, view.vacuum != 0);
    lua_pushnumber(L, view.mass);
    lua_pushnumber(L, view.heat_capacity);
    lua_pushnumber(L, view.latent_banked);
    lua_pushnumber(L, view.latent_needed);
    // The stored orientation is packed by block and shape, so it is unpacked into a turn before
    // the axes are derived. The x axis is computed along with the others but not exposed.
    const uint8_t turn = blocks_orient_unpack(view.block, view.shape, view.orientation);
    lua_pushinteger(L, turn);
    lua_pushboolean(L, view.snap != 0);
    int8_t x_axis[3], up[3], front[3];
    orient_basis(turn, x_axis, up, front);
    for (int i = 0; i < 3; i++)
        lua_pushinteger(L, up[i]);
    for (int i = 0; i < 3; i++)
        lua_pushinteger(L, front[i]);
    status_list_lua_push(L, &view.statuses);
    bool flags[3];
    _bb_phases_held(view, flags);
    lua_pushboolean(L, view.empty != 0);
    lua_pushboolean(L, flags[0]);
    lua_pushboolean(L, flags[1]);
    lua_pushboolean(L, flags[2]);
    // The call takes the function and its 34 arguments off the stack and leaves the new object in
    // their place.
    lua_call(L, _BB_MAKE_ARGS, 1);
    lua_pushvalue(L, batch->meta);
    lua_setmetatable(L, -2);
    return true;
}

// The fields every BlockObject has: those without a condition below.
#define _BB_FIELDS_ALWAYS 29

// Leaves one BlockObject on top of the stack. A cell without optional fields goes through the
// maker; any other is built here key by key. Both ways must give the same fields, or scripts would
// see different objects depending on a cell's paint or status.
void block_bindings_push_batched(lua_State *L, const block_bindings_batch_t *batch, int32_t x, int32_t y, int32_t z,
                                 const ws_block_view_t &view)
{
    const int keys = batch->keys;
    const block_def_t *def = blocks_def_by_id(view.block);
    const status_entry_t *burning_entry =
        batch->burning ? status_list_find_const(&view.statuses, batch->burning) : nullptr;
    const status_entry_t *wet_entry = batch->wet ? status_list_find_const(&view.statuses, batch->wet) : nullptr;
    const uint16_t frozen = batch->frozen;
    const status_entry_t *frozen_entry = frozen ? status_list_find_const(&view.statuses, frozen) : nullptr;
    // A frozen entry with an empty mask holds nothing, so it adds no "frozen" field and does not
    // rule out the fast path.
    const bool frozen_listed = frozen_entry && status_frozen_mask(frozen_entry->value);
    // Sized to the fields it gets: a getBlocks makes thousands, and a table
    // sized for every optional field rounds up to twice the slots.
    const int fields = _BB_FIELDS_ALWAYS + ((view.paint & 0x1000u) ? 1 : 0) + (burning_entry ? 2 : 0) +
                       (wet_entry ? 1 : 0) + (frozen_listed ? 1 : 0);
    // Equal counts mean that none of the optional fields applies. If the maker cannot be used, the
    // code below builds the same object.
    if (fields == _BB_FIELDS_ALWAYS && _bb_push_made(L, batch, x, y, z, view, def))
        return;
    lua_createtable(L, 0, fields);
    _bk_key(L, keys, _BK_POS);
    lua_createtable(L, 0, 4);
    _bk_number(L, keys, _BK_X, x);
    _bk_number(L, keys, _BK_Y, y);
    _bk_number(L, keys, _BK_Z, z);
    // Tested here because a key pushed without a value would unbalance the stack.
    if (!lua_isnil(L, batch->dim_key)) {
        _bk_key(L, keys, _BK_DIM);
        lua_pushvalue(L, batch->dim_key);
        lua_rawset(L, -3);
    }
    lua_rawset(L, -3);
    _bk_key(L, keys, _BK_ID);
    _bb_batch_string(L, batch, 4 + 2 * (int)view.block, def && def->id ? def->id : "base:void");
    lua_rawset(L, -3);
    _bk_integer(L, keys, _BK_INDEX, view.block);
    _bk_key(L, keys, _BK_ENTITY_TYPE);
    _bb_batch_string(L, batch, 5 + 2 * (int)view.block, def && def->block_entity ? def->block_entity : "");
    lua_rawset(L, -3);
    _bk_key(L, keys, _BK_PHASE);
    _bb_batch_phase(L, batch, view.phase);
    lua_rawset(L, -3);
    if (view.block == 0 || view.empty)
        _bk_integer(L, keys, _BK_FILL, 0);
    else
        _bk_layers(L, keys, _BK_FILL, view.amount ? view.amount : 256u);
    _bk_integer(L, keys, _BK_INTEGRITY, view.integrity);

    _bk_key(L, keys, _BK_LAYERS);
    _bb_layers_push(L, batch, view);
    lua_rawset(L, -3);
    _bk_key(L, keys, _BK_GASES);
    _bb_gases_push(L, batch, view);
    lua_rawset(L, -3);

    if (view.paint & 0x1000u) {
        static const char hex[] = "0123456789abcdef";
        // Bit 0x1000 marks the cell as painted and the digits lie lowest first: a paint of 0x1A5F
        // gives "#f5a". The last element ends the string.
        const char text[5] = {'#', hex[view.paint & 0xFu], hex[(view.paint >> 4) & 0xFu], hex[(view.paint >> 8) & 0xFu],
                              0};
        _bk_string(L, keys, _BK_COLOR, text);
    }
    _bk_number(L, keys, _BK_TEMPERATURE, (double)view.temperature - 273.15);
    _bk_number(L, keys, _BK_AMBIENT, (double)view.ambient - 273.15);
    _bk_number(L, keys, _BK_FIELD, view.field);
    _bk_number(L, keys, _BK_PRESSURE, view.pressure);
    _bk_bool(L, keys, _BK_IS_VACUUM, view.vacuum != 0);
    _bk_number(L, keys, _BK_MASS, view.mass);
    _bk_number(L, keys, _BK_HEAT_CAPACITY, view.heat_capacity);
    _bk_number(L, keys, _BK_LATENT_J, view.latent_banked);
    _bk_number(L, keys, _BK_LATENT_NEED_J, view.latent_needed);
    const uint8_t turn = blocks_orient_unpack(view.block, view.shape, view.orientation);
    _bk_integer(L, keys, _BK_ORIENTATION, turn);
    _bk_bool(L, keys, _BK_SNAP, view.snap != 0);
    int8_t x_axis[3], up[3], front[3];
    orient_basis(turn, x_axis, up, front);
    _bk_dir(L, keys, _BK_UP, up);
    _bk_dir(L, keys, _BK_FRONT, front);
    _bk_key(L, keys, _BK_STATUS);
    status_list_lua_push(L, &view.statuses);
    lua_rawset(L, -3);
    _bk_bool(L, keys, _BK_IS_BURNING, burning_entry != nullptr);
    if (burning_entry) {
        _bk_key(L, keys, _BK_BURNING);
        _bb_batch_block_id(L, batch, burning_entry->block);
        lua_rawset(L, -3);
        // The entry's value is given to scripts as the seconds left, and its block as the material
        // alight.
        _bk_number(L, keys, _BK_BURN_TIME_LEFT, burning_entry->value);
    }
    _bk_bool(L, keys, _BK_IS_WET, wet_entry != nullptr);
    if (wet_entry) {
        _bk_key(L, keys, _BK_WET);
        _bb_batch_block_id(L, batch, wet_entry->block);
        lua_rawset(L, -3);
    }

    if (frozen_listed) {
        status_frozen_lua_push(L, status_frozen_mask(frozen_entry->value));
        _bk_set(L, keys, _BK_FROZEN);
    }
    bool flags[3];
    _bb_phases_held(view, flags);
    // Taken from the view, not worked out from the three phase flags, which leave the dimension's
    // air aside.
    _bk_bool(L, keys, _BK_IS_EMPTY, view.empty != 0);
    _bk_bool(L, keys, _BK_IS_SOLID, flags[0]);
    _bk_bool(L, keys, _BK_IS_LIQUID, flags[1]);
    _bk_bool(L, keys, _BK_IS_GAS, flags[2]);

    // Attached last; the raw writes above would not consult it in any case. It gives the object
    // its methods, such as block:set.
    lua_pushvalue(L, batch->meta);
    lua_setmetatable(L, -2);
}
