// Near chunks: the installed table of slot and device calls.
#include "render/world/r_chunks.h"

#include <cstddef>

static r_chunk_slot_t *_none_find(const int32_t *)
{
    return nullptr;
}

static r_chunk_slot_t *_none_slots(uint32_t *count)
{
    *count = 0;
    return nullptr;
}

static void _none_draw(void *, uint32_t, uint32_t) {}

static void _none_install(r_chunk_slot_t *, r_mesh_job_t *) {}

static const r_near_ops_t g_none_ops = {_none_find, _none_slots, _none_draw, _none_install};
static r_near_ops_t g_near_ops = g_none_ops;

void r_near_ops_set(const r_near_ops_t *ops)
{
    g_near_ops = ops ? *ops : g_none_ops;
    // A table may leave out what its user never calls.
    if (!g_near_ops.slot_find)
        g_near_ops.slot_find = _none_find;
    if (!g_near_ops.slots_get)
        g_near_ops.slots_get = _none_slots;
    if (!g_near_ops.draw_indexed)
        g_near_ops.draw_indexed = _none_draw;
    if (!g_near_ops.slot_install)
        g_near_ops.slot_install = _none_install;
}

const r_near_ops_t *r_near_ops_get(void)
{
    return &g_near_ops;
}
