// Generic registry: interned id -> stable index -> definition, with lock-free
// reads by index and the rescan (sweep) that follows every asset load.
#include "content/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#define REGISTRY_TAG "Registry"
#define REGISTRY_CAPACITY_MAX 65536u
// Marks an entry that has no index during registry_entries_read. It lies far above the largest
// capacity, so it cannot clash with a real index.
#define REGISTRY_UNASSIGNED 0xFFFFFFFFu
#define REGISTRY_SYNC_NAME_MAX 256u

// An entry is reachable by interned name through by_name, which owns it, and by index through
// entries. Both, and the counters, are guarded by mutex. The definition is mirrored in defs, which
// registry_def_by_index reads without the lock. Unregistering clears live but keeps the entry and
// its index, so a name that returns gets its old index back.
struct registry_t {
    const char *type_name;
    // Interned name that takes index 0, or NULL when none is reserved.
    const char *reserved;
    uint32_t capacity;
    registry_destroy_fn_t destroy;
    std::vector<registry_entry_t *> entries; // by index; grows in powers of two
    // One past the highest index handed out. Unregistering does not lower it, so a walk up to it
    // meets empty slots.
    uint32_t slot_count;
    uint32_t live_count;
    // Number of the current sweep; 0 means no sweep has begun yet.
    uint32_t generation;
    // Keyed by pointer, since the standard hash of a const char * hashes the address and not the
    // text. Every lookup must therefore pass the result of intern_get, or it will miss.
    std::unordered_map<const char *, registry_entry_t *> by_name;
    thread_mutex_t mutex;
    // capacity slots, allocated on the first definition and never moved, so
    // readers need no lock; NULL until then.
    std::atomic<std::atomic<void *> *> defs;
    // Replaced or dropped definitions, kept until registry_destroy because a lock-free reader may
    // still hold the pointer.
    std::vector<void *> retired;
    std::atomic<uint64_t> change_stamp{0};
};

// Stamps are unique across every registry of the process, so a registry made
// anew never repeats a stamp an old one gave out.
static std::atomic<uint64_t> g_registry_change_counter{0};

static void _registry_changed(registry_t *registry) {
    // The counter starts at 0 and the stamp is the value after the increment, so the first stamp
    // is 1 and 0 stays free for the no-registry answer of registry_change_stamp.
    registry->change_stamp.store(g_registry_change_counter.fetch_add(1, std::memory_order_relaxed) + 1,
                                 std::memory_order_release);
}

// Event types belong to the process, not to one registry; the first registry_create registers them
// and later ones find them in place.
static thread_once_t g_registry_events_once = 0;
static uint32_t g_registry_ev_registered = EVENTS_TYPE_INVALID;
static uint32_t g_registry_ev_unregistered = EVENTS_TYPE_INVALID;
static uint32_t g_registry_ev_ready = EVENTS_TYPE_INVALID;

static void _registry_events_register(void) {
    g_registry_ev_registered = events_type_register("registry:registered");
    g_registry_ev_unregistered = events_type_register("registry:unregistered");
    g_registry_ev_ready = events_type_register("registry:ready");
}

static void _registry_event_dispatch(uint32_t type, const char *type_name, const char *name, uint32_t index) {
    if (type == EVENTS_TYPE_INVALID) return;
    registry_event_t event;
    // Cleared whole, padding included, because the struct is handed on as raw bytes.
    memset(&event, 0, sizeof(event));
    event.type_name = type_name;
    event.name = name;
    event.index = index;
    events_dispatch(type, &event, sizeof(event));
}

// FNV-1a over the bytes of the name. The index comes from the text and not from the interned
// address, so a name starts from the same candidate in every run.
static uint32_t _registry_hash(const char *name) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    // Folds the high half into the low: with a capacity of 65536 the modulo keeps just the low 16
    // bits, and the high ones would otherwise count for nothing.
    return h ^ (h >> 16);
}

static bool _registry_slot_taken_locked(const registry_t *registry, uint32_t index) {
    // Entries that are not live still hold their slot, which keeps their index from going to
    // another name.
    return index < registry->entries.size() && registry->entries[index] != NULL;
}

// Grows the entry table to a power of two of at least 8 covering index.
static bool _registry_entries_cover_locked(registry_t *registry, uint32_t index) {
    if (index < registry->entries.size()) return true;
    // Index 20 in an empty table goes 8, 16, 32. The size can pass the capacity when that is not a
    // power of two, so the table's size is no measure of valid indices.
    size_t size = registry->entries.empty() ? 8 : registry->entries.size();
    while (size <= index) size *= 2;
    try {
        registry->entries.resize(size, NULL);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Publishes a definition, or NULL, to the lock-free readers. Returns false for an index beyond the
// capacity or when the table cannot be allocated; callers must then not treat the definition as
// stored.
static bool _registry_defs_write_locked(registry_t *registry, uint32_t index, void *definition) {
    _registry_changed(registry);
    if (index >= registry->capacity) return false;
    std::atomic<void *> *defs = registry->defs.load(std::memory_order_acquire);
    if (!defs) {
        // Clearing a slot before any definition exists needs no table, as readers take a missing
        // table as NULL.
        if (!definition) return true;
        defs = (std::atomic<void *> *)mem_calloc_q(registry->capacity, sizeof(std::atomic<void *>));
        if (!defs) return false;
        // The release pairs with the acquire in registry_def_by_index: a reader that sees the
        // table also sees its zeroed slots.
        registry->defs.store(defs, std::memory_order_release);
    }
    // Likewise a reader that gets this pointer sees everything written to the definition before it
    // was registered.
    defs[index].store(definition, std::memory_order_release);
    return true;
}

static void _registry_retire_locked(registry_t *registry, void *definition) {
    // Without a destroy function the registry does not own definitions, so there is nothing to
    // keep for later.
    if (!definition || !registry->destroy) return;
    try {
        registry->retired.push_back(definition);
    } catch (const std::bad_alloc &) {
        // Freeing it now could pull it from under a lock-free reader; leaking
        // one definition is the lesser harm.
        logger_log(LOG_ERROR, REGISTRY_TAG, "Failed to retire a definition of registry type '%s'",
                   registry->type_name);
    }
}

// Free index for a new name, or -1 when the index space is full.
static int32_t _registry_index_choose_locked(registry_t *registry, const char *name) {
    uint32_t capacity = registry->capacity;
    uint32_t candidate;
    // Comparing pointers is enough because both names are interned.
    if (registry->reserved && name == registry->reserved) {
        candidate = 0;
    } else {
        candidate = _registry_hash(name) % capacity;
        // Index 0 is kept for the reserved name, so a hash that lands there moves to 1: with
        // capacity 1000, a hash of 130000 gives 0 and then 1.
        if (candidate == 0) candidate = 1;
    }
    for (uint32_t steps = 0; _registry_slot_taken_locked(registry, candidate); steps++) {
        // Bounds the probing, so a full index space ends in -1 instead of an endless loop.
        if (steps >= capacity) return -1;
        candidate = candidate % (capacity - 2) + 1;
    }
    return (int32_t)candidate;
}

// Returns NULL on a missing name or any failed allocation, undoing the earlier steps. A destroy
// function makes the registry the owner of the definitions it is given; with NULL they stay the
// caller's.
registry_t *registry_create(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy) {
    if (!type_name) return NULL;
    const char *interned = intern_get(type_name);
    if (!interned) return NULL;
    registry_t *registry = new (std::nothrow) registry_t();
    if (!registry) return NULL;
    if (!thread_mutex_init(&registry->mutex)) {
        delete registry;
        return NULL;
    }
    registry->type_name = interned;
    registry->reserved = NULL;
    // A capacity outside 3 to 65536 is replaced by the maximum rather than refused. The maximum
    // also keeps every index within 16 bits.
    registry->capacity = (capacity < 3 || capacity > REGISTRY_CAPACITY_MAX) ? REGISTRY_CAPACITY_MAX : capacity;
    registry->destroy = destroy;
    registry->slot_count = 0;
    registry->live_count = 0;
    registry->generation = 0;
    registry->defs.store(NULL, std::memory_order_relaxed);
    _registry_changed(registry);
    try {
        // Room for the first 16 retirements is taken up front, so these need no allocation when
        // they happen.
        registry->retired.reserve(16);
    } catch (const std::bad_alloc &) {
        thread_mutex_destroy(&registry->mutex);
        delete registry;
        return NULL;
    }
    thread_once(&g_registry_events_once, _registry_events_register);
    return registry;
}

// Call it before the name is registered: an entry that already exists keeps its index, as the
// reserved name is looked at just when a new index is chosen. A NULL name lifts the reservation.
void registry_index0_reserve(registry_t *registry, const char *name) {
    if (!registry) return;
    const char *interned = name ? intern_get(name) : NULL;
    thread_mutex_lock(&registry->mutex);
    registry->reserved = interned;
    thread_mutex_unlock(&registry->mutex);
}

// No other thread may still use the registry, not even a lock-free reader, since the definitions,
// the defs table and the mutex all go away here.
void registry_destroy(registry_t *registry) {
    if (!registry) return;
    thread_mutex_lock(&registry->mutex);
    // by_name holds every entry, live or not. Those that are not live have a NULL definition;
    // their old one is in retired and is destroyed from there, so none is destroyed twice.
    for (auto &item : registry->by_name) {
        registry_entry_t *entry = item.second;
        if (entry->definition && registry->destroy) registry->destroy(entry->definition);
        delete entry;
    }
    registry->by_name.clear();
    if (registry->destroy) {
        for (void *definition : registry->retired) registry->destroy(definition);
    }
    registry->retired.clear();
    mem_free_q(registry->defs.load(std::memory_order_acquire));
    registry->defs.store(NULL, std::memory_order_release);
    thread_mutex_unlock(&registry->mutex);
    thread_mutex_destroy(&registry->mutex);
    delete registry;
}

// Adds a name, or replaces the definition of a known one under its old index. Given a registry,
// the call takes over the definition even on failure: it is destroyed and -1 returned, so the
// caller must not touch it again. A NULL registry has no destroy function to call and leaves it
// with the caller.
int32_t registry_register(registry_t *registry, const char *name, void *definition) {
    if (!registry) return -1;
    const char *interned = name ? intern_get(name) : NULL;
    if (!interned) {
        if (definition && registry->destroy) registry->destroy(definition);
        return -1;
    }
    logger_log(LOG_INFO, REGISTRY_TAG, "Registering '%s' to registry type '%s'", interned, registry->type_name);

    thread_mutex_lock(&registry->mutex);
    int32_t index = -1;
    auto found = registry->by_name.find(interned);
    if (found != registry->by_name.end()) {
        registry_entry_t *entry = found->second;
        if (_registry_defs_write_locked(registry, entry->index, definition)) {
            // Registering the same pointer again must not retire it, or it would be destroyed
            // twice at shutdown: once from the entry and once from the retired list.
            if (entry->definition != definition) {
                _registry_retire_locked(registry, entry->definition);
                entry->definition = definition;
            }
            if (!entry->live) {
                entry->live = 1;
                registry->live_count++;
            }
            // Registering counts as being seen by the current sweep, so a reloaded asset needs no
            // registry_sweep_keep.
            entry->sweep_stamp = registry->generation;
            index = (int32_t)entry->index;
        }
    } else {
        int32_t chosen = _registry_index_choose_locked(registry, interned);
        registry_entry_t *entry = NULL;
        if (chosen < 0) {
            logger_log(LOG_WARN, REGISTRY_TAG, "Registry type '%s' has no free index left for '%s'",
                       registry->type_name, interned);
        } else if (_registry_entries_cover_locked(registry, (uint32_t)chosen) &&
                   (entry = new (std::nothrow) registry_entry_t()) != NULL) {
            entry->name = interned;
            entry->index = (uint32_t)chosen;
            entry->definition = definition;
            entry->live = 1;
            entry->sweep_stamp = registry->generation;
            bool stored = false;
            try {
                // The name goes in first because this step can throw; nothing else refers to the
                // entry yet, so undoing it is simple.
                registry->by_name.emplace(interned, entry);
                stored = true;
            } catch (const std::bad_alloc &) {
            }
            if (stored && _registry_defs_write_locked(registry, entry->index, definition)) {
                // The slot was grown to cover this index before the entry was made, so this cannot
                // fail. The counters change after the last step that can.
                registry->entries[entry->index] = entry;
                if (registry->slot_count < entry->index + 1) registry->slot_count = entry->index + 1;
                registry->live_count++;
                index = chosen;
            } else {
                // Erased before the delete, otherwise the map would keep a dangling pointer.
                if (stored) registry->by_name.erase(interned);
                delete entry;
            }
        }
    }
    thread_mutex_unlock(&registry->mutex);

    if (index < 0) {
        if (definition && registry->destroy) registry->destroy(definition);
        return -1;
    }
    // Sent after the mutex is released, so handlers can call registry functions without waiting on
    // a lock their own caller holds.
    _registry_event_dispatch(g_registry_ev_registered, registry->type_name, interned, (uint32_t)index);
    return index;
}

// Makes a live entry not live; the caller holds the mutex.
static void _registry_entry_drop_locked(registry_t *registry, registry_entry_t *entry) {
    // Must come before the pointer is cleared. Retiring does not free, so a reader that fetched
    // the definition a moment ago can go on using it.
    _registry_retire_locked(registry, entry->definition);
    entry->definition = NULL;
    entry->live = 0;
    registry->live_count--;
    _registry_defs_write_locked(registry, entry->index, NULL);
}

bool registry_unregister(registry_t *registry, const char *name) {
    if (!registry || !name) return false;
    const char *interned = intern_get(name);
    if (!interned) return false;
    thread_mutex_lock(&registry->mutex);
    auto found = registry->by_name.find(interned);
    // A name that is known but not live counts as missing, so a second unregister returns false
    // and sends no event.
    if (found == registry->by_name.end() || !found->second->live) {
        thread_mutex_unlock(&registry->mutex);
        return false;
    }
    registry_entry_t *entry = found->second;
    // Copied while locked, because the entry may change once the mutex is released.
    uint32_t index = entry->index;
    _registry_entry_drop_locked(registry, entry);
    thread_mutex_unlock(&registry->mutex);
    _registry_event_dispatch(g_registry_ev_unregistered, registry->type_name, interned, index);
    return true;
}

// Starts a rescan. Between this and registry_sweep_end, each asset that still exists must be
// registered again or passed to registry_sweep_keep. With generation going from 4 to 5, those
// entries are stamped 5, and one still at 4 is dropped at the end.
void registry_sweep_begin(registry_t *registry) {
    if (!registry) return;
    thread_mutex_lock(&registry->mutex);
    registry->generation++;
    // After wrapping round, 0 is skipped, since it would tell registry_sweep_end that no sweep had
    // begun.
    if (registry->generation == 0) registry->generation = 1;
    thread_mutex_unlock(&registry->mutex);
}

// Marks an unchanged asset as seen without replacing its definition. False means the name is not
// live, so the caller has to register it.
bool registry_sweep_keep(registry_t *registry, const char *name) {
    if (!registry || !name) return false;
    const char *interned = intern_get(name);
    if (!interned) return false;
    bool kept = false;
    thread_mutex_lock(&registry->mutex);
    auto found = registry->by_name.find(interned);
    if (found != registry->by_name.end() && found->second->live) {
        found->second->sweep_stamp = registry->generation;
        kept = true;
    }
    thread_mutex_unlock(&registry->mutex);
    return kept;
}

uint32_t registry_sweep_end(registry_t *registry) {
    if (!registry) return 0;
    // Events are gathered here and sent after the unlock. The names in them are interned strings,
    // so they do not depend on the entries.
    std::vector<registry_event_t> dropped;
    thread_mutex_lock(&registry->mutex);
    if (registry->generation != 0) {
        for (size_t i = 0; i < registry->entries.size(); i++) {
            registry_entry_t *entry = registry->entries[i];
            // A live entry without a definition, such as one known just from a peer's sync, did
            // not come from a local asset and is not swept.
            if (!entry || !entry->live || !entry->definition) continue;
            if (entry->sweep_stamp == registry->generation) continue;
            // The reserved entry at index 0 outlives every sweep, even when nothing registered it
            // again.
            if (entry->index == 0 && registry->reserved && entry->name == registry->reserved) continue;
            _registry_entry_drop_locked(registry, entry);
            logger_log(LOG_INFO, REGISTRY_TAG, "Dropped '%s' from registry type '%s' (asset gone)", entry->name,
                       registry->type_name);
            try {
                dropped.push_back({registry->type_name, entry->name, entry->index});
            } catch (const std::bad_alloc &) {
                // The drop stands; only its event is lost.
            }
        }
    }
    thread_mutex_unlock(&registry->mutex);
    for (const registry_event_t &event : dropped) {
        _registry_event_dispatch(g_registry_ev_unregistered, event.type_name, event.name, event.index);
    }
    // Counts the gathered events, so a drop whose event was lost is not included.
    return (uint32_t)dropped.size();
}

void registry_ready_dispatch(registry_t *registry) {
    // The event type is invalid until the first registry_create has registered it.
    if (!registry || g_registry_ev_ready == EVENTS_TYPE_INVALID) return;
    registry_ready_event_t event;
    memset(&event, 0, sizeof(event));
    event.type_name = registry->type_name;
    // registry_count takes the mutex itself, so this function must not be called with it held.
    event.live_count = registry_count(registry);
    events_dispatch(g_registry_ev_ready, &event, sizeof(event));
}

// Shared lookup that treats entries that are not live as absent. The name must be interned and the
// mutex held.
static registry_entry_t *_registry_live_by_name_locked(registry_t *registry, const char *interned) {
    auto found = registry->by_name.find(interned);
    if (found == registry->by_name.end() || !found->second->live) return NULL;
    return found->second;
}

int32_t registry_index_get(registry_t *registry, const char *name) {
    if (!registry || !name) return -1;
    const char *interned = intern_get(name);
    if (!interned) return -1;
    thread_mutex_lock(&registry->mutex);
    registry_entry_t *entry = _registry_live_by_name_locked(registry, interned);
    int32_t index = entry ? (int32_t)entry->index : -1;
    thread_mutex_unlock(&registry->mutex);
    return index;
}

// The entry is returned without the lock. It stays allocated until registry_entries_read drops its
// name or the registry is destroyed, but its fields can change meanwhile, for example live and
// definition on an unregister.
const registry_entry_t *registry_entry_by_index(registry_t *registry, uint32_t index) {
    if (!registry) return NULL;
    thread_mutex_lock(&registry->mutex);
    registry_entry_t *entry = index < registry->entries.size() ? registry->entries[index] : NULL;
    if (entry && !entry->live) entry = NULL;
    thread_mutex_unlock(&registry->mutex);
    return entry;
}

const registry_entry_t *registry_entry_by_name(registry_t *registry, const char *name) {
    if (!registry || !name) return NULL;
    const char *interned = intern_get(name);
    if (!interned) return NULL;
    thread_mutex_lock(&registry->mutex);
    registry_entry_t *entry = _registry_live_by_name_locked(registry, interned);
    thread_mutex_unlock(&registry->mutex);
    return entry;
}

// Takes no lock, which suits frequent lookups. The capacity is fixed at creation and the table
// does not move, so the bounds check is enough. A definition owned by the registry remains valid
// until registry_destroy, even if it is replaced right after this read.
void *registry_def_by_index(const registry_t *registry, uint32_t index) {
    if (!registry || index >= registry->capacity) return NULL;
    std::atomic<void *> *defs = registry->defs.load(std::memory_order_acquire);
    return defs ? defs[index].load(std::memory_order_acquire) : NULL;
}

// Reads the entry under the mutex; the pointer returned has the same lifetime as that of
// registry_def_by_index.
void *registry_def_get(registry_t *registry, const char *name) {
    if (!registry || !name) return NULL;
    const char *interned = intern_get(name);
    if (!interned) return NULL;
    thread_mutex_lock(&registry->mutex);
    registry_entry_t *entry = _registry_live_by_name_locked(registry, interned);
    void *definition = entry ? entry->definition : NULL;
    thread_mutex_unlock(&registry->mutex);
    return definition;
}

uint32_t registry_count(registry_t *registry) {
    if (!registry) return 0;
    thread_mutex_lock(&registry->mutex);
    uint32_t count = registry->live_count;
    thread_mutex_unlock(&registry->mutex);
    return count;
}

uint32_t registry_slot_count(registry_t *registry) {
    if (!registry) return 0;
    thread_mutex_lock(&registry->mutex);
    uint32_t count = registry->slot_count;
    thread_mutex_unlock(&registry->mutex);
    return count;
}

// Compare stamps for equality to learn whether cached data is stale. They come from a counter
// shared by all registries, so the gap between two says nothing about how many changes this one
// had.
uint64_t registry_change_stamp(const registry_t *registry) {
    return registry ? registry->change_stamp.load(std::memory_order_acquire) : 0;
}

// Needs no lock, as capacity and type_name are set at creation and not changed later.
uint32_t registry_capacity(const registry_t *registry) { return registry ? registry->capacity : 0; }

const char *registry_type_name(const registry_t *registry) { return registry ? registry->type_name : NULL; }

// Visits live entries in index order with the mutex held throughout. Other threads that register
// or look up by name wait meanwhile, so the callback should be short, and it must not change the
// registry.
void registry_iterate(registry_t *registry, registry_iterate_fn_t callback, void *user) {
    if (!registry || !callback) return;
    thread_mutex_lock(&registry->mutex);
    for (registry_entry_t *entry : registry->entries) {
        if (entry && entry->live) callback(entry, user);
    }
    thread_mutex_unlock(&registry->mutex);
}

static void _registry_entries_write_locked(registry_t *registry, net_buffer_t *buffer) {
    // The reader loops exactly this many times, so the count must equal the number of pairs below;
    // holding one lock over both keeps them in step.
    net_buffer_write_u32(buffer, registry->live_count);
    for (registry_entry_t *entry : registry->entries) {
        if (!entry || !entry->live) continue;
        net_buffer_write_u32(buffer, entry->index);
        net_buffer_write_string(buffer, entry->name);
    }
}

// Writes the type name ahead of the entries. registry_entries_read does not consume that name, so
// whoever reads this form has to take it off the buffer first.
bool registry_serialize(registry_t *registry, net_buffer_t *buffer) {
    if (!registry || !buffer) return false;
    thread_mutex_lock(&registry->mutex);
    net_buffer_write_string(buffer, registry->type_name);
    _registry_entries_write_locked(registry, buffer);
    thread_mutex_unlock(&registry->mutex);
    return net_buffer_ok(buffer);
}

// The form without the type name, which registry_entries_read takes as it is.
bool registry_entries_write(registry_t *registry, net_buffer_t *buffer) {
    if (!registry || !buffer) return false;
    thread_mutex_lock(&registry->mutex);
    _registry_entries_write_locked(registry, buffer);
    thread_mutex_unlock(&registry->mutex);
    return net_buffer_ok(buffer);
}

// Replaces the local numbering with the peer's. With stone=3 and sand=7 here and stone=5, dirt=9
// received, stone moves to 5 with its definition, dirt becomes live without one, and sand is
// removed; live_count is 2 and slot_count 10. False means the data was cut short or refused, and
// entries applied up to then remain.
bool registry_entries_read(registry_t *registry, net_buffer_t *buffer) {
    if (!registry || !buffer) return false;
    uint32_t count = net_buffer_read_u32(buffer);
    if (!net_buffer_ok(buffer)) return false;

    bool refused = false;
    thread_mutex_lock(&registry->mutex);
    // Old indices are wiped first, because a new index may be one another local entry still held.
    // The entries stay in by_name with their definitions, ready to be placed again. Until then
    // lock-free readers get NULL.
    for (auto &item : registry->by_name) item.second->index = REGISTRY_UNASSIGNED;
    std::fill(registry->entries.begin(), registry->entries.end(), (registry_entry_t *)NULL);
    std::atomic<void *> *defs = registry->defs.load(std::memory_order_acquire);
    if (defs) {
        for (uint32_t i = 0; i < registry->capacity; i++) defs[i].store(NULL, std::memory_order_release);
    }
    registry->slot_count = 0;
    registry->live_count = 0;
    _registry_changed(registry);

    char name[REGISTRY_SYNC_NAME_MAX];
    for (uint32_t i = 0; i < count; i++) {
        uint32_t index = net_buffer_read_u32(buffer);
        net_buffer_read_string(buffer, name, sizeof(name));
        // Tested before the values are used, so a truncated buffer ends the loop whatever count it
        // claimed.
        if (!net_buffer_ok(buffer)) break;
        if (index == REGISTRY_UNASSIGNED) continue;
        if (index >= registry->capacity) {
            logger_log(LOG_WARN, REGISTRY_TAG, "Registry '%s' sync gives '%s' index %u beyond its capacity %u",
                       registry->type_name, name, index, registry->capacity);
            refused = true;
            // An index outside the capacity stops the whole sync, unlike the duplicates below,
            // which are just skipped.
            break;
        }
        const char *interned = intern_get(name);
        if (!interned) continue;
        if (!_registry_entries_cover_locked(registry, index)) {
            refused = true;
            break;
        }
        registry_entry_t *holder = registry->entries[index];
        if (holder) {
            logger_log(LOG_WARN, REGISTRY_TAG, "Registry '%s' sync claims index %u twice, keeping '%s' over '%s'",
                       registry->type_name, index, holder->name, interned);
            // The first claim wins. The later name stays without an index and is removed after the
            // loop, unless another pair gives it one.
            continue;
        }
        registry_entry_t *entry = NULL;
        auto found = registry->by_name.find(interned);
        if (found != registry->by_name.end()) {
            entry = found->second;
            if (entry->index != REGISTRY_UNASSIGNED) {
                logger_log(LOG_WARN, REGISTRY_TAG, "Registry '%s' sync names '%s' twice, keeping index %u",
                           registry->type_name, interned, entry->index);
                continue;
            }
        } else {
            // A name known just to the peer gets an entry with no definition. A later
            // registry_register of that name fills it in under the peer's index.
            entry = new (std::nothrow) registry_entry_t();
            bool stored = false;
            if (entry) {
                try {
                    registry->by_name.emplace(interned, entry);
                    stored = true;
                } catch (const std::bad_alloc &) {
                }
            }
            if (!stored) {
                // The entry may be NULL here, which delete accepts.
                delete entry;
                refused = true;
                break;
            }
            entry->name = interned;
            entry->definition = NULL;
            entry->sweep_stamp = registry->generation;
        }
        // Done before the index is assigned, so a failure leaves the entry marked for removal. It
        // also puts a kept definition back into the slot for its new index.
        if (!_registry_defs_write_locked(registry, index, entry->definition)) {
            // The entry stays unassigned and is removed below.
            refused = true;
            break;
        }
        entry->index = index;
        entry->live = 1;
        registry->entries[index] = entry;
        if (registry->slot_count < index + 1) registry->slot_count = index + 1;
        registry->live_count++;
    }

    uint32_t removed = 0;
    for (auto it = registry->by_name.begin(); it != registry->by_name.end();) {
        registry_entry_t *entry = it->second;
        if (entry->index != REGISTRY_UNASSIGNED) {
            ++it;
            continue;
        }
        // Retired and not destroyed, as a reader without the lock may have fetched the pointer
        // before the slots were cleared.
        _registry_retire_locked(registry, entry->definition);
        delete entry;
        // erase returns the next iterator; the erased one may not be advanced.
        it = registry->by_name.erase(it);
        removed++;
    }
    uint32_t live = registry->live_count;
    thread_mutex_unlock(&registry->mutex);

    if (removed > 0) {
        logger_log(LOG_DEBUG, REGISTRY_TAG, "Registry '%s' sync dropped %u local entry/entries the peer does not have",
                   registry->type_name, removed);
    }
    logger_log(LOG_DEBUG, REGISTRY_TAG, "Registry '%s' synced to %u entry/entries", registry->type_name, live);
    return !refused && net_buffer_ok(buffer);
}

// Accepts three or six hex digits with an optional '#'. The output is written on success alone, so
// a caller can preset a default.
bool registry_color_rgb24_parse(const char *text, uint32_t *out) {
    if (!text || !out) return false;
    if (*text == '#') text++;
    size_t length = strlen(text);
    if (length != 3 && length != 6) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; i++) {
        int digit = string_hex_value(text[i]);
        if (digit < 0) return false;
        value = (value << 4) | (uint32_t)digit;
        // In the short form each digit is entered twice: "#f80" grows as 0xff, 0xff88, 0xff8800,
        // the same as "#ff8800".
        if (length == 3) value = (value << 4) | (uint32_t)digit;
    }
    *out = value;
    return true;
}

// Joins a template and a material into one id, turning the material's colon into a dot so the
// result keeps a single namespace: "base:ingot" and "base:iron" give "base:ingot/base.iron". On
// false the buffer must not be used.
bool registry_variant_id(const char *template_id, const char *material_id, char *buffer, size_t capacity) {
    if (!template_id || !material_id || !buffer || capacity == 0) return false;
    const char *colon = strchr(material_id, ':');
    // The material needs a namespace separator with something after it; "iron" and "base:" are
    // both refused.
    if (!colon || colon[1] == '\0') return false;
    char joined[256];
    int length = core_snprintf(joined, sizeof(joined), "%.*s.%s", (int)(colon - material_id), material_id, colon + 1);
    if (length < 0 || (size_t)length >= sizeof(joined)) return false;
    int total = core_snprintf(buffer, capacity, "%s/%s", template_id, joined);
    return total >= 0 && (size_t)total < capacity;
}

// Turns an asset key into an id by keeping the namespace and the last path part:
// "base:blocks/stone/granite" with folder "blocks/" gives "base:granite". Assets of the same name
// in different subfolders therefore share one id.
bool registry_id_of_key(const char *key, const char *folder, char *buffer, size_t capacity) {
    if (!key || !folder || !buffer || capacity == 0) return false;
    const char *colon = strchr(key, ':');
    if (!colon || strncmp(colon + 1, folder, strlen(folder)) != 0) return false;
    const char *slash = strrchr(colon + 1, '/');
    const char *last = slash ? slash + 1 : colon + 1;
    // A key that ends in a slash, or has nothing after the colon, names no asset.
    if (!last[0]) return false;
    core_snprintf(buffer, capacity, "%.*s:%s", (int)(colon - key), key, last);
    return true;
}
