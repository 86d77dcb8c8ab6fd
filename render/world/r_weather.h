// Weather passes: puts the distant-weather map on the GPU (two 96 x 96 images
// and a parameter block per frame in flight, one descriptor set that the cloud
// passes share) and draws the full-screen weather effects: the climate's sky
// pass over the sky, the weather overlay over the finished scene and the
// lightning bolts. Effect shaders are content keys ("%s.frag", always with
// "base:shaders/sky.vert"), built on first use into small caches. The render
// session owns the object; the frame driver, scene passes and overlays call
// it. Main thread.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

struct vk_context_t;
struct vk_allocation_t;
struct r_camera_t;

#define R_WEATHER_CACHE_SIZE 4
#define R_WEATHER_MAP_SIZE 96
#define R_WEATHER_RGBA_BYTES (R_WEATHER_MAP_SIZE * R_WEATHER_MAP_SIZE * 4)       // 36,864
#define R_WEATHER_TEXEL_BYTES (R_WEATHER_MAP_SIZE * R_WEATHER_MAP_SIZE * 16)     // 147,456
#define R_WEATHER_STAGING_BYTES (R_WEATHER_RGBA_BYTES + R_WEATHER_TEXEL_BYTES) // 184,320
#define R_WEATHER_OVERLAY_MIN 0.005f // overlays at or below this intensity are not drawn
#define R_WEATHER_SKY_HEIGHT_DEFAULT 320.0f

// Binding 0 of the map set; the frame driver fills it every frame.
struct r_weather_params_t {
    float map_origin[2]; // blocks
    float cell_size;
    float map_valid;
    float strikes[4][4]; // x, z, age (0..1), intensity; {0, 0, 1, 0} when idle
    float cloud_band[2];
    float cloud_time;
    float pad0;
    float cloud_offset[2];
    float wind_dir[2];
    float coverage;
    float intensity;
    float thickness;
    float density;
    float height;
    float wind_speed;
    float pad1[2];
    float cloud_light[3];
    float pad2;
    float fog_color[3];
    float pad3;
    float march_steps;
    float march_distance;
    float resolution_divisor;
    float frame;
    float fog_start;
    float fog_inv_range;
    float cloud_top;
    float pad4;
};
static_assert(sizeof(r_weather_params_t) == 208, "weather params size");
static_assert(offsetof(r_weather_params_t, cell_size) == 8);
static_assert(offsetof(r_weather_params_t, map_valid) == 12);
static_assert(offsetof(r_weather_params_t, strikes) == 16);
static_assert(offsetof(r_weather_params_t, cloud_band) == 80);
static_assert(offsetof(r_weather_params_t, cloud_time) == 88);
static_assert(offsetof(r_weather_params_t, cloud_offset) == 96);
static_assert(offsetof(r_weather_params_t, wind_dir) == 104);
static_assert(offsetof(r_weather_params_t, coverage) == 112);
static_assert(offsetof(r_weather_params_t, height) == 128);
static_assert(offsetof(r_weather_params_t, wind_speed) == 132);
static_assert(offsetof(r_weather_params_t, cloud_light) == 144);
static_assert(offsetof(r_weather_params_t, fog_color) == 160);
static_assert(offsetof(r_weather_params_t, march_steps) == 176);
static_assert(offsetof(r_weather_params_t, march_distance) == 180);
static_assert(offsetof(r_weather_params_t, resolution_divisor) == 184);
static_assert(offsetof(r_weather_params_t, frame) == 188);
static_assert(offsetof(r_weather_params_t, fog_start) == 192);
static_assert(offsetof(r_weather_params_t, cloud_top) == 200);

// The sky pass's push block (fragment stage).
struct r_weather_sky_push_t {
    float right[3];
    float tan_half_x;
    float up[3];
    float tan_half_y;
    float forward[3];
    float zero0;
    float sun_color[3];
    float twilight;
    float cloud_color[3];
    float one;
    float cloud_offset[2];
    float clock;
    float intensity;
    float cloud_height;
    float camera_y;
    float cloud_thickness;
    float cloud_density;
    float near_plane;
    float far_plane;
    float camera_xz[2];
};
static_assert(sizeof(r_weather_sky_push_t) == 128, "sky pass push size");
static_assert(offsetof(r_weather_sky_push_t, sun_color) == 48);
static_assert(offsetof(r_weather_sky_push_t, cloud_color) == 64);
static_assert(offsetof(r_weather_sky_push_t, cloud_offset) == 80);
static_assert(offsetof(r_weather_sky_push_t, cloud_height) == 96);
static_assert(offsetof(r_weather_sky_push_t, near_plane) == 112);
static_assert(offsetof(r_weather_sky_push_t, camera_xz) == 120);

// The overlay's push block.
struct r_weather_overlay_push_t {
    float tint[3]; // 0.75, 0.78, 0.85
    float twilight;
    float clock;
    float intensity;
    float aspect;
    float zero0;
    float cross_wind;
    float rain_offset;
    float wind_speed;
    float zero1;
};
static_assert(sizeof(r_weather_overlay_push_t) == 48, "overlay push size");

// The lightning push block.
struct r_weather_lightning_push_t {
    float right[3];
    float tan_half_x;
    float up[3];
    float tan_half_y;
    float forward[3];
    float zero0;
    float position[3]; // camera-relative
    float age;
    float color[3];
    float intensity;
    float clock;
    float aspect;
    float seed;
    float mode;
    float near_plane;
    float far_plane;
    float zero1[2];
};
static_assert(sizeof(r_weather_lightning_push_t) == 112, "lightning push size");
static_assert(offsetof(r_weather_lightning_push_t, position) == 48);
static_assert(offsetof(r_weather_lightning_push_t, color) == 64);
static_assert(offsetof(r_weather_lightning_push_t, clock) == 80);
static_assert(offsetof(r_weather_lightning_push_t, far_plane) == 100);

// One cache of effect pipelines: a key keeps its entry even when its build
// failed, so a broken shader is tried once.
struct r_weather_cache_entry_t {
    const char *key; // interned
    VkPipeline pipeline;
};
struct r_weather_cache_t {
    r_weather_cache_entry_t entries[R_WEATHER_CACHE_SIZE];
};

enum {
    R_WEATHER_CACHE_SKY = 0,
    R_WEATHER_CACHE_OVERLAY,
    R_WEATHER_CACHE_OVERLAY_SINGLE,
    R_WEATHER_CACHE_LIGHTNING,
    R_WEATHER_CACHE_LIGHTNING_SINGLE,
    R_WEATHER_CACHE_LIGHTNING_DEPTH,
    R_WEATHER_CACHE_COUNT
};

struct r_weather_frame_t {
    VkDescriptorSet set;
    VkImage color_image;
    vk_allocation_t *color_alloc;
    VkImageView color_view;
    VkImage float_image;
    vk_allocation_t *float_alloc;
    VkImageView float_view;
    VkBuffer staging;
    vk_allocation_t *staging_alloc;
    uint8_t *staging_mapped;
    VkBuffer params;
    vk_allocation_t *params_alloc;
    uint8_t *params_mapped;
};

struct r_weather_t {
    VkPipelineLayout sky_layout, overlay_layout, lightning_layout;
    r_weather_cache_t caches[R_WEATHER_CACHE_COUNT];
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkSampler sampler;
    r_weather_frame_t frames[2];
    uint8_t ready;
};

// NULL after one error line ("Failed to create the distant-weather map
// resources" or "Failed to create the weather pipeline layouts").
r_weather_t *r_weather_create(vk_context_t *vk);
// Frees whatever exists; NULL does nothing.
void r_weather_destroy(vk_context_t *vk, r_weather_t *w);
// NULL unless w exists and its map resources are ready.
VkDescriptorSetLayout r_weather_map_set_layout(r_weather_t *w);
VkDescriptorSet r_weather_map_set(r_weather_t *w, uint32_t frame);
// Records into the context's current frame in flight: the parameter block
// (when given) and the colour bytes and float texels (each when given).
void r_weather_map_upload(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const uint8_t *rgba,
                          const float *texels, const r_weather_params_t *params);
void r_weather_sky_pass_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const r_camera_t *camera,
                             float aspect, float fov, const char *shader, const float sun_color[3], float twilight,
                             const float cloud_color[3], const float cloud_offset[2], float clock, float intensity,
                             const float cloud[3]);
void r_weather_overlay_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const char *key, float aspect,
                            float twilight, float intensity, float clock, float cross_wind, float rain_offset,
                            float wind_speed, uint8_t single_sample);
void r_weather_lightning_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const r_camera_t *camera,
                              float aspect, float fov, float far, const float position[3], float age,
                              const float color[3], float intensity, float clock, float seed, uint32_t mode,
                              uint8_t single_sample);

// ---- The pieces the draws are made of (no device needed) ----

// Builds the pipeline of an interned key; VK_NULL_HANDLE for a failure.
typedef VkPipeline (*r_weather_build_fn)(void *user, const char *key);
// The cache's pipeline for key: an entry holding the key answers (a failed
// build included); else the first free entry is built; NULL when all four
// hold other keys.
VkPipeline r_weather_cache_lookup(r_weather_cache_t *cache, const char *key, r_weather_build_fn build, void *user);
void r_weather_sky_push_fill(r_weather_sky_push_t *out, const r_camera_t *camera, float aspect, float fov,
                             const float sun_color[3], float twilight, const float cloud_color[3],
                             const float cloud_offset[2], float clock, float intensity, const float cloud[3]);
// False when an overlay of this intensity is not drawn.
bool r_weather_overlay_push_fill(r_weather_overlay_push_t *out, float aspect, float twilight, float intensity,
                                 float clock, float cross_wind, float rain_offset, float wind_speed);
// False when a bolt of this age is not drawn.
bool r_weather_lightning_push_fill(r_weather_lightning_push_t *out, const r_camera_t *camera, float aspect, float fov,
                                   float far, const float position[3], float age, const float color[3],
                                   float intensity, float clock, float seed, uint32_t mode);
// The frame's parameter block from the weather visuals (the cloud march
// fields are left for the cloud pass's settings).
void r_weather_params_fill(r_weather_params_t *out, uint64_t now_ms, float twilight, uint64_t frame);
