// Weather visuals: the weather and climate at the camera turned once a frame
// into smoothed values for the sky, fog, clouds, rain overlay, lightning and
// sun shafts; the wind and scrolling offsets; up to four visual lightning
// strikes; a forced weather for scripts; and the 96 x 96 map of the distant
// weather around the camera. Main thread, except the views, which copy
// plain values out.
#pragma once

#include <cstdint>

#define R_WX_STRIKES 4
#define R_WX_MAP_SIZE 96
#define R_WX_MAP_CELLS (R_WX_MAP_SIZE * R_WX_MAP_SIZE)
#define R_WX_EVENTS_PER_FRAME 8

struct r_wx_pair_t {
    float target, current;
};

struct r_wx_color_pair_t {
    float target[3], current[3];
};

struct r_wx_strike_t {
    float position[3];
    float color[3];
    float intensity;
    float seed;
    uint64_t ms; // 0: free slot
};

// Cell (i, j) is the climate cell (origin_x + i, origin_z + j); index j * 96 + i.
struct r_wx_map_t {
    uint8_t valid;
    uint16_t dimension;
    int32_t origin_x, origin_z; // multiples of 32
    uint64_t refresh_ms;        // 0 forces an unsmoothed refresh
    uint32_t wind_cursor;
    uint8_t upload_mask;
    float cells[R_WX_MAP_CELLS][4]; // coverage, intensity, min(thickness / 1000, 1), density
    uint8_t rgba[R_WX_MAP_CELLS][4];
    uint8_t max_coverage;
    float wind[R_WX_MAP_CELLS][2];
    float wind_mult[R_WX_MAP_CELLS];
    float height[R_WX_MAP_CELLS];
    float texels[R_WX_MAP_CELLS][4];
    float mean_wind[2];
    float cloud_band[2];
};

struct r_wx_t {
    uint8_t override_on;
    uint16_t climate_id, weather_id;
    int32_t season; // -1 without seasons
    const char *overlay_shader, *cloud_shader, *climate_shader;
    r_wx_pair_t fog, coverage, intensity, overlay;
    const char *vol_shader;
    r_wx_pair_t vol_density, vol_intensity, vol_anisotropy, vol_distance;
    r_wx_color_pair_t vol_color, atmosphere_color;
    r_wx_pair_t cloud_height, cloud_thickness, cloud_density;
    float wind_speed, wind_base;
    double wind_phase;
    float wind_dir;
    float wind[2];
    float cloud_offset[2];
    float cloud_time;
    float rain_offset;
    float sky_open, sky_thin;
    uint64_t last_ms;
    r_wx_strike_t strikes[R_WX_STRIKES];
    r_wx_map_t map; // last: a session begin clears everything before it
};

extern r_wx_t g_r_wx;

// The six visual numbers of one climate cell.
struct r_wx_visual_t {
    float coverage, intensity, wind_mult, thickness, density, height;
};

// Climate c, weather w and season index s (R_SEASON_NONE or any value not
// below the season count means none) with the session's dimension visuals.
void r_wx_visual_values(uint16_t climate, uint16_t weather, uint32_t season, r_wx_visual_t *out);
// Clears the record and the fog caches (renderer shutdown).
void r_wx_reset(void);
// Seeds the record from the dimension visuals; the map keeps its contents.
void r_wx_session_begin(void);
// The per-frame update; r_wx_frame_update_at takes the monotonic time.
void r_wx_frame_update(void);
void r_wx_frame_update_at(uint64_t now_ms);
// Adds a visual strike at time now_ms (colour NULL is white) and dispatches
// "client:wx_strike" when registered.
void r_wx_strike_add(const float position[3], const float color[3], float intensity, uint64_t now_ms);
// The map update for the camera at (x, z) on dimension, world tick and time.
void r_wx_map_update(uint16_t dimension, double x, double z, uint64_t tick, uint64_t now_ms);
// The climate cell of a block coordinate, floor(v / 64).
int32_t r_wx_cell_of(double block);
// The map origin (a multiple of 32) that puts the cell in the middle third.
int32_t r_wx_map_origin_of(int32_t cell);
