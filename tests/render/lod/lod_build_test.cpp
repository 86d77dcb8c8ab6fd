// LOD building: palette entries classified into far-terrain materials (thin
// and thick runs, liquids, see-through and model-less blocks), the 2 x 2 x 2
// aggregation rule, single-material chunks, synthetic records from height
// summaries, and records of generated chunks of the shipped overworld, whose
// maps and levels must agree with a scan of the cells and whose blobs must
// round-trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/platform.h"
#include "render/lod/lod.h"
#include "render/mesh/model_tables.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Content with a few far-terrain looks; every block gets a drawable model
// except "base:hidden".
class LodBuild : public testing::Test {
protected:
    world_content_t content;
    // g_model_tables points straight into this vector, so it must not grow or be reassigned
    // between SetUp and TearDown.
    std::vector<model_baked_t> models;
    uint16_t stone = 0, sand = 0, dirt = 0, water = 0, air = 0, snow = 0, glass = 0, ghost = 0, hidden = 0;
    lod_cache_t *cache = nullptr;

    void SetUp() override
    {
        // The extra block files are written before content.start() so that the ids can be looked
        // up once it returns.
        content.write("base/blocks/snow.json", R"({"properties": {"density": {"solid": 300}}})");
        content.write("base/blocks/glass.json", R"({"properties": {"density": {"solid": 2500}, "transparency": 0.5}})");
        content.write("base/blocks/ghost.json", R"({"properties": {"density": {"solid": 10}, "transparency": 1.0}})");
        content.write("base/blocks/hidden.json", R"({"properties": {"density": {"solid": 10}}})");
        content.start();
        stone = content.ids.stone;
        sand = content.ids.sand;
        dirt = content.ids.dirt;
        water = content.ids.water;
        air = content.ids.air;
        snow = blocks_id_get("base:snow");
        glass = blocks_id_get("base:glass");
        ghost = blocks_id_get("base:ghost");
        hidden = blocks_id_get("base:hidden");
        ASSERT_NE(snow, 0);
        ASSERT_NE(hidden, 0);
        // One model per registry slot lets a block id index the vector directly. Each starts
        // drawable, then hidden alone is switched off, which leaves it the one block that
        // classification has to pass over for want of a model.
        models.resize(registry_slot_count(blocks_registry_get()));
        for (auto &m : models)
            m.drawable = 1;
        models[hidden].drawable = 0;
        g_model_tables.blocks = models.data();
        g_model_tables.block_count = (uint32_t)models.size();
        cache = lod_cache_create(1u << 30);
        ASSERT_NE(cache, nullptr);
    }

    void TearDown() override
    {
        lod_cache_destroy(cache);
        // The table is global while the vector goes away with this fixture object, so the pointer
        // and count are cleared here. Otherwise they would refer to freed memory once the test
        // ends.
        g_model_tables.blocks = nullptr;
        g_model_tables.block_count = 0;
        content.stop();
    }

    // A top of 256 means the whole cell; the case names below call that same word "amount 0".
    static uint64_t solid(uint16_t id, uint16_t top = 256) { return block_word_make(id, 0, 0, CHUNK_PHASE_SOLID, top); }
    static uint64_t liquid(uint16_t id, uint16_t top = 256) { return block_word_make(id, 0, 0, CHUNK_PHASE_LIQUID, top); }
    static uint64_t gas(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_GAS, 256); }
    static chunk_stratum_t run(uint16_t id, uint16_t top, uint8_t phase = CHUNK_PHASE_SOLID) { return {id, top, phase}; }

    // Builds a cell from its block word plus the runs above it, listed bottom to top. Each run
    // gives the height where it ends, not its thickness: snow to 200 over stone to 30 is 170
    // thick. The list has to fit the strata array, since strata_count is used as the next index
    // without a bound.
    static chunk_cell_desc_t desc(uint64_t word, std::initializer_list<chunk_stratum_t> runs = {})
    {
        chunk_cell_desc_t d = {};
        d.word = word;
        for (const auto &r : runs)
            d.strata[d.strata_count++] = r;
        return d;
    }
};

// Compares field by field rather than by memory, so padding bytes cannot make equal materials
// differ.
bool same(const lod_material_t &a, const lod_material_t &b)
{
    return a.top_block == b.top_block && a.top_phase == b.top_phase && a.solidity == b.solidity &&
           a.surface_block == b.surface_block && a.surface_phase == b.surface_phase;
}

std::string str(const lod_material_t &m)
{
    char text[96];
    snprintf(text, sizeof text, "{top %u/%u, solidity %u, surface %u/%u}", m.top_block, m.top_phase, m.solidity,
             m.surface_block, m.surface_phase);
    return text;
}

// Each case pairs a hand-built cell with the material wanted for it. The wanted values show the
// solidity scale: 0 empty, 1 liquid, 2 translucent, 3 opaque. Top and surface may name different
// blocks: with stone to 30, dirt to 50 and snow to 90, the top is snow while the surface is dirt.
// An empty initialiser stands for the empty material.
TEST_F(LodBuild, PaletteEntriesClassifyByTheirVisibleThickRun)
{
    // A block word's amount field 0 reads as a whole cell; 32 is thin.
    struct case_t {
        const char *name;
        chunk_cell_desc_t entry;
        lod_material_t want;
    } cases[] = {
        {"water over sand of amount 0", desc(solid(sand, 256), {run(water, 256, 1)}), {sand, 0, 3, sand, 0}},
        {"water over sand of amount 32", desc(solid(sand, 32), {run(water, 256, 1)}), {water, 1, 1, water, 1}},
        {"snow 40 on stone of amount 0", desc(solid(stone, 256), {run(snow, 40)}), {snow, 0, 3, stone, 0}},
        {"snow 200 on stone of amount 30", desc(solid(stone, 30), {run(snow, 200)}), {snow, 0, 3, snow, 0}},
        {"a lone block word of amount 32", desc(solid(stone, 32)), {}},
        {"a thin block word gives way to a thin run above it",
         desc(solid(stone, 30), {run(dirt, 50), run(snow, 90)}), {snow, 0, 3, dirt, 0}},
        {"a thin run over liquid falls back to the liquid",
         desc(liquid(water, 100), {run(snow, 140)}), {water, 1, 1, water, 1}},
        {"a see-through block is translucent", desc(solid(glass)), {glass, 0, 2, glass, 0}},
        {"a fully transparent block is passed over", desc(solid(stone), {run(ghost, 256)}), {stone, 0, 3, stone, 0}},
        {"a block without a model is passed over", desc(solid(dirt), {run(hidden, 256)}), {dirt, 0, 3, dirt, 0}},
        {"gas is empty", desc(gas(air)), {}},
        {"the empty word is empty", desc(0), {}},
    };
    for (const auto &c : cases) {
        lod_material_t got = _lod_classify(&c.entry);
        EXPECT_TRUE(same(got, c.want)) << c.name << ": got " << str(got) << ", want " << str(c.want);
    }
}

TEST_F(LodBuild, AggregationPrefersTheDensestUpperCellsAndTheCommonestCandidate)
{
    // The record serves only as a material table here; no chunk is built into it. _lod_aggregate8
    // works on indices into that table, so the four materials are registered first, and index 0 is
    // the empty one.
    lod_chunk_t *c = lc_chunk_alloc(0, 0, 0, 0);
    ASSERT_NE(c, nullptr);
    lod_material_t wet = {water, 1, 1, water, 1}, a = {stone, 0, 3, stone, 0}, b = {sand, 0, 3, sand, 0},
                   g = {glass, 0, 2, glass, 0};
    uint8_t W = lc_material_index(c, &wet), A = lc_material_index(c, &a), B = lc_material_index(c, &b),
            G = lc_material_index(c, &g);
    struct case_t {
        const char *name;
        // Entries 0 to 3 are the lower four cells and 4 to 7 the upper four, so m[k] and m[k + 4]
        // form a vertical pair. In "candidates A, B, B", three pairs offer one candidate each and
        // B wins by two to one. In "opaque beats translucent and liquid" the upper cells hold two
        // W, one G and one A, yet A wins because solidity is weighed before number.
        uint8_t m[8];
        uint8_t want;
    } cases[] = {
        {"all empty keeps the first", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"only m7 opaque", {0, 0, 0, 0, 0, 0, 0, A}, A},
        {"two opaque upper cells, A first", {0, 0, 0, 0, A, B, 0, 0}, A},
        {"candidates A, B, B", {A, 0, 0, 0, 0, B, B, 0}, B},
        {"the upper cell of a pair wins", {A, 0, 0, 0, B, 0, 0, 0}, B},
        {"opaque beats translucent and liquid", {G, W, G, W, W, W, G, A}, A},
        {"liquid only", {0, 0, W, 0, 0, 0, 0, 0}, W},
    };
    for (const auto &k : cases)
        EXPECT_EQ(_lod_aggregate8(c, k.m), k.want) << k.name;
    lc_chunk_free(c);
}

TEST_F(LodBuild, ASingleBlockChunkIsUniformAtEveryLevelWithoutMaps)
{
    chunk_t *chunk = chunk_create(3, -1, 7);
    ASSERT_NE(chunk, nullptr);
    chunk_void_fill(chunk, solid(stone));
    // The first argument is the dimension, which the chunk does not supply; it comes back below as
    // c->dim, while the position is taken from the chunk.
    lod_chunk_t *c = lc_chunk_build_alloc(2, chunk);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->top_solid, nullptr);
    EXPECT_EQ(c->bytes, LOD_CHUNK_BASE_BYTES);
    for (uint32_t l = 1; l <= LOD_LEVELS; l++) {
        // Levels are numbered from 1 but stored from 0, hence l - 1. A null grid is not a missing
        // level: the cell getter still has to answer stone for it.
        EXPECT_EQ(c->levels[l - 1], nullptr) << l;
        EXPECT_TRUE(lod_chunk_uniform_opaque(c, l)) << l;
        EXPECT_EQ(lod_chunk_cell_get(c, l, 0, 0, 0).top_block, stone) << l;
    }
    EXPECT_EQ(c->x, 3);
    EXPECT_EQ(c->y, -1);
    EXPECT_EQ(c->dim, 2);
    lc_chunk_free(c);
    chunk_destroy(chunk);
}

// Each map entry covers 2 x 2 columns and is indexed by z / 2 * 32 + x / 2. Entry 31 therefore
// covers x 62..63, in the east half, and entry 5 * 32 + 3 covers x 6..7, z 10..11. Heights are one
// above the topmost matching cell, so 0 is left to mean none.
TEST_F(LodBuild, WaterOverSandBuildsMapsAndLevels)
{
    chunk_t *chunk = chunk_create(0, 0, 0);
    ASSERT_NE(chunk, nullptr);
    // Sand up to y 9 (height 10) in the west half, y 3 (height 4) in the
    // east; water up to y 19 (height 20) everywhere above it.
    for (uint32_t z = 0; z < 64; z++)
        for (uint32_t x = 0; x < 64; x++)
            for (uint32_t y = 0; y < 20; y++)
                ASSERT_TRUE(chunk_block_set(chunk, x, y, z, y < (x < 32 ? 10u : 4u) ? solid(sand) : liquid(water)));
    lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->top_solid, nullptr);
    EXPECT_EQ(c->top_solid[0], 10);
    EXPECT_EQ(c->top_solid[31], 4);
    EXPECT_EQ(c->top_liquid[5 * 32 + 3], 20);
    EXPECT_EQ(c->low_solid[5 * 32 + 20], 4);
    EXPECT_TRUE(lod_chunk_has_surface(c));
    EXPECT_EQ(lod_chunk_cell_get(c, 1, 0, 4, 0).top_block, sand);  // cells 8..9
    EXPECT_EQ(lod_chunk_cell_get(c, 1, 0, 5, 0).top_block, water); // cells 10..11
    EXPECT_EQ(lod_chunk_cell_get(c, 1, 0, 10, 0).solidity, 0);
    // Level 6 is one value, never a grid.
    EXPECT_EQ(c->levels[5], nullptr);
    // Sand reaches the top level because an opaque cell outranks the water above it at each merge.
    // In the west half, the level-2 cell over y 8..11 joins sand at 8..9 with water at 10..11 and
    // becomes sand.
    EXPECT_EQ(lod_chunk_cell_get(c, 6, 0, 0, 0).top_block, sand);
    lc_chunk_free(c);
    chunk_destroy(chunk);
}

TEST_F(LodBuild, ACellPastThePaletteReadsAsTheFirstEntry)
{
    chunk_t *chunk = chunk_create(0, 0, 0);
    ASSERT_NE(chunk, nullptr);
    for (uint32_t z = 0; z < 64; z++)
        for (uint32_t x = 0; x < 64; x++)
            for (uint32_t y = 0; y < 10; y++)
                ASSERT_TRUE(chunk_block_set(chunk, x, y, z, solid(stone)));
    // The test writes into the index page directly, so the page must exist and belong to this
    // chunk alone; a write to a shared page would show up in its other users too.
    ASSERT_NE(chunk->indices, nullptr);
    ASSERT_FALSE(ck_page_shared(chunk->indices));
    // Only the cell at x 0, y 9, z 0 gets an index beyond the palette. Read as the first entry it
    // is not solid, so that column drops to height 9 while its three neighbours stay at 10. That
    // gives a top of 10 and a low of 9, and the level-1 cell over y 8..9 is still stone by its
    // seven other cells.
    chunk->indices[chunk_cell_index(0, 9, 0)] = (uint16_t)(chunk->palette_count + 900);
    lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->top_solid, nullptr);
    EXPECT_EQ(c->top_solid[0], 10);
    EXPECT_EQ(c->low_solid[0], 9);
    EXPECT_EQ(lod_chunk_cell_get(c, 1, 0, 4, 0).top_block, stone);
    lc_chunk_free(c);
    chunk_destroy(chunk);
}

// Column heights are world heights, and chunk y 1 starts at world y 64. Ground at 96 thus becomes
// 32 in the maps, water at 104 becomes 40 and the bare column at 88 becomes 24. At level 3, sand
// fills the cells up to y' 3 (24..31), water fills y' 4 (32..39) and y' 5 is empty.
TEST_F(LodBuild, SyntheticRecordsFollowTheSampledColumns)
{
    // Step 16: 4 x 4 columns. Ground of sand to world y 96 (32 into chunk y 1),
    // water over it to y 104; one column with bare ground at a level-3 cell
    // bottom exactly (y 64 + 8 k).
    std::vector<lod_height_column_t> cols(16);
    for (auto &col : cols)
        col = {96, sand, 0, 104, water, 1};
    cols[0] = {64 + 24, stone, 0, 0, 0, 0};
    int32_t pos[3] = {5, 1, -2};
    ASSERT_TRUE(lod_cache_chunk_put_synthetic(cache, 0, pos, cols.data(), 16));
    lod_chunk_t *c = lod_cache_chunk_acquire(cache, 0, 5, 1, -2);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(lod_chunk_synthetic_get(c));
    // Level 3 (side 8, cells of 8): column 0 samples chunk column (4, 4), in
    // sample 0; ground top 88 = 64 + 24 leaves the cell at y' 3 empty.
    EXPECT_EQ(lod_chunk_cell_get(c, 3, 0, 2, 0).top_block, stone);
    EXPECT_EQ(lod_chunk_cell_get(c, 3, 0, 3, 0).solidity, 0);
    EXPECT_EQ(lod_chunk_cell_get(c, 3, 4, 3, 4).top_block, sand);
    EXPECT_EQ(lod_chunk_cell_get(c, 3, 4, 4, 4).top_block, water);
    EXPECT_EQ(lod_chunk_cell_get(c, 3, 4, 5, 4).solidity, 0);
    ASSERT_NE(c->top_solid, nullptr);
    EXPECT_EQ(c->top_solid[0], 24);
    EXPECT_EQ(c->top_liquid[0], 0);
    // Entry (10, 10) covers chunk columns 20..21, which lie in sample 1 on both axes (16..31),
    // clear of the bare column's sample 0.
    EXPECT_EQ(c->top_solid[10 * 32 + 10], 32);
    EXPECT_EQ(c->top_liquid[10 * 32 + 10], 40);
    EXPECT_EQ(c->low_liquid[10 * 32 + 10], 40);
    // A synthetic record is never a blob.
    uint32_t length = 1;
    EXPECT_EQ(lod_chunk_serialize_alloc(c, &length), nullptr);
    lod_cache_chunk_release(cache, c);
    // A second synthetic put of the key changes nothing.
    cols[0] = {200, stone, 0, 0, 0, 0};
    // Ground at 200 would lie above this chunk, which ends at 128, so a top still reading 24
    // proves that the first record was kept.
    EXPECT_FALSE(lod_cache_chunk_put_synthetic(cache, 0, pos, cols.data(), 16));
    c = lod_cache_chunk_acquire(cache, 0, 5, 1, -2);
    EXPECT_EQ(c->top_solid[0], 24);
    lod_cache_chunk_release(cache, c);
    EXPECT_FALSE(lod_cache_chunk_put_synthetic(cache, 0, pos, cols.data(), 3));
    EXPECT_FALSE(lod_cache_chunk_put_synthetic(cache, 0, pos, nullptr, 16));
}

// Generated chunks of the shipped overworld.

class LodGenerated : public testing::Test {
protected:
    // Shared by the whole suite, and static because SetUpTestSuite runs before any fixture object
    // exists.
    static shipped_world_t *world;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(20261214));
        ASSERT_TRUE(r_baked_build());
    }

    static void TearDownTestSuite()
    {
        // Undoes the setup in reverse order: the baked models go before the world.
        r_baked_destroy();
        delete world;
        world = nullptr;
    }
};

shipped_world_t *LodGenerated::world = nullptr;

// Coordinates count chunks, not cells.
struct place_t {
    const char *name;
    int32_t cx, cy, cz;
};

// Picks chunks by searching the generated world, so it depends on the seed. A cave or lake that is
// not found is simply left out, and the caller notices by the size of the list.
std::vector<place_t> generated_places(const worldgen_t *g)
{
    std::vector<place_t> out;
    // floor comes before the cast because a cast rounds towards zero: -0.5 would become 0, in
    // chunk 0, instead of -1, in chunk -1. The shift by 6 then divides by the chunk side of 64,
    // rounding down.
    int32_t sy = (int32_t)floor(worldgen_surface_y(g, 32, 32));
    out.push_back({"surface", 0, sy >> 6, 0});
    bool cave = false;
    // Looks one to four chunks below the surface, six chunks along x, and takes the first with
    // more than one palette entry. A chunk of a single entry would give a record without maps,
    // leaving nothing to compare.
    for (int32_t cy = (sy >> 6) - 1; cy >= (sy >> 6) - 4 && !cave; cy--)
        for (int32_t cx = 0; cx < 6 && !cave; cx++) {
            chunk_t *c = chunk_create(cx, cy, 0);
            worldgen_chunk_fill(g, c, nullptr);
            if (chunk_palette_count(c) > 1) {
                out.push_back({"cave", cx, cy, 0});
                cave = true;
            }
            chunk_destroy(c);
        }
    bool lake = false;
    // Starts below any real height so that the first column sampled replaces it.
    double high = -1e9;
    int32_t hx = 0, hz = 0;
    // Samples 79 x 79 columns, 256 cells apart. The first one topped by water becomes the lake,
    // but the scan carries on because the highest column is known only at the end. The strict
    // comparison keeps the earlier of two equal heights.
    for (int32_t z = 0; z < 20000; z += 256)
        for (int32_t x = 0; x < 20000; x += 256) {
            worldgen_column_summary_t s;
            _worldgen_column_summary(g, x, z, &s);
            if (!lake && s.upper_block == blocks_id_get("base:water")) {
                out.push_back({"lake", x >> 6, ((int32_t)floor(worldgen_surface_y(g, x, z))) >> 6, z >> 6});
                lake = true;
            }
            double y = worldgen_surface_y(g, x, z);
            if (y > high) {
                high = y;
                hx = x;
                hz = z;
            }
        }
    out.push_back({"mountain", hx >> 6, ((int32_t)floor(high)) >> 6, hz >> 6});
    return out;
}

TEST_F(LodGenerated, MapsAndLevelsAgreeWithAScanAndBlobsRoundTrip)
{
    std::vector<place_t> places = generated_places(world->generator);
    ASSERT_EQ(places.size(), 4u) << "surface, cave, lake and mountain";
    bool liquid_seen = false;
    for (const place_t &p : places) {
        SCOPED_TRACE(p.name);
        chunk_t *chunk = chunk_create(p.cx, p.cy, p.cz);
        worldgen_chunk_fill(world->generator, chunk, nullptr);
        ASSERT_GT(chunk_palette_count(chunk), 1u);
        lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->top_solid, nullptr);
        for (uint32_t j = 0; j < 32; j++)
            for (uint32_t i = 0; i < 32; i++) {
                // The maxima start at 0, meaning none, and the minima at 99, above the greatest
                // possible height of 64, so the first of the four columns always sets them.
                int ts = 0, tl = 0, ls = 99, ll = 99;
                for (uint32_t dz = 0; dz < 2; dz++)
                    for (uint32_t dx = 0; dx < 2; dx++) {
                        int s = 0, l = 0;
                        // Scans down from the top and stops at the first translucent or opaque
                        // cell. Liquid counts only when met before that, so water beneath a roof
                        // of rock leaves the liquid height at 0, and the !l test keeps the topmost
                        // liquid cell.
                        for (int y = 63; y >= 0; y--) {
                            const chunk_cell_desc_t *d =
                                ck_cell_desc_at(chunk, chunk_cell_index(2 * i + dx, (uint32_t)y, 2 * j + dz));
                            uint8_t solidity = _lod_classify(d).solidity;
                            if (solidity >= 2) {
                                s = y + 1;
                                break;
                            }
                            if (solidity == 1 && !l)
                                l = y + 1;
                        }
                        ts = std::max(ts, s);
                        tl = std::max(tl, l);
                        ls = std::min(ls, s);
                        ll = std::min(ll, l);
                    }
                uint32_t e = j * 32 + i;
                ASSERT_EQ(c->top_solid[e], ts) << i << "," << j;
                ASSERT_EQ(c->top_liquid[e], tl) << i << "," << j;
                ASSERT_EQ(c->low_solid[e], ls) << i << "," << j;
                ASSERT_EQ(c->low_liquid[e], ll) << i << "," << j;
                liquid_seen |= tl > 0;
            }
        // Every level agrees with the aggregation rule applied cell by cell
        // to the level below it (level 0 being the chunk's own cells).
        auto index_of = [&](const lod_material_t &m) {
            for (uint32_t i = 0; i < c->material_count; i++)
                if (same(c->materials[i], m))
                    return (uint8_t)i;
            // A fatal assertion needs a function returning void, so this lambda records a plain
            // failure and goes on with index 0.
            ADD_FAILURE() << "material " << str(m) << " not in the table";
            return (uint8_t)0;
        };
        // Holds the expected level below as material indices, starting with the chunk's own cells.
        // They are read by raw cell index, so the comparison rests on the chunk storing x fastest,
        // then z, then y, the order the formula further down uses.
        std::vector<uint8_t> below(CHUNK_CELLS);
        for (uint32_t i = 0; i < CHUNK_CELLS; i++)
            below[i] = index_of(_lod_classify(ck_cell_desc_at(chunk, i)));
        for (uint32_t level = 1; level <= LOD_LEVELS; level++) {
            // n is the side of this level and f that of the level below: 32 and 64 at level 1, 1
            // and 2 at level 6.
            uint32_t n = 64 >> level, f = 2 * n;
            std::vector<uint8_t> here(n * n * n);
            for (uint32_t y = 0; y < n; y++)
                for (uint32_t z = 0; z < n; z++)
                    for (uint32_t x = 0; x < n; x++) {
                        uint8_t m[8];
                        // Bit 0 of k steps along x, bit 1 along z and bit 2 along y, which puts
                        // the upper cells at 4 to 7 as _lod_aggregate8 expects. For k = 6 the cell
                        // is the one at 2x, 2z + 1, 2y + 1.
                        for (uint32_t k = 0; k < 8; k++)
                            m[k] = below[(2 * x + (k & 1)) + f * ((2 * z + ((k >> 1) & 1)) + f * (2 * y + (k >> 2)))];
                        uint8_t want = _lod_aggregate8(c, m);
                        here[x + n * (z + n * y)] = want;
                        ASSERT_TRUE(same(lod_chunk_cell_get(c, level, x, y, z), c->materials[want]))
                            << "level " << level << " cell " << x << "," << y << "," << z;
                    }
            // The next level is derived from these expected values, not from the record's own
            // grids, so a wrong grid cannot feed its error into the levels above it.
            below.swap(here);
        }
        uint32_t length = 0;
        uint8_t *blob = lod_chunk_serialize_alloc(c, &length);
        ASSERT_NE(blob, nullptr);
        // A new cache for each place means the blob cannot meet a record already held under its
        // key.
        lod_cache_t *cache = lod_cache_create(1u << 30);
        int32_t pos[3] = {p.cx, p.cy, p.cz};
        ASSERT_TRUE(lod_cache_chunk_put_blob(cache, 0, pos, blob, length));
        lod_chunk_t *back = lod_cache_chunk_acquire(cache, 0, p.cx, p.cy, p.cz);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->revision, c->revision);
        EXPECT_EQ(back->bytes, c->bytes);
        uint32_t length2 = 0;
        uint8_t *blob2 = lod_chunk_serialize_alloc(back, &length2);
        ASSERT_NE(blob2, nullptr);
        // Lengths are compared first, and fatally, so that memcmp never reads past the shorter
        // blob.
        ASSERT_EQ(length2, length);
        EXPECT_EQ(memcmp(blob, blob2, length), 0);
        mem_free(blob);
        mem_free(blob2);
        // The acquired record is given back before its cache is destroyed.
        lod_cache_chunk_release(cache, back);
        lod_cache_destroy(cache);
        lc_chunk_free(c);
        chunk_destroy(chunk);
    }
    // Without this check, four dry chunks would pass with liquid maps of nothing but zeros, and
    // the liquid scan above would prove nothing.
    EXPECT_TRUE(liquid_seen) << "the lake chunk holds water";
}

} // namespace
