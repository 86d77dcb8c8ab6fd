// World renderer: see renderer.h. Its update hook runs the player's control
// and look-at each frame and streams the chunk window around the camera.
#include "render/world/renderer.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/audio.h"
#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/control/place.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/graphics/graphics.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/rotors.h"
#include "render/world/msaa.h"
#include "render/world/r_shader.h"
#include "render/world/r_wx.h"
#include "ui/ui.h"
#include "world/dimensions.h"

#define _WORLD_RENDERER_TAG "Renderer"
#define _STREAM_RADIUS 2

renderer_t g_renderer;

static const renderer_startup_ops_t _renderer_real_ops = {r_rotors_init, r_rotors_shutdown, lookat_init,
                                                          lookat_shutdown};
static renderer_startup_ops_t _renderer_ops = _renderer_real_ops;
static uint64_t _last_frame_ms = 0;

static const char *const _renderer_shape_keys[2] = {"renderer.place_shape.left", "renderer.place_shape.right"};

void renderer_startup_ops_set(const renderer_startup_ops_t *ops)
{
    _renderer_ops = ops ? *ops : _renderer_real_ops;
}

void r_session_begin(bool at_spawn)
{
    client_network_t *net = client_network_get();
    if (at_spawn && net) {
        double spawn[3] = {0, 0, 0};
        uint16_t dimension = 0;
        client_network_spawn_get(net, spawn, &dimension);
        memset(&g_renderer.player, 0, sizeof g_renderer.player);
        g_renderer.player.move.x = spawn[0];
        g_renderer.player.move.y = spawn[1];
        g_renderer.player.move.z = spawn[2];
        g_renderer.player.dimension = dimension;
        g_renderer.join_epoch = client_network_join_epoch_get(net);
        r_camera_init(&g_renderer.camera, spawn);
        // A new join starts with a free camera and an empty queue.
        thread_mutex_lock(&g_renderer.camera_mutex);
        g_renderer.lock_request = g_renderer.position_queued = g_renderer.direction_queued = 0;
        thread_mutex_unlock(&g_renderer.camera_mutex);
        g_renderer.camera_locked = 0;
        g_renderer.camera_hold = 0;
    }
    uint16_t dimension = g_renderer.player.dimension;
    g_renderer.player_dimension.store(dimension, std::memory_order_relaxed);
    r_msaa_reset();
    r_dim_visuals_reset(dimension);
    json_doc_t *doc = dimension_config_doc_alloc(dimension);
    if (!doc)
        logger_log(LOG_ERROR, _WORLD_RENDERER_TAG, "Dimension %u: no config from the server", (unsigned)dimension);
    r_dim_visuals_read(dimension, doc);
    delete doc;
    g_renderer.gravity = g_renderer.dim.gravity;
    g_renderer.empty_block = g_renderer.frame_empty_block = g_renderer.dim.empty_block;
    g_renderer.atmosphere = g_renderer.dim.atmosphere;
    g_renderer.dim_changed = 0;
    g_renderer.ready_sent = 0;
    g_renderer.session_starts++;
    r_wx_session_begin();
    g_renderer.session_running.store(1);
    r_camera_sync_to_player();
    logger_log(LOG_INFO, _WORLD_RENDERER_TAG, "Render session started (dimension %u)", (unsigned)dimension);
}

static void _session_end(void)
{
    if (!g_renderer.session_running.load())
        return;
    g_renderer.session_running.store(0);
    r_msaa_reset();
    lookat_clear();
    r_ghost_destroy();
}

static int32_t _r_chunk_of(double v)
{
    return (int32_t)std::floor(v / 64.0);
}

void r_world_update(float dt)
{
    if (!(dt > 0.0f))
        dt = 0.0f;
    if (dt > 0.1f)
        dt = 0.1f;
    client_network_t *net = client_network_get();
    if (!net || client_network_state_get(net) != CLIENT_CONN_IN_GAME) {
        _session_end();
        return;
    }
    if (!g_renderer.session_running.load() || g_renderer.join_epoch != client_network_join_epoch_get(net))
        r_session_begin(true);
    bool game_screen = ui_screen_current() == UI_SCREEN_GAME;
    if (game_screen) {
        r_player_control(net, dt);
        if (g_renderer.dim_changed)
            r_session_begin(false);
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
        lookat_update(eye, dir, g_renderer.player.dimension);
    } else {
        lookat_clear();
    }
    g_renderer.active = game_screen && !ui_menu_mode_active() && g_renderer.mouse_captured;
    g_renderer.player_dimension.store(g_renderer.player.dimension, std::memory_order_relaxed);
    r_item_use_try(net, g_renderer.active, dt);
    if (game_screen) {
        r_block_place_try(net, g_renderer.active);
        r_ghost_update(net, g_renderer.active);
        r_item_place_try(net, g_renderer.active);
        r_hand_select_poll();
    } else {
        g_ghost.shown = 0;
    }
    int32_t cx = _r_chunk_of(g_renderer.camera.x), cy = _r_chunk_of(g_renderer.camera.y),
            cz = _r_chunk_of(g_renderer.camera.z);
    client_network_chunks_stream(net, cx, cy, cz, _STREAM_RADIUS);
    if (!g_renderer.ready_sent && client_network_chunks_loaded(net, cx, cy, cz, 0)) {
        g_renderer.ready_sent = 1;
        logger_log(LOG_INFO, _WORLD_RENDERER_TAG, "World ready");
        if (g_renderer.ready_event != EVENTS_TYPE_INVALID)
            events_dispatch(g_renderer.ready_event, nullptr, 0);
    }
}

void r_world_update(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    uint64_t now = time_monotonic_ms_get();
    float dt = _last_frame_ms ? (float)(now - _last_frame_ms) / 1000.0f : 0.0f;
    _last_frame_ms = now;
    r_world_update(dt);
    audio_update();
}

// Nothing is drawn yet; the weather visuals move on here until the scene
// passes take their update over.
void r_world_prepass(graphics_t *graphics, VkCommandBuffer cmd, void *user)
{
    (void)graphics, (void)cmd, (void)user;
    if (g_renderer.session_running.load())
        r_wx_frame_update();
}

bool renderer_init(graphics_t *graphics)
{
    if (g_renderer.initialised)
        return true;
    if (!graphics)
        return false;
    if (!thread_mutex_init(&g_renderer.camera_mutex))
        return false;
    g_renderer.graphics = graphics;
    g_renderer.initialised = 1;
    g_renderer.hand = 1;
    _last_frame_ms = 0;
    g_renderer.ready_event = events_type_register("renderer:ready");
    r_game_events_register();
    for (int hand = 0; hand < 2; hand++)
        config_int_register(_renderer_shape_keys[hand], 0,
                            hand ? "Persisted build shape of the right hand" : "Persisted build shape of the left hand",
                            nullptr);
    for (int hand = 0; hand < 2; hand++)
        g_renderer.build_shape[hand] = (uint8_t)config_int_get(_renderer_shape_keys[hand]);
    r_shader_system_init();
    if (!_renderer_ops.rotors_init())
        logger_log(LOG_WARN, _WORLD_RENDERER_TAG, "Rotor table unavailable");
    if (!_renderer_ops.lookat_init())
        logger_log(LOG_WARN, _WORLD_RENDERER_TAG, "Look-at raycaster unavailable");
    r_use_init();
    graphics_world_hooks_set(graphics, r_world_update, r_world_draw, nullptr);
    graphics_world_prepass_set(graphics, r_world_prepass);
    logger_log(LOG_INFO, _WORLD_RENDERER_TAG, "World renderer ready");
    return true;
}

void renderer_shutdown(void)
{
    if (!g_renderer.initialised)
        return;
    if (g_renderer.graphics) {
        graphics_world_hooks_set(g_renderer.graphics, nullptr, nullptr, nullptr);
        graphics_world_prepass_set(g_renderer.graphics, nullptr);
    }
    _renderer_ops.lookat_shutdown();
    r_use_shutdown();
    _session_end();
    _renderer_ops.rotors_shutdown();
    r_shader_system_shutdown();
    r_dim_visuals_free();
    r_wx_reset();
    thread_mutex_destroy(&g_renderer.camera_mutex);
    memset((void *)&g_renderer, 0, sizeof g_renderer);
    _last_frame_ms = 0;
}

uint8_t renderer_build_shape_get(void)
{
    return g_renderer.build_shape[g_renderer.hand & 1];
}

uint8_t renderer_build_shape_get_hand(uint32_t hand)
{
    return g_renderer.build_shape[hand & 1];
}

bool renderer_build_shape_set(uint32_t shape)
{
    uint32_t hand = g_renderer.hand & 1;
    g_renderer.build_shape[hand] = (uint8_t)shape;
    return config_int_set(_renderer_shape_keys[hand], (int64_t)(uint8_t)shape);
}

bool renderer_world_ready(void)
{
    return g_renderer.session_running.load() && g_renderer.ready_sent;
}

bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float ox, float oy, float oz, float out_min[3], float out_max[3])
{
    (void)item, (void)orientation, (void)count, (void)x, (void)y, (void)z, (void)ox, (void)oy, (void)oz;
    (void)out_min, (void)out_max;
    return false;
}
