// Block-entity Lua VM: one Lua state of its own that runs the scripts under
// "scripts/entities/" of every namespace, lets them declare block-entity
// types with BlockEntities.register, and carries each scripted entity's state
// table. The state has no lock: only a thread holding the world edit lock
// uses it (the simulation thread in the tick, or a world-service operation).
// The VM opens the standard libraries: entity scripts are content code,
// trusted as plug-ins are.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "content/block_entities.h"
#include "content/item_state.h"
#include "engine/lua_limits.h"

#define EVM_TAG "EntityVM"
// Instructions a single handler call (or script run) may execute before it is
// stopped with a Lua error, so that a handler that never returns cannot hold
// the edit lock and stop the tick.
#define EVM_INSTRUCTION_BUDGET 20000000
// Configuration key of the MiB the VM may hold while a handler or script runs
// (0 = no cap); the instruction budget counts no allocations. Read at init.
#define EVM_MEMORY_KEY "server.entity_memory_mb"
// Bytes a tooltip's JSON text must stay below.
#define EVM_TOOLTIP_BYTES 384

// Called by the world service. init runs the scripts once; a second call does
// nothing. run_if_dirty re-runs them after an asset load, unrefs_drain frees
// the references queued by destroy without the lock; both run in the tick.
bool entity_vm_init(void);
void entity_vm_shutdown(void);
void entity_vm_scripts_run_if_dirty(void);
void entity_vm_unrefs_drain(void);

// For the cell functions: pushes the cell's entity (the live state table of a
// Lua type, else its JSON view, nil when none) and returns 1; pushes nothing
// and returns 0 when L is not the entity VM. Edit lock held.
int entity_vm_entity_push(lua_State *L, uint16_t dimension, int32_t x, int32_t y, int32_t z);
// Documents the EntityCtx type for the help.
bool entity_vm_document(void);
// The VM's state, NULL when it is not running.
lua_State *entity_vm_state(void);

// ---- shared by the VM and its handler callbacks ----

// A Lua type: its address is the user pointer registered with the type.
struct evm_type_t {
    const char *name; // interned
    int32_t handlers; // registry reference to the handler table, -2 none
    bool nonfinite_warned;
};

// An instance: materialized (state is a reference) or pending (text only).
struct evm_inst_t {
    int32_t state; // registry reference, -2 while pending
    // EVM_INST_ flags. A text that does not load is kept as it was read and
    // written back unchanged; the entity stays idle rather than start anew.
    uint8_t flags;
    char *pending; // saved JSON text: loaded from while pending, the last save after; owned, or NULL
    uint64_t length;
};
static_assert(sizeof(evm_inst_t) == 24, "evm_inst_t size");

#define EVM_NOREF (-2)
#define EVM_INST_UNREADABLE 1u // the pending text did not load
#define EVM_INST_UNSAVED 2u    // the last save failed and was logged

// Host work on the VM (a callback of the world service, perhaps made from
// inside a handler's own call) runs outside the memory cap: a refusal there
// would unwind through the caller's half-done change. Only handler and script
// code runs under it (evm_pcall).
struct evm_host_scope_t {
    bool armed = lua_limits_arm(entity_vm_state(), false);
    evm_host_scope_t() = default;
    evm_host_scope_t(const evm_host_scope_t &) = delete;
    evm_host_scope_t &operator=(const evm_host_scope_t &) = delete;
    ~evm_host_scope_t() { lua_limits_arm(entity_vm_state(), armed); }
};

bool evm_inst_materialize(evm_inst_t *instance);
// Pushes the named handler when it is a function; else pushes nothing.
bool evm_handler_push(const evm_type_t *type, const char *name);
// Protected call of the function below nargs arguments; on error logs
// "type.name: message", pops it and returns false.
bool evm_pcall(const evm_type_t *type, const char *name, int nargs, int nresults);
// Reads the item state of the table at idx in protected mode; false (the
// state default, the fault logged) when the table holds a bad value.
bool evm_item_state_read(lua_State *L, int idx, item_state_t *state);
// Pushes the EntityCtx table of a handler call.
void evm_ctx_push(lua_State *L, const block_entity_ctx_t *ctx);

void *evm_cb_create(const block_entity_type_t *type, const json_value_t *config);
bool evm_cb_tick(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx);
void evm_cb_multiblock(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                       uint8_t formed);
bool evm_cb_use(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                const block_entity_stack_t *stack, block_entity_use_result_t *result);
bool evm_cb_action(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                   const block_entity_action_t *action, block_entity_give_t *give);
bool evm_cb_slot_get(const block_entity_type_t *type, void *instance, uint16_t slot, const char **item,
                     uint32_t *count, const item_state_t **state, const char **accepts);
uint32_t evm_cb_slot_put(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                         uint16_t slot, const block_entity_stack_t *stack, const char **refusal);
uint32_t evm_cb_slot_take(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                          uint16_t slot, uint32_t count, item_state_t *out_state);
bool evm_cb_fluid_put(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx, uint8_t face,
                      uint16_t block, uint8_t gas, float kelvin);
uint16_t evm_cb_fluid_take(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                           uint8_t face, uint16_t wanted, uint8_t peek, uint8_t *gas, float *kelvin);
