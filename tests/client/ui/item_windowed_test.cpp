// The item browser and item information windows in the real windowed maplorn
// on its own Xvfb screen with lavapipe, connected to a real server on
// loopback: the browser lists the server's items, and a middle click on an
// item's slot opens that item's information window. Each window's area is
// compared with a reviewed golden picture within a tolerance.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"
#include "tests/support/x_pointer.h"

namespace {

using item_picture_t = test_picture_t;

struct item_rect_t {
    int x0, y0, x1, y1;
};

// Pixels of the rectangle that differ from the golden by more than the
// tolerance in any channel.
size_t item_picture_off(const item_picture_t &shot, const item_picture_t &golden, item_rect_t r, int tolerance)
{
    size_t off = 0;
    for (int y = r.y0; y < r.y1; y++)
        for (int x = r.x0; x < r.x1; x++) {
            const uint8_t *a = shot.at(x, y), *b = golden.at(x, y);
            off += std::abs(a[0] - b[0]) > tolerance || std::abs(a[1] - b[1]) > tolerance ||
                   std::abs(a[2] - b[2]) > tolerance;
        }
    return off;
}

// Opens the browser after "go", then takes a shot every fifth of a second
// until "stop", listing the paths. The windows' panels let the world show
// through: the camera looks straight up into the held noon sky behind them.
const char *const _item_windowed_lua = "while not io.open('go') do wait(0.05) end\n"
                                       "Camera.setLocked(true)\n"
                                       "Camera.setPosition{x = 0.5, y = 2000, z = 0.5}\n"
                                       "Camera.setDirection{yaw = 0, pitch = 90}\n"
                                       "UI.openWindow('base:ui/item_browser_window')\n"
                                       "for i = 1, 600 do\n"
                                       "  if io.open('stop') then break end\n"
                                       "  local path = Screenshot.take()\n"
                                       "  local f = io.open('shots.txt', 'a'); f:write(path, '\\n'); f:close()\n"
                                       "  wait(0.2)\n"
                                       "end\n";

class ItemWindowed : public ::testing::Test {
protected:
    temp_dir_t tmp;
    client_process_t run;

    std::vector<std::string> shots()
    {
        const std::string list = test_read_file(tmp.file("shots.txt"));
        std::vector<std::string> paths;
        for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
            paths.push_back(list.substr(at, end - at));
        return paths;
    }
    // The first shot, listed after `after` shots, of two in a row that
    // agree inside the rectangle: item icons are drawn over several frames.
    bool shot_settled(size_t after, item_rect_t r, std::string *bytes, item_picture_t *picture)
    {
        item_picture_t last;
        size_t same = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            const std::vector<std::string> paths = shots();
            for (; after < paths.size(); after++) {
                std::string read = test_read_file(tmp.file(paths[after]));
                item_picture_t shot;
                if (!test_picture_load(read, &shot) || shot.width != 640 || shot.height != 360)
                    continue;
                same = last.width && item_picture_off(shot, last, r, 8) == 0 ? same + 1 : 0;
                last = shot;
                if (same == 1) {
                    *bytes = read;
                    *picture = shot;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void compare(const std::string &name, const std::string &bytes, const item_picture_t &shot, item_rect_t r)
    {
        const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/" + name;
        if (getenv("MAPLORN_UPDATE_GOLDEN"))
            std::ofstream(path, std::ios::binary) << bytes;
        item_picture_t golden;
        ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
        ASSERT_EQ(golden.width, shot.width);
        ASSERT_EQ(golden.height, shot.height);
        const size_t area = (size_t)(r.x1 - r.x0) * (r.y1 - r.y0);
        const size_t off = item_picture_off(shot, golden, r, 24);
        EXPECT_LE(off, area / 50) << name << ": " << off << " of " << area << " pixels differ";
        // Kept beside the build for a look when it differs.
        if (off > area / 50)
            std::ofstream(std::string(MAPLORN_BINARY_DIR) + "/" + name, std::ios::binary) << bytes;
    }
};

} // namespace

TEST_F(ItemWindowed, BrowserThenInformationOnAMiddleClick)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0"}));
    // Noon held under a clear sky: the sky behind the windows stays the same.
    ASSERT_TRUE(server.console_line("Worlds.current():setTime(6000) freeze(true) "
                                    "Weather.force({x = 0, z = 0}, 'clear', 1000000, 8192)"));
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    tmp.write("shots.lua", _item_windowed_lua);
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--exec=" + tmp.file("shots.lua"), "--graphics.shadow-quality=0",
                                "--graphics.bloom=0", "--graphics.lod-distance=0", "--graphics.fluid-refraction=0",
                                "--log-level=debug", "--connect=127.0.0.1:" + std::to_string(server.port)}));
    ASSERT_TRUE(run.wait_log("World ready", 120000)) << run.log();

    tmp.write("go", "");
    ASSERT_TRUE(run.wait_log("Window 'base:ui/item_browser_window' opened", 60000)) << run.log();
    // The pointer off every window, so that no slot shows its tooltip.
    ASSERT_TRUE(x_pointer_click_button(x.display, 630, 350, 0));
    // The windows' areas below their title bars and tabs (drawn in the
    // focused or unfocused colour, as the pointer happened to leave them),
    // above the hand slots, which the heads-up display draws over them, and
    // right of the chat lines with their times.
    const item_rect_t browser_area{110, 90, 540, 290}, info_area{120, 90, 520, 290};
    std::string bytes;
    item_picture_t browser;
    ASSERT_TRUE(shot_settled(shots().size(), browser_area, &bytes, &browser)) << run.log();
    compare("item_browser_640x360.png", bytes, browser, browser_area);

    // The first item of the first tab.
    ASSERT_TRUE(x_pointer_click_button(x.display, 135, 140, 2));
    ASSERT_TRUE(run.wait_log("Window 'base:ui/item_info' opened", 60000)) << run.log();
    ASSERT_TRUE(x_pointer_click_button(x.display, 630, 350, 0));
    item_picture_t info;
    ASSERT_TRUE(shot_settled(shots().size(), info_area, &bytes, &info)) << run.log();
    compare("item_info_640x360.png", bytes, info, info_area);

    tmp.write("stop", "");
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
}
