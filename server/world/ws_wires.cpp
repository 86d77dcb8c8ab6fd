// The wire tool: two clicks lay a wire (or one more strand) from a first
// terminal to a second, with a pending end per player that expires after two
// minutes, the WIRE_PENDING marker and the player's notices. Simulation
// thread, world edit lock held.
#include <cstdio>
#include <cstring>

#include "content/items.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "physics/machines/electric.h"
#include "server/program/inventory.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"

// Turns a player's clicks with a wire in hand into simulation edits, remembering first clicks in
// one unordered array. A click is checked for reach, held item and terminal before it may cut,
// cancel, connect or become a new first end. An end is appended only when the lookup found none
// for that player, so a player has at most one. Expiry has no timer: old ends go when a later
// click searches the array.
#define _WIRE_PENDING_MS 120000u
// 16 cells squared, compared with a squared distance so no root is needed; exactly 16 cells away
// still passes.
#define _WIRE_REACH_SQ 256.0

// ---- pending ends ----

struct _wire_end_t {
    uint8_t uuid[16];
    uint16_t dimension;
    int32_t x, y, z;
    uint8_t terminal;
    // Time of the first click; a refused second click does not renew it.
    uint64_t time_ms;
};

// Used only under the edit lock.
static _wire_end_t *_ends;
static uint32_t _end_count;
static uint32_t _end_capacity;

// Sends nothing, and does not tell the caller, when the packet fails to encode into the 32 bytes.
static void _wire_pending_send(const uint8_t uuid[16], const packet_wire_pending_t *pending)
{
    uint8_t bytes[32];
    net_buffer_t writer = net_buffer_writer(bytes, sizeof bytes);
    if (packet_wire_pending_write(&writer, pending) && net_buffer_ok(&writer))
        ws_net_ops()->send_reliable(g_service.network, uuid, PACKET_WIRE_PENDING, bytes, (uint32_t)writer.position);
}

// Removes by moving the last entry into the gap, so an index from an earlier lookup may afterwards
// name another player's end. The uuid is read for the clearing packet before the slot is
// overwritten. Without a network the end is still removed.
static void _wire_end_drop(uint32_t index)
{
    if (g_service.network) {
        packet_wire_pending_t cleared{};
        _wire_pending_send(_ends[index].uuid, &cleared);
    }
    _ends[index] = _ends[--_end_count];
}

// The player's pending end, dropping expired ones on the way; -1 when none.
static int64_t _wire_end_find(const uint8_t uuid[16], uint64_t now)
{
    for (uint32_t i = 0; i < _end_count;) {
        // An end exactly 120000 ms old is kept, one of 120001 ms is dropped. After a drop i stays
        // put, because the former last entry now sits there unchecked.
        if (now - _ends[i].time_ms > _WIRE_PENDING_MS) {
            _wire_end_drop(i);
            continue;
        }
        if (memcmp(_ends[i].uuid, uuid, 16) == 0)
            return i;
        i++;
    }
    return -1;
}

// Forgets the ends without sending the clearing packet. The null pointer and zero capacity make
// the next first click allocate afresh.
void ws_wire_use_reset(void)
{
    mem_free(_ends);
    _ends = nullptr;
    _end_count = _end_capacity = 0;
}

// ---- the tool ----

bool ws_wire_use_apply(uint16_t dimension, const uint8_t uuid[16], bool god_mode, const packet_item_use_t *use,
                       const double position[3])
{
    return ws_wire_use_apply_at(dimension, uuid, god_mode, use, position, time_monotonic_ms_get());
}

bool ws_wire_use_apply_at(uint16_t dimension, const uint8_t uuid[16], bool god_mode, const packet_item_use_t *use,
                          const double position[3], uint64_t now)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !dim->electric || !use || !uuid)
        return false;
    // The distance runs to the middle of the cell, hence the 0.5. God mode or a null position
    // skips the check.
    if (!god_mode && position) {
        const double dx = position[0] - (use->x + 0.5), dy = position[1] - (use->y + 0.5),
                     dz = position[2] - (use->z + 0.5);
        if (dx * dx + dy * dy + dz * dz > _WIRE_REACH_SQ)
            return ws_use_failed_send(uuid, "base:actions.fail.too_far");
    }
    const char *slot = use->hand == 1 ? "base:right_hand" : "base:left_hand";
    char item_name[128] = {0};
    uint32_t count = 0;
    // An empty slot gives a null item, and so the same notice as an item whose span is not above
    // zero.
    const item_def_t *item = players_slot_item_get(uuid, slot, item_name, sizeof item_name, &count) && count > 0
                                 ? items_def_get(item_name)
                                 : nullptr;
    if (!item || !(item->wire_max_span > 0.0f))
        return ws_use_failed_send(uuid, "base:actions.wire.not_wire");
    // Terminals count from 0: with two of them, 0 and 1 pass and 2 is refused.
    if (use->terminal >= electric_terminal_count(dim->electric, use->x, use->y, use->z))
        return ws_use_failed_send(uuid, "base:actions.wire.no_terminal");

    const int32_t cell[3] = {use->x, use->y, use->z};
    // Cutting comes after the held-item check, so it too needs a wire in hand. It leaves a pending
    // end alone.
    if (use->cut & 1u) {
        const bool done = world_service_sim_wire_cut(dimension, cell, use->terminal, nullptr);
        return ws_use_notice_send(uuid, done ? "base:actions.wire.cut_done" : "base:actions.wire.none", 1);
    }

    int64_t found = _wire_end_find(uuid, now);
    // An end left in another dimension is given up, and this click becomes a first end here.
    if (found >= 0 && _ends[found].dimension != dimension) {
        _wire_end_drop((uint32_t)found);
        found = -1;
    }
    if (found >= 0) {
        _wire_end_t end = _ends[found];
        if (end.x == use->x && end.y == use->y && end.z == use->z && end.terminal == use->terminal) {
            _wire_end_drop((uint32_t)found);
            return ws_use_notice_send(uuid, "base:actions.wire.cancel", 1);
        }
        // The wire's kind comes from the item held at this second click; the first click's item is
        // not stored.
        const int32_t from[3] = {end.x, end.y, end.z};
        const int result =
            world_service_sim_wire_connect(dimension, from, end.terminal, cell, use->terminal, items_id_get(item_name));
        // 0 is a new wire, 1 a further strand, and above 1 a refusal. A refusal keeps the pending
        // end, so the player can try another second terminal.
        if (result > 1) {
            char key[96];
            snprintf(key, sizeof key, "base:actions.wire.%s", electric_wire_result_name(result));
            return ws_use_failed_send(uuid, key);
        }
        _wire_end_drop((uint32_t)found);
        // One item pays for the wire or strand whatever its length; the inventory is resent only
        // if something was taken.
        if (!god_mode && players_slot_consume_item(uuid, slot, item_name, 1) > 0)
            server_inventory_send(uuid);
        return ws_use_notice_send(uuid, result == 0 ? "base:actions.wire.laid" : "base:actions.wire.strand", 1);
    }

    found = _wire_end_find(uuid, now);
    if (found < 0) {
        if (_end_count == _end_capacity) {
            // Capacity goes 8, 16, 32 and so on. The pointer and capacity change only after the
            // allocation succeeded.
            const uint32_t capacity = _end_capacity ? _end_capacity * 2 : 8;
            _wire_end_t *grown = (_wire_end_t *)mem_realloc(_ends, capacity * sizeof(_wire_end_t));
            if (!grown)
                return ws_use_notice_send(uuid, "base:actions.wire.first", 1);
            _ends = grown;
            _end_capacity = capacity;
        }
        found = _end_count++;
    }
    // The slot may hold raw memory or a removed end, so every field is written here.
    _wire_end_t *end = &_ends[found];
    memcpy(end->uuid, uuid, 16);
    end->dimension = dimension;
    end->x = use->x, end->y = use->y, end->z = use->z;
    end->terminal = use->terminal;
    end->time_ms = now;
    // The leading 1 tells this packet from the zeroed one that clears the marker.
    packet_wire_pending_t pending{1, dimension, use->x, use->y, use->z, use->terminal, items_id_get(item_name)};
    _wire_pending_send(uuid, &pending);
    return ws_use_notice_send(uuid, "base:actions.wire.first", 1);
}
