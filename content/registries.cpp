// Registry set: every content registry by type name, in order of addition, and
// the synchronisation message that carries a server's indices to a client.
#include "content/registries.h"

#include <cstring>

#include "content/action_index.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/display_names.h"
#include "content/registries_lua.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/shapes.h"
#include "content/slots.h"
#include "content/statuses.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

// Keeps one registry for each content type name and starts and stops the content modules that fill
// them. Callers reach it through a table of function pointers that registries_init returns; each
// module's init receives that table and adds its own registries. The array of registries is shared
// and guarded by one mutex, while the started flag makes the table's functions refuse work outside
// the span from init to shutdown. Serialising writes the registries in order of addition, and
// deserialising finds each by name, creating a limited number of unknown ones.
#define REGISTRIES_TAG "Registries"
#define REGISTRIES_NAME_MAX 256u
#define REGISTRIES_SYNC_CAPACITY 65536u

typedef bool (*registries_kind_init_fn_t)(registries_t *registries);
typedef void (*registries_kind_shutdown_fn_t)(void);

// One content kind the set starts, in the set's order.
struct registries_kind_t {
    // Returns false on failure. Only the first kind's failure stops the set; the others are logged
    // and skipped.
    registries_kind_init_fn_t init;
    registries_kind_shutdown_fn_t shutdown;
    const char *failure;
};

// The block-entity registry's shutdown reports whether it was ready; the set
// has no use for that.
static void _block_entity_kind_shutdown(void) { block_entity_registry_shutdown(); }

// The position of a row carries meaning. Row 0 is the one kind the set cannot run without, and the
// shutdown order below refers to rows by index, so moving or inserting a row means revising that
// list too.
static const registries_kind_t _registries_kinds[] = {
    {block_registry_init, block_registry_shutdown, "Failed to initialize the block registry"},
    {block_entity_registry_init, _block_entity_kind_shutdown, "Failed to initialize the block entity registry"},
    {shape_registry_init, shape_registry_shutdown, "Failed to initialize the shape registry"},
    {item_registry_init, item_registry_shutdown, "Failed to initialize the item registry"},
    {climate_registry_init, climate_registry_shutdown, "Failed to initialize the climate registries"},
    {action_registry_init, action_registry_shutdown, "Failed to initialize the action registry"},
    {multiblock_registry_init, multiblock_registry_shutdown, "Failed to initialize the multiblock registry"},
    {slot_registry_init, slot_registry_shutdown, "Failed to initialize the slot registry"},
    {status_registry_init, status_registry_shutdown, "Failed to initialize the status registry"},
};
#define REGISTRIES_KIND_COUNT (sizeof(_registries_kinds) / sizeof(_registries_kinds[0]))

// The mutex covers items, count and capacity. The functions in table are filled in by init, and
// the table's address stays the same for the life of the program.
static struct {
    registry_t **items;
    uint16_t count;
    uint16_t capacity;
    // Counts the registries created on behalf of sync messages. It adds up over all messages until
    // shutdown, so sending many small ones does not get round the limit.
    uint32_t sync_created;
    thread_mutex_t mutex;
    bool started;
    registries_t table;
} g_registries;

// The caller holds the mutex and passes an interned name, because names are compared by pointer.
static registry_t *_registries_find_locked(const char *interned) {
    for (uint16_t i = 0; i < g_registries.count; i++) {
        if (registry_type_name(g_registries.items[i]) == interned) return g_registries.items[i];
    }
    return NULL;
}

static registry_t *_registries_get(const char *type_name) {
    if (!g_registries.started || !type_name) return NULL;
    const char *interned = intern_get(type_name);
    if (!interned) return NULL;
    thread_mutex_lock(&g_registries.mutex);
    registry_t *registry = _registries_find_locked(interned);
    thread_mutex_unlock(&g_registries.mutex);
    return registry;
}

// The existing registry, or a new one appended; *created tells which.
static registry_t *_registries_add_ex(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy,
                                      bool *created) {
    if (created) *created = false;
    // Looks the type up, creates the registry outside the lock, then looks again before appending.
    // An existing registry is returned as it is, and the capacity and destroy function passed in
    // are then ignored.
    if (!g_registries.started) return NULL;
    const char *interned = type_name ? intern_get(type_name) : NULL;
    if (interned) {
        thread_mutex_lock(&g_registries.mutex);
        registry_t *existing = _registries_find_locked(interned);
        thread_mutex_unlock(&g_registries.mutex);
        if (existing) return existing;
    }
    // A missing name or a failed intern also ends up as NULL here, so one error path covers all
    // three causes.
    registry_t *registry = interned ? registry_create(interned, capacity, destroy) : NULL;
    if (!registry) {
        logger_log(LOG_ERROR, REGISTRIES_TAG, "Failed to create the '%s' registry", type_name ? type_name : "?");
        return NULL;
    }

    thread_mutex_lock(&g_registries.mutex);
    // Another thread may have added the same type meanwhile.
    registry_t *existing = _registries_find_locked(interned);
    // The thread that lost the race destroys its own still unused registry and returns the
    // winner's, so a type name never appears twice.
    if (existing) {
        thread_mutex_unlock(&g_registries.mutex);
        registry_destroy(registry);
        return existing;
    }
    if (g_registries.count == g_registries.capacity) {
        // Capacity goes 4, 8, 16 and so on. The doubling is done in 32 bits because 32768 * 2 does
        // not fit the 16-bit field; that step is refused, which caps the set at 32768 registries.
        uint32_t grown = g_registries.capacity ? (uint32_t)g_registries.capacity * 2 : 4;
        registry_t **items = grown > 0xFFFFu ? NULL
                                              : (registry_t **)mem_realloc_q(g_registries.items, grown * sizeof(*items));
        // The result is held in a local first, so on failure the set still has its old array and
        // only the new registry is given up.
        if (!items) {
            thread_mutex_unlock(&g_registries.mutex);
            registry_destroy(registry);
            logger_log(LOG_ERROR, REGISTRIES_TAG, "Failed to create the '%s' registry", interned);
            return NULL;
        }
        g_registries.items = items;
        g_registries.capacity = (uint16_t)grown;
    }
    g_registries.items[g_registries.count++] = registry;
    thread_mutex_unlock(&g_registries.mutex);
    logger_log(LOG_DEBUG, REGISTRIES_TAG, "Registered the '%s' registry", interned);
    if (created) *created = true;
    return registry;
}

static registry_t *_registries_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy) {
    return _registries_add_ex(type_name, capacity, destroy, NULL);
}

static uint32_t _registries_count(void) { return g_registries.started ? g_registries.count : 0; }

static void _registries_iterate(registries_iterate_fn_t callback, void *user) {
    if (!g_registries.started || !callback) return;
    thread_mutex_lock(&g_registries.mutex);
    // The callback runs with the mutex held, so one that calls the table's get or add would try to
    // take the same lock again.
    for (uint16_t i = 0; i < g_registries.count; i++) callback(g_registries.items[i], user);
    thread_mutex_unlock(&g_registries.mutex);
}

// Writes a 16-bit count, then each registry in turn. The lock is held throughout, so the count
// agrees with the registries that follow.
static bool _registries_serialize(net_buffer_t *buffer) {
    if (!g_registries.started || !buffer) return false;
    bool all = true;
    thread_mutex_lock(&g_registries.mutex);
    net_buffer_write_u16(buffer, g_registries.count);
    for (uint16_t i = 0; i < g_registries.count; i++) {
        // One failure does not stop the loop, but it makes the whole result false, so the caller
        // must discard the buffer.
        if (!registry_serialize(g_registries.items[i], buffer)) all = false;
    }
    thread_mutex_unlock(&g_registries.mutex);
    return all && net_buffer_ok(buffer);
}

// Applies the message as it reads. When it fails part way, the registries already read keep what
// they were given, and false tells the caller the sync is incomplete.
static bool _registries_deserialize(net_buffer_t *buffer) {
    if (!g_registries.started || !buffer) return false;
    uint16_t count = net_buffer_read_u16(buffer);
    char name[REGISTRIES_NAME_MAX];
    for (uint16_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        net_buffer_read_string(buffer, name, sizeof(name));
        // Checked before the name is used, so a truncated message does not look up or create a
        // registry from a half-read string.
        if (!net_buffer_ok(buffer)) break;
        registry_t *registry = _registries_get(name);
        if (!registry) {
            // Each registry costs a table as large as its index space; a peer
            // may add a few kinds of its own, not an unbounded number.
            if (g_registries.sync_created >= REGISTRIES_SYNC_CREATED_MAX) {
                logger_log(LOG_WARN, REGISTRIES_TAG,
                           "Registry sync names the unknown registry '%s' after %u others, refusing it", name,
                           g_registries.sync_created);
                return false;
            }
            bool created = false;
            // No destroy function is given, since this side has no content module behind such a
            // registry.
            registry = _registries_add_ex(name, REGISTRIES_SYNC_CAPACITY, NULL, &created);
            if (!registry) return false;
            // Another thread may have added the type since the lookup; only a registry created by
            // this call uses up the allowance.
            if (created) g_registries.sync_created++;
        }
        if (!registry_entries_read(registry, buffer)) return false;
    }
    return net_buffer_ok(buffer);
}

registries_t *registries_init(void) {
    // A repeated call returns the running table and starts nothing again.
    if (g_registries.started) return &g_registries.table;
    if (!thread_mutex_init(&g_registries.mutex)) {
        logger_log(LOG_ERROR, REGISTRIES_TAG, "Failed to initialize the registries mutex");
        return NULL;
    }
    g_registries.items = NULL;
    g_registries.count = 0;
    g_registries.capacity = 0;
    g_registries.sync_created = 0;
    g_registries.table.get = _registries_get;
    g_registries.table.add = _registries_add;
    g_registries.table.count = _registries_count;
    g_registries.table.iterate = _registries_iterate;
    g_registries.table.serialize = _registries_serialize;
    g_registries.table.deserialize = _registries_deserialize;
    // Must be set before the kinds start, because their inits call the table's add, which returns
    // NULL while this is false.
    g_registries.started = true;
    locale_name_reader_set(names_lua_name);
    if (!_registries_commands_register())
        logger_log(LOG_WARN, REGISTRIES_TAG, "Failed to register the Registry console commands");

    for (size_t k = 0; k < REGISTRIES_KIND_COUNT; k++) {
        const registries_kind_t *kind = &_registries_kinds[k];
        if (kind->init(&g_registries.table)) continue;
        // Without blocks the set is torn down again. That runs the shutdown of every kind,
        // including those whose init was never called, so each shutdown must cope with not having
        // been started.
        if (k == 0) {
            logger_log(LOG_ERROR, REGISTRIES_TAG, "%s", kind->failure);
            registries_shutdown(&g_registries.table);
            return NULL;
        }
        logger_log(LOG_WARN, REGISTRIES_TAG, "%s", kind->failure);
    }
    logger_log(LOG_INFO, REGISTRIES_TAG, "Registries initialized");
    return &g_registries.table;
}

registries_t *registries_instance_get(void) { return g_registries.started ? &g_registries.table : NULL; }

void registries_shutdown(registries_t *table) {
    (void)table;
    if (!g_registries.started) return;
    // Cleared first, so get, add and iterate turn callers away while the modules stop. It also
    // makes a second shutdown return at once.
    g_registries.started = false;
    locale_name_reader_set(NULL);
    // Statuses, slots, multiblocks, actions, climates, block entities, items, shapes, blocks.
    static const uint8_t order[] = {8, 7, 6, 5, 4, 1, 3, 2, 0};
    // Catches a kind added without a shutdown step. It compares only the number of entries, so a
    // repeated or misplaced index would still compile.
    static_assert(sizeof(order) == REGISTRIES_KIND_COUNT, "one shutdown step per kind");
    for (uint8_t k : order) {
        if (_registries_kinds[k].shutdown) _registries_kinds[k].shutdown();
    }
    thread_mutex_lock(&g_registries.mutex);
    // Runs after the modules have stopped, because they hold pointers to these registries until
    // their own shutdown forgets them.
    for (uint16_t i = 0; i < g_registries.count; i++) registry_destroy(g_registries.items[i]);
    mem_free_q(g_registries.items);
    g_registries.items = NULL;
    g_registries.count = 0;
    g_registries.capacity = 0;
    g_registries.sync_created = 0;
    thread_mutex_unlock(&g_registries.mutex);
    thread_mutex_destroy(&g_registries.mutex);
}
