// Stand-in for the renderer's views until the renderer queries land: the
// climate comes from the mirror. Memory accounting is the session's.
#include "render/world/renderer_views.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "content/climates.h"
#include "engine/platform.h"
#include "render/world/msaa.h"
#include "engine/config.h"
#include "render/world/r_cull.h"
#include "render/world/r_items.h"
#include "render/world/r_lod.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_session.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/renderer.h"

// Answers queries about the renderer's state: climate at the camera, memory and level-of-detail
// figures, player movement, ambience and thunder sounds. The memory and detail getters hand out a
// snapshot that r_memory_stats_publish gathers and stores under one mutex, so they return false
// until a publish has found a running session. The other getters read g_renderer or the client's
// network data directly at the time of the call.
static bool _views_camera(double xyz[3], uint16_t *dimension)
{
    return renderer_camera_position_get(xyz) && renderer_player_dim_get(dimension);
}

// Looks up by x and z only; height plays no part. Without a camera or dimension both ids stay 0,
// and temperature and humidity are written as 0 in either case. Each output pointer may be null.
void renderer_climate_info_get(uint16_t *climate, uint16_t *weather, float *temperature, float *humidity)
{
    double xyz[3];
    uint16_t dimension = 0, id = 0, wx = 0;
    if (_views_camera(xyz, &dimension)) {
        client_network_t *net = client_network_get();
        id = client_network_climate_at(net, dimension, xyz[0], xyz[2]);
        client_network_weather_at(net, dimension, xyz[0], xyz[2], &wx, nullptr, nullptr);
    }
    if (climate)
        *climate = id;
    if (weather)
        *weather = wx;
    if (temperature)
        *temperature = 0.0f;
    if (humidity)
        *humidity = 0.0f;
}

// Gathered on the main thread once a frame: the slot table and brick caches
// change under any other thread that walked them.
static std::mutex _views_memory_lock;
// These five values are replaced together under the lock, so a reader gets figures and a frame
// number from the same publish.
static renderer_memory_stats_t _views_memory;
static uint64_t _views_memory_frame;
static bool _views_memory_valid;
static renderer_lod_stats_t _views_lod;
static uint32_t _views_lod_loaded;

// Publishes even without a session: the zeroed figures then go out with valid false, which stops
// the getters from serving the last session's numbers.
void r_memory_stats_publish(void)
{
    vk_context_t *vk = g_renderer.vk;
    renderer_memory_stats_t m{};
    renderer_lod_stats_t lod_view{};
    uint32_t lod_loaded = 0;
    bool valid = g_renderer.session_running.load() && vk;
    if (valid) {
        m.slots = g_slots.count;
        m.brick_cache = r_slots_brick_cache_bytes();
        m.gpu_mesh = r_slots_gpu_bytes(&m.gpu_mesh_buffers);
        m.pending_free = r_pending_bytes();
        m.jobs_in_flight = r_mesh_jobs_in_flight();
        // The setting is in mebibytes and the field in bytes: 512 << 20 gives 536870912.
        m.lod_cache_budget = (uint64_t)config_int_get("graphics.lod_cache_mb") << 20;
        r_lod_stats_t lod;
        r_lod_stats_get(&lod);
        m.lod_cache = lod.cache.bytes;
        renderer_lod_stats_get(&lod_view);
        lod_loaded = lod.disk_loaded;
    }
    // The split by heap needs both handles; without them the two vma totals stay 0 while the rest
    // of the snapshot still counts as valid.
    if (valid && vk->allocator && vk->physical_device) {
        VkPhysicalDeviceMemoryProperties props{};
        vkGetPhysicalDeviceMemoryProperties(vk->physical_device, &props);
        vk_heap_totals_t heaps[VK_MAX_MEMORY_HEAPS];
        uint32_t n = vk_alloc_heap_totals_get(vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
        for (uint32_t h = 0; h < n && h < props.memoryHeapCount; h++) {
            if (props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                m.vma_vram += heaps[h].used_bytes;
            else
                m.vma_host += heaps[h].used_bytes;
        }
    }
    // Taken only for the copy, after the gathering, so readers don't wait for the walks above.
    std::lock_guard<std::mutex> guard(_views_memory_lock);
    _views_memory = m;
    _views_lod = lod_view;
    _views_lod_loaded = lod_loaded;
    _views_memory_frame = g_renderer.frame_counter;
    _views_memory_valid = valid;
}

bool renderer_memory_stats_get(renderer_memory_stats_t *out)
{
    uint64_t frame = 0;
    return renderer_memory_stats_frame_get(out, &frame);
}

bool renderer_memory_stats_frame_get(renderer_memory_stats_t *out, uint64_t *frame)
{
    std::lock_guard<std::mutex> guard(_views_memory_lock);
    // The session is tested again here because a valid snapshot outlives the session until the
    // next publish.
    if (!out || !frame || !_views_memory_valid || !g_renderer.session_running.load())
        return false;
    *out = _views_memory;
    *frame = _views_memory_frame;
    return true;
}

bool renderer_lod_stats_published_get(renderer_lod_stats_t *out, uint32_t *disk_loaded)
{
    std::lock_guard<std::mutex> guard(_views_memory_lock);
    if (!out || !disk_loaded || !_views_memory_valid || !g_renderer.session_running.load())
        return false;
    *out = _views_lod;
    *disk_loaded = _views_lod_loaded;
    return true;
}

bool renderer_player_debug_get(renderer_player_debug_t *out)
{
    if (!out || !g_renderer.session_running)
        return false;
    const player_move_state_t &m = g_renderer.player.move;
    out->pos[0] = m.x, out->pos[1] = m.y, out->pos[2] = m.z;
    out->vel[0] = m.vx, out->vel[1] = m.vy, out->vel[2] = m.vz;
    out->on_ground = m.on_ground;
    out->remote_players = (int32_t)r_remotes_shown();
    return true;
}

bool renderer_ambience_sources_get(const ambience_sounds_t **season, const ambience_sounds_t **common)
{
    if (!g_renderer.session_running)
        return false;
    uint32_t index = r_season_index_get();
    // An index past the season table gives a null season while the call still returns true, so
    // callers must test the pointer. Both pointers refer into g_renderer.dim and aren't owned by
    // the caller.
    if (season)
        *season = index < g_renderer.dim.season_count ? &g_renderer.dim.seasons[index].sounds : nullptr;
    if (common)
        *common = &g_renderer.dim.sounds;
    return true;
}

const char *renderer_dimension_thunder_get(void)
{
    return g_renderer.session_running ? g_renderer.dim.thunder_sound : nullptr;
}
