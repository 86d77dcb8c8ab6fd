// Lua <-> JSON: the stateless converter that the block-entity VM uses to save
// and load state tables, hand configuration and action arguments to scripts
// and write tooltips, and that the cell functions use to show an entity.
// Never raises a Lua error.
#pragma once

#include <lua.hpp>

#include "engine/json.h"

// Tables nest at most this deep when written; deeper values become null.
#define LUA_JSON_WRITE_DEPTH 17
// Tables nest at most this deep when read; deeper values become nil, so that
// a deeply nested argument from a client cannot overflow the C or Lua stack.
#define LUA_JSON_READ_DEPTH 64

// The allocator of the documents converted to and from, so that text written
// from them is released with mem_free.
json_alc_t *lua_json_alc(void);

// A new value in the document's pool built from the Lua value at idx (negative
// counts from the top); the caller moves it into place (root, member or
// element). NULL when there is no document or its pool cannot grow. Numbers
// that are NaN or infinite are written as null, and *nonfinite (optional) is
// set, since JSON text cannot carry them. The Lua stack is left as it was.
json_value_t *lua_json_from(lua_State *L, int idx, json_doc_t *document, bool *nonfinite = nullptr);

// The value as compact JSON text (mem_free), *length (optional) its length;
// NULL when it cannot be written or holds a string that is not valid UTF-8,
// which no JSON reader would take back.
char *lua_json_text_alloc(const json_value_t *value, size_t *length);

// Pushes exactly one value: the Lua form of value (nil for NULL).
void lua_json_push(lua_State *L, const json_value_t *value);
