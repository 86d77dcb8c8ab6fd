// Far-terrain drawing: the per-frame choice of the far-terrain slots in view,
// sorted far to near into one bucket per render material, the bucket draws
// the scene passes call with that material's pipeline bound, the camera's far
// plane and the floor the sky's horizon cut uses. Main thread.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/config.h"
#include "render/world/r_lod.h"

// Narrows the slots down to the ones worth drawing and turns them into push constants and indexed
// draws. r_lod_draw_prepare fills order, then items, and leaves in starts the range of items that
// belongs to a material; the opaque and translucent calls replay that range. Items name slots by
// number and hold no buffers of their own, so the slot list must stay unchanged between the
// prepare and the last draw that follows it. Everything passes through g_r_lod, including the
// camera position that the draws subtract.
#define _R_LOD_DRAW_FLAG_SYNTHETIC 2u
#define _R_LOD_DRAW_LEVEL_MASK 0x1Cu

// With every start at zero, each bucket begins where it ends, so an early return in
// r_lod_draw_prepare leaves nothing to draw.
static void _rlod_draw_clear(void)
{
    r_lod_state_t &s = g_r_lod;
    s.floor_valid = 0;
    memset(s.starts, 0, sizeof s.starts);
    s.order_count = 0;
}

float rl_draw_flags(const r_lod_slot_t *slot, float flags, bool tint_heightmap, bool tint_level)
{
    // The bits travel as a whole number inside a float. With flags 1, a synthetic slot showing
    // level 3 and both tints on, the result is 1 | 2 | (3 << 2) = 15. The mask keeps levels up to
    // 7 out of higher bits.
    uint32_t f = (uint32_t)(int32_t)flags;
    if (slot->synthetic && tint_heightmap)
        f |= _R_LOD_DRAW_FLAG_SYNTHETIC;
    if (tint_level)
        f |= ((uint32_t)slot->shown << 2) & _R_LOD_DRAW_LEVEL_MASK;
    return (float)(int32_t)f;
}

void r_lod_draw_prepare(const float view_proj[16], const float camera[3], const int32_t cc[3], int32_t a,
                        uint8_t open_sides)
{
    r_lod_state_t &s = g_r_lod;
    _rlod_draw_clear();
    if (camera)
        s.camera[0] = camera[0], s.camera[1] = camera[1], s.camera[2] = camera[2];
    if (!s.active.load() || s.distance <= 0 || !view_proj || !camera || !cc)
        return;
    r_frustum_extract(view_proj, &s.frustum);
    s.tint_heightmap = config_bool_get("graphics.lod_heightmap_tint") ? 1 : 0;
    s.tint_level = config_bool_get("graphics.lod_level_tint") ? 1 : 0;
    size_t n = s.slots.size();
    // Sized for the worst case of R_LOD_DRAWS_MAX draws per slot. When memory runs out the lists
    // keep their earlier size, and room below limits the frame to the slots that fit both.
    try {
        if (s.order.size() < n)
            s.order.resize(n);
        if (s.items.size() < n * R_LOD_DRAWS_MAX)
            s.items.resize(n * R_LOD_DRAWS_MAX);
    } catch (...) {
    }
    size_t room = std::min(s.order.size(), s.items.size() / R_LOD_DRAWS_MAX);
    uint8_t (*near_ready)(const int32_t *) = rl_ops()->near_ready;
    for (uint32_t i = 0; i < n; i++) {
        r_lod_slot_t &sl = s.slots[i];
        sl.visible = 0;
        if (!sl.shown || !sl.draw_count || !sl.wanted)
            continue;
        // Taken before the distance, side and frustum tests, so the floor does not jump as the
        // camera turns. A slot at y = -2 gives -128.
        float bottom = (float)sl.y * 64.0f;
        if (!s.floor_valid || bottom < s.floor_y)
            s.floor_y = bottom, s.floor_valid = 1;
        int32_t dx = sl.x - cc[0], dy = sl.y - cc[1], dz = sl.z - cc[2];
        int32_t u = std::max(std::max(std::abs(dx), std::abs(dy)), std::abs(dz));
        int32_t pos[3] = {sl.x, sl.y, sl.z};
        // Up to distance a the slot gives way once near_ready answers nonzero; without that
        // function it stays.
        if (u <= a && near_ready && near_ready(pos))
            continue;
        // One bit for each side of the box of radius a, 63 meaning all six are open. A slot beyond
        // several sides needs just one of them open: with a = 8, dx = 10 and dz = -9 the bits are
        // 2 | 16, and open_sides = 2 keeps it. Inside the box bits is 0 and the test does not
        // apply.
        if (open_sides != 63) {
            uint8_t bits = (uint8_t)((dx < -a ? 1 : 0) | (dx > a ? 2 : 0) | (dy < -a ? 4 : 0) | (dy > a ? 8 : 0) |
                                     (dz < -a ? 16 : 0) | (dz > a ? 32 : 0));
            if (bits && !(bits & open_sides))
                continue;
        }
        float c[3] = {((float)sl.x + 0.5f) * 64.0f, ((float)sl.y + 0.5f) * 64.0f, ((float)sl.z + 0.5f) * 64.0f};
        if (r_frustum_sphere_out(&s.frustum, c[0], c[1], c[2], R_LOD_CHUNK_RADIUS))
            continue;
        if (s.order_count >= room)
            continue;
        float ex = c[0] - camera[0], ey = c[1] - camera[1], ez = c[2] - camera[2];
        sl.visible = 1;
        sl.dist2 = ex * ex + ey * ey + ez * ez;
        s.order[s.order_count++] = i;
    }
    // Slot numbers break ties, so slots at equal distance do not swap places between frames. The
    // vector may be longer than this frame's count, hence the explicit end.
    std::sort(s.order.begin(), s.order.begin() + s.order_count, [&](uint32_t l, uint32_t r) {
        float dl = s.slots[l].dist2, dr = s.slots[r].dist2;
        return dl != dr ? dl > dr : l < r;
    });
    // Counting sort: one pass counts, a running sum gives the starts, a second
    // pass places each draw, so a bucket keeps the far-to-near order.
    uint32_t counts[R_LOD_BUCKETS] = {};
    for (uint32_t i = 0; i < s.order_count; i++) {
        const r_lod_slot_t &sl = s.slots[s.order[i]];
        for (uint32_t d = 0; d < sl.draw_count; d++)
            if (sl.draws[d].bucket < R_LOD_BUCKETS)
                counts[sl.draws[d].bucket]++;
    }
    // Counts of 2, 0 and 3 give starts 0, 2, 2 and 5. The copy in next advances while draws are
    // placed, and starts stays intact for the scene passes.
    uint32_t total = 0, next[R_LOD_BUCKETS];
    for (uint32_t b = 0; b < R_LOD_BUCKETS; b++) {
        s.starts[b] = total;
        next[b] = total;
        total += counts[b];
    }
    // The extra entry is the end of the last bucket, which lets readers use starts[material + 1]
    // without a special case.
    s.starts[R_LOD_BUCKETS] = total;
    for (uint32_t i = 0; i < s.order_count; i++) {
        const r_lod_slot_t &sl = s.slots[s.order[i]];
        for (uint32_t d = 0; d < sl.draw_count; d++) {
            uint16_t b = sl.draws[d].bucket;
            // Has to skip the same draws as the counting pass, or a bucket would run into its
            // neighbour.
            if (b < R_LOD_BUCKETS)
                s.items[next[b]++] = {s.order[i], (uint8_t)d};
        }
    }
}

// Leaves the floor as it was, so r_lod_floor_y_get can still answer while nothing is drawn.
void r_lod_draw_hide(void)
{
    r_lod_state_t &s = g_r_lod;
    memset(s.starts, 0, sizeof s.starts);
    s.order_count = 0;
    for (r_lod_slot_t &sl : s.slots)
        sl.visible = 0;
}

static bool _rlod_draw_ready(uint32_t material)
{
    const r_lod_state_t &s = g_r_lod;
    return s.active.load() && s.distance > 0 && !s.items.empty() && material < R_LOD_BUCKETS;
}

bool r_lod_material_drawn(uint32_t material)
{
    return _rlod_draw_ready(material) && g_r_lod.starts[material + 1] > g_r_lod.starts[material];
}

static void _rlod_bucket_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push,
                              float flags)
{
    r_lod_state_t &s = g_r_lod;
    if (!_rlod_draw_ready(material) || !push)
        return;
    // push must point to at least 128 bytes. The 16 at offset 64 are replaced for each draw and
    // the rest is passed on unchanged.
    uint8_t block[128];
    memcpy(block, push, sizeof block);
    for (uint32_t i = s.starts[material]; i < s.starts[material + 1]; i++) {
        const r_lod_bucket_item_t &item = s.items[i];
        const r_lod_slot_t &sl = s.slots[item.slot];
        const r_lod_draw_t &d = sl.draws[item.draw];
        // Subtracting in double and narrowing afterwards means that rounding hits the small
        // camera-relative result, not the large world position.
        float origin[4] = {(float)((double)sl.x * 64.0 - (double)s.camera[0]),
                           (float)((double)sl.y * 64.0 - (double)s.camera[1]),
                           (float)((double)sl.z * 64.0 - (double)s.camera[2]),
                           rl_draw_flags(&sl, flags, s.tint_heightmap, s.tint_level)};
        memcpy(block + 64, origin, sizeof origin);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof block,
                           block);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &d.vertex_buffer, &offset);
        vkCmdBindIndexBuffer(cmd, d.index_buffer, 0, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(cmd, d.index_count, 1, 0, 0, 0);
    }
}

void r_lod_opaque_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push, float flags)
{
    _rlod_bucket_draw(cmd, layout, material, push, flags);
}

// Blending needs far surfaces first, which the bucket order already provides from slot to slot.
void r_lod_translucent_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push,
                            float flags)
{
    _rlod_bucket_draw(cmd, layout, material, push, flags);
}

float r_lod_far_plane(void)
{
    if (!g_r_lod.active.load())
        return 0.0f;
    int64_t d = config_int_get("graphics.lod_distance");
    if (d <= 0)
        return 0.0f;
    // Two chunks beyond the clamped distance: a setting of 10 gives 768, and 64 or more gives
    // 4224.
    return (float)((std::min<int64_t>(d, R_LOD_DISTANCE_MAX) + 2) * 64);
}

bool r_lod_floor_y_get(float *out)
{
    if (!out || !g_r_lod.active.load() || !g_r_lod.floor_valid)
        return false;
    *out = g_r_lod.floor_y;
    return true;
}

void rl_draw_state_free(void)
{
    r_lod_state_t &s = g_r_lod;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<uint32_t>().swap(s.order);
    std::vector<r_lod_bucket_item_t>().swap(s.items);
    _rlod_draw_clear();
    s.camera[0] = s.camera[1] = s.camera[2] = 0.0f;
    s.tint_heightmap = s.tint_level = 0;
}
