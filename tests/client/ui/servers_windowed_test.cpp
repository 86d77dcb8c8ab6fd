// The settings window and the server browser in the real windowed maplorn on
// its own Xvfb screen with lavapipe, on the menu screen: the settings window
// lists its tabs and rows, and the browser lists a real `server` stored on
// loopback under the name it answers with and the icon its "server.icon"
// names, served from 127.0.0.1. Discovery is pointed at this machine. Each
// shot is compared with a reviewed golden picture within a tolerance.
#include <gtest/gtest.h>

#include <signal.h>
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "tests/support/client_process.h"
#include "tests/support/http_child.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

using servers_picture_t = test_picture_t;

// Pixels of the icon's magenta.
size_t servers_magenta(const servers_picture_t &p)
{
    size_t n = 0;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const uint8_t *c = p.at(x, y);
            n += c[0] > 220 && c[1] < 40 && c[2] > 220;
        }
    return n;
}

// Share of the pixels of the centre box (where both windows sit) that differ
// by more than 48 in a channel.
double servers_difference(const servers_picture_t &a, const servers_picture_t &b)
{
    size_t off = 0, all = 0;
    for (int y = 20; y < a.height - 20; y++)
        for (int x = 40; x < a.width - 40; x++, all++) {
            const uint8_t *p = a.at(x, y), *q = b.at(x, y);
            off += std::abs(p[0] - q[0]) > 48 || std::abs(p[1] - q[1]) > 48 || std::abs(p[2] - q[2]) > 48;
        }
    return all ? (double)off / (double)all : 1.0;
}

// Serves one folder on 127.0.0.1 with python3's own HTTP server.
const char *const _servers_http_script = "import http.server, functools, sys\n"
                                         "H = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                                         "H.log_message = lambda *a: None\n"
                                         "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
                                         "print('PORT %d' % s.server_address[1], flush=True)\n"
                                         "s.serve_forever()\n";

// Shows the settings window, then the browser, a shot every fifth of a
// second into shots.txt (a line "browser" between the two).
const char *const _servers_shots_lua = "while not io.open('go') do wait(0.05) end\n"
                                       "UI.openWindow('base:ui/settings')\n"
                                       "local function shots(flag)\n"
                                       "  while not io.open(flag) do\n"
                                       "    wait(0.2)\n"
                                       "    local path = Screenshot.take()\n"
                                       "    local f = io.open('shots.txt', 'a'); f:write(path, '\\n'); f:close()\n"
                                       "  end\n"
                                       "end\n"
                                       "shots('next')\n"
                                       "UI.closeWindow('base:ui/settings')\n"
                                       "UI.openWindow('base:ui/server_browser')\n"
                                       "local f = io.open('shots.txt', 'a'); f:write('browser\\n'); f:close()\n"
                                       "shots('stop')\n";

class ServersWindowed : public ::testing::Test {
protected:
    temp_dir_t tmp;
    client_process_t run;
    size_t seen = 0;

    // The next shot after the marker line (none for ""), first one for which
    // accept holds, within the time.
    bool shot_where(const std::string &after, const std::function<bool(const servers_picture_t &)> &accept,
                    servers_picture_t *out, std::string *bytes)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool passed = after.empty();
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            const std::string list = test_read_file(tmp.file("shots.txt"));
            std::vector<std::string> lines;
            for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
                lines.push_back(list.substr(at, end - at));
            for (size_t i = 0; i < lines.size(); i++) {
                if (lines[i] == after) {
                    passed = true;
                    continue;
                }
                if (!passed || i < seen || lines[i] == "browser")
                    continue;
                seen = i + 1;
                *bytes = test_read_file(tmp.file(lines[i]));
                if (test_picture_load(*bytes, out) && out->width == 640 && out->height == 360 && accept(*out))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void golden_check(const char *name, const std::string &bytes, const servers_picture_t &shot)
    {
        const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/" + name;
        if (getenv("MAPLORN_UPDATE_GOLDEN"))
            std::ofstream(path, std::ios::binary) << bytes;
        servers_picture_t golden;
        ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
        ASSERT_EQ(golden.width, shot.width);
        ASSERT_EQ(golden.height, shot.height);
        EXPECT_LT(servers_difference(golden, shot), 0.02) << name;
    }
};

} // namespace

TEST_F(ServersWindowed, SettingsWindowAndTheBrowserWithAStoredServerAndItsIcon)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t web, server_tmp;
    std::vector<uint8_t> magenta(32 * 32 * 3);
    for (size_t i = 0; i < magenta.size(); i += 3) {
        magenta[i] = 255;
        magenta[i + 2] = 255;
    }
    ASSERT_TRUE(stbi_write_png(web.file("icon.png").c_str(), 32, 32, 3, magenta.data(), 32 * 3));
    test_http_child_t http(_servers_http_script, web.path());
    ASSERT_GT(http.port, 0);
    net_test_server_t server;
    ASSERT_TRUE(server.start(server_tmp, {"--server.name=Stone Hall", "--server.discoverable=true",
                                          "--server.description=A quiet test world",
                                          "--server.icon=http://127.0.0.1:" + std::to_string(http.port) +
                                              "/icon.png"}));
    const std::string address = "127.0.0.1:" + std::to_string(server.port);
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}, \"servers\": [{\"name\": \"Saved\", \"address\": \"" +
                                 address + "\"}]}");
    tmp.write("shots.lua", _servers_shots_lua);
    run.env = x.client_env();
    run.env.push_back("MAPLORN_TEST_DISCOVERY_LOOPBACK=1");
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--exec=" + tmp.file("shots.lua")}));
    ASSERT_TRUE(run.wait_log("App initialized successfully", 120000)) << run.log();
    tmp.write("go", "");

    // The settings window: wait until two shots in a row agree (its model is
    // built and its fonts are in), then compare with the golden.
    servers_picture_t settings, last;
    std::string bytes;
    bool steady = false;
    ASSERT_TRUE(shot_where("", [&](const servers_picture_t &p) {
        steady = !last.rgb.empty() && servers_difference(last, p) == 0.0;
        last = p;
        return steady;
    }, &settings, &bytes)) << run.log();
    golden_check("settings_window_640x360.png", bytes, settings);
    tmp.write("next", "");

    // The browser, once the icon is in.
    servers_picture_t browser;
    ASSERT_TRUE(shot_where("browser", [](const servers_picture_t &p) { return servers_magenta(p) >= 600; }, &browser,
                           &bytes))
        << run.log();
    golden_check("server_browser_640x360.png", bytes, browser);
    tmp.write("stop", "");
    const std::string stored = test_read_file(tmp.file("config.json"));
    EXPECT_NE(stored.find("Stone Hall"), std::string::npos) << stored;

    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
}
