// Block-entity types: the type registry with its built-in types, faces and
// face modes, instance creation from block configurations, and the entity
// window's JSON view and apply.
#include "content/block_entities.h"

#include <atomic>
#include <cstring>

#include "content/container.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform.h"

// Keeps one process-wide registry of operation tables and runs instance creation and the window's
// JSON through the table of the type concerned. Initialisation must come first: until it publishes
// the registry pointer, and again after shutdown, lookups give NULL or 0 and registration is
// refused. Two-bit face modes are stored per block-local face, and orientation converts between
// those faces and world faces. A view starts with members common to all types, then the type's own
// to_json adds to the same object, while apply parses the text and leaves its meaning to
// from_json.
#define BLOCK_ENTITIES_TAG "BlockEntities"
// Index 0 means no type, so the usable indices 1..65535 fit the uint16_t ids handed out below.
#define BLOCK_ENTITIES_CAPACITY 65536u

// The release store in init pairs with the acquire load in _registry, so a thread that sees the
// pointer also sees the registry's finished construction.
static std::atomic<registry_t *> g_registry{NULL};

// Indexed by the BLOCK_ENTITY_FACE_ values. The same order governs _FACE_DIRS and the bit pairs of
// a packed mode word, so all three must change together.
static const char *const _FACE_NAMES[BLOCK_ENTITY_FACES] = {"bottom", "top", "front", "back", "left", "right"};
// Unit direction of each local face before rotation. _face_classify is the reverse mapping and
// must keep the same signs, for example front as negative z.
static const int8_t _FACE_DIRS[BLOCK_ENTITY_FACES][3] = {
    {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0},
};
static const char *const _FACE_MODE_NAMES[4] = {"auto", "in", "out", "off"};

static registry_t *_registry(void) { return g_registry.load(std::memory_order_acquire); }

// Frees the record alone: the name is interned and user stays with whoever registered the type.
static void _type_destroy(void *definition) { mem_free_q(definition); }

// ---------------------------------------------------------------------------
// The empty operations of "base:member" and "base:multiblock"

static void *_empty_create(const block_entity_type_t *type, const json_value_t *config)
{
    (void)type;
    (void)config;
    // One zeroed byte gives these stateless types a distinct non-NULL instance, because NULL from
    // create means refusal and the view rejects a NULL instance.
    return mem_calloc_q(1, 1);
}

static void _empty_destroy(const block_entity_type_t *type, void *instance)
{
    (void)type;
    mem_free_q(instance);
}

static bool _empty_serialize(const block_entity_type_t *type, void *instance, net_buffer_t *buffer)
{
    (void)type;
    (void)instance;
    (void)buffer;
    // Nothing is written, which matches _empty_deserialize reading nothing; a byte added on one
    // side only would shift whatever follows in the buffer.
    return true;
}

static void *_empty_deserialize(const block_entity_type_t *type, net_buffer_t *buffer)
{
    (void)type;
    (void)buffer;
    return mem_calloc_q(1, 1);
}

static bool _empty_to_json(const block_entity_type_t *type, void *instance, json_doc_t *document, json_value_t *root)
{
    (void)type;
    (void)instance;
    (void)document;
    (void)root;
    // True with nothing added still yields a view holding the common members; false would discard
    // the whole view.
    return true;
}

// ---------------------------------------------------------------------------
// Registry

// Puts a record into the registry; the index, or 0 after logging a refusal.
static uint16_t _type_put(registry_t *registry, const char *name, const block_entity_ops_t *ops, void *user)
{
    // The record keeps this pointer for its lifetime, so it takes the interned string instead of
    // the caller's, which may be temporary.
    const char *interned = intern_get(name);
    block_entity_type_t *type = (block_entity_type_t *)mem_calloc_q(1, sizeof(block_entity_type_t));
    if (!interned || !type) {
        mem_free_q(type);
        logger_log(LOG_ERROR, BLOCK_ENTITIES_TAG, "Failed to register type '%s'", name);
        return 0;
    }
    type->name = interned;
    // Copied by value, so the caller's table may live on the stack, as both tables in init do.
    type->ops = *ops;
    type->user = user;
    int32_t index = registry_register(registry, interned, type);
    if (index <= 0) {
        logger_log(LOG_ERROR, BLOCK_ENTITIES_TAG, "Failed to register type '%s'", name);
        return 0;
    }
    logger_log(LOG_DEBUG, BLOCK_ENTITIES_TAG, "Registered type '%s' (#%u)", interned, (unsigned)index);
    return (uint16_t)index;
}

bool block_entity_registry_init(registries_t *registries)
{
    if (!registries || !registries->add)
        return false;
    registry_t *registry = registries->add("block_entity", BLOCK_ENTITIES_CAPACITY, _type_destroy);
    if (!registry)
        return false;
    // Published before the built-ins are added, because block_entity_type_register finds the
    // registry through this pointer and would return 0 without it.
    g_registry.store(registry, std::memory_order_release);

    // Zero initialisation leaves the operations not set here NULL, which is how callers recognise
    // an unsupported optional one.
    block_entity_ops_t container = {};
    container.create = _container_create;
    container.destroy = _container_destroy;
    container.serialize = _container_serialize;
    container.deserialize = _container_deserialize;
    container.to_json = _container_to_json;
    container.from_json = _container_from_json;
    container.spill = _container_spill;
    container.slot_get = _container_slot_get;
    container.slot_put = _container_slot_put;
    container.slot_take = _container_slot_take;
    container.tooltip = _container_tooltip;
    // With a packed word of 0, all six faces of a container therefore resolve to "off" until a
    // face is given a mode of its own.
    container.faces_auto = BLOCK_ENTITY_MODE_OFF;
    if (!_type_put(registry, "base:container", &container, NULL))
        return false;

    block_entity_ops_t empty = {};
    empty.create = _empty_create;
    empty.destroy = _empty_destroy;
    empty.serialize = _empty_serialize;
    empty.deserialize = _empty_deserialize;
    empty.to_json = _empty_to_json;
    empty.faces_auto = BLOCK_ENTITY_MODE_AUTO;
    return block_entity_type_register("base:member", &empty, NULL) &&
           block_entity_type_register("base:multiblock", &empty, NULL);
}

bool block_entity_registry_shutdown(void)
{
    // Only detaches the pointer. A second call finds NULL and returns false.
    return g_registry.exchange(NULL) != NULL;
}

registry_t *block_entity_registry_get(void) { return _registry(); }

uint16_t block_entity_type_register(const char *name, const block_entity_ops_t *ops, void *user)
{
    registry_t *registry = _registry();
    if (!registry || !name || !name[0] || !ops)
        return 0;
    // Optional operations may stay NULL, so code calling one of those has to test it first, as the
    // view does with slot_get.
    if (!ops->create || !ops->destroy || !ops->serialize || !ops->deserialize || !ops->to_json) {
        logger_log(LOG_ERROR, BLOCK_ENTITIES_TAG, "Type '%s' is missing a required callback", name);
        return 0;
    }
    return _type_put(registry, name, ops, user);
}

bool block_entity_type_unregister(const char *name)
{
    registry_t *registry = _registry();
    return registry && name && registry_unregister(registry, name);
}

const block_entity_type_t *block_entity_type_by_id(uint16_t id)
{
    registry_t *registry = _registry();
    if (!registry || id == 0)
        return NULL;
    return (const block_entity_type_t *)registry_def_by_index(registry, id);
}

uint16_t block_entity_type_index(const char *name)
{
    registry_t *registry = _registry();
    if (!registry || !name)
        return 0;
    int32_t index = registry_index_get(registry, name);
    // The range check precedes the narrowing: 70000 would otherwise wrap to 4464 and name a
    // different type.
    return index > 0 && index <= 0xFFFF ? (uint16_t)index : 0;
}

// ---------------------------------------------------------------------------
// Instances

void *block_entity_instance_create(const block_entity_type_t *type, const char *config)
{
    if (!type || !type->ops.create)
        return NULL;
    if (!config || !config[0])
        return type->ops.create(type, NULL);
    json_doc_t document;
    // Valid JSON with another root, such as an array, is refused as well, so create receives
    // either NULL or an object.
    if (!json_parse(&document, config, strlen(config), NULL, NULL) || !document.IsObject()) {
        logger_log(LOG_WARN, BLOCK_ENTITIES_TAG, "Type '%s': malformed block_entity config JSON", type->name);
        return NULL;
    }
    // The document is destroyed on return, so create must copy whatever it keeps from the
    // configuration.
    return type->ops.create(type, &document);
}

// ---------------------------------------------------------------------------
// Faces

const char *block_entity_face_name(uint8_t face) { return face < BLOCK_ENTITY_FACES ? _FACE_NAMES[face] : ""; }

// The mask keeps the index inside the table; a mode of 5 reads as 1, "in".
const char *block_entity_face_mode_name(uint8_t mode) { return _FACE_MODE_NAMES[mode & 3]; }

int block_entity_face_parse(const char *text)
{
    // Testing text in the loop condition sends NULL straight to the -1 below.
    for (int i = 0; text && i < BLOCK_ENTITY_FACES; i++) {
        if (strcmp(text, _FACE_NAMES[i]) == 0)
            return i;
    }
    return -1;
}

int block_entity_face_mode_parse(const char *text)
{
    for (int i = 0; text && i < 4; i++) {
        if (strcmp(text, _FACE_MODE_NAMES[i]) == 0)
            return i;
    }
    return -1;
}

uint8_t block_entity_face_effective(const block_entity_type_t *type, uint16_t packed, uint8_t face)
{
    // Face f occupies bits 2f and 2f+1. With packed 0x24, face 0 gives 0 (auto), face 1 gives 1
    // (in) and face 2 gives 2 (out). A face above 5 counts as auto, which also avoids an oversized
    // shift.
    uint8_t mode = face < BLOCK_ENTITY_FACES ? (uint8_t)((packed >> (2 * face)) & 3) : (uint8_t)BLOCK_ENTITY_MODE_AUTO;
    if (mode != BLOCK_ENTITY_MODE_AUTO)
        return mode;
    return type && type->ops.faces_auto == BLOCK_ENTITY_MODE_OFF ? BLOCK_ENTITY_MODE_OFF : BLOCK_ENTITY_MODE_IN;
}

// The face a unit vector points through, or -1 for anything else.
static int _face_classify(const int8_t v[3])
{
    if (v[0] == 0 && v[2] == 0 && (v[1] == -1 || v[1] == 1))
        return v[1] < 0 ? BLOCK_ENTITY_FACE_BOTTOM : BLOCK_ENTITY_FACE_TOP;
    if (v[1] == 0 && v[2] == 0 && (v[0] == -1 || v[0] == 1))
        return v[0] < 0 ? BLOCK_ENTITY_FACE_LEFT : BLOCK_ENTITY_FACE_RIGHT;
    if (v[0] == 0 && v[1] == 0 && (v[2] == -1 || v[2] == 1))
        return v[2] < 0 ? BLOCK_ENTITY_FACE_FRONT : BLOCK_ENTITY_FACE_BACK;
    // Reached by the zero vector, diagonals and lengths other than 1.
    return -1;
}

uint8_t block_entity_face_world(uint8_t orientation, uint8_t local)
{
    if (local >= BLOCK_ENTITY_FACES)
        return 0;
    int8_t out[3];
    orient_apply_dir_i(orientation, _FACE_DIRS[local], out);
    int world = _face_classify(out);
    // If the rotated vector lies on no axis, the local face is returned unrotated, so the result
    // stays within 0..5.
    return world < 0 ? local : (uint8_t)world;
}

uint8_t block_entity_face_local(uint8_t orientation, uint8_t world)
{
    // Inverts block_entity_face_world by trying all six faces, so no inverse rotation is needed.
    for (uint8_t local = 0; local < BLOCK_ENTITY_FACES; local++) {
        int8_t out[3];
        orient_apply_dir_i(orientation, _FACE_DIRS[local], out);
        // Compared as int so that -1 stays distinct from every uint8_t; narrowed, it would equal a
        // world value of 255.
        if (_face_classify(out) == (int)world)
            return local;
    }
    return world;
}

// ---------------------------------------------------------------------------
// Views

char *block_entity_view_json_alloc(const block_entity_type_t *type, void *instance,
                                   const block_entity_multiblock_t *multiblock, uint16_t packed, size_t *length)
{
    // Cleared before the first check so that the early returns all report 0.
    if (length)
        *length = 0;
    if (!type || !instance)
        return NULL;
    json_doc_t document;
    json_allocator_t &alloc = document.GetAllocator();
    document.SetObject();
    document.AddMember("type", json_value_t(type->name ? type->name : "", alloc), alloc);

    if (multiblock && multiblock->pattern) {
        json_value_t formed(rapidjson::kObjectType);
        formed.AddMember("pattern", json_value_t(multiblock->pattern, alloc), alloc);
        formed.AddMember("rotation", json_value_t((unsigned)multiblock->rotation), alloc);
        json_value_t master(rapidjson::kObjectType);
        master.AddMember("x", json_value_t(multiblock->master_x), alloc);
        master.AddMember("y", json_value_t(multiblock->master_y), alloc);
        master.AddMember("z", json_value_t(multiblock->master_z), alloc);
        // AddMember moves its value and leaves the source null, so master must be filled before
        // this line, and formed before it joins the document.
        formed.AddMember("master", master, alloc);
        // Decided by the type name alone: an entity of any type but "base:member" is reported as
        // master, without comparing coordinates.
        bool member = type->name && strcmp(type->name, "base:member") == 0;
        formed.AddMember("is_master", json_value_t(!member), alloc);
        document.AddMember("multiblock", formed, alloc);
    }

    json_value_t faces(rapidjson::kObjectType);
    // Writes the stored modes, so "auto" stays visible as a setting; faces_auto below tells the
    // window what it resolves to.
    for (uint8_t f = 0; f < BLOCK_ENTITY_FACES; f++) {
        faces.AddMember(rapidjson::StringRef(_FACE_NAMES[f]),
                        rapidjson::StringRef(_FACE_MODE_NAMES[(packed >> (2 * f)) & 3]), alloc);
    }
    document.AddMember("faces", faces, alloc);
    document.AddMember("faces_auto", rapidjson::StringRef(type->ops.faces_auto == BLOCK_ENTITY_MODE_OFF ? "off" : "in"),
                       alloc);

    if (type->ops.slot_get) {
        json_value_t accepts(rapidjson::kArrayType);
        // The first slot that slot_get refuses ends the list, so array position equals slot number
        // and valid slots must be contiguous from 0. A type with 100 slots lists only the first
        // 64.
        for (uint16_t slot = 0; slot < BLOCK_ENTITY_VIEW_SLOTS_MAX; slot++) {
            const char *item = NULL, *rule = NULL;
            uint32_t count = 0;
            const item_state_t *state = NULL;
            if (!type->ops.slot_get(type, instance, slot, &item, &count, &state, &rule))
                break;
            // A missing or empty rule becomes "*", which keeps an entry for the slot instead of
            // shifting later ones.
            if (rule && rule[0])
                accepts.PushBack(json_value_t(rule, alloc), alloc);
            else
                accepts.PushBack(rapidjson::StringRef("*"), alloc);
        }
        document.AddMember("slot_accepts", accepts, alloc);
    }

    // The document is passed as its own root, so the type's members land beside "type" and
    // "faces". AddMember does not check for duplicates, so to_json must avoid the names used
    // above.
    if (!type->ops.to_json || !type->ops.to_json(type, instance, &document, &document))
        return NULL;
    return json_write_alloc(&document, 0, length);
}

bool block_entity_apply_json(const block_entity_type_t *type, void *instance, const char *text, size_t length)
{
    if (!type || !instance || !text || !type->ops.from_json)
        return false;
    json_doc_t document;
    // Parsing finishes before the instance is touched, so malformed text leaves it unchanged.
    // Unlike instance creation, this logs nothing.
    if (!json_parse(&document, text, length, NULL, NULL) || !document.IsObject())
        return false;
    return type->ops.from_json(type, instance, &document, &document);
}

// ---------------------------------------------------------------------------
// Carried container items

uint16_t block_entity_container_slot_count(const char *config)
{
    if (!config || !config[0])
        return CONTAINER_SLOTS_DEFAULT;
    json_doc_t document;
    // Malformed text falls back to the default count here, whereas block_entity_instance_create
    // returns NULL for it.
    if (!json_parse(&document, config, strlen(config), NULL, NULL) || !document.IsObject())
        return CONTAINER_SLOTS_DEFAULT;
    return _container_slots_of(&document);
}

const char *block_entity_container_accepts(const char *config, uint16_t slot)
{
    if (!config || !config[0])
        return NULL;
    json_doc_t document;
    if (!json_parse(&document, config, strlen(config), NULL, NULL) || !document.IsObject())
        return NULL;
    // The returned pointer outlives the local document only because the rule is interned; a
    // pointer into the parsed JSON would dangle.
    return _container_accepts_of(&document, slot);
}
