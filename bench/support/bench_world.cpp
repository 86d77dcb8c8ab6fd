// World-service start-up for the server benches: see bench_world.h.
#include "bench/support/bench_world.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>

#include "engine/config.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "server/program/server_config.h"
#include "server/world/world_service.h"
#include "world/worlds.h"

bool bench_ws_send(server_network_t *, const uint8_t *, uint16_t, const void *, uint32_t)
{
    return true;
}

uint64_t bench_ws_backlog(server_network_t *, const uint8_t *)
{
    return 0;
}

bool bench_ws_position_none(server_network_t *, const uint8_t *, double *, double *, double *, uint16_t *)
{
    return false;
}

uint32_t bench_ws_players_none(server_network_t *, ws_player_t **out)
{
    *out = nullptr;
    return 0;
}

// The entries are positional and must keep the order of the members of ws_net_ops_t.
const ws_net_ops_t bench_ws_quiet_ops = {bench_ws_send, bench_ws_backlog, bench_ws_position_none,
                                         bench_ws_players_none};

std::mutex bench_players_mutex;
std::vector<bench_player_t> bench_players;

// Looks the player up by all 16 bytes of the uuid and reports dimension 0. For an unknown player
// it returns false and leaves the outputs untouched.
bool bench_ws_player_position(server_network_t *, const uint8_t *uuid, double *x, double *y, double *z,
                              uint16_t *dim)
{
    std::lock_guard<std::mutex> lock(bench_players_mutex);
    for (const bench_player_t &p : bench_players)
        if (memcmp(p.uuid, uuid, 16) == 0) {
            *x = p.x, *y = p.y, *z = p.z, *dim = 0;
            return true;
        }
    return false;
}

// Copies the players into a new array under the lock, so the result stays valid when bench_players
// changes later. The array is not kept here; releasing it falls to the caller. Only uuid and
// position are filled, the other fields stay zero.
uint32_t bench_ws_players_list(server_network_t *, ws_player_t **out)
{
    std::lock_guard<std::mutex> lock(bench_players_mutex);
    *out = (ws_player_t *)mem_calloc(bench_players.size(), sizeof(ws_player_t));
    for (size_t i = 0; i < bench_players.size(); i++) {
        memcpy((*out)[i].uuid, bench_players[i].uuid, 16);
        (*out)[i].x = bench_players[i].x, (*out)[i].y = bench_players[i].y, (*out)[i].z = bench_players[i].z;
    }
    return (uint32_t)bench_players.size();
}

void bench_world_config(int32_t chunk_threads, int32_t height_threads, const ws_net_ops_t *ops)
{
    // The program's keys and defaults (the physics overflow cap among them),
    // then the bench's own thread counts.
    server_config_keys_register();
    config_int_set("server.chunk_threads", chunk_threads);
    config_int_set("server.height_threads", height_threads);
    config_int_set("server.chunk_evict_radius", 0);
    ws_net_ops_set(ops);
}

void bench_world_open(const std::string &dir)
{
    worlds_init((dir + "/worlds").c_str(), true);
    worlds_create("bench", nullptr);
    // The worlds folder is new, so the first entry is the world just created.
    worlds_open(worlds_list()[0]);
}

void bench_world_open_seeded(const std::string &dir, int64_t seed)
{
    worlds_init((dir + "/worlds").c_str(), true);
    json_doc_t doc;
    doc.SetObject();
    // AddMember moves the value into the document, which then owns it, so the temporary may end
    // with this statement.
    doc.AddMember("seed", json_value_t().SetInt64(seed), doc.GetAllocator());
    worlds_create("bench", &doc);
    worlds_open(worlds_list()[0]);
}

server_network_t *bench_network_stand_in(void)
{
    static int stand_in;
    return (server_network_t *)&stand_in;
}

void bench_world_service_start(const char *bench)
{
    // Call after bench_world_config and one of the bench_world_open functions, since the service
    // is given the open worlds and uses the settings and network table installed there.
    if (!world_service_init(worlds_get(), bench_network_stand_in())) {
        fprintf(stderr, "%s: the world service did not start\n", bench);
        exit(1);
    }
}
