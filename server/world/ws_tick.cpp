// World service tick: one step of the authoritative world on the simulation
// thread. Edits, the physics tiers around the players and within a budget
// elsewhere, the per-dimension passes, publishing, broadcast, the periodic
// save and eviction run under the edit lock; file writes and effects after.
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "content/blocks.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "physics/phys_random_tick.h"
#include "server/program/players.h"
#include "server/program/simulation.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/vapour_budget.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_heat_items.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "world/climate.h"

// Steps the dimensions in a fixed order and then hands their state on. The tick gathers the
// players, applies queued edits, runs physics on even ticks and the other passes on each advancing
// tick, then publishes and sends what changed. Saving and eviction come last under the lock and
// keep out of each other's way through the save-in-flight flag and the size of this tick's
// snapshot. Effects, item images and the snapshot are collected in local lists under the lock and
// used up once it is released.
static_assert(sizeof(ws_ivec3_t) == sizeof(phys_chunk_pos_t), "chunk positions share one layout");

#define _WS_SAVE_MS 5000u
#define _WS_FULL_SNAPSHOT_MS 60000u
#define _WS_EVICT_MS 10000u
#define _WS_POOL_BACKLOG 256u
#define _WS_RANDOM_TICK_CHUNKS 128u

static log_throttle_t _ws_backlog_throttle;
static log_throttle_t _ws_fire_shed_throttle;

// One "items.dat" image, made under the edit lock, written after it.
struct _ws_items_image_t {
    ws_dimension_t *dim;
    // path and bytes are filled by ws_items_serialize and freed by the tick once the image is
    // written.
    char *path;
    uint8_t *bytes;
    uint64_t length;
};

// The machine networks, the atmosphere, the vapour accounts and the piles on
// the ground have files of their own.
static void _ws_dim_files_save(ws_dimension_t *dim, std::vector<_ws_items_image_t> *images)
{
    ws_items_dim_t *items = dim->items;
    // A failed earlier write makes a new image even when no pile has changed since. The flag is
    // cleared just after an image was made, so a failed serialization is tried again at the next
    // save.
    if (items && (items->changed || items->write_failed.load())) {
        _ws_items_image_t image{dim, nullptr, nullptr, 0};
        if (ws_items_serialize(dim, &image.path, &image.bytes, &image.length)) {
            items->write_failed.store(0);
            images->push_back(image);
        }
    }
    ws_machines_save(dim, false);
    weather_vapour_save(dim->index, dim->folder);
}

static void _ws_players_flush_job(void *arg)
{
    (void)arg;
    players_flush();
}

// Player records sync each file they write: on the chunk pool, never on the
// tick's thread. The records' own flush mutex keeps two flushes apart.
static void _ws_players_flush_submit(void)
{
    // Without a pool, or when it refuses the job, the flush runs on the calling thread, so the
    // records are still written.
    if (!g_service.chunk_pool || !thread_pool_submit(g_service.chunk_pool, _ws_players_flush_job, nullptr))
        players_flush();
}

// ---- halo and overflow ----

static void _ws_halo_build(const ws_dimension_t *dim, const ws_player_t *players, uint32_t count,
                           std::vector<ws_ivec3_t> *halo)
{
    halo->clear();
    for (uint32_t p = 0; p < count; p++) {
        if (players[p].dimension != dim->index)
            continue;
        const int32_t cx = ws_chunk_of_d(players[p].x), cy = ws_chunk_of_d(players[p].y),
                      cz = ws_chunk_of_d(players[p].z);
        // Each player adds the 27 chunks of a 3 by 3 by 3 block around their own.
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dy = -1; dy <= 1; dy++)
                for (int32_t dx = -1; dx <= 1; dx++)
                    halo->push_back(ws_ivec3_t{cx + dx, cy + dy, cz + dz});
    }
    // An empty list has to stop here: kept starts at 1, and the resize below would add a chunk at
    // 0, 0, 0 that no player is near.
    if (halo->empty())
        return;
    // The order is needed twice: to find duplicates side by side, and for the binary search in
    // ws_physics_overflow_collect. Two players in one chunk give 54 entries, of which 27 are kept.
    qsort(halo->data(), halo->size(), sizeof(ws_ivec3_t), ws_ivec_compare);
    size_t kept = 1;
    for (size_t i = 1; i < halo->size(); i++)
        if (ws_ivec_compare(&(*halo)[i], &(*halo)[kept - 1]) != 0)
            (*halo)[kept++] = (*halo)[i];
    halo->resize(kept);
}

// The chunks with awake cells in the tier outside the sorted halo.
size_t ws_physics_overflow_collect(chunk_store_t *store, uint8_t tiers, const ws_ivec3_t *halo, size_t halo_count,
                                   std::vector<ws_ivec3_t> *out)
{
    out->clear();
    int32_t *awake = nullptr;
    uint32_t n = chunk_store_awake_positions(store, tiers, &awake);
    for (uint32_t i = 0; i < n; i++) {
        ws_ivec3_t p{awake[3 * i], awake[3 * i + 1], awake[3 * i + 2]};
        // With no halo, every awake chunk counts as overflow and the search is skipped.
        if (!halo_count || !bsearch(&p, halo, halo_count, sizeof(ws_ivec3_t), ws_ivec_compare))
            out->push_back(p);
    }
    mem_free(awake);
    return out->size();
}

// Brings the physics parameters up to date for this tick, under their mutex. The callbacks are set
// again each time; on_flow gets the dimension itself as its user value, the others get the
// dimension's vent.
static void _ws_params_refresh(ws_dimension_t *dim, uint64_t tick, float dt)
{
    thread_mutex_lock(&dim->params_mutex);
    physics_params_t *p = &dim->params;
    p->convective_coefficient = dimension_convective_coefficient(dim->definition);
    int64_t overflow_ms = config_int_get("server.physics_overflow_ms");
    // Milliseconds become microseconds, so 4 gives 4000; a setting of 0 or less gives a budget of
    // 0.
    p->overflow_budget_us = overflow_ms > 0 ? (uint32_t)(overflow_ms * 1000) : 0;
    p->temperature = climate_ambient_temperature_k(dim->definition, dim->index, nullptr, nullptr, tick);
    // The daily swing is kept apart from the base temperature: 290 with a swing of 5 is stored as
    // 285 and 5. Without a diurnal depth the whole value stays in temperature.
    if (p->diurnal_depth > 0.0f) {
        p->diurnal_k = climate_diurnal_swing_k(dim->definition, tick);
        p->temperature -= p->diurnal_k;
    } else {
        p->diurnal_k = 0.0f;
    }
    int32_t index = 0, count = 0;
    p->season =
        dimension_season_info_get(dim->definition, tick, &index, &dim->season, &count) ? &dim->season : nullptr;
    p->on_burst = ws_physics_on_burst;
    p->burst_user = &dim->vent;
    p->on_vent = ws_physics_on_vent;
    p->vent_user = &dim->vent;
    p->on_exchange = ws_physics_on_exchange;
    p->exchange_user = &dim->vent;
    p->on_action_item = ws_physics_on_action_item;
    p->action_item_user = &dim->vent;
    p->on_flow = ws_physics_on_flow;
    p->flow_user = dim;
    // Physics runs on every second tick, so one step covers two ticks of time.
    p->dt = 2.0f * dt;
    thread_mutex_unlock(&dim->params_mutex);
}

// One physics step of a dimension, called on even ticks. The kinetic pass runs each time, the
// thermal pass when the tick divides by 4, and the random tick on the even ticks between. Their
// time steps of 2 and 4 dt match these intervals.
static void _ws_dim_physics(ws_dimension_t *dim, const ws_player_t *players, uint32_t player_count, uint64_t tick,
                            float dt)
{
    std::vector<ws_ivec3_t> halo, overflow;
    _ws_halo_build(dim, players, player_count, &halo);
    _ws_params_refresh(dim, tick, dt);
    ws_atmosphere_decay(dim, tick);
    // This cast and those below rest on both position types having the same layout.
    const phys_chunk_pos_t *halo_p = (const phys_chunk_pos_t *)halo.data();

    ws_physics_overflow_collect(dim->store, PHYS_TIER_MASK_KINETIC, halo.data(), halo.size(), &overflow);
    dim->over_budget = physics_kinetic_tick(dim->store, &dim->params, 2.0f * dt, halo_p, halo.size(),
                                            (const phys_chunk_pos_t *)overflow.data(), overflow.size(),
                                            &dim->kinetic_state, ws_physics_on_change, dim);
    ws_dirty_mark_awake(dim, overflow.data(), overflow.size());

    if (tick % 4 == 0) {
        // The list is collected anew for the thermal tier, which has its own awake chunks. The
        // kinetic list was already used to mark changes above.
        ws_physics_overflow_collect(dim->store, PHYS_TIER_MASK_THERMAL, halo.data(), halo.size(), &overflow);
        dim->thermal_over_budget = physics_thermal_tick(dim->store, &dim->params, 4.0f * dt, halo_p, halo.size(),
                                                        (const phys_chunk_pos_t *)overflow.data(), overflow.size(),
                                                        &dim->thermal_state, ws_physics_on_change, dim);
        ws_dirty_mark_awake(dim, overflow.data(), overflow.size());
    }

    // The random tick runs two ticks after the thermal pass, so the two
    // heaviest steps never share a tick; the thermal pass's budget result
    // stays until then.
    if (tick % 4 == 2 && dim->params.random_tick_frequency != 0) {
        // Mode 5 is mode 7 without the bit of value 2, the fire spread named in the log message.
        uint32_t mode = 7;
        if (dim->over_budget || dim->thermal_over_budget) {
            mode = 5;
            logger_log_throttled(&_ws_fire_shed_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                                 "Fire-spread random ticks shed in dim %zu: physics is over its cell budget (weather "
                                 "and growth still running)",
                                 (size_t)dim->index);
        }
        int32_t *loaded = nullptr;
        uint32_t total = chunk_store_loaded_positions(dim->store, &loaded);
        if (total > 0 && loaded) {
            uint32_t n = total < _WS_RANDOM_TICK_CHUNKS ? total : _WS_RANDOM_TICK_CHUNKS;
            // The cursor walks the loaded chunks in turns of at most 128. With 300 loaded and a
            // cursor of 250, this pass covers 250 to 299 and 0 to 77, and the next starts at 78.
            uint64_t start = dim->random_tick_cursor % total;
            dim->random_tick_cursor = (start + n) % total;
            std::vector<ws_ivec3_t> chosen(n);
            for (uint32_t i = 0; i < n; i++) {
                uint64_t k = (start + i) % total;
                chosen[i] = ws_ivec3_t{loaded[3 * k], loaded[3 * k + 1], loaded[3 * k + 2]};
            }
            // A chunk waits about total / n passes for its turn, so the time step grows by that
            // factor. With 300 loaded chunks and 128 per pass it is 2.34 times 4 dt; up to 128
            // chunks the factor is 1.
            physics_random_tick(dim->store, &dim->params, 4.0f * dt * (float)total / (float)n,
                                (const phys_chunk_pos_t *)chosen.data(), n, tick, mode, ws_physics_on_change, dim);
            ws_dirty_mark_awake(dim, chosen.data(), n);
        }
        mem_free(loaded);
    }
    ws_dirty_mark_awake(dim, halo.data(), halo.size());
}

// ---- eviction ----

static bool _ws_player_near(const ws_dimension_t *dim, const ws_player_t *players, uint32_t count, int32_t x,
                            int32_t y, int32_t z, int64_t radius)
{
    for (uint32_t p = 0; p < count; p++) {
        if (players[p].dimension != dim->index)
            continue;
        if (std::llabs((int64_t)ws_chunk_of_d(players[p].x) - x) <= radius &&
            std::llabs((int64_t)ws_chunk_of_d(players[p].y) - y) <= radius &&
            std::llabs((int64_t)ws_chunk_of_d(players[p].z) - z) <= radius)
            return true;
    }
    return false;
}

static void _ws_evict(const ws_player_t *players, uint32_t count, int64_t radius)
{
    // The save and physics lists together, sorted: a linear search of both
    // for every loaded chunk grew with the square of a large world.
    std::vector<ws_ivec3_t> listed;
    for (uint64_t d = 0; d < g_service.dimension_count; d++) {
        ws_dimension_t *dim = &g_service.dimensions[d];
        listed.assign(dim->save_list.data, dim->save_list.data + dim->save_list.count);
        listed.insert(listed.end(), dim->physics_list.data, dim->physics_list.data + dim->physics_list.count);
        if (!listed.empty())
            qsort(listed.data(), listed.size(), sizeof(ws_ivec3_t), ws_ivec_compare);
        int32_t *loaded = nullptr;
        uint32_t total = chunk_store_loaded_positions(dim->store, &loaded);
        uint32_t removed = 0;
        for (uint32_t i = 0; loaded && i < total; i++) {
            ws_ivec3_t p{loaded[3 * i], loaded[3 * i + 1], loaded[3 * i + 2]};
            // A chunk near a player stays, and so does one still waiting in the save or physics
            // list, whose work is not finished.
            if (_ws_player_near(dim, players, count, p.x, p.y, p.z, radius) ||
                (!listed.empty() && bsearch(&p, listed.data(), listed.size(), sizeof(ws_ivec3_t), ws_ivec_compare)))
                continue;
            chunk_t *chunk = chunk_store_get(dim->store, p.x, p.y, p.z);
            // Just a chunk without cell dynamics left may go, and it is counted when the store
            // really removed it.
            if (chunk && chunk_dynamics_count(chunk) == 0 && chunk_store_remove(dim->store, p.x, p.y, p.z))
                removed++;
        }
        mem_free(loaded);
        if (removed > 0)
            logger_log(LOG_DEBUG, WS_TAG, "Evicted %u settled chunk(s) from dim %zu (%zu stay resident)", removed,
                       (size_t)d, (size_t)(total - removed));
    }
}

// Test knob: "MAPLORN_TEST_TICK_HOLD_FILE=<path>". While that file exists,
// the tick keeps the edit lock after its publish, as a tick that runs for
// seconds does, so tests can see what else waits on the world meanwhile. At
// most two minutes at a time: a test that dies holding it cannot hang the server.
static void _ws_test_hold(void)
{
    // The variable is read once per process, so setting it later has no effect.
    static const char *const path = getenv("MAPLORN_TEST_TICK_HOLD_FILE");
    if (!path || !path[0] || access(path, F_OK) != 0)
        return;
    logger_log(LOG_WARN, WS_TAG, "Test knob: the tick holds the world while '%s' exists", path);
    const uint64_t until = time_monotonic_ms_get() + 120000;
    // Stopping the service ends the hold as well, so a shutdown does not wait for the file to go.
    while (g_ws_active.load() && access(path, F_OK) == 0 && time_monotonic_ms_get() < until)
        thread_sleep_ms(10);
    logger_log(LOG_WARN, WS_TAG, "Test knob: the tick lets the world go");
}

// ---- the tick ----

void world_service_tick(float dt, bool advance)
{
    if (!g_service.chunk_pool || g_service.dimension_count == 0 || !g_ws_active.load())
        return;
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    ws_player_t *players = nullptr;
    // The player list is used for the whole tick and freed at its end, after the lock is released.
    uint32_t player_count = ws_net_ops()->players_get(g_service.network, &players);
    uint64_t queued = thread_pool_pending_get(g_service.chunk_pool);
    if (queued > _WS_POOL_BACKLOG)
        logger_log_throttled(&_ws_backlog_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                             "Chunk pool backlog: %zu queued tasks (gen/serve requests outrunning the workers)",
                             (size_t)queued);
    ws_serve_defer_pump();

    ws_edit_lock();
    entity_vm_scripts_run_if_dirty();
    entity_vm_unrefs_drain();
    std::vector<ws_edit_effect_t> effects;
    ws_edits_drain(false, &effects);
    const uint64_t tick = simulation_tick_get();
    uint64_t now;
    if (advance) {
        if (tick % 2 == 0)
            for (uint64_t d = 0; d < g_service.dimension_count; d++)
                _ws_dim_physics(&g_service.dimensions[d], players, player_count, tick, dt);
        // The clock is read after the physics, and the same value serves the passes, the sending
        // and the save and eviction timers.
        now = time_monotonic_ms_get();
        for (uint64_t d = 0; d < g_service.dimension_count; d++) {
            ws_dimension_t *dim = &g_service.dimensions[d];
            ws_block_entities_tick(dim, dt);
            ws_items_motion_step(dim, dt);
            ws_multiblocks_retry(dim, now);
            ws_items_heat_pass(dim, now);
            ws_field_pass(dim, now);
            ws_kinetics_tick(dim, now);
            ws_pipes_tick(dim, now);
            ws_electric_tick(dim, dt, now);
        }
        ws_players_heat_pass(players, player_count, now);
    } else {
        now = time_monotonic_ms_get();
    }

    for (uint64_t d = 0; d < g_service.dimension_count; d++)
        chunk_store_publish_stale(g_service.dimensions[d].store);
    ws_bcast_flush(players, player_count, now);

    bool saved = false;
    std::vector<_ws_items_image_t> item_images;
    ws_save_item_t *items = nullptr;
    uint64_t item_count = 0;
    // A due save waits while the last one is still being written; last_save stays as it is, so the
    // next free tick takes it up.
    if (now - g_service.last_save >= _WS_SAVE_MS && !g_ws_save_in_flight.load()) {
        // A full snapshot can just ride on a periodic save, so its minute is a least distance and
        // not an exact beat.
        bool full = now - g_service.last_full_snapshot >= _WS_FULL_SNAPSHOT_MS;
        if (full)
            g_service.last_full_snapshot = now;
        items = ws_physics_flush_snapshot(&item_count, full);
        for (uint64_t d = 0; d < g_service.dimension_count; d++)
            _ws_dim_files_save(&g_service.dimensions[d], &item_images);
        g_service.last_save = now;
        saved = true;
    }

    // Not while a save is on its way: an evicted chunk reloaded before its
    // record is written would come back without its last changes.
    int64_t radius = config_int_get("server.chunk_evict_radius");
    // item_count covers the snapshot made in this very tick, which is not submitted until after
    // the unlock. A radius of 0 or less turns eviction off, and so does a world without players.
    if (player_count > 0 && now - g_service.last_eviction >= _WS_EVICT_MS && radius > 0 && item_count == 0 &&
        !g_ws_save_in_flight.load()) {
        g_service.last_eviction = now;
        _ws_evict(players, player_count, radius);
    }
    _ws_test_hold();
    ws_edit_unlock();

    ws_edit_effects_flush(&effects, true);
    for (_ws_items_image_t &image : item_images) {
        ws_items_write(image.dim, image.path, image.bytes, image.length);
        mem_free(image.path);
        mem_free(image.bytes);
    }
    // A snapshot with entries goes to the save and is not freed here; an empty one is.
    if (item_count > 0)
        ws_save_submit(items, item_count);
    else
        mem_free(items);
    // Player records are flushed in the same ticks as the world, so both are saved at the same
    // pace.
    if (saved)
        _ws_players_flush_submit();
    mem_free(players);
}
