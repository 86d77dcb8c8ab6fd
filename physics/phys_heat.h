// Heat exchange: the thermal arithmetic of a cell. How much heat a cell and
// its matter hold, how well two touching faces conduct, one conduction and
// sky step between a cell and its six neighbours, latent heat banked at a
// melting or boiling boundary, heat added from outside and the contacts of a
// body resting on a cell. The thermal cell step, evaporation, fire, gases,
// walls and the world service build on it. Runs on the thread holding the
// world edit lock; the per-matter functions on any thread.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct block_def_t;

#define PHYS_HEAT_BANDS 17
#define PHYS_SIGMA 5.670374e-8f
#define PHYS_SKY_WALK_CHUNKS 32
#define PHYS_HEAT_INPUT_MARK 10

// The matter that forms one face of a cell, or one horizontal band of it.
struct phys_heat_face_t {
    float conductivity; // W/(m K)
    float emissivity;   // 0..1
    uint8_t is_gas;     // the medium, gas runs or the gas layer
    float convective;   // W/(m2 K), non-zero only for liquid faces
    uint16_t matter;    // block id, 0 for a gas face
};

// Thermal summary of one cell, built fresh whenever needed (never stored).
struct phys_cell_heat_t {
    float capacity; // J/K, the medium filling free space included
    float mass;     // kg of the runs of the block word's own matter
    phys_heat_face_t summary;
    uint8_t stack_count; // bands in the vertical stack, 0: the cell is one band
    uint16_t stack_top[PHYS_HEAT_BANDS];
    phys_heat_face_t stack[PHYS_HEAT_BANDS];
    phys_heat_face_t bottom;
    phys_heat_face_t top;
    uint8_t has_condensed;
    uint8_t medium_present;
    float top_emissivity;
    uint16_t top_matter;
    uint8_t top_phase;
    uint8_t condensing; // set by the thermal cell step while the gas layer condenses
};

// One contact of a body with a cell, with what the cell held when the
// contact was read: its heat capacity (above 0) and its temperature.
struct phys_body_contact_t {
    int32_t x, y, z;
    float conductance; // W/K
    float capacity;    // J/K
    float temperature; // K
    float ambient;     // K, the cell's ambient temperature
};

// What a caller already read of a cell it adds heat to, so the add does not
// read it again: valid while the cell holds the same matter and gas.
struct phys_heat_known_t {
    float capacity; // J/K, above 0
    float ambient;  // K
    // When not NULL, gets the delta the add leaves in the cell's entry; left
    // as it was when the add changed nothing.
    float *delta_after;
};

// Bracket a physics pass on its thread: between them the thread keeps the
// per-matter values the heat summaries read (definitions must not change).
void phys_heat_pass_begin(void);
void phys_heat_pass_end(void);
// The bracketed pass running on this thread, 0 outside one: a serial that
// comes round again only after 2^32 passes.
uint32_t phys_heat_pass_serial(void);

// Whether the cell's awake entry carries the thermal tier; the delta (0
// without an entry) goes to out_delta when given.
bool phys_cell_thermal_active(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float *out_delta);
// The sky's convective coefficient: its own when 0 or more, else the general one.
float phys_sky_convection(const physics_params_t *params);
// thermal_length, or 0.1 when not positive (or params is NULL).
float phys_thermal_length(const physics_params_t *params);

// J/K of the gas layer plus every run that is not the medium as gas; the
// medium filling free space is left out. 0 for a NULL store or params.
float physics_cell_matter_heat_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                        int32_t z);
// Capacity of the cell's summary; 0 for a matterless cell or NULL arguments.
float physics_cell_heat_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Builds the thermal summary of a cell (out is zeroed first).
void phys_cell_heat(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    phys_cell_heat_t *out);
// The same for a cell of a chunk (NULL: not loaded, matterless).
void phys_chunk_cell_heat(const chunk_t *chunk, uint32_t cell, const physics_params_t *params, phys_cell_heat_t *out);
// The same with the cell's gas record read already (NULL: none).
void phys_chunk_cell_heat_gas(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                              const cell_gas_t *gas, phys_cell_heat_t *out);
// A block id's definition (NULL for 0), from the per-matter values while a
// pass is bracketed.
const block_def_t *phys_heat_def(uint16_t id);
// Effective conductivity (W/(m K)) of two touching faces at mean temperature T.
float _face_keff(const physics_params_t *params, const phys_heat_face_t *a, const phys_heat_face_t *b,
                 float temperature, bool same_phase);
// False for a matterless cell, a block of kind void or without a definition,
// and a vacuum cell.
bool _cell_conducts(chunk_store_t *store, int32_t x, int32_t y, int32_t z);

// Whether the column above the cell is open to the sky (at most 32 chunks are
// walked; an unloaded chunk ends the walk open).
bool phys_sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
bool physics_cell_sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);

// One conduction and sky step of the cell with summary heat, delta and
// ambient temperature: returns its new delta (the caller stores it) and
// writes the neighbours' share of the exchange into their entries.
float phys_thermal(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                   const phys_cell_heat_t *heat, int32_t x, int32_t y, int32_t z, float delta, float ambient);

// What the conduction step knew of one neighbour once its own writes were
// done, for a later look at it while nothing has changed its chunk since
// (the chunk's changes counter still reads changes). Only known entries
// hold the rest.
struct phys_heat_seen_t {
    chunk_t *chunk; // NULL: not loaded
    uint32_t cell;
    uint32_t changes;
    uint8_t known;
    uint8_t matterless; // no block, strata or gas
    uint8_t frozen;     // frozen against heat
    uint8_t awake;      // its entry carries the thermal tier
    float delta;        // its entry's delta, 0 without one
    uint8_t home;       // it lies in the stepped cell's own chunk
};
// phys_thermal that also fills seen (by PHYS_NEIGHBOURS order) when given.
float phys_thermal_seen(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                        const phys_cell_heat_t *heat, int32_t x, int32_t y, int32_t z, float delta, float ambient,
                        phys_heat_seen_t seen[6]);
// The same for a cell with neither strata nor gas whose block word
// plain_word holds (NULL: any other cell), heat being that word's summary and
// def its definition (NULL for word 0).
float phys_thermal_seen_plain(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                              const phys_cell_heat_t *heat, const uint64_t *plain_word, int32_t x, int32_t y,
                              int32_t z, float delta, float ambient, phys_heat_seen_t seen[6]);
// What phys_gas_condensing_of is asked with for a cell's gas layer.
struct phys_heat_condensing_t {
    const cell_gas_t *gas;
    float pressure, temperature, latent;
};
// phys_thermal_seen_plain for a heat summary whose condensing mark is not
// set yet: with condensing given, the mark is asked of it when a face first
// needs it (as if it had been set from it beforehand). home is the chunk
// the store holds at the cell (NULL when none), as the caller looked it up.
float phys_thermal_seen_step(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                             const phys_cell_heat_t *heat, const uint64_t *plain_word, int32_t x, int32_t y, int32_t z,
                             float delta, float ambient, phys_heat_seen_t seen[6],
                             const phys_heat_condensing_t *condensing, chunk_t *home);

// A burnable matter that ignites before it could melt.
bool phys_fuel_never_melts(const block_def_t *def, float temperature);
// The melting or boiling point met going from t0 to t1 in the given phase.
bool phys_latent_boundary(const block_def_t *def, uint8_t phase, float pressure, float t0, float t1,
                          float *out_boundary, bool *out_is_boiling);
// The temperature after banking latent heat between t_old and t_new; the
// bank (J) is read and written. A positive bank that no boundary holds is
// let out as heat: it raises the temperature returned and becomes 0.
float phys_apply_latent(const block_def_t *def, uint8_t phase, float pressure, float mass, float capacity,
                        float t_old, float t_new, float *bank);
// What phys_latent_boundary answered for def, phase, pressure, t_old and t_new.
struct phys_latent_seen_t {
    bool found;
    float boundary;
    bool is_boiling;
};
// phys_apply_latent given that answer (NULL: asked here); it serves only
// while the bank holds no heat, as a banked start is first snapped.
float phys_apply_latent_seen(const block_def_t *def, uint8_t phase, float pressure, float mass, float capacity,
                             float t_old, float t_new, float *bank, const phys_latent_seen_t *seen);
// The first run of a layered cell (2 runs or more) that meets a boundary from
// t_old to t_new; its matter, phase and the mass of all runs of that matter
// and phase go to the outputs, which keep the caller's values otherwise.
// True when a run was chosen.
bool phys_latent_run(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     float pressure, float t_old, float t_new, bool snap, uint16_t *out_matter, uint8_t *out_phase,
                     float *out_mass);
// The same over a cell's runs read already.
struct phys_run_t;
bool phys_latent_run_of(const physics_params_t *params, const phys_run_t *runs, uint32_t n, float pressure,
                        float t_old, float t_new, bool snap, uint16_t *out_matter, uint8_t *out_phase, float *out_mass);
// The cell's latent readout: heat banked and needed (J), the boundary
// temperature and whether it is a boiling one (each output may be NULL).
void _cell_latent(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                  float *out_banked, float *out_need, float *out_boundary, bool *out_is_boiling);
void physics_cell_latent(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float *out_banked, float *out_need);

// A heat deposit capped by a target temperature (above 0) and by 0 K: returns
// the new temperature and writes back the heat actually deposited.
float phys_heat_deposit(float temperature, float capacity, float target, float *heat);
// Adds heat (J, negative removes) to a cell, capped by target when above 0,
// filling a melting bank first. Returns the heat applied.
float physics_cell_heat_add(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float heat, float target, phys_change_fn on_change, void *user);
// The same without waking the neighbours: for a caller that wakes them
// itself, once for many transfers into the cell.
float physics_cell_heat_add_unwoken(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                    int32_t z, float heat, float target, phys_change_fn on_change, void *user);
// physics_cell_heat_add_unwoken for a cell that holds matter, its capacity
// and ambient temperature given as read (by physics_body_contacts).
float physics_cell_heat_add_known(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z, float heat, float target, const phys_heat_known_t *known,
                                  phys_change_fn on_change, void *user);
// Conductances of a body of one matter touching the cell (and, with
// with_below, the cell under it); area is its contact factor. Returns 0..2.
uint32_t physics_body_contacts(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                               int32_t z, uint16_t matter, float temperature, float area, bool with_below,
                               phys_body_contact_t out[2]);
// What the contact step reads of a cell besides its temperature: whether it
// conducts, its heat summary and its ambient temperature (field included).
// It holds while the cell keeps its matter and gas, so the bodies lying in
// one cell can share it; heat moved into the cell changes only its delta.
struct phys_contact_cell_t {
    int32_t x, y, z;
    bool conducts;
    float ambient;
    phys_cell_heat_t heat;
};
void physics_contact_cell_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                               phys_contact_cell_t *out);
// physics_body_contacts over cells read earlier, each with its temperature
// delta now (as phys_cell_delta gives it); below is NULL for a body that
// touches only its own cell.
uint32_t physics_body_contacts_read(const physics_params_t *params, const phys_contact_cell_t *cell, float cell_delta,
                                    const phys_contact_cell_t *below, float below_delta, uint16_t matter,
                                    float temperature, float area, phys_body_contact_t out[2]);
// Wakes every neighbour that holds matter (and the cell itself, last, with
// with_self) for the tiers with its current delta.
void phys_wake_neighbours(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers, bool with_self);

struct cell_gas_t;
struct phys_run_t;
// physics_cell_heat_capacity of a cell of a chunk whose block word and gas
// record (NULL: none) were read already, and its runs when runs is not NULL
// (n of them). 0 for a NULL chunk or params.
float phys_chunk_cell_heat_capacity(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                    uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n);
// A cell read by world position: its chunk, index, block word and gas
// record (has_gas false where it has none).
struct phys_store_cell_t {
    const chunk_t *chunk;
    uint32_t cell;
    uint64_t word;
    cell_gas_t gas;
    bool has_gas;
};
// False where no chunk holds the position.
bool phys_store_cell_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_store_cell_t *out);
// physics_cell_heat_capacity with one chunk lookup and no thermal summary.
float phys_cell_heat_capacity_at(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z);
// physics_cell_matter_heat_capacity of a cell whose block word, gas record
// (NULL: none) and runs (n of them) were read already.
float phys_chunk_cell_matter_heat_capacity(const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                                           const phys_run_t *runs, uint32_t n);
