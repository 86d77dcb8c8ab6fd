// Weather sync: what clients are told of climate and weather, and when, and
// the outbox through which every weather packet leaves the service: queued
// under the state lock, sent after it is released.
#include <cmath>
#include <cstring>

#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "server/program/server_network.h"
#include "server/world/climate_store.h"
#include "server/world/vapour_budget.h"
#include "server/world/ws_internal.h"
#include "server/world/wx_internal.h"

// A null target means broadcast. The bytes are copied into the queue, so callers can pass stack
// buffers. No lock is taken here: the caller must already hold g_wx.lock, the lock under which
// wx_outbox_flush swaps the queue out.
void wx_send(uint16_t type, const uint8_t *bytes, size_t size, const uint8_t *target)
{
    try {
        wx_out_t item{};
        item.type = type;
        item.broadcast = target ? 0 : 1;
        if (target)
            memcpy(item.uuid, target, 16);
        item.payload.assign(bytes, bytes + size);
        g_wx.outbox.push_back(std::move(item));
    } catch (...) {
        // Dropped: the next change or resync repairs the client's view.
    }
}

// Call without g_wx.lock held: the order here is send_lock first, then lock, and the reverse order
// could deadlock.
void wx_outbox_flush(void)
{
    if (!g_wx.running.load())
        return;
    // Held from before the swap until the last send, so two flushing threads cannot interleave
    // their batches and packets leave in the order they were queued.
    thread_mutex_lock(&g_wx.send_lock);
    std::vector<wx_out_t> items;
    thread_mutex_lock(&g_wx.lock);
    // The swap empties the outbox in one short step, so the state lock is not held during network
    // calls. Packets queued while this batch is being sent wait for the next flush.
    items.swap(g_wx.outbox);
    server_network_t *network = g_wx.network;
    thread_mutex_unlock(&g_wx.lock);
    for (const wx_out_t &item : items) {
        if (!network)
            continue;
        if (item.broadcast) {
            if (g_wx_ops->broadcast_reliable)
                g_wx_ops->broadcast_reliable(network, item.type, item.payload.data(), item.payload.size());
        } else if (g_wx_ops->send_reliable) {
            g_wx_ops->send_reliable(network, item.uuid, item.type, item.payload.data(), item.payload.size());
        }
    }
    thread_mutex_unlock(&g_wx.send_lock);
}

// rx and rz count regions, not cells. An unknown dimension or a region without ids queues nothing.
static void _wx_climate_cells_send(uint16_t dimension, int32_t rx, int32_t rz, const uint8_t *target)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    const uint16_t *ids =
        dim ? climate_store_region_get((climate_store_t *)dim->climate_store, dim->climate_map, rx, rz) : nullptr;
    if (!ids)
        return;
    packet_climate_cells_t packet{};
    packet.dimension = dimension;
    packet.x = rx;
    packet.z = rz;
    // Copies the packet's full cell array, so a region must hold at least that many ids.
    memcpy(packet.cells, ids, sizeof(packet.cells));
    uint8_t bytes[PACKET_CLIMATE_CELLS_SIZE + 16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof(bytes));
    if (packet_climate_cells_write(&buffer, &packet))
        wx_send(PACKET_CLIMATE_CELLS, bytes, buffer.position, target);
}

// Builds one entry per climate schedule of the blob, stopping at PACKET_WEATHER_ENTRIES_MAX. Every
// entry carries the tick of its next change, so a client can play the spell out until then.
void wx_weather_state_send(const weather_blob_t *blob, uint64_t tick, const uint8_t *target)
{
    packet_weather_state_t packet{};
    packet.dimension = blob->dimension;
    packet.site_x = blob->site_x;
    packet.site_z = blob->site_z;
    weather_vapour_t vp{};
    packet.vapour_band = weather_vapour_site_get(blob->dimension, blob->site_x, blob->site_z, &vp)
                             ? vp.band
                             : (uint8_t)PACKET_VAPOUR_BAND_NONE;
    for (uint64_t i = 0; i < blob->schedule_count && packet.count < PACKET_WEATHER_ENTRIES_MAX; i++) {
        const weather_schedule_t *s = &blob->schedules[i];
        packet_weather_entry_t &entry = packet.entries[packet.count++];
        entry.climate = (uint16_t)s->climate;
        const weather_entry_t *e = wx_sched_active(blob, s, tick);
        if (e) {
            entry.weather = (uint16_t)e->weather;
            entry.start_tick = e->start;
            entry.next_change = e->end;
        } else {
            // No spell is active: report weather 0 from now until the next spell. With tick 500 in
            // a gap and later spells starting at 800 and 1200, start_tick is 500 and next_change
            // 800; with no later spell it stays PACKET_WEATHER_NO_CHANGE.
            entry.weather = 0;
            entry.start_tick = tick;
            entry.next_change = PACKET_WEATHER_NO_CHANGE;
            // Taking the first later start as the nearest relies on the entries being sorted by
            // start.
            for (uint64_t k = 0; k < s->count; k++) {
                if (s->entries[k].start > tick) {
                    entry.next_change = s->entries[k].start;
                    break;
                }
            }
        }
    }
    // Sized by entry count: 3 entries give 64 + 96 = 160 bytes. If the packet does not fit, the
    // write fails and nothing is queued.
    std::vector<uint8_t> bytes(64 + (size_t)packet.count * 32);
    net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
    if (packet_weather_state_write(&buffer, &packet))
        wx_send(PACKET_WEATHER_STATE, bytes.data(), buffer.position, target);
}

// With no override set the packet still goes out with flags 0, so the receiver also learns that
// nothing is pinned.
void wx_wind_override_send(uint16_t dimension, const uint8_t *target)
{
    packet_wind_override_t packet{};
    packet.dimension = dimension;
    climate_wind_override_t wind{};
    if (climate_wind_override_get(dimension, &wind)) {
        // Speed and direction are pinned independently. Both values are copied either way, and the
        // flags tell which of them counts.
        packet.flags = (uint8_t)((wind.speed_set ? PACKET_WIND_SPEED_PINNED : 0u) |
                                 (wind.direction_set ? PACKET_WIND_DIRECTION_PINNED : 0u));
        packet.speed = wind.speed;
        packet.direction = wind.direction;
    }
    uint8_t bytes[64];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof(bytes));
    if (packet_wind_override_write(&buffer, &packet))
        wx_send(PACKET_WIND_OVERRIDE, bytes, buffer.position, target);
}

void wx_atmosphere_send(uint16_t dimension, const uint8_t *target)
{
    climate_atmosphere_t state{};
    if (!climate_atmosphere_get(dimension, &state))
        return;
    packet_atmosphere_state_t packet{dimension, state.pollution, state.greenhouse};
    uint8_t bytes[32];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof(bytes));
    if (packet_atmosphere_state_write(&buffer, &packet))
        wx_send(PACKET_ATMOSPHERE_STATE, bytes, buffer.position, target);
}

void wx_atmosphere_broadcast_changed(void)
{
    // The cap matters because d also indexes atmosphere_sent.
    const uint64_t count = g_service.dimension_count < CLIMATE_SLOTS ? g_service.dimension_count : CLIMATE_SLOTS;
    for (uint16_t d = 0; d < count; d++) {
        climate_atmosphere_t state{};
        if (!climate_atmosphere_get(d, &state))
            continue;
        climate_atmosphere_t &sent = g_wx.atmosphere_sent[d];
        // Compared with the last values broadcast, not the last seen, so slow drift adds up: at
        // 0.004 per call the third call reaches 0.012 and sends.
        if (std::fabs(state.pollution - sent.pollution) < 0.01f && std::fabs(state.greenhouse - sent.greenhouse) < 0.01f)
            continue;
        sent = state;
        wx_atmosphere_send(d, nullptr);
    }
}

// Queues everything one client needs around its position: the 3 by 3 climate regions, up to 25
// nearby weather blobs, then wind and atmosphere.
static void _wx_resync(const wx_client_t *client, int32_t cell_x, int32_t cell_z, uint64_t tick)
{
    for (int32_t dz = -1; dz <= 1; dz++)
        for (int32_t dx = -1; dx <= 1; dx++)
            _wx_climate_cells_send(client->dimension, client->region_x + dx, client->region_z + dz, client->uuid);
    wx_site_t sites[25];
    const size_t n = wx_blobs_around(client->dimension, cell_x, cell_z, sites, 25);
    for (size_t i = 0; i < n; i++) {
        weather_blob_t *blob = wx_blob_at_site(client->dimension, sites[i].x, sites[i].z, tick);
        if (blob)
            wx_weather_state_send(blob, tick, client->uuid);
    }
    wx_wind_override_send(client->dimension, client->uuid);
    wx_atmosphere_send(client->dimension, client->uuid);
}

// Compares the current player list with the tracked clients. New players and those who crossed a
// border get a full resync; those missing from the list are forgotten.
void wx_clients_sync(const server_player_info_t *players, uint64_t count, uint64_t tick)
{
    thread_mutex_lock(&g_wx.ready_lock);
    for (uint32_t r = 0; r < g_wx.ready_count; r++) {
        for (size_t i = 0; i < g_wx.clients.size(); i++) {
            if (memcmp(g_wx.clients[i].uuid, g_wx.ready[r], 16) == 0) {
                // Dropping the tracked record makes the player loop below treat this client as
                // new, which triggers the full resync. Order in the list does not matter, so the
                // last element fills the hole.
                g_wx.clients[i] = g_wx.clients.back();
                g_wx.clients.pop_back();
                break;
            }
        }
    }
    // Cleared before the lock is released, so a client queued under ready_lock meanwhile is not
    // wiped unread.
    g_wx.ready_count = 0;
    thread_mutex_unlock(&g_wx.ready_lock);

    // Marks are cleared here, set again for each listed player, and whatever stays unmarked is
    // removed at the end.
    for (wx_client_t &c : g_wx.clients)
        c.seen = 0;
    for (uint64_t p = 0; p < count; p++) {
        const server_player_info_t *player = &players[p];
        const int32_t cx = wx_cell_of(player->x), cz = wx_cell_of(player->z);
        wx_client_t now{};
        memcpy(now.uuid, player->uuid, 16);
        now.dimension = player->dimension;
        climate_weather_blob(player->dimension, cx, cz, &now.site_x, &now.site_z);
        now.region_x = climate_store_region_of(cx);
        now.region_z = climate_store_region_of(cz);
        now.seen = 1;
        // Points into g_wx.clients, so it must not be used after the push_back below, which may
        // move the elements.
        wx_client_t *tracked = nullptr;
        for (wx_client_t &c : g_wx.clients)
            if (memcmp(c.uuid, player->uuid, 16) == 0)
                tracked = &c;
        if (tracked) {
            // Moving within the same region and blob sends nothing; only a change of dimension,
            // region or blob site counts.
            const bool moved = tracked->dimension != now.dimension || tracked->region_x != now.region_x ||
                               tracked->region_z != now.region_z || tracked->site_x != now.site_x ||
                               tracked->site_z != now.site_z;
            *tracked = now;
            if (moved)
                _wx_resync(&now, cx, cz, tick);
            continue;
        }
        try {
            g_wx.clients.push_back(now);
        } catch (...) {
            // The player stays untracked and gets no resync now, so the next call finds them new
            // and tries again.
            continue;
        }
        _wx_resync(&now, cx, cz, tick);
    }
    // Compacts in place: kept never passes i, so no unread element is overwritten. A player who
    // leaves and returns in a later call is resynced as new.
    size_t kept = 0;
    for (size_t i = 0; i < g_wx.clients.size(); i++)
        if (g_wx.clients[i].seen)
            g_wx.clients[kept++] = g_wx.clients[i];
    g_wx.clients.resize(kept);
}
