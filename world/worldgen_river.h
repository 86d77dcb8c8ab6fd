// River lattice: channels laid out on a coarse square lattice of jittered
// sites, paired when they share a water level and the terrain between them
// stays in a band above it. Column queries of the generator read the nearest
// channel's strength and level; the server reads region statistics.
// Everything is a pure function of the seed, the settings and the surface
// callback, resolved lazily per lattice cell into a cache shared by threads.
#pragma once

#include <cstdint>

#include "engine/json.h"
#include "engine/threads.h"

#define WG_RIVER_POINTS 24
#define WG_RIVER_EDGES 4
#define WG_RIVER_CACHE 4096

// Surface height of a column before rivers; any thread.
typedef double (*wg_river_surface_fn)(void *user, double x, double z);

struct wg_river_site_t {
    uint8_t active;
    double x, z;
    double level; // a multiple of level_step; 0 when inactive
};

struct wg_river_edge_t {
    uint32_t point_count; // always WG_RIVER_POINTS
    uint8_t spans;        // the channel runs the whole way between the two sites
    uint8_t direction;    // which forward neighbour the pairing leads to (index into the forward directions)
    double level;
    double min_x, min_z, max_x, max_z; // box of the points grown by width + bank
    double points[WG_RIVER_POINTS][2];
};

struct wg_river_cell_t {
    int32_t cx, cz;
    uint8_t valid;
    uint8_t edge_count;
    wg_river_edge_t edges[WG_RIVER_EDGES];
};

struct worldgen_river_t {
    uint64_t seed;
    double cell_size, density, level_step, width, bank, depth, bank_margin, max_relief, min_level, meander,
        meander_scale, validate_step, min_length;
    int32_t max_branches;
    wg_river_surface_fn surface;
    void *surface_user;
    thread_mutex_t mutex;   // guards the cache slots only
    wg_river_cell_t *cache; // WG_RIVER_CACHE slots; NULL when it could not be had
};

struct worldgen_river_stats_t {
    uint32_t cells, nodes, pairs, level_matched, edges, rivers, longest;
    double mean;
    double longest_x, longest_z;
};

// A lattice from the `rivers` object of a generator definition. NULL when the
// object is NULL or not an object, `disabled` is true, the callback is NULL, or
// memory or the mutex cannot be had. The caller frees it with
// worldgen_river_destroy.
worldgen_river_t *worldgen_river_create(const json_value_t *rivers, uint64_t seed, double default_min_level,
                                        wg_river_surface_fn surface, void *user);
void worldgen_river_destroy(worldgen_river_t *lattice);

// Whether (x, z) lies within width + bank of a channel; strength (1 in the
// channel, falling to 0 across the bank) and the channel's water level go to
// the optional outputs, which are untouched when false. Any thread; takes the
// lattice's mutex briefly.
bool worldgen_river_at(worldgen_river_t *lattice, double x, double z, double *strength, double *level);
// The lattice cells a rectangle of columns reads, copied once so that its
// columns read them without the lock.
#define WG_RIVER_AREA 4
struct worldgen_river_area_t {
    worldgen_river_t *lattice; // NULL when not loaded
    int32_t fx, fz, nx, nz;
    wg_river_cell_t cells[WG_RIVER_AREA * WG_RIVER_AREA];
};
// Loads the cells around the columns from (x0, z0) to (x1, z1); false (and
// nothing loaded) for a NULL lattice or a rectangle wider than two lattice
// cells. Any thread; takes the lattice's mutex briefly per cell.
bool worldgen_river_area_load(worldgen_river_t *lattice, double x0, double z0, double x1, double z1,
                              worldgen_river_area_t *area);
// worldgen_river_at from the loaded cells, bit for bit; a column outside the
// rectangle, or an area not loaded (false), asks the lattice.
bool worldgen_river_area_at(const worldgen_river_area_t *area, double x, double z, double *strength, double *level);
// The depth setting; 0 for NULL.
double worldgen_river_depth(const worldgen_river_t *lattice);
// Statistics over the lattice cells covering the rectangle; zeroed output for
// a NULL lattice.
void worldgen_river_stats(worldgen_river_t *lattice, double x0, double z0, double x1, double z1,
                          worldgen_river_stats_t *out);
// How many lattice cells worldgen_river_stats walks for the rectangle (its
// `cells`); 0 for a NULL lattice.
uint64_t worldgen_river_stats_cells(const worldgen_river_t *lattice, double x0, double z0, double x1, double z1);
