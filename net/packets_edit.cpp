// Edit, use and ground-item packets: codecs.
#include "net/packets_edit.h"

#include <cstring>

// Turns edit, use and ground-item packets into buffer bytes and back. A writer and its reader
// share no layout table: the wire format is simply the order of their calls, so a field added,
// moved or resized in one must change in the other in the same way. Single reads and writes are
// not checked; a failure is remembered in the buffer and shows up in the net_buffer_ok call that
// ends the work. Readers here zero the record before filling it, and those with rules about values
// set the buffer's failed flag themselves to refuse a payload.
static void _packets_edit_cell_write(net_buffer_t *buffer, int32_t x, int32_t y, int32_t z)
{
    net_buffer_write_i32(buffer, x);
    net_buffer_write_i32(buffer, y);
    net_buffer_write_i32(buffer, z);
}

// Reads the three coordinates in separate statements, which fixes their order as x, y, z; as
// arguments of one call they could be evaluated in any order.
static void _packets_edit_cell_read(net_buffer_t *buffer, int32_t *x, int32_t *y, int32_t *z)
{
    *x = net_buffer_read_i32(buffer);
    *y = net_buffer_read_i32(buffer);
    *z = net_buffer_read_i32(buffer);
}

// Sends one fixed sequence whatever the kind is, so fields that a kind does not use still take
// their place in the payload. Temperature goes before force here, unlike in the layer action.
bool packet_block_action_write(net_buffer_t *buffer, const packet_block_action_t *packet)
{
    // A null packet gives false without marking the buffer as failed, so a caller must look at the
    // result and not only at the buffer.
    if (!buffer || !packet)
        return false;
    net_buffer_write_u8(buffer, packet->kind);
    _packets_edit_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u16(buffer, packet->block);
    net_buffer_write_u8(buffer, packet->shape);
    net_buffer_write_u8(buffer, packet->orientation);
    net_buffer_write_u16(buffer, packet->paint);
    net_buffer_write_float(buffer, packet->temperature);
    net_buffer_write_u8(buffer, packet->force);
    net_buffer_write_u8(buffer, packet->hand);
    return net_buffer_ok(buffer);
}

// Mirrors packet_block_action_write call for call. No value is compared with a range here, so a
// true result says nothing about whether kind, shape or orientation is meaningful; that is left to
// the caller.
bool packet_block_action_read(net_buffer_t *buffer, packet_block_action_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Zeroing first means that no value from an earlier use of the record survives a read that
    // ends in failure.
    memset(packet, 0, sizeof *packet);
    packet->kind = net_buffer_read_u8(buffer);
    _packets_edit_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->block = net_buffer_read_u16(buffer);
    packet->shape = net_buffer_read_u8(buffer);
    packet->orientation = net_buffer_read_u8(buffer);
    packet->paint = net_buffer_read_u16(buffer);
    packet->temperature = net_buffer_read_float(buffer);
    packet->force = net_buffer_read_u8(buffer);
    packet->hand = net_buffer_read_u8(buffer);
    return net_buffer_ok(buffer);
}

// Close to the block action but not interchangeable with it: slot comes between the cell and the
// block, and force and strata_orientation come before the temperature.
bool packet_layer_action_write(net_buffer_t *buffer, const packet_layer_action_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u8(buffer, packet->kind);
    _packets_edit_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u8(buffer, packet->slot);
    net_buffer_write_u16(buffer, packet->block);
    net_buffer_write_u8(buffer, packet->phase);
    net_buffer_write_u8(buffer, packet->force);
    net_buffer_write_u8(buffer, packet->strata_orientation);
    net_buffer_write_float(buffer, packet->temperature);
    net_buffer_write_u8(buffer, packet->hand);
    return net_buffer_ok(buffer);
}

// Follows the order of packet_layer_action_write. Swapping two neighbouring u8 reads, such as
// phase and force, would still succeed and only mix up the values, so compare the order by eye
// after an edit.
bool packet_layer_action_read(net_buffer_t *buffer, packet_layer_action_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->kind = net_buffer_read_u8(buffer);
    _packets_edit_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->slot = net_buffer_read_u8(buffer);
    packet->block = net_buffer_read_u16(buffer);
    packet->phase = net_buffer_read_u8(buffer);
    packet->force = net_buffer_read_u8(buffer);
    packet->strata_orientation = net_buffer_read_u8(buffer);
    packet->temperature = net_buffer_read_float(buffer);
    packet->hand = net_buffer_read_u8(buffer);
    return net_buffer_ok(buffer);
}

// Starts directly with the cell, with no kind byte in front. The action is the only u16 among the
// single bytes that follow the cell.
bool packet_item_use_write(net_buffer_t *buffer, const packet_item_use_t *packet)
{
    if (!buffer || !packet)
        return false;
    _packets_edit_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u8(buffer, packet->face);
    net_buffer_write_u8(buffer, packet->hand);
    net_buffer_write_u8(buffer, packet->build_shape);
    net_buffer_write_u8(buffer, packet->aimed_slot);
    net_buffer_write_u16(buffer, packet->action);
    net_buffer_write_u8(buffer, packet->terminal);
    net_buffer_write_u8(buffer, packet->cut);
    return net_buffer_ok(buffer);
}

// Takes the fields in the order of packet_item_use_write; face, hand, build_shape and aimed_slot
// are passed on as received.
bool packet_item_use_read(net_buffer_t *buffer, packet_item_use_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    _packets_edit_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->face = net_buffer_read_u8(buffer);
    packet->hand = net_buffer_read_u8(buffer);
    packet->build_shape = net_buffer_read_u8(buffer);
    packet->aimed_slot = net_buffer_read_u8(buffer);
    packet->action = net_buffer_read_u16(buffer);
    packet->terminal = net_buffer_read_u8(buffer);
    packet->cut = net_buffer_read_u8(buffer);
    return net_buffer_ok(buffer);
}

// Sends the numeric fields first and the slot text last, so the numbers come at the same point in
// the sequence whatever the text holds.
bool packet_item_place_write(net_buffer_t *buffer, const packet_item_place_t *packet)
{
    if (!buffer || !packet)
        return false;
    _packets_edit_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u8(buffer, packet->face);
    net_buffer_write_u8(buffer, packet->hand);
    net_buffer_write_float(buffer, packet->aim_x);
    net_buffer_write_float(buffer, packet->aim_y);
    net_buffer_write_float(buffer, packet->aim_z);
    net_buffer_write_u8(buffer, packet->orientation);
    net_buffer_write_u32(buffer, packet->onto);
    net_buffer_write_u32(buffer, packet->count);
    packet_text_write(buffer, packet->slot, sizeof packet->slot);
    return net_buffer_ok(buffer);
}

// Reads the numbers and then the slot text. A count of 0 is not refused here, unlike in
// packet_item_spawn_read.
bool packet_item_place_read(net_buffer_t *buffer, packet_item_place_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    _packets_edit_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->face = net_buffer_read_u8(buffer);
    packet->hand = net_buffer_read_u8(buffer);
    packet->aim_x = net_buffer_read_float(buffer);
    packet->aim_y = net_buffer_read_float(buffer);
    packet->aim_z = net_buffer_read_float(buffer);
    packet->orientation = net_buffer_read_u8(buffer);
    packet->onto = net_buffer_read_u32(buffer);
    packet->count = net_buffer_read_u32(buffer);
    // The size of the destination array is passed along as the limit for the text.
    net_buffer_read_string(buffer, packet->slot, sizeof packet->slot);
    return net_buffer_ok(buffer);
}

bool packet_item_pickup_write(net_buffer_t *buffer, const packet_item_pickup_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->id);
    net_buffer_write_u32(buffer, packet->count);
    net_buffer_write_u8(buffer, packet->hand);
    return net_buffer_ok(buffer);
}

// Reads the id and count as sent but reduces the hand to one bit, so unlike
// packet_block_entity_interact_read it never refuses a packet because of its hand.
bool packet_item_pickup_read(net_buffer_t *buffer, packet_item_pickup_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->id = net_buffer_read_u32(buffer);
    packet->count = net_buffer_read_u32(buffer);
    // Only the lowest bit counts: 0 and 2 become 0, while 1, 3 and 255 become 1. The result can
    // therefore be used as one of two hands without a further check.
    packet->hand = net_buffer_read_u8(buffer) & 1;
    return net_buffer_ok(buffer);
}

// Writes a common head for every kind, then a tail that depends on the kind. It does not apply the
// reader's rules about kind, hand and empty texts, so a packet can be written successfully here
// and still be refused on arrival.
bool packet_block_entity_interact_write(net_buffer_t *buffer, const packet_block_entity_interact_t *packet)
{
    if (!buffer || !packet)
        return false;
    _packets_edit_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_u8(buffer, packet->kind);
    net_buffer_write_u16(buffer, packet->slot);
    net_buffer_write_u8(buffer, packet->hand);
    net_buffer_write_u32(buffer, packet->count);
    // The tail carries no marker of its own; the reader picks the same case from the kind byte in
    // the head. The cases of both switches must stay in step.
    switch (packet->kind) {
    case PACKET_INTERACT_TO_ENTITY:
    case PACKET_INTERACT_FROM_ENTITY:
        packet_text_write(buffer, packet->player_slot, sizeof packet->player_slot);
        break;
    case PACKET_INTERACT_ACTION:
        packet_text_write(buffer, packet->action, sizeof packet->action);
        packet_text_write(buffer, packet->argument, sizeof packet->argument);
        break;
    case PACKET_INTERACT_SHIFT:
        net_buffer_write_u16(buffer, packet->destination_slot);
        break;
    case PACKET_INTERACT_SPAWN:
        packet_text_write(buffer, packet->item, sizeof packet->item);
        break;
    // Shares destination_slot with the shift case, then adds a second cell for the other end of
    // the transfer.
    case PACKET_INTERACT_TRANSFER:
        net_buffer_write_u16(buffer, packet->destination_slot);
        _packets_edit_cell_write(buffer, packet->other_x, packet->other_y, packet->other_z);
        break;
    // Kinds without a case, such as PACKET_INTERACT_OPEN, consist of the head alone.
    default:
        break;
    }
    return net_buffer_ok(buffer);
}

// Reads the head, validates it, then reads the tail chosen by the kind. Fields belonging to other
// kinds stay zero from the memset, so they never hold leftovers.
bool packet_block_entity_interact_read(net_buffer_t *buffer, packet_block_entity_interact_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    _packets_edit_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->kind = net_buffer_read_u8(buffer);
    packet->slot = net_buffer_read_u16(buffer);
    packet->hand = net_buffer_read_u8(buffer);
    packet->count = net_buffer_read_u32(buffer);
    // Stops before the checks below, so that they judge only values that really came from the
    // payload.
    if (!net_buffer_ok(buffer))
        return false;
    // Hands 0 and 1 are valid for every kind, and 255 only when opening. So 255 with
    // PACKET_INTERACT_OPEN passes, 255 with PACKET_INTERACT_SHIFT is refused, and 2 is refused for
    // any kind.
    bool hand_ok = packet->hand <= 1 || (packet->hand == 255 && packet->kind == PACKET_INTERACT_OPEN);
    // PACKET_INTERACT_TRANSFER is the upper bound of the accepted kinds. A new kind numbered above
    // it is refused until this bound moves, and its tail needs a case in both switches.
    if (packet->kind > PACKET_INTERACT_TRANSFER || !hand_ok) {
        buffer->failed = 1;
        return false;
    }
    // Stays true for kinds without a required text; only the action and spawn cases can clear it.
    bool filled = true;
    switch (packet->kind) {
    case PACKET_INTERACT_TO_ENTITY:
    case PACKET_INTERACT_FROM_ENTITY:
        net_buffer_read_string(buffer, packet->player_slot, sizeof packet->player_slot);
        break;
    case PACKET_INTERACT_ACTION:
        net_buffer_read_string(buffer, packet->action, sizeof packet->action);
        net_buffer_read_string(buffer, packet->argument, sizeof packet->argument);
        // Both texts are required: an action "a" with an empty argument is refused just as an
        // empty action is.
        filled = packet->action[0] && packet->argument[0];
        break;
    case PACKET_INTERACT_SHIFT:
        packet->destination_slot = net_buffer_read_u16(buffer);
        break;
    case PACKET_INTERACT_SPAWN:
        net_buffer_read_string(buffer, packet->item, sizeof packet->item);
        filled = packet->item[0] != '\0';
        break;
    case PACKET_INTERACT_TRANSFER:
        packet->destination_slot = net_buffer_read_u16(buffer);
        _packets_edit_cell_read(buffer, &packet->other_x, &packet->other_y, &packet->other_z);
        break;
    default:
        break;
    }
    // An empty required text is turned into a buffer failure, so the result and the buffer's state
    // agree.
    if (net_buffer_ok(buffer) && !filled)
        buffer->failed = 1;
    return net_buffer_ok(buffer);
}

// Uses the chunk request's body unchanged, so a change to that layout changes this packet too.
bool packet_block_physics_query_write(net_buffer_t *buffer, const packet_chunk_request_t *packet)
{
    return packet_chunk_request_write(buffer, packet);
}

// Counterpart of the writer above, with the chunk request's reader deciding what is accepted.
bool packet_block_physics_query_read(net_buffer_t *buffer, packet_chunk_request_t *packet)
{
    return packet_chunk_request_read(buffer, packet);
}

// Writes the fixed fields first and the item state last, the order that packet_item_spawn_read
// depends on for its cleanup.
bool packet_item_spawn_write(net_buffer_t *buffer, const packet_item_spawn_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->id);
    net_buffer_write_u16(buffer, packet->dimension);
    _packets_edit_cell_write(buffer, packet->x, packet->y, packet->z);
    net_buffer_write_float(buffer, packet->offset_x);
    net_buffer_write_float(buffer, packet->offset_y);
    net_buffer_write_float(buffer, packet->offset_z);
    net_buffer_write_u8(buffer, packet->face);
    net_buffer_write_u8(buffer, packet->orientation);
    net_buffer_write_u16(buffer, packet->item);
    net_buffer_write_u32(buffer, packet->count);
    item_state_write(buffer, &packet->state, 0);
    return net_buffer_ok(buffer);
}

// Everything that can be refused without the state is settled before the state is read, so those
// early exits have nothing to free.
bool packet_item_spawn_read(net_buffer_t *buffer, packet_item_spawn_t *packet)
{
    if (!buffer || !packet)
        return false;
    // This overwrites the record without releasing anything, so a state still owned from an
    // earlier read has to be released beforehand.
    memset(packet, 0, sizeof *packet);
    packet->id = net_buffer_read_u32(buffer);
    packet->dimension = net_buffer_read_u16(buffer);
    _packets_edit_cell_read(buffer, &packet->x, &packet->y, &packet->z);
    packet->offset_x = net_buffer_read_float(buffer);
    packet->offset_y = net_buffer_read_float(buffer);
    packet->offset_z = net_buffer_read_float(buffer);
    packet->face = net_buffer_read_u8(buffer);
    packet->orientation = net_buffer_read_u8(buffer);
    packet->item = net_buffer_read_u16(buffer);
    packet->count = net_buffer_read_u32(buffer);
    // A spawned item must have a count of at least 1; zero is treated as a malformed payload.
    if (net_buffer_ok(buffer) && packet->count == 0)
        buffer->failed = 1;
    if (!net_buffer_ok(buffer))
        return false;
    // The state reader frees what it read when it fails.
    return item_state_read_wire(buffer, &packet->state);
}

bool packet_item_despawn_write(net_buffer_t *buffer, const packet_item_despawn_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->id);
    return net_buffer_ok(buffer);
}

// The id is the whole body, and whether such an item exists is not looked at here.
bool packet_item_despawn_read(net_buffer_t *buffer, packet_item_despawn_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->id = net_buffer_read_u32(buffer);
    return net_buffer_ok(buffer);
}

// Sends a dimension and a count, then that many entries. The dimension applies to the whole
// packet, as entries carry none.
bool packet_item_motion_write(net_buffer_t *buffer, const packet_item_motion_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Checked before the first write, so a refused packet adds no bytes. A count equal to the
    // limit is still accepted.
    if (packet->count > PACKET_ITEM_MOTION_MAX_ITEMS) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_u16(buffer, packet->count);
    for (uint32_t i = 0; i < packet->count; i++) {
        const packet_item_motion_entry_t *e = &packet->items[i];
        net_buffer_write_u32(buffer, e->id);
        _packets_edit_cell_write(buffer, e->x, e->y, e->z);
        net_buffer_write_float(buffer, e->offset_x);
        net_buffer_write_float(buffer, e->offset_y);
        net_buffer_write_float(buffer, e->offset_z);
        net_buffer_write_float(buffer, e->velocity_x);
        net_buffer_write_float(buffer, e->velocity_y);
        net_buffer_write_float(buffer, e->velocity_z);
    }
    return net_buffer_ok(buffer);
}

// Checks the count before using it as an index limit, then fills the entries in the writer's
// order.
bool packet_item_motion_read(net_buffer_t *buffer, packet_item_motion_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    uint16_t count = net_buffer_read_u16(buffer);
    // The count comes from the payload and items has a fixed capacity, so without this check the
    // loop below could write past the array.
    if (net_buffer_ok(buffer) && count > PACKET_ITEM_MOTION_MAX_ITEMS)
        buffer->failed = 1;
    if (!net_buffer_ok(buffer))
        return false;
    // Stored only once accepted, so a refused count leaves the record with 0 entries.
    packet->count = count;
    for (uint32_t i = 0; i < count; i++) {
        packet_item_motion_entry_t *e = &packet->items[i];
        e->id = net_buffer_read_u32(buffer);
        _packets_edit_cell_read(buffer, &e->x, &e->y, &e->z);
        e->offset_x = net_buffer_read_float(buffer);
        e->offset_y = net_buffer_read_float(buffer);
        e->offset_z = net_buffer_read_float(buffer);
        e->velocity_x = net_buffer_read_float(buffer);
        e->velocity_y = net_buffer_read_float(buffer);
        e->velocity_z = net_buffer_read_float(buffer);
    }
    // If the payload ends inside an entry, the result is false although count is already set, so
    // the entries may be used only after a true result.
    return net_buffer_ok(buffer);
}
