// Record log: append-only keyed records in one file, an open-addressing index
// from key to the newest record, compaction through "<path>.tmp" and a rename.
#include "engine/reclog.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

#define RECLOG_TAG "RecLog"
#define RECLOG_HEADER_SIZE 32u
#define RECLOG_INDEX_START 256u
// Window of the open scan, so that small records cost no read each.
#define RECLOG_SCAN_WINDOW (1u << 20)
// Compaction output is gathered into writes of about this size.
#define RECLOG_COPY_CHUNK (4u << 20)

static const uint8_t _reclog_file_magic[4] = {'M', 'L', 'R', 'L'};
static const uint8_t _reclog_record_magic[4] = {'M', 'L', 'R', 'R'};

// One indexed record. Entries sit densely in the order their keys were first
// indexed; the slot table only points at them, so that probing walks 8-byte
// slots (many per cache line) and growing the table moves no entry.
struct reclog_entry_t {
    uint64_t offset; // of the record's header
    uint64_t stamp;
    uint32_t a, b, c;
    uint32_t value;
    uint32_t length; // 0: dead (the key was removed), squeezed out at the next rebuild
    uint32_t tag;    // high half of the key's hash
};
static_assert(sizeof(reclog_entry_t) == 40, "entries stay five words");

// A slot is 0 (empty), the tombstone, or (tag << 32) | (entry index + 1); its
// home is the top bits of the tag, so a larger table is filled from the old
// slots alone, in order.
#define RECLOG_SLOT_TOMBSTONE 0xffffffffu

struct reclog_t {
    thread_mutex_t mutex;
    file_handle_t *file;
    char *path;
    std::atomic<uint32_t> in_flight;
    uint32_t compactions_waiting; // new payload I/O holds off while above 0
    uint64_t size_cap;
    uint32_t sync_interval;
    uint32_t saves_since_sync;
    uint64_t *slots;
    uint32_t capacity; // a power of two
    uint32_t shift;    // 32 - log2(capacity): a tag's home slot is tag >> shift
    uint32_t live;
    uint32_t tombstones;
    reclog_entry_t *entries;
    uint32_t entry_count; // live ones and dead ones (length 0)
    uint32_t entry_capacity;
    uint32_t pending; // saved entries at the end of the array not yet in the slot table
    uint64_t end_offset;
    uint64_t live_bytes;
    uint8_t tag[RECLOG_TAG_MAX];
    uint16_t tag_length;
    bool read_only;
};

enum reclog_rewrite_t { REWRITE_DONE, REWRITE_ABANDONED, REWRITE_LOST };

static void _reclog_put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void _reclog_put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static void _reclog_put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t _reclog_get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t _reclog_get_u64(const uint8_t *p)
{
    return (uint64_t)_reclog_get_u32(p) | (uint64_t)_reclog_get_u32(p + 4) << 32;
}

static void _reclog_file_header_build(const reclog_t *log, uint8_t out[RECLOG_HEADER_SIZE])
{
    memset(out, 0, RECLOG_HEADER_SIZE);
    memcpy(out, _reclog_file_magic, 4);
    _reclog_put_u16(out + 4, 1);
    _reclog_put_u16(out + 6, log->tag_length);
    memcpy(out + 8, log->tag, log->tag_length);
}

static void _reclog_record_header_build(uint8_t *out, uint32_t a, uint32_t b, uint32_t c, uint64_t stamp,
                                        uint32_t value, uint32_t length)
{
    memcpy(out, _reclog_record_magic, 4);
    _reclog_put_u32(out + 4, a);
    _reclog_put_u32(out + 8, b);
    _reclog_put_u32(out + 12, c);
    _reclog_put_u64(out + 16, stamp);
    _reclog_put_u32(out + 24, value);
    _reclog_put_u32(out + 28, length);
}

struct reclog_record_header_t {
    uint32_t a, b, c;
    uint64_t stamp;
    uint32_t value;
    uint32_t length;
};

// A record header is good when it carries the magic, a length in range and
// fits in a file of file_size bytes when placed at offset.
static bool _reclog_record_header_parse(const uint8_t *p, uint64_t offset, uint64_t file_size,
                                        reclog_record_header_t *out)
{
    if (memcmp(p, _reclog_record_magic, 4) != 0)
        return false;
    uint32_t length = _reclog_get_u32(p + 28);
    if (length == 0 || length > RECLOG_PAYLOAD_MAX)
        return false;
    if (offset + RECLOG_HEADER_SIZE + length > file_size)
        return false;
    out->a = _reclog_get_u32(p + 4);
    out->b = _reclog_get_u32(p + 8);
    out->c = _reclog_get_u32(p + 12);
    out->stamp = _reclog_get_u64(p + 16);
    out->value = _reclog_get_u32(p + 24);
    out->length = length;
    return true;
}

// ---- index ----

// All 96 bits of the key reach the mix; a, b and c are often small or
// negative coordinates.
static uint32_t _reclog_key_tag(uint32_t a, uint32_t b, uint32_t c)
{
    uint64_t x = ((uint64_t)a << 32 | b) ^ ((uint64_t)c * 0x9e3779b97f4a7c15ull);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return (uint32_t)(x >> 32);
}

// Large index arrays (the slot table, the entry array) get mappings of their
// own, aligned to huge pages and advised before anything touches them: lookups
// land anywhere in them, and with small pages nearly every lookup in a
// million-key index misses the TLB twice and a growing array faults once per
// 4 KiB on the save path. Growing such an array moves its pages rather than
// copy them. Small arrays stay on the heap.
#define RECLOG_HUGE_PAGE ((size_t)2 << 20)
#define RECLOG_MAP_MIN RECLOG_HUGE_PAGE

static size_t _reclog_map_size(size_t bytes)
{
    return (bytes + RECLOG_HUGE_PAGE - 1) & ~(RECLOG_HUGE_PAGE - 1);
}

// A huge-page-aligned range of bytes (a multiple of the huge page), with the
// given protection; NULL when the address space is short.
static void *_reclog_map_aligned(size_t bytes, int prot)
{
    size_t span = bytes + RECLOG_HUGE_PAGE;
    void *raw = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t start = ((uintptr_t)raw + RECLOG_HUGE_PAGE - 1) & ~(uintptr_t)(RECLOG_HUGE_PAGE - 1);
    if (start != (uintptr_t)raw)
        munmap(raw, start - (uintptr_t)raw);
    size_t tail = (uintptr_t)raw + span - (start + bytes);
    if (tail != 0)
        munmap((void *)(start + bytes), tail);
    return (void *)start;
}

static void _reclog_huge_advise(void *block, size_t mapped)
{
    madvise(block, mapped, MADV_HUGEPAGE); // advice only; small pages work too
}

// A zeroed array of bytes, NULL when memory is short.
static void *_reclog_array_alloc(size_t bytes)
{
    if (bytes < RECLOG_MAP_MIN)
        return mem_calloc_q(1, bytes);
    size_t mapped = _reclog_map_size(bytes);
    void *block = _reclog_map_aligned(mapped, PROT_READ | PROT_WRITE);
    if (block)
        _reclog_huge_advise(block, mapped);
    return block;
}

static void _reclog_array_free(void *block, size_t bytes)
{
    if (!block)
        return;
    if (bytes < RECLOG_MAP_MIN)
        mem_free(block);
    else
        munmap(block, _reclog_map_size(bytes));
}

// The array grown from old_bytes to new_bytes with its contents kept (the new
// part is not cleared); NULL with the old array intact when memory is short.
static void *_reclog_array_grow(void *block, size_t old_bytes, size_t new_bytes)
{
    if (new_bytes < RECLOG_MAP_MIN)
        return mem_realloc_q(block, new_bytes);
    size_t mapped = _reclog_map_size(new_bytes);
    if (!block || old_bytes < RECLOG_MAP_MIN) {
        void *grown = _reclog_array_alloc(new_bytes);
        if (grown && block) {
            memcpy(grown, block, old_bytes);
            mem_free(block);
        }
        return grown;
    }
    size_t old_mapped = _reclog_map_size(old_bytes);
    if (mapped == old_mapped)
        return block;
    void *grown = mremap(block, old_mapped, mapped, 0);
    if (grown == MAP_FAILED) {
        // No room behind it: the pages move whole to a fresh aligned range.
        void *target = _reclog_map_aligned(mapped, PROT_NONE);
        if (!target)
            return nullptr;
        grown = mremap(block, old_mapped, mapped, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (grown == MAP_FAILED) {
            munmap(target, mapped);
            return nullptr;
        }
    }
    _reclog_huge_advise(grown, mapped);
    return grown;
}

// A zeroed (all empty) slot table.
static uint64_t *_reclog_slots_alloc(uint64_t capacity)
{
    return (uint64_t *)_reclog_array_alloc((size_t)capacity * sizeof(uint64_t));
}

static void _reclog_slots_free(uint64_t *slots, uint32_t capacity)
{
    _reclog_array_free(slots, (size_t)capacity * sizeof(uint64_t));
}

static uint32_t _reclog_capacity_shift(uint32_t capacity)
{
    return 32 - (uint32_t)__builtin_ctz(capacity);
}

static bool _reclog_entry_is(const reclog_entry_t *e, uint32_t a, uint32_t b, uint32_t c)
{
    return e->a == a && e->b == b && e->c == c;
}

// The slot of the key (hit set) or the insertion place (the first tombstone
// met, else the empty slot ending the probe), UINT32_MAX when there is neither.
static uint32_t _reclog_slot_find(const reclog_t *log, uint32_t tag, uint32_t a, uint32_t b, uint32_t c, bool *hit)
{
    *hit = false;
    uint32_t mask = log->capacity - 1;
    uint32_t i = tag >> log->shift;
    uint32_t tombstone = UINT32_MAX;
    for (uint32_t n = 0; n < log->capacity; n++, i = (i + 1) & mask) {
        uint64_t slot = log->slots[i];
        uint32_t ref = (uint32_t)slot;
        if (ref == 0)
            return tombstone != UINT32_MAX ? tombstone : i;
        if (ref == RECLOG_SLOT_TOMBSTONE) {
            if (tombstone == UINT32_MAX)
                tombstone = i;
        } else if ((uint32_t)(slot >> 32) == tag && _reclog_entry_is(&log->entries[ref - 1], a, b, c)) {
            *hit = true;
            return i;
        }
    }
    return tombstone;
}

// Places entry ref (index + 1) in a table known to hold no slot of its key.
static void _reclog_slot_place(uint64_t *slots, uint32_t capacity, uint32_t shift, uint32_t tag, uint32_t ref)
{
    uint32_t mask = capacity - 1;
    uint32_t i = tag >> shift;
    while (slots[i] != 0)
        i = (i + 1) & mask;
    slots[i] = (uint64_t)tag << 32 | ref;
}

static uint32_t _reclog_index_find_live_locked(const reclog_t *log, reclog_key_t key)
{
    bool hit;
    uint32_t i = _reclog_slot_find(log, _reclog_key_tag(key.a, key.b, key.c), key.a, key.b, key.c, &hit);
    return hit ? i : UINT32_MAX;
}

static reclog_entry_t *_reclog_slot_entry(const reclog_t *log, uint32_t slot)
{
    return &log->entries[(uint32_t)log->slots[slot] - 1];
}

// Smallest table (at least the starting size) that holds n keys at most half full.
static uint64_t _reclog_capacity_for(uint64_t n)
{
    uint64_t capacity = RECLOG_INDEX_START;
    while (capacity < (n + 1) * 2)
        capacity *= 2;
    return capacity;
}

// Replaces the table with an empty one of the given capacity and fills it
// with every live entry. Dead entries are squeezed out of the entry array on
// the way; without any, the old slots are walked in order and land in order.
// False (nothing changed) when the new table cannot be had.
static bool _reclog_index_rebuild_locked(reclog_t *log, uint64_t capacity)
{
    if (capacity > 0x80000000ull)
        return false;
    uint64_t *slots = _reclog_slots_alloc(capacity);
    if (!slots)
        return false;
    uint32_t shift = _reclog_capacity_shift((uint32_t)capacity);
    if (log->entry_count == log->live) {
        for (uint32_t i = 0; i < log->capacity; i++) {
            uint64_t slot = log->slots[i];
            uint32_t ref = (uint32_t)slot;
            if (ref != 0 && ref != RECLOG_SLOT_TOMBSTONE)
                _reclog_slot_place(slots, (uint32_t)capacity, shift, (uint32_t)(slot >> 32), ref);
        }
    } else {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < log->entry_count; i++)
            if (log->entries[i].length != 0)
                log->entries[kept++] = log->entries[i];
        log->entry_count = kept;
        // Homes come in no order here; fetch them a few entries ahead.
        const uint32_t ahead = 8;
        for (uint32_t i = 0; i < kept; i++) {
            if (i + ahead < kept)
                __builtin_prefetch(&slots[log->entries[i + ahead].tag >> shift], 1);
            _reclog_slot_place(slots, (uint32_t)capacity, shift, log->entries[i].tag, i + 1);
        }
    }
    _reclog_slots_free(log->slots, log->capacity);
    log->slots = slots;
    log->capacity = (uint32_t)capacity;
    log->shift = shift;
    log->tombstones = 0;
    return true;
}

// Keeps at most half of the slots used or tombstoned, so that probes end
// within a cache line or two, and squeezes the entry array rather than grow it
// when half of it is dead. False when the table is full and cannot grow.
static bool _reclog_index_room_locked(reclog_t *log)
{
    bool crowded = (uint64_t)(log->live + log->tombstones + 1) * 2 > log->capacity;
    bool wasteful = log->entry_count == log->entry_capacity && (log->entry_count - log->live) * 2 >= log->entry_count &&
                    log->entry_count != 0;
    if (!crowded && !wasteful)
        return true;
    uint64_t capacity =
        crowded && (uint64_t)log->live * 4 >= log->capacity ? (uint64_t)log->capacity * 2 : log->capacity;
    return _reclog_index_rebuild_locked(log, capacity) ||
           (uint64_t)(log->live + log->tombstones) < log->capacity;
}

// Appends an entry; UINT32_MAX when the array cannot grow.
static uint32_t _reclog_entry_append_locked(reclog_t *log, const reclog_entry_t *e)
{
    if (log->entry_count == log->entry_capacity) {
        uint64_t capacity = log->entry_capacity ? (uint64_t)log->entry_capacity * 2 : 64;
        if (capacity > 0x7fffffffull)
            capacity = 0x7fffffffull;
        if (capacity <= log->entry_count)
            return UINT32_MAX;
        void *entries = _reclog_array_grow(log->entries, (size_t)log->entry_capacity * sizeof(reclog_entry_t),
                                           (size_t)capacity * sizeof(reclog_entry_t));
        if (!entries)
            return UINT32_MAX;
        log->entries = (reclog_entry_t *)entries;
        log->entry_capacity = (uint32_t)capacity;
    }
    log->entries[log->entry_count] = *e;
    return log->entry_count++;
}

// Points the key of e (its tag filled in) at e's record.
static void _reclog_index_put_locked(reclog_t *log, const reclog_entry_t *e)
{
    bool hit;
    uint32_t i = _reclog_slot_find(log, e->tag, e->a, e->b, e->c, &hit);
    if (hit) {
        reclog_entry_t *old = _reclog_slot_entry(log, i);
        log->live_bytes += (uint64_t)e->length - old->length;
        *old = *e;
        return;
    }
    // A new key: room first (which may move every slot), then its place.
    uint64_t *before = log->slots;
    if (!_reclog_index_room_locked(log))
        return; // written but not indexed until the next open
    if (log->slots != before)
        i = _reclog_slot_find(log, e->tag, e->a, e->b, e->c, &hit);
    if (i == UINT32_MAX)
        return;
    uint32_t index = _reclog_entry_append_locked(log, e);
    if (index == UINT32_MAX)
        return;
    if ((uint32_t)log->slots[i] == RECLOG_SLOT_TOMBSTONE)
        log->tombstones--;
    log->slots[i] = (uint64_t)e->tag << 32 | (index + 1);
    log->live++;
    log->live_bytes += RECLOG_HEADER_SIZE + e->length;
}

// A save only appends its entry; the slot table takes saved entries a batch
// at a time, their home slots fetched together, so that in a table too large
// for the caches the misses of a batch overlap rather than cost one full miss
// per save. Everything that reads the index settles the batch first.
#define RECLOG_PENDING_MAX 16u

static void _reclog_index_settle_locked(reclog_t *log)
{
    uint32_t n = log->pending;
    if (n == 0)
        return;
    uint32_t first = log->entry_count - n;
    for (uint32_t i = first; i < log->entry_count; i++)
        __builtin_prefetch(&log->slots[log->entries[i].tag >> log->shift], 1);
    // The batch leaves the array and goes back in through the ordinary put,
    // in save order. Puts only write below the entry being put, so the batch
    // is read before anything lands on it.
    log->pending = 0;
    log->entry_count = first;
    for (uint32_t i = 0; i < n; i++) {
        reclog_entry_t e = log->entries[first + i];
        _reclog_index_put_locked(log, &e);
    }
}

// Queues e (its tag filled in) for the slot table; not indexed at all when the
// entry array cannot grow.
static void _reclog_index_defer_locked(reclog_t *log, const reclog_entry_t *e)
{
    if (log->pending == RECLOG_PENDING_MAX || log->entry_count == log->entry_capacity) {
        _reclog_index_settle_locked(log);
        // A full array is squeezed rather than grown when half of it is dead.
        if (log->entry_count == log->entry_capacity)
            _reclog_index_room_locked(log);
    }
    if (_reclog_entry_append_locked(log, e) != UINT32_MAX)
        log->pending++;
}

static uint32_t _reclog_index_lookup_locked(reclog_t *log, reclog_key_t key)
{
    _reclog_index_settle_locked(log);
    return _reclog_index_find_live_locked(log, key);
}

static void _reclog_index_kill_locked(reclog_t *log, uint32_t i)
{
    reclog_entry_t *e = _reclog_slot_entry(log, i);
    log->live_bytes -= RECLOG_HEADER_SIZE + e->length;
    e->length = 0;
    log->slots[i] = RECLOG_SLOT_TOMBSTONE;
    log->live--;
    log->tombstones++;
}

static void _reclog_index_clear_locked(reclog_t *log)
{
    memset(log->slots, 0, (size_t)log->capacity * sizeof(uint64_t));
    log->entry_count = 0;
    log->pending = 0;
    log->live = 0;
    log->tombstones = 0;
    log->live_bytes = 0;
}

// Sizes an empty index for about n keys at once, so that opening a large log
// neither doubles the table again and again nor grows the entry array step by
// step. A guess past the cap is left to ordinary growth. Quietly keeps the
// small index when memory is short.
#define RECLOG_PRESIZE_MAX (4u << 20)
static void _reclog_index_presize_locked(reclog_t *log, uint64_t n)
{
    n = std::min<uint64_t>(n, RECLOG_PRESIZE_MAX);
    uint64_t capacity = _reclog_capacity_for(n);
    if (log->live != 0 || log->tombstones != 0 || capacity <= log->capacity)
        return;
    uint64_t *slots = _reclog_slots_alloc(capacity);
    if (!slots)
        return;
    _reclog_slots_free(log->slots, log->capacity);
    log->slots = slots;
    log->capacity = (uint32_t)capacity;
    log->shift = _reclog_capacity_shift((uint32_t)capacity);
    if (n > log->entry_capacity) {
        void *entries = _reclog_array_grow(log->entries, (size_t)log->entry_capacity * sizeof(reclog_entry_t),
                                           (size_t)n * sizeof(reclog_entry_t));
        if (entries) {
            log->entries = (reclog_entry_t *)entries;
            log->entry_capacity = (uint32_t)n;
        }
    }
}

// ---- compaction ----

// Writes the kept records into "<path>.tmp" packed from offset 32 and moves it
// over the path. Expects the lock held and no I/O in flight.
static reclog_rewrite_t _reclog_rewrite_locked(reclog_t *log)
{
    _reclog_index_settle_locked(log);
    std::vector<uint32_t> order; // entry indices
    order.reserve(log->live);
    for (uint32_t i = 0; i < log->entry_count; i++)
        if (log->entries[i].length != 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(),
              [log](uint32_t x, uint32_t y) { return log->entries[x].offset < log->entries[y].offset; });

    // Over the cap the oldest records go first.
    size_t first = 0;
    uint64_t live_bytes = log->live_bytes;
    if (log->size_cap != 0)
        while (first < order.size() && live_bytes + RECLOG_HEADER_SIZE > log->size_cap)
            live_bytes -= RECLOG_HEADER_SIZE + log->entries[order[first++]].length;

    std::string tmp = std::string(log->path) + ".tmp";
    // Made afresh: a stale ".tmp" (or a link planted under its name) is removed
    // first, never written through.
    file_handle_t *out = file_handle_open(tmp.c_str(), FILE_HANDLE_CREATE_NEW);
    std::vector<uint64_t> offsets(order.size(), 0);
    bool ok = out != nullptr && log->file != nullptr;
    uint64_t pos = 0;
    if (ok) {
        std::vector<uint8_t> buf;
        buf.reserve(RECLOG_COPY_CHUNK);
        buf.resize(RECLOG_HEADER_SIZE);
        _reclog_file_header_build(log, buf.data());
        uint64_t buf_start = 0;
        pos = RECLOG_HEADER_SIZE;
        for (size_t k = first; ok && k < order.size(); k++) {
            const reclog_entry_t *s = &log->entries[order[k]];
            uint64_t need = RECLOG_HEADER_SIZE + (uint64_t)s->length;
            if (!buf.empty() && buf.size() + need > RECLOG_COPY_CHUNK) {
                ok = file_handle_write_at(out, buf_start, buf.data(), buf.size());
                buf_start += buf.size();
                buf.clear();
                if (!ok)
                    break;
            }
            size_t at = buf.size();
            buf.resize(at + need);
            _reclog_record_header_build(buf.data() + at, s->a, s->b, s->c, s->stamp, s->value, s->length);
            ok = file_handle_read_at(log->file, s->offset + RECLOG_HEADER_SIZE, buf.data() + at + RECLOG_HEADER_SIZE,
                                     s->length);
            offsets[k] = pos;
            pos += need;
        }
        if (ok && !buf.empty())
            ok = file_handle_write_at(out, buf_start, buf.data(), buf.size());
        if (ok)
            ok = file_handle_sync(out);
    }
    if (!ok) {
        if (out) {
            file_handle_close(out);
            file_dir_remove(tmp.c_str());
        }
        logger_log(LOG_WARN, RECLOG_TAG, "Compaction of '%s' failed; keeping the old log", log->path);
        return REWRITE_ABANDONED;
    }

    file_handle_close(log->file);
    file_handle_close(out);
    log->file = nullptr;
    if (!file_rename(tmp.c_str(), log->path))
        return REWRITE_LOST;
    log->file = file_handle_open(log->path, FILE_HANDLE_READ_WRITE);
    if (!log->file)
        return REWRITE_LOST;

    for (size_t k = 0; k < first; k++) {
        const reclog_entry_t *e = &log->entries[order[k]];
        _reclog_index_kill_locked(log, _reclog_index_find_live_locked(log, {e->a, e->b, e->c}));
    }
    for (size_t k = first; k < order.size(); k++)
        log->entries[order[k]].offset = offsets[k];
    log->end_offset = pos;
    return REWRITE_DONE;
}

// ---- opening ----

// Truncates the file (when asked) to a fresh header and empties the index.
static bool _reclog_file_init_locked(reclog_t *log, bool truncate)
{
    if (truncate) {
        file_handle_close(log->file);
        log->file = file_handle_open(log->path, FILE_HANDLE_CREATE_ALWAYS);
        if (!log->file)
            return false;
    }
    uint8_t header[RECLOG_HEADER_SIZE];
    _reclog_file_header_build(log, header);
    if (!file_handle_write_at(log->file, 0, header, sizeof header) || !file_handle_sync(log->file))
        return false;
    _reclog_index_clear_locked(log);
    log->end_offset = RECLOG_HEADER_SIZE;
    return true;
}

// Reads the file through one large window so that small records cost no
// system call each.
struct reclog_scan_t {
    file_handle_t *file;
    uint64_t size;
    std::vector<uint8_t> window;
    uint64_t start;
    uint64_t filled;
    bool failed; // a read failed

    // Pointer to n bytes at offset (n at most the window, all inside the
    // file), or NULL on a read error.
    const uint8_t *at(uint64_t offset, uint64_t n)
    {
        if (offset >= start && offset + n <= start + filled)
            return window.data() + (offset - start);
        uint64_t want = std::min<uint64_t>(window.size(), size - offset);
        if (want < n || !file_handle_read_at(file, offset, window.data(), (size_t)want)) {
            filled = 0;
            failed = true;
            return nullptr;
        }
        start = offset;
        filled = want;
        return window.data();
    }
};

// Header at offset parsed into h; false when it is not a good record or the
// read failed (scan->failed tells which).
static bool _reclog_scan_header(reclog_scan_t *scan, uint64_t offset, reclog_record_header_t *h)
{
    if (scan->size - offset < RECLOG_HEADER_SIZE)
        return false;
    const uint8_t *p = scan->at(offset, RECLOG_HEADER_SIZE);
    return p && _reclog_record_header_parse(p, offset, scan->size, h);
}

// First non-zero byte at or after from (the file size when none), UINT64_MAX
// on a read error.
static uint64_t _reclog_zeros_end(reclog_scan_t *scan, uint64_t from)
{
    uint64_t off = from;
    while (off < scan->size) {
        uint64_t n = std::min<uint64_t>(scan->window.size(), scan->size - off);
        const uint8_t *p = scan->at(off, n);
        if (!p)
            return UINT64_MAX;
        for (uint64_t i = 0; i < n; i++)
            if (p[i])
                return off + i;
        off += n;
    }
    return scan->size;
}

// Returned by the span walk when the damaged span runs to the end of the file
// as saves cut short there.
#define RECLOG_SPAN_TO_END (UINT64_MAX - 1)
// Header reads one span walk may make; each hole tries a few places for the
// save after it, so a file of many holes cannot make the open crawl.
#define RECLOG_SPAN_BUDGET 4096u

struct reclog_span_walk_t {
    reclog_scan_t *scan;
    uint32_t budget;
    std::unordered_map<uint64_t, uint64_t> seen; // offsets past the first, walked already
};

// Where the records go on after the damaged header at x: the offset of the
// next good header, RECLOG_SPAN_TO_END, or UINT64_MAX when the damaged span
// cannot be accounted for. Payloads may hold record-shaped bytes, so the next
// header is never searched for; a span is only stepped over when saves explain
// it. Saves run side by side, so a crash can leave several in a row, each
// never run, cut short (a prefix of its bytes after the magic, up to a page
// boundary) or whole but for the magic, which goes last:
// - the header's own length leads to a good header or to the next such save;
// - a zero magic and a zero length (or a cut length), then zeros for at least
//   a header and one byte: a save that never ran or stopped inside its header,
//   followed by a good header or by a save cut short, whose zero magic and
//   first zero fields may be taken for the end of the hole;
// - a save cut short whose length runs past the end of the file ends the span.
// Only headers with a zero magic are followed past the first. (A record whose
// header alone was wiped, over a payload of zeros and then record-shaped bytes
// up to its very end, has the same bytes as such a hole and finished saves.)
static uint64_t _reclog_span_walk(reclog_span_walk_t *w, uint64_t x, bool first)
{
    static const uint8_t zero_magic[4] = {0, 0, 0, 0};
    if (!first) {
        auto it = w->seen.find(x);
        if (it != w->seen.end())
            return it->second;
    }
    if (w->budget == 0)
        return UINT64_MAX;
    w->budget--;
    reclog_scan_t *scan = w->scan;
    if (scan->size - x < RECLOG_HEADER_SIZE)
        return UINT64_MAX;
    const uint8_t *p = scan->at(x, RECLOG_HEADER_SIZE);
    if (!p)
        return UINT64_MAX;
    bool torn = memcmp(p, zero_magic, 4) == 0;
    if (!first && !torn)
        return UINT64_MAX;
    uint32_t length = _reclog_get_u32(p + 28);
    uint64_t result = UINT64_MAX;
    reclog_record_header_t h;
    if (length >= 1 && length <= RECLOG_PAYLOAD_MAX) {
        if (length > scan->size - x - RECLOG_HEADER_SIZE) {
            if (torn)
                result = RECLOG_SPAN_TO_END;
        } else {
            uint64_t y = x + RECLOG_HEADER_SIZE + length;
            uint64_t rest = scan->size - y;
            if (torn && rest < RECLOG_HEADER_SIZE) {
                // The file ends here or inside the header of the next save cut short.
                const uint8_t *q = rest ? scan->at(y, rest) : nullptr;
                if (rest == 0 || (q && rest > 4 && memcmp(q, zero_magic, 4) == 0))
                    result = RECLOG_SPAN_TO_END;
            } else {
                result = _reclog_scan_header(scan, y, &h) ? y : _reclog_span_walk(w, y, false);
            }
        }
    }
    // A hole, or a save cut inside its length field with nothing after it.
    if (result == UINT64_MAX && torn) {
        uint64_t y = _reclog_zeros_end(scan, x + RECLOG_HEADER_SIZE);
        if (y != UINT64_MAX && y - x >= RECLOG_HEADER_SIZE + 1 && y != scan->size) {
            if (_reclog_scan_header(scan, y, &h)) {
                result = y;
            } else {
                // The first non-zero byte may lie inside the header of a save cut
                // short, its zero magic and leading zero fields taken for the
                // hole's end; the nearest start is the likeliest.
                uint64_t lowest = std::max<uint64_t>(x + RECLOG_HEADER_SIZE + 1, y >= 31 ? y - 31 : 0);
                for (uint64_t c = y - 4; c >= lowest && c + 4 <= y && result == UINT64_MAX; c--)
                    result = _reclog_span_walk(w, c, false);
            }
        }
    }
    if (!first)
        w->seen.emplace(x, result);
    return result;
}

static uint64_t _reclog_span_skip(reclog_scan_t *scan, uint64_t x)
{
    reclog_span_walk_t w{scan, RECLOG_SPAN_BUDGET, {}};
    return _reclog_span_walk(&w, x, true);
}

// True when the records from offset on read to the end of the file with every
// damaged span accounted for, the last ones at most saves cut short at the
// very end. A record found past a damaged span is only trusted when the rest
// of the file agrees with it.
static bool _reclog_rest_sound(reclog_scan_t *scan, uint64_t offset)
{
    while (scan->size - offset >= RECLOG_HEADER_SIZE) {
        reclog_record_header_t h;
        if (_reclog_scan_header(scan, offset, &h)) {
            offset += RECLOG_HEADER_SIZE + (uint64_t)h.length;
            continue;
        }
        uint64_t next = _reclog_span_skip(scan, offset);
        if (next == RECLOG_SPAN_TO_END)
            return true;
        if (next == UINT64_MAX)
            return false;
        offset = next;
    }
    return true;
}

// Records a file of this size likely holds, judged by the records in its
// first window.
static uint64_t _reclog_scan_estimate(reclog_scan_t *scan)
{
    uint64_t off = RECLOG_HEADER_SIZE, count = 0;
    uint64_t limit = RECLOG_HEADER_SIZE + scan->window.size();
    reclog_record_header_t h;
    while (off + RECLOG_HEADER_SIZE <= limit && _reclog_scan_header(scan, off, &h)) {
        count++;
        off += RECLOG_HEADER_SIZE + (uint64_t)h.length;
    }
    return count ? (scan->size - RECLOG_HEADER_SIZE) / ((off - RECLOG_HEADER_SIZE) / count) : 0;
}

// Good records are indexed a batch at a time, one batch behind the scan: a
// full batch has its home slots fetched, then the batch before it goes in,
// so that a large open does not wait on memory once per record.
#define RECLOG_SCAN_BATCH 16u
struct reclog_scan_batches_t {
    reclog_entry_t batch[2][RECLOG_SCAN_BATCH];
    uint32_t filling; // which batch takes new records
    uint32_t count;   // records in it
    bool waiting;     // the other batch is fetched and not indexed yet
};

static void _reclog_scan_batch_index_locked(reclog_t *log, const reclog_entry_t *batch, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        _reclog_index_put_locked(log, &batch[i]);
}

static void _reclog_scan_batch_add_locked(reclog_t *log, reclog_scan_batches_t *b, const reclog_entry_t *e)
{
    reclog_entry_t *batch = b->batch[b->filling];
    batch[b->count++] = *e;
    if (b->count < RECLOG_SCAN_BATCH)
        return;
    for (uint32_t i = 0; i < RECLOG_SCAN_BATCH; i++)
        __builtin_prefetch(&log->slots[batch[i].tag >> log->shift]);
    if (b->waiting)
        _reclog_scan_batch_index_locked(log, b->batch[b->filling ^ 1], RECLOG_SCAN_BATCH);
    b->waiting = true;
    b->filling ^= 1;
    b->count = 0;
}

static void _reclog_scan_batch_finish_locked(reclog_t *log, reclog_scan_batches_t *b)
{
    if (b->waiting)
        _reclog_scan_batch_index_locked(log, b->batch[b->filling ^ 1], RECLOG_SCAN_BATCH);
    _reclog_scan_batch_index_locked(log, b->batch[b->filling], b->count);
    b->waiting = false;
    b->count = 0;
}

// Indexes every good record. Returns the offset of the first bad record, or
// UINT64_MAX for a clean file; the end offset is left after the last good one.
static uint64_t _reclog_scan_locked(reclog_t *log, uint64_t size, bool *read_error)
{
    reclog_scan_t scan{log->file, size, std::vector<uint8_t>(std::min<uint64_t>(RECLOG_SCAN_WINDOW, size)), 0, 0,
                       false};
    _reclog_index_presize_locked(log, _reclog_scan_estimate(&scan));
    reclog_scan_batches_t batches;
    batches.filling = 0;
    batches.count = 0;
    batches.waiting = false;
    uint64_t off = RECLOG_HEADER_SIZE;
    uint64_t first_bad = UINT64_MAX;
    bool rest_checked = false;
    log->end_offset = RECLOG_HEADER_SIZE;
    while (size - off >= RECLOG_HEADER_SIZE) {
        reclog_record_header_t h;
        if (_reclog_scan_header(&scan, off, &h)) {
            reclog_entry_t e{off, h.stamp, h.a, h.b, h.c, h.value, h.length, _reclog_key_tag(h.a, h.b, h.c)};
            _reclog_scan_batch_add_locked(log, &batches, &e);
            off += RECLOG_HEADER_SIZE + (uint64_t)h.length;
            log->end_offset = off;
            continue;
        }
        if (scan.failed)
            break;
        if (first_bad == UINT64_MAX)
            first_bad = off;
        uint64_t next = _reclog_span_skip(&scan, off);
        if (next == UINT64_MAX || next == RECLOG_SPAN_TO_END)
            break;
        if (!rest_checked) {
            if (!_reclog_rest_sound(&scan, next))
                break;
            rest_checked = true;
        }
        off = next;
    }
    _reclog_scan_batch_finish_locked(log, &batches);
    *read_error = scan.failed;
    return first_bad;
}

// Bytes past the end offset (a damaged span the scan stopped at and an
// abandoned compaction kept, a torn save, a few stray bytes) go, so that later
// saves over them can never line up with records they once held.
static void _reclog_tail_cut_locked(reclog_t *log)
{
    uint64_t size = file_handle_size_get(log->file);
    if (size == UINT64_MAX || size <= log->end_offset)
        return;
    if (truncate(log->path, (off_t)log->end_offset) == 0)
        return;
    // Without the cut, at least no torn save there can borrow an old magic.
    logger_log(LOG_WARN, RECLOG_TAG, "Failed to cut '%s' at %llu bytes", log->path,
               (unsigned long long)log->end_offset);
    uint8_t zeros[RECLOG_HEADER_SIZE] = {};
    uint64_t n = std::min<uint64_t>(RECLOG_HEADER_SIZE, size - log->end_offset);
    file_handle_write_at(log->file, log->end_offset, zeros, (size_t)n);
}

static bool _reclog_header_matches(const reclog_t *log, uint64_t size)
{
    if (size < RECLOG_HEADER_SIZE)
        return false;
    uint8_t expected[RECLOG_HEADER_SIZE], actual[RECLOG_HEADER_SIZE];
    _reclog_file_header_build(log, expected);
    if (!file_handle_read_at(log->file, 0, actual, sizeof actual))
        return false;
    return memcmp(expected, actual, sizeof actual) == 0;
}

static void _reclog_free(reclog_t *log)
{
    if (!log)
        return;
    if (log->file) {
        file_handle_sync(log->file);
        file_handle_close(log->file);
    }
    thread_mutex_destroy(&log->mutex);
    _reclog_slots_free(log->slots, log->capacity);
    _reclog_array_free(log->entries, (size_t)log->entry_capacity * sizeof(reclog_entry_t));
    mem_free(log->path);
    log->~reclog_t();
    mem_free(log);
}

reclog_t *reclog_create(const char *path, const reclog_options_t *options)
{
    if (!path || !options || options->tag_length > RECLOG_TAG_MAX || (options->tag_length && !options->tag))
        return nullptr;
    void *mem = mem_calloc(1, sizeof(reclog_t));
    if (!mem)
        return nullptr;
    reclog_t *log = new (mem) reclog_t();
    if (!thread_mutex_init(&log->mutex)) {
        log->~reclog_t();
        mem_free(mem);
        return nullptr;
    }
    log->size_cap = options->size_cap;
    log->sync_interval = options->sync_interval;
    log->tag_length = options->tag_length;
    if (options->tag_length)
        memcpy(log->tag, options->tag, options->tag_length);
    size_t path_len = strlen(path);
    log->path = (char *)mem_alloc(path_len + 1);
    log->slots = (uint64_t *)mem_calloc(RECLOG_INDEX_START, sizeof(uint64_t));
    log->capacity = RECLOG_INDEX_START;
    log->shift = _reclog_capacity_shift(RECLOG_INDEX_START);
    if (!log->path || !log->slots) {
        _reclog_free(log);
        return nullptr;
    }
    memcpy(log->path, path, path_len + 1);
    log->file = file_handle_open(path, FILE_HANDLE_OPEN_ALWAYS);
    if (!log->file) {
        if (file_link_check(path))
            logger_log(LOG_ERROR, RECLOG_TAG, "Refusing to open '%s': it is a symbolic link", path);
        else
            logger_log(LOG_ERROR, RECLOG_TAG, "Failed to open '%s'", path);
        _reclog_free(log);
        return nullptr;
    }

    thread_mutex_lock(&log->mutex);
    uint64_t size = file_handle_size_get(log->file);
    bool ok = size != UINT64_MAX;
    bool compact = false;
    if (ok && size == 0) {
        ok = _reclog_file_init_locked(log, false);
    } else if (ok && _reclog_header_matches(log, size)) {
        bool read_error = false;
        uint64_t bad = _reclog_scan_locked(log, size, &read_error);
        if (read_error) {
            logger_log(LOG_ERROR, RECLOG_TAG, "Failed to read '%s'", path);
            ok = false;
        } else if (bad != UINT64_MAX) {
            logger_log(LOG_WARN, RECLOG_TAG, "'%s' is corrupt past %llu bytes; compacting", path,
                       (unsigned long long)bad);
            compact = true;
        }
    } else if (ok && options->reset) {
        // What this program cannot read is never written over: it moves aside
        // to "<path>.bad", once; a second such file stays where it is.
        std::string aside = std::string(path) + ".bad";
        if (file_exists(aside.c_str()) || file_link_check(aside.c_str())) {
            logger_log(LOG_ERROR, RECLOG_TAG, "'%s' has an unknown format and '%s' is taken; refusing to touch it",
                       path, aside.c_str());
            ok = false;
        } else {
            file_handle_close(log->file);
            log->file = nullptr;
            if (!file_rename(path, aside.c_str())) {
                logger_log(LOG_ERROR, RECLOG_TAG, "'%s' has an unknown format and could not be moved aside", path);
                ok = false;
            } else {
                logger_log(LOG_INFO, RECLOG_TAG, "'%s' has an unknown format; moved to '%s', starting fresh", path,
                           aside.c_str());
                log->file = file_handle_open(path, FILE_HANDLE_CREATE_NEW);
                ok = log->file && _reclog_file_init_locked(log, false);
            }
        }
    } else if (ok) {
        logger_log(LOG_ERROR, RECLOG_TAG, "'%s' has an unknown format; refusing to touch it", path);
        ok = false;
    }
    if (ok && !compact) {
        bool over_cap = log->size_cap != 0 && log->size_cap < log->live_bytes + RECLOG_HEADER_SIZE;
        bool bloated = (log->live_bytes / 2) * 3 < log->end_offset - RECLOG_HEADER_SIZE;
        compact = over_cap || bloated;
    }
    if (ok && compact && _reclog_rewrite_locked(log) == REWRITE_LOST)
        ok = false;
    if (ok)
        _reclog_tail_cut_locked(log);
    thread_mutex_unlock(&log->mutex);
    if (!ok) {
        _reclog_free(log);
        return nullptr;
    }
    return log;
}

// A waiting compaction goes first, so that a steady stream of saves and loads
// cannot keep the in-flight count above 0 forever.
static void _reclog_compaction_yield_locked(reclog_t *log)
{
    while (log->compactions_waiting != 0) {
        thread_mutex_unlock(&log->mutex);
        thread_sleep_ms(1);
        thread_mutex_lock(&log->mutex);
    }
}

void reclog_destroy(reclog_t *log)
{
    _reclog_free(log);
}

bool reclog_save(reclog_t *log, reclog_key_t key, const void *payload, uint32_t length, uint64_t stamp,
                 uint32_t value)
{
    if (!log || !payload || length == 0 || length > RECLOG_PAYLOAD_MAX)
        return false;
    uint64_t total = RECLOG_HEADER_SIZE + (uint64_t)length;
    uint8_t *record = (uint8_t *)mem_alloc((size_t)total);
    if (!record)
        return false;
    _reclog_record_header_build(record, key.a, key.b, key.c, stamp, value, length);
    memcpy(record + RECLOG_HEADER_SIZE, payload, length);
    uint32_t tag = _reclog_key_tag(key.a, key.b, key.c);

    thread_mutex_lock(&log->mutex);
    _reclog_compaction_yield_locked(log);
    if (log->read_only || !log->file) {
        thread_mutex_unlock(&log->mutex);
        mem_free(record);
        return false;
    }
    file_handle_t *file = log->file;
    uint64_t offset = log->end_offset;
    log->end_offset += total;
    log->in_flight.fetch_add(1);
    thread_mutex_unlock(&log->mutex);

    // The magic goes last: a record cut short by a crash or a failed write
    // then never looks whole to the open scan, even with later records after it.
    bool ok = file_handle_write_at(file, offset + 4, record + 4, (size_t)total - 4) &&
              file_handle_write_at(file, offset, record, 4);
    mem_free(record);

    thread_mutex_lock(&log->mutex);
    bool sync = false;
    if (ok) {
        reclog_entry_t e{offset, stamp, key.a, key.b, key.c, value, length, tag};
        _reclog_index_defer_locked(log, &e);
        if (log->sync_interval != 0 && ++log->saves_since_sync >= log->sync_interval) {
            log->saves_since_sync = 0;
            sync = true;
        }
    } else {
        log->read_only = true;
        logger_log(LOG_WARN, RECLOG_TAG, "Write to '%s' failed; log is read-only for the session", log->path);
    }
    thread_mutex_unlock(&log->mutex);
    if (sync)
        file_handle_sync(file);
    log->in_flight.fetch_sub(1);
    return ok;
}

void *reclog_load_alloc(reclog_t *log, reclog_key_t key, uint32_t *out_length, uint32_t *out_value)
{
    if (!log)
        return nullptr;
    thread_mutex_lock(&log->mutex);
    _reclog_compaction_yield_locked(log);
    uint32_t i = log->file ? _reclog_index_lookup_locked(log, key) : UINT32_MAX;
    if (i == UINT32_MAX) {
        thread_mutex_unlock(&log->mutex);
        return nullptr;
    }
    const reclog_entry_t *e = _reclog_slot_entry(log, i);
    uint64_t offset = e->offset;
    uint32_t length = e->length;
    uint32_t value = e->value;
    file_handle_t *file = log->file;
    log->in_flight.fetch_add(1);
    thread_mutex_unlock(&log->mutex);

    void *buffer = mem_alloc(length);
    bool ok = buffer && file_handle_read_at(file, offset + RECLOG_HEADER_SIZE, buffer, length);
    log->in_flight.fetch_sub(1);
    if (!buffer)
        return nullptr;
    if (!ok) {
        mem_free(buffer);
        thread_mutex_lock(&log->mutex);
        // Only the record that failed is dropped, not one saved since.
        uint32_t j = _reclog_index_lookup_locked(log, key);
        if (j != UINT32_MAX && _reclog_slot_entry(log, j)->offset == offset)
            _reclog_index_kill_locked(log, j);
        thread_mutex_unlock(&log->mutex);
        return nullptr;
    }
    if (out_length)
        *out_length = length;
    if (out_value)
        *out_value = value;
    return buffer;
}

bool reclog_entry_get(reclog_t *log, reclog_key_t key, uint64_t *out_stamp, uint32_t *out_value)
{
    if (!log)
        return false;
    thread_mutex_lock(&log->mutex);
    uint32_t i = _reclog_index_lookup_locked(log, key);
    if (i != UINT32_MAX) {
        if (out_stamp)
            *out_stamp = _reclog_slot_entry(log, i)->stamp;
        if (out_value)
            *out_value = _reclog_slot_entry(log, i)->value;
    }
    thread_mutex_unlock(&log->mutex);
    return i != UINT32_MAX;
}

void reclog_entry_remove(reclog_t *log, reclog_key_t key)
{
    if (!log)
        return;
    thread_mutex_lock(&log->mutex);
    uint32_t i = _reclog_index_lookup_locked(log, key);
    if (i != UINT32_MAX)
        _reclog_index_kill_locked(log, i);
    thread_mutex_unlock(&log->mutex);
}

void reclog_index_walk(reclog_t *log, reclog_walk_fn_t fn, void *user)
{
    if (!log || !fn)
        return;
    thread_mutex_lock(&log->mutex);
    _reclog_index_settle_locked(log);
    for (uint32_t i = 0; i < log->entry_count; i++) {
        const reclog_entry_t *e = &log->entries[i];
        if (e->length == 0)
            continue;
        reclog_entry_view_t view{{e->a, e->b, e->c}, e->offset};
        if (!fn(&view, user))
            break;
    }
    thread_mutex_unlock(&log->mutex);
}

bool reclog_flush(reclog_t *log)
{
    if (!log)
        return false;
    thread_mutex_lock(&log->mutex);
    _reclog_compaction_yield_locked(log);
    file_handle_t *file = log->file;
    if (!file) {
        thread_mutex_unlock(&log->mutex);
        return false;
    }
    log->saves_since_sync = 0;
    log->in_flight.fetch_add(1);
    thread_mutex_unlock(&log->mutex);
    bool ok = file_handle_sync(file);
    log->in_flight.fetch_sub(1);
    return ok;
}

bool reclog_compact(reclog_t *log)
{
    if (!log)
        return false;
    thread_mutex_lock(&log->mutex);
    log->compactions_waiting++;
    while (log->in_flight.load() != 0) {
        thread_mutex_unlock(&log->mutex);
        thread_sleep_ms(1);
        thread_mutex_lock(&log->mutex);
    }
    log->compactions_waiting--;
    if (!log->file) {
        log->read_only = true;
        thread_mutex_unlock(&log->mutex);
        return false;
    }
    uint64_t old_end = log->end_offset;
    reclog_rewrite_t result = _reclog_rewrite_locked(log);
    bool ok = true;
    if (result == REWRITE_DONE) {
        log->saves_since_sync = 0;
        if (log->read_only) {
            log->read_only = false;
            logger_log(LOG_INFO, RECLOG_TAG, "'%s' is writable again after compaction", log->path);
        }
        logger_log(LOG_INFO, RECLOG_TAG, "Compacted '%s': %llu -> %llu bytes (%u records)", log->path,
                   (unsigned long long)old_end, (unsigned long long)log->end_offset, log->live);
    } else if (result == REWRITE_LOST) {
        log->read_only = true;
        ok = false;
    }
    thread_mutex_unlock(&log->mutex);
    return ok;
}

bool reclog_compact_if_bloated(reclog_t *log, uint32_t factor, uint64_t floor)
{
    if (!log)
        return false;
    thread_mutex_lock(&log->mutex);
    _reclog_index_settle_locked(log);
    uint64_t data = log->end_offset - RECLOG_HEADER_SIZE;
    unsigned __int128 scaled = (unsigned __int128)factor * log->live_bytes;
    bool bloated = data >= floor && scaled < data;
    thread_mutex_unlock(&log->mutex);
    return bloated ? reclog_compact(log) : true;
}

uint64_t reclog_hash(const void *bytes, uint64_t length)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const uint8_t *p = (const uint8_t *)bytes;
    if (!p)
        return h;
    for (uint64_t i = 0; i < length; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

bool reclog_stats_get(reclog_t *log, reclog_stats_t *out)
{
    if (!log || !out)
        return false;
    thread_mutex_lock(&log->mutex);
    _reclog_index_settle_locked(log);
    out->live_count = log->live;
    out->tombstone_count = log->tombstones;
    out->index_capacity = log->capacity;
    out->live_bytes = log->live_bytes;
    out->end_offset = log->end_offset;
    out->read_only = log->read_only;
    out->has_file = log->file != nullptr;
    thread_mutex_unlock(&log->mutex);
    return true;
}
