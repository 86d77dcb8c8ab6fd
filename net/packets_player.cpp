// Player packets: codecs for movement, players, inventories, chat, commands
// and discovery.
#include "net/packets_player.h"

#include <cstring>

#include "engine/platform.h"

// Turns player, inventory, chat, command and discovery packets into bytes and back, as pairs of
// writers and readers that must handle the same fields in the same order, because the bytes carry
// no field names. Most functions refuse a null pointer, run their field calls without checking
// each one, and return the buffer's state at the end, so one failure anywhere decides the result.
// Checks on content also report by setting the buffer's failed flag. Inventories, command
// responses and command manifests hold allocated data after a successful read and have matching
// free functions; the other packets are plain values.
bool packet_player_move_write(net_buffer_t *buffer, const packet_player_move_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_double(buffer, packet->x);
    net_buffer_write_double(buffer, packet->y);
    net_buffer_write_double(buffer, packet->z);
    // From here on the fields are narrower: three doubles take 24 bytes, five floats 20, and the
    // dimension, flags and sequence 2 + 1 + 4, which gives the 51 bytes of the body.
    net_buffer_write_float(buffer, packet->velocity_x);
    net_buffer_write_float(buffer, packet->velocity_y);
    net_buffer_write_float(buffer, packet->velocity_z);
    net_buffer_write_float(buffer, packet->yaw);
    net_buffer_write_float(buffer, packet->pitch);
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_u8(buffer, packet->flags);
    net_buffer_write_u32(buffer, packet->sequence);
    return net_buffer_ok(buffer);
}

// Clears the packet, then reads the fields in the writer's order. Values are taken as they come:
// no range check is made here on position, angles, dimension or flags, so a caller that needs
// limits must apply them. After a false return the packet may be partly filled and should not be
// used.
bool packet_player_move_read(net_buffer_t *buffer, packet_player_move_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->x = net_buffer_read_double(buffer);
    packet->y = net_buffer_read_double(buffer);
    packet->z = net_buffer_read_double(buffer);
    packet->velocity_x = net_buffer_read_float(buffer);
    packet->velocity_y = net_buffer_read_float(buffer);
    packet->velocity_z = net_buffer_read_float(buffer);
    packet->yaw = net_buffer_read_float(buffer);
    packet->pitch = net_buffer_read_float(buffer);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->flags = net_buffer_read_u8(buffer);
    packet->sequence = net_buffer_read_u32(buffer);
    return net_buffer_ok(buffer);
}

bool packet_player_state_write(net_buffer_t *buffer, const packet_player_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_bytes(buffer, packet->uuid, 16);
    // The move body is written by its own codec, so a field added there changes this packet too.
    // With the 16 uuid bytes before it, the body ends at byte 67.
    return packet_player_move_write(buffer, &packet->move);
}

bool packet_player_state_read(net_buffer_t *buffer, packet_player_state_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_bytes(buffer, packet->uuid, 16);
    // This clears packet->move a second time, which is harmless because nothing has been read into
    // it yet. Its return value also covers the uuid, since it reports the state of the whole
    // buffer.
    return packet_player_move_read(buffer, &packet->move);
}

bool packet_player_join_write(net_buffer_t *buffer, const packet_player_join_t *packet)
{
    if (!buffer || !packet)
        return false;
    // The uuid travels as exactly 16 raw bytes with no length before it, so the reader must use
    // the same constant.
    net_buffer_write_bytes(buffer, packet->uuid, 16);
    packet_text_write(buffer, packet->name, sizeof packet->name);
    net_buffer_write_double(buffer, packet->x);
    net_buffer_write_double(buffer, packet->y);
    net_buffer_write_double(buffer, packet->z);
    net_buffer_write_float(buffer, packet->yaw);
    net_buffer_write_float(buffer, packet->pitch);
    net_buffer_write_u16(buffer, packet->dimension);
    return net_buffer_ok(buffer);
}

bool packet_player_join_read(net_buffer_t *buffer, packet_player_join_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_bytes(buffer, packet->uuid, 16);
    // Names go through net_buffer_read_text, the call used here for the fields the header marks as
    // truncating; slot ids, item ids and command lines go through net_buffer_read_string instead.
    net_buffer_read_text(buffer, packet->name, sizeof packet->name);
    packet->x = net_buffer_read_double(buffer);
    packet->y = net_buffer_read_double(buffer);
    packet->z = net_buffer_read_double(buffer);
    packet->yaw = net_buffer_read_float(buffer);
    packet->pitch = net_buffer_read_float(buffer);
    packet->dimension = net_buffer_read_u16(buffer);
    return net_buffer_ok(buffer);
}

bool packet_player_leave_write(net_buffer_t *buffer, const packet_player_leave_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_bytes(buffer, packet->uuid, 16);
    return net_buffer_ok(buffer);
}

bool packet_player_leave_read(net_buffer_t *buffer, packet_player_leave_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_bytes(buffer, packet->uuid, 16);
    return net_buffer_ok(buffer);
}

// Sends the uuid as the key and only the new name; the old name is not part of the packet.
bool packet_player_rename_write(net_buffer_t *buffer, const packet_player_rename_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_bytes(buffer, packet->uuid, 16);
    packet_text_write(buffer, packet->name, sizeof packet->name);
    return net_buffer_ok(buffer);
}

bool packet_player_rename_read(net_buffer_t *buffer, packet_player_rename_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_bytes(buffer, packet->uuid, 16);
    net_buffer_read_text(buffer, packet->name, sizeof packet->name);
    return net_buffer_ok(buffer);
}

// Writes a count byte and then that many slots. The count is limited before it is sent, so the
// number announced and the number of slots written agree.
bool packet_player_inventory_write(net_buffer_t *buffer, const packet_player_inventory_t *packet)
{
    if (!buffer || !packet)
        return false;
    // A count of 200 is sent as 128 and the later slots are dropped without an error. This also
    // keeps the loop inside the slots array, which a uint8_t count could otherwise overrun.
    uint8_t count = packet->count <= PACKET_INVENTORY_SLOTS_MAX ? packet->count : PACKET_INVENTORY_SLOTS_MAX;
    net_buffer_write_u8(buffer, count);
    // The loop stops at the first failure, so no further item states are serialised into a buffer
    // whose result is already false.
    for (uint32_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        const packet_inventory_slot_t *s = &packet->slots[i];
        packet_text_write(buffer, s->slot, sizeof s->slot);
        packet_text_write(buffer, s->item, sizeof s->item);
        net_buffer_write_u32(buffer, s->count);
        item_state_write(buffer, &s->state, 0);
    }
    return net_buffer_ok(buffer);
}

// Releases the item states of a packet that was zeroed or filled by the reader; one with
// uninitialised slots must not be passed, because every slot is visited. The slot texts and counts
// are left as they were, and only the packet's own count is reset.
void packet_player_inventory_free(packet_player_inventory_t *packet)
{
    if (!packet)
        return;
    // Goes through all 128 slots rather than the first packet->count, so a state that was only
    // begun when a read failed is released as well.
    for (uint32_t i = 0; i < PACKET_INVENTORY_SLOTS_MAX; i++)
        item_state_free(&packet->slots[i].state);
    packet->count = 0;
}

// Reads a count byte and that many slots, and either hands over a complete inventory or leaves the
// packet zeroed. The packet must not still own states from an earlier read: the opening memset
// would overwrite them without freeing. The struct is large, over 20 KB for the slot texts and
// counts alone (128 × 164 bytes), which matters when choosing where to keep it.
bool packet_player_inventory_read(net_buffer_t *buffer, packet_player_inventory_t *packet)
{
    if (!buffer || !packet)
        return false;
    // The cleanup on failure depends on this: it frees all slots, including those never reached,
    // so their states must be zero rather than leftover memory.
    memset(packet, 0, sizeof *packet);
    uint8_t count = net_buffer_read_u8(buffer);
    // A count of 129 or more marks the buffer failed, which keeps the loop from starting and so
    // from indexing past the array. Unlike the writer, the reader does not cut the count down,
    // since the remaining slots would stay unread in the buffer.
    if (net_buffer_ok(buffer) && count > PACKET_INVENTORY_SLOTS_MAX)
        buffer->failed = 1;
    for (uint32_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        packet_inventory_slot_t *s = &packet->slots[i];
        net_buffer_read_string(buffer, s->slot, sizeof s->slot);
        net_buffer_read_string(buffer, s->item, sizeof s->item);
        s->count = net_buffer_read_u32(buffer);
        // The state is parsed only when the texts and count before it arrived intact; otherwise it
        // stays zeroed.
        if (net_buffer_ok(buffer))
            item_state_read_wire(buffer, &s->state);
        // Kept up to date per slot, so after the last pass it equals the count byte: three slots
        // give 1, 2, then 3.
        packet->count = (uint8_t)(i + 1);
    }
    if (!net_buffer_ok(buffer)) {
        // States from slots that were read before the failure are already allocated. They must be
        // freed before the memset below erases the only pointers to them.
        packet_player_inventory_free(packet);
        memset(packet, 0, sizeof *packet);
        return false;
    }
    return true;
}

bool packet_inventory_set_write(net_buffer_t *buffer, const packet_inventory_set_t *packet)
{
    if (!buffer || !packet)
        return false;
    packet_text_write(buffer, packet->slot, sizeof packet->slot);
    packet_text_write(buffer, packet->item, sizeof packet->item);
    net_buffer_write_u32(buffer, packet->count);
    return net_buffer_ok(buffer);
}

// Adds no check for empty texts or a zero count, unlike the slot move reader below, so the caller
// has to interpret those values.
bool packet_inventory_set_read(net_buffer_t *buffer, packet_inventory_set_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_string(buffer, packet->slot, sizeof packet->slot);
    net_buffer_read_string(buffer, packet->item, sizeof packet->item);
    packet->count = net_buffer_read_u32(buffer);
    return net_buffer_ok(buffer);
}

bool packet_slot_move_write(net_buffer_t *buffer, const packet_slot_move_t *packet)
{
    if (!buffer || !packet)
        return false;
    packet_text_write(buffer, packet->from, sizeof packet->from);
    packet_text_write(buffer, packet->to, sizeof packet->to);
    net_buffer_write_u32(buffer, packet->count);
    return net_buffer_ok(buffer);
}

bool packet_slot_move_read(net_buffer_t *buffer, packet_slot_move_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_string(buffer, packet->from, sizeof packet->from);
    net_buffer_read_string(buffer, packet->to, sizeof packet->to);
    packet->count = net_buffer_read_u32(buffer);
    // The texts are examined only if reading succeeded. An empty id on either side then fails the
    // buffer, so the caller sees the same false as for a short packet. The writer makes no such
    // check, and a count of 0 passes.
    if (net_buffer_ok(buffer) && (!packet->from[0] || !packet->to[0]))
        buffer->failed = 1;
    return net_buffer_ok(buffer);
}

bool packet_godmode_write(net_buffer_t *buffer, const packet_godmode_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u8(buffer, packet->on);
    return net_buffer_ok(buffer);
}

bool packet_godmode_read(net_buffer_t *buffer, packet_godmode_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    // The byte is stored unchanged, so values other than 0 and 1 reach the caller.
    packet->on = net_buffer_read_u8(buffer);
    return net_buffer_ok(buffer);
}

bool packet_message_write(net_buffer_t *buffer, const packet_message_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u8(buffer, packet->kind);
    packet_text_write(buffer, packet->name, sizeof packet->name);
    packet_text_write(buffer, packet->text, sizeof packet->text);
    return net_buffer_ok(buffer);
}

bool packet_message_read(net_buffer_t *buffer, packet_message_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    // The kind is not compared with the PACKET_MESSAGE constants; an unknown value is left to the
    // caller.
    packet->kind = net_buffer_read_u8(buffer);
    net_buffer_read_text(buffer, packet->name, sizeof packet->name);
    net_buffer_read_text(buffer, packet->text, sizeof packet->text);
    return net_buffer_ok(buffer);
}

bool packet_use_failed_write(net_buffer_t *buffer, const packet_use_failed_t *packet)
{
    if (!buffer || !packet)
        return false;
    packet_text_write(buffer, packet->reason, sizeof packet->reason);
    net_buffer_write_u8(buffer, packet->notice);
    return net_buffer_ok(buffer);
}

bool packet_use_failed_read(net_buffer_t *buffer, packet_use_failed_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    net_buffer_read_text(buffer, packet->reason, sizeof packet->reason);
    packet->notice = net_buffer_read_u8(buffer);
    return net_buffer_ok(buffer);
}

bool packet_command_request_write(net_buffer_t *buffer, const packet_command_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    // The id goes first, as it does in the response, where the same field lets a reply be matched
    // to its request.
    net_buffer_write_u32(buffer, packet->request_id);
    packet_text_write(buffer, packet->line, sizeof packet->line);
    return net_buffer_ok(buffer);
}

bool packet_command_request_read(net_buffer_t *buffer, packet_command_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->request_id = net_buffer_read_u32(buffer);
    net_buffer_read_string(buffer, packet->line, sizeof packet->line);
    return net_buffer_ok(buffer);
}

bool packet_command_run_write(net_buffer_t *buffer, const packet_command_run_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->request_id);
    packet_text_write(buffer, packet->text, sizeof packet->text);
    return net_buffer_ok(buffer);
}

bool packet_command_run_read(net_buffer_t *buffer, packet_command_run_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->request_id = net_buffer_read_u32(buffer);
    net_buffer_read_string(buffer, packet->text, sizeof packet->text);
    return net_buffer_ok(buffer);
}

bool packet_command_response_write(net_buffer_t *buffer, const packet_command_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->request_id);
    net_buffer_write_u8(buffer, packet->final);
    net_buffer_write_u8(buffer, packet->error);
    // The text is written as a blob with the same PACKET_BLOB_MAX limit the reader passes; the two
    // limits have to change together.
    net_buffer_write_blob(buffer, packet->text, PACKET_BLOB_MAX);
    return net_buffer_ok(buffer);
}

// Reads the three fixed fields and then allocates the text, which the caller releases with
// packet_command_response_free. Free a reused packet first, because the opening memset discards
// its old text pointer.
bool packet_command_response_read_alloc(net_buffer_t *buffer, packet_command_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->request_id = net_buffer_read_u32(buffer);
    packet->final = net_buffer_read_u8(buffer);
    packet->error = net_buffer_read_u8(buffer);
    packet->text = net_buffer_read_blob_alloc(buffer, PACKET_BLOB_MAX);
    // Success is judged by the text pointer, so a true result guarantees a non-null text. On
    // failure the id and flags already read are cleared too, and there is nothing to free.
    if (!packet->text) {
        memset(packet, 0, sizeof *packet);
        return false;
    }
    return true;
}

void packet_command_response_free(packet_command_response_t *packet)
{
    if (!packet)
        return;
    mem_free(packet->text);
    // Clearing the struct removes the dangling text pointer along with the id and flags.
    memset(packet, 0, sizeof *packet);
}

// Shares the COMMAND_RESPONSE layout by forwarding, so a change to that codec alters both packets.
// The null checks are made by the function it calls.
bool packet_command_run_reply_write(net_buffer_t *buffer, const packet_command_response_t *packet)
{
    return packet_command_response_write(buffer, packet);
}

bool packet_command_run_reply_read_alloc(net_buffer_t *buffer, packet_command_response_t *packet)
{
    return packet_command_response_read_alloc(buffer, packet);
}

void packet_command_run_reply_free(packet_command_response_t *packet) { packet_command_response_free(packet); }

bool packet_command_manifest_write(net_buffer_t *buffer, const char *text)
{
    // Only the buffer is checked, because a null text is permitted and is sent as an empty one.
    if (!buffer)
        return false;
    net_buffer_write_blob(buffer, text, PACKET_BLOB_MAX);
    return net_buffer_ok(buffer);
}

bool packet_command_manifest_read_alloc(net_buffer_t *buffer, packet_command_manifest_t *packet)
{
    if (!buffer || !packet)
        return false;
    // The text is the struct's only field, so this assignment replaces a memset: it holds either
    // the new allocation or null. A text still owned from an earlier read must be freed
    // beforehand.
    packet->text = net_buffer_read_blob_alloc(buffer, PACKET_BLOB_MAX);
    return packet->text != nullptr;
}

void packet_command_manifest_free(packet_command_manifest_t *packet)
{
    if (!packet)
        return;
    mem_free(packet->text);
    packet->text = nullptr;
}

// Uses the manifest codec unchanged, as do the matching read and free functions, so both packets
// keep one layout and one ownership rule.
bool packet_command_list_write(net_buffer_t *buffer, const char *text)
{
    return packet_command_manifest_write(buffer, text);
}

bool packet_command_list_read_alloc(net_buffer_t *buffer, packet_command_manifest_t *packet)
{
    return packet_command_manifest_read_alloc(buffer, packet);
}

void packet_command_list_free(packet_command_manifest_t *packet) { packet_command_manifest_free(packet); }

bool packet_discovery_request_write(net_buffer_t *buffer)
{
    if (!buffer)
        return false;
    net_buffer_write_u32(buffer, PACKET_DISCOVERY_MAGIC);
    return net_buffer_ok(buffer);
}

// Consumes the four magic bytes and fails the buffer if they differ. It does not look at what
// follows, which is why the response reader can use it for its own opening bytes.
bool packet_discovery_request_read(net_buffer_t *buffer)
{
    if (!buffer)
        return false;
    uint32_t magic = net_buffer_read_u32(buffer);
    if (net_buffer_ok(buffer) && magic != PACKET_DISCOVERY_MAGIC)
        buffer->failed = 1;
    return net_buffer_ok(buffer);
}

bool packet_discovery_response_write(net_buffer_t *buffer, const packet_discovery_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Must remain the first field and the same constant as in the request, since the response is
    // checked by the request's reader.
    net_buffer_write_u32(buffer, PACKET_DISCOVERY_MAGIC);
    net_buffer_write_u16(buffer, packet->port);
    packet_text_write(buffer, packet->name, sizeof packet->name);
    packet_text_write(buffer, packet->description, sizeof packet->description);
    packet_text_write(buffer, packet->icon_url, sizeof packet->icon_url);
    net_buffer_write_u16(buffer, packet->players);
    net_buffer_write_u16(buffer, packet->max_players);
    return net_buffer_ok(buffer);
}

bool packet_discovery_response_read(net_buffer_t *buffer, packet_discovery_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    // Stops before the port and texts when the magic is wrong or cut short, leaving the packet
    // zeroed. On success the buffer stands at the port.
    if (!packet_discovery_request_read(buffer))
        return false;
    packet->port = net_buffer_read_u16(buffer);
    net_buffer_read_text(buffer, packet->name, sizeof packet->name);
    net_buffer_read_text(buffer, packet->description, sizeof packet->description);
    net_buffer_read_text(buffer, packet->icon_url, sizeof packet->icon_url);
    packet->players = net_buffer_read_u16(buffer);
    packet->max_players = net_buffer_read_u16(buffer);
    return net_buffer_ok(buffer);
}
