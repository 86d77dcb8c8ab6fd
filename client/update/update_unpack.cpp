// Update files on disk: the tar walk of a downloaded component, the swap of a
// staged build over the install and the clean-up of its backups. Nothing here
// follows a symbolic link when it removes or moves.
#include "client/update/update_unpack.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/net_compress.h"

// Turns a downloaded component into files in a staging folder, then exchanges them with the
// install, one top-level name at a time. The swap lists the staging folder, records the backup
// names, and moves each old entry to a name ending in ".old" before its replacement takes the
// place. If a move fails, the list of completed exchanges is used to undo them. After a successful
// swap the record and the backups stay on disk until updater_leftovers_clean uses the one to
// delete the other. Install paths are relative, so the working folder must be the install folder.
#define _UPDATER_TAG "Updater"
#define _TAR_BLOCK 512

// Top-level names that hold the player's data; a build never replaces them.
static const char *const _user_data_names[] = {"worlds", "cache", "screenshots", "config.json"};

static bool _swap_rename_default(const char *from, const char *to)
{
    return rename(from, to) == 0;
}

// The moves of old and new entries go through this pointer, those of the roll-back included. It is
// process-wide and has no lock, so change it only while no swap runs.
static updater_rename_fn_t _swap_rename = _swap_rename_default;

void updater_swap_rename_set(updater_rename_fn_t rename_fn)
{
    _swap_rename = rename_fn ? rename_fn : _swap_rename_default;
}

static void _unpack_error_set(char *error, size_t error_size, const char *text)
{
    if (error && error_size)
        core_snprintf(error, error_size, "%s", text);
}

// Octal text of a header field; false for a stray character or no digit.
static bool _unpack_octal_read(const uint8_t *field, size_t size, uint64_t *out)
{
    size_t i = 0;
    while (i < size && (field[i] == ' ' || field[i] == 0))
        i++;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < size && field[i] != ' ' && field[i] != 0; i++) {
        // Once value exceeds UINT64_MAX >> 3 the next shift would lose bits, so such a field is
        // refused instead of wrapping. "00000001750" reads as 1000.
        if (field[i] < '0' || field[i] > '7' || value > (UINT64_MAX >> 3))
            return false;
        value = (value << 3) | (uint64_t)(field[i] - '0');
        digits++;
    }
    if (!digits)
        return false;
    *out = value;
    return true;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as present and is
// moved or removed like the rest.
static bool _lexists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Refuses paths that could leave the destination or touch the player's data.
static bool _unpack_path_safe(const char *path)
{
    size_t length = strlen(path);
    if (!length || path[0] == '/' || path[0] == '\\' || (length > 1 && path[1] == ':') || strchr(path, '\\'))
        return false;
    const char *top = nullptr;
    size_t top_length = 0;
    for (const char *part = path; *part;) {
        const char *end = strchr(part, '/');
        size_t n = end ? (size_t)(end - part) : strlen(part);
        if (n == 2 && part[0] == '.' && part[1] == '.')
            return false;
        // Because empty and "." components are skipped, "./worlds/a" is seen as "worlds" and
        // refused, while "data/worlds/a" passes since only the first real component counts. A path
        // of just "./" has no top and is accepted.
        if (!top && n > 0 && !(n == 1 && part[0] == '.')) {
            top = part;
            top_length = n;
        }
        if (!end)
            break;
        part = end + 1;
    }
    for (const char *name : _user_data_names)
        if (top && top_length == strlen(name) && !memcmp(top, name, top_length))
            return false;
    return true;
}

// Length of the first real component ("." components skipped), 0 for none.
static size_t _unpack_top_length(const char *path)
{
    for (const char *part = path; *part;) {
        const char *end = strchr(part, '/');
        size_t n = end ? (size_t)(end - part) : strlen(part);
        if (n > 0 && !(n == 1 && part[0] == '.'))
            return n;
        if (!end)
            break;
        part = end + 1;
    }
    return 0;
}

// Steps through 512-byte headers, each followed by data padded to whole blocks. Paths come from
// the archive, so _unpack_path_safe has to pass before one is used on disk. On failure the files
// written so far remain in destination.
static bool _unpack_walk(const uint8_t *tar, size_t size, const char *destination, long long *files, char *error,
                         size_t error_size)
{
    std::string long_name;
    bool long_pending = false;
    size_t offset = 0;
    // offset never passes size, so the subtraction cannot wrap. A header starting with a 0 byte
    // ends the walk, as the zero blocks that close a tar do; running out of data ends it without
    // an error too.
    while (size - offset >= _TAR_BLOCK && tar[offset] != 0) {
        const uint8_t *header = tar + offset;
        uint64_t entry_size = 0;
        if (!_unpack_octal_read(header + 124, 12, &entry_size)) {
            _unpack_error_set(error, error_size, "malformed archive entry");
            return false;
        }
        size_t data_at = offset + _TAR_BLOCK;
        // Comparing with the bytes left cannot overflow, whereas adding entry_size to data_at
        // could.
        if (entry_size > size - data_at) {
            _unpack_error_set(error, error_size, "archive entry runs past the end");
            return false;
        }
        const uint8_t *data = tar + data_at;
        // Rounds up to whole blocks: 1000 bytes take 1024, 512 take 512 and 0 take none. The
        // archive may stop inside the last padding, which is why offset is clamped to size below.
        size_t next = data_at + (size_t)((entry_size + _TAR_BLOCK - 1) / _TAR_BLOCK * _TAR_BLOCK);
        char type = (char)header[156];
        // In GNU tar an 'L' entry holds the path of the entry that follows it, for paths too long
        // for the 100-byte name field. long_name keeps it until the next header uses it up.
        if (type == 'L') {
            if (entry_size >= _TAR_BLOCK) {
                _unpack_error_set(error, error_size, "an archived path is too long");
                return false;
            }
            long_name.assign((const char *)data, strnlen((const char *)data, (size_t)entry_size));
            long_pending = true;
            offset = next < size ? next : size;
            continue;
        }
        std::string path;
        if (long_pending) {
            path = long_name;
            long_pending = false;
        } else if (header[345] != 0) {
            path.assign((const char *)header + 345, strnlen((const char *)header + 345, 155));
            path += '/';
            path.append((const char *)header, strnlen((const char *)header, 100));
        } else {
            path.assign((const char *)header, strnlen((const char *)header, 100));
        }
        if (!_unpack_path_safe(path.c_str())) {
            logger_log(LOG_ERROR, _UPDATER_TAG, "Refusing archive path '%s'", path.c_str());
            _unpack_error_set(error, error_size, "the archive contains an unsafe path");
            return false;
        }
        char full[FILE_PATH_MAX];
        int n = core_snprintf(full, sizeof full, "%s/%s", destination, path.c_str());
        if (n < 0 || (size_t)n >= sizeof full || _unpack_top_length(path.c_str()) > UPDATER_TOP_NAME_MAX) {
            _unpack_error_set(error, error_size, "an archived path is too long");
            return false;
        }
        if (type == '5') {
            size_t end = strlen(full);
            while (end > 1 && full[end - 1] == '/')
                full[--end] = 0;
            if (!file_dir_recursive_create(full)) {
                _unpack_error_set(error, error_size, "cannot create a folder from the archive");
                return false;
            }
        } else if (type == '0' || type == 0) {
            bool ok = true;
            // An archive may list a file before its folder or leave the folder out, so the parent
            // is created first. full is cut at its last slash for that call and then restored for
            // the write.
            if (char *slash = strrchr(full, '/')) {
                *slash = 0;
                ok = file_dir_recursive_create(full);
                *slash = '/';
            }
            if (!ok || !file_write(full, data, (size_t)entry_size)) {
                logger_log(LOG_ERROR, _UPDATER_TAG, "Cannot write '%s'", full);
                _unpack_error_set(error, error_size, "cannot write the unpacked files");
                return false;
            }
            (*files)++;
            uint64_t mode = 0;
            // One execute bit is enough: 0755 & 0111 is nonzero, while 0644 & 0111 is 0. An
            // unreadable mode or a failed change does not stop the unpacking.
            if (_unpack_octal_read(header + 100, 8, &mode) && (mode & 0111) && !file_executable_set(full))
                logger_log(LOG_WARN, _UPDATER_TAG, "Cannot make '%s' executable", full);
        } else {
            logger_log(LOG_WARN, _UPDATER_TAG, "Skipping archive entry '%s' of type '%c'", path.c_str(), type);
        }
        offset = next < size ? next : size;
    }
    return true;
}

// The unpacked size must be known in advance: it is handed to the decompressor and has to equal
// the size that comes back, so a mismatch is refused before anything touches the disk. Missing
// data or destination returns false with an empty error text.
bool updater_archive_unpack(const void *data, size_t length, uint64_t expected_size, const char *destination,
                            char *error, size_t error_size)
{
    if (error && error_size)
        error[0] = 0;
    if (!data || !length || !destination || !destination[0])
        return false;
    if (expected_size < 1 || expected_size > UPDATER_UNPACKED_MAX) {
        _unpack_error_set(error, error_size, "the manifest's unpacked size is not plausible");
        return false;
    }
    size_t size = 0;
    uint8_t *tar = net_decompress_alloc(data, length, (size_t)expected_size, &size);
    if (!tar || size != expected_size) {
        mem_free(tar);
        _unpack_error_set(error, error_size, "the download does not unpack (corrupt or truncated)");
        return false;
    }
    if (!file_dir_recursive_create(destination)) {
        mem_free(tar);
        _unpack_error_set(error, error_size, "cannot create the staging folder");
        return false;
    }
    long long files = 0;
    bool ok = _unpack_walk(tar, size, destination, &files, error, error_size);
    mem_free(tar);
    if (ok)
        logger_log(LOG_INFO, _UPDATER_TAG, "Unpacked %lld files into %s", files, destination);
    return ok;
}

struct _staged_entry_t {
    std::string name;
    bool folder;
    bool link;
};

// Every entry directly inside folder, folders first, each group by name.
static bool _staging_list(const char *folder, std::vector<_staged_entry_t> &out)
{
    DIR *dir = opendir(folder);
    if (!dir)
        return false;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string full = std::string(folder) + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        out.push_back({e->d_name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const _staged_entry_t &a, const _staged_entry_t &b) {
        return a.folder != b.folder ? a.folder : a.name < b.name;
    });
    return true;
}

bool updater_staging_check(const char *folder, char *error, size_t error_size)
{
    std::vector<_staged_entry_t> entries;
    if (!_staging_list(folder, entries)) {
        _unpack_error_set(error, error_size, "cannot read the staging folder");
        return false;
    }
    if (entries.size() > UPDATER_TOP_ENTRIES_MAX) {
        logger_log(LOG_ERROR, _UPDATER_TAG, "The build has %zu top-level entries; at most %d can be installed",
                   entries.size(), UPDATER_TOP_ENTRIES_MAX);
        _unpack_error_set(error, error_size, "the build has too many top-level entries");
        return false;
    }
    for (const _staged_entry_t &entry : entries) {
        // The name limit pairs with updater_leftovers_clean, which accepts up to
        // UPDATER_TOP_NAME_MAX + 4 characters, the 4 being ".old". A longer name would leave a
        // backup that is never removed.
        if (entry.name.size() > UPDATER_TOP_NAME_MAX || entry.link) {
            logger_log(LOG_ERROR, _UPDATER_TAG, "Refusing archive path '%s'", entry.name.c_str());
            _unpack_error_set(error, error_size, "the archive contains an unsafe path");
            return false;
        }
    }
    return true;
}

// Runs before the first move, so it lists a backup name for each staged entry, including those the
// install does not have yet. updater_leftovers_clean skips names that do not exist.
static bool _backups_record(const std::vector<_staged_entry_t> &entries)
{
    json_doc_t doc;
    doc.SetArray();
    for (const _staged_entry_t &entry : entries) {
        std::string backup = entry.name + ".old";
        // Passing the allocator makes the JSON value copy the characters, which is needed because
        // backup is destroyed at the end of each pass.
        doc.PushBack(json_value_t(backup.c_str(), (rapidjson::SizeType)backup.size(), doc.GetAllocator()),
                     doc.GetAllocator());
    }
    std::string text;
    if (!json_write(&doc, 0, &text))
        return false;
    const char *tmp = UPDATER_BACKUPS_FILE ".tmp";
    return file_write_new_sync(tmp, text.data(), text.size()) && file_rename(tmp, UPDATER_BACKUPS_FILE);
}

// One completed exchange. backed_up is false for an entry the install did not have before, so
// there is nothing to put back.
struct _moved_t {
    std::string name;
    bool backed_up;
};

// Undoes completed exchanges only; updater_swap_apply restores the entry that failed before it
// calls this. The entries are separate top-level names, so the order of undoing them does not
// matter.
static void _swap_roll_back(const std::vector<_moved_t> &moved)
{
    for (const _moved_t &entry : moved) {
        std::string staged = std::string(UPDATER_STAGING_DIR "/") + entry.name;
        // The new entry goes back to the staging folder; removed only when it cannot.
        if (!_swap_rename(entry.name.c_str(), staged.c_str()))
            file_dir_remove(entry.name.c_str());
        if (entry.backed_up) {
            std::string backup = entry.name + ".old";
            if (!_swap_rename(backup.c_str(), entry.name.c_str()))
                logger_log(LOG_ERROR, _UPDATER_TAG, "Cannot put '%s' back; it is kept as '%s'", entry.name.c_str(),
                           backup.c_str());
        }
    }
    // Without the record updater_leftovers_clean deletes nothing, so a backup that could not be
    // put back survives the next clean-up.
    remove(UPDATER_BACKUPS_FILE);
    logger_log(LOG_ERROR, _UPDATER_TAG, "Update not applied; the install is unchanged");
}

// Exchanges an entry in two moves: "bin" becomes "bin.old", then the staged "bin" becomes "bin".
// The staging folder has to be on the same file system as the install, because rename does not
// work across file systems.
bool updater_swap_apply(void)
{
    std::vector<_staged_entry_t> entries;
    _staging_list(UPDATER_STAGING_DIR, entries);
    if (entries.empty()) {
        logger_log(LOG_ERROR, _UPDATER_TAG, "Nothing staged to apply");
        return false;
    }
    char error[160];
    if (!updater_staging_check(UPDATER_STAGING_DIR, error, sizeof error)) {
        logger_log(LOG_ERROR, _UPDATER_TAG, "Update not applied; the install is unchanged");
        return false;
    }
    if (!_backups_record(entries)) {
        logger_log(LOG_ERROR, _UPDATER_TAG, "Cannot record the backups in '%s'", UPDATER_BACKUPS_FILE);
        logger_log(LOG_ERROR, _UPDATER_TAG, "Update not applied; the install is unchanged");
        return false;
    }
    std::vector<_moved_t> moved;
    for (const _staged_entry_t &entry : entries) {
        const char *name = entry.name.c_str();
        std::string backup = entry.name + ".old";
        std::string staged = std::string(UPDATER_STAGING_DIR "/") + entry.name;
        // A backup left from an earlier update would block the move below, as rename cannot
        // replace a folder that has content.
        if (_lexists(backup.c_str()))
            file_dir_remove(backup.c_str());
        bool backed_up = false;
        if (_lexists(name)) {
            if (!_swap_rename(name, backup.c_str())) {
                logger_log(LOG_ERROR, _UPDATER_TAG, "Cannot move '%s' aside", name);
                _swap_roll_back(moved);
                return false;
            }
            backed_up = true;
        }
        if (!_swap_rename(staged.c_str(), name)) {
            logger_log(LOG_ERROR, _UPDATER_TAG, "Cannot move the new '%s' into place", name);
            if (backed_up && !_swap_rename(backup.c_str(), name))
                logger_log(LOG_ERROR, _UPDATER_TAG, "Cannot put '%s' back; it is kept as '%s'", name, backup.c_str());
            _swap_roll_back(moved);
            return false;
        }
        moved.push_back({entry.name, backed_up});
    }
    return true;
}

// Deletes the backups named in the record, after which the previous build can no longer be
// restored from them. No record means nothing to do; an unreadable one leaves itself and the
// backups in place.
void updater_leftovers_clean(void)
{
    if (!file_regular_check(UPDATER_BACKUPS_FILE))
        return;
    size_t size = 0;
    char *text = file_read_alloc(UPDATER_BACKUPS_FILE, &size);
    json_doc_t doc;
    if (!text || !json_parse(&doc, text, size, nullptr, nullptr) || !doc.IsArray()) {
        mem_free(text);
        logger_log(LOG_WARN, _UPDATER_TAG, "'%s' is not readable; no backups removed", UPDATER_BACKUPS_FILE);
        return;
    }
    mem_free(text);
    int removed = 0, failed = 0;
    for (const json_value_t &item : doc.GetArray()) {
        if (!item.IsString())
            continue;
        const char *name = item.GetString();
        // Comparing this length with strlen exposes a NUL inside the string. "bin.old" passes with
        // length 7, ".old" fails with length 4, and "a/b.old" fails for its slash.
        size_t length = item.GetStringLength();
        // Only plain names of backups in the working folder.
        bool plain = length > 4 && length <= UPDATER_TOP_NAME_MAX + 4 && strlen(name) == length &&
                     !strchr(name, '/') && !strcmp(name + length - 4, ".old");
        if (!plain || !_lexists(name))
            continue;
        if (file_dir_remove(name))
            removed++;
        else
            failed++, logger_log(LOG_WARN, _UPDATER_TAG, "Cannot remove the old '%s'", name);
    }
    // The record stays while a backup is left, so the next start tries again.
    if (!failed)
        remove(UPDATER_BACKUPS_FILE);
    if (removed)
        logger_log(LOG_INFO, _UPDATER_TAG, "Removed %d leftovers of the last update", removed);
}
