// The UI mailbox under eight posting threads while the main thread draws
// frames, and menu mode read from another thread while frames change it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/graphics/graphics.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "ui/ui.h"
#include "ui/ui_later.h"

namespace {

std::atomic<uint64_t> g_clock{1000};
uint64_t fake_clock(void)
{
    return g_clock.load();
}

} // namespace

TEST(UiSessionThreads, EightPostersNeverGrowTheMailboxPastItsBoundAndKeepTheirOrder)
{
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    graphics_t graphics{};
    imgui_headless_t ui;
    ASSERT_TRUE(ui_init(&graphics));
    ui_mailbox_clock_set(fake_clock);
    ui_standin_calls_take();
    log_held_capture_t log;

    // First a stalled main thread: 8 x 100 posts against a mailbox of 256.
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; t++)
        posters.emplace_back([t] {
            for (int i = 0; i < 100; i++)
                _ui_mailbox_push_notice((std::to_string(t) + ":" + std::to_string(i)).c_str(), "");
        });
    for (std::thread &p : posters)
        p.join();
    posters.clear();
    EXPECT_EQ(ui_mailbox_count(), 256u);
    EXPECT_EQ(count_of(log.take(), "UI mailbox full"), 1u); // the clock stood still

    // Then posters and frames at once, with a reader of menu mode.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> menu_reads{0};
    std::thread reader([&] {
        while (!done.load())
            menu_reads += ui_menu_mode_active() ? 1 : 0;
    });
    for (int t = 0; t < 8; t++)
        posters.emplace_back([t] {
            for (int i = 100; i < 600; i++) {
                _ui_mailbox_push_notice((std::to_string(t) + ":" + std::to_string(i)).c_str(), "");
                if (i % 50 == 0)
                    ui_menu_mode_request(i % 100 == 0);
                if (ui_mailbox_count() > 256)
                    ADD_FAILURE() << "the mailbox grew past its bound";
            }
        });
    std::vector<std::string> seen;
    for (int f = 0; f < 200; f++) {
        ui.frame([&] { _ui_draw(&graphics, nullptr); });
        std::vector<std::string> calls = ui_standin_calls_take();
        seen.insert(seen.end(), calls.begin(), calls.end());
    }
    for (std::thread &p : posters)
        p.join();
    ui.frame([&] { _ui_draw(&graphics, nullptr); });
    done = true;
    reader.join();
    std::vector<std::string> calls = ui_standin_calls_take();
    seen.insert(seen.end(), calls.begin(), calls.end());

    // Whatever survived, each poster's messages come in the order posted.
    std::map<int, int> last;
    size_t notices = 0;
    for (const std::string &call : seen) {
        int t = -1, i = -1;
        if (sscanf(call.c_str(), "ui_hotbar_notice_set %d:%d", &t, &i) != 2)
            continue;
        notices++;
        auto it = last.find(t);
        if (it != last.end()) {
            EXPECT_GT(i, it->second) << call;
        }
        last[t] = i;
    }
    // A full box drops its oldest message, whatever its type: if the posters
    // outrun the first frame, the box it drains ends with their newest 256
    // messages, of which up to 8 x 10 menu requests take slots of notices.
    EXPECT_GE(notices, 256u - 80u);
    EXPECT_EQ(ui_mailbox_count(), 0u);
    ui_shutdown();
    ui_mailbox_clock_set(nullptr);
    events_shutdown();
    intern_shutdown();
}
