// Cell, readout and structure packets: codecs.
#include "net/packets_cell.h"

#include <cstring>

// Converts cell, physics, field, structure and wire records to and from the bytes of a
// net_buffer_t. The stream carries no field tags, so a reader has to take the same fields in the
// same order and width as its writer put them. Public functions return false for a null argument
// and otherwise report through the buffer's failed flag, which the private helpers share, so the
// check at the end also covers nested parts. Readers zero the record before filling it, and its
// contents count only when they return true.
static void _packet_cell_write(net_buffer_t *buffer, int32_t x, int32_t y, int32_t z)
{
    net_buffer_write_i32(buffer, x);
    net_buffer_write_i32(buffer, y);
    net_buffer_write_i32(buffer, z);
}

// Takes the 12 bytes of _packet_cell_write. Separate statements fix the order x, y, z; three reads
// placed in one call's argument list would have no guaranteed order in C++.
static void _packet_cell_read(net_buffer_t *buffer, int32_t *x, int32_t *y, int32_t *z)
{
    *x = net_buffer_read_i32(buffer);
    *y = net_buffer_read_i32(buffer);
    *z = net_buffer_read_i32(buffer);
}

// An amount of 256 (a full cell) travels as 0.
static uint8_t _packet_amount_wire(uint16_t amount) { return (uint8_t)(amount & 0xFF); }
// Undoes _packet_amount_wire: 256 & 0xFF is 0 and comes back as 256, while 1 to 255 pass
// unchanged. Zero has no code of its own and would return as 256, so amounts must stay within 1 to
// 256.
static uint16_t _packet_amount_value(uint8_t wire) { return wire ? wire : 256; }

// Writes a count byte and then 8 bytes per entry, so a full list of 6 takes 49 bytes. Entries with
// status 0 are sent like the others; it is the reader that leaves them out.
static void _packet_statuses_write(net_buffer_t *buffer, uint8_t count, const status_entry_t *entries)
{
    // count is a by-value parameter, so lowering it bounds both the byte sent and the loop without
    // touching the caller's record. With 9 entries the wire says 6 and six entries follow.
    if (count > PACKET_STATUSES_MAX)
        count = PACKET_STATUSES_MAX;
    net_buffer_write_u8(buffer, count);
    for (uint32_t i = 0; i < count; i++) {
        net_buffer_write_u16(buffer, entries[i].status);
        net_buffer_write_u16(buffer, entries[i].block);
        net_buffer_write_float(buffer, entries[i].value);
    }
}

// Entries of status 0 are read and dropped; more than the record holds is
// refused rather than cut, so the rest of the packet stays in step.
static void _packet_statuses_read(net_buffer_t *buffer, uint8_t *count, status_entry_t *entries)
{
    *count = 0;
    uint8_t n = net_buffer_read_u8(buffer);
    // Raising the flag here also keeps the loop below from running, so entries cannot be indexed
    // past its PACKET_STATUSES_MAX slots.
    if (net_buffer_ok(buffer) && n > PACKET_STATUSES_MAX)
        buffer->failed = 1;
    for (uint32_t i = 0; i < n && net_buffer_ok(buffer); i++) {
        status_entry_t e;
        e.status = net_buffer_read_u16(buffer);
        e.block = net_buffer_read_u16(buffer);
        e.value = net_buffer_read_float(buffer);
        // Kept entries are packed to the front: statuses 5, 0, 9 give a count of 2 with 5 and 9 in
        // slots 0 and 1. The flag is tested again because the entry may have run out halfway, and
        // a partial one must not be counted.
        if (net_buffer_ok(buffer) && e.status != 0)
            entries[(*count)++] = e;
    }
}

// Writes 25 fixed bytes up to the temperature, then the status list, two single bytes, the strata,
// the vacuum byte and the gases. With all lists empty that is 31 bytes; with 6 statuses, 15 strata
// and 4 gases it is 25 + 49 + 2 + 61 + 1 + 17 = 155.
bool packet_block_update_write(net_buffer_t *buffer, const packet_block_update_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Tested before the first write, so a refused packet adds no bytes of its own. Too many
    // statuses are cut instead, in _packet_statuses_write, and do not fail the packet.
    if (packet->strata_count > PACKET_STRATA_MAX || packet->gas_count > PACKET_GASES_MAX) {
        buffer->failed = 1;
        return false;
    }
    _packet_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u16(buffer, packet->block);
    net_buffer_write_u8(buffer, packet->shape);
    net_buffer_write_u8(buffer, packet->orientation);
    net_buffer_write_u16(buffer, packet->paint);
    net_buffer_write_u8(buffer, _packet_amount_wire(packet->amount));
    net_buffer_write_u8(buffer, packet->phase);
    net_buffer_write_u8(buffer, packet->flags);
    net_buffer_write_float(buffer, packet->temperature);
    _packet_statuses_write(buffer, packet->status_count, packet->statuses);
    net_buffer_write_u8(buffer, packet->dynamics);
    net_buffer_write_u8(buffer, packet->fall);
    net_buffer_write_u8(buffer, packet->strata_count);
    // Each stratum takes 4 bytes, and its amount uses the same 256-as-0 form as the bottom run
    // above.
    for (uint32_t i = 0; i < packet->strata_count; i++) {
        net_buffer_write_u16(buffer, packet->strata[i].matter);
        net_buffer_write_u8(buffer, _packet_amount_wire(packet->strata[i].amount));
        net_buffer_write_u8(buffer, packet->strata[i].stratum);
    }
    net_buffer_write_u8(buffer, packet->vacuum);
    net_buffer_write_u8(buffer, packet->gas_count);
    for (uint32_t i = 0; i < packet->gas_count; i++) {
        net_buffer_write_u16(buffer, packet->gases[i].gas);
        net_buffer_write_u16(buffer, packet->gases[i].units);
    }
    return net_buffer_ok(buffer);
}

// Mirrors packet_block_update_write field by field. After a failure the later statements still
// execute, but the list loops stop and the final check returns false.
bool packet_block_update_read(net_buffer_t *buffer, packet_block_update_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->block = net_buffer_read_u16(buffer);
    packet->shape = net_buffer_read_u8(buffer);
    packet->orientation = net_buffer_read_u8(buffer);
    packet->paint = net_buffer_read_u16(buffer);
    packet->amount = _packet_amount_value(net_buffer_read_u8(buffer));
    packet->phase = net_buffer_read_u8(buffer);
    packet->flags = net_buffer_read_u8(buffer);
    packet->temperature = net_buffer_read_float(buffer);
    _packet_statuses_read(buffer, &packet->status_count, packet->statuses);
    packet->dynamics = net_buffer_read_u8(buffer);
    packet->fall = net_buffer_read_u8(buffer);
    uint8_t strata = net_buffer_read_u8(buffer);
    // The count goes into a local first, so a refused value never reaches strata_count, which
    // stays 0 from the memset.
    if (net_buffer_ok(buffer) && strata > PACKET_STRATA_MAX)
        buffer->failed = 1;
    for (uint32_t i = 0; i < strata && net_buffer_ok(buffer); i++) {
        packet->strata[i].matter = net_buffer_read_u16(buffer);
        packet->strata[i].amount = _packet_amount_value(net_buffer_read_u8(buffer));
        packet->strata[i].stratum = net_buffer_read_u8(buffer);
        // Raised one entry at a time, so the count matches the slots the loop has visited. A
        // truncated last entry is included, which is one reason to discard the record on a false
        // return.
        packet->strata_count = (uint8_t)(i + 1);
    }
    packet->vacuum = net_buffer_read_u8(buffer);
    uint8_t gases = net_buffer_read_u8(buffer);
    // Same rule as for the strata: a count above 4 fails the packet before a slot of gases is
    // touched.
    if (net_buffer_ok(buffer) && gases > PACKET_GASES_MAX)
        buffer->failed = 1;
    for (uint32_t i = 0; i < gases && net_buffer_ok(buffer); i++) {
        packet->gases[i].gas = net_buffer_read_u16(buffer);
        packet->gases[i].units = net_buffer_read_u16(buffer);
        packet->gas_count = (uint8_t)(i + 1);
    }
    return net_buffer_ok(buffer);
}

// A state of 0 sends a single byte. Any other state sends 51: three bytes, eight floats, the
// member count and the weak cell, which travels even when has_weak_point is 0.
static void _packet_kinetic_write(net_buffer_t *b, const packet_physics_kinetic_t *k)
{
    net_buffer_write_u8(b, k->state);
    if (!k->state)
        return;
    net_buffer_write_u8(b, k->axis);
    net_buffer_write_u8(b, k->has_weak_point);
    // The position in this list is the wire order. _packet_kinetic_read holds the same list as
    // pointers, so a float added, removed or moved here needs the same change there.
    const float values[] = {k->speed, k->torque, k->strength, k->load, k->own_torque, k->power, k->drive, k->load_share};
    for (float v : values)
        net_buffer_write_float(b, v);
    net_buffer_write_u32(b, k->members);
    _packet_cell_write(b, k->weak_x, k->weak_y, k->weak_z);
}

// Returns after the state byte when it is 0 and leaves the other fields as they were. It therefore
// relies on packet_block_physics_response_read having zeroed the whole record.
static void _packet_kinetic_read(net_buffer_t *b, packet_physics_kinetic_t *k)
{
    k->state = net_buffer_read_u8(b);
    if (!k->state)
        return;
    k->axis = net_buffer_read_u8(b);
    k->has_weak_point = net_buffer_read_u8(b);
    float *values[] = {&k->speed, &k->torque, &k->strength, &k->load, &k->own_torque, &k->power, &k->drive,
                       &k->load_share};
    for (float *v : values)
        *v = net_buffer_read_float(b);
    k->members = net_buffer_read_u32(b);
    _packet_cell_read(b, &k->weak_x, &k->weak_y, &k->weak_z);
}

// Flags of 0 mean the section is one byte long. Otherwise it takes 52 bytes plus 6 for each gas,
// 76 at most.
static void _packet_pipe_write(net_buffer_t *b, const packet_physics_pipe_t *p)
{
    net_buffer_write_u8(b, p->flags);
    if (!p->flags)
        return;
    net_buffer_write_u32(b, p->members);
    net_buffer_write_u32(b, p->volume);
    net_buffer_write_u16(b, p->liquid);
    net_buffer_write_u32(b, p->liquid_layers);
    // The clamped local serves as both the count sent and the loop bound, so the two agree and the
    // loop stays inside the array even if gas_count is too large.
    uint8_t gases = p->gas_count <= PACKET_GASES_MAX ? p->gas_count : PACKET_GASES_MAX;
    net_buffer_write_u8(b, gases);
    for (uint32_t i = 0; i < gases; i++) {
        net_buffer_write_u16(b, p->gases[i].gas);
        net_buffer_write_u32(b, p->gases[i].amount);
    }
    const float values[] = {p->temperature, p->pressure, p->surface, p->wall_limit, p->end_flow};
    for (float v : values)
        net_buffer_write_float(b, v);
    net_buffer_write_u32(b, p->open_ends);
    net_buffer_write_float(b, p->drive_pressure);
    net_buffer_write_float(b, p->drive_difference);
    net_buffer_write_float(b, p->drive_flow);
}

// Unlike the other list readers here, this one accepts any gas count and keeps what fits. Like the
// kinetic reader, it needs a zeroed record because it stops early on flags of 0.
static void _packet_pipe_read(net_buffer_t *b, packet_physics_pipe_t *p)
{
    p->flags = net_buffer_read_u8(b);
    if (!p->flags)
        return;
    p->members = net_buffer_read_u32(b);
    p->volume = net_buffer_read_u32(b);
    p->liquid = net_buffer_read_u16(b);
    p->liquid_layers = net_buffer_read_u32(b);
    uint8_t gases = net_buffer_read_u8(b);
    for (uint32_t i = 0; i < gases && net_buffer_ok(b); i++) {
        uint16_t gas = net_buffer_read_u16(b);
        uint32_t amount = net_buffer_read_u32(b);
        // Surplus gases are consumed but not stored, which keeps the floats behind them aligned.
        // With a count of 6, entries 4 and 5 use up 12 bytes and gas_count ends at 4.
        if (i < PACKET_GASES_MAX && net_buffer_ok(b)) {
            p->gases[i].gas = gas;
            p->gases[i].amount = amount;
            p->gas_count = (uint8_t)(i + 1);
        }
    }
    float *values[] = {&p->temperature, &p->pressure, &p->surface, &p->wall_limit, &p->end_flow};
    for (float *v : values)
        *v = net_buffer_read_float(b);
    p->open_ends = net_buffer_read_u32(b);
    p->drive_pressure = net_buffer_read_float(b);
    p->drive_difference = net_buffer_read_float(b);
    p->drive_flow = net_buffer_read_float(b);
}

// Flags of 0 send one byte and nothing more. Otherwise the section is 106 bytes plus 11 per wire,
// so at most 194 with 8 wires.
static void _packet_electric_write(net_buffer_t *b, const packet_physics_electric_t *e)
{
    net_buffer_write_u8(b, e->flags);
    if (!e->flags)
        return;
    net_buffer_write_u8(b, e->kind);
    net_buffer_write_u8(b, e->terminals);
    const float values[] = {e->v_dc,   e->v_ac,       e->i_dc,   e->i_ac,   e->out_v_dc, e->out_v_ac,
                            e->out_i_dc, e->out_i_ac, e->power,  e->heat,   e->resistance, e->emf,
                            e->supply, e->demand,     e->value,  e->charge, e->winding_temperature};
    // Stops the build if the number of floats changes. It cannot detect a changed order, and
    // _packet_electric_read has no such check, so both lists must be edited together.
    static_assert(sizeof values / sizeof values[0] == 17, "electric readout floats");
    for (float v : values)
        net_buffer_write_float(b, v);
    net_buffer_write_u8(b, e->logic_inputs);
    net_buffer_write_u8(b, e->logic_outputs);
    net_buffer_write_u16(b, e->decoder_first);
    net_buffer_write_u16(b, e->decoder_last);
    net_buffer_write_u64(b, e->logic_in);
    net_buffer_write_u64(b, e->logic_out);
    net_buffer_write_u64(b, e->logic_off);
    net_buffer_write_u32(b, e->circuit_nodes);
    // Extra wires are dropped rather than failing the packet, so the count sent stays within what
    // _packet_electric_read accepts.
    uint8_t wires = e->wire_count <= PACKET_PHYSICS_WIRES_MAX ? e->wire_count : PACKET_PHYSICS_WIRES_MAX;
    net_buffer_write_u8(b, wires);
    for (uint32_t i = 0; i < wires; i++) {
        net_buffer_write_u16(b, e->wires[i].item);
        net_buffer_write_u8(b, e->wires[i].strands);
        net_buffer_write_float(b, e->wires[i].current);
        net_buffer_write_float(b, e->wires[i].temperature);
    }
}

static void _packet_electric_read(net_buffer_t *b, packet_physics_electric_t *e)
{
    e->flags = net_buffer_read_u8(b);
    if (!e->flags)
        return;
    e->kind = net_buffer_read_u8(b);
    e->terminals = net_buffer_read_u8(b);
    float *values[] = {&e->v_dc,   &e->v_ac,       &e->i_dc,   &e->i_ac,   &e->out_v_dc, &e->out_v_ac,
                       &e->out_i_dc, &e->out_i_ac, &e->power,  &e->heat,   &e->resistance, &e->emf,
                       &e->supply, &e->demand,     &e->value,  &e->charge, &e->winding_temperature};
    for (float *v : values)
        *v = net_buffer_read_float(b);
    e->logic_inputs = net_buffer_read_u8(b);
    e->logic_outputs = net_buffer_read_u8(b);
    e->decoder_first = net_buffer_read_u16(b);
    e->decoder_last = net_buffer_read_u16(b);
    e->logic_in = net_buffer_read_u64(b);
    e->logic_out = net_buffer_read_u64(b);
    e->logic_off = net_buffer_read_u64(b);
    e->circuit_nodes = net_buffer_read_u32(b);
    uint8_t wires = net_buffer_read_u8(b);
    // A larger count fails the whole response, whereas surplus pipe gases are skipped. The raised
    // flag also keeps the loop from writing past wires[].
    if (net_buffer_ok(b) && wires > PACKET_PHYSICS_WIRES_MAX)
        b->failed = 1;
    for (uint32_t i = 0; i < wires && net_buffer_ok(b); i++) {
        e->wires[i].item = net_buffer_read_u16(b);
        e->wires[i].strands = net_buffer_read_u8(b);
        e->wires[i].current = net_buffer_read_float(b);
        e->wires[i].temperature = net_buffer_read_float(b);
        e->wire_count = (uint8_t)(i + 1);
    }
}

// Writes the fixed readout first, then the kinetic, pipe, electric and wall sections, then the
// tooltip. Each section starts with a byte that tells the reader whether its body follows, so
// absent ones cost one byte each and no offsets are needed.
bool packet_block_physics_response_write(net_buffer_t *buffer, const packet_block_physics_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    const packet_block_physics_response_t *p = packet;
    _packet_cell_write(buffer, p->x, p->y, p->z);
    net_buffer_write_u8(buffer, p->valid);
    net_buffer_write_u8(buffer, p->phase);
    net_buffer_write_u8(buffer, p->awake);
    net_buffer_write_u8(buffer, p->chunk_active);
    _packet_statuses_write(buffer, p->status_count, p->statuses);
    const float values[] = {p->temperature, p->pressure, p->mass, p->heat_capacity, p->latent_banked, p->latent_needed};
    for (float v : values)
        net_buffer_write_float(buffer, v);
    net_buffer_write_u8(buffer, p->support);
    net_buffer_write_u8(buffer, p->support_reach);
    _packet_kinetic_write(buffer, &p->kinetic);
    _packet_pipe_write(buffer, &p->pipe);
    _packet_electric_write(buffer, &p->electric);
    net_buffer_write_u8(buffer, p->wall.present);
    if (p->wall.present) {
        net_buffer_write_float(buffer, p->wall.load);
        net_buffer_write_float(buffer, p->wall.difference);
        net_buffer_write_float(buffer, p->wall.rating);
    }
    packet_text_write(buffer, p->tooltip, sizeof p->tooltip);
    return net_buffer_ok(buffer);
}

bool packet_block_physics_response_read(net_buffer_t *buffer, packet_block_physics_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    // More than tidiness: the section readers and the wall branch leave their fields alone when
    // the leading byte is 0, and those fields must then read as 0 instead of holding an earlier
    // response.
    memset(packet, 0, sizeof *packet);
    packet_block_physics_response_t *p = packet;
    _packet_cell_read(buffer, &p->x, &p->y, &p->z);
    p->valid = net_buffer_read_u8(buffer);
    p->phase = net_buffer_read_u8(buffer);
    p->awake = net_buffer_read_u8(buffer);
    p->chunk_active = net_buffer_read_u8(buffer);
    _packet_statuses_read(buffer, &p->status_count, p->statuses);
    float *values[] = {&p->temperature,   &p->pressure,      &p->mass,
                       &p->heat_capacity, &p->latent_banked, &p->latent_needed};
    for (float *v : values)
        *v = net_buffer_read_float(buffer);
    p->support = net_buffer_read_u8(buffer);
    p->support_reach = net_buffer_read_u8(buffer);
    _packet_kinetic_read(buffer, &p->kinetic);
    _packet_pipe_read(buffer, &p->pipe);
    _packet_electric_read(buffer, &p->electric);
    p->wall.present = net_buffer_read_u8(buffer);
    if (p->wall.present) {
        p->wall.load = net_buffer_read_float(buffer);
        p->wall.difference = net_buffer_read_float(buffer);
        p->wall.rating = net_buffer_read_float(buffer);
    }
    net_buffer_read_text(buffer, p->tooltip, sizeof p->tooltip);
    return net_buffer_ok(buffer);
}

// Sends the chunk position and mask, 20 bytes, then 8 bytes for each set bit in rising order. A
// mask of 0x5 sends bricks 0 and 2 and totals 36 bytes; a full mask totals 532.
bool packet_field_update_write(net_buffer_t *buffer, const packet_field_update_t *packet)
{
    if (!buffer || !packet)
        return false;
    _packet_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u64(buffer, packet->mask);
    for (int i = 0; i < PACKET_FIELD_BRICKS; i++) {
        // The constant must be 64 bits wide because i runs to 63; shifting a plain int that far is
        // undefined. The 64 bricks use up the mask exactly, so more bricks would need a wider one.
        if (packet->mask & (1ull << i)) {
            net_buffer_write_float(buffer, packet->air[i]);
            net_buffer_write_float(buffer, packet->wall[i]);
        }
    }
    return net_buffer_ok(buffer);
}

bool packet_field_update_read(net_buffer_t *buffer, packet_field_update_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->mask = net_buffer_read_u64(buffer);
    for (int i = 0; i < PACKET_FIELD_BRICKS; i++) {
        // The mask just read decides which pairs are present. Bricks outside it keep the 0 from
        // the memset, so a caller has to consult the mask to tell an absent brick from a value of
        // 0.
        if (packet->mask & (1ull << i)) {
            packet->air[i] = net_buffer_read_float(buffer);
            packet->wall[i] = net_buffer_read_float(buffer);
        }
    }
    return net_buffer_ok(buffer);
}

// Rotation and formed go out as stored; the reader is the side that brings them into range. The
// empty-name test comes before the first write, so a refusal adds no bytes.
bool packet_multiblock_state_write(net_buffer_t *buffer, const packet_multiblock_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    if (!packet->pattern[0]) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u16(buffer, packet->dimension);
    _packet_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u8(buffer, packet->rotation);
    net_buffer_write_u8(buffer, packet->formed);
    packet_text_write(buffer, packet->pattern, sizeof packet->pattern);
    return net_buffer_ok(buffer);
}

bool packet_multiblock_state_read(net_buffer_t *buffer, packet_multiblock_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    // Only the low two bits count, so a byte of 5 becomes rotation 1. Likewise any nonzero formed
    // byte becomes 1, which lets callers compare both fields directly.
    packet->rotation = net_buffer_read_u8(buffer) & 3;
    packet->formed = net_buffer_read_u8(buffer) ? 1 : 0;
    net_buffer_read_string(buffer, packet->pattern, sizeof packet->pattern);
    if (net_buffer_ok(buffer) && !packet->pattern[0])
        buffer->failed = 1;
    return net_buffer_ok(buffer);
}

// Writes 18 bytes and leaves the view bytes to the caller, who must append exactly length of them.
// A length of exactly 65536 is still accepted.
bool packet_block_entity_view_header_write(net_buffer_t *buffer, const packet_block_entity_view_header_t *packet)
{
    if (!buffer || !packet)
        return false;
    if (packet->length > PACKET_BLOCK_ENTITY_VIEW_MAX) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u16(buffer, packet->dimension);
    _packet_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u32(buffer, packet->length);
    return net_buffer_ok(buffer);
}

bool packet_block_entity_view_header_read(net_buffer_t *buffer, packet_block_entity_view_header_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->length = net_buffer_read_u32(buffer);
    // Checks the length against the bytes after the header, which is where the position now
    // stands. A refused length stays in the record, so test the return value before using it.
    if (net_buffer_ok(buffer) &&
        (packet->length > PACKET_BLOCK_ENTITY_VIEW_MAX || packet->length > net_buffer_remaining_get(buffer)))
        buffer->failed = 1;
    return net_buffer_ok(buffer);
}

bool packet_block_entity_used_write(net_buffer_t *buffer, const packet_block_entity_used_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    _packet_cell_write(buffer, packet->x, packet->y, packet->z);
    return net_buffer_ok(buffer);
}

bool packet_block_entity_used_read(net_buffer_t *buffer, packet_block_entity_used_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    return net_buffer_ok(buffer);
}

// Writes a 16-byte header; the caller follows it with count calls to packet_wire_write. Zero wires
// is a valid count.
bool packet_wire_chunk_header_write(net_buffer_t *buffer, const packet_wire_chunk_header_t *packet)
{
    if (!buffer || !packet)
        return false;
    if (packet->count > PACKET_WIRES_MAX) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u16(buffer, packet->dimension);
    _packet_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u16(buffer, packet->count);
    return net_buffer_ok(buffer);
}

bool packet_wire_chunk_header_read(net_buffer_t *buffer, packet_wire_chunk_header_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->count = net_buffer_read_u16(buffer);
    // The product is formed in 64 bits and compared with the bytes left, so a count the payload
    // cannot hold fails here and not midway through the wires. PACKET_WIRE_SIZE has to stay in
    // step with the 27 bytes packet_wire_write produces.
    if (net_buffer_ok(buffer) && (packet->count > PACKET_WIRES_MAX ||
                                  (uint64_t)packet->count * PACKET_WIRE_SIZE > net_buffer_remaining_get(buffer)))
        buffer->failed = 1;
    return net_buffer_ok(buffer);
}

// Writes both end points, the item and the strands: 6 * 4 + 2 + 1 = 27 bytes, the same for every
// wire. The header check on the count depends on that fixed size.
bool packet_wire_write(net_buffer_t *buffer, const packet_wire_t *packet)
{
    if (!buffer || !packet)
        return false;
    const float values[] = {packet->ax, packet->ay, packet->az, packet->bx, packet->by, packet->bz};
    for (float v : values)
        net_buffer_write_float(buffer, v);
    net_buffer_write_u16(buffer, packet->item);
    net_buffer_write_u8(buffer, packet->strands);
    return net_buffer_ok(buffer);
}

bool packet_wire_read(net_buffer_t *buffer, packet_wire_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    float *values[] = {&packet->ax, &packet->ay, &packet->az, &packet->bx, &packet->by, &packet->bz};
    for (float *v : values)
        *v = net_buffer_read_float(buffer);
    packet->item = net_buffer_read_u16(buffer);
    packet->strands = net_buffer_read_u8(buffer);
    return net_buffer_ok(buffer);
}

bool packet_wire_pending_write(net_buffer_t *buffer, const packet_wire_pending_t *packet)
{
    if (!buffer || !packet)
        return false;
    packet_wire_pending_t cleared{};
    // With set at 0 the zeroed local is sent in place of the packet, so leftover coordinates or
    // items do not travel. The length is 18 bytes either way.
    const packet_wire_pending_t *p = packet->set ? packet : &cleared;
    net_buffer_write_u8(buffer, p->set);
    net_buffer_write_u16(buffer, p->dimension);
    _packet_cell_write(buffer, p->x, p->y, p->z);
    net_buffer_write_u8(buffer, p->terminal);
    net_buffer_write_u16(buffer, p->item);
    return net_buffer_ok(buffer);
}

// Reads all 18 bytes before looking at set, so the position afterwards is the same for a cleared
// wire as for a pending one.
bool packet_wire_pending_read(net_buffer_t *buffer, packet_wire_pending_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->set = net_buffer_read_u8(buffer);
    packet->dimension = net_buffer_read_u16(buffer);
    _packet_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->terminal = net_buffer_read_u8(buffer);
    packet->item = net_buffer_read_u16(buffer);
    // A cleared wire means nothing beyond its flag, whatever the bytes said.
    if (!packet->set)
        memset(packet, 0, sizeof *packet);
    return net_buffer_ok(buffer);
}
