// BlockObject: one cell of the server's world as a Lua table. The fields are a
// snapshot taken by one read when the object is made; the methods, reached
// through the metatable "maplorn.block", act on the live cell named by the
// object's `pos` field at the time of the call.
#pragma once

#include <lua.hpp>

#include <cstdint>

#include "server/scripting/block_views.h"

// Pushes the cell's object, or nil when the world service cannot read it.
void block_bindings_push(lua_State *L, uint16_t dimension, int32_t x, int32_t y, int32_t z);
struct ws_block_view_t;
// Pushes the object of a view the caller has read.
void block_bindings_push_view(lua_State *L, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                              const ws_block_view_t &view);
// What the objects of one batch share, made once on the Lua stack by
// block_bindings_batch_begin and dropped by _end: the keys, the metatable, the
// strings of the ids met so far, the dimension's key and the object maker.
struct block_bindings_batch_t {
    int keys, meta, strings, dim_key, make; // stack slots
    uint16_t dimension;
    uint16_t burning, wet, frozen; // status ids
};
void block_bindings_batch_begin(lua_State *L, uint16_t dimension, block_bindings_batch_t *batch);
// Pushes the object of a view within the batch (any number of values may lie
// above the batch's slots).
void block_bindings_push_batched(lua_State *L, const block_bindings_batch_t *batch, int32_t x, int32_t y, int32_t z,
                                 const ws_block_view_t &view);
// Removes the batch's slots; whatever lies above them moves down.
void block_bindings_batch_end(lua_State *L, const block_bindings_batch_t *batch);
// Documents the "BlockObject" type.
bool block_bindings_document(void);
// The block registry index of the string argument, or the error
// "unknown block '%s'"; "base:void" is index 0.
uint16_t bb_resolve_block(lua_State *L, int index);
// The cell named by self.pos (argument 1), or the error
// "%s: block has no position (call it as block:%s(...))" with name.
void bb_self(lua_State *L, const char *name, uint16_t *dimension, int32_t cell[3]);
// The same, refused inside a block-entity tick (the caller holds the edit lock).
void bb_self_console(lua_State *L, const char *name, uint16_t *dimension, int32_t cell[3]);
