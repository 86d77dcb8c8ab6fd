// World content fixture: the shared blocks, shapes and statuses of world tests.
#include "tests/support/world_content_fixture.h"

#include <cstdio>

#include "content/blocks.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"

// Each ASSERT returns from SetUp on failure, so the pieces after it are then not started.
// config_init takes engine_, which is why the event bus and the command line are stored there
// first.
void world_content_env_t::SetUp() {
    ASSERT_TRUE(intern_init());
    engine_.events = events_init();
    engine_.cmdline = cmdline_init();
    // argv is static, so its strings and pointers outlive this call even if the command line keeps
    // them.
    static const char *argv[] = {"maplorn"};
    ASSERT_TRUE(cmdline_parse(1, argv));
    ASSERT_NE(config_init(&engine_, nullptr), nullptr);
    ASSERT_NE(console_init(), nullptr);
}

// Shuts down in the exact reverse of SetUp, so a piece still finds those started before it.
void world_content_env_t::TearDown() {
    console_shutdown();
    config_shutdown();
    cmdline_shutdown();
    events_shutdown();
    intern_shutdown();
}

// Each entry is one asset file, written to rel below the temporary folder. The path decides the id
// that start looks up: "base/blocks/stone.json" becomes "base:stone", while
// "base/shapes/slab.json" becomes "base:shapes/slab". The shape volumes agree with their collision
// boxes: the slab is 1 * 0.5 * 1 = 0.5, and the stairs add a 1 * 0.5 * 0.5 box for 0.75. A block
// added here also needs a field in the ids and a row in start if tests are to use it.
static const struct {
    const char *rel;
    const char *text;
} k_world_assets[] = {
    {"base/shapes/slab.json", R"({"volume": 0.5, "placement": "axis",
        "collision": [{"min": [0, 0, 0], "max": [1, 0.5, 1]}]})"},
    {"base/shapes/stairs.json", R"({"volume": 0.75, "placement": "yaw",
        "collision": [{"min": [0, 0, 0], "max": [1, 0.5, 1]}, {"min": [0, 0.5, 0.5], "max": [1, 1, 1]}]})"},
    {"base/blocks/stone.json", R"({"allow_shaped": true, "shapes": ["base:shapes/slab", "base:shapes/stairs"],
        "properties": {"density": {"solid": 2600, "liquid": 2500}, "heat_capacity": 790,
        "thermal_conductivity": 2.5, "latent_heat": 400000, "emissivity": 0.9, "strength": 100000000,
        "porosity": 0.01, "support_reach": 6, "melting_point": 1473, "boiling_point": 2773}})"},
    {"base/blocks/sand.json", R"({"properties": {"density": {"solid": 1600}, "heat_capacity": 830,
        "thermal_conductivity": 0.3, "porosity": 0.4, "support_reach": 0, "melting_point": 1973}})"},
    {"base/blocks/dirt.json", R"({"properties": {"density": {"solid": 1300}, "heat_capacity": 800,
        "thermal_conductivity": 0.5, "strength": 50000, "porosity": 0.5, "support_reach": 1}})"},
    {"base/blocks/water.json", R"({"states": {"solid": {"name": "base:blocks.ice"}, "liquid": {"solid": false},
        "gas": {"name": "base:blocks.steam", "solid": false}},
        "properties": {"density": {"solid": 917, "liquid": 1000, "gas": 0.6}, "heat_capacity": 4186,
        "thermal_conductivity": 0.6, "viscosity": 0.001, "latent_heat": 334000,
        "latent_heat_vaporization": 2257000, "melting_point": 273.15, "boiling_point": 373.15}})"},
    {"base/blocks/air.json", R"({"collision": false, "solid": false, "item": false,
        "states": {"gas": {"solid": false}},
        "properties": {"density": {"gas": 1.204, "liquid": 870}, "heat_capacity": 1005,
        "thermal_conductivity": 0.026, "viscosity": 1.81e-05, "melting_point": 60, "boiling_point": 79},
        "fire": {"oxidiser": {"oxygen": 0.21, "spent": "base:flue_gas"}}})"},
    {"base/blocks/flue_gas.json", R"({"collision": false, "solid": false, "item": false,
        "properties": {"density": {"gas": 1.3}, "heat_capacity": 1000, "boiling_point": 60}})"},
    {"base/blocks/wood.json", R"({"placement": "axis",
        "properties": {"density": {"solid": 700}, "heat_capacity": 1700, "thermal_conductivity": 0.15,
        "strength": 40000000, "porosity": 0.3, "support_reach": 4},
        "fire": {"ignite_temperature_k": 573, "burn_temperature_k": 1100, "burn_time_ticks": 1200,
        "burn_layers": 4, "heat_value_mj_kg": 16}})"},
    {"base/blocks/fern.json", R"({"kind": "modeled", "collision": false, "solid": false,
        "properties": {"density": {"solid": 300}}})"},
    {"base/blocks/lamp.json", R"({"kind": "modeled", "placement": "face",
        "properties": {"density": {"solid": 2000}, "luminosity_intensity": 15}})"},
    {"base/tags/blocks/floodable.json", R"({"values": ["base:fern"]})"},
    {"base/tags/blocks/feeds_fire.json", R"({"values": ["base:air"]})"},
    {"base/tags/blocks/can_burn.json", R"({"values": ["base:wood", "base:fern"]})"},
    {"base/tags/blocks/can_get_wet.json", R"({"values": ["base:dirt", "base:sand"]})"},
    {"base/tags/blocks/evaporates.json", R"({"values": ["base:water"]})"},
    {"base/statuses/burning.json", R"({"carry": "matter", "merge": "max"})"},
    {"base/statuses/flame.json", R"({"carry": "none", "merge": "max"})"},
    {"base/statuses/smoke.json", R"({"carry": "none", "merge": "max"})"},
    {"base/statuses/wet.json", R"({"carry": "matter", "merge": "mean"})"},
    {"base/statuses/frozen.json", R"({"carry": "none", "merge": "key"})"},
    {"base/statuses/cracked.json", R"({"carry": "matter", "merge": "max", "bind_ref": true})"},
    {"base/statuses/fuel_left.json", R"({"carry": "matter", "merge": "min"})"},
};

// Only writes the files; nothing is loaded until start. A test can therefore add assets or replace
// one of these between construction and start, since writing to an existing path truncates the old
// file.
world_content_t::world_content_t() {
    for (const auto &asset : k_world_assets) dir.write(asset.rel, asset.text);
}

// Runs before the members are destroyed, so the content is stopped while its asset folder still
// exists.
world_content_t::~world_content_t() { stop(); }

// Replaces the water file on disk and nothing more; content already loaded keeps its values until
// something loads the folder again.
void world_content_t::write_water(double latent, double latent_vaporization, double melting, double boiling) {
    char text[512];
    // %.9g keeps nine significant digits without trailing zeros, so 273.15 is written as 273.15.
    // snprintf stays within the 512 bytes by cutting longer text short, which would leave broken
    // JSON, so a longer template needs a larger buffer.
    snprintf(text, sizeof text,
             R"({"states": {"solid": {"name": "base:blocks.ice"}, "liquid": {"solid": false},
                 "gas": {"name": "base:blocks.steam", "solid": false}},
                 "properties": {"density": {"solid": 917, "liquid": 1000, "gas": 0.6}, "heat_capacity": 4186,
                 "latent_heat": %.9g, "latent_heat_vaporization": %.9g, "melting_point": %.9g,
                 "boiling_point": %.9g}})",
             latent, latent_vaporization, melting, boiling);
    write("base/blocks/water.json", text);
}

// Brings up assets, then locale, then registries, and only then asks for ids. The ASSERT macros
// return from this function alone, so a caller that must not go on after a failure has to check
// for it.
void world_content_t::start() {
    ASSERT_FALSE(started_);
    ASSERT_NE(assets_init(), nullptr);
    assets_folder_load(dir.path().c_str());
    events_flush();
    ASSERT_NE(locale_init(), nullptr);
    ASSERT_NE(registries_init(), nullptr);
    // Set before the id lookups below, so that when one of them fails stop still shuts down the
    // three parts that are already running.
    started_ = true;
    events_flush();
    // Zero is the void block's id and also what the checks below treat as a missing block.
    ids.void_block = 0;
    // Each row pairs a field of ids with its block name, so the loop can fill the field and name
    // the block that did not load.
    struct {
        uint16_t *id;
        const char *name;
    } blocks[] = {{&ids.stone, "base:stone"}, {&ids.sand, "base:sand"},   {&ids.dirt, "base:dirt"},
                  {&ids.water, "base:water"}, {&ids.air, "base:air"},     {&ids.flue_gas, "base:flue_gas"},
                  {&ids.wood, "base:wood"},   {&ids.fern, "base:fern"},   {&ids.lamp, "base:lamp"}};
    for (const auto &b : blocks) {
        *b.id = blocks_id_get(b.name);
        ASSERT_NE(*b.id, 0) << b.name << " did not load";
    }
    // Shape ids are 32-bit, unlike block ids, and here too zero counts as not loaded.
    ids.slab = shapes_id_get("base:shapes/slab");
    ids.stairs = shapes_id_get("base:shapes/stairs");
    ASSERT_NE(ids.slab, 0u);
    ASSERT_NE(ids.stairs, 0u);
    // Statuses are fetched through one getter each instead of by name; the loop after them rejects
    // a zero from any of the seven.
    ids.burning = status_burning_id();
    ids.flame = status_flame_id();
    ids.smoke = status_smoke_id();
    ids.wet = status_wet_id();
    ids.frozen = status_frozen_id();
    ids.cracked = status_cracked_id();
    ids.fuel_left = status_fuel_left_id();
    for (uint16_t id : {ids.burning, ids.flame, ids.smoke, ids.wet, ids.frozen, ids.cracked, ids.fuel_left})
        ASSERT_NE(id, 0) << "a base status did not load";
}

void world_content_t::stop() {
    // Makes a repeated call do nothing. The destructor calls stop as well, so after a test's
    // TearDown it runs a second time.
    if (!started_) return;
    started_ = false;
    // The reverse of start: registries first, then the locale, and the asset store last.
    registries_shutdown(registries_instance_get());
    locale_shutdown(locale_instance_get());
    assets_shutdown(assets_get());
    events_flush();
}
