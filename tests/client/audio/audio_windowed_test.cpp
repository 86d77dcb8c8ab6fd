// The windowed maplorn with SDL's disk output: a sound started from a script
// reaches the captured samples, and nothing sounds before it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

std::vector<float> capture_read(const std::string &path)
{
    std::string raw = test_read_file(path);
    std::vector<float> samples(raw.size() / 4);
    memcpy(samples.data(), raw.data(), samples.size() * 4);
    return samples;
}

// The first sample louder than the floor at or after from, or the size.
size_t capture_first_loud(const std::vector<float> &samples, size_t from)
{
    for (size_t i = from; i < samples.size(); i++)
        if (std::fabs(samples[i]) > 1e-4f)
            return i;
    return samples.size();
}

TEST(AudioWindowed, ScriptedClickReachesTheCapture)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    // Silent until the capture has some length, then the click, then a wait
    // for its end before quitting.
    tmp.write("click.lua",
              "local function note(kind, value)\n"
              "  local f = io.open('result.txt', 'a'); f:write(kind, '\\t', tostring(value), '\\n'); f:close()\n"
              "end\n"
              "local function size()\n"
              "  local f = io.open('capture.raw', 'rb'); if not f then return 0 end\n"
              "  local n = f:seek('end'); f:close(); return n\n"
              "end\n"
              "local t = os.clock()\n"
              "while size() < 48000 * 8 / 4 and os.clock() - t < 60 do end\n"
              "note('before', size())\n"
              "local h = Audio.play('base:sounds/ui/click', {channel = 'ui'})\n"
              "note('handle', h)\n"
              "t = os.clock()\n"
              "while Audio.playing(h) and os.clock() - t < 60 do end\n"
              "local s = size(); t = os.clock()\n"
              "while size() < s + 48000 * 8 / 4 and os.clock() - t < 60 do end\n"
              "quit()\n");
    client_process_t run;
    run.env = x.client_env();
    run.env.push_back("SDL_AUDIODRIVER=disk");
    run.env.push_back("SDL_DISKAUDIOFILE=" + tmp.file("capture.raw"));
    ASSERT_TRUE(run.start(tmp, {"--graphics.fullscreen=false", "--graphics.msaa=0", "--exec=" + tmp.file("click.lua")}));
    ASSERT_TRUE(run.finish(120000)) << run.log();
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.log().find("Audio ready (48000 Hz, 2 channels, 64 voices)"), std::string::npos) << run.log();
    std::string results = test_read_file(tmp.file("result.txt"));
    ASSERT_NE(results.find("handle\t"), std::string::npos) << results;
    ASSERT_EQ(results.find("handle\tnil"), std::string::npos) << results;
    size_t before = std::stoul(results.substr(results.find("before\t") + 7));

    std::string raw = test_read_file(tmp.file("capture.raw"));
    std::vector<float> samples(raw.size() / 4);
    memcpy(samples.data(), raw.data(), samples.size() * 4);
    ASSERT_GT(samples.size(), before / 4);
    // Nothing sounds until the script started the click.
    size_t first = samples.size();
    float peak = 0;
    size_t loud = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        float a = std::fabs(samples[i]);
        if (a > 1e-4f && first == samples.size())
            first = i;
        peak = std::fmax(peak, a);
        loud += a > 0.05f;
    }
    ASSERT_LT(first, samples.size()) << "silent capture of " << samples.size() << " samples";
    EXPECT_GE(first, before / 4);
    // The click: 40 ms at 0.7 times the default master volume 0.75.
    EXPECT_NEAR(peak, 0.7f * 0.75f, 0.08f);
    EXPECT_GT(loud, 200u);
}

// A sound the server emits reaches the capture after the console asked for
// it, and not before. Every channel but "machines" is muted so that the
// player's own steps and landing cannot be mistaken for it.
TEST(AudioWindowed, ServerSoundEmitReachesTheCapture)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0"}));
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}, \"audio\": {\"volume\": {\"master\": 1, "
                             "\"music\": 0, \"ambience\": 0, \"environment\": 0, \"interaction\": 0, "
                             "\"ui\": 0, \"machines\": 1}}}");
    client_process_t run;
    run.env = x.client_env();
    run.env.push_back("SDL_AUDIODRIVER=disk");
    run.env.push_back("SDL_DISKAUDIOFILE=" + tmp.file("capture.raw"));
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--connect=127.0.0.1:" + std::to_string(server.port),
                                "--graphics.shadow-quality=0", "--graphics.bloom=0", "--graphics.lod-distance=0",
                                "--graphics.fluid-refraction=0"}));
    ASSERT_TRUE(run.wait_log("World ready", 120000)) << run.log();
    // Half a second of capture past the world's arrival, then the emit.
    size_t ready = capture_read(tmp.file("capture.raw")).size();
    // Polls the capture's length: the device writes it as it plays.
    auto grown = [&](size_t at_least) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (capture_read(tmp.file("capture.raw")).size() < at_least && std::chrono::steady_clock::now() < until) {
            run.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return capture_read(tmp.file("capture.raw")).size() >= at_least;
    };
    ASSERT_TRUE(grown(ready + 48000));
    size_t asked = capture_read(tmp.file("capture.raw")).size();
    ASSERT_TRUE(server.console_line("Worlds.current():dim():playSound({0, 64, 0}, 'base:sounds/place', "
                                    "{volume = 1, ref_dist = 100000, max_dist = 200000, channel = 'machines'})"));
    // Waits for the sound to show in the capture and for half a second after it.
    std::vector<float> samples;
    size_t first = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    do {
        run.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        samples = capture_read(tmp.file("capture.raw"));
        first = capture_first_loud(samples, 0);
    } while ((first == samples.size() || samples.size() < first + 48000) && std::chrono::steady_clock::now() < until);
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000)) << run.log();
    ASSERT_LT(first, samples.size()) << "silent capture of " << samples.size() << " samples\n" << run.log();
    EXPECT_GE(first, asked) << "sound before the emit was asked for";
    // The place sound peaks at 0.7; with master and channel at 1 and the
    // listener well inside the reference distance it comes through whole,
    // shared between the sides by a constant-power pan.
    float peak = 0;
    for (size_t i = first & ~(size_t)1; i + 1 < samples.size(); i += 2)
        peak = std::fmax(peak, std::hypot(samples[i], samples[i + 1]));
    EXPECT_NEAR(peak, 0.7f, 0.1f);
}

} // namespace
