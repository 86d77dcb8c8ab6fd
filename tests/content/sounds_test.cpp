// Sounds: reference, curve, loop and ambience readers, curve evaluation and the
// ambience leaf fallbacks, with the warnings they log.
#include "content/sounds.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITHOUT_EVENTS));

// The members are public because curve_of(), a free function, calls parse() on the fixture.
class Sounds : public ::testing::Test {
public:
    void SetUp() override { mark = log_text().size(); }
    // The result points into the fixture's one document, so the next parse() replaces what an
    // earlier result refers to. Use a value before parsing another text.
    const json_value_t *parse(const std::string &text)
    {
        const char *error = nullptr;
        EXPECT_TRUE(json_parse(&doc, text.data(), text.size(), &error, nullptr)) << text;
        return &doc;
    }
    std::string new_log() { return log_text().substr(mark); }

    json_doc_t doc;
    size_t mark = 0;
};

TEST_F(Sounds, ReferenceFromStringOrArrayKeepsStringsInOrder)
{
    sound_ref_t ref;
    sound_ref_parse(parse(R"("base:sounds/step")"), &ref);
    ASSERT_EQ(ref.count, 1);
    EXPECT_EQ(ref.keys[0], intern_get("base:sounds/step")) << "keys are interned";
    // Freeing also resets the reference, so the same variable can be filled again by the next
    // parse.
    sound_ref_free(&ref);
    EXPECT_EQ(ref.count, 0);
    EXPECT_EQ(ref.keys, nullptr);

    sound_ref_parse(parse(R"(["base:a", 7, "base:b"])"), &ref);
    // The 7 is skipped and the strings move together, so "base:b" sits at index 1.
    ASSERT_EQ(ref.count, 2);
    EXPECT_STREQ(ref.keys[0], "base:a");
    EXPECT_STREQ(ref.keys[1], "base:b");
    sound_ref_free(&ref);

    // None of these holds a string, so no key array is allocated and the loop needs no free.
    for (const char *other : {"7", "{}", "null", "[]", "[1, true]"}) {
        sound_ref_parse(parse(other), &ref);
        EXPECT_EQ(ref.count, 0) << other;
        EXPECT_EQ(ref.keys, nullptr) << other;
    }
    sound_ref_parse(nullptr, &ref);
    EXPECT_EQ(ref.count, 0);
}

TEST_F(Sounds, ReferenceStopsAt255Keys)
{
    std::string text = "[";
    for (int i = 0; i < 300; i++)
        text += (i ? ",\"base:s" : "\"base:s") + std::to_string(i) + "\"";
    sound_ref_t ref;
    sound_ref_parse(parse(text + "]"), &ref);
    // The 300 keys are cut to the first 255. The last one kept is base:s254, because the names
    // count from 0.
    ASSERT_EQ(ref.count, 255);
    EXPECT_STREQ(ref.keys[254], "base:s254");
    sound_ref_free(&ref);
}

// A loop holding only the curve under test, so the curve reader is reached
// through the public loop reader.
sound_curve_t curve_of(Sounds *t, const std::string &curve)
{
    sound_loops_t loops;
    sound_loops_parse(
        t->parse(R"([{"sound": "base:hum", "while": "base:current", "rate": )" + curve + "}]"), "base:x", &loops);
    EXPECT_EQ(loops.count, 1);
    // The curve is copied out before the loops are freed, and the caller can go on using the copy.
    // If the loop was dropped, an empty curve is returned and the missing array is not touched.
    sound_curve_t out = loops.count ? loops.loops[0].rate : sound_curve_t{};
    sound_loops_free(&loops);
    return out;
}

TEST_F(Sounds, CurveInterpolatesOnTheAbsoluteValueAndClampsAtTheEnds)
{
    sound_curve_t curve = curve_of(this, R"({"by": "base:rotation", "points": [[0, 0.5], [10, 1.5]]})");
    ASSERT_EQ(curve.count, 2);
    EXPECT_EQ(curve.by, intern_get("base:rotation"));
    // The input's sign is ignored: -5 is read as 5, halfway between 0.5 and 1.5, and gives 1.0; -1
    // gives 0.6. Past the last point the value stays at 1.5. The default of 99 would stand out if
    // it were used.
    struct { float in, out; } cases[] = {{5, 1.0f}, {-5, 1.0f}, {20, 1.5f}, {0, 0.5f}, {-1, 0.6f}, {-30, 1.5f}};
    for (auto c : cases)
        EXPECT_NEAR(sound_curve_eval(&curve, c.in, 99.0f), c.out, 1e-5) << c.in;
}

TEST_F(Sounds, CurvePointsAreSortedStablyByX)
{
    sound_curve_t curve = curve_of(this, R"({"by": "s", "points": [[10, 1], [0, 0], [10, 2]]})");
    ASSERT_EQ(curve.count, 3);
    // Two points share x = 10 and keep their order in the file, which makes a step: exactly 10
    // gives the first one's 1, anything beyond gives the last one's 2.
    float xs[] = {0, 10, 10}, ys[] = {0, 1, 2};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(curve.x[i], xs[i]);
        EXPECT_EQ(curve.y[i], ys[i]);
    }
    EXPECT_FLOAT_EQ(sound_curve_eval(&curve, 10, 0), 1.0f);
    EXPECT_FLOAT_EQ(sound_curve_eval(&curve, 11, 0), 2.0f);
}

TEST_F(Sounds, CurveKeepsTheFirstEightValidPoints)
{
    sound_curve_t curve = curve_of(
        this, R"({"by": "s", "points": [[9, 9], [1, 1], 5, [2], [8, 8], [7, 7], [6, 6], [5, "x"], [4, 4], [3, 3], [0, 0]]})");
    // The 5 and the [2] are no valid points and take no place. The eighth valid one is [3, 3], so
    // [0, 0] is cut off before sorting. Sorting first would have kept 0 and lost 9.
    ASSERT_EQ(curve.count, 8);
    float xs[] = {1, 3, 4, 5, 6, 7, 8, 9}, ys[] = {1, 3, 4, 0, 6, 7, 8, 9};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(curve.x[i], xs[i]) << i;
        EXPECT_EQ(curve.y[i], ys[i]) << i << ": a non-number element reads as 0";
    }
}

// A curve needs both a name in "by" and an array of points. If either is missing or of the wrong
// type, both parts come out empty, even a valid "by", and evaluation returns the caller's default.
TEST_F(Sounds, IncompleteCurveIsEmptyAndGivesTheDefault)
{
    for (const char *text : {R"({"points": [[0, 1], [1, 2]]})", R"({"by": "s"})", R"({"by": 3, "points": [[0, 1]]})",
                             R"({"by": "s", "points": {}})", "7"}) {
        sound_curve_t curve = curve_of(this, text);
        EXPECT_EQ(curve.count, 0) << text;
        EXPECT_EQ(curve.by, nullptr) << text;
        EXPECT_EQ(sound_curve_eval(&curve, 3, 0.25f), 0.25f) << text;
    }
    EXPECT_EQ(sound_curve_eval(nullptr, 3, 0.75f), 0.75f);
}

TEST_F(Sounds, LoopsReadDefaultsAndCurves)
{
    sound_loops_t loops;
    sound_loops_parse(parse(R"([
        {"sound": ["base:a", "base:b"], "while": "base:burning"},
        3,
        {"sound": "base:c", "while": "base:current", "volume": 0.5, "min": 0.1,
         "gain": {"by": "base:voltage", "points": [[0, 0], [1, 1]]}}])"),
                      "base:lamp", &loops);
    // The 3 between the two objects is skipped without a warning, as the log check at the end of
    // the test confirms.
    ASSERT_EQ(loops.count, 2);
    EXPECT_EQ(loops.loops[0].sound.count, 2);
    EXPECT_EQ(loops.loops[0].while_status, intern_get("base:burning"));
    EXPECT_EQ(loops.loops[0].volume, 1.0f);
    EXPECT_EQ(loops.loops[0].min, 0.0f);
    EXPECT_EQ(loops.loops[0].rate.count, 0);
    EXPECT_EQ(loops.loops[1].volume, 0.5f);
    EXPECT_FLOAT_EQ(loops.loops[1].min, 0.1f);
    EXPECT_EQ(loops.loops[1].gain.count, 2);

    // sound_loops_read tells whether a status name matters to these loops, either as a "while" or
    // as the "by" of a curve. base:voltage appears just in the gain curve of the second loop.
    EXPECT_TRUE(sound_loops_read(&loops, intern_get("base:burning")));
    EXPECT_TRUE(sound_loops_read(&loops, intern_get("base:voltage")));
    EXPECT_FALSE(sound_loops_read(&loops, intern_get("base:rotation")));
    // The copy has the same characters at another address. Callers must pass names that went
    // through intern_get, or the lookup misses them.
    std::string copy = "base:voltage";
    EXPECT_FALSE(sound_loops_read(&loops, copy.c_str())) << "names compare as interned pointers";
    EXPECT_FALSE(sound_loops_read(nullptr, intern_get("base:burning")));
    EXPECT_FALSE(sound_loops_read(&loops, nullptr));
    sound_loops_free(&loops);
    EXPECT_EQ(loops.count, 0);
    EXPECT_EQ(loops.loops, nullptr);
    EXPECT_EQ(count_of(new_log(), "sound loop"), 0u);
}

TEST_F(Sounds, FiveLoopsWarnAndOnlyTheFirstFourAreRead)
{
    sound_loops_t loops;
    sound_loops_parse(parse(R"([
        {"sound": "base:a", "while": "s1"},
        {"sound": "base:b"},
        {"sound": "base:c", "while": "s3"},
        {"sound": "base:d", "while": "s4"},
        {"sound": "base:e", "while": "s5"}])"),
                      "base:engine", &loops);
    // The limit counts positions in the file, not usable loops: the first four are looked at, the
    // second lacks "while" and is dropped, and three remain. "s4" therefore moves up to index 2.
    ASSERT_EQ(loops.count, 3) << "the dropped loop is not replaced by the fifth";
    EXPECT_STREQ(loops.loops[2].while_status, "s4");
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "'base:engine': 5 sound loops, only the first 4 play"), 1u);
    EXPECT_EQ(count_of(log, "'base:engine': a sound loop needs \"sound\" and \"while\"; dropped"), 1u);
    sound_loops_free(&loops);
}

TEST_F(Sounds, LoopWithoutSoundKeyIsDroppedAndNoOwnerReadsAsQuestionMark)
{
    sound_loops_t loops;
    // The first sound list contains no string and the second "while" is a number, so both loops
    // are dropped and two warnings are logged. With a null owner the message shows '?' as the
    // name.
    sound_loops_parse(parse(R"([{"sound": [1, 2], "while": "s"}, {"sound": "base:a", "while": 4}])"), nullptr, &loops);
    EXPECT_EQ(loops.count, 0);
    EXPECT_EQ(loops.loops, nullptr) << "nothing stays allocated";
    EXPECT_EQ(count_of(new_log(), "'?': a sound loop needs \"sound\" and \"while\"; dropped"), 2u);
    sound_loops_parse(parse("{}"), "x", &loops);
    EXPECT_EQ(loops.count, 0);
}

// The sounds are not initialised by the fixture, so each test must fill them through load() or
// ambience_sounds_parse() before TearDown frees them.
class Ambience : public Sounds {
protected:
    void load(const std::string &environment)
    {
        ambience_sounds_parse(parse(R"({"fire": "base:crackle", "environment": )" + environment + "}"), &sounds);
    }
    void TearDown() override { ambience_sounds_free(&sounds); }
    ambience_sounds_t sounds;
};

TEST_F(Ambience, LeavesAreReadByBandAndTime)
{
    load(R"({"surface": {"day": {"loop": "base:birds", "effects": ["base:e1", "base:e2"], "music": "base:m"},
                         "night": {}, "dusk": {"loop": "base:x"}},
             "caves": {"any": {}},
             "underground": {"any": 5}})");
    EXPECT_EQ(sounds.fire, intern_get("base:crackle"));
    EXPECT_EQ(sounds.submerged, nullptr);
    const ambience_leaf_t &day = sounds.leaves[SOUND_BAND_SURFACE][SOUND_TIME_DAY];
    EXPECT_TRUE(day.present);
    EXPECT_EQ(day.loop, intern_get("base:birds"));
    EXPECT_EQ(day.effects.count, 2);
    EXPECT_EQ(day.music.count, 1);
    // Presence is kept apart from content: an empty object silences this time of day on purpose as
    // far as lookup goes, since a present leaf stops the fallback.
    EXPECT_TRUE(sounds.leaves[SOUND_BAND_SURFACE][SOUND_TIME_NIGHT].present) << "an empty object is present";
    EXPECT_EQ(sounds.leaves[SOUND_BAND_SURFACE][SOUND_TIME_NIGHT].loop, nullptr);
    EXPECT_FALSE(sounds.leaves[SOUND_BAND_UNDERGROUND][SOUND_TIME_ANY].present) << "a non-object is no leaf";
}

TEST_F(Ambience, LookupFallsBackToAnyThenToTheParentBand)
{
    load(R"({"surface": {"day": {"loop": "base:day"}}})");
    // The surface has just a day leaf. Asking for night finds neither night nor "any" in either
    // band and must not settle for day.
    EXPECT_EQ(ambience_sounds_leaf(&sounds, SOUND_BAND_HIGH_ALTITUDE, SOUND_TIME_NIGHT), nullptr);
    EXPECT_EQ(ambience_sounds_leaf(&sounds, SOUND_BAND_HIGH_ALTITUDE, SOUND_TIME_DAY),
              &sounds.leaves[SOUND_BAND_SURFACE][SOUND_TIME_DAY]);
    // load() overwrites the set, so the first one has to be freed before the second is read.
    ambience_sounds_free(&sounds);

    load(R"({"surface": {"day": {}, "any": {}}, "high_altitude": {"day": {}},
             "underground": {"night": {}}, "deep_underground": {"any": {}}})");
    // Lookup tries the exact time, then "any" in the same band, then the same two in the parent
    // band. High altitude falls back to the surface; underground does not, so its day gives
    // nothing although the surface has one. A band of -1 stands for no leaf.
    struct { uint32_t band, time; int want_band, want_time; } cases[] = {
        {SOUND_BAND_HIGH_ALTITUDE, SOUND_TIME_NIGHT, SOUND_BAND_SURFACE, SOUND_TIME_ANY},
        {SOUND_BAND_HIGH_ALTITUDE, SOUND_TIME_DAY, SOUND_BAND_HIGH_ALTITUDE, SOUND_TIME_DAY},
        {SOUND_BAND_HIGH_ALTITUDE, SOUND_TIME_ANY, SOUND_BAND_SURFACE, SOUND_TIME_ANY},
        {SOUND_BAND_SURFACE, SOUND_TIME_NIGHT, SOUND_BAND_SURFACE, SOUND_TIME_ANY},
        {SOUND_BAND_UNDERGROUND, SOUND_TIME_DAY, -1, -1},
        {SOUND_BAND_UNDERGROUND, SOUND_TIME_ANY, -1, -1},
        {SOUND_BAND_DEEP_UNDERGROUND, SOUND_TIME_NIGHT, SOUND_BAND_DEEP_UNDERGROUND, SOUND_TIME_ANY},
    };
    for (auto c : cases) {
        // Leaves are compared by address, which tells them apart even though they are all empty
        // objects.
        const ambience_leaf_t *want = c.want_band < 0 ? nullptr : &sounds.leaves[c.want_band][c.want_time];
        EXPECT_EQ(ambience_sounds_leaf(&sounds, c.band, c.time), want) << c.band << "/" << c.time;
    }
    // Band 4 and time 3 lie just past the valid indexes and must give null instead of reading
    // beyond the table.
    EXPECT_EQ(ambience_sounds_leaf(&sounds, 4, SOUND_TIME_ANY), nullptr);
    EXPECT_EQ(ambience_sounds_leaf(&sounds, SOUND_BAND_SURFACE, 3), nullptr);
    EXPECT_EQ(ambience_sounds_leaf(nullptr, 0, 0), nullptr);
}

TEST_F(Ambience, NonObjectGivesAnEmptySet)
{
    // A root of the wrong type must still reset the whole set, so that lookups find nothing and
    // TearDown can free it like any other.
    ambience_sounds_parse(parse(R"(["base:x"])"), &sounds);
    EXPECT_EQ(sounds.fire, nullptr);
    for (uint32_t band = 0; band < SOUND_BAND_COUNT; band++)
        for (uint32_t time = 0; time < SOUND_TIME_COUNT; time++)
            EXPECT_EQ(ambience_sounds_leaf(&sounds, band, time), nullptr);
}

} // namespace
