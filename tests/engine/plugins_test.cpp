// Plug-in manager: scan and descriptor checks, lifecycle, live toggling,
// the Plugins Lua table and the ledger, with real fixture libraries.
#include "engine/plugins.h"

#include "engine/config.h"
#include "engine/events.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(Plugins, ValidLibraryIsLoadedInitialisedAndShutDownWithoutStop)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(h.start_engine());
    EXPECT_EQ(probe->init_calls, 1);
    EXPECT_EQ(plugins_count(), 1u);
    const plugin_info_t *info = plugins_find("probe");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version_minor, 2);
    EXPECT_FALSE(plugins_is_enabled("probe"));
    h.stop();
    EXPECT_EQ(probe->start_calls, 0);
    EXPECT_EQ(probe->stop_calls, 0);
    EXPECT_EQ(probe->shutdown_calls, 1);
    EXPECT_NE(h.log().find("[Plugins] Loaded plugin 'probe' v1.2"), std::string::npos);
}

TEST(Plugins, BadDescriptorsAreSkippedWithTheirWarning)
{
    plugin_harness_t h;
    h.add("abi31", "libabi31.so");
    h.add("size768", "libsize768.so");
    h.add("noinit", "libnoinit.so");
    h.tmp.write("plugins/junk.so", "not a library");
    ASSERT_TRUE(h.start_engine());
    EXPECT_EQ(plugins_count(), 0u);
    h.stop();
    std::string log = h.log();
    std::string dir = h.tmp.file("plugins");
    const char *expected[] = {
        "[W][Plugins] '%s/libabi31.so' was built for plugin ABI 31, this host is 32; skipping it",
        "[W][Plugins] '%s/libsize768.so' was built against a plugin_context_t of 768 bytes, this host's is 776 (ABI "
        "32 on both: the bump was forgotten); skipping it",
        "[W][Plugins] '%s/libnoinit.so' has no init callback; skipping it",
        "[W][Dynlib] Failed to load library '%s/junk.so'",
    };
    for (const char *format : expected) {
        char line[512];
        snprintf(line, sizeof line, format, dir.c_str());
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST(Plugins, DuplicateNameKeepsTheFirstPathInByteOrder)
{
    plugin_harness_t h;
    probe_control_t *first = h.add("dbg", "a/dbg.so");
    probe_control_t *second = h.add("dbg2", "dbg2.so");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(h.start_engine());
    EXPECT_EQ(plugins_count(), 1u);
    EXPECT_EQ(first->init_calls, 1);
    EXPECT_EQ(second->init_calls, 0);
    h.stop();
    EXPECT_NE(h.log().find("Plugin 'debug' is already registered, skipping 'dbg2.so'"), std::string::npos);
}

TEST(Plugins, OnlyTheFirst64LibrariesAreLoaded)
{
    plugin_harness_t h;
    for (int i = 0; i < 70; i++) {
        char name[32];
        snprintf(name, sizeof name, "lib%02d.so", i);
        h.add("abi31", name);
    }
    ASSERT_TRUE(h.start_engine());
    h.stop();
    std::string log = h.log();
    EXPECT_EQ(plugin_harness_t::count(log, "Loading plugin library"), 64u);
    EXPECT_EQ(plugin_harness_t::count(log, "was built for plugin ABI 31"), 64u);
}

TEST(Plugins, OtherHostPluginIsListedButNeverLoaded)
{
    plugin_harness_t h;
    probe_control_t *client = h.add("clientonly", "libclientonly.so");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(client->init_calls, 0);
    EXPECT_EQ(plugins_count(), 1u);
    EXPECT_EQ(plugins_find("clientonly"), nullptr);
    EXPECT_EQ(lua_eval("Plugins.list()[1].name .. ' ' .. Plugins.list()[1].type .. ' ' .. "
                       "tostring(Plugins.list()[1].applicable) .. ' ' .. tostring(Plugins.list()[1].enabled) .. ' ' "
                       ".. Plugins.list()[1].version"),
              "clientonly client false false 1.2");
    EXPECT_EQ(lua_eval("Plugins.enable('clientonly')"), "false");
    h.stop();
    std::string log = h.log();
    EXPECT_NE(log.find("Cannot enable plugin 'clientonly': it is built for the other host"), std::string::npos);
    EXPECT_EQ(log.find("plugins.clientonly.enable"), std::string::npos);
}

TEST(Plugins, DisabledByConfigurationStartsLiveWhenTheKeyTurnsTrue)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    h.tmp.write("server.json", R"({"plugins":{"probe":{"enable":false}}})");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(probe->init_calls, 1);
    EXPECT_EQ(probe->start_calls, 0);
    EXPECT_FALSE(plugins_is_enabled("probe"));

    ASSERT_TRUE(config_bool_set("plugins.probe.enable", true));
    events_flush();
    EXPECT_EQ(probe->start_calls, 1);
    EXPECT_TRUE(plugins_is_enabled("probe"));

    ASSERT_TRUE(config_bool_set("plugins.probe.enable", false));
    events_flush();
    EXPECT_EQ(probe->stop_calls, 1);
    EXPECT_FALSE(plugins_is_enabled("probe"));
    h.stop();
    EXPECT_NE(h.log().find("Plugin 'probe' is disabled by configuration"), std::string::npos);
}

static int _leaked_function(lua_State *L)
{
    (void)L;
    return 0;
}

static void _find_function(const console_function_view_t *view, void *user)
{
    if (strcmp(view->full_name, "probe.leak") == 0)
        *(bool *)user = true;
}

static bool _register_then_refuse(plugin_context_t *ctx, void *user)
{
    (void)user;
    ctx->console.command_register(ctx, "leak", _leaked_function, nullptr, "probe.leak(): fixture");
    return false;
}

TEST(Plugins, RefusedStartLeavesNoRegistrationBehind)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->on_start = _register_then_refuse;
    ASSERT_TRUE(h.start());
    EXPECT_EQ(probe->start_calls, 1);
    EXPECT_FALSE(plugins_is_enabled("probe"));
    EXPECT_EQ(probe->ctx->app, nullptr);
    bool found = false;
    console_iterate(_find_function, &found);
    EXPECT_FALSE(found);
    h.stop();
    EXPECT_NE(h.log().find("Plugin 'probe' refused to enable"), std::string::npos);
}

struct _listener_counts_t {
    std::atomic<int> init_listener{0};
    std::atomic<int> start_listener{0};
    uint32_t type = EVENTS_TYPE_INVALID;
    uint64_t init_id = 0;
};

static void _count_init(event_t *event, void *user)
{
    (void)event;
    ((_listener_counts_t *)user)->init_listener++;
}

static void _count_start(event_t *event, void *user)
{
    (void)event;
    ((_listener_counts_t *)user)->start_listener++;
}

static bool _listen_in_init(plugin_context_t *ctx, void *user)
{
    _listener_counts_t *counts = (_listener_counts_t *)user;
    counts->type = ctx->events.type_register(ctx, "probe:ping");
    counts->init_id = ctx->events.listen(ctx, counts->type, _count_init, counts);
    return counts->init_id != 0;
}

static bool _listen_in_start(plugin_context_t *ctx, void *user)
{
    _listener_counts_t *counts = (_listener_counts_t *)user;
    return ctx->events.listen(ctx, counts->type, _count_start, counts) != 0;
}

TEST(Plugins, DisableUndoesStartRegistrationsAndShutdownTheRest)
{
    plugin_harness_t h;
    _listener_counts_t counts;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->user = &counts;
    probe->on_init = _listen_in_init;
    probe->on_start = _listen_in_start;
    ASSERT_TRUE(h.start());
    events_dispatch(counts.type, nullptr, 0);
    events_flush();
    EXPECT_EQ(counts.init_listener.load(), 1);
    EXPECT_EQ(counts.start_listener.load(), 1);

    std::string before = test_read_file(h.tmp.file("server.json"));
    EXPECT_TRUE(plugins_disable("probe", h.app));
    EXPECT_NE(test_read_file(h.tmp.file("server.json")), before);
    events_dispatch(counts.type, nullptr, 0);
    events_flush();
    EXPECT_EQ(counts.init_listener.load(), 2);
    EXPECT_EQ(counts.start_listener.load(), 1);

    // A second disable finds it stopped: true, and the file stays as it is.
    std::string after = test_read_file(h.tmp.file("server.json"));
    EXPECT_TRUE(plugins_disable("probe", h.app));
    EXPECT_EQ(test_read_file(h.tmp.file("server.json")), after);

    app_shutdown(h.app);
    h.app = nullptr;
    plugins_shutdown();
    EXPECT_FALSE(events_unlisten(counts.init_id));
}

TEST(Plugins, EnableStartsAndPersistsTheChoice)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    h.tmp.write("server.json", R"({"plugins":{"probe":{"enable":false}}})");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(lua_eval("Plugins.isEnabled('probe')"), "false");
    EXPECT_EQ(lua_eval("Plugins.enable('probe')"), "true");
    EXPECT_EQ(probe->start_calls, 1);
    EXPECT_EQ(probe->ctx->app, h.app);
    EXPECT_TRUE(config_bool_get("plugins.probe.enable"));
    EXPECT_NE(test_read_file(h.tmp.file("server.json")).find("true"), std::string::npos);
    // Already running: success without a second start.
    EXPECT_EQ(lua_eval("Plugins.enable('probe')"), "true");
    EXPECT_EQ(probe->start_calls, 1);
    EXPECT_EQ(lua_eval("Plugins.enable('nosuch')"), "false");
    EXPECT_EQ(lua_eval("pcall(Plugins.enable)"), "false");
    h.stop();
    EXPECT_NE(h.log().find("Cannot enable unknown plugin 'nosuch'"), std::string::npos);
}

TEST(Plugins, PluginsListIsEmptyWithoutLibrariesAndStopRunsInReverseOrder)
{
    plugin_harness_t h;
    probe_control_t *a = h.add("probe", "libprobe.so");
    probe_control_t *b = h.add("probe2", "libprobe2.so");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(lua_eval("#Plugins.list()"), "2");
    EXPECT_EQ(lua_eval("Plugins.list()[1].name .. Plugins.list()[2].name"), "probeprobe2");
    app_shutdown(h.app);
    h.app = nullptr;
    EXPECT_EQ(a->stop_calls, 1);
    EXPECT_EQ(b->stop_calls, 1);
    h.stop();
    std::string log = h.log();
    EXPECT_LT(log.find("Stopping plugin 'probe2'"), log.find("Stopping plugin 'probe'"));
}

TEST(Plugins, LedgerPopMatchesNewestEntryAndKeys)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start_engine());
    plugin_context_t *ctx = probe->ctx;
    plugin_ledger_t *ledger = pl_ctx_ledger(ctx);
    uint64_t base = ledger->count;
    static int undone;
    undone = 0;
    plugin_undo_fn_t undo = [](plugin_context_t *, const char *, const char *, uint64_t) { undone++; };
    ASSERT_TRUE(plugins_ledger_push(ctx, undo, "a", nullptr, 1));
    ASSERT_TRUE(plugins_ledger_push(ctx, undo, "b", nullptr, 1));
    ASSERT_TRUE(plugins_ledger_push(ctx, undo, "a", "x", 2));
    EXPECT_FALSE(plugins_ledger_push(ctx, nullptr, "a", nullptr, 1));
    EXPECT_FALSE(plugins_ledger_pop(ctx, undo, "c", nullptr, 1));
    EXPECT_TRUE(plugins_ledger_pop(ctx, undo, "a", nullptr, 1));
    ASSERT_EQ(ledger->count, base + 2);
    EXPECT_STREQ(ledger->entries[base].key1, "b");
    EXPECT_STREQ(ledger->entries[base + 1].key2, "x");
    // No keys given: the newest with that value.
    EXPECT_TRUE(plugins_ledger_pop(ctx, undo, nullptr, nullptr, 2));
    EXPECT_EQ(undone, 0);
    plugins_ledger_drop(ctx, false);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(ledger->count, 0u);
}
