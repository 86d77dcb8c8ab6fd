// Stand-ins for the renderer parts that arrive later: every object is absent,
// so the session logs its warnings, the frame driver takes its plain path and
// the scene passes draw only the near terrain and the sky.
#include "render/world/r_later.h"

#include "render/world/r_fog.h"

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

r_shafts_t *r_volumetric_create(vk_context_t *, VkDescriptorSetLayout) { return nullptr; }
void r_volumetric_destroy(vk_context_t *, r_shafts_t *) {}
bool r_volumetric_render(r_shafts_t *, vk_context_t *, VkCommandBuffer, const r_scene_targets_t *, VkDescriptorSet,
                         const float *, const float *, float, float, const r_volumetric_params_t *, int32_t)
{
    return false;
}


