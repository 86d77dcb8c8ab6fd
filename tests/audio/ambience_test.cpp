// The ambience step: beds, submerged loop, weather, thunder, one-shots, music,
// the event sounds, footsteps and server emits, against recorded engine calls.
#include "tests/audio/ambience_fixture.h"

#include <cmath>

namespace {

// Runs the ambience step against a world scripted in g_ambt and checks the engine calls that come
// out. A test sets light, weather, water or sound lists, moves the clock with step or run_ms, then
// reads the calls by kind: 'p' for flat plays, 'e' for sounds with a place, 'l' for the low-pass,
// 'r' for the reverb and 's' for stops. Loops are then followed by handle, so a change of level
// can be told from a restart. Events take another path: they are dispatched and must be flushed
// before their effect is checked. The call record grows until clear_calls, so some counts span
// several phases of a test.
class Ambience : public ambience_env_t {
protected:
    // g_ambt.climate points at this member, so a test can edit a leaf in place and the following
    // step works with the change.
    ambience_sounds_t climate{};

    void SetUp() override
    {
        // The base set-up goes first, so nothing it does to g_ambt can undo the climate pointer
        // set below.
        ambience_env_t::SetUp();
        leaf_set(&climate, SOUND_BAND_SURFACE, SOUND_TIME_DAY, "t:day");
        leaf_set(&climate, SOUND_BAND_SURFACE, SOUND_TIME_NIGHT, "t:night");
        climate.submerged = intern_get("t:under");
        g_ambt.climate = &climate;
    }

    // Fills one band and time slot with an interned loop key; a null loop gives a leaf that is
    // present but has no loop. Effects and music are left alone, so calling it again on a filled
    // slot swaps just the loop.
    static ambience_leaf_t *leaf_set(ambience_sounds_t *s, uint32_t band, uint32_t time, const char *loop)
    {
        ambience_leaf_t *leaf = &s->leaves[band][time];
        leaf->present = true;
        leaf->loop = loop ? intern_get(loop) : nullptr;
        return leaf;
    }
};

// Daylight weighs the day bed against the night bed; a silent bed keeps running.
TEST_F(Ambience, DaylightSharesTheBedsAndASilentBedKeepsRunning)
{
    g_ambt.env.exposure = 0.8f;
    g_ambt.env.daylight = 0.5f;
    step();
    uint32_t day = handle_of("t:day"), night = handle_of("t:night");
    ASSERT_NE(day, 0u);
    ASSERT_NE(night, 0u);
    // A bed's level is the exposure times its share of the daylight: 0.8 x 0.5 = 0.4 for both.
    EXPECT_FLOAT_EQ(level_of(day), 0.4f);
    EXPECT_FLOAT_EQ(level_of(night), 0.4f);
    // Exposure stays at 0.8, so full daylight gives 0.8 and 0. The third row brings both beds back
    // after each has been silent, and daylight of -1 counts as 0.
    struct {
        float daylight, day, night;
    } cases[] = {{1.0f, 0.8f, 0.0f}, {0.0f, 0.0f, 0.8f}, {0.5f, 0.4f, 0.4f}, {-1.0f, 0.0f, 0.8f}};
    for (const auto &c : cases) {
        g_ambt.env.daylight = c.daylight;
        step();
        EXPECT_NEAR(level_of(day), c.day, 1e-6) << c.daylight;
        EXPECT_NEAR(level_of(night), c.night, 1e-6) << c.daylight;
    }
    EXPECT_FALSE(stopped(day));
    EXPECT_FALSE(stopped(night));
    // One play per bed after five steps: the levels moved on the running handles, with no second
    // start.
    EXPECT_EQ(calls('p', "t:day").size(), 1u);
    EXPECT_EQ(calls('p', "t:night").size(), 1u);
}

// One leaf for day and night plays on the day bed alone.
TEST_F(Ambience, OneLeafForBothTimesPlaysOnTheDayBedAlone)
{
    ambience_sounds_t common{};
    leaf_set(&common, SOUND_BAND_SURFACE, SOUND_TIME_ANY, "t:any");
    g_ambt.climate = nullptr;
    g_ambt.common = &common;
    // Daylight 0 would give a separate day bed no weight. The shared leaf must still play at the
    // full exposure of 0.6.
    g_ambt.env.daylight = 0.0f;
    g_ambt.env.exposure = 0.6f;
    step();
    ASSERT_EQ(calls('p').size(), 1u);
    EXPECT_EQ(calls('p')[0].key, "t:any");
    EXPECT_FLOAT_EQ(calls('p')[0].volume, 0.6f);
    EXPECT_EQ(audio_ambience_loop(0)->key, intern_get("t:any"));
    // A null key shows that the night bed holds no loop at all, rather than a second copy at level
    // 0.
    EXPECT_EQ(audio_ambience_loop(1)->key, nullptr);
}

// Under water: the low-pass closes, beds and weather drop to 0.15, the
// submerged loop fades in over 0.3 s; leaving reverses it.
TEST_F(Ambience, EnteringWaterMufflesAndLeavingRestores)
{
    // Full intensity puts the rain at 1.0 before the dive, so the drop to 0.15 can be read
    // directly from its level.
    g_ambt.weather = 3;
    g_ambt.weather_key = intern_get("t:rain");
    g_ambt.intensity = 1.0f;
    step();
    uint32_t day = handle_of("t:day"), rain = handle_of("t:rain");
    ASSERT_NE(day, 0u);
    ASSERT_NE(rain, 0u);
    EXPECT_FLOAT_EQ(level_of(day), 1.0f);
    EXPECT_FLOAT_EQ(level_of(rain), 1.0f);
    // The submerged loop is not started in advance; it has no handle until the camera is first
    // under water.
    EXPECT_EQ(handle_of("t:under"), 0u);

    g_ambt.env.submerged = 1;
    step();
    // The recorded volume of an 'l' call is how far the low-pass is closed: 1 under water, 0 in
    // the open.
    EXPECT_FLOAT_EQ(calls('l').back().volume, 1.0f);
    EXPECT_FLOAT_EQ(level_of(day), 0.15f);
    EXPECT_FLOAT_EQ(level_of(rain), 0.15f);
    uint32_t under = handle_of("t:under");
    ASSERT_NE(under, 0u);
    EXPECT_FLOAT_EQ(calls('p', "t:under")[0].volume, 1.0f);
    EXPECT_FLOAT_EQ(calls('p', "t:under")[0].ramp, 0.3f);

    g_ambt.env.submerged = 0;
    step();
    EXPECT_FLOAT_EQ(calls('l').back().volume, 0.0f);
    EXPECT_FLOAT_EQ(level_of(day), 1.0f);
    EXPECT_FLOAT_EQ(level_of(rain), 1.0f);
    EXPECT_FLOAT_EQ(level_of(under), 0.0f);
    // Like a bed without weight, the submerged loop is turned down to 0 and keeps running.
    EXPECT_FALSE(stopped(under));
}

// The medium block's own "submerged" list wins over the climate's key.
TEST_F(Ambience, TheMediumBlocksSubmergedSoundWins)
{
    g_ambt.block_refs[2][BLOCK_SOUND_SUBMERGED] = ref_of({"t:lava_under"});
    g_ambt.env.submerged = 1;
    g_ambt.env.medium = 2;
    step();
    EXPECT_NE(handle_of("t:lava_under"), 0u);
    EXPECT_EQ(handle_of("t:under"), 0u);
    // The player stays under water and only the medium changes, so a single step has to stop the
    // block's loop and start the climate's.
    g_ambt.env.medium = 5; // no list: the climate's key
    step();
    EXPECT_NE(handle_of("t:under"), 0u);
    EXPECT_TRUE(stopped(handle_of("t:lava_under")));
}

// Underground the reverb follows the buried factor; on the surface it is off.
TEST_F(Ambience, ReverbFollowsExposureOnlyUnderground)
{
    // Bands 0 and 1 give no reverb even at exposure 0.7. Bands 2 and 3 pass the exposure on, held
    // to 0 to 1, so 1.5 becomes 1 and -0.5 becomes 0.
    struct {
        uint8_t band;
        float exposure, reverb;
    } cases[] = {{0, 0.7f, 0.0f}, {1, 0.7f, 0.0f}, {2, 0.7f, 0.7f}, {3, 1.5f, 1.0f}, {3, -0.5f, 0.0f}};
    for (const auto &c : cases) {
        g_ambt.env.band = c.band;
        g_ambt.env.exposure = c.exposure;
        step();
        EXPECT_FLOAT_EQ(calls('r').back().volume, c.reverb) << (int)c.band << " " << c.exposure;
    }
}

// The weather loop's level: intensity, effect volume, roof and depth.
TEST_F(Ambience, WeatherLoopLevelFollowsIntensitySkyAndDepth)
{
    g_ambt.weather = 4;
    g_ambt.weather_key = intern_get("t:rain");
    // Intensity is held to 0 to 1 and lifts the level from 0.35 to 1, then the effect volume
    // scales it: intensity 2 at volume 0.5 gives 0.5. A closed sky brings full intensity down to
    // 0.35. Depth fades that further: 14 cells halves it to 0.175, which fits a straight fade from
    // 6 to 22 cells.
    struct {
        float intensity, volume, sky, depth, want;
    } cases[] = {
        {1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
        {0.0f, 1.0f, 1.0f, 0.0f, 0.35f},
        {-1.0f, 1.0f, 1.0f, 0.0f, 0.35f},
        {2.0f, 0.5f, 1.0f, 0.0f, 0.5f},
        {1.0f, 1.0f, 0.0f, 0.0f, 0.35f},  // under a roof
        {1.0f, 1.0f, 0.0f, 14.0f, 0.175f}, // halfway down the fade
        {1.0f, 1.0f, 0.0f, 30.0f, 0.0f},   // gone below 22 cells
    };
    for (const auto &c : cases) {
        g_ambt.intensity = c.intensity;
        g_ambt.weather_volume = c.volume;
        g_ambt.env.sky_open = c.sky;
        g_ambt.env.depth = c.depth;
        step();
        EXPECT_NEAR(level_of(handle_of("t:rain")), c.want, 1e-5) << c.intensity << " " << c.sky << " " << c.depth;
    }
    // A new weather fades the old loop out over 1.5 s.
    uint32_t rain = handle_of("t:rain");
    g_ambt.weather = 5;
    g_ambt.weather_key = intern_get("t:snow");
    // The last row left a closed sky and a depth of 30, which would hold the snow at level 0 as
    // well.
    g_ambt.env.sky_open = 1;
    g_ambt.env.depth = 0;
    step();
    float fade = 0;
    EXPECT_TRUE(stopped(rain, &fade));
    EXPECT_FLOAT_EQ(fade, 1.5f);
    EXPECT_NE(handle_of("t:snow"), 0u);
}

// A loop the engine refused is retried at most every 5 s.
TEST_F(Ambience, ARefusedLoopRetriesEveryFiveSeconds)
{
    g_ambt_ended.push_back(1); // the first start ends at once
    g_ambt_ended.push_back(3);
    // With no climate the common leaf is the one source of a bed, so the plays of "t:any" count
    // the attempts directly.
    g_ambt.climate = nullptr;
    ambience_sounds_t common{};
    leaf_set(&common, SOUND_BAND_SURFACE, SOUND_TIME_ANY, "t:any");
    g_ambt.common = &common;
    step();
    // 4900 ms is still inside the 5 s wait, so just the first attempt is on record. The 200 ms
    // below carry the clock past it.
    run_ms(4900);
    EXPECT_EQ(calls('p', "t:any").size(), 1u);
    run_ms(200);
    EXPECT_EQ(calls('p', "t:any").size(), 2u);
}

// Thunder comes at the speed of sound; the ninth strike at once is dropped.
TEST_F(Ambience, ThunderArrivesBySoundSpeedAndKeepsEightStrikes)
{
    g_ambt.dim_thunder = intern_get("t:thunder");
    uint32_t strike = events_type_register("client:wx_strike");
    // The payload is x, y, z and strength. At 343 cells a second, 686 cells take 2000 ms, hence
    // silence at 1990 ms and thunder at 2000 ms.
    float far[4] = {686.0f, 64.0f, 0.0f, 0.8f};
    ASSERT_TRUE(events_dispatch(strike, far, sizeof far));
    // The strike handler runs on the event thread, so the flush has to come before the queue is
    // counted.
    events_flush();
    EXPECT_EQ(audio_ambience_strikes_queued(), 1u);
    uint64_t t0 = g_ambt.now;
    // The clock is set by hand while the updates are told of 0.01 s each. The thunder is due by
    // the clock, not by the sum of frame times.
    g_ambt.now = t0 + 1990;
    audio_ambience_update(0.01f);
    EXPECT_TRUE(calls('e', "t:thunder").empty());
    g_ambt.now = t0 + 2000;
    audio_ambience_update(0.01f);
    auto heard = calls('e', "t:thunder");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].channel, (uint32_t)AUDIO_CH_ENVIRONMENT);
    EXPECT_FLOAT_EQ(heard[0].volume, 0.8f);
    EXPECT_FLOAT_EQ(heard[0].ref_dist, 48.0f);
    EXPECT_FLOAT_EQ(heard[0].max_dist, 600.0f);
    EXPECT_FLOAT_EQ(heard[0].pos[0], 686.0f);

    for (int i = 0; i < 9; i++) {
        float near[4] = {(float)i, 64.0f, 0.0f, 1.0f};
        events_dispatch(strike, near, sizeof near);
    }
    float weak[4] = {0, 64, 0, 0.0005f};
    events_dispatch(strike, weak, 8); // too short: ignored
    events_flush();
    EXPECT_EQ(audio_ambience_strikes_queued(), 8u);
    run_ms(100); // the farthest is 8 cells away: 23 ms
    // The record was not cleared: one thunder from the far strike plus the eight that fitted in
    // the queue.
    EXPECT_EQ(calls('e', "t:thunder").size(), 9u);
    EXPECT_EQ(audio_ambience_strikes_queued(), 0u);
}

// The strike's weather names the thunder before the dimension does; a faint
// strike is silent.
TEST_F(Ambience, TheWeathersThunderWinsAndFaintStrikesAreSilent)
{
    // Both the dimension and the weather name a thunder, so the key that sounds shows which was
    // chosen.
    g_ambt.dim_thunder = intern_get("t:thunder");
    g_ambt.weather = 6;
    g_ambt.weather_thunder = intern_get("t:storm_thunder");
    uint32_t strike = events_type_register("client:wx_strike");
    float s[4] = {0, 64, 0, 1.0f}, faint[4] = {0, 64, 0, 0.001f};
    events_dispatch(strike, s, sizeof s);
    events_dispatch(strike, faint, sizeof faint);
    events_flush();
    step();
    // Two strikes were sent near the camera, so a count of one also shows that the faint one was
    // dropped rather than played quietly.
    EXPECT_EQ(calls('e', "t:storm_thunder").size(), 1u);
    EXPECT_TRUE(calls('e', "t:thunder").empty());
}

// Without a shown world nothing plays, and an active ambience resets once.
TEST_F(Ambience, WithoutSourcesNothingPlaysAndTheResetRunsOnce)
{
    g_ambt.have_sources = false;
    run_ms(1000);
    EXPECT_TRUE(calls('p').empty());
    EXPECT_TRUE(calls('e').empty());
    EXPECT_FALSE(audio_ambience_active());

    g_ambt.have_sources = true;
    // Under water the reset has more to undo: a closed low-pass and the submerged loop as well as
    // the day bed.
    g_ambt.env.submerged = 1;
    step();
    EXPECT_TRUE(audio_ambience_active());
    uint32_t day = handle_of("t:day"), under = handle_of("t:under");
    g_ambt.have_sources = false;
    clear_calls();
    // The first step without a world does the reset. The second must add no calls, which the
    // counts below would reveal.
    step();
    step();
    // Starts at -1 so that a recorded fade of 0, an immediate stop, differs from a value that was
    // never written.
    float fade = -1;
    EXPECT_TRUE(stopped(day, &fade));
    EXPECT_FLOAT_EQ(fade, 0.0f);
    EXPECT_TRUE(stopped(under));
    EXPECT_EQ(calls('l').size(), 1u);
    EXPECT_FLOAT_EQ(calls('l')[0].volume, 0.0f);
    EXPECT_EQ(calls('s').size(), 2u);
    EXPECT_FALSE(audio_ambience_active());
}

// One-shots: never from a leaf without effects; the first comes 15 to 45 s
// after arming, around the camera at 8 to 24 cells.
TEST_F(Ambience, OneShotsComeFifteenToFortyFiveSecondsAfterArming)
{
    run_ms(120000);
    EXPECT_TRUE(calls('e').empty());

    ambience_leaf_t *day = &climate.leaves[SOUND_BAND_SURFACE][SOUND_TIME_DAY];
    day->effects = ref_of({"t:bird"});
    for (uint32_t seed : {1u, 77u, 4242u, 0xdeadbeefu}) {
        // A fixed seed makes the random wait, place and volume repeatable, so a failure can be run
        // again from the seed it prints.
        amb_rand_seed(seed);
        // Emptying the list for one step drops the timer left by the previous round, so the wait
        // is measured afresh for this seed.
        climate.leaves[0][0].effects.count = 0; // disarm
        step();
        clear_calls();
        climate.leaves[0][0].effects.count = 1;
        uint64_t armed = g_ambt.now + 50;
        // The 60 s limit lies beyond the longest wait of 45 s and ends the loop if no shot comes.
        while (calls('e', "t:bird").empty() && g_ambt.now < armed + 60000)
            run_ms(50);
        auto shots = calls('e', "t:bird");
        ASSERT_EQ(shots.size(), 1u) << seed;
        uint64_t after = shots[0].at - armed;
        EXPECT_GE(after, 15000u) << seed;
        // The extra 50 ms is one hop of the loop above, since a shot due just after a hop is heard
        // in the next.
        EXPECT_LE(after, 45050u) << seed;
        EXPECT_EQ(shots[0].channel, (uint32_t)AUDIO_CH_AMBIENCE);
        float dx = shots[0].pos[0] - (float)g_ambt.camera[0], dz = shots[0].pos[2] - (float)g_ambt.camera[2];
        // Only the level distance is held to 8 to 24 cells; the height is checked on its own,
        // within 4 cells of the camera.
        float q = std::sqrt(dx * dx + dz * dz);
        EXPECT_GE(q, 8.0f - 1e-3f);
        EXPECT_LE(q, 24.0f + 1e-3f);
        EXPECT_LE(std::fabs(shots[0].pos[1] - (float)g_ambt.camera[1]), 4.0f);
        EXPECT_GE(shots[0].volume, 0.45f - 1e-5f);
        EXPECT_LE(shots[0].volume, 0.75f + 1e-5f);
        EXPECT_FLOAT_EQ(shots[0].ref_dist, 6.0f);
        EXPECT_FLOAT_EQ(shots[0].max_dist, 48.0f);
    }
    // A dim place (exposure below 0.35) plays none.
    g_ambt.env.exposure = 0.3f;
    // The effect list is still filled, so the low exposure alone must keep the two minutes silent.
    // The earlier shot is cleared first because the check is for an empty record.
    clear_calls();
    run_ms(120000);
    EXPECT_TRUE(calls('e', "t:bird").empty());
}

// Music starts 3 to 6 minutes in, fades out over 2 s when the leaf no longer
// lists it, and the next track waits 3 to 6 minutes again.
TEST_F(Ambience, MusicWaitsAndStopsWhenNoLongerListed)
{
    // Day and night list different songs, so a change of daylight is enough to take the playing
    // one off the list.
    climate.leaves[0][SOUND_TIME_DAY].music = ref_of({"t:song"});
    climate.leaves[0][SOUND_TIME_NIGHT].music = ref_of({"t:night_song"});
    uint64_t start = g_ambt.now + 50;
    // The clock moves in hops of 1 s, so the upper bound below is 360000 ms plus one hop. The
    // limit of 400000 ms ends the loop if no music starts.
    while (calls('p', "t:song").empty() && g_ambt.now < start + 400000)
        run_ms(1000);
    auto songs = calls('p', "t:song");
    ASSERT_EQ(songs.size(), 1u);
    EXPECT_GE(songs[0].at - start, 180000u);
    EXPECT_LE(songs[0].at - start, 361000u);
    EXPECT_EQ(songs[0].channel, (uint32_t)AUDIO_CH_MUSIC);
    EXPECT_FLOAT_EQ(songs[0].ramp, 2.0f);

    run_ms(10000); // still listed: keeps playing
    EXPECT_FALSE(stopped(songs[0].handle));
    // Without daylight the night leaf supplies the music, and its list does not hold "t:song".
    g_ambt.env.daylight = 0.0f;
    step();
    float fade = 0;
    ASSERT_TRUE(stopped(songs[0].handle, &fade));
    EXPECT_FLOAT_EQ(fade, 2.0f);
    // The second wait is counted from the stop, not from the start of the first song.
    uint64_t ended = g_ambt.now;
    while (calls('p', "t:night_song").empty() && g_ambt.now < ended + 400000)
        run_ms(1000);
    auto next = calls('p', "t:night_song");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GE(next[0].at - ended, 180000u);
    EXPECT_LE(next[0].at - ended, 361000u);
}

// An asset reload fades the beds out and starts them again.
TEST_F(Ambience, AnAssetReloadRestartsTheBeds)
{
    step();
    uint32_t day = handle_of("t:day");
    ASSERT_NE(day, 0u);
    // The raised version signals the reload. The new key on the same leaf lets the restarted bed
    // be told from the one fading out.
    g_ambt.version++;
    leaf_set(&climate, SOUND_BAND_SURFACE, SOUND_TIME_DAY, "t:day2");
    step();
    float fade = 0;
    EXPECT_TRUE(stopped(day, &fade));
    EXPECT_FLOAT_EQ(fade, 1.5f);
    EXPECT_NE(handle_of("t:day2"), 0u);
}

// The event sounds: the block's own list, the default keys, channels and volumes.
TEST_F(Ambience, EventsPlayTheirSounds)
{
    g_ambt.block_refs[3][BLOCK_SOUND_PLACE] = ref_of({"t:stone_place"});
    g_ambt.block_refs[3][BLOCK_SOUND_BREAK] = ref_of({"t:stone_break"});
    // Block 3 has sounds of its own, while blocks 4 and 0 fall back to the default keys. The
    // 12-byte payload ends just before the block id, so even block 3 gets the default there.
    struct {
        const char *event;
        uint16_t block;
        uint64_t size;
        const char *key;
        uint32_t channel;
        float base, spread;
    } cases[] = {
        {"client:block_place", 3, 16, "t:stone_place", 3, 0.9f, 0.2f},
        {"client:block_place", 4, 16, "base:sounds/place", 3, 0.9f, 0.2f},
        {"client:block_place", 3, 12, "base:sounds/place", 3, 0.9f, 0.2f},
        {"client:block_break", 3, 16, "t:stone_break", 3, 0.9f, 0.2f},
        {"client:block_break", 0, 16, "base:sounds/use", 3, 0.9f, 0.2f},
        {"client:item_place", 0, 0, "base:sounds/place", 3, 0.9f, 0.2f},
        {"client:item_use", 0, 0, "base:sounds/use", 3, 0.9f, 0.2f},
        {"client:item_pickup", 0, 0, "base:sounds/pickup", 3, 0.9f, 0.2f},
        {"window:open", 0, 0, "base:sounds/ui/open", 4, 0.8f, 0.15f},
        {"window:close", 0, 0, "base:sounds/ui/close", 4, 0.8f, 0.15f},
    };
    for (const auto &c : cases) {
        clear_calls();
        uint8_t payload[16] = {};
        // The block id takes two bytes at offset 12; the bytes before it stay zero.
        memcpy(payload + 12, &c.block, 2);
        ASSERT_TRUE(events_dispatch(events_type_register(c.event), c.size ? payload : nullptr, c.size));
        events_flush();
        auto played = calls('p');
        ASSERT_EQ(played.size(), 1u) << c.event;
        EXPECT_EQ(played[0].key, c.key) << c.event << " " << c.block;
        EXPECT_EQ(played[0].channel, c.channel) << c.event;
        // The spread is the full width of the random range, so 0.9 with 0.2 allows 0.8 to 1.0, and
        // 0.8 with 0.15 allows 0.725 to 0.875.
        EXPECT_LE(std::fabs(played[0].volume - c.base), c.spread / 2 + 1e-6f) << c.event;
    }
}

// Server emits: the player's dimension only, on the named channel or
// "interaction", at most 16 a frame.
TEST_F(Ambience, ServerEmitsPlayInTheirDimensionAndChannel)
{
    // Only queues the emit; nothing sounds until a step takes it from the list. Keys and channel
    // names too long for their fields are cut off.
    auto emit = [](uint16_t dim, const char *key, const char *channel) {
        packet_sound_emit_t e{};
        e.dimension = dim;
        e.x = 10.5, e.y = 65, e.z = -3.25;
        e.volume = 0.6f;
        e.reference_distance = 5;
        e.max_distance = 40;
        snprintf(e.sound, sizeof e.sound, "%s", key);
        snprintf(e.channel, sizeof e.channel, "%s", channel);
        g_ambt.emits.push_back(e);
    };
    emit(1, "t:other_dim", "");
    emit(0, "t:ui", "ui");
    emit(0, "t:nameless", "");
    emit(0, "t:unknown", "no-such-channel");
    // An emit with an empty key must make no engine call, even though its channel is valid.
    emit(0, "", "ui");
    step();
    EXPECT_TRUE(calls('e', "t:other_dim").empty());
    EXPECT_TRUE(calls('e', "").empty());
    struct {
        const char *key;
        uint32_t channel;
    } want[] = {{"t:ui", 4}, {"t:nameless", 3}, {"t:unknown", 3}};
    for (const auto &w : want) {
        auto got = calls('e', w.key);
        ASSERT_EQ(got.size(), 1u) << w.key;
        EXPECT_EQ(got[0].channel, w.channel) << w.key;
        EXPECT_FLOAT_EQ(got[0].volume, 0.6f);
        EXPECT_FLOAT_EQ(got[0].ref_dist, 5.0f);
        EXPECT_FLOAT_EQ(got[0].max_dist, 40.0f);
        EXPECT_FLOAT_EQ(got[0].pos[0], 10.5f);
        EXPECT_FLOAT_EQ(got[0].pos[2], -3.25f);
    }
    for (int i = 0; i < 20; i++)
        emit(0, "t:many", "");
    step();
    // The limit delays emits and does not drop them: 16 of the 20 play in this frame and the other
    // 4 in the next, for a running total of 20.
    EXPECT_EQ(calls('e', "t:many").size(), 16u);
    step();
    EXPECT_EQ(calls('e', "t:many").size(), 20u);
}

// Other players' actions within 64 cells sound at the cell centre.
TEST_F(Ambience, OtherPlayersActionsSoundNearby)
{
    g_ambt.block_refs[3][BLOCK_SOUND_PLACE] = ref_of({"t:stone_place"});
    // Kinds 0 and 1 use the value as a block: block 3 has its own place sound, block 4 gets the
    // defaults. Kinds 2 and 3 have fixed keys. Silence is expected for the unknown kind 9, for
    // another dimension, and at x = 70, beyond the 64 cells.
    struct {
        uint16_t dim;
        uint8_t kind;
        int32_t x;
        uint16_t value;
        const char *key; // "" none
    } cases[] = {
        {0, 0, 10, 3, "t:stone_place"}, {0, 0, 10, 4, "base:sounds/place"}, {0, 1, 10, 4, "base:sounds/use"},
        {0, 2, 10, 0, "base:sounds/use"}, {0, 3, 10, 0, "base:sounds/pickup"}, {0, 9, 10, 0, ""},
        {1, 2, 10, 0, ""},                {0, 2, 70, 0, ""},
    };
    for (const auto &c : cases) {
        clear_calls();
        g_ambt.actions.push_back(packet_player_action_t{c.dim, c.kind, c.x, 64, 0, c.value});
        step();
        auto got = calls('e');
        // An empty key stands for expected silence; the round ends here because there is no call
        // to inspect.
        if (!c.key[0]) {
            EXPECT_TRUE(got.empty()) << (int)c.kind << " " << c.x;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << (int)c.kind;
        EXPECT_EQ(got[0].key, c.key);
        EXPECT_EQ(got[0].channel, 3u);
        EXPECT_FLOAT_EQ(got[0].pos[0], (float)c.x + 0.5f);
    }
}

} // namespace
