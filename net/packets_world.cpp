// Weather, sound and world-state packets: codecs.
#include "net/packets_world.h"

#include <cstring>

// Turns world-state packets into a flat run of fields in a network buffer and back again. Each
// packet type has a write and read pair, and the two must handle the same fields in the same order
// and width, because nothing in the stream names or separates them. Both halves return false on a
// null argument and otherwise answer with net_buffer_ok once the fields are done, so individual
// reads and writes go unchecked. Readers clear the whole struct before filling it. Only the
// weather state varies in length through a count, which both of its sides check against the array
// size.
bool packet_climate_cells_write(net_buffer_t *buffer, const packet_climate_cells_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->z);
    // The cell count is fixed and is not sent: 2 + 4 + 4 bytes of header plus 1024 cells of 2
    // bytes give 2058. Changing PACKET_CLIMATE_CELLS changes the wire format for both ends.
    for (int i = 0; i < PACKET_CLIMATE_CELLS; i++)
        net_buffer_write_u16(buffer, packet->cells[i]);
    return net_buffer_ok(buffer);
}

bool packet_climate_cells_read(net_buffer_t *buffer, packet_climate_cells_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    for (int i = 0; i < PACKET_CLIMATE_CELLS; i++)
        packet->cells[i] = net_buffer_read_u16(buffer);
    return net_buffer_ok(buffer);
}

bool packet_weather_state_write(net_buffer_t *buffer, const packet_weather_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Checked before the first field goes out, so a refused packet leaves no partial data behind.
    // A count of 64 passes and 65 is refused.
    if (packet->count > PACKET_WEATHER_ENTRIES_MAX) {
        // Marking the buffer as well as returning false lets code that tests the buffer later see
        // the refusal too.
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_i32(buffer, packet->site_x);
    net_buffer_write_i32(buffer, packet->site_z);
    net_buffer_write_u8(buffer, packet->vapour_band);
    net_buffer_write_u16(buffer, packet->count);
    // Each entry takes 2 + 2 + 8 + 8 = 20 bytes after a 13-byte header, so a full packet of 64
    // entries is 1293 bytes. Unused array slots are not sent.
    for (uint32_t i = 0; i < packet->count; i++) {
        const packet_weather_entry_t *e = &packet->entries[i];
        net_buffer_write_u16(buffer, e->climate);
        net_buffer_write_u16(buffer, e->weather);
        net_buffer_write_u64(buffer, e->start_tick);
        net_buffer_write_u64(buffer, e->next_change);
    }
    return net_buffer_ok(buffer);
}

bool packet_weather_state_read(net_buffer_t *buffer, packet_weather_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Clearing first means the early return below leaves count at zero and the entries blank.
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->site_x = net_buffer_read_i32(buffer);
    packet->site_z = net_buffer_read_i32(buffer);
    packet->vapour_band = net_buffer_read_u8(buffer);
    // Held in a local until it has been checked, so packet->count does not receive a refused
    // value.
    uint16_t count = net_buffer_read_u16(buffer);
    // The limit is applied just to a count that was really read. An excessive one fails the
    // buffer, and the next test then handles both cases with one return.
    if (net_buffer_ok(buffer) && count > PACKET_WEATHER_ENTRIES_MAX)
        buffer->failed = 1;
    if (!net_buffer_ok(buffer))
        return false;
    // From here count is at most 64, which keeps the loop inside entries. If an entry read fails
    // later, count stays set, so callers must go by the return value.
    packet->count = count;
    for (uint32_t i = 0; i < count; i++) {
        packet_weather_entry_t *e = &packet->entries[i];
        e->climate = net_buffer_read_u16(buffer);
        e->weather = net_buffer_read_u16(buffer);
        e->start_tick = net_buffer_read_u64(buffer);
        e->next_change = net_buffer_read_u64(buffer);
    }
    return net_buffer_ok(buffer);
}

// Fixed-length record. The kind byte goes out unchecked, and position, colour and intensity are
// sent whatever the kind is.
bool packet_weather_event_write(net_buffer_t *buffer, const packet_weather_event_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_u8(buffer, packet->kind);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->y);
    net_buffer_write_i32(buffer, packet->z);
    net_buffer_write_float(buffer, packet->red);
    net_buffer_write_float(buffer, packet->green);
    net_buffer_write_float(buffer, packet->blue);
    net_buffer_write_float(buffer, packet->intensity);
    net_buffer_write_u64(buffer, packet->tick);
    return net_buffer_ok(buffer);
}

// Reports whether the fields could be read, not whether they make sense: an unknown kind or an odd
// colour value still returns true.
bool packet_weather_event_read(net_buffer_t *buffer, packet_weather_event_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->kind = net_buffer_read_u8(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->y = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    packet->red = net_buffer_read_float(buffer);
    packet->green = net_buffer_read_float(buffer);
    packet->blue = net_buffer_read_float(buffer);
    packet->intensity = net_buffer_read_float(buffer);
    packet->tick = net_buffer_read_u64(buffer);
    return net_buffer_ok(buffer);
}

// Speed and direction are sent even when flags is 0 or pins just one of them, so the record keeps
// one length and the reader needs no branches.
bool packet_wind_override_write(net_buffer_t *buffer, const packet_wind_override_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_u8(buffer, packet->flags);
    net_buffer_write_float(buffer, packet->speed);
    net_buffer_write_float(buffer, packet->direction);
    return net_buffer_ok(buffer);
}

// Copies speed and direction regardless of flags, so the caller must look at the flag bits before
// using either value.
bool packet_wind_override_read(net_buffer_t *buffer, packet_wind_override_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->flags = net_buffer_read_u8(buffer);
    packet->speed = net_buffer_read_float(buffer);
    packet->direction = net_buffer_read_float(buffer);
    return net_buffer_ok(buffer);
}

// Both floats go out as given, with no range limit, unlike the volume in the sound packet.
bool packet_atmosphere_state_write(net_buffer_t *buffer, const packet_atmosphere_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_float(buffer, packet->pollution);
    net_buffer_write_float(buffer, packet->greenhouse);
    return net_buffer_ok(buffer);
}

bool packet_atmosphere_state_read(net_buffer_t *buffer, packet_atmosphere_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->pollution = net_buffer_read_float(buffer);
    packet->greenhouse = net_buffer_read_float(buffer);
    return net_buffer_ok(buffer);
}

// Not a number clamps to the low end: the peer gets a value it can use.
static float _packet_clamp(float value, float low, float high)
{
    // Written as a negated comparison because any comparison with NaN is false: the negation is
    // then true and low is returned. With `value < low` a NaN would pass both tests and come out
    // unchanged.
    if (!(value >= low))
        return low;
    if (value > high)
        return high;
    return value;
}

bool packet_sound_emit_write(net_buffer_t *buffer, const packet_sound_emit_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_double(buffer, packet->x);
    net_buffer_write_double(buffer, packet->y);
    net_buffer_write_double(buffer, packet->z);
    net_buffer_write_float(buffer, _packet_clamp(packet->volume, 0.0f, 1.0f));
    // Distances have a lower bound only. A NaN also fails the comparison and becomes 0, and the
    // two distances are not checked against each other.
    net_buffer_write_float(buffer, packet->reference_distance >= 0.0f ? packet->reference_distance : 0.0f);
    net_buffer_write_float(buffer, packet->max_distance >= 0.0f ? packet->max_distance : 0.0f);
    // sizeof gives the full array size here, 128 and then 32, because the fields are arrays. It
    // would give a pointer's size if they became pointers.
    packet_text_write(buffer, packet->sound, sizeof packet->sound);
    packet_text_write(buffer, packet->channel, sizeof packet->channel);
    return net_buffer_ok(buffer);
}

// Does not repeat the writer's clamping: a volume of 1.7 is already 1.0 in the stream, and what
// arrives is stored as it is.
bool packet_sound_emit_read(net_buffer_t *buffer, packet_sound_emit_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->x = net_buffer_read_double(buffer);
    packet->y = net_buffer_read_double(buffer);
    packet->z = net_buffer_read_double(buffer);
    packet->volume = net_buffer_read_float(buffer);
    packet->reference_distance = net_buffer_read_float(buffer);
    packet->max_distance = net_buffer_read_float(buffer);
    net_buffer_read_string(buffer, packet->sound, sizeof packet->sound);
    net_buffer_read_string(buffer, packet->channel, sizeof packet->channel);
    return net_buffer_ok(buffer);
}

// Three floats and no dimension, unlike the other packets here.
bool packet_player_impulse_write(net_buffer_t *buffer, const packet_player_impulse_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_float(buffer, packet->x);
    net_buffer_write_float(buffer, packet->y);
    net_buffer_write_float(buffer, packet->z);
    return net_buffer_ok(buffer);
}

bool packet_player_impulse_read(net_buffer_t *buffer, packet_player_impulse_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->x = net_buffer_read_float(buffer);
    packet->y = net_buffer_read_float(buffer);
    packet->z = net_buffer_read_float(buffer);
    return net_buffer_ok(buffer);
}

bool packet_player_action_write(net_buffer_t *buffer, const packet_player_action_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_u8(buffer, packet->kind);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->y);
    net_buffer_write_i32(buffer, packet->z);
    net_buffer_write_u16(buffer, packet->value);
    return net_buffer_ok(buffer);
}

// The kind is stored as a raw byte without a check against the PACKET_PLAYER_ACTION values, so a
// switch on it needs a default case.
bool packet_player_action_read(net_buffer_t *buffer, packet_player_action_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->kind = net_buffer_read_u8(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->y = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    packet->value = net_buffer_read_u16(buffer);
    return net_buffer_ok(buffer);
}
