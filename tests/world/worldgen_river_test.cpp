// River lattice: settings and their limits, channel strength across a
// channel, pairing by level, channels cut short by terrain, statistics, and
// the cache answering like a fresh resolve.
#include "world/worldgen_river.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "engine/ids.h"
#include "engine/json.h"

namespace {

// Lets `unique_ptr` release rivers; it isn't run for a null pointer, so a refused creation can be
// held in the same type.
struct river_deleter_t {
    void operator()(worldgen_river_t *r) const { worldgen_river_destroy(r); }
};
typedef std::unique_ptr<worldgen_river_t, river_deleter_t> river_ptr_t;

// What the surface callbacks of these tests read.
struct terrain_t {
    // Read only in `columns` mode, where it has to equal the river's own cell size for the height
    // steps to fall on lattice borders.
    double cell_size = 384;
    double flat = 20;
    // A raised band across one pairing: between parameters t0 and t1 of the
    // segment a -> b and within `half` of its line the land is `raised`.
    bool bump = false;
    // Read only when `bump` is set. The ends a and b must differ, since `surface_of` divides by
    // their squared distance.
    double ax = 0, az = 0, bx = 0, bz = 0, t0 = 0, t1 = 0, half = 0, raised = 0;
    // Alternate lattice columns at `flat` and `flat + 20`.
    bool columns = false;
};

// Land height for the river code, with `user` being a `terrain_t`. `columns` is tested first, so
// it wins over `bump` when both are set.
double surface_of(void *user, double x, double z)
{
    const terrain_t *t = (const terrain_t *)user;
    // Rounding down keeps the alternation regular across zero: with cells of 384, x = -1 lies in
    // column -1, which is odd and raised, next to the flat column 0.
    if (t->columns)
        return ((int64_t)std::floor(x / t->cell_size) & 1) ? t->flat + 20 : t->flat;
    if (t->bump) {
        double dx = t->bx - t->ax, dz = t->bz - t->az, l2 = dx * dx + dz * dz;
        // `u` is the position along the segment, 0 at a and 1 at b, and `perp` the distance from
        // its line. For a = (0, 0), b = (100, 0) and the point (55, 30), `u` is 0.55 and `perp` is
        // 30, which is raised land for t0 0.55, t1 0.65 and half 40.
        double u = ((x - t->ax) * dx + (z - t->az) * dz) / l2;
        double perp = std::fabs((x - t->ax) * dz - (z - t->az) * dx) / std::sqrt(l2);
        if (u >= t->t0 && u <= t->t1 && perp < t->half)
            return t->raised;
    }
    return t->flat;
}

// Builds a river from JSON text, or returns null when the settings are refused. The document dies
// on return, but `terrain` stays in use as the callback's data, so tests declare it before the
// river to make it outlive it.
river_ptr_t make(const std::string &json, terrain_t *terrain, uint64_t seed = 42, double min_level = 0)
{
    json_doc_t doc;
    EXPECT_TRUE(json_parse(&doc, json.c_str(), json.size(), nullptr, nullptr)) << json;
    return river_ptr_t(worldgen_river_create(&doc, seed, min_level, surface_of, terrain));
}

// Site position of a lattice cell, computed the documented way.
void site_of(uint64_t seed, double cell_size, int32_t cx, int32_t cz, double *x, double *z)
{
    // Casting through 32 bits turns -1 into 0xffffffff instead of sign-extending it. The hash must
    // match the lattice's bit for bit, or sites at negative cells would land elsewhere.
    uint64_t k = (uint64_t)(uint32_t)cx * 0x9e3779b97f4a7c15ull ^ (uint64_t)(uint32_t)cz * 0x165667b19e3779f9ull;
    uint64_t state = seed ^ 0x72697672536974ull ^ k;
    // The first draw gives x and the second z, so the two can't be swapped. For draws from 0 to 1
    // a site stays in the middle 60 percent of its cell, 76.8 to 307.2 for a cell of 384, which
    // keeps neighbouring sites apart.
    double f1 = rand_next_float(&state);
    double f2 = rand_next_float(&state);
    *x = ((double)cx + 0.2 + 0.6 * f1) * cell_size;
    *z = ((double)cz + 0.2 + 0.6 * f2) * cell_size;
}

// ------------------------------------------------------------------ settings

TEST(RiverCreate, RefusesMissingDisabledOrBadInput)
{
    terrain_t t;
    json_doc_t doc;
    EXPECT_EQ(worldgen_river_create(nullptr, 1, 0, surface_of, &t), nullptr);
    ASSERT_TRUE(json_parse(&doc, "{}", 2, nullptr, nullptr));
    // Even a usable object is refused without a surface callback, as the lattice can't level its
    // sites without land heights.
    EXPECT_EQ(worldgen_river_create(&doc, 1, 0, nullptr, &t), nullptr);
    EXPECT_EQ(make("[]", &t), nullptr);
    EXPECT_EQ(make("7", &t), nullptr);
    // It is the value of `disabled` that counts, not its presence.
    EXPECT_EQ(make(R"({"disabled":true})", &t), nullptr);
    EXPECT_NE(make(R"({"disabled":false})", &t), nullptr);
}

TEST(RiverCreate, EmptyObjectTakesEveryDefault)
{
    terrain_t t;
    // The arguments supply the seed and minimum level here; a `min_level` in the JSON takes
    // precedence, as one of the limit cases shows.
    river_ptr_t r = make("{}", &t, 9, 62);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->seed, 9u);
    EXPECT_EQ(r->cell_size, 384);
    EXPECT_EQ(r->density, 0.55);
    EXPECT_EQ(r->level_step, 16);
    EXPECT_EQ(r->width, 5);
    EXPECT_EQ(r->bank, 8);
    EXPECT_EQ(r->depth, 3);
    EXPECT_EQ(r->bank_margin, 2);
    EXPECT_EQ(r->max_relief, 12);
    EXPECT_EQ(r->min_level, 62);
    EXPECT_EQ(r->meander, 32);
    EXPECT_EQ(r->meander_scale, 96);
    EXPECT_EQ(r->validate_step, 5); // 6, held to at most the width
    EXPECT_EQ(r->min_length, 48);
    EXPECT_EQ(r->max_branches, 2);
    EXPECT_NE(r->cache, nullptr);
    EXPECT_EQ(worldgen_river_depth(r.get()), 3);
    EXPECT_EQ(worldgen_river_depth(nullptr), 0);
}

struct limit_case_t {
    const char *json;
    size_t offset; // of the f64 field checked, or SIZE_MAX for max_branches
    double expected;
};

// Makes GoogleTest print the JSON of a failing case instead of the struct's raw bytes. It is found
// by argument lookup, so it has to stay in the namespace of the type.
void PrintTo(const limit_case_t &c, std::ostream *os) { *os << c.json; }

class RiverLimits : public ::testing::TestWithParam<limit_case_t> {};

TEST_P(RiverLimits, ApplyAfterReading)
{
    terrain_t t;
    river_ptr_t r = make(GetParam().json, &t);
    ASSERT_NE(r, nullptr);
    double got;
    // `max_branches` isn't a double, so it is read by name; the other fields are copied from their
    // byte offset, which is valid only for double fields.
    if (GetParam().offset == SIZE_MAX)
        got = r->max_branches;
    else
        memcpy(&got, (const char *)r.get() + GetParam().offset, sizeof(double));
    EXPECT_EQ(got, GetParam().expected);
}

#define F(field) offsetof(worldgen_river_t, field)
// The default meander is a twelfth of the cell size as written, before that is raised to 32: 10
// gives 10 / 12 and 600 gives 50, while an explicit 7 is kept. `validate_step` is held between 1
// and the width after the width's own limit, so width 0 gives 1 for both. `max_relief` is at least
// `bank_margin` + 1, so 6 with 3 gives 7. For `max_branches`, fractions are cut, 0 becomes 1 and
// -3 comes out as the upper limit 8. A value of the wrong type takes the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, RiverLimits,
    ::testing::Values(limit_case_t{R"({"cell_size":10})", F(cell_size), 32},
                      limit_case_t{R"({"cell_size":10})", F(meander), 10.0 / 12.0},
                      limit_case_t{R"({"cell_size":600})", F(meander), 50},
                      limit_case_t{R"({"cell_size":600,"meander":7})", F(meander), 7},
                      limit_case_t{R"({"max_branches":0})", SIZE_MAX, 1},
                      limit_case_t{R"({"max_branches":20})", SIZE_MAX, 8},
                      limit_case_t{R"({"max_branches":-3})", SIZE_MAX, 8},
                      limit_case_t{R"({"max_branches":3.9})", SIZE_MAX, 3},
                      limit_case_t{R"({"max_branches":0.5})", SIZE_MAX, 1},
                      limit_case_t{R"({"level_step":0})", F(level_step), 1},
                      limit_case_t{R"({"width":0})", F(width), 1},
                      limit_case_t{R"({"width":0})", F(validate_step), 1},
                      limit_case_t{R"({"validate_step":40})", F(validate_step), 5},
                      limit_case_t{R"({"validate_step":0.2})", F(validate_step), 1},
                      limit_case_t{R"({"bank":-4})", F(bank), 1},
                      limit_case_t{R"({"depth":0})", F(depth), 1},
                      limit_case_t{R"({"bank_margin":6,"max_relief":3})", F(max_relief), 7},
                      limit_case_t{R"({"meander_scale":0})", F(meander_scale), 1},
                      limit_case_t{R"({"min_level":-20})", F(min_level), -20},
                      limit_case_t{R"({"density":"high"})", F(density), 0.55}));
#undef F

// ---------------------------------------------------------------- channels

// Flat land, every site active, every pairing kept, straight channels.
const char *kFlat = R"({"density":1,"max_branches":8,"meander":0})";

// Probes the channel between sites (0, 0) and (1, 0) along a line square to it through its middle,
// away from the sites where other channels join.
TEST(RiverAt, StrengthFallsAcrossTheBank)
{
    terrain_t t;
    const uint64_t seed = 42;
    river_ptr_t r = make(kFlat, &t, seed);
    ASSERT_NE(r, nullptr);
    double ax, az, bx, bz;
    site_of(seed, 384, 0, 0, &ax, &az);
    site_of(seed, 384, 1, 0, &bx, &bz);
    double len = std::hypot(bx - ax, bz - az);
    // Unit vector across the channel, so `d` in the cases is the distance from its centre line.
    double px = -(bz - az) / len, pz = (bx - ax) / len;
    double mx = (ax + bx) / 2, mz = (az + bz) / 2;
    struct {
        double d, strength;
    } cases[] = {{0, 1}, {3, 1}, {5, 1}, {-5, 1}, {9, 0.5}, {-9, 0.5}, {7, 1 - 0.25 * 0.25 * 2.5}};
    for (const auto &c : cases) {
        double s = -1, level = -1;
        ASSERT_TRUE(worldgen_river_at(r.get(), mx + c.d * px, mz + c.d * pz, &s, &level)) << c.d;
        EXPECT_NEAR(s, c.strength, 1e-9) << c.d;
        // Land at 20 gives a water level of 16, a multiple of the level step.
        EXPECT_EQ(level, 16);
    }
    double s = 7, level = 7;
    // The channel ends at 5 + 8 = 13 from its centre. Beyond that the query returns false and
    // leaves both outputs as they were, which the value 7 shows; at 12.9 it still answers, and
    // null outputs are accepted.
    EXPECT_FALSE(worldgen_river_at(r.get(), mx + 13.5 * px, mz + 13.5 * pz, &s, &level));
    EXPECT_EQ(s, 7);
    EXPECT_EQ(level, 7);
    EXPECT_TRUE(worldgen_river_at(r.get(), mx + 12.9 * px, mz + 12.9 * pz, nullptr, nullptr));
    EXPECT_FALSE(worldgen_river_at(nullptr, mx, mz, &s, &level));
}

TEST(RiverAt, NoSitesNoRivers)
{
    terrain_t t;
    river_ptr_t r = make(R"({"density":0})", &t);
    ASSERT_NE(r, nullptr);
    for (double x = -2000; x < 2000; x += 37)
        EXPECT_FALSE(worldgen_river_at(r.get(), x, x * 0.7, nullptr, nullptr));
}

TEST(RiverAt, TerrainOutOfBandInTheMiddleKeepsTheLongerEndTrimmed)
{
    const uint64_t seed = 42;
    terrain_t t;
    site_of(seed, 384, 0, 0, &t.ax, &t.az);
    site_of(seed, 384, 1, 0, &t.bx, &t.bz);
    t.bump = true;
    t.t0 = 0.55;
    t.t1 = 0.65;
    t.half = 40;
    t.raised = 60;
    river_ptr_t r = make(R"({"density":1,"max_branches":8,"meander":0,"validate_step":5})", &t, seed);
    ASSERT_NE(r, nullptr);
    double dx = t.bx - t.ax, dz = t.bz - t.az, len = std::hypot(dx, dz);
    // Repeats the lattice's sampling: this many points, ends included, put neighbours less than 5
    // apart. For a length of 300 there are 62 points, and the last one before 0.55 is number 33,
    // at 33 / 61 = 0.541.
    int n = (int)std::trunc(len / 5) + 2;
    int last_good = 0;
    while ((double)(last_good + 1) / (n - 1) < 0.55)
        last_good++;
    double t_good = (double)last_good / (n - 1);
    // The cut end is drawn back by 5 + 8 so that the bank fading out past it stays short of the
    // raised land.
    double t_end = t_good - 13 / len; // trimmed by width + bank on its inner side
    auto at = [&](double u, double *s) {
        return worldgen_river_at(r.get(), t.ax + u * dx, t.az + u * dz, s, nullptr);
    };
    double s = 0;
    ASSERT_TRUE(at(0.3, &s));
    EXPECT_EQ(s, 1);
    ASSERT_TRUE(at(t_end - 0.5 / len, &s));
    EXPECT_EQ(s, 1);
    // Beyond its end the channel fades by distance as it does sideways, so 9 past the end gives
    // 0.5. One past `t_good` is 14 past the end, outside the reach of 13.
    ASSERT_TRUE(at(t_end + 9 / len, &s));
    EXPECT_NEAR(s, 0.5, 1e-6);
    EXPECT_FALSE(at(t_good + 1 / len, &s));
    // The short stretch beyond the raised land holds no channel of this pair.
    EXPECT_FALSE(at(0.8, &s));
}

TEST(RiverStats, FlatLandJoinsEveryPairingIntoOneRiver)
{
    terrain_t t;
    const uint64_t seed = 42;
    river_ptr_t r = make(kFlat, &t, seed);
    ASSERT_NE(r, nullptr);
    worldgen_river_stats_t st;
    // Cells 0 and 1 on each axis cover 0 to 767, which makes four cells.
    worldgen_river_stats(r.get(), 767, 767, 0, 0, &st); // corners in either order
    EXPECT_EQ(st.cells, 4u);
    EXPECT_EQ(st.nodes, 4u);
    // Each cell counts four of its eight neighbour directions, so a pairing is counted from one
    // end only: 4 * 4 = 16. Pairings that leave the square are included.
    EXPECT_EQ(st.pairs, 16u);
    EXPECT_EQ(st.level_matched, 16u);
    EXPECT_EQ(st.edges, 16u);
    EXPECT_EQ(st.rivers, 1u);
    EXPECT_EQ(st.longest, 16u);
    EXPECT_EQ(st.mean, 16);
    double x, z;
    site_of(seed, 384, 0, 0, &x, &z);
    EXPECT_EQ(st.longest_x, x);
    EXPECT_EQ(st.longest_z, z);
}

TEST(RiverStats, SitesAtDifferentLevelsNeverPair)
{
    terrain_t t;
    // Sites keep to the middle of their cells, so a straight channel between two sites of one
    // column never touches the land of the next.
    t.columns = true; // levels 16 and 32 in alternate lattice columns
    river_ptr_t r = make(kFlat, &t);
    ASSERT_NE(r, nullptr);
    worldgen_river_stats_t st;
    worldgen_river_stats(r.get(), 0, 0, 767, 767, &st);
    EXPECT_EQ(st.pairs, 16u);
    // Of a cell's four directions only (0, 1) stays in its column, which leaves one match for each
    // of the four cells. The two columns form separate rivers of two edges each.
    EXPECT_EQ(st.level_matched, 4u); // only along z, inside a column
    EXPECT_EQ(st.edges, 4u);
    EXPECT_EQ(st.rivers, 2u);
    EXPECT_EQ(st.mean, 2);

    // The minimum of 25 lies between the two levels. It doesn't affect level matching, but it
    // removes the channels of the column at 16, so the longest river starts in column 1.
    river_ptr_t high = make(R"({"density":1,"max_branches":8,"meander":0,"min_level":25})", &t);
    ASSERT_NE(high, nullptr);
    worldgen_river_stats(high.get(), 0, 0, 767, 767, &st);
    EXPECT_EQ(st.level_matched, 4u);
    EXPECT_EQ(st.edges, 2u); // the column at level 16 is below the minimum
    double x, z;
    site_of(42, 384, 1, 0, &x, &z);
    EXPECT_EQ(st.longest_x, x);
}

TEST(RiverStats, EmptyWithoutSitesOrLattice)
{
    terrain_t t;
    river_ptr_t r = make(R"({"density":0})", &t);
    worldgen_river_stats_t st;
    worldgen_river_stats(r.get(), -1000, -1000, 1000, 1000, &st);
    // From -1000 to 1000 the cells run from floor(-2.6) = -3 to floor(2.6) = 2, six on each axis.
    EXPECT_EQ(st.cells, 36u);
    EXPECT_EQ(st.nodes, 0u);
    EXPECT_EQ(st.rivers, 0u);
    // With no rivers the mean is 0, not the NaN a division by zero would give.
    EXPECT_EQ(st.mean, 0);
    // Filling with 0xff shows that a call without a lattice still resets the statistics.
    memset(&st, 0xff, sizeof(st));
    worldgen_river_stats(nullptr, 0, 0, 1, 1, &st);
    EXPECT_EQ(st.cells, 0u);
    worldgen_river_stats(r.get(), 0, 0, 1, 1, nullptr);
}

TEST(RiverAt, BranchLimitKeepsFewerPairings)
{
    terrain_t t;
    river_ptr_t all = make(kFlat, &t);
    river_ptr_t one = make(R"({"density":1,"max_branches":1,"meander":0})", &t);
    worldgen_river_stats_t a, b;
    worldgen_river_stats(all.get(), -3000, -3000, 3000, 3000, &a);
    worldgen_river_stats(one.get(), -3000, -3000, 3000, 3000, &b);
    EXPECT_GT(b.edges, 0u);
    // With one branch a site takes part in at most one channel, so there is about one edge for two
    // sites at best. That is far below half of what eight branches give on flat land.
    EXPECT_LT(b.edges * 2, a.edges);
}

// Sort key of a pairing, computed the way the lattice does it. The ends are put in order first, so
// both sites get the same number: (1, 0) to (0, 0) is hashed as (0, 0) to (1, 0). Without that,
// choices couldn't be compared between the ends.
uint64_t edge_key(uint64_t seed, int32_t ax, int32_t az, int32_t bx, int32_t bz)
{
    if (bx < ax || (bx == ax && bz < az)) {
        std::swap(ax, bx);
        std::swap(az, bz);
    }
    auto u = [](int32_t v) { return (uint64_t)(uint32_t)v; };
    uint64_t v = u(ax) * 0x9e3779b97f4a7c15ull ^ u(az) * 0x165667b19e3779f9ull ^ seed ^
                 u(bx) * 0x27d4eb2f165667c5ull ^ u(bz) * 0xc2b2ae3d27d4eb4full;
    v ^= v >> 31;
    v *= 0xbf58476d1ce4e5b9ull;
    return v ^ (v >> 29);
}

// With one branch every site keeps only the neighbour of smallest key, so on
// flat land a channel joins exactly the pairs that chose each other.
TEST(RiverStats, OneBranchPairsMutualFirstChoices)
{
    terrain_t t;
    const uint64_t seed = 7;
    river_ptr_t r = make(R"({"density":1,"max_branches":1,"meander":0})", &t, seed);
    ASSERT_NE(r, nullptr);
    // The last four directions are the first four negated, in the same order, so each pair of
    // neighbours is reached through the first four from exactly one end.
    const int dirs[8][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 0}, {0, -1}, {-1, -1}, {-1, 1}};
    // Finds the neighbour with the smallest key. Density 1 puts a site in every cell, so no
    // neighbour has to be skipped.
    auto first_choice = [&](int32_t x, int32_t z, int32_t *bx, int32_t *bz) {
        uint64_t best = UINT64_MAX;
        for (const auto &d : dirs) {
            uint64_t k = edge_key(seed, x, z, x + d[0], z + d[1]);
            if (k < best) {
                best = k;
                *bx = x + d[0];
                *bz = z + d[1];
            }
        }
    };
    uint32_t expected = 0;
    for (int32_t z = -4; z < 4; z++) {
        for (int32_t x = -4; x < 4; x++) {
            for (int i = 0; i < 4; i++) {
                int32_t bx = 0, bz = 0, cx = 0, cz = 0;
                first_choice(x, z, &bx, &bz);
                // A choice among the last four directions is skipped, because the cell at the
                // other end finds the same pair through the first four.
                if (bx != x + dirs[i][0] || bz != z + dirs[i][1])
                    continue;
                // The pair counts only when the neighbour chooses this cell back. The neighbour
                // may lie outside the square, which the statistics allow as well.
                first_choice(bx, bz, &cx, &cz);
                expected += cx == x && cz == z;
            }
        }
    }
    worldgen_river_stats_t st;
    // Covers -1536 to 1535, exactly the cells -4 to 3 that the loops above visit.
    worldgen_river_stats(r.get(), -4 * 384, -4 * 384, 4 * 384 - 1, 4 * 384 - 1, &st);
    EXPECT_EQ(st.cells, 64u);
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(st.edges, expected);
}

// A cached answer equals a fresh resolve, including after slots were reused.
TEST(RiverAt, CachedAnswersMatchFreshOnes)
{
    terrain_t t;
    t.cell_size = 32;
    const char *json = R"({"cell_size":32,"density":0.8,"max_branches":3,"width":2,"bank":3,"min_length":8})";
    // `warm` first answers a walk over 3200 / 32 = 100 cells on each axis, 10000 in all, so the
    // cells checked below have been resolved once and pushed out again.
    river_ptr_t warm = make(json, &t);
    ASSERT_NE(warm, nullptr);
    // Walk far enough to cycle many more cells than the cache holds.
    for (double x = 0; x < 3200; x += 16)
        for (double z = 0; z < 3200; z += 16)
            worldgen_river_at(warm.get(), x, z, nullptr, nullptr);
    int hits = 0;
    // Lies inside the walked area. Asking twice in a row compares the answer that may have to
    // resolve a cell with the one that finds it cached.
    for (double x = 1000; x < 1400; x += 3) {
        for (double z = 2000; z < 2100; z += 7) {
            double s1 = -1, l1 = -1, s2 = -1, l2 = -1;
            bool a = worldgen_river_at(warm.get(), x, z, &s1, &l1);
            bool b = worldgen_river_at(warm.get(), x, z, &s2, &l2);
            ASSERT_EQ(a, b);
            ASSERT_EQ(s1, s2);
            hits += a;
        }
    }
    // Starts with an empty cache and goes over the same points. The level is compared here too,
    // and the -1 in the outputs must survive in both where there is no river.
    river_ptr_t cold = make(json, &t);
    for (double x = 1000; x < 1400; x += 3) {
        for (double z = 2000; z < 2100; z += 7) {
            double s1 = -1, l1 = -1, s2 = -1, l2 = -1;
            ASSERT_EQ(worldgen_river_at(warm.get(), x, z, &s1, &l1), worldgen_river_at(cold.get(), x, z, &s2, &l2));
            ASSERT_EQ(s1, s2);
            ASSERT_EQ(l1, l2);
        }
    }
    // Guards against passing on a stretch without rivers, where every comparison would be between
    // misses.
    EXPECT_GT(hits, 0);
}

// A loaded square answers every column like the lattice does, inside it and
// (through the lattice) beside it; a square wider than two lattice cells
// does not load.
TEST(RiverArea, AnswersLikeTheLatticeBitForBit)
{
    terrain_t t;
    t.cell_size = 96;
    const char *json = R"({"cell_size":96,"density":0.9,"max_branches":3,"width":3,"bank":4,"min_length":8})";
    river_ptr_t r = make(json, &t);
    ASSERT_NE(r, nullptr);
    struct {
        double x0, z0;
    } squares[] = {{0, 0}, {-64, -64}, {64, 128}, {-1000, 320}, {90, -30}};
    int hits = 0;
    for (const auto &sq : squares) {
        worldgen_river_area_t area;
        ASSERT_TRUE(worldgen_river_area_load(r.get(), sq.x0, sq.z0, sq.x0 + 63, sq.z0 + 63, &area)) << sq.x0;
        // Goes 40 past each side of the square, so the answers for columns outside the loaded part
        // are compared as well.
        for (double x = sq.x0 - 40; x < sq.x0 + 104; x += 1)
            for (double z = sq.z0 - 40; z < sq.z0 + 104; z += 3) {
                double s1 = -1, l1 = -1, s2 = -1, l2 = -1;
                bool a = worldgen_river_at(r.get(), x, z, &s1, &l1);
                ASSERT_EQ(worldgen_river_area_at(&area, x, z, &s2, &l2), a) << x << ", " << z;
                // Comparing bytes is stricter than `==`, which takes 0 and -0 as equal. On a miss
                // both must still hold the initial -1.
                ASSERT_EQ(std::memcmp(&s1, &s2, sizeof s1), 0) << x << ", " << z;
                ASSERT_EQ(std::memcmp(&l1, &l2, sizeof l1), 0) << x << ", " << z;
                hits += a;
            }
    }
    EXPECT_GT(hits, 0);
    worldgen_river_area_t area;
    EXPECT_FALSE(worldgen_river_area_load(r.get(), 0, 0, 96 * 3, 10, &area));
    // The area is queried after its load failed, so a failed load still has to leave it in a state
    // that answers false.
    EXPECT_FALSE(worldgen_river_area_at(&area, 5, 5, nullptr, nullptr));
    EXPECT_FALSE(worldgen_river_area_load(nullptr, 0, 0, 10, 10, &area));
}

} // namespace
