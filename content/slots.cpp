// Slots: parsing of the "slots/" assets into the "slot" registry, sub-slot
// names, the accept rules and the carried containers.
#include "content/slots.h"

#include <algorithm>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/item_state.h"
#include "content/items.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Loads slot assets into records of the slot registry and decides which items a slot takes and how
// many places a carried container offers. Rescans, at init and after asset loads, share one mutex
// with the definition lookups; callers either hold it through slots_lock or receive copies.
// Acceptance reads a slot's rule under that mutex, then evaluates it unlocked against the item
// registry or the block actions. Container questions go from the item to its block and on to that
// block's entity configuration.
#define SLOTS_TAG "Slots"
#define SLOTS_CAPACITY 65536u
// A rule with this prefix names a tool instead of a tag and is decided by _using_accepts.
#define SLOTS_USING_PREFIX "using:"

// Written under g_slots_mutex; null before init and after shutdown.
static registry_t *g_slots_registry;
static thread_mutex_t g_slots_mutex;
// Tells whether the mutex exists. Lookups test it before locking, so before init they return an
// empty answer instead of locking an uninitialised mutex.
static bool g_slots_mutex_ready;
static uint64_t g_slots_assets_listener;

// ---------------------------------------------------------------------------
// Parsing

static void _slots_def_destroy(void *definition) { mem_free(definition); }

static const char *_slots_text(const json_value_t *object, const char *name) {
    const json_value_t *value = json_member(object, name);
    return value && value->IsString() ? intern_get(value->GetString()) : NULL;
}

// Only a JSON true counts; 1 or "true" reads as false.
static bool _boolean(const json_value_t *object, const char *name) {
    const json_value_t *value = json_member(object, name);
    return value && value->IsBool() && value->GetBool();
}

// An empty object is enough to make the slot a container. A value of another type is ignored with
// a warning, and the slot itself still loads.
static void _container_parse(const char *id, const json_value_t *container, slot_def_t *def) {
    if (!container->IsObject()) {
        logger_log(LOG_WARN, SLOTS_TAG, "%s: \"container\" must be an object; ignored", id);
        return;
    }
    def->kind = SLOT_KIND_CONTAINER;
    const json_value_t *max = json_member(container, "max");
    // A missing maximum or one below 1 leaves 0, which slots_container_count takes as no limit.
    // Fractions are cut, so 2.9 becomes 2, and large values are clamped to fit 16 bits.
    if (max && max->IsNumber() && max->GetDouble() >= 1.0)
        def->container_max = max->GetDouble() >= 65535.0 ? 65535 : (uint16_t)max->GetDouble();
    def->container_hud = _boolean(container, "hud");
    def->container_background = _slots_text(container, "background");
    const json_value_t *hotkeys = json_member(container, "hotkeys");
    if (hotkeys && hotkeys->IsArray()) {
        // The limit applies to the hotkeys stored, so skipped entries do not use up a place.
        for (uint32_t i = 0; i < hotkeys->Size() && def->container_hotkey_count < SLOT_CONTAINER_HOTKEYS; i++) {
            const json_value_t &key = (*hotkeys)[i];
            if (!key.IsString() || key.GetStringLength() == 0) continue;
            const char *name = intern_get(key.GetString());
            if (name) def->container_hotkeys[def->container_hotkey_count++] = name;
        }
    }
}

// A new record, or NULL (after its warning) when the slot fails.
static slot_def_t *_slot_parse(const char *id, const json_value_t *root) {
    // Checked before the allocation, so this failure has nothing to free. Most other malformed
    // fields keep their zero value and do not fail the slot.
    const json_value_t *accepts = json_member(root, "accepts");
    if (!accepts || !accepts->IsString() || accepts->GetStringLength() == 0) {
        logger_log(LOG_WARN, SLOTS_TAG, "%s: needs \"accepts\" (\"*\" or an item tag \"#ns:tag\")", id);
        return NULL;
    }
    slot_def_t *def = (slot_def_t *)mem_calloc(1, sizeof(slot_def_t));
    if (!def) return NULL;
    def->id = id;
    const char *rule = accepts->GetString();
    if (strcmp(rule, "*") == 0) {
        def->accepts_any = true;
    } else {
        // "#base:food" and "base:food" are stored alike, without the sign. A "using:" rule keeps
        // its prefix, which _accept_rule looks for later.
        def->accepts = intern_get(rule[0] == '#' ? rule + 1 : rule);
    }
    def->hotkey = _slots_text(root, "hotkey");
    const json_value_t *on_hotkey = json_member(root, "on_hotkey");
    if (on_hotkey && on_hotkey->IsString()) {
        // "swap" is accepted but stores nothing: it is the zero value left by the allocation.
        if (strcmp(on_hotkey->GetString(), "open") == 0) {
            def->on_hotkey = SLOT_HOTKEY_OPEN;
        } else if (strcmp(on_hotkey->GetString(), "swap") != 0) {
            logger_log(LOG_WARN, SLOTS_TAG, "%s: unknown on_hotkey '%s' (swap|open)", id, on_hotkey->GetString());
            // An unknown word fails the whole slot, and the rescan then keeps the definition
            // loaded earlier, if there is one.
            mem_free(def);
            return NULL;
        }
    }
    const json_value_t *order = json_member(root, "order");
    if (order && order->IsNumber()) {
        double value = order->GetDouble();
        // Clamped before the cast, because converting a double outside the int32 range is
        // undefined; 1e12 becomes INT32_MAX.
        def->order = value <= -2147483648.0 ? INT32_MIN : value >= 2147483647.0 ? INT32_MAX : (int32_t)value;
    }
    def->group = _slots_text(root, "group");
    def->hud = _boolean(root, "hud");
    def->background = _slots_text(root, "background");
    def->icon = _slots_text(root, "icon");
    const json_value_t *container = json_member(root, "container");
    if (container) _container_parse(id, container, def);
    return def;
}

// "ns:slots/a/b" -> "ns:b"; false when it is too long.
static bool _slot_id_derive(const char *key, char *out, size_t size) {
    const char *colon = strchr(key, ':');
    if (!colon) return false;
    // Only the last segment survives, so "base:slots/a/head" and "base:slots/b/head" both become
    // "base:head", and the one registered later replaces the other.
    const char *last = strrchr(colon + 1, '/');
    const char *name = last ? last + 1 : colon + 1;
    int n = core_snprintf(out, size, "%.*s:%s", (int)(colon - key), key, name);
    // A result equal to size also fails, since the terminator would not have fitted.
    return n >= 0 && (size_t)n < size;
}

static void _slots_rescan(void) {
    // Held for the whole sweep, so a lookup under the mutex never meets a half-finished rescan.
    // The registry is tested inside it because shutdown clears the pointer under the same mutex.
    thread_mutex_lock(&g_slots_mutex);
    if (!g_slots_registry) {
        thread_mutex_unlock(&g_slots_mutex);
        return;
    }
    registry_t *registry = g_slots_registry;
    assets_key_list_t keys = {};
    assets_json_keys_collect("slots/", &keys);
    registry_sweep_begin(registry);
    for (uint32_t i = 0; i < keys.count; i++) {
        const char *key = keys.keys[i];
        char buffer[ASSETS_KEY_MAX + 8];
        if (!_slot_id_derive(key, buffer, sizeof(buffer))) continue;
        // Keeps registered ids within the parent buffer of slots_accepts, which holds SLOT_ID_MAX
        // characters plus the terminator.
        if (strlen(buffer) > SLOT_ID_MAX) {
            logger_log(LOG_WARN, SLOTS_TAG, "Slot id '%s' is longer than %d characters; skipped", buffer,
                       SLOT_ID_MAX);
            continue;
        }
        const char *id = intern_get(buffer);
        if (!id) continue;
        // The document is found by its full asset key, while the registry knows the slot by the
        // derived id.
        json_doc_t *doc = assets_json_get(key);
        slot_def_t *def = (doc && doc->IsObject()) ? _slot_parse(id, doc) : NULL;
        if (!def) {
            logger_log(LOG_WARN, SLOTS_TAG, "Failed to parse slot '%s'", id);
            // Without this the sweep end would drop a slot merely because its file is broken at
            // the moment. Keys skipped further up are not kept.
            registry_sweep_keep(registry, id);
            continue;
        }
        // Ownership passes to the registry even on failure, so def is not freed here.
        registry_register(registry, id, def);
    }
    uint32_t dropped = registry_sweep_end(registry);
    // Released before the ready event goes out, so a handler calling slots_def_copy or
    // slots_accepts does not meet a mutex this thread still holds.
    thread_mutex_unlock(&g_slots_mutex);
    mem_free(keys.keys);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, SLOTS_TAG, "Slot registry ready: %u slot(s), %u dropped", registry_count(registry),
               dropped);
}

static void _slots_assets_finished(event_t *event, void *user) {
    (void)event;
    (void)user;
    _slots_rescan();
}

// ---------------------------------------------------------------------------
// Lifecycle

bool slot_registry_init(registries_t *registries) {
    if (!registries || !registries->add) return false;
    // A repeated init reuses the existing mutex; initialising it again could disturb a thread that
    // holds it.
    if (!g_slots_mutex_ready) {
        if (!thread_mutex_init(&g_slots_mutex)) return false;
        g_slots_mutex_ready = true;
    }
    registry_t *registry = registries->add("slot", SLOTS_CAPACITY, _slots_def_destroy);
    if (!registry) return false;
    thread_mutex_lock(&g_slots_mutex);
    g_slots_registry = registry;
    thread_mutex_unlock(&g_slots_mutex);
    uint32_t finished = events_type_register("assets:load_finished");
    g_slots_assets_listener = finished == EVENTS_TYPE_INVALID ? 0 : events_listen(finished, _slots_assets_finished, NULL);
    if (!g_slots_assets_listener)
        logger_log(LOG_WARN, SLOTS_TAG, "Not listening for asset loads; slots won't refresh on reload");
    // Picks up assets that were loaded before the listener existed. It locks the mutex itself, so
    // it must run after the unlock above.
    _slots_rescan();
    return true;
}

void slot_registry_shutdown(void) {
    if (g_slots_assets_listener) events_unlisten(g_slots_assets_listener);
    g_slots_assets_listener = 0;
    // Has to come before the mutex is taken: a queued rescan needs that mutex, and it also needs
    // the registry still in place.
    events_flush();
    if (!g_slots_mutex_ready) return;
    // Taking the mutex waits for a lookup in progress; once the pointer is cleared, the mutex can
    // be destroyed.
    thread_mutex_lock(&g_slots_mutex);
    g_slots_registry = NULL;
    thread_mutex_unlock(&g_slots_mutex);
    thread_mutex_destroy(&g_slots_mutex);
    g_slots_mutex_ready = false;
}

registry_t *slots_registry_get(void) { return g_slots_registry; }

// ---------------------------------------------------------------------------
// Lookups

void slots_lock(void) {
    // Does nothing before init. Between this and slots_unlock use slots_def_get_locked;
    // slots_def_copy, slots_snapshot and slots_accepts would lock the same mutex a second time.
    if (g_slots_mutex_ready) thread_mutex_lock(&g_slots_mutex);
}

void slots_unlock(void) {
    if (g_slots_mutex_ready) thread_mutex_unlock(&g_slots_mutex);
}

// Takes no lock itself. The caller must hold the mutex, which keeps shutdown from clearing the
// registry between the test and the lookup.
const slot_def_t *slots_def_get_locked(const char *name) {
    if (!g_slots_registry || !name) return NULL;
    return (const slot_def_t *)registry_def_get(g_slots_registry, name);
}

bool slots_def_copy(const char *name, slot_def_t *out) {
    if (!out || !name || !g_slots_mutex_ready) return false;
    thread_mutex_lock(&g_slots_mutex);
    const slot_def_t *def = slots_def_get_locked(name);
    // A plain struct copy is enough, as the strings it points to are interned. When the name is
    // unknown, out stays untouched.
    if (def) *out = *def;
    thread_mutex_unlock(&g_slots_mutex);
    return def != NULL;
}

// Carries the caller's array through registry_iterate; count is both the next free place and the
// final result.
struct _snapshot_t {
    slot_def_t *out;
    uint32_t capacity;
    uint32_t count;
};

static void _snapshot_cb(const registry_entry_t *entry, void *user) {
    _snapshot_t *snapshot = (_snapshot_t *)user;
    // A live entry can lack a definition when its name came from a peer's list. Entries beyond the
    // capacity are left out by registry index, before sorting, so a small array does not
    // necessarily get the lowest orders.
    if (!entry->definition || snapshot->count >= snapshot->capacity) return;
    snapshot->out[snapshot->count++] = *(const slot_def_t *)entry->definition;
}

uint32_t slots_snapshot(slot_def_t *out, uint32_t capacity) {
    if (!out || capacity == 0 || !g_slots_mutex_ready) return 0;
    _snapshot_t snapshot = {out, capacity, 0};
    thread_mutex_lock(&g_slots_mutex);
    if (g_slots_registry) registry_iterate(g_slots_registry, _snapshot_cb, &snapshot);
    thread_mutex_unlock(&g_slots_mutex);
    // Runs unlocked because it touches only the caller's copies. Equal orders fall back to the id,
    // which makes the result repeatable: b with 5, a with 5 and z with -1 come out as z, a, b.
    std::sort(out, out + snapshot.count, [](const slot_def_t &a, const slot_def_t &b) {
        if (a.order != b.order) return a.order < b.order;
        return string_compare(a.id, b.id) < 0;
    });
    return snapshot.count;
}

const char *slots_hand_id(bool right) { return right ? "base:right_hand" : "base:left_hand"; }

// ---------------------------------------------------------------------------
// Sub-slots

bool slots_parse_sub(const char *name, char *slot_out, size_t slot_out_size, uint16_t *number_out) {
    // Splits "base:bag/12" into "base:bag" and 12. The split is at the first slash, so
    // "base:bag/1/2" fails, as does "base:bag/" with no number. Leading zeros pass: "/007" is 7.
    // Both outputs are optional and written only on success.
    if (!name) return false;
    const char *slash = strchr(name, '/');
    if (!slash || !slash[1]) return false;
    int64_t n = 0;
    if (!string_parse_int64(slash + 1, &n) || n < 0 || n > SLOT_SUB_MAX) return false;
    // string_parse_int64 takes a sign and leading blanks; a sub-slot number is digits only.
    for (const char *p = slash + 1; *p; p++)
        if (*p < '0' || *p > '9') return false;
    if (slot_out && slot_out_size) string_copy_n(slot_out, name, (size_t)(slash - name), slot_out_size);
    if (number_out) *number_out = (uint16_t)n;
    return true;
}

// The reverse of slots_parse_sub: "base:bag" and 12 give "base:bag/12". False when the text and
// its terminator do not fit.
bool slots_sub_id(const char *slot, uint16_t n, char *buf, size_t size) {
    if (!slot || !buf || size == 0) return false;
    int written = core_snprintf(buf, size, "%s/%u", slot, (unsigned)n);
    return written > 0 && (size_t)written < size;
}

// ---------------------------------------------------------------------------
// Acceptance

static const item_def_t *_item_get(const char *item, uint16_t *index) {
    registry_t *items = items_registry_get();
    if (!items || !item) return NULL;
    int32_t at = registry_index_get(items, item);
    // Item ids are 16 bits wide, so a larger index must not reach the cast, where it would wrap to
    // another item.
    if (at < 0 || at > 65535) return NULL;
    const item_def_t *def = items_def_by_id((uint16_t)at);
    // The index is written only together with a found definition.
    if (def && index) *index = (uint16_t)at;
    return def;
}

// The item's registered block, or 0 when it is no block item.
static uint16_t _item_block(const item_def_t *def) {
    // 0 stands for no block, so callers test the result as a flag.
    if (!def || def->kind != ITEM_KIND_BLOCK || !def->block) return 0;
    return blocks_id_get(def->block);
}

// Puts a temporary item on the stack that carries just the named tool, then asks whether the
// item's block has a using action matching it. Items that are not blocks are refused, and so is a
// rule with nothing after the prefix.
static bool _using_accepts(const char *tool, const char *item) {
    if (!tool[0]) return false;
    uint16_t block = _item_block(_item_get(item, NULL));
    if (!block) return false;
    const char *tool_name = intern_get(tool);
    if (!tool_name) return false;
    // The temporary item only points to this array, so it must stay in scope until the match is
    // done.
    const char *tools[1] = {tool_name};
    item_def_t machine = {};
    machine.id = "base:machine";
    machine.components.stack_size = 1;
    machine.components.uses = 1;
    machine.components.tools = tools;
    machine.components.tool_count = 1;
    item_state_t state = {};
    action_ctx_t ctx = {};
    ctx.item = &machine;
    ctx.item_state = &state;
    ctx.phase = 0;
    ctx.phase_known = 1;
    return actions_block_match(ACTION_TYPE_USING, block, &ctx) != NULL;
}

static bool _accept_rule(const char *rule, const char *item) {
    size_t prefix = strlen(SLOTS_USING_PREFIX);
    if (strncmp(rule, SLOTS_USING_PREFIX, prefix) == 0) return _using_accepts(rule + prefix, item);
    uint16_t index = 0;
    if (!_item_get(item, &index)) return false;
    // Rules from slots_spec_accepts may still carry the "#", while those of parsed slots have lost
    // it already.
    return items_def_has_tag(index, rule[0] == '#' ? rule + 1 : rule);
}

bool slots_spec_accepts(const char *rule, const char *item) {
    // Tested before the item, so an open rule accepts even a missing or empty item.
    if (!rule || !rule[0] || strcmp(rule, "*") == 0) return true;
    if (!item || !item[0]) return false;
    return _accept_rule(rule, item);
}

bool slots_accepts(const char *slot, const char *item) {
    if (!slot || !g_slots_mutex_ready) return false;
    char parent[SLOT_ID_MAX + 1];
    const char *slash = strchr(slot, '/');
    // A sub-slot such as "base:bag/3" is accepted whenever "base:bag" is defined; the item is not
    // examined here. A successful parse also guarantees that slash is not null.
    if (slots_parse_sub(slot, NULL, 0, NULL)) {
        // Refused instead of cut, since a shortened parent name could match a different slot.
        if ((size_t)(slash - slot) > SLOT_ID_MAX) return false;
        string_copy_n(parent, slot, (size_t)(slash - slot), sizeof(parent));
        thread_mutex_lock(&g_slots_mutex);
        bool defined = slots_def_get_locked(parent) != NULL;
        thread_mutex_unlock(&g_slots_mutex);
        return defined;
    }
    thread_mutex_lock(&g_slots_mutex);
    const slot_def_t *def = slots_def_get_locked(slot);
    bool defined = def != NULL;
    bool any = def && (def->accepts_any || !def->accepts || !def->accepts[0]);
    // The rule is an interned string, so the pointer can be used after the unlock. Evaluating it
    // unlocked keeps the slot mutex from being held during item and action lookups.
    const char *rule = def ? def->accepts : NULL;
    thread_mutex_unlock(&g_slots_mutex);
    if (!defined) return false;
    // Comes before the item test, so a slot open to anything also accepts an empty item id.
    if (any) return true;
    if (!item || !item[0]) return false;
    return _accept_rule(rule, item);
}

// ---------------------------------------------------------------------------
// Containers

// The block of a container item (its block entity is a carried "base:container").
static const block_def_t *_container_block(const char *item) {
    // Goes from item to block to block definition and yields NULL at the first step that fails.
    // The block must be marked as carried and have exactly the "base:container" entity.
    if (!item || !item[0]) return NULL;
    uint16_t block = _item_block(_item_get(item, NULL));
    const block_def_t *def = block ? blocks_def_by_id(block) : NULL;
    if (!def || !def->carry || !def->block_entity || strcmp(def->block_entity, "base:container") != 0) return NULL;
    return def;
}

uint32_t slots_container_count(const slot_def_t *def, const char *item) {
    if (!def || def->kind != SLOT_KIND_CONTAINER) return 0;
    const block_def_t *block = _container_block(item);
    if (!block) return 0;
    uint32_t count = block_entity_container_slot_count(block->block_entity_config);
    // The slot can only lower the block's own count: 27 places with a maximum of 9 give 9, with a
    // maximum of 40 still 27, and 0 means no limit.
    if (def->container_max && def->container_max < count) count = def->container_max;
    return count;
}

const char *slots_container_accepts(const char *item, uint16_t index) {
    const block_def_t *block = _container_block(item);
    // NULL here means the item is no container; otherwise the rule for that place comes from the
    // block's configuration.
    return block ? block_entity_container_accepts(block->block_entity_config, index) : NULL;
}

void *slots_container_instance_create(const char *item, const block_entity_type_t **type_out) {
    if (type_out) *type_out = NULL;
    const block_def_t *block = _container_block(item);
    if (!block) return NULL;
    const block_entity_type_t *type = block_entity_type_by_id(block_entity_type_index("base:container"));
    // Tested before anything is created, so a type handed back has all three operations.
    if (!type || !type->ops.destroy || !type->ops.serialize || !type->ops.deserialize) return NULL;
    void *instance = block_entity_instance_create(type, block->block_entity_config);
    // Set only along with a created instance; on every failure type_out stays NULL.
    if (instance && type_out) *type_out = type;
    return instance;
}
