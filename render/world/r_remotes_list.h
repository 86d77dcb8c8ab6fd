// The other players as the renderer draws them: one entry per player of the
// session's list, its feet position eased towards where the network reports
// it a moment ahead. No device; main thread (r_remotes.h draws them).
#pragma once

#include <cstdint>

struct client_player_t;

// How far ahead of the report a player is aimed at, and how fast it is
// approached (1/s).
#define R_REMOTE_LEAD_S 0.08
#define R_REMOTE_APPROACH_RATE 12.0

struct r_remote_t {
    uint8_t uuid[16];
    double x, y, z; // smoothed feet position
    uint16_t dimension;
    uint8_t seen; // in this update's report
};

struct r_remotes_list_t {
    r_remote_t *entries;
    uint32_t count, capacity;
};

// One frame: every reported player gets its entry (a new one starts at its
// report) and moves by 1 - e^(-12 dt) of the way to its report plus 0.08 s of
// its velocity; entries not reported are dropped. A player whose entry
// cannot be allocated is skipped this frame.
void r_remotes_list_update(r_remotes_list_t *list, const client_player_t *players, uint32_t count, float dt);
void r_remotes_list_free(r_remotes_list_t *list);
// The entries in a dimension: the players shown there.
uint32_t r_remotes_list_count_in(const r_remotes_list_t *list, uint16_t dimension);
