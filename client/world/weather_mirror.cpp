// Climate, weather and passing-event mirror: fixed caches with a linear scan,
// so the renderer's per-column climate lookups allocate nothing, and small
// queues that lose their oldest record rather than grow.
#include "client/world/weather_mirror.h"

#include <cmath>
#include <cstring>

#include "client/session/client_network.h"
#include "engine/logger.h"
#include "net/packets_conn.h"
#include "world/climate.h"
#include "world/dimensions.h"

// Keeps the climate ids, weather and passing events the server sent, so that other threads can
// look them up. A packet handler decodes into a local first and takes the session mutex just for
// the copy into net->weather; the lookups and polls take the same mutex. Climate and weather meet
// in client_network_weather_at, where a position's climate id picks the entry inside its weather
// blob. Wind, atmosphere and dimension packets bypass net->weather and go straight to the engine's
// per-dimension tables.
#define _NETCLIENT_TAG "NetClient"

void cl_weather_mirror_reset_locked(client_network_t *net)
{
    if (!net)
        return;
    // Zero is the empty state throughout: used 0 frees a slot, count 0 empties a queue, and the
    // stamp counter can restart at 0 because the slots that carried higher stamps are wiped with
    // it.
    memset(&net->weather, 0, sizeof net->weather);
    climate_state_reset();
    dimension_empty_reset();
}

// The slot a store takes: the first free one, the one holding the key, or the
// one stored longest ago when all are in use.
template <typename slot_t>
static slot_t *_slot_take(slot_t *slots, uint32_t count, uint16_t dimension, int32_t x, int32_t z)
{
    // The scan ends at the first free slot, so a slot holding the key must not sit behind a free
    // one. That holds because slots fill from the front and are freed together in the reset. The
    // caller holds the session mutex and passes a count above 0.
    slot_t *oldest = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        slot_t *slot = &slots[i];
        if (!slot->used || (slot->dimension == dimension && slot->x == x && slot->z == z))
            return slot;
        // Stamps 5, 3, 9 pick the second slot. Storing a key again gives it a new stamp, while a
        // lookup does not, so what leaves first is the data stored longest ago and not the least
        // read.
        if (!oldest || slot->stamp < oldest->stamp)
            oldest = slot;
    }
    return oldest;
}

void cl_climate_cells_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_climate_cells_t packet;
    if (!net || !reader || !packet_climate_cells_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    client_weather_mirror_t *mirror = &net->weather;
    client_climate_region_t *slot =
        _slot_take(mirror->regions, CLIENT_CLIMATE_SLOTS, packet.dimension, packet.x, packet.z);
    slot->used = 1;
    slot->dimension = packet.dimension;
    slot->x = packet.x;
    slot->z = packet.z;
    slot->stamp = ++mirror->stamp;
    memcpy(slot->climate, packet.cells, sizeof slot->climate);
    thread_mutex_unlock(&net->mutex);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Climate region (%d, %d) of dim %u cached", (int)packet.x, (int)packet.z,
               (unsigned)packet.dimension);
}

void cl_weather_state_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_weather_state_t packet;
    // The count bound protects slot->entries, which has room for PACKET_WEATHER_ENTRIES_MAX; a
    // larger count drops the whole packet instead of cutting it.
    if (!net || !reader || !packet_weather_state_read(reader, &packet) || packet.count > PACKET_WEATHER_ENTRIES_MAX)
        return;
    thread_mutex_lock(&net->mutex);
    client_weather_mirror_t *mirror = &net->weather;
    client_weather_blob_t *slot =
        _slot_take(mirror->blobs, CLIENT_WEATHER_SLOTS, packet.dimension, packet.site_x, packet.site_z);
    slot->used = 1;
    slot->dimension = packet.dimension;
    slot->x = packet.site_x;
    slot->z = packet.site_z;
    slot->stamp = ++mirror->stamp;
    slot->vapour_band = packet.vapour_band;
    slot->count = packet.count;
    for (uint16_t i = 0; i < packet.count; i++) {
        slot->entries[i].climate = packet.entries[i].climate;
        slot->entries[i].weather = packet.entries[i].weather;
        slot->entries[i].start_tick = packet.entries[i].start_tick;
        slot->entries[i].end_tick = packet.entries[i].next_change;
    }
    thread_mutex_unlock(&net->mutex);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Weather state for blob (%d, %d) of dim %u: %u entries", (int)packet.site_x,
               (int)packet.site_z, (unsigned)packet.dimension, (unsigned)packet.count);
}

// Appends to a bounded queue; a full one first drops its oldest record.
template <typename record_t>
static void _queue_push(record_t *queue, uint8_t *count, uint32_t capacity, const record_t &record)
{
    // With capacity 8 and 8 records queued, records 1 to 7 move to 0 to 6, the count becomes 7 and
    // the new record lands at index 7. The capacity must lie in 1 to 255, since the count is a
    // uint8_t. The caller holds the session mutex.
    if (*count >= capacity) {
        memmove(queue, queue + 1, (capacity - 1) * sizeof(record_t));
        *count = (uint8_t)(capacity - 1);
    }
    queue[(*count)++] = record;
}

// Takes from the front of a queue and closes the gap. With 5 queued and room for 3, records 0 to 2
// go to out, 3 and 4 move to the front and the count becomes 2. The count comes in as a pointer so
// that it is read after the mutex is taken.
template <typename record_t>
static uint32_t _queue_poll(client_network_t *net, record_t *queue, uint8_t *count, record_t *out, uint32_t capacity)
{
    if (!net || !out || capacity == 0)
        return 0;
    thread_mutex_lock(&net->mutex);
    uint32_t taken = *count < capacity ? *count : capacity;
    if (taken > 0) {
        memcpy(out, queue, taken * sizeof(record_t));
        memmove(queue, queue + taken, (*count - taken) * sizeof(record_t));
        *count = (uint8_t)(*count - taken);
    }
    thread_mutex_unlock(&net->mutex);
    return taken;
}

void cl_weather_event_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_weather_event_t packet;
    if (!net || !reader || !packet_weather_event_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    _queue_push(net->weather.events, &net->weather.event_count, CLIENT_WEATHER_EVENTS_MAX, packet);
    thread_mutex_unlock(&net->mutex);
}

void cl_player_action_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_action_t packet;
    if (!net || !reader || !packet_player_action_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    _queue_push(net->weather.actions, &net->weather.action_count, CLIENT_PLAYER_ACTIONS_MAX, packet);
    thread_mutex_unlock(&net->mutex);
}

void cl_sound_emit_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_sound_emit_t packet;
    if (!net || !reader || !packet_sound_emit_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    _queue_push(net->weather.sounds, &net->weather.sound_count, CLIENT_SOUND_EMITS_MAX, packet);
    thread_mutex_unlock(&net->mutex);
}

uint32_t client_network_weather_events_poll(client_network_t *net, packet_weather_event_t *out, uint32_t capacity)
{
    // net is tested here as well because the arguments already point into it; the test inside
    // _queue_poll would come too late.
    return net ? _queue_poll(net, net->weather.events, &net->weather.event_count, out, capacity) : 0;
}

uint32_t client_network_player_actions_poll(client_network_t *net, packet_player_action_t *out, uint32_t capacity)
{
    return net ? _queue_poll(net, net->weather.actions, &net->weather.action_count, out, capacity) : 0;
}

uint32_t client_network_sound_emits_poll(client_network_t *net, packet_sound_emit_t *out, uint32_t capacity)
{
    return net ? _queue_poll(net, net->weather.sounds, &net->weather.sound_count, out, capacity) : 0;
}

void cl_wind_override_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_wind_override_t packet;
    if (!net || !reader || !packet_wind_override_read(reader, &packet))
        return;
    // Both values are copied whether pinned or not; the two set flags tell them apart. They go to
    // the engine's table and not to net->weather, so the session mutex is not taken.
    climate_wind_override_t wind{};
    wind.speed_set = (packet.flags & PACKET_WIND_SPEED_PINNED) != 0;
    wind.speed = packet.speed;
    wind.direction_set = (packet.flags & PACKET_WIND_DIRECTION_PINNED) != 0;
    wind.direction = packet.direction;
    climate_wind_override_set(packet.dimension, &wind);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Wind override for dim %u: speed %s, direction %s", (unsigned)packet.dimension,
               wind.speed_set ? "pinned" : "derived", wind.direction_set ? "pinned" : "derived");
}

void cl_atmosphere_state_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_atmosphere_state_t packet;
    if (!net || !reader || !packet_atmosphere_state_read(reader, &packet))
        return;
    climate_atmosphere_t state{packet.pollution, packet.greenhouse};
    climate_atmosphere_set(packet.dimension, &state);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Atmosphere for dim %u: pollution %.3f, greenhouse %.3f", (unsigned)packet.dimension,
               (double)packet.pollution, (double)packet.greenhouse);
}

void cl_dimension_info_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_dimension_info_t packet;
    if (!net || !reader || !packet_dimension_info_read_alloc(reader, &packet))
        return;
    dimension_empty_set(packet.dimension, packet.empty_block);
    climate_weather_config_set(packet.dimension, packet.weather_cell_size);
    dimension_cycle_set(packet.dimension, packet.day_length, packet.year_length);
    dimension_key_set(packet.dimension, packet.name);
    dimension_config_set(packet.dimension, packet.definition ? packet.definition : "");
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Dimension %u empty_block: def %u, weather blob %u cells, day %u ticks, year %u days",
               (unsigned)packet.dimension, (unsigned)packet.empty_block,
               (unsigned)climate_weather_blob_cells(packet.dimension), (unsigned)packet.day_length,
               (unsigned)packet.year_length);
    // Releases what packet_dimension_info_read_alloc allocated, so nothing may use the packet's
    // fields after this.
    packet_dimension_info_free(&packet);
}

static int32_t _floor_div(int64_t value, int64_t divisor)
{
    // Division rounds toward zero, so a negative inexact quotient is lowered by one: -1 by 32
    // gives 0 with remainder -1 and becomes -1, while -64 by 32 is exact and stays -2. The divisor
    // must not be 0.
    int64_t q = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        q--;
    return (int32_t)q;
}

// Column of a world coordinate; far-out values are held inside the i32 range.
static int32_t _column_of(double value)
{
    // Columns are 64 units wide, and floor keeps them even across zero: 130 gives column 2, -0.5
    // gives -1 and not 0.
    double column = std::floor(value / 64.0);
    // Written as a negated comparison so that NaN, which fails it, also lands here. The clamps
    // matter because converting a double outside the int32_t range is undefined behaviour.
    if (!(column >= -2147483648.0))
        return INT32_MIN;
    if (column > 2147483647.0)
        return INT32_MAX;
    return (int32_t)column;
}

// Needs the session mutex and does not take it, so that client_network_weather_at can look up
// climate and weather in one locked stretch.
static uint16_t _climate_locked(client_network_t *net, uint16_t dimension, int32_t cx, int32_t cz)
{
    int32_t rx = _floor_div(cx, CLIENT_REGION_COLUMNS), rz = _floor_div(cz, CLIENT_REGION_COLUMNS);
    for (const client_climate_region_t &region : net->weather.regions) {
        if (!region.used || region.dimension != dimension || region.x != rx || region.z != rz)
            continue;
        // Offsets inside the region, 0 to 31 on each axis for negative columns too. Column (-1,
        // 33) lies in region (-1, 1) and gives (-1 + 32) + 32 * (33 - 32) = 63.
        int64_t index = ((int64_t)cx - (int64_t)CLIENT_REGION_COLUMNS * rx) +
                        (int64_t)CLIENT_REGION_COLUMNS * ((int64_t)cz - (int64_t)CLIENT_REGION_COLUMNS * rz);
        return region.climate[index];
    }
    return 0;
}

uint16_t client_network_climate_at(client_network_t *net, uint16_t dimension, double x, double z)
{
    if (!net)
        return 0;
    int32_t cx = _column_of(x), cz = _column_of(z);
    thread_mutex_lock(&net->mutex);
    uint16_t climate = _climate_locked(net, dimension, cx, cz);
    thread_mutex_unlock(&net->mutex);
    return climate;
}

bool client_network_vapour_band_get(client_network_t *net, uint16_t dimension, int32_t blob_x, int32_t blob_z,
                                    uint8_t *band)
{
    if (!net || !band)
        return false;
    bool found = false, none = false;
    thread_mutex_lock(&net->mutex);
    for (const client_weather_blob_t &blob : net->weather.blobs) {
        if (!blob.used || blob.dimension != dimension || blob.x != blob_x || blob.z != blob_z)
            continue;
        if (blob.vapour_band != PACKET_VAPOUR_BAND_NONE) {
            *band = blob.vapour_band;
            found = true;
            break;
        }
        none = true;
    }
    thread_mutex_unlock(&net->mutex);
    // Both outcomes answer false, so a caller that must tell a blob without a band from one not
    // cached has to preset *band to some other value.
    if (!found && none)
        *band = PACKET_VAPOUR_BAND_NONE;
    return found;
}

bool client_network_weather_at(client_network_t *net, uint16_t dimension, double x, double z, uint16_t *weather,
                               uint64_t *start, uint64_t *end)
{
    if (weather)
        *weather = 0;
    if (!net)
        return false;
    int32_t cx = _column_of(x), cz = _column_of(z);
    int32_t site_x = 0, site_z = 0;
    climate_weather_blob(dimension, cx, cz, &site_x, &site_z);
    bool found = false;
    thread_mutex_lock(&net->mutex);
    uint16_t climate = _climate_locked(net, dimension, cx, cz);
    for (const client_weather_blob_t &blob : net->weather.blobs) {
        if (!blob.used || blob.dimension != dimension || blob.x != site_x || blob.z != site_z)
            continue;
        // The first entry with the climate wins. Finding one answers true even if its weather is
        // 0, none active; without a match *start and *end keep what the caller put there.
        for (uint16_t i = 0; i < blob.count && !found; i++) {
            if (blob.entries[i].climate != climate)
                continue;
            if (weather)
                *weather = blob.entries[i].weather;
            if (start)
                *start = blob.entries[i].start_tick;
            if (end)
                *end = blob.entries[i].end_tick;
            found = true;
        }
        if (found)
            break;
    }
    thread_mutex_unlock(&net->mutex);
    return found;
}
