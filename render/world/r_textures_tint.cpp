// Tint palette slots and the palette buffer's upkeep.
#include "render/world/r_textures_tint.h"

#include <cstring>

#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/registry.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_dimension.h"
#include "render/world/r_preview.h"
#include "render/world/renderer.h"

// Gives each tint colour a slot in a 256-entry palette and keeps a mapped float buffer in step
// with it. r_tint_slots_build resets the shared state, gives climates the slots from 1 up and
// definition colours the slots after them, and stores the slot numbers in the baked models' quads.
// r_tint_palette_sync later turns slots into colours and writes those that differ from a CPU copy
// of the buffer. It writes nothing until r_tint_palette_attach has supplied the memory, and it
// recomputes the colours only when the season differs from the last one synced.
#define _WORLD_R_TEXTURES_TINT_TAG "Renderer"

namespace {

// Slots 1 to climate_slots use climate[], and slots climate_slots + 1 to count - 1 use values[].
// With three climate slots the first definition colour lands in slot 4.
struct _rtint_t {
    uint32_t values[R_PALETTE_SLOTS]; // 0xRRGGBB of definition tint slots
    int16_t climate[R_PALETTE_SLOTS];
    uint32_t climate_slots; // C
    uint32_t count;         // P
    // Wider than the uint32_t season index, so no real season can equal the marker.
    int64_t synced_season;  // -2 forces a rewrite
    float *mapped;
    float written[R_PALETTE_ENTRIES][4]; // what the buffer holds
    uint16_t overlay_layers[4][STATUS_OVERLAY_MAX];
    uint8_t overlay_count[4];
};

_rtint_t s_rtint;

void _rtint_climate_visit(const registry_entry_t *entry, void *user)
{
    (void)user;
    // Index 0 is left out because r_tint_slots_build has already put it in slot 1. Slot 255 is the
    // last one handed out; a climate past it gets none, and its lookup falls back to slot 1.
    if (entry->index != 0 && s_rtint.climate_slots + 1 <= 255) {
        s_rtint.climate_slots++;
        s_rtint.climate[s_rtint.climate_slots] = (int16_t)entry->index;
    }
}

void _rtint_rgb(uint32_t rgb, float out[4])
{
    out[0] = (float)((rgb >> 16) & 255) / 255.0f;
    out[1] = (float)((rgb >> 8) & 255) / 255.0f;
    out[2] = (float)(rgb & 255) / 255.0f;
    out[3] = 1.0f;
}

// Writes the entry only when its value differs from what the buffer holds.
uint32_t _rtint_write(uint32_t entry, const float value[4])
{
    // Compares bytes, not floats, because the overlay entries carry packed integers whose bits may
    // not form ordinary numbers.
    if (memcmp(s_rtint.written[entry], value, sizeof(float) * 4) == 0)
        return 0;
    memcpy(s_rtint.written[entry], value, sizeof(float) * 4);
    memcpy(s_rtint.mapped + entry * 4, value, sizeof(float) * 4);
    return 1;
}

void _rtint_default_tint(model_baked_t *m, int32_t tint_index)
{
    if (tint_index < 0)
        return;
    // Only negative quad tints take the default, so a tint the model sets itself is kept. This has
    // to run before r_tint_model_resolve, which reads the result.
    for (uint32_t q = 0; q < m->quad_count; q++)
        if (m->quads[q].tint < 0)
            m->quads[q].tint = (int8_t)tint_index;
}

} // namespace

void r_tint_reset(void)
{
    // The mapping and the copy of its contents survive the reset, since the buffer itself has not
    // changed. With a zeroed copy, a new value of zero would look already written and be skipped.
    // Overlay layers are cleared, so they must be set after a build.
    float *mapped = s_rtint.mapped;
    float written[R_PALETTE_ENTRIES][4];
    memcpy(written, s_rtint.written, sizeof written);
    s_rtint = {};
    s_rtint.mapped = mapped;
    memcpy(s_rtint.written, written, sizeof written);
    s_rtint.synced_season = -2;
}

void r_tint_model_resolve(model_baked_t *model, const uint32_t *tints, uint32_t count)
{
    if (!model)
        return;
    for (uint32_t q = 0; q < model->quad_count; q++) {
        model_quad_t &quad = model->quads[q];
        quad.palette = 0;
        if (quad.tint < 1 || (uint32_t)quad.tint > count)
            continue;
        uint32_t colour = tints[quad.tint - 1];
        uint32_t slot = 0;
        // Starts past the climate slots, whose values[] stay 0 and would otherwise match a black
        // tint.
        for (uint32_t s = s_rtint.climate_slots + 1; s < s_rtint.count; s++)
            if (s_rtint.values[s] == colour) {
                slot = s;
                break;
            }
        if (!slot && s_rtint.count < R_PALETTE_SLOTS) {
            slot = s_rtint.count++;
            s_rtint.values[slot] = colour;
        }
        quad.palette = (uint8_t)slot;
    }
}

void r_tint_slots_build(void)
{
    r_tint_reset();
    s_rtint.values[0] = 0;
    s_rtint.climate[1] = 0;
    s_rtint.climate_slots = 1;
    if (registry_t *climates = climates_registry_get())
        registry_iterate(climates, _rtint_climate_visit, nullptr);
    s_rtint.count = s_rtint.climate_slots + 1;
    const r_model_tables_t &t = g_model_tables;
    // Ids are cast to 16 bits, so the bound stops a larger id from wrapping onto another
    // definition.
    for (uint32_t id = 0; id < t.block_count && id <= UINT16_MAX; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (!def)
            continue;
        if (def->kind != BLOCK_KIND_MODELED)
            _rtint_default_tint(&t.blocks[id], def->tint_index);
        r_tint_model_resolve(&t.blocks[id], def->tints, def->tint_count);
    }
    for (uint32_t id = 0; id < t.item_count && id <= UINT16_MAX; id++) {
        const item_def_t *def = items_def_by_id((uint16_t)id);
        if (!def)
            continue;
        _rtint_default_tint(&t.items[id], def->tint_index == ITEM_TINT_INDEX_NONE ? -1 : (int32_t)def->tint_index);
        r_tint_model_resolve(&t.items[id], def->tints, def->tint_count);
    }
    s_rtint.synced_season = -2;
    logger_log(LOG_INFO, _WORLD_R_TEXTURES_TINT_TAG, "Tint palette: %u climate slot(s), %u def tint(s)", s_rtint.climate_slots,
               s_rtint.count - s_rtint.climate_slots - 1);
}

void r_tint_palette_attach(float *mapped)
{
    // The copy must match the owner's initial fill exactly, entries 0 to 259 white and 260 to 263
    // zero, or the first sync would skip entries it should write.
    s_rtint.mapped = mapped;
    if (!mapped)
        return;
    // What the buffer's owner filled it with: colours white, the status part zero.
    for (uint32_t e = 0; e < R_PALETTE_ENTRIES; e++)
        for (uint32_t c = 0; c < 4; c++)
            s_rtint.written[e][c] = e < R_PALETTE_SLOTS + 4 ? 1.0f : 0.0f;
    s_rtint.synced_season = -2;
}

void r_tint_palette_invalidate(void) { s_rtint.synced_season = -2; }

void r_tint_overlays_set(uint32_t slot, const uint16_t *layers, uint32_t count)
{
    if (slot >= 4)
        return;
    if (count > STATUS_OVERLAY_MAX)
        count = STATUS_OVERLAY_MAX;
    // Clears the old list first, so a shorter one leaves no stale layers behind.
    memset(s_rtint.overlay_layers[slot], 0, sizeof s_rtint.overlay_layers[slot]);
    for (uint32_t i = 0; i < count; i++)
        s_rtint.overlay_layers[slot][i] = layers[i];
    s_rtint.overlay_count[slot] = (uint8_t)count;
}

uint32_t r_tint_palette_sync(void)
{
    if (!s_rtint.mapped)
        return 0;
    uint32_t written = 0;
    // Runs before the season check, so status colours (entries 256 to 259) and overlays (260 to
    // 263) are compared on each call.
    for (uint32_t slot = 0; slot < 4; slot++) {
        float rgb[3] = {};
        status_surface_rgb(slot, rgb);
        float value[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
        written += _rtint_write(R_PALETTE_SLOTS + slot, value);
        // Seven u16 layers then the u16 count, in one vec4's 16 bytes.
        uint16_t packed[8] = {};
        memcpy(packed, s_rtint.overlay_layers[slot], sizeof(uint16_t) * STATUS_OVERLAY_MAX);
        packed[7] = s_rtint.overlay_count[slot];
        memcpy(value, packed, sizeof value);
        written += _rtint_write(R_PALETTE_SLOTS + 4 + slot, value);
    }
    uint32_t season = r_season_index_get();
    if ((int64_t)season == s_rtint.synced_season)
        return written;
    s_rtint.synced_season = season;
    // A season index past the dimension's list gives a null id for the climate lookup.
    const r_season_t *entry = season < g_renderer.dim.season_count ? &g_renderer.dim.seasons[season] : nullptr;
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    written += _rtint_write(0, white);
    for (uint32_t slot = 1; slot < R_PALETTE_SLOTS; slot++) {
        float value[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        if (slot <= s_rtint.climate_slots) {
            uint32_t rgb = 0;
            // When the lookup fails the slot stays white, as do the unassigned slots from count
            // up.
            if (climates_foliage_color((uint16_t)s_rtint.climate[slot], entry ? entry->id : nullptr, &rgb))
                _rtint_rgb(rgb, value);
        } else if (slot < s_rtint.count) {
            _rtint_rgb(s_rtint.values[slot], value);
        }
        written += _rtint_write(slot, value);
    }
    // The previews were drawn with the old colours.
    r_block_preview_invalidate();
    return written;
}

uint32_t r_tint_slot_of_climate(uint16_t climate)
{
    if (s_rtint.climate_slots == 0)
        return 0;
    for (uint32_t s = 1; s <= s_rtint.climate_slots; s++)
        if (s_rtint.climate[s] == (int16_t)climate)
            return s;
    return 1;
}

uint32_t r_tint_slot_icon(void) { return r_tint_slot_of_climate(0); }
uint32_t r_tint_climate_slot_count(void) { return s_rtint.climate_slots; }
uint32_t r_tint_palette_count(void) { return s_rtint.count; }
uint32_t r_tint_value_get(uint32_t slot) { return slot < R_PALETTE_SLOTS ? s_rtint.values[slot] : 0; }
