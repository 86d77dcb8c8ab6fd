// Block-entity views of the client session and their interaction requests.
#include "client/session/client_views.h"

#include <cstring>
#include <utility>

#include "client/session/client_network.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"

// Keeps the table of open block-entity views under the session mutex and builds the interaction
// packets that act on them. An open request first records the expected cell; an arriving view
// takes a new slot only when it matches that cell, while a view of an already open cell just
// replaces its text. Readers and senders find a slot by cell, or take the newest one when given
// none, and copy what they need before unlocking, so no pointer into the table escapes. Packets
// are written and sent after the mutex is released. Generation counters let callers notice changes
// without comparing text.
static bool _same(const client_block_entity_view_t &v, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    return v.open && v.dimension == dimension && v.x == x && v.y == y && v.z == z;
}

// Frees the text and zeroes the slot, which also marks it closed and sets its generation back to
// 0. Slots that hold no text pass through here too, so the code relies on mem_free accepting null.
static void _slot_clear(client_block_entity_view_t *v)
{
    mem_free(v->payload);
    memset(v, 0, sizeof *v);
}

// The open slot with the key, or the newest open one without a key; -1 when none.
static int _slot_resolve_locked(client_views_state_t *s, const client_block_entity_cell_t *cell)
{
    int found = -1;
    for (int i = 0; i < CLIENT_VIEWS_MAX; i++) {
        const client_block_entity_view_t &v = s->views[i];
        if (!v.open)
            continue;
        // With a key the first match ends the scan, as the handler reuses an open slot and so
        // keeps one per cell. Without a key the scan runs to the end: open stamps 3, 7 and 5 give
        // slot 1.
        if (cell) {
            if (_same(v, cell->dimension, cell->x, cell->y, cell->z))
                return i;
        } else if (found < 0 || v.open_stamp > s->views[found].open_stamp) {
            found = i;
        }
    }
    return found;
}

void cl_block_entity_view_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_block_entity_view_header_t header{};
    // The length is compared with the bytes left in the reader, so the memcpy below cannot run
    // past the packet.
    if (!net || !reader || !packet_block_entity_view_header_read(reader, &header) ||
        header.length > PACKET_BLOCK_ENTITY_VIEW_MAX || header.length > reader->size - reader->position)
        return;
    const uint8_t *bytes = reader->data + reader->position;
    thread_mutex_lock(&net->mutex);
    client_views_state_t *s = &net->views;
    int slot = -1;
    // An open view is looked up first, so later updates of the same cell need no expected entry.
    for (int i = 0; i < CLIENT_VIEWS_MAX && slot < 0; i++)
        if (_same(s->views[i], header.dimension, header.x, header.y, header.z))
            slot = i;
    if (slot < 0) {
        const client_block_entity_cell_t &e = s->expected;
        // A view that is neither open nor expected is dropped, for example the last update sent
        // for a view the player has just closed.
        if (!s->expected_set || e.dimension != header.dimension || e.x != header.x || e.y != header.y ||
            e.z != header.z) {
            thread_mutex_unlock(&net->mutex);
            return;
        }
        // The expectation is used up by one view; opening another cell needs a new request.
        s->expected_set = 0;
        for (int i = 0; i < CLIENT_VIEWS_MAX && slot < 0; i++)
            if (!s->views[i].open)
                slot = i;
        if (slot < 0) {
            // All slots are taken, so the one opened longest ago gives way. With stamps 4 to 11 in
            // the table, the slot stamped 4 is cleared and the new view gets the next counter
            // value.
            slot = 0;
            for (int i = 1; i < CLIENT_VIEWS_MAX; i++)
                if (s->views[i].open_stamp < s->views[slot].open_stamp)
                    slot = i;
            _slot_clear(&s->views[slot]);
            s->generation++;
        }
        client_block_entity_view_t *v = &s->views[slot];
        v->open = 1;
        v->dimension = header.dimension;
        v->x = header.x, v->y = header.y, v->z = header.z;
        // Stamped only on opening, so an update does not make a view newer. The counter is not
        // reset on connect, which keeps stamps in opening order.
        v->open_stamp = ++s->open_counter;
    }
    client_block_entity_view_t *v = &s->views[slot];
    mem_free(v->payload);
    // Nulled before the allocation, so a failed mem_alloc leaves a slot without text and not a
    // pointer to freed memory.
    v->payload = nullptr;
    // Tells a view the server sent as empty from one whose text could not be stored; the payload
    // is null in both cases.
    v->empty = header.length == 0;
    if (header.length) {
        // The packet's bytes carry no terminator of their own, hence the extra byte: 5 bytes of
        // text take 6.
        v->payload = (char *)mem_alloc(header.length + 1);
        if (v->payload) {
            memcpy(v->payload, bytes, header.length);
            v->payload[header.length] = 0;
        }
    }
    // The slot's counter marks a change of this view, the table's counter a change anywhere.
    v->generation++;
    s->generation++;
    thread_mutex_unlock(&net->mutex);
}

void cl_views_connect_reset_locked(client_network_t *net)
{
    client_views_state_t *s = &net->views;
    for (client_block_entity_view_t &v : s->views)
        _slot_clear(&v);
    s->expected_set = 0;
    // The slots' own counters went back to 0 above, so this one has to move on for a polling
    // caller to notice the reset.
    s->generation++;
}

void cl_views_dimension_switch_locked(client_network_t *net)
{
    client_views_state_t *s = &net->views;
    // A view requested before the switch may no longer open a slot.
    s->expected_set = 0;
    for (client_block_entity_view_t &v : s->views) {
        if (!v.open)
            continue;
        mem_free(v.payload);
        v.payload = nullptr;
        v.empty = 1;
        v.generation++;
        s->generation++;
    }
}

void cl_views_free(client_network_t *net)
{
    if (!net)
        return;
    // Takes no lock, so no other thread may still be using the views.
    for (client_block_entity_view_t &v : net->views.views)
        _slot_clear(&v);
}

void client_network_block_entity_expect(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    // There is one expected cell, and a second call before the first answer replaces it; the first
    // view is then dropped unless its cell is already open.
    net->views.expected_set = 1;
    net->views.expected = client_block_entity_cell_t{dimension, x, y, z};
    thread_mutex_unlock(&net->mutex);
}

static bool _interact_send(client_network_t *net, const packet_block_entity_interact_t *record)
{
    uint8_t bytes[282];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    // Nothing is sent unless the whole record was written and the buffer reports no error.
    if (!packet_block_entity_interact_write(&buffer, record) || !net_buffer_ok(&buffer))
        return false;
    return cl_game_send(net, PACKET_BLOCK_ENTITY_INTERACT, bytes, (size_t)buffer.position, true);
}

bool client_network_block_entity_open(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                      uint8_t hand)
{
    if (!net)
        return false;
    // Recorded before sending, because the worker may handle the answer before this call returns.
    client_network_block_entity_expect(net, dimension, x, y, z);
    packet_block_entity_interact_t record{};
    record.kind = PACKET_INTERACT_OPEN;
    record.x = x, record.y = y, record.z = z;
    record.hand = hand;
    return _interact_send(net, &record);
}

void client_network_block_entity_close(client_network_t *net, const client_block_entity_cell_t *cell)
{
    if (!net)
        return;
    // Closed cells are gathered under the mutex and their packets sent after it is released. Each
    // slot adds at most one entry, so the array cannot overflow.
    client_block_entity_cell_t closed[CLIENT_VIEWS_MAX];
    int count = 0;
    thread_mutex_lock(&net->mutex);
    client_views_state_t *s = &net->views;
    for (client_block_entity_view_t &v : s->views) {
        if (!v.open || (cell && !_same(v, cell->dimension, cell->x, cell->y, cell->z)))
            continue;
        closed[count++] = client_block_entity_cell_t{v.dimension, v.x, v.y, v.z};
        _slot_clear(&v);
        s->generation++;
    }
    // A request still out for the closed cell would let the server's last
    // update, already on its way, open the view again with no window on it.
    if (!cell || (count && s->expected_set && s->expected.dimension == cell->dimension && s->expected.x == cell->x &&
                  s->expected.y == cell->y && s->expected.z == cell->z))
        s->expected_set = 0;
    thread_mutex_unlock(&net->mutex);
    for (int i = 0; i < count; i++) {
        packet_block_entity_interact_t record{};
        record.kind = PACKET_INTERACT_CLOSE;
        record.x = closed[i].x, record.y = closed[i].y, record.z = closed[i].z;
        _interact_send(net, &record);
    }
}

bool client_network_block_entity_open_get(client_network_t *net, const client_block_entity_cell_t *cell,
                                          client_block_entity_cell_t *out)
{
    if (!net)
        return false;
    thread_mutex_lock(&net->mutex);
    int slot = _slot_resolve_locked(&net->views, cell);
    // The output is written only when a slot was found; a null one turns the call into a plain
    // test for an open view.
    if (slot >= 0 && out) {
        const client_block_entity_view_t &v = net->views.views[slot];
        *out = client_block_entity_cell_t{v.dimension, v.x, v.y, v.z};
    }
    thread_mutex_unlock(&net->mutex);
    return slot >= 0;
}

int32_t client_network_block_entity_views_get(client_network_t *net, client_block_entity_cell_t *array,
                                              int32_t capacity)
{
    if (!net || !array || capacity <= 0)
        return 0;
    thread_mutex_lock(&net->mutex);
    const client_views_state_t *s = &net->views;
    // Slot indices are sorted and the slots stay put: stamps 9, 4 and 6 in slots 0, 1 and 2 give
    // the order 1, 2, 0.
    int order[CLIENT_VIEWS_MAX];
    int open = 0;
    for (int i = 0; i < CLIENT_VIEWS_MAX; i++)
        if (s->views[i].open)
            order[open++] = i;
    // Oldest first; at most 8, so a simple insertion sort.
    for (int i = 1; i < open; i++)
        for (int j = i; j > 0 && s->views[order[j]].open_stamp < s->views[order[j - 1]].open_stamp; j--)
            std::swap(order[j], order[j - 1]);
    // A short array gets the oldest views: with 5 open and room for 3, the two newest are left
    // out.
    int32_t count = open < capacity ? open : capacity;
    for (int32_t i = 0; i < count; i++) {
        const client_block_entity_view_t &v = s->views[order[i]];
        array[i] = client_block_entity_cell_t{v.dimension, v.x, v.y, v.z};
    }
    thread_mutex_unlock(&net->mutex);
    return count;
}

char *client_network_block_entity_view_copy(client_network_t *net, const client_block_entity_cell_t *cell,
                                            uint32_t *generation, uint8_t *empty)
{
    // Both outputs are set before the first exit, so they are defined even when no view is found.
    if (generation)
        *generation = 0;
    if (empty)
        *empty = 0;
    if (!net)
        return nullptr;
    char *copy = nullptr;
    thread_mutex_lock(&net->mutex);
    int slot = _slot_resolve_locked(&net->views, cell);
    if (slot >= 0) {
        const client_block_entity_view_t &v = net->views.views[slot];
        if (generation)
            *generation = (uint32_t)v.generation;
        if (empty)
            *empty = v.empty;
        if (v.payload) {
            // Copied while the mutex is held, as the worker may free the payload once it is
            // released. The text ends at its first zero byte, and the terminator is copied with
            // it.
            size_t length = strlen(v.payload);
            copy = (char *)mem_alloc(length + 1);
            if (copy)
                memcpy(copy, v.payload, length + 1);
        }
    }
    thread_mutex_unlock(&net->mutex);
    return copy;
}

int32_t client_network_block_entity_view_gen_get(client_network_t *net)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    // The counter of the whole table: a caller can compare it with the last value it saw and copy
    // texts only when it differs.
    int32_t generation = net->views.generation;
    thread_mutex_unlock(&net->mutex);
    return generation;
}

// The interaction's target cell into the record; false when none resolves.
static bool _interact_at(client_network_t *net, const client_block_entity_cell_t *cell,
                         packet_block_entity_interact_t *record)
{
    thread_mutex_lock(&net->mutex);
    int slot = _slot_resolve_locked(&net->views, cell);
    if (slot >= 0) {
        const client_block_entity_view_t &v = net->views.views[slot];
        // Only the coordinates are set; the caller fills in the kind and the rest of the record.
        record->x = v.x, record->y = v.y, record->z = v.z;
    }
    thread_mutex_unlock(&net->mutex);
    return slot >= 0;
}

bool client_network_block_entity_move_send(client_network_t *net, const client_block_entity_cell_t *cell, uint8_t take,
                                           uint16_t slot, const char *player_slot, uint32_t count)
{
    packet_block_entity_interact_t record{};
    // The cell is resolved last, so the mutex is taken only once the arguments have passed.
    if (!net || !player_slot || !player_slot[0] || !_interact_at(net, cell, &record))
        return false;
    record.kind = take ? 2 : 3; // 2 takes from the block entity's slot, 3 puts into it
    record.slot = slot;
    record.count = count;
    string_copy(record.player_slot, player_slot, sizeof record.player_slot);
    return _interact_send(net, &record);
}

bool client_network_block_entity_shift_send(client_network_t *net, const client_block_entity_cell_t *a,
                                            uint16_t slot_a, const client_block_entity_cell_t *b, uint16_t slot_b,
                                            uint32_t count)
{
    packet_block_entity_interact_t record{}, other{};
    if (!net || !_interact_at(net, a, &record) || !_interact_at(net, b, &other))
        return false;
    bool same = record.x == other.x && record.y == other.y && record.z == other.z;
    // Moving a slot onto itself is refused. Passing null for both cells makes each resolve to the
    // newest view, so this also catches equal slot numbers there.
    if (same && slot_a == slot_b)
        return false;
    // Two slots of one block entity need only the destination slot, while two block entities also
    // need the other one's coordinates. Slot 2 to slot 5 of the same cell is a shift; to slot 5 of
    // another cell it is a transfer.
    record.kind = same ? PACKET_INTERACT_SHIFT : PACKET_INTERACT_TRANSFER;
    record.slot = slot_a;
    record.count = count;
    record.destination_slot = slot_b;
    if (!same)
        record.other_x = other.x, record.other_y = other.y, record.other_z = other.z;
    return _interact_send(net, &record);
}

bool client_network_block_entity_spawn_send(client_network_t *net, const client_block_entity_cell_t *cell,
                                            uint16_t slot, const char *item, uint32_t count)
{
    packet_block_entity_interact_t record{};
    // A name over 127 characters is refused here, since a shortened one would name a different
    // item.
    if (!net || !item || !item[0] || strlen(item) > 127 || !_interact_at(net, cell, &record))
        return false;
    record.kind = PACKET_INTERACT_SPAWN;
    record.slot = slot;
    record.count = count;
    string_copy(record.item, item, sizeof record.item);
    return _interact_send(net, &record);
}

bool client_network_block_entity_action_send(client_network_t *net, const client_block_entity_cell_t *cell,
                                             const char *action, const char *argument, uint8_t hand)
{
    packet_block_entity_interact_t record{};
    // The action is required and may have up to 31 characters. The argument is optional, up to
    // 191, and a null one is sent as empty text.
    if (!net || !action || !action[0] || strlen(action) > 31 || (argument && strlen(argument) > 191) ||
        !_interact_at(net, cell, &record))
        return false;
    record.kind = PACKET_INTERACT_ACTION;
    record.hand = hand;
    string_copy(record.action, action, sizeof record.action);
    string_copy(record.argument, argument ? argument : "", sizeof record.argument);
    return _interact_send(net, &record);
}
