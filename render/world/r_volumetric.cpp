// Sun shafts: see r_volumetric.h. The targets are built on the first render
// and when the scene size or the quality's divisor changes; march pipelines
// are built once per medium shader name.
#include "render/world/r_volumetric.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "render/world/r_fluid.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"

// Draws sun shafts in fullscreen passes: a march reads the scene depth into a reduced-size target,
// a blur goes back and forth between two such targets, and the result is added to the scene
// colour. r_volumetric_create makes the samplers, descriptor sets and fixed pipelines, while
// r_volumetric_render builds the targets and march pipelines when it first needs them. Targets and
// sets are indexed by frame in flight. A null handle means not created, which lets
// r_volumetric_destroy clean up after a creation that stopped halfway.
#define _RENDER_WORLD_R_VOLUMETRIC_TAG "Renderer"

static_assert(R_SHAFTS_FRAMES == VK_FRAMES_IN_FLIGHT, "one set of targets per frame in flight");

namespace {

const uint64_t _rshafts_color_out = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
const uint64_t _rshafts_color_write = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
const uint64_t _rshafts_fragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
const uint64_t _rshafts_sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;

void _rshafts_targets_free(vk_context_t *vk, r_shafts_t *s)
{
    for (uint32_t f = 0; f < R_SHAFTS_FRAMES; f++)
        for (uint32_t k = 0; k < 2; k++) {
            r_shafts_image_t *img = &s->targets[f][k];
            if (img->view)
                vkDestroyImageView(vk->device, img->view, nullptr);
            if (img->image)
                vk_alloc_image_destroy(vk->allocator, img->image, img->allocation);
            *img = {};
        }
    // Zero sizes match no scene that r_volumetric_render accepts, so the next render builds the
    // targets again.
    s->scene_width = s->scene_height = s->shaft_width = s->shaft_height = s->divisor = 0;
}

VkSampler _rshafts_sampler(vk_context_t *vk, VkFilter filter)
{
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = filter;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Samples past a border repeat the edge texel instead of bringing in light from the opposite
    // side of the screen.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler out = VK_NULL_HANDLE;
    return vkCreateSampler(vk->device, &si, nullptr, &out) == VK_SUCCESS ? out : VK_NULL_HANDLE;
}

VkPipelineLayout _rshafts_layout(vk_context_t *vk, const VkDescriptorSetLayout *sets, uint32_t count, uint32_t push)
{
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, push};
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = count;
    pli.pSetLayouts = sets;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    VkPipelineLayout out = VK_NULL_HANDLE;
    return vkCreatePipelineLayout(vk->device, &pli, nullptr, &out) == VK_SUCCESS ? out : VK_NULL_HANDLE;
}

// The view's image must be in the shader-read layout when a pass samples it. This holds for the
// scene depth as well as for the shaft targets.
void _rshafts_set_write(vk_context_t *vk, VkDescriptorSet set, VkSampler sampler, VkImageView view)
{
    VkDescriptorImageInfo image = {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &image;
    vkUpdateDescriptorSets(vk->device, 1, &w, 0, nullptr);
}

// The Vulkan objects before the shaders; false leaves what was made for destroy.
bool _rshafts_objects_create(vk_context_t *vk, r_shafts_t *s, VkDescriptorSetLayout frame_layout)
{
    // Shaft targets are filtered linearly so they scale up smoothly. Depth is read unfiltered,
    // because a blend of a near and a far depth would belong to no surface.
    s->shaft_sampler = _rshafts_sampler(vk, VK_FILTER_LINEAR);
    s->depth_sampler = _rshafts_sampler(vk, VK_FILTER_NEAREST);
    if (!s->shaft_sampler || !s->depth_sampler)
        return false;
    // One layout with a single sampled image serves the march's depth input and the source of both
    // the blur and the final blit.
    VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                            VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &s->set_layout) != VK_SUCCESS) {
        // Destroy decides by the handle, so it has to be null after a failure.
        s->set_layout = VK_NULL_HANDLE;
        return false;
    }
    // Each frame takes three sets of one descriptor each, so six is enough for two frames. More
    // frames in flight need both this count and maxSets raised.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 6};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 6;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(vk->device, &pi, nullptr, &s->pool) != VK_SUCCESS) {
        s->pool = VK_NULL_HANDLE;
        return false;
    }
    for (uint32_t f = 0; f < R_SHAFTS_FRAMES; f++) {
        const VkDescriptorSetLayout layouts[3] = {s->set_layout, s->set_layout, s->set_layout};
        VkDescriptorSet sets[3] = {};
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = s->pool;
        ai.descriptorSetCount = 3;
        ai.pSetLayouts = layouts;
        if (vkAllocateDescriptorSets(vk->device, &ai, sets) != VK_SUCCESS)
            return false;
        s->march_set[f] = sets[0];
        s->blur_set[f][0] = sets[1];
        s->blur_set[f][1] = sets[2];
    }
    // The march shader sees the caller's frame set as set 0 and the scene depth as set 1. Its 128
    // bytes of push constants are the 32 floats of r_volumetric_march_push, and also the most that
    // Vulkan guarantees on every device. The blur layout's 16 bytes hold one vec4.
    const VkDescriptorSetLayout march_sets[2] = {frame_layout, s->set_layout};
    s->march_layout = _rshafts_layout(vk, march_sets, 2, 128);
    s->blur_layout = _rshafts_layout(vk, &s->set_layout, 1, 16);
    return s->march_layout && s->blur_layout;
}

bool _rshafts_targets_build(vk_context_t *vk, r_shafts_t *s, uint32_t w, uint32_t h, uint32_t d)
{
    // Frames still in flight may be reading the old targets and the blur sets rewritten below, so
    // the GPU has to finish first. The stall comes only when the scene size or divisor changes, or
    // after a failed build.
    vkDeviceWaitIdle(vk->device);
    _rshafts_targets_free(vk, s);
    // A 1920 x 1080 scene with divisor 4 gets 480 x 270 targets.
    const uint32_t sw = r_volumetric_target_side(w, d), sh = r_volumetric_target_side(h, d);
    for (uint32_t f = 0; f < R_SHAFTS_FRAMES; f++)
        for (uint32_t k = 0; k < 2; k++) {
            r_shafts_image_t *t = &s->targets[f][k];
            if (!r_post_image_create(vk, sw, sh, s->color_format,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                     VK_IMAGE_ASPECT_COLOR_BIT, 1, &t->image, &t->view, &t->allocation)) {
                logger_log(LOG_ERROR, _RENDER_WORLD_R_VOLUMETRIC_TAG, "Failed to build volumetric targets");
                _rshafts_targets_free(vk, s);
                return false;
            }
            // Blur set k reads target k, so a pass that binds set 0 has to draw into target 1, and
            // the reverse.
            _rshafts_set_write(vk, s->blur_set[f][k], s->shaft_sampler, t->view);
        }
    // Recorded only once every target exists. A failed build leaves zeros here, so the next render
    // tries again.
    s->scene_width = w, s->scene_height = h;
    s->shaft_width = sw, s->shaft_height = sh;
    s->divisor = d;
    s->target_builds++;
    return true;
}

VkPipeline _rshafts_march_pipeline(vk_context_t *vk, r_shafts_t *s, const char *name)
{
    for (uint32_t i = 0; i < s->cache_count; i++)
        if (strcmp(s->cache[i].name, name) == 0)
            return s->cache[i].pipeline;
    // Nothing is evicted: with the cache full, a new name gets no pipeline and its shafts are not
    // drawn.
    if (s->cache_count >= R_SHAFTS_CACHE)
        return VK_NULL_HANDLE;
    // The entry is taken before the shader is loaded, so a failed load stays cached as a null
    // pipeline and later frames do not go back to the file for it.
    r_shafts_cache_entry_t *e = &s->cache[s->cache_count++];
    snprintf(e->name, sizeof e->name, "%s", name);
    e->pipeline = VK_NULL_HANDLE;
    // At most 127 characters plus ".frag" and the terminator make 133 bytes, which fits the path
    // buffer without truncation.
    if (strlen(name) <= 127) {
        char path[160];
        snprintf(path, sizeof path, "%s.frag", name);
        if (VkShaderModule fragment = r_shader_load(vk, path)) {
            e->pipeline = r_post_pipeline(vk, s->march_layout, s->vertex, fragment, s->color_format, 0,
                                          R_POST_BLEND_NONE);
            // A finished pipeline no longer needs its module. The vertex module is kept in s,
            // since march pipelines for new names can be built at any later render.
            vkDestroyShaderModule(vk->device, fragment, nullptr);
        }
    }
    if (!e->pipeline)
        logger_log(LOG_WARN, _RENDER_WORLD_R_VOLUMETRIC_TAG, "Volumetric shader '%s' unavailable", name);
    return e->pipeline;
}

// One pass at shaft size into a target, left readable after.
void _rshafts_pass(VkCommandBuffer cmd, const r_shafts_t *s, const r_shafts_image_t &target, VkPipeline pipeline,
                   VkPipelineLayout layout, const VkDescriptorSet *sets, uint32_t set_count, const void *push,
                   uint32_t push_size)
{
    // The undefined old layout discards what the target held, which is fine because the pass
    // redraws it and does not load it.
    r_post_color_barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, _rshafts_color_out, _rshafts_color_write);
    r_post_viewport_set(cmd, s->shaft_width, s->shaft_height);
    r_post_rendering_begin(cmd, target.view, s->shaft_width, s->shaft_height, false);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, set_count, sets, 0, nullptr);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_size, push);
    // No vertex buffer is bound, so the vertex shader has to derive the three corners from the
    // vertex index.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Makes the colour writes visible to the fragment shader of the next pass, which samples this
    // target.
    r_post_color_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, _rshafts_color_out, _rshafts_color_write,
                         _rshafts_fragment, _rshafts_sampled);
}

} // namespace

r_shafts_quality_t r_volumetric_quality_row(int32_t quality)
{
    // There is no row for "off": 0, negative values and anything above 2 all take the default row,
    // so a caller that wants no shafts must not call the render.
    switch (quality) {
    case 1:
        return {4, 12, 1};
    case 2:
        return {2, 24, 1};
    default:
        return {2, 40, 2};
    }
}

uint32_t r_volumetric_target_side(uint32_t side, uint32_t divisor)
{
    // A zero divisor counts as 1 to avoid dividing by zero, and a side shorter than the divisor
    // becomes 1, since an image cannot have a zero side. So 1081 / 2 gives 540, and 3 / 4 gives 1.
    if (divisor == 0)
        divisor = 1;
    return side < divisor ? 1u : side / divisor;
}

float r_volumetric_march_distance(float distance, float shadow_extent)
{
    // Keeps the march a little inside the shadowed range. With an extent of 100, a distance of 160
    // becomes 92 and one of 50 stays as it is. If the limit is 1 or less, as with an extent of 0,
    // no cap applies and the distance is returned unchanged.
    const float limit = 0.92f * shadow_extent;
    return limit > 1.0f && distance > limit ? limit : distance;
}

void r_volumetric_march_push(const float inverse_view_proj[16], const float sun[3], float daylight,
                             const r_volumetric_params_t *p, float distance, uint32_t steps, float out[32])
{
    // The order of these 32 floats is a contract with the march shaders' push constant block, so a
    // value moved here must move in every medium shader too.
    memcpy(out, inverse_view_proj, 16 * sizeof(float));
    out[16] = sun[0], out[17] = sun[1], out[18] = sun[2];
    out[19] = daylight;
    // Density sits in the fourth component beside the colour, as daylight does beside the sun
    // direction, so each group fills one vec4.
    out[20] = p->color[0], out[21] = p->color[1], out[22] = p->color[2];
    out[23] = p->density;
    out[24] = p->anisotropy;
    out[25] = distance;
    out[26] = (float)steps;
    out[27] = p->intensity * p->user_intensity;
    // Three quarters of the march length after capping: 69 for a march of 92.
    out[28] = 0.75f * distance;
    out[29] = p->aureole;
    out[30] = p->horizon;
    out[31] = p->horizon_lobe;
}

r_shafts_t *r_volumetric_create(vk_context_t *vk, VkDescriptorSetLayout frame_layout)
{
    if (!vk || !vk->device || !frame_layout)
        return nullptr;
    // The parentheses zero the struct, and destroy relies on that to tell which objects were made.
    r_shafts_t *s = new r_shafts_t();
    s->color_format = (uint32_t)vk->color_format;
    if (!_rshafts_objects_create(vk, s, frame_layout)) {
        r_volumetric_destroy(vk, s);
        return nullptr;
    }
    s->vertex = r_shader_load(vk, "base:shaders/post/post.vert");
    VkShaderModule blur = r_shader_load(vk, "base:shaders/post/blur.frag");
    VkShaderModule blit = r_shader_load(vk, "base:shaders/post/blit.frag");
    // If any of the three shaders is missing, both pipelines stay null and the single check
    // further down catches it.
    if (s->vertex && blur && blit) {
        s->blur = r_post_pipeline(vk, s->blur_layout, s->vertex, blur, s->color_format, 0, R_POST_BLEND_NONE);
        s->blit_add = r_post_pipeline(vk, s->blur_layout, s->vertex, blit, s->color_format, 0, R_POST_BLEND_ADD);
    }
    if (blur)
        vkDestroyShaderModule(vk->device, blur, nullptr);
    if (blit)
        vkDestroyShaderModule(vk->device, blit, nullptr);
    if (!s->blur || !s->blit_add) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_VOLUMETRIC_TAG, "Failed to build volumetric pipelines (shaders missing?)");
        r_volumetric_destroy(vk, s);
        return nullptr;
    }
    return s;
}

void r_volumetric_destroy(vk_context_t *vk, r_shafts_t *s)
{
    if (!s)
        return;
    // Does not wait for the GPU, so the caller must make sure no submitted frame still uses these
    // objects. Without a device only the struct is freed.
    if (vk && vk->device) {
        VkDevice d = vk->device;
        _rshafts_targets_free(vk, s);
        for (uint32_t i = 0; i < s->cache_count; i++)
            if (s->cache[i].pipeline)
                vkDestroyPipeline(d, s->cache[i].pipeline, nullptr);
        if (s->blur)
            vkDestroyPipeline(d, s->blur, nullptr);
        if (s->blit_add)
            vkDestroyPipeline(d, s->blit_add, nullptr);
        if (s->vertex)
            vkDestroyShaderModule(d, s->vertex, nullptr);
        if (s->march_layout)
            vkDestroyPipelineLayout(d, s->march_layout, nullptr);
        if (s->blur_layout)
            vkDestroyPipelineLayout(d, s->blur_layout, nullptr);
        // Destroying the pool also frees the march and blur sets, so they are not released one by
        // one.
        if (s->pool)
            vkDestroyDescriptorPool(d, s->pool, nullptr);
        if (s->set_layout)
            vkDestroyDescriptorSetLayout(d, s->set_layout, nullptr);
        if (s->shaft_sampler)
            vkDestroySampler(d, s->shaft_sampler, nullptr);
        if (s->depth_sampler)
            vkDestroySampler(d, s->depth_sampler, nullptr);
    }
    delete s;
}

// Returns true only when the shafts were drawn; each false return comes before the first command
// is recorded. Call it outside a rendering scope, with the scene colour in the colour attachment
// layout, which it keeps, and the scene depth in the shader-read layout.
bool r_volumetric_render(r_shafts_t *s, vk_context_t *vk, VkCommandBuffer cmd, const r_scene_targets_t *scene,
                         VkDescriptorSet frame_set, const float view_proj[16], const float sun[3], float daylight,
                         float shadow_extent, const r_volumetric_params_t *p, int32_t quality)
{
    if (!s || !vk || !scene || !scene->color_view || !scene->depth_view || !frame_set || !p || !view_proj || !sun ||
        p->density <= 0.0f || p->intensity <= 0.0f || daylight <= 0.0f)
        return false;
    const r_shafts_quality_t q = r_volumetric_quality_row(quality);
    if (!scene->width || !scene->height)
        return false;
    // Runs after the cheap rejections, so a frame without density, intensity or daylight never
    // pays for a rebuild.
    if ((scene->width != s->scene_width || scene->height != s->scene_height || q.divisor != s->divisor) &&
        !_rshafts_targets_build(vk, s, scene->width, scene->height, q.divisor))
        return false;
    VkPipeline march = _rshafts_march_pipeline(vk, s, p->shader ? p->shader : R_SHAFTS_DEFAULT_SHADER);
    if (!march)
        return false;
    // The march needs the way back from clip space to the world, so a matrix that cannot be
    // inverted means no shafts this frame.
    float inverse[16];
    if (!mat4_inverse(view_proj, inverse))
        return false;
    const uint32_t f = vk->frame_index % R_SHAFTS_FRAMES;
    // Each frame index has its own depth set, so a new depth view is written into each of them
    // when its turn comes, not into all at once.
    if (s->march_depth[f] != scene->depth_view) {
        _rshafts_set_write(vk, s->march_set[f], s->depth_sampler, scene->depth_view);
        s->march_depth[f] = scene->depth_view;
    }
    const float distance = r_volumetric_march_distance(p->distance, shadow_extent);
    // Also rejects a distance that was set below 1 in the parameters, not just one shortened by
    // the shadow cap.
    if (distance < 1.0f)
        return false;
    float push[32];
    r_volumetric_march_push(inverse, sun, daylight, p, distance, q.steps, push);

    const VkDescriptorSet march_sets[2] = {frame_set, s->march_set[f]};
    _rshafts_pass(cmd, s, s->targets[f][0], march, s->march_layout, march_sets, 2, push, sizeof push);
    // Offsets of one shaft texel, first along x and then along y: a target 480 wide gives a step
    // of 1/480.
    const float across[4] = {1.0f / (float)s->shaft_width, 0.0f, 0.0f, 0.0f};
    const float down[4] = {0.0f, 1.0f / (float)s->shaft_height, 0.0f, 0.0f};
    // Each iteration blurs target 0 into target 1 horizontally, then target 1 back into target 0
    // vertically. The result therefore ends in target 0 for any iteration count, even zero, and
    // the blit below can always read set 0.
    for (uint32_t i = 0; i < q.blur_iterations; i++) {
        _rshafts_pass(cmd, s, s->targets[f][1], s->blur, s->blur_layout, &s->blur_set[f][0], 1, across, 16);
        _rshafts_pass(cmd, s, s->targets[f][0], s->blur, s->blur_layout, &s->blur_set[f][1], 1, down, 16);
    }

    // Loads what the scene's resolve wrote.
    r_post_color_barrier(cmd, scene->color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, _rshafts_color_out, _rshafts_color_write,
                         _rshafts_color_out, VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | _rshafts_color_write);
    // The shaft passes left the viewport at the reduced size, so it must go back to the full scene
    // size before the blit. The linear sampler does the scaling up.
    r_post_viewport_set(cmd, scene->width, scene->height);
    r_post_rendering_begin(cmd, scene->color_view, scene->width, scene->height, true);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s->blit_add);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s->blur_layout, 0, 1, &s->blur_set[f][0], 0,
                            nullptr);
    // The blit shares the blur layout, so it has to fill the same 16-byte push range; here that is
    // a gain of 1 in the first component.
    const float gain[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    vkCmdPushConstants(cmd, s->blur_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, gain);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    return true;
}
