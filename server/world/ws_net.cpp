// The world service's table of network operations, by default the network
// session's send, backlog and player queries.
#include "server/world/ws_net.h"

#include <atomic>
#include <cstring>

#include "engine/platform.h"
#include "server/program/server_network.h"

// Passes the world service's sends and queries on to the network session through a table of
// function pointers held in one atomic pointer. The sends, the backlog and the position query
// forward their arguments unchanged, while the player list is converted into the service's own
// records. A caller that fetches the table again after a swap gets the new one.
static bool _ws_net_send_reliable(server_network_t *network, const uint8_t uuid[16], uint16_t type,
                                  const void *payload, uint32_t size)
{
    return server_network_send_reliable(network, uuid, type, payload, size);
}

static uint64_t _ws_net_client_backlog(server_network_t *network, const uint8_t uuid[16])
{
    return server_network_client_backlog(network, uuid);
}

static bool _ws_net_player_position_get(server_network_t *network, const uint8_t uuid[16], double *x, double *y,
                                        double *z, uint16_t *dimension)
{
    return server_network_player_position_get(network, uuid, x, y, z, dimension);
}

// The session's player records copied into the service's own, smaller ones.
static uint32_t _ws_net_players_get(server_network_t *network, ws_player_t **out)
{
    *out = nullptr;
    server_player_info_t *players = nullptr;
    uint64_t count = server_network_players_get(network, &players);
    // The session's array is released on this path too, so the caller is left with a null array, a
    // count of 0 and nothing to free.
    if (!players || count == 0) {
        mem_free(players);
        return 0;
    }
    ws_player_t *copy = (ws_player_t *)mem_calloc(count, sizeof(ws_player_t));
    if (!copy) {
        mem_free(players);
        return 0;
    }
    for (uint64_t i = 0; i < count; i++) {
        memcpy(copy[i].uuid, players[i].uuid, 16);
        // The length is that of the destination's name, 64 bytes, so the session's field must be
        // at least that long. No terminator is added here.
        memcpy(copy[i].name, players[i].name, sizeof(copy[i].name));
        copy[i].x = players[i].x, copy[i].y = players[i].y, copy[i].z = players[i].z;
        copy[i].dimension = players[i].dimension;
    }
    mem_free(players);
    *out = copy;
    return (uint32_t)count;
}

static bool _ws_net_send_unreliable(server_network_t *network, const uint8_t uuid[16], uint16_t type,
                                    const void *payload, uint32_t size)
{
    return server_network_send_unreliable(network, uuid, type, payload, size);
}

static const ws_net_ops_t _ws_net_session_ops = {
    _ws_net_send_reliable,
    _ws_net_client_backlog,
    _ws_net_player_position_get,
    _ws_net_players_get,
    _ws_net_send_unreliable,
};

static std::atomic<const ws_net_ops_t *> _ws_net_current{&_ws_net_session_ops};

void ws_net_ops_set(const ws_net_ops_t *ops)
{
    // Only the pointer is kept, so a table must stay alive as long as a caller that loaded it may
    // still use it, even after a later swap.
    _ws_net_current.store(ops ? ops : &_ws_net_session_ops);
}

const ws_net_ops_t *ws_net_ops(void)
{
    return _ws_net_current.load();
}
