// Player identity and first-run graphics defaults.
#include "client/program/identity.h"

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "engine/config.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Supplies the player's UUID and name from the configuration, and on a first start fits the window
// size and graphics settings to the machine. The two choose functions only compute a result, while
// the two detect functions guard on the first run, call them and write the outcome back to the
// configuration. Settings given on the command line win over detection in both. Display and GPU
// detection share no state here beyond the configuration, and after the first start neither
// changes anything.
#define _FIRSTRUN_TAG "FirstRun"

// Two threads may connect at once on a fresh configuration; both must see one
// stored identity.
static std::mutex _identity_mutex;

// Either output may be null and is then skipped, so a caller can ask for the UUID or the name
// alone. The lock covers the whole read, check and store of the id; without it two threads could
// each generate one and return different values.
void client_identity_get(uint8_t *uuid, char *name, size_t name_size)
{
    if (uuid) {
        std::lock_guard<std::mutex> lock(_identity_mutex);
        uuid_t id{};
        char *stored = config_string_get("player.id");
        // A missing, empty or unparsable id counts as invalid and is replaced in the configuration
        // below.
        bool valid = stored && stored[0] && uuid_parse(stored, &id);
        mem_free(stored);
        if (!valid) {
            uuid_v4_generate(&id);
            // The canonical UUID text takes 36 characters and a terminator, so 40 bytes hold it.
            char text[40];
            uuid_format(&id, text);
            config_string_set("player.id", text);
        }
        memcpy(uuid, id.bytes, 16);
    }
    if (name && name_size > 0) {
        char *stored = config_string_get("player.name");
        // The fallback name is only handed out, not stored, so a name configured later takes
        // effect on the next call.
        string_copy(name, stored && stored[0] ? stored : "Player", name_size);
        mem_free(stored);
    }
}

static const gpu_tier_setting_t _minimal_settings[] = {
    {"graphics.msaa", 0},           {"graphics.shadow_quality", 1},    {"graphics.volumetric", 1},
    {"graphics.clouds", 1},         {"graphics.fluid_refraction", 0}, {"graphics.fluid_reflections", 0},
    {"graphics.lod_cache_mb", 128}, {"graphics.lod_distance", 8},
};
static const gpu_tier_setting_t _low_settings[] = {
    {"graphics.msaa", 0},
    {"graphics.fluid_reflections", 0},
    {"graphics.lod_cache_mb", 256},
    {"graphics.lod_distance", 16},
};

// Must stay sorted by rising below_mb, because the first match wins: 2048 MB is below both limits
// and has to meet "minimal" first.
static const gpu_tier_t k_gpu_tiers[] = {
    {"minimal", 3072, _minimal_settings, sizeof _minimal_settings / sizeof _minimal_settings[0]},
    {"low", 4096, _low_settings, sizeof _low_settings / sizeof _low_settings[0]},
};

const gpu_tier_t *first_run_gpu_tier_choose(uint64_t vram_bytes, bool integrated)
{
    // An integrated GPU gets the lowest tier whatever size it reports, even 0.
    if (integrated)
        return &k_gpu_tiers[0];
    uint64_t mb = vram_bytes / 1048576;
    if (mb < 1)
        return nullptr;
    // The limit is exclusive: 3071 MB gives "minimal", 3072 MB gives "low", and 4096 MB matches
    // nothing and keeps the defaults.
    for (const gpu_tier_t &tier : k_gpu_tiers)
        if (mb < tier.below_mb)
            return &tier;
    return nullptr;
}

void first_run_window_size_choose(int desktop_w, int desktop_h, int usable_w, int usable_h, bool fullscreen,
                                  int *out_w, int *out_h, const char **source)
{
    // Integer division rounds down: usable bounds of 1920x1040 give 1728x936.
    if (!fullscreen && usable_w > 0 && usable_h > 0) {
        *out_w = usable_w * 90 / 100;
        *out_h = usable_h * 90 / 100;
        if (source)
            *source = "usable bounds";
        return;
    }
    *out_w = desktop_w;
    *out_h = desktop_h;
    if (source)
        *source = "desktop mode";
}

void first_run_display_detect(const first_run_display_t *display)
{
    if (!config_is_first_run())
        return;
    if (config_is_cmdline_provided("graphics.resolution")) {
        logger_log(LOG_INFO, _FIRSTRUN_TAG, "First start: --graphics.resolution was given, not detecting the display");
        return;
    }
    if (!display || !display->ok) {
        logger_log(LOG_WARN, _FIRSTRUN_TAG,
                   "First start: cannot read the desktop display mode (%s), keeping the default resolution",
                   display && display->error ? display->error : "no display");
        return;
    }
    int w = 0, h = 0;
    const char *source = nullptr;
    first_run_window_size_choose(display->desktop_w, display->desktop_h, display->usable_w, display->usable_h,
                                 config_bool_get("graphics.fullscreen"), &w, &h, &source);
    char text[32];
    core_snprintf(text, sizeof text, "%dx%d", w, h);
    char *current = config_string_get("graphics.resolution");
    bool same = current && strcmp(current, text) == 0;
    mem_free(current);
    // Writing only on a difference leaves a resolution that already fits untouched.
    if (!same)
        config_string_set("graphics.resolution", text);
    logger_log(LOG_INFO, _FIRSTRUN_TAG, "First start: display %u is %dx%d (%s, %.2fx pixel density) \xe2\x80\x94 graphics.resolution=%s%s",
               display->id, display->desktop_w, display->desktop_h, source, (double)display->pixel_density, text,
               same ? " (the default already)" : "");
}

void first_run_gpu_detect(const char *gpu_name, uint64_t vram_bytes, bool integrated)
{
    if (!config_is_first_run())
        return;
    const char *name = gpu_name && gpu_name[0] ? gpu_name : "an unknown GPU";
    unsigned long long mb = (unsigned long long)(vram_bytes / 1048576);
    const gpu_tier_t *tier = first_run_gpu_tier_choose(vram_bytes, integrated);
    if (!tier) {
        logger_log(LOG_INFO, _FIRSTRUN_TAG, "First start: %llu MB VRAM on '%s' \xe2\x80\x94 keeping the shipped graphics defaults",
                   mb, name);
        return;
    }
    char summary[512] = "";
    bool changed = false;
    for (size_t i = 0; i < tier->setting_count; i++) {
        const gpu_tier_setting_t &setting = tier->settings[i];
        // Values the user gave on the command line, or that already match, are left out of both
        // the write and the summary.
        if (config_is_cmdline_provided(setting.key) || config_int_get(setting.key) == setting.value)
            continue;
        config_int_set(setting.key, setting.value);
        char part[96];
        // Until the first change is recorded, changed is false and no separator is written, which
        // gives "a=1, b=2" without a leading comma.
        core_snprintf(part, sizeof part, "%s%s=%lld", changed ? ", " : "", setting.key, (long long)setting.value);
        string_concat(summary, part, sizeof summary);
        changed = true;
    }
    if (!changed)
        logger_log(LOG_INFO, _FIRSTRUN_TAG, "First start: %s '%s' is the '%s' graphics tier, which the current settings already match",
                   integrated ? "integrated GPU" : "low-VRAM GPU", name, tier->name);
    else if (integrated)
        logger_log(LOG_INFO, _FIRSTRUN_TAG, "First start: '%s' is an integrated GPU (%llu MB shared) \xe2\x80\x94 '%s' graphics tier: %s",
                   name, mb, tier->name, summary);
    else
        logger_log(LOG_INFO, _FIRSTRUN_TAG, "First start: low VRAM (%llu MB) on '%s' \xe2\x80\x94 '%s' graphics tier: %s", mb, name,
                   tier->name, summary);
}
