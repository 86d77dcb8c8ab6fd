// Locale lookups from many threads while loads replace the table: readers
// take no lock, so every text they get must still come whole from one load,
// stay readable after later loads, and a missing key must warn once per load
// however many threads miss it at the same time.
#include "engine/locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

class environment_t : public testing::Environment {
public:
    engine_t engine{};
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
    }
    void TearDown() override
    {
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }
};

testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new environment_t);

// The texts of each key in every language; fr_fr lacks "base:b", so there it
// falls back to the key.
const char *const LANGUAGES[] = {"en_us", "de_de", "fr_fr"};
const char *const KEYS[] = {"base:a", "base:b", "base:menu.title", "base:none"};
const std::set<std::string> VALID[] = {
    {"A in English", "A auf Deutsch", "A en fran\xc3\xa7" "ais"},
    {"B in English", "B auf Deutsch", "base:b"},
    {"Main menu", "Hauptmen\xc3\xbc", "Menu principal"},
    {"base:none"},
};

class LocaleThreads : public testing::Test {
protected:
    temp_dir_t dir;

    void SetUp() override
    {
        dir.write("base/lang/en_us.json",
                  "{\"a\": \"A in English\", \"b\": \"B in English\", \"menu\": {\"title\": \"Main menu\"}}");
        dir.write("base/lang/de_de.json",
                  "{\"a\": \"A auf Deutsch\", \"b\": \"B auf Deutsch\", \"menu\": {\"title\": \"Hauptmen\xc3\xbc\"}}");
        dir.write("base/lang/fr_fr.json",
                  "{\"a\": \"A en fran\xc3\xa7" "ais\", \"menu\": {\"title\": \"Menu principal\"}}");
        ASSERT_NE(assets_init(), nullptr);
        assets_folder_load(dir.path().c_str());
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
    }
    void TearDown() override
    {
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
        config_string_set("locale", "en_us");
        events_flush();
    }
};

// Readers check every text against the values the key has in some language,
// and re-read texts they got before later loads; meanwhile one thread
// switches and reloads, and every switch loads once more on the event thread.
TEST_F(LocaleThreads, ReadersSeeWholeTextsWhileLanguagesSwitch)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            std::vector<std::pair<size_t, const char *>> kept;
            size_t i = (size_t)t;
            while (!stop.load(std::memory_order_relaxed) || i < (size_t)t + 64) {
                size_t k = i++ % (sizeof(KEYS) / sizeof(KEYS[0]));
                const char *text = locale_get(KEYS[k]);
                if (!VALID[k].count(text)) bad++;
                if (strcmp(text, KEYS[k]) == 0 && text != KEYS[k]) bad++; // the fallback is the same pointer
                const char *found = locale_find(KEYS[k]);
                if (found && (!VALID[k].count(found) || strcmp(found, KEYS[k]) == 0)) bad++;
                char code[16];
                locale_code_get(code);
                bool known = false;
                for (const char *language : LANGUAGES) known = known || strcmp(code, language) == 0;
                if (!known) bad++;
                if (kept.size() < 256) kept.emplace_back(k, text);
                lookups++;
            }
            // Texts from tables that loads have replaced since are still whole.
            for (const auto &[k, text] : kept)
                if (!VALID[k].count(text)) bad++;
        });
    }
    for (int round = 0; round < 20; round++) {
        EXPECT_TRUE(locale_set(LANGUAGES[round % 3]));
        EXPECT_TRUE(locale_reload());
    }
    events_flush();
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(lookups.load(), 0u);

    char code[16];
    locale_code_get(code);
    EXPECT_STREQ(code, LANGUAGES[19 % 3]);
    EXPECT_STREQ(locale_get("base:menu.title"), "Hauptmen\xc3\xbc");
}

// Many threads miss the same keys in different orders, enough keys to grow
// the set of warned keys while others probe it: each key warns exactly once,
// and once more after the next load.
TEST_F(LocaleThreads, MissingKeyWarnsOncePerLoadAcrossThreads)
{
    const int key_count = 300;
    std::vector<std::string> keys;
    for (int i = 0; i < key_count; i++) keys.push_back("base:missing." + std::to_string(i));
    auto miss_all = [&] {
        std::atomic<uint64_t> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; t++) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; round++)
                    for (int i = 0; i < key_count; i++) {
                        const std::string &key = keys[(size_t)((i * (t + 1) + t * 37) % key_count)];
                        if (locale_get(key.c_str()) != key.c_str()) bad++;
                    }
            });
        }
        for (std::thread &t : threads) t.join();
        return bad.load();
    };
    log_held_capture_t log;
    EXPECT_EQ(miss_all(), 0u);
    std::string lines = log.take();
    for (const std::string &key : keys)
        ASSERT_EQ(count_of(lines, "Missing translation for '" + key + "' in language 'en_us'"), 1u) << key;
    EXPECT_STREQ(locale_get("base:a"), "A in English");

    EXPECT_TRUE(locale_reload());
    EXPECT_EQ(miss_all(), 0u);
    lines = log.take();
    for (const std::string &key : keys)
        ASSERT_EQ(count_of(lines, "Missing translation for '" + key + "' in language 'en_us'"), 1u) << key;
}

} // namespace
