// The ambience against a world made of plain fields, a clock the test moves
// and an engine that records every call; the real event bus delivers events.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_ambience.h"
#include "content/blocks_parse.h"
#include "content/statuses.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "world/chunk_store.h"

// Runs the ambience code against two tables of callbacks instead of a real engine and world. The
// input table answers from the fields of g_ambt, which a test sets directly; the engine table
// hands out voice handles and logs each sound command. The fixture installs both tables before
// starting the ambience. A test then changes fields, moves the clock with step or run_ms, and
// checks the log through calls, stopped or level_of. One lock guards the log, the ended handles
// and the handle counter, but not g_ambt.
struct ambt_call_t {
    char op; // p play, e emit, s stop, g gain, l low-pass, r reverb, R rate, P position
    std::string key;
    uint32_t channel;
    // 0 for the filter calls, which belong to no voice.
    uint32_t handle;
    // For op R this holds the playback rate.
    float volume; // volume, gain or filter amount
    float ramp;   // fade-in, gain ramp or stop fade
    float ref_dist, max_dist;
    // Stays zero for calls that carry no position.
    float pos[3];
    // The test clock in milliseconds, stamped when the call is logged.
    uint64_t at;
};

struct ambt_world_t {
    uint64_t now = 100000;
    uint64_t version = 1;
    // These become the callbacks' return values. The env, sources and player callbacks fill their
    // outputs even when the flag is false.
    bool ready = true, have_env = true, have_sources = true, have_player = true;
    renderer_audio_env_t env{};
    // Borrowed from the test, which must keep the sets alive while the ambience runs; null means
    // no such set.
    const ambience_sounds_t *climate = nullptr, *season = nullptr, *common = nullptr;
    uint16_t weather = 0;
    float intensity = 0;
    const char *weather_key = nullptr;
    float weather_volume = 1;
    const char *weather_thunder = nullptr;
    const char *dim_thunder = nullptr;
    double camera[3] = {0, 64, 0};
    uint16_t dimension = 0;
    renderer_player_debug_t player{};
    float listener[3] = {0, 64, 0};
    bool have_listener = true;
    sound_ref_t block_refs[8][BLOCK_SOUND_COUNT]{}; // by block id 0..7
    std::vector<packet_sound_emit_t> emits;
    std::vector<packet_player_action_t> actions;
    // Not owned here: SetUp resets the pointer without destroying a store. A test creates its
    // store after the base SetUp and destroys it itself.
    chunk_store_t *store = nullptr; // the world copy the scans read
    const block_def_t *blocks[8]{}; // by block id 0..7
    const status_def_t *statuses[8]{}; // by status id 0..7
    std::vector<client_player_t> players;
    uint16_t remote_ground = 0, remote_liquid = 0; // under every other player
};

inline ambt_world_t g_ambt;
inline std::mutex g_ambt_lock;
inline std::vector<ambt_call_t> g_ambt_calls;
inline std::vector<uint32_t> g_ambt_ended; // handles no longer playing
// Starts at 1 so that 0 can mean no voice.
inline uint32_t g_ambt_next = 1;

// Overwrites whatever time the caller put in the record.
inline void ambt_record(ambt_call_t c)
{
    std::lock_guard<std::mutex> hold(g_ambt_lock);
    c.at = g_ambt.now;
    g_ambt_calls.push_back(c);
}

// Shared by plain and positioned starts; the options must not be null. The lock is released before
// ambt_record takes it again, because std::mutex cannot be locked twice by one thread.
inline uint32_t ambt_start(char op, const char *key, uint32_t channel, const float *pos, const audio_play_opts_t *o)
{
    ambt_call_t c{op, key ? key : "", channel, 0, o->volume, o->fade_in, o->ref_dist, o->max_dist, {}, 0};
    if (pos)
        memcpy(c.pos, pos, sizeof c.pos);
    {
        std::lock_guard<std::mutex> hold(g_ambt_lock);
        c.handle = g_ambt_next++;
    }
    ambt_record(c);
    return c.handle;
}

// The entries are matched by position, so their order must follow the members of amb_engine_t.
inline const amb_engine_t ambt_engine = {
    [](const char *key, uint32_t ch, const audio_play_opts_t *o) { return ambt_start('p', key, ch, nullptr, o); },
    [](const char *key, uint32_t ch, const float pos[3], const audio_play_opts_t *o) {
        return ambt_start('e', key, ch, pos, o);
    },
    [](uint32_t h, float fade) { ambt_record({'s', "", 0, h, 0, fade, 0, 0, {}, 0}); },
    [](uint32_t h, float v, float ramp) { ambt_record({'g', "", 0, h, v, ramp, 0, 0, {}, 0}); },
    [](uint32_t h) {
        // A stop is only logged and does not end the voice here: a nonzero handle counts as
        // playing until a test adds it to g_ambt_ended.
        std::lock_guard<std::mutex> hold(g_ambt_lock);
        for (uint32_t e : g_ambt_ended)
            if (e == h)
                return false;
        return h != 0;
    },
    [](float a) { ambt_record({'l', "", 0, 0, a, 0, 0, 0, {}, 0}); },
    [](float a) { ambt_record({'r', "", 0, 0, a, 0, 0, 0, {}, 0}); },
    [](const char *name) -> int32_t {
        // A channel's id is its place in this list, so "machines" is 5. The loop bound must change
        // with the list; an unlisted name gives -1.
        static const char *const names[] = {"music", "ambience", "environment", "interaction", "ui", "machines"};
        for (int32_t i = 0; i < 6; i++)
            if (strcmp(names[i], name) == 0)
                return i;
        return -1;
    },
    [](float out[3]) {
        // Twelve bytes are the three floats. They are copied even when the listener is reported as
        // absent.
        memcpy(out, g_ambt.listener, 12);
        return g_ambt.have_listener;
    },
    [](uint32_t h, float rate, float ramp) { ambt_record({'R', "", 0, h, rate, ramp, 0, 0, {}, 0}); },
    [](uint32_t h, const float pos[3]) { ambt_record({'P', "", 0, h, 0, 0, 0, 0, {pos[0], pos[1], pos[2]}, 0}); },
};

// Matched by position to amb_inputs_t, like the engine table.
inline const amb_inputs_t ambt_inputs = {
    []() { return g_ambt.now; },
    []() { return g_ambt.version; },
    []() { return g_ambt.ready; },
    [](renderer_audio_env_t *out) {
        *out = g_ambt.env;
        return g_ambt.have_env;
    },
    [](const ambience_sounds_t **season, const ambience_sounds_t **common) {
        *season = g_ambt.season;
        *common = g_ambt.common;
        return g_ambt.have_sources;
    },
    []() { return g_ambt.climate; },
    [](uint16_t *id, float *intensity) {
        *id = g_ambt.weather;
        *intensity = g_ambt.intensity;
        return true;
    },
    [](uint16_t id, const char **key, float *volume) {
        *key = id == g_ambt.weather ? g_ambt.weather_key : nullptr;
        *volume = g_ambt.weather_volume;
    },
    [](uint16_t id) { return id == g_ambt.weather ? g_ambt.weather_thunder : (const char *)nullptr; },
    [](uint16_t, double, double) { return g_ambt.weather; },
    []() { return g_ambt.dim_thunder; },
    [](double out[3]) {
        memcpy(out, g_ambt.camera, sizeof g_ambt.camera);
        return true;
    },
    [](uint16_t *out) {
        *out = g_ambt.dimension;
        return true;
    },
    [](renderer_player_debug_t *out) {
        *out = g_ambt.player;
        return g_ambt.have_player;
    },
    [](uint16_t block, uint32_t which) -> const sound_ref_t * {
        // Ids from 8 up give null, while a lower id with no sounds set gives a pointer to an empty
        // reference.
        return block < 8 && which < BLOCK_SOUND_COUNT ? &g_ambt.block_refs[block][which] : nullptr;
    },
    [](packet_sound_emit_t *out, uint32_t cap) {
        uint32_t n = 0;
        // Hands over the oldest first and leaves the rest queued: with five waiting and a cap of
        // 3, one call gets three and the next two.
        while (n < cap && !g_ambt.emits.empty()) {
            out[n++] = g_ambt.emits.front();
            g_ambt.emits.erase(g_ambt.emits.begin());
        }
        return n;
    },
    [](packet_player_action_t *out, uint32_t cap) {
        uint32_t n = 0;
        while (n < cap && !g_ambt.actions.empty()) {
            out[n++] = g_ambt.actions.front();
            g_ambt.actions.erase(g_ambt.actions.begin());
        }
        return n;
    },
    [](void **ref) {
        *ref = nullptr;
        return g_ambt.store;
    },
    [](void *) {},
    [](uint16_t id) { return id < 8 ? g_ambt.blocks[id] : (const block_def_t *)nullptr; },
    [](uint16_t id) { return id < 8 ? g_ambt.statuses[id] : (const status_def_t *)nullptr; },
    [](const char *name) -> uint16_t {
        // The search starts at 1 because 0 is the answer for an unknown name; a status placed in
        // slot 0 is never found by name.
        for (uint16_t i = 1; i < 8; i++)
            if (g_ambt.statuses[i] && g_ambt.statuses[i]->id && strcmp(g_ambt.statuses[i]->id, name) == 0)
                return i;
        return 0;
    },
    [](client_player_t **out) {
        *out = nullptr;
        // Both returns need the same type for the lambda's result to be deduced, hence 0u and the
        // cast below.
        if (g_ambt.players.empty())
            return 0u;
        *out = (client_player_t *)mem_alloc(g_ambt.players.size() * sizeof(client_player_t));
        memcpy((void *)*out, g_ambt.players.data(), g_ambt.players.size() * sizeof(client_player_t));
        return (uint32_t)g_ambt.players.size();
    },
    [](double, double, double, uint16_t *ground, uint16_t *liquid) {
        *ground = g_ambt.remote_ground;
        *liquid = g_ambt.remote_liquid;
        return true;
    },
};

class ambience_env_t : public testing::Test {
protected:
    // The order matters: the world is reset and the hooks are set before the ambience starts, so
    // it never sees an earlier test's state. A derived fixture calls this first and fills g_ambt
    // afterwards, or its values would be wiped. The fixed seed restarts the random sequence for
    // each test.
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        g_ambt = ambt_world_t{};
        g_ambt.env.sky_open = 1;
        g_ambt.env.daylight = 1;
        g_ambt.env.exposure = 1;
        g_ambt_calls.clear();
        g_ambt_ended.clear();
        g_ambt_next = 1;
        amb_rand_seed(0x12345u);
        audio_ambience_hooks_set(&ambt_engine, &ambt_inputs);
        ASSERT_TRUE(audio_ambience_init());
    }

    // The ambience shuts down while the recording hooks are still installed, and the event bus
    // goes last.
    void TearDown() override
    {
        audio_ambience_shutdown();
        audio_ambience_hooks_set(nullptr, nullptr);
        events_shutdown();
    }

    // Steps the ambience every 50 ms for the given time.
    static void run_ms(uint64_t ms)
    {
        // Rounds up to whole steps: run_ms(120) makes three updates and moves the clock by 150 ms.
        // The clock moves before each update, so the update sees the new time.
        for (uint64_t t = 0; t < ms; t += 50) {
            g_ambt.now += 50;
            audio_ambience_update(0.05f);
        }
    }

    // One short update of 16 ms, for tests that need the first reaction to a change.
    static void step()
    {
        g_ambt.now += 16;
        audio_ambience_update(0.016f);
    }

    // Returns copies in the order they were logged, so results stay valid after clear_calls. A
    // null key matches every key.
    static std::vector<ambt_call_t> calls(char op, const char *key = nullptr)
    {
        std::lock_guard<std::mutex> hold(g_ambt_lock);
        std::vector<ambt_call_t> out;
        for (const ambt_call_t &c : g_ambt_calls)
            if (c.op == op && (!key || c.key == key))
                out.push_back(c);
        return out;
    }

    // The handle of the last start of a key, 0 when never started.
    static uint32_t handle_of(const char *key)
    {
        uint32_t h = 0;
        // Looks only at plain starts; a key started at a position gives 0.
        for (const ambt_call_t &c : calls('p', key))
            h = c.handle;
        return h;
    }

    // The last gain given to a handle, or its start volume.
    static float level_of(uint32_t handle)
    {
        std::lock_guard<std::mutex> hold(g_ambt_lock);
        // Remains -1 when the log has no start or gain for the handle. A stop does not lower the
        // level.
        float v = -1;
        for (const ambt_call_t &c : g_ambt_calls)
            if (c.handle == handle && (c.op == 'g' || c.op == 'p' || c.op == 'e'))
                v = c.volume;
        return v;
    }

    // Reports the first logged stop of the handle. Without one, fade is left untouched, so a test
    // can preset a value such as -1 to notice that.
    static bool stopped(uint32_t handle, float *fade = nullptr)
    {
        for (const ambt_call_t &c : calls('s'))
            if (c.handle == handle) {
                if (fade)
                    *fade = c.ramp;
                return true;
            }
        return false;
    }

    // Keeps the handle counter and the ended handles, so voices started later still get fresh
    // numbers.
    static void clear_calls()
    {
        std::lock_guard<std::mutex> hold(g_ambt_lock);
        g_ambt_calls.clear();
    }

    static sound_ref_t ref_of(std::initializer_list<const char *> keys)
    {
        // Keeps the key arrays alive until the program ends, since the returned reference only
        // points at them. When the outer vector grows, the inner ones are moved and keep their
        // buffers, so earlier references stay valid.
        static std::vector<std::vector<const char *>> store;
        store.emplace_back();
        for (const char *k : keys)
            store.back().push_back(intern_get(k));
        return sound_ref_t{store.back().data(), (uint8_t)store.back().size(), {}};
    }
};
