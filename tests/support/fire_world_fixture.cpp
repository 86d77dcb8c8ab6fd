// Fire world fixture: fuels, killers, actions and statuses over the world content.
#include "tests/support/fire_world_fixture.h"

#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"

// Adds a set of blocks, tags, actions and statuses to the world content and prepares one chunk
// with a medium-filled corner, so that fire, mixing and status rules run on known numbers. SetUp
// writes the files below, lets the base class load them, resolves their names into f and only then
// creates the store. Tests write through cell, strata, gas and fill, and read back through the
// status and gas helpers. record collects change callbacks into changes when the fixture itself is
// passed as the user pointer.
static const struct {
    const char *rel;
    const char *text;
} k_fire_assets[] = {
    {"base/blocks/loam.json", R"({"allow_shaped": true, "shapes": ["base:shapes/slab"],
        "properties": {"density": {"solid": 1400}, "heat_capacity": 800}})"},
    {"base/blocks/chair.json", R"({"kind": "modeled", "placement": "yaw", "properties": {"density": {"solid": 500}}})"},
    {"base/blocks/straw.json", R"({"properties": {"density": {"solid": 100}, "heat_capacity": 1500},
        "fire": {"ignite_temperature_k": 500, "burn_temperature_k": 900, "burn_time_ticks": 100,
        "heat_value_mj_kg": 14}})"},
    {"base/blocks/log.json", R"({"kind": "modeled", "properties": {"density": {"solid": 600}, "heat_capacity": 1700},
        "fire": {"ignite_temperature_k": 600, "burn_temperature_k": 1000, "burn_time_ticks": 200,
        "burn_layers": 3, "heat_value_mj_kg": 16}})"},
    {"base/blocks/methane.json", R"({"collision": false, "solid": false, "item": false,
        "properties": {"density": {"gas": 0.66, "liquid": 420}, "heat_capacity": 2200, "melting_point": 90,
        "boiling_point": 111},
        "fire": {"ignite_temperature_k": 850, "burn_temperature_k": 2000, "burn_time_ticks": 20,
        "heat_value_mj_kg": 50}})"},
    {"base/blocks/halon.json", R"({"collision": false, "solid": false, "item": false,
        "properties": {"density": {"gas": 6.0, "liquid": 1500}, "heat_capacity": 500, "boiling_point": 215}})"},
    {"base/blocks/oxygen.json", R"({"collision": false, "solid": false, "item": false,
        "properties": {"density": {"gas": 1.43, "liquid": 1141}, "heat_capacity": 918, "melting_point": 54,
        "boiling_point": 90}, "fire": {"oxidiser": {"oxygen": 1.0, "spent": "base:flue_gas"}}})"},
    {"base/blocks/ash.json", R"({"properties": {"density": {"solid": 500}, "heat_capacity": 800}})"},
    {"base/blocks/soot.json", R"({"collision": false, "solid": false, "item": false,
        "properties": {"density": {"gas": 1.5, "liquid": 1200}, "heat_capacity": 1000, "boiling_point": 150}})"},
    {"base/blocks/frost.json", R"({"properties": {"density": {"solid": 900}, "heat_capacity": 2000,
        "melting_point": 273}})"},
    {"base/blocks/melt.json", R"({"properties": {"density": {"liquid": 1000, "gas": 0.6}, "heat_capacity": 4000,
        "melting_point": 273, "boiling_point": 373}})"},
    {"base/blocks/vapour.json", R"({"properties": {"density": {"gas": 0.6, "liquid": 1000}, "heat_capacity": 2000,
        "boiling_point": 200}})"},
    {"base/blocks/acid.json", R"({"properties": {"density": {"liquid": 1200}, "heat_capacity": 3000,
        "melting_point": 250, "boiling_point": 400}})"},
    {"base/blocks/lye.json", R"({"properties": {"density": {"liquid": 1100}, "heat_capacity": 3000,
        "melting_point": 250, "boiling_point": 400}})"},
    {"base/blocks/brine.json", R"({"properties": {"density": {"liquid": 1300}, "heat_capacity": 3000,
        "melting_point": 250, "boiling_point": 400}})"},
    {"base/blocks/wax.json", R"({"properties": {"density": {"solid": 900, "liquid": 800}, "heat_capacity": 2500,
        "melting_point": 330, "boiling_point": 650},
        "fire": {"ignite_temperature_k": 500, "burn_temperature_k": 1200, "burn_time_ticks": 400,
        "heat_value_mj_kg": 40}})"},
    {"base/tags/blocks/can_burn.json", R"({"values": ["base:wood", "base:fern", "base:log", "base:methane",
        "base:wax"]})"},
    {"base/tags/blocks/instant_burn.json", R"({"values": ["base:straw"]})"},
    {"base/tags/blocks/kills_fire.json", R"({"values": ["base:halon"]})"},
    {"base/tags/blocks/feeds_fire.json", R"({"values": ["base:air", "base:oxygen"]})"},
    {"base/tags/blocks/wetting.json", R"({"values": ["base:water"]})"},
    {"base/tags/blocks/can_get_wet.json", R"({"values": ["base:dirt", "base:sand", "base:loam"]})"},
    {"base/tags/blocks/mossy.json", R"({"values": ["base:dirt"]})"},
    {"base/actions/burning/wood.json", R"({"action_type": "x", "target": {"block": "base:wood"},
        "results": [{"block": "base:ash"}, {"block": "base:soot"},
        {"item": "base:charcoal", "count": 2, "max_per_cell": 3}]})"},
    {"base/actions/burning/log.json", R"({"action_type": "x", "target": {"block": "base:log"},
        "results": [{"block": "base:soot", "count": 3}]})"},
    {"base/actions/melting/frost.json", R"({"action_type": "x", "target": {"block": "base:frost"},
        "results": [{"block": "base:melt"}]})"},
    {"base/actions/evaporating/melt.json", R"({"action_type": "x", "target": {"block": "base:melt"},
        "results": [{"block": "base:vapour"}]})"},
    {"base/actions/mixing/acid_lye.json", R"({"action_type": "x",
        "targets": [{"block": "base:acid"}, {"block": "base:lye"}], "results": [{"block": "base:brine", "count": 2}]})"},
    {"base/actions/mixing/acid_water.json", R"({"action_type": "x",
        "targets": [{"block": "base:acid"}, {"block": "base:water"}], "chance": 0.5,
        "results": [{"block": "base:brine"}, {"modify": "heat", "mj": 100, "max_k": 330}]})"},
    {"base/actions/using/poke.json", R"({"action_type": "x", "target": {"block": "base:log"}, "consume": false,
        "results": [{"modify": "ignite"}, {"modify": "status", "status": "base:glow", "value": 5},
        {"modify": "rotate"}]})"},
    {"base/actions/using/douse.json", R"({"action_type": "x", "target": {"block": "base:log"}, "consume": false,
        "results": [{"modify": "extinguish"}, {"modify": "clear_status", "status": "base:glow"}]})"},
    {"base/actions/using/char_wood.json", R"({"action_type": "x", "target": {"block": "base:wood"},
        "results": [{"block": "base:ash"}, {"block": "base:soot"}, {"modify": "heat", "mj": 2}]})"},
    {"base/statuses/char.json", R"({"carry": "matter", "merge": "max"})"},
    {"base/statuses/glow.json", R"({"carry": "none", "merge": "max"})"},
    {"base/statuses/moss.json", R"({"carry": "matter", "merge": "max", "requires": "#base:mossy"})"},
};

void fire_world_test_t::SetUp()
{
    // Rows refer to one another by name, as burning base:log yields base:soot, so the whole table
    // is written before the base SetUp loads the content; a file written later would have no id to
    // look up below.
    for (const auto &a : k_fire_assets)
        content.write(a.rel, a.text);
    world_content_test_t::SetUp();
    blocks_sim_flags_rebuild();
    // Pairs each block field of f with its name. A new block field needs a row here too, or it
    // stays at the 0 that f starts with and the check below never notices.
    struct {
        uint16_t *id;
        const char *name;
    } blocks[] = {{&f.loam, "base:loam"},     {&f.chair, "base:chair"},   {&f.straw, "base:straw"},
                  {&f.log, "base:log"},       {&f.methane, "base:methane"}, {&f.halon, "base:halon"},
                  {&f.ash, "base:ash"},       {&f.soot, "base:soot"},     {&f.oxygen, "base:oxygen"},
                  {&f.frost, "base:frost"},   {&f.melt, "base:melt"},     {&f.vapour, "base:vapour"},
                  {&f.acid, "base:acid"},     {&f.lye, "base:lye"},       {&f.brine, "base:brine"},
                  {&f.wax, "base:wax"}};
    for (const auto &b : blocks) {
        *b.id = blocks_id_get(b.name);
        // Id 0 means the name was not found, so a mistake in an asset stops the test here, with
        // the block's name, and not later as an odd simulation result.
        ASSERT_NE(*b.id, 0) << b.name << " did not load";
    }
    f.char_status = status_id_find("base:char");
    f.glow_status = status_id_find("base:glow");
    f.moss_status = status_id_find("base:moss");
    // Status ids follow the same rule: 0 is a failed lookup.
    ASSERT_TRUE(f.char_status && f.glow_status && f.moss_status);
    store = chunk_store_create();
    ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
    physics_params_from_dimension(nullptr, &params);
    // The medium has to be set after the defaults are filled in, which could overwrite it, and
    // before phys_empty_state derives the empty cell's word from params.
    params.medium = content.ids.air;
    // A medium world's empty cells hold the medium block.
    uint64_t empty = phys_empty_state(&params);
    // Covers only the 16 x 16 x 16 corner, 4096 cells; the rest of the chunk stays as chunk_create
    // left it. A test that relies on air around its blocks has to keep within 0..15 on each axis
    // or fill more cells itself.
    for (int32_t y = 0; y < 16; y++)
        for (int32_t z = 0; z < 16; z++)
            for (int32_t x = 0; x < 16; x++)
                ASSERT_TRUE(chunk_store_block_set(store, x, y, z, empty));
}

void fire_world_test_t::TearDown()
{
    chunk_store_destroy(store);
    world_content_test_t::TearDown();
}

// Writes the block word alone; layers and gas are set by separate calls to strata and gas. The
// parameters come in a different order than block_word_make takes them: phase and top are first
// here and last there. The default top of 0 is the value edit_world_test_t::put stores for a run
// that reaches 256.
void fire_world_test_t::cell(int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t phase, uint16_t top,
                             uint8_t shape, uint8_t orientation)
{
    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(id, shape, orientation, phase, top)));
}

// Tops are edges measured from the cell's floor, not thicknesses: over a block word with top 100,
// a layer 80 thick has top 180.
void fire_world_test_t::strata(int32_t x, int32_t y, int32_t z, std::vector<chunk_stratum_t> runs)
{
    ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, runs.data(), (uint32_t)runs.size()));
}

void fire_world_test_t::gas(int32_t x, int32_t y, int32_t z, std::vector<cell_gas_species_t> species)
{
    ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, species.data(), (uint32_t)species.size()));
}

// Both corners are included, so 0..2 on each axis writes 27 cells, and a box whose end lies below
// its start writes none. Each cell gets the defaults of cell: phase, top, shape and orientation 0.
void fire_world_test_t::fill(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, uint16_t id)
{
    for (int32_t y = y0; y <= y1; y++)
        for (int32_t z = z0; z <= z1; z++)
            for (int32_t x = x0; x <= x1; x++)
                cell(x, y, z, id);
}

// The lookup's result is ignored and e starts zeroed, so a 0 does not tell a missing status from
// one stored with value 0; has_status does.
float fire_world_test_t::status_value(int32_t x, int32_t y, int32_t z, uint16_t status)
{
    status_entry_t e{};
    chunk_store_status_get(store, x, y, z, status, &e);
    return e.value;
}

// Reads the entry's block in the same way as status_value, with the same ambiguity at 0.
uint16_t fire_world_test_t::status_block(int32_t x, int32_t y, int32_t z, uint16_t status)
{
    status_entry_t e{};
    chunk_store_status_get(store, x, y, z, status, &e);
    return e.block;
}

bool fire_world_test_t::has_status(int32_t x, int32_t y, int32_t z, uint16_t status)
{
    // Passes no entry to fill, as only the presence of the status matters.
    return chunk_store_status_get(store, x, y, z, status, nullptr);
}

// Returns 0 both for a cell without a gas record and for a record that lacks the species. With
// methane at 40 and oxygen at 10, asking for oxygen gives 10 and asking for soot gives 0.
uint32_t fire_world_test_t::gas_units(int32_t x, int32_t y, int32_t z, uint16_t species)
{
    cell_gas_t g{};
    if (!chunk_store_gas_get(store, x, y, z, &g))
        return 0;
    for (uint32_t i = 0; i < g.count; i++)
        if (g.species[i].block == species)
            return g.species[i].amount;
    return 0;
}

// Static, so that it can serve as a plain callback; user must point to the fixture, as the cast is
// unchecked. Entries are kept in call order without delta, and the fixture's helpers never clear
// changes, so a test that compares two steps has to clear it in between.
void fire_world_test_t::record(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float delta, uint32_t kind)
{
    (void)delta;
    static_cast<fire_world_test_t *>(user)->changes.push_back(fire_change_t{x, y, z, word, kind});
}
