// Mesher light: which cells and item stacks give off light and in which
// colour, from a block's luminosity (driven by logic signals for elements
// that show their inputs), light granted by statuses, the blackbody glow of
// hot matter and the volume looks (flames) statuses carry. Pure functions
// of their inputs, called from the meshing workers and the main thread at
// once; the glow threshold is the one process-wide setting.
#pragma once

#include <atomic>
#include <cstdint>

struct chunk_t;
struct item_state_t;
struct physics_params_t;
struct status_list_t;

// Glow threshold of hot matter in kelvin (default 800); 0 or below switches
// the glow off. Written by the render session while meshing workers read it.
extern std::atomic<float> g_mesher_glow_min_k;

// The volume look and status light of a cell or item stack.
struct ms_flame_t {
    uint16_t ref_block; // the block the look refers to, 0 none
    float level;        // min(255 / scale, value / scale)
    float rgb[3];
    float intensity;
    int16_t fire_material;     // drawn on a solid, -1 none
    int16_t gas_fire_material; // drawn in gas, -1 none
    uint8_t light;             // the look gives off light
    float status_intensity;    // luminosity granted by the statuses' modifiers
    uint16_t status_color;     // 12-bit colour form, 0 none
    int32_t signal;            // the cell's "base:signal" value, 0 without
};

void r_mesher_glow_min_set(float kelvin);
// The glow colour of matter at a temperature; false, out untouched, below
// the threshold or with the glow off.
bool ms_blackbody_emission(float temperature, float out[3]);
// The record of a status list (all zero for NULL or an empty list); returns out.
ms_flame_t *ms_flame_of(ms_flame_t *out, const status_list_t *list);
// The record of a chunk-local cell from the chunk's status layer; returns out.
ms_flame_t *ms_cell_flame(ms_flame_t *out, const chunk_t *chunk, int32_t x, int32_t y, int32_t z);
// Kelvin: the cell's awake offset above ambient plus, with params, the
// ambient temperature at its world position.
float ms_cell_temperature(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const physics_params_t *params);
// The light a cell or stack gives off, each channel 0..1. word supplies only
// the paint (bits 30-42); glow enables hot-matter glow. False, with out zero,
// when nothing emits; a source of black light still counts as emitting.
bool ms_cell_emit_rgb(uint64_t word, uint16_t block, float temperature, ms_flame_t flame, bool glow, float out[3]);
// The same packed as red | green << 8 | blue << 16, each round(c * 255).
uint32_t ms_cell_emit(uint64_t word, uint16_t block, float temperature, ms_flame_t flame, bool glow);
// The light of an item stack made of block (the item's material): its
// statuses, paint and temperature, with glow on. False, out zero, for a NULL
// state or block 0.
bool r_item_emit_rgb(const item_state_t *state, uint16_t block, float out[3]);

// Block-light volume: block and sky light of a chunk and a 14-cell margin,
// 92 cubed u16 words (red 0-3, green 4-7, blue 8-11, sky 12-15), local
// coordinates -14..77 on each axis. A NULL volume means no light anywhere.
struct model_baked_t;

#define ML_MARGIN 14
#define ML_DIM 92
#define ML_CELLS (ML_DIM * ML_DIM * ML_DIM)

inline bool ml_inside(int32_t x, int32_t y, int32_t z)
{
    return x >= -ML_MARGIN && y >= -ML_MARGIN && z >= -ML_MARGIN && x < 64 + ML_MARGIN && y < 64 + ML_MARGIN &&
           z < 64 + ML_MARGIN;
}
// The word of a cell inside the volume (not checked).
inline uint32_t ml_index(int32_t x, int32_t y, int32_t z)
{
    return (uint32_t)(y + ML_MARGIN) * (ML_DIM * ML_DIM) + (uint32_t)(z + ML_MARGIN) * ML_DIM + (uint32_t)(x + ML_MARGIN);
}

// Floods light from emitting cells and open sky across the 27 chunks (index
// dx + 3 dz + 9 dy, 13 the centre, NULL not loaded). params (may be NULL)
// gives ambient temperatures; roof_mask (9 x 64 words, may be NULL) marks
// columns roofed above the neighbourhood. Returns a zeroed-then-lit volume the
// caller frees with mem_free, or NULL when nothing is lit (an empty uniform
// centre, or no sky, emitter or glowing ambient level) or memory runs out. A
// queue that cannot grow leaves the volume lit incompletely, never invalid.
uint16_t *mesher_light_compute(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                               const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                               const uint64_t *roof_mask);
// The same into volume (ML_CELLS words, every one written when true); false
// when nothing is lit (volume then not to be read) or memory runs out. The
// queue and column heights it works with stay with the calling thread.
bool mesher_light_compute_into(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                               const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                               const uint64_t *roof_mask, uint16_t *volume);
// The layers of a volume left unwritten by mesher_light_compute_layers:
// layers lo..hi-1 (0 the bottom one, local y -14) are written, and every
// other layer holds word[layer] throughout once ml_layers_ensure writes it.
struct ml_layers_t {
    int32_t lo, hi;
    uint16_t word[ML_DIM];
    // Layers of the centre chunk the sky scan read and found to hold one
    // palette index throughout (bit y), and that index; the others unknown.
    uint64_t centre_one;
    uint16_t centre_index[64];
};
// mesher_light_compute_into without writing the layers of one word that the
// flood does not reach (most of those above the ground and in the rock
// beneath), which the caller writes with ml_layers_ensure before reading
// them. False as mesher_light_compute_into; layers is then not to be read.
bool mesher_light_compute_layers(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                                 const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                                 const uint64_t *roof_mask, uint16_t *volume, ml_layers_t *layers);
// Writes the layers of local y y0..y1 (clipped to the volume) not written yet.
void ml_layers_ensure(uint16_t *volume, ml_layers_t *layers, int32_t y0, int32_t y1);
// False outside -14..77; else red, green, blue (0..15) and the sky light when
// sky is given. A NULL volume reads zeros.
bool mesher_light_sample(const uint16_t *volume, int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky);
// Block light as red | green << 8 | blue << 16, each channel times 17; 0
// outside the volume or for a NULL one.
uint32_t ms_bl_sample_local(const uint16_t *volume, int32_t x, int32_t y, int32_t z);
// Sky light 0..15; 0 outside the volume or for a NULL one.
int32_t ms_sky_at(const uint16_t *volume, int32_t x, int32_t y, int32_t z);
// ms_bl_sample_local of the cell one step along the sign of each normal component.
uint32_t ms_face_light(const uint16_t *volume, int32_t x, int32_t y, int32_t z, const float normal[3]);
// Light of face (0..5 down, up, north, south, west, east) of a band of the
// cell from bottom to top: the neighbour's, with its sky in bits 24-27; a face
// inside the cell takes the per-channel maximum with the cell's own.
uint32_t ms_band_face_light(const uint16_t *volume, int32_t x, int32_t y, int32_t z, int32_t face, float bottom,
                            float top);
