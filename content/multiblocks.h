// Multiblock patterns: the "multiblock" registry of structures read from the
// "multiblocks/" assets (a master block, layers of symbol rows and a key), and
// the matching of a pattern around a master cell through a caller's probe. The
// world service forms and breaks patterns with it; the client draws them.
#pragma once

#include <cstdint>

#include "content/registries.h"
#include "content/registry.h"

#define MULTIBLOCK_KEYS_MAX 64
#define MULTIBLOCK_CELLS_MAX 1024
#define MULTIBLOCK_OFFSET_MAX 63
#define MULTIBLOCK_CANDIDATES_MAX 32
#define MULTIBLOCK_PROBE_IDS_MAX 16

enum {
    MULTIBLOCK_KIND_ANY = 0,    // no requirement; the cell is not claimed
    MULTIBLOCK_KIND_EMPTY = 1,  // the cell must be empty
    MULTIBLOCK_KIND_BLOCK = 2,  // the cell must hold matching matter
    MULTIBLOCK_KIND_MASTER = 3, // the master cell
};

// The meaning of one symbol of a pattern.
struct multiblock_key_t {
    char symbol;
    uint8_t kind;     // MULTIBLOCK_KIND_*
    uint8_t fill;     // 1 the cell must be full, 0 partly filled cells count too
    uint8_t wildcard; // "*": any matter that is entirely solid
    const char *block; // interned block reference of kind 2 ("#tag" or a block id), else NULL
    uint16_t *ids;     // sorted block ids the reference names, filled lazily before matching
    uint32_t id_count;
};

// One claimed cell of a pattern, as offsets from the master cell.
struct multiblock_offset_t {
    int8_t dx;
    int8_t dy;
    int8_t dz;
    uint8_t key; // index into keys
};

// One parsed pattern, owned by the registry.
struct multiblock_def_t {
    const char *name;         // asset key, also the registry id
    const char *master;       // interned block id of the master block
    const char *formed_model; // interned model key or NULL
    uint8_t rotations;        // 1 the four yaw rotations, 0 only unrotated
    multiblock_key_t *keys;
    uint8_t key_count;
    multiblock_offset_t *cells; // the master cell included
    uint16_t cell_count;
};

// One world cell a match claims; the master cell is never output.
struct multiblock_cell_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t kind; // 1 empty or 2 block
};

// What the caller's probe reports about one cell; zeroed before each call.
struct multiblock_probe_t {
    uint8_t empty; // nothing but the dimension's empty medium
    uint8_t full;  // completely filled
    uint8_t solid; // every matter present is solid
    uint16_t ids[MULTIBLOCK_PROBE_IDS_MAX];
    uint8_t id_count;
};

// Where the most promising failed match broke.
struct multiblock_miss_t {
    const char *pattern;
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t kind;
    const char *block; // interned block reference or NULL
    uint8_t fill;
    uint8_t probe_failed; // the probe could not look at the cell
};

// Returns false when it cannot look at the cell (a chunk not loaded). Runs with
// the patterns' lock held: it must not call the functions here that take it.
typedef bool (*multiblock_probe_fn_t)(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *probe);

// Creates the "multiblock" registry through the set's add operation, listens to
// "assets:load_finished" and loads the patterns. False for a NULL table, or when
// the lock or the registry cannot be made.
bool multiblock_registry_init(registries_t *registries);
// Stops listening, waits for the event queue to drain and forgets the registry
// (the registry set destroys it).
void multiblock_registry_shutdown(void);
registry_t *multiblocks_registry_get(void);

void multiblocks_lock(void);
void multiblocks_unlock(void);
// The caller holds multiblocks_lock; the pointer is good until it unlocks.
const multiblock_def_t *multiblocks_def_get_locked(const char *name);
bool multiblocks_master_is(uint16_t block);

// Finds a pattern of that master built around (x, y, z): returns the number of
// claimed cells written to cells (the master not counted) and sets *name and
// *rotation; 0 when nothing matches. A NULL probe takes every cell as matching.
// miss, when given, reports the failed attempt that got furthest.
uint32_t multiblocks_match(uint16_t master, int32_t x, int32_t y, int32_t z, multiblock_probe_fn_t probe, void *user,
                           const char **name, uint8_t *rotation, multiblock_cell_t *cells, uint64_t capacity,
                           multiblock_miss_t *miss);
// The claimed cells of a formed pattern at its place, without probing; 0 for an
// unknown pattern or when they do not all fit in capacity.
uint32_t multiblocks_cells_get(const char *name, uint8_t rotation, int32_t x, int32_t y, int32_t z,
                               multiblock_cell_t *cells, uint64_t capacity);
// Turns a horizontal offset by a quarter turn per unit of rotation (low two bits).
void multiblock_rotate(uint8_t rotation, int32_t dx, int32_t dz, int32_t *out_x, int32_t *out_z);
