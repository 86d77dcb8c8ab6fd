// Sun shadows: two orthographic cascades rendered from the sun into one
// two-layer depth image per frame in flight. Layer 1 holds the far cascade
// over the whole map, layer 0 the near cascade around the camera in its
// top-left N x N texels. This module owns the targets, the quality switch,
// the light matrix with its texel snapping and the shadow pass. The frame
// driver calls it once a frame; the pipeline build creates and releases its
// resources. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct r_frustum_t;

#define R_SHADOW_NEAR_MAX 2048u
#define R_SHADOW_PUSH_BYTES 80u
#define R_CLOUD_MAP_SIZE 512u

// Layer of each cascade in the shadow image.
#define R_SHADOW_LAYER_NEAR 0u
#define R_SHADOW_LAYER_FAR 1u

struct r_shadow_stats_t {
    uint32_t chunks;
    uint32_t draws;
    uint64_t triangles;
};

// The map size of a quality: 1024, 2048, 4096 for 1 to 3 (values above 3
// count as 3), 1 (the placeholder) otherwise.
uint32_t r_shadow_size_for(int64_t quality);
// The far cascade's half-extent in blocks: (mesh radius + 1) * 64 * the
// far-cascade coverage of the clamped quality.
float r_shadow_extent_for(int32_t quality);
// The cascade's light view-projection (column-major) around the camera
// position: sun direction d, half-extent a, depth range b, map size c (texel
// snapping when c > 1).
void r_shadow_light_matrix(const float sun_direction[3], float half_extent, float depth_range, float map_size,
                           float out[16]);
// The same around a given camera position (tests and the call above).
void r_shadow_light_matrix_at(const double camera[3], const float sun_direction[3], float half_extent,
                              float depth_range, float map_size, float out[16]);

// Device side. The compare sampler; false when it cannot be made.
bool r_shadow_resources_init(void);
// Releases the targets, the cloud maps and the samplers; safe when nothing exists.
void r_shadow_resources_destroy(void);
// (Re)creates the shadow images of both frames at size x size and writes
// binding 1 of the frame sets and the preview set. False (targets released)
// on failure, without a message.
bool r_shadow_target_create(uint32_t size);
void r_shadow_target_destroy(void);
// The cloud-shadow maps (R16G16, 512 x 512, one per frame in flight) with
// their sampler, bound at binding 4 of the frame sets and the preview set.
// False (nothing left) on failure.
bool r_cloud_map_create(void);
void r_cloud_map_destroy(void);
VkImage r_cloud_map_image_get(uint32_t frame);
VkImageView r_cloud_map_view_get(uint32_t frame);

// Applies "graphics.shadow_quality"; the frame's quality, 0 when shadows are
// off or the shadow pipeline is absent.
int32_t r_shadow_update(void);
// Records the shadow pass into cmd (far cascade, then near).
void r_shadow_draw(VkCommandBuffer cmd, const float near_matrix[16], const float far_matrix[16], bool near_on,
                   bool volumetric_on);
// Moves both images from the undefined layout to shader-read-only for
// fragment shaders in one one-shot command buffer; false without one.
bool _images_to_shader_read(VkImage a, VkImage b, uint32_t aspect, uint32_t layers);

// Map size S, near size N and the current quality Q (0 without targets).
uint32_t r_shadow_map_size(void);
uint32_t r_shadow_near_size(void);
int32_t r_shadow_quality_get(void);
// The image and array view of a frame in flight, NULL without targets.
VkImage r_shadow_image_get(uint32_t frame);
VkImageView r_shadow_view_get(uint32_t frame);
VkSampler r_shadow_sampler_get(void);
const r_shadow_stats_t *r_shadow_stats_get(void);

// Remote players of the current dimension the shadow pass draws the box of:
// their positions (feet centre), at most max; the count written.
uint32_t r_remotes_shadow_positions(double (*out)[3], uint32_t max);
// Wires of the near cascade: draws the chunk meshes' position buffers whose
// spheres lie inside the cascade; counters may be NULL.
void r_wires_shadow_draw(VkCommandBuffer cmd, const r_frustum_t *frustum, uint32_t *draws, uint64_t *triangles);
