// The cell and machine loops: burning cells, sounding awake matter and
// running machines in a real chunk store, against recorded engine calls and a
// moved clock; block and status definitions are plain records.
#include "tests/audio/ambience_fixture.h"

#include <cmath>

#include "audio/audio_ambience_cells.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

namespace {

enum { BURNING = 1, HUMMING = 2, SPEED = 3 };
enum { STONE = 1, WATER = 2, MILL = 3, OIL = 4 };

class AmbienceCells : public ambience_env_t {
protected:
    status_def_t burning{}, humming{}, speed{};
    block_def_t stone{}, water{}, mill{}, oil{};
    sound_loop_t mill_loop{};
    ambience_sounds_t climate{};

    void SetUp() override
    {
        ambience_env_t::SetUp();
        g_ambt.store = chunk_store_create();
        ASSERT_NE(g_ambt.store, nullptr);
        burning = status_def(intern_get("t:burning"), "fire", 100.0f);
        humming = status_def(intern_get("t:humming"), "t:hum", 0.0f);
        speed = status_def(intern_get("t:speed"), nullptr, 0.0f);
        g_ambt.statuses[BURNING] = &burning;
        g_ambt.statuses[HUMMING] = &humming;
        g_ambt.statuses[SPEED] = &speed;
        water.state_liquid.sound = ref_of({"t:gurgle"});
        oil.state_liquid.sound = ref_of({"t:glug"});
        oil.state_liquid.sound_volume = 0.4f;
        mill_loop.sound = ref_of({"t:whirr"});
        mill_loop.volume = 0.3f;
        mill_loop.while_status = speed.id;
        mill_loop.min = 0.5f;
        mill_loop.rate = curve(speed.id, {0, 10}, {0, 2});
        mill.loops = sound_loops_t{&mill_loop, 1, {}};
        g_ambt.blocks[STONE] = &stone;
        g_ambt.blocks[WATER] = &water;
        g_ambt.blocks[MILL] = &mill;
        g_ambt.blocks[OIL] = &oil;
        climate.fire = intern_get("t:fire");
        g_ambt.climate = &climate;
        g_ambt.camera[0] = 0.5, g_ambt.camera[1] = 10.5, g_ambt.camera[2] = 0.5;
    }

    void TearDown() override
    {
        ambience_env_t::TearDown();
        chunk_store_destroy(g_ambt.store);
    }

    static status_def_t status_def(const char *id, const char *sound, float scale)
    {
        status_def_t d{};
        d.id = id;
        d.has_volume = sound != nullptr;
        d.volume_sound = sound ? intern_get(sound) : nullptr;
        d.volume_scale = scale > 0 ? scale : 127.0f;
        return d;
    }

    static sound_curve_t curve(const char *by, std::initializer_list<float> x, std::initializer_list<float> y)
    {
        sound_curve_t c{};
        c.by = by;
        c.count = (uint8_t)x.size();
        std::copy(x.begin(), x.end(), c.x);
        std::copy(y.begin(), y.end(), c.y);
        return c;
    }

    // The chunk holding a world cell, made on first use; edits publish.
    static chunk_t *chunk_at(int32_t x, int32_t y, int32_t z, uint32_t *cell)
    {
        int32_t cx = chunk_coord_of(x), cy = chunk_coord_of(y), cz = chunk_coord_of(z);
        chunk_t *c = chunk_store_get(g_ambt.store, cx, cy, cz);
        if (!c)
            c = chunk_store_put(g_ambt.store, chunk_create(cx, cy, cz));
        *cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
        return c;
    }

    // A cell of block in phase, awake, with one status (none for status 0).
    static void cell_set(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase, uint16_t status = 0,
                         float value = 0)
    {
        uint32_t cell;
        chunk_t *c = chunk_at(x, y, z, &cell);
        ASSERT_TRUE(chunk_block_set(c, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z),
                                    block_word_make(block, 0, 0, phase, 0)));
        ASSERT_TRUE(chunk_dynamics_wake(c, cell, 0, 0, 1));
        status_list_t list{};
        if (status) {
            ASSERT_TRUE(status_list_set(&list, status_entry_t{status, 0, value}));
        }
        ASSERT_TRUE(chunk_status_set(c, cell, &list));
        ASSERT_TRUE(chunk_snapshot_publish(c));
    }

    static void cell_clear(int32_t x, int32_t y, int32_t z)
    {
        uint32_t cell;
        chunk_t *c = chunk_at(x, y, z, &cell);
        chunk_dynamics_clear(c, cell);
        ASSERT_TRUE(chunk_status_set(c, cell, nullptr));
        ASSERT_TRUE(chunk_block_set(c, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z), 0));
        ASSERT_TRUE(chunk_snapshot_publish(c));
    }

    static std::vector<ambt_call_t> calls_on(char op, uint32_t handle)
    {
        std::vector<ambt_call_t> out;
        for (const ambt_call_t &c : calls(op))
            if (c.handle == handle)
                out.push_back(c);
        return out;
    }
};

TEST_F(AmbienceCells, ABurningCellPlaysFollowsItsValueAndFadesWhenOut)
{
    cell_set(5, 10, 0, STONE, 0, BURNING, 50);
    step();
    auto starts = calls('e', "t:fire");
    ASSERT_EQ(starts.size(), 1u);
    const ambt_call_t &s = starts[0];
    EXPECT_EQ(s.channel, (uint32_t)AUDIO_CH_AMBIENCE);
    EXPECT_FLOAT_EQ(s.volume, 0.5f);
    EXPECT_FLOAT_EQ(s.ramp, 0.3f);
    EXPECT_FLOAT_EQ(s.ref_dist, 3.0f);
    EXPECT_FLOAT_EQ(s.max_dist, 24.0f);
    EXPECT_FLOAT_EQ(s.pos[0], 5.5f);
    EXPECT_FLOAT_EQ(s.pos[1], 10.5f);
    EXPECT_FLOAT_EQ(s.pos[2], 0.5f);
    // The value rises past its scale: the gain follows by a ramp, capped at 1.5.
    cell_set(5, 10, 0, STONE, 0, BURNING, 400);
    run_ms(450);
    EXPECT_TRUE(calls_on('g', s.handle).empty()) << "between scans";
    run_ms(100);
    auto gains = calls_on('g', s.handle);
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_FLOAT_EQ(gains[0].volume, 1.5f);
    EXPECT_FLOAT_EQ(gains[0].ramp, 0.5f);
    // Put out: the voice fades over half a second at the next scan.
    cell_clear(5, 10, 0);
    run_ms(500);
    float fade = -1;
    ASSERT_TRUE(stopped(s.handle, &fade));
    EXPECT_FLOAT_EQ(fade, 0.5f);
    EXPECT_EQ(calls('e', "t:fire").size(), 1u);
}

TEST_F(AmbienceCells, OfTenBurningCellsTheNearestFourPlay)
{
    for (int i = 0; i < 10; i++)
        cell_set(2 + 2 * i, 10, 0, STONE, 0, BURNING, 100);
    step();
    auto starts = calls('e', "t:fire");
    ASSERT_EQ(starts.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(starts[i].pos[0], 2.5f + 2 * i);
    // A nearer one takes the voice of the farthest of the four at the next scan.
    cell_set(1, 10, 0, STONE, 0, BURNING, 100);
    run_ms(500);
    auto stops = calls('s');
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].handle, starts[3].handle);
    starts = calls('e', "t:fire");
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_FLOAT_EQ(starts[4].pos[0], 1.5f);
}

// The fire key comes from the climate, else the season's set, else the
// common set; without one, burning cells are silent. Other keys play as named.
TEST_F(AmbienceCells, FireStatusesTakeTheTablesFireKey)
{
    ambience_sounds_t common{};
    common.fire = intern_get("t:common_fire");
    struct {
        bool climate_fire, common_fire;
        const char *expect;
    } cases[] = {{true, true, "t:fire"}, {false, true, "t:common_fire"}, {false, false, nullptr}};
    cell_set(3, 10, 0, STONE, 0, BURNING, 100);
    cell_set(0, 10, 3, STONE, 0, HUMMING, 127);
    for (const auto &c : cases) {
        amb_cell_voices_stop();
        clear_calls();
        climate.fire = c.climate_fire ? intern_get("t:fire") : nullptr;
        g_ambt.common = c.common_fire ? &common : nullptr;
        g_ambt.version++; // an asset reload stops the voices, so each case starts afresh
        run_ms(500);
        auto starts = calls('e');
        std::vector<std::string> keys;
        for (const auto &s : starts)
            keys.push_back(s.key);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "t:hum"), 1) << c.common_fire;
        EXPECT_EQ(keys.size(), c.expect ? 2u : 1u) << c.common_fire;
        if (c.expect) {
            EXPECT_EQ(std::count(keys.begin(), keys.end(), c.expect), 1) << c.expect;
        }
    }
}

// Awake matter sounds by its phase's list: one voice per patch of the same
// block within 10 cells, the nearer cell standing for it.
TEST_F(AmbienceCells, SoundingMatterOfAPatchSharesOneVoice)
{
    struct cell_t {
        int32_t x;
        uint16_t block;
        uint8_t phase;
    };
    struct {
        const char *name;
        std::vector<cell_t> cells;
        std::vector<int32_t> expect_x; // candidates' x, nearest first
        std::vector<float> expect_volume;
    } cases[] = {
        {"three apart", {{8, WATER, 1}, {5, WATER, 1}}, {5}, {1}},
        {"eleven apart", {{5, WATER, 1}, {16, WATER, 1}}, {5, 16}, {1, 1}},
        {"other matter", {{5, WATER, 1}, {7, OIL, 1}}, {5, 7}, {1, 0.4f}},
        {"silent phase", {{5, WATER, 0}}, {}, {}},
        {"beyond reach", {{25, WATER, 1}}, {}, {}},
    };
    for (const auto &c : cases) {
        chunk_store_destroy(g_ambt.store);
        g_ambt.store = chunk_store_create();
        for (const cell_t &k : c.cells)
            cell_set(k.x, 10, 0, k.block, k.phase);
        amb_cell_source_t status[AMB_CELL_VOICES], block[AMB_CELL_VOICES];
        uint32_t ns = 9, nb = 9;
        ASSERT_TRUE(amb_cell_sources_scan(nullptr, status, &ns, block, &nb));
        EXPECT_EQ(ns, 0u) << c.name;
        ASSERT_EQ(nb, c.expect_x.size()) << c.name;
        for (uint32_t i = 0; i < nb; i++) {
            EXPECT_EQ(block[i].x, c.expect_x[i]) << c.name;
            EXPECT_FLOAT_EQ(block[i].volume, c.expect_volume[i]) << c.name;
        }
    }
    // A sounding run above the cell's own matter speaks for the cell.
    chunk_store_destroy(g_ambt.store);
    g_ambt.store = chunk_store_create();
    cell_set(4, 10, 0, STONE, 0);
    uint32_t cell;
    chunk_t *c = chunk_at(4, 10, 0, &cell);
    chunk_stratum_t run{OIL, 256, 1};
    ASSERT_TRUE(chunk_strata_set(c, cell, &run, 1));
    ASSERT_TRUE(chunk_snapshot_publish(c));
    amb_cell_source_t status[AMB_CELL_VOICES], block[AMB_CELL_VOICES];
    uint32_t ns = 0, nb = 0;
    ASSERT_TRUE(amb_cell_sources_scan(nullptr, status, &ns, block, &nb));
    ASSERT_EQ(nb, 1u);
    EXPECT_STREQ(block[0].key, "t:glug");
}

TEST_F(AmbienceCells, TwentyMachinesInARowShareOneVoiceUpToTwiceAsLoud)
{
    for (int x = -9; x <= 10; x++)
        cell_set(x, 10, 2, MILL, 0, SPEED, 5);
    // Its rate differs by more than a tenth: a voice of its own.
    cell_set(0, 10, -3, MILL, 0, SPEED, 6);
    step();
    auto starts = calls('e', "t:whirr");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].channel, (uint32_t)AUDIO_CH_MACHINES);
    EXPECT_FLOAT_EQ(starts[0].pos[0], 0.5f);
    EXPECT_FLOAT_EQ(starts[0].pos[2], 2.5f);
    EXPECT_FLOAT_EQ(starts[0].volume, 0.6f);
    EXPECT_FLOAT_EQ(starts[0].ref_dist, 3.0f);
    EXPECT_FLOAT_EQ(starts[0].max_dist, 24.0f);
    EXPECT_FLOAT_EQ(starts[1].pos[2], -2.5f);
    EXPECT_FLOAT_EQ(starts[1].volume, 0.3f);
    // Below its minimum the loop is silent and its voice fades.
    cell_set(0, 10, -3, MILL, 0, SPEED, 0.4f);
    run_ms(250);
    EXPECT_TRUE(stopped(starts[1].handle));
    EXPECT_FALSE(stopped(starts[0].handle));
}

// Rates a quarter apart never merge: the eight nearest of ten play, nearest
// first, though the scan meets them farthest first.
TEST_F(AmbienceCells, OfTenMachinesTheNearestEightPlayNearestFirst)
{
    float speed = 0.6f;
    for (int k = 0; k < 10; k++, speed *= 1.25f)
        cell_set(-19 + 2 * k, 10, 0, MILL, 0, SPEED, speed);
    step();
    auto starts = calls('e', "t:whirr");
    ASSERT_EQ(starts.size(), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_FLOAT_EQ(starts[i].pos[0], -0.5f - 2 * i) << i;
}

TEST_F(AmbienceCells, AMachineVoiceFollowsItsCellAndItsRate)
{
    cell_set(3, 10, 0, MILL, 0, SPEED, 5);
    step();
    auto starts = calls('e', "t:whirr");
    ASSERT_EQ(starts.size(), 1u);
    uint32_t h = starts[0].handle;
    for (int x = 4; x <= 8; x++) {
        cell_clear(x - 1, 10, 0);
        cell_set(x, 10, 0, MILL, 0, SPEED, 5.2f);
        run_ms(250);
        auto moves = calls_on('P', h);
        ASSERT_FALSE(moves.empty());
        EXPECT_FLOAT_EQ(moves.back().pos[0], x + 0.5f);
    }
    EXPECT_EQ(calls('e', "t:whirr").size(), 1u);
    EXPECT_FALSE(stopped(h));
    auto rates = calls_on('R', h);
    ASSERT_FALSE(rates.empty());
    EXPECT_NEAR(rates.back().volume, 5.2f / 10 * 2, 1e-5);
    EXPECT_FLOAT_EQ(rates.back().ramp, 0.3f);
}

// Under liquid machines drop to 15 % of their volume; cell loops keep theirs.
// Walking away past 24 cells fades every voice within one period.
TEST_F(AmbienceCells, SubmergedMachinesQuietenAndDistanceSilencesAll)
{
    cell_set(3, 10, 0, MILL, 0, SPEED, 5);
    cell_set(-3, 10, 0, STONE, 0, BURNING, 100);
    cell_set(0, 10, 4, WATER, 1);
    step();
    uint32_t machine = calls('e', "t:whirr").at(0).handle;
    uint32_t fire = calls('e', "t:fire").at(0).handle;
    uint32_t water = calls('e', "t:gurgle").at(0).handle;
    g_ambt.env.submerged = 1;
    run_ms(500);
    EXPECT_FLOAT_EQ(calls_on('g', machine).back().volume, 0.3f * 0.15f);
    EXPECT_FLOAT_EQ(calls_on('g', fire).back().volume, 1.0f);
    EXPECT_FLOAT_EQ(calls_on('g', water).back().volume, 1.0f);
    g_ambt.camera[0] = 40;
    run_ms(500);
    for (uint32_t h : {machine, fire, water}) {
        float fade = 0;
        EXPECT_TRUE(stopped(h, &fade)) << h;
        EXPECT_FLOAT_EQ(fade, 0.5f);
    }
}

TEST_F(AmbienceCells, TheResetStopsEveryCellAndMachineVoiceAtOnce)
{
    cell_set(3, 10, 0, MILL, 0, SPEED, 5);
    cell_set(-3, 10, 0, STONE, 0, BURNING, 100);
    step();
    ASSERT_EQ(calls('e').size(), 2u);
    g_ambt.have_sources = false;
    step();
    for (const ambt_call_t &e : calls('e')) {
        float fade = -1;
        EXPECT_TRUE(stopped(e.handle, &fade)) << e.key;
        EXPECT_EQ(fade, 0.0f);
    }
}

} // namespace
