// Mesher shade: the cell tests every emitter asks of its neighbours (how high
// a cell's opaque or solid matter reaches, whether it keeps the sky out, how
// deep it reaches along an axis) and the two per-vertex values of solid faces
// built on them: ambient occlusion and smoothed block and sky light. Pure
// reads of immutable snapshots and model tables, re-entrant on every meshing
// thread.
#pragma once

#include <cstdint>

#include "render/mesh/mesher_light.h"

struct chunk_t;
struct chunk_cell_desc_t;
struct model_baked_t;

// The model tables the tests look flags up in (block models by block id,
// shape models by shape id).
struct ms_models_t {
    const model_baked_t *blocks;
    uint32_t block_count;
    const model_baked_t *shapes;
    uint32_t shape_count;
};

// Shade of 0, 1, 2 and 3 free probes.
extern const float _ao_curve[4];

// The chunk and chunk-local coordinates of a neighbourhood cell (-64..127 on
// each axis; 27 chunks indexed dx + 3 dz + 9 dy). NULL outside the range or
// for an absent chunk. Inline: every neighbour probe of the emitters asks it.
inline const chunk_t *ms_chunk_of(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint32_t *cell)
{
    if (!chunks || x < -64 || y < -64 || z < -64 || x > 127 || y > 127 || z > 127)
        return nullptr;
    int32_t i = ((x >> 6) + 1) + 3 * ((z >> 6) + 1) + 9 * ((y >> 6) + 1);
    const chunk_t *chunk = chunks[i];
    // The cell index as chunk_cell_index gives it, without its header.
    if (chunk && cell)
        *cell = ((uint32_t)x & 63) | ((uint32_t)z & 63) << 6 | ((uint32_t)y & 63) << 12;
    return chunk;
}

// Level of a run top in 1/256 (0 and 256 up are the cell top), 0..1.
inline float ms_run_level(uint32_t top)
{
    return top == 0 || top >= 256 ? 1.0f : (float)top / 256.0f;
}

// The opaque height of one palette entry, with or without the definition
// check: the shared core of every test below.
float ms_entry_height(const chunk_cell_desc_t *entry, const ms_models_t *m, bool skip_definition);
// Whether the entry keeps the sky out.
bool ms_entry_roofs_sky(const chunk_cell_desc_t *entry, const ms_models_t *m);
// Solid phase, drawable, full-cube model, opaque definition: the test liquid
// and gas emitters hide faces against (the amount is not looked at).
bool ms_opaque_full_cube(uint64_t word, const ms_models_t *m);

// The block word of a neighbourhood cell; 0 with *missing = 1 for an absent chunk.
uint64_t ms_state_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint8_t *missing);
// Opaque height at least 0.9999; an absent chunk counts as opaque.
bool ms_opaque_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m);
// Solid phase, full-cube model and a whole-cell amount, with no definition or
// drawable check; an absent chunk counts as full.
bool ms_full_solid_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m);
// 1.0 for an absent chunk.
float ms_opaque_column_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m);
// As above without the definition check.
float ms_solid_column_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m);
// Single-chunk forms (local coordinates 0..63, not checked).
float ms_column_opaque_height(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m);
float mesher_column_opaque_height(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m);
float ms_column_solid_height(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m,
                             bool skip_definition);
bool ms_column_roofs_sky(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m);
// How deep the cell's opaque matter reaches along axis (0 x, 1 y, 2 z) asked
// from the high end when from_high; 1.0 for an absent chunk.
float ms_opaque_axis_reach(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, int32_t axis, bool from_high,
                           const ms_models_t *m);
int32_t ms_sign_i(float v);

// While a brick is meshed on this thread, the opaque heights of the cells
// around it (x, y, z from the corner given to 19 past it) are remembered the
// first time a test asks for one under the same neighbourhood and model
// tables: the vertex light and occlusion of neighbouring faces ask for the
// same cells many times over. The chunks, and the record m points to, must
// not change until the end.
void ms_height_memo_begin(chunk_t *const chunks[27], const ms_models_t *m, int32_t x, int32_t y, int32_t z);
void ms_height_memo_end(void);
// A number other than 0, new with every begin on this thread, while the memo
// answers for these chunks and tables; 0 otherwise. Other per-brick memos of
// the emitters key on it, so that they never outlive the brick.
uint32_t ms_height_memo_epoch(chunk_t *const chunks[27], const ms_models_t *m);

// Ambient occlusion factor 0.35..1 of a face vertex: vertex is its position
// in the cell (0..1), level its height in the cell, lid the level of a
// layer's top turned sideways, or -1.
float ms_vertex_ao(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const float normal[3],
                   const float vertex[3], float level, float lid, const ms_models_t *m);
// Smoothed block light (0..1 per channel) and sky light (0..15) of a face
// vertex from the four cells in front of it; zeros for a NULL volume.
void ms_vertex_blocklight(const uint16_t *volume, chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z,
                          const float normal[3], const float vertex[3], const ms_models_t *m, float rgb_out[3],
                          uint8_t *sky_out);

// The cells around one cell, read once for all the vertices of all its faces:
// opaque heights at offsets -1..1 on each axis (index dx + 1 + 3 (dz + 1) +
// 9 (dy + 1)), remembered as first asked. On the meshing thread's stack; the
// chunks must not change while it is used.
struct ms_cell_shade_t {
    chunk_t *const *chunks;
    const ms_models_t *m;
    const uint16_t *volume; // may be NULL
    void *memo;             // the brick's height memo when it answers for these chunks
    uint32_t epoch;         // its ms_height_memo_epoch, 0 without one
    int32_t x, y, z;
    uint32_t known;
    float height[28]; // the last one only pads the 27 to whole vector loads
    // Once all 27 are read: 1 when every height is exactly 0 or 1 (air and
    // whole cubes, the usual case), bit g of full then set for the 1s; 2 when
    // not; 0 not looked at yet.
    uint8_t binary;
    uint32_t full;
    // With a volume, for the cells in front of the faces shaded so far (bit g
    // of packed): their light packed for summing (0 for a closed one).
    uint32_t packed;
    uint64_t pack[27];
};
void ms_cell_shade_begin(ms_cell_shade_t *cs, const uint16_t *volume, chunk_t *const chunks[27], int32_t x,
                         int32_t y, int32_t z, const ms_models_t *m);
// Reads all 27 heights at once (the brick's memo answers a whole row at a
// time), for a cell whose faces will mostly be shaded.
void ms_cell_shade_fill(ms_cell_shade_t *cs);
// The opaque height of the cell at an offset of -1..1 on each axis, as
// ms_opaque_column_height answers it.
float ms_cell_shade_height(ms_cell_shade_t *cs, int32_t dx, int32_t dy, int32_t dz);
// ms_vertex_ao and ms_vertex_blocklight for the four vertices of one face of
// the cell, each equal to the single-vertex call (with the vertex's own y as
// its level for the occlusion); lid as above, -1 for none.
void ms_quad_ao(ms_cell_shade_t *cs, const float normal[3], const float vertices[4][3], float lid, float ao_out[4]);
void ms_quad_blocklight(ms_cell_shade_t *cs, const float normal[3], const float vertices[4][3], float rgb_out[4][3],
                        uint8_t sky_out[4]);
// A face whose four vertices are corners of the cell (each coordinate 0 or
// 1): its frame index (axis * 2 + positive side) and the corner codes (bit 0
// x, bit 1 y, bit 2 z) of its vertices; false for any other face.
bool ms_quad_corner_codes(const float normal[3], const float vertices[4][3], uint8_t *frame, uint8_t codes[4]);
// Reads all 27 heights; true when each is exactly 0 or 1, *full then the
// mask of the 1s by grid index (as ms_cell_shade_height numbers them).
bool ms_cell_shade_binary(ms_cell_shade_t *cs, uint32_t *full);
// ms_quad_ao without a lid and ms_quad_blocklight of such a face in one
// step, the answers equal to theirs, from tables of the cells each corner
// reads.
void ms_quad_shade_corners(ms_cell_shade_t *cs, uint8_t frame, const uint8_t codes[4], float ao_out[4],
                           float rgb_out[4][3], uint8_t sky_out[4]);
// All that ms_quad_shade_corners reads for a face of the given frame when
// every height around is 0 or 1: the fullness of the nine cells in front of
// it and their volume words. Two faces of one frame and corner codes with
// equal keys get equal answers.
struct ms_face_key_t {
    uint64_t words[3]; // three rows of three words, 16 bits each
    uint32_t plane;    // the nine cells' bits of the cell's fullness mask
};
inline bool ms_face_key_equal(const ms_face_key_t &a, const ms_face_key_t &b)
{
    return ((a.words[0] ^ b.words[0]) | (a.words[1] ^ b.words[1]) | (a.words[2] ^ b.words[2]) |
            (uint64_t)(a.plane ^ b.plane)) == 0;
}
// The cell's own word in the volume when its faces have keys; NULL without
// a volume, before ms_cell_shade_binary has found every height around 0 or
// 1, or near the volume's faces (the keys read one word past each row of
// three as well).
inline const uint16_t *ms_cell_shade_key_base(const ms_cell_shade_t *cs)
{
    const int32_t x = cs->x, y = cs->y, z = cs->z;
    if (cs->binary != 1 || !cs->volume || !ml_inside(x - 1, y - 1, z - 1) || !ml_inside(x + 2, y + 1, z + 1))
        return nullptr;
    return cs->volume + ml_index(x, y, z);
}

// The grid cells (bit g) in front of a face of frame f.
constexpr uint32_t ms_shade_plane_mask(int32_t f)
{
    uint32_t mask = 0;
    for (int32_t g = 0; g < 27; g++) {
        const int32_t d[3] = {g % 3 - 1, g / 9 - 1, g / 3 % 3 - 1};
        if (d[f >> 1] == (f & 1 ? 1 : -1))
            mask |= 1u << g;
    }
    return mask;
}

// Three words from at in one read, the fourth masked off.
inline uint64_t ms_key_row(const uint16_t *at)
{
    uint64_t v;
    __builtin_memcpy(&v, at, sizeof v);
    return v & 0xffffffffffffull;
}

// The key of a face of frame f of the cell, at its ms_cell_shade_key_base.
inline void ms_quad_shade_key(const ms_cell_shade_t *cs, const uint16_t *at, uint8_t f, ms_face_key_t *key)
{
    static constexpr uint32_t planes[6] = {ms_shade_plane_mask(0), ms_shade_plane_mask(1), ms_shade_plane_mask(2),
                                           ms_shade_plane_mask(3), ms_shade_plane_mask(4), ms_shade_plane_mask(5)};
    constexpr int32_t row = ML_DIM, layer = ML_DIM * ML_DIM;
    const int32_t k = f >> 1, s = f & 1 ? 1 : -1;
    key->plane = cs->full & planes[f];
    if (k == 0) {
        // Across x the nine lie a row apart.
        const uint16_t *p = at + s;
        for (int32_t i = 0; i < 3; i++) {
            const uint16_t *q = p + (i - 1) * layer;
            key->words[i] = (uint64_t)q[-row] | (uint64_t)q[0] << 16 | (uint64_t)q[row] << 32;
        }
        return;
    }
    const uint16_t *p = at + (k == 1 ? s * layer : s * row) - 1;
    const int32_t step = k == 1 ? row : layer;
    key->words[0] = ms_key_row(p - step);
    key->words[1] = ms_key_row(p);
    key->words[2] = ms_key_row(p + step);
}
