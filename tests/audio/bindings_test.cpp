// The Audio console table called from a Lua state that installs the console
// registry, with the engine on SDL's dummy output.
#include "tests/audio/audio_fixture.h"

#include <lua.hpp>

#include "engine/console.h"

namespace {

// Snippets of Lua go through run(), which gives back one string to compare. SetUp starts the sound
// engine, then the console, registers the bindings and only then installs the registry, so the new
// Lua state has the Audio table. Globals last from one run() to the next within a test, as h does.
// Some tests also read g_audio.voices directly, to see what a call from Lua set on the voice.
class AudioTable : public audio_env_t {
protected:
    lua_State *L = nullptr;
    uint64_t installed = 0;

    void SetUp() override
    {
        audio_env_t::SetUp();
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(audio_bindings_register());
        L = luaL_newstate();
        luaL_openlibs(L);
        console_registry_install(L, &installed);
        sound_put("base:sounds/ui/click", wav_bytes(48000, 2, std::vector<float>(480 * 2, 0.5f)));
    }
    // Goes in the reverse order of SetUp: the Lua state is closed before the console registry it
    // was filled from.
    void TearDown() override
    {
        lua_close(L);
        console_shutdown();
        audio_env_t::TearDown();
    }
    // Runs a chunk; its first result as text, or "error: <message>".
    std::string run(const std::string &code)
    {
        // The inner function lets a chunk hold statements before its return. tostring uses the
        // first result only, and a chunk that returns nothing is an error, since tostring needs an
        // argument.
        std::string wrapped = "return tostring((function() " + code + " end)())";
        if (luaL_loadstring(L, wrapped.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string e = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return e;
        }
        std::string out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return out;
    }
};

TEST_F(AudioTable, PlayGivesAHandleThatPlaysUntilTheEnd)
{
    EXPECT_EQ(run("h = Audio.play('base:sounds/ui/click'); return h % 1 == 0 and type(h)"), "number");
    EXPECT_EQ(run("return Audio.playing(h)"), "true");
    audio_update();
    EXPECT_EQ(run("return Audio.playing(h)"), "true");
    // The click is 480 frames long, so 481 take the voice past its end.
    feed(481);
    audio_update();
    EXPECT_EQ(run("return Audio.playing(h)"), "false");
    EXPECT_EQ(run("return Audio.play(42) ~= nil"), "true"); // a number is a Lua string too
    EXPECT_NE(run("return Audio.play({})").find("error: "), std::string::npos);
}

TEST_F(AudioTable, ChannelOptionPicksTheChannelOrInteraction)
{
    // The number 4 is the index of ui, yet {channel=4} gives interaction: the option goes by name,
    // and a value that names no channel falls back.
    struct {
        const char *option;
        uint32_t channel;
    } cases[] = {{"{channel='ui'}", AUDIO_CH_UI}, {"{channel='nowhere'}", AUDIO_CH_INTERACTION},
                 {"nil", AUDIO_CH_INTERACTION}, {"{channel=4}", AUDIO_CH_INTERACTION}};
    for (const auto &c : cases) {
        std::string h = run(std::string("return Audio.play('base:sounds/ui/click', ") + c.option + ")");
        uint32_t handle = (uint32_t)std::stoul(h);
        // A handle keeps its slot in the low 8 bits and its generation above them: 256 is slot 0,
        // generation 1.
        EXPECT_EQ(g_audio.voices[handle & 0xffu].channel, c.channel) << c.option;
    }
    std::string h = run("return Audio.play('base:sounds/ui/click', {volume=0.5, loop=true, rate=2, fade_in=1})");
    const audio_voice_t &v = g_audio.voices[std::stoul(h) & 0xffu];
    EXPECT_FLOAT_EQ(v.gain, 0.5f);
    EXPECT_EQ(v.loop, 1);
    EXPECT_FLOAT_EQ(v.rate, 2.0f);
    EXPECT_FLOAT_EQ(v.fade_rate, 1.0f);
}

TEST_F(AudioTable, EmitNeedsAPosition)
{
    EXPECT_NE(run("return Audio.emit('base:sounds/ui/click', 5)").find("position {x,y,z} expected"), std::string::npos);
    std::string h = run("return Audio.emit('base:sounds/ui/click', {1, 2, 3}, {max_dist=9})");
    const audio_voice_t &v = g_audio.voices[std::stoul(h) & 0xffu];
    EXPECT_EQ(v.positional, 1);
    EXPECT_FLOAT_EQ(v.pos[2], 3.0f);
    EXPECT_FLOAT_EQ(v.max_dist, 9.0f);
}

TEST_F(AudioTable, VolumesOfMasterAndChannels)
{
    audio_update();
    EXPECT_EQ(run("return Audio.setVolume('master', 2)"), "1");
    // The answer is the volume still in force, 1; the 0.5 counts only after the flush and update
    // below.
    EXPECT_EQ(run("return Audio.setVolume('music', 0.5)"), "1");
    EXPECT_EQ(run("return Audio.volume('music')"), "1");
    events_flush();
    audio_update();
    EXPECT_EQ(run("return Audio.volume('music')"), "0.5");
    EXPECT_EQ(run("return Audio.volume('master')"), "1");
    EXPECT_NE(run("return Audio.volume('drums')").find("unknown audio channel 'drums'"), std::string::npos);
    EXPECT_NE(run("return Audio.setVolume('music')").find("error: "), std::string::npos);
    EXPECT_EQ(run("return table.concat(Audio.channels(), ',')"), "music,ambience,environment,interaction,ui,machines");
}

TEST_F(AudioTable, DeviceSwitchesAtTheNextFrame)
{
    audio_device_set("elsewhere");
    events_flush();
    audio_update();
    // The device is paused again after a switch, as in SetUp, or its own thread could feed the
    // mixer too.
    SDL_PauseAudioDevice(g_audio.device, 1);
    EXPECT_EQ(run("return Audio.device()"), "elsewhere");
    EXPECT_EQ(run("return Audio.setDevice('')"), "elsewhere");
    events_flush();
    audio_update();
    SDL_PauseAudioDevice(g_audio.device, 1);
    EXPECT_EQ(run("return Audio.device()"), "");
    EXPECT_EQ(run("return type(Audio.devices())"), "table");
}

TEST_F(AudioTable, SilentWithoutTheEngine)
{
    // The console and the Lua state stay up, so calls still reach the bindings. An unknown channel
    // now gives 0, where it raises an error with the engine running.
    audio_shutdown();
    EXPECT_EQ(run("return Audio.play('base:sounds/ui/click')"), "nil");
    EXPECT_EQ(run("return Audio.emit('base:sounds/ui/click', {0, 0, 0})"), "nil");
    EXPECT_EQ(run("return Audio.playing(256)"), "false");
    EXPECT_EQ(run("return Audio.volume('drums')"), "0");
    EXPECT_EQ(run("return #Audio.channels() + #Audio.devices()"), "0");
    EXPECT_EQ(run("return Audio.device()"), "");
}

} // namespace
