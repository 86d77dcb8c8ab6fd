// Multisampling: the scene's sample count, latched once per render session
// from "graphics.msaa" and the device's supported counts, so the scene
// target and every scene pipeline agree on it. Main thread only.
#pragma once

#include <cstdint>

struct vk_context_t;

// Back to 1; at session set-up and session end.
void r_msaa_reset(void);
// Latches the count for a new session (logs the choice) and returns it.
int32_t r_msaa_latch(vk_context_t *vk);
// The latched count (1 outside sessions).
int32_t r_msaa_samples(void);
// What r_msaa_latch would latch now, without logging; 1 without a context.
// The frame driver restarts the session when this differs from r_msaa_samples.
int32_t r_msaa_wanted(vk_context_t *vk);
// 8, 4 or 2 by the highest supported bit, else 1; 1 without a context.
int32_t r_msaa_max_supported(vk_context_t *vk);
// The same for the graphics layer's context.
int32_t renderer_msaa_max_samples(void);
int32_t renderer_msaa_active_samples(void);

// The pure rule: the level of setting v (1, 2, 4 or 8) lowered to the largest
// level whose own bit is in counts (bits 2, 4, 8; one sample always works).
int32_t r_msaa_level_for(int64_t setting, uint32_t counts);
