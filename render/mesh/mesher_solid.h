// Mesher solid: the emitters of a cell's solid matter (the block word's own
// layer squeezed into its height, the solid runs stacked above it, build
// shapes) with their face culling, turns, light, occlusion and signal
// colours, and the motion words of moving cells. The brick loop calls them
// cell by cell with the stream of the cell's material; all run on meshing
// workers at once, each thread with its own cell context.
#pragma once

#include <atomic>
#include <cstdint>

#include "render/mesh/mesher.h"
#include "render/mesh/mesher_shade.h"

struct chunk_t;
struct model_baked_t;
struct chunk_stratum_t;

// One moving cell of the chunk being meshed, sorted by cell index.
struct ms_moving_cell_t {
    uint32_t cell; // x + z * 64 + y * 4096
    uint8_t kind;  // 1 a cell in motion, 2 a liquid level change
    uint8_t data;  // kind 1: direction code and speed nibble; kind 2: the previous amount byte
    uint64_t since_ms; // the monotonic time the motion was first copied
};

// Per-thread cell context the brick loop sets around each brick and cell.
struct ms_motion_ctx_t {
    const ms_moving_cell_t *cells;
    uint32_t count;
    const chunk_t *centre;
    uint8_t in_motion; // the current cell moves (kind 1)
    // No block of the neighbourhood displaces: with no moving cells either,
    // no face is kept open against its neighbour.
    uint8_t none_displace;
};
struct ms_signal_ctx_t {
    uint8_t active;
    uint32_t mask;   // bit b lights the elements of signal bit b
    uint32_t colour; // red | green << 8 | blue << 16
};
extern thread_local ms_motion_ctx_t t_motion;
extern thread_local ms_signal_ctx_t t_signal;

// What every emitter of a cell reads besides the cell itself.
struct ms_emit_ctx_t {
    chunk_t *const *chunks; // 27, index dx + 3 dz + 9 dy
    ms_models_t models;
    const uint16_t *light; // light volume, may be NULL
    bool ao;
    const uint16_t *material_map; // u16 per block id and phase over the block model table, may be NULL
};

// The render material of a block in a phase: the map entry when there is a
// map and the entry is below 32, else 0.
int32_t ms_material_of(const uint16_t *map, uint16_t block, uint8_t phase);

// One layer of a solid cell, from bottom to top (0..1) of the cell.
struct ms_layer_t {
    float bottom, top;
    bool bottom_hidden, top_hidden;
    uint8_t turn;       // 0 unturned
    uint32_t emissive;  // red | green << 8 | blue << 16
    uint32_t paint;     // 13-bit paint value
    uint32_t material;  // material word
    int32_t material_index;
    bool displaces;
};

// Emits the quads of model for one layer of cell (x, y, z) (chunk-local).
// False when the stream cannot grow.
bool ms_emit_solid_layer(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                         const model_baked_t *model, const ms_layer_t *layer);
// Between begin and end on this thread, the faces the plain layers of one
// brick keep for their repeats are kept for the next bricks too: the model
// tables must hold still meanwhile (one chunk's build). Otherwise they last
// one brick.
void ms_solid_series_begin(void);
void ms_solid_series_end(void);
// Emits a build shape turned by turn with the block's layer; shapes are not
// squeezed and take the given material word whatever their own tints.
bool ms_emit_shape_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                        const model_baked_t *shape, uint8_t turn, uint32_t texture_layer, uint32_t emissive,
                        uint32_t paint, uint32_t material, int32_t material_index, bool displaces);

// Whether a face of the given material stays against the neighbour at
// neighbourhood coordinates (x, y, z) that would hide it: moving cells, and
// materials that displace vertices, keep faces.
bool _motion_keeps_face_at(const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z, int32_t material_index,
                           bool displaces);
bool ms_motion_keeps_face(const ms_models_t *models, const uint16_t *material_map, int32_t material_index,
                          bool displaces, uint16_t other_block, uint8_t other_phase);
// Binary search by cell index; NULL when the cell does not move.
const ms_moving_cell_t *ms_motion_find(const ms_moving_cell_t *cells, uint32_t count, uint32_t cell);
// Rewrites the motion words of the vertices written since first[] in each of
// the 32 streams: every vertex for kind 1, free-surface corners for kind 2.
void ms_cell_motion_bake(mesh_stream_t streams[MESH_MATERIALS], const uint32_t first[MESH_MATERIALS],
                         const ms_moving_cell_t *entry, const chunk_t *centre, int32_t x, int32_t y, int32_t z);

// Visibility words (the low part of the material word). The empty-matter
// block (the dimension's, set by the render session) draws nothing in the
// gas phase.
extern std::atomic<uint16_t> g_mesher_empty_def;
void r_mesher_empty_def_set(uint16_t block);
// Opacity byte, bit 8 for a phase look that is not solid, and in the solid
// phase the tint slot << 12.
uint32_t ms_cell_vis(uint16_t block, uint8_t phase, uint8_t tint_slot);
// The same without the tint; in the liquid phase the reflectance byte << 12.
uint32_t ms_phase_vis(uint16_t block, uint8_t phase);
uint32_t r_vis_reflectance(uint16_t block);
// 0 for block 0 and the empty-matter block in the gas phase, -1 for a
// negative transparency, else (1 - transparency) * 255 rounded (255 without
// a definition).
int32_t r_cell_opacity(uint16_t block, uint8_t phase);

// The stacked runs of a layered cell above its own layer (fill), bottom to
// top, each into the stream of its material. False when a stream cannot grow.
struct ms_strata_args_t {
    const chunk_stratum_t *runs;
    uint32_t count;
    uint16_t block; // the block word's own block and phase
    uint8_t phase;
    float fill;
    float temperature;
    const struct ms_flame_t *flame;
    uint32_t surface_bits;
    uint32_t paint;
    uint8_t tint_slot;
    uint8_t turn;
};
bool ms_emit_strata_layers(mesh_stream_t streams[MESH_MATERIALS], const ms_emit_ctx_t *ctx, int32_t x, int32_t y,
                           int32_t z, const ms_strata_args_t *args);
