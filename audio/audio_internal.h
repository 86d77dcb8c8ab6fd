// Shared state of the sound engine's files: the voices, channels and caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/audio.h"

#define AUDIO_TAG "Audio"
#define AUDIO_BLOCK 512
#define AUDIO_SET_MAX 8
// A decoded sound is refused beyond 20 minutes at 48 kHz (untrusted headers).
#define AUDIO_DECODE_FRAMES_MAX ((uint64_t)AUDIO_RATE * 60u * 20u)

struct audio_pcm_t {
    const char *key;
    float *samples; // interleaved left/right at 48 kHz
    uint32_t frames;
    uint32_t refs;
    audio_pcm_t *next; // retired list
};

enum { AUDIO_FREE = 0, AUDIO_PENDING = 1, AUDIO_PLAYING = 2, AUDIO_FINISHED = 3 };

struct audio_voice_t {
    int32_t state;
    uint16_t generation;
    const char *key;
    audio_pcm_t *pcm;
    uint32_t cursor;
    float fraction;
    uint32_t channel;
    uint8_t loop;
    uint8_t positional;
    uint8_t stop_requested;
    float pos[3];
    float ref_dist, max_dist;
    float gain, gain_target, gain_slew;
    float rate, rate_target, rate_slew;
    float fade, fade_target, fade_rate;
};

struct audio_channel_t {
    const char *name;
    char key[64];
    float volume;
    uint8_t send;
};

// ready and the device name are read by console threads without a lock.
struct audio_t {
    std::atomic<uint8_t> ready;
    uint32_t device; // SDL device id, 0 when none
    audio_voice_t voices[AUDIO_VOICES];
    audio_channel_t channels[AUDIO_CHANNELS_MAX];
    uint32_t channel_count;
    float master;
    float listener_pos[3];
    float listener_right[3];
    uint8_t listener_valid;
    float lowpass_target;
    float lowpass_state[2];
    float reverb_target;
    std::atomic<const char *> device_name;
    audio_pcm_t *retired;
    std::atomic<int> volume_flag, reload_flag, device_flag;
};

extern audio_t g_audio;
// Guards the voices, channels, master volume, listener and filter targets.
extern std::mutex g_audio_voice_lock;
// Guards the sample cache, the retired list and the reference counts.
extern std::mutex g_audio_cache_lock;

// Decoding and caches (main thread).
audio_pcm_t *_audio_pcm_ensure(const char *key);
void _audio_pending_decode(void);
void _audio_caches_reload(void);
void _audio_retired_free(void);
// Frees every cached and retired sound and every sound set.
void _audio_caches_free(void);
uint32_t _audio_soundset_members(const char *key, const char **out, uint32_t capacity);

// Mixer: back to its first state (filters, levels) and the device hook.
void _audio_mixer_reset(void);
extern float _audio_update_dt; // the last step's time step in seconds
