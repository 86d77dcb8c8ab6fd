/*
 * Tests the block registry against small asset trees written to a temporary folder: JSON block
 * files and tag files go in, then ids, definitions, flags and captured warnings are checked. A
 * program-wide environment holds the intern arena and the event bus, while the asset system and
 * the registry are set up and torn down around each test. A test first writes its extra files,
 * then calls start(), which loads the folder and starts the registry; later edits take effect
 * through reload(). Ids and definition pointers taken before a reload are compared with those
 * after it, to pin down what a rescan may change.
 */
#include "content/blocks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "tests/support/log_capture.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The intern arena and the event bus live for the whole test program. The
// logger is never started: logged lines are read from its pre-start buffer.
class blocks_environment_t : public testing::Environment {
public:
    // The ASSERT stops the setup at the first failure, so the bus is not started without the
    // intern arena. TearDown goes in the reverse order.
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
    }
    void TearDown() override
    {
        events_shutdown();
        intern_shutdown();
    }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may free it; the variable exists to make
// the call happen.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new blocks_environment_t);

// Content shared by most tests: plain blocks, a template over a tag, and the
// simulation tags.
void _write_content(const temp_dir_t &dir)
{
    dir.write("ns/blocks/stone.json", "{\"tint_index\": 4, \"tags\": [\"x\"]}");
    dir.write("ns/blocks/sub/dirt.json", "{\"solid\": false}");
    // The one material with a full set of values. Variants built on it show which keys are passed
    // on and which are not, so changing a number here changes the expectations in the inheritance
    // test.
    dir.write("ns/blocks/oak.json",
              "{\"texture\": \"ns:oak\", \"tints\": [\"#123456\", \"#654321\"], \"tint_index\": 2,"
              " \"dye\": {\"color\": \"#a52\", \"name\": \"ns:brown\"}, \"fire\": {\"burn_layers\": 3},"
              " \"properties\": {\"density\": {\"solid\": 700}, \"heat_capacity\": 1700, \"friction\": 0.8,"
              " \"melting_point\": 500, \"boiling_point\": 900, \"transparency\": {\"solid\": 0.2, \"gas\": 0.7},"
              " \"fertility\": 3, \"pollution_multiplier\": 4}, \"frozen_dynamics\": {\"mass\": 1}}");
    dir.write("ns/blocks/birch.json", "{\"texture\": \"ns:birch\"}");
    dir.write("ns/blocks/straw.json", "{}");
    dir.write("ns/blocks/planks.json",
              "{\"variants\": {\"materials\": \"#ns:woods\"}, \"model\": \"ns:models/planks\", \"kind\": \"modeled\"}");
    // The tag is named without the leading '#' that planks uses, and still expands: the tests look
    // up ns:beams/ns.oak. The lone density and the empty tints list are there to override the
    // material.
    dir.write("ns/blocks/beams.json",
              "{\"variants\": {\"materials\": \"ns:woods\"}, \"properties\": {\"density\": 5}, \"tint_index\": 9,"
              " \"tints\": []}");
    // No file defines ns:ghost. It stands between two real blocks so that expansion has to warn,
    // skip it and carry on to ns:birch.
    dir.write("ns/tags/blocks/woods.json", "{\"values\": [\"ns:oak\", \"ns:ghost\", \"ns:birch\"]}");
    // Lists both the template and its oak variant, so that variant gets the tag by two routes and
    // must still report it once.
    dir.write("base/tags/blocks/can_burn.json", "{\"values\": [\"ns:planks\", \"ns:planks/ns.oak\"]}");
    // ns:straw is in no can_burn list, so a CAN_BURN flag on it can come only from this tag.
    dir.write("base/tags/blocks/instant_burn.json", "{\"values\": [\"ns:straw\"]}");
    // A tag made of another tag; ns:oak becomes floodable only if the nested reference is
    // resolved.
    dir.write("base/tags/blocks/floodable.json", "{\"values\": [\"#ns:woods\"]}");
    dir.write("base/tags/blocks/replaceable.json", "{\"values\": [\"ns:straw\"]}");
    dir.write("ns/tags/blocks/special.json", "{\"values\": [\"ns:planks/ns.oak\"]}");
    dir.write("ns/tags/blocks/wooden.json", "{\"values\": [\"ns:planks\"]}");
}

// Fixture that gives each test its own asset system, folder and registry. SetUp writes the shared
// content but does not start the registry, which leaves a test free to add files before it calls
// start().
class BlockRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        _write_content(dir_);
    }

    // Takes things down from the user to the used: the registry first, then the registry set it
    // was started on, then the assets. The bus outlives the test, so the last flush keeps queued
    // events from running into the next one.
    void TearDown() override
    {
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(assets_get());
        events_flush();
    }

    // Loads the folder and starts the registry; returns what was logged.
    std::string start()
    {
        // Capturing begins before the load so that warnings from both the load and the registry
        // start are in the returned text. The checks below are EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        log_held_capture_t capture;
        EXPECT_TRUE(assets_folder_load(dir_.path().c_str()));
        // Delivers the events of the load before the registry starts, so init does not begin with
        // them still pending.
        events_flush();
        EXPECT_TRUE(block_registry_init(registry_set_fixture()));
        events_flush();
        return capture.take();
    }

    // Reloads every asset folder and waits for the registry's rescan.
    std::string reload()
    {
        log_held_capture_t capture;
        assets_reload();
        events_flush();
        return capture.take();
    }

    // A member, so the folder exists before SetUp and is removed only after TearDown has shut down
    // the assets that were loaded from it.
    temp_dir_t dir_;
};

TEST_F(BlockRegistry, VoidIsPinnedToIndexZero)
{
    start();
    const block_def_t *none = blocks_def_by_id(0);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none->id, "base:void");
    EXPECT_EQ(none->kind, (uint32_t)BLOCK_KIND_VOID);
    EXPECT_EQ(none->has_properties, 1);
    EXPECT_FLOAT_EQ(none->pollution_multiplier, 1.0f);
    EXPECT_EQ(none->item, 0);
    EXPECT_EQ(none->tint_index, 0);
    EXPECT_STREQ(none->state_liquid.shader, "base:shaders/liquid");
    EXPECT_STREQ(none->state_gas.submerged, "base:shaders/submerged_gas");
    EXPECT_EQ(none->fire.burns, 0);
    EXPECT_FLOAT_EQ(none->fire.burn_temperature, 700.0f);
    for (uint8_t phase = 0; phase < 3; phase++)
        EXPECT_FALSE(blocks_def_state_solid(none, phase)) << (int)phase;

    // An unknown name gives index 0, and so the void definition rather than null. Callers cannot
    // detect a missing block by a null check on blocks_def_get.
    EXPECT_EQ(blocks_id_get("ns:nothing"), 0);
    EXPECT_EQ(blocks_def_get("ns:nothing"), none);
    EXPECT_EQ(blocks_id_get("base:void"), 0);
    // Only blocks_id_find tells "base:void" (index 0) from an unknown name.
    uint16_t found = 77;
    EXPECT_TRUE(blocks_id_find("base:void", &found));
    EXPECT_EQ(found, 0);
    // 77 is a marker: it must survive a failed lookup, which shows that the output is written only
    // on success.
    found = 77;
    EXPECT_FALSE(blocks_id_find("ns:nothing", &found));
    EXPECT_EQ(found, 77);
    EXPECT_FALSE(blocks_id_find(nullptr, &found));
    uint16_t ids[4];
    // The void block has a valid name and id, yet expands to no ids at all.
    EXPECT_EQ(blocks_id_expand("base:void", ids, 4), 0u);
    EXPECT_TRUE(blocks_def_replaceable(0));
}

TEST_F(BlockRegistry, BlocksAreNamedByNamespaceAndFileName)
{
    start();
    uint16_t stone = blocks_id_get("ns:stone");
    uint16_t dirt = blocks_id_get("ns:dirt");
    ASSERT_NE(stone, 0);
    ASSERT_NE(dirt, 0);
    EXPECT_EQ(blocks_id_get("ns:sub/dirt"), 0); // folders are not part of the name
    const block_def_t *def = blocks_def_by_id(dirt);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->id, "ns:dirt");
    EXPECT_STREQ(def->asset_key, "ns:blocks/sub/dirt");
    EXPECT_EQ(def->solid, 0);
    EXPECT_EQ(blocks_def_get("ns:dirt"), def);
    EXPECT_STREQ(blocks_asset_key_get("ns:dirt"), "ns:blocks/sub/dirt");
    EXPECT_EQ(blocks_asset_key_get("ns:nothing"), nullptr);
    // Lookup by number differs from lookup by name: an id with no block gives null, not the void
    // definition.
    EXPECT_EQ(blocks_def_by_id(65535), nullptr);
    uint16_t ids[4];
    ASSERT_EQ(blocks_id_expand("ns:stone", ids, 4), 1u);
    EXPECT_EQ(ids[0], stone);
}

TEST_F(BlockRegistry, SameNameInTwoFoldersWarnsOnceAndLaterWins)
{
    dir_.write("ns/blocks/a/twin.json", "{\"tint_index\": 1}");
    dir_.write("ns/blocks/b/twin.json", "{\"tint_index\": 2}");
    // The message names the losing file first and the winning one second. Here a/twin (tint 1)
    // gives way to b/twin (tint 2).
    const std::string warning = "[W][Blocks] Block 'ns:twin' is defined by both 'ns:blocks/a/twin' and "
                                "'ns:blocks/b/twin' (folders do not namespace)";
    std::string logged = start();
    EXPECT_EQ(count_of(logged, warning), 1u) << logged;
    const block_def_t *def = blocks_def_get("ns:twin");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->tint_index, 2);
    EXPECT_STREQ(def->asset_key, "ns:blocks/b/twin");

    // A rescan meets the same clash again and reports it again, but once per scan and with the
    // files in the same order.
    logged = reload();
    EXPECT_EQ(count_of(logged, "is defined by both"), 1u) << logged;
    EXPECT_EQ(count_of(logged, warning), 1u) << logged;
}

TEST_F(BlockRegistry, TemplatesExpandIntoVariantsPerMaterial)
{
    std::string logged = start();
    uint16_t oak = blocks_id_get("ns:planks/ns.oak");
    uint16_t birch = blocks_id_get("ns:planks/ns.birch");
    ASSERT_NE(oak, 0);
    ASSERT_NE(birch, 0);
    // A template has no id of its own, so its plain name resolves to 0. blocks_template_is tells
    // it apart from an unknown name.
    EXPECT_EQ(blocks_id_get("ns:planks"), 0);
    EXPECT_TRUE(blocks_template_is("ns:planks"));
    EXPECT_FALSE(blocks_template_is("ns:stone"));
    EXPECT_EQ(blocks_variant_get("ns:planks", "ns:oak"), oak);
    // Three ways to miss: a tag member with no block behind it, a namespace with no name, and a
    // name with no namespace. Each gives 0.
    EXPECT_EQ(blocks_variant_get("ns:planks", "ns:ghost"), 0);
    EXPECT_EQ(blocks_variant_get("ns:planks", "ns:"), 0);
    EXPECT_EQ(blocks_variant_get("ns:planks", "oak"), 0);
    EXPECT_STREQ(blocks_asset_key_get("ns:planks"), "ns:blocks/planks");
    EXPECT_STREQ(blocks_asset_key_get("ns:planks/ns.birch"), "ns:blocks/planks");

    uint16_t ids[8];
    ASSERT_EQ(blocks_id_expand("ns:planks", ids, 8), 2u);
    // Ids come back in ascending order, whichever variant was registered first, so the expected
    // order is worked out from the two ids.
    EXPECT_EQ(ids[0], oak < birch ? oak : birch);
    EXPECT_EQ(ids[1], oak < birch ? birch : oak);
    // With room for one id the result is 1, not 2: the return value counts what was written, not
    // how many variants exist.
    EXPECT_EQ(blocks_id_expand("ns:planks", ids, 1), 1u);

    EXPECT_NE(logged.find("[W][Blocks] Block template 'ns:planks': unknown material block 'ns:ghost'"),
              std::string::npos)
        << logged;

    const block_def_t *def = blocks_def_by_id(oak);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->template_name, "ns:planks");
    EXPECT_STREQ(def->material, "ns:oak");
    EXPECT_EQ(def->materials_tag, nullptr);
    EXPECT_STREQ(def->asset_key, "ns:blocks/planks");
    EXPECT_STREQ(def->model, "ns:models/planks");
    EXPECT_EQ(def->kind, (uint32_t)BLOCK_KIND_MODELED);
}

TEST_F(BlockRegistry, VariantsInheritWhatTheTemplateLeavesOut)
{
    start();
    const block_def_t *oak = blocks_def_get("ns:oak");
    const block_def_t *planks = blocks_def_get("ns:planks/ns.oak");
    const block_def_t *beams = blocks_def_get("ns:beams/ns.oak");
    // The ids are checked first because a missing variant would come back as the void definition,
    // and the comparisons below would then be made against the wrong block.
    ASSERT_STREQ(planks->id, "ns:planks/ns.oak");
    ASSERT_STREQ(beams->id, "ns:beams/ns.oak");

    // No "properties" at all: every material value, exactly.
    EXPECT_STREQ(planks->texture, "ns:textures/oak");
    EXPECT_STREQ(planks->state_solid.texture, "ns:textures/oak");
    EXPECT_EQ(planks->tint_count, 2);
    EXPECT_EQ(planks->tints[1], 0x654321u);
    EXPECT_EQ(planks->tint_index, 2);
    EXPECT_EQ(planks->dye_color, oak->dye_color);
    EXPECT_STREQ(planks->dye_name, "ns:brown");
    EXPECT_EQ(planks->fire.burns, 1);
    EXPECT_EQ(planks->fire.burn_layers, 3);
    // A bytewise comparison, any padding included, so it holds only if the material's properties
    // are taken over whole. A field that is added to the struct is covered without a change here.
    EXPECT_EQ(memcmp(&planks->props, &oak->props, sizeof(block_props_t)), 0);
    EXPECT_FLOAT_EQ(planks->props.density, 700.0f);
    EXPECT_FLOAT_EQ(planks->melting_point, 500.0f);
    EXPECT_FLOAT_EQ(planks->boiling_point, 900.0f);
    EXPECT_FLOAT_EQ(planks->transparency[0], 0.2f);
    // The oak file gives transparency for solid (0.2) and gas (0.7) only; 0.3 for liquid is filled
    // in by the registry and reaches the variant with the rest.
    EXPECT_FLOAT_EQ(planks->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(planks->transparency[2], 0.7f);
    EXPECT_EQ(planks->has_properties, 1);
    // Never inherited.
    EXPECT_EQ(planks->fertility, 0.0f);
    // Oak sets fertility 3, pollution multiplier 4 and a frozen mass. The variant shows 0, 1 and
    // an empty mask instead, although the other properties came through.
    EXPECT_FLOAT_EQ(planks->pollution_multiplier, 1.0f);
    EXPECT_EQ(planks->frozen.mask, 0);

    // "properties" holding only "density": the density group is the template's.
    EXPECT_FLOAT_EQ(beams->props.density, 5.0f);
    // Density is inherited as a group or not at all. The template's plain 5 replaces oak's
    // {"solid": 700}, so the per-phase value must be 0 and not a leftover 700, while heat capacity
    // still comes from oak.
    EXPECT_EQ(beams->props.density_solid, 0.0f);
    EXPECT_FLOAT_EQ(beams->props.heat_capacity, 1700.0f);
    EXPECT_FLOAT_EQ(beams->props.friction, 0.8f);
    EXPECT_FLOAT_EQ(beams->melting_point, 500.0f);
    EXPECT_FLOAT_EQ(beams->transparency[2], 0.7f);
    // Keys the template has, even empty, stay the template's.
    EXPECT_EQ(beams->tint_index, 9);
    // An empty list counts as a value: the template's [] gives 0 tints instead of oak's two, just
    // as its index 9 beats oak's 2.
    EXPECT_EQ(beams->tint_count, 0);

    const block_def_t *birch_planks = blocks_def_get("ns:planks/ns.birch");
    EXPECT_STREQ(birch_planks->texture, "ns:textures/birch");
    // Neither ns:birch nor the template has a "properties" key, so the flag stays 0. The oak
    // variant of the same template has it set purely by inheritance.
    EXPECT_EQ(birch_planks->has_properties, 0);
    EXPECT_EQ(birch_planks->fire.burns, 0);
}

TEST_F(BlockRegistry, TemplateOverEmptyTagWarns)
{
    // No file defines ns:clays, so a tag that does not exist is treated as one without members.
    // The block still registers as a template, with nothing to expand to.
    dir_.write("ns/blocks/bricks.json", "{\"variants\": {\"materials\": \"#ns:clays\"}}");
    std::string logged = start();
    EXPECT_NE(logged.find("[W][Blocks] Block template 'ns:bricks' expands over '#ns:clays', which has no members"),
              std::string::npos)
        << logged;
    EXPECT_TRUE(blocks_template_is("ns:bricks"));
    uint16_t ids[4];
    EXPECT_EQ(blocks_id_expand("ns:bricks", ids, 4), 0u);
}

TEST_F(BlockRegistry, SimulationFlagsFollowTagsOfBlockAndTemplate)
{
    start();
    // Starting the registry does not build the flag table; it is marked stale until someone calls
    // the rebuild.
    EXPECT_TRUE(blocks_sim_flags_dirty());
    blocks_sim_flags_rebuild();
    EXPECT_FALSE(blocks_sim_flags_dirty());

    // The file tags straw as instant_burn alone, so the expected pair shows that instant burning
    // implies CAN_BURN.
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("ns:straw")), BLOCK_SIM_CAN_BURN | BLOCK_SIM_INSTANT_BURN);
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("ns:planks/ns.birch")), BLOCK_SIM_CAN_BURN);
    // Tags pass from template to variant, not from material to variant: ns:oak is floodable
    // through ns:woods, but planks made of it are not.
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("ns:planks/ns.oak")), BLOCK_SIM_CAN_BURN);
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("ns:oak")), BLOCK_SIM_FLOODABLE);
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("ns:stone")), 0);
    EXPECT_EQ(blocks_sim_flags(0), 0);
    EXPECT_EQ(blocks_sim_flags(65535), 0);

    EXPECT_TRUE(blocks_def_has_tag(blocks_id_get("ns:planks/ns.birch"), "base:can_burn"));
    EXPECT_FALSE(blocks_def_has_tag(blocks_id_get("ns:stone"), "base:can_burn"));
    EXPECT_TRUE(blocks_def_replaceable(blocks_id_get("ns:straw")));
    EXPECT_FALSE(blocks_def_replaceable(blocks_id_get("ns:stone")));
    EXPECT_FALSE(blocks_def_replaceable(65535));

    // A reload leaves the table stale until the next rebuild.
    dir_.write("base/tags/blocks/instant_burn.json", "{\"values\": []}");
    reload();
    EXPECT_TRUE(blocks_sim_flags_dirty());
    blocks_sim_flags_rebuild();
    // Both flags go, since straw had CAN_BURN only by way of instant_burn.
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("ns:straw")), 0);
}

TEST_F(BlockRegistry, TagsOfVariantListOwnThenTemplateTags)
{
    start();
    const char *tags[8];
    uint32_t count = blocks_tags_get(blocks_id_get("ns:planks/ns.oak"), tags, 8);
    // Own tags are can_burn and special, the template's are can_burn and wooden. Merged in that
    // order with the repeat left out, that makes three.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(tags[0], "base:can_burn");
    EXPECT_STREQ(tags[1], "ns:special");
    EXPECT_STREQ(tags[2], "ns:wooden");
    EXPECT_EQ(blocks_tags_get(blocks_id_get("ns:planks/ns.oak"), tags, 2), 2u);
    count = blocks_tags_get(blocks_id_get("ns:planks/ns.birch"), tags, 8);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(tags[0], "base:can_burn");
    EXPECT_STREQ(tags[1], "ns:wooden");
    EXPECT_EQ(blocks_tags_get(65535, tags, 8), 0u);
}

// A file that exists but is not even JSON keeps its block, definition and id:
// cells in a running world still name it.
TEST_F(BlockRegistry, SyntaxErrorOnReloadKeepsTheBlockAndItsId)
{
    start();
    uint16_t stone = blocks_id_get("ns:stone");
    ASSERT_NE(stone, 0);
    const block_def_t *old_stone = blocks_def_by_id(stone);
    // Three kinds of broken text: an object cut short, an empty file and a trailing comma. Each
    // pass starts from the previous broken file, so the block must survive several failed reloads
    // in a row.
    for (const char *text : {"{\"properties\": ", "", "{\"tint_index\": 6,}"}) {
        SCOPED_TRACE(text);
        dir_.write("ns/blocks/stone.json", text);
        std::string logged = reload();
        EXPECT_EQ(count_of(logged, "[W][Blocks] Failed to parse block definition 'ns:blocks/stone'"), 1u) << logged;
        EXPECT_EQ(logged.find("Dropped 'ns:stone'"), std::string::npos) << logged;
        EXPECT_EQ(blocks_id_get("ns:stone"), stone);
        // The same pointer, not just equal content: the failed parse must not have replaced the
        // definition.
        EXPECT_EQ(blocks_def_by_id(stone), old_stone);
    }
    dir_.write("ns/blocks/stone.json", "{\"tint_index\": 6}");
    reload();
    // Once the file parses again the new values appear under the old id.
    EXPECT_EQ(blocks_id_get("ns:stone"), stone);
    EXPECT_EQ(blocks_def_by_id(stone)->tint_index, 6);
}

// The same for a template: it stays a template and its variants stay with
// their ids and definitions.
TEST_F(BlockRegistry, SyntaxErrorInATemplateKeepsItsVariants)
{
    start();
    uint16_t oak = blocks_id_get("ns:planks/ns.oak");
    uint16_t birch = blocks_id_get("ns:planks/ns.birch");
    ASSERT_NE(oak, 0);
    ASSERT_NE(birch, 0);
    const block_def_t *old_oak = blocks_def_by_id(oak);
    dir_.write("ns/blocks/planks.json", "{\"variants\": ");
    std::string logged = reload();
    EXPECT_EQ(count_of(logged, "[W][Blocks] Failed to parse block definition 'ns:blocks/planks'"), 1u) << logged;
    // The closing quote is left out on purpose, so the search matches the template name and any of
    // its variants.
    EXPECT_EQ(logged.find("Dropped 'ns:planks"), std::string::npos) << logged;
    EXPECT_EQ(blocks_id_get("ns:planks/ns.oak"), oak);
    EXPECT_EQ(blocks_id_get("ns:planks/ns.birch"), birch);
    EXPECT_EQ(blocks_def_by_id(oak), old_oak);
    EXPECT_TRUE(blocks_template_is("ns:planks"));
    EXPECT_EQ(blocks_variant_get("ns:planks", "ns:oak"), oak);

    // Deleting the template drops its variants as before.
    ASSERT_EQ(unlink(dir_.file("ns/blocks/planks.json").c_str()), 0);
    logged = reload();
    EXPECT_EQ(blocks_id_get("ns:planks/ns.oak"), 0);
    EXPECT_FALSE(blocks_template_is("ns:planks"));
    EXPECT_NE(logged.find("Dropped 'ns:planks/ns.oak' from registry type 'block' (asset gone)"), std::string::npos)
        << logged;
}

TEST_F(BlockRegistry, BrokenFileOnReloadKeepsOldDefinition)
{
    start();
    uint16_t stone = blocks_id_get("ns:stone");
    uint16_t dirt = blocks_id_get("ns:dirt");
    const block_def_t *old_stone = blocks_def_by_id(stone);

    // Valid JSON, but not an object. It is handled like a syntax error, and the deletion below
    // goes through the same reload, so keeping one block and dropping another are tested side by
    // side.
    dir_.write("ns/blocks/stone.json", "[\"not\", \"an\", \"object\"]");
    ASSERT_EQ(unlink(dir_.file("ns/blocks/sub/dirt.json").c_str()), 0);
    std::string logged = reload();
    EXPECT_NE(logged.find("[W][Blocks] Failed to parse block definition 'ns:blocks/stone'"), std::string::npos)
        << logged;
    EXPECT_EQ(blocks_id_get("ns:stone"), stone);
    EXPECT_EQ(blocks_def_by_id(stone), old_stone);
    EXPECT_EQ(old_stone->tint_index, 4); // still readable
    EXPECT_EQ(blocks_id_get("ns:dirt"), 0);
    // The dropped id answers null, so cells that still hold it find no definition.
    EXPECT_EQ(blocks_def_by_id(dirt), nullptr);
    EXPECT_NE(logged.find("Dropped 'ns:dirt' from registry type 'block' (asset gone)"), std::string::npos) << logged;

    dir_.write("ns/blocks/sub/dirt.json", "{}");
    dir_.write("ns/blocks/stone.json", "{\"tint_index\": 6}");
    reload();
    // The id stays tied to the name while the file is gone; when ns:dirt returns it gets its old
    // number back.
    EXPECT_EQ(blocks_id_get("ns:dirt"), dirt);
    EXPECT_EQ(blocks_def_by_id(stone)->tint_index, 6);
}

TEST_F(BlockRegistry, BadValuesWarnWithoutStoppingTheLoad)
{
    // One file with many faults, since each must be reported without hiding the next. The gear
    // alone gives two warnings, for a size that is not small or large and for the absent teeth.
    // ns:late shows that other files still load.
    dir_.write("ns/blocks/bad.json",
               "{\"placement\": \"spin\", \"kinetic\": {\"axle\": \"up\", \"side\": \"x\", \"gear\": {\"size\": 1}},"
               " \"pipe\": {\"ports\": [\"up\"], \"drive\": true}, \"block_entity\": {\"slots\": 1},"
               " \"status_models\": {\"t:a\": \"t:m\"}, \"tint_index\": 200}");
    dir_.write("ns/blocks/late.json", "{}");
    std::string logged = start();
    for (const char *text : {
             "Block 'ns:bad': unknown placement mode 'spin'",
             "Block 'ns:bad': unknown kinetic axle 'up' (both/front/back/none)",
             "Block 'ns:bad': unknown kinetic side 'x' (true/through)",
             "Block 'ns:bad': kinetic gear needs \"size\": small/large",
             "Block 'ns:bad': kinetic gear \"teeth\" must be 1..255",
             "Block 'ns:bad': unknown pipe port 'up' (bottom/top/front/back/left/right)",
             "Block 'ns:bad': a pipe drive needs exactly two ports (from, to)",
             "Block 'ns:bad': \"block_entity\" object without a \"type\"",
             "Block 'ns:bad': status_models 't:a' ignored (not a modeled block)",
         })
        EXPECT_NE(logged.find(std::string("[W][Blocks] ") + text), std::string::npos) << text;
    ASSERT_NE(blocks_id_get("ns:bad"), 0);
    // 200 is too large for the index and is limited to 127; the block itself is kept.
    EXPECT_EQ(blocks_def_get("ns:bad")->tint_index, 127);
    EXPECT_NE(blocks_id_get("ns:late"), 0);
}

TEST_F(BlockRegistry, OrientationPackDependsOnKind)
{
    start();
    uint16_t modeled = blocks_id_get("ns:planks/ns.oak");
    uint16_t strata = blocks_id_get("ns:stone");
    // Turns run from 0 to 23, so 30 is packed as turn 0. A modeled block stores the turn as it is,
    // while stone goes through the strata conversion.
    EXPECT_EQ(blocks_orient_pack(modeled, 0, 30), 0);
    EXPECT_EQ(blocks_orient_pack(strata, 0, 30), orient_to_strata(0));
    EXPECT_EQ(blocks_orient_pack(modeled, 0, 17), 17);
    // With 1 as the second argument the same stone block stores the raw turn, so kind alone does
    // not decide the encoding.
    EXPECT_EQ(blocks_orient_pack(strata, 1, 17), 17);
    EXPECT_EQ(blocks_orient_pack(strata, 0, 9), orient_to_strata(9));
    // An id without a block is packed the way stone is.
    EXPECT_EQ(blocks_orient_pack(65535, 0, 9), orient_to_strata(9));
    EXPECT_EQ(blocks_orient_unpack(modeled, 0, 17), 17);
    EXPECT_EQ(blocks_orient_unpack(modeled, 0, 24), 0);
    for (uint8_t turn = 0; turn < 24; turn++) {
        uint8_t code = blocks_orient_pack(strata, 0, turn);
        // For strata the result is compared with orient_from_strata of the code, not with the turn
        // put in. Only the modeled block is required to give back the exact turn, for each of the
        // 24.
        EXPECT_EQ(blocks_orient_unpack(strata, 0, code), orient_from_strata(code)) << (int)turn;
        EXPECT_EQ(blocks_orient_unpack(modeled, 0, blocks_orient_pack(modeled, 0, turn)), turn);
    }
}

TEST_F(BlockRegistry, PhaseVisualLookups)
{
    // The block as a whole is not solid, but its solid phase says otherwise. Liquid has no entry
    // of its own and falls back to the block's value.
    dir_.write("ns/blocks/glass.json", "{\"solid\": false, \"states\": {\"solid\": {\"solid\": true}}}");
    start();
    const block_def_t *glass = blocks_def_get("ns:glass");
    EXPECT_TRUE(blocks_def_state_solid(glass, BLOCK_PHASE_SOLID));
    EXPECT_FALSE(blocks_def_state_solid(glass, BLOCK_PHASE_LIQUID));
    EXPECT_TRUE(blocks_def_state_solid(blocks_def_get("ns:stone"), BLOCK_PHASE_GAS));
    // Without a definition a cell counts as solid, but the visual lookup below gives null. A phase
    // out of range, such as 9, falls back to the solid visual.
    EXPECT_TRUE(blocks_def_state_solid(nullptr, 0));
    EXPECT_EQ(blocks_def_state_visual(glass, 9), &glass->state_solid);
    EXPECT_EQ(blocks_def_state_visual(glass, BLOCK_PHASE_GAS), &glass->state_gas);
    EXPECT_EQ(blocks_def_state_visual(nullptr, 0), nullptr);
    EXPECT_STREQ(blocks_phase_shader_default(1), "base:shaders/liquid");
    EXPECT_STREQ(blocks_phase_shader_default(2), "base:shaders/gas");
    EXPECT_STREQ(blocks_phase_shader_default(200), "base:shaders/solid");
}

TEST_F(BlockRegistry, LookupsAnswerNothingAfterShutdown)
{
    start();
    uint16_t stone = blocks_id_get("ns:stone");
    blocks_sim_flags_rebuild();
    block_registry_shutdown();
    EXPECT_EQ(blocks_registry_get(), nullptr);
    EXPECT_EQ(blocks_id_get("ns:stone"), 0);
    // Null here, unlike an unknown name in a running registry, because after shutdown there is no
    // void definition to fall back on.
    EXPECT_EQ(blocks_def_get("ns:stone"), nullptr);
    EXPECT_EQ(blocks_def_by_id(stone), nullptr);
    EXPECT_EQ(blocks_sim_flags(stone), 0);
    EXPECT_FALSE(blocks_sim_flags_dirty());
    EXPECT_FALSE(blocks_template_is("ns:planks"));
    EXPECT_EQ(blocks_asset_key_get("ns:planks"), nullptr);

    // A later init takes the same registry up again.
    EXPECT_TRUE(block_registry_init(registry_set_fixture()));
    // The id is unchanged because the registry set of the fixture outlives the shutdown; only
    // TearDown clears it.
    EXPECT_EQ(blocks_id_get("ns:stone"), stone);
    EXPECT_FALSE(block_registry_init(nullptr));
}

// Readers on other threads keep using definitions while reloads replace them.
TEST_F(BlockRegistry, ReadersSurviveConcurrentReloads)
{
    start();
    uint16_t stone = blocks_id_get("ns:stone");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    // No ASSERT may stand between here and the join: it would return early, and destroying a
    // thread that is still joinable ends the program.
    std::thread reader([&] {
        while (!stop.load()) {
            const block_def_t *def = blocks_def_by_id(stone);
            // Reads through the pointer after fetching it, so a reload may replace the definition
            // in between. The count needs no ordering, as it guards no other data.
            if (def && def->id[0] == 'n' && def->tint_index >= 0)
                reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The reader must be running before the reloads start, however busy the machine.
    while (reads.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 4; i++) {
        dir_.write("ns/blocks/stone.json", "{\"tint_index\": " + std::to_string(10 + i) + "}");
        reload();
    }
    // Must come before the join, since the reader loops until it sees the flag.
    stop.store(true);
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    // The last pass of the loop, i = 3, wrote 10 + 3.
    EXPECT_EQ(blocks_def_by_id(stone)->tint_index, 13);
}

} // namespace
