// Stand-ins for the weather passes' overlay and bolt draws: nothing is drawn
// until the weather passes land.
#include "render/world/r_overlay.h"

void r_weather_overlay_draw(r_weather_t *, vk_context_t *, VkCommandBuffer, const char *, float, float, float, float,
                            float, float, float, uint8_t)
{
}

void r_weather_lightning_draw(r_weather_t *, vk_context_t *, VkCommandBuffer, const r_camera_t *, float, float, float,
                              const float *, float, const float *, float, float, float, uint32_t, uint8_t)
{
}
