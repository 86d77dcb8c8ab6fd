// Files, directories and the standard-input reader over POSIX calls. Every
// descriptor is opened close-on-exec so child processes inherit none of them.
#include "engine/files.h"

#include "engine/platform.h"
#include "engine/threads.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Owns one open descriptor. file_handle_open and file_lock_open allocate it once the open has
// succeeded, and file_handle_close closes the descriptor and frees the memory, so the pointer is
// dead after that call.
struct file_handle_t {
    int fd;
};

// Larger transfers are split so that one call never asks for more than this.
static const size_t _FILE_IO_CHUNK = 0x40000000u;
// Largest file that file_read_alloc accepts. The cap also keeps its size + 1 from wrapping where
// size_t is 32 bits wide: 0x7FFFFFFF + 1 is 0x80000000.
static const uint64_t _FILE_READ_ALLOC_MAX = 0x7FFFFFFFu;

// Repeats call(done, want) -- one read or write of at most want bytes at done
// -- until size bytes moved, end of file or an error; returns the count moved.
template <typename Call> static size_t _file_transfer(size_t size, Call call)
{
    // A size of 0 skips the loop and returns 0, so callers that compare the result with the
    // requested size count an empty transfer as a success.
    size_t done = 0;
    while (done < size) {
        // A short read or write is normal here: the next round asks for what is left. A size of
        // 0x90000000 is requested as 0x40000000, 0x40000000 and 0x10000000 when each call moves
        // all it was asked for.
        ssize_t n = call(done, std::min(size - done, _FILE_IO_CHUNK));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero ends the loop as well as an error does. Without that, a read at end of file would
        // repeat forever, because done no longer grows.
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// Opens that may write never follow a link at the path: a link planted in a
// data folder would otherwise redirect the write into any file we may change.
static int _file_open_fd(const char *path, int flags)
{
    // O_RDONLY has no bit of its own, so a plain read matches none of these flags and still
    // follows a link. O_NOFOLLOW concerns just the last component; links in the folders above it
    // are followed either way.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        // The mode 0666 matters when O_CREAT makes a file, and the process umask then takes bits
        // away: umask 022 gives 0644.
        fd = open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Removes what a stale file of that name left: a regular file or a link itself
// (never its target); anything else stays and makes the caller fail.
static bool _file_stale_remove(const char *path)
{
    // lstat describes the name itself. With stat, a link to a directory would look like a
    // directory and be refused, and a dangling link would look missing and make the exclusive open
    // fail.
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return false;
    // ENOENT counts as success since someone else may remove the name between lstat and unlink,
    // and the wanted state, no such name, is reached.
    return unlink(path) == 0 || errno == ENOENT;
}

// A new file made exclusively, so nothing planted between the removal and the
// open is ever written through.
static int _file_new_fd(const char *path, int flags)
{
    // O_EXCL makes open fail if the name exists, so the stale file has to go first. If something
    // reappears in between, the open fails and the caller gets -1 instead of a shared file.
    if (!_file_stale_remove(path))
        return -1;
    return _file_open_fd(path, flags | O_CREAT | O_EXCL);
}

// Takes over fd: it is closed on every path, so callers must not close it again. The result is
// true when all bytes were written, the optional fsync worked and close reported no error.
static bool _file_fd_write_all(int fd, const void *data, size_t length, bool sync)
{
    const char *bytes = (const char *)data;
    bool ok = _file_transfer(length, [&](size_t at, size_t want) { return write(fd, bytes + at, want); }) == length;
    // fsync comes before close because it needs the open descriptor. It also runs after a short
    // write, but ok stays false then, since nothing below sets it back to true.
    if (sync) {
        int rc;
        do {
            rc = fsync(fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            ok = false;
    }
    // close reports late write-back errors on some file systems.
    if (close(fd) != 0)
        ok = false;
    return ok;
}

// Returns the content with a NUL added after the last byte, so text can be used as a C string;
// binary data needs out_size. The caller owns the buffer. NULL means failure, while an empty file
// gives a buffer holding just the NUL.
char *file_read_alloc(const char *path, size_t *out_size)
{
    if (out_size)
        *out_size = 0;
    if (!path)
        return nullptr;
    int fd = _file_open_fd(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checked on the open descriptor and not on the path, so the size belongs to the very file
    // that is read below even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0 ||
        (uint64_t)st.st_size > _FILE_READ_ALLOC_MAX) {
        close(fd);
        return nullptr;
    }
    size_t size = (size_t)st.st_size;
    char *buffer = (char *)mem_alloc(size + 1);
    if (!buffer) {
        close(fd);
        return nullptr;
    }
    size_t got = _file_transfer(size, [&](size_t at, size_t want) { return read(fd, buffer + at, want); });
    close(fd);
    // The terminator goes at got, not at size: if the file shrank from 100 to 60 bytes after
    // fstat, buffer[60] ends the data and out_size becomes 60. Bytes appended after fstat are not
    // read.
    buffer[got] = '\0';
    if (out_size)
        *out_size = got;
    return buffer;
}

// Truncates in place, so the old content is gone before the first new byte is written, and a
// failed write leaves a partial file behind. Passing no data is allowed when length is 0 and gives
// an empty file.
bool file_write(const char *path, const void *data, size_t length)
{
    if (!path || (!data && length > 0))
        return false;
    int fd = _file_open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    return fd >= 0 && _file_fd_write_all(fd, data, length, false);
}

// Differs from file_write in the fsync before close: true means the system accepted the content
// for storage, not merely for its cache. The directory entry is a separate matter, handled by
// file_dir_sync.
bool file_write_sync(const char *path, const void *data, size_t length)
{
    if (!path || (!data && length > 0))
        return false;
    int fd = _file_open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    return fd >= 0 && _file_fd_write_all(fd, data, length, true);
}

// Replaces whatever file or link had this name with a freshly made one. The old file is removed
// before the new one exists, so a failure can leave the path with nothing.
bool file_write_new_sync(const char *path, const void *data, size_t length)
{
    if (!path || (!data && length > 0))
        return false;
    int fd = _file_new_fd(path, O_WRONLY);
    // Returns without unlinking: the open failed, so whatever now has this name was not made by
    // this call.
    if (fd < 0)
        return false;
    if (_file_fd_write_all(fd, data, length, true))
        return true;
    // Made here, so a part-written file is ours to remove.
    unlink(path);
    return false;
}

// A missing part counts as empty and the slash is added regardless: "a" and "b" give "a/b", "a/"
// and "b" give "a//b", and "a" with NULL gives "a/". The caller owns the result.
char *file_path_join_alloc(const char *a, const char *b)
{
    size_t la = a ? strlen(a) : 0;
    size_t lb = b ? strlen(b) : 0;
    // The 2 extra bytes are the slash and the terminator: "ab" and "c" need 2 + 1 + 2 = 5 bytes.
    char *out = (char *)mem_alloc(la + lb + 2);
    if (!out)
        return nullptr;
    if (la)
        memcpy(out, a, la);
    out[la] = '/';
    if (lb)
        memcpy(out + la + 1, b, lb);
    out[la + 1 + lb] = '\0';
    return out;
}

bool file_rename(const char *from, const char *to)
{
    if (!from || !to)
        return false;
    // rename(2) swaps the target atomically; deleting it first would lose both
    // files to a crash in between.
    return rename(from, to) == 0;
}

// Follows links, so a dangling link reports false here while file_link_check reports true for it.
bool file_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool file_link_check(const char *path)
{
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Uses lstat, so a link to a regular file is not accepted as one.
bool file_regular_check(const char *path)
{
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool file_executable_check(const char *path)
{
    struct stat st;
    // Directories are ruled out first, because the execute bit on a directory grants passage
    // through it and access would report success.
    if (!path || stat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    return access(path, X_OK) == 0;
}

bool file_executable_set(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return false;
    // Keeps the permission, set-id and sticky bits and drops the file type, which chmod does not
    // take.
    mode_t mode = st.st_mode & 07777;
    // The owner gets execute unconditionally; group and others get it just where they can read. So
    // 0644 becomes 0755, 0640 becomes 0750 and 0600 becomes 0700.
    mode |= S_IXUSR;
    if (mode & S_IRGRP)
        mode |= S_IXGRP;
    if (mode & S_IROTH)
        mode |= S_IXOTH;
    return chmod(path, mode) == 0;
}

// Callback for file_dir_walk; user points at the uint64_t total. Returning true even when stat
// fails lets the walk go on, so a file that vanished midway adds nothing and does not end the sum.
static bool _file_size_add(const char *full_path, const char *relative_path, void *user)
{
    (void)relative_path;
    struct stat st;
    if (stat(full_path, &st) == 0 && st.st_size > 0)
        *(uint64_t *)user += (uint64_t)st.st_size;
    return true;
}

// Follows links: a linked file adds the size of its target. The result 0 stands for an empty path
// as well as a missing one, so it cannot be used to test existence. file_path_size_below is the
// variant that follows no link.
uint64_t file_path_size_get(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return st.st_size > 0 ? (uint64_t)st.st_size : 0;
    uint64_t total = 0;
    file_dir_walk(path, _file_size_add, &total);
    return total;
}

FILE *file_open(const char *path, const char *mode)
{
    if (!path || !mode)
        return nullptr;
    // "e" asks the C library for O_CLOEXEC.
    char m[16];
    size_t len = strlen(mode);
    // Room for the mode, one added "e" and the terminator: 14 characters are the most that fit,
    // since 14 + 2 = 16.
    if (len + 2 > sizeof(m))
        return nullptr;
    memcpy(m, mode, len);
    if (!strchr(mode, 'e'))
        m[len++] = 'e';
    m[len] = '\0';
    // Plain reads go straight to fopen, which may follow a link. Every mode that can write
    // continues below to _file_open_fd.
    if (mode[0] == 'r' && !strchr(mode, '+'))
        return fopen(path, m);
    // Writing modes open the descriptor themselves, so a link is refused.
    int flags;
    // The flags repeat by hand what fopen would derive from the mode: "w+" becomes O_RDWR with
    // O_CREAT and O_TRUNC, and "a" becomes O_WRONLY with O_CREAT and O_APPEND. fdopen neither
    // creates nor truncates, so a flag left out here has no effect later.
    bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        flags = O_RDWR;
        break;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return nullptr;
    }
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    int fd = _file_open_fd(path, flags);
    if (fd < 0)
        return nullptr;
    // On success the stream owns fd and file_close closes both. On failure the descriptor still
    // belongs to this function, hence the close.
    FILE *stream = fdopen(fd, m);
    if (!stream)
        close(fd);
    return stream;
}

void file_close(FILE *stream)
{
    if (stream)
        fclose(stream);
}

static bool _file_stream_seek(FILE *stream, uint64_t offset)
{
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > (uint64_t)INT64_MAX)
        return false;
    return fseeko(stream, (off_t)offset, SEEK_SET) == 0;
}

// All or nothing for the caller: a read that meets end of file early returns false, though the
// buffer may hold the bytes before it. The call moves the stream's shared position, so threads
// using one stream must take turns.
bool file_read_at(FILE *stream, uint64_t offset, void *buffer, size_t length)
{
    if (!stream || (!buffer && length > 0) || !_file_stream_seek(stream, offset))
        return false;
    return length == 0 || fread(buffer, 1, length, stream) == length;
}

// Seeking before each write also meets the C rule that a stream open for both directions needs a
// positioning call between a read and a write. True means the stream took the bytes; file_flush
// passes them on to the system.
bool file_write_at(FILE *stream, uint64_t offset, const void *data, size_t length)
{
    if (!stream || (!data && length > 0) || !_file_stream_seek(stream, offset))
        return false;
    return length == 0 || fwrite(data, 1, length, stream) == length;
}

// Finds the size by moving to the end and leaves the position there, so a caller mixing this with
// plain reads must seek again. Returns -1 on failure.
int64_t file_size_get(FILE *stream)
{
    if (!stream || fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    return (int64_t)ftello(stream);
}

bool file_flush(FILE *stream)
{
    return stream && fflush(stream) == 0;
}

file_handle_t *file_handle_open(const char *path, int32_t mode)
{
    if (!path)
        return nullptr;
    int flags;
    switch (mode) {
    case FILE_HANDLE_READ_WRITE:
        flags = O_RDWR;
        break;
    case FILE_HANDLE_OPEN_ALWAYS:
        flags = O_RDWR | O_CREAT;
        break;
    case FILE_HANDLE_CREATE_ALWAYS:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    // Without O_CREAT here, since _file_new_fd adds O_CREAT and O_EXCL. An existing file of that
    // name is removed and replaced, not reported as a conflict.
    case FILE_HANDLE_CREATE_NEW:
        flags = O_RDWR;
        break;
    // Any value not listed opens for reading, which changes nothing on disk.
    default:
        flags = O_RDONLY;
        break;
    }
    int fd = mode == FILE_HANDLE_CREATE_NEW ? _file_new_fd(path, flags) : _file_open_fd(path, flags);
    if (fd < 0)
        return nullptr;
    file_handle_t *handle = (file_handle_t *)mem_alloc(sizeof(file_handle_t));
    if (!handle) {
        close(fd);
        return nullptr;
    }
    handle->fd = fd;
    return handle;
}

void file_handle_close(file_handle_t *handle)
{
    if (!handle)
        return;
    close(handle->fd);
    mem_free(handle);
}

bool file_handle_read_at(file_handle_t *handle, uint64_t offset, void *buffer, size_t size)
{
    // Written as a subtraction because offset + size could wrap in 64 bits. With offset INT64_MAX
    // - 10, a size of 10 passes and 11 is refused, so offset + at below always fits off_t.
    if (!handle || (!buffer && size > 0) || offset > (uint64_t)INT64_MAX || size > (uint64_t)INT64_MAX - offset)
        return false;
    char *p = (char *)buffer;
    return _file_transfer(size, [&](size_t at, size_t want) {
               // pread carries its own position and leaves the descriptor's alone, so reads at
               // different offsets on one handle do not disturb each other, unlike file_read_at.
               return pread(handle->fd, p + at, want, (off_t)(offset + at));
           }) == size;
}

bool file_handle_write_at(file_handle_t *handle, uint64_t offset, const void *data, size_t size)
{
    if (!handle || (!data && size > 0) || offset > (uint64_t)INT64_MAX || size > (uint64_t)INT64_MAX - offset)
        return false;
    const char *p = (const char *)data;
    return _file_transfer(size, [&](size_t at, size_t want) {
               // A partial pwrite is continued at offset + at: 300 of 1000 bytes written at offset
               // 4096 makes the next call start at 4396.
               return pwrite(handle->fd, p + at, want, (off_t)(offset + at));
           }) == size;
}

// UINT64_MAX signals failure, since 0 is a valid size. Test for it before doing arithmetic with
// the result.
uint64_t file_handle_size_get(file_handle_t *handle)
{
    struct stat st;
    if (!handle || fstat(handle->fd, &st) != 0 || st.st_size < 0)
        return UINT64_MAX;
    return (uint64_t)st.st_size;
}

bool file_handle_sync(file_handle_t *handle)
{
    if (!handle)
        return false;
    int rc;
    do {
        rc = fsync(handle->fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Works in both directions: a smaller size cuts the tail off, a larger one extends the file with
// bytes that read as zero.
bool file_handle_truncate(file_handle_t *handle, uint64_t size)
{
    if (!handle || size > (uint64_t)INT64_MAX)
        return false;
    int rc;
    do {
        rc = ftruncate(handle->fd, (off_t)size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Takes an exclusive flock without waiting. The lock belongs to the open descriptor, so it lasts
// until file_handle_close. FILE_LOCK_BUSY means someone else holds it, and *out is set just for
// FILE_LOCK_TAKEN.
int file_lock_open(const char *path, bool create, file_handle_t **out)
{
    if (out)
        *out = nullptr;
    if (!path || !out)
        return FILE_LOCK_FAILED;
    // A holder removes the file while it still holds the lock, then closes it;
    // a lock won on such an unlinked file guards nothing, so check that the
    // path still names the locked file and start over when it does not.
    for (int attempt = 0; attempt < 64; attempt++) {
        int fd = _file_open_fd(path, create ? O_RDWR | O_CREAT : O_RDWR);
        if (fd < 0)
            return FILE_LOCK_FAILED;
        int rc;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Kept before close, which may overwrite errno and make a busy lock look like a
            // failure.
            int err = errno;
            close(fd);
            return err == EWOULDBLOCK ? FILE_LOCK_BUSY : FILE_LOCK_FAILED;
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0) {
            close(fd);
            return FILE_LOCK_FAILED;
        }
        // Device and inode together identify a file. Say we open inode 10, its holder unlinks it
        // and another process creates inode 11 at the path: our lock on 10 succeeds, but the
        // numbers differ, so the lock is given up.
        if (lstat(path, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            close(fd);
            // Without create a retry could not bring the file back, so the caller is told at once.
            // With create the next attempt makes or opens the current file, and the attempt limit
            // keeps constant replacement from looping forever.
            if (!create)
                return FILE_LOCK_FAILED;
            continue;
        }
        file_handle_t *handle = (file_handle_t *)mem_alloc(sizeof(file_handle_t));
        if (!handle) {
            close(fd);
            return FILE_LOCK_FAILED;
        }
        handle->fd = fd;
        *out = handle;
        return FILE_LOCK_TAKEN;
    }
    return FILE_LOCK_FAILED;
}

// Tries mkdir first and looks afterwards, so two processes making the same directory both succeed.
// EEXIST alone is not enough, since a file may have the name; stat also accepts a link to a
// directory.
static bool _file_dir_make(const char *path)
{
    if (mkdir(path, 0777) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_dir_recursive_create(const char *path)
{
    if (!path || !path[0])
        return false;
    size_t len = strlen(path);
    if (len > FILE_PATH_MAX - 1)
        return false;
    char buf[FILE_PATH_MAX];
    memcpy(buf, path, len + 1);
    // Cuts the path at each slash in turn: "/a/b/c" makes "/a" and "/a/b" here and "/a/b/c" after
    // the loop. Starting at 1 skips a leading slash, which would otherwise leave an empty path to
    // create.
    for (size_t i = 1; i < len; i++) {
        if (buf[i] != '/')
            continue;
        buf[i] = '\0';
        bool ok = _file_dir_make(buf);
        buf[i] = '/';
        if (!ok)
            return false;
    }
    return _file_dir_make(buf);
}

// Removes a file, a link or a whole tree, children first because rmdir needs an empty directory.
// It carries on after a failure, so false means something is left, not that nothing was removed.
bool file_dir_remove(const char *path)
{
    if (!path || !path[0])
        return false;
    struct stat st;
    // lstat: a link to a directory is removed itself, its target is left alone.
    if (lstat(path, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0;
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    bool ok = true;
    size_t base = strlen(path);
    char child[FILE_PATH_MAX];
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        size_t nl = strlen(e->d_name);
        // The child path needs a slash and a terminator as well. An entry that does not fit is
        // left in place and makes the result false; cutting the name short could hit a different
        // file.
        if (base + 1 + nl > FILE_PATH_MAX - 1) {
            ok = false;
            continue;
        }
        memcpy(child, path, base);
        child[base] = '/';
        memcpy(child + base + 1, e->d_name, nl + 1);
        if (!file_dir_remove(child))
            ok = false;
    }
    closedir(dir);
    if (rmdir(path) != 0)
        ok = false;
    return ok;
}

// Whether a directory entry names a directory, following links as the walk and
// listings do (a dangling link counts as a file).
static bool _file_entry_is_dir(const char *dir_path, const struct dirent *e)
{
    // d_type usually answers without a system call. Links need stat to see their target, and
    // DT_UNKNOWN is what file systems report when they do not fill the field in.
    if (e->d_type == DT_DIR)
        return true;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
        return false;
    char full[FILE_PATH_MAX * 2];
    int n = snprintf(full, sizeof(full), "%s/%s", dir_path, e->d_name);
    struct stat st;
    return n > 0 && (size_t)n < sizeof(full) && stat(full, &st) == 0 && S_ISDIR(st.st_mode);
}

// State of one walk, shared by all levels of the recursion. full and rel are extended for an entry
// and cut back afterwards, so one pair of buffers serves every depth.
struct _file_walk_t {
    char full[FILE_PATH_MAX];
    char rel[FILE_PATH_MAX];
    file_walk_fn_t callback;
    void *user;
    bool stop;
};

struct _file_walk_entry_t {
    std::string name;
    bool is_dir;
};

// Lists one directory sorted by name; false when it cannot be opened.
static bool _file_walk_list(const char *path, std::vector<_file_walk_entry_t> &out)
{
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    struct dirent *e;
    try {
        while ((e = readdir(dir)) != nullptr) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            out.push_back({e->d_name, _file_entry_is_dir(path, e)});
        }
    } catch (const std::bad_alloc &) {
        // Out of memory: this directory yields nothing.
        out.clear();
    }
    // Closed before the caller descends, so a deep walk holds no chain of open directories, and
    // changes the callback makes do not disturb a listing in progress.
    closedir(dir);
    // Byte order, so a walk is the same on every file system.
    std::sort(out.begin(), out.end(), [](const _file_walk_entry_t &a, const _file_walk_entry_t &b) {
        return a.name.compare(b.name) < 0;
    });
    return true;
}

// Calls the callback for entries that are not directories; directories are just entered. On entry
// full and rel name the directory whose entries are given, and both are restored before returning.
static void _file_walk_dir(_file_walk_t *w, const std::vector<_file_walk_entry_t> &entries)
{
    size_t full_len = strlen(w->full);
    size_t rel_len = strlen(w->rel);
    for (const _file_walk_entry_t &entry : entries) {
        if (w->stop)
            break;
        size_t nl = entry.name.size();
        // The root's own rel is empty and gets no slash. Root "/d" with file "a/b" gives full
        // "/d/a/b" and rel "a/b".
        size_t new_rel = rel_len + (rel_len ? 1 : 0) + nl;
        // The 2 covers the slash and the terminator. An entry that does not fit is skipped, along
        // with everything below it, and the walk continues.
        if (full_len + nl + 2 > FILE_PATH_MAX || new_rel + 1 > FILE_PATH_MAX)
            continue;
        w->full[full_len] = '/';
        memcpy(w->full + full_len + 1, entry.name.c_str(), nl + 1);
        if (rel_len)
            w->rel[rel_len] = '/';
        memcpy(w->rel + rel_len + (rel_len ? 1 : 0), entry.name.c_str(), nl + 1);
        if (entry.is_dir) {
            std::vector<_file_walk_entry_t> sub;
            if (_file_walk_list(w->full, sub))
                _file_walk_dir(w, sub);
        } else if (!w->callback(w->full, w->rel, w->user)) {
            // Seen by the loops of all outer levels through the shared state, so one false from
            // the callback ends the entire walk.
            w->stop = true;
        }
        w->full[full_len] = '\0';
        w->rel[rel_len] = '\0';
    }
}

// False means bad arguments, no memory for the state, or a root that cannot be opened. A callback
// that stops the walk still yields true, so it must report its own outcome through user.
bool file_dir_walk(const char *root, file_walk_fn_t callback, void *user)
{
    if (!root || !callback)
        return false;
    size_t len = strlen(root);
    if (len == 0 || len >= FILE_PATH_MAX)
        return false;
    // On the heap because the state holds two path buffers of FILE_PATH_MAX bytes each, a lot for
    // a thread with a small stack.
    std::unique_ptr<_file_walk_t> w(new (std::nothrow) _file_walk_t());
    if (!w)
        return false;
    memcpy(w->full, root, len + 1);
    w->rel[0] = '\0';
    w->callback = callback;
    w->user = user;
    w->stop = false;
    std::vector<_file_walk_entry_t> entries;
    if (!_file_walk_list(root, entries))
        return false;
    _file_walk_dir(w.get(), entries);
    return true;
}

// Cuts names that do not fit the slot, so a stored name of FILE_NAME_SLOT - 1 characters may be a
// shortened one. The sorted and nofollow listings filter such names out beforehand.
static void _file_name_store(char *slot, const char *name)
{
    size_t n = strlen(name);
    if (n > FILE_NAME_SLOT - 1)
        n = FILE_NAME_SLOT - 1;
    memcpy(slot, name, n);
    slot[n] = '\0';
}

// Sorts the names and stores the first capacity of them; returns how many.
static uint32_t _file_names_store_sorted(std::vector<std::string> &found, char (*names)[FILE_NAME_SLOT],
                                         uint32_t capacity)
{
    // Sorts everything before applying capacity, so the names kept are the first in byte order,
    // whatever order the directory returned them in.
    std::sort(found.begin(), found.end());
    uint32_t count = 0;
    for (const std::string &name : found) {
        if (count == capacity)
            break;
        _file_name_store(names[count++], name.c_str());
    }
    return count;
}

// Stops reading as soon as capacity is reached, in directory order, so which names are returned
// can vary between file systems. With required_name, a subdirectory counts when it contains an
// entry of that name.
uint32_t file_dir_subdirs_list(const char *directory, const char *required_name, char (*names)[FILE_NAME_SLOT],
                               uint32_t capacity)
{
    if (!directory || !names || capacity == 0)
        return 0;
    DIR *dir = opendir(directory);
    if (!dir)
        return 0;
    uint32_t count = 0;
    struct dirent *e;
    while (count < capacity && (e = readdir(dir)) != nullptr) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !_file_entry_is_dir(directory, e))
            continue;
        if (required_name) {
            char probe[FILE_PATH_MAX * 2];
            int n = snprintf(probe, sizeof(probe), "%s/%s/%s", directory, e->d_name, required_name);
            struct stat st;
            if (n <= 0 || (size_t)n >= sizeof(probe) || stat(probe, &st) != 0)
                continue;
        }
        _file_name_store(names[count++], e->d_name);
    }
    closedir(dir);
    return count;
}

uint32_t file_dir_subdirs_list_sorted(const char *directory, const char *required_name,
                                      char (*names)[FILE_NAME_SLOT], uint32_t capacity, uint32_t *out_total,
                                      uint32_t *out_too_long)
{
    if (out_total)
        *out_total = 0;
    if (out_too_long)
        *out_too_long = 0;
    if (!directory || !names || capacity == 0)
        return 0;
    DIR *dir = opendir(directory);
    if (!dir)
        return 0;
    std::vector<std::string> found;
    uint32_t total = 0, too_long = 0;
    try {
        struct dirent *e;
        while ((e = readdir(dir)) != nullptr) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !_file_entry_is_dir(directory, e))
                continue;
            if (required_name) {
                char probe[FILE_PATH_MAX * 2];
                int n = snprintf(probe, sizeof(probe), "%s/%s/%s", directory, e->d_name, required_name);
                struct stat st;
                if (n <= 0 || (size_t)n >= sizeof(probe) || stat(probe, &st) != 0)
                    continue;
            }
            // Counts matches before the length and capacity limits. Five matches, one of them too
            // long, with capacity 3 give a return of 3, a total of 5 and a too_long of 1, so the
            // caller can tell what was left out.
            total++;
            if (strlen(e->d_name) > FILE_NAME_SLOT - 1) {
                too_long++;
                continue;
            }
            found.emplace_back(e->d_name);
        }
    } catch (const std::bad_alloc &) {
        // Out of memory yields no names instead of an arbitrary part of them; the totals keep what
        // was counted so far.
        found.clear();
    }
    closedir(dir);
    uint32_t count = _file_names_store_sorted(found, names, capacity);
    if (out_total)
        *out_total = total;
    if (out_too_long)
        *out_too_long = too_long;
    return count;
}

// --- Below a trusted root, following no link ---------------------------------
// The path up to root is the caller's and may hold links; below it every step
// is taken relative to an open directory with O_NOFOLLOW, so a link swapped in
// on the way is met as a link, never gone through.

// Nesting beyond this is refused rather than held open descriptor by descriptor.
static const int _FILE_BELOW_DEPTH_MAX = 128;

// Opens the directory holding the last component of relative below root;
// -1 when a component is missing, "." or "..", or not a real directory.
// *last points at the last component inside relative.
static int _file_below_parent_open(const char *root, const char *relative, const char **last)
{
    if (!root || !root[0] || !relative || !relative[0])
        return -1;
    // No O_NOFOLLOW for root itself, as links in it are allowed. The loop then holds one
    // descriptor at a time, trading each directory for the next one below it.
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *start = relative;
    for (const char *c = relative; fd >= 0; c++) {
        if (*c != '/' && *c != 0)
            continue;
        size_t length = (size_t)(c - start);
        char part[FILE_NAME_SLOT * 4];
        // An empty part comes from a leading, doubled or trailing slash, so "/a", "a//b" and "a/"
        // are all refused. ".." is refused because it would climb out of root.
        bool bad = length == 0 || length >= sizeof part || (length == 1 && start[0] == '.') ||
                   (length == 2 && start[0] == '.' && start[1] == '.');
        if (bad) {
            close(fd);
            return -1;
        }
        // The last component is checked but not opened. For "a/b/c" the returned descriptor is
        // "a/b" and *last points at "c"; the caller must close the descriptor and keep relative
        // alive while using *last.
        if (*c == 0) {
            *last = start;
            return fd;
        }
        memcpy(part, start, length);
        part[length] = 0;
        int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        // When openat fails, fd becomes -1, the loop condition ends the search and the function
        // returns -1 with nothing left open.
        fd = next;
        start = c + 1;
    }
    return -1;
}

// Removes name inside dir_fd, children before the directory itself. A link is unlinked like a
// file, so its target is untouched. dir_fd stays open and belongs to the caller.
static bool _file_remove_at(int dir_fd, const char *name, int depth)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dir_fd, name, 0) == 0;
    // Each level keeps a directory open while it handles its children, so depth bounds the
    // descriptors in use. Directories at depths 0 to 127 are entered; one at 128 is left and makes
    // every level above report false.
    if (depth >= _FILE_BELOW_DEPTH_MAX)
        return false;
    // The entry may have been swapped since fstatat; O_NOFOLLOW and O_DIRECTORY make the open fail
    // if it is now a link or a file.
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // From here closedir closes fd too, so the explicit close belongs to the failure branch alone.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (!_file_remove_at(dirfd(dir), e->d_name, depth + 1))
            ok = false;
    }
    closedir(dir);
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0)
        ok = false;
    return ok;
}

// Sums regular files; links, devices and anything unreadable count as 0. A directory nested too
// deep also adds 0, so the total is a lower bound and no error is reported.
static uint64_t _file_size_at(int dir_fd, const char *name, int depth)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return st.st_size > 0 ? (uint64_t)st.st_size : 0;
    if (!S_ISDIR(st.st_mode) || depth >= _FILE_BELOW_DEPTH_MAX)
        return 0;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return 0;
    }
    uint64_t total = 0;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            total += _file_size_at(dirfd(dir), e->d_name, depth + 1);
    closedir(dir);
    return total;
}

bool file_dir_remove_below(const char *root, const char *relative)
{
    const char *last = nullptr;
    int fd = _file_below_parent_open(root, relative, &last);
    if (fd < 0)
        return false;
    bool ok = _file_remove_at(fd, last, 0);
    close(fd);
    return ok;
}

uint64_t file_path_size_below(const char *root, const char *relative)
{
    const char *last = nullptr;
    int fd = _file_below_parent_open(root, relative, &last);
    if (fd < 0)
        return 0;
    uint64_t total = _file_size_at(fd, last, 0);
    close(fd);
    return total;
}

uint32_t file_dir_subdirs_list_nofollow(const char *directory, char (*names)[FILE_NAME_SLOT], uint32_t capacity)
{
    if (!directory || !names || capacity == 0)
        return 0;
    DIR *dir = opendir(directory);
    if (!dir)
        return 0;
    std::vector<std::string> found;
    try {
        struct dirent *e;
        while ((e = readdir(dir)) != nullptr) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || strlen(e->d_name) > FILE_NAME_SLOT - 1)
                continue;
            // A link has type DT_LNK and is skipped even when it leads to a directory. For an
            // unknown type, fstatat with AT_SYMLINK_NOFOLLOW applies the same rule.
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir)
                found.emplace_back(e->d_name);
        }
    } catch (const std::bad_alloc &) {
        found.clear();
    }
    closedir(dir);
    uint32_t count = _file_names_store_sorted(found, names, capacity);
    return count;
}

// Syncs the directory itself, which is what makes a newly created or renamed entry in it durable.
// To replace a file durably, write it with file_write_sync, then file_rename, then call this on
// the folder.
bool file_dir_sync(const char *path)
{
    if (!path)
        return false;
    int fd = _file_open_fd(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    close(fd);
    return rc == 0;
}

uint32_t file_dir_files_list(const char *directory, const char *suffix, char (*names)[FILE_NAME_SLOT],
                             uint32_t capacity)
{
    if (!directory || !names || capacity == 0)
        return 0;
    DIR *dir = opendir(directory);
    if (!dir)
        return 0;
    size_t sl = suffix ? strlen(suffix) : 0;
    uint32_t count = 0;
    struct dirent *e;
    while (count < capacity && (e = readdir(dir)) != nullptr) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || _file_entry_is_dir(directory, e))
            continue;
        if (sl) {
            size_t nl = strlen(e->d_name);
            // Compares the end of the name: for "map.txt" and ".txt" it starts at 7 - 4 = 3. The
            // length test first keeps that start from going below the name, and case matters.
            if (nl < sl || memcmp(e->d_name + nl - sl, suffix, sl) != 0)
                continue;
        }
        _file_name_store(names[count++], e->d_name);
    }
    closedir(dir);
    return count;
}

// Standard input: one reader thread per process fills a ring that callers wait on.

#define _STDIN_RING_SIZE 4096

// Shared by the reader thread, which advances write_index, and the callers, who advance
// read_index, all under mutex. Equal indexes mean empty, so one slot stays unused and the ring
// holds at most 4095 bytes.
static struct {
    thread_mutex_t mutex;
    thread_cond_t space; // signalled when a byte is taken
    thread_cond_t ready; // broadcast when bytes arrive or input ends
    bool piped;          // not a terminal: the reader waits for room instead of dropping
    uint8_t ring[_STDIN_RING_SIZE];
    uint32_t read_index;
    uint32_t write_index;
    bool ended;
} _stdin;

static thread_once_t _stdin_once;

// The terminal settings from before the first mode change. The mutex is initialised statically
// because file_stdin_raw_mode_set may be called before the reader's start code has run.
static struct {
    thread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    struct termios saved;
    bool have_saved;
} _term;

static void _file_term_restore(void)
{
    thread_mutex_lock(&_term.mutex);
    if (_term.have_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &_term.saved);
    thread_mutex_unlock(&_term.mutex);
}

// Ctrl+C and friends end the program without running atexit; put the terminal
// back first, or the user's shell is left without echo.
static void _file_term_on_signal(int sig)
{
    // Taking _term.mutex here could deadlock if the signal interrupted the thread that holds it,
    // so the handler goes without the lock.
    if (_term.have_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &_term.saved);
    // The signal is blocked while its handler runs, so the raised one arrives on return and meets
    // the default action. The parent process then sees a death by that signal, not a normal exit.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Only signals that still have their default action: a handler the program set
// itself leads to a normal exit and the atexit restore.
static void _file_term_signals_hook(void)
{
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : sigs) {
        struct sigaction old;
        // Ignored signals are left alone as well, so a program started with SIGHUP ignored keeps
        // running after a hangup.
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = _file_term_on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

bool file_stdin_raw_mode_set(bool on)
{
    if (!isatty(STDIN_FILENO))
        return false;
    thread_mutex_lock(&_term.mutex);
    struct termios t;
    bool ok = tcgetattr(STDIN_FILENO, &t) == 0;
    if (ok && !_term.have_saved) {
        // Stored on the first successful call only; a later call would otherwise save the already
        // changed mode as the one to restore. The same condition registers the exit and signal
        // hooks once.
        _term.saved = t;
        _term.have_saved = true;
        // A program that ends without switching back leaves the shell usable.
        atexit(_file_term_restore);
        _file_term_signals_hook();
    }
    if (ok) {
        // ISIG stays on so Ctrl+C still interrupts.
        if (on) {
            // Clearing ICANON delivers keys without waiting for Enter. VMIN 1 and VTIME 0 make
            // read block until at least one byte is there, so the reader thread sleeps instead of
            // spinning.
            t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        } else {
            t.c_lflag |= ICANON | ECHO;
        }
        ok = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    thread_mutex_unlock(&_term.mutex);
    return ok;
}

static void *_file_stdin_reader(void *arg)
{
    (void)arg;
    if (isatty(STDIN_FILENO))
        file_stdin_raw_mode_set(true);
    uint8_t buf[256];
    for (;;) {
        // Reads without holding the mutex, as this call can block for as long as nobody types, and
        // callers must still be able to take buffered bytes or time out.
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        thread_mutex_lock(&_stdin.mutex);
        if (n <= 0) {
            // End of file and read errors both end input for good. Bytes already in the ring stay
            // readable, since _file_stdin_take looks at the ring before this flag.
            _stdin.ended = true;
            thread_cond_broadcast(&_stdin.ready);
            thread_mutex_unlock(&_stdin.mutex);
            return nullptr;
        }
        for (ssize_t i = 0; i < n; i++) {
            // Full means the next write position would meet read_index: with read_index 0 and
            // write_index 4095, next is 4096 % 4096 = 0. Storing anyway would make a full ring
            // look empty.
            uint32_t next = (_stdin.write_index + 1) % _STDIN_RING_SIZE;
            // A script piped in must arrive whole; keys typed faster than
            // anyone reads are dropped.
            while (next == _stdin.read_index && _stdin.piped) {
                // What is buffered must be seen, or no one makes room.
                thread_cond_broadcast(&_stdin.ready);
                // Waiting releases the mutex so that _file_stdin_take can run. The surrounding
                // loop tests again after each wakeup, because a wakeup alone does not prove there
                // is room.
                thread_cond_wait(&_stdin.space, &_stdin.mutex);
            }
            if (next == _stdin.read_index)
                continue; // full: the byte is dropped
            _stdin.ring[_stdin.write_index] = buf[i];
            _stdin.write_index = next;
        }
        thread_cond_broadcast(&_stdin.ready);
        thread_mutex_unlock(&_stdin.mutex);
    }
}

static void _file_stdin_start(void)
{
    thread_mutex_init(&_stdin.mutex);
    thread_cond_init(&_stdin.space);
    thread_cond_init(&_stdin.ready);
    // Set before the thread is created, since the reader relies on the mutex, both conditions and
    // this flag from its first byte.
    _stdin.piped = !isatty(STDIN_FILENO);
    thread_t *t = thread_create(_file_stdin_reader, nullptr);
    if (t) {
        thread_detach(t);
    } else {
        // No reader means no input will ever come.
        _stdin.ended = true;
    }
}

// Waits until a byte is buffered or input has ended; false on timeout. The
// console loop waits here all the time: a polling sleep woke it 200 times a
// second for nothing.
static bool _file_stdin_wait(uint32_t timeout_ms)
{
    // A fixed end time keeps wakeups from extending the wait: with 100 ms asked and a wakeup after
    // 30, the next wait is for 70.
    const uint64_t until = time_monotonic_ms_get() + timeout_ms;
    thread_mutex_lock(&_stdin.mutex);
    for (;;) {
        // Ended input counts as ready, so a caller goes on to _file_stdin_take and learns of the
        // end at once instead of sitting out its timeout.
        if (_stdin.read_index != _stdin.write_index || _stdin.ended) {
            thread_mutex_unlock(&_stdin.mutex);
            return true;
        }
        const uint64_t now = time_monotonic_ms_get();
        if (now >= until) {
            thread_mutex_unlock(&_stdin.mutex);
            return false;
        }
        thread_cond_timed_wait(&_stdin.ready, &_stdin.mutex, (uint32_t)(until - now));
    }
}

// Takes one byte: 1 with a byte, 0 when the ring is empty, -1 when it is empty
// and input has ended.
static int _file_stdin_take(char *out)
{
    thread_mutex_lock(&_stdin.mutex);
    int rc;
    if (_stdin.read_index != _stdin.write_index) {
        *out = (char)_stdin.ring[_stdin.read_index];
        _stdin.read_index = (_stdin.read_index + 1) % _STDIN_RING_SIZE;
        // Wakes the reader if it is waiting for room for piped input; otherwise the signal has no
        // effect.
        thread_cond_signal(&_stdin.space);
        rc = 1;
    } else {
        rc = _stdin.ended ? -1 : 0;
    }
    thread_mutex_unlock(&_stdin.mutex);
    return rc;
}

// Returns 1 with a byte, 0 on timeout and -1 at the end of input or without out. With several
// callers, another may take the byte between the wait and the take, and then 0 can come before the
// timeout is over.
int file_stdin_char_read(char *out, uint32_t timeout_ms)
{
    if (!out)
        return -1;
    thread_once(&_stdin_once, _file_stdin_start);
    if (!_file_stdin_wait(timeout_ms))
        return 0;
    return _file_stdin_take(out);
}

int file_stdin_line_read(char *buffer, size_t capacity, uint32_t timeout_ms)
{
    if (!buffer || capacity == 0)
        return -1;
    // Starts the reader on first use by either read function, so a program that asks for no input
    // keeps its terminal mode and its standard input untouched.
    thread_once(&_stdin_once, _file_stdin_start);
    if (!_file_stdin_wait(timeout_ms))
        return 0;
    size_t stored = 0;
    for (;;) {
        char c;
        int rc = _file_stdin_take(&c);
        if (rc == 1) {
            if (c == '\n') {
                buffer[stored] = '\0';
                return 1;
            }
            // Characters beyond capacity - 1 are taken and thrown away, so an overlong line does
            // not spill into the next call. With capacity 4, "abcdef" and a newline gives "abc".
            // Carriage returns are dropped wherever they occur.
            if (c != '\r' && stored < capacity - 1)
                buffer[stored++] = c;
            continue;
        }
        if (rc < 0) {
            // A last line without a newline is still delivered as 1; the following call then finds
            // nothing stored and returns -1.
            buffer[stored] = '\0';
            return stored ? 1 : -1;
        }
        // The timeout runs anew for each wait, so a slow line can take longer in total. If it
        // expires after some characters, those are returned as a line with 1, and what is typed
        // later begins the next one.
        if (!_file_stdin_wait(timeout_ms)) {
            buffer[stored] = '\0';
            return stored ? 1 : 0;
        }
    }
}
