// World renderer: render sessions, chunk streaming around the camera and the
// camera itself. This stand-in streams the chunk window around the player as
// the headless loop does and draws nothing; its getters report no session.
#pragma once

#include <cstdint>

struct graphics_t;

struct renderer_time_debug_t {
    uint64_t tick;
    uint64_t day;
    double time_of_day;
    char season[64];
};

// Installs the world hooks into graphics. False when graphics is NULL.
bool renderer_init(graphics_t *graphics);
void renderer_shutdown(void);
// Each false without a render session.
bool renderer_camera_position_get(double out[3]);
bool renderer_player_dim_get(uint16_t *out_dim);
bool renderer_camera_direction_get(float out_dir[3], float *out_pitch, float *out_yaw);
bool renderer_time_debug_get(renderer_time_debug_t *out);
// The rendered weather; id 0 and intensity 0 without a session.
bool renderer_wx_debug_get(uint32_t *out_id, float *out_intensity);
