// What the world renderer shows, as copies for the Lua tables and the
// interface: the weather, time and climate at the camera, the distant-weather
// map, lightning, block light, and memory and GPU statistics.
// Every getter may run on any thread and copies its view out.
#pragma once

#include <cstddef>
#include <cstdint>

// The rendered weather.
struct renderer_wx_view_t {
    uint16_t weather; // 0 clear
    float intensity, overlay, coverage, fog, wind_speed, wind_dir;
    float cloud_height, cloud_thickness, cloud_density, cloud_wind_speed, cloud_wind_dir;
    float pollution, pollution_amount;
    float volumetric_density, volumetric_intensity, volumetric_color[3];
    char volumetric_shader[64];
    uint8_t volumetric_active;
};

struct renderer_time_view_t {
    uint64_t tick, day, day_length;
    float day_fraction;
    uint64_t year, day_of_year, year_length;
    int32_t season; // -1 none
    uint8_t season_count;
    char season_name[64], season_id[64];
};

struct renderer_wx_cell_t {
    float coverage, wetness, thickness, density, altitude;
    int32_t cell_x, cell_z;
};

// The four statistics records below are read by plug-ins: their fields keep
// this order and these widths.
struct renderer_mesh_stats_t {
    uint32_t slots, dirty, in_flight, to_install;
    float build_ms, light_ms, bricks_per_build;
};
static_assert(sizeof(renderer_mesh_stats_t) == 28 && offsetof(renderer_mesh_stats_t, to_install) == 12 &&
                  offsetof(renderer_mesh_stats_t, build_ms) == 16 &&
                  offsetof(renderer_mesh_stats_t, bricks_per_build) == 24,
              "mesh statistics layout");

struct renderer_memory_stats_t {
    uint32_t slots;
    uint64_t brick_cache, gpu_mesh;
    uint32_t gpu_mesh_buffers;
    uint64_t pending_free;
    uint32_t jobs_in_flight;
    uint64_t lod_cache, lod_cache_budget, vma_vram, vma_host;
};
static_assert(sizeof(renderer_memory_stats_t) == 80 && offsetof(renderer_memory_stats_t, brick_cache) == 8 &&
                  offsetof(renderer_memory_stats_t, gpu_mesh_buffers) == 24 &&
                  offsetof(renderer_memory_stats_t, pending_free) == 32 &&
                  offsetof(renderer_memory_stats_t, jobs_in_flight) == 40 &&
                  offsetof(renderer_memory_stats_t, lod_cache) == 48 &&
                  offsetof(renderer_memory_stats_t, vma_host) == 72,
              "memory statistics layout");

struct renderer_gpu_stats_t {
    uint8_t has_gpu_times;
    float cpu_frame;
    float frame, shadow, scene, clouds, volumetric, bloom, final;
    uint32_t chunks;
    uint32_t shadow_dim;
    float shadow_extent;
    uint32_t shadow_chunks, shadow_draws;
    uint64_t shadow_triangles;
    uint32_t scene_chunks, scene_bricks, scene_hidden, scene_draws;
    uint64_t scene_triangles;
    uint32_t msaa, msaa_max;
    uint32_t mesh_backlog;
    uint32_t width, height;
    float fluid_copy, fluid_ssr;
};
static_assert(sizeof(renderer_gpu_stats_t) == 120 && offsetof(renderer_gpu_stats_t, cpu_frame) == 4 &&
                  offsetof(renderer_gpu_stats_t, final) == 32 && offsetof(renderer_gpu_stats_t, chunks) == 36 &&
                  offsetof(renderer_gpu_stats_t, shadow_triangles) == 56 &&
                  offsetof(renderer_gpu_stats_t, scene_chunks) == 64 &&
                  offsetof(renderer_gpu_stats_t, scene_triangles) == 80 && offsetof(renderer_gpu_stats_t, msaa) == 88 &&
                  offsetof(renderer_gpu_stats_t, mesh_backlog) == 96 && offsetof(renderer_gpu_stats_t, width) == 100 &&
                  offsetof(renderer_gpu_stats_t, fluid_ssr) == 112,
              "GPU statistics layout");

// What the ambience hears from the camera's place.
struct renderer_audio_env_t {
    float sky_open;     // 0..1, 1 open sky
    float depth;        // cells below the terrain surface
    float daylight;     // 0..1
    float day_fraction;
    int32_t season;     // -1 none
    uint8_t submerged;
    uint16_t medium;    // block around the camera
    uint16_t ground;    // solid block under the feet, 0 none
    uint8_t ground_phase;
    uint16_t feet;      // liquid block at the feet, 0 none
    uint8_t band;       // SOUND_BAND_*
    float exposure;     // sky openness above ground, the buried factor below
    uint8_t god;
};

// Far-terrain counters; plug-ins read these fields in this order and width.
struct renderer_lod_stats_t {
    uint32_t cached, cached_mb, slots, drawn, pending, downsampling, meshing, seeding;
};
static_assert(sizeof(renderer_lod_stats_t) == 32, "far-terrain statistics size");
static_assert(offsetof(renderer_lod_stats_t, cached_mb) == 4 && offsetof(renderer_lod_stats_t, slots) == 8 &&
                  offsetof(renderer_lod_stats_t, drawn) == 12 && offsetof(renderer_lod_stats_t, pending) == 16 &&
                  offsetof(renderer_lod_stats_t, downsampling) == 20 && offsetof(renderer_lod_stats_t, meshing) == 24 &&
                  offsetof(renderer_lod_stats_t, seeding) == 28,
              "far-terrain statistics layout");

struct renderer_player_debug_t {
    double pos[3];
    float vel[3];
    uint8_t on_ground;
    int32_t remote_players; // shown in the player's dimension
};

// Always fills the view (zeros and weather 0 without a session).
void renderer_wx_view_get(renderer_wx_view_t *out);
// False without a render session.
bool renderer_time_view_get(renderer_time_view_t *out);
// "auto", "clear" or NULL follow the server again; another id pins the view
// to that weather at the intensity (clamped to 0..1). False for an unknown id.
bool renderer_weather_override(const char *id, float intensity);
bool renderer_wx_cell_get(double x, double z, renderer_wx_cell_t *out);
bool renderer_wx_map_cell_get(int32_t cell_x, int32_t cell_z, float *coverage, float *wetness, float *thickness,
                              float *density);
// The climate and weather at the camera; outputs may be NULL.
void renderer_climate_info_get(uint16_t *climate, uint16_t *weather, float *temperature, float *humidity);
void renderer_lightning_strike(const float position[3], const float color[3], float intensity);
bool renderer_block_light_get(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky);
bool renderer_memory_stats_get(renderer_memory_stats_t *out);
// The same, with the number of the frame that published it (it starts again
// with each render session): readers on other threads tell a fresh copy from
// one they have already seen.
bool renderer_memory_stats_frame_get(renderer_memory_stats_t *out, uint64_t *frame);
// False for NULL and until the first publish; else the published copy.
bool renderer_gpu_stats_get(renderer_gpu_stats_t *out);
// False without a session or for NULL; else every field is written.
bool renderer_mesh_stats_get(renderer_mesh_stats_t *out);
// False without a session or for NULL; else every field is written. Main thread.
bool renderer_lod_stats_get(renderer_lod_stats_t *out);
// The far-terrain counters as the last frame published them with the memory
// copy, and the records loaded from the disk cache this session: for readers
// on other threads. False as renderer_memory_stats_frame_get.
bool renderer_lod_stats_published_get(renderer_lod_stats_t *out, uint32_t *disk_loaded);
// False without a render session or for NULL. Main thread.
bool renderer_audio_env_get(renderer_audio_env_t *out);
// The ground and liquid under a position for footsteps: block and phase of
// the top solid run within reach of the feet (or the cell below), and the
// lowest liquid reaching them; outputs may be NULL and are 0 when nothing is
// found. False without a session or the client's chunk store. Main thread.
bool renderer_audio_ground_get(double x, double y, double z, uint16_t *block, uint8_t *phase, uint16_t *liquid);
// Whether the cell sees the sky, with the session's physics at its column;
// false for NULL or without the client's chunk store (no session needed).
bool renderer_block_sky_open_get(int32_t x, int32_t y, int32_t z, uint8_t *out);
// Ambient temperature in kelvin at the player's cell; 0 without a session.
float renderer_player_ambient_k(void);
bool renderer_player_debug_get(renderer_player_debug_t *out);
// The dimension's season set and common set (either may be NULL); false
// without a session.
struct ambience_sounds_t;
bool renderer_ambience_sources_get(const ambience_sounds_t **season, const ambience_sounds_t **common);
// The dimension's thunder sound, NULL when none.
const char *renderer_dimension_thunder_get(void);
