// Mesher shade: opaque heights, sky roofs and axis reaches of cells of the
// real world model with the shipped content's baked models, and the ambient
// occlusion and smoothed light of face vertices, each checked on exact values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_shade.h"
#include "render/mesh/model_bake.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Shares one started world and one set of baked models among all Shade tests, since both are built
// once for the suite. The tests here only read them. Each test builds its own neighbourhood_t and
// puts its cells there, so no matter carries over between cases.
class Shade : public testing::Test {
protected:
    static shipped_world_t *world;
    // Indexed by block id, one element per registry slot. A slot without a definition keeps its
    // zeroed element, so an id can index the table directly.
    static std::vector<model_baked_t> *models;
    static uint16_t stone, air, water;

    // The world has to start first: the slot count, the definitions to bake and the ids looked up
    // by name all come from the registry read after it.
    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(1));
        uint32_t slots = registry_slot_count(blocks_registry_get());
        models = new std::vector<model_baked_t>(slots);
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &(*models)[id]);
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        water = blocks_id_get("base:water");
    }
    // Frees what each baked model holds before the vector that stores the models is deleted;
    // deleting the vector alone would not call model_baked_free.
    static void TearDownTestSuite()
    {
        for (auto &m : *models)
            model_baked_free(&m);
        delete models;
        delete world;
    }
    // Lends the table by raw pointer and count, so the vector must not be resized while a returned
    // ms_models_t is in use.
    static ms_models_t tables() { return {models->data(), (uint32_t)models->size(), nullptr, 0}; }
    // Takes top in 1/256 of a cell: 256 is a whole layer, 128 a half one. In the cases below,
    // orient 0 lays the layer on the floor, 1 lays it along x, and adding 0x10 to that starts it
    // from the far end instead.
    static uint64_t solid(uint16_t id, uint16_t top = 256, uint8_t orient = 0)
    {
        return block_word_make(id, 0, orient, CHUNK_PHASE_SOLID, top);
    }
    static uint64_t gas(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_GAS, 256); }
};

shipped_world_t *Shade::world = nullptr;
std::vector<model_baked_t> *Shade::models = nullptr;
uint16_t Shade::stone = 0, Shade::air = 0, Shade::water = 0;

// Keeps the opaque height and the sky roof as separate expectations because neither follows from
// the other: a crust over water has height 0 yet roofs, and a half layer has height 0.5 yet does
// not.
struct height_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build; // the cell at (5, 5, 5)
    float opaque;
    bool roofs;
};

// Puts one column at (5, 5, 5) per case and asks every form of the height question about it. The
// height counts opaque matter upward from the cell's floor and stops at the first gap, while the
// roof test asks whether the column is closed against the sky.
TEST_F(Shade, OpaqueHeightsAndSkyRoofs)
{
    const std::vector<height_case_t> cases = {
        {"full stone", [](neighbourhood_t &n) { n.cell(5, 5, 5, solid(stone)); }, 1.0f, true},
        {"air", [](neighbourhood_t &) {}, 0.0f, false},
        {"a water cell", [](neighbourhood_t &n) { n.cell(5, 5, 5, block_word_make(water, 0, 0, 1, 256)); }, 0.0f,
         false},
        {"stone at 128 under a stone run to the top",
         [](neighbourhood_t &n) { n.cell(5, 5, 5, solid(stone, 128)).runs(5, 5, 5, {{stone, 256, 0}}); }, 1.0f,
         true},
        {"a liquid run between the stone runs",
         [](neighbourhood_t &n) {
             // Stone fills 0 to 128, water 128 to 192 and stone 192 to 256. The height stops where
             // the water starts, 128 / 256 = 0.5, and the upper stone does not add to it, but that
             // stone still makes the column a roof.
             n.cell(5, 5, 5, solid(stone, 128)).runs(5, 5, 5, {{water, 192, 1}, {stone, 256, 0}});
         },
         0.5f, true},
        {"a stone crust over water",
         [](neighbourhood_t &n) { n.cell(5, 5, 5, block_word_make(water, 0, 0, 1, 200)).runs(5, 5, 5, {{stone, 256, 0}}); },
         0.0f, true},
        {"a partial layer along x", [](neighbourhood_t &n) { n.cell(5, 5, 5, solid(stone, 128, 1)); }, 0.0f, false},
        {"a whole layer along x", [](neighbourhood_t &n) { n.cell(5, 5, 5, solid(stone, 256, 1)); }, 1.0f, true},
        {"a half layer", [](neighbourhood_t &n) { n.cell(5, 5, 5, solid(stone, 128)); }, 0.5f, false},
    };
    ms_models_t m = tables();
    for (const height_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // Air goes in before the case's own cell, so a build that does nothing, as in the air
        // case, still leaves a defined word at (5, 5, 5).
        n.fill(gas(air));
        c.build(n);
        // Index 13 is the centre of the 3 by 3 by 3 chunks, 1 + 3 + 9. The forms that take one
        // chunk get it directly, the others get the whole array, and the same cell coordinates
        // serve both.
        EXPECT_FLOAT_EQ(ms_column_opaque_height(n.chunks[13], 5, 5, 5, &m), c.opaque);
        EXPECT_FLOAT_EQ(mesher_column_opaque_height(n.chunks[13], 5, 5, 5, &m), c.opaque);
        EXPECT_FLOAT_EQ(ms_opaque_column_height(n.chunks, 5, 5, 5, &m), c.opaque);
        // A cell counts as opaque only when its height reaches practically 1, so the 0.5 of a half
        // layer gives false here.
        EXPECT_EQ(ms_opaque_at(n.chunks, 5, 5, 5, &m), c.opaque >= 0.9999f);
        EXPECT_EQ(ms_column_roofs_sky(n.chunks[13], 5, 5, 5, &m), c.roofs);
    }
}

// Chunks are 64 cells wide, so x 64 is the first cell of the dropped east neighbour and x 63 the
// last cell of the centre chunk. The first must read as closed in every query, the second as the
// plain air it holds.
TEST_F(Shade, AbsentChunksCountAsFullAndOpaque)
{
    ms_models_t m = tables();
    neighbourhood_t n;
    n.fill(gas(air)).drop(1, 0, 0);
    uint8_t missing = 0;
    // An absent chunk gives the word 0, which alone could be mistaken for a real cell; the missing
    // flag is what tells the two apart.
    EXPECT_EQ(ms_state_at(n.chunks, 64, 0, 0, &missing), 0u);
    EXPECT_EQ(missing, 1);
    EXPECT_TRUE(ms_opaque_at(n.chunks, 64, 0, 0, &m));
    EXPECT_TRUE(ms_full_solid_at(n.chunks, 64, 0, 0, &m));
    EXPECT_FLOAT_EQ(ms_solid_column_height(n.chunks, 64, 0, 0, &m), 1.0f);
    EXPECT_FLOAT_EQ(ms_opaque_axis_reach(n.chunks, 64, 0, 0, 0, false, &m), 1.0f);
    EXPECT_FALSE(ms_full_solid_at(n.chunks, 63, 0, 0, &m));
    // The flag still holds 1 from the earlier read, so this also checks that a read of a present
    // cell sets it back to 0.
    EXPECT_EQ(ms_state_at(n.chunks, 63, 0, 0, &missing), gas(air));
    EXPECT_EQ(missing, 0);
}

// Asks how far opaque matter reaches along one axis, 0 for x, 1 for y and 2 for z, as a fraction
// of the cell, measured from the low face or, with from_high, from the high one.
struct reach_case_t {
    const char *name;
    uint64_t word;
    int32_t axis;
    bool from_high;
    float reach;
};

// The reach counts only matter that touches the face it is measured from. A layer 128 / 256 deep
// along x gives 0.5 from its base but 0 from the far end, and the flipped layer gives 0.5 from
// there. A floor layer of 64 gives 64 / 256 = 0.25 from below.
TEST_F(Shade, AxisReach)
{
    const std::vector<reach_case_t> cases = {
        {"a half layer along x from its base", solid(stone, 128, 1), 0, false, 0.5f},
        {"the same from the far end", solid(stone, 128, 1), 0, true, 0.0f},
        {"flipped, from the far end", solid(stone, 128, 1 | 0x10), 0, true, 0.5f},
        {"asked along another axis", solid(stone, 128, 1), 1, false, 0.0f},
        {"a full block along any axis", solid(stone), 2, true, 1.0f},
        {"a floor layer from below", solid(stone, 64), 1, false, 0.25f},
        {"air", gas(air), 1, false, 0.0f},
    };
    ms_models_t m = tables();
    for (const reach_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(5, 5, 5, c.word);
        EXPECT_FLOAT_EQ(ms_opaque_axis_reach(n.chunks, 5, 5, 5, c.axis, c.from_high, &m), c.reach);
    }
}

struct ao_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build; // around the cell (10, 10, 10)
    // Normal and vertex are in cell units from the cell's low corner. The level equals the vertex
    // height in every case, and -1 stands for no lid.
    uint64_t own;
    float normal[3], vertex[3], level, lid;
    float ao;
};

// The up face's (1, 1, 1) vertex looks at two side cells, (11, 11, 10) and (10, 11, 11), and at
// the corner cell (11, 11, 11). One closed cell gives 0.75, a side with the corner 0.55, and both
// sides 0.35 even with the corner open. A full block beside a half slab rises over only half a
// cell there, so it takes half of the 0.25 loss: 1 - 0.125 = 0.875.
TEST_F(Shade, VertexOcclusion)
{
    // The case lambdas capture this by reference, so it has to live as long as the table that
    // holds them.
    const uint64_t S = solid(stone);
    const std::vector<ao_case_t> cases = {
        {"a floor vertex with no neighbours", [](neighbourhood_t &) {}, S, {0, 1, 0}, {1, 1, 1}, 1.0f, -1, 1.0f},
        {"both sides closed",
         [&](neighbourhood_t &n) { n.cell(11, 11, 10, S).cell(10, 11, 11, S); }, S, {0, 1, 0}, {1, 1, 1}, 1.0f,
         -1, 0.35f},
        {"one side and the corner closed",
         [&](neighbourhood_t &n) { n.cell(11, 11, 10, S).cell(11, 11, 11, S); }, S, {0, 1, 0}, {1, 1, 1}, 1.0f,
         -1, 0.55f},
        {"the corner alone", [&](neighbourhood_t &n) { n.cell(11, 11, 11, S); }, S, {0, 1, 0}, {1, 1, 1}, 1.0f, -1,
         0.75f},
        {"a half slab's top beside a full block",
         [&](neighbourhood_t &n) { n.cell(11, 10, 10, S); }, solid(stone, 128), {0, 1, 0}, {1, 0.5f, 1}, 0.5f,
         -1, 0.875f},
        {"a side face under an overhang",
         [&](neighbourhood_t &n) { n.cell(11, 11, 10, S); }, S, {1, 0, 0}, {1, 1, 1}, 1.0f, -1, 0.75f},
    };
    ms_models_t m = tables();
    for (const ao_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(10, 10, 10, c.own);
        c.build(n);
        EXPECT_FLOAT_EQ(ms_vertex_ao(n.chunks, 10, 10, 10, c.normal, c.vertex, c.level, c.lid, &m), c.ao);
    }
}

struct vlight_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build;
    // light words at the four samples in front of the up face's (1, 1, 1)
    // vertex of (10, 10, 10): (10, 11, 10), (11, 11, 10), (10, 11, 11), (11, 11, 11).
    uint16_t words[4];
    // A four-bit colour level n becomes n * 17 / 255, so 15 gives 1. Red sits in the lowest nibble
    // of a word and green in the next; sky is the top nibble and stays a whole number from 0 to
    // 15.
    float rgb[3];
    uint8_t sky;
};

// Averages the samples that are not closed by matter. With three open, red is (15 + 3) / 3 * 17 /
// 255 = 0.4 and the 0xfff in the closed corner adds nothing. With all four closed, the cell
// straight in front answers alone: 0x9009 gives red 9 * 17 / 255 = 0.6 and sky 9.
TEST_F(Shade, VertexLight)
{
    const uint64_t S = solid(stone);
    const std::vector<vlight_case_t> cases = {
        {"sky 15, 15, 14 and 0 average to 11", [](neighbourhood_t &) {}, {0xf000, 0xf000, 0xe000, 0x0000},
         {0, 0, 0}, 11},
        {"colours average over the open samples",
         [&](neighbourhood_t &n) { n.cell(11, 11, 11, S); }, {0x00f, 0x003, 0x0f0, 0xfff},
         {18.0f * 17 / (3 * 255), 15.0f * 17 / (3 * 255), 0}, 0},
        {"all four closed: the front cell alone",
         [&](neighbourhood_t &n) { n.box(10, 11, 10, 11, 11, 11, S); }, {0x9009, 0x00f, 0x0f0, 0xf00},
         {9.0f * 17 / 255, 0, 0}, 9},
    };
    ms_models_t m = tables();
    // Filled by hand and not computed from the matter, so a light word can also stand in a stone
    // cell and show whether closed samples are left out.
    std::vector<uint16_t> volume(ML_CELLS);
    const float up[3] = {0, 1, 0}, corner[3] = {1, 1, 1};
    for (const vlight_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(10, 10, 10, S);
        c.build(n);
        // The volume is reused by all cases; without clearing it, words of the case before could
        // reach this one's average.
        std::fill(volume.begin(), volume.end(), 0);
        volume[ml_index(10, 11, 10)] = c.words[0];
        volume[ml_index(11, 11, 10)] = c.words[1];
        volume[ml_index(10, 11, 11)] = c.words[2];
        volume[ml_index(11, 11, 11)] = c.words[3];
        float rgb[3];
        // Lies outside the 0 to 15 range of sky light, so an output that was not written fails the
        // comparison.
        uint8_t sky = 99;
        ms_vertex_blocklight(volume.data(), n.chunks, 10, 10, 10, up, corner, &m, rgb, &sky);
        for (int i = 0; i < 3; i++)
            EXPECT_FLOAT_EQ(rgb[i], c.rgb[i]) << i;
        EXPECT_EQ(sky, c.sky);
    }
    // A null volume must give darkness, and the outputs start at non-zero values to show that
    // zeros are really written.
    neighbourhood_t n;
    n.fill(gas(air));
    float rgb[3] = {1, 1, 1};
    uint8_t sky = 9;
    ms_vertex_blocklight(nullptr, n.chunks, 10, 10, 10, up, corner, &m, rgb, &sky);
    EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0.0f);
    EXPECT_EQ(sky, 0);
}

// The shaded cell is set to stone before prepare runs, so prepare only has to arrange what
// surrounds it.
struct quad_shade_case_t {
    const char *name;
    int32_t x, y, z; // the cell whose faces are shaded
    std::function<void(neighbourhood_t &)> prepare;
};

// Faces of a cell as the emitters hand them over: the six of a full cube,
// a squeezed side, a crossed plant blade and a small element in one corner.
struct quad_face_t {
    float normal[3];
    float v[4][3];
};

// The order matters: the brick test takes the first six entries as the cube faces, and the
// darkness test takes entry 1 as the up face.
const quad_face_t k_quad_faces[] = {
    {{0, -1, 0}, {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}},
    {{0, 1, 0}, {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}}},
    {{0, 0, -1}, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
    {{0, 0, 1}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}},
    {{-1, 0, 0}, {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}},
    {{1, 0, 0}, {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}},
    {{1, 0, 0}, {{1, 0.25f, 1}, {1, 0.25f, 0}, {1, 0.75f, 0}, {1, 0.75f, 1}}},
    {{0.7071f, 0, 0.7071f}, {{0, 0, 1}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}}},
    {{0, 1, 0}, {{0.1f, 0.4f, 0.3f}, {0.3f, 0.4f, 0.3f}, {0.3f, 0.4f, 0.1f}, {0.1f, 0.4f, 0.1f}}},
};

// The four-vertex forms, sharing one cell's reads across all its faces,
// answer exactly what the single-vertex forms answer, with and without the
// brick's height memo, over neighbourhoods of mixed matter, chunk edges with
// an absent neighbour, liquids and light emitters.
TEST_F(Shade, FaceVerticesMatchSingleVertices)
{
    const uint64_t S = solid(stone), A = gas(air);
    // Fills the 5 by 5 by 5 cells around (x, y, z), all but the middle one, from a fixed seed, so
    // a failing mix comes back on every run.
    auto scatter = [&](neighbourhood_t &n, int32_t x, int32_t y, int32_t z, uint32_t seed) {
        const uint64_t mix[] = {S, A, A, solid(stone, 128), block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 256),
                                block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 96), solid(stone, 128, 1)};
        for (int32_t dy = -2; dy <= 2; dy++)
            for (int32_t dz = -2; dz <= 2; dz++)
                for (int32_t dx = -2; dx <= 2; dx++) {
                    // Unsigned arithmetic wraps by definition, which this generator relies on. The
                    // pick uses bits from 16 up because the low bits of such a sequence repeat
                    // after short periods.
                    seed = seed * 1664525u + 1013904223u;
                    if (dx || dy || dz)
                        n.cell(x + dx, y + dy, z + dz, mix[(seed >> 16) % 7]);
                }
    };
    const std::vector<quad_shade_case_t> cases = {
        {"stone amid mixed matter", 10, 10, 10, [&](neighbourhood_t &n) { scatter(n, 10, 10, 10, 1); }},
        {"another mix", 20, 30, 40, [&](neighbourhood_t &n) { scatter(n, 20, 30, 40, 7); }},
        {"the low corner beside an absent chunk", 0, 0, 0,
         [&](neighbourhood_t &n) {
             // Dropping comes after scattering, so the mixed cells written into the west chunk at
             // x -2 and -1 go with it and read as absent, while those at negative y or z stay in
             // other chunks.
             scatter(n, 0, 0, 0, 3);
             n.drop(-1, 0, 0);
         }},
        {"the high corner with stone beyond the edge", 63, 63, 63,
         [&](neighbourhood_t &n) {
             // The box must follow the scatter to overwrite it: it lays stone on the nine cells at
             // x 64 that face the shaded cell from the next chunks.
             scatter(n, 63, 63, 63, 5);
             n.box(64, 62, 62, 64, 64, 64, S);
         }},
        {"in a closed pocket", 30, 30, 30, [&](neighbourhood_t &n) { n.box(29, 29, 29, 31, 31, 31, S); }},
        {"under water", 12, 12, 12,
         [&](neighbourhood_t &n) {
             n.box(11, 13, 11, 13, 14, 13, block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 256));
         }},
    };
    ms_models_t m = tables();
    std::vector<uint16_t> volume(ML_CELLS);
    for (const quad_shade_case_t &c : cases) {
        neighbourhood_t n;
        n.fill(A).cell(c.x, c.y, c.z, S);
        c.prepare(n);
        // Sky, coloured emitters and darkness mixed over the cells in front.
        uint32_t seed = 99;
        for (uint16_t &w : volume) {
            seed = seed * 1664525u + 1013904223u;
            w = (uint16_t)(seed >> 16);
        }
        // The first pass runs without the memo and the second with it, over the same cells and
        // light, so both are held to the same single-vertex answers.
        for (int memo = 0; memo < 2; memo++) {
            SCOPED_TRACE(std::string(c.name) + (memo ? " with the memo" : ""));
            if (memo)
                ms_height_memo_begin(n.chunks, &m, c.x - 2, c.y - 2, c.z - 2);
            ms_cell_shade_t cs;
            // One shade state serves all faces and both lids of a pass, so later faces are
            // answered from a state that earlier ones have already used.
            ms_cell_shade_begin(&cs, volume.data(), n.chunks, c.x, c.y, c.z, &m);
            for (const quad_face_t &f : k_quad_faces) {
                for (float lid : {-1.0f, 0.5f}) {
                    float ao[4], rgb[4][3];
                    uint8_t sky[4];
                    ms_quad_ao(&cs, f.normal, f.v, lid, ao);
                    ms_quad_blocklight(&cs, f.normal, f.v, rgb, sky);
                    // Faces on the cell's corners answer the same from the corner tables.
                    uint8_t frame = 0, codes[4];
                    // The corner form takes no lid, so it is compared only for the pass without
                    // one. A false answer is no failure here, since some faces of the table have
                    // vertices off the cell's corners.
                    if (lid < 0.0f && ms_quad_corner_codes(f.normal, f.v, &frame, codes)) {
                        float tao[4], trgb[4][3];
                        uint8_t tsky[4];
                        ms_quad_shade_corners(&cs, frame, codes, tao, trgb, tsky);
                        EXPECT_EQ(0, memcmp(tao, ao, sizeof ao));
                        EXPECT_EQ(0, memcmp(trgb, rgb, sizeof rgb));
                        EXPECT_EQ(0, memcmp(tsky, sky, sizeof sky));
                    }
                    for (int v = 0; v < 4; v++) {
                        SCOPED_TRACE(testing::Message() << "normal " << f.normal[0] << "," << f.normal[1] << ","
                                                        << f.normal[2] << " vertex " << v << " lid " << lid);
                        // Compared exactly and not with a float tolerance, because the two forms
                        // must agree to the last bit. The vertex's own height goes in as the
                        // level.
                        EXPECT_EQ(ao[v], ms_vertex_ao(n.chunks, c.x, c.y, c.z, f.normal, f.v[v], f.v[v][1], lid, &m));
                        float one[3];
                        uint8_t one_sky = 0;
                        ms_vertex_blocklight(volume.data(), n.chunks, c.x, c.y, c.z, f.normal, f.v[v], &m, one,
                                             &one_sky);
                        for (int k = 0; k < 3; k++)
                            EXPECT_EQ(rgb[v][k], one[k]) << k;
                        EXPECT_EQ(sky[v], one_sky);
                    }
                }
            }
            if (memo)
                ms_height_memo_end();
        }
    }
}

// Every cell of a brick, with the brick's height memo in use as the mesher
// has it, reads the same neighbour heights and shades its six cube faces as
// the single-cell tests and single-vertex forms do without the memo: cells
// whose neighbours lie in the memo, at its edges, across chunk faces and
// beside an absent chunk, in matter of every height.
TEST_F(Shade, BrickCellsMatchTheFormsWithoutTheMemo)
{
    struct brick_case_t {
        const char *name;
        // At 48 the brick ends at 48 + 15 = 63, the chunk's last cell, so the neighbours of its
        // outer cells lie in the next chunks on all three axes.
        int32_t corner; // the brick's low corner on each axis
        bool drop_west;
    };
    const brick_case_t cases[] = {
        {"the low brick beside an absent chunk", 0, true},
        {"the high brick against three neighbour chunks", 48, false},
    };
    const uint64_t A = gas(air);
    const uint64_t mix[] = {solid(stone), A, A, A, solid(stone, 128),
                            block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 256),
                            block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 96), solid(stone, 200, 1)};
    ms_models_t m = tables();
    std::vector<uint16_t> volume(ML_CELLS);
    uint32_t seed = 5;
    for (uint16_t &w : volume) {
        seed = seed * 1664525u + 1013904223u;
        w = (uint16_t)(seed >> 16);
    }
    for (const brick_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(A);
        if (c.drop_west)
            n.drop(-1, 0, 0);
        // Covers the 16 cells of the brick and two more on each side, 20 per axis, the same low
        // corner as the memo gets below.
        for (int32_t y = c.corner - 2; y < c.corner + 18; y++)
            for (int32_t z = c.corner - 2; z < c.corner + 18; z++)
                for (int32_t x = c.corner - 2; x < c.corner + 18; x++) {
                    seed = seed * 1664525u + 1013904223u;
                    n.cell(x, y, z, mix[(seed >> 16) % 8]);
                }
        struct cell_answers_t {
            // Index g counts x fastest, then z, then y, each from -1 to 1. For g = 13 the offsets
            // are all 0, the cell itself, and g = 14 is its neighbour at x + 1.
            float height[27];
            float ao[6][4];
            float rgb[6][4][3];
            uint8_t sky[6][4];
        };
        std::vector<cell_answers_t> want(4096);
        // The index holds x in bits 0 to 3, z in bits 4 to 7 and y above them: i = 291, or 0x123,
        // is x 3, z 2, y 1 from the brick's corner.
        for (uint32_t i = 0; i < 4096; i++) {
            int32_t x = c.corner + (int32_t)(i & 15), z = c.corner + (int32_t)(i >> 4 & 15),
                    y = c.corner + (int32_t)(i >> 8);
            cell_answers_t &a = want[i];
            for (int32_t g = 0; g < 27; g++)
                a.height[g] = ms_opaque_column_height(n.chunks, x + g % 3 - 1, y + g / 9 - 1, z + g / 3 % 3 - 1, &m);
            for (int f = 0; f < 6; f++)
                for (int v = 0; v < 4; v++) {
                    const quad_face_t &q = k_quad_faces[f];
                    a.ao[f][v] = ms_vertex_ao(n.chunks, x, y, z, q.normal, q.v[v], q.v[v][1], -1.0f, &m);
                    ms_vertex_blocklight(volume.data(), n.chunks, x, y, z, q.normal, q.v[v], &m, a.rgb[f][v],
                                         &a.sky[f][v]);
                }
        }
        // Begins only after every expected answer has been taken, so none of those can have come
        // from the memo.
        ms_height_memo_begin(n.chunks, &m, c.corner - 2, c.corner - 2, c.corner - 2);
        // Counts every mismatch but reports only the first five, so one fault that touches all
        // 4096 cells does not flood the log. The check at the end still sees the full count.
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < 4096; i++) {
            int32_t x = c.corner + (int32_t)(i & 15), z = c.corner + (int32_t)(i >> 4 & 15),
                    y = c.corner + (int32_t)(i >> 8);
            const cell_answers_t &a = want[i];
            ms_cell_shade_t cs;
            ms_cell_shade_begin(&cs, volume.data(), n.chunks, x, y, z, &m);
            // Faces first, then heights: the faces fill the cell's heights themselves.
            for (int f = 0; f < 6; f++) {
                const quad_face_t &q = k_quad_faces[f];
                float ao[4], rgb[4][3];
                uint8_t sky[4];
                ms_quad_ao(&cs, q.normal, q.v, -1.0f, ao);
                ms_quad_blocklight(&cs, q.normal, q.v, rgb, sky);
                // And the corner tables for the same face, of a fresh cell and of this one.
                uint8_t frame = 0, codes[4];
                float tao[2][4], trgb[2][4][3];
                uint8_t tsky[2][4];
                bool cornered = ms_quad_corner_codes(q.normal, q.v, &frame, codes);
                if (!cornered && wrong++ < 5)
                    ADD_FAILURE() << "face " << f << " is not on the cell's corners";
                if (cornered) {
                    // The corner form must answer the same from a state that has read nothing yet
                    // and from one the face forms have already filled.
                    ms_cell_shade_t fresh;
                    ms_cell_shade_begin(&fresh, volume.data(), n.chunks, x, y, z, &m);
                    ms_quad_shade_corners(&fresh, frame, codes, tao[0], trgb[0], tsky[0]);
                    ms_quad_shade_corners(&cs, frame, codes, tao[1], trgb[1], tsky[1]);
                }
                for (int v = 0; v < 4; v++) {
                    if (ao[v] != a.ao[f][v] || sky[v] != a.sky[f][v] || memcmp(rgb[v], a.rgb[f][v], sizeof rgb[v]))
                        if (wrong++ < 5)
                            ADD_FAILURE() << "cell " << x << " " << y << " " << z << " face " << f << " vertex " << v;
                    // The loop is skipped when the face has no corner codes, because the corner
                    // answers were then not written.
                    for (int t = 0; t < 2 && cornered; t++)
                        if ((tao[t][v] != a.ao[f][v] || tsky[t][v] != a.sky[f][v] ||
                             memcmp(trgb[t][v], a.rgb[f][v], sizeof trgb[t][v])) &&
                            wrong++ < 5)
                            ADD_FAILURE() << "corner tables: cell " << x << " " << y << " " << z << " face " << f
                                          << " vertex " << v;
                }
            }
            for (int32_t g = 0; g < 27; g++)
                if (ms_cell_shade_height(&cs, g % 3 - 1, g / 9 - 1, g / 3 % 3 - 1) != a.height[g] && wrong++ < 5)
                    ADD_FAILURE() << "cell " << x << " " << y << " " << z << " neighbour " << g;
        }
        ms_height_memo_end();
        EXPECT_EQ(wrong, 0u);
    }
}

// Without a light volume every vertex is dark.
TEST_F(Shade, FaceVerticesWithoutVolumeAreDark)
{
    ms_models_t m = tables();
    neighbourhood_t n;
    n.fill(gas(air));
    ms_cell_shade_t cs;
    ms_cell_shade_begin(&cs, nullptr, n.chunks, 5, 5, 5, &m);
    float rgb[4][3];
    uint8_t sky[4];
    // All bits set make each float a NaN, which equals nothing, so any channel left unwritten
    // fails the check against 0.
    memset(rgb, 0xff, sizeof rgb);
    memset(sky, 9, sizeof sky);
    ms_quad_blocklight(&cs, k_quad_faces[1].normal, k_quad_faces[1].v, rgb, sky);
    for (int v = 0; v < 4; v++) {
        EXPECT_EQ(rgb[v][0] + rgb[v][1] + rgb[v][2], 0.0f);
        EXPECT_EQ(sky[v], 0);
    }
}

} // namespace
