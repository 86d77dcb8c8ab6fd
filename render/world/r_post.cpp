// Post-pass utilities: see r_post.h.
#include "render/world/r_post.h"

#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"

// Fills Vulkan structures from plain arguments and records or creates from them, keeping nothing
// between calls. The functions ending in _of touch no device: r_post_barrier_of feeds both barrier
// calls, r_post_attachment_of feeds r_post_rendering_begin, and r_post_blend_of goes through
// r_post_desc_of into r_graphics_pipeline_create. Commands land in the caller's command buffer in
// call order, so a target must be moved to the colour attachment layout before rendering into it
// begins. Images, views and pipelines made here belong to the caller.
VkImageMemoryBarrier2 r_post_barrier_of(VkImage image, uint32_t aspect, uint32_t layers, uint32_t old_layout,
                                        uint32_t new_layout, uint64_t src_stages, uint64_t src_access,
                                        uint64_t dst_stages, uint64_t dst_access)
{
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stages;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stages;
    b.dstAccessMask = dst_access;
    b.oldLayout = (VkImageLayout)old_layout;
    b.newLayout = (VkImageLayout)new_layout;
    // Ignored on both sides means no queue family ownership transfer: the barrier only orders work
    // and changes the layout.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // Mip 0 alone, starting at layer 0; further mips of an image would keep their old layout.
    b.subresourceRange = {aspect, 0, 1, 0, layers};
    return b;
}

static void _post_barrier(VkCommandBuffer cmd, const VkImageMemoryBarrier2 &barrier)
{
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    // Vulkan reads the barrier during the call, so a reference to the caller's temporary lives
    // long enough.
    dep.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
}

void r_post_color_barrier(VkCommandBuffer cmd, VkImage image, uint32_t old_layout, uint32_t new_layout,
                          uint64_t src_stages, uint64_t src_access, uint64_t dst_stages, uint64_t dst_access)
{
    // The remaining-layers count covers an array image whole, so its layers cannot end up in
    // different layouts.
    _post_barrier(cmd, r_post_barrier_of(image, VK_IMAGE_ASPECT_COLOR_BIT, VK_REMAINING_ARRAY_LAYERS, old_layout,
                                         new_layout, src_stages, src_access, dst_stages, dst_access));
}

void r_post_depth_barrier(VkCommandBuffer cmd, VkImage image, uint32_t old_layout, uint32_t new_layout,
                          uint64_t src_stages, uint64_t src_access, uint64_t dst_stages, uint64_t dst_access)
{
    _post_barrier(cmd, r_post_barrier_of(image, VK_IMAGE_ASPECT_DEPTH_BIT, 1, old_layout, new_layout, src_stages,
                                         src_access, dst_stages, dst_access));
}

void r_post_viewport_set(VkCommandBuffer cmd, uint32_t width, uint32_t height)
{
    // The height is positive, so nothing is flipped here: clip y -1 lands on the top row, and a
    // y-up projection must flip in its matrix.
    const VkViewport viewport = {0.0f, 0.0f, (float)width, (float)height, 0.0f, 1.0f};
    const VkRect2D scissor = {{0, 0}, {width, height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}

VkRenderingAttachmentInfo r_post_attachment_of(VkImageView view, bool load)
{
    VkRenderingAttachmentInfo a = {};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = view;
    // Must match the layout the image is really in when rendering starts; r_post_color_barrier is
    // the way to get it there.
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.resolveMode = VK_RESOLVE_MODE_NONE;
    // Never a clear: a pass either keeps the target or overwrites all of it.
    a.loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return a;
}

void r_post_rendering_begin(VkCommandBuffer cmd, VkImageView view, uint32_t width, uint32_t height, bool load)
{
    VkRenderingAttachmentInfo color = r_post_attachment_of(view, load);
    VkRenderingInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    // With load false, a pixel inside this area that no draw covers has undefined contents
    // afterwards.
    info.renderArea = {{0, 0}, {width, height}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    vkCmdBeginRendering(cmd, &info);
}

bool r_post_image_create(vk_context_t *vk, uint32_t width, uint32_t height, uint32_t format, uint32_t usage,
                         uint32_t aspect, uint32_t samples, VkImage *image, VkImageView *view,
                         vk_allocation_t **allocation)
{
    if (!vk || !vk->device || !vk->allocator || !image || !view || !allocation)
        return false;
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = (VkFormat)format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    // 0 counts as 1. Vulkan's sample bits equal their counts, so 4 casts straight to
    // VK_SAMPLE_COUNT_4_BIT.
    info.samples = (VkSampleCountFlagBits)(samples ? samples : 1);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The first barrier on the image has to start from the undefined layout as well.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Render targets are rebuilt whole on a resize; their own memory frees whole too.
    const vk_alloc_request_t request = {VK_ALLOC_DEDICATED, nullptr};
    VkImage img = VK_NULL_HANDLE;
    vk_allocation_t *alloc = nullptr;
    // The handles go to locals first, so a failure here leaves the caller's untouched. They are
    // handed over before the view is made, so a failing view does not lose the image.
    if (!vk_alloc_image_create(vk->allocator, &info, &request, &img, &alloc))
        return false;
    *image = img;
    *allocation = alloc;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = (VkFormat)format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    return vkCreateImageView(vk->device, &vi, nullptr, view) == VK_SUCCESS;
}

VkPipelineColorBlendAttachmentState r_post_blend_of(uint32_t blend)
{
    VkPipelineColorBlendAttachmentState s = {};
    s.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    // The target's alpha stays as it is in every mode.
    s.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    s.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    s.alphaBlendOp = VK_BLEND_OP_ADD;
    s.colorBlendOp = VK_BLEND_OP_ADD;
    if (blend == R_POST_BLEND_ADD || blend == R_POST_BLEND_PREMULTIPLIED) {
        s.blendEnable = VK_TRUE;
        s.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
        // With target colour 0.5, source colour 0.25 and source alpha 0.4, ADD gives 0.25 + 0.5 =
        // 0.75 and PREMULTIPLIED gives 0.25 + 0.5 * 0.6 = 0.55.
        s.dstColorBlendFactor =
            blend == R_POST_BLEND_ADD ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    }
    return s;
}

void r_post_desc_of(VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment, uint32_t color_format,
                    uint32_t depth_format, uint32_t blend, uint32_t samples,
                    VkPipelineColorBlendAttachmentState *blend_state, r_pipeline_desc_t *out)
{
    *blend_state = r_post_blend_of(blend);
    *out = {};
    out->layout = layout;
    out->vertex_module = vertex;
    out->fragment_module = fragment;
    out->polygon_mode = 0;
    // Without culling, the winding of the full-screen geometry does not matter.
    out->cull_mode = VK_CULL_MODE_NONE;
    out->samples = samples ? samples : 1;
    // The depth comparison passes whatever the depth image holds, so a pass cannot lose pixels to
    // the scene.
    out->depth_compare = VK_COMPARE_OP_ALWAYS;
    // Only the pointer is kept, so blend_state has to outlive every use of the description.
    out->blend = blend_state;
    out->color_format = color_format;
    out->depth_format = depth_format;
}

VkPipeline r_post_pipeline_samples(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                   VkShaderModule fragment, uint32_t color_format, uint32_t depth_format,
                                   uint32_t blend, uint32_t samples)
{
    // Both live on this stack frame until the pipeline is created, which keeps the blend pointer
    // inside desc valid.
    VkPipelineColorBlendAttachmentState state;
    r_pipeline_desc_t desc;
    r_post_desc_of(layout, vertex, fragment, color_format, depth_format, blend, samples, &state, &desc);
    return r_graphics_pipeline_create(vk, &desc);
}

VkPipeline r_post_pipeline(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment,
                           uint32_t color_format, uint32_t depth_format, uint32_t blend)
{
    // For single-sampled targets. A multisampled target needs the other function, as a pipeline's
    // sample count has to match its attachments.
    return r_post_pipeline_samples(vk, layout, vertex, fragment, color_format, depth_format, blend, 1);
}
