// World renderer stand-in: see renderer.h. Its update hook runs the player's
// control, look-at and use resolution each frame and streams the chunk window
// around the camera.
#include "render/world/renderer.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/graphics/graphics.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "ui/ui.h"
#include "world/dimensions.h"

#define _TAG "Renderer"
#define _STREAM_RADIUS 2

renderer_t g_renderer;

// Lua's camera requests and the camera copy other threads read.
struct _camera_ctl_t {
    std::mutex lock;
    uint8_t locked;
    uint8_t look_pending;
    float yaw, pitch; // radians
    uint8_t position_pending;
    double position[3];
    r_camera_t published;
    uint16_t dimension;
};

static _camera_ctl_t g_camera_ctl;
static uint32_t _ready_event = EVENTS_TYPE_INVALID;
static uint64_t _last_frame_ms = 0;

void r_camera_look(r_camera_t *camera, int32_t dx, int32_t dy, float sensitivity)
{
    if (!camera)
        return;
    camera->yaw += (float)dx * sensitivity;
    camera->pitch -= (float)dy * sensitivity;
    if (camera->pitch > R_CAMERA_PITCH_MAX)
        camera->pitch = R_CAMERA_PITCH_MAX;
    if (camera->pitch < -R_CAMERA_PITCH_MAX)
        camera->pitch = -R_CAMERA_PITCH_MAX;
}

void r_camera_direction(const r_camera_t *camera, float out[3])
{
    float cp = std::cos(camera->pitch);
    out[0] = std::sin(camera->yaw) * cp;
    out[1] = std::sin(camera->pitch);
    out[2] = -std::cos(camera->yaw) * cp;
}

void r_camera_sync_to_player(void)
{
    if (g_renderer.camera_locked || g_renderer.camera_hold)
        return;
    g_renderer.camera.x = g_renderer.player.move.x;
    g_renderer.camera.y = g_renderer.player.move.y + R_EYE_HEIGHT;
    g_renderer.camera.z = g_renderer.player.move.z;
}

void r_camera_ctl_apply(void)
{
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    g_renderer.camera_locked = g_camera_ctl.locked;
    if (g_camera_ctl.locked) {
        if (g_camera_ctl.look_pending) {
            g_renderer.camera.yaw = g_camera_ctl.yaw;
            g_renderer.camera.pitch = g_camera_ctl.pitch;
        }
        if (g_camera_ctl.position_pending) {
            g_renderer.camera.x = g_camera_ctl.position[0];
            g_renderer.camera.y = g_camera_ctl.position[1];
            g_renderer.camera.z = g_camera_ctl.position[2];
            g_renderer.camera_hold = 0;
        }
    } else if (g_camera_ctl.position_pending) {
        g_renderer.camera.x = g_camera_ctl.position[0];
        g_renderer.camera.y = g_camera_ctl.position[1];
        g_renderer.camera.z = g_camera_ctl.position[2];
        g_renderer.camera_hold = 1;
        g_renderer.hold_position[0] = g_renderer.player.move.x;
        g_renderer.hold_position[1] = g_renderer.player.move.y;
        g_renderer.hold_position[2] = g_renderer.player.move.z;
    }
    g_camera_ctl.look_pending = g_camera_ctl.position_pending = 0;
}

static void _camera_publish(void)
{
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    g_camera_ctl.published = g_renderer.camera;
    g_camera_ctl.dimension = g_renderer.player.dimension;
}

static float _dimension_gravity(uint16_t dimension)
{
    float gravity = R_GRAVITY_DEFAULT;
    json_doc_t *doc = dimension_config_doc_alloc(dimension);
    double value = 0;
    if (doc && doc->IsObject() && json_member_number(doc, "gravity", &value))
        gravity = (float)value;
    delete doc;
    return gravity;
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
        g_renderer.camera_hold = 0;
    }
    uint16_t dimension = g_renderer.player.dimension;
    g_renderer.gravity = _dimension_gravity(dimension);
    g_renderer.empty_block = g_renderer.frame_empty_block = dimension_empty_get(dimension);
    g_renderer.atmosphere = dimension_atmosphere_get(dimension) ? 1 : 0;
    g_renderer.dim_changed = 0;
    g_renderer.ready_sent = 0;
    g_renderer.session_starts++;
    g_renderer.session_running.store(1);
    r_camera_sync_to_player();
    _camera_publish();
    logger_log(LOG_INFO, _TAG, "Render session started (dimension %u)", (unsigned)dimension);
}

static void _session_end(void)
{
    if (!g_renderer.session_running.load())
        return;
    g_renderer.session_running.store(0);
    lookat_clear();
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
        const float eye[3] = {(float)g_renderer.camera.x, (float)g_renderer.camera.y, (float)g_renderer.camera.z};
        lookat_update(eye, dir, g_renderer.player.dimension);
    } else {
        lookat_clear();
    }
    g_renderer.active = game_screen && !ui_menu_mode_active() && g_renderer.mouse_captured;
    r_item_use_try(net, g_renderer.active, dt);
    _camera_publish();
    int32_t cx = _r_chunk_of(g_renderer.camera.x), cy = _r_chunk_of(g_renderer.camera.y),
            cz = _r_chunk_of(g_renderer.camera.z);
    client_network_chunks_stream(net, cx, cy, cz, _STREAM_RADIUS);
    if (!g_renderer.ready_sent && client_network_chunks_loaded(net, cx, cy, cz, 0)) {
        g_renderer.ready_sent = 1;
        logger_log(LOG_INFO, _TAG, "World ready");
        if (_ready_event != EVENTS_TYPE_INVALID)
            events_dispatch(_ready_event, nullptr, 0);
    }
}

static void _renderer_update(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    uint64_t now = time_monotonic_ms_get();
    float dt = _last_frame_ms ? (float)(now - _last_frame_ms) / 1000.0f : 0.0f;
    _last_frame_ms = now;
    r_world_update(dt);
}

bool renderer_init(graphics_t *graphics)
{
    if (!graphics)
        return false;
    g_renderer.graphics = graphics;
    g_renderer.session_running.store(0);
    g_renderer.join_epoch = 0;
    g_renderer.hand = 1;
    _last_frame_ms = 0;
    _ready_event = events_type_register("renderer:ready");
    r_game_events_register();
    if (!lookat_init())
        logger_log(LOG_WARN, _TAG, "Look-at events unavailable");
    r_use_init();
    graphics_world_hooks_set(graphics, _renderer_update, nullptr, nullptr);
    return true;
}

void renderer_shutdown(void)
{
    if (g_renderer.graphics)
        graphics_world_hooks_set(g_renderer.graphics, nullptr, nullptr, nullptr);
    lookat_shutdown();
    r_use_shutdown();
    g_renderer.session_running.store(0);
    g_renderer.graphics = nullptr;
}

bool renderer_camera_position_get(double out[3])
{
    if (!g_renderer.session_running.load())
        return false;
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    out[0] = g_camera_ctl.published.x;
    out[1] = g_camera_ctl.published.y;
    out[2] = g_camera_ctl.published.z;
    return true;
}

bool renderer_player_dim_get(uint16_t *out_dim)
{
    if (!g_renderer.session_running.load())
        return false;
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    if (out_dim)
        *out_dim = g_camera_ctl.dimension;
    return true;
}

bool renderer_camera_direction_get(float out_dir[3], float *out_pitch, float *out_yaw)
{
    if (!g_renderer.session_running.load())
        return false;
    r_camera_t camera;
    {
        std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
        camera = g_camera_ctl.published;
    }
    if (out_dir)
        r_camera_direction(&camera, out_dir);
    const float degrees = 180.0f / 3.14159265358979f;
    if (out_pitch)
        *out_pitch = camera.pitch * degrees;
    if (out_yaw)
        *out_yaw = camera.yaw * degrees;
    return true;
}

bool renderer_camera_lock_set(bool locked)
{
    if (!g_renderer.session_running.load())
        return false;
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    g_camera_ctl.locked = locked ? 1 : 0;
    if (!locked)
        g_camera_ctl.position_pending = 0;
    return true;
}

bool renderer_camera_lock_get(void)
{
    if (!g_renderer.session_running.load())
        return false;
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    return g_camera_ctl.locked != 0;
}

bool renderer_camera_position_set(const float position[3])
{
    if (!g_renderer.session_running.load() || !position)
        return false;
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    for (int i = 0; i < 3; i++)
        g_camera_ctl.position[i] = position[i];
    g_camera_ctl.position_pending = 1;
    return true;
}

bool renderer_camera_direction_set(const float *vector, float yaw, float pitch)
{
    if (!g_renderer.session_running.load())
        return false;
    const float radians = 3.14159265358979f / 180.0f;
    float y = yaw * radians, p = pitch * radians;
    if (vector) {
        float length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
        if (length < 1e-6f)
            return false;
        y = std::atan2(vector[0], -vector[2]);
        p = std::asin(vector[1] / length);
    }
    std::lock_guard<std::mutex> guard(g_camera_ctl.lock);
    if (!g_camera_ctl.locked)
        return false;
    g_camera_ctl.yaw = y;
    g_camera_ctl.pitch = p;
    g_camera_ctl.look_pending = 1;
    return true;
}

bool renderer_world_ready(void)
{
    return g_renderer.session_running.load() && g_renderer.ready_sent;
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

bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float ox, float oy, float oz, float out_min[3], float out_max[3])
{
    (void)item, (void)orientation, (void)count, (void)x, (void)y, (void)z, (void)ox, (void)oy, (void)oz;
    (void)out_min, (void)out_max;
    return false;
}

bool r_item_emit_rgb(const item_state_t *state, uint16_t block, float out_rgb[3])
{
    (void)state;
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (!def || !(def->props.luminosity_intensity > 0.0f))
        return false;
    uint16_t colour = def->props.luminosity_color;
    if (!(colour & COLOR12_PRESENT))
        colour = 0xfff; // no colour given: white

    for (int i = 0; i < 3; i++)
        out_rgb[i] = (float)((colour >> (4 * i)) & 0xf) / 15.0f;
    return true;
}
