// World renderer: see renderer.h. The hooks it installs are the frame
// driver's (r_session_frame.cpp) and the scene passes' draw hook.
#include "render/world/renderer.h"

#include <cmath>
#include <cstring>
#include <mutex>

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
#include "render/world/r_session.h"
#include "render/world/r_shader.h"
#include "render/world/r_wx.h"
#include "ui/ui.h"
#include "world/dimensions.h"

// Brings the renderer up and down around the single record g_renderer, and answers for the build
// shapes and world readiness from it. Start-up makes the camera mutex, restores the saved shapes,
// starts the shader system and the swappable rotor and look-at parts, and hooks into graphics
// last. Shutdown detaches the hooks first and zeroes the record at the end, so a later start-up
// begins afresh.
#define _WORLD_RENDERER_TAG "Renderer"

renderer_t g_renderer;

static const renderer_startup_ops_t _renderer_real_ops = {r_rotors_init, r_rotors_shutdown, lookat_init,
                                                          lookat_shutdown};
// Held as a copy, so a table passed to the setter need not outlive the call.
static renderer_startup_ops_t _renderer_ops = _renderer_real_ops;

// Indexed by hand like build_shape: 0 left, 1 right.
static const char *const _renderer_shape_keys[2] = {"renderer.place_shape.left", "renderer.place_shape.right"};

void renderer_startup_ops_set(const renderer_startup_ops_t *ops)
{
    _renderer_ops = ops ? *ops : _renderer_real_ops;
}

bool renderer_init(graphics_t *graphics)
{
    if (g_renderer.initialised)
        return true;
    if (!graphics)
        return false;
    // The last step that can make start-up fail; it comes before any write to the other fields, so
    // a failure leaves them untouched.
    if (!thread_mutex_init(&g_renderer.camera_mutex))
        return false;
    g_renderer.graphics = graphics;
    g_renderer.initialised = 1;
    // The zeroed record would select the left hand.
    g_renderer.hand = 1;
    g_renderer.ready_event = events_type_register("renderer:ready");
    r_game_events_register();
    for (int hand = 0; hand < 2; hand++)
        config_int_register(_renderer_shape_keys[hand], 0,
                            hand ? "Persisted build shape of the right hand" : "Persisted build shape of the left hand",
                            nullptr);
    for (int hand = 0; hand < 2; hand++)
        g_renderer.build_shape[hand] = (uint8_t)config_int_get(_renderer_shape_keys[hand]);
    r_shader_system_init();
    // A failure here or in look-at is only logged: start-up goes on and still returns true.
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
        // Hooks go first so that graphics no longer calls into the parts taken down below.
        graphics_world_hooks_set(g_renderer.graphics, nullptr, nullptr, nullptr);
        graphics_world_prepass_set(g_renderer.graphics, nullptr);
    }
    _renderer_ops.lookat_shutdown();
    r_use_shutdown();
    // The session ends while the shader system, dimension visuals and camera mutex still exist.
    r_session_end();
    _renderer_ops.rotors_shutdown();
    r_shader_system_shutdown();
    r_dim_visuals_free();
    r_wx_reset();
    thread_mutex_destroy(&g_renderer.camera_mutex);
    memset((void *)&g_renderer, 0, sizeof g_renderer);
}

uint8_t renderer_build_shape_get(void)
{
    // The mask keeps the index within the two entries.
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
    // Persists the same low byte as the record holds, so shape 300 is 44 in both. The record keeps
    // the new shape even when this returns false.
    return config_int_set(_renderer_shape_keys[hand], (int64_t)(uint8_t)shape);
}

bool renderer_world_ready(void)
{
    // A running session alone is not enough; ready_sent must be set as well.
    return g_renderer.session_running.load() && g_renderer.ready_sent;
}

