// The look-at window in the real windowed maplorn on its own Xvfb screen with
// lavapipe, against a real server on loopback: a script builds a stone floor
// through the server, aims the locked camera down at one of its cells through
// the Camera table, waits for the server's readout of that cell and takes a
// shot. The tooltip's box must show at the top of the screen, and its row
// without live numbers (shape and face) must match the reviewed golden
// picture; the name (decorated by the cell's statuses once the readout is
// in), the numbers and the world behind take no part.
#include <gtest/gtest.h>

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

namespace {

using lookat_picture_t = test_picture_t;

bool lookat_text_pixel(const uint8_t *p)
{
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
}

// The box's left edge: the tooltip is anchored at the top centre and sized to
// its widest row, so the edge moves with the live numbers. Row 14 is inside
// its top padding; the box darkens the stone floor behind it. -1 when no box.
int lookat_box_left(const lookat_picture_t &p)
{
    auto dark = [&](int x) {
        const uint8_t *c = p.at(x, 14);
        return c[0] < 100 && c[1] < 100 && c[2] < 100;
    };
    if (!dark(p.width / 2))
        return -1;
    int x = p.width / 2;
    while (x > 0 && dark(x - 1))
        x--;
    return x;
}

// The row of the shape and the face ("Full block  Top (Y)"), which holds no
// live number: 18 pixel rows from y 46, 170 columns from the box's edge.
const int kLookatFaceY0 = 46, kLookatFaceY1 = 64, kLookatFaceWidth = 170;

const char *const k_lookat_script =
    "local function note(kind, value)\n"
    "  local f = io.open('result.txt', 'a')\n"
    "  f:write(kind, '\\t', (tostring(value):gsub('\\n', ' | ')), '\\n'); f:close()\n"
    "end\n"
    "local function until_true(fn, seconds)\n"
    "  local t0 = now()\n"
    "  while not fn() do\n"
    "    if now() - t0 > seconds then note('timeout', debug.traceback()); quit(); return false end\n"
    "    wait(0.05)\n"
    "  end\n"
    "  return true\n"
    "end\n"
    "local function rpc(code)\n"
    "  local ok, text = __server_rpc(code)\n"
    "  if not ok then note('rpc', text) end\n"
    "  return ok, text\n"
    "end\n"
    "local function at(x, y, z) return '{' .. x .. ',' .. y .. ',' .. z .. '}' end\n"
    "until_true(function() return Client.isWorldReady() and Camera.position() ~= nil end, 180)\n"
    "local x, y, z = 9, 89, 15\n"
    "rpc('freeze(false) local d = Worlds.current():dim() ' ..\n"
    "    'd:fillBlock(' .. at(x - 3, y - 2, z - 3) .. ', ' .. at(x + 3, y, z + 3) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
    "    'd:fillBlock(' .. at(x - 3, y + 1, z - 3) .. ', ' .. at(x + 3, y + 8, z + 3) .. \", 'base:air', nil, true)\")\n"
    "until_true(function() local c = Client.cellAt{x = x, y = y, z = z}\n"
    "  return c and c.id == 'base:stone' end, 60)\n"
    "rpc('Worlds.current():setTime(6000)')\n"
    // The first frames of a session may place the camera at the player's
    // spawn again: aim until the camera stays where it was put.
    "Camera.setLocked(true)\n"
    "until_true(function()\n"
    "  Camera.setPosition{x = x + 0.5, y = y + 3.5, z = z + 0.5}\n"
    "  Camera.setDirection{yaw = 0, pitch = -89}\n"
    "  wait(0.5)\n"
    "  local p = Camera.position()\n"
    "  return p and math.abs(p.x - x - 0.5) < 0.01 and math.abs(p.y - y - 3.5) < 0.01 end, 60)\n"
    // The floor's chunk meshed again: five fresh frames over 3 s with no
    // mesh job in flight (on a loaded machine the old terrain can show for
    // many frames after the edit reached the world copy).
    "local calm, since, seen = 0, nil, -1\n"
    "until_true(function() local m = Client.memory().renderer\n"
    "  if not m or m.frame == seen then return false end\n"
    "  seen = m.frame\n"
    "  if m.jobs_in_flight == 0 then calm = calm + 1; since = since or now()\n"
    "  else calm, since = 0, nil end\n"
    "  return calm >= 5 and now() - since >= 3 end, 120)\n"
    "note('shot', Screenshot.take())\n"
    "quit()\n";

} // namespace

TEST(LookatWindowed, AimingAtAFloorCellShowsItsTooltip)
{
    xvfb_display_t display;
    ASSERT_TRUE(display.start(712, 400));
    temp_dir_t server_dir;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(server_dir, {"--world.seed=5", "--op=Player", "--server.spawn-pregen-radius=1"}));
    // Noon under a clear sky: rain or a night would change what the box darkens.
    ASSERT_TRUE(server.sky_hold("Worlds.current():setTime(6000)")) << server.output();
    temp_dir_t tmp;
    tmp.write("look.lua", k_lookat_script);
    client_process_t run;
    run.env = display.client_env();
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--graphics.shadow-quality=0", "--graphics.bloom=0", "--graphics.clouds=0",
                                "--graphics.volumetric=0", "--graphics.lod-distance=0",
                                "--graphics.render-distance=1", "--graphics.placement-ghost=false",
                                "--graphics.selection-outline=false",
                                "--connect=127.0.0.1:" + std::to_string(server.port),
                                "--exec=" + tmp.file("look.lua")}));
    ASSERT_TRUE(run.finish(300000)) << run.log();
    const std::string results = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.find("timeout"), std::string::npos) << results << run.log();
    ASSERT_EQ(results.find("rpc"), std::string::npos) << results;
    const size_t at = results.find("shot\t");
    ASSERT_NE(at, std::string::npos) << results;
    const std::string bytes = test_read_file(tmp.file(results.substr(at + 5, results.find('\n', at) - at - 5)));
    lookat_picture_t shot;
    ASSERT_TRUE(test_picture_load(bytes, &shot));
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 360);

    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/lookat_stone_640x360.png";
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << bytes;
    lookat_picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    const int left = lookat_box_left(shot), golden_left = lookat_box_left(golden);
    ASSERT_GT(left, 0) << "no tooltip box at the top of the screen; the shot: "
                       << test_picture_keep("lookat_stone.png", bytes);
    ASSERT_GT(golden_left, 0);
    size_t text = 0, differ = 0;
    for (int y = kLookatFaceY0; y < kLookatFaceY1; y++)
        for (int dx = 0; dx < kLookatFaceWidth; dx++) {
            const bool want = lookat_text_pixel(golden.at(golden_left + dx, y));
            text += want;
            differ += want != lookat_text_pixel(shot.at(left + dx, y));
        }
    EXPECT_GT(text, 100u) << "the golden's face row holds no text";
    EXPECT_LE(differ, text / 50) << "the face row differs from the golden; the shot: "
                                 << test_picture_keep("lookat_stone.png", bytes);
}
