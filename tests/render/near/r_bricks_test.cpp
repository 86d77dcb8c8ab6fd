// Brick masks and the sky-roof scout: how a change spreads to bricks inside
// a chunk and across its borders (into slots found through the near ops),
// and the roof masks of the 3 x 3 columns over real chunks in a real chunk
// store with the shipped content's baked models, including the column cache.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_bake.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

uint64_t bricks_of(std::initializer_list<std::tuple<int, int, int>> list)
{
    uint64_t m = 0;
    for (auto [x, y, z] : list)
        m |= r_brick_bit(x, y, z);
    return m;
}

TEST(BrickMasks, DilateGrowsByOneBrickInsideTheChunk)
{
    struct dilate_case_t {
        uint64_t mask, want;
    };
    const dilate_case_t cases[] = {
        {r_brick_bit(0, 0, 0), bricks_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
                                          {1, 1, 1}})},
        {r_brick_bit(3, 3, 3), bricks_of({{3, 3, 3}, {2, 3, 3}, {3, 2, 3}, {3, 3, 2}, {2, 2, 3}, {2, 3, 2}, {3, 2, 2},
                                          {2, 2, 2}})},
        {0, 0},
        {R_ALL_BRICKS, R_ALL_BRICKS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(_brick_mask_dilate(c.mask), c.want) << std::hex << c.mask;
    }
    ASSERT_EQ(r_brick_bit(1, 1, 1), 1ull << 21);
    uint64_t inner = _brick_mask_dilate(1ull << 21);
    EXPECT_EQ(__builtin_popcountll(inner), 27);
    for (int c = 0; c < 64; c++) {
        bool near = (c & 3) <= 2 && (c >> 4) <= 2 && ((c >> 2) & 3) <= 2;
        EXPECT_EQ((inner >> c & 1) != 0, near) << c;
    }
}

// In-memory slots for the near ops.
std::map<std::tuple<int, int, int>, r_chunk_slot_t> g_slots;
uint32_t g_lookups;

r_chunk_slot_t *slot_find(const int32_t pos[3])
{
    g_lookups++;
    auto it = g_slots.find({pos[0], pos[1], pos[2]});
    return it == g_slots.end() ? nullptr : &it->second;
}

r_chunk_slot_t *slots_none(uint32_t *count)
{
    *count = 0;
    return nullptr;
}

class BorderMarks : public testing::Test {
protected:
    mesh_brick_t cache[64] = {};
    void SetUp() override
    {
        g_slots.clear();
        g_lookups = 0;
        const r_near_ops_t ops = {slot_find, slots_none, nullptr, nullptr};
        r_near_ops_set(&ops);
        for (int dy = -1; dy <= 1; dy++)
            for (int dz = -1; dz <= 1; dz++)
                for (int dx = -1; dx <= 1; dx++) {
                    r_chunk_slot_t &s = g_slots[{dx, dy, dz}];
                    s = {};
                    s.x = dx, s.y = dy, s.z = dz;
                    s.idle = 1;
                    s.brick_cache = cache;
                }
    }
    void TearDown() override { r_near_ops_set(nullptr); }
    static r_chunk_slot_t &east() { return g_slots[std::make_tuple(1, 0, 0)]; }
};

TEST_F(BorderMarks, CornerBrickReachesTheSevenChunksItTouches)
{
    const int32_t origin[3] = {0, 0, 0};
    _neighbour_border_slabs_mark(origin, r_brick_bit(0, 0, 0));
    const std::map<std::tuple<int, int, int>, uint64_t> want = {
        {{-1, 0, 0}, r_brick_bit(3, 0, 0)},  {{0, -1, 0}, r_brick_bit(0, 3, 0)},
        {{0, 0, -1}, r_brick_bit(0, 0, 3)},  {{-1, -1, 0}, r_brick_bit(3, 3, 0)},
        {{-1, 0, -1}, r_brick_bit(3, 0, 3)}, {{0, -1, -1}, r_brick_bit(0, 3, 3)},
        {{-1, -1, -1}, r_brick_bit(3, 3, 3)},
    };
    for (const auto &[pos, slot] : g_slots) {
        auto it = want.find(pos);
        uint64_t bricks = it == want.end() ? 0 : it->second;
        EXPECT_EQ(slot.dirty_bricks, bricks) << std::get<0>(pos) << "," << std::get<1>(pos) << "," << std::get<2>(pos);
        EXPECT_EQ(slot.needs_remesh, bricks ? 1 : 0);
    }
}

TEST_F(BorderMarks, InteriorBrickLooksUpNoSlot)
{
    const int32_t origin[3] = {0, 0, 0};
    _neighbour_border_slabs_mark(origin, r_brick_bit(1, 1, 1) | r_brick_bit(2, 2, 2));
    EXPECT_EQ(g_lookups, 0u);
    for (const auto &[pos, slot] : g_slots) {
        EXPECT_EQ(slot.needs_remesh, 0);
    }
}

TEST_F(BorderMarks, BusyOrUncachedSlotsOnlyNeedARemesh)
{
    // A face slab of the +x side: brick x 3 of every y and z.
    uint64_t face = 0;
    for (int y = 0; y < 4; y++)
        for (int z = 0; z < 4; z++)
            face |= r_brick_bit(3, y, z);
    east().idle = 0;
    east().dirty_bricks = 0;
    const int32_t origin[3] = {0, 0, 0};
    _neighbour_border_slabs_mark(origin, face);
    EXPECT_EQ(east().needs_remesh, 1);
    EXPECT_EQ(east().dirty_bricks, 0u);

    east() = {};
    east().idle = 1; // no brick cache
    _neighbour_border_slabs_mark(origin, face);
    EXPECT_EQ(east().needs_remesh, 1);
    EXPECT_EQ(east().dirty_bricks, 0u);

    // The mirrored slab of an idle cached neighbour on the other side.
    const int32_t left[3] = {2, 0, 0};
    east().brick_cache = cache;
    _neighbour_border_slabs_mark(left, r_border_slab_mask(face, 1, 0, 0));
    EXPECT_EQ(east().dirty_bricks, face);
}

class SkyRoof : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<model_baked_t> *models;
    static uint64_t stone, air;
    chunk_store_t *store = nullptr;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(1));
        uint32_t slots = registry_slot_count(blocks_registry_get());
        models = new std::vector<model_baked_t>(slots);
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &(*models)[id]);
        stone = block_word_make(blocks_id_get("base:stone"), 0, 0, CHUNK_PHASE_SOLID, 256);
        air = block_word_make(blocks_id_get("base:air"), 0, 0, CHUNK_PHASE_GAS, 256);
    }
    static void TearDownTestSuite()
    {
        for (auto &m : *models)
            model_baked_free(&m);
        delete models;
        delete world;
    }
    void SetUp() override
    {
        r_bricks_models_set(models->data(), (uint32_t)models->size(), nullptr, 0);
        r_sky_block_mask_cache_clear();
        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        r_sky_block_mask_cache_clear();
        r_bricks_models_set(nullptr, 0, nullptr, 0);
    }
    // A chunk filled with word, with optional single cells, put into the store.
    chunk_t *put(int32_t x, int32_t y, int32_t z, uint64_t word,
                 std::initializer_list<std::tuple<int, int, int, uint64_t>> cells = {})
    {
        chunk_t *c = chunk_create(x, y, z);
        chunk_void_fill(c, word);
        for (auto [cx, cy, cz, w] : cells)
            chunk_block_set(c, (uint32_t)cx, (uint32_t)cy, (uint32_t)cz, w);
        return chunk_store_put(store, c);
    }
    static bool all_ones(const uint64_t group[64])
    {
        for (int w = 0; w < 64; w++)
            if (group[w] != ~0ull)
                return false;
        return true;
    }
    static bool all_zero(const uint64_t group[64])
    {
        for (int w = 0; w < 64; w++)
            if (group[w])
                return false;
        return true;
    }
};

shipped_world_t *SkyRoof::world = nullptr;
std::vector<model_baked_t> *SkyRoof::models = nullptr;
uint64_t SkyRoof::stone = 0, SkyRoof::air = 0;

TEST_F(SkyRoof, UniformChunksCostNoCacheAndAMissingChunkEndsAColumn)
{
    const int32_t pos[3] = {0, 0, 0};
    // Column (0, 0): air from y 2 to 5, then nothing, then stone that must not count.
    for (int y = 2; y <= 5; y++)
        put(0, y, 0, air);
    put(0, 7, 0, stone);
    // Column (1, 0): stone at y + 2. Column (-1, 1): stone at y + 1 only, below the scouted range.
    put(1, 2, 0, stone);
    put(-1, 1, 1, stone);
    // Column (0, -1): air up to y + 18, stone at y + 19, beyond the range.
    for (int y = 2; y <= 18; y++)
        put(0, y, -1, air);
    put(0, 19, -1, stone);
    uint64_t out[9][64];
    r_sky_roof_scout(store, pos, out);
    for (int g = 0; g < 9; g++) {
        if (g == (1 + 1) + 3 * (0 + 1)) {
            EXPECT_TRUE(all_ones(out[g])) << g;
        } else {
            EXPECT_TRUE(all_zero(out[g])) << g;
        }
    }
    EXPECT_EQ(r_skycol_stats_get().entries, 0u);
    EXPECT_EQ(r_skycol_stats_get().computed, 0u);
}

TEST_F(SkyRoof, ColumnMasksAreCachedByRevision)
{
    const int32_t pos[3] = {4, -3, 2};
    // Centre column: air at y + 2, one stone cell at local (5, 40, 7) of the
    // chunk above, a second chunk above it with another cell; -x column: a cell at (63, 0, 0).
    put(4, -1, 2, air);
    chunk_t *first = put(4, 0, 2, air, {{5, 40, 7, stone}});
    put(4, 1, 2, air, {{9, 1, 9, stone}});
    put(3, -1, 2, air, {{63, 0, 0, stone}});
    uint64_t out[9][64];
    r_sky_roof_scout(store, pos, out);
    const uint64_t *centre = out[4], *west = out[3];
    for (int w = 0; w < 64; w++) {
        uint64_t want = (w == 7 ? 1ull << 5 : 0) | (w == 9 ? 1ull << 9 : 0);
        EXPECT_EQ(centre[w], want) << w;
        EXPECT_EQ(west[w], w == 0 ? 1ull << 63 : 0) << w;
    }
    EXPECT_EQ(r_skycol_stats_get().entries, 3u);
    EXPECT_EQ(r_skycol_stats_get().computed, 3u);

    uint64_t again[9][64];
    r_sky_roof_scout(store, pos, again);
    EXPECT_EQ(memcmp(out, again, sizeof out), 0);
    EXPECT_EQ(r_skycol_stats_get().computed, 3u);

    // An edit brings a new revision: that chunk alone is recomputed in place.
    chunk_block_set(first, 5, 40, 7, air);
    chunk_block_set(first, 0, 63, 0, stone);
    r_sky_roof_scout(store, pos, again);
    EXPECT_EQ(r_skycol_stats_get().computed, 4u);
    EXPECT_EQ(r_skycol_stats_get().entries, 3u);
    EXPECT_EQ(again[4][7], 0u);
    EXPECT_EQ(again[4][0], 1ull);
}

TEST_F(SkyRoof, FullColumnsStopTheClimb)
{
    // Stone floor over the whole chunk except one cell: every column roofed,
    // so the chunk above is never read.
    const int32_t pos[3] = {0, 0, 0};
    put(0, 2, 0, stone, {{0, 63, 0, air}});
    put(0, 3, 0, air, {{1, 1, 1, stone}});
    uint64_t out[9][64];
    r_sky_roof_scout(store, pos, out);
    EXPECT_TRUE(all_ones(out[4]));
    EXPECT_TRUE(r_skycol_cached(0, 2, 0));
    EXPECT_FALSE(r_skycol_cached(0, 3, 0));
}

TEST_F(SkyRoof, TheOldestChunkLeavesAFullCache)
{
    // Each chunk scouted alone, then dropped from the store (the cache keeps it).
    for (int32_t i = 0; i <= 4096; i++) {
        put(i, 2, 0, stone, {{0, 63, 0, air}});
        const int32_t pos[3] = {i, 0, 0};
        uint64_t out[9][64];
        r_sky_roof_scout(store, pos, out);
        chunk_store_remove(store, i, 2, 0);
        if (i == 4095) {
            EXPECT_EQ(r_skycol_stats_get().entries, 4096u);
            EXPECT_TRUE(r_skycol_cached(0, 2, 0));
        }
    }
    EXPECT_EQ(r_skycol_stats_get().entries, 4096u);
    EXPECT_FALSE(r_skycol_cached(0, 2, 0));
    EXPECT_TRUE(r_skycol_cached(1, 2, 0));
    EXPECT_TRUE(r_skycol_cached(4096, 2, 0));
}

TEST_F(SkyRoof, FullOpaqueCells)
{
    chunk_t *c = put(0, 0, 0, air, {{1, 2, 3, stone}});
    EXPECT_TRUE(r_cell_full_opaque(c, 1, 2, 3));
    EXPECT_FALSE(r_cell_full_opaque(c, 1, 3, 3));
}

} // namespace

namespace {

TEST_F(SkyRoof, CameraInsideStoneSkipsTheCaveFlood)
{
    // No slots and a frustum (the identity's) far from the camera: the flood
    // meets no visible brick and leaves through no side, unless it is skipped.
    put(0, 0, 0, air, {{32, 40, 32, stone}});
    r_cull_view_t v = {};
    for (int i = 0; i < 4; i++)
        v.view_proj[5 * i] = 1.0f;
    v.radius = 1;
    v.store = store;
    const float inside[3] = {32.5f, 40.5f, 32.5f}, beside[3] = {33.5f, 40.5f, 32.5f};
    uint8_t open = 0;
    memcpy(v.camera, beside, sizeof beside);
    r_scene_cull(&v, &open);
    EXPECT_EQ(open, 0);
    memcpy(v.camera, inside, sizeof inside);
    r_scene_cull(&v, &open);
    EXPECT_EQ(open, 63);
    r_cull_reset();
}

} // namespace
