// Items and remote players without a device: fill steps and scales, where a
// placed item rests in its cell for every orientation, where it is drawn for
// floor, wall and spawned items, its look-at box, the remote players'
// smoothing, lead, arrival and departure, and what an item frame records
// through the scene ops (materials, distance, dimension, the mesh cache per
// orientation and fill step).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "client/session/client_players.h"
#include "client/world/items_mirror.h"
#include "content/items.h"
#include "render/mesh/model_bake.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"
#include "render/world/r_frame.h"
#include "render/world/r_items.h"
#include "render/world/r_items_place.h"
#include "render/world/r_materials.h"
#include "render/world/r_passes.h"
#include "render/world/r_remotes_list.h"
#include "render/world/renderer.h"
#include "tests/support/world_content_fixture.h"

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering it from a
// static initialiser gets it in before RUN_ALL_TESTS sets the environments up.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Low corner first, then high corner. The box is centred on 0.5 in x and z but on 0.25 in y, so a
// wrong axis or a missing shift along y shows up in the results.
const float k_box[6] = {0.25f, 0.0f, 0.375f, 0.75f, 0.5f, 0.625f}; // 0.5 x 0.5 x 0.25

} // namespace

TEST(ItemFill, StepsAndScalesFollowTheStack)
{
    // The expected steps fit 15 * (count - 1) / (stack - 1), rounded to nearest. 32 of 64 gives
    // 7.38, so 7; 33 of 64 gives 7.62, so 8; 2 of 3 gives exactly 7.5 and goes up to 8. A count of
    // 0 acts as 1, a count above the stack as a full one, and a stack of 1, where the divisor
    // would be 0, stays at step 0.
    struct {
        uint32_t stack, count, step;
    } cases[] = {
        {64, 1, 0},  {64, 0, 0},   {1, 1, 0},    {1, 50, 0},  {64, 64, 15}, {64, 500, 15},
        {64, 32, 7}, {64, 33, 8},  {64, 34, 8},  {2, 2, 15},  {16, 9, 8},   {3, 2, 8},
    };
    for (const auto &c : cases) {
        uint32_t step = r_item_fill_step(c.stack, c.count);
        EXPECT_EQ(step, c.step) << c.stack << " " << c.count;
    }
    // The scale runs from 0.4 at step 0 to 0.8 at step 15, and a step past 15 is held at 0.8.
    EXPECT_FLOAT_EQ(r_item_fill_scale(0), 0.4f);
    EXPECT_FLOAT_EQ(r_item_fill_scale(15), 0.8f);
    EXPECT_FLOAT_EQ(r_item_fill_scale(99), 0.8f);
}

TEST(ItemPlacement, EveryOrientationRestsOnTheFaceItsUpAxisLeaves)
{
    // There are 24 orientations; 24 and 25 are included so that out-of-range values go through the
    // same checks.
    for (uint8_t o = 0; o < 26; o++) {
        SCOPED_TRACE((int)o);
        int8_t up[3];
        r_item_up_axis(o, up);
        // With whole-number components, a sum of 1 means the up axis is one signed cell axis and
        // nothing slanted.
        EXPECT_EQ(std::abs(up[0]) + std::abs(up[1]) + std::abs(up[2]), 1);
        for (float scale : {0.4f, 0.8f}) {
            float offset[3], lo[3], hi[3];
            r_item_placed_frame(k_box, o, scale, offset, lo, hi);
            float extents[3];
            for (int a = 0; a < 3; a++) {
                extents[a] = hi[a] - lo[a];
                // The item leaves its resting face along its up axis. If that axis points to + the
                // box touches the cell's 0 side, if to - the 1 side. On the other two axes the box
                // is centred, and a centre of 0.5 is the same as lo + hi = 1.
                if (up[a] > 0)
                    EXPECT_NEAR(lo[a], 0.0f, 1e-6f) << a;
                else if (up[a] < 0)
                    EXPECT_NEAR(hi[a], 1.0f, 1e-6f) << a;
                else
                    EXPECT_NEAR(lo[a] + hi[a], 1.0f, 1e-6f) << a;
            }
            // The extents are the model's, turned and scaled.
            std::vector<float> got(extents, extents + 3), want = {0.5f * scale, 0.5f * scale, 0.25f * scale};
            // A quarter turn only swaps extents between axes. Sorting both lists compares the
            // three sizes without having to know which model axis landed on which cell axis.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            for (int a = 0; a < 3; a++)
                EXPECT_NEAR(got[a], want[a], 1e-5f);
        }
    }
    // Orientations past 23 are orientation 0.
    float o0[3], l0[3], h0[3], o30[3], l30[3], h30[3];
    r_item_placed_frame(k_box, 0, 0.4f, o0, l0, h0);
    r_item_placed_frame(k_box, 30, 0.4f, o30, l30, h30);
    // The bytes are compared, with no tolerance, because orientation 30 must go through the very
    // same arithmetic as orientation 0.
    EXPECT_EQ(memcmp(l0, l30, sizeof l0), 0);
}

TEST(ItemPlacement, FloorItemsKeepTheirHeightWallItemsRestAgainstTheWall)
{
    // Orientations whose up axis is +y (floor), +z and -z (walls).
    uint8_t floor = 255, wall_low = 255, wall_high = 255;
    // The orientations are searched for by their up axis, so the test does not depend on how they
    // are numbered. The first match is kept, and 255 marks one not found yet.
    for (uint8_t o = 0; o < 24; o++) {
        int8_t up[3];
        r_item_up_axis(o, up);
        if (up[1] == 1 && floor == 255)
            floor = o;
        if (up[2] == 1 && wall_low == 255)
            wall_low = o;
        if (up[2] == -1 && wall_high == 255)
            wall_high = o;
    }
    // These must stop the test: 255 passed on as an orientation would be taken for orientation 0,
    // and the cases below would check the wrong pose.
    ASSERT_NE(floor, 255);
    ASSERT_NE(wall_low, 255);
    ASSERT_NE(wall_high, 255);
    // At scale 0.4 the box is 0.2 x 0.2 x 0.1. On the floor at x 7.5 its low side is 7.5 - 0.1 =
    // 7.4. At x 7.01 it would be 6.91, outside cell 7, so a resting item is pushed back to 7.0
    // while a moving one stays at 6.91. Against the high wall of cell z -3 the box ends at -2.0
    // and so begins at -2.2.
    struct {
        const char *name;
        uint8_t orientation, face;
        bool moving;
        double display[3];
        // Where the drawn box's low corner ends up, per axis.
        double low[3];
    } cases[] = {
        // On the floor (face 1) or spawned: the exact height; x and z centred
        // on the position, kept inside the cell by half the box.
        {"floor", floor, 1, false, {7.5, 3.25, -2.5}, {7.4, 3.25, -2.55}},
        {"spawned", floor, 255, false, {7.5, 3.75, -2.5}, {7.4, 3.75, -2.55}},
        {"floor at the cell's edge", floor, 1, false, {7.01, 3.0, -2.99}, {7.0, 3.0, -3.0}},
        {"moving past the edge", floor, 1, true, {7.01, 3.0, -2.99}, {6.91, 3.0, -3.04}},
        // Laid on a side: the box rests against that side whatever the fraction.
        {"floor face but lying on a wall", wall_low, 2, false, {7.5, 3.5, -2.3}, {7.4, 3.45, -3.0}},
        {"against the high wall", wall_high, 3, false, {7.5, 3.5, -2.7}, {7.4, 3.45, -2.2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float offset[3], lo[3], hi[3];
        r_item_placed_frame(k_box, c.orientation, 0.4f, offset, lo, hi);
        double origin[3];
        // The origin is the world place of the cell frame's zero corner, not of the box. Adding lo
        // gives the drawn low corner that the table lists.
        r_item_draw_origin(lo, hi, c.orientation, c.face, c.moving, c.display, origin);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(origin[a] + lo[a], c.low[a], 1e-5) << a;
    }
}

TEST(ItemPlacement, LookAtBoxIsTheDrawnBoxOfAResting)
{
    // At scale 0.6 the box is 0.3 x 0.3 x 0.15. The position inside the cell, 0.9 and 0.02, is
    // close enough to the sides that an unclamped box would stick out for some orientations, so
    // the box and the drawing have to clamp alike.
    for (uint8_t o = 0; o < 24; o++) {
        SCOPED_TRACE((int)o);
        float offset[3], lo[3], hi[3];
        r_item_placed_frame(k_box, o, 0.6f, offset, lo, hi);
        const int32_t cell[3] = {-4, 70, 12};
        const float in_cell[3] = {0.9f, 0.0f, 0.02f};
        float box_lo[3], box_hi[3];
        r_item_world_box(lo, hi, o, cell, in_cell, box_lo, box_hi);
        // The same position as cell plus in_cell, written as the world position the drawing side
        // takes.
        const double display[3] = {-4 + 0.9, 70.0, 12 + 0.02};
        double origin[3];
        // A wall item (face 2) keeps its cell on its up axis, as the box does.
        r_item_draw_origin(lo, hi, o, 2, false, display, origin);
        // Both ways of placing the item must agree, or the player would aim at a box other than
        // the one drawn. The last two checks also keep the box inside its own cell.
        for (int a = 0; a < 3; a++) {
            EXPECT_NEAR(box_lo[a], origin[a] + lo[a], 1e-4) << a;
            EXPECT_NEAR(box_hi[a], origin[a] + hi[a], 1e-4) << a;
            EXPECT_GE(box_lo[a], (float)cell[a] - 1e-4f) << a;
            EXPECT_LE(box_hi[a], (float)cell[a] + 1.0f + 1e-4f) << a;
        }
    }
    float lo[3], hi[3];
    // With no session running the query has to refuse, whatever item is asked for.
    g_renderer.session_running.store(0);
    EXPECT_FALSE(renderer_item_world_aabb_get(1, 0, 1, 0, 0, 0, 0.5f, 0.0f, 0.5f, lo, hi));
}

TEST(ItemPlacement, ModelBoxSpansEveryCornerOrNothing)
{
    // Neither quad alone gives the box: the x range comes from the first, the y and z ranges from
    // the second. The corner at y -0.1 shows that the box is not cut to the cell.
    model_quad_t quads[2] = {};
    const float a[4][3] = {{0.1f, 0.2f, 0.3f}, {0.9f, 0.2f, 0.3f}, {0.9f, 0.4f, 0.3f}, {0.1f, 0.4f, 0.3f}};
    const float b[4][3] = {{0.5f, -0.1f, 0.8f}, {0.5f, 0.6f, 0.8f}, {0.5f, 0.6f, 0.2f}, {0.5f, -0.1f, 0.2f}};
    memcpy(quads[0].pos, a, sizeof a);
    memcpy(quads[1].pos, b, sizeof b);
    model_baked_t m = {};
    m.quads = quads;
    m.quad_count = 2;
    m.drawable = 1;
    float box[6] = {};
    ASSERT_TRUE(r_item_model_box(&m, box));
    const float want[6] = {0.1f, -0.1f, 0.2f, 0.9f, 0.6f, 0.8f};
    for (int i = 0; i < 6; i++)
        EXPECT_FLOAT_EQ(box[i], want[i]) << i;
    // Each refusal is tried alone. The drawable flag goes back to 1 before the quad count drops to
    // 0, so the second check can fail for no other reason than the missing quads.
    m.drawable = 0;
    EXPECT_FALSE(r_item_model_box(&m, box));
    m.drawable = 1;
    m.quad_count = 0;
    EXPECT_FALSE(r_item_model_box(&m, box));
    EXPECT_FALSE(r_item_model_box(nullptr, box));
}

// ---- Remote players ----

namespace {

// Fills the whole uuid with the tag, so find can tell players apart by the first byte. Tags must
// differ within one report.
client_player_t player(uint8_t tag, double x, double y, double z, float vx, float vy, float vz, uint16_t dim = 0)
{
    client_player_t p = {};
    memset(p.uuid, tag, sizeof p.uuid);
    p.x = x, p.y = y, p.z = z;
    p.velocity_x = vx, p.velocity_y = vy, p.velocity_z = vz;
    p.dimension = dim;
    return p;
}

// The result points into the list's own entries, so the tests look a player up again after an
// update instead of keeping the pointer. It is null for a player who is not listed.
const r_remote_t *find(const r_remotes_list_t &list, uint8_t tag)
{
    for (uint32_t i = 0; i < list.count; i++)
        if (list.entries[i].uuid[0] == tag)
            return &list.entries[i];
    return nullptr;
}

} // namespace

TEST(Remotes, ArrivalsLeadTheirReportAndEaseTowardsIt)
{
    // A zeroed struct is a valid empty list: the first update allocates the entries and
    // r_remotes_list_free gives them back.
    r_remotes_list_t list = {};
    const float dt = 1.0f / 60.0f;
    // The share of the gap closed in one frame, here 1 - e^-0.2, about 0.181. Being exponential in
    // dt, it leaves the same rest after two half frames as after one whole frame. The arriving
    // player aims at 10 + 0.48 and is first drawn at about 10.087.
    const double k = 1.0 - std::exp(-12.0 * dt);
    client_player_t a = player(1, 10, 64, -3, 6, 0, -3);
    r_remotes_list_update(&list, &a, 1, dt);
    ASSERT_EQ(list.count, 1u);
    // First drawn at its report moved by 0.08 s of its velocity times k.
    EXPECT_NEAR(find(list, 1)->x, 10 + 0.08 * 6 * k, 1e-9);
    EXPECT_NEAR(find(list, 1)->y, 64.0, 1e-9);
    EXPECT_NEAR(find(list, 1)->z, -3 - 0.08 * 3 * k, 1e-9);

    // A standing player jumps 2 blocks: each frame closes k of the gap.
    client_player_t b = player(1, 12, 64, -3, 0, 0, 0, 2);
    // The expected path is carried along by hand from the drawn place, not from the report. With
    // no velocity there is no lead, so the target is 12 itself: the first frame goes from about
    // 10.087 to about 10.434.
    double x = find(list, 1)->x;
    for (int frame = 0; frame < 3; frame++) {
        r_remotes_list_update(&list, &b, 1, dt);
        x += (12.0 - x) * k;
        EXPECT_NEAR(find(list, 1)->x, x, 1e-9) << frame;
    }
    // The dimension is taken over from the report at once; only the position is smoothed.
    EXPECT_EQ(find(list, 1)->dimension, 2);
    // After a second it is all but there.
    for (int frame = 0; frame < 60; frame++)
        r_remotes_list_update(&list, &b, 1, dt);
    // Sixty more frames leave e^-12 of the gap, about six millionths, well inside the tolerance.
    EXPECT_NEAR(find(list, 1)->x, 12.0, 1e-4);
    // A frame of no time moves nothing.
    r_remotes_list_update(&list, &a, 1, 0.0f);
    // The report just passed aims at 10.48, but a dt of 0 makes the closed share 1 - e^0 = 0, so
    // the player stays at 12.
    EXPECT_NEAR(find(list, 1)->x, 12.0, 1e-4);
    r_remotes_list_free(&list);
    EXPECT_EQ(list.entries, nullptr);
}

// The debug record's count: the players of one dimension, whoever else the
// session lists.
TEST(Remotes, ShownCountIsThePlayersOfOneDimension)
{
    r_remotes_list_t list = {};
    // An empty list and a null one both count as nobody, so a caller need not check before the
    // first update.
    EXPECT_EQ(r_remotes_list_count_in(&list, 0), 0u);
    EXPECT_EQ(r_remotes_list_count_in(nullptr, 0), 0u);
    const client_player_t players[] = {player(1, 0, 64, 0, 0, 0, 0, 0), player(2, 5, 64, 0, 0, 0, 0, 2),
                                       player(3, 9, 64, 0, 0, 0, 0, 0), player(4, 1, 64, 1, 0, 0, 0, 7)};
    r_remotes_list_update(&list, players, 4, 0.016f);
    const struct {
        uint16_t dimension;
        uint32_t shown;
    } cases[] = {{0, 2}, {2, 1}, {7, 1}, {1, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(r_remotes_list_count_in(&list, c.dimension), c.shown) << c.dimension;
    // The one in dimension 2 leaves.
    const client_player_t stay[] = {players[0], players[2], players[3]};
    // Each update takes the players passed as the whole session. Player 2 is dropped simply by not
    // being among them.
    r_remotes_list_update(&list, stay, 3, 0.016f);
    EXPECT_EQ(r_remotes_list_count_in(&list, 2), 0u);
    EXPECT_EQ(r_remotes_list_count_in(&list, 0), 2u);
    r_remotes_list_free(&list);
}

TEST(Remotes, LeaversGoInTheSameFrameAndTheRestKeepTheirPlace)
{
    r_remotes_list_t list = {};
    std::vector<client_player_t> players;
    // Player t stands at x = 10 * t, so each expected place can be read off the tag. Twenty of
    // them make the empty list grow.
    for (uint8_t t = 1; t <= 20; t++)
        players.push_back(player(t, t * 10.0, 64, 0, 0, 0, 0));
    r_remotes_list_update(&list, players.data(), (uint32_t)players.size(), 0.05f);
    ASSERT_EQ(list.count, 20u);
    EXPECT_GE(list.capacity, 20u);
    // Players 3 and 20 leave, 21 arrives; the others keep their smoothed place.
    std::vector<client_player_t> next;
    for (const auto &p : players)
        if (p.uuid[0] != 3 && p.uuid[0] != 20)
            next.push_back(p);
    // The newcomer stands still, so there is no lead to ease along and the first drawn place is
    // exactly the reported one.
    next.push_back(player(21, -5, 70, 5, 0, 0, 0));
    next[0].x += 1.0; // player 1 moves on
    r_remotes_list_update(&list, next.data(), (uint32_t)next.size(), 0.05f);
    EXPECT_EQ(list.count, 19u);
    EXPECT_EQ(find(list, 3), nullptr);
    EXPECT_EQ(find(list, 20), nullptr);
    ASSERT_NE(find(list, 21), nullptr);
    EXPECT_DOUBLE_EQ(find(list, 21)->x, -5.0);
    // A step of 0.05 s closes 1 - e^-0.6, about 0.451. Player 1's report moved from 10 to 11, so
    // the drawn x is about 10.451.
    const double k = 1.0 - std::exp(-12.0 * 0.05);
    EXPECT_NEAR(find(list, 1)->x, 10.0 + k, 1e-6);
    // Player 7 has moved up one slot in the report since player 3 left. Finding it unmoved at 70
    // shows that entries are matched by uuid and not by index.
    EXPECT_DOUBLE_EQ(find(list, 7)->x, 70.0);
    // Everyone leaves.
    r_remotes_list_update(&list, nullptr, 0, 0.05f);
    // A null array is allowed when the count is 0, and it empties the list.
    EXPECT_EQ(list.count, 0u);
    r_remotes_list_free(&list);
}

// ---- An item frame through the scene ops ----

namespace {

// One recorded op. The pointer is the pipeline, the bound vertex buffer or the freed buffer, and
// count is the push size for U and the index count for D. Only U fills in the translation.
struct call_t {
    char kind; // P pipeline, U push, B buffers, D draw, F free
    void *a;
    uint32_t count;
    float translation[3];
};
// The ops are plain functions, so what they record has to live in globals. SetUp empties these
// before each test.
std::vector<call_t> g_calls;
std::map<std::pair<const model_baked_t *, uint32_t>, int> g_builds; // (model, orientation*32+step) -> builds
// Gets one entry per successful build, so its size tells whether a frame built anything.
std::vector<float> g_build_scales;
bool g_build_fails;

// Makes a distinct handle out of a number. The recorders and checks only compare such handles, so
// they need not point at anything.
void *fake(uintptr_t id)
{
    return (void *)id;
}
void rec_pipeline(void *, void *p)
{
    g_calls.push_back({'P', p, 0, {}});
}
void rec_set(void *, void *, void *) {}
void rec_push(void *, void *, const void *data, uint32_t size)
{
    call_t c = {'U', nullptr, size, {}};
    // The translation is three floats at byte 64 of the push block, so the block must hold at
    // least 76 bytes. If the push layout changes, this offset has to follow.
    memcpy(c.translation, (const uint8_t *)data + 64, 12);
    g_calls.push_back(c);
}
void rec_buffers(void *, void *v, void *)
{
    // The vertex buffer alone identifies the mesh, because fake_build hands out new numbers for
    // each one.
    g_calls.push_back({'B', v, 0, {}});
}
void rec_free(void *buffer, void *)
{
    g_calls.push_back({'F', buffer, 0, {}});
}
void rec_draw(void *, uint32_t count, uint32_t)
{
    g_calls.push_back({'D', nullptr, count, {}});
}

// Starts above the numbers used for pipelines and the command buffer, and is not reset between
// tests, so a handle left from an earlier mesh cannot equal a new one.
uintptr_t g_next_buffer = 0x1000;
// Takes the place of the real mesh builder so that no device is needed. A failing build returns
// before it records or writes anything. The index count is 6 per quad, for two triangles.
bool fake_build(const model_baked_t *model, uint8_t turn, float scale, const float *, VkBuffer *v,
                vk_allocation_t **va, VkBuffer *i, vk_allocation_t **ia, uint32_t *n)
{
    if (g_build_fails)
        return false;
    g_build_scales.push_back(scale);
    // The step is worked back from the scale: 0.4 gives 0 and 0.8 gives (2 - 1) * 15 = 15, rounded
    // because the division is not exact in float. Factor 32 keeps steps 0 to 15 apart from the
    // orientation, so orientation 5 at step 15 is key 175.
    g_builds[{model, (uint32_t)turn * 32 + (uint32_t)std::lround((scale / 0.4f - 1.0f) * 15.0f)}]++;
    *v = (VkBuffer)fake(g_next_buffer++);
    *i = (VkBuffer)fake(g_next_buffer++);
    *va = nullptr, *ia = nullptr;
    *n = model->quad_count * 6;
    return true;
}

// Sets up a small world of items with one shared quad as their model, fake materials and recording
// ops. The renderer's tables point straight into these vectors, so the vectors must not be resized
// while a test runs.
class ItemFrame : public testing::Test {
protected:
    world_content_t content;
    std::vector<model_baked_t> models;
    std::vector<model_quad_t> quads;
    std::vector<int16_t> item_material;
    std::vector<uint8_t> item_empty;
    uint16_t pebble = 0, rod = 0;

    void SetUp() override
    {
        // The stack sizes matter: a pebble stack can reach different fill steps, while a rod, with
        // a stack of 1, stays at step 0 whatever its count.
        content.write("base/items/pebble.json", R"({"components": {"stack_size": 64}})");
        content.write("base/items/rod.json", R"({"components": {"stack_size": 1}})");
        content.start();
        pebble = items_id_get("base:pebble");
        rod = items_id_get("base:rod");
        ASSERT_NE(pebble, 0);
        ASSERT_NE(rod, 0);
        // Leaves three ids above both real items, n - 3 to n - 1, which the tests use for items
        // with special materials or models.
        uint32_t n = (pebble > rod ? pebble : rod) + 4u;
        quads.assign(1, model_quad_t{});
        // A single slanted quad whose corners span the same box as k_box, so the sizes worked out
        // for that box hold here too.
        const float corners[4][3] = {{0.25f, 0, 0.375f}, {0.75f, 0, 0.375f}, {0.75f, 0.5f, 0.625f},
                                     {0.25f, 0.5f, 0.625f}};
        memcpy(quads[0].pos, corners, sizeof corners);
        models.assign(n, model_baked_t{});
        // Id 0 keeps its zeroed model, which is not drawable.
        for (uint32_t id = 1; id < n; id++) {
            models[id].quads = quads.data();
            models[id].quad_count = 1;
            models[id].drawable = 1;
        }
        models[n - 1].drawable = 0; // an item whose model did not bake
        g_model_tables.items = models.data();
        g_model_tables.item_count = n;

        g_calls.clear();
        g_builds.clear();
        g_build_scales.clear();
        g_build_fails = false;
        const r_scene_ops_t ops = {rec_pipeline, rec_set, rec_push, rec_buffers, nullptr, nullptr, rec_free};
        r_scene_ops_set(&ops);
        const r_near_ops_t near = {nullptr, nullptr, rec_draw, nullptr};
        r_near_ops_set(&near);
        r_items_mesh_build_set(fake_build);
        // Materials: 0 opaque (default), 1 opaque, 2 translucent.
        memset((void *)&g_materials, 0, sizeof g_materials);
        for (uint32_t m = 0; m < 3; m++)
            g_materials.materials[m].pipeline = (VkPipeline_T *)fake(0x100 + m);
        g_materials.materials[2].variant = 1;
        g_materials.count = 3;
        item_material.assign(n, 0);
        item_empty.assign(n, 0);
        g_materials.item = item_material.data();
        g_materials.item_empty = item_empty.data();
        g_materials.item_ids = n;
        r_cull_reset();
        g_renderer.camera.x = 0.5f, g_renderer.camera.y = 65.0f, g_renderer.camera.z = 0.5f;
        g_renderer.player.dimension = 0;
    }
    // The meshes go first, while rec_free is still installed to take their buffers. After that the
    // global pointers into the fixture's vectors are cleared, before the vectors themselves are
    // destroyed.
    void TearDown() override
    {
        r_item_meshes_destroy();
        r_items_mesh_build_set(nullptr);
        r_scene_ops_set(nullptr);
        r_near_ops_set(nullptr);
        memset((void *)&g_materials, 0, sizeof g_materials);
        g_model_tables.items = nullptr;
        g_model_tables.item_count = 0;
        content.stop();
    }

    client_item_t item(uint16_t id, uint32_t count, double x, double y, double z, uint8_t orientation = 0,
                       uint16_t dim = 0)
    {
        client_item_t it = {};
        it.item = id;
        it.count = count;
        it.display_x = x, it.display_y = y, it.display_z = z;
        // The cell is found with floor, not with a plain cast: z -1.5 lies in cell -2, and a cast
        // would give -1.
        it.x = (int32_t)std::floor(x), it.y = (int32_t)std::floor(y), it.z = (int32_t)std::floor(z);
        it.spot = 1;
        it.orientation = orientation;
        it.dimension = dim;
        return it;
    }
    // Drops the previous record first, so that of() sees just this one frame.
    void draw(const std::vector<client_item_t> &items)
    {
        g_calls.clear();
        r_block_push_t push = {};
        push.daylight = 0.5f;
        r_items_draw_records((VkCommandBuffer)fake(0xc0), &push, items.data(), (uint32_t)items.size());
    }
    std::vector<call_t> of(char kind)
    {
        std::vector<call_t> out;
        for (const auto &c : g_calls)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
};

} // namespace

TEST_F(ItemFrame, OnlyNearOpaqueItemsOfTheCamerasDimensionDrawByMaterial)
{
    const uint16_t glassy = (uint16_t)(g_model_tables.item_count - 3);
    const uint16_t hidden = (uint16_t)(g_model_tables.item_count - 2);
    const uint16_t blank = (uint16_t)(g_model_tables.item_count - 1);
    item_material[rod] = 1;
    item_material[glassy] = 2;
    item_empty[hidden] = 1;
    std::vector<client_item_t> items = {
        item(rod, 1, 2.5, 64.0, 0.5),          // material 1
        item(pebble, 1, 0.5, 64.0, 3.5),       // material 0
        item(pebble, 1, 256.4, 64.5, 0.5),     // 255.9 blocks: drawn
        item(pebble, 1, 257.6, 64.5, 0.5),     // 257 blocks: not drawn
        item(pebble, 1, 0.5, 64.0, 0.5, 0, 1), // other dimension
        item(glassy, 1, 1.5, 64.0, 0.5),       // translucent material
        item(blank, 1, 1.5, 64.0, 1.5),        // no model
        item(hidden, 1, 0.5, 64.0, -1.5),      // its block draws nothing
        item(rod, 1, -3.5, 64.0, 0.5),         // material 1 again
    };
    draw(items);
    // Material 0's pipeline is bound on entry: items of material 1 bind
    // theirs once, and the opaque one comes back at the end.
    std::vector<call_t> binds = of('P');
    // The two rods are first and last in the list yet share one bind, so the drawing groups items
    // by material instead of following the list.
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].a, fake(0x101));
    EXPECT_EQ(binds[1].a, fake(0x100));
    std::vector<call_t> pushes = of('U');
    // Of the nine records five drop out: the one too far away, the one in another dimension, and
    // the translucent, model-less and empty ones.
    ASSERT_EQ(pushes.size(), 4u);
    EXPECT_EQ(of('D').size(), 4u);
    // Material 0 first (near pebble, far pebble), then material 1 (rods).
    // Each translation is the mesh origin minus the camera: x, z centred on
    // the item (the mesh's box is centred on 0.5), y the exact height.
    const float want[4][3] = {{-0.5f, -1.0f, 2.5f}, {255.4f, -0.5f, -0.5f}, {1.5f, -1.0f, -0.5f},
                              {-4.5f, -1.0f, -0.5f}};
    // For the rod at x 2.5 the mesh origin is 2.5 - 0.5 = 2.0, and minus the camera's 0.5 that is
    // 1.5. Its y is 64 - 65 = -1. The order within a material is that of the list.
    for (int i = 0; i < 4; i++)
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(pushes[i].translation[a], want[i][a], 1e-4f) << i << " " << a;
    for (const auto &p : pushes)
        EXPECT_EQ(p.count, 128u);
}

TEST_F(ItemFrame, MeshesAreBuiltOncePerOrientationAndFillStep)
{
    // Seven items need four meshes: pebble at orientation 0 with steps 0 and 15, pebble at
    // orientation 5 with step 15, and rod at step 0. Both the orientation and the step must be
    // brought into range before the cache is searched, or 29 and 200 would add meshes of their
    // own.
    std::vector<client_item_t> items = {
        item(pebble, 1, 0.5, 64.0, 2.5),      item(pebble, 1, 1.5, 64.0, 2.5), // the same mesh
        item(pebble, 64, 2.5, 64.0, 2.5),                                        // full stack
        item(pebble, 64, 3.5, 64.0, 2.5, 5),                                     // turned
        item(pebble, 200, 4.5, 64.0, 2.5, 5),                                    // still step 15
        item(pebble, 1, 5.5, 64.0, 2.5, 29),                                     // orientation 0
        item(rod, 40, 6.5, 64.0, 2.5),                                           // stack of 1: step 0
    };
    draw(items);
    EXPECT_EQ(of('D').size(), items.size());
    EXPECT_EQ(r_item_mesh_count(pebble), 3u);
    EXPECT_EQ(r_item_mesh_count(rod), 1u);
    for (const auto &b : g_builds)
        EXPECT_EQ(b.second, 1) << b.first.second;
    EXPECT_EQ(g_builds.count({&models[pebble], 0u * 32 + 15}), 1u);
    EXPECT_EQ(g_builds.count({&models[pebble], 5u * 32 + 15}), 1u);
    EXPECT_EQ(g_builds.count({&models[rod], 0u}), 1u);
    // The next frame builds nothing and binds the cached buffers.
    size_t built = g_build_scales.size();
    std::vector<call_t> first_buffers = of('B');
    draw(items);
    EXPECT_EQ(g_build_scales.size(), built);
    std::vector<call_t> buffers = of('B');
    // The sizes must match before the loop, which indexes both records with one counter.
    ASSERT_EQ(buffers.size(), first_buffers.size());
    for (size_t i = 0; i < buffers.size(); i++)
        EXPECT_EQ(buffers[i].a, first_buffers[i].a) << i;
    // The session's end gives every mesh's two buffers back.
    g_calls.clear();
    r_item_meshes_destroy();
    // Four meshes with a vertex and an index buffer each make eight frees. TearDown destroys the
    // meshes again, so doing that on an empty cache has to be harmless.
    EXPECT_EQ(of('F').size(), 2u * 4u);
    EXPECT_EQ(r_item_mesh_count(pebble), 0u);
}

TEST_F(ItemFrame, AMeshThatFailsIsTriedAgainNextFrame)
{
    std::vector<client_item_t> items = {item(pebble, 1, 0.5, 64.0, 2.5)};
    // While the build fails the item is left out of the frame, and no cache entry may remain: a
    // remembered failure would keep it invisible for the rest of the session.
    g_build_fails = true;
    draw(items);
    EXPECT_EQ(of('D').size(), 0u);
    EXPECT_EQ(r_item_mesh_count(pebble), 0u);
    g_build_fails = false;
    draw(items);
    EXPECT_EQ(of('D').size(), 1u);
    EXPECT_EQ(r_item_mesh_count(pebble), 1u);
}

TEST_F(ItemFrame, ItemBoxNeedsASessionAndAModel)
{
    float lo[3], hi[3];
    g_renderer.session_running.store(1);
    // The box is centred in cell (3, 64, -2): x is 3.5 plus and minus 0.2, z is -1.5 plus and
    // minus 0.1, and y runs from the floor at 64 up 0.4.
    ASSERT_TRUE(renderer_item_world_aabb_get(pebble, 0, 64, 3, 64, -2, 0.5f, 0.0f, 0.5f, lo, hi));
    // A full stack: 0.8 of a 0.5 x 0.5 x 0.25 box, standing on the cell floor.
    const float want_lo[3] = {3.3f, 64.0f, -1.6f}, want_hi[3] = {3.7f, 64.4f, -1.4f};
    for (int a = 0; a < 3; a++) {
        EXPECT_NEAR(lo[a], want_lo[a], 1e-5f) << a;
        EXPECT_NEAR(hi[a], want_hi[a], 1e-5f) << a;
    }
    EXPECT_FALSE(renderer_item_world_aabb_get((uint16_t)(g_model_tables.item_count - 1), 0, 1, 0, 0, 0, 0.5f, 0, 0.5f,
                                              lo, hi));
    // The id is meant to lie past the end of the item table, so it has to be checked against the
    // count before the model is looked up.
    EXPECT_FALSE(renderer_item_world_aabb_get(60000, 0, 1, 0, 0, 0, 0.5f, 0, 0.5f, lo, hi));
    // The flag is global and outlives the test, so it must be put back. The call below repeats the
    // one that succeeded, which leaves the ended session as the sole reason for the refusal.
    g_renderer.session_running.store(0);
    EXPECT_FALSE(renderer_item_world_aabb_get(pebble, 0, 64, 3, 64, -2, 0.5f, 0.0f, 0.5f, lo, hi));
}
