// Dimension visuals and time of day: the visual state a render session reads
// once from the dimension's published configuration (sun, sky, moon, clouds,
// altitudes, volumetric light, seasons, ambient light, the physics constants
// the client predicts with), and the day, season, sun and twilight functions
// derived from the extrapolated world tick.
#pragma once

#include <cstdint>

#include "content/sounds.h"
#include "engine/json.h"
#include "physics/physics_params.h"

#define R_SEASONS_MAX 16
#define R_DAY_LENGTH_DEFAULT 1500u
#define R_SEASON_NONE 0xFFFFFFFFu

struct r_volumetric_t {
    float color[3];
    float density, anisotropy, distance, intensity;
    const char *shader; // interned or NULL
};

struct r_season_t {
    float clouds, wind;
    const char *name; // interned locale key or NULL
    const char *id;   // interned or NULL
    r_volumetric_t volumetric;
    ambience_sounds_t sounds;
};

struct r_dim_visuals_t {
    float sun_color[3];
    float sky_color[3];
    float moon_color[3];
    float moon_intensity;
    float ambient[3]; // colour times intensity
    uint64_t day_length;
    float gravity;
    float pollution_color[3];
    uint8_t pollution_on;
    float pollution_threshold;
    float greenhouse_base;
    const char *name;
    physics_params_t physics;
    uint8_t atmosphere;
    uint16_t empty_block;
    float cloud_color[3];
    float cloud_coverage, cloud_height;
    const char *cloud_shader;
    const char *thunder_sound;
    float altitude_high, altitude_deep;
    r_volumetric_t volumetric;
    uint8_t season_count;
    r_season_t seasons[R_SEASONS_MAX];
    ambience_sounds_t sounds;
};

// Main thread. Resets the visual state of g_renderer to its defaults for the
// dimension (frees the sound sets it held).
void r_dim_visuals_reset(uint16_t dimension);
// Reads a configuration document's root into the visual state; false (no
// change) for NULL. A root that is not an object sets the glow minimum from
// the default and clears pollution, greenhouse and name.
bool r_dim_visuals_read(uint16_t dimension, const json_value_t *root);
// Frees the common and seasonal sound sets.
void r_dim_visuals_free(void);

uint64_t r_day_length_get(void);
uint32_t r_season_index_get(void);
// The unit sun direction; returns the daylight factor.
float r_sun_compute(float sun_direction[3]);
float r_sky_twilight(const float sun_direction[3]);
// The same for a given tick and day length (r_sun_compute's body).
float r_sun_at(uint64_t tick, uint64_t day_length, float sun_direction[3]);
// The session's physics parameters resolved for the block column.
void r_physics_at(int32_t x, int32_t z, physics_params_t *out);
