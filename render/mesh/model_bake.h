// Model bake: block, shape and item models read from their JSON assets
// (parent chains, texture variables, boxes with textured faces, element roles)
// and baked into flat quad lists in cell space with the summary the mesher
// reads per cell, a GUI display transform and wall and ceiling alternates.
// The render session bakes its tables once on its starting thread; afterwards
// the records are read-only and shared by the meshing workers.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct block_def_t;

#define MODEL_CULL_NONE 255
#define MODEL_VARS_MAX 16
#define MODEL_PARENTS_MAX 8
// Model files come from the server and face clipping is quadratic in the
// elements: the rest of a longer array is ignored (the caller warns).
#define MODEL_ELEMENTS_MAX 4096
#define MODEL_CLIP_PIECES_MAX 32

// One face. Corners run counter-clockwise seen from outside.
struct model_quad_t {
    float pos[4][3]; // cell units, 0..1 spans the cell
    float uv[4][2];  // 1.0 spans the texture
    float normal[3];
    const char *texture; // interned texture key, NULL for none
    uint32_t layer;      // filled by the texture array, 0 none
    uint8_t cull;        // 0..5 down, up, north, south, west, east; 255 none
    int8_t tint;         // -1 none, 0 climate tint, 1+ the block's tint list
    uint8_t palette;     // filled by the texture array for tint 1+
    uint8_t shade;       // 0 when the face says "shade" false
    uint8_t fixed;       // neither turns nor is a rotor side, in a model with turning elements
    uint8_t rotor_side;
    uint8_t scroll;
    int8_t signal_bit; // 0..31, -1 none
};

struct model_baked_t {
    model_quad_t *quads; // owned
    uint32_t quad_count;
    uint32_t solid_layer, liquid_layer, gas_layer; // filled by the texture array
    // GUI display: rotation x, y, z in degrees, translation in cells, scale.
    float display[9];
    uint8_t full_cube;   // an unrotated element covers the whole cell
    uint8_t floodable;   // set by the session's model tables
    uint8_t drawable;    // has geometry
    uint8_t see_through; // the block's "solid" is false
    uint8_t ao_off;      // the chain said "ambientocclusion" false
    float lowest_y, highest_y; // extent of the corners; (0, 1) when flat or empty
    uint8_t has_flame_box;
    float flame_min[3], flame_max[3]; // union of the "flame" and "fire" elements
    uint32_t signal_mask; // bit b: an element has "bit" b
    float scroll_rate;    // 0 without a scroll element
    uint8_t liquid_look;  // default cube of a block with a liquid texture or colour
    uint8_t displaces;    // set by the session's materials
    model_baked_t *wall;    // owned alternate, or NULL
    model_baked_t *ceiling; // owned alternate, or NULL
};

// Every bake presets the record (no quads, the default display) and returns
// false on a missing definition or id, a chain without elements, elements
// that give no quads, or no memory; a failed bake leaves no allocation behind.
// Callers bake into zeroed records: the preset does not free what it held.
bool model_bake(const block_def_t *def, model_baked_t *out);
bool model_bake_id(const block_def_t *def, const char *model_id, model_baked_t *out);
// fill: the shape's filled fraction; 0.999 and above makes a full cube.
bool model_bake_shape(const char *model_id, float fill, model_baked_t *out);
// texture: the item's texture key, given to the model as "all"; may be NULL.
bool model_bake_item(const char *model_id, const char *texture, model_baked_t *out);
// Bakes the wall and ceiling alternates of a block placed against faces.
void model_bake_alternates(const block_def_t *def, model_baked_t *model);
// Frees the quads and the alternates (recursively) and zeroes the record,
// which stays the caller's. NULL is ignored.
void model_baked_free(model_baked_t *m);

// The model to draw for a placed block in a cell orientation, and in *turn
// the turn id to draw it with.
model_baked_t *r_placed_model(const block_def_t *def, model_baked_t *model, uint8_t orientation, uint8_t *turn);
// The offset (three floats) that draws a snapped model against the face it
// was laid on: (0, 0, -lowest z) turned by the turn; zero without quads.
void r_model_snap_shift(const model_baked_t *model, uint8_t turn, float out[3]);
// Column-major 4x4 matrix of a display transform, turning and scaling about
// the cell centre before the translation.
void r_display_matrix(const float display[9], float out[16]);
void r_display_gui_default(float display[9]);

// Internals of the file reader, for the tests and the fuzz target.

struct model_var_t {
    const char *name;  // interned, without "#"
    const char *value; // interned "#" reference, or a texture key
};

struct model_vars_t {
    model_var_t entries[MODEL_VARS_MAX];
    uint32_t count;
};

struct model_chain_t {
    const json_value_t *elements; // the first non-empty array, child first
    uint32_t element_count;       // at most MODEL_ELEMENTS_MAX
    uint32_t elements_given;      // the array's own length
    const json_value_t *display;
    float texture_size[2]; // 16 x 16 by default
    uint8_t texture_size_given;
    uint8_t ao_given;
    uint8_t ao_off;
};

// Adds a variable unless its name is there or the table is full.
void _model_var_add(model_vars_t *vars, const char *name, const char *value);
// Reads one model object of a chain into vars and chain; returns its
// "parent" id, or NULL.
const char *_model_collect_one(const json_value_t *model, model_vars_t *vars, model_chain_t *chain);
// Reads the chain from model_id through up to 8 parents; a missing asset ends
// it quietly. chain is reset first; vars keeps what it holds.
void _model_collect(const char *model_id, model_vars_t *vars, model_chain_t *chain);
// Turns the chain's elements into out's quads and summary; out keeps its
// display. False, with out untouched, when no element gives a quad.
bool _bake_elements(const model_vars_t *vars, const model_chain_t *chain, bool detect_full_cube, bool clip_faces,
                    model_baked_t *out);
// Overwrites what "gui" gives of the display transform.
void _display_read(const json_value_t *display, float display_out[9]);
// Right-handed rotation about x, y or z (axis 0..2), row-major.
void _axis_matrix(int axis, float degrees, float m[9]);
void _mat3_mul(const float a[9], const float b[9], float out[9]);

struct model_elem_rot_t {
    float m[9];
    float origin[3];
    float rescale[3];
};
// p becomes M * ((p - origin) * rescale) + origin.
void _elem_rot_point(const model_elem_rot_t *rot, float p[3]);
