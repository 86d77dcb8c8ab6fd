// Climate, weather and passing-event mirror of the client session: the climate
// ids of the regions and the weather of the blobs the server sent, three short
// queues of world events (lightning, other players' actions, sounds), and the
// handlers that copy wind, atmosphere and dimension settings into the engine's
// per-dimension tables. Handlers run on the network worker; the lookups and
// polls on any thread, all under the session mutex.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"
#include "net/packets_world.h"

struct client_network_t;

#define CLIENT_CLIMATE_SLOTS 64
#define CLIENT_WEATHER_SLOTS 64
#define CLIENT_REGION_COLUMNS 32
#define CLIENT_WEATHER_EVENTS_MAX 8
#define CLIENT_PLAYER_ACTIONS_MAX 32
#define CLIENT_SOUND_EMITS_MAX 16

struct client_climate_region_t {
    uint8_t used;
    uint16_t dimension;
    int32_t x, z;
    uint64_t stamp;
    uint16_t climate[CLIENT_REGION_COLUMNS * CLIENT_REGION_COLUMNS]; // (cx - 32 rx) + 32 (cz - 32 rz)
};

struct client_weather_entry_t {
    uint16_t climate;
    uint16_t weather; // 0 for none active
    uint64_t start_tick;
    uint64_t end_tick;
};

struct client_weather_blob_t {
    uint8_t used;
    uint16_t dimension;
    int32_t x, z;
    uint64_t stamp;
    uint16_t count;
    uint8_t vapour_band; // 255 when the server has none
    client_weather_entry_t entries[PACKET_WEATHER_ENTRIES_MAX];
};

struct client_weather_mirror_t {
    client_climate_region_t regions[CLIENT_CLIMATE_SLOTS];
    client_weather_blob_t blobs[CLIENT_WEATHER_SLOTS];
    uint64_t stamp; // shared by both caches: smaller means stored longer ago
    packet_weather_event_t events[CLIENT_WEATHER_EVENTS_MAX];
    uint8_t event_count;
    packet_player_action_t actions[CLIENT_PLAYER_ACTIONS_MAX];
    uint8_t action_count;
    packet_sound_emit_t sounds[CLIENT_SOUND_EMITS_MAX];
    uint8_t sound_count;
};

// Empties the caches and queues and clears the engine's per-dimension tables
// (wind, atmosphere, weather blob size, dimension slots, weather salt). For
// connect, with the session mutex held.
void cl_weather_mirror_reset_locked(client_network_t *net);

// Handlers: each ignores a payload that does not decode.
void cl_climate_cells_handle(client_network_t *net, net_buffer_t *reader);
void cl_weather_state_handle(client_network_t *net, net_buffer_t *reader);
void cl_weather_event_handle(client_network_t *net, net_buffer_t *reader);
void cl_player_action_handle(client_network_t *net, net_buffer_t *reader);
void cl_sound_emit_handle(client_network_t *net, net_buffer_t *reader);
void cl_wind_override_handle(client_network_t *net, net_buffer_t *reader);
void cl_atmosphere_state_handle(client_network_t *net, net_buffer_t *reader);
void cl_dimension_info_handle(client_network_t *net, net_buffer_t *reader);

// Drain the oldest min(capacity, queued) records into out; the count taken.
uint32_t client_network_weather_events_poll(client_network_t *net, packet_weather_event_t *out, uint32_t capacity);
uint32_t client_network_player_actions_poll(client_network_t *net, packet_player_action_t *out, uint32_t capacity);
uint32_t client_network_sound_emits_poll(client_network_t *net, packet_sound_emit_t *out, uint32_t capacity);

// The climate id of the column holding (x, z); 0 when its region is not cached.
uint16_t client_network_climate_at(client_network_t *net, uint16_t dimension, double x, double z);
// True with *band set for a cached blob whose band is known; a blob known to
// have none writes 255 and answers false; no blob leaves *band alone.
bool client_network_vapour_band_get(client_network_t *net, uint16_t dimension, int32_t blob_x, int32_t blob_z,
                                    uint8_t *band);
// The weather of the position's climate in the position's blob; *weather is
// 0 unless found. Outputs are optional.
bool client_network_weather_at(client_network_t *net, uint16_t dimension, double x, double z, uint16_t *weather,
                               uint64_t *start, uint64_t *end);
