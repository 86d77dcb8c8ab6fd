// Stand-in for the player's control side until use resolution and placement
// land: no preview, no use list, no pick or drop; the hand is the renderer's
// and the build shape is kept per hand here.
#include <atomic>

#include "render/world/renderer.h"
#include "render/world/renderer_views.h"

static std::atomic<uint8_t> g_build_shape[2];

bool renderer_placement_preview_get(renderer_placement_preview_t *out)
{
    (void)out;
    return false;
}

bool renderer_use_view_get(renderer_use_view_t *out)
{
    (void)out;
    return false;
}

bool renderer_item_drop(const char *slot, uint32_t count)
{
    (void)slot, (void)count;
    return false;
}

bool renderer_pick_target(char *item, size_t size, uint8_t *shape)
{
    (void)item, (void)size, (void)shape;
    return false;
}

uint8_t renderer_selected_hand(void) { return g_renderer.hand ? 1 : 0; }

uint8_t renderer_build_shape_get(void) { return g_build_shape[renderer_selected_hand()].load(); }

void renderer_build_shape_set(uint8_t shape) { g_build_shape[renderer_selected_hand()].store(shape); }
