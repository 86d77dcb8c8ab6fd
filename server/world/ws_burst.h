// Bursts: walls that give way under gas pressure, pipes that burst and
// explosions set off by scripts, each applied by the edit drain as one blast
// wave that cracks and breaks walls, throws loose items and pushes players;
// also crack growth on overloaded walls, the wall load readout and the sound
// broadcast of the world service and plug-ins.
#pragma once

#include <cstdint>

#include "physics/phys_walls.h"

struct ws_dimension_t;

#define WS_BURST_REACH 16
#define WS_BURST_SIDE 33
#define WS_BURST_QUEUE_MAX 4096u
#define WS_BURST_BREAKS_MAX 64u
#define WS_BURST_MIN_PA 2000.0f
#define WS_SOUND_KEY_MAX 127u

// The request of a burst command.
struct ws_burst_t {
    int32_t wall_x, wall_y, wall_z;       // the cell that gives way
    int32_t vessel_x, vessel_y, vessel_z; // the pressurised cell behind it
    uint8_t has_vessel;
    uint8_t forced; // goes off whatever the state of the wall
    float dp;       // Pa, for the report
    float energy;   // J the source adds
};

// What one applied burst did, for callers that look (tests, the bench).
struct ws_burst_outcome_t {
    uint8_t applied;
    uint32_t visited;
    uint32_t broken;
    float energy;
    float thrown;
};

// Applies one burst; edit lock held (the edit drain). out may be NULL.
void ws_burst_apply(ws_dimension_t *dim, const ws_burst_t *burst, ws_burst_outcome_t *out);

// Queues a burst on the low edit queue; false when the command cannot be had.
bool ws_burst_queue(ws_dimension_t *dim, const ws_burst_t *burst);

// Grows the crack of an overloaded wall cell; edit lock held. Returns the
// crack after the call, previous (optional) gets the one before; a load
// ratio of at most 1 only reads it.
float ws_crack_grow_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float load, float seconds,
                           float burst_time, float *previous);

// The physics parameters' burst callback; user is the dimension's vent
// context.
void ws_physics_on_burst(void *user, int32_t wx, int32_t wy, int32_t wz, int32_t gx, int32_t gy, int32_t gz,
                         float dp);

// Queues a forced burst of the energy at the cell. False while the service is
// not running, for an unknown dimension or an energy not above 0.
bool world_service_explode(uint16_t dimension, int32_t x, int32_t y, int32_t z, float energy);

// The wall load of a cell with its column's parameters; false for an unknown
// dimension or a cell whose chunk is not loaded. Takes the edit lock unless
// held; the _sim form expects it held.
bool world_service_wall_load(uint16_t dimension, int32_t x, int32_t y, int32_t z, phys_wall_load_t *out);
bool world_service_sim_wall_load(uint16_t dimension, int32_t x, int32_t y, int32_t z, phys_wall_load_t *out);

// SOUND_EMIT to the players of the dimension. Refused without a position,
// with an empty key or one longer than 127 characters, without a running
// service and network, or for an unknown dimension. Any thread.
bool world_service_sound_emit(uint16_t dimension, const double position[3], const char *sound_key, float volume,
                              float distance_near, float distance_far, const char *channel);
