// Chunk: one 64 x 64 x 64 cube of cells kept as a palette of distinct cell
// contents plus a per-cell index, with reference-counted copy-on-write pages
// so that snapshots share them instead of copying. Block edits, world
// generation, physics, the chunk codec and the chunk store build on it.
// A chunk has no lock: its one writer owns it or holds the store's edit lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/status_list.h"
#include "world/chunk_pack.h"

#define CHUNK_SIZE 64
#define CHUNK_CELLS 262144u
#define CHUNK_CELL_MAX 0x3ffffu
#define CHUNK_STRATA_MAX 15
#define CHUNK_RUNS_MAX 16
#define CHUNK_PALETTE_MAX 65535u
#define CHUNK_PALETTE_FULL 0xffffu // what interning answers when no entry can be added
#define CHUNK_BRICKS 64
#define CHUNK_GAS_SPECIES_MAX 4
#define CHUNK_GAS_AMOUNT_MAX 0xfff0u
#define CHUNK_MASK_WORDS 4096 // u64 words of a cell mask, one bit per cell index

// Block word bit fields.
#define BLOCK_WORD_INTEGRITY_SHIFT 43
#define BLOCK_WORD_INTEGRITY_CLEAR 0xfff807ffffffffffull
#define BLOCK_WORD_FILL_SHIFT 51
#define BLOCK_WORD_PAINT_SHIFT 30
#define BLOCK_WORD_MULTIBLOCK (1ull << 61)
#define BLOCK_WORD_SNAP (1ull << 29)

enum {
    CHUNK_PHASE_SOLID = 0,
    CHUNK_PHASE_LIQUID = 1,
    CHUNK_PHASE_GAS = 2,
};

// Tier bits of an awake cell.
enum {
    CHUNK_TIER_MOTION = 1,
    CHUNK_TIER_HEAT = 2,
    CHUNK_TIER_UNUSED = 4,
    CHUNK_TIER_GAS = 8,
    CHUNK_TIER_ALL = 15,
};

// World positions the 21-bit position keys of physics and block edits tell
// apart: -1,048,576 .. 1,048,575 on every axis. Cells beyond are refused.
#define CHUNK_WORLD_LIMIT 1048576
// Whether the 16 palette indices at row (a run of cells along x) are all one.
inline bool chunk_index_row16_uniform(const uint16_t *row) {
    uint64_t w[4];
    __builtin_memcpy(w, row, sizeof w);
    const uint64_t want = (uint64_t)row[0] * 0x0001000100010001ull;
    return ((w[0] ^ want) | (w[1] ^ want) | (w[2] ^ want) | (w[3] ^ want)) == 0;
}

inline bool chunk_world_pos_ok(int32_t x, int32_t y, int32_t z) {
    return x >= -CHUNK_WORLD_LIMIT && x < CHUNK_WORLD_LIMIT && y >= -CHUNK_WORLD_LIMIT && y < CHUNK_WORLD_LIMIT &&
           z >= -CHUNK_WORLD_LIMIT && z < CHUNK_WORLD_LIMIT;
}

// Block word accessors. The fill reads 0 as 256 (a full cell).
inline uint16_t block_word_id(uint64_t w) { return (uint16_t)(w & 0xffff); }
inline uint8_t block_word_shape(uint64_t w) { return (uint8_t)((w >> 16) & 0xff); }
inline uint8_t block_word_orientation(uint64_t w) { return (uint8_t)((w >> 24) & 0x1f); }
inline bool block_word_snap(uint64_t w) { return (w & BLOCK_WORD_SNAP) != 0; }
inline uint16_t block_word_paint(uint64_t w) { return (uint16_t)((w >> BLOCK_WORD_PAINT_SHIFT) & 0x1fff); }
inline uint8_t block_word_integrity(uint64_t w) { return (uint8_t)((w >> BLOCK_WORD_INTEGRITY_SHIFT) & 0xff); }
inline uint16_t block_word_top(uint64_t w) {
    uint16_t fill = (uint16_t)((w >> BLOCK_WORD_FILL_SHIFT) & 0xff);
    return fill ? fill : 256;
}
inline bool block_word_multiblock(uint64_t w) { return (w & BLOCK_WORD_MULTIBLOCK) != 0; }
inline uint8_t block_word_phase(uint64_t w) { return (uint8_t)(w >> 62); }
// A word with the given fields; fill is a top edge 1..256 (256 stored as 0).
inline uint64_t block_word_make(uint16_t id, uint8_t shape, uint8_t orientation, uint8_t phase, uint16_t top) {
    return (uint64_t)id | ((uint64_t)shape << 16) | ((uint64_t)(orientation & 0x1f) << 24) |
           ((uint64_t)(top & 0xff) << BLOCK_WORD_FILL_SHIFT) | ((uint64_t)(phase & 3) << 62);
}
inline uint64_t block_word_with_paint(uint64_t w, uint16_t paint) {
    return (w & ~(0x1fffull << BLOCK_WORD_PAINT_SHIFT)) | ((uint64_t)(paint & 0x1fff) << BLOCK_WORD_PAINT_SHIFT);
}
inline uint64_t block_word_with_top(uint64_t w, uint16_t top) {
    return (w & ~(0xffull << BLOCK_WORD_FILL_SHIFT)) | ((uint64_t)(top & 0xff) << BLOCK_WORD_FILL_SHIFT);
}

// Cell index and bricks.
inline uint32_t chunk_cell_index(uint32_t x, uint32_t y, uint32_t z) { return x + z * 64 + y * 4096; }
inline uint32_t chunk_cell_x(uint32_t cell) { return cell & 63; }
inline uint32_t chunk_cell_z(uint32_t cell) { return (cell >> 6) & 63; }
inline uint32_t chunk_cell_y(uint32_t cell) { return cell >> 12; }
inline uint32_t chunk_brick_of(uint32_t x, uint32_t y, uint32_t z) { return (y / 16) * 16 + (z / 16) * 4 + x / 16; }
// Floor division of a world coordinate into its chunk coordinate and local 0..63.
inline int32_t chunk_coord_of(int32_t world) { return world >> 6; }
inline uint32_t chunk_local_of(int32_t world) { return (uint32_t)world & 63; }

// One matter run above the primary one; top is a cumulative edge 1..256.
struct chunk_stratum_t {
    uint16_t block;
    uint16_t top;
    uint8_t phase;
};

// A palette entry: one distinct cell content.
struct chunk_cell_desc_t {
    uint64_t word;
    uint8_t strata_count;
    chunk_stratum_t strata[CHUNK_STRATA_MAX];
};

// The strata of one cell as they cross interfaces.
struct chunk_strata_t {
    uint32_t cell;
    uint8_t count;
    chunk_stratum_t runs[CHUNK_STRATA_MAX];
};

// An awake cell.
struct chunk_dynamics_t {
    uint32_t cell;
    float delta;  // kelvin above ambient
    float kept;
    float latent; // joules banked toward a phase boundary
    uint8_t tiers;
    uint8_t glow_sent;
    uint16_t fall;
    uint8_t fall_a;
    uint8_t fall_b;
    uint8_t heat_in;
};

struct cell_gas_species_t {
    uint16_t block;
    uint16_t amount; // gas units
};

// Gas beside a cell's matter; count 0 marks a vacuum.
struct cell_gas_t {
    uint32_t cell;
    uint8_t count;
    uint8_t reserved;
    cell_gas_species_t species[CHUNK_GAS_SPECIES_MAX];
};

// A record's species in use (block and amount each) as two words, zero past
// its count, for keying memos on a mix; count at most CHUNK_GAS_SPECIES_MAX.
static_assert(sizeof(cell_gas_species_t) * CHUNK_GAS_SPECIES_MAX == 2 * sizeof(uint64_t),
              "a record's species fill two words");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the masks keep the low bytes first");
inline void chunk_gas_species_words(const cell_gas_t *gas, uint64_t out[2]) {
    static const uint64_t k_mask[CHUNK_GAS_SPECIES_MAX + 1][2] = {
        {0, 0}, {0xffffffffull, 0}, {~0ull, 0}, {~0ull, 0xffffffffull}, {~0ull, ~0ull}};
    __builtin_memcpy(out, gas->species, 2 * sizeof(uint64_t));
    out[0] &= k_mask[gas->count][0];
    out[1] &= k_mask[gas->count][1];
}

struct chunk_cell_status_t {
    uint32_t cell;
    status_list_t list;
};

// One brick of the ambient heat field; pools are air then matter.
struct chunk_field_brick_t {
    float energy_air;
    float energy_matter;
    float cap_air;
    float cap_matter;
    float offset_air;
    float offset_matter;
    float applied_air;
    float applied_matter;
    float conductivity;
    uint16_t mixed_faces;
    uint16_t sky_air;
    uint16_t sky_matter;
    uint16_t up_faces[3][2]; // per axis: air, matter
    uint16_t age;
    float sent_air;
    float sent_matter;
    uint16_t down_faces[3][2];
    uint8_t stats_valid;
    uint32_t stats_tick;
};

struct chunk_field_page_t {
    uint64_t active_mask;
    uint64_t sent_mask;
    chunk_field_brick_t bricks[CHUNK_BRICKS];
};

// A block entity as its chunk keeps it. The payload is the type's instance,
// or for a type this process does not know, a copy of the saved bytes.
struct block_entity_t {
    uint32_t cell;
    uint16_t type_id;      // 0: type not registered, payload opaque
    const char *type_name; // interned
    uint8_t awake;
    uint16_t face_modes; // two bits per face
    const char *pattern; // interned multiblock pattern, or NULL
    uint8_t rotation;
    int32_t master_x;
    int32_t master_y;
    int32_t master_z;
    uint32_t opaque_length;
    void *payload;
};

struct chunk_snapshot_t;
struct chunk_rank_t;

// One remembered block-word write: a cell of palette entry from, given the
// word (integrity bits included), takes entry to_plus1 - 1; 0 is unused.
struct chunk_palette_memo_t {
    uint64_t word;
    uint32_t from;
    uint32_t to_plus1;
};
#define CHUNK_PALETTE_MEMO 8
// Side runs of a long awake list.
#define CHUNK_DYN_RUNS 3

// Pages (palette, index, dynamics, gas, status, field, blob) are shared with
// snapshots by reference count and copied before the writer changes them.
struct chunk_t {
    int32_t x, y, z;
    chunk_cell_desc_t *palette;
    uint16_t palette_count;
    uint16_t palette_capacity;
    uint16_t *indices; // NULL: uniform, every cell is entry 0
    uint32_t revision;
    uint64_t dirty_bricks; // atomic
    chunk_dynamics_t *dynamics;
    uint32_t dynamics_count;
    uint32_t dynamics_capacity;
    uint32_t dynamics_front; // spare slots of the page before the first entry
    uint32_t tier_counts[4];
    uint64_t tier_stamps[4];
    uint32_t tier_cursors[4];
    cell_gas_t *gas;
    uint32_t gas_count;
    uint32_t gas_capacity;
    chunk_cell_status_t *statuses;
    uint32_t status_count;
    uint32_t status_capacity;
    uint32_t frozen_count;
    uint32_t changes;
    uint32_t published;
    chunk_snapshot_t *snapshot;
    uint8_t snapshot_lock; // spin flag over the snapshot pointer
    block_entity_t *entities;
    uint32_t entity_count;
    uint32_t entity_capacity;
    uint32_t entity_awake;
    uint32_t entity_revision;
    chunk_field_page_t *field;
    uint8_t *blob;
    uint32_t blob_length;
    uint32_t blob_revision;
    // Writer-private lookup aid over the palette (never shared, not in views).
    uint32_t *palette_hash;
    uint32_t palette_hash_capacity;
    // Writer-private answers of recent block-word writes (never in views).
    // Entries are only ever appended to a palette, so an answer holds until
    // the palette is replaced or an entry rewritten, which clears them.
    chunk_palette_memo_t palette_memo[CHUNK_PALETTE_MEMO];
    // Writer-private gas edits not yet folded into the gas page (never in
    // views): records dropped in place (gas_dead of them) and new records in
    // a small sorted side list.
    cell_gas_t *gas_pending;
    uint32_t gas_pending_count;
    uint32_t gas_pending_capacity;
    uint32_t gas_dead;
    // Writer-private position indexes over a long awake list and gas page
    // (never shared, not in views); NULL until a list grows long.
    chunk_rank_t *dynamics_rank;
    chunk_rank_t *gas_rank;
    // Writer-private awake entries not yet merged into the awake page (never
    // in views): beside a long list, a few small sorted side runs, no cell in
    // two places; dynamics_pending_count counts them all. A new side entry
    // goes to the end of the run it follows most closely, so wakes sweeping
    // several layers at once each append. Readers by position join the runs
    // into the first; dynamics_side_moved counts the entries side inserts
    // moved since the last merge into the page.
    chunk_dynamics_t *dynamics_side[CHUNK_DYN_RUNS];
    uint32_t dynamics_side_count[CHUNK_DYN_RUNS];
    uint32_t dynamics_side_capacity[CHUNK_DYN_RUNS];
    uint32_t dynamics_pending_count;
    uint32_t dynamics_side_moved;
    // Page entries dropped in place (writer-private, never in views): an
    // entry without tier bits beside a rank index, still counted by it.
    uint32_t dynamics_dead;
    // The last positional read over page and side list (writer-private, kept
    // by reads): side entries before list positions from..to, valid while
    // changes and the side count are those it was taken at.
    uint32_t dynamics_nth_changes;
    uint32_t dynamics_nth_pending;
    uint32_t dynamics_nth_before;
    uint32_t dynamics_nth_from;
    uint32_t dynamics_nth_to;
    // Writer-private record of index edits (never in views). cells_edits
    // numbers every cell that took another palette entry, and every change to
    // many cells or to palette entries at once (cells_renewed is the number
    // of the last of those); column_edits holds, per column x + 64 z, the low
    // 32 bits of the number of its last edit (NULL until the first). uid
    // names the chunk for the process's lifetime (0 in views). Together they
    // let a reader keep what it worked out about a column until it changes.
    uint64_t uid;
    uint64_t cells_edits;
    uint64_t cells_renewed;
    uint32_t *column_edits;
    uint8_t view; // 1 for the read-only view inside a snapshot
};

// Lifetime

// A uniform chunk of empty cells; NULL when memory runs out.
chunk_t *chunk_create(int32_t x, int32_t y, int32_t z);
// Drops the chunk's snapshot reference, releases its pages and frees its block
// entities. NULL allowed.
void chunk_destroy(chunk_t *chunk);

// Reads (a NULL chunk reads as 0 / false)

void chunk_pos_get(int32_t out[3], const chunk_t *chunk);
uint16_t chunk_palette_count(const chunk_t *chunk);
uint32_t chunk_revision_get(const chunk_t *chunk);
bool chunk_palette_at(const chunk_t *chunk, uint32_t n, chunk_cell_desc_t *out);
bool chunk_is_uniform(const chunk_t *chunk);
// 0 for a uniform chunk or an index above 0x3ffff.
uint16_t chunk_cell_palette_index(const chunk_t *chunk, uint32_t cell);
// 0 when a coordinate is above 63.
inline uint64_t chunk_block_get(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z);
inline uint32_t chunk_changes_get(const chunk_t *chunk);
// Takes the dirty-brick mask and leaves 0. Any thread.
uint64_t chunk_dirty_bricks_take(chunk_t *chunk);
// The integrity byte the cell's cracked status calls for.
uint8_t ck_cell_integrity(const chunk_t *chunk, uint32_t cell);
// The integrity byte of a cracked value in percent: NaN and <= 0 give 0.
uint8_t chunk_integrity_of(float cracked);
// Whether two palette entries are the same content (runs past the count ignored).
bool chunk_cell_desc_equal(const chunk_cell_desc_t *a, const chunk_cell_desc_t *b);

// Writes (the caller is the chunk's writer)

// False for a coordinate above 63, a NULL chunk, or when memory or the palette
// runs out; the cell then keeps its content. Integrity bits are recomputed.
bool chunk_block_set(chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint64_t word);
// Replaces every empty cell (word 0, no strata) with word, stored unchanged.
void chunk_void_fill(chunk_t *chunk, uint64_t word);
// Sets the revision, change counter and the cell's dirty bit without changing it.
void chunk_touch(chunk_t *chunk, uint32_t cell);

// Inline in every caller whatever the link-time optimiser weighs: the passes
// call these for each cell and its neighbours, and out of line each read
// cost a call and a copy through memory.
#define CK_INLINE inline __attribute__((always_inline))

// Pages: data preceded by an atomic reference count. Internal to the world model.

void *ck_page_alloc(size_t length);
void *ck_page_calloc(size_t length);
// Grows a page the caller owns alone, or makes one when page is NULL.
void *ck_page_realloc(void *page, size_t length);
void ck_page_release(void *page);
void ck_page_retain(void *page);
// The count sits first in a 16-byte header before the data; inline, as every
// write asks whether its page is shared.
#define CK_PAGE_HEADER 16
inline int32_t ck_page_refs(const void *page) {
    return page ? __atomic_load_n((const int32_t *)((const uint8_t *)page - CK_PAGE_HEADER), __ATOMIC_ACQUIRE) : 0;
}
inline bool ck_page_shared(const void *page) { return ck_page_refs(page) > 1; }

// The block word of a cell (index not checked), inline for the cell reads by
// world position; an index past the palette reads entry 0.
inline uint64_t ck_block_word(const chunk_t *chunk, uint32_t cell) {
    const uint16_t index = chunk->indices ? chunk->indices[cell] : 0;
    return chunk->palette[index < chunk->palette_count ? index : 0].word;
}
// Reads a cell step makes per neighbour, inline.
inline uint64_t chunk_block_get(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z) {
    if (!chunk || x > 63 || y > 63 || z > 63) return 0;
    return ck_block_word(chunk, chunk_cell_index(x, y, z));
}
inline uint32_t chunk_changes_get(const chunk_t *chunk) { return chunk ? chunk->changes : 0; }
// The whole palette entry of a cell (local coordinates, not checked).
void ck_cell_desc(chunk_cell_desc_t *out, const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z);
// The palette entry a cell reads: an index past the palette reads entry 0.
inline uint32_t ck_cell_entry_of(const chunk_t *chunk, uint32_t cell) {
    const uint16_t index = chunk->indices ? chunk->indices[cell] : 0;
    return index < chunk->palette_count ? index : 0;
}
// The same entry in place; valid until the chunk's palette next changes.
inline const chunk_cell_desc_t *ck_cell_desc_at(const chunk_t *chunk, uint32_t cell) {
    return &chunk->palette[ck_cell_entry_of(chunk, cell)];
}
// As chunk_block_set with the strata given in the entry. False too for a
// stratum top edge outside 1..256.
bool ck_cell_desc_set(chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, const chunk_cell_desc_t *entry);
// Forgets the remembered block-word writes; for whoever replaces the palette
// or rewrites one of its entries. Counts as a renewal of the cells too.
void ck_palette_memo_clear(chunk_t *chunk);
// Counts a change to many cells or to palette entries at once: readers drop
// what they kept about the chunk's cells.
inline void ck_cells_renew(chunk_t *chunk) { chunk->cells_renewed = chunk->cells_edits++; }
// Whether the column (x + 64 z) took an edit numbered seen or later, for seen
// the low bits of a count after the last renewal and less than 2^31 edits ago;
// an edit that long before seen may answer true as well.
inline bool ck_column_edited_since(const chunk_t *chunk, uint32_t column, uint32_t seen) {
    return chunk->column_edits && (int32_t)(chunk->column_edits[column] - seen) >= 0;
}
// Each a no-op when the page is absent or not shared; false when memory runs out.
bool ck_cells_unshare(chunk_t *chunk);
bool ck_dynamics_unshare(chunk_t *chunk);
// Merges the writer's pending awake entries into the awake page, so the page
// alone holds the list in order. False when memory runs out (they then stay
// pending and every read still sees them).
bool ck_dynamics_fold(chunk_t *chunk);
bool ck_gas_unshare(chunk_t *chunk);
// Folds the writer's pending gas edits into the gas page, so the page alone
// holds the live records in order. False when memory runs out (the edits
// then stay pending and every read still sees them).
bool ck_gas_fold(chunk_t *chunk);
bool ck_status_unshare(chunk_t *chunk);
bool ck_field_unshare(chunk_t *chunk);
// Capacity growth of the sparse lists: 8 from empty, then doubling until need fits.
uint32_t ck_list_capacity(uint32_t capacity, uint32_t need);
// The status-layer entry of a cell, or NULL.
const chunk_cell_status_t *ck_status_find(const chunk_t *chunk, uint32_t cell);
