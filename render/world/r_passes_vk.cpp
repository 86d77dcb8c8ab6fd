// The scene passes' device calls recorded with Vulkan, for the session to
// install (r_scene_ops_set) in place of the headless table.
#include "render/world/r_passes_scene.h"

#include "render/world/r_slots_gpu.h"

// Implements the scene passes' device table with Vulkan. Each recording function casts the opaque
// handles back to Vulkan types and writes into the command buffer it is given, while upload and
// free go through the renderer's buffer helpers. The table is static and constant, so the pointer
// handed out stays valid for the whole run.
static void _passes_vk_pipeline(void *cmd, void *pipeline)
{
    vkCmdBindPipeline((VkCommandBuffer)cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)pipeline);
}

static void _passes_vk_set(void *cmd, void *layout, void *set)
{
    // A null layout or set leaves the current binding as it is.
    if (!layout || !set)
        return;
    VkDescriptorSet s = (VkDescriptorSet)set;
    vkCmdBindDescriptorSets((VkCommandBuffer)cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)layout, 0, 1,
                            &s, 0, nullptr);
}

static void _passes_vk_push(void *cmd, void *layout, const void *data, uint32_t size)
{
    if (!layout)
        return;
    // Vulkan requires the stage mask to cover the layout's push constant range, so it must change
    // together with the layout.
    vkCmdPushConstants((VkCommandBuffer)cmd, (VkPipelineLayout)layout,
                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, size, data);
}

static void _passes_vk_buffers(void *cmd, void *vertex, void *index)
{
    VkBuffer v = (VkBuffer)vertex;
    VkDeviceSize offset = 0;
    // Each buffer is bound only if present; a null one leaves the earlier binding in place.
    if (v)
        vkCmdBindVertexBuffers((VkCommandBuffer)cmd, 0, 1, &v, &offset);
    if (index)
        vkCmdBindIndexBuffer((VkCommandBuffer)cmd, (VkBuffer)index, 0, VK_INDEX_TYPE_UINT32);
}

static void _passes_vk_viewport(void *cmd, uint32_t width, uint32_t height)
{
    const VkViewport viewport = {0.0f, 0.0f, (float)width, (float)height, 0.0f, 1.0f};
    const VkRect2D scissor = {{0, 0}, {width, height}};
    // These take effect only for pipelines created with dynamic viewport and scissor state.
    vkCmdSetViewport((VkCommandBuffer)cmd, 0, 1, &viewport);
    vkCmdSetScissor((VkCommandBuffer)cmd, 0, 1, &scissor);
}

static bool _passes_vk_upload(const void *data, uint64_t size, void **buffer, void **allocation)
{
    // Kept in locals so the caller's pointers are untouched when the upload fails.
    VkBuffer b = VK_NULL_HANDLE;
    vk_allocation_t *a = nullptr;
    // r_buffer_upload flushes the whole allocation after the copy.
    if (!r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, data, size, &b, &a))
        return false;
    *buffer = (void *)b;
    *allocation = (void *)a;
    return true;
}

static void _passes_vk_free(void *buffer, void *allocation)
{
    if (buffer)
        r_defer_free_pair((VkBuffer)buffer, (vk_allocation_t *)allocation, VK_NULL_HANDLE, nullptr);
}

static const r_scene_ops_t _passes_vk_ops = {_passes_vk_pipeline, _passes_vk_set,      _passes_vk_push,
                                             _passes_vk_buffers,  _passes_vk_viewport, _passes_vk_upload,
                                             _passes_vk_free};

const r_scene_ops_t *r_scene_ops_vk(void)
{
    return &_passes_vk_ops;
}

void r_scene_draw_indexed_vk(void *cmd, uint32_t index_count, uint32_t first_index)
{
    // Draws one instance; first_index counts indices, not bytes, from the start of the bound index
    // buffer.
    vkCmdDrawIndexed((VkCommandBuffer)cmd, index_count, 1, first_index, 0, 0);
}
