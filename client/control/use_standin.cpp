// Stand-ins for the renderer's and the interface's services the use code
// calls (client/control/use_services.h), until the real ones land: default
// physics with the dimension's medium, a remesh that only counts its cells,
// a per-hand build shape without persistence, and a window opening that is
// recorded and logged.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/control/use_standin.h"
#include "engine/logger.h"
#include "physics/physics_params.h"
#include "render/world/renderer.h"
#include "world/dimensions.h"

static uint64_t g_remesh_cells = 0;
static uint8_t g_build_shape[2] = {0, 0};
static std::mutex g_window_lock;
static char g_window_key[128];
static ui_block_entity_key_t g_window_entity;
static uint32_t g_window_opens = 0;

void r_physics_at(int32_t x, int32_t z, physics_params_t *out)
{
    if (!out)
        return;
    physics_params_from_dimension(nullptr, out);
    out->medium = g_renderer.empty_block;
    physics_params_at(out, x, z, out);
}

void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z)
{
    (void)x, (void)y, (void)z;
    g_remesh_cells++;
}

uint64_t r_chunk_remesh_standin_count(void)
{
    return g_remesh_cells;
}

uint8_t renderer_build_shape_get(void)
{
    return g_build_shape[g_renderer.hand & 1];
}

bool renderer_build_shape_set(uint32_t shape)
{
    if (shape > 255)
        return false;
    g_build_shape[g_renderer.hand & 1] = (uint8_t)shape;
    return true;
}

void ui_window_open_block_entity(const char *window_key, const ui_block_entity_key_t *key)
{
    if (!window_key || !key)
        return;
    {
        std::lock_guard<std::mutex> guard(g_window_lock);
        snprintf(g_window_key, sizeof g_window_key, "%s", window_key);
        g_window_entity = *key;
        g_window_opens++;
    }
    logger_log(LOG_INFO, "UI", "Window '%s' opened for the block entity at %d %d %d", window_key, (int)key->x,
               (int)key->y, (int)key->z);
}

uint32_t ui_window_standin_last(char *key, size_t size, ui_block_entity_key_t *entity)
{
    std::lock_guard<std::mutex> guard(g_window_lock);
    if (key && size)
        snprintf(key, size, "%s", g_window_key);
    if (entity)
        *entity = g_window_entity;
    return g_window_opens;
}
