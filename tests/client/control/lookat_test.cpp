// Look-at on a session fed chunks, players and items: what is aimed at, which
// events a change sends, and how often the aimed cell's physics is asked for.
#include "client/control/lookat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "engine/events.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/client/control/control_fixture.h"

namespace {

// Checks the look-at module by casting aims into a hand-filled chunk store and comparing what is
// targeted with which events go out. A test places blocks, players or items through the fixture,
// calls aim(), reads the current target, then calls take() for the number of block, player, item
// and none events since the previous take(). Listeners add to g_counts, which take() reads and
// clears, so each expectation covers one stretch of a test. Time comes from g_now alone, which
// lets the limit on physics queries be tested without waiting.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

std::mutex g_lock;
int g_counts[4];

// The listener's index travels as the user pointer, so one callback serves the four event types.
// The lock keeps counting apart from the reading and clearing in take().
void count_event(event_t *event, void *user)
{
    (void)event;
    std::lock_guard<std::mutex> guard(g_lock);
    g_counts[(intptr_t)user]++;
}

uint64_t g_now = 0;
uint64_t fake_clock(void)
{
    return g_now;
}

class LookAt : public control_session_test_t {
protected:
    uint64_t listeners[4] = {};

    // The order of the names fixes the order of the numbers in take(): listener 0 counts blocks, 3
    // counts none events. The clock gets its start value before look-at is pointed at it.
    void SetUp() override
    {
        control_session_test_t::SetUp();
        ASSERT_TRUE(lookat_init());
        const char *names[4] = {"lookat:block", "lookat:player", "lookat:item", "lookat:none"};
        memset(g_counts, 0, sizeof g_counts);
        for (intptr_t i = 0; i < 4; i++)
            listeners[i] = events_listen(events_type_register(names[i]), count_event, (void *)i);
        g_now = 1000;
        lookat_clock_set(fake_clock);
    }
    // Pending events are delivered while the listeners are still registered, and the fake clock is
    // taken out before look-at shuts down and the base fixture ends the session.
    void TearDown() override
    {
        events_flush();
        for (uint64_t id : listeners)
            events_unlisten(id);
        lookat_clock_set(nullptr);
        lookat_shutdown();
        control_session_test_t::TearDown();
    }
    // Events of each kind since the last call: block, player, item, none.
    std::vector<int> take()
    {
        // Flushing first brings the events of earlier aims into the counts; without it they could
        // show up in a later take().
        events_flush();
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<int> out(g_counts, g_counts + 4);
        memset(g_counts, 0, sizeof g_counts);
        return out;
    }
    // The uuid is the byte n repeated 16 times and the name is "p" with n, so a test can name the
    // same player again in a leave packet.
    void join(uint32_t n, double x, double y, double z)
    {
        packet_player_join_t join{};
        memset(join.uuid, (int)n, 16);
        snprintf(join.name, sizeof join.name, "p%u", n);
        join.x = x, join.y = y, join.z = z;
        feed(cl_player_join_handle, packet_player_join_write, join);
    }
    // The item stands in the middle of the cell in x and z and at its floor, since offset_y stays
    // zero.
    void spawn_item(uint32_t id, int32_t x, int32_t y, int32_t z)
    {
        packet_item_spawn_t spawn{};
        spawn.id = id, spawn.x = x, spawn.y = y, spawn.z = z;
        spawn.offset_x = 0.5f, spawn.offset_z = 0.5f;
        spawn.item = 3, spawn.count = 2;
        feed(cl_item_spawn_handle, packet_item_spawn_write, spawn);
    }
    static void aim(float ex, float ey, float ez, float dx, float dy, float dz)
    {
        const float eye[3] = {ex, ey, ez}, dir[3] = {dx, dy, dz};
        lookat_update(eye, dir, 0);
    }
};

// The same column of water gives two answers. From y 3.5, inside it, the ray passes through to the
// stone, whose top is at y 1, so the distance is 2.5. From 7.5, above it, the ray stops at the top
// water cell.
TEST_F(LookAt, UnderWaterTheBottomAndFromAirTheSurface)
{
    for (int32_t y = 1; y <= 5; y++)
        liquid(5, y, 5, content.ids.water);
    solid(5, 0, 5, content.ids.stone);
    aim(5.5f, 3.5f, 5.5f, 0, -1, 0);
    lookat_block_event_t block;
    ASSERT_TRUE(lookat_current_get(&block));
    EXPECT_EQ(block.block_id, content.ids.stone);
    EXPECT_EQ(block.y, 0);
    EXPECT_EQ(block.face, 1);
    EXPECT_FLOAT_EQ(block.distance, 2.5f);
    aim(5.5f, 7.5f, 5.5f, 0, -1, 0);
    ASSERT_TRUE(lookat_current_get(&block));
    EXPECT_EQ(block.block_id, content.ids.water);
    EXPECT_EQ(block.y, 5);
    EXPECT_EQ(take(), (std::vector<int>{2, 0, 0, 0}));
}

// Player 7 stands at x 3.5 and its box reaches 0.3 towards the eye, so it begins at 3.2, which is
// 2.7 from the eye at 0.5. The wall at x 5 is 4.5 away and loses.
TEST_F(LookAt, APlayerBeforeTheWallIsTheTargetButNotAtItsDistance)
{
    for (int32_t y = 0; y < 4; y++)
        solid(5, y, 5, content.ids.stone);
    join(7, 3.5, 1.0, 5.5);
    aim(0.5f, 1.5f, 5.5f, 1, 0, 0);
    lookat_player_event_t player;
    ASSERT_TRUE(lookat_current_player_get(&player));
    EXPECT_STREQ(player.name, "p7");
    EXPECT_FLOAT_EQ(player.distance, 2.7f);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_PLAYER);
    aim(0.5f, 1.5f, 5.5f, 1, 0.001f, 0); // the same player: silent
    EXPECT_EQ(take(), (std::vector<int>{0, 1, 0, 0}));

    // Its box begins exactly where the wall does: the block wins the tie.
    packet_player_leave_t leave{};
    memset(leave.uuid, 7, 16);
    feed(cl_player_leave_handle, packet_player_leave_write, leave);
    // Placed at 5.3, the box begins at 5.3 - 0.3 = 5.0, the same plane as the wall's face.
    join(8, 5.3, 1.0, 5.5);
    aim(0.5f, 1.5f, 5.5f, 1, 0, 0);
    lookat_block_event_t block;
    ASSERT_TRUE(lookat_current_get(&block));
    EXPECT_FLOAT_EQ(block.distance, 4.5f);
    EXPECT_FALSE(lookat_current_player_get(&player));
    EXPECT_EQ(take(), (std::vector<int>{1, 0, 0, 0}));
}

// The item's near side lies at 0.5 + 2.78 = 3.28, in front of the wall at 5. The second aim is
// slightly higher but meets the same item, so only one event is counted.
TEST_F(LookAt, AnItemBeforeTheBlockIsTheTarget)
{
    solid(5, 1, 5, content.ids.stone);
    solid(3, 0, 5, content.ids.stone);
    spawn_item(41, 3, 1, 5);
    aim(0.5f, 1.2f, 5.5f, 1, 0, 0);
    lookat_item_event_t item;
    ASSERT_TRUE(lookat_current_item_get(&item));
    EXPECT_EQ(item.id, 41u);
    EXPECT_EQ(item.count, 2u);
    EXPECT_EQ(item.x, 3);
    EXPECT_NEAR(item.distance, 2.78f, 1e-5);
    aim(0.5f, 1.25f, 5.5f, 1, 0, 0);
    EXPECT_EQ(take(), (std::vector<int>{0, 0, 1, 0}));
}

TEST_F(LookAt, SameFaceIsSilentAnotherFaceIsNot)
{
    solid(5, 1, 5, content.ids.stone);
    aim(0.5f, 1.5f, 5.5f, 1, 0, 0);
    // Over the 4.5 blocks to the wall this slope climbs 0.225, to y 1.725 and z 5.725, which is
    // still the same cell and face.
    aim(0.5f, 1.5f, 5.5f, 1, 0.05f, 0.05f);
    aim(1.5f, 1.7f, 5.3f, 1, 0, 0);
    EXPECT_EQ(take(), (std::vector<int>{1, 0, 0, 0}));
    aim(5.5f, 4.5f, 5.5f, 0, -1, 0); // from above: the top face
    lookat_block_event_t block;
    ASSERT_TRUE(lookat_current_get(&block));
    EXPECT_EQ(block.face, 1);
    EXPECT_EQ(take(), (std::vector<int>{1, 0, 0, 0}));
}

// Three aims into the open send a single none event, and lookat_clear() adds nothing because the
// target is already none.
TEST_F(LookAt, NothingInReachSendsOneNoneThenSilence)
{
    solid(5, 1, 5, content.ids.stone);
    aim(0.5f, 1.5f, 5.5f, 1, 0, 0);
    for (int i = 0; i < 3; i++)
        aim(0.5f, 1.5f, 5.5f, -1, 0, 0);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_NONE);
    lookat_clear();
    EXPECT_EQ(take(), (std::vector<int>{1, 0, 0, 1}));
    // Beyond the reach of 8.
    solid(20, 1, 5, content.ids.stone);
    // The stone's face is at x 20, so from 11.5 it is 8.5 away. The state was none before, so no
    // event goes out.
    aim(11.5f, 1.5f, 5.5f, 1, 0, 0);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_NONE);
    EXPECT_EQ(take(), (std::vector<int>{0, 0, 0, 0}));
}

// The gap counts from the last query: 1249 is 249 ms after the one at 1000 and is refused, 1250 is
// allowed. At 1510 only 10 ms have passed, but z 6.5 aims at the neighbouring cell, which is asked
// for at once.
TEST_F(LookAt, PhysicsQueriesAtMostEvery250msAndAtOnceForAnotherCell)
{
    solid(5, 1, 5, content.ids.stone);
    solid(5, 1, 6, content.ids.stone);
    uint64_t base = lookat_query_count();
    struct {
        uint64_t now;
        float z;
        uint64_t queries;
    } frames[] = {{1000, 5.5f, 1}, {1100, 5.5f, 1}, {1249, 5.5f, 1}, {1250, 5.5f, 2}, {1400, 5.5f, 2},
                  {1499, 5.5f, 2}, {1500, 5.5f, 3}, {1510, 6.5f, 4}, {1520, 6.5f, 4}};
    for (const auto &f : frames) {
        g_now = f.now;
        aim(0.5f, 1.5f, f.z, 1, 0, 0);
        EXPECT_EQ(lookat_query_count() - base, f.queries) << f.now;
    }
}

TEST_F(LookAt, WithoutAStoreTheTargetClears)
{
    solid(5, 1, 5, content.ids.stone);
    aim(0.5f, 1.5f, 5.5f, 1, 0, 0);
    // The test's own store reference goes before the network does. The next aim then has no
    // session to look into and must drop the old target with one none event.
    release();
    client_network_destroy(net);
    net = nullptr;
    aim(0.5f, 1.5f, 5.5f, 1, 0, 0);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_NONE);
    EXPECT_EQ(take(), (std::vector<int>{1, 0, 0, 1}));
    // TearDown destroys net, so a fresh session and store reference are put in place for it.
    net = client_network_create();
    cl_mirror_connect_reset(net);
    acquire();
}

} // namespace
