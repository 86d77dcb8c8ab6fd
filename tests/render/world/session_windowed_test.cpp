// The first pictures of the world end to end: one real server (fixed seed,
// clear weather, the clock held) and the real maplorn, its renderer's clock
// held too, on its own Xvfb screen with lavapipe at 640 x 360, one sample,
// every later effect off. A script locks the camera, waits for the world to
// show and to settle, and takes a shot compared with a reviewed golden. Also:
// a sample-count switch rebuilds the session once, and a server without the
// sky shader is left. The views and the switch share one client run (each
// view keeps the others' edits out of its field of view); the lit pictures,
// which come after them, and the rain, which comes last, have runs of their own.
// MAPLORN_UPDATE_GOLDEN=1 writes the shots as the new goldens, for review.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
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

// Lines "kind<TAB>value" the client's script appended to result.txt.
std::multimap<std::string, std::string> results_of(const temp_dir_t &tmp)
{
    std::multimap<std::string, std::string> out;
    std::string text = test_read_file(tmp.file("result.txt"));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out.emplace(line.substr(0, tab), line.substr(tab + 1));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The script's helpers: notes, waiting for the session, locking the camera at
// an offset from the player's eye, waiting until nothing is left to mesh.
const char *const _script_head =
    "local function note(kind, value)\n"
    "  local f = io.open('result.txt', 'a')\n"
    "  f:write(kind, '\\t', (tostring(value):gsub('\\n', ' | ')), '\\n'); f:close()\n"
    "end\n"

    "local function until_true(fn, seconds)\n"
    "  local t0 = now()\n"
    "  while not fn() do\n"
    "    if now() - t0 > seconds then\n"
    "      local m = Client.memory().renderer or {}\n"
    "      note('timeout', debug.traceback() .. ' jobs ' .. tostring(m.jobs_in_flight) .. ' slots ' .. tostring(m.slots))\n"
    "      quit(); return false\n"
    "    end\n"
    "    wait(0.05)\n"
    "  end\n"
    "  return true\n"
    "end\n"
    // Yaw and pitch in degrees; yaw 0 looks along -z, 180 along +z, 90 along +x.
    "local function place_camera(x, y, z, yaw, pitch)\n"
    "  Camera.setLocked(true)\n"
    "  Camera.setPosition{x = x, y = y, z = z}\n"
    "  Camera.setDirection{yaw = yaw, pitch = pitch}\n"
    "end\n"
    "local function rpc(code)\n"
    "  local ok, text = __server_rpc(code)\n"
    "  if not ok then note('rpc', text) end\n"
    "  return ok, text\n"
    "end\n"
    // Edits need the simulation running; the clock is set back and held after.
    "local function edit(code, probe, expect)\n"
    "  rpc('freeze(false) local d = Worlds.current():dim() ' .. code)\n"
    "  until_true(function()\n"
    "    local ok, text = rpc('local d = Worlds.current():dim() return d:getBlock(' .. probe .. ').id')\n"
    "    return ok and text:find(expect, 1, true) ~= nil\n"
    "  end, 60)\n"
    "  rpc('Worlds.current():setTime(5000) freeze(true)')\n"
    "end\n"
    // The world spawn of seed 5: a rejoining player starts where he left, and
    // a camera read later would already follow the falling player.
    "local function spawn_cells()\n"
    "  until_true(function() return Camera.position() ~= nil end, 90)\n"
    "  return 9, 89, 15\n"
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
    "end\n";

// The shared run: the spawn view; a brick placed in front of the camera;
// a pool across from it; last, four samples asked for without a scene target.
const char *const _shared_script =
    "local x, y, z = spawn_cells()\n"

    "place_camera(x + 0.5, y + 7, z + 0.5, 0, -35)\n"
    "settle()\n"
    "note('spawn_view', Screenshot.take(true))\n"

    "place_camera(x + 0.5, y + 3, z + 0.5, 180, -20)\n"
    "settle()\n"
    "edit('d:fillBlock(' .. at(x - 1, y + 1, z + 3) .. ', ' .. at(x + 1, y + 3, z + 7) .. \", 'base:air', nil, true) \" ..\n"
    "     'd:setBlock(' .. at(x, y + 1, z + 5) .. \", 'base:brick', {frozen = 'gravity'}, true)\",\n"
    "     at(x, y + 1, z + 5), 'base:brick')\n"
    "until_true(function() local c = Client.cellAt{x = x, y = y + 1, z = z + 5}\n"
    "  return c and c.id == 'base:brick' end, 60)\n"
    "settle()\n"
    "note('placed_block', Screenshot.take(true))\n"

    "place_camera(x + 4.5, y + 4, z + 0.5, 90, -15)\n"
    "settle()\n"
    "edit('d:fillBlock(' .. at(x + 10, y - 3, z - 5) .. ', ' .. at(x + 32, y, z + 5) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
    "     'd:fillBlock(' .. at(x + 10, y + 1, z - 5) .. ', ' .. at(x + 32, y + 12, z + 5) .. \", 'base:air', nil, true) \" ..\n"
    "     'd:fillBlock(' .. at(x + 11, y - 2, z - 4) .. ', ' .. at(x + 31, y, z + 4) .. \", 'base:water', nil, true)\",\n"
    "     at(x + 20, y, z), 'base:water')\n"
    "until_true(function() local c = Client.cellAt{x = x + 20, y = y, z = z}\n"
    "  return c and c.id == 'base:water' end, 60)\n"
    "settle()\n"
    "note('across_water', Screenshot.take(true))\n"

    "Config.set('graphics.msaa', 4)\n"
    "until_true(function() return not Client.isWorldReady() end, 60)\n"
    "settle()\n"
    "quit()\n";

std::string golden_path(const std::string &name)
{
    return std::string(MAPLORN_SOURCE_DIR) + "/tests/render/world/golden/" + name + ".png";
}

// Pixels x0 <= x < x1, y0 <= y < y1 of a picture.
struct rect_t {
    int x0, y0, x1, y1;
};

// 99.5 % of pixels within 8/255 on every channel, mean difference within
// 1.5/255; only the pixels inside the rectangles when some are given.
void expect_matches_golden(const std::string &shot_path, const std::string &name,
                           const std::vector<rect_t> &only = {})
{
    image_t shot;
    ASSERT_TRUE(image_load(shot_path, &shot)) << shot_path;
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 360);
    if (getenv("MAPLORN_UPDATE_GOLDEN")) {
        std::filesystem::create_directories(std::filesystem::path(golden_path(name)).parent_path());
        std::filesystem::copy_file(shot_path, golden_path(name), std::filesystem::copy_options::overwrite_existing);
    }
    image_t golden;
    ASSERT_TRUE(image_load(golden_path(name), &golden)) << golden_path(name);
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    size_t off = 0, pixels = 0;
    double sum = 0;
    for (size_t i = 0; i < shot.rgb.size(); i += 3) {
        const int x = (int)(i / 3 % (size_t)shot.width), y = (int)(i / 3 / (size_t)shot.width);
        bool inside = only.empty();
        for (const rect_t &r : only)
            inside = inside || (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1);
        if (!inside)
            continue;
        pixels++;
        bool far = false;
        for (int c = 0; c < 3; c++) {
            int d = std::abs((int)shot.rgb[i + c] - (int)golden.rgb[i + c]);
            sum += d;
            far = far || d > 8;
        }
        off += far ? 1 : 0;
    }
    // A shot that does not match is kept in the build folder for review.
    std::string kept;
    if (off * 200 > pixels || sum / (double)(pixels * 3) > 1.5) {
        kept = std::string(MAPLORN_BINARY_DIR) + "/golden_failures/" + name + ".png";
        std::filesystem::create_directories(std::filesystem::path(kept).parent_path());
        std::filesystem::copy_file(shot_path, kept, std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_LE(off * 200, pixels) << name << ": " << off << " pixels differ; shot kept as " << kept;
    EXPECT_LE(sum / (double)(pixels * 3), 1.5) << name << "; shot kept as " << kept;
}

class WorldPictures : public testing::Test {
protected:
    static temp_dir_t *server_dir;
    static net_test_server_t *server;
    static xvfb_display_t *display;
    static size_t runs; // clients started on the shared server
    // One client folder for every run: the server keeps the player's identity.
    static temp_dir_t *client_dir;

    static void SetUpTestSuite()
    {
        display = new xvfb_display_t();
        ASSERT_TRUE(display->start(712, 400));
        server_dir = new temp_dir_t();
        client_dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*server_dir, {"--world.seed=5", "--op=Player", "--server.spawn-pregen-radius=1"}));
        // Late morning held still under a clear sky; the console prints its answer.
        ASSERT_TRUE(server->sky_hold("Worlds.current():setTime(5000) freeze(true)")) << server->output();
    }
    static void TearDownTestSuite()
    {
        if (server)
            server->stop();
        delete server;
        delete server_dir;
        delete client_dir;
        delete display;
        server = nullptr, server_dir = nullptr, display = nullptr;
    }

    // Runs maplorn against the shared server with the script; false when it
    // did not end in time.
    bool run_client(client_process_t &run, const temp_dir_t &tmp, const std::string &script,
                    std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                    int timeout_ms = 420000)
    {
        // The server turns a second "Player" away until the last one has left.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count_of(server->log(), "Player 'Player' disconnected (") < runs &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        runs++;
        // Each run reads only its own notes and log.
        std::filesystem::remove(tmp.file("result.txt"));
        std::filesystem::remove_all(tmp.file("logs"));
        tmp.write("shot.lua", std::string(_script_head) + script);
        run.env = display->client_env();
        // Ripples and flames follow the renderer's clock: held, shots of
        // water compare from run to run.
        run.env.push_back("MAPLORN_TEST_FRAME_CLOCK_MS=100000");
        run.env.insert(run.env.end(), env.begin(), env.end());
        std::vector<std::string> args = {"--graphics.resolution=640x360",
                                         "--graphics.fullscreen=false",
                                         "--graphics.msaa=1",
                                         "--graphics.shadow-quality=0",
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
        args.insert(args.end(), extra.begin(), extra.end());
        if (!run.start(tmp, args))
            return false;
        return run.finish(timeout_ms);
    }

    // What one client run left: its log, its notes, the validation layer's log.
    struct run_result_t {
        bool ended = false;
        std::string log, notes, layer;
        std::multimap<std::string, std::string> results;
    };

    // Runs the script once for the whole suite, under the Khronos layer
    // failing on any error it reports; later calls return the same result.
    static const run_result_t &shared_run(WorldPictures *self)
    {
        static run_result_t result;
        static bool ran = false;
        if (ran)
            return result;
        ran = true;
        run_result_t *done = &result;
        const temp_dir_t &tmp = *client_dir;
        tmp.write("vk_layer_settings.txt", "khronos_validation.report_flags = error\n"
                                           "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                           "khronos_validation.log_filename = " +
                                               tmp.file("layer.log") + "\n");
        client_process_t run;
        // The bound covers the pictures of three runs.
        done->ended = self->run_client(run, tmp, _shared_script, {},
                                       {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation",
                                        "VK_LAYER_SETTINGS_PATH=" + tmp.path()},
                                       900000);
        done->log = run.log();
        done->layer = test_read_file(tmp.file("layer.log"));
        done->notes = test_read_file(tmp.file("result.txt"));
        done->results = results_of(tmp);
        // The shots stay in the folder: a later run clears only the notes and logs.
        return *done;
    }

    // The shared run's log up to the sample-count switch: the first session.
    static std::string first_session(const run_result_t &r)
    {
        const size_t at = r.log.find("graphics.msaa changed \xe2\x80\x94 rebuilding the render session");
        return at == std::string::npos ? r.log : r.log.substr(0, at);
    }

    // The shared run ended cleanly, its first session started once and
    // showed, and its note of kind matches the golden.
    void view_matches(const std::string &kind, const std::string &name)
    {
        const run_result_t &r = shared_run(this);
        ASSERT_TRUE(r.ended) << r.notes << r.log;
        EXPECT_EQ(r.layer.find("Validation Error"), std::string::npos) << r.layer;
        ASSERT_EQ(r.results.count("timeout"), 0u) << r.results.find("timeout")->second << r.notes << r.log;
        ASSERT_EQ(r.results.count(kind), 1u) << r.notes << r.log;
        const std::string first = first_session(r);
        EXPECT_EQ(count_of(r.log, "Unknown option"), 0u) << r.log;
        EXPECT_EQ(count_of(first, "World session started (spawn "), 1u) << r.log;
        for (const char *step : {"block model bake", "shape bake", "item model bake", "tint palette",
                                 "texture decode+upload", "pipeline build", "material/shader compile"})
            EXPECT_EQ(count_of(first, std::string("Session begin: ") + step + " took "), 1u) << step << r.log;
        // "renderer:ready" goes out with this line, once per session; on a
        // loaded machine the camera chunk may take longer to mesh than the
        // ready wait, and the picture waits for the terrain to settle anyway.
        EXPECT_EQ(count_of(first, "World ready to show"), 1u) << r.log;
        expect_matches_golden(client_dir->file(r.results.find(kind)->second), name);
    }
};

temp_dir_t *WorldPictures::server_dir = nullptr;
net_test_server_t *WorldPictures::server = nullptr;
xvfb_display_t *WorldPictures::display = nullptr;
size_t WorldPictures::runs = 0;
temp_dir_t *WorldPictures::client_dir = nullptr;

// Each view keeps the other views' edits out of its field of view.
TEST_F(WorldPictures, SpawnView) { view_matches("spawn_view", "spawn_view"); }

TEST_F(WorldPictures, PlacedBlock) { view_matches("placed_block", "placed_block"); }

TEST_F(WorldPictures, AcrossWater) { view_matches("across_water", "across_water"); }

// Sun shadows, bloom, refraction and reflections on, in one run: a stone
// table beside a pool shadows the floor at one sample with shadow quality 1
// and 3, then the same view at four samples after the session's rebuild.
TEST_F(WorldPictures, ShadowsAndBloomAtOneThenFourSamples)
{
    const temp_dir_t &tmp = *client_dir;
    client_process_t run;
    ASSERT_TRUE(run_client(run, tmp,
                           "local x, y, z = spawn_cells()\n"
                           "place_camera(x - 4.5, y + 5, z + 0.5, 270, -25)\n"
                           "settle()\n"
                           "edit('d:fillBlock(' .. at(x - 26, y - 3, z - 6) .. ', ' .. at(x - 8, y, z + 6) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
                           "     'd:fillBlock(' .. at(x - 26, y + 1, z - 6) .. ', ' .. at(x - 8, y + 14, z + 6) .. \", 'base:air', nil, true) \" ..\n"
                           "     'd:fillBlock(' .. at(x - 25, y - 2, z - 5) .. ', ' .. at(x - 18, y, z + 5) .. \", 'base:water', nil, true) \" ..\n"
                           "     'd:fillBlock(' .. at(x - 13, y + 1, z) .. ', ' .. at(x - 13, y + 4, z) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
                           "     'd:fillBlock(' .. at(x - 15, y + 5, z - 3) .. ', ' .. at(x - 11, y + 5, z + 1) .. \", 'base:stone', {frozen = 'gravity'}, true)\",\n"
                           "     at(x - 11, y + 5, z + 1), 'base:stone')\n"
                           "until_true(function() local c = Client.cellAt{x = x - 11, y = y + 5, z = z + 1}\n"
                           "  return c and c.id == 'base:stone' end, 60)\n"
                           "settle()\n"
                           "note('shot1', Screenshot.take(true))\n"
                           "Config.set('graphics.shadow_quality', 3)\n"
                           "settle()\n"
                           "note('shot3', Screenshot.take(true))\n"
                           "Config.set('graphics.msaa', 4)\n"
                           "until_true(function() return not Client.isWorldReady() end, 60)\n"
                           "settle()\n"
                           "note('shot4', Screenshot.take(true))\n"
                           "quit()\n",
                           {"--graphics.shadow-quality=1", "--graphics.bloom=2", "--graphics.fluid-refraction=1",
                            "--graphics.fluid-reflections=1"}))
        << run.log();
    std::string log = run.log();
    auto results = results_of(tmp);
    ASSERT_EQ(results.count("timeout"), 0u) << results.find("timeout")->second << log;
    EXPECT_EQ(count_of(log, "Unknown option"), 0u) << log;
    EXPECT_EQ(count_of(log, "Bloom unavailable"), 0u) << log;
    EXPECT_EQ(count_of(log, "Shadow pipeline unavailable"), 0u) << log;
    EXPECT_EQ(count_of(log, "graphics.msaa changed \xe2\x80\x94 rebuilding the render session"), 1u) << log;
    EXPECT_EQ(count_of(log, "World session started (spawn "), 2u) << log;
    ASSERT_EQ(results.count("shot1"), 1u) << log;
    ASSERT_EQ(results.count("shot3"), 1u) << log;
    ASSERT_EQ(results.count("shot4"), 1u) << log;
    expect_matches_golden(tmp.file(results.find("shot1")->second), "shadow_bloom_1x");
    expect_matches_golden(tmp.file(results.find("shot3")->second), "shadow3_bloom_1x");
    expect_matches_golden(tmp.file(results.find("shot4")->second), "shadow_bloom_4x");
}

// Asking for four samples rebuilds the session once; without a scene target
// the session keeps one sample and is not rebuilt again.
TEST_F(WorldPictures, SampleCountSwitchRebuildsOnce)
{
    const run_result_t &r = shared_run(this);
    ASSERT_TRUE(r.ended) << r.notes << r.log;
    ASSERT_EQ(r.results.count("timeout"), 0u) << r.notes << r.log;
    EXPECT_EQ(count_of(r.log, "graphics.msaa changed \xe2\x80\x94 rebuilding the render session"), 1u) << r.log;
    EXPECT_EQ(count_of(r.log, "World session started (spawn "), 2u) << r.log;
    EXPECT_EQ(count_of(r.log, "World session ended"), 2u) << r.log; // the rebuild, then leaving
    // "renderer:ready" goes out with this line, once per session (a loaded
    // machine may reach it by the timeout after the rebuild).
    EXPECT_EQ(count_of(r.log, "World ready to show"), 2u) << r.log;
}

namespace {

// Per picture: the mean colour and the share of thin bright streaks, pixels
// brighter than both neighbours two columns away.
struct rain_stats_t {
    double mean[3] = {0, 0, 0};
    double streaks = 0; // 0..1
    size_t white = 0;   // pixels near white on every channel
};

rain_stats_t rain_stats(const image_t &img)
{
    rain_stats_t out;
    size_t pixels = (size_t)img.width * img.height, streaks = 0;
    auto lum = [&](int x, int y) {
        const uint8_t *p = &img.rgb[3 * ((size_t)y * img.width + x)];
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++) {
            const uint8_t *p = &img.rgb[3 * ((size_t)y * img.width + x)];
            for (int c = 0; c < 3; c++)
                out.mean[c] += p[c];
            out.white += p[0] >= 250 && p[1] >= 250 && p[2] >= 250 ? 1 : 0;
            if (x >= 2 && x + 2 < img.width) {
                double l = lum(x, y);
                streaks += l > lum(x - 2, y) + 8 && l > lum(x + 2, y) + 8 ? 1 : 0;
            }
        }
    for (double &m : out.mean)
        m /= (double)pixels;
    out.streaks = (double)streaks / (double)pixels;
    return out;
}

} // namespace

// Rain forced from the server falls as streaks over the sky, compared with a
// reviewed picture by its statistics (the streaks move with time), and
// lightning struck by the server draws a bolt and tells scripts of it.
TEST_F(WorldPictures, RainAndLightningFromTheServer)
{
    const temp_dir_t &tmp = *client_dir;
    client_process_t run;
    ASSERT_TRUE(run_client(run, tmp,
                           "local x, y, z = spawn_cells()\n"
                           // Each strike's event, its payload in hexadecimal.
                           "Events:on('client:wx_strike', function(p)\n"
                           "  note('wx_strike', #p .. ' ' .. (p:gsub('.', function(c) return ('%02x'):format(c:byte()) end)))\n"
                           "end)\n"
                           "place_camera(x + 0.5, y + 6, z + 0.5, 0, 30)\n"
                           "settle()\n"
                           "note('clear', Screenshot.take(true))\n"
                           "local _, forced = rpc(\"return Weather.force({x = 0, z = 0}, 'base:weather/rain', 1000000, 8192)\")\n"
                           "note('forced', forced)\n"
                           "until_true(function() return (Sky.weather().overlay or 0) > 0.75 end, 120)\n"
                           "note('rain', Screenshot.take(true))\n"
                           // A bolt lives 800 ms: each shot follows the server's answer.
                           "for i = 1, 3 do\n"
                           "  local _, struck = rpc('return Weather.strike(' .. at(x + 6, y, z - 40) .. ')')\n"
                           "  note('struck', struck)\n"
                           "  note('bolt', Screenshot.take(true))\n"
                           "end\n"
                           "rpc(\"Weather.force({x = 0, z = 0}, 'clear', 1000000, 8192)\")\n"
                           // The strikes' events wait behind this script; an
                           // event sent now comes after them.
                           "Events:on('test:done', function() quit() end)\n"
                           "Events.dispatch('test:done')\n"))
        << run.log();
    std::string log = run.log();
    auto results = results_of(tmp);
    const std::string notes = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.count("timeout"), 0u) << notes << log;
    ASSERT_EQ(results.count("rpc"), 0u) << notes;
    ASSERT_EQ(results.count("rain"), 1u) << notes << log;
    EXPECT_EQ(count_of(notes, "struck\ttrue"), 3u) << notes;
    EXPECT_EQ(count_of(notes, "forced\ttrue"), 1u) << notes;
    EXPECT_EQ(count_of(log, "Weather shader"), 0u) << log;
    // Every strike went out as "client:wx_strike": the bolt's position (the
    // struck cell's centre; its height is the server's) and its intensity.
    ASSERT_EQ(results.count("wx_strike"), 3u) << notes;
    for (auto it = results.equal_range("wx_strike").first; it != results.equal_range("wx_strike").second; ++it) {
        ASSERT_EQ(it->second.substr(0, 3), "16 ") << it->second;
        const std::string hex = it->second.substr(3);
        ASSERT_EQ(hex.size(), 32u) << it->second;
        uint8_t bytes[16];
        for (int i = 0; i < 16; i++)
            bytes[i] = (uint8_t)std::stoi(hex.substr((size_t)i * 2, 2), nullptr, 16);
        float v[4];
        memcpy(v, bytes, sizeof v);
        EXPECT_FLOAT_EQ(v[0], 9 + 6 + 0.5f) << it->second;
        EXPECT_FLOAT_EQ(v[2], 15 - 40 + 0.5f) << it->second;
        EXPECT_GT(v[3], 0.0f) << it->second;
    }

    image_t clear, rain;
    ASSERT_TRUE(image_load(tmp.file(results.find("clear")->second), &clear));
    ASSERT_TRUE(image_load(tmp.file(results.find("rain")->second), &rain));
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::filesystem::copy_file(tmp.file(results.find("rain")->second), golden_path("rain_sky"),
                                   std::filesystem::copy_options::overwrite_existing);
    image_t golden;
    ASSERT_TRUE(image_load(golden_path("rain_sky"), &golden));
    rain_stats_t c = rain_stats(clear), r = rain_stats(rain), g = rain_stats(golden);
    EXPECT_GT(r.streaks, 0.01) << "no streaks";
    EXPECT_LT(c.streaks * 3, r.streaks) << "streaks without rain";
    EXPECT_NEAR(r.streaks, g.streaks, 0.03);
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(r.mean[i], g.mean[i], 8.0) << i;
    // At least one shot catches a bolt in its short life: white its core is.
    EXPECT_LT(r.white, 5u);
    size_t brightest = 0;
    for (auto it = results.equal_range("bolt").first; it != results.equal_range("bolt").second; ++it) {
        image_t bolt;
        ASSERT_TRUE(image_load(tmp.file(it->second), &bolt));
        brightest = std::max(brightest, rain_stats(bolt).white);
    }
    EXPECT_GE(brightest, 20u);
}

namespace {

// Share of pixels whose colour differs from the reference shot's by more than
// 24 summed over the channels.
double changed_share(const image_t &img, const image_t &reference)
{
    size_t n = 0;
    for (size_t i = 0; i + 2 < img.rgb.size() && i + 2 < reference.rgb.size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; c++)
            d += std::abs((int)img.rgb[i + c] - (int)reference.rgb[i + c]);
        n += d > 24 ? 1 : 0;
    }
    return (double)n / (double)((size_t)img.width * img.height);
}

double mean_of(const image_t &img, int c)
{
    double s = 0;
    for (size_t i = c; i < img.rgb.size(); i += 3)
        s += img.rgb[i];
    return s / (double)((size_t)img.width * img.height);
}

} // namespace

// The sun and the moon at held times of day, compared pixel by pixel; clouds
// at quality 1, at one sample and after the switch to four, compared by their
// statistics against this run's cloudless shot of the same sky.
TEST_F(WorldPictures, SunMoonAndCloudsAtOneThenFourSamples)
{
    const temp_dir_t &tmp = *client_dir;
    client_process_t run;
    ASSERT_TRUE(run_client(run, tmp,
                           "local x, y, z = spawn_cells()\n"
                           // The server says its time every two seconds: two
                           // of them alike and the client holds the sun.
                           "local function hold_time(tick)\n"
                           "  rpc('Worlds.current():setTime(' .. tick .. ') freeze(true)')\n"
                           "  wait(4.5)\n"
                           "end\n"
                           // The moon rides half a day behind the sun: at
                           // 17000 it stands where the sun stands at 5000.
                           "hold_time(5000)\n"
                           "place_camera(x + 0.5, y + 7, z + 0.5, 106, 60)\n"
                           "settle()\n"
                           "note('sun', Screenshot.take(true))\n"
                           "hold_time(17000)\n"
                           "settle()\n"
                           "note('moon', Screenshot.take(true))\n"
                           "hold_time(5000)\n"
                           // A rain's cloud deck without its streaks.
                           "Sky.setWeather('base:weather/rain', 0.001)\n"
                           "until_true(function() local w = Sky.weather() return w.coverage > 0.85 and w.overlay < 0.005 end, 120)\n"
                           "place_camera(x + 0.5, y + 30, z + 0.5, 0, 25)\n"
                           "settle()\n"
                           "note('clear', Screenshot.take(true))\n"
                           "Config.set('graphics.clouds', 1)\n"
                           "settle()\n"
                           "note('clouds1', Screenshot.take(true))\n"
                           "Config.set('graphics.msaa', 4)\n"
                           "until_true(function() return not Client.isWorldReady() end, 60)\n"
                           // The new session starts from the synced weather.
                           "until_true(function() return Client.isWorldReady() end, 180)\n"
                           "Sky.setWeather('base:weather/rain', 0.001)\n"
                           "until_true(function() local w = Sky.weather() return w.coverage > 0.85 and w.overlay < 0.005 end, 120)\n"
                           "settle()\n"
                           "note('clouds4', Screenshot.take(true))\n"
                           "quit()\n"))
        << run.log();
    std::string log = run.log();
    auto results = results_of(tmp);
    const std::string notes = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.count("timeout"), 0u) << notes << log;
    ASSERT_EQ(results.count("rpc"), 0u) << notes;
    ASSERT_EQ(results.count("clouds4"), 1u) << notes << log;
    EXPECT_EQ(count_of(log, "Cloud shader"), 0u) << log;
    expect_matches_golden(tmp.file(results.find("sun")->second), "sun_morning");
    expect_matches_golden(tmp.file(results.find("moon")->second), "moon_night");

    image_t clear, one, four;
    ASSERT_TRUE(image_load(tmp.file(results.find("clear")->second), &clear));
    ASSERT_TRUE(image_load(tmp.file(results.find("clouds1")->second), &one));
    ASSERT_TRUE(image_load(tmp.file(results.find("clouds4")->second), &four));
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::filesystem::copy_file(tmp.file(results.find("clouds1")->second), golden_path("clouds_q1"),
                                   std::filesystem::copy_options::overwrite_existing);
    image_t golden;
    ASSERT_TRUE(image_load(golden_path("clouds_q1"), &golden));
    const double share1 = changed_share(one, clear), share4 = changed_share(four, clear),
                 golden_share = changed_share(golden, clear);
    EXPECT_GT(share1, 0.05) << "no clouds";
    EXPECT_NEAR(share1, golden_share, 0.03);
    // Four samples change edges, not where the clouds are.
    EXPECT_NEAR(share4, share1, 0.03);
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(mean_of(one, c), mean_of(golden, c), 8.0) << c;
        EXPECT_NEAR(mean_of(four, c), mean_of(one, c), 8.0) << c;
    }
}

// What the server puts in the world and what the camera is in, in one run:
// an item dropped by server Lua, a wire it lays between two terminals, the
// outline of the aimed block without a primary action (red) and with one
// (green, in god mode), the veil under water, and the box of a second player:
// a headless maplorn that joined first and stands where it joined (it sends
// no moves, so the place its join gave is the one every other client knows).
TEST_F(WorldPictures, ItemWireOutlinesVeilAndSecondPlayer)
{
    temp_dir_t bob_dir;
    // A fixed id: the server scatters a new player around the spawn by it.
    bob_dir.write("config.json",
                  "{\"player\": {\"id\": \"7b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b\", \"name\": \"Bob\"}}");
    bob_dir.write("bob.lua", "local function exists(n) local f = io.open(n, 'r') if f then f:close() end return f end\n"
                             "while Client.state() ~= 'PLAYING' do wait(0.05) end\n"
                             "local f = io.open('in_game', 'w') f:close()\n"
                             "while not exists('leave') do wait(0.05) end\n"
                             "quit()\n");
    client_process_t bob;
    ASSERT_TRUE(bob.start(bob_dir, {"--headless", "--connect=127.0.0.1:" + std::to_string(server->port),
                                    "--exec=" + bob_dir.file("bob.lua")}));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !std::filesystem::exists(bob_dir.file("in_game")) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(bob_dir.file("in_game"))) << bob.log();
    const temp_dir_t &tmp = *client_dir;
    client_process_t run;
    const bool ran = run_client(
        run, tmp,
        "local x, y, z = spawn_cells()\n"
        // The scene lies past the placed block's, out of every other view.
        "place_camera(x + 0.5, y + 3, z + 36.5, 180, -20)\n"
        "settle()\n"
        "edit('d:fillBlock(' .. at(x - 5, y - 3, z + 30) .. ', ' .. at(x + 5, y, z + 50) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
        "     'd:fillBlock(' .. at(x - 5, y + 1, z + 30) .. ', ' .. at(x + 5, y + 8, z + 50) .. \", 'base:air', nil, true) \" ..\n"
        "     'd:fillBlock(' .. at(x - 1, y - 2, z + 31) .. ', ' .. at(x + 1, y, z + 33) .. \", 'base:water', nil, true) \" ..\n"
        "     'd:setBlock(' .. at(x - 2, y + 1, z + 42) .. \", 'base:capacitor', {frozen = 'gravity'}, true) \" ..\n"
        "     'd:setBlock(' .. at(x + 2, y + 1, z + 42) .. \", 'base:capacitor', {frozen = 'gravity'}, true)\",\n"
        "     at(x + 2, y + 1, z + 42), 'base:capacitor')\n"
        "rpc('freeze(false) local d = Worlds.current():dim() '\n"
        "    .. 'd:wireConnect(' .. at(x - 2, y + 1, z + 42) .. ', 1, ' .. at(x + 2, y + 1, z + 42) .. \", 1, 'base:copper_wire') \"\n"
        "    .. 'd:spawnItem({' .. (x + 0.5) .. ',' .. (y + 1.2) .. ',' .. (z + 40.5) .. \"}, 'base:stone', 8)\")\n"
        "until_true(function() local ok, n = rpc('return #Worlds.current():dim():wires(' .. at(x + 2, y + 1, z + 42) .. ')')\n"
        "  return ok and tonumber(n) == 1 end, 60)\n"
        "until_true(function() local ok, n = rpc('return #Worlds.current():dim():items(' .. at(x, y + 1, z + 40) .. ', 3)')\n"
        "  return ok and tonumber(n) == 1 end, 60)\n"
        // The item comes to rest before the clock is held again.
        "wait(3)\n"
        "rpc('Worlds.current():setTime(5000) freeze(true)')\n"
        "until_true(function() local c = Client.cellAt{x = x + 2, y = y + 1, z = z + 42}\n"
        "  return c and c.id == 'base:capacitor' end, 60)\n"
        "settle()\n"
        // Empty-handed, the aimed floor has no primary action: red.
        "note('things', Screenshot.take(true))\n"
        // In god mode breaking it is: green.
        "Client.setGodMode(true)\n"
        "until_true(function() return Client.isGodMode() end, 60)\n"
        "settle()\n"
        "note('god', Screenshot.take(true))\n"
        "Client.setGodMode(false)\n"
        "until_true(function() return not Client.isGodMode() end, 60)\n"
        "place_camera(x + 0.5, y - 1.5, z + 32.5, 180, 0)\n"
        "settle()\n"
        "note('veil', Screenshot.take(true))\n"
        // Bob on a floor of his own, seen from four blocks away.
        "local _, where = rpc(\"local q = Players.get('Bob').pos return string.format('%.3f,%.3f,%.3f', q.x, q.y, q.z)\")\n"
        "local bx, by, bz = string.match(where, '(%-?[%d.]+),(%-?[%d.]+),(%-?[%d.]+)')\n"
        "bx, by, bz = tonumber(bx), tonumber(by), tonumber(bz)\n"
        "local cx, cy, cz = math.floor(bx), math.floor(by), math.floor(bz)\n"
        "edit('d:fillBlock(' .. at(cx - 6, cy - 3, cz - 10) .. ', ' .. at(cx + 6, cy - 1, cz + 6) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
        "     'd:fillBlock(' .. at(cx - 6, cy, cz - 10) .. ', ' .. at(cx + 6, cy + 8, cz + 6) .. \", 'base:air', nil, true)\",\n"
        "     at(cx + 6, cy - 1, cz + 6), 'base:stone')\n"
        "until_true(function() local c = Client.cellAt{x = cx - 6, y = cy - 1, z = cz - 10}\n"
        "  return c and c.id == 'base:stone' end, 60)\n"
        "place_camera(bx, by + 1.6, bz + 4.5, 0, -12)\n"
        "settle()\n"
        "note('remote', Screenshot.take(true))\n"
        "quit()\n",
        {"--graphics.selection-outline=true"});
    bob_dir.write("leave", "");
    EXPECT_TRUE(bob.finish(120000)) << bob.log();
    ASSERT_TRUE(ran) << run.log();
    std::string log = run.log();
    auto results = results_of(tmp);
    const std::string notes = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.count("timeout"), 0u) << notes << log;
    ASSERT_EQ(results.count("rpc"), 0u) << notes;
    ASSERT_EQ(results.count("veil"), 1u) << notes << log;
    ASSERT_EQ(results.count("remote"), 1u) << notes << log;
    for (const char *shot : {"things", "god", "veil"})
        expect_matches_golden(tmp.file(results.find(shot)->second), std::string("scene_") + shot);
    // Bob's box and the built floor around its foot: his spawn, and so the
    // terrain behind him, depends on how much of the world was loaded when
    // he joined.
    expect_matches_golden(tmp.file(results.find("remote")->second), "scene_remote",
                          {{307, 133, 333, 208}, {280, 170, 360, 300}});
}

namespace {

// Share of the pixels of rows [from, to) whose colour differs from the
// reference shot's by more than 24 summed over the channels.
double rows_changed_share(const image_t &img, const image_t &reference, int from, int to)
{
    size_t n = 0, all = 0;
    for (int y = from; y < to && y < img.height && y < reference.height; y++)
        for (int x = 0; x < img.width && x < reference.width; x++, all++) {
            const uint8_t *a = &img.rgb[3 * ((size_t)y * img.width + x)];
            const uint8_t *b = &reference.rgb[3 * ((size_t)y * reference.width + x)];
            n += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 24 ? 1 : 0;
        }
    return all ? (double)n / (double)all : 0.0;
}

// Rows just below the horizon of the far-terrain view, past the near chunks.
constexpr int FAR_BAND_FROM = 200, FAR_BAND_TO = 230;

double rows_mean(const image_t &img, int from, int to, int c)
{
    double sum = 0;
    for (int y = from; y < to; y++)
        for (int x = 0; x < img.width; x++)
            sum += img.rgb[3 * ((size_t)y * img.width + x) + c];
    return sum / ((double)(to - from) * img.width);
}

// Waits until the far terrain has settled: records drawn, nothing arriving,
// downsampling, meshing or waiting on the disk, and the same counts for five
// measured frames over 3 s; then notes the counts, with the near chunks'
// slots, meshes and jobs, so that a picture with a hole says what was drawn.
const char *const _lod_settle =
    "local function lod_settle(drawn_at_least)\n"
    "  local calm, since, seen, last = 0, nil, -1, nil\n"
    "  until_true(function()\n"
    "    local m = Client.memory().renderer\n"
    "    if not m or not m.lod or m.frame == seen then return false end\n"
    "    seen = m.frame\n"
    "    local l = m.lod\n"
    "    local key = l.cached .. '/' .. l.drawn .. '/' .. l.slots\n"
    "    if l.drawn >= drawn_at_least and l.pending == 0 and l.downsampling == 0 and l.meshing == 0\n"
    "       and l.seeding == 0 and key == last then\n"
    "      calm = calm + 1; since = since or now()\n"
    "    else calm, since = 0, nil end\n"
    "    last = key\n"
    "    return calm >= 5 and now() - since >= 3\n"
    "  end, 300)\n"
    "  local m = Client.memory().renderer\n"
    "  local l = m.lod\n"
    "  note('lod', 'cached ' .. l.cached .. ' drawn ' .. l.drawn .. ' slots ' .. l.slots .. ' pending ' .. l.pending ..\n"
    "       ' downsampling ' .. l.downsampling .. ' meshing ' .. l.meshing .. ' seeding ' .. l.seeding ..\n"
    "       ' loaded ' .. l.loaded .. ' mb ' .. m.lod_cache .. ' near slots ' .. m.slots .. ' meshes ' ..\n"
    "       m.gpu_mesh_buffers .. ' jobs ' .. m.jobs_in_flight .. ' chunks ' ..\n"
    "       tostring((Client.memory().chunks or {}).count))\n"
    "end\n";

} // namespace

// Far terrain at four chunks with the near chunks at one, seen from high
// above the spawn toward the northern horizon: the first connection draws it
// from the server's height summaries, and its band below the horizon is sky
// once far terrain is off; it saves the real chunks it downsampled. A second
// connection that asks for no height summaries seeds far terrain from that
// disk cache alone.
TEST_F(WorldPictures, FarTerrainFromHeightSummariesThenFromTheDiskCache)
{
    const temp_dir_t &tmp = *client_dir;
    const std::string look = "local x, y, z = spawn_cells()\n"
                             "place_camera(x + 0.5, y + 100, z + 0.5, 0, -12)\n"
                             "settle()\n";
    client_process_t first;
    ASSERT_TRUE(run_client(first, tmp,
                           std::string(_lod_settle) + look +
                               "lod_settle(1)\n"
                               "note('far', Screenshot.take(true))\n"
                               "Config.set('graphics.lod_distance', 0)\n"
                               "lod_settle(0)\n"
                               "note('near', Screenshot.take(true))\n"
                               "quit()\n",
                           {"--graphics.lod-distance=4"}, {}, 600000))
        << first.log();
    std::string log = first.log();
    auto results = results_of(tmp);
    std::string notes = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.count("timeout"), 0u) << notes << log;
    ASSERT_EQ(results.count("near"), 1u) << notes << log;
    EXPECT_EQ(count_of(log, "LOD disk cache unavailable"), 0u) << log;
    // Earlier runs on this server may have saved chunks too: the summaries are what counts.
    EXPECT_EQ(count_of(log, "Far terrain: "), 1u) << log;
    EXPECT_EQ(count_of(log, " 0 made from height summaries"), 0u) << log;
    EXPECT_EQ(count_of(log, "made from height summaries, 0 saved"), 0u) << log;
    image_t far, near;
    ASSERT_TRUE(image_load(tmp.file(results.find("far")->second), &far));
    ASSERT_TRUE(image_load(tmp.file(results.find("near")->second), &near));
    // The horizon's band against the reviewed picture's, by its mean colour:
    // the near chunks below it are other views' business, and the order in
    // which late chunks arrive moves single pixels.
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::filesystem::copy_file(tmp.file(results.find("far")->second), golden_path("far_terrain"),
                                   std::filesystem::copy_options::overwrite_existing);
    image_t golden;
    ASSERT_TRUE(image_load(golden_path("far_terrain"), &golden));
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(rows_mean(far, FAR_BAND_FROM, FAR_BAND_TO, c), rows_mean(golden, FAR_BAND_FROM, FAR_BAND_TO, c),
                    4.0)
            << c << "\n"
            << notes;
    // Below the horizon, past the near chunks: terrain with far terrain on, sky without.
    const double band = rows_changed_share(far, near, FAR_BAND_FROM, FAR_BAND_TO);
    EXPECT_GT(band, 0.6) << "far terrain in the band\n" << notes;
    // A first connection that failed keeps both shots beside the build for a look.
    if (HasFailure()) {
        const std::string kept = std::string(MAPLORN_BINARY_DIR) + "/golden_failures/";
        std::filesystem::create_directories(kept);
        for (const char *kind : {"far", "near"})
            std::filesystem::copy_file(tmp.file(results.find(kind)->second),
                                       kept + "far_terrain_" + kind + ".png",
                                       std::filesystem::copy_options::overwrite_existing);
        ADD_FAILURE() << "far terrain shots kept in " << kept;
    }

    client_process_t second;
    const bool ran = run_client(second, tmp,
                                std::string(_lod_settle) + look +
                                    "until_true(function() local m = Client.memory().renderer\n"
                                    "  return m and m.lod and m.lod.loaded > 0 end, 120)\n"
                                    "lod_settle(0)\n"
                                    "quit()\n",
                                {"--graphics.lod-distance=4", "--graphics.lod-heightmap=false"}, {}, 600000);
    ASSERT_TRUE(ran) << second.log();
    log = second.log();
    results = results_of(tmp);
    notes = test_read_file(tmp.file("result.txt"));
    ASSERT_EQ(results.count("timeout"), 0u) << notes << log;
    ASSERT_EQ(results.count("lod"), 1u) << notes << log;
    EXPECT_EQ(count_of(log, "records loaded from the disk cache, 0 made from height summaries"), 1u) << log;
    EXPECT_EQ(count_of(log, "Far terrain: 0 records loaded"), 0u) << log;
    EXPECT_EQ(count_of(log, "HEIGHT_REGION_REQUEST"), 0u) << "no height summaries asked for";
}

// A server whose assets lack the sky's fragment shader: the session cannot
// start, the client says why, leaves, and does not try again.
TEST(WorldSessionAssets, MissingSkyShaderLeavesTheWorldOnce)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_dir;
    const std::string assets = server_dir.file("assets");
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(assets + "/base/shaders/sky.frag");
    net_test_server_t server;
    // The client leaves before it asks for terrain: none is made ahead.
    ASSERT_TRUE(server.start(server_dir, {"--assets-dir=" + assets, "--world.seed=5", "--server.spawn-pregen-radius=0"}));
    temp_dir_t tmp;
    tmp.write("left.lua", std::string(_script_head) +
                              "until_true(function() return Client.state() == 'PLAYING' end, 90)\n"
                              "until_true(function() return Client.state() == 'DISCONNECTED' end, 90)\n"
                              "note('left', Client.state())\n"
                              "quit()\n");
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false",
                                "--connect=127.0.0.1:" + std::to_string(server.port), "--exec=" + tmp.file("left.lua")}));
    ASSERT_TRUE(run.finish(240000)) << run.log();
    std::string log = run.log();
    auto results = results_of(tmp);
    ASSERT_EQ(results.count("timeout"), 0u) << log;
    ASSERT_EQ(results.count("left"), 1u) << log;
    EXPECT_EQ(count_of(log, "World session failed to start (assets missing or unusable) \xe2\x80\x94 leaving the world"),
              1u)
        << log;
    EXPECT_NE(log.find("Renderer failed: server assets missing or broken"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "World session started"), 0u) << log;
}

} // namespace
