// Chunk mesher driver: the brick loop over fixture neighbourhoods with the
// session's baked model tables (their counts, warnings and empty models), the
// rotor slot pass, the face-connectivity mask and its pair bits, bricks of
// stone and of air, uniform chunks, and a failing brick that takes the
// chunk's earlier bricks with it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/registry.h"
#include "content/statuses.h"
#include "engine/platform.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_tables.h"
#include "render/mesh/model_tables.h"
#include "render/mesh/rotors.h"
#include "render/world/r_materials.h"
#include "tests/support/log_capture.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "world/chunk_store.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

struct mesh_free_t {
    void operator()(mesh_data_t *m) const
    {
        mesh_data_free(m);
        delete m;
    }
};
typedef std::unique_ptr<mesh_data_t, mesh_free_t> mesh_t;

class Build : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::string bake_log;
    static std::vector<uint16_t> *map;
    static uint16_t stone, air, gearbox, glass;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(
            3, {{"base/blocks/test_status_look.json",
                 R"({"kind": "modeled", "model": "base:models/blocks/crate", "texture": "base:blocks/stone",
                     "status_models": {"base:burning": "base:models/blocks/no_such_model"}})"},
                {"base/blocks/test_two_looks.json",
                 R"({"kind": "modeled", "model": "base:models/blocks/crate", "texture": "base:blocks/stone",
                     "status_models": {"base:wet": "base:models/blocks/axle", "base:cracked": "base:models/blocks/chest"}})"},
                {"base/blocks/test_clear.json",
                 R"({"texture": "base:blocks/stone", "properties": {"transparency": {"solid": 1.0}}})"},
                {"base/blocks/test_lamp.json",
                 R"({"texture": "base:blocks/stone", "properties":
                     {"luminosity_intensity": 1, "luminosity_color": "#f80"}})"},
                {"base/statuses/test_fromref.json",
                 R"({"carry": "none", "merge": "max",
                     "look": {"volume": {"color": [1, 1, 1, 1], "from_ref": true, "light": true}}})"}}));
        bake_log = log_during([] {
            ASSERT_TRUE(r_baked_build());
            ASSERT_TRUE(r_shapes_baked_build());
            ASSERT_TRUE(r_item_baked_build());
        });
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        gearbox = blocks_id_get("base:gearbox");
        glass = blocks_id_get("base:glass");
        r_mesher_empty_def_set(air);
        // Until the render materials exist: solid 0, liquid 1, gas 2, translucent solid 3.
        map = new std::vector<uint16_t>(g_model_tables.block_count * 3);
        for (uint32_t id = 0; id < g_model_tables.block_count; id++) {
            const block_def_t *def = blocks_def_by_id((uint16_t)id);
            (*map)[id * 3] = def && def->transparency[0] > 0.0f ? 3 : 0;
            (*map)[id * 3 + 1] = 1;
            (*map)[id * 3 + 2] = 2;
        }
        ASSERT_TRUE(r_rotors_init());
    }
    static void TearDownTestSuite()
    {
        r_rotors_shutdown();
        r_mesher_empty_def_set(0);
        r_item_baked_destroy();
        r_shapes_baked_destroy();
        r_baked_destroy();
        delete map;
        delete world;
    }
    void TearDown() override { g_mesher_fail_brick.store(-1); }

    static uint64_t solid(uint16_t id, uint16_t top = 256) { return block_word_make(id, 0, 0, CHUNK_PHASE_SOLID, top); }
    static uint64_t gas(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_GAS, 256); }

    static mesh_t build(const neighbourhood_t &n, uint64_t mask = ~0ull)
    {
        mesh_t out(new mesh_data_t());
        EXPECT_TRUE(mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                       g_model_tables.shapes, g_model_tables.shape_count, map->data(), true, nullptr,
                                       nullptr, 0, mask, nullptr, 0, out.get()));
        return out;
    }
    static uint32_t vertices(const mesh_brick_t &b)
    {
        uint32_t n = 0;
        for (const mesh_stream_t &s : b.streams)
            n += s.vertex_count;
        return n;
    }
};

shipped_world_t *Build::world = nullptr;
std::string Build::bake_log;
std::vector<uint16_t> *Build::map = nullptr;
uint16_t Build::stone, Build::air, Build::gearbox, Build::glass;

TEST(MeshFaces, PairBitsOfBrickFaces)
{
    // Bit a * (11 - a) / 2 + (b - a - 1) for faces a < b of the x, y, z order.
    const uint32_t table[6][6] = {
        {0, 0, 1, 2, 3, 4},     {0, 0, 5, 6, 7, 8},      {1, 5, 0, 9, 10, 11},
        {2, 6, 9, 0, 12, 13},   {3, 7, 10, 12, 0, 14},   {4, 8, 11, 13, 14, 0},
    };
    uint32_t all = 0;
    for (uint32_t a = 0; a < 6; a++)
        for (uint32_t b = 0; b < 6; b++)
            if (a != b) {
                EXPECT_EQ(mesh_connect_bit(a, b), 1u << table[a][b]) << a << " " << b;
                all |= mesh_connect_bit(a, b);
            }
    EXPECT_EQ(all, MESH_CONNECT_ALL);
    // Cell faces run down, up, north, south, west, east; brick faces by axis.
    EXPECT_EQ(mesh_brick_face_of(MS_FACE_DOWN), MESH_BRICK_Y0);
    EXPECT_EQ(mesh_brick_face_of(MS_FACE_UP), MESH_BRICK_Y15);
    EXPECT_EQ(mesh_brick_face_of(MS_FACE_NORTH), MESH_BRICK_Z0);
    EXPECT_EQ(mesh_brick_face_of(MS_FACE_SOUTH), MESH_BRICK_Z15);
    EXPECT_EQ(mesh_brick_face_of(MS_FACE_WEST), MESH_BRICK_X0);
    EXPECT_EQ(mesh_brick_face_of(MS_FACE_EAST), MESH_BRICK_X15);
}

TEST_F(Build, ModelTables)
{
    EXPECT_EQ(count_of(bake_log, "renderable block model(s) of " + std::to_string(g_model_tables.block_count)), 1u);
    // The block's key names it in the warning, not its id.
    EXPECT_EQ(count_of(bake_log, "Block 'base:test_status_look': status model 'base:models/blocks/no_such_model' "
                                 "for 'base:burning' did not bake"),
              1u)
        << bake_log;
    EXPECT_FALSE(r_block_model_empty(stone));
    EXPECT_FALSE(r_block_model_empty(gearbox));
    EXPECT_TRUE(r_block_model_empty(0));
    EXPECT_TRUE(r_block_model_empty((uint16_t)g_model_tables.block_count));
    EXPECT_TRUE(g_model_tables.blocks[gearbox].drawable);
    // A block item of a modeled block wears a copy of the block's quads.
    uint16_t item = items_id_get("base:gearbox");
    if (item && item < g_model_tables.item_count && g_model_tables.items[item].quad_count) {
        EXPECT_NE(g_model_tables.items[item].quads, g_model_tables.blocks[gearbox].quads);
        EXPECT_EQ(g_model_tables.items[item].quad_count, g_model_tables.blocks[gearbox].quad_count);
    }
    // No failed status look is installed; an empty table is no table.
    for (uint32_t i = 0; i < g_model_tables.status_count; i++) {
        EXPECT_TRUE(g_model_tables.status[i].model.drawable);
    }
    EXPECT_EQ(g_mesher_status_model_count.load(), g_model_tables.status_count);
}

TEST_F(Build, BricksOfStoneAndAirAndUniformChunks)
{
    struct conn_case_t {
        const char *name;
        uint64_t fill;      // the whole neighbourhood
        int32_t box[6];     // then this box of stone, when box[3] >= box[0]
        uint16_t want[3];   // bricks 0, 21 and 63
    };
    const uint32_t not_x = MESH_CONNECT_ALL & ~mesh_connect_bit(MESH_BRICK_X0, MESH_BRICK_X15);
    const uint32_t not_y = MESH_CONNECT_ALL & ~mesh_connect_bit(MESH_BRICK_Y0, MESH_BRICK_Y15);
    const std::vector<conn_case_t> cases = {
        {"stone brick 0 in a chunk of air: 0, air bricks all", gas(air), {0, 0, 0, 15, 15, 15}, {0, 0x7fff, 0x7fff}},
        {"a stone wall across x in brick 0", gas(air), {8, 0, 0, 8, 15, 15}, {(uint16_t)not_x, 0x7fff, 0x7fff}},
        {"a stone floor across y in brick 21", gas(air), {16, 24, 16, 31, 24, 31}, {0x7fff, (uint16_t)not_y, 0x7fff}},
        {"uniform stone at amount 128", solid(stone, 128), {1, 0, 0, 0, 0, 0}, {0x7fff, 0x7fff, 0x7fff}},
        {"uniform full stone", solid(stone), {1, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {"uniform glass is not opaque", solid(glass), {1, 0, 0, 0, 0, 0}, {0x7fff, 0x7fff, 0x7fff}},
        {"uniform air", gas(air), {1, 0, 0, 0, 0, 0}, {0x7fff, 0x7fff, 0x7fff}},
    };
    for (const conn_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(c.fill);
        if (c.box[3] >= c.box[0])
            n.box(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5], solid(stone));
        mesh_t m = build(n);
        EXPECT_EQ(m->bricks_meshed, 64u);
        EXPECT_EQ(m->bricks[0].connectivity, c.want[0]);
        EXPECT_EQ(m->bricks[21].connectivity, c.want[1]);
        EXPECT_EQ(m->bricks[63].connectivity, c.want[2]);
        // Dimension air draws nothing of its own.
        if (c.fill == gas(air)) {
            EXPECT_EQ(vertices(m->bricks[63]), 0u);
        }
    }
}

// A tunnel winding up and down through a stone brick joins only the faces at
// its two ends; a pocket open to one face joins none.
TEST_F(Build, AWindingTunnelJoinsOnlyItsEnds)
{
    neighbourhood_t n;
    n.fill(gas(air)).box(0, 0, 0, 15, 15, 15, solid(stone));
    // From the y 0 face: up, over, down, over, up, over, down, then out
    // through the z 0 face.
    n.box(4, 0, 8, 4, 12, 8, gas(air));
    n.box(4, 12, 8, 8, 12, 8, gas(air));
    n.box(8, 3, 8, 8, 12, 8, gas(air));
    n.box(8, 3, 8, 12, 3, 8, gas(air));
    n.box(12, 3, 8, 12, 12, 8, gas(air));
    n.box(12, 12, 8, 14, 12, 8, gas(air));
    n.box(14, 5, 8, 14, 12, 8, gas(air));
    n.box(14, 5, 0, 14, 5, 8, gas(air));
    // A pocket open to the z 15 face alone.
    n.box(5, 5, 13, 6, 6, 15, gas(air));
    mesh_t m = build(n);
    EXPECT_EQ(m->bricks[0].connectivity, mesh_connect_bit(MESH_BRICK_Y0, MESH_BRICK_Z0));
    // Cut the tunnel halfway: nothing joins.
    n.box(12, 8, 8, 12, 8, 8, solid(stone));
    mesh_t cut = build(n);
    EXPECT_EQ(cut->bricks[0].connectivity, 0u);
}

TEST_F(Build, OneStoneCubeAndTheEmptyMasks)
{
    neighbourhood_t n;
    n.fill(gas(air)).cell(20, 5, 40, solid(stone));
    mesh_t m = build(n);
    int brick = (int)chunk_brick_of(20, 5, 40);
    const mesh_stream_t &s = m->bricks[brick].streams[0];
    EXPECT_EQ(s.vertex_count, 24u);
    EXPECT_EQ(s.index_count, 36u);
    EXPECT_EQ(vertices(m->bricks[brick]), 24u);
    for (uint32_t i = 0; i < s.vertex_count; i++) {
        EXPECT_EQ(s.vertices[i].material & 0xff, 255u);
    }
    // A mask of 0 computes the light and builds nothing.
    mesh_t none = build(n, 0);
    EXPECT_EQ(none->bricks_meshed, 0u);
    EXPECT_EQ(vertices(none->bricks[brick]), 0u);
    EXPECT_EQ(none->material_map, map->data());
    // No centre chunk: true and empty.
    neighbourhood_t gone;
    gone.fill(solid(stone)).drop(0, 0, 0);
    mesh_t e = build(gone);
    EXPECT_EQ(e->bricks_meshed, 0u);
    mesh_brick_t b = {};
    EXPECT_TRUE(mesher_build_brick(gone.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                   g_model_tables.shapes, g_model_tables.shape_count, map->data(), true, nullptr,
                                   nullptr, 0, 5, nullptr, 0, &b));
    EXPECT_EQ(b.connectivity, MESH_CONNECT_ALL);
}

TEST_F(Build, AFailingBrickFreesTheBricksBeforeIt)
{
    neighbourhood_t n;
    n.fill(gas(air));
    for (int32_t i = 0; i < 64; i++)
        n.cell((i & 3) * 16 + 3, (i >> 4) * 16 + 2, ((i >> 2) & 3) * 16 + 7, solid(stone));
    g_mesher_fail_brick.store(40);
    mesh_data_t out;
    memset(&out, 0x5a, sizeof out);
    EXPECT_FALSE(mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                    g_model_tables.shapes, g_model_tables.shape_count, map->data(), true, nullptr,
                                    nullptr, 0, ~0ull, nullptr, 0, &out));
    // Bricks 0 to 40 had geometry; every stream is gone (the leak check sees the rest).
    mesh_data_t zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&out, &zero, sizeof out), 0);
}

// A worker keeps its streams between builds: what a failed build or a bigger
// chunk left in them must not reach the next result, which gets arrays of
// exactly its counts.
TEST_F(Build, AWorkerThatFailedOrMeshedMoreBuildsWhatAFreshThreadBuilds)
{
    neighbourhood_t big;
    big.fill(gas(air)).box(0, 0, 0, 63, 40, 63, solid(glass));
    for (int32_t i = 0; i < 64; i++)
        big.cell((i & 3) * 16 + 5, 45 + (i & 7), ((i >> 2) & 3) * 16 + 9, solid(stone));
    neighbourhood_t n;
    n.fill(gas(air));
    for (int32_t i = 0; i < 64; i++)
        n.cell((i & 3) * 16 + 3, (i >> 4) * 16 + 2, ((i >> 2) & 3) * 16 + 7, solid(stone));
    n.cell(20, 20, 20, solid(glass));

    mesh_t fresh;
    std::thread([&] { fresh = build(n); }).join();
    {
        mesh_t first = build(big);
        ASSERT_GT(vertices(first->bricks[0]), 0u);
    }
    g_mesher_fail_brick.store(40);
    mesh_data_t failed = {};
    EXPECT_FALSE(mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                    g_model_tables.shapes, g_model_tables.shape_count, map->data(), true, nullptr,
                                    nullptr, 0, ~0ull, nullptr, 0, &failed));
    g_mesher_fail_brick.store(-1);
    mesh_t again = build(n);
    for (int c = 0; c < MESH_BRICKS; c++) {
        SCOPED_TRACE(c);
        for (int k = 0; k < MESH_MATERIALS; k++) {
            const mesh_stream_t &a = fresh->bricks[c].streams[k], &b = again->bricks[c].streams[k];
            ASSERT_EQ(a.vertex_count, b.vertex_count) << "stream " << k;
            ASSERT_EQ(a.index_count, b.index_count) << "stream " << k;
            EXPECT_EQ(b.vertex_capacity, b.vertex_count);
            EXPECT_EQ(b.index_capacity, b.index_count);
            EXPECT_EQ(b.vertices == nullptr, b.index_count == 0);
            if (a.vertex_count)
                EXPECT_EQ(memcmp(a.vertices, b.vertices, a.vertex_count * sizeof(block_vertex_t)), 0);
            if (a.index_count)
                EXPECT_EQ(memcmp(a.indices, b.indices, a.index_count * sizeof(uint32_t)), 0);
        }
        EXPECT_EQ(fresh->bricks[c].connectivity, again->bricks[c].connectivity);
    }
    EXPECT_GT(vertices(again->bricks[chunk_brick_of(20, 20, 20)]), vertices(again->bricks[0]));
}

struct alone_case_t {
    const char *name;
    bool ao;
    std::function<void(neighbourhood_t &)> prepare;
};

// A chunk's bricks built one after another share the faces they repeat; a
// brick built alone (as split jobs build them) shares none with the others:
// each brick must come out the same either way.
TEST_F(Build, ABrickBuiltAloneMatchesTheSameBrickOfTheWholeChunk)
{
    const uint16_t dirt = blocks_id_get("base:dirt");
    ASSERT_NE(dirt, 0);
    const uint64_t S = solid(stone), D = solid(dirt), A = gas(air);
    const auto ground = [&](neighbourhood_t &n) {
        n.fill(A);
        for (int32_t z = -2; z < 66; z++)
            for (int32_t x = -2; x < 66; x++) {
                const int32_t h = 18 + (x * 5 + z * 3 + 130) % 11 + (x / 16 + z / 16) % 3;
                n.box(x, -64, z, x, h, z, (x ^ z) & 4 ? S : D);
            }
    };
    const uint16_t lamp = blocks_id_get("base:test_lamp");
    ASSERT_NE(lamp, 0);
    const uint64_t L = solid(lamp);
    const auto low_ground = [&](neighbourhood_t &n) {
        n.fill(A);
        for (int32_t z = -16; z < 80; z++)
            for (int32_t x = -16; x < 80; x++)
                n.box(x, -80, z, x, 2 + (x * 7 + z * 5 + 400) % 9 + (x ^ z) % 4, z, (x ^ z) & 8 ? S : D);
    };
    const std::vector<alone_case_t> cases = {
        {"uneven ground of stone and dirt", true, ground},
        {"the same without occlusion", false, ground},
        {"the same under a roof with glass and lamps", true,
         [&](neighbourhood_t &n) {
             ground(n);
             n.box(-2, 40, -2, 65, 40, 65, S).box(10, 40, 10, 30, 40, 30, solid(glass));
             n.cell(5, 35, 5, solid(glass)).cell(40, 33, 20, S).cell(50, 36, 50, S);
         }},
        // Low ground leaves most layers of light one word until a brick or
        // the flood reads them.
        {"low ground with lamps in the open air above it and at the chunk's top", true,
         [&](neighbourhood_t &n) {
             low_ground(n);
             n.cell(20, 40, 20, L).cell(5, 63, 60, L).cell(62, 50, 1, L).cell(30, 70, 30, L).cell(-3, 30, 10, L);
         }},
        {"low ground with a lamp in a pocket of the chunk below", true,
         [&](neighbourhood_t &n) {
             low_ground(n);
             n.box(10, -12, 10, 14, -9, 14, A).cell(12, -10, 12, L).box(12, -8, 12, 12, -1, 12, A);
         }},
        {"flames on low ground", true,
         [&](neighbourhood_t &n) {
             low_ground(n);
             const uint16_t flame = status_id_find("base:flame");
             n.status(20, 9, 20, flame, 200.0f).status(40, 14, 40, flame, 255.0f).status(0, 12, 63, flame, 120.0f);
         }},
        // Faces on a brick's bottom and top read the layer past it, which
        // the empty brick there does not write: each case follows one that
        // left another word in that layer of the kept volume.
        {"a roof over everything at a brick's bottom, air under it", true,
         [&](neighbourhood_t &n) {
             n.fill(A).box(-20, 16, -20, 90, 16, 90, S).box(-20, -40, -20, 90, -20, 90, D).cell(30, 17, 30, S);
         }},
        {"flat ground up to a brick's top under open sky", true,
         [&](neighbourhood_t &n) { n.fill(A).box(-20, -40, -20, 90, 15, 90, D); }},
    };
    for (const alone_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        c.prepare(n);
        mesh_t whole(new mesh_data_t());
        ASSERT_TRUE(mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                       g_model_tables.shapes, g_model_tables.shape_count, map->data(), c.ao, nullptr,
                                       nullptr, 0, ~0ull, nullptr, 0, whole.get()));
        std::unique_ptr<uint16_t, void (*)(void *)> light(
            mesher_light_compute(n.chunks, g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                 g_model_tables.shape_count, nullptr, nullptr),
            mem_free);
        uint32_t drawn = 0, wrong = 0;
        for (int b = 0; b < MESH_BRICKS; b++) {
            mesh_brick_t alone = {};
            ASSERT_TRUE(mesher_build_brick(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                           g_model_tables.shapes, g_model_tables.shape_count, map->data(), c.ao,
                                           nullptr, light.get(), 0, b, nullptr, 0, &alone));
            for (int s = 0; s < MESH_MATERIALS; s++) {
                const mesh_stream_t &a = alone.streams[s], &w = whole->bricks[b].streams[s];
                drawn += w.vertex_count;
                if (a.vertex_count != w.vertex_count || a.index_count != w.index_count ||
                    (w.vertex_count && memcmp(a.vertices, w.vertices, w.vertex_count * sizeof *w.vertices)) ||
                    (w.index_count && memcmp(a.indices, w.indices, w.index_count * sizeof *w.indices)))
                    if (wrong++ < 5)
                        ADD_FAILURE() << "brick " << b << " stream " << s;
                mem_free(alone.streams[s].vertices);
                mem_free(alone.streams[s].indices);
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(drawn, 4000u);
    }
}

TEST_F(Build, TurningCellsCarryTheirSlots)
{
    r_rotors_reset();
    const uint16_t rotation = status_id_find("base:rotation");
    ASSERT_NE(rotation, 0);
    neighbourhood_t n(1, 0, 0);
    n.fill(gas(air)).cell(10, 10, 10, solid(gearbox)).status(10, 10, 10, rotation, 2.0f);
    n.cell(13, 10, 10, solid(gearbox));
    mesh_t m = build(n);
    const mesh_brick_t &b = m->bricks[chunk_brick_of(10, 10, 10)];
    uint32_t seen = 0, still = 0;
    uint16_t slot = 0;
    for (const mesh_stream_t &s : b.streams)
        for (uint32_t i = 0; i < s.vertex_count; i++) {
            const block_vertex_t &v = s.vertices[i];
            if (v.pos[0] < 12.5f) {
                // A model without rotor elements turns whole with the main slot.
                slot = (uint16_t)bv_field_get(v.motion, BV_MOTION_SLOT_SHIFT, BV_MOTION_SLOT_MASK);
                EXPECT_NE(slot, 0);
                EXPECT_TRUE(v.motion >> BV_MOTION_TURNS_BIT & 1);
                seen++;
            } else {
                // A still kinetic cell without a slot keeps its words.
                EXPECT_EQ(v.motion, 0u);
                still++;
            }
        }
    EXPECT_GT(seen, 0u);
    EXPECT_GT(still, 0u);
    rotor_slot_t r{};
    ASSERT_TRUE(r_rotor_slot_get(slot, &r));
    EXPECT_EQ(r.x, 64 + 10);
    EXPECT_EQ(r.kind, ROTOR_KIND_MAIN);
    EXPECT_FLOAT_EQ(r.speed, 2.0f);
    r_rotors_reset();
}

TEST_F(Build, StatusLooksAndClearMatter)
{
    const uint16_t looks = blocks_id_get("base:test_two_looks"), clear = blocks_id_get("base:test_clear");
    const uint16_t wet = status_id_find("base:wet"), cracked = status_id_find("base:cracked");
    ASSERT_NE(looks, 0);
    ASSERT_NE(clear, 0);
    const model_baked_t *axle = nullptr, *chest = nullptr;
    for (uint32_t i = 0; i < g_model_tables.status_count; i++)
        if (g_model_tables.status[i].block == looks)
            (g_model_tables.status[i].status == wet ? axle : chest) = &g_model_tables.status[i].model;
    ASSERT_TRUE(axle && chest);
    const uint32_t crate_quads = g_model_tables.blocks[looks].quad_count;
    ASSERT_NE(axle->quad_count, chest->quad_count);
    ASSERT_NE(crate_quads, chest->quad_count);
    struct look_case_t {
        const char *name;
        std::vector<uint16_t> statuses;
        uint32_t quads;
    };
    const std::vector<look_case_t> cases = {
        {"no status: the block's model", {}, crate_quads},
        {"cracked: its look", {cracked}, chest->quad_count},
        {"wet and cracked: the look listed first for the block", {cracked, wet}, axle->quad_count},
    };
    for (const look_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(8, 8, 8, solid(looks));
        for (uint16_t st : c.statuses)
            n.status(8, 8, 8, st, 1.0f);
        mesh_t m = build(n, 1);
        EXPECT_EQ(vertices(m->bricks[0]), c.quads * 4);
    }
    // Fully clear matter draws nothing of its own but its stacked runs still.
    neighbourhood_t n;
    n.fill(gas(air)).cell(8, 8, 8, solid(clear, 128)).runs(8, 8, 8, {{stone, 256, CHUNK_PHASE_SOLID}});
    mesh_t m = build(n, 1);
    const mesh_stream_t &s = m->bricks[0].streams[0];
    // The run's five faces: its bottom lies on solid matter of the same material.
    EXPECT_EQ(s.vertex_count, 20u);
    for (uint32_t i = 0; i < s.vertex_count; i++) {
        EXPECT_GE(s.vertices[i].pos[1], 8.5f - 1e-5f);
    }
}

TEST_F(Build, APoolInStoneShowsOnlyItsSurface)
{
    // Water three deep in a stone basin, open above: the sixteen surface
    // quads, nothing between water cells or against the stone.
    const uint16_t water = blocks_id_get("base:water");
    neighbourhood_t n;
    n.fill(gas(air)).box(0, 0, 0, 9, 4, 9, solid(stone)).box(2, 2, 2, 5, 4, 5,
                                                          block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 0));
    mesh_t m = build(n, 1);
    const mesh_stream_t &s = m->bricks[0].streams[1];
    ASSERT_EQ(s.vertex_count, 16u * 4u);
    for (uint32_t i = 0; i < s.vertex_count; i++) {
        EXPECT_FLOAT_EQ(s.vertices[i].normal[1], 1.0f);
        EXPECT_FLOAT_EQ(s.vertices[i].pos[1], 5.0f);
    }
}

// A one-cell hole in a solid mass of stone or of water shows exactly the six
// faces of its neighbours, wherever it lies against the rows of 16 cells the
// brick loop reads at once, the bricks' edges and the chunk's faces.
TEST_F(Build, AHoleInAMassShowsItsSixWalls)
{
    const uint16_t water = blocks_id_get("base:water");
    const uint64_t masses[] = {solid(stone), block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 0)};
    const int32_t holes[][3] = {{20, 20, 20}, {15, 20, 20}, {16, 20, 20}, {31, 33, 40}, {47, 20, 20},
                                {48, 20, 20}, {1, 1, 1},    {62, 62, 62}, {20, 15, 16}, {20, 16, 15}};
    for (uint64_t mass : masses)
        for (const auto &h : holes) {
            SCOPED_TRACE(testing::Message() << (mass == masses[0] ? "stone" : "water") << " hole at " << h[0] << ","
                                            << h[1] << "," << h[2]);
            neighbourhood_t n;
            n.fill(mass).cell(h[0], h[1], h[2], gas(air));
            mesh_t m = build(n);
            uint32_t total = 0;
            for (const mesh_brick_t &b : m->bricks)
                total += vertices(b);
            EXPECT_EQ(total, 6u * 4u);
        }
}

// The same in a mass of two kinds of rock set as a checkerboard: a cell
// walled in by rock of another kind draws nothing either.
TEST_F(Build, AHoleInAMixedMassShowsItsSixWalls)
{
    const uint16_t dirt = blocks_id_get("base:dirt");
    ASSERT_NE(dirt, 0);
    const int32_t holes[][3] = {{20, 20, 20}, {15, 20, 20}, {16, 20, 20}, {1, 1, 1}, {62, 62, 62}, {20, 16, 15}};
    for (const auto &h : holes) {
        SCOPED_TRACE(testing::Message() << "hole at " << h[0] << "," << h[1] << "," << h[2]);
        neighbourhood_t n;
        n.fill(solid(stone));
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = (y + z) & 1; x < 64; x += 2)
                    n.cell(x, y, z, solid(dirt));
        n.cell(h[0], h[1], h[2], gas(air));
        mesh_t m = build(n);
        uint32_t total = 0;
        for (const mesh_brick_t &b : m->bricks)
            total += vertices(b);
        EXPECT_EQ(total, 6u * 4u);
    }
}

// Cells known to draw nothing are passed over a row at a time, and on the
// chunk's faces by their neighbours across it: what is drawn matches the
// build that walks and emits every cell (a moving-cell list, here with an
// entry no cell matches, turns every pass-over off), byte for byte.
TEST_F(Build, PassingOverQuietCellsDrawsWhatWalkingEveryCellDraws)
{
    const uint16_t water = blocks_id_get("base:water"), dirt = blocks_id_get("base:dirt"),
                   wet = status_id_find("base:wet");
    ASSERT_TRUE(water && dirt && wet);
    const uint64_t S = solid(stone), A = gas(air), W = block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 0);
    struct quiet_case_t {
        const char *name;
        bool draws; // an absent chunk and plain cubes hide every face
        std::function<void(neighbourhood_t &)> prepare;
    };
    const std::vector<quiet_case_t> cases = {
        {"air pockets on every face and corner of the chunk", true,
         [&](neighbourhood_t &n) {
             n.fill(S);
             const int32_t pockets[][3] = {{0, 20, 20}, {63, 5, 40},  {20, 0, 33}, {17, 63, 9},
                                           {40, 30, 0}, {8, 50, 63},  {0, 0, 0},   {63, 63, 63}};
             for (const auto &p : pockets)
                 n.cell(p[0], p[1], p[2], A);
         }},
        {"stone beside absent chunks", false, [&](neighbourhood_t &n) { n.fill(S).drop(-1, 0, 0).drop(0, 1, 0); }},
        {"water against shallower water, stone and air across the faces", true,
         [&](neighbourhood_t &n) {
             n.fill(W)
                 .fill_chunk(1, 0, 0, block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 128))
                 .fill_chunk(0, -1, 0, S)
                 .fill_chunk(0, 0, 1, A);
         }},
        {"stone against dirt, glass and stone with runs across the faces", true,
         [&](neighbourhood_t &n) {
             n.fill(S).fill_chunk(-1, 0, 0, solid(dirt)).fill_chunk(0, 0, -1, solid(glass));
             n.runs(64, 20, 20, {{dirt, 256, CHUNK_PHASE_SOLID}}).runs(30, 64, 30, {{dirt, 256, CHUNK_PHASE_SOLID}});
         }},
        {"a checkerboard of stone and dirt with statuses on face cells", false,
         [&](neighbourhood_t &n) {
             n.fill(S);
             for (int32_t y = -2; y < 66; y++)
                 for (int32_t z = -2; z < 66; z++)
                     for (int32_t x = -2 + ((y + z) & 1); x < 66; x += 2)
                         n.cell(x, y, z, solid(dirt));
             n.status(0, 10, 10, wet, 1.0f).status(63, 30, 31, wet, 1.0f).status(20, 20, 20, wet, 1.0f);
         }},
        // Each with the cells beside it in the chunk: one index throughout.
        {"bricks wholly of water, glass and stone, each in another", true,
         [&](neighbourhood_t &n) {
             n.fill(A).box(0, 0, 0, 47, 47, 47, S).box(0, 0, 0, 16, 16, 16, W);
             n.box(15, 15, 15, 32, 32, 32, solid(glass)).box(47, 0, 0, 63, 16, 16, S);
         }},
        {"air but for stone in the last row of a brick's layers", true,
         [&](neighbourhood_t &n) { n.fill(A).cell(5, 7, 15, S).cell(40, 50, 31, S); }},
        {"ground of uneven height with pools across the chunk", true,
         [&](neighbourhood_t &n) {
             n.fill(A);
             for (int32_t z = -3; z < 67; z++)
                 for (int32_t x = -3; x < 67; x++) {
                     const int32_t h = 20 + (x * 7 + z * 3 + 130) % 13;
                     n.box(x, -64, z, x, h, z, (x ^ z) & 8 ? S : solid(dirt));
                     if ((x + 64) % 29 < 6 && (z + 64) % 23 < 9)
                         n.box(x, h - 2, z, x, h, z, W);
                 }
         }},
    };
    const ms_moving_cell_t none = {1u << 20, 2, 0, 0};
    for (const quiet_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        c.prepare(n);
        mesh_t quick = build(n);
        mesh_t full(new mesh_data_t());
        ASSERT_TRUE(mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                       g_model_tables.shapes, g_model_tables.shape_count, map->data(), true, nullptr,
                                       nullptr, 0, ~0ull, &none, 1, full.get()));
        uint32_t total = 0, wrong = 0;
        for (int b = 0; b < MESH_BRICKS; b++) {
            EXPECT_EQ(quick->bricks[b].connectivity, full->bricks[b].connectivity) << "brick " << b;
            for (int s = 0; s < MESH_MATERIALS; s++) {
                const mesh_stream_t &q = quick->bricks[b].streams[s], &f = full->bricks[b].streams[s];
                total += f.vertex_count;
                if (q.vertex_count != f.vertex_count || q.index_count != f.index_count ||
                    (f.vertex_count && memcmp(q.vertices, f.vertices, f.vertex_count * sizeof *f.vertices)) ||
                    (f.index_count && memcmp(q.indices, f.indices, f.index_count * sizeof *f.indices)))
                    if (wrong++ < 5)
                        ADD_FAILURE() << "brick " << b << " stream " << s << ": " << q.vertex_count << " vertices, "
                                      << f.vertex_count << " walking every cell";
            }
        }
        EXPECT_EQ(total > 0, c.draws);
    }
}

// A block of another material whose model displaces its vertices keeps the
// faces it shares with stone, whether it lies in the centre chunk or only in
// a neighbour's; without displacement they are hidden.
TEST_F(Build, ADisplacingNeighbourKeepsTheFacesBetween)
{
    const uint16_t dirt = blocks_id_get("base:dirt");
    ASSERT_NE(dirt, 0);
    struct displace_case_t {
        const char *name;
        int32_t dirt_x; // stone at 20 or 63, dirt beside it to the east
        bool displaces;
        uint32_t vertices;
    };
    const displace_case_t cases[] = {
        {"both in the centre, neither displaces", 21, false, 10 * 4},
        {"both in the centre, the dirt displaces", 21, true, 12 * 4},
        {"dirt across the chunk's face, not displacing", 64, false, 5 * 4},
        {"dirt across the chunk's face, displacing", 64, true, 6 * 4},
    };
    const uint16_t material = (*map)[dirt * 3];
    (*map)[dirt * 3] = 1;
    for (const displace_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        g_model_tables.blocks[dirt].displaces = c.displaces ? 1 : 0;
        neighbourhood_t n;
        n.fill(gas(air)).cell(c.dirt_x - 1, 20, 20, solid(stone)).cell(c.dirt_x, 20, 20, solid(dirt));
        mesh_t m = build(n);
        uint32_t total = 0;
        for (const mesh_brick_t &b : m->bricks)
            total += vertices(b);
        EXPECT_EQ(total, c.vertices);
    }
    g_model_tables.blocks[dirt].displaces = 0;
    (*map)[dirt * 3] = material;
}

uint64_t g_build_clock = 0;
uint64_t _build_clock(void) { return g_build_clock; }

TEST_F(Build, RotorRefreshReadsTheClientsChunks)
{
    // A turning gearbox, a gearbox that stopped and a stone cell that once
    // turned, as the client's chunk store holds them.
    const uint16_t rotation = status_id_find("base:rotation");
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    chunk_t *chunk = chunk_create(0, 0, 0);
    ASSERT_EQ(chunk_store_put(store, chunk), chunk);
    ASSERT_TRUE(chunk_store_block_set(store, 1, 1, 1, solid(gearbox)));
    ASSERT_TRUE(chunk_store_block_set(store, 2, 1, 1, solid(gearbox)));
    ASSERT_TRUE(chunk_store_block_set(store, 3, 1, 1, solid(stone)));
    ASSERT_TRUE(chunk_store_status_set(store, 1, 1, 1, status_entry_t{rotation, 0, 3.0f}));
    chunk_store_publish_stale(store);
    r_rotors_reset();
    r_rotors_store_set(store);
    r_rotors_clock_set(_build_clock);
    uint16_t turning = r_rotor_slot_claim(1, 1, 1, ROTOR_KIND_SIDE, 0, 1.0f, -1.0f, 0);
    uint16_t stopped = r_rotor_slot_claim(2, 1, 1, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0);
    uint16_t gone = r_rotor_slot_claim(3, 1, 1, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0);
    static float gpu[ROTOR_SLOTS][4];
    for (g_build_clock = 1000; g_build_clock <= 5000; g_build_clock += 500)
        r_rotors_frame(gpu, ROTOR_SLOTS);
    rotor_slot_t r{};
    ASSERT_TRUE(r_rotor_slot_get(turning, &r));
    EXPECT_FLOAT_EQ(r.speed, -3.0f); // the status value times the side ratio
    EXPECT_EQ(r.stale_since, 0u);
    ASSERT_TRUE(r_rotor_slot_get(stopped, &r));
    EXPECT_FLOAT_EQ(r.speed, 0.0f); // kinetic: kept, still
    EXPECT_EQ(r.stale_since, 0u);
    EXPECT_FALSE(r_rotor_slot_get(gone, nullptr));
    r_rotors_store_set(nullptr);
    r_rotors_clock_set(nullptr);
    r_rotors_reset();
    chunk_store_destroy(store);
}

} // namespace

namespace {

// The session's fire tables for one test, put back as they were after it.
struct fire_tables_t {
    r_materials_t saved = g_materials;
    std::vector<int16_t> fire, gas_fire;
    explicit fire_tables_t(uint32_t blocks) : fire(blocks, -1), gas_fire(blocks, -1)
    {
        g_materials.fire = fire.data();
        g_materials.gas_fire = gas_fire.data();
        g_materials.fire_ids = blocks;
        g_materials.volume_count = 0;
    }
    void volume(uint16_t status, int16_t shader, int16_t gas_shader)
    {
        g_materials.volumes[g_materials.volume_count++] = {status, shader, gas_shader};
    }
    ~fire_tables_t() { g_materials = saved; }
};

} // namespace

// Cells walled in by matter that hides their faces draw nothing more for
// the statuses they carry, but a burning one still draws its flame: water on
// a stone floor under more water, stone inside stone.
TEST_F(Build, WalledInCellsWithStatusesDrawOnlyFlames)
{
    const uint16_t burning = status_burning_id(), wet = status_id_find("base:wet");
    const uint16_t water = blocks_id_get("base:water");
    ASSERT_TRUE(burning && wet && water);
    const uint64_t W = block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 0);
    struct walled_case_t {
        const char *name;
        int32_t y;       // 21: water on the pool's floor; 10: stone inside stone
        uint16_t status; // 1 wet, 2 burning
        bool flame;
    };
    const std::vector<walled_case_t> cases = {
        {"wet water on the floor", 21, 1, false},
        {"burning water on the floor", 21, 2, true},
        {"wet stone in stone", 10, 1, false},
    };
    auto counts = [](const mesh_t &m) {
        std::vector<uint32_t> out(MESH_MATERIALS);
        for (const mesh_brick_t &b : m->bricks)
            for (int s = 0; s < MESH_MATERIALS; s++)
                out[s] += b.streams[s].vertex_count;
        return out;
    };
    for (const walled_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        fire_tables_t tables(g_model_tables.block_count);
        tables.volume(burning, 5, 6);
        neighbourhood_t n;
        // A closed pool: water from y 21 to 30 over a stone floor at 20.
        n.fill(solid(stone)).box(10, 21, 10, 30, 30, 30, W);
        std::vector<uint32_t> plain = counts(build(n));
        if (c.status == 1)
            n.status(20, c.y, 20, wet, 1.0f);
        else
            n.status(20, c.y, 20, burning, 127.0f, stone);
        std::vector<uint32_t> with = counts(build(n));
        for (int s = 0; s < MESH_MATERIALS; s++) {
            if (s == 5 && c.flame)
                EXPECT_GT(with[s], plain[s]) << "the flame's stream";
            else
                EXPECT_EQ(with[s], plain[s]) << "stream " << s;
        }
    }
}

// A burning cell deep in a body of water draws its flame, where the brick and
// every cell around it hold one palette entry: inside a brick, at a brick's
// edge and on the chunk's face.
TEST_F(Build, AFlameInsideABodyOfWaterIsDrawn)
{
    const uint16_t burning = status_burning_id(), water = blocks_id_get("base:water");
    ASSERT_TRUE(burning && water);
    const uint64_t W = block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 0);
    const int32_t cells[][3] = {{20, 10, 20}, {16, 40, 31}, {0, 20, 20}};
    for (const auto &c : cells) {
        SCOPED_TRACE(testing::Message() << "cell " << c[0] << "," << c[1] << "," << c[2]);
        fire_tables_t tables(g_model_tables.block_count);
        tables.volume(burning, 5, 6);
        neighbourhood_t n;
        // One stone cell far off, so that the chunk keeps a cell-by-cell index.
        n.fill(W).cell(62, 62, 62, solid(stone));
        auto flames = [&] {
            mesh_t m = build(n);
            uint32_t count = 0;
            for (const mesh_brick_t &b : m->bricks)
                count += b.streams[5].vertex_count;
            return count;
        };
        EXPECT_EQ(flames(), 0u);
        n.status(c[0], c[1], c[2], burning, 127.0f, stone);
        EXPECT_GT(flames(), 0u);
    }
}

// Burning cells draw their flame into the stream of the material the tables
// name: the fuel block's own fire material for a look that refers to it, else
// the status's volume material; burning gas into the gas-fire material; none
// at all without a material.
TEST_F(Build, AHotCubeGlowsByItsCellsTemperature)
{
    struct hot_case_t {
        const char *name;
        float delta; // the cell's temperature offset, 0 for no dynamics entry
        bool glows;
    };
    const std::vector<hot_case_t> cases = {
        {"no dynamics entry: dark", 0.0f, false},
        {"warm, under the glow threshold: dark", 300.0f, false},
        {"white hot: glows", 3000.0f, true},
    };
    for (const hot_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(8, 8, 8, solid(stone));
        if (c.delta != 0.0f)
            ASSERT_TRUE(chunk_dynamics_set(n.chunks[13], chunk_cell_index(8, 8, 8), c.delta, 0.0f));
        mesh_t m = build(n, 1);
        const mesh_stream_t &st = m->bricks[0].streams[0];
        ASSERT_EQ(st.vertex_count, 24u);
        for (uint32_t i = 0; i < st.vertex_count; i++)
            ASSERT_EQ(st.vertices[i].emissive != 0u, c.glows) << "vertex " << i;
    }
}

struct ambient_case_t {
    const char *name;
    float glow_min;         // the glow threshold, K
    physics_params_t params; // the ambient part set
    float offset;           // one stone's temperature above its ambient, 0 for none
    bool glows;             // some cell of the chunk glows
};

// The ground the swing of a diurnal case decays below: low in the middle of
// each brick's columns, high at their edges, so that a brick's corners lie
// deep while cells inside it stand in the air.
static float _ambient_test_surface(void *, int32_t x, int32_t z)
{
    return (x & 15) >= 4 && (x & 15) < 12 && (z & 15) >= 4 && (z & 15) < 12 ? 10.0f : 60.0f;
}

// Bricks that no cell of which can glow skip reading their temperatures:
// under every kind of ambient (even, graded across the chunk, a field across
// x and z, a swing above the ground) the chunk gives the bytes it gives when
// a temperature offset makes every cell read its own.
TEST_F(Build, AmbientGlowMatchesReadingEveryCellsTemperature)
{
    const auto ambient = [](float t, float gradient, int64_t base_y) {
        physics_params_t p = {};
        p.temperature = t;
        p.temperature_gradient = gradient;
        p.base_y = base_y;
        return p;
    };
    physics_params_t field = ambient(700.0f, 0.0f, 0);
    field.field_size = 64;
    field.field_corners[0] = 0.0f, field.field_corners[1] = 160.0f;
    field.field_corners[2] = -40.0f, field.field_corners[3] = 120.0f;
    // Of the first bricks along x only their last column glows.
    physics_params_t edge = ambient(700.0f, 0.0f, 0);
    edge.field_size = 64;
    edge.field_corners[1] = edge.field_corners[3] = 440.0f;
    physics_params_t swing = ambient(700.0f, 0.0f, 0);
    swing.diurnal_k = 150.0f;
    swing.diurnal_depth = 4.0f;
    swing.surface_fn = _ambient_test_surface;
    const std::vector<ambient_case_t> cases = {
        {"cold throughout", 800.0f, ambient(300.0f, 0.0f, 0), 0.0f, false},
        {"cold but for one hot stone", 800.0f, ambient(300.0f, 0.0f, 0), 3000.0f, true},
        {"hot throughout", 800.0f, ambient(1500.0f, 0.0f, 0), 0.0f, true},
        {"the threshold crossed inside a brick's height", 800.0f, ambient(700.0f, 10.0f, 40), 0.0f, true},
        {"the threshold at a brick's top cell", 800.0f, ambient(800.0f, 1.0f, 15), 0.0f, true},
        {"a field across x and z", 800.0f, field, 0.0f, true},
        {"the threshold between a brick's last two columns", 800.0f, edge, 0.0f, true},
        {"a swing above uneven ground", 800.0f, swing, 0.0f, true},
        {"no glow threshold", 0.0f, ambient(1500.0f, 0.0f, 0), 0.0f, false},
    };
    const float kept_min = g_mesher_glow_min_k.load();
    for (const ambient_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        r_mesher_glow_min_set(c.glow_min);
        // A stone every fifth cell on each axis: every brick draws.
        neighbourhood_t n;
        n.fill(gas(air));
        for (int32_t y = 0; y < 64; y += 5)
            for (int32_t z = 0; z < 64; z += 5)
                for (int32_t x = 0; x < 64; x += 5)
                    n.cell(x, y, z, solid(stone));
        if (c.offset != 0.0f)
            ASSERT_TRUE(chunk_dynamics_set(n.chunks[13], chunk_cell_index(35, 35, 35), c.offset, 0.0f));
        const auto mesh = [&](mesh_data_t *out) {
            return mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                      g_model_tables.shapes, g_model_tables.shape_count, map->data(), true,
                                      &c.params, nullptr, 0, ~0ull, nullptr, 0, out);
        };
        mesh_t skipped(new mesh_data_t());
        ASSERT_TRUE(mesh(skipped.get()));
        // An air cell a hair warmer than its ambient: every brick reads
        // each cell's temperature.
        ASSERT_TRUE(chunk_dynamics_set(n.chunks[13], chunk_cell_index(2, 2, 2), 0.001f, 0.0f));
        mesh_t read(new mesh_data_t());
        ASSERT_TRUE(mesh(read.get()));
        uint32_t glowing = 0, wrong = 0;
        for (int b = 0; b < MESH_BRICKS; b++)
            for (int s = 0; s < MESH_MATERIALS; s++) {
                const mesh_stream_t &q = skipped->bricks[b].streams[s], &f = read->bricks[b].streams[s];
                for (uint32_t i = 0; i < f.vertex_count; i++)
                    glowing += f.vertices[i].emissive != 0;
                if (q.vertex_count != f.vertex_count ||
                    (f.vertex_count && memcmp(q.vertices, f.vertices, f.vertex_count * sizeof *f.vertices)))
                    if (wrong++ < 5)
                        ADD_FAILURE() << "brick " << b << " stream " << s;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(glowing > 0, c.glows);
    }
    r_mesher_glow_min_set(kept_min);
}

TEST_F(Build, FlamesDrawIntoTheirFireMaterials)
{
    const uint16_t burning = status_burning_id(), fromref = status_id_find("base:test_fromref");
    const uint16_t methane = blocks_id_get("base:methane");
    ASSERT_TRUE(burning && fromref && methane);
    struct fire_case_t {
        const char *name;
        uint16_t status, fuel;
        bool stone_fire;  // stone names fire material 7 and gas-fire material 8
        bool volumes;     // both statuses have volume materials 5 and 6
        bool gas_fuel;    // the fuel is methane in the cell's gas record
        int stream;       // where the flame goes, -1 nowhere
        uint32_t quads;
    };
    // A full band under open sky: three rows of four pushed-out sides and the
    // top at 2.2. Burning gas over a quarter slab: the six faces of its shell.
    const std::vector<fire_case_t> cases = {
        {"burning stone: the status's volume material", burning, stone, true, true, false, 5, 13},
        {"no volume material: no flame", burning, stone, true, false, false, -1, 0},
        {"a look referring to its fuel: the block's own fire material", fromref, stone, true, true, false, 7, 13},
        {"the fuel names none: the status's volume material", fromref, stone, false, true, false, 5, 13},
        {"burning gas: the shell in the gas-fire material", burning, methane, true, true, true, 6, 6},
        {"burning gas without a gas-fire material: nothing", burning, methane, true, false, true, -1, 0},
    };
    for (const fire_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        fire_tables_t tables(g_model_tables.block_count);
        if (c.stone_fire) {
            tables.fire[stone] = 7;
            tables.gas_fire[stone] = 8;
        }
        if (c.volumes) {
            tables.volume(burning, 5, 6);
            tables.volume(fromref, 5, 6);
        }
        neighbourhood_t n;
        n.fill(gas(air));
        if (c.gas_fuel)
            n.cell(8, 8, 8, solid(stone, 64)).gas(8, 8, 8, {{methane, 16}});
        else
            n.cell(8, 8, 8, solid(stone));
        n.status(8, 8, 8, c.status, 127.0f, c.fuel);
        mesh_t m = build(n, 1);
        for (int s = 4; s < MESH_MATERIALS; s++) {
            const mesh_stream_t &st = m->bricks[0].streams[s];
            EXPECT_EQ(st.vertex_count, s == c.stream ? c.quads * 4 : 0u) << "stream " << s;
            EXPECT_EQ(st.index_count, s == c.stream ? c.quads * 6 : 0u) << "stream " << s;
        }
        if (c.stream < 0)
            continue;
        // Every fire vertex carries its box's colour: the look's or the fuel's.
        const mesh_stream_t &st = m->bricks[0].streams[c.stream];
        for (uint32_t i = 0; i < st.vertex_count; i++)
            ASSERT_NE(st.vertices[i].emissive, 0u) << "vertex " << i;
    }
}
