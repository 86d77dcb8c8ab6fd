// World renderer: render sessions, chunk streaming around the camera and the
// camera itself, and the per-frame update hook that runs the player's
// interaction. This stand-in keeps the renderer state the interaction code
// uses, runs a render session while in game (streaming the chunk window
// around the camera, "renderer:ready" once the camera's chunk is held) and
// draws nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "world/player_move.h"

struct graphics_t;
struct item_state_t;

#define R_CAMERA_PITCH_MAX 1.5533f
#define R_EYE_HEIGHT 1.62
#define R_GRAVITY_DEFAULT 9.81f

struct renderer_time_debug_t {
    uint64_t tick;
    uint64_t day;
    double time_of_day;
    char season[64];
};

// Eye position and view angles in radians.
struct r_camera_t {
    double x, y, z;
    float yaw, pitch;
};

// The local player as the movement step and the position sends see it.
struct r_player_t {
    player_move_state_t move; // position, velocity, on-ground flag
    uint16_t dimension;
    uint8_t godmode;
    float move_accum; // seconds since the last position send
};

// Renderer state; main thread unless a field says otherwise.
struct renderer_t {
    graphics_t *graphics;
    uint8_t mouse_captured;
    uint8_t latch_primary, latch_secondary, latch_use; // the action was down last frame
    uint8_t hand;                                       // 0 left, 1 right
    uint8_t hand_prev[2];                               // last states of the two hand-select actions
    std::atomic<uint8_t> session_running;
    r_camera_t camera;
    uint8_t camera_locked;
    uint8_t camera_hold; // a placed camera, until the player moves
    double hold_position[3];
    uint8_t dim_changed; // restart the render session for the player's dimension
    float gravity;
    uint16_t empty_block, frame_empty_block;
    uint8_t atmosphere;
    r_player_t player;
    uint8_t active; // game screen, outside menu mode, mouse captured
    uint8_t ready_sent;
    int32_t join_epoch;
    uint32_t session_starts;
};

extern renderer_t g_renderer;

// Installs the world hooks into graphics, registers the game events and starts
// look-at. False when graphics is NULL.
bool renderer_init(graphics_t *graphics);
void renderer_shutdown(void);

// The update hook's body, for tests: dt in seconds (limited to 0.1 here).
void r_world_update(float dt);
// Starts (or restarts) the render session on the session's player.
void r_session_begin(bool at_spawn);

// Camera operations (main thread).
void r_camera_look(r_camera_t *camera, int32_t dx, int32_t dy, float sensitivity);
void r_camera_direction(const r_camera_t *camera, float out[3]);
void r_camera_sync_to_player(void);
void r_camera_ctl_apply(void);

// Any thread; each false without a render session.
bool renderer_camera_position_get(double out[3]);
bool renderer_player_dim_get(uint16_t *out_dim);
// Pitch and yaw in degrees; any output may be NULL.
bool renderer_camera_direction_get(float out_dir[3], float *out_pitch, float *out_yaw);
bool renderer_camera_lock_set(bool locked);
bool renderer_camera_lock_get(void);
bool renderer_camera_position_set(const float position[3]);
// With a vector the angles come from it (refused below 1e-6 long); without,
// yaw and pitch in degrees. False unless locked.
bool renderer_camera_direction_set(const float *vector, float yaw, float pitch);
bool renderer_world_ready(void);
// A render session runs but its world is not ready to show yet.
bool renderer_waiting_for_terrain(void);
bool renderer_time_debug_get(renderer_time_debug_t *out);
// The rendered weather; id 0 and intensity 0 without a session.
bool renderer_wx_debug_get(uint32_t *out_id, float *out_intensity);
// The world box of an item's placed model; this stand-in has no models.
bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float ox, float oy, float oz, float out_min[3], float out_max[3]);
// Light colour (0..1 each) of a held item made of the block; false when it
// emits none. Stand-in for the mesher's: the block's luminosity.
bool r_item_emit_rgb(const item_state_t *state, uint16_t block, float out_rgb[3]);
