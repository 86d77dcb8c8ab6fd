// Client handshake answer: takes the server's HANDSHAKE_RESPONSE, keeps the
// session's identity, spawn and clock, opens the server's cache folder and
// moves the session on to wait for the server, or closes it with the
// refusal's text.
#include <cstring>

#include "client/cache/server_cache.h"
#include "client/session/client_network.h"
#include "engine/files.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/packets_conn.h"
#include "world/climate.h"

#define _NETCLIENT_TAG "NetClient"

// Checks run from cheap to costly: null arguments, parsing, then the server's status. A failed
// parse, a refusal or a missing cache folder ends in cl_conn_close, so on those paths false means
// the session is already disconnected.
bool cl_handshake_response_handle(client_network_t *net, net_buffer_t *reader)
{
    if (!net || !reader)
        return false;
    packet_handshake_response_t response{};
    if (!packet_handshake_response_read(reader, &response)) {
        cl_conn_close(net, 0, "Malformed handshake response");
        return false;
    }
    if (response.status != PACKET_HANDSHAKE_ACCEPTED) {
        const char *text = cl_handshake_status_text(response.status);
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Handshake refused: %s", text);
        cl_conn_close(net, response.status, text);
        return false;
    }
    // Identity, spawn and clock change under one lock, so a getter can't pair the new world_tick
    // with an old world_tick_ms.
    thread_mutex_lock(&net->mutex);
    memcpy(net->session_uuid, response.player_id, 16);
    net->session_token = response.session_token;
    net->spawn_x = response.spawn_x;
    net->spawn_y = response.spawn_y;
    net->spawn_z = response.spawn_z;
    net->spawn_dimension = response.spawn_dimension;
    // A rate of 0 would stop client_network_world_tick_get from counting on, so 20 stands in for
    // it.
    net->tick_rate = response.tick_rate ? response.tick_rate : 20;
    net->world_tick = response.world_tick;
    net->world_tick_ms = time_monotonic_ms_get();
    net->join_epoch++;
    bool named = cl_cache_dir_build(net, response.world_id);
    // The path is copied out so that the slow directory work below runs without the mutex.
    char folder[sizeof net->cache_dir];
    string_copy(folder, net->cache_dir, sizeof folder);
    thread_mutex_unlock(&net->mutex);
    if (!named || !file_dir_recursive_create(folder)) {
        cl_conn_close(net, 0, "Failed to create the server cache folder");
        return false;
    }
    cl_cache_prune(net);
    uuid_t world;
    memcpy(world.bytes, response.world_id, 16);
    climate_weather_salt_set(&world);
    uuid_t player;
    memcpy(player.bytes, response.player_id, 16);
    char text[40];
    uuid_format(&player, text);
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Handshake accepted, playing as %s (tick rate %u)", text,
               (unsigned)response.tick_rate);
    // This comes last, so listeners told of the new state find the folder and the climate salt
    // already set.
    cl_conn_state_set(net, CLIENT_CONN_AWAITING_SERVER, 0, "base:loading.awaiting_server", -1.0f);
    return true;
}
