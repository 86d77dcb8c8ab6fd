// Item placement arithmetic: see r_items_place.h.
#include "render/world/r_items_place.h"

#include <cmath>

#include "engine/orient.h"
#include "render/mesh/model_bake.h"

// Computes item sizes, boxes and positions as pure functions that share no state. A count becomes
// a step and the step a scale; a model's quads become a box, which r_item_placed_frame turns,
// scales and rests on a cell face. Its min and max then go, with the same orientation, to
// r_item_draw_origin and r_item_world_box, which rely on the box being centred on the axes where
// up is 0.
uint32_t r_item_fill_step(uint32_t stack_size, uint32_t count)
{
    if (stack_size <= 1 || count <= 1)
        return 0;
    uint32_t c = count < stack_size ? count : stack_size;
    // Adding 0.5 before the floor rounds to the nearest step. For 32 of 64 this is 15 * 31 / 63 +
    // 0.5 = 7.88, so step 7.
    double step = std::floor((double)R_ITEM_FILL_STEPS * (double)(c - 1) / (double)(stack_size - 1) + 0.5);
    return step > R_ITEM_FILL_STEPS ? R_ITEM_FILL_STEPS : (uint32_t)step;
}

float r_item_fill_scale(uint32_t step)
{
    if (step > R_ITEM_FILL_STEPS)
        step = R_ITEM_FILL_STEPS;
    return ((float)step / (float)R_ITEM_FILL_STEPS + 1.0f) * 0.4f;
}

uint8_t r_item_orientation(uint8_t orientation)
{
    return orientation < 24 ? orientation : 0;
}

bool r_item_model_box(const model_baked_t *model, float box[6])
{
    if (!model || !model->drawable || !model->quads || model->quad_count == 0)
        return false;
    float b[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
    for (uint32_t q = 0; q < model->quad_count; q++)
        for (uint32_t k = 0; k < 4; k++)
            for (int a = 0; a < 3; a++) {
                float v = model->quads[q].pos[k][a];
                b[a] = v < b[a] ? v : b[a];
                b[3 + a] = v > b[3 + a] ? v : b[3 + a];
            }
    for (int i = 0; i < 6; i++)
        box[i] = b[i];
    return true;
}

void r_item_up_axis(uint8_t orientation, int8_t up[3])
{
    static const int8_t k_up[3] = {0, 1, 0};
    orient_apply_dir_i(r_item_orientation(orientation), k_up, up);
}

void r_item_placed_frame(const float box[6], uint8_t orientation, float scale, float offset[3], float min[3],
                         float max[3])
{
    uint8_t o = r_item_orientation(orientation);
    float turned[6];
    orient_apply_aabb(o, box, turned);
    int8_t up[3];
    r_item_up_axis(o, up);
    for (int a = 0; a < 3; a++) {
        float lo = (turned[a] - 0.5f) * scale + 0.5f;
        float hi = (turned[3 + a] - 0.5f) * scale + 0.5f;
        // A unit box at scale 0.4 has lo 0.3 and hi 0.7: up 1 shifts it by -0.3 to span 0 to 0.4,
        // up -1 by 0.3 to span 0.6 to 1.
        float shift = up[a] > 0 ? -lo : up[a] < 0 ? 1.0f - hi : 0.5f - (lo + hi) * 0.5f;
        offset[a] = shift;
        min[a] = lo + shift;
        max[a] = hi + shift;
    }
}

// The in-cell position f kept inside the cell by half the box's extent; a
// box wider than the cell stays centred.
static double _items_place_limit(double f, float min, float max)
{
    double h = (double)(max - min) * 0.5;
    // Past this check h is below 0.5, so the two limits can't cross. An extent of 0.4 keeps f
    // within 0.2 to 0.8.
    if (h >= 0.5)
        return 0.5;
    return f < h ? h : f > 1.0 - h ? 1.0 - h : f;
}

void r_item_draw_origin(const float min[3], const float max[3], uint8_t orientation, uint8_t face, bool moving,
                        const double display[3], double out[3])
{
    int8_t up[3];
    r_item_up_axis(orientation, up);
    for (int a = 0; a < 3; a++) {
        double base = std::floor(display[a]);
        double f = display[a] - base;
        if (up[a] == 0) {
            double g = moving ? f : _items_place_limit(f, min[a], max[a]);
            // The placed box is centred on 0.5, so taking 0.5 off puts its centre at g.
            out[a] = base + (g - 0.5);
        } else if (up[a] > 0 && (face == 1 || face == 255)) {
            out[a] = base + f;
        } else {
            // The offset already rests the box on the cell face, so the fraction is dropped.
            out[a] = base;
        }
    }
}

void r_item_world_box(const float min[3], const float max[3], uint8_t orientation, const int32_t cell[3],
                      const float in_cell[3], float out_min[3], float out_max[3])
{
    int8_t up[3];
    r_item_up_axis(orientation, up);
    for (int a = 0; a < 3; a++) {
        double at = (double)cell[a];
        if (up[a] == 0)
            at += _items_place_limit((double)in_cell[a], min[a], max[a]) - 0.5;
        out_min[a] = (float)(at + (double)min[a]);
        out_max[a] = (float)(at + (double)max[a]);
    }
}
