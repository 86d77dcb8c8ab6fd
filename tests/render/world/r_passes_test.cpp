// Scene passes without a device: the device calls and the slots go through
// in-memory tables, so each test reads back what a frame recorded: the view
// and quality settings, the pass flags, the material and slot order, the
// merged brick runs, the bounded translucent re-sort and the world draw
// hook's multisampling rule. Also the sky's push block and the full-screen
// and post pipeline descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/config.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"
#include "render/world/r_materials.h"
#include "render/world/r_passes.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_post.h"
#include "render/world/r_sky.h"
#include "render/world/renderer.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// One recorded device call.
struct call_t {
    char kind; // P pipeline, S set, U push, B buffers, V viewport, D draw, L upload, F free
    // What the fields hold depends on the kind: a is the pipeline, the layout, the vertex buffer
    // or the uploaded or freed buffer; b is the set, the index buffer or the freed allocation.
    void *a, *b;
    // For a draw these are the index count and first index, for a viewport the width and height. A
    // push keeps its byte size in count, and an upload its length in 32-bit words.
    uint32_t count, first;
    float origin[3];
    float flags;
};

// The recorders below append to this one list, so its order is the order in which the device calls
// were made. SetUp empties it, and tests clear it between frames to look at one frame alone.
std::vector<call_t> g_calls;
// The slots that the code under test finds through test_find and test_all. Both hand out pointers
// into this vector, so no slot may be added while such a pointer is in use.
std::vector<r_chunk_slot_t> g_test_slots;
std::vector<std::vector<uint32_t>> g_uploads; // contents of each uploaded buffer, id = index + 1
bool g_upload_fails;

// Turns a number into a handle that is only ever compared here, never followed. Pipelines start at
// 0x100, uploaded buffers at 0x10001 and their allocations at 0x20001, so a handle found in a call
// tells where it came from.
void *fake(uintptr_t id)
{
    return (void *)id;
}

void rec_pipeline(void *, void *p)
{
    g_calls.push_back({'P', p, nullptr, 0, 0, {}, 0});
}
void rec_set(void *, void *layout, void *set)
{
    g_calls.push_back({'S', layout, set, 0, 0, {}, 0});
}
void rec_push(void *, void *, const void *data, uint32_t size)
{
    // Bytes 0 to 63, the room of a 4x4 float matrix, are skipped. The chunk origin follows at 64
    // and the flags at 76, so the pushed block must be at least 80 bytes long and this must change
    // with its layout.
    call_t c = {'U', nullptr, nullptr, size, 0, {}, 0};
    memcpy(c.origin, (const uint8_t *)data + 64, 12);
    memcpy(&c.flags, (const uint8_t *)data + 76, 4);
    g_calls.push_back(c);
}
void rec_buffers(void *, void *v, void *i)
{
    g_calls.push_back({'B', v, i, 0, 0, {}, 0});
}
void rec_viewport(void *, uint32_t w, uint32_t h)
{
    g_calls.push_back({'V', nullptr, nullptr, w, h, {}, 0});
}
bool rec_upload(const void *data, uint64_t size, void **buffer, void **allocation)
{
    // Fails before anything is recorded, so a failed upload leaves no 'L' call and no entry in
    // g_uploads, and the output handles stay as they were.
    if (g_upload_fails)
        return false;
    const uint32_t *words = (const uint32_t *)data;
    // Copies the words, because the caller may reuse its memory for the next sort. The size is in
    // bytes, and the handles below are numbered after this append, so the first buffer is 0x10001.
    g_uploads.emplace_back(words, words + size / 4);
    *buffer = fake(0x10000 + g_uploads.size());
    *allocation = fake(0x20000 + g_uploads.size());
    g_calls.push_back({'L', *buffer, nullptr, (uint32_t)(size / 4), 0, {}, 0});
    return true;
}
void rec_free(void *buffer, void *allocation)
{
    g_calls.push_back({'F', buffer, allocation, 0, 0, {}, 0});
}
// Reached through the near table, not the scene table like the other recorders, but it writes to
// the same list, so draws stay in order with the binds before them.
void rec_draw(void *, uint32_t count, uint32_t first)
{
    g_calls.push_back({'D', nullptr, nullptr, count, first, {}, 0});
}
r_chunk_slot_t *test_find(const int32_t pos[3])
{
    for (auto &s : g_test_slots)
        if (s.x == pos[0] && s.y == pos[1] && s.z == pos[2])
            return &s;
    return nullptr;
}
r_chunk_slot_t *test_all(uint32_t *count)
{
    *count = (uint32_t)g_test_slots.size();
    return g_test_slots.data();
}

size_t count_kind(char kind)
{
    size_t n = 0;
    for (const call_t &c : g_calls)
        n += c.kind == kind;
    return n;
}

// Material roles of the fixture table.
enum : uint32_t {
    // The values index both g_materials.materials and a slot's draws, and they must match the
    // order of the roles table in SetUp.
    M_STONE = 0,   // opaque, default
    M_LEAVES = 1,  // opaque
    M_WATER = 2,   // liquid, translucent
    M_GLASS = 3,   // solid, translucent
    M_STEAM = 4,   // gas, translucent
    M_COUNT = 5,
};

void *pipeline_of(uint32_t m)
{
    return fake(0x100 + m);
}

// A draw of t triangles, all in brick 0, whose triangle i has its centroid
// at (i, 0, 0) chunk-local; translucent solids keep their triangles.
r_chunk_draw_t draw_of(uint32_t t, bool keep_triangles, uintptr_t buffer_id)
{
    // Zeroing matters: sorted starts at 0, so the first re-sort takes the draw, and without kept
    // triangles the pointers stay null, which TearDown can delete.
    r_chunk_draw_t d = {};
    // One draw uses three consecutive ids, for example 0x500, 0x501 and 0x502, so callers must
    // space their buffer ids at least 3 apart.
    d.vertex_buffer = fake(buffer_id);
    d.index_buffer = fake(buffer_id + 1);
    d.index_alloc = fake(buffer_id + 2);
    d.index_count = 3 * t;
    // Brick b covers the indices from offset b to offset b + 1. Offset 0 stays 0 and the rest are
    // 3 * t, so brick 0 holds everything and the other 63 are empty.
    for (int b = 1; b <= 64; b++)
        d.brick_offsets[b] = 3 * t;
    if (keep_triangles) {
        // These arrays are freed by the fixture's TearDown through g_test_slots. A draw must
        // therefore end up in exactly one slot and must not be overwritten while it holds them.
        d.tri_indices = new uint32_t[3 * t];
        d.tri_centroids = new float[3 * t];
        for (uint32_t i = 0; i < t; i++) {
            for (uint32_t k = 0; k < 3; k++) {
                // The indices simply count up, so triangle i is 3i, 3i + 1, 3i + 2 and an uploaded
                // buffer can be read directly as an order of triangles.
                d.tri_indices[3 * i + k] = 3 * i + k;
                d.tri_centroids[3 * i + k] = k == 0 ? (float)i : 0.0f;
            }
        }
        d.tri_count = t;
    }
    return d;
}

// Puts the recording tables, five known materials and a fixed camera under the scene passes. The
// renderer's state is global, so SetUp and TearDown both reset it to keep the tests independent of
// their order.
class Passes : public testing::Test {
protected:
    vk_context_t vk{};

    void SetUp() override
    {
        graphics_config_register();
        g_calls.clear();
        g_test_slots.clear();
        g_uploads.clear();
        g_upload_fails = false;
        const r_scene_ops_t ops = {rec_pipeline, rec_set, rec_push, rec_buffers, rec_viewport, rec_upload, rec_free};
        r_scene_ops_set(&ops);
        const r_near_ops_t near = {test_find, test_all, rec_draw, nullptr};
        r_near_ops_set(&near);
        memset((void *)&g_materials, 0, sizeof g_materials);
        const struct {
            uint8_t phase;
            int32_t variant;
        } roles[M_COUNT] = {{0, 0}, {0, 0}, {1, 1}, {0, 1}, {2, 1}};
        for (uint32_t m = 0; m < M_COUNT; m++) {
            g_materials.materials[m].pipeline = (VkPipeline_T *)pipeline_of(m);
            g_materials.materials[m].phase = roles[m].phase;
            g_materials.materials[m].variant = roles[m].variant;
        }
        g_materials.count = M_COUNT;
        g_materials.default_material = M_STONE;
        vk.width = 640;
        vk.height = 360;
        // A mask of the sample counts the device supports, one bit for each of 1, 2, 4 and 8, so
        // the latch can grant the counts of 2 and 4 that tests ask for.
        vk.sample_counts = 1 | 2 | 4 | 8;
        g_r_scene = {};
        g_r_scene.vk = &vk;
        r_cull_reset();
        r_scene_passes_reset();
        r_msaa_reset();
        // Leaves the view and the distance to decide what is visible, so a chunk is not hidden
        // merely because nothing connects it to the camera's chunk.
        config_bool_set("graphics.cave_culling_off", true);
        config_bool_set("graphics.lod", false);
        config_int_set("graphics.render_distance", 2);
        // At the middle of chunk (0, 0, 0), looking level along -z.
        g_renderer.camera.x = 32.0f;
        g_renderer.camera.y = 32.0f;
        g_renderer.camera.z = 32.0f;
        r_camera_look_set(&g_renderer.camera, 0.0f, 0.0f);
    }
    void TearDown() override
    {
        // Must run before the slots are cleared, since they hold the only pointers to the triangle
        // arrays. Deleting null is harmless for the draws that kept none.
        for (auto &s : g_test_slots)
            for (auto &d : s.draws) {
                delete[] d.tri_indices;
                delete[] d.tri_centroids;
            }
        g_test_slots.clear();
        r_scene_ops_set(nullptr);
        r_near_ops_set(nullptr);
        memset((void *)&g_materials, 0, sizeof g_materials);
        g_r_scene = {};
        g_renderer.session_running.store(0);
        r_draw_sort_scratch_free();
        r_cull_reset();
        r_scene_passes_reset();
        r_msaa_reset();
        config_bool_set("graphics.cave_culling_off", false);
        config_bool_set("graphics.fullbright", false);
        config_bool_set("graphics.wireframe", false);
        config_int_set("graphics.msaa", 2);
    }

    // The reference points into g_test_slots and may dangle after the next add_slot, so finish
    // with one slot before adding another, or go through the vector by index.
    r_chunk_slot_t &add_slot(int32_t x, int32_t y, int32_t z)
    {
        r_chunk_slot_t s = {};
        s.x = x, s.y = y, s.z = z;
        // The slot counts as already meshed, so its draws are used as the test sets them.
        s.meshed = 1;
        for (auto &l : s.brick_links)
            l = 0x7fff;
        g_test_slots.push_back(s);
        return g_test_slots.back();
    }

    // One frame through the world draw hook.
    void frame()
    {
        // A new frame number makes the pass cull again; with the old one it would keep the
        // visibility found before.
        g_r_scene.frame++;
        g_renderer.session_running.store(1);
        r_world_draw(nullptr, (VkCommandBuffer)fake(0xc0), nullptr);
    }

    // The origins pushed for material m's pipeline, in recording order.
    std::vector<float> pushed_z_after(void *pipeline)
    {
        std::vector<float> z;
        bool on = false;
        for (const call_t &c : g_calls) {
            // Every pipeline bind switches the collecting on or off, so pushes made under another
            // material's pipeline are left out.
            if (c.kind == 'P')
                on = c.a == pipeline;
            else if (on && c.kind == 'U')
                z.push_back(c.origin[2]);
        }
        return z;
    }
};

} // namespace

// The field of view goes from degrees to radians, and a result below 0.35 is replaced by a right
// angle: 20 degrees is 0.349 and becomes 1.5708, while 21 degrees is 0.3665 and stays. A zero
// height gives aspect 1 instead of a division by zero.
TEST(ViewParams, FovAndAspectTable)
{
    struct {
        uint32_t width, height;
        double fov;
        float aspect, radians;
    } cases[] = {
        {640, 360, 10.0, 640.0f / 360.0f, 1.5707964f}, // 0.1745 is below 0.35: a right angle
        {640, 360, 70.0, 640.0f / 360.0f, 1.2217305f},
        {640, 0, 90.0, 1.0f, 1.5707964f},
        {0, 0, 20.0, 1.0f, 1.5707964f},        // 0.349 is still below the floor
        {1000, 500, 21.0, 2.0f, 0.36651915f}, // just above the floor stays
    };
    for (const auto &c : cases) {
        float aspect = 0.0f, fov = 0.0f;
        r_view_params_of(c.width, c.height, c.fov, &aspect, &fov);
        EXPECT_FLOAT_EQ(aspect, c.aspect) << c.width << "x" << c.height;
        EXPECT_NEAR(fov, c.radians, 1e-5) << c.fov;
    }
}

TEST_F(Passes, ViewParamsReadTheSwapchainAndTheSetting)
{
    config_float_set("graphics.fov", 70.0);
    float aspect = 0.0f, fov = 0.0f;
    r_view_params(&aspect, &fov);
    EXPECT_FLOAT_EQ(aspect, 640.0f / 360.0f);
    EXPECT_NEAR(fov, 1.2217f, 1e-4);
    vk.height = 0;
    r_view_params(&aspect, &fov);
    EXPECT_FLOAT_EQ(aspect, 1.0f);
    config_float_set("graphics.fov", 90.0);
}

TEST_F(Passes, BloomAndVolumetricSettings)
{
    const struct {
        int64_t value;
        int32_t quality;
    } clamps[] = {{-1, 0}, {0, 0}, {2, 2}, {3, 3}, {7, 3}};
    for (const auto &c : clamps)
        EXPECT_EQ(r_quality_clamp(c.value), c.quality) << c.value;
    config_int_set("graphics.bloom", 3);
    EXPECT_EQ(r_bloom_quality(), 3);
    config_float_set("graphics.bloom_threshold", 0.5);
    config_float_set("graphics.bloom_knee", 0.25);
    config_float_set("graphics.bloom_intensity", 1.5);
    r_bloom_params_t p = {};
    r_bloom_params(&p);
    EXPECT_FLOAT_EQ(p.threshold, 0.5f);
    EXPECT_FLOAT_EQ(p.knee, 0.25f);
    EXPECT_FLOAT_EQ(p.intensity, 1.5f);
    // Puts back the settings changed above, because the configuration is global and outlives this
    // test.
    config_int_set("graphics.bloom", 2);
    config_float_set("graphics.bloom_threshold", 0.75);
    config_float_set("graphics.bloom_knee", 0.4);
    config_float_set("graphics.bloom_intensity", 0.75);

    // No sun-shaft object: no volumetric light whatever the setting.
    config_int_set("graphics.volumetric", 2);
    EXPECT_EQ(r_volumetric_quality(), 0);
    // Only the pointer being non-null counts here. It must not be followed, since an int is no
    // r_shafts_t.
    int shafts_stand_in = 0;
    g_r_scene.volumetric = (r_shafts_t *)&shafts_stand_in;
    EXPECT_EQ(r_volumetric_quality(), 2);
    config_bool_set("graphics.fullbright", true);
    EXPECT_EQ(r_volumetric_quality(), 0);
}

// The set bits are added up and pushed as a float: 1 for fullbright, 32 for multisampling and 64
// for refraction, so all three give 97.
TEST(PassFlags, BitsPushedAsTheirFloatValue)
{
    struct {
        bool fullbright, msaa, refraction;
        float value;
    } cases[] = {
        {false, false, false, 0.0f}, {true, false, false, 1.0f},  {false, true, false, 32.0f},
        {true, true, false, 33.0f},  {false, false, true, 64.0f}, {true, true, true, 97.0f},
    };
    for (const auto &c : cases)
        EXPECT_EQ(r_pass_flags(c.fullbright, c.msaa, c.refraction), c.value);
}

TEST_F(Passes, MaterialDrawMergesBrickRunsOrDrawsASortedDrawWhole)
{
    r_chunk_slot_t &slot = add_slot(2000000, -3, 0);
    r_chunk_draw_t d = {};
    d.vertex_buffer = fake(7);
    d.index_buffer = fake(8);
    // Bricks 0, 1 and 3 visible with brick 2 empty: one run 0..3; bricks 4
    // on invisible and not empty; brick 9 visible again.
    const uint32_t sizes[64] = {3, 6, 0, 9, 3, 3, 3, 3, 3, 12};
    // Running sum of the sizes: bricks 0 to 4 start at 0, 3, 9, 9 and 18, brick 9 starts at 33,
    // and the total is 45. Equal offsets for bricks 2 and 3 are what makes brick 2 empty.
    uint32_t at = 0;
    for (int b = 0; b < 64; b++) {
        d.brick_offsets[b] = at;
        at += sizes[b];
    }
    d.brick_offsets[64] = at;
    d.index_count = at;
    // Brick 2 has no bit set, yet it must not split the run, because it has no indices to leave
    // out.
    slot.visible_bricks = 0x1 | 0x2 | 0x8 | (1ull << 9);
    uint8_t push[128] = {};
    r_scene_pass_t pass = {};
    pass.push = push;
    pass.flags = 33.0f;
    // Far from the origin: the chunk corner minus the eye must keep its fraction.
    pass.camera[0] = 2000000.0 * 64.0 + 0.375;
    // The corner is at -192 and the eye at -202.5, so 10.5 is pushed. On x, floats near 128000000
    // are 8 apart, so the 0.375 survives only if the subtraction is done in doubles.
    pass.camera[1] = -3.0 * 64.0 - 10.5;
    pass.camera[2] = 1.0;
    r_scene_stats_t *stats = r_scene_stats_get();
    *stats = {};
    _chunk_material_draw(&pass, &slot, &d);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[0].kind, 'U');
    EXPECT_FLOAT_EQ(g_calls[0].origin[0], -0.375f);
    EXPECT_FLOAT_EQ(g_calls[0].origin[1], 10.5f);
    EXPECT_FLOAT_EQ(g_calls[0].origin[2], -1.0f);
    EXPECT_EQ(g_calls[0].flags, 33.0f);
    EXPECT_EQ(g_calls[1].kind, 'B');
    EXPECT_EQ(g_calls[1].a, fake(7));
    EXPECT_EQ(g_calls[1].b, fake(8));
    EXPECT_EQ(g_calls[2].kind, 'D');
    EXPECT_EQ(g_calls[2].first, 0u);
    // Bricks 0 to 3 end at offset 18, so one draw covers them. Brick 9 adds 12 indices from 33,
    // and (18 + 12) / 3 gives the 10 triangles counted below.
    EXPECT_EQ(g_calls[2].count, 18u);
    EXPECT_EQ(g_calls[3].first, 33u);
    EXPECT_EQ(g_calls[3].count, 12u);
    EXPECT_EQ(stats->draw_calls, 2u);
    EXPECT_EQ(stats->triangles, 10u);

    g_calls.clear();
    // Sorting mixes the triangles of all bricks, so the brick offsets no longer mark anything and
    // the draw must go out whole, all 45 indices, even with bricks hidden.
    d.sorted = 1;
    _chunk_material_draw(&pass, &slot, &d);
    ASSERT_EQ(count_kind('D'), 1u);
    EXPECT_EQ(g_calls.back().first, 0u);
    EXPECT_EQ(g_calls.back().count, at);
    EXPECT_EQ(stats->draw_calls, 3u);
}

TEST_F(Passes, WireframeOnlyOnTheDefaultMaterial)
{
    // A second opaque material is the default, so "first" and "default" differ.
    g_materials.default_material = M_LEAVES;
    for (int i = 0; i < 2; i++) {
        r_chunk_slot_t &s = add_slot(i, 0, 0);
        s.visible_bricks = 1;
        s.draws[M_STONE] = draw_of(1, false, 0x1000 + 16 * i);
        s.draws[M_LEAVES] = draw_of(1, false, 0x2000 + 16 * i);
    }
    uint8_t push[128] = {};
    r_scene_pass_t pass = {};
    pass.push = push;
    pass.wireframe = fake(0x999);
    r_scene_opaque_draw(&pass);
    std::vector<void *> bound;
    for (const call_t &c : g_calls)
        if (c.kind == 'P')
            bound.push_back(c.a);
    // Two slots with two materials give four draws but only two binds: the pass goes material by
    // material and binds each pipeline once.
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_EQ(bound[0], pipeline_of(M_STONE));
    EXPECT_EQ(bound[1], fake(0x999));
    EXPECT_EQ(count_kind('D'), 4u);
    // Translucent materials are not part of the opaque pass at all.
    for (const call_t &c : g_calls)
        EXPECT_NE(c.a, pipeline_of(M_WATER));
}

TEST_F(Passes, ResortBudgetIsEightDrawsAFrame)
{
    // Twelve translucent draws near the camera: four slots, three materials each.
    for (int i = 0; i < 4; i++) {
        r_chunk_slot_t &s = add_slot(i % 2, 0, -(i / 2));
        s.visible_bricks = 1;
        for (uint32_t m : {M_WATER, M_GLASS, M_STEAM})
            s.draws[m] = draw_of(4, true, 0x1000 * (i + 1) + 16 * m);
    }
    const double camera[3] = {10.0, 5.0, 3.0};
    const int32_t chunk[3] = {0, 0, 0};
    // The budget counts draws, not slots. Of the twelve, eight are sorted in the first call and
    // the other four in the second, and the third finds nothing left to do.
    EXPECT_EQ(r_scene_resort(camera, chunk, R_RESORT_BUDGET), 8u);
    EXPECT_EQ(r_scene_resort(camera, chunk, R_RESORT_BUDGET), 4u);
    EXPECT_EQ(r_scene_resort(camera, chunk, R_RESORT_BUDGET), 0u);
    for (const auto &s : g_test_slots)
        for (uint32_t m : {M_WATER, M_GLASS, M_STEAM})
            EXPECT_EQ(s.draws[m].sorted, 1);
    // A move under a quarter block keeps every order; a quarter re-sorts.
    const double near_move[3] = {10.24, 5.0, 3.0}, quarter[3] = {10.25, 5.0, 3.0};
    EXPECT_EQ(r_scene_resort(near_move, chunk, R_RESORT_BUDGET), 0u);
    EXPECT_EQ(r_scene_resort(quarter, chunk, R_RESORT_BUDGET), 8u);
}

TEST_F(Passes, ResortUploadsFarthestFirstAndFreesTheOldBufferLater)
{
    r_chunk_slot_t &s = add_slot(-1, 2, 0);
    // The triangles sit in brick 0, yet only brick 5 is marked visible. The sort still happens, so
    // it does not ask whether the draw's own bricks are visible.
    s.visible_bricks = 1ull << 5;
    s.draws[M_GLASS] = draw_of(5, true, 0x500);
    // Eye at chunk-local (10, 0, 0): triangle 0 (centroid x 0) is farthest.
    const double camera[3] = {-64.0 + 10.0, 128.0, 0.0};
    const int32_t chunk[3] = {-1, 2, 0};
    ASSERT_EQ(r_scene_resort(camera, chunk, 1), 1u);
    ASSERT_EQ(g_uploads.size(), 1u);
    const std::vector<uint32_t> expect = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(g_uploads[0], expect);
    // From the other side the order turns round.
    const double other[3] = {-64.0 - 10.0, 128.0, 0.0};
    // Seen from local x = -10 the centroids 0 to 4 are 10 to 14 away, so triangle 4 with the
    // indices 12, 13, 14 now comes first.
    ASSERT_EQ(r_scene_resort(other, chunk, 1), 1u);
    const std::vector<uint32_t> turned = {12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2};
    EXPECT_EQ(g_uploads[1], turned);
    // Each upload queued the buffer it replaced, never the new one.
    std::vector<void *> freed;
    for (const call_t &c : g_calls)
        if (c.kind == 'F')
            freed.push_back(c.a);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], fake(0x501));
    // The second sort frees the buffer uploaded by the first, 0x10001. Freeing 0x10002 instead
    // would release the one the draw now uses.
    EXPECT_EQ(freed[1], fake(0x10001));
    EXPECT_EQ(s.draws[M_GLASS].index_buffer, fake(0x10002));
    // The stored eye is relative to the chunk's corner: -74 - (-64) = -10.
    EXPECT_FLOAT_EQ(s.draws[M_GLASS].sort_eye[0], -10.0f);
    EXPECT_GE(r_draw_sort_scratch_capacity(), 5u);
    // The scratch memory is shared between sorts and kept after them, so it has to be freed
    // explicitly; its capacity then reads 0.
    r_draw_sort_scratch_free();
    EXPECT_EQ(r_draw_sort_scratch_capacity(), 0u);
}

TEST_F(Passes, ResortStopsForTheFrameWhenAnUploadFails)
{
    r_chunk_slot_t &s = add_slot(0, 0, 0);
    s.visible_bricks = 1;
    s.draws[M_WATER] = draw_of(3, true, 0x600);
    s.draws[M_GLASS] = draw_of(3, true, 0x700);
    const double camera[3] = {1.0, 1.0, 1.0};
    const int32_t chunk[3] = {0, 0, 0};
    // A failed upload must leave the draw as it was: still unsorted, with its old index buffer
    // 0x601 and nothing queued for freeing, so that it can be drawn now and sorted in a later
    // frame.
    g_upload_fails = true;
    EXPECT_EQ(r_scene_resort(camera, chunk, R_RESORT_BUDGET), 0u);
    EXPECT_EQ(s.draws[M_WATER].sorted, 0);
    EXPECT_EQ(s.draws[M_WATER].index_buffer, fake(0x601));
    EXPECT_EQ(count_kind('F'), 0u);
    g_upload_fails = false;
    // Both draws are still due, so once uploads work again one call sorts the two of them.
    EXPECT_EQ(r_scene_resort(camera, chunk, R_RESORT_BUDGET), 2u);
}

TEST_F(Passes, ResortReachIsTwoChunksWhateverTheRadius)
{
    // Translucent draws straight ahead at 1, 2 and 3 chunks.
    for (int32_t dz : {-1, -2, -3}) {
        r_chunk_slot_t &s = add_slot(0, 0, dz);
        s.draws[M_STONE] = draw_of(1, false, 0x3000 - 0x100 * dz);
        s.draws[M_GLASS] = draw_of(2, true, 0x4000 - 0x100 * dz);
    }
    struct {
        int64_t render_distance;
        bool sorted[3]; // at 1, 2, 3 chunks
    } cases[] = {{2, {true, true, false}}, {1, {true, false, false}}};
    for (const auto &c : cases) {
        config_int_set("graphics.render_distance", c.render_distance);
        // The camera does not move between the cases, so a draw still marked as sorted would be
        // left alone and the second case would only see the results of the first.
        for (auto &s : g_test_slots)
            s.draws[M_GLASS].sorted = 0;
        frame();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(g_test_slots[i].draws[M_GLASS].sorted, c.sorted[i] ? 1 : 0)
                << "radius " << c.render_distance << " at " << i + 1;
    }
}

TEST_F(Passes, OpaqueNearestFirstTranslucentFarthestFirstWithTheirFlags)
{
    config_bool_set("graphics.fullbright", true);
    config_int_set("graphics.msaa", 2);
    // The first pass of a two-sample session draws into the scene target;
    // the flag value is the same wherever the pass records.
    ASSERT_EQ(r_msaa_latch(&vk), 2);
    // Added in neither near nor far order, so both expected orders can come only from sorting and
    // not from the order of the slots.
    for (int32_t dz : {-2, 0, -1}) {
        r_chunk_slot_t &s = add_slot(0, 0, dz);
        s.draws[M_STONE] = draw_of(1, false, 0x3000 - 0x100 * dz);
        s.draws[M_WATER] = draw_of(1, false, 0x5000 - 0x100 * dz);
    }
    g_r_scene.frame = 1;
    // Tells the pass that the scene target is being drawn into; a multisampled session draws no
    // world without it.
    g_r_scene.target_in_use = 1;
    float aspect = 1.0f, fov = 1.0f;
    r_view_params(&aspect, &fov);
    r_render_scene_opaque((VkCommandBuffer)fake(0xc0), aspect, fov);
    float flags = 0.0f;
    // The opaque pass keeps its flags for the frame and the translucent pass relies on them. Here
    // they are 1 + 32 = 33, for fullbright and multisampling.
    ASSERT_TRUE(r_scene_opaque_done(&flags));
    EXPECT_EQ(flags, 33.0f);
    r_render_scene_translucent((VkCommandBuffer)fake(0xc0), aspect, fov);

    // Chunk origins minus the camera: z 0 - 32, -64 - 32, -128 - 32.
    const std::vector<float> near_first = {-32.0f, -96.0f, -160.0f};
    const std::vector<float> far_first = {-160.0f, -96.0f, -32.0f};
    EXPECT_EQ(pushed_z_after(pipeline_of(M_STONE)), near_first);
    EXPECT_EQ(pushed_z_after(pipeline_of(M_WATER)), far_first);
    size_t pushes = 0;
    for (const call_t &c : g_calls)
        if (c.kind == 'U') {
            EXPECT_EQ(c.flags, 33.0f);
            pushes++;
        }
    // Three slots with a stone and a water draw each make six pushes, one for every draw.
    EXPECT_EQ(pushes, 6u);
    EXPECT_EQ(r_scene_stats_get()->draw_calls, 6u);
    // Set 0 is bound once in each pass.
    EXPECT_EQ(count_kind('S'), 2u);
}

TEST_F(Passes, MultisampledSessionWithoutTheSceneTargetDrawsNoWorld)
{
    r_chunk_slot_t &s = add_slot(0, 0, -1);
    s.draws[M_STONE] = draw_of(1, false, 0x3000);
    config_int_set("graphics.msaa", 4);
    ASSERT_EQ(r_msaa_latch(&vk), 4);
    frame();
    // The hook still sets the viewport before it gives up on the world, so exactly one call of
    // that kind is expected and no bind or draw.
    EXPECT_EQ(count_kind('V'), 1u);
    EXPECT_EQ(count_kind('P'), 0u);
    EXPECT_EQ(count_kind('D'), 0u);
    float flags = 0.0f;
    EXPECT_FALSE(r_scene_opaque_done(&flags));
    // Single-sampled, the hook draws the scene itself.
    r_msaa_reset();
    g_calls.clear();
    frame();
    EXPECT_EQ(count_kind('D'), 1u);
    EXPECT_TRUE(r_scene_opaque_done(&flags));
    // Without a session it records nothing at all.
    g_calls.clear();
    g_renderer.session_running.store(0);
    r_world_draw(nullptr, (VkCommandBuffer)fake(0xc0), nullptr);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Passes, WithoutTheOpaquePipelineTheTranslucentPassDrawsNothing)
{
    r_chunk_slot_t &s = add_slot(0, 0, -1);
    s.draws[M_STONE] = draw_of(1, false, 0x3000);
    s.draws[M_GLASS] = draw_of(2, true, 0x4000);
    frame();
    EXPECT_EQ(count_kind('D'), 2u);
    // Stone is the default material, so without its pipeline the opaque pass does not complete.
    // The translucent pass then skips the frame too, although the glass still has a pipeline of
    // its own.
    g_materials.materials[M_STONE].pipeline = nullptr;
    g_calls.clear();
    frame();
    EXPECT_EQ(count_kind('D'), 0u);
    EXPECT_EQ(count_kind('L'), 0u);
    float flags = 0.0f;
    EXPECT_FALSE(r_scene_opaque_done(&flags));
}

TEST_F(Passes, LiquidsPassDrawsOnlyLiquidsAndLeavesTheStatistics)
{
    for (int32_t dz : {-1, -2}) {
        r_chunk_slot_t &s = add_slot(0, 0, dz);
        s.draws[M_STONE] = draw_of(1, false, 0x3000 - 0x100 * dz);
        s.draws[M_WATER] = draw_of(2, false, 0x5000 - 0x100 * dz);
        s.draws[M_STEAM] = draw_of(2, false, 0x6000 - 0x100 * dz);
    }
    // Before an opaque pass of the frame there is nothing to draw.
    r_scene_liquids_draw((VkCommandBuffer)fake(0xc0));
    EXPECT_TRUE(g_calls.empty());
    frame();
    r_scene_stats_t before = *r_scene_stats_get();
    // Two slots with stone, water and steam each give six draws in the normal frame.
    EXPECT_EQ(before.draw_calls, 6u);
    g_calls.clear();
    r_scene_liquids_draw((VkCommandBuffer)fake(0xc0));
    EXPECT_EQ(count_kind('P'), 0u); // the reflection pass has its own pipeline bound
    // Only the water of the two slots is drawn. Steam is translucent as well, but its phase is
    // gas, so it must stay out of the reflection.
    EXPECT_EQ(count_kind('D'), 2u);
    for (const call_t &c : g_calls)
        if (c.kind == 'B') {
            EXPECT_TRUE(c.a == fake(0x5100) || c.a == fake(0x5200));
        }
    // This pass draws the same water a second time; counting it would inflate the frame's
    // statistics.
    EXPECT_EQ(r_scene_stats_get()->draw_calls, before.draw_calls);
    EXPECT_EQ(r_scene_stats_get()->triangles, before.triangles);
}

TEST(SkyPush, BasisTangentsAndTheNonPositiveAspect)
{
    r_camera_t cam;
    r_camera_look_set(&cam, 0.0f, 0.0f);
    const float sun[3] = {0.0f, 1.0f, 0.0f}, colour[3] = {1.0f, 0.9f, 0.8f}, air[3] = {0.3f, 0.5f, 0.9f};
    const r_sky_atmos_t atmos = {0.25f, 1.0f, 0.5f, 0.125f};
    struct {
        // The vertical angle is a right angle, so tan(45 degrees) = 1 and the horizontal tangent
        // equals the aspect. An aspect of 0 or below is treated as 1.
        float aspect, tan_x;
    } cases[] = {{2.0f, 2.0f}, {0.0f, 1.0f}, {-1.0f, 1.0f}};
    for (const auto &c : cases) {
        r_sky_push_t p;
        r_sky_push_fill(&p, &cam, c.aspect, 1.5707964f, sun, colour, 0.4f, atmos, air, -0.05f, 0.3f, 0.7f);
        EXPECT_NEAR(p.tan_half_y, 1.0f, 1e-6);
        EXPECT_NEAR(p.tan_half_x, c.tan_x, 1e-6) << c.aspect;
        // With both look angles at 0 the camera faces -z, with +x to the right and +y up. The
        // frame tests depend on the same direction.
        EXPECT_NEAR(p.forward[2], -1.0f, 1e-6);
        EXPECT_NEAR(p.right[0], 1.0f, 1e-6);
        EXPECT_NEAR(p.up[1], 1.0f, 1e-6);
        EXPECT_EQ(p.horizon_cut, -0.05f);
        EXPECT_EQ(p.fog, 0.3f);
        EXPECT_EQ(p.twilight, 0.4f);
        EXPECT_EQ(p.atmos[3], 0.125f);
        EXPECT_EQ(p.atmosphere_color[2], 0.9f);
        EXPECT_EQ(p.under_cloud, 0.7f);
    }
}

// Vulkan writes depth only while the depth test is enabled. A pass that writes without testing
// therefore turns the test on with ALWAYS, and only testing without writing really compares.
TEST(FullscreenDesc, DepthStateFollowsTestAndWrite)
{
    struct {
        uint8_t test, write;
        uint8_t enabled, writes;
        uint32_t compare;
    } cases[] = {
        {1, 1, 1, 1, VK_COMPARE_OP_ALWAYS},
        {0, 0, 0, 0, VK_COMPARE_OP_ALWAYS},
        {1, 0, 1, 0, VK_COMPARE_OP_LESS_OR_EQUAL},
        {0, 1, 1, 1, VK_COMPARE_OP_ALWAYS},
    };
    for (const auto &c : cases) {
        VkPipelineColorBlendAttachmentState blend;
        r_pipeline_desc_t d;
        r_fullscreen_desc_of(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, c.test, c.write,
                             VK_FORMAT_B8G8R8A8_UNORM, 4, VK_FORMAT_D32_SFLOAT, &blend, &d);
        EXPECT_EQ(d.depth_test, c.enabled) << int(c.test) << int(c.write);
        EXPECT_EQ(d.depth_write, c.writes);
        EXPECT_EQ(d.depth_compare, c.compare);
        EXPECT_EQ(d.samples, 4u);
        EXPECT_EQ(d.vertex_input, nullptr);
        // The description only points to the caller's blend state, so that variable has to live
        // until the pipeline has been made from it.
        EXPECT_EQ(d.blend, &blend);
        EXPECT_EQ(blend.blendEnable, VK_TRUE);
        EXPECT_EQ(blend.srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
        EXPECT_EQ(blend.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    }
}

// Mode 1 adds the source to the target and mode 2 lays a premultiplied source over it. Any other
// number, even 255, turns blending off.
TEST(PostDesc, BlendModesKeepTheTargetsAlpha)
{
    struct {
        uint32_t mode;
        VkBool32 on;
        VkBlendFactor dst;
    } cases[] = {
        {0, VK_FALSE, VK_BLEND_FACTOR_ZERO},
        {1, VK_TRUE, VK_BLEND_FACTOR_ONE},
        {2, VK_TRUE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {3, VK_FALSE, VK_BLEND_FACTOR_ZERO},
        {255, VK_FALSE, VK_BLEND_FACTOR_ZERO},
    };
    for (const auto &c : cases) {
        VkPipelineColorBlendAttachmentState s;
        r_pipeline_desc_t d;
        r_post_desc_of(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_FORMAT_R16G16B16A16_SFLOAT, 0, c.mode, 1,
                       &s, &d);
        EXPECT_EQ(s.blendEnable, c.on) << c.mode;
        if (c.on) {
            EXPECT_EQ(s.srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
            EXPECT_EQ(s.dstColorBlendFactor, c.dst);
        }
        // With blending on, alpha becomes source * 0 + target * 1, so the target's own alpha
        // survives while the colour changes.
        EXPECT_EQ(s.srcAlphaBlendFactor, VK_BLEND_FACTOR_ZERO);
        EXPECT_EQ(s.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
        EXPECT_EQ(s.colorWriteMask, 0xfu);
        EXPECT_EQ(d.depth_test, 0);
        EXPECT_EQ(d.depth_write, 0);
        EXPECT_EQ(d.depth_compare, (uint32_t)VK_COMPARE_OP_ALWAYS);
        // Format 0 is VK_FORMAT_UNDEFINED: these passes have no depth attachment, so testing and
        // writing must be off as well.
        EXPECT_EQ(d.depth_format, 0u);
        EXPECT_EQ(d.cull_mode, (uint32_t)VK_CULL_MODE_NONE);
    }
}

TEST(PostBarrier, ColourCoversEveryLayerDepthOne)
{
    VkImage image = (VkImage)fake(0x77);
    VkImageMemoryBarrier2 c = r_post_barrier_of(image, VK_IMAGE_ASPECT_COLOR_BIT, VK_REMAINING_ARRAY_LAYERS,
                                                VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    EXPECT_EQ(c.image, image);
    EXPECT_EQ(c.subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);
    EXPECT_EQ(c.subresourceRange.levelCount, 1u);
    // No queue family ownership is transferred; the barrier only orders the accesses and changes
    // the layout.
    EXPECT_EQ(c.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(c.dstAccessMask, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    EXPECT_EQ(c.newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    VkRenderingAttachmentInfo keep = r_post_attachment_of(VK_NULL_HANDLE, true);
    VkRenderingAttachmentInfo overwrite = r_post_attachment_of(VK_NULL_HANDLE, false);
    EXPECT_EQ(keep.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
    // The old contents may be dropped only if the pass covers every pixel; a pass that blends over
    // them has to ask for LOAD.
    EXPECT_EQ(overwrite.loadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    EXPECT_EQ(overwrite.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
    EXPECT_EQ(overwrite.imageLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

TEST_F(Passes, CullingStepAnswersWhetherALiquidShows)
{
    float aspect = 1.0f, fov = 1.0f;
    r_view_params(&aspect, &fov);
    r_chunk_slot_t &ahead = add_slot(0, 0, -1);
    ahead.draws[M_STONE] = draw_of(1, false, 0x3000);
    // The camera stands in chunk 0 and looks along -z, so a chunk at z = 2 lies behind it and must
    // end up with no visible bricks.
    r_chunk_slot_t &behind = add_slot(0, 0, 2);
    behind.draws[M_WATER] = draw_of(1, false, 0x5000);
    // Water only behind the camera: nothing liquid in view.
    g_r_scene.frame = 1;
    EXPECT_FALSE(r_render_scene_cull(aspect, fov));
    // Read through the vector, because adding the second slot may have moved the first and left
    // its reference dangling.
    EXPECT_NE(g_test_slots[0].visible_bricks, 0u);
    EXPECT_EQ(g_test_slots[1].visible_bricks, 0u);
    g_test_slots[0].draws[M_WATER] = draw_of(1, false, 0x5100);
    g_r_scene.frame = 2;
    EXPECT_TRUE(r_render_scene_cull(aspect, fov));
    // A liquid of the opaque variant is no liquid surface.
    g_materials.materials[M_WATER].variant = 0;
    g_r_scene.frame = 3;
    EXPECT_FALSE(r_render_scene_cull(aspect, fov));
}

TEST_F(Passes, OpaquePassCullsOnlyWhenTheFrameWasNotCulled)
{
    float aspect = 1.0f, fov = 1.0f;
    r_view_params(&aspect, &fov);
    r_chunk_slot_t &s = add_slot(0, 0, -1);
    s.draws[M_STONE] = draw_of(1, false, 0x3000);
    g_r_scene.frame = 7;
    r_render_scene_cull(aspect, fov);
    // What the pre-pass culled stands for the rest of its frame.
    g_test_slots[0].visible_bricks = 0;
    // The frame number is still 7, so the pass must keep the mask cleared above. If it culled
    // again, the chunk ahead would be visible and drawn.
    r_render_scene_opaque((VkCommandBuffer)fake(0xc0), aspect, fov);
    EXPECT_EQ(count_kind('D'), 0u);
    // A new number makes the earlier culling stale. The pass then culls by itself, finds the chunk
    // again and draws it once.
    g_r_scene.frame = 8;
    r_render_scene_opaque((VkCommandBuffer)fake(0xc0), aspect, fov);
    EXPECT_EQ(count_kind('D'), 1u);
}
