// Frame blocks: the 400-byte frame uniform block every world shader reads
// (storage buffer, binding 2) and the 128-byte push block of the block
// pipelines. Both are byte layouts shared with GLSL, so every offset is fixed
// here and checked; the shared shader include declares the same fields.
#pragma once

#include <cstddef>
#include <cstdint>

struct r_frame_block_t {
    float far_light_vp[16];      // far-cascade light view-projection
    float far_map_inv_size;      // 1 / cascade-0 map size
    float shadow_quality;
    float shadow_bias;           // 0.0006
    float shadows_on;
    float shadow_normal_offset;  // 0.035
    float sky_color[3];          // the dimension's atmosphere colour
    float camera_position[3];
    float far_fog_start;
    float fog_color[3];
    float far_fog_inv_range;
    float wind_velocity[2];      // x and z
    float wind_phase;
    float pad_140;
    float cloud_coverage;
    float cloud_height;
    float cloud_density;
    float cloud_shadows_on;
    float cloud_scroll[2];
    float pad_168[2];
    float wave_clock;            // seconds mod 1600 pi
    float short_clock;           // seconds mod 64
    float gravity;
    float camera_in_fluid;
    float cloud_map_origin[2];   // x and z
    float cloud_map_scale;
    float cloud_map_on;
    float sun_direction[3];
    float twilight;
    float sun_color[3];
    float unburied;              // 1 - buried factor
    float sky_atmos[4];          // precipitation, atmosphere flag, overcast, weather fog
    float sky_smoothed[3];
    float in_cloud_fog;
    float weather_fog[2];        // start and inverse range
    float cloud_layer_top;
    float pad_284;
    float near_light_vp[16];
    float near_cascade_on;
    float near_cascade_const;    // 0.1
    float cascade_ratio;
    float pad_364;
    float held_light_color[3];
    float held_light_radius;
    float refraction_on;
    float near_plane;
    float far_plane;
    float reflections_on;
};

static_assert(sizeof(r_frame_block_t) == 400, "frame block size");
static_assert(offsetof(r_frame_block_t, far_map_inv_size) == 64);
static_assert(offsetof(r_frame_block_t, shadow_quality) == 68);
static_assert(offsetof(r_frame_block_t, shadow_bias) == 72);
static_assert(offsetof(r_frame_block_t, shadows_on) == 76);
static_assert(offsetof(r_frame_block_t, shadow_normal_offset) == 80);
static_assert(offsetof(r_frame_block_t, sky_color) == 84);
static_assert(offsetof(r_frame_block_t, camera_position) == 96);
static_assert(offsetof(r_frame_block_t, far_fog_start) == 108);
static_assert(offsetof(r_frame_block_t, fog_color) == 112);
static_assert(offsetof(r_frame_block_t, far_fog_inv_range) == 124);
static_assert(offsetof(r_frame_block_t, wind_velocity) == 128);
static_assert(offsetof(r_frame_block_t, wind_phase) == 136);
static_assert(offsetof(r_frame_block_t, cloud_coverage) == 144);
static_assert(offsetof(r_frame_block_t, cloud_height) == 148);
static_assert(offsetof(r_frame_block_t, cloud_density) == 152);
static_assert(offsetof(r_frame_block_t, cloud_shadows_on) == 156);
static_assert(offsetof(r_frame_block_t, cloud_scroll) == 160);
static_assert(offsetof(r_frame_block_t, wave_clock) == 176);
static_assert(offsetof(r_frame_block_t, short_clock) == 180);
static_assert(offsetof(r_frame_block_t, gravity) == 184);
static_assert(offsetof(r_frame_block_t, camera_in_fluid) == 188);
static_assert(offsetof(r_frame_block_t, cloud_map_origin) == 192);
static_assert(offsetof(r_frame_block_t, cloud_map_scale) == 200);
static_assert(offsetof(r_frame_block_t, cloud_map_on) == 204);
static_assert(offsetof(r_frame_block_t, sun_direction) == 208);
static_assert(offsetof(r_frame_block_t, twilight) == 220);
static_assert(offsetof(r_frame_block_t, sun_color) == 224);
static_assert(offsetof(r_frame_block_t, unburied) == 236);
static_assert(offsetof(r_frame_block_t, sky_atmos) == 240);
static_assert(offsetof(r_frame_block_t, sky_smoothed) == 256);
static_assert(offsetof(r_frame_block_t, in_cloud_fog) == 268);
static_assert(offsetof(r_frame_block_t, weather_fog) == 272);
static_assert(offsetof(r_frame_block_t, cloud_layer_top) == 280);
static_assert(offsetof(r_frame_block_t, near_light_vp) == 288);
static_assert(offsetof(r_frame_block_t, near_cascade_on) == 352);
static_assert(offsetof(r_frame_block_t, near_cascade_const) == 356);
static_assert(offsetof(r_frame_block_t, cascade_ratio) == 360);
static_assert(offsetof(r_frame_block_t, held_light_color) == 368);
static_assert(offsetof(r_frame_block_t, held_light_radius) == 380);
static_assert(offsetof(r_frame_block_t, refraction_on) == 384);
static_assert(offsetof(r_frame_block_t, near_plane) == 388);
static_assert(offsetof(r_frame_block_t, far_plane) == 392);
static_assert(offsetof(r_frame_block_t, reflections_on) == 396);

struct r_block_push_t {
    float view_projection[16];   // camera-relative
    uint8_t caller[16];          // the block pass's own bytes
    float sun_direction[3];
    float moonlight;
    float sun_color[3];
    float daylight;
    float ambient[3];
    uint32_t moon_color;         // round(255 * c) in bits 0-7, 8-15, 16-23
};

static_assert(sizeof(r_block_push_t) == 128, "block push size");
static_assert(offsetof(r_block_push_t, caller) == 64);
static_assert(offsetof(r_block_push_t, sun_direction) == 80);
static_assert(offsetof(r_block_push_t, moonlight) == 92);
static_assert(offsetof(r_block_push_t, sun_color) == 96);
static_assert(offsetof(r_block_push_t, daylight) == 108);
static_assert(offsetof(r_block_push_t, ambient) == 112);
static_assert(offsetof(r_block_push_t, moon_color) == 124);

// Fills the lighting of a block push block the caller cleared (bytes 64-79
// stay the caller's); view_projection may overlap out.
void r_block_push_lighting(r_block_push_t *out, const float *view_projection, const float sun_direction[3],
                           float moonlight, float daylight, uint32_t moon_color);
// The two clocks of the frame block from a monotonic time in milliseconds.
void r_frame_clocks(uint64_t ms, float *wave_clock, float *short_clock);
// The time the frame clocks run on: the monotonic clock in milliseconds, or
// the fixed time "MAPLORN_TEST_FRAME_CLOCK_MS=<ms>" names (read once), which
// holds ripples and flames still for tests that compare pictures.
uint64_t r_frame_clock_ms(void);
