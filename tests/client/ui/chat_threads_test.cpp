// Chat and console sources under threads: posters and closers on other
// threads while the UI thread opens the box and ticks, the box's flag read
// from yet another thread, and console windows made and destroyed while
// lines are emitted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/graphics/graphics.h"
#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_chat.h"
#include "ui/ui_console.h"

// Runs the chat and console sources directly, without drawn windows, while other threads call into
// the same shared state. The main thread plays the UI thread: it ticks sources while workers post,
// close, read or emit, and then joins them. Only after the joins are the events flushed and a last
// tick made, so the final checks see settled state. Teardown follows the reverse of the set-up
// order, with sources destroyed before ui_shutdown.
TEST(UiChatThreads, PostersClosersAndAFlagReaderMeetTheTickWithoutLosingTheBound)
{
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    graphics_t graphics{};
    imgui_headless_t ui;
    log_held_capture_t log;
    ASSERT_TRUE(ui_init(&graphics));
    ui_screen_replace(UI_SCREEN_MAIN);
    ui_chat_source_t *source = ui_chat_source_create(0);
    ASSERT_NE(source, nullptr);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> seen_open{0};
    std::thread reader([&] {
        while (!done.load())
            seen_open += _ui_chat_active() ? 1 : 0;
    });
    std::vector<std::thread> posters;
    // Four threads post 500 lines each, 2000 in all, so the queue is offered far more than
    // CHAT_ROWS_MAX.
    for (int t = 0; t < 4; t++)
        posters.emplace_back([t] {
            for (int i = 0; i < 500; i++)
                chat_client_message((std::to_string(t) + ":" + std::to_string(i)).c_str());
        });
    std::thread closer([&] {
        while (!done.load())
            _ui_chat_close();
    });
    const uint8_t press[2] = {11, 1};
    uint64_t max_queued = 0;
    for (int i = 0; i < 300; i++) {
        events_dispatch(events_type_register("input:action"), press, sizeof press);
        ui_chat_source_tick(source, 0);
        // Sampled straight after the tick, while posters may already be adding again, so it can be
        // above zero but never above the limit.
        const uint64_t queued = ui_chat_queued();
        max_queued = queued > max_queued ? queued : max_queued;
    }
    for (std::thread &p : posters)
        p.join();
    // The closer and the reader loop until this flag is set, so joining them before it would hang.
    done = true;
    closer.join();
    reader.join();
    events_flush();
    EXPECT_LE(max_queued, (uint64_t)CHAT_ROWS_MAX);
    EXPECT_LE(ui_chat_queued(), (uint64_t)CHAT_ROWS_MAX);
    ui_chat_source_tick(source, 0);
    EXPECT_EQ(ui_chat_queued(), 0u);
    // With the closer gone, a press opens the box for good.
    events_dispatch(events_type_register("input:action"), press, sizeof press);
    events_flush();
    ui_chat_source_tick(source, 0);
    EXPECT_TRUE(_ui_chat_active());
    ui_chat_source_destroy(source);
    log.take();
    ui_shutdown();
    events_shutdown();
    intern_shutdown();
}

TEST(UiConsoleThreads, WindowsComeAndGoWhileLinesAreEmittedFromOtherThreads)
{
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    ASSERT_NE(console_init(), nullptr);
    graphics_t graphics{};
    imgui_headless_t ui;
    log_held_capture_t log;
    ASSERT_TRUE(ui_init(&graphics));
    // Lives through the whole loop, so a source exists at all times while the brief ones come and
    // go.
    ui_console_source_t *keep = ui_console_source_create(0);
    ASSERT_NE(keep, nullptr);
    const uint32_t id = ui_console_session_id();

    std::atomic<bool> done{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 3; t++)
        emitters.emplace_back([&, t] {
            for (int i = 0; !done.load() && i < 400; i++) {
                if (t == 0) {
                    ui_console_echo("echo", "x");
                } else {
                    // The session's own output, through the event thread.
                    std::string text = "out " + std::to_string(i);
                    // The session id fills bytes 0 to 3, bytes 4 to 7 stay zero, and the text with
                    // its terminator starts at byte 8: "out 7" makes 8 + 5 + 1 = 14 bytes.
                    std::vector<char> payload(8 + text.size() + 1);
                    memcpy(payload.data(), &id, 4);
                    memcpy(payload.data() + 8, text.c_str(), text.size() + 1);
                    events_dispatch(events_type_register("console:output"), payload.data(), payload.size());
                }
                // One thread pushes the same entry over and over while the others push numbers, so
                // repeated and new entries meet in the history.
                ui_console_history_push(t == 2 ? "same" : std::to_string(i).c_str());
            }
        });
    for (int i = 0; i < 40; i++) {
        ui_console_source_t *brief = ui_console_source_create(0);
        ASSERT_NE(brief, nullptr);
        ui_console_source_tick(brief, 0);
        ui_console_source_tick(keep, 0);
        ui_console_source_destroy(brief);
    }
    done = true;
    for (std::thread &e : emitters)
        e.join();
    // With the emitters joined no new output can arrive, so this flush delivers the last of it
    // before the kept source ticks.
    events_flush();
    ui_console_source_tick(keep, 0);
    ui_console_source_destroy(keep);
    log.take();
    ui_shutdown(); // ends the shared session
    EXPECT_EQ(ui_console_session_id(), 0u);
    console_shutdown();
    events_shutdown();
    intern_shutdown();
}
