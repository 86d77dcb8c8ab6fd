// Render materials: the block pipelines built from the content's shaders, at
// most 32 distinct (shader base key, phase, variant), and the tables mapping
// each block phase, item, fire and status volume to one. The tables are plain
// arrays, built on the main thread at session start and read afterwards
// without locks by the mesher's workers; the lookups here need no device.
#pragma once

#include <cstdint>

#define R_MATERIALS_MAX 32
#define R_STATUS_VOLUMES_MAX 16

struct VkPipeline_T;

struct render_material_t {
    VkPipeline_T *pipeline;
    const char *key; // shader base key, interned: compared by pointer
    uint8_t phase;   // 0 solid, 1 liquid, 2 gas
    int32_t variant; // 0 opaque, 1 translucent
    uint8_t displaces; // the vertex stage moves vertices
    uint8_t premultiplied; // blends with source factor ONE
};

struct r_status_volume_t {
    uint16_t status;
    int16_t shader;
    int16_t gas_shader;
};

struct r_materials_t {
    render_material_t materials[R_MATERIALS_MAX];
    uint32_t count;
    uint32_t default_material;
    // The material maps the mesher and the far-terrain mesher read as they
    // are (one type with their inputs): a material index per block id * 3 +
    // phase; a reader takes any entry past the materials as material 0.
    uint16_t *block;
    uint16_t *far_block; // as block, displacing shaders replaced by the phase default
    uint32_t block_ids;
    int16_t *item;        // never negative
    uint8_t *item_empty;  // the item's block draws nothing
    uint32_t item_ids;
    int16_t *fire;     // -1 none
    int16_t *gas_fire; // -1 none
    uint32_t fire_ids;
    r_status_volume_t volumes[R_STATUS_VOLUMES_MAX];
    uint32_t volume_count;
};

extern r_materials_t g_materials;

// The alpha byte of a phase of transparency t: 255 (opaque) for a negative t,
// else the low 8 bits of the truncation of 255 * (1 - min(t, 1)) + 0.5.
uint8_t r_phase_alpha_byte(float transparency);
// 1 (translucent) for the liquid phase or an alpha byte below 255, else 0.
int32_t r_phase_variant(uint8_t phase, float transparency);
// True when the size bytes of source hold the marker anywhere, comments included.
bool r_source_has_marker(const void *source, uint64_t size, const char *marker);

// The fire material of a block, or -1 when the table is missing or the id is
// out of range.
int32_t r_fire_material_get(uint16_t block);
// The same for the fire's gas shader.
int32_t r_gas_fire_material_get(uint16_t block);
// The gas-shader material (gas true) or shader material of the status volume
// entry of a status; -1 when there is none.
int32_t r_status_volume_material_get(uint16_t status, bool gas);
// The item's material; the default material when the table is missing, the
// id is out of range or the entry is negative.
uint32_t r_item_material(uint16_t item);
// The block phase's material; the default material without a table, and
// material 0 for an entry past the materials (as the mesher reads it).
uint32_t r_block_material(uint16_t block, uint8_t phase);

// Device side (client library): builds the materials and the six tables from
// the content registries and the block model table. False when the default
// material ("base:shaders/solid", opaque) or an allocation fails.
bool r_materials_build(void);
// The index of the material of a shader base key (interned), phase and
// variant, made when new; -1 after a logged reason (33rd material, shader
// missing or refused). A key without a fragment stage uses the solid one.
int32_t r_material_get(const char *key, uint8_t phase, int32_t variant);
// Destroys the pipelines and frees the tables; safe when nothing was built.
void r_materials_destroy(void);
// The default material's pipeline, or NULL without materials.
VkPipeline_T *r_opaque_pipeline(void);
