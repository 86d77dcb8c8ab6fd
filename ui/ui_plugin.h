// Client API for plug-ins: the table of host operations that exist only in the
// game client (drawing and widget kinds, windows and their models, input
// actions, read-only views of the renderer and of the client's world copy,
// network statistics). The plug-in manager puts it into slot 96 of a started
// plug-in's context; registrations made through it are recorded in the
// plug-in's ledger so the host undoes them when the plug-in stops.
// Plug-ins include this header and link nothing of the host: every record
// below crosses the library boundary and keeps its layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/ui_draw.h"
#include "ui/widget.h"

struct plugin_context_t;
struct renderer_player_debug_t;
struct renderer_mesh_stats_t;
struct renderer_lod_stats_t;
struct renderer_memory_stats_t;
struct renderer_gpu_stats_t;
struct lookat_block_event_t;
struct lookat_item_event_t;
struct chunk_strata_t;
struct cell_gas_t;
struct chunk_store_memory_t;
struct packet_block_physics_response_t;
struct client_network_stats_t;

#define CLIENT_API_LISTENERS_MAX 32u
#define CLIENT_API_ID_MAX 64u

// The weather and climate at the camera, as the debug overlay shows them.
struct client_wx_debug_t {
    uint16_t climate;
    uint16_t weather;
    float intensity;
    float overlay;
    float coverage; // 0..1
    float fog;
    float wind_speed; // m/s
    float wind_dir;   // radians
    float cloud_height;
    float cloud_more[4]; // thickness, density, cloud wind speed and direction
    float atmosphere_a;
    float pollution;
    float atmosphere_b;
    float atmosphere_ratio; // atmosphere_b over the dimension's reference, 0 without one
    float shaft_density;
    float shaft_intensity;
    float shaft_color[3]; // 0..1
    char shaft_preset[64]; // "" for none
    uint8_t shafts_on;
    char dimension[64]; // "" when unknown
    int32_t vapour_band; // 0..7, -1 unknown
};

// The world time at the camera's dimension.
struct client_time_debug_t {
    uint64_t tick;
    uint64_t day;
    uint64_t day_length; // ticks
    float time_of_day;   // 0..1
    int64_t year;
    int64_t day_of_year;
    int64_t year_length; // days; 0 or less without seasons
    int32_t season;      // -1 none
    uint8_t season_count;
    char season_key[64];
    char season_name[64];
};

struct client_ui_api_t {
    const ui_draw_table_t *draw;
    bool (*widget_register)(plugin_context_t *ctx, const ui_plugin_widget_t *desc);
    bool (*widget_unregister)(plugin_context_t *ctx, const char *name);
    bool (*model_string)(uint64_t window, const char *path, char *buffer, size_t size);
    bool (*model_number)(uint64_t window, const char *path, double *out);
    bool (*model_bool)(uint64_t window, const char *path, bool *out);
    void (*action)(uint64_t window, const char *action, const char *item, int32_t button, bool shift, const char *id);
    double (*time)(void);
    void (*window_open)(const char *key);
    void (*window_close)(const char *key);
    void (*window_toggle)(const char *key);
    bool (*window_is_open)(const char *key);
};

typedef void (*client_action_fn_t)(plugin_context_t *ctx, bool pressed, void *user);

struct client_input_api_t {
    bool (*action_register)(plugin_context_t *ctx, const char *id, const char *default_binding);
    bool (*action_unregister)(plugin_context_t *ctx, const char *id);
    bool (*action_is_down)(plugin_context_t *ctx, const char *id);
    uint64_t (*on_action)(plugin_context_t *ctx, const char *id, client_action_fn_t fn, void *user);
    bool (*off_action)(plugin_context_t *ctx, uint64_t listener);
};

// Each getter copies into the caller's record and is false while there is
// nothing to show (no render session, no client session).
struct client_view_api_t {
    bool (*camera_position)(double out[3]);
    bool (*camera_direction)(float forward[3], float *pitch_degrees, float *yaw_degrees);
    bool (*player_dim)(uint16_t *dimension);
    bool (*player_debug)(renderer_player_debug_t *out);
    bool (*block_light)(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky);
    bool (*block_sky_open)(int32_t x, int32_t y, int32_t z, uint8_t *open);
    bool (*wx_debug)(client_wx_debug_t *out);
    void (*tint_debug)(uint8_t *tint_slot, uint32_t *rgb, uint16_t *climate);
    bool (*time_debug)(client_time_debug_t *out);
    bool (*mesh_stats)(renderer_mesh_stats_t *out);
    bool (*lod_stats)(renderer_lod_stats_t *out);
    bool (*memory_stats)(renderer_memory_stats_t *out);
    bool (*gpu_stats)(renderer_gpu_stats_t *out);
    uint32_t (*msaa_samples)(uint32_t *max_supported);
    bool (*gpu_name)(char *buffer, uint64_t size);
    bool (*lookat_block)(lookat_block_event_t *out);
    bool (*lookat_item)(lookat_item_event_t *out);
};

struct client_world_api_t {
    bool (*block_get)(int32_t x, int32_t y, int32_t z, uint64_t *block_word);
    bool (*strata_get)(int32_t x, int32_t y, int32_t z, chunk_strata_t *out);
    bool (*gas_get)(int32_t x, int32_t y, int32_t z, cell_gas_t *out);
    bool (*memory_get)(chunk_store_memory_t *out);
    bool (*block_physics_get)(packet_block_physics_response_t *out);
    bool (*weather_at)(uint16_t dimension, double x, double z, uint16_t *weather, uint64_t *start_tick,
                       uint64_t *end_tick);
};

struct client_net_api_t {
    void (*stats_get)(client_network_stats_t *out);
    uint64_t (*world_tick_get)(void);
    uint32_t (*tick_rate_get)(void);
};

struct client_api_t {
    const client_ui_api_t *ui;
    const client_input_api_t *input;
    const client_view_api_t *view;
    const client_world_api_t *world;
    const client_net_api_t *net;
};

static_assert(sizeof(client_api_t) == 5 * sizeof(void *), "five sub-tables");
static_assert(sizeof(client_ui_api_t) == 12 * sizeof(void *), "12 ui entries");
static_assert(sizeof(client_input_api_t) == 5 * sizeof(void *), "5 input entries");
static_assert(sizeof(client_view_api_t) == 17 * sizeof(void *), "17 view entries");
static_assert(sizeof(client_world_api_t) == 6 * sizeof(void *), "6 world entries");
static_assert(sizeof(client_net_api_t) == 3 * sizeof(void *), "3 net entries");
static_assert(offsetof(client_ui_api_t, time) == 7 * sizeof(void *) &&
                  offsetof(client_ui_api_t, window_is_open) == 11 * sizeof(void *),
              "ui slot order");
static_assert(offsetof(client_view_api_t, msaa_samples) == 13 * sizeof(void *) &&
                  offsetof(client_view_api_t, lookat_item) == 16 * sizeof(void *),
              "view slot order");

// Fills the table on the first call and returns the same pointer ever after.
// Any thread.
client_api_t *ui_plugin_context_get(void);
// Listener nodes in use now (tests).
uint32_t ui_plugin_listener_count(void);
