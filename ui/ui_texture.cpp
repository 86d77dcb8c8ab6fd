// UI textures: see ui_texture.h.
#include "ui/ui_texture.h"

#include <cstdlib>

#include "client/graphics/graphics.h"
#include "client/graphics/graphics_texture.h"
#include "engine/assets.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "ui/ui.h"

// Keeps a growing table of UI images by interned name and loads them on first request.
// ui_texture_get returns a stored image or loads it within a small time budget, and remembers
// failures so they are not retried. ui_texture_register puts a caller's texture under a name, and
// ui_textures_drop empties the table. Textures loaded here are destroyed here; registered ones
// stay with their owner.
#define _UI_UI_TEXTURE_TAG "UI"
#define _BUDGET_WINDOW_MS 4
#define _BUDGET_LOADS 4

struct ui_texture_slot_t {
    const char *name; // interned
    graphics_texture_t *texture;
    bool missing;
    bool registered;
};

static ui_texture_slot_t *g_slots = nullptr;
static uint64_t g_count = 0, g_capacity = 0;
static uint64_t s_window_ms = 0, s_window_uploads = 0;
static ui_texture_source_t s_source{};

static graphics_texture_t *_load_default(const char *key)
{
    uint64_t size = 0;
    const uint8_t *bytes = assets_binary_get(key, ASSETS_TYPE_TEXTURE, &size);
    graphics_t *graphics = graphics_get();
    if (!bytes || !size || !graphics)
        return nullptr;
    return graphics_texture_create_from_memory(graphics_vk_get(graphics), bytes, (size_t)size);
}

static void _destroy_default(graphics_texture_t *texture)
{
    graphics_t *graphics = graphics_get();
    if (graphics)
        graphics_texture_destroy(graphics_vk_get(graphics), texture);
}

void ui_texture_source_set(const ui_texture_source_t *source)
{
    // Each null member falls back to its default on its own. Textures are destroyed through the
    // source set at that moment, so change it while no loaded texture is held.
    s_source = source ? *source : ui_texture_source_t{};
}

static ui_texture_slot_t *_slot_for(const char *name)
{
    // Names are compared by address, so an equal string that is not interned would get a second
    // slot.
    for (uint64_t i = 0; i < g_count; i++)
        if (g_slots[i].name == name)
            return &g_slots[i];
    if (g_count == g_capacity) {
        uint64_t capacity = g_capacity ? g_capacity * 2 : 16;
        // Growing may move the array: a slot pointer holds only until the next slot is added. On
        // failure the old table stays intact.
        ui_texture_slot_t *grown = (ui_texture_slot_t *)mem_realloc_q(g_slots, capacity * sizeof *grown);
        if (!grown)
            return nullptr;
        g_slots = grown;
        g_capacity = capacity;
    }
    ui_texture_slot_t *slot = &g_slots[g_count++];
    *slot = {name, nullptr, false, false};
    return slot;
}

void *ui_texture_get(const char *interned_name, bool *missing)
{
    if (missing)
        *missing = false;
    // Returning before a slot exists keeps requests made too early from being recorded as missing.
    if (!interned_name || !interned_name[0] || !(s_source.ready ? s_source.ready() : ui_assets_loaded()))
        return nullptr;
    ui_texture_slot_t *slot = _slot_for(interned_name);
    if (!slot)
        return nullptr;
    if (slot->texture)
        return slot->texture->texture_id;
    // A name registered with a null texture also ends here and is never loaded from assets.
    if (slot->missing || slot->registered) {
        if (missing)
            *missing = true;
        return nullptr;
    }
    // Spread a window full of new images over several frames.
    uint64_t now = s_source.now_ms ? s_source.now_ms() : time_monotonic_ms_get();
    // With a window opened at 100 ms, a fifth load at 103 returns null with missing still false,
    // so the caller can ask again; at 104 a new window opens. Failed loads count too.
    if (now - s_window_ms < _BUDGET_WINDOW_MS) {
        if (s_window_uploads >= _BUDGET_LOADS)
            return nullptr;
        s_window_uploads++;
    } else {
        s_window_ms = now;
        s_window_uploads = 1;
    }
    slot->texture = s_source.load ? s_source.load(interned_name) : _load_default(interned_name);
    if (slot->texture)
        return slot->texture->texture_id;
    slot->missing = true;
    if (missing)
        *missing = true;
    logger_log(LOG_DEBUG, _UI_UI_TEXTURE_TAG, "No UI texture '%s'", interned_name);
    return nullptr;
}

void ui_texture_register(const char *interned_name, graphics_texture_t *texture)
{
    if (!interned_name || !interned_name[0])
        return;
    ui_texture_slot_t *slot = _slot_for(interned_name);
    if (!slot)
        return;
    // A texture the registry loaded itself under this name is its own to free.
    if (slot->texture && !slot->registered)
        (s_source.destroy ? s_source.destroy : _destroy_default)(slot->texture);
    // The mark lasts until ui_textures_drop, which then leaves this texture alone.
    slot->registered = true;
    slot->texture = texture;
    slot->missing = texture == nullptr;
}

// Registrations and missing marks are forgotten as well, so owners must register again and failed
// names get another try.
void ui_textures_drop(void)
{
    for (uint64_t i = 0; i < g_count; i++)
        if (g_slots[i].texture && !g_slots[i].registered)
            (s_source.destroy ? s_source.destroy : _destroy_default)(g_slots[i].texture);
    mem_free_q(g_slots);
    g_slots = nullptr;
    g_count = g_capacity = 0;
}
