// Dimensions: the dimension table, 64 numbered slots, one per dimension of the
// open world (its key, its empty block, day and year length) and its
// published "dimension.json" text; plus the readers of the settings of a
// dimension's definition. The table is filled by the server's world service
// or the client's network worker (one writer at a time) and read by any
// thread without a lock; only the configuration texts are locked.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct world_dimension_t;

#define DIMENSION_SLOT_COUNT 64
#define DIMENSION_DAY_LENGTH_DEFAULT 1500
#define DIMENSION_WEATHER_BLOB_CELLS_MAX 65535

// Phases given to dimension_is_empty.
enum {
    DIMENSION_PHASE_SOLID = 0,
    DIMENSION_PHASE_LIQUID = 1,
    DIMENSION_PHASE_GAS = 2,
};

struct dimension_pollution_t {
    float increase;
    float decay;
    float threshold;
    float color[3];
    uint8_t has_color;
};

struct dimension_greenhouse_t {
    float base;
    float increase;
    float decay;
    float sensitivity;
    float max_delta_k;
};

struct dimension_vapour_t {
    const char *matter; // points into the dimension's document
    float baseline;
    float relax_days;
};

// Texts point into the dimension's document, or are interned.
struct dimension_season_info_t {
    const char *id;
    const char *name_key;
    const char *description_key;
    float temperature;        // kelvin added to the ambient temperature
    float humidity;
    float wind;
    float precipitation;      // default 1
    float atmospheric_events; // default 1
    float clouds;
    float evaporation;        // default 1
};

// The table. An index of 64 or more is ignored by setters and answered with
// 0, NULL or false by getters.

// Stores the atmosphere flag (the block carries "base:atmosphere"), then the id.
void dimension_empty_set(uint16_t index, uint16_t block);
uint16_t dimension_empty_get(uint16_t index);
// True for block 0 in any phase, and for the index's empty block as a gas.
bool dimension_is_empty(uint16_t index, uint16_t block, uint8_t phase);
bool dimension_atmosphere_get(uint16_t index);
// Negative values store 0; values above 2^32 - 1 store 2^32 - 1.
void dimension_cycle_set(uint16_t index, int64_t day_length, int64_t year_length);
// Ticks per day; 0 when never set.
uint32_t dimension_cycle_day_length_get(uint16_t index);
// Days per year; 0 means no seasons.
uint32_t dimension_cycle_year_length_get(uint16_t index);
// Stores the interned key in the slot; NULL or empty text clears it.
void dimension_key_set(uint16_t index, const char *key);
// The key of the slot, or NULL for an empty slot. The text stays valid while
// the intern arena lives.
const char *dimension_key_get(uint16_t index);
// Scans slots 0 to 63 in order; the first whose key equals the text byte for
// byte writes its index to out (when not NULL) and gives true.
bool dimension_index_find(const char *key, uint16_t *out);
// Stores a copy of the "dimension.json" text (NULL clears it).
void dimension_config_set(uint16_t index, const char *text);
bool dimension_config_published(uint16_t index);
// A new document parsed (strict JSON) from the stored text, which the caller
// deletes; NULL when no text is stored or it does not parse.
json_doc_t *dimension_config_doc_alloc(uint16_t index);
// Clears every slot: text freed, key NULL, empty block 0, lengths 0.
void dimension_empty_reset(void);

// Readers of a dimension's definition; a NULL record, object or key gives the
// default. Any thread, while the world stays open.

// Fills xyz from `spawn` (0, 0, 0 by default).
void dimension_spawn_get(const world_dimension_t *dimension, double xyz[3]);
// Ticks per day, at least 1 (1500 by default).
int64_t dimension_day_length_get(const world_dimension_t *dimension);
// Days per year, 0 or more (0: no seasons).
int64_t dimension_year_length_get(const world_dimension_t *dimension);
// 0 (the default size) to 65535.
int64_t dimension_weather_blob_cells_get(const world_dimension_t *dimension);
// Fills the outputs that are not NULL.
void dimension_ambient_light_get(const world_dimension_t *dimension, float color[3], float *intensity);
// The sun's irradiance at the tick: up for the first half of each day.
float dimension_solar_irradiance(const world_dimension_t *dimension, uint64_t tick);
// The part of the solar irradiance that reaches the ground.
float dimension_surface_irradiance(const world_dimension_t *dimension, uint64_t tick);
float dimension_convective_coefficient(const world_dimension_t *dimension);
// True when `pollution` is an object; out is zeroed first.
bool dimension_pollution_get(const world_dimension_t *dimension, dimension_pollution_t *out);
// True when `greenhouse` is an object; out is zeroed first.
bool dimension_greenhouse_get(const world_dimension_t *dimension, dimension_greenhouse_t *out);
// True with a non-empty matter and a baseline above 0; out is zero otherwise.
bool dimension_vapour_get(const world_dimension_t *dimension, dimension_vapour_t *out);
// Which of count equal runs of a year's days holds the tick; 0 without seasons.
uint32_t dimension_season_index_at(int64_t day_length, int64_t year_length, int32_t count, uint64_t tick);
// True when a season is current; fills the outputs that are not NULL.
bool dimension_season_get(const world_dimension_t *dimension, uint64_t tick, int32_t *index, const char **id,
                          int32_t *count);
// As dimension_season_get, with the season's record (defaults when no season).
bool dimension_season_info_get(const world_dimension_t *dimension, uint64_t tick, int32_t *index,
                               dimension_season_info_t *info, int32_t *count);
