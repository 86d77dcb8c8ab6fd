// Multiblock patterns: parsing of the "multiblocks/" assets into claimed-cell
// lists, lazy expansion of key block references into block-id sets, and matching in the
// four yaw rotations under one lock.
#include "content/multiblocks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "content/blocks.h"
#include "content/tags.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

// Turns JSON pattern assets into definitions and looks for those structures around a block in the
// world. A rescan, run at init and after each asset load, parses every asset, registers the
// results, rebuilds g_live from the registry and marks the key sets dirty. The first match after
// that expands block references into sorted id arrays, then tries each candidate pattern and
// rotation through the caller's probe. g_live, the dirty flag and the id arrays are shared state
// guarded by g_multiblocks_mutex. The registry owns the definitions, so g_live has to be rebuilt
// or emptied whenever the registry may drop some.
#define MULTIBLOCKS_TAG "Multiblocks"
#define MULTIBLOCKS_CAPACITY 65536u
// Bounds both the tag members read and the block ids kept for one key; whatever lies beyond it is
// left out of the set.
#define MULTIBLOCKS_EXPAND_MAX 512u

// Atomic because multiblocks_registry_get reads it without the mutex. NULL before init and after
// shutdown, and a rescan then does nothing.
static std::atomic<registry_t *> g_multiblocks_registry{NULL};
static thread_mutex_t g_multiblocks_mutex;
// True while the mutex exists. The public functions test it first, so calls made before init or
// after shutdown return without touching the lock.
static bool g_multiblocks_mutex_ready;
// Set by a rescan and cleared by the next match, which pays for the expansion. A load that no
// match follows expands nothing.
static uint8_t g_sets_dirty;
// Zero means no listener is registered, which lets a repeated init skip a second registration.
static uint64_t g_multiblocks_assets_listener;
// Live patterns in index order, rebuilt by each load: indices are hashed, so
// walking the index space on every match would cost tens of thousands of reads.
static std::vector<multiblock_def_t *> g_live;

// ---------------------------------------------------------------------------
// Definitions

static void _multiblocks_def_destroy(void *definition)
{
    multiblock_def_t *def = (multiblock_def_t *)definition;
    if (!def)
        return;
    // _def_parse also calls this on half-built patterns, so keys can still be NULL here. Ids that
    // were never expanded are NULL, since the key array is allocated zeroed.
    for (uint32_t i = 0; def->keys && i < def->key_count; i++)
        mem_free_q(def->keys[i].ids);
    mem_free_q(def->keys);
    mem_free_q(def->cells);
    mem_free_q(def);
}

// Linear search by symbol. When an asset repeats a symbol, the first entry wins. The result also
// serves as the index stored in each cell, so keys must not be reordered once cells exist.
static int32_t _key_find(const multiblock_def_t *def, char symbol)
{
    for (uint32_t i = 0; i < def->key_count; i++) {
        if (def->keys[i].symbol == symbol)
            return (int32_t)i;
    }
    return -1;
}

// Fills one key from its JSON value; false refuses the pattern.
static bool _key_parse(const char *name, char symbol, const json_value_t *value, multiblock_key_t *key)
{
    key->symbol = symbol;
    // Full cells are required by default; only an object value with "fill": "any" relaxes this.
    key->fill = 1;
    const char *ref = NULL;
    // A value is either a plain string such as "#logs" or an object such as {"block": "#logs",
    // "fill": "any"}. Both forms end up in ref, and the checks below are shared.
    if (value->IsString()) {
        ref = value->GetString();
    } else if (value->IsObject() && value->MemberCount() > 0) {
        const json_value_t *block = json_member(value, "block");
        if (block && block->IsString())
            ref = block->GetString();
        const json_value_t *fill = json_member(value, "fill");
        // The fill is read only once a block reference is known. An object without one falls
        // through to the "names no block" refusal instead of complaining about its fill.
        if (ref && ref[0] && fill && fill->IsString()) {
            if (strcmp(fill->GetString(), "any") == 0) {
                key->fill = 0;
            } else if (strcmp(fill->GetString(), "full") != 0) {
                logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: key '%c' has an unknown fill '%s' (full|any)", name, symbol,
                           fill->GetString());
                return false;
            }
        }
    }
    if (!ref || !ref[0]) {
        logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: key '%c' names no block", name, symbol);
        return false;
    }
    // These three words are reserved and tested before block references, so a block cannot be
    // referenced by the bare name "master", "empty" or "any". Only the block kind sets key->block.
    if (strcmp(ref, "master") == 0) {
        key->kind = MULTIBLOCK_KIND_MASTER;
    } else if (strcmp(ref, "empty") == 0) {
        key->kind = MULTIBLOCK_KIND_EMPTY;
    } else if (strcmp(ref, "any") == 0) {
        key->kind = MULTIBLOCK_KIND_ANY;
    } else {
        key->kind = MULTIBLOCK_KIND_BLOCK;
        // The wildcard keeps its "*" as the interned block too, so a miss report can still say
        // what was wanted.
        key->wildcard = strcmp(ref, "*") == 0;
        key->block = intern_get(ref);
        if (!key->block)
            return false;
    }
    return true;
}

// Gives a symbol a default meaning unless the pattern's own key already defines it. With the key
// array full it adds nothing, and a row that uses the symbol is then refused as unknown.
static bool _key_implicit_add(multiblock_def_t *def, char symbol, uint8_t kind)
{
    if (_key_find(def, symbol) >= 0 || def->key_count >= MULTIBLOCK_KEYS_MAX)
        return true;
    multiblock_key_t *key = &def->keys[def->key_count++];
    key->symbol = symbol;
    key->kind = kind;
    key->fill = 1;
    return true;
}

// The pattern of one asset, or NULL after logging why (some refusals are silent).
static multiblock_def_t *_def_parse(const char *name, const json_value_t *root)
{
    const json_value_t *master = json_member(root, "master");
    const json_value_t *layers = json_member(root, "layers");
    const json_value_t *keys = json_member(root, "key");
    if (!master || !master->IsString() || master->GetStringLength() == 0 || !layers || !layers->IsArray() || !keys ||
        !keys->IsObject()) {
        logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: needs \"master\", \"layers\" and \"key\"", name);
        return NULL;
    }

    multiblock_def_t *def = (multiblock_def_t *)mem_calloc_q(1, sizeof(multiblock_def_t));
    if (!def)
        return NULL;
    // The string is not copied, so the asset key must outlive the definition.
    def->name = name;
    def->master = intern_get(master->GetString());
    // Yaw is the default; only "none" turns rotation off. An unknown value is logged and keeps the
    // default, without refusing the pattern.
    def->rotations = 1;
    def->keys = (multiblock_key_t *)mem_calloc_q(MULTIBLOCK_KEYS_MAX, sizeof(multiblock_key_t));
    if (!def->master || !def->keys) {
        _multiblocks_def_destroy(def);
        return NULL;
    }
    // The model is optional: a missing, empty or non-string value leaves formed_model NULL and the
    // pattern stays valid.
    const json_value_t *model = json_member(root, "formed_model");
    if (model && model->IsString() && model->GetStringLength() > 0)
        def->formed_model = intern_get(model->GetString());
    const json_value_t *rotations = json_member(root, "rotations");
    if (rotations && rotations->IsString()) {
        if (strcmp(rotations->GetString(), "none") == 0)
            def->rotations = 0;
        else if (strcmp(rotations->GetString(), "yaw") != 0)
            logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: unknown rotations '%s' (yaw|none), using yaw", name,
                       rotations->GetString());
    }

    for (json_value_t::ConstMemberIterator it = keys->MemberBegin(); it != keys->MemberEnd(); ++it) {
        // The length is in bytes, because rows are read byte by byte below. A symbol such as "é"
        // takes two bytes in UTF-8 and is refused.
        if (it->name.GetStringLength() != 1) {
            logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: key symbols are single characters ('%s')", name,
                       it->name.GetString());
            _multiblocks_def_destroy(def);
            return NULL;
        }
        // The room check must come first, since _key_parse writes straight into the slot at
        // key_count. The count goes up only after the slot has been filled successfully.
        if (def->key_count >= MULTIBLOCK_KEYS_MAX ||
            !_key_parse(name, it->name.GetString()[0], &it->value, &def->keys[def->key_count])) {
            _multiblocks_def_destroy(def);
            return NULL;
        }
        def->key_count++;
    }
    // A space means "don't care" and an underscore "must be empty". These come after the asset's
    // own keys so that a pattern can redefine either symbol.
    _key_implicit_add(def, ' ', MULTIBLOCK_KIND_ANY);
    _key_implicit_add(def, '_', MULTIBLOCK_KIND_EMPTY);

    // First pass: validate symbols, count claimed cells, find the master.
    uint32_t claimed = 0, masters = 0;
    // Signed and 64 bits wide, so the subtractions in the second pass can go negative without
    // wrapping the unsigned JSON indices.
    int64_t master_layer = 0, master_row = 0, master_column = 0;
    for (rapidjson::SizeType l = 0; l < layers->Size(); l++) {
        const json_value_t &layer = (*layers)[l];
        if (!layer.IsArray()) {
            _multiblocks_def_destroy(def);
            return NULL;
        }
        for (rapidjson::SizeType r = 0; r < layer.Size(); r++) {
            const json_value_t &row = layer[r];
            if (!row.IsString()) {
                _multiblocks_def_destroy(def);
                return NULL;
            }
            const char *text = row.GetString();
            // Rows may differ in length and layers in row count. Positions a short row lacks are
            // simply not claimed, as if they were spaces.
            for (rapidjson::SizeType c = 0; c < row.GetStringLength(); c++) {
                int32_t k = _key_find(def, text[c]);
                if (k < 0) {
                    logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: symbol '%c' is not in the key", name, text[c]);
                    _multiblocks_def_destroy(def);
                    return NULL;
                }
                uint8_t kind = def->keys[k].kind;
                // The master counts as claimed, so after the check for exactly one master this is
                // at least 1 and the cell array is never sized zero.
                if (kind != MULTIBLOCK_KIND_ANY)
                    claimed++;
                if (kind == MULTIBLOCK_KIND_MASTER) {
                    masters++;
                    master_layer = l;
                    master_row = r;
                    master_column = c;
                }
            }
        }
    }
    if (layers->Size() == 0 || masters != 1) {
        logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: a pattern has exactly one master cell (found %u)", name, masters);
        _multiblocks_def_destroy(def);
        return NULL;
    }
    // Checked before the allocation. The cap of 1024 also keeps cell_count within its 16 bits.
    if (claimed > MULTIBLOCK_CELLS_MAX) {
        logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: %u claimed cells, the cap is %d", name, claimed,
                   MULTIBLOCK_CELLS_MAX);
        _multiblocks_def_destroy(def);
        return NULL;
    }

    // Second pass: offsets from the master.
    def->cells = (multiblock_offset_t *)mem_calloc_q(claimed, sizeof(multiblock_offset_t));
    if (!def->cells) {
        _multiblocks_def_destroy(def);
        return NULL;
    }
    // This pass repeats the walk without checks, because the first one proved that layers are
    // arrays, rows are strings and symbols are known. Both passes must skip the same kind, or the
    // cells would no longer fit the array sized by claimed.
    for (rapidjson::SizeType l = 0; l < layers->Size(); l++) {
        const json_value_t &layer = (*layers)[l];
        for (rapidjson::SizeType r = 0; r < layer.Size(); r++) {
            const char *text = layer[r].GetString();
            for (rapidjson::SizeType c = 0; c < layer[r].GetStringLength(); c++) {
                int32_t k = _key_find(def, text[c]);
                if (def->keys[k].kind == MULTIBLOCK_KIND_ANY)
                    continue;
                // Columns run along x, layers along y and rows along z. With the master at layer
                // 1, row 2, column 0, a symbol at layer 0, row 0, column 3 gets the offset (3, -1,
                // -2).
                int64_t dx = (int64_t)c - master_column, dy = (int64_t)l - master_layer,
                        dz = (int64_t)r - master_row;
                // The limit of 63 either way keeps the offsets inside int8_t, so the casts below
                // lose nothing.
                if (dx < -MULTIBLOCK_OFFSET_MAX || dx > MULTIBLOCK_OFFSET_MAX || dy < -MULTIBLOCK_OFFSET_MAX ||
                    dy > MULTIBLOCK_OFFSET_MAX || dz < -MULTIBLOCK_OFFSET_MAX || dz > MULTIBLOCK_OFFSET_MAX) {
                    logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: a cell sits %d cells from the master, the cap is %d",
                               name, MULTIBLOCK_OFFSET_MAX + 1, MULTIBLOCK_OFFSET_MAX);
                    _multiblocks_def_destroy(def);
                    return NULL;
                }
                multiblock_offset_t *cell = &def->cells[def->cell_count++];
                cell->dx = (int8_t)dx;
                cell->dy = (int8_t)dy;
                cell->dz = (int8_t)dz;
                cell->key = (uint8_t)k;
            }
        }
    }
    return def;
}

// ---------------------------------------------------------------------------
// Loading

static void _live_collect(const registry_entry_t *entry, void *user)
{
    (void)user;
    // Entries without a definition are skipped, so that code walking g_live can dereference its
    // pointers unchecked.
    if (!entry->definition)
        return;
    try {
        // The vector may throw when it grows. The exception is caught here so it does not pass
        // through the registry's iteration, and the rescan goes on without this pattern.
        g_live.push_back((multiblock_def_t *)entry->definition);
    } catch (const std::bad_alloc &) {
        logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: out of memory, the pattern won't match", entry->name);
    }
}

static void _multiblocks_rescan(void)
{
    // Held across the whole rebuild, so a match sees either the old patterns or the new ones and
    // never a definition that is being replaced.
    thread_mutex_lock(&g_multiblocks_mutex);
    registry_t *registry = g_multiblocks_registry.load(std::memory_order_acquire);
    if (!registry) {
        thread_mutex_unlock(&g_multiblocks_mutex);
        return;
    }
    assets_key_list_t keys = {};
    assets_json_keys_collect("multiblocks/", &keys);
    registry_sweep_begin(registry);
    for (uint32_t i = 0; i < keys.count; i++) {
        const char *key = keys.keys[i];
        json_doc_t *document = assets_json_get(key);
        multiblock_def_t *def = document ? _def_parse(key, document) : NULL;
        if (!def) {
            logger_log(LOG_WARN, MULTIBLOCKS_TAG, "Failed to parse multiblock pattern '%s'", key);
            // A pattern that fails to parse is marked as kept in the sweep instead of being
            // registered, so a broken edit is not treated like a deleted asset.
            registry_sweep_keep(registry, key);
            continue;
        }
        registry_register(registry, key, def);
    }
    // Frees only the array. The key strings stay in use as the names of the definitions.
    mem_free_q(keys.keys);
    uint32_t dropped = registry_sweep_end(registry);
    // The old pointers may refer to definitions that were replaced or dropped above, so the list
    // is rebuilt from the registry before the lock is released.
    g_live.clear();
    registry_iterate(registry, _live_collect, NULL);
    g_sets_dirty = 1;
    thread_mutex_unlock(&g_multiblocks_mutex);
    // Dispatched after unlocking, so that a ready callback can call the functions here that take
    // the lock.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, MULTIBLOCKS_TAG, "Multiblock registry ready: %u pattern(s), %u dropped",
               registry_count(registry), dropped);
}

static void _multiblocks_assets_finished(event_t *event, void *user)
{
    (void)event;
    (void)user;
    _multiblocks_rescan();
}

bool multiblock_registry_init(registries_t *registries)
{
    // Init can run again after a shutdown, or without one: the mutex and the listener are each
    // created only when absent. The registry pointer has to be stored before the first rescan,
    // which returns early without it.
    if (!registries || !registries->add)
        return false;
    if (!g_multiblocks_mutex_ready) {
        if (!thread_mutex_init(&g_multiblocks_mutex))
            return false;
        g_multiblocks_mutex_ready = true;
    }
    registry_t *registry = registries->add("multiblock", MULTIBLOCKS_CAPACITY, _multiblocks_def_destroy);
    if (!registry)
        return false;
    g_multiblocks_registry.store(registry, std::memory_order_release);
    if (!g_multiblocks_assets_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        if (type != EVENTS_TYPE_INVALID)
            g_multiblocks_assets_listener = events_listen(type, _multiblocks_assets_finished, NULL);
        // Not fatal: the rescan below still loads the patterns present now, and only later reloads
        // go unnoticed.
        if (!g_multiblocks_assets_listener)
            logger_log(LOG_WARN, MULTIBLOCKS_TAG, "Not listening for asset loads; patterns won't refresh on reload");
    }
    _multiblocks_rescan();
    return true;
}

void multiblock_registry_shutdown(void)
{
    // The order matters. The listener goes first so no new rescan is queued, then the flush lets
    // queued events finish while the mutex still exists. Flushing with the lock held would block
    // on a rescan that waits for it.
    if (g_multiblocks_assets_listener) {
        events_unlisten(g_multiblocks_assets_listener);
        g_multiblocks_assets_listener = 0;
    }
    events_flush();
    if (!g_multiblocks_mutex_ready)
        return;
    thread_mutex_lock(&g_multiblocks_mutex);
    g_multiblocks_registry.store(NULL, std::memory_order_release);
    g_sets_dirty = 0;
    // Swapping with an empty vector releases the storage too, which clear() would not. The
    // definitions themselves belong to the registry and are not freed here.
    std::vector<multiblock_def_t *>().swap(g_live);
    thread_mutex_unlock(&g_multiblocks_mutex);
    thread_mutex_destroy(&g_multiblocks_mutex);
    g_multiblocks_mutex_ready = false;
}

registry_t *multiblocks_registry_get(void) { return g_multiblocks_registry.load(std::memory_order_acquire); }

// Needed around multiblocks_def_get_locked and any use of the pointer it returns, since a rescan
// can destroy the definition. Does nothing when the mutex does not exist.
void multiblocks_lock(void)
{
    if (g_multiblocks_mutex_ready)
        thread_mutex_lock(&g_multiblocks_mutex);
}

void multiblocks_unlock(void)
{
    if (g_multiblocks_mutex_ready)
        thread_mutex_unlock(&g_multiblocks_mutex);
}

const multiblock_def_t *multiblocks_def_get_locked(const char *name)
{
    if (!name)
        return NULL;
    return (const multiblock_def_t *)registry_def_get(g_multiblocks_registry.load(std::memory_order_acquire), name);
}

// ---------------------------------------------------------------------------
// Key sets

static void _key_expand(const multiblock_def_t *def, multiblock_key_t *key)
{
    // The old set is dropped first, so every early return below leaves an empty set. A block key
    // with an empty set matches no probed cell, except for the wildcard, which needs no ids.
    mem_free_q(key->ids);
    key->ids = NULL;
    key->id_count = 0;
    if (key->kind != MULTIBLOCK_KIND_BLOCK || key->wildcard || !key->block)
        return;
    uint16_t *ids = (uint16_t *)mem_alloc_q(MULTIBLOCKS_EXPAND_MAX * sizeof(uint16_t));
    if (!ids)
        return;
    uint32_t count = 0;
    if (key->block[0] == '#') {
        const char **members = (const char **)mem_alloc_q(MULTIBLOCKS_EXPAND_MAX * sizeof(const char *));
        uint32_t n = members ? tags_members_get("blocks", key->block + 1, members, MULTIBLOCKS_EXPAND_MAX) : 0;
        // Each member may expand to several ids, so it is given only the room left after the
        // earlier ones.
        for (uint32_t i = 0; i < n && count < MULTIBLOCKS_EXPAND_MAX; i++)
            count += blocks_id_expand(members[i], ids + count, MULTIBLOCKS_EXPAND_MAX - count);
        mem_free_q(members);
    } else {
        count = blocks_id_expand(key->block, ids, MULTIBLOCKS_EXPAND_MAX);
    }
    // Sorting serves the binary search in _ids_contain and brings duplicates together for
    // std::unique. Tag members that overlap, giving 7, 3, 7, end as 3, 7 with a count of 2.
    std::sort(ids, ids + count);
    count = (uint32_t)(std::unique(ids, ids + count) - ids);
    if (count == 0) {
        logger_log(LOG_WARN, MULTIBLOCKS_TAG, "%s: key '%c' (%s) matches no block", def->name, key->symbol,
                   key->block);
        mem_free_q(ids);
        return;
    }
    key->ids = ids;
    key->id_count = count;
}

static void _sets_expand_locked(void)
{
    for (multiblock_def_t *def : g_live) {
        for (uint32_t k = 0; k < def->key_count; k++)
            _key_expand(def, &def->keys[k]);
    }
}

// ---------------------------------------------------------------------------
// Matching

void multiblock_rotate(uint8_t rotation, int32_t dx, int32_t dz, int32_t *out_x, int32_t *out_z)
{
    // Works on copies and turns in quarter steps. The offset (2, 1) becomes (-1, 2) for rotation
    // 1, (-2, -1) for 2 and (1, -2) for 3. Only the low two bits count, so 5 acts as 1. Height is
    // not affected.
    int32_t x = dx, z = dz;
    switch (rotation & 3) {
    case 1:
        x = -dz;
        z = dx;
        break;
    case 2:
        x = -dx;
        z = -dz;
        break;
    case 3:
        x = dz;
        z = -dx;
        break;
    default:
        break;
    }
    if (out_x)
        *out_x = x;
    if (out_z)
        *out_z = z;
}

static bool _ids_contain(const multiblock_key_t *key, uint16_t id)
{
    return key->ids && std::binary_search(key->ids, key->ids + key->id_count, id);
}

// Whether the probed cell meets the key.
static bool _key_meets(const multiblock_key_t *key, const multiblock_probe_t *probe)
{
    if (key->kind == MULTIBLOCK_KIND_EMPTY)
        return probe->empty != 0;
    // Reached by the "any" and master kinds, which ask nothing of the cell. _match_rotation does
    // not send them here: the first is never stored as a cell and the second is skipped.
    if (key->kind != MULTIBLOCK_KIND_BLOCK)
        return true;
    // The probe fills id_count itself, so it is clamped to the size of the ids array before the
    // loop relies on it.
    uint32_t ids = probe->id_count < MULTIBLOCK_PROBE_IDS_MAX ? probe->id_count : MULTIBLOCK_PROBE_IDS_MAX;
    if (probe->empty || ids == 0)
        return false;
    if (key->fill && !probe->full)
        return false;
    // The wildcard comes after the empty and fill checks: "*" still needs some matter, and a full
    // cell unless the fill is "any".
    if (key->wildcard)
        return probe->solid != 0;
    // Every id in the cell must belong to the set. With a set of 3 and 7, a cell holding only 3
    // passes, while one holding 3 and 9 fails.
    for (uint32_t i = 0; i < ids; i++) {
        if (!_ids_contain(key, probe->ids[i]))
            return false;
    }
    return true;
}

// One attempt: the number of cells written, or -1 on failure with *depth and
// (unless capacity ran out, which gives no report) *miss filled.
static int64_t _match_rotation(const multiblock_def_t *def, uint8_t rotation, int32_t x, int32_t y, int32_t z,
                               multiblock_probe_fn_t probe, void *user, multiblock_cell_t *cells, uint64_t capacity,
                               multiblock_miss_t *miss, bool *reported, uint32_t *depth)
{
    uint64_t written = 0;
    *reported = false;
    for (uint32_t i = 0; i < def->cell_count; i++) {
        const multiblock_offset_t *cell = &def->cells[i];
        const multiblock_key_t *key = &def->keys[cell->key];
        // The master is not probed, because the caller already knows its block, and it is left out
        // of the output.
        if (key->kind == MULTIBLOCK_KIND_MASTER)
            continue;
        int32_t rx, rz;
        multiblock_rotate(rotation, cell->dx, cell->dz, &rx, &rz);
        int32_t cx = x + rx, cy = y + cell->dy, cz = z + rz;
        if (probe) {
            multiblock_probe_t report = {};
            bool looked = probe(user, cx, cy, cz, &report);
            // A cell the probe could not look at fails the attempt like a wrong block.
            // probe_failed lets the caller tell an unloaded place from a real mismatch.
            if (!looked || !_key_meets(key, &report)) {
                *miss = {};
                miss->pattern = def->name;
                miss->x = cx;
                miss->y = cy;
                miss->z = cz;
                miss->kind = key->kind;
                miss->block = key->block;
                miss->fill = key->fill;
                miss->probe_failed = !looked;
                *reported = true;
                *depth = (uint32_t)written;
                return -1;
            }
        }
        // Tested after the probe, so running out of room is noticed only when a matching cell has
        // nowhere to go. No miss is reported, as the world is not at fault.
        if (written >= capacity)
            return -1;
        // A failed attempt leaves its cells in the caller's array. The next attempt overwrites
        // them from the start, so the contents mean something only after a successful match.
        cells[written++] = {cx, cy, cz, key->kind};
    }
    return (int64_t)written;
}

uint32_t multiblocks_match(uint16_t master, int32_t x, int32_t y, int32_t z, multiblock_probe_fn_t probe, void *user,
                           const char **name, uint8_t *rotation, multiblock_cell_t *cells, uint64_t capacity,
                           multiblock_miss_t *miss)
{
    // Cleared before any early return, so a NULL pattern in the report means no failed cell was
    // recorded.
    if (miss)
        *miss = {};
    if (!master || !cells || !name || !rotation || !g_multiblocks_mutex_ready)
        return 0;
    const block_def_t *block = blocks_def_by_id(master);
    const char *master_name = block ? block->id : NULL;
    if (!master_name)
        return 0;

    thread_mutex_lock(&g_multiblocks_mutex);
    registry_t *registry = g_multiblocks_registry.load(std::memory_order_acquire);
    if (!registry) {
        thread_mutex_unlock(&g_multiblocks_mutex);
        return 0;
    }
    if (g_sets_dirty) {
        // The flag and the id arrays change under the same lock, so a second thread matching at
        // the same time finds the sets complete.
        g_sets_dirty = 0;
        _sets_expand_locked();
    }

    const multiblock_def_t *candidates[MULTIBLOCK_CANDIDATES_MAX];
    uint32_t candidate_count = 0;
    for (size_t i = 0; i < g_live.size() && candidate_count < MULTIBLOCK_CANDIDATES_MAX; i++) {
        // Compares pointers, not text: def->master is interned, so the block's id must come from
        // the same intern table. At most 32 patterns are taken, in g_live order.
        if (g_live[i]->master == master_name)
            candidates[candidate_count++] = g_live[i];
    }

    bool kept = false;
    uint32_t kept_depth = 0;
    for (uint32_t c = 0; c < candidate_count; c++) {
        const multiblock_def_t *def = candidates[c];
        // The first success wins, by candidate and then by rotation. A pattern that looks the same
        // after each turn therefore reports rotation 0.
        uint8_t turns = def->rotations ? 4 : 1;
        for (uint8_t r = 0; r < turns; r++) {
            multiblock_miss_t attempt;
            bool reported = false;
            uint32_t depth = 0;
            int64_t n = _match_rotation(def, r, x, y, z, probe, user, cells, capacity, &attempt, &reported, &depth);
            // Zero means the pattern has no cell besides its master. That does not count as a
            // match and leaves no miss either.
            if (n > 0) {
                *name = def->name;
                *rotation = r;
                thread_mutex_unlock(&g_multiblocks_mutex);
                return (uint32_t)n;
            }
            // Keeps the attempt that passed the most cells, with ties going to the later one.
            // Depths of 3, 5, 5 and 2 keep the third attempt.
            if (miss && reported && (!kept || depth >= kept_depth)) {
                *miss = attempt;
                kept = true;
                kept_depth = depth;
            }
        }
    }
    thread_mutex_unlock(&g_multiblocks_mutex);
    return 0;
}

bool multiblocks_master_is(uint16_t block)
{
    if (!block || !g_multiblocks_mutex_ready)
        return false;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || !def->id)
        return false;
    bool found = false;
    thread_mutex_lock(&g_multiblocks_mutex);
    // Pointer comparison of interned ids, as in multiblocks_match. It tells only that some live
    // pattern uses the block as its master, not that one is built.
    for (size_t i = 0; i < g_live.size() && !found; i++)
        found = g_live[i]->master == def->id;
    thread_mutex_unlock(&g_multiblocks_mutex);
    return found;
}

uint32_t multiblocks_cells_get(const char *name, uint8_t rotation, int32_t x, int32_t y, int32_t z,
                               multiblock_cell_t *cells, uint64_t capacity)
{
    if (!name || !cells || !g_multiblocks_mutex_ready)
        return 0;
    uint32_t written = 0;
    thread_mutex_lock(&g_multiblocks_mutex);
    const multiblock_def_t *def = multiblocks_def_get_locked(name);
    uint32_t claimed = 0;
    // Counts before writing, so the result is all or nothing. A pattern of nine cells including
    // its master needs a capacity of 8; with 7 the function returns 0 and leaves the array
    // untouched.
    for (uint32_t i = 0; def && i < def->cell_count; i++)
        claimed += def->keys[def->cells[i].key].kind != MULTIBLOCK_KIND_MASTER;
    if (def && claimed <= capacity) {
        for (uint32_t i = 0; i < def->cell_count; i++) {
            const multiblock_offset_t *cell = &def->cells[i];
            uint8_t kind = def->keys[cell->key].kind;
            if (kind == MULTIBLOCK_KIND_MASTER)
                continue;
            int32_t rx, rz;
            // Uses the same rotation as the matching, so passing the name, rotation and position
            // of a match gives the same cells in the same order.
            multiblock_rotate(rotation, cell->dx, cell->dz, &rx, &rz);
            cells[written++] = {x + rx, y + cell->dy, z + rz, kind};
        }
    }
    thread_mutex_unlock(&g_multiblocks_mutex);
    return written;
}
