// Climates and weather: the "climate" and "weather" registries, read from the
// JSON assets under "climates/" and "weather/" and reloaded after every asset
// load. The climate map, the weather service, the sky renderer and the audio
// ambience read the definitions by id; id 0 is always the default climate
// "base:climates/default" and the clear weather "base:weather/clear".
#pragma once

#include <cstdint>

#include "content/registries.h"
#include "content/registry.h"
#include "content/sounds.h"

#define CLIMATE_DEFAULT_ID "base:climates/default"
#define WEATHER_CLEAR_ID "base:weather/clear"
#define CLIMATE_NOISE_AXES 4 // temperature, humidity, continentalness, erosion
#define WEATHER_LIGHTNING_STRIKES_MAX 16

enum {
    WEATHER_EFFECT_LIQUID_PRECIPITATION = 0,
    WEATHER_EFFECT_SOLID_PRECIPITATION = 1,
    WEATHER_EFFECT_SOUND = 2,
    WEATHER_EFFECT_PARTICLE = 3,
    WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS = 4,
    WEATHER_EFFECT_ACTIONS = 5,
    WEATHER_EFFECT_EVAPORATION = 6,
    WEATHER_EFFECT_LIGHTNING = 7,
};
#define WEATHER_EFFECT_TYPE_COUNT 8

struct climate_foliage_t {
    const char *kind; // interned foliage kind name
    uint32_t rgb;     // 0xRRGGBB
};

struct climate_weather_event_t {
    const char *weather; // interned weather id
    float weight;
    const char **seasons; // interned, allocated; empty means every season
    uint32_t season_count;
    float temperature_min;
    float temperature_max;
    float humidity_min;
    float humidity_max;
    float pollution_min;
    float pollution_max;
};

// Texts are interned, NULL when absent.
struct climate_def_t {
    const char *id;
    const char *name;        // locale key
    const char *description; // locale key
    const char *shader;
    float fog_density;
    bool has_fog_density;
    float fog_color[3];
    bool has_fog_color;
    float atmosphere_color[3];
    bool has_atmosphere_color;
    float cloud_coverage;
    bool has_cloud_coverage;
    const char *cloud_shader;
    float temperature;
    ambience_sounds_t sounds;
    climate_foliage_t *foliage_colors; // allocated
    uint32_t foliage_count;
    uint32_t foliage_default;
    bool has_foliage_default;
    int32_t priority;
    float rarity;
    int32_t minimum_cell_radius;
    float noise_min[CLIMATE_NOISE_AXES];
    float noise_max[CLIMATE_NOISE_AXES];
    float clear_weight;
    climate_weather_event_t *events; // allocated
    uint32_t event_count;
};

struct weather_effect_t {
    uint32_t type; // WEATHER_EFFECT_*
    // Precipitation (0, 1).
    const char *target; // liquid or block id
    float intensity;    // also lightning
    // Sound (2); lightning uses sound too.
    const char *sound;
    float volume;
    bool loop;
    // Particle (3).
    const char *particle;
    float emission_rate;
    float lifetime;
    // Environmental modifiers (4).
    float wind_multiplier;
    float temperature_delta_k;
    float humidity_delta;
    // Actions (5).
    const char **actions; // interned, allocated
    uint32_t action_count;
    float chance; // also lightning
    // Evaporation (6).
    float multiplier;
    // Lightning (7).
    float color[3];
    uint8_t strikes; // 1..16
};

struct weather_def_t {
    const char *id;
    const char *name;
    const char *description;
    const char *shader;
    float shader_intensity;
    bool has_shader_intensity;
    float atmosphere_color[3];
    bool has_atmosphere_color;
    float ambient_light_color[3];
    float ambient_light_intensity;
    bool has_ambient_light_color;
    float fog_density_multiplier;
    float fog_density;
    bool has_fog_density;
    float cloud_coverage;
    bool has_cloud_coverage;
    float cloud_height;
    bool has_cloud_height;
    float cloud_thickness;
    bool has_cloud_thickness;
    float cloud_density;
    bool has_cloud_density;
    uint32_t duration_min; // simulation ticks
    uint32_t duration_max;
    weather_effect_t *effects; // allocated
    uint32_t effect_count;
    bool has_precipitation;
};

// Creates both registries through the set, listens to asset loads and loads
// at once. False for a NULL set or when a registry cannot be made.
bool climate_registry_init(registries_t *registries);
// Stops listening, drains the event queue and forgets both registries (the
// set destroys them).
void climate_registry_shutdown(void);
registry_t *climates_registry_get(void);
registry_t *weather_registry_get(void);

// 0 for NULL, the default id and names without a definition.
uint16_t climates_id_get(const char *name);
uint16_t weather_id_get(const char *name);
// Never NULL: unknown names and ids (and id 0) give the default climate or
// the clear weather (loaded, else built in). Lock-free.
const climate_def_t *climates_def_get(const char *name);
const climate_def_t *climates_def_by_id(uint16_t id);
const weather_def_t *weather_def_get(const char *name);
const weather_def_t *weather_def_by_id(uint16_t id);

// The foliage colour of a kind in the climate, else its default colour, else
// the same in the default climate. False (out untouched) when none is found.
bool climates_foliage_color(uint16_t id, const char *kind, uint32_t *out);
bool climates_has_foliage_color(uint16_t id);

// Parsing, shared with the tests. Each returns a new record (NULL when the
// document is not an object or memory runs out) and owns what it allocates.
climate_def_t *climates_def_parse(const char *id, const json_value_t *root);
weather_def_t *weather_def_parse(const char *id, const json_value_t *root);
