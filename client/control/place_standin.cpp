// Stand-ins for the renderer's build-shape keys, per-column physics and the
// edit lane's remesh: the keys are kept as configuration, the physics are the
// defaults, and a remesh is only counted.
#include <atomic>

#include "engine/config.h"
#include "physics/physics_params.h"
#include "render/world/renderer.h"

#define _KEY_LEFT "renderer.place_shape.left"
#define _KEY_RIGHT "renderer.place_shape.right"

static std::atomic<uint32_t> g_remesh_cells{0};

static const char *_shape_key(void)
{
    return g_renderer.hand == 1 ? _KEY_RIGHT : _KEY_LEFT;
}

uint8_t renderer_build_shape_get(void)
{
    int64_t v = config_int_get(_shape_key());
    return v > 0 && v < 256 ? (uint8_t)v : 0;
}

// The keys are made on first use: the configuration may have been restarted
// since the last set.
void renderer_build_shape_set(uint8_t shape)
{
    if (config_int_set(_shape_key(), shape))
        return;
    config_meta_t meta{};
    meta.min = 0;
    meta.max = 255;
    meta.step = 1;
    meta.hidden = 1;
    config_int_register(_KEY_LEFT, 0, "Build shape of the left hand", &meta);
    config_int_register(_KEY_RIGHT, 0, "Build shape of the right hand", &meta);
    config_int_set(_shape_key(), shape);
}

void r_physics_at(int32_t x, int32_t z, physics_params_t *out)
{
    if (!out)
        return;
    physics_params_from_dimension(nullptr, out);
    physics_params_at(out, x, z, out);
}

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
