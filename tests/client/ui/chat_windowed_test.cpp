// The chat window in the real windowed maplorn on its own Xvfb screen with
// lavapipe, against a real server on loopback: a line another player sends
// shows in the chat box at the bottom left. The screenshot is compared with a
// reviewed golden picture on the colours of the senders' names and labels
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

// Takes a shot every tenth of a second after "go" until "stop"; a shot the
// loading screens refuse is skipped.
const char *const _chat_shots_lua = "while not io.open('go') do wait(0.05) end\n"
                                    "while not io.open('stop') do\n"
                                    "  local ok, path = pcall(Screenshot.take)\n"
                                    "  if ok then\n"
                                    "    local f = io.open('shots.txt', 'a'); f:write(path, '\\n'); f:close()\n"
                                    "  end\n"
                                    "  wait(0.1)\n"
                                    "end\n";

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
    // Each line fades ten seconds after the box took it. Bob joins and talks
    // as soon as Ada's own join is announced, so that on a loaded machine,
    // whose loading outlasts that, the box takes all four lines at once;
    // once Ada's lines had sat ten seconds before Bob's came, two of the
    // four lines in the golden had faded. Shots run from then on, so that
    // one comes before the lines fade however slow the frames are.
    ASSERT_TRUE(run.wait_log("[SERVER] Ada joined the game", _frames_bound_s * 1000)) << run.log() << server.log();
    tmp.write("go", "");

    net_test_client_t bob;
    uint8_t bob_id[16];
    net_test_uuid(1, bob_id);
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.join("bob", bob_id)) << server.log();
    packet_message_t hello{};
    snprintf(hello.text, sizeof hello.text, "HELLO WORLD FROM BOB");
    ASSERT_TRUE(bob.send_packet(PACKET_MESSAGE, packet_message_write, hello));
    ASSERT_TRUE(run.wait_log("[bob] HELLO WORLD FROM BOB", _frames_bound_s * 1000)) << run.log() << server.log();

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

    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/chat_line_640x360.png";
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
        std::ofstream(std::string(MAPLORN_BINARY_DIR) + "/chat_line_640x360.png", std::ios::binary) << bytes;

    bob.close();
    run.signal(SIGTERM);
    // The session ends a frame at a time: a loaded machine took more than a
    // minute over its last frames.
    ASSERT_TRUE(run.finish(300000)) << run.log();
    EXPECT_EQ(run.code, 0) << run.out;
}
