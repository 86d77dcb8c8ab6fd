// Item registry: the "item" registry of the registry set, rebuilt after every
// asset load from three sources (a block item for each block that has one, the
// authored items under "items/", and the variants item templates make for the
// members of a block tag), and the item lookups stacks, slots, actions and
// names go through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/registries.h"
#include "content/registry.h"
#include "engine/json.h"

enum {
    ITEM_KIND_AUTHORED = 0,
    ITEM_KIND_BLOCK = 1,
    ITEM_KIND_VARIANT = 2,
};

#define ITEM_TINTS_MAX 8
#define ITEM_TINT_INDEX_NONE 255
#define ITEM_TOOLS_MAX 255
#define ITEM_ID_MAX 128 // id buffer, terminator included

struct item_components_t {
    uint16_t stack_size; // at least 1
    uint8_t reserved0[6];
    const char **tools; // interned names, allocated with the definition
    uint8_t tool_count;
    uint8_t reserved1;
    uint16_t container_layers; // 0 when the item is no container
    uint8_t reserved2[4];
    const char *container_accepts; // interned, without "#", or NULL
    uint16_t uses;                 // at least 1
    uint8_t reserved3[6];
};

// One item. Plug-ins read it in place (by id through the context table), so
// fields keep this order; texts are interned, NULL when absent.
struct item_def_t {
    const char *id;
    uint32_t kind; // ITEM_KIND_*
    uint8_t reserved0[4];
    const char *block;        // block items
    const char *variants_tag; // templates only, without "#"; never registered
    const char *template_name; // variants: the template they came from
    const char *material;     // block id the item is made of
    const char *name_format;
    const char *model;
    const char *texture;
    const char *shader;
    uint32_t tints[ITEM_TINTS_MAX]; // 0xRRGGBB
    uint8_t tint_count;
    uint8_t tint_index; // ITEM_TINT_INDEX_NONE for none
    uint16_t units_per_layer; // at least 1
    float density;            // 0 for none
    float friction;
    float restitution;
    float wire_max_span; // 0 when the item is not a wire
    float wire_cross_section;
    uint8_t wire_bus;
    uint8_t wire_look_item;
    uint8_t reserved1[2];
    float wire_radius;
    uint8_t solid;
    uint8_t reserved2;
    uint16_t dye; // 12-bit colour form, 0 for none
    uint8_t name_from_dye;
    uint8_t reserved3[3];
    const char *icon_texture;
    uint32_t icon_tint; // 0xRRGGBB
    uint8_t icon_tint_set;
    uint8_t reserved4[3];
    const char *description;
    const char *long_description;
    const char *menu_category;
    const char *menu_group;
    item_components_t components;
};

static_assert(sizeof(item_components_t) == 40, "item_components_t size");
static_assert(offsetof(item_def_t, tints) == 80, "item_def_t layout");
static_assert(offsetof(item_def_t, units_per_layer) == 114, "item_def_t layout");
static_assert(offsetof(item_def_t, solid) == 144, "item_def_t layout");
static_assert(offsetof(item_def_t, icon_texture) == 152, "item_def_t layout");
static_assert(offsetof(item_def_t, components) == 200, "item_def_t layout");
static_assert(sizeof(item_def_t) == 240, "item_def_t size");

// Creates the "item" registry through the set's add operation, listens to
// "assets:load_finished" and runs the first rescan. Runs after the block
// registry, which it reads. False only for a NULL table or when the registry
// cannot be made.
bool item_registry_init(registries_t *registries);
// Stops listening, waits for the event queue to drain and forgets the registry
// (the registry set destroys it).
void item_registry_shutdown(void);

registry_t *items_registry_get(void);
// 0 for an unknown name or without a registry.
uint16_t items_id_get(const char *name);
const item_def_t *items_def_get(const char *name);
// Lock-free, any thread: NULL for a free index or without a registry.
const item_def_t *items_def_by_id(uint16_t id);
// "base:planks" over "base:oak" gives "base:planks/base.oak"; true when it fit.
bool items_variant_id(const char *template_id, const char *material_id, char *buffer, size_t capacity);
// 0 when the id cannot be built or names no item.
uint16_t items_variant_get(const char *template_id, const char *material_id);
// The block the item is made of: its block, else its material; NULL for NULL.
const char *items_def_material(const item_def_t *def);
// Mass of one unit: the material block's density times a sixteenth of a cell,
// over units_per_layer. 0 without a material block or its definition.
double items_def_unit_mass(const item_def_t *def);
// Membership of the item, or else of its template, in an "items" tag (reads
// the asset store: not for per-frame use).
bool items_def_has_tag(uint16_t id, const char *tag_id);
// The item's own "items" tags, then up to 16 of its template's not yet listed;
// returns how many were written.
uint32_t items_tags_get(uint16_t id, const char **out, uint32_t capacity);

// Parsing, shared with the rescan and its tests. Fresh mode fills a zeroed
// definition with every default; overlay mode changes only what obj names.
void items_def_apply(item_def_t *def, const json_value_t *obj, bool fresh);
// Frees the definition and its tool list; the registry's destroy callback.
void items_def_destroy(void *definition);
