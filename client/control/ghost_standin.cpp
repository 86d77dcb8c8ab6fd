// Stand-ins for the renderer's mesh upload and cell outline:
// nothing is uploaded or drawn, so the ghost draws nothing yet.
#include "client/control/ghost.h"

bool r_model_mesh_upload(const model_baked_t *model, uint8_t turn, float scale, const float offset[3],
                         VkBuffer *out_vertex, vk_allocation_t **out_vertex_allocation, VkBuffer *out_index,
                         vk_allocation_t **out_index_allocation, uint32_t *out_index_count)
{
    (void)model, (void)turn, (void)scale, (void)offset, (void)out_vertex, (void)out_vertex_allocation;
    (void)out_index, (void)out_index_allocation, (void)out_index_count;
    return false;
}

void r_selection_box_draw(VkCommandBuffer cmd, const void *frame_uniforms, const double cell[3], float inset,
                          const float extent[3], const float rgba[4], float line_width)
{
    (void)cmd, (void)frame_uniforms, (void)cell, (void)inset, (void)extent, (void)rgba, (void)line_width;
}
