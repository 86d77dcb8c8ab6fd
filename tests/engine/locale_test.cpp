/*
 * Checks the locale module through its C functions and its Lua table: how JSON language files
 * become "namespace:key" entries, and what a lookup gives when an entry is missing. A typical test
 * writes files into a content world, starts it and then compares lookups, log lines or Lua
 * results. The language setting outlives a single test, so the fixtures put it back afterwards. A
 * changed setting reaches the module as an event, which is why tests flush the event queue before
 * they look at the outcome.
 */
#include "engine/locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "tests/content/registries_lua_fixture.h"

namespace {

// GoogleTest owns the environment once it is added. The pointer is kept because LocaleFirstRun
// needs the engine inside it to restart the configuration.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

class Locale : public testing::Test {
protected:
    content_lua::content_t world;
    // The configuration outlives the fixture, so a language left behind by one test would be the
    // starting language of the next.
    void TearDown() override
    {
        world.stop();
        config_string_set("locale", "en_us");
    }
};

// The folder above lang becomes the namespace and nested objects are joined with dots, so the same
// member in two folders gives two entries, base:a.b and extra:a.b.
TEST_F(Locale, NamespacesGiveSeparateKeys)
{
    world.write("base/lang/en_us.json", "{\"a\": {\"b\": \"x\"}}");
    world.write("extra/lang/en_us.json", "{\"a\": {\"b\": \"y\"}}");
    world.start();
    EXPECT_STREQ(locale_get("base:a.b"), "x");
    EXPECT_STREQ(locale_get("extra:a.b"), "y");
    EXPECT_EQ(locale_key_count(), 2u);
}

// Both members flatten to base:a.b, so they share one entry. The nested one, which also stands
// later in the file, supplies the text.
TEST_F(Locale, NestedKeyOverridesDottedName)
{
    world.write("base/lang/en_us.json", "{\"a.b\": \"1\", \"a\": {\"b\": \"2\"}}");
    world.start();
    EXPECT_STREQ(locale_get("base:a.b"), "2");
    EXPECT_EQ(locale_key_count(), 1u);
}

// A number, a list and a boolean give no entry. The list is not searched either: the string inside
// it leaves the count at 0.
TEST_F(Locale, NonStringMembersAreNoTranslations)
{
    world.write("base/lang/en_us.json", "{\"n\": 5, \"list\": [\"x\"], \"ok\": true}");
    world.start();
    EXPECT_EQ(locale_key_count(), 0u);
    for (const char *key : {"base:n", "base:list", "base:ok"}) EXPECT_EQ(locale_find(key), nullptr) << key;
}

// A key over 127 characters is looked up but never remembered or warned about.
TEST_F(Locale, OverlongMissingKeyIsNeverWarned)
{
    world.write("base/lang/en_us.json", "{\"a\": \"x\"}");
    world.start();
    content_lua::log_capture_t log;
    // 5 + 130 = 135 characters, past the limit of 127.
    std::string key = "base:" + std::string(130, 'q');
    // Compares pointers, not characters: a miss hands back the caller's own argument, so that
    // string must live as long as the result is used.
    EXPECT_EQ(locale_get(key.c_str()), key.c_str());
    EXPECT_EQ(locale_get(key.c_str()), key.c_str());
    EXPECT_EQ(log.take().find("Missing translation"), std::string::npos);
}

// A lang_name of a later file replaces an earlier one; listing cuts it to 63.
TEST_F(Locale, DisplayNameAndListNameLimits)
{
    std::string long_name(80, 'N');
    world.write("a/lang/en_us.json", "{\"lang_name\": \"" + long_name + "\"}");
    // The nested lang_name must not replace the display name; only the one at the top level
    // counts.
    world.write("b/lang/en_us.json", "{\"lang_name\": \"English\", \"deep\": {\"lang_name\": \"no\"}}");
    // Lies one folder below lang, so xx must not turn up as a language in the list.
    world.write("c/lang/sub/xx.json", "{\"lang_name\": \"not a language\"}");
    world.start();
    EXPECT_EQ(world.eval("Locale.language().name"), "English");
    locale_language_t *list = nullptr;
    ASSERT_EQ(locale_languages_list(&list), 1u);
    EXPECT_STREQ(list[0].code, "en_us");
    // The list shows the name from a's file while Locale.language() gives the one from b's, so the
    // two need not agree.
    EXPECT_EQ(std::string(list[0].name), long_name.substr(0, 63));
    // The list belongs to the caller, who frees it with mem_free.
    mem_free(list);
}

// With "base:" in front, the 130-character member would make a key of 135 characters. It is left
// out with a log line, and the short member beside it still loads, so one entry remains.
TEST_F(Locale, LongPathsAndKeysAreSkipped)
{
    std::string long_name(130, 'k');
    world.write("base/lang/en_us.json", "{\"" + long_name + "\": \"x\", \"ok\": \"y\"}");
    // Capturing has to begin before the start, since the message is written while the files load.
    content_lua::log_capture_t log;
    world.start();
    EXPECT_EQ(locale_key_count(), 1u);
    EXPECT_NE(log.take().find("is too long, skipping it"), std::string::npos);
}

TEST_F(Locale, MissingLanguageFallsBackAndWarnsOncePerKeyPerLoad)
{
    world.write("base/lang/en_us.json", "{\"lang_name\": \"English\", \"a\": \"x\"}");
    world.start();
    content_lua::log_capture_t log;
    // False reports that nothing was found, yet the switch still happens: the language is xx_yy
    // from here on, with no entries.
    EXPECT_FALSE(locale_set("xx_yy"));
    // Has to finish before the lookups, because a load lets every key warn again and the count
    // below would no longer be certain.
    events_flush(); // the config change loads once more on the event thread
    const char *key = "base:a";
    EXPECT_EQ(locale_get(key), key);
    EXPECT_EQ(locale_get(key), key);
    std::string lines = log.take();
    EXPECT_NE(lines.find("No language files found for 'xx_yy'"), std::string::npos);
    EXPECT_EQ(content_lua::count_of(lines, "Missing translation for 'base:a' in language 'xx_yy'"), 1u);
    EXPECT_EQ(world.eval("Locale.language()"), "{code=xx_yy,count=0,name=Unknown language}");

    // A load without files is still a load: it returns false but clears the memory of warned keys,
    // so base:a warns a second time.
    EXPECT_FALSE(locale_reload());
    locale_get(key);
    EXPECT_EQ(content_lua::count_of(log.take(), "Missing translation for 'base:a'"), 1u);
}

TEST_F(Locale, InvalidCodesLeaveTheLanguage)
{
    world.write("base/lang/en_us.json", "{\"a\": \"x\"}");
    world.start();
    content_lua::log_capture_t log;
    // 16 characters need 17 bytes with the terminator, one more than the 16-byte code buffers used
    // here.
    EXPECT_FALSE(locale_set("abcdefghijklmnop"));
    EXPECT_FALSE(locale_set(""));
    EXPECT_FALSE(locale_set(nullptr));
    std::string lines = log.take();
    EXPECT_NE(lines.find("Invalid language code 'abcdefghijklmnop'"), std::string::npos);
    EXPECT_NE(lines.find("Invalid language code ''"), std::string::npos);
    EXPECT_NE(lines.find("Invalid language code '(null)'"), std::string::npos);
    char code[16];
    // The function is given no buffer size, so the caller must provide enough room. The earlier
    // language and its texts have to survive all three refusals.
    locale_code_get(code);
    EXPECT_STREQ(code, "en_us");
    EXPECT_STREQ(locale_get("base:a"), "x");
}

TEST_F(Locale, SetSwitchesPersistsAndFollowsConfig)
{
    world.write("base/lang/en_us.json", "{\"a\": \"x\"}");
    world.write("base/lang/de_de.json", "{\"lang_name\": \"Deutsch\", \"a\": \"y\"}");
    world.start();
    // The switch takes effect before the call returns, so the next lookup needs no flush.
    EXPECT_EQ(world.eval("Locale.setLanguage('de_de')"), "Language set to 'de_de'");
    EXPECT_STREQ(locale_get("base:a"), "y");
    char *stored = config_string_get("locale");
    EXPECT_STREQ(stored, "de_de");
    mem_free(stored);
    // The count is 2 because lang_name is stored as an entry along with a.
    EXPECT_EQ(world.eval("Locale.language()"), "{code=de_de,count=2,name=Deutsch}");

    // Writing the setting directly switches the language by way of the event alone, so the lookup
    // is right only after the flush.
    config_string_set("locale", "en_us");
    events_flush();
    EXPECT_STREQ(locale_get("base:a"), "x");
    // The languages come sorted by code, and one without a lang_name is listed with an empty name.
    EXPECT_EQ(world.eval("Locale.list()"), "{1={code=de_de,name=Deutsch},2={code=en_us,name=}}");
    EXPECT_EQ(world.eval("Locale.setLanguage('zz')"), "Failed to switch to language 'zz' (see the log)");
}

TEST_F(Locale, FollowsAssetReloads)
{
    world.write("base/lang/en_us.json", "{\"a\": \"x\"}");
    world.start();
    world.write("base/lang/en_us.json", "{\"a\": \"z\"}");
    // Reloading the assets is enough for the new text to appear; locale_reload is not called
    // before the lookup.
    world.reload();
    EXPECT_STREQ(locale_get("base:a"), "z");
    EXPECT_EQ(world.eval("Locale.get('base:a')"), "z");
    EXPECT_EQ(world.eval("Locale.reload()"), "Locale reloaded");
}

TEST_F(Locale, BadLanguageFileIsSkipped)
{
    world.write("base/lang/en_us.json", "[\"x\"]");
    world.write("more/lang/en_us.json", "{\"a\": \"x\"}");
    content_lua::log_capture_t log;
    world.start();
    EXPECT_NE(log.take().find("Language asset 'base:lang/en_us' is not a JSON object, skipping it"),
              std::string::npos);
    EXPECT_STREQ(locale_get("more:a"), "x");
    // False means that something went wrong in the load, not that the table is empty: more:a was
    // readable just before.
    EXPECT_FALSE(locale_reload());
}

// The namespace of the first argument is put before a key that has none. The joined key is
// interned, so nobody frees it. A key that already has a namespace, or a first argument without
// one, gives the key back as the same pointer.
TEST_F(Locale, KeyQualify)
{
    world.start();
    const char *qualified = locale_key_qualify("base:snow", "climate.snow");
    EXPECT_STREQ(qualified, "base:climate.snow");
    EXPECT_EQ(qualified, intern_get("base:climate.snow"));
    const char *other = "other:x";
    EXPECT_EQ(locale_key_qualify("base:snow", other), other);
    const char *bare = "x";
    EXPECT_EQ(locale_key_qualify("snow", bare), bare);
}

// A wrong kind raises a Lua error, an unknown block gives "?", and a tag without a translation
// gives nil, which lets a script tell the three apart.
TEST_F(Locale, LuaNameKindError)
{
    world.start();
    EXPECT_EQ(world.eval("Locale.name('fluid', 'x')"),
              "ERR:Locale.name: kind must be \"block\", \"item\" or \"tag\", not 'fluid'");
    EXPECT_EQ(world.eval("Locale.name('block', 'ns:ghost')"), "?");
    EXPECT_EQ(world.eval("Locale.name('tag', 'base:logs', { domain = 'item' })"), "nil");
}

TEST_F(Locale, NotReadyReturnsArguments)
{
    const char *key = "base:a";
    EXPECT_EQ(locale_get(key), key);
    EXPECT_EQ(locale_find(key), nullptr);
    EXPECT_FALSE(locale_set("en_us"));
    EXPECT_FALSE(locale_reload());
    // Filled beforehand so that the check proves the call writes an empty string and does not just
    // leave the buffer alone.
    char code[16] = "junk";
    locale_code_get(code);
    EXPECT_STREQ(code, "");
    // Started only after the checks, so that TearDown stops a world that is running.
    world.start();
}

// Readers on several threads while loads replace the table: every text a
// reader got stays readable (ASan checks the reads).
TEST_F(Locale, ConcurrentReadersSurviveReloads)
{
    world.write("base/lang/en_us.json", "{\"a\": \"first text long enough to live on the heap\"}");
    world.start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const char *text = locale_get("base:a");
                size_t n = strlen(text);
                EXPECT_GT(n, 0u);
                // Gives the loads a chance to replace the table between the two reads of the same
                // pointer.
                std::this_thread::yield();
                EXPECT_EQ(strlen(text), n);
            }
        });
    }
    for (int i = 0; i < 50; i++) locale_reload();
    stop = true;
    for (std::thread &t : readers) t.join();
}

// Filled by the event handlers and read by the test, so both sides take the mutex.
struct locale_events_seen_t {
    std::mutex mutex;
    std::vector<std::string> loaded; // "<count> <code>"
    std::vector<std::string> changed;
};

// The two events carry what the interface rebuilds its texts from.
TEST_F(Locale, LoadedAndChangedEventsCarryCountAndCode)
{
    world.write("base/lang/en_us.json", "{\"a\": \"x\", \"b\": \"y\"}");
    world.write("base/lang/fr_fr.json", "{\"a\": \"z\"}");
    world.start();
    events_flush(); // the first load's event is not ours
    locale_events_seen_t seen;
    uint64_t on_loaded = events_listen(
        events_type_register("locale:loaded"),
        [](event_t *event, void *user) {
            locale_events_seen_t *s = (locale_events_seen_t *)user;
            ASSERT_EQ(event->size, sizeof(locale_loaded_event_t));
            // Copied out with memcpy because the payload is raw bytes, with no promise here that
            // it is aligned for the struct.
            locale_loaded_event_t payload;
            memcpy(&payload, event->payload, sizeof(payload));
            std::lock_guard<std::mutex> guard(s->mutex);
            s->loaded.push_back(std::to_string(payload.key_count) + " " + std::string(payload.code));
        },
        &seen);
    uint64_t on_changed = events_listen(
        events_type_register("locale:changed"),
        [](event_t *event, void *user) {
            locale_events_seen_t *s = (locale_events_seen_t *)user;
            std::lock_guard<std::mutex> guard(s->mutex);
            // The payload is the code with its terminator, so size - 1 leaves just the characters.
            s->changed.emplace_back((const char *)event->payload, (size_t)event->size - 1);
        },
        &seen);
    ASSERT_NE(on_loaded, 0u);
    ASSERT_NE(on_changed, 0u);
    EXPECT_TRUE(locale_reload());
    EXPECT_TRUE(locale_set("fr_fr"));
    events_flush();
    // The listeners hold a pointer to seen on this stack, so they have to go before the function
    // returns, and after the flush has delivered what was queued.
    events_unlisten(on_loaded);
    events_unlisten(on_changed);
    std::lock_guard<std::mutex> guard(seen.mutex);
    // The set loads once at once and once more when config:changed arrives.
    ASSERT_EQ(seen.loaded.size(), 3u);
    EXPECT_EQ(seen.loaded[0], "2 en_us");
    EXPECT_EQ(seen.loaded[1], "1 fr_fr");
    EXPECT_EQ(seen.loaded[2], "1 fr_fr");
    // Three loads but one change: neither the reload nor the second load of fr_fr announces a new
    // language.
    EXPECT_EQ(seen.changed, std::vector<std::string>{"fr_fr"});
}

// A second init returns the table that exists, and the language loaded before stays in place.
TEST_F(Locale, SecondInitWarnsAndKeepsTheTable)
{
    world.start();
    locale_api_t *table = locale_instance_get();
    ASSERT_NE(table, nullptr);
    content_lua::log_capture_t log;
    EXPECT_EQ(locale_init(), table);
    EXPECT_NE(log.take().find("Locale module already initialized"), std::string::npos);
    char code[16];
    table->code_get(code);
    EXPECT_STREQ(code, "en_us");
    EXPECT_EQ(table->get("base:none"), locale_get("base:none"));
}

// The argument serves only as a check: a foreign table is logged, and the module stops all the
// same. Lookups then fall back to the key, and Lua calls raise an error.
TEST_F(Locale, ShutdownOfAnUnknownTableStillShutsDown)
{
    world.start();
    locale_api_t bogus = {};
    content_lua::log_capture_t log;
    locale_shutdown(&bogus);
    EXPECT_NE(log.take().find("locale_shutdown called with an unknown instance, shutting down the module anyway"),
              std::string::npos);
    EXPECT_EQ(locale_instance_get(), nullptr);
    const char *key = "base:a";
    EXPECT_EQ(locale_get(key), key);
    EXPECT_EQ(world.eval("Locale.language()"), "ERR:the locale module is not available");
}

// Runs the first start of the program, where the language is chosen from the operating system's
// locale. It restarts the configuration on a fresh file and sets LC_ALL, so both must be restored
// for the tests that follow.
class LocaleFirstRun : public testing::Test {
protected:
    temp_dir_t config_dir;
    content_lua::content_t world;
    std::string saved;

    // Restarts the configuration on a file that does not exist yet.
    void SetUp() override
    {
        const char *lc = getenv("LC_ALL");
        // Copied, since a later setenv may invalidate the pointer from getenv. Unset and empty
        // both become "", and TearDown unsets the variable for either.
        saved = lc ? lc : "";
        config_shutdown();
        ASSERT_NE(config_init(&static_cast<content_lua::environment_t *>(g_environment)->engine,
                              config_dir.file("config.json").c_str()),
                  nullptr);
        ASSERT_TRUE(config_is_first_run());
    }
    // Starts with the OS reporting os_locale; returns the language chosen.
    std::string first_start(const char *os_locale)
    {
        // Has to come before the start, because the language is chosen during it.
        setenv("LC_ALL", os_locale, 1);
        world.start();
        char code[16];
        locale_code_get(code);
        return code;
    }

    // Undoes the setup in reverse: the world stops while its configuration still exists, then the
    // configuration leaves the temporary file and LC_ALL gets its old value.
    void TearDown() override
    {
        world.stop();
        config_shutdown();
        ASSERT_NE(config_init(&static_cast<content_lua::environment_t *>(g_environment)->engine, nullptr), nullptr);
        if (saved.empty())
            unsetenv("LC_ALL");
        else
            setenv("LC_ALL", saved.c_str(), 1);
    }
};

// The encoding is cut off and the case ignored, so pt_BR.UTF-8 becomes pt_BR and matches pt_br.
// The exact match wins over pt_pt, although that file lies in an earlier folder.
TEST_F(LocaleFirstRun, ChoosesFromTheOsLocale)
{
    world.write("a/lang/pt_pt.json", "{\"x\": \"pt\"}");
    world.write("b/lang/pt_br.json", "{\"lang_name\": \"Brasil\", \"x\": \"br\"}");
    content_lua::log_capture_t log;
    EXPECT_EQ(first_start("pt_BR.UTF-8"), "pt_br");
    EXPECT_NE(log.take().find("First start: OS language 'pt_BR' detected, preselecting 'pt_br' - Brasil"),
              std::string::npos);
}

// Without a file for pt_br, the shared language part "pt" is enough to choose pt_pt.
TEST_F(LocaleFirstRun, SameLanguageOtherCountry)
{
    world.write("a/lang/pt_pt.json", "{\"x\": \"pt\"}");
    EXPECT_EQ(first_start("pt_BR.UTF-8"), "pt_pt");
}

TEST_F(LocaleFirstRun, DefaultLanguageIsKept)
{
    world.write("a/lang/de_de.json", "{\"x\": \"de\"}");
    world.write("a/lang/en_us.json", "{\"x\": \"en\"}");
    content_lua::log_capture_t log;
    EXPECT_EQ(first_start("en_US.UTF-8"), "en_us");
    EXPECT_NE(log.take().find("First start: OS language 'en_US' is the default 'en_us' already"), std::string::npos);
}

// A language that merely exists is not chosen: pt_pt is passed over, and en_us stays although it
// has no file here.
TEST_F(LocaleFirstRun, NoMatchStaysOnDefault)
{
    world.write("a/lang/pt_pt.json", "{\"x\": \"pt\"}");
    content_lua::log_capture_t log;
    EXPECT_EQ(first_start("ja_JP.UTF-8"), "en_us");
    EXPECT_NE(log.take().find("First start: no translation for the OS language 'ja_JP', staying on 'en_us'"),
              std::string::npos);
}

} // namespace
