// LOD mesher: records built from real chunks meshed at each level, checked
// quad by quad: early outs, covered tops and closed bottoms, border walls
// pulled inward, sky under water, the wave bit only at level 1, and the
// bucket, texture layer and tint each material resolves to.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/platform.h"
#include "render/lod/lod.h"
#include "render/lod/lod_mesher.h"
#include "render/mesh/model_bake.h"
#include "render/mesh/model_tables.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// One quad as four consecutive vertices copied out of a stream, with the index of the stream it
// came from. The normal and the sky are read from vertex 0 alone and stand for the whole quad.
struct quad_t {
    uint32_t bucket;
    block_vertex_t v[4];
    int face() const
    {
        // The normal must equal a table entry exactly, with no tolerance. The tests rely on the
        // table's order: 0 is the bottom, 1 the top, 2 to 5 the sides. A normal that matches none
        // gives -1.
        for (int f = 0; f < 6; f++)
            if (v[0].normal[0] == g_r_box_normal[f][0] && v[0].normal[1] == g_r_box_normal[f][1] &&
                v[0].normal[2] == g_r_box_normal[f][2])
                return f;
        return -1;
    }
    uint32_t sky() const { return (v[0].material >> BV_MAT_SKY_SHIFT) & BV_MAT_SKY_MASK; }
    float y_min() const { return std::fmin(std::fmin(v[0].pos[1], v[1].pos[1]), std::fmin(v[2].pos[1], v[3].pos[1])); }
    float y_max() const { return std::fmax(std::fmax(v[0].pos[1], v[1].pos[1]), std::fmax(v[2].pos[1], v[3].pos[1])); }
};

class LodMesher : public testing::Test {
protected:
    world_content_t content;
    std::vector<model_baked_t> models;
    // One quad per block id. The models hold pointers into this vector, so resizing it after SetUp
    // would leave them dangling.
    std::vector<model_quad_t> quads;
    // Three entries per block id, at id * 3 + phase. SetUp fills solid (0) and liquid (1) and
    // leaves the third at 0.
    std::vector<uint16_t> map;
    uint16_t stone = 0, sand = 0, water = 0, dirt = 0;

    void SetUp() override
    {
        // Comes first: the block ids and the registry's slot count below are read from the started
        // content.
        content.start();
        stone = content.ids.stone;
        sand = content.ids.sand;
        water = content.ids.water;
        dirt = content.ids.dirt;
        uint32_t n = registry_slot_count(blocks_registry_get());
        models.resize(n);
        quads.resize(n);
        map.assign(n * 3, 0);
        // Id 0 is skipped, so its model stays zeroed and not drawable.
        for (uint32_t id = 1; id < n; id++) {
            models[id].drawable = 1;
            models[id].solid_layer = 100 + id;
            models[id].liquid_layer = 200 + id;
            quads[id] = {};
            quads[id].tint = -1;
            models[id].quads = &quads[id];
            models[id].quad_count = 1;
            // Solid buckets fall in 1 to 8 and liquid ones in 10 to 17, so a quad's bucket tells
            // its phase, and bucket 0 is left for the out-of-range case. Id 13, for example, has
            // 13 % 8 = 5 and gets 6 and 15.
            map[id * 3 + 0] = (uint16_t)(id % 8 + 1);
            map[id * 3 + 1] = (uint16_t)(id % 8 + 10);
        }
        // Dirt takes the climate tint; sand a fixed palette slot; sand's
        // model has no solid layer of its own; stone's bucket is out of range.
        quads[dirt].tint = 0;
        // Tint 0 resolves to the input's tint_slot and tint 1 to the quad's own palette; the other
        // blocks keep -1.
        quads[sand].tint = 1;
        quads[sand].palette = 42;
        models[sand].solid_layer = 0;
        quads[sand].layer = 77;
        map[stone * 3] = 40;
        g_model_tables.blocks = models.data();
        g_model_tables.block_count = n;
    }

    void TearDown() override
    {
        for (auto &m : models)
            m.quads = nullptr;
        // The global table points into this fixture's vectors, which die with the test, so it is
        // cleared here.
        g_model_tables.blocks = nullptr;
        g_model_tables.block_count = 0;
        content.stop();
    }

    // Sand up to height floor, water up to height surface (0: none), over
    // the whole chunk.
    lod_chunk_t *pool(uint32_t floor, uint32_t surface, uint16_t ground = 0)
    {
        // Both heights are counted from the chunk's base, so surface is not a depth: pool(8, 11)
        // puts sand at y 0 to 7 and water at 8 to 10, three deep. A surface at or below the floor
        // adds no water, and a ground of 0 means sand. The caller frees the returned record with
        // lc_chunk_free.
        chunk_t *chunk = chunk_create(0, 0, 0);
        uint16_t g = ground ? ground : sand;
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++)
                for (uint32_t y = 0; y < std::max(floor, surface); y++)
                    chunk_block_set(chunk, x, y, z,
                                    y < floor ? block_word_make(g, 0, 0, 0, 256) : block_word_make(water, 0, 0, 1, 256));
        lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
        chunk_destroy(chunk);
        return c;
    }

    lod_chunk_t *uniform(uint16_t block)
    {
        chunk_t *chunk = chunk_create(0, 0, 0);
        // Block 0 leaves the chunk as created, which the tests use as air.
        if (block)
            chunk_void_fill(chunk, block_word_make(block, 0, 0, 0, 256));
        lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
        chunk_destroy(chunk);
        return c;
    }

    lod_mesh_input_t input(const lod_chunk_t *record, uint32_t level)
    {
        // Zeroing leaves all six neighbours null, and a side with a null neighbour counts as open.
        // Tests that want a side covered set it afterwards.
        lod_mesh_input_t in = {};
        in.record = record;
        in.level = level;
        in.models = models.data();
        in.model_count = (uint32_t)models.size();
        in.material_map = map.data();
        in.tint_slot = 9;
        return in;
    }

    // Meshes and returns the quads; false result fails the test.
    std::vector<quad_t> mesh(const lod_mesh_input_t &in)
    {
        mesh_stream_t streams[MESH_MATERIALS] = {};
        EXPECT_TRUE(lod_mesher_build_chunk(&in, streams));
        std::vector<quad_t> out;
        for (uint32_t b = 0; b < MESH_MATERIALS; b++) {
            // Two triangles per quad: 24 vertices must come with 36 indices.
            EXPECT_EQ(streams[b].index_count, streams[b].vertex_count / 4 * 6);
            for (uint32_t q = 0; q + 4 <= streams[b].vertex_count; q += 4) {
                quad_t quad = {b, {}};
                for (int k = 0; k < 4; k++)
                    quad.v[k] = streams[b].vertices[q + k];
                out.push_back(quad);
            }
            // The caller owns the stream arrays. The vertices were copied by value above, so the
            // returned quads outlive them.
            mem_free(streams[b].vertices);
            mem_free(streams[b].indices);
        }
        return out;
    }
};

TEST_F(LodMesher, EmptyOrEnclosedLevelsYieldNothing)
{
    lod_chunk_t *air = uniform(0), *rock = uniform(stone);
    // Cells are 2 blocks wide at level 1 and 64 at level 6, where one cell spans the chunk.
    for (uint32_t level = 1; level <= 6; level++) {
        EXPECT_TRUE(mesh(input(air, level)).empty()) << level;
        lod_mesh_input_t in = input(rock, level);
        for (int f = 0; f < 6; f++)
            in.neighbours[f] = rock;
        EXPECT_TRUE(mesh(in).empty()) << level;
        // With the other five sides still covered by rock, whatever is drawn now comes from this
        // one side.
        in.neighbours[3] = nullptr;
        EXPECT_FALSE(mesh(in).empty()) << level << ": one side open";
    }
    // The mesher must refuse levels on either side of 1 to 6, and a null record, by returning
    // false.
    mesh_stream_t streams[MESH_MATERIALS] = {};
    lod_mesh_input_t in = input(rock, 0);
    EXPECT_FALSE(lod_mesher_build_chunk(&in, streams));
    in.level = 7;
    EXPECT_FALSE(lod_mesher_build_chunk(&in, streams));
    in = input(nullptr, 1);
    EXPECT_FALSE(lod_mesher_build_chunk(&in, streams));
    lc_chunk_free(air);
    lc_chunk_free(rock);
}

TEST_F(LodMesher, AFullColumnUnderGroundHasNoTopAndBorderWallsArePulledIn)
{
    lod_chunk_t *rock = uniform(stone), *ground = pool(5, 0, dirt);
    for (uint32_t level = 1; level <= 6; level++) {
        SCOPED_TRACE(level);
        lod_mesh_input_t in = input(rock, level);
        // Neighbour 1 lies above and 0 below. Five blocks of dirt at the bottom of the chunk above
        // are enough to cover the rock's top at every level, even where a cell is 64 high.
        in.neighbours[1] = ground;
        in.neighbours[0] = rock;
        std::vector<quad_t> quads = mesh(in);
        uint32_t n = 64 >> level;
        float s = 64.0f / (float)n;
        uint32_t walls = 0;
        for (const quad_t &q : quads) {
            ASSERT_NE(q.face(), 1) << "no top under ground";
            ASSERT_NE(q.face(), 0) << "no bottom over a full chunk";
            // Also catches a face of -1, a normal that matched no side.
            ASSERT_GE(q.face(), 2);
            EXPECT_EQ(q.y_min(), 0.0f);
            EXPECT_EQ(q.y_max(), 64.0f);
            EXPECT_EQ(q.bucket, 0u) << "a bucket of 32 or more reads as 0";
            EXPECT_EQ(q.v[0].layer, 100u + stone);
            // Walls stand on the chunk's border, 0.02 cells inside it.
            const float *nrm = q.v[0].normal;
            int axis = nrm[0] != 0 ? 0 : 2;
            // A wall facing the negative direction stands at 0.02, its opposite at 63.98. The
            // inset is the same at every level and does not grow with the cell size.
            float want = nrm[axis] < 0 ? 0.02f : 64.0f - 0.02f;
            for (int k = 0; k < 4; k++)
                EXPECT_NEAR(q.v[k].pos[axis], want, 1e-5f);
            // v runs the wall's height; u one cell size.
            EXPECT_FLOAT_EQ(std::fmax(q.v[0].uv[0], q.v[1].uv[0]), s);
            EXPECT_FLOAT_EQ(std::fmax(q.v[0].uv[1], q.v[2].uv[1]), 64.0f);
            walls++;
        }
        // Each of the four open sides has one full-height quad per column: 4 * 32 = 128 at level
        // 1, 4 at level 6.
        EXPECT_EQ(walls, 4 * n);
    }
    lc_chunk_free(rock);
    lc_chunk_free(ground);
}

TEST_F(LodMesher, SkyUnderWaterFollowsTheDepth)
{
    struct case_t {
        // The expected sky is 15 without water, else 14 less the depth but at least 6: 3 deep
        // gives 11, 7 deep gives 7, and 9 deep would give 5 and so reads 6.
        uint32_t floor, surface;
        uint32_t sky;
    } cases[] = {{8, 11, 11}, {8, 20, 6}, {8, 8, 15}, {8, 9, 13}, {8, 17, 6}, {8, 15, 7}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "water " << k.surface - k.floor << " deep");
        lod_chunk_t *c = pool(k.floor, k.surface);
        std::vector<quad_t> quads = mesh(input(c, 1));
        uint32_t tops = 0, liquid_tops = 0;
        for (const quad_t &q : quads) {
            if (q.face() != 1)
                continue;
            // Height tells the ground's top from the water's. Without water the two heights are
            // equal and every top belongs here.
            if (q.y_min() == (float)k.floor) {
                EXPECT_EQ(q.sky(), k.sky);
                EXPECT_EQ(q.bucket, sand % 8 + 1u);
                EXPECT_EQ(q.v[0].layer, 77u) << "the first quad's layer stands in for a missing solid layer";
                EXPECT_EQ((q.v[0].material >> BV_MAT_TINT_SHIFT) & BV_MAT_TINT_MASK, 42u);
                tops++;
            } else {
                EXPECT_EQ(q.y_min(), (float)k.surface);
                EXPECT_EQ(q.sky(), 15u);
                EXPECT_EQ(q.bucket, water % 8 + 10u);
                EXPECT_EQ(q.v[0].layer, 200u + water);
                liquid_tops++;
            }
        }
        EXPECT_EQ(tops, 32u * 32u);
        EXPECT_EQ(liquid_tops, k.surface > k.floor ? 32u * 32u : 0u);
        // The bottom takes the sky of the whole column's top.
        for (const quad_t &q : quads)
            if (q.face() == 0) {
                // The depth is taken down to y 0, through water and ground together: {8, 11} gives
                // 11 and so 6, {8, 8} gives 14 - 8 = 6.
                uint32_t d = std::max(k.floor, k.surface);
                EXPECT_EQ(q.sky(), d >= 9 ? 6u : 14u - d);
            }
        lc_chunk_free(c);
    }
}

TEST_F(LodMesher, OnlyLevelOneLiquidCarriesTheWaveBitOnUpperCorners)
{
    lod_chunk_t *c = pool(4, 12);
    for (uint32_t level = 1; level <= 6; level++) {
        SCOPED_TRACE(level);
        uint32_t liquid = 0;
        for (const quad_t &q : mesh(input(c, level))) {
            bool is_liquid = q.bucket == water % 8 + 10u;
            for (int k = 0; k < 4; k++) {
                bool wave = (q.v[k].material >> BV_MAT_FREE_SURFACE_BIT) & 1;
                // All corners of a top count as upper, but only the highest two of a wall. A flat
                // bottom passes this test as well, which does no harm at level 1 because the
                // column's base is sand, not liquid.
                bool upper = q.face() == 1 || q.v[k].pos[1] == q.y_max();
                EXPECT_EQ(wave, level == 1 && is_liquid && upper) << q.face();
            }
            liquid += is_liquid;
        }
        // Coarser cells around the surface are mostly sand, which wins.
        if (level <= 3) {
            EXPECT_GT(liquid, 0u);
        }
    }
    // A liquid column of full height under water above: no top, no wave.
    lod_chunk_t *deep = pool(0, 64), *above = pool(0, 30);
    lod_mesh_input_t in = input(deep, 1);
    // The water above covers this chunk's surface, so even the wall corners at y 64 must lack the
    // bit.
    in.neighbours[1] = above;
    for (const quad_t &q : mesh(in)) {
        EXPECT_NE(q.face(), 1);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ((q.v[k].material >> BV_MAT_FREE_SURFACE_BIT) & 1, 0u);
    }
    lc_chunk_free(deep);
    lc_chunk_free(above);
    lc_chunk_free(c);
}

TEST_F(LodMesher, WallsInsideTheChunkFillOnlyTheStep)
{
    // A ground of dirt at 10 with one 2 x 2 pillar to 30 at level 1 cell
    // (5, 5): the pillar's four walls run from 10 to 30, no other inner walls.
    chunk_t *chunk = chunk_create(0, 0, 0);
    for (uint32_t z = 0; z < 64; z++)
        for (uint32_t x = 0; x < 64; x++) {
            // Halving the coordinates selects x and z 10 and 11, exactly one level 1 cell, so the
            // pillar fills its cell instead of sharing it with lower ground.
            uint32_t top = (x / 2 == 5 && z / 2 == 5) ? 30 : 10;
            for (uint32_t y = 0; y < top; y++)
                chunk_block_set(chunk, x, y, z, block_word_make(dirt, 0, 0, 0, 256));
        }
    lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
    chunk_destroy(chunk);
    uint32_t inner = 0;
    for (const quad_t &q : mesh(input(c, 1))) {
        if (q.face() < 2)
            continue;
        EXPECT_EQ((q.v[0].material >> BV_MAT_TINT_SHIFT) & BV_MAT_TINT_MASK, 9u) << "climate tint";
        float x = q.v[0].pos[0], z = q.v[0].pos[2];
        // Vertex 0 is enough: a border wall lies wholly at 0.02 or 63.98 on its axis, while the
        // pillar stands around 10 to 12.
        bool border = x <= 0.02f || z <= 0.02f || x >= 63.98f || z >= 63.98f;
        if (border)
            continue;
        // The wall must start at the neighbouring column's top; one running down to 0 would be
        // hidden by the ground for its first 10 blocks.
        EXPECT_EQ(q.y_min(), 10.0f);
        EXPECT_EQ(q.y_max(), 30.0f);
        inner++;
    }
    EXPECT_EQ(inner, 4u);
    lc_chunk_free(c);
}

} // namespace
