// Model meshes: a baked model turned, scaled and shifted into one vertex and
// one index buffer, for the placement ghost, previews and items.
#include <cstring>
#include <vector>

#include "client/control/ghost.h"
#include "engine/orient.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_bake.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures_tint.h"

// Turns a baked model into a vertex and an index buffer that can be drawn at once. Each quad is
// rotated by turn, scaled about the block centre, shifted, and given a packed material word and
// two triangles. Both uploads go through host-visible memory, so no r_uploads_flush is needed. The
// outputs are nulled first and are null again on failure; on success the caller owns both buffers.
bool r_model_mesh_upload(const model_baked_t *model, uint8_t turn, float scale, const float offset[3],
                         VkBuffer *out_vertex, vk_allocation_t **out_vertex_allocation, VkBuffer *out_index,
                         vk_allocation_t **out_index_allocation, uint32_t *out_index_count)
{
    *out_vertex = VK_NULL_HANDLE, *out_index = VK_NULL_HANDLE;
    *out_vertex_allocation = nullptr, *out_index_allocation = nullptr;
    *out_index_count = 0;
    if (!model || !model->quads || model->quad_count == 0)
        return false;
    const float zero[3] = {0, 0, 0};
    const float *shift = offset ? offset : zero;
    std::vector<block_vertex_t> vertices((size_t)model->quad_count * 4);
    std::vector<uint32_t> indices((size_t)model->quad_count * 6);
    for (uint32_t q = 0; q < model->quad_count; q++) {
        const model_quad_t &quad = model->quads[q];
        // See-through is set for the whole model, unshaded per quad. The shifts bind tighter than
        // the ors, so each field lands in its own bits.
        uint32_t material = 255u | (model->see_through ? 1u << BV_MAT_NOT_SOLID_BIT : 0u) |
                            (quad.shade ? 0u : 1u << BV_MAT_UNSHADED_BIT) | 15u << BV_MAT_SKY_SHIFT;
        // Tint 0 takes the icon slot, a positive tint the quad's palette, a negative one 0.
        uint32_t tint = quad.tint == 0 ? r_tint_slot_icon() : quad.tint > 0 ? quad.palette : 0;
        material |= (tint & BV_MAT_TINT_MASK) << BV_MAT_TINT_SHIFT;
        float normal[3];
        orient_apply_dir(turn, quad.normal, normal);
        for (uint32_t k = 0; k < 4; k++) {
            block_vertex_t &v = vertices[q * 4 + k];
            float p[3];
            orient_apply_point(turn, quad.pos[k], p);
            // Scaling pivots on 0.5: at scale 0.5 with no shift, 0 becomes 0.25 and 1 becomes
            // 0.75.
            for (int a = 0; a < 3; a++)
                v.pos[a] = (p[a] - 0.5f) * scale + 0.5f + shift[a];
            memcpy(v.uv, quad.uv[k], sizeof v.uv);
            memcpy(v.normal, normal, sizeof v.normal);
            v.shade = 1.0f;
            v.layer = quad.layer;
            v.material = material;
        }
        // Both triangles share the 0-2 diagonal; quad 1 gets 4, 5, 6, 4, 6, 7.
        const uint32_t order[6] = {0, 1, 2, 0, 2, 3};
        for (uint32_t k = 0; k < 6; k++)
            indices[q * 6 + k] = q * 4 + order[k];
    }
    if (!r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices.data(), vertices.size() * sizeof(block_vertex_t),
                         out_vertex, out_vertex_allocation))
        return false;
    if (!r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, indices.data(), indices.size() * sizeof(uint32_t), out_index,
                         out_index_allocation)) {
        r_defer_free_pair(*out_vertex, *out_vertex_allocation, VK_NULL_HANDLE, nullptr);
        *out_vertex = VK_NULL_HANDLE;
        *out_vertex_allocation = nullptr;
        return false;
    }
    *out_index_count = (uint32_t)indices.size();
    return true;
}
