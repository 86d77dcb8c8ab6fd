// Block and item previews: 128 x 128 pictures of baked block and item models
// for the interface's slots and icons, drawn on first request with the
// session's block pipelines and texture array into offscreen images, at most
// 2 renders per 8 ms, registered as interface textures and kept until the
// session ends or the tint palette changes. Strata blocks are shown in the
// player's build shape. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

// Each returns the picture's interface texture id, or NULL while there is
// none (not rendered yet, skipped by the budget, failed, no session), and
// writes 128 into *size when size is given, also when it returns NULL.
void *renderer_item_preview(uint16_t item, int32_t *size);
void *renderer_block_preview_shaped(uint16_t block, uint8_t shape, int32_t *size);
void *r_block_preview_get(uint16_t block, int32_t *size);
void *renderer_block_preview(uint16_t block, int32_t *size);

// Start of every frame: resets every picture once after an invalidation.
void r_block_preview_frame_begin(void);
// The pictures were drawn with an old palette: reset them next frame.
void r_block_preview_invalidate(void);
// Releases every picture, the shared attachments and the material geometry
// (waits for the device first).
void r_block_preview_reset(void);

// Ready pictures in all caches.
uint32_t r_block_preview_ready_count(void);
// The image behind a picture's texture id (for read-backs); NULL when no
// ready picture has that id.
VkImage r_block_preview_image_get(void *texture);
