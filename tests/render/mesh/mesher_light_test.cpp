// Mesher light: the blackbody ramp under glow thresholds, block luminosity
// driven by logic inputs and paint, status light, flame looks from status
// lists, chunk cells and item stacks; with fixture blocks and statuses loaded
// through the real registries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/item_state.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_light.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// The "#rgb" paint of a block word: bit 42 set, colour in bits 30-41.
uint64_t painted(uint32_t rgb12)
{
    // The cast comes before the shift because the flag ends at bit 42, beyond 32 bits. The mask
    // keeps a colour wider than 12 bits from running into the flag. For 0x4f8 the shifted value is
    // 0x14f8.
    return (uint64_t)(0x1000u | (rgb12 & 0xfffu)) << 30;
}

// The content is loaded once for the suite, and the tests read it through the registries. The glow
// threshold is global state that a test may change, so it is put back after each one.
class MesherLight : public testing::Test {
protected:
    static world_content_t *content;

    static void SetUpTestSuite()
    {
        // Definitions are written to disk first and read by start(), so a new block or status has
        // to be added above that call.
        content = new world_content_t();
        auto b = [](const char *name, const std::string &text) {
            content->write(std::string("base/blocks/") + name + ".json", text);
        };
        auto s = [](const char *name, const std::string &text) {
            content->write(std::string("base/statuses/") + name + ".json", text);
        };
        b("lamp_red", R"({"properties": {"luminosity_intensity": 1, "luminosity_color": "#f00"}})");
        b("lamp_white", R"({"properties": {"luminosity_intensity": 3, "luminosity_color": "#fff"}})");
        b("hot_dull", R"({"properties": {"emissivity": 0.2}})");
        b("fuel", R"({"fire": {"burn_color": [0.2, 0.4, 0.6, 0.5]}})");
        // The gate has four inputs, so its table has 2^4 = 16 entries, and just the last one is 1.
        // With show_inputs the light follows the inputs that are on and not this output, which is
        // why two of four inputs shine although the output is 0.
        b("gate", R"({"properties": {"luminosity_intensity": 0.8, "luminosity_color": "#fff"},
            "electric": {"terminals": [{"name": "p"}, {"name": "g"}, {"name": "a"}, {"name": "b"}, {"name": "c"},
            {"name": "d"}, {"name": "q"}], "element": {"type": "logic", "logic": {"inputs": 4,
            "table": "0000000000000001", "show_inputs": true}}}})");
        // No scale is given here, and the tests expect value 127 to mean level 1. The smoke look
        // sets 64 instead, so value 32 gives it level 0.5.
        s("glowlook", R"({"carry": "none", "merge": "max", "look": {"volume": {"color": [1, 0.5, 0, 1], "light": true}}})");
        s("smokelook", R"({"carry": "none", "merge": "max", "look": {"volume": {"color": [0.3, 0.3, 0.3, 0.5], "scale": 64}}})");
        s("fromref", R"({"carry": "none", "merge": "max", "look": {"volume": {"color": [1, 1, 1, 1], "from_ref": true, "light": true}}})");
        // The value scale of 100 divides the status value, so 50 adds an intensity of 0.5.
        s("lum", R"({"carry": "none", "merge": "max", "modifies": {"luminosity_intensity": {"value_scale": 100},
            "luminosity_color": "#0f0"}})");
        s("signal", R"({"carry": "none", "merge": "max"})");
        content->start();
    }

    static void TearDownTestSuite()
    {
        content->stop();
        delete content;
        content = nullptr;
    }

    // Runs after every test. Without it the negative threshold left by the blackbody test would
    // switch off glow for the tests that follow.
    void TearDown() override { r_mesher_glow_min_set(800.0f); }

    static uint16_t block(const char *name) { return blocks_id_get(name); }
    static uint16_t status(const char *name) { return status_id_find(name); }
};

world_content_t *MesherLight::content = nullptr;

TEST_F(MesherLight, BlackbodyGlowFollowsTheThreshold)
{
    // The first and last colours of the ramp. The value for 1500 K lies two thirds of the way
    // between two inner stops: green 0.45 + 0.2 = 0.65 and blue 0.08 + 0.18 = 0.26.
    const float stop0[3] = {0.55f, 0.05f, 0.0f}, stop4[3] = {1.0f, 0.95f, 0.85f};
    const float mid[3] = {1.0f, 0.45f + 0.30f * 2 / 3, 0.08f + 0.27f * 2 / 3};
    // Right at the threshold the colour is dimmed to a quarter, so red is 0.55 * 0.25 = 0.1375.
    // One kelvin below it there is no glow. A threshold of zero or less turns the glow off, even
    // at 3000 K.
    struct {
        float threshold, kelvin;
        bool glows;
        float want[3];
    } cases[] = {
        {800, 799, false, {}},
        {800, 800, true, {stop0[0] * 0.25f, stop0[1] * 0.25f, 0}},
        {800, 1500, true, {mid[0], mid[1], mid[2]}},
        {800, 3000, true, {stop4[0], stop4[1], stop4[2]}},
        {600, 600, true, {stop0[0] * 0.25f, stop0[1] * 0.25f, 0}}, // below 800 K the ramp holds stop 0
        {0, 3000, false, {}},
        {-5, 3000, false, {}},
    };
    for (const auto &c : cases) {
        r_mesher_glow_min_set(c.threshold);
        // The 7 is a marker. When nothing glows the function must leave the output alone, and the
        // check below expects to find 7 still there.
        float out[3] = {7, 7, 7};
        ASSERT_EQ(ms_blackbody_emission(c.kelvin, out), c.glows) << c.threshold << " K / " << c.kelvin << " K";
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(out[i], c.glows ? c.want[i] : 7.0f, 1e-5) << c.threshold << " / " << c.kelvin << " ch " << i;
    }
}

TEST_F(MesherLight, CellsEmitFromEverySource)
{
    const block_def_t *gate = blocks_def_by_id(block("base:gate"));
    ASSERT_NE(gate, nullptr);
    // Confirms that the logic element was read as intended. Otherwise the signal cases would fail
    // for a reason that has nothing to do with light.
    ASSERT_EQ(gate->electric.show_inputs, 1);
    ASSERT_EQ(gate->electric.input_bit_count, 4);
    ms_flame_t none = {};
    ms_flame_t signal_0101 = {}, signal_0 = {};
    // Two of the four input bits are set, so the gate shines at 2/4 of its intensity: 0.5 * 0.8 =
    // 0.4.
    signal_0101.signal = 0b0101;
    // Paint 0x4f8 split into its three digits, each divided by 15: 4, 15 and 8 from the highest to
    // the lowest, of which the outer two are used as given in this array.
    const float green_paint[3] = {8 / 15.0f, 1.0f, 4 / 15.0f};
    ms_flame_t status_lum = {};
    status_lum.status_intensity = 0.5f;
    // The 0x1000 bit marks that a colour is present; the 12 bits below hold it. status_white
    // leaves the field at 0 and so has no colour of its own.
    status_lum.status_color = 0x10f0; // green
    ms_flame_t status_white = {};
    status_white.status_intensity = 0.25f;
    struct {
        const char *what;
        uint64_t word;
        const char *block;
        float kelvin;
        ms_flame_t flame;
        bool glow;
        bool emits;
        // Checked even when nothing is emitted. The lamp under green paint shows that the return
        // value and the colour are separate: red times green is black, yet the cell counts as
        // emitting.
        float want[3];
    } cases[] = {
        {"show_inputs, two of four inputs", 0, "base:gate", 0, signal_0101, false, true, {0.4f, 0.4f, 0.4f}},
        {"show_inputs, no input", 0, "base:gate", 0, signal_0, false, false, {0, 0, 0}},
        {"show_inputs painted: the paint colour, not tinted again", painted(0x4f8), "base:gate", 0, signal_0101,
         false, true, {green_paint[0] * 0.4f, 0.4f, green_paint[2] * 0.4f}},
        {"red lamp", 0, "base:lamp_red", 0, none, false, true, {1, 0, 0}},
        {"red lamp under green paint is black", painted(0x0f0), "base:lamp_red", 0, none, false, true, {0, 0, 0}},
        {"intensity above 1 counts as 1", 0, "base:lamp_white", 0, none, false, true, {1, 1, 1}},
        {"status light in its colour", 0, "base:stone", 0, status_lum, false, true, {0, 0.5f, 0}},
        {"status light without a colour is white", 0, "base:stone", 0, status_white, false, true, {0.25f, 0.25f, 0.25f}},
        {"status light without a colour takes the block's", 0, "base:lamp_red", 0, status_white, false, true, {1, 0, 0}},
        {"hot matter with low emissivity", 0, "base:hot_dull", 3000, none, true, true, {0.4f, 0.38f, 0.34f}},
        {"hot matter without glow", 0, "base:hot_dull", 3000, none, false, false, {0, 0, 0}},
        {"cold matter", 0, "base:stone", 300, none, true, false, {0, 0, 0}},
        {"unknown block", 0, nullptr, 0, none, true, false, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Unlike the blackbody function, this one has to overwrite the marker in each case: where
        // nothing is emitted the table expects 0, not 7.
        float out[3] = {7, 7, 7};
        // A null name stands for an unknown block and uses an id beyond the loaded ones. For the
        // named blocks, the check below catches a misspelt name, which would give 0.
        uint16_t id = c.block ? block(c.block) : 9999;
        ASSERT_TRUE(!c.block || id != 0) << c.block;
        EXPECT_EQ(ms_cell_emit_rgb(c.word, id, c.kelvin, c.flame, c.glow, out), c.emits) << c.what;
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(out[i], c.want[i], 1e-5) << c.what << " ch " << i;
    }
}

// A status list is reduced to one flame record: the look of an entry, the reference to what burns,
// the light from modifiers and the signal value. Each case builds a list and checks just the
// fields it is about.
TEST_F(MesherLight, FlameLooksComeFromTheFirstLitEntry)
{
    uint16_t glow = status("base:glowlook"), smoke = status("base:smokelook"), fromref = status("base:fromref");
    uint16_t burning = status_burning_id(), lum = status("base:lum"), signal = status("base:signal");
    uint16_t fuel = block("base:fuel");
    ASSERT_TRUE(glow && smoke && fromref && burning && lum && signal && fuel);
    struct {
        const char *what;
        std::vector<status_entry_t> entries;
        std::function<void(const ms_flame_t &)> check;
    } cases[] = {
        {"scale 127, value 300: level 255/127, clamped only at the end",
         {{glow, 0, 300.0f}},
         [](const ms_flame_t &f) {
             // The value of 300 is first limited to 255, and the level may then exceed 1: 255 /
             // 127 is about 2.008. Keeping it unclamped lets a half channel reach full brightness
             // below.
             EXPECT_NEAR(f.level, 255.0f / 127.0f, 1e-6);
             EXPECT_EQ(f.light, 1);
             EXPECT_EQ(f.fire_material, -1) << "no material table yet";
             EXPECT_EQ(f.gas_fire_material, -1);
             float out[3];
             // Block id 0, no temperature and no glow leave the flame as the one source of light.
             ASSERT_TRUE(ms_cell_emit_rgb(0, 0, 0, f, false, out));
             EXPECT_FLOAT_EQ(out[0], 1.0f);
             EXPECT_FLOAT_EQ(out[1], 1.0f) << "0.5 * 2.008 before the clamp";
             EXPECT_FLOAT_EQ(out[2], 0.0f);
         }},
        {"a look without light emits nothing",
         {{smoke, 0, 64.0f}},
         [](const ms_flame_t &f) {
             float out[3];
             EXPECT_FALSE(ms_cell_emit_rgb(0, 0, 0, f, false, out));
         }},
        {"from_ref takes the referenced block's fire colour",
         {{fromref, fuel, 127.0f}},
         [fuel](const ms_flame_t &f) {
             EXPECT_EQ(f.ref_block, fuel);
             // The fuel's burn colour is {0.2, 0.4, 0.6, 0.5}. Its first three values replace the
             // white of the look and the fourth becomes the intensity.
             EXPECT_FLOAT_EQ(f.rgb[2], 0.6f);
             EXPECT_FLOAT_EQ(f.intensity, 0.5f);
         }},
        {"from_ref without a block refers to the burning entry's",
         {{fromref, 0, 127.0f}, {burning, fuel, 1.0f}},
         [fuel](const ms_flame_t &f) { EXPECT_EQ(f.ref_block, fuel); }},
        {"status modifiers give intensity and colour",
         {{lum, 0, 50.0f}},
         [](const ms_flame_t &f) {
             EXPECT_FLOAT_EQ(f.status_intensity, 0.5f);
             EXPECT_EQ(f.status_color & 0xfff, 0x0f0);
             // This status has no look, so it gives light without any flame level.
             EXPECT_FLOAT_EQ(f.level, 0.0f);
         }},
        {"the signal value, truncated",
         {{signal, 0, 5.7f}},
         [](const ms_flame_t &f) { EXPECT_EQ(f.signal, 5); }},
    };
    for (const auto &c : cases) {
        status_list_t list = {};
        for (const status_entry_t &e : c.entries)
            ASSERT_TRUE(status_list_set(&list, e)) << c.what;
        ms_flame_t f;
        SCOPED_TRACE(c.what);
        // The function fills f and also returns a pointer to it, so the call can be passed
        // straight on to the check.
        c.check(*ms_flame_of(&f, &list));
    }
    // The list keeps ids in order: the lower of two looks comes first, and
    // with value 0 it gives way to the other.
    uint16_t first = glow < smoke ? glow : smoke, second = glow < smoke ? smoke : glow;
    // Which of the two looks has the lower id depends on registration, so the test sorts them
    // first and expects whichever comes second. Its value of 32 gives level 32 / 64 = 0.5 for
    // smoke and 32 / 127 for glow.
    status_list_t list = {};
    ASSERT_TRUE(status_list_set(&list, {first, 0, 0.0f}));
    ASSERT_TRUE(status_list_set(&list, {second, 0, 32.0f}));
    ms_flame_t f;
    ms_flame_of(&f, &list);
    EXPECT_FLOAT_EQ(f.rgb[0], second == smoke ? 0.3f : 1.0f) << "the first entry of value 0 is skipped";
    EXPECT_FLOAT_EQ(f.level, second == smoke ? 0.5f : 32.0f / 127.0f);
    // f still holds the last result, so leftovers would show: a null list has to clear the whole
    // record, and memcmp compares every byte of it.
    ms_flame_of(&f, nullptr);
    static const ms_flame_t zero = {};
    EXPECT_EQ(memcmp(&f, &zero, sizeof(f)), 0);
}

TEST_F(MesherLight, PackedEmissionRoundsEachChannel)
{
    ms_flame_t f = {};
    f.light = 1;
    f.level = 1.0f;
    f.intensity = 1.0f;
    f.rgb[0] = 1.0f, f.rgb[1] = 0.5f, f.rgb[2] = 0.0f;
    // Red sits in the lowest byte. The half green is 127.5 and rounds up to 0x80, where cutting it
    // off would give 0x7F.
    EXPECT_EQ(ms_cell_emit(0, 0, 0, f, false), 0x0080FFu);
    f.level = 0.0f;
    EXPECT_EQ(ms_cell_emit(0, 0, 0, f, false), 0u);
}

TEST_F(MesherLight, ChunkCellsGiveTheirStatusesAndTemperature)
{
    // The chunk position is not the origin, so a mix-up of local and world coordinates would show
    // in the ambient check below. With 64 cells to a side, this chunk starts at world (64, 0,
    // -64).
    chunk_t *chunk = chunk_create(1, 0, -1);
    ASSERT_NE(chunk, nullptr);
    status_list_t list = {};
    ASSERT_TRUE(status_list_set(&list, {status("base:glowlook"), 0, 127.0f}));
    // Cells are numbered x + z * 64 + y * 4096, so this is cell (2, 3, 4): x 2, y 3, z 4.
    ASSERT_TRUE(chunk_status_set(chunk, 2 + 4 * 64 + 3 * 4096, &list));
    ASSERT_TRUE(chunk_dynamics_set(chunk, 2 + 4 * 64 + 3 * 4096, 500.0f, 0.0f));
    ms_flame_t f;
    ms_cell_flame(&f, chunk, 2, 3, 4);
    EXPECT_FLOAT_EQ(f.level, 1.0f);
    ms_cell_flame(&f, chunk, 3, 3, 4);
    EXPECT_FLOAT_EQ(f.level, 0.0f);
    // An x of 64 is just outside the chunk. It must give an empty flame and not wrap around to a
    // cell of the next row.
    ms_cell_flame(&f, chunk, 64, 3, 4);
    EXPECT_FLOAT_EQ(f.level, 0.0f);

    // Without parameters the stored value comes back as it is. It is relative to the surroundings:
    // with parameters, the ambient temperature at that place is added.
    EXPECT_FLOAT_EQ(ms_cell_temperature(chunk, 2, 3, 4, nullptr), 500.0f);
    EXPECT_FLOAT_EQ(ms_cell_temperature(chunk, 3, 3, 4, nullptr), 0.0f);
    physics_params_t params;
    physics_params_from_dimension(nullptr, &params);
    float ambient = 0;
    // The ambient temperature is asked for at the world position of the cell, (66, 3, -60). The
    // check that it is above 100 makes sure the sum below really differs from the bare 500.
    physics_ambient(&params, 64 + 2, 3, -64 + 4, &ambient, nullptr);
    ASSERT_GT(ambient, 100.0f);
    EXPECT_FLOAT_EQ(ms_cell_temperature(chunk, 2, 3, 4, &params), 500.0f + ambient);
    chunk_destroy(chunk);
}

TEST_F(MesherLight, ItemStacksEmitByPaintTemperatureAndStatuses)
{
    float out[3] = {7, 7, 7};
    // A missing stack emits nothing but still sets the output to 0, so a caller can use the colour
    // without looking at the result.
    EXPECT_FALSE(r_item_emit_rgb(nullptr, block("base:lamp_red"), out));
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    item_state_t state = {};
    EXPECT_FALSE(r_item_emit_rgb(&state, 0, out));
    EXPECT_TRUE(r_item_emit_rgb(&state, block("base:lamp_red"), out));
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    // The same paint format as in a block word, but without the shift by 30: the flag at 0x1000
    // and the colour in the low 12 bits.
    state.paint = 0x1000 | 0x0f0;
    EXPECT_TRUE(r_item_emit_rgb(&state, block("base:lamp_red"), out));
    EXPECT_FLOAT_EQ(out[0], 0.0f) << "painted green";
    state = {};
    state.temperature = 3000.0f; // glow is always on for stacks
    EXPECT_TRUE(r_item_emit_rgb(&state, block("base:hot_dull"), out));
    // Red is 1 at 3000 K, and the emissivity of 0.2 brings it down to 0.4, the same as for a block
    // in the world.
    EXPECT_NEAR(out[0], 0.4f, 1e-6);
    state = {};
    ASSERT_TRUE(status_list_set(&state.statuses, {status("base:glowlook"), 0, 127.0f}));
    EXPECT_TRUE(r_item_emit_rgb(&state, block("base:stone"), out));
    // Stone gives no light itself, so this is the status look alone: level 127 / 127 = 1 times its
    // green of 0.5.
    EXPECT_FLOAT_EQ(out[1], 0.5f);
}

} // namespace
