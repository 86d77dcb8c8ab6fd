// The heads-up display's "client" model source on fixture registries,
// inventories and use views: which slots reach "slots" and "hud", the action
// hints, and the hotbar notice's hand changes, refusals and fade on an
// injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/control/use.h"
#include "content/slots.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "net/packets_player.h"
#include "tests/support/world_content_fixture.h"
#include "ui/ui_client_source.h"

namespace {

// Calls the functions behind the "client" model directly with hand-built input and checks the JSON
// or notice they give back, with no window involved. Slot and action tests fill a fresh document
// and compare ids or exact text; the notice test feeds one tick after another, since each result
// depends on the hand seen in the tick before. That remembered hand, the notice and the clock
// outlive a test, so the fixture resets them on both sides. The world content is written first and
// then started, because the slots, items and texts used here come from it.
const auto *g_client_source_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Time moves only when a test adds to it, so the fade can be checked at exact points. SetUp puts
// it back to 10000.
uint64_t g_client_source_now = 10000;
uint64_t _client_source_now(void) { return g_client_source_now; }

class ClientSource : public ::testing::Test {
protected:
    world_content_t content;
    std::vector<packet_inventory_slot_t> inventory;

    void SetUp() override
    {
        // The hands give no order, yet the tests expect them ahead of the slots with orders 10 to
        // 40, left before right.
        content.write("base/slots/left_hand.json", R"({"accepts": "*", "group": "hands", "hud": true})");
        content.write("base/slots/right_hand.json", R"({"accepts": "*", "group": "hands", "hud": true})");
        content.write("base/slots/back.json", R"({"accepts": "*", "order": 10})");
        // Two container slots: the belt shows its sub-slots on the heads-up
        // display, the pack (cut to two places) does not.
        content.write("base/slots/belt.json", R"({"accepts": "*", "order": 20, "container": {"hud": true}})");
        // A chest has three places, but this slot's max of 2 lets only two of them through.
        content.write("base/slots/pack.json", R"({"accepts": "*", "order": 30, "container": {"max": 2}})");
        content.write("base/slots/pouch.json", R"({"accepts": "*", "order": 40, "container": {"hud": true}})");
        // The chest and the crate below differ in "carry" alone; without it a held container adds
        // no places.
        content.write("base/blocks/chest.json", R"({"block_entity": {"type": "base:container", "carry": true,
            "slots": 3}})");
        content.write("base/blocks/crate.json", R"({"block_entity": {"type": "base:container", "slots": 3}})");
        content.write("base/items/stick.json", R"({"texture": "base:items/stick"})");
        // The "blank" refusal exists but has an empty text, for the case where a refusal has
        // nothing to show.
        content.write("base/lang/en_us.json", R"({"items": {"stick": "Stick"},
            "refusals": {"far": "Too far away", "blank": ""}})");
        content.start();
        ui_client_source_reset();
        ui_client_source_clock_set(_client_source_now);
        g_client_source_now = 10000;
    }
    void TearDown() override
    {
        ui_client_source_clock_set(nullptr);
        ui_client_source_reset();
        content.stop();
    }
    // Appends and never replaces, so a test can give one slot two records, and must clear the
    // inventory itself between cases. Names too long for the record are cut, still terminated.
    void hold(const char *slot, const char *item, uint32_t count)
    {
        packet_inventory_slot_t record{};
        snprintf(record.slot, sizeof record.slot, "%s", slot);
        snprintf(record.item, sizeof record.item, "%s", item);
        record.count = count;
        inventory.push_back(record);
    }
    static std::vector<std::string> ids(const json_value_t &array)
    {
        std::vector<std::string> out;
        // An object without an id becomes "?", which makes the comparison fail readably instead of
        // building a string from a null pointer.
        for (const json_value_t &o : array.GetArray())
            out.push_back(json_member_string(&o, "id") ? json_member_string(&o, "id") : "?");
        return out;
    }
};

// An entry fired by the input click (0 primary, 1 use, 2 secondary); what it
// does (its kind, here opening a window) has no say in the hints.
renderer_use_entry_t _client_source_entry(uint8_t click, const char *label, bool hidden = false)
{
    renderer_use_entry_t e{};
    e.kind = 3;
    e.click = click;
    e.hidden = hidden;
    snprintf(e.label, sizeof e.label, "%s", label);
    return e;
}

} // namespace

TEST_F(ClientSource, EverySlotGoesToSlotsAndHudSlotsAlsoToHud)
{
    slot_def_t defs[16];
    const uint32_t n = slots_snapshot(defs, 16);
    ASSERT_GE(n, 3u);
    hold("base:right_hand", "base:stick", 2);
    json_doc_t doc;
    doc.SetObject();
    ui_client_source_slots_json(&doc, &doc, inventory.data(), (uint32_t)inventory.size(), defs, n, 1);
    ASSERT_TRUE(doc["slots"].IsArray());
    std::vector<std::string> all = ids(doc["slots"]), hud = ids(doc["hud"]);
    // The stick is no container, so there is exactly one entry per slot definition.
    EXPECT_EQ(all.size(), n);
    EXPECT_NE(std::find(all.begin(), all.end(), "base:back"), all.end());
    EXPECT_EQ(std::find(hud.begin(), hud.end(), "base:back"), hud.end());
    EXPECT_NE(std::find(hud.begin(), hud.end(), "base:left_hand"), hud.end());
    EXPECT_NE(std::find(hud.begin(), hud.end(), "base:right_hand"), hud.end());

    json_doc_t empty;
    empty.SetObject();
    // With no inventory and no definitions both arrays must still be there, empty rather than
    // missing.
    ui_client_source_slots_json(&empty, &empty, nullptr, 0, nullptr, 0, 0);
    EXPECT_TRUE(empty["slots"].IsArray() && empty["slots"].Empty());
    EXPECT_TRUE(empty["hud"].IsArray() && empty["hud"].Empty());
}

// A carried container's places follow their slot in "slots"; those of a
// container slot shown on the heads-up display come after every heads-up
// slot in "hud", grouped by their slot.
TEST_F(ClientSource, CarriedContainersAddTheirSubSlots)
{
    slot_def_t defs[16];
    const uint32_t n = slots_snapshot(defs, 16);
    struct held_t {
        const char *slot, *item;
    };
    // Each case lists what is held and the full expected order of both arrays, so a misplaced
    // entry fails as well as a missing one.
    struct case_t {
        const char *name;
        std::vector<held_t> held;
        std::vector<std::string> slots, hud;
    };
    // The belt and pouch themselves are not here: the "hud" flag inside "container" puts their
    // places on the display, not the slot.
    const std::vector<std::string> hands = {"base:left_hand", "base:right_hand"};
    const std::vector<std::string> plain = {"base:left_hand", "base:right_hand", "base:back", "base:belt",
                                            "base:pack", "base:pouch"};
    // Three cases guard the order. A chest in the pack gives pack/0 and pack/1 in "slots" and
    // nothing in "hud". An empty record for the belt must not hide the chest recorded after it.
    // With the pouch recorded before the belt, the belt's places still come first, since the slot
    // definitions set the order and not the inventory.
    const case_t cases[] = {
        {"nothing carried", {}, plain, hands},
        {"a chest on the belt",
         {{"base:belt", "base:chest"}},
         {"base:left_hand", "base:right_hand", "base:back", "base:belt", "base:belt/0", "base:belt/1", "base:belt/2",
          "base:pack", "base:pouch"},
         {"base:left_hand", "base:right_hand", "base:belt/0", "base:belt/1", "base:belt/2"}},
        {"a chest in the pack, cut to two and off the display",
         {{"base:pack", "base:chest"}},
         {"base:left_hand", "base:right_hand", "base:back", "base:belt", "base:pack", "base:pack/0", "base:pack/1",
          "base:pouch"},
         hands},
        {"a chest on a plain slot", {{"base:back", "base:chest"}}, plain, hands},
        {"a crate, which is not carried open", {{"base:belt", "base:crate"}}, plain, hands},
        {"a stick", {{"base:belt", "base:stick"}}, plain, hands},
        {"an empty record before the chest's",
         {{"base:belt", ""}, {"base:belt", "base:chest"}},
         {"base:left_hand", "base:right_hand", "base:back", "base:belt", "base:belt/0", "base:belt/1", "base:belt/2",
          "base:pack", "base:pouch"},
         {"base:left_hand", "base:right_hand", "base:belt/0", "base:belt/1", "base:belt/2"}},
        {"pouch and belt both shown, in slot order",
         {{"base:pouch", "base:chest"}, {"base:belt", "base:chest"}},
         {"base:left_hand", "base:right_hand", "base:back", "base:belt", "base:belt/0", "base:belt/1", "base:belt/2",
          "base:pack", "base:pouch", "base:pouch/0", "base:pouch/1", "base:pouch/2"},
         {"base:left_hand", "base:right_hand", "base:belt/0", "base:belt/1", "base:belt/2", "base:pouch/0",
          "base:pouch/1", "base:pouch/2"}},
    };
    for (const case_t &c : cases) {
        inventory.clear();
        // A record without an item gets a count of 0, like an empty slot.
        for (const held_t &h : c.held)
            hold(h.slot, h.item, h.item[0] ? 1 : 0);
        json_doc_t doc;
        doc.SetObject();
        ui_client_source_slots_json(&doc, &doc, inventory.data(), (uint32_t)inventory.size(), defs, n, 1);
        EXPECT_EQ(ids(doc["slots"]), c.slots) << c.name;
        EXPECT_EQ(ids(doc["hud"]), c.hud) << c.name;
        // A sub-slot names its parent and its place.
        for (const json_value_t &o : doc["slots"].GetArray()) {
            const std::string id = json_member_string(&o, "id");
            // An id without a slash is a plain slot and is skipped; "base:belt/2" must have the
            // parent "base:belt" and the sub_index 2.
            const size_t cut = id.find('/');
            if (cut == std::string::npos)
                continue;
            EXPECT_STREQ(json_member_string(&o, "parent"), id.substr(0, cut).c_str()) << c.name;
            EXPECT_EQ(o["sub_index"].GetInt(), std::stoi(id.substr(cut + 1))) << c.name;
        }
    }
}

TEST_F(ClientSource, ActionHintsFollowTheUseView)
{
    struct case_t {
        const char *name;
        std::vector<renderer_use_entry_t> entries;
        // Positions in the whole entry list, with -1 for none. In "use with detail" a use of 1
        // picks "Pour", the second entry overall, and not "Drink", the second among the uses.
        int8_t primary, secondary, use;
        std::string expect; // compact JSON of "actions"
    };
    // A lone hidden entry shows nothing, but with a second entry for the same click the hints
    // appear and name the chosen one, hidden or not. A label breaks after its first colon only, so
    // "Pour: water: cold" becomes "Pour:" above "water: cold". The progress is passed on even when
    // nothing is visible.
    const case_t cases[] = {
        {"no view", {}, -1, -1, -1, R"({"visible":false,"progress":0.0})"},
        {"nothing chosen", {_client_source_entry(1, "a")}, -1, -1, -1, R"({"visible":false,"progress":0.5})"},
        {"hidden only primary", {_client_source_entry(0, "Dig", true)}, 0, -1, -1,
         R"({"visible":false,"progress":0.5})"},
        {"hidden primary of two",
         {_client_source_entry(0, "Dig", true), _client_source_entry(0, "Hit")},
         0,
         -1,
         -1,
         R"({"visible":true,"has_primary":true,"has_secondary":false,"has_use":false,"gap_primary":false,)"
         R"("gap_secondary":false,"primary":{"icon":"","item":"","name":"Dig","cooldown":0.0,"selected":true},)"
         R"("uses":[],"use_name":"","progress":0.5})"},
        {"use with detail",
         {_client_source_entry(2, "Open"), _client_source_entry(1, "Pour: water: cold"),
          _client_source_entry(1, "Drink")},
         -1,
         0,
         1,
         R"({"visible":true,"has_primary":false,"has_secondary":true,"has_use":true,"gap_primary":false,)"
         R"("gap_secondary":true,"secondary":{"icon":"","item":"","name":"Open","cooldown":0.0,"selected":true},)"
         R"("uses":[{"icon":"","item":"","name":"Pour:\nwater: cold","cooldown":0.0,"selected":true},)"
         R"({"icon":"","item":"","name":"Drink","cooldown":0.0,"selected":false}],)"
         R"("use_name":"Pour:\nwater: cold","progress":0.5})"},
    };
    for (const case_t &c : cases) {
        renderer_use_view_t view{};
        view.count = (uint8_t)c.entries.size();
        for (size_t i = 0; i < c.entries.size(); i++)
            view.entries[i] = c.entries[i];
        // The choices are set in every case because a zeroed view would mean entry 0 is chosen,
        // not none.
        view.primary = c.primary;
        view.secondary = c.secondary;
        view.use = c.use;
        view.active = -1;
        view.progress = 0.5f;
        json_doc_t doc;
        doc.SetObject();
        // The case without entries passes a null view, which must give progress 0.0 instead of the
        // 0.5 set above.
        ui_client_source_actions_json(&doc, &doc, c.entries.empty() ? nullptr : &view);
        std::string text;
        ASSERT_TRUE(json_write(&doc["actions"], 0, &text));
        // Compared as text, so the order of the keys and the form of the numbers are part of what
        // is checked.
        EXPECT_EQ(text, c.expect) << c.name;
    }
}

TEST_F(ClientSource, HandChangesAndRefusalsSetTheNoticeWhichFades)
{
    hold("base:left_hand", "base:stick", 1);
    // The first connected tick only records the hand.
    ui_client_source_notices(true, 1, inventory.data(), (uint32_t)inventory.size(), false, "", 0);
    EXPECT_STREQ(ui_client_notice_text(), "");
    // Going from hand 1, the empty right one, to hand 0 shows the name of the stick held there.
    ui_client_source_notices(true, 0, inventory.data(), (uint32_t)inventory.size(), false, "", 0);
    EXPECT_STREQ(ui_client_notice_text(), "Stick");
    EXPECT_EQ(ui_client_notice_alpha(), 1.0f);
    // The notice stays at full strength for 1500 and then fades over 500: at 1750 it has (2000 -
    // 1750) / 500 = 0.5 left, and at 2000 it reaches zero and its text is emptied too.
    g_client_source_now += 1500;
    EXPECT_EQ(ui_client_notice_alpha(), 1.0f);
    g_client_source_now += 250;
    EXPECT_NEAR(ui_client_notice_alpha(), 0.5f, 1e-6);
    g_client_source_now += 250;
    EXPECT_EQ(ui_client_notice_alpha(), 0.0f);
    EXPECT_STREQ(ui_client_notice_text(), "");

    // Back to the empty right hand: any notice goes at once.
    ui_client_notice_set("Something", "");
    ui_client_source_notices(true, 1, inventory.data(), (uint32_t)inventory.size(), false, "", 0);
    EXPECT_STREQ(ui_client_notice_text(), "");

    struct case_t {
        const char *key;
        uint8_t flag;
        const char *text;
        const char *colour;
    };
    // The flag picks the colour: 0 gives "error" and 1 gives none, with the same text.
    const case_t cases[] = {
        {"base:refusals.far", 0, "Too far away", "error"},
        {"base:refusals.far", 1, "Too far away", ""},
        {"base:refusals.blank", 0, "", ""}, // the hand change of the same tick set no colour
    };
    for (const case_t &c : cases) {
        // Puts in a text and colour that no case expects, so anything left over from before the
        // tick shows up.
        ui_client_notice_set("Before", "old");
        // A refusal wins over a hand change in the same tick.
        ui_client_source_notices(true, 0, inventory.data(), (uint32_t)inventory.size(), true, c.key, c.flag);
        EXPECT_STREQ(ui_client_notice_text(), c.text) << c.key;
        EXPECT_STREQ(ui_client_notice_color(), c.colour) << c.key;
        // The blank refusal leaves no notice, so there is no strength to check.
        if (c.text[0]) {
            EXPECT_EQ(ui_client_notice_alpha(), 1.0f);
        }
        // Returns to the right hand so that the next case again changes hands within its tick;
        // otherwise only the first would test a refusal against a hand change.
        ui_client_source_notices(true, 1, inventory.data(), (uint32_t)inventory.size(), false, "", 0);
    }

    // An empty text empties the notice and keeps the colour token.
    ui_client_notice_set("Refused", "error");
    // The new colour is dropped along with the empty text, so "error" must remain.
    ui_client_notice_set("", "other");
    EXPECT_STREQ(ui_client_notice_text(), "");
    EXPECT_STREQ(ui_client_notice_color(), "error");

    // Not connected forgets the hand: the next connected tick shows nothing.
    ui_client_notice_set("", nullptr);
    // The last hand seen was the right one, so without this tick the next would count as a change
    // to the left hand and show "Stick". It also passes a null inventory with a count of 0.
    ui_client_source_notices(false, 0, nullptr, 0, false, "", 0);
    ui_client_source_notices(true, 0, inventory.data(), (uint32_t)inventory.size(), false, "", 0);
    EXPECT_STREQ(ui_client_notice_text(), "");
}
