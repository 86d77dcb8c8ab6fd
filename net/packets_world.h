// Weather, sound and world-state packets: climate cells, weather, wind, the
// atmosphere, sounds, impulses given to a player and other players' actions.
// Codec conventions are those of net/packets_conn.h.
#pragma once

#include <cstdint>

#include "net/packet_types.h"

#define PACKET_CLIMATE_CELLS 1024

// A 32 x 32 climate region, 2058 bytes on the wire.
struct packet_climate_cells_t {
    uint16_t dimension;
    int32_t x, z;
    uint16_t cells[PACKET_CLIMATE_CELLS]; // row-major
};

#define PACKET_WEATHER_ENTRIES_MAX 64
#define PACKET_WEATHER_NO_CHANGE 0xFFFFFFFFFFFFFFFFull
#define PACKET_VAPOUR_BAND_NONE 255u

struct packet_weather_entry_t {
    uint16_t climate;
    uint16_t weather;     // 0 clear
    uint64_t start_tick;  // the current tick when clear
    uint64_t next_change; // PACKET_WEATHER_NO_CHANGE when none is scheduled
};

struct packet_weather_state_t {
    uint16_t dimension;
    int32_t site_x, site_z; // in climate cells
    uint8_t vapour_band;
    uint16_t count;
    packet_weather_entry_t entries[PACKET_WEATHER_ENTRIES_MAX];
};

struct packet_weather_event_t {
    uint16_t dimension;
    uint8_t kind; // 0 lightning strike
    int32_t x, y, z;
    float red, green, blue;
    float intensity;
    uint64_t tick;
};

#define PACKET_WIND_SPEED_PINNED 0x1u
#define PACKET_WIND_DIRECTION_PINNED 0x2u

struct packet_wind_override_t {
    uint16_t dimension;
    uint8_t flags; // 0: no override in force
    float speed;     // m/s
    float direction; // radians, 0 = +X
};

struct packet_atmosphere_state_t {
    uint16_t dimension;
    float pollution;
    float greenhouse;
};

struct packet_sound_emit_t {
    uint16_t dimension;
    double x, y, z;
    float volume; // 0 to 1
    float reference_distance;
    float max_distance;
    char sound[128];
    char channel[32]; // may be empty
};

struct packet_player_impulse_t {
    float x, y, z;
};

enum {
    PACKET_PLAYER_ACTION_PLACED = 0,
    PACKET_PLAYER_ACTION_USED_CHANGED = 1,
    PACKET_PLAYER_ACTION_USED = 2,
    PACKET_PLAYER_ACTION_PICKED_UP = 3,
};

struct packet_player_action_t {
    uint16_t dimension;
    uint8_t kind;
    int32_t x, y, z;
    uint16_t value;
};

bool packet_climate_cells_write(net_buffer_t *buffer, const packet_climate_cells_t *packet);
bool packet_climate_cells_read(net_buffer_t *buffer, packet_climate_cells_t *packet);
// Both refuse more than 64 entries.
bool packet_weather_state_write(net_buffer_t *buffer, const packet_weather_state_t *packet);
bool packet_weather_state_read(net_buffer_t *buffer, packet_weather_state_t *packet);
bool packet_weather_event_write(net_buffer_t *buffer, const packet_weather_event_t *packet);
bool packet_weather_event_read(net_buffer_t *buffer, packet_weather_event_t *packet);
bool packet_wind_override_write(net_buffer_t *buffer, const packet_wind_override_t *packet);
bool packet_wind_override_read(net_buffer_t *buffer, packet_wind_override_t *packet);
bool packet_atmosphere_state_write(net_buffer_t *buffer, const packet_atmosphere_state_t *packet);
bool packet_atmosphere_state_read(net_buffer_t *buffer, packet_atmosphere_state_t *packet);
// The writer clamps the volume to 0..1 and negative distances to 0.
bool packet_sound_emit_write(net_buffer_t *buffer, const packet_sound_emit_t *packet);
bool packet_sound_emit_read(net_buffer_t *buffer, packet_sound_emit_t *packet);
bool packet_player_impulse_write(net_buffer_t *buffer, const packet_player_impulse_t *packet);
bool packet_player_impulse_read(net_buffer_t *buffer, packet_player_impulse_t *packet);
bool packet_player_action_write(net_buffer_t *buffer, const packet_player_action_t *packet);
bool packet_player_action_read(net_buffer_t *buffer, packet_player_action_t *packet);
