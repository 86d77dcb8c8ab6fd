// Physics random tick: the slow rules that must reach sleeping matter, run on
// a random sample of the cells of loaded chunks: precipitation on exposed
// surfaces, evaporation of puddles and exposed liquids, wetting and drying,
// random-tick actions (growth), the spread and dying of fire, and a phase
// audit that wakes cells whose matter no longer fits its phase. Server only,
// on the simulation thread under the world edit lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "physics/phys_passes.h"
#include "physics/physics_params.h"

struct chunk_store_t;

// Slots of physics_weather_sample_t as the weather field fills them.
enum {
    PHYS_WEATHER_BLOCK = 0,       // precipitation block id, 0 for none
    PHYS_WEATHER_LIQUID = 1,      // 1 liquid, 0 solid
    PHYS_WEATHER_RATE = 2,        // chance per sample
    PHYS_WEATHER_EVAPORATION = 3, // multiplier, 1 by default
    PHYS_WEATHER_WIND = 4,        // m/s
};

// Mode bits.
enum {
    PHYS_RANDOM_WEATHER = 1, // surface weather and phase audit
    PHYS_RANDOM_FIRE = 2,    // fire spread
    PHYS_RANDOM_ACTIONS = 4, // random-tick actions
};

// Samples "random_tick_frequency" cells per 16^3 block of each listed loaded
// chunk and runs the slow rules on them. dt is the simulated time each chunk's
// pass stands for. Nothing without store, params, list, count, mode or
// frequency.
void physics_random_tick(chunk_store_t *store, const physics_params_t *params, float dt,
                         const phys_chunk_pos_t *chunks, size_t count, uint64_t tick, uint32_t mode,
                         phys_change_fn on_change, void *user);
// Whether samples keep each column's top between calls (on by default); off,
// every sample reads its cells, for comparing the two.
void physics_random_tick_keep_set(bool on);
// The same rules once on one cell, with no elapsed time (so no vapour
// evaporation); seed is a tick or a clock reading.
void physics_random_tick_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              uint64_t seed, uint32_t mode, phys_change_fn on_change, void *user);
