// Item state: what the units of one stack share beyond their item (temperature,
// latent heat, paint, vessel contents, uses left, statuses and an optional
// named byte payload), with the stacking and merge rules and the stored,
// network, JSON and Lua forms that saves, packets, windows and scripts use.
// Plain values: no state, no locks; whoever owns the stack guards it.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "content/status_list.h"
#include "engine/json.h"
#include "net/net_buffer.h"

#define ITEM_PAYLOAD_TYPE_MAX 63u    // bytes of a payload type name
#define ITEM_PAYLOAD_MAX 65535u      // bytes of a payload
#define ITEM_STATE_TEXT_ID_MAX 127u  // bytes of an item or block id in the byte forms
#define ITEM_STATE_FLAG_PAYLOAD 0x80u // the stack has a payload this copy lacks
#define ITEM_STATE_KELVIN_OFFSET 273.15
// Most bytes a state without a payload can take in either byte form.
#define ITEM_STATE_BOUND_BASE 1347u

// One allocation: the record, then length bytes that data points at.
struct item_payload_t {
    char type[64]; // never empty
    uint32_t length;
    uint8_t *data;
};

struct item_state_t {
    float temperature; // kelvin; 0 unset (ambient)
    float latent;
    uint16_t paint; // 12-bit colour form, 0 unpainted
    uint8_t flags;  // bit 7 ITEM_STATE_FLAG_PAYLOAD; bits 0..6 carried as they are
    uint8_t reserved0;
    uint16_t content;       // item id of the contents, 0 for none
    uint16_t content_units; // sixteenths of a layer
    uint16_t uses_left;     // 0 none recorded
    uint8_t reserved1[2];
    status_list_t statuses;
    item_payload_t *payload; // owned, or NULL
};

static_assert(sizeof(item_payload_t) == 80, "item_payload_t size");
static_assert(offsetof(item_payload_t, length) == 64, "item_payload_t layout");
static_assert(offsetof(item_payload_t, data) == 72, "item_payload_t layout");
static_assert(sizeof(item_state_t) == 80, "item_state_t size");
static_assert(offsetof(item_state_t, temperature) == 0, "item_state_t layout");
static_assert(offsetof(item_state_t, latent) == 4, "item_state_t layout");
static_assert(offsetof(item_state_t, paint) == 8, "item_state_t layout");
static_assert(offsetof(item_state_t, flags) == 10, "item_state_t layout");
static_assert(offsetof(item_state_t, content) == 12, "item_state_t layout");
static_assert(offsetof(item_state_t, content_units) == 14, "item_state_t layout");
static_assert(offsetof(item_state_t, uses_left) == 16, "item_state_t layout");
static_assert(offsetof(item_state_t, statuses) == 20, "item_state_t layout");
static_assert(offsetof(item_state_t, statuses.entries) == 24, "item_state_t layout");
static_assert(offsetof(item_state_t, payload) == 72, "item_state_t layout");

// True for NULL and for the all-zero state; flags bit 7 is not looked at.
bool item_state_is_default(const item_state_t *state);
// dst becomes src (NULL src: the default) with bit 7 cleared and its own copy
// of the payload. dst's old payload is not freed: free or zero dst first.
void item_state_copy(item_state_t *dst, const item_state_t *src);
// Frees the payload and zeroes the state.
void item_state_free(item_state_t *state);
// Replaces the payload with a copy of length bytes (none copied for NULL
// bytes); the type is cut to 63 bytes. False for a NULL state or type, an
// empty type, a length above 65535 or no memory (the old payload then stays).
bool item_state_payload_set(item_state_t *state, const char *type, const void *bytes, uint32_t length);

// Whether stacks with these states may share a slot; NULL is the default.
bool item_state_stackable(const item_state_t *a, const item_state_t *b);
// Folds src (src_count units) into dst (dst_count units); returns dst.
item_state_t *item_state_merge(item_state_t *dst, uint32_t dst_count, const item_state_t *src, uint32_t src_count,
                               float ambient_kelvin);

// The most bytes item_state_write can produce for the state.
uint32_t item_state_bound(const item_state_t *state, uint8_t stored);
// Stored form (stored != 0, with the payload) or network form (payload left
// out, bit 7 set instead). NULL writes the default state.
void item_state_write(net_buffer_t *buffer, const item_state_t *state, uint8_t stored);
// Each zeroes the state first. On failure the state is freed and zeroed and
// the buffer is failed, so that a caller reading several states stops too.
// The network form fails on a payload marker.
bool item_state_read(net_buffer_t *buffer, item_state_t *state);
bool item_state_read_wire(net_buffer_t *buffer, item_state_t *state);

// Removes every state key from an object.
void item_state_json_strip(json_value_t *object);
// Strips the state keys, then adds those of the state that differ from the
// defaults (temperatures in degrees Celsius). A NULL state only strips.
void item_state_to_json(json_doc_t *document, json_value_t *object, const item_state_t *state);
// Always rewrites the state (which must not hold a payload the caller still
// owns); a NULL or non-object value gives the default state.
void item_state_from_json(const json_value_t *value, item_state_t *state);
void item_state_from_json_mut(json_value_t *value, item_state_t *state);

// Sets the state's keys on the table at the top of the stack.
void item_state_lua_push(lua_State *L, const item_state_t *state);
// Zeroes the state, then reads the table at idx. Raises a Lua error for
// "content_layers" that is not a whole number of layers.
void item_state_lua_read(lua_State *L, int idx, item_state_t *state);
// Pushes a new table: status name -> {ref = block id, value = number}.
void status_list_lua_push(lua_State *L, const status_list_t *list);
// Empties the list, then reads a table of statuses into it.
void status_list_lua_read(lua_State *L, int idx, status_list_t *list);
// The 4-bit frozen mask of true/false, a name, "all" or a list of names;
// raises a Lua error for an unknown name or a list element that is no text.
uint32_t status_frozen_lua_read(lua_State *L, int idx);
// Pushes the list of the names of the set bits 0..3.
void status_frozen_lua_push(lua_State *L, uint32_t mask);
