// Climate model: the ambient air temperature of a dimension at a place and
// time (base, season, day and night, greenhouse warming, local climate,
// weather), the smooth temperature offset of the local climates, the wind
// field and its operator override, the atmosphere state (pollution and
// greenhouse gas) and the regional weather cells. Server and client evaluate
// it the same way from the same inputs, so clients compute winds, blobs and
// temperatures without being sent them. The small per-dimension stores are
// atomics: any thread reads them; one thread at a time adds to the atmosphere.
#pragma once

#include <cstdint>

#include "engine/ids.h"

struct world_dimension_t;
struct climate_map_t;
struct climate_def_t;
struct weather_def_t;

#define CLIMATE_SLOTS 64
#define CLIMATE_WEATHER_CELLS_DEFAULT 64

struct climate_atmosphere_t {
    float pollution;
    float greenhouse;
};

struct climate_wind_override_t {
    bool speed_set;
    float speed;
    bool direction_set;
    float direction; // radians
};

// The climate id of a column, for climate_temperature_offset.
typedef uint16_t (*climate_id_fn)(void *user, int32_t column_x, int32_t column_z);

// Kelvin: the climates' temperatures around (x, z) weighed smoothly out to
// four columns; 0 for a NULL function.
float climate_temperature_offset(climate_id_fn fn, void *user, int32_t x, int32_t z);
// The same over a climate map; 0 for a NULL or empty map.
float climate_map_temperature_offset(climate_map_t *map, int32_t x, int32_t z);
// Kelvin added by day and night; averages 0 over a day.
float climate_diurnal_swing_k(const world_dimension_t *dimension, uint64_t tick);
float climate_greenhouse_delta_k(const world_dimension_t *dimension, uint16_t index);
// Pollution over its threshold, 0..1.
float climate_pollution_normalized(const world_dimension_t *dimension, uint16_t index);
float climate_ambient_temperature_k(const world_dimension_t *dimension, uint16_t index, const climate_def_t *climate,
                                    const weather_def_t *weather, uint64_t tick);

// Negative and NaN values are stored as 0; NULL stores 0 and 0.
void climate_atmosphere_set(uint16_t index, const climate_atmosphere_t *state);
// True for an index up to 63; out (optional) is zeroed, then filled.
bool climate_atmosphere_get(uint16_t index, climate_atmosphere_t *out);
// Adds each non-zero delta, keeping the sum at least 0. Not one atomic step:
// call it from one thread.
void climate_atmosphere_add(uint16_t index, float pollution, float greenhouse);

// NULL clears the override; values are stored before the flags.
void climate_wind_override_set(uint16_t index, const climate_wind_override_t *wind);
// False when no flag is set.
bool climate_wind_override_get(uint16_t index, climate_wind_override_t *out);
// Radians, -pi..pi.
float climate_wind_direction(int32_t column_x, int32_t column_z, uint64_t tick);
float climate_wind_direction_at(uint16_t index, int32_t column_x, int32_t column_z, uint64_t tick);
float climate_wind_speed_at(uint16_t index, float default_speed);

// 0 for NULL or the nil uuid.
void climate_weather_salt_set(const uuid_t *world);
uint64_t climate_weather_salt_get(void);
void climate_weather_config_set(uint16_t index, uint16_t cells);
// 64 when unset or index above 63, else the stored size held in 4..1024.
uint32_t climate_weather_blob_cells(uint16_t index);
// The site column of the weather blob holding column (x, z).
void climate_weather_blob(uint16_t index, int32_t column_x, int32_t column_z, int32_t *site_x, int32_t *site_z);
// Clears the overrides, atmospheres, cell sizes and the salt (a client that connects).
void climate_state_reset(void);
