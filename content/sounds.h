// Sounds: the sound references, sound loops and ambience sound sets that block
// and climate definitions name, with their one JSON reader each, and the curve
// evaluation the client's audio runs for every sounding cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

#define SOUND_REF_MAX 255u
#define SOUND_CURVE_POINTS_MAX 8u
#define SOUND_LOOPS_MAX 4u

// Depth bands and times of day of an ambience sound set.
enum {
    SOUND_BAND_SURFACE = 0,
    SOUND_BAND_HIGH_ALTITUDE = 1,
    SOUND_BAND_UNDERGROUND = 2,
    SOUND_BAND_DEEP_UNDERGROUND = 3,
    SOUND_BAND_COUNT = 4,
};

enum {
    SOUND_TIME_DAY = 0,
    SOUND_TIME_NIGHT = 1,
    SOUND_TIME_ANY = 2,
    SOUND_TIME_COUNT = 3,
};

// One sound key or a list of them; the audio picks one per play.
struct sound_ref_t {
    const char **keys; // interned sound asset keys, array owned by the record
    uint8_t count;
    uint8_t reserved[7];
};

// Piecewise-linear function of one status value; points ascend in x.
struct sound_curve_t {
    const char *by; // interned status name
    uint8_t count;
    float x[SOUND_CURVE_POINTS_MAX];
    float y[SOUND_CURVE_POINTS_MAX];
};

// A continuous sound that plays while a status sits on the cell.
struct sound_loop_t {
    sound_ref_t sound;
    float volume;             // default 1
    const char *while_status; // interned status name ("while")
    float min;                // plays only while |status| > min
    sound_curve_t rate;
    sound_curve_t gain;
};

struct sound_loops_t {
    sound_loop_t *loops; // owned
    uint8_t count;       // 0..4
    uint8_t reserved[7];
};

struct ambience_leaf_t {
    bool present;
    const char *loop; // interned, or NULL
    sound_ref_t effects;
    sound_ref_t music;
};

// A climate's sound set by depth band and time of day.
struct ambience_sounds_t {
    const char *fire;      // interned, or NULL
    const char *submerged; // interned, or NULL
    ambience_leaf_t leaves[SOUND_BAND_COUNT][SOUND_TIME_COUNT];
};

static_assert(sizeof(sound_ref_t) == 16, "sound_ref_t is embedded in block_def_t");
static_assert(sizeof(sound_loops_t) == 16, "sound_loops_t is embedded in block_def_t");

// Reads a string or an array of strings (at most 255). out is emptied first
// (not freed); NULL or any other value gives an empty reference.
void sound_ref_parse(const json_value_t *json, sound_ref_t *out);
void sound_ref_free(sound_ref_t *ref);

// Reads an array of loop objects (at most the first four). owner names the
// definition in warnings ("?" when NULL). out is emptied first; when no loop
// survives nothing stays allocated.
void sound_loops_parse(const json_value_t *json, const char *owner, sound_loops_t *out);
void sound_loops_free(sound_loops_t *loops);
// True when some loop reads the interned status name (as "while" or as the
// input of its rate or gain curve).
bool sound_loops_read(const sound_loops_t *loops, const char *name);

// The curve at |value|, clamped to its end points; def for a NULL or empty curve.
// Allocates nothing.
float sound_curve_eval(const sound_curve_t *curve, float value, float def);

// Reads a climate's "sounds" object. out is emptied first (not freed); NULL or
// a non-object gives an empty set.
void ambience_sounds_parse(const json_value_t *json, ambience_sounds_t *out);
void ambience_sounds_free(ambience_sounds_t *sounds);
// The leaf to play for a band and time, falling back to the "any" time and to
// the parent band; NULL when none applies or the arguments are out of range.
const ambience_leaf_t *ambience_sounds_leaf(const ambience_sounds_t *sounds, uint32_t band, uint32_t time);
