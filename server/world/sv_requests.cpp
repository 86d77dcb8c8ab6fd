// Request guards for movement and for chunk and height requests.
#include "server/world/sv_requests.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packets_conn.h"

// Decides which client requests and moves go through. Chunk and height requests pass a decode, a
// rate window and a distance check before their callback runs. A move passes sequence, dimension,
// teleport and speed checks and an optional validator before it changes the player's record, which
// is then relayed and, where its position differs from the report, sent back as a correction.
// Positions, windows and move state are used under the session mutex, while callbacks run with it
// released.
#define _SV_TAG "NetServer"

static int32_t _sv_chunk_of(double coordinate)
{
    // Floor rather than a cast, so -0.5 lands in chunk -1 and not 0.
    return (int32_t)std::floor(coordinate / 64.0);
}

// The first request opens a fixed window; refused ones are counted but do not extend it. Within
// one second the 512th request passes and the 513th does not.
bool sv_rate_allow(uint64_t *start, uint32_t *count, uint64_t now)
{
    // The first test keeps the unsigned difference from wrapping; a clock behind start simply
    // opens a new window.
    if (now >= *start && now - *start < SV_RATE_WINDOW_MS) {
        if (*count < UINT32_MAX)
            (*count)++;
        return *count <= SV_RATE_MAX;
    }
    *start = now;
    *count = 1;
    return true;
}

bool sv_move_plausible(const sv_guard_client_t *client, const packet_player_move_t *move, uint64_t now)
{
    const double values[] = {move->x,          move->y,          move->z,   move->velocity_x,
                             move->velocity_y, move->velocity_z, move->yaw, move->pitch};
    // Must come before the limit checks: NaN is never greater than a limit and would slip past
    // them.
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    if (std::fabs(move->x) > SV_MOVE_WORLD_LIMIT || std::fabs(move->y) > SV_MOVE_WORLD_LIMIT ||
        std::fabs(move->z) > SV_MOVE_WORLD_LIMIT)
        return false;
    if (client->godmode)
        return true;
    uint64_t gap = now > client->move_time ? now - client->move_time : 0;
    if (gap > SV_MOVE_GAP_MAX_MS)
        gap = SV_MOVE_GAP_MAX_MS;
    // A gap of 500 ms allows 10 + 50 = 60 cells; the capped gap of 2000 ms allows 210, however
    // long the client was silent.
    const double reach = SV_MOVE_SLACK + SV_MOVE_SPEED_MAX * (double)gap / 1000.0;
    const double dx = move->x - client->x, dy = move->y - client->y, dz = move->z - client->z;
    return dx * dx + dy * dy + dz * dz <= reach * reach;
}

bool sv_chunk_request_handle(const sv_guard_session_t *session, sv_guard_client_t *client, net_buffer_t *payload)
{
    packet_chunk_request_t request;
    if (!packet_chunk_request_read(payload, &request)) {
        logger_log(LOG_WARN, _SV_TAG, "Invalid chunk request from %s, dropping", client->address);
        return false;
    }
    const uint64_t now = time_monotonic_ms_get();
    // Window and position are taken in one locked step; the rest works on the copies, so neither
    // the log nor the callback runs under the mutex.
    thread_mutex_lock(session->mutex);
    bool allowed = sv_rate_allow(&client->chunk_window_start, &client->chunk_window_count, now);
    const int32_t cx = _sv_chunk_of(client->x), cy = _sv_chunk_of(client->y), cz = _sv_chunk_of(client->z);
    const uint16_t dimension = client->dimension;
    thread_mutex_unlock(session->mutex);
    if (!allowed)
        return true;
    // The 64-bit difference cannot overflow, whatever coordinates the client sends. A reach of 5
    // allows a cube of 11 chunks a side around the player's chunk.
    if (request.dimension != dimension || std::llabs((int64_t)request.x - cx) > SV_CHUNK_REACH ||
        std::llabs((int64_t)request.y - cy) > SV_CHUNK_REACH || std::llabs((int64_t)request.z - cz) > SV_CHUNK_REACH) {
        logger_log(LOG_DEBUG, _SV_TAG, "Ignoring far chunk request (%d,%d,%d dim %u) from %s at chunk (%d,%d,%d dim %u)",
                   request.x, request.y, request.z, request.dimension, client->address, cx, cy, cz, dimension);
        return true;
    }
    if (session->chunk_request)
        session->chunk_request(client->uuid, dimension, request.x, request.y, request.z,
                               session->chunk_request_user);
    return true;
}

// Same order of guards as for chunks, but with a window of its own, so one kind of request cannot
// use up the other's allowance.
bool sv_height_request_handle(const sv_guard_session_t *session, sv_guard_client_t *client, net_buffer_t *payload)
{
    packet_height_region_request_t request;
    if (!packet_height_region_request_read(payload, &request)) {
        logger_log(LOG_WARN, _SV_TAG, "Invalid height request from %s, dropping", client->address);
        return false;
    }
    const uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(session->mutex);
    bool allowed = sv_rate_allow(&client->height_window_start, &client->height_window_count, now);
    const int32_t cx = _sv_chunk_of(client->x), cz = _sv_chunk_of(client->z);
    const uint16_t dimension = client->dimension;
    thread_mutex_unlock(session->mutex);
    if (!allowed)
        return true;
    if (request.dimension != dimension || std::llabs((int64_t)request.x - cx) > SV_HEIGHT_REACH ||
        std::llabs((int64_t)request.z - cz) > SV_HEIGHT_REACH) {
        logger_log(LOG_DEBUG, _SV_TAG, "Ignoring far height request (%d,%d dim %u) from %s", request.x, request.z,
                   request.dimension, client->address);
        return true;
    }
    if (session->height_request)
        session->height_request(client->uuid, dimension, request.x, request.z, session->height_request_user);
    return true;
}

bool sv_player_move_handle(const sv_guard_session_t *session, sv_guard_client_t *client, net_buffer_t *payload)
{
    packet_player_move_t move;
    if (!packet_player_move_read(payload, &move)) {
        logger_log(LOG_WARN, _SV_TAG, "Invalid player move from %s, dropping", client->address);
        return false;
    }
    sv_player_move_apply(session, client, &move);
    return true;
}

// The caller holds the mutex. The sequence is that of the move being answered, and fields not
// named here stay zero.
static void _sv_state_fill(const sv_guard_client_t *client, uint32_t sequence, packet_player_state_t *state)
{
    memset(state, 0, sizeof *state);
    memcpy(state->uuid, client->uuid, 16);
    state->move.x = client->x;
    state->move.y = client->y;
    state->move.z = client->z;
    state->move.velocity_x = client->velocity[0];
    state->move.velocity_y = client->velocity[1];
    state->move.velocity_z = client->velocity[2];
    state->move.yaw = client->yaw;
    state->move.pitch = client->pitch;
    state->move.dimension = client->dimension;
    state->move.flags = client->move_flags;
    state->move.sequence = sequence;
}

void sv_player_move_apply(const sv_guard_session_t *session, sv_guard_client_t *client,
                          const packet_player_move_t *move)
{
    const uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(session->mutex);
    // Drops late and repeated moves: after sequence 7, another 7 or a 6 is ignored. Sequence 0
    // skips the test.
    if (move->sequence != 0 && move->sequence <= client->move_sequence) {
        thread_mutex_unlock(session->mutex);
        return;
    }
    client->move_sequence = move->sequence;
    if (move->dimension != client->dimension) {
        thread_mutex_unlock(session->mutex);
        return;
    }
    // A non-zero time means a teleport is pending. Moves more than 32 cells from the target (32
    // squared is 1024) are dropped for up to 1999 ms; the first near one, or the end of that time,
    // lifts the guard.
    if (client->teleport_time != 0) {
        const double dx = move->x - client->teleport_target[0], dy = move->y - client->teleport_target[1],
                     dz = move->z - client->teleport_target[2];
        const bool near = dx * dx + dy * dy + dz * dz <= SV_TELEPORT_NEAR_SQ;
        if (!near && now - client->teleport_time <= SV_TELEPORT_GUARD_MS) {
            thread_mutex_unlock(session->mutex);
            return;
        }
        client->teleport_time = 0;
    }
    const bool plausible = sv_move_plausible(client, move, now);
    const bool godmode = client->godmode != 0;
    thread_mutex_unlock(session->mutex);

    packet_player_move_t proposal = *move;
    // The validator is not asked about an implausible move or a player in god mode, and without
    // one a plausible move is accepted. It may alter its copy, so the report itself stays
    // unchanged for the comparison below.
    bool accepted = plausible && (godmode || !session->move_validate ||
                                  session->move_validate(client->uuid, &proposal, session->move_validate_user));
    packet_player_move_t correction{};
    bool correct = false;
    packet_player_state_t state;

    thread_mutex_lock(session->mutex);
    // The dimension may have changed while the mutex was released, and the position would then
    // belong to another one.
    if (client->dimension != move->dimension) {
        thread_mutex_unlock(session->mutex);
        return;
    }
    if (accepted) {
        client->x = proposal.x;
        client->y = proposal.y;
        client->z = proposal.z;
        client->velocity[0] = proposal.velocity_x;
        client->velocity[1] = proposal.velocity_y;
        client->velocity[2] = proposal.velocity_z;
        client->yaw = proposal.yaw;
        client->pitch = proposal.pitch;
        client->move_flags = proposal.flags;
        // Set for accepted moves only, so after refusals the gap, and with it the allowed reach,
        // grows up to its cap.
        client->move_time = now;
        // Exact comparison works because an untouched coordinate is a plain copy. A change of
        // velocity or angles alone sends no correction.
        correct = proposal.x != move->x || proposal.y != move->y || proposal.z != move->z;
        if (correct) {
            correction.x = proposal.x;
            correction.y = proposal.y;
            correction.z = proposal.z;
            correction.yaw = proposal.yaw;
            correction.pitch = proposal.pitch;
            correction.dimension = proposal.dimension;
        }
    } else {
        correct = true;
        correction.x = client->x;
        correction.y = client->y;
        correction.z = client->z;
        correction.yaw = move->yaw;
        correction.pitch = move->pitch;
        correction.dimension = client->dimension;
    }
    _sv_state_fill(client, move->sequence, &state);
    thread_mutex_unlock(session->mutex);

    // A refused move is relayed too, with the unchanged record.
    if (session->relay)
        session->relay(session->session, client->uuid, &state);
    if (correct && session->correct)
        session->correct(session->session, client->uuid, &correction);
}
