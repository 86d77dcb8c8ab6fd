// The shipped base world generator: the overworld's definition loads without
// a complaint and makes a believable world: hills and valleys, seas at sea
// level, sand in the desert, snow in the tundra, grass elsewhere, caves below
// and trees on top.
#include "world/worldgen.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/climates.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "net/net_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_digest.h"
#include "tests/support/world_content_fixture.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/chunk_codec.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"
#include "world/worldgen_pick.h"
#include "world/worlds.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Adapts the climate map to the callback that worldgen_ambient_set takes. user has to be the
// climate_map_t passed beside it, as the cast is unchecked.
float field_of(void *user, int32_t x, int32_t z) { return climate_map_temperature_offset((climate_map_t *)user, x, z); }

// Builds the shipped overworld afresh for each test: content, generator and climate map, without
// opening a world on disk.
class BaseWorldgen : public testing::Test {
protected:
    world_dimension_t dim{};
    worldgen_t *g = nullptr;
    climate_map_t *map = nullptr;
    std::string complaints;
    // Fixed, so the surveys below measure the same terrain on each run and the recorded digest
    // stays comparable. Changing it changes that digest and may move the measured shares past
    // their limits.
    const uint64_t seed = 20261214;

    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        const json_doc_t *doc = assets_json_get("base:world/dimensions/overworld");
        ASSERT_NE(doc, nullptr);
        // dim is filled by hand from the definition's JSON, with just the members set here. base_y
        // is a literal, so it does not follow a change in that file.
        dim.root = doc;
        dim.definition = "base:world/dimensions/overworld";
        dim.worldgen = json_member_string(doc, "worldgen");
        dim.empty_block = json_member_string(doc, "empty_block");
        dim.physics = json_member(doc, "physics");
        dim.ambience = json_member(doc, "ambience");
        dim.base_y = 64;
        // Capturing starts just before the generator and the map are created, so complaints holds
        // what they log and not the messages of the asset load.
        log_held_capture_t log;
        g = worldgen_create(dim.worldgen, seed, blocks_id_get(dim.empty_block));
        ASSERT_NE(g, nullptr);
        // The map needs the generator to be created and the generator then needs the map, so the
        // link back is made in a second step.
        map = climate_map_create(&dim, g, seed);
        ASSERT_NE(map, nullptr);
        worldgen_climate_map_set(g, map);
        worldgen_ambient_set(g, &dim, field_of, map);
        complaints = log.take();
    }
    void TearDown() override
    {
        // The generator was handed the map, so it is destroyed while the map still exists. The
        // content follows in the reverse of its start order.
        worldgen_destroy(g);
        climate_map_destroy(map);
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }
};

TEST_F(BaseWorldgen, LoadsWithoutComplaint)
{
    // The captured log is searched for warning and error marks; on failure the whole text is
    // printed, which shows what was complained about.
    EXPECT_EQ(complaints.find("[W]"), std::string::npos) << complaints;
    EXPECT_EQ(complaints.find("[E]"), std::string::npos) << complaints;
    EXPECT_GE(g->solid_count, 5u);
    EXPECT_EQ(g->fluid_count, 1u);
    EXPECT_GE(g->carver_count, 1u);
    EXPECT_NE(g->rivers, nullptr);
    ASSERT_NE(g->features, nullptr);
    // Two trees, then ores in the stone and flint and sticks on the ground.
    EXPECT_EQ(g->features->count, 7u);
    // Relies on the order of the features: indices 0 and 1 must be the analytic trees, and the
    // remaining five must not be analytic. A feature inserted before the trees fails here even if
    // it works.
    for (size_t i = 0; i < g->features->count; i++) {
        const bool tree = i < 2;
        EXPECT_EQ(wf_feature_is_analytic(&g->features->features[i]), tree) << i;
        if (tree) {
            EXPECT_EQ(g->features->features[i].tree.leaves, blocks_id_get("base:leaves"));
        }
    }
    EXPECT_NE(g->features->tree_memo, nullptr);
    EXPECT_EQ(map->count, 2u);
}

TEST_F(BaseWorldgen, MakesHillsValleysSeasAndClimatesWithTheirOwnGround)
{
    const uint16_t grass = blocks_id_get("base:grass"), sand = blocks_id_get("base:sand"),
                   snow = blocks_id_get("base:snow"), water = blocks_id_get("base:water");
    // Climates are compared and counted by pointer below. This relies on worldgen_climate_id
    // returning interned ids, where equal names share one address; otherwise the map would split
    // one climate into several.
    const char *desert = intern_get("base:climates/desert"), *tundra = intern_get("base:climates/tundra");
    std::map<uint16_t, int> tops;
    std::map<const char *, int> climates;
    int n = 0, submerged = 0, desert_sand = 0, desert_n = 0, tundra_snow = 0, tundra_n = 0;
    double lowest = 1e9, highest = -1e9, sum = 0, sum2 = 0;
    // A 12000-cell square sampled every 40 cells gives 300 * 300 = 90000 columns. n is advanced in
    // the loop header, so the columns left early by continue are counted too.
    for (int z = -6000; z < 6000; z += 40) {
        for (int x = -6000; x < 6000; x += 40, n++) {
            worldgen_column_summary_t s;
            _worldgen_column_summary(g, x, z, &s);
            double h = worldgen_surface_y(g, x, z);
            lowest = std::min(lowest, h);
            highest = std::max(highest, h);
            sum += h;
            sum2 += h * h;
            const char *climate = worldgen_climate_id(g, x, z);
            climates[climate]++;
            // Underwater columns add to the height statistics above but not to the ground tallies,
            // so seabeds do not distort the grass, sand and snow shares. The top water cell is 63,
            // just under height 64.
            if (s.upper_block == water) {
                submerged++;
                EXPECT_EQ(s.upper_top, 63);
                continue;
            }
            tops[s.surface_block]++;
            if (climate == desert) {
                desert_n++;
                desert_sand += s.surface_block == sand;
            } else if (climate == tundra && s.surface_top > 64) {
                tundra_n++;
                tundra_snow += s.surface_block == snow;
            }
        }
    }
    // The standard deviation from running sums, the mean of the squares less the square of the
    // mean. Heights 60 and 80 give 5000 - 4900 = 100, a spread of 10.
    double mean = sum / n, spread = std::sqrt(sum2 / n - mean * mean);
    printf("surface %.1f..%.1f mean %.1f spread %.1f; submerged %d of %d; grass %d sand %d snow %d; "
           "desert %d (%d sand) tundra %d (%d snow); climates %zu\n",
           lowest, highest, mean, spread, submerged, n, tops[grass], tops[sand], tops[snow], desert_n, desert_sand,
           tundra_n, tundra_snow, climates.size());
    EXPECT_LT(lowest, 45) << "deep seas";
    EXPECT_GT(highest, 100) << "mountains";
    EXPECT_GT(spread, 8);
    // With 90000 columns, the sea must cover more than 4500 and fewer than 54000, grass more than
    // 9000, and desert and tundra more than 1800 each.
    EXPECT_GT(submerged, n / 20);
    EXPECT_LT(submerged, n * 6 / 10);
    EXPECT_GT(tops[grass], n / 10);
    EXPECT_GT(desert_n, n / 50);
    EXPECT_GT(tundra_n, n / 50);
    // Deserts allow no exception, while one tundra column in ten may have another surface.
    EXPECT_EQ(desert_sand, desert_n) << "deserts are sand";
    EXPECT_GT(tundra_snow, tundra_n * 9 / 10) << "tundra is snow over dirt";
    EXPECT_EQ(climates.size(), 3u) << "temperate, desert and tundra";
}

// A river's channel is cut below its water level wherever the channel runs,
// so the fluid strata fill it: rivers hold water rather than lying dry.
TEST_F(BaseWorldgen, RiverChannelsHoldWaterToTheirLevel)
{
    int centre = 0, wet = 0, shallow = 0;
    for (int z = -4000; z < 4000; z += 6) {
        for (int x = -4000; x < 4000; x += 6) {
            double strength = 0, level = 0;
            // Keeps only the middle of a channel, where the strength is almost 1, and only water
            // above 62. The sample call comes first because it fills strength and level.
            if (!worldgen_river_sample(g, x, z, &strength, &level) || strength < 0.999 || level <= 62)
                continue;
            centre++;
            double surface = worldgen_surface_y(g, x, z);
            // The cell just below the water level is above the ground there.
            wet += surface <= level - 1;
            shallow += surface >= level - 6;
        }
    }
    // Water stands only where its neighbours hold it in: each side column is
    // water to the same level or ground at least as high.
    int edge_wet = 0, open_sides = 0;
    // Tells whether a column holds river water and gives its level. The 0.25 threshold is far
    // below the 0.999 above, so this takes in the sloping edges of a channel, where water could
    // spill.
    auto water_top = [&](int x, int z, double *level) {
        double strength = 0;
        if (!worldgen_river_sample(g, x, z, &strength, level) || strength <= 0.25)
            return false;
        return worldgen_surface_y(g, x, z) <= *level - 1;
    };
    for (int z = -1500; z < 1500; z += 3) {
        for (int x = -1500; x < 1500; x += 3) {
            double level = 0;
            if (!water_top(x, z, &level) || level <= 62)
                continue;
            edge_wet++;
            const int sides[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (const auto &d : sides) {
                double other = 0;
                // A wet neighbour must stand at least as high, and a dry one must have ground
                // above the top water cell's floor. At level 70, a wet neighbour at 69 leaves the
                // side open, while dry ground at 69.5 closes it.
                bool held = water_top(x + d[0], z + d[1], &other) ? other >= level
                                                                   : worldgen_surface_y(g, x + d[0], z + d[1]) > level - 1;
                open_sides += !held;
            }
        }
    }
    printf("river centre columns %d: %d wet, %d at most 6 deep; %d wet columns, %d open sides\n", centre, wet, shallow,
           edge_wet, open_sides);
    // Guards the checks below: with no river in range, zero open sides would pass without proving
    // anything.
    ASSERT_GT(centre, 200);
    ASSERT_GT(edge_wet, 200);
    EXPECT_EQ(open_sides, 0) << "water stands where nothing holds it";
    // Integer percentages: of 1000 centre columns, more than 970 must be wet and more than 900
    // shallow.
    EXPECT_GT(wet, centre * 97 / 100);
    EXPECT_GT(shallow, centre * 9 / 10) << "channels are not canyons";
}

TEST_F(BaseWorldgen, HollowsCavesBelowTheSurface)
{
    // Only the first carver is measured, so the caves must stay first in the generator's list.
    const wg_carver_t *caves = &g->carvers[0];
    int underground = 0, hollow = 0;
    for (int x = -2000; x < 2000; x += 37) {
        for (int z = -2000; z < 2000; z += 41) {
            wg_cell_vars_t column;
            // The column's variables are worked out once and copied for each depth, so the values
            // set for one cell do not carry over to the next.
            double surface = _worldgen_column_surface_ex(g, x, z, &column);
            // Starts 60 cells down and stays at least 9 below the surface, so openings at ground
            // level are not counted. A surface of 80.4 gives y = 20, 23, up to 68, which is 17
            // cells.
            for (int y = (int)surface - 60; y < (int)surface - 9; y += 3) {
                wg_cell_vars_t v = column;
                v.values[WG_VAR_CURRENT_Y] = y;
                v.values[WG_VAR_DEPTH] = surface - y;
                for (int c : {WG_VAR_TUNNELS, WG_VAR_TUNNELS2, WG_VAR_CAVERNS})
                    v.values[c] = noise_get(g->noise[c], (float)x, (float)y, (float)z);
                // Sets up by hand the values the gate condition reads. The density uses the tunnel
                // noise, so it has to come after the loop that fills it.
                v.values[WG_VAR_DENSITY] = surface - y + g->cave_amplitude * v.values[WG_VAR_TUNNELS];
                underground++;
                hollow += worldgen_expr_eval_bool(caves->gate.condition, &v);
            }
        }
    }
    printf("caves: %d of %d underground cells\n", hollow, underground);
    // The hollow share must lie between 1 in 100 and 1 in 6: enough to find caves, not so much
    // that the rock is mostly gone.
    EXPECT_GT(hollow, underground / 100);
    EXPECT_LT(hollow, underground / 6);
}

// The bounds the fill skips chunks by hold every column's surface and river
// level, and are tight enough to skip the open air.
TEST_F(BaseWorldgen, SurfaceAndRiverBoundsHoldEveryColumn)
{
    // Bounds wide enough to hold any column would pass the loop below, so these two lines limit
    // how loose they may be.
    EXPECT_LT(g->surface_hi, 192.0);
    EXPECT_GT(g->surface_lo, -256.0);
    // The strides 97 and 89 share no factor with the chunk width of 64, so the samples fall on
    // varying positions within a chunk.
    for (int z = -6000; z < 6000; z += 97)
        for (int x = -6000; x < 6000; x += 89) {
            double surface = worldgen_surface_y(g, x, z);
            // ASSERT ends the test at the first column outside the bounds instead of reporting
            // thousands of them.
            ASSERT_GE(surface, g->surface_lo);
            ASSERT_LE(surface, g->surface_hi);
            double strength = 0, level = 0;
            if (worldgen_river_sample(g, x, z, &strength, &level)) {
                ASSERT_GE(level, g->river_level_lo);
                ASSERT_LE(level, g->river_level_hi);
            }
        }
}

// Chunks from deep rock to open air, in a few places and over a river above
// sea level, as they serialise with their item spawns: a faster fill must
// keep every byte.
TEST_F(BaseWorldgen, FixedChunksKeepTheirRecordedBytes)
{
    // Five columns at six heights make 30 chunks, and the river found below adds three more.
    std::vector<std::array<int32_t, 3>> chunks;
    const int32_t columns[5][2] = {{-7, -5}, {3, 11}, {40, -33}, {-90, 70}, {120, 260}};
    for (const auto &column : columns)
        for (int32_t cy = -2; cy <= 3; cy++)
            chunks.push_back({column[0], cy, column[1]});
    bool river = false;
    // Both loops stop at the first river centre with its level at 64 or above, so with a fixed
    // seed the same place is found each time. The coarse z step keeps the search short.
    for (int z = 0; z < 6000 && !river; z += 96)
        for (int x = 0; x < 6000 && !river; x += 3) {
            double strength = 0, level = 0;
            if (!worldgen_river_sample(g, x, z, &strength, &level) || strength < 0.999 || level < 64)
                continue;
            river = true;
            for (int32_t cy = 0; cy <= 2; cy++)
                chunks.push_back({(int32_t)std::floor(x / 64.0), cy, (int32_t)std::floor(z / 64.0)});
        }
    ASSERT_TRUE(river);
    // One digest runs through all the chunks in order, so adding, dropping or reordering chunks
    // changes the result as surely as a changed block does.
    uint32_t digest = 2166136261u;
    std::vector<uint8_t> bytes;
    for (const auto &c : chunks) {
        chunk_t *chunk = chunk_create(c[0], c[1], c[2]);
        ASSERT_NE(chunk, nullptr);
        worldgen_item_spawns_t spawns{};
        worldgen_chunk_fill(g, chunk, &spawns);
        // The bound is only an upper limit. The digest below takes w.position bytes, the part
        // actually written, because the rest may hold leftovers of an earlier chunk.
        bytes.resize(chunk_serialized_bound(chunk));
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(chunk_serialize(chunk, &w));
        digest = test_fnv1a32(digest, bytes.data(), w.position);
        for (uint32_t i = 0; i < spawns.count; i++) {
            const worldgen_item_spawn_t &it = spawns.items[i];
            // Copied into plain 32-bit integers so that the digest does not depend on the struct's
            // padding or field widths.
            const int32_t fields[5] = {it.x, it.y, it.z, it.item, it.count};
            digest = test_fnv1a32(digest, fields, sizeof fields);
        }
        // The running digest makes a mismatch traceable: comparing this output with that of a good
        // run shows the first chunk that differs.
        printf("chunk (%d, %d, %d): %u palette entries, %u spawns, digest so far %08x\n", c[0], c[1], c[2],
               (unsigned)chunk_palette_count(chunk), (unsigned)spawns.count, digest);
        worldgen_item_spawns_free(&spawns);
        chunk_destroy(chunk);
    }
    // Covers blocks and item spawns together. A deliberate change to the generator, the base
    // assets or the chunk format moves this value too, and the failure message prints the new one
    // in hex.
    EXPECT_EQ(digest, 0x62631ecau) << std::hex << digest;
}

} // namespace
