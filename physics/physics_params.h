// Physics parameters and ambient conditions: the record every physics
// operation receives (a dimension's `physics` settings plus what the world
// service refreshes before each pass), its per-region copies with a sampled
// temperature field, the ambient temperature and pressure at a cell, phases
// under pressure, vapour pressure and the glow bands of hot cells. Pure
// functions of the record and the block definitions; any thread.
#pragma once

#include <cstdint>

struct block_def_t;
struct world_dimension_t;
struct dimension_season_info_t;

// The six faces of a cell in the order every physics pass visits them:
// down, up, -x, +x, -z, +z.
extern const int8_t PHYS_NEIGHBOURS[6][3];

// Kind bits of a change callback.
enum {
    PHYS_CHANGE_BLOCK = 1,       // block word or matter changed (structural)
    PHYS_CHANGE_PHASE = 2,       // a phase transition was applied
    PHYS_CHANGE_STATUS = 4,      // statuses changed
    PHYS_CHANGE_TEMPERATURE = 8, // temperature or glow changed
    PHYS_CHANGE_LANDED = 32,     // a falling body landed on the cell below
    PHYS_CHANGE_GAS = 64,        // the gas layer changed
};

// Phases of matter.
enum {
    PHYS_PHASE_SOLID = 0,
    PHYS_PHASE_LIQUID = 1,
    PHYS_PHASE_GAS = 2,
};

// Standard pressure, Pa.
#define PHYS_PRESSURE_STANDARD 101325.0f

// Handed to every changing pass and cell operation with its user pointer:
// the cell, its new block word, its temperature above ambient (K) and the
// PHYS_CHANGE_* bits.
typedef void (*phys_change_fn)(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta,
                               uint32_t kind);

// The driver's weather at a column; the driver gives the values their meaning.
struct physics_weather_sample_t {
    float values[8];
};

typedef float (*phys_field_fn)(void *user, int32_t x, int32_t z);
typedef float (*phys_surface_fn)(void *user, int32_t x, int32_t z);
typedef void (*phys_weather_fn)(void *user, int32_t x, int32_t z, physics_weather_sample_t *out);
typedef void (*phys_vent_fn)(void *user, uint16_t species, uint16_t units, int32_t x, int32_t y, int32_t z);
typedef void (*phys_burst_fn)(void *user, int32_t wall_x, int32_t wall_y, int32_t wall_z, int32_t gas_x,
                              int32_t gas_y, int32_t gas_z, float value);
typedef void (*phys_exchange_fn)(void *user, uint16_t matter, uint8_t phase, int32_t units, int32_t x, int32_t y,
                                 int32_t z);
typedef void (*phys_flow_fn)(void *user, int32_t x, int32_t y, int32_t z, float vx, float vz);
typedef void (*phys_action_item_fn)(void *user, const char *item, uint32_t count, int32_t x, int32_t y, int32_t z,
                                    int32_t a, int32_t b, int32_t c);

// Copied by value (a copy per chunk region), callbacks and user pointers
// included. Absent callbacks are not called.
struct physics_params_t {
    float gravity;
    float terminal_fall;
    float temperature;          // K at base_y; the driver refreshes it each tick
    float temperature_gradient; // K per cell below base_y
    float pressure;             // Pa at base_y
    float pressure_gradient;    // Pa per cell below base_y
    float blackbody_min_temperature;
    uint32_t overflow_budget_us; // driver; 0 = no deadline
    float convective_coefficient; // driver
    float sky_convective_coefficient; // -1: convective_coefficient applies
    float liquid_convective_coefficient;
    float sky_radiation;
    float ambient_coupling;
    float medium_heat_capacity;
    float thermal_length;
    float fire_gain;
    float ambient_field_gain;
    float energy_efficiency;
    float bulk_freeze_rate;
    float bulk_flow_reach;
    int32_t atmosphere_min_y;
    float vacuum_escape_density;
    float gas_mixing;
    float gas_condense_mixing;
    float fire_min_oxygen;
    float fire_oxygen_keep;
    float fire_gas_share;
    int32_t fire_spread_every;
    float fire_certain_margin;
    float gas_updraft;
    uint16_t medium; // driver: block id of the medium, 0 = vacuum world
    uint8_t random_tick_frequency;
    int64_t base_y;
    float field_corners[4]; // (x0,z0), (x1,z0), (x0,z1), (x1,z1)
    int32_t field_x;
    int32_t field_z;
    int32_t field_size; // 0: field_corners[0] holds one value for everywhere
    phys_field_fn field_fn;
    void *field_user;
    float diurnal_gain;
    float diurnal_depth;
    float diurnal_k; // driver
    phys_surface_fn surface_fn;
    void *surface_user;
    physics_weather_sample_t weather_sample;
    phys_weather_fn weather_fn;
    void *weather_user;
    phys_vent_fn on_vent;
    void *vent_user;
    float burst_time;
    float wall_leak;
    float blast_kinetic;
    phys_burst_fn on_burst;
    void *burst_user;
    phys_exchange_fn on_exchange;
    void *exchange_user;
    phys_flow_fn on_flow;
    void *flow_user;
    float dt; // driver: seconds per kinetic pass
    const dimension_season_info_t *season; // driver; NULL without seasons
    phys_action_item_fn on_action_item;
    void *action_item_user;
};

// Fills out with the defaults, then base_y and the `physics` keys of the
// dimension (NULL: defaults only), each clamped to its range.
void physics_params_from_dimension(const world_dimension_t *dimension, physics_params_t *out);
// Copies src into dst (they may be the same) with the field's value at the
// column as the single field value.
void physics_params_at(const physics_params_t *src, int32_t x, int32_t z, physics_params_t *dst);
// Copies src into dst with the field sampled at the four corners of the
// square region of side size from (x, z); without a field callback or size,
// as physics_params_at.
void physics_params_at_region(const physics_params_t *src, int32_t x, int32_t z, int32_t size, physics_params_t *dst);
// The region of the chunk column (cx, cz).
void phys_chunk_params(const physics_params_t *src, int32_t cx, int32_t cz, physics_params_t *dst);
// Ambient temperature (K) and pressure (Pa) at a cell, without the local heat
// field; writes the outputs that are not NULL (nothing for NULL params).
// Inline for a record of one field value without a diurnal swing, as the
// passes ask it for nearly every cell they step.
inline void physics_ambient(const physics_params_t *params, int32_t x, int32_t y, int32_t z, float *temperature,
                            float *pressure);
// physics_ambient worked out in full, whatever the record holds.
void phys_ambient_full(const physics_params_t *params, int32_t x, int32_t y, int32_t z, float *temperature,
                       float *pressure);
// physics_ambient for the n cells (x, y0 + i, z) of one column, into
// temperature[i] and pressure[i]; the same values cell by cell.
void physics_ambient_column(const physics_params_t *params, int32_t x, int32_t y0, int32_t z, uint32_t n,
                            float *temperature, float *pressure);
// A column's part of the ambient reading: its field value and its surface,
// read once for a loop over many heights of many columns (the surface comes
// from the world and is the costly part).
struct physics_ambient_column_t {
    float field;
    float surface;
};
void physics_ambient_column_read(const physics_params_t *params, int32_t x, int32_t z,
                                 physics_ambient_column_t *column);
// physics_ambient at height y of the column read for (x, z), bit for bit.
void physics_ambient_in_column(const physics_params_t *params, const physics_ambient_column_t *column, int32_t y,
                               float *temperature, float *pressure);
// Phase of a matter at T and P; 0 for NULL, modeled and void blocks and for
// matter with neither melting nor boiling point.
uint8_t physics_phase_for(const block_def_t *def, float temperature, float pressure);
// As physics_phase_for, with the transition points read through points (a
// caller may keep them).
uint8_t physics_phase_by(const block_def_t *def, float temperature, float pressure,
                         void (*points)(const block_def_t *def, float pressure, float *melting, float *boiling));
// As physics_phase_for, with a pressure of 0 or less read as standard.
uint8_t physics_condensed_phase_for(const block_def_t *def, float temperature, float pressure);
// Phase of the medium at the cell's ambient conditions; 0 without a medium.
uint8_t physics_empty_phase(const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Melting point (-1e30 for none) and boiling point at pressure (1e30 for none).
void phys_transition_points(const block_def_t *def, float pressure, float *melting, float *boiling);
// As phys_transition_points, kept per thread: each answer costs a logarithm
// and a cell step asks for the same matter at the same pressure many times.
void phys_transition_points_kept(const block_def_t *def, float pressure, float *melting, float *boiling);
// Pa; 0 without a boiling point or for T of 0 or less.
float phys_vapour_pressure(const block_def_t *def, float temperature);
// True when the vapour pressure at T is surely below exp(log_fraction) of the
// standard pressure, without working it out; false says nothing.
bool phys_vapour_surely_below(const block_def_t *def, float temperature, double log_fraction);
// 0 below the glow minimum (or without one), else 1 + 60 K steps above it.
int32_t phys_glow_band(float temperature, float glow_min);
// The band to send, keeping the band last sent while the temperature stays
// within 15 K outside it, so cells near a band edge do not flicker.
int32_t phys_glow_band_broadcast(float temperature, float glow_min, int32_t last_sent);

inline void physics_ambient(const physics_params_t *params, int32_t x, int32_t y, int32_t z, float *temperature,
                            float *pressure)
{
    if (!params)
        return;
    if (params->field_size > 0 || (params->diurnal_k != 0.0f && params->surface_fn && params->diurnal_depth > 0.0f)) {
        phys_ambient_full(params, x, y, z, temperature, pressure);
        return;
    }
    // The full form's sums in its order, with the one field value and the
    // swing unscaled.
    const float h = (float)((double)params->base_y - (double)y);
    if (temperature)
        *temperature = params->temperature_gradient * h + params->temperature + params->field_corners[0] +
                       params->diurnal_k;
    if (pressure)
        *pressure = params->pressure_gradient * h + params->pressure;
}
