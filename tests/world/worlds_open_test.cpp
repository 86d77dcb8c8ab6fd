// Opening a world on real folders: the lock between processes (child
// processes racing for one world), completing a client-made description from
// the template, identity, dimension records from files and assets, the spawn
// dimension and reloading.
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

// Static initialization registers the environment before main runs the tests, so the intern arena
// and the event bus are up before the first test body. googletest takes ownership of the object
// and deletes it, so nothing here may free it.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new worlds_test::environment_t);

// Builds the text a lock file is expected to hold: the process id in decimal and a newline, e.g.
// "4711\n". The tests compare lock files with it byte for byte, so a change of the lock format has
// to be made here too.
std::string pid_line(long long pid)
{
    return std::to_string(pid) + "\n";
}

// Adds no state to the fixture, so a test still starts with an empty temporary folder and no
// store; each test calls worlds_init itself, since the server flag differs from test to test.
class WorldsOpen : public worlds_test::fixture_t {
protected:
    // Copies the folder keys in record order, so one comparison checks the count, the order and
    // the names together. The entry must not be null; before an open its count is 0 and the result
    // is empty.
    std::vector<std::string> dimension_keys(const world_entry_t *e)
    {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < e->dimension_count; i++)
            out.push_back(e->dimensions[i].key);
        return out;
    }
};

// A child process that opens the world and holds it until told to go.
struct holder_t {
    pid_t pid = -1;
    // Read end of the pipe on which the child sends its single answer byte.
    int result_fd = -1;
    // Write end of the pipe the child blocks on. No byte is ever sent through it: closing it is
    // the signal to go.
    int release_fd = -1;

    // Forks; the child inits the store over base, waits for go (when given),
    // tries to open key and reports '1' or '0', then waits for release.
    void start(const std::string &base, const char *key, int go_fd)
    {
        // Each pipe carries one direction: result runs from child to parent, release from parent
        // to child. Index 0 is the read end and index 1 the write end.
        int result[2], release[2];
        ASSERT_EQ(pipe(result), 0);
        ASSERT_EQ(pipe(release), 0);
        // The child gets a copy of the whole memory, so pending events and buffered output are
        // dealt with first; otherwise both processes would hold the same unfinished work.
        events_flush();
        fflush(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(result[0]);
            // The child must drop its own copy of this write end. With it open, the read in the
            // hold loop below would not see end of file after the parent closes its side, and the
            // child would hang.
            close(release[1]);
            // The child starts a store of its own, and a second init in one process is refused, so
            // start has to run before the parent calls worlds_init. The _exit calls skip exit
            // handlers and static destructors, which belong to the parent's test program; their
            // codes 2 to 4 tell the failed step, and the parent's result then reads 'x'.
            if (!worlds_init(base.c_str(), false))
                _exit(2);
            char c;
            // Takes exactly one byte from the shared pipe, so whoever gives the start must write
            // one byte for each waiting child. End of file without a byte ends the child with code
            // 3.
            if (go_fd >= 0 && read(go_fd, &c, 1) != 1)
                _exit(3);
            world_entry_t **list = worlds_list();
            world_entry_t *entry = nullptr;
            // The list ends with a null entry. A key that is not listed leaves entry null and is
            // reported as '0', the same answer as a refused open.
            for (size_t i = 0; list[i]; i++)
                if (std::string(list[i]->key) == key)
                    entry = list[i];
            char opened = entry && worlds_open(entry) ? '1' : '0';
            if (write(result[1], &opened, 1) != 1)
                _exit(4);
            // Held until the parent closes the pipe (or kills us).
            while (read(release[0], &c, 1) > 0) {
            }
            // Leaves without worlds_shutdown, so the lock file stays behind with the id of a
            // process that has ended. The racing test relies on this to get a stale lock after a
            // clean exit.
            _exit(0);
        }
        // The parent gives up its copy of the write end, so that a child ending without an answer
        // shows as end of file in result instead of a read that blocks forever.
        close(result[1]);
        close(release[0]);
        result_fd = result[0];
        release_fd = release[1];
    }
    // '1' opened, '0' refused, 'x' no answer.
    char result()
    {
        // Blocks until the child answers or ends. The byte is consumed, so this may be called once
        // per start: a second call would wait for as long as the child holds the world.
        char c = 'x';
        if (read(result_fd, &c, 1) != 1)
            c = 'x';
        return c;
    }
    // Lets the child go; wait() reaps it. Another holder forked later keeps a
    // copy of this release pipe, so let every holder go before waiting.
    void release()
    {
        // Closing the last write end makes the child's blocked read return 0, which ends its hold
        // loop.
        close(release_fd);
        close(result_fd);
    }
    // Besides waiting, this reaps the child. Until then an ended child remains as a zombie and its
    // process id is still taken.
    void wait() { waitpid(pid, nullptr, 0); }
    void kill_now()
    {
        // The signal goes first, so the child dies in the middle of holding the world instead of
        // leaving through its own exit path. SIGKILL cannot be caught, so the wait ends even when
        // another holder still has a copy of the release pipe.
        kill(pid, SIGKILL);
        release();
        wait();
    }
};

TEST_F(WorldsOpen, ClientMadeWorldIsCompletedFromTheTemplateAtFirstOpen)
{
    // The client's store writes the description without the template.
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    json_doc_t value;
    // The world gives hills as 2 and has neither a seed nor an identity. The template below gives
    // hills as 1 and adds seas as 3, so the merge has one conflict inside a nested object and one
    // member to inherit.
    const char *text = "{\"name\": \"Mine\", \"gen\": {\"hills\": 2}}";
    ASSERT_TRUE(json_parse(&value, text, strlen(text), nullptr, nullptr));
    ASSERT_TRUE(worlds_create("mine", &value));
    // The first store has to go before the second init, which stands for the server finding the
    // folder later.
    worlds_shutdown();
    EXPECT_EQ(compact("mine/world.json"), "{\"name\":\"Mine\",\"gen\":{\"hills\":2},\"temp\":true}");

    // Written before assets_start, which loads the asset folder as it stands at that moment.
    asset("base/world/world.json", "{\"name\": \"Template\", \"gen\": {\"hills\": 1, \"seas\": 3}, \"dimensions\": []}");
    assets_start();
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    ASSERT_TRUE(worlds_open(entry("mine")));
    EXPECT_EQ(worlds_get(), entry("mine"));
    json_doc_t *doc = _worlds_json_file_read(at("mine/world.json").c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(json_member(doc, "temp"), nullptr);
    ASSERT_NE(json_member(doc, "seed"), nullptr);
    // Neither the world nor the template names a seed, so this one was made during the open.
    EXPECT_TRUE(json_member(doc, "seed")->IsInt64());
    const char *uuid = json_member_string(doc, "uuid");
    ASSERT_NE(uuid, nullptr);
    EXPECT_STREQ(worlds_uuid_get(entry("mine")), uuid);
    // Seed and identity are random, so their actual values are spliced into the expected text;
    // what is checked is their place behind the name. The uuid pointer leads into doc, which is
    // why doc is deleted last.
    std::string seed;
    json_write(json_member(doc, "seed"), 0, &seed);
    // Members the world gives replace the template's and move behind the ones
    // only the template has.
    EXPECT_EQ(compact("mine/world.json"), "{\"gen\":{\"seas\":3,\"hills\":2},\"dimensions\":[],\"name\":\"Mine\","
                                          "\"seed\":" +
                                              seed + ",\"uuid\":\"" + uuid + "\"}");
    EXPECT_STREQ(entry("mine")->display_name, "Mine");
    delete doc;
}

TEST_F(WorldsOpen, TempIsKeptWithoutTemplateAndOnlyTrueCounts)
{
    // The case without a template has to stay first: once the asset store is started it remains up
    // for the rest of the test, and its template with it.
    struct {
        const char *description;
        bool template_present;
        bool merged;
    } cases[] = {
        {"{\"temp\": true}", false, false},
        {"{\"temp\": false}", true, false},
        {"{\"temp\": 1}", true, false},
        {"{\"temp\": true}", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.description) + (c.template_present ? " with template" : ""));
        dir.write("worlds/w/world.json", c.description);
        // Runs in the first case that wants a template and is skipped afterwards, since the asset
        // store may be started just once per test.
        if (c.template_present && !assets_started) {
            asset("base/world/world.json", "{\"from_template\": true}");
            assets_start();
        }
        ASSERT_TRUE(worlds_init(base().c_str(), true));
        ASSERT_TRUE(worlds_open(entry("w")));
        json_doc_t *doc = _worlds_json_file_read(at("w/world.json").c_str());
        ASSERT_NE(doc, nullptr);
        // Three signs must agree on whether the merge ran: the template's own member arrived, the
        // mark is gone and a seed was given. With {"temp": 1} the mark is a number and not true,
        // so the file keeps it and gets no seed.
        EXPECT_EQ(json_member(doc, "from_template") != nullptr, c.merged);
        EXPECT_EQ(json_member(doc, "temp") == nullptr, c.merged);
        EXPECT_EQ(json_member(doc, "seed") != nullptr, c.merged);
        // The identity is given at every first open.
        EXPECT_NE(json_member_string(doc, "uuid"), nullptr);
        delete doc;
        worlds_shutdown();
        // The next case writes its description into the same folder, so the lock and everything
        // else of this round is cleared after the store has let go of it.
        file_dir_remove(at("w").c_str());
    }
}

TEST_F(WorldsOpen, IdentityIsKeptOrGivenOnce)
{
    // One world carries an identity that parses, the other the text "zz", which does not. They are
    // opened by two stores in turn because a process can hold one world at a time.
    write("valid/world.json", "{\"uuid\": \"01234567-89ab-4def-8123-456789abcdef\", \"name\": \"V\"}");
    write("bad/world.json", "{\"uuid\": \"zz\", \"name\": \"B\"}");
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    // The raw text is kept rather than the compact form, because a rewrite that changed nothing
    // but the spacing would be invisible in the latter.
    std::string valid_before = read("valid/world.json");
    ASSERT_TRUE(worlds_open(entry("valid")));
    EXPECT_EQ(read("valid/world.json"), valid_before);
    EXPECT_STREQ(worlds_uuid_get(entry("valid")), "01234567-89ab-4def-8123-456789abcdef");
    worlds_shutdown();

    ASSERT_TRUE(worlds_init(base().c_str(), true));
    ASSERT_TRUE(worlds_open(entry("bad")));
    const char *uuid = worlds_uuid_get(entry("bad"));
    ASSERT_NE(uuid, nullptr);
    uuid_t parsed;
    EXPECT_TRUE(uuid_parse(uuid, &parsed));
    // The unusable identity is removed and the new one added at the end, so name now comes first
    // although the file began with uuid.
    EXPECT_EQ(compact("bad/world.json"), std::string("{\"name\":\"B\",\"uuid\":\"") + uuid + "\"}");
    EXPECT_EQ(worlds_uuid_get(nullptr), nullptr);
}

TEST_F(WorldsOpen, LockFileContentsDecideWhoMayOpen)
{
    // Makes a process id that belongs to no running process. The child has to be reaped by waitpid
    // before its id is free; as a zombie it would still exist.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    // Four contents count as held by nobody who matters and open without a message: this process's
    // own id, 0, an empty file and text that is no number. The id of an ended process opens with a
    // notice, and the parent's id, alive throughout, refuses.
    struct {
        std::string lock;
        bool opens;
        const char *message; // expected in the log, or NULL for a silent open
    } cases[] = {
        {pid_line(getpid()), true, nullptr},
        {"0\n", true, nullptr},
        {"", true, nullptr},
        {"abc", true, nullptr},
        {pid_line(gone), true, "Stale lock on '%s' (pid %lld is gone); taking it over"},
        {pid_line(getppid()), false,
         "World '%s' is already open by another server (pid %lld); refusing to open it twice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lock);
        // The description has a valid identity already, so the open has no reason to rewrite it
        // and the cases differ in the lock alone.
        write("w/world.json", "{\"uuid\": \"01234567-89ab-4def-8123-456789abcdef\"}");
        write("w/lock", c.lock);
        ASSERT_TRUE(worlds_init(base().c_str(), false));
        log_held_capture_t log;
        EXPECT_EQ(worlds_open(entry("w")), c.opens);
        std::string text = log.take();
        // Reads the number the message should name: "4711\n" gives 4711, since atoll stops at the
        // newline.
        long long named = c.lock.empty() ? 0 : atoll(c.lock.c_str());
        if (c.message) {
            char expected[512];
            snprintf(expected, sizeof expected, c.message, at("w").c_str(), named);
            EXPECT_NE(text.find(expected), std::string::npos) << text;
        } else {
            // The silent cases must not mention the lock at all, so the plain word is searched for
            // instead of one message.
            EXPECT_EQ(text.find("lock"), std::string::npos) << text;
        }
        if (c.opens) {
            // An open lock names its holder, whatever the file held before, and an orderly
            // shut-down removes it.
            EXPECT_EQ(read("w/lock"), pid_line(getpid()));
            worlds_shutdown();
            EXPECT_FALSE(file_exists(at("w/lock").c_str()));
        } else {
            EXPECT_EQ(worlds_get(), nullptr);
            // A refused open must leave the other server's lock untouched; overwriting it would
            // make the running server look gone.
            EXPECT_EQ(read("w/lock"), c.lock);
            worlds_shutdown();
        }
    }
}

TEST_F(WorldsOpen, ShutdownLeavesALockOfAnotherProcess)
{
    write("w/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    ASSERT_TRUE(worlds_open(entry("w")));
    // Puts another living process into the lock while this one has the world open. Shut-down must
    // look at the id before it removes the file, or it would take away a lock that now belongs to
    // someone else.
    write("w/lock", pid_line(getppid()));
    worlds_shutdown();
    EXPECT_EQ(read("w/lock"), pid_line(getppid()));
}

TEST_F(WorldsOpen, OneWorldPerProcess)
{
    write("a/world.json", "{}");
    write("b/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    EXPECT_FALSE(worlds_open(nullptr));
    // Only the store's own entries open.
    world_entry_t copy = *entry("a");
    // The copy has the same key and path, so a comparison by key would accept it; the entry is
    // recognized by its address. The missing lock file then shows that the refusal came before
    // anything was touched on disk.
    EXPECT_FALSE(worlds_open(&copy));
    EXPECT_FALSE(file_exists(at("a/lock").c_str()));
    ASSERT_TRUE(worlds_open(entry("a")));
    log_held_capture_t log;
    EXPECT_FALSE(worlds_open(entry("b")));
    EXPECT_NE(log.take().find("Cannot open 'b': 'a' is already open"), std::string::npos);
    EXPECT_EQ(worlds_get(), entry("a"));

    // The world is held by this very process here, which refuses deleting and renaming just as
    // another server's hold does.
    log_held_capture_t refused;
    EXPECT_FALSE(worlds_delete("a"));
    EXPECT_FALSE(worlds_name_set("a", "New"));
    std::string text = refused.take();
    EXPECT_NE(text.find("Cannot delete world 'a': it is open"), std::string::npos);
    EXPECT_NE(text.find("Cannot rename world 'a': it is open"), std::string::npos);
    EXPECT_TRUE(file_exists(at("a/world.json").c_str()));
}

TEST_F(WorldsOpen, RacingServersNeverBothOpenOneWorld)
{
    write("w/world.json", "{\"uuid\": \"01234567-89ab-4def-8123-456789abcdef\"}");
    // Round 0 starts without a lock file. In each later round both children find the lock of an
    // ended winner, so the race also covers two processes taking over the same stale lock at once.
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE(round);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        holder_t a, b;
        // Both children are forked and given the shared read end before a single byte is written,
        // so neither can run ahead of the other by more than its own start-up.
        a.start(base(), "w", go[0]);
        b.start(base(), "w", go[0]);
        close(go[0]);
        // Both wait on the same pipe; two bytes start them together.
        ASSERT_EQ(::write(go[1], "gg", 2), 2);
        close(go[1]);
        char ra = a.result(), rb = b.result();
        // Exactly one must win. Two '1' answers would mean a doubly opened world, two '0' answers
        // a world nobody gets, and an 'x' a child that ended early; all three fail.
        EXPECT_TRUE((ra == '1' && rb == '0') || (ra == '0' && rb == '1')) << ra << rb;
        // Alternate the ending: a clean exit leaves a stale lock (no shut-down
        // ran), a kill too; both must be taken over by the next round.
        if (round % 2) {
            // Killing one after the other works although the second child inherited the first
            // one's release pipe, because the signal does not depend on that pipe closing.
            a.kill_now();
            b.kill_now();
        } else {
            a.release();
            b.release();
            a.wait();
            b.wait();
        }
    }
}

TEST_F(WorldsOpen, AWorldHeldByAnotherServerIsNeitherDeletedNorRenamed)
{
    write("w/world.json", "{\"name\": \"W\"}");
    holder_t server;
    // Started before worlds_init below, so that the child does not inherit a store that is already
    // initialized.
    server.start(base(), "w", -1);
    // Waiting for the answer makes sure the child holds the world before the parent tries anything
    // on it.
    ASSERT_EQ(server.result(), '1');
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    log_held_capture_t log;
    EXPECT_FALSE(worlds_delete("w"));
    EXPECT_FALSE(worlds_name_set("w", "Other"));
    EXPECT_FALSE(worlds_open(entry("w")));
    std::string text = log.take();
    EXPECT_NE(text.find("Cannot delete world 'w': it is open"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot rename world 'w': it is open"), std::string::npos) << text;
    EXPECT_NE(text.find("is already open by another server (pid " + std::to_string(server.pid) + ")"),
              std::string::npos)
        << text;
    EXPECT_TRUE(file_exists(at("w/world.json").c_str()));

    // Killed, the server lets go of the world.
    server.kill_now();
    // The same store succeeds now without being restarted, so the hold is looked up at each call
    // and not remembered from the scan.
    EXPECT_TRUE(worlds_name_set("w", "Other"));
    EXPECT_TRUE(worlds_delete("w"));
    EXPECT_FALSE(file_exists(at("w").c_str()));
}

// A client checking for a running server takes the lock for a moment; a
// server starting just then must not take that for another server.
TEST_F(WorldsOpen, MomentaryLockHolderDoesNotRefuseTheOpen)
{
    write("w/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    // Tells the parent that the lock is really taken, so that the open below runs into it instead
    // of coming before it.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    events_flush();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        file_handle_t *h = nullptr;
        // The child takes the file lock but writes no process id, so the open meets a held lock
        // that names no server.
        if (file_lock_open(at("w/lock").c_str(), true, &h) != FILE_LOCK_TAKEN)
            _exit(2);
        if (::write(held[1], "h", 1) != 1)
            _exit(3);
        // Holds the lock for 30 ms and then ends, which closes the file and lets the lock go. The
        // open below has to outlast this time; one that gave up at the first failed try would be
        // refused.
        usleep(30000);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    close(held[0]);
    close(held[1]);
    EXPECT_TRUE(worlds_open(entry("w")));
    waitpid(pid, nullptr, 0);
}

TEST_F(WorldsOpen, LockThatCannotBeTakenRefusesTheOpen)
{
    write("w/world.json", "{}");
    ASSERT_TRUE(file_dir_recursive_create(at("w/lock").c_str())); // a folder where the lock file goes
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    log_held_capture_t log;
    EXPECT_FALSE(worlds_open(entry("w")));
    // The failure is reported as a lock that could not be taken and not as another server, since
    // no process holds the world.
    EXPECT_NE(log.take().find("Could not take the world lock '" + at("w/lock") + "'; refusing to open it"),
              std::string::npos);
    EXPECT_EQ(worlds_get(), nullptr);
}

// A lock that links elsewhere would have this process's id written into the
// target: the open is refused by name and the target keeps its bytes.
TEST_F(WorldsOpen, LockThatIsASymbolicLinkRefusesTheOpenAndLeavesItsTarget)
{
    // The target lies outside the worlds folder, and its bytes show whether anything was written
    // through the link.
    dir.write("victim", "precious");
    write("w/world.json", "{}");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), at("w/lock").c_str()), 0);
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    log_held_capture_t log;
    EXPECT_FALSE(worlds_open(entry("w")));
    std::string text = log.take();
    EXPECT_NE(text.find("The world lock '" + at("w/lock") + "' is a symbolic link; refusing to open the world"),
              std::string::npos)
        << text;
    EXPECT_EQ(worlds_get(), nullptr);
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
    worlds_shutdown();
    // Checked once more because shut-down handles the lock file as well, and it must not follow
    // the link to the target either.
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
}

TEST_F(WorldsOpen, DimensionsFromNamesFilesAssetsAndExtraFolders)
{
    // The asset brings a definition of its own, "wrong", which must give way to the name the world
    // lists it under.
    asset("base/world/dimensions/overworld.json",
          "{\"definition\": \"wrong\", \"empty_block\": \"base:air\", \"base_y\": 64, \"extra\": 1}");
    // Ends in the same last part as the first name. Both would become the folder "overworld", and
    // the one listed first keeps it.
    asset("other/overworld.json", "{\"from\": \"other\"}");
    asset("base/world/dimensions/deep.json", "{\"worldgen\": \"base:worldgen/deep\"}");
    assets_start();
    // Seven names go in and two records come out: overworld from its asset and deep from its file.
    // The second overworld is a duplicate folder, 5 and "" are no names, missing has neither file
    // nor asset, and "base:world/" has nothing after the slash.
    write("w/world.json", "{\"dimensions\": [\"base:world/dimensions/overworld\", \"other:overworld\", 5, \"\","
                          " \"base:world/dimensions/deep\", \"base:world/dimensions/missing\", \"base:world/\"],"
                          " \"spawn_dimension\": \"base:world/dimensions/deep\"}");
    // deep has a file already: it wins over its asset.
    write("w/dimensions/deep/dimension.json", "{\"definition\": \"base:world/dimensions/deep\", \"physics\": {}}");
    // Folders the world does not list are added after the listed ones in byte order, so alpha
    // comes before zeta although it is written second. An array, broken JSON and a folder without
    // the file add no record.
    write("w/dimensions/zeta/dimension.json", "{\"ambience\": {\"day_length\": 5}}");
    write("w/dimensions/alpha/dimension.json", "{\"definition\": \"x:alpha\"}");
    write("w/dimensions/array/dimension.json", "[]");
    write("w/dimensions/broken/dimension.json", "{");
    write("w/dimensions/empty/readme", "");
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    log_held_capture_t log;
    ASSERT_TRUE(worlds_open(entry("w")));
    std::string text = log.take();
    world_entry_t *e = entry("w");
    EXPECT_EQ(dimension_keys(e), (std::vector<std::string>{"overworld", "deep", "alpha", "zeta"}));
    EXPECT_NE(text.find("Opened world 'w' (4 dimension(s))"), std::string::npos) << text;
    EXPECT_NE(text.find("Dimension 'missing' skipped: no dimension.json and no definition asset "
                        "'base:world/dimensions/missing'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Dimension 'array' skipped: dimension.json is not a JSON object"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Invalid JSON in '" + at("w/dimensions/broken/dimension.json") + "'"), std::string::npos)
        << text;

    const world_dimension_t &over = e->dimensions[0];
    EXPECT_STREQ(over.definition, "base:world/dimensions/overworld");
    EXPECT_STREQ(over.empty_block, "base:air");
    EXPECT_EQ(over.base_y, 64);
    EXPECT_EQ(over.worldgen, nullptr);
    EXPECT_EQ(over.physics, nullptr);
    // The asset copy is written with its definition set in place.
    EXPECT_EQ(compact("w/dimensions/overworld/dimension.json"),
              "{\"definition\":\"base:world/dimensions/overworld\",\"empty_block\":\"base:air\",\"base_y\":64,"
              "\"extra\":1}");
    EXPECT_STREQ(e->dimensions[1].definition, "base:world/dimensions/deep");
    EXPECT_EQ(e->dimensions[1].worldgen, nullptr); // the file, not the asset
    ASSERT_NE(e->dimensions[1].physics, nullptr);
    EXPECT_TRUE(e->dimensions[1].physics->IsObject());
    // zeta was found as a folder, so no listed name supplies a definition, and its file gives
    // none.
    EXPECT_EQ(e->dimensions[3].definition, nullptr);
    ASSERT_NE(e->dimensions[3].ambience, nullptr);
    // The record points at the root of its document instead of holding a copy, and the two arrays
    // share their index.
    EXPECT_EQ(e->dimensions[3].root, e->dimension_documents[3]);
    // The spawn dimension is given by definition and answered as an index: deep stands second,
    // hence 1.
    EXPECT_EQ(worlds_spawn_dimension_get(e), 1u);
    EXPECT_FALSE(file_exists(at("w/dimensions/missing/dimension.json").c_str()));
}

TEST_F(WorldsOpen, ExistingDimensionFileIsUsedEvenWhenTheAssetChanged)
{
    asset("base/world/dimensions/overworld.json", "{\"version\": 1}");
    assets_start();
    write("w/world.json", "{\"dimensions\": [\"base:world/dimensions/overworld\"]}");
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    // The first open writes the asset's version 1 into the world folder; from then on that file is
    // what the world uses.
    ASSERT_TRUE(worlds_open(entry("w")));
    worlds_shutdown();
    asset("base/world/dimensions/overworld.json", "{\"version\": 2}");
    // The reload and the flush make version 2 current in the asset store, so finding version 1
    // below can only come from the world's own file.
    assets_reload();
    events_flush();
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    ASSERT_TRUE(worlds_open(entry("w")));
    EXPECT_EQ(compact("w/dimensions/overworld/dimension.json"),
              "{\"version\":1,\"definition\":\"base:world/dimensions/overworld\"}");
    // A file that no longer parses falls back to the asset.
    worlds_shutdown();
    write("w/dimensions/overworld/dimension.json", "{oops");
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    ASSERT_TRUE(worlds_open(entry("w")));
    EXPECT_EQ(compact("w/dimensions/overworld/dimension.json"),
              "{\"version\":2,\"definition\":\"base:world/dimensions/overworld\"}");
}

TEST_F(WorldsOpen, DimensionNamesOutsideTheKeyAlphabetNeverBecomePaths)
{
    asset("base/world/dimensions/ok.json", "{}");
    assets_start();
    // Assets that would exist under these names must still not be reached.
    write("w/world.json", "{\"dimensions\": [\"base:..\", \"base:world/..\", \"base:world/a b\", \"x:a\\\\b\","
                          " \"base:world/dimensions/ok\"]}");
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    log_held_capture_t log;
    ASSERT_TRUE(worlds_open(entry("w")));
    std::string text = log.take();
    // In the JSON text the last bad name is x:a\\b, which parses to x:a\b with a single backslash.
    // All four bad names are dropped one by one, and the good name after them still becomes a
    // dimension.
    EXPECT_EQ(dimension_keys(entry("w")), (std::vector<std::string>{"ok"}));
    for (const char *name : {"base:..", "base:world/..", "base:world/a b", "x:a\\b"})
        EXPECT_NE(text.find(std::string("Dimension '") + name + "' skipped: a folder name is 1 to 63 characters"),
                  std::string::npos)
            << name << "\n"
            << text;
    EXPECT_FALSE(file_exists(at("w/a b").c_str()));
    EXPECT_FALSE(file_exists(at("w/dimensions/a b").c_str()));
}

TEST_F(WorldsOpen, BaseYReadsIntegersAndTruncatesReals)
{
    // Reals are cut toward zero, so -3.7 gives -3 where rounding down would give -4, and 1e300 is
    // held at the largest 64-bit value. -9007199254740993 is minus (2^53 + 1), which a double
    // cannot hold, so it shows that integers are not read by way of a real.
    struct {
        const char *value;
        int64_t base_y;
    } cases[] = {
        {"12.9", 12}, {"-3.7", -3}, {"\"5\"", 0}, {"null", 0}, {"-9007199254740993", -9007199254740993LL},
        {"1e300", INT64_MAX},
    };
    // The folders are named d0 to d5 so that byte order equals case order, which the comparison by
    // index below needs. With more than ten cases d10 would sort before d2 and the pairs would no
    // longer match.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string name = "d";
        name += std::to_string(i);
        write("w/dimensions/" + name + "/dimension.json", std::string("{\"base_y\": ") + cases[i].value + "}");
    }
    write("w/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    ASSERT_TRUE(worlds_open(entry("w")));
    world_entry_t *e = entry("w");
    ASSERT_EQ(e->dimension_count, sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < e->dimension_count; i++)
        EXPECT_EQ(e->dimensions[i].base_y, cases[i].base_y) << cases[i].value;
}

TEST_F(WorldsOpen, SpawnDimensionMatchesDefinitionsNotFolders)
{
    // Folder b has index 1 but no definition, while folder c, index 2, is defined as "b". The
    // answer 2 shows that definitions are compared.
    write("w/world.json", "{\"spawn_dimension\": \"b\"}");
    write("w/dimensions/a/dimension.json", "{\"definition\": \"x:a\"}");
    write("w/dimensions/b/dimension.json", "{}");
    write("w/dimensions/c/dimension.json", "{\"definition\": \"b\"}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    EXPECT_EQ(worlds_spawn_dimension_get(entry("w")), 0u); // not opened: no dimensions yet
    ASSERT_TRUE(worlds_open(entry("w")));
    EXPECT_EQ(worlds_spawn_dimension_get(entry("w")), 2u);
    EXPECT_EQ(worlds_spawn_dimension_get(nullptr), 0u);
    write("w/world.json", "{\"spawn_dimension\": \"nothing\"}");
    ASSERT_TRUE(worlds_reload());
    // A name that matches nothing falls back to 0, the first dimension, the same answer as for a
    // null entry.
    EXPECT_EQ(worlds_spawn_dimension_get(entry("w")), 0u);
}

TEST_F(WorldsOpen, ReloadTakesANewDescriptionButKeepsDimensions)
{
    write("w/world.json", "{\"name\": \"One\", \"dimensions\": [\"x:a\"]}");
    write("w/dimensions/a/dimension.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    EXPECT_FALSE(worlds_reload()); // nothing open
    ASSERT_TRUE(worlds_open(entry("w")));
    // Changes the name and also lists a second dimension whose file is ready. Reloading takes the
    // name, while the count stays at 1 because dimension records are made at open.
    write("w/world.json", "{\"name\": \"Two\", \"dimensions\": [\"x:a\", \"x:b\"]}");
    write("w/dimensions/b/dimension.json", "{}");
    log_held_capture_t log;
    ASSERT_TRUE(worlds_reload());
    EXPECT_NE(log.take().find("Reloaded world 'w' config"), std::string::npos);
    EXPECT_STREQ(entry("w")->display_name, "Two");
    EXPECT_EQ(entry("w")->dimension_count, 1u);
    EXPECT_EQ(read("w/lock"), pid_line(getpid()));

    // One text does not parse, the other parses to an array. Both must leave the description in
    // memory as it was.
    for (const char *bad : {"{\"name\": ", "[1]"}) {
        write("w/world.json", bad);
        log_held_capture_t failed;
        EXPECT_FALSE(worlds_reload()) << bad;
        EXPECT_NE(failed.take().find("Reload of 'w' skipped: world.json is unreadable; keeping current config"),
                  std::string::npos);
        EXPECT_STREQ(entry("w")->display_name, "Two");
    }
}

TEST_F(WorldsOpen, OpenedAndClosedEventsCarryTheKey)
{
    struct seen_t {
        // The listener takes the lock because nothing here fixes the thread on which events are
        // delivered.
        std::mutex mutex;
        std::vector<std::string> events;
    } seen;
    auto listener = [](event_t *event, void *user) {
        seen_t *s = (seen_t *)user;
        std::lock_guard<std::mutex> hold(s->mutex);
        // Stores type and key as one text, such as "12:w", so a single list shows kind, world and
        // order together.
        s->events.push_back(std::to_string(event->type) + ":" + (const char *)event->payload);
    };
    uint32_t loaded = events_type_register("worlds:loaded");
    uint32_t closed = events_type_register("worlds:closed");
    uint64_t a = events_listen(loaded, listener, &seen);
    uint64_t b = events_listen(closed, listener, &seen);
    write("w/world.json", "{}");
    ASSERT_TRUE(worlds_init(base().c_str(), false));
    ASSERT_TRUE(worlds_open(entry("w")));
    // A reload announces the world as loaded again, hence two loaded events before the closed one.
    ASSERT_TRUE(worlds_reload());
    worlds_shutdown();
    // Delivers what is still queued before the listeners go. They must be removed before the test
    // ends, since they point at seen on this stack frame and the fixture's TearDown flushes events
    // once more.
    events_flush();
    events_unlisten(a);
    events_unlisten(b);
    std::string l = std::to_string(loaded) + ":w", c = std::to_string(closed) + ":w";
    std::lock_guard<std::mutex> hold(seen.mutex);
    EXPECT_EQ(seen.events, (std::vector<std::string>{l, l, c}));
}

} // namespace
