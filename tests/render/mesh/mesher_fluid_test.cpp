// Mesher fluid: liquid cells, flooded cells and liquid bands on cells of the
// real world model with the shipped content's baked models: which faces are
// drawn, their corner heights and the free-surface bit, on exact values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/platform.h"
#include "render/mesh/mesher_fluid.h"
#include "render/mesh/model_bake.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// The bits follow the face numbers 0 to 5 that LiquidCells derives from the normals, so 1u << face
// yields the matching flag.
enum { F_DOWN = 1, F_UP = 2, F_NORTH = 4, F_SOUTH = 8, F_WEST = 16, F_EAST = 32 };

// Bakes one model per registry slot, once for the suite, without the session's global tables. The
// tests place cells by hand in small neighbourhoods and call the fluid functions directly.
class Fluid : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<model_baked_t> *models;
    static uint16_t stone, air, water, chest;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(1));
        uint32_t slots = registry_slot_count(blocks_registry_get());
        // Indexed by block id, so it needs an entry for each slot, including those without a
        // definition, which keep their default model.
        models = new std::vector<model_baked_t>(slots);
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &(*models)[id]);
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        water = blocks_id_get("base:water");
        chest = blocks_id_get("base:chest");
        // The session's model tables mark what liquid may stand around.
        (*models)[chest].floodable = 1;
    }
    static void TearDownTestSuite()
    {
        // Each model is freed before the vector goes, because deleting the vector releases only
        // the entries themselves.
        for (auto &m : *models)
            model_baked_free(&m);
        delete models;
        delete world;
    }
    static ms_models_t tables() { return {models->data(), (uint32_t)models->size(), nullptr, 0}; }
    // The helpers differ in the phase they pass: 0 solid, 1 liquid, 2 gas. top is the fill height
    // in 256ths of a cell, so 128 is half full.
    static uint64_t solid(uint16_t id, uint16_t top = 256) { return block_word_make(id, 0, 0, 0, top); }
    static uint64_t wet(uint16_t top = 256) { return block_word_make(water, 0, 0, 1, top); }
    static uint64_t gas(uint16_t id) { return block_word_make(id, 0, 0, 2, 256); }
};

shipped_world_t *Fluid::world = nullptr;
std::vector<model_baked_t> *Fluid::models = nullptr;
uint16_t Fluid::stone = 0, Fluid::air = 0, Fluid::water = 0, Fluid::chest = 0;

struct fluid_case_t {
    const char *name;
    std::function<void(neighbourhood_t &)> build; // air with a stone floor at y = 9
    int32_t x;                                    // the liquid cell is (x, 10, 10)
    // The level in 256ths. A full cell would be 256, which does not fit in a byte, so 0 stands for
    // full: the cases with 0 expect heights of 1.
    uint8_t amount;
    uint32_t faces;     // F_* drawn
    float top[4];       // up face corner heights by corner (x + fx, z + fz): 2 fx + fz
    bool surface;       // bit 31 on the up face's corners
    // Read only for a drawn east face, so cases without one leave it empty.
    float east_span[2]; // bottom and top of the east face when drawn
};

TEST_F(Fluid, LiquidCells)
{
    const uint64_t S = solid(stone);
    const std::vector<fluid_case_t> cases = {
        {"a channel: the shared edge at (0.5 + 0.25) / 2",
         [&](neighbourhood_t &n) {
             // Stone closes the north, south and west sides, leaving liquid only to the east. The
             // cell stands at 128 / 256 = 0.5 and its neighbour at 0.25, so the two corners at x +
             // 1 sink to 0.375 while those against the wall keep 0.5. The east face shows what
             // rises above the neighbour, 0.25 to 0.375.
             n.box(9, 10, 9, 12, 10, 9, S).box(9, 10, 11, 12, 10, 11, S).cell(9, 10, 10, S).cell(11, 10, 10, wet(64));
         },
         10, 128, F_UP | F_EAST, {0.5f, 0.5f, 0.375f, 0.375f}, true, {0.25f, 0.375f}},
        {"the same liquid above: full corners, no up face, no surface",
         [&](neighbourhood_t &n) { n.cell(10, 11, 10, wet()); }, 10, 0, F_NORTH | F_SOUTH | F_WEST | F_EAST,
         {1, 1, 1, 1}, false, {0, 1}},
        {"water beside ice of its own id", [&](neighbourhood_t &n) { n.cell(11, 10, 10, solid(water)); }, 10, 0,
         F_UP | F_NORTH | F_SOUTH | F_WEST, {1, 1, 1, 1}, true, {}},
        {"beside a half slab: the side from 0.5 to the level",
         [&](neighbourhood_t &n) { n.cell(11, 10, 10, solid(stone, 128)); }, 10, 205,
         F_UP | F_NORTH | F_SOUTH | F_WEST | F_EAST, {205.0f / 256, 205.0f / 256, 205.0f / 256, 205.0f / 256}, true,
         {0.5f, 205.0f / 256}},
        {"beside a slab as high as the liquid: no side",
         [&](neighbourhood_t &n) { n.cell(11, 10, 10, solid(stone, 205)); }, 10, 205,
         F_UP | F_NORTH | F_SOUTH | F_WEST, {205.0f / 256, 205.0f / 256, 205.0f / 256, 205.0f / 256}, true, {}},
        {"toward an unloaded chunk: nothing", [&](neighbourhood_t &n) { n.drop(1, 0, 0); }, 63, 0,
         F_UP | F_NORTH | F_SOUTH | F_WEST, {1, 1, 1, 1}, true, {}},
    };
    ms_models_t m = tables();
    for (const fluid_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        // The common scene comes first and the case's own changes after it, so that a case can
        // overwrite cells or drop a chunk. The stone floor is why no case expects a down face.
        n.fill(gas(air)).box(0, 9, 0, 63, 9, 63, S).cell(c.x, 10, 10, wet(c.amount));
        c.build(n);
        ms_emit_ctx_t ctx = {n.chunks, m, nullptr, true, nullptr};
        mesh_stream_t s = {};
        // The layer 7 and the material 0x000ab0ff are arbitrary markers that the loop below looks
        // for in each vertex.
        ASSERT_TRUE(ms_emit_fluid_cell(&s, &ctx, c.x, 10, 10, water, c.amount, 7, 0, 0, 0x000ab0ffu, false));
        uint32_t faces = 0;
        for (uint32_t q = 0; q < s.vertex_count; q += 4) {
            const block_vertex_t *v = &s.vertices[q];
            // Turns the normal into a face number. y is tested first, so the face of a sloping
            // surface still counts as up even if its normal leans sideways.
            int face = v->normal[1] < 0 ? 0 : v->normal[1] > 0 ? 1 : v->normal[2] < 0 ? 2 : v->normal[2] > 0 ? 3
                       : v->normal[0] < 0                       ? 4
                                                                : 5;
            faces |= 1u << face;
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(v[k].layer, 7u);
                // Bit 31 carries the free-surface flag and is checked on its own below, so it is
                // masked out here.
                EXPECT_EQ(v[k].material & 0x7fffffffu, 0x000ab0ffu) << "the material's low bits, no light";
                float fy = v[k].pos[1] - 10;
                // The flag belongs to the corners on the liquid's surface: those of the up face
                // and the upper ones of the sides. A side starts at 0, except an east face that
                // starts higher: beside the half slab its lower corners are at 0.5 and must not
                // count as upper.
                bool top_corner = face == 1 || (face >= 2 && fy > (face == 5 ? c.east_span[0] : 0) + 1e-6f);
                EXPECT_EQ((v[k].material >> 31) == 1, c.surface && top_corner) << face << " " << k;
                if (face == 1) {
                    int fx = (int)(v[k].pos[0] - c.x), fz = (int)(v[k].pos[2] - 10);
                    EXPECT_FLOAT_EQ(fy, c.top[2 * fx + fz]) << k;
                }
                if (face == 5) {
                    int fz = (int)(v[k].pos[2] - 10);
                    // The upper corners of the east face must have the heights of the up face's
                    // corners at x + 1, entries 2 and 3 of top, or a gap would open along the
                    // edge.
                    bool upper = fy > c.east_span[0] + 1e-6f;
                    EXPECT_FLOAT_EQ(fy, upper ? c.top[2 + fz] : c.east_span[0]) << k;
                }
            }
        }
        EXPECT_EQ(faces, c.faces);
        EXPECT_EQ(s.index_count, s.vertex_count / 4 * 6);
        mem_free_q(s.vertices);
        mem_free_q(s.indices);
    }
}

TEST_F(Fluid, FloodedCellsTakeTheirNeighboursLiquid)
{
    ms_models_t m = tables();
    neighbourhood_t n;
    // The chest is not liquid itself; the water to its west at 192 / 256 supplies the 0.75
    // expected below.
    n.fill(gas(air)).cell(10, 10, 10, solid(chest)).cell(9, 10, 10, wet(192));
    uint16_t block = 0;
    uint8_t found = 0;
    float level = 0;
    ASSERT_TRUE(ms_cell_floodable(solid(chest), &m));
    EXPECT_FALSE(ms_cell_floodable(solid(stone), &m));
    ASSERT_TRUE(ms_flood_fake(n.chunks, 10, 10, 10, &block, &found, &level));
    EXPECT_EQ(block, water);
    EXPECT_EQ(found, 1);
    EXPECT_FLOAT_EQ(level, 0.75f);
    // Asking for the liquid level in the chest's cell must give the same height as the flood
    // search, or the surface would step where water meets the flooded cell.
    EXPECT_FLOAT_EQ(_fluid_body_at(n.chunks, 10, 10, 10, water, nullptr, &m), 0.75f);
    // The same liquid above fills the cell to the top, which overrides the 0.75 from the side.
    n.cell(10, 11, 10, wet());
    ASSERT_TRUE(ms_flood_fake(n.chunks, 10, 10, 10, &block, &found, &level));
    EXPECT_FLOAT_EQ(level, 1.0f);
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
    mesh_stream_t s = {};
    ASSERT_TRUE(ms_emit_fluid_cell(&s, &ctx, 10, 10, 10, water, 0, 1, 0, 0, 0, false));
    for (uint32_t i = 0; i < s.vertex_count; i++)
        EXPECT_EQ(s.vertices[i].normal[1] > 0, false) << "no up face under the same liquid";
    mem_free_q(s.vertices);
    mem_free_q(s.indices);
    // With no liquid around, the search must fail and also reset found, which still holds 1 from
    // the calls above.
    neighbourhood_t dry;
    dry.fill(gas(air)).cell(10, 10, 10, solid(chest));
    EXPECT_FALSE(ms_flood_fake(dry.chunks, 10, 10, 10, &block, &found, &level));
    EXPECT_EQ(found, 0);
}

TEST_F(Fluid, BandsTouchingAcrossACellBoundaryLeaveOutTheSeam)
{
    ms_models_t m = tables();
    neighbourhood_t n;
    // The lower cell is stone up to 0.5 with water on it, and the upper one is water up to 0.5
    // with stone on it. The two bands meet at y = 11, where neither may draw a face.
    n.fill(gas(air))
        .cell(10, 10, 10, solid(stone, 128))
        .runs(10, 10, 10, {{water, 256, 1}})
        .cell(10, 11, 10, wet(128))
        .runs(10, 11, 10, {{stone, 256, 0}});
    ms_emit_ctx_t ctx = {n.chunks, m, nullptr, false, nullptr};
    mesh_stream_t lower = {}, upper = {};
    ASSERT_TRUE(ms_emit_band_layer(&lower, &ctx, 10, 10, 10, water, 1, 1, 0, 0, 0.5f, 1.0f, true, false, 0, false));
    ASSERT_TRUE(ms_emit_band_layer(&upper, &ctx, 10, 11, 10, water, 1, 1, 0, 0, 0.0f, 0.5f, false, true, 0, false));
    for (uint32_t i = 0; i < lower.vertex_count; i++)
        EXPECT_LE(lower.vertices[i].normal[1], 0.0f) << "no up face on the lower band";
    for (uint32_t i = 0; i < upper.vertex_count; i++)
        EXPECT_GE(upper.vertices[i].normal[1], 0.0f) << "no down face on the upper band";
    // 16 vertices are four quads, so the side of the band that rests on stone gets no face either.
    EXPECT_EQ(lower.vertex_count, 16u) << "four sides";
    EXPECT_EQ(upper.vertex_count, 16u) << "four sides";
    mem_free_q(lower.vertices);
    mem_free_q(lower.indices);
    mem_free_q(upper.vertices);
    mem_free_q(upper.indices);
}

// One pair of bands side by side: eb to et is the neighbour's, bottom to top is the one being
// drawn, and fb to ft is the part left visible. That last pair is checked only when drawn is true.
struct seam_case_t {
    const char *name;
    float eb, et; // the neighbour's band, or eb < 0 for none
    float bottom, top;
    bool drawn;
    float fb, ft;
};

TEST_F(Fluid, SideSeamsTrimToTheNeighboursBand)
{
    const std::vector<seam_case_t> cases = {
        {"no band beside", -1, 0, 0.25f, 0.75f, true, 0.25f, 0.75f},
        {"covered whole", 0.0f, 1.0f, 0.25f, 0.75f, false, 0.25f, 0.75f},
        {"covered below: starts at its top", 0.0f, 0.5f, 0.25f, 0.75f, true, 0.5f, 0.75f},
        {"covered above: ends at its bottom", 0.5f, 1.0f, 0.25f, 0.75f, true, 0.25f, 0.5f},
    };
    for (const seam_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        n.fill(gas(air));
        if (c.eb >= 0) {
            // A band that starts above 0 needs something below it: 0.5 becomes stone up to 128
            // with a run of water on top. A band from 0 is a plain liquid cell, and a negative eb
            // leaves air there.
            uint16_t base = c.eb > 0 ? (uint16_t)(c.eb * 256) : 0;
            if (base)
                n.cell(11, 10, 10, solid(stone, base)).runs(11, 10, 10, {{water, (uint16_t)(c.et * 256), 1}});
            else
                n.cell(11, 10, 10, wet((uint16_t)(c.et * 256)));
        }
        float fb = 0, ft = 0;
        // Face 5 is east, toward the cell at x = 11 prepared above. For a band from 0.25 to 0.75
        // beside one from 0 to 0.5, the seam keeps 0.5 to 0.75.
        EXPECT_EQ(ms_layer_seam(n.chunks, 10, 10, 10, 5, water, 1, c.bottom, c.top, &fb, &ft), c.drawn);
        if (c.drawn) {
            EXPECT_FLOAT_EQ(fb, c.fb);
            EXPECT_FLOAT_EQ(ft, c.ft);
        }
    }
}

} // namespace
