// Player movement: the local player as a 0.6 x 1.8 x 0.6 box that walks,
// jumps, swims, climbs, flies or passes through walls in a chunk store. The
// client steps it every frame against its copy of the world; the server only
// asks whether a box at a position is free (reported positions, spawn
// points). The caller holds the store's edit lock or is its writer; nothing
// here keeps state between calls.
#pragma once

#include <cstdint>

#include "world/chunk_store.h"

// Half width and height of the box as single-precision values widened.
#define PLAYER_MOVE_HALF_WIDTH ((double)0.3f)
#define PLAYER_MOVE_HEIGHT ((double)1.8f)

struct player_move_input_t {
    float wish_x, wish_z; // horizontal direction, unit length or zero
    float wish_y;         // -1..1: up while jump is held, down while crouch is
    uint8_t jump;
    float climb_speed;    // m/s; 2 when not above 0
    float gravity;        // m/s^2
    float speed;          // m/s, horizontal
    float jump_speed;     // m/s
    float max_fall_speed; // m/s; 60 when not above 0
    float mass;           // kg; 80 when not above 0
    float volume;         // m^3; 0.0812 when not above 0
    uint8_t unloaded_solid; // cells of chunks not loaded block the box
    uint8_t fly;
    uint8_t noclip;
};

struct player_move_state_t {
    double x, y, z; // feet
    float vx, vy, vz;
    uint8_t on_ground;
    uint8_t climbing;
    float immersion; // share of the box's height in liquid, 0..1
    uint8_t wall_climb;
};

// Advances the state by dt seconds. Does nothing without store, input or
// state, with dt not above 0 (or not finite), or for a position that is not
// finite; input values that are not finite count as 0.
void player_move_step(chunk_store_t *store, const player_move_input_t *input, player_move_state_t *state, float dt);
// Whether a box with its feet at the position overlaps nothing solid; cells
// of unloaded chunks do not block. True without a store.
bool player_move_position_valid(chunk_store_t *store, double x, double y, double z);
// The same question asked of the chunks' published snapshots, so any thread
// may ask it without the edit lock while the writer is busy; a chunk that is
// not loaded or has no snapshot yet does not block.
bool player_move_position_valid_published(chunk_store_t *store, double x, double y, double z);
// Whether the box at the position overlaps a blocking cell; unloaded cells
// block when unloaded_solid is set.
bool _pm_aabb_solid(chunk_store_t *store, double x, double y, double z, bool unloaded_solid);
