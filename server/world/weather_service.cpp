// Weather service: blobs with their schedules, the seeded roll, the queries
// of weather, humidity, wind and the physics field, forcing and the periodic
// update. Client sync lives in weather_sync.cpp, effects in weather_effects.cpp.
#include "server/world/weather_service.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/climates.h"
#include "engine/ids.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "server/program/server_network.h"
#include "server/program/simulation.h"
#include "server/world/climate_store.h"
#include "server/world/vapour_budget.h"
#include "server/world/world_service.h"
#include "server/world/ws_internal.h"
#include "server/world/wx_internal.h"
#include "world/climate_map.h"
#include "world/dimensions.h"
#include "world/worlds.h"

// The member lock guards the blobs, clients, season memos and last tick. Blob pointers handed out
// by the lookups hold only while it is held, and only until a lookup that adds a blob.
wx_state_t g_wx;

static const weather_net_ops_t _wx_default_ops = {server_network_send_reliable, server_network_broadcast_reliable,
                                                  server_network_broadcast_reliable_dim, server_network_players_get};
const weather_net_ops_t *g_wx_ops = &_wx_default_ops;

// Null restores the defaults. The pointer is kept, not a copy of the table, so a replacement has
// to outlive its use.
void weather_service_net_ops_set(const weather_net_ops_t *ops)
{
    g_wx_ops = ops ? ops : &_wx_default_ops;
}

// ---- helpers ----

int32_t wx_cell_of(double v)
{
    // Floor makes cells continue evenly below zero: block -1 lies in cell -1 and block 64 in cell
    // 1.
    return (int32_t)std::floor(v / 64.0);
}

// Null for a dimension that is not there, which callers use as their existence check.
const world_dimension_t *wx_dimension(uint16_t dimension)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim ? dim->definition : nullptr;
}

uint16_t wx_climate_at_cell(uint16_t dimension, int32_t cell_x, int32_t cell_z)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim)
        return 0;
    return climate_store_cell_get((climate_store_t *)dim->climate_store, dim->climate_map, cell_x, cell_z);
}

// Without a climate map the seed is 0, so such dimensions differ only through the other inputs of
// weather_schedule_seed.
static uint64_t _wx_world_seed(uint16_t dimension)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->climate_map ? dim->climate_map->seed : 0;
}

// 255 stands for a dimension without a vapour account, outside the real bands 0..7. The humidity,
// the roll and the key all test for it.
static uint8_t _wx_vapour_band(uint16_t dimension, int32_t site_x, int32_t site_z)
{
    weather_vapour_t vp{};
    return weather_vapour_site_get(dimension, site_x, site_z, &vp) ? vp.band : 255;
}

// Starts from the dimension's own humidity, or 0.5, then adds the season and the vapour band. Band
// 0 shifts it by -0.4375, band 4 by 0.0625 and band 7 by 0.4375. The sum is not clamped.
static float _wx_humidity(const world_dimension_t *def, const dimension_season_info_t *season, uint8_t band)
{
    double h = 0.5;
    if (def && def->physics && json_member_number(def->physics, "humidity", &h)) {
        // Definitions may give a fraction or a percentage: 60 becomes 0.6, while 1 stays fully
        // humid.
        if (h > 1.0)
            h /= 100.0;
    } else {
        h = 0.5;
    }
    h += season ? season->humidity : 0.0f;
    if (band != 255)
        h += (((double)band + 0.5) * 0.25 - 1.0) * 0.5;
    return (float)h;
}

// Scales the weight of wet events: 0.125 at band 0, 1.125 at band 4 and 1.875 at band 7, so a dry
// account makes them rare but not impossible.
static float _wx_vapour_factor(uint8_t band)
{
    return ((float)band + 0.5f) * 0.25f;
}

// The info is reset first, so when no season is found the caller still reads the struct's
// defaults. Index and count may be null.
static bool _wx_season(const world_dimension_t *def, uint64_t tick, dimension_season_info_t *info, int32_t *index,
                       int32_t *count)
{
    *info = dimension_season_info_t{};
    int32_t i = 0, n = 0;
    bool have = dimension_season_info_get(def, tick, &i, info, &n);
    if (index)
        *index = i;
    if (count)
        *count = n;
    return have;
}

// ---- the roll ----

uint64_t weather_schedule_seed(uint16_t dimension, int32_t site_x, int32_t site_z, uint64_t key,
                               uint64_t world_seed, const char *climate_name)
{
    // Each number is multiplied by its own constant before mixing, so swapping site x and z gives
    // another seed. The climate enters by name, which keeps the seed independent of how numeric
    // ids were assigned.
    return ((uint64_t)dimension * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)(int64_t)site_x * 0xC2B2AE3D27D4EB4Full) ^
           ((uint64_t)(int64_t)site_z * 0x165667B19E3779F9ull) ^ (key * 0x27D4EB2F165667C5ull) ^
           (world_seed ^ 0x7765617468657221ull) ^ string_hash(climate_name ? climate_name : "");
}

static bool _wx_in(float v, float lo, float hi)
{
    return v >= lo && v <= hi;
}

// Walks through the window, choosing an event or clear weather at each step and jumping ahead by a
// random time. Entries come out in time order without overlap, which wx_sched_active relies on.
// The same input gives the same draws, and the last entry may end after the window.
void weather_schedule_roll(const weather_roll_input_t *in, weather_schedule_t *out)
{
    // Cleared before the climate check, so a missing climate leaves an empty schedule, meaning
    // clear weather.
    out->count = 0;
    const climate_def_t *climate = in->climate;
    if (!climate)
        return;
    uint64_t state = in->seed;
    dimension_season_info_t season{};
    // The season is read once, at the window's start, and holds for the whole roll; only the
    // temperature is taken anew at each step.
    _wx_season(in->definition, in->window_start, &season, nullptr, nullptr);
    const bool vapour = in->vapour_band != 255;
    const float humidity = _wx_humidity(in->definition, &season, in->vapour_band);
    const float greenhouse = climate_greenhouse_delta_k(in->definition, in->dimension);
    // Uses the quantised band, where 20 gives 1.0, because the exact level can drift without
    // changing the key that identifies the schedule.
    const float pollution = (float)in->pollution_band / 20.0f;
    const float clear = climate->clear_weight > 0.0f ? climate->clear_weight : 0.0f;
    uint32_t eligible[WEATHER_ENTRIES_MAX];
    float weights[WEATHER_ENTRIES_MAX];

    uint64_t e = in->window_start;
    while (e < in->window_end && out->count < WEATHER_ENTRIES_MAX) {
        // Takes out the current greenhouse delta and puts back its band in half-kelvin steps. A
        // delta of 1.3 K has band 2 and counts as 1.0 K, so small drifts do not alter a repeated
        // roll.
        const float t = climate_ambient_temperature_k(in->definition, in->dimension, climate, nullptr, e) -
                        greenhouse + (float)in->greenhouse_band * 0.5f;
        uint32_t n = 0;
        float total = clear;
        for (uint32_t i = 0; i < climate->event_count && n < WEATHER_ENTRIES_MAX; i++) {
            const climate_weather_event_t *ev = &climate->events[i];
            // An event without a season list fits any time of year. One with a list needs a
            // matching season id, so it cannot occur where the season has none.
            bool season_ok = ev->season_count == 0;
            for (uint32_t s = 0; !season_ok && s < ev->season_count; s++)
                season_ok = season.id && ev->seasons[s] && strcmp(season.id, ev->seasons[s]) == 0;
            if (!season_ok || !_wx_in(t, ev->temperature_min, ev->temperature_max) ||
                !_wx_in(pollution, ev->pollution_min, ev->pollution_max) ||
                !_wx_in(humidity, ev->humidity_min, ev->humidity_max))
                continue;
            // A weight of zero or less counts as 1, so it does not switch the event off.
            float w = ev->weight > 0.0f ? ev->weight : 1.0f;
            if (vapour && weather_def_get(ev->weather)->has_precipitation)
                w *= _wx_vapour_factor(in->vapour_band);
            eligible[n] = i;
            weights[n++] = w;
            total += w;
        }
        int32_t chosen = -1;
        if (n > 0 && total > 0.0f) {
            // The draw falls on a line with clear first and the eligible events after it. With
            // clear 2 and weights 1 and 3 the total is 6: 1.5 stays clear, 2.5 picks the first
            // event and 4 the second.
            const float r = rand_next_float(&state) * total;
            if (r >= clear) {
                float sum = clear;
                for (uint32_t k = 0; k < n && chosen < 0; k++) {
                    sum += weights[k];
                    if (sum > r)
                        chosen = (int32_t)eligible[k];
                }
                // Rounding in the sums can leave the draw at the very end of the line; the last
                // eligible event then takes it.
                if (chosen < 0)
                    chosen = (int32_t)eligible[n - 1];
            }
        }
        if (chosen >= 0) {
            const char *name = climate->events[chosen].weather;
            const weather_def_t *def = weather_def_get(name);
            // A chosen event must still pass the season's own chance, taken from precipitation for
            // wet weather and from atmospheric events for the rest. Failing it leaves a clear
            // stretch through the long step below.
            const float chance = def->has_precipitation ? season.precipitation : season.atmospheric_events;
            if (rand_next_float(&state) < chance) {
                // A maximum of 0 means the default of 6000 ticks, and a minimum of 0 is raised to
                // 1 so that an entry has some length.
                uint32_t duration = def->duration_max == 0
                                        ? 6000u
                                        : rand_range_u32(&state, def->duration_min ? def->duration_min : 1,
                                                         def->duration_max);
                uint16_t id = weather_id_get(name);
                // A weather without an id is not recorded, but its time still passes and shows as
                // clear.
                if (id != 0)
                    out->entries[out->count++] = weather_entry_t{e, e + duration, (int16_t)id};
                // The extra 600 to 3000 ticks keep a clear gap between two entries.
                e += duration + rand_range_u32(&state, 600, 3000);
                continue;
            }
        }
        // Reached when clear was drawn, nothing was eligible or the season's chance failed. The
        // step is at least 3000 ticks, so the loop moves towards the window's end.
        e += rand_range_u32(&state, 3000, 24000);
    }
}

// ---- blobs ----

struct _wx_situation_t {
    // Identifies the conditions a schedule was rolled under; while it stays equal the blob keeps
    // its schedules.
    uint64_t key;
    // The end is exclusive, and the next window starts there.
    uint64_t window_start, window_end;
    uint32_t pollution_band, greenhouse_band;
};

// Packs the season index into bits 0 to 7, the year or period from bit 8, pollution from bit 40,
// vapour from bit 45 and greenhouse from bit 48. Pollution up to 20 fits its 5 bits, vapour up to
// 7 its 3 bits, and greenhouse is capped to 16 bits. Widening a band means moving its neighbours.
static _wx_situation_t _wx_situation(const world_dimension_t *def, uint16_t dimension, uint8_t band, uint64_t tick)
{
    _wx_situation_t s{};
    const uint64_t day = (uint64_t)dimension_day_length_get(def);
    const uint64_t year = (uint64_t)dimension_year_length_get(def);
    dimension_season_info_t info{};
    int32_t index = 0, count = 0;
    _wx_season(def, tick, &info, &index, &count);
    if (year > 0 && count > 0) {
        const uint64_t year_index = tick / day / year;
        s.key = ((uint64_t)index & 0xFF) | (year_index << 8);
        const uint64_t y0 = year * year_index;
        const uint64_t m = (uint64_t)index, S = (uint64_t)count;
        // Rounds season borders up to whole days. A year of 10 days with 4 seasons has borders 0,
        // 3, 5, 8 and 10, so the second season covers days 3 and 4.
        const uint64_t a = (year * m + S - 1) / S, b = (year * (m + 1) + S - 1) / S;
        s.window_start = day * (y0 + a);
        s.window_end = day * (y0 + (b < year ? b : year));
    } else {
        // Without seasons or a year length, the weather is rolled anew every ten days.
        const uint64_t period = tick / (10 * day);
        s.key = period << 8;
        s.window_start = period * 10 * day;
        s.window_end = s.window_start + 10 * day;
    }
    const float p = climate_pollution_normalized(def, dimension);
    if (p > 0.0f) {
        // Twentieths, rounded down: 0.33 gives band 6, and anything above 1 stays at 20.
        const float v = std::trunc(20.0f * p);
        s.pollution_band = v > 20.0f ? 20u : (uint32_t)v;
    }
    s.key |= (uint64_t)s.pollution_band << 40;
    if (band != 255)
        s.key |= (uint64_t)band << 45;
    const float g = climate_greenhouse_delta_k(def, dimension);
    if (g > 0.0f) {
        // Half-kelvin steps, rounded down: 1.3 K gives band 2.
        const float v = std::trunc(2.0f * g);
        s.greenhouse_band = v > 65535.0f ? 65535u : (uint32_t)v;
    }
    s.key |= (uint64_t)s.greenhouse_band << 48;
    return s;
}

static bool _wx_many_warned;

// Rolls the schedules again only when the situation key has changed, and leaves a forced weather
// alone. Schedule pointers taken earlier are invalid after a new roll. When allocation fails the
// blob has no schedules, and the next lookup tries again.
static void _wx_blob_refresh(weather_blob_t *blob, uint64_t tick)
{
    // Within one tick the key cannot change: lookups of an update share it.
    if (blob->schedules && blob->refreshed == tick && tick != 0)
        return;
    blob->refreshed = tick;
    ws_dimension_t *dim = ws_dim_get(blob->dimension);
    if (!dim)
        return;
    const world_dimension_t *def = dim->definition;
    // This takes the vapour budget's lock while the state lock is held, so code holding the
    // budget's lock must not ask for the state lock.
    const uint8_t band = _wx_vapour_band(blob->dimension, blob->site_x, blob->site_z);
    const _wx_situation_t s = _wx_situation(def, blob->dimension, band, tick);
    if (blob->schedules && blob->key == s.key)
        return;

    uint16_t climates[WEATHER_SCHEDULES_MAX];
    size_t count = 0;
    // Climate 0 gets a schedule even without a map, because wx_climate_at_cell can return 0.
    climates[count++] = 0;
    const climate_map_t *map = dim->climate_map;
    for (size_t i = 0; map && i < map->count; i++) {
        const uint16_t id = climates_id_get(map->candidates[i]);
        if (id == 0)
            continue;
        bool seen = false;
        for (size_t k = 0; k < count && !seen; k++)
            seen = climates[k] == id;
        if (seen)
            continue;
        // Climates beyond the limit get no schedule, which the queries treat as clear.
        if (count == WEATHER_SCHEDULES_MAX) {
            if (!_wx_many_warned) {
                _wx_many_warned = true;
                logger_log(LOG_WARN, WEATHER_TAG,
                           "Dimension lists more climates than a weather blob can schedule (%zu): '%s' and later get "
                           "no weather (raise NET_WEATHER_ENTRIES_MAX)",
                           (size_t)WEATHER_SCHEDULES_MAX, map->candidates[i]);
            }
            break;
        }
        climates[count++] = id;
    }

    mem_free_q(blob->schedules);
    // Zeroed before the allocation, so a failure does not leave a count pointing at freed
    // schedules.
    blob->schedule_count = 0;
    blob->schedules = (weather_schedule_t *)mem_calloc_q(count, sizeof(weather_schedule_t));
    if (!blob->schedules)
        return;
    blob->schedule_count = count;
    blob->key = s.key;
    const uint64_t world_seed = _wx_world_seed(blob->dimension);
    for (size_t i = 0; i < count; i++) {
        weather_schedule_t *sched = &blob->schedules[i];
        const climate_def_t *climate = climates_def_by_id(climates[i]);
        sched->climate = (int16_t)climates[i];
        // Matches no weather id, not even 0 for clear, so the next update sees a change and sends
        // the state.
        sched->current = -1;
        weather_roll_input_t in{};
        in.definition = def;
        in.dimension = blob->dimension;
        in.climate = climate;
        in.window_start = s.window_start;
        in.window_end = s.window_end;
        in.vapour_band = band;
        in.pollution_band = s.pollution_band;
        in.greenhouse_band = s.greenhouse_band;
        // The key is part of the seed, so a blob that was evicted and created again under the same
        // conditions gets the same weather back.
        in.seed = weather_schedule_seed(blob->dimension, blob->site_x, blob->site_z, s.key, world_seed,
                                        climate && climate->id ? climate->id : CLIMATE_DEFAULT_ID);
        weather_schedule_roll(&in, sched);
    }
}

// Finds the blob or creates it, and brings its schedules up to date either way. The state lock
// must be held. Null means a missing dimension or no memory.
weather_blob_t *wx_blob_at_site(uint16_t dimension, int32_t site_x, int32_t site_z, uint64_t tick)
{
    if (!wx_dimension(dimension))
        return nullptr;
    for (weather_blob_t &blob : g_wx.blobs) {
        if (blob.in_use && blob.dimension == dimension && blob.site_x == site_x && blob.site_z == site_z) {
            // Moves only forward, since a caller may ask about a tick earlier than the last one.
            if (tick > blob.last_touch)
                blob.last_touch = tick;
            _wx_blob_refresh(&blob, tick);
            return &blob;
        }
    }
    weather_blob_t blob{};
    blob.in_use = 1;
    blob.dimension = dimension;
    blob.site_x = site_x;
    blob.site_z = site_z;
    blob.last_touch = tick;
    // No band seen yet; with a vapour account the first update therefore counts as a change.
    blob.vapour_band = 255;
    try {
        // Growing moves every blob, so pointers from earlier lookups end here.
        if (g_wx.blobs.size() == g_wx.blobs.capacity())
            g_wx.blobs.reserve(g_wx.blobs.capacity() < 16 ? 16 : g_wx.blobs.capacity() * 2);
        g_wx.blobs.push_back(blob);
    } catch (...) {
        return nullptr;
    }
    _wx_blob_refresh(&g_wx.blobs.back(), tick);
    return &g_wx.blobs.back();
}

weather_blob_t *wx_blob_at_cell(uint16_t dimension, int32_t cell_x, int32_t cell_z, uint64_t tick)
{
    int32_t sx = 0, sz = 0;
    climate_weather_blob(dimension, cell_x, cell_z, &sx, &sz);
    return wx_blob_at_site(dimension, sx, sz, tick);
}

// A forced weather wins over the schedule, and forced clear returns an entry with weather 0 rather
// than null. Start is inclusive and end exclusive. The schedule may be null.
const weather_entry_t *wx_sched_active(const weather_blob_t *blob, const weather_schedule_t *schedule, uint64_t tick)
{
    if (blob->forced_active && blob->forced.start <= tick && tick < blob->forced.end)
        return &blob->forced;
    for (uint64_t i = 0; schedule && i < schedule->count; i++) {
        const weather_entry_t *e = &schedule->entries[i];
        // Entries are sorted by start, so no later one can be active either.
        if (e->start > tick)
            break;
        if (tick < e->end)
            return e;
    }
    return nullptr;
}

// Null when the blob is null or the climate has no schedule in it.
weather_schedule_t *wx_blob_schedule(weather_blob_t *blob, int16_t climate)
{
    for (uint64_t i = 0; blob && i < blob->schedule_count; i++)
        if (blob->schedules[i].climate == climate)
            return &blob->schedules[i];
    return nullptr;
}

// Samples a grid of five by five cells, half a blob apart, and keeps each site once. With blobs of
// 16 cells the offsets run from -16 to 16, one blob width each way.
size_t wx_blobs_around(uint16_t dimension, int32_t cell_x, int32_t cell_z, wx_site_t *out, size_t capacity)
{
    int32_t step = (int32_t)climate_weather_blob_cells(dimension) / 2;
    if (step < 1)
        step = 1;
    size_t n = 0;
    for (int32_t i = -2; i <= 2; i++) {
        for (int32_t k = -2; k <= 2; k++) {
            wx_site_t site{};
            climate_weather_blob(dimension, cell_x + k * step, cell_z + i * step, &site.x, &site.z);
            bool seen = false;
            for (size_t j = 0; j < n && !seen; j++)
                seen = out[j].x == site.x && out[j].z == site.z;
            if (!seen && n < capacity)
                out[n++] = site;
        }
    }
    return n;
}

// The centre's site is written before any capacity check, so the capacity must be at least 1.
// Sites beyond it are left out.
static size_t _wx_blobs_in_disc(uint16_t dimension, int32_t cell_x, int32_t cell_z, double radius, wx_site_t *out,
                                size_t capacity)
{
    size_t n = 0;
    climate_weather_blob(dimension, cell_x, cell_z, &out[0].x, &out[0].z);
    n = 1;
    const int32_t b = (int32_t)climate_weather_blob_cells(dimension);
    // Eight samples per blob width, so that blobs cut only by the disc's edge are likely to be
    // met; small blobs are sampled cell by cell.
    const int32_t step = b < 8 ? 1 : b / 8;
    if (radius < 0.0)
        radius = 0.0;
    // Rounds the radius up to cells: 64 gives 1, 65 gives 2, and 0 leaves only the centre.
    const int64_t g = (int64_t)std::trunc(radius / 64.0 + 0.999);
    const int64_t reach = (g + step - 1) / step;
    for (int64_t i = -reach; i <= reach && n < capacity; i++) {
        for (int64_t k = -reach; k <= reach && n < capacity; k++) {
            int64_t dx = step * k, dz = step * i;
            // The outermost samples are pulled back to the rim: with 5 cells and a step of 2 the
            // offsets are 0, 2, 4 and 5 to each side. The test below then drops the corners
            // outside the circle.
            dx = dx < -g ? -g : dx > g ? g : dx;
            dz = dz < -g ? -g : dz > g ? g : dz;
            if (g * g < dx * dx + dz * dz)
                continue;
            wx_site_t site{};
            climate_weather_blob(dimension, cell_x + (int32_t)dx, cell_z + (int32_t)dz, &site.x, &site.z);
            bool seen = false;
            for (size_t j = 0; j < n && !seen; j++)
                seen = out[j].x == site.x && out[j].z == site.z;
            if (!seen)
                out[n++] = site;
        }
    }
    return n;
}

// Releases only the schedules; the slot in the array is the caller's to drop.
static void _wx_blob_free(weather_blob_t *blob)
{
    mem_free_q(blob->schedules);
    blob->schedules = nullptr;
    blob->schedule_count = 0;
}

// ---- lifecycle ----

bool weather_service_init(server_network_t *network)
{
    if (!network) {
        logger_log(LOG_ERROR, WEATHER_TAG, "Cannot start without a network session");
        return false;
    }
    // A second start succeeds without effect and keeps the network of the first.
    if (g_wx.running.load())
        return true;
    if (!thread_mutex_init(&g_wx.lock))
        return false;
    // On failure the locks already made are destroyed again, so a later start begins from nothing.
    if (!thread_mutex_init(&g_wx.send_lock)) {
        thread_mutex_destroy(&g_wx.lock);
        return false;
    }
    if (!thread_mutex_init(&g_wx.ready_lock)) {
        thread_mutex_destroy(&g_wx.send_lock);
        thread_mutex_destroy(&g_wx.lock);
        return false;
    }
    g_wx.network = network;
    g_wx.last_tick = 0;
    g_wx.ready_count = 0;
    memset(g_wx.atmosphere_sent, 0, sizeof(g_wx.atmosphere_sent));
    // Set last, because the other functions test it before they use the locks.
    g_wx.running.store(1);
    logger_log(LOG_INFO, WEATHER_TAG, "Weather service ready");
    return true;
}

void weather_service_shutdown(void)
{
    if (!g_wx.running.load())
        return;
    // The send lock is taken before the state lock. Code that needs both must keep this order, or
    // two threads can block each other.
    thread_mutex_lock(&g_wx.send_lock);
    thread_mutex_lock(&g_wx.lock);
    g_wx.running.store(0);
    // Blobs hold plain pointers to their schedules, so dropping the array alone would leak them.
    for (weather_blob_t &blob : g_wx.blobs)
        _wx_blob_free(&blob);
    // Swapping with an empty vector also gives back the capacity, which clear would keep.
    std::vector<weather_blob_t>().swap(g_wx.blobs);
    std::vector<wx_client_t>().swap(g_wx.clients);
    std::vector<wx_out_t>().swap(g_wx.outbox);
    std::vector<wx_season_memo_t>().swap(g_wx.seasons);
    g_wx.network = nullptr;
    g_wx.last_tick = 0;
    g_wx.ready_count = 0;
    thread_mutex_unlock(&g_wx.lock);
    thread_mutex_unlock(&g_wx.send_lock);
    thread_mutex_destroy(&g_wx.lock);
    thread_mutex_destroy(&g_wx.send_lock);
    thread_mutex_destroy(&g_wx.ready_lock);
}

bool weather_service_running(void)
{
    return g_wx.running.load() != 0;
}

void weather_service_client_ready(const uint8_t uuid[16])
{
    if (!g_wx.running.load() || !uuid)
        return;
    // The queue has its own lock, so the caller does not wait for an update holding the state
    // lock.
    thread_mutex_lock(&g_wx.ready_lock);
    // A full queue drops the request; the id is not stored for later.
    if (g_wx.ready_count >= WX_READY_MAX)
        logger_log(LOG_WARN, WEATHER_TAG,
                   "Ready queue full: a client's climate/weather resync waits until it changes region");
    else
        memcpy(g_wx.ready[g_wx.ready_count++], uuid, 16);
    thread_mutex_unlock(&g_wx.ready_lock);
}

// ---- the update ----

void weather_service_tick(uint64_t tick)
{
    // Does its work on every twentieth tick only.
    if (tick % 20 != 0 || !g_wx.running.load())
        return;
    thread_mutex_lock(&g_wx.lock);
    // Checking and storing the tick under one lock means two calls with the same tick do the work
    // once.
    const bool act = g_wx.running.load() && tick != g_wx.last_tick;
    if (act)
        g_wx.last_tick = tick;
    thread_mutex_unlock(&g_wx.lock);
    if (!act)
        return;

    // The list is fetched before the state lock is taken and stays owned by this call until it is
    // freed below.
    server_player_info_t *players = nullptr;
    uint64_t count = g_wx.network && g_wx_ops->players_get ? g_wx_ops->players_get(g_wx.network, &players) : 0;

    thread_mutex_lock(&g_wx.lock);
    // Relaxing comes first, so the blobs refreshed below use the bands of this tick.
    weather_vapour_relax(tick);
    wx_clients_sync(players, count, tick);
    wx_atmosphere_broadcast_changed();
    for (size_t b = 0; b < g_wx.blobs.size(); b++) {
        weather_blob_t *blob = &g_wx.blobs[b];
        if (!blob->in_use)
            continue;
        _wx_blob_refresh(blob, tick);
        bool changed = false;
        // The end of an override is sent even if the schedule continues with the same weather id.
        if (blob->forced_active && tick >= blob->forced.end) {
            blob->forced_active = 0;
            changed = true;
        }
        for (uint64_t i = 0; i < blob->schedule_count; i++) {
            weather_schedule_t *s = &blob->schedules[i];
            const weather_entry_t *e = wx_sched_active(blob, s, tick);
            const int16_t id = e ? e->weather : 0;
            if (id != s->current) {
                s->current = id;
                changed = true;
            }
        }
        const uint8_t band = _wx_vapour_band(blob->dimension, blob->site_x, blob->site_z);
        // A new band is sent on its own, even when no weather has changed.
        if (band != blob->vapour_band) {
            blob->vapour_band = band;
            changed = true;
        }
        if (changed)
            wx_weather_state_send(blob, tick, nullptr);
    }
    // Runs before the eviction, because its lookups mark the blobs around the players as used and
    // so keep them.
    wx_jobs_t *jobs = wx_effects_collect(players, count, tick);
    size_t kept = 0;
    for (size_t b = 0; b < g_wx.blobs.size(); b++) {
        weather_blob_t &blob = g_wx.blobs[b];
        const bool forced = blob.forced_active && tick < blob.forced.end;
        // The first comparison guards the unsigned subtraction, which would wrap for a blob
        // touched at a later tick. Forced blobs stay, since an override cannot be rolled again
        // from the seed.
        if (tick > blob.last_touch && tick - blob.last_touch > WEATHER_EVICT_TICKS && !forced) {
            _wx_blob_free(&blob);
            continue;
        }
        // A shallow copy that hands the schedules to the new slot. The slots cut off by the resize
        // were either freed above or moved, so nothing is released twice.
        g_wx.blobs[kept++] = blob;
    }
    g_wx.blobs.resize(kept);
    thread_mutex_unlock(&g_wx.lock);
    mem_free(players);
    // Sending and effects wait until the state lock is free, since a strike takes it again.
    wx_outbox_flush();
    wx_effects_run(jobs);
}

// ---- queries ----

bool weather_service_current(uint16_t dimension, double x, double z, int16_t *weather, uint64_t *start,
                             uint64_t *end)
{
    // Set before the early exits, so a caller that ignores the result reads clear. Start and end
    // stay untouched when nothing is found.
    if (weather)
        *weather = 0;
    if (!g_wx.running.load())
        return false;
    const int32_t cx = wx_cell_of(x), cz = wx_cell_of(z);
    const int16_t climate = (int16_t)wx_climate_at_cell(dimension, cx, cz);
    thread_mutex_lock(&g_wx.lock);
    bool found = false;
    // The last processed tick, which can trail the simulation by up to a full update interval.
    const uint64_t tick = g_wx.last_tick;
    weather_blob_t *blob = wx_blob_at_cell(dimension, cx, cz, tick);
    const weather_entry_t *e = blob ? wx_sched_active(blob, wx_blob_schedule(blob, climate), tick) : nullptr;
    // A forced entry is returned even without a schedule, so it is removed here: a climate the
    // blob does not schedule has no weather.
    if (blob && !wx_blob_schedule(blob, climate))
        e = nullptr;
    if (e) {
        found = true;
        if (weather)
            *weather = e->weather;
        if (start)
            *start = e->start;
        if (end)
            *end = e->end;
    }
    thread_mutex_unlock(&g_wx.lock);
    return found;
}

// Lists the override first, then the scheduled entries that have not ended by the tick. The lookup
// uses the caller's tick, so the entries come from the window containing it.
size_t weather_service_forecast(uint16_t dimension, double x, double z, uint64_t tick, weather_forecast_t *out,
                                size_t capacity)
{
    if (!g_wx.running.load() || !out || capacity == 0)
        return 0;
    const int32_t cx = wx_cell_of(x), cz = wx_cell_of(z);
    const int16_t climate = (int16_t)wx_climate_at_cell(dimension, cx, cz);
    size_t n = 0;
    thread_mutex_lock(&g_wx.lock);
    weather_blob_t *blob = wx_blob_at_cell(dimension, cx, cz, tick);
    const weather_schedule_t *s = blob ? wx_blob_schedule(blob, climate) : nullptr;
    if (s) {
        const bool forced = blob->forced_active && tick < blob->forced.end;
        if (forced)
            out[n++] = weather_forecast_t{climate, blob->forced.weather, blob->forced.start, blob->forced.end};
        for (uint64_t i = 0; i < s->count && n < capacity; i++) {
            weather_entry_t e = s->entries[i];
            if (e.end <= tick)
                continue;
            // Gives the overlap to the override. With one from 1000 to 7000, an entry from 2000 to
            // 6000 disappears and one from 5000 to 9000 is listed from 7000.
            if (forced && e.start < blob->forced.end && blob->forced.start < e.end) {
                if (e.end <= blob->forced.end)
                    continue;
                e.start = blob->forced.end;
            }
            out[n++] = weather_forecast_t{climate, e.weather, e.start, e.end};
        }
    }
    thread_mutex_unlock(&g_wx.lock);
    return n;
}

bool weather_service_blob(uint16_t dimension, double x, double z, int32_t *site_x, int32_t *site_z,
                          uint16_t *blob_cells)
{
    // Works from the blob layout alone: it creates no blob, takes no lock here and does not need
    // the service running.
    if (!wx_dimension(dimension))
        return false;
    int32_t sx = 0, sz = 0;
    climate_weather_blob(dimension, wx_cell_of(x), wx_cell_of(z), &sx, &sz);
    if (site_x)
        *site_x = sx;
    if (site_z)
        *site_z = sz;
    if (blob_cells)
        *blob_cells = (uint16_t)climate_weather_blob_cells(dimension);
    return true;
}

bool weather_service_humidity(uint16_t dimension, double x, double z, float *out)
{
    const world_dimension_t *def = wx_dimension(dimension);
    if (!def || !out)
        return false;
    dimension_season_info_t season{};
    // Uses the simulation's own tick, so the answer does not depend on the service running.
    _wx_season(def, simulation_tick_get(), &season, nullptr, nullptr);
    weather_vapour_t vp{};
    const uint8_t band = weather_vapour_get(dimension, x, z, &vp) ? vp.band : 255;
    *out = _wx_humidity(def, &season, band);
    return true;
}

// The wind speed of a season under a weather (NULL: clear).
static float _wx_wind_speed(uint16_t dimension, const dimension_season_info_t *season, const weather_def_t *weather)
{
    // The season adds to a base of 2, and every modifier effect of the weather then multiplies: a
    // season wind of 3 under a multiplier of 1.5 gives 7.5.
    float speed = 2.0f + season->wind;
    for (uint32_t i = 0; weather && i < weather->effect_count; i++)
        if (weather->effects[i].type == WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS)
            speed *= weather->effects[i].wind_multiplier;
    return climate_wind_speed_at(dimension, speed);
}

float weather_service_wind_speed_of(uint16_t dimension, const world_dimension_t *definition,
                                    const weather_def_t *weather, uint64_t tick)
{
    dimension_season_info_t season{};
    _wx_season(definition, tick, &season, nullptr, nullptr);
    return _wx_wind_speed(dimension, &season, weather);
}

// The id of the weather over a cell at the tick (0 or below: clear). State lock held.
static int16_t _wx_weather_id_locked(uint16_t dimension, int32_t cx, int32_t cz, int16_t climate, uint64_t tick)
{
    // Checked under the lock, so no blob is created after a shutdown has emptied the array.
    weather_blob_t *blob = g_wx.running.load() ? wx_blob_at_cell(dimension, cx, cz, tick) : nullptr;
    const weather_schedule_t *s = blob ? wx_blob_schedule(blob, climate) : nullptr;
    const weather_entry_t *e = s ? wx_sched_active(blob, s, tick) : nullptr;
    return e ? e->weather : 0;
}

// The weather over a column at the last processed tick, or NULL (clear).
static const weather_def_t *_wx_weather_over(uint16_t dimension, double x, double z, uint64_t *tick)
{
    const int32_t cx = wx_cell_of(x), cz = wx_cell_of(z);
    const int16_t climate = (int16_t)wx_climate_at_cell(dimension, cx, cz);
    thread_mutex_lock(&g_wx.lock);
    *tick = g_wx.last_tick;
    const int16_t id = _wx_weather_id_locked(dimension, cx, cz, climate, *tick);
    thread_mutex_unlock(&g_wx.lock);
    return id > 0 ? weather_def_by_id((uint16_t)id) : nullptr;
}

// The season's evaporation factor and wind of the dimension at the tick,
// read again only when the tick or the definition differs from the last
// call's for the dimension. State lock held.
static void _wx_season_field_locked(uint16_t dimension, const world_dimension_t *def, uint64_t tick,
                                    float *evaporation, float *wind)
{
    wx_season_memo_t *memo = nullptr;
    // Higher dimension numbers are read afresh on every call, which bounds the size of the memo
    // array.
    if (dimension < 1024) {
        if (g_wx.seasons.size() <= dimension)
            g_wx.seasons.resize((size_t)dimension + 1);
        memo = &g_wx.seasons[dimension];
        // The definition is compared too, so a dimension that gets another definition within the
        // same tick is not served old values.
        if (memo->definition == def && memo->tick == tick) {
            *evaporation = memo->evaporation;
            *wind = memo->wind;
            return;
        }
    }
    dimension_season_info_t season{};
    _wx_season(def, tick, &season, nullptr, nullptr);
    *evaporation = season.evaporation;
    *wind = season.wind;
    if (memo)
        *memo = wx_season_memo_t{def, tick, season.evaporation, season.wind};
}

bool weather_service_wind_at(uint16_t dimension, double x, double z, float *speed, float *direction)
{
    const world_dimension_t *def = wx_dimension(dimension);
    if (!def || !speed || !direction)
        return false;
    uint64_t tick = 0;
    // The weather comes from the last processed tick, while the season and direction follow the
    // current one; without the service the wind is that of clear weather.
    const weather_def_t *weather = g_wx.running.load() ? _wx_weather_over(dimension, x, z, &tick) : nullptr;
    const uint64_t now = simulation_tick_get();
    *speed = weather_service_wind_speed_of(dimension, def, weather, now);
    *direction = climate_wind_direction_at(dimension, wx_cell_of(x), wx_cell_of(z), now);
    return true;
}

void weather_service_field(uint16_t dimension, double x, double z, weather_field_t *out)
{
    if (!out)
        return;
    *out = weather_field_t{};
    // The neutral factor is set before the checks, so a caller that gets no weather data can still
    // multiply by it.
    out->evaporation = 1.0f;
    const world_dimension_t *def = wx_dimension(dimension);
    if (!g_wx.running.load() || !def)
        return;
    const int32_t cx = wx_cell_of(x), cz = wx_cell_of(z);
    const int16_t climate = (int16_t)wx_climate_at_cell(dimension, cx, cz);
    float season_evaporation = 1.0f, season_wind = 0.0f;
    thread_mutex_lock(&g_wx.lock);
    const uint64_t tick = g_wx.last_tick;
    // The weather and the season values are read under one lock and for one tick, so they belong
    // together.
    const int16_t id = _wx_weather_id_locked(dimension, cx, cz, climate, tick);
    _wx_season_field_locked(dimension, def, tick, &season_evaporation, &season_wind);
    thread_mutex_unlock(&g_wx.lock);
    const weather_def_t *weather = id > 0 ? weather_def_by_id((uint16_t)id) : nullptr;
    for (uint32_t i = 0; weather && i < weather->effect_count; i++) {
        const weather_effect_t *fx = &weather->effects[i];
        // Of several precipitation effects with a known block the last one counts; an unknown
        // target leaves the earlier result in place.
        if (fx->type == WEATHER_EFFECT_LIQUID_PRECIPITATION || fx->type == WEATHER_EFFECT_SOLID_PRECIPITATION) {
            const uint16_t block = fx->target ? blocks_id_get(fx->target) : 0;
            if (block != 0) {
                out->block = block;
                out->liquid = fx->type == WEATHER_EFFECT_LIQUID_PRECIPITATION;
                // An intensity of 2 gives 0.01, and zero or less falls back to 0.005.
                out->rate = fx->intensity > 0.0f ? fx->intensity * 0.005f : 0.005f;
            }
        } else if (fx->type == WEATHER_EFFECT_EVAPORATION) {
            out->evaporation = fx->multiplier;
        }
    }
    dimension_season_info_t season{};
    // Only the wind is filled in, as _wx_wind_speed reads nothing else from the season.
    season.wind = season_wind;
    out->evaporation *= season_evaporation;
    out->wind = _wx_wind_speed(dimension, &season, weather);
}

// ---- operator controls ----

void weather_service_wind_override(uint16_t dimension, const climate_wind_override_t *wind)
{
    // An override that sets neither speed nor direction clears the current one, just like null.
    const bool any = wind && (wind->speed_set || wind->direction_set);
    climate_wind_override_set(dimension, any ? wind : nullptr);
    // The override applies without the service; only telling the clients needs it.
    if (g_wx.running.load()) {
        thread_mutex_lock(&g_wx.lock);
        wx_wind_override_send(dimension, nullptr);
        thread_mutex_unlock(&g_wx.lock);
        wx_outbox_flush();
    }
    if (any)
        logger_log(LOG_INFO, WEATHER_TAG, "Wind pinned in dim %u (speed %s, direction %s)", (unsigned)dimension,
                   wind->speed_set ? "set" : "derived", wind->direction_set ? "set" : "derived");
    else
        logger_log(LOG_INFO, WEATHER_TAG, "Wind override cleared in dim %u", (unsigned)dimension);
}

bool weather_service_force(uint16_t dimension, double x, double z, const char *name, uint32_t duration,
                           double radius)
{
    if (!name || !g_wx.running.load() || !wx_dimension(dimension))
        return false;
    // The name "auto" returns the blobs to their schedules, while the clear names force a weather
    // with id 0. Any other unknown name is refused.
    const bool release = strcmp(name, "auto") == 0;
    int16_t id = 0;
    if (!release && strcmp(name, "clear") != 0 && strcmp(name, WEATHER_CLEAR_ID) != 0) {
        id = (int16_t)weather_id_get(name);
        if (id == 0)
            return false;
    }
    // Without a duration the weather's own maximum is used, then 6000 ticks if that is 0 or clear
    // is forced.
    if (duration == 0 && !release) {
        duration = id ? weather_def_by_id((uint16_t)id)->duration_max : 0;
        if (duration == 0)
            duration = 6000;
    }
    const int32_t cx = wx_cell_of(x), cz = wx_cell_of(z);
    wx_site_t sites[64];
    // At most 64 blobs are changed by one call; a larger disc is cut off there.
    const size_t n = _wx_blobs_in_disc(dimension, cx, cz, radius, sites, 64);
    size_t changed = 0;
    thread_mutex_lock(&g_wx.lock);
    const uint64_t tick = g_wx.last_tick;
    for (size_t i = 0; i < n; i++) {
        weather_blob_t *blob = wx_blob_at_site(dimension, sites[i].x, sites[i].z, tick);
        if (!blob)
            continue;
        if (release) {
            blob->forced_active = 0;
            blob->forced = weather_entry_t{};
        } else {
            // Starts at the last processed tick, so queries see it at once.
            blob->forced = weather_entry_t{tick, tick + duration, id};
            blob->forced_active = 1;
        }
        // Storing the forced id keeps the next update from sending the same state again. After a
        // release, -1 makes that update compare afresh and send what the schedule holds.
        for (uint64_t k = 0; k < blob->schedule_count; k++)
            blob->schedules[k].current = release ? (int16_t)-1 : id;
        wx_weather_state_send(blob, tick, nullptr);
        changed++;
    }
    thread_mutex_unlock(&g_wx.lock);
    wx_outbox_flush();
    if (release)
        logger_log(LOG_INFO, WEATHER_TAG, "Released the weather override over %zu blob(s) at cell (%d, %d)", changed,
                   cx, cz);
    else
        logger_log(LOG_INFO, WEATHER_TAG, "Forced weather '%s' over %zu blob(s) within %.0f m of cell (%d, %d) for %u ticks",
                   name, changed, radius < 0 ? 0.0 : radius, cx, cz, duration);
    return changed > 0;
}
