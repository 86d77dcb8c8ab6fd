// The plug-ins in the real windowed maplorn on its own Xvfb screen with
// lavapipe, joined to a real server, one client run for every case: F12 typed
// through the X server opens the debug overlay, compared with a reviewed
// picture where it does not change; libplain's hearth window draws a lit and
// an unlit flame.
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

// The exec script: takes a shot each time the test asks for one, and runs the
// Lua the test puts in "ask", appending what it returns to "answers.txt".
const char *const _plugins_windowed_lua = R"LUA(
while true do
  local f = io.open('shoot', 'r')
  if f then f:close() os.remove('shoot')
    local path = Screenshot.take()
    local out = io.open('shots.txt', 'a') out:write(path, '\n') out:close() end
  local q = io.open('ask', 'r')
  if q then
    local code = q:read('*a') q:close() os.remove('ask')
    local ok, value = pcall((loadstring or load)(code))
    local out = io.open('answers.txt', 'a') out:write(tostring(ok and value), '\n') out:close()
  end
  wait(0.05)
end
)LUA";

// The bound of a step that waits on the client's frames, in seconds: on
// lavapipe with the machine loaded a frame has taken half a minute, and an
// answer or a shot waits for the frame; a step still returns as soon as its
// event shows.
const int _frames_bound_s = 300;

struct windowed_run_t {
    xvfb_display_t x;
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    client_process_t run;
    size_t seen = 0;
    std::string last_path;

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
        server.console = true;
        if (!server.start(server_tmp, {"--plugins-dir=" + tmp.file("plugins"), "--world.seed=5"})) {
            fprintf(stderr, "no server\n%s\n", server.log().c_str());
            return false;
        }
        // Noon held under a clear sky: the world shows through the panel.
        if (!server.sky_hold("Worlds.current():setTime(6000)")) {
            fprintf(stderr, "no clear sky\n%s\n", server.output().c_str());
            return false;
        }
        tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
        tmp.write("shots.lua", _plugins_windowed_lua);
        run.env = x.client_env();
        return run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                               "--exec=" + tmp.file("shots.lua"), "--graphics.shadow-quality=0",
                               "--graphics.bloom=0", "--graphics.lod-distance=0", "--graphics.fluid-refraction=0",
                               "--connect=127.0.0.1:" + std::to_string(server.port)}) &&
               run.wait_log("World ready", _frames_bound_s * 1000);
    }
    // Runs Lua in the client's exec session; its result as text, or "" when no
    // answer came (bounded).
    std::string ask(const std::string &code)
    {
        auto lines = [&] {
            std::string text = test_read_file(tmp.file("answers.txt"));
            std::vector<std::string> out;
            for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                out.push_back(text.substr(at, end - at));
            return out;
        };
        const size_t before = lines().size();
        // Whole or not at all: the script may look between two writes.
        std::ofstream(tmp.file("ask.tmp")) << code;
        std::filesystem::rename(tmp.file("ask.tmp"), tmp.file("ask"));
        // Generous: the script answers after any shot it is taking, which
        // took over 20 s on a loaded machine, and a heavier load kept an
        // answer waiting past a minute.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            std::vector<std::string> now = lines();
            if (now.size() > before)
                return now[before];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    // Takes shots until one satisfies wanted (bounded).
    bool shot_until(const std::function<bool(const shot_t &)> &wanted, shot_t *out, std::string *bytes_out)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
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
                last_path = paths[seen];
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

// One client run shared by the cases, in their order of declaration.
class PluginsWindowed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        w_ = new windowed_run_t();
        started_ = w_->start();
    }
    static void TearDownTestSuite()
    {
        delete w_;
        w_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << w_->run.log(); }
    static windowed_run_t *w_;
    static bool started_;
};
windowed_run_t *PluginsWindowed::w_ = nullptr;
bool PluginsWindowed::started_ = false;

} // namespace

// Text against panel in the title and the toggles' column only (the readings
// beside them are live): the panel lets the world through, the text does not.
size_t overlay_text_differ(const shot_t &a, const shot_t &b, size_t *compared)
{
    size_t off = 0;
    *compared = 0;
    for (int y = 8; y < 330; y++)
        for (int x = 10; x < 210; x++) {
            (*compared)++;
            const uint8_t *p = a.at(x, y), *q = b.at(x, y);
            off += (p[0] + p[1] + p[2] > 450) != (q[0] + q[1] + q[2] > 450);
        }
    return off;
}

TEST_F(PluginsWindowed, F12OpensTheOverlay)
{
    windowed_run_t &w = *w_;
    const std::string golden = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/plugins/golden/overlay_640x360.png";
    const bool update = getenv("MAPLORN_UPDATE_GOLDEN") != nullptr;
    shot_t reviewed;
    ASSERT_TRUE(update || test_picture_load(test_read_file(golden), &reviewed)) << golden;
    ASSERT_TRUE(x_pointer_key(w.x.display, "F12"));
    // The overlay is there once the shot's text matches the reviewed picture;
    // a new picture waits for the overlay's dark panel at the top left.
    auto overlay = [&](const shot_t &p) {
        if (p.width != 640 || p.height != 360)
            return false;
        if (!update) {
            size_t compared = 0;
            return reviewed.width == p.width && reviewed.height == p.height &&
                   overlay_text_differ(p, reviewed, &compared) * 50 <= compared;
        }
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
    const bool seen = w.shot_until(overlay, &shot, &bytes);
    size_t compared = 0;
    if (!seen && !update && shot.width == 640 && shot.height == 360)
        ADD_FAILURE() << overlay_text_differ(shot, reviewed, &compared) << " of " << compared
                      << " pixels differ in the last shot: "
                      << test_picture_keep("overlay.png", test_read_file(w.tmp.file(w.last_path)));
    ASSERT_TRUE(seen) << w.run.log();
    if (update) {
        std::filesystem::create_directories(std::filesystem::path(golden).parent_path());
        std::ofstream(golden, std::ios::binary) << bytes;
    }
}

// Where the hearth window's flames lie at the top left, inset from their 96 by
// 120 boxes (at x 18 and 122, y 45).
constexpr int k_flame_lit_x0 = 22, k_flame_cold_x0 = 126, k_flame_y0 = 49, k_flame_w = 88, k_flame_h = 112;

// Pixels in [x0, x1) x [y0, y1) of the flame's own colours: bright fire
// (red over green over blue) and dull embers (dark red).
struct flame_count_t {
    size_t fire = 0, embers = 0, area = 0;
};

flame_count_t flame_count(const shot_t &p, int x0, int y0, int x1, int y1)
{
    flame_count_t n;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const uint8_t *c = p.at(x, y);
            n.area++;
            n.fire += c[0] > 170 && c[0] > c[1] + 30 && c[1] > c[2] + 5;
            n.embers += c[0] < 170 && c[0] > 50 && c[0] > c[1] + 25 && c[0] > c[2] + 35;
        }
    return n;
}

// libplain's hearth window binds one flame to true and one to false: the
// first burns (a large share of fire colour), the second shows embers only.
TEST_F(PluginsWindowed, PlainWindowShowsALitAndAnUnlitFlame)
{
    windowed_run_t &w = *w_;
    ASSERT_EQ(w.ask("debug.overlay(false) UI.setMenuMode(true) return UI.openWindow('vanilla:ui/hearth') ~= nil"),
              "true");
    const int lit[4] = {k_flame_lit_x0, k_flame_y0, k_flame_lit_x0 + k_flame_w, k_flame_y0 + k_flame_h};
    const int cold[4] = {k_flame_cold_x0, k_flame_y0, k_flame_cold_x0 + k_flame_w, k_flame_y0 + k_flame_h};
    auto both = [&](const shot_t &p) {
        if (p.width != 640 || p.height != 360)
            return false;
        flame_count_t a = flame_count(p, lit[0], lit[1], lit[2], lit[3]);
        flame_count_t b = flame_count(p, cold[0], cold[1], cold[2], cold[3]);
        return a.fire * 8 > a.area && b.fire == 0 && b.embers > 20;
    };
    shot_t shot;
    std::string bytes;
    const bool seen = w.shot_until(both, &shot, &bytes);
    if (!seen && shot.width == 640 && shot.height == 360) {
        flame_count_t a = flame_count(shot, lit[0], lit[1], lit[2], lit[3]);
        flame_count_t b = flame_count(shot, cold[0], cold[1], cold[2], cold[3]);
        ADD_FAILURE() << "lit: " << a.fire << " fire of " << a.area << "; cold: " << b.fire << " fire, " << b.embers
                      << " embers; " << test_picture_keep("hearth.png", test_read_file(w.tmp.file(w.last_path)));
    }
    EXPECT_TRUE(seen) << w.run.log();
}

// Where the toggles' first button, "Physics readouts", lies in the overlay.
constexpr int k_physics_button_x = 112, k_physics_button_y = 92;

// The debug overlay's "Physics readouts" button, clicked with the X pointer
// in menu mode, sets "debug.physics"; a second click on the same spot clears
// it again, and the menu stays up.
TEST_F(PluginsWindowed, ThePhysicsToggleClickedTurnsTheSettingOnAndOff)
{
    windowed_run_t &w = *w_;
    ASSERT_EQ(w.ask("UI.closeWindow('vanilla:ui/hearth') debug.overlay(true) UI.setMenuMode(true) "
                    "return tostring(Config.get('debug.physics'))"),
              "false");
    // The pointer rests on the button as a player's does before a click: a
    // shot is taken on a frame drawn after the move, over the overlay's panel.
    ASSERT_TRUE(x_pointer_move(w.x.display, k_physics_button_x, k_physics_button_y));
    auto panel = [&](const shot_t &p) {
        if (p.width != 640 || p.height != 360)
            return false;
        const uint8_t *c = p.at(300, 60);
        return c[0] < 60 && c[1] < 60 && c[2] < 80;
    };
    shot_t shot;
    std::string bytes;
    ASSERT_TRUE(w.shot_until(panel, &shot, &bytes)) << w.run.log();
    for (const char *wanted : {"true", "false"}) {
        SCOPED_TRACE(wanted);
        ASSERT_TRUE(x_pointer_click(w.x.display, k_physics_button_x, k_physics_button_y));
        // Each answer is a fresh read of the setting; bounded.
        std::string value;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while ((value = w.ask("return tostring(Config.get('debug.physics'))")) != wanted &&
               std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(value, wanted) << w.run.log();
        EXPECT_EQ(w.ask("return tostring(UI.isMenuMode())"), "true");
    }
}
