// Plug-in context table: slot layout and data, naming rules, lifecycle gate,
// world slots and the ledger records of every registering slot, driven from
// inside a real fixture plug-in's callbacks.
#include "engine/plugin_context.h"

#include "content/status_list.h"
#include "engine/assets.h"
#include "engine/config.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "net/net_channels.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

#include <set>

// Runs as an init callback and views the context as an array of 8-byte slots, collecting the index
// of each one that is all zero. This works only while the whole struct is made of 8-byte units, so
// a smaller member needs padding, as abi has with abi_pad.
static bool _record_null_slots(plugin_context_t *ctx, void *user)
{
    const uint64_t *slots = (const uint64_t *)ctx;
    std::set<int> *nulls = (std::set<int> *)user;
    for (int i = 0; i < (int)PLUGIN_CONTEXT_SLOTS; i++) {
        if (slots[i] == 0)
            nulls->insert(i);
    }
    return true;
}

TEST(PluginContext, DataSlotsDescribeThePluginAndTheHost)
{
    plugin_harness_t h;
    std::set<int> nulls;
    // add_probe takes the user pointer, the init callback and then an optional start callback.
    // start_engine runs init without start, so the set shows the context as a plug-in first sees
    // it.
    probe_control_t *probe = h.add_probe(&nulls, _record_null_slots);
    ASSERT_TRUE(h.start_engine());
    plugin_context_t *ctx = probe->ctx;
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->abi, 32u);
    EXPECT_EQ(ctx->abi_pad, 0u);
    // 776 bytes are 97 slots of 8 bytes, so index 96 in the check below is the last one. Adding or
    // moving a member changes these numbers.
    EXPECT_EQ(ctx->size, 776u);
    // Compared with EXPECT_EQ and not as text, so the slot must hold the interned value itself;
    // the host version below is compared by content.
    EXPECT_EQ(ctx->name, intern_get("probe"));
    EXPECT_EQ(ctx->host_kind, ENGINE_HOST_SERVER);
    EXPECT_STREQ(ctx->host_version, version_string_get());
    EXPECT_EQ(ctx->engine, h.engine);
    // Only the application and the client table are empty before start.
    EXPECT_EQ(nulls, (std::set<int>{6, 96}));
}

// Both flags start false, so a callback that never ran cannot pass the test.
struct _config_probe_t {
    bool registered = false;
    bool unregistered = false;
};

// Registers one key that stays and one that is removed again, which should leave a single ledger
// record. Keys are given in short form and get the plug-in's name in front: overlay.scale is
// stored as probe.overlay.scale.
static bool _register_config(plugin_context_t *ctx, void *user)
{
    _config_probe_t *probe = (_config_probe_t *)user;
    config_meta_t meta = {};
    // The host overrides this value; the test expects probe:name in its place.
    meta.subgroup = "ignored:name";
    probe->registered = ctx->config.int_register(ctx, "overlay.scale", 3, "Overlay scale", &meta);
    ctx->config.bool_register(ctx, "temp", true, "Temporary", &meta);
    probe->unregistered = ctx->config.unregister(ctx, "temp");
    // Metadata is required.
    EXPECT_FALSE(ctx->config.bool_register(ctx, "nometa", true, "No meta", nullptr));
    return true;
}

struct _config_view_t {
    std::string group;
    std::string subgroup;
    bool temp_found = false;
};

static void _find_config(const config_entry_view_t *entry, void *user)
{
    _config_view_t *view = (_config_view_t *)user;
    if (strcmp(entry->key, "probe.overlay.scale") == 0) {
        // Building a std::string from a null pointer is undefined, so missing groups are read as
        // empty.
        view->group = entry->group ? entry->group : "";
        view->subgroup = entry->subgroup ? entry->subgroup : "";
    }
    if (strcmp(entry->key, "probe.temp") == 0)
        view->temp_found = true;
}

TEST(PluginContext, ConfigKeysAreNamedAfterThePluginAndGroupedUnderPlugins)
{
    plugin_harness_t h;
    _config_probe_t result;
    probe_control_t *probe = h.add_probe(&result, _register_config);
    ASSERT_TRUE(h.start_engine());
    EXPECT_TRUE(result.registered);
    EXPECT_TRUE(result.unregistered);
    plugin_context_t *ctx = probe->ctx;
    // Reading does not add the prefix as registering does: the short key is unknown and yields 0,
    // while the full key finds the 3.
    EXPECT_EQ(ctx->config.int_get(ctx, "overlay.scale"), 0);
    EXPECT_EQ(ctx->config.int_get(ctx, "probe.overlay.scale"), 3);
    _config_view_t view;
    config_iterate(_find_config, &view);
    EXPECT_EQ(view.group, "base:ui.settings.groups.plugins");
    EXPECT_EQ(view.subgroup, "probe:name");
    EXPECT_FALSE(view.temp_found);
    // The key registered at init is still the plug-in's; shut-down drops it.
    ASSERT_EQ(pl_ctx_ledger(ctx)->count, 1u);
    plugins_shutdown();
    // 0 is what an unknown key gives, so the entry is gone and not merely back at its default of
    // 3.
    EXPECT_EQ(config_int_get("probe.overlay.scale"), 0);
}

// Each block pointer starts as the opposite of what is expected: init must overwrite a non-null
// value with null, and start must replace null with a real block. The key pointer is kept so that
// the result can be compared with it by address.
struct _gate_probe_t {
    const void *block_in_init = (const void *)1;
    const void *block_in_start = nullptr;
    const char *locale_key = nullptr;
    const char *locale_result = nullptr;
};

// Calls two slots that work only between start and stop. They must refuse with a neutral result,
// but init itself still succeeds, so the same plug-in goes on to start.
static bool _gate_init(plugin_context_t *ctx, void *user)
{
    _gate_probe_t *probe = (_gate_probe_t *)user;
    probe->block_in_init = ctx->defs.block_by_id(ctx, 0);
    probe->locale_key = "probe:some.key";
    probe->locale_result = ctx->locale.get(ctx, probe->locale_key);
    return true;
}

static bool _gate_start(plugin_context_t *ctx, void *user)
{
    ((_gate_probe_t *)user)->block_in_start = ctx->defs.block_by_id(ctx, 0);
    return true;
}

TEST(PluginContext, GatedSlotsWarnBeforeStartAndWorkAfterIt)
{
    plugin_harness_t h;
    _gate_probe_t result;
    h.add_probe(&result, _gate_init, _gate_start);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(result.block_in_init, nullptr);
    EXPECT_NE(result.block_in_start, nullptr);
    // A refused lookup hands back the very pointer it was given, so a caller can still show the
    // key as text.
    EXPECT_EQ(result.locale_result, result.locale_key);
    // The log is read after stop(), as in the other tests here that search it.
    h.stop();
    std::string log = h.log();
    EXPECT_NE(log.find("[W][Plugin.probe] defs.block_by_id is not available at this lifecycle stage (start()..stop() "
                       "only)"),
              std::string::npos);
    EXPECT_NE(log.find("[W][Plugin.probe] locale.get is not available"), std::string::npos);
}

TEST(PluginContext, NullContextGivesZeroResults)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start());
    // The real context is needed to reach the function pointers; each call below then passes null
    // as its context argument. Every slot must answer with its own kind of nothing: an invalid id,
    // the key, an empty string, false, 0 or null.
    plugin_context_t *ctx = probe->ctx;
    EXPECT_EQ(ctx->events.type_register(nullptr, "probe:x"), EVENTS_TYPE_INVALID);
    const char *key = "probe:key";
    EXPECT_EQ(ctx->locale.get(nullptr, key), key);
    // Output buffers start with text in them, so the empty string afterwards proves that the slot
    // wrote a terminator even on failure.
    char code[16] = "xx";
    ctx->locale.code_get(nullptr, code);
    EXPECT_STREQ(code, "");
    char name[32] = "xx";
    ctx->defs.block_name(nullptr, nullptr, 0, name, sizeof name);
    EXPECT_STREQ(name, "");
    status_list_t list;
    // The fill pattern shows that the list is really cleared: entry 5 lies beyond the count of 0
    // and must still read as zero.
    memset(&list, 0xAB, sizeof list);
    EXPECT_FALSE(ctx->world.status_get(nullptr, 0, 0, 0, 0, &list));
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.entries[5].value, 0.0f);
    // Valid metadata leaves the null context as the reason for the refusal, since a null meta is
    // refused as well.
    config_meta_t meta = {};
    EXPECT_FALSE(ctx->config.int_register(nullptr, "k", 1, "d", &meta));
    EXPECT_EQ(ctx->hooks.attach(nullptr, "tick.server.tick", nullptr, nullptr, 0), 0u);
    EXPECT_EQ(ctx->registries.get(nullptr, "block"), nullptr);
}

static bool _log_long_line(plugin_context_t *ctx, void *user)
{
    (void)user;
    // With the 8 characters of "value 7 " in front, the formatted text would be 2008 characters
    // long, well past the limit.
    std::string long_text(2000, 'y');
    ctx->log(ctx, LOG_WARN, "value %d %s", 7, long_text.c_str());
    return true;
}

TEST(PluginContext, LogSlotFormatsUnderThePluginTagAndCutsAt1024Bytes)
{
    plugin_harness_t h;
    h.add_probe(nullptr, _log_long_line);
    ASSERT_TRUE(h.start_engine());
    h.stop();
    std::string log = h.log();
    size_t at = log.find("[W][Plugin.probe] value 7 yyy");
    ASSERT_NE(at, std::string::npos);
    // Measuring starts at the message, not at the line, because the level and plug-in tag do not
    // count towards the limit.
    size_t text_start = log.find("value 7", at);
    size_t end = log.find('\n', at);
    // The 1024 bytes include the terminator, which leaves 1023 characters: 8 of "value 7 " and
    // 1015 times y.
    EXPECT_EQ(end - text_start, 1023u);
}

// What the last forwarded status_set received, plus how many calls have arrived since the test
// reset it.
struct _world_call_t {
    uint16_t dimension = 0;
    int32_t x = 0, y = 0, z = 0;
    status_entry_t entry = {};
    int calls = 0;
};
// Global because the host's functions take no user pointer through which a fake could find its
// record.
static _world_call_t g_world_call;

static bool _fake_status_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry)
{
    // The old count is read while the new value is being built, before the assignment replaces it,
    // so the counter survives the overwrite.
    g_world_call = {dimension, x, y, z, entry, g_world_call.calls + 1};
    return true;
}

// Each flag starts as the opposite of its expected result, so a call that was never made fails the
// test.
struct _world_probe_t {
    bool without_host = true;
    bool with_host = false;
    bool status_get_without = true;
};

// Makes the same status_set call first without a world host and then with one, so the host is the
// only difference between the two results. The host is taken away again at the end, because it is
// set for the process and not for this plug-in.
static bool _world_start(plugin_context_t *ctx, void *user)
{
    _world_probe_t *probe = (_world_probe_t *)user;
    // The fields are status, block and value; the test finds the 2 again as entry.block.
    status_entry_t entry = {1, 2, 0.5f};
    plugins_world_host_set(nullptr);
    probe->without_host = ctx->world.status_set(ctx, 3, 4, 5, 6, entry);
    status_list_t list;
    probe->status_get_without = ctx->world.status_get(ctx, 0, 0, 0, 0, &list);
    // The order is status_get, status_set, status_clear, sound_emit, placement_plan. Only
    // status_set is filled, the one slot called while this host is in place.
    static const plugin_world_host_t host = {nullptr, _fake_status_set, nullptr, nullptr, nullptr};
    plugins_world_host_set(&host);
    probe->with_host = ctx->world.status_set(ctx, 3, 4, 5, 6, entry);
    plugins_world_host_set(nullptr);
    return true;
}

TEST(PluginContext, WorldSlotsForwardToTheWorldHostOrWarnWithoutOne)
{
    // The record outlives a single test run, so it is cleared before the calls are counted.
    g_world_call = {};
    plugin_harness_t h;
    _world_probe_t result;
    h.add_probe(&result, nullptr, _world_start);
    ASSERT_TRUE(h.start());
    EXPECT_FALSE(result.without_host);
    EXPECT_FALSE(result.status_get_without);
    EXPECT_TRUE(result.with_host);
    // One call, not two: the attempt without a host must stop in the slot and never reach the
    // fake.
    EXPECT_EQ(g_world_call.calls, 1);
    EXPECT_EQ(g_world_call.dimension, 3);
    EXPECT_EQ(g_world_call.z, 6);
    EXPECT_EQ(g_world_call.entry.block, 2);
    EXPECT_EQ(g_world_call.entry.value, 0.5f);
    h.stop();
    std::string log = h.log();
    EXPECT_NE(log.find("[W][Plugins] world.status_set: no world on this host (server-only)"), std::string::npos);
    EXPECT_NE(log.find("[W][Plugins] world.status_get: no world on this host (server-only)"), std::string::npos);
}

static void _channel_handler(plugin_context_t *, uint16_t, const uint8_t *, const void *, uint64_t, void *) {}

// Id 0 means no channel. The two names that must be refused start at 1, so that only a real
// refusal turns them into 0.
struct _channel_probe_t {
    uint16_t id = 0;
    uint16_t too_long = 1;
    uint16_t empty = 1;
};

static bool _channel_start(plugin_context_t *ctx, void *user)
{
    _channel_probe_t *probe = (_channel_probe_t *)user;
    probe->id = ctx->net.channel_register(ctx, "x", NET_CHANNEL_RELIABLE, _channel_handler, nullptr);
    // 60 characters, or 66 once "probe:" is put in front. The warning quotes the short name as the
    // plug-in gave it.
    std::string long_name(60, 'c');
    probe->too_long = ctx->net.channel_register(ctx, long_name.c_str(), NET_CHANNEL_RELIABLE, _channel_handler, nullptr);
    probe->empty = ctx->net.channel_register(ctx, "", NET_CHANNEL_RELIABLE, _channel_handler, nullptr);
    return true;
}

TEST(PluginContext, ChannelsAreNamedAfterThePluginAndGoWhenItStops)
{
    plugin_harness_t h;
    _channel_probe_t result;
    h.add_probe(&result, nullptr, _channel_start);
    ASSERT_TRUE(h.start());
    ASSERT_NE(result.id, 0);
    EXPECT_EQ(result.too_long, 0);
    EXPECT_EQ(result.empty, 0);
    char name[64];
    uint32_t flags = 0;
    ASSERT_TRUE(net_channels_info_get(result.id, name, sizeof name, &flags));
    EXPECT_STREQ(name, "probe:x");
    EXPECT_TRUE(plugins_disable("probe", h.app));
    // The id was valid a moment ago, so this failure shows that disabling removed the channel
    // although the plug-in did not unregister it.
    EXPECT_FALSE(net_channels_info_get(result.id, name, sizeof name, &flags));
    h.stop();
    EXPECT_NE(h.log().find("[W][Plugin.probe] Channel name '" + std::string(60, 'c') + "' is too long"),
              std::string::npos);
}

struct _assets_probe_t {
    bool registered = false;
    bool dotted = true;
    bool slashed = true;
};

static bool _assets_start(plugin_context_t *ctx, void *user)
{
    _assets_probe_t *probe = (_assets_probe_t *)user;
    // A null folder selects the default one, which is assets in the plug-in's own directory.
    probe->registered = ctx->assets.folder_register(ctx, nullptr);
    // A folder has to be one plain name, so neither ".." nor a path with a slash can lead out of
    // the plug-in's directory.
    probe->dotted = ctx->assets.folder_register(ctx, "..");
    probe->slashed = ctx->assets.folder_register(ctx, "../x");
    return true;
}

TEST(PluginContext, AssetFolderLivesUnderThePluginDirectoryAndUnloadsOnStop)
{
    plugin_harness_t h;
    _assets_probe_t result;
    // Written before the start because the start callback registers the folder. Through it the
    // file is known as probe:data/thing, without the extension.
    h.tmp.write("plugins/probe/assets/probe/data/thing.json", R"({"a":1})");
    h.add_probe(&result, nullptr, _assets_start);
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(result.registered);
    EXPECT_FALSE(result.dotted);
    EXPECT_FALSE(result.slashed);
    EXPECT_NE(assets_json_get("probe:data/thing"), nullptr);
    EXPECT_TRUE(plugins_disable("probe", h.app));
    EXPECT_EQ(assets_json_get("probe:data/thing"), nullptr);
    h.stop();
    // A refused folder name is reported in the same sentence as a lifecycle refusal, with the
    // reason in brackets after the slot name. Rewording either one affects this text.
    EXPECT_NE(h.log().find("[W][Plugin.probe] assets.folder_register (the folder must be one plain name) is not "
                           "available at this lifecycle stage (start()..stop() only)"),
              std::string::npos);
}

static int g_hook_calls;
static plugin_context_t *g_hook_owner;

static void _hook(plugin_context_t *owner, float time_step, void *user)
{
    (void)time_step;
    (void)user;
    // The first argument is the plug-in that attached the hook; the test compares it with the
    // probe's context.
    g_hook_owner = owner;
    g_hook_calls++;
}

// Handle 0 means not attached. The starting values are again the reverse of what the test expects.
struct _hook_probe_t {
    uint64_t unknown = 1;
    uint64_t known = 0;
};

static bool _hook_start(plugin_context_t *ctx, void *user)
{
    _hook_probe_t *probe = (_hook_probe_t *)user;
    // This name has no hook point on this host, so attaching yields 0 and a warning, and the start
    // carries on.
    probe->unknown = ctx->hooks.attach(ctx, "tick.client.frame", _hook, nullptr, 0);
    probe->known = ctx->hooks.attach(ctx, "tick.test", _hook, nullptr, 0);
    return true;
}

TEST(PluginContext, HooksAttachByNameWithThePluginAsOwner)
{
    plugin_harness_t h;
    _hook_probe_t result;
    probe_control_t *probe = h.add_probe(&result, nullptr, _hook_start);
    ASSERT_TRUE(h.start_engine());
    // The point has to exist before the plug-in starts, because attaching looks it up by name.
    // That is why the harness is brought up in two steps: start_engine, then the registration,
    // then app_init, which runs the start callback.
    int32_t point = hooks_point_register("tick.test");
    ASSERT_GE(point, 0);
    h.app = app_init(h.engine);
    ASSERT_TRUE(h.app);
    EXPECT_EQ(result.unknown, 0u);
    ASSERT_NE(result.known, 0u);
    g_hook_calls = 0;
    hooks_fire_tick((uint32_t)point, 0.05f);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(g_hook_owner, probe->ctx);
    EXPECT_TRUE(plugins_disable("probe", h.app));
    // The point still exists and may be fired, but the count must stay at 1 because disabling
    // detached the hook.
    hooks_fire_tick((uint32_t)point, 0.05f);
    EXPECT_EQ(g_hook_calls, 1);
    h.stop();
    EXPECT_NE(h.log().find("[W][Plugin.probe] This host has no hook point 'tick.client.frame'"), std::string::npos);
}

static bool _fixture_command(const command_context_t *, uint64_t, const char *const *, void *)
{
    return true;
}

static bool _command_start(plugin_context_t *ctx, void *user)
{
    (void)user;
    command_meta_t meta = {};
    meta.description = "Fixture";
    // The result of the registration is also the result of the start callback, so a refused
    // command makes the start fail.
    return ctx->commands.command_register(ctx, "probefix", _fixture_command, nullptr, &meta);
}

static bool _command_stop(plugin_context_t *ctx, void *user)
{
    // The user pointer serves as a switch: non-null means the plug-in cleans up after itself, null
    // leaves the command for the host to drop.
    if (user)
        ctx->commands.command_unregister(ctx, "probefix");
    return true;
}

TEST(PluginContext, SlashCommandLeftBehindIsDroppedOnDisable)
{
    // Runs both kinds of plug-in through the same steps. The command must be gone either way; the
    // difference is whether the host reports that it dropped one.
    for (bool unregisters_itself : {false, true}) {
        SCOPED_TRACE(unregisters_itself);
        plugin_harness_t h;
        probe_control_t *probe = h.add("probe", "libprobe.so");
        // The value 1 is only tested against null and never followed.
        probe->user = unregisters_itself ? (void *)1 : nullptr;
        probe->on_start = _command_start;
        probe->on_stop = _command_stop;
        ASSERT_TRUE(h.start());
        EXPECT_TRUE(commands_exists("probefix"));
        EXPECT_TRUE(plugins_disable("probe", h.app));
        EXPECT_FALSE(commands_exists("probefix"));
        // Empty in both rounds: unregistering removes the record itself, and the clean-up on
        // disable takes any that remain.
        EXPECT_EQ(pl_ctx_ledger(probe->ctx)->count, 0u);
        h.stop();
        bool dropped = h.log().find("[Plugin.probe] Dropped 1 registration(s) the plugin left") != std::string::npos;
        EXPECT_EQ(dropped, !unregisters_itself);
    }
}

static int _console_fixture(lua_State *L)
{
    // A Lua C function leaves its results on the stack and returns how many there are, here one
    // string.
    lua_pushstring(L, "from probe");
    return 1;
}

// Covers the three places a function can go: the table named after the plug-in, the globals when
// the table is null, and a table given by name. The chain stops at the first refusal and makes the
// start fail.
static bool _console_start(plugin_context_t *ctx, void *user)
{
    (void)user;
    return ctx->console.command_register(ctx, "overlay", _console_fixture, nullptr, "probe.overlay(): fixture") &&
           ctx->console.command_register_in(ctx, nullptr, "probeglobal", _console_fixture, nullptr,
                                            "probeglobal(): fixture") &&
           ctx->console.command_register_in(ctx, "ProbeTable", "call", _console_fixture, nullptr,
                                            "ProbeTable.call(): fixture");
}

struct _console_names_t {
    std::set<std::string> names;
};

static void _collect_console_names(const console_function_view_t *view, void *user)
{
    ((_console_names_t *)user)->names.insert(view->full_name);
}

// Lists the console functions afresh on each call, so it reflects the state after an unregister or
// a disable. Names are matched in full, with the table in front where there is one.
static bool _has_console_function(const char *full_name)
{
    _console_names_t seen;
    console_iterate(_collect_console_names, &seen);
    return seen.names.count(full_name) != 0;
}

TEST(PluginContext, ConsoleFunctionsLiveInThePluginTableOrWhereToldAndGoOnDisable)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add_probe(nullptr, nullptr, _console_start);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(plugins_is_enabled("probe"));
    for (const char *name : {"probe.overlay", "probeglobal", "ProbeTable.call"})
        EXPECT_TRUE(_has_console_function(name)) << name;
    // Calling through Lua shows that the name really leads to the function and is not just listed.
    EXPECT_EQ(lua_eval("probe.overlay()"), "from probe");
    EXPECT_EQ(lua_eval("probeglobal()"), "from probe");

    // Undoing one itself leaves the other two to the host.
    EXPECT_TRUE(probe->ctx->console.command_unregister_in(probe->ctx, "ProbeTable", "call"));
    EXPECT_FALSE(_has_console_function("ProbeTable.call"));
    // Three were registered and one was undone by hand, so two remain. The log line at the end
    // must report the same two.
    EXPECT_EQ(pl_ctx_ledger(probe->ctx)->count, 2u);
    EXPECT_TRUE(plugins_disable("probe", h.app));
    for (const char *name : {"probe.overlay", "probeglobal"})
        EXPECT_FALSE(_has_console_function(name)) << name;
    h.stop();
    EXPECT_NE(h.log().find("[Plugin.probe] Dropped 2 registration(s) the plugin left"), std::string::npos);
}

// Filled during init. The fields that must become false or 0 start as true or 1, and those that
// must be filled start empty.
struct _before_start_t {
    bool unregistered = true;
    uint64_t version = 1;
    bool console = true;
    bool command = true;
    bool has_option = false;
    std::string option;
};

// Tries slots of three kinds before the start: asset calls that quietly return nothing,
// registrations that are refused with a warning, and command-line access, which already works.
static bool _ungated_in_init(plugin_context_t *ctx, void *user)
{
    _before_start_t *probe = (_before_start_t *)user;
    probe->unregistered = ctx->assets.folder_unregister(ctx, nullptr);
    probe->version = ctx->assets.version(ctx);
    probe->console = ctx->console.command_register(ctx, "early", _console_fixture, nullptr, "probe.early()");
    command_meta_t meta = {};
    probe->command = ctx->commands.command_register(ctx, "probeearly", _fixture_command, nullptr, &meta);
    probe->has_option = ctx->cmdline.has(ctx, "plugins-dir");
    const char *value = ctx->cmdline.get(ctx, "plugins-dir");
    // An option that is absent may give null, which must not reach std::string.
    probe->option = value ? value : "";
    return true;
}

TEST(PluginContext, SlotsBeforeStartRefuseGatedWorkAndStaySilentWhereTheyShould)
{
    plugin_harness_t h;
    _before_start_t result;
    probe_control_t *probe = h.add_probe(&result, _ungated_in_init);
    ASSERT_TRUE(h.start_engine());
    EXPECT_FALSE(result.unregistered);
    EXPECT_EQ(result.version, 0u);
    EXPECT_FALSE(result.console);
    EXPECT_FALSE(result.command);
    EXPECT_TRUE(result.has_option);
    EXPECT_EQ(result.option, h.tmp.file("plugins"));
    // A refused registration must leave no record, or the host would later try to drop something
    // that never existed.
    EXPECT_EQ(pl_ctx_ledger(probe->ctx)->count, 0u);
    h.stop();
    std::string log = h.log();
    EXPECT_NE(log.find("[W][Plugin.probe] console.command_register is not available at this lifecycle stage"),
              std::string::npos);
    EXPECT_NE(log.find("[W][Plugin.probe] commands.command_register is not available at this lifecycle stage"),
              std::string::npos);
    // Finding no mention of the slot name is the check that these two calls stay silent.
    EXPECT_EQ(log.find("assets.folder_unregister"), std::string::npos);
    EXPECT_EQ(log.find("assets.version"), std::string::npos);
}

// Gathers what the fakes received. Every fake appends to calls, so that one string shows the order
// as well as the coordinates. Pointers are kept as they came, to be compared by address.
struct _world_args_t {
    std::string calls;
    const double *position = nullptr;
    std::string sound;
    float volume = 0, near_distance = 0, far_distance = 0;
    const char *channel = nullptr;
    const placement_request_t *request = nullptr;
    placement_plan_t *plan = nullptr;
    uint16_t status = 0, block = 0;
    uint8_t flag = 0;
};
static _world_args_t g_world_args;

static bool _fake_status_get(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_list_t *out)
{
    g_world_args.calls += "get(" + std::to_string(dimension) + "," + std::to_string(x) + "," + std::to_string(y) +
                          "," + std::to_string(z) + ")";
    // Writes through the caller's list, so the test can see that results travel back as well as
    // arguments forward.
    out->count = 1;
    out->entries[0] = {7, 0, 1.0f};
    return true;
}

static bool _fake_status_clear(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t status)
{
    g_world_args.calls += "clear(" + std::to_string(dimension) + "," + std::to_string(x) + "," + std::to_string(y) +
                          "," + std::to_string(z) + ")";
    g_world_args.status = status;
    return true;
}

static bool _fake_sound_emit(uint16_t dimension, const double position[3], const char *sound_key, float volume,
                             float distance_near, float distance_far, const char *channel)
{
    g_world_args.calls += "sound(" + std::to_string(dimension) + ")";
    // Stores the address, not the three numbers: the slot must pass on the plug-in's own array
    // without copying it.
    g_world_args.position = position;
    g_world_args.sound = sound_key ? sound_key : "";
    g_world_args.volume = volume;
    g_world_args.near_distance = distance_near;
    g_world_args.far_distance = distance_far;
    g_world_args.channel = channel;
    return true;
}

static bool _fake_placement_plan(uint16_t dimension, uint16_t block, uint8_t flag, const placement_request_t *request,
                                 placement_plan_t *result)
{
    g_world_args.calls += "plan(" + std::to_string(dimension) + ")";
    g_world_args.block = block;
    g_world_args.flag = flag;
    g_world_args.request = request;
    g_world_args.plan = result;
    return true;
}

struct _world_all_t {
    bool ok[4] = {};
    status_list_t list = {};
    double position[3] = {1.5, 2.5, 3.5};
    // These two ints only lend distinct addresses. The fakes store the cast pointers and never
    // read through them.
    int request_stand_in = 0;
    int plan_stand_in = 0;
};

static bool _world_all_start(plugin_context_t *ctx, void *user)
{
    _world_all_t *probe = (_world_all_t *)user;
    // Each call uses another dimension, and the coordinates differ in value and sign, so a swapped
    // argument would change the recorded text.
    probe->ok[0] = ctx->world.status_get(ctx, 2, -1, 64, 9, &probe->list);
    probe->ok[1] = ctx->world.status_clear(ctx, 3, 10, 20, -30, 5);
    probe->ok[2] = ctx->world.sound_emit(ctx, 4, probe->position, "base:sound/bell", 0.75f, 2.0f, 16.0f, "blocks");
    probe->ok[3] = ctx->world.placement_plan(ctx, 5, 42, 1, (const placement_request_t *)&probe->request_stand_in,
                                             (placement_plan_t *)&probe->plan_stand_in);
    return true;
}

TEST(PluginContext, EveryWorldSlotPassesItsArgumentsOnUnchanged)
{
    // The second function, status_set, stays null because the start callback does not call it.
    static const plugin_world_host_t host = {_fake_status_get, nullptr, _fake_status_clear, _fake_sound_emit,
                                             _fake_placement_plan};
    g_world_args = {};
    _world_all_t result;
    plugin_harness_t h;
    h.add_probe(&result, nullptr, _world_all_start);
    plugins_world_host_set(&host);
    bool started = h.start();
    // Removed before the assertion, because a failing ASSERT_TRUE leaves the test at once and the
    // host would stay set for the tests that follow.
    plugins_world_host_set(nullptr);
    ASSERT_TRUE(started);
    for (bool ok : result.ok)
        EXPECT_TRUE(ok);
    // One string proves that each slot reached its own function once and in the order of the
    // calls.
    EXPECT_EQ(g_world_args.calls, "get(2,-1,64,9)clear(3,10,20,-30)sound(4)plan(5)");
    EXPECT_EQ(result.list.count, 1);
    EXPECT_EQ(result.list.entries[0].status, 7);
    EXPECT_EQ(g_world_args.status, 5);
    EXPECT_EQ(g_world_args.position, result.position);
    EXPECT_EQ(g_world_args.sound, "base:sound/bell");
    EXPECT_EQ(g_world_args.volume, 0.75f);
    EXPECT_EQ(g_world_args.near_distance, 2.0f);
    EXPECT_EQ(g_world_args.far_distance, 16.0f);
    EXPECT_STREQ(g_world_args.channel, "blocks");
    EXPECT_EQ(g_world_args.block, 42);
    EXPECT_EQ(g_world_args.flag, 1);
    EXPECT_EQ((const void *)g_world_args.request, (const void *)&result.request_stand_in);
    EXPECT_EQ((void *)g_world_args.plan, (void *)&result.plan_stand_in);
}
