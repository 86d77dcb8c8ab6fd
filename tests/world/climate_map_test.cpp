// Climate map: candidates from the dimension, claims by range, rarity and
// priority, Worley sites, locating the nearest column of a climate, and a
// cache that never answers for another column or for an older registry.
#include "world/climate_map.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "content/climates.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/world/worldgen_fixture.h"

namespace {

// Checks which climate a column of the map gets, and how the nearest column of a climate is found.
// Tests write climate files, call start() to make the generator, then build maps over candidate
// lists with map(). Expected answers are worked out independently of the map's own search and
// cache: from the noise at a column or its Worley site, from a plain scan of the search disc, or
// from a fresh map that has answered nothing yet. Index 0 means the default climate throughout, so
// it also marks a column that no candidate claimed.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::dimension_t;
using worldgen_test::gen_ptr_t;
using worldgen_test::map_ptr_t;

const char *const kAxes = R"({"noise_pipeline": {"temperature": {"frequency": 0.004},
    "humidity": {"frequency": 0.003}}})";

class ClimateMap : public worldgen_test::fixture_t {
protected:
    // Maps are handed this generator as a raw pointer. They are locals of the test bodies, so they
    // are gone before the fixture releases it.
    gen_ptr_t g;
    // A climate "base:climates/<name>".
    void climate(const std::string &name, const std::string &selection, const std::string &target = "{}")
    {
        // Both arguments are pasted in as JSON text, so each must be a complete object. The
        // default target "{}" sets no noise range.
        content.write("base/climates/" + name + ".json",
                      "{\"selection\": " + selection + ", \"noise_target\": " + target + "}");
    }
    void start()
    {
        // ASSERT_NE needs a function returning void, which is why the generator goes into g
        // instead of being returned. The seed equals the default of map(), and the tests rebuild
        // Worley sites from that same number.
        g = start_with(kAxes, 4242);
        ASSERT_NE(g, nullptr);
    }
    map_ptr_t map(const std::string &climates, uint64_t seed = 4242)
    {
        // The dimension lives only until this function returns, so the map must take what it needs
        // from the record during creation.
        dimension_t dim("{\"ambience\": {\"climates\": " + climates + "}}");
        return map_ptr_t(climate_map_create(&dim.record, g.get(), seed));
    }
    // Looks the index up on every call, because a later asset load can change it. A name that is
    // not loaded gives 0, the same as the default climate.
    static uint16_t id(const char *name) { return climates_id_get(intern_get(name)); }
};

TEST_F(ClimateMap, WithoutCandidatesEveryColumnIsDefault)
{
    // The climate is really loaded, so the failing searches below fail for lack of candidates and
    // not because the id is unknown.
    climate("a", R"({"rarity": 1})");
    start();
    dimension_t bare("{}"), numbers(R"({"ambience": {"climates": [1, 2]}})"), empty(R"({"ambience": {"climates": []}})");
    const world_dimension_t *records[] = {nullptr, &bare.record, &numbers.record, &empty.record};
    for (const world_dimension_t *d : records) {
        map_ptr_t m(climate_map_create(d, g.get(), 1));
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(climate_map_empty(m.get()));
        EXPECT_EQ(climate_map_select(m.get(), 3, -9), 0);
        int32_t x = 0, z = 0;
        EXPECT_FALSE(climate_map_locate(m.get(), id("base:climates/a"), 0, 0, 100, &x, &z));
    }
    EXPECT_TRUE(climate_map_empty(nullptr));
    EXPECT_EQ(climate_map_select(nullptr, 0, 0), 0);
    map_ptr_t mixed = map(R"([7, "base:climates/a", {}])");
    EXPECT_EQ(mixed->count, 1u) << "only string members are candidates";
}

TEST_F(ClimateMap, HighestPriorityWinsAndTheFirstListedAmongEquals)
{
    climate("a", R"({"priority": 0})");
    climate("b", R"({"priority": 0})");
    climate("c", R"({"priority": 5})");
    start();
    // Swapping a and b swaps the winner, so list order settles equal priorities, while c with 5
    // wins from either end. In the last row the default climate and an unknown name come first,
    // yet neither takes a column from b.
    struct {
        const char *list;
        const char *winner;
    } cases[] = {{R"(["base:climates/a", "base:climates/b"])", "base:climates/a"},
                 {R"(["base:climates/b", "base:climates/a"])", "base:climates/b"},
                 {R"(["base:climates/a", "base:climates/b", "base:climates/c"])", "base:climates/c"},
                 {R"(["base:climates/c", "base:climates/a"])", "base:climates/c"},
                 {R"(["base:climates/default", "base:climates/nope", "base:climates/b"])", "base:climates/b"}};
    for (const auto &c : cases) {
        map_ptr_t m = map(c.list);
        for (int x = -20; x < 20; x += 3)
            ASSERT_EQ(climate_map_select(m.get(), x, 2 * x), id(c.winner)) << c.list << " at " << x;
    }
}

TEST_F(ClimateMap, RangesAreTestedAtTheSiteColumn)
{
    climate("warm", R"({"minimum_cell_radius": 1})", R"({"temperature": {"min": 0}})");
    climate("patchy", R"({"minimum_cell_radius": 6})", R"({"temperature": {"min": 0}, "humidity": {"max": 0.1}})");
    start();
    map_ptr_t warm = map(R"(["base:climates/warm"])");
    map_ptr_t patchy = map(R"(["base:climates/patchy"])");
    int claimed = 0, n = 0;
    for (int x = -30; x < 30; x++) {
        for (int z = -30; z < 30; z += 7, n++) {
            // With a cell radius of 1 each column is its own site, so the range can be checked at
            // the column's own centre. Columns are 64 blocks wide: column -1 has its centre at
            // block -32.
            worldgen_column_noise_t noise;
            worldgen_column_noise(g.get(), x * 64 + 32, z * 64 + 32, &noise);
            bool in = noise.temperature >= 0;
            claimed += in;
            ASSERT_EQ(climate_map_select(warm.get(), x, z), in ? id("base:climates/warm") : 0) << x << "," << z;

            int64_t sx, sz;
            // The seed passed here must match what the map derives from its own seed. With any
            // other value the sites computed here would not be the ones the map tests its ranges
            // at.
            _climate_worley_site(x, z, 6, 4242 ^ 0x636c696d53697465ull, &sx, &sz, nullptr, nullptr);
            worldgen_column_noise(g.get(), (double)(sx * 64 + 32), (double)(sz * 64 + 32), &noise);
            // The limit is compared as a float widened to double. 0.1f is slightly above 0.1, so a
            // humidity between the two would be judged differently if the plain double were used.
            bool site_in = noise.temperature >= 0 && noise.humidity <= (double)0.1f;
            ASSERT_EQ(climate_map_select(patchy.get(), x, z), site_in ? id("base:climates/patchy") : 0);
        }
    }
    // The loops visit 60 by 9 columns, so n is 540 and between 109 and 431 of them must be
    // claimed. This keeps the comparisons above from passing on a field that is all inside or all
    // outside the range.
    EXPECT_GT(claimed, n / 5);
    EXPECT_LT(claimed, n * 4 / 5);
}

TEST_F(ClimateMap, RarityRollsOncePerSite)
{
    // The rarities cover both ends and the middle: 0 claims nothing, 7 acts like certainty, and
    // 0.5 leaves each site to its roll.
    climate("never", R"({"rarity": 0, "minimum_cell_radius": 3})");
    climate("always", R"({"rarity": 7, "minimum_cell_radius": 3})");
    climate("half", R"({"rarity": 0.5, "minimum_cell_radius": 3})");
    start();
    map_ptr_t never = map(R"(["base:climates/never"])");
    map_ptr_t always = map(R"(["base:climates/always"])");
    map_ptr_t half = map(R"(["base:climates/half"])");
    int claimed = 0, n = 0;
    for (int x = -40; x < 40; x++) {
        for (int z = -40; z < 40; z += 3, n++) {
            EXPECT_EQ(climate_map_select(never.get(), x, z), 0);
            EXPECT_EQ(climate_map_select(always.get(), x, z), id("base:climates/always"));
            uint16_t here = climate_map_select(half.get(), x, z);
            claimed += here != 0;
            // Every column of a patch shares its site's roll.
            int64_t sx, sz;
            _climate_worley_site(x, z, 3, 4242 ^ 0x636c696d53697465ull, &sx, &sz, nullptr, nullptr);
            // The site column is its own nearest site, so asking there reads the roll directly. A
            // roll made per column would soon disagree with it.
            EXPECT_EQ(climate_map_select(half.get(), (int32_t)sx, (int32_t)sz), here);
        }
    }
    // Columns of a patch are claimed together, so the 2160 samples hold far fewer independent
    // rolls. That is why the share may lie anywhere from 0.35 to 0.65.
    EXPECT_NEAR((double)claimed / n, 0.5, 0.15);
}

TEST_F(ClimateMap, WorleySitesUseFloorDivision)
{
    struct {
        // The last two fields name the cell the column itself lies in, rounded down: -1 with size
        // 4 is in cell -1, where C++ division would give 0, and -5 is in cell -2 instead of -1.
        int64_t x, z, c;
        int64_t cell_x, cell_z;
    } cases[] = {{-1, 0, 4, -1, 0}, {-4, -5, 4, -1, -2}, {3, 4, 4, 0, 1}, {-1, -1, 1, -1, -1}};
    for (const auto &c : cases) {
        int64_t sx, sz, cx, cz;
        _climate_worley_site(c.x, c.z, c.c, 99, &sx, &sz, &cx, &cz);
        if (c.c == 1) {
            EXPECT_EQ(sx, c.x) << "cell size 1: every column is its own site";
            EXPECT_EQ(sz, c.z);
        }
        // The site of the column's own cell lies in that cell; the nearest one
        // can only be a neighbour.
        EXPECT_LE(std::abs(cx - c.cell_x), 1);
        EXPECT_LE(std::abs(cz - c.cell_z), 1);
        // The reported cell and site must agree. Cell -1 of size 4 spans columns -4 to -1, so sx
        // has to fall there.
        EXPECT_GE(sx, cx * c.c);
        EXPECT_LT(sx, cx * c.c + c.c);
    }
    int64_t a, b;
    _climate_worley_site(5, 5, 0, 1, &a, &b, nullptr, nullptr);
    EXPECT_EQ(a, 5) << "a cell size below 1 acts as 1";
}

TEST_F(ClimateMap, LocateFindsTheNearestColumnWithinTheRadius)
{
    climate("patchy", R"({"minimum_cell_radius": 4})", R"({"temperature": {"min": 0.15}})");
    climate("other", R"({"rarity": 1})");
    start();
    map_ptr_t m = map(R"(["base:climates/patchy"])");
    uint16_t a = id("base:climates/patchy");
    int checked = 0;
    for (int32_t sx = -60; sx <= 60; sx += 15) {
        for (int32_t sz = -60; sz <= 60; sz += 20) {
            const int32_t radius = 14;
            // The reference answer is the smallest squared distance found by a full scan, with -1
            // for no match. Only distances are compared later, because several columns can be
            // equally near and the search may return any one of them.
            int64_t best = -1;
            for (int32_t dz = -radius; dz <= radius; dz++)
                for (int32_t dx = -radius; dx <= radius; dx++) {
                    int64_t d = (int64_t)dx * dx + (int64_t)dz * dz;
                    if (d <= radius * radius && climate_map_select(m.get(), sx + dx, sz + dz) == a &&
                        (best < 0 || d < best))
                        best = d;
                }
            int32_t x = 0, z = 0;
            bool found = climate_map_locate(m.get(), a, sx, sz, radius, &x, &z);
            ASSERT_EQ(found, best >= 0) << sx << "," << sz;
            if (found) {
                checked++;
                EXPECT_EQ(climate_map_select(m.get(), x, z), a);
                EXPECT_EQ((int64_t)(x - sx) * (x - sx) + (int64_t)(z - sz) * (z - sz), best) << sx << "," << sz;
            }
        }
    }
    // Without this the test could pass with every start reporting that nothing was found.
    EXPECT_GT(checked, 5);
    int32_t x = 0, z = 0;
    EXPECT_FALSE(climate_map_locate(m.get(), id("base:climates/other"), 0, 0, 50, &x, &z)) << "not a candidate";
    // A negative radius and a missing output pointer are both answered with false.
    EXPECT_FALSE(climate_map_locate(m.get(), a, 0, 0, -1, &x, &z));
    EXPECT_FALSE(climate_map_locate(m.get(), a, 0, 0, 50, nullptr, &z));
}

// A climate asking for a cell far wider than the world must not make a small
// search scan its whole square: the answers are those of a scan of the radius.
TEST_F(ClimateMap, LocateWithAHugeCellScansOnlyTheRadius)
{
    // This climate has no noise range and the lower priority, so it holds the columns the spots
    // leave free. Finding it from inside a spot means searching outwards past the columns the spot
    // has taken.
    climate("huge", R"({"minimum_cell_radius": 1e12})");
    climate("spots", R"({"minimum_cell_radius": 3, "priority": 5})", R"({"temperature": {"min": 0.1}})");
    start();
    map_ptr_t m = map(R"(["base:climates/huge", "base:climates/spots"])");
    uint16_t a = id("base:climates/huge");
    // A search that never returns ends the test program instead of hanging.
    alarm(120);
    int found_count = 0, moved = 0;
    for (int32_t sx = -40; sx <= 40; sx += 10) {
        for (int32_t sz = -40; sz <= 40; sz += 16) {
            const int32_t radius = 8;
            int64_t best = -1;
            for (int32_t dz = -radius; dz <= radius; dz++)
                for (int32_t dx = -radius; dx <= radius; dx++) {
                    int64_t d = (int64_t)dx * dx + (int64_t)dz * dz;
                    if (d <= radius * radius && climate_map_select(m.get(), sx + dx, sz + dz) == a &&
                        (best < 0 || d < best))
                        best = d;
                }
            int32_t x = 0, z = 0;
            bool found = climate_map_locate(m.get(), a, sx, sz, radius, &x, &z);
            ASSERT_EQ(found, best >= 0) << sx << "," << sz;
            if (found) {
                found_count++;
                // A best distance above 0 means the start column belonged to another climate.
                moved += best > 0;
                EXPECT_EQ(climate_map_select(m.get(), x, z), a);
                EXPECT_EQ((int64_t)(x - sx) * (x - sx) + (int64_t)(z - sz) * (z - sz), best) << sx << "," << sz;
            }
        }
    }
    int32_t x = 0, z = 0;
    // The answer is not checked here. The call only has to return before the alarm goes off.
    climate_map_locate(m.get(), id("base:climates/spots"), 0, 0, 8, &x, &z);
    // Cancels the pending alarm, which would otherwise end the program during a later test.
    alarm(0);
    EXPECT_GT(found_count, 10);
    EXPECT_GT(moved, 0) << "some starts lie in a spot, so the search had to move";
}

TEST_F(ClimateMap, LocateWithRadiusZeroIsTheStartColumn)
{
    climate("everywhere", R"({"rarity": 1})");
    start();
    map_ptr_t m = map(R"(["base:climates/everywhere"])");
    int32_t x = 0, z = 0;
    // The start is away from the origin, so outputs left at their initial 0 would be noticed.
    ASSERT_TRUE(climate_map_locate(m.get(), id("base:climates/everywhere"), -7, 12, 0, &x, &z));
    EXPECT_EQ(x, -7);
    EXPECT_EQ(z, 12);
}

// Mix and unmix of the cache key: the mix is a bijection, so a column can be
// made whose mixed key differs from another's in one chosen bit.
uint64_t mix(uint64_t k)
{
    // Each step can be undone: a right shift by 33 moves bits out of the upper half only, so
    // repeating the xor restores the input, and multiplying by an odd number is reversible modulo
    // 2^64.
    uint64_t h = k ^ (k >> 33);
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

uint64_t unmix(uint64_t h)
{
    const uint64_t c = 0xff51afd7ed558ccdull;
    uint64_t inverse = c;
    // Newton's iteration for the inverse modulo 2^64. An odd number is its own inverse in the
    // lowest 3 bits, and each round doubles the correct bits: 6, 12, 24, 48, then all 64, so six
    // rounds are enough.
    for (int i = 0; i < 6; i++)
        inverse *= 2 - c * inverse;
    h ^= h >> 33;
    h *= inverse;
    return h ^ (h >> 33);
}

TEST_F(ClimateMap, CachedColumnsNeverAnswerForAnotherColumn)
{
    climate("warm", R"({"minimum_cell_radius": 1})", R"({"temperature": {"min": 0}})");
    start();
    int differing = 0;
    for (int32_t x = 0; x < 40 && differing < 6; x++) {
        // The key holds x in the upper 32 bits and z in the lower. Going through uint32_t keeps a
        // negative coordinate from spreading its sign over the other half.
        uint64_t k = ((uint64_t)(uint32_t)x << 32) | (uint32_t)(x * 3);
        ASSERT_EQ(unmix(mix(k)), k);
        uint64_t other = unmix(mix(k) ^ 1); // same slot and same upper 48 hash bits
        int32_t ox = (int32_t)(uint32_t)(other >> 32), oz = (int32_t)(uint32_t)other;
        // A separate map gives the true answer for the other column, since its cache has never
        // held the first one.
        map_ptr_t fresh = map(R"(["base:climates/warm"])");
        uint16_t truth = climate_map_select(fresh.get(), ox, oz);
        map_ptr_t m = map(R"(["base:climates/warm"])");
        uint16_t first = climate_map_select(m.get(), x, x * 3);
        // If both columns have the same climate, a wrong cache hit could not be told from a right
        // one, so only differing pairs count.
        if (first == truth)
            continue;
        differing++;
        // The order matters: the first query filled the slot, this one must notice that the entry
        // is for another column, and the next must get the first answer again after the slot was
        // contested.
        EXPECT_EQ(climate_map_select(m.get(), ox, oz), truth) << "column " << ox << "," << oz;
        EXPECT_EQ(climate_map_select(m.get(), x, x * 3), first);
    }
    EXPECT_GT(differing, 0);
}

TEST_F(ClimateMap, ARegistryChangeRetiresCachedResults)
{
    climate("first", R"({"rarity": 1})");
    start();
    // The late climate is listed before it exists, so the map has to pick it up by name once it is
    // loaded.
    map_ptr_t m = map(R"(["base:climates/late", "base:climates/first"])");
    EXPECT_EQ(id("base:climates/late"), 0);
    // These queries fill the cache for the same eight columns that are asked again after the load.
    for (int x = 0; x < 8; x++)
        ASSERT_EQ(climate_map_select(m.get(), x, -x), id("base:climates/first"));
    // The late climate arrives with a later asset load and outranks the first.
    temp_dir_t more;
    more.write("base/climates/late.json", R"({"selection": {"priority": 3}})");
    ASSERT_TRUE(assets_folder_load(more.path().c_str()));
    events_flush();
    uint16_t late = id("base:climates/late");
    ASSERT_NE(late, 0);
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(climate_map_select(m.get(), x, -x), late) << x;
}

} // namespace
