// Block registry: scans "blocks/" of every asset namespace into the "block"
// registry after each asset load, expands templates over their materials tags
// and answers the block lookups of the whole engine. Hot paths (definition by
// id, simulation flags) are one bounds check and one array read.
#include "content/blocks.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>
#include <unordered_set>

#include "content/tags.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Keeps the engine's blocks in step with the loaded assets. block_registry_init creates the
// registry, pins "base:void" and runs a first scan; later scans run from the
// "assets:load_finished" event, one at a time under the rescan mutex. A scan registers plain
// blocks first and expands templates second, then swaps in the new template list and marks the
// simulation flags dirty. Lookups load one atomic registry pointer, and those that need the
// template list also take the template mutex. The flag table follows later, when its user calls
// blocks_sim_flags_rebuild, and shutdown withdraws the registry pointer before freeing the rest.
#define BLOCKS_TAG "Blocks"
#define BLOCKS_NAME_MAX 128u         // 127 characters and the terminator
// Upper bound on the members one template expands over: the scan's member buffer has this many
// slots, so tag members beyond it get no variant.
#define BLOCKS_TEMPLATE_MEMBERS_MAX 512u
// Ids are stored as uint16_t, so 65536 slots (0..65535) is the most that every id can address.
#define BLOCKS_CAPACITY 65536u

// One u16 of flags per id, published as one pointer so that a reader never
// pairs a new length with an old array.
struct _blocks_flag_table_t {
    // Number of entries in flags; an id at or past it reads as 0 in blocks_sim_flags.
    uint32_t length;
    uint16_t flags[];
};

// State shared by the scan, the lookups and the flag rebuild. A scan takes template_mutex while it
// holds rescan_mutex, so code that holds template_mutex must not ask for rescan_mutex.
static struct {
    // NULL before init and after shutdown, which is what makes the lookups answer 0, false or NULL
    // then. The registry set owns the object, so it is not freed here.
    std::atomic<registry_t *> registry;
    // Held for a whole scan; shutdown takes it as well, to wait for a scan in progress.
    thread_mutex_t rescan_mutex;
    // Held just long enough to search, copy from or swap the template list.
    thread_mutex_t template_mutex;
    // Stays true after shutdown, since the mutexes are kept and a second init reuses them.
    bool mutexes_ready;
    // 0 means not listening; init then tries to subscribe again.
    uint64_t listener;
    block_template_t *templates; // guarded by template_mutex
    uint32_t template_count;
    std::atomic<_blocks_flag_table_t *> flag_table;
    // 1 while the flag table lags behind the registry: set at the end of a scan, cleared by a
    // rebuild that succeeds or by shutdown.
    std::atomic<uint8_t> flags_dirty;
} g_blocks;

// Pairs a "blocks" tag with the flag bit it sets. blocks_sim_flags_rebuild walks this table, so a
// new flag needs a row here besides its enum value.
static const struct {
    const char *tag;
    uint16_t bit;
} _blocks_sim_tags[] = {
    {"base:can_burn", BLOCK_SIM_CAN_BURN},
    {"base:instant_burn", BLOCK_SIM_INSTANT_BURN},
    {"base:feeds_fire", BLOCK_SIM_FEEDS_FIRE},
    {"base:kills_fire", BLOCK_SIM_KILLS_FIRE},
    {"base:receives_precipitation", BLOCK_SIM_RECEIVES_PRECIPITATION},
    {"base:evaporates", BLOCK_SIM_EVAPORATES},
    {"base:can_get_wet", BLOCK_SIM_CAN_GET_WET},
    {"base:wetting", BLOCK_SIM_WETTING},
    {"base:floodable", BLOCK_SIM_FLOODABLE},
};

// Values a variant takes from its material when the template's "properties"
// object lacks the key: offset and width within block_def_t.
static const struct {
    const char *key;
    size_t offset;
    size_t size;
} _blocks_inherited_props[] = {
#define BLOCKS_PROP(key, field) {key, offsetof(block_def_t, props) + offsetof(block_props_t, field), \
                                 sizeof(block_props_t::field)}
    // The density and its three phase densities travel together.
    {"density", offsetof(block_def_t, props) + offsetof(block_props_t, density), 4 * sizeof(float)},
    BLOCKS_PROP("heat_capacity", heat_capacity),
    BLOCKS_PROP("thermal_conductivity", thermal_conductivity),
    BLOCKS_PROP("viscosity", viscosity),
    BLOCKS_PROP("latent_heat", latent_heat),
    BLOCKS_PROP("latent_heat_vaporization", latent_heat_vaporization),
    BLOCKS_PROP("emissivity", emissivity),
    BLOCKS_PROP("convective_coefficient", convective_coefficient),
    BLOCKS_PROP("friction", friction),
    BLOCKS_PROP("hardness", hardness),
    BLOCKS_PROP("restitution", restitution),
    BLOCKS_PROP("compressibility", compressibility),
    BLOCKS_PROP("strength", strength),
    BLOCKS_PROP("porosity", porosity),
    BLOCKS_PROP("magnetism", magnetism),
    BLOCKS_PROP("electrical_conductivity", electrical_conductivity),
    BLOCKS_PROP("dielectric_breakdown", dielectric_breakdown),
    BLOCKS_PROP("radioactivity", radioactivity),
    BLOCKS_PROP("luminosity_intensity", luminosity_intensity),
    BLOCKS_PROP("luminosity_color", luminosity_color),
    BLOCKS_PROP("support_reach", support_reach),
#undef BLOCKS_PROP
    {"melting_point", offsetof(block_def_t, melting_point), sizeof(float)},
    {"boiling_point", offsetof(block_def_t, boiling_point), sizeof(float)},
    {"transparency", offsetof(block_def_t, transparency), 3 * sizeof(float)},
};
// _blocks_inherit copies the four densities with one 16-byte memcpy from density on. With
// density_gas at byte 12, the fourth float, that copy ends exactly at its end.
static_assert(offsetof(block_props_t, density_gas) == 3 * sizeof(float), "density group is contiguous");

// The acquire load pairs with the release store in block_registry_init, so a thread that sees the
// pointer also sees "base:void" already registered.
static registry_t *_blocks_registry(void) { return g_blocks.registry.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Scan

static bool _blocks_has_key(const json_value_t *root, const char *key)
{
    // Presence alone counts, whatever the value: "tints": [] in a template stops the material's
    // tints from being inherited.
    return root && root->IsObject() && root->FindMember(key) != root->MemberEnd();
}

// Fills what the template's JSON leaves open from the material's definition. The fields are copied
// shallowly, so they must be plain values or interned strings. Lists and sounds are freed by
// blk_def_destroy and must not be copied this way, or two definitions would free the same memory.
static void _blocks_inherit(block_def_t *variant, const block_def_t *material, const json_value_t *root)
{
    if (!_blocks_has_key(root, "texture")) {
        variant->texture = material->texture;
        // A texture given under "states" in the template still wins; it was parsed into
        // state_solid before this runs.
        if (!variant->state_solid.texture)
            variant->state_solid.texture = material->state_solid.texture;
    }
    if (!_blocks_has_key(root, "tints")) {
        variant->tint_count = material->tint_count;
        memcpy(variant->tints, material->tints, sizeof(variant->tints[0]) * material->tint_count);
    }
    if (!_blocks_has_key(root, "tint_index"))
        variant->tint_index = material->tint_index;
    if (!_blocks_has_key(root, "dye")) {
        variant->dye_color = material->dye_color;
        variant->dye_name = material->dye_name;
    }
    if (!_blocks_has_key(root, "fire"))
        variant->fire = material->fire;

    json_value_t::ConstMemberIterator properties = root->FindMember("properties");
    bool own_properties = properties != root->MemberEnd() && properties->value.IsObject();
    // Decided key by key: a template with "properties": {"hardness": 3} keeps its own hardness and
    // takes the other listed values from the material. If it has a "density" key, none of the four
    // densities is copied.
    for (const auto &prop : _blocks_inherited_props) {
        if (own_properties && _blocks_has_key(&properties->value, prop.key))
            continue;
        memcpy((char *)variant + prop.offset, (const char *)material + prop.offset, prop.size);
    }
    // Only ever raised: a template with its own "properties" keeps the flag even when the material
    // has none.
    if (material->has_properties)
        variant->has_properties = 1;
}

// Appends to the scan's new template list; false when it cannot grow.
static bool _blocks_template_append(block_template_t **list, uint32_t *count, uint32_t *capacity,
                                    const block_template_t &entry)
{
    // The capacity runs 8, 16, 32 and so on. Doubling 0x80000000 wraps to 0, which the comparison
    // below catches before the realloc.
    if (*count == *capacity) {
        uint32_t grown = *capacity ? *capacity * 2 : 8;
        if (grown < *capacity)
            return false;
        // The result goes to a separate pointer, so after a failed realloc the caller's list and
        // count are still valid.
        block_template_t *items = (block_template_t *)mem_realloc_q(*list, (size_t)grown * sizeof(**list));
        if (!items)
            return false;
        *list = items;
        *capacity = grown;
    }
    (*list)[(*count)++] = entry;
    return true;
}

// Declared ahead of its definition because _blocks_template_keep needs it during the scan.
static int64_t _blocks_template_find_locked(const char *interned);

// Carries the wanted template into the registry walk and the matching variant names out of it.
struct _blocks_variants_t {
    const char *template_name;
    std::vector<const char *> names;
};

static void _blocks_variant_collect(const registry_entry_t *entry, void *user)
{
    _blocks_variants_t *variants = (_blocks_variants_t *)user;
    const block_def_t *def = (const block_def_t *)entry->definition;
    // Compares pointers, not text, which works because both names are interned. A plain block has
    // a NULL template_name and never matches.
    if (def && def->template_name == variants->template_name)
        variants->names.push_back(entry->name);
}

// A template whose file no longer parses stays in the new list, and the
// variants it made stay registered: cells in the world name them.
static void _blocks_template_keep(registry_t *registry, const char *name, block_template_t **list, uint32_t *count,
                                  uint32_t *capacity)
{
    // g_blocks.templates is still the previous scan's list here, as the scan swaps in its new one
    // at the end. The entry is copied out, so the lock can go before the registry is walked.
    thread_mutex_lock(&g_blocks.template_mutex);
    int64_t index = _blocks_template_find_locked(name);
    block_template_t old = {};
    if (index >= 0)
        old = g_blocks.templates[index];
    thread_mutex_unlock(&g_blocks.template_mutex);
    // The name was no template in the last scan; the caller has already kept it as a plain block.
    if (index < 0)
        return;
    _blocks_template_append(list, count, capacity, old);
    // Names are gathered first and marked after the walk, so the registry is not changed from
    // inside its own iteration.
    _blocks_variants_t variants = {name, {}};
    registry_iterate(registry, _blocks_variant_collect, &variants);
    for (const char *variant : variants.names)
        registry_sweep_keep(registry, variant);
}

// The block name of an asset key, cut to 127 characters; NULL for a key
// outside "blocks/" or ending in "/".
static const char *_blocks_name_of_key(const char *key)
{
    char name[BLOCKS_NAME_MAX];
    // Interning gives equal names the same pointer, which the scan's map and the template
    // comparisons depend on.
    return registry_id_of_key(key, "blocks/", name, sizeof(name)) ? intern_get(name) : NULL;
}

// Runs with the rescan mutex held.
static void _block_rescan_locked(void)
{
    // A scan that gets the mutex after shutdown finds NULL here and ends without touching
    // anything.
    registry_t *registry = _blocks_registry();
    if (!registry)
        return;
    assets_key_list_t keys = {};
    assets_json_keys_collect("blocks/", &keys);
    // Opens the sweep: a name that is neither registered nor kept before registry_sweep_end counts
    // as dropped, so a block whose file is gone leaves the registry.
    registry_sweep_begin(registry);

    uint32_t blocks = 0, variants = 0;
    block_template_t *templates = NULL;
    uint32_t template_count = 0, template_capacity = 0;
    // Which asset defined each name in this scan, to tell same-named files apart.
    std::unordered_map<const char *, const char *> defined_by;

    // First pass: plain blocks are registered and templates merely noted. Expansion waits until
    // all files are read, so a template may use a material whose key comes later in the list.
    for (uint32_t i = 0; i < keys.count; i++) {
        const char *key = keys.keys[i];
        const char *name = _blocks_name_of_key(key);
        if (!name)
            continue;
        // NULL for a file that exists but did not parse: its old definition stays.
        json_doc_t *document = assets_json_get(key);
        block_def_t *def = document ? blk_def_parse(name, document) : NULL;
        if (!def) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Failed to parse block definition '%s'", key);
            registry_sweep_keep(registry, name);
            _blocks_template_keep(registry, name, &templates, &template_count, &template_capacity);
            continue;
        }
        def->asset_key = key;
        auto earlier = defined_by.find(name);
        // Two folders can yield the same block name. The warning does not stop the scan, and the
        // later file is registered or listed as well.
        if (earlier != defined_by.end() && earlier->second != key) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s' is defined by both '%s' and '%s' (folders do not namespace)",
                       name, earlier->second, key);
        }
        defined_by[name] = key;
        if (def->materials_tag) {
            // The entry outlives def, which is destroyed next; it holds the interned name and tag
            // and the asset key, none of which blk_def_destroy frees.
            block_template_t entry = {name, key, def->materials_tag};
            _blocks_template_append(&templates, &template_count, &template_capacity, entry);
            blk_def_destroy(def);
            continue;
        }
        // The registry owns def from here on even when it refuses it, so there is no destroy on
        // failure.
        if (registry_register(registry, name, def) >= 0)
            blocks++;
    }

    const char **members = (const char **)mem_alloc_q(BLOCKS_TEMPLATE_MEMBERS_MAX * sizeof(*members));
    // Second pass, one variant per template and material. Without the member buffer the loop is
    // skipped and no template is expanded in this scan.
    for (uint32_t t = 0; members && t < template_count; t++) {
        const block_template_t &tpl = templates[t];
        uint32_t count = tags_members_get("blocks", tpl.materials_tag, members, BLOCKS_TEMPLATE_MEMBERS_MAX);
        if (count == 0)
            logger_log(LOG_WARN, BLOCKS_TAG, "Block template '%s' expands over '#%s', which has no members", tpl.name,
                       tpl.materials_tag);
        for (uint32_t m = 0; m < count; m++) {
            const char *member = members[m];
            // Index 0 is refused along with unknown names, so "base:void" never serves as a
            // material.
            if (registry_index_get(registry, member) <= 0) {
                logger_log(LOG_WARN, BLOCKS_TAG, "Block template '%s': unknown material block '%s'", tpl.name,
                           member);
                continue;
            }
            char variant_name[BLOCKS_NAME_MAX];
            if (!registry_variant_id(tpl.name, member, variant_name, sizeof(variant_name)))
                continue;
            const char *name = intern_get(variant_name);
            // The template's JSON is parsed again for each variant, because each registered
            // definition owns its lists, sounds and config and is destroyed separately. A kept
            // template whose file did not parse stops here; its old variants were already marked
            // as kept.
            json_doc_t *document = assets_json_get(tpl.asset_key);
            if (!name || !document)
                continue;
            block_def_t *variant = blk_def_parse(name, document);
            if (!variant)
                continue;
            variant->asset_key = tpl.asset_key;
            // This pointer ties the variant to its template; _blocks_variant_collect,
            // blocks_id_expand and the tag lookups go by it.
            variant->template_name = tpl.name;
            variant->material = member;
            // A variant is a finished block, so it must not look like a template itself.
            variant->materials_tag = NULL;
            const block_def_t *material = (const block_def_t *)registry_def_get(registry, member);
            if (material)
                _blocks_inherit(variant, material, document);
            if (registry_register(registry, name, variant) >= 0)
                variants++;
        }
    }
    mem_free_q(members);
    // Frees the array alone; definitions and templates still hold the key strings in asset_key.
    mem_free_q(keys.keys);

    // Readers search the list under this mutex and copy out what they need, so once the swap is
    // done nobody still points into the old array and it can be freed outside the lock.
    thread_mutex_lock(&g_blocks.template_mutex);
    block_template_t *old = g_blocks.templates;
    g_blocks.templates = templates;
    g_blocks.template_count = template_count;
    thread_mutex_unlock(&g_blocks.template_mutex);
    mem_free_q(old);

    // Must follow the second pass, or variants not yet registered again would count as dropped.
    uint32_t dropped = registry_sweep_end(registry);
    // Set before the ready dispatch, so a callback that rebuilds the flags at once finds them
    // dirty.
    g_blocks.flags_dirty.exchange(1);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, BLOCKS_TAG, "Block registry ready: %u block(s) + %u variant(s) of %u template(s), %u dropped",
               blocks, variants, template_count, dropped);
}

static void _block_assets_finished(event_t *event, void *user)
{
    (void)event;
    (void)user;
    // Serialises this scan with the one in block_registry_init and with shutdown.
    thread_mutex_lock(&g_blocks.rescan_mutex);
    _block_rescan_locked();
    thread_mutex_unlock(&g_blocks.rescan_mutex);
}

// ---------------------------------------------------------------------------
// Lifecycle

static block_def_t *_blocks_void_create(void)
{
    // Built by hand, as "base:void" has to exist before any asset is read. Zeroed memory leaves
    // the solid flag of each phase visual at 0, so blocks_def_state_solid answers false for void.
    block_def_t *def = (block_def_t *)mem_calloc_q(1, sizeof(block_def_t));
    if (!def)
        return NULL;
    def->id = intern_get("base:void");
    if (!def->id) {
        mem_free_q(def);
        return NULL;
    }
    def->kind = BLOCK_KIND_VOID;
    blk_shader_defaults_apply(def);
    // With NULL this fills in the fire defaults and leaves burns at 0.
    blk_fire_parse(NULL, &def->fire);
    def->pollution_multiplier = 1.0f;
    def->has_properties = 1;
    return def;
}

bool block_registry_init(registries_t *registries)
{
    if (!registries || !registries->add)
        return false;
    // Created once and never destroyed by shutdown, so init may run again. If the second mutex
    // fails, the first is undone and a retry starts clean.
    if (!g_blocks.mutexes_ready) {
        if (!thread_mutex_init(&g_blocks.rescan_mutex)) {
            logger_log(LOG_ERROR, BLOCKS_TAG, "Failed to create the block registry mutexes");
            return false;
        }
        if (!thread_mutex_init(&g_blocks.template_mutex)) {
            thread_mutex_destroy(&g_blocks.rescan_mutex);
            logger_log(LOG_ERROR, BLOCKS_TAG, "Failed to create the block registry mutexes");
            return false;
        }
        g_blocks.mutexes_ready = true;
    }
    registry_t *registry = registries->add("block", BLOCKS_CAPACITY, blk_def_destroy);
    if (!registry)
        return false;
    // Comes before the first registration, so that no other block can take index 0, the id the
    // lookups return for "unknown".
    registry_index0_reserve(registry, "base:void");
    block_def_t *void_def = _blocks_void_create();
    // The registry owns the definition even when the registration fails.
    if (!void_def || registry_register(registry, void_def->id, void_def) != 0)
        logger_log(LOG_WARN, BLOCKS_TAG, "base:void is not pinned to index 0");
    // Published after void is registered, so a reader that gets the registry can already fall back
    // to index 0.
    g_blocks.registry.store(registry, std::memory_order_release);

    // Subscribes before the first scan, so a load that finishes in between triggers another scan
    // instead of being missed. Failure here is not fatal; init still returns true.
    if (!g_blocks.listener) {
        uint32_t type = events_type_register("assets:load_finished");
        if (type != EVENTS_TYPE_INVALID)
            g_blocks.listener = events_listen(type, _block_assets_finished, NULL);
        if (!g_blocks.listener)
            logger_log(LOG_WARN, BLOCKS_TAG, "Not listening for asset loads; blocks won't refresh on reload");
    }

    thread_mutex_lock(&g_blocks.rescan_mutex);
    _block_rescan_locked();
    thread_mutex_unlock(&g_blocks.rescan_mutex);
    return true;
}

void block_registry_shutdown(void)
{
    // The order matters: unsubscribe so that no new scan is triggered, drain the events already
    // queued, then wait for a running scan through its mutex.
    if (g_blocks.listener) {
        events_unlisten(g_blocks.listener);
        g_blocks.listener = 0;
    }
    events_flush();
    // Without the mutexes init never got as far as creating a registry, so nothing is left to
    // free.
    if (!g_blocks.mutexes_ready)
        return;
    // A scan still running on another thread finishes before the registry goes.
    thread_mutex_lock(&g_blocks.rescan_mutex);
    g_blocks.registry.store(NULL, std::memory_order_release);
    thread_mutex_unlock(&g_blocks.rescan_mutex);
    thread_mutex_lock(&g_blocks.template_mutex);
    mem_free_q(g_blocks.templates);
    g_blocks.templates = NULL;
    g_blocks.template_count = 0;
    thread_mutex_unlock(&g_blocks.template_mutex);
    // Readers get NULL, and so flags of 0, from the exchange on.
    mem_free_q(g_blocks.flag_table.exchange(NULL));
    g_blocks.flags_dirty.exchange(0);
}

// ---------------------------------------------------------------------------
// Lookups

registry_t *blocks_registry_get(void) { return _blocks_registry(); }

uint16_t blocks_id_get(const char *name)
{
    registry_t *registry = _blocks_registry();
    if (!registry || !name)
        return 0;
    int32_t index = registry_index_get(registry, name);
    // 0 stands for "unknown" and for "base:void" alike; 65535 is the largest id returned.
    return index > 0 && index < (int32_t)BLOCKS_CAPACITY ? (uint16_t)index : 0;
}

bool blocks_id_find(const char *name, uint16_t *out)
{
    registry_t *registry = _blocks_registry();
    if (!registry || !name)
        return false;
    int32_t index = registry_index_get(registry, name);
    if (index < 0 || index >= (int32_t)BLOCKS_CAPACITY)
        return false;
    if (out)
        *out = (uint16_t)index;
    return true;
}

const block_def_t *blocks_def_get(const char *name)
{
    registry_t *registry = _blocks_registry();
    if (!registry)
        return NULL;
    const block_def_t *def = name ? (const block_def_t *)registry_def_get(registry, name) : NULL;
    // The fallback spares callers a NULL check for a misspelt or removed block: they get void's
    // definition.
    return def ? def : (const block_def_t *)registry_def_by_index(registry, 0);
}

const block_def_t *blocks_def_by_id(uint16_t id)
{
    registry_t *registry = _blocks_registry();
    return registry ? (const block_def_t *)registry_def_by_index(registry, id) : NULL;
}

uint8_t blocks_orient_pack(uint16_t id, uint8_t modeled_hint, uint8_t turn)
{
    // Turns run 0..23, the 24 orientations of a cube; 30, for example, is stored as turn 0.
    if (turn > 23)
        turn = 0;
    const block_def_t *def = blocks_def_by_id(id);
    // An unknown id without a hint counts as strata. blocks_orient_unpack decides the same way, so
    // both need the same id and hint for a turn to survive the round trip.
    if (modeled_hint || (def && def->kind == BLOCK_KIND_MODELED))
        return turn;
    return orient_to_strata(turn);
}

uint8_t blocks_orient_unpack(uint16_t id, uint8_t modeled_hint, uint8_t stored)
{
    const block_def_t *def = blocks_def_by_id(id);
    if (modeled_hint || (def && def->kind == BLOCK_KIND_MODELED))
        return stored <= 23 ? stored : 0;
    return orient_from_strata(stored);
}

const char *blocks_phase_shader_default(uint8_t phase)
{
    if (phase == BLOCK_PHASE_LIQUID)
        return intern_get("base:shaders/liquid");
    if (phase == BLOCK_PHASE_GAS)
        return intern_get("base:shaders/gas");
    return intern_get("base:shaders/solid");
}

const block_state_visual_t *blocks_def_state_visual(const block_def_t *def, uint8_t phase)
{
    if (!def)
        return NULL;
    if (phase == BLOCK_PHASE_LIQUID)
        return &def->state_liquid;
    if (phase == BLOCK_PHASE_GAS)
        return &def->state_gas;
    return &def->state_solid;
}

bool blocks_def_state_solid(const block_def_t *def, uint8_t phase)
{
    if (!def)
        return true;
    const block_state_visual_t *visual = blocks_def_state_visual(def, phase);
    // The visual's flag has three states: 0 and 1 decide by themselves, while the parser's -1 for
    // "not given" defers to the block. A liquid visual with 0 on a solid block answers false.
    if (visual->solid == 0 || visual->solid == 1)
        return visual->solid == 1;
    return def->solid != 0;
}

static bool _blocks_def_in_tag(const block_def_t *def, const char *tag)
{
    // A tag that lists just the template covers its variants too, through template_name.
    if (tags_member_has("blocks", tag, def->id))
        return true;
    return def->template_name && tags_member_has("blocks", tag, def->template_name);
}

bool blocks_def_has_tag(uint16_t id, const char *tag)
{
    const block_def_t *def = blocks_def_by_id(id);
    return def && tag && _blocks_def_in_tag(def, tag);
}

bool blocks_def_replaceable(uint16_t id)
{
    // Void is replaceable by definition, with no tag lookup.
    if (id == 0)
        return true;
    return blocks_def_has_tag(id, "base:replaceable");
}

uint32_t blocks_tags_get(uint16_t id, const char **out, uint32_t capacity)
{
    const block_def_t *def = blocks_def_by_id(id);
    if (!def)
        return 0;
    return tags_of_member_inherited("blocks", def->id, def->template_name, out, capacity);
}

uint16_t blocks_variant_get(const char *template_name, const char *material)
{
    char name[BLOCKS_NAME_MAX];
    // Builds the name with the same function the scan used, so the variant is found by an ordinary
    // name lookup; a name that does not fit the buffer gives 0.
    if (!registry_variant_id(template_name, material, name, sizeof(name)))
        return 0;
    return blocks_id_get(name);
}

// Index of the template named name in the last scan's list, or -1; expects the
// template mutex held.
static int64_t _blocks_template_find_locked(const char *interned)
{
    // Pointer comparison, so the caller has to pass an interned name.
    for (uint32_t i = 0; i < g_blocks.template_count; i++)
        if (g_blocks.templates[i].name == interned)
            return i;
    return -1;
}

const char *blocks_asset_key_get(const char *name)
{
    registry_t *registry = _blocks_registry();
    if (!registry || !name)
        return NULL;
    // Asks the registry directly: blocks_def_get would answer an unknown name with void's
    // definition and hide that it may be a template.
    const block_def_t *def = (const block_def_t *)registry_def_get(registry, name);
    if (def)
        return def->asset_key;
    const char *interned = intern_get(name);
    if (!interned)
        return NULL;
    thread_mutex_lock(&g_blocks.template_mutex);
    int64_t index = _blocks_template_find_locked(interned);
    const char *key = index >= 0 ? g_blocks.templates[index].asset_key : NULL;
    thread_mutex_unlock(&g_blocks.template_mutex);
    return key;
}

bool blocks_template_is(const char *name)
{
    // mutexes_ready is checked before locking, since a call before init would otherwise lock a
    // mutex that does not exist yet.
    if (!name || !g_blocks.mutexes_ready || !_blocks_registry())
        return false;
    const char *interned = intern_get(name);
    if (!interned)
        return false;
    thread_mutex_lock(&g_blocks.template_mutex);
    bool found = _blocks_template_find_locked(interned) >= 0;
    thread_mutex_unlock(&g_blocks.template_mutex);
    return found;
}

struct _blocks_expand_t {
    const char *template_name;
    uint16_t *out;
    uint32_t capacity;
    uint32_t count;
};

static void _blocks_expand_visit(const registry_entry_t *entry, void *user)
{
    _blocks_expand_t *expand = (_blocks_expand_t *)user;
    const block_def_t *def = (const block_def_t *)entry->definition;
    // Stops writing at capacity: with room for 4 ids and 6 variants, the first 4 visited are
    // returned.
    if (expand->count < expand->capacity && entry->index > 0 && entry->index < BLOCKS_CAPACITY && def &&
        def->template_name == expand->template_name)
        expand->out[expand->count++] = (uint16_t)entry->index;
}

uint32_t blocks_id_expand(const char *name, uint16_t *out, uint32_t capacity)
{
    registry_t *registry = _blocks_registry();
    if (!registry || !name || !out || capacity == 0)
        return 0;
    uint16_t id = blocks_id_get(name);
    // A registered block wins over a template of the same name. "base:void" has id 0, falls
    // through and gives 0 entries unless a template bears that name.
    if (id) {
        out[0] = id;
        return 1;
    }
    if (!blocks_template_is(name))
        return 0;
    _blocks_expand_t expand = {intern_get(name), out, capacity, 0};
    registry_iterate(registry, _blocks_expand_visit, &expand);
    return expand.count;
}

// ---------------------------------------------------------------------------
// Simulation flags

uint16_t blocks_sim_flags(uint16_t id)
{
    // Before the first rebuild there is no table and each block reads 0. Id 0 reads 0 afterwards
    // too, since the rebuild starts at 1.
    const _blocks_flag_table_t *table = g_blocks.flag_table.load(std::memory_order_relaxed);
    return table && id < table->length ? table->flags[id] : 0;
}

bool blocks_sim_flags_dirty(void) { return g_blocks.flags_dirty.load() != 0; }

void blocks_sim_flags_rebuild(void)
{
    // Cleared before the registry is read: a scan that finishes during the rebuild sets it again,
    // and the next call picks up what this one missed.
    if (!g_blocks.flags_dirty.exchange(0))
        return;
    registry_t *registry = _blocks_registry();
    uint32_t slots = registry ? registry_slot_count(registry) : 0;
    if (slots > BLOCKS_CAPACITY)
        slots = BLOCKS_CAPACITY;
    _blocks_flag_table_t *table =
        slots ? (_blocks_flag_table_t *)mem_calloc_q(1, sizeof(_blocks_flag_table_t) + slots * sizeof(uint16_t))
              : NULL;
    // Taken with no slots as well as on a failed allocation. The previous table stays in use and
    // the flag is raised again for a later retry.
    if (!table) {
        g_blocks.flags_dirty.exchange(1);
        return;
    }
    table->length = slots;

    // Each tag is expanded once into a set; a list that filled the buffer may
    // be cut short, so its misses are asked of the tags directly.
    const uint32_t member_max = BLOCKS_CAPACITY;
    const char **members = (const char **)mem_alloc_q(member_max * sizeof(*members));
    for (const auto &sim : _blocks_sim_tags) {
        std::unordered_set<const char *> set;
        uint32_t count = members ? tags_members_get("blocks", sim.tag, members, member_max) : 0;
        // A count equal to the buffer size may hide further members, so only a shorter list proves
        // that a miss is a real miss. Without a buffer nothing is complete and each block is asked
        // directly.
        bool complete = members && count < member_max;
        set.insert(members, members + count);
        for (uint32_t id = 1; id < slots; id++) {
            const block_def_t *def = (const block_def_t *)registry_def_by_index(registry, id);
            if (!def)
                continue;
            // The set holds pointers, so a hit depends on the tags handing out the same interned
            // names the definitions carry.
            bool member = set.count(def->id) || (def->template_name && set.count(def->template_name));
            if (!member && !complete)
                member = _blocks_def_in_tag(def, sim.tag);
            if (member)
                table->flags[id] |= sim.bit;
        }
    }
    mem_free_q(members);
    // Instant burn implies burnable: flags of 0x002 become 0x003, even if the block is not in
    // "base:can_burn".
    for (uint32_t id = 1; id < slots; id++)
        if (table->flags[id] & BLOCK_SIM_INSTANT_BURN)
            table->flags[id] |= BLOCK_SIM_CAN_BURN;

    // The table goes live only once it is full, and the old one is freed at once. That is why
    // reads belong on the thread that rebuilds.
    mem_free_q(g_blocks.flag_table.exchange(table));
}
