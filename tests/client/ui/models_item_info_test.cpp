// Item information model on small fixture content (real assets, registries,
// tags and locale), compared as parsed JSON: the tabs present and their
// order, property rows, sources found in world-generation assets, tag rows,
// and the row and slot writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/items.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "tests/support/world_content_fixture.h"
#include "ui/ui_models_item_info.h"

namespace {

const auto *g_models_item_info_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

std::string models_info_compact(const json_value_t &value)
{
    std::string out;
    json_write(&value, 0, &out);
    return out;
}

std::string models_info_canonical(const std::string &text)
{
    json_doc_t doc;
    if (!json_parse(&doc, text.c_str(), text.size(), nullptr, nullptr))
        return "(invalid) " + text;
    return models_info_compact(doc);
}

class ItemInfo : public ::testing::Test {
protected:
    world_content_t content;

    void SetUp() override
    {
        content.write("base/blocks/copper_ore.json", R"({"properties": {"density": {"solid": 5000}, "hardness": 3.5,
            "pollution_multiplier": 0, "melting_point": 1358}, "generation": {"depth": [10, 200]}})");
        content.write("base/blocks/basalt.json", R"({"generation": {"depth": [40, 100000]}})");
        content.write("base/blocks/marble.json", R"({"generation": {"weight": 2}})");
        content.write("base/tags/blocks/ores.json", R"({"values": ["base:copper_ore"]})");
        content.write("base/tags/items/smeltable.json", R"({"values": ["base:copper_ore", "base:sand"]})");
        content.write("base/items/ingot.json", R"({"material": "base:copper_ore",
            "description": "base:items.ingot_description", "long_description": "base:items.ingot_long",
            "components": {"stack_size": 16, "tool": ["base:hammer", "base:weight"]}})");
        content.write("base/items/pebble.json", R"({"material": "base:air", "description": "base:items.pebble_description",
            "long_description": "base:items.pebble_long", "components": {"stack_size": 1}})");
        content.write("base/world/feature/copper_vein.json", R"({"block": "#base:ores", "size": 6})");
        content.write("base/world/feature/boulder.json", R"({"block": "base:stone"})");
        content.write("base/world/placed_feature/vein_shallow.json", R"({"feature": "base:world/feature/copper_vein"})");
        content.write("base/world/placed_feature/vein_deep.json", R"({"feature": "base:world/feature/copper_vein"})");
        content.write("base/world/placed_feature/lonely.json", R"({"block": "base:copper_ore"})");
        content.write("base/world/terrain/hills.json", R"({"layers": [{"block": "base:copper_ore"}]})");
        content.write("base/lang/en_us.json", R"({
            "ui": {"info": {"about": "About", "props": "Properties", "sources": "Sources", "uses": "Uses",
                            "recipes": "Recipes", "tags": "Tags", "depth": "Depth", "feature": "Feature %s",
                            "terrain": "Terrain %s", "stack_size": "Stack", "components": "Components",
                            "material": "Material", "source_block": "Block"},
                   "items": {"props": {"density": "Density", "hardness": "Hardness", "melting_point": "Melts",
                                       "pollution_multiplier": "Pollution"}}},
            "items": {"ingot": "Ingot", "ingot_description": "A bar of metal.", "ingot_long": "Cast in a mould.",
                      "pebble_description": ""},
            "blocks": {"copper_ore": "Copper Ore"},
            "tags": {"items": {"smeltable": {"name": "Smeltable", "description": "Goes in a furnace."}}}})");
        content.start();
        ASSERT_NE(items_def_get("base:ingot"), nullptr);
        ASSERT_NE(items_def_get("base:copper_ore"), nullptr);
    }
    void TearDown() override { content.stop(); }

    // The model reparsed; an empty object when the builder gave nothing.
    static json_doc_t model(const char *item)
    {
        json_doc_t doc;
        char *text = ui_models_item_info_json_alloc(item);
        if (!text || !json_parse(&doc, text, strlen(text), nullptr, nullptr))
            doc.SetObject();
        mem_free(text);
        return doc;
    }

    static std::vector<std::string> labels(const json_value_t &m)
    {
        std::vector<std::string> out;
        for (const json_value_t &tab : m["tabs"].GetArray())
            out.push_back(json_member_string(&tab, "label") ? json_member_string(&tab, "label") : "(none)");
        return out;
    }

    // The tab with that label, compact, or "" when there is none.
    static std::string tab(const json_value_t &m, const char *label)
    {
        for (const json_value_t &t : m["tabs"].GetArray()) {
            const char *have = json_member_string(&t, "label");
            if (have && strcmp(have, label) == 0)
                return models_info_compact(t);
        }
        return "";
    }
};

} // namespace

TEST_F(ItemInfo, TabsAndTopMembersByItem)
{
    struct {
        const char *item;
        std::vector<std::string> labels;
        std::vector<std::string> members;
    } cases[] = {
        // A translated long description opens with "About".
        {"base:ingot", {"About", "Properties", "Sources", "Uses", "Recipes", "Tags"},
         {"item", "id", "tabs", "name", "description"}},
        // An untranslated one does not.
        {"base:pebble", {"Properties", "Sources", "Uses", "Recipes", "Tags"},
         {"item", "id", "tabs", "name", "description"}},
        {"base:copper_ore", {"Properties", "Sources", "Uses", "Recipes", "Tags"},
         {"item", "id", "tabs", "name", "description"}},
        // No item: no tabs, but the name the id gives.
        {"base:nothing", {}, {"item", "id", "tabs", "name", "description"}},
    };
    for (const auto &c : cases) {
        json_doc_t m = model(c.item);
        ASSERT_TRUE(m.HasMember("tabs")) << c.item;
        EXPECT_EQ(labels(m), c.labels) << c.item;
        std::vector<std::string> members;
        for (const auto &member : m.GetObject())
            members.push_back(member.name.GetString());
        EXPECT_EQ(members, c.members) << c.item;
        EXPECT_STREQ(m["item"].GetString(), c.item);
        EXPECT_STREQ(m["id"].GetString(), c.item);
    }
    json_doc_t ingot = model("base:ingot");
    EXPECT_STREQ(ingot["name"].GetString(), "Ingot");
    EXPECT_STREQ(ingot["description"].GetString(), "A bar of metal.");
    EXPECT_EQ(tab(ingot, "About"), R"({"label":"About","rows":[],"text":"Cast in a mould.","table":true})");
    EXPECT_STREQ(model("base:nothing")["name"].GetString(), "nothing");
    // An empty one is null, so that a window's merge drops the last item's.
    EXPECT_TRUE(model("base:pebble")["description"].IsNull());
    for (const char *none : {"", static_cast<const char *>(nullptr)}) {
        char *text = ui_models_item_info_json_alloc(none);
        EXPECT_EQ(text, nullptr);
        mem_free(text);
    }
}

TEST_F(ItemInfo, PropertyRows)
{
    auto prop = [](const char *key, const char *value) {
        return std::string(R"({"text":")") + key + ": " + value + R"(","key":")" + key + R"(","value":")" + value +
               R"("})";
    };
    struct {
        const char *item;
        std::string rows;
    } cases[] = {
        // Pollution 0 is shown, 1 never; the block item names its block.
        {"base:copper_ore", prop("Density", "5000 kg/m3") + "," + prop("Hardness", "3.5") + "," +
                                prop("Melts", "1358 K") + "," + prop("Pollution", "0") + "," +
                                prop("Stack", "256") + "," + prop("Block", "base:copper_ore")},
        // The material's block stands in for a block; a stack of 1 shows no row.
        {"base:ingot", prop("Density", "5000 kg/m3") + "," + prop("Hardness", "3.5") + "," + prop("Melts", "1358 K") +
                           "," + prop("Pollution", "0") + "," + prop("Stack", "16") + "," +
                           prop("Components", "base:hammer, base:weight") + "," + prop("Material", "base:copper_ore")},
    };
    for (const auto &c : cases) {
        json_doc_t m = model(c.item);
        EXPECT_EQ(tab(m, "Properties"), models_info_canonical(R"({"label":"Properties","rows":[)" + c.rows +
                                                              R"(],"table":true})"))
            << c.item;
    }
    // Air's multiplier is 1 and its solid density 0: only the material row.
    json_doc_t pebble = model("base:pebble");
    const std::string pebble_props = tab(pebble, "Properties");
    EXPECT_EQ(pebble_props.find("Pollution"), std::string::npos) << pebble_props;
    EXPECT_EQ(pebble_props.find("Stack"), std::string::npos) << pebble_props;
    EXPECT_NE(pebble_props.find(prop("Material", "base:air")), std::string::npos) << pebble_props;
}

TEST_F(ItemInfo, SourcesFromWorldGenerationAssets)
{
    struct {
        const char *item;
        std::string rows;
    } cases[] = {
        // Depth, the feature named only through the block's tag with both of
        // its placed features in store order, the terrain naming the block;
        // the placed feature naming the block gets no row of its own.
        {"base:copper_ore", R"j({"text":"Depth: 10 .. 200"},{"text":"Feature copper_vein (vein_deep, vein_shallow)"},)j"
                            R"({"text":"Terrain hills"})"},
        {"base:basalt", R"({"text":"Depth: 40+"})"},
        // A generation object without a depth range shows no depth.
        {"base:marble", ""},
        // Not a block item: the depth and tags of its material do not count.
        {"base:ingot", ""},
        {"base:stone", R"({"text":"Feature boulder"})"},
    };
    for (const auto &c : cases) {
        json_doc_t m = model(c.item);
        EXPECT_EQ(tab(m, "Sources"), models_info_canonical(R"({"label":"Sources","rows":[)" + c.rows + "]}"))
            << c.item;
    }
}

TEST_F(ItemInfo, TagRowsWithMemberSlots)
{
    struct {
        const char *item;
        std::string rows;
    } cases[] = {
        {"base:copper_ore",
         R"({"text":"#base:smeltable","separator":true,"name":"Smeltable","description":"Goes in a furnace.",)"
         R"("slots":[{"id":"base:copper_ore","count":1},{"id":"base:sand","count":1}]},)"
         R"j({"text":"#base:ores (base:copper_ore)","separator":true,"slots":[{"id":"base:copper_ore","count":1}]})j"},
        // Air's only tag holds no block that is an item: a row without slots.
        {"base:pebble", R"j({"text":"#base:feeds_fire (base:air)","separator":true})j"},
    };
    for (const auto &c : cases) {
        json_doc_t m = model(c.item);
        EXPECT_EQ(tab(m, "Tags"), models_info_canonical(R"({"label":"Tags","rows":[)" + c.rows + "]}")) << c.item;
    }
}

TEST(ItemInfoRows, SlotsAndRowsAsWritten)
{
    json_doc_t doc;
    doc.SetObject();
    json_value_t rows_array(rapidjson::kArrayType);
    ui_models_info_rows_t rows{&doc, &rows_array};
    json_value_t *row = ui_models_info_row(&rows, "Line", "base:stone");
    ASSERT_NE(row, nullptr);
    struct {
        const char *id;
        uint32_t count;
        const char *tag;
        const char *domain;
    } slots[] = {
        {"base:stone", 0, nullptr, nullptr},        // a count of 0 is written as 1
        {"", 3, nullptr, nullptr},                  // nothing: no id and no tag
        {nullptr, 2, nullptr, "items"},             // nothing either
        {nullptr, 2, "base:logs", "items"},         // a tag alone still makes a slot
        {"base:oak", 4, "base:woods", nullptr},     // no domain without one given
        {"base:sand", 5, nullptr, "blocks"},        // no domain without a tag
    };
    for (const auto &s : slots)
        ui_models_info_row_slot_tagged(&doc, row, s.id, s.count, s.tag, s.domain);
    EXPECT_EQ(models_info_compact(rows_array),
              R"([{"text":"Line","item":"base:stone","slots":[{"id":"base:stone","count":1},)"
              R"({"id":"","count":2,"tag":"base:logs","domain":"items"},{"id":"base:oak","count":4,"tag":"base:woods"},)"
              R"({"id":"base:sand","count":5}]}])");
    EXPECT_TRUE(ui_models_info_row_has_slot(row, "base:oak"));
    EXPECT_FALSE(ui_models_info_row_has_slot(row, "base:dirt"));
    // Rows without text or item, and rows with nowhere to go.
    ui_models_info_row(&rows, nullptr, "");
    EXPECT_EQ(models_info_compact(rows_array[1]), R"({"text":""})");
    ui_models_info_rows_t nowhere{&doc, nullptr};
    EXPECT_EQ(ui_models_info_row(&nowhere, "x", nullptr), nullptr);
}
