// The look-at tooltip's record between the event thread, which fills it, and
// the main thread, which ticks it and stops it while events still arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/control/lookat.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "ui/ui_lookat.h"
#include "ui/ui_tip.h"

TEST(LookatThreads, StoppingWhileEventsArriveLeavesTheRecordZeroed)
{
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    for (int round = 0; round < 50; round++) {
        ASSERT_TRUE(ui_lookat_init());
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread sender([&] {
            const uint32_t block = events_type_register("lookat:block");
            const uint32_t player = events_type_register("lookat:player");
            lookat_block_event_t b{};
            lookat_player_event_t p{};
            while (!stop.load()) {
                b.x = sent.load();
                events_dispatch(block, &b, sizeof b);
                events_dispatch(player, &p, sizeof p);
                sent++;
            }
        });
        // Ticks read the record the listeners write.
        while (sent.load() < 50) {
            json_doc_t doc;
            ASSERT_TRUE(ui_lookat_model_build(&doc));
        }
        ui_lookat_shutdown();
        stop = true;
        sender.join();
        events_flush();
        // No listener call outlived the stop: nothing wrote after the zeroing.
        EXPECT_EQ(g_tip.generation, 0u);
        EXPECT_EQ(g_tip.kind, 0u);
        EXPECT_EQ(g_tip.listeners[0], 0u);
        EXPECT_EQ(g_tip.block_event.x, 0);
    }
    events_shutdown();
    intern_shutdown();
}
