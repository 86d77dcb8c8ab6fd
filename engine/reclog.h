// Record log: one append-only file of keyed blobs with an in-memory index, so
// that many small saves (chunks, climate regions, far-terrain tiles) share one
// file. Saves from several threads run in parallel: only the offset is
// reserved under the log's lock, the write runs outside it.
#pragma once

#include <cstdint>

// Largest payload of one record.
#define RECLOG_PAYLOAD_MAX 0x1000000u
// Longest tag a log may carry.
#define RECLOG_TAG_MAX 24u

struct reclog_t;

struct reclog_key_t {
    uint32_t a;
    uint32_t b;
    uint32_t c;
};

struct reclog_options_t {
    const void *tag;       // the caller's content format; must match exactly on open
    uint16_t tag_length;   // at most RECLOG_TAG_MAX
    uint64_t size_cap;     // bytes; 0 = no cap (the oldest records go first)
    uint32_t sync_interval; // sync after every n saves; 0 = never by count
    uint8_t reset;         // replace a file of another format instead of refusing it
};

struct reclog_entry_view_t {
    reclog_key_t key;
    uint64_t offset; // of the record's header in the file
};

// A snapshot of the log's counters.
struct reclog_stats_t {
    uint32_t live_count;
    uint32_t tombstone_count;
    uint32_t index_capacity;
    uint64_t live_bytes; // sum of 32 + payload length over the live keys
    uint64_t end_offset; // where the next record goes
    bool read_only;
    bool has_file;
};

typedef bool (*reclog_walk_fn_t)(const reclog_entry_view_t *entry, void *user);

// Opens or creates the log at path, indexes it and recovers or compacts it.
// NULL on failure (a file of another format is refused unless options.reset).
reclog_t *reclog_create(const char *path, const reclog_options_t *options);
// Syncs and closes the file. No save or load may still be running.
void reclog_destroy(reclog_t *log);
// Appends a record (payload 1 to RECLOG_PAYLOAD_MAX bytes) and indexes it; true
// when the record was written. A failed write makes the log read-only.
// Any thread; never waits for another save's write.
bool reclog_save(reclog_t *log, reclog_key_t key, const void *payload, uint32_t length, uint64_t stamp,
                 uint32_t value);
// New buffer (mem_free) with the key's current payload, or NULL when the key is
// absent or the read fails (the key is then dropped from the index).
void *reclog_load_alloc(reclog_t *log, reclog_key_t key, uint32_t *out_length, uint32_t *out_value);
// True when the key is present; fills the outputs from the index alone.
bool reclog_entry_get(reclog_t *log, reclog_key_t key, uint64_t *out_stamp, uint32_t *out_value);
// Drops the key from the index only; the file keeps the record until the next
// compaction, so a reopen before that brings it back.
void reclog_entry_remove(reclog_t *log, reclog_key_t key);
// Calls fn for every live key (in no promised order), under the log's lock
// (fn must not call back into the log), until fn returns false.
void reclog_index_walk(reclog_t *log, reclog_walk_fn_t fn, void *user);
// Forces the file's data to disk; false without a file.
bool reclog_flush(reclog_t *log);
// Rewrites the file with the live records only, through "<path>.tmp" and a
// rename. Waits for running saves and loads. True also when the rewrite was
// abandoned (the old file stays); false when the file was lost.
bool reclog_compact(reclog_t *log);
// Compacts when the data bytes are at least floor and factor x live bytes is
// below them; otherwise true.
bool reclog_compact_if_bloated(reclog_t *log, uint32_t factor, uint64_t floor);
// 64-bit FNV-1a, the usual stamp for skipping unchanged content.
uint64_t reclog_hash(const void *bytes, uint64_t length);
// False for NULL.
bool reclog_stats_get(reclog_t *log, reclog_stats_t *out);
