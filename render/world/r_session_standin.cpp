// Stand-ins for the scene passes, the sky and the later renderer parts the
// session and frame driver call: each answers as absent.
#include "render/world/r_session_later.h"

r_sky_t *r_sky_create(vk_context_t *) { return nullptr; }
void r_sky_destroy(r_sky_t *) {}
r_bloom_t *r_bloom_create(vk_context_t *) { return nullptr; }
void r_bloom_destroy(r_bloom_t *) {}
bool r_bloom_ensure(r_bloom_t *, vk_context_t *) { return false; }
r_weather_t *r_weather_create(vk_context_t *) { return nullptr; }
void r_weather_destroy(r_weather_t *) {}
r_volumetric_t *r_volumetric_create(vk_context_t *, void *) { return nullptr; }
void r_volumetric_destroy(r_volumetric_t *) {}
r_clouds_t *r_clouds_create(vk_context_t *, void *) { return nullptr; }
void r_clouds_destroy(r_clouds_t *) {}
void *r_weather_map_set_layout(r_weather_t *) { return nullptr; }
bool r_lod_session_begin(void) { return false; }
void r_lod_session_end(void) {}
void r_lod_hooks_detach(void) {}
void r_lod_update(const int32_t *, uint16_t, int32_t) {}
void r_block_preview_frame_begin(void) {}
void r_block_preview_reset(void) {}
void r_remotes_update(float) {}
void r_items_update(float) {}
void r_items_destroy(void) {}
void r_wires_update(void) {}
void r_wires_destroy(void) {}
void r_gpu_stats_publish(void) {}
int32_t r_shadow_update(void) { return 0; }
bool r_fluid_ensure(bool) { return false; }
bool r_fluid_ssr_ensure(bool) { return false; }
int32_t r_volumetric_quality(void) { return 0; }
int32_t r_bloom_quality(void) { return 0; }
void r_view_params(float *aspect, float *fov)
{
    *aspect = 16.0f / 9.0f;
    *fov = 70.0f;
}
bool r_render_scene_cull(float, float) { return false; }
void r_world_draw(graphics_t *, VkCommandBuffer_T *, void *) {}
float r_shadow_extent_for(int32_t) { return 0.0f; }
uint32_t r_shadow_map_size(uint32_t) { return 1; }
void r_shadow_light_matrix(const float *, float, float, uint32_t, float out[16])
{
    for (int i = 0; i < 16; i++)
        out[i] = i % 5 == 0 ? 1.0f : 0.0f;
}
void r_shadow_counters_reset(void) {}
void r_shadow_draw(VkCommandBuffer_T *, const float *, const float *, bool, bool) {}
