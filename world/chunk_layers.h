// Chunk layers: the sparse per-cell lists of a chunk (awake cells, gas,
// statuses), the strata of a cell, the ambient heat field page and the light
// hints. Physics, block edits, world generation and the client's lighting
// call these on the chunk's writer thread; snapshots answer the reads.
#pragma once

#include <cstdint>
#include <cstring>

#include "world/chunk.h"
#include "world/chunk_rank.h"

// Awake cells (lists sorted by cell index; a NULL chunk reads 0 / false)

// Inline: a cell step reads its six neighbours' entries, and most of those
// reads are answered by the rank index's bits alone.
inline bool chunk_dynamics_get(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out);
inline bool chunk_dynamics_at(const chunk_t *chunk, uint32_t n, chunk_dynamics_t *out);
uint32_t chunk_dynamics_count(const chunk_t *chunk);
// Adds tier bits (0 means 1 | 2), creating the entry when missing; delta and
// kept are overwritten. False for a cell above 0x3ffff or when memory runs out.
inline bool chunk_dynamics_wake(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers);
bool chunk_dynamics_set(chunk_t *chunk, uint32_t cell, float delta, float kept);
// chunk_dynamics_get that also gives the entry's place (CHUNK_DYN_NOWHERE
// when the cell has none), so a wake right after need not search again.
#define CHUNK_DYN_NOWHERE UINT32_MAX
CK_INLINE bool chunk_dynamics_find(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out, uint32_t *place);
// chunk_dynamics_find trying a place found earlier first; place is updated.
inline bool chunk_dynamics_find_at(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out, uint32_t *place);
// chunk_dynamics_wake given the place chunk_dynamics_find gave; a place no
// longer holding the cell (the list was edited since) is searched again.
CK_INLINE bool chunk_dynamics_wake_at(chunk_t *chunk, uint32_t cell, uint32_t place, float delta, float kept,
                                      uint8_t tiers);
// chunk_dynamics_wake keeping a present entry's delta (keep has
// CHUNK_KEEP_DELTA) or kept (CHUNK_KEEP_KEPT) as stored; a new entry takes
// delta and kept. A read of the entry then a wake with what it held, in one search.
#define CHUNK_KEEP_DELTA 1u
#define CHUNK_KEEP_KEPT 2u
inline bool chunk_dynamics_wake_keep(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers,
                                     uint8_t keep);
// Adds x to the delta of entry n (a list position, not a cell).
bool chunk_dynamics_delta_add(chunk_t *chunk, uint32_t n, float x);
bool chunk_dynamics_set_latent(chunk_t *chunk, uint32_t cell, float joules);
// Bookkeeping writes: they change no counter, so they alone never republish.
bool chunk_dynamics_glow_sent_set(chunk_t *chunk, uint32_t cell, uint8_t band);
bool chunk_dynamics_fall_set(chunk_t *chunk, uint32_t cell, uint16_t fall, uint8_t state_a, uint8_t state_b);
bool chunk_dynamics_heat_in_set(chunk_t *chunk, uint32_t cell, uint8_t marker);
// Removes tier bits; the entry goes with its last bit.
void chunk_dynamics_tier_clear(chunk_t *chunk, uint32_t cell, uint8_t tiers);
// chunk_dynamics_tier_clear given a place found earlier, as chunk_dynamics_wake_at.
CK_INLINE void chunk_dynamics_tier_clear_at(chunk_t *chunk, uint32_t cell, uint32_t place, uint8_t tiers);
void chunk_dynamics_clear(chunk_t *chunk, uint32_t cell);
// Mask forms over CHUNK_MASK_WORDS u64 words (cell i is bit i % 64 of word i / 64).
bool chunk_dynamics_wake_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers);
bool chunk_dynamics_tier_clear_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers);
// chunk_dynamics_wake of each of n cells (rising, each once) with its present
// delta (0 for a new entry or a non-finite one) and kept 0, in one merge of
// the list; false for a cell above 0x3ffff or when memory runs out.
bool chunk_dynamics_wake_sorted(chunk_t *chunk, const uint32_t *cells, uint32_t n, uint8_t tiers);
uint32_t chunk_dynamics_tier_count(const chunk_t *chunk, uint8_t tiers);
// Stamp and cursor reads use the lowest bit of tiers; writes set every bit's.
uint64_t chunk_dynamics_tier_stamp_get(const chunk_t *chunk, uint8_t tiers);
void chunk_dynamics_tier_stamp_set(chunk_t *chunk, uint8_t tiers, uint64_t stamp);
uint32_t chunk_dynamics_tier_cursor_get(const chunk_t *chunk, uint8_t tiers);
void chunk_dynamics_tier_cursor_set(chunk_t *chunk, uint8_t tiers, uint32_t cursor);

// Strata

// False, out untouched, for a NULL chunk or out, a cell above 0x3ffff, or a
// cell without strata.
inline bool chunk_strata_get(const chunk_t *chunk, uint32_t cell, chunk_strata_t *out);
// Replaces the cell's strata with the first min(count, 15) runs, keeping the
// block word. False for a top edge outside 1..256 (a stored 0 would read back
// as a full run) or a failed write.
bool chunk_strata_set(chunk_t *chunk, uint32_t cell, const chunk_stratum_t *runs, uint32_t count);

// Gas layer

// Inline, as chunk_dynamics_get.
inline bool chunk_gas_get(const chunk_t *chunk, uint32_t cell, cell_gas_t *out);
uint32_t chunk_gas_count(const chunk_t *chunk);
// Record n in cell order. On a live chunk it first folds the writer's pending
// edits into the page, so only the writer calls it there.
bool chunk_gas_at(const chunk_t *chunk, uint32_t n, cell_gas_t *out);
// Sets the cell's gas from up to 255 pairs: zero species and amounts skipped,
// repeats summed (a sum saturating at 0xfff0, a lone amount kept). A fifth species fails the call with
// the chunk unchanged. No species left removes the record.
bool chunk_gas_set(chunk_t *chunk, uint32_t cell, const cell_gas_species_t *pairs, uint32_t count);
bool chunk_gas_vacuum_set(chunk_t *chunk, uint32_t cell, bool on);

// Status layer

// Zeroes out first; false when the cell has no statuses.
bool chunk_status_get(const chunk_t *chunk, uint32_t cell, status_list_t *out);
// NULL or an empty list removes the entry. Keeps the frozen count and the
// cell's integrity bits in line.
bool chunk_status_set(chunk_t *chunk, uint32_t cell, const status_list_t *list);
uint32_t chunk_status_count(const chunk_t *chunk);
bool chunk_status_at(const chunk_t *chunk, uint32_t n, chunk_cell_status_t *out);
inline uint32_t chunk_frozen_count(const chunk_t *chunk);

// Ambient heat field page

const chunk_field_page_t *chunk_field_get(const chunk_t *chunk);
// The page made writable (a new zeroed one when absent); NULL when memory runs out.
chunk_field_page_t *chunk_field_edit(chunk_t *chunk);
void chunk_field_clear(chunk_t *chunk);

// Light hints

// Any palette entry (used or not) naming a block with luminosity above 0.
bool chunk_has_luminous_block(const chunk_t *chunk);
// Awake cells or statuses present, else chunk_has_luminous_block.
bool chunk_has_emitter_hint(const chunk_t *chunk);

// The inline reads. A long list's rank index answers the awake and gas
// reads; the rest, and any cell in a side list, go to the out-of-line search.

// The reserved byte of a gas record dropped in place, still in the page.
#define CK_GAS_DEAD 1

inline bool chunk_strata_get(const chunk_t *chunk, uint32_t cell, chunk_strata_t *out) {
    if (!chunk || !out || cell > CHUNK_CELL_MAX) return false;
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
    if (!entry->strata_count) return false;
    out->cell = cell;
    out->count = entry->strata_count;
    memcpy(out->runs, entry->strata, sizeof(out->runs));
    return true;
}

inline uint32_t chunk_frozen_count(const chunk_t *chunk) { return chunk ? chunk->frozen_count : 0; }

bool ck_dynamics_get_search(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out);
bool ck_gas_get_search(const chunk_t *chunk, uint32_t cell, cell_gas_t *out);
bool ck_dynamics_at_search(const chunk_t *chunk, uint32_t n, chunk_dynamics_t *out);

// A page entry dropped in place (no tier bits): readers by cell step over it.
inline bool ck_dynamics_dropped(const chunk_dynamics_t *entry) { return !entry->tiers; }

// Without a side list, position n is the page's; with one, a position inside
// the stretch between side entries the writer's last read kept (the list
// unchanged since) is the page's, shifted by the side entries before it.
inline bool chunk_dynamics_at(const chunk_t *chunk, uint32_t n, chunk_dynamics_t *out) {
    if (!chunk) return false;
    const uint32_t pending = chunk->dynamics_pending_count;
    if (chunk->dynamics_dead) return ck_dynamics_at_search(chunk, n, out);
    if (!pending) {
        if (n >= chunk->dynamics_count) return false;
        if (out) *out = chunk->dynamics[chunk->dynamics_front + n];
        return true;
    }
    if (chunk->dynamics_nth_changes == chunk->changes && chunk->dynamics_nth_pending == pending &&
        n >= chunk->dynamics_nth_from && n < chunk->dynamics_nth_to && n < chunk->dynamics_count + pending) {
        if (out) *out = chunk->dynamics[chunk->dynamics_front + n - chunk->dynamics_nth_before];
        return true;
    }
    return ck_dynamics_at_search(chunk, n, out);
}

inline bool chunk_dynamics_get(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out) {
    const chunk_rank_t *rank = chunk ? chunk->dynamics_rank : nullptr;
    if (rank && cell <= CHUNK_CELL_MAX) {
        if (chunk_rank_has(rank, cell)) {
            const chunk_dynamics_t *entry = &chunk->dynamics[chunk->dynamics_front + chunk_rank_place(rank, cell)];
            if (ck_dynamics_dropped(entry)) return false;
            if (out) *out = *entry;
            return true;
        }
        if (!chunk_rank_aside_has(rank, cell)) return false;
    }
    return ck_dynamics_get_search(chunk, cell, out);
}

// A place is a page position, or with this bit set a side run's number
// (shifted by CK_DYN_RUN_SHIFT) and a position in that run.
#define CK_DYN_ASIDE 0x80000000u
#define CK_DYN_RUN_SHIFT 24

bool ck_dynamics_find_search(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out, uint32_t *place);

CK_INLINE bool chunk_dynamics_find(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out, uint32_t *place) {
    const chunk_rank_t *rank = chunk ? chunk->dynamics_rank : nullptr;
    if (rank && cell <= CHUNK_CELL_MAX) {
        if (chunk_rank_has(rank, cell)) {
            const uint32_t at = chunk_rank_place(rank, cell);
            const chunk_dynamics_t *entry = &chunk->dynamics[chunk->dynamics_front + at];
            if (ck_dynamics_dropped(entry)) {
                *place = CHUNK_DYN_NOWHERE;
                return false;
            }
            if (out) *out = *entry;
            *place = at;
            return true;
        }
        if (!chunk_rank_aside_has(rank, cell)) {
            *place = CHUNK_DYN_NOWHERE;
            return false;
        }
    }
    return ck_dynamics_find_search(chunk, cell, out, place);
}

// Only a page place is tried inline; a side-list cell is searched.
inline bool chunk_dynamics_find_at(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out, uint32_t *place) {
    if (chunk && *place < chunk->dynamics_count) {
        const chunk_dynamics_t *entry = &chunk->dynamics[chunk->dynamics_front + *place];
        if (entry->cell == cell && !ck_dynamics_dropped(entry)) {
            if (out) *out = *entry;
            return true;
        }
    }
    return chunk_dynamics_find(chunk, cell, out, place);
}

// The wakes, inline for their common case: the cell's entry already in a
// page its writer alone holds, where only delta, kept and tiers change. The
// rest (a new entry, a side-list entry, a shared page) goes out of line,
// whole: a piece of it inlined made the common case save and restore
// registers on every call.
__attribute__((noinline)) bool ck_dynamics_wake_search(chunk_t *chunk, uint32_t cell, uint32_t place, float delta,
                                                       float kept, uint8_t tiers);
bool ck_dynamics_wake_keep_search(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers, uint8_t keep);

// The page entry of a listed cell when the page may be written in place, else NULL.
inline chunk_dynamics_t *ck_dynamics_in_place(chunk_t *chunk, uint32_t cell) {
    const chunk_rank_t *rank = chunk ? chunk->dynamics_rank : nullptr;
    if (!rank || cell > CHUNK_CELL_MAX || !chunk_rank_has(rank, cell) || ck_page_shared(chunk->dynamics)) return nullptr;
    chunk_dynamics_t *entry = &chunk->dynamics[chunk->dynamics_front + chunk_rank_place(rank, cell)];
    return ck_dynamics_dropped(entry) ? nullptr : entry;
}

// Adds by to the chunk's count of each tier in bits.
inline void ck_tier_counts_add(chunk_t *chunk, uint8_t bits, int32_t by) {
    for (uint32_t b = 0; b < 4; b++)
        if (bits & (1u << b)) chunk->tier_counts[b] += (uint32_t)by;
}

inline void ck_dynamics_rewake(chunk_t *chunk, chunk_dynamics_t *entry, float delta, float kept, uint8_t tiers) {
    tiers &= CHUNK_TIER_ALL;
    if (!tiers) tiers = CHUNK_TIER_MOTION | CHUNK_TIER_HEAT;
    entry->delta = delta;
    entry->kept = kept;
    const uint8_t added = (uint8_t)(tiers & ~entry->tiers);
    if (added) {
        ck_tier_counts_add(chunk, added, 1);
        entry->tiers |= tiers;
    }
    chunk->changes++;
}

inline bool chunk_dynamics_wake(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers) {
    chunk_dynamics_t *entry = ck_dynamics_in_place(chunk, cell);
    if (!entry) return ck_dynamics_wake_search(chunk, cell, CHUNK_DYN_NOWHERE, delta, kept, tiers);
    ck_dynamics_rewake(chunk, entry, delta, kept, tiers);
    return true;
}

CK_INLINE bool chunk_dynamics_wake_at(chunk_t *chunk, uint32_t cell, uint32_t place, float delta, float kept,
                                      uint8_t tiers) {
    if (chunk && place < chunk->dynamics_count) {
        chunk_dynamics_t *entry = &chunk->dynamics[chunk->dynamics_front + place];
        if (entry->cell == cell && !ck_dynamics_dropped(entry) && !ck_page_shared(chunk->dynamics)) {
            ck_dynamics_rewake(chunk, entry, delta, kept, tiers);
            return true;
        }
    }
    return ck_dynamics_wake_search(chunk, cell, place, delta, kept, tiers);
}

inline bool chunk_dynamics_wake_keep(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers,
                                     uint8_t keep) {
    chunk_dynamics_t *entry = ck_dynamics_in_place(chunk, cell);
    if (!entry) return ck_dynamics_wake_keep_search(chunk, cell, delta, kept, tiers, keep);
    ck_dynamics_rewake(chunk, entry, (keep & CHUNK_KEEP_DELTA) ? entry->delta : delta,
                       (keep & CHUNK_KEEP_KEPT) ? entry->kept : kept, tiers);
    return true;
}

__attribute__((noinline)) void ck_dynamics_tier_clear_search(chunk_t *chunk, uint32_t cell, uint32_t place,
                                                            uint8_t tiers);

// Inline for its common case: a page entry its writer alone holds keeping
// some tier bit; the rest (a side entry, a shared page, the last bit going,
// a place that moved) goes out of line.
CK_INLINE void chunk_dynamics_tier_clear_at(chunk_t *chunk, uint32_t cell, uint32_t place, uint8_t tiers) {
    if (chunk && place < chunk->dynamics_count) {
        chunk_dynamics_t *entry = &chunk->dynamics[chunk->dynamics_front + place];
        if (entry->cell == cell) {
            if (!(entry->tiers & tiers)) return;
            if ((entry->tiers & ~tiers & CHUNK_TIER_ALL) && !ck_page_shared(chunk->dynamics)) {
                ck_tier_counts_add(chunk, (uint8_t)(entry->tiers & tiers), -1);
                entry->tiers &= (uint8_t)~tiers;
                chunk->changes++;
                return;
            }
        }
    }
    ck_dynamics_tier_clear_search(chunk, cell, place, tiers);
}

inline bool chunk_gas_get(const chunk_t *chunk, uint32_t cell, cell_gas_t *out) {
    const chunk_rank_t *rank = chunk ? chunk->gas_rank : nullptr;
    if (rank && cell <= CHUNK_CELL_MAX) {
        if (chunk_rank_has(rank, cell)) {
            const cell_gas_t *record = &chunk->gas[chunk_rank_place(rank, cell)];
            if (record->reserved == CK_GAS_DEAD) return false;
            if (out) *out = *record;
            return true;
        }
        if (!chunk_rank_aside_has(rank, cell)) return false;
    }
    return ck_gas_get_search(chunk, cell, out);
}
