// Item registry: rebuilds the "item" registry after every asset load from the
// block registry (block items), the "items/" assets (authored items) and the
// item templates expanded over block tags (variants), and answers the item
// lookups of the engine. Definitions by index are one lock-free array read.
#include "content/items.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/tags.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#define ITEMS_TAG "Items"
// Indices stay below 65536, so an item id fits the uint16_t that items_id_get returns; that lookup
// keeps 0 for "no item".
#define ITEMS_CAPACITY 65536u
// Upper bound on the variants one template can make: _items_variants asks the tag for at most this
// many member blocks.
#define ITEMS_TEMPLATE_MEMBERS_MAX 512u
#define ITEMS_WIRE_SPAN_DEFAULT 16.0f
#define ITEMS_WIRE_CROSS_SECTION_DEFAULT 0.00001f

// Published with release in item_registry_init and read with acquire in _items_registry, so a
// thread that sees the pointer also sees the registry behind it. NULL before init and after
// shutdown, and each lookup copes with that.
static std::atomic<registry_t *> g_item_registry{NULL};
static uint64_t g_item_assets_listener;
// Rescans run at init on the caller's thread and later on the event thread.
static thread_mutex_t g_item_rescan_mutex;
// Stays true once set, even across a shutdown, so a later init reuses the mutex instead of
// initialising it twice.
static bool g_item_mutex_ready;

static registry_t *_items_registry(void) { return g_item_registry.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Parsing

// The integer part of a number of at least 1, clamped to the u16 range; 0
// when the key is missing, not a number or below 1.
static uint16_t _items_count_read(const json_value_t *obj, const char *key)
{
    double number = 0.0;
    // Written as a negated >= so that NaN is refused too. 0.5 gives 0, 2.9 gives 2 and 70000 gives
    // 65535; callers read 0 as "not given" and choose their own fallback.
    if (!json_member_number(obj, key, &number) || !(number >= 1.0))
        return 0;
    // The clamp has to come before the cast, because converting a double that is out of range for
    // uint16_t is undefined behaviour.
    return number >= 65535.0 ? (uint16_t)65535 : (uint16_t)number;
}

// Applies a text key when present; in fresh mode an absent key leaves the
// zeroed field (or the caller's default).
static void _items_text_apply(const json_value_t *obj, const char *key, const char **field)
{
    const char *text = json_member_string(obj, key);
    if (text)
        *field = intern_get(text);
}

static void _items_texture_apply(const json_value_t *obj, const char *key, const char **field)
{
    const char *text = json_member_string(obj, key);
    if (text)
        *field = assets_texture_key_intern(text);
}

// Frees only the array, as the names in it are interned. The pointer and count are cleared
// together, so the definition can be parsed again or destroyed afterwards.
static void _items_tools_free(item_def_t *def)
{
    mem_free_q((void *)def->components.tools);
    def->components.tools = NULL;
    def->components.tool_count = 0;
}

// Reads "components" in either mode. Without such an object an overlay leaves the components as
// they were, while fresh mode resets them to one use and a stack of 1. With one, uses, tools and
// container are replaced as a group, whether or not the object names them; only stack_size can
// survive from before.
static void _item_components_parse(item_def_t *def, const json_value_t *obj, bool fresh)
{
    item_components_t *components = &def->components;
    const json_value_t *node = json_member(obj, "components");
    if (!node || !node->IsObject()) {
        if (fresh) {
            // Must run before the memset, which would otherwise wipe the only pointer to the list.
            _items_tools_free(def);
            memset(components, 0, sizeof(*components));
            components->stack_size = 1;
            components->uses = 1;
        }
        return;
    }
    // In an overlay a missing or unusable size keeps the earlier one: a block item stays at the
    // 256 set by _items_block_items unless its overlay gives a number of at least 1.
    uint16_t stack_size = _items_count_read(node, "stack_size");
    if (stack_size)
        components->stack_size = stack_size;
    else if (fresh)
        components->stack_size = 1;
    uint16_t uses = _items_count_read(node, "uses");
    components->uses = uses ? uses : 1;

    _items_tools_free(def);
    const json_value_t *tools = json_member(node, "tool");
    if (tools && tools->IsArray() && tools->Size() > 0) {
        // The cap of 255 keeps the count within the uint8_t tool_count. With 300 names in the
        // array, room is 255 and the loop stops after the 255th name it kept.
        uint32_t room = tools->Size() < ITEM_TOOLS_MAX ? tools->Size() : ITEM_TOOLS_MAX;
        const char **list = (const char **)mem_alloc_q(room * sizeof(*list));
        if (list) {
            uint32_t count = 0;
            for (json_value_t::ConstValueIterator it = tools->Begin(); it != tools->End() && count < room; ++it) {
                // Elements that are not text are skipped without using up room, so count may end
                // below the size of the array.
                if (!it->IsString())
                    continue;
                const char *name = intern_get(it->GetString());
                if (name)
                    list[count++] = name;
            }
            // The list is installed only when it holds a name. That keeps tools NULL exactly when
            // tool_count is 0, which _items_variant_make relies on when it copies the list.
            if (count) {
                components->tools = list;
                components->tool_count = (uint8_t)count;
            } else {
                mem_free_q(list);
            }
        }
    }

    components->container_layers = 0;
    components->container_accepts = NULL;
    const json_value_t *container = json_member(node, "container");
    if (container && container->IsObject()) {
        uint16_t layers = _items_count_read(container, "layers");
        // A container object without a usable "layers" still makes a container, of one layer,
        // since 0 layers means that the item is no container.
        components->container_layers = layers ? layers : 1;
        const char *accepts = json_member_string(container, "accepts");
        if (accepts && accepts[0]) {
            // "#tag" and "tag" are stored alike, without the mark.
            if (accepts[0] == '#')
                accepts++;
            components->container_accepts = intern_get(accepts);
        }
    }
}

// Rewrites every wire field, so a wire object in an overlay replaces earlier wire settings instead
// of merging with them. Both paths leave a span above 0, which is what marks the item as a wire.
static void _items_wire_parse(item_def_t *def, const json_value_t *wire)
{
    // An empty object is enough to make an item a wire: span 16, the default cross-section, no
    // bus, radius 0.
    if (wire->MemberCount() == 0) {
        def->wire_bus = 0;
        def->wire_max_span = ITEMS_WIRE_SPAN_DEFAULT;
        def->wire_cross_section = ITEMS_WIRE_CROSS_SECTION_DEFAULT;
        def->wire_radius = 0.0f;
        def->wire_look_item = 0;
        return;
    }
    double span = 0.0, cross_section = 0.0, radius = 0.0;
    json_member_number(wire, "max_span", &span);
    json_member_number(wire, "cross_section", &cross_section);
    // A missing, zero or negative span or cross-section falls back to its default, whereas a
    // radius of that kind becomes 0.
    def->wire_max_span = span > 0.0 ? json_to_f32(span) : ITEMS_WIRE_SPAN_DEFAULT;
    def->wire_cross_section = cross_section > 0.0 ? json_to_f32(cross_section) : ITEMS_WIRE_CROSS_SECTION_DEFAULT;
    const json_value_t *bus = json_member(wire, "bus");
    def->wire_bus = bus && bus->IsBool() && bus->GetBool() ? 1 : 0;
    def->wire_radius = json_member_number(wire, "radius", &radius) && radius > 0.0 ? json_to_f32(radius) : 0.0f;
    const char *look = json_member_string(wire, "look");
    def->wire_look_item = look && strcmp(look, "item") == 0 ? 1 : 0;
}

// The keys treat bad values differently: a density that is not a positive number is ignored and
// the old one stays, but a friction or restitution that is present without being a number sets the
// field to 0. Absent keys change nothing.
static void _items_physics_parse(item_def_t *def, const json_value_t *physics)
{
    double number = 0.0;
    if (json_member_number(physics, "density", &number) && number > 0.0)
        def->density = json_to_f32(number);
    if (json_member(physics, "friction"))
        def->friction = json_member_number(physics, "friction", &number) ? json_to_f32(number) : 0.0f;
    if (json_member(physics, "restitution"))
        def->restitution = json_member_number(physics, "restitution", &number) ? json_to_f32(number) : 0.0f;
}

// Works in place and leaves kind, id and block to the caller. The defaults that are not zero go in
// first, then each key found in obj overrides its field, and the components come near the end.
// Fresh mode relies on the definition being zeroed beforehand, because text keys that are absent
// are not cleared.
void items_def_apply(item_def_t *def, const json_value_t *obj, bool fresh)
{
    if (!def)
        return;
    if (fresh) {
        // 0 is a usable tint index, so "none" needs its own value and cannot be left to the zeroed
        // memory.
        def->tint_index = ITEM_TINT_INDEX_NONE;
        def->units_per_layer = 1;
        def->solid = 1;
    }
    if (!obj || !obj->IsObject()) {
        // Even without an object a fresh definition must leave with stack_size and uses of at
        // least 1, so the component defaults are still filled in.
        if (fresh)
            _item_components_parse(def, NULL, true);
        return;
    }
    _items_text_apply(obj, "model", &def->model);
    _items_texture_apply(obj, "texture", &def->texture);
    _items_text_apply(obj, "shader", &def->shader);
    _items_text_apply(obj, "description", &def->description);
    _items_text_apply(obj, "long_description", &def->long_description);
    _items_text_apply(obj, "name_format", &def->name_format);

    const json_value_t *tints = json_member(obj, "tints");
    // An array replaces the whole list, and an empty one clears it. Entries that do not parse are
    // dropped and later ones move up: a good, a bad and a good colour give tint_count 2. Reading
    // stops at 8 stored colours.
    if (tints && tints->IsArray()) {
        def->tint_count = 0;
        memset(def->tints, 0, sizeof(def->tints));
        for (json_value_t::ConstValueIterator it = tints->Begin(); it != tints->End(); ++it) {
            if (def->tint_count >= ITEM_TINTS_MAX)
                break;
            uint32_t rgb = 0;
            if (it->IsString() && registry_color_rgb24_parse(it->GetString(), &rgb))
                def->tints[def->tint_count++] = rgb;
        }
    }
    const json_value_t *tint_index = json_member(obj, "tint_index");
    // Only the low byte is kept, so -1 becomes 255, which is ITEM_TINT_INDEX_NONE. A number that
    // is not an integer leaves the field alone.
    if (tint_index && tint_index->IsInt64())
        def->tint_index = (uint8_t)(tint_index->GetInt64() & 0xff);
    else if (tint_index && tint_index->IsUint64())
        def->tint_index = (uint8_t)(tint_index->GetUint64() & 0xff);

    const json_value_t *icon = json_member(obj, "icon");
    if (icon && icon->IsObject()) {
        _items_texture_apply(icon, "texture", &def->icon_texture);
        const char *tint = json_member_string(icon, "tint");
        uint32_t rgb = 0;
        if (tint && registry_color_rgb24_parse(tint, &rgb)) {
            def->icon_tint = rgb;
            // Records that the colour was chosen, since icon_tint alone cannot tell an explicit
            // white from the default white. _items_variant_make checks it before deriving a tint
            // from a dye.
            def->icon_tint_set = 1;
        }
    }

    const json_value_t *units = json_member(obj, "units_per_layer");
    // In an overlay a bad value keeps the earlier count, so "units_per_layer": 0 over a definition
    // with 4 leaves 4. The result is never 0, because items_def_unit_mass divides by it.
    if (fresh || units) {
        uint16_t count = _items_count_read(obj, "units_per_layer");
        if (count)
            def->units_per_layer = count;
        else if (fresh || def->units_per_layer == 0)
            def->units_per_layer = 1;
    }

    const json_value_t *physics = json_member(obj, "physics");
    if (physics && physics->IsObject())
        _items_physics_parse(def, physics);
    const json_value_t *wire = json_member(obj, "wire");
    if (wire && wire->IsObject())
        _items_wire_parse(def, wire);

    const json_value_t *solid = json_member(obj, "solid");
    if (solid && solid->IsBool())
        def->solid = solid->GetBool() ? 1 : 0;
    const char *dye = json_member_string(obj, "dye");
    if (dye)
        def->dye = color12_parse(dye);
    const char *name_from = json_member_string(obj, "name_from");
    // Text other than "dye" switches the flag off, which lets an overlay undo it; an absent key
    // leaves it as it was.
    if (name_from)
        def->name_from_dye = strcmp(name_from, "dye") == 0 ? 1 : 0;

    // A block's item is never a template.
    const json_value_t *variants = json_member(obj, "variants");
    if (fresh && variants && variants->IsObject()) {
        const char *materials = json_member_string(variants, "materials");
        if (materials) {
            if (materials[0] == '#')
                materials++;
            // A tag set here turns the definition into a template: _items_authored then sets it
            // aside for expansion instead of registering it.
            def->variants_tag = intern_get(materials);
        }
    }
    const json_value_t *menu = json_member(obj, "menu");
    if (menu && menu->IsObject()) {
        _items_text_apply(menu, "category", &def->menu_category);
        _items_text_apply(menu, "group", &def->menu_group);
    }
    _item_components_parse(def, obj, fresh);
    // Not read from a block's overlay: a block item has its block field set, and
    // items_def_material prefers that over material.
    if (fresh)
        _items_text_apply(obj, "material", &def->material);
}

void items_def_destroy(void *definition)
{
    item_def_t *def = (item_def_t *)definition;
    if (!def)
        return;
    // The tool array is the one allocation a definition owns besides itself; its texts are
    // interned and stay.
    mem_free_q((void *)def->components.tools);
    mem_free_q(def);
}

// ---------------------------------------------------------------------------
// Rescan

static item_def_t *_items_def_new(void)
{
    // Zeroed memory is required: fresh parsing and the block path both leave fields they have no
    // value for, and those must read as 0 or NULL.
    item_def_t *def = (item_def_t *)mem_calloc_q(1, sizeof(item_def_t));
    if (!def)
        return NULL;
    def->icon_tint = 0xffffff;
    def->shader = blocks_phase_shader_default(0);
    return def;
}

// The "item_def" object of the JSON that defined a block (its template's for
// a variant block), or NULL.
static const json_value_t *_items_block_overlay(const char *block_id)
{
    // The result points into the asset document, so callers read from it straight away and do not
    // free it.
    const char *key = blocks_asset_key_get(block_id);
    json_doc_t *document = key ? assets_json_get(key) : NULL;
    const json_value_t *overlay = json_member(document, "item_def");
    return overlay && overlay->IsObject() ? overlay : NULL;
}

static void _items_collect_blocks(const registry_entry_t *entry, void *user)
{
    const block_def_t *block = (const block_def_t *)entry->definition;
    // Only names are gathered, since a definition pointer could be out of date by the time the
    // list is worked through. The same name pointer later serves as the item's id and block.
    if (block && block->kind != BLOCK_KIND_VOID && block->item)
        ((std::vector<const char *> *)user)->push_back(entry->name);
}

// Builds each block item in two layers: first the look, solidity and dye of the block with a stack
// of 256, then the "item_def" overlay on top, so the overlay wins where it names something. Item
// and block share one id. Returns how many were registered.
static uint32_t _items_block_items(registry_t *registry)
{
    registry_t *blocks = blocks_registry_get();
    if (!blocks)
        return 0;
    std::vector<const char *> ids;
    registry_iterate(blocks, _items_collect_blocks, &ids);
    uint32_t count = 0;
    for (const char *block_id : ids) {
        // The block may have been replaced since the iteration; read it again.
        const block_def_t *block = (const block_def_t *)registry_def_get(blocks, block_id);
        if (!block)
            continue;
        item_def_t *def = _items_def_new();
        if (!def)
            continue;
        def->kind = ITEM_KIND_BLOCK;
        def->id = block_id;
        def->block = block_id;
        def->texture = block->texture;
        def->model = intern_get(block->kind == BLOCK_KIND_MODELED ? "base:models/items/cube"
                                                                  : "base:models/items/material");
        static_assert(ITEM_TINTS_MAX == BLOCK_TINTS_MAX, "tints are copied as a whole");
        memcpy(def->tints, block->tints, sizeof(def->tints));
        def->tint_count = block->tint_count <= ITEM_TINTS_MAX ? block->tint_count : ITEM_TINTS_MAX;
        // Blocks mark "no tint index" with a negative number, items with 255; a plain cast would
        // only map -1 correctly.
        def->tint_index = block->tint_index < 0 ? ITEM_TINT_INDEX_NONE : (uint8_t)block->tint_index;
        def->components.stack_size = 256;
        def->components.uses = 1;
        def->units_per_layer = 1;
        def->solid = block->solid;
        def->dye = block->dye_color;
        const json_value_t *overlay = _items_block_overlay(block_id);
        if (overlay)
            items_def_apply(def, overlay, false);
        if (registry_register(registry, block_id, def) >= 0)
            count++;
    }
    return count;
}

// The id of an "items/" key, cut to 127 bytes; NULL when the last path
// component is empty.
static const char *_items_id_of_key(const char *key)
{
    char id[ITEM_ID_MAX];
    return registry_id_of_key(key, "items/", id, sizeof(id)) ? intern_get(id) : NULL;
}

struct _items_variants_t {
    const char *template_id;
    std::vector<const char *> ids;
};

static void _items_variant_collect(const registry_entry_t *entry, void *user)
{
    _items_variants_t *variants = (_items_variants_t *)user;
    const item_def_t *def = (const item_def_t *)entry->definition;
    // Comparing pointers is enough because both ids are interned: template_name is copied from the
    // id of the template, which came from _items_id_of_key just as template_id did.
    if (def && def->kind == ITEM_KIND_VARIANT && def->template_name == variants->template_id)
        variants->ids.push_back(entry->name);
}

// The variants of a template whose file no longer parses stay registered:
// stacks in the world name them.
static void _items_variants_keep(registry_t *registry, const char *template_id)
{
    _items_variants_t variants = {template_id, {}};
    // Collects first and marks afterwards, so that the registry is not changed from inside its own
    // iteration.
    registry_iterate(registry, _items_variant_collect, &variants);
    for (const char *id : variants.ids)
        registry_sweep_keep(registry, id);
}

// Makes an item from each "items/" document. Ordinary ones are registered at once; templates are
// appended to the vector, owned by the caller, and are not part of the returned count.
static uint32_t _items_authored(registry_t *registry, std::vector<item_def_t *> *templates)
{
    assets_key_list_t keys = {};
    assets_json_keys_collect("items/", &keys);
    uint32_t count = 0;
    for (uint32_t i = 0; i < keys.count; i++) {
        const char *key = keys.keys[i];
        const char *id = _items_id_of_key(key);
        if (!id)
            continue;
        json_doc_t *document = assets_json_get(key);
        // A missing document, one that is no object and a failed allocation all end in the same
        // branch, which holds on to what an earlier load registered under this id.
        item_def_t *def = document && document->IsObject() ? _items_def_new() : NULL;
        if (!def) {
            logger_log(LOG_WARN, ITEMS_TAG, "Failed to parse item definition '%s'", key);
            registry_sweep_keep(registry, id);
            // With the file unreadable there is no telling whether it was a template, so variants
            // are looked for in any case; for an ordinary item none match.
            _items_variants_keep(registry, id);
            continue;
        }
        def->kind = ITEM_KIND_AUTHORED;
        def->id = id;
        items_def_apply(def, document, true);
        if (def->variants_tag) {
            templates->push_back(def);
            continue;
        }
        if (registry_register(registry, id, def) >= 0)
            count++;
    }
    // Frees only the array of keys; the ids made from them are interned separately.
    mem_free_q(keys.keys);
    return count;
}

// Clones the template and gives the copy its own identity, with the block as its material. The
// block's texture fills in only when the template has none. For the icon tint, the block overlay's
// colour comes first, then the template's, then one derived from the block's dye. NULL when memory
// runs out.
static item_def_t *_items_variant_make(const item_def_t *tpl, const char *variant_id, const char *block_id,
                                       const block_def_t *block)
{
    item_def_t *def = (item_def_t *)mem_alloc_q(sizeof(item_def_t));
    if (!def)
        return NULL;
    memcpy(def, tpl, sizeof(*def));
    // The memcpy also copied the template's tool pointer. Each definition frees its own list in
    // items_def_destroy, and the template is destroyed after the expansion, so sharing the array
    // would leave the variant with freed memory.
    def->components.tools = NULL;
    if (tpl->components.tool_count) {
        size_t size = tpl->components.tool_count * sizeof(*tpl->components.tools);
        def->components.tools = (const char **)mem_alloc_q(size);
        if (!def->components.tools) {
            mem_free_q(def);
            return NULL;
        }
        memcpy((void *)def->components.tools, tpl->components.tools, size);
    }
    def->kind = ITEM_KIND_VARIANT;
    // Cleared so that the variant does not look like a template itself.
    def->variants_tag = NULL;
    def->id = variant_id;
    def->template_name = tpl->id;
    def->material = block_id;
    if (!def->texture)
        def->texture = block->texture;
    const json_value_t *overlay = _items_block_overlay(block_id);
    const json_value_t *icon = json_member(overlay, "icon");
    const char *tint = json_member_string(icon, "tint");
    uint32_t rgb = 0;
    if (tint && registry_color_rgb24_parse(tint, &rgb)) {
        def->icon_tint = rgb;
        def->icon_tint_set = 1;
    }
    // A dye set by the template outranks the block's, and in that case no icon tint is derived
    // from the block's dye either.
    if (!tpl->dye && block->dye_color) {
        def->dye = block->dye_color;
        if (!def->icon_tint_set) {
            uint32_t c = block->dye_color;
            // Red sits in the low four bits, green in the next and blue in the top ones; times 17
            // spreads 0..15 over 0..255. For 0x48f, red 15 gives 255, green 8 gives 136 and blue 4
            // gives 68, so the tint is 0xff8844.
            def->icon_tint = ((c & 0xf) * 17u) << 16 | ((c >> 4 & 0xf) * 17u) << 8 | ((c >> 8 & 0xf) * 17u);
            def->icon_tint_set = 1;
        }
    }
    return def;
}

// Registers one variant for each pair of template and member block. An empty tag or an unknown
// block is logged and passed over, and an id that does not fit its buffer is skipped, so one bad
// member does not stop the others.
static uint32_t _items_variants(registry_t *registry, const std::vector<item_def_t *> &templates)
{
    uint32_t count = 0;
    std::vector<const char *> members(ITEMS_TEMPLATE_MEMBERS_MAX);
    for (const item_def_t *tpl : templates) {
        uint32_t n = tags_members_get("blocks", tpl->variants_tag, members.data(), ITEMS_TEMPLATE_MEMBERS_MAX);
        if (n == 0)
            logger_log(LOG_WARN, ITEMS_TAG, "Item template '%s' expands over '#%s', which has no members", tpl->id,
                       tpl->variants_tag);
        for (uint32_t m = 0; m < n; m++) {
            const char *block_id = members[m];
            uint16_t index = blocks_id_get(block_id);
            const block_def_t *block = index ? blocks_def_by_id(index) : NULL;
            if (!block) {
                logger_log(LOG_WARN, ITEMS_TAG, "Item template '%s': unknown material block '%s'", tpl->id,
                           block_id);
                continue;
            }
            char buffer[ITEM_ID_MAX];
            if (!registry_variant_id(tpl->id, block_id, buffer, sizeof(buffer)))
                continue;
            const char *variant_id = intern_get(buffer);
            item_def_t *def = variant_id ? _items_variant_make(tpl, variant_id, block_id, block) : NULL;
            if (def && registry_register(registry, variant_id, def) >= 0)
                count++;
        }
    }
    return count;
}

// The order matters: _items_authored has to fill the templates before they can be expanded, and
// the expansion has to finish before they are destroyed. Registrations and keeps must fall between
// the start and end of the sweep, or items still in use would count as dropped. The caller holds
// the rescan mutex.
static void _items_rescan_locked(void)
{
    registry_t *registry = _items_registry();
    // Reached when a rescan gets the mutex only after item_registry_shutdown has cleared the
    // pointer.
    if (!registry)
        return;
    registry_sweep_begin(registry);
    uint32_t block_items = _items_block_items(registry);
    std::vector<item_def_t *> templates;
    uint32_t authored = _items_authored(registry, &templates);
    uint32_t variants = _items_variants(registry, templates);
    // Templates were never handed to the registry, so its destroy callback will not free them.
    for (item_def_t *tpl : templates)
        items_def_destroy(tpl);
    uint32_t dropped = registry_sweep_end(registry);
    // Sent after the sweep has ended, so the dropped items are already gone when it runs.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, ITEMS_TAG, "Item registry ready: %u block item(s) + %u authored + %u variant(s), %u dropped",
               block_items, authored, variants, dropped);
}

static void _items_rescan(void)
{
    thread_mutex_lock(&g_item_rescan_mutex);
    _items_rescan_locked();
    thread_mutex_unlock(&g_item_rescan_mutex);
}

static void _items_assets_finished(event_t *event, void *user)
{
    (void)event;
    (void)user;
    _items_rescan();
}

// ---------------------------------------------------------------------------
// Lifecycle

bool item_registry_init(registries_t *registries)
{
    if (!registries || !registries->add)
        return false;
    if (!g_item_mutex_ready) {
        if (!thread_mutex_init(&g_item_rescan_mutex)) {
            logger_log(LOG_ERROR, ITEMS_TAG, "Failed to create the item registry mutex");
            return false;
        }
        g_item_mutex_ready = true;
    }
    registry_t *registry = registries->add("item", ITEMS_CAPACITY, items_def_destroy);
    if (!registry)
        return false;
    // Has to precede the first rescan, which takes the registry from this global and does nothing
    // while it is NULL.
    g_item_registry.store(registry, std::memory_order_release);
    // Registered once; a repeated init without a shutdown in between keeps the existing listener.
    // Failing here only costs the refresh on reload, so init goes on.
    if (!g_item_assets_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        if (type != EVENTS_TYPE_INVALID)
            g_item_assets_listener = events_listen(type, _items_assets_finished, NULL);
        if (!g_item_assets_listener)
            logger_log(LOG_WARN, ITEMS_TAG, "Not listening for asset loads; items won't refresh on reload");
    }
    _items_rescan();
    return true;
}

void item_registry_shutdown(void)
{
    // Stopping the listener and then draining the queue comes first, so that later asset loads do
    // not start rescans while the registry is being taken away.
    if (g_item_assets_listener) {
        events_unlisten(g_item_assets_listener);
        g_item_assets_listener = 0;
    }
    events_flush();
    // Without the mutex init never got as far as publishing a registry, so there is nothing to
    // clear.
    if (!g_item_mutex_ready)
        return;
    // A rescan still running on another thread finishes before the registry goes.
    thread_mutex_lock(&g_item_rescan_mutex);
    g_item_registry.store(NULL, std::memory_order_release);
    thread_mutex_unlock(&g_item_rescan_mutex);
}

// ---------------------------------------------------------------------------
// Lookups

registry_t *items_registry_get(void) { return _items_registry(); }

uint16_t items_id_get(const char *name)
{
    registry_t *registry = _items_registry();
    if (!registry || !name)
        return 0;
    int32_t index = registry_index_get(registry, name);
    // Negative results and index 0 both come back as 0, and the upper bound keeps the cast from
    // wrapping to another item's id.
    return index > 0 && index < (int32_t)ITEMS_CAPACITY ? (uint16_t)index : 0;
}

const item_def_t *items_def_get(const char *name)
{
    registry_t *registry = _items_registry();
    return registry && name ? (const item_def_t *)registry_def_get(registry, name) : NULL;
}

const item_def_t *items_def_by_id(uint16_t id)
{
    registry_t *registry = _items_registry();
    return registry ? (const item_def_t *)registry_def_by_index(registry, id) : NULL;
}

bool items_variant_id(const char *template_id, const char *material_id, char *buffer, size_t capacity)
{
    return registry_variant_id(template_id, material_id, buffer, capacity);
}

uint16_t items_variant_get(const char *template_id, const char *material_id)
{
    char buffer[ITEM_ID_MAX];
    // The buffer has the same size as the one used in _items_variants, so an id too long to build
    // here was not registered there either.
    if (!items_variant_id(template_id, material_id, buffer, sizeof(buffer)))
        return 0;
    return items_id_get(buffer);
}

const char *items_def_material(const item_def_t *def)
{
    if (!def)
        return NULL;
    return def->block ? def->block : def->material;
}

double items_def_unit_mass(const item_def_t *def)
{
    const char *material = items_def_material(def);
    uint16_t id = material ? blocks_id_get(material) : 0;
    const block_def_t *block = id ? blocks_def_by_id(id) : NULL;
    if (!block)
        return 0.0;
    // 0.0625 is the sixteenth of a cell that one layer fills. With a density of 800 a layer weighs
    // 50, and at 4 units_per_layer one unit weighs 12.5.
    double mass = (double)block->props.density * 0.0625;
    if (def->units_per_layer)
        mass /= def->units_per_layer;
    return mass;
}

bool items_def_has_tag(uint16_t id, const char *tag_id)
{
    const item_def_t *def = items_def_by_id(id);
    if (!def || !tag_id)
        return false;
    if (tags_member_has("items", tag_id, def->id))
        return true;
    // Tagging a template thus covers all variants made from it; an item without a template stops
    // at its own id.
    return def->template_name && tags_member_has("items", tag_id, def->template_name);
}

uint32_t items_tags_get(uint16_t id, const char **out, uint32_t capacity)
{
    const item_def_t *def = items_def_by_id(id);
    if (!def)
        return 0;
    return tags_of_member_inherited("items", def->id, def->template_name, out, capacity);
}
