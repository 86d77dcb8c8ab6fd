// What the weather service's files share: the service state, blob lookup,
// active spells and the outbox. Not for callers outside server/world.
#pragma once

#include <atomic>
#include <vector>

#include "engine/threads.h"
#include "server/world/weather_service.h"

struct climate_def_t;
struct dimension_season_info_t;

struct wx_client_t {
    uint8_t uuid[16];
    uint16_t dimension;
    int32_t region_x, region_z;
    int32_t site_x, site_z;
    uint8_t seen;
};

struct wx_out_t {
    uint16_t type;
    uint8_t broadcast;
    uint8_t uuid[16];
    std::vector<uint8_t> payload;
};

#define WX_READY_MAX 16

// The season's part of a dimension's physics field at one tick: the season
// is read from the dimension's JSON, and the random tick asks for the field
// once a chunk.
struct wx_season_memo_t {
    const world_dimension_t *definition = nullptr; // null: nothing kept
    uint64_t tick = 0;
    float evaporation = 1.0f, wind = 0.0f;
};

struct wx_state_t {
    std::atomic<uint8_t> running{0};
    server_network_t *network = nullptr;
    uint64_t last_tick = 0;
    thread_mutex_t lock{}, send_lock{}, ready_lock{};
    std::vector<weather_blob_t> blobs;
    uint8_t ready[WX_READY_MAX][16]{};
    uint32_t ready_count = 0;
    std::vector<wx_client_t> clients;
    std::vector<wx_out_t> outbox;
    climate_atmosphere_t atmosphere_sent[CLIMATE_SLOTS]{};
    std::vector<wx_season_memo_t> seasons; // by dimension
};

extern wx_state_t g_wx;
extern const weather_net_ops_t *g_wx_ops;

struct wx_site_t {
    int32_t x, z;
};

int32_t wx_cell_of(double v);
const world_dimension_t *wx_dimension(uint16_t dimension);
uint16_t wx_climate_at_cell(uint16_t dimension, int32_t cell_x, int32_t cell_z);
// Find or create and refresh; NULL for an unknown dimension or no memory. The
// pointer holds until the next lookup. State lock held.
weather_blob_t *wx_blob_at_site(uint16_t dimension, int32_t site_x, int32_t site_z, uint64_t tick);
weather_blob_t *wx_blob_at_cell(uint16_t dimension, int32_t cell_x, int32_t cell_z, uint64_t tick);
const weather_entry_t *wx_sched_active(const weather_blob_t *blob, const weather_schedule_t *schedule, uint64_t tick);
weather_schedule_t *wx_blob_schedule(weather_blob_t *blob, int16_t climate);
size_t wx_blobs_around(uint16_t dimension, int32_t cell_x, int32_t cell_z, wx_site_t *out, size_t capacity);

// Outbox (state lock held for the queueing).
void wx_send(uint16_t type, const uint8_t *bytes, size_t size, const uint8_t *target);
void wx_weather_state_send(const weather_blob_t *blob, uint64_t tick, const uint8_t *target);
void wx_wind_override_send(uint16_t dimension, const uint8_t *target);
void wx_atmosphere_send(uint16_t dimension, const uint8_t *target);
void wx_atmosphere_broadcast_changed(void);
void wx_clients_sync(const server_player_info_t *players, uint64_t count, uint64_t tick);
// Without the state lock.
void wx_outbox_flush(void);

// Effects: collected under the state lock, run after it.
struct wx_jobs_t;
wx_jobs_t *wx_effects_collect(const server_player_info_t *players, uint64_t count, uint64_t tick);
void wx_effects_run(wx_jobs_t *jobs);
