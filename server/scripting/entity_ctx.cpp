// The handler callbacks of scripted block entities (tick, slots, fluids, use,
// actions, multiblock forming) and EntityCtx, the table every such handler
// gets as its second argument to read where it is and act on its
// surroundings. Everything here runs with the world edit lock held.
#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/items.h"
#include "content/slots.h"
#include "engine/console.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "server/scripting/block_bindings.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/lua_fields.h"
#include "server/scripting/lua_json.h"
#include "server/world/weather_service.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_sim.h"
#include "world/chunk.h"
#include "world/console_lua_world.h"

// Registry key of the one metatable shared by the ctx tables of a Lua state; evm_ctx_push builds
// it on first use.
#define _EVM_CTX_META "maplorn.entity_vm.ctx"
// Size of the fixed row buffer in _ctx_items, so a script sees at most eight loose items per call.
#define _EVM_ITEMS_MAX 8
// The largest layer count whose sixteenfold still fits 32 bits: 268435455 * 16 = 4294967280, while
// one layer more would wrap to 0 in _ctx_vent.
#define _EVM_VENT_LAYERS_MAX 268435455.0

// ---- calls ----

static item_state_t s_state;

// Materializes the instance and pushes the handler and, when asked, the
// state table; NULL (nothing pushed) when either is missing.
static evm_type_t *_evm_start(const block_entity_type_t *type, void *instance, const char *name, bool state)
{
    evm_type_t *record = type ? (evm_type_t *)type->user : nullptr;
    evm_inst_t *inst = (evm_inst_t *)instance;
    // The checks run in this order on purpose: the instance must be materialized before
    // inst->state is read below, and the handler is pushed last so that a failure leaves the Lua
    // stack as it was.
    if (!record || !evm_inst_materialize(inst) || !evm_handler_push(record, name))
        return nullptr;
    // The state lands right above the handler and so becomes its first argument. Callers count it
    // in the argument number they give evm_pcall: 1 for the state alone, 2 with the ctx, 3 with a
    // further table.
    if (state)
        lua_rawgeti(entity_vm_state(), LUA_REGISTRYINDEX, inst->state);
    return record;
}

// A positive whole count from the value at idx, capped at cap; 0 otherwise.
static uint32_t _evm_count(lua_State *L, int idx, uint32_t cap)
{
    // The exact type is tested because Lua would otherwise convert numeric strings; a handler
    // returning "5" counts as 0.
    if (lua_type(L, idx) != LUA_TNUMBER)
        return 0;
    double n = std::floor(lua_tonumber(L, idx));
    // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
    if (!(n > 0))
        return 0;
    // The comparison is made in double before the cast, since converting an out-of-range double to
    // uint32_t is undefined. With cap 64, 2.9 gives 2 and 70 gives 64.
    return n >= (double)cap ? cap : (uint32_t)n;
}

// Leaves an array of the stack's tool names on top of the Lua stack. A missing name becomes an
// empty string, so the array has no holes and its length stays reliable; without a tools pointer
// the table is empty.
static void _evm_tools_push(lua_State *L, const block_entity_stack_t *stack)
{
    lua_createtable(L, stack->tool_count, 0);
    for (uint8_t i = 0; stack->tools && i < stack->tool_count; i++) {
        lua_pushstring(L, stack->tools[i] ? stack->tools[i] : "");
        lua_rawseti(L, -2, i + 1);
    }
}

// Reads a give table at idx: item a string, count a whole number above 0.
static void _evm_give_read(lua_State *L, int idx, char *item, uint32_t *count, item_state_t *state)
{
    if (!lua_istable(L, idx))
        return;
    // A relative index is made absolute first because the pushes below would shift it: -1 with
    // five values on the stack becomes 5.
    int table = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    lua_getfield(L, table, "item");
    lua_getfield(L, table, "count");
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
        double n = lua_tonumber(L, -1);
        // A bad count is rejected, not rounded: 0, -1, 2.5 and NaN all leave the outputs as the
        // caller set them.
        if (n > 0 && n == std::floor(n) && n <= 2147483647.0) {
            size_t length = 0;
            const char *text = lua_tolstring(L, -2, &length);
            // Longer ids are cut to leave room for the terminator, so item must point at a buffer
            // of at least BLOCK_ENTITY_ID_MAX bytes.
            if (length > BLOCK_ENTITY_ID_MAX - 1)
                length = BLOCK_ENTITY_ID_MAX - 1;
            memcpy(item, text, length);
            item[length] = '\0';
            *count = (uint32_t)n;
            // The old state is released before the new one is read, so the caller has to pass a
            // state that is already initialised.
            item_state_free(state);
            evm_item_state_read(L, table, state);
        }
    }
    lua_pop(L, 2);
}

bool evm_cb_tick(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx)
{
    evm_host_scope_t host;
    lua_State *L = entity_vm_state();
    // ctx is tested before _evm_start so that a missing one pushes nothing, which is why the early
    // return has nothing to pop.
    evm_type_t *record = ctx ? _evm_start(type, instance, "tick", true) : nullptr;
    if (!record)
        return false;
    evm_ctx_push(L, ctx);
    if (!evm_pcall(record, "tick", 2, 1))
        return false;
    // One result is requested, so a handler that returns nothing yields nil and reports not awake.
    // By Lua's rules only nil and false count as false; returning 0 keeps the entity awake.
    bool awake = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return awake;
}

void evm_cb_multiblock(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                       uint8_t formed)
{
    evm_host_scope_t host;
    const char *name = formed ? "on_form" : "on_unform";
    evm_type_t *record = ctx ? _evm_start(type, instance, name, true) : nullptr;
    if (!record)
        return;
    evm_ctx_push(entity_vm_state(), ctx);
    // No results are requested, so whatever the handler returns is dropped and the stack needs no
    // cleanup.
    evm_pcall(record, name, 2, 0);
}

// Runs the "slots" handler with the state alone and picks one entry from the list it returns. The
// outputs are cleared first, so they are valid on every path. True means that the slot exists,
// even when it is empty; false means no handler, a failed call or a slot past the end of the list.
bool evm_cb_slot_get(const block_entity_type_t *type, void *instance, uint16_t slot, const char **item,
                     uint32_t *count, const item_state_t **state, const char **accepts)
{
    evm_host_scope_t host;
    if (item)
        *item = nullptr;
    if (count)
        *count = 0;
    if (state)
        *state = nullptr;
    if (accepts)
        *accepts = nullptr;
    lua_State *L = entity_vm_state();
    evm_type_t *record = _evm_start(type, instance, "slots", true);
    if (!record || !evm_pcall(record, "slots", 1, 1))
        return false;
    // Slots count from 0 here and from 1 in Lua. With a list of three entries, slots 0 to 2 are
    // valid and slot 2 reads element 3.
    if (!lua_istable(L, -1) || (size_t)slot >= lua_objlen(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_rawgeti(L, -1, slot + 1);
    // An entry that is not a table, such as false, still counts as an existing slot, just an empty
    // one with no gate.
    if (lua_istable(L, -1)) {
        int element = lua_gettop(L);
        lua_getfield(L, element, "item");
        lua_getfield(L, element, "count");
        const char *name = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
        double n = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
        // An entry without a usable name or with a zero, negative or fractional count is shown as
        // empty, but its accepts gate is still read below, so an empty slot can say what it takes.
        if (name && name[0] && n > 0 && n == std::floor(n)) {
            if (item)
                *item = intern_get(name);
            if (count)
                *count = n >= 4294967295.0 ? UINT32_MAX : (uint32_t)n;
            // One static state serves every call and is refilled even when the caller passes no
            // state pointer. The pointer handed out is therefore good only until the next call
            // that finds a filled slot; a caller that needs it longer must copy it.
            item_state_free(&s_state);
            evm_item_state_read(L, element, &s_state);
            if (state)
                *state = &s_state;
        }
        lua_pop(L, 2);
        lua_getfield(L, element, "accepts");
        if (accepts && lua_type(L, -1) == LUA_TSTRING)
            *accepts = intern_get(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    return true;
}

uint32_t evm_cb_slot_put(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                         uint16_t slot, const block_entity_stack_t *stack, const char **refusal)
{
    evm_host_scope_t host;
    if (refusal)
        *refusal = nullptr;
    // A stack whose state carries a payload, or is flagged as having one, is turned away before
    // any Lua runs, and no refusal text is given.
    if (!stack || !ctx || (stack->state && (stack->state->payload || (stack->state->flags & ITEM_STATE_FLAG_PAYLOAD))))
        return 0;
    lua_State *L = entity_vm_state();
    evm_type_t *record = _evm_start(type, instance, "on_put", true);
    if (!record)
        return 0;
    evm_ctx_push(L, ctx);
    // The handler's third argument. The item state's fields go into this table first, so the slot,
    // item, count, face and tools set afterwards win over any field of the same name.
    lua_newtable(L);
    item_state_lua_push(L, stack->state);
    lua_pushinteger(L, slot + 1);
    lua_setfield(L, -2, "slot");
    lua_pushstring(L, stack->item ? stack->item : "");
    lua_setfield(L, -2, "item");
    lua_pushnumber(L, stack->count);
    lua_setfield(L, -2, "count");
    // A face outside the valid range leaves the field out, so the script sees nil.
    if (stack->face >= 0 && stack->face < BLOCK_ENTITY_FACES) {
        lua_pushstring(L, block_entity_face_name((uint8_t)stack->face));
        lua_setfield(L, -2, "face");
    }
    _evm_tools_push(L, stack);
    lua_setfield(L, -2, "tools");
    if (!evm_pcall(record, "on_put", 3, 2))
        return 0;
    // Never more than was offered: the caller takes that many from the stack.
    uint32_t accepted = _evm_count(L, -2, stack->count);
    // The handler's second result is used as a refusal text only when nothing was accepted; after
    // a partial accept it is ignored.
    if (!accepted && refusal && lua_type(L, -1) == LUA_TSTRING)
        *refusal = intern_get(lua_tostring(L, -1));
    lua_pop(L, 2);
    return accepted;
}

uint32_t evm_cb_slot_take(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                          uint16_t slot, uint32_t count, item_state_t *out_state)
{
    evm_host_scope_t host;
    lua_State *L = entity_vm_state();
    evm_type_t *record = ctx ? _evm_start(type, instance, "on_take", true) : nullptr;
    if (!record)
        return 0;
    evm_ctx_push(L, ctx);
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, slot + 1);
    lua_setfield(L, -2, "slot");
    lua_pushnumber(L, count);
    lua_setfield(L, -2, "count");
    if (!evm_pcall(record, "on_take", 3, 2))
        return 0;
    // Capped at what was asked for: with a count of 10, a handler that answers 12 hands out 10.
    uint32_t taken = _evm_count(L, -2, count);
    // The second result may describe the taken item's state. It is read into a local first, so
    // out_state stays untouched when the read fails.
    if (taken && out_state && lua_istable(L, -1)) {
        item_state_t state = {};
        if (evm_item_state_read(L, -1, &state))
            *out_state = state;
    }
    lua_pop(L, 2);
    return taken;
}

bool evm_cb_fluid_put(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx, uint8_t face,
                      uint16_t block, uint8_t gas, float kelvin)
{
    evm_host_scope_t host;
    const block_def_t *def = blocks_def_by_id(block);
    lua_State *L = entity_vm_state();
    // An unknown block id gives no definition and the handler is not run, since def->id is needed
    // for the table below.
    evm_type_t *record = def && ctx ? _evm_start(type, instance, "on_fluid_put", true) : nullptr;
    if (!record)
        return false;
    evm_ctx_push(L, ctx);
    lua_createtable(L, 0, 4);
    lua_pushstring(L, def->id);
    lua_setfield(L, -2, "id");
    lua_pushstring(L, gas ? "gas" : "liquid");
    lua_setfield(L, -2, "phase");
    // Scripts work in degrees Celsius and the engine in kelvin: 300 K reaches the handler as
    // 26.85. evm_cb_fluid_take converts the other way.
    lua_pushnumber(L, (double)kelvin - 273.15);
    lua_setfield(L, -2, "temperature");
    lua_pushstring(L, block_entity_face_name(face));
    lua_setfield(L, -2, "face");
    if (!evm_pcall(record, "on_fluid_put", 3, 1))
        return false;
    bool accepted = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return accepted;
}

// Asks the handler which fluid it gives through a face and returns that block's id, or 0 for none.
// The peek flag is only passed on, so it is up to the script to leave its state unchanged when it
// is set.
uint16_t evm_cb_fluid_take(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                           uint8_t face, uint16_t wanted, uint8_t peek, uint8_t *gas, float *kelvin)
{
    evm_host_scope_t host;
    if (gas)
        *gas = 0;
    if (kelvin)
        *kelvin = 0;
    lua_State *L = entity_vm_state();
    evm_type_t *record = ctx ? _evm_start(type, instance, "on_fluid_take", true) : nullptr;
    if (!record)
        return 0;
    evm_ctx_push(L, ctx);
    lua_createtable(L, 0, 3);
    // A wanted id of 0 means any fluid; the id field is then absent from the request.
    const block_def_t *want = wanted ? blocks_def_by_id(wanted) : nullptr;
    if (want) {
        lua_pushstring(L, want->id);
        lua_setfield(L, -2, "id");
    }
    lua_pushstring(L, block_entity_face_name(face));
    lua_setfield(L, -2, "face");
    lua_pushboolean(L, peek);
    lua_setfield(L, -2, "peek");
    if (!evm_pcall(record, "on_fluid_take", 3, 1))
        return 0;
    uint16_t answer = 0;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "id");
        uint16_t id = lua_type(L, -1) == LUA_TSTRING ? blocks_id_get(lua_tostring(L, -1)) : 0;
        // The answer must name a known block and, if a certain fluid was wanted, that very one;
        // anything else counts as nothing given.
        if (id && (!wanted || wanted == id)) {
            answer = id;
            // The table moves one place down with each value pushed: it is at -2 under the id and
            // at -3 once the phase lies on top as well.
            lua_getfield(L, -2, "phase");
            if (gas && lua_type(L, -1) == LUA_TSTRING && lua_tostring(L, -1)[0] == 'g')
                *gas = 1;
            lua_getfield(L, -3, "temperature");
            // Without a numeric temperature the output keeps the 0 set at the start.
            if (kelvin && lua_type(L, -1) == LUA_TNUMBER)
                *kelvin = (float)(lua_tonumber(L, -1) + 273.15);
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return answer;
}

bool evm_cb_use(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                const block_entity_stack_t *stack, block_entity_use_result_t *result)
{
    evm_host_scope_t host;
    if (!result)
        return false;
    // Cleared before anything can fail, so a false return never leaves an old count, refusal or
    // item to be acted on.
    result->taken = 0;
    result->refusal = nullptr;
    result->show = 0;
    result->give_item[0] = '\0';
    result->give_count = 0;
    lua_State *L = entity_vm_state();
    evm_type_t *record = stack && ctx ? _evm_start(type, instance, "on_use", true) : nullptr;
    if (!record)
        return false;
    evm_ctx_push(L, ctx);
    lua_newtable(L);
    item_state_lua_push(L, stack->state);
    lua_pushstring(L, stack->item ? stack->item : "");
    lua_setfield(L, -2, "item");
    lua_pushnumber(L, stack->count);
    lua_setfield(L, -2, "count");
    _evm_tools_push(L, stack);
    lua_setfield(L, -2, "tools");
    if (stack->action) {
        lua_pushstring(L, stack->action);
        lua_setfield(L, -2, "action");
    }
    if (!evm_pcall(record, "on_use", 3, 3))
        return false;
    bool handled = false;
    // The handler answers in one of two forms: a number taken, a show flag and a give table, or a
    // non-number followed by a refusal text. Returning 0 still counts as handled, while returning
    // nothing means not handled.
    if (lua_type(L, -3) == LUA_TNUMBER) {
        handled = true;
        double n = std::floor(lua_tonumber(L, -3));
        // Negative values and NaN become 0, fractions were rounded down above, and values beyond
        // 32 bits are held at the maximum before the cast.
        result->taken = n > 0 ? (n >= 4294967295.0 ? UINT32_MAX : (uint32_t)n) : 0;
        result->show = lua_toboolean(L, -2) ? 1 : 0;
        _evm_give_read(L, -1, result->give_item, &result->give_count, &result->give_state);
    } else if (lua_type(L, -2) == LUA_TSTRING) {
        handled = true;
        result->refusal = intern_get(lua_tostring(L, -2));
    }
    lua_pop(L, 3);
    return handled;
}

bool evm_cb_action(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                   const block_entity_action_t *action, block_entity_give_t *give)
{
    evm_host_scope_t host;
    lua_State *L = entity_vm_state();
    evm_type_t *record = action && ctx ? _evm_start(type, instance, "on_action", true) : nullptr;
    if (!record)
        return false;
    evm_ctx_push(L, ctx);
    lua_newtable(L);
    lua_pushstring(L, action->name ? action->name : "");
    lua_setfield(L, -2, "name");
    bool args = false;
    // Only a JSON object is passed on. Missing, malformed or non-object arguments become an empty
    // table below, so a handler can index args without checking it.
    if (action->args && action->args[0]) {
        json_doc_t document;
        if (json_parse(&document, action->args, strlen(action->args), nullptr, nullptr) && document.IsObject()) {
            lua_json_push(L, &document);
            args = true;
        }
    }
    if (!args)
        lua_newtable(L);
    lua_setfield(L, -2, "args");
    // 255 stands for no hand, and the field is then left out; otherwise the script sees 1 for hand
    // 1 and 0 for any other value.
    if (action->hand != 255) {
        lua_pushinteger(L, action->hand == 1 ? 1 : 0);
        lua_setfield(L, -2, "hand");
    }
    lua_pushstring(L, action->hand_item ? action->hand_item : "");
    lua_setfield(L, -2, "hand_item");
    lua_pushnumber(L, action->hand_count);
    lua_setfield(L, -2, "hand_count");
    lua_pushnumber(L, action->hand_space);
    lua_setfield(L, -2, "hand_space");
    lua_newtable(L);
    item_state_lua_push(L, action->hand_state);
    lua_setfield(L, -2, "hand_state");
    if (!evm_pcall(record, "on_action", 3, 1))
        return false;
    // A table is true in Lua, so a handler that returns { give = ... } reports success and hands
    // out an item with one value.
    bool done = lua_toboolean(L, -1) != 0;
    if (give && lua_istable(L, -1)) {
        lua_getfield(L, -1, "give");
        _evm_give_read(L, -1, give->item, &give->count, &give->state);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return done;
}

// ---- EntityCtx ----

struct _evm_cell_t {
    uint16_t dimension;
    int32_t x, y, z;
};

// The entity's cell from the ctx's array slots (a script may overwrite the
// named fields), moved by the integer offsets at first, first + 1, first + 2.
static _evm_cell_t _ctx_cell(lua_State *L, int first)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    _evm_cell_t cell;
    // Slots 1 to 4 hold dimension, x, y and z in the order evm_ctx_push writes them; the two
    // functions must change together.
    lua_rawgeti(L, 1, 1);
    lua_rawgeti(L, 1, 2);
    lua_rawgeti(L, 1, 3);
    lua_rawgeti(L, 1, 4);
    cell.dimension = (uint16_t)lua_tointeger(L, -4);
    cell.x = (int32_t)lua_tointeger(L, -3);
    cell.y = (int32_t)lua_tointeger(L, -2);
    cell.z = (int32_t)lua_tointeger(L, -1);
    lua_pop(L, 4);
    // Methods acting on the entity's own cell pass 0 here, and their arguments start right after
    // the ctx. Otherwise a missing offset counts as 0: from cell (10, 64, -3), the offsets (0, 1,
    // 0) give (10, 65, -3).
    if (first > 0) {
        cell.x += (int32_t)luaL_optinteger(L, first, 0);
        cell.y += (int32_t)luaL_optinteger(L, first + 1, 0);
        cell.z += (int32_t)luaL_optinteger(L, first + 2, 0);
    }
    return cell;
}

// The optional item state table at idx; raises on a bad value.
static void _ctx_state(lua_State *L, int idx, item_state_t *state)
{
    *state = item_state_t{};
    // Anything but a table, nil included, leaves the state empty.
    if (lua_istable(L, idx))
        item_state_lua_read(L, idx, state);
}

static uint32_t _ctx_count(lua_State *L, int idx)
{
    // An omitted count means 1, and negative counts become 0, which the callers treat as nothing
    // to do.
    lua_Integer count = luaL_optinteger(L, idx, 1);
    return count <= 0 ? 0 : (count > (lua_Integer)UINT32_MAX ? UINT32_MAX : (uint32_t)count);
}

static int _ctx_at(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 2);
    block_bindings_push(L, cell.dimension, cell.x, cell.y, cell.z);
    return 1;
}

static int _ctx_spawn_item(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 2);
    const char *item = luaL_checkstring(L, 5);
    uint32_t count = _ctx_count(L, 6);
    item_state_t state;
    _ctx_state(L, 7, &state);
    // A count of 0 is not an error: the arguments are still checked, but nothing is spawned.
    if (count > 0)
        world_service_sim_item_spawn(cell.dimension, cell.x, cell.y, cell.z, item, count, &state);
    item_state_free(&state);
    return 0;
}

static int _ctx_output(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    const char *item = luaL_checkstring(L, 2);
    uint32_t count = _ctx_count(L, 3);
    item_state_t state;
    _ctx_state(L, 4, &state);
    uint32_t placed = count > 0 ? world_service_sim_item_output(cell.dimension, cell.x, cell.y, cell.z, item, count,
                                                                &state)
                                : 0;
    // The service gets the state by pointer and this function keeps ownership, so it is freed on
    // the zero-count path too.
    item_state_free(&state);
    lua_pushnumber(L, placed);
    return 1;
}

static void _ctx_field(lua_State *L, const char *name, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
}

static int _ctx_items(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 2);
    ws_sim_item_row_t rows[_EVM_ITEMS_MAX];
    uint32_t n = world_service_sim_items_get(cell.dimension, cell.x, cell.y, cell.z, rows, _EVM_ITEMS_MAX);
    // Keeps the loop inside the buffer should the service report more items than it had room to
    // write.
    if (n > _EVM_ITEMS_MAX)
        n = _EVM_ITEMS_MAX;
    lua_createtable(L, (int)n, 0);
    for (uint32_t i = 0; i < n; i++) {
        const ws_sim_item_row_t &row = rows[i];
        lua_createtable(L, 0, 14);
        _ctx_field(L, "id", row.id);
        lua_pushstring(L, row.item);
        lua_setfield(L, -2, "item");
        _ctx_field(L, "count", row.count);
        // x, y and z repeat the cell that was asked for, while the ox, oy and oz offsets come from
        // the item's own row.
        _ctx_field(L, "x", cell.x);
        _ctx_field(L, "y", cell.y);
        _ctx_field(L, "z", cell.z);
        _ctx_field(L, "ox", row.ox);
        _ctx_field(L, "oy", row.oy);
        _ctx_field(L, "oz", row.oz);
        // 255 marks an item without a face; the field is then absent.
        if (row.face != 255) {
            lua_pushstring(L, block_entity_face_name(row.face));
            lua_setfield(L, -2, "face");
        }
        _ctx_field(L, "vx", row.vx);
        _ctx_field(L, "vy", row.vy);
        _ctx_field(L, "vz", row.vz);
        _ctx_field(L, "mass", row.mass);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

static int _ctx_move_item(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 2);
    uint32_t id = (uint32_t)luaL_checkinteger(L, 5);
    // The limits are given in double because a value beyond float's range must be caught before
    // the narrowing cast. The same bounds guard the forces and surface speeds below.
    const double f32 = LUA_NUMBER_F32_MAX;
    float ox = (float)lua_number_opt(L, 6, 0.5, -f32, f32, "ctx:moveItem", "ox");
    float oy = (float)lua_number_opt(L, 7, 0.0, -f32, f32, "ctx:moveItem", "oy");
    float oz = (float)lua_number_opt(L, 8, 0.5, -f32, f32, "ctx:moveItem", "oz");
    lua_pushboolean(L, world_service_sim_item_move(cell.dimension, id, cell.x, cell.y, cell.z, ox, oy, oz));
    return 1;
}

static int _ctx_offer_item(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 2);
    uint32_t id = (uint32_t)luaL_checkinteger(L, 5);
    lua_pushnumber(L, world_service_sim_item_offer(cell.dimension, id, cell.x, cell.y, cell.z));
    return 1;
}

// Shared body of applyForce and applyImpulse. The flag goes through to the service and also picks
// the method name used in argument errors.
static int _ctx_push_item(lua_State *L, uint8_t impulse)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    uint32_t id = (uint32_t)luaL_checkinteger(L, 2);
    const double f32 = LUA_NUMBER_F32_MAX;
    const char *fn = impulse ? "ctx:applyImpulse" : "ctx:applyForce";
    float fx = (float)lua_number_arg(L, 3, -f32, f32, fn, "x");
    float fy = (float)lua_number_arg(L, 4, -f32, f32, fn, "y");
    float fz = (float)lua_number_arg(L, 5, -f32, f32, fn, "z");
    lua_pushboolean(L, world_service_sim_item_push(cell.dimension, id, fx, fy, fz, impulse));
    return 1;
}

static int _ctx_apply_force(lua_State *L)
{
    return _ctx_push_item(L, 0);
}

static int _ctx_apply_impulse(lua_State *L)
{
    return _ctx_push_item(L, 1);
}

static int _ctx_surface_velocity(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    float vx = (float)lua_number_arg(L, 2, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "ctx:surfaceVelocity", "vx");
    float vz = (float)lua_number_arg(L, 3, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "ctx:surfaceVelocity", "vz");
    lua_pushnumber(L, world_service_sim_surface_set(cell.dimension, cell.x, cell.y, cell.z, vx, vz));
    return 1;
}

static int _ctx_vent(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    const char *gas = luaL_checkstring(L, 2);
    uint16_t id = blocks_id_get(gas);
    // Id 0 is the lookup's answer for a name it does not know, so it raises an error instead of
    // venting.
    if (!id)
        return luaL_error(L, "ctx:%s: unknown block '%s'", "vent", gas);
    double quantity = luaL_checknumber(L, 3);
    // The valid range is spelled out and then negated, so NaN raises like -1 or 2.5 do. The upper
    // bound keeps the multiplication below from overflowing.
    if (!(quantity >= 0 && quantity <= _EVM_VENT_LAYERS_MAX && quantity == std::floor(quantity)))
        return luaL_error(L, "vent: the quantity is a whole number of layers");
    // Zero is a valid quantity but moves nothing, so it answers false without calling the service.
    if (quantity == 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const int32_t position[3] = {cell.x, cell.y, cell.z};
    // The service counts in sixteenths of a layer: 3 layers are passed as 48.
    lua_pushboolean(L, world_service_sim_gas_vent(cell.dimension, id, (uint32_t)quantity * 16u, position));
    return 1;
}

static int _ctx_physics(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    physics_params_t params;
    if (!world_service_sim_params(cell.dimension, &params))
        lua_pushnil(L);
    else
        block_bindings_physics_push(L, &params);
    return 1;
}

static int _ctx_wind(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    float speed = 0, direction = 0;
    // The half steps sample the middle of the cell's column: x = -3 is looked up at -2.5.
    if (!weather_service_wind_at(cell.dimension, cell.x + 0.5, cell.z + 0.5, &speed, &direction)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 2);
    _ctx_field(L, "speed", speed);
    _ctx_field(L, "direction", direction);
    return 1;
}

static int _ctx_slot_accepts(lua_State *L)
{
    _evm_cell_t cell = _ctx_cell(L, 0);
    lua_Integer slot = luaL_checkinteger(L, 2);
    const char *item = luaL_checkstring(L, 3);
    block_entity_t *entity = world_service_sim_entity_get(cell.dimension, cell.x, cell.y, cell.z);
    const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_id) : nullptr;
    bool accepts = false;
    // Only when slot_get is this file's callback is the payload an evm_inst_t; for other entities
    // the answer is false. Script slots start at 1, and the range check keeps slot - 1 within
    // uint16_t.
    if (type && type->ops.slot_get == evm_cb_slot_get && slot >= 1 && slot <= 65535) {
        const char *gate = nullptr;
        // This runs the entity's "slots" handler again, so calling slotAccepts from inside that
        // handler would recurse. A slot missing from the list gives false; one without a gate
        // passes null on, and slots_spec_accepts decides.
        if (evm_cb_slot_get(type, entity->payload, (uint16_t)(slot - 1), nullptr, nullptr, nullptr, &gate))
            accepts = slots_spec_accepts(gate, item);
    }
    lua_pushboolean(L, accepts);
    return 1;
}

// Rows without a function describe fields that evm_ctx_push sets on each ctx table; the others
// become methods. The same rows feed entity_vm_document, so the documentation follows the
// bindings. The empty row ends the list.
static const console_member_t _ctx_members[] = {
    {"dim", nullptr, "EntityCtx.dim: the entity's dimension key"},
    {"x", nullptr, "EntityCtx.x: the entity's cell x"},
    {"y", nullptr, "EntityCtx.y: the entity's cell y"},
    {"z", nullptr, "EntityCtx.z: the entity's cell z"},
    {"dt", nullptr, "EntityCtx.dt: seconds since its last tick (0 in on_form/on_unform)"},
    {"at", _ctx_at,
     "EntityCtx:at(dx, dy, dz) -> BlockObject: the cell at that offset (0, 0, 0 = itself), nil when not resident"},
    {"spawnItem", _ctx_spawn_item,
     "EntityCtx:spawnItem(dx, dy, dz, item[, count[, state]]): loose piles in (or on) that cell"},
    {"output", _ctx_output, "EntityCtx:output(item[, count[, state]]) -> integer: out of its OUT side; placed"},
    {"items", _ctx_items,
     "EntityCtx:items(dx, dy, dz) -> table: the loose items in that cell { id, item, count, x, y, z, ox, oy, oz, "
     "... }"},
    {"moveItem", _ctx_move_item,
     "EntityCtx:moveItem(dx, dy, dz, id[, ox[, oy[, oz]]]) -> boolean: move a loose item into that cell"},
    {"offerItem", _ctx_offer_item,
     "EntityCtx:offerItem(dx, dy, dz, id) -> integer: hand a loose item to that cell's entity; taken"},
    {"applyForce", _ctx_apply_force, "EntityCtx:applyForce(id, fx, fy, fz) -> boolean: N over the next motion step"},
    {"applyImpulse", _ctx_apply_impulse, "EntityCtx:applyImpulse(id, jx, jy, jz) -> boolean: N·s at once"},
    {"surfaceVelocity", _ctx_surface_velocity,
     "EntityCtx:surfaceVelocity(vx, vz) -> number: its top moves this tick (a belt); the force"},
    {"vent", _ctx_vent,
     "EntityCtx:vent(gas, quantity) -> boolean: layers of gas straight into the atmosphere accounts (the vapour "
     "account of the blob over the entity)"},
    {"physics", _ctx_physics, "EntityCtx:physics() -> table: the dimension's physics knobs"},
    {"wind", _ctx_wind, "EntityCtx:wind() -> table: { speed, direction } over its column, nil when none"},
    {"slotAccepts", _ctx_slot_accepts,
     "EntityCtx:slotAccepts(slot, item) -> boolean: its own slot's gate takes the item"},
    {nullptr, nullptr, nullptr},
};

void evm_ctx_push(lua_State *L, const block_entity_ctx_t *ctx)
{
    lua_createtable(L, 4, 5);
    console_lua_dim_push(L, ctx->dimension);
    lua_setfield(L, -2, "dim");
    _ctx_field(L, "x", ctx->x);
    _ctx_field(L, "y", ctx->y);
    _ctx_field(L, "z", ctx->z);
    _ctx_field(L, "dt", ctx->dt);
    // The position is stored a second time in the array part for _ctx_cell. Slot 1 holds the
    // dimension's number, which the methods need, and not the key kept in dim.
    lua_pushinteger(L, ctx->dimension);
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, ctx->x);
    lua_rawseti(L, -2, 2);
    lua_pushinteger(L, ctx->y);
    lua_rawseti(L, -2, 3);
    lua_pushinteger(L, ctx->z);
    lua_rawseti(L, -2, 4);
    // True only the first time in a Lua state, but the metatable is pushed either way. The method
    // table is thus built once, and later ctx tables just attach it.
    if (luaL_newmetatable(L, _EVM_CTX_META)) {
        lua_newtable(L);
        console_members_set(L, _ctx_members);
        lua_setfield(L, -2, "__index");
    }
    lua_setmetatable(L, -2);
}

int entity_vm_entity_push(lua_State *L, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    evm_host_scope_t host;
    // inst->state is a registry reference that means something only in the entity VM's own state.
    // For any other state nothing is pushed and 0 is returned, so the caller must check the result
    // before reading the stack.
    if (!L || L != entity_vm_state())
        return 0;
    block_entity_t *entity = world_service_sim_entity_get(dimension, x, y, z);
    if (!entity) {
        lua_pushnil(L);
        return 1;
    }
    const block_entity_type_t *type = block_entity_type_by_id(entity->type_id);
    // Either callback shows that the payload is an evm_inst_t. The script then gets the live state
    // table, so its changes reach the entity itself.
    if (type && (type->ops.tick == evm_cb_tick || type->ops.create == evm_cb_create)) {
        evm_inst_t *inst = (evm_inst_t *)entity->payload;
        if (evm_inst_materialize(inst))
            lua_rawgeti(L, LUA_REGISTRYINDEX, inst->state);
        else
            lua_pushnil(L);
        return 1;
    }
    // Other entities are shown as a table built from their JSON view. It is a copy, so writing to
    // it does not change the entity.
    block_entity_multiblock_t multiblock = {entity->pattern, entity->rotation, entity->master_x, entity->master_y,
                                            entity->master_z};
    size_t length = 0;
    char *text = block_entity_view_json_alloc(type, entity->payload, &multiblock, entity->face_modes, &length);
    json_doc_t document;
    if (text && json_parse(&document, text, length, nullptr, nullptr))
        lua_json_push(L, &document);
    else
        lua_pushnil(L);
    // The text belongs to this function and is freed whether or not it parsed.
    mem_free(text);
    return 1;
}

bool entity_vm_document(void)
{
    return console_type_document("EntityCtx", "A block entity handler's ctx: where it is, dt, and its world surface",
                                 _ctx_members);
}
