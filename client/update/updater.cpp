// Self-updater state, manifest check, decline list, download worker, the swap
// on exit and the Lua table Updater. At most one worker (a check or a
// download) runs at a time; the busy flag admits it.
#include "client/update/updater.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/update/update_download.h"
#include "client/update/update_unpack.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/process.h"
#include "engine/str.h"
#include "engine/threads.h"

// Takes an update from manifest to restart in stages that share one state block, _u. A check
// worker fetches the manifest, picks the offered entry and, unless that build was declined, raises
// a one-time prompt. A download worker fetches that build's components one after another and
// unpacks them into a shared staging folder; a later call to updater_relaunch swaps them in and
// starts the program. Starting either worker means winning the busy flag, and the worker gives it
// back as its last act. Callers follow progress through the state value and updater_status_get,
// and the Lua functions are thin wrappers over the same calls.
#define _UPDATER_TAG "Updater"
#define _CHECK_CONNECT_MS 1500
#define _CHECK_BODY_MAX (1024 * 1024)
// Counts the build being declined, so at most 15 older entries are kept beside it.
#define _DECLINED_MAX 16
// Bounds the row array that _lua_versions keeps on its stack; releases past the 24th object entry
// are not listed in Lua.
#define _VERSIONS_LUA_MAX 24

// The atomics are read without the lock. The text buffers and the manifest are shared between
// threads under the mutex, which exists only between updater_init and updater_shutdown.
struct _updater_t {
    std::atomic<uint8_t> initialised{0};
    std::atomic<uint8_t> curl_started{0};
    thread_mutex_t mutex;
    char url[512];
    int32_t timeout_ms = 2500;
    std::atomic<int32_t> state{UPDATER_STATE_DISABLED};
    // Raised by a check, and consumed by either updater_prompt_take or updater_decline.
    std::atomic<uint8_t> prompt{0};
    std::atomic<uint8_t> busy{0};
    std::atomic<uint8_t> cancel{0};
    std::atomic<uint64_t> downloaded{0};
    std::atomic<uint64_t> total{0};
    // Stays set after the thread has ended; the next start or the shutdown joins it. The start
    // functions touch it only after winning busy.
    thread_t *worker = nullptr;
    // Owned here. Entry pointers from the find functions point into it, so they are good only
    // until the mutex is released.
    json_doc_t *manifest = nullptr;
    char error[160];
    char version[32];
    char commit[24];
    char staged_version[32];
    char staged_commit[24];
};

static _updater_t _u;

// Indexed by the state value, so the order must follow the enum: 3 gives "available". A new state
// needs a name here and the bound in _updater_state_name moved.
static const char *const _state_names[] = {"disabled", "checking",    "uptodate", "available",
                                           "downloading", "staged", "failed"};

static const char *_updater_state_name(int32_t state)
{
    return state >= 0 && state <= UPDATER_STATE_FAILED ? _state_names[state] : "unknown";
}

// Null becomes an empty string, which lets callers pass an optional manifest member straight in.
static void _text_copy(char *out, size_t size, const char *text)
{
    core_snprintf(out, size, "%s", text ? text : "");
}

// Takes the mutex itself, so it is called with the lock released.
static void _updater_error_store(const char *text)
{
    thread_mutex_lock(&_u.mutex);
    _text_copy(_u.error, sizeof _u.error, text);
    thread_mutex_unlock(&_u.mutex);
}

// --- Manifest entries --------------------------------------------------------

static const json_value_t *_entry_first_matching(const json_value_t *manifest, const char *version)
{
    const json_value_t *versions = json_member(manifest, "versions");
    if (!versions || !versions->IsArray())
        return nullptr;
    for (const json_value_t &entry : versions->GetArray()) {
        if (!entry.IsObject())
            continue;
        // Without a version the first object in the array wins, which makes manifest order matter
        // when "latest" is absent.
        if (!version)
            return &entry;
        const char *own = json_member_string(&entry, "version");
        // Callers pass versions already cut to 31 characters, so the manifest's own text is cut
        // the same way; otherwise a 40-character version could never match its stored form.
        char cut[32];
        _text_copy(cut, sizeof cut, own);
        // A missing version is copied as an empty string, so own is tested as well to keep such an
        // entry from matching. With duplicate versions the first one is returned.
        if (own && !strcmp(cut, version))
            return &entry;
    }
    return nullptr;
}

// The entry for version, or the offered one when version is NULL or empty.
// Expects the mutex held.
static const json_value_t *_entry_find_locked(const char *version)
{
    if (!_u.manifest)
        return nullptr;
    if (version && version[0])
        return _entry_first_matching(_u.manifest, version);
    // A "latest" that names no listed entry gives null, with no fall-back to the first one: latest
    // "1.4" over entries "1.3" and "1.2" offers nothing.
    const char *latest = json_member_string(_u.manifest, "latest");
    if (latest && latest[0]) {
        char cut[32];
        _text_copy(cut, sizeof cut, latest);
        return _entry_first_matching(_u.manifest, cut);
    }
    return _entry_first_matching(_u.manifest, nullptr);
}

// Null means the release has no build for this platform, which also covers a platform member that
// is not an object.
static const json_value_t *_entry_platform(const json_value_t *entry)
{
    const json_value_t *platforms = json_member(entry, "platforms");
    const json_value_t *own = json_member(platforms, UPDATER_PLATFORM);
    return own && own->IsObject() ? own : nullptr;
}

// --- Decline list ------------------------------------------------------------

static bool _declined_holds(const char *key)
{
    // A missing value, unreadable JSON or anything but an array counts as nothing declined, so the
    // build is then offered.
    char *text = config_json_get("updater.declined");
    json_doc_t doc;
    bool found = false;
    if (text && json_parse(&doc, text, strlen(text), nullptr, nullptr) && doc.IsArray())
        for (const json_value_t &item : doc.GetArray())
            if (item.IsString() && !strcmp(item.GetString(), key))
                found = true;
    mem_free(text);
    return found;
}

void updater_decline(void)
{
    // The prompt is dropped before the checks, so it goes away even when there is no build to
    // record.
    _u.prompt.store(0);
    if (!_u.initialised.load() || _u.state.load() != UPDATER_STATE_AVAILABLE)
        return;
    // The longest key is 31 characters of version, a space and 23 of commit: 55 plus the
    // terminator. The format must stay the same as in _check_worker, or declined builds would be
    // offered again.
    char key[58];
    thread_mutex_lock(&_u.mutex);
    bool have = _u.version[0] != 0;
    core_snprintf(key, sizeof key, "%s %s", _u.version, _u.commit);
    thread_mutex_unlock(&_u.mutex);
    if (!have)
        return;
    char *text = config_json_get("updater.declined");
    json_doc_t old_doc, doc;
    doc.SetArray();
    // An old list that cannot be read is replaced by one that holds just the new key.
    if (text && json_parse(&old_doc, text, strlen(text), nullptr, nullptr) && old_doc.IsArray()) {
        rapidjson::SizeType n = old_doc.Size();
        // Leaves room for the new key by skipping the oldest entries at the front: with 16 stored,
        // first is 1 and entries 1 to 15 stay; with 15 or fewer, nothing is skipped.
        rapidjson::SizeType first = n >= _DECLINED_MAX - 1 ? n - (_DECLINED_MAX - 1) : 0;
        for (rapidjson::SizeType i = first; i < n; i++) {
            const json_value_t &item = old_doc[i];
            // An equal key is left out here and appended below, so declining a build twice moves
            // it to the end instead of storing it twice. Kept strings are copied because doc must
            // own them through its own allocator.
            if (item.IsString() && item.GetStringLength() > 0 && strcmp(item.GetString(), key) != 0)
                doc.PushBack(json_value_t(item.GetString(), item.GetStringLength(), doc.GetAllocator()),
                             doc.GetAllocator());
        }
    }
    mem_free(text);
    doc.PushBack(json_value_t(key, doc.GetAllocator()), doc.GetAllocator());
    std::string out;
    // If storing fails the decline lasts only for the present prompt; a later check may offer the
    // build again.
    if (json_write(&doc, 0, &out) && config_json_set("updater.declined", out.c_str()))
        logger_log(LOG_INFO, _UPDATER_TAG, "Update %s declined; it will not be offered again", key);
    else
        logger_log(LOG_WARN, _UPDATER_TAG, "Cannot store the decline of %s", key);
}

// --- Check -------------------------------------------------------------------

static void *_check_worker(void *arg)
{
    (void)arg;
    // The settings are copied so that the request runs without the mutex; otherwise
    // updater_status_get would wait for the network.
    char url[512];
    int32_t timeout_ms;
    thread_mutex_lock(&_u.mutex);
    _text_copy(url, sizeof url, _u.url);
    timeout_ms = _u.timeout_ms;
    thread_mutex_unlock(&_u.mutex);

    char error[160];
    size_t length = 0;
    uint8_t *body = updater_net_get_alloc(url, _CHECK_CONNECT_MS, timeout_ms, _CHECK_BODY_MAX, &length, nullptr,
                                          nullptr, error, sizeof error);
    // Both failure paths leave _u.manifest alone, so a manifest from an earlier check can still be
    // listed and downloaded from.
    if (!body) {
        logger_log(LOG_INFO, _UPDATER_TAG, "Update check skipped: %s", error[0] ? error : "no answer");
        // The reason is stored before the state, so a caller that sees FAILED can already read it.
        _updater_error_store(error);
        _u.state.store(UPDATER_STATE_FAILED);
        // Released after the state is stored: the next start sets its own state once it holds
        // busy, and a late store from this worker would overwrite it.
        _u.busy.store(0);
        return nullptr;
    }
    // On the heap because ownership passes to _u.manifest when parsing succeeds; the failure path
    // below deletes it.
    json_doc_t *doc = new json_doc_t();
    bool parsed = json_parse(doc, (const char *)body, length, nullptr, nullptr) && doc->IsObject();
    mem_free(body);
    if (!parsed) {
        delete doc;
        logger_log(LOG_WARN, _UPDATER_TAG, "The manifest at %s is not a JSON object", url);
        _updater_error_store("the manifest is not readable");
        _u.state.store(UPDATER_STATE_FAILED);
        _u.busy.store(0);
        return nullptr;
    }

    char version[32], commit[24];
    thread_mutex_lock(&_u.mutex);
    // The old document is freed under the mutex because readers hold pointers into it while they
    // have the lock.
    delete _u.manifest;
    _u.manifest = doc;
    _u.error[0] = 0;
    // Must follow the assignment above, since the lookup reads _u.manifest.
    const json_value_t *entry = _entry_find_locked(nullptr);
    _text_copy(version, sizeof version, entry ? json_member_string(entry, "version") : nullptr);
    _text_copy(commit, sizeof commit, entry ? json_member_string(entry, "commit") : nullptr);
    bool has_platform = entry && _entry_platform(entry);
    // Whole arrays are copied, so the local buffers must keep the sizes of the fields in
    // _updater_t, 32 and 24 bytes.
    memcpy(_u.version, version, sizeof version);
    memcpy(_u.commit, commit, sizeof commit);
    thread_mutex_unlock(&_u.mutex);

    // No usable entry, no build for this platform and an entry without a version all end as
    // UPTODATE, not as a failure.
    if (!has_platform || !version[0]) {
        if (has_platform)
            logger_log(LOG_INFO, _UPDATER_TAG, "Up to date (%s)", version_string_get());
        else
            logger_log(LOG_INFO, _UPDATER_TAG, "The manifest has no " UPDATER_PLATFORM " build to offer");
        _u.state.store(UPDATER_STATE_UPTODATE);
    } else if (!strcmp(version, version_number_get()) && !strcmp(commit, version_commit_get())) {
        logger_log(LOG_INFO, _UPDATER_TAG, "Up to date (%s)", version_string_get());
        _u.state.store(UPDATER_STATE_UPTODATE);
    } else {
        // Versions are compared for equality, not order: running 1.5 with 1.4 offered counts as an
        // update, and so does the same version with another commit.
        logger_log(LOG_INFO, _UPDATER_TAG, "Update available: %s (%s), we are %s", version, commit, version_string_get());
        // Set before the prompt is raised, because updater_decline records a build only in this
        // state and may be called as soon as the prompt is seen.
        _u.state.store(UPDATER_STATE_AVAILABLE);
        char key[58];
        core_snprintf(key, sizeof key, "%s %s", version, commit);
        // A declined build leaves the state at AVAILABLE, so it can still be downloaded on
        // request; only the prompt is held back.
        if (_declined_holds(key))
            logger_log(LOG_INFO, _UPDATER_TAG, "%s %s was declined before: listed, not offered", version, commit);
        else
            _u.prompt.store(1);
    }
    _u.busy.store(0);
    return nullptr;
}

bool updater_check_start(void)
{
    // A check would replace the STAGED state, and updater_relaunch would then skip the build
    // waiting to be installed.
    if (!_u.initialised.load() || _u.state.load() == UPDATER_STATE_STAGED)
        return false;
    thread_mutex_lock(&_u.mutex);
    bool has_url = _u.url[0] != 0;
    thread_mutex_unlock(&_u.mutex);
    if (!has_url)
        return false;
    // The flag first: a running download keeps its state until it ends.
    uint8_t expected = 0;
    // Test and set in one step, so of two simultaneous callers only one goes on.
    if (!_u.busy.compare_exchange_strong(expected, 1))
        return false;
    _u.state.store(UPDATER_STATE_CHECKING);
    // The previous worker gave up busy just before returning, so this join is short. It is needed
    // to finish with the old thread before its handle is overwritten.
    if (_u.worker)
        thread_join(_u.worker, nullptr);
    _u.cancel.store(0);
    _u.worker = thread_create(_check_worker, nullptr);
    if (!_u.worker) {
        _u.busy.store(0);
        _updater_error_store("cannot start the update check");
        _u.state.store(UPDATER_STATE_FAILED);
        return false;
    }
    return true;
}

// --- Download ----------------------------------------------------------------

struct _component_t {
    // Points at a string literal in _download_run, so it needs no owner.
    const char *name;
    // Copied out of the manifest, because it is used after the mutex is released.
    std::string file;
    // Feeds the progress figures only; 0 when the manifest gives none.
    uint64_t size;
    uint64_t unpacked;
};

// Sum of the declared sizes of the components already finished.
struct _progress_t {
    uint64_t done;
};

// received starts again with each component, so the finished ones are added: 1000 bytes done and
// 250 received show as 1250. Returning false asks the transfer to stop, and this is where a cancel
// takes effect.
static bool _download_progress(void *user, uint64_t received, uint64_t expected)
{
    (void)expected;
    _u.downloaded.store(((_progress_t *)user)->done + received);
    return !_u.cancel.load();
}

static bool _component_read(const json_value_t *platform, const char *name, _component_t *out)
{
    const json_value_t *object = json_member(platform, name);
    if (!object || !object->IsObject())
        return false;
    const char *file = json_member_string(object, "file");
    const json_value_t *unpacked = json_member(object, "unpacked");
    const json_value_t *size = json_member(object, "size");
    // The unpacked size is required and must not be zero, since the unpacker is given it as the
    // expected size; a missing download size is tolerated. out is written only after these tests
    // pass.
    if (!file || !file[0] || !unpacked || !unpacked->IsUint64() || unpacked->GetUint64() == 0)
        return false;
    out->name = name;
    out->file = file;
    out->size = size && size->IsUint64() ? size->GetUint64() : 0;
    out->unpacked = unpacked->GetUint64();
    return true;
}

// Runs the whole download; false with the reason in error.
static bool _download_run(const char *requested, char *error, size_t error_size, char *version, char *commit)
{
    // The server component is fetched only for an install that already has the server program.
    bool server_present = file_executable_check(UPDATER_SERVER_PROGRAM);
    char url[512];
    std::vector<_component_t> components;
    thread_mutex_lock(&_u.mutex);
    _text_copy(url, sizeof url, _u.url);
    const json_value_t *entry = _entry_find_locked(requested);
    const json_value_t *platform = entry ? _entry_platform(entry) : nullptr;
    // The sizes 32 and 24 must match the caller's arrays. Both are filled before the first return,
    // so the caller gets terminated strings on failure too.
    _text_copy(version, 32, entry ? json_member_string(entry, "version") : nullptr);
    _text_copy(commit, 24, entry ? json_member_string(entry, "commit") : nullptr);
    const char *names[] = {"content", "client", "server"};
    for (const char *name : names) {
        _component_t component;
        if (platform && (strcmp(name, "server") != 0 || server_present) &&
            _component_read(platform, name, &component))
            components.push_back(component);
    }
    thread_mutex_unlock(&_u.mutex);
    // Tested before the folder is cleared, so asking for an unknown version leaves the files on
    // disk as they were.
    if (components.empty()) {
        logger_log(LOG_ERROR, _UPDATER_TAG, "No " UPDATER_PLATFORM " files for version '%s'",
                   platform ? version : requested);
        _text_copy(error, error_size, "this release has no files for your platform");
        return false;
    }

    // The swap installs every top-level entry of the staging folder, so files left from an earlier
    // download would otherwise be installed with this build.
    file_dir_remove(UPDATER_UPDATE_DIR);
    uint64_t total = 0;
    for (const _component_t &component : components)
        total += component.size;
    _u.downloaded.store(0);
    _u.total.store(total);
    _progress_t progress{0};
    bool ok = true;
    for (const _component_t &component : components) {
        char resolved[768];
        // File names in the manifest are resolved against the manifest's own URL.
        if (!updater_net_url_resolve(url, component.file.c_str(), resolved, sizeof resolved)) {
            _text_copy(error, error_size, "the manifest points at a file we cannot address");
            ok = false;
            break;
        }
        logger_log(LOG_INFO, _UPDATER_TAG, "Downloading %s (%s)", component.name, resolved);
        size_t length = 0;
        // The archive is held in memory as a whole and freed after unpacking, before the next
        // component is fetched.
        uint8_t *body = updater_net_get_alloc(resolved, _CHECK_CONNECT_MS, 0, UPDATER_UNPACKED_MAX, &length,
                                              _download_progress, &progress, error, error_size);
        if (!body) {
            ok = false;
            break;
        }
        bool unpacked = updater_archive_unpack(body, length, component.unpacked, UPDATER_STAGING_DIR, error,
                                               error_size);
        mem_free(body);
        // Advances by the declared size, not the bytes received, so the figure reaches the total
        // after the last component: declared 1000 with 990 received still counts as 1000.
        progress.done += component.size;
        _u.downloaded.store(progress.done);
        if (!unpacked) {
            ok = false;
            break;
        }
    }
    // The swap can move only a bounded set of top-level entries; a build that
    // would be installed in part is refused whole.
    if (ok && !updater_staging_check(UPDATER_STAGING_DIR, error, error_size))
        ok = false;
    // One failed component discards everything staged so far, so a partly unpacked build is not
    // left for the swap.
    if (!ok) {
        logger_log(LOG_ERROR, _UPDATER_TAG, "Update download failed: %s", error[0] ? error : "unknown reason");
        file_dir_remove(UPDATER_UPDATE_DIR);
    }
    return ok;
}

static void *_download_worker(void *arg)
{
    // The worker owns this copy and frees it.
    char *requested = (char *)arg;
    char error[160] = {0}, version[32], commit[24];
    bool ok = _download_run(requested, error, sizeof error, version, commit);
    mem_free(requested);
    thread_mutex_lock(&_u.mutex);
    if (ok) {
        // Written before the state becomes STAGED, so a reader that sees that state finds the
        // matching version.
        memcpy(_u.staged_version, version, sizeof version);
        memcpy(_u.staged_commit, commit, sizeof commit);
        _u.error[0] = 0;
    } else {
        _text_copy(_u.error, sizeof _u.error, error);
    }
    thread_mutex_unlock(&_u.mutex);
    if (ok) {
        logger_log(LOG_INFO, _UPDATER_TAG, "Version %s (%s) is staged; it is applied on exit", version, commit);
        _u.state.store(UPDATER_STATE_STAGED);
    } else {
        // After a cancel the state returns to AVAILABLE so the download can be started again. A
        // cancel that arrives once the build is complete has no effect: ok is tested first.
        _u.state.store(_u.cancel.load() ? UPDATER_STATE_AVAILABLE : UPDATER_STATE_FAILED);
    }
    _u.busy.store(0);
    return nullptr;
}

bool updater_download_start(const char *version)
{
    if (!_u.initialised.load())
        return false;
    thread_mutex_lock(&_u.mutex);
    bool has_url = _u.url[0] != 0;
    thread_mutex_unlock(&_u.mutex);
    if (!has_url)
        return false;
    char cut[32];
    // NULL becomes an empty string, which the lookup takes as the offered build; longer text is
    // cut to the length the lookup compares.
    _text_copy(cut, sizeof cut, version);
    // The thread may outlive the caller's string, for instance one that belongs to Lua, so it gets
    // its own copy.
    char *copy = string_duplicate_alloc(cut);
    if (!copy)
        return false;
    // The flag first: a check still running must not see its outcome undone.
    uint8_t expected = 0;
    if (!_u.busy.compare_exchange_strong(expected, 1)) {
        mem_free(copy);
        return false;
    }
    // Read only after busy is won, when no worker can still change it; it is put back if the
    // thread cannot be created.
    int32_t before = _u.state.load();
    _u.downloaded.store(0);
    _u.total.store(0);
    _u.state.store(UPDATER_STATE_DOWNLOADING);
    if (_u.worker)
        thread_join(_u.worker, nullptr);
    // Drops a cancel given earlier or while idle, which would otherwise stop this download at its
    // first progress call.
    _u.cancel.store(0);
    _u.worker = thread_create(_download_worker, copy);
    // No thread took the copy, so it is freed here.
    if (!_u.worker) {
        mem_free(copy);
        _u.state.store(before);
        _u.busy.store(0);
        return false;
    }
    return true;
}

// Only sets a flag, which a download sees at its next progress call. A running check does not look
// at it.
void updater_download_cancel(void)
{
    _u.cancel.store(1);
}

// --- Life cycle and reads -----------------------------------------------------

bool updater_init(void)
{
    if (_u.initialised.load())
        return true;
    if (!thread_mutex_init(&_u.mutex))
        return false;
    // Clears what a previous init and shutdown cycle may have left behind.
    _u.url[0] = _u.error[0] = _u.version[0] = _u.commit[0] = 0;
    _u.staged_version[0] = _u.staged_commit[0] = 0;
    _u.prompt.store(0);
    _u.busy.store(0);
    _u.cancel.store(0);
    _u.state.store(UPDATER_STATE_DISABLED);
    // Must be set before the check is started below, since updater_check_start refuses until then.
    _u.initialised.store(1);

    config_meta_t meta{};
    meta.group = "base:ui.settings.groups.network";
    meta.subgroup = "base:config.categories.updates";
    // Empty by default: a build only checks where its maker configured a manifest.
    config_string_register("updater.manifest_url", "",
                           "URL of the update manifest; empty turns the updater off entirely", &meta);
    config_meta_t timeout = meta;
    timeout.min = 500;
    timeout.max = 30000;
    timeout.step = 500;
    timeout.hidden = 1;
    config_int_register("updater.timeout_ms", 2500,
                        "How long the update check may take before it gives up, in milliseconds", &timeout);
    config_meta_t declined = meta;
    declined.hidden = 1;
    config_json_register("updater.declined", "[]", "The builds the player said no to; they are not offered again",
                         &declined);

    // A run that only prints its help or version touches nothing.
    if (cmdline_has("help") || cmdline_has("version"))
        return true;
    // Runs that returned above keep an empty URL, which makes both start functions refuse.
    char *url = config_string_get("updater.manifest_url");
    _text_copy(_u.url, sizeof _u.url, url);
    mem_free(url);
    int64_t timeout_ms = config_int_get("updater.timeout_ms");
    // Values below 1 fall back to 2500.
    _u.timeout_ms = timeout_ms < 1 ? 2500 : (int32_t)timeout_ms;
    // Comes before the URL test, so backups of an earlier swap are removed even when updates have
    // since been turned off.
    updater_leftovers_clean();

    if (!_u.url[0]) {
        logger_log(LOG_INFO, _UPDATER_TAG, "No updater.manifest_url configured: updates are off");
        return true;
    }
    // The flag is not reset by updater_shutdown, so libcurl is set up once per process. This has
    // to happen before a worker thread uses it.
    if (!_u.curl_started.load()) {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            logger_log(LOG_WARN, _UPDATER_TAG, "curl_global_init failed: updates are off");
            // With the URL emptied, later calls to start a check or a download are refused as
            // well.
            _u.url[0] = 0;
            return true;
        }
        _u.curl_started.store(1);
    }
    // A failed thread start has already set FAILED and its reason; this covers the refusals that
    // return before that point.
    if (!updater_check_start() && _u.state.load() != UPDATER_STATE_FAILED) {
        _updater_error_store("cannot start the update check");
        _u.state.store(UPDATER_STATE_FAILED);
    }
    return true;
}

void updater_shutdown(void)
{
    if (!_u.initialised.load())
        return;
    // A download stops at its next progress call, but a check has no progress callback, so the
    // join below can wait until its request ends.
    _u.cancel.store(1);
    if (_u.worker)
        thread_join(_u.worker, nullptr);
    _u.worker = nullptr;
    // Only after the join, because the worker uses both the manifest and the mutex.
    delete _u.manifest;
    _u.manifest = nullptr;
    thread_mutex_destroy(&_u.mutex);
    // This forgets a staged build, which is why updater_relaunch has to run first.
    _u.state.store(UPDATER_STATE_DISABLED);
    _u.initialised.store(0);
}

updater_state_t updater_state_get(void)
{
    return _u.state.load();
}

bool updater_prompt_take(void)
{
    // Reads and clears in one step, so two callers cannot both be told to show the prompt.
    uint8_t expected = 1;
    return _u.prompt.compare_exchange_strong(expected, 0);
}

bool updater_relaunch_pending(void)
{
    return _u.state.load() == UPDATER_STATE_STAGED;
}

void updater_status_get(updater_status_t *out)
{
    if (!out)
        return;
    // Gives empty strings to a caller that asks before init, where the function returns early.
    memset(out, 0, sizeof *out);
    out->state = _u.state.load();
    out->busy = _u.busy.load();
    uint64_t total = _u.total.load(), done = _u.downloaded.load();
    // Without declared sizes total is 0 and progress stays 0.0. Received bytes can pass a size
    // declared too small, hence the cap at 1.0; 1250 of 5000 gives 0.25.
    out->progress = total ? (done >= total ? 1.0 : (double)done / (double)total) : 0.0;
    // Outside init and shutdown there is no mutex to lock.
    if (!_u.initialised.load())
        return;
    thread_mutex_lock(&_u.mutex);
    _text_copy(out->error, sizeof out->error, _u.error);
    _text_copy(out->version, sizeof out->version, _u.version);
    _text_copy(out->commit, sizeof out->commit, _u.commit);
    _text_copy(out->staged_version, sizeof out->staged_version, _u.staged_version);
    _text_copy(out->staged_commit, sizeof out->staged_commit, _u.staged_commit);
    // Notes are not kept in _u, so they are looked up again from the entry of the offered version.
    const json_value_t *entry = _entry_find_locked(_u.version[0] ? _u.version : nullptr);
    _text_copy(out->notes, sizeof out->notes, entry ? json_member_string(entry, "notes") : nullptr);
    thread_mutex_unlock(&_u.mutex);
}

uint32_t updater_versions_get(updater_version_t *rows, uint32_t capacity)
{
    if (!_u.initialised.load() || !rows || capacity == 0)
        return 0;
    uint32_t count = 0;
    thread_mutex_lock(&_u.mutex);
    const json_value_t *versions = _u.manifest ? json_member(_u.manifest, "versions") : nullptr;
    if (versions && versions->IsArray()) {
        for (const json_value_t &entry : versions->GetArray()) {
            if (count >= capacity)
                break;
            if (!entry.IsObject())
                continue;
            // Taken only after both tests, so entries that are not objects use up no row and the
            // returned count equals the rows filled.
            updater_version_t *row = &rows[count++];
            memset(row, 0, sizeof *row);
            _text_copy(row->version, sizeof row->version, json_member_string(&entry, "version"));
            _text_copy(row->commit, sizeof row->commit, json_member_string(&entry, "commit"));
            _text_copy(row->released, sizeof row->released, json_member_string(&entry, "released"));
            _text_copy(row->notes, sizeof row->notes, json_member_string(&entry, "notes"));
            row->available = _entry_platform(&entry) != nullptr;
            row->current = !strcmp(row->version, version_number_get()) && !strcmp(row->commit, version_commit_get());
        }
    }
    thread_mutex_unlock(&_u.mutex);
    return count;
}

// --- Swap on exit ---------------------------------------------------------------

void updater_relaunch(int argc, char **argv)
{
    if (_u.state.load() != UPDATER_STATE_STAGED)
        return;
    // A failed swap leaves the old install in place, so there is nothing to restart into.
    if (!updater_swap_apply())
        return;
    file_dir_remove(UPDATER_UPDATE_DIR);
    // A failure is only logged, and the restart is still tried.
    if (!file_executable_set(UPDATER_CLIENT_PROGRAM))
        logger_log(LOG_WARN, _UPDATER_TAG, "Cannot make " UPDATER_CLIENT_PROGRAM " executable");
    logger_log(LOG_INFO, _UPDATER_TAG, "Restarting into the updated build");
    // A writable array, because the argument list holds char pointers that are not const.
    static char program[] = "./" UPDATER_CLIENT_PROGRAM;
    std::vector<char *> args;
    args.push_back(program);
    // The first argument is replaced by the program path and the rest pass through: {"x", "--a",
    // "b"} becomes {"./maplorn", "--a", "b"}, ended by a null pointer.
    for (int i = 1; argv && i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    if (!process_spawn_detached(program, args.data()))
        logger_log(LOG_ERROR, _UPDATER_TAG, "The update is installed but the restart failed \xe2\x80\x94 start Maplorn again");
}

// --- Lua ---------------------------------------------------------------------------

static void _lua_field(lua_State *L, const char *name, const char *value)
{
    // Expects the table on top of the stack and leaves it there. Lua copies the string, so the
    // caller's buffer may go out of scope.
    lua_pushstring(L, value);
    lua_setfield(L, -2, name);
}

static int _lua_status(lua_State *L)
{
    updater_status_t status;
    updater_status_get(&status);
    lua_createtable(L, 0, 12);
    _lua_field(L, "state", _updater_state_name(status.state));
    lua_pushboolean(L, status.busy != 0);
    lua_setfield(L, -2, "busy");
    lua_pushnumber(L, status.progress);
    lua_setfield(L, -2, "progress");
    _lua_field(L, "error", status.error);
    _lua_field(L, "current", version_number_get());
    _lua_field(L, "current_commit", version_commit_get());
    _lua_field(L, "current_full", version_string_get());
    _lua_field(L, "version", status.version);
    _lua_field(L, "commit", status.commit);
    _lua_field(L, "notes", status.notes);
    _lua_field(L, "staged_version", status.staged_version);
    _lua_field(L, "staged_commit", status.staged_commit);
    return 1;
}

static int _lua_versions(lua_State *L)
{
    // At 330 bytes a row, 24 rows take about 8 KB of stack; keep that in mind when raising the
    // limit.
    updater_version_t rows[_VERSIONS_LUA_MAX];
    uint32_t count = updater_versions_get(rows, _VERSIONS_LUA_MAX);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_createtable(L, 0, 6);
        _lua_field(L, "version", rows[i].version);
        _lua_field(L, "commit", rows[i].commit);
        _lua_field(L, "released", rows[i].released);
        _lua_field(L, "notes", rows[i].notes);
        lua_pushboolean(L, rows[i].available);
        lua_setfield(L, -2, "available");
        lua_pushboolean(L, rows[i].current);
        lua_setfield(L, -2, "current");
        // Lua arrays start at 1, so row 0 is stored at index 1. The call pops the row table and
        // leaves the outer one on top.
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

static int _lua_update(lua_State *L)
{
    const char *version = nullptr;
    // No argument and nil both mean the offered build; a value that is neither a string nor a
    // number raises a Lua error here, before anything is started.
    if (lua_gettop(L) >= 1 && !lua_isnil(L, 1))
        version = luaL_checkstring(L, 1);
    // True says only that the worker was started; the outcome has to be read through
    // Updater.status().
    lua_pushboolean(L, updater_download_start(version));
    return 1;
}

static int _lua_check(lua_State *L)
{
    lua_pushboolean(L, updater_check_start());
    return 1;
}

static int _lua_decline(lua_State *L)
{
    (void)L;
    updater_decline();
    return 0;
}

static int _lua_cancel(lua_State *L)
{
    (void)L;
    updater_download_cancel();
    return 0;
}

bool updater_bindings_register(void)
{
    struct row_t {
        const char *name;
        lua_CFunction function;
        const char *help;
    };
    static const row_t rows[] = {
        {"status", _lua_status,
         "Updater.status(): { state, busy, progress, error, current, current_commit, current_full, version, "
         "commit, notes, staged_version, staged_commit }"},
        {"versions", _lua_versions,
         "Updater.versions(): every release in the manifest { version, commit, released, notes, available, "
         "current }"},
        {"update", _lua_update,
         "Updater.update([version]): download and stage a build (default: the offered one); it is applied on "
         "the next restart"},
        {"check", _lua_check, "Updater.check(): re-fetch the manifest"},
        {"decline", _lua_decline, "Updater.decline(): do not offer this build again"},
        {"cancel", _lua_cancel, "Updater.cancel(): abort the running download"},
    };
    // One failed registration does not stop the loop, so the remaining functions are still
    // registered while the result reports the failure.
    bool ok = true;
    for (const row_t &row : rows)
        if (!console_command_register("Updater", row.name, row.function, nullptr, row.help))
            ok = false;
    return ok;
}
