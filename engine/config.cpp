// Configuration registry: typed entries resolved from default, file and command
// line, kept under one lock, and written back through a temporary file.
#include "engine/config.h"

#include "engine/cmdline.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Entries live in one growing array. Registering a key stores its default, lets the loaded
// document and then the command line replace it, and clamps the result; a reload request parses
// the file again and repeats this for the existing entries. Getters copy values out under the
// mutex. The ordinary setters change an entry under the lock, release it, dispatch config:changed,
// then lock again to merge the entries into a copy of the loaded document and write that.
// config_init has to run first, because the other public calls return early while the initialised
// flag is off. Functions ending in _locked expect their caller to hold the mutex.
#define CONFIG_TAG "Config"
// A settings file is small; anything bigger is not one of ours.
#define CONFIG_FILE_MAX_BYTES (16u * 1024u * 1024u)

// One setting. The type picks which of i, b, f and text holds the value; the others stay unused.
// Entries are plain data: the array moves them with realloc and memmove and copies them by
// assignment, so a member with a constructor or a pointer into the entry itself would break. The
// char pointers are owned and released by _config_entry_free.
struct _config_entry_t {
    char key[CONFIG_KEY_MAX + 1];
    // The key as a command line option, with '_' turned into '-'; it is unused for JSON entries,
    // which get no option.
    char option[CONFIG_KEY_MAX + 1];
    uint32_t type;
    char *description;
    char *group;
    char *subgroup;
    // The range applies only when max is greater than min, so an entry registered without meta
    // (both 0) is unbounded. Both limits are doubles even for integer entries.
    double min;
    double max;
    // Stored and handed to config_iterate callbacks; no value is rounded to it.
    double step;
    uint8_t hidden;
    int64_t i;
    uint8_t b;
    double f;
    char *text; // string and JSON values
    // While a value set for this run only is in force: the value the file keeps.
    char *saved_text;
};

// The single registry instance. The mutex guards the entries, the document and the path flags,
// while the atomic flag lets public calls turn back before they touch a mutex that may not exist.
struct _config_state_t {
    _config_entry_t *entries;
    // Slots below count are live; those from count up to capacity are allocated but hold nothing
    // that may be read or freed.
    uint32_t count;
    uint32_t capacity;
    json_doc_t *doc; // the last file that loaded, NULL when none did
    char *path;
    // Set only by config_init when stat on the path fails, and left alone until the next init.
    bool first_run;
    // A regular file that was read but did not parse: it is moved aside before
    // the next write.
    bool bad_file;
    // The path is not ours to replace (not a regular file, or a file we could
    // not read): nothing is written to it.
    bool keep_path;
    // Event type ids obtained in config_init; the names they stand for are in the type_register
    // calls there.
    uint32_t ev_loaded;
    uint32_t ev_reload;
    uint32_t ev_changed;
    uint32_t ev_saved;
    // Zero means that no listener is installed, so shutdown has nothing to remove.
    uint64_t reload_listener;
    engine_t *engine;
    thread_mutex_t mutex;
    // Turned on in config_init once the mutex, function table and event types exist, and turned
    // off in shutdown before they are freed.
    std::atomic<bool> initialised;
    config_api_t *api;
};

static _config_state_t g_config;

// Parses into a throwaway document just to learn whether the text is valid; NULL counts as
// invalid.
static bool _config_json_valid(const char *text)
{
    if (!text)
        return false;
    json_doc_t doc;
    return json_parse(&doc, text, strlen(text), nullptr, nullptr);
}

// Linear search by exact, case-sensitive key. The pointer is good only while the lock stays held,
// since a registration may reallocate the array and an unregistration shifts later entries down.
static _config_entry_t *_config_find_locked(const char *key)
{
    if (!key)
        return nullptr;
    for (uint32_t i = 0; i < g_config.count; i++) {
        if (strcmp(g_config.entries[i].key, key) == 0)
            return &g_config.entries[i];
    }
    return nullptr;
}

// Splits a dotted key into the member names to walk in the JSON tree: "a.b.c" gives "a", "b", "c".
// The result has at least one element, which the write loop relies on when it takes
// segments.back(). Adjacent dots give an empty segment: "a..b" becomes "a", "", "b".
static std::vector<std::string> _config_split(const char *key)
{
    std::vector<std::string> parts;
    const char *start = key;
    for (const char *p = key;; p++) {
        if (*p == '.' || *p == '\0') {
            parts.emplace_back(start, (size_t)(p - start));
            if (*p == '\0')
                break;
            start = p + 1;
        }
    }
    return parts;
}

// Converts with saturation, because casting a double outside the int64 range is undefined
// behaviour in C++. 2.9 becomes 2, -2.9 becomes -2, 1e30 becomes INT64_MAX and NaN becomes 0.
static int64_t _config_to_i64(double value)
{
    if (std::isnan(value))
        return 0;
    // INT64_MAX has no exact double; the literal rounds up to 2^63, the first value that no longer
    // fits, so the comparison must include equality.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return (int64_t)value; // truncates toward zero
}

// Pulls a number back into its range and warns only when it changed. With a range of [1, 10], 12
// becomes 10 and 0 becomes 1. Entries of other types pass through untouched.
static void _config_clamp_locked(_config_entry_t *entry)
{
    // Written as a negated comparison so that a NaN limit also means no range.
    if (!(entry->max > entry->min))
        return;
    if (entry->type == CONFIG_TYPE_FLOAT) {
        double old = entry->f;
        if (old < entry->min)
            entry->f = entry->min;
        else if (old > entry->max)
            entry->f = entry->max;
        if (entry->f != old)
            logger_log(LOG_WARN, CONFIG_TAG, "Config '%s' value %g is outside [%g, %g], clamped to %g", entry->key,
                       old, entry->min, entry->max, entry->f);
    } else if (entry->type == CONFIG_TYPE_INT) {
        // Fractional limits of an integer entry are truncated toward zero before the comparison,
        // so [0.5, 9.9] acts as [0, 9].
        int64_t lo = _config_to_i64(entry->min), hi = _config_to_i64(entry->max);
        int64_t old = entry->i;
        if (old < lo)
            entry->i = lo;
        else if (old > hi)
            entry->i = hi;
        if (entry->i != old)
            logger_log(LOG_WARN, CONFIG_TAG, "Config '%s' value %lld is outside [%lld, %lld], clamped to %lld",
                       entry->key, (long long)old, (long long)lo, (long long)hi, (long long)entry->i);
    }
}

static bool _config_set_text_locked(_config_entry_t *entry, const char *text)
{
    // The copy is made before the old text is freed, so a failed allocation leaves the entry as it
    // was. It also lets text point at the entry's current value.
    char *copy = string_duplicate_alloc(text ? text : "");
    if (!copy)
        return false;
    mem_free_q(entry->text);
    entry->text = copy;
    return true;
}

// Takes the file's value for the entry, when the loaded document has one of the right type.
static void _config_resolve_file_locked(_config_entry_t *entry)
{
    // Without a loaded document the entry keeps what it has, which is its default while it is
    // being registered.
    if (!g_config.doc || !g_config.doc->IsObject())
        return;
    const json_value_t *node = g_config.doc;
    // Descends one object per key segment. A missing member or a non-object on the way ends the
    // lookup silently: the file just has no value for this key. On a reload the entry therefore
    // keeps its current value and does not fall back to its default.
    for (const std::string &segment : _config_split(entry->key)) {
        if (!node->IsObject())
            return;
        auto it = node->FindMember(segment.c_str());
        if (it == node->MemberEnd())
            return;
        node = &it->value;
    }
    bool ok = false;
    switch (entry->type) {
    case CONFIG_TYPE_INT:
        // RapidJSON treats 3.0 as a double, so an integer entry accepts 3 from the file but
        // rejects 3.0 with the warning below.
        if (node->IsInt64()) {
            entry->i = node->GetInt64();
            ok = true;
        }
        break;
    case CONFIG_TYPE_BOOL:
        if (node->IsBool()) {
            entry->b = node->GetBool() ? 1 : 0;
            ok = true;
        }
        break;
    case CONFIG_TYPE_FLOAT:
        // Any JSON number will do here, so a float entry whose file value is the integer 3 reads
        // 3.0.
        if (node->IsNumber()) {
            entry->f = node->GetDouble();
            ok = true;
        }
        break;
    case CONFIG_TYPE_STRING:
        if (node->IsString()) {
            _config_set_text_locked(entry, node->GetString()); // out of memory keeps the old text
            ok = true;
        }
        break;
    case CONFIG_TYPE_JSON: {
        // The subtree is turned back into text, the form in which JSON entries are kept.
        char *text = json_write_alloc(node, 0, nullptr);
        if (text) {
            mem_free_q(entry->text);
            entry->text = text;
            // A value taken from the file ends a session override: the text just stored is now
            // both the value in force and the one to write back.
            mem_free_q(entry->saved_text);
            entry->saved_text = nullptr;
        }
        // Set even when the serializer returned nothing, since any JSON type fits this entry and
        // the wrong-type warning would mislead.
        ok = true;
        break;
    }
    }
    if (!ok)
        logger_log(LOG_WARN, CONFIG_TAG, "Config file value for '%s' has the wrong type, keeping current value",
                   entry->key);
}

// Lets an option given on the command line replace the value. JSON entries are skipped because
// _config_register creates no option for them. A value that cannot be used is logged.
static void _config_resolve_cmdline_locked(_config_entry_t *entry)
{
    if (entry->type == CONFIG_TYPE_JSON || !cmdline_option_refresh(entry->option))
        return;
    const char *value = g_config.engine->cmdline->get(entry->option);
    bool ok = false;
    switch (entry->type) {
    case CONFIG_TYPE_INT:
        ok = string_parse_int64(value, &entry->i);
        break;
    case CONFIG_TYPE_FLOAT: {
        double parsed = 0.0;
        // strtod-style input such as "inf" or "nan" must not get in: _config_entry_to_json refuses
        // such a float, and that makes the whole file write fail.
        if (string_parse_double(value, &parsed) && std::isfinite(parsed)) {
            entry->f = parsed;
            ok = true;
        }
        break;
    }
    case CONFIG_TYPE_BOOL:
        // An option without a value counts as true, so a bare --name switches the setting on.
        // Apart from that only "true", "1", "false" and "0" are accepted, in lower case.
        if (!value || strcmp(value, "true") == 0 || strcmp(value, "1") == 0) {
            entry->b = 1;
            ok = true;
        } else if (strcmp(value, "false") == 0 || strcmp(value, "0") == 0) {
            entry->b = 0;
            ok = true;
        }
        break;
    case CONFIG_TYPE_STRING:
        // Unlike a boolean, a string option without a value is rejected and the current text
        // stays.
        if (value) {
            _config_set_text_locked(entry, value);
            ok = true;
        }
        break;
    }
    if (!ok)
        logger_log(LOG_WARN, CONFIG_TAG, "Invalid cmdline value '%s' for config '%s', keeping current value",
                   value ? value : "(none)", entry->key);
}

// The order sets the priority: the command line runs after the file and so wins, and the clamp
// comes last to cover both. With default 5, file value 8, option value 20 and a maximum of 10, the
// entry ends at 10. The result is stored in the entry itself, which is also what a later write
// reads.
static void _config_resolve_locked(_config_entry_t *entry)
{
    _config_resolve_file_locked(entry);
    _config_resolve_cmdline_locked(entry);
    _config_clamp_locked(entry);
}

// Reads what the path holds into a new buffer. A regular file is read whole;
// a device or a FIFO is read to its end without waiting on a device that has
// nothing to give. *regular tells which it was; *readable is false when the
// path could not be opened or read at all.
static char *_config_read_path(const char *path, size_t *out_size, bool *regular, bool *readable)
{
    *regular = false;
    *readable = false;
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer yet, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // open succeeds on a directory in read-only mode, so directories are turned away here and look
    // to the caller like a path that could not be read.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    *regular = S_ISREG(st.st_mode);
    // A FIFO's writer may still be on its way; a device is read only as far as
    // it has data now.
    if (S_ISFIFO(st.st_mode)) {
        // With the flag cleared, a read from a FIFO waits for a connected writer that is slow,
        // where it would otherwise fail with EAGAIN and cut the text short.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::string text;
    bool ok = true;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        // For a device, having no data right now counts as the end and what was read so far is
        // kept. On a regular file the same error falls through to the failure branch.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !*regular)
            break;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // Tested before the append, so the buffer never grows past the limit: a file of exactly
        // 16777216 bytes is accepted, one byte more fails the whole read.
        if (text.size() + (size_t)n > CONFIG_FILE_MAX_BYTES) {
            ok = false;
            break;
        }
        text.append(chunk, (size_t)n);
    }
    close(fd);
    if (!ok)
        return nullptr;
    // The extra byte holds a terminator that the reported size leaves out. The caller releases the
    // buffer with mem_free_q.
    char *buffer = (char *)mem_alloc_q(text.size() + 1);
    if (!buffer)
        return nullptr;
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *out_size = text.size();
    *readable = true;
    return buffer;
}

// Stops writes to the path, with one warning the first time.
static void _config_keep_path_locked(const char *why)
{
    // The flag doubles as the record that the warning was given, so repeated failures stay quiet
    // until a regular file has been read and clears it.
    if (!g_config.keep_path)
        logger_log(LOG_WARN, CONFIG_TAG, "Config path '%s' %s; settings will not be written to it", g_config.path,
                   why);
    g_config.keep_path = true;
}

// Reads and parses the file; on success it replaces the loaded document.
// Decides as well whether a later write may move the path aside or replace it.
static bool _config_load_locked(void)
{
    // On each failure path the previously loaded document stays in place, so entries registered
    // later still resolve against the last good file.
    const char *path = g_config.path;
    size_t size = 0;
    bool regular = false, readable = false;
    char *text = _config_read_path(path, &size, &regular, &readable);
    if (!text) {
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to read config file '%s', keeping current values", path);
        // Nothing was read, so there is no broken content to preserve.
        g_config.bad_file = false;
        struct stat st;
        // A path that exists but could not be read must not be overwritten. When stat fails too,
        // typically because the file is gone, keep_path is left as it was and a later write may
        // create the file.
        if (stat(path, &st) == 0)
            _config_keep_path_locked(S_ISREG(st.st_mode) ? "could not be read" : "is not a regular file");
        return false;
    }
    // Devices, FIFOs and the like are read but never renamed or replaced.
    if (regular)
        g_config.keep_path = false;
    else
        _config_keep_path_locked("is not a regular file");

    json_doc_t *doc = new (std::nothrow) json_doc_t();
    const char *error = nullptr;
    size_t offset = 0;
    if (!doc || !json_parse(doc, text, size, &error, &offset)) {
        mem_free_q(text);
        delete doc;
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to parse config file '%s': %s (at byte %zu)", path,
                   error ? error : "unknown error", offset);
        // Only a regular file can be moved aside, so a device or FIFO with bad content does not
        // set the flag.
        g_config.bad_file = regular;
        return false;
    }
    mem_free_q(text);
    // Entries are looked up by member name, so an array or a bare value at the root is of no use.
    // It is handled like a parse error, and the file is moved aside before the next write.
    if (!doc->IsObject()) {
        delete doc;
        logger_log(LOG_WARN, CONFIG_TAG, "Config file '%s' root is not an object, ignoring it", path);
        g_config.bad_file = regular;
        return false;
    }
    // The old document is released only now that the new one has passed both checks.
    delete g_config.doc;
    g_config.doc = doc;
    g_config.bad_file = false;
    logger_log(LOG_INFO, CONFIG_TAG, "Loaded configuration from '%s'", path);
    return true;
}

// Moves a broken file to the first free "<path>.bad", "<path>.bad.1", ... so
// that an earlier broken copy is never overwritten. False when it could not.
static bool _config_move_aside_locked(std::string *aside)
{
    // Tries "<path>.bad" and then ".bad.1" up to ".bad.999". If ".bad" and ".bad.1" are taken, the
    // third round uses ".bad.2". With all 1000 names taken it gives up, and the caller then
    // refuses to write.
    for (unsigned n = 0; n < 1000; n++) {
        *aside = std::string(g_config.path) + ".bad";
        if (n > 0)
            *aside += "." + std::to_string(n);
        // RENAME_NOREPLACE makes the kernel do the existence check and the rename in one step, so
        // a file that appears in between is not overwritten.
        if (renameat2(AT_FDCWD, g_config.path, AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        // EINVAL and ENOSYS mean that the flag or the call is not supported, and lead to the
        // two-step way below. Other errors would hit the next name as well, so the loop ends.
        if (errno != EINVAL && errno != ENOSYS)
            return errno == ENOENT; // gone already: nothing left to keep
        // The file system cannot refuse to replace: look first.
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link also counts as a name in use.
        if (lstat(aside->c_str(), &st) == 0)
            continue;
        if (rename(g_config.path, aside->c_str()) == 0)
            return true;
        return errno == ENOENT;
    }
    return false;
}

// Replaces the first member of that name in its place (dropping later
// duplicates) or appends it; returns the stored value.
static json_value_t *_config_put(json_value_t *object, const std::string &name, json_value_t &value,
                                 json_allocator_t &alc)
{
    // The object argument must already be a JSON object, as RapidJSON's member functions require.
    // RapidJSON assignment moves, so value is null afterwards and the returned pointer is the way
    // to reach what was stored.
    auto it = object->FindMember(name.c_str());
    if (it == object->MemberEnd()) {
        // The name is copied into the document's allocator because the std::string behind it may
        // be gone before the document is.
        object->AddMember(json_value_t(name.c_str(), (rapidjson::SizeType)name.size(), alc), value, alc);
        return &(object->MemberEnd() - 1)->value;
    }
    // Kept as a position and not as an iterator, so the stored member can be found again after
    // erasing. Only later members are removed, so the index does not shift.
    size_t index = (size_t)(it - object->MemberBegin());
    it->value = value;
    // Putting 9 under "a" in {"a":1,"b":2,"a":3} yields {"a":9,"b":2}. EraseMember closes the gap,
    // keeps the order and returns the next member, so the loop advances only when nothing was
    // erased.
    for (auto later = object->MemberBegin() + index + 1; later != object->MemberEnd();) {
        if (later->name.GetStringLength() == name.size() &&
            memcmp(later->name.GetString(), name.data(), name.size()) == 0)
            later = object->EraseMember(later);
        else
            ++later;
    }
    return &(object->MemberBegin() + index)->value;
}

// Converts the entry's value for the file. A false result makes _config_write_locked abandon the
// entire write, so one value that cannot be expressed keeps all the others from being saved.
static bool _config_entry_to_json(const _config_entry_t *entry, json_value_t *out, json_allocator_t &alc)
{
    switch (entry->type) {
    case CONFIG_TYPE_INT:
        out->SetInt64(entry->i);
        return true;
    case CONFIG_TYPE_BOOL:
        out->SetBool(entry->b != 0);
        return true;
    case CONFIG_TYPE_FLOAT:
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(entry->f))
            return false;
        out->SetDouble(entry->f);
        return true;
    case CONFIG_TYPE_STRING:
        out->SetString(entry->text ? entry->text : "", alc);
        return true;
    case CONFIG_TYPE_JSON: {
        // Empty text is not valid JSON, so it is written as null.
        const char *text = entry->text && *entry->text ? entry->text : "null";
        json_doc_t parsed;
        if (!json_parse(&parsed, text, strlen(text), nullptr, nullptr))
            return false;
        // A deep copy into the target's allocator is needed because parsed and its memory go away
        // at the end of this block.
        out->CopyFrom(parsed, alc);
        return true;
    }
    }
    return false;
}

// Writes all bytes to "<path>.tmp", syncs it and renames it over the path, so
// a crash or a full disk never leaves a half-written settings file.
static bool _config_write_atomic(const char *path, const std::string &text)
{
    // The temporary name lies in the same directory, so the final rename stays within one file
    // system and can replace the target in a single step.
    std::string tmp = std::string(path) + ".tmp";
    file_handle_t *file = file_handle_open(tmp.c_str(), FILE_HANDLE_CREATE_NEW);
    if (!file) {
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to open config file '%s' for writing", path);
        return false;
    }
    // The settings hold stored server passwords: the owner alone reads them,
    // and the mode is set before a byte is written.
    bool ok = fchmodat(AT_FDCWD, tmp.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0 &&
              file_handle_write_at(file, 0, text.data(), text.size()) && file_handle_sync(file);
    // Closed before the result is looked at, so both the unlink and the rename work on a file that
    // is no longer open here.
    file_handle_close(file);
    if (!ok) {
        unlink(tmp.c_str());
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to write config file '%s'", tmp.c_str());
        return false;
    }
    // Comes after the sync: renaming first could, after a crash, leave the settings name pointing
    // at data that never reached the disk.
    if (!file_rename(tmp.c_str(), path)) {
        unlink(tmp.c_str());
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to replace config file '%s' with '%s'", path, tmp.c_str());
        return false;
    }
    return true;
}

// Builds the document and writes it. *attempted tells the caller whether
// "config:saved" is due (everything after the document was made).
static bool _config_write_locked(bool *attempted)
{
    *attempted = false;
    // Also covers a registry that was started without a path, which works in memory only.
    if (!g_config.path || g_config.keep_path)
        return false;
    // Something other than a file may have taken the path since it was read.
    struct stat st;
    if (stat(g_config.path, &st) == 0 && !S_ISREG(st.st_mode)) {
        _config_keep_path_locked("is not a regular file");
        return false;
    }
    json_doc_t *doc = new (std::nothrow) json_doc_t();
    if (!doc) {
        logger_log(LOG_ERROR, CONFIG_TAG, "Failed to allocate JSON document for persisting");
        return false;
    }
    *attempted = true;
    json_allocator_t &alc = doc->GetAllocator();
    // Starting from a copy of the loaded document carries over members that no registered entry
    // claims, such as those of a component that has not registered its keys yet.
    if (g_config.doc && g_config.doc->IsObject())
        doc->CopyFrom(*g_config.doc, alc);
    else
        doc->SetObject();

    for (uint32_t e = 0; e < g_config.count; e++) {
        const _config_entry_t *entry = &g_config.entries[e];
        _config_entry_t persisted;
        if (entry->saved_text) {
            persisted = *entry;
            persisted.text = entry->saved_text;
            entry = &persisted;
        }
        std::vector<std::string> segments = _config_split(entry->key);
        json_value_t *node = doc;
        // Walks every segment but the last and creates the objects that are missing. For key
        // "a.b.c" and a document {"a":5}, the 5 is replaced by an object, "b" is created inside
        // it, and "c" is then put into that.
        for (size_t s = 0; s + 1 < segments.size(); s++) {
            auto it = node->FindMember(segments[s].c_str());
            if (it != node->MemberEnd() && it->value.IsObject()) {
                node = &it->value;
            } else {
                json_value_t object(rapidjson::kObjectType);
                node = _config_put(node, segments[s], object, alc);
            }
        }
        json_value_t value;
        if (!_config_entry_to_json(entry, &value, alc)) {
            logger_log(LOG_WARN, CONFIG_TAG, "Failed to serialize config '%s'", entry->key);
            delete doc;
            return false;
        }
        _config_put(node, segments.back(), value, alc);
    }

    // The complete text exists before anything on disk is touched, so a failed serialization
    // leaves both the file and a broken predecessor where they are.
    std::string text;
    if (!json_write(doc, 4, &text)) {
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to serialize config '%s'", g_config.path);
        delete doc;
        return false;
    }
    delete doc;
    text += "\n";

    if (g_config.bad_file) {
        // Never replace a file we could not parse: the user's settings live there.
        std::string aside;
        if (!_config_move_aside_locked(&aside)) {
            logger_log(LOG_ERROR, CONFIG_TAG, "Failed to move unreadable config file '%s' aside to '%s', not writing",
                       g_config.path, aside.c_str());
            return false;
        }
        logger_log(LOG_WARN, CONFIG_TAG, "Config file '%s' could not be loaded; moved it aside to '%s'",
                   g_config.path, aside.c_str());
        // Cleared as soon as the move worked, even if the write below fails: the path no longer
        // holds the broken file, and a second attempt has nothing to move.
        g_config.bad_file = false;
    }
    if (!_config_write_atomic(g_config.path, text))
        return false;
    logger_log(LOG_DEBUG, CONFIG_TAG, "Persisted configuration to '%s'", g_config.path);
    return true;
}

// The payload size includes the terminator, so handlers can use it as a C string: "abc" is sent as
// 4 bytes. NULL text becomes an empty payload.
static void _config_dispatch_text(uint32_t type, const char *text)
{
    if (text)
        g_config.engine->events->dispatch(type, text, strlen(text) + 1);
    else
        g_config.engine->events->dispatch(type, nullptr, 0);
}

static void _config_reload_listener(event_t *, void *)
{
    // The listener is installed in config_init before the flag goes up, so a request arriving in
    // between is dropped.
    if (!g_config.initialised.load())
        return;
    thread_mutex_lock(&g_config.mutex);
    if (!g_config.path || !_config_load_locked()) {
        thread_mutex_unlock(&g_config.mutex);
        return;
    }
    // Resolving again also applies the command line again, so an option keeps its priority over
    // the freshly read file.
    for (uint32_t i = 0; i < g_config.count; i++)
        _config_resolve_locked(&g_config.entries[i]);
    // Copied under the lock and dispatched after unlocking, so a handler that calls back into the
    // registry does not find the mutex held here.
    std::string path = g_config.path;
    thread_mutex_unlock(&g_config.mutex);
    if (!g_config.engine->events->dispatch(g_config.ev_loaded, path.c_str(), path.size() + 1))
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to dispatch config:loaded");
}

// Releases the strings but not the entry, which is either a slot in the array or a local variable.
static void _config_entry_free(_config_entry_t *entry)
{
    mem_free_q(entry->description);
    mem_free_q(entry->group);
    mem_free_q(entry->subgroup);
    mem_free_q(entry->text);
    mem_free_q(entry->saved_text);
}

// Shared by the five register calls; value_text is the string or JSON default.
static bool _config_register(const char *key, uint32_t type, int64_t i, bool b, double f, const char *value_text,
                             const char *description, const config_meta_t *meta)
{
    if (!g_config.initialised.load())
        return false;
    thread_mutex_lock(&g_config.mutex);
    // Scanning one byte past the limit is enough to tell a key that just fits from one that is too
    // long, without reading the rest of it.
    size_t len = key ? strnlen(key, CONFIG_KEY_MAX + 1) : 0;
    if (len == 0 || len > CONFIG_KEY_MAX) {
        thread_mutex_unlock(&g_config.mutex);
        logger_log(LOG_WARN, CONFIG_TAG, "Invalid config key '%s'", key ? key : "(null)");
        return false;
    }
    if (_config_find_locked(key)) {
        thread_mutex_unlock(&g_config.mutex);
        logger_log(LOG_WARN, CONFIG_TAG, "Config key '%s' is already registered", key);
        return false;
    }
    if (g_config.count == g_config.capacity) {
        // Capacity goes 16, 32, 64 and so on. A failed realloc leaves the old block valid, which
        // is why the result is held in grown until it has been checked.
        uint32_t capacity = g_config.capacity ? g_config.capacity * 2 : 16;
        _config_entry_t *grown =
            (_config_entry_t *)mem_realloc_q(g_config.entries, capacity * sizeof(_config_entry_t));
        if (!grown) {
            thread_mutex_unlock(&g_config.mutex);
            logger_log(LOG_ERROR, CONFIG_TAG, "Failed to allocate memory for config key '%s'", key);
            return false;
        }
        g_config.entries = grown;
        g_config.capacity = capacity;
    }
    _config_entry_t entry;
    // Zeroing terminates key and option, since only len bytes are copied, and leaves the text
    // pointers NULL for the cleanup path and for _config_set_text_locked, which frees the old
    // text.
    memset(&entry, 0, sizeof(entry));
    memcpy(entry.key, key, len);
    // The key "net.max_players" becomes the option "net.max-players"; dots are kept.
    for (size_t c = 0; c < len; c++)
        entry.option[c] = key[c] == '_' ? '-' : key[c];
    entry.type = type;
    entry.description = string_duplicate_alloc(description ? description : "");
    entry.group = meta ? string_duplicate_alloc(meta->group) : nullptr;
    entry.subgroup = meta ? string_duplicate_alloc(meta->subgroup) : nullptr;
    if (meta) {
        entry.min = meta->min;
        entry.max = meta->max;
        entry.step = meta->step;
        entry.hidden = meta->hidden;
    }
    bool text_type = type == CONFIG_TYPE_STRING || type == CONFIG_TYPE_JSON;
    // A NULL group or subgroup is allowed, so a NULL copy counts as out of memory only when the
    // source was not NULL.
    if (!entry.description || (meta && meta->group && !entry.group) || (meta && meta->subgroup && !entry.subgroup) ||
        (text_type && !_config_set_text_locked(&entry, value_text))) {
        _config_entry_free(&entry);
        thread_mutex_unlock(&g_config.mutex);
        logger_log(LOG_ERROR, CONFIG_TAG, "Failed to allocate memory for config key '%s'", key);
        return false;
    }
    entry.i = i;
    entry.b = b ? 1 : 0;
    entry.f = f;

    // Has to come before the resolve step, which asks the command line for this option. If it
    // fails the entry is still registered and can take its value from the file.
    if (type != CONFIG_TYPE_JSON && !cmdline_register(0, entry.option, entry.description, true, false))
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to register cmdline option --%s for config '%s'", entry.option, key);
    logger_log(LOG_DEBUG, CONFIG_TAG, "Registered config '%s'", key);
    _config_entry_t *stored = &g_config.entries[g_config.count++];
    *stored = entry;
    // Works on the slot in the array and not on the local variable, because resolving may replace
    // the text pointer and the slot owns it now.
    _config_resolve_locked(stored);
    thread_mutex_unlock(&g_config.mutex);
    return true;
}

bool config_int_register(const char *key, int64_t value, const char *description, const config_meta_t *meta)
{
    return _config_register(key, CONFIG_TYPE_INT, value, false, 0.0, nullptr, description, meta);
}

bool config_bool_register(const char *key, bool value, const char *description, const config_meta_t *meta)
{
    return _config_register(key, CONFIG_TYPE_BOOL, 0, value, 0.0, nullptr, description, meta);
}

bool config_float_register(const char *key, double value, const char *description, const config_meta_t *meta)
{
    return _config_register(key, CONFIG_TYPE_FLOAT, 0, false, value, nullptr, description, meta);
}

bool config_string_register(const char *key, const char *value, const char *description, const config_meta_t *meta)
{
    return _config_register(key, CONFIG_TYPE_STRING, 0, false, 0.0, value ? value : "", description, meta);
}

bool config_json_register(const char *key, const char *json, const char *description, const config_meta_t *meta)
{
    if (!g_config.initialised.load())
        return false;
    // A bad or missing default does not stop the registration; the entry starts as null and the
    // file can still supply a value.
    if (!_config_json_valid(json)) {
        logger_log(LOG_WARN, CONFIG_TAG, "Invalid default JSON for config '%s', using null", key ? key : "(null)");
        json = "null";
    }
    return _config_register(key, CONFIG_TYPE_JSON, 0, false, 0.0, json, description, meta);
}

bool config_unregister(const char *key)
{
    if (!g_config.initialised.load())
        return false;
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_find_locked(key);
    if (!entry) {
        thread_mutex_unlock(&g_config.mutex);
        logger_log(LOG_WARN, CONFIG_TAG, "Cannot unregister unknown config key '%s'", key ? key : "(null)");
        return false;
    }
    // Mirrors _config_register, which gives JSON entries no option.
    if (entry->type != CONFIG_TYPE_JSON)
        cmdline_unregister(entry->option);
    _config_entry_free(entry);
    size_t index = (size_t)(entry - g_config.entries);
    // Closes the gap and keeps registration order: with 5 entries, removing index 1 moves 3 of
    // them down. The strings must be freed before this, since the slot is overwritten.
    memmove(entry, entry + 1, (g_config.count - index - 1) * sizeof(_config_entry_t));
    g_config.count--;
    thread_mutex_unlock(&g_config.mutex);
    logger_log(LOG_DEBUG, CONFIG_TAG, "Unregistered config '%s'", key);
    return true;
}

// Finds the entry for a getter or setter, warning for an unknown key or a type
// mismatch. Expects the lock held.
static _config_entry_t *_config_access_locked(const char *key, uint32_t type)
{
    _config_entry_t *entry = _config_find_locked(key);
    if (!entry) {
        logger_log(LOG_WARN, CONFIG_TAG, "Unknown config key '%s'", key ? key : "(null)");
        return nullptr;
    }
    // Types must match exactly; an integer entry cannot be read or set through the float calls.
    if (entry->type != type) {
        logger_log(LOG_WARN, CONFIG_TAG, "Config key '%s' accessed with the wrong type", key);
        return nullptr;
    }
    return entry;
}

// The number getters: one field of the key's entry, zero for an unknown key or the wrong type.
template <typename T> static T _config_number_get(const char *key, uint32_t type, T _config_entry_t::*field)
{
    if (!g_config.initialised.load())
        return T(0);
    // The value is copied under the lock. T follows from the member pointer: int64_t for i,
    // uint8_t for b and double for f. A caller cannot tell a stored zero from a failed lookup.
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, type);
    T value = entry ? entry->*field : T(0);
    thread_mutex_unlock(&g_config.mutex);
    return value;
}

int64_t config_int_get(const char *key) { return _config_number_get(key, CONFIG_TYPE_INT, &_config_entry_t::i); }

bool config_bool_get(const char *key) { return _config_number_get(key, CONFIG_TYPE_BOOL, &_config_entry_t::b) != 0; }

double config_float_get(const char *key) { return _config_number_get(key, CONFIG_TYPE_FLOAT, &_config_entry_t::f); }

// Returns a copy that the caller owns, so it stays valid when the entry changes. NULL means an
// unknown key, the wrong type, no memory or a registry that is not running. During a session
// override this is the session's text.
static char *_config_text_get(const char *key, uint32_t type)
{
    if (!g_config.initialised.load())
        return nullptr;
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, type);
    char *copy = nullptr;
    if (entry) {
        const char *text = entry->text ? entry->text : "";
        // Keeps the result parseable, since an empty string is not JSON.
        if (type == CONFIG_TYPE_JSON && !*text)
            text = "null";
        copy = string_duplicate_alloc(text);
    }
    thread_mutex_unlock(&g_config.mutex);
    return copy;
}

char *config_string_get(const char *key) { return _config_text_get(key, CONFIG_TYPE_STRING); }

char *config_json_get(const char *key) { return _config_text_get(key, CONFIG_TYPE_JSON); }

// The tail every setter shares: announce the change, then write the file.
static void _config_after_set(const char *key, bool stored)
{
    // Dispatched without the lock, which the setters must have released before they come here; the
    // write below takes it again.
    _config_dispatch_text(g_config.ev_changed, key);
    // The flag is read a second time because event dispatch lies between this point and the
    // setter's own check.
    if (!stored || !g_config.initialised.load())
        return;
    thread_mutex_lock(&g_config.mutex);
    bool attempted = false;
    if (g_config.path)
        _config_write_locked(&attempted);
    // Copied while locked, because the event goes out after the unlock.
    std::string path = g_config.path ? g_config.path : "";
    thread_mutex_unlock(&g_config.mutex);
    if (attempted)
        _config_dispatch_text(g_config.ev_saved, path.c_str());
}

bool config_int_set(const char *key, int64_t value)
{
    if (!g_config.initialised.load())
        return false;
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, CONFIG_TYPE_INT);
    if (entry) {
        entry->i = value;
        // An out-of-range value is adjusted and not refused: with a range of [1, 10], setting 50
        // stores 10 and the call returns true.
        _config_clamp_locked(entry);
    }
    thread_mutex_unlock(&g_config.mutex);
    _config_after_set(key, entry != nullptr);
    return entry != nullptr;
}

bool config_bool_set(const char *key, bool value)
{
    if (!g_config.initialised.load())
        return false;
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, CONFIG_TYPE_BOOL);
    if (entry)
        entry->b = value ? 1 : 0;
    thread_mutex_unlock(&g_config.mutex);
    _config_after_set(key, entry != nullptr);
    return entry != nullptr;
}

bool config_float_set(const char *key, double value)
{
    if (!g_config.initialised.load())
        return false;
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, CONFIG_TYPE_FLOAT);
    bool stored = false;
    if (entry) {
        // NaN and infinity cannot be written to the file and would block every later write.
        if (std::isfinite(value)) {
            entry->f = value;
            _config_clamp_locked(entry);
            stored = true;
        } else {
            logger_log(LOG_WARN, CONFIG_TAG, "Config '%s' value %g is not a finite number, ignoring", key, value);
        }
    }
    thread_mutex_unlock(&g_config.mutex);
    _config_after_set(key, stored);
    return stored;
}

// Expects its callers to have checked the initialised flag, and for JSON the syntax too. The
// stored flag is false when the copy could not be allocated, and then no write follows.
static bool _config_text_set(const char *key, const char *text, uint32_t type)
{
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, type);
    bool stored = entry && _config_set_text_locked(entry, text);
    if (stored) {
        // An ordinary set ends a session override. The held-back value is dropped, and the new
        // text is what the file receives.
        mem_free_q(entry->saved_text);
        entry->saved_text = nullptr;
    }
    thread_mutex_unlock(&g_config.mutex);
    _config_after_set(key, stored);
    return stored;
}

bool config_string_set(const char *key, const char *value)
{
    if (!g_config.initialised.load())
        return false;
    return _config_text_set(key, value ? value : "", CONFIG_TYPE_STRING);
}

bool config_json_set(const char *key, const char *json)
{
    if (!g_config.initialised.load())
        return false;
    if (!_config_json_valid(json)) {
        logger_log(LOG_WARN, CONFIG_TAG, "Invalid JSON for config '%s', ignoring", key ? key : "(null)");
        return false;
    }
    return _config_text_set(key, json, CONFIG_TYPE_JSON);
}

// Changes a JSON value in memory while the file keeps the earlier one. Unlike the other setters it
// starts no write of its own; when another setter causes one, _config_write_locked writes
// saved_text for this entry.
bool config_json_session_set(const char *key, const char *json)
{
    if (!g_config.initialised.load())
        return false;
    if (!_config_json_valid(json)) {
        logger_log(LOG_WARN, CONFIG_TAG, "Invalid JSON for config '%s', ignoring", key ? key : "(null)");
        return false;
    }
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_access_locked(key, CONFIG_TYPE_JSON);
    // Allocated before the entry is touched, so running out of memory leaves the value in force as
    // it was.
    char *copy = entry ? string_duplicate_alloc(json) : nullptr;
    // Only the first override moves the text into saved_text. Starting from "A", setting "B" and
    // then "C" leaves "A" saved and "C" in force; "B" is freed below.
    if (copy && !entry->saved_text) {
        // The value before becomes the one the file keeps.
        entry->saved_text = entry->text ? entry->text : string_duplicate_alloc("");
        entry->text = entry->saved_text ? nullptr : entry->text;
    }
    if (copy && entry->saved_text) {
        mem_free_q(entry->text);
        entry->text = copy;
    } else {
        mem_free_q(copy);
        copy = nullptr;
    }
    bool stored = copy != nullptr;
    thread_mutex_unlock(&g_config.mutex);
    if (stored)
        _config_dispatch_text(g_config.ev_changed, key);
    return stored;
}

bool config_persist(void)
{
    if (!g_config.initialised.load())
        return false;
    thread_mutex_lock(&g_config.mutex);
    bool attempted = false;
    // The return value and the event are separate: a write that fails after the document was
    // allocated returns false, yet config:saved is still dispatched.
    bool ok = _config_write_locked(&attempted);
    std::string path = g_config.path ? g_config.path : "";
    thread_mutex_unlock(&g_config.mutex);
    if (attempted)
        _config_dispatch_text(g_config.ev_saved, path.c_str());
    return ok;
}

// The callback runs with the lock held, so it should be brief and must not register or unregister
// keys, which would move the array under the loop. The view points into the entry and at a buffer
// on this stack, so whatever has to outlast the callback must be copied.
void config_iterate(config_iterate_fn_t callback, void *user)
{
    if (!g_config.initialised.load() || !callback)
        return;
    thread_mutex_lock(&g_config.mutex);
    for (uint32_t i = 0; i < g_config.count; i++) {
        const _config_entry_t *entry = &g_config.entries[i];
        char number[64];
        const char *value = number;
        switch (entry->type) {
        case CONFIG_TYPE_INT:
            snprintf(number, sizeof(number), "%lld", (long long)entry->i);
            break;
        case CONFIG_TYPE_FLOAT:
            // %g prints six significant digits, so 0.1234567 is shown as 0.123457; the text is
            // meant for display and does not carry the exact value.
            snprintf(number, sizeof(number), "%g", entry->f);
            break;
        case CONFIG_TYPE_BOOL:
            value = entry->b ? "true" : "false";
            break;
        // String and JSON entries hand out their stored text directly, without a copy.
        default:
            value = entry->text ? entry->text : "";
            break;
        }
        config_entry_view_t view = {entry->key,   entry->type, entry->description, value, entry->group,
                                    entry->subgroup, entry->min, entry->max,       entry->step, entry->hidden};
        callback(&view, user);
    }
    thread_mutex_unlock(&g_config.mutex);
}

bool config_is_first_run(void)
{
    return g_config.initialised.load() && g_config.first_run;
}

bool config_is_cmdline_provided(const char *key)
{
    if (!g_config.initialised.load() || !key)
        return false;
    thread_mutex_lock(&g_config.mutex);
    _config_entry_t *entry = _config_find_locked(key);
    bool provided = entry && entry->type != CONFIG_TYPE_JSON && g_config.engine->cmdline->has(entry->option);
    thread_mutex_unlock(&g_config.mutex);
    return provided;
}

config_api_t *config_get(void)
{
    return g_config.initialised.load() ? g_config.api : nullptr;
}

// Takes no lock itself: config_init calls it before the flag goes up and config_shutdown after the
// flag is down. Destroying the mutex is left to the caller.
static void _config_free_state(void)
{
    for (uint32_t i = 0; i < g_config.count; i++)
        _config_entry_free(&g_config.entries[i]);
    mem_free_q(g_config.entries);
    g_config.entries = nullptr;
    g_config.count = 0;
    g_config.capacity = 0;
    delete g_config.doc;
    g_config.doc = nullptr;
    mem_free_q(g_config.path);
    g_config.path = nullptr;
    mem_free_q(g_config.api);
    g_config.api = nullptr;
}

config_api_t *config_init(engine_t *engine, const char *path)
{
    // A second call changes nothing: it returns the running instance and ignores the path it was
    // given.
    if (g_config.initialised.load()) {
        logger_log(LOG_WARN, CONFIG_TAG, "Configuration registry already initialized");
        return g_config.api;
    }
    if (!engine || !engine->events || !engine->cmdline) {
        logger_log(LOG_ERROR, CONFIG_TAG, "Config requires an engine with events and cmdline initialized");
        return nullptr;
    }
    // Created before everything else, so each later failure path in this function has to destroy
    // it.
    if (!thread_mutex_init(&g_config.mutex)) {
        logger_log(LOG_ERROR, CONFIG_TAG, "Failed to initialize config mutex");
        return nullptr;
    }
    // The state is static and shutdown does not reset all of it, first_run and the two path flags
    // among them, so a new start sets them here.
    g_config.entries = nullptr;
    g_config.count = 0;
    g_config.capacity = 0;
    g_config.doc = nullptr;
    g_config.path = nullptr;
    g_config.first_run = false;
    g_config.bad_file = false;
    g_config.keep_path = false;
    g_config.reload_listener = 0;
    g_config.engine = engine;
    g_config.api = (config_api_t *)mem_calloc_q(1, sizeof(config_api_t));
    if (!g_config.api) {
        logger_log(LOG_ERROR, CONFIG_TAG, "Failed to allocate memory for config instance");
        thread_mutex_destroy(&g_config.mutex);
        return nullptr;
    }
    if (path && !(g_config.path = string_duplicate_alloc(path))) {
        logger_log(LOG_ERROR, CONFIG_TAG, "Failed to allocate memory for config filename");
        _config_free_state();
        thread_mutex_destroy(&g_config.mutex);
        return nullptr;
    }
    // The table lets other code reach the registry through a pointer. It does not contain
    // config_json_session_set, which has to be called directly.
    config_api_t *api = g_config.api;
    api->int_register = config_int_register;
    api->bool_register = config_bool_register;
    api->float_register = config_float_register;
    api->string_register = config_string_register;
    api->json_register = config_json_register;
    api->unregister = config_unregister;
    api->int_get = config_int_get;
    api->bool_get = config_bool_get;
    api->float_get = config_float_get;
    api->string_get = config_string_get;
    api->json_get = config_json_get;
    api->int_set = config_int_set;
    api->bool_set = config_bool_set;
    api->float_set = config_float_set;
    api->string_set = config_string_set;
    api->json_set = config_json_set;
    api->persist = config_persist;
    api->iterate = config_iterate;

    events_api_t *events = engine->events;
    g_config.ev_loaded = events->type_register("config:loaded");
    g_config.ev_reload = events->type_register("config:reload_requested");
    g_config.ev_changed = events->type_register("config:changed");
    g_config.ev_saved = events->type_register("config:saved");
    if (g_config.ev_loaded == EVENTS_TYPE_INVALID || g_config.ev_reload == EVENTS_TYPE_INVALID ||
        g_config.ev_changed == EVENTS_TYPE_INVALID || g_config.ev_saved == EVENTS_TYPE_INVALID) {
        logger_log(LOG_ERROR, CONFIG_TAG, "Failed to register config event types");
        _config_free_state();
        thread_mutex_destroy(&g_config.mutex);
        return nullptr;
    }
    g_config.reload_listener = events->listen(g_config.ev_reload, _config_reload_listener, nullptr);
    if (!g_config.reload_listener)
        logger_log(LOG_WARN, CONFIG_TAG, "Failed to listen for config:reload_requested, reloading will not work");
    // Raised before the first load, so handlers of the events sent below can already use the
    // registry.
    g_config.initialised.store(true);

    if (g_config.path) {
        struct stat st;
        thread_mutex_lock(&g_config.mutex);
        // The path only has to exist to rule out a first run: a file that fails to parse leaves
        // first_run false and the registry starts with defaults.
        if (stat(g_config.path, &st) == 0) {
            bool loaded = _config_load_locked();
            thread_mutex_unlock(&g_config.mutex);
            if (loaded && !events->dispatch(g_config.ev_loaded, g_config.path, strlen(g_config.path) + 1))
                logger_log(LOG_WARN, CONFIG_TAG, "Failed to dispatch config:loaded");
        } else {
            g_config.first_run = true;
            bool attempted = false;
            // The entry list was emptied above, so the new file normally starts as an empty object
            // and gains keys with later writes. If it cannot be created, init still succeeds.
            bool written = _config_write_locked(&attempted);
            thread_mutex_unlock(&g_config.mutex);
            if (written)
                logger_log(LOG_INFO, CONFIG_TAG, "Created config file '%s'", g_config.path);
            else
                logger_log(LOG_WARN, CONFIG_TAG, "Failed to create config file '%s'", g_config.path);
            if (attempted)
                _config_dispatch_text(g_config.ev_saved, g_config.path);
        }
    }
    logger_log(LOG_DEBUG, CONFIG_TAG, "Configuration registry initialized");
    return g_config.api;
}

void config_shutdown(void)
{
    if (!g_config.initialised.load())
        return;
    logger_log(LOG_DEBUG, CONFIG_TAG, "Configuration registry shutting down");
    // The order matters: stop new reload calls, let pending events finish, lower the flag so that
    // public calls turn back, and only then free the state and the mutex those calls would use.
    if (g_config.reload_listener) {
        g_config.engine->events->unlisten(g_config.reload_listener);
        g_config.reload_listener = 0;
    }
    events_flush(); // no handler of ours may still run
    g_config.initialised.store(false);
    _config_free_state();
    g_config.engine = nullptr;
    thread_mutex_destroy(&g_config.mutex);
    logger_log(LOG_DEBUG, CONFIG_TAG, "Configuration registry shut down");
}
