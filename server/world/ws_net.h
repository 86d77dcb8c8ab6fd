// The world service's way to the players: what it sends and what it asks the
// network session about, through one table so that the session can be
// swapped for a recording one in tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct server_network_t;

// One connected player as the tick copies it.
struct ws_player_t {
    uint8_t uuid[16];
    char name[64];
    double x, y, z;
    uint16_t dimension;
};

struct ws_net_ops_t {
    bool (*send_reliable)(server_network_t *network, const uint8_t uuid[16], uint16_t type, const void *payload,
                          uint32_t size);
    uint64_t (*client_backlog)(server_network_t *network, const uint8_t uuid[16]);
    bool (*player_position_get)(server_network_t *network, const uint8_t uuid[16], double *x, double *y, double *z,
                                uint16_t *dimension);
    // A new array (mem_free) of every player past the handshake; the count.
    uint32_t (*players_get)(server_network_t *network, ws_player_t **out);
    // Without delivery guarantee; NULL sends through send_reliable.
    bool (*send_unreliable)(server_network_t *network, const uint8_t uuid[16], uint16_t type, const void *payload,
                            uint32_t size) = nullptr;
};

// NULL restores the network session's own operations.
void ws_net_ops_set(const ws_net_ops_t *ops);
const ws_net_ops_t *ws_net_ops(void);
