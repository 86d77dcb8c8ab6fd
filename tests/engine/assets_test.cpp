// Asset store: merge rules across folders, lookups by type, the version, the
// Assets Lua table and shut-down, on real asset folders in a temp dir.
#include "engine/assets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets_load.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/asset_text.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

// Process-wide set-up that the Lua tests rely on: the console is started after the log environment
// and stopped before it, so console code can log at any point in its life.
class AssetsEnv : public log_env_t {
public:
    void SetUp() override
    {
        log_env_t::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, not from this one.
        // Without this check the console would be started on top of a log environment that failed
        // to come up.
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_NE(console_init(), nullptr);
    }
    void TearDown() override
    {
        console_shutdown();
        log_env_t::TearDown();
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new AssetsEnv);

// Gives each test a freshly initialized store and two separate folders, so merge order is decided
// by which of them is loaded first. TearDown runs before the members are destroyed, so both
// directory objects outlive the store that loaded from them.
class Assets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(api = assets_init(), nullptr); }
    void TearDown() override { assets_shutdown(api); }


    assets_api_t *api = nullptr;
    temp_dir_t a, b;
};

// Runs a Lua chunk in an inline console session and returns its result through tostring.
struct lua_result_t {
    const char *code;
    std::string out;
};
// The payload is the address of a lua_result_t, not the struct itself, hence the double
// indirection: writing to job->out then reaches the caller's own object.
void run_lua_job(lua_State *L, void *data, uint64_t size)
{
    (void)size;
    lua_result_t *job = *(lua_result_t **)data;
    // Whether loading fails, the call fails or the chunk returns, exactly one value is left on the
    // stack: an error message or the single requested result. The pop at the end of the function
    // therefore balances all three paths.
    if (luaL_loadstring(L, job->code) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        job->out = std::string("error: ") + lua_tostring(L, -1);
    } else {
        // Lua's own tostring is called because lua_tostring gives null for nil and booleans. With
        // the function on top, index -2 is the chunk's result; the call replaces function and copy
        // with the text, so popping one leaves the original result in place.
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, -2);
        lua_call(L, 1, 1);
        job->out = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}
// The job lives in this stack frame and is reached through a pointer, so it must have run before
// the function returns. Pumping the session before destroying it, and only then reading job.out,
// keeps that order. Script errors come back as text starting with "error: ", so a failed chunk
// shows up in the comparison.
std::string lua(const char *code)
{
    console_session_t *session = console_session_create_inline("assets-test");
    lua_result_t job{code, ""};
    lua_result_t *pointer = &job;
    console_session_call(session, run_lua_job, &pointer, sizeof(pointer));
    console_session_pump(session);
    console_session_destroy(session);
    return job.out;
}

TEST_F(Assets, LaterFolderMergesIntoEarlierDocument)
{
    // By default objects merge key by key while a later array replaces the earlier one. A
    // top-level "replace": false makes arrays append, at nested levels too and wherever the flag
    // stands: [1] and [2] under "o" become [1,2]. Values of different kinds are replaced whole,
    // and null is stored as a value rather than deleting the key. In the last case three "a"
    // members collapse into one at the first position, holding 9.
    struct {
        const char *first;
        const char *second;
        const char *expected;
    } cases[] = {
        {R"({"a": 1, "tags": ["x"], "o": {"p": 1}})", R"({"tags": ["y"], "o": {"q": 2}, "b": 3})",
         R"({"a":1,"tags":["y"],"o":{"p":1,"q":2},"b":3})"},
        {R"({"a": 1, "tags": ["x"], "o": {"p": 1}})", R"({"replace": false, "tags": ["y"], "o": {"q": 2}, "b": 3})",
         R"({"a":1,"tags":["x","y"],"o":{"p":1,"q":2},"replace":false,"b":3})"},
        {R"({"a": 1, "o": {"l": [1]}})", R"({"o": {"l": [2]}, "replace": false})", R"({"a":1,"o":{"l":[1,2]},"replace":false})"},
        {R"({"tags": ["x"]})", R"({"replace": true, "tags": ["y"]})", R"({"tags":["y"],"replace":true})"},
        {R"({"a": 1})", R"([1, 2])", R"([1,2])"},
        {R"([1])", R"({"a": 2})", R"({"a":2})"},
        {R"({"k": [1]})", R"({"k": {"x": 1}})", R"({"k":{"x":1}})"},
        {R"({"k": {"x": 1}})", R"({"k": null})", R"({"k":null})"},
        {R"({"a": 1, "b": 2, "a": 3, "c": 4, "a": 5})", R"({"a": 9})", R"({"a":9,"b":2,"c":4})"},
    };
    // Each case reuses the same key, so both folders are unloaded at the end of the round;
    // otherwise documents from one case would merge into the next. The result is compared as text,
    // which pins member order as well as values.
    for (const auto &c : cases) {
        a.write("base/ui/character.json", c.first);
        b.write("base/ui/character.json", c.second);
        ASSERT_TRUE(assets_folder_load(a.path().c_str()));
        ASSERT_TRUE(assets_folder_load(b.path().c_str()));
        EXPECT_EQ(asset_json_text("base:ui/character"), c.expected) << c.second;
        ASSERT_TRUE(assets_folder_unload(b.path().c_str()));
        ASSERT_TRUE(assets_folder_unload(a.path().c_str()));
    }
}

// A key alone does not identify an asset; key and type together do. The two files differ only in
// extension, and loading one must not displace the other.
TEST_F(Assets, JsonAndTextureShareAKey)
{
    a.write("base/textures/ui/splash.json", R"({"frames": 4})");
    a.write("base/textures/ui/splash.png", "PNGDATA");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));

    json_doc_t *document = assets_json_get("base:textures/ui/splash");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ((*document)["frames"].GetInt(), 4);
    // Starts at a wrong length, so the seven bytes compared below can only come from the lookup
    // having written the size.
    uint64_t size = 99;
    const uint8_t *bytes = assets_binary_get("base:ui/splash", ASSETS_TYPE_TEXTURE, &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string((const char *)bytes, size), "PNGDATA");
    // Texture lookups accept the key with or without "textures/". Comparing pointers shows that
    // both spellings reach the same stored bytes, not two copies.
    EXPECT_EQ(assets_binary_get("base:textures/ui/splash", ASSETS_TYPE_TEXTURE, &size), bytes);

    // A refused lookup also resets the size, which still held 7 from the successful one. The
    // message quotes the key as it was passed, without the texture prefix.
    EXPECT_EQ(assets_binary_get("base:ui/splash", ASSETS_TYPE_JSON, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(log_text().find("JSON assets have no raw bytes, use assets_json_get for 'base:ui/splash'"),
              std::string::npos);
    EXPECT_EQ(assets_binary_get("base:ui/splash", ASSETS_TYPE_AUDIO, &size), nullptr);
    EXPECT_EQ(assets_text_get("base:textures/ui/splash"), nullptr);
}

TEST_F(Assets, VersionFollowsContentNotHistory)
{
    // An empty store has version zero, and Lua sees it as sixteen hexadecimal digits in a string,
    // since a Lua number could not hold every 64-bit value exactly.
    EXPECT_EQ(assets_version(), 0u);
    EXPECT_EQ(lua("return Assets.version()"), "0000000000000000");

    a.write("base/ui/a.json", R"({"x": [1, 2], "o": {"k": "v"}})");
    a.write("base/scripts/s.lua", "print(1)");
    // The length is passed explicitly because the data contains a zero byte; built from the bare
    // literal, the string would end after "OGG".
    a.write("base/sounds/s.ogg", std::string("OGG\0DATA", 8));
    b.write("base/ui/a.json", R"({"x": [1, 2], "o": {"k": "v"}})");
    b.write("base/scripts/s.lua", "print(1)");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    uint64_t once = assets_version();
    EXPECT_NE(once, 0u);
    // Sixteen digits and the terminator. The cast matches %llx on platforms where uint64_t is a
    // plain unsigned long.
    char text[17];
    snprintf(text, sizeof(text), "%016llx", (unsigned long long)once);
    EXPECT_EQ(lua("return Assets.version()"), text);

    // The second folder's JSON merges into an equal document and its script equals the first, so
    // the version must not depend on how many files or folders supplied the content.
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    EXPECT_EQ(assets_version(), once) << "the same content loaded twice";
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(assets_version(), once);

    // Only the last byte differs and the length stays at 8, so a version built from names and
    // sizes would miss it. Putting the old byte back must restore the old version, which rules out
    // a counter or a timestamp.
    a.write("base/sounds/s.ogg", std::string("OGG\0DATB", 8));
    ASSERT_TRUE(assets_reload());
    uint64_t changed = assets_version();
    EXPECT_NE(changed, once);
    a.write("base/sounds/s.ogg", std::string("OGG\0DATA", 8));
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(assets_version(), once);
}

TEST_F(Assets, LuaGetAndList)
{
    a.write("base/ui/menu.json", R"({"title": "Main", "items": [1, 2, 3], "gone": null, "deep": {"on": true}})");
    a.write("base/scripts/init.lua", "return 42");
    a.write("base/sounds/click.ogg", "OGG");
    a.write("base/textures/icon.png", "PNG");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));

    // The pieces are "Main", the array length 3, a JSON null that reads as nil in Lua, and a
    // nested boolean.
    EXPECT_EQ(lua("local t = Assets.get('base:ui/menu') return t.title .. #t.items .. tostring(t.gone) .. "
                  "tostring(t.deep.on)"),
              "Main3niltrue");
    // Text assets are returned as source and not run: executing the script would have given "42".
    // Binary assets only answer true, and a missing key answers false.
    EXPECT_EQ(lua("return Assets.get('base:scripts/init')"), "return 42");
    EXPECT_EQ(lua("return Assets.get('base:sounds/click')"), "true");
    EXPECT_EQ(lua("return Assets.get('base:icon')"), "true") << "the texture lookup adds textures/";
    EXPECT_EQ(lua("return Assets.get('base:nothing')"), "false");

    // Text and binary sizes are byte counts, 9 for "return 42". The JSON size is compared with the
    // length of the document written back as text, which differs from the file on disk because the
    // file has spaces.
    std::string listing = lua("local out = {} for i, e in ipairs(Assets.list()) do "
                              "out[#out + 1] = e.key .. '=' .. e.type .. ':' .. e.size .. ':' .. "
                              "tostring(e.file ~= '') end return table.concat(out, ',')");
    // Walk order is byte order of the paths; the store keeps first insertion.
    EXPECT_EQ(listing, "base:scripts/init=text:9:true,base:sounds/click=audio:3:true,"
                       "base:textures/icon=texture:3:true,base:ui/menu=json:" +
                           std::to_string(asset_json_text("base:ui/menu").size()) + ":true");
    // This reload has to come before the failed load below: a folder that could not be loaded
    // still counts in later reloads and makes them fail.
    EXPECT_EQ(lua("return Assets.reload()"), "Assets reloaded");
    std::string load_missing = "return Assets.load('" + b.path() + "/missing')";
    EXPECT_EQ(lua(load_missing.c_str()), "false");
    EXPECT_EQ(lua("return Assets.reload()"), "Asset reload failed (see the log)") << "the missing folder stays registered";
}

// The user pointer carries the vector, and each key is copied into a std::string, so nothing
// depends on the view after the callback returns.
void collect_view(const assets_entry_view_t *view, void *user)
{
    ((std::vector<std::string> *)user)->push_back(view->key);
}

// The first folder gives b and c; the second adds a at the end and merges into c without moving
// it. The order is therefore b, c, a, neither sorted nor by last change.
TEST_F(Assets, IterationKeepsFirstInsertionOrderAcrossFolders)
{
    a.write("base/b.json", "{}");
    a.write("base/c.json", "{}");
    b.write("base/a.json", "{}");
    b.write("base/c.json", R"({"x": 1})");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    std::vector<std::string> keys;
    assets_iterate(collect_view, &keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"base:b", "base:c", "base:a"}));
    EXPECT_NE(log_text().find("Merged '" + b.file("base/c.json") + "' into asset 'base:c'"), std::string::npos);
}

// The prefix is matched after the namespace, so "mod:" keys are found too, at any depth. The
// trailing slash keeps "base:blocks" out, and the text file is skipped for its type.
TEST_F(Assets, JsonKeysUnderAPrefix)
{
    a.write("base/blocks/stone.json", "{}");
    a.write("base/blocks.json", "{}");
    a.write("base/blocks/ores/coal.json", "{}");
    a.write("base/items/stick.json", "{}");
    a.write("base/blocks/readme.txt", "text");
    b.write("mod/blocks/gem.json", "{}");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    assets_key_list_t list = {nullptr, 0, 0};
    assets_json_keys_collect("blocks/", &list);
    std::vector<std::string> keys(list.keys, list.keys + list.count);
    EXPECT_EQ(keys, (std::vector<std::string>{"base:blocks/ores/coal", "base:blocks/stone", "mod:blocks/gem"}));
    // Keys are interned, so equal keys share one pointer. That is why only the array is freed here
    // and not the strings in it.
    EXPECT_EQ(list.keys[0], intern_get("base:blocks/ores/coal"));
    mem_free(list.keys);

    // Forty appends to a list with no storage make it grow. Each key comes from a temporary string
    // that dies with its statement, so reading "k39" afterwards shows the list does not keep the
    // caller's pointer.
    assets_key_list_t grown = {nullptr, 0, 0};
    for (int i = 0; i < 40; i++) ASSERT_TRUE(assets_key_list_append(&grown, ("k" + std::to_string(i)).c_str()));
    EXPECT_EQ(grown.count, 40u);
    EXPECT_EQ(std::string(grown.keys[39]), "k39");
    mem_free(grown.keys);
}

// A JSON file that exists but does not parse is still listed (with no
// document), so content loaders can tell it from a file that is gone; a key
// another folder gives a document is listed once, as usual.
TEST_F(Assets, JsonKeysListFilesThatFailedToParse)
{
    a.write("base/blocks/stone.json", "{}");
    a.write("base/blocks/dirt.json", "{\"properties\": ");
    a.write("base/blocks/sand.json", "{,}");
    a.write("base/items/stick.json", "[");
    b.write("base/blocks/sand.json", "{}");
    // One bad file makes the whole load report failure, yet the good files beside it stay loaded
    // and the folder remains registered for the reload below.
    EXPECT_FALSE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    auto collect = [](const char *prefix) {
        assets_key_list_t list = {nullptr, 0, 0};
        assets_json_keys_collect(prefix, &list);
        std::vector<std::string> keys(list.keys, list.keys + list.count);
        mem_free_q(list.keys);
        return keys;
    };
    // Keys with a document come first, in insertion order: stone from the first folder, then sand
    // from the second. Dirt has no document in either folder and follows them, although its path
    // sorts first.
    EXPECT_EQ(collect("blocks/"), (std::vector<std::string>{"base:blocks/stone", "base:blocks/sand", "base:blocks/dirt"}));
    EXPECT_EQ(assets_json_get("base:blocks/dirt"), nullptr);
    EXPECT_EQ(collect("items/"), (std::vector<std::string>{"base:items/stick"}));

    // Mended and reloaded: an ordinary key again; removed: gone for good.
    a.write("base/blocks/dirt.json", "{}");
    a.write("base/blocks/sand.json", "{}");
    std::filesystem::remove(a.file("base/items/stick.json"));
    ASSERT_TRUE(assets_reload());
    // All three are back in path order, so the reload rebuilt the store from the folders instead
    // of patching the entries it had.
    EXPECT_EQ(collect("blocks/"), (std::vector<std::string>{"base:blocks/dirt", "base:blocks/sand", "base:blocks/stone"}));
    EXPECT_NE(assets_json_get("base:blocks/dirt"), nullptr);
    EXPECT_TRUE(collect("items/").empty());
}

// The prefix goes in right after the colon. A key that already has it, or has no namespace, comes
// back unchanged, and null gives null.
TEST_F(Assets, TextureKeyRewrite)
{
    EXPECT_STREQ(assets_texture_key_intern("base:ui/splash"), "base:textures/ui/splash");
    EXPECT_STREQ(assets_texture_key_intern("base:textures/ui/splash"), "base:textures/ui/splash");
    EXPECT_STREQ(assets_texture_key_intern("splash"), "splash");
    EXPECT_EQ(assets_texture_key_intern(nullptr), nullptr);
    // The 14 is 5 characters of "base:" plus 9 of "textures/", so 129 letters make exactly 143.
    // One letter more would need 144, and the key is then returned as it was instead of being cut.
    std::string fits = "base:" + std::string(143 - 14, 'p'); // 143 characters once rewritten
    EXPECT_EQ(std::string(assets_texture_key_intern(fits.c_str())).size(), 143u);
    std::string too_long = fits + "q";
    EXPECT_STREQ(assets_texture_key_intern(too_long.c_str()), too_long.c_str());
}

// Once shutdown has begun, reload and unload report success but change nothing. The file now says
// 2 and the folder is unloaded, yet the store still answers with 1 and the old version.
TEST_F(Assets, ReloadIsANoOpOnceShuttingDown)
{
    a.write("base/ui/a.json", R"({"x": 1})");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    uint64_t version = assets_version();
    a.write("base/ui/a.json", R"({"x": 2})");
    assets_begin_shutdown();
    EXPECT_TRUE(assets_reload());
    EXPECT_EQ(assets_version(), version);
    EXPECT_TRUE(assets_folder_unload(a.path().c_str()));
    EXPECT_EQ(asset_json_text("base:ui/a"), R"({"x":1})");
    EXPECT_NE(assets_json_get("base:ui/a"), nullptr) << "lookups still work";
}

TEST_F(Assets, ReloadRequestedEventReloads)
{
    a.write("base/ui/a.json", R"({"x": 1})");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    a.write("base/ui/a.json", R"({"x": 2})");
    // The event needs no payload. The result is read only after the flush, so the test does not
    // count on dispatch alone having run the handler.
    ASSERT_TRUE(events_dispatch(assets_event_type(ASSETS_EVENT_RELOAD_REQUESTED), nullptr, 0));
    events_flush();
    EXPECT_EQ(asset_json_text("base:ui/a"), R"({"x":2})");
}

// A repeated init hands back the existing table with a warning. TearDown still shuts the store
// down just once.
TEST_F(Assets, SecondInitWarnsAndReturnsTheSameTable)
{
    EXPECT_EQ(assets_init(), api);
    EXPECT_EQ(assets_get(), api);
    EXPECT_NE(log_text().find("Asset store already initialized"), std::string::npos);
}

// Callers reach the operations by position, so order matters as much as content. The table is
// copied out as plain pointers and compared slot by slot; adding an operation trips the size
// assertion until this list is extended.
TEST_F(Assets, InterfaceTableHoldsTheStoreOperationsInSlotOrder)
{
    void *const expected[] = {(void *)assets_folder_load, (void *)assets_folder_unload, (void *)assets_reload,
                              (void *)assets_version,     (void *)assets_json_get,      (void *)assets_text_get,
                              (void *)assets_binary_get,  (void *)assets_iterate};
    static_assert(sizeof(assets_api_t) == sizeof(expected), "eight slots");
    void *slots[8];
    memcpy(slots, api, sizeof(slots));
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(slots[i], expected[i]) << "slot " << i;
}

// Uses TEST and not the fixture, so no store is initialized here. The size starts at 7 to show
// that a failed lookup writes zero even then.
TEST(AssetsLifecycle, NothingAnswersBeforeInit)
{
    uint64_t size = 7;
    EXPECT_EQ(assets_get(), nullptr);
    EXPECT_EQ(assets_version(), 0u);
    EXPECT_EQ(assets_json_get("base:x"), nullptr);
    EXPECT_EQ(assets_binary_get("base:x", ASSETS_TYPE_AUDIO, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(assets_folder_load("/tmp"));
    EXPECT_FALSE(assets_reload());
}

} // namespace
