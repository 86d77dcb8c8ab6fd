// Decoding into 48 kHz stereo, refusal of bad or oversized files, sound sets,
// the variant choice and the sample cache across an asset reload.
#include "tests/audio/audio_fixture.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "tests/support/log_capture.h"

namespace {

using AudioDecode = audio_env_t;

// Checks the way from file bytes to samples at two levels. Some tests hand bytes straight to
// audio_decode, which on success gives a buffer of interleaved stereo floats that the caller
// releases with mem_free. Others put files into the asset store, start them with audio_play and
// let audio_update do the decoding, then look at the voice's pcm pointer or at the mixed output.
// The last tests run over the shipped sounds and the Ogg files on disk.
TEST_F(AudioDecode, MonoAt44100BecomesStereoAt48000)
{
    std::vector<float> s;
    // Half a second: 22050 frames at 44100 Hz become 22050 * 48000 / 44100 = 24000, give or take a
    // few at the ends of the conversion.
    for (int i = 0; i < 44100 / 2; i++)
        s.push_back(0.5f * std::sin(2 * 3.14159265f * 440.0f * i / 44100.0f));
    std::vector<uint8_t> file = wav_bytes(44100, 1, s, 1);
    float *out = nullptr;
    uint32_t frames = 0;
    ASSERT_TRUE(audio_decode(file.data(), file.size(), &out, &frames));
    EXPECT_NEAR((double)frames, 24000.0, 8.0);
    double energy = 0;
    for (uint32_t i = 0; i < frames; i++) {
        // Exact equality holds because one mono sample is written to both sides.
        ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
        energy += out[2 * i] * out[2 * i];
    }
    // A sine of amplitude 0.5 keeps its power (0.125) through the conversion.
    EXPECT_NEAR(energy / frames, 0.125, 0.01);
    mem_free(out);

    // A slow ramp keeps its place in time from the first frame to the last.
    std::vector<float> ramp;
    for (int i = 0; i < 4410; i++)
        ramp.push_back(i / 4410.0f);
    file = wav_bytes(44100, 1, ramp);
    ASSERT_TRUE(audio_decode(file.data(), file.size(), &out, &frames));
    EXPECT_NEAR((double)frames, 4800.0, 2.0);
    // Output frame i should hold i / 4800, so frame 2400 reads 0.5. The tolerance of 0.01 equals
    // 48 frames, which means that a shift of more than 1 ms fails.
    for (uint32_t i : {100u, 2400u, 4700u})
        EXPECT_NEAR(out[2 * i], i / 4800.0f, 0.01f) << i;
    mem_free(out);
}

TEST_F(AudioDecode, BadFilesFailWithTheirMessage)
{
    std::vector<uint8_t> wav = wav_bytes(48000, 2, std::vector<float>(64, 0.1f));
    // Twenty bytes keep the 12-byte RIFF header and the id and size of the fmt chunk, but none of
    // the format fields.
    std::vector<uint8_t> truncated_riff(wav.begin(), wav.begin() + 20);
    // A data chunk that claims 2.5 GB in a file of a few hundred bytes.
    std::vector<uint8_t> claims_gigabytes = wav;
    const char data_id[] = "data";
    // Looks for the four letters only; data_id also holds a terminating zero, which the file does
    // not have there. The chunk's size field follows the id, at data_at + 4.
    const size_t data_at =
        (size_t)(std::search(claims_gigabytes.begin(), claims_gigabytes.end(), data_id, data_id + 4) -
                 claims_gigabytes.begin());
    ASSERT_LT(data_at + 8, claims_gigabytes.size());
    // Little-endian for 0x9a000190, about 2.58 billion, which would be negative in a signed 32-bit
    // integer.
    const uint8_t huge[4] = {0x90, 0x01, 0x00, 0x9a};
    std::copy(huge, huge + 4, claims_gigabytes.begin() + (long)data_at + 4);
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *message;
    } cases[] = {
        {"three bytes", {'R', 'I', 'F'}, nullptr},
        {"an MP3 file", {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0x21, 0xff, 0xfb, 0x90, 0x64}, "Unknown audio container (not ogg/wav)"},
        {"a cut WAV header", truncated_riff, "WAV load failed: "},
        {"a chunk longer than the file", claims_gigabytes, "WAV load failed: a chunk runs past the end of the file"},
        {"an Ogg page of garbage", {'O', 'g', 'g', 'S', 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "stb_vorbis open failed (error "},
    };
    for (const auto &c : cases) {
        // Both outputs start with leftover values and not null and 0, so a refusal may not depend
        // on the caller having cleared them.
        float *out = (float *)&c;
        uint32_t frames = 7;
        std::string log = log_during([&] { EXPECT_FALSE(audio_decode(c.bytes.data(), c.bytes.size(), &out, &frames)) << c.what; });
        // A null message means that only the refusal counts. The others are matched as substrings,
        // so "WAV load failed: " accepts whatever reason follows it.
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        }
    }
}

// The header chooses the rate: 2000 frames at 1 Hz would convert to 96 million
// frames (768 MB), and 3 million frames at 1000 Hz to 144 million; both are
// refused before any work.
TEST_F(AudioDecode, ConversionBeyondTheLengthCapIsRefused)
{
    float *out = nullptr;
    uint32_t frames = 0;
    // The two rows meet different checks: 1 Hz is refused for the rate itself, while 1000 Hz is
    // accepted as a rate and fails on the resulting length. At 8 bytes a frame, the second would
    // turn a 6 MB file into 1152 MB.
    struct {
        uint32_t rate, frames;
        const char *message;
    } cases[] = {{1, 2000, "Unsupported sample rate 1 Hz"}, {1000, 3000000, "Decoded sound too long"}};
    for (const auto &c : cases) {
        std::vector<uint8_t> slow = wav_bytes(c.rate, 1, std::vector<float>(c.frames, 0.1f), 1);
        std::string log = log_during([&] { EXPECT_FALSE(audio_decode(slow.data(), slow.size(), &out, &frames)); });
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(out, nullptr);
    }
    // Just under the cap still decodes.
    std::vector<uint8_t> ok = wav_bytes(8000, 1, std::vector<float>(800, 0.1f), 1);
    // 800 frames at 8000 Hz last 0.1 s, hence 4800 frames at 48 kHz.
    ASSERT_TRUE(audio_decode(ok.data(), ok.size(), &out, &frames));
    EXPECT_NEAR((double)frames, 4800.0, 8.0);
    mem_free(out);
}

TEST_F(AudioDecode, SoundSetsTakeNumberedVariantsUpToEight)
{
    std::vector<uint8_t> wav = wav_bytes(48000, 2, std::vector<float>(64, 0.1f));
    // hop3 has neither hop nor hop2 beside it, to show that the numbering must run from 2 without
    // a gap.
    for (const char *k : {"base:sounds/walk", "base:sounds/walk2", "base:sounds/walk3", "base:sounds/hop3"})
        sound_put(k, wav);
    for (int n = 2; n <= 9; n++)
        sound_put(("base:sounds/many" + std::to_string(n)).c_str(), wav);
    const char *members[AUDIO_SET_MAX];
    EXPECT_EQ(_audio_soundset_members("base:sounds/walk", members, AUDIO_SET_MAX), 3u);
    EXPECT_STREQ(members[2], "base:sounds/walk3");
    // The plain name is a member even when the store lacks it, so a set is never empty here; the
    // failure comes later, when the sound is played.
    EXPECT_EQ(_audio_soundset_members("base:sounds/hop", members, AUDIO_SET_MAX), 1u);
    EXPECT_STREQ(members[0], "base:sounds/hop");
    // The plain name takes index 0 and variant n takes index n - 1, so eight places end with many8
    // and many9 is left out.
    EXPECT_EQ(_audio_soundset_members("base:sounds/many", members, AUDIO_SET_MAX), 8u);
    EXPECT_STREQ(members[7], "base:sounds/many8");
}

TEST_F(AudioDecode, VariantNeverRepeatsTwiceInARow)
{
    for (int n = 1; n <= 3; n++) {
        // The first variant carries no number; the next ones are step2 and step3.
        std::string key = n == 1 ? "base:sounds/step" : "base:sounds/step" + std::to_string(n);
        sound_put(key.c_str(), wav_bytes(48000, 2, std::vector<float>(64, 0.1f * n)));
    }
    std::set<const audio_pcm_t *> seen;
    const audio_pcm_t *last = nullptr;
    for (int i = 0; i < 60; i++) {
        uint32_t h = audio_play("base:sounds/step", AUDIO_CH_INTERACTION, nullptr);
        // The variant's samples are attached to the voice in the update, so pcm is read only after
        // it.
        audio_update();
        const audio_pcm_t *now = g_audio.voices[h & 0xffu].pcm;
        ASSERT_NE(now, nullptr);
        ASSERT_NE(now, last) << i;
        seen.insert(now);
        last = now;
        // Stopping, mixing one frame and updating again clears the voice before the next round, so
        // that 60 rounds do not fill the voice table.
        audio_stop(h, 0);
        feed(1);
        audio_update();
    }
    // Switching back and forth between two variants would pass the check against repeats; this one
    // demands that all three turn up.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(AudioDecode, MissingOrBrokenSoundEndsSilentlyAndIsTriedAgain)
{
    sound_put("base:sounds/broken", {'R', 'I', 'F', 'F', 1, 2, 3});
    for (const char *key : {"base:sounds/absent", "base:sounds/broken"}) {
        // The second round shows that a failure is not remembered: the broken file is decoded, and
        // its message logged, once more.
        for (int round = 0; round < 2; round++) {
            uint32_t h = audio_play(key, AUDIO_CH_UI, nullptr);
            // audio_play does not look at the sound itself, so even an absent key gets a handle.
            // The failure shows in the update, which ends the voice.
            ASSERT_NE(h, 0u);
            std::string log = log_during([] { audio_update(); });
            EXPECT_FALSE(audio_playing(h)) << key;
            if (strcmp(key, "base:sounds/broken") == 0) {
                EXPECT_NE(log.find("Failed to decode audio asset 'base:sounds/broken'"), std::string::npos) << round;
            }
            for (float s : feed(16))
                ASSERT_EQ(s, 0.0f);
            audio_update();
            EXPECT_EQ(g_audio.voices[h & 0xffu].state, AUDIO_FREE);
        }
    }
}

// A reload retires the samples a voice still plays: it plays on unchanged and
// the samples are freed once it ends (the leak check sees the rest).
TEST_F(AudioDecode, ReloadedSoundPlaysToItsEnd)
{
    // With all volumes at 1, the 0.25 in the file comes out as exactly 0.25.
    volumes_unity();
    sound_put("base:sounds/long", wav_bytes(48000, 2, std::vector<float>(2000 * 2, 0.25f)));
    uint32_t h = audio_play("base:sounds/long", AUDIO_CH_UI, nullptr);
    audio_update();
    const audio_pcm_t *before = g_audio.voices[h & 0xffu].pcm;
    ASSERT_NE(before, nullptr);
    feed(1000);
    // Sends by hand the event that tells the engine of a finished asset load; the flush delivers
    // it and the next update acts on it.
    uint32_t finished = events_type_register("assets:load_finished");
    assets_finished_event_t payload{};
    ASSERT_TRUE(events_dispatch(finished, &payload, sizeof payload));
    events_flush();
    audio_update();
    EXPECT_EQ(g_audio.retired, before);
    EXPECT_TRUE(audio_playing(h));
    std::vector<float> out = feed(1200);
    // 1000 of the 2000 frames were fed before the reload, so index 999 here is the last frame of
    // the sound and index 1000 is the first silent one. A voice that restarted or was cut would
    // miss this.
    EXPECT_EQ(out[2 * 999], 0.25f);
    EXPECT_EQ(out[2 * 1000], 0.0f);
    audio_update();
    EXPECT_EQ(g_audio.retired, nullptr);
    // A new voice decodes the key afresh.
    uint32_t again = audio_play("base:sounds/long", AUDIO_CH_UI, nullptr);
    audio_update();
    EXPECT_TRUE(audio_playing(again));
    EXPECT_EQ(feed(4)[0], 0.25f);
}

// The built-in sounds, including the eleven decoded after every reload.
TEST_F(AudioDecode, BuiltInSoundsDecode)
{
    std::filesystem::path root = std::filesystem::path(MAPLORN_BASE_CLIENT_ASSETS_DIR) / "base/sounds";
    size_t count = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        // The extra parentheses keep this from being read as the declaration of a function.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        float *out = nullptr;
        uint32_t frames = 0;
        ASSERT_TRUE(audio_decode(bytes.data(), bytes.size(), &out, &frames)) << e.path();
        // 480 frames are 10 ms. Together with the peak limits below, this catches files that
        // decode to next to nothing, to near silence or to samples beyond full scale.
        EXPECT_GT(frames, 480u) << e.path();
        float peak = 0;
        for (uint32_t i = 0; i < frames * 2; i++)
            peak = std::fmax(peak, std::fabs(out[i]));
        EXPECT_GT(peak, 0.05f) << e.path();
        EXPECT_LE(peak, 1.0f) << e.path();
        mem_free(out);
        count++;
    }
    // Without a minimum, an empty directory would pass, as the loop would check nothing.
    EXPECT_GE(count, 11u);
}

// Every sound the base content names (blocks, climates, weather, statuses,
// machines) is shipped in the client's assets: a missing one plays nothing.
TEST_F(AudioDecode, EverySoundTheBaseContentNamesIsShipped)
{
    // Captures the part after the prefix, so "base:sounds/ui/click" gives ui/click. The closing
    // quote makes the whole string match, so a name with other characters, such as capitals, is
    // not collected.
    const std::regex key("\"base:sounds/([a-z0-9_/]+)\"");
    std::set<std::string> named;
    for (const char *tree : {MAPLORN_BASE_ASSETS_DIR "/base", MAPLORN_BASE_CLIENT_ASSETS_DIR "/base"})
        for (const auto &e : std::filesystem::recursive_directory_iterator(tree)) {
            if (!e.is_regular_file() || e.path().extension() != ".json")
                continue;
            std::ifstream in(e.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The iterator points into text, which must therefore be a named string that outlives
            // the loop. The set drops names that occur more than once.
            for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it)
                named.insert((*it)[1].str());
        }
    // Guards against a pattern or path that finds nothing and so leaves nothing to check.
    EXPECT_GT(named.size(), 30u);
    for (const std::string &name : named) {
        const std::filesystem::path base = std::filesystem::path(MAPLORN_BASE_CLIENT_ASSETS_DIR) / "base/sounds" / name;
        // The exact name must exist as a file; numbered variants alone do not count.
        EXPECT_TRUE(std::filesystem::exists(base.string() + ".wav") || std::filesystem::exists(base.string() + ".ogg"))
            << "base:sounds/" << name;
    }
}

} // namespace

namespace {

// The project's Ogg files (scripts/make_ogg_fixtures.py): one second of 440 Hz
// left and 660 Hz right at 48 kHz, and one second of 440 Hz mono at 44.1 kHz.
std::vector<uint8_t> ogg_fixture(const char *name)
{
    std::ifstream in(std::string(MAPLORN_SOURCE_DIR) + "/tests/audio/ogg/" + name, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error, which is why the first Ogg
    // test asserts the size before it decodes.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Zero crossings upwards per second: the tone's frequency.
double ogg_rising_per_second(const float *samples, uint32_t frames, int channel)
{
    // Leaves out 0.1 s at each end, where encoder and conversion may disturb the tone. The
    // subtraction is unsigned, so frames must be greater than 9600.
    uint32_t from = 4800, to = frames - 4800, rising = 0;
    for (uint32_t i = from + 1; i < to; i++)
        rising += samples[2 * (i - 1) + channel] < 0 && samples[2 * i + channel] >= 0;
    // For 48000 frames the window is 38400, or 0.8 s: 352 crossings give 352 * 48000 / 38400 = 440
    // Hz. One crossing more or less shifts the result by 1.25 Hz, within the callers' tolerance of
    // 3.
    return rising * 48000.0 / (to - from);
}

class AudioDecodeOgg : public audio_env_t {};

TEST_F(AudioDecodeOgg, FilesDecodeToTheirLengthPitchAndSides)
{
    struct {
        const char *file;
        double left_hz, right_hz;
    } cases[] = {
        {"tone_48000_stereo.ogg", 440.0, 660.0},
        {"tone_44100_mono.ogg", 440.0, 440.0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> file = ogg_fixture(c.file);
        ASSERT_GT(file.size(), 1000u) << c.file;
        float *out = nullptr;
        uint32_t frames = 0;
        ASSERT_TRUE(audio_decode(file.data(), file.size(), &out, &frames)) << c.file;
        EXPECT_NEAR((double)frames, 48000.0, 8.0) << c.file;
        EXPECT_NEAR(ogg_rising_per_second(out, frames, 0), c.left_hz, 3.0) << c.file;
        EXPECT_NEAR(ogg_rising_per_second(out, frames, 1), c.right_hz, 3.0) << c.file;
        double energy = 0;
        for (uint32_t i = 4800; i < frames - 4800; i++)
            energy += out[2 * i] * out[2 * i];
        // Amplitude 0.5: power 0.125 survives the encoder and the conversion.
        EXPECT_NEAR(energy / (frames - 9600), 0.125, 0.015) << c.file;
        mem_free(out);
    }
}

TEST_F(AudioDecodeOgg, ACutFileFailsAndLeavesNothing)
{
    std::vector<uint8_t> file = ogg_fixture("tone_48000_stereo.ogg");
    // Three bytes cannot even hold the four-letter Ogg mark, so only that cut must fail. The
    // longer ones may fail or decode a part.
    for (size_t keep : {(size_t)3, (size_t)58, file.size() / 8}) {
        float *out = nullptr;
        uint32_t frames = 0;
        bool ok = audio_decode(file.data(), keep, &out, &frames);
        // A cut after the headers may decode what it holds, never more; the
        // leak check sees anything a failure left allocated.
        if (ok) {
            EXPECT_LT(frames, 48000u) << keep;
            mem_free(out);
        }
        if (keep == 3)
            EXPECT_FALSE(ok);
    }
}

} // namespace
