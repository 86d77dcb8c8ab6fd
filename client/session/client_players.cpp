// Players of the client session: records of the other players, the
// inventory, god mode, corrections, impulses and use notices.
#include "client/session/client_players.h"

#include <cmath>
#include <cstring>

#include "client/session/client_network.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/packets_cell.h"
#include "net/packets_world.h"

// Keeps what the server reports about players and hands it to the rest of the client. The handlers
// decode a packet into a local or scratch copy first, then take the session mutex only to store
// the result, so a malformed packet changes nothing. The take operations copy a waiting item out
// and clear it under one lock, so it is delivered once, while the get operations leave the state
// in place. Player records sit in an unordered growing array searched by uuid, and the inventory
// is a fixed array whose item states are owned here until replaced or torn down.
#define _NETCLIENT_TAG "NetClient"

// The record with that uuid, or a new zeroed one; NULL when the list cannot
// grow or is full (warned once per connection). Session mutex held.
static client_player_t *_client_player_upsert(client_network_t *net, const uint8_t *uuid)
{
    // The returned pointer is good only while the mutex stays held: a later insertion may move the
    // array and a leave may put another player into the slot.
    client_players_state_t *p = &net->players;
    for (uint32_t i = 0; i < p->count; i++)
        if (memcmp(p->list[i].uuid, uuid, 16) == 0)
            return &p->list[i];
    // The limit is checked after the search, so players already listed keep getting updates when
    // the list is full.
    if (p->count >= CLIENT_PLAYERS_MAX) {
        if (!p->cap_warned)
            logger_log(LOG_WARN, _NETCLIENT_TAG, "More than %u players in view; dropping the rest", CLIENT_PLAYERS_MAX);
        p->cap_warned = 1;
        return nullptr;
    }
    if (p->count == p->capacity) {
        // Doubling from 8 gives 16, 32 and so on up to exactly 1024, so the capacity never passes
        // CLIENT_PLAYERS_MAX.
        uint32_t capacity = p->capacity ? p->capacity * 2 : 8;
        // The new array is allocated before the old one is released, so a failed allocation loses
        // only the new player and leaves the list intact.
        client_player_t *grown = (client_player_t *)mem_alloc(capacity * sizeof(client_player_t));
        if (!grown)
            return nullptr;
        // On the first growth the list is still NULL, and memcpy must not be given a null source
        // even for zero bytes.
        if (p->count)
            memcpy(grown, p->list, p->count * sizeof(client_player_t));
        mem_free(p->list);
        p->list = grown;
        p->capacity = capacity;
    }
    client_player_t *record = &p->list[p->count++];
    // The slot can be fresh memory or hold a player who left or belonged to an earlier connection.
    // Zeroing it also sets the sequence to 0, so the first numbered state is accepted.
    memset(record, 0, sizeof *record);
    memcpy(record->uuid, uuid, 16);
    return record;
}

// The text needs 37 bytes: 36 characters and the terminating NUL.
static void _uuid_text(const uint8_t *uuid, char text[37])
{
    uuid_t id;
    memcpy(id.bytes, uuid, 16);
    uuid_format(&id, text);
}

// Updates the motion of another player, creating the record if the state comes before the join;
// the name then stays empty until a join or rename fills it. States carrying the local player's
// own uuid are ignored.
void cl_player_state_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_state_t state{};
    if (!net || !reader || !packet_player_state_read(reader, &state))
        return;
    thread_mutex_lock(&net->mutex);
    if (memcmp(state.uuid, net->player_uuid, 16) != 0) {
        client_player_t *record = _client_player_upsert(net, state.uuid);
        // Datagrams may come out of order; 0 comes from the server and always holds.
        bool stale = record && state.move.sequence != 0 && record->sequence >= state.move.sequence;
        // With 7 stored, states 6 and 7 are dropped and 8 is taken. A state numbered 0 is taken as
        // well and stores 0, after which the next number passes whatever it is.
        if (record && !stale) {
            const packet_player_move_t &m = state.move;
            record->sequence = m.sequence;
            record->x = m.x, record->y = m.y, record->z = m.z;
            record->velocity_x = m.velocity_x, record->velocity_y = m.velocity_y, record->velocity_z = m.velocity_z;
            record->yaw = m.yaw, record->pitch = m.pitch;
            record->dimension = m.dimension;
            record->flags = m.flags;
        }
    }
    thread_mutex_unlock(&net->mutex);
}

// Fills in the name and starting position, whether or not a state has already made the record. An
// existing record keeps its sequence, so datagrams older than its last state stay stale after the
// join.
void cl_player_join_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_join_t join{};
    if (!net || !reader || !packet_player_join_read(reader, &join))
        return;
    thread_mutex_lock(&net->mutex);
    client_player_t *record = _client_player_upsert(net, join.uuid);
    if (record) {
        string_copy(record->name, join.name, sizeof record->name);
        record->x = join.x, record->y = join.y, record->z = join.z;
        record->yaw = join.yaw, record->pitch = join.pitch;
        record->dimension = join.dimension;
        record->flags = 1;
    }
    thread_mutex_unlock(&net->mutex);
    // Logging happens after the unlock and uses only the decoded packet, because the record may no
    // longer be touched without the mutex.
    if (!record)
        return;
    char text[37];
    _uuid_text(join.uuid, text);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Player '%s' (%s) joined view", join.name, text);
}

// Removes the player with that uuid; an unknown uuid changes nothing.
void cl_player_leave_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_leave_t leave{};
    if (!net || !reader || !packet_player_leave_read(reader, &leave))
        return;
    thread_mutex_lock(&net->mutex);
    client_players_state_t *p = &net->players;
    for (uint32_t i = 0; i < p->count; i++) {
        if (memcmp(p->list[i].uuid, leave.uuid, 16) == 0) {
            // The last record fills the gap, so removal needs no shifting but the order changes.
            // With 5 records and a match at index 1, the count becomes 4 and the record at index 4
            // moves to index 1.
            p->list[i] = p->list[--p->count];
            break;
        }
    }
    thread_mutex_unlock(&net->mutex);
}

// The local player's name lives in the session itself, other names in their records. A rename for
// an unlisted player creates no record, though it is still logged.
void cl_player_rename_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_rename_t rename{};
    if (!net || !reader || !packet_player_rename_read(reader, &rename))
        return;
    thread_mutex_lock(&net->mutex);
    if (memcmp(rename.uuid, net->player_uuid, 16) == 0) {
        string_copy(net->player_name, rename.name, sizeof net->player_name);
    } else {
        client_players_state_t *p = &net->players;
        for (uint32_t i = 0; i < p->count; i++)
            if (memcmp(p->list[i].uuid, rename.uuid, 16) == 0)
                string_copy(p->list[i].name, rename.name, sizeof p->list[i].name);
    }
    thread_mutex_unlock(&net->mutex);
    char text[37];
    _uuid_text(rename.uuid, text);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Player (%s) renamed to '%s'", text, rename.name);
}

// Stores the refusal for client_network_use_failed_take. A packet without a reason is ignored
// because an empty text marks that nothing waits; a newer refusal overwrites one not yet taken.
void cl_use_failed_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_use_failed_t packet{};
    if (!net || !reader || !packet_use_failed_read(reader, &packet) || !packet.reason[0])
        return;
    logger_log(LOG_INFO, _NETCLIENT_TAG, "The server refused our use/placement: %s (its log says why)", packet.reason);
    thread_mutex_lock(&net->mutex);
    string_copy(net->players.use_text, packet.reason, sizeof net->players.use_text);
    net->players.use_notice = packet.notice;
    thread_mutex_unlock(&net->mutex);
}

void cl_player_move_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_move_t move{};
    if (!net || !reader || !packet_player_move_read(reader, &move))
        return;
    // This runs before the mutex is taken and before the correction is published, so whoever takes
    // the correction does so after the dimension switch was called.
    cl_dimension_switch(net, move.dimension, move.x, move.y, move.z);
    thread_mutex_lock(&net->mutex);
    // Only the latest correction is kept: each holds a complete position, so a newer one replaces
    // an untaken one.
    net->players.correction = move;
    net->players.correction_pending = 1;
    thread_mutex_unlock(&net->mutex);
}

// Stores the server's god mode value and tells listeners whether it matches the client's own
// request.
void cl_godmode_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_godmode_t packet{};
    if (!net || !reader || !packet_godmode_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    uint8_t on = packet.on != 0;
    net->players.godmode = on;
    uint8_t agrees = 1;
    // An open request for 1 answered with 0 gives the payload {0, 0}. Without an open request the
    // change counts as agreeing, so the second byte stays 1.
    if (net->godmode_pending) {
        net->godmode_pending = 0;
        agrees = net->godmode_requested == on;
    }
    thread_mutex_unlock(&net->mutex);
    // The event is dispatched after the unlock, so a listener can call getters that take the
    // session mutex.
    uint32_t type = net->event_types[CLIENT_EVENT_GODMODE];
    if (type == EVENTS_TYPE_INVALID)
        return;
    uint8_t payload[2] = {on, agrees};
    events_dispatch(type, payload, sizeof payload);
}

// Replaces the inventory as a whole. The packet is decoded into a heap scratch, as it holds the
// complete slot array, and the mirror changes only once decoding has succeeded.
void cl_inventory_handle(client_network_t *net, net_buffer_t *reader)
{
    if (!net || !reader)
        return;
    packet_player_inventory_t *scratch = (packet_player_inventory_t *)mem_alloc(sizeof(packet_player_inventory_t));
    if (!scratch)
        return;
    memset(scratch, 0, sizeof *scratch);
    // The reader refuses more than 128 slots and leaves nothing allocated then.
    if (!packet_player_inventory_read(reader, scratch)) {
        mem_free(scratch);
        return;
    }
    thread_mutex_lock(&net->mutex);
    client_players_state_t *p = &net->players;
    // The generation rises with every accepted inventory, even one with equal contents, so pollers
    // can detect an update by comparing numbers.
    p->inventory_gen++;
    p->slot_count = scratch->count;
    for (uint32_t i = 0; i < scratch->count; i++) {
        // Readers hold their own copies, so the replaced state can go now.
        item_state_free(&p->inventory[i].state);
        // The plain struct copy moves ownership of the item state into the mirror, which is why
        // only the scratch block is freed below and not its states. If 10 slots follow 40, slots
        // 10 to 39 keep their old states allocated, but readers stop at slot_count.
        p->inventory[i] = scratch->slots[i];
    }
    thread_mutex_unlock(&net->mutex);
    mem_free(scratch);
}

// Impulses add up until taken, unlike corrections: two packets with y 0.5 before the next take
// yield 1.0, so none is lost between frames.
void cl_player_impulse_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_player_impulse_t packet{};
    if (!net || !reader || !packet_player_impulse_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    net->players.impulse[0] += packet.x;
    net->players.impulse[1] += packet.y;
    net->players.impulse[2] += packet.z;
    thread_mutex_unlock(&net->mutex);
}

// One acknowledgement is held at a time; a second one before the take overwrites the coordinates
// of the first.
void cl_block_entity_used_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_block_entity_used_t packet{};
    if (!net || !reader || !packet_block_entity_used_read(reader, &packet))
        return;
    thread_mutex_lock(&net->mutex);
    net->players.entity_used_pending = 1;
    net->players.entity_used_x = packet.x;
    net->players.entity_used_y = packet.y;
    net->players.entity_used_z = packet.z;
    thread_mutex_unlock(&net->mutex);
}

void cl_players_connect_reset_locked(client_network_t *net)
{
    client_players_state_t *p = &net->players;
    // Only the count is cleared. The array and its capacity stay for the next connection, and new
    // records are zeroed on insertion.
    p->count = 0;
    p->cap_warned = 0;
    p->correction_pending = 0;
    memset(&p->correction, 0, sizeof p->correction);
    p->impulse[0] = p->impulse[1] = p->impulse[2] = 0.0f;
    p->godmode = 0;
    net->godmode_pending = 0;
    net->godmode_requested = 0;
    p->entity_used_pending = 0;
    // The item states stay allocated behind the zero count until a new inventory replaces them or
    // cl_players_free releases them.
    p->slot_count = 0;
}

// Takes no lock, so no other thread may still be using the player state when this runs.
void cl_players_free(client_network_t *net)
{
    if (!net)
        return;
    client_players_state_t *p = &net->players;
    mem_free(p->list);
    p->list = nullptr;
    p->count = p->capacity = 0;
    // Walks the complete array rather than slot_count entries, since slots beyond the current
    // count can still own states from a longer inventory.
    for (packet_inventory_slot_t &slot : p->inventory)
        item_state_free(&slot.state);
}

// --- Operations ------------------------------------------------------------------

uint32_t client_network_players_get(client_network_t *net, client_player_t **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    uint32_t count = net->players.count;
    client_player_t *copy = count ? (client_player_t *)mem_alloc(count * sizeof(client_player_t)) : nullptr;
    if (copy)
        memcpy(copy, net->players.list, count * sizeof(client_player_t));
    thread_mutex_unlock(&net->mutex);
    *out = copy;
    // A failed copy reports 0, so the count always matches the array handed out.
    return copy ? count : 0;
}

// Hands over the waiting refusal once. The notice is set to 0 even when nothing waits, and
// emptying the text is what marks the refusal as taken.
bool client_network_use_failed_take(client_network_t *net, char *buffer, size_t size, uint8_t *notice)
{
    if (notice)
        *notice = 0;
    if (!net || !buffer || size == 0)
        return false;
    thread_mutex_lock(&net->mutex);
    bool waiting = net->players.use_text[0] != 0;
    if (waiting) {
        string_copy(buffer, net->players.use_text, size);
        if (notice)
            *notice = net->players.use_notice;
        net->players.use_text[0] = 0;
    }
    thread_mutex_unlock(&net->mutex);
    return waiting;
}

// Any output pointer may be NULL. The correction is consumed all the same, so values not asked for
// are gone.
bool client_network_correction_take(client_network_t *net, double *position, float *velocity, float *yaw,
                                    float *pitch, uint16_t *dimension)
{
    if (!net)
        return false;
    thread_mutex_lock(&net->mutex);
    bool pending = net->players.correction_pending != 0;
    packet_player_move_t m = net->players.correction;
    net->players.correction_pending = 0;
    thread_mutex_unlock(&net->mutex);
    if (!pending)
        return false;
    if (position)
        position[0] = m.x, position[1] = m.y, position[2] = m.z;
    if (velocity)
        velocity[0] = m.velocity_x, velocity[1] = m.velocity_y, velocity[2] = m.velocity_z;
    if (yaw)
        *yaw = m.yaw;
    if (pitch)
        *pitch = m.pitch;
    if (dimension)
        *dimension = m.dimension;
    return true;
}

// Reading and zeroing share one lock, so an impulse arriving meanwhile lands in the next sum.
// Impulses that cancel out exactly return false.
bool client_network_impulse_take(client_network_t *net, float *impulse)
{
    if (!net || !impulse)
        return false;
    thread_mutex_lock(&net->mutex);
    for (int i = 0; i < 3; i++) {
        impulse[i] = net->players.impulse[i];
        net->players.impulse[i] = 0.0f;
    }
    thread_mutex_unlock(&net->mutex);
    // A NaN compares unequal to 0 and so counts as an impulse.
    return impulse[0] != 0.0f || impulse[1] != 0.0f || impulse[2] != 0.0f;
}

uint8_t client_network_block_entity_used_take(client_network_t *net, uint32_t *x, uint32_t *y, uint32_t *z)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    uint8_t pending = net->players.entity_used_pending;
    net->players.entity_used_pending = 0;
    // The outputs are written only when an acknowledgement was waiting. Negative coordinates wrap
    // in the cast: -1 becomes 4294967295, and casting back to int32_t restores it.
    if (pending) {
        if (x)
            *x = (uint32_t)net->players.entity_used_x;
        if (y)
            *y = (uint32_t)net->players.entity_used_y;
        if (z)
            *z = (uint32_t)net->players.entity_used_z;
    }
    thread_mutex_unlock(&net->mutex);
    return pending;
}

bool client_network_godmode_get(client_network_t *net)
{
    if (!net)
        return false;
    thread_mutex_lock(&net->mutex);
    bool on = net->players.godmode != 0;
    thread_mutex_unlock(&net->mutex);
    return on;
}

// Read the generation before copying the inventory. The two calls lock separately, so an update in
// between then costs one extra copy, while the opposite order could miss it.
int32_t client_network_inventory_gen_get(client_network_t *net)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    int32_t gen = net->players.inventory_gen;
    thread_mutex_unlock(&net->mutex);
    return gen;
}

uint32_t client_network_inventory_get(client_network_t *net, packet_inventory_slot_t *array, uint32_t capacity)
{
    if (!net || !array || capacity == 0)
        return 0;
    thread_mutex_lock(&net->mutex);
    // The smaller of both sizes wins: 40 slots with room for 36 copies the first 36, and the
    // caller is not told about the rest.
    uint32_t count = net->players.slot_count < capacity ? net->players.slot_count : capacity;
    for (uint32_t i = 0; i < count; i++) {
        const packet_inventory_slot_t &from = net->players.inventory[i];
        memcpy(array[i].slot, from.slot, sizeof from.slot);
        memcpy(array[i].item, from.item, sizeof from.item);
        array[i].count = from.count;
        // The state needs its own copy, because the mirror frees its one as soon as the next
        // inventory arrives.
        item_state_copy(&array[i].state, &from.state);
        array[i].state.flags = from.state.flags; // keeps the "payload left out" mark
    }
    thread_mutex_unlock(&net->mutex);
    return count;
}

// Releases the item states only; the array itself remains the caller's. Pass the count that
// client_network_inventory_get returned, as later entries were not filled.
void client_inventory_slots_free(packet_inventory_slot_t *array, uint32_t count)
{
    if (!array)
        return;
    for (uint32_t i = 0; i < count; i++)
        item_state_free(&array[i].state);
}
