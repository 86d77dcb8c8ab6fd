// Player identity and first-run graphics defaults: the UUID the client makes
// up once and keeps in its configuration, the display name, and the graphics
// tier fitted to the machine on the very first start.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the 16-byte uuid and the name (cut to name_size - 1, terminated).
// Any thread; the first call on a fresh configuration stores the new uuid once.
void client_identity_get(uint8_t *uuid, char *name, size_t name_size);

struct gpu_tier_setting_t {
    const char *key;
    int64_t value;
};

struct gpu_tier_t {
    const char *name;
    uint64_t below_mb; // video memory the tier is meant for
    const gpu_tier_setting_t *settings;
    size_t setting_count;
};

// The tier for a GPU, or NULL when the shipped defaults stay (unknown size,
// or enough video memory).
const gpu_tier_t *first_run_gpu_tier_choose(uint64_t vram_bytes, bool integrated);

// Window size for the first start: 90 % of the usable bounds when windowed and
// they are known, else the desktop mode. source names which one was used.
void first_run_window_size_choose(int desktop_w, int desktop_h, int usable_w, int usable_h, bool fullscreen,
                                  int *out_w, int *out_h, const char **source);

// What the video subsystem reports of the primary display; ok false when the
// desktop mode could not be read (error says why).
struct first_run_display_t {
    bool ok;
    const char *error;
    uint32_t id;
    int desktop_w, desktop_h;
    int usable_w, usable_h; // 0 when unknown
    float pixel_density;
};

// Called by the graphics start-up before the window exists; acts only on the
// first start and when the resolution was not given on the command line.
void first_run_display_detect(const first_run_display_t *display);

// Called by the graphics start-up once the device is chosen; acts only on the
// first start. gpu_name may be NULL.
void first_run_gpu_detect(const char *gpu_name, uint64_t vram_bytes, bool integrated);
