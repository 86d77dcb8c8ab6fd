// Stand-in for the renderer's views until the sky and renderer land: the
// weather at the camera comes from the session's mirror (pinned by an
// override), the time from the world tick, the climate from the mirror; there
// is no distant-weather map, lightning, block light or memory accounting, and
// the GPU figures come from the graphics front.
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
#include "render/world/renderer.h"

static std::mutex g_wx_override_lock;
static bool g_wx_pinned = false;
static uint16_t g_wx_pinned_id = 0;
static float g_wx_pinned_intensity = 0.0f;

static bool _views_camera(double xyz[3], uint16_t *dimension)
{
    return renderer_camera_position_get(xyz) && renderer_player_dim_get(dimension);
}

void renderer_wx_view_get(renderer_wx_view_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    bool pinned = false;
    {
        std::lock_guard<std::mutex> guard(g_wx_override_lock);
        pinned = g_wx_pinned;
        if (pinned) {
            out->weather = g_wx_pinned_id;
            out->intensity = g_wx_pinned_intensity;
        }
    }
    double xyz[3];
    uint16_t dimension = 0;
    if (!pinned && _views_camera(xyz, &dimension)) {
        uint16_t weather = 0;
        if (client_network_weather_at(client_network_get(), dimension, xyz[0], xyz[2], &weather, nullptr, nullptr)) {
            out->weather = weather;
            out->intensity = weather ? 1.0f : 0.0f;
        }
    }
    const weather_def_t *def = out->weather ? weather_def_by_id(out->weather) : nullptr;
    if (def) {
        out->coverage = def->cloud_coverage * out->intensity;
        out->fog = def->fog_density * out->intensity;
        out->cloud_height = def->cloud_height;
        out->cloud_thickness = def->cloud_thickness;
        out->cloud_density = def->cloud_density;
    }
}

bool renderer_time_view_get(renderer_time_view_t *out)
{
    if (!out || !g_renderer.session_running.load())
        return false;
    memset(out, 0, sizeof *out);
    out->tick = client_network_world_tick_get(client_network_get());
    out->season = -1;
    return true;
}

bool renderer_weather_override(const char *id, float intensity)
{
    std::lock_guard<std::mutex> guard(g_wx_override_lock);
    if (!id || strcmp(id, "auto") == 0 || strcmp(id, "clear") == 0) {
        g_wx_pinned = false;
        return true;
    }
    uint16_t weather = weather_id_get(id);
    if (!weather && strcmp(id, "base:weather/clear") != 0)
        return false;
    g_wx_pinned = true;
    g_wx_pinned_id = weather;
    g_wx_pinned_intensity = intensity < 0.0f || std::isnan(intensity) ? 0.0f : intensity > 1.0f ? 1.0f : intensity;
    return true;
}

bool renderer_wx_cell_get(double x, double z, renderer_wx_cell_t *out)
{
    (void)x, (void)z, (void)out;
    return false;
}

bool renderer_wx_map_cell_get(int32_t cell_x, int32_t cell_z, float *coverage, float *wetness, float *thickness,
                              float *density)
{
    (void)cell_x, (void)cell_z, (void)coverage, (void)wetness, (void)thickness, (void)density;
    return false;
}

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

void renderer_lightning_strike(const float position[3], const float color[3], float intensity)
{
    (void)position, (void)color, (void)intensity;
}

bool renderer_block_light_get(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky)
{
    (void)x, (void)y, (void)z, (void)rgb, (void)sky;
    return false;
}

bool renderer_memory_stats_get(renderer_memory_stats_t *out)
{
    (void)out;
    return false;
}

bool renderer_gpu_stats_get(renderer_gpu_stats_t *out)
{
    vk_context_t *vk = graphics_vk_get(graphics_get());
    if (!out || !vk)
        return false;
    memset(out, 0, sizeof *out);
    float zones[VK_GPU_ZONE_COUNT] = {};
    if (vk_gpu_zones_get(vk, zones)) {
        out->gpu_available = 1;
        out->frame = zones[0];
        out->final_pass = zones[VK_GPU_ZONE_COUNT - 1];
    }
    // The frame's CPU time: the interval since the previous frame as seen here.
    static std::atomic<uint64_t> last_us{0};
    uint64_t now = time_monotonic_us_get();
    uint64_t last = last_us.exchange(now);
    out->cpu_frame = last && now > last ? (float)((double)(now - last) / 1000.0) : 0.0f;
    out->width = vk->width;
    out->height = vk->height;
    out->msaa = 1;
    for (uint32_t bit = 64; bit; bit >>= 1)
        if (vk->sample_counts & bit) {
            out->msaa_max = bit;
            break;
        }
    return true;
}
