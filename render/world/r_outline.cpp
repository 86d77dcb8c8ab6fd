// Outlines: the box push block, the aimed-block and multiblock outlines and
// the chunk and brick borders (see r_outline.h).
#include "render/world/r_outline.h"

#include <cmath>
#include <cstring>

#include "client/control/lookat.h"
#include "client/control/use.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/session/client_network.h"
#include "client/world/multiblock_mirror.h"
#include "content/multiblocks.h"
#include "engine/config.h"
#include "render/world/r_pipeline.h"
#include "render/world/renderer.h"

// Turns the aimed block, its multiblock and the camera's chunk into line boxes, each drawn with
// one push block and one draw call. The box builders work on plain data and give world corners in
// double; r_selection_box_draw subtracts the camera last. Both pass functions test their pipeline
// and config switch, bind the pipeline and hand the boxes to _routline_boxes_draw, which relies on
// that binding. The claimed-cell buffer and the border array are static scratch, refilled before
// they are used.
const float k_outline_primary[4] = {0.15f, 0.85f, 0.25f, 0.55f};
const float k_outline_no_primary[4] = {0.85f, 0.15f, 0.12f, 0.55f};
const float k_outline_multiblock[4] = {1.0f, 0.62f, 0.15f, 0.7f};
const float k_border_own_chunk[4] = {1.0f, 0.9f, 0.15f, 0.9f};
const float k_border_chunk[4] = {1.0f, 0.2f, 0.2f, 0.55f};
const float k_border_brick[4] = {0.25f, 0.5f, 1.0f, 0.4f};

// Member cells of the aimed multiblock.
static multiblock_cell_t s_claims[R_OUTLINE_CLAIMS_MAX];

static vk_context_t *_routline_vk(void)
{
    if (g_renderer.vk)
        return g_renderer.vk;
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

static void _routline_camera(double out[3])
{
    out[0] = g_renderer.camera.x;
    out[1] = g_renderer.camera.y;
    out[2] = g_renderer.camera.z;
}

// Makes cubes only: one size goes to all three axes. A multiblock's box can have unequal sides, so
// r_selection_boxes fills that one by hand.
static void _routline_box_set(r_outline_box_t *b, const double corner[3], float margin, float size, const float c[4],
                              float width)
{
    memcpy(b->corner, corner, sizeof b->corner);
    b->margin = margin;
    b->size[0] = b->size[1] = b->size[2] = size;
    memcpy(b->colour, c, sizeof b->colour);
    b->width = width;
}

void r_box_push_fill(r_box_push_t *out, const float view_projection[16], const double corner[3],
                     const double camera[3], float margin, const float size[3], const float colour[4], float width,
                     uint32_t swapchain_width, uint32_t swapchain_height)
{
    // Also clears zero0 and zero1, which no later line writes, so no stack garbage is pushed.
    memset(out, 0, sizeof *out);
    memcpy(out->view_projection, view_projection, sizeof out->view_projection);
    for (int i = 0; i < 3; i++) {
        // Subtracting before the cast keeps precision far from the origin: near 1,000,000 a float
        // moves in steps of 0.0625, so casting first would make the outline jitter against its
        // block.
        out->corner[i] = (float)(corner[i] - camera[i]);
        out->size[i] = size[i];
    }
    out->margin = margin;
    memcpy(out->colour, colour, sizeof out->colour);
    out->width = width;
    out->swapchain_width = (float)swapchain_width;
    out->swapchain_height = (float)swapchain_height;
}

void r_selection_box_draw(VkCommandBuffer cmd, const void *view_projection, const double corner[3], float margin,
                          const float size[3], const float colour[4], float width)
{
    VkPipelineLayout layout = r_selection_layout_get();
    vk_context_t *vk = _routline_vk();
    if (!cmd || !layout || !vk || !view_projection)
        return;
    double camera[3];
    _routline_camera(camera);
    r_box_push_t push;
    r_box_push_fill(&push, (const float *)view_projection, corner, camera, margin, size, colour, width, vk->width,
                    vk->height);
    // The stage flags must name both stages of the layout's push range. The block takes 128 bytes,
    // the least push space Vulkan guarantees, so a further field would need a check of the device
    // limit.
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push,
                       &push);
    vkCmdDraw(cmd, R_BOX_VERTICES, 1, 0, 0);
}

void r_multiblock_box(const int32_t master[3], const multiblock_cell_t *cells, uint32_t count, double corner[3],
                      float size[3])
{
    // Starting from the master makes a null or empty cell list give the master's own 1 x 1 x 1
    // box.
    int32_t lo[3] = {master[0], master[1], master[2]}, hi[3] = {master[0], master[1], master[2]};
    for (uint32_t i = 0; cells && i < count; i++) {
        const int32_t p[3] = {cells[i].x, cells[i].y, cells[i].z};
        for (int a = 0; a < 3; a++) {
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
        }
    }
    for (int a = 0; a < 3; a++) {
        corner[a] = (double)lo[a];
        // Both ends are cells inside the box, hence the + 1: lo 3 and hi 5 give a size of 3. The
        // 64-bit subtraction cannot overflow even with cells at opposite ends of the int32 range.
        size[a] = (float)((int64_t)hi[a] - lo[a] + 1);
    }
}

uint32_t r_selection_boxes(const int32_t cell[3], bool has_primary, float width, const int32_t *multiblock_master,
                           const multiblock_cell_t *cells, uint32_t count, r_outline_box_t out[2])
{
    // Widths under 0.5 are raised to 0.5; a NaN fails the comparison and becomes 0.5 too.
    float w = width > 0.5f ? width : 0.5f;
    const double corner[3] = {(double)cell[0], (double)cell[1], (double)cell[2]};
    _routline_box_set(&out[0], corner, 0.0025f, 1.0f, has_primary ? k_outline_primary : k_outline_no_primary, w);
    if (!multiblock_master)
        return 1;
    r_outline_box_t &mb = out[1];
    r_multiblock_box(multiblock_master, cells, count, mb.corner, mb.size);
    // Larger than the cell box's 0.0025, so the two boxes stay apart where the aimed cell lies on
    // the multiblock's edge.
    mb.margin = 0.006f;
    memcpy(mb.colour, k_outline_multiblock, sizeof mb.colour);
    mb.width = w;
    return 2;
}

uint32_t r_chunk_border_boxes(const int32_t camera_chunk[3], r_outline_box_t out[R_CHUNK_BORDER_BOXES])
{
    uint32_t n = 0;
    for (int32_t dy = -1; dy <= 1; dy++)
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dx = -1; dx <= 1; dx++) {
                bool own = !dx && !dy && !dz;
                // Converting before adding dx avoids integer overflow at the coordinate limits.
                // Camera chunk -1 with dx -1 gives a corner at -128.
                const double corner[3] = {((double)camera_chunk[0] + dx) * 64.0, ((double)camera_chunk[1] + dy) * 64.0,
                                          ((double)camera_chunk[2] + dz) * 64.0};
                _routline_box_set(&out[n++], corner, 0.0f, 64.0f, own ? k_border_own_chunk : k_border_chunk,
                                  own ? 2.5f : 1.5f);
            }
    // A chunk of 64 blocks holds 4 bricks of 16 along an axis. These boxes follow the 27 chunk
    // boxes: by 1, bz 2, bx 3 lands at index 27 + 16 + 8 + 3 = 54.
    for (int32_t by = 0; by < 4; by++)
        for (int32_t bz = 0; bz < 4; bz++)
            for (int32_t bx = 0; bx < 4; bx++) {
                const double corner[3] = {(double)camera_chunk[0] * 64.0 + bx * 16.0,
                                          (double)camera_chunk[1] * 64.0 + by * 16.0,
                                          (double)camera_chunk[2] * 64.0 + bz * 16.0};
                _routline_box_set(&out[n++], corner, 0.0f, 16.0f, k_border_brick, 1.0f);
            }
    return n;
}

static void _routline_boxes_draw(VkCommandBuffer cmd, const float view_proj[16], const r_outline_box_t *boxes,
                                 uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        r_selection_box_draw(cmd, view_proj, boxes[i].corner, boxes[i].margin, boxes[i].size, boxes[i].colour,
                             boxes[i].width);
}

void r_selection_outlines_draw(VkCommandBuffer cmd, const float view_proj[16])
{
    VkPipeline pipeline = r_selection_pipeline_get(true);
    if (!cmd || !pipeline || !config_bool_get("graphics.selection_outline"))
        return;
    lookat_block_event_t target;
    if (!lookat_current_get(&target))
        return;
    const int32_t cell[3] = {target.x, target.y, target.z};
    client_network_t *net = client_network_get();
    client_multiblock_t record = {};
    // Stays null outside a multiblock, which makes r_selection_boxes stop after the cell's box;
    // cells left in s_claims by an earlier call are then not read.
    const int32_t *master = nullptr;
    int32_t master_cell[3];
    uint32_t claimed = 0;
    if (net && client_network_multiblock_get(net, cell[0], cell[1], cell[2], &record)) {
        master_cell[0] = record.master_x;
        master_cell[1] = record.master_y;
        master_cell[2] = record.master_z;
        master = master_cell;
        claimed = multiblocks_cells_get(record.pattern, record.rotation, record.master_x, record.master_y,
                                        record.master_z, s_claims, R_OUTLINE_CLAIMS_MAX);
    }
    r_outline_box_t boxes[2];
    uint32_t n = r_selection_boxes(cell, r_use_has_primary(), (float)config_float_get("graphics.selection_outline_width"),
                                   master, s_claims, claimed, boxes);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    _routline_boxes_draw(cmd, view_proj, boxes, n);
}

void r_chunk_borders_draw(VkCommandBuffer cmd, const float view_proj[16])
{
    // Borders show through the terrain: the selection pipeline without depth test.
    VkPipeline pipeline = r_selection_pipeline_get(false);
    if (!cmd || !pipeline || !config_bool_get("graphics.chunk_borders"))
        return;
    // A plain cast would round toward zero: x = -10 lies in chunk -1, but casting -10 / 64 gives
    // 0.
    const int32_t chunk[3] = {(int32_t)std::floor((double)g_renderer.camera.x / 64.0),
                              (int32_t)std::floor((double)g_renderer.camera.y / 64.0),
                              (int32_t)std::floor((double)g_renderer.camera.z / 64.0)};
    // All 91 entries are rewritten on each call, so nothing carries over; static storage keeps
    // nearly 6 KB off the stack.
    static r_outline_box_t boxes[R_CHUNK_BORDER_BOXES];
    uint32_t n = r_chunk_border_boxes(chunk, boxes);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    _routline_boxes_draw(cmd, view_proj, boxes, n);
}
