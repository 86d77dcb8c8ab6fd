// Tests of the file layer: whole files, streams, handles, directories and the
// standard-input reader (each stdin scenario runs in a child process of its own,
// since the reader starts once per process).
#include "engine/files.h"

#include "engine/platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks the engine's file calls against a real file system. Most tests build a small tree under a
// temp_dir_t, make the calls, then judge the outcome by independent means such as test_read_file,
// stat or lstat. The helpers here record walks, read mode bits, scan open descriptors and sort
// name lists. The standard-input tests pass a body to _run_child, put a pipe or terminal on
// descriptor 0 inside the child, and return a small number that the parent compares. Order matters
// there: a first read starts the reader, and the ring tests wait for it to fall asleep before they
// take a byte.
struct _walk_log_t {
    std::vector<std::string> full;
    std::vector<std::string> rel;
    // Number of recorded entries at which the walk is told to stop; the default SIZE_MAX is a
    // count no test reaches, so the walk runs to its end.
    size_t stop_after = SIZE_MAX;
};

// Walk callback: user carries the _walk_log_t. The entry is stored before the count is compared,
// so with stop_after 1 the first entry is logged and 1 < 1 then returns false, which ends the
// walk.
bool _walk_record(const char *full, const char *rel, void *user)
{
    _walk_log_t *log = (_walk_log_t *)user;
    log->full.push_back(full);
    log->rel.push_back(rel);
    return log->rel.size() < log->stop_after;
}

// Permission bits of path, or 0 when stat fails. The mask drops the file type, so a regular file's
// 0100750 comes back as 0750.
mode_t _mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// True when every descriptor this process holds on path is close-on-exec.
bool _fds_on_path_cloexec(const std::string &path, int *found)
{
    *found = 0;
    // On Linux this folder holds one entry per open descriptor, named by its number and linking to
    // the opened path. The scan therefore has to run while the stream or handle under test is
    // still open.
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return false;
    bool ok = true;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.')
            continue;
        char target[1024];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate what it writes, so one byte of target is held back for the
        // NUL stored below.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // The comparison is on the exact text, so path has to be spelled the way the kernel
        // reports it. With no match the result stays true and found stays 0, which is why callers
        // also check that found is 1.
        if (path != target)
            continue;
        (*found)++;
        // The entry's name is the descriptor number itself. A failing fcntl counts as not
        // close-on-exec.
        int flags = fcntl(atoi(e->d_name), F_GETFD);
        if (flags < 0 || !(flags & FD_CLOEXEC))
            ok = false;
    }
    closedir(d);
    return ok;
}

// Copies the first n slots into a sorted vector, so that tests can compare sets of names without
// depending on the order in which the directory returns them. Each of the n slots must hold a
// terminated string.
std::vector<std::string> _names(char (*slots)[FILE_NAME_SLOT], uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back(slots[i]);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(FileReadAlloc, ReturnsBytesWithTerminatorAndSize)
{
    temp_dir_t dir;
    // The NUL in the middle shows that the size comes from the file and not from a string length,
    // which would stop at 1 instead of 5. The array has no terminator of its own.
    const char data[] = {'a', '\0', 'b', '\n', 'c'};
    ASSERT_TRUE(file_write(dir.file("f.bin").c_str(), data, sizeof(data)));
    // 99 is a marker: a call that left size alone would be noticed.
    size_t size = 99;
    char *buf = file_read_alloc(dir.file("f.bin").c_str(), &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, sizeof(data));
    EXPECT_EQ(memcmp(buf, data, sizeof(data)), 0);
    // The extra terminator sits at index 5, just past the counted bytes, so text files can be used
    // as C strings without copying.
    EXPECT_EQ(buf[sizeof(data)], '\0');
    // The caller owns the buffer and releases it with mem_free.
    mem_free(buf);
}

TEST(FileReadAlloc, EmptyFileGivesOneNulByte)
{
    temp_dir_t dir;
    // A null pointer is accepted as data when the length is 0, and the file is still created.
    ASSERT_TRUE(file_write(dir.file("empty").c_str(), nullptr, 0));
    size_t size = 99;
    char *buf = file_read_alloc(dir.file("empty").c_str(), &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf[0], '\0');
    mem_free(buf);
}

TEST(FileReadAlloc, MissingFileDirectoryAndNullGiveNull)
{
    temp_dir_t dir;
    size_t size = 99;
    EXPECT_EQ(file_read_alloc(dir.file("missing").c_str(), &size), nullptr);
    // The size is reset on failure too, so a caller that looks only at the size sees nothing to
    // read.
    EXPECT_EQ(size, 0u);
    // A directory is refused, and the size argument may be null.
    EXPECT_EQ(file_read_alloc(dir.path().c_str(), nullptr), nullptr);
    EXPECT_EQ(file_read_alloc(nullptr, &size), nullptr);
}

TEST(FileWrite, TruncatesAnExistingFile)
{
    temp_dir_t dir;
    std::string p = dir.file("f.txt");
    ASSERT_TRUE(file_write(p.c_str(), "a long first text", 17));
    // Without truncation the 5 new bytes would lie over the 17 old ones and leave "shortg first
    // text".
    ASSERT_TRUE(file_write(p.c_str(), "short", 5));
    EXPECT_EQ(test_read_file(p), "short");
    ASSERT_TRUE(file_write(p.c_str(), "", 0));
    EXPECT_EQ(test_read_file(p), "");
}

TEST(FileWrite, FailsWhenTheFolderIsMissing)
{
    temp_dir_t dir;
    // file_write does not create parent folders; a caller has to make them first.
    EXPECT_FALSE(file_write(dir.file("no/such/f.txt").c_str(), "x", 1));
    EXPECT_FALSE(file_write(nullptr, "x", 1));
}

TEST(FilePathJoin, NullPartsCountAsEmpty)
{
    // The separator is put in even when a part is empty, so two null parts still give "/" and not
    // an empty string.
    struct {
        const char *a, *b, *want;
    } cases[] = {
        {"a", "b", "a/b"},
        {"dir/sub", "f.json", "dir/sub/f.json"},
        {nullptr, "b", "/b"},
        {"a", nullptr, "a/"},
        {nullptr, nullptr, "/"},
    };
    for (const auto &c : cases) {
        char *s = file_path_join_alloc(c.a, c.b);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want);
        mem_free(s);
    }
}

TEST(FileRename, ReplacesAnExistingTarget)
{
    temp_dir_t dir;
    dir.write("from", "new");
    dir.write("to", "old");
    ASSERT_TRUE(file_rename(dir.file("from").c_str(), dir.file("to").c_str()));
    EXPECT_EQ(test_read_file(dir.file("to")), "new");
    EXPECT_FALSE(file_exists(dir.file("from").c_str()));
}

// Deleting the target before renaming would lose it when the rename fails.
TEST(FileRename, FailedRenameKeepsTheTarget)
{
    temp_dir_t dir;
    dir.write("to", "old");
    EXPECT_FALSE(file_rename(dir.file("missing").c_str(), dir.file("to").c_str()));
    EXPECT_EQ(test_read_file(dir.file("to")), "old");
    EXPECT_FALSE(file_rename(nullptr, dir.file("to").c_str()));
    // Here the existing file is the source and the destination is null; the read below shows that
    // it was not moved or removed.
    EXPECT_FALSE(file_rename(dir.file("to").c_str(), nullptr));
    EXPECT_EQ(test_read_file(dir.file("to")), "old");
}

TEST(FileExists, FilesAndDirectoriesExist)
{
    temp_dir_t dir;
    dir.write("f", "x");
    EXPECT_TRUE(file_exists(dir.file("f").c_str()));
    EXPECT_TRUE(file_exists(dir.path().c_str()));
    EXPECT_FALSE(file_exists(dir.file("missing").c_str()));
    EXPECT_FALSE(file_exists(nullptr));
}

TEST(FileExecutable, SetAddsExecuteBitsAndCheckSeesThem)
{
    temp_dir_t dir;
    std::string p = dir.file("tool");
    dir.write("tool", "#!/bin/sh\n");
    // chmod sets the starting bits whatever the umask is. From 0640 the owner and group can read,
    // so each gains execute and the result is 0750; others cannot read and gain nothing.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    EXPECT_FALSE(file_executable_check(p.c_str()));
    ASSERT_TRUE(file_executable_set(p.c_str()));
    // Execute is added where reading was allowed, nowhere else.
    EXPECT_EQ(_mode_of(p), 0750u);
    EXPECT_TRUE(file_executable_check(p.c_str()));
}

TEST(FileExecutable, MissingPathsAndDirectoriesAreNotExecutable)
{
    temp_dir_t dir;
    EXPECT_FALSE(file_executable_check(dir.file("missing").c_str()));
    EXPECT_FALSE(file_executable_set(dir.file("missing").c_str()));
    // Directories normally carry execute bits as search permission, so testing the bits alone
    // would wrongly accept this one.
    EXPECT_FALSE(file_executable_check(dir.path().c_str()));
    EXPECT_FALSE(file_executable_check(nullptr));
    EXPECT_FALSE(file_executable_set(nullptr));
}

TEST(FilePathSize, SumsEveryFileBelowADirectory)
{
    temp_dir_t dir;
    dir.write("a/one", "12345");
    dir.write("a/b/two", "123");
    dir.write("a/b/c/three", "1");
    dir.write("a/b/empty", "");
    // 5 + 3 + 1 + 0 bytes give 9: the sizes of the directory entries themselves are not part of
    // the sum. A missing path also gives 0, so the result cannot tell it from an empty file.
    EXPECT_EQ(file_path_size_get(dir.file("a").c_str()), 9u);
    EXPECT_EQ(file_path_size_get(dir.file("a/one").c_str()), 5u);
    EXPECT_EQ(file_path_size_get(dir.file("missing").c_str()), 0u);
    EXPECT_EQ(file_path_size_get(nullptr), 0u);
}

TEST(FileStream, PositionalWritesAndReads)
{
    temp_dir_t dir;
    std::string p = dir.file("s.bin");
    FILE *f = file_open(p.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // Writing the tail first leaves a gap at bytes 4 to 9, which shows that the offset is honoured
    // and does not depend on what was written before.
    ASSERT_TRUE(file_write_at(f, 10, "tail", 4));
    ASSERT_TRUE(file_write_at(f, 0, "head", 4));
    // Offset 10 plus 4 bytes gives 14. The later read at 12 therefore finds just two of its four
    // bytes and has to fail.
    EXPECT_EQ(file_size_get(f), 14);
    // The fifth byte stays zero and terminates each four-byte read for the string comparisons.
    char buf[5] = {};
    ASSERT_TRUE(file_read_at(f, 10, buf, 4));
    EXPECT_STREQ(buf, "tail");
    ASSERT_TRUE(file_read_at(f, 0, buf, 4));
    EXPECT_STREQ(buf, "head");
    // Only a complete read counts.
    EXPECT_FALSE(file_read_at(f, 12, buf, 4));
    EXPECT_TRUE(file_flush(f));
    int found = 0;
    EXPECT_TRUE(_fds_on_path_cloexec(p, &found));
    EXPECT_EQ(found, 1);
    file_close(f);
    EXPECT_EQ(file_path_size_get(p.c_str()), 14u);
}

TEST(FileStream, NullStreamsFail)
{
    char buf[4];
    EXPECT_FALSE(file_read_at(nullptr, 0, buf, 4));
    EXPECT_FALSE(file_write_at(nullptr, 0, buf, 4));
    // 0 is a valid size for an empty file, so failure is reported as -1.
    EXPECT_EQ(file_size_get(nullptr), -1);
    EXPECT_FALSE(file_flush(nullptr));
    // Closing null must be accepted, because the link tests below close whatever the open returned
    // without checking it.
    file_close(nullptr);
    temp_dir_t dir;
    EXPECT_EQ(file_open(dir.file("missing").c_str(), "rb"), nullptr);
}

TEST(FileHandle, OpenModes)
{
    temp_dir_t dir;
    std::string p = dir.file("h.bin");
    // Modes 1 and read-only need the file to exist.
    EXPECT_EQ(file_handle_open(p.c_str(), FILE_HANDLE_READ_WRITE), nullptr);
    // These two refusals must come before the open-always call, which creates the file and would
    // make both opens succeed.
    EXPECT_EQ(file_handle_open(p.c_str(), FILE_HANDLE_READ), nullptr);
    file_handle_t *h = file_handle_open(p.c_str(), FILE_HANDLE_OPEN_ALWAYS);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(file_handle_write_at(h, 0, "abcdef", 6));
    file_handle_close(h);

    // Open-always keeps what is there.
    h = file_handle_open(p.c_str(), FILE_HANDLE_OPEN_ALWAYS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_handle_size_get(h), 6u);
    file_handle_close(h);

    // Read-only refuses writes.
    h = file_handle_open(p.c_str(), 7);
    ASSERT_NE(h, nullptr);
    // The refused write must not change anything either: the read after it still finds all six
    // letters.
    EXPECT_FALSE(file_handle_write_at(h, 0, "x", 1));
    char buf[7] = {};
    EXPECT_TRUE(file_handle_read_at(h, 0, buf, 6));
    EXPECT_STREQ(buf, "abcdef");
    file_handle_close(h);

    h = file_handle_open(p.c_str(), FILE_HANDLE_READ_WRITE);
    ASSERT_NE(h, nullptr);
    // Offset 2 covers "cd", so abcdef becomes abXYef and keeps its length.
    EXPECT_TRUE(file_handle_write_at(h, 2, "XY", 2));
    file_handle_close(h);
    EXPECT_EQ(test_read_file(p), "abXYef");

    // Create-always empties it.
    h = file_handle_open(p.c_str(), FILE_HANDLE_CREATE_ALWAYS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_handle_size_get(h), 0u);
    int found = 0;
    // The descriptor scan comes before the close, since a closed handle has no entry left to find.
    EXPECT_TRUE(_fds_on_path_cloexec(p, &found));
    EXPECT_EQ(found, 1);
    file_handle_close(h);
}

TEST(FileHandle, ReadPastTheEndFails)
{
    temp_dir_t dir;
    dir.write("h.bin", "0123456789");
    file_handle_t *h = file_handle_open(dir.file("h.bin").c_str(), FILE_HANDLE_READ);
    ASSERT_NE(h, nullptr);
    char buf[8];
    // The file has 10 bytes, so 6 + 4 ends exactly at the end and passes, while 8 + 4 would need
    // 12. At offset 10 not even one byte is left.
    EXPECT_TRUE(file_handle_read_at(h, 6, buf, 4));
    EXPECT_EQ(memcmp(buf, "6789", 4), 0);
    EXPECT_FALSE(file_handle_read_at(h, 8, buf, 4));
    EXPECT_FALSE(file_handle_read_at(h, 10, buf, 1));
    EXPECT_FALSE(file_handle_read_at(h, 0, nullptr, 1));
    // A null buffer is a failure as soon as one byte is wanted, but a read of zero bytes succeeds.
    EXPECT_TRUE(file_handle_read_at(h, 0, nullptr, 0));
    EXPECT_TRUE(file_handle_sync(h));
    file_handle_close(h);
}

TEST(FileHandle, NullHandlesFail)
{
    char buf[4];
    EXPECT_EQ(file_handle_open(nullptr, FILE_HANDLE_OPEN_ALWAYS), nullptr);
    EXPECT_FALSE(file_handle_read_at(nullptr, 0, buf, 4));
    EXPECT_FALSE(file_handle_write_at(nullptr, 0, buf, 4));
    // The size is unsigned and 0 is valid, so the largest value stands for failure.
    EXPECT_EQ(file_handle_size_get(nullptr), UINT64_MAX);
    EXPECT_FALSE(file_handle_sync(nullptr));
    file_handle_close(nullptr);
}

// Several threads writing and reading one handle at their own offsets must not
// disturb each other: no shared position moves.
TEST(FileHandle, ThreadsShareOneHandleAtDifferentOffsets)
{
    temp_dir_t dir;
    std::string p = dir.file("shared.bin");
    file_handle_t *h = file_handle_open(p.c_str(), FILE_HANDLE_CREATE_ALWAYS);
    ASSERT_NE(h, nullptr);
    const int threads = 4, blocks = 64, block = 512;
    std::vector<std::thread> pool;
    // Each thread counts its failures in its own element, so no lock is needed. The vector has its
    // full length before the first thread starts and does not move while they run.
    std::vector<int> bad(threads, 0);
    for (int t = 0; t < threads; t++) {
        // t is copied because the loop changes it while the thread runs. The rest is captured by
        // reference and stays alive until the joins below.
        pool.emplace_back([&, t] {
            std::vector<char> mine(block, (char)('A' + t)), back(block);
            for (int b = 0; b < blocks; b++) {
                // The threads' blocks are interleaved: block 1 of thread 2 lands at (1 * 4 + 2) *
                // 512 = 3072. Neighbouring blocks thus belong to different threads, which makes a
                // misplaced write likely to hit foreign data.
                uint64_t off = (uint64_t)(b * threads + t) * block;
                if (!file_handle_write_at(h, off, mine.data(), block) ||
                    !file_handle_read_at(h, off, back.data(), block) || back != mine)
                    bad[t]++;
            }
        });
    }
    // All threads must have ended before the counters are read and the handle is closed.
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    EXPECT_TRUE(file_handle_sync(h));
    EXPECT_EQ(file_handle_size_get(h), (uint64_t)threads * blocks * block);
    file_handle_close(h);
    std::string all = test_read_file(p);
    ASSERT_EQ(all.size(), (size_t)threads * blocks * block);
    // Reverses the offset formula: the block at 3072 has index 6, and 6 % 4 = 2 means it must
    // start with 'C'.
    for (size_t i = 0; i < all.size(); i += block)
        ASSERT_EQ(all[i], (char)('A' + (i / block) % threads)) << "block at " << i;
}

TEST(FileDirCreate, CreatesEveryLevelAndAcceptsExisting)
{
    temp_dir_t dir;
    // The trailing slash must not count as a further, nameless level.
    std::string p = dir.file("a/b/c/");
    ASSERT_TRUE(file_dir_recursive_create(p.c_str()));
    struct stat st;
    for (const char *rel : {"a", "a/b", "a/b/c"}) {
        ASSERT_EQ(stat(dir.file(rel).c_str(), &st), 0) << rel;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    }
    EXPECT_TRUE(file_dir_recursive_create(p.c_str()));
    EXPECT_TRUE(file_dir_recursive_create(dir.file("a/b/c").c_str()));
}

TEST(FileDirCreate, RefusesLongPathsAndFilesInTheWay)
{
    temp_dir_t dir;
    dir.write("file", "x");
    EXPECT_FALSE(file_dir_recursive_create(dir.file("file/sub").c_str()));
    // An existing path is accepted just when it is a directory; a regular file at the final name
    // is a failure too.
    EXPECT_FALSE(file_dir_recursive_create(dir.file("file").c_str()));
    std::string longp = dir.path() + "/" + std::string(600, 'x');
    EXPECT_FALSE(file_dir_recursive_create(longp.c_str()));
    EXPECT_FALSE(file_dir_recursive_create(nullptr));
}

TEST(FileDirRemove, RemovesATreeAndASingleFile)
{
    temp_dir_t dir;
    dir.write("t/a/one", "1");
    dir.write("t/a/b/two", "2");
    dir.write("t/three", "3");
    // dir.write would leave a file in the folder, so the empty one is made directly. It checks
    // that the removal also takes folders that hold nothing.
    ASSERT_TRUE(file_dir_recursive_create(dir.file("t/empty").c_str()));
    EXPECT_TRUE(file_dir_remove(dir.file("t/three").c_str()));
    EXPECT_FALSE(file_exists(dir.file("t/three").c_str()));
    EXPECT_TRUE(file_dir_remove(dir.file("t").c_str()));
    EXPECT_FALSE(file_exists(dir.file("t").c_str()));
    // The tree is already gone, and removing a missing path is reported as a failure, not as
    // success.
    EXPECT_FALSE(file_dir_remove(dir.file("t").c_str()));
    EXPECT_FALSE(file_dir_remove(""));
    EXPECT_FALSE(file_dir_remove(nullptr));
}

// A link inside the tree, or the removed path itself being a link, must never
// take the link's target with it.
TEST(FileDirRemove, NeverFollowsSymbolicLinks)
{
    temp_dir_t dir;
    dir.write("keep/precious", "data");
    dir.write("t/file", "x");
    ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("t/link_dir").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("keep/precious").c_str(), dir.file("t/link_file").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("root_link").c_str()), 0);

    EXPECT_TRUE(file_dir_remove(dir.file("t").c_str()));
    EXPECT_FALSE(file_exists(dir.file("t").c_str()));
    EXPECT_TRUE(file_dir_remove(dir.file("root_link").c_str()));
    struct stat st;
    // lstat looks at the link entry itself, so its failure shows that the link is gone. The target
    // is checked separately below.
    EXPECT_NE(lstat(dir.file("root_link").c_str(), &st), 0);
    EXPECT_EQ(test_read_file(dir.file("keep/precious")), "data");
}

// Below a root, a link on the way is never gone through: the removal and the
// size stop there, and a link at the end is removed itself and counts nothing.
TEST(FileBelowRoot, NoLinkBelowTheRootIsFollowed)
{
    temp_dir_t dir;
    dir.write("keep/lod/precious", "data");
    dir.write("root/real/lod/a", "12345");
    dir.write("root/real/lod/sub/b", "678");
    ASSERT_EQ(symlink(dir.file("keep/lod/precious").c_str(), dir.file("root/real/lod/to_file").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("root/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("keep/lod").c_str(), dir.file("root/lod_link").c_str()), 0);
    std::string root = dir.file("root");

    // 5 + 3 bytes give 8. Following to_file would add the 4 bytes of "data" and give 12.
    EXPECT_EQ(file_path_size_below(root.c_str(), "real/lod"), 8u);
    EXPECT_EQ(file_path_size_below(root.c_str(), "real"), 8u);
    // Through a link, or with "." or ".." parts: refused, nothing measured.
    for (const char *relative : {"link/lod", "link/lod/precious", "real/../link/lod", "./real", "", "real/lod/"}) {
        // Both calls have to refuse the same paths. "./real" names a folder that exists, and the
        // empty and slash-ended paths have an empty part; they are refused for their form, not
        // because nothing is there.
        EXPECT_EQ(file_path_size_below(root.c_str(), relative), 0u) << relative;
        EXPECT_FALSE(file_dir_remove_below(root.c_str(), relative)) << relative;
    }
    // Checked before the removals that should succeed, so a loss here can be blamed on one of the
    // refused paths.
    EXPECT_EQ(test_read_file(dir.file("keep/lod/precious")), "data");
    // A link at the end counts nothing and goes as a link.
    EXPECT_EQ(file_path_size_below(root.c_str(), "lod_link"), 0u);
    EXPECT_TRUE(file_dir_remove_below(root.c_str(), "lod_link"));
    // The folder still contains to_file, so this also removes a link met inside the tree, and its
    // target must survive.
    EXPECT_TRUE(file_dir_remove_below(root.c_str(), "real/lod"));
    EXPECT_FALSE(file_exists(dir.file("root/real/lod").c_str()));
    // The same link was refused as a middle part above; as the last part it is an entry of the
    // root and may be removed.
    EXPECT_TRUE(file_dir_remove_below(root.c_str(), "link"));
    struct stat st;
    EXPECT_NE(lstat(dir.file("root/link").c_str(), &st), 0);
    EXPECT_NE(lstat(dir.file("root/lod_link").c_str(), &st), 0);
    EXPECT_EQ(test_read_file(dir.file("keep/lod/precious")), "data");
    EXPECT_FALSE(file_dir_remove_below(root.c_str(), "missing"));
    EXPECT_FALSE(file_dir_remove_below(nullptr, "real"));
}

TEST(FileDirList, NoFollowListingLeavesLinksOut)
{
    temp_dir_t dir;
    ASSERT_TRUE(file_dir_recursive_create(dir.file("d/b").c_str()));
    ASSERT_TRUE(file_dir_recursive_create(dir.file("d/a").c_str()));
    ASSERT_TRUE(file_dir_recursive_create(dir.file("elsewhere").c_str()));
    dir.write("d/file", "x");
    // The link points at a directory, so a check that follows links would list c_link as well.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("d/c_link").c_str()), 0);
    char names[8][FILE_NAME_SLOT];
    uint32_t n = file_dir_subdirs_list_nofollow(dir.file("d").c_str(), names, 8);
    EXPECT_EQ(_names(names, n), (std::vector<std::string>{"a", "b"}));
    // With room for one name the list holds "a" although "b" was created first: the lowest name is
    // kept, not the first one found.
    EXPECT_EQ(file_dir_subdirs_list_nofollow(dir.file("d").c_str(), names, 1), 1u);
    EXPECT_STREQ(names[0], "a");
}

// Every open that may write refuses a link at the path, so a link planted in a
// data folder never redirects a write into its target.
TEST(FileWrites, NeverFollowASymbolicLinkAtThePath)
{
    temp_dir_t dir;
    dir.write("victim", "precious");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), link.c_str()), 0);
    struct {
        const char *what;
        // Returns true when the write got through, so the loop below expects false from every
        // case.
        std::function<bool()> write;
    } cases[] = {
        {"file_write", [&] { return file_write(link.c_str(), "x", 1); }},
        {"file_write_sync", [&] { return file_write_sync(link.c_str(), "x", 1); }},
        {"file_open a", [&] {
             // Append mode does not harm the target by opening alone, so this case also tries to
             // put text into it.
             FILE *f = file_open(link.c_str(), "a");
             bool ok = f && fputs("x", f) >= 0;
             file_close(f);
             return ok;
         }},
        {"file_open w", [&] {
             // Getting a stream at all counts as failure here, since "w" empties the file it opens
             // before a byte is written.
             FILE *f = file_open(link.c_str(), "w");
             file_close(f);
             return f != nullptr;
         }},
        {"file_open r+", [&] {
             FILE *f = file_open(link.c_str(), "r+");
             file_close(f);
             return f != nullptr;
         }},
        {"handle read-write", [&] {
             file_handle_t *h = file_handle_open(link.c_str(), FILE_HANDLE_READ_WRITE);
             bool ok = h && file_handle_write_at(h, 0, "x", 1);
             file_handle_close(h);
             return ok;
         }},
        {"handle open-always", [&] {
             file_handle_t *h = file_handle_open(link.c_str(), FILE_HANDLE_OPEN_ALWAYS);
             file_handle_close(h);
             return h != nullptr;
         }},
        {"handle create-always", [&] {
             file_handle_t *h = file_handle_open(link.c_str(), FILE_HANDLE_CREATE_ALWAYS);
             file_handle_close(h);
             return h != nullptr;
         }},
        {"lock", [&] {
             file_handle_t *h = nullptr;
             int rc = file_lock_open(link.c_str(), true, &h);
             // The write is tried after the lock is reported as taken, so h is not used while it
             // is still null.
             bool ok = rc == FILE_LOCK_TAKEN && file_handle_write_at(h, 0, "x", 1);
             file_handle_close(h);
             return ok;
         }},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(c.write()) << c.what;
        // A false result is not enough, because the target could have been emptied on the way. The
        // link must also still be a link: these calls refuse it and do not replace it.
        EXPECT_EQ(test_read_file(dir.file("victim")), "precious") << c.what;
        EXPECT_TRUE(file_link_check(link.c_str())) << c.what;
    }
    // Reading through a link is unchanged.
    FILE *f = file_open(link.c_str(), "r");
    EXPECT_NE(f, nullptr);
    file_close(f);
    EXPECT_FALSE(file_link_check(dir.file("victim").c_str()));
    EXPECT_FALSE(file_link_check(dir.file("absent").c_str()));
}

// A new file removes what a stale one left: a regular file, or a link itself
// (its target untouched); anything else stays and the write fails.
TEST(FileWrites, NewFileReplacesAStaleFileOrLinkButNeverItsTarget)
{
    temp_dir_t dir;
    dir.write("victim", "precious");
    const std::string tmp = dir.file("data.json.tmp");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), tmp.c_str()), 0);
    ASSERT_TRUE(file_write_new_sync(tmp.c_str(), "new", 3));
    EXPECT_FALSE(file_link_check(tmp.c_str()));
    EXPECT_EQ(test_read_file(tmp), "new");
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");

    // A stale regular file is replaced by a fresh one.
    ASSERT_TRUE(file_write_new_sync(tmp.c_str(), "again", 5));
    EXPECT_EQ(test_read_file(tmp), "again");

    // A dangling link goes too, and nothing appears where it pointed.
    ASSERT_EQ(unlink(tmp.c_str()), 0);
    // The name was freed first because symlink fails on an existing one. This link points to a
    // file that does not exist, so an open that followed it would create that file.
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), tmp.c_str()), 0);
    file_handle_t *h = file_handle_open(tmp.c_str(), FILE_HANDLE_CREATE_NEW);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(file_handle_write_at(h, 0, "h", 1));
    file_handle_close(h);
    EXPECT_EQ(test_read_file(tmp), "h");
    EXPECT_FALSE(file_exists(dir.file("nowhere").c_str()));

    // A directory in the way is left as it is.
    dir.write("dir.tmp/keep", "x");
    EXPECT_FALSE(file_write_new_sync(dir.file("dir.tmp").c_str(), "y", 1));
    // The handle mode obeys the same rule as the whole-file write: it does not clear a directory
    // out of the way, and the file inside must still be there.
    EXPECT_EQ(file_handle_open(dir.file("dir.tmp").c_str(), FILE_HANDLE_CREATE_NEW), nullptr);
    EXPECT_EQ(test_read_file(dir.file("dir.tmp/keep")), "x");
}

TEST(FileDirWalk, VisitsNamesInByteOrderAndEntersSubdirectoriesInPlace)
{
    temp_dir_t dir;
    for (const char *rel : {"b.json", "A.json", "a.json", "a_dir/y/z.json", "a_dir/x.json", "B/q.json"})
        dir.write(std::string("root/") + rel, "{}");
    _walk_log_t log;
    ASSERT_TRUE(file_dir_walk(dir.file("root").c_str(), _walk_record, &log));
    // Order is by byte value: 'A' and 'B' come before 'a', and "a.json" before "a_dir" because '.'
    // is lower than '_'. Directories are not reported themselves; their files appear at the place
    // where the directory name sorts.
    std::vector<std::string> want = {"A.json", "B/q.json", "a.json", "a_dir/x.json", "a_dir/y/z.json", "b.json"};
    EXPECT_EQ(log.rel, want);
    ASSERT_EQ(log.full.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(log.full[i], dir.file("root/" + want[i]));
}

TEST(FileDirWalk, CallbackFalseStopsTheWalkButStillSucceeds)
{
    temp_dir_t dir;
    dir.write("root/a/1", "");
    dir.write("root/a/2", "");
    dir.write("root/b", "");
    _walk_log_t log;
    // The stop comes inside the subdirectory a, so it must end the outer level too: neither a/2
    // nor b may follow. The result is still true because false is kept for roots that cannot be
    // walked.
    log.stop_after = 1;
    EXPECT_TRUE(file_dir_walk(dir.file("root").c_str(), _walk_record, &log));
    EXPECT_EQ(log.rel, std::vector<std::string>{"a/1"});
}

TEST(FileDirWalk, BadRootsFail)
{
    temp_dir_t dir;
    dir.write("file", "x");
    _walk_log_t log;
    EXPECT_FALSE(file_dir_walk(dir.file("missing").c_str(), _walk_record, &log));
    EXPECT_FALSE(file_dir_walk(dir.file("file").c_str(), _walk_record, &log));
    EXPECT_FALSE(file_dir_walk("", _walk_record, &log));
    EXPECT_FALSE(file_dir_walk(nullptr, _walk_record, &log));
    EXPECT_FALSE(file_dir_walk(dir.path().c_str(), nullptr, &log));
    // 512 characters leave no room for the terminator in a 512-byte buffer.
    std::string longroot = std::string(512, 'x');
    EXPECT_FALSE(file_dir_walk(longroot.c_str(), _walk_record, &log));
    // One log serves all the bad roots, so an empty log shows that the callback did not run for
    // any of them.
    EXPECT_TRUE(log.rel.empty());
}

// Entries whose path would not fit the 512-byte buffers are skipped, not cut.
TEST(FileDirWalk, SkipsPathsTooLongForTheBuffers)
{
    temp_dir_t dir;
    std::string n200(200, 'n');
    dir.write("root/short", "");
    // Three names of 200 and two slashes make 602 characters, which cannot fit, while n200/fits is
    // 205 plus the root. "short" sorts after both, so finding it shows that skipping an entry does
    // not end the walk.
    dir.write("root/" + n200 + "/" + n200 + "/" + n200, "");
    dir.write("root/" + n200 + "/fits", "");
    _walk_log_t log;
    ASSERT_TRUE(file_dir_walk(dir.file("root").c_str(), _walk_record, &log));
    std::vector<std::string> want = {n200 + "/fits", "short"};
    EXPECT_EQ(log.rel, want);
}

// Links are followed like the folders they name; a link loop ends where the
// path no longer fits instead of running forever.
TEST(FileDirWalk, LinkLoopEnds)
{
    temp_dir_t dir;
    dir.write("root/f", "");
    ASSERT_EQ(symlink(dir.file("root").c_str(), dir.file("root/loop").c_str()), 0);
    _walk_log_t log;
    ASSERT_TRUE(file_dir_walk(dir.file("root").c_str(), _walk_record, &log));
    ASSERT_FALSE(log.rel.empty());
    // 'f' sorts before "loop", so the plain file comes before anything reached through the link.
    EXPECT_EQ(log.rel[0], "f");
    for (const std::string &f : log.full)
        EXPECT_LT(f.size(), (size_t)FILE_PATH_MAX);
}

TEST(FileDirList, SubdirsWithAndWithoutRequiredFile)
{
    temp_dir_t dir;
    // alpha lacks the required name and is left out of the second list. In gamma the name belongs
    // to a directory, and that is enough: the check asks for existence, not for a regular file.
    dir.write("p/alpha/readme", "");
    dir.write("p/beta/plugin.json", "{}");
    dir.write("p/gamma/plugin.json/inner", "");
    dir.write("p/file", "");
    char slots[8][FILE_NAME_SLOT];
    uint32_t n = file_dir_subdirs_list(dir.file("p").c_str(), nullptr, slots, 8);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    n = file_dir_subdirs_list(dir.file("p").c_str(), "plugin.json", slots, 8);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{"beta", "gamma"}));
    // The result is the number of names stored, so a full list cannot be told from one that was
    // cut off.
    EXPECT_EQ(file_dir_subdirs_list(dir.file("p").c_str(), nullptr, slots, 2), 2u);
    EXPECT_EQ(file_dir_subdirs_list(dir.file("missing").c_str(), nullptr, slots, 8), 0u);
}

TEST(FileDirList, FilesMatchingASuffix)
{
    temp_dir_t dir;
    // ".so" matches because the suffix may be the whole name, "so" is too short, and
    // "plugin.so.txt" has the suffix only in the middle. The directory folder.so is made to show
    // that files alone are listed.
    for (const char *rel : {"plugin.so", "plugin.so.txt", ".so", "so", "other.txt"})
        dir.write(std::string("d/") + rel, "");
    ASSERT_TRUE(file_dir_recursive_create(dir.file("d/folder.so").c_str()));
    char slots[8][FILE_NAME_SLOT];
    uint32_t n = file_dir_files_list(dir.file("d").c_str(), ".so", slots, 8);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{".so", "plugin.so"}));
    std::vector<std::string> all = {".so", "other.txt", "plugin.so", "plugin.so.txt", "so"};
    n = file_dir_files_list(dir.file("d").c_str(), nullptr, slots, 8);
    EXPECT_EQ(_names(slots, n), all);
    n = file_dir_files_list(dir.file("d").c_str(), "", slots, 8);
    EXPECT_EQ(_names(slots, n), all);
    EXPECT_EQ(file_dir_files_list(dir.file("d").c_str(), nullptr, slots, 3), 3u);
}

TEST(FileDirList, LongNamesAreCutToTheSlot)
{
    temp_dir_t dir;
    std::string longname(100, 'q');
    dir.write("d/" + longname, "");
    char slots[2][FILE_NAME_SLOT];
    // The filler makes a forgotten terminator visible: the string built from the slot would run on
    // into the Z bytes. With it, 63 characters and the NUL fill the slot.
    memset(slots, 'Z', sizeof(slots));
    ASSERT_EQ(file_dir_files_list(dir.file("d").c_str(), nullptr, slots, 2), 1u);
    EXPECT_EQ(std::string(slots[0]), std::string(63, 'q'));
}

TEST(FileDirList, SortedListKeepsTheFirstNamesInByteOrderAndCountsTheRest)
{
    temp_dir_t dir;
    for (const char *name : {"b", "B", "a", "_z", "a0", "\xc3\xa9t\xc3\xa9", "nofile"})
        dir.write(std::string("d/") + name + (std::string(name) == "nofile" ? "/x" : "/world.json"), "");
    // 64 characters leave no room for the terminator. This name is counted and reported as too
    // long, not cut as file_dir_files_list does.
    std::string longname(64, 'q');
    dir.write("d/" + longname + "/world.json", "");
    char slots[8][FILE_NAME_SLOT];
    uint32_t total = 99, too_long = 99;
    uint32_t n = file_dir_subdirs_list_sorted(dir.file("d").c_str(), "world.json", slots, 8, &total, &too_long);
    // Bytes compare as unsigned, so the accented name starting with 0xc3 comes last; as signed
    // values it would come first.
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{"B", "_z", "a", "a0", "b", "\xc3\xa9t\xc3\xa9"}));
    // Six names fit and one is too long, so the total is 7 although 6 are returned. nofile is not
    // counted because it lacks world.json.
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(too_long, 1u);
    // With 3 slots the lowest three names are kept and the total stays 7, which tells the caller
    // that names were left out.
    n = file_dir_subdirs_list_sorted(dir.file("d").c_str(), "world.json", slots, 3, &total, nullptr);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{"B", "_z", "a"}));
    EXPECT_EQ(total, 7u);
    n = file_dir_subdirs_list_sorted(dir.file("d").c_str(), nullptr, slots, 8, &total, nullptr);
    EXPECT_EQ(n, 7u);
    // Without a required file nofile joins in: 7 names fit, and the long one brings the total to
    // 8.
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(file_dir_subdirs_list_sorted(dir.file("missing").c_str(), nullptr, slots, 8, &total, &too_long), 0u);
    EXPECT_EQ(total, 0u);
}

TEST(FileWriteSync, WritesAndTruncates)
{
    temp_dir_t dir;
    std::string path = dir.file("f");
    ASSERT_TRUE(file_write_sync(path.c_str(), "longer text", 11));
    ASSERT_TRUE(file_write_sync(path.c_str(), "short", 5));
    EXPECT_EQ(test_read_file(path), "short");
    EXPECT_FALSE(file_write_sync(dir.file("missing/f").c_str(), "x", 1));
}

TEST(FileLock, SecondOpenIsBusyUntilTheFirstCloses)
{
    temp_dir_t dir;
    std::string path = dir.file("lock");
    file_handle_t *missing = nullptr;
    // With false as the second argument the call must not create the file, which the next line
    // confirms.
    EXPECT_EQ(file_lock_open(path.c_str(), false, &missing), FILE_LOCK_FAILED);
    EXPECT_FALSE(file_exists(path.c_str()));
    file_handle_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(file_lock_open(path.c_str(), true, &first), FILE_LOCK_TAKEN);
    ASSERT_NE(first, nullptr);
    // The second open comes from the same process and is still refused, so the lock belongs to the
    // open handle. A lock owned by the process would let it through.
    EXPECT_EQ(file_lock_open(path.c_str(), true, &second), FILE_LOCK_BUSY);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(file_lock_open(path.c_str(), false, &second), FILE_LOCK_BUSY);
    ASSERT_TRUE(file_handle_write_at(first, 0, "12345\n", 6));
    ASSERT_TRUE(file_handle_truncate(first, 3));
    EXPECT_EQ(test_read_file(path), "123");
    file_handle_close(first);
    // Closing releases the lock but leaves the file, so the open without creation succeeds now.
    ASSERT_EQ(file_lock_open(path.c_str(), false, &second), FILE_LOCK_TAKEN);
    file_handle_close(second);
    EXPECT_EQ(file_lock_open(dir.file("no/such/lock").c_str(), true, &second), FILE_LOCK_FAILED);
}

TEST(FileLock, LockFollowsAFileReplacedByItsHolder)
{
    temp_dir_t dir;
    std::string path = dir.file("lock");
    file_handle_t *holder = nullptr, *next = nullptr, *third = nullptr;
    ASSERT_EQ(file_lock_open(path.c_str(), true, &holder), FILE_LOCK_TAKEN);
    // The holder removes the file and lets go: the next lock is on a new file
    // that a third opener then finds busy.
    ASSERT_EQ(unlink(path.c_str()), 0);
    file_handle_close(holder);
    ASSERT_EQ(file_lock_open(path.c_str(), true, &next), FILE_LOCK_TAKEN);
    // Busy here shows that next locked the file now found under the path and not the removed one,
    // in which case third would have got a lock of its own.
    EXPECT_EQ(file_lock_open(path.c_str(), true, &third), FILE_LOCK_BUSY);
    file_handle_close(next);
}

TEST(FileLock, ChildProcessesExcludeEachOtherAndDeathReleases)
{
    temp_dir_t dir;
    std::string path = dir.file("lock");
    // The pipe lets the parent wait until the child really holds the lock, which avoids guessing
    // with a sleep.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(held[0]);
        file_handle_t *h = nullptr;
        if (file_lock_open(path.c_str(), true, &h) != FILE_LOCK_TAKEN)
            _exit(2);
        if (write(held[1], "h", 1) != 1)
            _exit(3);
        pause();
        _exit(0);
    }
    // With its own copy of the write end closed, the parent's read returns 0 if the child dies
    // early and does not block for ever.
    close(held[1]);
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    close(held[0]);
    file_handle_t *h = nullptr;
    EXPECT_EQ(file_lock_open(path.c_str(), true, &h), FILE_LOCK_BUSY);
    // SIGKILL cannot be caught, so no code of the child runs and the kernel alone gives the lock
    // back.
    kill(pid, SIGKILL);
    // Waiting for the child first makes sure that its descriptors are closed before the lock is
    // tried again.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(file_lock_open(path.c_str(), true, &h), FILE_LOCK_TAKEN);
    file_handle_close(h);
}

// Standard input. Each scenario runs in a forked child whose descriptor 0 is a
// pipe or a pseudo-terminal; the child's exit code names the failed check.

namespace {

// Runs body in a forked child and returns its exit code, 1000 plus the signal number if a signal
// ended it, or -1 if fork or wait failed. The child leaves through _exit, so atexit handlers are
// skipped unless body calls exit itself.
int _run_child(const std::function<int()> &body)
{
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // An exit code is at most 255, so adding 1000 keeps the two kinds of ending apart: SIGINT
    // gives 1002.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Puts a new pipe on descriptor 0 and returns its write end.
int _stdin_pipe(void)
{
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0)
        return -1;
    // Descriptor 0 now refers to the read end, so the original number is no longer needed. The
    // caller keeps the returned write end open for as long as input should not end.
    close(fds[0]);
    return fds[1];
}

bool _write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        // write may take fewer bytes than asked, so each round continues from where the last one
        // stopped.
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Whether every thread but the caller is asleep: the reader then waits in read()
// with everything it took already in the ring.
bool _other_threads_asleep(void)
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return false;
    bool asleep = true;
    // The calling thread is running while it looks, so counting it would make the answer false
    // every time.
    pid_t self = gettid();
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == self)
            continue;
        std::string stat_path = std::string("/proc/self/task/") + e->d_name + "/stat";
        std::string text = test_read_file(stat_path);
        // The thread name stands in parentheses and may itself contain spaces or ')', so the last
        // ')' is the reliable mark. The state letter follows one space later, and 'S' means an
        // interruptible sleep.
        size_t paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'S')
            asleep = false;
    }
    closedir(d);
    // With no other thread the loop finds nothing awake and gives true, so callers start the
    // reader before they ask.
    return asleep;
}

} // namespace

TEST(FileStdin, NullArgumentsFail)
{
    char c;
    EXPECT_EQ(file_stdin_char_read(nullptr, 0), -1);
    EXPECT_EQ(file_stdin_line_read(nullptr, 8, 0), -1);
    EXPECT_EQ(file_stdin_line_read(&c, 0, 0), -1);
}

TEST(FileStdin, LineReadWithNothingTypedReturnsZeroAndLeavesTheBuffer)
{
    int rc = _run_child([] {
        int w = _stdin_pipe();
        if (w < 0)
            return 2;
        char buf[8];
        // The filler shows that a read without input leaves the buffer alone at both ends and does
        // not even store a terminator.
        memset(buf, 'X', sizeof(buf));
        if (file_stdin_line_read(buf, sizeof(buf), 0) != 0)
            return 3;
        if (buf[0] != 'X' || buf[7] != 'X')
            return 4;
        char c = 0;
        if (file_stdin_char_read(&c, 20) != 0)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FileStdin, PartialLineAtEndOfInputThenEnd)
{
    int rc = _run_child([] {
        int w = _stdin_pipe();
        if (w < 0 || !_write_all(w, "abc"))
            return 2;
        // Closing the sole write end marks the end of input; the three bytes already in the pipe
        // can still be read.
        close(w);
        char buf[16];
        if (file_stdin_line_read(buf, sizeof(buf), 5000) != 1)
            return 3;
        if (strcmp(buf, "abc") != 0)
            return 4;
        // The unfinished line was handed out once as a normal line. After it the end is reported
        // as -1, which differs from the 0 that means nothing has arrived yet.
        if (file_stdin_line_read(buf, sizeof(buf), 5000) != -1)
            return 5;
        char c;
        if (file_stdin_char_read(&c, 5000) != -1)
            return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FileStdin, LinesDropCarriageReturnsAndCutToCapacity)
{
    int rc = _run_child([] {
        int w = _stdin_pipe();
        if (w < 0 || !_write_all(w, "one\r\n\nlongerline\nz\n"))
            return 2;
        close(w);
        char buf[16];
        if (file_stdin_line_read(buf, sizeof(buf), 5000) != 1 || strcmp(buf, "one") != 0)
            return 3;
        // An empty line is still a line: the result is 1 with an empty string.
        if (file_stdin_line_read(buf, sizeof(buf), 5000) != 1 || strcmp(buf, "") != 0)
            return 4;
        // The rest of a cut line is consumed, not left for the next read.
        if (file_stdin_line_read(buf, 5, 5000) != 1 || strcmp(buf, "long") != 0)
            return 5;
        char c;
        // A capacity of 5 held "long" and the NUL. Getting 'z' next proves that "erline" and its
        // newline were consumed with that line.
        if (file_stdin_char_read(&c, 5000) != 1 || c != 'z')
            return 6;
        // Single-character reads deliver the newline that line reads strip.
        if (file_stdin_char_read(&c, 5000) != 1 || c != '\n')
            return 7;
        if (file_stdin_char_read(&c, 5000) != -1)
            return 8;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A line still being typed comes back as a partial line after the timeout.
TEST(FileStdin, PartialLineWhileInputStaysOpen)
{
    int rc = _run_child([] {
        int w = _stdin_pipe();
        if (w < 0 || !_write_all(w, "par"))
            return 2;
        char buf[16];
        // A short timeout ends the line early; 0 only means the reader has not
        // taken the bytes yet.
        int got = 0;
        for (int tries = 0; got == 0 && tries < 200; tries++)
            got = file_stdin_line_read(buf, sizeof(buf), 20);
        if (got != 1 || strcmp(buf, "par") != 0)
            return 3;
        if (!_write_all(w, "t two\n"))
            return 4;
        // The result is "t two" and not "part two", because the earlier partial read already took
        // "par".
        if (file_stdin_line_read(buf, sizeof(buf), 5000) != 1 || strcmp(buf, "t two") != 0)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Keys typed on a terminal faster than anyone reads them: the ring keeps the
// first 4095 bytes and drops the rest.
TEST(FileStdin, FullRingOnATerminalKeepsTheFirst4095BytesAndDropsTheRest)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int rc = _run_child([master, slave] {
        if (dup2(slave, STDIN_FILENO) < 0)
            return 2;
        char c;
        if (file_stdin_char_read(&c, 0) != 0) // starts the reader, which switches raw mode on
            return 3;
        bool raw = false;
        // The data must wait for raw mode: in line mode the terminal would hold back these
        // letters, which contain no newline. The loop allows about 30 seconds.
        for (int i = 0; i < 30000 && !raw; i++) {
            struct termios t;
            raw = tcgetattr(STDIN_FILENO, &t) == 0 && !(t.c_lflag & ICANON);
            if (!raw)
                usleep(1000);
        }
        if (!raw)
            return 4;
        // 5000 bytes are 905 more than the ring keeps. The running alphabet makes a shifted or
        // reordered stretch show up in the comparison.
        std::string data(5000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)('a' + i % 26);
        if (!_write_all(master, data))
            return 5;
        // The pty hands bytes to the line discipline asynchronously: only a
        // quiet stretch (nothing queued, the reader asleep) means all arrived.
        int quiet = 0;
        for (int i = 0; i < 30000 && quiet < 300; i++) {
            int left = -1;
            // FIONREAD gives the bytes still queued on the terminal. One busy moment sets the
            // count back to 0, so 300 quiet checks in a row are needed, about 0.3 seconds.
            bool settled = ioctl(STDIN_FILENO, FIONREAD, &left) == 0 && left == 0 && _other_threads_asleep();
            quiet = settled ? quiet + 1 : 0;
            usleep(1000);
        }
        if (quiet < 300)
            return 6;
        std::string got;
        // Nothing more is coming, so a timeout of 0 is enough and the first read without a byte
        // ends the loop.
        while (file_stdin_char_read(&c, 0) == 1)
            got.push_back(c);
        if (got.size() != 4095)
            return 7;
        if (got != data.substr(0, 4095))
            return 8;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    close(master);
    close(slave);
}

// Input from a pipe (a script fed to the program) is never dropped: the reader
// waits while the ring is full.
TEST(FileStdin, PipedInputWaitsWhileTheRingIsFull)
{
    int rc = _run_child([] {
        int w = _stdin_pipe();
        if (w < 0)
            return 2;
        char c;
        if (file_stdin_char_read(&c, 0) != 0) // starts the reader
            return 3;
        // 20000 bytes fill the ring several times over but fit in a default Linux pipe of 65536,
        // so the write completes while nobody takes input. The pattern repeats every 251 bytes, so
        // a block misplaced by 4096 would not match.
        std::string data(20000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)(i % 251);
        if (!_write_all(w, data))
            return 4;
        close(w);
        // Let the reader fill the ring and stop on it before anything is taken.
        bool settled = false;
        for (int i = 0; i < 5000 && !settled; i++) {
            settled = _other_threads_asleep();
            if (!settled)
                usleep(1000);
        }
        if (!settled)
            return 5;
        // The reader may have been seen asleep just before it woke for the new bytes; the pause
        // gives it time to run into the full ring.
        usleep(20000);
        std::string got;
        // The long timeout matters because the reader has to refill the ring as this loop empties
        // it. The loop ends when the closed pipe has been drained.
        while (file_stdin_char_read(&c, 5000) == 1)
            got.push_back(c);
        if (got.size() != data.size())
            return 6;
        if (got != data)
            return 7;
        if (file_stdin_char_read(&c, 0) != -1)
            return 8;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FileStdin, RawModeNeedsATerminal)
{
    int rc = _run_child([] {
        if (_stdin_pipe() < 0)
            return 2;
        // A pipe has no terminal settings to change, so success would be wrong and is turned into
        // exit code 3.
        return file_stdin_raw_mode_set(true) ? 3 : 0;
    });
    EXPECT_EQ(rc, 0);
}

// Raw mode turns line input and echo off but keeps signals, and the terminal is
// put back as it was when the program exits.
TEST(FileStdin, RawModeSwitchesAndIsRestoredAtExit)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // The terminal has to start in line mode, or the comparison at the end would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);
    int rc = _run_child([slave] {
        if (dup2(slave, STDIN_FILENO) < 0)
            return 2;
        struct termios t;
        if (!file_stdin_raw_mode_set(true) || tcgetattr(STDIN_FILENO, &t) != 0)
            return 3;
        if ((t.c_lflag & (ICANON | ECHO)) || !(t.c_lflag & ISIG))
            return 4;
        if (!file_stdin_raw_mode_set(false) || tcgetattr(STDIN_FILENO, &t) != 0)
            return 5;
        if ((t.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO))
            return 6;
        // Raw mode is switched on once more so that the exit has something to undo.
        if (!file_stdin_raw_mode_set(true))
            return 7;
        exit(0); // runs the atexit restore
    });
    EXPECT_EQ(rc, 0);
    // The settings belong to the terminal and not to the process, so the parent can read what the
    // child left behind through its own slave descriptor.
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
    close(master);
    close(slave);
}

// Ctrl+C keeps working in raw mode and does not leave the terminal without echo.
TEST(FileStdin, RawModeIsRestoredWhenASignalEndsTheProgram)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int rc = _run_child([slave] {
        if (dup2(slave, STDIN_FILENO) < 0 || !file_stdin_raw_mode_set(true))
            return 2;
        // Raised inside the child, so the test does not depend on a key passing through the
        // terminal. The return below is reached only if the signal does not end the process.
        raise(SIGINT);
        return 3;
    });
    // The child must really die from SIGINT: restoring the terminal and then exiting normally
    // would hide the cause from whoever waits for it.
    EXPECT_EQ(rc, 1000 + SIGINT);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO));
    close(master);
    close(slave);
}

// On a terminal the reader switches raw mode on, so a key arrives without Enter.
TEST(FileStdin, ReaderOnATerminalDeliversKeysWithoutEnter)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int rc = _run_child([master, slave] {
        if (dup2(slave, STDIN_FILENO) < 0)
            return 2;
        char c;
        if (file_stdin_char_read(&c, 0) != 0)
            return 3;
        bool raw = false;
        for (int i = 0; i < 5000 && !raw; i++) {
            struct termios t;
            raw = tcgetattr(STDIN_FILENO, &t) == 0 && !(t.c_lflag & ICANON);
            if (!raw)
                usleep(1000);
        }
        if (!raw)
            return 4;
        // The key is sent without a newline, which line mode would keep waiting for, so its
        // arrival shows that raw mode took effect for the reader.
        if (write(master, "x", 1) != 1)
            return 5;
        if (file_stdin_char_read(&c, 5000) != 1 || c != 'x')
            return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    close(master);
    close(slave);
}
