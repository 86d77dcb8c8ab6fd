// Asset loading: key derivation, folders, unload and reload, batches, progress
// events and bad files, on real asset folders in a temp dir.
#include "engine/assets_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/asset_text.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// Every asset event in order, as text: "started:<path>", "progress:<done>/<total>:<key>",
// "finished:<count>".
struct event_tape_t {
    // Guards seen, which on_event appends to during event delivery and take() empties from the
    // test.
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<uint64_t> ids;

    // Turns one event into a line of text. A started payload is a string, a progress payload is
    // two 4-byte numbers followed by a string, and a finished payload is an
    // assets_finished_event_t.
    static void on_event(event_t *event, void *user)
    {
        auto *tape = (event_tape_t *)user;
        std::string line;
        const char *payload = (const char *)event->payload;
        if (event->type == assets_event_type(ASSETS_EVENT_LOAD_STARTED)) {
            line = std::string("started:") + payload;
        } else if (event->type == assets_event_type(ASSETS_EVENT_LOAD_PROGRESS)) {
            uint32_t done, total;
            // memcpy reads the numbers without assuming that the payload is aligned for them.
            memcpy(&done, payload, 4);
            memcpy(&total, payload + 4, 4);
            // The size counts both numbers, the key and its terminating zero; for "base:a" that is
            // 8 + 6 + 1 = 15.
            EXPECT_EQ(event->size, 8 + strlen(payload + 8) + 1);
            line = "progress:" + std::to_string(done) + "/" + std::to_string(total) + ":" + (payload + 8);
        } else {
            // start() listens to three event types, so what is neither started nor progress is a
            // finished event.
            assets_finished_event_t finished;
            EXPECT_EQ(event->size, sizeof(finished));
            memcpy(&finished, payload, sizeof(finished));
            line = "finished:" + std::to_string(finished.entry_count);
        }
        std::lock_guard<std::mutex> lock(tape->mutex);
        tape->seen.push_back(line);
    }
    void start()
    {
        for (uint32_t which : {ASSETS_EVENT_LOAD_STARTED, ASSETS_EVENT_LOAD_PROGRESS, ASSETS_EVENT_LOAD_FINISHED})
            ids.push_back(events_listen(assets_event_type(which), on_event, this));
    }
    // Runs after TearDown, when the fixture's members are destroyed. Removing the listeners here
    // keeps later events from reaching a tape that is gone.
    ~event_tape_t()
    {
        for (uint64_t id : ids) events_unlisten(id);
    }
    // Returns the lines recorded since the last call and leaves the tape empty, so a test can
    // split its events into steps.
    std::vector<std::string> take()
    {
        // Flushing has to come before the lock: on_event takes the same mutex, and waiting for it
        // while holding the lock could deadlock.
        events_flush();
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
    // Counts through take(), so the lines that do not match the prefix are dropped from the tape
    // as well.
    int count(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &line : take())
            if (line.rfind(prefix, 0) == 0) n++;
        return n;
    }
};

// Gives a test a new assets instance with the tape already listening, and two temp folders to load
// from.
class AssetsLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(api = assets_init(), nullptr);
        tape.start();
    }
    void TearDown() override { assets_shutdown(api); }

    // Collects the keys in the order assets_iterate visits them; the expected lists in the tests
    // depend on that order.
    static std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        assets_iterate([](const assets_entry_view_t *view,
                          void *user) { ((std::vector<std::string> *)user)->push_back(view->key); },
                       &out);
        return out;
    }

    assets_api_t *api = nullptr;
    event_tape_t tape;
    temp_dir_t a, b;
};

// Calls the key derivation directly, without files. A null key in an accepted case means that just
// the result and the type are compared.
TEST(AssetsKeys, DerivationFromRelativePaths)
{
    struct {
        std::string path;
        bool ok;
        const char *key;
        uint32_t type;
    } cases[] = {
        {"base/ui/character.json", true, "base:ui/character", ASSETS_TYPE_JSON},
        {"base/scripts/init.lua", true, "base:scripts/init", ASSETS_TYPE_TEXT},
        {"base/notes.txt", true, "base:notes", ASSETS_TYPE_TEXT},
        {"base/fonts/main.ttf", true, "base:fonts/main", ASSETS_TYPE_FONT},
        {"base/textures/a.png", true, "base:textures/a", ASSETS_TYPE_TEXTURE},
        {"base/shaders/sky.frag", true, "base:shaders/sky.frag", ASSETS_TYPE_SHADER},
        {"base/shaders/sky.vert", true, "base:shaders/sky.vert", ASSETS_TYPE_SHADER},
        {"base/shaders/x.glsl", true, "base:shaders/x.glsl", ASSETS_TYPE_SHADER},
        {"base/sounds/a.wav", true, "base:sounds/a", ASSETS_TYPE_AUDIO},
        {"base/ui/v1.2/menu.json", true, "base:ui/v1.2/menu", ASSETS_TYPE_JSON},
        {"base/ui/.json", true, "base:ui/", ASSETS_TYPE_JSON},
        {"readme.txt", false, nullptr, 0},
        {"/base/a.json", false, nullptr, 0},
        {"base/notes", false, nullptr, 0},
        {"base/x.", false, nullptr, 0},
        {"base/img.PNG", false, nullptr, 0},
        {"base/ui.v2/menu", false, nullptr, 0},
        {"base/../secret.json", false, nullptr, 0},
        {"base/ui/../../x.json", false, nullptr, 0},
        {"../base/x.json", false, nullptr, 0},
        {"base/./x.json", false, nullptr, 0},
        {"base//x.json", false, nullptr, 0},
        {"base/" + std::string(122, 'k') + ".json", true, nullptr, ASSETS_TYPE_JSON}, // 127-character key
        {"base/" + std::string(123, 'k') + ".json", false, nullptr, 0},
        {"base/" + std::string(117, 'k') + ".frag", true, nullptr, ASSETS_TYPE_SHADER},
        {"base/" + std::string(118, 'k') + ".frag", false, nullptr, 0},
    };
    // A key buffer holds 127 characters and the terminating zero. "base:" plus 122 letters is 5 +
    // 122 = 127 and fits, and 123 letters is one too many. Shaders keep ".frag", so their limit is
    // 127 - 5 - 5 = 117 letters.
    for (const auto &c : cases) {
        char key[128] = "";
        // 99 is a start value that none of the cases expects for a JSON or other asset, so a type
        // that was not written is noticed.
        uint32_t type = 99;
        EXPECT_EQ(_assets_key_derive(c.path.c_str(), key, &type), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.path;
        }
        if (c.key) {
            EXPECT_STREQ(key, c.key) << c.path;
        }
    }
    // Being too long is reported in the log with the full path, so a skipped file can be found.
    EXPECT_NE(log_text().find("Asset path 'base/" + std::string(123, 'k') + ".json' is too long for a key, skipping it"),
              std::string::npos);
}

TEST_F(AssetsLoad, OnlyKnownExtensionsBelowANamespaceBecomeAssets)
{
    a.write("readme.txt", "top level");
    a.write("base/blocks/a.json", "{}");
    a.write("base/notes", "no extension");
    a.write("base/x.", "empty extension");
    a.write("base/img.PNG", "upper case");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    EXPECT_EQ(keys(), std::vector<std::string>{"base:blocks/a"});
    std::string log = log_text();
    for (const char *skipped : {"readme.txt", "base/notes", "base/x.", "base/img.PNG"})
        EXPECT_NE(log.find("Skipping non-asset file '" + a.file(skipped) + "'"), std::string::npos) << skipped;
    // The total is 1 although five files were written: skipped files are not part of the progress
    // count.
    EXPECT_EQ(tape.take(), (std::vector<std::string>{"started:" + a.path(), "progress:1/1:base:blocks/a",
                                                     "finished:1"}));
}

// Both shaders would become base:shaders/sky if the extension were dropped. The two scripts do
// share a key, base:scripts/a, and there the later file replaces the earlier.
TEST_F(AssetsLoad, ShadersKeepExtensionsAndLaterTextWins)
{
    a.write("base/shaders/sky.frag", "frag");
    a.write("base/shaders/sky.vert", "vert");
    a.write("base/scripts/a.lua", "lua text");
    a.write("base/scripts/a.txt", "txt text");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    uint64_t size = 0;
    EXPECT_NE(assets_binary_get("base:shaders/sky.frag", ASSETS_TYPE_SHADER, &size), nullptr);
    EXPECT_NE(assets_binary_get("base:shaders/sky.vert", ASSETS_TYPE_SHADER, &size), nullptr);
    // a.txt is loaded after a.lua, so its text is the one that stays.
    EXPECT_STREQ(assets_text_get("base:scripts/a"), "txt text");
    EXPECT_NE(log_text().find("Asset 'base:scripts/a' overridden by '" + a.file("base/scripts/a.txt") + "'"),
              std::string::npos);
}

TEST_F(AssetsLoad, ReloadReproducesMergeAndUnloadLeavesTheRest)
{
    a.write("base/ui/w.json", R"({"a": 1, "o": {"p": 1}})");
    a.write("base/ui/only_a.json", "{}");
    b.write("base/ui/w.json", R"({"o": {"q": 2}})");
    b.write("base/ui/only_b.json", "{}");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    // Remembered to show at the end that unloading the second folder brings back the very same
    // version.
    uint64_t a_alone = assets_version();
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    // The objects are merged member by member: "a" and "p" come from the first folder and "q" is
    // added by the second, inside the same "o".
    const std::string merged = R"({"a":1,"o":{"p":1,"q":2}})";
    EXPECT_EQ(asset_json_text("base:ui/w"), merged);
    uint64_t both = assets_version();
    // Drops the events of the two loads, so that the next take() holds those of the reload.
    tape.take();

    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(asset_json_text("base:ui/w"), merged);
    // An unchanged reload gives an unchanged version, so the number follows the loaded content and
    // not how often it was loaded.
    EXPECT_EQ(assets_version(), both);
    std::vector<std::string> events = tape.take();
    // One start, four progress events and one finish: a reload covers both folders in a single
    // run, with one total.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.front(), "started:*");
    EXPECT_EQ(events[1], "progress:1/4:base:ui/only_a");
    // Four files make three entries, because the two w.json files merge into one key.
    EXPECT_EQ(events.back(), "finished:3");

    ASSERT_TRUE(assets_folder_unload(b.path().c_str()));
    // The member "q" is gone again, so unloading a folder also takes back what it had merged into
    // a document of another folder.
    EXPECT_EQ(asset_json_text("base:ui/w"), R"({"a":1,"o":{"p":1}})");
    EXPECT_EQ(keys(), (std::vector<std::string>{"base:ui/only_a", "base:ui/w"}));
    EXPECT_EQ(assets_version(), a_alone);
    EXPECT_FALSE(assets_folder_unload(b.path().c_str()));
    EXPECT_NE(log_text().find("Cannot unload unknown assets folder '" + b.path() + "'"), std::string::npos);
}

TEST_F(AssetsLoad, SameFolderTwiceLoadsAgainButRegistersOnce)
{
    a.write("base/ui/list.json", R"({"replace": false, "items": [1]})");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    // With "replace" false, arrays are joined instead of replaced, so reading the same file twice
    // gives [1] + [1].
    EXPECT_EQ(asset_json_text("base:ui/list"), R"({"replace":false,"items":[1,1]})");
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(asset_json_text("base:ui/list"), R"({"replace":false,"items":[1]})") << "registered once, so read once";
    ASSERT_TRUE(assets_folder_unload(a.path().c_str()));
    // One unload was enough, which confirms that the second load added no second registration.
    EXPECT_FALSE(assets_folder_unload(a.path().c_str()));
    EXPECT_TRUE(keys().empty());
}

TEST_F(AssetsLoad, BatchDispatchesOneFinishedEvent)
{
    a.write("base/a.json", "{}");
    b.write("base/b.json", "{}");
    assets_load_batch_begin();
    // Batches nest: two begins need two ends, and the inner end leaves the outer batch open.
    assets_load_batch_begin();
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    assets_load_batch_end();
    // This load comes after the inner end and must still be held back by the outer batch.
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    EXPECT_EQ(tape.count("finished:"), 0) << "only the outermost end dispatches";
    assets_load_batch_end();
    std::vector<std::string> events = tape.take();
    // The count above has emptied the tape, so just the finish is left. It reports two entries, a
    // and b, although three loads took place.
    EXPECT_EQ(events, std::vector<std::string>{"finished:2"});

    assets_load_batch_begin();
    assets_load_batch_end();
    EXPECT_EQ(tape.count("finished:"), 0) << "a batch without loads dispatches nothing";

    assets_load_batch_begin();
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(tape.count("finished:"), 1) << "a reload is not held back";
    assets_load_batch_end();
    // The reload has sent its own finish and left nothing pending, so closing the batch adds no
    // second one.
    EXPECT_EQ(tape.count("finished:"), 0);
}

TEST_F(AssetsLoad, BatchOfThreeLoadsGivesThreeStartsAndOneFinish)
{
    a.write("base/a.json", "{}");
    b.write("base/b.json", "{}");
    temp_dir_t c;
    c.write("base/c.json", "{}");
    assets_load_batch_begin();
    // Started events are sent as usual inside a batch; the finish alone is held until the end.
    for (const temp_dir_t *dir : {&a, &b, &c}) ASSERT_TRUE(assets_folder_load(dir->path().c_str()));
    assets_load_batch_end();
    std::vector<std::string> events = tape.take();
    int started = 0, finished = 0;
    for (const std::string &e : events) {
        started += e.rfind("started:", 0) == 0;
        finished += e.rfind("finished:", 0) == 0;
    }
    EXPECT_EQ(started, 3);
    EXPECT_EQ(finished, 1);
    // The finish comes last and counts the entries of all three folders.
    EXPECT_EQ(events.back(), "finished:3");
}

TEST_F(AssetsLoad, BadFilesAreSkippedAndTheLoadGoesOn)
{
    // The comma before the closing brace is not valid JSON. Counting from 0, the brace is byte 8,
    // the position expected in the log message below.
    a.write("base/a_bad.json", R"({"a": 1,})");
    a.write("base/b_good.json", R"({"b": 2})");
    // The byte 0xff cannot occur in UTF-8, so this file fails on its encoding while its structure
    // is correct.
    a.write("base/c_bad.json", "{\"c\": \"\xff\"}");
    a.write("base/d.txt", "text");
    // The result is false as soon as a file fails, but the good files are loaded all the same.
    EXPECT_FALSE(assets_folder_load(a.path().c_str()));
    EXPECT_EQ(keys(), (std::vector<std::string>{"base:b_good", "base:d"}));
    // Bad files take part in the progress, which therefore reaches 4/4, while the finish counts
    // the two entries that were loaded.
    EXPECT_EQ(tape.take(), (std::vector<std::string>{"started:" + a.path(), "progress:1/4:base:a_bad",
                                                     "progress:2/4:base:b_good", "progress:3/4:base:c_bad",
                                                     "progress:4/4:base:d", "finished:2"}));
    std::string log = log_text();
    std::string prefix = "Failed to parse asset '" + a.file("base/a_bad.json") + "': ";
    size_t at = log.find(prefix);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the one log line, so the byte position cannot be matched in another message.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" (at byte 8)"), std::string::npos) << line;
    EXPECT_NE(log.find("Failed to parse asset '" + a.file("base/c_bad.json") + "'"), std::string::npos);
}

// A folder stays registered even if its first load fails, so later reloads try it again until it
// is unloaded.
TEST_F(AssetsLoad, UnlistableFolderFailsBeforeAnyEventAndStaysRegistered)
{
    std::string missing = a.file("not-there");
    EXPECT_FALSE(assets_folder_load(missing.c_str()));
    EXPECT_TRUE(tape.take().empty());
    EXPECT_NE(log_text().find("Cannot open assets folder '" + missing + "'"), std::string::npos);
    b.write("base/x.json", "{}");
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    tape.take();
    EXPECT_FALSE(assets_reload()) << "the registered folder still cannot be listed";
    // The failing folder does not keep the other one from being loaded again.
    EXPECT_EQ(keys(), std::vector<std::string>{"base:x"});
    // Unloading succeeds because the failed load had registered the folder, and after that the
    // reload has no failing folder left.
    EXPECT_TRUE(assets_folder_unload(missing.c_str()));
    EXPECT_TRUE(assets_reload());
    EXPECT_FALSE(assets_folder_load(""));
    EXPECT_FALSE(assets_folder_load(nullptr));
}

} // namespace

// A listener of "assets:load_finished" reads the documents of the load it was
// told about while the next reload already replaces them: what it reads must
// stay alive until it returns.
TEST_F(AssetsLoad, ReloadKeepsDocumentsAliveForTheListenersOfTheEarlierLoad)
{
    // The document holds the numbers 0 to 1999, large enough to make reading it take time.
    std::string big = "{\"values\": [";
    for (int i = 0; i < 2000; i++) {
        if (i)
            big += ',';
        big += std::to_string(i);
    }
    big += "]}";
    a.write("base/doc.json", big);
    // Adds a member to the same key, so every reload builds the document from two files, and
    // "values" comes through the merge unchanged.
    b.write("base/doc.json", "{\"extra\": true}");
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    events_flush();

    struct reader_t {
        // Both counters are atomic because the listener writes them while the test loop reads
        // runs.
        std::atomic<int> sum{0};
        std::atomic<int> runs{0};
        static void on_finished(event_t *, void *user)
        {
            auto *self = (reader_t *)user;
            json_doc_t *doc = assets_json_get("base:doc");
            // A run that finds no usable document returns without being counted, so runs stands
            // for complete walks.
            if (!doc || !doc->IsObject() || !doc->HasMember("values"))
                return;
            const json_value_t &values = (*doc)["values"];
            int sum = 0;
            // Slow enough that the next reload overlaps the walk.
            for (int pass = 0; pass < 50; pass++)
                for (const json_value_t &v : values.GetArray())
                    sum += v.GetInt();
            // The sum is stored before runs goes up, so a test that sees the fifth run also finds
            // a sum in place.
            self->sum.store(sum);
            self->runs++;
        }
    } reader;
    uint64_t id = events_listen(assets_event_type(ASSETS_EVENT_LOAD_FINISHED), reader_t::on_finished, &reader);
    // Keep reloading while the listener walks, until it has walked 5 times.
    for (int i = 0; i < 20000 && reader.runs.load() < 5; i++)
        ASSERT_TRUE(assets_reload());
    // The reader is a local variable, so pending events are delivered and the listener is removed
    // before it goes out of scope.
    events_flush();
    events_unlisten(id);
    EXPECT_GE(reader.runs.load(), 5);
    // One pass adds up to 1999 * 2000 / 2 = 1999000, and 50 passes give 99950000, which fits an
    // int. A document changed or freed during the walk would be likely to break this sum.
    EXPECT_EQ(reader.sum.load(), 50 * (1999 * 2000 / 2));
}
