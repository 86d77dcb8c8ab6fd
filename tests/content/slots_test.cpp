// Slot definitions: sub-slot names, snapshot order, accept rules and hotkeys
// from real asset folders.
#include "content/slots.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/content/registries_lua_fixture.h"

namespace {

// googletest takes ownership of the environment and runs its SetUp before the first test, so
// nothing here deletes it.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

class Slots : public content_lua::content_test_t {};

// One name for the sub-slot parser. The fields slot and number are compared just when ok is true,
// so refused rows hold fillers there.
struct sub_case_t {
    const char *name;
    bool ok;
    const char *slot;
    uint16_t number;
};

// A sub-slot name is a slot id, a slash and a number from 0 to 63. Signs, an empty number, letters
// and a second slash are all refused.
TEST(SlotNames, SubSlotParsing)
{
    const sub_case_t cases[] = {
        {"ns:back/63", true, "ns:back", 63}, {"ns:back/0", true, "ns:back", 0}, {"ns:back/64", false, "", 0},
        {"ns:back/-1", false, "", 0},        {"ns:back/", false, "", 0},        {"ns:back/x", false, "", 0},
        {"ns:back", false, "", 0},           {"ns:back/+3", false, "", 0},      {"ns:back/1/2", false, "", 0},
    };
    for (const sub_case_t &c : cases) {
        char slot[32] = "";
        uint16_t n = 0;
        EXPECT_EQ(slots_parse_sub(c.name, slot, sizeof(slot), &n), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_STREQ(slot, c.slot);
        EXPECT_EQ(n, c.number);
    }
    char buf[16];
    EXPECT_TRUE(slots_sub_id("ns:back", 3, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "ns:back/3");
    // "ns:back/3" needs 9 characters and a terminator. With a size of 6 the call must report
    // failure instead of handing back a shortened id, which could name another slot.
    EXPECT_FALSE(slots_sub_id("ns:back", 3, buf, 6));
    EXPECT_STREQ(slots_hand_id(true), "base:right_hand");
}

TEST_F(Slots, SnapshotOrderAndHashlessAccepts)
{
    // The files are written in an order unlike the expected one, so the result cannot come from
    // the order of writing.
    world.write("b/slots/x.json", "{\"accepts\": \"*\", \"order\": 1}");
    world.write("a/slots/z.json", "{\"accepts\": \"#a:heavy\", \"order\": 1}");
    // The subfolder does not become part of the id: this slot is a:y, not a:more/y.
    world.write("a/slots/more/y.json", "{\"accepts\": \"a:heavy\", \"order\": 1}");
    world.write("a/slots/first.json", "{\"accepts\": \"*\", \"order\": 0.9}");
    world.write("a/blocks/rock.json", "{}");
    // The leaf carries no tag and serves as the counterexample for the accept rules below.
    world.write("a/blocks/leaf.json", "{}");
    world.write("a/tags/items/heavy.json", "{\"values\": [\"a:rock\"]}");
    world.start();
    slot_def_t defs[8];
    uint32_t n = slots_snapshot(defs, 8);
    ASSERT_EQ(n, 4u);
    // Lower order values come first, so a:first leads with 0.9. The other three tie at 1 and are
    // sorted by id: a:y, a:z, b:x.
    EXPECT_STREQ(defs[0].id, "a:first");
    EXPECT_STREQ(defs[1].id, "a:y");
    EXPECT_STREQ(defs[2].id, "a:z");
    EXPECT_STREQ(defs[3].id, "b:x");
    // With room for 2 the snapshot reports the number written, not the 4 that exist. A caller
    // cannot learn the total from a small buffer.
    EXPECT_EQ(slots_snapshot(defs, 2), 2u);
    // a:y says "a:heavy" and a:z says "#a:heavy". Both must act as the tag, so a rule without the
    // hash is not taken as the name of one item.
    for (const char *slot : {"a:y", "a:z"}) {
        EXPECT_TRUE(slots_accepts(slot, "a:rock")) << slot;
        EXPECT_FALSE(slots_accepts(slot, "a:leaf")) << slot;
        EXPECT_FALSE(slots_accepts(slot, "")) << slot;
    }
    EXPECT_TRUE(slots_accepts("b:x", ""));
    // A sub-slot does not inherit the tag rule of its slot: a:y itself refuses untagged items, yet
    // a:y/5 takes anything. The slot before the slash must exist, as the next line shows.
    EXPECT_TRUE(slots_accepts("a:y/5", "anything"));
    EXPECT_FALSE(slots_accepts("a:nope/5", "a:rock"));
    EXPECT_FALSE(slots_accepts("a:y/64", "a:rock"));
    EXPECT_TRUE(slots_spec_accepts("#a:heavy", "a:rock"));
    EXPECT_TRUE(slots_spec_accepts("a:heavy", "a:rock"));
}

// A missing or empty rule means the same as "*", and a null item the same as an empty one. Rules
// that ask for something specific refuse the empty item.
TEST(SlotRules, EmptyItemOnlyForAnything)
{
    EXPECT_TRUE(slots_spec_accepts("*", ""));
    EXPECT_TRUE(slots_spec_accepts("", ""));
    EXPECT_TRUE(slots_spec_accepts(nullptr, nullptr));
    EXPECT_FALSE(slots_spec_accepts("#a:heavy", ""));
    EXPECT_FALSE(slots_spec_accepts("using:saw", nullptr));
}

TEST_F(Slots, BadOnHotkeyKeepsTheOlderDefinition)
{
    world.write("a/slots/belt.json", "{\"accepts\": \"*\", \"hotkey\": \"b\", \"on_hotkey\": \"open\"}");
    world.start();
    slot_def_t def;
    ASSERT_TRUE(slots_def_copy("a:belt", &def));
    EXPECT_EQ(def.on_hotkey, SLOT_HOTKEY_OPEN);
    // The new file differs in two ways: the hotkey "c" is valid, "toggle" is not. One bad value
    // rejects the whole file, so the hotkey must stay "b" too.
    world.write("a/slots/belt.json", "{\"accepts\": \"*\", \"hotkey\": \"c\", \"on_hotkey\": \"toggle\"}");
    // The cape has no earlier definition to fall back on, so its failure leaves no slot at all.
    world.write("a/slots/cape.json", "{\"hotkey\": \"c\"}");
    // The capture starts after the first load, so the lines searched below stem from the reload.
    content_lua::log_capture_t log;
    world.reload();
    std::string lines = log.take();
    EXPECT_NE(lines.find("a:belt: unknown on_hotkey 'toggle' (swap|open)"), std::string::npos);
    EXPECT_NE(lines.find("Failed to parse slot 'a:belt'"), std::string::npos);
    EXPECT_NE(lines.find("a:cape: needs \"accepts\""), std::string::npos);
    ASSERT_TRUE(slots_def_copy("a:belt", &def));
    EXPECT_STREQ(def.hotkey, "b");
    EXPECT_FALSE(slots_def_copy("a:cape", &def));
}

TEST_F(Slots, LongIdsAndContainerKeys)
{
    // The id has 36 characters with its "a:" prefix, above the limit of 31. It is skipped with a
    // warning and not cut short.
    world.write("a/slots/a_very_long_slot_name_beyond_limit.json", "{\"accepts\": \"*\"}");
    // The hotkey list holds 17 usable strings plus an empty one and a number, so it tests both the
    // filter and the limit of 16.
    world.write("a/slots/pack.json",
                "{\"accepts\": \"*\", \"container\": {\"max\": 0.5, \"hud\": true, \"hotkeys\": [\"1\", \"\", 7, "
                "\"2\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\", \"9\", \"10\", \"11\", \"12\", \"13\", \"14\", "
                "\"15\", \"16\", \"17\"]}}");
    world.write("a/slots/odd.json", "{\"accepts\": \"*\", \"container\": 3}");
    content_lua::log_capture_t log;
    world.start();
    std::string lines = log.take();
    EXPECT_NE(lines.find("Slot id 'a:a_very_long_slot_name_beyond_limit' is longer than 31 characters; skipped"),
              std::string::npos);
    EXPECT_NE(lines.find("a:odd: \"container\" must be an object; ignored"), std::string::npos);
    slot_def_t def;
    ASSERT_TRUE(slots_def_copy("a:pack", &def));
    EXPECT_EQ(def.kind, SLOT_KIND_CONTAINER);
    // The max is read as a whole number, so 0.5 ends up as 0.
    EXPECT_EQ(def.container_max, 0);
    EXPECT_TRUE(def.container_hud);
    EXPECT_EQ(def.container_hotkey_count, 16);
    // The empty string and the 7 are left out without using up a place, so "2" follows "1"
    // directly. Index 15 then holds "16", and "17" falls off the end.
    EXPECT_STREQ(def.container_hotkeys[1], "2");
    EXPECT_STREQ(def.container_hotkeys[15], "16");
    // A "container" of the wrong type is dropped with a warning, but the slot itself survives as a
    // plain one.
    ASSERT_TRUE(slots_def_copy("a:odd", &def));
    EXPECT_EQ(def.kind, SLOT_KIND_PLAIN);
}

TEST_F(Slots, ContainerItemsOpenSubSlots)
{
    // The two slots differ in one point: back sets a max, bag leaves it out and so takes the
    // item's own slot count.
    world.write("a/slots/back.json", "{\"accepts\": \"*\", \"container\": {\"max\": 4}}");
    world.write("a/slots/bag.json", "{\"accepts\": \"*\", \"container\": {}}");
    world.write("a/blocks/chest.json",
                "{\"block_entity\": {\"type\": \"base:container\", \"carry\": true, \"slots\": 9, "
                "\"accepts\": [\"#a:food\"]}}");
    // The crate is the chest without "carry", and that alone keeps it from opening sub-slots when
    // it is worn.
    world.write("a/blocks/crate.json", "{\"block_entity\": {\"type\": \"base:container\", \"slots\": 9}}");
    world.start();
    slot_def_t back, bag;
    ASSERT_TRUE(slots_def_copy("a:back", &back));
    ASSERT_TRUE(slots_def_copy("a:bag", &bag));
    // The chest has 9 slots. back limits that to 4, and bag passes all 9 through.
    EXPECT_EQ(slots_container_count(&back, "a:chest"), 4u);
    EXPECT_EQ(slots_container_count(&bag, "a:chest"), 9u);
    EXPECT_EQ(slots_container_count(&bag, "a:crate"), 0u);
    EXPECT_EQ(slots_container_count(&bag, ""), 0u);
    EXPECT_STREQ(slots_container_accepts("a:chest", 0), "#a:food");
    // The chest lists one accept rule, so index 1 is past the end and gives null. A caller can
    // walk the list until then.
    EXPECT_EQ(slots_container_accepts("a:chest", 1), nullptr);
    EXPECT_EQ(slots_container_accepts("a:crate", 0), nullptr);
    // The Lua functions must give the same answers as the C calls above. eval returns the result
    // as text, hence the quoted 4.
    EXPECT_EQ(world.eval("Slots.containerCount('a:back', 'a:chest')"), "4");
    EXPECT_EQ(world.eval("Slots.containerAccepts('a:chest', 0)"), "#a:food");
    const block_entity_type_t *type = nullptr;
    void *instance = slots_container_instance_create("a:chest", &type);
    // A null instance is tolerated here. When there is one, the caller owns it and must destroy it
    // through the type that was handed back with it.
    if (instance) {
        ASSERT_NE(type, nullptr);
        type->ops.destroy(type, instance);
    }
    EXPECT_EQ(slots_container_instance_create("a:crate", &type), nullptr);
    // The out parameter is cleared on failure, so the type of the earlier chest call cannot be
    // mistaken for the crate's.
    EXPECT_EQ(type, nullptr);
}

// "using:<tool>" admits a block item whose block has a "using" action for a
// machine holding that tool; anything else is refused.
TEST_F(Slots, UsingRuleAsksTheActionIndex)
{
    world.write("a/blocks/log.json", "{}");
    world.write("a/blocks/plank.json", "{}");
    world.write("a/items/apple.json", "{}");
    // The action accepts a:log as its target and asks for a tool with the "saw" component. The
    // name after "using:" is matched against that component.
    world.write("a/actions/using/cut.json",
                "{\"targets\": [{\"block\": \"a:log\"}], \"results\": [{\"item\": \"a:plank\"}],"
                " \"conditions\": {\"tool\": {\"has_component\": [\"saw\"]}}}");
    world.write("a/slots/sawbench.json", "{\"accepts\": \"using:saw\"}");
    world.write("a/slots/bare.json", "{\"accepts\": \"using:\"}");
    world.start();
    struct using_case_t {
        const char *rule;
        const char *item;
        bool accepted;
    } cases[] = {
        {"using:saw", "a:log", true},     {"using:axe", "a:log", false},  {"using:saw", "a:plank", false},
        {"using:saw", "a:apple", false},  {"using:saw", "a:ghost", false}, {"using:", "a:log", false},
        {"using:saw", "", false},
    };
    // The refusals differ in cause: no action for the axe, a plank that is a result but no target,
    // an apple that is no block, a ghost that does not exist, a rule without a tool, and no item.
    for (const using_case_t &c : cases)
        EXPECT_EQ(slots_spec_accepts(c.rule, c.item), c.accepted) << c.rule << " " << c.item;
    EXPECT_TRUE(slots_accepts("a:sawbench", "a:log"));
    EXPECT_FALSE(slots_accepts("a:sawbench", "a:plank"));
    EXPECT_FALSE(slots_accepts("a:bare", "a:log"));
    EXPECT_EQ(world.eval("Slots.accepts('a:sawbench', 'a:log')"), "true");
}

// Names that are no sub-slot names are looked up whole, and no slot has them.
TEST_F(Slots, MalformedSubSlotNamesAreNoSlots)
{
    // The slot accepts everything, so a refusal below can come from the name alone and shows that
    // a malformed name does not fall back to ns:back.
    world.write("ns/slots/back.json", "{\"accepts\": \"*\"}");
    world.start();
    for (const char *name : {"ns:back/64", "ns:back/-1", "ns:back/", "ns:back/x", "ns:back/1/2"})
        EXPECT_FALSE(slots_accepts(name, "anything")) << name;
    EXPECT_TRUE(slots_accepts("ns:back/63", "anything"));
    EXPECT_TRUE(slots_accepts("ns:back", ""));
    // Lua finds a sub-slot under its full name and learns the slot it belongs to from parent. A
    // malformed name yields nil.
    EXPECT_EQ(world.eval("Slots.get('ns:back/63').parent"), "ns:back");
    EXPECT_EQ(world.eval("Slots.get('ns:back/x')"), "nil");
}

} // namespace
