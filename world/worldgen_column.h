// Worldgen column queries: what a generator says about one column (x, z)
// without generating anything: its surface height, its variable values, what
// one cell would hold, a summary seen from above for far terrain, the climate
// axes and key, rivers and the ambient temperature; plus the two setters the
// world service calls right after worldgen_create. Every query only reads the
// generator, so any thread may call them at once.
#pragma once

#include <cstdint>

#include "world/chunk.h"
#include "world/worldgen.h"

struct world_dimension_t;

// A column seen from above. top is the y just above the surface cell; the
// upper layer is what covers the surface (water here, canopies later).
struct worldgen_column_summary_t {
    int32_t surface_top;
    uint16_t surface_block;
    uint8_t surface_phase;
    int32_t upper_top;
    uint16_t upper_block; // 0: nothing covers the surface
    uint8_t upper_phase;
};

struct worldgen_river_region_stats_t {
    uint32_t cells, nodes, pairs, level_matched, edges, rivers, longest;
    uint32_t mean_x100; // truncation of 100 * mean edges per river + 0.5
};

// 0 for NULL.
double worldgen_surface_y(const worldgen_t *generator, double x, double z);
// The surface before rivers (river and river_level read 0); the river
// lattice's surface callback.
double wg_uncarved_surface(const worldgen_t *generator, double x, double z);
// Fills out with the column's values and returns its surface height.
double _worldgen_column_surface_ex(const worldgen_t *generator, double x, double z, wg_cell_vars_t *out);
// What the strata put into cell (x, y, z) of a column whose values and surface
// are given, without per-cell noise or carvers. False when nothing is picked or
// memory runs out.
bool _worldgen_column_cell(const worldgen_t *generator, const wg_cell_vars_t *column, double surface, double x,
                           double y, double z, chunk_cell_desc_t *out);
// Fills out; returns the upper phase (0 without water).
uint8_t _worldgen_column_summary(const worldgen_t *generator, double x, double z, worldgen_column_summary_t *out);
// The upper layer when there is one, else the surface: its top, block and
// phase. All outputs are zeroed first and required.
uint8_t worldgen_surface_sample(const worldgen_t *generator, double x, double z, double *height, uint16_t *block,
                                uint8_t *phase);
// The interned key of the column's climate, or NULL without a usable map.
const char *worldgen_climate_id(const worldgen_t *generator, double x, double z);
// Temperature with the height lapse, and humidity; outputs optional.
void worldgen_climate_sample(const worldgen_t *generator, double x, double y, double z, double *temperature,
                             double *humidity);
// False (outputs untouched) without a generator or river lattice, or away
// from rivers.
bool worldgen_river_sample(const worldgen_t *generator, double x, double z, double *strength, double *level);
// False without a generator, output or river lattice. site (two doubles, may
// be NULL) receives the root site of the longest river.
bool worldgen_river_region_stats(const worldgen_t *generator, double x0, double z0, double x1, double z1,
                                 worldgen_river_region_stats_t *out, double *site);
// The lattice cells worldgen_river_region_stats would walk; 0 without a
// generator or river lattice.
uint64_t worldgen_river_region_cells(const worldgen_t *generator, double x0, double z0, double x1, double z1);
// Setters, before any query; the map stays the caller's.
void worldgen_climate_map_set(worldgen_t *generator, climate_map_t *map);
void worldgen_ambient_set(worldgen_t *generator, const world_dimension_t *dimension, phys_field_fn field,
                          void *user);
// Chunk fills then hand the surfaces they work out to sink, so a caller that
// keeps surfaces need not evaluate them again.
void worldgen_surface_sink_set(worldgen_t *generator, wg_surface_sink_fn sink, void *user);
// Ambient temperature in kelvin at the cell; 0 for NULL.
float worldgen_ambient_at(const worldgen_t *generator, double x, double y, double z);
