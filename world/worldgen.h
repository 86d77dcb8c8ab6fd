// World generator: one per dimension, built from a generator definition asset,
// the world seed and the dimension's medium. It holds the noise channels, the
// expression variables, the surface model, the strata and carvers, the river
// lattice, the features and the selection equalisation table. The world
// service creates it, attaches the climate map and ambient model (see
// worldgen_column.h), then reads it from any number of threads; only the
// river cache, the tree memo and the climate map's cache change afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

// Generation reads the ambient conditions the physics keys define.
#include "physics/physics_params.h"
#include "world/noise.h"
#include "world/worldgen_expr.h"
#include "world/worldgen_features.h"
#include "world/worldgen_river.h"
#include "world/worldgen_strata.h"

struct climate_map_t;
struct worldgen_column_cache_t;

// Receives the surface heights of chunk column (cx, cz) that a chunk fill
// worked out, 4096 of them at x + 64 z, exactly as worldgen_surface_y gives
// them. Called on the filling thread.
typedef void (*wg_surface_sink_fn)(void *user, int32_t cx, int32_t cz, const double *surface);

#define WG_SELECTION_BINS 4096
#define WG_SELECTION_SAMPLES 65536
// Variables known before a surface height exists.
#define WG_PRE_SURFACE_MASK 0x193e8ull

struct worldgen_t {
    uint64_t seed;
    wg_stratum_t *solid;
    wg_stratum_t *fluid;
    wg_stratum_t *gas;
    uint64_t solid_count, fluid_count, gas_count;
    noise_t *noise[WG_VARS_MAX]; // by variable index; NULL where none
    uint64_t per_column;         // bit i: custom variable i is sampled per column
    wg_vars_t *vars;
    noise_t *selection_noise;
    float selection_table[WG_SELECTION_BINS + 1];
    wg_carver_t *carvers;
    uint64_t carver_count;
    wg_expr_t *surface_height; // NULL: the linear model
    uint64_t medium;           // generator block state
    double sea_level;
    double continental_amplitude, base_amplitude, cave_amplitude;
    double temperature_lapse;
    uint64_t used; // variables any stratum, carver or the surface reads
    uint8_t per_cell, selection, layers, climate_gates;
    worldgen_features_t *features;
    climate_map_t *climate_map; // borrowed; NULL until attached
    worldgen_river_t *rivers;
    physics_params_t ambient;
    // Bounds every column's surface height and river level lie in.
    double surface_lo, surface_hi;
    double river_level_lo, river_level_hi;
    // Column passes shared by the chunks of one column; NULL: none kept.
    worldgen_column_cache_t *column_cache;
    // Told each new column pass's surfaces; NULL: nobody listens.
    wg_surface_sink_fn surface_sink;
    void *surface_sink_user;
};

// Raw climate-axis samples of a column.
struct worldgen_column_noise_t {
    double temperature, humidity, continentalness, erosion;
};

// NULL (with an error line) when the definition asset is missing, or when
// memory runs out. The caller frees it with worldgen_destroy after every user
// has stopped.
worldgen_t *worldgen_create(const char *key, uint64_t seed, uint16_t medium);
void worldgen_destroy(worldgen_t *generator);
// The medium's block id; 0 for NULL.
uint16_t worldgen_empty_def(const worldgen_t *generator);
// Bounds of each variable as a column's values hold them before any cell is
// looked at: channels in [-1, 1], sea level, river and river level, the rest 0.
void wg_column_ranges(const worldgen_t *generator, double *lo, double *hi);
// The selection noise value v equalised to its quantile in 0..1.
double wg_selection_t(const worldgen_t *generator, float v);
// Zeroes out (when not NULL), then fills it for an existing generator.
void worldgen_column_noise(const worldgen_t *generator, double x, double z, worldgen_column_noise_t *out);
