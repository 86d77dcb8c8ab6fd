// Mesher gas: translucent gas volumes (gas-phase cells lying low or gathering
// high by buoyancy, the gas records of a chunk's gas layer drawn above the
// cell's condensed matter), the quad every gas face is written with, and
// flame boxes with their packed levels for the fire shader, with the small
// cell tests the brick loop places flames by. Called on meshing workers.
#pragma once

#include <cstdint>

#include "render/mesh/mesher_solid.h"

struct chunk_stratum_t;

// The gas rises in the medium: the medium's gas density is not above 0, or
// the gas is lighter than it by more than 0.01.
bool r_gas_is_buoyant(uint16_t gas, uint16_t medium);

// One gas quad of face (0..5) from bottom to top of the cell. shade is the
// corner's enclosure (index 4 cx + 2 cy + cz) plus twice support, or 13.0
// without enclosure. The material word keeps 0x000ff1ff of material under the
// light's top byte. False when the stream cannot grow.
bool ms_gas_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, int32_t face, float bottom, float top,
                 uint32_t layer, uint32_t emissive, uint32_t motion, uint32_t light, uint32_t material,
                 const float *enclosure, int32_t support);
// Share of the eight cells around corner (x + cx, y + cy, z + cz) holding
// gas-phase gas, and the face neighbours that do (absent chunks never count).
float ms_gas_corner_enclosure(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, int32_t cx, int32_t cy,
                              int32_t cz, uint16_t gas);
int32_t ms_gas_face_support(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t gas);
// A gas-phase cell of block with its amount byte.
bool ms_emit_gas_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                      uint16_t block, uint8_t amount, uint32_t layer, uint32_t emissive, uint32_t motion);

// The level a centre-chunk cell's gas record rests on.
float ms_gas_record_floor(const chunk_t *chunk, int32_t x, int32_t y, int32_t z);
// The cell's gas record lists gas (any amount).
bool ms_gas_record_holds(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, uint16_t gas);
// A neighbourhood cell's record holds gas with a non-zero total amount.
bool _gas_record_same(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t gas);
// The gas record of centre cell (x, y, z) into the streams of its species.
bool ms_emit_gas_record_cell(mesh_stream_t streams[MESH_MATERIALS], const ms_emit_ctx_t *ctx, int32_t x, int32_t y,
                             int32_t z);

// Fire boxes. colour is red, green, blue and strength (0..1); the box is in
// cell units from the cell's origin and may rise above it.
struct ms_fire_box_t {
    float colour[4];
    float min[3], max[3];
    float base;   // the fuel's top, the flame's height is measured from
    float reach;  // how far the fuel column reaches
    float height; // flame height above base
    uint32_t sides; // side word for the fire shader
};
bool ms_emit_fire_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                       const ms_fire_box_t *box);
// Burning gas from floor to the cell top.
bool ms_emit_gas_fire_shell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                            const float colour[4], float floor);
// The vertical extent of the fuel's matter in the cell (word and its runs).
bool ms_fire_material_extent(uint64_t word, uint16_t word_block, const chunk_stratum_t *runs, uint32_t run_count,
                             uint16_t fuel, float *bottom, float *top);
// The top of the cell's condensed (not gas) matter, at most 0.999.
float ms_condensed_top(uint64_t word, const chunk_stratum_t *runs, uint32_t run_count);
inline uint32_t ms_fire_side_bit(int32_t face)
{
    return 1u << (face - 2);
}
// The cell's flame record has a level above 0; false for an absent chunk.
bool ms_burning_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z);
// Packs 0..1 as a byte: 0 at or below 0, 255 at or above 1, else rounded.
uint32_t ms_fire_byte(float c);
