// Chunk fill: the flat and cell paths, carving with gas pressure, the medium,
// the wet pass, feature placement, trees and far-terrain height regions, each
// on small generator definitions written for the test.
#include "world/worldgen_fill.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/ids.h"
#include "tests/world/worldgen_fixture.h"
#include "world/chunk_layers.h"
#include "world/worldgen_column.h"
#include "world/worldgen_place.h"
#include "world/worldgen_trees.h"

namespace {

// gtest owns the environment once it is registered, so it is not deleted here.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::gen_ptr_t;

// Lets unique_ptr release chunks through chunk_destroy. unique_ptr does not call a deleter for a
// null pointer.
struct chunk_deleter_t {
    void operator()(chunk_t *c) const { chunk_destroy(c); }
};
typedef std::unique_ptr<chunk_t, chunk_deleter_t> chunk_ptr_t;

// Multiplied by a feature's index and mixed into its placement seed. The test repeats the value to
// predict positions, so it has to change together with the one used by the fill.
const uint64_t K_FEATURE = 0x27d4eb2f165667c5ull;

// A test writes a generator definition, makes a generator from it and fills fresh chunks, then
// compares cells with values worked out by hand or by the single-column queries. Tests that go
// through several definitions call content.stop() before they rewrite the assets.
class WorldgenFill : public worldgen_test::fixture_t {
protected:
    // Takes chunk coordinates, so the chunk's first cell is at 64 times each. Every call makes a
    // new chunk, but what the generator keeps between fills carries over. Without a spawn list,
    // item requests are not collected.
    chunk_ptr_t fill(const worldgen_t *g, int32_t cx, int32_t cy, int32_t cz, worldgen_item_spawns_t *spawns = nullptr)
    {
        chunk_ptr_t c(chunk_create(cx, cy, cz));
        worldgen_chunk_fill(g, c.get(), spawns);
        return c;
    }
    // Drops the state bits such as phase and paint. Coordinates are local to the chunk, 0 to 63.
    uint16_t id(const chunk_t *c, uint32_t x, uint32_t y, uint32_t z) { return block_word_id(chunk_block_get(c, x, y, z)); }
    // A placed feature "base:worldgen/placed/<name>".
    void feature(const std::string &name, const std::string &feature_json, const std::string &placement)
    {
        content.write("base/worldgen/feature/" + name + ".json", feature_json);
        content.write("base/worldgen/placed/" + name + ".json",
                      "{\"feature\": \"base:worldgen/feature/" + name + "\", \"placement\": " + placement + "}");
    }
    // Land of stone up to y 9 (surface 10), water below y `water`.
    std::string land(int water, const std::string &features)
    {
        // Depth is the surface minus y: y 9 has depth 1 and is stone, y 10 has depth 0 and is not.
        // The feature text is pasted into the array as it is, so callers pass quoted keys, or
        // nothing for no features. With water 0 a chunk at cy 0 holds no water.
        return R"({"surface": {"level": 10}, "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}],
                   "fluid": [{"condition": "current_y < )" +
               std::to_string(water) + R"(", "block": "base:water"}]}, "features": [)" + features + "]}";
    }
    uint32_t count_of(const chunk_t *c, uint16_t block)
    {
        // Visits every cell; a comparison adds 1 when it holds and 0 when it does not.
        uint32_t n = 0;
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++)
            n += id(c, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell)) == block;
        return n;
    }
};

TEST_F(WorldgenFill, FlatPathFillsStoneBelowZeroAndMediumAbove)
{
    gen_ptr_t g = start_with(R"({"strata": {"solid": [{"condition": "current_y < 0", "block": "base:stone"}]}})");
    ASSERT_NE(g, nullptr);
    // Confirms that the definition really takes the flat path. If one of these were set, the test
    // would exercise the cell path instead.
    EXPECT_FALSE(g->per_cell || g->selection || g->layers || g->climate_gates);
    for (int32_t cy : {-2, -1, 0, 1}) {
        chunk_ptr_t c = fill(g.get(), 3, cy, -7);
        // The rule changes at y 0, which is a chunk border, so each chunk is one single block:
        // stone for cy -2 and -1, air for 0 and 1.
        uint16_t expected = cy < 0 ? content.ids.stone : content.ids.air;
        EXPECT_EQ(count_of(c.get(), expected), CHUNK_CELLS) << cy;
        for (uint32_t y : {0u, 31u, 63u})
            for (uint32_t x : {0u, 63u})
                EXPECT_EQ(id(c.get(), x, y, 63 - x), expected) << cy << " " << y;
    }
}

TEST_F(WorldgenFill, FlatPathLeavesCarversOut)
{
    // Every rule reads only current_y, so the flat path runs and carves nothing.
    gen_ptr_t g = start_with(R"({"strata": {"solid": [{"condition": "current_y < 0", "block": "base:stone"}]},
        "carvers": [{"condition": "current_y == -5"}]})");
    ASSERT_NE(g, nullptr);
    // Shows that the carver was accepted, so the uncarved stone below comes from the path taken
    // and not from a carver lost while parsing. Its level, y -5, lies inside the chunk at cy -1.
    ASSERT_EQ(g->carver_count, 1u);
    chunk_ptr_t c = fill(g.get(), 0, -1, 0);
    EXPECT_EQ(count_of(c.get(), content.ids.stone), CHUNK_CELLS);
}

// A local climate term that is very cold in a single column and zero elsewhere. Added to the
// ambient 280 it would give 250, well below the freezing point of water.
float cold_at_origin(void *, int32_t x, int32_t z) { return (x == 0 && z == 0) ? -30.0f : 0.0f; }

TEST_F(WorldgenFill, FlatPathLayersIgnoreTheLocalClimateField)
{
    // Uniform layers are baked at the generator's own ambient, with no local
    // climate term from any column.
    gen_ptr_t g = start_with(R"({"strata": {"fluid": [{"condition": "current_y < 0", "block": "base:water"}]}})");
    ASSERT_NE(g, nullptr);
    worldgen_test::dimension_t dim(R"({"physics": {"temperature": 280}})");
    worldgen_ambient_set(g.get(), &dim.record, cold_at_origin, nullptr);
    // Chunk 0 contains the cold column and chunk 5 does not. Both must hold liquid water; a bake
    // that took its temperature from the chunk's corner would make the first one solid.
    for (int32_t cx : {0, 5}) {
        chunk_ptr_t c = fill(g.get(), cx, -1, 0);
        uint64_t word = chunk_block_get(c.get(), 7, 40, 9);
        ASSERT_EQ(block_word_id(word), content.ids.water) << cx;
        EXPECT_EQ(block_word_phase(word), CHUNK_PHASE_LIQUID) << cx;
    }
}

// The pressure is text because it is pasted into the definition as an expression.
struct pressure_case_t {
    const char *pressure;
    uint16_t amount;
};

TEST_F(WorldgenFill, GasCarverWritesMediumAndRoundedPressure)
{
    // The pressure is rounded to a whole number and then multiplied by 16. So 3.4 becomes 3 and
    // gives 48, 3.5 becomes 4 and gives 64, and 0.5 rounds up to 1 and gives 16. The amount is
    // capped at 4096, which is 256 times 16, so 1000 does not give 16000.
    const pressure_case_t cases[] = {{"3", 48}, {"3.4", 48}, {"3.5", 64}, {"0.5", 16}, {"1000", 4096}};
    for (const pressure_case_t &k : cases) {
        world_content_t *content_ptr = &content;
        // The definition "t" is rewritten in each round, so the content of the round before has to
        // be stopped first. In the first round nothing has been started yet.
        content_ptr->stop();
        definition("t", std::string(R"({"surface": {"level": 100}, "strata": {"solid": [{"condition": "depth > 0",
            "block": "base:stone"}]}, "carvers": [{"condition": "current_y == 10", "fill": "base:flue_gas",
            "pressure": ")") + k.pressure + "\"}]}");
        content.start();
        gen_ptr_t g = make("t");
        ASSERT_NE(g, nullptr);
        chunk_ptr_t c = fill(g.get(), 0, 0, 0);
        uint64_t word = chunk_block_get(c.get(), 5, 10, 7);
        // The carved cell's word holds the medium; the gas itself is kept in separate data per
        // cell, read through chunk_gas_get().
        EXPECT_EQ(block_word_id(word), content.ids.air) << k.pressure;
        cell_gas_t gas{};
        ASSERT_TRUE(chunk_gas_get(c.get(), chunk_cell_index(5, 10, 7), &gas)) << k.pressure;
        ASSERT_EQ(gas.count, 1) << k.pressure;
        EXPECT_EQ(gas.species[0].block, content.ids.flue_gas);
        EXPECT_EQ(gas.species[0].amount, k.amount) << k.pressure;
        // The cells just below and above the carved level stay stone, and the one above has no gas
        // entry.
        EXPECT_EQ(id(c.get(), 5, 9, 7), content.ids.stone);
        EXPECT_EQ(id(c.get(), 5, 11, 7), content.ids.stone);
        EXPECT_FALSE(chunk_gas_get(c.get(), chunk_cell_index(5, 11, 7), &gas));
    }
}

TEST_F(WorldgenFill, CarverWithoutUsableFillLeavesTheMediumAndDropsPickedRuns)
{
    // A carver with no fill and one whose fill names no known block must give the same result:
    // plain medium.
    const char *carvers[] = {R"({"condition": "current_y == 10"})",
                             R"({"condition": "current_y == 10", "fill": "base:nothing_here"})"};
    for (const char *carver : carvers) {
        content.stop();
        definition("t", std::string(R"({"surface": {"level": 100}, "strata": {"solid": [{"condition": "depth > 0",
            "layers": [{"block": "base:stone", "height": 8}, {"block": "base:dirt"}]}]}, "carvers": [)") +
                            carver + "]}");
        {
            // The capture covers only the start and ends with this block, before the generator is
            // made.
            log_held_capture_t quiet;
            content.start();
        }
        gen_ptr_t g = make("t");
        ASSERT_NE(g, nullptr);
        chunk_ptr_t c = fill(g.get(), 0, 0, 0);
        chunk_strata_t runs{};
        EXPECT_EQ(id(c.get(), 1, 10, 1), content.ids.air) << carver;
        // The stratum would have put dirt on top of stone in this cell. If carving replaced only
        // the word, the dirt run would be left behind above the air.
        EXPECT_FALSE(chunk_strata_get(c.get(), chunk_cell_index(1, 10, 1), &runs)) << carver;
        // Uncarved cells keep the picked runs.
        uint64_t word = chunk_block_get(c.get(), 1, 11, 1);
        EXPECT_EQ(block_word_id(word), content.ids.stone);
        // Tops are counted in 256ths of a cell. A layer height of 8 out of 16 ends at 128, half
        // the cell, and the layer without a height fills the rest up to 256. The first run sits in
        // the word, so only the dirt is listed in the strata.
        EXPECT_EQ(block_word_top(word), 128);
        ASSERT_TRUE(chunk_strata_get(c.get(), chunk_cell_index(1, 11, 1), &runs));
        ASSERT_EQ(runs.count, 1);
        EXPECT_EQ(runs.runs[0].block, content.ids.dirt);
        EXPECT_EQ(runs.runs[0].top, 256);
    }
}

TEST_F(WorldgenFill, CellsTheStrataLeaveEmptyHoldTheMedium)
{
    gen_ptr_t g = start_with(land(0, ""));
    ASSERT_NE(g, nullptr);
    chunk_ptr_t c = fill(g.get(), 0, 0, 0);
    EXPECT_EQ(id(c.get(), 3, 9, 3), content.ids.stone);
    EXPECT_EQ(id(c.get(), 3, 10, 3), content.ids.air);
    // The medium's word carries its phase too, so an empty cell reads as gas.
    EXPECT_EQ(block_word_phase(chunk_block_get(c.get(), 3, 10, 3)), CHUNK_PHASE_GAS);
}

// Each cell takes the first carver, else the first stratum, whose bounds and
// condition hold at that very cell: over a rolling surface, with strata that
// overlap and conditions both simple and compound, the chunk matches the
// column query cell by cell.
TEST_F(WorldgenFill, EveryCellTakesTheFirstGateThatHoldsThere)
{
    // The raw strings need the "json" delimiter because a condition here ends in a parenthesis
    // followed by a quote, which would close a plain raw string early.
    gen_ptr_t g = start_with(R"json({"surface": {"sea_level": 4, "height": "12 + base * 6"},
        "noise_pipeline": {"base": {"noise_type": "OpenSimplex2", "frequency": 0.05}},
        "strata": {"solid": [
            {"condition": "depth > 0 && current_y < 5", "block": "base:sand"},
            {"condition": "depth >= 3", "block": "base:stone"},
            {"condition": "depth > 0", "block": "base:dirt"}],
          "fluid": [{"condition": "current_y < 2 || current_y == 15", "block": "base:water"}]},
        "carvers": [{"condition": "depth > 4 && (current_y == 1 || current_y == 9)"},
                    {"condition": "current_y == 11"}]})json");
    ASSERT_NE(g, nullptr);
    uint32_t kinds[4] = {};
    // The two chunks lie on both sides of x 0, so negative world coordinates are covered too.
    for (int32_t cx = -1; cx <= 0; cx++) {
        chunk_ptr_t c = fill(g.get(), cx, 0, 1);
        for (uint32_t z = 0; z < 64; z += 3)
            for (uint32_t x = 0; x < 64; x++) {
                const double X = cx * 64.0 + x, Z = 64.0 + z;
                wg_cell_vars_t column;
                // Fills in the column's variables as well as giving the surface. The cell query
                // below takes them, so this call has to come first for each column.
                const double s = _worldgen_column_surface_ex(g.get(), X, Z, &column);
                // The surface is 12 plus or minus about 6, so 24 levels hold all of the ground and
                // some air above it.
                for (uint32_t y = 0; y < 24; y++) {
                    const double depth = s - y;
                    uint16_t expected = content.ids.air;
                    chunk_cell_desc_t d = {};
                    // Carvers win over strata, so their two conditions are written out here and
                    // the column query is asked only about cells they leave alone. A false result
                    // from the query means no stratum holds, and the expected block stays air.
                    if (!((depth > 4 && (y == 1 || y == 9)) || y == 11) &&
                        _worldgen_column_cell(g.get(), &column, s, X, y, Z, &d))
                        expected = block_word_id(d.word);
                    ASSERT_EQ(id(c.get(), x, y, z), expected) << X << ", " << y << ", " << Z << " surface " << s;
                    // Tallies sand, stone, dirt and everything else. The check after the loops
                    // demands that each turned up, since a comparison that met only air would
                    // prove little.
                    kinds[expected == content.ids.sand ? 0 : expected == content.ids.stone ? 1
                          : expected == content.ids.dirt ? 2 : 3]++;
                }
            }
    }
    for (uint32_t k : kinds)
        EXPECT_GT(k, 0u);
}

// Carvers reading tunnels2 where tunnels nearly settles them, and where
// nothing does: each cell is carved exactly where its own samples say.
TEST_F(WorldgenFill, CarversReadingTheSecondTunnelChannelCarveWhereTheirCellsSay)
{
    // The surface is a constant 40, so whether a cell is carved depends only on its height and the
    // two tunnel channels.
    gen_ptr_t g = start_with(R"json({"surface": {"sea_level": -100, "height": "40"},
        "noise_pipeline": {"tunnels": {"noise_type": "OpenSimplex2", "frequency": 0.05},
                           "tunnels2": {"noise_type": "OpenSimplex2", "frequency": 0.05}},
        "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}]},
        "carvers": [{"condition": "depth > 2 && tunnels * tunnels + tunnels2 * tunnels2 < 0.02"},
                    {"condition": "current_y < -60 && tunnels2 > 0.55"}]})json");
    ASSERT_NE(g, nullptr);
    uint32_t carved[2] = {}, solid = 0;
    // The first chunk covers y -64 to -1 and reaches the second carver's range below -60. The
    // second covers y 0 to 63 and contains the surface at 40.
    for (const std::array<int32_t, 3> &pos : {std::array<int32_t, 3>{-1, -1, 0}, std::array<int32_t, 3>{0, 0, -1}}) {
        chunk_ptr_t c = fill(g.get(), pos[0], pos[1], pos[2]);
        for (uint32_t z = 0; z < 64; z += 7)
            for (uint32_t x = 0; x < 64; x++)
                for (uint32_t y = 0; y < 64; y++) {
                    const double X = pos[0] * 64.0 + x, Y = pos[1] * 64.0 + y, Z = pos[2] * 64.0 + z;
                    // The channels are sampled at float coordinates. The two sides have to agree
                    // exactly, because a small difference near a threshold would flip the cell.
                    const double t = noise_get(g->noise[WG_VAR_TUNNELS], (float)X, (float)Y, (float)Z);
                    const double t2 = noise_get(g->noise[WG_VAR_TUNNELS2], (float)X, (float)Y, (float)Z);
                    const bool first = 40 - Y > 2 && t * t + t2 * t2 < 0.02;
                    const bool second = Y < -60 && t2 > 0.55;
                    const bool ground = 40 - Y > 0;
                    // Only cells below the surface are counted, since above it carved and uncarved
                    // cells look the same. A cell that both carvers claim counts for the first.
                    carved[0] += ground && first;
                    carved[1] += ground && second && !first;
                    solid += ground && !(first || second);
                    ASSERT_EQ(id(c.get(), x, y, z), ground && !(first || second) ? content.ids.stone : content.ids.air)
                        << X << ", " << Y << ", " << Z << " tunnels " << t << " tunnels2 " << t2;
                }
    }
    // Each carver must have cut something and some stone must remain, otherwise the comparison
    // above would leave a rule untried.
    EXPECT_GT(carved[0], 0u);
    EXPECT_GT(carved[1], 0u);
    EXPECT_GT(solid, 0u);
}

// The chunks of one column share its column pass (channels, surface, rivers):
// each comes out as a generator that never saw the column makes it.
TEST_F(WorldgenFill, ChunksOfAColumnFillAlikeWhetherTheColumnPassIsSharedOrMadeAlone)
{
    // The height reads rivers as well as two noise channels, and one carver reads a 3D channel, so
    // the shared column data and the work done per chunk both matter to the result.
    definition("columns", R"json({"surface": {"sea_level": 2,
          "height": "lerp(2 + continentalness * 30 + base * 6, river_level - 3, river)"},
        "noise_pipeline": {"continentalness": {"noise_type": "OpenSimplex2", "frequency": 0.004},
                           "base": {"noise_type": "OpenSimplex2", "frequency": 0.03},
                           "tunnels": {"noise_type": "OpenSimplex2", "frequency": 0.05}},
        "rivers": {"cell_size": 96, "density": 0.9, "width": 4, "bank": 7, "depth": 3},
        "strata": {"solid": [{"condition": "depth >= 3", "block": "base:stone"},
                             {"condition": "depth > 0", "block": "base:dirt"}],
                   "fluid": [{"condition": "current_y < sea_level", "block": "base:water"}]},
        "carvers": [{"condition": "depth > 4 && tunnels > 0.6"}]})json");
    content.start();
    // One generator serves all the fills of the loop, so it can reuse what it worked out for a
    // column. It also moves on from one column to another.
    gen_ptr_t shared = make("columns");
    ASSERT_NE(shared, nullptr);
    std::set<uint16_t> seen;
    for (const std::array<int32_t, 2> &column : {std::array<int32_t, 2>{-1, 2}, std::array<int32_t, 2>{-1, -4}})
        for (int32_t cy : {-1, 0, 1, 0}) {
            // Level 0 is filled twice, the second time after the chunk above it, so the order of
            // fills must not matter either.
            chunk_ptr_t together = fill(shared.get(), column[0], cy, column[1]);
            // A new generator for every chunk has nothing kept from an earlier fill to lean on.
            gen_ptr_t fresh = make("columns");
            chunk_ptr_t alone = fill(fresh.get(), column[0], cy, column[1]);
            for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
                const uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
                const uint64_t word = chunk_block_get(together.get(), x, y, z);
                // Whole words are compared, so the phase and other state must agree, not just the
                // block.
                ASSERT_EQ(word, chunk_block_get(alone.get(), x, y, z))
                    << "chunk " << column[0] << ", " << cy << ", " << column[1] << " cell " << x << ", " << y << ", " << z;
                seen.insert(block_word_id(word));
            }
        }
    // Makes sure the chunks held every kind of block the definition can give.
    for (uint16_t block : {content.ids.stone, content.ids.dirt, content.ids.water, content.ids.air})
        EXPECT_TRUE(seen.count(block)) << block;
}

// Entry i of both vectors belongs to the same call: the chunk column and its 64 by 64 surface
// values.
struct surfaces_told_t {
    std::vector<std::array<int32_t, 2>> columns;
    std::vector<std::vector<double>> heights;
};

// The callback receives the test's record through the untyped user pointer. It copies the values,
// so the test does not depend on how long the passed array lives.
void surfaces_note(void *user, int32_t cx, int32_t cz, const double *surface)
{
    surfaces_told_t *told = (surfaces_told_t *)user;
    told->columns.push_back({cx, cz});
    told->heights.emplace_back(surface, surface + 4096);
}

// A chunk fill tells its column pass's surfaces once per column, each the
// generator's own surface bit for bit, and tells nothing when its pass did
// not sample what the surface reads.
TEST_F(WorldgenFill, ColumnPassTellsItsSurfacesExactlyAsTheGeneratorGivesThem)
{
    // Two definitions have strata that need the surface, one built from an expression with rivers
    // and one from amplitudes. The third never reads it, so its fills have nothing to tell.
    struct surface_case_t {
        const char *name, *json;
        bool told;
    } cases[] = {
        {"rivers", R"json({"surface": {"sea_level": 2,
              "height": "lerp(2 + continentalness * 30 + base * 6, river_level - 3, river) + erosion * 0.37"},
            "noise_pipeline": {"continentalness": {"noise_type": "OpenSimplex2", "frequency": 0.004},
                               "base": {"noise_type": "OpenSimplex2", "frequency": 0.03},
                               "erosion": {"noise_type": "Perlin", "frequency": 0.011}},
            "rivers": {"cell_size": 96, "density": 0.9, "width": 4, "bank": 7, "depth": 3},
            "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}],
                       "fluid": [{"condition": "current_y < sea_level", "block": "base:water"}]}})json",
         true},
        {"linear", R"json({"surface": {"level": 3, "continental_amplitude": 21.3, "base_amplitude": 4.7},
            "noise_pipeline": {"continentalness": {"noise_type": "OpenSimplex2", "frequency": 0.006},
                               "base": {"noise_type": "OpenSimplex2S", "frequency": 0.05}},
            "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}]}})json",
         true},
        // Strata that never read the surface leave its channels unsampled.
        {"blind", R"json({"surface": {"level": 3, "continental_amplitude": 21.3},
            "noise_pipeline": {"continentalness": {"noise_type": "OpenSimplex2", "frequency": 0.006},
                               "tunnels": {"noise_type": "OpenSimplex2", "frequency": 0.05}},
            "strata": {"solid": [{"condition": "current_y < 0 && tunnels < 0.3", "block": "base:stone"}]}})json",
         false},
    };
    for (const surface_case_t &c : cases)
        definition(c.name, c.json);
    content.start();
    for (const surface_case_t &c : cases) {
        gen_ptr_t g = make(c.name);
        ASSERT_NE(g, nullptr) << c.name;
        surfaces_told_t told;
        // Set before the first fill, since surfaces are told during fills.
        worldgen_surface_sink_set(g.get(), surfaces_note, &told);
        const std::array<int32_t, 2> columns[] = {{-1, 2}, {3, -4}, {-9, -7}};
        // Each column is filled three times, the last time at a level it already had. Nine fills
        // must therefore give three reports, not nine.
        for (const std::array<int32_t, 2> &column : columns)
            for (int32_t cy : {-1, 0, -1})
                fill(g.get(), column[0], cy, column[1]);
        if (!c.told) {
            EXPECT_TRUE(told.columns.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(told.columns.size(), 3u) << c.name;
        for (size_t i = 0; i < told.columns.size(); i++) {
            // Reports come in the order in which the columns were first filled.
            EXPECT_EQ(told.columns[i], columns[i]) << c.name;
            for (uint32_t at = 0; at < 4096; at++) {
                // The index runs along x first: the low six bits are x and the rest is z. Index
                // 130 is 2 * 64 + 2, so x 2 and z 2.
                const double x = told.columns[i][0] * 64.0 + (at & 63), z = told.columns[i][1] * 64.0 + (at >> 6);
                const double own = worldgen_surface_y(g.get(), x, z);
                // Compares the bytes because plain equality is weaker than bit for bit: it would
                // accept 0.0 for -0.0.
                ASSERT_EQ(std::memcmp(&own, &told.heights[i][at], sizeof own), 0)
                    << c.name << " column " << x << ", " << z << ": " << own << " told " << told.heights[i][at];
            }
        }
    }
}

// The slopes are small but not zero: across one chunk the field changes by about 0.26 along x and
// 0.19 along z, enough to shift the freezing height from column to column.
float tilted_field(void *, int32_t x, int32_t z) { return 3.0f + 0.004f * (float)x - 0.003f * (float)z; }

TEST_F(WorldgenFill, EveryCellTakesThePhaseOfItsOwnAmbientTemperature)
{
    // Water whose freezing line runs slantwise through the chunk: each cell's
    // phase must follow its own temperature, never a neighbour's.
    gen_ptr_t g = start_with(R"({"surface": {"level": 1000}, "strata": {"fluid": [
        {"condition": "depth > 0", "block": "base:water"}]}})");
    ASSERT_NE(g, nullptr);
    // The ambient starts at the freezing point of water, and a gradient of 0.1 per block makes 6.4
    // over the chunk's height. That is more than the field's offset of about 3, so the line falls
    // inside the chunk.
    worldgen_test::dimension_t dim(R"({"physics": {"temperature": 273.15, "temperature_gradient": 0.1}})");
    worldgen_ambient_set(g.get(), &dim.record, tilted_field, nullptr);
    for (int32_t cx : {-1, 0, 3}) {
        chunk_ptr_t c = fill(g.get(), cx, 0, 1);
        physics_params_t params;
        // The parameters are taken for the region of this very chunk. Its cz is 1, so world z
        // starts at 64, here and in the loop below.
        physics_params_at_region(&g->ambient, cx * 64, 64, 64, &params);
        uint32_t frozen = 0, liquid = 0;
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
            uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
            float t = 0, p = 0;
            physics_ambient(&params, cx * 64 + (int32_t)x, (int32_t)y, 64 + (int32_t)z, &t, &p);
            // The expected word is baked from the cell's own temperature and pressure. Where the
            // pressure is not above zero, one standard atmosphere, 101325 pascals, takes its
            // place.
            uint64_t want = wg_state_phase_bake(wg_state_from_def(content.ids.water), t, p > 0 ? p : 101325.0f);
            uint64_t word = chunk_block_get(c.get(), x, y, z);
            ASSERT_EQ(block_word_id(word), content.ids.water);
            ASSERT_EQ(block_word_phase(word), block_word_phase(want)) << cx << ": " << x << " " << y << " " << z;
            frozen += block_word_phase(word) == CHUNK_PHASE_SOLID;
            liquid += block_word_phase(word) == CHUNK_PHASE_LIQUID;
        }
        // Both phases must occur in each chunk. With only one of them, a fill that baked a single
        // phase for the whole chunk would pass too.
        EXPECT_GT(frozen, 0u) << cx;
        EXPECT_GT(liquid, 0u) << cx;
    }
}

struct wet_case_t {
    int level;       // surface
    int water_below; // water where current_y < this
    uint32_t sand_y; // in chunk 0
    bool wet;
};

TEST_F(WorldgenFill, WetnessRunsDownFromWettingMatterAndStopsAtTheFirstSolid)
{
    // Only blocks with this tag make others wet. It is written once and stays in place while the
    // loop restarts the content.
    content.write("base/tags/blocks/wetting.json", R"({"values": ["base:water"]})");
    // In the second case the sand is the chunk's top cell and the water starts at y 64, so the
    // fill has to look beyond its own chunk. In the third, water is allowed only below 64, where
    // the ground already fills every cell, so the sand stays dry.
    const wet_case_t cases[] = {
        {10, 20, 9, true},   // water above sand above dirt
        {64, 80, 63, true},  // the water is in the chunk above
        {64, 64, 63, false}, // nothing wet above the chunk
    };
    for (const wet_case_t &k : cases) {
        content.stop();
        // The sand is exactly one cell thick: depth 1 is sand and anything deeper is dirt. So the
        // cell at sand_y - 1 tests where the wetness stops.
        definition("t", R"({"surface": {"level": )" + std::to_string(k.level) +
                            R"(}, "strata": {"solid": [{"condition": "depth > 1", "block": "base:dirt"},
            {"condition": "depth > 0", "block": "base:sand"}], "fluid": [{"condition": "current_y < )" +
                            std::to_string(k.water_below) + R"(", "block": "base:water"}]}})");
        content.start();
        gen_ptr_t g = make("t");
        ASSERT_NE(g, nullptr);
        chunk_ptr_t c = fill(g.get(), 0, 0, 0);
        ASSERT_EQ(id(c.get(), 4, k.sand_y, 4), content.ids.sand);
        ASSERT_EQ(id(c.get(), 4, k.sand_y - 1, 4), content.ids.dirt);
        status_list_t list{};
        EXPECT_EQ(chunk_status_get(c.get(), chunk_cell_index(4, k.sand_y, 4), &list), k.wet) << k.level;
        if (k.wet) {
            ASSERT_EQ(list.count, 1);
            EXPECT_EQ(list.entries[0].status, status_wet_id());
            // The status entry records which block did the wetting.
            EXPECT_EQ(list.entries[0].block, content.ids.water);
        }
        // The sand took the wetness and is solid, so nothing reaches the dirt under it.
        EXPECT_FALSE(chunk_status_get(c.get(), chunk_cell_index(4, k.sand_y - 1, 4), &list));
        // Looks one cell above the sand, which exists in this chunk only while sand_y is below 63.
        // The water there does not become wet itself.
        if (k.sand_y < 63) {
            EXPECT_FALSE(chunk_status_get(c.get(), chunk_cell_index(4, k.sand_y + 1, 4), &list));
        }
    }
}

TEST_F(WorldgenFill, FeatureWithoutModifiersWritesOverSolidGroundAtTheOrigin)
{
    // With no modifiers there is one position, the chunk's first cell. That cell is stone, so the
    // test also shows that a single block replaces solid ground.
    feature("lamp", R"({"type": "single_block", "config": {"block": "base:lamp", "state": {"paint": "#f80"}}})", "[]");
    gen_ptr_t g = start_with(land(0, "\"base:worldgen/placed/lamp\""));
    ASSERT_NE(g, nullptr);
    chunk_ptr_t c = fill(g.get(), 0, 0, 0);
    uint64_t word = chunk_block_get(c.get(), 0, 0, 0);
    EXPECT_EQ(block_word_id(word), content.ids.lamp);
    // The same packing as in the feature tests: the marker 0x1000, then 0xf for the first digit
    // and 8 shifted up by four bits for the second, which makes 0x108F.
    EXPECT_EQ(block_word_paint(word), 0x1000 | 0xf | 0x8 << 4);
    EXPECT_EQ(count_of(c.get(), content.ids.lamp), 1u);
}

TEST_F(WorldgenFill, CountTriplesWithoutDrawingAndEachFeatureSeedsByItsIndex)
{
    // Both features have the same modifiers, so only their index in the list can give them
    // different positions.
    feature("a", R"({"type": "single_block", "config": {"block": "base:lamp"}})",
            R"([{"type": "count", "min": 3, "max": 3}, {"type": "in_chunk"}])");
    feature("b", R"({"type": "single_block", "config": {"block": "base:wood"}})",
            R"([{"type": "count", "min": 3, "max": 3}, {"type": "in_chunk"}])");
    gen_ptr_t g = start_with(land(0, "\"base:worldgen/placed/a\", \"base:worldgen/placed/b\""), 77);
    ASSERT_NE(g, nullptr);
    const int32_t cx = -1, cy = 0, cz = 2;
    chunk_ptr_t c = fill(g.get(), cx, cy, cz);
    const uint16_t blocks[2] = {content.ids.lamp, content.ids.wood};
    for (uint64_t i = 0; i < 2; i++) {
        // Rebuilds the seed by hand: each chunk coordinate times its own constant, xor the
        // generator seed, xor the index times K_FEATURE. The cx of -1 enters as 0xffffffff, cut to
        // 32 bits before it is widened; sign extension to 64 bits would give a different seed.
        uint64_t s = 0xffffffffull * 0x9e3779b97f4a7c15ull ^ 0ull * 0xc2b2ae3d27d4eb4full ^
                     2ull * 0x165667b19e3779f9ull ^ 77 ^ i * K_FEATURE;
        // A set, because two draws may land on the same cell, which then holds one block and not
        // two.
        std::set<std::pair<uint32_t, uint32_t>> expected;
        for (int k = 0; k < 3; k++) {
            // Each position draws x first and then z. The count of 3 to 3 draws nothing; a draw
            // for it would shift all the values that follow.
            uint32_t x = rand_range_u32(&s, 0, 63);
            uint32_t z = rand_range_u32(&s, 0, 63);
            expected.insert({x, z});
        }
        for (auto [x, z] : expected)
            EXPECT_EQ(id(c.get(), x, 0, z), blocks[i]) << i << " " << x << "," << z;
        // The total is checked only for the second feature. It is placed last, so no later feature
        // can write over its blocks.
        if (i == 1) {
            EXPECT_EQ(count_of(c.get(), blocks[i]), expected.size());
        }
    }
}

TEST_F(WorldgenFill, OnSurfaceFindsLandButNotWater)
{
    feature("lamps", R"({"type": "single_block", "config": {"block": "base:lamp"}})",
            R"([{"type": "count", "min": 6, "max": 6}, {"type": "in_chunk"}, {"type": "on_surface"}])");
    // With water below 5 the ground at 10 is dry and takes up to six lamps. With water below 20
    // the surface is flooded and takes none.
    const std::tuple<int, uint32_t> cases[] = {{5, 6}, {20, 0}};
    for (auto [water, expected] : cases) {
        content.stop();
        definition("t", land(water, "\"base:worldgen/placed/lamps\""));
        content.start();
        gen_ptr_t g = make("t");
        chunk_ptr_t c = fill(g.get(), 0, 0, 0);
        uint32_t n = count_of(c.get(), content.ids.lamp);
        // An upper bound and not equality, because several of the six positions may fall in the
        // same column.
        EXPECT_LE(n, expected) << water;
        EXPECT_GE(n, expected ? 1u : 0u) << water;
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++)
            if (id(c.get(), chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell)) == content.ids.lamp) {
                // The top stone is at y 9, so on_surface gives the first free cell above it.
                EXPECT_EQ(chunk_cell_y(cell), 10u);
            }
    }
}

TEST_F(WorldgenFill, ColumnOnTheSeabedStopsAtWaterUnlessFloodable)
{
    // Water covers y 10 and 11. Stone is stopped by the first water cell and grows nothing; the
    // fern grows its four cells from 10 to 13, two in water and two in air.
    const std::tuple<const char *, uint32_t> cases[] = {{"base:stone", 0}, {"base:fern", 4}};
    for (auto [block, grown] : cases) {
        content.stop();
        feature("col", std::string(R"({"type": "column", "config": {"block": ")") + block +
                           R"(", "height": {"min": 4, "max": 4}}})",
                R"([{"type": "on_seabed"}])");
        definition("t", land(12, "\"base:worldgen/placed/col\""));
        content.start();
        gen_ptr_t g = make("t");
        chunk_ptr_t c = fill(g.get(), 0, 0, 0);
        // Looked up after the start, because the ids belong to the content of this round.
        uint16_t want = blocks_id_get(block);
        for (uint32_t y = 10; y < 16; y++)
            EXPECT_EQ(id(c.get(), 0, y, 0) == want, y < 10 + grown) << block << " " << y;
    }
}

TEST_F(WorldgenFill, OnGroundLooksThroughTheCanopyAndOnSurfaceStopsOnIt)
{
    // The leaves are solid, so only the canopy tag sets them apart from ground.
    content.write("base/blocks/leaves.json", R"({"properties": {"density": {"solid": 200}}})");
    content.write("base/tags/blocks/canopy.json", R"({"values": ["base:leaves"]})");
    gen_ptr_t g = start_with(land(0, ""));
    ASSERT_NE(g, nullptr);
    const uint16_t leaves = blocks_id_get("base:leaves");
    // The hand-made column has stone up to 9 and leaves at 14 and 15. The ground position is
    // therefore 10, below the leaves, and the surface position is 16, on top of them.
    const std::tuple<int32_t, uint32_t> cases[] = {{WF_PLACE_ON_GROUND, 10}, {WF_PLACE_ON_SURFACE, 16}};
    for (auto [kind, y] : cases) {
        chunk_ptr_t c(chunk_create(0, 0, 0));
        for (uint32_t k = 0; k < 10; k++)
            chunk_block_set(c.get(), 0, k, 0, content.ids.stone);
        chunk_block_set(c.get(), 0, 14, 0, leaves);
        chunk_block_set(c.get(), 0, 15, 0, leaves);
        // The modifier and feature live on the stack and only point at each other, so nothing here
        // needs to be destroyed.
        wf_placement_t modifier{};
        modifier.kind = kind;
        wf_placed_feature_t f{};
        f.type = WF_FEATURE_SINGLE_BLOCK;
        f.block_word = content.ids.lamp;
        f.placements = &modifier;
        f.placement_count = 1;
        uint64_t state = 1;
        wf_placed_feature_apply(g.get(), &f, c.get(), &state, nullptr);
        EXPECT_EQ(count_of(c.get(), content.ids.lamp), 1u) << kind;
        EXPECT_EQ(id(c.get(), 0, y, 0), content.ids.lamp) << kind;
    }
}

TEST_F(WorldgenFill, KeepingFilters)
{
    gen_ptr_t g = start_with(land(0, ""));
    ASSERT_NE(g, nullptr);
    wf_placement_t height{};
    height.kind = WF_PLACE_HEIGHT_RANGE;
    height.min = 63;
    height.max = 120;
    // Both ends belong to the range: 63 and 120 pass, 62 and 121 do not.
    const std::tuple<int32_t, bool> heights[] = {{62, false}, {63, true}, {120, true}, {121, false}};
    for (auto [y, kept] : heights) {
        uint64_t state = 9;
        EXPECT_EQ(wf_placement_keeps(g.get(), &height, 5, y, 5, &state), kept) << y;
        // A filter that needs no chance must leave the state alone, or adding one would move every
        // position drawn after it.
        EXPECT_EQ(state, 9u); // no draw
    }
    // chance: exactly one draw, kept when p is above it.
    for (double p : {0.0, 0.5, 1.0}) {
        wf_placement_t chance{};
        chance.kind = WF_PLACE_CHANCE;
        chance.real_min = p;
        for (uint64_t seed = 1; seed < 40; seed++) {
            // The mirror starts from the same seed and takes the expected draw itself. Equal
            // states afterwards prove that exactly one was used.
            uint64_t state = seed, mirror = seed;
            bool kept = wf_placement_keeps(g.get(), &chance, 0, 0, 0, &state);
            EXPECT_EQ(kept, p > (double)rand_next_float(&mirror));
            EXPECT_EQ(state, mirror);
        }
    }
    // Without a river lattice or a climate map nothing is in a river or a climate.
    wf_placement_t river{};
    river.kind = WF_PLACE_IN_RIVER;
    river.real_min = 0.0001;
    river.real_max = 1e300;
    wf_placement_t climate{};
    climate.kind = WF_PLACE_IN_CLIMATE;
    const char *any = "base:climates/default";
    // The modifier expects an array of keys; the address of this one pointer serves as an array of
    // length one.
    climate.climates = &any;
    climate.climate_count = 1;
    uint64_t state = 3;
    EXPECT_FALSE(wf_placement_keeps(g.get(), &river, 100, 10, 100, &state));
    EXPECT_FALSE(wf_placement_keeps(g.get(), &climate, 100, 10, 100, &state));
    // noise_threshold reads the noise at height 0 whatever the position's y.
    json_doc_t config;
    const std::string text = R"({"noise_type": "OpenSimplex2", "frequency": 0.05})";
    ASSERT_TRUE(json_parse(&config, text.c_str(), text.size(), nullptr, nullptr));
    wf_placement_t noise{};
    noise.kind = WF_PLACE_NOISE_THRESHOLD;
    // No feature list owns this noise, so the test destroys it itself at the end.
    noise.noise = noise_create(&config, 11);
    noise.real_min = 0.1;
    noise.real_max = 1e300;
    uint32_t kept = 0;
    for (int32_t x = 0; x < 200; x += 7) {
        bool low = wf_placement_keeps(g.get(), &noise, x, 0, -x, &state);
        // The same x and z at height 250 must decide as at height 0.
        EXPECT_EQ(wf_placement_keeps(g.get(), &noise, x, 250, -x, &state), low) << x;
        EXPECT_EQ(low, (double)noise_get(noise.noise, (float)x, 0.0f, (float)-x) >= 0.1) << x;
        kept += low;
    }
    EXPECT_GT(kept, 0u);
    // The loop visits 29 positions, x 0 to 196 in steps of 7. Together with the check above this
    // demands that some pass and some fail.
    EXPECT_LT(kept, 29u);
    noise_destroy(noise.noise);
}

TEST_F(WorldgenFill, ItemFeaturesAskForSpawnsAtWorldCells)
{
    feature("flint", R"({"type": "item", "config": {"item": "base:flint", "count": {"min": 2, "max": 2}}})",
            R"([{"type": "on_surface"}])");
    content.write("base/items/flint.json", R"({"components": {"stack_size": 64}})");
    gen_ptr_t g = start_with(land(0, "\"base:worldgen/placed/flint\""));
    ASSERT_NE(g, nullptr);
    worldgen_item_spawns_t spawns{};
    chunk_ptr_t c = fill(g.get(), 2, 0, -1, &spawns);
    // A count of 2 is one request with an amount of 2, not two requests.
    ASSERT_EQ(spawns.count, 1u);
    // The request is in world cells: chunk 2 starts at x 128 and chunk -1 at z -64, and the
    // surface gives y 10. With no in_chunk modifier the position stays at the chunk's corner.
    EXPECT_EQ(spawns.items[0].x, 128);
    EXPECT_EQ(spawns.items[0].y, 10);
    EXPECT_EQ(spawns.items[0].z, -64);
    EXPECT_EQ(spawns.items[0].count, 2);
    worldgen_item_spawns_free(&spawns);
    EXPECT_EQ(spawns.items, nullptr);
    EXPECT_EQ(spawns.count, 0u);
}

// ------------------------------------------------------------------ trees

struct radius_case_t {
    // The index in radii is the canopy level, where 0 is the top.
    int32_t shape, foliage, radius;
    std::vector<int32_t> radii; // from the top
};

TEST(WorldgenTrees, CanopyRadiusProfiles)
{
    // Round and weeping canopies narrow at both ends, conical ones grow downwards and umbrellas
    // shrink downwards. Columnar ones are one cell narrower at the top only. A round canopy of a
    // single level has no ends to narrow and takes the full radius.
    const radius_case_t cases[] = {
        {WF_TREE_ROUND, 3, 3, {1, 3, 1}},
        {WF_TREE_WEEPING, 3, 3, {1, 3, 1}},
        {WF_TREE_CONICAL, 4, 4, {1, 2, 3, 4}},
        {WF_TREE_UMBRELLA, 4, 4, {4, 3, 2, 1}},
        {WF_TREE_COLUMNAR, 3, 3, {2, 3, 3}},
        {WF_TREE_ROUND, 1, 5, {5}},
    };
    for (const radius_case_t &k : cases)
        for (size_t l = 0; l < k.radii.size(); l++)
            EXPECT_EQ(wf_tree_canopy_radius(k.shape, (int32_t)l, k.foliage, k.radius), k.radii[l])
                << k.shape << " level " << l;
}

TEST(WorldgenTrees, FixedHeightTakesTheMaximaBeforeJitter)
{
    wf_tree_config_t c{};
    // With equal bounds there is no height to draw, so the first two draws go to the jitter and
    // the sizes start from their maxima.
    c.height_min = c.height_max = 4;
    c.radius_min = 2;
    c.radius_max = 5;
    c.foliage_min = 2;
    c.foliage_max = 3;
    for (int32_t x = 0; x < 40; x++) {
        wf_tree_shape_t shape{};
        wf_tree_shape_draw(&c, x, 70, -x, 99, &shape);
        // The seed comes from the tree's position and the generator seed alone. Negative
        // coordinates are cut to 32 bits before they are widened.
        uint64_t s = (uint64_t)(uint32_t)x * 0x9e3779b97f4a7c15ull ^ 70ull * 0xc2b2ae3d27d4eb4full ^
                     (uint64_t)(uint32_t)-x * 0x165667b19e3779f9ull ^ 99;
        // The radius jitter is drawn before the foliage jitter, and swapping them would swap the
        // results. A radius of 5 with jitter 1 is 6 and is clamped back to 5; with jitter -1 it is
        // 4.
        int32_t jr = rand_range_i32(&s, -1, 1), jf = rand_range_i32(&s, -1, 1);
        EXPECT_EQ(shape.height, 4);
        EXPECT_EQ(shape.radius, std::min(5, std::max(2, 5 + jr)));
        EXPECT_EQ(shape.foliage, std::min(3, std::max(2, 3 + jf)));
    }
}

TEST_F(WorldgenFill, BarkLiesAsASlabOnTheFaceTowardsTheTrunk)
{
    gen_ptr_t g = start_with(land(0, ""));
    ASSERT_NE(g, nullptr);
    // The chunk is filled with this word, so the bark has a cell of medium to share.
    const uint64_t air = g->medium;
    struct bark_case_t {
        int32_t x, z;
        uint8_t axis;
        bool positive;
    };
    // The trunk stands at x 0, z 0. Axis 1 is used for neighbours along x and axis 2 along z, and
    // "positive" means the cell lies on the larger side, so that the trunk is towards its low end.
    const bark_case_t cases[] = {{1, 0, 1, true}, {-1, 0, 1, false}, {0, 1, 2, true}, {0, -1, 2, false}};
    for (const bark_case_t &k : cases) {
        chunk_ptr_t c(chunk_create(0, 0, 0));
        chunk_void_fill(c.get(), air);
        // Puts world x 0 and z 0 in the middle of the chunk, so cells on both sides of the trunk
        // fall inside: x -1 becomes local 31 and x 1 becomes 33.
        const int32_t origin[3] = {-32, 0, -32};
        ASSERT_TRUE(_bark_write(c.get(), origin, k.x, 20, k.z, content.ids.wood, k.axis, k.positive, content.ids.air));
        const uint32_t lx = (uint32_t)(k.x + 32), lz = (uint32_t)(k.z + 32);
        uint64_t word = chunk_block_get(c.get(), lx, 20, lz);
        chunk_strata_t runs{};
        ASSERT_TRUE(chunk_strata_get(c.get(), chunk_cell_index(lx, 20, lz), &runs));
        ASSERT_EQ(runs.count, 1);
        // The low two bits of the orientation hold the axis along which the runs are stacked.
        EXPECT_EQ(block_word_orientation(word) & 3, k.axis);
        EXPECT_EQ(runs.runs[0].top, 256);
        if (k.positive) { // bark at the bottom, the old air above
            EXPECT_EQ(block_word_id(word), content.ids.wood);
            // The slab is 16 of 256 parts thick, a sixteenth of the cell. On the other side the
            // air comes first and ends at 240, which leaves the same 16 parts for the bark.
            EXPECT_EQ(block_word_top(word), 16);
            EXPECT_EQ(runs.runs[0].block, content.ids.air);
            EXPECT_EQ(runs.runs[0].phase, CHUNK_PHASE_GAS);
        } else { // the old air at the bottom, bark above
            EXPECT_EQ(block_word_id(word), content.ids.air);
            EXPECT_EQ(block_word_top(word), 240);
            EXPECT_EQ(runs.runs[0].block, content.ids.wood);
            EXPECT_EQ(runs.runs[0].phase, CHUNK_PHASE_SOLID);
        }
        // Solid ground takes no bark.
        chunk_block_set(c.get(), lx, 21, lz, content.ids.stone);
        // The refused write returns false and leaves the stone's word exactly as it was.
        EXPECT_FALSE(_bark_write(c.get(), origin, k.x, 21, k.z, content.ids.wood, k.axis, k.positive, content.ids.air));
        EXPECT_EQ(chunk_block_get(c.get(), lx, 21, lz), (uint64_t)content.ids.stone);
    }
}

// Adds a forest to the fill fixture: leaves tagged as canopy, and one oak definition whose shape a
// test can choose.
class WorldgenTreesFill : public WorldgenFill {
protected:
    // Grass land at surface 10 with one oak per chunk column at its corner.
    gen_ptr_t oak_land(const std::string &shape = "round")
    {
        // Writes its assets and starts the content itself, so a test that calls this more than
        // once has to stop the content in between.
        content.write("base/blocks/leaves.json", R"({"properties": {"density": {"solid": 200}}})");
        content.write("base/tags/blocks/canopy.json", R"({"values": ["base:leaves"]})");
        feature("oak", R"({"type": "tree", "config": {"trunk": "base:wood", "leaves": "base:leaves",
                "height": {"min": 5, "max": 7}, "foliage_radius": {"min": 2, "max": 3},
                "foliage_height": {"min": 3, "max": 4}, "shape": ")" + shape + "\"}}",
                R"([{"type": "on_surface"}])");
        return start_with(land(0, "\"base:worldgen/placed/oak\""));
    }
};

TEST_F(WorldgenTreesFill, TreeWithoutInChunkStandsAtTheCornerColumn)
{
    gen_ptr_t g = oak_land();
    ASSERT_NE(g, nullptr);
    wf_tree_list_t list{};
    // No chunk is passed: a column's trees are worked out from the generator, its features and the
    // seed alone. This is what lets neighbouring chunks agree on a tree that crosses their border.
    wf_tree_column_get(g.get(), g->features, g->seed, -3, 5, &list);
    ASSERT_EQ(list.count, 1u);
    // The corner is 64 times the chunk coordinate: -3 gives -192 and 5 gives 320. The height 10 is
    // the first cell above the stone.
    EXPECT_EQ(list.trees[0].x, -192);
    EXPECT_EQ(list.trees[0].z, 320);
    EXPECT_EQ(list.trees[0].y, 10);
    EXPECT_EQ(list.trees[0].feature, 0u);
    // The list's array belongs to the caller, who frees it once after the last use.
    mem_free_q(list.trees);
}

TEST_F(WorldgenTreesFill, CanopyAcrossChunkBordersMatchesTheWholeTree)
{
    for (const char *shape : {"round", "conical", "weeping"}) {
        content.stop();
        gen_ptr_t g = oak_land(shape);
        ASSERT_NE(g, nullptr);
        const uint16_t leaves = blocks_id_get("base:leaves");
        // The four chunks that share the corner (0, 0).
        std::set<std::tuple<int, int, int>> split, whole;
        // Each chunk writes only its own part of the tree at the corner, and the leaves are
        // collected in world coordinates.
        for (int32_t cz = -1; cz <= 0; cz++)
            for (int32_t cx = -1; cx <= 0; cx++) {
                chunk_ptr_t c = fill(g.get(), cx, 0, cz);
                for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
                    uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
                    // Trees stand 64 cells apart with a foliage radius of at most 3, so a window
                    // of 8 cells around the corner takes in this tree and no other.
                    if (id(c.get(), x, y, z) == leaves && std::abs(cx * 64 + (int)x) < 8 &&
                        std::abs(cz * 64 + (int)z) < 8)
                        split.insert({cx * 64 + (int)x, (int)y, cz * 64 + (int)z});
                }
            }
        // The same tree written into one chunk that holds all of it.
        chunk_ptr_t one(chunk_create(0, 0, 0));
        // The shifted origin puts the trunk at local 32, 32, so the canopy fits without touching a
        // border.
        const int32_t origin[3] = {-32, 0, -32};
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++)
                for (uint32_t y = 0; y < 10; y++)
                    chunk_block_set(one.get(), x, y, z, content.ids.stone);
        // Position and seed are those of the tree in the four chunks, and they decide its shape,
        // so both ways must give the same leaves.
        wf_tree_place(&g->features->features[0].tree, one.get(), origin, 0, 10, 0, g->seed, content.ids.air);
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
            uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
            if (id(one.get(), x, y, z) == leaves)
                whole.insert({(int)x - 32, (int)y, (int)z - 32});
        }
        // Guards against two empty sets comparing as equal.
        EXPECT_GT(whole.size(), 8u) << shape;
        EXPECT_EQ(split, whole) << shape;
    }
}

TEST_F(WorldgenTreesFill, LeavesNeverReplaceGroundOrTrunk)
{
    gen_ptr_t g = oak_land();
    ASSERT_NE(g, nullptr);
    chunk_ptr_t c = fill(g.get(), 0, 0, 0);
    const uint16_t leaves = blocks_id_get("base:leaves");
    EXPECT_EQ(id(c.get(), 0, 10, 0), content.ids.wood);
    // Checks ground cells on the diagonal near the trunk, which stands under the canopy.
    for (uint32_t y = 0; y < 10; y++)
        for (uint32_t x = 0; x < 4; x++)
            EXPECT_EQ(id(c.get(), x, y, x), content.ids.stone);
    wf_tree_shape_t shape{};
    // Drawing the shape again for the same position and seed gives the height that the fill used.
    wf_tree_shape_draw(&g->features->features[0].tree, 0, 10, 0, g->seed, &shape);
    for (int32_t j = 10; j < 10 + shape.height; j++)
        EXPECT_EQ(id(c.get(), 0, (uint32_t)j, 0), content.ids.wood) << j;
    // The canopy closes over the trunk: with a height of 5 the wood runs from 10 to 14 and a leaf
    // sits at 15.
    EXPECT_EQ(id(c.get(), 0, (uint32_t)(10 + shape.height), 0), leaves);
}

TEST_F(WorldgenTreesFill, MemoIsClearedOnceHalfFull)
{
    gen_ptr_t g = oak_land();
    ASSERT_NE(g, nullptr);
    wf_tree_memo_t *memo = g->features->tree_memo;
    ASSERT_NE(memo, nullptr);
    wf_tree_list_t list{};
    // Visits 128 by 128 different columns, so every call adds an entry. The same list is reused
    // throughout.
    for (int32_t i = 0; i < 16384; i++)
        wf_tree_column_get(g.get(), g->features, g->seed, i % 128, i / 128, &list);
    EXPECT_EQ(memo->used, 16384u);
    wf_tree_column_get(g.get(), g->features, g->seed, 5, 5, &list); // a hit changes nothing
    EXPECT_EQ(memo->used, 16384u);
    // A column not seen before finds the memo at its limit. The memo is emptied and then stores
    // this one entry, which is why the count falls to 1 and not to 0.
    wf_tree_column_get(g.get(), g->features, g->seed, -1, -1, &list);
    EXPECT_EQ(memo->used, 1u);
    ASSERT_EQ(list.count, 1u);
    // The answer is still right after the clearing, as the trees are worked out anew.
    EXPECT_EQ(list.trees[0].x, -64);
    mem_free_q(list.trees);
}

// ------------------------------------------------------------------ height regions

TEST_F(WorldgenTreesFill, HeightRegionStepsAndCanopies)
{
    gen_ptr_t g = oak_land();
    ASSERT_NE(g, nullptr);
    // Room for 16 by 16 summaries, the number a step of 4 gives over 64 cells.
    worldgen_column_summary_t region[256];
    // A known byte pattern, so that any write shows, even a write of zeros.
    memset(region, 0x5a, sizeof region);
    // A step of 3 does not divide 64, so the call must leave the buffer untouched.
    worldgen_height_region_sample(g.get(), 1, 1, 3, region);
    const uint8_t *bytes = (const uint8_t *)region;
    for (size_t i = 0; i < sizeof region; i++)
        ASSERT_EQ(bytes[i], 0x5a);
    // A step of 64 gives a single summary, taken at the middle of the region: 64 + 32 = 96 on both
    // axes. The byte just after it must still hold the pattern.
    worldgen_height_region_sample(g.get(), 1, 1, 64, region);
    worldgen_column_summary_t centre;
    _worldgen_column_summary(g.get(), 96, 96, &centre);
    EXPECT_EQ(memcmp(&region[0], &centre, sizeof centre), 0);
    EXPECT_EQ(bytes[sizeof centre], 0x5a);

    // Step 4: the tree at (64, 10, 64) covers the summaries around it.
    worldgen_height_region_sample(g.get(), 1, 1, 4, region);
    const uint16_t leaves = blocks_id_get("base:leaves");
    EXPECT_EQ(region[0].upper_block, leaves);
    EXPECT_EQ(region[0].upper_phase, CHUNK_PHASE_SOLID);
    EXPECT_GT(region[0].upper_top, region[0].surface_top);
    // This summary lies around x 98, z 98, about 30 cells from the nearest trunks on each axis, so
    // no canopy covers it.
    EXPECT_EQ(region[16 * 8 + 8].upper_block, 0);
}

TEST_F(WorldgenTreesFill, CanopySkipsColumnsWithoutGroundAndKeepsWater)
{
    gen_ptr_t g = oak_land();
    ASSERT_NE(g, nullptr);
    const uint16_t leaves = blocks_id_get("base:leaves");
    // The summary at (1, 1), next to the trunk at (0, 0), as it comes in and
    // what it covers after the canopy.
    const worldgen_column_summary_t ground = {10, content.ids.stone, 0, 0, 0, 0};
    const worldgen_column_summary_t no_ground = {10, 0, 0, 0, 0, 0};
    const worldgen_column_summary_t water = {10, content.ids.stone, 0, 11, content.ids.water, CHUNK_PHASE_LIQUID};
    // Leaves cover bare ground only. A column without a surface block stays empty, and one with
    // water keeps the water as its upper block.
    const std::tuple<worldgen_column_summary_t, uint16_t> cases[] = {
        {ground, leaves}, {no_ground, 0}, {water, content.ids.water}};
    for (auto [in, covered] : cases) {
        // A step of 2 needs 32 by 32 summaries. Only the first is swapped for the case; the rest
        // stay plain ground.
        std::vector<worldgen_column_summary_t> s(32 * 32, ground);
        s[0] = in;
        worldgen_features_canopy_rasterize(g.get(), g->features, g->seed, 0, 0, 2, s.data());
        EXPECT_EQ(s[0].upper_block, covered);
        if (covered == leaves) {
            EXPECT_EQ(s[0].upper_phase, CHUNK_PHASE_SOLID);
            // The shortest oak is 5 high, so its canopy has to reach well above the ground at 10.
            EXPECT_GT(s[0].upper_top, 10 + 3);
        }
        EXPECT_EQ(s[32 * 20 + 20].upper_block, 0); // out of reach
    }
    std::vector<worldgen_column_summary_t> s(256, ground);
    // Without features, with step 0 or with a step that does not divide 64, nothing is written, so
    // the ground stays uncovered.
    worldgen_features_canopy_rasterize(g.get(), nullptr, g->seed, 0, 0, 4, s.data());
    worldgen_features_canopy_rasterize(g.get(), g->features, g->seed, 0, 0, 0, s.data());
    worldgen_features_canopy_rasterize(g.get(), g->features, g->seed, 0, 0, 5, s.data());
    EXPECT_EQ(s[0].upper_block, 0);
}

} // namespace
