// Look-at: see lookat.h.
#include "client/control/lookat.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "client/control/raycast.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/items_mirror.h"
#include "client/world/world_mirror.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/renderer.h"
#include "world/chunk_cells.h"

// Turns the camera ray into one current target per frame and announces changes as events.
// lookat_update casts the ray through the block store first, then against players, then against
// items, each search bounded by the nearest hit so far, so the closest thing wins. The winner goes
// into g_lookat under g_lookat_lock, and its event goes out once the lock is released. Until
// lookat_init has registered the event types a target is still tracked, but _dispatch drops its
// events. lookat_update uses the item copy and the query throttle outside the lock, so it must
// stay on one thread.
#define _CONTROL_LOOKAT_TAG "LookAt"

struct _filter_t {
    uint16_t block[LOOKAT_FILTER_MAX];
    uint8_t phase[LOOKAT_FILTER_MAX];
    uint32_t count;
};

struct _lookat_state_t {
    uint32_t types[4]; // block, player, item, none
    uint8_t kind;
    lookat_block_event_t block;
    lookat_player_event_t player;
    lookat_item_event_t item;
    int32_t query_cell[3];
    uint64_t query_ms;
    uint64_t queries;
    // The world copy's items, refreshed only when they change.
    client_item_t *items;
    uint32_t item_count, item_capacity, item_generation;
};

// Guards the current target against the getters of other threads; never
// held across a dispatch or a session call.
static std::mutex g_lookat_lock;
static _lookat_state_t g_lookat = {{EVENTS_TYPE_INVALID, EVENTS_TYPE_INVALID, EVENTS_TYPE_INVALID,
                                    EVENTS_TYPE_INVALID},
                                   LOOKAT_NONE, {}, {}, {}, {INT32_MIN, INT32_MIN, INT32_MIN}, 0, 0,
                                   nullptr, 0, 0, 0};
static uint64_t (*g_lookat_clock)(void) = time_monotonic_ms_get;

// Indices into g_lookat.types; the order must match the names array in lookat_init.
enum { _EV_BLOCK, _EV_PLAYER, _EV_ITEM, _EV_NONE };

static void _dispatch(int which, const void *payload, uint64_t size)
{
    // An unregistered type makes the event a no-op, which covers the time before lookat_init and
    // after lookat_shutdown.
    uint32_t type = g_lookat.types[which];
    if (type != EVENTS_TYPE_INVALID)
        events_dispatch(type, payload, size);
}

bool lookat_init(void)
{
    if (!events_get())
        return false;
    static const char *const names[4] = {"lookat:block", "lookat:player", "lookat:item", "lookat:none"};
    bool ok = true;
    {
        std::lock_guard<std::mutex> guard(g_lookat_lock);
        for (int i = 0; i < 4; i++) {
            g_lookat.types[i] = events_type_register(names[i]);
            ok = ok && g_lookat.types[i] != EVENTS_TYPE_INVALID;
        }
        g_lookat.kind = LOOKAT_NONE;
        // INT32_MIN is a cell no ordinary aim reaches, so the first target is asked about at once,
        // whatever the clock reads.
        g_lookat.query_cell[0] = g_lookat.query_cell[1] = g_lookat.query_cell[2] = INT32_MIN;
        g_lookat.query_ms = 0;
    }
    if (!ok) {
        logger_log(LOG_WARN, _CONTROL_LOOKAT_TAG, "Failed to register look-at event types");
        return false;
    }
    logger_log(LOG_INFO, _CONTROL_LOOKAT_TAG, "Look-at ready (reach %.0fm)", (double)LOOKAT_REACH);
    return true;
}

void lookat_shutdown(void)
{
    std::lock_guard<std::mutex> guard(g_lookat_lock);
    g_lookat.kind = LOOKAT_NONE;
    memset(&g_lookat.block, 0, sizeof g_lookat.block);
    memset(&g_lookat.player, 0, sizeof g_lookat.player);
    memset(&g_lookat.item, 0, sizeof g_lookat.item);
    for (uint32_t &type : g_lookat.types)
        type = EVENTS_TYPE_INVALID;
    // Pointer, count, capacity and generation are zeroed together after the free, so that a later
    // lookat_update starts from an empty buffer instead of the freed one.
    client_items_free(g_lookat.items, g_lookat.item_count);
    g_lookat.items = nullptr;
    g_lookat.item_count = g_lookat.item_capacity = g_lookat.item_generation = 0;
}

void lookat_clear(void)
{
    // Remembers under the lock whether a target was set, so that repeated calls with nothing aimed
    // at stay silent. The event is sent unlocked, because a handler that calls a getter would
    // otherwise deadlock.
    bool was;
    {
        std::lock_guard<std::mutex> guard(g_lookat_lock);
        was = g_lookat.kind != LOOKAT_NONE;
        g_lookat.kind = LOOKAT_NONE;
    }
    if (was)
        _dispatch(_EV_NONE, nullptr, 0);
}

static void _filter_add(_filter_t *f, uint16_t block, uint8_t phase)
{
    // Duplicates are dropped because a gas can come in both as the matter at the eye and as a
    // species of the cell's mix, and the table holds only LOOKAT_FILTER_MAX pairs. A pair beyond
    // that is ignored.
    for (uint32_t i = 0; i < f->count; i++)
        if (f->block[i] == block && f->phase[i] == phase)
            return;
    if (f->count < LOOKAT_FILTER_MAX) {
        f->block[f->count] = block;
        f->phase[f->count] = phase;
        f->count++;
    }
}

// A run is a target unless it is the medium the eye is in.
static bool _lookat_target_material(uint16_t block, uint8_t phase, void *user)
{
    if (block == 0)
        return false;
    const _filter_t *f = (const _filter_t *)user;
    for (uint32_t i = 0; i < f->count; i++)
        if (f->block[i] == block && f->phase[i] == phase)
            return false;
    return true;
}

static void _physics_query(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    // A new cell is asked about at once, the same cell only after LOOKAT_QUERY_MS. With a query at
    // 1000 ms, a call at 1249 for that cell returns early and one at 1250 asks again; a different
    // cell at 1010 asks straight away and restarts the interval.
    uint64_t now = g_lookat_clock();
    if (x == g_lookat.query_cell[0] && y == g_lookat.query_cell[1] && z == g_lookat.query_cell[2] &&
        now - g_lookat.query_ms < LOOKAT_QUERY_MS)
        return;
    g_lookat.query_cell[0] = x, g_lookat.query_cell[1] = y, g_lookat.query_cell[2] = z;
    g_lookat.query_ms = now;
    g_lookat.queries++;
    client_network_block_physics_query(net, dimension, x, y, z);
}

void lookat_update(const float eye[3], const float direction[3], uint16_t dimension)
{
    client_network_t *net = client_network_get();
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    if (!ref || !ref->store) {
        if (ref)
            client_store_ref_release(ref);
        lookat_clear();
        return;
    }
    chunk_store_t *store = ref->store;
    _filter_t filter{};
    uint16_t eye_block = 0;
    uint8_t eye_phase = 0;
    // Only phases 1 and 2 around the eye are seen through. In any other phase the filter stays
    // empty, and the matter the eye is in can itself be hit.
    if (raycast_material_at(store, eye, &eye_block, &eye_phase) && (eye_phase == 1 || eye_phase == 2)) {
        _filter_add(&filter, eye_block, eye_phase);
        cell_gas_t gas;
        // For phase 2 the species of the cell's mix are added too, or the ray could stop at
        // another gas right at the eye.
        if (eye_phase == 2 &&
            chunk_store_gas_get(store, (int32_t)std::floor(eye[0]), (int32_t)std::floor(eye[1]),
                                (int32_t)std::floor(eye[2]), &gas))
            for (uint32_t i = 0; i < gas.count && i < CHUNK_GAS_SPECIES_MAX; i++)
                _filter_add(&filter, gas.species[i].block, 2);
    }
    raycast_hit_t hit;
    bool block_hit = raycast_blocks(store, eye, direction, LOOKAT_REACH, _lookat_target_material, &filter, &hit);
    client_store_ref_release(ref);
    float block_distance = block_hit && hit.distance < LOOKAT_REACH ? hit.distance : LOOKAT_REACH;

    bool player_wins = false, item_wins = false;
    lookat_player_event_t player{};
    lookat_item_event_t item{};
    // A zero direction would divide by zero below, so players and items are skipped and only the
    // block result counts.
    float length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    if (length > 1e-6f) {
        const float d[3] = {direction[0] / length, direction[1] / length, direction[2] / length};
        // Starting from the block's distance hides players behind it. With a block at 5.0, a
        // player at 6.0 is rejected, and one at 3.0 lowers best to 3.0 for those after it.
        float best = block_distance;
        client_player_t *players = nullptr;
        uint32_t count = client_network_players_get(net, &players);
        for (uint32_t i = 0; i < count; i++) {
            const client_player_t &p = players[i];
            if (p.dimension != dimension)
                continue;
            // The box is 0.6 wide and 1.8 high, with the position at the centre of its base: a
            // player at (10, 64, 10) spans 9.7 to 10.3 in x and z and 64 to 65.8 in y.
            const float lo[3] = {(float)(p.x - 0.3), (float)p.y, (float)(p.z - 0.3)};
            const float hi[3] = {(float)(p.x + 0.3), (float)(p.y + 1.8), (float)(p.z + 0.3)};
            float t = 0;
            if (raycast_aabb(eye, d, lo, hi, best, &t) && t < best) {
                best = t;
                player_wins = true;
                memcpy(player.uuid, p.uuid, 16);
                memcpy(player.name, p.name, sizeof player.name);
                player.name[sizeof player.name - 1] = 0;
                player.distance = t;
            }
        }
        mem_free(players);
        player_wins = player_wins && player.distance < block_distance;
        float limit = player_wins ? player.distance : block_distance;
        g_lookat.item_count = client_network_items_snapshot(net, &g_lookat.items, &g_lookat.item_capacity,
                                                            &g_lookat.item_generation, g_lookat.item_count);
        float best_item = limit;
        const client_item_t *chosen = nullptr;
        for (uint32_t i = 0; i < g_lookat.item_count; i++) {
            const client_item_t &it = g_lookat.items[i];
            if (it.dimension != dimension)
                continue;
            float lo[3], hi[3];
            if (!renderer_item_world_aabb_get(it.item, it.orientation, it.count, it.x, it.y, it.z, it.offset_x,
                                              it.offset_y, it.offset_z, lo, hi)) {
                // When no box is available for the item, a 0.44 cube takes its place, centred in x
                // and z and standing on the item's position.
                float cx = (float)it.x + it.offset_x, cy = (float)it.y + it.offset_y, cz = (float)it.z + it.offset_z;
                lo[0] = cx - 0.22f, lo[1] = cy, lo[2] = cz - 0.22f;
                hi[0] = cx + 0.22f, hi[1] = cy + 0.44f, hi[2] = cz + 0.22f;
            }
            float t = 0;
            if (raycast_aabb(eye, d, lo, hi, best_item, &t) && t < best_item) {
                best_item = t;
                chosen = &it;
            }
        }
        if (chosen) {
            item_wins = true;
            item.id = chosen->id;
            item.item = chosen->item;
            item.count = chosen->count;
            item.distance = best_item;
            item.x = chosen->x, item.y = chosen->y, item.z = chosen->z;
            item.spot = chosen->spot;
            item.orientation = chosen->orientation;
            item.state = chosen->state;
            // The payload belongs to the g_lookat.items copy, which a later frame may replace.
            // Keeping the pointer would let a getter on another thread reach freed memory, so only
            // the flag tells that there was one.
            if (item.state.payload) {
                item.state.payload = nullptr;
                item.state.flags |= ITEM_STATE_FLAG_PAYLOAD;
            }
        }
    }

    if (item_wins) {
        bool changed;
        {
            std::lock_guard<std::mutex> guard(g_lookat_lock);
            // Only the id decides whether to announce, but the whole record is stored every time,
            // so the getters see a changed count, state or position without a new event.
            changed = !(g_lookat.kind == LOOKAT_ITEM && g_lookat.item.id == item.id);
            g_lookat.kind = LOOKAT_ITEM;
            g_lookat.item = item;
        }
        if (changed)
            _dispatch(_EV_ITEM, &item, sizeof item);
        _physics_query(net, dimension, item.x, item.y, item.z);
    } else if (player_wins) {
        bool changed;
        {
            std::lock_guard<std::mutex> guard(g_lookat_lock);
            changed = !(g_lookat.kind == LOOKAT_PLAYER &&
                        uuid_equals((const uuid_t *)g_lookat.player.uuid, (const uuid_t *)player.uuid));
            if (changed) {
                g_lookat.kind = LOOKAT_PLAYER;
                g_lookat.player = player;
            } else {
                g_lookat.player.distance = player.distance;
            }
        }
        if (changed)
            _dispatch(_EV_PLAYER, &player, sizeof player);
    } else if (block_hit) {
        lookat_block_event_t block{};
        block.x = hit.x, block.y = hit.y, block.z = hit.z;
        block.block = hit.block;
        // The low 16 bits of the block word are the block id, so a word of 0x30005 gives 5.
        block.block_id = (uint16_t)(hit.block & 0xffff);
        block.dimension = dimension;
        block.face = (int8_t)hit.face;
        block.distance = block_distance;
        bool changed;
        {
            std::lock_guard<std::mutex> guard(g_lookat_lock);
            const lookat_block_event_t &cur = g_lookat.block;
            // The whole word is compared, not just the id, so a change of the matter within the
            // same cell is announced as well, as is a move to another face.
            changed = !(g_lookat.kind == LOOKAT_BLOCK && cur.x == block.x && cur.y == block.y && cur.z == block.z &&
                        cur.block == block.block && cur.face == block.face);
            if (changed) {
                g_lookat.kind = LOOKAT_BLOCK;
                g_lookat.block = block;
            } else {
                g_lookat.block.distance = block.distance;
            }
        }
        if (changed)
            _dispatch(_EV_BLOCK, &block, sizeof block);
        _physics_query(net, dimension, block.x, block.y, block.z);
    } else {
        lookat_clear();
    }
}

bool lookat_current_get(lookat_block_event_t *out)
{
    std::lock_guard<std::mutex> guard(g_lookat_lock);
    // On false, out is left untouched. The test and the copy share one lock, so the record can't
    // be half updated.
    if (g_lookat.kind != LOOKAT_BLOCK || !out)
        return false;
    *out = g_lookat.block;
    return true;
}

bool lookat_current_player_get(lookat_player_event_t *out)
{
    std::lock_guard<std::mutex> guard(g_lookat_lock);
    if (g_lookat.kind != LOOKAT_PLAYER || !out)
        return false;
    *out = g_lookat.player;
    return true;
}

bool lookat_current_item_get(lookat_item_event_t *out)
{
    std::lock_guard<std::mutex> guard(g_lookat_lock);
    if (g_lookat.kind != LOOKAT_ITEM || !out)
        return false;
    *out = g_lookat.item;
    return true;
}

uint8_t lookat_kind_get(void)
{
    std::lock_guard<std::mutex> guard(g_lookat_lock);
    return g_lookat.kind;
}

void lookat_clock_set(uint64_t (*now_ms)(void))
{
    g_lookat_clock = now_ms ? now_ms : time_monotonic_ms_get;
}

uint64_t lookat_query_count(void)
{
    return g_lookat.queries;
}
