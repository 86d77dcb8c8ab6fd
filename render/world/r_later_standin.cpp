// Stand-ins for the renderer parts that arrive later: every object is absent,
// so the session logs its warnings, the frame driver takes its plain path and
// the scene passes draw only the near terrain and the sky.
#include "render/world/r_later.h"

#include "render/world/r_fog.h"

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

r_celestials_t *r_celestials_create(vk_context_t *, const json_value_t *) { return nullptr; }
void r_celestials_destroy(vk_context_t *, r_celestials_t *) {}
void r_celestials_draw(r_celestials_t *, VkCommandBuffer, const r_camera_t *, float, float, float, float, float,
                       uint8_t, float)
{
}
