// Mesher fluid: liquid surfaces whose top corners follow the levels of the
// cells sharing each corner, floodable solids drawn as if flooded, and the
// liquid and gas runs of layered cells drawn as horizontal bands, with faces
// left out against the same liquid, opaque full cells and continuing bands.
// Called by the brick loop and the strata emitter on meshing workers.
#pragma once

#include <cstdint>

#include "render/mesh/mesher_solid.h"

// The cell's word is a non-empty solid whose model (the shape's when shaped)
// lets liquid stand around it.
bool ms_cell_floodable(uint64_t word, const ms_models_t *m);
// The liquid a floodable cell at (x, y, z) stands in: of the neighbours up,
// west, east, north and south holding liquid, the highest level (1.0 for the
// one above), the first on ties. False when none does.
bool ms_flood_fake(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t *block, uint8_t *found,
                   float *level);
// The level of liquid block in a neighbourhood cell, or -1 when it holds
// none; *missing (when given) is set for an absent chunk.
float _fluid_body_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t *missing,
                     const ms_models_t *m);
// The neighbour at (x, y, z) hides face (0..5) of a liquid spanning bottom..top.
bool ms_hides_fluid_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block, int32_t face,
                       float bottom, float top, const ms_models_t *m);
// How high the neighbour covers a liquid's side: 1.0 for an absent chunk.
float ms_fluid_cover_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block,
                            const ms_models_t *m);
// Appends one liquid quad of face: corners with y = 1 at corners[2 fx + fz],
// the others at bottom; bit 31 on the top corners when surface.
bool _fluid_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, int32_t face, float bottom,
                 const float corners[4], uint32_t layer, uint32_t emissive, uint32_t motion, uint32_t light,
                 uint32_t material, bool surface);
// The faces of one liquid cell of amount (0 a full cell); material is the
// liquid phase's material word. False when the stream cannot grow.
bool ms_emit_fluid_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                        uint16_t block, uint8_t amount, uint32_t layer, uint32_t emissive, uint32_t motion,
                        uint32_t material, bool no_top);
// The extent of the runs of one matter and phase in a neighbourhood cell.
bool _cell_run_band(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase,
                    float *bottom, float *top);
// Whether face (0..5) of a band from bottom to top is drawn toward its
// neighbour, and the face's trimmed extent.
bool ms_layer_seam(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, int32_t face, uint16_t block,
                   uint8_t phase, float bottom, float top, float *face_bottom, float *face_top);
// The faces of one liquid or gas run of a layered cell; gas runs are drawn
// with gas quads (shade 13.0, no enclosure). False when the stream cannot
// grow.
bool ms_emit_band_layer(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                        uint16_t block, uint8_t phase, uint32_t layer, uint32_t emissive, uint32_t motion,
                        float bottom, float top, bool no_bottom, bool no_top, uint32_t material, bool gas);
