// What use resolution and placement call in the world renderer and the user
// interface: the physics parameters of a column, the immediate remesh of an
// edited cell, the build shape of the selected hand, and the window bound to
// a block entity.
#pragma once

#include <cstdint>

struct physics_params_t;

// The block entity a window is bound to.
struct ui_block_entity_key_t {
    uint16_t dimension;
    uint16_t reserved0; // 0
    int32_t x, y, z;
};

// The session's physics parameters resolved for the column (x, z).
void r_physics_at(int32_t x, int32_t z, physics_params_t *out);
// Queues the brick of the cell (and the neighbours its borders touch) for an
// immediate remesh.
void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z);
// The build shape id selected for the current hand; 0 none.
uint8_t renderer_build_shape_get(void);
// False for a shape id past 255.
bool renderer_build_shape_set(uint32_t shape);
// Opens the window asset bound to the block entity.
void ui_window_open_block_entity(const char *window_key, const ui_block_entity_key_t *key);
