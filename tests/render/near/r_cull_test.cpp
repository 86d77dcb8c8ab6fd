// Scene culling: the frustum and its sphere test, the drawing of visible
// brick ranges, the cave flood over slots with real connectivity masks, the
// distance order's rebuild and the liquid answer; slots and draw calls go
// through in-memory near ops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "render/mesh/mesher.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"

namespace {

// A right-handed view looking from eye along dir (unit, not vertical) with
// world up, times a Vulkan perspective (clip y down, depth 0..1), column-major.
void view_proj(const float eye[3], const float dir[3], float fov, float aspect, float out[16])
{
    const float n = 0.1f, f = 2048.0f;
    float fw[3] = {dir[0], dir[1], dir[2]};
    // Reduced cross product of forward and (0, 1, 0), so the right vector has no y. For dir (0, 0,
    // -1) it is (1, 0, 0). A vertical dir makes rl zero and the division below invalid.
    float r[3] = {-fw[2], 0.0f, fw[0]}; // forward x up
    float rl = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= rl, r[2] /= rl;
    float u[3] = {r[1] * fw[2] - r[2] * fw[1], r[2] * fw[0] - r[0] * fw[2], r[0] * fw[1] - r[1] * fw[0]};
    float view[16] = {};
    for (int c = 0; c < 3; c++) {
        view[4 * c + 0] = r[c];
        view[4 * c + 1] = u[c];
        view[4 * c + 2] = -fw[c];
    }
    // Moves the eye to the view origin by subtracting its projection on each axis. The third axis
    // is -fw, which is why view[14] has no minus sign.
    view[12] = -(r[0] * eye[0] + r[1] * eye[1] + r[2] * eye[2]);
    view[13] = -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2]);
    view[14] = fw[0] * eye[0] + fw[1] * eye[1] + fw[2] * eye[2];
    view[15] = 1.0f;
    float t = std::tan(fov / 2.0f);
    float proj[16] = {};
    proj[0] = 1.0f / (t * aspect);
    proj[5] = -1.0f / t;
    // Depth is 0 at the near plane and 1 at the far one: at view z = -n the numerator cancels to
    // 0, at z = -f it equals f and w is f too.
    proj[10] = f / (n - f);
    proj[11] = -1.0f;
    proj[14] = n * f / (n - f);
    for (int c = 0; c < 4; c++)
        for (int rr = 0; rr < 4; rr++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++)
                s += proj[4 * k + rr] * view[4 * c + k];
            out[4 * c + rr] = s;
        }
}

TEST(Frustum, SpheresAgainstTheSixPlanes)
{
    // With a 90 degree field and aspect 1, t is 1 and the side planes are |x| = -z, so the cases
    // below can be worked out by hand.
    const float eye[3] = {0, 0, 0}, dir[3] = {0, 0, -1};
    float m[16];
    view_proj(eye, dir, 1.5707964f, 1.0f, m);
    r_frustum_t f;
    r_frustum_extract(m, &f);
    // A plane's dot product is a distance in world units only while its normal has length 1; the
    // sphere test compares that distance with a radius.
    for (const auto &p : f.planes) {
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0f, 1e-5f);
    }
    struct sphere_case_t {
        const char *name;
        float x, y, z, r;
        bool out;
    };
    // The distance to the right plane is (x + z) / sqrt 2. At x 20, z -10 that is 7.1, more than
    // the radius 1, so out; at x 10.5 it is 0.35, so the sphere still touches. The near plane lies
    // at z = -0.1, 2.1 from the centre at z 2, within its radius of 3.
    const sphere_case_t cases[] = {
        {"ahead", 0, 0, -10, 1, false},
        {"behind", 0, 0, 10, 1, true},
        {"behind but reaching past the near plane", 0, 0, 2, 3, false},
        {"right of the 45 degree side", 20, 0, -10, 1, true},
        {"touching the right side", 10.5f, 0, -10, 1, false},
        {"above", 0, 30, -10, 1, true},
        {"below", 0, -30, -10, 1, true},
        {"beyond the far plane", 0, 0, -2100, 1, true},
        {"inside the far plane", 0, 0, -2000, 1, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(r_frustum_sphere_out(&f, c.x, c.y, c.z, c.r), c.out) << c.name;
    }
}

struct call_t {
    uint32_t count, first;
};
std::vector<call_t> g_calls;
std::vector<r_chunk_slot_t> g_slots;
// Stamp of the slot table, copied into each view. It is not reset between tests; a test that
// changes the slots between two culls raises it before building the next view.
int32_t g_generation;

void record_draw(void *, uint32_t count, uint32_t first)
{
    g_calls.push_back({count, first});
}
// The result points into g_slots, so the next add may invalidate it. A null result stands for a
// chunk that is not loaded.
r_chunk_slot_t *find_slot(const int32_t pos[3])
{
    for (auto &s : g_slots)
        if (s.x == pos[0] && s.y == pos[1] && s.z == pos[2])
            return &s;
    return nullptr;
}
r_chunk_slot_t *all_slots(uint32_t *count)
{
    *count = (uint32_t)g_slots.size();
    return g_slots.data();
}

class Cull : public testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_slots.clear();
        const r_near_ops_t ops = {find_slot, all_slots, record_draw, nullptr};
        r_near_ops_set(&ops);
        r_cull_reset();
    }
    void TearDown() override
    {
        r_near_ops_set(nullptr);
        r_cull_reset();
        g_slots.clear();
    }
    // Every brick of draw d holds 6 indices, except those of empty.
    static void fill_draw(r_chunk_draw_t &d, uint64_t empty)
    {
        // Brick i owns the indices from brick_offsets[i] up to brick_offsets[i + 1]; an empty
        // brick repeats its offset. With only brick 2 empty the offsets begin 0, 6, 12, 12, 18.
        // Entry 64 closes the last brick.
        uint32_t at = 0;
        for (int i = 0; i < 64; i++) {
            d.brick_offsets[i] = at;
            if (!(empty >> i & 1))
                at += 6;
        }
        d.brick_offsets[64] = at;
        d.index_count = at;
    }
    // The reference lasts only until the next add, since push_back may move the whole vector.
    static r_chunk_slot_t &add(int32_t x, int32_t y, int32_t z, bool meshed, uint16_t links)
    {
        r_chunk_slot_t s = {};
        s.x = x, s.y = y, s.z = z;
        s.idle = 1;
        s.meshed = meshed;
        // The same mask goes to all bricks of the chunk: 0 joins no pair of faces,
        // MESH_CONNECT_ALL joins them all.
        for (auto &l : s.brick_links)
            l = links;
        g_slots.push_back(s);
        return g_slots.back();
    }
    static void cube(int32_t r, bool meshed, uint16_t links)
    {
        for (int32_t y = -r; y <= r; y++)
            for (int32_t z = -r; z <= r; z++)
                for (int32_t x = -r; x <= r; x++)
                    add(x, y, z, meshed, links);
    }
    // Camera in chunk (0, 0, 0) at (32, 40, 32), looking along -z.
    static r_cull_view_t view(int32_t radius, bool cave_off, float dz = 0.0f)
    {
        // Zeroing leaves camera_chunk at (0, 0, 0), which matches the eye. With bricks of 16
        // units, (32, 40, 32) falls in brick (2, 2, 2).
        r_cull_view_t v = {};
        const float eye[3] = {32, 40, 32 + dz}, dir[3] = {0, 0, -1};
        view_proj(eye, dir, 1.5707964f, 16.0f / 9.0f, v.view_proj);
        memcpy(v.camera, eye, sizeof eye);
        v.radius = radius;
        v.cave_off = cave_off;
        v.frame = 1;
        v.generation = g_generation;
        return v;
    }
    // Uses the frustum held by the culler, so it must be called after r_scene_cull, not before.
    static uint64_t frustum_mask(int32_t x, int32_t y, int32_t z)
    {
        const int32_t pos[3] = {x, y, z};
        return r_chunk_brick_mask(r_cull_frustum_get(), pos);
    }
};

TEST_F(Cull, BrickRangesJoinAcrossEmptyBricks)
{
    struct range_case_t {
        const char *name;
        uint64_t empty, mask;
        std::vector<std::pair<uint32_t, uint32_t>> calls; // count, first
    };
    // Bits 0, 1 and 3.
    const uint64_t low4 = 0xb;
    // With 6 indices a brick, skipping an empty brick 2 leaves bricks 0, 1 and 3 adjacent in the
    // index buffer: one call of 18. If brick 2 has indices but is hidden, brick 3 starts at 18 and
    // needs its own call. The last brick starts at 63 * 6 = 378.
    const std::vector<range_case_t> cases = {
        {"0, 1, 3 visible, 2 empty", 1ull << 2, low4, {{18, 0}}},
        {"2 not empty breaks the run", 0, low4, {{12, 0}, {6, 18}}},
        {"nothing visible", 0, 0, {}},
        {"everything", 0, R_ALL_BRICKS, {{384, 0}}},
        {"last brick alone", 0, 1ull << 63, {{6, 378}}},
        {"all empty", R_ALL_BRICKS, R_ALL_BRICKS, {}},
    };
    for (const auto &c : cases) {
        g_calls.clear();
        r_chunk_draw_t d = {};
        fill_draw(d, c.empty);
        uint32_t calls = 0;
        uint64_t tris = 0;
        r_brick_ranges_draw(nullptr, &d, c.mask, &calls, &tris);
        ASSERT_EQ(g_calls.size(), c.calls.size()) << c.name;
        uint64_t want_tris = 0;
        for (size_t i = 0; i < c.calls.size(); i++) {
            EXPECT_EQ(g_calls[i].count, c.calls[i].first) << c.name;
            EXPECT_EQ(g_calls[i].first, c.calls[i].second) << c.name;
            want_tris += c.calls[i].first / 3;
        }
        EXPECT_EQ(calls, c.calls.size()) << c.name;
        EXPECT_EQ(tris, want_tris) << c.name;
    }
}

TEST_F(Cull, CaveCullingOffDrawsEveryFrustumBrickWithinTheRadius)
{
    // Closed masks would hide nearly everything if the flood ran, so full frustum masks show that
    // cave_off bypasses it.
    cube(1, true, 0);
    add(0, 0, -2, true, 0); // kept until eviction, never drawn
    r_cull_view_t v = view(1, true);
    uint8_t open = 0;
    r_scene_cull(&v, &open);
    // One bit for each of the six chunk faces.
    EXPECT_EQ(open, 63);
    uint32_t bricks = 0;
    for (const auto &s : g_slots) {
        uint64_t want = s.z == -2 ? 0 : frustum_mask(s.x, s.y, s.z);
        EXPECT_EQ(s.visible_bricks, want) << s.x << "," << s.y << "," << s.z;
        bricks += (uint32_t)__builtin_popcountll(want);
    }
    // Keeps the comparison from passing with an empty frustum, where all masks would be 0.
    EXPECT_GT(bricks, 0u);
    EXPECT_EQ(r_scene_stats_get()->bricks, bricks);
    EXPECT_EQ(r_scene_stats_get()->removed, 0u);
}

TEST_F(Cull, ClosedCaveHidesTheSurfaceBehindTheRock)
{
    cube(1, true, 0); // nothing connects through any brick
    r_cull_view_t v = view(1, false);
    // Starts nonzero so that the 0 expected below has to be written by the cull.
    uint8_t open = 99;
    r_scene_cull(&v, &open);
    EXPECT_EQ(open, 0);
    // Only the camera's brick (2, 2, 2) and its face neighbours stay.
    uint64_t around = r_brick_bit(2, 2, 2) | r_brick_bit(1, 2, 2) | r_brick_bit(3, 2, 2) | r_brick_bit(2, 1, 2) |
                      r_brick_bit(2, 3, 2) | r_brick_bit(2, 2, 1) | r_brick_bit(2, 2, 3);
    for (const auto &s : g_slots) {
        if (s.x == 0 && s.y == 0 && s.z == 0) {
            // Only a subset is required, because the frustum may drop some of these neighbours as
            // well, such as those behind the camera.
            EXPECT_EQ(s.visible_bricks & ~around, 0u);
        } else {
            EXPECT_EQ(s.visible_bricks, 0u) << s.x << "," << s.y << "," << s.z;
        }
    }
    // The chunk ahead has bricks inside the frustum, so its empty mask above comes from the flood
    // alone.
    EXPECT_NE(frustum_mask(0, 0, -1), 0u);
    EXPECT_GT(r_scene_stats_get()->removed, 0u);
}

TEST_F(Cull, UnmeshedSlotsCountAsOpen)
{
    cube(1, false, 0); // masks are ignored until a mesh is installed
    r_cull_view_t v = view(1, false);
    uint8_t open = 0;
    r_scene_cull(&v, &open);
    EXPECT_TRUE(open >> 4 & 1); // left through -z
    const r_chunk_slot_t *ahead = find_slot((const int32_t[3]){0, 0, -1});
    // These four bricks lie in a straight line ahead of the camera's brick; reaching the last one
    // takes a crossing of the whole unmeshed chunk.
    for (int z = 0; z < 4; z++) {
        EXPECT_TRUE(ahead->visible_bricks & r_brick_bit(2, 2, z)) << z;
    }
}

TEST_F(Cull, MissingChunksAreCrossedButClosedOnesAreNot)
{
    // Chunk (0, 0, -1) is left out at first, so the flood has to pass through a gap to reach the
    // far chunk. Brick (2, 2, 3) is the far chunk's brick on the side facing the camera.
    add(0, 0, 0, true, MESH_CONNECT_ALL);
    add(0, 0, -2, true, MESH_CONNECT_ALL);
    r_cull_view_t v = view(2, false);
    uint8_t open = 0;
    r_scene_cull(&v, &open);
    const int32_t far_pos[3] = {0, 0, -2};
    EXPECT_TRUE(find_slot(far_pos)->visible_bricks & r_brick_bit(2, 2, 3));

    add(0, 0, -1, true, 0);
    // The table has gained a slot, so the stamp must change, and the view is built again to pick
    // it up.
    g_generation++;
    v = view(2, false);
    r_scene_cull(&v, &open);
    EXPECT_EQ(find_slot(far_pos)->visible_bricks, 0u);
}

TEST_F(Cull, CameraOutsideTheGridSkipsTheFlood)
{
    cube(1, true, 0);
    r_cull_view_t v = view(1, false);
    // Only the chunk coordinate moves; eye and matrix stay, so the frustum still sees the cube.
    // The result matches cave culling switched off: all faces open and nothing removed.
    v.camera_chunk[2] = 5; // the grid no longer holds the camera
    uint8_t open = 0;
    r_scene_cull(&v, &open);
    EXPECT_EQ(open, 63);
    EXPECT_EQ(r_scene_stats_get()->removed, 0u);
}

TEST_F(Cull, DistanceOrderWaitsForFourUnits)
{
    cube(1, true, MESH_CONNECT_ALL);
    auto keys = []() {
        uint32_t valid = 0;
        const r_draw_order_t *o = r_cull_order_get(&valid);
        std::vector<float> k;
        // Only the first valid entries belong to the current order.
        for (uint32_t i = 0; i < valid; i++)
            k.push_back(o[i].key);
        return k;
    };
    r_cull_view_t v = view(1, false);
    r_scene_cull(&v, nullptr);
    std::vector<float> first = keys();
    ASSERT_EQ(first.size(), g_slots.size());
    for (size_t i = 1; i < first.size(); i++) {
        EXPECT_GE(first[i - 1], first[i]); // farthest first
    }
    // The distance counts from the last rebuild, here at offset 0: 3.9 keeps the old keys
    // unchanged, while exactly 4.0 already renews them.
    v = view(1, false, 3.9f);
    r_scene_cull(&v, nullptr);
    EXPECT_EQ(keys(), first);
    v = view(1, false, 4.0f);
    r_scene_cull(&v, nullptr);
    EXPECT_NE(keys(), first);
    // A changed slot table rebuilds at once.
    std::vector<float> moved = keys();
    g_generation++;
    // Only 0.5 from the rebuild at 4.0, so distance cannot trigger this one. The small move is
    // still needed, as the same eye would give equal keys even after a rebuild.
    v = view(1, false, 4.5f);
    r_scene_cull(&v, nullptr);
    EXPECT_NE(keys(), moved);
}

// Plays the far terrain's answer: it reports material 3, the first of the two liquids, as drawn.
bool lod_draws_3(uint32_t m)
{
    return m == 3;
}

TEST_F(Cull, LiquidAnswer)
{
    const uint32_t liquids[] = {3, 7};
    struct liquid_case_t {
        const char *name;
        bool lod;
        int in_brick; // the one brick with indices of material 7, -1 none
        bool want;    // it lies in chunk (0, 0, -1) ahead when wanted, else in (0, 0, 1) behind
    };
    // Bricks are numbered x + 4 * z + 16 * y. So 2 + 12 + 32 = 46 is brick (2, 2, 3), the near
    // side of the chunk ahead, and 34 is brick (2, 2, 0), the near side of the chunk behind.
    const liquid_case_t cases[] = {
        {"nothing", false, -1, false},
        {"only the far terrain", true, -1, true},
        {"a visible brick", false, 2 + 4 * 3 + 16 * 2, true},
        {"a brick behind the camera", false, 2 + 16 * 2, false},
    };
    for (const auto &c : cases) {
        g_slots.clear();
        g_generation++;
        add(0, 0, 0, true, MESH_CONNECT_ALL);
        add(0, 0, 1, true, MESH_CONNECT_ALL);
        // Taken after the last add of this case, so the reference stays valid while the draws are
        // filled in.
        r_chunk_slot_t &a = add(0, 0, -1, true, MESH_CONNECT_ALL);
        if (c.in_brick >= 0)
            fill_draw(a.draws[7], ~(1ull << c.in_brick));
        if (c.in_brick >= 0 && !c.want) {
            // Slot 1 is the chunk behind the camera. The draw moves there and is cleared ahead, so
            // the only liquid lies outside the view.
            g_slots[1].draws[7] = a.draws[7];
            a.draws[7] = {};
        }
        r_cull_view_t v = view(1, false);
        v.liquid_materials = liquids;
        v.liquid_count = 2;
        v.lod_material_drawn = c.lod ? lod_draws_3 : nullptr;
        EXPECT_EQ(r_scene_cull(&v, nullptr), c.want) << c.name;
    }
}

} // namespace
