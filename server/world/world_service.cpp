// World service state: start and stop, the per-dimension records and their
// folders, the world edit lock, and the small queries other parts of the
// server ask without it.
#include "server/world/world_service.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "physics/machines/electric.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "server/program/simulation.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/scripting/server_commands.h"
#include "server/world/climate_store.h"
#include "server/world/vapour_budget.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_use.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "world/chunk_snapshot.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/player_move.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"

// Reset to empty at the start of init and again at the end of shutdown, so a restart inherits no
// pointer or count from the previous run.
world_service_t g_service;
// Set as the last step of a successful init and cleared before shutdown frees anything; ws_dim_get
// hands out no record while it is 0.
std::atomic<uint8_t> g_ws_active{0};
std::atomic<uint8_t> g_ws_save_in_flight{0};
// Lock order: this mutex first, then the edit lock. A thread that already holds the edit lock must
// not take it.
thread_mutex_t g_ws_service_mutex;

static thread_mutex_t _ws_edit_mutex;
static thread_once_t _ws_mutex_once = 0;
// Nesting count of the calling thread alone. Being thread local, it can be read and changed
// without holding the mutex.
static thread_local int32_t _ws_edit_depth = 0;
// How many stores this thread's outermost lock took, so the unlock releases
// exactly those.
static thread_local uint64_t _ws_stores_locked = 0;

// Runs through thread_once, and shutdown leaves both mutexes in place, so they serve later starts
// of the service as well.
static void _ws_mutexes_create(void)
{
    thread_mutex_init(&g_ws_service_mutex);
    thread_mutex_init(&_ws_edit_mutex);
}

// ---- position lists ----

bool ws_ivec_append(ws_ivec_list_t *list, ws_ivec3_t pos)
{
    // Full, or still empty with capacity 0: the array goes to 16 entries, then 32, then 64. On
    // failure the list's fields are left as they were and the position is not added.
    if (list->count == list->capacity) {
        uint64_t capacity = list->capacity ? list->capacity * 2 : 16;
        void *grown = mem_realloc(list->data, capacity * sizeof(ws_ivec3_t));
        if (!grown)
            return false;
        list->data = (ws_ivec3_t *)grown;
        list->capacity = capacity;
    }
    list->data[list->count++] = pos;
    return true;
}

// A linear scan, so filling a list through ws_ivec_add_unique costs time quadratic in its length.
bool ws_ivec_contains(const ws_ivec_list_t *list, ws_ivec3_t pos)
{
    for (uint64_t i = 0; i < list->count; i++)
        if (list->data[i].x == pos.x && list->data[i].y == pos.y && list->data[i].z == pos.z)
            return true;
    return false;
}

// A position already in the list counts as success; false means the list could not grow.
bool ws_ivec_add_unique(ws_ivec_list_t *list, ws_ivec3_t pos)
{
    return ws_ivec_contains(list, pos) || ws_ivec_append(list, pos);
}

// Orders by x, then y, then z. It compares instead of subtracting because a difference of two
// int32 values can overflow, for example 2000000000 minus -2000000000.
int ws_ivec_compare(const void *a, const void *b)
{
    const ws_ivec3_t *p = (const ws_ivec3_t *)a, *q = (const ws_ivec3_t *)b;
    if (p->x != q->x)
        return p->x < q->x ? -1 : 1;
    if (p->y != q->y)
        return p->y < q->y ? -1 : 1;
    if (p->z != q->z)
        return p->z < q->z ? -1 : 1;
    return 0;
}

void ws_ivec_free(ws_ivec_list_t *list)
{
    mem_free(list->data);
    *list = ws_ivec_list_t{};
}

// Chunks are 64 cells wide. Floor keeps negative coordinates in the right chunk: -0.5 gives -1,
// where a plain cast would give 0; 63.9 gives 0 and 64.0 gives 1.
int32_t ws_chunk_of_d(double coordinate)
{
    return (int32_t)std::floor(coordinate / 64.0);
}

// The flag is tested before the count, so a half-built or half-closed service yields null. With
// two dimensions, 0 and 1 are accepted and 2 is refused.
ws_dimension_t *ws_dim_get(uint16_t dimension)
{
    if (!g_ws_active.load() || dimension >= g_service.dimension_count)
        return nullptr;
    return &g_service.dimensions[dimension];
}

bool world_service_active(void)
{
    return g_ws_active.load() != 0;
}

// ---- the edit lock ----

static void _ws_edit_stores_take(void);

void ws_edit_lock(void)
{
    // A nested call just raises the depth. Locking again here would make the thread wait on a
    // mutex it already holds.
    if (_ws_edit_depth++ > 0)
        return;
    thread_mutex_lock(&_ws_edit_mutex);
    _ws_edit_stores_take();
}

bool ws_edit_try_lock(void)
{
    // A thread that already has the lock succeeds at once, and still owes one ws_edit_unlock for
    // this call.
    if (_ws_edit_depth > 0) {
        _ws_edit_depth++;
        return true;
    }
    // On failure the depth is untouched, so the caller must not call ws_edit_unlock.
    if (!thread_mutex_try_lock(&_ws_edit_mutex))
        return false;
    _ws_edit_depth = 1;
    _ws_edit_stores_take();
    return true;
}

// The stores' locks are only ever taken under the edit mutex, so they never wait.
static void _ws_edit_stores_take(void)
{
    _ws_stores_locked = 0;
    // Before init finishes and once shutdown has begun, no store is locked and the edit mutex
    // alone protects the caller.
    if (!g_ws_active.load())
        return;
    for (uint64_t i = 0; i < g_service.dimension_count; i++) {
        // Stopping at the first missing store keeps the locked ones a gapless run from index 0,
        // which is what lets a single count describe them.
        if (!g_service.dimensions[i].store)
            break;
        chunk_store_edit_lock(g_service.dimensions[i].store);
        _ws_stores_locked = i + 1;
    }
}

void ws_edit_lock_timed(void)
{
    ws_edit_lock();
}

// Unlocks from the highest index down, the reverse of the order taken. The count falls to 0, so a
// second call, such as the one in ws_edit_unlock after shutdown has called this, does nothing.
void ws_edit_stores_release(void)
{
    while (_ws_stores_locked > 0) {
        _ws_stores_locked--;
        chunk_store_edit_unlock(g_service.dimensions[_ws_stores_locked].store);
    }
}

void ws_edit_unlock(void)
{
    // Returning here keeps the depth from going negative, which would make a later ws_edit_lock
    // skip the mutex.
    if (_ws_edit_depth <= 0) {
        logger_log(LOG_ERROR, WS_TAG, "Edit lock released by a thread that does not hold it");
        return;
    }
    if (--_ws_edit_depth > 0)
        return;
    // The stores are let go while the mutex is still held; the other way round, the next owner
    // could find a store still locked.
    ws_edit_stores_release();
    thread_mutex_unlock(&_ws_edit_mutex);
}

// Answers for the calling thread only; another thread holding the lock still gives false here.
bool world_service_edit_held(void)
{
    return _ws_edit_depth != 0;
}

// ---- start ----

static uint64_t _ws_seed_get(const world_entry_t *world)
{
    const json_value_t *seed = world->root ? json_member(world->root, "seed") : nullptr;
    if (!seed)
        return 0;
    if (seed->IsUint64())
        return seed->GetUint64();
    if (seed->IsInt64())
        return (uint64_t)seed->GetInt64();
    if (seed->IsNumber())
        return (uint64_t)(int64_t)seed->GetDouble();
    return 0;
}

static bool _ws_pools_create(void)
{
    int64_t chunk_threads = config_int_get("server.chunk_threads");
    // A missing, zero or negative setting is passed on as 0, which leaves the thread count to the
    // pool.
    g_service.chunk_pool = thread_pool_create_background(chunk_threads > 0 ? (uint32_t)chunk_threads : 0);
    if (!g_service.chunk_pool) {
        logger_log(LOG_ERROR, WS_TAG, "Failed to create the chunk generation thread pool");
        return false;
    }
    int64_t height_threads = config_int_get("server.height_threads");
    uint32_t height = height_threads > 0 ? (uint32_t)height_threads : 0;
    // With no setting, the height pool gets a quarter of the chunk workers but at least 2: 6
    // workers give 2, 8 give 2 and 16 give 4. The chunk pool must therefore exist first.
    if (height == 0) {
        uint32_t chunk_workers = thread_pool_thread_count(g_service.chunk_pool);
        height = chunk_workers < 8 ? 2 : chunk_workers / 4;
    }
    g_service.height_pool = thread_pool_create_background(height);
    if (!g_service.height_pool) {
        logger_log(LOG_ERROR, WS_TAG, "Failed to create the height summary thread pool");
        // Undoes the first pool, so a false return leaves neither pool behind.
        thread_pool_destroy(g_service.chunk_pool);
        g_service.chunk_pool = nullptr;
        return false;
    }
    return true;
}

static void _ws_dim_stores_destroy(ws_dimension_t *dim)
{
    chunk_store_destroy(dim->store);
    kinetics_store_destroy(dim->kinetics);
    pipes_store_destroy(dim->pipes);
    electric_store_destroy(dim->electric);
    dim->store = nullptr;
    dim->kinetics = nullptr;
    dim->pipes = nullptr;
    dim->electric = nullptr;
}

// The folder is the world path, then "dimensions", then the dimension's key. With no path or no
// key it stays null, and the chunk log, the climate store and the vapour record are not opened.
static void _ws_dim_folder_open(ws_dimension_t *dim, const world_entry_t *world)
{
    const world_dimension_t *def = dim->definition;
    char *dimensions = world->path ? file_path_join_alloc(world->path, "dimensions") : nullptr;
    dim->folder = dimensions && def->key ? file_path_join_alloc(dimensions, def->key) : nullptr;
    mem_free(dimensions);
    logger_log(LOG_DEBUG, WS_TAG, "Dimension '%s' folder: %s", def->key ? def->key : "", dim->folder ? dim->folder : "(none)");
    if (!dim->folder)
        return;
    // Failure to create the folder is only a warning; the opens below are still tried.
    if (!file_dir_recursive_create(dim->folder))
        logger_log(LOG_WARN, WS_TAG, "Could not create dimension folder '%s'", dim->folder);
    dim->chunk_log = ws_chunk_log_open(dim->folder, def->key ? def->key : "");
    dim->climate_store = climate_store_create(dim->folder);
    weather_vapour_open(dim->index, def, dim->folder);
}

static bool _ws_dim_create(ws_dimension_t *dim, uint16_t index, const world_entry_t *world, uint64_t seed)
{
    const world_dimension_t *def = &world->dimensions[index];
    dim->index = index;
    dim->definition = def;
    dim->store = chunk_store_create();
    dim->kinetics = kinetics_store_create();
    dim->pipes = pipes_store_create();
    dim->electric = electric_store_create();
    // The mutex is initialised last, after the four stores are known to exist, so this failure
    // path has no mutex to destroy. Wiping the record afterwards leaves nothing for shutdown to
    // free twice.
    if (!dim->store || !dim->kinetics || !dim->pipes || !dim->electric ||
        !(dim->params_mutex_ready = thread_mutex_init(&dim->params_mutex))) {
        logger_log(LOG_ERROR, WS_TAG, "Out of memory creating dimension '%s'", def->key ? def->key : "");
        _ws_dim_stores_destroy(dim);
        *dim = ws_dimension_t{};
        return false;
    }

    // The block id that stands for empty space here, 0 when the definition names none. It is
    // needed before the generator and the physics parameters, which both take it.
    dim->medium = def->empty_block ? blocks_id_get(def->empty_block) : 0;
    dimension_empty_set(index, dim->medium);
    climate_weather_config_set(index, (uint16_t)dimension_weather_blob_cells_get(def));
    dimension_cycle_set(index, dimension_day_length_get(def), dimension_year_length_get(def));
    dimension_key_set(index, def->key);

    if (def->worldgen)
        dim->generator = worldgen_create(def->worldgen, seed, dim->medium);
    // The two refer to each other: the map is built from the generator, then handed back to it. A
    // dimension without worldgen passes a null generator here.
    dim->climate_map = climate_map_create(def, dim->generator, seed);
    if (dim->generator) {
        worldgen_climate_map_set(dim->generator, dim->climate_map);
        worldgen_ambient_set(dim->generator, def, ws_climate_delta_pure, dim);
    }

    physics_params_from_dimension(def, &dim->params);
    dim->params.medium = dim->medium;
    dim->params.field_fn = ws_climate_delta_live;
    // The callbacks keep the address of this record, so the dimension array must not be moved or
    // resized while the service runs.
    dim->params.field_user = dim;
    // The surface cache exists only where temperature swings with the day. If it cannot be
    // allocated the dimension still starts, just without the surface callbacks.
    if (dim->params.diurnal_depth > 0.0f) {
        dim->surface_cache = (uint64_t *)mem_calloc(WS_SURFACE_CACHE_SLOTS, sizeof(uint64_t));
        dim->surface_columns =
            dim->surface_cache
                ? (ws_surface_column_t **)mem_calloc(WS_SURFACE_COLUMN_SLOTS, sizeof(ws_surface_column_t *))
                : nullptr;
        if (dim->surface_cache) {
            static std::atomic<uint64_t> epochs{0};
            // The counter is static, so epochs start at 1 and are not reused after a restart. A
            // thread's memo from an earlier cache therefore cannot match this one.
            dim->surface_epoch = ++epochs;
            dim->params.surface_fn = ws_surface_y_live;
            dim->params.surface_user = dim;
            // Generated ground arrives with its surfaces: the physics then
            // seldom asks the generator on the tick thread.
            worldgen_surface_sink_set(dim->generator, ws_surface_columns_store, dim);
        }
    }
    dim->params.weather_fn = ws_weather_field;
    dim->params.weather_user = dim;

    dim->vent.definition = def;
    dim->vent.index = index;
    dimension_pollution_t pollution;
    if (dimension_pollution_get(def, &pollution))
        dim->vent.pollution = pollution.increase;
    dimension_greenhouse_t greenhouse;
    if (dimension_greenhouse_get(def, &greenhouse))
        dim->vent.greenhouse = greenhouse.increase;

    _ws_dim_folder_open(dim, world);
    ws_machines_load(dim);
    // Lost items do not stop the dimension from starting, unlike missing stores above.
    if (!ws_items_load(dim))
        logger_log(LOG_ERROR, WS_TAG, "Out of memory loading the items of dimension '%s'; it runs without them",
                   def->key ? def->key : "");
    return true;
}

bool world_service_init(world_entry_t *world, server_network_t *network)
{
    if (!world || !network) {
        logger_log(LOG_ERROR, WS_TAG, "Cannot start without a world and a network session");
        return false;
    }
    // A second start reports success but ignores the world and network it was given.
    if (g_ws_active.load()) {
        logger_log(LOG_WARN, WS_TAG, "World service already running");
        return true;
    }
    thread_once(&_ws_mutex_once, _ws_mutexes_create);
    g_service = world_service_t{};
    g_service.network = network;
    // Ids start at 1 because 0 is what an item spawn returns when nothing was placed.
    g_service.next_item_id = 1;
    if (!entity_vm_init())
        return false;
    ws_serve_init();
    ws_edit_queue_init();
    if (!_ws_pools_create())
        return false;

    uint64_t seed = _ws_seed_get(world);
    // At least one record is allocated even for a world without dimensions, so null means out of
    // memory here and lets shutdown tell whether a start got this far.
    g_service.dimensions = (ws_dimension_t *)mem_calloc(world->dimension_count ? world->dimension_count : 1,
                                                        sizeof(ws_dimension_t));
    if (!g_service.dimensions)
        return false;
    dimension_empty_reset();
    // The bound keeps the cast to uint16_t below lossless.
    for (uint64_t i = 0; i < world->dimension_count && i < UINT16_MAX; i++) {
        if (!_ws_dim_create(&g_service.dimensions[i], (uint16_t)i, world, seed))
            return false;
        // Raised only after a record is complete, so shutdown after a failed start walks finished
        // records only.
        g_service.dimension_count = i + 1;
    }
    logger_log(LOG_INFO, WS_TAG, "Chunk service ready (%u worker(s), %zu dimension(s))",
               thread_pool_thread_count(g_service.chunk_pool), (size_t)g_service.dimension_count);
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    // Last on purpose: from here on ws_dim_get returns records and the edit lock takes their
    // stores.
    g_ws_active.store(1);
    return true;
}

// ---- stop ----

static void _ws_dim_close(ws_dimension_t *dim)
{
    // Chunks on the physics list are merged into the save list without duplicates, so each is
    // written at most once.
    for (uint64_t i = 0; i < dim->physics_list.count; i++)
        ws_ivec_add_unique(&dim->save_list, dim->physics_list.data[i]);
    dim->physics_list.count = 0;
    for (uint64_t i = 0; i < dim->save_list.count; i++) {
        const ws_ivec3_t p = dim->save_list.data[i];
        chunk_t *chunk = dim->store ? chunk_store_get(dim->store, p.x, p.y, p.z) : nullptr;
        // A listed chunk that is no longer in the store is skipped.
        if (!chunk)
            continue;
        chunk_snapshot_publish(chunk);
        ws_dim_chunk_save(dim, chunk);
    }
    if (dim->chunk_log)
        reclog_destroy(dim->chunk_log);
    dim->chunk_log = nullptr;
    if (dim->folder)
        weather_vapour_save(dim->index, dim->folder);
    climate_store_destroy((climate_store_t *)dim->climate_store);
    dim->climate_store = nullptr;
    ws_ivec_free(&dim->save_list);
    ws_ivec_free(&dim->physics_list);
    ws_ivec_free(&dim->changed_cells);
    ws_surface_columns_free(dim);
    mem_free(dim->surface_cache);
    dim->surface_cache = nullptr;
    // Machines must be saved before their three stores are destroyed below. The chunk store
    // outlives this function; the caller destroys it afterwards.
    ws_machines_save(dim, true);
    ws_items_save(dim);
    ws_items_close(dim);
    kinetics_store_destroy(dim->kinetics);
    pipes_store_destroy(dim->pipes);
    electric_store_destroy(dim->electric);
    dim->kinetics = nullptr;
    dim->pipes = nullptr;
    dim->electric = nullptr;
}

void world_service_shutdown(void)
{
    // Any value but 2 means the mutexes were never created, so there is nothing to lock or undo.
    if (_ws_mutex_once != 2)
        return;
    // Cleared first, so new queries find no dimension while the pools drain and the records are
    // freed.
    g_ws_active.store(0);
    // Destroys the height pool, then the chunk pool (each finishing its
    // queue), then frees the pending and deferred tables.
    ws_serve_shutdown();
    ws_edit_queue_free_all();

    thread_mutex_lock(&g_ws_service_mutex);
    ws_edit_lock();
    // The stores go below; the lock's own store locks must not outlive them.
    ws_edit_stores_release();
    // Noted before the reset below. A second shutdown finds null here and a count of 0, so it
    // closes no dimension and leaves the entity VM alone.
    bool had_service = g_service.dimensions != nullptr;
    for (uint64_t i = 0; i < g_service.dimension_count; i++) {
        ws_dimension_t *dim = &g_service.dimensions[i];
        // Closing comes first because it still reads the chunk store and the folder path, which
        // are freed next.
        _ws_dim_close(dim);
        chunk_store_destroy(dim->store);
        climate_map_destroy(dim->climate_map);
        worldgen_destroy(dim->generator);
        mem_free(dim->folder);
        if (dim->params_mutex_ready)
            thread_mutex_destroy(&dim->params_mutex);
    }
    weather_vapour_close();
    mem_free(g_service.dimensions);
    ws_wire_use_reset();
    ws_use_timing_reset();
    ws_block_entities_reset();
    g_service = world_service_t{};
    if (had_service)
        entity_vm_shutdown();
    ws_edit_unlock();
    thread_mutex_unlock(&g_ws_service_mutex);
}

// ---- queries ----

climate_map_t *world_service_climate_map_get(uint16_t dimension)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim ? dim->climate_map : nullptr;
}

void *world_service_climate_store_get(uint16_t dimension)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim ? dim->climate_store : nullptr;
}

bool world_service_column_noise(uint16_t dimension, double x, double z, worldgen_column_noise_t *out)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !dim->generator || !out)
        return false;
    worldgen_column_noise(dim->generator, x, z, out);
    return true;
}

// 0.0 also stands for an inactive service, an unknown dimension or one without a generator, so it
// cannot be told from a real reading of 0.
double world_service_ambient_temperature(uint16_t dimension, double x, double y, double z)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->generator ? worldgen_ambient_at(dim->generator, x, y, z) : 0.0;
}

double world_service_surface_y(uint16_t dimension, double x, double z)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->generator ? worldgen_surface_y(dim->generator, x, z) : 0.0;
}

bool world_service_river_at(uint16_t dimension, double x, double z, double *presence, double *level)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->generator && worldgen_river_sample(dim->generator, x, z, presence, level);
}

uint64_t world_service_river_cells(uint16_t dimension, double x0, double z0, double x1, double z1)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim ? worldgen_river_region_cells(dim->generator, x0, z0, x1, z1) : 0;
}

bool world_service_river_stats(uint16_t dimension, double x0, double z0, double x1, double z1,
                               worldgen_river_region_stats_t *out, double *site)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->generator && worldgen_river_region_stats(dim->generator, x0, z0, x1, z1, out, site);
}

// The service mutex, then the edit lock, unless this thread holds the edit
// lock already (then the mutex is skipped: taking it there would invert the
// lock order).
static bool _ws_query_lock(void)
{
    bool outer = !world_service_edit_held();
    if (outer)
        thread_mutex_lock(&g_ws_service_mutex);
    ws_edit_lock();
    return outer;
}

static void _ws_query_unlock(bool outer)
{
    ws_edit_unlock();
    if (outer)
        thread_mutex_unlock(&g_ws_service_mutex);
}

// Reading cells of the store needs the edit lock too: the tick may be
// copying the very page on write. The network worker asks this for every
// move and must not wait for a tick that runs for seconds (every peer's pings
// would wait with it): while another thread has the world, the body is tested
// against the chunks as the last tick published them.
bool world_service_player_move_validate(const uint8_t uuid[16], packet_player_move_t *move, void *user)
{
    (void)uuid, (void)user;
    if (!move || _ws_mutex_once != 2)
        return true;
    // Both locks are only tried. If the edit lock is busy the mutex just taken is given back,
    // leaving the thread with all or nothing.
    const bool outer = !world_service_edit_held();
    bool locked = !outer || thread_mutex_try_lock(&g_ws_service_mutex);
    if (locked && !ws_edit_try_lock()) {
        if (outer)
            thread_mutex_unlock(&g_ws_service_mutex);
        locked = false;
    }
    ws_dimension_t *dim = ws_dim_get(move->dimension);
    bool free = true;
    if (dim && locked)
        free = player_move_position_valid(dim->store, move->x, move->y, move->z);
    else if (dim)
        free = player_move_position_valid_published(dim->store, move->x, move->y, move->z);
    if (!free) {
        // The move is corrected in place rather than refused: y 70.25 becomes 71.25. The raised
        // position is not tested again in this call.
        move->y += 1.0;
        move->velocity_y = 0.0f;
    }
    if (locked)
        _ws_query_unlock(outer);
    return true;
}

bool world_service_spawn_resolve(uint16_t dimension, double x, double z, double out[3])
{
    if (!out || _ws_mutex_once != 2)
        return false;
    bool outer = _ws_query_lock();
    ws_dimension_t *dim = ws_dim_get(dimension);
    bool ok = dim && dim->generator;
    if (ok) {
        // With a surface at 63.4 the search starts at 64 and tries 64 to 319. If none is free the
        // answer is 320, still reported as success.
        double start = std::floor(worldgen_surface_y(dim->generator, x, z)) + 1.0;
        double y = start + 256.0;
        for (int i = 0; i < 256; i++) {
            if (player_move_position_valid(dim->store, x, start + i, z)) {
                y = start + i;
                break;
            }
        }
        out[0] = x;
        out[1] = y;
        out[2] = z;
    }
    _ws_query_unlock(outer);
    return ok;
}

void world_service_clock_refresh(void)
{
    if (_ws_mutex_once != 2)
        return;
    ws_edit_lock();
    uint64_t tick = simulation_tick_get();
    for (uint64_t i = 0; g_ws_active.load() && i < g_service.dimension_count; i++) {
        ws_dimension_t *dim = &g_service.dimensions[i];
        // Pool workers copy params under this mutex, so temperature, swing and season have to
        // change together.
        thread_mutex_lock(&dim->params_mutex);
        physics_params_t *p = &dim->params;
        p->temperature = climate_ambient_temperature_k(dim->definition, dim->index, nullptr, nullptr, tick);
        // The swing is kept apart from the base temperature: an ambient value of 290 with a swing
        // of 4 is stored as 286 and 4. Without a diurnal depth the full value stays in
        // temperature.
        if (p->diurnal_depth > 0.0f) {
            p->diurnal_k = climate_diurnal_swing_k(dim->definition, tick);
            p->temperature -= p->diurnal_k;
        } else {
            p->diurnal_k = 0.0f;
        }
        int32_t index = 0, count = 0;
        // Points into this same record, or is null when the definition yields no season.
        p->season = dimension_season_info_get(dim->definition, tick, &index, &dim->season, &count) ? &dim->season
                                                                                                  : nullptr;
        thread_mutex_unlock(&dim->params_mutex);
    }
    ws_edit_unlock();
}

void world_service_dimensions_send(const uint8_t uuid[16])
{
    for (uint64_t i = 0; g_ws_active.load() && uuid && i < g_service.dimension_count; i++) {
        const ws_dimension_t *dim = &g_service.dimensions[i];
        const world_dimension_t *def = dim->definition;
        std::string text;
        bool ok = def->root && json_write(def->root, 0, &text);
        packet_dimension_info_t info{};
        info.dimension = dim->index;
        info.empty_block = dim->medium;
        info.weather_cell_size = (uint16_t)dimension_weather_blob_cells_get(def);
        info.day_length = (uint32_t)dimension_day_length_get(def);
        info.year_length = (uint32_t)dimension_year_length_get(def);
        // A key too long for the field is cut to fit, with its terminator.
        snprintf(info.name, sizeof info.name, "%s", def->key ? def->key : "");
        // Borrows the string's buffer, so text must stay alive and unchanged until the packet is
        // written.
        info.definition = ok ? text.data() : nullptr;
        std::vector<uint8_t> bytes(text.size() + sizeof info.name + 64);
        net_buffer_t out = net_buffer_writer(bytes.data(), bytes.size());
        // A dimension that cannot be encoded is logged and skipped; the player still gets the
        // others.
        if (!ok || !packet_dimension_info_write(&out, &info)) {
            logger_log(LOG_ERROR, WS_TAG, "Dimension %zu: its info could not be sent", (size_t)i);
            continue;
        }
        // Only the bytes written are sent, not the whole buffer, which is sized generously from
        // the text, the name field and a margin.
        ws_net_ops()->send_reliable(g_service.network, uuid, PACKET_DIMENSION_INFO, bytes.data(),
                                    (uint32_t)out.position);
    }
}
