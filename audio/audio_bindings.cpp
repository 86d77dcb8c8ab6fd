// The console table Audio: the engine's play, stop, retarget, volume and
// device operations for console sessions and scripts.
#include <cstring>

#include <lua.hpp>

#include "audio/audio.h"
#include "engine/config.h"
#include "engine/console.h"
#include "world/console_lua_world.h"

namespace {

// Resets both outputs first, then overwrites only what the table at idx holds with the right type;
// a wrongly typed field is skipped without an error. Each lua_getfield is paired with a lua_pop,
// so the stack is as the caller left it.
void _ab_opts_read(lua_State *L, int idx, audio_play_opts_t *o, uint32_t *channel)
{
    *o = audio_play_opts_t{};
    *channel = AUDIO_CH_INTERACTION;
    // A missing argument also lands here, so Audio.play(key) alone runs with the default options
    // on the interaction channel.
    if (!lua_istable(L, idx))
        return;
    lua_getfield(L, idx, "channel");
    if (lua_type(L, -1) == LUA_TSTRING) {
        int32_t found = audio_channel_find(lua_tostring(L, -1));
        // An unknown channel name falls back to the interaction channel here, while
        // _ab_volume_body raises an error for one.
        if (found >= 0)
            *channel = (uint32_t)found;
    }
    lua_pop(L, 1);
    // Pointers into o let one loop read all numeric options; a new one needs only another pair
    // here.
    struct {
        const char *name;
        float *field;
    } numbers[] = {{"volume", &o->volume}, {"fade_in", &o->fade_in}, {"ref_dist", &o->ref_dist},
                   {"max_dist", &o->max_dist}, {"rate", &o->rate}};
    for (const auto &n : numbers) {
        lua_getfield(L, idx, n.name);
        // The exact type test leaves out numeric strings: volume = "0.5" keeps the default.
        if (lua_type(L, -1) == LUA_TNUMBER)
            *n.field = (float)lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    lua_getfield(L, idx, "loop");
    // Follows Lua truth, where only nil and false are false: an absent field means no loop, but
    // loop = 0 turns looping on.
    o->loop = lua_toboolean(L, -1) ? 1 : 0;
    lua_pop(L, 1);
}

int _ab_handle_push(lua_State *L, uint32_t handle)
{
    // Handle 0 means that nothing plays. It becomes nil because 0 is true in Lua, and scripts
    // could not test the result with a plain if.
    if (handle == 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, (lua_Integer)handle);
    return 1;
}

uint32_t _ab_handle_check(lua_State *L, int idx)
{
    // Raises a Lua error for anything not convertible to an integer, including the nil that play
    // or emit returns when no sound started.
    return (uint32_t)luaL_checkinteger(L, idx);
}

int _ab_play(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    audio_play_opts_t o;
    uint32_t channel;
    _ab_opts_read(L, 2, &o, &channel);
    return _ab_handle_push(L, audio_play(key, channel, &o));
}

int _ab_emit(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    double xyz[3];
    uint16_t dimension = 0;
    // luaL_argerror leaves the function by a Lua error and does not come back, so xyz is read
    // below only once it has been filled.
    if (!console_lua_pos_get(L, 2, xyz, &dimension))
        return luaL_argerror(L, 2, "position {x,y,z} expected");
    const float pos[3] = {(float)xyz[0], (float)xyz[1], (float)xyz[2]};
    audio_play_opts_t o;
    uint32_t channel;
    _ab_opts_read(L, 3, &o, &channel);
    return _ab_handle_push(L, audio_emit(key, channel, pos, &o));
}

int _ab_stop(lua_State *L)
{
    audio_stop(_ab_handle_check(L, 1), (float)luaL_optnumber(L, 2, 0));
    return 0;
}

int _ab_stop_all(lua_State *L)
{
    (void)L;
    audio_stop_all();
    return 0;
}

int _ab_gain_set(lua_State *L)
{
    // Read in its own statement so that argument 1 is checked before argument 2; C++ leaves the
    // evaluation order inside one call open.
    uint32_t h = _ab_handle_check(L, 1);
    audio_gain_set(h, (float)luaL_checknumber(L, 2), (float)luaL_optnumber(L, 3, 0));
    return 0;
}

int _ab_rate_set(lua_State *L)
{
    uint32_t h = _ab_handle_check(L, 1);
    audio_rate_set(h, (float)luaL_checknumber(L, 2), (float)luaL_optnumber(L, 3, 0));
    return 0;
}

int _ab_playing(lua_State *L)
{
    lua_pushboolean(L, audio_playing(_ab_handle_check(L, 1)));
    return 1;
}

// Shared by volume and setVolume.
int _ab_volume_body(lua_State *L, bool set)
{
    const char *name = luaL_checkstring(L, 1);
    // Checked before anything else is decided, so a bad value raises an error even when no
    // channels exist.
    if (set)
        luaL_checknumber(L, 2);
    // Without channels the answer is 0 and a new value is dropped, for "master" too.
    if (audio_channel_count() == 0) {
        lua_pushnumber(L, 0);
        return 1;
    }
    // "master" is not looked up among the channels: its volume lives in the config and is clamped
    // here, so 1.7 is stored as 1 and -0.2 as 0.
    if (strcmp(name, "master") == 0) {
        if (set) {
            double v = lua_tonumber(L, 2);
            config_float_set("audio.volume.master", v < 0 ? 0 : v > 1 ? 1 : v);
        }
        lua_pushnumber(L, config_float_get("audio.volume.master"));
        return 1;
    }
    int32_t index = audio_channel_find(name);
    if (index < 0)
        return luaL_error(L, "unknown audio channel '%s'", name);
    if (set)
        audio_channel_volume_set((uint32_t)index, (float)lua_tonumber(L, 2));
    // Read back after a set, so the script gets the value the engine holds and not its own
    // argument.
    lua_pushnumber(L, audio_channel_volume_get((uint32_t)index));
    return 1;
}

int _ab_volume(lua_State *L) { return _ab_volume_body(L, false); }
int _ab_volume_set(lua_State *L) { return _ab_volume_body(L, true); }

int _ab_channels(lua_State *L)
{
    uint32_t count = audio_channel_count();
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        const char *name = audio_channel_name(i);
        // lua_pushstring turns NULL into nil, which would leave a hole in the array; the empty
        // string keeps later names at their index.
        lua_pushstring(L, name ? name : "");
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

int _ab_devices(lua_State *L)
{
    const char *names[16];
    // The buffer limits the list to 16 names, and the loop relies on the returned count staying
    // within that.
    uint32_t count = audio_devices_get(names, 16);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_pushstring(L, names[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

int _ab_device(lua_State *L)
{
    lua_pushstring(L, audio_device_get());
    return 1;
}

int _ab_device_set(lua_State *L)
{
    audio_device_set(luaL_checkstring(L, 1));
    // Asks for the device again instead of echoing the argument, so the script can see what is
    // selected after the call.
    lua_pushstring(L, audio_device_get());
    return 1;
}

} // namespace

bool audio_bindings_register(void)
{
    static const struct {
        const char *name;
        lua_CFunction fn;
        const char *help;
    } functions[] = {
        {"play", _ab_play,
         "Audio.play(key[, {channel=, volume=, loop=, fade_in=, rate=}]): play a sound; returns a handle or nil"},
        {"emit", _ab_emit,
         "Audio.emit(key, pos[, {channel=, volume=, loop=, ref_dist=, max_dist=, rate=}]): play a positional sound; "
         "returns a handle or nil"},
        {"stop", _ab_stop, "Audio.stop(handle[, fade_out]): stop a playing sound, optionally fading out over seconds"},
        {"stopAll", _ab_stop_all, "Audio.stopAll(): immediately stop every playing sound"},
        {"setGain", _ab_gain_set,
         "Audio.setGain(handle, volume[, ramp]): retarget a playing sound's volume 0..1 over ramp seconds"},
        {"setRate", _ab_rate_set,
         "Audio.setRate(handle, rate[, ramp]): retarget a playing sound's playback rate (pitch + speed, 0.05..4) over "
         "ramp seconds"},
        {"playing", _ab_playing, "Audio.playing(handle): whether the sound is still playing"},
        {"volume", _ab_volume, "Audio.volume(channel) -> number: a channel's volume 0..1 ('master' included)"},
        {"setVolume", _ab_volume_set,
         "Audio.setVolume(channel, value) -> number: set a channel's volume 0..1 ('master' included)"},
        {"channels", _ab_channels, "Audio.channels(): array of registered channel names"},
        {"devices", _ab_devices, "Audio.devices(): array of available playback device names"},
        {"device", _ab_device, "Audio.device() -> string: the playback device ('' = system default)"},
        {"setDevice", _ab_device_set,
         "Audio.setDevice(name) -> string: select the playback device ('' = system default)"},
    };
    bool ok = true;
    // The call stands left of && so that it runs even after an earlier failure: one refused name
    // does not keep the others from being registered, yet the result is still false.
    for (const auto &f : functions)
        ok = console_command_register("Audio", f.name, f.fn, nullptr, f.help) && ok;
    return ok;
}
