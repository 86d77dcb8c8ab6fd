// Block ray cast over a chunk store built in code with the fixture's content.
#include <gtest/gtest.h>

#include "client/control/raycast.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "tests/support/edit_world_fixture.h"
#include "world/chunk.h"

namespace {

// Fills single cells of a chunk store and checks what rays and point queries report there: the
// cell, the face, the distance, and the stacked runs of matter inside a cell. Each store test
// first writes blocks, layers or gas through the fixture, then reads them back through cast,
// _cell_runs or raycast_material_at. The store and the content ids are shared state from the
// fixture, so a cell has to be written before the ray that should meet it. The last test needs no
// store and checks the ray against a bare box.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class Raycast : public edit_world_test_t {
protected:
    // The decal has a volume but lists no collision boxes, which is what the transparency test
    // below relies on.
    void write_assets() override
    {
        content.write("base/shapes/decal.json", R"({"volume": 0.1, "placement": "yaw"})");
    }
    // Writes a raw block word, so a test can choose the shape field itself. A failed ASSERT_TRUE
    // returns from this helper only; the calling test carries on.
    void put_word(int32_t x, int32_t y, int32_t z, uint64_t word) { ASSERT_TRUE(chunk_store_block_set(store, x, y, z, word)); }
    // Without a filter the ray also stops at gas. The return value and hit.hit must agree, so
    // callers need to look at the result only; a miss must therefore fill in the result too.
    raycast_hit_t cast(const float o[3], const float d[3], float max = 8.0f, raycast_target_fn_t t = nullptr,
                       void *user = nullptr)
    {
        raycast_hit_t hit;
        bool ok = raycast_blocks(store, o, d, max, t, user, &hit);
        EXPECT_EQ(ok, hit.hit == 1);
        return hit;
    }
};

// Lets a ray pass through gas, which has phase 2 in these tests, and stop at solids and liquids.
bool skip_gas(uint16_t block, uint8_t phase, void *user)
{
    (void)user;
    return block != 0 && phase != 2;
}

// The stone fills the starting cell, so a ray of usable length would hit at once; only the tiny
// direction can cause the miss.
TEST_F(Raycast, ShortDirectionMissesWithClearedResult)
{
    put(1, 1, 1, {{content.ids.stone, 256, 0}});
    const float o[3] = {1.5f, 1.5f, 1.5f}, d[3] = {1e-9f, 0, 0};
    raycast_hit_t hit;
    // Junk bytes make sure that the zeros checked below were written by the call. The face is
    // cleared to -1 because 0 is a real face.
    memset(&hit, 0x5a, sizeof hit);
    EXPECT_FALSE(raycast_blocks(store, o, d, 8, nullptr, nullptr, &hit));
    EXPECT_EQ(hit.hit, 0);
    EXPECT_EQ(hit.face, -1);
    EXPECT_EQ(hit.x, 0);
    EXPECT_EQ(hit.block, 0u);
    EXPECT_EQ(hit.distance, 0.0f);
}

// No cell boundary is crossed before the hit, so there is no face to name and the distance is 0.
TEST_F(Raycast, StartInsideSolidHitsAtZeroWithoutFace)
{
    put(1, 1, 1, {{content.ids.stone, 256, 0}});
    const float o[3] = {1.5f, 1.5f, 1.5f}, d[3] = {0, 0, 1};
    raycast_hit_t hit = cast(o, d);
    EXPECT_EQ(hit.hit, 1);
    EXPECT_EQ(hit.x, 1);
    EXPECT_EQ(hit.distance, 0.0f);
    EXPECT_EQ(hit.face, -1);
    EXPECT_EQ(block_word_id(hit.block), content.ids.stone);
}

// Faces are numbered 0 and 1 for low and high y, 2 and 3 for low and high z, 4 and 5 for low and
// high x. A ray going down enters through the top, face 1.
struct face_case_t {
    float d[3];
    int32_t cell[3];
    int32_t face;
};

// Both directions give 2.5: from 10.5 up to the near side of cell 13 at 13, or down to the near
// side of cell 7 at 8.
TEST_F(Raycast, EntersThroughTheFaceFacingTheRay)
{
    const face_case_t cases[] = {
        {{0, -1, 0}, {10, 7, 10}, 1}, {{0, 1, 0}, {10, 13, 10}, 0}, {{0, 0, 1}, {10, 10, 13}, 2},
        {{0, 0, -1}, {10, 10, 7}, 3}, {{1, 0, 0}, {13, 10, 10}, 4}, {{-1, 0, 0}, {7, 10, 10}, 5},
    };
    for (const face_case_t &c : cases) {
        put(c.cell[0], c.cell[1], c.cell[2], {{content.ids.stone, 256, 0}});
        const float o[3] = {10.5f, 10.5f, 10.5f};
        raycast_hit_t hit = cast(o, c.d);
        EXPECT_EQ(hit.hit, 1);
        EXPECT_EQ(hit.x, c.cell[0]);
        EXPECT_EQ(hit.y, c.cell[1]);
        EXPECT_EQ(hit.z, c.cell[2]);
        EXPECT_EQ(hit.face, c.face);
        EXPECT_FLOAT_EQ(hit.distance, 2.5f);
        put(c.cell[0], c.cell[1], c.cell[2], {});
    }
}

TEST_F(Raycast, UnloadedChunksAreEmpty)
{
    put(2, 5, 5, {{content.ids.stone, 256, 0}});
    const float o[3] = {-20.5f, 5.5f, 5.5f}, d[3] = {1, 0, 0};
    // The limit of 40 is needed because the stone's near side is 22.5 away, beyond the default of
    // 8.
    raycast_hit_t hit = cast(o, d, 40);
    EXPECT_EQ(hit.hit, 1);
    EXPECT_EQ(hit.x, 2);
    EXPECT_FLOAT_EQ(hit.distance, 22.5f);
    EXPECT_EQ(hit.face, 4);
}

// Cells are found by rounding down, so -0.5 lies in cell -1, not 0. Going towards negative x, the
// near side of cell -3 is at -2, hence 2.5 + 2 = 4.5.
TEST_F(Raycast, NegativeCellsAcrossChunkBorders)
{
    load(-1, 0, 0);
    load(-2, 0, 0);
    load(-1, -1, -1);
    load(0, -1, 0);
    struct {
        float o[3], d[3];
        int32_t cell[3];
        float distance;
        int32_t face;
    } cases[] = {
        {{2.5f, 5.5f, 5.5f}, {-1, 0, 0}, {-3, 5, 5}, 4.5f, 5},
        {{-60.5f, 5.5f, 5.5f}, {-1, 0, 0}, {-65, 5, 5}, 3.5f, 5},
        {{0.5f, 0.5f, 0.5f}, {0, -1, 0}, {0, -1, 0}, 0.5f, 1},
        {{-0.5f, 0.5f, -0.5f}, {0, -1, 0}, {-1, -2, -1}, 1.5f, 1},
    };
    for (const auto &c : cases) {
        put(c.cell[0], c.cell[1], c.cell[2], {{content.ids.stone, 256, 0}});
        raycast_hit_t hit = cast(c.o, c.d);
        EXPECT_EQ(hit.hit, 1);
        EXPECT_EQ(hit.x, c.cell[0]);
        EXPECT_EQ(hit.y, c.cell[1]);
        EXPECT_EQ(hit.z, c.cell[2]);
        EXPECT_FLOAT_EQ(hit.distance, c.distance);
        EXPECT_EQ(hit.face, c.face);
        put(c.cell[0], c.cell[1], c.cell[2], {});
    }
}

// From the cell's centre both boundaries are reached at the same moment, x = 1 and y = 1 in the
// first case. Stone stands in both neighbours, so the cell that is hit reveals which axis was
// stepped first.
TEST_F(Raycast, EqualBoundariesStepXBeforeYBeforeZ)
{
    // Through a cell's edge both neighbours touch the ray; the step order picks one.
    struct {
        float d[3];
        int32_t first[3], second[3];
    } cases[] = {
        {{1, 1, 0}, {1, 0, 0}, {0, 1, 0}},
        {{0, 1, 1}, {0, 1, 0}, {0, 0, 1}},
        {{1, 0, 1}, {1, 0, 0}, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        put(c.first[0], c.first[1], c.first[2], {{content.ids.stone, 256, 0}});
        put(c.second[0], c.second[1], c.second[2], {{content.ids.stone, 256, 0}});
        const float o[3] = {0.5f, 0.5f, 0.5f};
        raycast_hit_t hit = cast(o, c.d);
        EXPECT_EQ(hit.x, c.first[0]);
        EXPECT_EQ(hit.y, c.first[1]);
        EXPECT_EQ(hit.z, c.first[2]);
        put(c.first[0], c.first[1], c.first[2], {});
        put(c.second[0], c.second[1], c.second[2], {});
    }
}

TEST_F(Raycast, ShapeWithoutBoxesIsTransparentAndModeledBlocksFillTheCell)
{
    uint32_t decal = shapes_id_get("base:shapes/decal");
    // A failed lookup would give 0, the same shape value the fern uses, and the stone would no
    // longer test a shape without boxes.
    ASSERT_NE(decal, 0u);
    // The ray has to pass this stone at x = 3 and stop at the fern's cell side, 6 - 0.5 = 5.5.
    put_word(3, 5, 5, block_word_make(content.ids.stone, (uint8_t)decal, 0, 0, 0));
    put_word(6, 5, 5, block_word_make(content.ids.fern, 0, 0, 0, 0));
    const float o[3] = {0.5f, 5.5f, 5.5f}, d[3] = {1, 0, 0};
    raycast_hit_t hit = cast(o, d);
    EXPECT_EQ(hit.x, 6);
    EXPECT_FLOAT_EQ(hit.distance, 5.5f);
    // Replaces the decal with a slab. Its top is hit after 8.5 - 5.5 = 3; a full cell would have
    // given 2.5.
    put_word(3, 5, 5, block_word_make(content.ids.stone, (uint8_t)content.ids.slab, 0, 0, 0));
    const float above[3] = {3.5f, 8.5f, 5.5f}, down[3] = {0, -1, 0};
    hit = cast(above, down);
    EXPECT_EQ(hit.y, 5);
    EXPECT_FLOAT_EQ(hit.distance, 3.0f); // the slab's top at 5.5
    EXPECT_EQ(hit.face, 1);
}

TEST_F(Raycast, LiquidUnderTheSameLiquidReachesTheCellTop)
{
    struct {
        bool water_above;
        bool hit;
    } cases[] = {{true, true}, {false, false}};
    for (const auto &c : cases) {
        // The middle number is the height of the layer's top in 256ths of the cell, so 128 puts
        // the surface at 5.5, below the ray at 5.75.
        put(5, 5, 5, {{content.ids.water, 128, 1}});
        if (c.water_above)
            put(5, 6, 5, {{content.ids.water, 256, 1}});
        else
            put(5, 6, 5, {{content.ids.stone, 256, 0}});
        // Sideways at three quarters of the cell's height.
        const float o[3] = {2.5f, 5.75f, 5.5f}, d[3] = {1, 0, 0};
        raycast_hit_t hit = cast(o, d, 8, skip_gas);
        EXPECT_EQ(hit.hit == 1, c.hit);
        if (c.hit) {
            EXPECT_EQ(hit.x, 5);
            EXPECT_FLOAT_EQ(hit.distance, 2.5f);
        }
    }
    // Under stone, from within the cell above the water's surface: half height.
    const float o[3] = {5.5f, 5.9f, 5.5f}, d[3] = {0, -1, 0};
    // Uses the cell as the last case left it, half water under stone. The ray starts inside this
    // gas, so without skip_gas it would stop at distance 0.
    gas(5, 5, 5, {{content.ids.air, 100}});
    raycast_hit_t hit = cast(o, d, 8, skip_gas);
    EXPECT_EQ(hit.y, 5);
    EXPECT_NEAR(hit.distance, 0.4f, 1e-5);
    EXPECT_NEAR(hit.point[1], 5.5f, 1e-5);
}

TEST_F(Raycast, HalfSandUnderAirYieldsSandAndGasRuns)
{
    put(5, 0, 5, {{content.ids.sand, 128, 0}});
    gas(5, 0, 5, {{content.ids.air, 100}});
    raycast_run_t runs[RAYCAST_RUNS_MAX];
    chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
    uint64_t word = chunk_store_block_get(store, 5, 0, 5);
    // Runs are listed from the bottom up, and the gas takes the space above the sand.
    ASSERT_EQ(_cell_runs(store, chunk, chunk_cell_index(5, 0, 5), word, 5, 0, 5, runs), 2);
    EXPECT_EQ(runs[0].block, content.ids.sand);
    EXPECT_FLOAT_EQ(runs[0].max[1], 0.5f);
    EXPECT_EQ(runs[1].block, content.ids.air);
    EXPECT_EQ(runs[1].phase, 2);
    EXPECT_FLOAT_EQ(runs[1].min[1], 0.5f);
    EXPECT_FLOAT_EQ(runs[1].max[1], 1.0f);

    const float o[3] = {5.5f, 3.0f, 5.5f}, d[3] = {0, -1, 0};
    // With the filter the ray reaches the sand, 3 - 0.5 = 2.5; without it the gas stops it at the
    // cell's top, 3 - 1 = 2.
    EXPECT_FLOAT_EQ(cast(o, d, 8, skip_gas).distance, 2.5f);
    EXPECT_FLOAT_EQ(cast(o, d).distance, 2.0f);

    uint16_t block = 0;
    // Starts at a value that no check expects, so the 0 read later must come from the call.
    uint8_t phase = 9;
    // A point exactly on the border between two runs belongs to the lower one.
    const float boundary[3] = {5.5f, 0.5f, 5.5f};
    EXPECT_TRUE(raycast_material_at(store, boundary, &block, &phase));
    EXPECT_EQ(block, content.ids.sand);
    EXPECT_EQ(phase, 0);
    const float in_gas[3] = {5.5f, 0.75f, 5.5f};
    EXPECT_TRUE(raycast_material_at(store, in_gas, &block, &phase));
    EXPECT_EQ(block, content.ids.air);
    EXPECT_EQ(phase, 2);
    // On failure the block is reset to 0 and does not keep the id from the previous call.
    const float unloaded[3] = {500.5f, 0.5f, 5.5f};
    EXPECT_FALSE(raycast_material_at(store, unloaded, &block, &phase));
    EXPECT_EQ(block, 0);
}

TEST_F(Raycast, LayersInAnEmptyCellPutTheGasOnTheHighestMatter)
{
    // Empty word, layers of sand to 0.25 and water to 0.5, air above.
    const chunk_cell_run_t layers[] = {{content.ids.sand, 64, 0}, {content.ids.water, 128, 1}};
    ASSERT_TRUE(chunk_store_strata_set(store, 7, 0, 7, layers, 2));
    gas(7, 0, 7, {{content.ids.air, 100}});
    raycast_run_t runs[RAYCAST_RUNS_MAX];
    chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
    uint8_t n = _cell_runs(store, chunk, chunk_cell_index(7, 0, 7), chunk_store_block_get(store, 7, 0, 7), 7, 0, 7,
                           runs);
    // Two layers and one gas run. The count is asserted first because the entries are read next.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(runs[0].block, content.ids.sand);
    EXPECT_EQ(runs[1].block, content.ids.water);
    EXPECT_EQ(runs[2].phase, 2);
    EXPECT_FLOAT_EQ(runs[2].min[1], 0.5f);
}

// The near side is 5 - 0.5 = 4.5 away, and a limit equal to that distance still hits.
TEST_F(Raycast, StopsAfterTheCellOfTheMaximumDistance)
{
    put(5, 5, 5, {{content.ids.stone, 256, 0}});
    const float o[3] = {0.5f, 5.5f, 5.5f}, d[3] = {1, 0, 0};
    EXPECT_EQ(cast(o, d, 4.4f).hit, 0);
    EXPECT_EQ(cast(o, d, 4.5f).hit, 1);
}

// Turns the upright layer boxes with the orientation of each strata code and expects the runs to
// match, so the layer code and the box code must agree on all 32 codes.
TEST_F(Raycast, TurnedLayersMatchTheTurnedBoxes)
{
    chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
    for (uint8_t code = 0; code < 32; code++) {
        put(9, 9, 9, {{content.ids.sand, 64, 0}, {content.ids.dirt, 160, 0}}, code);
        raycast_run_t runs[RAYCAST_RUNS_MAX];
        uint8_t n = _cell_runs(store, chunk, chunk_cell_index(9, 9, 9), chunk_store_block_get(store, 9, 9, 9), 9, 9, 9,
                               runs);
        ASSERT_EQ(n, 2) << (int)code;
        // Boxes are three minimums followed by three maximums. The tops come from 64/256 = 0.25
        // and 160/256 = 0.625.
        const float layers[2][6] = {{0, 0, 0, 1, 0.25f, 1}, {0, 0.25f, 0, 1, 0.625f, 1}};
        for (int i = 0; i < 2; i++) {
            float turned[6];
            orient_apply_aabb(orient_from_strata(code), layers[i], turned);
            for (int a = 0; a < 3; a++) {
                // Runs are in world coordinates, so the cell's position, 9 on every axis, is added
                // to the turned box.
                EXPECT_NEAR(runs[i].min[a], turned[a] + 9.0f, 1e-5) << (int)code << " run " << i << " axis " << a;
                EXPECT_NEAR(runs[i].max[a], turned[a + 3] + 9.0f, 1e-5) << (int)code << " run " << i << " axis " << a;
            }
        }
    }
}

// The result t counts lengths of the direction, not cells: from -2 with direction 2 the box at 0
// is reached at t = 1. A start inside gives 0, and a box behind the ray is a miss.
TEST(RaycastAabb, InsideOutsideAndParallel)
{
    const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    struct {
        float o[3], d[3];
        bool hit;
        float t;
    } cases[] = {
        {{0.5f, 0.5f, 0.5f}, {1, 0, 0}, true, 0},
        {{-2, 0.5f, 0.5f}, {2, 0, 0}, true, 1},
        {{-2, 2, 0.5f}, {1, 0, 0}, false, 0},
        {{-2, 0.5f, 0.5f}, {-1, 0, 0}, false, 0},
        {{-20, 0.5f, 0.5f}, {1, 0, 0}, false, 0}, // beyond max_t
    };
    for (const auto &c : cases) {
        float t = -1;
        EXPECT_EQ(raycast_aabb(c.o, c.d, lo, hi, 8, &t), c.hit);
        if (c.hit) {
            EXPECT_FLOAT_EQ(t, c.t);
        }
    }
}

} // namespace
