// The updater's parts in process: fetches from a loopback HTTP server, URL
// resolution, unpacking of real and hostile archives, and the swap of a staged
// build over an install in a temporary folder with its roll-back and clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/update/update_download.h"
#include "client/update/update_unpack.h"
#include "engine/platform.h"
#include "tests/client/update/update_test_support.h"
#include "tests/support/test_support.h"

namespace {

// Runs one GET with a fixed 1500 next to the caller's total_ms and turns the result into strings:
// the body on success, with error cleared, or an empty string with the message in error. An empty
// return alone doesn't tell a failure, so callers look at error too.
std::string fetch(const std::string &url, uint64_t max_bytes, std::string *error, int32_t total_ms = 5000,
                  updater_progress_fn_t progress = nullptr, void *user = nullptr)
{
    // Starts as a word no message uses, so a failure that writes no text shows up as "unset"
    // instead of passing for the empty error that means success.
    char text[160] = "unset";
    size_t length = 0;
    uint8_t *body = updater_net_get_alloc(url.c_str(), 1500, total_ms, max_bytes, &length, progress, user, text,
                                          sizeof text);
    *error = body ? "" : text;
    // Copies length bytes, not up to a NUL, so binary bodies survive. Without a body the copy is
    // taken from an empty literal, which is why length begins at 0.
    std::string out(body ? (const char *)body : "", length);
    mem_free(body);
    return out;
}

// Runs the test body inside a folder and goes back afterwards.
struct cwd_guard_t {
    std::string before;
    explicit cwd_guard_t(const std::string &path)
    {
        // The old folder has to be read before the switch; afterwards it could no longer be found
        // out.
        before = std::filesystem::current_path().string();
        std::filesystem::current_path(path);
    }
    // Runs on every way out of the test body, including the early return of a failed ASSERT, and
    // before the fixture destroys the folder the test was working in.
    ~cwd_guard_t() { std::filesystem::current_path(before); }
};

// Compresses the tar and unpacks it into destination, giving "ok" or the error text so that one
// EXPECT_EQ covers both outcomes. An expected of 0 means the tar's true size, so a manifest size
// of zero can't be tried through this helper.
std::string unpack(const std::string &tar, const std::string &destination, uint64_t expected = 0)
{
    std::string packed = zstd_of(tar);
    char error[160] = {0};
    bool ok = updater_archive_unpack(packed.data(), packed.size(), expected ? expected : tar.size(),
                                     destination.c_str(), error, sizeof error);
    return ok ? "ok" : error;
}

// Uses lstat, which looks at the link itself. std::filesystem::exists follows links and reports a
// dangling one as absent, so it can't prove that no link was made. A missing path gives false.
bool is_link(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

class UpdateNet : public testing::Test {
protected:
    // One server process serves the whole suite. The folder must exist first, since the server
    // takes its path when it is built.
    static void SetUpTestSuite()
    {
        root = new temp_dir_t();
        root->write("manifest.json", "{\"latest\":\"1.0\"}");
        root->write("big.bin", std::string(64 * 1024, 'b'));
        server = new update_http_server_t(root->path());
    }
    static void TearDownTestSuite()
    {
        // The child is stopped before the folder it serves is destroyed.
        delete server;
        delete root;
    }
    static temp_dir_t *root;
    static update_http_server_t *server;
};
temp_dir_t *UpdateNet::root = nullptr;
update_http_server_t *UpdateNet::server = nullptr;

TEST_F(UpdateNet, FetchesAFileAndNamesHttpFailures)
{
    ASSERT_GT(server->port, 0);
    std::string error;
    EXPECT_EQ(fetch(server->url("/manifest.json"), 1 << 20, &error), "{\"latest\":\"1.0\"}");
    EXPECT_EQ(error, "");
    struct failure_case_t {
        const char *path;
        uint64_t max_bytes;
        const char *expected;
    };
    // /redirect/5 answers with redirects for 5, 4, 3, 2 and 1 and then "ok" at 0, exactly the five
    // hops allowed; /redirect/6 needs one more. /big.bin holds 65536 bytes against a limit of
    // 1000. An empty 200 counts as a failure, and /away shows that the address rule also holds for
    // redirect targets.
    const failure_case_t cases[] = {
        {"/missing.json", 1 << 20, "(HTTP 404)"},
        {"/big.bin", 1000, "the file is larger than we accept"},
        {"/empty", 1 << 20, "(HTTP 200)"},
        {"/redirect/5", 1 << 20, ""},
        {"/redirect/6", 1 << 20, "more than 5 redirects"},
        {"/away", 1 << 20, "only https addresses are accepted"},
    };
    for (const failure_case_t &c : cases) {
        std::string body = fetch(server->url(c.path), c.max_bytes, &error);
        // An empty expected text marks the case that must succeed; searching for it would match
        // any error.
        if (!c.expected[0]) {
            EXPECT_EQ(body, "ok") << c.path;
            EXPECT_EQ(error, "") << c.path;
        } else {
            EXPECT_TRUE(body.empty()) << c.path;
            EXPECT_NE(error.find(c.expected), std::string::npos) << c.path << ": " << error;
        }
    }
}

TEST_F(UpdateNet, OnlyHttpsLeavesThisMachine)
{
    struct url_case_t {
        const char *url;
        bool allowed;
    };
    const url_case_t cases[] = {
        {"https://updates.example.com/manifest.json", true}, {"http://updates.example.com/manifest.json", false},
        {"http://127.0.0.1:8000/m.json", true},               {"http://127.1.2.3/m.json", true},
        {"http://localhost/m.json", true},                    {"http://[::1]:80/m.json", true},
        {"http://127.0.0.1.example.com/m.json", false},       {"ftp://127.0.0.1/m.json", false},
        {"file:///etc/passwd", false},                        {"", false},
    };
    for (const url_case_t &c : cases)
        EXPECT_EQ(updater_net_url_allowed(c.url), c.allowed) << c.url;
    std::string error;
    // The fetch has to apply the same rule by itself, so a caller that skips
    // updater_net_url_allowed is still refused.
    EXPECT_TRUE(fetch("http://updates.example.com/manifest.json", 1 << 20, &error).empty());
    EXPECT_EQ(error, "only https addresses are accepted");
}

TEST_F(UpdateNet, CancelAndStallEndTheTransfer)
{
    std::string error;
    int calls = 0;
    // Returning false from the progress callback cancels the transfer. /slow sends 64 bytes at
    // once and 64 more every 50 ms, so 256 are reached after about three further chunks. The
    // lambda captures nothing, as it must convert to a plain function pointer; the counter travels
    // through user.
    auto cancel_soon = [](void *user, uint64_t received, uint64_t) {
        ++*(int *)user;
        return received < 256;
    };
    // The limit of 2 MiB lies above the 1 MiB that /slow announces, so the size check can't be
    // what ends this transfer.
    EXPECT_TRUE(fetch(server->url("/slow"), 1 << 21, &error, 0, cancel_soon, &calls).empty());
    EXPECT_EQ(error, "cancelled");
    EXPECT_GT(calls, 0);

    // Shortens the stall limit to one second for this fetch. The variable belongs to the whole
    // process, so it is unset straight afterwards to keep it out of later tests.
    setenv("MAPLORN_TEST_UPDATER_STALL_S", "1", 1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(fetch(server->url("/stall"), 1 << 20, &error, 0).empty());
    unsetenv("MAPLORN_TEST_UPDATER_STALL_S");
    // /stall holds the connection open for 30 seconds after its headers, so ending within 10
    // proves that the client gave up and not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(error.find("(HTTP 200)"), std::string::npos) << error;
}

TEST(UpdateUrl, ResolvesReferencesAgainstTheManifest)
{
    struct resolve_case_t {
        const char *base;
        const char *reference;
        size_t size;
        const char *expected; // NULL: refused
    };
    const resolve_case_t cases[] = {
        {"https://h.example/u/manifest.json", "client.tar.zst", 768, "https://h.example/u/client.tar.zst"},
        {"https://h.example/u/manifest.json", "https://cdn.example/c.tar.zst", 768, "https://cdn.example/c.tar.zst"},
        {"https://h.example/u/manifest.json", "http://127.0.0.1/c.tar.zst", 768, "http://127.0.0.1/c.tar.zst"},
        {"https://h.example/u/manifest.json", "", 768, nullptr},
        {"manifest.json", "c.tar.zst", 768, nullptr},
        {"https://h.example/u/manifest.json", "c.tar.zst", 29, nullptr},
        {"https://h.example/u/manifest.json", "c.tar.zst", 30, "https://h.example/u/c.tar.zst"},
    };
    for (const resolve_case_t &c : cases) {
        char out[768];
        bool ok = updater_net_url_resolve(c.base, c.reference, out, c.size);
        EXPECT_EQ(ok, c.expected != nullptr) << c.reference << " in " << c.size;
        // out is never initialised here, so it is read only after a success that was also
        // expected.
        if (ok && c.expected) {
            EXPECT_STREQ(out, c.expected);
        }
    }
}

TEST(UpdateUnpack, HostileArchivesAreRefusedWhole)
{
    struct hostile_case_t {
        const char *what;
        std::string tar;
        const char *error;
    };
    // Puts a harmless entry before the one under test, so the refusal has to come from reading on
    // past a valid start.
    auto one = [](const std::string &name, char type = '0', const std::string &data = "x",
                  const std::string &prefix = "") {
        std::string tar;
        tar_entry_add(tar, "first.txt", '0', "fine");
        tar_entry_add(tar, name, type, data, 0644, prefix);
        tar_end(tar);
        return tar;
    };
    std::string bad_size, past_end, long_long_name;
    // The helper writes this text in place of the real length and computes the checksum
    // afterwards, so the header is consistent and only the "x" among the octal digits is wrong.
    tar_entry_add(bad_size, "a.txt", '0', "abc", 0644, "", "00000000x03");
    tar_end(bad_size);
    // Octal 77777 claims 32767 bytes of data, but only the 1024 zero bytes of the end marker
    // follow the header.
    tar_entry_add(past_end, "a.txt", '0', "", 0644, "", "00000077777");
    tar_end(past_end);
    // The data of an 'L' entry is the name of the entry after it. At 600 characters this name is
    // too long whatever the destination.
    tar_entry_add(long_long_name, "././@LongLink", 'L', std::string(600, 'n'));
    tar_entry_add(long_long_name, "n", '0', "x");
    tar_end(long_long_name);
    std::string long_path;
    // These 502 characters stay below 511 alone; the staging folder put in front takes the full
    // path over it.
    tar_entry_add(long_path, "././@LongLink", 'L', "a/" + std::string(500, 'p'));
    tar_entry_add(long_path, "n", '0', "x");
    tar_end(long_path);
    const hostile_case_t cases[] = {
        {"parent", one("../x"), "the archive contains an unsafe path"},
        {"parent inside", one("a/../../x"), "the archive contains an unsafe path"},
        {"parent at end", one("a/.."), "the archive contains an unsafe path"},
        {"absolute", one("/x"), "the archive contains an unsafe path"},
        {"backslash", one("a\\b"), "the archive contains an unsafe path"},
        {"drive", one("C:x"), "the archive contains an unsafe path"},
        {"prefix parent", one("x", '0', "x", ".."), "the archive contains an unsafe path"},
        {"worlds", one("worlds/w/level.json"), "the archive contains an unsafe path"},
        {"cache", one("./cache/servers/x"), "the archive contains an unsafe path"},
        {"screenshots", one("screenshots/", '5', ""), "the archive contains an unsafe path"},
        {"configuration", one("config.json"), "the archive contains an unsafe path"},
        {"top name of 64", one(std::string(64, 'a') + "/x"), "an archived path is too long"},
        {"full path over 511", long_path, "an archived path is too long"},
        {"long name of 600", long_long_name, "an archived path is too long"},
        {"size field", bad_size, "malformed archive entry"},
        {"data past the end", past_end, "archive entry runs past the end"},
    };
    for (const hostile_case_t &c : cases) {
        // A new folder for each case, so nothing one archive wrote can hide or cause the result of
        // the next.
        temp_dir_t tmp;
        EXPECT_EQ(unpack(c.tar, tmp.file("staging")), c.error) << c.what;
        // Both "../x" and "a/../../x", taken from staging, would land here, one level above it.
        EXPECT_FALSE(std::filesystem::exists(tmp.file("x"))) << c.what;
        EXPECT_FALSE(std::filesystem::exists(tmp.file("staging/worlds"))) << c.what;
    }
}

TEST(UpdateUnpack, SizesMustBeExactAndPlausible)
{
    std::string tar;
    tar_entry_add(tar, "a.txt", '0', "abc");
    tar_end(tar);
    temp_dir_t tmp;
    EXPECT_EQ(unpack(tar, tmp.file("s"), tar.size() + 1), "the download does not unpack (corrupt or truncated)");
    // One byte over 512 MiB. The separate message shows that the number itself is turned down, not
    // the result of unpacking.
    EXPECT_EQ(unpack(tar, tmp.file("s"), (512ull << 20) + 1), "the manifest's unpacked size is not plausible");
    std::string packed = zstd_of(tar);
    // Cuts the compressed bytes and calls the unpacker directly, because unpack() would compress a
    // whole tar again.
    packed.resize(packed.size() / 2);
    char error[160];
    EXPECT_FALSE(updater_archive_unpack(packed.data(), packed.size(), tar.size(), tmp.file("s").c_str(), error,
                                        sizeof error));
    EXPECT_STREQ(error, "the download does not unpack (corrupt or truncated)");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("s/a.txt")));
}

TEST(UpdateUnpack, WritesFilesFoldersLongNamesAndModes)
{
    // 167 characters, more than the 100 of a header's name field, so the name needs the 'L' entry
    // below.
    std::string long_name = "content/" + std::string(150, 'l') + "/deep.txt";
    std::string tar;
    tar_entry_add(tar, "./", '5', "");
    tar_entry_add(tar, "./content/", '5', "");
    // The name ends in a NUL, which must not become part of the path. It replaces the "ignored" of
    // the following header.
    tar_entry_add(tar, "././@LongLink", 'L', long_name + std::string(1, '\0'));
    tar_entry_add(tar, "ignored", '0', "deep");
    tar_entry_add(tar, "maplorn", '0', "#!/bin/sh\n", 0755);
    // Two dots inside a name are no parent step and must be kept, while the "." segment drops out:
    // the file lands in a..b/c.txt.
    tar_entry_add(tar, "a..b/./c.txt", '0', "dots");
    tar_entry_add(tar, "c.txt", '0', "prefixed", 0644, "content/sub");
    // Links are skipped, not refused: the archive still unpacks, and plain.txt after it is still
    // written.
    tar_entry_add(tar, "content/link", '2', "");
    tar_entry_add(tar, "plain.txt", '0', "plain", 0644);
    tar_end(tar);
    temp_dir_t tmp;
    std::string staging = tmp.file("staging");
    ASSERT_EQ(unpack(tar, staging), "ok");
    EXPECT_EQ(test_read_file(staging + "/" + long_name), "deep");
    EXPECT_FALSE(std::filesystem::exists(staging + "/ignored"));
    EXPECT_EQ(test_read_file(staging + "/a..b/c.txt"), "dots");
    EXPECT_EQ(test_read_file(staging + "/content/sub/c.txt"), "prefixed");
    EXPECT_FALSE(std::filesystem::exists(staging + "/content/link"));
    EXPECT_FALSE(is_link(staging + "/content/link"));
    EXPECT_EQ(access((staging + "/maplorn").c_str(), X_OK), 0);
    struct stat st;
    ASSERT_EQ(stat((staging + "/plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(UpdateUnpack, RealTarWithLongNamesUnpacks)
{
    temp_dir_t tmp;
    std::string long_dir = std::string(120, 'd');
    std::filesystem::create_directories(tmp.file("build/content/" + long_dir));
    tmp.write("build/content/" + long_dir + "/f.txt", "long");
    tmp.write("build/maplorn", "#!/bin/sh\n");
    std::filesystem::permissions(tmp.file("build/maplorn"), std::filesystem::perms(0755));
    // The file's path has 136 characters, so the GNU format stores it in an 'L' entry. Archiving
    // "." makes each name start with "./", which the unpacker has to accept.
    std::string command = "cd '" + tmp.path() + "/build' && tar --format=gnu -cf '" + tmp.path() + "/b.tar' .";
    ASSERT_EQ(system(command.c_str()), 0);
    std::string tar = test_read_file(tmp.file("b.tar"));
    ASSERT_EQ(unpack(tar, tmp.file("staging")), "ok");
    EXPECT_EQ(test_read_file(tmp.file("staging/content/" + long_dir + "/f.txt")), "long");
    EXPECT_EQ(access(tmp.file("staging/maplorn").c_str(), X_OK), 0);
}

class UpdateSwap : public testing::Test {
protected:
    temp_dir_t install;
    void SetUp() override
    {
        // Covers each kind of entry: maplorn and content exist on both sides, extra.txt is only
        // staged, worlds belongs to the player, and notes.old looks like a backup but isn't one.
        install.write("maplorn", "old program");
        install.write("content/old.txt", "old content");
        install.write("worlds/w/level.json", "{}");
        install.write("notes.old", "the player's own");
        install.write("cache/update/staging/maplorn", "new program");
        install.write("cache/update/staging/content/new.txt", "new content");
        install.write("cache/update/staging/extra.txt", "new file");
    }
    // The replacement rename stays set after a test ends, so it is reset here even when the test
    // failed.
    void TearDown() override { updater_swap_rename_set(nullptr); }
};

TEST_F(UpdateSwap, MovesEverythingKeepsBackupsAndCleansOnlyThoseLater)
{
    // updater_swap_apply takes no path and works relative to the current folder, so the test must
    // stand in the install.
    cwd_guard_t cwd(install.path());
    ASSERT_TRUE(updater_swap_apply());
    EXPECT_EQ(test_read_file("maplorn"), "new program");
    EXPECT_EQ(test_read_file("content/new.txt"), "new content");
    EXPECT_EQ(test_read_file("extra.txt"), "new file");
    EXPECT_EQ(test_read_file("maplorn.old"), "old program");
    EXPECT_EQ(test_read_file("content.old/old.txt"), "old content");
    // Nothing was in the way of this file, so there was nothing to back up.
    EXPECT_FALSE(std::filesystem::exists("extra.txt.old"));

    // A link among the backups is removed itself; its target stays.
    std::filesystem::create_directories("elsewhere");
    install.write("elsewhere/keep.txt", "keep");
    // Swaps the real backup for a link of the same name, so the clean-up meets a recorded name
    // that is no longer the folder it was.
    std::filesystem::remove_all("content.old");
    std::filesystem::create_directory_symlink(install.file("elsewhere"), "content.old");
    // Written after the swap, so it isn't in the record. Clean-up must go by the record and not by
    // the ".old" ending.
    install.write("unrecorded.old", "not ours");
    updater_leftovers_clean();
    EXPECT_FALSE(std::filesystem::exists("maplorn.old"));
    EXPECT_FALSE(is_link("content.old"));
    EXPECT_EQ(test_read_file("elsewhere/keep.txt"), "keep");
    EXPECT_EQ(test_read_file("notes.old"), "the player's own");
    EXPECT_EQ(test_read_file("unrecorded.old"), "not ours");
    EXPECT_EQ(test_read_file("worlds/w/level.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(UPDATER_BACKUPS_FILE));
}

TEST_F(UpdateSwap, AFailedMoveRestoresEveryEntryMovedBefore)
{
    cwd_guard_t cwd(install.path());
    // Folders go first: "content" moves, then the program's move into place fails.
    updater_swap_rename_set([](const char *from, const char *to) {
        // Matches only the move out of staging. The renames that put things back start from other
        // paths and so still work.
        if (!strcmp(from, UPDATER_STAGING_DIR "/maplorn"))
            return false;
        return rename(from, to) == 0;
    });
    EXPECT_FALSE(updater_swap_apply());
    EXPECT_EQ(test_read_file("maplorn"), "old program");
    EXPECT_EQ(test_read_file("content/old.txt"), "old content");
    EXPECT_FALSE(std::filesystem::exists("content/new.txt"));
    EXPECT_FALSE(std::filesystem::exists("maplorn.old"));
    EXPECT_FALSE(std::filesystem::exists("content.old"));
    EXPECT_FALSE(std::filesystem::exists("extra.txt"));
    // Roll-back works in both directions: the old folder returns to its place and the new one to
    // staging.
    EXPECT_EQ(test_read_file("cache/update/staging/content/new.txt"), "new content");
    EXPECT_FALSE(std::filesystem::exists(UPDATER_BACKUPS_FILE));
}

TEST_F(UpdateSwap, TooManyTopLevelEntriesMoveNothing)
{
    cwd_guard_t cwd(install.path());
    // With the maplorn, content and extra.txt of SetUp this makes 33 top-level entries.
    for (int i = 0; i < 30; i++)
        install.write("cache/update/staging/f" + std::to_string(i), "x");
    EXPECT_FALSE(updater_swap_apply());
    EXPECT_EQ(test_read_file("maplorn"), "old program");
    EXPECT_FALSE(std::filesystem::exists("f0"));
    char error[160];
    // The swap reports only false; the staging check gives the reason for the same folder.
    EXPECT_FALSE(updater_staging_check(UPDATER_STAGING_DIR, error, sizeof error));
    EXPECT_STREQ(error, "the build has too many top-level entries");
}
