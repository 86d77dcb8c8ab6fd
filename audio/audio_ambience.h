// Ambience: turns the world around the camera and the game's events into
// sounds without scripts (environment beds, the submerged loop, weather and
// thunder, one-shots, music, event sounds, footsteps and server emits). The
// engine starts it; audio_update steps it once a frame on the main thread.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "client/session/client_players.h"
#include "content/sounds.h"
#include "net/packets_world.h"
#include "render/world/renderer_views.h"

#define AMB_STRIKES 8
#define AMB_LISTENERS 8
#define AMB_DRAIN_MAX 16

// One looping sound; key NULL and voice 0 mean none.
struct amb_loop_t {
    const char *key;
    uint32_t voice;
    uint64_t last_start; // ms of the last start attempt
    int32_t channel;
};

struct amb_strike_t {
    float x, y, z, intensity;
    uint64_t due; // monotonic ms
    uint8_t active;
};

// The engine calls the ambience makes; tests record them.
struct amb_engine_t {
    uint32_t (*play)(const char *key, uint32_t channel, const audio_play_opts_t *opts);
    uint32_t (*emit)(const char *key, uint32_t channel, const float pos[3], const audio_play_opts_t *opts);
    void (*stop)(uint32_t handle, float fade);
    void (*gain_set)(uint32_t handle, float volume, float ramp);
    bool (*playing)(uint32_t handle);
    void (*lowpass_set)(float amount);
    void (*reverb_set)(float amount);
    int32_t (*channel_find)(const char *name);
    // The listener's position; false without one.
    bool (*listener_get)(float out[3]);
    void (*rate_set)(uint32_t handle, float rate, float ramp);
    void (*pos_set)(uint32_t handle, const float pos[3]);
};

struct block_def_t;
struct chunk_store_t;
struct status_def_t;

// What the ambience reads of the world, the session and the clock.
struct amb_inputs_t {
    uint64_t (*now_ms)(void);
    uint64_t (*assets_version)(void);
    bool (*world_ready)(void);
    bool (*env_get)(renderer_audio_env_t *out);
    // The season's and the dimension's common sets (either may be NULL);
    // false when the dimension has none to offer yet.
    bool (*sources_get)(const ambience_sounds_t **season, const ambience_sounds_t **common);
    // The sound set of the climate at the camera, NULL when none.
    const ambience_sounds_t *(*climate_get)(void);
    // The weather id and intensity at the camera.
    bool (*weather_get)(uint16_t *id, float *intensity);
    // The weather's loop: its first "sound" effect's key (NULL when none) and volume.
    void (*weather_sound)(uint16_t id, const char **key, float *volume);
    // The "sound" of the weather's "lightning" effect, NULL when none.
    const char *(*weather_thunder)(uint16_t id);
    // The weather id at a column of a dimension, 0 when unknown.
    uint16_t (*weather_at)(uint16_t dimension, double x, double z);
    // The dimension's own thunder sound, NULL when none.
    const char *(*dimension_thunder)(void);
    bool (*camera_get)(double out[3]);
    bool (*dimension_get)(uint16_t *out);
    bool (*player_get)(renderer_player_debug_t *out);
    // A block's sound list by BLOCK_SOUND_*; NULL for an unknown block.
    const sound_ref_t *(*block_sounds)(uint16_t block, uint32_t which);
    uint32_t (*emits_poll)(packet_sound_emit_t *out, uint32_t capacity);
    uint32_t (*actions_poll)(packet_player_action_t *out, uint32_t capacity);
    // The client's copy of the world with one more reader, NULL without a
    // session; *ref goes back to store_release.
    chunk_store_t *(*store_acquire)(void **ref);
    void (*store_release)(void *ref);
    const block_def_t *(*block_def)(uint16_t id);
    const status_def_t *(*status_def)(uint16_t id);
    // 0 for a name nobody defines.
    uint16_t (*status_find)(const char *name);
    // The mirrored other players: *out is NULL or an array freed with mem_free.
    uint32_t (*players_get)(client_player_t **out);
    // The ground block and the liquid at the feet at a position, 0 for none;
    // false without a world.
    bool (*ground_get)(double x, double y, double z, uint16_t *ground, uint16_t *liquid);
};

// Main thread. Registers the event listeners; a second call returns true.
bool audio_ambience_init(void);
// Removes the listeners, flushes the event queue and clears the state.
void audio_ambience_shutdown(void);
// Stops every ambience sound at once and marks it inactive.
void audio_ambience_reset(void);
// Main thread, once a frame.
void audio_ambience_update(float dt);
// NULL restores the real engine or inputs. Call before audio_ambience_init.
void audio_ambience_hooks_set(const amb_engine_t *engine, const amb_inputs_t *inputs);

// Read-only peeks for tests and the debug overlay.
bool audio_ambience_active(void);
const amb_loop_t *audio_ambience_loop(uint32_t index); // 0 day, 1 night, 2 submerged, 3 weather, 4 falling
uint32_t audio_ambience_strikes_queued(void);

// The engine calls and inputs in use, for the ambience's scans.
const amb_engine_t *amb_engine_get(void);
const amb_inputs_t *amb_inputs_get(void);

// The ambience random draw in [0, 1); safe from any thread.
float amb_rand01(void);
float amb_jitter(float a, float b);
// NULL for an empty list, the only key of one, else a random one.
const char *amb_ref_pick(const sound_ref_t *ref);
// Sets the generator's state (tests).
void amb_rand_seed(uint32_t seed);
