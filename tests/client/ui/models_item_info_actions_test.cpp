// Uses and recipes rows of the item information model on small fixture
// content (real actions, templates, tags and locale), compared as parsed
// JSON: which actions land in which tab, group headers in order of first
// appearance, recipe input slots by kind of target, use output slots with
// expansion and the pace of tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/action_index.h"
#include "content/items.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "tests/support/world_content_fixture.h"
#include "ui/ui_models_item_info.h"

namespace {

const auto *g_models_actions_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

std::string models_actions_canonical(const std::string &text)
{
    json_doc_t doc;
    if (!json_parse(&doc, text.c_str(), text.size(), nullptr, nullptr))
        return "(invalid) " + text;
    std::string out;
    json_write(&doc, 0, &out);
    return out;
}

// Fixture actions. The registry orders them by a hash of their keys; the
// names are picked for an order that interleaves types (checked first).
const struct {
    const char *rel;
    const char *text;
} k_models_actions_assets[] = {
    {"base/actions/craft/a_plank.json", R"({"targets": [{"block": "base:wood"}],
        "results": [{"item": "base:plank", "count": 4}], "action_type": "base:actions.saw", "icon": "base:icons/saw"})"},
    {"base/actions/craft/a_box.json", R"({"targets": [{"item": "base:plank", "count": 2}, {"block": "*"}],
        "results": [{"item": "base:box"}], "action_type": "base:actions.craft"})"},
    {"base/actions/craft/c_split.json", R"({"targets": [{"item": "base:plank"}],
        "results": [{"item": "base:plank", "count": 2}], "action_type": "base:actions.saw"})"},
    {"base/actions/craft/d_stool.json", R"({"targets": [{"item": "base:plank", "count": 3}],
        "results": [{"item": "base:stool"}], "action_type": "base:actions.craft"})"},
    {"base/actions/craft/e_planks.json", R"({"targets": [{"item": "#base:logs"}],
        "results": [{"item": "base:planks", "count": 4, "material": "_target"}], "action_type": "base:actions.craft"})"},
    {"base/actions/craft/f_sticks.json", R"({"targets": [{"item": "base:planks"}],
        "results": [{"item": "base:stick", "count": 4, "material": "_target"}], "action_type": "base:actions.craft"})"},
    {"base/actions/craft/g_crate.json", R"({"targets": [{"item": "#base:fuel", "count": 2},
        {"item": "base:plank", "block": "#base:mineral"}, {"block": "#base:mineral"}, {"block": "base:stone"},
        {"block": "*"}, {"item": "base:planks"}, {"item": "base:stick", "material": "base:birch"}],
        "results": [{"item": "base:crate"}], "action_type": "base:actions.craft"})"},
    {"base/actions/using/h_mine.json", R"({"target": {"block": "#base:mineral"}, "results": [{"item": "_target"}],
        "conditions": {"tool": {"has_component": "base:pick"}},
        "duration_scale": {"tool": {"hardness": 1}, "reference": 2, "min": 0.01},
        "action_type": "base:actions.mine"})"},
    {"base/actions/using/i_tap.json", R"({"target": {"block": "base:stone"}, "results": [{"block": "base:sand"}],
        "conditions": {"tool": {"has_component": "base:pick"}}, "action_type": "base:actions.mine"})"},
    {"base/actions/using/j_repair.json", R"({"target": {"item": "base:pick"}, "results": [{"item": "base:chip"}],
        "conditions": {"tool": {"has_component": "base:pick"}}, "action_type": "base:actions.repair"})"},
    {"base/actions/using/k_burn.json", R"({"target": {"block": "*", "item": "#base:fuel"},
        "results": [{"item": "_target"}], "conditions": {"tool": {"has_component": "base:pick"}},
        "action_type": "base:actions.burn"})"},
    {"base/blocks/oak.json", R"({"properties": {"density": {"solid": 700}}})"},
    {"base/blocks/birch.json", R"({"properties": {"density": {"solid": 650}}})"},
    {"base/blocks/copper.json", R"({"properties": {"density": {"solid": 8960}, "hardness": 3}})"},
    {"base/blocks/planks.json", R"({"variants": {"materials": "#base:woods"}, "name_format": "base:blocks.planks_format"})"},
    {"base/items/stick.json", R"({"variants": {"materials": "#base:woods"}, "name_format": "base:items.stick_format"})"},
    {"base/items/plank.json", R"({})"},
    {"base/items/box.json", R"({})"},
    {"base/items/stool.json", R"({})"},
    {"base/items/crate.json", R"({})"},
    {"base/items/chip.json", R"({"material": "base:wood"})"},
    {"base/items/pick.json", R"({"material": "base:copper", "components": {"tool": ["base:pick"]}})"},
    {"base/tags/blocks/woods.json", R"({"values": ["base:oak", "base:birch"]})"},
    {"base/tags/blocks/mineral.json", R"({"values": ["base:stone", "base:sand"]})"},
    {"base/tags/items/logs.json", R"({"values": ["base:oak", "base:birch"]})"},
    {"base/tags/items/fuel.json", R"({"values": ["base:wood", "base:chip"]})"},
    {"base/lang/en_us.json", R"({"ui": {"info": {"uses": "Uses", "recipes": "Recipes", "pace": "pace"}},
        "actions": {"saw": "Saw", "craft": "Craft", "mine": "Mine", "repair": "Repair", "burn": "Burn"},
        "blocks": {"oak": "Oak", "birch": "Birch", "planks_format": "%s Planks"},
        "items": {"stick_format": "%s Stick", "plank": "Plank", "box": "Box", "stool": "Stool",
                  "crate": "Crate", "chip": "Chip", "pick": "Pick"}})"},
};

class ItemUsesRecipes : public ::testing::Test {
protected:
    world_content_t content;

    void SetUp() override
    {
        for (const auto &asset : k_models_actions_assets)
            content.write(asset.rel, asset.text);
        content.start();
        for (const char *id : {"base:plank", "base:pick", "base:planks/base.oak", "base:stick/base.oak"})
            ASSERT_NE(items_def_get(id), nullptr) << id;
    }
    void TearDown() override { content.stop(); }

    // The rows of the tab with that label, compact.
    static std::string rows(const char *item, const char *label)
    {
        char *text = ui_models_item_info_json_alloc(item);
        json_doc_t doc;
        std::string out = "(no model)";
        if (text && json_parse(&doc, text, strlen(text), nullptr, nullptr)) {
            out = "(no tab)";
            for (const json_value_t &tab : doc["tabs"].GetArray()) {
                const char *have = json_member_string(&tab, "label");
                if (have && strcmp(have, label) == 0 && tab.HasMember("rows")) {
                    out.clear();
                    json_write(&tab["rows"], 0, &out);
                }
            }
        }
        mem_free(text);
        return out;
    }
};

} // namespace

TEST_F(ItemUsesRecipes, RowsByItemAndTab)
{
    struct {
        const char *item;
        const char *tab;
        const char *rows;
    } cases[] = {
        // Making and consuming plank at once puts c_split in both tabs; the
        // crafts far apart share the first header, the saw between them
        // follows with a gap. The saw header carries its type's icon.
        // Making and consuming plank at once puts c_split in both tabs; the
        // saw header carries its type's icon.
        {"base:plank", "Recipes",
         R"([{"text":"Saw","group":true,"icon":"base:icons/saw"},)"
         R"({"text":"Plank","slots":[{"id":"base:plank","count":1}]},)"
         R"({"text":"Plank","slots":[{"id":"base:wood","count":1}]}])"},
        // The crafts before and after the saw share the first header; the
        // saw follows with a gap.
        {"base:plank", "Uses",
         R"([{"text":"Craft","group":true},)"
         R"({"text":"Box","slots":[{"id":"base:box","count":1}]},)"
         R"({"text":"Crate","slots":[{"id":"base:crate","count":1}]},)"
         R"({"text":"Stool","slots":[{"id":"base:stool","count":1}]},)"
         R"({"text":"Saw","group":true,"gap":true,"icon":"base:icons/saw"},)"
         R"({"text":"Plank","slots":[{"id":"base:plank","count":2}]}])"},
        // Tool uses: paced only with scale terms (2 / hardness 3 = x1.5),
        // "_target" outputs expanded over the inputs, the fuel reached twice
        // through wood and chip shown once; repair takes the pick, so it is
        // not listed again as a tool use.
        {"base:pick", "Uses",
         R"([{"text":"Mine","group":true},)"
         R"({"text":"sand","slots":[{"id":"base:sand","count":1}]},)"
         R"j({"text":" (pace x1.5)","slots":[{"id":"base:stone","count":1},{"id":"base:sand","count":1}]},)j"
         R"({"text":"Burn","group":true,"gap":true},)"
         R"({"text":"","slots":[{"id":"base:wood","count":1}]},)"
         R"({"text":"Repair","group":true,"gap":true},)"
         R"({"text":"Chip","slots":[{"id":"base:chip","count":1}]}])"},
        {"base:pick", "Recipes", "[]"},
        // A template input tied to the result takes the item's own material.
        {"base:stick/base.oak", "Recipes",
         R"([{"text":"Craft","group":true},)"
         R"({"text":"Oak Stick","slots":[{"id":"base:planks/base.oak","count":1}]}])"},
        // A use of a block item names the variant its block gives.
        {"base:oak", "Uses",
         R"([{"text":"Craft","group":true},)"
         R"({"text":"Oak Planks","slots":[{"id":"base:planks/base.oak","count":4}]}])"},
        {"base:planks/base.oak", "Recipes",
         R"([{"text":"Craft","group":true},)"
         R"({"text":"Oak Planks","slots":[{"id":"base:oak","count":1,"tag":"base:logs","domain":"items"}]}])"},
        // Every kind of recipe input: item tag, item with a block tag, block
        // tag, block, "*" (no slot), untied template, template of a material.
        {"base:crate", "Recipes",
         R"([{"text":"Craft","group":true},{"text":"Crate","slots":[)"
         R"({"id":"base:wood","count":2,"tag":"base:fuel","domain":"items"},)"
         R"({"id":"base:plank","count":1,"tag":"base:mineral","domain":"blocks"},)"
         R"({"id":"base:stone","count":1,"tag":"base:mineral","domain":"blocks"},)"
         R"({"id":"base:stone","count":1},)"
         R"({"id":"base:planks/base.birch","count":1,"tag":"base:planks","domain":"template"},)"
         R"({"id":"base:stick/base.birch","count":1}]}])"},
    };
    auto index = [](const char *id) { return actions_def_index(actions_def_get(id)); };
    ASSERT_LT(index("base:actions/craft/a_box"), index("base:actions/craft/c_split"));
    ASSERT_LT(index("base:actions/craft/c_split"), index("base:actions/craft/g_crate"));
    ASSERT_LT(index("base:actions/using/i_tap"), index("base:actions/using/h_mine"));
    ASSERT_LT(index("base:actions/using/h_mine"), index("base:actions/using/k_burn"));
    ASSERT_LT(index("base:actions/using/k_burn"), index("base:actions/using/j_repair"));
    for (const auto &c : cases)
        EXPECT_EQ(rows(c.item, c.tab), models_actions_canonical(c.rows)) << c.item << " " << c.tab;
}
