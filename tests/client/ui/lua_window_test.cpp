// Window scripting on a real UI Lua session with real assets: callbacks and
// their one-error rule, actions and their context, the entity surface, script
// failures, and the sandbox that holds windows from a server's cache (a
// fixture folder below "cache/servers/") to what only shows, plays or chats,
// under an instruction budget per call.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/commands_lua.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_api.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "client/graphics/graphics.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"

namespace {

// Registered in SetUp with the default "start". The tests judge whether a script reached Config by
// whether this value moved.
const char *const kConfigKey = "ui.test.value";

// Global because the Lua functions below are plain C functions with no pointer to the fixture;
// SetUp resets both records.
std::vector<std::string> g_chat_lines;
int g_plugins_disabled = 0;

// Registered as both UI.chatSubmit and UI.consoleExecute, so an empty list proves that neither was
// reached. An argument that is not a string or number raises a Lua error before anything is
// recorded.
int fake_chat_submit(lua_State *L)
{
    g_chat_lines.push_back(luaL_checkstring(L, 1));
    return 0;
}

int fake_plugins_disable(lua_State *L)
{
    (void)L;
    g_plugins_disabled++;
    return 0;
}

// Client assets, and a server's cached assets in the folder the client
// keeps them in.
class UiLuaWindow : public ::testing::Test {
protected:
    temp_dir_t dir;
    engine_t engine{};
    log_held_capture_t log;
    // The tests hand out handles themselves. Numbers are not reused within a test, so a reopened
    // window cannot be mistaken for the closed one.
    uint64_t next_handle = 1;

    // A file that the server scripts try to create. If it exists afterwards, one of them reached
    // the file system.
    std::string mark() const { return dir.file("mark.txt"); }
    // Lies below the prefix that SetUp sets, which is what makes its assets count as a server's.
    std::string server_folder() const { return dir.path() + "/cache/servers/host_1"; }

    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, dir.file("config.json").c_str()), nullptr);
        config_meta_t meta{};
        ASSERT_TRUE(config_string_register(kConfigKey, "start", "A value the tests change", &meta));
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(console_api_register());
        // The three fakes are registered before any window opens, so scripts find these names
        // without the real UI table or plugins.
        ASSERT_TRUE(console_command_register("UI", "chatSubmit", fake_chat_submit, nullptr, "chat"));
        ASSERT_TRUE(console_command_register("UI", "consoleExecute", fake_chat_submit, nullptr, "run"));
        ASSERT_TRUE(console_command_register("Plugins", "disable", fake_plugins_disable, nullptr, "disable"));
        g_chat_lines.clear();
        g_plugins_disabled = 0;

        write_client("base/ui/counter.json", "{}");
        // The script most tests share. Its callbacks leave their traces in win.model, where str()
        // can read them. on_close writes a global instead, because the model is gone once the
        // window has closed.
        write_client("base/ui/counter.lua", R"(
            return {
                on_open = function(win)
                    local n = 0
                    for _ in pairs(win.model) do n = n + 1 end
                    win.model.open_keys = n
                end,
                on_draw = function(win, ui)
                    win.model.draws = (win.model.draws or 0) + 1
                    win.model.ui_is_table = type(ui) == 'table'
                    if win.model.fail then error('boom') end
                end,
                refresh = function(win, ctx)
                    win.model.refreshed = (win.model.refreshed or 0) + 1
                    win.model.refresh_item = ctx.item
                end,
                fail_action = function(win, ctx) error('action boom') end,
                send = function(win, ctx) win.model.sent = win.entity:action('go', win.model.args) end,
                addresses = function(win, ctx)
                    win.model.address = win.entity:slot(4)
                    win.model.bad_slot = select(2, pcall(win.entity.slot, win.entity, 0))
                end,
                on_close = function(win) _G.closed_key = win.key end,
            })");
        // Config.set stands in the body of the script and not in a callback, so merely opening a
        // window with it shows whether the call is allowed.
        write_client("base/ui/settings.lua",
                     "Config.set('ui.test.value', 'changed-by-client') return {}");
        write_client("base/ui/loop.lua", "return {on_draw = function(win) while true do end end}");
        // This script and the next two fail in different ways: one does not compile, one runs but
        // returns no table, and one raises while it runs.
        write_client("base/ui/broken.lua", "return {");
        write_client("base/ui/number.lua", "return 5");
        write_client("base/ui/raises.lua", "error('at load')");
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.file("client").c_str()));
        commands_scripts_foreign_prefix_set((dir.path() + "/cache/servers/").c_str());
    }

    void TearDown() override
    {
        // The Lua session goes first, while the assets, console and config that its scripts use
        // are still up. The rest follows in roughly the reverse of the SetUp order, with the
        // intern table last.
        ui_lua_shutdown();
        commands_scripts_foreign_prefix_set(nullptr);
        assets_shutdown(assets_get());
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    void write_client(const std::string &rel, const std::string &text) { dir.write("client/" + rel, text); }

    // Writes the server's files and loads its folder.
    void serve(const std::vector<std::pair<std::string, std::string>> &files)
    {
        for (const auto &f : files)
            dir.write("cache/servers/host_1/" + f.first, f.second);
        // Loaded once after the last file is written, so the definitions and scripts are found
        // together.
        ASSERT_TRUE(assets_folder_load(server_folder().c_str()));
    }

    // Opens a window in the Lua session directly, without the window manager, so nothing draws or
    // closes it unless the test does. A null script gives a window without callbacks, and a null
    // cell one bound to no block entity.
    uint64_t open(const char *key, const char *script, const ui_lua_cell_t *cell = nullptr)
    {
        uint64_t handle = next_handle++;
        ui_lua_window_open(handle, key, script, cell);
        return handle;
    }

    // Returns "<nil>" when the path gives no value, which keeps a missing value apart from an
    // empty string. Numbers and booleans come back as text, such as "2" or "true".
    std::string str(uint64_t handle, const char *path)
    {
        char buffer[512];
        return ui_lua_bind_string(handle, path, buffer, sizeof buffer) ? std::string(buffer) : "<nil>";
    }

    std::string config_value()
    {
        char *value = config_string_get(kConfigKey);
        std::string out = value ? value : "<none>";
        mem_free(value);
        return out;
    }

    // Gives an empty string when there is no file, so comparing before with after also catches a
    // file that was newly created.
    std::string config_file() { return file_exists(dir.file("config.json").c_str()) ? test_read_file(dir.file("config.json")) : ""; }
};

TEST_F(UiLuaWindow, OnOpenSeesAnEmptyModelBeforeTheSeed)
{
    uint64_t w = open("base:ui/counter", "base:ui/counter");
    ASSERT_TRUE(ui_lua_model_seed(w, R"({"seeded": "yes"})"));
    // on_open counted the model's keys while the window was opening. A count of 0 shows that it
    // ran before the seed on the line above, so a script cannot rely on seeded values there.
    EXPECT_EQ(str(w, "$.open_keys"), "0");
    EXPECT_EQ(str(w, "$.seeded"), "yes");
    EXPECT_EQ(str(w, "$$.open_keys"), "0");
}

TEST_F(UiLuaWindow, RaisingOnDrawLogsOnceAndIsDisabledForThatInstanceOnly)
{
    uint64_t w = open("base:ui/counter", "base:ui/counter");
    ui_lua_window_draw(w);
    EXPECT_EQ(str(w, "$.draws"), "1");
    EXPECT_EQ(str(w, "$.ui_is_table"), "true");
    ui_lua_bind_set_bool(w, "$.fail", true);
    for (int i = 0; i < 3; i++)
        ui_lua_window_draw(w);
    // The first of the three draws raises the count from 1 to 2 and then fails. The other two no
    // longer call the callback, or the count would be 4.
    EXPECT_EQ(str(w, "$.draws"), "2");
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Window 'base:ui/counter' on_draw failed: "), 1u) << lines;
    EXPECT_EQ(count_of(lines, "boom (disabled for this instance)"), 1u) << lines;
    // Other callbacks stay live; a reopened window starts afresh.
    EXPECT_TRUE(ui_lua_action(w, "refresh", nullptr));
    EXPECT_EQ(str(w, "$.refreshed"), "1");
    ui_lua_window_close(w);
    // The new instance has a new model and its on_draw is live again, so the count starts over at
    // 1.
    uint64_t again = open("base:ui/counter", "base:ui/counter");
    ui_lua_window_draw(again);
    EXPECT_EQ(str(again, "$.draws"), "1");
}

TEST_F(UiLuaWindow, ActionsCallLiveCallbacksElseCompileTheText)
{
    uint64_t w = open("base:ui/counter", "base:ui/counter");
    ui_action_ctx_t ctx{};
    ctx.item = "base:stone";
    // A zeroed context would mean slot 0 and hand 0, so "not set" has its own values here: -1 for
    // the slot and 255 for the drop hand.
    ctx.slot = -1;
    ctx.drop_hand = 255;
    EXPECT_TRUE(ui_lua_action(w, "refresh", &ctx));
    EXPECT_EQ(str(w, "$.refresh_item"), "base:stone");

    // Disabled after raising once; then the bare name is compiled, and fails to.
    EXPECT_TRUE(ui_lua_action(w, "fail_action", nullptr));
    EXPECT_TRUE(ui_lua_action(w, "fail_action", nullptr));
    // A window without the callback compiles the name as well.
    uint64_t plain = open("base:ui/counter", nullptr);
    EXPECT_TRUE(ui_lua_action(plain, "refresh", nullptr));
    // The key "base:ui/counter" has 15 characters, hence "set15".
    EXPECT_TRUE(ui_lua_action(plain, "win.model.x = 'set' .. #win.key", nullptr));
    EXPECT_TRUE(ui_lua_action(plain, "error('inline boom')", nullptr));
    EXPECT_EQ(str(plain, "$.x"), "set15");
    // Empty and null texts are the cases that return false, since there is nothing to run.
    EXPECT_FALSE(ui_lua_action(plain, "", nullptr));
    EXPECT_FALSE(ui_lua_action(plain, nullptr, nullptr));

    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Window 'base:ui/counter' fail_action failed: "), 1u) << lines;
    EXPECT_EQ(count_of(lines, "Action 'fail_action' does not compile: "), 1u) << lines;
    EXPECT_EQ(count_of(lines, "Action 'refresh' does not compile: "), 1u) << lines;
    EXPECT_EQ(count_of(lines, "Action 'error('inline boom')' failed: "), 1u) << lines;
}

TEST_F(UiLuaWindow, ActionContextCarriesTheSetFieldsAndTheRow)
{
    uint64_t w = open("base:ui/counter", nullptr);
    ASSERT_TRUE(ui_lua_model_seed(w, R"({"rows": [{"label": "a"}, {"label": "b"}]})"));
    ui_action_ctx_t ctx{};
    ctx.hand = 1;
    ctx.slot = -1;
    ctx.count = 3;
    ctx.button = 1;
    ctx.shift = true;
    ctx.id = "widget";
    // A separate flag is needed because 0 is a valid value and could not also mean "none".
    ctx.has_value = true;
    ctx.value = 0.5;
    ctx.drop = "slot";
    ctx.drop_slot = "base:left_hand";
    ctx.drop_count = 2;
    ctx.drop_hand = 255;
    // Action texts are cut at 256 bytes with their prefix, so three of them.
    EXPECT_TRUE(ui_lua_action(w, "win.model.a = ctx.hand .. ctx.count .. ctx.button .. tostring(ctx.shift) .. ctx.id "
                                 ".. ctx.value", &ctx));
    EXPECT_TRUE(ui_lua_action(w, "win.model.b = ctx.drop .. ctx.drop_slot .. ctx.drop_count .. ctx.drop_index .. "
                                 "tostring(ctx.drop_item)", &ctx));
    EXPECT_TRUE(ui_lua_action(w, "win.model.c = tostring(ctx.slot) .. tostring(ctx.item) .. tostring(ctx.checked) .. "
                                 "tostring(ctx.drop_hand) .. tostring(ctx.index) .. tostring(ctx.element)", &ctx));
    // The parts are hand 1, count 3, button 1, shift true, the id and 0.5, joined without
    // separators.
    EXPECT_EQ(str(w, "$.a"), "131truewidget0.5");
    // The final "20nil" is drop_count 2, drop_index 0 and no drop_item. During a drop an index of
    // 0 is passed on as a number and not left out.
    EXPECT_EQ(str(w, "$.b"), "slotbase:left_hand20nil");
    // Unset fields are absent from the table and not zero or empty, so a script can test them
    // against nil.
    EXPECT_EQ(str(w, "$.c"), "nilnilnilnilnilnil");
    ctx.has_checked = true;
    ctx.drop_hand = 0;
    // Without a drop kind the other drop fields are left out too, even though drop_hand now holds
    // the valid hand 0 and drop_slot is still set. checked is present as false because its flag is
    // set.
    ctx.drop = nullptr;
    EXPECT_TRUE(ui_lua_action(w, "win.model.d = tostring(ctx.checked) .. tostring(ctx.drop_hand) .. "
                                 "tostring(ctx.drop_slot)", &ctx));
    EXPECT_EQ(str(w, "$.d"), "falsenilnil");
    // Inside a row the scope gives the index and the element.
    ui_lua_scope_push(w, "$.rows", 2);
    ctx = ui_action_ctx_t{};
    ctx.slot = 4;
    ctx.drop_hand = 255;
    EXPECT_TRUE(ui_lua_action(w, "win.model.row = ctx.index .. ctx.element.label .. ctx.slot", &ctx));
    // An index set in the context wins over the one from the scope, but the element still comes
    // from the scope: "9b".
    ctx.index = 9;
    EXPECT_TRUE(ui_lua_action(w, "win.model.given = ctx.index .. ctx.element.label", &ctx));
    ui_lua_scope_pop();
    // With a null context the script still gets a table, just an empty one, so it can read
    // ctx.item without a nil check. This runs after the pop because an open scope would add an
    // index and an element.
    EXPECT_TRUE(ui_lua_action(w, "win.model.empty = next(ctx) == nil", nullptr));
    EXPECT_EQ(str(w, "$.row"), "2b4");
    EXPECT_EQ(str(w, "$.given"), "9b");
    EXPECT_EQ(str(w, "$.empty"), "true");
}

TEST_F(UiLuaWindow, EntityArgumentsOf191BytesGoAnd192Raise)
{
    // The last three numbers are x, y and z, which appear in the slot address as "entity@1,2,3";
    // the leading 0 does not.
    const ui_lua_cell_t cell{0, 1, 2, 3};
    uint64_t w = open("base:ui/counter", "base:ui/counter", &cell);
    // {"s":"<183 x>"} is 191 bytes; without a network session nothing is sent.
    ui_lua_bind_set_number(w, "$.fill", 183);
    EXPECT_TRUE(ui_lua_action(w, "win.model.args = {s = string.rep('x', win.model.fill)}", nullptr));
    EXPECT_TRUE(ui_lua_action(w, "send", nullptr));
    EXPECT_EQ(str(w, "$.sent"), "false");
    // Clears the earlier result first. When send raises, its assignment does not happen, and a
    // leftover "false" would hide that.
    EXPECT_TRUE(ui_lua_action(w, "win.model.args = {s = string.rep('x', 184)} win.model.sent = nil", nullptr));
    EXPECT_TRUE(ui_lua_action(w, "send", nullptr));
    EXPECT_EQ(str(w, "$.sent"), "<nil>");
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Window 'base:ui/counter' send failed: "), 1u) << lines;
    EXPECT_EQ(count_of(lines, "entity:action('go'): args exceed 192 bytes"), 1u) << lines;

    EXPECT_TRUE(ui_lua_action(w, "addresses", nullptr));
    EXPECT_EQ(str(w, "$.address"), "entity@1,2,3/4");
    // The script calls slot(0) inside a pcall and stores the message, so the callback itself does
    // not fail and is not disabled.
    EXPECT_NE(str(w, "$.bad_slot").find("slot number >= 1"), std::string::npos);
    uint64_t unbound = open("base:ui/counter", "base:ui/counter");
    EXPECT_TRUE(ui_lua_action(unbound, "addresses", nullptr));
    // With no cell the address simply lacks the coordinates, and win.entity still exists with x as
    // nil.
    EXPECT_EQ(str(unbound, "$.address"), "entity/4");
    EXPECT_TRUE(ui_lua_action(unbound, "win.model.x = tostring(win.entity.x)", nullptr));
    EXPECT_EQ(str(unbound, "$.x"), "nil");
}

TEST_F(UiLuaWindow, ScriptFailuresLeaveTheWindowWithoutAScript)
{
    struct {
        const char *script;
        const char *line;
    } cases[] = {
        {"base:ui/none", "Window 'base:ui/counter': script asset 'base:ui/none' not found"},
        {"base:ui/broken", "Window 'base:ui/counter': script 'base:ui/broken' failed to load: "},
        {"base:ui/raises", "Window 'base:ui/counter': script 'base:ui/raises' failed to load: "},
        {"base:ui/number", "Window 'base:ui/counter': script 'base:ui/number' must return a table"},
    };
    // In each case the window still opens and runs inline actions; only win.script is missing.
    for (const auto &c : cases) {
        uint64_t w = open("base:ui/counter", c.script);
        // take() empties the log, so each count covers one script only.
        std::string lines = log.take();
        EXPECT_EQ(count_of(lines, c.line), 1u) << c.script << "\n" << lines;
        EXPECT_TRUE(ui_lua_action(w, "win.model.none = win.script == nil", nullptr));
        EXPECT_EQ(str(w, "$.none"), "true") << c.script;
    }
}

TEST_F(UiLuaWindow, ClosingRunsOnCloseAndDropsTheTable)
{
    uint64_t w = open("base:ui/counter", "base:ui/counter");
    ui_lua_bind_set_string(w, "$.kept", "yes");
    ui_lua_window_close(w);
    // Reading a path of a closed handle is allowed and gives no value.
    EXPECT_EQ(str(w, "$.kept"), "<nil>");
    // The client's windows share one set of globals, so a second window can read what on_close
    // left in closed_key.
    uint64_t probe = open("base:ui/counter", nullptr);
    EXPECT_TRUE(ui_lua_action(probe, "win.model.closed = closed_key", nullptr));
    EXPECT_EQ(str(probe, "$.closed"), "base:ui/counter");
}

TEST_F(UiLuaWindow, CloseMethodPostsACloseForItsOwnHandle)
{
    graphics_t graphics{};
    // win:close() posts to the UI's mailbox, so this test needs the UI itself, which the fixture
    // does not start. It is shut down at the end of the test, before TearDown takes the rest away.
    ASSERT_TRUE(ui_init(&graphics));
    uint64_t w = open("base:ui/counter", "base:ui/counter");
    // Counted before and after, so the check holds whatever is already in the mailbox.
    const uint64_t before = ui_mailbox_count();
    EXPECT_TRUE(ui_lua_action(w, "win:close()", nullptr));
    EXPECT_EQ(ui_mailbox_count(), before + 1);
    // The window stays until the frame driver closes it.
    EXPECT_EQ(str(w, "$.open_keys"), "0");
    ui_shutdown();
}

TEST_F(UiLuaWindow, WindowTypesAreDocumentedWithTheirMembers)
{
    ui_lua_document();
    struct found_t {
        std::string window, entity;
    } found;
    console_types_iterate(
        [](const console_type_doc_t *doc, void *user) {
            found_t *f = static_cast<found_t *>(user);
            // Picks the text to fill by type name; other documented types give null and are
            // skipped.
            std::string *out = strcmp(doc->type, "Window") == 0         ? &f->window
                               : strcmp(doc->type, "WindowEntity") == 0 ? &f->entity
                                                                          : nullptr;
            if (!out)
                return;
            *out = std::string(doc->help) + "\n";
            // The member list ends at an entry without a name and may also be null. Functions get
            // "()" after their name, which tells them from fields in the expected text.
            for (const console_member_t *m = doc->members; m && m->name; m++)
                *out += std::string(m->name) + (m->function ? "()" : "") + ": " + m->help + "\n";
        },
        &found);
    // Both documents are compared whole, including the order of members, so a new member or a
    // reworded help text has to be entered here as well.
    EXPECT_EQ(found.window,
              "A window script's `win` (every callback's first argument)\n"
              "handle: Window.handle: the window's handle\n"
              "key: Window.key: its definition key\n"
              "model: Window.model: the table the JSON \"$.path\" bindings read (a block entity window: its view)\n"
              "script: Window.script: the script's callback table\n"
              "entity: Window.entity: the window's block entity's slot surface (WindowEntity)\n"
              "close(): Window:close(): close the window\n");
    EXPECT_EQ(found.entity,
              "win.entity: the window's block entity's slots and actions\n"
              "action(): WindowEntity:action(name[, args]) -> boolean: the entity's Lua on_action\n"
              "slot(): WindowEntity:slot(i) -> string: slot i's address (\"entity@x,y,z/<i>\") for Client.move\n"
              "x: WindowEntity.x: the entity's cell (y, z, dim too); nil for a window bound to no cell\n");
    // The methods are on every window table.
    uint64_t w = open("base:ui/counter", nullptr);
    // This window has neither a script nor a cell, so the methods cannot depend on either.
    EXPECT_TRUE(ui_lua_action(w, "win.model.m = type(win.close) .. type(win.entity.action) .. type(win.entity.slot)",
                              nullptr));
    EXPECT_EQ(str(w, "$.m"), "functionfunctionfunction");
}

TEST_F(UiLuaWindow, ClientScriptsReachConfigAndBytecodeIsRefusedEverywhere)
{
    open("base:ui/counter", "base:ui/settings");
    EXPECT_EQ(config_value(), "changed-by-client");
    // A precompiled chunk among the client's own assets is refused too.
    write_client("base/ui/compiled.lua", std::string("\x1bLJ\x02\x00return {}", 14));
    // The file was written after SetUp had loaded the folder, so the assets are read again to find
    // it.
    ASSERT_TRUE(assets_reload());
    open("base:ui/counter", "base:ui/compiled");
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "script 'base:ui/compiled' failed to load: "), 1u) << lines;
}

TEST_F(UiLuaWindow, ALoopingCallbackIsStoppedByItsBudgetAndTheNextFrameDraws)
{
    uint64_t loop = open("base:ui/counter", "base:ui/loop");
    uint64_t other = open("base:ui/counter", "base:ui/counter");
    // The first draw of this window runs until the limit stops it. Its second draw below no longer
    // calls the callback, which is why the message appears once, while the other window draws both
    // times.
    ui_lua_window_draw(loop);
    ui_lua_window_draw(other);
    ui_lua_window_draw(loop);
    ui_lua_window_draw(other);
    EXPECT_EQ(str(other, "$.draws"), "2");
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Window 'base:ui/counter' on_draw failed: instruction limit of 10000000 reached"), 1u)
        << lines;
    // A pcall inside the run cannot swallow the stop.
    EXPECT_TRUE(ui_lua_action(other, "pcall(function() while true do end end) win.model.after = true", nullptr));
    // Had the pcall caught the stop, the text after it would have run and set this to true.
    EXPECT_EQ(str(other, "$.after"), "<nil>");
    lines = log.take();
    EXPECT_EQ(count_of(lines, "failed: instruction limit of 10000000 reached"), 1u) << lines;
    // The same window runs again at once, so the budget starts anew with each call and a stop does
    // not use up the next one.
    EXPECT_TRUE(ui_lua_action(other, "win.model.after = true", nullptr));
    EXPECT_EQ(str(other, "$.after"), "true");
}

// Each case's on_draw, in a window whose definition and script a server sent.
struct sandbox_case_t {
    // Also forms the asset key and both file names, so it has to be unique among the cases and
    // valid in a path.
    const char *name;
    const char *code;
};

TEST_F(UiLuaWindow, ServerWindowsFailOutsideTheirAllowListAndChangeNothing)
{
    // The path with Lua quotes around it, ready to be pasted into the scripts as a string.
    const std::string m = "'" + mark() + "'";
    const std::vector<sandbox_case_t> cases = {
        {"io_open", "io.open(MARK, 'w'):write('x')"},
        {"os_execute", "os.execute('touch ' .. MARK)"},
        {"require", "require('io').open(MARK, 'w')"},
        {"ffi", "ffi.C.system('touch ' .. MARK)"},
        {"bytecode", "load('\\27LJ\\2\\0')()"},
        {"loadstring", "loadstring('io.open(MARK, \"w\")')()"},
        {"getfenv", "getfenv(0).io.open(MARK, 'w')"},
        {"setfenv", "setfenv(1, {})"},
        {"rawset", "rawset(_G, 'x', 1)"},
        {"config_set", "Config.set('ui.test.value', 'changed')"},
        {"plugins_disable", "Plugins.disable('x')"},
        {"console_execute", "UI.consoleExecute(1, 'x')"},
        {"slash_chat", "UI.chatSubmit('/exec io.open(MARK, \"w\")')"},
        {"string_metatable", "getmetatable('').__index.rep = nil"},
        {"server_rpc", "__server_rpc('x')"},
        {"debug", "debug.getregistry()"},
        {"dofile", "dofile(MARK)"},
    };
    std::vector<std::pair<std::string, std::string>> files;
    // Each case gets its own definition and script, and thus its own window, so one disabled
    // callback cannot hide the result of another. MARK is a local at the top of the script, so the
    // code can use it without touching the globals.
    for (const auto &c : cases) {
        files.push_back({std::string("srv/ui/") + c.name + ".json", "{}"});
        files.push_back({std::string("srv/ui/") + c.name + ".lua",
                         "local MARK = " + m + " return {on_draw = function(win, ui) " + c.code + " end}"});
    }
    serve(files);
    // Read after the files are served and before the first window opens, so a difference can only
    // come from the scripts.
    const std::string config_before = config_file();
    for (const auto &c : cases) {
        const std::string key = std::string("srv:ui/") + c.name;
        uint64_t w = open(key.c_str(), key.c_str());
        ui_lua_window_draw(w);
        // The second draw must add nothing to the log: one message means that the callback raised
        // once and was then disabled.
        ui_lua_window_draw(w);
        std::string lines = log.take();
        EXPECT_EQ(count_of(lines, "Window '" + key + "' on_draw failed: "), 1u) << c.name << "\n" << lines;
        EXPECT_EQ(count_of(lines, "(disabled for this instance)"), 1u) << c.name << "\n" << lines;
    }
    struct stat st;
    // stat fails when the file does not exist, so a result other than 0 is the good outcome.
    EXPECT_NE(stat(mark().c_str(), &st), 0) << "a sandboxed script wrote a file";
    // A raised error alone does not prove that nothing happened before it, so each effect is
    // checked as well: the value in memory, the config file, the plugin counter and the chat
    // lines.
    EXPECT_EQ(config_value(), "start");
    EXPECT_EQ(config_file(), config_before);
    EXPECT_EQ(g_plugins_disabled, 0);
    EXPECT_TRUE(g_chat_lines.empty());
    // The string library the session shares is whole.
    uint64_t client = open("base:ui/counter", nullptr);
    // One of the cases tried to remove rep through the metatable of strings. The client uses it
    // both as string.rep and as a method, so damage to either would show.
    EXPECT_TRUE(ui_lua_action(client, "win.model.rep = string.rep('a', 2) .. ('b'):rep(2)", nullptr));
    EXPECT_EQ(str(client, "$.rep"), "aabb");
}

TEST_F(UiLuaWindow, ServerWindowsStillShowChatAndRunTheirOwnActions)
{
    // The script uses what a server's window may use, and then alters its draw table and its
    // string table on purpose, to see whether the changes stay within it.
    serve({{"srv/ui/chat.json", "{}"},
           {"srv/ui/chat.lua", R"(
                local count = 0
                return {
                    on_open = function(win) win.model.os = type(os.time()) .. type(os.clock()) .. tostring(os.exit) end,
                    on_draw = function(win, ui)
                        ui.spy = function() end
                        count = count + 1
                        UI.chatSubmit('hello ' .. count)
                        win.model.text = string.format('%d:%s', count, string.upper('ok'))
                        string.upper = nil
                    end,
                    pick = function(win, ctx) win.model.picked = ctx.item end,
                })"}});
    uint64_t w = open("srv:ui/chat", "srv:ui/chat");
    // Drawn just once: the callback ends by removing string.upper from its own copy, so a second
    // draw would fail where it calls it.
    ui_lua_window_draw(w);
    EXPECT_EQ(str(w, "$.text"), "1:OK");
    // os is there with its time functions only: two numbers, and nil for os.exit.
    EXPECT_EQ(str(w, "$.os"), "numbernumbernil");
    EXPECT_EQ(g_chat_lines, (std::vector<std::string>{"hello 1"}));
    ui_action_ctx_t ctx{};
    ctx.slot = -1;
    ctx.drop_hand = 255;
    ctx.item = "base:dirt";
    EXPECT_TRUE(ui_lua_action(w, "pick", &ctx));
    EXPECT_EQ(str(w, "$.picked"), "base:dirt");
    // Action texts of a server's window run in its environment too.
    EXPECT_TRUE(ui_lua_action(w, "Config.set('ui.test.value', 'x')", nullptr));
    EXPECT_TRUE(ui_lua_action(w, "win.model.env = type(UI.chatSubmit) .. type(UI.consoleExecute) .. type(io)", nullptr));
    // The UI table itself is filtered too: chatSubmit is present, consoleExecute is missing
    // although it is registered, and io does not exist.
    EXPECT_EQ(str(w, "$.env"), "functionnilnil");
    EXPECT_EQ(config_value(), "start");
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Action 'Config.set('ui.test.value', 'x')' failed: "), 1u) << lines;
    // Its copy of string lost upper, and its draw table gained a function;
    // the client's did not.
    uint64_t client = open("base:ui/counter", nullptr);
    EXPECT_TRUE(ui_lua_action(client, "win.model.up = string.upper('a')", nullptr));
    EXPECT_EQ(str(client, "$.up"), "A");
    // The drawing script comes from the client and runs after the server's window changed its draw
    // table, so a table shared between them would show the added function here.
    write_client("base/ui/drawer.lua", "return {on_draw = function(win, ui) win.model.spy = type(ui.spy) end}");
    ASSERT_TRUE(assets_reload());
    uint64_t drawer = open("base:ui/counter", "base:ui/drawer");
    ui_lua_window_draw(drawer);
    EXPECT_EQ(str(drawer, "$.spy"), "nil");
}

TEST_F(UiLuaWindow, AServerDefinitionSandboxesTheClientsOwnScript)
{
    serve({{"srv/ui/wrapper.json", "{}"}});
    // The same script sets the value when a client definition uses it, as an earlier test shows.
    // Here the definition's origin decides, and since the call stands in the script's body, the
    // script fails while loading.
    open("srv:ui/wrapper", "base:ui/settings");
    EXPECT_EQ(config_value(), "start");
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Window 'srv:ui/wrapper': script 'base:ui/settings' failed to load: "), 1u) << lines;
}

} // namespace
