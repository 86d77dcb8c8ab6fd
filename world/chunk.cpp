// Chunk core: pages, the palette with its interning, the per-cell index, the
// dirty-brick mask, cell reads and writes, and void fill.
#include "world/chunk.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "content/block_entities.h"
#include "content/statuses.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "world/chunk_entities.h"
#include "world/chunk_snapshot.h"

// Page header in front of the data; 16 bytes keep the data 16-aligned.
struct ck_page_header_t {
    // Atomic after creation. A new page starts at 1 for its maker, and ck_page_release frees the
    // whole block when the count drops to 0.
    int32_t refs;
    uint32_t reserved;
    // Bytes of data asked for, the header not included.
    uint64_t length;
};
static_assert(sizeof(ck_page_header_t) == CK_PAGE_HEADER, "page header keeps data aligned");
static_assert(offsetof(ck_page_header_t, refs) == 0, "the inline count read finds it first");

// Valid only for a non-NULL data pointer handed out by the ck_page functions, since the header is
// found by stepping back 16 bytes from it.
static ck_page_header_t *_ck_header(const void *page) { return (ck_page_header_t *)((uint8_t *)page - sizeof(ck_page_header_t)); }

void *ck_page_alloc(size_t length) {
    ck_page_header_t *header = (ck_page_header_t *)mem_alloc_q(sizeof(ck_page_header_t) + length);
    if (!header) return NULL;
    header->refs = 1;
    header->reserved = 0;
    header->length = length;
    // Callers hold the address just past the header, so a page must go back through
    // ck_page_release and not straight to mem_free_q.
    return header + 1;
}

void *ck_page_calloc(size_t length) {
    // The zeroed block covers the header too, so reserved needs no write of its own.
    ck_page_header_t *header = (ck_page_header_t *)mem_calloc_q(1, sizeof(ck_page_header_t) + length);
    if (!header) return NULL;
    header->refs = 1;
    header->length = length;
    return header + 1;
}

void *ck_page_realloc(void *page, size_t length) {
    if (!page) return ck_page_alloc(length);
    // The block may move, header and count with it. Another holder would be left with the old
    // address, which is why the caller must be the sole owner and must store the returned pointer.
    ck_page_header_t *header = (ck_page_header_t *)mem_realloc_q(_ck_header(page), sizeof(ck_page_header_t) + length);
    if (!header) return NULL;
    header->length = length;
    return header + 1;
}

void ck_page_release(void *page) {
    if (!page) return;
    ck_page_header_t *header = _ck_header(page);
    // The release half publishes this holder's writes and the acquire half lets whoever reaches 0
    // see everyone else's before the block is freed.
    if (__atomic_sub_fetch(&header->refs, 1, __ATOMIC_ACQ_REL) == 0) mem_free_q(header);
}

void ck_page_retain(void *page) {
    // Relaxed order is enough because the caller already holds a reference, so the count cannot
    // reach 0 meanwhile.
    if (page) __atomic_add_fetch(&_ck_header(page)->refs, 1, __ATOMIC_RELAXED);
}

// Copies count elements of size bytes into a new page of capacity elements.
static void *_ck_page_copy(const void *page, size_t count, size_t capacity, size_t size) {
    // Slots between count and capacity stay unset. The source keeps its reference, so the caller
    // releases it once the copy has succeeded.
    void *copy = ck_page_alloc(capacity * size);
    if (!copy) return NULL;
    if (count) memcpy(copy, page, count * size);
    return copy;
}

uint32_t ck_list_capacity(uint32_t capacity, uint32_t need) {
    if (capacity >= need) return capacity;
    // From an empty list with need 20 this goes 8, 16, 32. A capacity of 8 with need 9 gives 16.
    uint32_t n = capacity ? capacity * 2 : 8;
    while (n < need) n *= 2;
    return n;
}

// Lifetime

// Chunk names for readers' keeps; never 0, never reused.
static std::atomic<uint64_t> g_chunk_uid{0};

chunk_t *chunk_create(int32_t x, int32_t y, int32_t z) {
    chunk_t *chunk = (chunk_t *)mem_calloc_q(1, sizeof(chunk_t));
    if (!chunk) return NULL;
    // The zeroed entry 0 is the empty cell content, and with indices left NULL every cell reads
    // it, which makes the new chunk uniform and empty.
    chunk->palette = (chunk_cell_desc_t *)ck_page_calloc(4 * sizeof(chunk_cell_desc_t));
    if (!chunk->palette) {
        mem_free_q(chunk);
        return NULL;
    }
    chunk->x = x;
    chunk->y = y;
    chunk->z = z;
    // fetch_add returns the old value, so the first chunk gets 1 and 0 stays free to mark an
    // unused memo slot. Only uniqueness matters, so the order can be relaxed.
    chunk->uid = g_chunk_uid.fetch_add(1, std::memory_order_relaxed) + 1;
    // The count starts at 1 because reads fall back to entry 0 and need it to exist.
    chunk->palette_count = 1;
    chunk->palette_capacity = 4;
    return chunk;
}

void chunk_destroy(chunk_t *chunk) {
    if (!chunk) return;
    // The exchange returns the previous flag, so the loop ends when this thread is the one that
    // turned 0 into 1.
    for (uint32_t spins = 0; __atomic_exchange_n(&chunk->snapshot_lock, 1, __ATOMIC_ACQUIRE);) thread_spin_wait(&spins);
    chunk_snapshot_t *snapshot = chunk->snapshot;
    chunk->snapshot = NULL;
    __atomic_store_n(&chunk->snapshot_lock, 0, __ATOMIC_RELEASE);
    // The pointer was detached under the lock, and the reference is dropped after it, so whatever
    // the release has to free does not hold up others spinning on the flag.
    chunk_snapshot_release(snapshot);
    // This gives up only the chunk's own reference. A page that a snapshot still shares lives on
    // until that reference goes too.
    ck_page_release(chunk->palette);
    ck_page_release(chunk->indices);
    ck_page_release(chunk->dynamics);
    ck_page_release(chunk->gas);
    ck_page_release(chunk->statuses);
    ck_page_release(chunk->field);
    ck_page_release(chunk->blob);
    // Entities sit in a plain array and not in a counted page, so each one is freed before the
    // array that holds it.
    for (uint32_t i = 0; i < chunk->entity_count; i++) ck_entity_free(&chunk->entities[i]);
    mem_free_q(chunk->entities);
    mem_free_q(chunk->palette_hash);
    mem_free_q(chunk->column_edits);
    mem_free_q(chunk->gas_pending);
    mem_free_q(chunk->dynamics_rank);
    for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++) mem_free_q(chunk->dynamics_side[r]);
    mem_free_q(chunk->gas_rank);
    mem_free_q(chunk);
}

// Reads

void chunk_pos_get(int32_t out[3], const chunk_t *chunk) {
    out[0] = chunk ? chunk->x : 0;
    out[1] = chunk ? chunk->y : 0;
    out[2] = chunk ? chunk->z : 0;
}

uint16_t chunk_palette_count(const chunk_t *chunk) { return chunk ? chunk->palette_count : 0; }
uint32_t chunk_revision_get(const chunk_t *chunk) { return chunk ? chunk->revision : 0; }
// Tells whether an index page exists, not whether the cells are alike: a chunk whose index page
// points every cell at one entry still answers false.
bool chunk_is_uniform(const chunk_t *chunk) { return chunk && !chunk->indices; }

bool chunk_palette_at(const chunk_t *chunk, uint32_t n, chunk_cell_desc_t *out) {
    if (!chunk || !out || n >= chunk->palette_count) return false;
    *out = chunk->palette[n];
    return true;
}

// Index of a cell, treating one past the palette as entry 0.
static uint16_t _ck_index(const chunk_t *chunk, uint32_t cell) {
    if (!chunk->indices) return 0;
    uint16_t index = chunk->indices[cell];
    return index < chunk->palette_count ? index : 0;
}

uint16_t chunk_cell_palette_index(const chunk_t *chunk, uint32_t cell) {
    if (!chunk || cell > CHUNK_CELL_MAX || !chunk->indices) return 0;
    // This is the raw stored index. Unlike _ck_index it is not mapped to entry 0 when it lies past
    // the palette, so check it before using it on the palette.
    return chunk->indices[cell];
}

void ck_cell_desc(chunk_cell_desc_t *out, const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z) {
    *out = chunk->palette[_ck_index(chunk, chunk_cell_index(x, y, z))];
}

uint64_t chunk_dirty_bricks_take(chunk_t *chunk) {
    // Reading and clearing are one atomic step, so a bit set at the same time lands either in this
    // mask or in the next one taken.
    return chunk ? __atomic_exchange_n(&chunk->dirty_bricks, 0, __ATOMIC_ACQ_REL) : 0;
}

static void _ck_mark(chunk_t *chunk, uint32_t cell) {
    chunk->revision++;
    chunk->changes++;
    // A brick is 16 cells on a side. Cell x 17, y 5, z 40 gives 0 * 16 + 2 * 4 + 1, so bit 9.
    uint64_t bit = 1ull << chunk_brick_of(chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell));
    // The mask may be taken by any thread and so is set atomically. The two counters above are
    // plain, as only the writer changes them.
    __atomic_fetch_or(&chunk->dirty_bricks, bit, __ATOMIC_RELEASE);
}

void chunk_touch(chunk_t *chunk, uint32_t cell) {
    if (!chunk || cell > CHUNK_CELL_MAX) return;
    _ck_mark(chunk, cell);
}

uint8_t chunk_integrity_of(float cracked) {
    if (!(cracked > 0.0f)) return 0; // NaN too
    if (cracked >= 100.0f) return 255;
    // Scales percent to a byte and rounds: 20 gives 51.5, cut to 51, while 0.1 gives 0.755, cut to
    // 0, so a tiny crack can still read as no damage.
    float scaled = cracked * 2.55f + 0.5f;
    return (uint8_t)((int)scaled & 0xff);
}

const chunk_cell_status_t *ck_status_find(const chunk_t *chunk, uint32_t cell) {
    if (!chunk || !chunk->status_count) return NULL;
    // Binary search over the half-open range lo..hi. It relies on the status page being sorted by
    // cell index.
    uint32_t lo = 0, hi = chunk->status_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint32_t at = chunk->statuses[mid].cell;
        if (at == cell) return &chunk->statuses[mid];
        if (at < cell) lo = mid + 1;
        else hi = mid;
    }
    return NULL;
}

uint8_t ck_cell_integrity(const chunk_t *chunk, uint32_t cell) {
    uint16_t cracked = status_cracked_id();
    // Most chunks carry no statuses, and every block write asks this, so the cheap tests come
    // before the search.
    if (!cracked || !chunk || !chunk->status_count) return 0;
    const chunk_cell_status_t *entry = ck_status_find(chunk, cell);
    if (!entry) return 0;
    const status_entry_t *found = status_list_find_const(&entry->list, cracked);
    return found ? chunk_integrity_of(found->value) : 0;
}

// Whether entry a is b's strata under word.
static inline bool _ck_desc_is(const chunk_cell_desc_t *a, uint64_t word, const chunk_cell_desc_t *b) {
    // The word comes apart from b so that a caller can compare against the stored form, integrity
    // bits included, without first copying the whole entry.
    if (a->word != word || a->strata_count != b->strata_count) return false;
    for (uint32_t i = 0; i < a->strata_count && i < CHUNK_STRATA_MAX; i++) {
        // Fields are compared one by one because a stratum has a padding byte that a raw memory
        // compare would also look at.
        const chunk_stratum_t &r = a->strata[i], &s = b->strata[i];
        if (r.block != s.block || r.top != s.top || r.phase != s.phase) return false;
    }
    return true;
}

bool chunk_cell_desc_equal(const chunk_cell_desc_t *a, const chunk_cell_desc_t *b) { return _ck_desc_is(a, b->word, b); }

// Palette interning

// Below this many entries a linear scan beats the hash.
#define CK_PALETTE_HASH_MIN 32u

static uint64_t _ck_desc_hash(const chunk_cell_desc_t *d) {
    // Mixes exactly the fields _ck_desc_is compares, so equal entries hash alike. Adding a field
    // to one means adding it to the other.
    uint64_t h = d->word * 0x9e3779b97f4a7c15ull ^ d->strata_count;
    for (uint32_t i = 0; i < d->strata_count && i < CHUNK_STRATA_MAX; i++) {
        uint64_t run = (uint64_t)d->strata[i].block | ((uint64_t)d->strata[i].top << 16) |
                       ((uint64_t)d->strata[i].phase << 32);
        h = (h ^ run) * 0xbf58476d1ce4e5b9ull;
    }
    // Slots are taken from the low bits, so the better mixed high bits are folded down into them.
    return h ^ (h >> 29);
}

static void _ck_hash_insert(chunk_t *chunk, uint32_t index) {
    // The capacity is a power of two, so the mask replaces a division. The probe steps one slot at
    // a time and ends because at least half the table is empty.
    uint32_t mask = chunk->palette_hash_capacity - 1;
    uint32_t slot = (uint32_t)_ck_desc_hash(&chunk->palette[index]) & mask;
    while (chunk->palette_hash[slot]) slot = (slot + 1) & mask;
    // Stored as index plus one, since 0 marks a free slot.
    chunk->palette_hash[slot] = index + 1;
}

// Keeps the hash at most half full; false when it cannot (the scan then serves).
static bool _ck_hash_ensure(chunk_t *chunk, uint32_t count) {
    // With 33 entries asked for, a table of 64 is too small for twice that, so the next size, 128,
    // is made.
    if (chunk->palette_hash && chunk->palette_hash_capacity >= count * 2) return true;
    uint32_t capacity = 64;
    while (capacity < count * 2) capacity *= 2;
    // The new table is obtained before the old one is freed, so a failure leaves the chunk as it
    // was.
    uint32_t *table = (uint32_t *)mem_calloc_q(capacity, sizeof(uint32_t));
    if (!table) return false;
    mem_free_q(chunk->palette_hash);
    chunk->palette_hash = table;
    chunk->palette_hash_capacity = capacity;
    // Slots depend on the mask, so every entry has to be inserted anew.
    for (uint32_t i = 0; i < chunk->palette_count; i++) _ck_hash_insert(chunk, i);
    return true;
}

static void _ck_hash_drop(chunk_t *chunk) {
    // Needed whenever an entry is rewritten in place, because its slot was chosen from the old
    // content. Lookups scan until the table is rebuilt.
    mem_free_q(chunk->palette_hash);
    chunk->palette_hash = NULL;
    chunk->palette_hash_capacity = 0;
}

// The first entry equal to d, or CHUNK_PALETTE_FULL.
static uint32_t _ck_palette_find(chunk_t *chunk, const chunk_cell_desc_t *d) {
    // Asks for room for one entry more than there is, so that the append which usually follows a
    // miss still fits.
    if (chunk->palette_count >= CK_PALETTE_HASH_MIN && _ck_hash_ensure(chunk, chunk->palette_count + 1u)) {
        uint32_t mask = chunk->palette_hash_capacity - 1;
        uint32_t slot = (uint32_t)_ck_desc_hash(d) & mask;
        uint32_t best = CHUNK_PALETTE_FULL;
        for (; chunk->palette_hash[slot]; slot = (slot + 1) & mask) {
            uint32_t index = chunk->palette_hash[slot] - 1;
            // The walk goes on to the first free slot and keeps the lowest index, so that hash and
            // linear scan give the same answer when equal entries exist.
            if (index < best && chunk_cell_desc_equal(&chunk->palette[index], d)) best = index;
        }
        return best;
    }
    for (uint32_t i = 0; i < chunk->palette_count; i++)
        if (chunk_cell_desc_equal(&chunk->palette[i], d)) return i;
    return CHUNK_PALETTE_FULL;
}

// The palette index of d, appended when new; CHUNK_PALETTE_FULL when the
// palette is full or cannot grow. The palette must be unshared.
static uint32_t _chunk_palette_intern(chunk_t *chunk, const chunk_cell_desc_t *d) {
    uint32_t found = _ck_palette_find(chunk, d);
    if (found != CHUNK_PALETTE_FULL) return found;
    // At most 65535 entries means the highest index is 65534, so CHUNK_PALETTE_FULL, 65535, cannot
    // be mistaken for a real one.
    if (chunk->palette_count >= CHUNK_PALETTE_MAX) return CHUNK_PALETTE_FULL;
    if (chunk->palette_count == chunk->palette_capacity) {
        uint32_t capacity = chunk->palette_capacity ? chunk->palette_capacity * 2u : 4u;
        // Doubling 32768 would give 65536, which does not fit the 16-bit capacity field.
        if (capacity > CHUNK_PALETTE_MAX) capacity = CHUNK_PALETTE_MAX;
        void *grown = ck_page_realloc(chunk->palette, capacity * sizeof(chunk_cell_desc_t));
        if (!grown) return CHUNK_PALETTE_FULL;
        chunk->palette = (chunk_cell_desc_t *)grown;
        chunk->palette_capacity = (uint16_t)capacity;
    }
    uint32_t index = chunk->palette_count;
    chunk_cell_desc_t entry = *d;
    // Clears runs past the count, such as those left when chunk_block_set empties a cell by
    // zeroing only its strata count.
    for (uint32_t i = entry.strata_count; i < CHUNK_STRATA_MAX; i++) entry.strata[i] = chunk_stratum_t{};
    chunk->palette[index] = entry;
    chunk->palette_count++;
    if (chunk->palette_hash) {
        // The table is extended only while it stays at most half full, the condition that keeps
        // probes short and finite.
        if (chunk->palette_hash_capacity >= chunk->palette_count * 2u) _ck_hash_insert(chunk, index);
        else _ck_hash_drop(chunk); // rebuilt larger by the next lookup
    }
    return index;
}

bool ck_cells_unshare(chunk_t *chunk) {
    if (ck_page_shared(chunk->palette)) {
        // The copy keeps the old capacity, so room already set aside for appends is not lost.
        uint32_t capacity = chunk->palette_count > chunk->palette_capacity ? chunk->palette_count : chunk->palette_capacity;
        void *copy = _ck_page_copy(chunk->palette, chunk->palette_count, capacity, sizeof(chunk_cell_desc_t));
        if (!copy) return false;
        // The copy is in hand before the shared page is let go. If the index copy below then
        // fails, the chunk simply owns its palette already and its content is unchanged.
        ck_page_release(chunk->palette);
        chunk->palette = (chunk_cell_desc_t *)copy;
        chunk->palette_capacity = (uint16_t)capacity;
    }
    if (ck_page_shared(chunk->indices)) {
        void *copy = _ck_page_copy(chunk->indices, CHUNK_CELLS, CHUNK_CELLS, sizeof(uint16_t));
        if (!copy) return false;
        ck_page_release(chunk->indices);
        chunk->indices = (uint16_t *)copy;
    }
    return true;
}

// ck_cells_unshare with the common answer, nothing shared, inline.
static inline bool _ck_cells_own(chunk_t *chunk) {
    return (!ck_page_shared(chunk->palette) && !ck_page_shared(chunk->indices)) || ck_cells_unshare(chunk);
}

static bool _ck_strata_valid(const chunk_cell_desc_t *entry) {
    if (entry->strata_count > CHUNK_STRATA_MAX) return false;
    // A top of 0 would be an empty run and 256 is the full cell, so anything outside 1..256
    // refuses the whole entry.
    for (uint32_t i = 0; i < entry->strata_count; i++)
        if (entry->strata[i].top < 1 || entry->strata[i].top > 256) return false;
    return true;
}

// The word as stored in the cell: integrity bits from its cracked status.
static uint64_t _ck_word_stored(const chunk_t *chunk, uint32_t cell, uint64_t word) {
    // Whatever integrity bits the caller passed are thrown away. The cell's cracked status is
    // their only source, and an empty cell gets none.
    word &= BLOCK_WORD_INTEGRITY_CLEAR;
    if (block_word_id(word) != 0) word |= (uint64_t)ck_cell_integrity(chunk, cell) << BLOCK_WORD_INTEGRITY_SHIFT;
    return word;
}

// The first index edit makes the column record; what came before counts as
// one renewal.
static void _ck_column_edits_start(chunk_t *chunk) {
    chunk->column_edits = (uint32_t *)mem_calloc_q(CHUNK_SIZE * CHUNK_SIZE, sizeof(uint32_t));
    // On a fresh chunk this renewal takes number 0 and the edit that follows takes 1, so the
    // zeroed columns read as older than that edit.
    ck_cells_renew(chunk);
}

// Points the cell at palette entry index.
static bool _ck_cell_index_set(chunk_t *chunk, uint32_t cell, uint32_t index) {
    if (!chunk->indices) {
        // A uniform chunk already reads entry 0 everywhere, so no index page is made for it.
        if (index == 0) return true;
        // Zeroed indices point every cell at entry 0, which is what the uniform chunk read before,
        // so only the cell set below changes.
        chunk->indices = (uint16_t *)ck_page_calloc(CHUNK_CELLS * sizeof(uint16_t));
        if (!chunk->indices) return false;
    }
    // Writing what is already there leaves revision, edit numbers and dirty bits alone.
    if (chunk->indices[cell] == index) return true;
    chunk->indices[cell] = (uint16_t)index;
    if (!chunk->column_edits) _ck_column_edits_start(chunk);
    // The low 12 bits of a cell index are x + 64 z. Cell x 3, y 2, z 5 is 8515, and 8515 & 4095 is
    // 323, which is 3 + 64 * 5.
    if (chunk->column_edits) chunk->column_edits[cell & 4095] = (uint32_t)chunk->cells_edits++;
    else ck_cells_renew(chunk); // nowhere to note the column: every column counts as changed
    _ck_mark(chunk, cell);
    return true;
}

void ck_palette_memo_clear(chunk_t *chunk) {
    // All zero means to_plus1 is 0, an unused slot. The renewal below also voids the per-thread
    // answers of ck_cell_desc_set, but the palette hash is separate and needs _ck_hash_drop.
    memset(chunk->palette_memo, 0, sizeof(chunk->palette_memo));
    ck_cells_renew(chunk);
}

static chunk_palette_memo_t *_ck_palette_memo_slot(chunk_t *chunk, uint32_t from, uint64_t word) {
    const uint64_t key = (word ^ (word >> 29) ^ ((uint64_t)from << 40)) * 0x9e3779b97f4a7c15ull;
    // The top three bits pick one of the 8 slots. Different keys may share a slot, so the caller
    // must compare from and word before trusting it.
    return &chunk->palette_memo[key >> 61];
}

// A physics step writes the same few words over cells of the same few
// entries again and again; the memo spares it building, hashing and
// comparing the whole entry each time.
bool chunk_block_set(chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint64_t word) {
    if (!chunk || x > 63 || y > 63 || z > 63) return false;
    const uint32_t cell = chunk_cell_index(x, y, z), from = _ck_index(chunk, cell);
    // Must come before interning and the index write, which change the pages in place and would
    // otherwise alter what snapshots see.
    if (!_ck_cells_own(chunk)) return false;
    // The memo is keyed on the stored word, so a change in the cell's cracked status leads to a
    // different answer.
    word = _ck_word_stored(chunk, cell, word);
    chunk_palette_memo_t *memo = _ck_palette_memo_slot(chunk, from, word);
    if (memo->to_plus1 && memo->from == from && memo->word == word)
        return _ck_cell_index_set(chunk, cell, memo->to_plus1 - 1);
    // Starting from the cell's present entry keeps its strata, so only the primary block word is
    // replaced.
    chunk_cell_desc_t entry = chunk->palette[from];
    entry.word = word;
    // An empty primary block cannot carry runs above it, so clearing the block clears the strata
    // too.
    if (block_word_id(word) == 0) entry.strata_count = 0;
    const uint32_t index = _chunk_palette_intern(chunk, &entry);
    if (index == CHUNK_PALETTE_FULL) return false;
    *memo = chunk_palette_memo_t{word, from, index + 1};
    return _ck_cell_index_set(chunk, cell, index);
}

// A physics step writing whole entries (matter runs) writes the same few
// again and again, so the writer's thread keeps its recent interning
// answers. An entry interned earlier that still equals the one to write is
// its first equal entry: entries are only appended, and rewriting one
// counts as a renewal of the cells, which drops the answers.
namespace {
struct ck_desc_memo_t {
    // The table serves every chunk this thread writes, so an answer counts only for the chunk
    // whose uid it holds. 0 marks an unused slot.
    uint64_t uid;
    uint64_t renewed;
    uint32_t index;
};
// 64 slots match the shift by 58 in ck_cell_desc_set, which leaves 6 bits; change both together.
thread_local ck_desc_memo_t t_desc_memo[64] __attribute__((tls_model("initial-exec")));
} // namespace

bool ck_cell_desc_set(chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, const chunk_cell_desc_t *entry) {
    // Checked before anything is touched, so a refused entry leaves the chunk as it was.
    if (!_ck_strata_valid(entry)) return false;
    const uint32_t cell = chunk_cell_index(x, y, z);
    if (!_ck_cells_own(chunk)) return false;
    const uint64_t word = _ck_word_stored(chunk, cell, entry->word);
    uint64_t key = word ^ (word >> 29) ^ entry->strata_count;
    // Only the first run goes into the key, which keeps it cheap. Entries that differ higher up
    // may share a slot, and the full compare below tells them apart.
    if (entry->strata_count) key ^= (uint64_t)entry->strata[0].block << 32 ^ (uint64_t)entry->strata[0].top << 48;
    ck_desc_memo_t *memo = &t_desc_memo[(key * 0x9e3779b97f4a7c15ull) >> 58];
    // The uid and renewal number must match and the index must be in range before the palette
    // entry is read and compared in full.
    if (memo->uid == chunk->uid && memo->renewed == chunk->cells_renewed && chunk->uid &&
        memo->index < chunk->palette_count && _ck_desc_is(&chunk->palette[memo->index], word, entry))
        return _ck_cell_index_set(chunk, cell, memo->index);
    chunk_cell_desc_t copy = *entry;
    copy.word = word;
    const uint32_t index = _chunk_palette_intern(chunk, &copy);
    if (index == CHUNK_PALETTE_FULL) return false;
    *memo = ck_desc_memo_t{chunk->uid, chunk->cells_renewed, index};
    return _ck_cell_index_set(chunk, cell, index);
}

static bool _ck_desc_empty(const chunk_cell_desc_t *d) { return block_word_id(d->word) == 0 && d->strata_count == 0; }

void chunk_void_fill(chunk_t *chunk, uint64_t word) {
    if (!chunk || block_word_id(word) == 0) return;
    if (!chunk->indices) {
        // A uniform chunk with matter in entry 0 has no empty cell to fill.
        if (!_ck_desc_empty(&chunk->palette[0])) return;
        if (!ck_cells_unshare(chunk)) return;
        // Rewriting entry 0 changes all 262144 cells at once and spares the chunk an index page.
        chunk->palette[0] = chunk_cell_desc_t{};
        chunk->palette[0].word = word;
        // Hash and memo both describe the old entry 0 and would give wrong answers for it, so both
        // go.
        _ck_hash_drop(chunk);
        ck_palette_memo_clear(chunk);
        chunk->revision++;
        chunk->changes++;
        // One bit for each of the 64 bricks, as every cell changed.
        __atomic_fetch_or(&chunk->dirty_bricks, ~0ull, __ATOMIC_RELEASE);
        return;
    }
    if (!ck_cells_unshare(chunk)) return;
    chunk_cell_desc_t entry = {};
    entry.word = word;
    // Interned before the count is read below, so the empty table covers the new entry as well. A
    // failure up to the cell loops leaves every cell's content as it was.
    uint32_t index = _chunk_palette_intern(chunk, &entry);
    if (index == CHUNK_PALETTE_FULL) return;
    // Which palette entries are empty, so the cell loop is one table read.
    uint16_t count = chunk->palette_count;
    uint8_t *empty = (uint8_t *)mem_alloc_q(count);
    if (!empty) return;
    uint32_t empties = 0, empty_at = 0;
    for (uint32_t i = 0; i < count; i++) {
        empty[i] = _ck_desc_empty(&chunk->palette[i]);
        if (empty[i] && i != index) {
            empties++;
            empty_at = i;
        }
    }
    bool changed = false;
    if (empties == 1) {
        // One empty entry besides the medium's own, the common case: a
        // compare per cell instead of a table read. Indices past the palette
        // read entry 0.
        const uint16_t e = (uint16_t)empty_at, to = (uint16_t)index, n = count;
        // Stray indices read as entry 0, so they count as empty only when entry 0 is the empty
        // one.
        const bool past = e == 0;
        uint16_t *indices = chunk->indices;
        uint32_t hits = 0;
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
            const uint16_t at = indices[cell];
            const bool hit = at == e || (past && at >= n);
            // Stores on every pass, hit or not, which keeps the loop free of branches.
            indices[cell] = hit ? to : at;
            hits |= hit;
        }
        changed = hits != 0;
    } else if (empties > 1) {
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
            uint16_t at = chunk->indices[cell];
            if (at >= count) at = 0;
            if (empty[at] && at != index) {
                chunk->indices[cell] = (uint16_t)index;
                changed = true;
            }
        }
    }
    mem_free_q(empty);
    if (changed) {
        // One renewal stands for all the columns instead of a note in column_edits per cell. The
        // block-word memo can stay, since entries were only appended here.
        ck_cells_renew(chunk);
        chunk->revision++;
        chunk->changes++;
        __atomic_fetch_or(&chunk->dirty_bricks, ~0ull, __ATOMIC_RELEASE);
    }
}
