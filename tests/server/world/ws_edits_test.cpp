// The edit queues and their drain on a real world folder: the low queue's
// budget and order, waiting for and dropping edits whose chunk never comes,
// a player's placement refused with the cell's state and a notice, two
// placements of one tick paid from one hand's worth of items, the
// per-player cap, the batched broadcast of changed cells, what a held stack
// brings into the cell it is laid in, pours from a container (once for what
// it held), and the latent heat that leaves with removed matter.
#include "server/world/ws_edits.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/items.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "world/chunk_cells.h"

namespace {

// Registering from a static initializer puts the content environment in place before the tests
// run, since GoogleTest sets up global environments at the start of the run. GoogleTest owns the
// object from here on, so it must not be deleted.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;
using ws_test::uuid_of;

// High above the terrain: chunk (0, 3, 0) holds only the medium.
constexpr int32_t kY = 3 * 64 + 10;

// Fixture for edits on a started world. Tests push commands or call the world service, which only
// queues, then run drain() to make one tick happen. Nothing in a cell changes between the push and
// the drain, so the queue counts can be checked in that gap.
class EditQueue : public ws_test::fixture_t {
protected:
    // Dimension 0 is also the index the tests pass to the world service, so an edit and the read
    // that checks it meet in the same store.
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    uint16_t stone() { return blocks_id_get("base:stone"); }
    void SetUp() override
    {
        ws_test::fixture_t::SetUp();
        ASSERT_TRUE(start());
        // Edits to a chunk that is not loaded stay in the queue, so this chunk has to be there
        // before a test expects a single drain to apply something. Its cells span x and z from 0
        // to 63 and y from 192 to 255.
        ASSERT_NE(ws_dim_chunk_load(dim(), 0, 3, 0), nullptr);
    }
    // Runs one tick of the queues. The order matters: effects are gathered while the edit lock is
    // held and flushed only after it is released. Packets caused by an edit are therefore looked
    // for after this returns, not after the push.
    void drain()
    {
        std::vector<ws_edit_effect_t> effects;
        ws_edit_lock();
        ws_edits_drain(false, &effects);
        ws_edit_unlock();
        ws_edit_effects_flush(&effects, true);
    }
    // Builds a block edit that belongs to no player, so no hand pays for it. Kind 0 places stone
    // and kind 1 clears the cell; the block field is filled in for both. The result still has to
    // be pushed.
    ws_edit_cmd_t *script_block(uint8_t kind, int32_t x, int32_t y, int32_t z)
    {
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_BLOCK, 0);
        cmd->block.kind = kind;
        cmd->block.x = x, cmd->block.y = y, cmd->block.z = z;
        cmd->block.block = stone();
        cmd->god_mode = 1;
        return cmd;
    }
    // Takes the edit lock for the read, so the tests call it outside their own locked sections.
    uint16_t block_at(int32_t x, int32_t y, int32_t z)
    {
        ws_edit_lock();
        uint16_t id = block_word_id(chunk_store_block_get(dim()->store, x, y, z));
        ws_edit_unlock();
        return id;
    }
};

// Covers both limits of the low queue: how many edits one drain may apply, and that those left
// over keep their place in front of edits pushed later.
TEST_F(EditQueue, LowQueueAppliesAtMost1024PerTickAndKeepsTheRestAheadOfLaterEdits)
{
    ASSERT_EQ(block_at(0, kY, 0), dim()->medium);
    // The formula gives each i its own cell within the loaded chunk: 64 along x, then 8 rows two
    // apart in y, then the next z. For i = 1499 that is x = 27, y = kY + 14, z = 2. With no cell
    // used twice, the block found in a cell tells whether its edit has run.
    for (int i = 0; i < 1500; i++)
        ASSERT_TRUE(ws_edit_push(script_block(0, i % 64, kY + i / 64 % 8 * 2, i / 512), true));
    drain();
    uint64_t high = 0, low = 0;
    ws_edit_queue_counts(&high, &low);
    // 1500 queued less the 1024 of one tick leaves 476.
    EXPECT_EQ(low, 476u);
    // Index 1023 is the last edit inside the budget, at (63, kY + 14, 1). Index 1024, checked
    // next, is the first one outside it, at (0, kY, 2), and must still be untouched.
    EXPECT_EQ(block_at(1023 % 64, kY + 1023 / 64 % 8 * 2, 1023 / 512), stone());
    const int32_t x = 1024 % 64, y = kY + 1024 / 64 % 8 * 2, z = 1024 / 512;
    EXPECT_EQ(block_at(x, y, z), dim()->medium);

    // Queued later: it must find the waiting placement done already.
    ASSERT_TRUE(ws_edit_push(script_block(1, x, y, z), true));
    // 476 waiting edits plus the clear make 477, under the budget, so this one drain empties the
    // queue.
    drain();
    ws_edit_queue_counts(&high, &low);
    EXPECT_EQ(low, 0u);
    EXPECT_NE(block_at(x, y, z), stone()) << "the clear ran before the placement it was queued after";
    EXPECT_EQ(block_at(1499 % 64, kY + 1499 / 64 % 8 * 2, 1499 / 512), stone());
}

// An edit may wait for its chunk, but not for ever. The number of drains is the clock here: each
// call counts as one tick of waiting.
TEST_F(EditQueue, EditForAChunkThatNeverLoadsWarnsAtItsHundredthTickAndIsDroppedAfterTwoHundred)
{
    // x = 64 * 40 = 2560 lies in chunk 40, which the fixture never loads. Passing false puts the
    // edit in the high queue, so that is the count read below.
    ASSERT_TRUE(ws_edit_push(script_block(0, 64 * 40, kY, 0), false));
    std::string log = log_during([&] {
        for (int i = 0; i < 100; i++)
            drain();
    });
    EXPECT_EQ(count_of(log, "An edit has waited 100 ticks for chunk (40, 3, 0) to load"), 1u) << log;
    uint64_t high = 0;
    ws_edit_queue_counts(&high, nullptr);
    // The warning alone does not remove the edit; it is still queued after 100 drains.
    EXPECT_EQ(high, 1u);
    log = log_during([&] {
        // 100 drains before and 101 here make 201, one past the two hundred an edit may wait.
        for (int i = 0; i < 101; i++)
            drain();
    });
    EXPECT_EQ(count_of(log, "Dropping an edit whose chunk (40, 3, 0) never generated"), 1u) << log;
    ws_edit_queue_counts(&high, nullptr);
    EXPECT_EQ(high, 0u);
}

// A refused placement is answered to the player who asked and to nobody else. The cell's real
// state goes out first, so the client can undo what it showed, and the reason follows.
TEST_F(EditQueue, PlacementWithEmptyHandsSendsTheCellThenNotEnoughAndChangesNothing)
{
    const std::vector<uint8_t> actor = uuid_of(7), other = uuid_of(8);
    net().player_set(actor.data(), 5, kY, 5);
    // A second player stands one cell away, well within reach of a broadcast. That they receive no
    // block update shows the refusal is a private answer and not a change sent round.
    net().player_set(other.data(), 6, kY, 6);
    packet_block_action_t action{};
    action.x = 5, action.y = kY, action.z = 5;
    action.block = stone();
    action.shape = 1;
    world_service_block_action(actor.data(), 0, &action, false, nullptr);
    drain();
    EXPECT_EQ(block_at(5, kY, 5), dim()->medium);

    std::vector<uint16_t> types;
    {
        // The list is read directly because the order across packet types matters, which a query
        // by type would lose. That needs the recorder's mutex, and the braces release it before
        // the sent_of() calls below.
        std::lock_guard<std::mutex> lock(net().mutex);
        for (const ws_test::sent_t &s : net().sent)
            if (s.player == ws_test::net_t::key(actor.data()))
                types.push_back(s.type);
    }
    // An ASSERT, because the code below indexes element 0 of each packet type and relies on
    // exactly one of each having been sent.
    ASSERT_EQ(types, (std::vector<uint16_t>{PACKET_BLOCK_UPDATE, PACKET_USE_FAILED}));
    std::vector<ws_test::sent_t> failed = net().sent_of(actor.data(), PACKET_USE_FAILED);
    packet_use_failed_t notice{};
    net_buffer_t r = net_buffer_reader(failed[0].bytes.data(), failed[0].bytes.size());
    ASSERT_TRUE(packet_use_failed_read(&r, &notice));
    EXPECT_STREQ(notice.reason, "base:actions.fail.not_enough");
    std::vector<ws_test::sent_t> update = net().sent_of(actor.data(), PACKET_BLOCK_UPDATE);
    packet_block_update_t cell{};
    r = net_buffer_reader(update[0].bytes.data(), update[0].bytes.size());
    ASSERT_TRUE(packet_block_update_read(&r, &cell));
    EXPECT_EQ(cell.x, 5);
    EXPECT_EQ(cell.y, kY);
    EXPECT_EQ(cell.block, dim()->medium);
    EXPECT_TRUE(net().sent_of(other.data(), PACKET_BLOCK_UPDATE).empty());
}

// The cap is applied when the request comes in, not when it is drained: no drain runs in this
// test, yet the notices are already there.
TEST_F(EditQueue, RequestsPastAPlayersCapAreRefusedWithANoticeNotQueued)
{
    const std::vector<uint8_t> actor = uuid_of(9);
    net().player_set(actor.data(), 0, kY, 0);
    packet_block_action_t action{};
    action.x = 64 * 50, action.y = kY, action.z = 0; // never loaded: they all wait
    action.block = stone();
    // Three requests more than the cap: the queue must stop at WS_EDIT_PLAYER_MAX, and the three
    // in excess must each give one notice.
    for (uint32_t i = 0; i < WS_EDIT_PLAYER_MAX + 3; i++)
        world_service_block_action(actor.data(), 0, &action, false, nullptr);
    uint64_t high = 0;
    ws_edit_queue_counts(&high, nullptr);
    EXPECT_EQ(high, WS_EDIT_PLAYER_MAX);
    EXPECT_EQ(net().sent_of(actor.data(), PACKET_USE_FAILED).size(), 3u);
    // Another player is not held back by the first one's backlog.
    const std::vector<uint8_t> second = uuid_of(10);
    world_service_block_action(second.data(), 0, &action, false, nullptr);
    ws_edit_queue_counts(&high, nullptr);
    EXPECT_EQ(high, WS_EDIT_PLAYER_MAX + 1);
}

// Valid indices run from 0 to dimension_count - 1, so the count itself is the first bad value and
// the one an off-by-one comparison would let through. The request must be gone before it reaches
// the queue.
TEST_F(EditQueue, DimensionIndexEqualToTheCountIsDropped)
{
    packet_block_action_t action{};
    action.block = stone();
    world_service_block_action(uuid_of(1).data(), (uint16_t)g_service.dimension_count, &action, false, nullptr);
    uint64_t high = 0;
    ws_edit_queue_counts(&high, nullptr);
    EXPECT_EQ(high, 0u);
}

// For layer actions, kind 0 sets one slot, kind 1 clears it and kind 2 fills the cell. Despite the
// _sync suffix, the calls only queue, and the cells change at the next drain.
TEST_F(EditQueue, ScriptLayerSetFillAndClearChangeTheCellsStrata)
{
    // Counts runs of stone and not their thickness, so one laid layer and a completely filled cell
    // both give 1, and a cell without stone gives 0.
    auto runs = [&](int32_t x) {
        chunk_cell_run_t out[CHUNK_RUNS_MAX];
        ws_edit_lock();
        uint32_t n = chunk_store_cell_runs_get(dim()->store, x, kY, 9, out);
        ws_edit_unlock();
        uint32_t stone_runs = 0;
        for (uint32_t i = 0; i < n; i++)
            stone_runs += out[i].block == stone();
        return stone_runs;
    };
    packet_layer_action_t set{};
    set.kind = 0, set.x = 1, set.y = kY, set.z = 9, set.slot = 1, set.block = stone();
    world_service_layer_action_sync(0, &set);
    packet_layer_action_t fill = set;
    fill.kind = 2, fill.x = 2;
    world_service_layer_action_sync(0, &fill);
    drain();
    EXPECT_EQ(runs(1), 1u);
    EXPECT_EQ(runs(2), 1u);

    // Copied from the set, so it names the same cell and slot; the stone laid there by the earlier
    // drain is what it has to remove.
    packet_layer_action_t clear = set;
    clear.kind = 1;
    world_service_layer_action_sync(0, &clear);
    drain();
    EXPECT_EQ(runs(1), 0u);
}

// A bulk call must behave as if its edits had been queued one by one: each cell counts towards the
// queue length, and order holds both inside the bulk and against edits queued after it.
TEST_F(EditQueue, ScriptEditsInBulkCountEveryCellAndLandInOrderAcrossAChunkEdge)
{
    // The bulk reaches into chunk 1 along x, where edits would otherwise wait and the single drain
    // below would not finish them.
    ASSERT_NE(ws_dim_chunk_load(dim(), 1, 3, 0), nullptr);
    // 66 cells from x = 60 cross into the next chunk; the last one clears the
    // first again.
    std::vector<packet_block_action_t> actions(66);
    for (int32_t i = 0; i < 66; i++) {
        actions[i].x = 60 + i, actions[i].y = kY, actions[i].z = 3;
        actions[i].block = stone();
    }
    // Overwrites the last action, so the bulk holds 65 sets at x = 60 to 124 and then a clear of x
    // = 60. That cell ends up as medium only if the clear runs after the set.
    actions[65].kind = 1, actions[65].x = 60;
    world_service_block_actions_sync(0, actions.data(), 66, nullptr);
    packet_block_action_t later{};
    later.kind = 1, later.x = 65, later.y = kY, later.z = 3;
    world_service_block_action_sync(0, &later);
    uint64_t high = 0;
    ws_edit_queue_counts(&high, nullptr);
    // 66 cells of the bulk plus the single later edit. Counting the bulk as one entry, or as one
    // per chunk, would give a smaller number.
    EXPECT_EQ(high, 67u);
    drain();
    ws_edit_queue_counts(&high, nullptr);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(block_at(60, kY, 3), dim()->medium) << "the clear ran before the set it follows";
    EXPECT_EQ(block_at(61, kY, 3), stone());
    // 63 and 64 are the two sides of the chunk edge, and 124 is the last cell the bulk sets.
    // Together they show that no cell is lost where the bulk passes from one chunk to the next.
    EXPECT_EQ(block_at(63, kY, 3), stone());
    EXPECT_EQ(block_at(64, kY, 3), stone());
    EXPECT_EQ(block_at(124, kY, 3), stone());
    EXPECT_EQ(block_at(65, kY, 3), dim()->medium) << "a later edit ran before the bulk one";

    // Freed unapplied, runs leave nothing behind.
    world_service_block_actions_sync(0, actions.data(), 66, nullptr);
    // Empties the queue without a drain, so the count has to fall by all 66 cells of the bulk and
    // not just by one entry.
    ws_edit_queue_free_all();
    ws_edit_queue_counts(&high, nullptr);
    EXPECT_EQ(high, 0u);
}

// From a player, only setting a layer gets an answer. The set is refused for lack of the item,
// with a notice and the cell's state, while the clear and the fill produce no packet at all.
TEST_F(EditQueue, PlayersLayerSetWithoutTheItemIsRefusedAndTheirClearOrFillIsIgnored)
{
    const std::vector<uint8_t> actor = uuid_of(11);
    net().player_set(actor.data(), 3, kY, 9);
    packet_layer_action_t set{};
    set.kind = 0, set.x = 3, set.y = kY, set.z = 9, set.slot = 1, set.block = stone();
    world_service_layer_action(actor.data(), 0, &set, false, nullptr);
    drain();
    std::vector<ws_test::sent_t> failed = net().sent_of(actor.data(), PACKET_USE_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    packet_use_failed_t notice{};
    net_buffer_t r = net_buffer_reader(failed[0].bytes.data(), failed[0].bytes.size());
    ASSERT_TRUE(packet_use_failed_read(&r, &notice));
    EXPECT_STREQ(notice.reason, "base:actions.fail.not_enough");
    EXPECT_EQ(net().sent_of(actor.data(), PACKET_BLOCK_UPDATE).size(), 1u);

    // Drops the packets of the refused set, so that the empty list at the end speaks only of the
    // two requests below. The player is then put back at the same place.
    net().reset();
    net().player_set(actor.data(), 3, kY, 9);
    for (uint8_t kind : {1, 2}) {
        packet_layer_action_t other = set;
        other.kind = kind;
        // The fourth argument is true here, where the set above passed false; the two kinds must
        // be ignored even so.
        world_service_layer_action(actor.data(), 0, &other, true, nullptr);
    }
    drain();
    std::lock_guard<std::mutex> lock(net().mutex);
    EXPECT_TRUE(net().sent.empty());
}

// Two senders share one packet type. The flag given to ws_use_notice_send() arrives in the notice
// field, while ws_use_failed_send() leaves that field 0, which lets a client tell them apart.
TEST_F(EditQueue, NoticeKeysAreCutTo127CharactersAndCarryTheirFlag)
{
    const std::vector<uint8_t> actor = uuid_of(12);
    net().player_set(actor.data(), 0, kY, 0);
    // 200 characters, well past the limit, so a key sent whole or cut anywhere other than after
    // 127 would compare unequal.
    const std::string key(200, 'k');
    ASSERT_TRUE(ws_use_notice_send(actor.data(), key.c_str(), 1));
    ASSERT_TRUE(ws_use_failed_send(actor.data(), "base:actions.fail.no_room"));
    std::vector<ws_test::sent_t> sent = net().sent_of(actor.data(), PACKET_USE_FAILED);
    ASSERT_EQ(sent.size(), 2u);
    packet_use_failed_t first{}, second{};
    net_buffer_t r = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
    ASSERT_TRUE(packet_use_failed_read(&r, &first));
    EXPECT_EQ(std::string(first.reason), key.substr(0, 127));
    EXPECT_EQ(first.notice, 1);
    r = net_buffer_reader(sent[1].bytes.data(), sent[1].bytes.size());
    ASSERT_TRUE(packet_use_failed_read(&r, &second));
    EXPECT_STREQ(second.reason, "base:actions.fail.no_room");
    EXPECT_EQ(second.notice, 0);
}

// Checks the wording of the refusal line with its optional parts given and left out. The player is
// unknown and no action is passed, so the line has to fall back to "?" and to a description of the
// use.
TEST_F(EditQueue, RefusalLineNamesTheUseTheMatterAndTheKeyOnlyWhenGiven)
{
    packet_item_use_t use{};
    use.x = 4, use.y = kY, use.z = 4;
    const std::vector<uint8_t> stranger = uuid_of(13);
    ws_edit_lock();
    std::string told = log_during([&] {
        ws_use_refusal_log(dim(), stranger.data(), 0, nullptr, &use, 0, "base:actions.fail.too_far", "out of range");
    });
    // With a null key the "told" part is left out, and with a null reason the line says
    // "unspecified".
    std::string god = log_during([&] { ws_use_refusal_log(dim(), stranger.data(), 1, nullptr, &use, 0, nullptr, nullptr); });
    ws_edit_unlock();
    EXPECT_NE(told.find("Refused ?'s action-less use at (4," + std::to_string(kY) + ",4) on "), std::string::npos) << told;
    // The three escaped bytes are the UTF-8 form of the long dash in the log line, written out so
    // that the match does not depend on the source file's encoding.
    EXPECT_NE(told.find(": out of range \xe2\x80\x94 told base:actions.fail.too_far"), std::string::npos) << told;
    EXPECT_NE(god.find("Refused ?'s god-mode break at"), std::string::npos) << god;
    // The newline is part of the match: nothing may follow the reason when no key was given.
    EXPECT_NE(god.find(" [god mode]: unspecified\n"), std::string::npos) << god;
    EXPECT_EQ(god.find("told"), std::string::npos) << god;
}

// The batch sizes each player got, in order.
std::vector<uint16_t> batch_sizes(const std::vector<uint8_t> &player)
{
    std::vector<uint16_t> sizes;
    for (const ws_test::sent_t &s : net().sent_of(player.data(), PACKET_BLOCK_UPDATE_BATCH)) {
        net_buffer_t r = net_buffer_reader(s.bytes.data(), s.bytes.size());
        uint16_t count = 0;
        EXPECT_TRUE(packet_block_update_batch_header_read(&r, &count));
        // Every update is decoded, not just the header, so that the position check below can show
        // that the count matches the payload exactly, with no bytes left over.
        for (uint16_t i = 0; i < count; i++) {
            packet_block_update_t update;
            EXPECT_TRUE(packet_block_update_read(&r, &update));
        }
        EXPECT_EQ(r.position, s.bytes.size());
        sizes.push_back(count);
    }
    return sizes;
}

// Marks cells as changed directly, without the edit queues, and flushes with a hand-made clock, so
// that batch size, range and pacing can each be checked on exact numbers.
TEST_F(EditQueue, ChangedCellsReachNearPlayersInBatchesOf64AndFarPlayersNotAtAll)
{
    const std::vector<uint8_t> near = uuid_of(3), far = uuid_of(4);
    net().player_set(near.data(), 10, kY, 10);
    // Six chunks away along x, 384 blocks, and so out of range for these cells.
    net().player_set(far.data(), 10 + 6 * 64, kY, 10);
    ws_edit_lock();
    // 130 different cells: two full rows of 64 and two more in a third row. Split by 64 they make
    // batches of 64, 64 and 2.
    for (int i = 0; i < 130; i++)
        ws_physics_on_change(dim(), i % 64, kY + i / 64, 3, 0, 0.0f, 0);
    ws_physics_on_change(dim(), 0, kY, 3, 0, 0.0f, 0); // again: sent once
    ws_player_t players[2]{};
    memcpy(players[0].uuid, near.data(), 16);
    players[0].x = 10, players[0].y = kY, players[0].z = 10;
    memcpy(players[1].uuid, far.data(), 16);
    players[1].x = 10 + 6 * 64, players[1].y = kY, players[1].z = 10;
    // With the last broadcast at 0, the flush at time 1000 is long overdue and goes out. The one
    // at 1149 comes 149 ms later, one short of the interval.
    g_service.last_broadcast = 0;
    ws_bcast_flush(players, 2, 1000);
    // Within 150 ms nothing further goes out.
    ws_physics_on_change(dim(), 1, kY, 3, 0, 0.0f, 0);
    ws_bcast_flush(players, 2, 1149);
    ws_edit_unlock();
    EXPECT_EQ(batch_sizes(near), (std::vector<uint16_t>{64, 64, 2}));
    EXPECT_TRUE(batch_sizes(far).empty());
    // The cell marked after the first flush is held back, not lost: it stays in the set for a
    // later broadcast, and the 130 already sent are gone from it.
    EXPECT_EQ(dim()->changed_cells.count, 1u);
}

// ---- held stacks, pours and latent heat ----

class EditHeld : public EditQueue {
protected:
    // Filled in by players_resolve() during SetUp, and zero before that.
    uint8_t uuid[16] = {0};

    void SetUp() override
    {
        EditQueue::SetUp();
        ASSERT_TRUE(players_init(dir.file("players").c_str()));
        const uint8_t client[16] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
        ASSERT_TRUE(players_resolve(client, "Ann", uuid));
        net().player_set(uuid, 10, kY, 10);
    }
    void TearDown() override
    {
        // The world service is shut down while the player store still exists, then the store, then
        // the base fixture. This is the reverse of the order in which SetUp brought them up.
        world_service_shutdown();
        players_shutdown();
        EditQueue::TearDown();
    }
    // Gives 0 both for an empty slot and for a failed read, so a test that expects 0 does not tell
    // the two apart.
    uint32_t in_hand(const char *slot)
    {
        char name[128];
        uint32_t count = 0;
        return players_slot_item_get(uuid, slot, name, sizeof name, &count) ? count : 0;
    }
    // Only queues the layer; the cell holds it after the next drain.
    void script_layer(int32_t x, uint8_t slot, uint16_t block)
    {
        packet_layer_action_t set{};
        set.kind = 0, set.x = x, set.y = kY, set.z = 12, set.slot = slot, set.block = block;
        world_service_layer_action_sync(0, &set);
    }
    bool status_of(int32_t x, uint16_t status, status_entry_t *out)
    {
        ws_edit_lock();
        bool found = chunk_store_status_get(dim()->store, x, kY, 12, status, out);
        ws_edit_unlock();
        return found;
    }
};

// Lays one layer from a prepared stack and compares the cell with what the stack carried. A flame
// status depends on the fire: it is dropped when the stack burns but the laid matter cannot, and
// kept when the fire catches or when there was none.
TEST_F(EditHeld, LaidLayerTakesTheHeldPaintLatentHeatStatusesAndFireButNoFlameFromAFireThatCannotCatch)
{
    const uint16_t smoke = status_id_get("base:smoke"), flame = status_id_get("base:flame");
    ASSERT_NE(smoke, 0);
    ASSERT_NE(flame, 0);
    struct case_t {
        const char *block;
        bool fire; // the stack burns, with its own matter as the fuel
        bool burning_expected;
        bool flame_expected;
    } cases[] = {
        {"base:stone", false, false, true},
        {"base:stone", true, false, false}, // stone does not catch: no flame either
        {"base:oak", true, true, true},
    };
    int32_t x = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.block) + (c.fire ? " on fire" : ""));
        const uint16_t block = blocks_id_get(c.block);
        ASSERT_NE(block, 0);
        item_state_t held{};
        held.paint = color12_parse("#5a3");
        held.latent = 40.0f;
        status_list_t &list = held.statuses;
        if (c.fire)
            list.entries[list.count++] = status_entry_t{status_burning_id(), block, 2.0f};
        list.entries[list.count++] = status_entry_t{flame, 0, 5.0f};
        list.entries[list.count++] = status_entry_t{smoke, 0, 3.0f};
        // The ids come from the loaded content, so their order is not known here; sorting puts the
        // list in ascending status id whatever they are.
        std::sort(list.entries, list.entries + list.count,
                  [](const status_entry_t &a, const status_entry_t &b) { return a.status < b.status; });
        ASSERT_TRUE(players_slot_set(uuid, "base:right_hand", c.block, 3, &held));

        packet_layer_action_t set{};
        set.kind = 0, set.x = x, set.y = kY, set.z = 12, set.slot = 1, set.block = block, set.hand = 1;
        world_service_layer_action(uuid, 0, &set, false, nullptr);
        drain();
        // One layer costs one item: 3 held, 2 left. This also shows that hand = 1 in the request
        // draws on the right hand.
        EXPECT_EQ(in_hand("base:right_hand"), 2u);
        ws_edit_lock();
        const uint64_t word = chunk_store_block_get(dim()->store, x, kY, 12);
        chunk_dynamics_t dyn{};
        const bool awake = chunk_store_dynamics_get(dim()->store, x, kY, 12, &dyn);
        ws_edit_unlock();
        EXPECT_EQ(block_word_id(word), block);
        // The colour is compared in the low 13 bits, the part of it that the block word is
        // expected to give back.
        EXPECT_EQ(block_word_paint(word), color12_parse("#5a3") & 0x1fff);
        ASSERT_TRUE(awake);
        EXPECT_FLOAT_EQ(dyn.latent, 40.0f);
        status_entry_t entry{};
        ASSERT_TRUE(status_of(x, smoke, &entry));
        EXPECT_FLOAT_EQ(entry.value, 3.0f);
        EXPECT_EQ(status_of(x, flame, &entry), c.flame_expected);
        // This lookup has to be the last before the value check below, because all of them share
        // the same entry.
        EXPECT_EQ(status_of(x, status_burning_id(), &entry), c.burning_expected);
        if (c.burning_expected) {
            EXPECT_FLOAT_EQ(entry.value, 2.0f) << "the held fire's value carries over";
        }
        // Moves on to an untouched cell, so that no status or heat from one case can show up in
        // the next.
        x += 2;
    }
}

// Payment is settled when an edit is applied, against what the hand holds at that moment. Three
// ways of paying are covered: a whole block, a shaped block and a single layer.
TEST_F(EditHeld, TwoPlacementsInOneTickAgainstItemsForOnePlaceOnceAndRefuseTheOther)
{
    const uint16_t slab = shapes_id_get("base:shapes/slab");
    ASSERT_NE(slab, 0);
    struct case_t {
        const char *block;
        uint8_t shape;
        bool layer; // a layer laid rather than a block placed
    } cases[] = {
        {"base:chest", 0, false},
        {"base:stone", (uint8_t)slab, false},
        {"base:stone", 0, true},
    };
    int32_t x = 20;
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.block) + (c.layer ? " layer" : c.shape ? " slab" : ""));
        const uint16_t block = blocks_id_get(c.block);
        ASSERT_NE(block, 0);
        // Exactly what one placement costs.
        const uint32_t cost = c.layer ? 1 : block_edit_place_cost(blocks_def_by_id(block), c.shape);
        ASSERT_GT(cost, 0u);
        ASSERT_TRUE(players_slot_set(uuid, "base:right_hand", c.block, cost, nullptr));
        net().reset();
        net().player_set(uuid, x, kY, 12);
        // Both queued before one drain: the second must see the first's cost paid.
        for (int32_t at : {x, x + 2}) {
            if (c.layer) {
                packet_layer_action_t set{};
                set.kind = 0, set.x = at, set.y = kY, set.z = 12, set.slot = 1, set.block = block, set.hand = 1;
                world_service_layer_action(uuid, 0, &set, false, nullptr);
            } else {
                packet_block_action_t action{};
                action.kind = 0, action.x = at, action.y = kY, action.z = 12;
                action.block = block, action.shape = c.shape, action.hand = 1;
                world_service_block_action(uuid, 0, &action, false, nullptr);
            }
        }
        uint64_t high = 0;
        ws_edit_queue_counts(&high, nullptr);
        // Shows that neither request was turned down on arrival, when the hand still held enough
        // for either one. The refusal must therefore come from the drain.
        ASSERT_EQ(high, 2u);
        drain();
        EXPECT_EQ(block_at(x, kY, 12), block);
        EXPECT_EQ(block_at(x + 2, kY, 12), dim()->medium) << "placed from items already spent";
        EXPECT_EQ(in_hand("base:right_hand"), 0u);
        std::vector<ws_test::sent_t> failed = net().sent_of(uuid, PACKET_USE_FAILED);
        ASSERT_EQ(failed.size(), 1u);
        packet_use_failed_t notice{};
        net_buffer_t r = net_buffer_reader(failed[0].bytes.data(), failed[0].bytes.size());
        ASSERT_TRUE(packet_use_failed_read(&r, &notice));
        EXPECT_STREQ(notice.reason, "base:actions.fail.not_enough");
        // Each case uses x and x + 2, so a step of 4 keeps the cases apart.
        x += 4;
    }
}

// Repeated refusals are cut down in the log only, and separately for each player: one player's
// flood must not hide another's refusal, and each request still gets its packet.
TEST_F(EditHeld, RepeatedRefusedPlacementsOfAPlayerLogOnceAndAnothersStillShow)
{
    const int32_t x = 40;
    packet_block_action_t action{};
    action.kind = 0, action.x = x, action.y = kY, action.z = 12, action.block = stone();
    world_service_block_action_sync(0, &action);
    drain();
    ASSERT_EQ(block_at(x, kY, 12), stone());
    uint8_t bob[16];
    const uint8_t client[16] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
    ASSERT_TRUE(players_resolve(client, "Bob", bob));
    net().reset();
    net().player_set(bob, x, kY, 10);
    net().player_set(uuid, x, kY, 10);
    // Both hold plenty of chests, so the refusal comes from the occupied cell and not from a lack
    // of items.
    for (const uint8_t *player : {(const uint8_t *)uuid, (const uint8_t *)bob})
        ASSERT_TRUE(players_slot_set(player, "base:right_hand", "base:chest", 64, nullptr));
    // A whole block into the stone's cell.
    action.block = blocks_id_get("base:chest");
    action.hand = 1;
    std::string log = log_during([&] {
        for (int i = 0; i < 40; i++)
            world_service_block_action(uuid, 0, &action, false, nullptr);
        world_service_block_action(bob, 0, &action, false, nullptr);
        drain();
    });
    const std::string line = "Block placement refused at (" + std::to_string(x) + "," + std::to_string(kY) + ",12)";
    size_t lines = 0;
    // Counts the occurrences by searching again from one character past each hit.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << "once for Ann's forty, once for Bob's one\n" << log;
    EXPECT_EQ(net().sent_of(uuid, PACKET_USE_FAILED).size(), 40u) << "every refusal is still answered";
}

// Pours water from a held container into two cells. One has room for only part of it and the other
// for all of it, which shows what remains in the container in each case.
TEST_F(EditHeld, PourTakesWhatFitsAndTheContainerKeepsTheRestOrIsEmptied)
{
    // Liquids have no item of their own here: the content names some item,
    // and the matter poured is the request's.
    const uint16_t water = blocks_id_get("base:water"), water_item = items_id_get("base:stone");
    ASSERT_NE(water, 0);
    ASSERT_NE(water_item, 0);
    // Fills 12 of the 16 layers at x = 0 and leaves four open. The cell at x = 2 is left as it
    // was.
    for (uint8_t slot = 1; slot <= 12; slot++)
        script_layer(0, slot, stone());
    drain();
    struct case_t {
        int32_t x;
        uint16_t units;
        uint16_t left;
    } cases[] = {{0, 10 * 16, 6 * 16}, {2, 4 * 16, 0}}; // sixteenths of a layer; four layers are free
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.units);
        item_state_t content{};
        content.temperature = 290.0f;
        content.content = water_item;
        content.content_units = c.units;
        ASSERT_TRUE(players_slot_set(uuid, "base:left_hand", "base:flint", 1, &content));
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_LAYER, 0);
        ASSERT_NE(cmd, nullptr);
        memcpy(cmd->player, uuid, 16);
        cmd->has_player = 1;
        cmd->layer.kind = 0, cmd->layer.x = c.x, cmd->layer.y = kY, cmd->layer.z = 12, cmd->layer.block = water;
        // The command carries its own picture of the container as the request saw it, along with
        // the item's name; the slot itself is updated only when the edit is applied.
        cmd->item_state = content;
        cmd->has_item_state = 1;
        cmd->container_item = "base:flint";
        ASSERT_TRUE(ws_edit_push(cmd, false));
        drain();
        player_slot_view_t view{};
        ASSERT_TRUE(players_slot_get(uuid, "base:left_hand", &view));
        EXPECT_STREQ(view.item, "base:flint");
        EXPECT_EQ(view.state.content_units, c.left);
        // Once the last unit is poured, the content id and temperature are reset too; a
        // part-filled container keeps both.
        if (c.left == 0) {
            EXPECT_EQ(view.state.content, 0);
            EXPECT_EQ(view.state.temperature, 0.0f);
        } else {
            EXPECT_EQ(view.state.content, water_item);
            EXPECT_EQ(view.state.temperature, 290.0f);
        }
        // The view's state is the caller's to release after players_slot_get().
        item_state_free(&view.state);
        EXPECT_FALSE(net().sent_of(uuid, PACKET_BLOCK_UPDATE).empty());
    }
}

// Both commands carry the same picture of a container holding 96 units. The drain must go by what
// the slot holds when each edit lands, or the second would pour four layers as well: 128 units out
// of 96.
TEST_F(EditHeld, TwoPoursOfOneTickFromOneContainerPourWhatItHeldOnce)
{
    const uint16_t water = blocks_id_get("base:water"), water_item = items_id_get("base:stone");
    ASSERT_NE(water, 0);
    for (int32_t x : {0, 2})
        for (uint8_t slot = 1; slot <= 12; slot++)
            script_layer(x, slot, stone());
    drain();
    // Six layers' worth, read by both requests before either landed; each
    // cell has room for four.
    item_state_t content{};
    content.content = water_item;
    content.content_units = 6 * 16;
    ASSERT_TRUE(players_slot_set(uuid, "base:left_hand", "base:flint", 1, &content));
    for (int32_t x : {0, 2}) {
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_LAYER, 0);
        ASSERT_NE(cmd, nullptr);
        memcpy(cmd->player, uuid, 16);
        cmd->has_player = 1;
        cmd->layer.kind = 0, cmd->layer.x = x, cmd->layer.y = kY, cmd->layer.z = 12, cmd->layer.block = water;
        cmd->item_state = content;
        cmd->has_item_state = 1;
        cmd->container_item = "base:flint";
        ASSERT_TRUE(ws_edit_push(cmd, false));
    }
    drain();
    // Adds up the water in a cell. A run stores only its top, so its thickness is that top less
    // the one below, and "below" has to advance over other matter too. At x = 0 the stone ends at
    // 192 and the water at 256, which gives 64.
    auto units_of = [&](int32_t x) {
        chunk_cell_run_t out[CHUNK_RUNS_MAX];
        ws_edit_lock();
        uint32_t n = chunk_store_cell_runs_get(dim()->store, x, kY, 12, out);
        ws_edit_unlock();
        uint32_t units = 0, below = 0;
        for (uint32_t i = 0; i < n; i++) {
            units += out[i].block == water ? out[i].top - below : 0;
            below = out[i].top;
        }
        return units;
    };
    EXPECT_EQ(units_of(0), 4u * 16u);
    // 96 units less the 64 poured into the first cell leave 32, two layers, although this cell had
    // room for four.
    EXPECT_EQ(units_of(2), 2u * 16u) << "the second pour spent content already poured";
    player_slot_view_t view{};
    ASSERT_TRUE(players_slot_get(uuid, "base:left_hand", &view));
    EXPECT_EQ(view.state.content_units, 0);
    item_state_free(&view.state);
}

// ws_latent_take() compares the heat capacity from before a removal with what the cell has now,
// and takes the same share out of the banked heat. It has to be called after the matter is gone,
// with the capacity measured beforehand.
TEST_F(EditHeld, LatentHeatLeavesInTheShareOfTheMatterRemoved)
{
    packet_layer_action_t fill{};
    fill.kind = 2, fill.x = 4, fill.y = kY, fill.z = 12, fill.block = stone();
    world_service_layer_action_sync(0, &fill);
    drain();
    ws_edit_lock();
    ws_dimension_t *d = dim();
    const float before = ws_matter_cap(d, 4, kY, 12);
    ASSERT_GT(before, 0.0f);
    ASSERT_TRUE(chunk_store_dynamics_set_latent(d->store, 4, kY, 12, 1600.0f));
    // Nothing removed: nothing taken, nothing lost.
    EXPECT_EQ(ws_latent_take(d, 4, kY, 12, before), 0.0f);
    // No matter before, or no banked heat: nothing.
    EXPECT_EQ(ws_latent_take(d, 4, kY, 12, 0.0f), 0.0f);
    EXPECT_EQ(ws_latent_take(d, 6, kY, 12, before), 0.0f);
    chunk_dynamics_t dyn{};
    ASSERT_TRUE(chunk_store_dynamics_get(d->store, 4, kY, 12, &dyn));
    EXPECT_FLOAT_EQ(dyn.latent, 1600.0f);

    // A quarter of the layers go: a quarter of the heat goes with them.
    for (uint8_t slot = 16; slot >= 13; slot--)
        ASSERT_TRUE(block_edit_layer_clear(d->store, 4, kY, 12, slot, d->medium, CHUNK_PHASE_GAS).ok);
    EXPECT_NEAR(ws_matter_cap(d, 4, kY, 12), before * 0.75f, before * 1e-4f);
    // A quarter of 1600 is 400, and the 1200 left is checked in the store below, so the call both
    // returns the share and deducts it.
    EXPECT_NEAR(ws_latent_take(d, 4, kY, 12, before), 400.0f, 0.1f);
    ASSERT_TRUE(chunk_store_dynamics_get(d->store, 4, kY, 12, &dyn));
    EXPECT_NEAR(dyn.latent, 1200.0f, 0.1f);
    ws_edit_unlock();
}

// The seed is x shifted by 40, y shifted by 20 and z, combined by XOR with the last argument.
TEST(CellRng, CoordinatesCountAsUnsigned32Bits)
{
    EXPECT_EQ(ws_cell_rng(1, 2, 3, 0), (1ull << 40) ^ (2ull << 20) ^ 3ull);
    // Each -1 must count as 0xffffffff and not be sign-extended, which would set all 64 bits for z
    // alone. Shifted by 40, only the low 24 bits of x still fit in the word, hence the shorter
    // 0xffffff.
    EXPECT_EQ(ws_cell_rng(-1, -1, -1, 0x5a), 0x5aull ^ 0xffffffffull ^ (0xffffffffull << 20) ^ (0xffffffull << 40));
}

} // namespace
