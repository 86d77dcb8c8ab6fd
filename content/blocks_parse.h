// Block definitions: the block_def_t record read from one block JSON file
// (appearance, placement, material properties, fire, generation, kinetic,
// pipe, electric, block entity and sounds), the 12-bit "#rgb" colour form and
// the record's destruction. The block registry (content/blocks.h) parses every
// file under "blocks/" with blk_def_parse; plug-ins read the records in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/block_electric.h"
#include "content/sounds.h"
#include "engine/json.h"

enum {
    BLOCK_KIND_STRATA = 0,
    BLOCK_KIND_MODELED = 1,
    BLOCK_KIND_VOID = 2,
};

enum {
    BLOCK_PLACEMENT_NONE = 0,
    BLOCK_PLACEMENT_YAW = 1,
    BLOCK_PLACEMENT_FACE = 2,
    BLOCK_PLACEMENT_AXIS = 3,
};

enum {
    BLOCK_PHASE_SOLID = 0,
    BLOCK_PHASE_LIQUID = 1,
    BLOCK_PHASE_GAS = 2,
};

// 12-bit colour form: red in bits 0..3, green 4..7, blue 8..11, and this bit
// when a colour is present (0 means none).
#define COLOR12_PRESENT 0x1000u

#define BLOCK_STATUS_MODELS_MAX 4
#define BLOCK_TINTS_MAX 8
#define BLOCK_SOUND_COUNT 8
#define BLOCK_LIST_MAX 255

// Order of block_def_t.sounds.
enum {
    BLOCK_SOUND_PLACE = 0,
    BLOCK_SOUND_WALK = 1,
    BLOCK_SOUND_JUMP = 2,
    BLOCK_SOUND_LAND = 3,
    BLOCK_SOUND_SUBMERGED = 4,
    BLOCK_SOUND_ENTER = 5,
    BLOCK_SOUND_EXIT = 6,
    BLOCK_SOUND_BREAK = 7,
};

// Bits of block_frozen_t.mask.
enum {
    BLOCK_FROZEN_MASS = 0x01,
    BLOCK_FROZEN_TEMPERATURE = 0x02,
    BLOCK_FROZEN_PRESSURE = 0x04,
    BLOCK_FROZEN_CHARGE = 0x08,
    BLOCK_FROZEN_PHASE = 0x10,
    BLOCK_FROZEN_VELOCITY = 0x20,
    BLOCK_FROZEN_ACCELERATION = 0x40,
};

// How a block looks in one phase (and in fire). All four visuals share it.
struct block_state_visual_t {
    const char *texture;
    const char *name;
    const char *shader;
    const char *submerged;
    uint16_t color; // 12-bit colour form
    uint8_t reserved0[6];
    sound_ref_t sound;
    float sound_volume;
    int8_t solid; // -1 unset (take the block's), 0 or 1
    uint8_t reserved1[3];
};

struct block_status_model_t {
    const char *status; // status id
    const char *model;  // model key
};

// Material properties in SI units (kelvin, kg/m3, ...).
struct block_props_t {
    float density;
    float density_solid;
    float density_liquid;
    float density_gas;
    float heat_capacity;
    float thermal_conductivity;
    float viscosity;
    float latent_heat;
    float latent_heat_vaporization;
    float emissivity;
    float convective_coefficient;
    float friction;
    float hardness;
    float restitution;
    float compressibility;
    float strength;
    float porosity;
    float magnetism;
    float electrical_conductivity;
    float dielectric_breakdown;
    float radioactivity;
    float luminosity_intensity;
    uint16_t luminosity_color; // 12-bit colour form
    int8_t support_reach;      // -1..15
    uint8_t reserved0;
};

// Values the physics holds fixed for cells of the block ("frozen_dynamics").
struct block_frozen_t {
    uint16_t mask; // BLOCK_FROZEN_*
    uint8_t reserved0[2];
    float mass;
    float temperature; // kelvin
    float pressure;
    float charge;
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
    uint8_t reserved1[3];
    float velocity[3];
    float acceleration[3];
};

// Where world generation may place the block.
struct block_generation_t {
    uint8_t generated;
    uint8_t reserved0[3];
    float temperature[2]; // min, max
    float humidity[2];
    float continentalness[2];
    float depth[2];
    float weight;
    const char **climates; // interned, allocated
    uint8_t climate_count;
    uint8_t reserved1[7];
};

// How the block burns.
struct block_fire_t {
    uint8_t burns;
    uint8_t reserved0[3];
    float ignite_temperature; // kelvin
    float burn_temperature;   // kelvin
    float burn_time;          // seconds
    uint8_t burn_layers;      // 1..16
    uint8_t reserved1[3];
    float heat_value;      // J/kg
    float burn_color[4];   // red, green, blue, alpha in 0..1
    uint8_t burn_color_given;
    uint8_t reserved2[7];
    const char *shader;
    const char *gas_shader;
    float oxygen; // 0..1
    uint8_t reserved3[4];
    const char *spent; // block left by the oxidiser
};

// One parsed block. Plug-ins read it in place, so the layout is fixed (checked
// below); reserved bytes are zero and texts are interned unless noted.
struct block_def_t {
    const char *id;
    const char *asset_key;
    uint32_t kind; // BLOCK_KIND_*
    uint8_t reserved0[4];
    const char *model;
    const char *texture;
    block_state_visual_t state_solid;
    block_state_visual_t state_liquid;
    block_state_visual_t state_gas;
    block_state_visual_t state_fire;
    block_status_model_t status_models[BLOCK_STATUS_MODELS_MAX];
    uint8_t status_model_count;
    uint8_t reserved1[7];
    const char *material;
    const char *materials_tag; // without "#"; NULL in every registered definition
    const char *template_name; // the template a variant was expanded from
    const char *name_format;
    const char *short_name;
    const char **shapes; // allocated
    uint8_t shape_count;
    uint8_t reserved2[7];
    const char **tags; // allocated
    uint8_t tag_count;
    uint8_t no_collision;
    uint8_t climbable;
    uint8_t allow_shaped;
    uint8_t solid;
    uint8_t reserved3[3];
    uint32_t tints[BLOCK_TINTS_MAX]; // 0xRRGGBB
    uint8_t tint_count;
    uint8_t reserved4;
    uint16_t dye_color; // 12-bit colour form
    uint8_t reserved5[4];
    const char *dye_name;
    int8_t tint_index; // -1 or 0..127
    uint8_t item;
    uint8_t has_properties;
    uint8_t reserved6;
    block_props_t props;
    block_frozen_t frozen;
    float fertility;
    float melting_point; // kelvin, 0 none
    float boiling_point; // kelvin, 0 none
    float pollution_multiplier;
    float transparency[3]; // solid, liquid, gas
    uint8_t reserved7[4];
    block_generation_t generation;
    block_fire_t fire;
    sound_ref_t sounds[BLOCK_SOUND_COUNT]; // BLOCK_SOUND_* order
    sound_loops_t loops;
    const char *block_entity;
    char *block_entity_config; // compact JSON, mem_* allocated, or NULL
    uint8_t carry;
    uint8_t reserved8[7];
    const char *interact_label;
    const char *interact_icon;
    uint8_t placement; // BLOCK_PLACEMENT_*
    uint8_t placement_flip;
    uint8_t snap;
    uint8_t reserved9;
    float scroll;
    const char *wall;
    const char *ceiling;
    uint8_t kinetic;
    uint8_t axle; // 0 none, 1 back, 2 front, 3 both
    uint8_t gear_size; // 0 none, 1 small, 2 large
    uint8_t teeth;
    uint8_t source;
    uint8_t reserved10[3];
    float torsion;
    float load;
    uint8_t side; // 0, 1 or 3 (through)
    uint8_t reserved11[3];
    uint8_t pipe;
    uint8_t ports; // bit per face
    uint8_t volume;
    uint8_t reserved12;
    float conductance;
    uint8_t drive;
    uint8_t drive_from;
    uint8_t drive_to;
    uint8_t valve;
    block_electric_t electric;
};

static_assert(sizeof(void *) == 8, "the block record assumes 8-byte pointers");
static_assert(sizeof(sound_ref_t) == 16 && sizeof(sound_loops_t) == 16, "sound records");
static_assert(sizeof(block_electric_t) == 520, "electric record");

static_assert(sizeof(block_state_visual_t) == 64, "visual size");
static_assert(offsetof(block_state_visual_t, texture) == 0, "visual layout");
static_assert(offsetof(block_state_visual_t, name) == 8, "visual layout");
static_assert(offsetof(block_state_visual_t, shader) == 16, "visual layout");
static_assert(offsetof(block_state_visual_t, submerged) == 24, "visual layout");
static_assert(offsetof(block_state_visual_t, color) == 32, "visual layout");
static_assert(offsetof(block_state_visual_t, sound) == 40, "visual layout");
static_assert(offsetof(block_state_visual_t, sound_volume) == 56, "visual layout");
static_assert(offsetof(block_state_visual_t, solid) == 60, "visual layout");

static_assert(sizeof(block_props_t) == 92, "props size");
static_assert(offsetof(block_props_t, heat_capacity) == 16, "props layout");
static_assert(offsetof(block_props_t, friction) == 44, "props layout");
static_assert(offsetof(block_props_t, restitution) == 52, "props layout");
static_assert(offsetof(block_props_t, porosity) == 64, "props layout");
static_assert(offsetof(block_props_t, luminosity_intensity) == 84, "props layout");
static_assert(offsetof(block_props_t, luminosity_color) == 88, "props layout");
static_assert(offsetof(block_props_t, support_reach) == 90, "props layout");

static_assert(sizeof(block_frozen_t) == 48, "frozen size");
static_assert(offsetof(block_frozen_t, mass) == 4, "frozen layout");
static_assert(offsetof(block_frozen_t, temperature) == 8, "frozen layout");
static_assert(offsetof(block_frozen_t, pressure) == 12, "frozen layout");
static_assert(offsetof(block_frozen_t, charge) == 16, "frozen layout");
static_assert(offsetof(block_frozen_t, phase) == 20, "frozen layout");
static_assert(offsetof(block_frozen_t, velocity) == 24, "frozen layout");
static_assert(offsetof(block_frozen_t, acceleration) == 36, "frozen layout");

static_assert(sizeof(block_generation_t) == 56, "generation size");
static_assert(offsetof(block_generation_t, temperature) == 4, "generation layout");
static_assert(offsetof(block_generation_t, humidity) == 12, "generation layout");
static_assert(offsetof(block_generation_t, continentalness) == 20, "generation layout");
static_assert(offsetof(block_generation_t, depth) == 28, "generation layout");
static_assert(offsetof(block_generation_t, weight) == 36, "generation layout");
static_assert(offsetof(block_generation_t, climates) == 40, "generation layout");
static_assert(offsetof(block_generation_t, climate_count) == 48, "generation layout");

static_assert(sizeof(block_fire_t) == 80, "fire size");
static_assert(offsetof(block_fire_t, ignite_temperature) == 4, "fire layout");
static_assert(offsetof(block_fire_t, burn_temperature) == 8, "fire layout");
static_assert(offsetof(block_fire_t, burn_time) == 12, "fire layout");
static_assert(offsetof(block_fire_t, burn_layers) == 16, "fire layout");
static_assert(offsetof(block_fire_t, heat_value) == 20, "fire layout");
static_assert(offsetof(block_fire_t, burn_color) == 24, "fire layout");
static_assert(offsetof(block_fire_t, burn_color_given) == 40, "fire layout");
static_assert(offsetof(block_fire_t, shader) == 48, "fire layout");
static_assert(offsetof(block_fire_t, gas_shader) == 56, "fire layout");
static_assert(offsetof(block_fire_t, oxygen) == 64, "fire layout");
static_assert(offsetof(block_fire_t, spent) == 72, "fire layout");

static_assert(sizeof(block_def_t) == 1560, "block_def_t size");
static_assert(offsetof(block_def_t, id) == 0, "block_def_t layout");
static_assert(offsetof(block_def_t, asset_key) == 8, "block_def_t layout");
static_assert(offsetof(block_def_t, kind) == 16, "block_def_t layout");
static_assert(offsetof(block_def_t, model) == 24, "block_def_t layout");
static_assert(offsetof(block_def_t, texture) == 32, "block_def_t layout");
static_assert(offsetof(block_def_t, state_solid) == 40, "block_def_t layout");
static_assert(offsetof(block_def_t, state_liquid) == 104, "block_def_t layout");
static_assert(offsetof(block_def_t, state_gas) == 168, "block_def_t layout");
static_assert(offsetof(block_def_t, state_fire) == 232, "block_def_t layout");
static_assert(offsetof(block_def_t, status_models) == 296, "block_def_t layout");
static_assert(offsetof(block_def_t, status_model_count) == 360, "block_def_t layout");
static_assert(offsetof(block_def_t, material) == 368, "block_def_t layout");
static_assert(offsetof(block_def_t, materials_tag) == 376, "block_def_t layout");
static_assert(offsetof(block_def_t, template_name) == 384, "block_def_t layout");
static_assert(offsetof(block_def_t, name_format) == 392, "block_def_t layout");
static_assert(offsetof(block_def_t, short_name) == 400, "block_def_t layout");
static_assert(offsetof(block_def_t, shapes) == 408, "block_def_t layout");
static_assert(offsetof(block_def_t, shape_count) == 416, "block_def_t layout");
static_assert(offsetof(block_def_t, tags) == 424, "block_def_t layout");
static_assert(offsetof(block_def_t, tag_count) == 432, "block_def_t layout");
static_assert(offsetof(block_def_t, no_collision) == 433, "block_def_t layout");
static_assert(offsetof(block_def_t, climbable) == 434, "block_def_t layout");
static_assert(offsetof(block_def_t, allow_shaped) == 435, "block_def_t layout");
static_assert(offsetof(block_def_t, solid) == 436, "block_def_t layout");
static_assert(offsetof(block_def_t, tints) == 440, "block_def_t layout");
static_assert(offsetof(block_def_t, tint_count) == 472, "block_def_t layout");
static_assert(offsetof(block_def_t, dye_color) == 474, "block_def_t layout");
static_assert(offsetof(block_def_t, dye_name) == 480, "block_def_t layout");
static_assert(offsetof(block_def_t, tint_index) == 488, "block_def_t layout");
static_assert(offsetof(block_def_t, item) == 489, "block_def_t layout");
static_assert(offsetof(block_def_t, has_properties) == 490, "block_def_t layout");
static_assert(offsetof(block_def_t, props) == 492, "block_def_t layout");
static_assert(offsetof(block_def_t, frozen) == 584, "block_def_t layout");
static_assert(offsetof(block_def_t, fertility) == 632, "block_def_t layout");
static_assert(offsetof(block_def_t, melting_point) == 636, "block_def_t layout");
static_assert(offsetof(block_def_t, boiling_point) == 640, "block_def_t layout");
static_assert(offsetof(block_def_t, pollution_multiplier) == 644, "block_def_t layout");
static_assert(offsetof(block_def_t, transparency) == 648, "block_def_t layout");
static_assert(offsetof(block_def_t, generation) == 664, "block_def_t layout");
static_assert(offsetof(block_def_t, fire) == 720, "block_def_t layout");
static_assert(offsetof(block_def_t, sounds) == 800, "block_def_t layout");
static_assert(offsetof(block_def_t, loops) == 928, "block_def_t layout");
static_assert(offsetof(block_def_t, block_entity) == 944, "block_def_t layout");
static_assert(offsetof(block_def_t, block_entity_config) == 952, "block_def_t layout");
static_assert(offsetof(block_def_t, carry) == 960, "block_def_t layout");
static_assert(offsetof(block_def_t, interact_label) == 968, "block_def_t layout");
static_assert(offsetof(block_def_t, interact_icon) == 976, "block_def_t layout");
static_assert(offsetof(block_def_t, placement) == 984, "block_def_t layout");
static_assert(offsetof(block_def_t, placement_flip) == 985, "block_def_t layout");
static_assert(offsetof(block_def_t, snap) == 986, "block_def_t layout");
static_assert(offsetof(block_def_t, scroll) == 988, "block_def_t layout");
static_assert(offsetof(block_def_t, wall) == 992, "block_def_t layout");
static_assert(offsetof(block_def_t, ceiling) == 1000, "block_def_t layout");
static_assert(offsetof(block_def_t, kinetic) == 1008, "block_def_t layout");
static_assert(offsetof(block_def_t, axle) == 1009, "block_def_t layout");
static_assert(offsetof(block_def_t, gear_size) == 1010, "block_def_t layout");
static_assert(offsetof(block_def_t, teeth) == 1011, "block_def_t layout");
static_assert(offsetof(block_def_t, source) == 1012, "block_def_t layout");
static_assert(offsetof(block_def_t, torsion) == 1016, "block_def_t layout");
static_assert(offsetof(block_def_t, load) == 1020, "block_def_t layout");
static_assert(offsetof(block_def_t, side) == 1024, "block_def_t layout");
static_assert(offsetof(block_def_t, pipe) == 1028, "block_def_t layout");
static_assert(offsetof(block_def_t, ports) == 1029, "block_def_t layout");
static_assert(offsetof(block_def_t, volume) == 1030, "block_def_t layout");
static_assert(offsetof(block_def_t, conductance) == 1032, "block_def_t layout");
static_assert(offsetof(block_def_t, drive) == 1036, "block_def_t layout");
static_assert(offsetof(block_def_t, drive_from) == 1037, "block_def_t layout");
static_assert(offsetof(block_def_t, drive_to) == 1038, "block_def_t layout");
static_assert(offsetof(block_def_t, valve) == 1039, "block_def_t layout");
static_assert(offsetof(block_def_t, electric) == 1040, "block_def_t layout");

// A new record (zeroed, then filled from the document) that the caller owns,
// or NULL when the document is missing, its root is not an object or memory
// runs out. Bad values log one warning (tag "Blocks") and fall back.
// name must be interned. Runs on any thread; touches only the new record.
block_def_t *blk_def_parse(const char *name, const json_value_t *document);
// Frees the record and everything it owns; the block registry's destructor.
void blk_def_destroy(void *definition);
// Gives the solid, liquid and gas visuals their default shaders where unset.
void blk_shader_defaults_apply(block_def_t *def);
// Fills the whole fire record; NULL or a non-object gives the defaults.
void blk_fire_parse(const json_value_t *fire, block_fire_t *out);
// Sets the pollution multiplier from a "properties" value (1 without one).
void blk_atmosphere_parse(const json_value_t *properties, block_def_t *def);

// "#rgb" (only the first four characters are read) in the 12-bit form; 0 when malformed.
uint16_t color12_parse(const char *text);
// Writes "#rgb" (out holds at least 5 bytes) and returns true; empty text and
// false when the colour is absent.
bool color12_format(uint16_t color, char *out);
