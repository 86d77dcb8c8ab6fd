// Mesher gas and fire: gas cells lying low or gathering high, gas records
// drawn above condensed matter with their opacity growing with the amount,
// gas bands, flame boxes split into cell rows with their packed levels, and
// where the brick loop stands a flame, on cells of the real world model with
// the session's baked model tables. Exact values, one table per emitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "content/statuses.h"
#include "engine/orient.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/mesher_fluid.h"
#include "render/mesh/mesher_gas.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_tables.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_layers.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// The values double as face numbers in the expected tables, and the four sides follow DOWN and UP.
// ms_fire_side_bit turns a side into the bit 1 << (face - 2), so NORTH gives 1 and EAST gives 8.
enum { DOWN = 0, UP = 1, NORTH = 2, SOUTH = 3, WEST = 4, EAST = 5 };

// One drawn face of an emitter: its face and vertical extent in the cell.
struct face_t {
    // A horizontal face has bottom equal to top, as in {UP, 0.25f, 0.25f}. A side face spans the
    // two heights, both measured from the floor of its cell, so a flame may reach past 1.
    int face;
    float bottom, top;
    // Orders by face, then bottom, then top. The lower keys matter because a tall flame gives two
    // rows on one side: {NORTH, 0.5, 1} must sort before {NORTH, 1, 1.7} in both the wanted and
    // the drawn list.
    bool operator<(const face_t &o) const
    {
        return face != o.face ? face < o.face : bottom != o.bottom ? bottom < o.bottom : top < o.top;
    }
};

// Expects an axis-aligned normal and picks the axis whose component passes half. Y is tested
// first, then z, and whatever is left counts as a side along x, so a zero normal would come back
// as EAST.
int face_of(const float n[3])
{
    if (n[1] < -0.5f)
        return DOWN;
    if (n[1] > 0.5f)
        return UP;
    if (n[2] < -0.5f)
        return NORTH;
    if (n[2] > 0.5f)
        return SOUTH;
    return n[0] < -0.5f ? WEST : EAST;
}

// The faces of a stream for a cell at height y, rounded to 1/1000.
std::vector<face_t> faces_of(const mesh_stream_t &s, int32_t y)
{
    std::vector<face_t> out;
    // Vertices come four to a quad, so the index steps by four. The q + 3 test keeps the corner
    // loop inside the stream, and an empty stream gives an empty list.
    for (uint32_t q = 0; q + 3 < s.vertex_count; q += 4) {
        // Both extremes start far outside any cell height, so the first corner replaces them. A
        // flat face ends with lo equal to hi.
        float lo = 1e9f, hi = -1e9f;
        for (int c = 0; c < 4; c++) {
            lo = fminf(lo, s.vertices[q + c].pos[1] - (float)y);
            hi = fmaxf(hi, s.vertices[q + c].pos[1] - (float)y);
        }
        // The first corner's normal stands for the whole quad. Subtracting the cell height from a
        // float position loses low bits, 11.7 - 10 for example, so the rounding brings the value
        // back near enough to 1.7 for EXPECT_FLOAT_EQ.
        out.push_back({face_of(s.vertices[q].normal), roundf(lo * 1000.0f) / 1000.0f, roundf(hi * 1000.0f) / 1000.0f});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The stream owns both arrays. Resetting it to zero afterwards lets a test hand the same stream to
// the next emitter, which then starts from a vertex count of 0 and null arrays.
void free_stream(mesh_stream_t *s)
{
    mem_free(s->vertices);
    mem_free(s->indices);
    *s = {};
}

// The world and the baked tables are built once and shared by every test of the suite. The tests
// put their cells into neighbourhoods of their own, so cases do not see each other's blocks.
class Gas : public testing::Test {
protected:
    static shipped_world_t *world;
    // These ids exist only after the world has started. The case tables in the tests read them at
    // run time, inside the test bodies, which is why the tables are not static data.
    static uint16_t stone, air, heavy, light_gas, even, smoky, planks, hearth; // planks: a log block
    static uint16_t flame_status;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        // Shared start of the gas definitions. It ends in a comma, so a "properties" member has to
        // follow it to make valid JSON.
        const char *gas_look = R"("texture": "base:blocks/stone", "states": {"gas": {"solid": false}},)";
        // The densities place one gas above, one below and one level with air, whose density the
        // even gas copies as 1.204. The transparencies set the expected opacity bytes: 0.5 gives
        // 0.5 * 255 = 127.5, rounded to 128, and 0.2157 gives 0.7843 * 255, rounded to 200.
        ASSERT_TRUE(world->start(
            7, {{"base/blocks/test_heavy_gas.json",
                 std::string("{") + gas_look + R"("properties": {"density": {"gas": 5}, "transparency": {"gas": 0.5}}})"},
                {"base/blocks/test_light_gas.json",
                 std::string("{") + gas_look + R"("properties": {"density": {"gas": 0.1}, "transparency": {"gas": 0.5}}})"},
                {"base/blocks/test_even_gas.json",
                 std::string("{") + gas_look +
                     R"("properties": {"density": {"gas": 1.204}, "transparency": {"gas": 0.5}}})"},
                {"base/blocks/test_smoky_gas.json",
                 std::string("{") + gas_look +
                     R"("properties": {"density": {"gas": 1.0}, "transparency": {"gas": 0.2157}}})"},
                // A hearth: a low slab with a flame element over its west part.
                {"base/models/blocks/test_hearth.json",
                 R"({"textures": {"all": "base:blocks/stone"}, "elements": [
                     {"from": [0, 0, 0], "to": [16, 4, 16], "faces": {"up": {"texture": "#all"}}},
                     {"name": "flame", "from": [2, 4, 0], "to": [6, 12, 16], "faces": {"up": {"texture": "#all"}}}]})"},
                {"base/blocks/test_hearth.json",
                 R"({"kind": "modeled", "placement": "yaw", "model": "base:models/blocks/test_hearth", "texture": "base:blocks/stone"})"}}));
        // The tables are baked from the loaded content, so both builds come after the world has
        // started and before a test asks for tables(). Teardown undoes the steps in reverse order.
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        // Looked up by name, since the numbers depend on what was loaded. The two checks below
        // stop the suite if the hearth or the smoky gas did not register and came back as 0.
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        heavy = blocks_id_get("base:test_heavy_gas");
        light_gas = blocks_id_get("base:test_light_gas");
        even = blocks_id_get("base:test_even_gas");
        smoky = blocks_id_get("base:test_smoky_gas");
        planks = blocks_id_get("base:oak");
        hearth = blocks_id_get("base:test_hearth");
        ASSERT_NE(hearth, 0);
        ASSERT_NE(smoky, 0);
        // The texture array fills gas layers; here every test gas has one.
        for (uint16_t id : {heavy, light_gas, even, smoky})
            g_model_tables.blocks[id].gas_layer = 40 + id % 7;
        // Makes air the empty block that gases are weighed against. This decides which gas lies
        // low and which gathers high, so the geometry in the tests depends on it. It is global
        // state, and teardown sets it back to 0.
        r_mesher_empty_def_set(air);
        flame_status = status_id_find("base:flame");
    }
    static void TearDownTestSuite()
    {
        // The global mesher state and the baked tables go first and the world last, the reverse of
        // the setup.
        r_mesher_empty_def_set(0);
        r_shapes_baked_destroy();
        r_baked_destroy();
        delete world;
    }
    // A view made of pointers and counts into the global tables, not a copy. It holds good between
    // the bake in setup and the destroy in teardown.
    static ms_models_t tables()
    {
        return {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes, g_model_tables.shape_count};
    }
    // The top is counted in 1/256 of the cell: 256 is a full cell, 192 ends at 0.75, 128 at 0.5
    // and 64 at 0.25. The expected heights in the tables below come from this scale.
    static uint64_t solid(uint16_t id, uint16_t top = 256, uint8_t orientation = 0)
    {
        return block_word_make(id, 0, orientation, CHUNK_PHASE_SOLID, top);
    }
    static uint64_t gas(uint16_t id, uint16_t top = 256) { return block_word_make(id, 0, 0, CHUNK_PHASE_GAS, top); }
};

shipped_world_t *Gas::world = nullptr;
uint16_t Gas::stone, Gas::air, Gas::heavy, Gas::light_gas, Gas::even, Gas::smoky, Gas::planks, Gas::hearth,
    Gas::flame_status;

// Each case fills the neighbourhood with air, places its cells around (10, 10, 10), emits that one
// gas cell and compares the exact set of faces. The faces show three rules: which end of the cell
// the gas keeps to, which neighbours hide a face, and where a partly covered side starts.
TEST_F(Gas, GasCellsLieLowOrGatherHigh)
{
    struct gas_case_t {
        const char *name;
        std::function<void(neighbourhood_t &)> build;
        uint16_t block;
        std::vector<face_t> faces;
    };
    // The amount sets the height of the box: 64 / 256 = 0.25. A heavy gas fills from the floor, 0
    // to 0.25, and a light one hangs from the top, 1 - 0.25 = 0.75 to 1. With the same gas above,
    // the heavy gas is drawn up to 1, so no gap shows between the two cells.
    const std::vector<gas_case_t> cases = {
        {"heavy gas at 64 in open air: a box from 0 to 0.25 with its up face",
         [](neighbourhood_t &n) { n.cell(10, 10, 10, gas(heavy, 64)); },
         heavy,
         {{DOWN, 0, 0}, {UP, 0.25f, 0.25f}, {NORTH, 0, 0.25f}, {SOUTH, 0, 0.25f}, {WEST, 0, 0.25f}, {EAST, 0, 0.25f}}},
        {"the same gas above fills the cell and drops the up face",
         [](neighbourhood_t &n) { n.cell(10, 10, 10, gas(heavy, 64)).cell(10, 11, 10, gas(heavy, 64)); },
         heavy,
         {{DOWN, 0, 0}, {NORTH, 0, 1}, {SOUTH, 0, 1}, {WEST, 0, 1}, {EAST, 0, 1}}},
        {"a gas as dense as the empty block counts as heavy",
         [](neighbourhood_t &n) { n.cell(10, 10, 10, gas(even, 64)); },
         even,
         {{DOWN, 0, 0}, {UP, 0.25f, 0.25f}, {NORTH, 0, 0.25f}, {SOUTH, 0, 0.25f}, {WEST, 0, 0.25f}, {EAST, 0, 0.25f}}},
        {"a light gas at 64 under a ceiling: 0.75 to 1, the up face hidden",
         [](neighbourhood_t &n) { n.cell(10, 10, 10, gas(light_gas, 64)).cell(10, 11, 10, solid(stone)); },
         light_gas,
         {{DOWN, 0.75f, 0.75f}, {NORTH, 0.75f, 1}, {SOUTH, 0.75f, 1}, {WEST, 0.75f, 1}, {EAST, 0.75f, 1}}},
        {"a heavy gas beside its own kind at 32 shows only above it, on stone the down face goes",
         [](neighbourhood_t &n) {
             // The cell is filled to 128 / 256 = 0.5 and its east neighbour to 32 / 256 = 0.125.
             // The shared part is hidden, which leaves the east face from 0.125 to 0.5. The stone
             // below covers the whole floor, so DOWN is missing from the list.
             n.cell(10, 10, 10, gas(heavy, 128)).cell(11, 10, 10, gas(heavy, 32)).cell(10, 9, 10, solid(stone));
         },
         heavy,
         {{UP, 0.5f, 0.5f}, {NORTH, 0, 0.5f}, {SOUTH, 0, 0.5f}, {WEST, 0, 0.5f}, {EAST, 0.125f, 0.5f}}},
        {"beside a half slab the side face starts at the slab top",
         [](neighbourhood_t &n) { n.cell(10, 10, 10, gas(heavy, 192)).cell(9, 10, 10, solid(stone, 128)); },
         heavy,
         {{DOWN, 0, 0}, {UP, 0.75f, 0.75f}, {NORTH, 0, 0.75f}, {SOUTH, 0, 0.75f}, {WEST, 0.5f, 0.75f}, {EAST, 0, 0.75f}}},
    };
    ms_models_t m = tables();
    for (const gas_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // The air goes in first because the case's build then overwrites single cells. Filling
        // later would wipe them out.
        n.fill(gas(air));
        c.build(n);
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
        mesh_stream_t s = {};
        // Chunk 13 is the middle one of the 27, the chunk that cell coordinates refer to. The fill
        // byte is taken from the word just placed there, so the emitter gets the same amount that
        // the case wrote.
        ASSERT_TRUE(ms_emit_gas_cell(&s, &ctx, 10, 10, 10, c.block, (uint8_t)(chunk_block_get(n.chunks[13], 10, 10, 10) >> BLOCK_WORD_FILL_SHIFT), 7, 0, 0));
        // Both lists are sorted, so the test fixes which faces are drawn but not the order in
        // which the emitter writes them.
        std::vector<face_t> want = c.faces;
        std::sort(want.begin(), want.end());
        std::vector<face_t> got = faces_of(s, 10);
        // An ASSERT, because the loop below indexes the wanted list by the size of the drawn one.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].face, want[i].face);
            EXPECT_FLOAT_EQ(got[i].bottom, want[i].bottom) << "face " << got[i].face;
            EXPECT_FLOAT_EQ(got[i].top, want[i].top) << "face " << got[i].face;
        }
        for (uint32_t i = 0; i < s.vertex_count; i++) {
            // The layer is the 7 passed to the emitter; it is not looked up from the block here.
            EXPECT_EQ(s.vertices[i].layer, 7u);
            EXPECT_EQ(s.vertices[i].material & 0xff, 128u); // transparency 0.5
        }
        free_stream(&s);
    }
}

TEST_F(Gas, EnclosureAndSupportOfAGasCell)
{
    // A heavy gas cell in a 3x3x3 block of the same gas: every corner enclosed.
    ms_models_t m = tables();
    neighbourhood_t n;
    // The box runs from 9 to 11 on each axis. Cell (10, 10, 10) is therefore its middle, with
    // same-gas cells on all sides, and (11, 11, 11) its outermost corner.
    n.fill(gas(air)).box(9, 9, 9, 11, 11, 11, gas(heavy));
    // The last three offsets name a corner of the cell. Corner (1, 1, 1) of the middle cell is
    // shared by the eight cells from 10 to 11 on each axis. All eight hold the gas, so the result
    // is 8 / 8.
    EXPECT_FLOAT_EQ(ms_gas_corner_enclosure(n.chunks, 10, 10, 10, 1, 1, 1, heavy), 1.0f);
    EXPECT_EQ(ms_gas_face_support(n.chunks, 10, 10, 10, heavy), 6);
    // The corner cell of the block: one of eight at its outer corner, three face neighbours.
    EXPECT_FLOAT_EQ(ms_gas_corner_enclosure(n.chunks, 11, 11, 11, 1, 1, 1, heavy), 1.0f / 8.0f);
    // The neighbours at 10 lie in the box and the ones at 12 in open air, so three of the six face
    // neighbours count.
    EXPECT_EQ(ms_gas_face_support(n.chunks, 11, 11, 11, heavy), 3);
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
    mesh_stream_t s = {};
    // The cell was written with the full top of 256, and the fill byte that goes with it is 0.
    // Faces towards the same gas are left out, so the three outward faces remain, at four vertices
    // each.
    ASSERT_TRUE(ms_emit_gas_cell(&s, &ctx, 11, 11, 11, heavy, 0, 7, 0, 0));
    ASSERT_EQ(s.vertex_count, 12u); // up, south, east
    for (uint32_t i = 0; i < s.vertex_count; i++) {
        const block_vertex_t &v = s.vertices[i];
        float enclosure = 0;
        // A corner's enclosure counts the same gas among the 8 cells sharing it.
        int cx = (int)v.pos[0] - 11, cy = (int)v.pos[1] - 11, cz = (int)v.pos[2] - 11;
        // Positions of a full cell are whole numbers, so the casts above give exact corner offsets
        // of 0 or 1. This lets the test ask for the enclosure of the very corner that the vertex
        // sits on.
        enclosure = ms_gas_corner_enclosure(n.chunks, 11, 11, 11, cx, cy, cz, heavy);
        // The enclosure rides on top of 6.0. At the outer corner that is 6.125, at corner (1, 1,
        // 0), shared by two cells of the gas, 6.25, and at (1, 0, 0), shared by four, 6.5.
        EXPECT_FLOAT_EQ(v.shade, enclosure + 6.0f);
    }
    free_stream(&s);
    // A gas band always carries the 13.0 marker.
    neighbourhood_t b;
    b.fill(gas(air)).cell(10, 10, 10, solid(stone, 128));
    // The context keeps a pointer to the chunks, so the later calls read the new neighbourhood
    // while the model tables stay the same.
    ctx.chunks = b.chunks;
    // The band spans 0.5 to 1.0, starting exactly where the half slab in the cell ends.
    ASSERT_TRUE(ms_emit_band_layer(&s, &ctx, 10, 10, 10, heavy, CHUNK_PHASE_GAS, 7, 0, 0, 0.5f, 1.0f, true, false,
                                   ms_phase_vis(heavy, CHUNK_PHASE_GAS), true));
    ASSERT_EQ(faces_of(s, 10).size(), 5u); // no bottom: it rests on the stone
    for (uint32_t i = 0; i < s.vertex_count; i++) {
        EXPECT_FLOAT_EQ(s.vertices[i].shade, 13.0f);
    }
    free_stream(&s);
}

// A gas record shares its cell with a block word, so the word decides where the gas can show and
// the units decide how dense it looks. The material map decides which stream takes the faces.
TEST_F(Gas, GasRecordsOpacityAndFloor)
{
    ms_models_t m = tables();
    // A material map that puts every gas phase in stream 2.
    std::vector<uint16_t> map(g_model_tables.block_count * 3);
    for (size_t i = 0; i < map.size(); i++)
        map[i] = (uint16_t)(i % 3);
    struct record_case_t {
        const char *name;
        uint64_t word;
        uint16_t units;
        // The low byte of the vertex material. In the full stone case no vertex is emitted, so its
        // 0 is never compared.
        uint32_t opacity;
        std::vector<face_t> faces;
    };
    // The amount is taken as a share of 16 units and capped at 1. For 8 units, 0.5^0.66 is about
    // 0.633, and 0.633 * 200 rounds to 127. For 40 units the share stays at 1, so the result is
    // 200. The height does not depend on the units: the gas fills whatever the condensed matter
    // leaves free.
    const std::vector<record_case_t> cases = {
        {"8 units of a gas of opacity 200 in an empty cell: (0.5)^0.66 of it", gas(air), 8, 127,
         {{DOWN, 0, 0}, {UP, 1, 1}, {NORTH, 0, 1}, {SOUTH, 0, 1}, {WEST, 0, 1}, {EAST, 0, 1}}},
        {"16 units and more: the full opacity", gas(air), 40, 200,
         {{DOWN, 0, 0}, {UP, 1, 1}, {NORTH, 0, 1}, {SOUTH, 0, 1}, {WEST, 0, 1}, {EAST, 0, 1}}},
        {"on a half-height layer: no down face, sides from 0.5", solid(stone, 128), 16, 200,
         {{UP, 1, 1}, {NORTH, 0.5f, 1}, {SOUTH, 0.5f, 1}, {WEST, 0.5f, 1}, {EAST, 0.5f, 1}}},
        {"in a full stone cell: nothing", solid(stone), 16, 0, {}},
    };
    for (const record_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // The record is added to the cell beside its word and does not replace it. This is how one
        // cell can hold a stone slab and gas above it.
        n.fill(gas(air)).cell(10, 10, 10, c.word).gas(10, 10, 10, {{smoky, c.units}});
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, map.data()};
        mesh_stream_t streams[MESH_MATERIALS] = {};
        ASSERT_TRUE(ms_emit_gas_record_cell(streams, &ctx, 10, 10, 10));
        // The emitter gets the whole array and picks the stream by itself, so the others must stay
        // empty.
        for (int s = 0; s < MESH_MATERIALS; s++)
            if (s != 2) {
                EXPECT_EQ(streams[s].vertex_count, 0u);
            }
        std::vector<face_t> want = c.faces;
        std::sort(want.begin(), want.end());
        std::vector<face_t> got = faces_of(streams[2], 10);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].face, want[i].face);
            EXPECT_FLOAT_EQ(got[i].bottom, want[i].bottom);
            EXPECT_FLOAT_EQ(got[i].top, want[i].top);
        }
        for (uint32_t i = 0; i < streams[2].vertex_count; i++) {
            EXPECT_EQ(streams[2].vertices[i].material & 0xff, c.opacity);
            // The layer comes from the model table entry that the suite setup filled in, not from
            // an argument as with a gas cell.
            EXPECT_EQ(streams[2].vertices[i].layer, g_model_tables.blocks[smoky].gas_layer);
            EXPECT_EQ(streams[2].vertices[i].emissive, 0u);
        }
        for (mesh_stream_t &s : streams)
            free_stream(&s);
    }
    // Two neighbouring records of the species hide the face between them.
    neighbourhood_t n;
    // The two amounts differ, 16 and 4 units, to show that the shared face is hidden by species
    // and not by equal opacity.
    n.fill(gas(air)).gas(10, 10, 10, {{smoky, 16}}).gas(11, 10, 10, {{smoky, 4}});
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, map.data()};
    mesh_stream_t streams[MESH_MATERIALS] = {};
    ASSERT_TRUE(ms_emit_gas_record_cell(streams, &ctx, 10, 10, 10));
    for (const face_t &f : faces_of(streams[2], 10)) {
        EXPECT_NE(f.face, EAST);
    }
    EXPECT_EQ(faces_of(streams[2], 10).size(), 5u);
    for (mesh_stream_t &s : streams)
        free_stream(&s);
}

// A flame box may be taller than its cell. Its sides are then cut at height 1, and each row is
// tested against the neighbour at its own height. No case expects a DOWN face.
TEST_F(Gas, FireBoxRowsAndPackedLevels)
{
    ms_models_t m = tables();
    struct fire_case_t {
        const char *name;
        std::function<void(neighbourhood_t &)> build;
        float y0, y1;
        std::vector<face_t> faces;
    };
    // In the second case the slab ends at 0.5, just where the box starts, so the lower west row
    // stays whole while the stone above it hides the upper row. In the third, 192 / 256 = 0.75
    // lifts the start of the lower east row. Burning stone above does not hide the up face, though
    // plain stone does.
    const std::vector<fire_case_t> cases = {
        {"0.5 to 1.7 in the open: two rows per side",
         [](neighbourhood_t &) {}, 0.5f, 1.7f,
         {{UP, 1.7f, 1.7f}, {NORTH, 0.5f, 1}, {NORTH, 1, 1.7f}, {SOUTH, 0.5f, 1}, {SOUTH, 1, 1.7f},
          {WEST, 0.5f, 1}, {WEST, 1, 1.7f}, {EAST, 0.5f, 1}, {EAST, 1, 1.7f}}},
        {"beside a half slab: the lower row from 0.5, the upper row by its own neighbour",
         [](neighbourhood_t &n) { n.cell(9, 10, 10, solid(stone, 128)).cell(9, 11, 10, solid(stone)); }, 0.5f, 1.7f,
         {{UP, 1.7f, 1.7f}, {NORTH, 0.5f, 1}, {NORTH, 1, 1.7f}, {SOUTH, 0.5f, 1}, {SOUTH, 1, 1.7f},
          {WEST, 0.5f, 1}, {EAST, 0.5f, 1}, {EAST, 1, 1.7f}}},
        {"a low slab neighbour cuts the lower row",
         [](neighbourhood_t &n) { n.cell(11, 10, 10, solid(stone, 192)); }, 0.5f, 1.7f,
         {{UP, 1.7f, 1.7f}, {NORTH, 0.5f, 1}, {NORTH, 1, 1.7f}, {SOUTH, 0.5f, 1}, {SOUTH, 1, 1.7f},
          {WEST, 0.5f, 1}, {WEST, 1, 1.7f}, {EAST, 0.75f, 1}, {EAST, 1, 1.7f}}},
        {"top at 1.0 under stone: no up face",
         [](neighbourhood_t &n) { n.cell(10, 11, 10, solid(stone)); }, 0.0f, 1.0f,
         {{NORTH, 0, 1}, {SOUTH, 0, 1}, {WEST, 0, 1}, {EAST, 0, 1}}},
        {"top at 1.0 under burning stone: the up face is drawn",
         [](neighbourhood_t &n) { n.cell(10, 11, 10, solid(stone)).status(10, 11, 10, flame_status, 100.0f); }, 0.0f,
         1.0f, {{UP, 1, 1}, {NORTH, 0, 1}, {SOUTH, 0, 1}, {WEST, 0, 1}, {EAST, 0, 1}}},
        {"an empty box: nothing", [](neighbourhood_t &) {}, 0.5f, 0.5f, {}},
    };
    for (const fire_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air));
        c.build(n);
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
        // The fields run colour, min, max, base, reach, height and sides. Base and reach both sit
        // at y0 here and the height fills the box up to y1, so the case needs just two numbers.
        ms_fire_box_t box = {{1, 0.5f, 0.25f, 0.8f}, {0, c.y0, 0}, {1, c.y1, 1}, c.y0, c.y0, c.y1 - c.y0, 0x1ff};
        mesh_stream_t s = {};
        // The call succeeds for the empty box too; success does not mean that something was drawn.
        ASSERT_TRUE(ms_emit_fire_cell(&s, &ctx, 10, 10, 10, &box));
        std::vector<face_t> want = c.faces;
        std::sort(want.begin(), want.end());
        std::vector<face_t> got = faces_of(s, 10);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].face, want[i].face) << i;
            EXPECT_FLOAT_EQ(got[i].bottom, want[i].bottom) << "face " << got[i].face;
            EXPECT_FLOAT_EQ(got[i].top, want[i].top) << "face " << got[i].face;
        }
        for (uint32_t i = 0; i < s.vertex_count; i++) {
            const block_vertex_t &v = s.vertices[i];
            // Red, green and blue fill the bytes from the lowest up: 1 gives 255, 0.5 gives 127.5
            // rounded to 128, and 0.25 gives 63.75 rounded to 64. The fourth colour value goes
            // into the low byte of the layer instead, 0.8 * 255 = 204.
            EXPECT_EQ(v.emissive, 255u | 128u << 8 | 64u << 16);
            EXPECT_EQ(v.layer & 0xff, 204u);
            EXPECT_EQ(v.motion, 0x1ffu);
            // Every vertex carries the top and, in light[1], the bottom of the whole box in world
            // height, whichever row it belongs to. For the first case these are 11.7 and 10.5.
            EXPECT_FLOAT_EQ(v.shade, 10.0f + c.y1);
            EXPECT_FLOAT_EQ(v.light[1], 10.0f + c.y0);
            EXPECT_FLOAT_EQ(v.uv[0], 11.0f);
        }
        free_stream(&s);
    }
    // base 0.3 over y0 0 with a flame 0.45 high: 307 and 461 in the layer word.
    neighbourhood_t n;
    n.fill(gas(air));
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
    // Base, reach and height get different values here, so a swap of two packed fields would show
    // up.
    ms_fire_box_t box = {{1, 1, 1, 1}, {0, 0, 0}, {1, 0.75f, 1}, 0.3f, 0.5f, 0.45f, 15};
    mesh_stream_t s = {};
    ASSERT_TRUE(ms_emit_fire_cell(&s, &ctx, 3, 4, 5, &box));
    ASSERT_GT(s.vertex_count, 0u);
    // Heights are packed in steps of 1/1024: 0.3 gives 307.2 and 0.45 gives 460.8, rounded to 307
    // and 461. The base takes the twelve bits from bit 8 and the height those from bit 20, above
    // the alpha byte.
    EXPECT_EQ(s.vertices[0].layer, 255u | 307u << 8 | 461u << 20);
    // The same scale turns the reach of 0.5 into 512. The mask leaves out the bits above the
    // twelve of the reach mark.
    EXPECT_EQ(s.vertices[0].material & 0xfffff, 0xffu | 512u << 8); // the reach mark 0.5
    free_stream(&s);
}

// The shell is drawn around burning gas from a given floor up to the top of the cell. A neighbour
// that burns the same gas hides the shared face, unless the floor of the shell lies away from that
// face.
TEST_F(Gas, BurningGasShell)
{
    ms_models_t m = tables();
    neighbourhood_t n;
    // The cell below burns the same gas, but the shell rests on 0.25 inside the cell.
    n.fill(gas(air)).cell(10, 10, 10, solid(stone, 64)).gas(10, 10, 10, {{smoky, 16}});
    // The last argument names what the flame burns. It has to be the same gas for a neighbour to
    // count as a continuation of this shell.
    n.gas(10, 9, 10, {{smoky, 16}}).status(10, 9, 10, flame_status, 100.0f, smoky);
    n.gas(11, 10, 10, {{smoky, 16}}).status(11, 10, 10, flame_status, 100.0f, smoky);
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
    const float colour[4] = {1, 1, 1, 0.5f};
    mesh_stream_t s = {};
    ASSERT_TRUE(ms_emit_gas_fire_shell(&s, &ctx, 10, 10, 10, colour, 0.25f));
    // DOWN stays at 0.25, the top of the slab (64 / 256), because the burning cell below touches
    // height 0 and not the shell's floor. EAST is missing, since that neighbour meets the shell
    // across the full side.
    std::vector<face_t> want = {{DOWN, 0.25f, 0.25f}, {UP, 1, 1}, {NORTH, 0.25f, 1}, {SOUTH, 0.25f, 1},
                                {WEST, 0.25f, 1}};
    std::sort(want.begin(), want.end());
    std::vector<face_t> got = faces_of(s, 10);
    ASSERT_EQ(got.size(), want.size()); // the east neighbour burns the same gas
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].face, want[i].face);
        EXPECT_FLOAT_EQ(got[i].bottom, want[i].bottom);
    }
    // The layer is the alpha byte alone: 0.5 * 255 = 127.5, rounded to 128.
    EXPECT_EQ(s.vertices[0].layer, 128u);
    free_stream(&s);
    // With the floor at 0.9999 next to no height is left. The call still returns true but adds no
    // vertex.
    EXPECT_TRUE(ms_emit_gas_fire_shell(&s, &ctx, 10, 10, 10, colour, 0.9999f));
    EXPECT_EQ(s.vertex_count, 0u);
}

TEST_F(Gas, SmallTests)
{
    // Runs stacked on the base word, each ending at its own top. Each starts where the one before
    // ended, so over a base of 128 the logs reach from 128 to 192 and the air from there to 256.
    const chunk_stratum_t runs[2] = {{planks, 192, CHUNK_PHASE_SOLID}, {air, 256, CHUNK_PHASE_GAS}};
    float b = 0, t = 0;
    // The material is found in a run, so its extent starts at the top of the base word: 128 / 256
    // = 0.5 up to 192 / 256 = 0.75.
    EXPECT_TRUE(ms_fire_material_extent(solid(stone, 128), stone, runs, 2, planks, &b, &t));
    EXPECT_FLOAT_EQ(b, 0.5f);
    EXPECT_FLOAT_EQ(t, 0.75f);
    // Here the base word itself is the material and there are no runs, so the extent starts at the
    // floor and ends at 64 / 256.
    EXPECT_TRUE(ms_fire_material_extent(solid(planks, 64), planks, nullptr, 0, planks, &b, &t));
    EXPECT_FLOAT_EQ(b, 0.0f);
    EXPECT_FLOAT_EQ(t, 0.25f);
    EXPECT_FALSE(ms_fire_material_extent(solid(stone), stone, nullptr, 0, planks, &b, &t));
    // A full cell answers 0.999 and not 1. Gas does not count as condensed, so an air cell gives
    // 0, and the air run above the logs leaves the top at 0.75.
    EXPECT_FLOAT_EQ(ms_condensed_top(solid(stone), nullptr, 0), 0.999f);
    EXPECT_FLOAT_EQ(ms_condensed_top(gas(air), nullptr, 0), 0.0f);
    EXPECT_FLOAT_EQ(ms_condensed_top(solid(stone, 128), runs, 2), 0.75f);
    EXPECT_EQ(ms_fire_side_bit(NORTH), 1u);
    EXPECT_EQ(ms_fire_side_bit(EAST), 8u);
    // The value is clamped to 0..1 before scaling, then rounded: 0.5 * 255 = 127.5 becomes 128.
    EXPECT_EQ(ms_fire_byte(-0.1f), 0u);
    EXPECT_EQ(ms_fire_byte(0.5f), 128u);
    EXPECT_EQ(ms_fire_byte(1.2f), 255u);
    EXPECT_TRUE(r_gas_is_buoyant(light_gas, air));
    // Equal density is not enough to rise; a gas must be lighter than the empty block. This
    // matches the even gas lying on the floor in the first test.
    EXPECT_FALSE(r_gas_is_buoyant(even, air));
    EXPECT_FALSE(r_gas_is_buoyant(heavy, air));
    EXPECT_EQ(r_cell_opacity(0, 0), 0);
    // The empty block has no opacity of its own, unlike the smoky gas, which gets its 200 from its
    // transparency. The very high id below is answered with full opacity, while id 0 gives none.
    EXPECT_EQ(r_cell_opacity(air, CHUNK_PHASE_GAS), 0);
    EXPECT_EQ(r_cell_opacity(smoky, CHUNK_PHASE_GAS), 200);
    EXPECT_EQ(r_cell_opacity(stone, CHUNK_PHASE_SOLID), 255);
    EXPECT_EQ(r_cell_opacity(60000, CHUNK_PHASE_SOLID), 255);
}

// Placement decides which kind of flame a burning cell gets, a box on its fuel, a box on the
// condensed matter or burning gas, and fills in the box that the fire emitter draws. The cases
// vary the fuel, the cell's word and what stands around it.
TEST_F(Gas, FlamePlacement)
{
    ms_models_t m = tables();
    // Template for all cases; the loop copies it and changes just the fuel. The level of 1 scales
    // the flame heights, and the intensity of 0.8 must come out as the fourth colour value of the
    // box.
    ms_flame_t burn = {};
    burn.ref_block = stone;
    burn.level = 1.0f;
    burn.intensity = 0.8f;
    burn.rgb[0] = 1;
    burn.fire_material = 3;
    burn.gas_fire_material = -1;
    static const int8_t up[3] = {0, 1, 0};
    // A quarter turn about the vertical axis. The check that it differs from 0 makes sure the
    // turned hearth is a different case from the unturned one.
    const uint8_t quarter = orient_turn(0, up);
    ASSERT_NE(quarter, 0);
    struct flame_case_t {
        const char *name;
        std::function<void(neighbourhood_t &)> build;
        uint64_t word;
        uint16_t fuel;
        int32_t kind;
        float min[3], max[3];
        float base, reach, height;
        // The low four bits follow ms_fire_side_bit and the next four mark sides pushed out by
        // 0.2. For the log, 0x13f has all four sides but only north and south pushed. With a
        // burning east neighbour, 0x177 lacks the east bit in both groups. The modeled and
        // condensed boxes carry just the low four, 15.
        uint32_t sides;
    };
    // On a full band the flame stands at base 1 and is 1.2 high, so its top is 2.2. The hearth's
    // flame element runs from 4/16 to 12/16; its top becomes 0.75 + 0.35 = 1.1 and its height 1.1
    // - 0.25 = 0.85. Without fuel the flame stands on the slab: 0.25 + 0.95 = 1.2. The quarter
    // turn swaps the extents along x and z.
    const std::vector<flame_case_t> cases = {
        {"a full band under open sky: pushed out on all sides, h = 2.2",
         [](neighbourhood_t &) {}, solid(stone), stone, MS_FLAME_BOX,
         {-0.2f, 0, -0.2f}, {1.2f, 2.2f, 1.2f}, 1, 1, 1.2f, 0x1ff},
        {"walled in by stone under a stone ceiling: height 0",
         [](neighbourhood_t &n) {
             n.cell(10, 11, 10, solid(stone)).cell(9, 10, 10, solid(stone)).cell(11, 10, 10, solid(stone));
             n.cell(10, 10, 9, solid(stone)).cell(10, 10, 11, solid(stone));
         },
         solid(stone), stone, MS_FLAME_BOX, {0, 0, 0}, {1, 1, 1}, 1, 2, 0, 0x10f},
        {"the cell above burns: height 0, top at least 1",
         [](neighbourhood_t &n) { n.status(10, 11, 10, flame_status, 100.0f); }, solid(stone, 128), stone,
         MS_FLAME_BOX, {-0.2f, 0, -0.2f}, {1.2f, 1, 1.2f}, 0.5f, 0.5f, 0, 0x1ff},
        {"a log along x between stone: pushed only north and south",
         [](neighbourhood_t &n) { n.cell(9, 10, 10, solid(stone)).cell(11, 10, 10, solid(stone)); },
         solid(planks, 256, 1), planks, MS_FLAME_BOX, {0, 0, -0.2f}, {1, 2.2f, 1.2f}, 1, 1, 1.2f, 0x13f},
        {"a burning neighbour adds no side bit",
         [](neighbourhood_t &n) { n.status(11, 10, 10, flame_status, 100.0f); }, solid(stone), stone, MS_FLAME_BOX,
         {-0.2f, 0, -0.2f}, {1, 2.2f, 1.2f}, 1, 1, 1.2f, 0x177},
        {"a modeled fuel: its flame box, topped by level * 0.35",
         [](neighbourhood_t &) {}, block_word_make(hearth, 0, 0, CHUNK_PHASE_SOLID, 256), hearth, MS_FLAME_BOX,
         {0.125f, 0.25f, 0}, {0.375f, 1.1f, 1}, 0.25f, 0.25f, 0.85f, 15},
        {"the same turned a quarter turn: the box turned with it",
         [](neighbourhood_t &) {}, block_word_make(hearth, 0, quarter, CHUNK_PHASE_SOLID, 256), hearth, MS_FLAME_BOX,
         {0, 0.25f, 0.125f}, {1, 1.1f, 0.375f}, 0.25f, 0.25f, 0.85f, 15},
        {"no fuel: on the condensed matter, level * 0.95 high",
         [](neighbourhood_t &) {}, solid(stone, 64), 0, MS_FLAME_CONDENSED, {0, 0.25f, 0}, {1, 1.2f, 1}, 0.25f,
         0.25f, 0.95f, 15},
        {"fuel held as gas: the burning gas from the record floor",
         [](neighbourhood_t &n) { n.gas(10, 10, 10, {{smoky, 16}}); }, solid(stone, 64), smoky, MS_FLAME_GAS,
         {0, 0, 0}, {0, 0, 0}, 0.25f, 0.25f, 0, 0},
    };
    for (const flame_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // The case's word goes in before its build runs, so a build can add a record or a status
        // to the same cell.
        n.fill(gas(air)).cell(10, 10, 10, c.word);
        c.build(n);
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
        ms_flame_t f = burn;
        // A fuel of 0 stands for a flame with no known fuel, which selects the condensed kind.
        f.ref_block = c.fuel;
        ms_fire_box_t box = {};
        ASSERT_EQ(ms_flame_place(&ctx, 10, 10, 10, c.word, nullptr, 0, &f, &box), c.kind);
        EXPECT_FLOAT_EQ(box.colour[3], 0.8f);
        EXPECT_FLOAT_EQ(box.base, c.base);
        // For burning gas the case gives only the kind, the colour and the base. The remaining
        // numbers in its table row are placeholders and are not compared.
        if (c.kind == MS_FLAME_GAS)
            continue;
        for (int a = 0; a < 3; a++) {
            EXPECT_NEAR(box.min[a], c.min[a], 1e-5f) << "axis " << a;
            EXPECT_NEAR(box.max[a], c.max[a], 1e-5f) << "axis " << a;
        }
        EXPECT_FLOAT_EQ(box.reach, c.reach);
        EXPECT_NEAR(box.height, c.height, 1e-5f);
        EXPECT_EQ(box.sides, c.sides);
    }
}

} // namespace
