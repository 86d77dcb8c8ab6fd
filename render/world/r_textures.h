// Block texture array: every texture the session's models and definitions
// name becomes one layer of one 2D array (layer 0 is a checkerboard), and the
// baked models are given the layers of their texture keys. Built at session
// start on the main thread, before any mesh job; read-only afterwards.
#pragma once

#include <volk.h>

#include <cstdint>

#define R_TEXTURE_KEYS_MAX 1024
// A side over this counts as undecodable: one server texture must not fix
// the size of every layer at gigabytes.
#define R_TEXTURE_SIDE_MAX 1024
// Past this the array falls back to 16 x 16 layers.
#define R_TEXTURE_ARRAY_BYTES_MAX (256ull << 20)

// Checkerboard of 4 x 4 texel squares, RGBA8.
void r_texture_checkerboard(uint8_t *rgba, uint32_t width, uint32_t height);

// Builds the array from the session's models and definitions and assigns
// their layers. False (the session cannot start) when a staging buffer, the
// image, its upload, view or sampler fails.
bool r_textures_build(void);
// The same from an explicit list of interned texture keys (key i is layer
// i + 1); assigns no layers.
bool r_textures_build_keys(const char *const *keys, uint32_t count);
void r_textures_destroy(void);

// The key's layer (list position + 1), 0 when it is not in the array.
uint32_t r_texture_layer_of(const char *key);
VkImageView r_textures_view_get(void);
VkSampler r_textures_sampler_get(void);
VkImage r_textures_image_get(void);
// Layers, size and mip levels of the built array; zeros without one.
void r_textures_info(uint32_t *layers, uint32_t *width, uint32_t *height, uint32_t *mips);
