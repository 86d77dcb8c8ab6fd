// World renderer stand-in: see renderer.h. Its update hook follows the player
// with the chunk window each frame, as the headless loop does.
#include "render/world/renderer.h"

#include <cmath>

#include "client/graphics/graphics.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"

static graphics_t *_renderer_graphics = nullptr;
static double _renderer_position[3] = {0, 0, 0};
static int32_t _renderer_epoch = 0;

static void _renderer_update(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    client_network_t *net = client_network_get();
    if (!net || client_network_state_get(net) != CLIENT_CONN_IN_GAME)
        return;
    int32_t epoch = client_network_join_epoch_get(net);
    if (epoch != _renderer_epoch) {
        client_network_spawn_get(net, _renderer_position, nullptr);
        _renderer_epoch = epoch;
    }
    client_network_correction_take(net, _renderer_position, nullptr, nullptr, nullptr, nullptr);
    client_network_chunks_stream(net, (int32_t)std::floor(_renderer_position[0] / 64.0),
                                 (int32_t)std::floor(_renderer_position[1] / 64.0),
                                 (int32_t)std::floor(_renderer_position[2] / 64.0), 2);
}

bool renderer_init(graphics_t *graphics)
{
    if (!graphics)
        return false;
    _renderer_graphics = graphics;
    _renderer_epoch = 0;
    graphics_world_hooks_set(graphics, _renderer_update, nullptr, nullptr);
    return true;
}

void renderer_shutdown(void)
{
    if (_renderer_graphics)
        graphics_world_hooks_set(_renderer_graphics, nullptr, nullptr, nullptr);
    _renderer_graphics = nullptr;
}

bool renderer_camera_position_get(double out[3])
{
    (void)out;
    return false;
}

bool renderer_player_dim_get(uint16_t *out_dim)
{
    (void)out_dim;
    return false;
}

bool renderer_camera_direction_get(float out_dir[3], float *out_pitch, float *out_yaw)
{
    (void)out_dir, (void)out_pitch, (void)out_yaw;
    return false;
}

bool renderer_time_debug_get(renderer_time_debug_t *out)
{
    (void)out;
    return false;
}

bool renderer_wx_debug_get(uint32_t *out_id, float *out_intensity)
{
    *out_id = 0;
    *out_intensity = 0.0f;
    return false;
}
