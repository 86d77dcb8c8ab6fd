// Multisampling: see msaa.h.
#include "render/world/msaa.h"

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/config.h"
#include "engine/logger.h"

#define _WORLD_MSAA_TAG "Renderer"

static int32_t g_samples = 1;

// Rounds a free-form setting down to a level: 3 becomes 2, 6 becomes 4, 100 becomes 8, and zero or
// a negative value becomes 1.
static int32_t _msaa_level(int64_t v)
{
    if (v >= 8)
        return 8;
    if (v >= 4)
        return 4;
    if (v >= 2)
        return 2;
    return 1;
}

// Devices need not offer nested counts (lavapipe has 1 and 4 only), so a
// level is taken only when its own bit is there.
int32_t r_msaa_level_for(int64_t setting, uint32_t counts)
{
    // Vulkan's sample count bits equal the counts themselves, so the level doubles as its mask.
    // With counts 1 and 4, a setting of 8 gives 4 and a setting of 2 gives 1.
    for (int32_t level = _msaa_level(setting); level > 1; level >>= 1)
        if (counts & (uint32_t)level)
            return level;
    return 1;
}

void r_msaa_reset(void)
{
    g_samples = 1;
}

int32_t r_msaa_latch(vk_context_t *vk)
{
    int32_t level = _msaa_level(config_int_get("graphics.msaa"));
    // A setting of one sample needs no device support, so it returns before any check or log.
    if (level == 1) {
        g_samples = 1;
        return 1;
    }
    int32_t count = vk ? r_msaa_level_for(level, vk->sample_counts) : 1;
    if (count != level)
        logger_log(LOG_WARN, _WORLD_MSAA_TAG, "MSAA %ux is past this device's %ux limit; using %ux", (unsigned)level,
                   (unsigned)count, (unsigned)count);
    if (count > 1)
        logger_log(LOG_INFO, _WORLD_MSAA_TAG, "MSAA enabled at %ux", (unsigned)count);
    // Until the next latch or reset, r_msaa_samples returns this value even if the setting
    // changes.
    g_samples = count;
    return count;
}

int32_t r_msaa_samples(void)
{
    return g_samples;
}

int32_t r_msaa_wanted(vk_context_t *vk)
{
    if (!vk)
        return 1;
    return r_msaa_level_for(config_int_get("graphics.msaa"), vk->sample_counts);
}

int32_t r_msaa_max_supported(vk_context_t *vk)
{
    if (!vk)
        return 1;
    for (int32_t level = 8; level > 1; level >>= 1)
        if (vk->sample_counts & (uint32_t)level)
            return level;
    return 1;
}

int32_t renderer_msaa_max_samples(void)
{
    graphics_t *graphics = graphics_get();
    // Without a graphics layer the null context yields 1.
    return r_msaa_max_supported(graphics ? graphics_vk_get(graphics) : nullptr);
}

int32_t renderer_msaa_active_samples(void)
{
    return g_samples;
}
