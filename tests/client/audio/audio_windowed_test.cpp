// The windowed maplorn with SDL's disk output: a sound started from a script
// reaches the captured samples, and nothing sounds before it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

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

} // namespace
