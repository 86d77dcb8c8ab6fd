// Block-entity Lua VM: the state, the entity scripts and their re-run after an
// asset load, BlockEntities.register, the instances with their saving as
// length-prefixed compact JSON, the views, spill and tooltip, and the queue of
// references released by threads without the edit lock.
#include "server/scripting/entity_vm.h"

#include <luajit.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "content/registries_lua.h"
#include "engine/assets.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "server/scripting/lua_json.h"
#include "server/world/world_service.h"
#include "server/world/ws_sim.h"
#include "world/dimensions.h"

// Longest line the script-side print sends to the log, without its terminator; the rest of a
// longer line is dropped.
#define _EVM_PRINT_MAX 1023
#define _EVM_KEY_MAX 127
// Compared with the part of an asset key after its first colon, so that every namespace can bring
// entity scripts.
#define _EVM_SCRIPTS_PREFIX "scripts/entities/"

static lua_State *g_vm = nullptr;
static lua_limits_t g_limits;
// An array of pointers rather than of records: growing it may move the array, while each record
// keeps the address that its block-entity type holds as user pointer.
static evm_type_t **g_types = nullptr;
static size_t g_type_count = 0;
// Registry references waiting for luaL_unref. The array, its count and its capacity are guarded by
// g_unref_mutex, since destroy may append from a thread that does not hold the edit lock.
static int32_t *g_unrefs = nullptr;
static size_t g_unref_count = 0;
static size_t g_unref_capacity = 0;
static std::mutex g_unref_mutex;
// Set by the asset listener and taken by entity_vm_scripts_run_if_dirty, so the event itself never
// enters the VM.
static std::atomic<bool> g_dirty{false};
static uint64_t g_listener = 0;
// Protected runs now on the C stack. Zero means that the next one is outermost and gets a fresh
// instruction budget.
static int g_call_depth = 0;

lua_State *entity_vm_state(void)
{
    return g_vm;
}

// ---- budget ----

static void _evm_budget_hook(lua_State *L, lua_Debug *ar)
{
    (void)ar;
    // Does not return: the error unwinds to the nearest protected call, where the runaway code
    // ends as an ordinary failed call.
    luaL_error(L, "ran past its budget of %d instructions", EVM_INSTRUCTION_BUDGET);
}

// Restarts the count for an outermost call; nested calls share its budget.
static void _evm_budget_reset(void)
{
    // Setting the hook again restarts its count. If a handler at depth 0 causes a second handler
    // to run at depth 1, both draw on the same 20000000 instructions, so nesting cannot extend the
    // time the lock is held.
    if (g_call_depth == 0)
        lua_sethook(g_vm, _evm_budget_hook, LUA_MASKCOUNT, EVM_INSTRUCTION_BUDGET);
}

// Under the memory cap; the error of a run the cap stopped names the cap.
static int _evm_limited_pcall(int nargs, int nresults)
{
    // The previous setting is put back at the end rather than simply switched off: a nested call
    // made from capped code must return to capped code, and one made from a host scope to uncapped
    // code.
    const bool armed = lua_limits_arm(g_vm, true);
    int status = lua_pcall(g_vm, nargs, nresults, 0);
    lua_limits_arm(g_vm, false);
    // Settled with the cap off, so that work on the error is not itself refused memory.
    status = lua_limits_settle(g_vm, status);
    lua_limits_arm(g_vm, armed);
    return status;
}

bool evm_pcall(const evm_type_t *type, const char *name, int nargs, int nresults)
{
    // Must come before the depth is raised, because the reset acts only at depth 0. lua_pcall
    // returns on errors too, so the depth is lowered again on both outcomes.
    _evm_budget_reset();
    g_call_depth++;
    int status = _evm_limited_pcall(nargs, nresults);
    g_call_depth--;
    if (status == 0)
        return true;
    // The text belongs to the Lua value on the stack and is valid only until the pop, hence the
    // log first. After the pop neither the function nor its arguments remain, so callers return at
    // once on failure without cleaning the stack.
    const char *message = lua_tostring(g_vm, -1);
    logger_log(LOG_ERROR, EVM_TAG, "%s.%s: %s", type->name, name, message ? message : "(no message)");
    lua_pop(g_vm, 1);
    return false;
}

bool evm_handler_push(const evm_type_t *type, const char *name)
{
    // A null type is accepted here, which lets callers pass on the result of _evm_type unchecked.
    // A record has no reference while its registration is incomplete.
    if (!g_vm || !type || type->handlers == EVM_NOREF)
        return false;
    lua_rawgeti(g_vm, LUA_REGISTRYINDEX, type->handlers);
    if (!lua_istable(g_vm, -1)) {
        lua_pop(g_vm, 1);
        return false;
    }
    lua_getfield(g_vm, -1, name);
    if (!lua_isfunction(g_vm, -1)) {
        lua_pop(g_vm, 2);
        return false;
    }
    // Takes the handler table out from under the function, leaving exactly one new value for the
    // caller to add arguments to.
    lua_remove(g_vm, -2);
    return true;
}

// ---- print and register ----

static int _evm_print(lua_State *L)
{
    // Arguments are joined by tabs in a fixed buffer, whose extra byte is kept for the terminator.
    char line[_EVM_PRINT_MAX + 1];
    size_t used = 0;
    int n = lua_gettop(L);
    for (int i = 1; i <= n && used < _EVM_PRINT_MAX; i++) {
        if (i > 1)
            line[used++] = '\t';
        const char *text = "(non-string)";
        // The length of the placeholder, which stands for nil, booleans, tables and other values
        // that are neither string nor number. No __tostring metamethod is called.
        size_t length = 12;
        if (lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER)
            text = lua_tolstring(L, i, &length);
        // The loop condition guarantees room for the tab, and this bound does the rest: with 1022
        // bytes used, the tab makes 1023, nothing more is taken and the terminator lands in the
        // last byte.
        size_t take = length < _EVM_PRINT_MAX - used ? length : _EVM_PRINT_MAX - used;
        memcpy(line + used, text, take);
        used += take;
    }
    if (used > _EVM_PRINT_MAX)
        used = _EVM_PRINT_MAX;
    line[used] = '\0';
    logger_log(LOG_INFO, EVM_TAG, "%s", line);
    return 0;
}

static bool _evm_is_function(lua_State *L, int table, const char *key)
{
    lua_getfield(L, table, key);
    bool is = lua_isfunction(L, -1);
    lua_pop(L, 1);
    return is;
}

// Declared ahead because _evm_register puts their addresses into the operations table.
static void _evm_destroy_cb(const block_entity_type_t *type, void *instance);
static bool _evm_serialize_cb(const block_entity_type_t *type, void *instance, net_buffer_t *buffer);
static void *_evm_deserialize_cb(const block_entity_type_t *type, net_buffer_t *buffer);
static bool _evm_to_json_cb(const block_entity_type_t *type, void *instance, json_doc_t *document,
                            json_value_t *root);
static bool _evm_from_json_cb(const block_entity_type_t *type, void *instance, const json_value_t *root,
                              json_doc_t *document);
static void _evm_spill_cb(const block_entity_type_t *type, void *instance, block_entity_sink_fn_t sink,
                          void *user);
static bool _evm_tooltip_cb(const block_entity_type_t *type, void *instance, char *buffer, uint64_t size);

static int _evm_register(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    // All three functions are needed together; a table with only two of them gets no slot
    // operations at all. The fluid pair below follows the same rule.
    bool slots = _evm_is_function(L, 2, "slots") && _evm_is_function(L, 2, "on_put") &&
                 _evm_is_function(L, 2, "on_take");
    bool fluids = _evm_is_function(L, 2, "on_fluid_put") && _evm_is_function(L, 2, "on_fluid_take");
    bool ticking = _evm_is_function(L, 2, "tick");
    if (!_evm_is_function(L, 2, "create"))
        return luaL_error(L, "BlockEntities.register('%s'): the handler table needs a create function", name);

    // Equal names share one interned pointer, so the search below compares addresses. A null
    // result skips the search and ends in the out-of-memory error.
    const char *interned = intern_get(name);
    evm_type_t *record = nullptr;
    for (size_t i = 0; interned && i < g_type_count; i++)
        if (g_types[i]->name == interned)
            record = g_types[i];
    if (record) {
        // A script run again after a reload replaces the handlers inside the existing record. The
        // record must stay, since the registered type points to it; living entities then use the
        // new functions with their old state tables.
        luaL_unref(L, LUA_REGISTRYINDEX, record->handlers);
        // Cleared before the new reference is made: should luaL_ref raise an error, the record
        // then has no handlers instead of a released reference that Lua may give to another value.
        record->handlers = EVM_NOREF;
    } else {
        record = interned ? (evm_type_t *)mem_calloc_q(1, sizeof(evm_type_t)) : nullptr;
        evm_type_t **grown =
            record ? (evm_type_t **)mem_realloc_q(g_types, (g_type_count + 1) * sizeof(evm_type_t *)) : nullptr;
        // When the array cannot grow, g_types still points to the old block, so the types
        // registered so far remain usable and only the new record is freed.
        if (!grown) {
            mem_free(record);
            return luaL_error(L, "BlockEntities.register('%s'): out of memory", name);
        }
        record->name = interned;
        record->handlers = EVM_NOREF;
        g_types = grown;
        g_types[g_type_count++] = record;
    }
    lua_pushvalue(L, 2);
    record->handlers = luaL_ref(L, LUA_REGISTRYINDEX);

    lua_getfield(L, 2, "sides");
    // Only the exact string "off" disables the automatic faces; a missing field or another value
    // leaves them on.
    bool off = lua_type(L, -1) == LUA_TSTRING && strcmp(lua_tostring(L, -1), "off") == 0;
    lua_pop(L, 1);

    // Zeroed first, so that the slot, fluid and tick operations a type does not support stay null.
    // Operations set unconditionally, such as spill and tooltip, look for their handler when
    // called and do nothing without one.
    block_entity_ops_t ops = {};
    ops.create = evm_cb_create;
    ops.destroy = _evm_destroy_cb;
    ops.serialize = _evm_serialize_cb;
    ops.deserialize = _evm_deserialize_cb;
    ops.to_json = _evm_to_json_cb;
    ops.from_json = _evm_from_json_cb;
    ops.spill = _evm_spill_cb;
    ops.tick = ticking ? evm_cb_tick : nullptr;
    ops.multiblock = evm_cb_multiblock;
    ops.use = evm_cb_use;
    ops.action = evm_cb_action;
    if (slots) {
        ops.slot_get = evm_cb_slot_get;
        ops.slot_put = evm_cb_slot_put;
        ops.slot_take = evm_cb_slot_take;
    }
    ops.tooltip = _evm_tooltip_cb;
    if (fluids) {
        ops.fluid_put = evm_cb_fluid_put;
        ops.fluid_take = evm_cb_fluid_take;
    }
    ops.faces_auto = off ? BLOCK_ENTITY_MODE_OFF : BLOCK_ENTITY_MODE_AUTO;
    // The record goes along as user pointer, and _evm_type reads it back in the callbacks.
    if (block_entity_type_register(interned, &ops, record) == 0)
        return luaL_error(L, "BlockEntities.register('%s'): registry refused it", name);
    logger_log(LOG_INFO, EVM_TAG, "Registered Lua block entity type '%s'%s", interned, ticking ? " (ticking)" : "");
    return 0;
}

// ---- scripts ----

static void _evm_key_collect(const assets_entry_view_t *view, void *user)
{
    if (view->type != ASSETS_TYPE_TEXT || !view->key)
        return;
    // A key such as "base:scripts/entities/oven.lua" matches; one without a colon, or with the
    // folder deeper in its path, does not.
    const char *colon = strchr(view->key, ':');
    if (!colon || strncmp(colon + 1, _EVM_SCRIPTS_PREFIX, strlen(_EVM_SCRIPTS_PREFIX)) != 0)
        return;
    ((std::vector<std::string> *)user)->emplace_back(view->key, strnlen(view->key, _EVM_KEY_MAX));
}

static void _evm_scripts_run(void)
{
    // Keys are copied out first and the scripts run after the iteration has ended, so no script
    // code runs inside the asset walk.
    std::vector<std::string> keys;
    keys.reserve(8);
    assets_iterate(_evm_key_collect, &keys);
    size_t ran = 0;
    for (const std::string &key : keys) {
        const char *text = assets_text_get(key.c_str());
        if (!text)
            continue;
        // The key doubles as the chunk name, which Lua puts into its messages. Loading leaves
        // either the compiled function or an error text on the stack, so syntax errors share the
        // report below with runtime errors.
        int status = luaL_loadbuffer(g_vm, text, strlen(text), key.c_str());
        if (status == 0) {
            // The same steps as evm_pcall, which cannot be used here because it reports under a
            // type's name. Each script gets its own budget when run from outside a handler.
            _evm_budget_reset();
            g_call_depth++;
            status = _evm_limited_pcall(0, 0);
            g_call_depth--;
        }
        if (status != 0) {
            const char *message = lua_tostring(g_vm, -1);
            logger_log(LOG_ERROR, EVM_TAG, "%s: %s", key.c_str(), message ? message : "(no message)");
            lua_pop(g_vm, 1);
            // One broken script does not keep the others from running, and types it had registered
            // earlier keep their records.
            continue;
        }
        ran++;
    }
    logger_log(LOG_INFO, EVM_TAG, "Ran %zu entity script(s), %zu Lua type(s) registered", ran, g_type_count);
}

static void _evm_assets_loaded(event_t *event, void *user)
{
    (void)event, (void)user;
    g_dirty.store(true);
}

bool entity_vm_init(void)
{
    if (g_vm)
        return true;
    const int64_t memory_mb = config_int_get(EVM_MEMORY_KEY);
    g_limits = lua_limits_t{};
    // The shift turns MiB into bytes: 64 becomes 67108864. Zero and negative settings both mean no
    // cap.
    g_limits.memory_max = memory_mb > 0 ? (uint64_t)memory_mb << 20 : 0;
    g_vm = lua_limits_state_new(&g_limits);
    if (!g_vm) {
        logger_log(LOG_ERROR, EVM_TAG, "Failed to create the entity VM");
        return false;
    }
    // Content code, trusted as plug-ins are: the standard libraries are open.
    luaL_openlibs(g_vm);
    // Compiled traces never call the count hook, so a compiled endless loop
    // would escape the instruction budget: this state stays interpreted.
    luaJIT_setmode(g_vm, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    // Must follow luaL_openlibs, which installs a print of its own under the same name.
    lua_pushcfunction(g_vm, _evm_print);
    lua_setglobal(g_vm, "print");
    lua_newtable(g_vm);
    lua_pushcfunction(g_vm, _evm_register);
    lua_setfield(g_vm, -2, "register");
    lua_setglobal(g_vm, "BlockEntities");
    registries_lua_install(g_vm);
    // The globals above have to exist by now, because scripts call BlockEntities.register from
    // their top level.
    _evm_scripts_run();
    uint32_t finished = events_type_register("assets:load_finished");
    if (finished != EVENTS_TYPE_INVALID)
        g_listener = events_listen(finished, _evm_assets_loaded, nullptr);
    if (!g_listener)
        logger_log(LOG_WARN, EVM_TAG,
                   "Failed to listen for assets:load_finished, entity scripts will not follow reloads");
    // The scripts have just run, and a flag left set by an earlier life of the VM would run them
    // again without need.
    g_dirty.store(false);
    return true;
}

void entity_vm_scripts_run_if_dirty(void)
{
    // The flag is cleared before the run, so a load that finishes meanwhile sets it again and
    // leads to another run. Without a VM the exchange is not reached and the flag stays as it is.
    if (!g_vm || !g_dirty.exchange(false))
        return;
    logger_log(LOG_INFO, EVM_TAG, "Assets reloaded: re-running the entity scripts");
    _evm_scripts_run();
}

void entity_vm_unrefs_drain(void)
{
    // Needs the edit lock as well, since luaL_unref changes the Lua state; the mutex only protects
    // the queue. The array keeps its capacity for the next references.
    std::lock_guard<std::mutex> lock(g_unref_mutex);
    for (size_t i = 0; g_vm && i < g_unref_count; i++)
        luaL_unref(g_vm, LUA_REGISTRYINDEX, g_unrefs[i]);
    g_unref_count = 0;
}

void entity_vm_shutdown(void)
{
    // Teardown runs from the outside in: first the listener, then the registered types, then the
    // state they call into.
    if (g_listener)
        events_unlisten(g_listener);
    g_listener = 0;
    for (size_t i = 0; i < g_type_count; i++) {
        // Unregistered before its record is freed, because the type holds the record's address.
        // The name is interned and is not freed here.
        block_entity_type_unregister(g_types[i]->name);
        mem_free(g_types[i]);
    }
    mem_free(g_types);
    g_types = nullptr;
    g_type_count = 0;
    if (g_vm)
        lua_close(g_vm);
    g_vm = nullptr;
    // Queued references need no luaL_unref any more, as closing the state has released everything
    // they named.
    std::lock_guard<std::mutex> lock(g_unref_mutex);
    mem_free(g_unrefs);
    g_unrefs = nullptr;
    g_unref_count = g_unref_capacity = 0;
}

// ---- instances ----

static evm_type_t *_evm_type(const block_entity_type_t *type)
{
    return type ? (evm_type_t *)type->user : nullptr;
}

// "(x,y,z) in dim" of the instance's cell for a message, with its type name.
static void _evm_where(const void *instance, char *out, size_t size, const char **type)
{
    uint16_t dimension = 0;
    int32_t cell[3] = {0, 0, 0};
    // Finds the entity by its instance pointer. When the world gives no entity for it, the message
    // still gets usable text instead of a null.
    const block_entity_t *entity = world_service_sim_entity_where(instance, &dimension, cell);
    *type = entity && entity->type_name ? entity->type_name : "?";
    const char *key = entity ? dimension_key_get(dimension) : nullptr;
    if (entity)
        snprintf(out, size, "(%d,%d,%d) in %s", cell[0], cell[1], cell[2], key ? key : "?");
    else
        snprintf(out, size, "an unknown cell");
}

bool evm_inst_materialize(evm_inst_t *instance)
{
    if (!instance)
        return false;
    // Tested first, so an instance with a live table answers without further work. Callbacks call
    // this function before they read the state reference, which makes the first use of a loaded
    // entity the moment its text is parsed.
    if (instance->state != EVM_NOREF)
        return true;
    // An unreadable text is not parsed again, so its error is logged once rather than at every
    // callback.
    if (!g_vm || (instance->flags & EVM_INST_UNREADABLE))
        return false;
    if (instance->pending) {
        json_doc_t document;
        // The reason for a text that parses but holds a bare value such as 5, which cannot serve
        // as a state table.
        const char *error = "not an object or an array";
        size_t offset = 0;
        // A state saved as a pure sequence comes back as that sequence.
        if (!json_parse(&document, instance->pending, instance->length, &error, &offset) ||
            !(document.IsObject() || document.IsArray())) {
            // Kept as read, so that the next save writes it back unchanged.
            instance->flags |= EVM_INST_UNREADABLE;
            char where[96];
            const char *type = "?";
            _evm_where(instance, where, sizeof where, &type);
            logger_log(LOG_ERROR, EVM_TAG,
                       "The saved state of the '%s' entity at %s does not load (%s at byte %zu); it is kept as "
                       "saved and the entity stays idle",
                       type, where, error, offset);
            return false;
        }
        // The text stays as the last save, written again should a later
        // state fail to be written.
        lua_json_push(g_vm, &document);
    } else {
        lua_newtable(g_vm);
    }
    instance->state = luaL_ref(g_vm, LUA_REGISTRYINDEX);
    return true;
}

void *evm_cb_create(const block_entity_type_t *type, const json_value_t *config)
{
    // Lifts the memory cap for the host's own stack and JSON work until this function returns;
    // evm_pcall raises it again around the handler alone.
    evm_host_scope_t host;
    evm_type_t *record = _evm_type(type);
    if (!g_vm || !evm_handler_push(record, "create"))
        return nullptr;
    if (config && config->IsObject())
        lua_json_push(g_vm, config);
    else
        lua_pushnil(g_vm);
    if (!evm_pcall(record, "create", 1, 1))
        return nullptr;
    // The returned table becomes the entity's live state, so a create that returns nothing makes
    // no entity.
    if (!lua_istable(g_vm, -1)) {
        logger_log(LOG_ERROR, EVM_TAG, "%s.create must return a table", record->name);
        lua_pop(g_vm, 1);
        return nullptr;
    }
    evm_inst_t *instance = (evm_inst_t *)mem_calloc_q(1, sizeof(evm_inst_t));
    if (!instance) {
        lua_pop(g_vm, 1);
        return nullptr;
    }
    // The reference keeps the table from being collected, and luaL_ref also pops it. The zeroed
    // instance has no saved text yet; the first successful serialize supplies it.
    instance->state = luaL_ref(g_vm, LUA_REGISTRYINDEX);
    return instance;
}

static void _evm_destroy_cb(const block_entity_type_t *type, void *instance)
{
    (void)type;
    evm_inst_t *inst = (evm_inst_t *)instance;
    if (!inst)
        return;
    if (inst->state != EVM_NOREF && g_vm) {
        // With the edit lock the reference can go at once. Without it another thread may be using
        // the VM, so only the number is queued for entity_vm_unrefs_drain.
        if (world_service_edit_held()) {
            luaL_unref(g_vm, LUA_REGISTRYINDEX, inst->state);
        } else {
            std::lock_guard<std::mutex> lock(g_unref_mutex);
            if (g_unref_count == g_unref_capacity) {
                // Capacity doubles from 64 to 128 to 256. If the reallocation fails, the old array
                // and its entries stay valid.
                size_t capacity = g_unref_capacity ? g_unref_capacity * 2 : 64;
                int32_t *grown = (int32_t *)mem_realloc_q(g_unrefs, capacity * sizeof(int32_t));
                if (grown) {
                    g_unrefs = grown;
                    g_unref_capacity = capacity;
                }
            }
            // When the queue cannot grow the reference stays until the VM closes.
            if (g_unref_count < g_unref_capacity)
                g_unrefs[g_unref_count++] = inst->state;
        }
    }
    // Freed at once on either path, since the queue holds only the reference number and nothing of
    // the instance.
    mem_free(inst->pending);
    mem_free(inst);
}

// The state table as compact JSON text (mem_free), or NULL.
static char *_evm_state_text(evm_type_t *record, evm_inst_t *inst, size_t *length)
{
    json_doc_t document;
    // Reads the table through its reference, so the caller must have checked that the instance is
    // materialized.
    lua_rawgeti(g_vm, LUA_REGISTRYINDEX, inst->state);
    bool nonfinite = false;
    json_value_t *value = lua_json_from(g_vm, -1, &document, &nonfinite);
    lua_pop(g_vm, 1);
    if (!value)
        return nullptr;
    // Warned once per type, not per entity, because the flag sits in the shared record.
    if (nonfinite && !record->nonfinite_warned) {
        record->nonfinite_warned = true;
        logger_log(LOG_WARN, EVM_TAG, "%s: a state number that is NaN or infinite was saved as null", record->name);
    }
    return lua_json_text_alloc(value, length);
}

static bool _evm_serialize_cb(const block_entity_type_t *type, void *instance, net_buffer_t *buffer)
{
    evm_inst_t *inst = (evm_inst_t *)instance;
    if (!inst || !buffer)
        return false;
    // An entity nobody has used since loading is written back byte for byte without parsing, and
    // so is one whose text did not load. The format is a 32-bit length followed by the text
    // without a terminator; "{}" therefore has length 2.
    if (inst->state == EVM_NOREF || !g_vm) {
        const char *text = inst->pending ? inst->pending : "{}";
        uint64_t length = inst->pending ? inst->length : 2;
        if (length > UINT32_MAX)
            return false;
        net_buffer_write_u32(buffer, (uint32_t)length);
        net_buffer_write_bytes(buffer, text, length);
        return net_buffer_ok(buffer);
    }
    size_t length = 0;
    char *text = _evm_state_text(_evm_type(type), inst, &length);
    if (!text || length > UINT32_MAX) {
        // The last save is written again, so the rest of the chunk is still
        // saved and served; said once per entity, as the chunk is published
        // again and again.
        if (!(inst->flags & EVM_INST_UNSAVED)) {
            inst->flags |= EVM_INST_UNSAVED;
            logger_log(LOG_ERROR, EVM_TAG,
                       "%s: an entity's state cannot be written as JSON (a string in it is not valid UTF-8, or "
                       "memory ran out); its last save is kept",
                       _evm_type(type)->name);
        }
        mem_free(text);
        const char *kept = inst->pending ? inst->pending : "{}";
        uint64_t kept_length = inst->pending ? inst->length : 2;
        net_buffer_write_u32(buffer, (uint32_t)kept_length);
        net_buffer_write_bytes(buffer, kept, kept_length);
        return net_buffer_ok(buffer);
    }
    // After a successful conversion a later failure counts as new and is logged again.
    inst->flags &= (uint8_t)~EVM_INST_UNSAVED;
    net_buffer_write_u32(buffer, (uint32_t)length);
    net_buffer_write_bytes(buffer, text, length);
    // The new text becomes the last save, and the instance takes over its memory, which is why it
    // is not freed here.
    mem_free(inst->pending);
    inst->pending = text;
    inst->length = length;
    return net_buffer_ok(buffer);
}

static void *_evm_deserialize_cb(const block_entity_type_t *type, net_buffer_t *buffer)
{
    (void)type;
    if (!buffer)
        return nullptr;
    uint32_t length = net_buffer_read_u32(buffer);
    // The announced length is checked against the bytes really left before it is used for the
    // allocation and the read.
    if (!net_buffer_ok(buffer) || net_buffer_remaining_get(buffer) < length)
        return nullptr;
    evm_inst_t *inst = (evm_inst_t *)mem_calloc_q(1, sizeof(evm_inst_t));
    // Widened before the addition, so that the largest 32-bit length cannot wrap to 0 where size_t
    // is wider.
    char *text = inst ? (char *)mem_alloc_q((size_t)length + 1) : nullptr;
    if (!text) {
        mem_free(inst);
        return nullptr;
    }
    net_buffer_read_bytes(buffer, text, length);
    text[length] = '\0';
    // Has to be set explicitly: the zero from the allocation would pass for a live reference. No
    // Lua is touched here, as parsing waits for evm_inst_materialize.
    inst->state = EVM_NOREF;
    inst->pending = text;
    inst->length = length;
    return inst;
}

static bool _evm_to_json_cb(const block_entity_type_t *type, void *instance, json_doc_t *document,
                            json_value_t *root)
{
    evm_host_scope_t host;
    (void)type;
    evm_inst_t *inst = (evm_inst_t *)instance;
    if (!document || !root || !root->IsObject() || !evm_inst_materialize(inst))
        return false;
    lua_State *L = g_vm;
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->state);
    // An absolute index, because the keys and values pushed by the loop shift relative ones.
    int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // Besides limiting the view to named fields, this protects the walk: lua_tolstring would
        // turn a numeric key into a string in place and confuse the next lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            json_value_t *value = lua_json_from(L, -1, document);
            // A value that cannot be expressed as JSON is left out, and the other fields still
            // appear.
            if (value) {
                size_t length = 0;
                const char *key = lua_tolstring(L, -2, &length);
                // The name is copied into the document's allocator, since the Lua string may not
                // outlive this view. It is cut at an embedded zero byte.
                json_value_t name(key, (rapidjson::SizeType)strnlen(key, length), document->GetAllocator());
                root->AddMember(name, *value, document->GetAllocator());
            }
        }
        // Drops the value but keeps the key, from which lua_next continues.
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return true;
}

static bool _evm_from_json_cb(const block_entity_type_t *type, void *instance, const json_value_t *root,
                              json_doc_t *document)
{
    evm_host_scope_t host;
    (void)document;
    evm_type_t *record = _evm_type(type);
    evm_inst_t *inst = (evm_inst_t *)instance;
    if (!root || !evm_inst_materialize(inst))
        return false;
    lua_State *L = g_vm;
    // A "from" handler takes over completely: it receives the state and the JSON, and the truth of
    // its answer decides whether the change was accepted.
    if (evm_handler_push(record, "from")) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, inst->state);
        lua_json_push(L, root);
        if (!evm_pcall(record, "from", 2, 1))
            return false;
        bool accepted = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        return accepted;
    }
    if (!root->IsObject())
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->state);
    // Without a handler the members are merged at the top level only: a state {a=1, b=2} given
    // {"b": 3} becomes {a=1, b=3}. A nested table is replaced as a whole.
    for (const auto &member : root->GetObject()) {
        lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
        lua_json_push(L, &member.value);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
    return true;
}

static int _evm_state_read_protected(lua_State *L)
{
    item_state_lua_read(L, 1, (item_state_t *)lua_touserdata(L, 2));
    return 0;
}

bool evm_item_state_read(lua_State *L, int idx, item_state_t *state)
{
    // Made absolute before anything is pushed: with ten values on the stack, -3 means slot 8, but
    // after the next push it would mean slot 9.
    int absolute = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    lua_pushcfunction(L, _evm_state_read_protected);
    lua_pushvalue(L, absolute);
    lua_pushlightuserdata(L, state);
    // Reading a bad field may raise a Lua error, which must not unwind through the C++ callers;
    // spill, for one, still has a state to free and further entries to handle.
    if (lua_pcall(L, 2, 0, 0) != 0) {
        logger_log(LOG_WARN, EVM_TAG, "%s", lua_tostring(L, -1) ? lua_tostring(L, -1) : "bad item state");
        lua_pop(L, 1);
        item_state_free(state);
        return false;
    }
    return true;
}

static void _evm_spill_cb(const block_entity_type_t *type, void *instance, block_entity_sink_fn_t sink,
                          void *user)
{
    evm_host_scope_t host;
    evm_type_t *record = _evm_type(type);
    evm_inst_t *inst = (evm_inst_t *)instance;
    if (!sink || !evm_inst_materialize(inst) || !evm_handler_push(record, "spill"))
        return;
    lua_State *L = g_vm;
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->state);
    if (!evm_pcall(record, "spill", 1, 1))
        return;
    if (lua_istable(L, -1)) {
        int list = lua_gettop(L);
        // The handler returns a list of tables with an item name and a count; entries that are not
        // tables are passed over.
        size_t n = lua_objlen(L, list);
        for (size_t i = 1; i <= n; i++) {
            lua_rawgeti(L, list, (int)i);
            if (lua_istable(L, -1)) {
                lua_getfield(L, -1, "item");
                lua_getfield(L, -2, "count");
                const char *item = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
                double count = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
                // NaN and counts below 1 fail this test. A fraction above it is cut off, so 2.9
                // spills 2 items.
                if (item && item[0] && count >= 1) {
                    item_state_t state = {};
                    // The entry lies below the item and count just pushed. A bad item state does
                    // not cancel the spill, as the stack then goes out with the default state.
                    evm_item_state_read(L, -3, &state);
                    // Limited before the cast, since converting a double beyond the range of
                    // uint32_t is undefined.
                    uint32_t whole = count >= 4294967295.0 ? UINT32_MAX : (uint32_t)count;
                    sink(intern_get(item), whole, &state, user);
                    // Released right after the sink returns, so the sink may use the pointer only
                    // during its call.
                    item_state_free(&state);
                }
                lua_pop(L, 2);
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

static bool _evm_tooltip_cb(const block_entity_type_t *type, void *instance, char *buffer, uint64_t size)
{
    evm_host_scope_t host;
    evm_type_t *record = _evm_type(type);
    evm_inst_t *inst = (evm_inst_t *)instance;
    // Three bytes are the least that hold an empty JSON array and its terminator.
    if (!buffer || size < 3 || !evm_inst_materialize(inst) || !evm_handler_push(record, "tooltip"))
        return false;
    lua_State *L = g_vm;
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->state);
    if (!evm_pcall(record, "tooltip", 1, 1))
        return false;
    bool answer = false;
    if (lua_istable(L, -1) && lua_objlen(L, -1) > 0) {
        json_doc_t document;
        json_value_t *value = lua_json_from(L, -1, &document);
        // Drops entries from the end until the text fits. With a size of 8, ["ab","cd"] needs 11
        // bytes and is too long, while ["ab"] needs 6 and is copied.
        while (value) {
            size_t length = 0;
            char *text = json_write_alloc(value, 0, &length);
            // Strictly less, because the terminator is copied along with the text.
            if (text && length < size) {
                memcpy(buffer, text, length + 1);
                answer = value->IsArray() && value->Size() > 0;
                mem_free(text);
                break;
            }
            mem_free(text);
            // Nothing is left to shorten, so the loop ends with no tooltip.
            if (!value->IsArray() || value->Size() == 0)
                break;
            value->PopBack();
        }
    }
    lua_pop(L, 1);
    return answer;
}
