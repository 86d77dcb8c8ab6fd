// Weather service: which weather holds where and when, decided on the server
// alone. The world is cut into weather blobs; each keeps, for every climate
// of its dimension, a schedule of spells for the current season rolled from
// seeds, so every run rolls the same weather. Clients get the schedules and
// play them out; the physics reads the weather field. Created by the server
// program after the network session, ticked by the simulation thread after
// each world tick, told by the join policy when a client is ready.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/climate.h"

struct server_network_t;
struct server_player_info_t;
struct world_dimension_t;
struct weather_def_t;

#define WEATHER_TAG "WeatherService"
#define WEATHER_ENTRIES_MAX 64
#define WEATHER_SCHEDULES_MAX 64
#define WEATHER_EVICT_TICKS 5999u

struct weather_entry_t {
    uint64_t start;
    uint64_t end; // exclusive
    int16_t weather;
};

struct weather_schedule_t {
    int16_t climate;
    int16_t current; // last broadcast; -1 forces a re-broadcast
    uint64_t count;
    weather_entry_t entries[WEATHER_ENTRIES_MAX];
};

struct weather_blob_t {
    uint8_t in_use;
    uint16_t dimension;
    uint64_t last_touch;
    int32_t site_x, site_z;
    uint64_t key;
    uint64_t schedule_count;
    weather_schedule_t *schedules;
    weather_entry_t forced;
    uint8_t forced_active;
    uint8_t vapour_band; // 255: no vapour account
    uint64_t refreshed;  // tick of the last refresh
};

struct weather_forecast_t {
    int16_t climate;
    int16_t weather;
    uint64_t start;
    uint64_t end;
};

struct weather_field_t {
    uint16_t block; // 0: no precipitation
    uint8_t liquid;
    float rate;
    float evaporation; // 1 by default
    float wind;
};

// The sends and the player list; the network session's by default, a
// recording table in tests. NULL restores the default.
struct weather_net_ops_t {
    bool (*send_reliable)(server_network_t *network, const uint8_t *uuid, uint16_t type, const void *payload,
                          size_t size);
    void (*broadcast_reliable)(server_network_t *network, uint16_t type, const void *payload, size_t size);
    void (*broadcast_reliable_dim)(server_network_t *network, uint16_t dimension, uint16_t type, const void *payload,
                                   size_t size);
    uint64_t (*players_get)(server_network_t *network, server_player_info_t **out); // list freed with mem_free
};
void weather_service_net_ops_set(const weather_net_ops_t *ops);

// False for a NULL session or when a lock cannot be made.
bool weather_service_init(server_network_t *network);
void weather_service_shutdown(void);
bool weather_service_running(void);
// Queues the player for a full resync at the next update. Network threads.
void weather_service_client_ready(const uint8_t uuid[16]);
// The periodic update; acts on every 20th tick. Simulation thread, outside
// the edit lock.
void weather_service_tick(uint64_t tick);

bool weather_service_current(uint16_t dimension, double x, double z, int16_t *weather, uint64_t *start,
                             uint64_t *end);
size_t weather_service_forecast(uint16_t dimension, double x, double z, uint64_t tick, weather_forecast_t *out,
                                size_t capacity);
bool weather_service_blob(uint16_t dimension, double x, double z, int32_t *site_x, int32_t *site_z,
                          uint16_t *blob_cells);
bool weather_service_humidity(uint16_t dimension, double x, double z, float *out);
bool weather_service_wind_at(uint16_t dimension, double x, double z, float *speed, float *direction);
float weather_service_wind_speed_of(uint16_t dimension, const world_dimension_t *definition,
                                    const weather_def_t *weather, uint64_t tick);
// Out is reset first (zeros, evaporation 1) and stays so when not running.
void weather_service_field(uint16_t dimension, double x, double z, weather_field_t *out);
void weather_service_wind_override(uint16_t dimension, const climate_wind_override_t *wind);
// name: "auto", "clear" or a weather name; duration 0 takes the definition's.
bool weather_service_force(uint16_t dimension, double x, double z, const char *name, uint32_t duration,
                           double radius);
// Broadcasts a lightning strike to the dimension and sets alight what it hits.
bool weather_service_strike(uint16_t dimension, double x, double y, double z, const float *color, float intensity);

// The roll of one schedule, shared with the tests: fills out->entries for the
// window [start, end) from the seed state.
struct weather_roll_input_t {
    const world_dimension_t *definition;
    uint16_t dimension;
    const struct climate_def_t *climate;
    uint64_t window_start, window_end;
    uint8_t vapour_band; // 255: no account
    uint32_t pollution_band;
    uint32_t greenhouse_band;
    uint64_t seed;
};
void weather_schedule_roll(const weather_roll_input_t *input, weather_schedule_t *out);
uint64_t weather_schedule_seed(uint16_t dimension, int32_t site_x, int32_t site_z, uint64_t key,
                               uint64_t world_seed, const char *climate_name);
