// Noise channels: seeded coherent 3-D noise (gradient, value and cellular
// types with optional fractal layering) configured from JSON. World generation
// samples one per terrain channel per column or cell, features and the block
// selection table sample their own; this is the innermost loop of generation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

enum noise_type_t : int32_t {
    NOISE_TYPE_OPENSIMPLEX2 = 0,
    NOISE_TYPE_OPENSIMPLEX2S = 1,
    NOISE_TYPE_CELLULAR = 2,
    NOISE_TYPE_PERLIN = 3,
    NOISE_TYPE_VALUE_CUBIC = 4,
    NOISE_TYPE_VALUE = 5,
};

// Only the plain orientation is used; the OpenSimplex types always get their
// own lattice transform.
enum noise_rotation_3d_t : int32_t {
    NOISE_ROTATION_NONE = 0,
};

enum noise_fractal_t : int32_t {
    NOISE_FRACTAL_NONE = 0,
    NOISE_FRACTAL_FBM = 1,
    NOISE_FRACTAL_RIDGED = 2,
    NOISE_FRACTAL_PINGPONG = 3,
};

enum noise_cellular_distance_t : int32_t {
    NOISE_DISTANCE_EUCLIDEAN = 0,
    NOISE_DISTANCE_EUCLIDEAN_SQ = 1,
    NOISE_DISTANCE_MANHATTAN = 2,
    NOISE_DISTANCE_HYBRID = 3,
};

enum noise_cellular_return_t : int32_t {
    NOISE_RETURN_CELL_VALUE = 0,
    NOISE_RETURN_DISTANCE = 1,
    NOISE_RETURN_DISTANCE2 = 2,
    NOISE_RETURN_DISTANCE2_ADD = 3,
    NOISE_RETURN_DISTANCE2_SUB = 4,
    NOISE_RETURN_DISTANCE2_MUL = 5,
    NOISE_RETURN_DISTANCE2_DIV = 6,
};

// Domain warp is never applied; the fields keep the record's layout.
enum noise_domain_warp_t : int32_t {
    NOISE_WARP_OPENSIMPLEX2 = 0,
};

struct noise_t {
    int32_t seed;
    float frequency;
    noise_type_t noise_type;
    noise_rotation_3d_t rotation_type_3d;
    noise_fractal_t fractal_type;
    int32_t octaves;
    float lacunarity;
    float gain;
    float weighted_strength;
    float ping_pong_strength;
    noise_cellular_distance_t cellular_distance_func;
    noise_cellular_return_t cellular_return_type;
    float cellular_jitter_mod;
    noise_domain_warp_t domain_warp_type;
    float domain_warp_amp;
};

// A channel from a JSON noise configuration: NULL configuration gives NULL
// (no channel); a value that is not an object gives every default. Keeps the
// low 32 bits of the seed. The caller frees it with noise_destroy. NULL also
// when memory runs out.
noise_t *noise_create(const json_value_t *configuration, uint64_t seed);
void noise_destroy(noise_t *channel);

// The key's number, or fallback when configuration is not an object or the
// key is missing or not a number.
double _noise_num(const json_value_t *configuration, const char *key, double fallback);

// Sample in [-1, 1]; 0 for a NULL channel and for coordinates that are not
// finite. Any thread, no allocation.
float noise_get(const noise_t *channel, float x, float y, float z);

// out[i] = noise_get(channel, x[i], y[i], z[i]) for count points, faster than
// one call per point. Zeros for a NULL channel.
void noise_get_many(const noise_t *channel, const float *x, const float *y, const float *z, size_t count,
                    float *out);
// The nx * nz columns (x0 + i, y, z0 + j) of one height, z outer and x inner:
// out[j * nx + i]. The chunk fill's per-column channels.
void noise_get_plane(const noise_t *channel, float x0, float y, float z0, uint32_t nx, uint32_t nz, float *out);
// The count cells (x, y0 + k, z) of one column: out[k]. The per-cell channels.
void noise_get_column(const noise_t *channel, float x, float z, float y0, uint32_t count, float *out);
// Only the cells (x, y0 + k, z) of that column whose bit k is set in cells,
// gathered into full batches: out[k] for each, the rest of out untouched.
// Each equals noise_get_column's out[k] for the same column.
void noise_get_column_cells(const noise_t *channel, float x, float z, float y0, uint64_t cells, float *out);
