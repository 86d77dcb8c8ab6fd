// Climates and weather: parsing of the "climates/" and "weather/" assets into
// the two registries, the built-in defaults at id 0, and the lookups.
#include "content/climates.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/assets.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Turns JSON assets into climate and weather definitions and hands out a usable definition for
// whatever id or name a caller passes. Init builds static fallbacks, creates both registries,
// listens for finished asset loads and runs a first rescan; each later load event runs the same
// rescan. A rescan parses both folders, sweeps out entries that were not seen again, then
// publishes the loaded default climate and clear weather through two atomics. Lookups by id 0, and
// lookups that miss, end at those atomics or, when they are NULL, at the static fallbacks. Parsers
// set a default first and let a JSON field overwrite it only if its type fits.
#define CLIMATES_TAG "Climates"
// Ids are handed out as uint16_t, so 65536 slots cover exactly the indices 0 to 65535.
#define CLIMATES_CAPACITY 65536u
#define CLIMATES_LIST_MAX 4096u // events, foliage entries, effects, seasons, actions per file

// The position of a name is its effect type: _weather_effect_type returns the index and the parser
// switches on it as an enum value. The order here must follow the WEATHER_EFFECT_ constants.
static const char *const _WEATHER_EFFECT_NAMES[WEATHER_EFFECT_TYPE_COUNT] = {
    "liquid_precipitation", "solid_precipitation", "sound", "particle", "environmental_modifiers", "actions",
    "evaporation", "lightning",
};

// Static storage, unlike the effects array of a parsed weather. g_weather_clear points at it and
// is not registered, so the destroy callback does not try to free it.
static weather_effect_t g_weather_clear_effects[1];
static climate_def_t g_climate_default;
static weather_def_t g_weather_clear;

// Both pointers stay NULL until init has created both registries, and a rescan does nothing unless
// both are set.
static registry_t *g_climate_registry;
static registry_t *g_weather_registry;
static uint64_t g_climate_assets_listener;
// Point at definitions owned by the registries, or are NULL while no asset supplies the default.
// They are atomic because a rescan on the event thread can replace them while another thread looks
// something up.
static std::atomic<const climate_def_t *> g_climate_default_asset;
static std::atomic<const weather_def_t *> g_weather_clear_asset;

// ---------------------------------------------------------------------------
// JSON helpers

static void _number(const json_value_t *object, const char *name, float *out) {
    const json_value_t *value = json_member(object, name);
    if (value && value->IsNumber()) *out = json_to_f32(value->GetDouble());
}

// For values where "not given" differs from zero: the flag is raised only when a number was read,
// so an explicit 0 still counts as set.
static bool _flag_number(const json_value_t *object, const char *name, float *out, bool *flag) {
    const json_value_t *value = json_member(object, name);
    if (!value || !value->IsNumber()) return false;
    *out = json_to_f32(value->GetDouble());
    *flag = true;
    return true;
}

// Returns an interned string, or NULL when the member is missing or not a string. The definitions
// keep these pointers without owning them, which is why the destroy functions free arrays but no
// strings.
static const char *_text(const json_value_t *object, const char *name) {
    const json_value_t *value = json_member(object, name);
    return value && value->IsString() ? intern_get(value->GetString()) : NULL;
}

static void _boolean(const json_value_t *object, const char *name, bool *out) {
    const json_value_t *value = json_member(object, name);
    if (value && value->IsBool()) *out = value->GetBool();
}

// An array of at least three numbers; otherwise the colour stays unset.
static void _color3(const json_value_t *object, const char *name, float out[3], bool *flag) {
    const json_value_t *value = json_member(object, name);
    if (!value || !value->IsArray() || value->Size() < 3) return;
    // All three components are checked before any is written, so [0.5, "x", 1] leaves the previous
    // colour whole instead of replacing only its red part.
    for (uint32_t i = 0; i < 3; i++)
        if (!(*value)[i].IsNumber()) return;
    for (uint32_t i = 0; i < 3; i++) out[i] = json_to_f32((*value)[i].GetDouble());
    // The flag is optional; lightning passes NULL because its colour has a preset value and needs
    // no "set" marker.
    if (flag) *flag = true;
}

// A locale key: a bare key gets the namespace of the id.
static const char *_locale_key(const char *id, const json_value_t *object, const char *name) {
    const char *key = _text(object, name);
    return key ? locale_key_qualify(id, key) : NULL;
}

// Each end is optional. With {"min": 0.2} the lower bound becomes 0.2 and the upper one keeps what
// the caller stored, usually 1e30, which leaves that side open.
static void _range(const json_value_t *object, const char *name, float *min, float *max) {
    const json_value_t *range = json_member(object, name);
    if (!range || !range->IsObject()) return;
    _number(range, "min", min);
    _number(range, "max", max);
}

static uint32_t _ticks(double value) {
    // Written as a negated comparison so that NaN also gives 0, along with zero and negative
    // values.
    if (!(value > 0.0)) return 0;
    // Converting a double beyond the uint32_t range is undefined behaviour, so large values
    // saturate first. Fractions are cut off: 12.9 gives 12.
    if (value >= 4294967295.0) return 4294967295u;
    return (uint32_t)value;
}

// ---------------------------------------------------------------------------
// Records

static void _climate_defaults(climate_def_t *def, const char *id) {
    // Needed because climates_def_parse allocates without clearing; the counts, pointers and has_
    // flags all rely on starting at zero.
    memset(def, 0, sizeof(*def));
    def->id = id;
    def->rarity = 1.0f;
    def->minimum_cell_radius = 1;
    for (uint32_t i = 0; i < CLIMATE_NOISE_AXES; i++) {
        // Huge bounds stand for "no limit" on an axis, so a climate that names no noise range is
        // not restricted by one.
        def->noise_min[i] = -1e30f;
        def->noise_max[i] = 1e30f;
    }
    def->clear_weight = 100.0f;
}

// Frees only what the definition owns, not the struct itself. The season arrays hang off the
// events, so they have to go before the events array.
static void _climate_def_free_parts(climate_def_t *def) {
    ambience_sounds_free(&def->sounds);
    mem_free(def->foliage_colors);
    for (uint32_t i = 0; i < def->event_count; i++) mem_free(def->events[i].seasons);
    mem_free(def->events);
}

static void _climate_def_destroy(void *definition) {
    climate_def_t *def = (climate_def_t *)definition;
    if (!def) return;
    _climate_def_free_parts(def);
    mem_free(def);
}

// The actions arrays belong to the single effects and must be freed before the array that holds
// them.
static void _weather_def_free_parts(weather_def_t *def) {
    for (uint32_t i = 0; i < def->effect_count; i++) mem_free(def->effects[i].actions);
    mem_free(def->effects);
}

static void _weather_def_destroy(void *definition) {
    weather_def_t *def = (weather_def_t *)definition;
    if (!def) return;
    _weather_def_free_parts(def);
    mem_free(def);
}

// Accepts two forms: a plain string sets one default colour for every kind, while an object maps
// kinds to colours with "*" as the default. Entries whose colour does not parse are skipped.
static void _climate_foliage_parse(climate_def_t *def, const json_value_t *foliage) {
    if (!foliage) return;
    uint32_t rgb = 0;
    if (foliage->IsString()) {
        if (registry_color_rgb24_parse(foliage->GetString(), &rgb)) {
            def->foliage_default = rgb;
            def->has_foliage_default = true;
        }
        return;
    }
    if (!foliage->IsObject() || foliage->MemberCount() == 0) return;
    uint32_t capacity = foliage->MemberCount() < CLIMATES_LIST_MAX ? foliage->MemberCount() : CLIMATES_LIST_MAX;
    def->foliage_colors = (climate_foliage_t *)mem_calloc(capacity, sizeof(climate_foliage_t));
    if (!def->foliage_colors) return;
    for (auto it = foliage->MemberBegin(); it != foliage->MemberEnd(); ++it) {
        if (!it->value.IsString() || !registry_color_rgb24_parse(it->value.GetString(), &rgb)) continue;
        if (strcmp(it->name.GetString(), "*") == 0) {
            def->foliage_default = rgb;
            def->has_foliage_default = true;
            continue;
        }
        // Continues rather than stops when the table is full, so a "*" entry further down is still
        // picked up.
        if (def->foliage_count >= capacity) continue;
        const char *kind = intern_get(it->name.GetString());
        if (!kind) continue;
        def->foliage_colors[def->foliage_count].kind = kind;
        def->foliage_colors[def->foliage_count].rgb = rgb;
        def->foliage_count++;
    }
}

static void _climate_events_parse(climate_def_t *def, const json_value_t *events) {
    if (!events || !events->IsArray() || events->Size() == 0) return;
    uint32_t capacity = events->Size() < CLIMATES_LIST_MAX ? events->Size() : CLIMATES_LIST_MAX;
    def->events = (climate_weather_event_t *)mem_calloc(capacity, sizeof(climate_weather_event_t));
    if (!def->events) return;
    // The limit applies to accepted events, not to array positions: an entry without a "feature"
    // uses no slot, and the next valid one takes its place.
    for (uint32_t i = 0; i < events->Size() && def->event_count < capacity; i++) {
        const json_value_t *object = &(*events)[i];
        const char *feature = _text(object, "feature");
        if (!feature) continue;
        climate_weather_event_t *event = &def->events[def->event_count];
        event->weather = feature;
        event->weight = 1.0f;
        // An event without temperature, humidity or pollution ranges gets open bounds, which
        // _range then narrows end by end.
        event->temperature_min = event->humidity_min = event->pollution_min = -1e30f;
        event->temperature_max = event->humidity_max = event->pollution_max = 1e30f;
        _number(object, "weight", &event->weight);
        const json_value_t *seasons = json_member(object, "seasons");
        if (seasons && seasons->IsArray() && seasons->Size() > 0) {
            uint32_t season_capacity = seasons->Size() < CLIMATES_LIST_MAX ? seasons->Size() : CLIMATES_LIST_MAX;
            event->seasons = (const char **)mem_calloc(season_capacity, sizeof(const char *));
            // If the seasons array cannot be allocated the loop does not run, and the event is
            // kept with a season count of 0.
            for (uint32_t s = 0; event->seasons && s < seasons->Size() && event->season_count < season_capacity;
                 s++) {
                if (!(*seasons)[s].IsString()) continue;
                const char *season = intern_get((*seasons)[s].GetString());
                if (season) event->seasons[event->season_count++] = season;
            }
        }
        _range(object, "temperature", &event->temperature_min, &event->temperature_max);
        _range(object, "humidity", &event->humidity_min, &event->humidity_max);
        _range(object, "pollution", &event->pollution_min, &event->pollution_max);
        // Counted last, once the slot is completely filled in.
        def->event_count++;
    }
}

// Returns a new definition that the caller owns, or NULL when the root is not an object or memory
// runs out. Wrong or missing fields inside a valid object do not fail the parse; they keep their
// defaults.
climate_def_t *climates_def_parse(const char *id, const json_value_t *root) {
    if (!root || !root->IsObject()) return NULL;
    climate_def_t *def = (climate_def_t *)mem_alloc(sizeof(climate_def_t));
    if (!def) return NULL;
    // Must run before any field is read, since the helpers below leave a field alone when the JSON
    // has nothing suitable for it.
    _climate_defaults(def, intern_get(id));
    def->name = _locale_key(id, root, "name");
    def->description = _locale_key(id, root, "description");
    def->shader = _text(root, "shader");

    const json_value_t *ambience = json_member(root, "ambience");
    if (ambience && ambience->IsObject()) {
        _flag_number(ambience, "fog_density", &def->fog_density, &def->has_fog_density);
        _color3(ambience, "fog_color", def->fog_color, &def->has_fog_color);
        _color3(ambience, "atmosphere_color", def->atmosphere_color, &def->has_atmosphere_color);
        _flag_number(ambience, "cloud_coverage", &def->cloud_coverage, &def->has_cloud_coverage);
        def->cloud_shader = _text(ambience, "cloud_shader");
        _number(ambience, "temperature", &def->temperature);
        const json_value_t *sounds = json_member(ambience, "sounds");
        if (sounds) ambience_sounds_parse(sounds, &def->sounds);
    }

    _climate_foliage_parse(def, json_member(root, "foliage_colors"));

    const json_value_t *selection = json_member(root, "selection");
    if (selection && selection->IsObject()) {
        double value;
        // Range check before the cast, because converting an out-of-range double to int32_t is
        // undefined. NaN fails both comparisons, and a rejected value leaves the priority at 0.
        if (json_member_number(selection, "priority", &value) && value > -2147483648.0 && value < 2147483648.0)
            def->priority = (int32_t)value;
        _number(selection, "rarity", &def->rarity);
        // Compared before the cast: a huge or negative file value must not reach the int conversion.
        if (json_member_number(selection, "minimum_cell_radius", &value) && value >= 1.0)
            def->minimum_cell_radius = value < 2147483647.0 ? (int32_t)value : INT32_MAX;
    }

    const json_value_t *noise = json_member(root, "noise_target");
    if (noise && noise->IsObject()) {
        // The order fixes which index of noise_min and noise_max belongs to which axis, so code
        // reading those arrays depends on it.
        static const char *const axes[CLIMATE_NOISE_AXES] = {"temperature", "humidity", "continentalness",
                                                             "erosion"};
        for (uint32_t i = 0; i < CLIMATE_NOISE_AXES; i++)
            _range(noise, axes[i], &def->noise_min[i], &def->noise_max[i]);
    }

    const json_value_t *weather = json_member(root, "weather");
    if (weather && weather->IsObject()) {
        // Stays at 100 when not given, against a default weight of 1 for each event.
        _number(weather, "clear_weight", &def->clear_weight);
        _climate_events_parse(def, json_member(weather, "events"));
    }
    return def;
}

static int _weather_effect_type(const char *name) {
    for (int i = 0; i < WEATHER_EFFECT_TYPE_COUNT; i++)
        if (strcmp(name, _WEATHER_EFFECT_NAMES[i]) == 0) return i;
    return -1;
}

// False when the effect is dropped.
static bool _weather_effect_parse(const char *weather_id, const json_value_t *object, weather_effect_t *effect) {
    // The early returns up to the memset leave the slot as the caller passed it, so the caller has
    // to hand in a zeroed one.
    if (!object->IsObject()) return false;
    const json_value_t *type = json_member(object, "type");
    if (!type || !type->IsString()) return false;
    int kind = _weather_effect_type(type->GetString());
    if (kind < 0) {
        logger_log(LOG_WARN, CLIMATES_TAG, "Unknown weather effect type '%s' in '%s'", type->GetString(),
                   weather_id);
        return false;
    }
    // Clears the fields of all kinds, so those that do not belong to this effect type read as zero
    // or NULL.
    memset(effect, 0, sizeof(*effect));
    effect->type = (uint32_t)kind;
    switch (kind) {
    case WEATHER_EFFECT_LIQUID_PRECIPITATION:
    case WEATHER_EFFECT_SOLID_PRECIPITATION:
        effect->target = _text(object, "liquid");
        // "liquid" wins over "block" when both are given. Precipitation with neither is dropped,
        // as there would be nothing to fall.
        if (!effect->target) effect->target = _text(object, "block");
        if (!effect->target) return false;
        effect->intensity = 1.0f;
        _number(object, "intensity", &effect->intensity);
        break;
    case WEATHER_EFFECT_SOUND:
        effect->sound = _text(object, "sound");
        effect->volume = 1.0f;
        _number(object, "volume", &effect->volume);
        _boolean(object, "loop", &effect->loop);
        break;
    case WEATHER_EFFECT_PARTICLE:
        effect->particle = _text(object, "particle");
        _number(object, "emission_rate", &effect->emission_rate);
        _number(object, "lifetime", &effect->lifetime);
        break;
    case WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS:
        effect->wind_multiplier = 1.0f;
        _number(object, "wind_multiplier", &effect->wind_multiplier);
        _number(object, "temperature_delta_k", &effect->temperature_delta_k);
        _number(object, "humidity_delta", &effect->humidity_delta);
        break;
    case WEATHER_EFFECT_ACTIONS: {
        const json_value_t *actions = json_member(object, "actions");
        if (actions && actions->IsArray() && actions->Size() > 0) {
            uint32_t capacity = actions->Size() < CLIMATES_LIST_MAX ? actions->Size() : CLIMATES_LIST_MAX;
            effect->actions = (const char **)mem_calloc(capacity, sizeof(const char *));
            // Entries that are not strings are skipped without leaving gaps, so the first
            // action_count pointers are all valid.
            for (uint32_t i = 0; effect->actions && i < actions->Size() && effect->action_count < capacity; i++) {
                if (!(*actions)[i].IsString()) continue;
                const char *action = intern_get((*actions)[i].GetString());
                if (action) effect->actions[effect->action_count++] = action;
            }
        }
        effect->chance = 1.0f;
        _number(object, "chance", &effect->chance);
        break;
    }
    case WEATHER_EFFECT_EVAPORATION:
        effect->multiplier = 1.0f;
        _number(object, "multiplier", &effect->multiplier);
        break;
    case WEATHER_EFFECT_LIGHTNING: {
        effect->color[0] = 0.85f;
        effect->color[1] = 0.9f;
        effect->color[2] = 1.0f;
        // An unusable colour leaves the preset bluish white as it is, thanks to the check before
        // writing in _color3.
        _color3(object, "color", effect->color, NULL);
        effect->intensity = 1.0f;
        _number(object, "intensity", &effect->intensity);
        effect->chance = 0.02f;
        _number(object, "chance", &effect->chance);
        effect->strikes = 1;
        double strikes;
        if (json_member_number(object, "strikes", &strikes)) {
            // Clamps to 1..WEATHER_LIGHTNING_STRIKES_MAX before narrowing to uint8_t. The negated
            // test also turns NaN into 1, and 2.9 ends up as 2.
            if (!(strikes >= 1.0)) strikes = 1.0;
            if (strikes > WEATHER_LIGHTNING_STRIKES_MAX) strikes = WEATHER_LIGHTNING_STRIKES_MAX;
            effect->strikes = (uint8_t)strikes;
        }
        effect->sound = _text(object, "sound");
        break;
    }
    }
    return true;
}

weather_def_t *weather_def_parse(const char *id, const json_value_t *root) {
    if (!root || !root->IsObject()) return NULL;
    weather_def_t *def = (weather_def_t *)mem_calloc(1, sizeof(weather_def_t));
    if (!def) return NULL;
    def->id = intern_get(id);
    def->name = _locale_key(id, root, "name");
    def->description = _locale_key(id, root, "description");
    def->shader = _text(root, "shader");
    _flag_number(root, "shader_intensity", &def->shader_intensity, &def->has_shader_intensity);
    // A factor of 1 changes nothing; it has to be set explicitly because the calloc above would
    // leave 0.
    def->fog_density_multiplier = 1.0f;

    const json_value_t *ambience = json_member(root, "ambience");
    if (ambience && ambience->IsObject()) {
        _color3(ambience, "atmosphere_color", def->atmosphere_color, &def->has_atmosphere_color);
        const json_value_t *light = json_member(ambience, "ambient_light");
        if (light && light->IsObject()) {
            _color3(light, "color", def->ambient_light_color, &def->has_ambient_light_color);
            // Set only when an "ambient_light" object exists; without one the intensity stays 0
            // and the colour flag false.
            def->ambient_light_intensity = 1.0f;
            _number(light, "intensity", &def->ambient_light_intensity);
        }
        _number(ambience, "fog_density_multiplier", &def->fog_density_multiplier);
        _flag_number(ambience, "fog_density", &def->fog_density, &def->has_fog_density);
        _flag_number(ambience, "cloud_coverage", &def->cloud_coverage, &def->has_cloud_coverage);
        _flag_number(ambience, "cloud_height", &def->cloud_height, &def->has_cloud_height);
        _flag_number(ambience, "cloud_thickness", &def->cloud_thickness, &def->has_cloud_thickness);
        _flag_number(ambience, "cloud_density", &def->cloud_density, &def->has_cloud_density);
    }

    const json_value_t *duration = json_member(root, "duration");
    if (duration && duration->IsObject()) {
        double value;
        if (json_member_number(duration, "min", &value)) def->duration_min = _ticks(value);
        if (json_member_number(duration, "max", &value)) def->duration_max = _ticks(value);
        // Keeps max at or above min. With only "min": 600 given, max is still 0 here and is raised
        // to 600, which makes a fixed duration.
        if (def->duration_max < def->duration_min) def->duration_max = def->duration_min;
    }

    const json_value_t *effects = json_member(root, "effects");
    if (effects && effects->IsArray() && effects->Size() > 0) {
        uint32_t capacity = effects->Size() < CLIMATES_LIST_MAX ? effects->Size() : CLIMATES_LIST_MAX;
        def->effects = (weather_effect_t *)mem_calloc(capacity, sizeof(weather_effect_t));
        for (uint32_t i = 0; def->effects && i < effects->Size() && def->effect_count < capacity; i++) {
            weather_effect_t *effect = &def->effects[def->effect_count];
            if (_weather_effect_parse(def->id, &(*effects)[i], effect)) {
                def->effect_count++;
            } else {
                // The count has not advanced, so the next effect reuses this slot. Freeing the
                // actions and clearing the slot gives the next parse the zeroed state it expects.
                mem_free(effect->actions);
                memset(effect, 0, sizeof(*effect));
            }
        }
    }
    // Derived from the accepted effects only, so a precipitation entry dropped for lacking a
    // target does not set the flag.
    for (uint32_t i = 0; i < def->effect_count; i++)
        if (def->effects[i].type == WEATHER_EFFECT_LIQUID_PRECIPITATION ||
            def->effects[i].type == WEATHER_EFFECT_SOLID_PRECIPITATION)
            def->has_precipitation = true;
    return def;
}

// ---------------------------------------------------------------------------
// Loading

static void _climate_scan(registry_t *registry, const char *folder, bool climate) {
    assets_key_list_t keys = {};
    assets_json_keys_collect(folder, &keys);
    for (uint32_t i = 0; i < keys.count; i++) {
        const char *key = keys.keys[i];
        json_doc_t *doc = assets_json_get(key);
        void *def = NULL;
        if (doc && doc->IsObject())
            def = climate ? (void *)climates_def_parse(key, doc) : (void *)weather_def_parse(key, doc);
        if (!def) {
            logger_log(LOG_WARN, CLIMATES_TAG,
                       climate ? "Failed to parse climate definition '%s'" : "Failed to parse weather definition '%s'",
                       key);
            // A broken file still counts as present: marking the key keeps the sweep from dropping
            // a definition loaded earlier, so a bad edit does not remove a working climate.
            registry_sweep_keep(registry, key);
            continue;
        }
        // Ownership passes to the registry, which was given the matching destroy callback at init.
        registry_register(registry, key, def);
    }
    mem_free(keys.keys);
}

// Serialises the first load against a load on the event thread.
static std::mutex g_climate_rescan_mutex;

static void _climate_rescan(void) {
    std::lock_guard<std::mutex> guard(g_climate_rescan_mutex);
    // Covers a load event that arrives when the registries are not set up or have already been let
    // go by shutdown.
    if (!g_climate_registry || !g_weather_registry) return;
    // Both sweeps open before the scans and close after them; whatever was neither registered nor
    // kept in between is dropped, which is how deleted assets disappear on reload.
    registry_sweep_begin(g_climate_registry);
    registry_sweep_begin(g_weather_registry);
    _climate_scan(g_climate_registry, "climates/", true);
    _climate_scan(g_weather_registry, "weather/", false);
    uint32_t dropped = registry_sweep_end(g_climate_registry) + registry_sweep_end(g_weather_registry);
    // Read after the sweeps so that the pointers reflect the final registry contents. The release
    // store pairs with the acquire load in the lookups, so a thread that sees the pointer also
    // sees the filled-in definition.
    g_weather_clear_asset.store((const weather_def_t *)registry_def_get(g_weather_registry, WEATHER_CLEAR_ID),
                                std::memory_order_release);
    g_climate_default_asset.store((const climate_def_t *)registry_def_get(g_climate_registry, CLIMATE_DEFAULT_ID),
                                  std::memory_order_release);
    // Dispatched after both defaults are published, so code reacting to it already gets the new
    // ones from the lookups.
    registry_ready_dispatch(g_climate_registry);
    registry_ready_dispatch(g_weather_registry);
    logger_log(LOG_DEBUG, CLIMATES_TAG, "Climate registries ready: %u climate(s), %u weather(s), %u dropped",
               registry_count(g_climate_registry), registry_count(g_weather_registry), dropped);
}

static void _climate_assets_finished(event_t *event, void *user) {
    (void)event;
    (void)user;
    _climate_rescan();
}

// ---------------------------------------------------------------------------
// Lifecycle

bool climate_registry_init(registries_t *registries) {
    if (!registries || !registries->add) return false;
    // The fallbacks are filled before anything can fail or load, so lookups that miss have
    // something to return.
    _climate_defaults(&g_climate_default, intern_get(CLIMATE_DEFAULT_ID));
    memset(&g_weather_clear, 0, sizeof(g_weather_clear));
    g_weather_clear.id = intern_get(WEATHER_CLEAR_ID);
    g_weather_clear.cloud_coverage = 0.0f;
    g_weather_clear.has_cloud_coverage = true;
    g_weather_clear.fog_density_multiplier = 1.0f;
    memset(g_weather_clear_effects, 0, sizeof(g_weather_clear_effects));
    g_weather_clear_effects[0].type = WEATHER_EFFECT_EVAPORATION;
    g_weather_clear_effects[0].multiplier = 1.0f;
    g_weather_clear.effects = g_weather_clear_effects;
    g_weather_clear.effect_count = 1;

    registry_t *climates = registries->add("climate", CLIMATES_CAPACITY, _climate_def_destroy);
    registry_t *weather = registries->add("weather", CLIMATES_CAPACITY, _weather_def_destroy);
    // The globals are assigned only when both registries exist, so a failed init leaves neither
    // set.
    if (!climates || !weather) return false;
    g_climate_registry = climates;
    g_weather_registry = weather;

    uint32_t finished = events_type_register("assets:load_finished");
    // Listening starts before the first rescan, so a load that finishes in between is not missed;
    // the mutex keeps the two rescans apart. Without a listener init still succeeds, with the
    // assets found now.
    g_climate_assets_listener =
        finished == EVENTS_TYPE_INVALID ? 0 : events_listen(finished, _climate_assets_finished, NULL);
    if (!g_climate_assets_listener)
        logger_log(LOG_WARN, CLIMATES_TAG, "Not listening for asset loads; climates won't refresh on reload");
    _climate_rescan();
    return true;
}

// Stops the listener and flushes events before clearing the pointers. The registries are not
// destroyed here, only let go; lookups by id 0 then return the static fallbacks again.
void climate_registry_shutdown(void) {
    if (g_climate_assets_listener) events_unlisten(g_climate_assets_listener);
    g_climate_assets_listener = 0;
    events_flush();
    g_climate_registry = NULL;
    g_weather_registry = NULL;
    g_climate_default_asset.store(NULL, std::memory_order_release);
    g_weather_clear_asset.store(NULL, std::memory_order_release);
}

registry_t *climates_registry_get(void) { return g_climate_registry; }
registry_t *weather_registry_get(void) { return g_weather_registry; }

// ---------------------------------------------------------------------------
// Lookups

static uint16_t _id_get(registry_t *registry, const char *name, const char *fixed) {
    // The fixed name maps to 0 whatever index its asset has in the registry, so it resolves
    // through the published default.
    if (!name || !registry || strcmp(name, fixed) == 0) return 0;
    int32_t index = registry_index_get(registry, name);
    // A name counts only if its index fits in uint16_t and has a definition behind it; otherwise
    // the result is 0, the same as for the default.
    if (index <= 0 || index > 65535 || !registry_def_by_index(registry, (uint32_t)index)) return 0;
    return (uint16_t)index;
}

uint16_t climates_id_get(const char *name) { return _id_get(g_climate_registry, name, CLIMATE_DEFAULT_ID); }
uint16_t weather_id_get(const char *name) { return _id_get(g_weather_registry, name, WEATHER_CLEAR_ID); }

static const climate_def_t *_climate_default(void) {
    const climate_def_t *loaded = g_climate_default_asset.load(std::memory_order_acquire);
    return loaded ? loaded : &g_climate_default;
}

static const weather_def_t *_weather_clear(void) {
    const weather_def_t *loaded = g_weather_clear_asset.load(std::memory_order_acquire);
    return loaded ? loaded : &g_weather_clear;
}

// Does not return NULL: id 0 skips the registry, and an id without a definition falls through to
// the loaded default or the static one.
const climate_def_t *climates_def_by_id(uint16_t id) {
    const climate_def_t *def = id ? (const climate_def_t *)registry_def_by_index(g_climate_registry, id) : NULL;
    return def ? def : _climate_default();
}

const climate_def_t *climates_def_get(const char *name) { return climates_def_by_id(climates_id_get(name)); }

const weather_def_t *weather_def_by_id(uint16_t id) {
    const weather_def_t *def = id ? (const weather_def_t *)registry_def_by_index(g_weather_registry, id) : NULL;
    return def ? def : _weather_clear();
}

const weather_def_t *weather_def_get(const char *name) { return weather_def_by_id(weather_id_get(name)); }

static bool _foliage_in(const climate_def_t *def, const char *kind, uint32_t *out) {
    for (uint32_t i = 0; kind && i < def->foliage_count; i++) {
        const char *entry = def->foliage_colors[i].kind;
        // Kinds were interned when parsed, so an interned argument usually matches by pointer; the
        // string comparison serves callers that pass other strings.
        if (entry == kind || string_equals(entry, kind)) {
            *out = def->foliage_colors[i].rgb;
            return true;
        }
    }
    // Reached when no entry matches or kind is NULL, so a specific colour takes precedence over
    // "*".
    if (def->has_foliage_default) {
        *out = def->foliage_default;
        return true;
    }
    return false;
}

bool climates_foliage_color(uint16_t id, const char *kind, uint32_t *out) {
    if (!out) return false;
    const climate_def_t *def = climates_def_by_id(id);
    if (_foliage_in(def, kind, out)) return true;
    const climate_def_t *fallback = _climate_default();
    // The default climate is tried second, unless it was the one already searched, as with id 0.
    // When neither has a colour, *out is left unwritten.
    return def != fallback && _foliage_in(fallback, kind, out);
}

// Tells whether there are any colours at all, not whether a given kind has one: a climate listing
// a single kind gives true, yet climates_foliage_color can still return false for another.
bool climates_has_foliage_color(uint16_t id) {
    const climate_def_t *def = climates_def_by_id(id);
    const climate_def_t *fallback = _climate_default();
    return def->foliage_count > 0 || def->has_foliage_default || fallback->foliage_count > 0 ||
           fallback->has_foliage_default;
}
