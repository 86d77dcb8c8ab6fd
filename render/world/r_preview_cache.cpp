// Preview picture tables: see r_preview_cache.h.
#include "render/world/r_preview_cache.h"

#include <cstring>

#include "engine/platform.h"

// Hands out picture slots from a table that is made on first use and doubles as ids arrive, and
// rations renders per time window. r_preview_cache_slot looks an id up in rows, gives an unseen id
// the next free row and indexes slots by row * variants + variant. Growing moves the slots to a
// new block, so a slot pointer holds only until a call that may add a row. A made cache keeps its
// id_count and variants until r_preview_cache_free, which is why r_preview_cache_fits compares
// both.
bool r_preview_cache_fits(const r_preview_cache_t *cache, uint32_t id_count, uint32_t variants)
{
    if (!cache->rows)
        return true;
    return cache->id_count == id_count && cache->variants == variants;
}

static bool _preview_cache_make(r_preview_cache_t *cache, uint32_t id_count, uint32_t variants)
{
    const uint32_t capacity = 16;
    auto *rows = (uint16_t *)mem_alloc((size_t)id_count * sizeof(uint16_t));
    auto *slots = (r_preview_slot_t *)mem_calloc((size_t)capacity * variants, sizeof(r_preview_slot_t));
    if (!rows || !slots) {
        mem_free(rows);
        mem_free(slots);
        return false;
    }
    for (uint32_t i = 0; i < id_count; i++)
        rows[i] = R_PREVIEW_ROW_NONE;
    cache->rows = rows;
    cache->slots = slots;
    cache->slot_count = capacity * variants;
    cache->variants = variants;
    cache->id_count = id_count;
    cache->rows_used = 0;
    cache->row_capacity = capacity;
    return true;
}

static bool _preview_cache_grow(r_preview_cache_t *cache)
{
    uint32_t capacity = cache->row_capacity * 2;
    // Doubling from 16 reaches 32768 and then 65536, which is cut to 65535: the last row is 65534
    // and never equals R_PREVIEW_ROW_NONE.
    if (capacity > R_PREVIEW_ROWS_MAX)
        capacity = R_PREVIEW_ROWS_MAX;
    auto *slots = (r_preview_slot_t *)mem_calloc((size_t)capacity * cache->variants, sizeof(r_preview_slot_t));
    if (!slots)
        return false;
    // The variant count stays the same, so old slots keep their index and their handles; the new
    // tail is zero, meaning empty.
    memcpy(slots, cache->slots, (size_t)cache->slot_count * sizeof(r_preview_slot_t));
    mem_free(cache->slots);
    cache->slots = slots;
    cache->slot_count = capacity * cache->variants;
    cache->row_capacity = capacity;
    return true;
}

r_preview_slot_t *r_preview_cache_slot(r_preview_cache_t *cache, uint32_t id_count, uint32_t variants, uint32_t id,
                                       uint32_t variant)
{
    if (id >= id_count || variants == 0)
        return nullptr;
    if (!cache->rows && !_preview_cache_make(cache, id_count, variants))
        return nullptr;
    if (id >= cache->id_count)
        return nullptr;
    if (variant >= cache->variants)
        variant = 0;
    uint32_t row = cache->rows[id];
    if (row == R_PREVIEW_ROW_NONE) {
        if (cache->rows_used >= R_PREVIEW_ROWS_MAX)
            return nullptr;
        if (cache->rows_used == cache->row_capacity && !_preview_cache_grow(cache))
            return nullptr;
        // Counted only after growth worked, so a failed call leaves the id without a row and can
        // be tried again.
        row = cache->rows_used++;
        cache->rows[id] = (uint16_t)row;
    }
    return &cache->slots[(size_t)row * cache->variants + variant];
}

void r_preview_cache_free(r_preview_cache_t *cache)
{
    mem_free(cache->slots);
    mem_free(cache->rows);
    *cache = {};
}

bool r_preview_budget_take(r_preview_budget_t *budget, uint64_t now_ms)
{
    // A clock behind window_ms starts a new window instead of wrapping the unsigned difference.
    // With a window opened at 100, a second call at 107 is counted, a third at 107 is refused and
    // one at 108 opens the next window.
    if (budget->renders > 0 && now_ms >= budget->window_ms && now_ms - budget->window_ms < R_PREVIEW_WINDOW_MS) {
        if (budget->renders >= R_PREVIEW_WINDOW_RENDERS)
            return false;
        budget->renders++;
        return true;
    }
    budget->window_ms = now_ms;
    budget->renders = 1;
    return true;
}
