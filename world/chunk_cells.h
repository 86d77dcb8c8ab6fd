// Chunk cells by world position: the layer through which block edits,
// physics, the world service and the client reach single cells of a chunk
// store. Each call looks its chunk up (cheap through the store's per-thread
// cache) and answers 0 / false / nothing when the chunk is not loaded. The
// caller is the store's writer or holds the lock that serialises it.
#pragma once

#include <cstdint>

#include "content/block_entities.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "world/chunk_store.h"

// One matter run of a cell: its top is a cumulative edge 1..256, not a thickness.
typedef chunk_stratum_t chunk_cell_run_t;

// The reads physics makes per neighbour are inline (defined below).
inline uint64_t chunk_store_block_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_block_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t word);

inline bool chunk_store_dynamics_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_dynamics_t *out);
bool chunk_store_dynamics_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float kept);
bool chunk_store_dynamics_wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float kept,
                               uint8_t tiers);
// The chunk forms of chunk_dynamics_find, _wake_at and _wake_keep.
inline bool chunk_store_dynamics_find(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_dynamics_t *out,
                                      uint32_t *place);
bool chunk_store_dynamics_wake_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t place, float delta,
                                  float kept, uint8_t tiers);
bool chunk_store_dynamics_wake_keep(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float kept,
                                    uint8_t tiers, uint8_t keep);
void chunk_store_dynamics_tier_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers);
void chunk_store_dynamics_tier_clear_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t place,
                                        uint8_t tiers);
bool chunk_store_dynamics_set_latent(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float joules);
bool chunk_store_dynamics_glow_sent_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t band);
bool chunk_store_dynamics_heat_in_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t marker);
bool chunk_store_dynamics_fall_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fall,
                                   uint8_t state_a, uint8_t state_b);
void chunk_store_dynamics_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z);

bool chunk_store_strata_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_strata_t *out);
bool chunk_store_strata_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const chunk_stratum_t *runs,
                            uint32_t count);

inline bool chunk_store_gas_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_gas_t *out);
bool chunk_store_gas_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_gas_species_t *pairs,
                         uint32_t count);
bool chunk_store_gas_vacuum_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, bool on);

// Zeroes out (when given) even when the chunk is not loaded.
bool chunk_store_status_list_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, status_list_t *out);
bool chunk_store_status_list_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const status_list_t *list);
// One status of a cell; out (when given) is zeroed first. False for id 0.
bool chunk_store_status_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t id, status_entry_t *out);
// Sets or replaces one status; false for id 0, an unloaded chunk or a seventh status.
bool chunk_store_status_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, status_entry_t entry);
// False when there was nothing to clear.
bool chunk_store_status_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t id);

block_entity_t *chunk_store_block_entity_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Sets the record's cell from the position; an unloaded chunk destroys the payload.
bool chunk_store_block_entity_put(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const block_entity_t *entity);
bool chunk_store_block_entity_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
void chunk_store_block_entity_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
void chunk_store_block_entity_awake_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, bool awake);

// The cell's matter bottom first: the block word's run (when its id is not 0)
// then the strata; returns how many of the 16 were written.
uint32_t chunk_store_cell_runs_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                                   chunk_cell_run_t out[CHUNK_RUNS_MAX]);
// Marks the cell changed (revision, change counter, dirty brick) without changing it.
void chunk_store_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z);

// The chunk of a world cell through the store's per-thread cache (NULL when
// not loaded) and the cell's index in it.
inline chunk_t *chunk_store_cell_chunk(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t *cell) {
    *cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    return chunk_store_cached(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
}

inline uint64_t chunk_store_block_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    uint32_t cell;
    const chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk ? ck_block_word(chunk, cell) : 0;
}

inline bool chunk_store_dynamics_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_dynamics_t *out) {
    uint32_t cell;
    const chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_dynamics_get(chunk, cell, out);
}

inline bool chunk_store_dynamics_find(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_dynamics_t *out,
                                      uint32_t *place) {
    uint32_t cell;
    const chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    if (chunk) return chunk_dynamics_find(chunk, cell, out, place);
    *place = CHUNK_DYN_NOWHERE;
    return false;
}

inline bool chunk_store_gas_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_gas_t *out) {
    uint32_t cell;
    const chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return chunk && chunk_gas_get(chunk, cell, out);
}
