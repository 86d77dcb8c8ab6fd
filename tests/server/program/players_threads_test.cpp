// Player records and inventories under concurrent joins, renames, position
// saves, flushes and slot moves (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/program/inventory.h"
#include "server/program/players.h"
#include "tests/content/registries_lua_fixture.h"
#include "tests/support/test_support.h"

namespace {

testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

class PlayersThreads : public content_lua::content_test_t {
protected:
    temp_dir_t folder;
    void SetUp() override
    {
        world.write("base/slots/left_hand.json", R"({"accepts": "*", "order": 0})");
        world.write("base/slots/right_hand.json", R"({"accepts": "*", "order": 1})");
        world.write("a/items/stone.json", R"({"components": {"stack_size": 64}})");
        world.start();
        ASSERT_TRUE(players_init(folder.path().c_str()));
    }
    void TearDown() override
    {
        players_shutdown();
        content_test_t::TearDown();
    }
};

TEST_F(PlayersThreads, OneNameOneOwnerUnderConcurrentJoins)
{
    // Eight clients race for the same two names; each name ends with exactly
    // one record, and every client that lost keeps no record.
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 8; t++)
        threads.emplace_back([&won, t] {
            uint8_t client[16] = {0xaa};
            client[15] = t;
            uint8_t uuid[16];
            for (int round = 0; round < 20; round++) {
                const char *name = round % 2 ? "Twin" : "Solo";
                if (players_resolve_status(client, name, uuid) == PLAYERS_RESOLVE_OK && round < 2)
                    won++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    uint8_t a[16], b[16];
    ASSERT_TRUE(players_name_owner("Solo", a));
    ASSERT_TRUE(players_name_owner("Twin", b));
    // Only the winners of the two names have records.
    EXPECT_EQ(players_count(), memcmp(a, b, 16) == 0 ? 1u : 2u);
    EXPECT_GE(won.load(), 1);
    EXPECT_TRUE(players_flush());
}

TEST_F(PlayersThreads, MovesRenamesSavesAndFlushesInterleave)
{
    const int kPlayers = 4;
    uint8_t uuids[kPlayers][16];
    for (int i = 0; i < kPlayers; i++) {
        uint8_t client[16] = {0xbb};
        client[15] = (uint8_t)i;
        ASSERT_TRUE(players_resolve(client, ("P" + std::to_string(i)).c_str(), uuids[i]));
        ASSERT_TRUE(players_slot_set(uuids[i], "base:left_hand", "a:stone", 64, nullptr));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kPlayers; i++) {
        // Two movers per player shuffle the same stacks back and forth.
        for (int m = 0; m < 2; m++)
            threads.emplace_back([&, i, m] {
                for (int k = 0; k < 200; k++)
                    players_slot_move(uuids[i], m ? "base:left_hand" : "base:right_hand",
                                      m ? "base:right_hand" : "base:left_hand", (uint32_t)(k % 7), 293.15f);
            });
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; k++) {
                players_position_save(uuids[i], k, 64, -k, 0);
                players_rename(uuids[i], ("Q" + std::to_string(i) + "_" + std::to_string(k)).c_str());
                player_record_t r;
                players_record_get(uuids[i], &r);
            }
        });
    }
    threads.emplace_back([&] {
        for (int k = 0; k < 20; k++)
            players_flush();
    });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < kPlayers; i++)
        EXPECT_EQ(players_inventory_count(uuids[i], "a:stone"), 64u) << "moves neither make nor lose items";
    EXPECT_TRUE(players_flush());
}

} // namespace
