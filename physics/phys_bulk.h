// Bulk liquid bodies: floods the connected cells of one matter from a cell
// into shared tables (adding the empty room it could flow into), solves the
// height at which the liquid comes to rest and what each cell then holds,
// and reports a body. Bulk levelling and the bulk phase change build on the
// tables; the world service reports bodies through physics_bulk_body.
// The tables belong to the calling thread (one set per thread, made on first
// use); floods run on the thread that holds the world's edit lock.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#define PHYS_BULK_ENTRIES 8192u    // entries of one flood in all
#define PHYS_BULK_MATTER 6144u     // connected cells of matter one flood enters
#define PHYS_BULK_EXCLUDE 1024u    // entries one flood may list for exclusion
#define PHYS_BULK_SLOTS 16384u     // position table slots (load at most one half)
#define PHYS_BULK_LEVELS 8200u     // level buckets
#define PHYS_BULK_PARAMS 4u        // cached parameter copies

// The caller's record of the body flooded last.
struct phys_bulk_body_t {
    uint32_t entries;      // cells entered
    uint32_t members;      // entries still members after exclusion
    int32_t min_y, max_y;  // lowest and highest y of the entries
    uint8_t frontier_open; // the flood stopped short somewhere (unloaded, size, reach)
};

// What the world service reports of a body.
struct physics_bulk_body_info_t {
    uint16_t block;
    uint8_t phase;
    uint32_t cells;
    uint32_t members;
    uint32_t excluded;
    int32_t volume;    // units held by the members (0 when not solved)
    int32_t surface_y; // 0 when not solved
    int32_t min_y;
    int32_t max_y;
    uint8_t frontier_open;
    uint8_t solved;
};

// The shared tables, describing the body flooded last on this thread.
struct phys_bulk_tables_t {
    int32_t cell[PHYS_BULK_ENTRIES][3];
    uint16_t have[PHYS_BULK_ENTRIES];   // units of the matter in the body's phase held
    uint16_t cap[PHYS_BULK_ENTRIES];    // units it could hold (multiple of 16)
    uint16_t target[PHYS_BULK_ENTRIES]; // units once levelled (solver)
    uint8_t member[PHYS_BULK_ENTRIES];
    uint8_t edge[PHYS_BULK_ENTRIES];    // the flood stopped at one of its neighbours
    int32_t parent[PHYS_BULK_ENTRIES];  // -1 for entry 0
    uint8_t pdir[PHYS_BULK_ENTRIES];    // PHYS_NEIGHBOURS index of the step from the parent
    uint32_t order[PHYS_BULK_ENTRIES];  // scratch list of entries
    int32_t net[PHYS_BULK_ENTRIES];     // levelling scratch
    uint8_t grouped[PHYS_BULK_ENTRIES]; // levelling scratch
    uint8_t settled[PHYS_BULK_ENTRIES]; // flood scratch: faces the room search need not look at again
    uint32_t exclude[PHYS_BULK_EXCLUDE];
    // Position table; a slot is in use when its stamp equals gen. Key, stamp
    // and entry share a slot so a probe touches one cache line.
    struct {
        uint64_t key;
        uint32_t stamp;
        uint32_t val;
    } slot[PHYS_BULK_SLOTS];
    uint32_t gen;
    uint32_t bucket[PHYS_BULK_LEVELS];
    uint64_t mask_settle[CHUNK_MASK_WORDS];
    uint64_t mask_wake[CHUNK_MASK_WORDS];
    // The last successful solve.
    int32_t dbg_surface_y;
    uint32_t dbg_sc;
    int64_t dbg_rem;
    // Parameter copies per chunk column, emptied by every flood.
    physics_params_t pcached[PHYS_BULK_PARAMS];
    int32_t pchunk[PHYS_BULK_PARAMS][3];
    uint32_t pcount;
    uint32_t pnext;
};

// Set while the tables hold the body flooded last in the current pass.
extern thread_local uint8_t g_bulk_memo;
// Floods still allowed in the pass, and offers refused for want of them.
extern thread_local int32_t g_bulk_budget;
extern thread_local uint32_t g_bulk_refused;

// This thread's tables (made zeroed on the first call; NULL when memory runs out).
phys_bulk_tables_t *phys_bulk_tables(void);

// Floods the body of matter in phase from the cell into the tables. spread
// adds the empty room the matter could flow into; upward lets that room lie
// above the start (else below); reach above 0 limits how far the room may lie
// from the start. False when the cell takes no part or holds none of the
// matter, or when too many cells would need exclusion (the tables then hold a
// partial body).
bool phys_bulk_flood(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t matter, uint8_t phase, uint8_t spread, uint8_t upward, int32_t reach,
                     phys_bulk_body_t *body);
// Level of the body in the tables: sets every entry's target. False when the
// liquid cannot rest in whole layers of 16 units.
bool _bulk_solve(const phys_bulk_body_t *body, int32_t *out_surface_y, int64_t *out_total);
// Whether a cell can take part in a body of matter in phase, with what it
// holds of it and what it could hold.
bool _bulk_cell_holds(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t matter, uint8_t phase, uint16_t *have, uint16_t *cap);
// Same chunk, or the neighbour's chunk is in the store.
bool _bulk_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z, int32_t nx, int32_t ny, int32_t nz);
// Entry of the cell in the last flood, -1 when absent.
int32_t phys_bulk_index_of(int32_t x, int32_t y, int32_t z);
// The memo is set and the cell is a member of the body in the tables.
bool phys_bulk_memo_member(int32_t x, int32_t y, int32_t z);
// A copy of params for the cell's chunk column, cached (4 columns) until the
// next flood. NULL only when the tables cannot be had.
const physics_params_t *phys_bulk_params_at(const physics_params_t *params, int32_t x, int32_t z);
// Floods and solves the body of the cell's topmost matter for a report.
bool physics_bulk_body(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       physics_bulk_body_info_t *out);
