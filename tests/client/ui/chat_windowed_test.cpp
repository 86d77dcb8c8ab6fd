// The chat window in the real windowed maplorn on its own Xvfb screen with
// lavapipe, against a real server on loopback: lines another player sends
// show in the chat box at the bottom left, and opening the box with its key
// shows every line, however long ago it came. The screenshot is compared with
// a reviewed golden picture on the colours of the senders' names and labels
// only, so neither the time stamps nor the world behind the box take part.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/packet_types.h"
#include "net/packets_player.h"
#include "tests/support/client_process.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_support.h"
#include "tests/support/x_pointer.h"
#include "tests/support/xvfb_display.h"

namespace {

using chat_picture_t = test_picture_t;

// The bound of a step that waits on the client's loading or frames, in
// seconds: a sanitized client on a loaded machine has taken minutes to load
// and half a minute over a frame; a step still returns as soon as its event
// shows.
const int _frames_bound_s = 300;

// The chat box's area at 640 x 360: anchored bottom left, 8 in and 48 up.
const int kChatX0 = 8, kChatX1 = 468, kChatY0 = 82, kChatY1 = 312;

// The player name's blue and the server label's orange, within tolerance.
bool chat_tinted(const uint8_t *p, int tolerance)
{
    static const int colours[2][3] = {{0x88, 0xaa, 0xdd}, {0xcc, 0x77, 0x22}};
    for (const int *c : colours)
        if (std::abs(p[0] - c[0]) <= tolerance && std::abs(p[1] - c[1]) <= tolerance &&
            std::abs(p[2] - c[2]) <= tolerance)
            return true;
    return false;
}

// Pixels of the name's blue inside the box.
size_t chat_names(const chat_picture_t &p)
{
    size_t n = 0;
    for (int y = kChatY0; y < kChatY1; y++)
        for (int x = kChatX0; x < kChatX1; x++) {
            const uint8_t *c = p.at(x, y);
            n += std::abs(c[0] - 0x88) <= 8 && std::abs(c[1] - 0xaa) <= 8 && std::abs(c[2] - 0xdd) <= 8;
        }
    return n;
}

// Writes the client's state (world ready, menu mode) every tenth of a second,
// and takes a shot each time round after "go" until "stop".
const char *const _chat_shots_lua =
    "local function exists(n) local f = io.open(n, 'r') if f then f:close() end return f ~= nil end\n"
    "while true do\n"
    "  local f = io.open('state.tmp', 'w')\n"
    "  f:write('ready ', tostring(Client.isWorldReady()), '\\nmenu ', tostring(UI.isMenuMode()), '\\nend\\n')\n"
    "  f:close(); os.rename('state.tmp', 'state.txt')\n"
    "  if exists('go') and not exists('stop') then\n"
    "    local ok, path = pcall(Screenshot.take)\n"
    "    if ok then\n"
    "      local s = io.open('shots.txt', 'a'); s:write(path, '\\n'); s:close()\n"
    "    end\n"
    "  end\n"
    "  wait(0.1)\n"
    "end\n";

// Waits until the client's state holds every wanted line; false on timeout.
bool chat_state_until(client_process_t &run, const temp_dir_t &tmp, const std::vector<std::string> &wanted,
                      int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        run.drain();
        const std::string text = "\n" + test_read_file(tmp.file("state.txt"));
        bool all = text.find("\nend\n") != std::string::npos;
        for (const std::string &w : wanted)
            all = all && text.find("\n" + w + "\n") != std::string::npos;
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(ChatWindowed, AnotherPlayersLineShowsInTheChatBox)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    // Bob only talks once: a loaded machine's loading outlasted the idle
    // limit, and the line saying he left pushed the others up a row.
    setenv("MAPLORN_TEST_NET_TIMEOUTS", "10000,600000", 1);
    bool started = server.start(server_tmp, {"--server.spawn-pregen-radius=0"});
    unsetenv("MAPLORN_TEST_NET_TIMEOUTS");
    ASSERT_TRUE(started);
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    tmp.write("shots.lua", _chat_shots_lua);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--exec=" + tmp.file("shots.lua"), "--graphics.shadow-quality=0",
                                "--graphics.bloom=0", "--graphics.lod-distance=0", "--graphics.fluid-refraction=0",
                                "--graphics.render-distance=1", "--graphics.clouds=0",
                                "--connect=127.0.0.1:" + std::to_string(server.port)}));
    // Bob joins and talks once Ada is in.
    ASSERT_TRUE(run.wait_log("[SERVER] Ada joined the game", _frames_bound_s * 1000)) << run.log() << server.log();
    net_test_client_t bob;
    uint8_t bob_id[16];
    net_test_uuid(1, bob_id);
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.join("bob", bob_id)) << server.log();
    packet_message_t hello{};
    snprintf(hello.text, sizeof hello.text, "HELLO WORLD FROM BOB");
    ASSERT_TRUE(bob.send_packet(PACKET_MESSAGE, packet_message_write, hello));
    ASSERT_TRUE(run.wait_log("[bob] HELLO WORLD FROM BOB", _frames_bound_s * 1000)) << run.log() << server.log();

    // Idle lines fade ten seconds after the box took them, and a loaded
    // machine has spent longer than that over one frame; the open box shows
    // them all, so the shots are of the open box.
    ASSERT_TRUE(chat_state_until(run, tmp, {"ready true", "menu false"}, _frames_bound_s * 1000)) << run.log();
    bool open = false;
    for (int press = 0; press < 5 && !open; press++) {
        ASSERT_TRUE(x_pointer_key(x.display, "t"));
        open = chat_state_until(run, tmp, {"menu true"}, 60000);
    }
    ASSERT_TRUE(open) << run.log();
    tmp.write("go", "");

    // The first shot with the line drawn.
    chat_picture_t shot;
    std::string bytes;
    size_t seen = 0;
    bool found = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
    while (!found && std::chrono::steady_clock::now() < until) {
        run.drain();
        const std::string list = test_read_file(tmp.file("shots.txt"));
        std::vector<std::string> paths;
        for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
            paths.push_back(list.substr(at, end - at));
        for (; seen < paths.size() && !found; seen++) {
            bytes = test_read_file(tmp.file(paths[seen]));
            found = test_picture_load(bytes, &shot) && shot.width == 640 && shot.height == 360 &&
                    chat_names(shot) >= 20;
        }
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tmp.write("stop", "");
    ASSERT_TRUE(found) << run.log() << server.log();

    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/chat_open_640x360.png";
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << bytes;
    chat_picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    // Where the golden shows a name or label colour, the shot shows it too.
    size_t text = 0, off = 0;
    for (int y = kChatY0; y < kChatY1; y++)
        for (int x = kChatX0; x < kChatX1; x++)
            if (chat_tinted(golden.at(x, y), 8)) {
                text++;
                off += !chat_tinted(shot.at(x, y), 24);
            }
    EXPECT_GE(text, 80u);
    EXPECT_LE(off, text / 10) << off << " of " << text << " text pixels differ";
    // Kept beside the build for a look when it differs.
    if (off > text / 10)
        std::ofstream(std::string(MAPLORN_BINARY_DIR) + "/chat_open_640x360.png", std::ios::binary) << bytes;

    bob.close();
    run.signal(SIGTERM);
    // The session ends a frame at a time: a loaded machine took more than a
    // minute over its last frames.
    ASSERT_TRUE(run.finish(300000)) << run.log();
    EXPECT_EQ(run.code, 0) << run.out;
}
