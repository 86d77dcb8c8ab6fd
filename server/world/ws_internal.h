// What the world service's modules share among themselves: the service
// record, its flags and mutexes, and the per-dimension helpers of residency,
// saving and serving. Not for callers outside server/world.
#pragma once

#include <atomic>

#include "engine/logger.h"
#include "server/world/world_service.h"
#include "server/world/ws_net.h"

#define WS_THROTTLE_MS 5000u
#define WS_SURFACE_CACHE_SLOTS (1u << 21)
// Chunk columns whose surfaces are kept whole, placed by position mod 64.
#define WS_SURFACE_COLUMN_SLOTS 4096u
#define WS_SERVE_BACKLOG_MAX 2097152u
#define WS_PUMP_BACKLOG_MAX 524288u
#define WS_SERVE_NEAR 6
#define WS_PENDING_WAITERS 8

extern world_service_t g_service;
extern std::atomic<uint8_t> g_ws_active;
extern std::atomic<uint8_t> g_ws_save_in_flight;
extern thread_mutex_t g_ws_service_mutex;

// Position lists.
bool ws_ivec_append(ws_ivec_list_t *list, ws_ivec3_t pos);
bool ws_ivec_add_unique(ws_ivec_list_t *list, ws_ivec3_t pos);
bool ws_ivec_contains(const ws_ivec_list_t *list, ws_ivec3_t pos);
int ws_ivec_compare(const void *a, const void *b);
void ws_ivec_free(ws_ivec_list_t *list);
int32_t ws_chunk_of_d(double coordinate);

// The dimension record, or NULL when inactive or out of range.
ws_dimension_t *ws_dim_get(uint16_t dimension);

// Residency (chunks).
chunk_t *ws_dim_chunk_load(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// What a load that generated the chunk wrote to the log, kept for its first
// serve: the snapshot the bytes were made of (a reference held) and the
// record's payload, zstd-compressed when that was shorter than raw_length.
struct ws_chunk_bytes_t {
    chunk_snapshot_t *snapshot;
    uint8_t *payload;
    uint64_t payload_length;
    uint64_t raw_length;
    bool compressed;
};
// ws_dim_chunk_load, filling *fresh (zeroed first) when this call generated
// and saved the chunk; the caller frees it with ws_chunk_bytes_free.
chunk_t *ws_dim_chunk_load_fresh(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_chunk_bytes_t *fresh);
void ws_chunk_bytes_free(ws_chunk_bytes_t *fresh);
bool ws_dim_chunk_save(ws_dimension_t *dim, chunk_t *chunk);
bool ws_dim_chunk_bytes_save(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const void *bytes,
                             uint64_t length);
reclog_t *ws_chunk_log_open(const char *folder, const char *name);
float ws_climate_delta_live(void *user, int32_t x, int32_t z);
float ws_climate_delta_pure(void *user, int32_t x, int32_t z);
float ws_surface_y_live(void *user, int32_t x, int32_t z);
// The generator's surface sink: keeps a generated chunk column's surfaces
// (4096, at x + 64 z) as ws_surface_y_live would. Any thread.
void ws_surface_columns_store(void *user, int32_t cx, int32_t cz, const double *surface);
// False when (x, z) is not in the surface cache; else *out (when not NULL) is
// what ws_surface_y_live gives for it.
bool ws_surface_y_peek(const ws_dimension_t *dim, int32_t x, int32_t z, float *out);
// Frees the chunk columns' surfaces; no other thread may read them then.
void ws_surface_columns_free(ws_dimension_t *dim);
void ws_weather_field(void *user, int32_t x, int32_t z, physics_weather_sample_t *out);
void ws_dim_params_at(const ws_dimension_t *dim, int32_t x, int32_t z, physics_params_t *out);

// Saving (under the edit lock unless named otherwise).
void ws_dim_save_mark(ws_dimension_t *dim, ws_ivec3_t chunk);
void ws_dim_phys_dirty_mark(ws_dimension_t *dim, ws_ivec3_t chunk);
void ws_dirty_mark_awake(ws_dimension_t *dim, const ws_ivec3_t *chunks, uint64_t count);

struct ws_save_item_t {
    ws_dimension_t *dim;
    ws_ivec3_t pos;
    chunk_snapshot_t *snapshot;
};
ws_save_item_t *ws_physics_flush_snapshot(uint64_t *out_count, bool full);
// Any thread without the edit lock; frees the items.
void ws_physics_flush_write(ws_save_item_t *items, uint64_t count);
void ws_save_task(void *task);
// Sets the save-in-flight flag and submits the list to the chunk pool, or
// writes it on the calling thread when it cannot (clearing the flag).
void ws_save_submit(ws_save_item_t *items, uint64_t count);

// Serving.
void ws_serve_init(void);
void ws_serve_shutdown(void);
void ws_serve_defer_pump(void);
// Edit lock helper for shutdown: releases the stores' locks taken by this
// thread's outermost ws_edit_lock before the stores go.
void ws_edit_stores_release(void);
