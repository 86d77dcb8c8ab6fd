// Frame blocks: see r_frame.h.
#include "render/world/r_frame.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/platform.h"
#include "render/world/renderer.h"

// Fills the lighting part of the block pipelines' push block from the renderer's dimension
// visuals, and supplies the frame clocks. Pollution tints only the ambient colour, by the amount
// r_wx_pollution_amount gives. Both clocks are wrapped from one millisecond time, which a test can
// hold still.
float r_wx_pollution_amount(void);

void r_block_push_lighting(r_block_push_t *out, const float *view_projection, const float sun_direction[3],
                           float moonlight, float daylight, uint32_t moon_color)
{
    // The caller may hand its own block's matrix back in.
    memmove(out->view_projection, view_projection, sizeof out->view_projection);
    const r_dim_visuals_t &d = g_renderer.dim;
    for (int i = 0; i < 3; i++)
        out->sun_direction[i] = sun_direction[i];
    out->moonlight = moonlight;
    for (int i = 0; i < 3; i++)
        out->sun_color[i] = d.sun_color[i];
    memcpy(&out->daylight, &daylight, sizeof daylight);
    float k = r_wx_pollution_amount();
    for (int i = 0; i < 3; i++) {
        float a = d.ambient[i];
        float p = d.pollution_on ? d.pollution_color[i] : 1.0f;
        // Blends from plain to tinted ambient: a 0.8, p 0.5 and k 0.5 give 0.8 + (0.4 - 0.8) * 0.5
        // = 0.6.
        out->ambient[i] = a + (a * p - a) * k;
    }
    out->moon_color = moon_color;
}

void r_frame_clocks(uint64_t ms, float *wave_clock, float *short_clock)
{
    // Wrapped as double and narrowed last, because a float of a long uptime loses fractions of a
    // second.
    double seconds = (double)ms / 1000.0;
    *wave_clock = (float)std::fmod(seconds, 5026.548245743669);
    *short_clock = (float)std::fmod(seconds, 64.0);
}

// -1 without the knob or with a value that is not a whole number.
static int64_t _r_frame_clock_knob(void)
{
    const char *knob = getenv("MAPLORN_TEST_FRAME_CLOCK_MS");
    if (!knob || !*knob)
        return -1;
    char *end = nullptr;
    unsigned long long ms = strtoull(knob, &end, 10);
    // The upper bound keeps the cast below from going negative, which would read as no knob.
    if (!end || *end || *knob == '-' || ms > (unsigned long long)INT64_MAX)
        return -1;
    return (int64_t)ms;
}

uint64_t r_frame_clock_ms(void)
{
    static const int64_t held = _r_frame_clock_knob();
    return held >= 0 ? (uint64_t)held : time_monotonic_ms_get();
}
