// Stand-ins for the renderer parts that arrive later: every object is absent,
// so the session logs its warnings, the frame driver takes its plain path and
// the scene passes draw only the near terrain and the sky.
#include "render/world/r_later.h"

#include "render/world/r_fog.h"

r_bloom_t *r_bloom_create(vk_context_t *) { return nullptr; }
void r_bloom_destroy(vk_context_t *, r_bloom_t *) {}
bool r_bloom_ensure(r_bloom_t *, vk_context_t *) { return false; }
void r_bloom_scene_begin(r_bloom_t *, vk_context_t *, VkCommandBuffer, uint8_t, uint8_t) {}
void r_bloom_scene_end(r_bloom_t *, vk_context_t *, VkCommandBuffer) {}
void r_bloom_scene_sample_ready(r_bloom_t *, vk_context_t *, VkCommandBuffer) {}
void r_bloom_generate(r_bloom_t *, vk_context_t *, VkCommandBuffer, int32_t, r_bloom_params_t) {}
void r_bloom_composite(r_bloom_t *, vk_context_t *, VkCommandBuffer, uint8_t, r_bloom_params_t) {}
void r_bloom_scene_get(r_bloom_t *, uint32_t, r_scene_targets_t *out)
{
    if (out)
        *out = {};
}

r_weather_t *r_weather_create(vk_context_t *) { return nullptr; }
void r_weather_destroy(vk_context_t *, r_weather_t *) {}
VkDescriptorSetLayout r_weather_map_set_layout(r_weather_t *) { return VK_NULL_HANDLE; }
VkDescriptorSet r_weather_map_set(r_weather_t *, uint32_t) { return VK_NULL_HANDLE; }
void r_weather_map_upload(r_weather_t *, vk_context_t *, VkCommandBuffer, const uint8_t *, const float *,
                          const r_weather_params_t *)
{
}
void r_weather_sky_pass_draw(r_weather_t *, vk_context_t *, VkCommandBuffer, const r_camera_t *, float, float,
                             const char *, const float *, float, const float *, const float *, float, float,
                             const float *)
{
}

r_clouds_t *r_clouds_create(vk_context_t *, VkDescriptorSetLayout) { return nullptr; }
void r_clouds_destroy(vk_context_t *, r_clouds_t *) {}
bool r_clouds_render(r_clouds_t *, vk_context_t *, VkCommandBuffer, const r_scene_targets_t *, VkDescriptorSet,
                     const r_cloud_params_t *, int32_t)
{
    return false;
}
bool r_clouds_shadow_render(r_clouds_t *, vk_context_t *, VkCommandBuffer, VkDescriptorSet, VkImage, VkImageView,
                            uint32_t, const float *)
{
    return false;
}

r_celestials_t *r_celestials_create(vk_context_t *, const json_value_t *) { return nullptr; }
void r_celestials_destroy(vk_context_t *, r_celestials_t *) {}
void r_celestials_draw(r_celestials_t *, VkCommandBuffer, const r_camera_t *, float, float, float, float, float,
                       uint8_t, float)
{
}

r_shafts_t *r_volumetric_create(vk_context_t *, VkDescriptorSetLayout) { return nullptr; }
void r_volumetric_destroy(vk_context_t *, r_shafts_t *) {}
bool r_volumetric_render(r_shafts_t *, vk_context_t *, VkCommandBuffer, const r_scene_targets_t *, VkDescriptorSet,
                         const float *, const float *, float, float, const r_volumetric_params_t *, int32_t)
{
    return false;
}

bool r_fluid_ensure(bool) { return false; }
bool r_fluid_ssr_ensure(bool) { return false; }
void r_fluid_copy(VkCommandBuffer, const r_scene_targets_t *) {}
void r_fluid_ssr_render(VkCommandBuffer, const float *, const float *, bool) {}
bool r_fluid_copied(void) { return false; }

int32_t r_shadow_update(void) { return 0; }
float r_shadow_extent_for(int32_t) { return 0.0f; }
void r_shadow_light_matrix(const float *, float, float, float, float out[16])
{
    for (int i = 0; i < 16; i++)
        out[i] = i % 5 == 0 ? 1.0f : 0.0f;
}
void r_shadow_draw(VkCommandBuffer, const float *, const float *, bool, bool) {}

void r_remotes_update(client_network_t *, float) {}
void r_items_update(client_network_t *, float) {}
void r_wires_update(client_network_t *) {}
void r_items_destroy(void) {}
void r_wires_destroy(void) {}
void r_remotes_draw(VkCommandBuffer, const void *) {}
void r_items_draw(VkCommandBuffer, const void *) {}
void r_wires_draw(VkCommandBuffer, const void *) {}
void r_block_preview_frame_begin(void) {}
void r_block_preview_reset(void) {}

void r_selection_outlines_draw(VkCommandBuffer, const float *) {}
void r_chunk_borders_draw(VkCommandBuffer, const float *) {}
void _lightning_draw(VkCommandBuffer, float, float, uint8_t, uint8_t) {}
void r_render_overlays(VkCommandBuffer, float, float, uint8_t) {}
