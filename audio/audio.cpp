// Sound engine: the SDL2 device, the voice table, channels and their
// configuration keys, and the per-frame step on the main thread.
#include "audio/audio.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <SDL.h>

#include "audio/audio_ambience.h"
#include "audio/audio_internal.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/camera.h"

// Runs the output device and a fixed table of voices that game threads share with the SDL audio
// callback. A play call claims a free slot as pending and returns a handle; audio_update has
// pending sounds decoded, and the callback has the mixer fill the device buffer. Finished voices
// become free again in _audio_sweep, which also gives back their sample references. Config and
// asset events only raise atomic flags, and audio_update acts on them later on the main thread.
// audio_init has to succeed first: until ready is set, the other public calls here return at once.
audio_t g_audio;
// Held here around access to voices, channels, master, listener and filter targets. std::mutex is
// not recursive, so nothing that locks it may be called while it is held.
std::mutex g_audio_voice_lock;
// Guards the reference counts of cached samples; _audio_sweep takes it only after letting go of
// the voice lock.
std::mutex g_audio_cache_lock;

// Listener ids; 0 means not registered, which is what audio_shutdown tests before it unlistens.
static uint64_t _audio_listen_config = 0;
static uint64_t _audio_listen_assets = 0;
static uint64_t _audio_last_ms = 0;
static bool _audio_have_last = false;

static const char *const _audio_group = "base:ui.settings.groups.audio";

// Resets field by field because g_audio holds atomics, which must not be overwritten with memset
// as a whole. audio_shutdown calls this with the voice lock held, so it must not take that lock
// itself.
static void _audio_state_zero(void)
{
    g_audio.ready.store(0);
    g_audio.device = 0;
    memset(g_audio.voices, 0, sizeof g_audio.voices);
    memset(g_audio.channels, 0, sizeof g_audio.channels);
    g_audio.channel_count = 0;
    g_audio.master = 0;
    memset(g_audio.listener_pos, 0, sizeof g_audio.listener_pos);
    memset(g_audio.listener_right, 0, sizeof g_audio.listener_right);
    g_audio.listener_valid = 0;
    g_audio.lowpass_target = 0;
    g_audio.reverb_target = 0;
    g_audio.device_name.store(nullptr);
    g_audio.retired = nullptr;
    g_audio.volume_flag.store(0);
    g_audio.reload_flag.store(0);
    g_audio.device_flag.store(0);
    _audio_have_last = false;
    _audio_last_ms = 0;
}

// Limits v to 0..1. The negated comparison also sends NaN to 0, so a bad config value turns into
// silence instead of reaching the mixer.
static float _audio_clamp01(double v)
{
    if (!(v > 0))
        return 0;
    return v > 1 ? 1.0f : (float)v;
}

static void _audio_device_callback(void *user, Uint8 *stream, int len)
{
    (void)user;
    // SDL passes a signed length; the test keeps a negative one from turning into a huge unsigned
    // size.
    if (len > 0)
        audio_mixer_feed(stream, (uint64_t)len);
}

// Opens one output and returns its id, or 0 on failure. A null device asks SDL for the system
// default.
static uint32_t _audio_open_on(const char *device)
{
    SDL_AudioSpec want{}, have{};
    want.freq = AUDIO_RATE;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = AUDIO_BLOCK;
    want.callback = _audio_device_callback;
    // With 0 allowed changes SDL converts to the hardware format itself, so the callback gets the
    // requested rate, sample type and channel count whatever the device uses.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(device, 0, &want, &have, 0);
    // SDL opens devices paused; without this the callback would not run.
    if (id != 0)
        SDL_PauseAudioDevice(id, 0);
    return id;
}

// Closes the current device, then tries the named one and falls back to the default. True means
// some device is open, not that it is the requested one. An empty name and "default" go straight
// to the fallback.
static bool _audio_device_open(const char *name)
{
    if (g_audio.device != 0) {
        SDL_CloseAudioDevice(g_audio.device);
        g_audio.device = 0;
    }
    if (name && name[0] && strcmp(name, "default") != 0) {
        // SDL may return -1 when it cannot list devices; the loop then does not run and the name
        // counts as not found.
        int count = SDL_GetNumAudioDevices(0);
        const char *match = nullptr;
        for (int i = 0; i < count && !match; i++) {
            const char *n = SDL_GetAudioDeviceName(i, 0);
            if (n && strcmp(n, name) == 0)
                match = n;
        }
        if (!match) {
            logger_log(LOG_WARN, AUDIO_TAG, "Audio device '%s' not found, using the system default", name);
        } else {
            g_audio.device = _audio_open_on(match);
            if (g_audio.device != 0)
                return true;
            logger_log(LOG_WARN, AUDIO_TAG, "Cannot open audio device '%s' (%s), falling back to the default", name,
                       SDL_GetError());
        }
    }
    g_audio.device = _audio_open_on(nullptr);
    return g_audio.device != 0;
}

// Returns a string the caller must release with mem_free, or null when there is no config.
static char *_audio_device_config_get(void)
{
    return config_get() ? config_string_get("audio.device") : nullptr;
}

static void _audio_config_changed(event_t *event, void *user)
{
    (void)user;
    // The payload is used as a C string below, so its last byte must be the terminator; anything
    // else is dropped.
    if (!event->payload || event->size == 0 || ((const char *)event->payload)[event->size - 1] != '\0')
        return;
    const char *key = (const char *)event->payload;
    // 13 is the length of "audio.volume.", so this matches the master key and each channel key
    // alike.
    if (strncmp(key, "audio.volume.", 13) == 0)
        g_audio.volume_flag.exchange(1);
    else if (strcmp(key, "audio.device") == 0)
        g_audio.device_flag.exchange(1);
}

static void _audio_assets_finished(event_t *event, void *user)
{
    (void)event, (void)user;
    // Only a flag is raised here; audio_update reloads the caches in its own step, between frames
    // of main-thread work.
    g_audio.reload_flag.exchange(1);
}

// Brings the engine up in a fixed order: SDL subsystem, config key, device, ready flag, channels,
// event listeners, ambience. Returns false with the state zeroed when no device opens. A second
// call while running returns true and changes nothing.
bool audio_init(void)
{
    if (g_audio.ready)
        return true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        logger_log(LOG_WARN, AUDIO_TAG, "SDL audio unavailable: %s", SDL_GetError());
        return false;
    }
    config_meta_t device_meta{_audio_group, "base:config.categories.device", 0, 0, 0, 0};
    // The key is registered before it is read just below, so the first read already has a default.
    if (config_get())
        config_string_register("audio.device", "", "Audio output device (empty = system default)", &device_meta);
    char *name = _audio_device_config_get();
    bool opened = _audio_device_open(name ? name : "");
    g_audio.device_name = intern_get(name ? name : "");
    mem_free(name);
    if (!opened) {
        logger_log(LOG_WARN, AUDIO_TAG, "Cannot open the audio device: %s", SDL_GetError());
        // Balances the SDL_InitSubSystem above, so that a later attempt starts from an even count.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        _audio_state_zero();
        return false;
    }
    {
        // The device is already running here, so the callback may be active while these fields
        // change. The block ends before the channel loop because audio_channel_register takes the
        // same lock and refuses to work until ready is set.
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        g_audio.ready.store(1);
        g_audio.master = 1.0f;
    }
    config_meta_t volume_meta{_audio_group, "base:config.categories.volume", 0, 1, 0.01, 0};
    if (config_get())
        config_float_register("audio.volume.master", 0.75, "Overall volume of all game audio", &volume_meta);
    // Indices are handed out in order of registration, so this list must keep the order of the
    // AUDIO_CH_ constants: "music" gets 0 and "machines" gets 5.
    static const char *const names[] = {"music", "ambience", "environment", "interaction", "ui", "machines"};
    for (const char *n : names)
        audio_channel_register(n);
    {
        // Must follow the loop above, since registering a channel sets its send to 0.
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        g_audio.channels[AUDIO_CH_INTERACTION].send = 1;
    }
    // Makes the first audio_update read the configured volumes, replacing the 1.0 set so far.
    g_audio.volume_flag.exchange(1);
    uint32_t changed = events_type_register("config:changed");
    uint32_t finished = events_type_register("assets:load_finished");
    if (changed != EVENTS_TYPE_INVALID)
        _audio_listen_config = events_listen(changed, _audio_config_changed, nullptr);
    if (finished != EVENTS_TYPE_INVALID)
        _audio_listen_assets = events_listen(finished, _audio_assets_finished, nullptr);
    logger_log(LOG_INFO, AUDIO_TAG, "Audio ready (%d Hz, %d channels, %d voices)", AUDIO_RATE, 2, AUDIO_VOICES);
    // A failure here is not fatal: the engine stays ready and direct play calls still work.
    if (!audio_ambience_init())
        logger_log(LOG_WARN, AUDIO_TAG, "Ambience unavailable; game sounds stay silent");
    return true;
}

// Takes things down in the order of their users: ambience and listeners first, then the device, so
// that the mixer callback has ended before the caches it reads are freed. The voice lock is taken
// last and held while the state is zeroed.
void audio_shutdown(void)
{
    if (!g_audio.ready)
        return;
    audio_ambience_shutdown();
    if (_audio_listen_config)
        events_unlisten(_audio_listen_config);
    if (_audio_listen_assets)
        events_unlisten(_audio_listen_assets);
    _audio_listen_config = _audio_listen_assets = 0;
    if (g_audio.device != 0)
        SDL_CloseAudioDevice(g_audio.device); // waits for a running callback
    g_audio.device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    events_flush();
    _audio_caches_free();
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    _audio_state_zero();
}

// --- Voices -------------------------------------------------------------------

static audio_voice_t *_audio_voice_of(uint32_t handle)
{
    // Splits the handle: 0x305 gives slot 5 and generation 3. The caller must hold the voice lock,
    // and the pointer is good only while it does.
    uint32_t slot = handle & 0xffu;
    uint32_t generation = (handle >> 8) & 0xffffu;
    // Generation 0 is never handed out, so handle 0 finds no voice even though its slot number is
    // valid.
    if (slot >= AUDIO_VOICES || generation == 0)
        return nullptr;
    audio_voice_t *v = &g_audio.voices[slot];
    // A slot that has been reused carries a newer generation, so an old handle gets null instead
    // of controlling someone else's sound.
    return v->generation == generation ? v : nullptr;
}

// Shared start for flat and positional sounds. It settles the options before locking, claims the
// first free slot and returns its handle. 0 means not ready, bad arguments, an unknown channel or
// a full table; a running voice is not pushed out to make room.
static uint32_t _audio_start(const char *key, uint32_t channel, bool positional, const float *pos,
                             const audio_play_opts_t *opts)
{
    if (!g_audio.ready || !key || !key[0] || (positional && !pos))
        return 0;
    // The voice keeps this interned pointer past the call, so the caller's own buffer may be a
    // temporary one.
    const char *interned = intern_get(key);
    if (!interned)
        return 0;
    audio_play_opts_t o = opts ? *opts : audio_play_opts_t{};
    // Zero, negative and NaN volumes become 1, so a caller wanting silence must not start the
    // sound at all.
    float volume = o.volume > 0 ? std::fmin(o.volume, 1.0f) : 1.0f;
    float ref = o.ref_dist > 0 ? o.ref_dist : 4.0f;
    // The outer distance must lie beyond the inner one. With ref 20 and max 10, max becomes 84.
    float max = o.max_dist > ref ? o.max_dist : ref + 64.0f;
    float rate = o.rate <= 0 ? 1.0f : o.rate < 0.05f ? 0.05f : o.rate > 4 ? 4.0f : o.rate;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    if (channel >= g_audio.channel_count)
        return 0;
    for (uint32_t slot = 0; slot < AUDIO_VOICES; slot++) {
        audio_voice_t *v = &g_audio.voices[slot];
        if (v->state != AUDIO_FREE)
            continue;
        // The counter is saved before the memset and steps from 65535 to 1, leaving out 0, which
        // marks an invalid handle.
        uint16_t generation = v->generation == 65535 ? 1 : (uint16_t)(v->generation + 1);
        memset(v, 0, sizeof *v);
        // A pending voice has no samples yet; it waits for _audio_pending_decode in a later
        // audio_update.
        v->state = AUDIO_PENDING;
        v->generation = generation;
        v->key = interned;
        v->channel = channel;
        v->loop = o.loop ? 1 : 0;
        v->positional = positional ? 1 : 0;
        v->ref_dist = ref;
        v->max_dist = max;
        v->gain = v->gain_target = volume;
        v->rate = v->rate_target = rate;
        v->fade_target = 1;
        if (o.fade_in > 0) {
            v->fade = 0;
            // The speed for the full 0 to 1 range: a fade_in of 0.5 gives 2 per unit of time.
            v->fade_rate = 1.0f / o.fade_in;
        } else {
            v->fade = 1;
            v->fade_rate = 0;
        }
        if (positional)
            memcpy(v->pos, pos, sizeof v->pos);
        return (uint32_t)generation << 8 | slot;
    }
    return 0;
}

uint32_t audio_play(const char *key, uint32_t channel, const audio_play_opts_t *opts)
{
    return _audio_start(key, channel, false, nullptr, opts);
}

uint32_t audio_emit(const char *key, uint32_t channel, const float pos[3], const audio_play_opts_t *opts)
{
    return _audio_start(key, channel, true, pos, opts);
}

// Asks a voice to end but does not free its slot; that happens in _audio_sweep once the state is
// AUDIO_FINISHED. A stale handle does nothing.
void audio_stop(uint32_t handle, float fade_out)
{
    if (!g_audio.ready)
        return;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    audio_voice_t *v = _audio_voice_of(handle);
    if (!v)
        return;
    if (v->state == AUDIO_PENDING) {
        // There is nothing to fade before decoding, so the request is only noted. audio_playing
        // reports false from here on.
        v->stop_requested = 1;
    } else if (v->state == AUDIO_PLAYING) {
        v->fade_target = 0;
        if (fade_out > 0) {
            // The speed covers a full fade, so a quieter voice ends sooner: from fade 0.5 with
            // fade_out 2, the rate of 0.5 needs only 1.
            v->fade_rate = 1.0f / fade_out;
        } else {
            v->fade_rate = 0;
            v->fade = 0;
        }
    }
}

// Ends the voices at once, without a fade. The caller must already hold the voice lock.
static void _audio_stop_all_locked(void)
{
    for (audio_voice_t &v : g_audio.voices) {
        if (v.state == AUDIO_PENDING)
            v.stop_requested = 1;
        else if (v.state == AUDIO_PLAYING)
            v.fade = v.fade_target = v.fade_rate = 0;
    }
}

void audio_stop_all(void)
{
    if (!g_audio.ready)
        return;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    _audio_stop_all_locked();
}

// Sets a target and the constant speed to get there. Going from 0.2 to 0.8 with ramp 2 gives a
// slew of 0.3; the slew has no sign, so direction comes from the target. A ramp of 0 or less jumps
// straight to the value.
static void _audio_ramp(float *value, float *target, float *slew, float to, float ramp)
{
    *target = to;
    if (ramp <= 0) {
        *value = to;
        *slew = 0;
    } else {
        *slew = std::fabs(to - *value) / ramp;
    }
}

void audio_gain_set(uint32_t handle, float volume, float ramp)
{
    if (!g_audio.ready)
        return;
    // Unlike in the play options, 0 here really means silent; the voice keeps its slot and can be
    // raised again.
    float to = _audio_clamp01(volume);
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    audio_voice_t *v = _audio_voice_of(handle);
    if (v && v->state != AUDIO_FREE)
        _audio_ramp(&v->gain, &v->gain_target, &v->gain_slew, to, ramp);
}

void audio_rate_set(uint32_t handle, float rate, float ramp)
{
    if (!g_audio.ready)
        return;
    // NaN and anything under 0.05 become 0.05, whereas a start option of 0 means normal speed.
    float to = !(rate >= 0.05f) ? 0.05f : rate > 4 ? 4.0f : rate;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    audio_voice_t *v = _audio_voice_of(handle);
    if (v && v->state != AUDIO_FREE)
        _audio_ramp(&v->rate, &v->rate_target, &v->rate_slew, to, ramp);
}

void audio_pos_set(uint32_t handle, const float pos[3])
{
    if (!g_audio.ready || !pos)
        return;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    audio_voice_t *v = _audio_voice_of(handle);
    // Flat voices ignore positions.
    if (v && v->state != AUDIO_FREE && v->positional)
        memcpy(v->pos, pos, sizeof v->pos);
}

bool audio_playing(uint32_t handle)
{
    if (!g_audio.ready)
        return false;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    audio_voice_t *v = _audio_voice_of(handle);
    // A voice fading out still counts as playing until its state changes; a pending one that was
    // told to stop does not.
    return v && (v->state == AUDIO_PENDING || v->state == AUDIO_PLAYING) && !v->stop_requested;
}

void audio_lowpass_set(float amount)
{
    if (!g_audio.ready)
        return;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    // Sets only the target.
    g_audio.lowpass_target = _audio_clamp01(amount);
}

void audio_reverb_set(float amount)
{
    if (!g_audio.ready)
        return;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    g_audio.reverb_target = _audio_clamp01(amount);
}

// --- Channels -----------------------------------------------------------------

int32_t audio_channel_register(const char *name)
{
    // Adds a channel or finds the existing one, so registering a name twice gives the same index.
    // Returns -1 when not ready, for an empty name or when the table is full.
    if (!g_audio.ready || !name || !name[0])
        return -1;
    const char *interned = intern_get(name);
    if (!interned)
        return -1;
    char key[64];
    int32_t index;
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        for (uint32_t i = 0; i < g_audio.channel_count; i++)
            if (g_audio.channels[i].name == interned)
                return (int32_t)i;
        if (g_audio.channel_count >= AUDIO_CHANNELS_MAX) {
            logger_log(LOG_WARN, AUDIO_TAG, "Channel limit reached, cannot register '%s'", name);
            return -1;
        }
        index = (int32_t)g_audio.channel_count;
        audio_channel_t *c = &g_audio.channels[index];
        c->name = interned;
        // snprintf cuts a long name so that the key fits its buffer.
        snprintf(c->key, sizeof c->key, "audio.volume.%s", name);
        c->volume = 1.0f;
        c->send = 0;
        g_audio.channel_count++;
        // Copied out so that the config call below runs without the voice lock.
        memcpy(key, c->key, sizeof key);
    }
    config_meta_t meta{_audio_group, "base:config.categories.volume", 0, 1, 0.01, 0};
    if (config_get())
        config_float_register(key, 1.0, "Volume of this audio channel", &meta);
    // The next audio_update then replaces the starting 1.0 with the stored setting.
    g_audio.volume_flag.exchange(1);
    return index;
}

int32_t audio_channel_find(const char *name)
{
    if (!g_audio.ready || !name)
        return -1;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    // Compares text, since the caller's name need not be interned.
    for (uint32_t i = 0; i < g_audio.channel_count; i++)
        if (strcmp(g_audio.channels[i].name, name) == 0)
            return (int32_t)i;
    return -1;
}

uint32_t audio_channel_count(void)
{
    if (!g_audio.ready)
        return 0;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    return g_audio.channel_count;
}

const char *audio_channel_name(uint32_t index)
{
    if (!g_audio.ready)
        return nullptr;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    return index < g_audio.channel_count ? g_audio.channels[index].name : nullptr;
}

float audio_channel_volume_get(uint32_t index)
{
    if (!g_audio.ready)
        return 0;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    // This is the volume in use; after a set it stays the old one until _audio_volumes_refresh has
    // run.
    return index < g_audio.channel_count ? g_audio.channels[index].volume : 0.0f;
}

// Writes only the config. The channel itself changes when _audio_volumes_refresh reads the key
// again.
void audio_channel_volume_set(uint32_t index, float value)
{
    if (!g_audio.ready)
        return;
    char key[64];
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        if (index >= g_audio.channel_count)
            return;
        memcpy(key, g_audio.channels[index].key, sizeof key);
    }
    if (config_get())
        config_float_set(key, _audio_clamp01(value));
}

// --- Devices ------------------------------------------------------------------

uint32_t audio_devices_get(const char **names, uint32_t capacity)
{
    if (!g_audio.ready || !names)
        return 0;
    int count = SDL_GetNumAudioDevices(0);
    uint32_t n = 0;
    for (int i = 0; i < count && n < capacity; i++) {
        const char *name = SDL_GetAudioDeviceName(i, 0);
        if (!name || !name[0])
            continue;
        // SDL owns the name and may drop it at the next device listing, so callers get the
        // interned copy.
        const char *interned = intern_get(name);
        if (interned)
            names[n++] = interned;
    }
    return n;
}

const char *audio_device_get(void)
{
    if (!g_audio.ready)
        return "";
    const char *name = g_audio.device_name.load();
    // Gives the configured name, even if opening it failed and the default is in use.
    return name ? name : "";
}

void audio_device_set(const char *name)
{
    if (!g_audio.ready || !config_get())
        return;
    // Only stores the wish; the switch is made by audio_update once the change has raised
    // device_flag.
    config_string_set("audio.device", name ? name : "");
}

// --- Per-frame step -------------------------------------------------------------

static void _audio_volumes_refresh(void)
{
    // Works in three steps: copy the keys under the lock, read the config without it, then write
    // the volumes back under it. The mixer is thus not held up by config lookups.
    if (!config_get())
        return;
    char keys[AUDIO_CHANNELS_MAX][64];
    uint32_t count;
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        count = g_audio.channel_count;
        for (uint32_t i = 0; i < count; i++)
            memcpy(keys[i], g_audio.channels[i].key, 64);
    }
    float master = _audio_clamp01(config_float_get("audio.volume.master"));
    float volumes[AUDIO_CHANNELS_MAX];
    for (uint32_t i = 0; i < count; i++)
        volumes[i] = _audio_clamp01(config_float_get(keys[i]));
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    g_audio.master = master;
    // Channels are only appended, so index i still means the same channel; the second test covers
    // a table that was cleared in between.
    for (uint32_t i = 0; i < count && i < g_audio.channel_count; i++)
        g_audio.channels[i].volume = volumes[i];
}

static void _audio_device_switch(void)
{
    char *name = _audio_device_config_get();
    const char *wanted = name ? name : "";
    // Closing the old device waits for its callback to return.
    if (_audio_device_open(wanted)) {
        logger_log(LOG_INFO, AUDIO_TAG, "Audio device switched to '%s'", wanted[0] ? wanted : "(default)");
    } else {
        logger_log(LOG_WARN, AUDIO_TAG, "No audio device available: %s", SDL_GetError());
        // Without a device nothing drives the mixer, so the current voices are told to end rather
        // than resume on a later device. The engine stays ready, and a new setting can bring sound
        // back.
        audio_stop_all();
    }
    // wanted may point into name, so the string is interned before it is freed.
    g_audio.device_name = intern_get(wanted);
    mem_free(name);
}

// Takes the camera's position and derives a horizontal right vector, reading the camera before the
// lock is taken.
static void _audio_listener_update(void)
{
    double position[3];
    float forward[3];
    bool have = renderer_camera_position_get(position) && renderer_camera_direction_get(forward, nullptr, nullptr);
    float length = have ? std::sqrt(forward[0] * forward[0] + forward[2] * forward[2]) : 0.0f;
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    // Looking straight up or down leaves no horizontal direction to divide by, so the listener is
    // marked invalid for that frame.
    if (have && length > 1e-5f) {
        for (int i = 0; i < 3; i++)
            g_audio.listener_pos[i] = (float)position[i];
        // A quarter turn of the flattened view direction: forward (0, 0, -1) gives right (1, 0,
        // 0).
        g_audio.listener_right[0] = -forward[2] / length;
        g_audio.listener_right[1] = 0;
        g_audio.listener_right[2] = forward[0] / length;
        g_audio.listener_valid = 1;
    } else {
        g_audio.listener_valid = 0;
    }
}

// Recycles finished voices. Sample pointers are gathered under the voice lock and released under
// the cache lock, so the two are not nested here. Each slot adds at most one pointer, which fits
// the array.
static void _audio_sweep(void)
{
    audio_pcm_t *done[AUDIO_VOICES];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        for (audio_voice_t &v : g_audio.voices) {
            if (v.state != AUDIO_FINISHED)
                continue;
            if (v.pcm)
                done[n++] = v.pcm;
            // Kept across the memset so that the next start counts on from it and old handles stay
            // invalid.
            uint16_t generation = v.generation;
            memset(&v, 0, sizeof v);
            v.generation = generation;
        }
    }
    std::lock_guard<std::mutex> hold(g_audio_cache_lock);
    for (uint32_t i = 0; i < n; i++)
        if (done[i]->refs > 0)
            done[i]->refs--;
}

float _audio_update_dt = 0; // the last step's time step, for the ambience

// The main-thread step. Flags are handled first, then the listener, decoding, the sweep and
// finally the ambience, which may start voices for the next step to decode.
void audio_update(void)
{
    if (!g_audio.ready)
        return;
    uint64_t now = time_monotonic_ms_get();
    float dt = 0;
    if (_audio_have_last)
        dt = std::fmin((float)(now - _audio_last_ms) / 1000.0f, 0.1f);
    _audio_last_ms = now;
    _audio_have_last = true;
    _audio_update_dt = dt;
    // The flag is cleared before the work, so a change arriving during the refresh raises it again
    // for the next frame.
    if (g_audio.volume_flag.exchange(0))
        _audio_volumes_refresh();
    if (g_audio.device_flag.exchange(0))
        _audio_device_switch();
    if (g_audio.reload_flag.exchange(0))
        _audio_caches_reload();
    _audio_listener_update();
    _audio_pending_decode();
    _audio_sweep();
    _audio_retired_free();
    audio_ambience_update(dt);
}
