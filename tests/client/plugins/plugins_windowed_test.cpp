// The debug plug-in in the real windowed maplorn on its own Xvfb screen with
// lavapipe, joined to a real server: F12 typed through the X server opens the
// debug overlay, compared with a reviewed picture where it does not change.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_support.h"
#include "tests/support/x_pointer.h"
#include "tests/support/xvfb_display.h"

namespace {

using shot_t = test_picture_t;

// The exec script: takes a shot each time the test asks for one.
const char *const _plugins_windowed_lua = R"LUA(
while true do
  local f = io.open('shoot', 'r')
  if f then f:close() os.remove('shoot')
    local path = Screenshot.take()
    local out = io.open('shots.txt', 'a') out:write(path, '\n') out:close() end
  wait(0.05)
end
)LUA";

struct windowed_run_t {
    xvfb_display_t x;
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    client_process_t run;
    size_t seen = 0;

    bool start()
    {
        namespace fs = std::filesystem;
        fs::create_directories(tmp.file("plugins"));
        for (const char *folder : {"debug", "vanilla"})
            fs::copy(fs::path(MAPLORN_BINARY_DIR) / "plugins" / folder, fs::path(tmp.file("plugins")) / folder,
                     fs::copy_options::recursive);
        if (!x.start(712, 400)) {
            fprintf(stderr, "no X server\n");
            return false;
        }
        if (!server.start(server_tmp, {"--plugins-dir=" + tmp.file("plugins")})) {
            fprintf(stderr, "no server\n%s\n", server.log().c_str());
            return false;
        }
        tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
        tmp.write("shots.lua", _plugins_windowed_lua);
        run.env = x.client_env();
        return run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                               "--exec=" + tmp.file("shots.lua"), "--graphics.shadow-quality=0",
                               "--graphics.bloom=0", "--graphics.lod-distance=0", "--graphics.fluid-refraction=0",
                               "--connect=127.0.0.1:" + std::to_string(server.port)}) &&
               run.wait_log("World ready", 120000);
    }
    // Takes shots until one satisfies wanted (bounded).
    bool shot_until(const std::function<bool(const shot_t &)> &wanted, shot_t *out, std::string *bytes_out)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            tmp.write("shoot", "");
            auto shot_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            std::vector<std::string> paths;
            while (std::chrono::steady_clock::now() < shot_until) {
                run.drain();
                std::string list = test_read_file(tmp.file("shots.txt"));
                paths.clear();
                for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
                    paths.push_back(list.substr(at, end - at));
                if (paths.size() > seen)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            for (; seen < paths.size(); seen++) {
                std::string bytes = test_read_file(tmp.file(paths[seen]));
                if (test_picture_load(bytes, out) && wanted(*out)) {
                    *bytes_out = bytes;
                    return true;
                }
            }
        }
        return false;
    }
    ~windowed_run_t()
    {
        if (!run.process)
            return;
        run.signal(SIGTERM);
        run.finish(60000);
    }
};

} // namespace

TEST(PluginsWindowed, F12OpensTheOverlay)
{
    windowed_run_t w;
    ASSERT_TRUE(w.start()) << w.run.log();
    ASSERT_TRUE(x_pointer_key(w.x.display, "F12"));
    // The overlay's window: the dark panel behind its text at the top left.
    auto overlay = [](const shot_t &p) {
        if (p.width != 640 || p.height != 360)
            return false;
        size_t dark = 0;
        for (int y = 40; y < 300; y++)
            for (int x = 20; x < 420; x++) {
                const uint8_t *c = p.at(x, y);
                dark += c[0] < 60 && c[1] < 60 && c[2] < 80;
            }
        return dark > 40000;
    };
    shot_t shot;
    std::string bytes;
    ASSERT_TRUE(w.shot_until(overlay, &shot, &bytes)) << w.run.log();
    // Compared with the reviewed picture in the title and the toggles'
    // column only (the readings beside them are live), as text against
    // panel: the panel lets the world through, the text does not.
    const std::string golden = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/plugins/golden/overlay_640x360.png";
    if (getenv("MAPLORN_UPDATE_GOLDEN")) {
        std::filesystem::create_directories(std::filesystem::path(golden).parent_path());
        std::ofstream(golden, std::ios::binary) << bytes;
    }
    shot_t reviewed;
    ASSERT_TRUE(test_picture_load(test_read_file(golden), &reviewed)) << golden;
    ASSERT_EQ(reviewed.width, shot.width);
    ASSERT_EQ(reviewed.height, shot.height);
    size_t off = 0, compared = 0;
    for (int y = 8; y < 330; y++)
        for (int x = 10; x < 210; x++) {
            compared++;
            const uint8_t *a = shot.at(x, y), *b = reviewed.at(x, y);
            const bool text_a = a[0] + a[1] + a[2] > 450, text_b = b[0] + b[1] + b[2] > 450;
            off += text_a != text_b;
        }
    EXPECT_LE(off * 50, compared) << off << " of " << compared << " pixels differ";
}
