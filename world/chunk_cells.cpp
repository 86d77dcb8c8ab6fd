// Chunk cells by world position: split the position, look the chunk up,
// forward to the chunk operation.
#include "world/chunk_cells.h"

#include <cstring>

#include "engine/platform.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"
#include "world/chunk_store_cache.h"

// Lets callers edit and read single cells by world coordinates, without handling chunks or cell
// indices themselves. Most calls go through chunk_store_cell_chunk, which yields the chunk pointer
// and the cell's index inside it, and then hand both to the chunk-level function for the dynamics,
// strata, gas, status or block entity data. Single-status edits are built on the whole-list calls:
// read the list, change a local copy, write it back. No state is kept here between calls, so
// whatever serialises the store has to cover such a sequence from start to end.
bool chunk_store_block_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t word) {
    chunk_t *chunk = chunk_store_cached(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    // chunk_block_set takes three local coordinates instead of a cell index, so the position is
    // split here and chunk_store_cell_chunk is not used.
    return chunk_block_set(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z), word);
}

bool chunk_store_dynamics_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float kept) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    // The && keeps the chunk call from running on a NULL chunk. A false result therefore covers
    // both an unloaded chunk and a refusal by chunk_dynamics_set, and the caller cannot tell which
    // it was.
    return chunk && chunk_dynamics_set(chunk, cell, delta, kept);
}

bool chunk_store_dynamics_wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float kept,
                               uint8_t tiers) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_wake(chunk, cell, delta, kept, tiers);
}

// place goes with the cell it was looked up for: take it from chunk_store_dynamics_find at the
// same x, y, z. That lookup reports CHUNK_DYN_NOWHERE when the chunk is not loaded.
bool chunk_store_dynamics_wake_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t place, float delta,
                                  float kept, uint8_t tiers) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_wake_at(chunk, cell, place, delta, kept, tiers);
}

bool chunk_store_dynamics_wake_keep(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float kept,
                                    uint8_t tiers, uint8_t keep) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_wake_keep(chunk, cell, delta, kept, tiers, keep);
}

// Returns nothing, so a clear on an unloaded chunk is dropped silently.
void chunk_store_dynamics_tier_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    if (chunk) chunk_dynamics_tier_clear(chunk, cell, tiers);
}

void chunk_store_dynamics_tier_clear_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t place,
                                        uint8_t tiers) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    if (chunk) chunk_dynamics_tier_clear_at(chunk, cell, place, tiers);
}

bool chunk_store_dynamics_set_latent(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float joules) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_set_latent(chunk, cell, joules);
}

bool chunk_store_dynamics_glow_sent_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t band) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_glow_sent_set(chunk, cell, band);
}

bool chunk_store_dynamics_heat_in_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t marker) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_heat_in_set(chunk, cell, marker);
}

bool chunk_store_dynamics_fall_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fall,
                                   uint8_t state_a, uint8_t state_b) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_fall_set(chunk, cell, fall, state_a, state_b);
}

void chunk_store_dynamics_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    if (chunk) chunk_dynamics_clear(chunk, cell);
}

// When the chunk is not loaded, out is left as it was, unlike in chunk_store_status_list_get.
// Check the result before reading out.
bool chunk_store_strata_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_strata_t *out) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_strata_get(chunk, cell, out);
}

// Each run gives its top edge, not its thickness: above a block run that ends at 128, a stratum
// with top 192 is 64 thick.
bool chunk_store_strata_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const chunk_stratum_t *runs,
                            uint32_t count) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_strata_set(chunk, cell, runs, count);
}

bool chunk_store_gas_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_gas_species_t *pairs,
                         uint32_t count) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_gas_set(chunk, cell, pairs, count);
}

bool chunk_store_gas_vacuum_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, bool on) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_gas_vacuum_set(chunk, cell, on);
}

bool chunk_store_status_list_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, status_list_t *out) {
    // Done before the lookup, so a caller that ignores the result still holds an empty list and
    // not stack garbage. chunk_store_status_set relies on this.
    if (out) memset(out, 0, sizeof(*out));
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_status_get(chunk, cell, out);
}

bool chunk_store_status_list_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const status_list_t *list) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_status_set(chunk, cell, list);
}

// Physics asks this for most cells it steps, so it reads the status in place
// instead of copying the cell's whole list.
bool chunk_store_status_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t id, status_entry_t *out) {
    // Clearing comes before the early returns, so out never carries an old entry when the answer
    // is false.
    if (out) memset(out, 0, sizeof(*out));
    if (!id) return false;
    uint32_t cell;
    const chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    const chunk_cell_status_t *statuses = chunk ? ck_status_find(chunk, cell) : NULL;
    if (!statuses) return false;
    const status_entry_t *entry = status_list_find_const(&statuses->list, id);
    if (!entry) return false;
    // The entry is copied out, so the caller holds no pointer into the chunk's own list.
    if (out) *out = *entry;
    return true;
}

bool chunk_store_status_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, status_entry_t entry) {
    if (!entry.status) return false;
    status_list_t list;
    // The result is ignored on purpose: a failed read on an unloaded chunk leaves a zeroed list to
    // build on, and the write below then returns false for that chunk.
    chunk_store_status_list_get(store, x, y, z, &list);
    // A list that cannot take the entry stops here, before the write, so the cell's stored
    // statuses stay as they were.
    if (!status_list_set(&list, entry)) return false;
    return chunk_store_status_list_set(store, x, y, z, &list);
}

bool chunk_store_status_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t id) {
    if (!id) return false;
    status_list_t list;
    if (!chunk_store_status_list_get(store, x, y, z, &list)) return false;
    // An id that is not in the list ends the call without a write, so the chunk is not altered for
    // nothing.
    if (!status_list_remove(&list, id)) return false;
    return chunk_store_status_list_set(store, x, y, z, &list);
}

block_entity_t *chunk_store_block_entity_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk ? chunk_block_entity_get(chunk, cell) : NULL;
}

bool chunk_store_block_entity_put(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const block_entity_t *entity) {
    if (!entity) return false;
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    block_entity_t copy = *entity;
    // cell is valid even when chunk is NULL, because chunk_store_cell_chunk fills it before the
    // lookup. The index goes into the copy, since the caller's record is const.
    copy.cell = cell;
    if (!chunk) {
        // The call takes over the payload even when it fails here, so the caller must not use or
        // free it afterwards. Only the NULL entity case above takes nothing.
        ck_entity_free(&copy);
        return false;
    }
    return chunk_block_entity_put(chunk, &copy);
}

bool chunk_store_block_entity_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_block_entity_remove(chunk, cell);
}

void chunk_store_block_entity_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    if (chunk) chunk_block_entity_touch(chunk, cell);
}

void chunk_store_block_entity_awake_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, bool awake) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    // The chunk call wants the record itself and not a cell index, hence the lookup in the same
    // chunk first.
    if (chunk) chunk_block_entity_awake_set(chunk, chunk_block_entity_get(chunk, cell), awake);
}

uint32_t chunk_store_cell_runs_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                                   chunk_cell_run_t out[CHUNK_RUNS_MAX]) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    if (!chunk || !out) return 0;
    uint32_t n = 0;
    uint64_t word = chunk_block_get(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell));
    // A block id of 0 adds no run, so the strata then start at out[0]. With a block run and two
    // strata, the result is three runs, the block's at out[0].
    if (block_word_id(word)) out[n++] = {block_word_id(word), block_word_top(word), block_word_phase(word)};
    chunk_strata_t strata;
    if (chunk_strata_get(chunk, cell, &strata))
        for (uint32_t i = 0; i < strata.count && n < CHUNK_RUNS_MAX; i++) out[n++] = strata.runs[i];
    return n;
}

void chunk_store_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    chunk_touch(chunk, cell);
}
