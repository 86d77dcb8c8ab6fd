// Block-entity types: the "block_entity" registry of named operation tables
// that give block entities (chests, machines, multiblock parts) their
// behaviour, the block-local faces with their modes, the creation of an
// instance from a block's configuration, and the JSON view and apply of an
// entity's window. Chunks own the instances; the world service and the client
// call the operations; plug-ins and server scripts register types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/item_state.h"
#include "content/registries.h"
#include "content/registry.h"
#include "engine/json.h"
#include "net/net_buffer.h"

#define BLOCK_ENTITY_FACES 6
#define BLOCK_ENTITY_VIEW_SLOTS_MAX 64
#define BLOCK_ENTITY_ID_MAX 128

enum {
    BLOCK_ENTITY_FACE_BOTTOM = 0,
    BLOCK_ENTITY_FACE_TOP = 1,
    BLOCK_ENTITY_FACE_FRONT = 2,
    BLOCK_ENTITY_FACE_BACK = 3,
    BLOCK_ENTITY_FACE_LEFT = 4,
    BLOCK_ENTITY_FACE_RIGHT = 5,
};

enum {
    BLOCK_ENTITY_MODE_AUTO = 0,
    BLOCK_ENTITY_MODE_IN = 1,
    BLOCK_ENTITY_MODE_OUT = 2,
    BLOCK_ENTITY_MODE_OFF = 3,
};

struct block_entity_type_t;

// Where the entity is; dt is the seconds since its last tick for tick, else 0.
struct block_entity_ctx_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
    float dt;
};

// A stack offered to or used on the entity.
struct block_entity_stack_t {
    const char *item; // interned item id
    uint32_t count;
    const char *const *tools; // interned tool names
    uint8_t tool_count;
    const item_state_t *state; // or NULL
    float ambient;             // kelvin, for merging temperatures
    const char *action;        // interned action of the use, or NULL
    int8_t face;               // block-local face it enters through, -1 for none
};

// What use reports; zeroed by the caller, who frees give_state afterwards.
struct block_entity_use_result_t {
    uint32_t taken;
    const char *refusal; // interned locale key or NULL
    uint8_t show;
    char give_item[BLOCK_ENTITY_ID_MAX];
    uint32_t give_count;
    item_state_t give_state;
};

// A named request from the entity's window.
struct block_entity_action_t {
    const char *name;
    const char *args; // JSON text, "" when none
    uint8_t hand;     // 1 right hand, 255 no player, else left hand
    const char *hand_item;
    uint32_t hand_count;
    uint32_t hand_space;
    const item_state_t *hand_state;
};

// What action hands back; zeroed by the caller, who frees state afterwards.
struct block_entity_give_t {
    char item[BLOCK_ENTITY_ID_MAX];
    uint32_t count;
    item_state_t state;
};

// The multiblock header a chunk keeps for an entity of a formed pattern.
struct block_entity_multiblock_t {
    const char *pattern; // interned, NULL when in none
    uint8_t rotation;
    int32_t master_x;
    int32_t master_y;
    int32_t master_z;
};

// Called by spill once per stack; the state is lent for the call only.
typedef void (*block_entity_sink_fn_t)(const char *item, uint32_t count, const item_state_t *state, void *user);

// The operations of a type, in this slot order. Every operation receives the
// type first and (but create and deserialize) the instance second. Required:
// create, destroy, serialize, deserialize, to_json.
struct block_entity_ops_t {
    void *(*create)(const block_entity_type_t *type, const json_value_t *config);
    void (*destroy)(const block_entity_type_t *type, void *instance);
    bool (*serialize)(const block_entity_type_t *type, void *instance, net_buffer_t *buffer);
    void *(*deserialize)(const block_entity_type_t *type, net_buffer_t *buffer);
    bool (*to_json)(const block_entity_type_t *type, void *instance, json_doc_t *document, json_value_t *root);
    bool (*from_json)(const block_entity_type_t *type, void *instance, const json_value_t *root,
                      json_doc_t *document);
    void (*spill)(const block_entity_type_t *type, void *instance, block_entity_sink_fn_t sink, void *user);
    bool (*tick)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx);
    void (*multiblock)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                       uint8_t formed);
    bool (*use)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                const block_entity_stack_t *stack, block_entity_use_result_t *result);
    bool (*action)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                   const block_entity_action_t *action, block_entity_give_t *give);
    bool (*slot_get)(const block_entity_type_t *type, void *instance, uint16_t slot, const char **item,
                     uint32_t *count, const item_state_t **state, const char **accepts);
    uint32_t (*slot_put)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                         uint16_t slot, const block_entity_stack_t *stack, const char **refusal);
    uint32_t (*slot_take)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                          uint16_t slot, uint32_t count, item_state_t *out_state);
    bool (*tooltip)(const block_entity_type_t *type, void *instance, char *buffer, uint64_t size);
    bool (*fluid_put)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx, uint8_t face,
                      uint16_t block, uint8_t gas, float kelvin);
    uint16_t (*fluid_take)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                           uint8_t face, uint16_t wanted, uint8_t peek, uint8_t *gas, float *kelvin);
    uint8_t faces_auto; // 3: "auto" faces are "off"; anything else: "in"
};

// One registered type, owned by the registry.
struct block_entity_type_t {
    const char *name; // interned
    block_entity_ops_t ops;
    void *user; // the registering party's own pointer
};

// Plug-ins implement these operations, so the layouts are fixed.
static_assert(sizeof(block_entity_ops_t) == 144, "block_entity_ops_t size");
static_assert(offsetof(block_entity_ops_t, create) == 0, "block_entity_ops_t layout");
static_assert(offsetof(block_entity_ops_t, to_json) == 32, "block_entity_ops_t layout");
static_assert(offsetof(block_entity_ops_t, slot_get) == 88, "block_entity_ops_t layout");
static_assert(offsetof(block_entity_ops_t, fluid_take) == 128, "block_entity_ops_t layout");
static_assert(offsetof(block_entity_ops_t, faces_auto) == 136, "block_entity_ops_t layout");
static_assert(sizeof(block_entity_type_t) == 160, "block_entity_type_t size");
static_assert(offsetof(block_entity_type_t, ops) == 8, "block_entity_type_t layout");
static_assert(offsetof(block_entity_type_t, user) == 152, "block_entity_type_t layout");
static_assert(sizeof(block_entity_ctx_t) == 20, "block_entity_ctx_t size");
static_assert(offsetof(block_entity_ctx_t, x) == 4 && offsetof(block_entity_ctx_t, y) == 8 &&
                  offsetof(block_entity_ctx_t, z) == 12 && offsetof(block_entity_ctx_t, dt) == 16,
              "block_entity_ctx_t layout");
static_assert(sizeof(block_entity_stack_t) == 64, "block_entity_stack_t size");
static_assert(offsetof(block_entity_stack_t, count) == 8 && offsetof(block_entity_stack_t, tools) == 16 &&
                  offsetof(block_entity_stack_t, tool_count) == 24 && offsetof(block_entity_stack_t, state) == 32 &&
                  offsetof(block_entity_stack_t, ambient) == 40 && offsetof(block_entity_stack_t, action) == 48 &&
                  offsetof(block_entity_stack_t, face) == 56,
              "block_entity_stack_t layout");
static_assert(sizeof(block_entity_use_result_t) == 232, "block_entity_use_result_t size");
static_assert(offsetof(block_entity_use_result_t, refusal) == 8 && offsetof(block_entity_use_result_t, show) == 16 &&
                  offsetof(block_entity_use_result_t, give_item) == 17 &&
                  offsetof(block_entity_use_result_t, give_count) == 148 &&
                  offsetof(block_entity_use_result_t, give_state) == 152,
              "block_entity_use_result_t layout");
static_assert(sizeof(block_entity_action_t) == 48, "block_entity_action_t size");
static_assert(offsetof(block_entity_action_t, args) == 8 && offsetof(block_entity_action_t, hand) == 16 &&
                  offsetof(block_entity_action_t, hand_item) == 24 &&
                  offsetof(block_entity_action_t, hand_count) == 32 &&
                  offsetof(block_entity_action_t, hand_space) == 36 &&
                  offsetof(block_entity_action_t, hand_state) == 40,
              "block_entity_action_t layout");
static_assert(sizeof(block_entity_give_t) == 216, "block_entity_give_t size");
static_assert(offsetof(block_entity_give_t, count) == 128 && offsetof(block_entity_give_t, state) == 136,
              "block_entity_give_t layout");

// Registry

// Creates the "block_entity" registry through the set's add operation and
// registers the built-in types "base:container", "base:member" and
// "base:multiblock". False for a NULL table, no registry, or a refused built-in.
bool block_entity_registry_init(registries_t *registries);
// Returns the previous ready flag; the registry set destroys the registry.
bool block_entity_registry_shutdown(void);
registry_t *block_entity_registry_get(void);
// Registers or replaces (keeping its index) a type; the ops are copied. Returns
// the index 1..65535, or 0 when not ready, for a missing name or ops, a missing
// required operation or a name the registry refuses.
uint16_t block_entity_type_register(const char *name, const block_entity_ops_t *ops, void *user);
bool block_entity_type_unregister(const char *name);
// Lock-free, any thread. NULL for 0, a free id or before init.
const block_entity_type_t *block_entity_type_by_id(uint16_t id);
uint16_t block_entity_type_index(const char *name);

// Instances

// An instance from a block definition's "block_entity" JSON text; NULL or ""
// creates without configuration. NULL when the text is malformed (logged) or
// create refuses.
void *block_entity_instance_create(const block_entity_type_t *type, const char *config);

// Faces

// "" for a face above 5.
const char *block_entity_face_name(uint8_t face);
const char *block_entity_face_mode_name(uint8_t mode);
// -1 for NULL or an unknown (case-sensitive) name.
int block_entity_face_parse(const char *text);
int block_entity_face_mode_parse(const char *text);
// The face's mode from two bits per face; "auto" resolves by the type's
// faces_auto (a NULL type counts as "in"). Never 0.
uint8_t block_entity_face_effective(const block_entity_type_t *type, uint16_t packed, uint8_t face);
// The world face a local face points to at orientation (a turn 0..23); 0 for a
// local face above 5.
uint8_t block_entity_face_world(uint8_t orientation, uint8_t local);
// The local face pointing to the world face; the world face itself when none does.
uint8_t block_entity_face_local(uint8_t orientation, uint8_t world);

// Views

// The entity window's JSON text, allocated for the caller to mem_free; NULL
// for a NULL type or instance, or when to_json fails. *length (optional)
// receives its length, 0 on failure.
char *block_entity_view_json_alloc(const block_entity_type_t *type, void *instance,
                                   const block_entity_multiblock_t *multiblock, uint16_t packed, size_t *length);
// Hands the window's JSON object to the type's from_json; its result, or false
// when there is none, the text does not parse or its root is not an object.
bool block_entity_apply_json(const block_entity_type_t *type, void *instance, const char *text, size_t length);

// Carried container items

// The slot count a container configuration gives (27 when it gives none).
uint16_t block_entity_container_slot_count(const char *config);
// The interned accept rule of one slot; NULL for any item or no configuration.
const char *block_entity_container_accepts(const char *config, uint16_t slot);
