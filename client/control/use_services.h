// What use resolution and placement call in the world renderer and the user
// interface: the immediate remesh of an edited cell and the window bound to a
// block entity. The column's physics and the build shapes are the renderer's
// (render/world/r_dimension.h, renderer.h).
#pragma once

#include <cstdint>


// The block entity a window is bound to.
struct ui_block_entity_key_t {
    uint16_t dimension;
    uint16_t reserved0; // 0
    int32_t x, y, z;
};

// Queues the brick of the cell (and the neighbours its borders touch) for an
// immediate remesh.
void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z);
// Opens the window asset bound to the block entity.
void ui_window_open_block_entity(const char *window_key, const ui_block_entity_key_t *key);
