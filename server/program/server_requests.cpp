// Request handlers of the network session for a player's edits, item uses,
// block-entity interactions, inventory and session requests: the state check,
// the decoding, the reach guard, then the callback of the session's table.
// All run on the network worker; the connection's position, dimension and
// name are read under the session mutex, released before any callback.
#include <cstdio>
#include <cstring>

#include "engine/logger.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "server/program/server_network.h"

#define _REQ_TAG "NetServer"
// Reaches are kept squared so the distance test needs no square root: 144 is 12 blocks, and the
// 4096 below is 64 blocks.
#define _REACH_EDIT_SQ 144.0
#define _REACH_USE_SQ 4096.0
// A refused request a peer repeats is logged once per this, with a count.
#define _REQ_REFUSAL_LOG_MS 5000

// Keyed by player uuid in sv_godmode_handle, so one player's repeated refusals do not hide
// another's.
static log_throttle_keyed_t _throttle_godmode;

// Copy of the connection fields a handler needs, taken in one hold of the mutex. The reach check
// and the callback then work from the same values even if the connection changes meanwhile.
struct _sv_view_t {
    uint8_t uuid[16];
    char name[64];
    double x, y, z;
    uint16_t dimension;
    bool godmode;
};

// False (the connection closed with the warning) when not in game.
static bool _sv_in_game(sv_client_t *client, const char *invalid)
{
    // Every handler calls this before it decodes, so a payload sent too early is never parsed.
    if (client->state == SV_CLIENT_IN_GAME)
        return true;
    // The text is used as the format string, so each handler's message must hold exactly one %s,
    // for the address.
    logger_log(LOG_WARN, _REQ_TAG, invalid, client->address);
    sv_client_close(client);
    return false;
}

// Ends the connection over a payload that does not decode. It returns void so that a handler can
// leave with "return _sv_invalid(...)" in one statement.
static void _sv_invalid(sv_client_t *client, const char *invalid)
{
    logger_log(LOG_WARN, _REQ_TAG, invalid, client->address);
    sv_client_close(client);
}

// The mutex is released before returning, so callers may go on to functions that take it
// themselves, such as server_network_send_reliable.
static _sv_view_t _sv_view(server_network_t *network, sv_client_t *client)
{
    _sv_view_t view{};
    thread_mutex_lock(&network->mutex);
    memcpy(view.uuid, client->uuid, 16);
    snprintf(view.name, sizeof view.name, "%s", client->name);
    view.x = client->x, view.y = client->y, view.z = client->z;
    view.dimension = client->dimension;
    // Loaded atomically because sv_godmode_handle stores the flag without holding this mutex.
    view.godmode = client->godmode.load() != 0;
    thread_mutex_unlock(&network->mutex);
    return view;
}

// Tests the squared distance from the player's position to the centre of a block; the limit itself
// is still within reach.
static bool _sv_within(const _sv_view_t &view, int32_t x, int32_t y, int32_t z, double reach_sq)
{
    // God mode lifts the distance limit altogether, for edits and uses alike.
    if (view.godmode)
        return true;
    // The coordinates become double before the half is added, so extreme int32 values cannot
    // overflow. From (0,0,0), block (11,0,0) gives 132.25 + 0.25 + 0.25 = 132.75 and passes the
    // edit limit of 144; block (12,0,0) gives 156.75 and does not.
    const double dx = (double)x + 0.5 - view.x, dy = (double)y + 0.5 - view.y, dz = (double)z + 0.5 - view.z;
    return dx * dx + dy * dy + dz * dz <= reach_sq;
}

// An edit out of reach is only dropped, with a debug line; the connection stays open, unlike after
// a malformed payload.
static bool _sv_edit_reach(const _sv_view_t &view, sv_client_t *client, int32_t x, int32_t y, int32_t z)
{
    if (_sv_within(view, x, y, z, _REACH_EDIT_SQ))
        return true;
    logger_log(LOG_DEBUG, _REQ_TAG, "Ignoring out-of-reach edit (%d,%d,%d) from %s", x, y, z, client->address);
    return false;
}

// A request that is out of reach, or for which no callback is set, ends here without an answer to
// the client.
void sv_block_action_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid block action from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_block_action_t action;
    if (!packet_block_action_read(payload, &action))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (!_sv_edit_reach(view, client, action.x, action.y, action.z))
        return;
    // The action lives on this stack frame, so the callback must copy whatever it keeps. The
    // god-mode flag handed over is the one the reach check used.
    if (network->callbacks.block_action.fn)
        network->callbacks.block_action.fn(view.uuid, view.dimension, &action, view.godmode,
                                           network->callbacks.block_action.user);
}

// Follows the same path and the same 12-block limit as sv_block_action_handle, with the layer
// packet and its own callback.
void sv_layer_action_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid layer action from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_layer_action_t action;
    if (!packet_layer_action_read(payload, &action))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (!_sv_edit_reach(view, client, action.x, action.y, action.z))
        return;
    if (network->callbacks.layer_action.fn)
        network->callbacks.layer_action.fn(view.uuid, view.dimension, &action, view.godmode,
                                           network->callbacks.layer_action.user);
}

// Uses the wide 64-block limit instead of the edit reach, and therefore calls _sv_within directly
// and writes its own log line.
void sv_item_use_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid item use from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_item_use_t use;
    if (!packet_item_use_read(payload, &use))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (!_sv_within(view, use.x, use.y, use.z, _REACH_USE_SQ)) {
        logger_log(LOG_DEBUG, _REQ_TAG, "Ignoring far item use (%d,%d,%d) from %s", use.x, use.y, use.z,
                   client->address);
        return;
    }
    // The position comes from the same snapshot as the distance check, so the callback judges the
    // use from the spot that was checked.
    if (network->callbacks.item_use.fn)
        network->callbacks.item_use.fn(view.uuid, view.dimension, &use, view.godmode, view.x, view.y, view.z,
                                       network->callbacks.item_use.user);
}

// Placing counts as an edit: the target cell must lie within the 12-block reach unless the player
// is in god mode.
void sv_item_place_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid item place from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_item_place_t place;
    if (!packet_item_place_read(payload, &place))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (!_sv_edit_reach(view, client, place.x, place.y, place.z))
        return;
    if (network->callbacks.item_place.fn)
        network->callbacks.item_place.fn(view.uuid, view.dimension, &place, view.godmode,
                                         network->callbacks.item_place.user);
}

// The request names an item by id and carries no position that is checked here. The callback gets
// the dimension but no coordinates, so any rule on distance is left to it.
void sv_item_pickup_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid item pickup from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_item_pickup_t pickup;
    if (!packet_item_pickup_read(payload, &pickup))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    // Only the lowest bit of the hand value counts: 1 and 3 give true, 0 and 2 give false.
    if (network->callbacks.item_pickup.fn)
        network->callbacks.item_pickup.fn(view.uuid, view.dimension, pickup.id, (pickup.hand & 1) != 0, pickup.count,
                                          view.godmode, network->callbacks.item_pickup.user);
}

// Which cells are checked depends on the kind of interaction: none for a close, two for a
// transfer, one for the rest.
void sv_block_entity_interact_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid block entity interact from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_block_entity_interact_t interact;
    if (!packet_block_entity_interact_read(payload, &interact))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    // A close passes from any distance; otherwise a player who had moved away could not end the
    // interaction.
    if (interact.kind != PACKET_INTERACT_CLOSE && !_sv_edit_reach(view, client, interact.x, interact.y, interact.z))
        return;
    // A transfer names a second cell, and both ends must be in reach, or a near block could be
    // used to get at a far one.
    if (interact.kind == PACKET_INTERACT_TRANSFER &&
        !_sv_edit_reach(view, client, interact.other_x, interact.other_y, interact.other_z))
        return;
    if (network->callbacks.block_entity_interact.fn)
        network->callbacks.block_entity_interact.fn(view.uuid, view.dimension, &interact, view.godmode,
                                                    network->callbacks.block_entity_interact.user);
}

// Only players in god mode may set a slot directly. Others are ignored without a log line and stay
// connected.
void sv_inventory_set_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid inventory set from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_inventory_set_t set;
    if (!packet_inventory_set_read(payload, &set))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (!view.godmode)
        return;
    if (network->callbacks.inventory_set.fn)
        network->callbacks.inventory_set.fn(view.uuid, set.slot, set.item, set.count,
                                            network->callbacks.inventory_set.user);
}

// Moves are open to every player in game, since the handler makes no god-mode or reach check; the
// callback receives just the uuid, the two ends and the count.
void sv_slot_move_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid slot move from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_slot_move_t move;
    // An empty source or destination is treated like a payload that fails to decode and closes the
    // connection.
    if (!packet_slot_move_read(payload, &move) || !move.from[0] || !move.to[0])
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (network->callbacks.slot_move.fn)
        network->callbacks.slot_move.fn(view.uuid, move.from, move.to, move.count, network->callbacks.slot_move.user);
}

void sv_block_physics_query_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid physics query from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    // The query shares its struct with the chunk request, but here x, y and z are taken as block
    // coordinates, as the reach check needs.
    packet_chunk_request_t query;
    if (!packet_block_physics_query_read(payload, &query))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    // A readout tells what lies inside walls and machines: only near cells.
    if (!_sv_edit_reach(view, client, query.x, query.y, query.z))
        return;
    if (network->callbacks.block_physics_query.fn)
        network->callbacks.block_physics_query.fn(view.uuid, view.dimension, query.x, query.y, query.z,
                                                  network->callbacks.block_physics_query.user);
}

// Asks the callback for the state the player is to have, stores it, and answers with that state
// whether or not it is the one requested.
void sv_godmode_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid god-mode request from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_godmode_t request;
    if (!packet_godmode_read(payload, &request))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    // The callback returns the resulting state, not a success flag. With no callback set the
    // result is false, so the request leaves god mode off.
    bool result = network->callbacks.godmode.fn &&
                  network->callbacks.godmode.fn(view.uuid, view.name, request.on != 0, view.godmode,
                                                network->callbacks.godmode.user);
    // The snapshot's mutex is already released, so this relies on the flag being atomic.
    client->godmode.store(result ? 1 : 0);
    // A granted request is logged each time; one whose result differs from the wish is throttled
    // per player. Asking for on and getting false stores 0, logs "disabled" at most once per 5000
    // ms and answers 0.
    if (result == (request.on != 0))
        logger_log(LOG_INFO, _REQ_TAG, "God mode %s for %s", result ? "enabled" : "disabled", view.name);
    else
        logger_log_throttled_keyed(&_throttle_godmode, view.uuid, 0, _REQ_REFUSAL_LOG_MS, LOG_INFO, _REQ_TAG,
                                   "God mode %s for %s", result ? "enabled" : "disabled", view.name);
    packet_godmode_t answer{(uint8_t)(result ? 1 : 0)};
    uint8_t bytes[8];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    // Goes out by uuid through the public send function, which takes the session mutex; it must
    // not be held here.
    if (packet_godmode_write(&w, &answer))
        server_network_send_reliable(network, view.uuid, PACKET_GODMODE, bytes, (size_t)w.position);
}

void sv_command_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid command request from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    // Kept per thread rather than on the stack. The next command on the same thread overwrites it,
    // so the callback must copy the line if it needs it after returning.
    static thread_local packet_command_request_t request;
    if (!packet_command_request_read(payload, &request))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (network->callbacks.command_request.fn)
        network->callbacks.command_request.fn(view.uuid, view.name, request.request_id, request.line,
                                              network->callbacks.command_request.user);
}

// Differs from sv_command_handle in packet and callback; here the decoded text lives on the stack
// and is likewise good only during the call.
void sv_command_run_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid command run from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_command_run_t run;
    if (!packet_command_run_read(payload, &run))
        return _sv_invalid(client, invalid);
    _sv_view_t view = _sv_view(network, client);
    if (network->callbacks.command_run.fn)
        network->callbacks.command_run.fn(view.uuid, view.name, run.request_id, run.text,
                                          network->callbacks.command_run.user);
}

// The callback can veto the new name; only then is the rename skipped, so without a callback every
// non-empty name goes on.
void sv_player_rename_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    static const char *const invalid = "Invalid rename request from %s, dropping";
    if (!_sv_in_game(client, invalid))
        return;
    packet_player_rename_t rename;
    if (!packet_player_rename_read(payload, &rename))
        return _sv_invalid(client, invalid);
    // An empty name is ignored, while a payload that cannot be decoded closes the connection.
    if (!rename.name[0])
        return;
    _sv_view_t view = _sv_view(network, client);
    if (network->callbacks.rename.fn &&
        !network->callbacks.rename.fn(view.uuid, rename.name, network->callbacks.rename.user))
        return;
    // Cleans the name again, stores it in the connection and tells the players. It locks the mutex
    // itself, so it has to come after the snapshot is done.
    server_network_player_rename(network, view.uuid, rename.name);
}
