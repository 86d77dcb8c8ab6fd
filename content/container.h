// Container block entity: the "base:container" type behind chests, machine
// inventories and carried container items -- numbered slots of item stacks
// with their byte form (chunk saves, transfers), JSON form (entity windows)
// and stacking rules. The block-entity module registers these operations.
#pragma once

#include <cstdint>

#include "content/block_entities.h"
#include "content/item_state.h"
#include "engine/json.h"
#include "net/net_buffer.h"

#define CONTAINER_SLOTS_MAX 64
#define CONTAINER_SLOTS_DEFAULT 27
#define CONTAINER_FORMAT_VERSION 4
#define CONTAINER_TOOLTIP_ITEMS_MAX 6

struct container_slot_t {
    const char *item; // interned, NULL when empty
    uint32_t count;   // a slot with a NULL item or count 0 is empty
    item_state_t state;
};

// One allocation, zeroed on creation.
struct container_t {
    uint16_t count; // slots in use, 1..64
    container_slot_t slots[CONTAINER_SLOTS_MAX];
    const char *accepts[CONTAINER_SLOTS_MAX]; // interned rule, NULL for any item
};

// Internals shared with the block-entity module: the container's operations in
// the slot order of block_entity_ops_t (see there for the general contracts).
void *_container_create(const block_entity_type_t *type, const json_value_t *config);
void _container_destroy(const block_entity_type_t *type, void *instance);
bool _container_serialize(const block_entity_type_t *type, void *instance, net_buffer_t *buffer);
// NULL for another version, a slot count outside 1..64, an id or rule of 128
// bytes or more, or a short buffer.
void *_container_deserialize(const block_entity_type_t *type, net_buffer_t *buffer);
bool _container_to_json(const block_entity_type_t *type, void *instance, json_doc_t *document, json_value_t *root);
bool _container_from_json(const block_entity_type_t *type, void *instance, const json_value_t *root,
                          json_doc_t *document);
void _container_spill(const block_entity_type_t *type, void *instance, block_entity_sink_fn_t sink, void *user);
bool _container_slot_get(const block_entity_type_t *type, void *instance, uint16_t slot, const char **item,
                         uint32_t *count, const item_state_t **state, const char **accepts);
uint32_t _container_slot_put(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                             uint16_t slot, const block_entity_stack_t *stack, const char **refusal);
uint32_t _container_slot_take(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                              uint16_t slot, uint32_t count, item_state_t *out_state);
bool _container_tooltip(const block_entity_type_t *type, void *instance, char *buffer, uint64_t size);

// Slot count of a configuration object (NULL gives 27): "slots" as an unsigned
// integer, 0 giving 1 and above 64 giving 64; anything else 27.
uint16_t _container_slots_of(const json_value_t *config);
// Interned accept rule of one slot from "accepts" (one text for all, or an
// array by slot); NULL for any item, also for a rule of 128 bytes or more.
const char *_container_accepts_of(const json_value_t *config, uint16_t slot);
