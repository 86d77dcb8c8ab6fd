// Items lying in the world, the arithmetic without a device: the fill step of
// a stack, the box of an item model, the placed frame of a model in its cell,
// where a drawn item stands and the world box the look-at ray tests. The item
// draws (r_items.h) and the look-at query use it. Any thread; no state.
#pragma once

#include <cstdint>

struct model_baked_t;

// Fill steps above 0 of a stack; a full stack is the last one.
#define R_ITEM_FILL_STEPS 15u

// The fill step 0..15 of count items of a stack of stack_size.
uint32_t r_item_fill_step(uint32_t stack_size, uint32_t count);
// 0.4 for step 0 up to 0.8 for step 15.
float r_item_fill_scale(uint32_t step);
// Orientations of 24 or more count as 0.
uint8_t r_item_orientation(uint8_t orientation);
// The box {min x, y, z, max x, y, z} over every quad corner; false when the
// model is not drawable or has no quads (box untouched).
bool r_item_model_box(const model_baked_t *model, float box[6]);
// The up axis (0, 1, 0) turned by the orientation: -1, 0 or 1 per axis.
void r_item_up_axis(uint8_t orientation, int8_t up[3]);
// The model box turned by the orientation and scaled about the cell centre,
// then moved by offset so that it rests on the face its turned up axis points
// away from (centred on the other axes); min and max include the offset.
void r_item_placed_frame(const float box[6], uint8_t orientation, float scale, float offset[3], float min[3],
                         float max[3]);
// Where a mesh built with the placed frame's offset is drawn (the mesh's
// origin in world space) for an item whose displayed position is display.
// face: the face it lies on (1 up, 255 spawned keep their exact height).
void r_item_draw_origin(const float min[3], const float max[3], uint8_t orientation, uint8_t face, bool moving,
                        const double display[3], double out[3]);
// The world box of a placed item in cell with an in-cell position.
void r_item_world_box(const float min[3], const float max[3], uint8_t orientation, const int32_t cell[3],
                      const float in_cell[3], float out_min[3], float out_max[3]);
