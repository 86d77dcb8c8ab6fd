// Preview picture tables without a device: the cache of 128 x 128 pictures
// in rows of variants, one row per id asked for, and the budget of renders
// per 8 ms window. The device side (r_preview.h) fills and frees the
// pictures' handles. Main thread.
#pragma once

#include <cstdint>

#define R_PREVIEW_SIZE 128
#define R_PREVIEW_ROWS_MAX 65535u
#define R_PREVIEW_ROW_NONE 0xFFFFu
#define R_PREVIEW_WINDOW_MS 8u
#define R_PREVIEW_WINDOW_RENDERS 2u

// One picture: empty (all zero), ready (texture set) or failed.
struct r_preview_slot_t {
    void *image, *view, *memory; // VkImage, VkImageView, vk_allocation_t
    void *texture;               // the interface texture id
    uint8_t ready, failed;
};

struct r_preview_cache_t {
    r_preview_slot_t *slots; // rows x variants
    uint32_t slot_count;
    uint32_t variants;
    uint16_t *rows; // row per id, R_PREVIEW_ROW_NONE for none
    uint32_t generation;
    uint32_t id_count; // the model table size it was made for
    uint32_t rows_used, row_capacity;
};

struct r_preview_budget_t {
    uint64_t window_ms;
    uint32_t renders;
};

// True when the cache is not made yet or was made for this table size and
// variant count.
bool r_preview_cache_fits(const r_preview_cache_t *cache, uint32_t id_count, uint32_t variants);
// The slot of (id, variant), making the cache and the id's row as needed;
// NULL for an id not below id_count, past the last row or without memory.
// A variant not below the cache's count takes variant 0.
r_preview_slot_t *r_preview_cache_slot(r_preview_cache_t *cache, uint32_t id_count, uint32_t variants, uint32_t id,
                                       uint32_t variant);
// Frees the tables and clears the record; the slots' handles must be
// released first.
void r_preview_cache_free(r_preview_cache_t *cache);
// Counts one render at now_ms in the budget; false (nothing counted) when the
// window that began less than 8 ms ago already holds 2.
bool r_preview_budget_take(r_preview_budget_t *budget, uint64_t now_ms);
