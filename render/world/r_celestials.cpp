// Celestial bodies (see r_celestials.h).
#include "render/world/r_celestials.h"

#include <cmath>

#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/r_shader.h"
#include "render/world/r_sky.h"

// Turns a JSON array of celestial bodies into pipelines and draws each one as a full-screen
// triangle. Creation makes one shared pipeline layout and vertex shader, then walks the array,
// building a pipeline per usable element and reading its look into the same entry. Drawing fills a
// push constant block per entry from the camera, the time values and that look. The finished
// record owns the layout and the pipelines until it is destroyed.
#define _RENDER_WORLD_R_CELESTIALS_TAG "Renderer"

// Colours need three numbers; a shorter array keeps the default.
static void _rcelestials_rgb(const json_value_t *v, float out[3])
{
    if (!v || !v->IsArray() || v->Size() < 3)
        return;
    // A non-number component becomes 0 instead of keeping its default: [1, "x", 0.5] gives 1, 0,
    // 0.5. Elements past the third are ignored.
    for (rapidjson::SizeType i = 0; i < 3; i++)
        out[i] = (*v)[i].IsNumber() ? json_to_f32((*v)[i].GetDouble()) : 0.0f;
}

static void _rcelestials_number(const json_value_t *obj, const char *key, float *out)
{
    double v;
    // Leaves the output alone when no number is found, so callers must store the default
    // beforehand.
    if (json_member_number(obj, key, &v))
        *out = json_to_f32(v);
}

void r_celestial_entry_read(const json_value_t *element, r_celestial_t *out)
{
    for (int i = 0; i < 3; i++)
        out->color[i] = 1.0f;
    _rcelestials_rgb(json_member(element, "color"), out->color);
    // Must run after color is read and before color2 is: an element with only color [1, 0.5, 0]
    // then gets that same value for both.
    for (int i = 0; i < 3; i++)
        out->color2[i] = out->color[i];
    _rcelestials_rgb(json_member(element, "color2"), out->color2);
    out->intensity = 1.0f;
    out->scale = 1.0f;
    out->pixel_grid = 32.0f;
    out->offset = 0.0f;
    _rcelestials_number(element, "intensity", &out->intensity);
    _rcelestials_number(element, "scale", &out->scale);
    _rcelestials_number(element, "pixel_grid", &out->pixel_grid);
    _rcelestials_number(element, "offset", &out->offset);
}

// Takes the pipeline builder as a callback, so the parsing itself makes no Vulkan calls. Returns
// NULL if no element yields a pipeline; otherwise the caller owns the record and still has to set
// its layout, which is zero here.
r_celestials_t *r_celestials_read(const json_value_t *celestials, r_celestial_build_fn build, void *user)
{
    if (!celestials || !celestials->IsArray() || celestials->Empty() || !build)
        return nullptr;
    auto *c = (r_celestials_t *)mem_calloc(1, sizeof(r_celestials_t));
    if (!c)
        return nullptr;
    for (rapidjson::SizeType i = 0; i < celestials->Size(); i++) {
        // Counts accepted entries, not array positions, so skipped elements use up no room.
        if (c->count >= R_CELESTIALS_MAX) {
            logger_log(LOG_WARN, _RENDER_WORLD_R_CELESTIALS_TAG, "More than %d celestials, ignoring the rest",
                       R_CELESTIALS_MAX);
            break;
        }
        const json_value_t *e = &(*celestials)[i];
        // A non-object or an element without a type is dropped silently; past this point the
        // element is known to be an object.
        const char *type = e->IsObject() ? json_member_string(e, "type") : nullptr;
        if (!type)
            continue;
        const char *shader = json_member_string(e, "shader");
        if (!shader) {
            logger_log(LOG_WARN, _RENDER_WORLD_R_CELESTIALS_TAG, "Celestial '%s' names no \"shader\", skipping", type);
            continue;
        }
        VkPipeline pipeline = build(user, type, shader);
        if (!pipeline)
            continue;
        // The slot is claimed only once the pipeline exists, so every entry below count can be
        // bound and drawn.
        r_celestial_t &entry = c->entries[c->count++];
        entry.pipeline = pipeline;
        r_celestial_entry_read(e, &entry);
    }
    if (c->count == 0) {
        mem_free(c);
        return nullptr;
    }
    logger_log(LOG_DEBUG, _RENDER_WORLD_R_CELESTIALS_TAG, "Loaded %d celestial(s)", c->count);
    return c;
}

// Context for the build callback. It lives on the stack of r_celestials_create and is used only
// while the array is being read.
struct _rcelestials_build_t {
    vk_context_t *vk;
    VkPipelineLayout layout;
    VkShaderModule vertex;
};

static VkPipeline _rcelestials_build(void *user, const char *type, const char *shader)
{
    const _rcelestials_build_t *b = (const _rcelestials_build_t *)user;
    VkShaderModule frag = r_shader_load(b->vk, shader);
    if (!frag) {
        logger_log(LOG_WARN, _RENDER_WORLD_R_CELESTIALS_TAG, "Celestial '%s' has no shader '%s', skipping", type,
                   shader);
        return VK_NULL_HANDLE;
    }
    VkPipeline pipeline = r_fullscreen_pipeline_create(b->vk, b->layout, b->vertex, frag, 1, 1);
    // Vulkan lets a shader module go once pipeline creation has returned, so it is released here
    // on success and failure alike.
    vkDestroyShaderModule(b->vk->device, frag, nullptr);
    if (!pipeline)
        logger_log(LOG_ERROR, _RENDER_WORLD_R_CELESTIALS_TAG, "Failed to create the '%s' celestial pipeline", type);
    return pipeline;
}

r_celestials_t *r_celestials_create(vk_context_t *vk, const json_value_t *celestials)
{
    if (!vk || !vk->device || !celestials || !celestials->IsArray() || celestials->Empty())
        return nullptr;
    // Only the fragment stage is named, and the push call in the draw must use the same stage and
    // size. Vulkan guarantees just 128 bytes of push constants, so check the device limit before
    // growing the block.
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(r_celestial_push_t)};
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(vk->device, &li, nullptr, &layout) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_CELESTIALS_TAG, "Failed to create the celestial pipeline layout");
        return nullptr;
    }
    VkShaderModule vertex = r_shader_load(vk, "base:shaders/celestials/celestial.vert");
    if (!vertex) {
        vkDestroyPipelineLayout(vk->device, layout, nullptr);
        return nullptr;
    }
    _rcelestials_build_t b = {vk, layout, vertex};
    r_celestials_t *c = r_celestials_read(celestials, _rcelestials_build, &b);
    // Every pipeline has been built by now, so the shared vertex module is released whether or not
    // any entry was kept.
    vkDestroyShaderModule(vk->device, vertex, nullptr);
    if (!c) {
        vkDestroyPipelineLayout(vk->device, layout, nullptr);
        return nullptr;
    }
    // From here the record owns the layout, and r_celestials_destroy releases it.
    c->layout = layout;
    return c;
}

// Vulkan requires that no submitted command buffer still uses these pipelines. Without a device
// only the memory is freed.
void r_celestials_destroy(vk_context_t *vk, r_celestials_t *c)
{
    if (!c)
        return;
    if (vk && vk->device) {
        for (int32_t i = 0; i < c->count; i++)
            if (c->entries[i].pipeline)
                vkDestroyPipeline(vk->device, c->entries[i].pipeline, nullptr);
        if (c->layout)
            vkDestroyPipelineLayout(vk->device, c->layout, nullptr);
    }
    mem_free(c);
}

void r_celestial_push_fill(r_celestial_push_t *out, const r_celestial_t *entry, const r_camera_t *camera, float aspect,
                           float fov, float time, float day_fraction, float twilight, uint8_t lens_flare, float dim)
{
    *out = {};
    r_camera_basis(camera, out->right, out->up, out->forward);
    // The fov is the full vertical angle in radians. At 90 degrees and aspect 16/9, tan_half_y is
    // 1 and tan_half_x about 1.78; an aspect of 0 or less counts as 1.
    float t = std::tan(fov * 0.5f);
    out->tan_half_y = t;
    out->tan_half_x = (aspect > 0.0f ? aspect : 1.0f) * t;
    for (int i = 0; i < 3; i++) {
        out->color[i] = entry->color[i];
        out->color2[i] = entry->color2[i];
    }
    // A dim of 0 keeps the entry's intensity and 1 blacks it out: intensity 2 with dim 0.25 gives
    // 1.5.
    out->intensity = entry->intensity * (1.0f - dim);
    out->time = time;
    out->day_fraction = day_fraction;
    out->scale = entry->scale;
    out->pixel_grid = entry->pixel_grid;
    out->offset = entry->offset;
    out->twilight = twilight;
    out->lens_flare = lens_flare ? 1.0f : 0.0f;
}

// Must be recorded inside an open rendering. Bodies are drawn in array order, and each gets its
// own push block because the look differs per entry.
void r_celestials_draw(r_celestials_t *c, VkCommandBuffer cmd, const r_camera_t *camera, float aspect, float fov,
                       float time, float day_fraction, float twilight, uint8_t lens_flare, float dim)
{
    if (!c || !cmd || !camera)
        return;
    for (int32_t i = 0; i < c->count; i++) {
        const r_celestial_t &e = c->entries[i];
        r_celestial_push_t push;
        r_celestial_push_fill(&push, &e, camera, aspect, fov, time, day_fraction, twilight, lens_flare, dim);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, e.pipeline);
        vkCmdPushConstants(cmd, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
        // Three vertices form the one triangle; no vertex buffer is bound here.
        vkCmdDraw(cmd, 3, 1, 0, 0);
    }
}
