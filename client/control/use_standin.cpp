// Stand-ins for the interface's services the use code calls
// (client/control/use_services.h), until the real ones land: a window opening
// that is recorded and logged; and the count of the renderer's edit remeshes.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/control/use_standin.h"
#include "engine/logger.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/renderer.h"
#include "world/dimensions.h"

static std::mutex g_window_lock;
static char g_window_key[128];
static ui_block_entity_key_t g_window_entity;
static uint32_t g_window_opens = 0;

uint64_t r_chunk_remesh_standin_count(void)
{
    return r_chunk_remesh_calls();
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
