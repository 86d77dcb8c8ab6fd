// Statuses: parses the "statuses/" assets into the "status" registry on every
// asset load, owns the temporary ids of names without a definition, and keeps
// the surface-look slots and well-known ids that meshing and physics read
// per cell without a lock.
#include "content/statuses.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/status_list.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

// Gives statuses numeric ids and read-only records, and resolves names and ids both ways. A
// registered status uses its registry index as id; a name without a definition gets the
// STATUS_ID_TEMPORARY bit plus its position in a table. A load parses definitions into private
// records, hands out surface slots, registers the records and then refreshes the cached ids. The
// mutex guards additions to the temporary table and the surface overlay data, while id and tint
// lookups go through atomics. status_registry_init has to run before a name can get a temporary
// id.
#define STATUS_TAG "Statuses"
#define STATUS_SURFACE_REMEMBERED_MAX 64

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// registry behind it without taking the mutex.
static std::atomic<registry_t *> g_statuses_registry{NULL};
static thread_mutex_t g_statuses_mutex;
// Tells whether the mutex exists and may be locked. status_id_get and
// status_surface_overlay_textures return 0 while it is false.
static bool g_statuses_mutex_ready = false;
static uint64_t g_statuses_assets_listener = 0;

// Entry n names temporary id 0x8000 | n. The table only grows: an entry is
// written before the count is raised, so lock-free readers never see a hole.
static const char *g_dynamic[STATUS_TEMPORARY_MAX];
static std::atomic<uint32_t> g_dynamic_count{0};
// One record stands for all temporary ids, so its own id field is null; the name of such a status
// comes from status_name.
static status_def_t g_dynamic_def;
static thread_once_t g_dynamic_def_once;

// Tint components are atomics that are read without the mutex. The overlay counts and names below
// are plain memory and need it.
static std::atomic<float> g_surface_rgb[STATUS_SURFACE_SLOTS][3];
static uint8_t g_surface_overlay_count[STATUS_SURFACE_SLOTS];
static const char *g_surface_overlay[STATUS_SURFACE_SLOTS][STATUS_OVERLAY_MAX];
// False before the first load and after shutdown; status_surface_rgb then answers white without
// looking at the table.
static std::atomic<bool> g_surface_started{false};

// Cached ids of names the engine asks for often, 0 while a name has no id. The end of each load
// renews them. Relaxed order is enough because each number stands alone.
static std::atomic<uint32_t> g_burning_id{0};
static std::atomic<uint32_t> g_flame_id{0};
static std::atomic<uint32_t> g_wet_id{0};
static std::atomic<uint32_t> g_rotation_id{0};
static std::atomic<uint32_t> g_frozen_id{0};
static std::atomic<uint32_t> g_fuel_left_id{0};
static std::atomic<uint32_t> g_smoke_id{0};
static std::atomic<uint32_t> g_cracked_id{0};
static std::atomic<uint32_t> g_strain_id{0};
static std::atomic<uint32_t> g_current_id{0};
static std::atomic<uint32_t> g_signal_id{0};

// Pairs a name with its cache for the refresh loop in _statuses_rescan. A new cached id needs a
// row here, or it stays 0.
static const struct {
    const char *name;
    std::atomic<uint32_t> *cache;
} _WELL_KNOWN[] = {
    {"base:burning", &g_burning_id},   {"base:flame", &g_flame_id},         {"base:wet", &g_wet_id},
    {"base:rotation", &g_rotation_id}, {"base:frozen", &g_frozen_id},       {"base:fuel_left", &g_fuel_left_id},
    {"base:smoke", &g_smoke_id},       {"base:cracked", &g_cracked_id},     {"base:strain", &g_strain_id},
    {"base:current", &g_current_id},   {"base:signal", &g_signal_id},
};

// Block properties a modifier may name but that no modifier applies yet.
static const char *const _PROPERTIES[] = {
    "density",          "heat_capacity",           "thermal_conductivity",  "viscosity",
    "latent_heat",      "latent_heat_vaporization", "emissivity",           "convective_coefficient",
    "friction",         "hardness",                "restitution",           "compressibility",
    "strength",         "porosity",                "magnetism",             "electrical_conductivity",
    "dielectric_breakdown", "radioactivity",       "support_reach",
};

// The index is the bit number: "phase" at index 2 belongs to mask value 4.
static const char *const _FROZEN_BITS[] = {"gravity", "heat", "phase", "flow"};

// Runs once through thread_once. The slot must be -1 because 0 is a real slot, and the placeholder
// flag is what lets status_list_carry pass temporary statuses on.
static void _dynamic_def_make(void) {
    memset(&g_dynamic_def, 0, sizeof(g_dynamic_def));
    g_dynamic_def.surface_slot = -1;
    g_dynamic_def.placeholder = true;
}

// The caller holds the mutex. A tint of 1.0 leaves a colour unchanged, so a free slot has no
// effect.
static void _surface_reset_locked(void) {
    for (uint32_t slot = 0; slot < STATUS_SURFACE_SLOTS; slot++) {
        for (uint32_t c = 0; c < 3; c++) g_surface_rgb[slot][c].store(1.0f, std::memory_order_relaxed);
        g_surface_overlay_count[slot] = 0;
        for (uint32_t t = 0; t < STATUS_OVERLAY_MAX; t++) g_surface_overlay[slot][t] = NULL;
    }
}

// Frees the record alone; the texts it points to are interned and are not its own.
static void _statuses_def_destroy(void *definition) { mem_free(definition); }

// --- temporary ids -------------------------------------------------------

static uint16_t _temporary_find(const char *interned) {
    // The acquire pairs with the release in status_id_get, so the entries below count are visible
    // here. Names are compared as pointers, which is why the argument must be interned.
    uint32_t count = g_dynamic_count.load(std::memory_order_acquire);
    for (uint32_t n = 0; n < count; n++) {
        if (g_dynamic[n] == interned) return (uint16_t)(STATUS_ID_TEMPORARY | n);
    }
    return 0;
}

static uint16_t _registered_find(const char *name) {
    registry_t *registry = g_statuses_registry.load(std::memory_order_acquire);
    if (!registry) return 0;
    int32_t index = registry_index_get(registry, name);
    // Index 0 counts as not found, since id 0 means no status. The upper bound keeps registered
    // ids clear of the temporary bit.
    return (index > 0 && index < (int32_t)STATUS_ID_TEMPORARY) ? (uint16_t)index : 0;
}

// A registered id wins over a temporary one, so a name that gains a definition resolves to its new
// id from then on. Returns 0 for an unknown name and never creates an id.
uint16_t status_id_find(const char *name) {
    if (!name || !name[0]) return 0;
    uint16_t id = _registered_find(name);
    if (id) return id;
    // Spares the interning when there is no temporary name to compare with.
    if (g_dynamic_count.load(std::memory_order_acquire) == 0) return 0;
    const char *interned = intern_get(name);
    return interned ? _temporary_find(interned) : 0;
}

// Like status_id_find, but gives an unknown name a temporary id. Returns 0 outside init and
// shutdown, for text that is too long or has no ":", and when the table is full.
uint16_t status_id_get(const char *name) {
    uint16_t id = status_id_find(name);
    if (id || !name || !name[0]) return id;
    if (!g_statuses_mutex_ready || !g_statuses_registry.load(std::memory_order_acquire)) return 0;
    if (strlen(name) > STATUS_ID_TEXT_MAX || !strchr(name, ':')) return 0;
    const char *interned = intern_get(name);
    if (!interned) return 0;
    thread_mutex_lock(&g_statuses_mutex);
    // Searched again under the lock: another thread may have added the name since the first look,
    // and a second entry would give one status two ids.
    id = _temporary_find(interned);
    if (!id) {
        uint32_t count = g_dynamic_count.load(std::memory_order_relaxed);
        if (count >= STATUS_TEMPORARY_MAX) {
            logger_log(LOG_WARN, STATUS_TAG, "Too many unregistered statuses; '%s' dropped", name);
        } else {
            g_dynamic[count] = interned;
            g_dynamic_count.store(count + 1, std::memory_order_release);
            // With two names in the table, the next one goes to index 2 and gets id 0x8002.
            id = (uint16_t)(STATUS_ID_TEMPORARY | count);
        }
    }
    thread_mutex_unlock(&g_statuses_mutex);
    return id;
}

const char *status_name(uint16_t id) {
    if (id == 0) return NULL;
    if (id & STATUS_ID_TEMPORARY) {
        uint32_t n = id & ~STATUS_ID_TEMPORARY;
        return n < g_dynamic_count.load(std::memory_order_acquire) ? g_dynamic[n] : NULL;
    }
    registry_t *registry = g_statuses_registry.load(std::memory_order_acquire);
    const status_def_t *def = (const status_def_t *)registry_def_by_index(registry, id);
    if (def) return def->id;
    // An index without a definition can still have a registry entry, so its name stays readable.
    const registry_entry_t *entry = registry_entry_by_index(registry, id);
    return entry ? entry->name : NULL;
}

// NULL for id 0, for a temporary id not handed out yet and for an index without a definition. A
// known temporary id gives the shared placeholder, so a non-null result does not mean the status
// is registered.
const status_def_t *status_def_by_id(uint16_t id) {
    if (id == 0) return NULL;
    if (id & STATUS_ID_TEMPORARY) {
        uint32_t n = id & ~STATUS_ID_TEMPORARY;
        if (n >= g_dynamic_count.load(std::memory_order_acquire)) return NULL;
        thread_once(&g_dynamic_def_once, _dynamic_def_make);
        return &g_dynamic_def;
    }
    return (const status_def_t *)registry_def_by_index(g_statuses_registry.load(std::memory_order_acquire), id);
}

bool status_is_registered(uint16_t id) {
    // The bit has to be tested, because status_def_by_id also answers for temporary ids.
    return id != 0 && !(id & STATUS_ID_TEMPORARY) && status_def_by_id(id) != NULL;
}

// --- well-known ids, frozen mask, matter rule ---------------------------

uint16_t status_burning_id(void) { return (uint16_t)g_burning_id.load(std::memory_order_relaxed); }
uint16_t status_flame_id(void) { return (uint16_t)g_flame_id.load(std::memory_order_relaxed); }
uint16_t status_wet_id(void) { return (uint16_t)g_wet_id.load(std::memory_order_relaxed); }
uint16_t status_rotation_id(void) { return (uint16_t)g_rotation_id.load(std::memory_order_relaxed); }
uint16_t status_frozen_id(void) { return (uint16_t)g_frozen_id.load(std::memory_order_relaxed); }
uint16_t status_fuel_left_id(void) { return (uint16_t)g_fuel_left_id.load(std::memory_order_relaxed); }
uint16_t status_smoke_id(void) { return (uint16_t)g_smoke_id.load(std::memory_order_relaxed); }
uint16_t status_cracked_id(void) { return (uint16_t)g_cracked_id.load(std::memory_order_relaxed); }
uint16_t status_strain_id(void) { return (uint16_t)g_strain_id.load(std::memory_order_relaxed); }
uint16_t status_current_id(void) { return (uint16_t)g_current_id.load(std::memory_order_relaxed); }
uint16_t status_signal_id(void) { return (uint16_t)g_signal_id.load(std::memory_order_relaxed); }

const char *status_frozen_bit_name(uint32_t bit) { return bit < 4 ? _FROZEN_BITS[bit] : NULL; }

uint32_t status_frozen_mask(float value) {
    // The negated test also turns NaN away, and the range check comes first because converting an
    // out-of-range float to an integer is undefined.
    if (!(value >= 0.0f) || value >= 16.0f) return 0;
    // The fraction is cut off: 5.9 becomes 5, which is bits 0 and 2, "gravity" and "phase".
    return (uint32_t)value;
}

// Both conditions must hold where they are set: the entry has to refer to this very block, and the
// block has to carry the required tag. A definition with neither accepts any block.
bool status_allows_matter(const status_def_t *def, const status_entry_t *entry, uint16_t block) {
    if (!def || !entry) return false;
    if (def->bind_ref && entry->block != block) return false;
    if (def->requires_tag) return blocks_def_has_tag(block, def->requires_tag);
    return true;
}

// --- surface looks --------------------------------------------------------

int8_t status_surface_slot(uint16_t id) {
    // Returns -1 for no slot, since 0 is a valid one. Temporary statuses never have a surface
    // look.
    if (id == 0 || (id & STATUS_ID_TEMPORARY)) return -1;
    const status_def_t *def = status_def_by_id(id);
    return def ? def->surface_slot : -1;
}

void status_surface_rgb(uint32_t slot, float out[3]) {
    if (!out) return;
    for (uint32_t c = 0; c < 3; c++) {
        // A slot of -1 passed as uint32_t becomes 4294967295, fails this test and gives white, so
        // callers may pass on the result of status_surface_slot.
        bool taken = slot < STATUS_SURFACE_SLOTS && g_surface_started.load(std::memory_order_relaxed);
        out[c] = taken ? g_surface_rgb[slot][c].load(std::memory_order_relaxed) : 1.0f;
    }
}

// Stages count from 1, the first texture. A result of 0 has two meanings that has_overlay tells
// apart: no overlay at all, or an overlay whose value is not above 0.
uint32_t status_surface_overlay_stage(const status_entry_t *entry, bool *has_overlay) {
    const status_def_t *def = NULL;
    if (entry && entry->status != 0 && !(entry->status & STATUS_ID_TEMPORARY)) def = status_def_by_id(entry->status);
    if (!def || def->surface_slot < 0 || def->overlay_count == 0) {
        if (has_overlay) *has_overlay = false;
        return 0;
    }
    if (has_overlay) *has_overlay = true;
    if (!(entry->value > 0.0f)) return 0;
    // With four textures and a scale of 100, a value of 30 gives 1.2 and so stage 2, while 250
    // gives 10 and is cut to 4.
    double stage = std::ceil((double)entry->value / def->overlay_scale * def->overlay_count);
    // Any positive value shows at least the first stage. The negated test also catches a quotient
    // that is not a number.
    if (!(stage >= 1.0)) return 1;
    if (stage > def->overlay_count) return def->overlay_count;
    return (uint32_t)stage;
}

uint32_t status_surface_overlay_textures(uint32_t slot, const char *out[STATUS_OVERLAY_MAX]) {
    if (slot >= STATUS_SURFACE_SLOTS || !out || !g_statuses_mutex_ready) return 0;
    // A load rewrites the count and the names together, so they are copied under the mutex to get
    // a matching pair. Places of out past the returned count are left untouched.
    thread_mutex_lock(&g_statuses_mutex);
    uint32_t count = g_surface_overlay_count[slot];
    for (uint32_t t = 0; t < count; t++) out[t] = g_surface_overlay[slot][t];
    thread_mutex_unlock(&g_statuses_mutex);
    return count;
}

// --- parsing ----------------------------------------------------------------

// Interned text of a string member; NULL when absent, not a string or empty.
static const char *_string_interned(const json_value_t *object, const char *key) {
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsString() || value->GetStringLength() == 0) return NULL;
    // Interned because the record outlives the use of the JSON document it was read from.
    return intern_get(value->GetString());
}

// A value of another type counts as absent, so "true" in quotes gives the fallback.
static bool _bool_or(const json_value_t *object, const char *key, bool fallback) {
    const json_value_t *value = json_member(object, key);
    return (value && value->IsBool()) ? value->GetBool() : fallback;
}

// Leaves out untouched on failure. Callers such as _surface_parse rely on this by setting their
// default first.
static bool _number(const json_value_t *value, double *out) {
    if (!value || !value->IsNumber()) return false;
    *out = value->GetDouble();
    return true;
}

static float _clamp01(double value) { return (float)(value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value)); }

// Fills in the look but takes no slot; _statuses_rescan does that once all definitions are parsed.
static void _surface_parse(status_def_t *def, const json_value_t *surface) {
    def->has_surface = true;
    double darken = 1.0;
    _number(json_member(surface, "darken"), &darken);
    uint32_t rgb = 0xFFFFFFu;
    const json_value_t *tint = json_member(surface, "tint");
    if (tint && tint->IsString() && !registry_color_rgb24_parse(tint->GetString(), &rgb)) {
        logger_log(LOG_WARN, STATUS_TAG, "%s: look.surface.tint '%s' is no colour; white", def->id,
                   tint->GetString());
        // Set again so the fallback does not depend on what the failed parser left in rgb.
        rgb = 0xFFFFFFu;
    }
    // Darkening is multiplied into the tint once, here: 0xFF8000 with a darken of 0.5 gives about
    // 0.5, 0.25 and 0.
    def->surface_rgb[0] = json_to_f32(((rgb >> 16) & 0xFF) / 255.0 * darken);
    def->surface_rgb[1] = json_to_f32(((rgb >> 8) & 0xFF) / 255.0 * darken);
    def->surface_rgb[2] = json_to_f32((rgb & 0xFF) / 255.0 * darken);

    const json_value_t *overlay = json_member(surface, "overlay");
    // Without an overlay the count stays 0, which status_surface_overlay_stage reports as no
    // overlay.
    if (!overlay || !overlay->IsObject()) return;
    const json_value_t *textures = json_member(overlay, "textures");
    if (textures && textures->IsArray()) {
        size_t size = textures->Size();
        if (size > STATUS_OVERLAY_MAX) {
            logger_log(LOG_WARN, STATUS_TAG, "%s: look.surface.overlay has %zu textures; the first %u show", def->id,
                       size, STATUS_OVERLAY_MAX);
            size = STATUS_OVERLAY_MAX;
        }
        for (size_t i = 0; i < size; i++) {
            const json_value_t &texture = (*textures)[(rapidjson::SizeType)i];
            if (!texture.IsString() || texture.GetStringLength() == 0) continue;
            const char *interned = intern_get(texture.GetString());
            // Skipped elements leave no gap: "a", "" and "b" give two stages. The cap above counts
            // array elements, including the skipped ones.
            if (interned) def->overlay_textures[def->overlay_count++] = interned;
        }
    }
    double scale = 0.0;
    // A missing, zero or negative scale becomes 100, so the division in
    // status_surface_overlay_stage never has a zero from the file.
    def->overlay_scale = (_number(json_member(overlay, "scale"), &scale) && scale > 0.0) ? json_to_f32(scale) : 100.0f;
    if (def->overlay_count == 0)
        logger_log(LOG_WARN, STATUS_TAG, "%s: look.surface.overlay has no \"textures\"; none shows", def->id);
}

static void _volume_parse(status_def_t *def, const json_value_t *volume) {
    def->has_volume = true;
    def->volume_shader = _string_interned(volume, "shader");
    def->volume_gas_shader = _string_interned(volume, "gas_shader");
    if (!def->volume_shader)
        logger_log(LOG_WARN, STATUS_TAG, "%s: look.volume has no \"shader\"; it draws only where a ref names one",
                   def->id);
    static const float defaults[4] = {1.0f, 1.0f, 1.0f, 0.6f};
    const json_value_t *color = json_member(volume, "color");
    for (uint32_t c = 0; c < 4; c++) {
        double component;
        // Each component is judged by itself: [1, 0] gives 1, 0 and then the defaults 1 and 0.6.
        // component has no value unless present is true, so it must not be read otherwise.
        bool present = color && color->IsArray() && c < color->Size() &&
                       _number(&(*color)[(rapidjson::SizeType)c], &component);
        def->volume_color[c] = present ? _clamp01(component) : defaults[c];
    }
    double scale = 0.0;
    // As with the overlay, a scale that is not positive is replaced, here by 127.
    def->volume_scale = (_number(json_member(volume, "scale"), &scale) && scale > 0.0) ? json_to_f32(scale) : 127.0f;
    def->volume_from_ref = _bool_or(volume, "from_ref", false);
    def->volume_light = _bool_or(volume, "light", false);
    def->volume_sound = _string_interned(volume, "sound");
}

static void _look_parse(status_def_t *def, const json_value_t *look) {
    def->name = _string_interned(look, "name");
    def->label = _string_interned(look, "label");
    def->icon = _string_interned(look, "icon");
    def->style = _string_interned(look, "style");
    def->value = _string_interned(look, "value");
    def->rotate = _bool_or(look, "rotate", false);
    const json_value_t *surface = json_member(look, "surface");
    if (surface && surface->IsObject()) _surface_parse(def, surface);
    const json_value_t *volume = json_member(look, "volume");
    if (volume && volume->IsObject()) _volume_parse(def, volume);
}

// Decides only which warning is logged; names on this list are ignored just like unknown ones.
static bool _is_property(const char *name) {
    for (const char *property : _PROPERTIES) {
        if (strcmp(property, name) == 0) return true;
    }
    return false;
}

// Turns each known member into one modifier, in file order. Members that are ignored or invalid
// take no place in the array.
static void _modifies_parse(status_def_t *def, const json_value_t *modifies) {
    for (json_value_t::ConstMemberIterator it = modifies->MemberBegin(); it != modifies->MemberEnd(); ++it) {
        const char *name = it->name.GetString();
        const json_value_t &value = it->value;
        bool intensity = strcmp(name, "luminosity_intensity") == 0;
        bool color = strcmp(name, "luminosity_color") == 0;
        if (!intensity && !color) {
            if (_is_property(name))
                logger_log(LOG_WARN, STATUS_TAG, "%s: modifies.%s is not applied yet; ignored", def->id, name);
            else
                logger_log(LOG_WARN, STATUS_TAG, "%s: modifies.%s is no property", def->id, name);
            continue;
        }
        // Tested after the name check, so unknown names do not count towards the limit. The first
        // known modifier beyond it ends the parsing.
        if (def->modifier_count >= STATUS_MODIFIER_MAX) {
            logger_log(LOG_WARN, STATUS_TAG, "%s: at most %d modifies", def->id, (int)STATUS_MODIFIER_MAX);
            return;
        }
        status_modifier_t modifier = {};
        // The value at which the intensity reaches 1. It stays positive because a scale from the
        // file is accepted only above 0.
        modifier.value_scale = 255.0f;
        if (intensity) {
            modifier.kind = STATUS_MODIFIER_LUMINOSITY_INTENSITY;
            double scale;
            if (_number(json_member(&value, "value_scale"), &scale) && scale > 0.0) modifier.value_scale = json_to_f32(scale);
        } else {
            modifier.kind = STATUS_MODIFIER_LUMINOSITY_COLOR;
            if (value.IsString() && strcmp(value.GetString(), "from_ref") == 0) {
                // With from_ref the colour stays 0, so status_list_props_apply changes nothing
                // when the entry refers to no known block.
                modifier.from_ref = true;
            } else {
                modifier.color = value.IsString() ? color12_parse(value.GetString()) : 0;
                // A colour of 0 is refused here because status_list_props_apply reads 0 as no
                // colour.
                if (!modifier.color) {
                    logger_log(LOG_WARN, STATUS_TAG, "%s: modifies.luminosity_color must be \"#rgb\" or \"from_ref\"",
                               def->id);
                    continue;
                }
            }
        }
        def->modifiers[def->modifier_count++] = modifier;
    }
}

// Expects a zeroed record with its id set: members missing from the file keep the zero as their
// default, and the warnings print the id.
static void _def_parse(status_def_t *def, const json_value_t *root) {
    // Zero would name the first slot, so "no slot" has to be written explicitly.
    def->surface_slot = -1;

    const json_value_t *carry = json_member(root, "carry");
    if (carry && carry->IsString()) {
        if (strcmp(carry->GetString(), "none") == 0) {
            def->carry = STATUS_CARRY_NONE;
        } else if (strcmp(carry->GetString(), "matter") != 0) {
            logger_log(LOG_WARN, STATUS_TAG, "%s: unknown carry '%s' (matter|none); matter", def->id,
                       carry->GetString());
        }
    }
    def->bind_ref = _bool_or(root, "bind_ref", false);
    // Stored inverted, so that a zeroed record, such as the shared placeholder, does cause a
    // remesh.
    def->no_remesh = !_bool_or(root, "remesh", true);

    const json_value_t *requires_value = json_member(root, "requires");
    if (requires_value && requires_value->IsString()) {
        const char *tag = requires_value->GetString();
        // "#wood" and "wood" name the same tag, and a lone "#" sets no requirement.
        if (tag[0] == '#') tag++;
        if (tag[0]) def->requires_tag = intern_get(tag);
    }

    const json_value_t *merge = json_member(root, "merge");
    if (merge && merge->IsString()) {
        // The index found here is stored as the rule, so the order must follow the STATUS_MERGE_*
        // values.
        static const char *const rules[] = {"key", "mean", "max", "min"};
        bool known = false;
        for (uint8_t rule = 0; rule < 4; rule++) {
            if (strcmp(merge->GetString(), rules[rule]) == 0) {
                def->merge = rule;
                known = true;
            }
        }
        if (!known)
            logger_log(LOG_WARN, STATUS_TAG, "%s: unknown merge '%s' (key|mean|max|min); key", def->id,
                       merge->GetString());
    }

    const json_value_t *look = json_member(root, "look");
    if (look && look->IsObject())
        _look_parse(def, look);
    else if (look)
        logger_log(LOG_WARN, STATUS_TAG, "%s: \"look\" must be an object; ignored", def->id);

    const json_value_t *modifies = json_member(root, "modifies");
    if (modifies && modifies->IsObject())
        _modifies_parse(def, modifies);
    else if (modifies)
        logger_log(LOG_WARN, STATUS_TAG, "%s: \"modifies\" must be an object; ignored", def->id);
}

// --- load -------------------------------------------------------------------

// The status id of an asset key: namespace, ":" and the last path component.
// False for a key without ":" or with an empty last component.
static bool _id_from_key(const char *key, std::string *out) {
    const char *colon = strchr(key, ':');
    if (!colon) return false;
    const char *slash = strrchr(colon + 1, '/');
    const char *last = slash ? slash + 1 : colon + 1;
    if (!last[0]) return false;
    // The length includes the colon: "ns:a/b" gives "ns:" plus "b", so "ns:b". Folders are
    // dropped, so keys that differ only in their folders share one id.
    out->assign(key, (size_t)(colon - key) + 1);
    out->append(last);
    return true;
}

// A parsed record that waits for its surface slot before it is registered.
struct _pending_t {
    const char *id;
    status_def_t *def;
};

// Runs at init and after every asset load. It holds the mutex from the start of the sweep to its
// end, so two loads cannot mix their slots or registrations.
static void _statuses_rescan(void) {
    registry_t *registry = g_statuses_registry.load(std::memory_order_acquire);
    if (!registry) return;
    assets_key_list_t keys = {};
    assets_json_keys_collect("statuses/", &keys);

    thread_mutex_lock(&g_statuses_mutex);
    registry_sweep_begin(registry);
    std::vector<_pending_t> pending;
    status_def_t *surface[STATUS_SURFACE_REMEMBERED_MAX];
    uint32_t surface_count = 0;
    std::string id;
    for (uint32_t k = 0; k < keys.count; k++) {
        if (!_id_from_key(keys.keys[k], &id)) continue;
        if (id.size() > STATUS_ID_TEXT_MAX) {
            logger_log(LOG_WARN, STATUS_TAG, "Status id '%s' is longer than %u characters; skipped", id.c_str(),
                       STATUS_ID_TEXT_MAX);
            continue;
        }
        const char *interned = intern_get(id.c_str());
        if (!interned) continue;
        json_doc_t *document = assets_json_get(keys.keys[k]);
        status_def_t *def = NULL;
        // Zeroed memory matters: _def_parse sets only what the file names and counts modifiers and
        // textures up from 0.
        if (document && document->IsObject()) def = (status_def_t *)mem_calloc_q(1, sizeof(status_def_t));
        if (def) {
            try {
                pending.push_back({interned, def});
            } catch (const std::bad_alloc &) {
                // Nothing else points to the record yet, so it is freed here, and the null def
                // then takes the same path as a failed parse.
                mem_free(def);
                def = NULL;
            }
        }
        if (!def) {
            logger_log(LOG_WARN, STATUS_TAG, "Failed to parse status '%s'", interned);
            // A broken file is not a removed one: its id is kept through the sweep instead of
            // being dropped with those that are gone.
            registry_sweep_keep(registry, interned);
            continue;
        }
        def->id = interned;
        _def_parse(def, document);
        // The list holds at most 64 records. One beyond that is still registered, with
        // surface_slot left at -1.
        if (def->has_surface && surface_count < STATUS_SURFACE_REMEMBERED_MAX) surface[surface_count++] = def;
    }

    // Stable insertion sort by id, so the slots do not depend on load order.
    for (uint32_t i = 1; i < surface_count; i++) {
        status_def_t *held = surface[i];
        uint32_t j = i;
        // With ids b, c, a the last one moves to the front, so a gets slot 0, b slot 1 and c slot
        // 2.
        while (j > 0 && strcmp(surface[j - 1]->id, held->id) > 0) {
            surface[j] = surface[j - 1];
            j--;
        }
        surface[j] = held;
    }
    // Clears the former looks first, so a slot that is no longer used goes back to white without
    // an overlay.
    _surface_reset_locked();
    for (uint32_t i = 0; i < surface_count; i++) {
        status_def_t *def = surface[i];
        if (i >= STATUS_SURFACE_SLOTS) {
            logger_log(LOG_WARN, STATUS_TAG, "%s: more than %u statuses with a look.surface; this one shows none",
                       def->id, STATUS_SURFACE_SLOTS);
            // The record keeps the slot -1 set by _def_parse and is still registered with its
            // other rules.
            continue;
        }
        // Must be written before registration, because status_surface_slot reads the field from
        // registered records without the mutex.
        def->surface_slot = (int8_t)i;
        for (uint32_t c = 0; c < 3; c++) g_surface_rgb[i][c].store(def->surface_rgb[c], std::memory_order_relaxed);
        g_surface_overlay_count[i] = def->overlay_count;
        for (uint32_t t = 0; t < def->overlay_count; t++) g_surface_overlay[i][t] = def->overlay_textures[t];
    }
    g_surface_started.store(true, std::memory_order_relaxed);

    // Registered only once complete: readers never see a half-filled record.
    uint32_t registered = 0;
    for (const _pending_t &item : pending) {
        if (registry_register(registry, item.id, item.def) >= 0) registered++;
    }
    uint32_t dropped = registry_sweep_end(registry);
    // Released before the ready dispatch below, so a listener can call functions that take this
    // mutex, such as status_surface_overlay_textures. The lookups in between need no lock.
    thread_mutex_unlock(&g_statuses_mutex);

    // Renewed on each load, since a name may have gained or lost its definition. The registered id
    // is preferred, then a temporary one, and 0 is stored if there is neither.
    for (const auto &known : _WELL_KNOWN) {
        uint16_t cached = _registered_find(known.name);
        if (!cached) {
            const char *interned = intern_get(known.name);
            cached = interned ? _temporary_find(interned) : 0;
        }
        known.cache->store(cached, std::memory_order_relaxed);
    }

    mem_free(keys.keys);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, STATUS_TAG, "Status registry ready: %u status(es), %u dropped", registered, dropped);
}

static void _statuses_assets_finished(event_t *event, void *user) {
    (void)event;
    (void)user;
    // An event may arrive when the registry is already gone, so the pointer is checked first.
    if (g_statuses_registry.load(std::memory_order_acquire)) _statuses_rescan();
}

// --- lifecycle --------------------------------------------------------------

bool status_registry_init(registries_t *registries) {
    if (!registries || !registries->add) return false;
    // Skipped on a repeated init, which must not create the mutex again while it is in use.
    if (!g_statuses_mutex_ready) {
        if (!thread_mutex_init(&g_statuses_mutex)) {
            logger_log(LOG_ERROR, STATUS_TAG, "Failed to create the status mutex");
            return false;
        }
        g_statuses_mutex_ready = true;
        thread_mutex_lock(&g_statuses_mutex);
        _surface_reset_locked();
        thread_mutex_unlock(&g_statuses_mutex);
    }
    thread_once(&g_dynamic_def_once, _dynamic_def_make);
    // The capacity equals the temporary bit, which keeps registry indices below it and the two
    // kinds of id apart.
    registry_t *registry = registries->add("status", STATUS_ID_TEMPORARY, _statuses_def_destroy);
    if (!registry) return false;
    g_statuses_registry.store(registry, std::memory_order_release);

    uint32_t type = events_type_register("assets:load_finished");
    // The stored handle keeps a repeated init from listening twice. If listening fails, init still
    // succeeds and works with the load below.
    if (!g_statuses_assets_listener && type != EVENTS_TYPE_INVALID) g_statuses_assets_listener = events_listen(type, _statuses_assets_finished, NULL);
    if (!g_statuses_assets_listener)
        logger_log(LOG_WARN, STATUS_TAG, "Not listening for asset loads; statuses won't refresh on reload");
    // Assets may have been loaded before the listener existed, so the first scan does not wait for
    // an event.
    _statuses_rescan();
    return true;
}

// Stops new loads first, then waits for a running one, and only then takes the registry away. The
// temporary names are left in place, so ids handed out earlier still resolve through status_name.
void status_registry_shutdown(void) {
    if (g_statuses_assets_listener) {
        events_unlisten(g_statuses_assets_listener);
        g_statuses_assets_listener = 0;
    }
    // Called while the registry and the mutex still exist, so a handler that runs during it finds
    // both.
    events_flush();
    // Without the mutex init never got as far as a registry, or shutdown has already run.
    if (!g_statuses_mutex_ready) return;
    // A load still running on another thread finishes before the registry goes.
    thread_mutex_lock(&g_statuses_mutex);
    // Cleared under the mutex. Later lookups get a null pointer and treat registered names as
    // unknown.
    g_statuses_registry.store(NULL, std::memory_order_release);
    g_surface_started.store(false, std::memory_order_relaxed);
    thread_mutex_unlock(&g_statuses_mutex);
    thread_mutex_destroy(&g_statuses_mutex);
    g_statuses_mutex_ready = false;
}

registry_t *statuses_registry_get(void) { return g_statuses_registry.load(std::memory_order_acquire); }
