// Stand-in for the edit lane's remesh: a remesh is only counted.
#include <atomic>

#include "render/world/renderer.h"

static std::atomic<uint32_t> g_remesh_cells{0};

void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z)
{
    (void)x, (void)y, (void)z;
    g_remesh_cells.fetch_add(1);
}

// For tests: the cells remeshed so far.
uint32_t r_chunk_remesh_count(void)
{
    return g_remesh_cells.load();
}
