// Ambience: beds by climate, band and time of day, the submerged loop, the
// weather loop and thunder, one-shots, music, the event sounds, footsteps and
// server emits. The step runs on the main thread; the event handlers on the
// event thread only start flat sounds and queue strikes.
#include "audio/audio_ambience.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/audio_ambience_cells.h"
#include "audio/audio_internal.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "client/world/weather_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/climates.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/renderer.h"

// Turns world state into sounds once a frame: it blends looping beds by volume, schedules
// one-shots and music, and follows the local and nearby players for steps, jumps and landings.
// World data comes in through one function table and sound calls go out through another, and both
// can be replaced. Event handlers play flat sounds directly but put lightning strikes in a queue
// under a lock, which the frame step empties when each is due. The state is one zeroed struct, so
// audio_ambience_init must run before the step does anything. When the world is not ready, the
// step resets itself and starts afresh later.
#define _AUDIO_AMBIENCE_TAG "Ambience"

// Other players tracked at once; one beyond this number makes no movement sounds until a slot is
// free.
#define _AMB_REMOTES 16

// The order matters: loops before _AMB_WEATHER use the ambience channel, and those before
// _AMB_FALLING are stopped together on a reset or asset change.
enum { _AMB_DAY = 0, _AMB_NIGHT = 1, _AMB_SUBMERGED = 2, _AMB_WEATHER = 3, _AMB_FALLING = 4, _AMB_LOOPS = 5 };

// Movement state of one player. last_x, last_z and last_liquid mean something only while known is
// set, and left_ground and fall_speed only while airborne.
struct _amb_steps_t {
    // Distance walked since the last step sound.
    double walk;
    double last_x, last_z;
    uint8_t known, airborne;
    uint64_t left_ground;
    // The greatest downward speed of the current flight, which decides the landing sound.
    float fall_speed;
    uint16_t last_ground, last_liquid;
    // Highest point of the flight; used for the local player only.
    double peak_y;
};

// Another player near the camera, by uuid.
struct _amb_remote_t {
    uint8_t uuid[16];
    // seen is cleared and set again in each pass, so slots of players no longer nearby can be
    // found.
    uint8_t used, seen;
    _amb_steps_t steps;
};

// State of the whole ambience. It is cleared with memset, which is why the strike lock is a
// pointer and not a mutex inside the struct.
struct amb_t {
    uint8_t ready, active;
    uint64_t listeners[AMB_LISTENERS];
    amb_loop_t loops[_AMB_LOOPS];
    float weather_volume;
    uint16_t last_weather;
    uint8_t have_weather;
    uint64_t assets_version;
    uint8_t have_version;
    std::mutex *strike_lock;
    amb_strike_t strikes[AMB_STRIKES];
    _amb_steps_t steps;
    const char *falling_key;
    _amb_remote_t remotes[_AMB_REMOTES];
    uint16_t medium;
    uint8_t have_medium;
    const char *submerged_key;
    // Kept to notice a change of leaf by pointer.
    const ambience_leaf_t *oneshot_leaf;
    // A due time of 0 means that nothing is scheduled; the same goes for music_due.
    uint64_t oneshot_due;
    uint32_t music_voice;
    const char *music_key;
    uint64_t music_due;
};

static amb_t g_amb;
// Atomic because the event thread and the main thread both draw from it.
static std::atomic<uint32_t> _amb_lcg{0x12345u};

// ---- hooks

static bool _amb_listener_real(float out[3])
{
    // Called from the event thread for strikes, so the position is copied out under the voice
    // lock.
    std::lock_guard<std::mutex> hold(g_audio_voice_lock);
    if (!g_audio.listener_valid)
        return false;
    memcpy(out, g_audio.listener_pos, sizeof g_audio.listener_pos);
    return true;
}

// Filled by position, so the order must follow the fields of amb_engine_t.
static const amb_engine_t _amb_engine_real = {
    audio_play,         audio_emit,       audio_stop,         audio_gain_set,    audio_playing,  audio_lowpass_set,
    audio_reverb_set,   audio_channel_find, _amb_listener_real, audio_rate_set, audio_pos_set,
};

static bool _amb_in_world_ready(void)
{
    return renderer_world_ready();
}

static const ambience_sounds_t *_amb_in_climate(void)
{
    uint16_t id = 0;
    // id stays 0 if the renderer sets nothing, and a climate that is not found gives null, so the
    // step moves on to the next sound set.
    renderer_climate_info_get(&id, nullptr, nullptr, nullptr);
    const climate_def_t *def = climates_def_by_id(id);
    return def ? &def->sounds : nullptr;
}

static bool _amb_in_weather(uint16_t *id, float *intensity)
{
    uint32_t wx = 0;
    bool ok = renderer_wx_debug_get(&wx, intensity);
    *id = (uint16_t)wx;
    return ok;
}

// Returns the first effect of the given type; weather id 0 stands for no weather and has none.
static const weather_effect_t *_amb_effect(uint16_t id, uint32_t type)
{
    const weather_def_t *def = id ? weather_def_by_id(id) : nullptr;
    if (!def)
        return nullptr;
    for (uint32_t i = 0; i < def->effect_count; i++)
        if (def->effects[i].type == type)
            return &def->effects[i];
    return nullptr;
}

// Gives a null key and volume 1 when the weather has no sound effect. The key is interned because
// the weather loop keeps the pointer between frames.
static void _amb_in_weather_sound(uint16_t id, const char **key, float *volume)
{
    const weather_effect_t *e = _amb_effect(id, WEATHER_EFFECT_SOUND);
    *key = e && e->sound && e->sound[0] ? intern_get(e->sound) : nullptr;
    *volume = e ? e->volume : 1.0f;
}

static const char *_amb_in_weather_thunder(uint16_t id)
{
    const weather_effect_t *e = _amb_effect(id, WEATHER_EFFECT_LIGHTNING);
    return e && e->sound && e->sound[0] ? e->sound : nullptr;
}

// 0 also covers no connection and an unknown place; the thunder lookup then finds nothing and
// tries its fallbacks.
static uint16_t _amb_in_weather_at(uint16_t dimension, double x, double z)
{
    uint16_t id = 0;
    client_network_t *net = client_network_get();
    if (!net || !client_network_weather_at(net, dimension, x, z, &id, nullptr, nullptr))
        return 0;
    return id;
}

static const sound_ref_t *_amb_in_block_sounds(uint16_t block, uint32_t which)
{
    const block_def_t *def = blocks_def_by_id(block);
    return def && which < BLOCK_SOUND_COUNT ? &def->sounds[which] : nullptr;
}

static uint32_t _amb_in_emits(packet_sound_emit_t *out, uint32_t capacity)
{
    client_network_t *net = client_network_get();
    return net ? client_network_sound_emits_poll(net, out, capacity) : 0;
}

static uint32_t _amb_in_actions(packet_player_action_t *out, uint32_t capacity)
{
    client_network_t *net = client_network_get();
    return net ? client_network_player_actions_poll(net, out, capacity) : 0;
}

// Hands out the store together with a reference that the caller gives back through
// _amb_in_store_release. Both are null when there is no store.
static chunk_store_t *_amb_in_store_acquire(void **ref)
{
    client_store_ref_t *r = client_network_store_acquire(client_network_get());
    *ref = r;
    return r ? r->store : nullptr;
}

static void _amb_in_store_release(void *ref)
{
    client_store_ref_release((client_store_ref_t *)ref);
}

static const block_def_t *_amb_in_block_def(uint16_t id)
{
    return blocks_def_by_id(id);
}

// The list belongs to the caller, which frees it with mem_free. It is nulled first so that having
// no connection reads as an empty list.
static uint32_t _amb_in_players(client_player_t **out)
{
    client_network_t *net = client_network_get();
    *out = nullptr;
    return net ? client_network_players_get(net, out) : 0;
}

static bool _amb_in_ground(double x, double y, double z, uint16_t *ground, uint16_t *liquid)
{
    return renderer_audio_ground_get(x, y, z, ground, nullptr, liquid);
}

// Filled by position like the engine table, so a new entry has to go in at the same place in both
// struct and table.
static const amb_inputs_t _amb_inputs_real = {
    time_monotonic_ms_get,
    assets_version,
    _amb_in_world_ready,
    renderer_audio_env_get,
    renderer_ambience_sources_get,
    _amb_in_climate,
    _amb_in_weather,
    _amb_in_weather_sound,
    _amb_in_weather_thunder,
    _amb_in_weather_at,
    renderer_dimension_thunder_get,
    renderer_camera_position_get,
    renderer_player_dim_get,
    renderer_player_debug_get,
    _amb_in_block_sounds,
    _amb_in_emits,
    _amb_in_actions,
    _amb_in_store_acquire,
    _amb_in_store_release,
    _amb_in_block_def,
    status_def_by_id,
    status_id_find,
    _amb_in_players,
    _amb_in_ground,
};

// Read by the event thread; set before init and left alone while running.
static const amb_engine_t *_amb_eng = &_amb_engine_real;
static const amb_inputs_t *_amb_in = &_amb_inputs_real;

const amb_engine_t *amb_engine_get(void)
{
    return _amb_eng;
}

const amb_inputs_t *amb_inputs_get(void)
{
    return _amb_in;
}

// A null argument puts the real table back, so passing two nulls undoes an earlier replacement.
void audio_ambience_hooks_set(const amb_engine_t *engine, const amb_inputs_t *inputs)
{
    _amb_eng = engine ? engine : &_amb_engine_real;
    _amb_in = inputs ? inputs : &_amb_inputs_real;
}

// ---- random draws (both threads)

float amb_rand01(void)
{
    // Steps a linear congruential generator. If another thread gets in between, the exchange
    // fails, reloads x and the loop computes next again, so two threads do not use up the same
    // state.
    uint32_t x = _amb_lcg.load(std::memory_order_relaxed), next;
    do
        next = x * 1664525u + 1013904223u;
    while (!_amb_lcg.compare_exchange_weak(x, next, std::memory_order_relaxed));
    // Uses the upper 24 bits, which a float holds exactly, so the result is at least 0 and stays
    // below 1.
    return (float)((double)(next >> 8) * (1.0 / 16777216.0));
}

float amb_jitter(float a, float b)
{
    // b is the full width around a: (0.9, 0.2) gives values from 0.8 up to 1.0.
    return a + (amb_rand01() - 0.5f) * b;
}

// Picks one key at random, or null for an empty reference. A single key is returned without using
// up a random draw.
const char *amb_ref_pick(const sound_ref_t *ref)
{
    if (!ref || !ref->count || !ref->keys)
        return nullptr;
    if (ref->count == 1)
        return ref->keys[0];
    // The float product may round up to count itself; the remainder keeps the index inside the
    // list.
    return ref->keys[(uint32_t)(amb_rand01() * (float)ref->count) % ref->count];
}

void amb_rand_seed(uint32_t seed)
{
    _amb_lcg.store(seed);
}

// ---- loops

static bool _amb_key_eq(const char *a, const char *b)
{
    // Two nulls count as equal, so a loop with no key that is given no key is left unchanged.
    return a == b || (a && b && strcmp(a, b) == 0);
}

// Brings a loop to the wanted key and volume and is meant to be called every frame. A new key
// fades out the old voice; the same key only moves the gain of the running voice. If there is no
// live voice, one is started, with a limit on retries.
static void _amb_loop_drive(amb_loop_t *loop, const char *key, float volume, float ramp)
{
    if (!_amb_key_eq(key, loop->key)) {
        if (loop->voice)
            _amb_eng->stop(loop->voice, 1.5f);
        loop->key = key;
        loop->voice = 0;
        // Lifts the retry limit, so the new key can start in this same call.
        loop->last_start = 0;
        if (!key || volume <= 0.001f)
            return;
    } else {
        if (!key || volume <= 0.001f) {
            // A silent loop keeps its voice at gain 0 and can come back without a new start.
            if (loop->voice)
                _amb_eng->gain_set(loop->voice, 0.0f, ramp);
            return;
        }
        if (loop->voice && _amb_eng->playing(loop->voice)) {
            _amb_eng->gain_set(loop->voice, volume, ramp);
            return;
        }
    }
    uint64_t now = _amb_in->now_ms();
    // A sound that ends or fails at once is tried again only after 5 seconds, not every frame.
    if (loop->last_start && now - loop->last_start < 5000)
        return;
    // 0 means not started yet, so a clock reading of 0 is stored as 1.
    loop->last_start = now ? now : 1;
    audio_play_opts_t opts{};
    // Above 0.001 at this point, so the play call does not take it for an unset 0 and use full
    // volume.
    opts.volume = volume;
    opts.loop = 1;
    opts.fade_in = ramp;
    // If no voice was free this is 0, and the branch above tries again after the wait.
    loop->voice = _amb_eng->play(key, (uint32_t)loop->channel, &opts);
}

// Forgets the key too, so the next drive call treats whatever it gets as new and may start it at
// once.
static void _amb_loop_stop(amb_loop_t *loop, float fade)
{
    if (loop->voice)
        _amb_eng->stop(loop->voice, fade);
    loop->key = nullptr;
    loop->voice = 0;
    loop->last_start = 0;
}

// ---- thunder

static void _amb_strikes_clear(void)
{
    // The lock exists only between init and shutdown.
    if (!g_amb.strike_lock)
        return;
    std::lock_guard<std::mutex> hold(*g_amb.strike_lock);
    for (amb_strike_t &s : g_amb.strikes)
        s.active = 0;
}

// Plays the strikes whose sound has had time to arrive. Each is copied and its slot freed under
// the lock; the lookups and the emit then run without it, so the event thread can go on queueing.
static void _amb_strikes_update(void)
{
    uint64_t now = _amb_in->now_ms();
    for (uint32_t i = 0; i < AMB_STRIKES; i++) {
        amb_strike_t s;
        {
            std::lock_guard<std::mutex> hold(*g_amb.strike_lock);
            if (!g_amb.strikes[i].active || now < g_amb.strikes[i].due)
                continue;
            s = g_amb.strikes[i];
            g_amb.strikes[i].active = 0;
        }
        // Faint strikes are dropped, as a volume of 0 would be played at the default of 1.
        if (s.intensity <= 0.001f)
            continue;
        const char *key = nullptr;
        uint16_t dimension = 0;
        // The key is looked up in three places: the weather where the strike hit, then the current
        // weather, then the dimension's own thunder. Without a key the strike is silent.
        if (_amb_in->dimension_get(&dimension))
            key = _amb_in->weather_thunder(_amb_in->weather_at(dimension, s.x, s.z));
        if (!key) {
            uint16_t id = 0;
            float intensity = 0;
            if (_amb_in->weather_get(&id, &intensity))
                key = _amb_in->weather_thunder(id);
        }
        if (!key)
            key = _amb_in->dimension_thunder();
        if (!key)
            continue;
        audio_play_opts_t opts{};
        opts.volume = std::fmin(s.intensity, 1.0f);
        opts.ref_dist = 48.0f;
        // Thunder carries much further than the default outer distance of 68.
        opts.max_dist = 600.0f;
        float pos[3] = {s.x, s.y, s.z};
        _amb_eng->emit(key, AUDIO_CH_ENVIRONMENT, pos, &opts);
    }
}

uint32_t audio_ambience_strikes_queued(void)
{
    if (!g_amb.strike_lock)
        return 0;
    std::lock_guard<std::mutex> hold(*g_amb.strike_lock);
    uint32_t n = 0;
    for (const amb_strike_t &s : g_amb.strikes)
        n += s.active;
    // active is 0 or 1, so the sum is the number of waiting strikes.
    return n;
}

// ---- event handlers (event thread)

static void _amb_flat(const char *key, uint32_t channel, float volume)
{
    // A null key means no sound, which lets callers pass a failed pick straight in.
    if (!key)
        return;
    audio_play_opts_t opts{};
    opts.volume = volume;
    _amb_eng->play(key, channel, &opts);
}

// Reads the block id from the event and picks one of that block's sounds. The fallback is used for
// a short payload, block 0 or a block without such a sound.
static const char *_amb_block_key(const event_t *event, uint32_t which, const char *fallback)
{
    uint16_t block = 0;
    if (event->payload && event->size >= 16)
        memcpy(&block, (const uint8_t *)event->payload + 12, sizeof block);
    const char *key = block ? amb_ref_pick(_amb_in->block_sounds(block, which)) : nullptr;
    return key ? key : fallback;
}

static void _amb_on_block_place(event_t *event, void *)
{
    _amb_flat(_amb_block_key(event, BLOCK_SOUND_PLACE, "base:sounds/place"), AUDIO_CH_INTERACTION,
              amb_jitter(0.9f, 0.2f));
}

static void _amb_on_place(event_t *, void *)
{
    _amb_flat("base:sounds/place", AUDIO_CH_INTERACTION, amb_jitter(0.9f, 0.2f));
}

static void _amb_on_block_break(event_t *event, void *)
{
    _amb_flat(_amb_block_key(event, BLOCK_SOUND_BREAK, "base:sounds/use"), AUDIO_CH_INTERACTION,
              amb_jitter(0.9f, 0.2f));
}

static void _amb_on_use(event_t *, void *)
{
    _amb_flat("base:sounds/use", AUDIO_CH_INTERACTION, amb_jitter(0.9f, 0.2f));
}

static void _amb_on_pickup(event_t *, void *)
{
    _amb_flat("base:sounds/pickup", AUDIO_CH_INTERACTION, amb_jitter(0.9f, 0.2f));
}

// Queues thunder for later. The payload holds four floats: x, y, z and intensity.
static void _amb_on_strike(event_t *event, void *)
{
    if (!event->payload || event->size < 16 || !g_amb.strike_lock)
        return;
    float v[4];
    memcpy(v, event->payload, sizeof v);
    float listener[3];
    float distance = 0;
    // Without a valid listener the distance stays 0 and the thunder is due at once.
    if (_amb_eng->listener_get(listener)) {
        float dx = v[0] - listener[0], dy = v[1] - listener[1], dz = v[2] - listener[2];
        distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    // Delays by the speed of sound, 343 metres a second with one cell as a metre: 686 cells away
    // means 2000 ms.
    uint64_t due = _amb_in->now_ms() + (uint64_t)(distance / 343.0f * 1000.0f);
    std::lock_guard<std::mutex> hold(*g_amb.strike_lock);
    // Takes the first free entry; when the queue is full the strike is lost.
    for (amb_strike_t &s : g_amb.strikes)
        if (!s.active) {
            s = {v[0], v[1], v[2], v[3], due, 1};
            return;
        }
}

static void _amb_on_window_open(event_t *, void *)
{
    _amb_flat("base:sounds/ui/open", AUDIO_CH_UI, amb_jitter(0.8f, 0.15f));
}

static void _amb_on_window_close(event_t *, void *)
{
    _amb_flat("base:sounds/ui/close", AUDIO_CH_UI, amb_jitter(0.8f, 0.15f));
}

// Connects each event name to its handler. One that cannot be registered is logged and leaves id
// 0, and the others still work.
static void _amb_listeners_register(void)
{
    static const struct {
        const char *name;
        event_listener_fn_t fn;
    } table[AMB_LISTENERS] = {
        {"client:block_place", _amb_on_block_place}, {"client:item_place", _amb_on_place},
        {"client:block_break", _amb_on_block_break}, {"client:item_use", _amb_on_use},
        {"client:item_pickup", _amb_on_pickup},      {"client:wx_strike", _amb_on_strike},
        {"window:open", _amb_on_window_open},        {"window:close", _amb_on_window_close},
    };
    for (uint32_t i = 0; i < AMB_LISTENERS; i++) {
        uint32_t type = events_type_register(table[i].name);
        g_amb.listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, table[i].fn, nullptr);
        if (!g_amb.listeners[i])
            logger_log(LOG_WARN, _AUDIO_AMBIENCE_TAG, "No listener for '%s'", table[i].name);
    }
}

// ---- footsteps and remote sounds

static const char *_amb_block_pick(uint16_t block, uint32_t which)
{
    // Block 0 means no block, so it has no sound of its own.
    return block ? amb_ref_pick(_amb_in->block_sounds(block, which)) : nullptr;
}

static void _amb_falling_stop(void)
{
    amb_loop_t *loop = &g_amb.loops[_AMB_FALLING];
    // Called on frames without a fall too; the key test makes it do nothing when the loop is
    // already stopped.
    if (loop->key)
        _amb_loop_stop(loop, 0.08f);
}

// A movement sound: flat for the local player, at pos for another.
static void _amb_move_sound(const char *key, float volume, const float *pos)
{
    if (!key)
        return;
    if (!pos) {
        _amb_flat(key, AUDIO_CH_INTERACTION, volume);
        return;
    }
    audio_play_opts_t opts{};
    opts.volume = volume;
    _amb_eng->emit(key, AUDIO_CH_INTERACTION, pos, &opts);
}

// Counts walked distance and plays a step every 1.8 cells (at pos when given).
static void _amb_steps_count(_amb_steps_t *st, double dx, double dz, const float *pos = nullptr)
{
    double d = std::sqrt(dx * dx + dz * dz);
    // More than 2 cells in one frame is taken as a teleport, not walking, and adds nothing.
    if (d > 2.0)
        return;
    // At 0.6 cells a call, the third call reaches 1.8 and plays a step.
    st->walk += d;
    // The tolerance lets a walk of exactly n x 1.8 cells count n steps.
    if (st->walk < 1.8 - 1e-9)
        return;
    // Subtracts instead of clearing, so what is left over counts towards the next step: 2.0 leaves
    // 0.2.
    st->walk -= 1.8;
    const char *key = _amb_block_pick(st->last_ground, BLOCK_SOUND_WALK);
    _amb_move_sound(key ? key : "base:sounds/walk", amb_jitter(0.6f, 0.25f), pos);
}

static void _amb_footsteps_reset(void)
{
    // Zeroing also clears known, so the next frame only records a starting point. The falling loop
    // is stopped here because the loop in _amb_reset leaves it out.
    memset(&g_amb.steps, 0, sizeof g_amb.steps);
    if (g_amb.loops[_AMB_FALLING].voice)
        _amb_eng->stop(g_amb.loops[_AMB_FALLING].voice, 0.0f);
    g_amb.loops[_AMB_FALLING].key = nullptr;
    g_amb.loops[_AMB_FALLING].voice = 0;
    g_amb.loops[_AMB_FALLING].last_start = 0;
    memset((void *)g_amb.remotes, 0, sizeof g_amb.remotes);
}

// Turns one frame of the local player's movement into splash, jump, fall, landing and step sounds.
// It compares against the last frame's position, liquid and ground contact, so it has to see each
// frame in order.
static void _amb_footsteps_update(const renderer_audio_env_t *env)
{
    _amb_steps_t *st = &g_amb.steps;
    renderer_player_debug_t p;
    // With no player data the anchor is dropped, so the distance moved meanwhile does not count as
    // walking.
    if (!env || !_amb_in->player_get(&p)) {
        st->known = 0;
        st->airborne = 0;
        _amb_falling_stop();
        return;
    }
    // Only real ground replaces the last one, so a jump or landing in mid-air still knows which
    // block was underfoot.
    if (env->ground)
        st->last_ground = env->ground;
    // The first frame only records where the player is; otherwise it would be measured from the
    // origin and might splash.
    if (!st->known) {
        st->last_x = p.pos[0], st->last_z = p.pos[2];
        st->last_liquid = env->feet;
        st->known = 1;
        return;
    }
    double dx = p.pos[0] - st->last_x, dz = p.pos[2] - st->last_z;
    st->last_x = p.pos[0], st->last_z = p.pos[2];
    // Changing from one liquid straight into another plays the exit of the old and then the entry
    // of the new. In god mode the change is recorded without a sound.
    if (env->feet != st->last_liquid && !env->god) {
        if (st->last_liquid)
            _amb_flat(_amb_block_pick(st->last_liquid, BLOCK_SOUND_EXIT), AUDIO_CH_INTERACTION, amb_jitter(0.7f, 0.2f));
        if (env->feet)
            _amb_flat(_amb_block_pick(env->feet, BLOCK_SOUND_ENTER), AUDIO_CH_INTERACTION, amb_jitter(0.7f, 0.2f));
    }
    st->last_liquid = env->feet;
    uint64_t now = _amb_in->now_ms();
    float vy = p.vel[1];
    if (p.on_ground) {
        if (st->airborne) {
            st->airborne = 0;
            _amb_falling_stop();
            // Short hops and slow drops make no landing sound: at least 300 ms in the air and a
            // speed of 3 are needed.
            if (now - st->left_ground > 299 && st->fall_speed >= 3.0f) {
                uint16_t ground = env->ground ? env->ground : st->last_ground;
                const char *key = _amb_block_pick(ground, BLOCK_SOUND_LAND);
                _amb_flat(key ? key : "base:sounds/land", AUDIO_CH_INTERACTION,
                          amb_jitter(std::fmin(st->fall_speed * 0.0625f + 0.45f, 1.0f), 0.15f));
                // The landing takes the place of a step, so the count starts over.
                st->walk = 0;
                return;
            }
        }
        _amb_steps_count(st, dx, dz);
        return;
    }
    // First frame off the ground: the time, height and speed of this flight start here.
    if (!st->airborne) {
        st->airborne = 1;
        st->left_ground = now;
        st->fall_speed = 0;
        st->peak_y = p.pos[1];
        // Upward speed tells a jump from walking off an edge, which makes no jump sound.
        if (vy > 2.0f && !env->god) {
            const char *key = _amb_block_pick(st->last_ground, BLOCK_SOUND_JUMP);
            _amb_flat(key ? key : "base:sounds/jump", AUDIO_CH_INTERACTION, amb_jitter(0.55f, 0.2f));
        }
        if (vy < 0)
            st->fall_speed = -vy;
    } else {
        if (p.pos[1] > st->peak_y)
            st->peak_y = p.pos[1];
        st->fall_speed = std::fmax(st->fall_speed, -vy);
    }
    // The wind loop starts only 2 cells below the highest point and while still falling, so normal
    // jumps stay quiet. Its volume grows with speed: 10 gives 0.625, and 20 or more gives 1.
    if (p.pos[1] <= st->peak_y - 2.0 && vy < 0 && !env->god)
        _amb_loop_drive(&g_amb.loops[_AMB_FALLING], g_amb.falling_key,
                        std::fmin(-vy / 20.0f, 1.0f) * 0.75f + 0.25f, 0.2f);
    else
        _amb_falling_stop();
    // Up to 250 ms off the ground still counts as walking, so small bumps do not break the rhythm
    // of steps.
    if (now - st->left_ground > 250) {
        st->walk = 0;
        return;
    }
    _amb_steps_count(st, dx, dz);
}

// Plays the sounds sent by the server, at most AMB_DRAIN_MAX a frame. Entries for another
// dimension have been taken off the queue by then and are simply dropped.
static void _amb_sound_emits_drain(uint16_t dimension)
{
    packet_sound_emit_t emits[AMB_DRAIN_MAX];
    uint32_t n = _amb_in->emits_poll(emits, AMB_DRAIN_MAX);
    for (uint32_t i = 0; i < n && i < AMB_DRAIN_MAX; i++) {
        packet_sound_emit_t &e = emits[i];
        // Forces a terminator into both text fields, so the string calls below stay inside the
        // packet.
        e.sound[sizeof e.sound - 1] = 0;
        e.channel[sizeof e.channel - 1] = 0;
        if (e.dimension != dimension || !e.sound[0])
            continue;
        int32_t channel = e.channel[0] ? _amb_eng->channel_find(e.channel) : -1;
        audio_play_opts_t opts{};
        opts.volume = e.volume;
        opts.ref_dist = e.reference_distance;
        opts.max_dist = e.max_distance;
        opts.rate = 1.0f;
        float pos[3] = {(float)e.x, (float)e.y, (float)e.z};
        // An empty or unknown channel name falls back to the interaction channel.
        _amb_eng->emit(e.sound, channel >= 0 ? (uint32_t)channel : (uint32_t)AUDIO_CH_INTERACTION, pos, &opts);
    }
}

// Plays other players' block and item actions at the place they happened. It uses the same
// fallback keys as the local event handlers, but as positional sounds.
static void _amb_remote_actions_drain(uint16_t dimension, const double camera[3])
{
    packet_player_action_t actions[AMB_DRAIN_MAX];
    uint32_t n = _amb_in->actions_poll(actions, AMB_DRAIN_MAX);
    for (uint32_t i = 0; i < n && i < AMB_DRAIN_MAX; i++) {
        const packet_player_action_t &a = actions[i];
        if (a.dimension != dimension)
            continue;
        // Adds half a cell so that the sound comes from the middle of the block.
        float pos[3] = {(float)a.x + 0.5f, (float)a.y + 0.5f, (float)a.z + 0.5f};
        double dx = pos[0] - camera[0], dy = pos[1] - camera[1], dz = pos[2] - camera[2];
        // Compares squares to save a root: 4096 is a distance of 64.
        if (dx * dx + dy * dy + dz * dz > 4096.0)
            continue;
        const char *key = nullptr;
        switch (a.kind) {
        case 0:
            key = _amb_block_pick(a.value, BLOCK_SOUND_PLACE);
            key = key ? key : "base:sounds/place";
            break;
        case 1:
            key = _amb_block_pick(a.value, BLOCK_SOUND_BREAK);
            key = key ? key : "base:sounds/use";
            break;
        case 2:
            key = "base:sounds/use";
            break;
        case 3:
            key = "base:sounds/pickup";
            break;
        default:
            // Goes on with the next action, not just out of the switch, so an unknown kind reaches
            // no emit.
            continue;
        }
        audio_play_opts_t opts{};
        opts.volume = amb_jitter(0.9f, 0.2f);
        _amb_eng->emit(key, AUDIO_CH_INTERACTION, pos, &opts);
    }
}

// Finds the player's slot or claims a free one. The search runs through the table before claiming,
// because the match may sit behind a free slot. Null means that the table is full.
static _amb_remote_t *_amb_remote_slot(const uint8_t uuid[16])
{
    _amb_remote_t *free_slot = nullptr;
    for (_amb_remote_t &r : g_amb.remotes) {
        if (r.used && memcmp(r.uuid, uuid, 16) == 0)
            return &r;
        if (!r.used && !free_slot)
            free_slot = &r;
    }
    if (free_slot) {
        // Clears the former player's movement state, so known is 0 and the first frame makes no
        // sound.
        memset((void *)free_slot, 0, sizeof *free_slot);
        free_slot->used = 1;
        memcpy(free_slot->uuid, uuid, 16);
    }
    return free_slot;
}

// One other player's frame: splashes, jump, landing and steps at its feet.
static void _amb_remote_step(_amb_remote_t *slot, const client_player_t *p, uint64_t now)
{
    _amb_steps_t *st = &slot->steps;
    // Slightly above the feet.
    const float pos[3] = {(float)p->x, (float)(p->y + 0.1), (float)p->z};
    uint16_t ground = 0, liquid = 0;
    // When the ground cannot be read, both count as none, and last_ground keeps its earlier value.
    if (!_amb_in->ground_get(p->x, p->y, p->z, &ground, &liquid))
        ground = liquid = 0;
    if (ground)
        st->last_ground = ground;
    // As for the local player, the first sight only sets the anchor.
    if (!st->known) {
        st->last_x = p->x, st->last_z = p->z;
        st->last_liquid = liquid;
        st->known = 1;
        return;
    }
    double dx = p->x - st->last_x, dz = p->z - st->last_z;
    st->last_x = p->x, st->last_z = p->z;
    if (liquid != st->last_liquid) {
        if (st->last_liquid)
            _amb_move_sound(_amb_block_pick(st->last_liquid, BLOCK_SOUND_EXIT), amb_jitter(0.7f, 0.2f), pos);
        if (liquid)
            _amb_move_sound(_amb_block_pick(liquid, BLOCK_SOUND_ENTER), amb_jitter(0.7f, 0.2f), pos);
        st->last_liquid = liquid;
    }
    float vy = p->velocity_y;
    // Bit 0 of the flags is set while the player stands on the ground.
    if (!(p->flags & 1)) {
        if (!st->airborne) {
            st->airborne = 1;
            st->left_ground = now;
            st->fall_speed = 0;
            if (vy > 2.0f) {
                const char *key = _amb_block_pick(st->last_ground, BLOCK_SOUND_JUMP);
                _amb_move_sound(key ? key : "base:sounds/jump", amb_jitter(0.55f, 0.2f), pos);
            }
            if (vy < 0)
                st->fall_speed = -vy;
        }
        st->fall_speed = std::fmax(st->fall_speed, -vy);
        // Allows 350 ms in the air before the step count is cleared, 100 more than for the local
        // player.
        if (now - st->left_ground > 350) {
            st->walk = 0;
            return;
        }
        _amb_steps_count(st, dx, dz, pos);
        return;
    }
    if (st->airborne) {
        st->airborne = 0;
        // Same limits and volume curve as the local landing.
        if (now - st->left_ground > 299 && st->fall_speed >= 3.0f) {
            const char *key = _amb_block_pick(ground ? ground : st->last_ground, BLOCK_SOUND_LAND);
            _amb_move_sound(key ? key : "base:sounds/land",
                            amb_jitter(std::fmin(st->fall_speed * 0.0625f + 0.45f, 1.0f), 0.15f), pos);
            st->walk = 0;
            return;
        }
    }
    _amb_steps_count(st, dx, dz, pos);
}

// Steps the players within 64 cells in this dimension and forgets the rest. The seen marks are
// cleared, set for those in range, and any slot still unmarked is wiped at the end.
static void _amb_remote_players(uint16_t dimension, const double camera[3])
{
    client_player_t *list = nullptr;
    uint32_t n = _amb_in->players_get(&list);
    for (_amb_remote_t &r : g_amb.remotes)
        r.seen = 0;
    uint64_t now = _amb_in->now_ms();
    for (uint32_t i = 0; i < n; i++) {
        const client_player_t &p = list[i];
        double dx = p.x - camera[0], dy = p.y - camera[1], dz = p.z - camera[2];
        // Written as a negated comparison so that a NaN position is skipped as well.
        if (p.dimension != dimension || !(dx * dx + dy * dy + dz * dz <= 4096.0))
            continue;
        _amb_remote_t *slot = _amb_remote_slot(p.uuid);
        if (!slot)
            continue;
        slot->seen = 1;
        _amb_remote_step(slot, &p, now);
    }
    // Someone who comes back later gets a new anchor, so the way covered in between is not heard
    // as steps.
    for (_amb_remote_t &r : g_amb.remotes)
        if (r.used && !r.seen)
            memset((void *)&r, 0, sizeof r);
    mem_free(list);
}

static void _amb_remotes_update(void)
{
    uint16_t dimension = 0;
    double camera[3];
    // Returns before polling, so waiting emits and actions are left in their queues.
    if (!_amb_in->dimension_get(&dimension) || !_amb_in->camera_get(camera))
        return;
    _amb_sound_emits_drain(dimension);
    _amb_remote_actions_drain(dimension, camera);
    _amb_remote_players(dimension, camera);
}

// ---- lifecycle

bool audio_ambience_init(void)
{
    // Builds the state from zero; calling it again while ready changes nothing. It fails only when
    // the strike lock cannot be allocated.
    if (g_amb.ready)
        return true;
    memset((void *)&g_amb, 0, sizeof g_amb);
    g_amb.strike_lock = new (std::nothrow) std::mutex();
    if (!g_amb.strike_lock) {
        logger_log(LOG_ERROR, _AUDIO_AMBIENCE_TAG, "Could not create the strike lock");
        return false;
    }
    for (int i = 0; i < _AMB_LOOPS; i++)
        g_amb.loops[i].channel = i < _AMB_WEATHER ? AUDIO_CH_AMBIENCE : AUDIO_CH_ENVIRONMENT;
    g_amb.falling_key = intern_get("base:sounds/falling");
    amb_cells_clear();
    // Events may arrive from this call on, so the strike lock and the loop channels have to be in
    // place before it.
    _amb_listeners_register();
    g_amb.ready = 1;
    return true;
}

// Unlistens and flushes events before deleting the strike lock, because the strike handler uses
// that lock.
void audio_ambience_shutdown(void)
{
    if (!g_amb.ready)
        return;
    for (uint64_t id : g_amb.listeners)
        if (id)
            events_unlisten(id);
    if (events_get())
        events_flush();
    delete g_amb.strike_lock;
    memset((void *)&g_amb, 0, sizeof g_amb);
    amb_cells_clear();
}

// Silences everything at once and forgets keys, schedules and anchors. The seen asset version
// stays, so a reset alone does not look like an asset change.
static void _amb_reset(void)
{
    for (int i = 0; i < _AMB_FALLING; i++)
        _amb_loop_stop(&g_amb.loops[i], 0.0f);
    g_amb.have_weather = 0;
    g_amb.last_weather = 0;
    amb_cell_voices_stop();
    amb_machine_voices_stop();
    _amb_strikes_clear();
    if (g_amb.music_voice)
        _amb_eng->stop(g_amb.music_voice, 0.0f);
    g_amb.music_voice = 0;
    g_amb.music_key = nullptr;
    g_amb.have_medium = 0;
    g_amb.medium = 0;
    g_amb.submerged_key = nullptr;
    g_amb.oneshot_leaf = nullptr;
    g_amb.oneshot_due = 0;
    g_amb.music_due = 0;
    _amb_eng->lowpass_set(0.0f);
    _amb_eng->reverb_set(0.0f);
    _amb_footsteps_reset();
    g_amb.active = 0;
}

void audio_ambience_reset(void)
{
    // Does nothing before init, when there is no state to reset.
    if (g_amb.ready)
        _amb_reset();
}

bool audio_ambience_active(void)
{
    return g_amb.active;
}

const amb_loop_t *audio_ambience_loop(uint32_t index)
{
    return index < _AMB_LOOPS ? &g_amb.loops[index] : nullptr;
}

// ---- the step

static float _amb_clamp01(float x)
{
    return x < 0 ? 0 : x > 1 ? 1 : x;
}

// Eases in and out between 0 and 1: 0.25 gives about 0.16 and 0.5 stays 0.5.
static float _amb_smooth(float x)
{
    x = _amb_clamp01(x);
    return (3.0f - 2.0f * x) * x * x;
}

// Takes the leaf for this band and time from the first set that has one, so climate wins over
// season and season over the common set.
static const ambience_leaf_t *_amb_leaf(const ambience_sounds_t *const sets[3], uint32_t band, uint32_t time)
{
    for (int i = 0; i < 3; i++) {
        const ambience_leaf_t *leaf = sets[i] ? ambience_sounds_leaf(sets[i], band, time) : nullptr;
        if (leaf)
            return leaf;
    }
    return nullptr;
}

static bool _amb_ref_has(const sound_ref_t *ref, const char *key)
{
    for (uint32_t i = 0; i < ref->count; i++)
        if (_amb_key_eq(ref->keys[i], key))
            return true;
    return false;
}

// Plays a random effect around the camera every 15 to 45 seconds while the bed is loud enough.
static void _amb_oneshots(const ambience_leaf_t *leaf, float level, uint64_t now)
{
    // A new leaf starts a new wait, so crossing a border does not set off an effect at once.
    if (leaf != g_amb.oneshot_leaf) {
        g_amb.oneshot_leaf = leaf;
        g_amb.oneshot_due = 0;
    }
    // Dropping below 0.35 also cancels the wait; it begins again from the start when the level
    // recovers.
    if (!leaf || !leaf->effects.count || level < 0.35f) {
        g_amb.oneshot_due = 0;
        return;
    }
    uint64_t d = (uint64_t)(amb_rand01() * 30000.0f);
    if (!g_amb.oneshot_due) {
        g_amb.oneshot_due = now + 15000 + d;
        return;
    }
    if (now < g_amb.oneshot_due)
        return;
    // The next time is set before the checks below, so a failed pick waits its turn instead of
    // retrying every frame.
    g_amb.oneshot_due = now + 15000 + d;
    const char *key = amb_ref_pick(&leaf->effects);
    double camera[3];
    if (!key || !_amb_in->camera_get(camera))
        return;
    float t = amb_rand01() * 6.2831853f;
    // A random point around the camera, 8 to 24 cells out and up to 4 above or below.
    float q = amb_rand01() * 16.0f + 8.0f;
    float h = (amb_rand01() - 0.5f) * 8.0f;
    audio_play_opts_t opts{};
    // Between 0.45 and 0.75, scaled by the level of the bed.
    opts.volume = ((amb_rand01() - 0.5f) * 0.3f + 0.6f) * level;
    opts.ref_dist = 6.0f;
    opts.max_dist = 48.0f;
    float pos[3] = {(float)camera[0] + std::cos(t) * q, (float)camera[1] + h, (float)camera[2] + std::sin(t) * q};
    _amb_eng->emit(key, AUDIO_CH_AMBIENCE, pos, &opts);
}

// Plays one track at a time with a pause of 3 to 6 minutes between tracks, the first included. A
// track goes on across leaves that also list it and fades out otherwise.
static void _amb_music(const ambience_leaf_t *leaf, uint64_t now)
{
    uint64_t d = (uint64_t)(amb_rand01() * 180000.0f);
    if (g_amb.music_voice) {
        if (_amb_eng->playing(g_amb.music_voice)) {
            if (leaf && _amb_ref_has(&leaf->music, g_amb.music_key))
                return;
            _amb_eng->stop(g_amb.music_voice, 2.0f);
        }
        g_amb.music_voice = 0;
        g_amb.music_key = nullptr;
        // Reached both when a track ended by itself and when it was stopped here; either way the
        // pause starts now.
        g_amb.music_due = now + 180000 + d;
        return;
    }
    if (!leaf || !leaf->music.count)
        return;
    if (!g_amb.music_due) {
        g_amb.music_due = now + 180000 + d;
        return;
    }
    if (now < g_amb.music_due)
        return;
    // Cleared before the start, so if no track begins, the next frame sets a new pause.
    g_amb.music_due = 0;
    const char *key = amb_ref_pick(&leaf->music);
    if (!key)
        return;
    audio_play_opts_t opts{};
    opts.volume = 1.0f;
    opts.fade_in = 2.0f;
    g_amb.music_voice = _amb_eng->play(key, AUDIO_CH_MUSIC, &opts);
    // Without a voice the key is not kept, as the two describe the same track.
    g_amb.music_key = g_amb.music_voice ? key : nullptr;
}

// Drives the weather loop; o is the damping under water. Volume depends on intensity, open sky and
// depth.
static void _amb_weather(const renderer_audio_env_t *env, float o)
{
    uint16_t id = 0;
    float intensity = 0;
    if (!_amb_in->weather_get(&id, &intensity))
        id = 0, intensity = 0;
    const char *key = nullptr;
    float v = 1.0f;
    _amb_in->weather_sound(id, &key, &v);
    g_amb.weather_volume = v;
    amb_loop_t *loop = &g_amb.loops[_AMB_WEATHER];
    if (!g_amb.have_weather || id != g_amb.last_weather || !_amb_key_eq(key, loop->key)) {
        g_amb.have_weather = 1;
        g_amb.last_weather = id;
        // Volume 0 only swaps the key and fades out the old voice; the call at the end then starts
        // the new one at its real volume.
        _amb_loop_drive(loop, key, 0.0f, 1.5f);
    }
    if (!loop->key)
        return;
    // Runs from 0.35 to 1 with intensity, so 0.5 gives 0.675. A negative intensity counts as the
    // lowest.
    float a = intensity < 0 ? 0.35f : std::fmin(intensity, 1.0f) * 0.65f + 0.35f;
    float s = env->sky_open;
    // Starts 6 below the surface and is complete at 22.
    float u = env->depth > 6.0f ? _amb_smooth(std::fmin((env->depth - 6.0f) * 0.0625f, 1.0f)) : 0.0f;
    // Under a closed sky 0.35 of the volume is left, and depth takes away that rest: at depth 14
    // it is 0.175, at 22 it is 0. Under an open sky depth changes nothing.
    _amb_loop_drive(loop, key, a * v * (0.65f * s + 0.35f) * (1.0f - (1.0f - s) * u) * o, 1.5f);
}

void audio_ambience_update(float dt)
{
    (void)dt;
    if (!g_amb.ready)
        return;
    renderer_audio_env_t env;
    const ambience_sounds_t *season = nullptr, *common = nullptr;
    // Without a world, a running ambience is reset once. Strikes are cleared on each such frame,
    // since the event thread can go on queueing them.
    if (!_amb_in->world_ready() || !_amb_in->env_get(&env) || !_amb_in->sources_get(&season, &common)) {
        if (g_amb.active)
            _amb_reset();
        _amb_strikes_clear();
        return;
    }
    g_amb.active = 1;
    uint64_t version = _amb_in->assets_version();
    if (!g_amb.have_version || version != g_amb.assets_version) {
        // The first version seen is only recorded. A later change stops the loops and drops keys
        // taken from the old assets, and the code below starts them again.
        if (g_amb.have_version) {
            for (int i = 0; i < _AMB_FALLING; i++)
                _amb_loop_stop(&g_amb.loops[i], 1.5f);
            amb_cell_voices_stop();
            amb_machine_voices_stop();
            g_amb.submerged_key = nullptr;
            g_amb.have_medium = 0;
        }
        g_amb.have_version = 1;
        g_amb.assets_version = version;
    }
    // In order of priority; the lookups below take the first set that has an answer.
    const ambience_sounds_t *sets[3] = {_amb_in->climate_get(), season, common};
    float o = env.submerged ? 0.15f : 1.0f;
    _amb_eng->lowpass_set(env.submerged ? 1.0f : 0.0f);
    // Relies on the bands being ordered, with the underground ones at the end.
    _amb_eng->reverb_set(env.band >= SOUND_BAND_UNDERGROUND ? _amb_clamp01(env.exposure) : 0.0f);
    const ambience_leaf_t *day = _amb_leaf(sets, env.band, SOUND_TIME_DAY);
    const ambience_leaf_t *night = _amb_leaf(sets, env.band, SOUND_TIME_NIGHT);
    float hs = env.daylight < 0 ? 0.0f : _amb_smooth(env.daylight);
    float m = _amb_clamp01(env.exposure);
    // One leaf for both times is played by the day loop alone, without a crossfade. Null for both
    // also lands here and ends both loops.
    if (day == night) {
        _amb_loop_drive(&g_amb.loops[_AMB_DAY], day ? day->loop : nullptr, m * o, 1.5f);
        _amb_loop_drive(&g_amb.loops[_AMB_NIGHT], nullptr, 0.0f, 1.5f);
    } else {
        // The two shares add up to 1: daylight 0.25 gives about 0.16 for day and 0.84 for night.
        _amb_loop_drive(&g_amb.loops[_AMB_DAY], day ? day->loop : nullptr, m * hs * o, 1.5f);
        _amb_loop_drive(&g_amb.loops[_AMB_NIGHT], night ? night->loop : nullptr, (1.0f - hs) * m * o, 1.5f);
    }
    // Picks only when the medium changes. A new random pick each frame could change the key and
    // restart the loop.
    if (!g_amb.have_medium || env.medium != g_amb.medium) {
        g_amb.have_medium = 1;
        g_amb.medium = env.medium;
        g_amb.submerged_key = amb_ref_pick(_amb_in->block_sounds(env.medium, BLOCK_SOUND_SUBMERGED));
    }
    const char *submerged = g_amb.submerged_key;
    // A medium without its own sound uses the first set that has one.
    for (int i = 0; i < 3 && !submerged; i++)
        submerged = sets[i] ? sets[i]->submerged : nullptr;
    // Driven above water too, at volume 0, with a short ramp so that diving is heard right away.
    _amb_loop_drive(&g_amb.loops[_AMB_SUBMERGED], submerged, env.submerged ? 1.0f : 0.0f, 0.3f);
    const char *fire = nullptr;
    for (int i = 0; i < 3 && !fire; i++)
        fire = sets[i] ? sets[i]->fire : nullptr;
    _amb_weather(&env, o);
    _amb_strikes_update();
    amb_cell_loops_update(fire);
    amb_machine_loops_update(o);
    _amb_footsteps_update(&env);
    _amb_remotes_update();
    uint64_t now = _amb_in->now_ms();
    // One-shots and music follow whichever time of day has the larger share.
    const ambience_leaf_t *leaf = hs >= 0.5f ? day : night;
    _amb_oneshots(leaf, m * o, now);
    _amb_music(leaf, now);
}
