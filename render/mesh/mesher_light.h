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
