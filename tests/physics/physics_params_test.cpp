// Physics parameters: defaults and clamps of a dimension's `physics` object,
// region copies with the sampled field, ambient conditions at any height and
// depth, phases and vapour pressure under pressure, and the glow bands.
#include "physics/physics_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"
#include "world/worlds.h"

namespace {

// Strings are interned before the event system starts, and the two shut down in the reverse order.
// The environment serves all tests of the program, while the block registry is set up only by the
// test that needs it.
class environment_t : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
    }
    void TearDown() override
    {
        events_shutdown();
        intern_shutdown();
    }
};

testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new environment_t);

// A dimension record over a parsed "dimension.json".
struct dimension_doc_t {
    // The record points into this document through root, physics and ambience. The object must
    // outlive every use of the record and must not be copied, or the copy would still point at the
    // old document.
    json_doc_t doc;
    world_dimension_t record{};

    explicit dimension_doc_t(const std::string &text, int64_t base_y = 0)
    {
        // A constructor cannot use ASSERT, which returns from the function. A text that does not
        // parse is therefore reported here and the setup goes on.
        EXPECT_TRUE(json_parse(&doc, text.data(), text.size(), nullptr, nullptr)) << text;
        record.root = &doc;
        record.base_y = base_y;
        record.physics = json_member(&doc, "physics");
        record.ambience = json_member(&doc, "ambience");
    }
};

// The argument is pasted into the JSON as the value of the physics key, so it has to be a complete
// JSON value. Passing something other than an object is allowed and tests the fallback.
physics_params_t params_of(const std::string &physics, int64_t base_y = 0)
{
    dimension_doc_t d("{\"physics\": " + physics + "}", base_y);
    physics_params_t p;
    memset(&p, 0x5a, sizeof p); // every field must be written
    physics_params_from_dimension(&d.record, &p);
    return p;
}

// Reads with a null record, which yields the built-in defaults and a base_y of 0.
physics_params_t defaults()
{
    physics_params_t p;
    physics_params_from_dimension(nullptr, &p);
    return p;
}

TEST(PhysicsParams, DefaultsOfTheTable)
{
    physics_params_t p = defaults();
    EXPECT_FLOAT_EQ(p.gravity, 9.81f);
    EXPECT_FLOAT_EQ(p.terminal_fall, 40.0f);
    EXPECT_FLOAT_EQ(p.temperature, 288.15f);
    EXPECT_EQ(p.temperature_gradient, 0.0f);
    EXPECT_FLOAT_EQ(p.pressure, 100000.0f);
    EXPECT_FLOAT_EQ(p.blackbody_min_temperature, 800.0f);
    EXPECT_EQ(p.overflow_budget_us, 0u);
    // The -1 is a marker apart from 0: a given 0 is kept as a real coefficient, while any negative
    // input is brought to -1.
    EXPECT_FLOAT_EQ(p.sky_convective_coefficient, -1.0f);
    EXPECT_FLOAT_EQ(p.liquid_convective_coefficient, 500.0f);
    EXPECT_FLOAT_EQ(p.sky_radiation, 0.5f);
    EXPECT_FLOAT_EQ(p.ambient_coupling, 0.2f);
    EXPECT_FLOAT_EQ(p.thermal_length, 0.1f);
    EXPECT_FLOAT_EQ(p.energy_efficiency, 0.99f);
    EXPECT_FLOAT_EQ(p.bulk_flow_reach, 6.0f);
    // The smallest 32-bit value, so no cell can lie below it unless the dimension sets a limit.
    EXPECT_EQ(p.atmosphere_min_y, INT32_MIN);
    EXPECT_FLOAT_EQ(p.fire_min_oxygen, 0.15f);
    EXPECT_FLOAT_EQ(p.fire_oxygen_keep, 0.7f);
    EXPECT_EQ(p.fire_spread_every, 8);
    EXPECT_FLOAT_EQ(p.fire_certain_margin, 0.5f);
    EXPECT_FLOAT_EQ(p.gas_updraft, 10.0f);
    EXPECT_EQ(p.random_tick_frequency, 3);
    EXPECT_FLOAT_EQ(p.diurnal_gain, 0.0133f);
    EXPECT_FLOAT_EQ(p.burst_time, 2.0f);
    EXPECT_FLOAT_EQ(p.wall_leak, 0.05f);
    EXPECT_FLOAT_EQ(p.blast_kinetic, 0.3f);
    EXPECT_EQ(p.base_y, 0);
    EXPECT_EQ(p.field_fn, nullptr);
    EXPECT_EQ(p.season, nullptr);

    // Without a physics object: exactly the defaults, with base_y taken.
    dimension_doc_t bare("{\"physics\": 5}", -40);
    physics_params_t q;
    memset(&q, 0x5a, sizeof q);
    physics_params_from_dimension(&bare.record, &q);
    physics_params_t expected = defaults();
    expected.base_y = -40;
    // The comparison covers padding bytes too, so the reader has to set every byte of the struct.
    // Filling q with a pattern first makes any byte left alone show up.
    EXPECT_EQ(memcmp(&q, &expected, sizeof q), 0);
    // A null output must simply be accepted; the check is that this call returns.
    physics_params_from_dimension(&bare.record, nullptr);
}

TEST(PhysicsParams, KeysAreClampedOnRead)
{
    // Bad values go one of two ways: to the default, as with terminal_fall 0 giving 40, or to the
    // nearest bound, as with energy_efficiency 1.5 giving 1. A string for a number counts as
    // absent. Without a key of its own, gas_condense_mixing follows the clamped gas_mixing, so 2
    // gives 2 and -3 gives 0.
    struct {
        const char *physics;
        // A pointer to a member lets one table check different fields. This table takes float
        // fields only, so the integer ones have their own below.
        float physics_params_t::*field;
        float expected;
    } cases[] = {
        {"{\"terminal_fall\": 0}", &physics_params_t::terminal_fall, 40.0f},
        {"{\"terminal_fall\": 12}", &physics_params_t::terminal_fall, 12.0f},
        {"{\"thermal_length\": -1}", &physics_params_t::thermal_length, 0.1f},
        {"{\"fire_certain_margin\": 0}", &physics_params_t::fire_certain_margin, 0.01f},
        {"{\"sky_convective_coefficient\": -5}", &physics_params_t::sky_convective_coefficient, -1.0f},
        {"{\"sky_convective_coefficient\": 0}", &physics_params_t::sky_convective_coefficient, 0.0f},
        {"{\"liquid_convective_coefficient\": -5}", &physics_params_t::liquid_convective_coefficient, 0.0f},
        {"{\"energy_efficiency\": 1.5}", &physics_params_t::energy_efficiency, 1.0f},
        {"{\"energy_efficiency\": -1}", &physics_params_t::energy_efficiency, 0.0f},
        {"{\"fire_gain\": 0}", &physics_params_t::fire_gain, 1.0f},
        {"{\"ambient_field_gain\": -2}", &physics_params_t::ambient_field_gain, 1.0f},
        {"{\"blast_kinetic\": 3}", &physics_params_t::blast_kinetic, 1.0f},
        {"{\"fire_gas_share\": -0.5}", &physics_params_t::fire_gas_share, 0.0f},
        {"{\"gas_updraft\": -1}", &physics_params_t::gas_updraft, 0.0f},
        {"{\"wall_leak\": -1}", &physics_params_t::wall_leak, 0.0f},
        {"{\"gravity\": \"9\"}", &physics_params_t::gravity, 9.81f},
        {"{\"gravity\": -3.5}", &physics_params_t::gravity, -3.5f},
        {"{\"gravity\": 1e300}", &physics_params_t::gravity, 3.40282347e38f},
        {"{\"temperature\": 18446744073709551615}", &physics_params_t::temperature, 1.8446744e19f},
        {"{\"gas_mixing\": 2}", &physics_params_t::gas_condense_mixing, 2.0f},
        {"{\"gas_mixing\": -3}", &physics_params_t::gas_mixing, 0.0f},
        {"{\"gas_mixing\": -3}", &physics_params_t::gas_condense_mixing, 0.0f},
        {"{\"gas_mixing\": 2, \"gas_condense_mixing\": 0.5}", &physics_params_t::gas_condense_mixing, 0.5f},
        {"{\"gas_mixing\": 2, \"gas_condense_mixing\": -1}", &physics_params_t::gas_condense_mixing, 0.0f},
        {"{\"diurnal_depth\": -1}", &physics_params_t::diurnal_depth, 0.0f},
    };
    for (const auto &c : cases) {
        physics_params_t p = params_of(c.physics);
        EXPECT_FLOAT_EQ(p.*c.field, c.expected) << c.physics;
    }
    // Fractions are cut toward zero, so -12.9 becomes -12 and not -13. The range applies as well:
    // 0.5 ends at 1, 5000 at 1000, and the tick count stays within 0 to 255. Heights of 1e12 stop
    // at the ends of the 32-bit range instead of wrapping.
    struct {
        const char *physics;
        int32_t every;
        uint8_t ticks;
        int32_t min_y;
    } integers[] = {
        {"{\"fire_spread_every\": 0.5, \"random_tick_frequency\": 300, \"atmosphere_min_y\": 12.9}", 1, 255, 12},
        {"{\"fire_spread_every\": 5000, \"random_tick_frequency\": -1, \"atmosphere_min_y\": -12.9}", 1000, 0, -12},
        {"{\"fire_spread_every\": 7.9, \"random_tick_frequency\": 4.9, \"atmosphere_min_y\": \"high\"}", 7, 4,
         INT32_MIN},
        {"{\"atmosphere_min_y\": 1e12}", 8, 3, INT32_MAX},
        {"{\"atmosphere_min_y\": -1e12}", 8, 3, INT32_MIN},
    };
    for (const auto &c : integers) {
        physics_params_t p = params_of(c.physics);
        EXPECT_EQ(p.fire_spread_every, c.every) << c.physics;
        EXPECT_EQ(p.random_tick_frequency, c.ticks) << c.physics;
        EXPECT_EQ(p.atmosphere_min_y, c.min_y) << c.physics;
    }
}

// Counts its calls through the user pointer. It is linear in x and z, so bilinear interpolation
// between corners gives the same values up to rounding.
float field_at(void *user, int32_t x, int32_t z)
{
    ++*(int *)user;
    return (float)x * 0.5f + (float)z * 0.25f;
}

TEST(PhysicsParams, RegionCopiesSampleTheFieldAtTheirCorners)
{
    int calls = 0;
    physics_params_t src = defaults();
    src.field_fn = field_at;
    src.field_user = &calls;
    physics_params_t region;
    // Chunk (2, -1) starts at x = 2 × 64 = 128 and z = -64. The field is sampled at the four
    // corners only, so the callback runs four times however many cells are read later.
    phys_chunk_params(&src, 2, -1, &region);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(region.field_x, 128);
    EXPECT_EQ(region.field_z, -64);
    EXPECT_EQ(region.field_size, 64);
    // The corners are stored with x running first: 48 at (128, -64), 80 at (192, -64), 64 at (128,
    // 0) and 96 at (192, 0). The far corners belong to the next chunk, so neighbouring regions
    // meet without a step.
    EXPECT_FLOAT_EQ(region.field_corners[0], 128 * 0.5f - 64 * 0.25f);
    EXPECT_FLOAT_EQ(region.field_corners[1], 192 * 0.5f - 64 * 0.25f);
    EXPECT_FLOAT_EQ(region.field_corners[2], 128 * 0.5f + 0 * 0.25f);
    EXPECT_FLOAT_EQ(region.field_corners[3], 192 * 0.5f);
    // The copy keeps every callback and user pointer.
    EXPECT_EQ(region.field_fn, src.field_fn);
    EXPECT_EQ(region.field_user, src.field_user);

    // Inside the region the field is interpolated bilinearly (it is linear here).
    struct {
        int32_t x, z;
    } cells[] = {{128, -64}, {160, -32}, {191, -1}, {130, -50}};
    for (const auto &c : cells) {
        float t;
        physics_ambient(&region, c.x, 0, c.z, &t, nullptr);
        // At (160, -32), the middle of the region, the field is 80 − 8 = 72, so 360.15 K is
        // expected.
        EXPECT_NEAR(t, 288.15f + field_at(&calls, c.x, c.z), 1e-3) << c.x << "," << c.z;
    }
    float corner;
    physics_ambient(&region, 128, 0, -64, &corner, nullptr);
    // Exact equality is asked for at the corner, where interpolation must not add any rounding
    // error.
    EXPECT_EQ(corner, region.temperature + region.field_corners[0]);

    // The expected values above also called field_at, so the count has to start again.
    calls = 0;
    physics_params_t column;
    physics_params_at(&src, 10, 20, &column);
    EXPECT_EQ(calls, 1);
    // A size of 0 means a single sample: the value in corner 0 then holds for every position. Here
    // it is 10 × 0.5 + 20 × 0.25 = 10.
    EXPECT_EQ(column.field_size, 0);
    EXPECT_FLOAT_EQ(column.field_corners[0], 10.0f);
    // In place, and without a size: one sample.
    physics_params_at_region(&column, 4, 8, 0, &column);
    EXPECT_EQ(calls, 2);
    EXPECT_FLOAT_EQ(column.field_corners[0], 4.0f);

    // Without a field callback the single value is 0.
    physics_params_t plain = defaults();
    // A leftover value shows that the corner is really reset when there is no callback, again with
    // the record copied onto itself.
    plain.field_corners[0] = 9.0f;
    phys_chunk_params(&plain, 1, 1, &plain);
    EXPECT_EQ(plain.field_size, 0);
    EXPECT_EQ(plain.field_corners[0], 0.0f);
}

// A flat surface at y = 10 for every column, so expected depths can be worked out by hand.
float surface_at_ten(void *, int32_t, int32_t)
{
    return 10.0f;
}

TEST(PhysicsParams, AmbientTemperatureAndPressureAtAnyHeight)
{
    physics_params_t p = params_of("{\"temperature\": 280, \"temperature_gradient\": 0.02, \"pressure\": 101325,"
                                   " \"pressure_gradient\": 12}",
                                   64);
    // Both values are base plus gradient × (base_y − y). At -936 that is 1000 cells of depth: 280
    // + 20 K and 101325 + 12000 Pa. At INT32_MIN the depth is 2147483712, which does not fit 32
    // bits, so the subtraction must be done in a wider type.
    struct {
        int32_t y;
        float t, pressure;
    } cases[] = {
        {64, 280.0f, 101325.0f},
        {-936, 300.0f, 113325.0f},     // 1000 cells below base_y
        {1064, 260.0f, 89325.0f},      // 1000 cells above
        {INT32_MIN, 280.0f + 0.02f * (64.0f + 2147483648.0f), 101325.0f + 12.0f * (64.0f + 2147483648.0f)},
    };
    for (const auto &c : cases) {
        float t = 0, pr = 0;
        physics_ambient(&p, 0, c.y, 0, &t, &pr);
        // The tolerance grows with the value, because at the extreme depth the readings run into
        // the billions and a float cannot hold single units.
        EXPECT_NEAR(t, c.t, std::fabs(c.t) * 1e-5f) << c.y;
        EXPECT_NEAR(pr, c.pressure, std::fabs(c.pressure) * 1e-5f) << c.y;
    }
    float untouched = 5.0f;
    // Without parameters the outputs keep what they held, so a caller has to give them a value
    // beforehand.
    physics_ambient(nullptr, 0, 0, 0, &untouched, &untouched);
    EXPECT_EQ(untouched, 5.0f);
    physics_ambient(&p, 0, 0, 0, nullptr, nullptr);
}

TEST(PhysicsParams, DiurnalSwingFadesBelowTheSurface)
{
    physics_params_t p = params_of("{\"temperature\": 280, \"diurnal_depth\": 2}");
    p.diurnal_k = 6.0f;
    p.surface_fn = surface_at_ten;
    // At or above the surface the whole swing of 6 K applies. Below it the swing shrinks by
    // exp(−depth / 2): two cells down leaves exp(−1), ten cells down leaves exp(−5).
    struct {
        int32_t y;
        float t;
    } cases[] = {{12, 286.0f}, {10, 286.0f}, {8, 280.0f + 6.0f * std::exp(-1.0f)}, {0, 280.0f + 6.0f * std::exp(-5.0f)}};
    for (const auto &c : cases) {
        float t;
        physics_ambient(&p, 3, c.y, 4, &t, nullptr);
        EXPECT_NEAR(t, c.t, 1e-4) << c.y;
    }
    // With the swing folded into the temperature (depth 0), or no surface, it applies everywhere.
    p.diurnal_depth = 0.0f;
    float t;
    physics_ambient(&p, 3, 0, 4, &t, nullptr);
    EXPECT_FLOAT_EQ(t, 286.0f);
    p.diurnal_depth = 2.0f;
    p.surface_fn = nullptr;
    physics_ambient(&p, 3, 0, 4, &t, nullptr);
    EXPECT_FLOAT_EQ(t, 286.0f);
}

// The inline reading takes a short way for most records; whatever the record
// holds, it must give the full reading's bits.
TEST(PhysicsParams, AmbientReadingsMatchTheFullFormBitForBit)
{
    int calls = 0;
    // Uneven numbers are used so that nearly every step rounds. With round values a different
    // order of additions could still give equal bits.
    physics_params_t plain = params_of("{\"temperature\": 281.3, \"temperature_gradient\": 0.0173,"
                                       " \"pressure\": 99870, \"pressure_gradient\": 11.7}",
                                       -37);
    plain.field_corners[0] = 1.37f;
    // The records build on each other step by step: each copy changes little from the one before,
    // so the index printed on a failure points at the feature that breaks the match.
    physics_params_t swing_unscaled = plain; // a swing without a surface applies as it is
    swing_unscaled.diurnal_k = 3.3f;
    physics_params_t swing_flat = swing_unscaled; // depth 0: the same
    swing_flat.surface_fn = surface_at_ten;
    swing_flat.diurnal_depth = 0.0f;
    physics_params_t swing_deep = swing_flat; // fading below the surface
    swing_deep.diurnal_depth = 2.5f;
    physics_params_t field = plain;
    field.field_fn = field_at;
    field.field_user = &calls;
    physics_params_t region;
    phys_chunk_params(&field, 2, -1, &region);
    // Combines the interpolated field with a negative swing and fading, the record with the most
    // terms to add up.
    physics_params_t region_swing = region;
    region_swing.diurnal_k = -2.1f;
    region_swing.surface_fn = surface_at_ten;
    region_swing.diurnal_depth = 1.5f;
    const physics_params_t *records[] = {&plain, &swing_unscaled, &swing_flat, &swing_deep, &region, &region_swing};
    // The heights crowd around base_y = -37, where the depth changes sign, and around the surface
    // at 10, where fading starts. The two ends of the range test for overflow.
    const int32_t heights[] = {INT32_MIN, -100000, -38, -37, -36, 0, 8, 9, 10, 11, 63, 1000003, INT32_MAX};
    // The last column lies outside the region record, which covers x 128 to 191 and z -64 to -1.
    // Both readings must agree there as well.
    const int32_t columns[][2] = {{128, -64}, {150, -20}, {191, -1}, {-5, 7}};
    for (size_t r = 0; r < sizeof records / sizeof records[0]; r++)
        for (int32_t y : heights)
            for (const auto &col : columns) {
                float t = 0.0f, pr = 0.0f, t_full = 0.0f, pr_full = 0.0f;
                physics_ambient(records[r], col[0], y, col[1], &t, &pr);
                phys_ambient_full(records[r], col[0], y, col[1], &t_full, &pr_full);
                // Bytes are compared and not values, since 0 and -0 are equal as floats but differ
                // in their bits.
                EXPECT_EQ(memcmp(&t, &t_full, sizeof t), 0) << r << " y " << y << " x " << col[0] << ": " << t;
                EXPECT_EQ(memcmp(&pr, &pr_full, sizeof pr), 0) << r << " y " << y << " x " << col[0] << ": " << pr;
                // Either output alone gives the same bits.
                float t_only = 0.0f, pr_only = 0.0f;
                // Asking for one output may take another path through the code, and that path must
                // not change the rounding.
                physics_ambient(records[r], col[0], y, col[1], &t_only, nullptr);
                physics_ambient(records[r], col[0], y, col[1], nullptr, &pr_only);
                EXPECT_EQ(memcmp(&t_only, &t_full, sizeof t), 0) << r << " y " << y;
                EXPECT_EQ(memcmp(&pr_only, &pr_full, sizeof pr), 0) << r << " y " << y;
                // The column read once, then the height.
                physics_ambient_column_t column;
                // The column holds what depends on x and z, so one reading serves any number of
                // heights.
                physics_ambient_column_read(records[r], col[0], col[1], &column);
                float t_col = 0.0f, pr_col = 0.0f;
                physics_ambient_in_column(records[r], &column, y, &t_col, &pr_col);
                EXPECT_EQ(memcmp(&t_col, &t_full, sizeof t), 0) << r << " y " << y << " x " << col[0] << ": " << t_col;
                EXPECT_EQ(memcmp(&pr_col, &pr_full, sizeof pr), 0) << r << " y " << y << " x " << col[0];
            }
    // A column of readings, across the surface and across the wrap at the
    // top of the range, gives each cell's own bits, with and without a swing.
    const int32_t starts[] = {-70, -5, INT32_MAX - 40};
    for (size_t r = 0; r < sizeof records / sizeof records[0]; r++)
        for (int32_t y0 : starts)
            for (const auto &col : columns) {
                float t[80], pr[80];
                physics_ambient_column(records[r], col[0], y0, col[1], 80, t, pr);
                for (uint32_t i = 0; i < 80; i++) {
                    // The addition is done unsigned because signed overflow is undefined, while
                    // the unsigned sum wraps as the column reading is expected to.
                    const int32_t y = (int32_t)((uint32_t)y0 + i);
                    float t_full = 0.0f, pr_full = 0.0f;
                    phys_ambient_full(records[r], col[0], y, col[1], &t_full, &pr_full);
                    EXPECT_EQ(memcmp(&t[i], &t_full, sizeof t_full), 0) << r << " y " << y << ": " << t[i];
                    EXPECT_EQ(memcmp(&pr[i], &pr_full, sizeof pr_full), 0) << r << " y " << y << ": " << pr[i];
                }
            }
}

// Zeroes the whole definition and sets only what the phase rules read. A melting or boiling point
// of 0 or less means that the matter has no such point.
block_def_t matter(float melting, float boiling, uint32_t kind = BLOCK_KIND_STRATA, uint8_t properties = 1)
{
    block_def_t def;
    memset(&def, 0, sizeof def);
    def.kind = kind;
    def.has_properties = properties;
    def.melting_point = melting;
    def.boiling_point = boiling;
    return def;
}

TEST(PhysicsParams, PhaseUnderPressure)
{
    block_def_t water = matter(273.15f, 373.15f);
    float tm, tb;
    phys_transition_points(&water, 101325.0f, &tm, &tb);
    EXPECT_FLOAT_EQ(tm, 273.15f);
    EXPECT_FLOAT_EQ(tb, 373.15f);
    // A hundredth of the standard pressure lowers the boiling point: ln(100) × 0.0945 is about
    // 0.435, and 373.15 / 1.435 is about 260 K.
    phys_transition_points(&water, 1013.25f, nullptr, &tb);
    EXPECT_NEAR(tb, 260.0f, 0.05f);
    EXPECT_NEAR(tb, 373.15 / (1 + std::log(100.0) * 0.0945), 1e-3);
    phys_transition_points(nullptr, 1.0f, &tm, &tb);
    // Without a definition the points lie beyond any real temperature, so plain comparisons
    // against them find no transition.
    EXPECT_EQ(tm, -1e30f);
    EXPECT_EQ(tb, 1e30f);

    block_def_t modeled = matter(273.15f, 373.15f, BLOCK_KIND_MODELED);
    block_def_t void_kind = matter(273.15f, 373.15f, BLOCK_KIND_VOID);
    block_def_t inert = matter(0.0f, -1.0f);
    block_def_t no_material = matter(273.15f, 373.15f, BLOCK_KIND_STRATA, 0);
    block_def_t gas_only = matter(0.0f, 90.0f);
    // Changes need a temperature strictly past the point for boiling, while melting starts right
    // at it. At 300 kPa water boils near 416 K, so 380 K is still liquid. At 0 Pa the pressure is
    // held at 1, which puts boiling near 179 K, so 300 K is gas. Matter without a melting point is
    // liquid even at 50 K.
    struct {
        const block_def_t *def;
        float t, p;
        uint8_t phase;
    } cases[] = {
        {&water, 250.0f, 101325.0f, 0},
        {&water, 273.15f, 101325.0f, 1}, // at the melting point: liquid
        {&water, 373.15f, 101325.0f, 1}, // at the boiling point: liquid
        {&water, 373.2f, 101325.0f, 2},
        {&water, 300.0f, 1013.25f, 2},   // boils at about 260 K there
        {&water, 380.0f, 300000.0f, 1},
        {&water, 300.0f, 0.0f, 2},       // pressure held at 1 Pa
        {&modeled, 500.0f, 101325.0f, 0},
        {&void_kind, 500.0f, 101325.0f, 0},
        {&inert, 5000.0f, 101325.0f, 0},
        {&no_material, 500.0f, 101325.0f, 0},
        {&gas_only, 50.0f, 101325.0f, 1},
        {&gas_only, 95.0f, 101325.0f, 2},
        {nullptr, 500.0f, 101325.0f, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(physics_phase_for(cases[i].def, cases[i].t, cases[i].p), cases[i].phase) << "case " << i;
    // Zero or negative pressure leaves the water liquid here, where physics_phase_for calls it
    // gas. At a real pressure the two agree again, as the last of the three checks shows.
    EXPECT_EQ(physics_condensed_phase_for(&water, 300.0f, 0.0f), 1);
    EXPECT_EQ(physics_condensed_phase_for(&water, 300.0f, -5.0f), 1);
    EXPECT_EQ(physics_condensed_phase_for(&water, 300.0f, 1013.25f), 2);
}

// The kept points answer as the plain ones to the bit: for every matter and
// pressure, asked again, after other answers took the slots, with either
// output alone, and after a definition changed in place.
TEST(PhysicsParams, KeptTransitionPointsMatchThePlainOnes)
{
    block_def_t defs[] = {matter(273.15f, 373.15f), matter(0.0f, 90.0f),   matter(1473.0f, 2773.0f),
                          matter(60.0f, 0.0f),       matter(0.0f, -1.0f),  matter(273.15f, 373.15f, BLOCK_KIND_STRATA, 0),
                          matter(54.4f, 90.19f)};
    // Includes zero, a negative pressure and 0.5, all below the 1 Pa floor, so the kept answers
    // must treat them as the plain function does.
    const float pressures[] = {101325.0f, 0.0f, -3.0f, 1.0f, 0.5f, 1013.25f, 99871.3f, 3.0e5f, 2.5e7f};
    auto expect_as_plain = [](const block_def_t *def, float p, const char *when) {
        // The kept outputs start from different values than the plain ones, so an output that is
        // never written cannot pass by chance.
        float tm = 0.0f, tb = 0.0f, km = 1.0f, kb = 1.0f;
        phys_transition_points(def, p, &tm, &tb);
        phys_transition_points_kept(def, p, &km, &kb);
        EXPECT_EQ(memcmp(&tm, &km, sizeof tm), 0) << when << " p " << p << ": " << km << " for " << tm;
        EXPECT_EQ(memcmp(&tb, &kb, sizeof tb), 0) << when << " p " << p << ": " << kb << " for " << tb;
        // Asked with one output missing, the kept form must still give the right point and must
        // not store a half-filled answer for later calls.
        float only = 2.0f;
        phys_transition_points_kept(def, p, &only, nullptr);
        EXPECT_EQ(memcmp(&tm, &only, sizeof tm), 0) << when << " p " << p;
        only = 2.0f;
        phys_transition_points_kept(def, p, nullptr, &only);
        EXPECT_EQ(memcmp(&tb, &only, sizeof tb), 0) << when << " p " << p;
        phys_transition_points_kept(def, p, nullptr, nullptr);
    };
    // The first round works the points out and the second may find them kept. Both must give the
    // same bits.
    for (int round = 0; round < 2; round++)
        for (const block_def_t &def : defs)
            for (float p : pressures)
                expect_as_plain(&def, p, round ? "again" : "first");
    // Many pressures of one matter: more than there are slots.
    for (int i = 0; i < 2000; i++)
        expect_as_plain(&defs[0], 500.0f + 97.0f * (float)i, "many");
    for (float p : pressures)
        expect_as_plain(&defs[0], p, "after many");
    // A definition reloaded in place: new points at the same address.
    defs[0].boiling_point = 380.0f;
    defs[0].melting_point = 270.0f;
    for (float p : pressures)
        expect_as_plain(&defs[0], p, "reloaded");
    // Losing its properties changes the answer as well, although the melting and boiling points in
    // the struct are untouched.
    defs[0].has_properties = 0;
    for (float p : pressures)
        expect_as_plain(&defs[0], p, "without properties");
    expect_as_plain(nullptr, 101325.0f, "no definition");
}

TEST(PhysicsParams, VapourPressureInvertsTheBoilingPoint)
{
    block_def_t water = matter(273.15f, 373.15f);
    EXPECT_NEAR(phys_vapour_pressure(&water, 373.15f), 101325.0f, 1.0f);
    // Goes there and back: the boiling point at p is worked out first, and the vapour pressure at
    // that temperature must give p again, within one part in ten thousand.
    for (float p : {1013.25f, 5000.0f, 300000.0f}) {
        float tb;
        phys_transition_points(&water, p, nullptr, &tb);
        EXPECT_NEAR(phys_vapour_pressure(&water, tb), p, p * 1e-4f) << p;
    }
    EXPECT_LT(phys_vapour_pressure(&water, 300.0f), phys_vapour_pressure(&water, 350.0f));
    block_def_t inert = matter(1000.0f, 0.0f);
    EXPECT_EQ(phys_vapour_pressure(&inert, 300.0f), 0.0f);
    // A temperature of zero or less gives 0, as does matter without a boiling point, so callers
    // need no check of their own.
    EXPECT_EQ(phys_vapour_pressure(&water, 0.0f), 0.0f);
    EXPECT_EQ(phys_vapour_pressure(&water, -5.0f), 0.0f);
    EXPECT_EQ(phys_vapour_pressure(nullptr, 300.0f), 0.0f);
}

TEST(PhysicsParams, VapourSurelyBelowNeverHidesAPressureAtOrAboveTheFraction)
{
    // Whenever the quick test says the vapour pressure is below a fraction
    // of the standard pressure, the pressure worked out in full must be; and
    // it must say so well below the fraction, or it saves nothing.
    const block_def_t defs[] = {matter(273.15f, 373.15f), matter(200.0f, 600.0f), matter(50.0f, 79.0f),
                                matter(1473.0f, 2773.0f)};
    for (const block_def_t &def : defs) {
        for (double fraction : {0.125, 0.01, 0.5, 1.0}) {
            // The quick test takes the logarithm of the fraction, so it is worked out once outside
            // the temperature loop.
            const double log_fraction = std::log(fraction);
            uint32_t said = 0;
            // Steps by a constant ratio from 1 K to three times the boiling point, which gives
            // about 14000 samples for water and covers cold and hot ranges equally finely.
            for (float t = 1.0f; t < 3.0f * def.boiling_point; t *= 1.0005f) {
                // A false answer promises nothing and is skipped. Only a true answer is a claim
                // that the full calculation has to confirm.
                if (!phys_vapour_surely_below(&def, t, log_fraction)) continue;
                said++;
                ASSERT_LT(phys_vapour_pressure(&def, t), (float)(fraction * 101325.0))
                    << def.boiling_point << " K, " << fraction << " at " << t;
            }
            // A test that never said yes would pass the loop without checking anything, so a
            // minimum of claims is required.
            EXPECT_GT(said, 100u) << def.boiling_point << " K, " << fraction;
        }
    }
    // Matter without a vapour pressure is always below.
    const block_def_t inert = matter(1000.0f, 0.0f);
    EXPECT_TRUE(phys_vapour_surely_below(&inert, 5000.0f, std::log(0.125)));
    EXPECT_TRUE(phys_vapour_surely_below(nullptr, 300.0f, std::log(0.125)));
    // At 400 K water is above its boiling point, so its vapour pressure exceeds the whole standard
    // pressure. Saying that it is below an eighth would be wrong.
    EXPECT_FALSE(phys_vapour_surely_below(&defs[0], 400.0f, std::log(0.125)));
}

TEST(PhysicsParams, GlowBands)
{
    // Bands are 60 K wide and count from 1 at the lowest glowing temperature: 1400 is 600 K above
    // 800, and 600 / 60 + 1 = 11. Below 800 the band is 0, and a lowest temperature of zero or
    // less turns glowing off.
    struct {
        float t;
        int32_t band;
    } bands[] = {{799.9f, 0}, {800.0f, 1}, {859.9f, 1}, {860.0f, 2}, {919.9f, 2}, {1400.0f, 11}};
    for (const auto &b : bands)
        EXPECT_EQ(phys_glow_band(b.t, 800.0f), b.band) << b.t;
    EXPECT_EQ(phys_glow_band(5000.0f, 0.0f), 0);
    EXPECT_EQ(phys_glow_band(5000.0f, -1.0f), 0);

    // The band already sent is kept until the temperature is 15 K past its edge, so a cell
    // wavering around 860 does not send again and again. From band 1, 870 stays and 875 moves to
    // 2; downward, 786 stays and 784 drops to 0. A larger jump goes straight to the current band,
    // and -1 means that none was sent yet.
    struct {
        float t;
        int32_t sent, broadcast;
    } sends[] = {
        {870.0f, 1, 1}, {875.0f, 1, 2}, {786.0f, 1, 1}, {784.0f, 1, 0}, {810.0f, 0, 0},
        {815.0f, 0, 1}, {850.0f, 2, 2}, {844.0f, 2, 1}, {860.0f, 2, 2}, {810.0f, -1, -1},
        {900.0f, -1, 2}, {1400.0f, 1, 11},
    };
    for (const auto &s : sends)
        EXPECT_EQ(phys_glow_band_broadcast(s.t, 800.0f, s.sent), s.broadcast) << s.t << " sent " << s.sent;
    // With glowing turned off the answer is 0 whatever was sent before, so an old glow gets
    // cleared.
    EXPECT_EQ(phys_glow_band_broadcast(900.0f, 0.0f, 3), 0);
}

TEST(PhysicsParams, NeighboursInPassOrder)
{
    // Faces come in opposite pairs along y, x and z, so index 3 is +x. Code that passes a face by
    // number relies on this order, and reordering the table would turn it to another side without
    // an error.
    const int8_t expected[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
    EXPECT_EQ(memcmp(PHYS_NEIGHBOURS, expected, sizeof expected), 0);
}

// The medium's phase at a cell, from a real block registry.
TEST(PhysicsParams, EmptyPhaseOfTheMedium)
{
    temp_dir_t dir;
    dir.write("ns/blocks/air.json", "{\"properties\": {\"melting_point\": 60, \"boiling_point\": 79}}");
    ASSERT_NE(assets_init(), nullptr);
    // Assets are loaded before the registry is built from them, and the events are flushed after
    // each of the two steps.
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    events_flush();
    ASSERT_TRUE(block_registry_init(registry_set_fixture()));
    events_flush();
    physics_params_t p = params_of("{\"temperature\": 288, \"temperature_gradient\": -0.5}");
    // Medium 0 means that there is none, and the answer is then 0 whatever the temperature.
    EXPECT_EQ(physics_empty_phase(&p, 0, 0, 0), 0); // vacuum world
    p.medium = blocks_id_get("ns:air");
    ASSERT_NE(p.medium, 0);
    EXPECT_EQ(physics_empty_phase(&p, 0, 0, 0), 2);
    // A gradient of -0.5 K per cell below base_y: colder with depth.
    EXPECT_EQ(physics_empty_phase(&p, 0, -420, 0), 1);
    EXPECT_EQ(physics_empty_phase(&p, 0, -500, 0), 0);
    EXPECT_EQ(physics_empty_phase(nullptr, 0, 0, 0), 0);
    // An id without a block definition is answered like a world without a medium.
    p.medium = 999;
    EXPECT_EQ(physics_empty_phase(&p, 0, 0, 0), 0);
    // The registry goes before the assets it was built from, in the reverse order of the setup.
    // Leaving it up would let later tests in this program see these blocks.
    block_registry_shutdown();
    registry_set_fixture_clear();
    assets_shutdown(assets_get());
    events_flush();
}

} // namespace
