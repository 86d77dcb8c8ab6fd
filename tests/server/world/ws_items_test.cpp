// Piles on the ground on a real world folder: the cell filler's spots and
// limits, "items.dat" and its damaged forms, the join batches, the players'
// place and pickup tasks with their refusals and reach, and the motion step
// (falling, landing, rest, walls of full cells, merging, flow readings and
// the ITEM_MOTION batches).
#include "server/world/ws_items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/ids.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_sim.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "physics/phys_gravity.h"
#include "world/chunk_cells.h"
#include "world/chunk.h"

namespace {

// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the object and deletes it, so nothing here may free it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;

// Tells a test when a pickup reads the player's position, which it does while
// holding the edit lock over the pile it read.
struct reach_probe_t {
    // Guards the flag below, which a pool worker sets and the test thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    // The condition the waiting test checks. Because it is stored, a wait that begins after the
    // notify still sees it. It has to be cleared before each pickup that is to be watched, or the
    // wait ends at once on the old value.
    bool reached = false;
};

// Global because the position callback is a plain function in a table and has no parameter that
// could carry a test's own state.
reach_probe_t g_probe;

// Stands in for the fixture's position callback: it raises the flag, wakes the waiting test and
// then gives the fixture's own answer, so the pickup goes on as usual. It must not wait for the
// test here, since the test's next step needs the edit lock that the caller holds.
bool probe_position(server_network_t *network, const uint8_t uuid[16], double *x, double *y, double *z,
                    uint16_t *dimension)
{
    {
        // The lock ends with this block, before the notify, so the woken test does not run
        // straight into a mutex that is still held.
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        g_probe.reached = true;
    }
    g_probe.cv.notify_all();
    return ws_test::_position(network, uuid, x, y, z, dimension);
}

// The fixture's own table with just the position entry exchanged. A test that installs it has to
// put ws_test::k_ops back.
const ws_net_ops_t k_probe_ops = {ws_test::_send, ws_test::_backlog, probe_position, ws_test::_players};

// High above the terrain: chunk (0, 3, 0) holds only the medium.
constexpr int32_t kY = 3 * 64 + 10;

// A running service on a temporary world with one player, Ann, and helpers around the piles. The
// helpers that change the ground take the edit lock for one call and release it again. A test that
// calls the locked functions directly takes the lock itself, and uses those functions instead of
// the helpers while it holds it.
class GroundItems : public ws_test::fixture_t {
protected:
    // Ann's player id, filled in by players_resolve during SetUp.
    uint8_t ann[16] = {0};

    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    // The piles lie in one array with a count. ws_item_entity_drop takes an index into that array,
    // while ws_item_find looks up the lasting id. The tests therefore note a pile's id before
    // steps or moves and look it up again afterwards. The pointer is fetched anew on each call, so
    // it stays right after a restart.
    ws_items_dim_t *items() { return dim()->items; }
    static uint16_t flint() { return items_id_get("base:flint"); } // stack 64
    static uint16_t chest() { return items_id_get("base:chest"); } // stack 16

    // The order matters: the base fixture comes first, then the player records, because Ann must
    // exist before she gets a position, and the service starts last.
    void SetUp() override
    {
        ws_test::fixture_t::SetUp();
        ASSERT_TRUE(players_init(dir.file("players").c_str()));
        const uint8_t client[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        ASSERT_TRUE(players_resolve(client, "Ann", ann));
        // The middle of cell (5, kY + 1, 5). The reach and throw tests count from this spot.
        net().player_set(ann, 5.5, kY + 1, 5.5);
        // An id of 0 means the item is not in the loaded content. These checks also pin the stack
        // sizes 64 and 16, on which the counts in the tests below rest.
        ASSERT_NE(flint(), 0);
        ASSERT_NE(chest(), 0);
        ASSERT_EQ(ws_item_stack_max(flint()), 64u);
        ASSERT_EQ(ws_item_stack_max(chest()), 16u);
        boot();
    }
    // The reverse of SetUp: the service stops before the player records it works with are closed.
    void TearDown() override
    {
        world_service_shutdown();
        players_shutdown();
        ws_test::fixture_t::TearDown();
    }
    // Chunk (0, 3, 0) covers x and z from 0 to 63 and y from 192 to 255. It is loaded at once
    // because solid() writes blocks straight into the chunk store.
    void boot()
    {
        ASSERT_TRUE(start());
        ASSERT_NE(ws_dim_chunk_load(dim(), 0, 3, 0), nullptr);
    }
    // Shutting down saves the piles and starting reads them back, so this is also a round trip
    // through the items file.
    void restart()
    {
        world_service_shutdown();
        boot();
    }
    // Sets stone directly in the store instead of going through the edit queue, so it is there at
    // once. The check that follows makes sure the ground code also sees the cell as blocked, since
    // the falling and landing tests depend on it.
    void solid(int32_t x, int32_t y, int32_t z)
    {
        ws_edit_lock();
        ASSERT_TRUE(chunk_store_block_set(dim()->store, x, y, z, blocks_id_get("base:stone")));
        physics_params_t params;
        ws_dim_params_at(dim(), x, z, &params);
        EXPECT_TRUE(ws_item_blocked(dim(), &params, x, y, z));
        ws_edit_unlock();
    }
    // Goes through the cell filler, which tops up stacks and picks the spots itself. Returns how
    // many items found a place: 0 when the cell is full, and the whole count when force is set.
    uint32_t add(int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count, bool force = false,
                 const item_state_t *state = nullptr)
    {
        ws_edit_lock();
        uint32_t placed = ws_cell_add(dim(), x, y, z, item, count, 255, 0.0f, 0, force, nullptr, state);
        ws_edit_unlock();
        return placed;
    }
    // Opens a new pile at exactly these offsets, without joining a stack that already lies there,
    // so eight calls with one flint each give eight piles. Face 255 means a loose pile, other
    // faces a glued one. The pointer leads into the pile array, so take the id from it before
    // anything else changes the ground.
    ws_item_t *open(int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count, float ox, float oy, float oz,
                    uint8_t face = 255)
    {
        ws_edit_lock();
        ws_item_t *p = ws_slot_open(dim(), x, y, z, item, count, face, ox, oy, oz, 0, nullptr);
        ws_edit_unlock();
        return p;
    }
    void step(float dt)
    {
        ws_edit_lock();
        ws_items_motion_step(dim(), dt);
        ws_edit_unlock();
    }
    // Walks the whole array instead of asking the cell index, so it can check results
    // independently of that index. It returns copies in array order, which stay readable after
    // later drops and merges.
    std::vector<ws_item_t> cell(int32_t x, int32_t y, int32_t z)
    {
        std::vector<ws_item_t> out;
        for (uint64_t i = 0; i < items()->count; i++)
            if (items()->piles[i].x == x && items()->piles[i].y == y && items()->piles[i].z == z)
                out.push_back(items()->piles[i]);
        return out;
    }
    std::string items_path() const { return dir.file("worlds/w/dimensions/overworld/items.dat"); }
    // An empty slot and a failed lookup both count as 0.
    uint32_t hand(const char *slot = "base:right_hand")
    {
        char name[128];
        uint32_t count = 0;
        return players_slot_item_get(ann, slot, name, sizeof name, &count) ? count : 0;
    }
    // Reads the newest refusal sent to Ann; older ones stay in the fixture's list and are passed
    // over.
    std::string last_refusal()
    {
        std::vector<ws_test::sent_t> sent = net().sent_of(ann, PACKET_USE_FAILED);
        if (sent.empty())
            return "";
        packet_use_failed_t notice{};
        net_buffer_t r = net_buffer_reader(sent.back().bytes.data(), sent.back().bytes.size());
        EXPECT_TRUE(packet_use_failed_read(&r, &notice));
        return notice.reason;
    }
    // The service runs the placement as a pool task, so the result can be read only after the
    // wait.
    void place(const packet_item_place_t &request, bool god = false)
    {
        world_service_item_place(ann, 0, &request, god, nullptr);
        pools_wait();
    }
    // Also a pool task. A count of 0 asks for the whole pile.
    void pickup(uint32_t id, uint32_t count, bool god = false)
    {
        world_service_item_pickup(ann, 0, id, true, count, god, nullptr);
        pools_wait();
    }
};

// ---- the cell filler ----

TEST_F(GroundItems, NinePilesOfDifferentItemsPlaceEightAndAForcedNinthSharesTheFallbackSpot)
{
    // Ten different items, so no add can join a stack of an earlier one and each needs a pile of
    // its own. There are eleven candidate names, so one may be absent from the content.
    std::vector<uint16_t> ids;
    for (const char *name : {"base:flint", "base:chest", "base:dirt", "base:grass", "base:leaves", "base:oak",
                             "base:planks", "base:sand", "base:snow", "base:stone", "base:birch"}) {
        const uint16_t id = items_id_get(name);
        if (id && ids.size() < 10)
            ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 10u);
    // One item of each kind takes one spot, and eight of them use up the cell.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(add(1, kY, 1, ids[i], 1), 1u);
    EXPECT_EQ(add(1, kY, 1, ids[8], 1), 0u) << "a ninth pile does not fit";
    EXPECT_EQ(add(1, kY, 1, ids[9], 1, true), 1u) << "force reports the whole count";
    std::vector<ws_item_t> piles = cell(1, kY, 1);
    ASSERT_EQ(piles.size(), 9u);
    // The refused ninth left nothing behind, so the nine piles are the eight and the forced one.
    // The forced pile lands at (0.75, 0.5), where one of the eight already lies, which makes two
    // there.
    int at_fallback = 0;
    for (const ws_item_t &p : piles)
        at_fallback += p.ox == 0.75f && p.oz == 0.5f ? 1 : 0;
    EXPECT_EQ(at_fallback, 2);
}

TEST_F(GroundItems, SpotsAndStackLimitsSplitAddedItems)
{
    // Expected counts and spots are in the order the piles were opened: 100 flint become 64 in the
    // middle and 36 at (0.25, 0.25).
    struct case_t {
        const char *what;
        uint16_t item;
        uint32_t count;
        // Items with a payload do not stack, so three of them need three piles although a stack of
        // flint holds 64.
        bool payload;
        std::vector<uint32_t> counts;
        std::vector<std::pair<float, float>> spots;
    };
    const case_t cases[] = {
        {"100 of stack 64", flint(), 100, false, {64, 36}, {{0.5f, 0.5f}, {0.25f, 0.25f}}},
        {"payload: one a pile", flint(), 3, true, {1, 1, 1}, {{0.5f, 0.5f}, {0.25f, 0.25f}, {0.75f, 0.75f}}},
    };
    int32_t x = 0;
    for (const case_t &c : cases) {
        // An empty state stands for plain items. It stays the test's own in both cases and is
        // freed after the piles have been checked.
        item_state_t state{};
        if (c.payload) {
            ASSERT_TRUE(item_state_payload_set(&state, "test:note", "hi", 2));
        }
        EXPECT_EQ(add(x, kY, 0, c.item, c.count, false, &state), c.count) << c.what;
        std::vector<ws_item_t> piles = cell(x, kY, 0);
        ASSERT_EQ(piles.size(), c.counts.size()) << c.what;
        for (size_t i = 0; i < piles.size(); i++) {
            EXPECT_EQ(piles[i].count, c.counts[i]) << c.what;
            EXPECT_EQ(piles[i].ox, c.spots[i].first) << c.what;
            EXPECT_EQ(piles[i].oz, c.spots[i].second) << c.what;
        }
        item_state_free(&state);
        // A fresh cell for the next case, so its piles cannot mix with these.
        x += 2;
    }
}

TEST_F(GroundItems, ScriptSpawnPlacesOnlyWhenTheCellHasRoomForAll)
{
    // Eight piles of 64 give room for 512. A request for 600 is refused as a whole, with id 0 and
    // nothing on the ground, rather than filled in part.
    EXPECT_EQ(world_service_item_spawn_sync(0, 3, kY, 3, "base:flint", 600, nullptr), 0u) << "room is 512";
    EXPECT_TRUE(cell(3, kY, 3).empty());
    const uint32_t id = world_service_item_spawn_sync(0, 3, kY, 3, "base:flint", 512, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(cell(3, kY, 3).size(), 8u);
    // The id stands for one pile of the eight. Removing it works once; the second call finds no
    // such pile and reports false.
    EXPECT_TRUE(world_service_item_remove_sync(0, id));
    EXPECT_FALSE(world_service_item_remove_sync(0, id));
}

TEST_F(GroundItems, NearMatchesByRadiusAndCountsBeyondMax)
{
    // Four piles in all: two in cell 0, one a cell further along x, and one far off at (5, 5) that
    // carries a payload.
    add(0, kY, 0, flint(), 1);
    add(0, kY, 0, chest(), 1);
    add(1, kY, 0, flint(), 1);
    item_state_t noted{};
    ASSERT_TRUE(item_state_payload_set(&noted, "test:note", "hi", 2));
    add(5, kY, 5, flint(), 1, false, &noted);
    item_state_free(&noted);
    ws_item_info_t rows[1] = {};
    ASSERT_EQ(world_service_items_near(0, 5, kY, 5, 0, rows, 1), 1u);
    // The row tells through its flag that a payload exists but gives no pointer to it, so a caller
    // cannot hold on to memory of the pile.
    EXPECT_EQ(rows[0].state.payload, nullptr) << "the payload stays with the pile";
    EXPECT_NE(rows[0].state.flags & ITEM_STATE_FLAG_PAYLOAD, 0);
    item_state_free(&rows[0].state);
    // Radius 0 means the cell itself. Two piles match but the array holds one row, so the return
    // value is the number found, not the number written. A caller must limit its loop to its own
    // array size.
    EXPECT_EQ(world_service_items_near(0, 0, kY, 0, 0, rows, 1), 2u);
    EXPECT_EQ(rows[0].x, 0);
    item_state_free(&rows[0].state);
    // With no array the call just counts. Radius 1 adds the pile at x = 1, which makes 3, and a
    // negative radius takes in the whole dimension, which makes 4.
    EXPECT_EQ(world_service_items_near(0, 0, kY, 0, 1, nullptr, 0), 3u);
    EXPECT_EQ(world_service_items_near(0, 0, kY, 0, -1, nullptr, 0), 4u);
    EXPECT_EQ(world_service_items_get(0, nullptr, 0), 4u);
}

// ---- the file and the join ----

TEST_F(GroundItems, ItemsFileKeepsPilesAcrossARestartAndRejectsDamage)
{
    // Each damage step is a plain function pointer, so the lambdas capture nothing and get the
    // path as an argument. The last two fields are the piles expected after the load and whether a
    // ".damaged" file must appear.
    struct case_t {
        const char *what;
        void (*damage)(const std::string &path);
        uint64_t piles;
        bool set_aside;
    };
    const case_t cases[] = {
        {"intact", [](const std::string &) {}, 3, false},
        {"version 4",
         [](const std::string &path) {
             // Opening for both reading and writing keeps the contents, so just the first byte
             // changes and the records behind it stay intact. The load must still give up on all
             // of them.
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.put(4);
         },
         0, true},
        {"truncated last record",
         [](const std::string &path) {
             // Cutting three bytes leaves the third record incomplete. The two whole records
             // before it are still loaded, and the file is set aside as well.
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
         },
         2, true},
    };
    for (const case_t &c : cases) {
        // Starts the service afresh and then empties the ground, because the piles of the previous
        // case come back from the file. Dropping index 0 until the count is 0 works in whatever
        // order the array closes its gaps.
        restart();
        ws_edit_lock();
        while (items()->count > 0)
            ws_item_entity_drop(dim(), 0);
        ws_edit_unlock();
        add(0, kY, 0, flint(), 5);
        add(1, kY, 0, chest(), 2);
        add(2, kY, 0, flint(), 7);
        // The damage has to come after the shutdown, which writes the file; earlier it would
        // simply be overwritten.
        world_service_shutdown();
        c.damage(items_path());
        // Clears what the previous case may have left, so the check below speaks for this load
        // alone.
        std::filesystem::remove(items_path() + ".damaged");
        boot();
        EXPECT_EQ(items()->count, c.piles) << c.what;
        EXPECT_EQ(std::filesystem::exists(items_path() + ".damaged"), c.set_aside) << c.what;
        if (c.piles > 0) {
            // The piles at x = 0 and x = 1 are the first two records, so they survive the cut that
            // takes the third.
            EXPECT_EQ(cell(0, kY, 0).at(0).count, 5u) << c.what;
            EXPECT_EQ(cell(1, kY, 0).at(0).item, chest()) << c.what;
            EXPECT_EQ(cell(0, kY, 0).at(0).awake, 1u) << "loose piles settle after a load";
        }
    }
}

TEST_F(GroundItems, LinkAtTheItemsFileIsNeitherFollowedNorWrittenOver)
{
    // The first shutdown writes a valid file. It is then moved away and a link to it put in its
    // place, so a load that followed the link would find one pile.
    add(0, kY, 0, flint(), 5);
    world_service_shutdown();
    const std::string elsewhere = dir.file("elsewhere.dat");
    std::filesystem::rename(items_path(), elsewhere);
    std::filesystem::create_symlink(elsewhere, items_path());
    const uintmax_t size = std::filesystem::file_size(elsewhere);
    boot();
    EXPECT_EQ(items()->count, 0u);
    // Two new piles give the shutdown something to save. Written through the link they would
    // change the size of the target, which held one pile, and a rename over the link would remove
    // it. The two checks cover both ways.
    add(1, kY, 0, chest(), 2);
    add(2, kY, 0, chest(), 2);
    world_service_shutdown();
    EXPECT_TRUE(std::filesystem::is_symlink(items_path()));
    EXPECT_EQ(std::filesystem::file_size(elsewhere), size);
    // TearDown shuts the service down again, so it is left running.
    boot();
}

TEST_F(GroundItems, FailedWriteIsRetriedAtTheNextSave)
{
    add(0, kY, 0, flint(), 5);
    // A folder with something in it takes the name of the temporary file, so the save cannot
    // create that file.
    std::filesystem::create_directories(items_path() + ".tmp/x");
    std::string log = log_during([&] {
        ws_edit_lock();
        ws_items_save(dim());
        ws_edit_unlock();
    });
    EXPECT_NE(log.find("Failed to write"), std::string::npos) << log;
    // A failed save leaves no items file at all, not a partial one, because the data goes to the
    // temporary name first.
    EXPECT_FALSE(std::filesystem::exists(items_path()));
    std::filesystem::remove_all(items_path() + ".tmp");
    // Nothing changed between the two saves, so the second writes only if the failed one left the
    // ground marked as unsaved.
    ws_edit_lock();
    ws_items_save(dim());
    ws_edit_unlock();
    ASSERT_TRUE(std::filesystem::exists(items_path())) << "written again though nothing changed since";
    EXPECT_FALSE(std::filesystem::exists(items_path() + ".tmp"));
    restart();
    EXPECT_EQ(items()->count, 1u);
}

TEST_F(GroundItems, JoiningPlayerGetsThreeHundredPilesInBatchesOf128And44)
{
    // Eight piles to a cell along x, so 300 fill cells 0 to 37. They are opened directly because
    // the cell filler would put the flints of one cell into a single stack.
    for (int i = 0; i < 300; i++)
        ASSERT_NE(open(i / 8, kY, 0, flint(), 1, 0.5f, 0.0f, 0.5f), nullptr);
    const uint8_t bob[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    net().player_set(bob, 0, kY, 0);
    world_service_items_send(bob, 0);
    std::vector<ws_test::sent_t> sent = net().sent_of(bob, PACKET_ITEM_SPAWN_BATCH);
    std::vector<uint16_t> counts;
    // Reads each packet to its last record, which shows that the header's number matches the
    // contents. Every record read has a state that must be freed.
    for (const ws_test::sent_t &s : sent) {
        net_buffer_t r = net_buffer_reader(s.bytes.data(), s.bytes.size());
        uint16_t n = 0;
        ASSERT_TRUE(packet_item_spawn_batch_header_read(&r, &n));
        for (uint16_t i = 0; i < n; i++) {
            packet_item_spawn_t spawn{};
            ASSERT_TRUE(packet_item_spawn_read(&r, &spawn));
            item_state_free(&spawn.state);
        }
        counts.push_back(n);
    }
    EXPECT_EQ(counts, (std::vector<uint16_t>{128, 128, 44}));
}

// ---- players ----

TEST_F(GroundItems, PlacingAgainstFacesPutsThePileAcrossTheFace)
{
    // Face 1 leads to the cell above and face 4 to the cell at x - 1. The pile goes into that
    // neighbour cell, not into the one that was clicked.
    struct case_t {
        uint8_t face;
        int32_t dx, dy;
    };
    const case_t cases[] = {{1, 0, 1}, {4, -1, 0}};
    for (const case_t &c : cases) {
        ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:flint", 5, nullptr));
        packet_item_place_t r{};
        r.x = 5, r.y = kY, r.z = 5;
        r.face = c.face;
        r.hand = 1;
        r.aim_x = 0.3f, r.aim_y = 2.0f, r.aim_z = -1.0f; // offsets past the cell are clamped
        r.orientation = 255;
        place(r);
        std::vector<ws_item_t> piles = cell(5 + c.dx, kY + c.dy, 5);
        ASSERT_EQ(piles.size(), 1u) << "face " << (int)c.face;
        EXPECT_EQ(piles[0].face, c.face);
        EXPECT_EQ(piles[0].count, 5u);
        // The aim of 2.0 and -1.0 ends at the cell's borders, 1.0 and 0.0.
        EXPECT_EQ(piles[0].oy, 1.0f);
        EXPECT_EQ(piles[0].oz, 0.0f);
        EXPECT_EQ(hand(), 0u);
    }
    ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:flint", 5, nullptr));
    packet_item_place_t r{};
    r.x = 5, r.y = kY, r.z = 5;
    r.face = 1, r.hand = 1;
    // NaN compares false with everything, so clamping by comparison would not catch it. Such a
    // request has to be refused before the hand is emptied.
    r.aim_x = NAN;
    place(r);
    EXPECT_EQ(hand(), 5u) << "an offset that is no number places nothing";
}

// Cells come from the wire: one across a face may lie past int32's range or
// past the world's edge, where nothing is placed and the hand keeps its stack.
TEST_F(GroundItems, PlacingAcrossAFaceBeyondTheWorldIsRefusedAndKeepsTheInventory)
{
    // Valid cells run from -edge to edge - 1, so stepping from edge - 1 along face 5 or from -edge
    // along face 2 leaves the world. Stepping past INT32_MIN or INT32_MAX would overflow a signed
    // int, which C++ leaves undefined, so that must be ruled out before the sum is made.
    const int32_t edge = CHUNK_WORLD_LIMIT;
    struct case_t {
        int32_t x, y, z;
        uint8_t face;
    } cases[] = {{0, INT32_MIN, 0, 0}, {0, INT32_MAX, 0, 1},    {INT32_MIN, kY, 0, 4},
                 {INT32_MAX, kY, 0, 5}, {edge - 1, kY, 0, 5},     {0, kY, -edge, 2}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z << " face " << (int)c.face);
        ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:flint", 4, nullptr));
        packet_item_place_t r{};
        r.x = c.x, r.y = c.y, r.z = c.z;
        r.face = c.face, r.hand = 1;
        r.aim_x = r.aim_y = r.aim_z = 0.5f;
        // Placed in god mode, so that distance does not come into it and the refusal is about the
        // cell.
        place(r, true);
        EXPECT_EQ(last_refusal(), WS_NO_ROOM);
        EXPECT_EQ(hand(), 4u);
        EXPECT_EQ(items()->count, 0u);
    }
    // The world's own placements refuse such cells too, and look around a
    // cell at the edge without leaving it.
    ws_edit_lock();
    ws_item_place_overflow_locked(dim(), INT32_MIN, kY, INT32_MAX, flint(), 3, nullptr);
    ws_item_place_at_locked(dim(), 0, INT32_MAX, 0, flint(), 3, nullptr);
    // Even force, which goes past the eight piles of a full cell, does not place anything beyond
    // the edge.
    EXPECT_EQ(ws_cell_add(dim(), edge, kY, 0, flint(), 3, 255, 0.0f, 0, true, nullptr, nullptr), 0u);
    ws_edit_unlock();
    EXPECT_EQ(items()->count, 0u);
    ws_edit_lock();
    // The last cell inside the world. The search for a spot looks at its neighbours, and x = edge
    // is one of them, so the pile must come to lie at a smaller x.
    ws_item_place_overflow_locked(dim(), edge - 1, kY, 0, flint(), 3, nullptr);
    ws_edit_unlock();
    ASSERT_EQ(items()->count, 1u);
    EXPECT_LT(items()->piles[0].x, edge);
}

TEST_F(GroundItems, PlacingIntoAFullCellIsRefusedWithNoRoomAndKeepsTheInventory)
{
    // Sixteen chests are a full stack, so each add opens a new pile and eight fill the cell. Flint
    // could not join a stack of chests in any case.
    for (int i = 0; i < 8; i++)
        add(5, kY + 1, 5, chest(), 16);
    ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:flint", 7, nullptr));
    packet_item_place_t r{};
    r.x = 5, r.y = kY, r.z = 5;
    r.face = 1, r.hand = 1;
    r.aim_x = r.aim_y = r.aim_z = 0.5f;
    place(r);
    EXPECT_EQ(last_refusal(), WS_NO_ROOM);
    EXPECT_EQ(hand(), 7u);
    EXPECT_EQ(cell(5, kY + 1, 5).size(), 8u);
}

TEST_F(GroundItems, ThrowingTakesTheRequestedCountAndFliesAtFiveMetresASecond)
{
    // A request of 0 throws the whole stack of 40; a request of 10 leaves 30 in the hand.
    struct case_t {
        uint32_t request, thrown, left;
    };
    const case_t cases[] = {{0, 40, 0}, {10, 10, 30}};
    for (const case_t &c : cases) {
        ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:flint", 40, nullptr));
        ws_edit_lock();
        while (items()->count > 0)
            ws_item_entity_drop(dim(), 0);
        ws_edit_unlock();
        packet_item_place_t r{};
        // Face 255 marks a throw instead of a placement. The aim is then a direction, here
        // straight along x, and no longer an offset in a cell.
        r.face = 255, r.hand = 1;
        r.aim_x = 1.0f;
        r.count = c.request;
        place(r);
        ASSERT_EQ(items()->count, 1u);
        const ws_item_t &p = items()->piles[0];
        EXPECT_EQ(p.count, c.thrown);
        EXPECT_EQ(p.x, 6); // 5.5 + 0.6
        // Ann's own position is at kY + 1, so the pile starts somewhere between one and two metres
        // above it.
        EXPECT_EQ(p.y, kY + 2);
        EXPECT_FLOAT_EQ(p.vx, 5.0f);
        EXPECT_EQ(p.awake, 1u);
        EXPECT_EQ(hand(), c.left);
    }
}

// Chunk work queued before a throw and a pickup: whether each queued job,
// when it started, still found the ground as it was before both (the one
// pile to be picked up, and no thrown one).
struct queued_seen_t {
    ws_dimension_t *dim;
    uint32_t pile;
    // Guards the list below, since the jobs run on several workers at once.
    std::mutex mutex;
    std::vector<bool> untouched;
};

// A pool job that notes whether the ground is still as it was. Either player task alone makes the
// answer false: the throw raises the count to 2, and the pickup removes the pile that is looked
// up.
void queued_look(void *arg)
{
    queued_seen_t *seen = (queued_seen_t *)arg;
    ws_edit_lock();
    const bool untouched = seen->dim->items->count == 1 && ws_item_find(seen->dim, seen->pile) != nullptr;
    // The edit lock is released before the list's mutex is taken, so the job does not hold both at
    // once.
    ws_edit_unlock();
    std::lock_guard<std::mutex> hold(seen->mutex);
    seen->untouched.push_back(untouched);
}

TEST_F(GroundItems, ThrowAndPickupGoAheadOfQueuedChunkWork)
{
    ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:flint", 40, nullptr));
    ws_item_t *p = open(5, kY + 1, 5, chest(), 3, 0.5f, 0.0f, 0.5f);
    ASSERT_NE(p, nullptr);
    const uint32_t chest_pile = p->id;
    // One blocker for each thread of the pool. With all workers held, nothing submitted below can
    // start before the release, so the order in the queue alone decides what runs first.
    ws_test::pool_gate_t gate;
    gate.close(g_service.chunk_pool, thread_pool_thread_count(g_service.chunk_pool));
    queued_seen_t seen;
    seen.dim = dim();
    seen.pile = chest_pile;
    // Submitted before the two player tasks, so a plain first-in, first-out queue would run these
    // six first and the test would fail.
    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(thread_pool_submit(g_service.chunk_pool, queued_look, &seen));
    packet_item_place_t r{};
    r.face = 255, r.hand = 1;
    r.aim_x = 1.0f;
    r.count = 10;
    world_service_item_place(ann, 0, &r, false, nullptr);
    world_service_item_pickup(ann, 0, chest_pile, false, 0, false, nullptr);
    gate.release();
    pools_wait();
    // Every queued job starts after a worker came back from one of the
    // player's two tasks: none sees the ground as it was before both.
    ASSERT_EQ(seen.untouched.size(), 6u);
    for (bool untouched : seen.untouched)
        EXPECT_FALSE(untouched) << "chunk work ran before the player's throw and pickup";
    // Ten of the 40 flints were thrown. The right hand still holds flint, so the three chests
    // arrive in the left hand.
    EXPECT_EQ(hand(), 30u);
    EXPECT_EQ(hand("base:left_hand"), 3u);
    EXPECT_EQ(ws_item_find(dim(), chest_pile), nullptr);
}

TEST_F(GroundItems, PickingUpTakesPartOrAllAndIgnoresPilesOutOfReach)
{
    // Taking 10 of 25 leaves a pile of 15 under the same id, which is sent again as a spawn with
    // the new count. Taking all of it sends a despawn.
    struct case_t {
        uint32_t request;
        uint32_t in_hand;
        uint32_t left_on_ground;
        uint16_t packet;
    };
    const case_t cases[] = {{10, 10, 15, PACKET_ITEM_SPAWN}, {0, 25, 0, PACKET_ITEM_DESPAWN}};
    for (const case_t &c : cases) {
        ASSERT_TRUE(players_slot_set(ann, "base:right_hand", nullptr, 0, nullptr));
        ASSERT_TRUE(players_slot_set(ann, "base:left_hand", nullptr, 0, nullptr));
        ws_item_t *p = open(5, kY + 1, 5, flint(), 25, 0.5f, 0.0f, 0.5f);
        ASSERT_NE(p, nullptr);
        const uint32_t id = p->id;
        // Forgets the packets of the previous case so they cannot satisfy the check below. Ann's
        // position is set again after the reset because the pickup reads it for the reach.
        net().reset();
        net().player_set(ann, 5.5, kY + 1, 5.5);
        pickup(id, c.request);
        EXPECT_EQ(hand() + hand("base:left_hand"), c.in_hand);
        ws_item_t *after = ws_item_find(dim(), id);
        EXPECT_EQ(after ? after->count : 0u, c.left_on_ground);
        EXPECT_FALSE(net().sent_of(ann, c.packet).empty());
        // The rest of a partial pickup is removed so that the next case starts on empty ground.
        // The distance from the start of the array is the index that the drop needs.
        if (after) {
            ws_edit_lock();
            ws_item_entity_drop(dim(), (uint64_t)(after - items()->piles));
            ws_edit_unlock();
        }
    }
    // About 77 metres from Ann, still inside the loaded chunk, so distance is what keeps the pile
    // from her.
    ws_item_t *far = open(60, kY + 1, 60, flint(), 3, 0.5f, 0.0f, 0.5f);
    const uint32_t id = far->id;
    ASSERT_TRUE(players_slot_set(ann, "base:right_hand", nullptr, 0, nullptr));
    pickup(id, 0);
    EXPECT_NE(ws_item_find(dim(), id), nullptr) << "a pile out of reach stays";
    pickup(id, 0, true);
    EXPECT_EQ(ws_item_find(dim(), id), nullptr) << "god mode reaches anywhere";
}

TEST_F(GroundItems, PickupWithAFullInventorySwapsWithTheHand)
{
    // Every slot full of chests: nothing else fits.
    ASSERT_TRUE(players_slot_set(ann, "base:left_hand", "base:chest", 16, nullptr));
    ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:chest", 16, nullptr));
    // With both hands full, the four flints change places with the right hand's stack, and the
    // sixteen chests lie down in the cell the flint came from. Nothing is lost and nothing is left
    // over.
    ws_item_t *p = open(5, kY + 1, 5, flint(), 4, 0.5f, 0.0f, 0.5f);
    const uint32_t id = p->id;
    pickup(id, 0);
    char name[128];
    uint32_t count = 0;
    ASSERT_TRUE(players_slot_item_get(ann, "base:right_hand", name, sizeof name, &count));
    EXPECT_STREQ(name, "base:flint");
    EXPECT_EQ(count, 4u);
    std::vector<ws_item_t> piles = cell(5, kY + 1, 5);
    ASSERT_EQ(piles.size(), 1u);
    EXPECT_EQ(piles[0].item, chest());
    EXPECT_EQ(piles[0].count, 16u);
}

TEST_F(GroundItems, PileTakenWhilePickupGivesIntoAWornSackIsNotMadeTwice)
{
    // A worn sack: with both hands full of chests the flint goes into its sub-slots.
    world_service_shutdown();
    // A slot worn on the back whose item may bring sub-slots, and a block that carries four of
    // them. Together they give Ann "test:back/0" and its neighbours. The content is loaded while
    // the service is down, so the next start sees it.
    dir.write("extra/test/slots/back.json", R"({"accepts": "*", "order": 2, "container": {"max": 4}})");
    dir.write("extra/test/blocks/sack.json",
              R"({"block_entity": {"type": "base:container", "carry": true, "slots": 4}})");
    ASSERT_TRUE(assets_folder_load(dir.file("extra").c_str()));
    events_flush();
    boot();
    // Of that item on the player (sub-slots and the worn sack too) and on the ground.
    auto total_of = [&](const char *item) {
        uint64_t total = 0;
        std::vector<player_slot_view_t> rows(PLAYERS_INVENTORY_ROWS_MAX);
        const uint32_t n = players_inventory_get(ann, rows.data(), (uint32_t)rows.size());
        for (uint32_t i = 0; i < n; i++) {
            if (strcmp(rows[i].item, item) == 0)
                total += rows[i].count;
            item_state_free(&rows[i].state);
        }
        for (uint64_t i = 0; i < items()->count; i++)
            if (items()->piles[i].item == items_id_get(item))
                total += items()->piles[i].count;
        return total;
    };
    struct case_t {
        const char *what;
        const char *item;
        uint32_t count;
        // How much of the pile is still there when the pickup comes to settle it. The case of six
        // taken sets 4 here: 10 - 6.
        uint32_t left_by_the_other; // 0: the other player took the whole pile
    };
    const case_t cases[] = {
        {"whole pile taken", "base:flint", 10, 0},
        {"six of ten taken", "base:flint", 10, 4},
        {"a sack, the worn one stays", "test:sack", 1, 0},
    };
    ws_net_ops_set(&k_probe_ops);
    for (const case_t &c : cases) {
        // The slot is cleared first so that a sack filled in the previous case goes away with its
        // contents, and a new, empty one takes its place.
        ASSERT_TRUE(players_slot_set(ann, "test:back", nullptr, 0, nullptr));
        ASSERT_TRUE(players_slot_set(ann, "test:back", "test:sack", 1, nullptr));
        ASSERT_TRUE(players_slot_accepts(ann, "test:back/0", "base:flint")) << c.what;
        // Full hands leave the sub-slots as the only room for the flint.
        ASSERT_TRUE(players_slot_set(ann, "base:left_hand", "base:chest", 16, nullptr));
        ASSERT_TRUE(players_slot_set(ann, "base:right_hand", "base:chest", 16, nullptr));
        ASSERT_NE(items_id_get(c.item), 0) << c.what;
        ws_item_t *p = open(5, kY + 1, 5, items_id_get(c.item), c.count, 0.5f, 0.0f, 0.5f);
        ASSERT_NE(p, nullptr);
        const uint32_t id = p->id;
        const uint64_t before = total_of(c.item);
        {
            // Cleared before the pickup is queued; the flag of the previous case would otherwise
            // end the wait too early.
            std::lock_guard<std::mutex> lock(g_probe.mutex);
            g_probe.reached = false;
        }
        // The records mutex held here stops the pickup in its give, after it
        // has read the pile and let the edit lock go.
        ASSERT_TRUE(_players_lock());
        world_service_item_pickup(ann, 0, id, true, 0, false, nullptr);
        bool reached = false;
        {
            std::unique_lock<std::mutex> lock(g_probe.mutex);
            // The limit turns a pickup that does not ask for the position into a failed test
            // instead of a hang.
            reached = g_probe.cv.wait_for(lock, std::chrono::seconds(30), [] { return g_probe.reached; });
        }
        if (reached) {
            // The pickup still holds this lock when the probe fires, so the call waits until the
            // pickup has finished reading the pile. The change below thus falls exactly between
            // its reading and its giving.
            ws_edit_lock();
            ws_item_t *pile = ws_item_find(dim(), id);
            if (pile && c.left_by_the_other > 0) {
                // Plays the other player's part by hand. The changed mark goes with the new count
                // because the pile is written to directly here.
                pile->count = c.left_by_the_other;
                items()->changed = 1;
            } else if (pile) {
                ws_item_entity_drop(dim(), (uint64_t)(pile - items()->piles));
            }
            ws_edit_unlock();
            EXPECT_NE(pile, nullptr) << c.what;
        }
        // Must come before the wait: the pickup is stopped at this mutex, and waiting for the pool
        // while holding it would not end. The check on reached comes later for the same reason, as
        // it may leave the test early.
        _players_unlock();
        pools_wait();
        ASSERT_TRUE(reached) << c.what;
        EXPECT_EQ(ws_item_find(dim(), id), nullptr) << c.what;
        // Only what the other player took is gone; nothing is made twice.
        EXPECT_EQ(total_of(c.item), before - (c.count - c.left_by_the_other)) << c.what;
        char worn[128] = "";
        uint32_t n = 0;
        EXPECT_TRUE(players_slot_item_get(ann, "test:back", worn, sizeof worn, &n)) << c.what;
        EXPECT_STREQ(worn, "test:sack") << c.what;
        EXPECT_EQ(hand() + hand("base:left_hand"), 32u) << c.what << ": the chests stay in the hands";
    }
    // Puts the fixture's own callbacks back in place of the probe.
    ws_net_ops_set(&ws_test::k_ops);
}

TEST_F(GroundItems, OverflowFromInsideRockFindsTheNearestOpenSupportedCell)
{
    // A block of stone, five by three by five, with a single hole in its top layer at (11, kY + 2,
    // 10). The search starts in the middle of the block, and the stone under the hole supports the
    // pile.
    for (int32_t x = 8; x <= 12; x++)
        for (int32_t z = 8; z <= 12; z++)
            for (int32_t y = kY; y <= kY + 2; y++)
                if (!(x == 11 && z == 10 && y == kY + 2))
                    solid(x, y, z);
    ws_edit_lock();
    ws_item_place_overflow_locked(dim(), 10, kY + 1, 10, flint(), 3, nullptr);
    ws_edit_unlock();
    ASSERT_EQ(cell(11, kY + 2, 10).size(), 1u) << "the ring of radius 1, one up";
    EXPECT_EQ(cell(11, kY + 2, 10)[0].count, 3u);
}

TEST_F(GroundItems, HangingWorksOnlyOnSideFacesAndNotInAFullCell)
{
    ws_edit_lock();
    // Faces 0 and 1 are the vertical ones, so neither call leaves a pile.
    ws_item_hang_locked(dim(), 2, kY, 2, flint(), 1, 0, nullptr);
    ws_item_hang_locked(dim(), 2, kY, 2, flint(), 1, 1, nullptr);
    ws_edit_unlock();
    EXPECT_TRUE(cell(2, kY, 2).empty());
    ws_edit_lock();
    ws_item_hang_locked(dim(), 2, kY, 2, flint(), 1, 4, nullptr);
    ws_edit_unlock();
    ASSERT_EQ(cell(2, kY, 2).size(), 1u);
    // Face 4 glues the pile to the cell's side at x = 1, where it touches the neighbour at x = 3.
    EXPECT_EQ(cell(2, kY, 2)[0].ox, 1.0f);
    EXPECT_TRUE(ws_item_glued(&cell(2, kY, 2)[0]));
    // Seven full stacks of chests and the hung flint make eight piles, so the next hanging finds
    // no room although its face is a valid one.
    for (int i = 0; i < 7; i++)
        add(2, kY, 2, chest(), 16);
    ws_edit_lock();
    ws_item_hang_locked(dim(), 2, kY, 2, flint(), 1, 5, nullptr);
    ws_edit_unlock();
    EXPECT_EQ(cell(2, kY, 2).size(), 8u);
}

// ---- motion ----

TEST_F(GroundItems, DroppedPileFallsBouncesAndSleepsTenSlowStepsAfterItStops)
{
    // The floor's top is at kY + 1, so the pile falls two metres. The loop allows 400 steps of
    // 0.05 s, or 20 seconds, before the test fails.
    solid(2, kY, 2);
    ws_item_t *p = open(2, kY + 3, 2, flint(), 1, 0.5f, 0.0f, 0.5f);
    const uint32_t id = p->id;
    bool bounced = false;
    int slow = 0, steps = 0;
    for (; steps < 400; steps++) {
        step(0.05f);
        p = ws_item_find(dim(), id);
        ASSERT_NE(p, nullptr);
        // Moving upwards in the cell right above the floor can only come from a bounce, as the
        // pile was opened without any speed.
        if (p->y == kY + 1 && p->vy > 0.0f)
            bounced = true;
        if (!p->awake)
            break;
        // Counts slow steps in a row, and a faster one starts again from 0. The step that puts the
        // pile to sleep leaves the loop before this line, so ten slow steps show up as a count of
        // 9.
        slow = std::fabs(p->vx) + std::fabs(p->vy) + std::fabs(p->vz) < 0.05f ? slow + 1 : 0;
    }
    EXPECT_FALSE(p->awake);
    EXPECT_EQ(slow, 9) << "asleep at the tenth slow step";
    EXPECT_TRUE(bounced);
    EXPECT_EQ(p->y, kY + 1);
    EXPECT_EQ(p->oy, 0.0f);
}

TEST_F(GroundItems, LongStepsAreCutToATenthOfASecond)
{
    ws_item_t *p = open(2, kY + 20, 2, flint(), 1, 0.5f, 0.5f, 0.5f);
    const uint32_t id = p->id;
    step(0.5f);
    p = ws_item_find(dim(), id);
    physics_params_t params;
    ws_dim_params_at(dim(), 2, 2, &params);
    // Half a second is asked for and a tenth is simulated. With a gravity of 10 the speed would be
    // -1 and not -5.
    EXPECT_FLOAT_EQ(p->vy, -params.gravity * 0.1f);
}

TEST_F(GroundItems, CellWithEightPilesIsAWallForAMovingPile)
{
    // From 9.7 at 4 metres a second, a step of 0.1 s leads to 10.1, which is the next cell. If
    // that cell is full, the pile stays in cell 9 and turns round.
    struct case_t {
        bool full;
        int32_t x_after;
    };
    const case_t cases[] = {{false, 10}, {true, 9}};
    for (const case_t &c : cases) {
        restart();
        ws_edit_lock();
        while (items()->count > 0)
            ws_item_entity_drop(dim(), 0);
        ws_edit_unlock();
        // A floor under both cells, so the pile moves sideways and does not drop out of the row.
        solid(9, kY, 10);
        solid(10, kY, 10);
        if (c.full)
            for (int i = 0; i < 8; i++)
                open(10, kY + 1, 10, chest(), 1, 0.5f, 0.5f, 0.0f, 3); // glued to the wall behind
        ws_item_t *p = open(9, kY + 1, 10, flint(), 1, 0.7f, 0.0f, 0.5f);
        const uint32_t id = p->id;
        p->vx = 4.0f;
        p->awake = 1;
        step(0.1f);
        p = ws_item_find(dim(), id);
        EXPECT_EQ(p->x, c.x_after) << (c.full ? "full" : "empty");
        if (c.full) {
            EXPECT_LT(p->vx, 0.0f) << "it bounces back";
        }
    }
}

TEST_F(GroundItems, PilesComingToRestMergeOnlyWhenTheStackHoldsBoth)
{
    // Two piles of 10 make 20. That fits into a stack of 64, so flint ends as one pile; it is too
    // much for a stack of 16, so the chests stay two.
    struct case_t {
        uint16_t item;
        size_t piles;
    };
    const case_t cases[] = {{flint(), 1}, {chest(), 2}};
    int32_t x = 0;
    for (const case_t &c : cases) {
        solid(x, kY, 0);
        open(x, kY + 1, 0, c.item, 10, 0.3f, 0.2f, 0.5f);
        open(x, kY + 1, 0, c.item, 10, 0.7f, 0.2f, 0.5f);
        // Five seconds, in which both piles land and come to rest; the check below also wants them
        // asleep.
        for (int i = 0; i < 100; i++)
            step(0.05f);
        std::vector<ws_item_t> piles = cell(x, kY + 1, 0);
        ASSERT_EQ(piles.size(), c.piles);
        uint32_t total = 0;
        for (const ws_item_t &p : piles) {
            total += p.count;
            EXPECT_FALSE(p.awake);
        }
        EXPECT_EQ(total, 20u);
        x += 3;
    }
}

TEST_F(GroundItems, FlowReadingsDecayAndExpireAfterSixtyTicks)
{
    open(50, kY + 30, 50, flint(), 1, 0.5f, 0.5f, 0.5f, 2); // a glued pile keeps the steps running
    ws_edit_lock();
    ws_physics_on_flow(dim(), 1, kY, 1, 2.0f, 0.0f);
    ws_physics_on_flow(dim(), 1, kY, 1, 1.0f, 0.5f);
    ws_edit_unlock();
    float fx = 0, fz = 0;
    EXPECT_TRUE(world_service_flow_read(0, 1, kY, 1, &fx, &fz));
    EXPECT_FLOAT_EQ(fx, 3.0f) << "reports of one tick add up";
    EXPECT_FLOAT_EQ(fz, 0.5f);
    // Sixty steps of 0.05 s are three seconds, so a reading of 3.0 fades to 3 * e^-3, about 0.149.
    // It is still readable at an age of 60 ticks, and one more step makes it expire at once rather
    // than fade further.
    for (int i = 0; i < 60; i++)
        step(0.05f);
    EXPECT_TRUE(world_service_flow_read(0, 1, kY, 1, &fx, &fz));
    EXPECT_NEAR(fx, 3.0f * std::exp(-0.05f * 60), 1e-4);
    step(0.05f);
    EXPECT_FALSE(world_service_flow_read(0, 1, kY, 1, &fx, &fz)) << "61 ticks old";
}

TEST_F(GroundItems, ItemMotionGoesOutInBatchesOfAtMost24)
{
    // Eight piles to a cell, all in mid-air, so the first step sets all 60 moving: 24 + 24 + 12.
    for (int i = 0; i < 60; i++)
        open(i / 8, kY + 40, 0, flint(), 1, 0.5f, 0.5f, 0.5f);
    net().player_set(ann, 0, kY + 40, 0);
    step(0.1f);
    std::vector<ws_test::sent_t> sent = net().sent_of(ann, PACKET_ITEM_MOTION);
    std::vector<uint16_t> counts;
    for (const ws_test::sent_t &s : sent) {
        packet_item_motion_t m{};
        net_buffer_t r = net_buffer_reader(s.bytes.data(), s.bytes.size());
        ASSERT_TRUE(packet_item_motion_read(&r, &m));
        counts.push_back(m.count);
    }
    EXPECT_EQ(counts, (std::vector<uint16_t>{24, 24, 12}));
    net().reset();
    // After the reset Ann needs her position again to count as a player nearby. The piles keep
    // gaining speed, so their motion departs from what the last report led clients to expect and
    // has to be sent again.
    net().player_set(ann, 0, kY + 40, 0);
    step(0.1f);
    step(0.1f);
    EXPECT_FALSE(net().sent_of(ann, PACKET_ITEM_MOTION).empty()) << "falling faster than predicted";
}

TEST_F(GroundItems, WoodRisesInWaterAndStoneSinks)
{
    struct case_t {
        const char *item;
        bool rises;
    };
    const case_t cases[] = {{"base:oak", true}, {"base:stone", false}};
    int32_t x = 20;
    for (const case_t &c : cases) {
        const uint16_t item = items_id_get(c.item);
        ASSERT_NE(item, 0) << c.item;
        solid(x, kY, 0);
        // Three cells of water above the stone. The pile starts in the middle one and has a cell
        // of water above and below it.
        for (int32_t y = kY + 1; y <= kY + 3; y++) {
            packet_layer_action_t fill{};
            fill.kind = 2;
            fill.x = x, fill.y = y, fill.z = 0;
            fill.block = blocks_id_get("base:water");
            fill.temperature = 290.0f;
            world_service_layer_action_sync(0, &fill);
        }
        std::vector<ws_edit_effect_t> effects;
        ws_edit_lock();
        // Applies the edits under the lock but only collects their effects. Those are sent out
        // after the lock is released.
        ws_edits_drain(false, &effects);
        physics_params_t params;
        ws_dim_params_at(dim(), x, 0, &params);
        float density = 0.0f, fill = 0.0f;
        // Makes sure the middle cell really counts as a liquid for items; without that the rise
        // and fall below would prove nothing.
        ASSERT_EQ(physics_cell_item_medium(dim()->store, &params, x, kY + 2, 0, &density, &fill), 1);
        ws_edit_unlock();
        ws_edit_effects_flush(&effects, false);
        ws_item_t *p = open(x, kY + 2, 0, item, 1, 0.5f, 0.5f, 0.5f);
        const uint32_t id = p->id;
        p->awake = 1;
        for (int i = 0; i < 10; i++)
            step(0.05f);
        p = ws_item_find(dim(), id);
        // Height gained since the start at offset 0.5 in cell kY + 2. A pile at offset 0.2 in the
        // cell above gives 1 + 0.2 - 0.5 = 0.7.
        const float height = (float)(p->y - (kY + 2)) + p->oy - 0.5f;
        if (c.rises) {
            EXPECT_GT(height, 0.0f) << c.item;
        } else {
            EXPECT_LT(height, 0.0f) << c.item;
        }
        x += 2;
    }
}

TEST_F(GroundItems, PileOnARunningBeltReachesItsSpeedAndTheBeltReportsTheLoad)
{
    for (int32_t x = 0; x < 12; x++)
        solid(x, kY, 4);
    ws_item_t *p = open(0, kY + 1, 4, flint(), 1, 0.5f, 0.0f, 0.5f);
    const uint32_t id = p->id;
    EXPECT_FALSE(p->awake) << "lying on the floor";
    const float mass = ws_item_mass(p);
    float first_vx = 0.0f, first_load = 0.0f;
    for (int i = 0; i < 8; i++) {
        ws_edit_lock();
        float load = 0.0f;
        for (int32_t x = 0; x < 12; x++)
            load += world_service_sim_surface_set(0, x, kY, 4, 1.0f, 0.0f);
        ws_items_motion_step(dim(), 0.05f);
        ws_edit_unlock();
        p = ws_item_find(dim(), id);
        if (i == 0)
            first_vx = p->vx;
        if (i == 1)
            first_load = load;
    }
    EXPECT_GT(first_vx, 0.0f);
    // Force is mass times the change in speed over time, and the pile started at rest.
    EXPECT_NEAR(first_load, mass * first_vx / 0.05f, 1e-3f) << "the force that sped it up";
    // The pile takes on the belt's speed exactly and does not overshoot it.
    EXPECT_FLOAT_EQ(p->vx, 1.0f);
}

TEST_F(GroundItems, ItemEditsOfThePhysicsAndTheGeneratorReachTheGround)
{
    solid(30, kY, 0);
    // The cases build on each other: each total includes what the earlier ones left in the cell.
    struct case_t {
        const char *what;
        uint32_t kind;
        // A limit on what already lies there, with 0 for none. With 4 on the ground a cap of 4
        // places nothing. A cap of 5 still lets the whole 4 through and gives 8, so the cap
        // decides whether to place, not how many.
        uint32_t cap;
        // A hang face of 255 means the items lie loose; other values name the face they hang on.
        uint8_t exact, hang;
        uint32_t ground_after;
    };
    const case_t cases[] = {
        {"generated", WS_EDIT_GEN_ITEM, 0, 0, 255, 4},
        {"capped at what lies there", WS_EDIT_ITEM_PLACE, 4, 1, 255, 4},
        {"cap above it", WS_EDIT_ITEM_PLACE, 5, 1, 255, 8},
        {"hung", WS_EDIT_ITEM_PLACE, 0, 0, 3, 12},
    };
    for (const case_t &c : cases) {
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(c.kind, 0);
        cmd->god_mode = 1;
        cmd->cell[0] = 30, cmd->cell[1] = kY + 1, cmd->cell[2] = 0;
        cmd->item = flint();
        cmd->count = 4;
        cmd->cap = c.cap;
        cmd->exact = c.exact;
        cmd->hang_face = c.hang;
        // The queue has the command from here on, and the test does not free it. Nothing reaches
        // the ground until the drain.
        ASSERT_TRUE(ws_edit_push(cmd, true));
        std::vector<ws_edit_effect_t> effects;
        ws_edit_lock();
        ws_edits_drain(false, &effects);
        ws_edit_unlock();
        ws_edit_effects_flush(&effects, true);
        uint32_t total = 0;
        for (const ws_item_t &p : cell(30, kY + 1, 0))
            total += p.count;
        EXPECT_EQ(total, c.ground_after) << c.what;
    }
    int glued = 0;
    for (const ws_item_t &p : cell(30, kY + 1, 0))
        glued += ws_item_glued(&p) ? 1 : 0;
    // The hung flint stays a pile of its own and does not join the loose flint in the same cell.
    EXPECT_EQ(glued, 1);
}

TEST_F(GroundItems, ToolsWearOneUseAtATimeAndSingleUseItemsAreUsedUp)
{
    struct case_t {
        const char *item;
        // For a tool, 0 means unused. A fresh flint goes from 0 to 31, one less than its full 32,
        // while going from 1 to 0 uses it up. An item without wear, like the chest, is used up by
        // one use and its state does not change.
        uint16_t uses_left;
        bool changed, used_up;
        uint16_t after;
    };
    const case_t cases[] = {
        {"base:flint", 0, true, false, 31},
        {"base:flint", 5, true, false, 4},
        {"base:flint", 1, true, true, 0},
        {"base:chest", 0, false, true, 0},
    };
    for (const case_t &c : cases) {
        item_state_t in{}, out{};
        in.uses_left = c.uses_left;
        // The payload is there to show that the worn copy does not take it along. The input state
        // remains the test's to free.
        ASSERT_TRUE(item_state_payload_set(&in, "test:note", "x", 1));
        bool changed = false, used_up = false;
        ws_tool_after_use(dim(), ann, false, nullptr, items_def_get(c.item), 2, &in, &out, &changed, &used_up);
        EXPECT_EQ(changed, c.changed) << c.item << " " << c.uses_left;
        EXPECT_EQ(used_up, c.used_up) << c.item << " " << c.uses_left;
        if (changed) {
            EXPECT_EQ(out.uses_left, c.after);
            EXPECT_EQ(out.payload, nullptr) << "the worn copy leaves the payload behind";
        }
        item_state_free(&in);
        item_state_free(&out);
    }
}

TEST_F(GroundItems, ScriptMoveIntoAFullCellOnlyJoinsAStackAndAPushReleasesAHungPile)
{
    // Seven piles: four full stacks of flint, two of chests and 14 chests.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(add(2, kY, 2, flint(), 64, true), 64u);
    for (uint32_t n : {16u, 16u, 14u})
        ASSERT_EQ(add(2, kY, 2, chest(), n, true), n);
    ASSERT_EQ(ws_cell_slot_count(dim(), 2, kY, 2), 7u);
    // The flint stacks in the target cell are all full, so these five cannot join one and become
    // the eighth pile.
    ws_item_t *mover = open(3, kY, 2, flint(), 5, 0.5f, 0.0f, 0.5f);
    ASSERT_NE(mover, nullptr);
    const uint32_t id = mover->id;
    ws_edit_lock();
    EXPECT_TRUE(world_service_sim_item_move(0, id, 2, kY, 2, 2.0f, -1.0f, 0.5f)) << "seven piles: it moves";
    ws_item_t *moved = ws_item_find(dim(), id);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->x, 2);
    EXPECT_EQ(moved->ox, 1.0f) << "offsets are clamped";
    EXPECT_EQ(moved->oy, 0.0f);
    ws_edit_unlock();
    ASSERT_EQ(ws_cell_slot_count(dim(), 2, kY, 2), 8u);

    // A full cell: a chest joins the chests' stack, a new item finds none.
    ws_item_t *other = open(3, kY, 2, chest(), 2, 0.5f, 0.0f, 0.5f);
    ws_item_t *odd = open(4, kY, 2, items_id_get("base:stone"), 1, 0.5f, 0.0f, 0.5f);
    ASSERT_TRUE(other && odd);
    // The ids are noted before the moves, because a merge removes a pile from the array and a
    // pointer may then show another one.
    const uint32_t other_id = other->id, odd_id = odd->id;
    ws_edit_lock();
    EXPECT_FALSE(world_service_sim_item_move(0, odd_id, 2, kY, 2, 0.5f, 0.0f, 0.5f));
    // The two chests fit exactly into the stack of 14, which becomes 16. The moved pile ends, and
    // the cell still holds eight.
    EXPECT_TRUE(world_service_sim_item_move(0, other_id, 2, kY, 2, 0.5f, 0.0f, 0.5f));
    EXPECT_EQ(ws_item_find(dim(), other_id), nullptr) << "merged away";
    EXPECT_EQ(ws_cell_slot_count(dim(), 2, kY, 2), 8u);

    // A pile hung on a face comes loose when pushed; an impulse of m * v.
    ws_item_t *hung = ws_slot_open(dim(), 6, kY, 6, flint(), 3, 2, 0.5f, 0.5f, 0.0f, 0, nullptr);
    ASSERT_NE(hung, nullptr);
    const float mass = ws_item_mass(hung);
    ASSERT_GT(mass, 0.0f);
    // An impulse of 2 * mass divided by the mass gives a speed of 2. Face 255 afterwards means the
    // pile is loose.
    EXPECT_TRUE(world_service_sim_item_push(0, hung->id, 0.0f, 2.0f * mass, 0.0f, 1));
    EXPECT_EQ(hung->face, 255);
    EXPECT_FLOAT_EQ(hung->vy, 2.0f);
    EXPECT_FALSE(world_service_sim_item_push(0, 999999, 0.0f, 1.0f, 0.0f, 1));
    ws_edit_unlock();
}

// ---- the cell index ----

// What a walk of the whole list finds in a cell, in list order.
std::vector<uint32_t> walk_cell(const ws_items_dim_t *it, int32_t x, int32_t y, int32_t z)
{
    // Array positions, not ids, so the result can be compared with the index entry by entry.
    std::vector<uint32_t> out;
    for (uint64_t i = 0; i < it->count; i++)
        if (it->piles[i].x == x && it->piles[i].y == y && it->piles[i].z == z)
            out.push_back((uint32_t)i);
    return out;
}

// The index against full walks: every cell of the box and every pile's id.
void expect_index_matches_walk(ws_dimension_t *d, int32_t y0, const char *when)
{
    // Compares three things with the plain walk: the piles of each cell in the same order, their
    // number, and the lookup by id. The box reaches one cell past the area the test fills, so
    // cells that should be empty are checked too.
    ws_items_dim_t *it = d->items;
    ASSERT_TRUE(ws_items_index_check(it)) << when;
    ws_cell_piles_t cell;
    for (int32_t x = -1; x <= 6; x++)
        for (int32_t y = y0 - 1; y <= y0 + 4; y++)
            for (int32_t z = -1; z <= 6; z++) {
                const std::vector<uint32_t> walked = walk_cell(it, x, y, z);
                ws_cell_piles(d, x, y, z, &cell);
                ASSERT_EQ(std::vector<uint32_t>(cell.index, cell.index + cell.count), walked)
                    << when << " at " << x << "," << y << "," << z;
                ASSERT_EQ(ws_cell_slot_count(d, x, y, z), walked.size()) << when;
            }
    // Runs over all piles, including those that flew out of the box. The lookup must give the very
    // element in the array, not just one with the same id.
    for (uint64_t i = 0; i < it->count; i++)
        ASSERT_EQ(ws_item_find(d, it->piles[i].id), &it->piles[i]) << when;
}

TEST_F(GroundItems, CellIndexAgreesWithAFullWalkAfterRandomAddsMovesMergesRemovalsAndAReload)
{
    const int32_t y0 = kY;
    // A floor under the whole area, so that falling piles land, rest and merge within the box.
    for (int32_t x = 0; x < 6; x++)
        for (int32_t z = 0; z < 6; z++)
            solid(x, y0 - 1, z);
    const uint16_t kinds[3] = {flint(), chest(), items_id_get("base:stone")};
    ASSERT_NE(kinds[2], 0);
    // A fixed start value, so that a failing run can be repeated.
    uint64_t seed = 0x5eed1234abcdull;
    // A whole number from 0 to n - 1; n must not be 0. The remainder catches a product that rounds
    // up to n itself.
    auto roll = [&](uint32_t n) { return (uint32_t)(rand_next_float(&seed) * (float)n) % n; };
    for (uint32_t round = 0; round < 12; round++) {
        ws_edit_lock();
        // Sixty operations under one hold of the lock. The comparison comes after the release,
        // once per round, since it walks the whole list for each cell.
        for (uint32_t op = 0; op < 60; op++) {
            const int32_t x = (int32_t)roll(6), y = y0 + (int32_t)roll(3), z = (int32_t)roll(6);
            const uint16_t item = kinds[roll(3)];
            switch (roll(6)) {
            case 0:
            case 1: // adds, joining stacks of the cell
                // One add in eight is forced, so some cells hold more than eight piles and the
                // index has to cope with those too.
                ws_cell_add(dim(), x, y, z, item, 1 + roll(40), 255, 0.0f, 0, roll(8) == 0, nullptr, nullptr);
                break;
            case 2: { // a thrown pile the motion step carries off
                ws_item_t *p = ws_slot_open(dim(), x, y, z, item, 1 + roll(5), 255, 0.5f, 0.5f, 0.5f, 0, nullptr);
                if (p) {
                    // Between -4 and 4 metres a second each way, enough to cross into other cells
                    // during the steps. The pile is woken by hand because its speed was set
                    // directly.
                    p->vx = rand_next_float(&seed) * 8.0f - 4.0f, p->vz = rand_next_float(&seed) * 8.0f - 4.0f;
                    p->awake = 1;
                }
                break;
            }
            case 3: // a removal
                if (items()->count > 0)
                    ws_item_entity_drop(dim(), roll((uint32_t)items()->count));
                break;
            case 4: // a script's move, which may join a stack of a full cell
                if (items()->count > 0)
                    world_service_sim_item_move(0, items()->piles[roll((uint32_t)items()->count)].id, x, y, z, 0.5f,
                                                0.0f, 0.5f);
                break;
            default: // steps that move, land and merge
                ws_items_motion_step(dim(), 0.05f);
                break;
            }
        }
        ws_edit_unlock();
        expect_index_matches_walk(dim(), y0, "after a round");
        // A fatal check inside the helper returns from the helper alone, so the test has to stop
        // itself here.
        if (HasFatalFailure())
            return;
    }
    // Makes sure that enough piles are left for the reload to mean something.
    ASSERT_GT(items()->count, 20u);
    const uint64_t before = items()->count;
    restart();
    EXPECT_EQ(items()->count, before);
    // The index is not taken over from the old service, so this checks the one that was built
    // while loading.
    expect_index_matches_walk(dim(), y0, "after a reload");
}

} // namespace
