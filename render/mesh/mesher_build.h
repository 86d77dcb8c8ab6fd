// Chunk mesher driver: the light volume once per chunk, then every selected
// 16-cubed brick walked cell by cell (y outermost, x innermost), each cell
// classified and handed to the emitter of its matter (solid layers, shapes,
// liquids, gases, stacked runs, flooded cells, flames), its turning parts
// bound to rotor slots and its motion baked; last the brick's face
// connectivity for cave culling. Runs on meshing workers, many at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "render/mesh/mesher.h"
#include "render/mesh/mesher_solid.h"

struct chunk_t;
struct chunk_stratum_t;
struct model_baked_t;
struct physics_params_t;

// What one build reads besides the bricks to mesh.
struct mesher_inputs_t {
    chunk_t *const *chunks; // 27, index dx + 3 dz + 9 dy, 13 the centre; NULL not loaded
    const model_baked_t *blocks;
    uint32_t block_count;
    const model_baked_t *shapes;
    uint32_t shape_count;
    const uint16_t *material_map; // 3 per block id; 32 and up read as 0
    bool ao;
    const physics_params_t *params; // may be NULL
    uint8_t tint_slot;
    const ms_moving_cell_t *moving; // sorted by cell index
    uint32_t moving_count;
    bool none_displace; // no block of the chunks' palettes displaces (set by the build calls)
};

// Meshes the bricks of brick_mask into out (zeroed first): the light volume is
// computed here, in memory the calling thread keeps for its next build, as it
// keeps the streams bricks are meshed into. A NULL centre gives true with an
// empty result. False, with out zeroed and nothing held, when a stream cannot
// grow.
bool mesher_build_chunk(chunk_t *const chunks[27], const model_baked_t *blocks, uint32_t block_count,
                        const model_baked_t *shapes, uint32_t shape_count, const uint16_t *material_map, bool ao,
                        const physics_params_t *params, const uint64_t *roof_mask, uint8_t tint_slot,
                        uint64_t brick_mask, const ms_moving_cell_t *moving, uint32_t moving_count, mesh_data_t *out);
// Meshes brick (0..63) into out with a light volume computed beforehand
// (NULL: no light). out should be zeroed: its streams are set to arrays of
// exactly their counts. False, with nothing added to out, when a stream
// cannot grow.
bool mesher_build_brick(chunk_t *const chunks[27], const model_baked_t *blocks, uint32_t block_count,
                        const model_baked_t *shapes, uint32_t shape_count, const uint16_t *material_map, bool ao,
                        const physics_params_t *params, const uint16_t *light, uint8_t tint_slot, int32_t brick,
                        const ms_moving_cell_t *moving, uint32_t moving_count, mesh_brick_t *out);

// The face-connectivity mask of brick (see mesh_brick_t) over the centre chunk.
uint16_t ms_brick_connectivity(const chunk_t *centre, int32_t brick, const model_baked_t *blocks,
                               uint32_t block_count, const model_baked_t *shapes, uint32_t shape_count);

// Where the flame of a burning cell stands (the cell's word and stacked
// runs, its flame record): a box around its fuel (MS_FLAME_BOX), burning gas
// above base (MS_FLAME_GAS), or a flame on the cell's condensed matter
// (MS_FLAME_CONDENSED). Materials are not looked at.
enum { MS_FLAME_BOX = 1, MS_FLAME_GAS = 2, MS_FLAME_CONDENSED = 3 };
struct ms_fire_box_t;
struct ms_flame_t;
int32_t ms_flame_place(const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint64_t word,
                       const chunk_stratum_t *runs, uint32_t run_count, const ms_flame_t *flame, ms_fire_box_t *out);

// Test hook: when set, the brick loop fails brick n as a failed stream growth
// would (-1, the default, never).
extern std::atomic<int32_t> g_mesher_fail_brick;
