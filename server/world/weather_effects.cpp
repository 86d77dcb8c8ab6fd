// Weather effects: block actions fired near players while a weather lasts,
// and lightning strikes placed in blobs, broadcast and set alight. Collected
// under the weather state lock, run after it with the world service's own
// locking; all randomness is seeded from the tick and the places.
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "content/blocks.h"
#include "content/climates.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "server/program/server_network.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_block_ops.h"
#include "server/world/wx_internal.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

// Holds copies of the player's place and weather, because the job runs after the state lock is
// released and the player array is freed.
struct _wx_action_job_t {
    uint16_t dimension;
    double x, z;
    int16_t climate;
    int16_t weather;
    uint64_t seed;
};

// One climate inside one blob. The place x, z is that of a sampled player and means something only
// while players is above zero.
struct _wx_group_t {
    uint16_t dimension;
    int32_t site_x, site_z;
    int16_t climate;
    int32_t players;
    double x, z;
};

struct _wx_strike_job_t {
    uint16_t dimension;
    double x, z;
    float color[3];
    float intensity;
};

// Filled by wx_effects_collect under the state lock and deleted by wx_effects_run after it; the
// caller carries the pointer between the two.
struct wx_jobs_t {
    std::vector<_wx_action_job_t> actions;
    std::vector<_wx_strike_job_t> strikes;
};

static bool _wx_has_map(uint16_t dimension)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->climate_map;
}

// Gives 0 for clear weather. A climate without a schedule in the blob also gives 0, even while the
// blob is forced, because the schedule is checked before the forced entry can be returned.
static int16_t _wx_active_id(weather_blob_t *blob, int16_t climate, uint64_t tick)
{
    const weather_schedule_t *s = wx_blob_schedule(blob, climate);
    const weather_entry_t *e = s ? wx_sched_active(blob, s, tick) : nullptr;
    return e ? e->weather : 0;
}

// The index stores positions rather than pointers, since the list may move its elements when it
// grows.
struct _wx_groups_t {
    std::vector<_wx_group_t> list;
    std::unordered_map<uint64_t, size_t> index; // hash of the key -> first position in list
};

// The site coordinates go through unsigned casts, so a negative site fills only the low 32 bits of
// its part. Different keys can still share a hash; _wx_group compares the full key for that
// reason.
static uint64_t _wx_group_key(uint16_t dimension, int32_t sx, int32_t sz, int16_t climate)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const uint64_t parts[4] = {dimension, (uint32_t)sx, (uint32_t)sz, (uint16_t)climate};
    for (uint64_t p : parts)
        h = (h ^ p) * 0x100000001b3ull;
    return h;
}

// Finds the group or appends an empty one, and returns null when memory runs out. The pointer
// holds only until the next call, because an append may move the list.
static _wx_group_t *_wx_group(_wx_groups_t *groups, uint16_t dimension, int32_t sx, int32_t sz, int16_t climate)
{
    const uint64_t key = _wx_group_key(dimension, sx, sz, climate);
    auto found = groups->index.find(key);
    if (found != groups->index.end()) {
        _wx_group_t &g = groups->list[found->second];
        if (g.dimension == dimension && g.site_x == sx && g.site_z == sz && g.climate == climate)
            return &g;
        // A hash collision: fall back to a scan.
        for (_wx_group_t &other : groups->list)
            if (other.dimension == dimension && other.site_x == sx && other.site_z == sz && other.climate == climate)
                return &other;
    }
    try {
        groups->list.push_back(_wx_group_t{dimension, sx, sz, climate, 0, 0.0, 0.0});
        // Only the first group with a given hash is indexed; later ones with the same hash are
        // reached through the scan above.
        if (found == groups->index.end())
            groups->index.emplace(key, groups->list.size() - 1);
    } catch (...) {
        return nullptr;
    }
    return &groups->list.back();
}

// Makes up to sixteen independent attempts and queues a strike for each one that passes the chance
// and finds a fitting place. A failed placement is dropped and does not carry over to another
// attempt.
static void _wx_strikes_place(const _wx_group_t *g, const weather_effect_t *fx, uint32_t effect_index, uint64_t tick,
                              wx_jobs_t *jobs)
{
    // The effect index is part of the seed, so two lightning effects of one weather draw different
    // sequences in the same tick.
    uint64_t state = ((uint64_t)g->dimension << 56) ^ ((uint64_t)(int64_t)g->climate << 44) ^ tick ^
                     ((uint64_t)(int64_t)g->site_x * 256u) ^ ((uint64_t)(int64_t)g->site_z << 20) ^ effect_index;
    // A count of 0 still gives one attempt, and 40 is cut to 16.
    const uint32_t strikes = fx->strikes < 1 ? 1u : fx->strikes > 16 ? 16u : fx->strikes;
    const int32_t b = (int32_t)climate_weather_blob_cells(g->dimension);
    for (uint32_t a = 0; a < strikes; a++) {
        // The negated comparison also skips the attempt when the chance is not a number.
        if (!(rand_next_float(&state) < fx->chance))
            continue;
        double x = 0, z = 0;
        bool kept = false;
        // With players in the group the strike lands near the sampled one, and only the climate
        // has to match. Without players a random cell around the site is tried up to twelve times,
        // and both climate and blob must match, since the square around a site also covers
        // neighbouring blobs.
        if (g->players > 0) {
            x = std::floor(g->x) + rand_range_i32(&state, -32, 32);
            z = std::floor(g->z) + rand_range_i32(&state, -32, 32);
            kept = wx_climate_at_cell(g->dimension, wx_cell_of(x), wx_cell_of(z)) == (uint16_t)g->climate;
        } else {
            for (int t = 0; t < 12 && !kept; t++) {
                const int32_t cx = g->site_x + rand_range_i32(&state, -b / 2, b / 2);
                const int32_t cz = g->site_z + rand_range_i32(&state, -b / 2, b / 2);
                int32_t sx = 0, sz = 0;
                climate_weather_blob(g->dimension, cx, cz, &sx, &sz);
                if (wx_climate_at_cell(g->dimension, cx, cz) != (uint16_t)g->climate || sx != g->site_x ||
                    sz != g->site_z)
                    continue;
                // Cells are 64 blocks wide, so cell -2 starts at block -128, and the second term
                // picks a block inside the cell.
                x = (double)cx * 64.0 + rand_range_i32(&state, 0, 63);
                z = (double)cz * 64.0 + rand_range_i32(&state, 0, 63);
                kept = true;
            }
        }
        if (!kept)
            continue;
        try {
            jobs->strikes.push_back(_wx_strike_job_t{g->dimension, x, z, {fx->color[0], fx->color[1], fx->color[2]},
                                                     fx->intensity});
        } catch (...) {
        }
    }
}

// Works in two passes: the first groups the players and adds the surrounding blobs, the second
// places lightning once every group's player count and sample are final. The state lock must be
// held. Returns null when the jobs cannot be allocated, which wx_effects_run accepts.
wx_jobs_t *wx_effects_collect(const server_player_info_t *players, uint64_t count, uint64_t tick)
{
    wx_jobs_t *jobs = new (std::nothrow) wx_jobs_t();
    if (!jobs)
        return nullptr;
    _wx_groups_t groups;
    uint64_t state = tick ^ 0x686F737473ull;
    for (uint64_t i = 0; i < count; i++) {
        const server_player_info_t *p = &players[i];
        if (!_wx_has_map(p->dimension))
            continue;
        const int32_t cx = wx_cell_of(p->x), cz = wx_cell_of(p->z);
        const int16_t climate = (int16_t)wx_climate_at_cell(p->dimension, cx, cz);
        weather_blob_t *blob = wx_blob_at_cell(p->dimension, cx, cz, tick);
        if (!blob)
            continue;
        // The site is copied out now because later lookups may create blobs and move the array,
        // which would leave this pointer dangling.
        const int32_t sx = blob->site_x, sz = blob->site_z;
        const int16_t weather = _wx_active_id(blob, climate, tick);
        const weather_def_t *def = weather > 0 ? weather_def_by_id((uint16_t)weather) : nullptr;
        for (uint32_t e = 0; def && e < def->effect_count; e++) {
            if (def->effects[e].type != WEATHER_EFFECT_ACTIONS)
                continue;
            try {
                // The player's index is mixed into the high bits, so players in the same weather
                // draw different places.
                jobs->actions.push_back(_wx_action_job_t{p->dimension, p->x, p->z, climate, weather, tick ^ (i << 32)});
            } catch (...) {
            }
            // One job per player is enough, as wx_effects_run goes through all action effects of
            // the weather itself.
            break;
        }
        _wx_group_t *g = _wx_group(&groups, p->dimension, sx, sz, climate);
        if (g) {
            g->players++;
            // Keeps one player at random without storing the others: the k-th replaces the earlier
            // pick with chance 1/k. Of three players the first survives with 1/2 times 2/3, which
            // is 1/3, the same as the others.
            if (rand_range_u32(&state, 1, (uint32_t)g->players) == 1) {
                g->x = p->x;
                g->z = p->z;
            }
        }
        // The helper samples 25 cells, so 25 slots hold every site it can find.
        wx_site_t sites[25];
        const size_t n = wx_blobs_around(p->dimension, cx, cz, sites, 25);
        for (size_t k = 0; k < n; k++) {
            weather_blob_t *near = wx_blob_at_site(p->dimension, sites[k].x, sites[k].z, tick);
            if (!near)
                continue;
            std::vector<int16_t> climates;
            for (uint64_t s = 0; s < near->schedule_count; s++)
                climates.push_back(near->schedules[s].climate);
            // An existing group keeps its players; a new one starts with none, which lets
            // lightning strike in nearby blobs where nobody stands.
            for (int16_t c : climates)
                _wx_group(&groups, p->dimension, sites[k].x, sites[k].z, c);
        }
    }
    for (const _wx_group_t &g : groups.list) {
        // Looked up again by site, since blob pointers from the first pass may have moved.
        weather_blob_t *blob = wx_blob_at_site(g.dimension, g.site_x, g.site_z, tick);
        const int16_t weather = blob ? _wx_active_id(blob, g.climate, tick) : 0;
        if (weather <= 0)
            continue;
        const weather_def_t *def = weather_def_by_id((uint16_t)weather);
        for (uint32_t e = 0; e < def->effect_count; e++)
            if (def->effects[e].type == WEATHER_EFFECT_LIGHTNING)
                _wx_strikes_place(&g, &def->effects[e], e, tick, jobs);
    }
    return jobs;
}

// The first cell from y_top downward (at most depth cells, stopping at an
// unloaded chunk) that holds a non-empty block or layer that is not a gas.
static bool _wx_column_hit(uint16_t dimension, int32_t x, int32_t y_top, int32_t z, int32_t depth, int32_t *out_y)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !dim->store)
        return false;
    bool found = false;
    // Held for the whole column and released before the callers ignite or fire anything at the
    // hit.
    ws_edit_lock();
    // Covers exactly depth cells: from 10 with a depth of 7 it visits 10 down to 4.
    for (int32_t y = y_top; y > y_top - depth && !found; y--) {
        if (!chunk_store_cell_loaded(dim->store, x, y, z))
            break;
        const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
        const uint16_t id = block_word_id(word);
        // Liquids count as a hit; the empty block, the dimension's medium and gases do not. When
        // the block itself fails, a single layer that passes is enough.
        if (id != 0 && id != dim->medium && block_word_phase(word) != DIMENSION_PHASE_GAS) {
            found = true;
        } else {
            chunk_strata_t strata{};
            if (chunk_store_strata_get(dim->store, x, y, z, &strata))
                for (uint32_t r = 0; r < strata.count && !found; r++)
                    found = strata.runs[r].block != 0 && strata.runs[r].block != dim->medium &&
                            strata.runs[r].phase != DIMENSION_PHASE_GAS;
        }
        if (found)
            *out_y = y;
    }
    ws_edit_unlock();
    return found;
}

// Tries 16 columns, from two blocks below to one above the strike on each axis, and ignites the
// topmost hit in each.
static void _wx_strike_ignite(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    // Nothing burns in a dimension whose empty block does not feed fire.
    if (!(blocks_sim_flags(dimension_empty_get(dimension)) & BLOCK_SIM_FEEDS_FIRE))
        return;
    for (int32_t cz = z - 2; cz <= z + 1; cz++)
        for (int32_t cx = x - 2; cx <= x + 1; cx++) {
            int32_t hit = 0;
            // Looks from two cells above the strike to four below it, so neighbouring columns on a
            // slope are still reached.
            if (_wx_column_hit(dimension, cx, y + 2, cz, 7, &hit))
                world_service_block_ignite(dimension, cx, hit, cz, 0);
        }
}

// Broadcasts the event, then lights the fires. It takes the state lock itself, which is why
// collected strikes are only queued while that lock is held. True means the event was built,
// whether or not anything caught fire.
bool weather_service_strike(uint16_t dimension, double x, double y, double z, const float *color, float intensity)
{
    if (!g_wx.running.load())
        return false;
    // Running is read again under the lock, where shutdown clears it together with the network and
    // the tick.
    thread_mutex_lock(&g_wx.lock);
    const bool running = g_wx.running.load();
    const uint64_t tick = g_wx.last_tick;
    server_network_t *network = g_wx.network;
    thread_mutex_unlock(&g_wx.lock);
    if (!running)
        return false;
    packet_weather_event_t packet{};
    packet.dimension = dimension;
    packet.kind = 0;
    // Floor keeps negative places in their own block: -0.5 becomes -1, where a plain cast would
    // give 0.
    packet.x = (int32_t)std::floor(x);
    packet.y = (int32_t)std::floor(y);
    packet.z = (int32_t)std::floor(z);
    packet.red = color ? color[0] : 0.85f;
    packet.green = color ? color[1] : 0.9f;
    packet.blue = color ? color[2] : 1.0f;
    packet.intensity = intensity > 0.0f ? intensity : 1.0f;
    packet.tick = tick;
    uint8_t bytes[64];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof(bytes));
    if (!packet_weather_event_write(&buffer, &packet))
        return false;
    if (network && g_wx_ops->broadcast_reliable_dim)
        g_wx_ops->broadcast_reliable_dim(network, dimension, PACKET_WEATHER_EVENT, bytes, buffer.position);
    logger_log(LOG_DEBUG, WEATHER_TAG, "Lightning strike at (%d, %d, %d) in dim %u", packet.x, packet.y, packet.z,
               (unsigned)dimension);
    _wx_strike_ignite(dimension, packet.x, packet.y, packet.z);
    return true;
}

// Makes six attempts around the player. Each needs the player's climate, a passed chance and a
// solid or liquid hit; then all actions of the effect fire at that one cell.
static void _wx_actions_effect(const _wx_action_job_t *job, const weather_effect_t *fx, uint64_t seed)
{
    if (fx->action_count == 0 || !(fx->chance > 0.0f))
        return;
    uint64_t state = seed;
    for (int t = 0; t < 6; t++) {
        const int32_t x = (int32_t)std::floor(job->x) + rand_range_i32(&state, -24, 24);
        const int32_t z = (int32_t)std::floor(job->z) + rand_range_i32(&state, -24, 24);
        if (wx_climate_at_cell(job->dimension, wx_cell_of(x), wx_cell_of(z)) != (uint16_t)job->climate)
            continue;
        if (!(rand_next_float(&state) < fx->chance))
            continue;
        // Starts above the surface so that things standing over it are met first: a surface at 100
        // is scanned from 132 down to 69.
        const int32_t top = (int32_t)world_service_surface_y(job->dimension, x + 0.5, z + 0.5) + 32;
        int32_t hit = 0;
        if (!_wx_column_hit(job->dimension, x, top, z, 64, &hit))
            continue;
        for (uint32_t a = 0; a < fx->action_count; a++)
            world_service_action_fire(job->dimension, fx->actions[a], x, hit, z, nullptr, 255);
    }
}

// Must run without the state lock, because weather_service_strike takes it. Takes ownership of the
// jobs and frees them.
void wx_effects_run(wx_jobs_t *jobs)
{
    if (!jobs)
        return;
    for (const _wx_strike_job_t &s : jobs->strikes) {
        const double y = world_service_surface_y(s.dimension, s.x + 0.5, s.z + 0.5);
        weather_service_strike(s.dimension, s.x, y, s.z, s.color, s.intensity);
    }
    for (const _wx_action_job_t &job : jobs->actions) {
        // Checked again, since the dimension may have changed after the state lock was released.
        if (!_wx_has_map(job.dimension) || job.weather <= 0)
            continue;
        const weather_def_t *def = weather_def_by_id((uint16_t)job.weather);
        for (uint32_t e = 0; e < def->effect_count; e++)
            if (def->effects[e].type == WEATHER_EFFECT_ACTIONS)
                _wx_actions_effect(&job, &def->effects[e], (uint64_t)e ^ job.seed);
    }
    delete jobs;
}
