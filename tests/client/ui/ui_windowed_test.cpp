// The UI session in the real windowed maplorn on its own Xvfb screen with
// lavapipe, against a real server on loopback: in the world it shows the
// crosshair and the heads-up display's hands; refused for a wrong password it
// shows the alert; a first start shows the welcome form, whose Continue
// (clicked through the X server) brings the menu; windows the server's bundle
// puts on the main screen run sandboxed. Screenshots are compared with
// reviewed golden pictures.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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

using picture_t = test_picture_t;

// Pixels more than 8 apart in a channel.
size_t pixels_off(const picture_t &a, const picture_t &b)
{
    size_t off = 0;
    for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
        for (int c = 0; c < 3; c++)
            if (std::abs((int)a.rgb[i + c] - (int)b.rgb[i + c]) > 8) {
                off++;
                break;
            }
    return off;
}

// Once the test writes "go", the client takes a shot every tenth of a second,
// noting each path, while the test has not written "stop" (at most 300).
const char *const _shots_lua = "while not io.open('go') do wait(0.05) end\n"
                               "local taken = 0\n"
                               "while taken < 300 do\n"
                               "  if not io.open('stop') then\n"
                               "    local path = Screenshot.take()\n"
                               "    local f = io.open('shots.txt', 'a'); f:write(path, '\\n'); f:close()\n"
                               "    taken = taken + 1\n"
                               "  end\n"
                               "  wait(0.1)\n"
                               "end\n";

// Reads the shots as they come until one satisfies wanted; false when none
// does within the time.
bool shot_until(client_process_t &run, const temp_dir_t &tmp, const std::function<bool(const picture_t &)> &wanted,
                picture_t *out, std::string *bytes_out, int timeout_ms)
{
    size_t seen = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        run.drain();
        std::string list = test_read_file(tmp.file("shots.txt"));
        std::vector<std::string> paths;
        for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
            paths.push_back(list.substr(at, end - at));
        for (; seen < paths.size(); seen++) {
            std::string bytes = test_read_file(tmp.file(paths[seen]));
            picture_t p;
            if (test_picture_load(bytes, &p) && wanted(p)) {
                tmp.write("stop", "");
                *out = p;
                *bytes_out = bytes;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void expect_golden(const std::string &name, const picture_t &shot, const std::string &bytes)
{
    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/" + name;
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << bytes;
    picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    size_t off = pixels_off(shot, golden);
    EXPECT_LE(off * 200, (size_t)shot.width * shot.height) << name << ": " << off << " pixels differ";
}

// The top-left corner of the menu backdrop's sky (about 70, 120, 190), at
// most 2% darkened by a fade.
bool menu_sky(const picture_t &p)
{
    if (p.width != 640 || p.height != 360)
        return false;
    const uint8_t *c = p.at(4, 4);
    return c[0] >= 64 && c[0] <= 85 && c[2] >= 186;
}

// As expect_golden, with the rectangle [x0, x1) x [y0, y1) blanked in the
// golden as the caller blanked it in the shot.
void expect_golden_masked(const std::string &name, const picture_t &shot, const std::string &bytes, int x0, int y0,
                          int x1, int y1)
{
    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/" + name;
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << bytes;
    picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            memset(&golden.rgb[((size_t)y * golden.width + x) * 3], 0, 3);
    size_t off = pixels_off(shot, golden);
    EXPECT_LE(off * 200, (size_t)shot.width * shot.height) << name << ": " << off << " pixels differ";
}

std::vector<std::string> client_args(uint16_t port, const temp_dir_t &tmp, const std::string &extra)
{
    // The pictures look at the interface, not the far terrain or the sky: one
    // chunk around the camera and no clouds are all lavapipe has to draw.
    std::vector<std::string> args = {"--graphics.resolution=640x360", "--graphics.fullscreen=false",
                                     "--graphics.msaa=0", "--exec=" + tmp.file("shots.lua"),
                                     "--graphics.shadow-quality=0", "--graphics.bloom=0", "--graphics.lod-distance=0",
                                     "--graphics.fluid-refraction=0", "--graphics.render-distance=1",
                                     "--graphics.clouds=0"};
    if (port)
        args.push_back("--connect=127.0.0.1:" + std::to_string(port));
    if (!extra.empty())
        args.push_back(extra);
    return args;
}

} // namespace

TEST(UiWindowed, JoiningARealServerShowsTheCrosshair)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0"}));
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    tmp.write("shots.lua", _shots_lua);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, client_args(server.port, tmp, "")));
    ASSERT_TRUE(run.wait_log("World ready", 120000)) << run.log();
    tmp.write("go", "");
    // The four arms, white over whatever ground is behind them.
    picture_t shot;
    std::string bytes;
    auto crosshair = [](const picture_t &p) {
        if (p.width != 640 || p.height != 360)
            return false;
        for (auto [cx, cy] : {std::pair{313, 180}, {326, 180}, {320, 173}, {320, 187}})
            for (int c = 0; c < 3; c++)
                if (p.at(cx, cy)[c] <= 200)
                    return false;
        return true;
    };
    ASSERT_TRUE(shot_until(run, tmp, crosshair, &shot, &bytes, 60000)) << run.log();
    // The world now shows behind it, so only the crosshair's white core, drawn
    // over black in the golden, is compared: it stays white over any ground.
    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/crosshair_640x360.png";
    picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    size_t core = 0, off = 0;
    for (int y = 0; y < golden.height; y++)
        for (int x = 0; x < golden.width; x++) {
            const uint8_t *g = golden.at(x, y), *p = shot.at(x, y);
            if (g[0] + g[1] + g[2] < 3 * 200)
                continue;
            core++;
            bool differs = false;
            for (int c = 0; c < 3; c++)
                differs = differs || std::abs((int)g[c] - (int)p[c]) > 40;
            off += differs;
        }
    EXPECT_GE(core, 24u);
    EXPECT_LE(off, core / 10) << off << " of " << core << " crosshair pixels differ";
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST(UiWindowed, AWrongPasswordShowsTheAlert)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0", "--server.password=secret"}));
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    tmp.write("shots.lua", _shots_lua);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, client_args(server.port, tmp, "--password=wrong")));
    ASSERT_TRUE(run.wait_log("Handshake refused", 120000)) << run.log();
    tmp.write("go", "");
    // The alert's dark red background, over the menu screen once its fade
    // has ended (the sky of its backdrop shows at full strength).
    auto red = [](const picture_t &p) {
        size_t count = 0;
        for (size_t i = 0; i + 2 < p.rgb.size(); i += 3)
            count += p.rgb[i] > 90 && p.rgb[i + 1] < 40 && p.rgb[i + 2] < 40;
        // The menu screen's window stands behind it (its dark top edge).
        const uint8_t *menu_window = p.at(150, 115);
        return count > 5000 && menu_sky(p) && menu_window[0] < 50 && menu_window[2] < 100;
    };
    // And agreeing with the shot before: a loaded machine caught a frame of
    // the alert's own fade-in once.
    picture_t last;
    auto settled = [&](const picture_t &p) {
        const bool same = !last.rgb.empty() && pixels_off(p, last) * 800 <= (size_t)p.width * p.height;
        const bool wanted = same && red(p) && red(last);
        last = p;
        return wanted;
    };
    picture_t shot;
    std::string bytes;
    ASSERT_TRUE(shot_until(run, tmp, settled, &shot, &bytes, 60000)) << run.log();
    expect_golden("wrong_password_640x360.png", shot, bytes);
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST(UiWindowed, AFirstStartWithoutANameShowsTheWelcomeScreenAndContinueTheMenu)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    tmp.write("config.json", "{}");
    tmp.write("shots.lua", _shots_lua);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, client_args(0, tmp, "")));
    tmp.write("go", "");
    // The welcome form's continue button: a dark blue-grey band across the
    // form's width over the green hills, once the fade has ended.
    auto welcome = [](const picture_t &p) {
        if (!menu_sky(p))
            return false;
        size_t band = 0;
        for (int x = 100; x < 540; x++)
            band += p.at(x, 325)[2] > p.at(x, 325)[1] && p.at(x, 325)[0] < 80;
        return band > 400;
    };
    picture_t shot;
    std::string bytes;
    ASSERT_TRUE(shot_until(run, tmp, welcome, &shot, &bytes, 120000)) << run.log();
    // The suggested name is random: its field is left out of the comparison.
    for (int y = 214; y < 246; y++)
        for (int x = 88; x < 552; x++)
            memset(&shot.rgb[((size_t)y * shot.width + x) * 3], 0, 3);
    expect_golden_masked("welcome_640x360.png", shot, bytes, 88, 214, 552, 246);
    // Continue, clicked with the X server's pointer, keeps the suggested name
    // and brings the menu screen with its window (its dark top edge).
    auto menu = [&](const picture_t &p) {
        const uint8_t *menu_window = p.at(150, 115);
        return menu_sky(p) && !welcome(p) && menu_window[0] < 50 && menu_window[2] < 100;
    };
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; attempt++) {
        ASSERT_TRUE(x_pointer_click(x.display, 320, 325));
        std::filesystem::remove(tmp.file("stop"));
        shown = shot_until(run, tmp, menu, &shot, &bytes, 20000);
    }
    ASSERT_TRUE(shown) << run.log();
    expect_golden("welcome_continue_640x360.png", shot, bytes);
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
    // The name the form suggested was written on continue.
    EXPECT_NE(test_read_file(tmp.file("config.json")).find("\"name\""), std::string::npos)
        << test_read_file(tmp.file("config.json"));
}

// Windows from the server's bundle that the main screen opens by itself try
// to write a file, run a command and change the client's configuration: each
// call fails once, is logged, and the client draws on with nothing changed.
TEST(UiWindowed, ServerWindowsOnTheMainScreenCannotWriteFilesRunCommandsOrSetConfig)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), server_tmp.file("assets"),
                          std::filesystem::copy_options::recursive);
    const std::string written = tmp.file("written.txt"), ran = tmp.file("ran.txt");
    const struct {
        const char *name;
        std::string code;
    } cases[] = {
        {"io_open", "io.open('" + written + "', 'w'):write('x')"},
        {"os_execute", "os.execute('touch " + ran + "')"},
        {"config_set", "Config.set('player.name', 'Mallory')"},
    };
    for (const auto &c : cases) {
        server_tmp.write(std::string("assets/probe/ui/") + c.name + ".json",
                         std::string(R"({"screen": "main", "title": ")") + c.name + R"(", "script": "probe:ui/)" +
                             c.name + R"("})");
        server_tmp.write(std::string("assets/probe/ui/") + c.name + ".lua",
                         "return {on_draw = function(win, ui) " + c.code + " end}");
    }
    net_test_server_t server;
    ASSERT_TRUE(
        server.start(server_tmp, {"--server.spawn-pregen-radius=0", "--assets-dir=" + server_tmp.file("assets")}));
    const std::string config = "{\"player\": {\"name\": \"Ada\"}}";
    tmp.write("config.json", config);
    tmp.write("shots.lua", _shots_lua);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, client_args(server.port, tmp, "")));
    ASSERT_TRUE(run.wait_log("World ready", 120000)) << run.log();
    // The main screen follows the loading screen's fade, which a loaded machine draws slowly.
    for (const auto &c : cases)
        EXPECT_TRUE(run.wait_log(std::string("Window 'probe:ui/") + c.name + "' on_draw failed: ", 120000))
            << c.name << "\n" << run.log();
    // Frames go on after the failures: a shot asked for afterwards comes.
    tmp.write("go", "");
    picture_t shot;
    std::string bytes;
    ASSERT_TRUE(shot_until(run, tmp, [](const picture_t &p) { return p.width == 640; }, &shot, &bytes, 120000))
        << run.log();
    const std::string log = run.log();
    for (const auto &c : cases) {
        const std::string line = std::string("Window 'probe:ui/") + c.name + "' on_draw failed: ";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            count++;
        EXPECT_EQ(count, 1u) << c.name << "\n" << log;
    }
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_FALSE(std::filesystem::exists(ran));
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(test_read_file(tmp.file("config.json")).find("Mallory"), std::string::npos)
        << test_read_file(tmp.file("config.json"));
}

namespace {

// The client's state for the test (menu mode, build shape, inventory),
// written every tenth of a second, and shots every tenth of a second once the
// test writes "go" while it has not written "stop".
const char *const _state_lua =
    "local function exists(n) local f = io.open(n, 'r') if f then f:close() end return f ~= nil end\n"
    "local function state()\n"
    "  local lines = {'menu ' .. tostring(UI.isMenuMode()), 'shape ' .. tostring(Client.buildShape())}\n"
    "  for slot, s in pairs(Client.inventory() or {}) do\n"
    "    lines[#lines + 1] = 'slot ' .. slot .. ' ' .. tostring(s.item) .. ' ' .. tostring(s.count)\n"
    "  end\n"
    "  local f = io.open('state.tmp', 'w'); f:write(table.concat(lines, '\\n'), '\\nend\\n'); f:close()\n"
    "  os.rename('state.tmp', 'state.txt')\n"
    "end\n"
    "for i = 1, 100000 do\n"
    "  state()\n"
    "  if exists('go') and not exists('stop') then\n"
    "    local path = Screenshot.take()\n"
    "    local f = io.open('shots.txt', 'a'); f:write(path, '\\n'); f:close()\n"
    "  end\n"
    "  wait(0.1)\n"
    "end\n";

// Waits until the client's state holds every wanted line; false on timeout.
bool state_until(client_process_t &run, const temp_dir_t &tmp, const std::vector<std::string> &wanted,
                 int timeout_ms, std::string *last = nullptr)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
        run.drain();
        text = test_read_file(tmp.file("state.txt"));
        bool all = text.find("\nend\n") != std::string::npos;
        for (const std::string &w : wanted)
            all = all && ("\n" + text).find("\n" + w + "\n") != std::string::npos;
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (last)
        *last = text;
    return false;
}

// Pixels of the rectangle within tolerance of the colour.
size_t colour_count(const picture_t &p, int x0, int y0, int x1, int y1, const int rgb[3], int tolerance)
{
    size_t n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const uint8_t *c = p.at(x, y);
            n += std::abs(c[0] - rgb[0]) <= tolerance && std::abs(c[1] - rgb[1]) <= tolerance &&
                 std::abs(c[2] - rgb[2]) <= tolerance;
        }
    return n;
}

} // namespace

// In the world the heads-up display shows the hands along the bottom edge:
// the right hand selected, holding the five stones the server gave it, the
// left one empty with its placeholder icon. Only the slots are compared, with
// a tolerance for the world that shows faintly through their backgrounds.
// The same run then goes through the interface with the X server's keys and
// pointer: the chat's red answer to an unknown command and the console
// window's answer to 1+1.
TEST(UiWindowed, InTheWorldTheHeadsUpDisplayShowsTheHandsAndWhatTheyHold)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0", "--op=Ada", "--world.seed=7"}));
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    // The right hand gets its stones once the world shows; the camera looks
    // straight down at the ground.
    tmp.write("shots.lua", std::string("while not Client.isWorldReady() do wait(0.05) end\n"
                                       "Client.setGodMode(true)\n"
                                       "Client.setSlot('base:right_hand', {item = 'base:stone', count = 5})\n"
                                       "Camera.setLocked(true)\n"
                                       "Camera.setDirection({x = 0, y = -1, z = 0, pitch = -89.9, yaw = 0})\n") +
                               _state_lua);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, client_args(server.port, tmp, "")));
    ASSERT_TRUE(run.wait_log("World ready", 120000)) << run.log();
    // Shots once the client holds the stones.
    std::string held;
    ASSERT_TRUE(state_until(run, tmp, {"slot base:right_hand base:stone 5"}, 60000, &held)) << held;
    tmp.write("go", "");
    // The selected right hand's gold border; the left hand's edge is not.
    auto gold = [](const picture_t &p, int px, int py) {
        const uint8_t *c = p.at(px, py);
        return c[0] > 200 && c[1] > 170 && c[2] < 110;
    };
    auto hud = [&](const picture_t &p) {
        return p.width == 640 && p.height == 360 && gold(p, 268, 320) && gold(p, 292, 296) && !gold(p, 324, 320);
    };
    // The two slot squares inside their rounded, blended outer edge: pixels
    // more than 40 apart in a channel.
    const int y0 = 297, y1 = 342;
    auto slots_off = [&](const picture_t &a, const picture_t &b, size_t *compared) {
        size_t off = 0;
        for (int left : {267, 323})
            for (int y = y0; y < y1; y++)
                for (int x = left + 2; x < left + 48; x++) {
                    bool differs = false;
                    for (int c = 0; c < 3; c++)
                        differs = differs || std::abs((int)a.at(x, y)[c] - (int)b.at(x, y)[c]) > 40;
                    off += differs;
                    (*compared)++;
                }
        return off;
    };
    // Two shots in a row whose slots agree: the stones' icon is drawn some
    // frames after they reach the hand (a loaded machine was shot between).
    picture_t last;
    auto settled = [&](const picture_t &p) {
        size_t n = 0;
        const bool wanted = hud(p) && hud(last) && slots_off(p, last, &n) * 200 <= n;
        last = p;
        return wanted;
    };
    picture_t shot;
    std::string bytes;
    ASSERT_TRUE(shot_until(run, tmp, settled, &shot, &bytes, 120000)) << run.log();
    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/hud_hands_640x360.png";
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << bytes;
    picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    size_t compared = 0;
    const size_t off = slots_off(golden, shot, &compared);
    EXPECT_LE(off * 50, compared) << off << " of " << compared << " slot pixels differ";

    std::string state;
    std::filesystem::remove(tmp.file("stop"));
    ASSERT_TRUE(state_until(run, tmp, {"menu false", "slot base:right_hand base:stone 5"}, 60000, &state)) << state;

    // The chat box, opened with its key, answers a line naming no command
    // with a red row.
    auto shot_next = [&](const std::function<bool(const picture_t &)> &wanted, int timeout_ms) {
        // Only shots taken from now on.
        tmp.write("shots.txt", "");
        std::filesystem::remove(tmp.file("stop"));
        return shot_until(run, tmp, wanted, &shot, &bytes, timeout_ms);
    };
    ASSERT_TRUE(x_pointer_key(x.display, "t"));
    ASSERT_TRUE(state_until(run, tmp, {"menu true"}, 30000, &state)) << state;
    ASSERT_TRUE(shot_next([](const picture_t &) { return true; }, 30000)) << run.log();
    ASSERT_TRUE(x_pointer_type(x.display, "/nosuchcommand"));
    ASSERT_TRUE(shot_next([](const picture_t &) { return true; }, 30000)) << run.log();
    // Held over a drawn frame, so that the text field sees it down.
    ASSERT_TRUE(x_pointer_key_state(x.display, "Return", true));
    ASSERT_TRUE(shot_next([](const picture_t &) { return true; }, 30000)) << run.log();
    ASSERT_TRUE(x_pointer_key_state(x.display, "Return", false));
    // The name goes to the server's commands, which answer with an error.
    ASSERT_TRUE(run.wait_log("[Chat] [SYSTEM] Unknown command.", 30000)) << run.log();
    // Red text in the box: its row fades after ten idle seconds, so the
    // shots taken since the key went down count too.
    auto red_row = [&](const picture_t &p) {
        size_t n = 0;
        for (int y = 82; y < 312; y++)
            for (int x0 = 8; x0 < 468; x0++) {
                const uint8_t *c = p.at(x0, y);
                n += c[0] > 200 && c[1] > 70 && c[1] < 140 && c[2] > 70 && c[2] < 140;
            }
        return n >= 40;
    };
    std::filesystem::remove(tmp.file("stop"));
    ASSERT_TRUE(shot_until(run, tmp, red_row, &shot, &bytes, 30000)) << run.log();

    // The console window, opened with its key, answers 1+1.
    ASSERT_TRUE(state_until(run, tmp, {"menu false"}, 30000, &state)) << state;
    ASSERT_TRUE(x_pointer_key(x.display, "F1"));
    ASSERT_TRUE(state_until(run, tmp, {"menu true"}, 30000, &state)) << state;
    // Typed once the window has drawn and taken the keyboard.
    auto console_open = [](const picture_t &p) { return p.at(300, 150)[0] < 60 && p.at(300, 150)[1] < 60; };
    ASSERT_TRUE(shot_next(console_open, 30000)) << run.log();
    ASSERT_TRUE(shot_next([](const picture_t &) { return true; }, 30000)) << run.log();
    ASSERT_TRUE(x_pointer_type(x.display, "1"));
    ASSERT_TRUE(x_pointer_key(x.display, "KP_Add"));
    ASSERT_TRUE(x_pointer_type(x.display, "1"));
    ASSERT_TRUE(x_pointer_key_state(x.display, "Return", true));
    ASSERT_TRUE(shot_next([](const picture_t &) { return true; }, 30000)) << run.log();
    ASSERT_TRUE(x_pointer_key_state(x.display, "Return", false));
    // The echo's blue and the answer's ink at the bottom of its log.
    auto answered = [](const picture_t &p) {
        static const int echo_rgb[3] = {0x8f, 0xb8, 0xe0};
        return colour_count(p, 14, 258, 120, 282, echo_rgb, 16) >= 20 && p.at(300, 150)[0] < 60;
    };
    ASSERT_TRUE(shot_next(answered, 30000)) << run.log();
    {
        const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/console_answer_640x360.png";
        if (getenv("MAPLORN_UPDATE_GOLDEN"))
            std::ofstream(path, std::ios::binary) << bytes;
        picture_t golden;
        ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
        // The two lines only: "> 1+1" and "2".
        size_t off = 0, compared = 0;
        for (int y = 258; y < 306; y++)
            for (int x0 = 14; x0 < 120; x0++) {
                bool differs = false;
                for (int c = 0; c < 3; c++)
                    differs = differs || std::abs((int)golden.at(x0, y)[c] - (int)shot.at(x0, y)[c]) > 40;
                off += differs;
                compared++;
            }
        EXPECT_LE(off * 50, compared) << off << " of " << compared << " console pixels differ";
    }
    // Its close button.
    ASSERT_TRUE(x_pointer_click(x.display, 611, 54));
    ASSERT_TRUE(state_until(run, tmp, {"menu false"}, 30000, &state)) << state;

    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
}
