// Content Lua functions: the read-only global tables through which Lua sees
// the content registries (Registry, Blocks, Items, Tags, Slots, Multiblocks,
// Climate, BlockEntities, Actions, Orient, Cpu6502). Declared once as sets of
// rows, registered as console functions at start-up and installable into any
// other Lua state (the server's block-entity scripts).
#pragma once

#include <lua.hpp>

#include <cstdint>

#include "content/registry.h"

struct item_def_t;

// One Lua function of a content table.
struct registries_lua_fn_t {
    const char *table;
    const char *name;
    lua_CFunction function;
    const char *help;
};

struct registries_lua_set_t {
    const registries_lua_fn_t *rows;
    const uint32_t *count;
};

// The first three fields of a registry entry, copied under the registry lock.
struct rb_snapshot_row_t {
    const char *name;
    uint32_t index;
    void *definition;
};

// Registers every row of every set as a console function; true only when all
// succeeded (it goes on after a failure). Called by registries_init.
bool _registries_commands_register(void);
// Installs every row as a global table field of L, keeping existing fields.
void registries_lua_install(lua_State *L);

// Live entries of the registry in iteration order. The rows live in a Lua
// userdata left on the stack as their owner; the caller removes it.
rb_snapshot_row_t *rb_entries_snapshot(lua_State *L, registry_t *registry, uint32_t *out_count);

// Pushes an array of what push leaves on the stack for each live entry of the
// registry, in iteration order, over one snapshot; push returns false to leave
// the entry out (pushing nothing). Without a registry the array is empty.
typedef bool (*rb_entry_push_fn_t)(lua_State *L, const rb_snapshot_row_t *row, void *user);
void rb_entries_push(lua_State *L, registry_t *registry, rb_entry_push_fn_t push, void *user);

// Push a definition's table (an empty table for a block id without one).
void blocks_def_lua_push(lua_State *L, uint16_t id);
void items_def_lua_push(lua_State *L, const item_def_t *def);

// The natives of the Blocks and Items rows, defined beside the pushers.
int _blocks_lua_get(lua_State *L);
int _blocks_lua_air_use(lua_State *L);
int _items_lua_get(lua_State *L);
int _items_lua_list(lua_State *L);
int _items_lua_variant(lua_State *L);
