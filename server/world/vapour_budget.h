// Vapour budget: per weather blob, the kilograms of water vapour over it in a
// dimension that keeps a "vapour" account. Evaporation adds, precipitation
// takes, and the account relaxes towards its equilibrium; its band (0..7, 4 at
// equilibrium) feeds humidity, schedules and clients. Saved in "vapour.json".
// Every operation takes the budget's own lock; any thread.
#pragma once

#include <cstdint>

struct world_dimension_t;

#define WEATHER_VAPOUR_DIMENSIONS 64
#define WEATHER_VAPOUR_BAND_EQUILIBRIUM 4

struct weather_vapour_t {
    float mass;
    float equilibrium;
    uint8_t band;
};

// Resets the dimension's account; enables it when the definition has a
// "vapour" object and loads "vapour.json" from the folder (optional file).
void weather_vapour_open(uint16_t dimension, const world_dimension_t *definition, const char *folder);
// Writes "vapour.json" of an enabled dimension through "vapour.json.tmp".
bool weather_vapour_save(uint16_t dimension, const char *folder);
void weather_vapour_close(void);
bool weather_vapour_enabled(uint16_t dimension);
void weather_vapour_add(uint16_t dimension, double x, double z, float kg);
bool weather_vapour_set(uint16_t dimension, double x, double z, float kg);
bool weather_vapour_get(uint16_t dimension, double x, double z, weather_vapour_t *out);
// The site's readout, or its default without creating it.
bool weather_vapour_site_get(uint16_t dimension, int32_t site_x, int32_t site_z, weather_vapour_t *out);
void weather_vapour_relax(uint64_t tick);
// The band rule with hysteresis, shared with the tests.
uint8_t weather_vapour_band_next(uint8_t band, float mass, float equilibrium);
