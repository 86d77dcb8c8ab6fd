// Mesher solid: the faces a solid layer, a shape and a moving cell leave in
// their streams, on cells of the real world model with the shipped content's
// baked models, checked on exact vertex values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_solid.h"
#include "render/mesh/model_bake.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Shares one world and its baked models for the whole suite, like a plain content fixture, but
// starts the world with three extra blocks: a lamp, a glass and a signal model. Some tests change
// a baked model in place and must put it back, because the tests after them read the same table.
class Solid : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<model_baked_t> *models;
    static uint16_t stone, air, lamp;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        // The extra files are passed at the start so that the new blocks are registered before the
        // slots are counted and baked. The signal model has three elements with one up face each;
        // the two raised ones carry bits 0 and 1, and the low one carries none.
        ASSERT_TRUE(world->start(
            1, {{"base/blocks/test_lamp.json", R"({"texture": "base:blocks/stone", "properties":
                 {"luminosity_intensity": 1, "luminosity_color": "#f80"}})"},
                {"base/blocks/test_glass.json",
                 R"({"texture": "base:blocks/stone", "properties": {"transparency": 0.9}})"},
                {"base/blocks/test_signal.json",
                 R"({"kind": "modeled", "model": "base:models/blocks/test_signal", "texture": "base:blocks/stone"})"},
                {"base/models/blocks/test_signal.json", R"({"textures": {"all": "base:blocks/stone"}, "elements": [
                 {"from": [4, 0, 4], "to": [12, 2, 12], "faces": {"up": {"texture": "#all"}}},
                 {"from": [0, 4, 0], "to": [8, 8, 8], "bit": 0, "faces": {"up": {"texture": "#all"}}},
                 {"from": [8, 4, 8], "to": [16, 8, 16], "bit": 1, "faces": {"up": {"texture": "#all"}}}]})"}}));
        // Block ids index this table directly, so it has an element for every slot, and a slot
        // without a definition keeps its zeroed model.
        uint32_t slots = registry_slot_count(blocks_registry_get());
        models = new std::vector<model_baked_t>(slots);
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &(*models)[id]);
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        lamp = blocks_id_get("base:test_lamp");
    }
    static void TearDownTestSuite()
    {
        for (auto &m : *models)
            model_baked_free(&m);
        delete models;
        delete world;
    }
    // The emitters read t_motion from outside their arguments, so moving cells or flags set by one
    // test would change what the next one draws. It is cleared only between tests: inside a test,
    // what one case sets holds for the cases after it.
    void TearDown() override { t_motion = {}; }
    // Top is in 1/256 of a cell, so 64 is a quarter layer and 256 a whole one.
    static uint64_t solid(uint16_t id, uint16_t top = 256) { return block_word_make(id, 0, 0, 0, top); }
    static uint64_t gas(uint16_t id) { return block_word_make(id, 0, 0, 2, 256); }
};

shipped_world_t *Solid::world = nullptr;
std::vector<model_baked_t> *Solid::models = nullptr;
uint16_t Solid::stone = 0, Solid::air = 0, Solid::lamp = 0;

// The position is in chunk coordinates, not relative to the cell. The texture's v runs downward: 0
// at the top of the cell and 1 at its floor.
struct corner_t {
    float pos[3], uv[2];
};

struct solid_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build; // around stone at (10, 10, 10)
    float bottom, top;
    uint32_t quads;          // quads emitted
    bool east;               // an east face among them
    // The first two corners are the upper ones and the last two the lower ones; the light check
    // below relies on that order.
    corner_t east_corners[4]; // its corners when drawn
    float lower_t;           // lower corners' light moved this far toward the upper ones
};

// Draws stone at (10, 10, 10) and checks the face toward (11, 10, 10). A neighbour hides the part
// it covers: a half slab leaves only the strip from 10.5 to 11, whose lower v is 1 - 0.5 = 0.5. A
// quarter layer is the opposite case, its own side ending at 10.25 with v = 1 - 0.25 = 0.75.
TEST_F(Solid, SolidLayerFaces)
{
    const uint64_t S = solid(stone);
    const std::vector<solid_case_t> cases = {
        {"beside air: the whole east face", [](neighbourhood_t &) {}, 0, 1, 6, true,
         {{{11, 11, 10}, {0, 0}}, {{11, 11, 11}, {1, 0}}, {{11, 10, 11}, {1, 1}}, {{11, 10, 10}, {0, 1}}}, 0},
        {"beside stone: no east face", [&](neighbourhood_t &n) { n.cell(11, 10, 10, S); }, 0, 1, 5, false, {}, 0},
        {"beside a half slab: the upper half, v from the middle up",
         [&](neighbourhood_t &n) { n.cell(11, 10, 10, solid(stone, 128)); }, 0, 1, 6, true,
         {{{11, 11, 10}, {0, 0}}, {{11, 11, 11}, {1, 0}}, {{11, 10.5f, 11}, {1, 0.5f}}, {{11, 10.5f, 10}, {0, 0.5f}}},
         0.5f},
        {"beside a moving stone: the whole east face",
         [&](neighbourhood_t &n) {
             // Stone here would hide the face, but since the cell is also listed as moving it must
             // not. The list is static because t_motion keeps only a pointer to it, which is still
             // read after this lambda returns.
             n.cell(11, 10, 10, S);
             static const ms_moving_cell_t moving[1] = {{chunk_cell_index(11, 10, 10), 1, 0x13, 0}};
             t_motion.cells = moving;
             t_motion.count = 1;
         },
         0, 1, 6, true,
         {{{11, 11, 10}, {0, 0}}, {{11, 11, 11}, {1, 0}}, {{11, 10, 11}, {1, 1}}, {{11, 10, 10}, {0, 1}}}, 0},
        {"a quarter layer: the side squeezed, the top inside the cell drawn",
         [](neighbourhood_t &) {}, 0, 0.25f, 6, true,
         {{{11, 10.25f, 10}, {0, 0.75f}}, {{11, 10.25f, 11}, {1, 0.75f}}, {{11, 10, 11}, {1, 1}}, {{11, 10, 10}, {0, 1}}},
         0},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    for (const solid_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // The word's top has to agree with the layer drawn below: 0.25 * 256 = 64. The lamp at
        // (13, 12, 12) stands off to one side, so the light is uneven over the east face.
        n.fill(gas(air)).cell(10, 10, 10, solid(stone, c.top >= 1 ? 256 : (uint16_t)(c.top * 256))).cell(13, 12, 12,
                                                                                                         solid(lamp));
        c.build(n);
        // The light volume is handed over to the caller, so it is held with mem_free as its
        // deleter and goes away at the end of each case.
        std::unique_ptr<uint16_t, void (*)(void *)> light(
            mesher_light_compute(n.chunks, m.blocks, m.block_count, nullptr, 0, nullptr, nullptr), mem_free);
        ms_emit_ctx_t ctx = {n.chunks, m, light.get(), true, nullptr};
        // Gives the layer's bottom and top in the cell, then whether its bottom and top faces are
        // hidden. Neither is hidden here, so a missing face can only come from the neighbours.
        ms_layer_t layer = {c.bottom, c.top, false, false, 0, 0, 0, 255, 0, false};
        mesh_stream_t s = {};
        ASSERT_TRUE(ms_emit_solid_layer(&s, &ctx, 10, 10, 10, &(*models)[stone], &layer));
        EXPECT_EQ(s.vertex_count, c.quads * 4);
        EXPECT_EQ(s.index_count, c.quads * 6);
        const block_vertex_t *east = nullptr;
        // Every quad is four vertices in a row with one normal, so looking at the first of each
        // four is enough to find the east face.
        for (uint32_t i = 0; i + 3 < s.vertex_count; i += 4)
            if (s.vertices[i].normal[0] > 0.5f)
                east = &s.vertices[i];
        ASSERT_EQ(east != nullptr, c.east);
        if (east) {
            for (int k = 0; k < 4; k++) {
                EXPECT_FLOAT_EQ(east[k].pos[0], c.east_corners[k].pos[0]) << k;
                EXPECT_FLOAT_EQ(east[k].pos[1], c.east_corners[k].pos[1]) << k;
                EXPECT_FLOAT_EQ(east[k].pos[2], c.east_corners[k].pos[2]) << k;
                EXPECT_FLOAT_EQ(east[k].uv[0], c.east_corners[k].uv[0]) << k;
                EXPECT_FLOAT_EQ(east[k].uv[1], c.east_corners[k].uv[1]) << k;
                EXPECT_EQ(east[k].material & 0xff, 255u);
            }
            // Lower corners light as the unclipped face would at the clip
            // height: between its own lower and upper corner light.
            const float nrm[3] = {1, 0, 0};
            for (int k = 2; k < 4; k++) {
                float lo[3], hi[3];
                const float z = east[k].pos[2] - 10;
                const float raw_lo[3] = {1, 0, z}, raw_hi[3] = {1, 1, z};
                // Lower and upper light are taken at the corners of the whole, unclipped face. For
                // the half slab the strip starts at 0.5, so the expected light lies half way
                // between them; for a face that starts at the cell floor it is the lower value
                // itself.
                ms_vertex_blocklight(light.get(), n.chunks, 10, 10, 10, nrm, raw_lo, &m, lo, nullptr);
                ms_vertex_blocklight(light.get(), n.chunks, 10, 10, 10, nrm, raw_hi, &m, hi, nullptr);
                for (int ch = 0; ch < 3; ch++)
                    EXPECT_FLOAT_EQ(east[k].light[ch], lo[ch] + (hi[ch] - lo[ch]) * c.lower_t) << k << " " << ch;
            }
        }
        mem_free_q(s.vertices);
        mem_free_q(s.indices);
    }
}

// The two hidden flags go straight into the layer and do not depend on the neighbours, so a case
// can hide the top or bottom with air beyond it.
struct memo_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build; // around the cell at (10, 10, 10)
    uint16_t paint;
    bool top_hidden, bottom_hidden;
};

// Inside a brick a plain layer is drawn from per-model tables; outside one
// the general path draws it: both must give the same bytes.
TEST_F(Solid, ALayerInsideABrickMatchesTheSameLayerOutsideIt)
{
    const uint64_t S = solid(stone);
    const std::vector<memo_case_t> cases = {
        {"alone in air", [](neighbourhood_t &) {}, 0, false, false},
        {"stone east, above and north-west below",
         [&](neighbourhood_t &n) { n.cell(11, 10, 10, S).cell(10, 11, 10, S).cell(9, 9, 9, S); }, 0, false, false},
        {"a lamp beside it and the top hidden by a run",
         [&](neighbourhood_t &n) { n.cell(12, 10, 10, solid(lamp)).cell(10, 10, 11, S); }, 0, true, false},
        {"painted, the bottom hidden", [&](neighbourhood_t &n) { n.cell(9, 10, 10, S); }, 0x1234, false, true},
        {"a half slab beside it", [&](neighbourhood_t &n) { n.cell(11, 10, 10, solid(stone, 128)); }, 0, false, false},
        {"walled in", [&](neighbourhood_t &n) { n.box(9, 9, 9, 11, 11, 11, S).cell(10, 10, 10, S); }, 0, false, false},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    for (const memo_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(10, 10, 10, S).cell(13, 12, 12, solid(lamp));
        c.build(n);
        std::unique_ptr<uint16_t, void (*)(void *)> light(
            mesher_light_compute(n.chunks, m.blocks, m.block_count, nullptr, 0, nullptr, nullptr), mem_free);
        ms_emit_ctx_t ctx = {n.chunks, m, light.get(), true, nullptr};
        ms_layer_t layer = {0, 1, c.bottom_hidden, c.top_hidden, 0, 0x203040, c.paint, 255, 0, false};
        // Set before both draws, so they run under the same motion state and can differ only by
        // the memo.
        t_motion.none_displace = 1;
        mesh_stream_t outside = {}, inside = {};
        ASSERT_TRUE(ms_emit_solid_layer(&outside, &ctx, 10, 10, 10, &(*models)[stone], &layer));
        // The memo starts two cells below its brick on each axis, so this is the brick at 0 to 15,
        // which holds the cell at 10.
        ms_height_memo_begin(n.chunks, &m, -2, -2, -2);
        // A non-zero epoch shows that the memo is in force for these chunks and models. Without
        // this check, the second draw could take the general path again and the comparison would
        // prove nothing.
        ASSERT_NE(ms_height_memo_epoch(n.chunks, &m), 0u);
        // The result is kept and asserted only after the memo has ended, because a failed
        // assertion returns at once and would leave the memo open for later tests.
        bool ok = ms_emit_solid_layer(&inside, &ctx, 10, 10, 10, &(*models)[stone], &layer);
        ms_height_memo_end();
        ASSERT_TRUE(ok);
        // The counts must match before the bytes are compared, since the length of both
        // comparisons is taken from the outside stream.
        ASSERT_EQ(inside.vertex_count, outside.vertex_count);
        ASSERT_EQ(inside.index_count, outside.index_count);
        // A walled-in cell draws nothing, and memcmp must not be handed the null buffers of an
        // empty stream.
        if (outside.vertex_count) {
            EXPECT_EQ(memcmp(inside.vertices, outside.vertices, outside.vertex_count * sizeof(block_vertex_t)), 0);
            EXPECT_EQ(memcmp(inside.indices, outside.indices, outside.index_count * sizeof(uint32_t)), 0);
        }
        mem_free_q(outside.vertices);
        mem_free_q(outside.indices);
        mem_free_q(inside.vertices);
        mem_free_q(inside.indices);
    }
}

// A second cell whose faces of a plain layer differ from the first one's in
// one input: the fullness around it, the light of one cell in front of a
// face, or a word of its layer.
struct kept_face_case_t {
    // A string and not a plain pointer, because the loops in the test build names at run time.
    std::string name;
    std::function<void(neighbourhood_t &)> build; // around the second cell at (12, 10, 10)
    int32_t poke[3];                              // a light word changed at this offset from it, unless all 0
    uint32_t paint, emissive, material;           // the second cell's layer
    // Goes into the second cell's emit context and not its layer, which is why the test needs two
    // contexts.
    bool ao;                                      // the second cell's occlusion switch
};

// Inside a brick a face of a plain layer is copied from an earlier equal
// face when the inputs of its shade and its layer's words are the same: a
// cell drawn after another must still give the bytes the general path gives
// it alone, and so must the first cell drawn again.
TEST_F(Solid, AFaceLikeAnEarlierOneMatchesTheGeneralPath)
{
    const uint64_t S = solid(stone);
    const auto none = [](neighbourhood_t &) {};
    std::vector<kept_face_case_t> cases = {
        {"the same surroundings", none, {0, 0, 0}, 0, 0x203040, 255, true},
        {"stone beside its top", [&](neighbourhood_t &n) { n.cell(13, 11, 10, S); }, {0, 0, 0}, 0, 0x203040, 255, true},
        {"stone above it, its top hidden", [&](neighbourhood_t &n) { n.cell(12, 11, 10, S); }, {0, 0, 0}, 0, 0x203040,
         255, true},
        {"stone beside its west face", [&](neighbourhood_t &n) { n.cell(11, 9, 9, S); }, {0, 0, 0}, 0, 0x203040, 255,
         true},
        {"a lamp above it", [&](neighbourhood_t &n) { n.cell(12, 13, 10, solid(lamp)); }, {0, 0, 0}, 0, 0x203040, 255,
         true},
        {"painted", none, {0, 0, 0}, 0x1234, 0x203040, 255, true},
        {"glowing otherwise", none, {0, 0, 0}, 0, 0x0000ff, 255, true},
        {"a surface status", none, {0, 0, 0}, 0, 0x203040, 255 | 1u << BV_MAT_SURFACE_SHIFT, true},
        {"no occlusion", none, {0, 0, 0}, 0, 0x203040, 255, false},
    };
    // Each cell in front of its top (rows along x) and of its west face
    // (across x) with other light.
    for (int32_t a = -1; a <= 1; a++)
        for (int32_t b = -1; b <= 1; b++) {
            // The loops add nine cases over the top and nine in front of the west face. The offset
            // always has y 1 here or x -1 in the next case, so it is never all zero, which would
            // mean no change.
            cases.push_back({"light above at " + std::to_string(a) + ", " + std::to_string(b), none, {a, 1, b}, 0,
                             0x203040, 255, true});
            cases.push_back({"light west at " + std::to_string(a) + ", " + std::to_string(b), none, {-1, a, b}, 0,
                             0x203040, 255, true});
        }
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    const model_baked_t *model = &(*models)[stone];
    for (const kept_face_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // A wall along the cells' south side shades their faces.
        n.fill(gas(air)).cell(8, 10, 10, S).cell(12, 10, 10, S).box(4, 11, 11, 16, 11, 11, S);
        c.build(n);
        std::unique_ptr<uint16_t, void (*)(void *)> light(
            mesher_light_compute(n.chunks, m.blocks, m.block_count, nullptr, 0, nullptr, nullptr), mem_free);
        ASSERT_NE(light.get(), nullptr);
        // The change is made after the light is computed and before any draw, so both paths read
        // it. Flipping bits always gives another word whatever stood there; 0x3021 alters the sky
        // nibble and the two lowest colour nibbles.
        if (c.poke[0] || c.poke[1] || c.poke[2])
            light.get()[ml_index(12 + c.poke[0], 10 + c.poke[1], 10 + c.poke[2])] ^= 0x3021;
        ms_emit_ctx_t first_ctx = {n.chunks, m, light.get(), true, nullptr};
        ms_emit_ctx_t second_ctx = {n.chunks, m, light.get(), c.ao, nullptr};
        const ms_layer_t first = {0, 1, false, false, 0, 0x203040, 0, 255, 0, false};
        // Takes its emissive, paint and material words from the case, while bottom, top and the
        // hidden flags stay those of the first layer.
        const ms_layer_t second = {0, 1, false, false, 0, c.emissive, c.paint, c.material, 0, false};
        t_motion.none_displace = 1;
        struct step_t {
            const ms_emit_ctx_t *ctx;
            int32_t x;
            const ms_layer_t *layer;
        };
        const step_t steps[3] = {{&first_ctx, 8, &first}, {&second_ctx, 12, &second}, {&first_ctx, 8, &first}};
        // Each draw gets a stream of its own, so its indices do not depend on what was drawn
        // before it and can be compared directly.
        mesh_stream_t alone[3] = {}, kept[3] = {};
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(ms_emit_solid_layer(&alone[i], steps[i].ctx, steps[i].x, 10, 10, model, steps[i].layer));
        // One memo spans all three draws; ending it between them would separate the later cells
        // from the faces kept for the earlier ones.
        ms_height_memo_begin(n.chunks, &m, -2, -2, -2);
        // Stops at the first failure but still reaches the end of the memo before the assertion
        // can leave the test.
        bool ok = true;
        for (int i = 0; i < 3 && ok; i++)
            ok = ms_emit_solid_layer(&kept[i], steps[i].ctx, steps[i].x, 10, 10, model, steps[i].layer);
        ms_height_memo_end();
        ASSERT_TRUE(ok);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            // Makes sure there is something to compare, as two empty streams would also match.
            ASSERT_GT(alone[i].vertex_count, 0u);
            ASSERT_EQ(kept[i].vertex_count, alone[i].vertex_count);
            ASSERT_EQ(kept[i].index_count, alone[i].index_count);
            EXPECT_EQ(memcmp(kept[i].vertices, alone[i].vertices, alone[i].vertex_count * sizeof(block_vertex_t)), 0);
            EXPECT_EQ(memcmp(kept[i].indices, alone[i].indices, alone[i].index_count * sizeof(uint32_t)), 0);
            mem_free_q(alone[i].vertices);
            mem_free_q(alone[i].indices);
            mem_free_q(kept[i].vertices);
            mem_free_q(kept[i].indices);
        }
    }
}

// Faces kept through a series of bricks are not kept into the next series:
// model tables changed in place between two chunk builds draw anew.
TEST_F(Solid, ASeriesOfBricksKeepsNoFaceOfTheSeriesBefore)
{
    neighbourhood_t n;
    n.fill(gas(air)).cell(10, 10, 10, solid(stone));
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    std::unique_ptr<uint16_t, void (*)(void *)> light(
        mesher_light_compute(n.chunks, m.blocks, m.block_count, nullptr, 0, nullptr, nullptr), mem_free);
    ms_emit_ctx_t ctx = {n.chunks, m, light.get(), true, nullptr};
    const ms_layer_t layer = {0, 1, false, false, 0, 0, 0, 255, 0, false};
    t_motion.none_displace = 1;
    model_baked_t *model = &(*models)[stone];
    ASSERT_GT(model->quad_count, 0u);
    // A series encloses its bricks: it begins before the memo and ends after it. Both are closed
    // before the result is returned, so a failed draw leaves neither open.
    const auto draw = [&](mesh_stream_t *out) {
        ms_solid_series_begin();
        ms_height_memo_begin(n.chunks, &m, -2, -2, -2);
        const bool ok = ms_emit_solid_layer(out, &ctx, 10, 10, 10, model, &layer);
        ms_height_memo_end();
        ms_solid_series_end();
        return ok;
    };
    mesh_stream_t before = {}, after = {};
    ASSERT_TRUE(draw(&before));
    // The model belongs to the whole suite, so its layers are saved, and they are put back before
    // the first assertion that could leave the test.
    std::vector<uint32_t> layers;
    for (uint32_t i = 0; i < model->quad_count; i++) {
        layers.push_back(model->quads[i].layer);
        model->quads[i].layer += 7;
    }
    const bool ok = draw(&after);
    for (uint32_t i = 0; i < model->quad_count; i++)
        model->quads[i].layer = layers[i];
    ASSERT_TRUE(ok);
    // Six faces of four vertices, as the cell stands alone in air. The exact count also shows that
    // the loop over the vertices does not run empty.
    ASSERT_EQ(after.vertex_count, 24u);
    ASSERT_EQ(before.vertex_count, after.vertex_count);
    for (uint32_t i = 0; i < after.vertex_count; i++)
        EXPECT_EQ(after.vertices[i].layer, before.vertices[i].layer + 7) << "vertex " << i;
    for (mesh_stream_t *st : {&before, &after}) {
        mem_free_q(st->vertices);
        mem_free_q(st->indices);
    }
}

struct scene_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build; // cells 0..15 on each axis
};

// Every stone cell of a rough scene, drawn one after another inside one
// brick as the brick loop draws them, gives the bytes the general path gives
// it alone, whichever earlier faces it meets again.
TEST_F(Solid, EveryCellOfASceneDrawnInTurnMatchesTheGeneralPath)
{
    const uint64_t S = solid(stone), L = solid(lamp), A = gas(air);
    const std::vector<scene_case_t> cases = {
        {"steps, pillars, a roof and lamps under the sky",
         [&](neighbourhood_t &n) {
             // A floor four cells thick carries two steps, at y 4 and y 5; the lines after it add
             // pillars, a roof at y 9 and four lamps, so that faces differ by both shade and
             // light.
             n.fill(A).box(0, 0, 0, 15, 3, 15, S).box(0, 4, 0, 6, 4, 15, S).box(0, 5, 0, 3, 5, 9, S);
             n.box(9, 4, 3, 9, 8, 3, S).box(12, 4, 12, 12, 6, 12, S).box(8, 9, 1, 13, 9, 6, S);
             n.cell(11, 4, 5, L).cell(2, 6, 13, L).cell(14, 4, 9, L).cell(5, 5, 4, L);
         }},
        // Beyond the lamp's reach every open cell is dark: faces there differ
        // only by the stone around them.
        {"a cave whose far end no light reaches",
         [&](neighbourhood_t &n) {
             // Hollows a room from y 4 to 8 out of solid stone and puts the only lamp in its
             // corner at (0, 4, 0). The stone set by the next lines gathers at the other end.
             n.fill(S).box(0, 4, 0, 15, 8, 15, A).cell(0, 4, 0, L);
             n.cell(12, 4, 12, S).cell(13, 4, 12, S).box(13, 4, 13, 13, 5, 13, S).cell(11, 4, 14, S);
             n.box(14, 4, 10, 14, 5, 10, S).cell(10, 8, 13, S).cell(15, 7, 15, S);
         }},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    for (const scene_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        c.build(n);
        std::unique_ptr<uint16_t, void (*)(void *)> light(
            mesher_light_compute(n.chunks, m.blocks, m.block_count, nullptr, 0, nullptr, nullptr), mem_free);
        ASSERT_NE(light.get(), nullptr);
        ms_emit_ctx_t ctx = {n.chunks, m, light.get(), true, nullptr};
        const ms_layer_t layer = {0, 1, false, false, 0, 0, 0, 255, 0, false};
        t_motion.none_displace = 1;
        struct drawn_t {
            int32_t x, y, z;
            mesh_stream_t alone, kept;
        };
        std::vector<drawn_t> cells;
        // Goes through x fastest, then z, then y. The order matters because it decides which faces
        // are already kept when a cell is drawn.
        for (int32_t y = 0; y < 16; y++)
            for (int32_t z = 0; z < 16; z++)
                for (int32_t x = 0; x < 16; x++) {
                    uint32_t cell = 0;
                    const chunk_t *chunk = n.at(x, y, z, &cell);
                    // Only words equal to plain stone are collected, so the lamps shape the light
                    // and the shade but are not drawn themselves. The coordinates run from 0 to 15
                    // and so lie in the centre chunk, where they need no conversion.
                    if (chunk && chunk_block_get(chunk, (uint32_t)x, (uint32_t)y, (uint32_t)z) == S)
                        cells.push_back({x, y, z, {}, {}});
                }
        // All the expected streams are drawn before the memo begins, so none of them can have used
        // kept faces.
        for (drawn_t &d : cells)
            ASSERT_TRUE(ms_emit_solid_layer(&d.alone, &ctx, d.x, d.y, d.z, &(*models)[stone], &layer));
        ms_height_memo_begin(n.chunks, &m, -2, -2, -2);
        bool ok = true;
        // After a failure the remaining cells are skipped, but the memo is still ended before the
        // assertion.
        for (drawn_t &d : cells)
            ok = ok && ms_emit_solid_layer(&d.kept, &ctx, d.x, d.y, d.z, &(*models)[stone], &layer);
        ms_height_memo_end();
        ASSERT_TRUE(ok);
        uint32_t faces = 0, mismatched = 0;
        for (drawn_t &d : cells) {
            faces += d.alone.vertex_count / 4;
            // Cells buried in stone draw nothing and count as equal by their counts alone, which
            // keeps null buffers out of memcmp.
            const bool same =
                d.kept.vertex_count == d.alone.vertex_count && d.kept.index_count == d.alone.index_count &&
                (!d.alone.vertex_count ||
                 (memcmp(d.kept.vertices, d.alone.vertices, d.alone.vertex_count * sizeof(block_vertex_t)) == 0 &&
                  memcmp(d.kept.indices, d.alone.indices, d.alone.index_count * sizeof(uint32_t)) == 0));
            if (!same && mismatched++ < 5)
                ADD_FAILURE() << "cell " << d.x << ", " << d.y << ", " << d.z << " differs";
            for (mesh_stream_t *st : {&d.alone, &d.kept}) {
                mem_free_q(st->vertices);
                mem_free_q(st->indices);
            }
        }
        EXPECT_EQ(mismatched, 0u);
        // Guards the test itself: if the scene drew few or no faces, the cells could all match
        // without having tested any reuse.
        EXPECT_GT(faces, 250u) << "the scene draws faces of many kinds";
    }
}

struct glass_case_t {
    const char *name;
    bool glass_east; // glass, else air, east of the glass cube
    uint32_t quads;
};

// Transparent matter hides only the face it shares with its own kind: glass beside glass drops one
// face and leaves 5, while glass in air keeps all 6.
TEST_F(Solid, GlassHidesNoFaceButTheOneAgainstGlass)
{
    const uint16_t glass = blocks_id_get("base:test_glass");
    ASSERT_NE(glass, 0);
    // Builds the material word of the glass once. Its opacity is 0.1 * 255 = 25.5, plus 0.5 and
    // cut to a whole number, 26, and the same word then goes into the layer that is drawn.
    const uint32_t word = ms_cell_vis(glass, 0, 0);
    EXPECT_EQ(word & BV_MAT_OPACITY_MASK, 26u) << "(1 - 0.9) * 255 + 0.5";
    const std::vector<glass_case_t> cases = {
        {"glass beside glass: no shared face", true, 5},
        {"glass beside air: every face", false, 6},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    for (const glass_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air)).cell(10, 10, 10, solid(glass));
        if (c.glass_east)
            n.cell(11, 10, 10, solid(glass));
        // Only faces are counted, so the cell is drawn without a light volume and with occlusion
        // switched off.
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
        ms_layer_t layer = {0, 1, false, false, 0, 0, 0, word, 0, false};
        mesh_stream_t s = {};
        ASSERT_TRUE(ms_emit_solid_layer(&s, &ctx, 10, 10, 10, &(*models)[glass], &layer));
        EXPECT_EQ(s.vertex_count, c.quads * 4);
        mem_free_q(s.vertices);
        mem_free_q(s.indices);
    }
}

struct strata_case_t {
    const char *name;
    bool run_displaces;
    bool word_top_drawn, run_bottom_drawn;
};

// Splits one cell between stone up to 64 and a dirt run from there to 256, drawn into two streams
// because the blocks have different materials. The two faces at y 10.25 touch and stay hidden,
// unless the run displaces: then they can come apart and both are needed.
TEST_F(Solid, AQuarterCubeUnderARunOfAnotherBlock)
{
    const uint16_t dirt = blocks_id_get("base:dirt");
    const std::vector<strata_case_t> cases = {
        {"neither displaces: both faces between them hidden", false, false, false},
        {"the run displaces: both drawn", true, true, true},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    // Holds three entries per block id, so the entry at id * 3 is the one for phase 0. Stone then
    // draws into stream 1 and dirt into stream 2, and every other block stays at material 0.
    std::vector<uint16_t> map(models->size() * 3, 0);
    map[stone * 3] = 1;
    map[dirt * 3] = 2;
    // The displaces flag is set in the suite's shared dirt model for each case and put to 0 after
    // the loop, so that later tests do not see dirt as displacing.
    for (const strata_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        (*models)[dirt].displaces = c.run_displaces ? 1 : 0;
        neighbourhood_t n;
        const chunk_stratum_t runs[1] = {{dirt, 256, 0}};
        n.fill(gas(air)).cell(10, 10, 10, solid(stone, 64)).runs(10, 10, 10, {runs[0]});
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, true, map.data()};
        mesh_stream_t streams[MESH_MATERIALS] = {};
        // The word's own layer, its top left out under a solid run unless kept.
        bool keep = ms_motion_keeps_face(&m, map.data(), 1, false, dirt, 0);
        ms_layer_t own = {0, 0.25f, false, !keep, 0, 0, 0, ms_cell_vis(stone, 0, 0), 1, false};
        ASSERT_TRUE(ms_emit_solid_layer(&streams[1], &ctx, 10, 10, 10, &(*models)[stone], &own));
        // Passes the word's block and its top, 0.25, so the first run starts where the word's own
        // layer ends.
        ms_strata_args_t args = {runs, 1, stone, 0, 0.25f, 0, nullptr, 0, 0, 0, 0};
        ASSERT_TRUE(ms_emit_strata_layers(streams, &ctx, 10, 10, 10, &args));
        // Finds a quad by its normal and by the height of its first vertex, which is enough for a
        // level face. Exact comparison works because 10.25 and 11 have exact float values.
        auto has = [](const mesh_stream_t &s, float ny, float y) {
            for (uint32_t i = 0; i < s.vertex_count; i += 4)
                if (s.vertices[i].normal[1] == ny && s.vertices[i].pos[1] == y)
                    return true;
            return false;
        };
        EXPECT_EQ(has(streams[1], 1, 10.25f), c.word_top_drawn);
        EXPECT_EQ(has(streams[2], -1, 10.25f), c.run_bottom_drawn);
        EXPECT_TRUE(has(streams[2], 1, 11)) << "the run's top against air";
        // A hidden shared face leaves 5 quads in each stream and a drawn one 6, so this also shows
        // that no face went to the wrong stream.
        EXPECT_EQ(streams[1].vertex_count, (c.word_top_drawn ? 6u : 5u) * 4);
        EXPECT_EQ(streams[2].vertex_count, (c.run_bottom_drawn ? 6u : 5u) * 4);
        for (auto &s : streams) {
            mem_free_q(s.vertices);
            mem_free_q(s.indices);
        }
    }
    (*models)[dirt].displaces = 0;
}

struct signal_case_t {
    const char *name;
    float y; // the quad's height in the cell
    uint32_t emissive;
    float shade;
    uint32_t paint;
};

// Draws a model whose elements answer to signal bits, with only bit 1 set. The layer brings an
// emissive colour and a paint, and the cases show which quads keep or lose them: none keeps the
// layer's emissive, and the housing loses the paint as well.
TEST_F(Solid, SignalLampLightsTheElementsOfItsSetBits)
{
    const uint16_t lamp_block = blocks_id_get("base:test_signal");
    ASSERT_NE(lamp_block, 0);
    const model_baked_t *model = &(*models)[lamp_block];
    // Each element has one up face, so quad i belongs to element i, which the loop over the cases
    // relies on. The mask joins bits 0 and 1: 1 | 2 = 3.
    ASSERT_EQ(model->quad_count, 3u);
    ASSERT_EQ(model->signal_mask, 3u);
    const std::vector<signal_case_t> cases = {
        {"the housing: dark, its paint cleared", 0.125f, 0, 1.0f, 0},
        {"the bit-0 element: unlit at 0.3", 0.5f, 0, 0.3f, 0x1abc},
        {"the bit-1 element: the signal colour", 0.5f, 0x00ff00, 1.0f, 0x1abc},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    neighbourhood_t n;
    n.fill(gas(air)).cell(10, 10, 10, solid(lamp_block));
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
    ms_layer_t layer = {0, 1, false, false, 0, 0x123456, 0x1abc, 255, 0, false};
    mesh_stream_t s = {};
    // Sets the signal bits to 2, which is bit 1 alone, and the colour to green. This state lies
    // outside the call's arguments and TearDown resets only t_motion, so it is cleared again
    // below.
    t_signal = {1, 2, 0x00ff00};
    ASSERT_TRUE(ms_emit_solid_layer(&s, &ctx, 10, 10, 10, model, &layer));
    t_signal = {};
    ASSERT_EQ(s.vertex_count, 12u);
    for (size_t i = 0; i < cases.size(); i++) {
        const signal_case_t &c = cases[i];
        SCOPED_TRACE(c.name);
        // Quads in model order; the two elements share a height, x tells them apart.
        const block_vertex_t *q = &s.vertices[i * 4];
        // Heights come from the model's sixteenths: the housing ends at 2 / 16 = 0.125 and both
        // raised elements at 8 / 16 = 0.5.
        EXPECT_FLOAT_EQ(q->pos[1], 10 + c.y);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(q[k].emissive, c.emissive);
            EXPECT_FLOAT_EQ(q[k].shade, c.shade);
            EXPECT_EQ(q[k].motion & BV_MOTION_PAINT_MASK, c.paint);
        }
    }
    mem_free_q(s.vertices);
    mem_free_q(s.indices);
}

struct shape_case_t {
    const char *name;
    bool turned;          // north turned to face east
    // Given in chunk coordinates, next to the shape at (10, 10, 10).
    int32_t wall[3];      // a stone beside the cell
    uint32_t quads;
};

// A face is culled by the neighbour it looks at after the turn, not by the direction it was
// modelled in. Turning north to east also brings west to north and south to west, so a stone in
// the west meets the south face, which has no cull direction and stays.
TEST_F(Solid, ShapesCullInTheirTurnedDirectionsAndTakeTheBlocksLook)
{
    const uint32_t slab = shapes_id_get("base:shapes/slab");
    ASSERT_NE(slab, 0u);
    model_baked_t shape = {};
    // Baked for this test alone and not part of the shared table, so the test frees it itself at
    // the end.
    ASSERT_TRUE(model_bake_shape(shapes_def_by_id(slab)->model, shapes_def_by_id(slab)->volume, &shape));
    // The turn that carries north (-z) to east (+x).
    uint8_t to_east = 0;
    // Tries the turns in order and keeps the first that carries north to east. The value 0 doubles
    // as not found, which works because turn 0 is the unturned shape that the cases use.
    for (uint8_t t = 0; t < 24; t++) {
        static const int8_t north[3] = {0, 0, -1};
        int8_t d[3];
        orient_apply_dir_i(t, north, d);
        if (d[0] == 1 && d[1] == 0 && d[2] == 0 && !to_east)
            to_east = t;
    }
    ASSERT_NE(to_east, 0);
    const std::vector<shape_case_t> cases = {
        {"unturned, stone to the north: the north face culled", false, {10, 10, 9}, 5},
        {"unturned, stone to the east: the east face culled", false, {11, 10, 10}, 5},
        {"turned, stone to the north: the turned west face culled", true, {10, 10, 9}, 5},
        {"turned, stone to the west: the turned south face has no cull face", true, {9, 10, 10}, 6},
        {"turned, stone to the east: the turned north face culled", true, {11, 10, 10}, 5},
    };
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    // Puts a tint next to full opacity, to follow whether the block's word reaches the vertices of
    // a shape.
    const uint32_t word = 255u | 5u << BV_MAT_TINT_SHIFT;
    for (const shape_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // Only the wall is placed: the shape's own cell stays air, because the emitter is handed
        // the shape and its turn directly.
        n.fill(gas(air)).cell(c.wall[0], c.wall[1], c.wall[2], solid(stone));
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
        mesh_stream_t s = {};
        ASSERT_TRUE(ms_emit_shape_cell(&s, &ctx, 10, 10, 10, &shape, c.turned ? to_east : 0, 9, 0, 0, word, 0, false));
        EXPECT_EQ(s.vertex_count, c.quads * 4);
        for (uint32_t i = 0; i < s.vertex_count; i++) {
            // The 9 passed in the call must replace the layer of the shape's own model, since a
            // shape takes the texture of the block it is cut from.
            EXPECT_EQ(s.vertices[i].layer, 9u);
            EXPECT_EQ(bv_field_get(s.vertices[i].material, BV_MAT_TINT_SHIFT, BV_MAT_TINT_MASK), 5u);
            EXPECT_FLOAT_EQ(s.vertices[i].shade, 1.0f);
        }
        mem_free_q(s.vertices);
        mem_free_q(s.indices);
    }
    model_baked_free(&shape);
}

// Holds one moving cell, the vertex and cell it acts on, and the motion word before and after.
struct motion_case_t {
    const char *name;
    ms_moving_cell_t entry;
    uint32_t material; // of the vertex
    uint64_t word;     // the cell's current word
    uint32_t motion_in, motion_out;
};

// The word keeps paint in its low 13 bits. Kind 1 writes the direction at bit 13, the speed at bit
// 16 and the time from bit 18, so 0x23 at 1000 ms gives direction 3, speed 1 and 32 steps. At
// 16125 ms the 516 steps wrap to 516 - 512 = 4. Kind 2 uses the five bits from 13 for a height
// change instead: half a cell is 8 sixteenths, stored with 16 added as 24.
TEST_F(Solid, MotionWords)
{
    const uint32_t surface = 1u << BV_MAT_FREE_SURFACE_BIT;
    // Kind 2 also reads the cell's current word: its top of 128 is the half level that the full
    // cell has fallen to.
    const uint64_t half_water = block_word_make(1, 0, 0, 1, 128);
    const std::vector<motion_case_t> cases = {
        {"kind 1 with data 0 at stamp 0 leaves the word", {0, 1, 0, 0}, 0, 0, 0x00ff1234u, 0x00ff1234u},
        {"kind 1: direction, speed and the stamp in 1/32 s", {0, 1, 0x23, 1000}, 0, 0, 0x1abcu | 5u << 16,
         0x1abcu | 3u << 13 | 1u << 16 | 32u << 18},
        {"kind 1: bit 3 of the data is direction 7, a nibble over 4 is speed 3", {0, 1, 0x98, 0}, 0, 0, 0,
         7u << 13 | 3u << 16},
        {"kind 1: the stamp wraps at 512", {0, 1, 0, 16000 + 125}, 0, 0, 0, 4u << 18},
        {"kind 2 on a free-surface corner: a full cell fallen to half", {0, 2, 0, 500}, surface, half_water, 0,
         (8u + 16u) << 13 | 8u << 18},
        {"kind 2 elsewhere leaves the word", {0, 2, 0, 500}, 0, half_water, 0x1fffu, 0x1fffu},
        {"kind 3 leaves the word", {0, 3, 0xff, 500}, surface, 0, 77, 77},
    };
    for (const motion_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        chunk_t *centre = chunk_create(0, 0, 0);
        // The bake below is given the same local cell, (1, 2, 3), so it finds this word.
        chunk_block_set(centre, 1, 2, 3, c.word);
        mesh_stream_t streams[MESH_MATERIALS] = {};
        // All zero, so the whole of each stream counts as belonging to the moving cell. Only
        // stream 3 has vertices; the others are empty and must be passed over.
        uint32_t first[MESH_MATERIALS] = {};
        block_vertex_t v[4] = {};
        for (auto &x : v) {
            x.motion = c.motion_in;
            x.material = c.material;
        }
        const float ao[4] = {1, 1, 1, 1};
        ASSERT_TRUE(ms_quad_push(&streams[3], v, ao));
        ms_cell_motion_bake(streams, first, &c.entry, centre, 1, 2, 3);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(streams[3].vertices[k].motion, c.motion_out) << k;
        mem_free_q(streams[3].vertices);
        mem_free_q(streams[3].indices);
        chunk_destroy(centre);
    }
}

// Cells can name ids that the model table and the material map do not reach, here 60000 and 60001.
// Such a block must read as material 0 and not displace, and no lookup may index past either
// table.
TEST_F(Solid, BlockIdsPastTheTablesReadAsMaterialZero)
{
    ms_models_t m = {models->data(), (uint32_t)models->size(), nullptr, 0};
    std::vector<uint16_t> map(models->size() * 3, 0);
    map[stone * 3] = 1;
    // A face is kept between different materials when either side displaces. Here 1 meets 0 and
    // the asking side displaces, so it stays; in the next check 0 meets 0 and it goes.
    EXPECT_TRUE(ms_motion_keeps_face(&m, map.data(), 1, true, 60000, 0));
    EXPECT_FALSE(ms_motion_keeps_face(&m, map.data(), 0, false, 60000, 0));
    EXPECT_FALSE(ms_motion_keeps_face(&m, map.data(), 1, false, 60000, 0)) << "no model, so it does not displace";
    neighbourhood_t n;
    // The unknown ids stand both in the cell's word and in its run, so the lookup by position has
    // to handle each of them.
    n.fill(gas(air)).cell(11, 10, 10, solid(60000)).runs(11, 10, 10, {{60001, 256, 0}});
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, map.data()};
    EXPECT_TRUE(_motion_keeps_face_at(&ctx, 11, 10, 10, 1, true));
    EXPECT_FALSE(_motion_keeps_face_at(&ctx, 11, 10, 10, 0, true));
    // A map entry can be out of range as well as an id, and it falls back to material 0 in the
    // same way, as does a null map.
    map[stone * 3] = 40; // past the 32 materials
    EXPECT_EQ(ms_material_of(map.data(), stone, 0), 0);
    EXPECT_EQ(ms_material_of(nullptr, stone, 0), 0);
}

// The lookup returns a pointer into the caller's own list, not a copy, and null when no entry has
// that index: 4 falls between two entries, 300000 lies past the last, and the final check passes
// an empty list.
TEST_F(Solid, MovingCellsAreFoundByCellIndex)
{
    const ms_moving_cell_t cells[4] = {{3, 1, 0, 0}, {70, 2, 0, 0}, {4096, 1, 0, 0}, {200000, 1, 0, 0}};
    for (const ms_moving_cell_t &c : cells)
        EXPECT_EQ(ms_motion_find(cells, 4, c.cell), &c);
    EXPECT_EQ(ms_motion_find(cells, 4, 4), nullptr);
    EXPECT_EQ(ms_motion_find(cells, 4, 300000), nullptr);
    EXPECT_EQ(ms_motion_find(nullptr, 0, 3), nullptr);
}

} // namespace
