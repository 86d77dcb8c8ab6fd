// Scene culling of the near chunks.
#include "render/world/r_cull.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine/str.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

// Half the diagonal of a 64-block chunk, so a sphere of this radius around the centre touches all
// eight corners.
#define CHUNK_SPHERE 55.425625f // 32 sqrt 3
// The same for a 16-block brick; a chunk holds 4 x 4 x 4 of them.
#define BRICK_SPHERE 13.856406f // 8 sqrt 3
#define CAVE_N_MAX 5
// Grid side in bricks: 20 at radius 2, so 8000 bricks in all and an index fits the 16-bit queue.
#define CAVE_B_MAX (4 * CAVE_N_MAX)
// One bit for each of the six faces; returned whenever the flood cannot decide anything.
#define CAVE_ALL_OPEN 63

// Reads the matrix as column-major and adds or subtracts its rows, so that a point is inside a
// plane when the plane's value is not negative. Planes 0 to 3 bound x and y by -w and w, planes 4
// and 5 bound z by 0 and w.
void r_frustum_extract(const float m[16], r_frustum_t *out)
{
    // Row r of the matrix.
    auto row = [m](int r, int c) { return m[4 * c + r]; };
    for (int p = 0; p < 6; p++) {
        float *pl = out->planes[p];
        for (int c = 0; c < 4; c++) {
            float w = row(3, c);
            switch (p) {
            case 0: pl[c] = w + row(0, c); break;
            case 1: pl[c] = w - row(0, c); break;
            case 2: pl[c] = w + row(1, c); break;
            case 3: pl[c] = w - row(1, c); break;
            case 4: pl[c] = row(2, c); break;
            default: pl[c] = w - row(2, c); break;
            }
        }
        // Unit normals turn plane values into distances in blocks, which the sphere test needs to
        // compare them with a radius. A plane without a normal stays unscaled instead of dividing
        // by zero.
        float len = std::sqrt(pl[0] * pl[0] + pl[1] * pl[1] + pl[2] * pl[2]);
        if (len > 0.0f)
            for (int c = 0; c < 4; c++)
                pl[c] /= len;
    }
}

// True only when the sphere lies wholly behind one plane. A sphere near a frustum corner can be
// outside and still pass, so the test may keep too much but does not drop what is in view.
bool r_frustum_sphere_out(const r_frustum_t *f, float x, float y, float z, float radius)
{
    for (const auto &p : f->planes)
        if (p[0] * x + p[1] * y + p[2] * z + p[3] < -radius)
            return true;
    return false;
}

// Tests the chunk's own sphere first, so a chunk out of view costs one test instead of 65. The
// result has one bit for each brick whose sphere passes.
uint64_t r_chunk_brick_mask(const r_frustum_t *f, const int32_t pos[3])
{
    const float ox = (float)pos[0] * 64.0f, oy = (float)pos[1] * 64.0f, oz = (float)pos[2] * 64.0f;
    if (r_frustum_sphere_out(f, ox + 32.0f, oy + 32.0f, oz + 32.0f, CHUNK_SPHERE))
        return 0;
    uint64_t mask = 0;
    for (int by = 0; by < 4; by++)
        for (int bz = 0; bz < 4; bz++)
            for (int bx = 0; bx < 4; bx++)
                if (!r_frustum_sphere_out(f, ox + (float)bx * 16.0f + 8.0f, oy + (float)by * 16.0f + 8.0f,
                                          oz + (float)bz * 16.0f + 8.0f, BRICK_SPHERE))
                    mask |= r_brick_bit(bx, by, bz);
    return mask;
}

// Joins neighbouring visible bricks into one indexed draw, relying on ascending offsets where
// brick i covers offsets i to i + 1. Either counter may be NULL.
void r_brick_ranges_draw(void *cmd, const r_chunk_draw_t *draw, uint64_t mask, uint32_t *draw_calls,
                         uint64_t *triangles)
{
    const r_near_ops_t *ops = r_near_ops_get();
    bool open = false;
    uint32_t start = 0, end = 0;
    auto close = [&]() {
        if (!open)
            return;
        ops->draw_indexed(cmd, end - start, start);
        if (draw_calls)
            (*draw_calls)++;
        if (triangles)
            *triangles += (end - start) / 3;
        open = false;
    };
    for (int i = 0; i < 64; i++) {
        uint32_t a = draw->brick_offsets[i], b = draw->brick_offsets[i + 1];
        // An empty brick does not end a run, even when masked out. With offsets 0, 36, 36, 72 and
        // bricks 0 and 2 visible, one draw of 72 indices (24 triangles) covers both.
        if (a == b)
            continue;
        if (mask >> i & 1) {
            if (!open) {
                open = true;
                start = a;
            }
            end = b;
        } else {
            close();
        }
    }
    close();
}

// Larger keys sort first, so the farthest chunk leads. The key is read from the first bytes of
// each entry, so the distance must stay the first member of r_draw_order_t.
int _draw_sort_cmp(const void *a, const void *b)
{
    float ka, kb;
    memcpy(&ka, a, sizeof ka);
    memcpy(&kb, b, sizeof kb);
    return kb > ka ? 1 : kb < ka ? -1 : 0;
}

namespace {
struct cull_state_t {
    r_frustum_t frustum;
    uint8_t frustum_valid;
    std::vector<r_draw_order_t> order;
    uint32_t order_count; // slot count the order was built for
    int32_t order_generation;
    float order_camera[3];
    uint32_t valid; // entries of the order in use, 0 = none
    uint32_t slot_count;
    uint64_t frame;
    r_scene_stats_t stats;
};

// The flood's fixed work area, sized for radius 2.
struct cave_t {
    // Slot index for each chunk of the grid, -1 where no slot covers it.
    int32_t slot[CAVE_N_MAX * CAVE_N_MAX * CAVE_N_MAX];
    // Bricks the flood entered, in the same bit order as visible_bricks so the two can be ANDed.
    uint64_t reached[CAVE_N_MAX * CAVE_N_MAX * CAVE_N_MAX];
    uint8_t flags[CAVE_B_MAX * CAVE_B_MAX * CAVE_B_MAX]; // bit k entered through face k, bit 6 queued
    uint16_t queue[CAVE_B_MAX * CAVE_B_MAX * CAVE_B_MAX];
};
} // namespace

static cull_state_t g_cull;
static cave_t g_cave;

// Rounds towards minus infinity where plain division rounds to zero: block -1 belongs to chunk -1,
// not chunk 0.
static int32_t _floor_div(int32_t a, int32_t b)
{
    int32_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Rebuilds the far-to-near order only when the slot count, the generation or the camera calls for
// it; otherwise the previous order stays in use.
static void _order_update(const r_cull_view_t *v, r_chunk_slot_t *slots, uint32_t count)
{
    g_cull.slot_count = count;
    if (count == 0) {
        g_cull.valid = 0;
        return;
    }
    // Measured from the camera of the last rebuild, not of the last frame, so slow movement adds
    // up until it reaches 4 blocks (16 squared).
    float dx = v->camera[0] - g_cull.order_camera[0], dy = v->camera[1] - g_cull.order_camera[1],
          dz = v->camera[2] - g_cull.order_camera[2];
    bool stale = g_cull.valid == 0 || count != g_cull.order_count || v->generation != g_cull.order_generation ||
                 dx * dx + dy * dy + dz * dz >= 16.0f;
    if (!stale)
        return;
    if (g_cull.order.size() < count) {
        try {
            g_cull.order.resize(count);
        } catch (const std::bad_alloc &) {
            // With no valid entries the order getter returns NULL, and the next call counts as
            // stale and tries again.
            g_cull.valid = 0;
            return;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        float cx = (float)slots[i].x * 64.0f + 32.0f - v->camera[0];
        float cy = (float)slots[i].y * 64.0f + 32.0f - v->camera[1];
        float cz = (float)slots[i].z * 64.0f + 32.0f - v->camera[2];
        g_cull.order[i] = {cx * cx + cy * cy + cz * cz, i};
    }
    core_sort(g_cull.order.data(), count, sizeof(r_draw_order_t), _draw_sort_cmp);
    g_cull.order_count = count;
    g_cull.order_generation = v->generation;
    memcpy(g_cull.order_camera, v->camera, sizeof g_cull.order_camera);
    g_cull.valid = count;
}

// Flood from the camera's brick; returns the open sides.
static uint8_t _cave_flood(const r_cull_view_t *v, r_chunk_slot_t *slots, uint32_t count)
{
    const int32_t R = v->radius < 1 ? 1 : v->radius > 2 ? 2 : v->radius;
    const int32_t N = 2 * R + 1, B = 4 * N;
    int32_t base[3], cam[3];
    for (int a = 0; a < 3; a++) {
        base[a] = v->camera_chunk[a] - R;
        // Camera brick relative to the grid's low corner. At x = 130 in chunk 2 with radius 2,
        // base is 0 and the brick is 8, the first of the middle chunk. A camera outside the grid
        // leaves the frustum result untouched.
        cam[a] = (int32_t)std::floor(v->camera[a] * 0.0625f) - 4 * base[a];
        if (cam[a] < 0 || cam[a] >= B)
            return CAVE_ALL_OPEN;
    }
    // From inside a fully opaque cell the links say nothing useful about what is in view, so the
    // flood is skipped and no brick is removed.
    if (v->store) {
        int32_t cell[3];
        for (int a = 0; a < 3; a++)
            cell[a] = (int32_t)std::floor(v->camera[a]);
        chunk_t *chunk = chunk_store_get(v->store, _floor_div(cell[0], 64), _floor_div(cell[1], 64),
                                         _floor_div(cell[2], 64));
        if (chunk && r_cell_full_opaque(chunk, cell[0] & 63, cell[1] & 63, cell[2] & 63))
            return CAVE_ALL_OPEN;
    }
    const int32_t chunks = N * N * N, bricks = B * B * B;
    for (int32_t i = 0; i < chunks; i++) {
        g_cave.slot[i] = -1;
        g_cave.reached[i] = 0;
    }
    memset(g_cave.flags, 0, (size_t)bricks);
    for (uint32_t i = 0; i < count; i++) {
        int32_t gx = slots[i].x - base[0], gy = slots[i].y - base[1], gz = slots[i].z - base[2];
        if (gx >= 0 && gx < N && gy >= 0 && gy < N && gz >= 0 && gz < N)
            g_cave.slot[gx + N * (gz + N * gy)] = (int32_t)i;
    }
    auto brick_index = [B](const int32_t g[3]) { return g[0] + B * (g[2] + B * g[1]); };
    auto chunk_of = [N](const int32_t g[3]) { return (g[0] >> 2) + N * ((g[2] >> 2) + N * (g[1] >> 2)); };
    auto bit_of = [](const int32_t g[3]) { return r_brick_bit(g[0] & 3, g[1] & 3, g[2] & 3); };

    // Head and tail only count up and are wrapped on access. The queued bit keeps a brick from
    // being in the queue twice, so the ring cannot overflow.
    uint32_t head = 0, tail = 0;
    const uint32_t cap = (uint32_t)bricks;
    int32_t start = brick_index(cam);
    g_cave.reached[chunk_of(cam)] |= bit_of(cam);
    // All six entry bits and the queued bit are set, so the flood never re-enters the camera's
    // brick.
    g_cave.flags[start] = 0x7f;
    g_cave.queue[tail++ % cap] = (uint16_t)start;
    uint8_t open = 0;
    const r_frustum_t *f = &g_cull.frustum;
    while (head != tail) {
        int32_t u = g_cave.queue[head++ % cap];
        // Cleared before the brick is handled, so a later entry through another face can queue it
        // again and open further exits.
        g_cave.flags[u] &= (uint8_t)~0x40;
        int32_t g[3] = {u % B, u / (B * B), (u / B) % B};
        int32_t si = g_cave.slot[chunk_of(g)];
        // Fifteen bits, one for each pair of faces. A chunk that is missing or not meshed lets
        // everything through, so it hides nothing behind it.
        uint32_t links = 0x7fff;
        if (si >= 0 && slots[si].meshed)
            links = slots[si].brick_links[(g[0] & 3) + 4 * (g[2] & 3) + 16 * (g[1] & 3)];
        bool at_camera = u == start;
        for (uint32_t k = 0; k < 6; k++) {
            int32_t axis = (int32_t)k >> 1;
            bool positive = k & 1;
            // Steps lead only away from the camera on each axis, since a line of sight never turns
            // back.
            if (!positive && g[axis] > cam[axis])
                continue;
            if (positive && g[axis] < cam[axis])
                continue;
            // The camera may be anywhere in its brick, so that brick is left through every face
            // without asking the links.
            if (!at_camera) {
                bool through = false;
                for (uint32_t l = 0; l < 6 && !through; l++) {
                    if (l == k || !(g_cave.flags[u] >> l & 1))
                        continue;
                    // Index of the unordered face pair: faces 1 and 3 give 1 * 10 / 2 + 1 = bit 6,
                    // and the last pair, 4 and 5, gives bit 14.
                    uint32_t lo = l < k ? l : k, hi = l < k ? k : l;
                    through = links >> (lo * (11 - lo) / 2 + (hi - lo - 1)) & 1;
                }
                if (!through)
                    continue;
            }
            int32_t n[3] = {g[0], g[1], g[2]};
            n[axis] += positive ? 1 : -1;
            // Leaving the grid marks that side as open, so it can be seen through from the camera.
            if (n[axis] < 0 || n[axis] >= B) {
                open |= (uint8_t)(1u << k);
                continue;
            }
            int32_t nc = chunk_of(n);
            bool visible;
            // These masks still hold the plain frustum result here; they are narrowed only after
            // the loop. Without a slot the brick's sphere is tested directly, so the flood can
            // cross chunks that are absent.
            if (g_cave.slot[nc] >= 0) {
                visible = slots[g_cave.slot[nc]].visible_bricks & bit_of(n);
            } else {
                float wx = (float)(n[0] + 4 * base[0]) * 16.0f + 8.0f;
                float wy = (float)(n[1] + 4 * base[1]) * 16.0f + 8.0f;
                float wz = (float)(n[2] + 4 * base[2]) * 16.0f + 8.0f;
                visible = !r_frustum_sphere_out(f, wx, wy, wz, BRICK_SPHERE);
            }
            if (!visible)
                continue;
            int32_t ni = brick_index(n);
            // Leaving through face k enters the neighbour through the opposite one, which differs
            // in the lowest bit: out by 1 is in by 0.
            uint8_t entry = (uint8_t)(1u << (k ^ 1));
            if (g_cave.flags[ni] & entry)
                continue;
            g_cave.flags[ni] |= entry;
            g_cave.reached[nc] |= bit_of(n);
            if (!(g_cave.flags[ni] & 0x40)) {
                g_cave.flags[ni] |= 0x40;
                g_cave.queue[tail++ % cap] = (uint16_t)ni;
            }
        }
    }
    uint32_t removed = 0;
    for (int32_t i = 0; i < chunks; i++) {
        if (g_cave.slot[i] < 0)
            continue;
        // Keeps a brick only if it is both in the frustum and reached.
        r_chunk_slot_t &s = slots[g_cave.slot[i]];
        removed += (uint32_t)__builtin_popcountll(s.visible_bricks & ~g_cave.reached[i]);
        s.visible_bricks &= g_cave.reached[i];
    }
    g_cull.stats.removed = removed;
    return open;
}

// Fills visible_bricks of every slot from the frustum, lets the flood narrow them, then counts
// what is left. Returns whether any listed liquid material may be on screen. The getters below
// report the state this call leaves behind.
bool r_scene_cull(const r_cull_view_t *v, uint8_t *open_sides)
{
    g_cull.frame = v->frame;
    r_frustum_extract(v->view_proj, &g_cull.frustum);
    g_cull.frustum_valid = 1;
    uint32_t count = 0;
    r_chunk_slot_t *slots = r_near_ops_get()->slots_get(&count);
    if (!slots)
        count = 0;
    _order_update(v, slots, count);

    g_cull.stats = {};
    const int32_t R = v->radius < 1 ? 1 : v->radius > 2 ? 2 : v->radius; // the flood's grid holds 2
    for (uint32_t i = 0; i < count; i++) {
        r_chunk_slot_t &s = slots[i];
        // Distance in chunks along the longest axis, so the near area is a cube; slots beyond it
        // get an empty mask.
        int32_t d = std::abs(s.x - v->camera_chunk[0]);
        d = std::max(d, std::abs(s.y - v->camera_chunk[1]));
        d = std::max(d, std::abs(s.z - v->camera_chunk[2]));
        const int32_t pos[3] = {s.x, s.y, s.z};
        s.visible_bricks = d > R ? 0 : r_chunk_brick_mask(&g_cull.frustum, pos);
    }
    uint8_t open = v->cave_off ? CAVE_ALL_OPEN : _cave_flood(v, slots, count);
    if (open_sides)
        *open_sides = open;

    for (uint32_t i = 0; i < count; i++)
        if (slots[i].visible_bricks) {
            g_cull.stats.chunks++;
            g_cull.stats.bricks += (uint32_t)__builtin_popcountll(slots[i].visible_bricks);
        }

    for (uint32_t li = 0; li < v->liquid_count; li++) {
        uint32_t m = v->liquid_materials[li];
        if (m >= R_MATERIALS_MAX)
            continue;
        if (v->lod_material_drawn && v->lod_material_drawn(m))
            return true;
        for (uint32_t i = 0; i < count; i++) {
            const r_chunk_draw_t &d = slots[i].draws[m];
            if (!slots[i].visible_bricks || !d.index_count)
                continue;
            // A material's indices alone are not enough: some must belong to a brick that survived
            // the culling.
            for (int b = 0; b < 64; b++)
                if ((slots[i].visible_bricks >> b & 1) && d.brick_offsets[b] != d.brick_offsets[b + 1])
                    return true;
        }
    }
    return false;
}

// NULL before the first cull and after a reset.
const r_frustum_t *r_cull_frustum_get(void)
{
    return g_cull.frustum_valid ? &g_cull.frustum : nullptr;
}

// Entries run from far to near and carry slot indices. The pointer holds until a later cull
// rebuilds the order or a reset frees it.
const r_draw_order_t *r_cull_order_get(uint32_t *valid)
{
    *valid = g_cull.valid;
    return g_cull.valid ? g_cull.order.data() : nullptr;
}

uint64_t r_cull_frame_get(void)
{
    return g_cull.frame;
}

// Writable, but the next cull clears it.
r_scene_stats_t *r_scene_stats_get(void)
{
    return &g_cull.stats;
}

void r_cull_reset(void)
{
    g_cull.frustum_valid = 0;
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<r_draw_order_t>().swap(g_cull.order);
    g_cull.order_count = 0;
    g_cull.valid = 0;
    g_cull.slot_count = 0;
}
