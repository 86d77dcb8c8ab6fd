// Client sound engine: one SDL2 output device at 48 kHz stereo float, fed by a
// software mixer from a fixed table of 64 voices on named channels. Without a
// device every call is a harmless no-op and the client runs silent.
#pragma once

#include <cstdint>

#define AUDIO_RATE 48000
#define AUDIO_VOICES 64
#define AUDIO_CHANNELS_MAX 16

// Fixed channel indices created at start.
enum {
    AUDIO_CH_MUSIC = 0,
    AUDIO_CH_AMBIENCE = 1,
    AUDIO_CH_ENVIRONMENT = 2,
    AUDIO_CH_INTERACTION = 3,
    AUDIO_CH_UI = 4,
    AUDIO_CH_MACHINES = 5,
};

// All zero means the defaults (volume 1, no loop, no fade, distances 4 and 68,
// rate 1).
struct audio_play_opts_t {
    float volume;
    uint8_t loop;
    float fade_in;
    float ref_dist;
    float max_dist;
    float rate;
};

bool audio_init(void);
void audio_shutdown(void);
// Main thread, once a frame.
void audio_update(void);

// Handles: slot in bits 0-7, generation in bits 8-23; 0 is no voice.
uint32_t audio_play(const char *key, uint32_t channel, const audio_play_opts_t *opts);
uint32_t audio_emit(const char *key, uint32_t channel, const float pos[3], const audio_play_opts_t *opts);
void audio_stop(uint32_t handle, float fade_out);
void audio_stop_all(void);
void audio_gain_set(uint32_t handle, float volume, float ramp);
void audio_rate_set(uint32_t handle, float rate, float ramp);
void audio_pos_set(uint32_t handle, const float pos[3]);
bool audio_playing(uint32_t handle);
void audio_lowpass_set(float amount);
void audio_reverb_set(float amount);

int32_t audio_channel_register(const char *name);
int32_t audio_channel_find(const char *name);
uint32_t audio_channel_count(void);
const char *audio_channel_name(uint32_t index);
float audio_channel_volume_get(uint32_t index);
void audio_channel_volume_set(uint32_t index, float value);

uint32_t audio_devices_get(const char **names, uint32_t capacity);
const char *audio_device_get(void);
void audio_device_set(const char *name);

// Renders floor(bytes / 8) stereo float frames into out; runs on the audio
// thread from the device callback.
void audio_mixer_feed(uint8_t *out, uint64_t bytes);

// Decodes an in-memory Ogg Vorbis or WAV file into newly allocated 48 kHz
// stereo float frames (freed with mem_free). False with nothing allocated.
bool audio_decode(const uint8_t *bytes, uint64_t size, float **out_samples, uint32_t *out_frames);

// Registers the console table Audio; false when any function failed to register.
bool audio_bindings_register(void);
