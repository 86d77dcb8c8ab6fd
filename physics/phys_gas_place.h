// Gas placement, condensation and flues: the one routine through which gas
// enters a cell in whole 16-unit packets (keeping the heat of both cells in
// account and carrying fire and pending condensation along), the vacuum
// mark of cells that gas leaves empty, condensed matter added to a cell,
// condensation of a cell's gas layer and the flues through which fires and
// content actions release the gas they make. Gas motion, walls, fire,
// content actions and the thermal step use it. Runs on the thread holding
// the world edit lock; keeps no state between calls.
#pragma once

#include <cstdint>
#include <cstring>

#include "physics/phys_gas.h"
#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

// The heat account that travels with gas leaving one cell; the giver owns it.
struct phys_gas_heat_t {
    float energy;              // J above the giver's ambient, kept current
    float ambient_temperature; // K at the giver
    uint16_t burn_matter;      // what the giver burns, 0 when none
    float burn_left;           // the giver's burning status value
    uint16_t condense_matter;  // species owed condensation, 0 when none
    float condense_latent;     // negative latent store still owed, J
    uint32_t condense_amount;  // units of condense_matter the store belongs to
    uint8_t medium_exchanged;  // gas displaced medium or was vented: no vacuum mark
};

// Places units of a gas species at an absolute temperature into the cell:
// whole packets only, as many as fit. Returns the units placed (0 for 0
// units, a cell whose gas is frozen, or a failed write).
uint32_t phys_gas_give(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                       phys_change_fn on_change, void *user);
// phys_gas_give that, when it places any, leaves the target's view as the
// call leaves the cell in after (a call that places none changes nothing).
uint32_t phys_gas_give_view(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                            phys_change_fn on_change, void *user, phys_gas_cell_t *after);
// phys_gas_give_view into a cell the caller read and holds as it stands: its
// block word, its runs (n_runs of them) and its view, whose copy of the
// record stands for the record. 0 when the cell is not loaded.
uint32_t phys_gas_give_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint64_t word, const phys_run_t *runs, uint32_t n_runs, const phys_gas_cell_t *view,
                            uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                            phys_change_fn on_change, void *user, phys_gas_cell_t *after);
// The view of a cell as shape shows it, with the record gas (NULL: none)
// in place of shape's: a view is its volume, from the cell's word and runs,
// and its record, so a cell whose record alone changed needs no new read.
// Inline: the gas step makes a dozen views a cell this way.
inline void phys_gas_view_with_record(const phys_gas_cell_t *shape, const cell_gas_t *gas, phys_gas_cell_t *out)
{
    // Everything is read before out is written, as out may be shape or hold
    // gas; and out is written once, field by field, not built aside and
    // copied over.
    const uint8_t loaded = shape->loaded, accepts = shape->accepts_below, releases = shape->releases_below;
    const uint32_t condensed = shape->condensed, free = shape->free, capacity = shape->capacity;
    cell_gas_t record;
    if (loaded && gas)
        record = *gas;
    memset(out, 0, sizeof *out);
    if (!loaded)
        return;
    out->loaded = 1;
    out->condensed = condensed;
    out->free = free;
    out->capacity = capacity;
    out->accepts_below = accepts;
    out->releases_below = releases;
    if (gas) {
        out->gas = record;
        out->total = phys_gas_total(&record);
        out->vacuum = record.count == 0;
    }
}
// What a caller giving into one cell again and again keeps of it between
// gives: known bit 1 the heat capacity as its view stands, bit 2 its ambient
// temperature and pressure, bit 4 its awake delta. Zero known for a cell
// just read.
struct phys_gas_target_kept_t {
    float held, ta, pa, delta;
    uint8_t known;
};
// phys_gas_give_read that takes what kept knows instead of reading it, and
// leaves in kept what holds for the cell as after stands.
uint32_t phys_gas_give_read_kept(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z, uint64_t word, const phys_run_t *runs, uint32_t n_runs,
                                 const phys_gas_cell_t *view, uint16_t species, uint32_t units, float gas_temperature,
                                 phys_gas_heat_t *heat, phys_change_fn on_change, void *user, phys_gas_cell_t *after,
                                 phys_gas_target_kept_t *kept);
// As phys_gas_give without an account or callback, also into a cell without
// free volume and whatever its freeze.
uint32_t phys_gas_squeeze(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint16_t species, uint32_t units, float gas_temperature);
// Adds condensed matter (thickness in 1/256 cell) as liquid or solid. False
// when it does not fit or the cell's layers lie on their side.
bool phys_cell_add_condensed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint16_t matter, bool to_liquid, uint32_t thickness);
// Marks a cell that gas left empty as vacuum when the medium cannot reach it.
void phys_gas_vacated(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      bool medium_exchanged);
void physics_gas_vacated(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Whether the dimension's medium can flow into the cell from a neighbour.
bool _medium_reaches(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// A hash of a cell position.
uint32_t phys_cell_key(int32_t x, int32_t y, int32_t z);

// Condenses the cell's gas layer at pressure, heat capacity and absolute
// temperature; the latent store (J, negative while owed) is read, reset and
// written back when a deficit waits. Returns the new absolute temperature;
// condensed is set when matter condensed.
float phys_gas_condense(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        float pressure, float capacity, float temperature, float *latent, bool *condensed);
// Places gas made in a cell at dT above ambient: into the cell, then up, the
// sides and down, and squeezes what is left into the cell. Returns the units
// placed in all.
uint32_t phys_gas_flue(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t species, uint32_t units, float delta);
// Whether the cell's record can take the runs (amounts as gas units) after
// giving up units of species. Writes nothing.
bool phys_gas_flue_takes(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         const phys_run_t *runs, uint32_t count, uint16_t species, uint32_t units);
// phys_gas_flue for each run; returns the units placed in all.
uint32_t phys_gas_flue_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            const phys_run_t *runs, uint32_t count, float delta);
