// World-service start-up shared by the server benches: network stand-ins,
// a set of players the service sees, and a fresh world to run it on. Only
// the benches that link the server's library may call these.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/world/ws_net.h"

// Stand-ins for the network session: every send succeeds, nothing waits.
bool bench_ws_send(server_network_t *, const uint8_t *, uint16_t, const void *, uint32_t);
uint64_t bench_ws_backlog(server_network_t *, const uint8_t *);
// No player is known and none is listed.
bool bench_ws_position_none(server_network_t *, const uint8_t *, double *, double *, double *, uint16_t *);
uint32_t bench_ws_players_none(server_network_t *, ws_player_t **out);
// All four of the above.
extern const ws_net_ops_t bench_ws_quiet_ops;

// A player the world service sees through bench_ws_player_position and
// bench_ws_players_list; ground is for the bench's own use.
struct bench_player_t {
    uint8_t uuid[16];
    double x, y, z;
    int32_t ground;
};
// Held while the players are changed, as the service reads them from its threads.
extern std::mutex bench_players_mutex;
extern std::vector<bench_player_t> bench_players;
bool bench_ws_player_position(server_network_t *, const uint8_t *uuid, double *x, double *y, double *z,
                              uint16_t *dim);
uint32_t bench_ws_players_list(server_network_t *, ws_player_t **out);

// Registers the server program's keys with their defaults, then sets the
// chunk and height thread counts (chunks never evicted) and hands the world
// service its network table.
void bench_world_config(int32_t chunk_threads, int32_t height_threads, const ws_net_ops_t *ops);
// Creates the world "bench" in a fresh worlds folder under dir and opens it.
void bench_world_open(const std::string &dir);
// The same world with a fixed seed, for results compared across runs.
void bench_world_open_seeded(const std::string &dir, int64_t seed);
// The network session handed to the services; the tables never read it.
server_network_t *bench_network_stand_in(void);
// Starts the world service on the open world; exits naming the bench when it
// does not start.
void bench_world_service_start(const char *bench);
