// What use resolution and placement call in the world renderer: the
// immediate remesh of an edited cell. The column's physics and the build
// shapes are the renderer's (render/world/r_dimension.h, renderer.h).
#pragma once

#include <cstdint>

// Queues the brick of the cell (and the neighbours its borders touch) for an
// immediate remesh.
void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z);
