// The item browser and item information windows in the real windowed maplorn
// on its own Xvfb screen with lavapipe, connected to a real server on
// loopback: the browser lists the server's items, and a middle click on an
// item's slot opens that item's information window. Each window's area is
// compared with a reviewed golden picture within a tolerance. In the same
// run the character window's hands take a stack dragged with the pointer
// (the server's inventory says where it went), a slot under the resting
// pointer shows its tooltip (golden), a refused placement's notice shows
// in the error colour, and the held middle button opens the shape picker,
// whose highlight follows the captured mouse's steps (golden) and whose
// release takes the shape, twice over; last, a carried stack's right click
// over the world throws one item, which the server takes from the hand.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <cstdio>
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

// The bound of a step that waits on the client's frames, in seconds. On
// lavapipe with the machine loaded a single frame has taken half a minute
// (the main thread waits in the present for the rasteriser), and windows,
// scripts and shots all move a frame at a time; a pass still returns as soon
// as its event shows.
const int _frames_bound_s = 300;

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
// until "stop", listing the paths (however long a loaded machine takes: a
// bounded count of turns ran out before the last steps once). The windows' panels let the world show
// through: the camera looks straight up into the held noon sky behind them.
// Once the test writes "character" the browser and information windows give
// way to the character window; "refuse" asks to lay a layer of dirt, which
// the player does not hold, in the cell of the eye; "nochar" closes the
// character window; "drop" brings the camera back to the player's eye, where
// a thrown item starts, and opens the character window again. Each turn
// writes the build shape and the menu mode.
const char *const _item_windowed_lua = "while not io.open('go') do wait(0.05) end\n"
                                       "local eye = Camera.position()\n"
                                       "Camera.setLocked(true)\n"
                                       "Camera.setPosition{x = 0.5, y = 2000, z = 0.5}\n"
                                       "Camera.setDirection{yaw = 0, pitch = 90}\n"
                                       "UI.openWindow('base:ui/item_browser_window')\n"
                                       "local done = {}\n"
                                       "local function step(name)\n"
                                       "  if done[name] or not io.open(name) then return false end\n"
                                       "  done[name] = true\n"
                                       "  return true\n"
                                       "end\n"
                                       "while not io.open('stop') do\n"
                                       "  if step('character') then\n"
                                       "    UI.closeWindow('base:ui/item_info')\n"
                                       "    UI.closeWindow('base:ui/item_browser_window')\n"
                                       "    UI.openWindow('base:ui/character')\n"
                                       "  end\n"
                                       "  if step('refuse') then\n"
                                       "    Client.placeBlock{x = math.floor(eye.x), y = math.floor(eye.y),\n"
                                       "                      z = math.floor(eye.z), block = 'base:dirt', layer = 1}\n"
                                       "  end\n"
                                       "  if step('nochar') then UI.closeWindow('base:ui/character') end\n"
                                       "  if step('drop') then\n"
                                       "    Camera.setPosition{x = eye.x, y = eye.y, z = eye.z}\n"
                                       "    UI.openWindow('base:ui/character')\n"
                                       "  end\n"
                                       "  local g = io.open('state.txt', 'w')\n"
                                       "  g:write('shape ', Client.buildShape(), ' menu ',\n"
                                       "          tostring(UI.isMenuMode()), '\\n')\n"
                                       "  g:close()\n"
                                       "  local path = Screenshot.take()\n"
                                       "  local f = io.open('shots.txt', 'a'); f:write(path, '\\n'); f:close()\n"
                                       "  wait(0.2)\n"
                                       "end\n";

class ItemWindowed : public ::testing::Test {
protected:
    temp_dir_t tmp;
    client_process_t run;
    temp_dir_t server_tmp;
    net_test_server_t server;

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
    // Waits until a shot taken from now on satisfies wanted.
    template <typename F> bool shot_until(F wanted)
    {
        size_t seen = shots().size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            const std::vector<std::string> paths = shots();
            for (; seen < paths.size(); seen++) {
                item_picture_t shot;
                if (test_picture_load(test_read_file(tmp.file(paths[seen])), &shot) && shot.width == 640 &&
                    shot.height == 360 && wanted(shot))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits until the client's log holds needle count times.
    bool log_count_until(const std::string &needle, size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            const std::string log = run.log();
            size_t n = 0;
            for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
                n++;
            if (n >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The client's whole state line once it satisfies wanted, or "".
    template <typename F> std::string state_until(F wanted)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            const std::string text = test_read_file(tmp.file("state.txt"));
            const size_t end = text.find('\n');
            if (end != std::string::npos && wanted(text.substr(0, end)))
                return text.substr(0, end);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    // Two more shots listed: a frame was drawn after whatever came before.
    bool frames_pass()
    {
        const size_t want = shots().size() + 2;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while (shots().size() < want && std::chrono::steady_clock::now() < until) {
            run.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return shots().size() >= want;
    }
    // What the server's console prints for the Lua expressions, tab
    // separated, or "" when it says nothing within half a minute (its
    // sanitized console on a loaded machine).
    std::string server_answer(const std::string &expr)
    {
        static int asked = 0;
        const std::string name = "@item" + std::to_string(++asked), tag = name + "\t";
        if (!server.console_line("print('" + name + "', " + expr + ")"))
            return "";
        for (int i = 0; i < 1500; i++) {
            const std::string out = server.output();
            const size_t at = out.find(tag);
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end != std::string::npos)
                return out.substr(at + tag.size(), end - at - tag.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    // Waits until the server's console prints want for the Lua expressions.
    bool server_says(const std::string &expr, const std::string &want)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
        while (std::chrono::steady_clock::now() < until)
            if (server_answer(expr) == want)
                return true;
        return false;
    }
    // A grey stone icon at the slot centred on (x, y): the sky and the empty
    // slot's dark face are both bluer or darker.
    static bool stone_at(const item_picture_t &p, int x, int y)
    {
        size_t grey = 0;
        for (int dy = -10; dy <= 0; dy++)
            for (int dx = -14; dx <= 4; dx++) {
                const uint8_t *c = p.at(x + dx, y + dy);
                grey += c[0] > 90 && std::abs(c[0] - c[2]) < 14 && std::abs(c[1] - c[2]) < 14;
            }
        return grey >= 60;
    }
    // The tooltip's dark panel where the sky would be.
    static bool tooltip_shown(const item_picture_t &p)
    {
        const uint8_t *c = p.at(480, 230);
        return c[0] < 70 && c[1] < 70 && c[2] < 80;
    }
    // Pixels of the theme's error colour, #ff6b5e, in the rectangle.
    static size_t error_ink(const item_picture_t &p, item_rect_t r)
    {
        size_t n = 0;
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++) {
                const uint8_t *c = p.at(x, y);
                n += c[0] > 215 && c[1] > 67 && c[1] < 147 && c[2] > 54 && c[2] < 134;
            }
        return n;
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

TEST_F(ItemWindowed, BrowserInformationThenTheHandsTooltipNoticePickerAndThrow)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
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
    ASSERT_TRUE(run.wait_log("World ready", _frames_bound_s * 1000)) << run.log() << server.log();

    tmp.write("go", "");
    ASSERT_TRUE(run.wait_log("Window 'base:ui/item_browser_window' opened", _frames_bound_s * 1000))
        << run.log() << server.log();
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
    ASSERT_TRUE(run.wait_log("Window 'base:ui/item_info' opened", _frames_bound_s * 1000)) << run.log();
    ASSERT_TRUE(x_pointer_click_button(x.display, 630, 350, 0));
    item_picture_t info;
    ASSERT_TRUE(shot_settled(shots().size(), info_area, &bytes, &info)) << run.log();
    compare("item_info_640x360.png", bytes, info, info_area);

    // The character window with ten stones in the right hand, its first
    // slot; the left hand's slot is the second.
    ASSERT_TRUE(
        server.console_line("Players.get('Ada'):setSlot('base:right_hand', {item = 'base:stone', count = 10})"));
    tmp.write("character", "");
    ASSERT_TRUE(run.wait_log("Window 'base:ui/character' opened", _frames_bound_s * 1000)) << run.log();
    const int right_x = 542, left_x = 598, hands_y = 70;
    const item_rect_t hands_area{516, 44, 624, 96};
    item_picture_t character;
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return stone_at(p, right_x, hands_y); }))
        << run.log() << server.output() << server.log();
    ASSERT_TRUE(shot_settled(shots().size(), hands_area, &bytes, &character)) << run.log();
    ASSERT_TRUE(stone_at(character, right_x, hands_y));
    ASSERT_FALSE(stone_at(character, left_x, hands_y));

    // A drag with the primary button from the right hand to the left, each
    // step seen by a drawn frame: the server moves the stack.
    ASSERT_TRUE(x_pointer_move(x.display, right_x, hands_y));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_button(x.display, right_x, hands_y, 1, true));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_move(x.display, (right_x + left_x) / 2, hands_y + 2));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_move(x.display, left_x, hands_y));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_button(x.display, left_x, hands_y, 1, false));
    EXPECT_TRUE(server_says("(Players.get('Ada'):inventory()['base:left_hand'] or {}).count, "
                            "(Players.get('Ada'):inventory()['base:right_hand'] or {}).count",
                            "10\tnil"))
        << server.output();

    // The pointer rests on the left hand's stones: their tooltip, without
    // its last line, the temperature of wherever the player stands.
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return stone_at(p, left_x, hands_y) && tooltip_shown(p); }))
        << run.log();
    const item_rect_t tooltip_area{380, 74, 580, 302};
    item_picture_t tooltip;
    ASSERT_TRUE(shot_settled(shots().size(), tooltip_area, &bytes, &tooltip)) << run.log();
    ASSERT_TRUE(tooltip_shown(tooltip));
    compare("item_tooltip_640x360.png", bytes, tooltip, tooltip_area);

    // A layer of dirt, which no hand holds: the server refuses it and the
    // heads-up display shows its notice in the error colour above the hands.
    tmp.write("refuse", "");
    ASSERT_TRUE(run.wait_log("The server refused our use/placement: base:actions.fail.not_enough",
                             _frames_bound_s * 1000))
        << run.log();
    const item_rect_t notice_area{160, 236, 480, 276};
    EXPECT_TRUE(shot_until([&](const item_picture_t &p) { return error_ink(p, notice_area) >= 40; })) << run.log();

    // The shape picker on the held middle button, out of menu mode. The
    // captured mouse moves the picker's own pointer by relative steps from
    // the centre; releasing over an entry takes its shape. Twice, the second
    // time from the shape the first one took.
    tmp.write("nochar", "");
    ASSERT_NE(state_until([](const std::string &line) { return line == "shape 0 menu false"; }), "")
        << test_read_file(tmp.file("state.txt"));
    // The notice shows for two seconds, under where the picker opens: a fast
    // machine reached the picker's shot while it still showed. Gone once no
    // error ink is left and two shots in a row agree there (a fade changes
    // every shot).
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return error_ink(p, notice_area) == 0; })) << run.log();
    item_picture_t faded;
    ASSERT_TRUE(shot_settled(shots().size(), notice_area, &bytes, &faded)) << run.log();
    auto picker_open = [](const item_picture_t &p) {
        const uint8_t *c = p.at(230, 250); // the lower left sector's dark face
        return c[0] < 90 && c[1] < 90 && c[2] < 100;
    };
    auto lit = [](const item_picture_t &p, int x, int y) {
        const uint8_t *c = p.at(x, y);
        return c[2] > 180 && c[0] < 130 && c[1] > 120;
    };
    const int pane_x = 440, stairs_x = 200, upper_y = 190;
    const item_rect_t picker_area{165, 28, 475, 290};
    ASSERT_TRUE(x_pointer_button_state(x.display, 2, true));
    ASSERT_TRUE(shot_until(picker_open)) << run.log();
    ASSERT_TRUE(x_pointer_move_by(x.display, 60, -30));
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return lit(p, pane_x, upper_y); })) << run.log();
    item_picture_t picker;
    ASSERT_TRUE(shot_settled(shots().size(), picker_area, &bytes, &picker)) << run.log();
    EXPECT_FALSE(lit(picker, stairs_x, upper_y));
    compare("shape_picker_640x360.png", bytes, picker, picker_area);
    ASSERT_TRUE(x_pointer_button_state(x.display, 2, false));
    auto shaped = [](const std::string &line) {
        return line.rfind("shape ", 0) == 0 && line.rfind("shape 0 ", 0) != 0;
    };
    const std::string first = state_until(shaped);
    ASSERT_NE(first, "") << test_read_file(tmp.file("state.txt"));
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return !picker_open(p); })) << run.log();

    ASSERT_TRUE(x_pointer_button_state(x.display, 2, true));
    ASSERT_TRUE(shot_until(picker_open)) << run.log();
    ASSERT_TRUE(x_pointer_move_by(x.display, -60, -30));
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return lit(p, stairs_x, upper_y); })) << run.log();
    ASSERT_TRUE(x_pointer_button_state(x.display, 2, false));
    const std::string second = state_until([&](const std::string &line) {
        return shaped(line) && line != first;
    });
    EXPECT_NE(second, "") << first << " / " << test_read_file(tmp.file("state.txt"));

    // A click on the left hand's stones carries them; a right click over the
    // world throws one, which the server takes from the hand. The player
    // stands in a well of stone, whatever the world put over its head.
    int32_t feet[3];
    const std::string at = server_answer("math.floor(Players.get('Ada').pos.x), "
                                         "math.floor(Players.get('Ada').pos.y), math.floor(Players.get('Ada').pos.z)");
    ASSERT_EQ(sscanf(at.c_str(), "%d\t%d\t%d", &feet[0], &feet[1], &feet[2]), 3) << at << server.output();
    ASSERT_TRUE(server.ground_build(feet)) << server.output();
    tmp.write("drop", "");
    ASSERT_TRUE(log_count_until("Window 'base:ui/character' opened", 2)) << run.log();
    ASSERT_TRUE(shot_until([&](const item_picture_t &p) { return stone_at(p, left_x, hands_y); })) << run.log();
    ASSERT_TRUE(x_pointer_move(x.display, left_x, hands_y));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_button(x.display, left_x, hands_y, 1, true));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_button(x.display, left_x, hands_y, 1, false));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_move(x.display, 560, 220));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_button(x.display, 560, 220, 3, true));
    ASSERT_TRUE(frames_pass());
    ASSERT_TRUE(x_pointer_button(x.display, 560, 220, 3, false));
    EXPECT_TRUE(server_says("(Players.get('Ada'):inventory()['base:left_hand'] or {}).count", "9"))
        << server.output() << run.log() << server.log();

    tmp.write("stop", "");
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(_frames_bound_s * 1000)) << run.log();
    EXPECT_EQ(run.code, 0) << run.out;
}
