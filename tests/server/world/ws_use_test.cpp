// Item uses, block entities, their slots and multiblocks on a real world
// folder with real player records: the use gate's refusals and notices, the
// cooldown window, god mode's whole-cell break that carries a container, slot
// moves with their stack limits, watches, face modes, the tick budget, and a
// multiblock formed, broken and formed again.
#include "server/world/ws_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/assets_load.h"
#include "engine/intern.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_heat_items.h"
#include "server/world/ws_items.h"
#include "server/world/ws_sim.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "world/chunk_cells.h"
#include "world/chunk_entities.h"

namespace {

// gtest runs a registered environment's set-up before the first test and deletes the object itself
// at the end, so nothing here frees it. The namespace-scope initializer runs before main, which is
// early enough for gtest to accept it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;

// High above the terrain: chunk (0, 3, 0) holds only the medium.
constexpr int32_t kY = 3 * 64 + 10;
constexpr const char *kRight = "base:right_hand";

// Fixture with a small content folder, one player and one loaded chunk. Block edits go through the
// edit queue and take effect in drain(), interactions run on the pool and are waited for in
// interact(), and reads of the store happen under the edit lock. The helpers that read or drain
// take that lock themselves, so the tests release it before they call them.
class ItemUse : public ws_test::fixture_t {
protected:
    temp_dir_t extra;
    // Filled by players_resolve() from the client id in SetUp. The helpers address this one
    // player, and packets are matched against it when they are read back.
    uint8_t uuid[16] = {0};

    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    void SetUp() override
    {
        ws_test::fixture_t::SetUp();
        // A file's path under the folder becomes its name: t/actions/using/dig.json is looked up
        // as "t:actions/using/dig". This one sets no range, cooldown or chance, so it shows the
        // defaults.
        extra.write("t/actions/using/dig.json", R"({"action_type": "x", "target": {"block": "*"}})");
        extra.write("t/actions/using/reach.json",
                    R"({"action_type": "x", "target": {"block": "*"}, "base_range": 3})");
        // A chance of 0 makes the refusal certain, so the gate test does not depend on a random
        // draw.
        extra.write("t/actions/using/never.json", R"({"action_type": "x", "target": {"block": "*"}, "chance": 0})");
        extra.write("t/actions/using/slow.json",
                    R"({"action_type": "x", "target": {"block": "*"}, "base_cooldown": 1})");
        // The count of 2 asks for two layers of the same matter in one cell, and both together
        // yield a single flint.
        extra.write("t/actions/using/pair.json",
                    R"({"action_type": "x", "target": {"block": "*", "count": 2},
                        "results": [{"item": "base:flint"}]})");
        extra.write("t/actions/using/paint.json", R"({"action_type": "x", "target": {"block": "*"}, "consume": false,
            "results": [{"modify": "paint", "color": "#f00"}]})");
        extra.write("t/actions/using/scoop.json",
                    R"({"action_type": "x", "target": {"block": "base:sand"}, "results": [{"tool": "fill"}]})");
        extra.write("t/actions/using/knap.json", R"({"action_type": "x", "target": {"item": "base:flint", "count": 2},
            "results": [{"item": "base:stone"}]})");
        // Same kind of item target as knap, but written as a "targets" list and stored under craft
        // instead of using. It needs the whole pile of 3 that its test lays out.
        extra.write("t/actions/craft/smash.json", R"({"action_type": "x", "targets": [{"item": "base:flint", "count": 3}],
            "results": [{"item": "base:stone"}]})");
        extra.write("t/actions/using/scratch.json", R"({"action_type": "x", "target": {"block": "*"},
            "consume": false, "results": [{"modify": "paint", "color": "#0f0", "tool": "consume"}]})");
        extra.write("t/items/bucket.json", R"({"components": {"container": {"layers": 1}}})");
        // Nine slots with "carry" set: breaking the block keeps the container inside the item,
        // which the god mode test relies on.
        extra.write("t/blocks/crate.json", R"({"kind": "modeled", "material": "base:oak",
            "block_entity": {"type": "base:container", "slots": 9, "carry": true},
            "item_def": {"components": {"stack_size": 16}}})");
        // Binds an entity type that nothing registers, so its cell has a block but gets no entity.
        extra.write("t/blocks/ghost.json", R"({"kind": "modeled", "block_entity": {"type": "t:nobody"}})");
        // One layer with one row: the master chest followed by two oak planks, so a chest at x 10
        // needs planks at 11 and 12.
        extra.write("t/multiblocks/bench.json",
                    R"({"master": "base:chest", "layers": [["MPP"]],
                        "key": {"M": "master", "P": "base:planks/base.oak"}})");
        // The files above have to be written before this call, because it reads the folder's
        // contents at this moment.
        ASSERT_TRUE(assets_folder_load(extra.path().c_str()));
        events_flush();
        ASSERT_TRUE(players_init(dir.file("players").c_str()));
        const uint8_t client[16] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
        ASSERT_TRUE(players_resolve(client, "Ann", uuid));
        ASSERT_TRUE(start());
        // The chunk spans x 0 to 63 and y 192 to 255. kY is 202 and kY + 20 is 222, so the cells
        // up to x 62 used below lie in it. Tests that go further in x load chunks 1 and 2
        // themselves.
        ASSERT_NE(ws_dim_chunk_load(dim(), 0, 3, 0), nullptr);
        net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the service goes first because it uses the player records, then
        // the records, then the base fixture.
        world_service_shutdown();
        players_shutdown();
        ws_test::fixture_t::TearDown();
    }
    // Turns an action's name into the index a use request carries. An unknown name fails the test
    // through EXPECT_GE but does not stop it, so the use that follows still runs with a
    // meaningless index.
    uint16_t action(const char *name)
    {
        int32_t index = actions_def_index(actions_def_get(name));
        EXPECT_GE(index, 0) << name;
        return (uint16_t)index;
    }
    // Applies the queued edits now. They are carried out under the edit lock while their effects
    // are collected in a local list, and the list is flushed after the unlock, so the lock is not
    // held during that work. Calling this with the lock held would break that order.
    void drain()
    {
        std::vector<ws_edit_effect_t> effects;
        ws_edit_lock();
        ws_edits_drain(true, &effects);
        ws_edit_unlock();
        ws_edit_effects_flush(&effects, true);
    }
    // Puts a block through the same queue as other edits, with god mode set on the command, so the
    // player needs no such item. A failed ASSERT in here leaves this helper, not the test that
    // called it.
    void place(const char *block, int32_t x, int32_t y, int32_t z)
    {
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_BLOCK, 0);
        cmd->block.x = x, cmd->block.y = y, cmd->block.z = z;
        cmd->block.block = blocks_id_get(block);
        cmd->god_mode = 1;
        ASSERT_TRUE(ws_edit_push(cmd, false));
        drain();
    }
    // The raw block word, with id, paint and the multiblock bit together. Comparing two words
    // therefore notices a change in layers or paint even when the block id stays the same.
    uint64_t word(int32_t x, int32_t y, int32_t z)
    {
        ws_edit_lock();
        const uint64_t w = chunk_store_block_get(dim()->store, x, y, z);
        ws_edit_unlock();
        return w;
    }
    // Sends a use of the cell (x, kY, 0) from a point `distance` cells along +x from the cell's
    // centre. For x 6 and distance 9 the player stands at 15.5 and the centre is 6.5. Halves and
    // whole numbers are exact in a double, so the limits can be tested right on the edge. The
    // position is passed in, so the one given to player_set() does not decide the range.
    void use(uint16_t index, int32_t x, double distance, bool god = false)
    {
        packet_item_use_t request{};
        request.x = x, request.y = kY, request.z = 0;
        request.face = 255;
        request.hand = 1;
        request.action = index;
        world_service_item_use(uuid, 0, &request, god, x + 0.5 + distance, kY + 0.5, 0.5, nullptr);
        drain();
    }
    // Packet types sent to this player since the last reset, in sending order. The network mutex
    // is held because packets may be added from other threads.
    std::vector<uint16_t> types_sent()
    {
        std::vector<uint16_t> types;
        std::lock_guard<std::mutex> lock(net().mutex);
        for (const ws_test::sent_t &s : net().sent)
            if (s.player == ws_test::net_t::key(uuid))
                types.push_back(s.type);
        return types;
    }
    // The reason in the latest USE_FAILED sent to the player, or an empty string if there was none
    // since the last reset. The tests use the empty string to check that no notice was sent.
    std::string last_notice()
    {
        std::vector<ws_test::sent_t> sent = net().sent_of(uuid, PACKET_USE_FAILED);
        if (sent.empty())
            return "";
        packet_use_failed_t notice{};
        net_buffer_t r = net_buffer_reader(sent.back().bytes.data(), sent.back().bytes.size());
        EXPECT_TRUE(packet_use_failed_read(&r, &notice));
        return notice.reason;
    }
    // The work is queued on the pool and waits there for the edit lock. pools_wait() makes it
    // finished on return, but it would not come back if the caller held that lock, so release it
    // first.
    void interact(packet_block_entity_interact_t record, bool god = false)
    {
        world_service_block_entity_interact(uuid, 0, &record, god, nullptr);
        pools_wait();
    }
    // The container's slot: item and count.
    std::pair<std::string, uint32_t> slot_of(int32_t x, int32_t y, int32_t z, uint16_t slot)
    {
        // An empty cell and an entity whose type id is not registered both leave `type` null and
        // give an empty name with count 0. A slot with count 0 also reports an empty name,
        // whatever item the type returned for it.
        ws_edit_lock();
        block_entity_t *e = ws_block_entity_at(dim(), x, y, z);
        const block_entity_type_t *type = e ? block_entity_type_by_id(e->type_id) : nullptr;
        const char *item = nullptr, *accepts = nullptr;
        uint32_t count = 0;
        const item_state_t *state = nullptr;
        if (type)
            type->ops.slot_get(type, e->payload, slot, &item, &count, &state, &accepts);
        ws_edit_unlock();
        return {item && count ? item : "", count};
    }
    // Asks the player record and gives 0 when the lookup fails, so an empty hand needs no special
    // case in the tests.
    uint32_t hand_count(const char *slot = kRight)
    {
        char name[128];
        uint32_t count = 0;
        return players_slot_item_get(uuid, slot, name, sizeof name, &count) ? count : 0;
    }
};

// Each case uses one action on a fresh stone from a given distance. A refusal must leave the block
// word as it was, send the cell's state before the notice and log why; an accepted use must change
// the word and send no notice. With base_range 3 the use passes at 7 cells and fails at 7.01, so
// the gate allows 4 cells beyond the action's own range.
TEST_F(ItemUse, GateRefusesWithTheCellAndTheRightNoticeOrAllowsWithinRange)
{
    struct case_t {
        const char *name;
        const char *action; // NULL: no action; "?": an index naming nothing
        double distance;
        bool changes;
        const char *notice; // NULL: no USE_FAILED at all
        const char *reason;
    } cases[] = {
        {"no action without god mode", nullptr, 0.0, false, nullptr,
         "no action named, and only god mode breaks without one"},
        {"unknown index", "?", 0.0, false, "base:actions.fail.generic", "no player action by that index"},
        {"default range at 9 cells", "t:actions/using/dig", 9.0, true, nullptr, nullptr},
        {"default range at 9.01 cells", "t:actions/using/dig", 9.01, false, "base:actions.fail.too_far",
         "out of the action's range"},
        {"range 3 at 7 cells", "t:actions/using/reach", 7.0, true, nullptr, nullptr},
        {"range 3 at 7.01 cells", "t:actions/using/reach", 7.01, false, "base:actions.fail.too_far", nullptr},
        {"chance 0", "t:actions/using/never", 0.0, false, "base:actions.fail.generic",
         "the action applies to nothing in the cell under its live conditions"},
    };
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        place("base:stone", x, kY, 0);
        const uint64_t before = word(x, kY, 0);
        // Drops the packets caused by placing the stone, so that the first type checked below
        // belongs to the use itself.
        net().reset();
        net().player_set(uuid, 0.5, kY + 0.5, 0.5);
        // 60000 lies far above the index of any action loaded here. It stands for a request naming
        // an action that does not exist, which differs from a request naming none: the first gets
        // a notice, the second does not.
        const uint16_t index = !c.action ? PACKET_ACTION_NONE : c.action[0] == '?' ? 60000 : action(c.action);
        std::string log = log_during([&] { use(index, x, c.distance); });
        EXPECT_EQ(word(x, kY, 0) != before, c.changes);
        if (!c.changes) {
            std::vector<uint16_t> types = types_sent();
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(types[0], PACKET_BLOCK_UPDATE) << "the cell's true state comes first";
            EXPECT_EQ(last_notice(), c.notice ? c.notice : "");
            EXPECT_NE(log.find("Refused Ann's"), std::string::npos) << log;
            if (c.reason) {
                EXPECT_NE(log.find(c.reason), std::string::npos) << log;
            }
        } else {
            EXPECT_EQ(last_notice(), "");
        }
        // The seven cases use x 2, 4, up to 14. A cell changed by one case is not touched by the
        // next.
        x += 2;
    }
}

// Four actions on separate cells: a target of two layers, the same target with one layer too few,
// a paint that leaves the block in place, and a container in the hand that fills up.
TEST_F(ItemUse, PairedLayersPaintAndFillingAHeldContainer)
{
    // Two layers of one matter make one grant; a single layer is not enough.
    place("base:stone", 20, kY, 0);
    const uint64_t full = word(20, kY, 0);
    use(action("t:actions/using/pair"), 20, 0.0);
    EXPECT_NE(word(20, kY, 0), full);
    EXPECT_EQ(players_inventory_count(uuid, "base:flint"), 1u);
    // Lays a single layer of stone in an empty cell by a layer edit instead of a whole block,
    // which gives the cell too little matter for the pair action.
    ws_edit_cmd_t *layer = ws_edit_cmd_alloc(WS_EDIT_LAYER, 0);
    layer->layer.x = 22, layer->layer.y = kY, layer->layer.z = 0;
    layer->layer.slot = 1;
    layer->layer.block = blocks_id_get("base:stone");
    layer->god_mode = 1;
    ASSERT_TRUE(ws_edit_push(layer, false));
    drain();
    const uint64_t one = word(22, kY, 0);
    // Makes sure that the layer really landed. Without this check the refusal below could also
    // come from an empty cell.
    ASSERT_NE(block_word_id(one), dim()->medium);
    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    use(action("t:actions/using/pair"), 22, 0.0);
    EXPECT_EQ(word(22, kY, 0), one);
    EXPECT_EQ(last_notice(), "base:actions.fail.generic");

    // A non-consuming paint action colours the block and takes nothing.
    place("base:stone", 24, kY, 0);
    use(action("t:actions/using/paint"), 24, 0.0);
    // Paint has its own bits in the block word, so the paint becomes nonzero while the id in the
    // next check still names stone.
    EXPECT_NE(block_word_paint(word(24, kY, 0)), 0u);
    EXPECT_EQ(block_word_id(word(24, kY, 0)), blocks_id_get("base:stone"));

    // A bucket of one layer fills once (water has no item: sand stands in).
    place("base:sand", 26, kY, 0);
    ASSERT_TRUE(players_slot_set(uuid, kRight, "t:bucket", 1, nullptr));
    use(action("t:actions/using/scoop"), 26, 0.0);
    player_slot_view_t view{};
    ASSERT_TRUE(players_slot_get(uuid, kRight, &view));
    // One layer is 16 units, and the bucket holds one layer, so the first scoop fills it to the
    // brim. The second has room for 0 units and must leave the remaining sand untouched.
    EXPECT_EQ(view.state.content_units, 16u);
    EXPECT_EQ(view.state.content, items_id_get("base:sand"));
    // The view's state belongs to the caller and has to be freed after each successful lookup,
    // here and in the other tests.
    item_state_free(&view.state);
    const uint64_t after = word(26, kY, 0);
    use(action("t:actions/using/scoop"), 26, 0.0);
    EXPECT_EQ(word(26, kY, 0), after) << "a full container is not filled again";
}

// Sixteen different items with 2 each fill the table. Then 3 more of the fourth join its entry, 2
// + 3 = 5, although they carry paint. A seventeenth name finds no entry and no free place, so its
// 4 items are dropped and one warning says so.
TEST_F(ItemUse, FullGrantTableAddsToAMatchingGrantOrLosesTheItemsWithAWarning)
{
    static const char *const items[17] = {"t:a", "t:b", "t:c", "t:d", "t:e", "t:f", "t:g", "t:h", "t:i",
                                          "t:j", "t:k", "t:l", "t:m", "t:n", "t:o", "t:p", "t:q"};
    ws_grant_t grants[WS_GRANTS_MAX]{};
    uint8_t count = 0;
    for (int i = 0; i < 16; i++)
        ws_grant_add(grants, &count, items[i], 2, nullptr);
    ASSERT_EQ(count, 16u);
    item_state_t painted{};
    painted.paint = 5;
    std::string log = log_during([&] {
        ws_grant_add(grants, &count, items[3], 3, &painted);
        ws_grant_add(grants, &count, items[16], 4, nullptr);
    });
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(grants[3].count, 5u) << "an unstackable state still joins a grant without payload";
    EXPECT_EQ(count_of(log, "Grant table full: 4 of 't:q' lost"), 1u) << log;
    ws_grant_add(grants, &count, items[0], 0, nullptr);
    EXPECT_EQ(grants[0].count, 2u) << "a count of 0 adds nothing";
    ws_grants_free(grants, count);
}

// A cooldown of 1 second closes the window for 900 ms. The second use, about 100 ms after the
// first, is refused; the third comes at least 920 ms after the first and works. It is only about
// 820 ms after the refused one, so a refused use must not start the window again.
TEST_F(ItemUse, CooldownRefusesQuietlyUntilNinetyPercentOfItsWindowPassed)
{
    const uint16_t slow = action("t:actions/using/slow");
    place("base:stone", 3, kY, 0);
    use(slow, 3, 0.0);
    const uint64_t first = word(3, kY, 0);
    thread_sleep_ms(100);
    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    use(slow, 3, 0.0);
    EXPECT_EQ(word(3, kY, 0), first);
    EXPECT_EQ(types_sent(), std::vector<uint16_t>{PACKET_BLOCK_UPDATE}) << "quiet: no USE_FAILED";
    thread_sleep_ms(820);
    use(slow, 3, 0.0);
    EXPECT_NE(word(3, kY, 0), first) << "900 ms after the first use the window is over";
}

// Follows 5 flint through a full round: into a placed crate, along with the crate into the
// player's hand, and back into the world when the crate is placed elsewhere.
TEST_F(ItemUse, GodModeBreaksACarriedCrateWholeAndPlacingItRestoresItsContents)
{
    place("t:crate", 4, kY, 0);
    ws_edit_lock();
    ASSERT_NE(ws_block_entity_at(dim(), 4, kY, 0), nullptr) << "the crate's container follows its block";
    // The final 255 lets the offer past the face modes: a fresh container's faces are closed, yet
    // all 5 flint go in.
    EXPECT_EQ(ws_entity_slots_offer_locked(dim(), 4, kY, 0, items_def_get("base:flint"), 5, nullptr, 255), 5u);
    ws_edit_unlock();
    use(PACKET_ACTION_NONE, 4, 0.0, true);
    EXPECT_EQ(block_word_id(word(4, kY, 0)), dim()->medium);
    EXPECT_EQ(players_inventory_count(uuid, "t:crate"), 1u);
    player_slot_view_t view{};
    // The use named hand 1, the right one, but the crate arrives in the left hand, so the check
    // looks there.
    ASSERT_TRUE(players_slot_get(uuid, "base:left_hand", &view));
    EXPECT_STREQ(view.item, "t:crate");
    EXPECT_EQ(view.count, 1u);
    ASSERT_NE(view.state.payload, nullptr) << "a carried crate keeps its container";
    EXPECT_STREQ(view.state.payload->type, "base:container");
    item_state_free(&view.state);
    ws_edit_lock();
    EXPECT_EQ(ws_block_entity_at(dim(), 4, kY, 0), nullptr);
    ws_edit_unlock();

    packet_block_action_t placement{};
    placement.x = 6, placement.y = kY, placement.z = 0;
    placement.block = blocks_id_get("t:crate");
    // Hand 0 is the left hand, where the crate now is. The placement is sent without god mode, so
    // it uses up the item, and the inventory count drops to 0 below.
    placement.hand = 0;
    world_service_block_action(uuid, 0, &placement, false, nullptr);
    drain();
    EXPECT_EQ(block_word_id(word(6, kY, 0)), blocks_id_get("t:crate"));
    EXPECT_EQ(slot_of(6, kY, 0, 0), std::make_pair(std::string("base:flint"), 5u));
    EXPECT_EQ(players_inventory_count(uuid, "t:crate"), 0u);
}

// Kind 2 takes from the container into the hand and kind 3 puts from the hand into it; a count of
// 0 means everything. A flint stack ends at 64. Taking 10 into a hand of 60 moves 4 and leaves 16
// of 20. Putting 10 onto 58 moves 6 and leaves 4 in the hand.
TEST_F(ItemUse, SlotMovesKeepStackLimitsAndRefuseWhatCannotMove)
{
    place("base:chest", 8, kY, 0);
    struct case_t {
        const char *name;
        uint8_t kind;
        uint32_t entity_before; // flint in slot 0
        uint32_t hand_before;   // flint in the right hand
        uint32_t count;
        uint32_t entity_after;
        uint32_t hand_after;
    } cases[] = {
        {"take all into an empty hand", 2, 30, 0, 0, 0, 30},
        {"take 10 into a hand of 60 moves 4", 2, 20, 60, 10, 16, 64},
        {"take into a full hand moves nothing", 2, 20, 64, 5, 20, 64},
        {"put 10 where 6 fit: 4 come back", 3, 58, 10, 10, 64, 4},
        {"put all", 3, 0, 12, 0, 12, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        ws_edit_lock();
        block_entity_t *e = ws_block_entity_at(dim(), 8, kY, 0);
        ASSERT_NE(e, nullptr);
        const block_entity_type_t *type = block_entity_type_by_id(e->type_id);
        item_state_t scratch{};
        // Empties slot 0 between the cases: 1000 is more than a stack can hold, so whatever lies
        // there comes out. The state taken along is freed at once, and the offer below then starts
        // from an empty slot.
        type->ops.slot_take(type, e->payload, nullptr, 0, 1000, &scratch);
        item_state_free(&scratch);
        if (c.entity_before) {
            EXPECT_EQ(ws_entity_slots_offer_locked(dim(), 8, kY, 0, items_def_get("base:flint"), c.entity_before,
                                                   nullptr, 255),
                      c.entity_before);
        }
        // The lock must be released before interact(), whose pool job takes it.
        ws_edit_unlock();
        ASSERT_TRUE(players_slot_set(uuid, kRight, c.hand_before ? "base:flint" : nullptr, c.hand_before, nullptr));
        packet_block_entity_interact_t r{};
        r.x = 8, r.y = kY, r.z = 0;
        r.kind = c.kind;
        r.hand = 1;
        r.count = c.count;
        interact(r);
        EXPECT_EQ(slot_of(8, kY, 0, 0).second, c.entity_after);
        EXPECT_EQ(hand_count(), c.hand_after);
    }

    // A shift onto the same slot moves nothing and re-sends the view.
    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    packet_block_entity_interact_t shift{};
    shift.x = 8, shift.y = kY, shift.z = 0;
    shift.kind = PACKET_INTERACT_SHIFT;
    shift.slot = 0, shift.destination_slot = 0;
    interact(shift);
    // The 12 are what the last case, "put all", left in slot 0.
    EXPECT_EQ(slot_of(8, kY, 0, 0).second, 12u);
    EXPECT_EQ(net().sent_of(uuid, PACKET_BLOCK_ENTITY_VIEW).size(), 1u);

    // An entity of a type this server does not know has no slots to move.
    ws_edit_lock();
    // Built by hand with a type name but no type id, and with 4 raw bytes as its payload. This is
    // the form of an entity whose type is unknown: the bytes are kept but cannot be read as slots.
    block_entity_t opaque{};
    opaque.type_name = intern_get("t:gone");
    opaque.opaque_length = 4;
    opaque.payload = mem_calloc_q(1, 4);
    ASSERT_TRUE(chunk_store_block_entity_put(dim()->store, 9, kY, 0, &opaque));
    ws_edit_unlock();
    ASSERT_TRUE(players_slot_set(uuid, kRight, "base:flint", 3, nullptr));
    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    packet_block_entity_interact_t onto{};
    onto.x = 9, onto.y = kY, onto.z = 0;
    onto.kind = 3;
    onto.hand = 1;
    // The count is 0, so the request asks to put all 3 flint. None may leave the hand, because the
    // entity has no slot to receive them.
    interact(onto);
    EXPECT_EQ(hand_count(), 3u);
    ws_edit_lock();
    EXPECT_EQ(ws_block_entity_at(dim(), 9, kY, 0)->opaque_length, 4u) << "the opaque entity is kept as it was";
    ws_edit_unlock();

    // Spawning: refused without god mode; count 0 gives a full stack.
    packet_block_entity_interact_t spawn{};
    // The request leaves its count at 0, which for a spawn means a full stack, 64 for flint. Slot
    // 3 was not used before, so the 0 after the refused request shows that nothing was created.
    spawn.x = 8, spawn.y = kY, spawn.z = 0;
    spawn.kind = PACKET_INTERACT_SPAWN;
    spawn.slot = 3;
    snprintf(spawn.item, sizeof spawn.item, "base:flint");
    interact(spawn, false);
    EXPECT_EQ(slot_of(8, kY, 0, 3).second, 0u);
    interact(spawn, true);
    EXPECT_EQ(slot_of(8, kY, 0, 3), std::make_pair(std::string("base:flint"), 64u));
}

// A player watches at most 8 entities. The nine chests stand at x 0, 2, up to 16; each opening
// sends a view, nine in all, but the ninth pushes out the watch on the chest at x 0.
TEST_F(ItemUse, OpeningANinthEntityDropsTheFirstWatchAndFacesActionSetsItsBits)
{
    for (int32_t i = 0; i < 9; i++)
        place("base:chest", 2 * i, kY, 4);
    for (int32_t i = 0; i < 9; i++) {
        packet_block_entity_interact_t open{};
        open.x = 2 * i, open.y = kY, open.z = 4;
        open.kind = PACKET_INTERACT_OPEN;
        open.hand = 255;
        interact(open);
    }
    EXPECT_EQ(net().sent_of(uuid, PACKET_BLOCK_ENTITY_VIEW).size(), 9u);
    ws_edit_lock();
    EXPECT_EQ(ws_block_entity_watch_count(uuid), 8u);
    ws_edit_unlock();

    // A change to the first chest no longer reaches the player; one to the last does.
    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    packet_block_entity_interact_t faces{};
    faces.x = 16, faces.y = kY, faces.z = 4;
    faces.kind = PACKET_INTERACT_ACTION;
    snprintf(faces.action, sizeof faces.action, "base:faces");
    snprintf(faces.argument, sizeof faces.argument, R"({"face": "top", "mode": "off"})");
    interact(faces);
    // The same change goes to the first chest, which is no longer watched. Both chests are changed
    // but one view is sent, the one for x 16.
    faces.x = 0;
    interact(faces);
    ws_edit_lock();
    // face_modes holds two bits per face. The top face is number 1, so its mode sits in bits 2 and
    // 3, and the value 3 means off. Elsewhere in these tests 1 is used for in and 2 for out.
    EXPECT_EQ((ws_block_entity_at(dim(), 16, kY, 4)->face_modes >> 2) & 3u, 3u);
    ws_edit_unlock();
    EXPECT_EQ(net().sent_of(uuid, PACKET_BLOCK_ENTITY_VIEW).size(), 1u);

    world_service_block_entity_watch_drop(uuid);
    ws_edit_lock();
    EXPECT_EQ(ws_block_entity_watch_count(uuid), 0u);
    ws_edit_unlock();
}

// This thread holds the edit lock while it sends the request, so the job cannot move anything
// before the unlock. The call itself must still return promptly, which shows that it does not wait
// for the job.
TEST_F(ItemUse, InteractionsWaitForTheEditLockOnThePoolNotOnTheCallingThread)
{
    place("base:chest", 30, kY, 0);
    ASSERT_TRUE(players_slot_set(uuid, kRight, "base:flint", 5, nullptr));
    packet_block_entity_interact_t put{};
    put.x = 30, put.y = kY, put.z = 0;
    put.kind = 3;
    put.hand = 1;
    ws_edit_lock();
    const uint64_t start = time_monotonic_ms_get();
    world_service_block_entity_interact(uuid, 0, &put, false, nullptr);
    EXPECT_LT(time_monotonic_ms_get() - start, 1000u);
    // Gives the pool time to start the job and reach the lock. Without the pause, the unchanged
    // hand could simply mean that the job had not begun.
    thread_sleep_ms(50);
    EXPECT_EQ(hand_count(), 5u) << "nothing moves while the lock is held elsewhere";
    ws_edit_unlock();
    pools_wait();
    EXPECT_EQ(hand_count(), 0u);
    EXPECT_EQ(slot_of(30, kY, 0, 0).second, 5u);

    // The public use refuses a count of 0 and an unknown item before any lock.
    bool handled = true;
    EXPECT_EQ(world_service_block_entity_use(0, 30, kY, 0, "base:flint", 0, nullptr, &handled, nullptr), 0u);
    EXPECT_FALSE(handled);
    EXPECT_EQ(world_service_block_entity_use(0, 30, kY, 0, "t:none", 3, nullptr, nullptr, nullptr), 0u);
}

// The warning comes once when the placed block settles and once more on a direct sync, so it is
// tied to each settling and not limited to the first. No entity is created in either case.
TEST_F(ItemUse, ABlockBindingAnUnknownEntityTypeWarnsEachTimeItsCellSettles)
{
    std::string log = log_during([&] { place("t:ghost", 32, kY, 0); });
    EXPECT_EQ(count_of(log, "Block 't:ghost' binds block entity type 't:nobody', which no plugin provides"), 1u)
        << log;
    log = log_during([&] {
        ws_edit_lock();
        ws_block_entity_sync(dim(), 32, kY, 0);
        ws_edit_unlock();
    });
    EXPECT_EQ(count_of(log, "which no plugin provides"), 1u) << log;
    ws_edit_lock();
    EXPECT_EQ(ws_block_entity_at(dim(), 32, kY, 0), nullptr);
    ws_edit_unlock();
}

std::atomic<uint32_t> g_ticks{0};

// Counts its calls and returns true, with which the entities stay awake from one tick to the next.
bool _counting_tick(const block_entity_type_t *, void *, const block_entity_ctx_t *)
{
    g_ticks++;
    return true;
}

// Two chunks hold 1500 awake entities each, 3000 in all. The first call ticks 1500 in one chunk
// and 548 in the other, then reaches its budget of 2048. The next call starts with that second
// chunk from its beginning, so its count is a whole 1500 and not the remaining 952. It stays below
// the budget, so both calls together log one warning.
TEST_F(ItemUse, EntityTickSpendsABudgetOf2048AndResumesWithTheChunkWhereItStopped)
{
    // The operations are copied by value, so replacing the tick affects the new type and leaves
    // base:container as it was.
    block_entity_ops_t ops = block_entity_type_by_id(block_entity_type_index("base:container"))->ops;
    ops.tick = _counting_tick;
    const uint16_t id = block_entity_type_register("t:ticker", &ops, nullptr);
    ASSERT_NE(id, 0);
    const block_entity_type_t *type = block_entity_type_by_id(id);
    ASSERT_NE(ws_dim_chunk_load(dim(), 1, 3, 0), nullptr);
    ws_edit_lock();
    for (int32_t n = 0; n < 3000; n++) {
        block_entity_t e{};
        e.type_id = id;
        e.type_name = type->name;
        e.awake = 1;
        e.payload = block_entity_instance_create(type, nullptr);
        // Spreads each 1500 over rows of 64. Entity 1499 lands at x 27, z 23 of the first chunk,
        // and entity 1500 at x 64, z 0, the first cell of the second.
        const int32_t x = (n < 1500 ? 0 : 64) + n % 1500 % 64, z = n % 1500 / 64;
        ASSERT_TRUE(chunk_store_block_entity_put(dim()->store, x, kY + 20, z, &e));
    }
    g_ticks = 0;
    std::string log = log_during([&] { ws_block_entities_tick(dim(), 0.05f); });
    EXPECT_EQ(g_ticks.load(), 2048u);
    g_ticks = 0;
    log += log_during([&] { ws_block_entities_tick(dim(), 0.05f); });
    EXPECT_EQ(g_ticks.load() % 1500, 0u) << "the next call starts with the chunk it stopped in";
    EXPECT_EQ(count_of(log, "Block entity tick budget (2048) exhausted in dim 0"), 1u) << log;
    ws_edit_unlock();
}

// Awake entities put into (cx, 3, 0) at the given columns of its row kY + 20.
void put_tickers(ws_dimension_t *dim, uint16_t id, int32_t cx, std::initializer_list<int32_t> columns)
{
    // The caller holds the edit lock and has loaded chunk cx. A column counts from the chunk's own
    // edge: column 5 in chunk 1 is x 69.
    const block_entity_type_t *type = block_entity_type_by_id(id);
    for (int32_t column : columns) {
        block_entity_t e{};
        e.type_id = id;
        e.type_name = type->name;
        e.awake = 1;
        e.payload = block_entity_instance_create(type, nullptr);
        ASSERT_TRUE(chunk_store_block_entity_put(dim->store, cx * 64 + column, kY + 20, 0, &e));
    }
}

// Checks that the tick's record of awake entities follows the store when entities are added, put
// to sleep or woken and when chunks come and go. The lambda sets the counter to 0 before each
// call, so each number covers a single tick.
TEST_F(ItemUse, EntityTicksReachEveryAwakeEntityAsChunksLoadAndUnload)
{
    block_entity_ops_t ops = block_entity_type_by_id(block_entity_type_index("base:container"))->ops;
    ops.tick = _counting_tick;
    const uint16_t id = block_entity_type_register("t:loads_ticker", &ops, nullptr);
    ASSERT_NE(id, 0);
    auto ticks = [&] {
        g_ticks = 0;
        ws_block_entities_tick(dim(), 0.05f);
        return g_ticks.load();
    };
    ws_edit_lock();
    EXPECT_EQ(ticks(), 0u) << "nothing placed yet";
    put_tickers(dim(), id, 0, {1, 2});
    // The test gives up the edit lock around each chunk load and takes it again afterwards.
    ws_edit_unlock();
    ASSERT_NE(ws_dim_chunk_load(dim(), 1, 3, 0), nullptr);
    ws_edit_lock();
    put_tickers(dim(), id, 1, {5});
    EXPECT_EQ(ticks(), 3u);
    EXPECT_EQ(ticks(), 3u) << "they stay awake";

    chunk_store_block_entity_awake_set(dim()->store, 1, kY + 20, 0, false);
    chunk_store_block_entity_awake_set(dim()->store, 2, kY + 20, 0, false);
    EXPECT_EQ(ticks(), 1u) << "only the one in the second chunk";
    ASSERT_TRUE(chunk_store_remove(dim()->store, 1, 3, 0));
    EXPECT_EQ(ticks(), 0u) << "its chunk left the store: nothing awake";
    ws_edit_unlock();

    // A chunk loaded after every entity slept, then an entity woken in one
    // loaded long before it.
    ASSERT_NE(ws_dim_chunk_load(dim(), 2, 3, 0), nullptr);
    ws_edit_lock();
    put_tickers(dim(), id, 2, {7, 8, 9});
    EXPECT_EQ(ticks(), 3u);
    // Wakes one of the two sleepers in the first chunk. With the three in the newest chunk that
    // makes 4, while the entity at column 1 sleeps on.
    chunk_store_block_entity_awake_set(dim()->store, 2, kY + 20, 0, true);
    EXPECT_EQ(ticks(), 4u);
    ws_edit_unlock();
}

// The bench lies along x: the chest at 10 and planks at 11 and 12. Breaking the plank at 12
// dissolves it, putting the plank back and running the retry forms it again, and a second chest at
// 13 cannot claim planks that are already members.
TEST_F(ItemUse, BreakingAMemberUnformsTheMultiblockAndTheRetryFormsItAgain)
{
    // The planks come first, so that the pattern is complete when the chest arrives and the chest
    // can form at once.
    place("base:planks/base.oak", 11, kY, 0);
    place("base:planks/base.oak", 12, kY, 0);
    place("base:chest", 10, kY, 0);
    ws_edit_lock();
    block_entity_t *master = ws_block_entity_at(dim(), 10, kY, 0);
    ASSERT_NE(master, nullptr);
    // Receives the reason if forming is refused, which then appears in the assertion's message.
    char why[256] = "";
    if (!master->pattern)
        ws_multiblock_try_form(dim(), 10, kY, 0, why, sizeof why);
    ASSERT_NE(master->pattern, nullptr) << "a new master forms at once: " << why;
    EXPECT_TRUE(block_word_multiblock(chunk_store_block_get(dim()->store, 10, kY, 0)));
    ws_edit_unlock();

    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);
    std::string log = log_during([&] { use(PACKET_ACTION_NONE, 12, 0.0, true); });
    // One member and not two: the broken plank at 12 goes with its block, so only the plank at 11
    // is left to release.
    EXPECT_NE(log.find("unformed, 1 member(s) released"), std::string::npos) << log;
    std::vector<ws_test::sent_t> states = net().sent_of(uuid, PACKET_MULTIBLOCK_STATE);
    ASSERT_FALSE(states.empty());
    packet_multiblock_state_t state{};
    net_buffer_t r = net_buffer_reader(states.back().bytes.data(), states.back().bytes.size());
    ASSERT_TRUE(packet_multiblock_state_read(&r, &state));
    EXPECT_EQ(state.formed, 0);
    EXPECT_STREQ(state.pattern, "t:multiblocks/bench");
    ws_edit_lock();
    EXPECT_EQ(ws_block_entity_at(dim(), 11, kY, 0), nullptr) << "every member is released";
    EXPECT_FALSE(block_word_multiblock(chunk_store_block_get(dim()->store, 10, kY, 0)));
    ws_edit_unlock();

    place("base:planks/base.oak", 12, kY, 0);
    ws_edit_lock();
    // Passes a time 5 seconds ahead, so the retry is due now and the test need not sleep.
    ws_multiblocks_retry(dim(), time_monotonic_ms_get() + 5000);
    EXPECT_NE(ws_block_entity_at(dim(), 10, kY, 0)->pattern, nullptr);
    EXPECT_TRUE(ws_is_member(ws_block_entity_at(dim(), 12, kY, 0)));
    // A second master whose pattern overlaps the first's members.
    char reason[256];
    ws_edit_unlock();
    place("base:chest", 13, kY, 0);
    ws_edit_lock();
    block_entity_t *second = ws_block_entity_at(dim(), 13, kY, 0);
    ASSERT_NE(second, nullptr);
    // Turned round, the pattern from 13 would cover 12 and 11. Both carry a member entity of the
    // first bench, so forming fails and the reason names that entity type.
    EXPECT_FALSE(ws_multiblock_try_form(dim(), 13, kY, 0, reason, sizeof reason));
    EXPECT_NE(std::string(reason).find("already carries 'base:member'"), std::string::npos) << reason;
    ws_edit_unlock();
}

// The targets are loose items in the cell and not blocks. Knapping uses 2 of 3 flint and leaves 1,
// too few for a second try. Smashing uses all 3 of the other pile, so that pile is removed and a
// despawn is sent.
TEST_F(ItemUse, ItemActionsAndCraftsTakeFromThePilesLyingInTheCell)
{
    const uint16_t flint = items_id_get("base:flint");
    ws_edit_lock();
    // Keeps the ids instead of the pointers, because the piles are looked up again after uses that
    // may remove them.
    const uint32_t knapped = ws_slot_open(dim(), 30, kY, 0, flint, 3, 255, 0.5f, 0.0f, 0.5f, 0, nullptr)->id;
    const uint32_t smashed = ws_slot_open(dim(), 32, kY, 0, flint, 3, 255, 0.5f, 0.0f, 0.5f, 0, nullptr)->id;
    ws_edit_unlock();
    net().reset();
    net().player_set(uuid, 0.5, kY + 0.5, 0.5);

    // Two of the three are used; the rest stays and is sent again.
    use(action("t:actions/using/knap"), 30, 0.0);
    EXPECT_EQ(players_inventory_count(uuid, "base:stone"), 1u);
    ws_edit_lock();
    ASSERT_NE(ws_item_find(dim(), knapped), nullptr);
    EXPECT_EQ(ws_item_find(dim(), knapped)->count, 1u);
    ws_edit_unlock();
    EXPECT_FALSE(net().sent_of(uuid, PACKET_ITEM_SPAWN).empty());
    // One flint is not enough for another.
    use(action("t:actions/using/knap"), 30, 0.0);
    EXPECT_EQ(players_inventory_count(uuid, "base:stone"), 1u);
    EXPECT_EQ(last_notice(), "base:actions.fail.generic");

    // A craft that uses the whole pile removes it.
    use(action("t:actions/craft/smash"), 32, 0.0);
    EXPECT_EQ(players_inventory_count(uuid, "base:stone"), 2u);
    ws_edit_lock();
    EXPECT_EQ(ws_item_find(dim(), smashed), nullptr);
    ws_edit_unlock();
    EXPECT_FALSE(net().sent_of(uuid, PACKET_ITEM_DESPAWN).empty());
}

// The scratch action spends the held item as its tool. Flint has 32 uses, so the same piece stays
// in the hand with 31 left. Stone has a single use, so one of the two is gone afterwards.
TEST_F(ItemUse, ToolActionsWearTheHeldToolAndUseUpSingleUseItems)
{
    place("base:stone", 40, kY, 0);
    ASSERT_TRUE(players_slot_set(uuid, kRight, "base:flint", 1, nullptr));
    use(action("t:actions/using/scratch"), 40, 0.0);
    EXPECT_NE(block_word_paint(word(40, kY, 0)), 0u);
    player_slot_view_t view{};
    ASSERT_TRUE(players_slot_get(uuid, kRight, &view));
    EXPECT_STREQ(view.item, "base:flint");
    EXPECT_EQ(view.state.uses_left, 31u) << "a fresh tool of 32 uses has 31 left";
    item_state_free(&view.state);

    place("base:stone", 42, kY, 0);
    ASSERT_TRUE(players_slot_set(uuid, kRight, "base:stone", 2, nullptr));
    use(action("t:actions/using/scratch"), 42, 0.0);
    EXPECT_EQ(hand_count(), 1u) << "an item of one use is used up";
}

TEST_F(ItemUse, APileComingToRestOnACrateGoesIntoItsSlotsOnlyThroughAFaceThatTakesItemsIn)
{
    place("t:crate", 50, kY, 0);
    ws_edit_lock();
    ws_item_t *pile = ws_slot_open(dim(), 50, kY + 1, 0, items_id_get("base:flint"), 7, 255, 0.5f, 0.0f, 0.5f, 0,
                                   nullptr);
    ASSERT_NE(pile, nullptr);
    const uint32_t id = pile->id;
    // A container's faces are closed until set.
    pile->awake = 1;
    ws_items_motion_step(dim(), 0.05f);
    ASSERT_NE(ws_item_find(dim(), id), nullptr);
    block_entity_t *e = ws_block_entity_at(dim(), 50, kY, 0);
    ASSERT_NE(e, nullptr);
    // Clears bits 2 and 3, the top face's mode, and writes 1 there; the other faces keep theirs.
    // The pile rests on the top, so this is the face that decides.
    e->face_modes = (uint16_t)((e->face_modes & ~(3u << 2)) | (1u << 2)); // top: in
    ws_item_find(dim(), id)->awake = 1;
    ws_items_motion_step(dim(), 0.05f);
    EXPECT_EQ(ws_item_find(dim(), id), nullptr);
    ws_edit_unlock();
    EXPECT_EQ(slot_of(50, kY, 0, 0), std::make_pair(std::string("base:flint"), 7u));
}

TEST_F(ItemUse, ACrateTooltipNamesItsContentsAndItsHotSlotsCool)
{
    place("t:crate", 52, kY, 0);
    item_state_t hot{};
    // The heat belongs to the state stored in the slot, so the later check can read it back from
    // the container itself.
    hot.temperature = 900.0f;
    ws_edit_lock();
    ASSERT_EQ(ws_entity_slots_offer_locked(dim(), 52, kY, 0, items_def_get("base:stone"), 8, &hot, 255), 8u);
    ws_edit_unlock();

    char text[384];
    ASSERT_TRUE(world_service_block_entity_tooltip(0, 52, kY, 0, text, sizeof text));
    EXPECT_NE(strstr(text, "base:stone"), nullptr) << text;
    // Room for 5 characters and the terminator. A text that is too long is cut to fit and still
    // counts as success, while a cell without an entity gives false.
    char cut[6];
    ASSERT_TRUE(world_service_block_entity_tooltip(0, 52, kY, 0, cut, sizeof cut));
    EXPECT_EQ(strlen(cut), 5u);
    EXPECT_FALSE(world_service_block_entity_tooltip(0, 54, kY, 0, text, sizeof text));

    ws_edit_lock();
    // Sets the stored time back to 0, so the pass at 50000 has 50 seconds to work through. The
    // stone must come out cooler than 900 but still above 0.
    dim()->items_heat_ms = 0;
    ws_items_heat_pass(dim(), 50000);
    block_entity_t *e = ws_block_entity_at(dim(), 52, kY, 0);
    ASSERT_NE(e, nullptr);
    const block_entity_type_t *type = block_entity_type_by_id(e->type_id);
    const item_state_t *state = nullptr;
    ASSERT_TRUE(type->ops.slot_get(type, e->payload, 0, nullptr, nullptr, &state, nullptr));
    ASSERT_NE(state, nullptr);
    EXPECT_LT(state->temperature, 900.0f);
    EXPECT_GT(state->temperature, 0.0f);
    ws_edit_unlock();
}

// The crate at 60 pushes 5 flint towards the one at 61. Nine slots of 64 hold 576, and 573 are in
// already, so 3 go in and 2 end up loose. The result is 5, because it counts both parts.
TEST_F(ItemUse, ScriptOutputFillsTheNeighboursSlotsFirstAndLaysTheRestLoose)
{
    place("t:crate", 60, kY, 0);
    place("t:crate", 61, kY, 0);
    ws_edit_lock();
    EXPECT_EQ(world_service_sim_item_output(0, 60, kY, 0, "base:flint", 5, nullptr), 0u) << "no out face";
    block_entity_t *source = ws_block_entity_at(dim(), 60, kY, 0);
    ASSERT_NE(source, nullptr);
    // The right face is number 5, so its mode sits in bits 10 and 11, and 2 means out. Until it is
    // set, the same call returns 0 and moves nothing.
    source->face_modes = (uint16_t)((source->face_modes & ~(3u << 10)) | (2u << 10)); // right (+x): out
    // The neighbour's nine slots of 64 flint have room for 3 more.
    ASSERT_EQ(ws_entity_slots_offer_locked(dim(), 61, kY, 0, items_def_get("base:flint"), 573, nullptr, 255), 573u);
    EXPECT_EQ(world_service_sim_item_output(0, 60, kY, 0, "base:flint", 5, nullptr), 5u);
    // The crate fills its cell: what it does not take lies on top of it.
    ws_sim_item_row_t rows[8];
    // The crate occupies its own cell, so the loose rest is looked for one cell higher.
    const uint32_t n = world_service_sim_items_get(0, 61, kY + 1, 0, rows, 8);
    ws_edit_unlock();
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(rows[0].item, "base:flint");
    EXPECT_EQ(rows[0].count, 2u);
    // Slot 8 is the last of the nine. It held 61 flint and is filled up to 64 by the 3 that went
    // in.
    EXPECT_EQ(slot_of(61, kY, 0, 8), std::make_pair(std::string("base:flint"), 64u));
}

// Spawns a pile above a crate and offers it to the crate by the pile's id. The result is the
// number taken: all 7 here, after which the pile no longer exists. An unknown item name spawns
// nothing, and an id that matches no pile yields 0.
TEST_F(ItemUse, ScriptOfferHandsAPileToTheEntityAndKeepsWhatItRefuses)
{
    place("t:crate", 62, kY, 0);
    ws_edit_lock();
    ASSERT_TRUE(world_service_sim_item_spawn(0, 62, kY + 1, 0, "base:flint", 7, nullptr));
    EXPECT_FALSE(world_service_sim_item_spawn(0, 62, kY + 1, 0, "nope:nothing", 7, nullptr));
    ws_sim_item_row_t rows[8];
    ASSERT_EQ(world_service_sim_items_get(0, 62, kY + 1, 0, rows, 8), 1u);
    EXPECT_EQ(world_service_sim_item_offer(0, rows[0].id, 62, kY, 0), 7u);
    EXPECT_EQ(world_service_sim_items_get(0, 62, kY + 1, 0, rows, 8), 0u) << "all taken: the pile is gone";
    EXPECT_EQ(world_service_sim_item_offer(0, 999999, 62, kY, 0), 0u);
    ws_edit_unlock();
    EXPECT_EQ(slot_of(62, kY, 0, 0), std::make_pair(std::string("base:flint"), 7u));
}

} // namespace
