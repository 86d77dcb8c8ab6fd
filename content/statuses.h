// Statuses: named numeric conditions (burning, wet, cracked, shaft angle, ...)
// that sit on cells and item stacks. Loads every "statuses/" asset into the
// "status" registry, hands out temporary ids for names nobody defines, and
// keeps the surface-look slots and well-known ids the mesher reads per cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/registries.h"

struct status_entry_t;

#define STATUS_ID_TEMPORARY 0x8000u // bit of a temporary id; n in the low bits
#define STATUS_TEMPORARY_MAX 1024u
#define STATUS_ID_TEXT_MAX 63u
#define STATUS_SURFACE_SLOTS 4u
#define STATUS_OVERLAY_MAX 7u
#define STATUS_MODIFIER_MAX 4u

enum {
    STATUS_CARRY_MATTER = 0,
    STATUS_CARRY_NONE = 1,
};

enum {
    STATUS_MERGE_KEY = 0,
    STATUS_MERGE_MEAN = 1,
    STATUS_MERGE_MAX = 2,
    STATUS_MERGE_MIN = 3,
};

enum {
    STATUS_MODIFIER_LUMINOSITY_INTENSITY = 0,
    STATUS_MODIFIER_LUMINOSITY_COLOR = 1,
};

// Bits of a "base:frozen" value.
enum {
    STATUS_FROZEN_GRAVITY = 1u << 0,
    STATUS_FROZEN_HEAT = 1u << 1,
    STATUS_FROZEN_PHASE = 1u << 2,
    STATUS_FROZEN_FLOW = 1u << 3,
};

struct status_modifier_t {
    uint8_t kind; // STATUS_MODIFIER_*
    bool from_ref;
    uint16_t color;    // 12-bit colour form
    float value_scale; // entry value meaning full intensity
};

// One parsed definition; texts are interned.
struct status_def_t {
    const char *id;
    uint8_t carry; // STATUS_CARRY_*
    bool bind_ref;
    const char *requires_tag; // block tag without "#", or NULL
    uint8_t merge;            // STATUS_MERGE_*
    const char *name;
    const char *label;
    const char *icon;
    const char *style;
    bool has_surface;
    float surface_rgb[3]; // darkened tint
    int8_t surface_slot;  // 0..3 or -1
    bool has_volume;
    const char *volume_shader;
    const char *volume_gas_shader;
    float volume_color[4];
    float volume_scale;
    bool volume_from_ref;
    bool volume_light;
    const char *volume_sound;
    bool rotate;
    bool placeholder; // only the shared definition of temporary ids
    const char *value;
    uint8_t overlay_count;
    float overlay_scale;
    const char *overlay_textures[STATUS_OVERLAY_MAX];
    uint8_t modifier_count;
    status_modifier_t modifiers[STATUS_MODIFIER_MAX];
    bool no_remesh;
};

// Creates the "status" registry through the set, listens to asset loads and
// loads once. False for NULL registries or when the registry cannot be had.
bool status_registry_init(registries_t *registries);
// Stops listening and forgets the registry (the set destroys it). Temporary
// ids are kept.
void status_registry_shutdown(void);
registry_t *statuses_registry_get(void);

// 0 for an empty or NULL name or a name with neither a registered nor a
// temporary id. Any thread.
uint16_t status_id_find(const char *name);
// As status_id_find, but hands out a temporary id for a new name; 0 before
// start, for names over 63 characters or without ":", and when the 1024
// temporary ids are all taken (one warning).
uint16_t status_id_get(const char *name);
// The interned name of a registered or temporary id, or NULL.
const char *status_name(uint16_t id);
// Lock-free. The shared placeholder for a valid temporary id; NULL for 0, an
// unknown temporary id or a free index.
const status_def_t *status_def_by_id(uint16_t id);
bool status_is_registered(uint16_t id);

// Cached at the end of every load; 0 when the status had no id then.
uint16_t status_burning_id(void);
uint16_t status_flame_id(void);
uint16_t status_wet_id(void);
uint16_t status_rotation_id(void);
uint16_t status_frozen_id(void);
uint16_t status_fuel_left_id(void);
uint16_t status_smoke_id(void);
uint16_t status_cracked_id(void);
uint16_t status_strain_id(void);
uint16_t status_current_id(void);
uint16_t status_signal_id(void);

// "gravity", "heat", "phase", "flow" for bits 0 to 3; NULL above.
const char *status_frozen_bit_name(uint32_t bit);
// 0..15 truncated; negative, above 15 and NaN give 0.
uint32_t status_frozen_mask(float value);

// Whether the entry may sit on (or travel with) the given block.
bool status_allows_matter(const status_def_t *def, const status_entry_t *entry, uint16_t block);

// Surface looks, lock-free for the mesher.
int8_t status_surface_slot(uint16_t id);
// 1, 1, 1 for a free slot or a slot above 3.
void status_surface_rgb(uint32_t slot, float out[3]);
// The overlay stage 1..overlay_count (0 for a value of 0 or less) of an entry
// whose status has a surface slot and overlay textures; *has_overlay tells
// whether it has them.
uint32_t status_surface_overlay_stage(const status_entry_t *entry, bool *has_overlay);
// Copies the slot's texture keys under the module lock; returns their number.
uint32_t status_surface_overlay_textures(uint32_t slot, const char *out[STATUS_OVERLAY_MAX]);
