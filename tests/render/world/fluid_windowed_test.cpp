// The scene target end to end: the real server (fixed seed, clear weather,
// the clock held) and the real maplorn on its own Xvfb screen with lavapipe at
// 640 x 360, four samples, bloom, liquid refraction and reflections on, under
// the Khronos validation layer. A script pours a pool on a stone floor, looks
// across it, waits for the world to settle and takes a shot; the run must
// report no validation error and no failed target, and the shot must show a
// lit world. The ripples follow the real-time clock, so the shot is looked
// at, not compared with a golden.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

const char *const k_script =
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
    "local function settle()\n"
    "  until_true(function() return Client.isWorldReady() end, 180)\n"
    // Calm counts frames the renderer measured, each once: on a loaded
    // machine polls outrun frames, and a copy taken before an edit reached
    // the mesher would pass for calm. It lasts past the remesh that drops a
    // liquid's settling motion, 2.5 s after it was meshed.
    "  local calm, since, seen = 0, nil, -1\n"
    "  until_true(function()\n"
    "    local m = Client.memory().renderer\n"
    "    if not m or m.frame == seen then return false end\n"
    "    seen = m.frame\n"
    "    if m.jobs_in_flight == 0 and m.slots >= 27 then\n"
    "      calm = calm + 1; since = since or now()\n"
    "    else calm, since = 0, nil end\n"
    "    return calm >= 5 and now() - since >= 3\n"
    "  end, 240)\n"
    "end\n"
    "until_true(function() return Camera.position() ~= nil end, 90)\n"
    "local x, y, z = 9, 89, 15\n"
    "Camera.setLocked(true)\n"
    "Camera.setPosition{x = x + 4.5, y = y + 4, z = z + 0.5}\n"
    "Camera.setDirection{yaw = 90, pitch = -15}\n"
    "settle()\n"
    // A stone basin with air above it, then the water, with the simulation
    // running only while the edits land.
    "rpc('freeze(false) local d = Worlds.current():dim() ' ..\n"
    "    'd:fillBlock(' .. at(x + 10, y - 3, z - 5) .. ', ' .. at(x + 32, y, z + 5) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
    "    'd:fillBlock(' .. at(x + 10, y + 1, z - 5) .. ', ' .. at(x + 32, y + 12, z + 5) .. \", 'base:air', nil, true) \" ..\n"
    "    'd:fillBlock(' .. at(x + 11, y - 2, z - 4) .. ', ' .. at(x + 31, y, z + 4) .. \", 'base:water', nil, true)\")\n"
    "until_true(function() local c = Client.cellAt{x = x + 20, y = y, z = z}\n"
    "  return c and c.id == 'base:water' end, 60)\n"
    "rpc('Worlds.current():setTime(5000) freeze(true)')\n"
    "settle()\n"
    "note('shot', Screenshot.take(true))\n"
    // Reflections off still draws the liquid's depth; the run goes on cleanly.
    "Config.set('graphics.fluid_reflections', 0)\n"
    "wait(0.5)\n"
    "quit()\n";

TEST(FluidPictures, PoolAtFourSamplesRunsCleanUnderValidation)
{
    xvfb_display_t display;
    ASSERT_TRUE(display.start(712, 400));
    temp_dir_t server_dir;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(server_dir, {"--world.seed=5", "--op=Player", "--server.spawn-pregen-radius=1"}));
    ASSERT_TRUE(server.sky_hold("Worlds.current():setTime(5000) freeze(true)")) << server.output();

    temp_dir_t tmp;
    tmp.write("shot.lua", k_script);
    tmp.write("vk_layer_settings.txt", "khronos_validation.report_flags = error\n"
                                       "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                       "khronos_validation.log_filename = " +
                                           tmp.file("layer.log") + "\n");
    client_process_t run;
    run.env = display.client_env();
    run.env.push_back("VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation");
    run.env.push_back("VK_LAYER_SETTINGS_PATH=" + tmp.path());
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=4",
                                "--graphics.shadow-quality=0", "--graphics.bloom=2", "--graphics.clouds=0",
                                "--graphics.volumetric=0", "--graphics.fluid-refraction=1",
                                "--graphics.fluid-reflections=1", "--graphics.lod-distance=0",
                                "--graphics.render-distance=1", "--graphics.placement-ghost=false",
                                "--graphics.selection-outline=false",
                                "--connect=127.0.0.1:" + std::to_string(server.port),
                                "--exec=" + tmp.file("shot.lua")}));
    ASSERT_TRUE(run.finish(420000)) << run.log();
    std::string log = run.log();
    std::string results = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.find("timeout"), std::string::npos) << results << log;
    EXPECT_EQ(count_of(log, "Unknown option"), 0u) << log;
    EXPECT_EQ(count_of(log, "MSAA enabled at 4x"), 1u) << log;
    EXPECT_EQ(count_of(log, "World session started (spawn "), 1u) << log;
    EXPECT_EQ(count_of(log, "Bloom unavailable"), 0u) << log;
    EXPECT_EQ(count_of(log, "Failed to build"), 0u) << log;
    std::string layer = test_read_file(tmp.file("layer.log"));
    EXPECT_EQ(layer.find("Validation Error"), std::string::npos) << layer;

    size_t at = results.find("shot\t");
    ASSERT_NE(at, std::string::npos) << results;
    std::string shot = results.substr(at + 5, results.find('\n', at) - at - 5);
    std::string bytes = test_read_file(tmp.file(shot));
    int w = 0, h = 0, n = 0;
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &w, &h, &n, 3);
    ASSERT_NE(pixels, nullptr) << shot;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    double sum = 0;
    for (int i = 0; i < w * h * 3; i++)
        sum += pixels[i];
    stbi_image_free(pixels);
    // A composited frame of a lit morning, not a black or cleared one.
    EXPECT_GT(sum / (w * h * 3), 40.0);
    if (getenv("MAPLORN_KEEP_SHOT"))
        std::filesystem::copy_file(tmp.file(shot), getenv("MAPLORN_KEEP_SHOT"),
                                   std::filesystem::copy_options::overwrite_existing);
}

} // namespace
