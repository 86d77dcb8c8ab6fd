// Sun shafts end to end: one real server whose overworld has a hazy medium
// (the clock held at a morning sun, clear weather) and the real maplorn on
// its own Xvfb screen with lavapipe at 640 x 360, sun shadows at quality 1.
// The same view towards the sun is taken with shafts off, then at quality 1
// (the setting is read every frame, so one client run takes both):
// the shafts brighten the air around the sun and leave the far side of the
// picture nearly as it was, and the quality-1 shot matches its reviewed
// golden by image statistics (mean colour and the share of glowing pixels).
// MAPLORN_UPDATE_GOLDEN=1 writes the shot as the new golden, for review.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <chrono>
#include <cstdio>
#include <cmath>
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

struct image_t {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    // Mean of r + g + b over a rectangle.
    double mean(int x0, int y0, int x1, int y1) const
    {
        double s = 0.0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                const uint8_t *p = &rgb[3 * ((size_t)y * width + x)];
                s += p[0] + p[1] + p[2];
            }
        return s / (double)((x1 - x0) * (y1 - y0));
    }
};

bool image_load(const std::string &path, image_t *out)
{
    std::string bytes = test_read_file(path);
    int w = 0, h = 0, n = 0;
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &w, &h, &n, 3);
    if (!pixels)
        return false;
    out->width = w, out->height = h;
    out->rgb.assign(pixels, pixels + (size_t)w * h * 3);
    stbi_image_free(pixels);
    return true;
}

// Pixels whose r + g + b the shafts raised by more than 24 over the plain shot.
double glow_share(const image_t &shafts, const image_t &plain)
{
    size_t n = 0;
    for (size_t i = 0; i < shafts.rgb.size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; c++)
            d += (int)shafts.rgb[i + c] - (int)plain.rgb[i + c];
        n += d > 24 ? 1 : 0;
    }
    return (double)n / (double)(shafts.width * shafts.height);
}

// The camera locked at the spawn looking at the morning sun (east, a little
// south, 29 degrees up) from 10 degrees above the horizon, the world settled,
// the medium given time to fade in, then a shot with shafts off; the shafts
// turned on, a shot once they drew in fresh frames.
const char *const _shafts_script =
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
    "until_true(function() return Camera.position() ~= nil end, 90)\n"
    "Camera.setLocked(true)\n"
    "Camera.setPosition{x = 9.5, y = 96, z = 15.5}\n"
    "Camera.setDirection{yaw = 106, pitch = 10}\n"
    "until_true(function() return Client.isWorldReady() end, 180)\n"
    // Calm counts frames the renderer measured, each once: on a loaded
    // machine polls outrun frames.
    "local calm, since, seen = 0, nil, -1\n"
    "until_true(function()\n"
    "  local m = Client.memory().renderer\n"
    "  if not m or m.frame == seen then return false end\n"
    "  seen = m.frame\n"
    "  if m.jobs_in_flight == 0 and m.slots >= 27 then\n"
    "    calm = calm + 1; since = since or now()\n"
    "  else calm, since = 0, nil end\n"
    "  return calm >= 5 and now() - since >= 3\n"
    "end, 240)\n"
    // The medium fades in from the session start at the weather's slow rate
    // (1.2 times the clear-weather factor of about 1.004).
    "until_true(function() return Sky.weather().volumetric.density > 1.19 end, 400)\n"
    "note('active0', Sky.weather().volumetric.active)\n"
    "note('shot0', Screenshot.take(true))\n"
    "Config.set('graphics.volumetric', 1)\n"
    "local from = Client.memory().renderer.frame\n"
    "until_true(function()\n"
    "  return Sky.weather().volumetric.active and Client.memory().renderer.frame >= from + 3\n"
    "end, 120)\n"
    "note('active1', Sky.weather().volumetric.active)\n"
    "note('shot1', Screenshot.take(true))\n"
    "quit()\n";

class SunShaftPictures : public testing::Test {
protected:
    static temp_dir_t *server_dir;
    static net_test_server_t *server;
    static xvfb_display_t *display;
    static temp_dir_t *client_dir;

    static void SetUpTestSuite()
    {
        display = new xvfb_display_t();
        ASSERT_TRUE(display->start(712, 400));
        server_dir = new temp_dir_t();
        client_dir = new temp_dir_t();
        // The shipped overworld with a hazy medium.
        const std::string assets = server_dir->file("assets");
        std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                              std::filesystem::copy_options::recursive);
        const std::string dim = assets + "/base/world/dimensions/overworld.json";
        std::string text = test_read_file(dim);
        const size_t at = text.find("\"ambience\": {");
        ASSERT_NE(at, std::string::npos);
        text.insert(at + 13, "\n    \"volumetric\": {\"color\": [1.0, 0.93, 0.8], \"density\": 1.2, "
                             "\"anisotropy\": 0.8, \"distance\": 120, \"intensity\": 1.5},");
        server_dir->write("assets/base/world/dimensions/overworld.json", text);
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*server_dir, {"--assets-dir=" + assets, "--world.seed=5", "--op=Player",
                                                "--server.spawn-pregen-radius=1"}));
        ASSERT_TRUE(server->sky_hold("Worlds.current():setTime(2000) freeze(true)")) << server->output();
    }
    static void TearDownTestSuite()
    {
        if (server)
            server->stop();
        delete server;
        delete server_dir;
        delete client_dir;
        delete display;
        server = nullptr, server_dir = nullptr, client_dir = nullptr, display = nullptr;
    }

    // The plain shot and the shafts shot of one client run, their paths
    // (empty when missing); the run's log and notes.
    void shots(std::string *plain, std::string *shafts, std::string *log_out, std::string *notes_out)
    {
        const temp_dir_t &tmp = *client_dir;
        tmp.write("shot.lua", _shafts_script);
        client_process_t run;
        run.env = display->client_env();
        run.env.push_back("MAPLORN_TEST_FRAME_CLOCK_MS=100000");
        std::vector<std::string> args = {"--graphics.resolution=640x360",
                                         "--graphics.fullscreen=false",
                                         "--graphics.msaa=1",
                                         "--graphics.shadow-quality=1",
                                         "--graphics.bloom=0",
                                         "--graphics.clouds=0",
                                         "--graphics.volumetric=0",
                                         "--graphics.fluid-refraction=0",
                                         "--graphics.lod-distance=0",
                                         "--graphics.render-distance=1",
                                         "--graphics.placement-ghost=false",
                                         "--graphics.selection-outline=false",
                                         "--connect=127.0.0.1:" + std::to_string(server->port),
                                         "--exec=" + tmp.file("shot.lua")};
        const bool ended = run.start(tmp, args) && run.finish(420000);
        *log_out = run.log();
        if (!ended)
            return;
        *notes_out = test_read_file(tmp.file("result.txt"));
        if (notes_out->find("timeout\t") != std::string::npos)
            return;
        for (int quality : {0, 1}) {
            const std::string kind = "shot" + std::to_string(quality) + "\t";
            const size_t at = notes_out->find(kind);
            if (at == std::string::npos)
                continue;
            const size_t from = at + kind.size();
            const std::string name = notes_out->substr(from, notes_out->find('\n', from) - from);
            const std::string kept = tmp.file("shafts_" + std::to_string(quality) + ".png");
            std::filesystem::copy_file(tmp.file(name), kept, std::filesystem::copy_options::overwrite_existing);
            *(quality ? shafts : plain) = kept;
        }
    }
};

temp_dir_t *SunShaftPictures::server_dir = nullptr;
net_test_server_t *SunShaftPictures::server = nullptr;
xvfb_display_t *SunShaftPictures::display = nullptr;
temp_dir_t *SunShaftPictures::client_dir = nullptr;

TEST_F(SunShaftPictures, ShaftsGlowAroundTheSunAndMatchTheGolden)
{
    std::string log, notes, plain_path, shafts_path;
    shots(&plain_path, &shafts_path, &log, &notes);
    ASSERT_FALSE(plain_path.empty()) << notes << log;
    ASSERT_FALSE(shafts_path.empty()) << notes << log;
    // The sky view tells whether the shaft pass drew in the last frame.
    EXPECT_NE(notes.find("active0\tfalse"), std::string::npos) << notes;
    EXPECT_NE(notes.find("active1\ttrue"), std::string::npos) << notes;
    EXPECT_EQ(count_of(log, "Volumetric lighting unavailable"), 0u) << log;
    EXPECT_EQ(count_of(log, "Volumetric shader"), 0u) << log;
    image_t plain, shafts;
    ASSERT_TRUE(image_load(plain_path, &plain));
    ASSERT_TRUE(image_load(shafts_path, &shafts));
    ASSERT_EQ(shafts.width, 640);
    ASSERT_EQ(shafts.height, 360);

    // The sun stands about 19 degrees above the middle of the picture.
    const double near_sun = shafts.mean(280, 60, 360, 140) - plain.mean(280, 60, 360, 140);
    const double far_side = shafts.mean(0, 300, 80, 360) - plain.mean(0, 300, 80, 360);
    EXPECT_GT(near_sun, 20.0);
    EXPECT_LT(far_side, near_sun / 3.0);
    const double share = glow_share(shafts, plain);
    EXPECT_GT(share, 0.05);

    const std::string golden = std::string(MAPLORN_SOURCE_DIR) + "/tests/render/world/golden/sun_shafts_q1.png";
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::filesystem::copy_file(shafts_path, golden, std::filesystem::copy_options::overwrite_existing);
    image_t want;
    ASSERT_TRUE(image_load(golden, &want)) << golden;
    // Mean colour within 3 points per channel, and the glowing share (against
    // this run's plain shot) within 3 points of the golden's.
    for (int c = 0; c < 3; c++) {
        double a = 0.0, b = 0.0;
        for (size_t i = c; i < shafts.rgb.size(); i += 3)
            a += shafts.rgb[i], b += want.rgb[i];
        const double pixels = (double)(shafts.width * shafts.height);
        EXPECT_NEAR(a / pixels, b / pixels, 3.0) << "channel " << c << "; shot kept as " << shafts_path;
    }
    EXPECT_NEAR(share, glow_share(want, plain), 0.03) << "shot kept as " << shafts_path;
}

} // namespace
