// Sky and full-screen pipelines: see r_sky.h.
#include "render/world/r_sky.h"

#include <cmath>

#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_shader.h"

// Builds full-screen graphics pipelines and draws the sky with one of them. Creation loads two
// shader modules, makes a layout holding just a fragment push block, and goes through the shared
// builders, which fill a pipeline description and hand it to r_graphics_pipeline_create. Each draw
// packs camera, sun and weather values into the push block, binds the pipeline and emits three
// vertices. The sky must not be destroyed while submitted command buffers still use its pipeline.
#define _WORLD_R_SKY_TAG "Renderer"

// Clears both outputs, then fills them. The description keeps the address of blend_state, so the
// caller must leave that struct alive and in place until the pipeline has been created.
void r_fullscreen_desc_of(VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment, uint8_t blend,
                          uint8_t depth_test, uint8_t depth_write, uint32_t color_format, uint32_t samples,
                          uint32_t depth_format, VkPipelineColorBlendAttachmentState *blend_state,
                          r_pipeline_desc_t *out)
{
    *blend_state = {};
    // Colour uses straight alpha: a source alpha of 0.25 gives 0.25 of the source plus 0.75 of the
    // target. The alpha channel accumulates coverage instead: 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 =
    // 0.75. With blending off the factors are ignored, but the write mask still applies.
    blend_state->blendEnable = blend ? VK_TRUE : VK_FALSE;
    blend_state->srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend_state->dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend_state->colorBlendOp = VK_BLEND_OP_ADD;
    blend_state->srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend_state->dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend_state->alphaBlendOp = VK_BLEND_OP_ADD;
    blend_state->colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    *out = {};
    out->layout = layout;
    out->vertex_module = vertex;
    out->fragment_module = fragment;
    out->cull_mode = VK_CULL_MODE_NONE;
    out->samples = samples ? samples : 1;
    // Vulkan writes depth only while the depth test is enabled, so a pass that just writes must
    // switch the test on too. When both flags are set, the write wins and nothing is compared.
    out->depth_test = depth_test || depth_write;
    out->depth_write = depth_write;
    // A writing pass writes depth wherever it draws.
    out->depth_compare = depth_test && !depth_write ? VK_COMPARE_OP_LESS_OR_EQUAL : VK_COMPARE_OP_ALWAYS;
    out->blend = blend_state;
    out->color_format = color_format;
    out->depth_format = depth_format;
}

VkPipeline r_fullscreen_pipeline_create_ex(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                           VkShaderModule fragment, uint8_t blend, uint8_t depth_test,
                                           uint8_t depth_write, uint32_t color_format, uint32_t samples,
                                           uint32_t depth_format)
{
    // The description points into this state, so both live on the stack until the create call
    // returns.
    VkPipelineColorBlendAttachmentState state;
    r_pipeline_desc_t desc;
    r_fullscreen_desc_of(layout, vertex, fragment, blend, depth_test, depth_write, color_format, samples,
                         depth_format, &state, &desc);
    return r_graphics_pipeline_create(vk, &desc);
}

VkPipeline r_fullscreen_pipeline_create(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                        VkShaderModule fragment, uint8_t blend, uint8_t depth_test)
{
    // The context is read for its formats below, so it is checked here; the _ex builder passes it
    // on unchecked.
    if (!vk)
        return VK_NULL_HANDLE;
    return r_fullscreen_pipeline_create_ex(vk, layout, vertex, fragment, blend, depth_test, 0, vk->color_format,
                                           (uint32_t)r_msaa_samples(), vk->depth_format);
}

r_sky_t *r_sky_create(vk_context_t *vk)
{
    if (!vk || !vk->device)
        return nullptr;
    auto *sky = (r_sky_t *)mem_calloc(1, sizeof(r_sky_t));
    if (!sky)
        return nullptr;
    // At 112 bytes the block fits the 128 bytes of push constants that every Vulkan device
    // guarantees.
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(r_sky_push_t)};
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(vk->device, &li, nullptr, &sky->layout) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _WORLD_R_SKY_TAG, "Failed to create the sky pipeline layout");
        mem_free(sky);
        return nullptr;
    }
    VkShaderModule vs = r_shader_load(vk, "base:shaders/sky.vert");
    VkShaderModule fs = r_shader_load(vk, "base:shaders/sky.frag");
    // One module may have loaded without the other, so each is tested before it is destroyed.
    if (!vs || !fs) {
        if (vs)
            vkDestroyShaderModule(vk->device, vs, nullptr);
        if (fs)
            vkDestroyShaderModule(vk->device, fs, nullptr);
        vkDestroyPipelineLayout(vk->device, sky->layout, nullptr);
        mem_free(sky);
        return nullptr;
    }
    // Drawn after the geometry at the far depth: only uncovered pixels pass.
    sky->pipeline = r_fullscreen_pipeline_create(vk, sky->layout, vs, fs, 0, 1);
    // A pipeline does not need its modules once built, so they go here whether or not creation
    // succeeded.
    vkDestroyShaderModule(vk->device, vs, nullptr);
    vkDestroyShaderModule(vk->device, fs, nullptr);
    if (!sky->pipeline) {
        logger_log(LOG_ERROR, _WORLD_R_SKY_TAG, "Failed to create the sky pipeline");
        vkDestroyPipelineLayout(vk->device, sky->layout, nullptr);
        mem_free(sky);
        return nullptr;
    }
    return sky;
}

// Without a device the Vulkan handles are left alone and just the struct's memory is freed.
void r_sky_destroy(vk_context_t *vk, r_sky_t *sky)
{
    if (!sky)
        return;
    if (vk && vk->device) {
        if (sky->pipeline)
            vkDestroyPipeline(vk->device, sky->pipeline, nullptr);
        if (sky->layout)
            vkDestroyPipelineLayout(vk->device, sky->layout, nullptr);
    }
    mem_free(sky);
}

void r_sky_push_fill(r_sky_push_t *out, const r_camera_t *camera, float aspect, float fov, const float sun_dir[3],
                     const float sun_color[3], float twilight, r_sky_atmos_t atmos, const float atmosphere_color[3],
                     float horizon_cut, float fog, float under_cloud)
{
    *out = {};
    r_camera_basis(camera, out->right, out->up, out->forward);
    // Half the height of the view plane at distance 1, from a vertical angle in radians. A 90
    // degree view at aspect 1.78 gives 1 for y and 1.78 for x; an aspect of zero or less falls
    // back to a square view.
    float t = std::tan(fov * 0.5f);
    out->tan_half_y = t;
    out->tan_half_x = aspect > 0.0f ? aspect * t : t;
    out->horizon_cut = horizon_cut;
    for (int i = 0; i < 3; i++) {
        out->sun_dir[i] = sun_dir[i];
        out->sun_color[i] = sun_color[i];
        out->atmosphere_color[i] = atmosphere_color[i];
    }
    out->fog = fog;
    out->twilight = twilight;
    out->atmos[0] = atmos.intensity;
    out->atmos[1] = atmos.atmosphere;
    out->atmos[2] = atmos.overcast;
    // This is the weather's own fog value, separate from the fog argument stored above.
    out->atmos[3] = atmos.fog;
    out->under_cloud = under_cloud;
}

void r_sky_draw(r_sky_t *sky, VkCommandBuffer cmd, const r_camera_t *camera, float aspect, float fov,
                const float sun_dir[3], const float sun_color[3], float twilight, r_sky_atmos_t atmos,
                const float atmosphere_color[3], float horizon_cut, float fog, float under_cloud)
{
    if (!sky || !sky->pipeline || !cmd)
        return;
    r_sky_push_t push;
    r_sky_push_fill(&push, camera, aspect, fov, sun_dir, sun_color, twilight, atmos, atmosphere_color, horizon_cut,
                    fog, under_cloud);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sky->pipeline);
    // Stage, offset and size must agree with the range declared in r_sky_create.
    vkCmdPushConstants(cmd, sky->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    // No vertex buffer is bound here; the corners have to come from the vertex index.
    vkCmdDraw(cmd, 3, 1, 0, 0);
}
