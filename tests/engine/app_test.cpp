// Application lifecycle: quit() and /quit, the base asset folder, the
// configuration file after start-up, "app:init" and the plug-in asset batch.
#include "engine/app.h"

#include "engine/assets.h"
#include "engine/commands.h"
#include "engine/events.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

// Quitting ends the run of an application, so every case starts a harness of its own. The calls go
// through the Lua console and cover an explicit code and the default of 0.
TEST(App, LuaQuitStopsAndSetsTheExitCode)
{
    struct case_t {
        const char *line;
        const char *reply;
        int32_t code;
    } cases[] = {{"quit(5)", "Shutting down", 5}, {"quit()", "Shutting down", 0}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.line);
        plugin_harness_t h;
        ASSERT_TRUE(h.start());
        EXPECT_TRUE(app_is_running(h.app));
        EXPECT_EQ(lua_eval(c.line), c.reply);
        EXPECT_FALSE(app_is_running(h.app));
        EXPECT_EQ(app_exit_code(h.app), c.code);
    }
}

// The 99 stays in place until a reply overwrites it, so a command that sent no reply shows up in
// the status check.
struct _reply_t {
    std::string text;
    command_status_t status = 99;
};

// Reads the pointer that _context stored in caller_data and fills the _reply_t behind it. A null
// text becomes an empty string, because std::string cannot be built from null.
static void _capture_reply(const command_context_t *context, command_status_t status, const char *text)
{
    _reply_t *reply = *(_reply_t *const *)context->caller_data;
    reply->status = status;
    reply->text = text ? text : "";
}

// Builds a context whose replies land in the given _reply_t, which must outlive the command. The
// source is kept as a bare pointer, while the player name is copied and cut to the size of its
// field.
static command_context_t _context(_reply_t *reply, const char *source, const char *player)
{
    command_context_t context = {};
    context.reply = _capture_reply;
    // Copies the pointer itself, not the struct: sizeof reply is the size of a pointer, matching
    // the read in _capture_reply.
    memcpy(context.caller_data, &reply, sizeof reply);
    context.source = source;
    snprintf(context.player, sizeof context.player, "%s", player);
    return context;
}

TEST(App, SlashQuitRepliesAndStopsWithExitCodeZero)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start());
    h.app->exit_code.store(0);
    _reply_t reply;
    command_context_t context = _context(&reply, "console", "");
    // The reply is checked right after this call, so the command has to answer before
    // commands_execute returns.
    ASSERT_TRUE(commands_execute("quit", &context));
    EXPECT_EQ(reply.text, "Shutting down");
    EXPECT_EQ(reply.status, (command_status_t)COMMAND_STATUS_NORMAL);
    EXPECT_FALSE(app_is_running(h.app));
    EXPECT_EQ(app_exit_code(h.app), 0);
}

TEST(App, SlashQuitIsRefusedToRemotePlayersWhoAreNoOperators)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start());
    _reply_t reply;
    command_context_t context = _context(&reply, "net", "mallory");
    // A refused command still counts as executed: the call returns true, and the refusal shows in
    // the reply status and in the application that keeps running.
    ASSERT_TRUE(commands_execute("quit", &context));
    EXPECT_EQ(reply.status, (command_status_t)COMMAND_STATUS_ERROR);
    EXPECT_TRUE(app_is_running(h.app));
}

// The first two cases give no option, so the host kind picks the folder. The last two show that
// --assets-dir wins for both kinds.
TEST(App, BaseAssetFolderComesFromTheOptionOrTheHostKind)
{
    struct case_t {
        int32_t host_kind;
        bool option;
        const char *folder;
    } cases[] = {
        {ENGINE_HOST_SERVER, false, "server-assets"},
        {ENGINE_HOST_CLIENT, false, "assets"},
        {ENGINE_HOST_SERVER, true, "mods/base"},
        {ENGINE_HOST_CLIENT, true, "mods/base"},
    };
    // The working directory belongs to the whole process, so it is saved here and restored after
    // every case.
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.host_kind == ENGINE_HOST_SERVER ? " server" : " client"));
        plugin_harness_t h;
        // All three folders exist in every case and define the same key, base:which. The folder
        // name inside the document therefore tells which one was loaded.
        for (const char *folder : {"server-assets", "assets", "mods/base"})
            h.tmp.write(std::string(folder) + "/base/which.json", std::string(R"({"folder":")") + folder + "\"}");
        // The folder names are relative, so the application has to run from inside the temp dir to
        // find them.
        ASSERT_EQ(chdir(h.tmp.path().c_str()), 0);
        h.default_assets = false;
        bool ok = h.start_engine(c.option ? std::vector<std::string>{"--assets-dir=mods/base"}
                                          : std::vector<std::string>{},
                                 c.host_kind);
        if (ok) {
            h.app = app_init(h.engine);
            ok = h.app != nullptr;
        }
        EXPECT_TRUE(ok);
        json_doc_t *doc = ok ? assets_json_get("base:which") : nullptr;
        ASSERT_TRUE(doc);
        // For the option cases this value comes from mods/base/base/which.json: the first "base"
        // is part of the asset folder, the second is the namespace.
        EXPECT_STREQ((*doc)["folder"].GetString(), c.folder);
        h.stop();
        ASSERT_EQ(chdir(cwd), 0);
    }
}

TEST(App, MissingBaseFolderOnlyWarns)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start());
    h.stop();
    EXPECT_NE(h.log().find("[W][App] Failed to load the base assets folder"), std::string::npos);
    EXPECT_NE(h.log().find("[I][App] App initialized successfully"), std::string::npos);
}

// The file is written during start-up, so it can be read while the application still runs. It is
// server.json, and the client plug-in must leave no trace in it, not even a disabled entry.
TEST(App, ConfigurationFileHoldsTheEnableKeyOfEveryPluginForThisHost)
{
    plugin_harness_t h;
    h.add("probe", "libprobe.so");
    h.add("serveronly", "libserveronly.so");
    h.add("clientonly", "libclientonly.so");
    ASSERT_TRUE(h.start());
    std::string file = test_read_file(h.tmp.file("server.json"));
    EXPECT_NE(file.find("\"probe\""), std::string::npos);
    EXPECT_NE(file.find("\"serveronly\""), std::string::npos);
    EXPECT_NE(file.find("\"enable\""), std::string::npos);
    EXPECT_EQ(file.find("clientonly"), std::string::npos);
}

// Filled by the listener and read by the test, both under the lock.
struct _app_init_seen_t {
    std::mutex lock;
    uint64_t size = 0;
    app_t *app = nullptr;
};

static void _on_app_init(event_t *event, void *user)
{
    _app_init_seen_t *seen = (_app_init_seen_t *)user;
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->size = event->size;
    // The payload is the bytes of a pointer. An event of another size leaves app null and is
    // reported through size, instead of being read past its end.
    if (event->size == sizeof(app_t *))
        memcpy(&seen->app, event->payload, sizeof(app_t *));
}

TEST(App, AppInitEventCarriesTheApplicationPointer)
{
    // Locals are destroyed in reverse order, so declaring this before the harness keeps it alive
    // while the harness shuts down.
    _app_init_seen_t seen;
    plugin_harness_t h;
    ASSERT_TRUE(h.start_engine());
    // The listener goes in between engine start and app_init, because app_init sends the event and
    // a later listener would miss it.
    uint64_t listener = events_listen(events_type_register("app:init"), _on_app_init, &seen);
    ASSERT_NE(listener, 0u);
    h.app = app_init(h.engine);
    ASSERT_TRUE(h.app);
    // Delivers the queued events, so the listener has run before its results are checked.
    events_flush();
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.size, 8u);
    EXPECT_EQ(seen.app, h.app);
}

struct _batch_seen_t {
    std::mutex lock;
    int events = 0;
    int partial = 0;
    int complete = 0;
};

// Looks at the assets as they are when a finished event arrives. Finding just one of the two
// documents means that an event was sent between the two folders of the plug-in.
static void _on_load_finished(event_t *event, void *user)
{
    (void)event;
    _batch_seen_t *seen = (_batch_seen_t *)user;
    bool a = assets_json_get("probe:a") != nullptr;
    bool b = assets_json_get("probe:b") != nullptr;
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->events++;
    if (a != b)
        seen->partial++;
    if (a && b)
        seen->complete++;
}

static bool _register_two_folders(plugin_context_t *ctx, void *user)
{
    (void)user;
    return ctx->assets.folder_register(ctx, "one") && ctx->assets.folder_register(ctx, "two");
}

TEST(App, PluginFoldersLoadInOneAssetBatch)
{
    // Declared before the harness: the listener may still run while it stops.
    _batch_seen_t seen;
    plugin_harness_t h;
    h.add_probe(nullptr, nullptr, _register_two_folders);
    // The path is plug-in directory, registered folder "one", namespace "probe", file; the key
    // becomes probe:a. The second folder gives probe:b in the same way.
    h.tmp.write("plugins/probe/one/probe/a.json", "{}");
    h.tmp.write("plugins/probe/two/probe/b.json", "{}");
    ASSERT_TRUE(h.start_engine());
    uint64_t listener = events_listen(events_type_register("assets:load_finished"), _on_load_finished, &seen);
    ASSERT_NE(listener, 0u);
    h.app = app_init(h.engine);
    ASSERT_TRUE(h.app);
    EXPECT_TRUE(plugins_is_enabled("probe"));
    events_flush();
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.partial, 0);
    // Without this check the test would also pass if no finished event came at all, since partial
    // would then be 0 too.
    EXPECT_GE(seen.complete, 1);
}

// Runs for every console function and stores the help text of "quit" alone.
static void _find_quit_help(const console_function_view_t *view, void *user)
{
    if (strcmp(view->full_name, "quit") == 0)
        *(std::string *)user = view->help ? view->help : "";
}

TEST(App, QuitFunctionAndCommandCarryTheirTexts)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start());
    std::string help;
    console_iterate(_find_quit_help, &help);
    EXPECT_EQ(help, "quit([code=0]): stop the application; the process exits with `code`");
    const command_meta_t *meta = commands_get_meta("quit");
    ASSERT_TRUE(meta);
    EXPECT_STREQ(meta->description, "Stop the application");
    // The shutdown lines are written by the stop, so the log is read after it.
    h.stop();
    std::string log = h.log();
    EXPECT_LT(log.find("[I][App] Initializing app"), log.find("[I][App] App initialized successfully"));
    // Comparing positions in the log checks the order: the application shuts down before the
    // plug-ins stop.
    EXPECT_LT(log.find("[I][App] Shutting down app"), log.find("[D][Plugins] Stopping plugins"));
}
