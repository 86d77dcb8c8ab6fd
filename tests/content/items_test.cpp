// Item registry: block items with their "item_def" overlays, authored items
// and their keys, template variants over block tags, the lookups, and what a
// reload keeps, replaces and drops, all from a real asset folder.
#include "content/items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// Fixture that writes a small asset folder for the test, loads it through the asset loader and
// builds the block and item registries from it. Tests either inspect the registry as first built,
// or rewrite files in dir and reload. They share these files, so a block or item added here also
// shifts the totals that TemplateOverEmptyTagWarnsAndMakesNothing expects in the log.
class Items : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Density 1600 is the basis of the mass checks: it comes out as 100 per unit at one unit
        // per layer, and 25 at four.
        dir.write("base/blocks/stone.json",
                  R"({"texture": "base:stone", "properties": {"density": 1600}, "tints": ["#808080"],
                      "tint_index": 2})");
        // The "variants" entry is bait: a block's overlay must not turn its item into a template.
        dir.write("base/blocks/lamp.json",
                  R"({"kind": "modeled", "properties": {"density": 1600}, "solid": false,
                      "item_def": {"units_per_layer": 4, "components": {"tool": ["base:light"]},
                                   "icon": {"tint": "#00ff00"}, "variants": {"materials": "#base:woods"}}})");
        // Opts out of having an item. ReloadFollowsChangedBlocks later rewrites this file to bring
        // the item into being.
        dir.write("base/blocks/ghost.json", R"({"item": false})");
        dir.write("base/blocks/oak.json", R"({"texture": "base:oak", "dye": "#f00"})");
        dir.write("base/blocks/birch.json", R"({"texture": "base:birch", "dye": "#0f0",
                                                "item_def": {"icon": {"tint": "#123456"}}})");
        // The third member names a block that does not exist, so expanding a template over this
        // tag must warn and go on with the other two.
        dir.write("base/tags/blocks/woods.json", R"({"values": ["base:oak", "base:birch", "base:no_such_block"]})");
        dir.write("base/tags/blocks/nothing.json", R"({"values": []})");

        // Mixes good and malformed values in one file: a number among the tools, a bad colour
        // among the tints, a string for friction, a number for the menu group.
        // AuthoredItemReadsEveryKey checks that a bad entry costs just itself and not its
        // neighbours. The own density of 2 differs from the stone's 1600, which shows which of
        // them the unit mass uses.
        dir.write("base/items/tools/hammer.json",
                  R"({"components": {"stack_size": 64.9, "uses": 100, "tool": ["base:hammer", 3, "base:pound"]},
                      "tints": ["#fff", "nope", "#000000"], "tint_index": 258, "material": "base:stone",
                      "physics": {"density": 2, "friction": "rough", "restitution": 0.5},
                      "menu": {"category": "tools", "group": 7}, "name_from": "dye", "dye": "#00f",
                      "texture": "base:hammer", "icon": {"texture": "base:hammer_icon", "tint": "nope"}})");
        dir.write("base/items/tools/.json", R"({"components": {"stack_size": 8}})");
        dir.write("base/items/plain.json", R"({})");
        // Both values lie below 1, the least a stack size or use count may be.
        dir.write("base/items/half.json", R"({"components": {"stack_size": 0.5, "uses": 0}})");
        dir.write("base/items/bucket.json",
                  R"({"components": {"stack_size": 16, "container": {"layers": 4.7, "accepts": "#base:liquids"}}})");
        dir.write("base/items/jar.json", R"({"components": {"container": {}}})");
        // A template with neither texture nor dye, so its variants have to take both from their
        // material block.
        dir.write("base/items/planks.json",
                  R"({"variants": {"materials": "#base:woods"}, "components": {"stack_size": 64, "tool": ["base:saw"]},
                      "units_per_layer": 4})");
        // The tag is written without '#', unlike in planks; both spellings are accepted, and the
        // warning prints the '#' either way.
        dir.write("base/items/slabs.json", R"({"variants": {"materials": "base:nothing"}, "texture": "base:slab",
                                               "dye": "#00f"})");
        // Valid at first. The stack size of 32 differs from the default of 1, so a definition kept
        // across a failed reload can be told from a freshly defaulted one.
        dir.write("base/items/broken.json", R"({"components": {"stack_size": 32}})");

        // The three tags name the template, one variant, and both at once. The last would show up
        // twice on the oak variant if the template's tags were appended without a check for
        // duplicates.
        dir.write("base/tags/items/wooden.json", R"({"values": ["base:planks"]})");
        dir.write("base/tags/items/oaky.json", R"({"values": ["base:planks/base.oak"]})");
        dir.write("base/tags/items/both.json", R"({"values": ["base:planks/base.oak", "base:planks"]})");

        ASSERT_NE(api = assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        events_flush(); // the load's event is delivered before anyone listens
        // Taken after the asset load but before the registries start, so new_log() holds the
        // messages of their first build.
        mark = log_text().size();
        // Blocks come first: block items and template variants are derived from the block
        // definitions.
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(item_registry_init(registry_set_fixture()));
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse, so the item registry goes while the blocks and assets it was
        // built from still exist.
        item_registry_shutdown();
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
    }

    // Returns what was logged since mark, a byte offset into the accumulated log. Tests that count
    // messages need it, as earlier tests log the same lines.
    std::string new_log() const { return log_text().substr(mark); }

    // Reloads the changed files and delivers the resulting events before returning, so the caller
    // sees the updated registries. It expects the reload to succeed; tests with a syntax error
    // make the same steps by hand. A failed ASSERT here leaves just this helper, not the calling
    // test.
    void reload()
    {
        mark = log_text().size();
        ASSERT_TRUE(assets_reload());
        events_flush();
    }

    // Looks up an item that should exist. ASSERT_NE cannot be used in a function that returns a
    // value, so callers must still assert on the result before dereferencing it.
    static const item_def_t *def(const char *id)
    {
        const item_def_t *found = items_def_get(id);
        EXPECT_NE(found, nullptr) << id;
        return found;
    }

    static std::string text(const char *value) { return value ? value : "(null)"; }

    temp_dir_t dir;
    assets_api_t *api = nullptr;
    size_t mark = 0;
};

TEST_F(Items, BlockItemTakesTheBlocksLookAndStacksTo256)
{
    const item_def_t *stone = def("base:stone");
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(stone->kind, (uint32_t)ITEM_KIND_BLOCK);
    EXPECT_STREQ(stone->block, "base:stone");
    // Compares pointers, not text: block names in a definition are interned.
    EXPECT_EQ(stone->block, intern_get("base:stone"));
    EXPECT_STREQ(stone->texture, blocks_def_get("base:stone")->texture);
    EXPECT_STREQ(stone->model, "base:models/items/material");
    EXPECT_EQ(stone->shader, blocks_phase_shader_default(0));
    EXPECT_EQ(stone->tint_count, 1);
    EXPECT_EQ(stone->tints[0], 0x808080u);
    // The index stays as written although there is a single tint; it is not clamped to tint_count.
    EXPECT_EQ(stone->tint_index, 2);
    EXPECT_EQ(stone->components.stack_size, 256);
    EXPECT_EQ(stone->components.uses, 1);
    EXPECT_EQ(stone->units_per_layer, 1);
    EXPECT_EQ(stone->solid, 1);
    // White with the flag at 0 means that no icon tint was given. The flag tells this apart from a
    // tint explicitly set to white.
    EXPECT_EQ(stone->icon_tint, 0xffffffu);
    EXPECT_EQ(stone->icon_tint_set, 0);
    EXPECT_NEAR(items_def_unit_mass(stone), 100.0, 1e-9);

    const item_def_t *oak = def("base:oak");
    ASSERT_NE(oak, nullptr);
    EXPECT_EQ(oak->tint_index, ITEM_TINT_INDEX_NONE);
    EXPECT_EQ(oak->dye, color12_parse("#f00"));

    EXPECT_EQ(items_def_get("base:ghost"), nullptr); // "item": false
    EXPECT_EQ(items_def_get("base:void"), nullptr);
}

TEST_F(Items, BlockItemOverlayChangesOnlyWhatItNames)
{
    const item_def_t *lamp = def("base:lamp");
    ASSERT_NE(lamp, nullptr);
    EXPECT_STREQ(lamp->model, "base:models/items/cube");
    EXPECT_EQ(lamp->solid, 0);
    // "components" without "stack_size" keeps 256 but sets 1 use.
    EXPECT_EQ(lamp->components.stack_size, 256);
    EXPECT_EQ(lamp->components.uses, 1);
    ASSERT_EQ(lamp->components.tool_count, 1);
    EXPECT_STREQ(lamp->components.tools[0], "base:light");
    EXPECT_EQ(lamp->units_per_layer, 4);
    EXPECT_EQ(lamp->icon_tint, 0x00ff00u);
    EXPECT_EQ(lamp->icon_tint_set, 1);
    EXPECT_EQ(lamp->variants_tag, nullptr); // a block item is never a template
    // 100 per unit for density 1600, divided by the overlay's 4 units per layer, gives 25.
    EXPECT_NEAR(items_def_unit_mass(lamp), 25.0, 1e-9);
}

TEST_F(Items, AuthoredItemReadsEveryKey)
{
    const item_def_t *hammer = def("base:hammer");
    ASSERT_NE(hammer, nullptr);
    EXPECT_EQ(hammer->kind, (uint32_t)ITEM_KIND_AUTHORED);
    // Naming a material block does not make this a block item, so block stays null.
    EXPECT_EQ(hammer->block, nullptr);
    // 64.9 is cut to 64, not rounded.
    EXPECT_EQ(hammer->components.stack_size, 64);
    EXPECT_EQ(hammer->components.uses, 100);
    // The 3 between the two names is skipped and the list closes up, leaving no gap at index 1.
    ASSERT_EQ(hammer->components.tool_count, 2);
    EXPECT_STREQ(hammer->components.tools[0], "base:hammer");
    EXPECT_STREQ(hammer->components.tools[1], "base:pound");
    // "nope" is dropped in the same way, so "#000000" moves up to index 1.
    ASSERT_EQ(hammer->tint_count, 2);
    EXPECT_EQ(hammer->tints[0], 0xffffffu);
    EXPECT_EQ(hammer->tints[1], 0x000000u);
    EXPECT_EQ(hammer->tint_index, 2); // low 8 bits of 258
    EXPECT_STREQ(hammer->material, "base:stone");
    EXPECT_STREQ(items_def_material(hammer), "base:stone");
    EXPECT_FLOAT_EQ(hammer->density, 2.0f);
    // A string where a number belongs reads as 0, and the restitution after it is still read.
    EXPECT_EQ(hammer->friction, 0.0f);
    EXPECT_FLOAT_EQ(hammer->restitution, 0.5f);
    EXPECT_STREQ(hammer->menu_category, "tools");
    EXPECT_EQ(hammer->menu_group, nullptr);
    EXPECT_EQ(hammer->name_from_dye, 1);
    EXPECT_EQ(hammer->dye, color12_parse("#00f"));
    EXPECT_STREQ(hammer->texture, assets_texture_key_intern("base:hammer"));
    EXPECT_STREQ(hammer->icon_texture, assets_texture_key_intern("base:hammer_icon"));
    // The unreadable icon tint counts as not given, so the flag stays 0 as well.
    EXPECT_EQ(hammer->icon_tint, 0xffffffu);
    EXPECT_EQ(hammer->icon_tint_set, 0);
    // The material's density over units_per_layer 1.
    EXPECT_NEAR(items_def_unit_mass(hammer), 100.0, 1e-9);
}

TEST_F(Items, AuthoredItemDefaults)
{
    const item_def_t *plain = def("base:plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->components.stack_size, 1);
    EXPECT_EQ(plain->components.uses, 1);
    EXPECT_EQ(plain->components.tool_count, 0);
    EXPECT_EQ(plain->components.container_layers, 0);
    EXPECT_EQ(plain->tint_index, ITEM_TINT_INDEX_NONE);
    EXPECT_EQ(plain->units_per_layer, 1);
    EXPECT_EQ(plain->solid, 1);
    EXPECT_EQ(plain->icon_tint, 0xffffffu);
    EXPECT_EQ(plain->shader, blocks_phase_shader_default(0));
    // A span of 0 marks an item without a "wire" object; with one, even an empty one, the span
    // would be 16.
    EXPECT_EQ(plain->wire_max_span, 0.0f);
    EXPECT_EQ(items_def_unit_mass(plain), 0.0); // no material
    EXPECT_EQ(items_def_unit_mass(nullptr), 0.0);
    EXPECT_EQ(items_def_material(nullptr), nullptr);

    const item_def_t *half = def("base:half");
    ASSERT_NE(half, nullptr);
    // 0.5 and 0 both end up as 1, so a stack size or use count is never 0 here.
    EXPECT_EQ(half->components.stack_size, 1);
    EXPECT_EQ(half->components.uses, 1);
}

TEST_F(Items, AssetKeyGivesNamespaceAndLastPathComponent)
{
    // Id 0 stands for "no such item", so real items have nonzero ids.
    EXPECT_NE(items_id_get("base:hammer"), 0);
    // The folder is part of the asset key but not of the item name: items/tools/hammer is
    // base:hammer. Files with the same name in different folders would therefore ask for the same
    // item name.
    EXPECT_EQ(items_id_get("base:tools/hammer"), 0);
    // "items/tools/" (the file ".json") has an empty last component: no item.
    EXPECT_EQ(items_id_get("base:"), 0);
    EXPECT_EQ(items_id_get("base:tools"), 0);
    EXPECT_EQ(items_def_by_id(0), nullptr);
    EXPECT_EQ(items_id_get(nullptr), 0);
    EXPECT_EQ(items_def_get(nullptr), nullptr);
}

TEST_F(Items, ContainerComponent)
{
    const item_def_t *bucket = def("base:bucket");
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->components.stack_size, 16);
    // 4.7 layers are cut to 4, and the '#' of the accepted tag is stripped before it is stored.
    EXPECT_EQ(bucket->components.container_layers, 4);
    EXPECT_STREQ(bucket->components.container_accepts, "base:liquids");
    const item_def_t *jar = def("base:jar");
    ASSERT_NE(jar, nullptr);
    // An empty "container" object still makes a container, of one layer. Zero layers is what an
    // item without the component has.
    EXPECT_EQ(jar->components.container_layers, 1);
    EXPECT_EQ(jar->components.container_accepts, nullptr);
}

TEST_F(Items, WireObjectDefaults)
{
    // Each row gives a JSON text and the wire fields expected from it. Zero, negative or
    // non-numeric span and cross section fall back to 16 and 0.00001, while a negative radius
    // becomes 0. "bus" takes a JSON true, not the number 1. The last row shows that the defaults
    // need an object: "wire": 3 leaves all fields at zero.
    struct {
        const char *json;
        float span, cross_section, radius;
        uint8_t bus, look;
    } cases[] = {
        {R"({"wire": {}})", 16.0f, 0.00001f, 0.0f, 0, 0},
        {R"({"wire": {"max_span": 0, "cross_section": 0}})", 16.0f, 0.00001f, 0.0f, 0, 0},
        {R"({"wire": {"max_span": "far", "cross_section": -1, "radius": -2, "bus": 1}})", 16.0f, 0.00001f, 0.0f, 0,
         0},
        {R"({"wire": {"max_span": 8, "cross_section": 0.5, "radius": 0.1, "bus": true, "look": "item"}})", 8.0f, 0.5f,
         0.1f, 1, 1},
        {R"({"wire": 3})", 0.0f, 0.0f, 0.0f, 0, 0},
    };
    for (const auto &c : cases) {
        json_doc_t doc;
        ASSERT_TRUE(json_parse(&doc, c.json, strlen(c.json), nullptr, nullptr));
        // Starts zeroed, so a nonzero wire field afterwards can come just from the call below.
        item_def_t def = {};
        items_def_apply(&def, &doc, true);
        EXPECT_FLOAT_EQ(def.wire_max_span, c.span) << c.json;
        EXPECT_FLOAT_EQ(def.wire_cross_section, c.cross_section) << c.json;
        EXPECT_FLOAT_EQ(def.wire_radius, c.radius) << c.json;
        EXPECT_EQ(def.wire_bus, c.bus) << c.json;
        EXPECT_EQ(def.wire_look_item, c.look) << c.json;
        // The definition never enters the registry, so the tool list that items_def_apply may have
        // allocated is freed here.
        mem_free_q((void *)def.components.tools);
    }
}

TEST_F(Items, OverlayUnitsPerLayerAndStackSize)
{
    // Each row gives the units per layer before the overlay, then the units and stack size after
    // it. Values are cut to whole numbers: 2.9 gives 2. A value below 1 is ignored, so 0.5 keeps
    // the 3 and stack size 0 keeps 256. Large values such as 1e12 stop at 65535, the most a
    // uint16_t holds. Units that were 0 with nothing usable in the overlay end up as 1.
    struct {
        const char *json;
        uint16_t units_before, units, stack;
    } cases[] = {
        {R"({})", 3, 3, 256},
        {R"({"units_per_layer": 0.5})", 3, 3, 256},
        {R"({"units_per_layer": "x"})", 0, 1, 256},
        {R"({"units_per_layer": 2.9})", 3, 2, 256},
        {R"({"units_per_layer": 1e12})", 3, 65535, 256},
        {R"({"components": {"stack_size": 0}})", 1, 1, 256},
        {R"({"components": {"stack_size": 1e9}})", 1, 1, 65535},
        {R"({"components": 5})", 1, 1, 256},
    };
    for (const auto &c : cases) {
        json_doc_t doc;
        ASSERT_TRUE(json_parse(&doc, c.json, strlen(c.json), nullptr, nullptr));
        item_def_t def = {};
        def.units_per_layer = c.units_before;
        // The stack size a block item has before its overlay is applied.
        def.components.stack_size = 256;
        items_def_apply(&def, &doc, false);
        EXPECT_EQ(def.units_per_layer, c.units) << c.json;
        EXPECT_EQ(def.components.stack_size, c.stack) << c.json;
        mem_free_q((void *)def.components.tools);
    }
}

TEST_F(Items, TemplateMakesOneVariantPerKnownMember)
{
    std::string log = new_log();
    EXPECT_EQ(items_def_get("base:planks"), nullptr); // templates are never registered

    // A variant's id is the template's id, a slash, and the block's id with its colon turned into
    // a dot.
    const item_def_t *oak = def("base:planks/base.oak");
    const item_def_t *birch = def("base:planks/base.birch");
    ASSERT_NE(oak, nullptr);
    ASSERT_NE(birch, nullptr);
    EXPECT_EQ(items_variant_get("base:planks", "base:no_such_block"), 0);
    EXPECT_EQ(count_of(log, "Item template 'base:planks': unknown material block 'base:no_such_block'"), 1u);

    EXPECT_EQ(oak->kind, (uint32_t)ITEM_KIND_VARIANT);
    EXPECT_STREQ(oak->template_name, "base:planks");
    EXPECT_STREQ(oak->material, "base:oak");
    EXPECT_EQ(oak->variants_tag, nullptr);
    EXPECT_EQ(oak->texture, blocks_def_get("base:oak")->texture); // the template has none
    EXPECT_EQ(oak->components.stack_size, 64);
    ASSERT_EQ(oak->components.tool_count, 1);
    EXPECT_STREQ(oak->components.tools[0], "base:saw");
    EXPECT_NE(oak->components.tools, birch->components.tools); // each owns its list
    // No dye on the template: the block's red dye gives the icon tint.
    EXPECT_EQ(oak->dye, color12_parse("#f00"));
    // "#f00" widened to eight bits per channel is 0xff0000.
    EXPECT_EQ(oak->icon_tint, 0xff0000u);
    EXPECT_EQ(oak->icon_tint_set, 1);
    // The block's own item icon tint wins over its dye.
    EXPECT_EQ(birch->dye, color12_parse("#0f0"));
    EXPECT_EQ(birch->icon_tint, 0x123456u);
    EXPECT_NEAR(items_def_unit_mass(oak), 0.0, 1e-12); // oak has no density

    EXPECT_EQ(items_variant_get("base:planks", "base:oak"), items_id_get("base:planks/base.oak"));
    char buffer[8];
    // "base:planks/base.oak" needs 21 bytes with its terminator. With 8 the call reports failure
    // instead of passing off a shortened id as valid.
    EXPECT_FALSE(items_variant_id("base:planks", "base:oak", buffer, sizeof(buffer)));
}

TEST_F(Items, TemplateOverEmptyTagWarnsAndMakesNothing)
{
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "Item template 'base:slabs' expands over '#base:nothing', which has no members"), 1u);
    EXPECT_EQ(items_def_get("base:slabs"), nullptr);
    // The block items are stone, lamp, oak and birch. The authored ones are hammer, plain, half,
    // bucket, jar and broken. The templates planks and slabs are not counted, nor is the file with
    // the empty name.
    EXPECT_NE(log.find("Item registry ready: 4 block item(s) + 6 authored + 2 variant(s), 0 dropped"),
              std::string::npos)
        << log;
}

TEST_F(Items, TagsOfVariantListOwnThenTemplatesWithoutDuplicates)
{
    uint16_t oak = items_id_get("base:planks/base.oak");
    ASSERT_NE(oak, 0);
    const char *tags[8];
    uint32_t n = items_tags_get(oak, tags, 8);
    std::vector<std::string> got(tags, tags + n);
    // Own tags (in the store's order), then the template's not yet listed.
    ASSERT_EQ(got.size(), 3u);
    // The order of the variant's own two tags is up to the store, so just those are sorted. The
    // third place must hold the template's tag, which fixes the order of the two groups.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (std::vector<std::string>{"base:both", "base:oaky", "base:wooden"}));
    // The result is the number of tags written, limited by the capacity, not the total of 3. A
    // caller cannot learn from it that some were left out.
    EXPECT_EQ(items_tags_get(oak, tags, 1), 1u);
    EXPECT_EQ(items_tags_get(oak, tags, 0), 0u);
    EXPECT_EQ(items_tags_get(oak, nullptr, 8), 0u);
    EXPECT_EQ(items_tags_get(0, tags, 8), 0u);

    EXPECT_TRUE(items_def_has_tag(oak, "base:oaky"));
    EXPECT_TRUE(items_def_has_tag(oak, "base:wooden")); // through the template
    uint16_t birch = items_id_get("base:planks/base.birch");
    EXPECT_TRUE(items_def_has_tag(birch, "base:wooden"));
    // A tag on one variant does not spread to its siblings; only tags on the template are shared.
    EXPECT_FALSE(items_def_has_tag(birch, "base:oaky"));
    EXPECT_FALSE(items_def_has_tag(items_id_get("base:hammer"), "base:wooden"));
}

TEST_F(Items, BrokenReloadKeepsTheOldDefinition)
{
    uint16_t broken = items_id_get("base:broken");
    uint16_t hammer = items_id_get("base:hammer");
    ASSERT_NE(broken, 0);
    const item_def_t *before = items_def_by_id(broken);
    // This is valid JSON but not an object, so the asset reload itself succeeds and the item
    // registry is the one to reject it. The syntax error tests cover the earlier failure, in the
    // loader.
    dir.write("base/items/broken.json", R"([1, 2])");
    dir.write("base/items/tools/hammer.json", R"({"components": {"stack_size": 5}})");
    std::filesystem::remove(dir.file("base/items/plain.json"));
    reload();
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "Failed to parse item definition 'base:items/broken'"), 1u) << log;
    EXPECT_EQ(items_id_get("base:broken"), broken);
    // Even the address is unchanged, so the old definition was left alone and not rebuilt with
    // equal values.
    EXPECT_EQ(items_def_by_id(broken), before);
    EXPECT_EQ(items_def_by_id(broken)->components.stack_size, 32);
    // A changed item is replaced in place; a removed one is dropped.
    EXPECT_EQ(items_id_get("base:hammer"), hammer);
    EXPECT_EQ(items_def_by_id(hammer)->components.stack_size, 5);
    EXPECT_EQ(items_id_get("base:plain"), 0);
    // The one dropped item is base:plain, whose file was removed; the rejected base:broken must
    // not be counted.
    EXPECT_NE(log.find(", 1 dropped"), std::string::npos) << log;
}

// A file that is not even JSON keeps its item, definition and id: stacks in a
// running world still name it.
TEST_F(Items, SyntaxErrorOnReloadKeepsTheItemAndItsId)
{
    uint16_t hammer = items_id_get("base:hammer");
    ASSERT_NE(hammer, 0);
    const item_def_t *before = items_def_by_id(hammer);
    dir.write("base/items/tools/hammer.json", R"({"properties": )");
    // Done by hand because reload() asserts success, and here assets_reload() must return false.
    mark = log_text().size();
    EXPECT_FALSE(assets_reload()); // the loader reports the broken file
    events_flush();
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "Failed to parse item definition 'base:items/tools/hammer'"), 1u) << log;
    // A file that fails to parse must not be taken for a deleted one, which would drop the item.
    EXPECT_EQ(log.find("Dropped 'base:hammer'"), std::string::npos) << log;
    EXPECT_EQ(items_id_get("base:hammer"), hammer);
    EXPECT_EQ(items_def_by_id(hammer), before);
}

// A template's file broken the same way keeps the variants it made.
TEST_F(Items, SyntaxErrorInATemplateKeepsItsVariants)
{
    // The template itself is not registered, so its parse failure has to protect items that go by
    // other names.
    uint16_t oak = items_id_get("base:planks/base.oak");
    ASSERT_NE(oak, 0);
    const item_def_t *before = items_def_by_id(oak);
    dir.write("base/items/planks.json", R"({"variants": )");
    mark = log_text().size();
    EXPECT_FALSE(assets_reload());
    events_flush();
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "Failed to parse item definition 'base:items/planks'"), 1u) << log;
    // The closing quote is left out on purpose of the match: the text then covers the template's
    // name and those of its variants alike.
    EXPECT_EQ(log.find("Dropped 'base:planks"), std::string::npos) << log;
    EXPECT_EQ(items_id_get("base:planks/base.oak"), oak);
    EXPECT_EQ(items_def_by_id(oak), before);
}

TEST_F(Items, ReloadFollowsChangedBlocks)
{
    dir.write("base/blocks/ghost.json", R"({"kind": "modeled"})");
    dir.write("base/blocks/stone.json", R"({"item": false})");
    // The item registry must work from the new block definitions, so the blocks have to be updated
    // before the items within this one reload.
    reload();
    ASSERT_NE(items_def_get("base:ghost"), nullptr);
    EXPECT_STREQ(items_def_get("base:ghost")->model, "base:models/items/cube");
    // Turning off "item" removes the block's item even though the block's file is still there.
    EXPECT_EQ(items_def_get("base:stone"), nullptr);
}

// Uses no fixture, so no registry exists, provided that tests run before it have shut theirs down.
// Init without a registry set is refused and leaves none behind, and the lookups then answer 0,
// null or false instead of dereferencing a missing registry.
TEST(ItemsNoRegistry, LookupsAnswerNothing)
{
    EXPECT_FALSE(item_registry_init(nullptr));
    EXPECT_EQ(items_registry_get(), nullptr);
    EXPECT_EQ(items_id_get("base:stone"), 0);
    EXPECT_EQ(items_def_get("base:stone"), nullptr);
    EXPECT_EQ(items_def_by_id(5), nullptr);
    EXPECT_EQ(items_variant_get("base:planks", "base:oak"), 0);
    EXPECT_FALSE(items_def_has_tag(5, "base:x"));
}

} // namespace
