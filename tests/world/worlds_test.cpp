// Worlds store on real folders: scanning in byte order with its limits, keys
// from names, creating with and without the template, the seed and identity
// rules, renaming, deleting, disabled plug-ins and the JSON file writer.
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/ids.h"
#include "engine/process.h"
#include "tests/world/worlds_fixture.h"

namespace {

// The environment is torn down after the last test, so the event flush in the fixture's own
// TearDown still finds a running event bus.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new worlds_test::environment_t);

class WorldsStore : public worlds_test::fixture_t {
protected:
    // Copies the keys, so the result stays usable after worlds are created or deleted. An empty
    // store and a store that is not initialized, whose list is null, both give an empty vector.
    std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        world_entry_t **list = worlds_list();
        for (size_t i = 0; list && list[i]; i++)
            out.push_back(list[i]->key);
        return out;
    }

    // The caller owns the document and has to delete it. A text that does not parse is recorded as
    // a test failure, but the document is still returned, so the test goes on.
    json_doc_t *parse(const std::string &text)
    {
        json_doc_t *doc = new json_doc_t();
        EXPECT_TRUE(json_parse(doc, text.data(), text.size(), nullptr, nullptr)) << text;
        return doc;
    }
};

TEST_F(WorldsStore, ScanListsWorldFoldersInByteOrderAndSkipsBadFiles)
{
    // The names are chosen for their bytes: 'B' is 0x42, '_' is 0x5F and 'a' is 0x61. An
    // alphabetical order that ignores case would put B next to b.
    write("b/world.json", "{\"name\": \"Bee\"}");
    write("a/world.json", "{\"name\": 5}");
    write("B/world.json", "{}");
    write("_x/world.json", "{}");
    write("nofile/other.json", "{}");
    write("broken/world.json", "{\"name\": ");
    write("array/world.json", "[1]");
    log_held_capture_t log;
    // The scan happens inside init, so the capture has to begin before it.
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    std::string text = log.take();
    EXPECT_EQ(keys(), (std::vector<std::string>{"B", "_x", "a", "b"}));
    EXPECT_STREQ(entry("b")->display_name, "Bee");
    EXPECT_STREQ(entry("a")->display_name, "a"); // a name that is no string shows the key
    EXPECT_EQ(std::string(entry("a")->path), base() + "/a");
    EXPECT_NE(text.find("Invalid JSON in '" + at("broken/world.json") + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("World 'array' skipped: world.json is not a JSON object"), std::string::npos) << text;
    // The count covers the four listed worlds; the unreadable ones and the folder without a
    // description are left out of it.
    EXPECT_NE(text.find("Found 4 world(s) in '" + base() + "'"), std::string::npos) << text;
    EXPECT_STREQ(worlds_base_path_get(), base().c_str());
}

TEST_F(WorldsStore, InitMakesTheFolderAndRefusesASecondInit)
{
    // None of the three folder levels exists yet, so init has to create the whole path.
    ASSERT_TRUE(worlds_init(dir.file("deep/er/worlds").c_str(), false));
    EXPECT_TRUE(file_exists(dir.file("deep/er/worlds").c_str()));
    ASSERT_NE(worlds_list(), nullptr);
    // No worlds means a list whose first entry is null, whereas a null list means that there is no
    // store; after the shut-down below it is the latter.
    EXPECT_EQ(worlds_list()[0], nullptr);
    log_held_capture_t log;
    EXPECT_FALSE(worlds_init(base().c_str(), false));
    EXPECT_NE(log.take().find("Already initialized"), std::string::npos);
    // The refused init must leave the first store, including its folder, as it was.
    EXPECT_STREQ(worlds_base_path_get(), dir.file("deep/er/worlds").c_str());
    worlds_shutdown();
    EXPECT_EQ(worlds_list(), nullptr);
    EXPECT_EQ(worlds_base_path_get(), nullptr);

    // A plain file stands where the folder should be, so the path exists but can neither be
    // created nor listed as a folder.
    dir.write("file_in_the_way", "x");
    log_held_capture_t log2;
    EXPECT_FALSE(worlds_init(dir.file("file_in_the_way").c_str(), false));
    EXPECT_NE(log2.take().find("Failed to open the worlds folder"), std::string::npos);
}

TEST_F(WorldsStore, ListingLimitsAreReportedAndKeepTheFirstFoldersInByteOrder)
{
    for (int i = 0; i < 260; i++) {
        char name[16];
        // Counts down from w259 to w000, so the folders are made in the reverse of byte order. A
        // scan that cut at 256 before sorting could then keep the wrong ones.
        snprintf(name, sizeof name, "w%03d", 259 - i);
        write(std::string(name) + "/world.json", "{}");
    }
    // At 70 characters the name is over the limit of 63. 'q' sorts before 'w', so counting it
    // would put it first in the list and push out w255; it has its own message and is not part of
    // the 260.
    std::string long_name(70, 'q');
    write(long_name + "/world.json", "{}");
    log_held_capture_t log;
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    std::string text = log.take();
    std::vector<std::string> k = keys();
    // Checked with ASSERT because front and back below need a list that is not empty.
    ASSERT_EQ(k.size(), 256u);
    EXPECT_EQ(k.front(), "w000");
    EXPECT_EQ(k.back(), "w255");
    EXPECT_NE(text.find("Only the first 256 of 260 world folders in '" + base() + "' are listed"), std::string::npos)
        << text;
    EXPECT_NE(text.find("1 world folder(s) in '" + base() + "' skipped: names longer than 63 characters"),
              std::string::npos)
        << text;
}

TEST_F(WorldsStore, KeysFromNames)
{
    write("my_world/readme.txt", "not a world");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    // Letters become lower case, accents are dropped, and a run of other characters turns into one
    // underscore with none left at the ends: "  Émile   Zola!  " gives emile_zola. The hyphen of
    // "Über-Welt 3" becomes an underscore as well, although keys may contain hyphens. A name with
    // nothing usable gives "world".
    struct {
        const char *name;
        const char *key;
    } cases[] = {
        {"My World", "my_world_2"}, // "my_world" is a folder on disk, though not a world
        {"!!!", "world"},
        {"", "world"},
        {nullptr, "world"},
        {"  Émile   Zola!  ", "emile_zola"},
        {"Über-Welt 3", "uber_welt_3"},
    };
    for (const auto &c : cases) {
        // Filled beforehand so that a call which returns true without writing a key is noticed.
        char key[64] = "unchanged";
        ASSERT_TRUE(worlds_key_from_name(c.name, key, sizeof key)) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(key, c.key) << (c.name ? c.name : "(null)");
    }
    // Takes the fallback key, so the next nameless world has to count on: world_2 first, and
    // world_3 once a plain file occupies that name.
    ASSERT_TRUE(worlds_create("world", nullptr));
    char key[64];
    ASSERT_TRUE(worlds_key_from_name("!!!", key, sizeof key));
    EXPECT_STREQ(key, "world_2");
    write("world_2", "a plain file also takes the name");
    ASSERT_TRUE(worlds_key_from_name("!!!", key, sizeof key));
    EXPECT_STREQ(key, "world_3");

    std::string long_name(80, 'x');
    ASSERT_TRUE(worlds_key_from_name(long_name.c_str(), key, sizeof key));
    // The base is cut to 55 characters, 8 below the limit of 63, so a suffix such as "_2" still
    // fits.
    EXPECT_EQ(std::string(key), std::string(55, 'x'));

    // One byte short of the 64 that the longest key and its terminator need. The size is refused
    // up front, even though "a" would fit.
    char small[63];
    EXPECT_FALSE(worlds_key_from_name("a", small, sizeof small));
    EXPECT_FALSE(worlds_key_from_name("a", nullptr, 64));
    worlds_shutdown();
    EXPECT_FALSE(worlds_key_from_name("a", key, sizeof key));
}

TEST_F(WorldsStore, CreateRefusesBadOrTakenKeys)
{
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    ASSERT_TRUE(worlds_create("taken", nullptr));
    // The messages are searched as parts of the log, so some cases give just the beginning. A null
    // key is reported as the text '(null)'.
    struct {
        const char *key;
        const char *message;
    } cases[] = {
        {"my world", "Invalid world key 'my world' (a-z, A-Z, 0-9, '-' and '_' only)"},
        {"", "Invalid world key '' (a-z, A-Z, 0-9, '-' and '_' only)"},
        {nullptr, "Invalid world key '(null)' (a-z, A-Z, 0-9, '-' and '_' only)"},
        {"..", "Invalid world key '..'"},
        {"a/b", "Invalid world key 'a/b'"},
        {"caf\xc3\xa9", "Invalid world key"},
        // Longer keys would be listed under another name at the next scan.
        {"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", "Invalid world key"},
        {"taken", "World 'taken' already exists"},
    };
    for (const auto &c : cases) {
        log_held_capture_t log;
        EXPECT_FALSE(worlds_create(c.key, nullptr)) << (c.key ? c.key : "(null)");
        EXPECT_NE(log.take().find(c.message), std::string::npos) << c.message;
    }
    EXPECT_FALSE(file_exists(dir.file("a").c_str()));
    EXPECT_EQ(keys(), (std::vector<std::string>{"taken"}));
    // The longest key allowed, as the counterpart to the refused ones above.
    EXPECT_TRUE(worlds_create(std::string(63, 'k').c_str(), nullptr));
}

TEST_F(WorldsStore, KeyOfSixtyFourOrMoreCharactersIsRefusedForItsLength)
{
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    // 64 is the first length over the limit and 200 lies far beyond it; the message must give the
    // real length and not a clipped one.
    for (size_t n : {64, 200}) {
        log_held_capture_t log;
        EXPECT_FALSE(worlds_create(std::string(n, 'k').c_str(), nullptr)) << n;
        std::string text = log.take();
        EXPECT_NE(text.find("too long (" + std::to_string(n) + " characters, at most 63)"), std::string::npos)
            << text;
        // These keys consist of allowed letters, so the message about the alphabet would send the
        // user after the wrong mistake.
        EXPECT_EQ(text.find("a-z, A-Z"), std::string::npos) << text;
    }
    EXPECT_EQ(keys(), (std::vector<std::string>{}));
}

// A name the strict reader would refuse must never reach "world.json": the
// world would drop out of the list and be created anew over its folder.
TEST_F(WorldsStore, NamesThatAreNotUtf8AreRefusedSoEveryWorldReadsBack)
{
    write("w/world.json", "{\"name\": \"Old\", \"seed\": 7}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    // Five ways to break UTF-8: a byte that does not occur in it, a lead byte without its
    // follower, an overlong form of '/', an encoded surrogate (U+D800) and a three-byte character
    // cut after two.
    const char *bad[] = {"bad\xff", "cut\xc3", "over\xc0\xaf", "surrogate\xed\xa0\x80", "\xe2\x82"};
    for (const char *name : bad) {
        json_doc_t *value = parse("{}");
        // The name is put in by hand because the strict parser would refuse such bytes in a JSON
        // text.
        value->AddMember("name", json_value_t(name, value->GetAllocator()), value->GetAllocator());
        log_held_capture_t log;
        EXPECT_FALSE(worlds_create("fresh", value));
        EXPECT_NE(log.take().find("Cannot create world 'fresh': its name is not valid UTF-8"), std::string::npos);
        // The name is checked before the folder is made, so a refused create leaves nothing behind
        // that would occupy the key.
        EXPECT_FALSE(file_exists(at("fresh").c_str()));
        delete value;

        log_held_capture_t rename_log;
        EXPECT_FALSE(worlds_name_set("w", name));
        EXPECT_NE(rename_log.take().find("Cannot rename world 'w': the new name is not valid UTF-8"),
                  std::string::npos);
        // Compared as raw text with its original spacing, which shows that the file was not
        // rewritten at all.
        EXPECT_EQ(read("w/world.json"), "{\"name\": \"Old\", \"seed\": 7}");
        EXPECT_STREQ(entry("w")->display_name, "Old");
    }

    // Any other text the reader would refuse is not written either.
    json_doc_t *doc = parse("{\"keep\": 1}");
    // The bad text sits in a member other than the name, so the check on names does not see it and
    // the writer itself has to refuse it.
    doc->AddMember("other", json_value_t("x\xff", doc->GetAllocator()), doc->GetAllocator());
    log_held_capture_t log;
    EXPECT_FALSE(_worlds_json_file_write(at("w/world.json").c_str(), doc));
    EXPECT_NE(log.take().find("Failed to write '" + at("w/world.json") + "': the text would not read back"),
              std::string::npos);
    EXPECT_EQ(read("w/world.json"), "{\"name\": \"Old\", \"seed\": 7}");
    EXPECT_FALSE(file_exists(at("w/world.json.tmp").c_str()));
    delete doc;

    // Good UTF-8 is written and read back by a fresh scan.
    const char *good = "Caf\xc3\xa9 \xf0\x9f\x8c\x8d";
    ASSERT_TRUE(worlds_name_set("w", good));
    json_doc_t *named = parse("{}");
    named->AddMember("name", json_value_t(good, named->GetAllocator()), named->GetAllocator());
    ASSERT_TRUE(worlds_create("fresh", named));
    delete named;
    // The names in memory would match even if the files were wrong; starting anew makes the store
    // read them back from disk.
    worlds_shutdown();
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    EXPECT_EQ(keys(), (std::vector<std::string>{"fresh", "w"}));
    EXPECT_STREQ(entry("w")->display_name, good);
    EXPECT_STREQ(entry("fresh")->display_name, good);
}

// A folder whose "world.json" the scan could not read keeps it: create refuses
// the folder and names the file, so seed, identity and name survive.
TEST_F(WorldsStore, CreateNeverWritesOverAWorldFileItCannotRead)
{
    // Four files the reader refuses: one cut off in the middle, an array, an empty file and one
    // with a Latin-1 byte that is not UTF-8. The truncated one still shows a seed, which a create
    // over it would destroy.
    struct {
        const char *key;
        const char *text;
    } cases[] = {
        {"truncated", "{\"seed\": 12345, \"uuid\": \"0f"},
        {"array", "[{\"seed\": 1}]"},
        {"empty", ""},
        {"latin1", "{\"name\": \"caf\xe9\"}"},
    };
    for (const auto &c : cases)
        write(std::string(c.key) + "/world.json", c.text);
    write("folder/world.json/inner", "a folder where the file should be");
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    // None of these folders is listed, so create cannot tell from its list that they are in use
    // and has to look at the disk.
    EXPECT_EQ(keys(), (std::vector<std::string>{}));
    for (const auto &c : cases) {
        log_held_capture_t log;
        EXPECT_FALSE(worlds_create(c.key, nullptr)) << c.key;
        std::string text = log.take();
        EXPECT_NE(text.find("Cannot create world '" + std::string(c.key) + "': '" + at(std::string(c.key) + "/world.json") +
                            "' exists but cannot be read"),
                  std::string::npos)
            << text;
        EXPECT_EQ(read(std::string(c.key) + "/world.json"), c.text) << c.key;
        EXPECT_FALSE(file_exists(at(std::string(c.key) + "/world.json.tmp").c_str())) << c.key;
    }
    EXPECT_FALSE(worlds_create("folder", nullptr));
    EXPECT_EQ(read("folder/world.json/inner"), "a folder where the file should be");
    // A dangling link under the name counts as a file too.
    ASSERT_TRUE(file_dir_recursive_create(at("dangling").c_str()));
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), at("dangling/world.json").c_str()), 0);
    EXPECT_FALSE(worlds_create("dangling", nullptr));
    // Following the link finds no file, so a plain test for existence would let the create go on
    // and write the target. The target must not come into being.
    EXPECT_FALSE(file_exists(dir.file("nowhere").c_str()));
    EXPECT_EQ(keys(), (std::vector<std::string>{}));
}

// The ".tmp" file of a JSON write is made afresh: a link left under its name
// is removed itself, never written through, and never renamed into place.
TEST_F(WorldsStore, TemporaryFileLinksAreReplacedNeverWrittenThrough)
{
    dir.write("victim", "precious");
    write("w/world.json", "{\"name\": \"Old\"}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    // The rename below writes its new text under this temporary name first, so opening the name as
    // it stands would overwrite the target of the link.
    ASSERT_EQ(symlink(dir.file("victim").c_str(), at("w/world.json.tmp").c_str()), 0);
    ASSERT_TRUE(worlds_name_set("w", "New"));
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
    // Had the link been moved into place, the description would be a link from now on and later
    // writes would reach its target.
    EXPECT_FALSE(file_link_check(at("w/world.json").c_str()));
    EXPECT_FALSE(file_link_check(at("w/world.json.tmp").c_str()));
    EXPECT_FALSE(file_exists(at("w/world.json.tmp").c_str()));
    EXPECT_EQ(compact("w/world.json"), "{\"name\":\"New\"}");

    // Any JSON file written the same way (player records, plug-in lists).
    ASSERT_TRUE(file_dir_recursive_create(at("w/players").c_str()));
    ASSERT_EQ(symlink(dir.file("victim").c_str(), at("w/players/p.json.tmp").c_str()), 0);
    json_doc_t *doc = parse("{\"x\": 1}");
    ASSERT_TRUE(_worlds_json_file_write(at("w/players/p.json").c_str(), doc));
    // A folder under the temporary name is not ours: the write fails and the
    // folder keeps what it holds.
    write("w/players/q.json.tmp/keep", "theirs");
    // The first write used the same document with success, so the failure comes from the folder
    // under the temporary name alone. Its content stays and no q.json appears.
    EXPECT_FALSE(_worlds_json_file_write(at("w/players/q.json").c_str(), doc));
    EXPECT_EQ(read("w/players/q.json.tmp/keep"), "theirs");
    EXPECT_FALSE(file_exists(at("w/players/q.json").c_str()));
    delete doc;
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
    EXPECT_FALSE(file_link_check(at("w/players/p.json").c_str()));
    EXPECT_EQ(compact("w/players/p.json"), "{\"x\":1}");
}

TEST_F(WorldsStore, CreateWithoutTemplateMarksTheDescriptionForTheServer)
{
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    // The value brings its own mark, set to false. Without a template the mark must end up true,
    // or the server would not complete the world at its first open; the given seed is kept.
    json_doc_t *value = parse("{\"name\": \"My World\", \"seed\": 42, \"temp\": false}");
    ASSERT_TRUE(worlds_create("my_world", value));
    delete value;
    // Raw text, as this also fixes the layout: two spaces per level and no newline at the end.
    EXPECT_EQ(read("my_world/world.json"), "{\n  \"name\": \"My World\",\n  \"seed\": 42,\n  \"temp\": true\n}");
    EXPECT_STREQ(entry("my_world")->display_name, "My World");
    EXPECT_FALSE(file_exists(at("my_world/world.json.tmp").c_str()));

    // A folder on disk without a description is taken over.
    write("kept/notes.txt", "mine");
    // With no value given, the description consists of the mark alone, and the file already in the
    // folder is left where it is.
    ASSERT_TRUE(worlds_create("kept", nullptr));
    EXPECT_EQ(read("kept/world.json"), "{\n  \"temp\": true\n}");
    EXPECT_EQ(read("kept/notes.txt"), "mine");
}

TEST_F(WorldsStore, CreateWithTemplateMergesDeepAndKeepsMemberOrder)
{
    asset("base/world/world.json", "{\"a\": 1, \"gen\": {\"x\": 1, \"y\": 2}, \"list\": [1, 2], \"seed\": \"t\"}");
    assets_start();
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    // Objects merge member by member: gen keeps x as 1 from the template, takes y as 3 and gains
    // w. Arrays are replaced whole, so [1, 2] becomes [9], and the template's text seed gives way
    // to 7.
    json_doc_t *value = parse("{\"gen\": {\"y\": 3, \"w\": {\"deep\": true}}, \"list\": [9], \"name\": \"N\","
                              " \"seed\": 7}");
    ASSERT_TRUE(worlds_create("w", value));
    delete value;
    json_doc_t *doc = _worlds_json_file_read(at("w/world.json").c_str());
    ASSERT_NE(doc, nullptr);
    const char *uuid = json_member_string(doc, "uuid");
    ASSERT_NE(uuid, nullptr);
    // Copied because the uuid pointer leads into doc, which is deleted before the later checks use
    // the value.
    std::string id = uuid;
    EXPECT_EQ(compact("w/world.json"), "{\"a\":1,\"gen\":{\"x\":1,\"y\":3,\"w\":{\"deep\":true}},\"list\":[9],"
                                       "\"name\":\"N\",\"seed\":7,\"uuid\":\"" +
                                           id + "\"}");
    EXPECT_EQ(json_member(doc, "temp"), nullptr);
    delete doc;
    uuid_t parsed;
    EXPECT_TRUE(uuid_parse(id.c_str(), &parsed));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, std::string(worlds_uuid_get(entry("w"))));
    for (char c : id)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << id;
}

TEST_F(WorldsStore, SeedAndIdentityRules)
{
    asset("base/world/world.json", "{\"kind\": \"template\"}");
    assets_start();
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    // A seed that is a number stays as written, including 1.5 and 2^64 - 1, which does not fit a
    // signed 64-bit value. Text, null and a missing seed get a new integer. An identity stays when
    // it parses, even in upper case, and is replaced otherwise.
    struct {
        const char *key;
        const char *value;
        const char *kept_seed; // compact text of a seed that must stay, or NULL for a new integer seed
        const char *kept_uuid; // a uuid that must stay, or NULL for a new one
    } cases[] = {
        {"real", "{\"seed\": 1.5}", "1.5", nullptr},
        {"text", "{\"seed\": \"42\"}", nullptr, nullptr},
        {"none", "{}", nullptr, nullptr},
        {"negative", "{\"seed\": -12}", "-12", nullptr},
        {"big", "{\"seed\": 18446744073709551615}", "18446744073709551615", nullptr},
        {"null", "{\"seed\": null}", nullptr, nullptr},
        {"upper", "{\"uuid\": \"0123ABCD-0000-4000-8000-00000000000F\"}", nullptr,
         "0123ABCD-0000-4000-8000-00000000000F"},
        {"baduuid", "{\"uuid\": \"not-a-uuid\"}", nullptr, nullptr},
        {"numuuid", "{\"uuid\": 5}", nullptr, nullptr},
    };
    std::vector<std::string> seeds;
    for (const auto &c : cases) {
        json_doc_t *value = parse(c.value);
        ASSERT_TRUE(worlds_create(c.key, value)) << c.key;
        delete value;
        json_doc_t *doc = _worlds_json_file_read(at(std::string(c.key) + "/world.json").c_str());
        ASSERT_NE(doc, nullptr);
        int seeds_found = 0, uuids_found = 0;
        // Counts by walking the members, because JSON allows a name twice and a lookup would show
        // one of them. A replaced seed or identity must not leave the old member beside the new
        // one.
        for (auto m = doc->MemberBegin(); m != doc->MemberEnd(); ++m) {
            seeds_found += std::string(m->name.GetString()) == "seed";
            uuids_found += std::string(m->name.GetString()) == "uuid";
        }
        EXPECT_EQ(seeds_found, 1) << c.key;
        EXPECT_EQ(uuids_found, 1) << c.key;
        const json_value_t *seed = json_member(doc, "seed");
        std::string seed_text;
        json_write(seed, 0, &seed_text);
        if (c.kept_seed) {
            EXPECT_EQ(seed_text, c.kept_seed) << c.key;
        } else {
            EXPECT_TRUE(seed->IsInt64()) << c.key << " " << seed_text;
            // Collects just the newly made seeds, six with these cases, for the comparison after
            // the loop.
            seeds.push_back(seed_text);
        }
        const char *uuid = json_member_string(doc, "uuid");
        ASSERT_NE(uuid, nullptr) << c.key;
        if (c.kept_uuid) {
            EXPECT_STREQ(uuid, c.kept_uuid);
        } else {
            uuid_t parsed;
            EXPECT_TRUE(uuid_parse(uuid, &parsed)) << c.key;
            // New identities are written in lower case, unlike a kept one, which retains its own
            // spelling.
            EXPECT_EQ(std::string(uuid).find_first_of("ABCDEF"), std::string::npos) << uuid;
        }
        delete doc;
    }
    // Fresh seeds are random, not one fixed value.
    ASSERT_GE(seeds.size(), 3u);
    // Fails when the first three seeds are all equal. A single equal pair is let through, though
    // even that is very unlikely with random 64-bit values.
    EXPECT_FALSE(seeds[0] == seeds[1] && seeds[1] == seeds[2]);
}

TEST_F(WorldsStore, NewSeedsUseTheWholeSignedRange)
{
    asset("base/world/world.json", "{}");
    assets_start();
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    bool negative = false;
    // Stops at the first negative seed, so it usually makes few worlds. With random seeds, 40 in a
    // row without one happens about once in 2^40 runs.
    for (int i = 0; i < 40 && !negative; i++) {
        std::string key = "s";
        key += std::to_string(i);
        ASSERT_TRUE(worlds_create(key.c_str(), nullptr));
        json_doc_t *doc = _worlds_json_file_read(at(key + "/world.json").c_str());
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(json_member(doc, "seed")->IsInt64());
        negative = json_member(doc, "seed")->GetInt64() < 0;
        delete doc;
    }
    // Half of all seeds have the top bit set; 40 without one is a broken writer.
    EXPECT_TRUE(negative);
}

TEST_F(WorldsStore, RenameRewritesOnlyTheName)
{
    write("w/world.json", "{\"name\": \"Old\", \"seed\": 3, \"extra\": {\"k\": [1, 2]}}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    log_held_capture_t log;
    EXPECT_TRUE(worlds_name_set("w", "New"));
    EXPECT_NE(log.take().find("Renamed world 'w' to 'New'"), std::string::npos);
    // The name is removed and added again, so it moves to the end, while the seed and the nested
    // member keep their order and values.
    EXPECT_EQ(compact("w/world.json"), "{\"seed\":3,\"extra\":{\"k\":[1,2]},\"name\":\"New\"}");
    EXPECT_STREQ(entry("w")->display_name, "New");

    // The same name again writes nothing.
    write("w/world.json", "{\"marker\": true}");
    // The file was swapped behind the store's back, so the surviving marker shows that nothing was
    // written. The store compares the new name with the one in memory and reports success.
    EXPECT_TRUE(worlds_name_set("w", "New"));
    EXPECT_EQ(read("w/world.json"), "{\"marker\": true}");

    log_held_capture_t quiet;
    EXPECT_FALSE(worlds_name_set("w", ""));
    EXPECT_FALSE(worlds_name_set("w", nullptr));
    EXPECT_FALSE(worlds_name_set(nullptr, "x"));
    // Empty and null arguments are refused without a message, unlike the unknown key below, which
    // is named in the log.
    EXPECT_EQ(quiet.take().find("Worlds"), std::string::npos);

    log_held_capture_t missing;
    EXPECT_FALSE(worlds_name_set("nope", "x"));
    EXPECT_NE(missing.take().find("Cannot rename world 'nope': not found"), std::string::npos);
}

TEST_F(WorldsStore, RenameAndDeleteRefuseAWorldLockedByALiveProcess)
{
    write("w/world.json", "{\"name\": \"W\"}");
    // The parent of this test program is alive for the whole test.
    write("w/lock", std::to_string((long long)getppid()) + "\n");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    log_held_capture_t log;
    EXPECT_FALSE(worlds_name_set("w", "Other"));
    EXPECT_FALSE(worlds_delete("w"));
    std::string text = log.take();
    EXPECT_NE(text.find("Cannot rename world 'w': it is open"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot delete world 'w': it is open"), std::string::npos) << text;
    EXPECT_TRUE(file_exists(at("w/world.json").c_str()));
    // The refused delete must keep the entry in the list as well as the folder on disk.
    EXPECT_NE(entry("w"), nullptr);

    // Locks naming this process, nobody or a process that is gone do not hold the world.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // Reaping the child frees its id; before that the lock would name a process that still exists
    // as a zombie.
    waitpid(gone, nullptr, 0);
    for (const std::string &lock : {std::to_string((long long)getpid()) + "\n", std::string("0\n"), std::string(""),
                                    std::string("abc"), std::to_string((long long)gone) + "\n"}) {
        write("w/lock", lock);
        // The lock text is part of the new name so that each round asks for a different one. A
        // repeated name would return true early and prove nothing about the lock.
        EXPECT_TRUE(worlds_name_set("w", ("Name " + lock).c_str())) << lock;
    }
    // The lock of the ended process is the last one written, so the delete has to see past a stale
    // lock too.
    EXPECT_TRUE(worlds_delete("w"));
    EXPECT_FALSE(file_exists(at("w").c_str()));
}

TEST_F(WorldsStore, DeleteRemovesFolderAndEntry)
{
    write("a/world.json", "{}");
    write("b/world.json", "{}");
    // Puts a file two folders below the world, so the delete has to work through nested folders.
    write("b/dimensions/x/dimension.json", "{}");
    write("c/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    log_held_capture_t log;
    EXPECT_TRUE(worlds_delete("b"));
    EXPECT_NE(log.take().find("Deleted world 'b'"), std::string::npos);
    EXPECT_FALSE(file_exists(at("b").c_str()));
    // The list closes the gap and stays in order, and its end still lies right after the last
    // entry.
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(entry("b"), nullptr);

    log_held_capture_t missing;
    EXPECT_FALSE(worlds_delete("b"));
    EXPECT_FALSE(worlds_delete(nullptr));
    EXPECT_NE(missing.take().find("Cannot delete world 'b': not found"), std::string::npos);

    // Removed behind the store's back: reported, and the entry goes anyway.
    file_dir_remove(at("c").c_str());
    log_held_capture_t partial;
    // The result is false because the folder could not be removed as asked, yet the entry goes.
    // Keeping it would list a world that has no folder.
    EXPECT_FALSE(worlds_delete("c"));
    EXPECT_NE(partial.take().find("World 'c' folder could not be fully removed"), std::string::npos);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a"}));
}

TEST_F(WorldsStore, DisabledPluginsRoundTrip)
{
    write("w/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    std::string long_name(60, 'p');
    // Of the five names the empty and the null one are not stored. The message still says 5, as it
    // reports the number passed in, while the file holds 3.
    const char *names[] = {"a", "", nullptr, "b", long_name.c_str()};
    log_held_capture_t log;
    ASSERT_TRUE(worlds_disabled_plugins_set("w", names, 5));
    EXPECT_NE(log.take().find("World 'w': 5 plugin(s) disabled"), std::string::npos);
    EXPECT_EQ(compact("w/disabled_plugins.json"), "{\"disabled\":[\"a\",\"b\",\"" + long_name + "\"]}");

    char slots[4][WORLDS_PLUGIN_NAME_SLOT];
    ASSERT_EQ(worlds_disabled_plugins_get("w", slots, 4), 3u);
    EXPECT_STREQ(slots[0], "a");
    EXPECT_STREQ(slots[1], "b");
    // The file keeps all 60 characters; the cut to 47 happens on reading, where the name has to
    // fit its slot with a terminator.
    EXPECT_EQ(std::string(slots[2]), std::string(47, 'p'));
    // The answer is the number of slots filled, not the number of names in the file, so the caller
    // may read that many slots.
    EXPECT_EQ(worlds_disabled_plugins_get("w", slots, 1), 1u);

    struct {
        const char *file;
        size_t count;
    } reads[] = {
        {"{\"disabled\": [\"x\", 3, \"\", \"y\"]}", 2},
        {"{\"disabled\": \"x\"}", 0},
        {"[\"x\"]", 0},
        {"{\"disabled\": [\"x\",]}", 0}, // strict: no trailing commas
        {"{\"disabled\": [\"x\"]} // note", 0},
    };
    // Entries that are no text or are empty are passed over, so the first case gives 2 of its 4. A
    // file of the wrong shape, or one with a trailing comma or a comment, counts as an empty list.
    for (const auto &r : reads) {
        write("w/disabled_plugins.json", r.file);
        log_held_capture_t quiet;
        EXPECT_EQ(worlds_disabled_plugins_get("w", slots, 4), r.count) << r.file;
        EXPECT_EQ(quiet.take(), "") << r.file; // a bad file reads as none, without a message
    }
    file_dir_remove(at("w/disabled_plugins.json").c_str());
    EXPECT_EQ(worlds_disabled_plugins_get("w", slots, 4), 0u);
    EXPECT_EQ(worlds_disabled_plugins_get("nope", slots, 4), 0u);

    log_held_capture_t unknown;
    EXPECT_FALSE(worlds_disabled_plugins_set("nope", names, 1));
    EXPECT_NE(unknown.take().find("Cannot set the disabled plugins of unknown world 'nope'"), std::string::npos);
}

TEST_F(WorldsStore, FailedWriteKeepsTheOldFileAndRemovesTheTemporary)
{
    // A file cannot be moved over a folder, so the write fails at its last step, after the
    // temporary file was made. That is the moment when the clean-up is needed.
    write("target/keep.txt", "a folder stands where the file should go");
    json_doc_t *doc = parse("{\"a\": [1, {\"b\": null}]}");
    log_held_capture_t log;
    EXPECT_FALSE(_worlds_json_file_write(at("target").c_str(), doc));
    EXPECT_NE(log.take().find("Failed to write '" + at("target") + "'"), std::string::npos);
    EXPECT_FALSE(file_exists(at("target.tmp").c_str()));
    EXPECT_EQ(read("target/keep.txt"), "a folder stands where the file should go");

    // The same document written to a free name succeeds, which shows that the failure above was
    // due to the place and not to the content.
    ASSERT_TRUE(_worlds_json_file_write(at("out.json").c_str(), doc));
    EXPECT_EQ(read("out.json"), "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}");
    delete doc;
}

TEST_F(WorldsStore, CreatedEventCarriesTheKey)
{
    struct seen_t {
        std::mutex mutex;
        std::vector<std::string> keys;
    } seen;
    // Registering the name gives the numeric type under which the store's event arrives, so the
    // text must match the store's spelling exactly.
    uint32_t type = events_type_register("worlds:created");
    ASSERT_NE(type, EVENTS_TYPE_INVALID);
    uint64_t id = events_listen(
        type,
        [](event_t *event, void *user) {
            seen_t *s = (seen_t *)user;
            std::lock_guard<std::mutex> hold(s->mutex);
            // The payload size includes the terminating zero, so one is taken off. A size that did
            // not fit the key would show up as a wrong length in the comparison.
            s->keys.emplace_back((const char *)event->payload, event->size - 1);
        },
        &seen);
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    ASSERT_TRUE(worlds_create("evented", nullptr));
    // The second create is refused because the key is taken, and it must not announce anything:
    // the list below holds the key once.
    EXPECT_FALSE(worlds_create("evented", nullptr));
    events_flush();
    // The listener points at seen on this stack frame, so it has to be removed before the test
    // returns and the fixture flushes events again.
    events_unlisten(id);
    std::lock_guard<std::mutex> hold(seen.mutex);
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"evented"}));
}

// A rewrite stopped or killed at any moment leaves the old description or the
// new one: a child renames the world in a loop; the parent freezes it at
// random moments to read the file, then kills it.
TEST_F(WorldsStore, KillDuringRewriteLeavesOldOrNewFile)
{
    // A large description makes each write long enough to be cut.
    std::string filler(2 << 20, 'f');
    write("w/world.json", "{\"name\": \"A\", \"filler\": \"" + filler + "\"}");
    // A half-written file would either fail to parse or hold a shorter filler, so the parse, the
    // name and the length together show one whole version. The ASSERTs leave just this lambda,
    // which is why the sampling loop asks HasFailure itself.
    auto check = [&](const char *when) {
        json_doc_t *doc = _worlds_json_file_read(at("w/world.json").c_str());
        ASSERT_NE(doc, nullptr) << when;
        const char *name = json_member_string(doc, "name");
        ASSERT_NE(name, nullptr) << when;
        EXPECT_TRUE(std::string(name) == "A" || std::string(name) == "B") << name;
        const char *kept = json_member_string(doc, "filler");
        ASSERT_NE(kept, nullptr) << when;
        EXPECT_EQ(strlen(kept), filler.size()) << when;
        delete doc;
    };
    // A fixed start value gives the same series of delays in each run; where they fall within a
    // write still depends on the machine.
    uint64_t state = 7;
    for (int round = 0; round < 3; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        events_flush();
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            // The parent does not initialize a store in this test, so the child can start one from
            // the inherited memory. Its early exits use codes that the parent prints when the
            // child ends before the kill.
            if (!worlds_init(base().c_str(), false))
                _exit(2);
            for (int i = 0;; i++) {
                // The names alternate because renaming to the current name writes nothing. When a
                // kill has left "B" in the file, the first pass of the next round is such a no-op
                // and the second one writes "A".
                if (!worlds_name_set("w", i % 2 ? "A" : "B"))
                    _exit(3);
                // Reports after the second pass, so at least one rewrite has been made and the
                // loop is running when the sampling starts.
                if (i == 1 && ::write(ready[1], "r", 1) != 1)
                    _exit(4);
            }
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        close(ready[0]);
        for (int sample = 0; sample < 25 && !HasFailure(); sample++) {
            usleep(200 + rand_range_u32(&state, 0, 4000));
            // Freezes the child wherever it is, possibly between two steps of a write, and the
            // file then holds still while it is read.
            kill(pid, SIGSTOP);
            int status = 0;
            // WUNTRACED makes waitpid return for a stopped child; without it the call would wait
            // for the child to end, which this loop does not do by itself.
            ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
            ASSERT_TRUE(WIFSTOPPED(status)) << "child ended early";
            check("stopped");
            kill(pid, SIGCONT);
        }
        usleep(rand_range_u32(&state, 0, 5000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Ending by a signal is the expected way out. An ordinary exit would mean that init, a
        // rename or the report failed in the child, and its code is printed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped early with " << WEXITSTATUS(status);
        // The next round starts on whatever this kill left in the folder, so recovery from an
        // interrupted write is exercised as well.
        check("killed");
    }
}

} // namespace
