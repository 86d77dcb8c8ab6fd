// Player inventories over real content folders and a real players folder:
// moves, merges, swaps, worn containers with their sub-slots, giving and the
// temperature compare-and-set.
#include "server/program/inventory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "content/container.h"
#include "content/slots.h"
#include "engine/ids.h"
#include "server/program/players.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "tests/content/registries_lua_fixture.h"
#include "tests/support/test_support.h"

namespace {

// GoogleTest takes ownership of the registered environment and deletes it after the run, so
// nothing here frees it. Holding the result in a namespace-scope pointer makes the registration
// run during static initialisation, before any test starts.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

const uint8_t kClient[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each test gets a fresh content world, a fresh players folder and one resolved player, whose id
// is kept in uuid for the helpers and the calls under test. The tests set slots through
// players_slot_set and read them back as short strings, so one comparison covers both item and
// count.
class Inventory : public content_lua::content_test_t {
protected:
    temp_dir_t folder;
    uint8_t uuid[16] = {};

    // The order matters: the content files must be on disk before world.start() loads them, and
    // the player is resolved only once the store has been opened on the folder.
    void SetUp() override
    {
        world.write("base/slots/left_hand.json", R"({"accepts": "*", "order": 0})");
        world.write("base/slots/right_hand.json", R"({"accepts": "*", "order": 1})");
        // The cap of 9 is below the chest's 12 slots, so a worn chest splits: places 0 to 8 become
        // sub-slots such as base:back/0, and places 9 to 11 stay behind in the payload.
        world.write("base/slots/back.json", R"({"accepts": "*", "order": 2, "container": {"max": 9}})");
        // The belt takes only items tagged a:tools, and that tag lists just a:pick, so stone
        // serves as the refused item in the move cases.
        world.write("base/slots/belt.json", R"({"accepts": "#a:tools", "order": 3})");
        world.write("a/items/stone.json", R"({"components": {"stack_size": 64}})");
        world.write("a/items/stick.json", R"({"components": {"stack_size": 16}})");
        world.write("a/items/pick.json", R"({"components": {"stack_size": 1}})");
        world.write("a/tags/items/tools.json", R"({"values": ["a:pick"]})");
        world.write("a/blocks/chest.json",
                    R"({"block_entity": {"type": "base:container", "carry": true, "slots": 12}})");
        world.start();
        ASSERT_TRUE(players_init(folder.path().c_str()));
        ASSERT_TRUE(players_resolve(kClient, "Ann", uuid));
    }
    // Undoes SetUp in reverse: the player store closes while the content it was opened against is
    // still loaded.
    void TearDown() override
    {
        players_shutdown();
        content_test_t::TearDown();
    }

    // A null item with count 0 empties the slot. The caller keeps its state and frees it after the
    // call. A failed assertion here returns from this helper only; the test itself carries on.
    void set(const char *slot, const char *item, uint32_t count, const item_state_t *state = nullptr)
    {
        ASSERT_TRUE(players_slot_set(uuid, slot, item, count, state)) << slot;
    }
    // "item xcount" or "" for an empty slot.
    std::string held(const char *slot)
    {
        char name[128] = "";
        uint32_t count = 0;
        // A failed lookup also reads as an empty string, so an unknown slot such as base:nowhere
        // looks the same as an empty one.
        if (!players_slot_item_get(uuid, slot, name, sizeof(name), &count))
            return "";
        return std::string(name) + " x" + std::to_string(count);
    }
    // A chest item state whose payload holds n stacks of stone, counts 1..n.
    void chest_state(uint32_t n, item_state_t *state)
    {
        const block_entity_type_t *type = nullptr;
        container_t *c = (container_t *)slots_container_instance_create("a:chest", &type);
        ASSERT_NE(c, nullptr);
        // The loop does not check against the container's own size, so n must stay within the
        // chest's 12 slots.
        for (uint32_t i = 0; i < n; i++) {
            c->slots[i].item = intern_get("a:stone");
            c->slots[i].count = i + 1;
        }
        uint8_t bytes[65536];
        net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
        ASSERT_TRUE(type->ops.serialize(type, c, &writer));
        type->ops.destroy(type, c);
        *state = item_state_t{};
        // The payload length is the writer's position, the bytes really written, not the size of
        // the buffer.
        ASSERT_TRUE(item_state_payload_set(state, "base:container", bytes, (uint32_t)writer.position));
    }
    // Counts of the stacks in a chest payload, "-" for empty places.
    std::string chest_counts(const item_state_t *state)
    {
        const block_entity_type_t *type = nullptr;
        // The probe is made only to learn the block entity type and is destroyed at once;
        // deserialize then builds the container that is read. The state must carry a payload, so
        // callers check has_payload first.
        container_t *probe = (container_t *)slots_container_instance_create("a:chest", &type);
        type->ops.destroy(type, probe);
        net_buffer_t reader = net_buffer_reader(state->payload->data, state->payload->length);
        container_t *c = (container_t *)type->ops.deserialize(type, &reader);
        if (!c)
            return "unreadable";
        std::string out;
        // Each place adds its count or a dash and then a space, so expected strings have one entry
        // per place and end in a space.
        for (uint16_t i = 0; i < c->count; i++)
            out += (c->slots[i].item ? std::to_string(c->slots[i].count) : "-") + " ";
        type->ops.destroy(type, c);
        return out;
    }
};

// One row of the move table: what both slots hold before, the move asked for, whether it should
// succeed, and what both hold after. A null to_item leaves the destination empty at the start.
struct move_case_t {
    const char *what;
    const char *from_item;
    uint32_t from_count;
    bool from_payload;
    const char *to_item;
    uint32_t to_count;
    const char *from;
    const char *to;
    // Zero asks for the whole stack, or as much of it as fits: 40 stones moved onto 50 shift 64 -
    // 50 = 14 and leave 26 behind.
    uint32_t count;
    bool ok;
    const char *from_after;
    const char *to_after;
};

TEST_F(Inventory, MovesMergesAndSwapsFollowTheStackRules)
{
    // The payload row sets 10 stones but the slot keeps one, since a stack with a payload is
    // stored as a single item; asking for 5 then moves that one and empties the source. A swap
    // needs the whole stack, because a part left behind would have no room beside the item coming
    // back.
    const move_case_t cases[] = {
        {"half into empty", "a:stone", 10, false, nullptr, 0, "base:left_hand", "base:right_hand", 5, true,
         "a:stone x5", "a:stone x5"},
        {"a payload stack is one item", "a:stone", 10, true, nullptr, 0, "base:left_hand", "base:right_hand", 5,
         true, "", "a:stone x1"},
        {"merge up to the stack size", "a:stone", 40, false, "a:stone", 50, "base:left_hand", "base:right_hand", 0,
         true, "a:stone x26", "a:stone x64"},
        {"merge onto a full stack", "a:stone", 4, false, "a:stone", 64, "base:left_hand", "base:right_hand", 0, false,
         "a:stone x4", "a:stone x64"},
        {"whole swap", "a:stone", 3, false, "a:stick", 2, "base:left_hand", "base:right_hand", 0, true, "a:stick x2",
         "a:stone x3"},
        {"part swap refused", "a:stone", 3, false, "a:stick", 2, "base:left_hand", "base:right_hand", 1, false,
         "a:stone x3", "a:stick x2"},
        {"swap into a slot that refuses the item", "a:stone", 3, false, "a:pick", 1, "base:left_hand", "base:belt", 0,
         false, "a:stone x3", "a:pick x1"},
        {"into a slot that refuses the item", "a:stone", 3, false, nullptr, 0, "base:left_hand", "base:belt", 0, false,
         "a:stone x3", ""},
        {"to itself", "a:stone", 3, false, nullptr, 0, "base:left_hand", "base:left_hand", 0, false, "a:stone x3",
         "a:stone x3"},
        {"unknown slot", "a:stone", 3, false, nullptr, 0, "base:left_hand", "base:nowhere", 0, false, "a:stone x3",
         ""},
    };
    // The rows share one player, so the slots they use are emptied first; otherwise a stack left
    // by one row would change the next.
    for (const move_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        set("base:left_hand", nullptr, 0);
        set("base:right_hand", nullptr, 0);
        set("base:belt", nullptr, 0);
        item_state_t state{};
        if (c.from_payload) {
            ASSERT_TRUE(item_state_payload_set(&state, "a:note", "hi", 2));
        }
        set(c.from, c.from_item, c.from_count, &state);
        item_state_free(&state);
        // A null to_item skips the call rather than clearing the slot: in the "to itself" row,
        // clearing the destination would erase the stack just placed there.
        if (c.to_item)
            set(c.to, c.to_item, c.to_count);
        EXPECT_EQ(players_slot_move(uuid, c.from, c.to, c.count, 293.15f), c.ok);
        // Both slots are checked in refused rows too, so a move that fails must leave source and
        // destination as they were.
        EXPECT_EQ(held(c.from), c.from_after);
        EXPECT_EQ(held(c.to), c.to_after);
    }
}

// Moving the worn chest into its own sub-slot would put the container inside itself, and the
// reverse move would push a sub-slot's stack onto the container that holds it. Both are refused,
// and neither changes anything.
TEST_F(Inventory, MoveBetweenASlotAndItsOwnSubSlotIsRefused)
{
    set("base:back", "a:chest", 1);
    set("base:back/0", "a:stone", 4);
    EXPECT_FALSE(players_slot_move(uuid, "base:back", "base:back/3", 0, 293.15f));
    EXPECT_FALSE(players_slot_move(uuid, "base:back/0", "base:back", 0, 293.15f));
    EXPECT_EQ(held("base:back"), "a:chest x1");
    EXPECT_EQ(held("base:back/0"), "a:stone x4");
}

TEST_F(Inventory, ContainerSlotTakesOneItemAndDiscardsSubSlotsWhenEmptied)
{
    EXPECT_FALSE(players_slot_set(uuid, "base:back", "a:stone", 2, nullptr));
    // The chest is the right kind of item here, so the count of 2 alone causes the refusal.
    EXPECT_FALSE(players_slot_set(uuid, "base:back", "a:chest", 2, nullptr));
    set("base:back", "a:chest", 1);
    set("base:back/8", "a:stone", 7);
    // Sub-slots count from 0, so index 8, filled just before, is the last and 9 is one too far.
    EXPECT_FALSE(players_slot_set(uuid, "base:back/9", "a:stone", 1, nullptr)) << "beyond the 9 provided";
    set("base:back", nullptr, 0);
    EXPECT_EQ(held("base:back"), "");
    // Clearing the slot with a set throws the sub-slots' contents away with the chest, whereas
    // taking the chest packs them into its payload.
    EXPECT_EQ(held("base:back/8"), "");
}

// While the chest is worn, its first nine stacks live in the sub-slots and the payload holds only
// the tail. Edits to sub-slots reach the payload when the chest is taken off.
TEST_F(Inventory, WornContainerUnpacksNineAndKeepsTheTailThenPacksItBack)
{
    item_state_t state;
    chest_state(12, &state);
    set("base:back", "a:chest", 1, &state);
    item_state_free(&state);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(held(("base:back/" + std::to_string(i)).c_str()), "a:stone x" + std::to_string(i + 1)) << i;
    player_slot_view_t view{};
    ASSERT_TRUE(players_slot_get(uuid, "base:back", &view));
    ASSERT_TRUE(view.has_payload);
    // The nine unpacked places read as empty in the payload, so no stack exists both there and in
    // a sub-slot.
    EXPECT_EQ(chest_counts(&view.state), "- - - - - - - - - 10 11 12 ");
    item_state_free(&view.state);

    set("base:back/0", "a:stone", 30);
    set("base:back/4", nullptr, 0);
    // A count of 0 takes the whole stack. The sub-slots are packed back by index: 30 replaces the
    // 1 in place 0, the emptied place 4 stays a gap rather than closing up, and the tail 10, 11,
    // 12 keeps its places.
    ASSERT_TRUE(players_slot_take(uuid, "base:back", 0, &view));
    ASSERT_TRUE(view.has_payload);
    EXPECT_EQ(chest_counts(&view.state), "30 2 3 4 - 6 7 8 9 10 11 12 ");
    item_state_free(&view.state);
    EXPECT_EQ(held("base:back"), "");
    EXPECT_EQ(held("base:back/0"), "");
}

// The left hand comes first in slot order, yet the right hand is topped up first because it
// already holds stone: 60 + 4 fills it to 64, and the other 6 go to the empty left hand.
TEST_F(Inventory, AddFillsAPartialRightHandBeforeAnEmptyLeftHand)
{
    set("base:right_hand", "a:stone", 60);
    // The return value is the number of items that found no place, so 0 means all were added.
    EXPECT_EQ(players_inventory_add(uuid, "a:stone", 10, nullptr, 293.15f), 0u);
    EXPECT_EQ(held("base:right_hand"), "a:stone x64");
    EXPECT_EQ(held("base:left_hand"), "a:stone x6");
    EXPECT_EQ(players_inventory_count(uuid, "a:stone"), 70u);
    // Hands full of something else and no container worn: all is left over.
    set("base:left_hand", "a:stick", 1);
    // The belt is empty and accepts picks, yet all 3 are left over: adding does not reach for the
    // belt.
    EXPECT_EQ(players_inventory_add(uuid, "a:pick", 3, nullptr, 293.15f), 3u);
    set("base:back", "a:chest", 1);
    EXPECT_EQ(players_inventory_add(uuid, "a:pick", 3, nullptr, 293.15f), 0u);
    // Picks stack to 1, so three of them need three places, base:back/0 to base:back/2.
    EXPECT_EQ(held("base:back/2"), "a:pick x1");
}

// The new temperature is written only if the item, count and temperature the caller last read
// still match the slot. Each refused call below gets one argument wrong, so each check is shown on
// its own.
TEST_F(Inventory, TemperatureCompareAndSet)
{
    item_state_t warm{};
    warm.temperature = 350.0f;
    set("base:left_hand", "a:stone", 5, &warm);
    player_slot_view_t rows[8];
    ASSERT_EQ(players_inventory_get(uuid, rows, 8), 1u);
    // The expected value is the one read back, not 350, because the stored temperature may differ
    // slightly while the checks below need an exact match.
    float stored = rows[0].state.temperature;
    EXPECT_NEAR(stored, 350.0f, 0.01f);
    EXPECT_FALSE(players_slot_temperature_set(uuid, "base:left_hand", "a:stone", 5, stored + 1.0f, 300.0f));
    EXPECT_FALSE(players_slot_temperature_set(uuid, "base:left_hand", "a:stone", 4, stored, 300.0f));
    // Item, count and old temperature all match here, so the NaN as the new value is what gets
    // refused.
    EXPECT_FALSE(players_slot_temperature_set(uuid, "base:left_hand", "a:stone", 5, stored, NAN));
    ASSERT_EQ(players_inventory_get(uuid, rows, 8), 1u);
    EXPECT_EQ(rows[0].state.temperature, stored);
    EXPECT_TRUE(players_slot_temperature_set(uuid, "base:left_hand", "a:stone", 5, stored, 0.0f));
    ASSERT_EQ(players_inventory_get(uuid, rows, 8), 1u);
    EXPECT_EQ(rows[0].state.temperature, 0.0f);
}

TEST_F(Inventory, ConsumeAndPartialTake)
{
    set("base:left_hand", "a:stone", 10);
    EXPECT_EQ(players_slot_consume_item(uuid, "base:left_hand", "a:stick", 3), 0u);
    // Consuming takes up to the count asked for and returns how many went. A different item in the
    // slot gives 0 and leaves the stack alone.
    EXPECT_EQ(players_slot_consume_item(uuid, "base:left_hand", "a:stone", 3), 3u);
    player_slot_view_t view{};
    // Seven stones are left, so taking 8 fails outright rather than handing over 7. Consuming 9
    // from the last 3 further down does settle for what is there.
    EXPECT_FALSE(players_slot_take(uuid, "base:left_hand", 8, &view));
    ASSERT_TRUE(players_slot_take(uuid, "base:left_hand", 4, &view));
    EXPECT_EQ(view.count, 4u);
    EXPECT_EQ(held("base:left_hand"), "a:stone x3");
    EXPECT_EQ(players_slot_consume_item(uuid, "base:left_hand", "a:stone", 9), 3u);
    EXPECT_EQ(held("base:left_hand"), "");
}

} // namespace

namespace {

// The request bodies a client reaches: a slot move goes through and the
// inventory packet it gets back shows it; setting a slot needs an operator in
// god mode.
TEST_F(Inventory, RequestBodiesMoveSlotsAndBuildTheInventoryPacket)
{
    set("base:left_hand", "a:stone", 10);
    // This call's result is not checked here; the move shows in the packet below as 6 stones left
    // and 4 on the right.
    server_slot_move_apply(uuid, "base:left_hand", "base:right_hand", 4, nullptr);
    server_inventory_set_apply(uuid, "base:belt", "a:pick", 1, nullptr);
    EXPECT_EQ(held("base:belt"), "") << "not an operator in god mode";
    item_state_t note{};
    ASSERT_TRUE(item_state_payload_set(&note, "a:note", "x", 1));
    set("base:belt", "a:pick", 1, &note);
    item_state_free(&note);

    std::unique_ptr<packet_player_inventory_t> packet(new packet_player_inventory_t());
    ASSERT_TRUE(server_inventory_packet_build(uuid, packet.get()));
    std::vector<uint8_t> bytes(1 << 16);
    net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_player_inventory_write(&writer, packet.get()));
    // The unique_ptr deletes only the packet struct, so what its slots hold is released by this
    // call first.
    packet_player_inventory_free(packet.get());
    std::unique_ptr<packet_player_inventory_t> read(new packet_player_inventory_t());
    // The reader is limited to the bytes written, so a read that ran past the packet's end would
    // fail instead of finding the zeroes in the rest of the buffer.
    net_buffer_t reader = net_buffer_reader(bytes.data(), writer.position);
    ASSERT_TRUE(packet_player_inventory_read(&reader, read.get()));
    std::string seen;
    for (uint32_t i = 0; i < read->count; i++)
        seen += std::string(read->slots[i].slot) + "=" + read->slots[i].item + " x" +
                std::to_string(read->slots[i].count) +
                ((read->slots[i].state.flags & ITEM_STATE_FLAG_PAYLOAD) ? " +payload" : "") + "; ";
    packet_player_inventory_free(read.get());
    // Filled slots come in slot order, the empty back slot is left out, and only the belt's pick
    // carries the payload flag.
    EXPECT_EQ(seen, "base:left_hand=a:stone x6; base:right_hand=a:stone x4; base:belt=a:pick x1 +payload; ");
}

} // namespace

namespace {

// A payload belongs to the stack as a whole, so taking or moving 5 of the 10 is refused and the
// stack stays intact.
TEST_F(Inventory, PartOfAStackWithAPayloadStaysWhereItIs)
{
    // Only a record file can hold a payload stack of more than one.
    players_shutdown();
    const char *text = R"({"uuid": "00000000-0000-1000-8000-0000000000aa",
        "client_uuid": "10000000-0000-4000-8000-0000000000aa", "name": "Bo",
        "inventory": {"base:left_hand": {"item": "a:stone", "count": 10,
                                         "payload": {"type": "a:note", "data": "6869"}}}})";
    // The record is written while the store is closed, so that the players_init below starts with
    // it in the folder.
    folder.write("players/00000000-0000-1000-8000-0000000000aa.json", text);
    ASSERT_TRUE(players_init(folder.path().c_str()));
    uuid_t id;
    ASSERT_TRUE(uuid_parse("00000000-0000-1000-8000-0000000000aa", &id));
    // The fixture's uuid now names the player from the record, so held() and the calls below act
    // on that inventory instead of the one SetUp resolved.
    memcpy(uuid, id.bytes, 16);
    EXPECT_FALSE(players_slot_move(uuid, "base:left_hand", "base:right_hand", 5, 293.15f));
    player_slot_view_t view{};
    EXPECT_FALSE(players_slot_take(uuid, "base:left_hand", 5, &view));
    EXPECT_EQ(held("base:left_hand"), "a:stone x10");
    EXPECT_EQ(held("base:right_hand"), "");
}

// A payload that cannot be read does not stop the chest being worn. Its sub-slots start empty but
// still accept items, and taking the chest off with something in them writes a new payload over
// the unreadable one.
TEST_F(Inventory, UnreadableWornPayloadStaysSealedUntilItsSubSlotsReplaceIt)
{
    item_state_t bad{};
    ASSERT_TRUE(item_state_payload_set(&bad, "base:container", "\xff", 1));
    std::string log = log_during([&] { set("base:back", "a:chest", 1, &bad); });
    item_state_free(&bad);
    EXPECT_NE(log.find("The 'a:chest' worn in base:back carries an unreadable container payload; left sealed"),
              std::string::npos)
        << log;
    EXPECT_EQ(held("base:back/0"), "");
    set("base:back/0", "a:stone", 3);
    player_slot_view_t view{};
    log = log_during([&] { ASSERT_TRUE(players_slot_take(uuid, "base:back", 0, &view)); });
    EXPECT_NE(log.find("The unreadable payload of the 'a:chest' worn in base:back is replaced by its sub-slots"),
              std::string::npos)
        << log;
    ASSERT_TRUE(view.has_payload);
    // The new payload has all 12 places of the chest: the 3 stones from sub-slot 0, then eleven
    // empty ones.
    EXPECT_EQ(chest_counts(&view.state), "3 - - - - - - - - - - - ");
    item_state_free(&view.state);
}

TEST_F(Inventory, SplittingAStackKeepsOneStateOnBothHalves)
{
    item_state_t warm{};
    warm.temperature = 400.0f;
    warm.uses_left = 12;
    set("base:left_hand", "a:stone", 10, &warm);
    ASSERT_TRUE(players_slot_move(uuid, "base:left_hand", "base:right_hand", 5, 293.15f));
    player_slot_view_t a{}, b{};
    ASSERT_TRUE(players_slot_get(uuid, "base:left_hand", &a));
    ASSERT_TRUE(players_slot_get(uuid, "base:right_hand", &b));
    EXPECT_EQ(a.count, 5u);
    EXPECT_EQ(b.count, 5u);
    // The halves are compared with each other, not with 400, so the test does not depend on how
    // exactly the store keeps a temperature.
    EXPECT_EQ(a.state.temperature, b.state.temperature);
    EXPECT_EQ(a.state.uses_left, 12);
    EXPECT_EQ(b.state.uses_left, 12);
    // Each view has its own state to free, even though both came from one stack.
    item_state_free(&a.state);
    item_state_free(&b.state);
}

} // namespace
