// World service: the server's authoritative world. One record per dimension
// of the open world (chunk store, generator, chunk log, physics parameters),
// the chunk and height pools that load, generate and serve chunks, the world
// edit lock that serialises every change, and the tick the simulation thread
// runs. Operations named world_service_ take the edit lock unless the calling
// thread holds it; world_service_sim_ ones expect it held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/reclog.h"
#include "engine/threads.h"
#include "physics/phys_passes.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"
#include "world/dimensions.h"
#include "world/worlds.h"

struct server_network_t;
struct worldgen_t;
struct climate_map_t;
struct kinetics_store_t;
struct pipes_store_t;
struct electric_store_t;
struct packet_player_move_t;
struct packet_block_action_t;
struct packet_layer_action_t;
struct packet_item_use_t;
struct packet_item_place_t;
struct ws_items_dim_t;
struct ws_item_info_t;
struct worldgen_column_noise_t;
struct worldgen_river_region_stats_t;
struct ws_surface_column_t;

#define WS_TAG "WorldService"

struct ws_ivec3_t {
    int32_t x, y, z;
};

// Grows from 16 entries, doubling.
struct ws_ivec_list_t {
    ws_ivec3_t *data;
    uint64_t count;
    uint64_t capacity;
};

// User data of the gas callbacks.
struct ws_vent_context_t {
    const world_dimension_t *definition;
    uint16_t index;
    float pollution;
    float greenhouse;
};

struct ws_dimension_t {
    chunk_store_t *store;
    worldgen_t *generator;
    climate_map_t *climate_map;
    void *climate_store;
    reclog_t *chunk_log; // NULL: the dimension runs without persistence
    char *folder;
    const world_dimension_t *definition;
    physics_params_t params;
    uint64_t *surface_cache; // 2^21 entries, NULL without a diurnal depth
    uint64_t surface_epoch;  // names this cache for the threads' small memos of it
    // Generated chunk columns' surfaces, 16 bits a column (ws_chunks.cpp);
    // NULL without the cache.
    ws_surface_column_t **surface_columns;
    uint16_t index;
    uint16_t medium;
    ws_ivec_list_t save_list;
    ws_ivec_list_t physics_list;
    ws_vent_context_t vent;
    uint8_t over_budget;         // this tick's kinetic pass hit its cell budget
    uint8_t thermal_over_budget; // the last thermal pass did, kept for the random tick
    uint64_t random_tick_cursor;
    phys_tick_state_t kinetic_state;
    phys_tick_state_t thermal_state;
    ws_ivec_list_t changed_cells;
    kinetics_store_t *kinetics;
    pipes_store_t *pipes;
    electric_store_t *electric;
    dimension_season_info_t season; // what params.season points at
    // Machine passes and the atmosphere; times in ms, 0 = never.
    uint64_t atmosphere_last_year;
    uint64_t field_pass_ms;
    uint64_t items_heat_ms;
    uint64_t kinetics_validate_ms;
    uint64_t pipes_validate_ms;
    uint64_t pipes_tick_ms;
    uint64_t electric_validate_ms;
    uint64_t current_status_ms;
    uint8_t machine_files_pending; // stores whose last write failed, by WS_MACHINE_FILE_ bit
    ws_items_dim_t *items; // the piles on the ground and the motion tables
    // Guards params against the pool workers that copy it.
    thread_mutex_t params_mutex;
    uint8_t params_mutex_ready;
};

struct world_service_t {
    thread_pool_t *chunk_pool;
    thread_pool_t *height_pool;
    server_network_t *network;
    ws_dimension_t *dimensions;
    uint64_t dimension_count;
    uint64_t last_save;
    uint64_t last_full_snapshot;
    uint64_t last_eviction;
    uint64_t last_broadcast;
    uint32_t next_item_id;
};

typedef void (*ws_progress_fn)(size_t done, size_t total, void *user);

// Start and stop. Init fails (the server exits with code 5) when a pool or a
// record cannot be had; a partial start is undone by shutdown, which is safe
// to call twice. Main thread.
bool world_service_init(world_entry_t *world, server_network_t *network);
void world_service_shutdown(void);
bool world_service_active(void);

// The world edit lock: re-entrant per thread. The outermost lock also takes
// every dimension's chunk store edit lock, in dimension order.
void ws_edit_lock(void);
// Waits without limit, as ws_edit_lock.
void ws_edit_lock_timed(void);
// ws_edit_lock when no other thread has it now; false (nothing taken) otherwise.
bool ws_edit_try_lock(void);
void ws_edit_unlock(void);
bool world_service_edit_held(void);

// Queries without the edit lock; 0, false or NULL when inactive or for a
// dimension out of range.
climate_map_t *world_service_climate_map_get(uint16_t dimension);
void *world_service_climate_store_get(uint16_t dimension);
bool world_service_column_noise(uint16_t dimension, double x, double z, worldgen_column_noise_t *out);
double world_service_ambient_temperature(uint16_t dimension, double x, double y, double z);
double world_service_surface_y(uint16_t dimension, double x, double z);
bool world_service_river_at(uint16_t dimension, double x, double z, double *presence, double *level);
// site (two doubles, may be NULL) receives the root site of the longest river.
bool world_service_river_stats(uint16_t dimension, double x0, double z0, double x1, double z1,
                               worldgen_river_region_stats_t *out, double *site);
// The river lattice cells world_service_river_stats would walk; 0 when the
// dimension's generator has no rivers.
uint64_t world_service_river_cells(uint16_t dimension, double x0, double z0, double x1, double z1);

// The network session's move callback: always accepts; a body that does not
// fit is lifted one cell and its vertical speed zeroed. Network worker. Never
// waits for the world: while another thread has the edit lock, the body is
// tested against the chunks as the last tick published them.
bool world_service_player_move_validate(const uint8_t uuid[16], packet_player_move_t *move, void *user);
// The first free standing height at (x, z), searched from the surface up.
bool world_service_spawn_resolve(uint16_t dimension, double x, double z, double out[3]);
// Refreshes every dimension's temperature, swing and season for the tick.
// Takes the edit lock unconditionally.
void world_service_clock_refresh(void);

// One DIMENSION_INFO per dimension, in order, to the player.
void world_service_dimensions_send(const uint8_t uuid[16]);

// One WIRE_CHUNK per chunk holding wires of the dimension, to that player
// only. Takes the edit lock; nothing when inactive or out of range.
void world_service_wires_send(const uint8_t uuid[16], uint16_t dimension);
// The constant table of world operations the server program installs for
// plug-ins; its status slots take the edit lock unless the caller holds it.
const struct plugin_world_host_t *world_service_plugin_host(void);

// One step of the world; simulation thread only.
void world_service_tick(float dt, bool advance);

// Loads or generates the cube of chunks around the position; main thread,
// before the simulation starts. The callback gets (done, total, user).
bool world_service_spawn_pregenerate(uint16_t dimension, const double position[3], int32_t radius,
                                     ws_progress_fn progress, void *user);
// Rewrites every chunk log with its live records only.
bool world_service_storage_compact(void);

// The network session's request callbacks; any thread.
void world_service_chunk_request(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 void *user);
void world_service_height_request(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t z, void *user);

// The session's edit callbacks: the request is queued for the next tick (its
// chunk loaded ahead on the pool). Dropped silently when the service is not
// running or the dimension is out of range; a player with too many edits
// waiting gets a refusal notice instead. Any thread.
void world_service_block_action(const uint8_t *uuid, uint16_t dimension, const packet_block_action_t *action,
                                bool godmode, void *user);
void world_service_layer_action(const uint8_t *uuid, uint16_t dimension, const packet_layer_action_t *action,
                                bool godmode, void *user);
void world_service_item_use(const uint8_t *uuid, uint16_t dimension, const packet_item_use_t *use, bool godmode,
                            double px, double py, double pz, void *user);
// Block entities. The interaction is applied on the chunk pool in arrival
// order (the edit lock is never taken on the calling thread); the others take
// the edit lock and return false or 0 when inactive or out of range.
struct packet_block_entity_interact_t;
struct block_entity_give_t;
void world_service_block_entity_interact(const uint8_t *uuid, uint16_t dimension,
                                         const packet_block_entity_interact_t *interact, bool godmode, void *user);
void world_service_block_entity_watch_drop(const uint8_t uuid[16]);
// An empty or missing action name returns false; the result's state is the
// caller's to free.
bool world_service_block_entity_action(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *action,
                                       const char *argument, block_entity_give_t *result);
// Units consumed; an unknown item or a count of 0 returns 0 without the lock.
uint32_t world_service_block_entity_use(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                        uint32_t count, const char *verb, bool *handled, const char **key);
uint32_t world_service_block_entity_offer(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                          uint32_t units);
bool world_service_block_entity_tooltip(uint16_t dimension, int32_t x, int32_t y, int32_t z, char *out, size_t size);
// The same for the console and scripts: no actor, no costs.
void world_service_block_action_sync(uint16_t dimension, const packet_block_action_t *action);
// The same with statuses set on the cell after the edit (may be NULL).
void world_service_block_action_sync_statuses(uint16_t dimension, const packet_block_action_t *action,
                                              const struct status_list_t *statuses);
// Many such edits in order, each run of cells of one chunk held as one
// compact queue entry; statuses (may be NULL) go on every cell.
void world_service_block_actions_sync(uint16_t dimension, const packet_block_action_t *actions, uint32_t count,
                                      const struct status_list_t *statuses);
void world_service_layer_action_sync(uint16_t dimension, const packet_layer_action_t *action);
// Commands waiting on the high-priority edit queue now.
uint64_t world_service_edit_queue_high(void);

// Items on the ground. The session's callbacks run the work as tasks on the
// chunk pool; nothing happens when the service is not running, the dimension
// is out of range or the task cannot be submitted. Any thread.
void world_service_item_place(const uint8_t *uuid, uint16_t dimension, const packet_item_place_t *place,
                              bool godmode, void *user);
void world_service_item_pickup(const uint8_t *uuid, uint16_t dimension, uint32_t id, bool right_hand,
                               uint32_t count, bool godmode, void *user);
// Every pile of the dimension to one player, in batches of 128.
void world_service_items_send(const uint8_t uuid[16], uint16_t dimension);
// The total; rows for the first max piles (their states owned by the caller).
uint64_t world_service_items_get(uint16_t dimension, ws_item_info_t *rows, uint64_t max);
// Piles within radius cells on each axis (a negative radius: all); the count
// of matches, rows for the first max.
uint64_t world_service_items_near(uint16_t dimension, int32_t x, int32_t y, int32_t z, int32_t radius,
                                  ws_item_info_t *rows, uint64_t max);
// Places only when the cell has room for the whole count; the first pile's
// id, 0 when nothing was placed.
uint32_t world_service_item_spawn_sync(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                       uint32_t count, const struct item_state_t *state);
bool world_service_item_remove_sync(uint16_t dimension, uint32_t id);
// The decayed liquid flow at a cell; false without a fresh reading.
bool world_service_flow_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, float *out_x, float *out_z);
// A moving surface (edit lock held); the load it carried in the last step.
float world_service_sim_surface_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float vx, float vz);
