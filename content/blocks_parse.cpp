// Block definitions: turns one block JSON document into a block_def_t. Content
// errors never fail a parse; a bad value logs a warning or silently keeps its
// default, so one broken key never costs the whole block.
#include "content/blocks_parse.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/assets.h"
#include "engine/str.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Builds a block_def_t from one JSON object and frees it again. blk_def_parse starts from zeroed
// memory and hands the document to one helper per section, each of which writes its own defaults
// and leaves them standing on missing or mistyped values. Some sections depend on earlier ones:
// status models need the kind, and the fire visual is merged once both the states and the fire
// section are read. Helpers that return false report lack of memory, which makes blk_def_parse
// destroy the half-filled definition and return NULL. Strings are interned and not owned, while
// lists, sounds and the block entity config belong to the definition and are freed by
// blk_def_destroy.
#define BLOCKS_TAG "Blocks"

// Block-local face names; bit n of a pipe's port mask is face n.
static const char *const _blk_face_names[6] = {"bottom", "top", "front", "back", "left", "right"};

// The position is the slot in block_def_t::sounds, so the order has to match the sound indices the
// rest of the engine uses.
static const char *const _blk_sound_keys[BLOCK_SOUND_COUNT] = {"place", "walk",      "jump", "land",
                                                               "submerged", "enter", "exit", "break"};

// ---------------------------------------------------------------------------
// JSON readers. Every key is looked up by exact name; FindMember gives the
// first of duplicated keys.

static const json_value_t *_blk_object(const json_value_t *object, const char *key)
{
    // A value of the wrong type is treated like a missing one, so callers need a single NULL
    // check.
    const json_value_t *value = json_member(object, key);
    return value && value->IsObject() ? value : NULL;
}

static const json_value_t *_blk_array(const json_value_t *object, const char *key)
{
    const json_value_t *value = json_member(object, key);
    return value && value->IsArray() ? value : NULL;
}

static const char *_blk_intern(const json_value_t *object, const char *key)
{
    const char *text = json_member_string(object, key);
    return text ? intern_get(text) : NULL;
}

// Interns a non-empty string, else NULL.
static const char *_blk_intern_nonempty(const json_value_t *object, const char *key)
{
    const char *text = json_member_string(object, key);
    return text && text[0] ? intern_get(text) : NULL;
}

static bool _blk_bool(const json_value_t *object, const char *key, bool *out)
{
    // Leaves *out untouched on failure, so callers must test the result before reading their flag.
    // Numbers such as 0 or 1 do not count as booleans.
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsBool())
        return false;
    *out = value->GetBool();
    return true;
}

// The number, or the fallback for a missing or non-number value.
static float _blk_f32_or(const json_value_t *object, const char *key, float fallback)
{
    double value;
    return json_member_number(object, key, &value) ? json_to_f32(value) : fallback;
}

static float _blk_element_f32(const json_value_t &element, float fallback)
{
    return element.IsNumber() ? json_to_f32(element.GetDouble()) : fallback;
}

static float _blk_clamp01(float value)
{
    return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

// Up to BLOCK_LIST_MAX interned strings of an array; non-strings are skipped.
// False only when memory runs out.
static bool _blk_string_list(const json_value_t *array, const char ***out_list, uint8_t *out_count)
{
    *out_list = NULL;
    *out_count = 0;
    if (!array || !array->IsArray())
        return true;
    // Counts first, so the array is allocated at its final size; strings beyond BLOCK_LIST_MAX are
    // ignored. The array belongs to the definition, the strings in it are interned.
    uint32_t strings = 0;
    for (const json_value_t &element : array->GetArray())
        if (element.IsString() && strings < BLOCK_LIST_MAX)
            strings++;
    if (strings == 0)
        return true;
    const char **list = (const char **)mem_calloc_q(strings, sizeof(*list));
    if (!list)
        return false;
    uint32_t count = 0;
    for (const json_value_t &element : array->GetArray()) {
        if (count == strings)
            break;
        if (!element.IsString())
            continue;
        // A string that cannot be interned is left out and the rest close up, so count may end
        // below the allocated size.
        const char *interned = intern_get(element.GetString());
        if (interned)
            list[count++] = interned;
    }
    // Keeps the rule that a count of 0 goes with a NULL list.
    if (count == 0) {
        mem_free_q(list);
        return true;
    }
    *out_list = list;
    *out_count = (uint8_t)count;
    return true;
}

// ---------------------------------------------------------------------------
// 12-bit colours

uint16_t color12_parse(const char *text)
{
    if (!text || text[0] != '#')
        return 0;
    // Digits are checked one by one, so a short text such as "#f" ends at its terminator and
    // nothing behind it is read.
    int red = string_hex_value(text[1]);
    if (red < 0)
        return 0;
    int green = string_hex_value(text[2]);
    if (green < 0)
        return 0;
    int blue = string_hex_value(text[3]);
    if (blue < 0)
        return 0;
    // Red sits in the lowest four bits: "#f80" gives 15 | 8 << 4 | 0 << 8 = 0x08F plus the present
    // bit. That bit tells black, "#000", from the 0 returned for "no colour".
    return (uint16_t)(COLOR12_PRESENT | (unsigned)red | ((unsigned)green << 4) | ((unsigned)blue << 8));
}

bool color12_format(uint16_t color, char *out)
{
    // The inverse of color12_parse; out needs room for 5 characters with the terminator. Without a
    // colour it becomes an empty string and the result is false.
    if (!out)
        return false;
    if (!(color & COLOR12_PRESENT)) {
        out[0] = 0;
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    out[0] = '#';
    // Takes the digits in the order they were packed, red from the lowest bits, so 0x08F prints as
    // "#f80".
    out[1] = digits[color & 0xF];
    out[2] = digits[(color >> 4) & 0xF];
    out[3] = digits[(color >> 8) & 0xF];
    out[4] = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Phase visuals

static void _blk_visual_parse(const json_value_t *object, block_state_visual_t *visual)
{
    // A phase without an object keeps what the caller put there, including the solid value of -1.
    if (!object || !object->IsObject())
        return;
    const char *texture = json_member_string(object, "texture");
    if (texture)
        visual->texture = assets_texture_key_intern(texture);
    visual->name = _blk_intern(object, "name");
    const char *shader = _blk_intern(object, "shader");
    // Assigned only when given, so that blk_shader_defaults_apply can recognise a missing shader
    // by its NULL.
    if (shader)
        visual->shader = shader;
    const char *submerged = _blk_intern(object, "submerged");
    if (submerged)
        visual->submerged = submerged;
    visual->color = color12_parse(json_member_string(object, "color"));
    bool solid;
    // Without the key the preset stays: -1 in the three phase visuals, which defers to the block's
    // own flag.
    if (_blk_bool(object, "solid", &solid))
        visual->solid = solid ? 1 : 0;
    const json_value_t *sound = json_member(object, "sound");
    if (sound)
        sound_ref_parse(sound, &visual->sound);
    visual->sound_volume = _blk_f32_or(object, "sound_volume", 0.0f);
}

void blk_shader_defaults_apply(block_def_t *def)
{
    if (!def)
        return;
    // Listed by phase number, since the index is passed on as the phase. The fire visual is left
    // out on purpose of the loop's result: its shader stays NULL unless the JSON names one, and
    // _blk_fire_visual_apply relies on that.
    block_state_visual_t *visuals[3] = {&def->state_solid, &def->state_liquid, &def->state_gas};
    for (uint8_t phase = 0; phase < 3; phase++) {
        if (!visuals[phase]->shader)
            visuals[phase]->shader = blocks_phase_shader_default(phase);
        if (!visuals[phase]->submerged)
            visuals[phase]->submerged =
                intern_get(phase == BLOCK_PHASE_GAS ? "base:shaders/submerged_gas" : "base:shaders/submerged");
    }
}

static void _blk_status_models_parse(const json_value_t *object, block_def_t *def)
{
    if (!object || !object->IsObject())
        return;
    for (const auto &member : object->GetObject()) {
        if (!member.value.IsString() || member.value.GetStringLength() == 0)
            continue;
        const char *status = member.name.GetString();
        // Needs def->kind, so the kind must be parsed before this runs. Entries on other blocks
        // are logged and skipped one by one.
        if (def->kind != BLOCK_KIND_MODELED) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': status_models '%s' ignored (%s)", def->id, status,
                       "not a modeled block");
            continue;
        }
        if (def->status_model_count >= BLOCK_STATUS_MODELS_MAX) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': status_models '%s' ignored (%s)", def->id, status,
                       "too many");
            continue;
        }
        // Writes into the next free slot but counts it only when both strings were interned;
        // otherwise the slot is cleared again, so counted pairs are complete.
        block_status_model_t *pair = &def->status_models[def->status_model_count];
        pair->status = intern_get(status);
        pair->model = intern_get(member.value.GetString());
        if (pair->status && pair->model)
            def->status_model_count++;
        else
            *pair = block_status_model_t{};
    }
}

// ---------------------------------------------------------------------------
// Material properties, frozen dynamics, generation and fire

// Fills the defaults and the keys kept in block_props_t; the per-phase
// densities and the density fallback are the caller's.
static void _block_props_parse(const json_value_t *object, block_props_t *props)
{
    *props = block_props_t{};
    // "density" may be a number or an object. An object is no number, so it gives 0 here, and
    // _blk_properties_parse then derives the value from the phases.
    props->density = _blk_f32_or(object, "density", 0.0f);
    props->heat_capacity = _blk_f32_or(object, "heat_capacity", 0.0f);
    props->thermal_conductivity = _blk_f32_or(object, "thermal_conductivity", 0.0f);
    props->viscosity = _blk_f32_or(object, "viscosity", 0.0f);
    props->latent_heat = _blk_f32_or(object, "latent_heat", 0.0f);
    props->latent_heat_vaporization = _blk_f32_or(object, "latent_heat_vaporization", 0.0f);
    props->emissivity = _blk_f32_or(object, "emissivity", 0.0f);
    props->convective_coefficient = _blk_f32_or(object, "convective_coefficient", 0.0f);
    props->friction = _blk_f32_or(object, "friction", 0.5f);
    props->hardness = _blk_f32_or(object, "hardness", 0.0f);
    props->restitution = _blk_f32_or(object, "restitution", 0.3f);
    props->compressibility = _blk_f32_or(object, "compressibility", 0.0f);
    props->strength = _blk_f32_or(object, "strength", 0.0f);
    float porosity = _blk_f32_or(object, "porosity", 0.0f);
    // Kept to 0..0.99, so the solid share 1 - porosity never reaches 0: an input of 1.2 becomes
    // 0.99.
    props->porosity = porosity < 0.0f ? 0.0f : (porosity > 0.99f ? 0.99f : porosity);
    props->magnetism = _blk_f32_or(object, "magnetism", 0.0f);
    props->electrical_conductivity = _blk_f32_or(object, "electrical_conductivity", 0.0f);
    props->dielectric_breakdown = _blk_f32_or(object, "dielectric_breakdown", 0.0f);
    props->radioactivity = _blk_f32_or(object, "radioactivity", 0.0f);
    props->luminosity_intensity = _blk_f32_or(object, "luminosity_intensity", 0.0f);
    props->luminosity_color = color12_parse(json_member_string(object, "luminosity_color"));
    double reach;
    // Limits are applied before the cast, because converting an out-of-range double to int8_t is
    // undefined. 20 becomes 15, -3 becomes -1, and 2.7 is cut to 2.
    if (json_member_number(object, "support_reach", &reach)) {
        if (reach > 15.0)
            props->support_reach = 15;
        else if (reach < -1.0)
            props->support_reach = -1;
        else
            props->support_reach = (int8_t)std::trunc(reach);
    }
}

// Density object, fertility, melting and boiling points and transparency:
// the keys of "properties" kept outside block_props_t.
static void _blk_properties_parse(const json_value_t *properties, block_def_t *def)
{
    // Set before the early return, so a block without "properties" has these transparencies too.
    def->transparency[0] = 0.0f;
    def->transparency[1] = 0.3f;
    def->transparency[2] = 0.1f;
    if (!properties || !properties->IsObject())
        return;
    // Presence of the object is what counts, even when it is empty. Without it props stays zeroed,
    // and defaults such as a friction of 0.5 do not apply.
    def->has_properties = 1;
    _block_props_parse(properties, &def->props);
    const json_value_t *density = _blk_object(properties, "density");
    if (density) {
        block_props_t *props = &def->props;
        props->density_solid = _blk_f32_or(density, "solid", 0.0f);
        props->density_liquid = _blk_f32_or(density, "liquid", 0.0f);
        props->density_gas = _blk_f32_or(density, "gas", 0.0f);
        // Derives the single density from the phases when none was given, liquid first, then
        // solid, then gas: {"solid": 917, "liquid": 1000} gives 1000. Phases that are 0 or
        // negative are passed over.
        if (!(props->density > 0.0f)) {
            if (props->density_liquid > 0.0f)
                props->density = props->density_liquid;
            else if (props->density_solid > 0.0f)
                props->density = props->density_solid;
            else if (props->density_gas > 0.0f)
                props->density = props->density_gas;
        }
    }
    def->fertility = _blk_f32_or(properties, "fertility", 0.0f);
    def->melting_point = _blk_f32_or(properties, "melting_point", 0.0f);
    def->boiling_point = _blk_f32_or(properties, "boiling_point", 0.0f);
    const json_value_t *transparency = json_member(properties, "transparency");
    // A plain number sets the solid phase alone; liquid and gas keep 0.3 and 0.1. The object form
    // overrides just the phases it names.
    if (transparency && transparency->IsNumber()) {
        def->transparency[0] = json_to_f32(transparency->GetDouble());
    } else if (transparency && transparency->IsObject()) {
        def->transparency[0] = _blk_f32_or(transparency, "solid", def->transparency[0]);
        def->transparency[1] = _blk_f32_or(transparency, "liquid", def->transparency[1]);
        def->transparency[2] = _blk_f32_or(transparency, "gas", def->transparency[2]);
    }
}

void blk_atmosphere_parse(const json_value_t *properties, block_def_t *def)
{
    if (!def)
        return;
    // The neutral factor, set even without "properties"; negative values become 0.
    def->pollution_multiplier = 1.0f;
    double value;
    if (properties && properties->IsObject() && json_member_number(properties, "pollution_multiplier", &value))
        def->pollution_multiplier = value < 0.0 ? 0.0f : json_to_f32(value);
}

static void _blk_vec3_parse(const json_value_t *value, float out[3])
{
    // Zeroed first, so short arrays are filled up: [1, 2] gives (1, 2, 0). Elements past the third
    // are ignored.
    out[0] = out[1] = out[2] = 0.0f;
    if (!value || !value->IsArray())
        return;
    for (rapidjson::SizeType i = 0; i < value->Size() && i < 3; i++)
        out[i] = _blk_element_f32((*value)[i], 0.0f);
}

static void _blk_frozen_parse(const json_value_t *object, block_frozen_t *frozen)
{
    if (!object || !object->IsObject())
        return;
    // Maps a key to its mask bit and its field. The value is written as raw float bytes at the
    // offset, so a row may only name a float field.
    static const struct {
        const char *key;
        uint16_t bit;
        size_t offset;
    } scalars[] = {
        {"mass", BLOCK_FROZEN_MASS, offsetof(block_frozen_t, mass)},
        {"temperature", BLOCK_FROZEN_TEMPERATURE, offsetof(block_frozen_t, temperature)},
        {"pressure", BLOCK_FROZEN_PRESSURE, offsetof(block_frozen_t, pressure)},
        {"charge", BLOCK_FROZEN_CHARGE, offsetof(block_frozen_t, charge)},
    };
    for (const auto &scalar : scalars) {
        // The key's presence freezes the quantity, whatever its value: "mass" with a non-number
        // sets the bit and freezes the mass at 0.
        if (!json_member(object, scalar.key))
            continue;
        frozen->mask |= scalar.bit;
        float value = _blk_f32_or(object, scalar.key, 0.0f);
        memcpy((char *)frozen + scalar.offset, &value, sizeof(value));
    }
    if (json_member(object, "phase")) {
        frozen->mask |= BLOCK_FROZEN_PHASE;
        const char *phase = json_member_string(object, "phase");
        // 0 is solid, 1 liquid and 2 gas; an unknown word or a non-string falls back to solid,
        // still with the phase bit set.
        frozen->phase = !phase ? 0 : strcmp(phase, "liquid") == 0 ? 1 : strcmp(phase, "gas") == 0 ? 2 : 0;
    }
    const json_value_t *velocity = json_member(object, "velocity");
    if (velocity) {
        frozen->mask |= BLOCK_FROZEN_VELOCITY;
        _blk_vec3_parse(velocity, frozen->velocity);
    }
    const json_value_t *acceleration = json_member(object, "acceleration");
    if (acceleration) {
        frozen->mask |= BLOCK_FROZEN_ACCELERATION;
        _blk_vec3_parse(acceleration, frozen->acceleration);
    }
}

static void _block_gen_range(const json_value_t *object, const char *key, float *min, float *max)
{
    *min = -1e30f;
    *max = 1e30f;
    // Without a usable pair the bounds stay at -1e30 and 1e30, which in practice excludes nothing.
    // In a pair, an element that is no number counts as 0, not as an open end.
    const json_value_t *range = _blk_array(object, key);
    if (!range || range->Size() < 2)
        return;
    *min = _blk_element_f32((*range)[0], 0.0f);
    *max = _blk_element_f32((*range)[1], 0.0f);
}

// False only when memory runs out.
static bool _blk_generation_parse(const json_value_t *object, block_generation_t *generation)
{
    if (!object || !object->IsObject())
        return true;
    // An empty "generation" object is enough to mark the block as generated, with open ranges and
    // a weight of 1.
    generation->generated = 1;
    _block_gen_range(object, "temperature", &generation->temperature[0], &generation->temperature[1]);
    _block_gen_range(object, "humidity", &generation->humidity[0], &generation->humidity[1]);
    _block_gen_range(object, "continentalness", &generation->continentalness[0], &generation->continentalness[1]);
    _block_gen_range(object, "depth", &generation->depth[0], &generation->depth[1]);
    generation->weight = _blk_f32_or(object, "weight", 1.0f);
    const json_value_t *climates = json_member(object, "in_climate");
    // A single climate name is stored as a list of one, so users of the definition handle one form
    // only.
    if (climates && climates->IsString()) {
        const char *interned = intern_get(climates->GetString());
        // A failed intern is treated as lack of memory, like the failed allocation below.
        if (!interned)
            return false;
        generation->climates = (const char **)mem_calloc_q(1, sizeof(*generation->climates));
        if (!generation->climates)
            return false;
        generation->climates[0] = interned;
        generation->climate_count = 1;
        return true;
    }
    // A missing or mistyped value gives an empty list and still counts as success.
    return _blk_string_list(climates, &generation->climates, &generation->climate_count);
}

void blk_fire_parse(const json_value_t *fire, block_fire_t *out)
{
    if (!out)
        return;
    *out = block_fire_t{};
    // Defaults are written even for blocks without a "fire" object; burns, set further down, tells
    // whether the block burns.
    out->burn_temperature = 700.0f;
    out->burn_time = 30.0f;
    out->burn_layers = 1;
    out->heat_value = 16000000.0f;
    out->burn_color[0] = out->burn_color[1] = out->burn_color[2] = 1.0f;
    out->burn_color[3] = 0.6f;
    out->oxygen = 1.0f;
    if (!fire || !fire->IsObject())
        return;
    out->burns = 1;
    out->ignite_temperature = _blk_f32_or(fire, "ignite_temperature_k", 0.0f);
    out->burn_temperature = _blk_f32_or(fire, "burn_temperature_k", 700.0f);
    double ticks;
    // Ticks are divided by 20, with a minimum of one tick: 600 ticks give 30, the default, and 0
    // gives 0.05.
    if (json_member_number(fire, "burn_time_ticks", &ticks))
        out->burn_time = json_to_f32((ticks < 1.0 ? 1.0 : ticks) / 20.0);
    const json_value_t *layers = json_member(fire, "burn_layers");
    // Whole numbers are limited to 1..16. The unsigned branch is reached by values too large for
    // int64_t, hence the 16. A fraction such as 2.5 matches neither and keeps 1.
    if (layers && layers->IsInt64()) {
        int64_t count = layers->GetInt64();
        out->burn_layers = count < 1 ? 1 : (count > 16 ? 16 : (uint8_t)count);
    } else if (layers && layers->IsUint64()) {
        out->burn_layers = 16;
    }
    double heat;
    // Given in millions: 16 becomes 16000000, the default. Negative values become 0.
    if (json_member_number(fire, "heat_value_mj_kg", &heat))
        out->heat_value = heat < 0.0 ? 0.0f : json_to_f32(heat * 1000000.0);
    const json_value_t *color = _blk_array(fire, "burn_color");
    if (color) {
        // Records that the colour came from the content and not from the defaults.
        out->burn_color_given = 1;
        // A shorter array leaves the remaining channels at their defaults, so three numbers keep
        // an alpha of 0.6. Each channel is limited to 0..1.
        for (rapidjson::SizeType i = 0; i < color->Size() && i < 4; i++)
            out->burn_color[i] = _blk_clamp01(_blk_element_f32((*color)[i], i < 3 ? 1.0f : 0.6f));
    }
    out->shader = _blk_intern(fire, "shader");
    out->gas_shader = _blk_intern(fire, "gas_shader");
    const json_value_t *oxidiser = _blk_object(fire, "oxidiser");
    if (oxidiser) {
        out->oxygen = _blk_clamp01(_blk_f32_or(oxidiser, "oxygen", 1.0f));
        out->spent = _blk_intern(oxidiser, "spent");
    }
}

// The fire visual's shader and colour win over the "fire" object's.
static void _blk_fire_visual_apply(block_def_t *def)
{
    // Has to run after blk_fire_parse, which resets the whole fire struct and would wipe what is
    // set here.
    if (def->state_fire.shader)
        def->fire.shader = def->state_fire.shader;
    uint16_t color = def->state_fire.color;
    if (color & COLOR12_PRESENT) {
        // Spreads each 4-bit channel over 0..1: 15 gives 1.0 and 8 about 0.53. The alpha in
        // burn_color[3] is left alone, as a 12-bit colour has none.
        def->fire.burn_color[0] = (float)(color & 0xF) / 15.0f;
        def->fire.burn_color[1] = (float)((color >> 4) & 0xF) / 15.0f;
        def->fire.burn_color[2] = (float)((color >> 8) & 0xF) / 15.0f;
        def->fire.burn_color_given = 1;
    }
}

// ---------------------------------------------------------------------------
// Appearance, placement, kinetic, pipe, block entity, interaction, sounds

static void _blk_dye_parse(const json_value_t *root, block_def_t *def)
{
    const json_value_t *dye = json_member(root, "dye");
    if (!dye)
        return;
    // The short form is just the colour; the object form adds a name. An unreadable colour gives
    // 0, which means no dye colour.
    if (dye->IsString()) {
        def->dye_color = color12_parse(dye->GetString());
    } else if (dye->IsObject()) {
        def->dye_color = color12_parse(json_member_string(dye, "color"));
        def->dye_name = _blk_intern_nonempty(dye, "name");
    }
}

static void _blk_tints_parse(const json_value_t *root, block_def_t *def)
{
    const json_value_t *tints = _blk_array(root, "tints");
    if (!tints)
        return;
    for (const json_value_t &element : tints->GetArray()) {
        if (def->tint_count >= BLOCK_TINTS_MAX)
            break;
        uint32_t rgb;
        // Only a colour that parses uses up a slot, so later tints move forward: with a bad second
        // entry, the third ends up at index 1.
        if (element.IsString() && registry_color_rgb24_parse(element.GetString(), &rgb))
            def->tints[def->tint_count++] = rgb;
    }
}

static int8_t _blk_tint_index_parse(const json_value_t *root)
{
    // -1 stands for "no tint index" and is also the lowest value stored. Whole numbers are limited
    // to fit int8_t, so 300 becomes 127.
    const json_value_t *index = json_member(root, "tint_index");
    if (!index)
        return -1;
    if (index->IsInt64()) {
        int64_t value = index->GetInt64();
        return value < -1 ? -1 : (value > 127 ? 127 : (int8_t)value);
    }
    // Reached for whole numbers above the int64_t range, which get the same upper limit.
    if (index->IsUint64())
        return 127;
    return -1;
}

static uint8_t _blk_placement_mode(const block_def_t *def, const char *mode)
{
    if (strcmp(mode, "face") == 0)
        return BLOCK_PLACEMENT_FACE;
    if (strcmp(mode, "yaw") == 0)
        return BLOCK_PLACEMENT_YAW;
    if (strcmp(mode, "axis") == 0)
        return BLOCK_PLACEMENT_AXIS;
    if (strcmp(mode, "none") == 0)
        return BLOCK_PLACEMENT_NONE;
    // An unknown mode is reported and treated as "none", so the block still loads.
    logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': unknown placement mode '%s'", def->id, mode);
    return BLOCK_PLACEMENT_NONE;
}

static void _blk_placement_parse(const json_value_t *root, block_def_t *def)
{
    // A string names just the mode. The object form can also set snapping and the wall and ceiling
    // names, and without a "mode" it means face placement. Without "placement" the field keeps its
    // zero value.
    const json_value_t *placement = json_member(root, "placement");
    if (placement && placement->IsString()) {
        def->placement = _blk_placement_mode(def, placement->GetString());
    } else if (placement && placement->IsObject()) {
        const char *mode = json_member_string(placement, "mode");
        def->placement = mode ? _blk_placement_mode(def, mode) : (uint8_t)BLOCK_PLACEMENT_FACE;
        bool snap;
        if (_blk_bool(placement, "snap", &snap))
            def->snap = snap ? 1 : 0;
        def->wall = _blk_intern(placement, "wall");
        def->ceiling = _blk_intern(placement, "ceiling");
    }
    bool flip;
    // Read from the root, not from "placement", so it works with both forms.
    if (_blk_bool(root, "placement_flip", &flip))
        def->placement_flip = flip ? 1 : 0;
    def->scroll = _blk_f32_or(root, "scroll", 0.0f);
}

static void _blk_gear_parse(const json_value_t *gear, block_def_t *def)
{
    // gear_size is 1 for small, 2 for large and 0 for no usable gear.
    const char *size = json_member_string(gear, "size");
    if (size && strcmp(size, "small") == 0) {
        def->gear_size = 1;
    } else if (size && strcmp(size, "large") == 0) {
        def->gear_size = 2;
    } else {
        logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': kinetic gear needs \"size\": small/large", def->id);
        def->gear_size = 0;
    }
    double teeth = 0.0;
    json_member_number(gear, "teeth", &teeth);
    // Written as a negated range, so NaN is refused as well. The 0 left by a missing "teeth" fails
    // here too.
    if (!(teeth >= 1.0 && teeth <= 255.0)) {
        logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': kinetic gear \"teeth\" must be 1..255", def->id);
        def->gear_size = 0;
    }
    // A gear is valid as a whole or not at all: a bad size or bad teeth leave both fields at 0. A
    // fraction is cut, so 12.9 gives 12 teeth.
    def->teeth = def->gear_size ? (uint8_t)teeth : 0;
}

static void _blk_kinetic_parse(const json_value_t *root, block_def_t *def)
{
    const json_value_t *kinetic = _blk_object(root, "kinetic");
    if (!kinetic)
        return;
    def->kinetic = 1;
    // Two bits: 1 for the back end, 2 for the front end, 3 for both. An unknown word keeps both
    // after a warning.
    def->axle = 3;
    const char *axle = json_member_string(kinetic, "axle");
    if (axle) {
        if (strcmp(axle, "both") == 0)
            def->axle = 3;
        else if (strcmp(axle, "front") == 0)
            def->axle = 2;
        else if (strcmp(axle, "back") == 0)
            def->axle = 1;
        else if (strcmp(axle, "none") == 0)
            def->axle = 0;
        else
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': unknown kinetic axle '%s' (both/front/back/none)", def->id,
                       axle);
    }
    const json_value_t *gear = _blk_object(kinetic, "gear");
    if (gear)
        _blk_gear_parse(gear, def);
    double value;
    // Zero or negative values are ignored and leave the field at 0; the same goes for the load.
    if (json_member_number(kinetic, "torsion", &value) && value > 0.0)
        def->torsion = json_to_f32(value);
    if (json_member_number(kinetic, "load", &value) && value > 0.0)
        def->load = json_to_f32(value);
    bool source;
    if (_blk_bool(kinetic, "source", &source))
        def->source = source ? 1 : 0;
    const json_value_t *side = json_member(kinetic, "side");
    // true gives 1 and "through" gives 3; other strings are logged and leave 0.
    if (side && side->IsBool()) {
        def->side = side->GetBool() ? 1 : 0;
    } else if (side && side->IsString()) {
        if (strcmp(side->GetString(), "through") == 0)
            def->side = 3;
        else
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': unknown kinetic side '%s' (true/through)", def->id,
                       side->GetString());
    }
}

static int _blk_face_index(const char *name)
{
    for (int face = 0; face < 6; face++)
        if (strcmp(name, _blk_face_names[face]) == 0)
            return face;
    return -1;
}

static void _blk_pipe_parse(const json_value_t *root, block_def_t *def)
{
    const json_value_t *pipe = _blk_object(root, "pipe");
    if (!pipe)
        return;
    def->pipe = 1;
    // Counts recognised ports, and the first two are remembered in listed order. The mask cannot
    // tell which came first, but a drive needs that for its direction.
    uint32_t known = 0;
    uint8_t first_two[2] = {0, 0};
    const json_value_t *ports = _blk_array(pipe, "ports");
    if (ports) {
        for (const json_value_t &element : ports->GetArray()) {
            int face = element.IsString() ? _blk_face_index(element.GetString()) : -1;
            if (face < 0) {
                logger_log(LOG_WARN, BLOCKS_TAG,
                           "Block '%s': unknown pipe port '%s' (bottom/top/front/back/left/right)", def->id,
                           element.IsString() ? element.GetString() : "?");
                continue;
            }
            // Bit n is face n: "bottom" and "right" give 0x01 | 0x20 = 0x21.
            def->ports |= (uint8_t)(1u << face);
            if (known < 2)
                first_two[known] = (uint8_t)face;
            known++;
        }
    }
    def->volume = 1;
    double volume;
    // Limited to 1..255 before the cast, since the field is one byte.
    if (json_member_number(pipe, "volume", &volume))
        def->volume = volume < 1.0 ? 1 : (volume > 255.0 ? 255 : (uint8_t)volume);
    def->conductance = 1e-5f;
    double conductance;
    // Zero and negative values are ignored, so the conductance stays above 0 unless a tiny number
    // rounds away in the float.
    if (json_member_number(pipe, "conductance", &conductance) && conductance > 0.0)
        def->conductance = json_to_f32(conductance);
    bool valve;
    if (_blk_bool(pipe, "valve", &valve))
        def->valve = valve ? 1 : 0;
    bool drive;
    if (_blk_bool(pipe, "drive", &drive) && drive) {
        // ["back", "front"] drives from back to front. With any other number of ports the pipe
        // stays, but without a drive.
        if (known == 2) {
            def->drive = 1;
            def->drive_from = first_two[0];
            def->drive_to = first_two[1];
        } else {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a pipe drive needs exactly two ports (from, to)",
                       def->id);
        }
    }
}

// False only when memory runs out.
static bool _blk_block_entity_parse(const json_value_t *root, block_def_t *def)
{
    const json_value_t *entity = json_member(root, "block_entity");
    if (!entity)
        return true;
    if (entity->IsString()) {
        // An empty name means no block entity, so it is stored as NULL.
        def->block_entity = entity->GetStringLength() ? intern_get(entity->GetString()) : NULL;
        return true;
    }
    if (!entity->IsObject())
        return true;
    const char *type = _blk_intern_nonempty(entity, "type");
    if (!type) {
        // A content error, so it returns true and the block loads without a block entity; false
        // would discard the whole definition.
        logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': \"block_entity\" object without a \"type\"", def->id);
        return true;
    }
    // The whole object, "type" included, is kept as JSON text, because the definition outlives its
    // use of the document. The text is owned and freed in blk_def_destroy.
    char *config = json_write_alloc(entity, 0, NULL);
    if (!config)
        return false;
    // Assigned after the text exists, so a type from the object form never stands without its
    // config.
    def->block_entity = type;
    def->block_entity_config = config;
    bool carry;
    if (_blk_bool(entity, "carry", &carry))
        def->carry = carry ? 1 : 0;
    return true;
}

static void _blk_sounds_parse(const json_value_t *root, block_def_t *def)
{
    const json_value_t *sounds = _blk_object(root, "sounds");
    if (!sounds)
        return;
    // The slot index picks the key from _blk_sound_keys. "loops" is handled on its own, as it
    // holds no single sound reference.
    for (uint32_t i = 0; i < BLOCK_SOUND_COUNT; i++) {
        const json_value_t *reference = json_member(sounds, _blk_sound_keys[i]);
        if (reference)
            sound_ref_parse(reference, &def->sounds[i]);
    }
    const json_value_t *loops = json_member(sounds, "loops");
    if (loops)
        sound_loops_parse(loops, def->id, &def->loops);
}

// ---------------------------------------------------------------------------

block_def_t *blk_def_parse(const char *name, const json_value_t *document)
{
    if (!document || !document->IsObject())
        return NULL;
    // Zeroed memory lets the helpers set only what differs from 0, and lets blk_def_destroy run on
    // a half-filled definition, whose unset pointers are NULL.
    block_def_t *def = (block_def_t *)mem_calloc_q(1, sizeof(block_def_t));
    if (!def) {
        logger_log(LOG_ERROR, BLOCKS_TAG, "Out of memory parsing block '%s'", name ? name : "?");
        return NULL;
    }
    const json_value_t *root = document;
    // Stored without a copy, so the caller must pass an interned name that outlives the
    // definition; the tag and template lookups compare such pointers.
    def->id = name;

    const char *kind = json_member_string(root, "kind");
    // Anything but "modeled" counts as strata, a missing kind included. Parsed early, because the
    // status models further down depend on it.
    def->kind = kind && strcmp(kind, "modeled") == 0 ? BLOCK_KIND_MODELED : BLOCK_KIND_STRATA;
    bool flag;
    if (_blk_bool(root, "collision", &flag) && !flag)
        def->no_collision = 1;
    if (_blk_bool(root, "climbable", &flag) && flag)
        def->climbable = 1;
    if (_blk_bool(root, "allow_shaped", &flag) && flag)
        def->allow_shaped = 1;
    // On by default: just an explicit false turns it off. The item flag below works the same way.
    def->solid = _blk_bool(root, "solid", &flag) && !flag ? 0 : 1;
    _blk_dye_parse(root, def);
    _blk_tints_parse(root, def);
    def->tint_index = _blk_tint_index_parse(root);
    def->item = _blk_bool(root, "item", &flag) && !flag ? 0 : 1;
    def->model = _blk_intern(root, "model");
    const char *texture = json_member_string(root, "texture");
    if (texture)
        def->texture = assets_texture_key_intern(texture);

    // Must precede the states: the zero from calloc would mean "explicitly not solid", while -1
    // lets the block's own flag decide.
    def->state_solid.solid = -1;
    def->state_liquid.solid = -1;
    def->state_gas.solid = -1;
    const json_value_t *states = _blk_object(root, "states");
    if (states) {
        _blk_visual_parse(json_member(states, "solid"), &def->state_solid);
        _blk_visual_parse(json_member(states, "liquid"), &def->state_liquid);
        _blk_visual_parse(json_member(states, "gas"), &def->state_gas);
        _blk_visual_parse(json_member(states, "fire"), &def->state_fire);
    }
    // Runs after the states, so defaults fill just the shaders the JSON left open, and also when
    // there is no "states" object.
    blk_shader_defaults_apply(def);
    // The block's own texture stands in for a solid state without one. If both are missing the
    // field stays NULL, and _blocks_inherit may fill it from the material.
    if (!def->state_solid.texture)
        def->state_solid.texture = def->texture;

    _blk_status_models_parse(json_member(root, "status_models"), def);

    def->material = _blk_intern(root, "material");
    def->short_name = _blk_intern(root, "short_name");
    const json_value_t *variants = _blk_object(root, "variants");
    const char *materials = variants ? json_member_string(variants, "materials") : NULL;
    // Tags are looked up without the sign, so "#base:metals" is stored as "base:metals". A lone
    // "#" leaves the tag NULL and the block is no template.
    if (materials && materials[0] == '#')
        materials++;
    if (materials && materials[0])
        def->materials_tag = intern_get(materials);
    def->name_format = _blk_intern(root, "name_format");
    // Collects failures of the steps that allocate. After the first one the remaining allocating
    // helpers guarded by ok are skipped, and cleanup happens once at the end.
    bool ok = _blk_string_list(json_member(root, "shapes"), &def->shapes, &def->shape_count) &&
              _blk_string_list(json_member(root, "tags"), &def->tags, &def->tag_count);

    const json_value_t *properties = json_member(root, "properties");
    _blk_properties_parse(properties, def);
    blk_atmosphere_parse(properties, def);
    _blk_frozen_parse(json_member(root, "frozen_dynamics"), &def->frozen);
    ok = ok && _blk_generation_parse(json_member(root, "generation"), &def->generation);
    blk_fire_parse(json_member(root, "fire"), &def->fire);
    // Needs both state_fire from the states and the freshly parsed fire section, so it cannot move
    // above either.
    _blk_fire_visual_apply(def);

    _blk_placement_parse(root, def);
    _blk_kinetic_parse(root, def);
    _blk_pipe_parse(root, def);
    const json_value_t *electric = _blk_object(root, "electric");
    if (electric)
        _block_electric_parse(def->id, electric, &def->electric);
    ok = ok && _blk_block_entity_parse(root, def);
    const json_value_t *interact = _blk_object(root, "interact");
    if (interact) {
        def->interact_label = _blk_intern(interact, "label");
        def->interact_icon = _blk_intern(interact, "icon");
    }
    _blk_sounds_parse(root, def);

    // Reached when a list, a climate entry or the config text could not be made. Destroying def
    // also frees the parts that did succeed.
    if (!ok) {
        logger_log(LOG_ERROR, BLOCKS_TAG, "Out of memory parsing block '%s'", name ? name : "?");
        blk_def_destroy(def);
        return NULL;
    }
    return def;
}

// Takes a void pointer because block_registry_init hands it to the registry as its destructor; the
// scan also calls it directly for templates.
void blk_def_destroy(void *definition)
{
    block_def_t *def = (block_def_t *)definition;
    if (!def)
        return;
    // Frees the arrays but not the strings in them, which are interned and may be shared with
    // other definitions.
    mem_free_q(def->shapes);
    mem_free_q(def->tags);
    mem_free_q(def->generation.climates);
    sound_ref_free(&def->state_solid.sound);
    sound_ref_free(&def->state_liquid.sound);
    sound_ref_free(&def->state_gas.sound);
    sound_ref_free(&def->state_fire.sound);
    for (uint32_t i = 0; i < BLOCK_SOUND_COUNT; i++)
        sound_ref_free(&def->sounds[i]);
    sound_loops_free(&def->loops);
    mem_free_q(def->block_entity_config);
    mem_free_q(def);
}
