// Mesher: the 64-byte block vertex every piece of block geometry is written
// in, the growable per-material vertex and index streams the emitters append
// quads to, and the per-brick result of meshing one chunk that the mesh jobs
// upload. CPU only: no device types here, so meshing is tested headless.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#define MESH_MATERIALS 32 // render materials, one stream each
#define MESH_BRICKS 64    // 16-cubed bricks of a chunk

// The first of the entries first..last (sorted by their cell field) whose
// cell is at least cell; last when there is none.
template <typename T> inline const T *ms_cell_lower_bound(const T *first, const T *last, uint32_t cell)
{
    return std::lower_bound(first, last, cell, [](const T &e, uint32_t c) { return e.cell < c; });
}

// Vertex attribute formats, in the terms the pipeline maps to device formats.
enum {
    BV_FORMAT_F32X1 = 1,
    BV_FORMAT_F32X2 = 2,
    BV_FORMAT_F32X3 = 3,
    BV_FORMAT_U32X1 = 4,
};

// One vertex, binding 0, stride 64, per vertex. The attribute location is also
// the bit of a shader's vertex-input mask (0x1ff for all nine).
struct block_vertex_t {
    float pos[3];      // chunk-local cell units: cell x, y, z (0..63) plus the model point
    float uv[2];       // 1.0 spans the texture
    float normal[3];   // after the cell's orientation
    float shade;       // ambient occlusion times the face factor
    uint32_t layer;    // texture-array layer, 0 none
    uint32_t emissive; // red | green << 8 | blue << 16, 0 not emissive
    uint32_t motion;   // BV_MOTION_* fields
    float light[3];    // block light red, green, blue, 0..1
    uint32_t material; // BV_MAT_* fields
};

struct block_vertex_attr_t {
    uint8_t location;
    uint8_t format; // BV_FORMAT_*
    uint16_t offset;
};

// The table the block pipelines bind; location 8 (motion) sits before 6 and 7.
inline constexpr block_vertex_attr_t k_block_vertex_attrs[9] = {
    {0, BV_FORMAT_F32X3, 0},  {1, BV_FORMAT_F32X2, 12}, {2, BV_FORMAT_F32X3, 20},
    {3, BV_FORMAT_F32X1, 32}, {4, BV_FORMAT_U32X1, 36}, {5, BV_FORMAT_U32X1, 40},
    {8, BV_FORMAT_U32X1, 44}, {6, BV_FORMAT_F32X3, 48}, {7, BV_FORMAT_U32X1, 60},
};
#define BLOCK_VERTEX_INPUT_ALL 0x1ffu

static_assert(sizeof(block_vertex_t) == 64, "block vertex size");
static_assert(offsetof(block_vertex_t, pos) == k_block_vertex_attrs[0].offset, "location 0");
static_assert(offsetof(block_vertex_t, uv) == k_block_vertex_attrs[1].offset, "location 1");
static_assert(offsetof(block_vertex_t, normal) == k_block_vertex_attrs[2].offset, "location 2");
static_assert(offsetof(block_vertex_t, shade) == k_block_vertex_attrs[3].offset, "location 3");
static_assert(offsetof(block_vertex_t, layer) == k_block_vertex_attrs[4].offset, "location 4");
static_assert(offsetof(block_vertex_t, emissive) == k_block_vertex_attrs[5].offset, "location 5");
static_assert(offsetof(block_vertex_t, motion) == k_block_vertex_attrs[6].offset && k_block_vertex_attrs[6].location == 8,
              "location 8 at offset 44");
static_assert(offsetof(block_vertex_t, light) == k_block_vertex_attrs[7].offset, "location 6");
static_assert(offsetof(block_vertex_t, material) == k_block_vertex_attrs[8].offset, "location 7");

// Motion word (location 8). A field is (word >> SHIFT) & MASK.
enum {
    BV_MOTION_PAINT_SHIFT = 0, // 13 bits: paint value, bit 12 = painted
    BV_MOTION_PAINT_MASK = 0x1fff,
    BV_MOTION_SLOT_SHIFT = 16, // 11 bits: rotor or scroll slot, 0 none, below 512
    BV_MOTION_SLOT_MASK = 0x7ff,
    BV_MOTION_TURNS_BIT = 27,      // turns with the slot
    BV_MOTION_FIXED_BIT = 28,      // does not turn, in a model that has turning elements
    BV_MOTION_ROTOR_SIDE_BIT = 29, // "rotor_side" element, until the slot pass
    BV_MOTION_SCROLL_BIT = 30,     // "scroll" element
    // A cell in motion (kind 1), replacing the slot fields.
    BV_MOVE_DIR_SHIFT = 13, // 3 bits: direction code
    BV_MOVE_DIR_MASK = 0x7,
    BV_MOVE_SPEED_SHIFT = 16, // 2 bits: speed nibble 1..4 minus 1
    BV_MOVE_SPEED_MASK = 0x3,
    BV_MOVE_TIME_SHIFT = 18, // 9 bits: elapsed time, 1/32 s (kind 1) or 1/16 s (kind 2)
    BV_MOVE_TIME_MASK = 0x1ff,
    // A liquid level change (kind 2).
    BV_LEVEL_DELTA_SHIFT = 13, // 5 bits: change in sixteenths plus 16
    BV_LEVEL_DELTA_MASK = 0x1f,
};

// Material word (location 7).
enum {
    BV_MAT_OPACITY_SHIFT = 0, // 8 bits: 255 opaque
    BV_MAT_OPACITY_MASK = 0xff,
    BV_MAT_NOT_SOLID_BIT = 8,
    BV_MAT_UNSHADED_BIT = 10,
    BV_MAT_TINT_SHIFT = 12, // 8 bits: tint palette slot, or a liquid's reflectance
    BV_MAT_TINT_MASK = 0xff,
    BV_MAT_SURFACE_SHIFT = 20, // 4 bits: surface-status slots present
    BV_MAT_SURFACE_MASK = 0xf,
    BV_MAT_SKY_SHIFT = 24, // 4 bits: sky light 0..15
    BV_MAT_SKY_MASK = 0xf,
    BV_MAT_OVERLAY_SHIFT = 28, // 4 bits: overlay stage, 0 none
    BV_MAT_OVERLAY_MASK = 0xf,
    BV_MAT_FREE_SURFACE_BIT = 31, // liquid: top corner of a free surface
};

// The word with the field at shift (mask wide) replaced by value.
inline uint32_t bv_field_set(uint32_t word, uint32_t shift, uint32_t mask, uint32_t value)
{
    return (word & ~(mask << shift)) | ((value & mask) << shift);
}
inline uint32_t bv_field_get(uint32_t word, uint32_t shift, uint32_t mask)
{
    return (word >> shift) & mask;
}

// One growable vertex and index list; a zeroed stream is empty and valid.
struct mesh_stream_t {
    block_vertex_t *vertices; // owned
    uint32_t vertex_count;
    uint32_t vertex_capacity;
    uint32_t *indices; // owned, absolute vertex indices
    uint32_t index_count;
    uint32_t index_capacity;
};

// Face-connectivity mask value when every pair of brick faces is connected.
#define MESH_CONNECT_ALL 0x7fffu

// Faces of a cell as models, meshing and culling number them.
enum ms_face_t {
    MS_FACE_DOWN = 0,
    MS_FACE_UP = 1,
    MS_FACE_NORTH = 2, // -z
    MS_FACE_SOUTH = 3, // +z
    MS_FACE_WEST = 4,  // -x
    MS_FACE_EAST = 5,  // +x
};
// Faces of a brick as the connectivity mask (and the cave culling reading
// it) number them: by axis, low side first. Not the order above.
enum mesh_brick_face_t {
    MESH_BRICK_X0 = 0,
    MESH_BRICK_X15 = 1,
    MESH_BRICK_Y0 = 2,
    MESH_BRICK_Y15 = 3,
    MESH_BRICK_Z0 = 4,
    MESH_BRICK_Z15 = 5,
};
// The mask bit of two different brick faces (either order).
inline uint32_t mesh_connect_bit(uint32_t a, uint32_t b)
{
    if (a > b) {
        uint32_t t = a;
        a = b;
        b = t;
    }
    return 1u << (a * (11 - a) / 2 + (b - a - 1));
}
// The brick face of a cell face.
inline mesh_brick_face_t mesh_brick_face_of(ms_face_t face)
{
    static const mesh_brick_face_t map[6] = {MESH_BRICK_Y0, MESH_BRICK_Y15, MESH_BRICK_Z0,
                                             MESH_BRICK_Z15, MESH_BRICK_X0, MESH_BRICK_X15};
    return map[face];
}

// One 16-cubed brick: brick c covers x from (c & 3) * 16, z from
// ((c >> 2) & 3) * 16, y from (c >> 4) * 16.
struct mesh_brick_t {
    mesh_stream_t streams[MESH_MATERIALS];
    uint8_t sky_lit;       // set by the renderer's brick cache
    uint16_t connectivity; // bit a * (11 - a) / 2 + (b - a - 1) for connected faces a < b
};

// The result of meshing one chunk.
struct mesh_data_t {
    mesh_stream_t chunk_streams[MESH_MATERIALS]; // left empty by the chunk mesher
    mesh_brick_t bricks[MESH_BRICKS];
    uint32_t bricks_meshed;
    const uint16_t *material_map; // u16 per block id and phase; not owned
    uint32_t build_us;
    uint32_t light_us;
};

// Makes room for that many more vertices and indices: each capacity doubles
// (from 256 vertices and 384 indices) until it holds them. False when a
// capacity would pass 2^32 - 1 (the stream untouched) or memory runs out (the
// stream keeps what it held, perhaps with a larger vertex array).
bool r_mesh_stream_grow(mesh_stream_t *stream, uint32_t vertices, uint32_t indices);
// The same, answered inline while the stream has room: every quad asks.
inline bool ms_stream_room(mesh_stream_t *stream, uint32_t vertices, uint32_t indices)
{
    if (stream && (uint64_t)stream->vertex_count + vertices <= stream->vertex_capacity &&
        (uint64_t)stream->index_count + indices <= stream->index_capacity)
        return true;
    return r_mesh_stream_grow(stream, vertices, indices);
}
// Trims one brick's streams after meshing: a stream without indices is freed
// and zeroed, the others shrink to their counts (a failed shrink keeps them).
void ms_brick_streams_shrink(mesh_stream_t streams[MESH_MATERIALS]);
// Copies a brick's finished streams into out (zeroed by the caller) as arrays
// of exactly their counts; a stream without indices stays zeroed. from is not
// changed, so a worker's streams keep their capacity for the next brick.
// False, with out zeroed and nothing held, when memory runs out.
bool ms_brick_streams_copy(mesh_stream_t out[MESH_MATERIALS], const mesh_stream_t from[MESH_MATERIALS]);
// The same result as ms_brick_streams_copy without copying: each stream's
// arrays move to out, cut to their counts, and from's stream is left empty
// with fresh room of its former capacity (none past keep_vertices). False,
// with out zeroed, when that room cannot be had; the streams of from not yet
// handed over are then unchanged.
bool ms_brick_streams_hand_over(mesh_stream_t out[MESH_MATERIALS], mesh_stream_t from[MESH_MATERIALS],
                                uint32_t keep_vertices);
// Frees every array of the chunk-level and brick streams and zeroes the whole
// record. NULL is ignored; safe on a zeroed or partly filled record.
void mesh_data_free(mesh_data_t *m);

// The six indices of a quad whose first corner is vertex b, with corner
// occlusions a[0..3]: (b, b+1, b+2) (b, b+2, b+3), or along the other diagonal,
// (b+1, b+2, b+3) (b+1, b+3, b), when a1 + a3 > a0 + a2.
// Inline: every quad of every emitter asks.
inline void ms_quad_indices(uint32_t b, const float a[4], uint32_t out[6])
{
    // Splitting along the brighter diagonal keeps occlusion gradients from
    // folding across the face.
    if (a && a[1] + a[3] > a[0] + a[2]) {
        out[0] = b + 1, out[1] = b + 2, out[2] = b + 3;
        out[3] = b + 1, out[4] = b + 3, out[5] = b;
    } else {
        out[0] = b, out[1] = b + 1, out[2] = b + 2;
        out[3] = b, out[4] = b + 2, out[5] = b + 3;
    }
}
// Appends a quad (four counter-clockwise corners) with the diagonal rule
// above; grows the stream first. False when growth fails.
bool ms_quad_push(mesh_stream_t *stream, const block_vertex_t corners[4], const float a[4]);
