// Slot and status JSON on small fixture registries (real assets, content
// registries, locale and input actions) and inventories, compared as parsed
// JSON: hands and their placements, other slots and sub-slots, hotkeys, item
// state, the status map and the status rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/input.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/statuses.h"
#include "content/items.h"
#include "content/slots.h"
#include "content/status_list.h"
#include "engine/json.h"
#include "net/packets_player.h"
#include "render/world/renderer.h"
#include "content/shapes.h"
#include "tests/support/world_content_fixture.h"
#include "ui/ui_slot_json.h"

namespace {

// Checks the JSON that the UI receives for a slot and for a status list. The fixture writes small
// content files, starts the registries and registers two input actions; a test then fills an
// in-memory inventory with hold() and turns one slot into JSON with object(). That result is
// written out and parsed again, so the assertions see what a reader of the text would see. The
// order is fixed: files before content.start(), registries before ids are looked up, inventory
// before object(). The placement test also changes the global renderer and puts its active hand
// back at the end.
const auto *g_slot_json_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class SlotJson : public ::testing::Test {
protected:
    world_content_t content;
    std::vector<packet_inventory_slot_t> slots;
    // Id of the quarter shape, looked up again for every test because ids come from the loaded
    // registry; 0 means not found.
    uint32_t quarter = 0;

    void SetUp() override
    {
        // The shape the placement test puts in the right hand. Its cases expect one placement to
        // cost four stones.
        content.write("base/shapes/quarter.json", R"({"volume": 0.25, "placement": "axis",
            "collision": [{"min": [0, 0, 0], "max": [1, 0.25, 1]}]})");
        // The hotkey points at an action that exists but has no key, so the hand test can tell a
        // slot's own hotkey apart from the hand's select action.
        content.write("base/slots/left_hand.json", R"({"accepts": "*", "hotkey": "test:unbound", "group": "hands",
            "hud": true, "background": "base:ui/slots/left_hand", "icon": "base:icons/left_hand"})");
        content.write("base/slots/right_hand.json", R"({"accepts": "*", "group": "hands", "hud": true})");
        // The container has its own hud, background and hotkeys, which differ from the pouch's
        // values, so a sub-slot that copied its parent would be noticed. The hotkey list has three
        // entries: index 0 is unbound, 1 and 2 are bound, and index 3 is past the end.
        content.write("base/slots/pouch.json", R"({"accepts": "#base:small", "hotkey": "test:bound_key",
            "on_hotkey": "open", "group": "belt", "icon": "base:icons/pouch",
            "container": {"hud": true, "background": "base:ui/pouch_bg",
                          "hotkeys": ["test:unbound", "test:bound_key", "test:bound_key"]}})");
        content.write("base/slots/back.json", R"({"accepts": "*", "hotkey": "test:unbound"})");
        content.write("base/items/stick.json", R"({"texture": "base:items/stick"})");
        // Wet names a style and shiny below leaves it out; the rows test expects "bar" for the
        // first and the default "text" for the second.
        content.write("base/statuses/wet.json", R"({"carry": "matter", "merge": "mean",
            "look": {"label": "base:statuses.wet.label", "style": "bar"}})");
        content.write("base/statuses/shiny.json", R"({"carry": "matter", "merge": "max",
            "look": {"label": "base:statuses.shiny.label"}})");
        content.write("base/lang/en_us.json", R"({"slots": {"left_hand": "Left hand", "right_hand": "Right hand",
            "pouch": "Pouch"}, "statuses": {"wet": {"label": "Wet"}, "shiny": {"label": "Shiny"}}})");
        // The files above have to be on disk by now, since the id and definition lookups below
        // expect them to be loaded.
        content.start();
        ASSERT_TRUE(input_init());
        // Registered with a default key and then cleared, which leaves a known action without a
        // key. That is a different case from a slot that names no action.
        const uint32_t unbound = input_action_register("test:unbound", "O");
        ASSERT_NE(unbound, (uint32_t)INPUT_NONE);
        ASSERT_TRUE(input_binding_set(unbound, ""));
        ASSERT_NE(input_action_register("test:bound_key", "P"), (uint32_t)INPUT_NONE);
        quarter = shapes_id_get("base:shapes/quarter");
        ASSERT_NE(quarter, 0u);
        // Stone is not among the files written above, so this stops the test early if the base
        // content did not supply it.
        ASSERT_NE(items_def_get("base:stone"), nullptr);
        ASSERT_NE(items_def_get("base:stick"), nullptr);
    }
    void TearDown() override
    {
        // Input was started after the content, so it is shut down first.
        input_shutdown();
        content.stop();
    }

    // Appends one inventory record and does not replace an earlier one for the same slot, so tests
    // that loop clear slots first. Names longer than the packet's fields are cut by snprintf, and
    // without a state the record keeps its zeroed one.
    void hold(const char *slot, const char *item, uint32_t count, const item_state_t *state = nullptr)
    {
        packet_inventory_slot_t record{};
        snprintf(record.slot, sizeof record.slot, "%s", slot);
        snprintf(record.item, sizeof record.item, "%s", item);
        record.count = count;
        if (state)
            record.state = *state;
        slots.push_back(record);
    }

    // The slot object as text, reparsed so tests compare values.
    json_doc_t object(const char *slot, int32_t sub_index = -1, uint8_t selected = 0)
    {
        // Zeroed first, because the EXPECT below reports an unknown slot but does not stop the
        // function.
        slot_def_t def{};
        EXPECT_TRUE(slots_def_copy(slot, &def)) << slot;
        json_doc_t doc;
        // The document is an array so that the slot object can be pushed into it and written as
        // its single element.
        doc.SetArray();
        // The view points into the slots vector without copying it, so the vector must not change
        // until the object is made.
        _slots_view_t view{slots.data(), (uint32_t)slots.size()};
        json_value_t *made = _slot_json(&doc, &view, &def, sub_index, selected);
        EXPECT_NE(made, nullptr);
        if (made)
            doc.PushBack(*made, doc.GetAllocator());
        std::string text;
        EXPECT_TRUE(json_write(&doc, 0, &text));
        json_doc_t parsed;
        EXPECT_TRUE(json_parse(&parsed, text.c_str(), text.size(), nullptr, nullptr)) << text;
        json_doc_t out;
        // Copied with the allocator of out, because parsed and the memory behind its values are
        // gone when this function returns.
        out.CopyFrom(parsed[0], out.GetAllocator());
        return out;
    }

    // Member names in the order they stand in the JSON, so comparing the vectors checks the order
    // as well as the set.
    static std::vector<std::string> keys(const json_value_t &object)
    {
        std::vector<std::string> out;
        for (const auto &m : object.GetObject())
            out.push_back(m.name.GetString());
        return out;
    }

    // JSON text of a value, which lets a whole object be compared in one assertion. Member order
    // counts in that comparison.
    static std::string compact(const json_value_t &value)
    {
        std::string text;
        json_write(&value, 0, &text);
        return text;
    }
};

TEST_F(SlotJson, HandObjectHasEveryKeyInOrder)
{
    hold("base:left_hand", "base:stick", 5);
    json_doc_t left = object("base:left_hand");
    EXPECT_EQ(keys(left), (std::vector<std::string>{
                              "id", "name", "item", "count", "placements", "unaffordable", "shape", "selected",
                              "index", "hud", "background", "icon", "accepts", "group", "hotkey", "hotkey_action",
                              "opens", "provides", "paint", "status", "content", "content_layers", "temperature",
                              "uses_left", "payload"}));
    EXPECT_STREQ(left["name"].GetString(), "Left hand");
    EXPECT_STREQ(left["item"].GetString(), "base:stick");
    // Not a block: every unit is one placement.
    EXPECT_EQ(left["placements"].GetUint(), 5u);
    EXPECT_FALSE(left["unaffordable"].GetBool());
    // object() passes 0 as the selected hand by default, which is the left hand's index.
    EXPECT_TRUE(left["selected"].GetBool());
    EXPECT_EQ(left["index"].GetInt(), 0);
    EXPECT_STREQ(left["background"].GetString(), "base:ui/slots/left_hand");
    EXPECT_STREQ(left["accepts"].GetString(), "*");
    EXPECT_STREQ(left["group"].GetString(), "hands");
    // Its own hotkey is unbound, but a hand names the hand's select action.
    EXPECT_STREQ(left["hotkey"].GetString(), "");
    EXPECT_STREQ(left["hotkey_action"].GetString(), "select_lefthand");
    EXPECT_EQ(compact(left["status"]), "{}");
}

// Placements count the stack in this hand alone, while affordability adds the same item in the
// other hand. With 2 stones left and 3 right, 3 / 4 gives 0 placements, yet 2 + 3 = 5 covers the
// cost of 4, so the slot is not marked unaffordable. An empty hand is not marked either.
TEST_F(SlotJson, PlacementsAndAffordabilityCountBothHands)
{
    g_renderer.hand = 1;
    // Passes if the call reports success or if hand 1 already has the quarter shape.
    ASSERT_TRUE(renderer_build_shape_set(quarter) || renderer_build_shape_get_hand(1) == quarter);
    struct {
        const char *name;
        uint32_t left, right; // stone held in each hand
        uint32_t placements;
        bool unaffordable;
    } cases[] = {
        {"three of four with two more", 2, 3, 0, false},
        {"three of four alone", 0, 3, 0, true},
        {"eight is two placements", 0, 8, 2, false},
        {"exactly one cost", 0, 4, 1, false},
        {"empty hand", 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        slots.clear();
        if (c.left)
            hold("base:left_hand", "base:stone", c.left);
        if (c.right)
            hold("base:right_hand", "base:stone", c.right);
        json_doc_t right = object("base:right_hand", -1, 1);
        EXPECT_EQ(right["placements"].GetUint(), c.placements) << c.name;
        EXPECT_EQ(right["unaffordable"].GetBool(), c.unaffordable) << c.name;
        EXPECT_EQ(right["shape"].GetUint(), quarter) << c.name;
        EXPECT_EQ(right["index"].GetInt(), 1) << c.name;
        EXPECT_TRUE(right["selected"].GetBool()) << c.name;
        EXPECT_STREQ(right["hotkey_action"].GetString(), "select_righthand") << c.name;
    }
    // Another item in the left hand does not count.
    slots.clear();
    // The hands hold 12 items together, but the 3 stones alone stay below the cost of 4.
    hold("base:left_hand", "base:dirt", 9);
    hold("base:right_hand", "base:stone", 3);
    EXPECT_TRUE(object("base:right_hand")["unaffordable"].GetBool());
    // The shape was set for hand 1, so the left hand still reports 0.
    EXPECT_EQ(object("base:left_hand")["shape"].GetUint(), 0u);
    // The renderer is global and outlives this test, so the active hand goes back to the left one.
    g_renderer.hand = 0;
}

TEST_F(SlotJson, OtherSlotsAndSubSlots)
{
    // A sub-slot is addressed as the slot id, a slash and its index.
    hold("base:pouch/2", "base:stick", 1);
    json_doc_t pouch = object("base:pouch");
    // Slots that are not hands have index -1, so the default selected hand 0 cannot match them.
    EXPECT_EQ(pouch["index"].GetInt(), -1);
    EXPECT_EQ(pouch["shape"].GetInt(), 0);
    EXPECT_FALSE(pouch["selected"].GetBool());
    EXPECT_STREQ(pouch["accepts"].GetString(), "#base:small");
    EXPECT_STREQ(pouch["hotkey"].GetString(), "P");
    EXPECT_STREQ(pouch["hotkey_action"].GetString(), "test:bound_key");
    EXPECT_TRUE(pouch["opens"].GetBool());
    EXPECT_EQ(pouch["provides"].GetUint(), 0u); // it holds no container item
    EXPECT_STREQ(pouch["icon"].GetString(), "base:icons/pouch");

    // Passing an index of 0 or more asks for a sub-slot, which adds parent and sub_index after the
    // name. Icon and opens are not taken from the pouch, hud and background come from its
    // container block, and accepts falls back to "*" because that block sets no filter.
    json_doc_t sub = object("base:pouch", 2);
    EXPECT_EQ(keys(sub), (std::vector<std::string>{
                             "id", "name", "parent", "sub_index", "item", "count", "placements", "unaffordable",
                             "shape", "selected", "index", "hud", "background", "icon", "accepts", "group",
                             "hotkey", "hotkey_action", "opens", "provides", "paint", "status", "content",
                             "content_layers", "temperature", "uses_left", "payload"}));
    EXPECT_STREQ(sub["id"].GetString(), "base:pouch/2");
    EXPECT_STREQ(sub["parent"].GetString(), "base:pouch");
    EXPECT_EQ(sub["sub_index"].GetInt(), 2);
    EXPECT_STREQ(sub["item"].GetString(), "base:stick");
    EXPECT_EQ(sub["placements"].GetUint(), 1u);
    EXPECT_STREQ(sub["icon"].GetString(), "");
    EXPECT_FALSE(sub["opens"].GetBool());
    EXPECT_EQ(sub["provides"].GetUint(), 0u);
    EXPECT_EQ(sub["index"].GetInt(), -1);
    EXPECT_TRUE(sub["hud"].GetBool());
    EXPECT_STREQ(sub["background"].GetString(), "base:ui/pouch_bg");
    EXPECT_STREQ(sub["accepts"].GetString(), "*");
    EXPECT_STREQ(sub["hotkey"].GetString(), "P");
    // Sub-slot 0's hotkey is unbound; sub-slot 3 has none.
    EXPECT_STREQ(object("base:pouch", 0)["hotkey_action"].GetString(), "");
    EXPECT_STREQ(object("base:pouch", 3)["hotkey"].GetString(), "");
    // A plain slot whose hotkey is bound to nothing.
    json_doc_t back = object("base:back");
    EXPECT_STREQ(back["hotkey"].GetString(), "");
    EXPECT_STREQ(back["hotkey_action"].GetString(), "");
    // An empty slot still has its item and count keys, with an empty string and 0.
    EXPECT_STREQ(back["item"].GetString(), "");
    EXPECT_EQ(back["count"].GetUint(), 0u);
}

TEST_F(SlotJson, ItemStateKeys)
{
    // Kelvin goes in and Celsius comes out: 293.15 - 273.15 = 20. A stored 0 means no temperature
    // and is expected as 0, not -273.15. The comparison allows a few units in the last place of a
    // double, so float rounding error must not reach the JSON.
    struct {
        float kelvin;
        double celsius;
    } temperatures[] = {{293.15f, 20.0}, {0.0f, 0.0}, {373.15f, 100.0}};
    for (const auto &t : temperatures) {
        slots.clear();
        item_state_t state{};
        state.temperature = t.kelvin;
        // The flag marks the item as painted and the low 12 bits hold the colour, written as '#'
        // and three hex digits, four characters in total.
        state.paint = COLOR12_PRESENT | 0xF80;
        state.flags = ITEM_STATE_FLAG_PAYLOAD;
        // The lookup may give 0 if the content has no water; the check on content below accepts an
        // empty string in that case.
        state.content = items_id_get("base:water");
        state.content_units = 40;
        state.uses_left = 7;
        hold("base:back", "base:stick", 1, &state);
        json_doc_t back = object("base:back");
        EXPECT_DOUBLE_EQ(back["temperature"].GetDouble(), t.celsius) << t.kelvin;
        EXPECT_EQ(back["content_layers"].GetUint(), 2u);
        EXPECT_EQ(back["uses_left"].GetUint(), 7u);
        EXPECT_TRUE(back["payload"].GetBool());
        EXPECT_EQ(back["paint"].GetString()[0], '#');
        EXPECT_EQ(strlen(back["paint"].GetString()), 4u);
        EXPECT_STREQ(back["content"].GetString(), state.content ? "base:water" : "");
    }
    slots.clear();
    hold("base:back", "base:stick", 1);
    json_doc_t plain = object("base:back");
    EXPECT_STREQ(plain["paint"].GetString(), "");
    EXPECT_STREQ(plain["content"].GetString(), "");
    EXPECT_FALSE(plain["payload"].GetBool());
}

TEST_F(SlotJson, StatusMapAndRows)
{
    // Ids are handed out when the content loads, so the test looks them up and assumes nothing
    // about their order.
    const uint16_t wet = status_id_get("base:wet"), shiny = status_id_get("base:shiny");
    const uint16_t cracked = content.ids.cracked, stone = content.ids.stone;
    ASSERT_NE(wet, 0);
    ASSERT_NE(shiny, 0);
    status_list_t list{};
    status_list_set(&list, status_entry_t{wet, 0, 0.5f});
    status_list_set(&list, status_entry_t{cracked, stone, 0.25f});
    status_list_set(&list, status_entry_t{shiny, 0, 1.0f});
    json_doc_t doc;
    // A new document is null, and members can be added only to an object.
    doc.SetObject();
    ui_status_map_json(&doc, &doc, "status", &list);
    ui_status_rows_json(&doc, &doc, "statuses", &list);
    // A null list still writes its key, with an empty object or an empty array.
    ui_status_map_json(&doc, &doc, "none", nullptr);
    ui_status_rows_json(&doc, &doc, "no_rows", nullptr);
    // Without a target object or a document nothing is written; the expected text has no "dropped"
    // key, so a stray one would fail the comparison.
    ui_status_map_json(&doc, nullptr, "dropped", &list);
    ui_status_map_json(nullptr, &doc, "dropped", &list);

    json_doc_t want;
    // Members follow the list's order (ascending ids).
    struct member_t {
        uint16_t id;
        // An empty row marks a status that is expected in the map but not among the rows.
        std::string map, row;
    } members[] = {
        {wet, R"("base:wet": {"value": 0.5})", R"({"label": "Wet", "ref": "", "style": "bar"})"},
        {cracked, R"("base:cracked": {"ref": "base:stone", "value": 0.25})", ""},
        {shiny, R"("base:shiny": {"value": 1.0})", R"({"label": "Shiny", "ref": "", "style": "text"})"},
    };
    std::sort(std::begin(members), std::end(members), [](const member_t &a, const member_t &b) { return a.id < b.id; });
    std::string map, rows;
    for (const auto &m : members) {
        map += (map.empty() ? "" : ", ") + m.map;
        if (!m.row.empty())
            rows += (rows.empty() ? "" : ", ") + m.row;
    }
    // Keys follow the order of the calls above, since the two sides are compared as text. The
    // values 0.5, 0.25 and 1.0 are exact in binary, so float storage does not change how they
    // print.
    std::string text = "{\"status\": {" + map + "}, \"statuses\": [" + rows + "], \"none\": {}, \"no_rows\": []}";
    ASSERT_TRUE(json_parse(&want, text.c_str(), text.size(), nullptr, nullptr)) << text;
    EXPECT_EQ(compact(doc), compact(want));
}

} // namespace
