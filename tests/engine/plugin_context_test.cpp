// Plug-in context table: slot layout and data, naming rules, lifecycle gate,
// world slots and the ledger records of every registering slot, driven from
// inside a real fixture plug-in's callbacks.
#include "engine/plugin_context.h"

#include "engine/assets.h"
#include "engine/config.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

#include <set>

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
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &nulls;
    probe->on_init = _record_null_slots;
    ASSERT_TRUE(h.start_engine());
    plugin_context_t *ctx = probe->ctx;
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->abi, 32u);
    EXPECT_EQ(ctx->abi_pad, 0u);
    EXPECT_EQ(ctx->size, 776u);
    EXPECT_EQ(ctx->name, intern_get("probe"));
    EXPECT_EQ(ctx->host_kind, ENGINE_HOST_SERVER);
    EXPECT_STREQ(ctx->host_version, version_string_get());
    EXPECT_EQ(ctx->engine, h.engine);
    // Only the application and the client table are empty before start.
    EXPECT_EQ(nulls, (std::set<int>{6, 96}));
}

struct _config_probe_t {
    bool registered = false;
    bool unregistered = false;
};

static bool _register_config(plugin_context_t *ctx, void *user)
{
    _config_probe_t *probe = (_config_probe_t *)user;
    config_meta_t meta = {};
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
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &result;
    probe->on_init = _register_config;
    ASSERT_TRUE(h.start_engine());
    EXPECT_TRUE(result.registered);
    EXPECT_TRUE(result.unregistered);
    plugin_context_t *ctx = probe->ctx;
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
    EXPECT_EQ(config_int_get("probe.overlay.scale"), 0);
}

struct _gate_probe_t {
    const void *block_in_init = (const void *)1;
    const void *block_in_start = nullptr;
    const char *locale_key = nullptr;
    const char *locale_result = nullptr;
};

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
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &result;
    probe->on_init = _gate_init;
    probe->on_start = _gate_start;
    ASSERT_TRUE(h.start());
    EXPECT_EQ(result.block_in_init, nullptr);
    EXPECT_NE(result.block_in_start, nullptr);
    EXPECT_EQ(result.locale_result, result.locale_key);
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
    plugin_context_t *ctx = probe->ctx;
    EXPECT_EQ(ctx->events.type_register(nullptr, "probe:x"), EVENTS_TYPE_INVALID);
    const char *key = "probe:key";
    EXPECT_EQ(ctx->locale.get(nullptr, key), key);
    char code[16] = "xx";
    ctx->locale.code_get(nullptr, code);
    EXPECT_STREQ(code, "");
    char name[32] = "xx";
    ctx->defs.block_name(nullptr, nullptr, 0, name, sizeof name);
    EXPECT_STREQ(name, "");
    status_list_t list;
    memset(&list, 0xAB, sizeof list);
    EXPECT_FALSE(ctx->world.status_get(nullptr, 0, 0, 0, 0, &list));
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.entries[5].value, 0.0f);
    config_meta_t meta = {};
    EXPECT_FALSE(ctx->config.int_register(nullptr, "k", 1, "d", &meta));
    EXPECT_EQ(ctx->hooks.attach(nullptr, "tick.server.tick", nullptr, nullptr, 0), 0u);
    EXPECT_EQ(ctx->registries.get(nullptr, "block"), nullptr);
}

static bool _log_long_line(plugin_context_t *ctx, void *user)
{
    (void)user;
    std::string long_text(2000, 'y');
    ctx->log(ctx, LOG_WARN, "value %d %s", 7, long_text.c_str());
    return true;
}

TEST(PluginContext, LogSlotFormatsUnderThePluginTagAndCutsAt1024Bytes)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->on_init = _log_long_line;
    ASSERT_TRUE(h.start_engine());
    h.stop();
    std::string log = h.log();
    size_t at = log.find("[W][Plugin.probe] value 7 yyy");
    ASSERT_NE(at, std::string::npos);
    size_t text_start = log.find("value 7", at);
    size_t end = log.find('\n', at);
    EXPECT_EQ(end - text_start, 1023u);
}

struct _world_call_t {
    uint16_t dimension = 0;
    int32_t x = 0, y = 0, z = 0;
    status_entry_t entry = {};
    int calls = 0;
};
static _world_call_t g_world_call;

static bool _fake_status_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry)
{
    g_world_call = {dimension, x, y, z, entry, g_world_call.calls + 1};
    return true;
}

struct _world_probe_t {
    bool without_host = true;
    bool with_host = false;
    bool status_get_without = true;
};

static bool _world_start(plugin_context_t *ctx, void *user)
{
    _world_probe_t *probe = (_world_probe_t *)user;
    status_entry_t entry = {1, 2, 0.5f};
    plugins_world_host_set(nullptr);
    probe->without_host = ctx->world.status_set(ctx, 3, 4, 5, 6, entry);
    status_list_t list;
    probe->status_get_without = ctx->world.status_get(ctx, 0, 0, 0, 0, &list);
    static const plugin_world_host_t host = {nullptr, _fake_status_set, nullptr, nullptr, nullptr};
    plugins_world_host_set(&host);
    probe->with_host = ctx->world.status_set(ctx, 3, 4, 5, 6, entry);
    plugins_world_host_set(nullptr);
    return true;
}

TEST(PluginContext, WorldSlotsForwardToTheWorldHostOrWarnWithoutOne)
{
    plugin_harness_t h;
    _world_probe_t result;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &result;
    probe->on_start = _world_start;
    ASSERT_TRUE(h.start());
    EXPECT_FALSE(result.without_host);
    EXPECT_FALSE(result.status_get_without);
    EXPECT_TRUE(result.with_host);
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

struct _channel_probe_t {
    uint16_t id = 0;
    uint16_t too_long = 1;
    uint16_t empty = 1;
};

static bool _channel_start(plugin_context_t *ctx, void *user)
{
    _channel_probe_t *probe = (_channel_probe_t *)user;
    probe->id = ctx->net.channel_register(ctx, "x", NET_CHANNEL_RELIABLE, _channel_handler, nullptr);
    std::string long_name(60, 'c');
    probe->too_long = ctx->net.channel_register(ctx, long_name.c_str(), NET_CHANNEL_RELIABLE, _channel_handler, nullptr);
    probe->empty = ctx->net.channel_register(ctx, "", NET_CHANNEL_RELIABLE, _channel_handler, nullptr);
    return true;
}

TEST(PluginContext, ChannelsAreNamedAfterThePluginAndGoWhenItStops)
{
    plugin_harness_t h;
    _channel_probe_t result;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &result;
    probe->on_start = _channel_start;
    ASSERT_TRUE(h.start());
    ASSERT_NE(result.id, 0);
    EXPECT_EQ(result.too_long, 0);
    EXPECT_EQ(result.empty, 0);
    char name[64];
    uint32_t flags = 0;
    ASSERT_TRUE(net_channels_info_get(result.id, name, sizeof name, &flags));
    EXPECT_STREQ(name, "probe:x");
    EXPECT_TRUE(plugins_disable("probe", h.app));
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
    probe->registered = ctx->assets.folder_register(ctx, nullptr);
    probe->dotted = ctx->assets.folder_register(ctx, "..");
    probe->slashed = ctx->assets.folder_register(ctx, "../x");
    return true;
}

TEST(PluginContext, AssetFolderLivesUnderThePluginDirectoryAndUnloadsOnStop)
{
    plugin_harness_t h;
    _assets_probe_t result;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    h.tmp.write("plugins/probe/assets/probe/data/thing.json", R"({"a":1})");
    probe->user = &result;
    probe->on_start = _assets_start;
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(result.registered);
    EXPECT_FALSE(result.dotted);
    EXPECT_FALSE(result.slashed);
    EXPECT_NE(assets_json_get("probe:data/thing"), nullptr);
    EXPECT_TRUE(plugins_disable("probe", h.app));
    EXPECT_EQ(assets_json_get("probe:data/thing"), nullptr);
    h.stop();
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
    g_hook_owner = owner;
    g_hook_calls++;
}

struct _hook_probe_t {
    uint64_t unknown = 1;
    uint64_t known = 0;
};

static bool _hook_start(plugin_context_t *ctx, void *user)
{
    _hook_probe_t *probe = (_hook_probe_t *)user;
    probe->unknown = ctx->hooks.attach(ctx, "tick.client.frame", _hook, nullptr, 0);
    probe->known = ctx->hooks.attach(ctx, "tick.test", _hook, nullptr, 0);
    return true;
}

TEST(PluginContext, HooksAttachByNameWithThePluginAsOwner)
{
    plugin_harness_t h;
    _hook_probe_t result;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &result;
    probe->on_start = _hook_start;
    ASSERT_TRUE(h.start_engine());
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
    return ctx->commands.command_register(ctx, "probefix", _fixture_command, nullptr, &meta);
}

static bool _command_stop(plugin_context_t *ctx, void *user)
{
    if (user)
        ctx->commands.command_unregister(ctx, "probefix");
    return true;
}

TEST(PluginContext, SlashCommandLeftBehindIsDroppedOnDisable)
{
    for (bool unregisters_itself : {false, true}) {
        SCOPED_TRACE(unregisters_itself);
        plugin_harness_t h;
        probe_control_t *probe = h.add("probe", "libprobe.so");
        probe->user = unregisters_itself ? (void *)1 : nullptr;
        probe->on_start = _command_start;
        probe->on_stop = _command_stop;
        ASSERT_TRUE(h.start());
        EXPECT_TRUE(commands_exists("probefix"));
        EXPECT_TRUE(plugins_disable("probe", h.app));
        EXPECT_FALSE(commands_exists("probefix"));
        EXPECT_EQ(pl_ctx_ledger(probe->ctx)->count, 0u);
        h.stop();
        bool dropped = h.log().find("[Plugin.probe] Dropped 1 registration(s) the plugin left") != std::string::npos;
        EXPECT_EQ(dropped, !unregisters_itself);
    }
}
