// Walls, bursts and blasts: how much pressure a solid cell holds, the wall
// in front of a gas cell and the load on it, cracks that grow in overloaded
// walls until they burst, gas leaking through cracked single walls, and the
// expansion work of a region of over-pressured gas that a blast draws on.
// The gas step runs the wall step for every cell above 1 atm; the world
// service rates walls, handles bursts and blasts. Simulation thread only:
// the blast walk and the leak keep their tables per thread.
#pragma once

#include <cstdint>

#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

#define PHYS_WALL_MAX_THICKNESS 8
#define PHYS_BLAST_CELLS 4096u
#define PHYS_BLAST_REACH 32

// The load of gas on a wall along one face.
struct phys_wall_load_t {
    float load;                // pressure_difference / rating_sum, 0 without a rating
    float pressure_difference; // inside - outside, Pa
    float rating_sum;          // Pa the wall cells crossed hold
    float inside_pressure;     // Pa
    float outside_pressure;    // Pa of the cell beyond the wall
    uint8_t thickness;         // wall cells crossed, 1..8
    uint8_t open;              // the cell beyond has gas volume (0: sealed by unrated matter)
    int32_t wall_x, wall_y, wall_z;
    int32_t outside_x, outside_y, outside_z;
};

// Pa the cell holds; is_wall (optional) is set for a loaded cell without gas
// volume.
float phys_wall_rating(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       bool *is_wall);
// 0 for a cell that is not loaded or has gas volume.
float physics_wall_rating(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Fixed per-cell factor 0.8..1.2 by which cracks grow faster or slower.
float physics_wall_flaw(int32_t x, int32_t y, int32_t z);
// The cell holds a gas record with more units than its capacity.
bool phys_wall_overpressured(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// The cell's free gas volume (1/256 cell), 0 when not loaded.
uint32_t physics_cell_free_volume(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z);
// The wall in front of a gas cell along face (index into PHYS_NEIGHBOURS):
// true when a rated wall of at most 8 cells lies there with something known
// beyond it. out is zeroed first.
bool phys_wall_load_face(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint32_t face, float inside_pressure, phys_wall_load_t *out);
// The worst load on a wall cell from the gas cells beside it.
bool physics_wall_load(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       phys_wall_load_t *out);
// Cracks the walls an over-pressured gas cell presses on, bursts them at 100
// and leaks gas through cracked single walls. view is the cell's gas view
// (its record is kept current); keep_awake is set while anything goes on.
// True when gas leaked.
bool phys_wall_gas_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        phys_gas_cell_t *view, float pressure, float gas_temperature, float dt,
                        phys_gas_heat_t *heat, phys_change_fn on_change, void *user, bool *keep_awake);
// phys_wall_gas_step told which neighbours (bit f: face f of PHYS_NEIGHBOURS)
// the caller has seen to be unloaded or to have gas volume as they stand.
bool phys_wall_gas_step_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_gas_cell_t *view, float pressure, float gas_temperature, float dt,
                             phys_gas_heat_t *heat, phys_change_fn on_change, void *user, bool *keep_awake,
                             uint8_t open_faces);
// Wakes over-pressured gas cells behind walls after the cell changed.
void physics_wall_changed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Isentropic expansion work (J) of the cell's gas down to P0; its pressure
// goes to out_pressure when given.
float _blast_cell_work(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       float ambient_pressure, float *out_pressure);
// Summed work of the connected over-pressured region around the origin (at
// most limit and 4096 cells, within 32 on every axis); with scale above 0
// that share of each cell's work is drawn out of it as heat.
float _blast_region(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    float ambient_pressure, uint32_t limit, float scale, phys_change_fn on_change, void *user);
float physics_blast_energy(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           float ambient_pressure, uint32_t limit);
// Draws energy (J) out of the region; returns what was drawn.
float physics_blast_draw(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float ambient_pressure, float energy, uint32_t limit, phys_change_fn on_change, void *user);
// Overpressure (Pa) at distance r (m) of a blast of energy E (J).
float physics_blast_overpressure(float energy, float distance, float ambient_pressure);
