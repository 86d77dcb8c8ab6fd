// Configuration registry: precedence of command line, file and default,
// clamping, writing the file, reload, events and damaged files.
#include "engine/config.h"

#include "engine/cmdline.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Minimum and maximum are both zero here, and an equal pair means no range, so keys registered
// with this are not clamped. The null group shows up as "-" in the listing test.
const config_meta_t k_no_meta = {nullptr, nullptr, 0, 0, 0, 0};

// Googletest builds a new fixture for each test. The registry, command line and event bus it
// starts are process-wide, though, so every test has to shut them down again or the next one would
// inherit its keys and options.
class Config : public ::testing::Test {
protected:
    temp_dir_t dir;
    engine_t engine{};
    // Owns the characters that the argv pointers refer to. Both are members, not locals of
    // start(), so the pointers stay valid for as long as the parsed command line may look at them.
    std::vector<std::string> arg_text;
    std::vector<const char *> argv;

    // Brings up only what config_init needs from the engine. The registry itself is left to
    // start() or restart(), because each test first has to choose its arguments and prepare the
    // file.
    void SetUp() override
    {
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.events, nullptr);
        ASSERT_NE(engine.cmdline, nullptr);
    }

    // Goes in reverse order of starting: the registry is tied to command-line options and events,
    // so it ends before either of them. This runs even after a failed ASSERT, and also when a test
    // has already called config_shutdown itself.
    void TearDown() override
    {
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }

    // Gives the name only; nothing is created, so a test that never writes the file gets a first
    // run.
    std::string path() const { return dir.file("config.json"); }

    // Parses args (kept alive by the fixture) and starts the registry on file.
    config_api_t *start(std::vector<std::string> args, const char *file)
    {
        arg_text = std::move(args);
        // The program name takes the argv[0] slot. It has to go in before the pointers are
        // collected, since inserting moves the strings and would leave earlier c_str() results
        // dangling.
        arg_text.insert(arg_text.begin(), "maplorn");
        argv.clear();
        for (auto &a : arg_text)
            argv.push_back(a.c_str());
        // Parsing comes before any key is registered, so option values wait in the command line
        // until a registration claims them. EXPECT is used because a fatal ASSERT cannot appear in
        // a function that returns a value.
        EXPECT_TRUE(cmdline_parse((int)argv.size(), argv.data()));
        return config_init(&engine, file);
    }

    // Simulates a new process on the same directory: keys, values and arguments are dropped, while
    // the event bus and the files stay. It also serves as a first start. A failed ASSERT here
    // leaves only this helper, not the calling test.
    void restart(std::vector<std::string> args, const char *file)
    {
        config_shutdown();
        cmdline_shutdown();
        engine.cmdline = cmdline_init();
        ASSERT_NE(start(std::move(args), file), nullptr);
    }
};

// stat follows links, so a dangling link counts as absent. Tests that care about the link or node
// itself call lstat instead.
bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Parse copies the strings into the document's own allocator, so the result may outlive a
// temporary text. A parse error is recorded as a test failure but does not stop the caller, which
// then gets a null document.
rapidjson::Document parse(const std::string &text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Each row is a complete restart with the same key, so no value carries over. The rows also cover
// falling back one level: "abc" or a bare option leaves the file's 90, and a file value of the
// wrong type, or a "video" that is no object, leaves the default 70.
TEST_F(Config, CommandLineWinsOverFileWhichWinsOverDefault)
{
    struct {
        const char *file; // NULL: no file
        std::vector<std::string> args;
        double want;
    } cases[] = {
        {nullptr, {}, 70.0},
        {R"({"video": {"fov": 90}})", {}, 90.0},
        {R"({"video": {"fov": 90}})", {"--video.fov=100"}, 100.0},
        {R"({"video": {"fov": 90}})", {"--video.fov", "100"}, 100.0},
        {R"({"video": {"fov": 90}})", {"--video.fov=abc"}, 90.0},
        {R"({"video": {"fov": 90}})", {"--video.fov"}, 90.0},
        {R"({"video": {"fov": "wide"}})", {}, 70.0},
        {R"({"video": 3})", {}, 70.0},
        {nullptr, {"--video.fov=55.5"}, 55.5},
    };
    // Every expected value lies within 30 to 120, so clamping cannot hide a wrong choice of
    // source.
    config_meta_t meta = {nullptr, nullptr, 30, 120, 1, 0};
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(n++);
        // A run without a file creates one, and earlier rows leave theirs behind, so the rows
        // marked "no file" depend on this removal.
        std::filesystem::remove(path());
        if (c.file)
            dir.write("config.json", c.file);
        restart(c.args, path().c_str());
        ASSERT_TRUE(config_float_register("video.fov", 70.0, "Field of view", &meta));
        EXPECT_DOUBLE_EQ(config_float_get("video.fov"), c.want);
    }
}

// The file is loaded at start, and each registration then picks its own value out of it. Defaults
// differ from the file's values, so every check shows which of the two was used.
TEST_F(Config, EveryKeyTypeReadsItsFileValueOrKeepsItsDefault)
{
    dir.write("config.json", R"({"a": {"int": 42, "real_int": 5.0, "flag": true, "name": "Bea", "binds": [1, {"x": 2}],
                "num_as_text": "7", "f": 3}})");
    ASSERT_NE(start({}, path().c_str()), nullptr);
    ASSERT_TRUE(config_int_register("a.int", 1, "", &k_no_meta));
    ASSERT_TRUE(config_int_register("a.real_int", 1, "", &k_no_meta));
    ASSERT_TRUE(config_bool_register("a.flag", false, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("a.name", "Ada", "", &k_no_meta));
    ASSERT_TRUE(config_json_register("a.binds", "[]", "", &k_no_meta));
    ASSERT_TRUE(config_int_register("a.num_as_text", 1, "", &k_no_meta));
    // Widening goes one way only: the integer 3 is accepted for a float key, while 5.0 is refused
    // for an integer key.
    ASSERT_TRUE(config_float_register("a.f", 1.5, "", &k_no_meta));
    ASSERT_TRUE(config_int_register("a.missing", 9, "", &k_no_meta));

    EXPECT_EQ(config_int_get("a.int"), 42);
    EXPECT_EQ(config_int_get("a.real_int"), 1); // a real number is the wrong type
    EXPECT_TRUE(config_bool_get("a.flag"));
    char *name = config_string_get("a.name");
    char *again = config_string_get("a.name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Bea");
    // Both copies must still be alive for this comparison; after a free, the allocator could hand
    // out the same address again.
    EXPECT_NE(name, again); // a fresh copy every call
    mem_free(name);
    mem_free(again);
    char *binds = config_json_get("a.binds");
    // A JSON value taken from the file comes back in compact form, without the spaces it had
    // there. Text passed to config_json_set is kept as it was given.
    EXPECT_STREQ(binds, R"([1,{"x":2}])");
    mem_free(binds);
    EXPECT_EQ(config_int_get("a.num_as_text"), 1);
    EXPECT_DOUBLE_EQ(config_float_get("a.f"), 3.0);
    EXPECT_EQ(config_int_get("a.missing"), 9);

    // Wrong-type and unknown access give the zero result.
    EXPECT_EQ(config_int_get("a.flag"), 0);
    EXPECT_EQ(config_string_get("a.int"), nullptr);
    EXPECT_EQ(config_int_get("no.such"), 0);
}

// Each option contradicts its key's default, so a passing check proves that the option was read.
// The bare --render.vsync is followed by another option, which must not be taken for its value.
TEST_F(Config, OptionsSpellUnderscoresAsDashesAndBooleansMayBeBare)
{
    ASSERT_NE(start({"--server.tick-rate", "30", "--render.vsync", "--audio.mute=false", "--player.name=Cy",
                     "--input.binds=[1]"},
                    nullptr),
              nullptr);
    ASSERT_TRUE(config_int_register("server.tick_rate", 20, "Ticks per second", &k_no_meta));
    ASSERT_TRUE(config_bool_register("render.vsync", false, "", &k_no_meta));
    // The default is true because a false default could not tell "--audio.mute=false" from an
    // ignored option.
    ASSERT_TRUE(config_bool_register("audio.mute", true, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("player.name", "Ada", "", &k_no_meta));
    ASSERT_TRUE(config_json_register("input.binds", "[]", "", &k_no_meta));

    EXPECT_EQ(config_int_get("server.tick_rate"), 30);
    EXPECT_TRUE(config_bool_get("render.vsync"));
    EXPECT_FALSE(config_bool_get("audio.mute"));
    char *name = config_string_get("player.name");
    EXPECT_STREQ(name, "Cy");
    mem_free(name);
    char *binds = config_json_get("input.binds"); // JSON keys have no option
    EXPECT_STREQ(binds, "[]");
    mem_free(binds);

    EXPECT_TRUE(config_is_cmdline_provided("server.tick_rate"));
    // False although --input.binds was on the command line: what counts is whether the key took
    // its value from there.
    EXPECT_FALSE(config_is_cmdline_provided("input.binds"));
    EXPECT_FALSE(config_is_cmdline_provided("no.such"));
    // Shows that the option exists while the key does, which gives the check after unregistering
    // its meaning.
    EXPECT_TRUE(cmdline_has("server.tick-rate"));
    ASSERT_TRUE(config_unregister("server.tick_rate"));
    EXPECT_FALSE(cmdline_has("server.tick-rate")); // the option went with the key
}

// One range is checked at three entry points: the default (200 becomes 120), the command line (99
// becomes 10) and later sets.
TEST_F(Config, RangesClampAtRegistrationAndOnEverySet)
{
    ASSERT_NE(start({"--ui.scale=99"}, nullptr), nullptr);
    config_meta_t fov = {nullptr, nullptr, 30, 120, 1, 0};
    // Rounding would give 3 and 11 instead. The rows {1, 2} and {11, 10} below would then fail, as
    // would the command-line check.
    config_meta_t whole = {nullptr, nullptr, 2.9, 10.7, 1, 0}; // bounds truncate to [2, 10]
    // The default of 1000000 is far from 5, so it would be pulled down if an equal pair were
    // treated as a real range.
    config_meta_t none = {nullptr, nullptr, 5, 5, 0, 0};       // max == min: no range
    ASSERT_TRUE(config_float_register("video.fov", 200, "", &fov));
    ASSERT_TRUE(config_int_register("ui.scale", 4, "", &whole));
    ASSERT_TRUE(config_int_register("free.value", 1000000, "", &none));

    EXPECT_DOUBLE_EQ(config_float_get("video.fov"), 120.0);
    EXPECT_EQ(config_int_get("ui.scale"), 10); // the command-line value is clamped too
    EXPECT_EQ(config_int_get("free.value"), 1000000);

    struct {
        double set;
        // Below, exactly on the lower bound, inside, and above: bounds are inclusive, and a value
        // inside keeps its fraction.
        double want;
    } floats[] = {{10, 30}, {30, 30}, {75.5, 75.5}, {500, 120}};
    for (auto &c : floats) {
        config_float_set("video.fov", c.set);
        EXPECT_DOUBLE_EQ(config_float_get("video.fov"), c.want) << c.set;
    }
    struct {
        int64_t set;
        // INT64_MIN checks that the comparison with the lower bound does not wrap at the end of
        // the integer range.
        int64_t want;
    } ints[] = {{1, 2}, {2, 2}, {7, 7}, {11, 10}, {INT64_MIN, 2}};
    for (auto &c : ints) {
        config_int_set("ui.scale", c.set);
        EXPECT_EQ(config_int_get("ui.scale"), c.want) << c.set;
    }
    // A non-finite number would make every later write fail; it is refused.
    EXPECT_FALSE(config_float_set("video.fov", NAN));
    // The loop above ended with 500 clamped to 120, so 120 here means that the refused set left
    // the stored value alone.
    EXPECT_DOUBLE_EQ(config_float_get("video.fov"), 120.0);
}

// "ui" has no registered key, yet it is written back and stays first. New groups follow in the
// order of registration, with their defaults.
TEST_F(Config, WrittenFileKeepsUnclaimedMembersInPlace)
{
    dir.write("config.json", R"({"ui": {"scale": 2}})");
    ASSERT_NE(start({}, path().c_str()), nullptr);
    ASSERT_TRUE(config_int_register("server.port", 1983, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("player.name", "Ada", "", &k_no_meta));
    ASSERT_TRUE(config_persist());
    // Compares the exact text, so the four-space indent, the member order and the final newline
    // are all part of what is promised.
    EXPECT_EQ(test_read_file(path()), "{\n"
                                      "    \"ui\": {\n"
                                      "        \"scale\": 2\n"
                                      "    },\n"
                                      "    \"server\": {\n"
                                      "        \"port\": 1983\n"
                                      "    },\n"
                                      "    \"player\": {\n"
                                      "        \"name\": \"Ada\"\n"
                                      "    }\n"
                                      "}\n");
    // A successful write leaves no temporary file beside the settings.
    EXPECT_FALSE(exists(path() + ".tmp"));
}

// Three stages share one path: write changed values, read them back in a fresh registry, then
// check that unregistering a key does not erase its value from the file.
TEST_F(Config, PersistedValuesReadBackAfterRestart)
{
    // Holds two awkward shapes: "a" is a number although the key a.b needs an object there, and
    // "dup" occurs twice. The write has to turn the 5 into {"b": 77} and leave a single "dup".
    dir.write("config.json", R"({"keep": {"me": [1, 2]}, "a": 5, "video": {"fov": 90, "dup": 1, "dup": 2}})");
    ASSERT_NE(start({}, path().c_str()), nullptr);
    ASSERT_TRUE(config_int_register("a.b", 1, "", &k_no_meta)); // "a" is a number in the file
    ASSERT_TRUE(config_float_register("video.fov", 70, "", &k_no_meta));
    ASSERT_TRUE(config_int_register("video.dup", 0, "", &k_no_meta));
    ASSERT_TRUE(config_bool_register("render.vsync", false, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("player.name", "Ada", "", &k_no_meta));
    ASSERT_TRUE(config_json_register("input.binds", "{\"jump\": \"space\"}", "", &k_no_meta));
    ASSERT_TRUE(config_int_register("gone.soon", 3, "", &k_no_meta));

    config_float_set("video.fov", 100.25);
    config_bool_set("render.vsync", true);
    config_string_set("player.name", "Dee \"quoted\"");
    config_json_set("input.binds", "{\"jump\":\"w\",\"list\":[true,null]}");
    config_int_set("a.b", 77);
    // Must come before config_persist, so that the final file is written without this key.
    ASSERT_TRUE(config_unregister("gone.soon"));
    ASSERT_TRUE(config_persist());

    rapidjson::Document doc = parse(test_read_file(path()));
    ASSERT_TRUE(doc.IsObject());
    // The first member is still first, so saving does not reorder what was loaded.
    EXPECT_STREQ(doc.MemberBegin()->name.GetString(), "keep");
    EXPECT_EQ(doc["keep"]["me"].Size(), 2u);
    EXPECT_EQ(doc["a"]["b"].GetInt64(), 77);
    EXPECT_FALSE(doc.HasMember("gone")); // never in the file, so nothing to keep
    int dups = 0;
    // Counted by hand because RapidJSON keeps duplicate members when parsing, and a lookup by name
    // returns just one of them.
    for (auto &m : doc["video"].GetObject())
        dups += strcmp(m.name.GetString(), "dup") == 0;
    EXPECT_EQ(dups, 1);

    // Drops all values held in memory. What the getters return from here on can come only from the
    // file, and the defaults are chosen to differ from it.
    restart({}, path().c_str());
    ASSERT_TRUE(config_int_register("a.b", 1, "", &k_no_meta));
    ASSERT_TRUE(config_float_register("video.fov", 70, "", &k_no_meta));
    ASSERT_TRUE(config_bool_register("render.vsync", false, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("player.name", "Ada", "", &k_no_meta));
    ASSERT_TRUE(config_json_register("input.binds", "null", "", &k_no_meta));
    EXPECT_FALSE(config_is_first_run());
    EXPECT_EQ(config_int_get("a.b"), 77);
    EXPECT_DOUBLE_EQ(config_float_get("video.fov"), 100.25);
    EXPECT_TRUE(config_bool_get("render.vsync"));
    char *name = config_string_get("player.name");
    // The quotes in the name must be escaped on writing and restored on reading.
    EXPECT_STREQ(name, "Dee \"quoted\"");
    mem_free(name);
    char *binds = config_json_get("input.binds");
    EXPECT_STREQ(binds, "{\"jump\":\"w\",\"list\":[true,null]}");
    mem_free(binds);

    // The unregistered key's value from the file survives the next write.
    dir.write("config.json", R"({"gone": {"soon": 8}})");
    // The file was replaced while the previous registry was still running, so this step relies on
    // config_shutdown not saving; a save there would overwrite the 8.
    restart({}, path().c_str());
    ASSERT_TRUE(config_int_register("gone.soon", 3, "", &k_no_meta));
    EXPECT_EQ(config_int_get("gone.soon"), 8);
    ASSERT_TRUE(config_unregister("gone.soon"));
    ASSERT_TRUE(config_persist());
    EXPECT_EQ(parse(test_read_file(path()))["gone"]["soon"].GetInt(), 8);
}

// Loading a damaged file falls back to defaults and leaves the file as it is. The first write then
// moves it to ".bad" before putting a new file in its place, so the user's text is not lost.
TEST_F(Config, DamagedFileIsMovedAsideBeforeTheFirstWrite)
{
    const char *damaged[] = {
        "{ \"video\": { \"fov\": 90 ",      // cut short
        "{\"video\": {\"fov\": 90,}}",      // trailing comma
        "// settings\n{\"video\": {}}",     // comment
        "[1, 2, 3]",                        // root not an object
        "{\"name\": \"\xff\xfe\"}",         // not UTF-8
    };
    for (const char *text : damaged) {
        SCOPED_TRACE(text);
        std::filesystem::remove(path());
        // A ".bad" left by the previous row would take the name, and this row's copy would go to
        // ".bad.1" instead.
        std::filesystem::remove(path() + ".bad");
        dir.write("config.json", text);
        restart({}, path().c_str());
        ASSERT_TRUE(config_float_register("video.fov", 70, "", &k_no_meta));
        EXPECT_DOUBLE_EQ(config_float_get("video.fov"), 70.0);
        // A file that cannot be used still counts as present, so this is not a first run.
        EXPECT_FALSE(config_is_first_run());
        EXPECT_EQ(test_read_file(path()), text); // loading alone never touches it

        // A set writes the file by itself; no config_persist is needed to trigger the move.
        config_float_set("video.fov", 80);
        ASSERT_TRUE(exists(path() + ".bad"));
        EXPECT_EQ(test_read_file(path() + ".bad"), text);
        EXPECT_DOUBLE_EQ(parse(test_read_file(path()))["video"]["fov"].GetDouble(), 80.0);

        // Only the first write moves a file aside: the second must not replace the .bad copy.
        config_float_set("video.fov", 85);
        EXPECT_EQ(test_read_file(path() + ".bad"), text);
    }
}

// Nothing is cleaned up between rounds, so each new broken file meets the copies of the earlier
// ones and must take the next free name.
TEST_F(Config, EachBrokenFileIsKeptUnderItsOwnName)
{
    const char *texts[] = {"{broken one", "{broken two", "[3]"};
    const char *aside[] = {".bad", ".bad.1", ".bad.2"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(texts[i]);
        dir.write("config.json", texts[i]);
        restart({}, path().c_str());
        ASSERT_TRUE(config_int_register("a.b", 1, "", &k_no_meta));
        EXPECT_TRUE(config_int_set("a.b", 2 + i));
        // For i = 1 the file held "{broken two" and now holds a.b = 3, which shows that the broken
        // text was replaced and not added to.
        EXPECT_EQ(parse(test_read_file(path()))["a"]["b"].GetInt(), 2 + i);
        // Earlier copies are read again in every round, since a later move could have overwritten
        // one of them.
        for (int j = 0; j <= i; j++)
            EXPECT_EQ(test_read_file(path() + aside[j]), texts[j]) << aside[j];
        // Checks that only one name was used in this round: for i = 0 there must be no ".bad.1",
        // for i = 2 no ".bad.3".
        EXPECT_FALSE(exists(path() + ".bad." + std::to_string(i + 1)));
    }
}

// What a test can put at a path that is not a regular file; false when this
// machine does not let it (a device node needs root).
bool make_special(const std::string &kind, const std::string &p)
{
    if (kind == "char device")
        return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; // the null device's numbers
    if (kind == "directory")
        return mkdir(p.c_str(), 0755) == 0;
    if (kind == "fifo")
        return mkfifo(p.c_str(), 0644) == 0;
    // Binding is what creates the socket's entry in the file system, and that entry stays after
    // the descriptor is closed.
    if (kind == "socket") {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path has a fixed size and must also hold the terminating zero, so a path exactly as
        // long as the array is already too long.
        if (fd < 0 || p.size() >= sizeof(addr.sun_path))
            return false;
        memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        bool ok = bind(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
        close(fd);
        return ok;
    }
    return false;
}

// Moving a device or socket aside, or renaming a file over it, would destroy it. Each row compares
// the node before and after several attempts to write, while the registry keeps working in memory.
TEST_F(Config, PathsThatAreNotRegularFilesAreNeverMovedOrReplaced)
{
    std::string p = path();
    for (const std::string kind : {"char device", "directory", "fifo", "socket"}) {
        SCOPED_TRACE(kind);
        // remove_all is used because the previous row may have left a directory here.
        std::filesystem::remove_all(p);
        if (!make_special(kind, p)) {
            // Only the device node may fail to be created; for any other kind a failure ends the
            // test.
            ASSERT_EQ(kind, "char device") << strerror(errno);
            std::cout << "[  NOTE    ] no device node here (" << strerror(errno) << "), row skipped\n";
            continue;
        }
        // lstat describes the node itself. Type, inode and device number together show that it is
        // the same object, not a new one under the same name.
        struct stat before;
        ASSERT_EQ(lstat(p.c_str(), &before), 0);
        // Discards what has been logged so far, so that the count below covers this row alone.
        log_held_lines();
        // The fifo row has no writer, so a plain blocking open for reading would hang the test
        // here.
        restart({}, p.c_str());
        ASSERT_TRUE(config_int_register("a.b", 1, "", &k_no_meta));
        EXPECT_FALSE(config_is_first_run());
        // Two sets and one persist give three occasions to write, yet the warning is expected
        // exactly once.
        config_int_set("a.b", 2);
        config_int_set("a.b", 3);
        EXPECT_FALSE(config_persist());
        // The value is kept in memory even though it cannot be saved.
        EXPECT_EQ(config_int_get("a.b"), 3);

        struct stat after;
        ASSERT_EQ(lstat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_FALSE(exists(p + ".bad"));
        EXPECT_FALSE(exists(p + ".tmp"));
        std::string lines = log_held_lines();
        EXPECT_EQ(count_of(lines, "[W][Config] Config path '" + p +
                                      "' is not a regular file; settings will not be written to it\n"),
                  1u)
            << lines;
    }
}

// A FIFO is read like a file: its settings count, but nothing is written back.
TEST_F(Config, SettingsComeFromAFifoThatIsNeverWritten)
{
    std::string p = path();
    ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    // A reader of our own keeps the FIFO open so the text waits in it.
    int hold = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds without a writer. It has to come first, because the
    // open for writing below would wait until some reader exists.
    ASSERT_GE(hold, 0);
    int w = open(p.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const std::string text = R"({"video": {"fov": 90}})";
    // The text is far smaller than a pipe's buffer, so the write completes although nobody is
    // reading yet.
    ASSERT_EQ(write(w, text.data(), text.size()), (ssize_t)text.size());
    // With the writer closed, the registry sees the end of the data after the text instead of
    // waiting for more.
    close(w);
    ASSERT_NE(start({}, p.c_str()), nullptr);
    // Must wait until start() has read the text: once no descriptor is open on a FIFO, the kernel
    // drops what is left in it.
    close(hold);
    ASSERT_TRUE(config_float_register("video.fov", 70, "", &k_no_meta));
    EXPECT_DOUBLE_EQ(config_float_get("video.fov"), 90.0);
    config_float_set("video.fov", 80);
    EXPECT_FALSE(config_persist());
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(p + ".bad"));
}

// The new contents go to a temporary file first, so a failure there must leave the old settings
// byte for byte as they were.
TEST_F(Config, FailedWriteLeavesTheOldFileIntact)
{
    const char *original = R"({"video": {"fov": 90}})";
    dir.write("config.json", original);
    ASSERT_NE(start({}, path().c_str()), nullptr);
    ASSERT_TRUE(config_float_register("video.fov", 70, "", &k_no_meta));
    std::filesystem::create_directory(path() + ".tmp"); // the temporary file cannot be made
    EXPECT_FALSE(config_persist());
    EXPECT_EQ(test_read_file(path()), original);
    std::filesystem::remove(path() + ".tmp");
    // The same registry saves successfully once the obstacle is gone, so one failed write does not
    // turn saving off.
    EXPECT_TRUE(config_persist());
    EXPECT_DOUBLE_EQ(parse(test_read_file(path()))["video"]["fov"].GetDouble(), 90.0);
}

// A link left under the temporary file's name is replaced, never written
// through, and never renamed into the settings file's place.
TEST_F(Config, TemporaryFileLinkIsNeverWrittenThrough)
{
    dir.write("victim", "precious");
    dir.write("config.json", R"({"video": {"fov": 90}})");
    ASSERT_NE(start({}, path().c_str()), nullptr);
    ASSERT_TRUE(config_float_register("video.fov", 70, "", &k_no_meta));
    // Writing by opening this name in the ordinary way would follow the link and overwrite
    // "precious".
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (path() + ".tmp").c_str()), 0);
    EXPECT_TRUE(config_persist());
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
    struct stat st;
    // lstat is needed here: stat would follow a link and report a regular file even if the link
    // itself had been renamed into place.
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(lstat((path() + ".tmp").c_str(), &st), 0);
    EXPECT_DOUBLE_EQ(parse(test_read_file(path()))["video"]["fov"].GetDouble(), 90.0);
}

TEST_F(Config, FirstRunCreatesTheFileAndNoPathWritesNothing)
{
    ASSERT_NE(start({}, path().c_str()), nullptr);
    EXPECT_TRUE(config_is_first_run());
    // The file is created during init, before any key is registered, hence the empty object.
    EXPECT_EQ(test_read_file(path()), "{}\n");

    restart({}, nullptr);
    EXPECT_FALSE(config_is_first_run());
    ASSERT_TRUE(config_int_register("server.port", 1983, "", &k_no_meta));
    // True although there is no file to write: the result tells whether the value was accepted.
    // config_persist, whose only job is saving, returns false.
    EXPECT_TRUE(config_int_set("server.port", 2000));
    EXPECT_FALSE(config_persist());
    EXPECT_EQ(test_read_file(path()), "{}\n");
}

// Declared ahead because the constructor below passes it to the bus, while its body needs the
// complete struct.
void record_event(event_t *event, void *user);

// The payloads of one event type, as text. The bus calls back from its own
// thread, so the recorder stops listening and waits for deliveries in flight
// before it goes away.
struct seen_events_t {
    // Guards the list while the bus thread appends to it. Tests read the list without the lock,
    // but only after events_flush has waited for the deliveries.
    std::mutex mutex;
    std::vector<std::string> seen;
    // Handle of the subscription; zero means that listening failed. It is declared last on purpose
    // of order: the mutex and the list are already constructed when its initializer lets callbacks
    // start.
    uint64_t listener;

    explicit seen_events_t(const char *type) : listener(events_listen(events_type_register(type), record_event, this))
    {
        EXPECT_NE(listener, 0u) << type;
    }
    ~seen_events_t()
    {
        // Unlisten comes before the flush. The other way round, an event arriving between the two
        // calls could still reach an object that is being destroyed.
        events_unlisten(listener);
        events_flush();
    }
};

void record_event(event_t *event, void *user)
{
    seen_events_t *s = (seen_events_t *)user;
    std::lock_guard<std::mutex> lock(s->mutex);
    // The size of a text payload includes the terminating zero, so one is subtracted. "(none)"
    // keeps an event without payload visible in the list.
    s->seen.push_back(event->payload ? std::string((const char *)event->payload, event->size - 1) : "(none)");
}

// Rejection and announcement are separate matters: an unknown key returns false but is still
// announced, while invalid JSON for a known key returns false and is not.
TEST_F(Config, SettersAnnounceChangesEvenForUnknownKeys)
{
    ASSERT_NE(start({}, path().c_str()), nullptr);
    events_flush(); // the "config:saved" of creating the file is not ours to count
    seen_events_t changed("config:changed"), saved("config:saved");
    ASSERT_TRUE(config_json_register("input.binds", "not json", "", &k_no_meta));
    char *binds = config_json_get("input.binds");
    EXPECT_STREQ(binds, "null"); // the invalid default became null
    mem_free(binds);

    EXPECT_FALSE(config_int_set("nobody.has", 5));
    EXPECT_FALSE(config_json_set("input.binds", "{oops"));
    EXPECT_TRUE(config_json_set("input.binds", "[ 1 ]"));
    // Delivery happens on another thread, so the recorded lists are complete only after this.
    events_flush();
    std::vector<std::string> want_changed = {"nobody.has", "input.binds"};
    // A single save is expected, from the valid JSON set. The unknown key and the refused text
    // must not cause a write.
    std::vector<std::string> want_saved = {path()};
    EXPECT_EQ(changed.seen, want_changed);
    EXPECT_EQ(saved.seen, want_saved);
    EXPECT_EQ(test_read_file(path()).find("nobody"), std::string::npos);
    binds = config_json_get("input.binds");
    EXPECT_STREQ(binds, "[ 1 ]"); // stored exactly as passed
    mem_free(binds);
}

// x comes from the file, y from the command line and z from a set, so one reload shows how each
// source is treated.
TEST_F(Config, ReloadRereadsTheFileButKeepsCommandLineValues)
{
    dir.write("config.json", R"({"a": {"x": 1, "y": 1}})");
    ASSERT_NE(start({"--a.y=50"}, path().c_str()), nullptr);
    ASSERT_TRUE(config_int_register("a.x", 0, "", &k_no_meta));
    ASSERT_TRUE(config_int_register("a.y", 0, "", &k_no_meta));
    ASSERT_TRUE(config_int_register("a.z", 7, "", &k_no_meta));
    // This set also writes the file, which is why the test replaces the whole file below before
    // asking for the reload.
    config_int_set("a.z", 8);
    EXPECT_EQ(config_int_get("a.x"), 1);
    EXPECT_EQ(config_int_get("a.y"), 50);

    events_flush(); // the set above announced itself already
    seen_events_t changed("config:changed");
    dir.write("config.json", R"({"a": {"x": 2, "y": 2}})");
    ASSERT_TRUE(events_dispatch(events_type_register("config:reload_requested"), nullptr, 0));
    // The reload is handled on the bus thread; without the flush the getters could still see the
    // old values.
    events_flush();
    EXPECT_EQ(config_int_get("a.x"), 2);
    EXPECT_EQ(config_int_get("a.y"), 50);
    EXPECT_EQ(config_int_get("a.z"), 8); // missing from the file: keeps its value
    // Values taken over by a reload are not announced through "config:changed", although x went
    // from 1 to 2.
    EXPECT_TRUE(changed.seen.empty());

    // A reload of a broken file keeps the values and protects the file.
    dir.write("config.json", "{broken");
    events_dispatch(events_type_register("config:reload_requested"), nullptr, 0);
    events_flush();
    EXPECT_EQ(config_int_get("a.x"), 2);
    // The broken file was found by a reload and not at start, yet the first write afterwards must
    // move it aside just the same.
    config_int_set("a.x", 3);
    EXPECT_EQ(test_read_file(path() + ".bad"), "{broken");
}

// The added newline pins the end of each message, so a longer line does not match. Order and
// additional lines are not checked.
void expect_lines(const std::string &lines, const std::vector<std::string> &want)
{
    for (const std::string &line : want)
        EXPECT_NE(lines.find(line + "\n"), std::string::npos) << line << " in\n" << lines;
}

// Provokes one warning after another and compares the log at the end. The messages must carry the
// key, the offending value and, for clamping, the range and the result.
TEST_F(Config, WarningsNameTheKeyAndTheValue)
{
    dir.write("config.json", R"({"video": {"gamma": "bright"}})");
    // Empties the held log, so that only lines from this run of the registry are compared.
    log_held_lines();
    ASSERT_NE(start({"--ui.count=abc", "--ui.label"}, path().c_str()), nullptr);
    config_meta_t fov = {nullptr, nullptr, 30, 120, 1, 0};
    config_meta_t scale = {nullptr, nullptr, 2, 10, 1, 0};
    ASSERT_TRUE(config_float_register("video.fov", 200, "", &fov));
    ASSERT_TRUE(config_int_register("ui.scale", 50, "", &scale));
    ASSERT_TRUE(config_float_register("video.gamma", 1.0, "", &k_no_meta));
    ASSERT_TRUE(config_int_register("ui.count", 4, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("ui.label", "x", "", &k_no_meta));
    ASSERT_TRUE(config_json_register("input.binds", "{oops", "", &k_no_meta));
    // A second registration is refused as a whole, and its default of 1 does not replace the
    // existing value.
    EXPECT_FALSE(config_float_register("video.fov", 1, "", &k_no_meta));
    EXPECT_FALSE(config_int_register("", 1, "", &k_no_meta));
    EXPECT_EQ(config_int_get("nobody.has"), 0);
    EXPECT_EQ(config_int_get("video.fov"), 0);
    EXPECT_FALSE(config_json_set("input.binds", "[1,"));
    EXPECT_FALSE(config_unregister("nobody.has"));
    // Being told about "abc" does not change the outcome: the default stays in force.
    EXPECT_EQ(config_int_get("ui.count"), 4);
    events_flush();

    std::string p = path();
    expect_lines(log_held_lines(), {
                                   "[I][Config] Loaded configuration from '" + p + "'",
                                   "[W][Config] Config 'video.fov' value 200 is outside [30, 120], clamped to 120",
                                   "[W][Config] Config 'ui.scale' value 50 is outside [2, 10], clamped to 10",
                                   "[W][Config] Config file value for 'video.gamma' has the wrong type, keeping "
                                   "current value",
                                   "[W][Config] Invalid cmdline value 'abc' for config 'ui.count', keeping current "
                                   "value",
                                   "[W][Config] Invalid cmdline value '(none)' for config 'ui.label', keeping "
                                   "current value",
                                   "[W][Config] Invalid default JSON for config 'input.binds', using null",
                                   "[W][Config] Config key 'video.fov' is already registered",
                                   "[W][Config] Invalid config key ''",
                                   "[W][Config] Unknown config key 'nobody.has'",
                                   "[W][Config] Config key 'video.fov' accessed with the wrong type",
                                   "[W][Config] Invalid JSON for config 'input.binds', ignoring",
                                   "[W][Config] Cannot unregister unknown config key 'nobody.has'",
                               });
}

// Covers init only; no key is registered, so every line comes from loading or creating the file.
TEST_F(Config, UnusableFilesAreReportedWithTheirPath)
{
    std::string p = path();
    struct {
        const char *text; // NULL: no file
        std::string line;
    } cases[] = {
        {nullptr, "[I][Config] Created config file '" + p + "'"},
        {"{\"a\": 1,}", "[W][Config] Failed to parse config file '" + p + "': "},
        {"[1, 2]", "[W][Config] Config file '" + p + "' root is not an object, ignoring it"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(p);
        std::filesystem::remove(p + ".bad");
        if (c.text)
            dir.write("config.json", c.text);
        log_held_lines();
        restart({}, p.c_str());
        std::string lines = log_held_lines();
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    }
    // The parse failure names the byte where it stopped.
    std::filesystem::remove(p);
    dir.write("config.json", "{\"a\": 1,}");
    restart({}, p.c_str());
    std::string parse_lines = log_held_lines();
    // Offsets start at zero: in {"a": 1,} the comma is byte 7, and the brace that may not follow
    // it is byte 8.
    EXPECT_NE(parse_lines.find("(at byte 8)\n"), std::string::npos) << parse_lines;

    // A folder where the temporary file should go makes the write fail.
    std::filesystem::remove(p);
    // With the settings file removed, init tries to create it and runs into this folder. Two lines
    // result: one from the failed write, one from the creation that needed it.
    std::filesystem::create_directory(p + ".tmp");
    log_held_lines();
    restart({}, p.c_str());
    expect_lines(log_held_lines(), {"[W][Config] Failed to open config file '" + p + "' for writing",
                                "[W][Config] Failed to create config file '" + p + "'"});
    std::filesystem::remove(p + ".tmp");
}

struct listing_t {
    std::vector<std::string> lines;
};

// Turns an entry into one line of text. Value and description are appended without a null check,
// so the registry has to pass empty strings for them; only the group may be null.
void list_entry(const config_entry_view_t *e, void *user)
{
    ((listing_t *)user)->lines.push_back(std::string(e->key) + "=" + e->value + " [" + e->description + "] " +
                                         (e->group ? e->group : "-") + " " + std::to_string(e->hidden));
}

// The null description and the null string default must both come out as empty text, and the three
// refused registrations must leave no entry behind.
TEST_F(Config, IterateListsEntriesInRegistrationOrder)
{
    ASSERT_NE(start({}, nullptr), nullptr);
    config_meta_t grouped = {"base:ui.settings.groups.video", "base:ui.settings.video.view", 30, 120, 5, 1};
    ASSERT_TRUE(config_float_register("video.fov", 75.5, "Field of view", &grouped));
    ASSERT_TRUE(config_int_register("server.port", 1983, nullptr, &k_no_meta));
    ASSERT_TRUE(config_bool_register("render.vsync", true, "", &k_no_meta));
    ASSERT_TRUE(config_string_register("player.name", nullptr, "", &k_no_meta));
    EXPECT_FALSE(config_int_register("server.port", 1, "", &k_no_meta));
    EXPECT_FALSE(config_int_register("", 1, "", &k_no_meta));
    // A key of 64 characters is too long and is refused in the same way as an empty one.
    EXPECT_FALSE(config_int_register(std::string(64, 'k').c_str(), 1, "", &k_no_meta));
    listing_t list;
    config_iterate(list_entry, &list);
    std::vector<std::string> want = {
        "video.fov=75.5 [Field of view] base:ui.settings.groups.video 1",
        "server.port=1983 [] - 0",
        "render.vsync=true [] - 0",
        "player.name= [] - 0",
    };
    EXPECT_EQ(list.lines, want);
}

// While the registry runs, a second init changes nothing: it is given a path here although the
// first had none, and still returns the same table.
TEST_F(Config, SecondInitReturnsTheSameTableAndNeedsAnEngine)
{
    config_api_t *api = start({}, nullptr);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(config_init(&engine, path().c_str()), api);
    EXPECT_EQ(config_get(), api);
    // Goes through the function table instead of the free functions, as code holding only the
    // returned pointer would.
    ASSERT_TRUE(api->int_register("server.port", 1983, "", &k_no_meta));
    EXPECT_EQ(api->int_get("server.port"), 1983);
    config_shutdown();
    EXPECT_EQ(config_get(), nullptr);
    EXPECT_EQ(config_init(nullptr, nullptr), nullptr);
    // An engine without an event bus and a command line is refused as well, not just a null one.
    engine_t bare{};
    EXPECT_EQ(config_init(&bare, nullptr), nullptr);
}

} // namespace

// A value for this run only is read like any other but never reaches the
// file, until an ordinary set or a reload of the file takes its place.
TEST_F(Config, SessionValueIsReadButTheFileKeepsItsOwn)
{
    // The 7 is a marker: the session list below also has two entries and starts with "bob", so
    // only the second entry can tell the two apart.
    dir.write("config.json", R"({"s": {"ops": ["bob", 7]}, "n": 1})");
    ASSERT_NE(start({}, path().c_str()), nullptr);
    ASSERT_TRUE(config_json_register("s.ops", "[]", "", &k_no_meta));
    ASSERT_TRUE(config_int_register("n", 0, "", &k_no_meta));
    // Sums up the list in the file as size and first entry, for example "2:bob". A "?" in front
    // means it is no array, and "#" stands for a first entry that is not a string.
    auto file_ops = [&] {
        rapidjson::Document doc = parse(test_read_file(path()));
        return std::string(doc["s"]["ops"].IsArray() ? "" : "?") + std::to_string(doc["s"]["ops"].Size()) + ":" +
               (doc["s"]["ops"][0].IsString() ? doc["s"]["ops"][0].GetString() : "#");
    };
    // Copies the text into a std::string so that the buffer from the getter can be freed here and
    // callers have nothing to release.
    auto ops = [] {
        char *text = config_json_get("s.ops");
        std::string copy = text ? text : "";
        mem_free(text);
        return copy;
    };

    ASSERT_TRUE(config_json_session_set("s.ops", R"(["bob","alice"])"));
    EXPECT_EQ(ops(), R"(["bob","alice"])");
    ASSERT_TRUE(config_int_set("n", 2)); // writes the file
    EXPECT_EQ(file_ops(), "2:bob");
    // The decisive check: "2:bob" would also fit the session value, but a leaked one would have
    // "alice" here instead of 7.
    EXPECT_EQ(parse(test_read_file(path()))["s"]["ops"][1].GetInt(), 7);
    ASSERT_TRUE(config_json_session_set("s.ops", R"(["carol"])"));
    ASSERT_TRUE(config_persist());
    EXPECT_EQ(file_ops(), "2:bob");
    EXPECT_FALSE(config_json_session_set("s.ops", "{bad"));
    // The key n exists but holds an integer, so a JSON session value is refused for it.
    EXPECT_FALSE(config_json_session_set("n", "5"));
    // Both refused calls leave the earlier session value in force.
    EXPECT_EQ(ops(), R"(["carol"])");

    // An ordinary set is written and ends the value of the run.
    ASSERT_TRUE(config_json_set("s.ops", R"(["dave"])"));
    // Setting another key forces one more write, which must now carry "dave" and not the list the
    // file had at the start.
    ASSERT_TRUE(config_int_set("n", 3));
    EXPECT_EQ(file_ops(), "1:dave");

    // A reload of the file replaces it too.
    ASSERT_TRUE(config_json_session_set("s.ops", R"(["eve"])"));
    dir.write("config.json", R"({"s": {"ops": ["frank"]}, "n": 3})");
    events_dispatch(events_type_register("config:reload_requested"), nullptr, 0);
    // The reload runs on the bus thread, so its result may be read only after this wait.
    events_flush();
    EXPECT_EQ(ops(), R"(["frank"])");
    // Saving again checks that the reload really ended the session value: "eve" must not return,
    // and the file keeps "frank".
    ASSERT_TRUE(config_persist());
    EXPECT_EQ(file_ops(), "1:frank");
}
