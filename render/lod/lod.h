// Far-terrain records: a coarse copy of one chunk (material grids at six
// levels of detail, a small material table and optional column height maps)
// and the budgeted in-memory cache of such records. Far-terrain workers build
// and publish records; the scheduler and the LOD mesher read them. A
// published record is immutable: a newer one replaces it, and a holder keeps
// the old one valid until it releases it.
#pragma once

#include <cstdint>

struct chunk_t;
struct chunk_cell_desc_t;
struct lod_cache_t;

#define LOD_LEVELS 6
#define LOD_MATERIALS_MAX 256
#define LOD_MAP_SIDE 32
#define LOD_MAP_CELLS (LOD_MAP_SIDE * LOD_MAP_SIDE)
// Accounted units of a record.
#define LOD_CHUNK_BASE_BYTES 2208u
#define LOD_MAPS_BYTES 4096u

enum {
    LOD_SOLIDITY_EMPTY = 0,
    LOD_SOLIDITY_LIQUID = 1,
    LOD_SOLIDITY_TRANSLUCENT = 2,
    LOD_SOLIDITY_OPAQUE = 3,
};

// Results of lod_cache_chunk_put.
enum {
    LOD_PUT_FAILED = 0,
    LOD_PUT_PUBLISHED = 1,
    LOD_PUT_REFUSED = 2,
};

// Results of lc_publish.
enum {
    LC_PUBLISH_OK = 0,
    LC_PUBLISH_REFUSED = 1,
    LC_PUBLISH_NO_MEMORY = 2,
};

// Publication modes: what a new record may replace.
enum {
    LC_MODE_REAL = 0,      // a present record of a lower seq
    LC_MODE_DISK = 1,      // a present synthetic record only
    LC_MODE_SYNTHETIC = 2, // nothing
};

struct lod_material_t {
    uint16_t top_block;
    uint8_t top_phase;
    uint8_t solidity;
    uint16_t surface_block;
    uint8_t surface_phase;
};

struct lod_chunk_t {
    int32_t x, y, z;
    uint16_t dim;
    uint32_t revision;
    uint64_t seq;
    uint16_t material_count;
    lod_material_t *materials; // LOD_MATERIALS_MAX entries
    uint8_t *levels[LOD_LEVELS]; // level L at [L - 1]; NULL: uniform
    uint8_t uniform[LOD_LEVELS];
    // All four or none; entry (z / 2) * 32 + x / 2.
    uint8_t *top_solid, *top_liquid, *low_solid, *low_liquid;
    uint64_t bytes;
    int32_t refs;
    uint8_t retired;
    uint8_t synthetic;
};

struct lod_cache_stats_t {
    uint32_t live;
    uint64_t bytes;
};

// One sampled column of a server height summary.
struct lod_height_column_t {
    int32_t ground_top;
    uint16_t ground_block;
    uint8_t ground_phase;
    int32_t cover_top;
    uint16_t cover_block;
    uint8_t cover_phase;
};

// Called by lod_cache_trim for each dropped record, after the lock is gone.
typedef void (*lod_cache_drop_fn_t)(uint16_t dim, const int32_t pos[3], uint8_t synthetic, void *user);

// Side of level L's grid.
inline uint32_t lod_level_side(uint32_t level) { return 64u >> level; }
inline uint32_t lod_level_cells(uint32_t level) { uint32_t n = 64u >> level; return n * n * n; }

// Cache. Every call takes the cache's mutex; any thread.

lod_cache_t *lod_cache_create(uint64_t budget);
// Every acquisition must have been released before.
void lod_cache_destroy(lod_cache_t *cache);
void lod_cache_budget_set(lod_cache_t *cache, uint64_t budget);
// The next sequence number; the first is 1.
uint64_t lod_cache_seq_take(lod_cache_t *cache);
// Builds a record of the chunk and publishes it; with out, also acquires it
// for the caller (out is cleared first). LOD_PUT_*.
int lod_cache_chunk_put(lod_cache_t *cache, uint16_t dim, const chunk_t *chunk, uint64_t seq, lod_chunk_t **out);
// Publishes a record the caller built (owned by the cache afterwards, also
// when refused). LC_PUBLISH_*.
int lc_publish(lod_cache_t *cache, lod_chunk_t *record, int mode, bool acquire);
// True when the cache holds any record of the key.
bool lc_contains(lod_cache_t *cache, uint16_t dim, int32_t x, int32_t y, int32_t z);
bool lod_cache_chunk_superseded(lod_cache_t *cache, const lod_chunk_t *record);
// The live record with a reference for the caller, or NULL.
lod_chunk_t *lod_cache_chunk_acquire(lod_cache_t *cache, uint16_t dim, int32_t x, int32_t y, int32_t z);
// NULL is ignored.
void lod_cache_chunk_release(lod_cache_t *cache, lod_chunk_t *record);
// Drops records of other dimensions and beyond radius (Chebyshev over x and
// z), then, over budget, the outermost rings first. fn runs per dropped
// record after unlocking.
void lod_cache_trim(lod_cache_t *cache, uint16_t dim, const int32_t center[3], int32_t radius, lod_cache_drop_fn_t fn,
                    void *user);
void lod_cache_stats_get(lod_cache_t *cache, lod_cache_stats_t *out);

// Record accessors, safe on NULL.

uint32_t lod_chunk_revision_get(const lod_chunk_t *c);
bool lod_chunk_synthetic_get(const lod_chunk_t *c);
const uint8_t *lod_chunk_top_map(const lod_chunk_t *c, bool liquid);
const uint8_t *lod_chunk_low_map(const lod_chunk_t *c, bool liquid);
// Zero material for a level outside 1..6 or a coordinate at or past the side.
lod_material_t lod_chunk_cell_get(const lod_chunk_t *c, uint32_t level, uint32_t x, uint32_t y, uint32_t z);
bool lod_chunk_uniform_opaque(const lod_chunk_t *c, uint32_t level);
bool lod_chunk_uniform_empty(const lod_chunk_t *c, uint32_t level);
// A solid (else liquid) surface ends inside the chunk.
bool lod_chunk_has_surface(const lod_chunk_t *c);

// Building.

// A zeroed record with its material table, material_count 1; NULL on failure.
lod_chunk_t *lc_chunk_alloc(uint16_t dim, int32_t x, int32_t y, int32_t z);
void lc_chunk_free(lod_chunk_t *c);
// All four maps zeroed, or none (false).
bool lc_top_maps_alloc(lod_chunk_t *c);
void lc_chunk_bytes_compute(lod_chunk_t *c);
// Index of the material in the table, appended when new; with a full table
// the first entry of the same solidity, else 0.
uint8_t lc_material_index(lod_chunk_t *c, const lod_material_t *m);
// NULL on any allocation failure.
lod_chunk_t *lc_chunk_build_alloc(uint16_t dim, const chunk_t *chunk);
// The far-terrain material of one palette entry.
lod_material_t _lod_classify(const chunk_cell_desc_t *d);
lod_material_t _lod_cell_from(uint16_t block, uint8_t phase);
uint8_t _lod_aggregate8(const lod_chunk_t *c, const uint8_t m[8]);
// step divides 64; columns: (64 / step)^2, row by row along z.
bool lod_cache_chunk_put_synthetic(lod_cache_t *cache, uint16_t dim, const int32_t pos[3],
                                   const lod_height_column_t *columns, uint32_t step);

// Blobs.

#define LOD_BLOB_HEADER 14u
#define LOD_BLOB_MAX 43351u

// New buffer (mem_free) with the record's blob; NULL for NULL or synthetic
// records or without memory.
uint8_t *lod_chunk_serialize_alloc(const lod_chunk_t *c, uint32_t *out_length);
// Validates and publishes a blob (disk mode). True when valid and not failed
// for memory; a refusal because a real record is present counts as true.
bool lod_cache_chunk_put_blob(lod_cache_t *cache, uint16_t dim, const int32_t pos[3], const uint8_t *blob,
                              uint32_t length);
