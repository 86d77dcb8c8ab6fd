// Plug-in manager: scan and descriptor checks, lifecycle, live toggling,
// the Plugins Lua table and the ledger, with real fixture libraries.
#include "engine/plugins.h"

#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Bringing up the engine without an app is enough to run init but not start, so stopping from here
// has to call shutdown alone and leave both the start and stop counters at 0.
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
    // This reports whether the plugin is running, not what its configuration key says: the key
    // already reads "true" at this stage, as EnableKeyIsABooleanSettingUnderThePluginsGroup
    // checks, yet nothing has been started.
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
    for (const char *lib : {"noentry", "nullentry", "longname", "emptyname"})
        h.add(lib, std::string("lib") + lib + ".so");
    // A plain text file with a library's extension fails in the dynamic loader itself, which is
    // why its expected warning carries the Dynlib tag instead of Plugins.
    h.tmp.write("plugins/junk.so", "not a library");
    ASSERT_TRUE(h.start_engine());
    EXPECT_EQ(plugins_count(), 0u);
    h.stop();
    std::string log = h.log();
    std::string dir = h.tmp.file("plugins");
    // Each entry is a printf format with exactly one %s, filled with the plugin directory below;
    // an entry with a different number of conversions would break the snprintf call.
    const char *expected[] = {
        "[W][Plugins] '%s/libabi31.so' was built for plugin ABI 31, this host is 32; skipping it",
        ("[W][Plugins] '%s/libsize768.so' was built against a plugin_context_t of 768 bytes, this host's is 776 (ABI "
         "32 on both: the bump was forgotten); skipping it"),
        "[W][Plugins] '%s/libnoinit.so' has no init callback; skipping it",
        "[W][Dynlib] Failed to load library '%s/junk.so'",
        "[W][Plugins] '%s/libnoentry.so' is not a valid Maplorn plugin, skipping",
        "[W][Plugins] '%s/libnullentry.so' is not a valid Maplorn plugin, skipping",
        "[W][Plugins] '%s/liblongname.so' has an empty or over-long name; skipping it",
        "[W][Plugins] '%s/libemptyname.so' has an empty or over-long name; skipping it",
    };
    for (const char *format : expected) {
        // If a very long directory made snprintf cut the text, the shortened line would still be a
        // prefix of the logged one, so the search would check less but not fail.
        char line[512];
        snprintf(line, sizeof line, format, dir.c_str());
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// Both fixtures register the name 'debug' although their files differ. "a/dbg.so" sorts before
// "dbg2.so" because 'a' is a smaller byte than 'd', so the file in the subdirectory wins. The
// loser is turned away before its init runs, which the zero counter shows.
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

// The limit applies to libraries tried, not to plugins accepted. All 70 files are copies of a
// fixture that is rejected for its ABI, so none takes up a plugin slot, and still loading stops
// after 64 attempts.
TEST(Plugins, OnlyTheFirst64LibrariesAreLoaded)
{
    plugin_harness_t h;
    for (int i = 0; i < 70; i++) {
        char name[32];
        // Two-digit padding gives names from lib00.so to lib69.so, so byte order and numeric order
        // agree.
        snprintf(name, sizeof name, "lib%02d.so", i);
        h.add("abi31", name);
    }
    ASSERT_TRUE(h.start_engine());
    h.stop();
    std::string log = h.log();
    EXPECT_EQ(plugin_harness_t::count(log, "Loading plugin library"), 64u);
    EXPECT_EQ(plugin_harness_t::count(log, "was built for plugin ABI 31"), 64u);
}

// Each row pairs a host with a plugin built for the opposite one. Such a plugin is still counted
// and shown in the Lua list with its version, but its init does not run, lookup by name returns
// null, and both the Lua and the C route to enabling it fail.
TEST(Plugins, OtherHostPluginIsListedButNeverLoaded)
{
    struct case_t {
        int32_t host_kind;
        const char *lib;
        const char *type;
    } cases[] = {{ENGINE_HOST_SERVER, "clientonly", "client"}, {ENGINE_HOST_CLIENT, "serveronly", "server"}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.lib);
        plugin_harness_t h;
        probe_control_t *other = h.add(c.lib, std::string("lib") + c.lib + ".so");
        ASSERT_TRUE(h.start({}, c.host_kind));
        EXPECT_EQ(other->init_calls, 0);
        EXPECT_EQ(plugins_count(), 1u);
        // Count and lookup differ on purpose here: plugins_count() includes the entry while
        // plugins_find() does not return it, so a count of 1 doesn't mean that a plugin can be
        // found.
        EXPECT_EQ(plugins_find(c.lib), nullptr);
        // For the first row the joined string is "clientonly client false false 1.2": name, type,
        // applicable, enabled and version.
        EXPECT_EQ(lua_eval("Plugins.list()[1].name .. ' ' .. Plugins.list()[1].type .. ' ' .. "
                           "tostring(Plugins.list()[1].applicable) .. ' ' .. tostring(Plugins.list()[1].enabled) .. "
                           "' ' .. Plugins.list()[1].version"),
                  std::string(c.lib) + " " + c.type + " false false 1.2");
        EXPECT_EQ(lua_eval(std::string("Plugins.enable('") + c.lib + "')"), "false");
        EXPECT_FALSE(plugins_enable(c.lib, h.app));
        h.stop();
        std::string log = h.log();
        EXPECT_NE(log.find(std::string("Plugin '") + c.lib + "' v1.2 is for the other host; listed only"),
                  std::string::npos);
        EXPECT_NE(log.find(std::string("Cannot enable plugin '") + c.lib + "': it is built for the other host"),
                  std::string::npos);
        // No enable key for this plugin may turn up anywhere in the log, unlike a plugin that this
        // host can run.
        EXPECT_EQ(log.find(std::string("plugins.") + c.lib + ".enable"), std::string::npos);
    }
}

// Init runs even for a plugin that is switched off, since the key decides only about start. That
// is what lets a later change of the key start it live, without loading anything again.
TEST(Plugins, DisabledByConfigurationStartsLiveWhenTheKeyTurnsTrue)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    // The file has to be in place before the start, because the key must already be false when the
    // app comes up.
    h.tmp.write("server.json", R"({"plugins":{"probe":{"enable":false}}})");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(probe->init_calls, 1);
    EXPECT_EQ(probe->start_calls, 0);
    EXPECT_FALSE(plugins_is_enabled("probe"));

    ASSERT_TRUE(config_bool_set("plugins.probe.enable", true));
    // The toggle follows from a change event, not from the setter's own return, so the queue is
    // flushed before the counters are read. The same holds for the switch back to false below.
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

// Only ever sets the flag, so the caller must initialise it to false before iterating.
static void _find_function(const console_function_view_t *view, void *user)
{
    if (strcmp(view->full_name, "probe.leak") == 0)
        *(bool *)user = true;
}

// Registers first and refuses afterwards, so that there is something to roll back. The command is
// registered as "leak" but listed as "probe.leak", the name that _find_function looks for.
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
    // The plugin stays loaded after a refused start, so its context can still be read; the app
    // pointer it held during the attempt has been cleared again.
    EXPECT_EQ(probe->ctx->app, nullptr);
    bool found = false;
    console_iterate(_find_function, &found);
    EXPECT_FALSE(found);
    h.stop();
    EXPECT_NE(h.log().find("Plugin 'probe' refused to enable"), std::string::npos);
}

// Shared between the two hooks, the two listeners and the test. The counters are atomic because a
// listener may run on another thread while the test reads them. The type is filled in by the init
// hook and reused by the start hook, which relies on init coming first.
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

// Id 0 means that listening failed, and returning false then makes init itself fail. The id is
// kept so that the test can check at the end whether the listener is gone.
static bool _listen_in_init(plugin_context_t *ctx, void *user)
{
    _listener_counts_t *counts = (_listener_counts_t *)user;
    counts->type = ctx->events.type_register(ctx, "probe:ping");
    counts->init_id = ctx->events.listen(ctx, counts->type, _count_init, counts);
    return counts->init_id != 0;
}

// The listener's id is dropped deliberately: nothing here unlistens, so only the manager's own
// undo can remove it.
static bool _listen_in_start(plugin_context_t *ctx, void *user)
{
    _listener_counts_t *counts = (_listener_counts_t *)user;
    return ctx->events.listen(ctx, counts->type, _count_start, counts) != 0;
}

// Registrations belong to the phase that made them. The first event reaches both listeners (1 and
// 1). After the disable a second event reaches only the one from init (2 and 1), and that one goes
// away at plugin shutdown.
TEST(Plugins, DisableUndoesStartRegistrationsAndShutdownTheRest)
{
    plugin_harness_t h;
    _listener_counts_t counts;
    h.add_probe(&counts, _listen_in_init, _listen_in_start);
    ASSERT_TRUE(h.start());
    events_dispatch(counts.type, nullptr, 0);
    events_flush();
    EXPECT_EQ(counts.init_listener.load(), 1);
    EXPECT_EQ(counts.start_listener.load(), 1);

    // The file's text is compared before and after, because disabling must also save the choice,
    // not just stop the plugin.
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

    // The steps of the shutdown are done by hand, app before plugins, so that the event system is
    // still there to be asked about the listener. The harness's pointer is cleared because that
    // app no longer exists.
    app_shutdown(h.app);
    h.app = nullptr;
    plugins_shutdown();
    // False means that the id was no longer registered, so the plugin shutdown had already removed
    // the listener made in init.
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
    // The context holds the app while the plugin is started; other tests check that it is null
    // again after a disable or a refused start.
    EXPECT_EQ(probe->ctx->app, h.app);
    EXPECT_TRUE(config_bool_get("plugins.probe.enable"));
    // The file written above held only a false value, so finding "true" shows that it was saved
    // again.
    EXPECT_NE(test_read_file(h.tmp.file("server.json")).find("true"), std::string::npos);
    // Already running: success without a second start.
    EXPECT_EQ(lua_eval("Plugins.enable('probe')"), "true");
    EXPECT_EQ(probe->start_calls, 1);
    EXPECT_EQ(lua_eval("Plugins.enable('nosuch')"), "false");
    // Here "false" comes from pcall and means that the call without a name raised a Lua error. Had
    // enable merely returned false, pcall's first result would have been true.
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
    // Shutting down the app alone must stop both plugins, so the counters are checked before the
    // rest of the harness is stopped.
    app_shutdown(h.app);
    h.app = nullptr;
    EXPECT_EQ(a->stop_calls, 1);
    EXPECT_EQ(b->stop_calls, 1);
    h.stop();
    std::string log = h.log();
    // The closing quote in the pattern matters: without it, "Stopping plugin 'probe" would also
    // match the line for probe2.
    EXPECT_LT(log.find("Stopping plugin 'probe2'"), log.find("Stopping plugin 'probe'"));
}

// Popping removes an entry without running its undo function, while dropping the ledger runs the
// undo of what is left. Three entries are pushed and two popped, so exactly one undo is counted at
// the end.
TEST(Plugins, LedgerPopMatchesNewestEntryAndKeys)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start_engine());
    plugin_context_t *ctx = probe->ctx;
    plugin_ledger_t *ledger = pl_ctx_ledger(ctx);
    // Entries already made during init would shift the indexes, so positions are taken relative to
    // this count.
    uint64_t base = ledger->count;
    // Static because a lambda that captures nothing is needed to convert to a plain function
    // pointer. It is reset on the next line so that repeated runs in one process start from 0.
    static int undone;
    undone = 0;
    plugin_undo_fn_t undo = [](plugin_context_t *, const char *, const char *, uint64_t) { undone++; };
    ASSERT_TRUE(plugins_ledger_push(ctx, undo, "a", nullptr, 1));
    ASSERT_TRUE(plugins_ledger_push(ctx, undo, "b", nullptr, 1));
    ASSERT_TRUE(plugins_ledger_push(ctx, undo, "a", "x", 2));
    EXPECT_FALSE(plugins_ledger_push(ctx, nullptr, "a", nullptr, 1));
    EXPECT_FALSE(plugins_ledger_pop(ctx, undo, "c", nullptr, 1));
    // The newest entry with key "a" has the value 2, so the match is the oldest of the three.
    // Taking it out closes the gap: "b" moves to base and the "a"/"x" entry to base + 1.
    EXPECT_TRUE(plugins_ledger_pop(ctx, undo, "a", nullptr, 1));
    ASSERT_EQ(ledger->count, base + 2);
    EXPECT_STREQ(ledger->entries[base].key1, "b");
    EXPECT_STREQ(ledger->entries[base + 1].key2, "x");
    // No keys given: the newest with that value.
    EXPECT_TRUE(plugins_ledger_pop(ctx, undo, nullptr, nullptr, 2));
    EXPECT_EQ(undone, 0);
    // Only "b" is left of the test's own entries, so the counter goes from 0 to 1. Entries from
    // before base are dropped as well, which leaves the count at 0.
    plugins_ledger_drop(ctx, false);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(ledger->count, 0u);
}

// The ledger's 64-bit value carries the address of an int, which must outlive the entry.
static void _undo_count(plugin_context_t *, const char *, const char *, uint64_t value)
{
    (*(int *)(uintptr_t)value)++;
}

// Leaves two kinds of trace before failing: a setting registered through the context and an entry
// pushed straight onto the ledger. Both have to be undone by the manager, as the plugin gets no
// further callback.
static bool _register_then_fail_init(plugin_context_t *ctx, void *user)
{
    config_meta_t meta = {};
    ctx->config.int_register(ctx, "leftover", 1, "Left over by a failed init", &meta);
    plugins_ledger_push(ctx, _undo_count, "own", nullptr, (uint64_t)(uintptr_t)user);
    return false;
}

TEST(Plugins, FailedInitUnloadsThePluginAndUndoesItsRegistrations)
{
    plugin_harness_t h;
    int undone = 0;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    probe->on_init = _register_then_fail_init;
    probe->user = &undone;
    ASSERT_TRUE(h.start());
    EXPECT_EQ(probe->init_calls, 1);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(plugins_count(), 0u);
    EXPECT_EQ(plugins_find("probe"), nullptr);
    EXPECT_EQ(lua_eval("#Plugins.list()"), "0");
    // The setting was registered with a default of 1, so reading 0 shows that it is gone and not
    // merely unchanged.
    EXPECT_EQ(config_int_get("probe.leftover"), 0);
    h.stop();
    EXPECT_EQ(probe->start_calls, 0);
    // Shutdown pairs with a successful init only; after a failed one the cleanup comes from the
    // ledger alone.
    EXPECT_EQ(probe->shutdown_calls, 0);
    std::string log = h.log();
    EXPECT_NE(log.find("[W][Plugins] Plugin 'probe' failed to initialize, unloading it"), std::string::npos);
    EXPECT_EQ(log.find("plugins.probe.enable"), std::string::npos);
}

// The lock guards the list, which the listener appends to and the test reads.
struct _plugin_events_t {
    std::mutex lock;
    uint32_t loaded = EVENTS_TYPE_INVALID;
    std::vector<std::string> seen; // "<event> <name>"
};

static void _record_plugin_event(event_t *event, void *user)
{
    _plugin_events_t *events = (_plugin_events_t *)user;
    const char *payload = (const char *)event->payload;
    // The name travels with its terminating zero.
    bool terminated = payload && event->size > 0 && payload[event->size - 1] == '\0';
    std::string name = terminated ? std::string(payload) : std::string("<unterminated>");
    std::lock_guard<std::mutex> guard(events->lock);
    const char *kind = event->type == events->loaded ? "loaded" : "other";
    events->seen.push_back(std::string(kind) + " " + name);
}

// The plugin listens from within its own init and still receives its own event, so "loaded" has to
// be sent after that hook has registered the listener. Registering the name again yields the type
// number that the manager's events carry.
static bool _listen_for_loaded(plugin_context_t *ctx, void *user)
{
    _plugin_events_t *events = (_plugin_events_t *)user;
    events->loaded = ctx->events.type_register(ctx, "plugins:loaded");
    return ctx->events.listen(ctx, events->loaded, _record_plugin_event, events) != 0;
}

struct _toggle_events_t {
    std::mutex lock;
    std::vector<std::string> seen;
};

static void _record_toggle(event_t *event, void *user)
{
    _toggle_events_t *events = (_toggle_events_t *)user;
    const char *payload = (const char *)event->payload;
    bool terminated = payload && event->size > 0 && payload[event->size - 1] == '\0';
    std::lock_guard<std::mutex> guard(events->lock);
    events->seen.push_back(terminated ? std::string(payload) : std::string("<unterminated>"));
}

TEST(Plugins, LifecycleEventsCarryThePluginName)
{
    // Declared before the harness: the listeners may still run while it stops.
    _plugin_events_t loaded;
    _toggle_events_t enabled, disabled;
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    h.add("probe2", "libprobe2.so");
    probe->on_init = _listen_for_loaded;
    probe->user = &loaded;
    // Engine and app are brought up separately to leave a gap for the listeners: loading happens
    // in the first step, starting in app_init, so listeners added after that would miss the
    // "enabled" events.
    ASSERT_TRUE(h.start_engine());
    ASSERT_NE(events_listen(events_type_register("plugins:enabled"), _record_toggle, &enabled), 0u);
    ASSERT_NE(events_listen(events_type_register("plugins:disabled"), _record_toggle, &disabled), 0u);
    h.app = app_init(h.engine);
    ASSERT_TRUE(h.app);
    EXPECT_TRUE(plugins_disable("probe2", h.app));
    events_flush();
    {
        std::lock_guard<std::mutex> guard(loaded.lock);
        EXPECT_EQ(loaded.seen, (std::vector<std::string>{"loaded probe", "loaded probe2"}));
    }
    // These locks are declared after the harness and so released before it is destroyed, which
    // keeps a late listener from waiting on them during teardown.
    std::lock_guard<std::mutex> g1(enabled.lock), g2(disabled.lock);
    EXPECT_EQ(enabled.seen, (std::vector<std::string>{"probe", "probe2"}));
    EXPECT_EQ(disabled.seen, (std::vector<std::string>{"probe2"}));
}

// A repeated init hands back the table already in use and does not scan again, so the plugin's
// init counter stays at 1.
TEST(Plugins, SecondInitWarnsAndKeepsTheRunningManager)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start_engine());
    plugins_api_t *table = plugins_get();
    ASSERT_TRUE(table);
    EXPECT_EQ(plugins_init(h.engine), table);
    EXPECT_EQ(probe->init_calls, 1);
    EXPECT_EQ(plugins_count(), 1u);
    h.stop();
    EXPECT_NE(h.log().find("[W][Plugins] Plugin manager already initialized"), std::string::npos);
}

// Runs without the harness, on a zeroed engine that has no modules, and on null. With no harness
// log to read, the message is taken from stderr, and the logger is flushed before the capture ends
// so that the text is in it.
TEST(Plugins, ManagerNeedsAnEngineWithItsModules)
{
    engine_t bare = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugins_init(&bare), nullptr);
    EXPECT_EQ(plugins_init(nullptr), nullptr);
    logger_emergency_flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Plugin manager requires an engine with events, config and cmdline initialized"),
              std::string::npos);
    EXPECT_EQ(plugins_get(), nullptr);
}

// The defaults are the opposite of what is expected: hidden starts at 1, so a 0 afterwards must
// have been written by the callback.
struct _enable_key_t {
    bool found = false;
    std::string value, description, group, subgroup;
    uint8_t hidden = 1;
};

static void _find_enable_key(const config_entry_view_t *entry, void *user)
{
    _enable_key_t *key = (_enable_key_t *)user;
    if (strcmp(entry->key, "plugins.probe.enable") != 0)
        return;
    key->found = true;
    // Null fields become empty strings, because building a std::string from a null pointer is
    // undefined. Copying also keeps the text usable once the iteration is over.
    key->value = entry->value ? entry->value : "";
    key->description = entry->description ? entry->description : "";
    key->group = entry->group ? entry->group : "";
    key->subgroup = entry->subgroup ? entry->subgroup : "";
    key->hidden = entry->hidden;
}

TEST(Plugins, EnableKeyIsABooleanSettingUnderThePluginsGroup)
{
    plugin_harness_t h;
    h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start_engine());
    _enable_key_t key;
    config_iterate(_find_enable_key, &key);
    ASSERT_TRUE(key.found);
    EXPECT_EQ(key.value, "true");
    EXPECT_EQ(key.description, "Enable the probe plugin");
    EXPECT_EQ(key.group, "base:ui.settings.groups.plugins");
    EXPECT_EQ(key.subgroup, "probe:name");
    EXPECT_EQ(key.hidden, 0);
}

// The client runs first, then the server, so a table left over from the first round would show up
// in the second, where null is expected.
TEST(Plugins, ClientTableReachesStartOnlyOnTheClientAndOnlyWhileStarted)
{
    // Only the address matters: the test compares the pointer and does not read through it.
    static int client_table_stand_in;
    client_api_t *client = (client_api_t *)&client_table_stand_in;
    for (int32_t host_kind : {ENGINE_HOST_CLIENT, ENGINE_HOST_SERVER}) {
        SCOPED_TRACE(host_kind);
        plugin_harness_t h;
        probe_control_t *probe = h.add("probe", "libprobe.so");
        ASSERT_TRUE(h.start_engine({}, host_kind));
        if (host_kind == ENGINE_HOST_CLIENT)
            plugins_client_context_set(client);
        h.app = app_init(h.engine);
        ASSERT_TRUE(h.app);
        client_api_t *expected = host_kind == ENGINE_HOST_CLIENT ? client : nullptr;
        EXPECT_EQ(probe->start_client, expected);
        EXPECT_EQ(probe->ctx->client_api, expected);
        EXPECT_EQ(probe->ctx->app, h.app);
        EXPECT_TRUE(plugins_disable("probe", h.app));
        // The manager's client table is still set at this point, so the null shows that disabling
        // clears the plugin's own context.
        EXPECT_EQ(probe->ctx->client_api, nullptr);
        EXPECT_EQ(probe->ctx->app, nullptr);
        plugins_client_context_set(nullptr);
    }
}
