// Baked model tables: the session's block, formed, status, shape and item
// models, and their installation in the mesher.
#include "render/mesh/model_tables.h"

#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/mesher_tables.h"

// Builds the model tables by walking each content registry by slot number, baking one record per
// definition into a zeroed array, then storing the array in g_model_tables. The array index is the
// registry id, so a lookup needs no search; the status looks are a packed list instead.
// r_baked_build fills the blocks first, then the formed models and status looks, and publishes
// those two to the mesher through release stores. r_item_baked_build copies quads out of the block
// table, so it has to run after r_baked_build. The destroy functions free whatever was stored,
// including what a build left when it stopped halfway.
#define TABLES_TAG "Renderer"

r_model_tables_t g_model_tables = {};

// Borrowed views for the mesher: the arrays belong to g_model_tables, which frees them after these
// pointers are cleared.
std::atomic<const model_baked_t *> g_mesher_formed{nullptr};
std::atomic<uint32_t> g_mesher_formed_count{0};
std::atomic<const r_status_model_t *> g_mesher_status_models{nullptr};
std::atomic<uint32_t> g_mesher_status_model_count{0};

void r_mesher_formed_set(const model_baked_t *models, uint32_t count)
{
    // A worker that sees a count also sees the table it counts.
    if (models) {
        g_mesher_formed.store(models, std::memory_order_release);
        g_mesher_formed_count.store(count, std::memory_order_release);
    } else {
        // Uninstalling reverses the order: the count drops to 0 before the pointer is cleared, so
        // the stores leave no moment with a non-zero count beside a null table.
        g_mesher_formed_count.store(0, std::memory_order_release);
        g_mesher_formed.store(nullptr, std::memory_order_release);
    }
}

// Keeps the store order of r_mesher_formed_set: pointer before count on install, count before
// pointer on removal.
void r_mesher_status_models_set(const r_status_model_t *entries, uint32_t count)
{
    if (entries) {
        g_mesher_status_models.store(entries, std::memory_order_release);
        g_mesher_status_model_count.store(count, std::memory_order_release);
    } else {
        g_mesher_status_model_count.store(0, std::memory_order_release);
        g_mesher_status_models.store(nullptr, std::memory_order_release);
    }
}

namespace {

// Notes what to bake while the multiblock lock is held. The strings are borrowed from the
// definition, so the registry has to keep it until the bakes are done.
struct formed_pick_t {
    uint32_t index;
    const char *master;
    const char *model;
};

void _tables_collect_formed(const registry_entry_t *entry, void *user)
{
    auto *list = (std::vector<formed_pick_t> *)user;
    const multiblock_def_t *def = (const multiblock_def_t *)entry->definition;
    // Patterns without a formed model are passed over and keep a zeroed record, which reads as not
    // drawable.
    if (entry->live && def && def->formed_model)
        list->push_back({entry->index, def->master, def->formed_model});
}

// Works in two passes: the picks are collected under the multiblock lock and baked after it is
// released, so model files are not read while the lock is held. One pattern that does not bake
// costs a warning, not the whole table.
bool _tables_formed_build(void)
{
    registry_t *reg = multiblocks_registry_get();
    uint32_t slots = reg ? registry_slot_count(reg) : 0;
    if (!slots)
        return true;
    model_baked_t *table = (model_baked_t *)mem_calloc_q(slots, sizeof(model_baked_t));
    if (!table)
        return false;
    std::vector<formed_pick_t> picks;
    picks.reserve(8);
    multiblocks_lock();
    registry_iterate(reg, _tables_collect_formed, &picks);
    multiblocks_unlock();
    uint32_t baked = 0;
    for (const formed_pick_t &p : picks) {
        // The slot count was read before the lock was taken, so an entry registered in between
        // could lie past the end of the table.
        if (p.index >= slots)
            continue;
        // A formed model is baked with the definition of the pattern's master block; without a
        // master there is nothing to bake it for.
        const block_def_t *master = p.master ? blocks_def_get(p.master) : nullptr;
        if (master && model_bake_id(master, p.model, &table[p.index]))
            baked++;
        else
            logger_log(LOG_WARN, TABLES_TAG, "Multiblock pattern #%u: formed_model '%s' did not bake", p.index,
                       p.model);
    }
    g_model_tables.formed = table;
    g_model_tables.formed_count = slots;
    r_mesher_formed_set(table, slots);
    if (baked)
        logger_log(LOG_INFO, TABLES_TAG, "Baked %u multiblock formed model(s)", baked);
    return true;
}

// Counts first, then fills. The first pass gives an upper bound for the allocation, the second
// packs the looks that bake to the front, in ascending block id.
bool _tables_status_build(uint32_t slots)
{
    uint32_t total = 0;
    for (uint32_t id = 0; id < slots; id++)
        if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
            total += def->status_model_count;
    if (!total)
        return true;
    r_status_model_t *table = (r_status_model_t *)mem_calloc_q(total, sizeof(r_status_model_t));
    if (!table)
        return false;
    uint32_t count = 0;
    for (uint32_t id = 0; id < slots; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (!def)
            continue;
        // The definition's own count is capped at BLOCK_STATUS_MODELS_MAX before status_models is
        // indexed.
        uint32_t n = def->status_model_count < BLOCK_STATUS_MODELS_MAX ? def->status_model_count
                                                                       : BLOCK_STATUS_MODELS_MAX;
        for (uint32_t i = 0; i < n; i++) {
            const block_status_model_t *pair = &def->status_models[i];
            uint16_t status = pair->status ? status_id_find(pair->status) : 0;
            // The slot is taken before the bake but count moves on only after success, so the next
            // pair reuses the slot of a failed one. With three pairs of which the second fails,
            // the first and third land in entries 0 and 1 and count ends at 2.
            r_status_model_t *entry = &table[count];
            if (status && status_is_registered(status) && pair->model &&
                model_bake_id(def, pair->model, &entry->model)) {
                entry->block = (uint16_t)id;
                entry->status = status;
                count++;
            } else {
                // The block's key, not its id: the line names what the content calls it.
                logger_log(LOG_WARN, TABLES_TAG, "Block '%s': status model '%s' for '%s' did not bake",
                           def->id ? def->id : "?", pair->model ? pair->model : "", pair->status ? pair->status : "");
            }
        }
    }
    g_model_tables.status = table;
    g_model_tables.status_count = count;
    r_mesher_status_models_set(table, count);
    return true;
}

// Frees each record's quads and alternates before the array itself. Unbaked records are zeroed or
// preset without quads, so walking the full slot count is fine.
void _tables_models_free(model_baked_t *models, uint32_t count)
{
    if (!models)
        return;
    for (uint32_t i = 0; i < count; i++)
        model_baked_free(&models[i]);
    mem_free(models);
}

} // namespace

// Stores the block table before building the other two, so when one of those fails for lack of
// memory r_baked_destroy can still find and free it.
bool r_baked_build(void)
{
    registry_t *reg = blocks_registry_get();
    uint32_t slots = reg ? registry_slot_count(reg) : 0;
    if (!slots)
        return true;
    model_baked_t *table = (model_baked_t *)mem_calloc_q(slots, sizeof(model_baked_t));
    if (!table)
        return false;
    uint32_t baked = 0;
    for (uint32_t id = 0; id < slots; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (!def)
            continue;
        if (model_bake(def, &table[id])) {
            model_bake_alternates(def, &table[id]);
            baked++;
        }
        // Set after the bake, because model_bake presets the record and would wipe the flag. It
        // does not depend on the bake's success: a modeled block without geometry can still be
        // floodable.
        if (def->kind == BLOCK_KIND_MODELED)
            table[id].floodable = blocks_def_has_tag((uint16_t)id, "base:floodable") ? 1 : 0;
    }
    g_model_tables.blocks = table;
    g_model_tables.block_count = slots;
    logger_log(LOG_INFO, TABLES_TAG, "Baked %u renderable block model(s) of %u", baked, slots);
    if (!_tables_formed_build())
        return false;
    return _tables_status_build(slots);
}

// The mesher's pointers are cleared before anything is freed, and the pointers and counts are
// reset at the end, so a second call finds nothing to free.
void r_baked_destroy(void)
{
    r_mesher_formed_set(nullptr, 0);
    r_mesher_status_models_set(nullptr, 0);
    _tables_models_free(g_model_tables.blocks, g_model_tables.block_count);
    _tables_models_free(g_model_tables.formed, g_model_tables.formed_count);
    // Entries past status_count hold no allocations, since a failed bake leaves none behind.
    if (g_model_tables.status) {
        for (uint32_t i = 0; i < g_model_tables.status_count; i++)
            model_baked_free(&g_model_tables.status[i].model);
        mem_free(g_model_tables.status);
    }
    g_model_tables.blocks = nullptr;
    g_model_tables.block_count = 0;
    g_model_tables.formed = nullptr;
    g_model_tables.formed_count = 0;
    g_model_tables.status = nullptr;
    g_model_tables.status_count = 0;
}

bool r_shapes_baked_build(void)
{
    registry_t *reg = shapes_registry_get();
    uint32_t slots = reg ? registry_slot_count(reg) : 0;
    if (!slots)
        return true;
    model_baked_t *table = (model_baked_t *)mem_calloc_q(slots, sizeof(model_baked_t));
    if (!table)
        return false;
    uint32_t baked = 0;
    // Starts at 1, so entry 0 stays zeroed.
    for (uint32_t id = 1; id < slots; id++) {
        const shape_def_t *def = shapes_def_by_id(id);
        if (!def)
            continue;
        if (def->model && model_bake_shape(def->model, def->volume, &table[id]))
            baked++;
        // Only a partly filled shape is floodable: volume 0.5 gives 1, while 0 and 1.0 both give
        // 0. Written after the bake, which presets the record.
        table[id].floodable = def->volume > 0.0f && def->volume < 1.0f ? 1 : 0;
    }
    g_model_tables.shapes = table;
    g_model_tables.shape_count = slots;
    logger_log(LOG_INFO, TABLES_TAG, "Baked %u shape model(s) of %u", baked, slots);
    return true;
}

void r_shapes_baked_destroy(void)
{
    _tables_models_free(g_model_tables.shapes, g_model_tables.shape_count);
    g_model_tables.shapes = nullptr;
    g_model_tables.shape_count = 0;
}

// A block item of a drawable modeled block wears the block's look: a copy of
// its record with quads of its own, and none of the block-only flags.
static bool _tables_item_share(const item_def_t *item, model_baked_t *out)
{
    if (item->kind != ITEM_KIND_BLOCK || !item->block)
        return false;
    uint16_t block = blocks_id_get(item->block);
    const block_def_t *bdef = blocks_def_by_id(block);
    if (!bdef || bdef->kind != BLOCK_KIND_MODELED || block >= g_model_tables.block_count)
        return false;
    const model_baked_t *src = &g_model_tables.blocks[block];
    if (!src->drawable || !src->quad_count)
        return false;
    // The copy needs its own quad array because the block and item tables are freed separately; a
    // shared pointer would be freed twice.
    model_quad_t *quads = (model_quad_t *)mem_alloc_q((size_t)src->quad_count * sizeof(model_quad_t));
    if (!quads)
        return false;
    memcpy(quads, src->quads, (size_t)src->quad_count * sizeof(model_quad_t));
    *out = *src;
    out->quads = quads;
    out->liquid_look = 0;
    out->full_cube = 0;
    out->floodable = 0;
    // The struct copy also brought over the block's alternates. They stay owned by the block
    // record, and model_baked_free on the item would otherwise free them.
    out->wall = nullptr;
    out->ceiling = nullptr;
    return true;
}

// For each item the block's look is tried first, and the item's own model is baked only when there
// is nothing to share, which includes a failed quad allocation.
bool r_item_baked_build(void)
{
    registry_t *reg = items_registry_get();
    uint32_t slots = reg ? registry_slot_count(reg) : 0;
    if (!slots)
        return true;
    model_baked_t *table = (model_baked_t *)mem_calloc_q(slots, sizeof(model_baked_t));
    if (!table)
        return false;
    uint32_t baked = 0;
    for (uint32_t id = 1; id < slots; id++) {
        const item_def_t *def = items_def_by_id((uint16_t)id);
        if (!def)
            continue;
        if (_tables_item_share(def, &table[id])) {
            baked++;
            continue;
        }
        if (def->model && model_bake_item(def->model, def->texture, &table[id])) {
            // An item shows as see-through when it, or the block it places, is not solid. The flag
            // is only raised here, so a value the bake has set is kept.
            bool see_through = !def->solid;
            if (def->kind == ITEM_KIND_BLOCK && def->block) {
                const block_def_t *bdef = blocks_def_get(def->block);
                if (bdef && !bdef->solid)
                    see_through = true;
            }
            if (see_through)
                table[id].see_through = 1;
            baked++;
        }
    }
    g_model_tables.items = table;
    g_model_tables.item_count = slots;
    logger_log(LOG_INFO, TABLES_TAG, "Baked %u loose-item model(s) of %u", baked, slots);
    return true;
}

void r_item_baked_destroy(void)
{
    _tables_models_free(g_model_tables.items, g_model_tables.item_count);
    g_model_tables.items = nullptr;
    g_model_tables.item_count = 0;
}

bool r_block_model_empty(uint16_t block)
{
    if (!g_model_tables.blocks)
        return false;
    // The range test comes first and guards the index: with 300 blocks in the table, id 300
    // returns true without a read.
    return block >= g_model_tables.block_count || !g_model_tables.blocks[block].drawable;
}
