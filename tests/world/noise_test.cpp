// Noise channels: configuration from JSON, and the properties every type and
// fractal must keep: range, determinism, continuity, seed independence,
// frequency scaling, batch calls agreeing with single samples, and cellular
// distances and return types behaving as named.
#include "world/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/json.h"

namespace {

// Lets unique_ptr release channels through noise_destroy instead of delete. unique_ptr does not
// call the deleter for a null pointer, so a failed creation needs no special handling.
struct noise_deleter_t {
    void operator()(noise_t *n) const { noise_destroy(n); }
};
typedef std::unique_ptr<noise_t, noise_deleter_t> noise_ptr_t;

// Builds a channel from JSON text. A parse failure is recorded but does not stop the helper, so
// callers still check the pointer. The parsed document is a local that dies on return, so the
// channel has to stay usable without it.
noise_ptr_t make(const std::string &json, uint64_t seed)
{
    json_doc_t doc;
    EXPECT_TRUE(json_parse(&doc, json.c_str(), json.size(), nullptr, nullptr)) << json;
    return noise_ptr_t(noise_create(&doc, seed));
}

// The seed's origin shift, computed the documented way.
void offsets_of(uint64_t seed, float *ox, float *oz)
{
    // Drops the upper half of the seed, so seeds that agree in their low 32 bits get the same
    // shift.
    uint64_t s = seed & 0xffffffffull;
    // The unsigned products wrap modulo 2^64. Folding the upper half onto the lower and keeping 16
    // bits gives a whole number from 0 to 65535, so each shift lies between 0.37 and about
    // 65535.37. The two different addends give x and z separate shifts from one seed.
    uint64_t hx = (s + 0x243f6a8885a308d3ull) * 0x9e3779b97f4a7c15ull;
    uint64_t hz = (s + 0x13198a2e03707344ull) * 0x9e3779b97f4a7c15ull;
    *ox = (float)((hx ^ (hx >> 32)) & 0xffff) + 0.37f;
    *oz = (float)((hz ^ (hz >> 32)) & 0xffff) + 0.37f;
}

// Deterministic spread of sample points.
struct points_t {
    std::vector<float> x, y, z;
};

// Returns count points with x and z between -extent and extent and y within a tenth of that. The
// same arguments give the same points, so a failure can be repeated; the salt selects another
// sequence for another test.
points_t scatter(size_t count, float extent, uint64_t salt)
{
    points_t p;
    uint64_t s = 0x1234567ull ^ salt;
    auto next = [&]() {
        // A linear congruential step on 64 bits; the wraparound of unsigned arithmetic is part of
        // the generator.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 53 bits, which a double holds exactly. Multiplying by 2^-53
        // gives a value in [0, 1), then doubling and subtracting 1 moves it to [-1, 1) before
        // scaling by extent.
        return (float)((double)(s >> 11) * (1.0 / 9007199254740992.0) * 2.0 - 1.0) * extent;
    };
    for (size_t i = 0; i < count; i++) {
        // The three draws advance one shared state, so changing their order changes every point
        // after the first draw.
        p.x.push_back(next());
        p.y.push_back(next() * 0.1f);
        p.z.push_back(next());
    }
    return p;
}

// ------------------------------------------------------------ configuration

TEST(NoiseCreate, EmptyObjectGivesDefaults)
{
    // An empty object names no member, so each value checked below has to come from the defaults.
    // The parameter rows further down rely on the same defaults for settings they leave out.
    noise_ptr_t n = make("{}", 77);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seed, 77);
    EXPECT_EQ(n->noise_type, NOISE_TYPE_OPENSIMPLEX2);
    EXPECT_EQ(n->rotation_type_3d, NOISE_ROTATION_NONE);
    EXPECT_EQ(n->fractal_type, NOISE_FRACTAL_NONE);
    EXPECT_FLOAT_EQ(n->frequency, 0.01f);
    EXPECT_EQ(n->octaves, 3);
    EXPECT_FLOAT_EQ(n->lacunarity, 2.0f);
    EXPECT_FLOAT_EQ(n->gain, 0.5f);
    EXPECT_FLOAT_EQ(n->weighted_strength, 0.0f);
    EXPECT_FLOAT_EQ(n->ping_pong_strength, 2.0f);
    EXPECT_EQ(n->cellular_distance_func, NOISE_DISTANCE_EUCLIDEAN_SQ);
    EXPECT_EQ(n->cellular_return_type, NOISE_RETURN_DISTANCE);
    EXPECT_FLOAT_EQ(n->cellular_jitter_mod, 1.0f);
}

// Pins the byte layout: the offsets and the total of 60 bytes fail if a checked field moves or the
// record grows. A new field therefore breaks this test even when it is added at the end.
TEST(NoiseCreate, RecordKeepsItsFieldOrder)
{
    EXPECT_EQ(offsetof(noise_t, seed), 0u);
    EXPECT_EQ(offsetof(noise_t, frequency), 4u);
    EXPECT_EQ(offsetof(noise_t, noise_type), 8u);
    EXPECT_EQ(offsetof(noise_t, fractal_type), 16u);
    EXPECT_EQ(offsetof(noise_t, ping_pong_strength), 36u);
    EXPECT_EQ(offsetof(noise_t, cellular_jitter_mod), 48u);
    EXPECT_EQ(offsetof(noise_t, domain_warp_amp), 56u);
    EXPECT_EQ(sizeof(noise_t), 60u);
}

// One configuration text with the four settings it must produce, as plain enum numbers. A setting
// the text does not mention carries its default, which is 0 for noise type and fractal and 1 for
// distance and return type.
struct config_case_t {
    const char *json;
    int32_t noise_type, fractal_type, distance, ret;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of config_case_t. Failures then show the JSON text instead of raw bytes.
void PrintTo(const config_case_t &c, std::ostream *os) { *os << c.json; }

class NoiseConfigNames : public ::testing::TestWithParam<config_case_t> {};

// Checks all four settings for each row, so a name that changes the wrong setting fails as well as
// one that is ignored.
TEST_P(NoiseConfigNames, SelectExactlyTheNamedSetting)
{
    const config_case_t &c = GetParam();
    noise_ptr_t n = make(c.json, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->noise_type, c.noise_type);
    EXPECT_EQ(n->fractal_type, c.fractal_type);
    EXPECT_EQ(n->cellular_distance_func, c.distance);
    EXPECT_EQ(n->cellular_return_type, c.ret);
}

// Names match by exact case: "perlin", "FBM" and "distance2" leave the defaults, as does the
// number 3 given where a name is expected. The row for "FBm" expects 0, 1, 1, 1, where only the
// fractal differs from the defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseConfigNames,
    ::testing::Values(config_case_t{R"({"noise_type":"OpenSimplex2S"})", 1, 0, 1, 1},
                      config_case_t{R"({"noise_type":"Cellular"})", 2, 0, 1, 1},
                      config_case_t{R"({"noise_type":"Perlin"})", 3, 0, 1, 1},
                      config_case_t{R"({"noise_type":"ValueCubic"})", 4, 0, 1, 1},
                      config_case_t{R"({"noise_type":"Value"})", 5, 0, 1, 1},
                      config_case_t{R"({"noise_type":"perlin"})", 0, 0, 1, 1},
                      config_case_t{R"({"noise_type":"OpenSimplex2"})", 0, 0, 1, 1},
                      config_case_t{R"({"noise_type":3})", 0, 0, 1, 1},
                      config_case_t{R"({"fractal_type":"FBm"})", 0, 1, 1, 1},
                      config_case_t{R"({"fractal_type":"Ridged"})", 0, 2, 1, 1},
                      config_case_t{R"({"fractal_type":"PingPong"})", 0, 3, 1, 1},
                      config_case_t{R"({"fractal_type":"FBM"})", 0, 0, 1, 1},
                      config_case_t{R"({"cellular_distance":"Euclidean"})", 0, 0, 0, 1},
                      config_case_t{R"({"cellular_distance":"Manhattan"})", 0, 0, 2, 1},
                      config_case_t{R"({"cellular_distance":"Hybrid"})", 0, 0, 3, 1},
                      config_case_t{R"({"cellular_distance":"EuclideanSq"})", 0, 0, 1, 1},
                      config_case_t{R"({"cellular_return":"CellValue"})", 0, 0, 1, 0},
                      config_case_t{R"({"cellular_return":"Distance2"})", 0, 0, 1, 2},
                      config_case_t{R"({"cellular_return":"Distance2Add"})", 0, 0, 1, 3},
                      config_case_t{R"({"cellular_return":"Distance2Sub"})", 0, 0, 1, 4},
                      config_case_t{R"({"cellular_return":"Distance2Mul"})", 0, 0, 1, 5},
                      config_case_t{R"({"cellular_return":"Distance2Div"})", 0, 0, 1, 6},
                      config_case_t{R"({"cellular_return":"Distance"})", 0, 0, 1, 1},
                      config_case_t{R"({"cellular_return":"distance2"})", 0, 0, 1, 1}));

TEST(NoiseCreate, NumbersAreTruncatedOrKeepTheirDefault)
{
    // 4.9 octaves are cut to 4 rather than rounded to 5. The frequency is a string, not a number,
    // so it keeps 0.01 although its text reads like one.
    noise_ptr_t n = make(R"({"octaves":4.9,"frequency":"0.5","lacunarity":3,"gain":0.25,"cellular_jitter":0.5})", 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->octaves, 4);
    EXPECT_FLOAT_EQ(n->frequency, 0.01f);
    EXPECT_FLOAT_EQ(n->lacunarity, 3.0f);
    EXPECT_FLOAT_EQ(n->gain, 0.25f);
    EXPECT_FLOAT_EQ(n->cellular_jitter_mod, 0.5f);
    // 1e300 fits neither a 32-bit integer nor a float. Octaves must stop at the largest int32
    // value, and the frequency must stay finite, since an infinite one would spoil the sampling
    // arithmetic.
    noise_ptr_t huge = make(R"({"octaves":1e300,"frequency":1e300})", 1);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->octaves, 2147483647);
    EXPECT_TRUE(std::isfinite(huge->frequency));
}

TEST(NoiseCreate, NullConfigurationGivesNoChannel)
{
    EXPECT_EQ(noise_create(nullptr, 5), nullptr);
    // An array is a valid document without named members, so it yields a channel with defaults,
    // unlike a null document, which yields none.
    noise_ptr_t array = make("[1, 2]", 5);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->noise_type, NOISE_TYPE_OPENSIMPLEX2);
    EXPECT_FLOAT_EQ(array->frequency, 0.01f);
    EXPECT_EQ(noise_get(nullptr, 1.0f, 2.0f, 3.0f), 0.0f);
    noise_destroy(nullptr);
}

TEST(NoiseCreate, NumberReaderFallsBack)
{
    json_doc_t doc;
    const char *text = R"({"a":2.5,"b":"x"})";
    ASSERT_TRUE(json_parse(&doc, text, strlen(text), nullptr, nullptr));
    // The fallback 7 differs from the stored 2.5, so the result shows which path was taken. The
    // later calls cover a member of the wrong type, an absent member, a null document and a
    // document that is itself a number.
    EXPECT_EQ(_noise_num(&doc, "a", 7), 2.5);
    EXPECT_EQ(_noise_num(&doc, "b", 7), 7);
    EXPECT_EQ(_noise_num(&doc, "c", 7), 7);
    EXPECT_EQ(_noise_num(nullptr, "a", 7), 7);
    EXPECT_EQ(_noise_num(&doc["a"], "a", 7), 7);
}

// A record set up by hand with a type number of no type samples as the default
// type, one point at a time and in batches alike.
TEST(NoiseChannel, UnknownTypeNumberSamplesAsOpenSimplex2)
{
    noise_ptr_t n = make(R"({"frequency":0.03})", 8);
    noise_ptr_t odd = make(R"({"frequency":0.03})", 8);
    ASSERT_NE(n, nullptr);
    // The named types are numbered 0 to 5, so 9 matches none. It is written straight into the
    // record because the JSON path sets types by name.
    odd->noise_type = (noise_type_t)9;
    points_t p = scatter(40, 1000, 9);
    std::vector<float> many(p.x.size());
    noise_get_many(odd.get(), p.x.data(), p.y.data(), p.z.data(), p.x.size(), many.data());
    for (size_t i = 0; i < p.x.size(); i++) {
        float v = noise_get(n.get(), p.x[i], p.y[i], p.z[i]);
        // Single samples must match bit for bit, while the batch result below may differ by the
        // few units in the last place that EXPECT_FLOAT_EQ allows.
        EXPECT_EQ(noise_get(odd.get(), p.x[i], p.y[i], p.z[i]), v);
        EXPECT_FLOAT_EQ(many[i], v);
    }
}

TEST(NoiseChannel, SeedsDifferingAboveBit31GiveIdenticalChannels)
{
    // Both seeds end in deadbeef and differ only in the upper 32 bits. The stored seed, and so
    // every sample compared, must be the same.
    noise_ptr_t a = make(R"({"fractal_type":"FBm"})", 0x00000000deadbeefull);
    noise_ptr_t b = make(R"({"fractal_type":"FBm"})", 0x76543210deadbeefull);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->seed, b->seed);
    points_t p = scatter(500, 5000, 1);
    for (size_t i = 0; i < p.x.size(); i++)
        ASSERT_EQ(noise_get(a.get(), p.x[i], p.y[i], p.z[i]), noise_get(b.get(), p.x[i], p.y[i], p.z[i]));
}

// ---------------------------------------------------------------- properties

struct property_case_t {
    // One noise configuration for the property tests. The extra text is spliced in just before the
    // closing brace, so when it is not empty it has to begin with a comma. A case with continuous
    // set to false runs under NoiseProperties but is left out of NoiseContinuity.
    const char *type;
    const char *fractal;
    const char *extra; // further members, may be empty
    bool continuous;
};

void PrintTo(const property_case_t &c, std::ostream *os) { *os << c.type << "/" << c.fractal << c.extra; }

// std::to_string writes six decimals, so 0.05 becomes "0.050000" and a frequency below about 5e-7
// would turn into zero.
std::string json_of(const property_case_t &c, double frequency)
{
    return std::string("{\"noise_type\":\"") + c.type + "\",\"fractal_type\":\"" + c.fractal +
           "\",\"frequency\":" + std::to_string(frequency) + c.extra + "}";
}

class NoiseProperties : public ::testing::TestWithParam<property_case_t> {};

TEST_P(NoiseProperties, StaysInRangeAndUsesIt)
{
    noise_ptr_t n = make(json_of(GetParam(), 0.05), 99);
    ASSERT_NE(n, nullptr);
    points_t p = scatter(40000, 1e5f, 2);
    // The starting bounds lie outside the valid range on the wrong sides, so the first sample
    // replaces both.
    float lo = 2, hi = -2;
    size_t clipped = 0;
    for (size_t i = 0; i < p.x.size(); i++) {
        float v = noise_get(n.get(), p.x[i], p.y[i], p.z[i]);
        // Written as two comparisons that must hold, so a NaN fails here too.
        ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        // Counts samples sitting exactly on a limit, as clamping would leave them. Fewer than
        // 40000 / 500 = 80 are tolerated; a noise scaled too large would pile up more.
        clipped += std::fabs(v) == 1.0f;
    }
    EXPECT_LT(clipped, p.x.size() / 500) << "normalisation too tight";
    // The full range is 2 wide, and a field has to cover more than 0.6 of it, which catches a
    // scale so small that the range test alone would pass.
    EXPECT_GT(hi - lo, 0.6f) << "normalisation too loose";
    // Far from the origin too.
    for (float x : {-3e6f, 3e6f, 1.7e7f})
        EXPECT_TRUE(std::fabs(noise_get(n.get(), x, 12.0f, -x)) <= 1.0f);
}

TEST_P(NoiseProperties, IsDeterministicAndBatchesAgree)
{
    noise_ptr_t a = make(json_of(GetParam(), 0.03), 4242);
    noise_ptr_t b = make(json_of(GetParam(), 0.03), 4242);
    ASSERT_NE(a, nullptr);
    points_t p = scatter(203, 3000, 3); // not a multiple of the batch width
    std::vector<float> many(p.x.size());
    noise_get_many(a.get(), p.x.data(), p.y.data(), p.z.data(), p.x.size(), many.data());
    for (size_t i = 0; i < p.x.size(); i++) {
        float v = noise_get(a.get(), p.x[i], p.y[i], p.z[i]);
        // Two channels built from the same text and seed must agree exactly. The batch comparison
        // on the next line allows a few units in the last place.
        ASSERT_EQ(v, noise_get(b.get(), p.x[i], p.y[i], p.z[i]));
        ASSERT_FLOAT_EQ(many[i], v) << i;
    }
    // Unequal sides expose swapped axes: the plane is stored with x running fastest, so sample (i,
    // j) sits at j * 13 + i.
    const uint32_t nx = 13, nz = 7;
    std::vector<float> plane(nx * nz);
    noise_get_plane(a.get(), -40.0f, 3.0f, 17.0f, nx, nz, plane.data());
    for (uint32_t j = 0; j < nz; j++)
        for (uint32_t i = 0; i < nx; i++)
            ASSERT_FLOAT_EQ(plane[j * nx + i], noise_get(a.get(), -40.0f + (float)i, 3.0f, 17.0f + (float)j));
    // Far out, where floats no longer hold every whole cell, a chunk's columns
    // still read what one call per converted column coordinate reads.
    const int64_t far_x = 625000 * 64, far_z = -468751 * 64;
    // far_x is 40000000, where neighbouring floats are 4 apart, so far_x + 0, + 1 and + 2 all
    // convert to the same float. The expected value adds in int64 first and converts once, and the
    // plane call has to land on the same rounded coordinates.
    std::vector<float> far(9);
    noise_get_plane(a.get(), (float)far_x, 0.0f, (float)far_z, 3, 3, far.data());
    for (int64_t j = 0; j < 3; j++)
        for (int64_t i = 0; i < 3; i++)
            ASSERT_FLOAT_EQ(far[j * 3 + i], noise_get(a.get(), (float)(far_x + i), 0.0f, (float)(far_z + j)));
    std::vector<float> column(70);
    // The column call takes x, z and then the starting y, while noise_get takes x, y, z. Here x is
    // 5, z is -9 and y climbs from -32.
    noise_get_column(a.get(), 5.0f, -9.0f, -32.0f, 70, column.data());
    for (uint32_t k = 0; k < 70; k++)
        ASSERT_FLOAT_EQ(column[k], noise_get(a.get(), 5.0f, -32.0f + (float)k, -9.0f));
}

TEST_P(NoiseProperties, NonFiniteCoordinatesReadZero)
{
    noise_ptr_t n = make(json_of(GetParam(), 0.05), 12);
    ASSERT_NE(n, nullptr);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The three lists are read in parallel, so entry 1 is (1, NaN, 2). One bad coordinate on any
    // axis is enough to require a zero.
    std::vector<float> x = {inf, 1.0f, -inf, nan, 3e38f, 5.0f}, y = {0.0f, nan, 0.0f, 0.0f, 0.0f, inf},
                       z = {0.0f, 2.0f, inf, 1.0f, 3e38f, 6.0f};
    // Prefilled with 9, outside the noise range, so an entry the batch call failed to write cannot
    // match.
    std::vector<float> out(x.size(), 9.0f);
    noise_get_many(n.get(), x.data(), y.data(), z.data(), x.size(), out.data());
    for (size_t i = 0; i < x.size(); i++) {
        float v = noise_get(n.get(), x[i], y[i], z[i]);
        EXPECT_TRUE(v >= -1.0f && v <= 1.0f) << i;
        EXPECT_EQ(out[i], v) << i;
        // Entry 4 need not be zero, but it still has to stay in range and agree between the single
        // and batch calls, even though its coordinates are close to the largest float.
        if (i != 4) { // 3e38 is finite, though far beyond any world
            EXPECT_EQ(v, 0.0f) << i;
        }
    }
}

// Every case but the cell values, which are piecewise constant by design.
class NoiseContinuity : public NoiseProperties {};

TEST_P(NoiseContinuity, SmallStepGivesSmallChange)
{
    noise_ptr_t n = make(json_of(GetParam(), 0.02), 7);
    ASSERT_NE(n, nullptr);
    points_t p = scatter(5000, 2000, 4);
    float worst = 0;
    for (size_t i = 0; i < p.x.size(); i++) {
        float v = noise_get(n.get(), p.x[i], p.y[i], p.z[i]);
        for (int axis = 0; axis < 3; axis++) {
            float d[3] = {0, 0, 0};
            // A step of 0.05 at frequency 0.02 moves 0.001 lattice cells. With the default three
            // octaves and lacunarity 2, the finest octave moves 0.004, so a change near the limit
            // of 0.08 points to a jump rather than a slope.
            d[axis] = 0.05f;
            float w = noise_get(n.get(), p.x[i] + d[0], p.y[i] + d[1], p.z[i] + d[2]);
            worst = std::max(worst, std::fabs(w - v));
        }
    }
    EXPECT_LT(worst, 0.08f);
}

TEST_P(NoiseProperties, DifferentSeedsAreUncorrelated)
{
    noise_ptr_t a = make(json_of(GetParam(), 0.05), 1);
    noise_ptr_t b = make(json_of(GetParam(), 0.05), 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    points_t p = scatter(20000, 5e4f, 5);
    // Running sums for a Pearson correlation, kept in double so that 20000 additions lose little
    // precision.
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    size_t same = 0;
    for (size_t i = 0; i < p.x.size(); i++) {
        double va = noise_get(a.get(), p.x[i], p.y[i], p.z[i]);
        double vb = noise_get(b.get(), p.x[i], p.y[i], p.z[i]);
        sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
        // Equal values are counted separately, because a field can have low correlation and still
        // share many exact samples. Fewer than 200 of the 20000 may coincide.
        same += va == vb;
    }
    double count = (double)p.x.size();
    // Covariance is the mean of the products minus the product of the means. The next line divides
    // it by both standard deviations, giving 1 for identical fields and about 0 for unrelated
    // ones.
    double cov = sab / count - (sa / count) * (sb / count);
    double r = cov / std::sqrt((saa / count - sa * sa / count / count) * (sbb / count - sb * sb / count / count));
    EXPECT_LT(std::fabs(r), 0.05);
    EXPECT_LT(same, p.x.size() / 100);
}

// Frequency 2f at p must equal frequency f at the point twice as far from the
// seed's origin shift: the shift is applied before the frequency.
TEST_P(NoiseContinuity, FrequencyScalesAboutTheSeedOffset)
{
    // The seed is wider than 32 bits, so the test also relies on offsets_of and the channel
    // dropping the same upper bits.
    const uint64_t seed = 0xfeedbeef1234ull;
    noise_ptr_t slow = make(json_of(GetParam(), 0.01), seed);
    noise_ptr_t fast = make(json_of(GetParam(), 0.02), seed);
    ASSERT_NE(slow, nullptr);
    float ox, oz;
    offsets_of(seed, &ox, &oz);
    points_t p = scatter(2000, 3000, 6);
    for (size_t i = 0; i < p.x.size(); i++) {
        float v = noise_get(fast.get(), p.x[i], p.y[i], p.z[i]);
        // The slow channel adds ox itself, so it samples (2x + ox + ox) * 0.01, which equals the
        // fast channel's (x + ox) * 0.02. There is no shift on y, so y is just doubled.
        float w = noise_get(slow.get(), 2.0f * p.x[i] + ox, 2.0f * p.y[i], 2.0f * p.z[i] + oz);
        // The shifted coordinates can reach tens of thousands, where float rounding moves the two
        // sample points slightly apart, so exact equality cannot be asked for.
        ASSERT_NEAR(v, w, 1e-2f) << i;
    }
}

// Crossings of the median along a line: their spacing follows 1 / frequency.
double crossings_per_cell(const noise_t *n)
{
    std::vector<float> v;
    for (int i = 0; i < 40000; i++)
        v.push_back(noise_get(n, (float)i * 0.5f, 1.5f, 3.25f));
    // The median is taken from a copy because nth_element reorders its input, while counting
    // crossings needs the samples in line order. Using the median instead of zero makes the count
    // work for fields that are not centred on zero.
    std::vector<float> sorted = v;
    std::nth_element(sorted.begin(), sorted.begin() + (long)sorted.size() / 2, sorted.end());
    float median = sorted[sorted.size() / 2];
    size_t crossings = 0;
    for (size_t i = 1; i < v.size(); i++)
        crossings += (v[i - 1] < median) != (v[i] < median);
    // The line has 40000 samples spaced 0.5 apart, so it is 20000 world units long and the result
    // is crossings per unit.
    return (double)crossings / 20000.0;
}

TEST_P(NoiseProperties, DominantWavelengthFollowsFrequency)
{
    noise_ptr_t slow = make(json_of(GetParam(), 0.01), 31);
    noise_ptr_t fast = make(json_of(GetParam(), 0.03), 31);
    ASSERT_NE(slow, nullptr);
    double a = crossings_per_cell(slow.get()), b = crossings_per_cell(fast.get());
    // Guards the division below; a constant field has no crossings.
    ASSERT_GT(a, 0.0);
    // Tripling the frequency should triple the crossings. The bounds around 3 leave room for the
    // chance variation of a finite line.
    EXPECT_GT(b / a, 2.2);
    EXPECT_LT(b / a, 3.8);
}

// Crosses six types with four fractals for 24 cases, then adds nine cellular variants and two cell
// value cases, 35 in total. The cases keep pointers to string literals, which outlive the vector.
std::vector<property_case_t> property_cases()
{
    std::vector<property_case_t> cases;
    for (const char *type : {"OpenSimplex2", "OpenSimplex2S", "Cellular", "Perlin", "ValueCubic", "Value"})
        for (const char *fractal : {"None", "FBm", "Ridged", "PingPong"})
            cases.push_back({type, fractal, "", true});
    const char *cellular[] = {
        R"(,"cellular_distance":"Euclidean")",    R"(,"cellular_distance":"Manhattan")",
        R"(,"cellular_distance":"Hybrid")",       R"(,"cellular_return":"Distance2")",
        R"(,"cellular_return":"Distance2Add")",   R"(,"cellular_return":"Distance2Sub")",
        R"(,"cellular_return":"Distance2Mul")",   R"(,"cellular_return":"Distance2Div")",
        R"(,"cellular_jitter":0.3)",
    };
    for (const char *extra : cellular)
        cases.push_back({"Cellular", "None", extra, true});
    cases.push_back({"Cellular", "None", R"(,"cellular_return":"CellValue")", false});
    cases.push_back({"Cellular", "FBm", R"(,"cellular_return":"CellValue")", false});
    return cases;
}

// Filters the same list, so a case added to property_cases joins the continuity tests by its flag
// alone.
std::vector<property_case_t> continuous_cases()
{
    std::vector<property_case_t> cases;
    for (const property_case_t &c : property_cases())
        if (c.continuous)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Types, NoiseProperties, ::testing::ValuesIn(property_cases()));
// Needs its own instantiation: deriving from NoiseProperties shares the parameter type, but tests
// registered under that name do not run for the derived suite.
INSTANTIATE_TEST_SUITE_P(Types, NoiseContinuity, ::testing::ValuesIn(continuous_cases()));

// ------------------------------------------------------------------ cellular

// With jitter 0 every feature point sits at its cell's centre, which at
// frequency 0.1 lies at world x = 10 k + 5 - ox (likewise z; y has no shift).
struct cell_grid_t {
    noise_ptr_t n;
    float ox, oz;
    // Samples at an offset in world units from the centre of cell (k, k, -k), so one number walks
    // through different cells on all axes. With the default k = 3 the centre is (35 - ox, 35, -25
    // - oz).
    float at(float dx, float dy, float dz, int k = 3) const
    {
        return noise_get(n.get(), 10.0f * (float)k + 5.0f - ox + dx, 10.0f * (float)k + 5.0f + dy,
                         -10.0f * (float)k + 5.0f - oz + dz);
    }
};

cell_grid_t grid_of(const char *distance, const char *ret)
{
    const uint64_t seed = 555;
    cell_grid_t g;
    g.n = make(std::string(R"({"noise_type":"Cellular","frequency":0.1,"cellular_jitter":0,"cellular_distance":")") +
                   distance + R"(","cellular_return":")" + ret + "\"}",
               seed);
    // Must use the seed given to make, or the computed centres would miss the real ones.
    offsets_of(seed, &g.ox, &g.oz);
    return g;
}

TEST(NoiseCellular, DistanceIsLowestAtTheFeaturePoint)
{
    for (const char *distance : {"Euclidean", "EuclideanSq", "Manhattan", "Hybrid"}) {
        cell_grid_t g = grid_of(distance, "Distance");
        ASSERT_NE(g.n, nullptr);
        for (int k = -2; k <= 2; k++) {
            // A raw distance of zero maps to -1. The small tolerance absorbs rounding from
            // subtracting the shift, which the channel adds back.
            EXPECT_NEAR(g.at(0, 0, 0, k), -1.0f, 2e-3f) << distance;
            // 3 world units are 0.3 of a cell, less than half way to the next centre, so the same
            // feature point is still the nearest.
            EXPECT_GT(g.at(3.0f, 0, 0, k), g.at(0, 0, 0, k) + 0.05f) << distance;
        }
    }
}

// Offsets of 2 world cells (0.2 of a lattice cell) along an axis and along a
// diagonal of the same Euclidean length, and the same along the axis twice as
// far; the feature point's own cell stays the nearest throughout.
struct shape_t {
    double axis, diagonal, axis_far;
};

shape_t shape_of(const char *distance)
{
    cell_grid_t g = grid_of(distance, "Distance");
    float r = 2.0f, d = r / std::sqrt(3.0f);
    // Adding 1 undoes the mapping of distance zero to -1. Callers compare ratios, so any remaining
    // scale factor cancels out. The diagonal step d = 2 / sqrt(3) on three axes has Euclidean
    // length 2, and the far point at 4 units is 0.4 of a cell, still short of the boundary.
    return {g.at(r, 0, 0) + 1.0, g.at(d, d, d) + 1.0, g.at(2 * r, 0, 0) + 1.0};
}

TEST(NoiseCellular, DistanceFunctionsMeasureAsNamed)
{
    shape_t e = shape_of("Euclidean");
    EXPECT_NEAR(e.diagonal / e.axis, 1.0, 0.01);
    EXPECT_NEAR(e.axis_far / e.axis, 2.0, 0.01);
    shape_t sq = shape_of("EuclideanSq");
    EXPECT_NEAR(sq.diagonal / sq.axis, 1.0, 0.02);
    // Doubling the offset quadruples a squared distance.
    EXPECT_NEAR(sq.axis_far / sq.axis, 4.0, 0.04);
    shape_t m = shape_of("Manhattan");
    // On the diagonal the Manhattan sum is 3 * 2 / sqrt(3) = 2 * sqrt(3), against 2 along the
    // axis.
    EXPECT_NEAR(m.diagonal / m.axis, std::sqrt(3.0), 0.02);
    EXPECT_NEAR(m.axis_far / m.axis, 2.0, 0.01);
    // Hybrid: Manhattan plus squared Euclidean, r = 0.2 lattice cells.
    shape_t h = shape_of("Hybrid");
    // The diagonal gives (0.346 + 0.04) / 0.24, about 1.61, and the doubled axis offset gives 0.56
    // / 0.24, about 2.33. Neither matches the pure Manhattan or Euclidean ratios.
    EXPECT_NEAR(h.diagonal / h.axis, (std::sqrt(3.0) * 0.2 + 0.04) / (0.2 + 0.04), 0.02);
    EXPECT_NEAR(h.axis_far / h.axis, (0.4 + 0.16) / (0.2 + 0.04), 0.02);
}

// Manhattan and hybrid distances reach further than the Euclidean ones, so a
// search of the neighbour cells alone misses the nearest points now and then
// and the field jumps where a lattice face is crossed.
TEST(NoiseCellular, FarReachingDistancesStayContinuousAcrossCellFaces)
{
    const uint64_t seed = 321;
    float ox, oz;
    offsets_of(seed, &ox, &oz);
    for (const char *distance : {"Manhattan", "Hybrid", "Euclidean"}) {
        noise_ptr_t n = make(std::string(R"({"noise_type":"Cellular","frequency":0.1,"cellular_return":"Distance2",)") +
                                 R"("cellular_distance":")" + distance + "\"}",
                             seed);
        ASSERT_NE(n, nullptr);
        points_t p = scatter(20000, 2000, 8);
        float worst = 0;
        for (size_t i = 0; i < p.x.size(); i++) {
            // World x on a lattice face: (x + ox) * 0.1 is a whole number.
            float face = 10.0f * std::round(p.x[i] * 0.1f) - ox;
            // The two samples lie 0.1 world units apart, which is 0.01 of a cell, one on each side
            // of the face. A continuous field hardly changes over that step, so a larger
            // difference means the two cells searched different neighbours.
            float a = noise_get(n.get(), face - 0.05f, p.y[i], p.z[i]);
            float b = noise_get(n.get(), face + 0.05f, p.y[i], p.z[i]);
            worst = std::max(worst, std::fabs(a - b));
        }
        EXPECT_LT(worst, 0.03f) << distance;
    }
}

TEST(NoiseCellular, ReturnTypesCombineTheTwoNearestDistances)
{
    const uint64_t seed = 9001;
    // The text stops inside the open quote of the last value; each line below adds the name and
    // closes it. The shared seed and frequency give the six channels the same feature points.
    const char *base = R"({"noise_type":"Cellular","frequency":0.07,"cellular_distance":"Euclidean","cellular_return":")";
    noise_ptr_t d1 = make(std::string(base) + "Distance\"}", seed);
    noise_ptr_t d2 = make(std::string(base) + "Distance2\"}", seed);
    noise_ptr_t add = make(std::string(base) + "Distance2Add\"}", seed);
    noise_ptr_t sub = make(std::string(base) + "Distance2Sub\"}", seed);
    noise_ptr_t mul = make(std::string(base) + "Distance2Mul\"}", seed);
    noise_ptr_t div = make(std::string(base) + "Distance2Div\"}", seed);
    points_t p = scatter(3000, 4000, 7);
    for (size_t i = 0; i < p.x.size(); i++) {
        float x = p.x[i], y = p.y[i], z = p.z[i];
        // Adding 1 recovers the scaled nearest and second nearest distances, so b may not be below
        // a.
        double a = noise_get(d1.get(), x, y, z) + 1.0, b = noise_get(d2.get(), x, y, z) + 1.0;
        ASSERT_GE(b, a);
        // With a = 0.4 and b = 0.8 the four results are -0.4 for the sum, -0.6 for the difference,
        // -0.84 for the product and 0 for the quotient.
        EXPECT_NEAR(noise_get(add.get(), x, y, z), (a + b) / 2 - 1, 1e-5);
        EXPECT_NEAR(noise_get(sub.get(), x, y, z), (b - a) - 1, 1e-5);
        EXPECT_NEAR(noise_get(mul.get(), x, y, z), a * b / 2 - 1, 1e-5);
        EXPECT_NEAR(noise_get(div.get(), x, y, z), 2 * a / b - 1, 1e-5);
    }
}

TEST(NoiseCellular, CellValueIsConstantAroundTheFeaturePointAndVariesBetweenCells)
{
    cell_grid_t g = grid_of("Euclidean", "CellValue");
    std::vector<float> values;
    for (int k = -20; k <= 20; k++) {
        float v = g.at(0, 0, 0, k);
        // The largest offset is 0.3 of a cell on an axis, under the half cell that would reach a
        // neighbour, so the same feature point must answer with exactly the same value.
        for (float d : {-2.0f, 1.5f, 3.0f}) {
            EXPECT_EQ(g.at(d, 0, 0, k), v);
            EXPECT_EQ(g.at(0, d, -d, k), v);
        }
        values.push_back(v);
    }
    // std::unique removes adjacent duplicates, so the values have to be sorted first. All 41 cells
    // must then remain distinct, and the ends of the sorted list show the spread.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()) - values.begin(), (long)values.size());
    EXPECT_LT(values.front(), -0.5f);
    EXPECT_GT(values.back(), 0.5f);
}

TEST(NoiseCellular, JitterMovesFeaturePointsOffTheCellCentres)
{
    const uint64_t seed = 555;
    noise_ptr_t jittered = make(R"({"noise_type":"Cellular","frequency":0.1,"cellular_distance":"Euclidean"})", seed);
    cell_grid_t still = grid_of("Euclidean", "Distance");
    float ox, oz;
    offsets_of(seed, &ox, &oz);
    int away = 0;
    for (int k = -20; k <= 20; k++) {
        float c = 10.0f * (float)k + 5.0f;
        // Samples the unjittered centre of cell (k, k, -k), since -c + 10 equals -10k + 5. A
        // reading above -0.9 means the feature point has moved away from there.
        away += noise_get(jittered.get(), c - ox, c, -c + 10.0f - oz) > -0.9f;
    }
    // Of the 41 cells, up to five may have a jittered point that still lands close to the centre.
    EXPECT_GT(away, 35);
    // Without jitter the pattern repeats cell by cell: cell corners are all
    // equally far from their nearest centres.
    float corner = still.at(5, 5, 5, 0);
    for (int k = -5; k <= 5; k++)
        EXPECT_NEAR(still.at(5, 5, 5, k), corner, 2e-3f);
}

} // namespace

// ------------------------------------------------------------ gathered cells

TEST(NoiseColumnCells, GatheredCellsEqualTheWholeColumnAndSingleSamples)
{
    noise_ptr_t plain = make(R"({"noise_type": "OpenSimplex2", "frequency": 0.018})", 77);
    noise_ptr_t layered = make(R"({"noise_type": "OpenSimplex2", "frequency": 0.009, "fractal_type": "FBm",
                                   "octaves": 2})", 77);
    // Members are in the order x, z, y0, matching the column calls. The rows include negative
    // positions, values beside multiples of 64, and a start at -2^23, where adding 0 to 63 is
    // still exact in a float.
    const struct {
        float x, z, y0;
    } columns[] = {{0, 0, 0},       {63, 63, 0},     {-1, -1, -64},  {-64, 63, -1},
                   {64, -65, 63},   {-4097, 12, 192}, {1.0e6f, -1.0e6f, -8388608.0f}};
    // Bit k selects the cell at y0 + k. The masks cover no cells, the first and last alone, both
    // ends, all 64, one short run and scattered groups.
    const uint64_t masks[] = {0, 1, 1ull << 63, 0xffffffffffffffffull, 0x8000000000000001ull,
                              0x00000000000001feull, 0xf0f0f0f00f0f0f0full, 0x0123456789abcdefull};
    for (const noise_t *n : {plain.get(), layered.get()})
        for (const auto &c : columns) {
            float whole[64];
            noise_get_column(n, c.x, c.z, c.y0, 64, whole);
            for (uint64_t mask : masks) {
                float got[64];
                for (float &v : got)
                    v = 7.0f; // cells outside the mask stay as they were
                noise_get_column_cells(n, c.x, c.z, c.y0, mask, got);
                for (uint32_t k = 0; k < 64; k++) {
                    if ((mask >> k) & 1) {
                        // Demands bit equality, stricter than the float tolerance used for planes
                        // and batches, so the gathered path, the whole column and the single
                        // sample have to round alike.
                        EXPECT_EQ(got[k], whole[k]) << c.x << ", " << c.y0 << " + " << k << ", " << c.z;
                        EXPECT_EQ(got[k], noise_get(n, c.x, c.y0 + (float)k, c.z)) << c.x << ", " << k << ", " << c.z;
                    } else {
                        EXPECT_EQ(got[k], 7.0f) << "cell " << k << " outside mask " << std::hex << mask;
                    }
                }
            }
        }
    float untouched[64];
    for (float &v : untouched)
        v = 3.0f;
    // A null channel still honours the mask: 0x5 selects cells 0 and 2, which become zero, while
    // cell 1 keeps its 3.
    noise_get_column_cells(nullptr, 0, 0, 0, 0x5ull, untouched);
    EXPECT_EQ(untouched[0], 0.0f);
    EXPECT_EQ(untouched[1], 3.0f);
    EXPECT_EQ(untouched[2], 0.0f);
}
