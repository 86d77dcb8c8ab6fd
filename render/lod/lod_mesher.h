// LOD mesher: one far-terrain record at one level of detail as a height
// field of columns (a solid and a liquid surface each, with a top face, a
// closing bottom face and side walls) in block vertices, one stream per
// far-terrain material bucket. Runs on a far-terrain worker over acquired
// records; the model table and material map must not change meanwhile.
#pragma once

#include <cstdint>

#include "render/lod/lod.h"
#include "render/mesh/mesher.h"

struct model_baked_t;

// The renderer's shared box tables, faces in the order down, up, -z, +z, -x, +x.
extern const float g_r_box_face[6][4][3];
extern const float g_r_box_normal[6][3];
extern const int32_t g_r_dir_offset[6][3];
extern const uint8_t g_lod_side_dirs[4];

struct lod_mesh_input_t {
    const lod_chunk_t *record;
    const lod_chunk_t *neighbours[6]; // face order; each may be NULL
    uint32_t level;                   // 1..6
    const model_baked_t *models;      // baked block models by id
    uint32_t model_count;
    const uint16_t *material_map; // three buckets per block id (by phase); may be NULL
    uint8_t tint_slot;            // climate tint of the chunk's centre column
};

// A resolved half of a far-terrain material.
struct lod_mat_t {
    uint32_t layer;
    uint32_t word;
    uint32_t bucket;
};

// True when the streams (empty on entry) hold the mesh, possibly empty;
// false for a level outside 1..6, a NULL record, or a stream that cannot grow
// (the streams then hold a partial mesh for the caller to free).
bool lod_mesher_build_chunk(const lod_mesh_input_t *in, mesh_stream_t streams[MESH_MATERIALS]);

lod_mat_t _lod_mat_resolve(const lod_mesh_input_t *in, uint16_t block, uint8_t phase);
// The column's lowest solid (or liquid) height in the record.
uint32_t _lod_col_low(const lod_chunk_t *c, uint32_t level, uint32_t n, uint32_t x, uint32_t z, bool liquid);

struct lod_quad_t {
    uint32_t face;
    uint32_t x, z; // level column
    float s;       // cell size
    float e;       // v extent
    float inset;
    uint32_t layer;
    uint32_t word;
    uint32_t sky;
    float top, bottom;
    bool wave;
};
bool _lod_quad(mesh_stream_t *stream, const lod_quad_t *q);
