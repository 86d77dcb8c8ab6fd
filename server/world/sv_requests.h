// Request guards of the network session for movement and chunk and height
// requests: the rate windows, the distance checks, and how a reported move
// becomes the server's record of a player. The session's worker calls these
// with the connection's guarded fields and a table of what they may call
// back; every read and write of those fields happens under the session mutex
// the table names.
#pragma once

#include <cstdint>

#include "engine/threads.h"
#include "net/net_buffer.h"
#include "net/packets_player.h"
#include "server/program/server_network.h"

#define SV_RATE_WINDOW_MS 1000u
#define SV_RATE_MAX 512u
#define SV_CHUNK_REACH 5
#define SV_HEIGHT_REACH 96
#define SV_TELEPORT_GUARD_MS 1999u
#define SV_TELEPORT_NEAR_SQ 1024.0
// A reported position must stay this far inside the world so that cell and
// chunk coordinates of it fit their integers.
#define SV_MOVE_WORLD_LIMIT 33554432.0
// Fastest a player can cover ground (cells per second), the distance always
// allowed between two moves, and the longest gap that counts toward speed.
#define SV_MOVE_SPEED_MAX 100.0
#define SV_MOVE_SLACK 10.0
#define SV_MOVE_GAP_MAX_MS 2000u

// The guards work on the connection record itself, under the session mutex.
typedef sv_client_t sv_guard_client_t;

// What the handlers call: the session's callbacks (each may be NULL) and its
// relay and correction sends.
struct sv_guard_session_t {
    thread_mutex_t *mutex;
    void (*chunk_request)(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z, void *user);
    void *chunk_request_user;
    void (*height_request)(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t z, void *user);
    void *height_request_user;
    bool (*move_validate)(const uint8_t uuid[16], packet_player_move_t *move, void *user);
    void *move_validate_user;
    // PLAYER_STATE as a datagram to every other player in game.
    void (*relay)(void *session, const uint8_t uuid[16], const packet_player_state_t *state);
    // PLAYER_MOVE over TCP to the moving player.
    void (*correct)(void *session, const uint8_t uuid[16], const packet_player_move_t *move);
    void *session;
};

// Counts a request into a rate window; false when the window is full.
bool sv_rate_allow(uint64_t *start, uint32_t *count, uint64_t now);
// Whether a reported move may become the record: finite, inside the world and,
// unless in god mode, reachable from the stored position in the time since it
// was accepted.
bool sv_move_plausible(const sv_guard_client_t *client, const packet_player_move_t *move, uint64_t now);

// Each returns false when the payload does not decode (the caller closes the
// connection); a request a guard refuses is dropped and returns true.
bool sv_chunk_request_handle(const sv_guard_session_t *session, sv_guard_client_t *client, net_buffer_t *payload);
bool sv_height_request_handle(const sv_guard_session_t *session, sv_guard_client_t *client, net_buffer_t *payload);
bool sv_player_move_handle(const sv_guard_session_t *session, sv_guard_client_t *client, net_buffer_t *payload);
// A decoded move, from TCP or a datagram.
void sv_player_move_apply(const sv_guard_session_t *session, sv_guard_client_t *client,
                          const packet_player_move_t *move);
