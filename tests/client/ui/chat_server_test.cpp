// Chat end to end on the real `server`: the client's network session and a
// second player on loopback. The other player's line reaches the chat
// window's model; a "//" line reaches the other player with one slash; a
// private line reaches only its target; a slash line naming no command stays
// local as the red row; god mode on request adds its system line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/session/client_network.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_player.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_chat.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"

namespace {

const uint64_t kChatWindow = 5;

class ChatServer : public ::testing::Test {
protected:
    engine_t engine{};
    imgui_headless_t ui;
    log_held_capture_t log;
    graphics_t *graphics = nullptr;
    assets_api_t *assets = nullptr;
    locale_api_t *locale = nullptr;
    registries_t *registries = nullptr;
    ui_chat_source_t *source = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        ASSERT_NE(console_init(), nullptr);
        // The server's content, so that the session's ids agree with it.
        assets = assets_init();
        ASSERT_NE(assets, nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        events_flush();
        locale = locale_init();
        ASSERT_NE(locale, nullptr);
        registries = registries_init();
        ASSERT_NE(registries, nullptr);
        events_flush();
        ASSERT_TRUE(net_channels_init());
        ASSERT_TRUE(_ui_chat_init());
        ui_screen_push(UI_SCREEN_MAIN);
        ui_lua_window_open(kChatWindow, "test:ui/chat", nullptr, nullptr);
        source = ui_chat_source_create(kChatWindow);
        ASSERT_NE(source, nullptr);
    }
    void TearDown() override
    {
        ui_chat_source_destroy(source);
        ui_lua_window_close(kChatWindow);
        ui_lua_shutdown();
        ui_screen_reset();
        _ui_chat_shutdown();
        net_channels_shutdown();
        registries_shutdown(registries);
        locale_shutdown(locale);
        assets_shutdown(assets);
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    // Ticks the chat window until a row holds needle (bounded).
    bool row_with(const std::string &needle, int timeout_ms = 20000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            events_flush();
            ui_chat_source_tick(source, kChatWindow);
            const uint32_t n = ui_lua_bind_length(kChatWindow, "$.lines");
            for (uint32_t i = 1; i <= n; i++) {
                char text[700];
                std::string path = "$.lines[" + std::to_string(i) + "].text";
                if (ui_lua_bind_string(kChatWindow, path.c_str(), text, sizeof text) &&
                    std::string(text).find(needle) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // The next chat MESSAGE bob gets from someone else (the server echoes
    // his own lines to him too).
    static bool next_message(net_test_client_t &bob, packet_message_t *out)
    {
        net_test_frame_t frame;
        while (bob.wait_for(PACKET_MESSAGE, &frame, 20000))
            if (net_test_client_t::decode(frame, packet_message_read, out) && out->kind == PACKET_MESSAGE_CHAT &&
                strcmp(out->name, "bob") != 0)
                return true;
        return false;
    }
};

TEST_F(ChatServer, LinesTravelBothWaysThroughTheServer)
{
    temp_dir_t tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(tmp, {"--world.seed=7", "--op=mira"}));
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    uint8_t mira_id[16], bob_id[16];
    net_test_uuid(2, mira_id);
    net_test_uuid(1, bob_id);
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", server.port, mira_id, "mira", ""));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client_network_state_get(net) != CLIENT_CONN_IN_GAME && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client_network_state_get(net), CLIENT_CONN_IN_GAME) << server.log();
    net_test_client_t bob;
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.join("bob", bob_id)) << server.log();

    // The other player's line, as the chat window shows it.
    packet_message_t hello{};
    snprintf(hello.text, sizeof hello.text, "hello <b>mira</b>");
    ASSERT_TRUE(bob.send_packet(PACKET_MESSAGE, packet_message_write, hello));
    EXPECT_TRUE(row_with("<c #8ad>[bob]</c> hello <b>mira</b>")) << server.log();
    EXPECT_NE(log.take().find("[bob] hello mira"), std::string::npos);

    // "//" keeps one slash and goes out as chat.
    ui_chat_source_submit("//slash is <i>text</i>");
    packet_message_t got{};
    ASSERT_TRUE(next_message(bob, &got)) << server.log();
    EXPECT_STREQ(got.name, "mira");
    EXPECT_STREQ(got.text, "/slash is <i>text</i>");
    EXPECT_TRUE(row_with("<c #8ad>[mira]</c> /slash is")) << "the server echoes it to its sender";

    // A slash line naming no command stays here as the red row.
    ui_chat_source_submit("/nosuchcommand 1 2");
    EXPECT_TRUE(row_with("<c #f66>Unknown command: /nosuchcommand 1 2</c> -- type <b>/help</b> for the list"));

    // A private line reaches its target.
    ASSERT_TRUE(ui_chat_send("just for bob", "bob"));
    ASSERT_TRUE(next_message(bob, &got)) << server.log();
    EXPECT_STREQ(got.text, "just for bob") << "the red row's line was never sent";

    // God mode on request, granted to an operator.
    ASSERT_TRUE(client_network_godmode_send(net, 1));
    EXPECT_TRUE(row_with("Switching to God Mode succeeded.")) << server.log();

    bob.close();
    client_network_destroy(net);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
