// Block and item previews: see r_preview.h. The tables and the render budget
// are r_preview_cache.h's; this file records and owns the pictures.
#include "render/world/r_preview.h"

#include <cstring>
#include <initializer_list>

#include "client/control/ghost.h"
#include "client/graphics/imgui_layer.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/model_bake.h"
#include "render/world/msaa.h"
#include "render/world/r_frame.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_preview_cache.h"
#include "render/world/r_slots_gpu.h"

// Draws one baked model per picture into its own small image and hands the interface a texture id
// for it. A request finds its slot in one of three caches; an empty slot goes to _preview_render,
// which uploads a temporary mesh, submits one command buffer and registers the result. The slot
// ends ready, failed until the next reset, or untouched so that a later request tries again. All
// pictures share the depth and multisampled colour images in s_preview. An invalidation only
// raises a counter, and the next frame begin compares it and resets everything.
#define _R_PREVIEW_TAG "Renderer"
// Its geometry is used for a shaped preview when the asked shape is 0 or has no drawable model.
#define _R_PREVIEW_MATERIAL_MODEL "base:models/items/material"

// Handles that are freed together; null ones are skipped. It also serves as a typed wrapper around
// the untyped pointers of a slot, so pictures and shared attachments share one destroy path.
struct r_preview_attachment_t {
    VkImage image;
    VkImageView view;
    vk_allocation_t *memory;
};

static struct {
    // Indexed by block, by item, and by block and shape together.
    r_preview_cache_t block, item, strata;
    // Lets the reset, which takes no arguments, free the images; null again after a reset.
    vk_context_t *vk; // kept when the first picture is asked for
    // Made by the first render and reused by every picture, which works because all pictures have
    // the same size.
    r_preview_attachment_t depth, color; // colour only when multisampled
    // The count the shared attachments were made with, 0 after a reset; recording uses it to
    // choose between resolving and drawing directly.
    int32_t samples;
    model_baked_t material_geo;
    // Ready means the bake was tried, ok that it worked, so a failed bake is not repeated before a
    // reset.
    uint8_t material_geo_ready, material_geo_ok;
    // One budget for all three caches; a reset leaves it as it is.
    r_preview_budget_t budget;
} s_preview;

// Starts at 1 while the caches' stamps start at 0, so the first frame begin runs one reset and
// stamps them.
static uint32_t g_preview_generation = 1;

// The fixed camera: vertical field of view 0.5 rad, aspect 1, near 0.05, far
// 20, depth 0..1 with y flipped, at (0.5, 0.5, 3.5) looking along -z.
static const float _r_preview_camera[16] = {3.9163175f,  0.0f,       0.0f,       0.0f, 0.0f,       -3.9163175f,
                                            0.0f,        0.0f,       0.0f,       0.0f, -1.0025063f, -1.0f,
                                            -1.9581587f, 1.9581587f, 3.4586465f, 3.5f};

// s_preview.vk must be set whenever a handle is present. The view goes before the image it looks
// at, and the struct is cleared so that a second call does nothing.
static void _preview_attachment_destroy(r_preview_attachment_t *a)
{
    vk_context_t *vk = s_preview.vk;
    if (a->view)
        vkDestroyImageView(vk->device, a->view, nullptr);
    if (a->image)
        vk_alloc_image_destroy(vk->allocator, a->image, a->memory);
    *a = {};
}

static bool _preview_image_make(VkFormat format, VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                                VkImageAspectFlags aspect, r_preview_attachment_t *out)
{
    vk_context_t *vk = s_preview.vk;
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {R_PREVIEW_SIZE, R_PREVIEW_SIZE, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    const vk_alloc_request_t request = {0, nullptr};
    if (!vk_alloc_image_create(vk->allocator, &info, &request, &out->image, &out->memory))
        return false;
    VkImageViewCreateInfo view = {};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = out->image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(vk->device, &view, nullptr, &out->view) != VK_SUCCESS) {
        // The destroy helper tests this handle, so it is cleared to make sure that only the image
        // and its memory are freed.
        out->view = VK_NULL_HANDLE;
        _preview_attachment_destroy(out);
        return false;
    }
    return true;
}

static bool _preview_shared_ensure(void)
{
    // The depth image stands for the whole set. A changed r_msaa_samples is therefore picked up
    // only after a reset.
    if (s_preview.depth.image)
        return true;
    vk_context_t *vk = s_preview.vk;
    int32_t samples = r_msaa_samples();
    if (samples < 1)
        samples = 1;
    auto bits = (VkSampleCountFlagBits)samples;
    bool ok = _preview_image_make(vk->depth_format, bits, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                  VK_IMAGE_ASPECT_DEPTH_BIT, &s_preview.depth);
    if (ok && samples > 1)
        ok = _preview_image_make(vk->color_format, bits, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, &s_preview.color);
    // Both go, even if only the colour image failed: a depth image left behind would pass for a
    // complete set on the next call.
    if (!ok) {
        _preview_attachment_destroy(&s_preview.depth);
        _preview_attachment_destroy(&s_preview.color);
        return false;
    }
    s_preview.samples = samples;
    return true;
}

static void _preview_record(VkCommandBuffer cmd, VkImage image, VkImageView view, VkPipeline pipeline,
                            VkDescriptorSet set, const model_baked_t *model, VkBuffer vertex, VkBuffer index,
                            uint32_t index_count)
{
    const bool msaa = s_preview.samples > 1;
    // The old contents are dropped, which is fine because the pass clears or resolves over the
    // whole picture.
    r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // The shared depth image still holds the previous picture's depth; starting from undefined
    // discards it, and the clear below refills it.
    r_post_depth_barrier(cmd, s_preview.depth.image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                         VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    if (msaa)
        r_post_color_barrier(cmd, s_preview.color.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);

    VkRenderingAttachmentInfo colour = {};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear value stays zero, so pixels the model does not cover come out as transparent black
    // and the interface shows behind them.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    if (msaa) {
        colour.imageView = s_preview.color.view;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The samples are averaged into the picture when rendering ends, so they need no storing.
        // With 4 samples, one of alpha 1 and three cleared ones give an edge pixel of alpha 0.25.
        colour.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        colour.resolveImageView = view;
        colour.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    } else {
        colour.imageView = view;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingAttachmentInfo depth = {};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.imageView = s_preview.depth.view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // 1 is the far plane of the fixed camera, so anything in view is nearer.
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo rendering = {};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {R_PREVIEW_SIZE, R_PREVIEW_SIZE}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    rendering.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &rendering);
    r_post_viewport_set(cmd, R_PREVIEW_SIZE, R_PREVIEW_SIZE);
    // The descriptor set and push constants go through the block layout, so an item pipeline
    // passed in has to be compatible with it.
    VkPipelineLayout layout = r_block_pipeline_layout_get();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);

    r_block_push_t push = {};
    float display[16];
    r_display_matrix(model->display, display);
    // Column-major camera times display: the display transform acts first, then the camera. Under
    // an identity display the block centre (0.5, 0.5, 0.5) gets x = 3.9163175 * 0.5 - 1.9581587 =
    // 0, likewise y = 0, and w = 3.5 - 0.5 = 3, so it sits mid-picture. At that distance points up
    // to 3 / 3.916 = 0.766 from the centre are visible.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            float sum = 0.0f;
            for (int k = 0; k < 4; k++)
                sum += _r_preview_camera[k * 4 + r] * display[c * 4 + k];
            push.view_projection[c * 4 + r] = sum;
        }
    // A unit vector along (0.4, 0.9, 0.5). This and the light values below are constants, so a
    // kept picture does not depend on when it was drawn.
    const float sun[3] = {0.36214301f, 0.81482172f, 0.45267874f};
    memcpy(push.sun_direction, sun, sizeof sun);
    push.sun_color[0] = push.sun_color[1] = push.sun_color[2] = 1.0f;
    push.daylight = 0.9f;
    push.ambient[0] = push.ambient[1] = push.ambient[2] = 0.35f;
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertex, &offset);
    vkCmdBindIndexBuffer(cmd, index, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(cmd, index_count, 1, 0, 0, 0);
    vkCmdEndRendering(cmd);
    // Makes the picture readable for the interface's fragment shader. A multisample resolve also
    // writes in the colour output stage, so this one barrier serves both paths.
    r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Frees whatever the slot already holds, then clears it and marks it failed, so later requests
// return NULL at once instead of trying and logging every frame.
static void _preview_slot_fail(r_preview_slot_t *slot, bool warn)
{
    if (warn)
        logger_log(LOG_WARN, _R_PREVIEW_TAG, "Failed to render a model preview");
    r_preview_attachment_t a = {(VkImage)slot->image, (VkImageView)slot->view, (vk_allocation_t *)slot->memory};
    if (s_preview.vk)
        _preview_attachment_destroy(&a);
    *slot = {};
    slot->failed = 1;
}

// Draws model into the slot's new picture; pipeline NULL: the default one.
static void _preview_render(r_preview_slot_t *slot, const model_baked_t *model, VkPipeline pipeline)
{
    // A model with nothing to draw fails without a warning and before it costs any budget.
    if (!model || !model->drawable) {
        slot->failed = 1;
        return;
    }
    // The slot stays untouched here and at the budget check, so the next request tries again. The
    // set is tested first so that a missing one takes nothing from the budget.
    VkDescriptorSet set = r_preview_desc_set_get();
    if (!set)
        return;
    if (!r_preview_budget_take(&s_preview.budget, time_monotonic_ms_get()))
        return;
    if (!_preview_shared_ensure()) {
        slot->failed = 1;
        return;
    }
    vk_context_t *vk = s_preview.vk;
    if (!pipeline)
        pipeline = r_opaque_pipeline();
    VkBuffer vertex = VK_NULL_HANDLE, index = VK_NULL_HANDLE;
    vk_allocation_t *vertex_memory = nullptr, *index_memory = nullptr;
    uint32_t index_count = 0;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    // From here each step runs only if the one before worked, and a failure falls through to the
    // shared clean-up below instead of returning early.
    bool ok = pipeline && r_model_mesh_upload(model, 0, 1.0f, zero, &vertex, &vertex_memory, &index, &index_memory,
                                              &index_count);
    r_preview_attachment_t picture = {};
    // Sampled by the interface, written as colour or resolve target, and copied from in
    // read-backs. It has one sample even under multisampling.
    ok = ok && _preview_image_make(vk->color_format, VK_SAMPLE_COUNT_1_BIT,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT, &picture);
    // Stored before anything is recorded, so that _preview_slot_fail can find and free the picture
    // if a later step fails.
    slot->image = (void *)picture.image, slot->view = (void *)picture.view, slot->memory = (void *)picture.memory;
    VkCommandBuffer cmd = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    if (cmd) {
        _preview_record(cmd, picture.image, picture.view, pipeline, set, model, vertex, index, index_count);
        ok = vk_upload_end(vk, cmd);
    } else {
        ok = false;
    }
    // The mesh serves this one draw. Freeing it here relies on the GPU being done with it once
    // vk_upload_end returns.
    if (vertex)
        vk_alloc_buffer_destroy(vk->allocator, vertex, vertex_memory);
    if (index)
        vk_alloc_buffer_destroy(vk->allocator, index, index_memory);
    // Only a picture whose upload succeeded gets an id, so a missing texture stands for every
    // failure above.
    void *texture = ok ? imgui_layer_texture_register(picture.view) : nullptr;
    if (!texture) {
        _preview_slot_fail(slot, true);
        return;
    }
    slot->texture = texture;
    slot->ready = 1;
}

// The common lookup of a cache: the slot's picture, rendering it when empty.
static void *_preview_lookup(vk_context_t *vk, r_preview_cache_t *cache, uint32_t id_count, uint32_t variants,
                             uint32_t id, uint32_t variant, const model_baked_t *model, VkPipeline pipeline)
{
    // Other counts than the table was made for mean other models. The reset comes first because it
    // clears s_preview.vk and frees slots, so neither the device nor a slot pointer may be taken
    // before it.
    if (!r_preview_cache_fits(cache, id_count, variants))
        r_block_preview_reset();
    s_preview.vk = vk;
    r_preview_slot_t *slot = r_preview_cache_slot(cache, id_count, variants, id, variant);
    if (!slot || slot->failed)
        return nullptr;
    if (!slot->ready)
        _preview_render(slot, model, pipeline);
    // Still not ready after a render attempt means it failed or was put off; both give NULL.
    return slot->ready ? slot->texture : nullptr;
}

static bool _preview_view(r_session_gpu_t *view, int32_t *size)
{
    if (size)
        *size = R_PREVIEW_SIZE;
    return r_session_gpu_get(view);
}

void *renderer_item_preview(uint16_t item, int32_t *size)
{
    r_session_gpu_t view;
    // The checks run left to right: view is read only after the session call has filled it, and
    // the index is tested before the model is addressed.
    if (!_preview_view(&view, size) || !view.item_models || item >= view.item_model_count)
        return nullptr;
    return _preview_lookup(view.vk, &s_preview.item, view.item_model_count, 1, item, 0, &view.item_models[item],
                           r_item_pipeline_get(item));
}

void *r_block_preview_get(uint16_t block, int32_t *size)
{
    r_session_gpu_t view;
    if (!_preview_view(&view, size) || block >= view.block_model_count)
        return nullptr;
    return _preview_lookup(view.vk, &s_preview.block, view.block_model_count, 1, block, 0, &view.block_models[block],
                           VK_NULL_HANDLE);
}

void *renderer_block_preview(uint16_t block, int32_t *size)
{
    return r_block_preview_get(block, size);
}

// Bakes the geometry on first use and returns a pointer into s_preview, which a reset makes
// invalid. NULL when the bake failed or has no quads.
static const model_baked_t *_preview_material_geo(void)
{
    if (!s_preview.material_geo_ready) {
        s_preview.material_geo_ready = 1;
        s_preview.material_geo_ok = model_bake_item(_R_PREVIEW_MATERIAL_MODEL, nullptr, &s_preview.material_geo);
    }
    const model_baked_t &m = s_preview.material_geo;
    return s_preview.material_geo_ok && m.drawable && m.quad_count ? &m : nullptr;
}

void *renderer_block_preview_shaped(uint16_t block, uint8_t shape, int32_t *size)
{
    const block_def_t *def = blocks_def_by_id(block);
    // Unknown blocks, and modelled ones that take no shape or are asked for shape 0, use their
    // ordinary picture. Blocks of other kinds continue even with shape 0.
    if (!def || (def->kind == BLOCK_KIND_MODELED && (!def->allow_shaped || shape == 0)))
        return r_block_preview_get(block, size);
    r_session_gpu_t view;
    if (!_preview_view(&view, size) || block >= view.block_model_count)
        return nullptr;
    // There is at least one variant, so variant 0 exists for the material geometry. With 5 shape
    // models, shape 3 keeps variant 3 and shape 9 falls back to 0.
    uint32_t variants = view.shape_model_count ? view.shape_model_count : 1;
    uint32_t variant = shape < variants ? shape : 0;
    // The lookup steps are repeated here rather than shared, because the model has to be built
    // first and only a miss needs it. The reset must precede the slot and geometry pointers below.
    if (!r_preview_cache_fits(&s_preview.strata, view.block_model_count, variants))
        r_block_preview_reset();
    s_preview.vk = view.vk;
    r_preview_slot_t *slot = r_preview_cache_slot(&s_preview.strata, view.block_model_count, variants, block, variant);
    if (!slot || slot->failed)
        return nullptr;
    if (slot->ready)
        return slot->texture;
    const model_baked_t *geo = nullptr;
    if (variant != 0 && view.shape_models && variant < view.shape_model_count &&
        view.shape_models[variant].drawable)
        geo = &view.shape_models[variant];
    else
        geo = _preview_material_geo();
    const model_baked_t &look = view.block_models[block];
    // Two sources are needed: geo gives the form and look the surface. If either has no quads the
    // slot fails until a reset.
    if (!geo || !geo->quads || geo->quad_count == 0 || !look.drawable || !look.quads || look.quad_count == 0) {
        slot->failed = 1;
        return nullptr;
    }
    model_baked_t temp = {};
    // The shape's quads are shared by every block, so the block's surface is written into a copy.
    temp.quads = (model_quad_t *)mem_alloc((size_t)geo->quad_count * sizeof(model_quad_t));
    if (!temp.quads) {
        _preview_slot_fail(slot, true);
        return nullptr;
    }
    memcpy(temp.quads, geo->quads, (size_t)geo->quad_count * sizeof(model_quad_t));
    // Every quad takes the surface of the block's first quad, so a block with different faces
    // shows just that one.
    for (uint32_t q = 0; q < geo->quad_count; q++) {
        temp.quads[q].layer = look.quads[0].layer;
        temp.quads[q].tint = look.quads[0].tint;
        temp.quads[q].palette = look.quads[0].palette;
    }
    temp.quad_count = geo->quad_count;
    // The placement in the picture comes from the shape, while the flags below come from the
    // block.
    memcpy(temp.display, geo->display, sizeof temp.display);
    temp.drawable = 1;
    temp.see_through = look.see_through;
    temp.ao_off = look.ao_off;
    _preview_render(slot, &temp, VK_NULL_HANDLE);
    // The quads are the only memory temp owns, and they are not needed once the render call
    // returns. If the budget put the render off, the next request builds the copy again.
    mem_free(temp.quads);
    return slot->ready ? slot->texture : nullptr;
}

void r_block_preview_frame_begin(void)
{
    // The three stamps are set together below, so testing one is enough.
    if (s_preview.block.generation == g_preview_generation)
        return;
    // Texture ids handed out earlier are dead after this, so callers have to ask again instead of
    // keeping one.
    r_block_preview_reset();
    s_preview.block.generation = s_preview.item.generation = s_preview.strata.generation = g_preview_generation;
}

void r_block_preview_invalidate(void)
{
    // Nothing is freed here, so ids already used in the current frame stay valid, and several
    // calls in one frame lead to a single reset.
    g_preview_generation++;
}

static void _preview_cache_release(r_preview_cache_t *cache)
{
    for (uint32_t i = 0; cache->slots && i < cache->slot_count; i++) {
        r_preview_slot_t &slot = cache->slots[i];
        // The interface's registration refers to the view, so it is removed before the view is
        // destroyed.
        if (slot.texture)
            imgui_layer_texture_unregister(slot.texture);
        r_preview_attachment_t a = {(VkImage)slot.image, (VkImageView)slot.view, (vk_allocation_t *)slot.memory};
        _preview_attachment_destroy(&a);
    }
    // A reset by a size change keeps the stamp, so the next frame does not
    // reset again.
    uint32_t generation = cache->generation;
    r_preview_cache_free(cache);
    cache->generation = generation;
}

void r_block_preview_reset(void)
{
    if (s_preview.vk) {
        // Submitted frames may still be sampling the pictures, so nothing is destroyed until the
        // device is idle.
        if (s_preview.vk->device)
            vkDeviceWaitIdle(s_preview.vk->device);
        _preview_cache_release(&s_preview.block);
        _preview_cache_release(&s_preview.item);
        _preview_cache_release(&s_preview.strata);
        _preview_attachment_destroy(&s_preview.depth);
        _preview_attachment_destroy(&s_preview.color);
    }
    // Baked geometry is plain memory and needs no device, so it is released outside the branch
    // above. Clearing both flags lets the next shaped request bake it again.
    if (s_preview.material_geo_ready) {
        if (s_preview.material_geo_ok)
            model_baked_free(&s_preview.material_geo);
        s_preview.material_geo = {};
        s_preview.material_geo_ready = s_preview.material_geo_ok = 0;
    }
    // With no context kept, a second reset skips the device work; the next lookup sets it again.
    s_preview.vk = nullptr;
    s_preview.samples = 0;
}

static uint32_t _preview_ready_in(const r_preview_cache_t *cache)
{
    uint32_t n = 0;
    // ready is 0 or 1, so the sum is a count.
    for (uint32_t i = 0; cache->slots && i < cache->slot_count; i++)
        n += cache->slots[i].ready;
    return n;
}

uint32_t r_block_preview_ready_count(void)
{
    return _preview_ready_in(&s_preview.block) + _preview_ready_in(&s_preview.item) +
           _preview_ready_in(&s_preview.strata);
}

VkImage r_block_preview_image_get(void *texture)
{
    // A linear search through all slots; a NULL texture matches nothing. The image still belongs
    // to its cache, is in the shader-read layout its render left it in, and is gone after a reset.
    for (const r_preview_cache_t *cache : {&s_preview.block, &s_preview.item, &s_preview.strata})
        for (uint32_t i = 0; texture && cache->slots && i < cache->slot_count; i++)
            if (cache->slots[i].ready && cache->slots[i].texture == texture)
                return (VkImage)cache->slots[i].image;
    return VK_NULL_HANDLE;
}
