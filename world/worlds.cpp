// Local worlds store: scanning, creating, renaming and deleting world folders,
// their JSON files, and opening one world per process under its lock file.
#include "world/worlds.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include <rapidjson/encodings.h>
#include <rapidjson/stream.h>

#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/process.h"
#include "engine/str.h"
#include "engine/threads.h"

// Keeps one process-wide table of world folders, each described by its "world.json", and hands out
// pointers to the entries it owns. worlds_init must run first: it scans the base folder into
// g_worlds, where later calls look up their entry. Edits to a description go copy first: a new
// document is built, written to disk, and only then swapped in for the old one. worlds_open takes
// the lock before it completes the description, the uuid and the dimensions, because those steps
// may write into the world folder. Nothing here guards g_worlds between threads, so callers must
// not run these functions at the same time.
#define _WORLDS_DEFAULT_FOLDER "worlds"
#define _WORLDS_TEMPLATE_KEY "base:world/world"
#define _WORLDS_KEY_MAX 63

// A zeroed value is the shut-down state, so worlds_init and worlds_shutdown both reset the store
// by assigning worlds_t{}.
struct worlds_t {
    bool initialised;
    bool use_template;
    char *base;
    // Owning pointers, in the order the worlds were found or created. Each entry is its own block,
    // so its address stays the same when this array grows.
    world_entry_t **entries;
    size_t count;
    size_t capacity;
    // The same pointers sorted by key and ended by a NULL. They are borrowed from entries, and
    // _worlds_list_rebuild replaces the array as a whole.
    world_entry_t **sorted;
    // Borrowed from entries, NULL while no world is open. It is set as the last step of
    // worlds_open and stays set until worlds_shutdown.
    world_entry_t *open;
    // Event type ids, signed so that -1 can mark a failed registration.
    int32_t created_event;
    int32_t loaded_event;
    int32_t closed_event;
    // The lock of the open world, held until shut-down.
    file_handle_t *lock;
};

static worlds_t g_worlds;

// Helpers.

static bool _worlds_key_valid(const char *key)
{
    // The count doubles as the empty check: a NULL or empty key leaves n at 0 and is refused.
    // Slashes, dots and colons are outside the alphabet, so a key stays a single folder name;
    // "../x" fails at its first character.
    size_t n = 0;
    for (const char *c = key; c && *c; c++, n++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
                  *c == '_';
        if (!ok)
            return false;
    }
    return n > 0 && n <= _WORLDS_KEY_MAX;
}

// Output of the UTF-8 check: the bytes are only looked at.
struct _worlds_utf8_sink_t {
    typedef char Ch;
    void Put(char) {}
};

// Whether text is UTF-8 the strict reader accepts, so a name stored in
// "world.json" never makes the file unreadable.
static bool _worlds_utf8_valid(const char *text)
{
    _worlds_utf8_sink_t sink;
    rapidjson::StringStream in(text);
    // Each Validate call consumes one code point from in, so the loop advances until the
    // terminating NUL. An empty text counts as valid.
    while (in.Peek() != '\0') {
        if (!rapidjson::UTF8<>::Validate(in, sink))
            return false;
    }
    return true;
}

static char *_worlds_join(const char *a, const char *b)
{
    return file_path_join_alloc(a, b);
}

static void _worlds_event(int32_t type, const char *key)
{
    // An event whose registration failed is dropped silently, so the store goes on working without
    // it.
    if (type == -1 || !key)
        return;
    // The payload is the key with its terminating NUL, 5 bytes for "demo", so a listener can read
    // it as a C string.
    events_dispatch((uint32_t)type, key, strlen(key) + 1);
}

static int32_t _worlds_event_register(const char *name)
{
    uint32_t id = events_type_register(name);
    return id == EVENTS_TYPE_INVALID ? -1 : (int32_t)id;
}

static json_doc_t *_worlds_doc_new(void)
{
    return new (std::nothrow) json_doc_t();
}

// A mutable copy of value in a new document, or NULL.
static json_doc_t *_worlds_doc_copy(const json_value_t *value)
{
    json_doc_t *doc = _worlds_doc_new();
    if (!doc)
        return nullptr;
    // CopyFrom allocates from the new document's own allocator, so the copy can be edited without
    // touching the source. Running out of memory arrives as bad_alloc and leaves here as NULL.
    try {
        doc->CopyFrom(*value, doc->GetAllocator());
    } catch (const std::bad_alloc &) {
        delete doc;
        return nullptr;
    }
    return doc;
}

static void _worlds_members_erase(json_value_t *object, const char *name)
{
    // RapidJSON objects may hold several members of one name, so the loop goes on after a hit.
    // EraseMember returns the iterator to the following member, which is why only the other branch
    // steps forward, and MemberEnd is asked for again because the object has shrunk.
    for (json_value_t::MemberIterator it = object->MemberBegin(); it != object->MemberEnd();) {
        if (strcmp(it->name.GetString(), name) == 0)
            it = object->EraseMember(it);
        else
            ++it;
    }
}

// The lock file's process id: its leading decimal digits, 0 for none.
static long long _worlds_lock_pid_parse(const char *text)
{
    // Stops at the first character that is not a digit: "4242\n" gives 4242, while "x12", an empty
    // text and NULL all give 0.
    long long pid = 0;
    for (const char *c = text; c && *c >= '0' && *c <= '9'; c++) {
        // Checked before the multiplication, so that pid * 10 + 9 still fits in INT64_MAX. A
        // longer number counts as no process id at all.
        if (pid > (INT64_MAX - 9) / 10)
            return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

static long long _worlds_lock_pid_read(const char *lock_path)
{
    char *text = file_read_alloc(lock_path, nullptr);
    long long pid = _worlds_lock_pid_parse(text);
    mem_free(text);
    return pid;
}

static bool _worlds_pid_foreign_alive(long long pid)
{
    // The range check has to come before the cast to int, or a huge number in the file would be
    // cut down to some unrelated process id. This process's own id does not count as foreign, so a
    // lock file it left behind does not shut it out.
    return pid > 0 && pid != process_pid_self() && pid <= INT32_MAX && process_pid_alive((int)pid);
}

// JSON files.

// Parses a JSON file; with quiet set a file that does not parse says nothing.
static json_doc_t *_worlds_json_file_parse(const char *path, bool quiet)
{
    size_t size = 0;
    char *text = file_read_alloc(path, &size);
    if (!text)
        return nullptr;
    json_doc_t *doc = _worlds_doc_new();
    if (!doc) {
        mem_free(text);
        return nullptr;
    }
    const char *error = nullptr;
    size_t offset = 0;
    if (!json_parse(doc, text, size, &error, &offset)) {
        if (!quiet)
            logger_log(LOG_WARN, WORLDS_TAG, "Invalid JSON in '%s': %s (position %zu)", path, error ? error : "",
                       offset);
        delete doc;
        doc = nullptr;
    }
    mem_free(text);
    return doc;
}

json_doc_t *_worlds_json_file_read(const char *path)
{
    return _worlds_json_file_parse(path, false);
}

bool _worlds_json_file_write(const char *path, const json_value_t *value)
{
    if (!path || !value)
        return false;
    std::string text;
    if (!json_write(value, 2, &text))
        return false;
    // A file the reader would refuse is never written: it would replace a
    // good file with one that drops out of every later scan.
    json_doc_t check;
    const char *error = nullptr;
    size_t offset = 0;
    if (!json_parse(&check, text.data(), text.size(), &error, &offset)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to write '%s': the text would not read back (%s at position %zu)",
                   path, error ? error : "", offset);
        return false;
    }
    std::string tmp = std::string(path) + ".tmp";
    // The ".tmp" file is made afresh (never written through a link left under
    // its name), and the bytes reach the disk before the rename, so a crash at
    // any point leaves the old file or the new one.
    bool ok = file_write_new_sync(tmp.c_str(), text.data(), text.size()) && file_rename(tmp.c_str(), path);
    if (!ok) {
        // Only a file of ours: a folder in the way is someone else's.
        if (file_regular_check(tmp.c_str()))
            file_dir_remove(tmp.c_str());
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to write '%s'", path);
        return false;
    }
    // The rename changes the folder and not the file's bytes, so the folder is synced too for the
    // new name to survive a crash. For "worlds/demo/world.json" that is "worlds/demo"; a bare file
    // name syncs ".".
    std::string folder(path);
    size_t slash = folder.rfind('/');
    file_dir_sync(slash == std::string::npos ? "." : folder.substr(0, slash).c_str());
    return true;
}

// Deep merge: source objects merge member by member, anything else replaces.
static bool _worlds_json_merge(json_value_t *target, const json_value_t *source, json_allocator_t &alloc)
{
    // A source or target that is not an object leaves the target as it is and still counts as
    // success, so a caller may pass NULL for nothing to merge. Example: {"a": {"x": 1, "y": 2}}
    // merged with {"a": {"y": 3}} gives {"a": {"x": 1, "y": 3}}, while a source {"a": 7} replaces
    // the whole inner object.
    if (!source || !source->IsObject() || !target || !target->IsObject())
        return true;
    try {
        for (json_value_t::ConstMemberIterator m = source->MemberBegin(); m != source->MemberEnd(); ++m) {
            const char *name = m->name.GetString();
            json_value_t::MemberIterator existing = target->FindMember(name);
            if (existing != target->MemberEnd() && existing->value.IsObject() && m->value.IsObject()) {
                if (!_worlds_json_merge(&existing->value, &m->value, alloc))
                    return false;
                continue;
            }
            // AddMember does not look for an existing name, so the old member has to go first or
            // the object would hold two. A replaced member therefore ends up last in the object.
            _worlds_members_erase(target, name);
            // AddMember moves its arguments into the target, so it is given copies made with the
            // target's allocator; the source stays intact.
            json_value_t key(m->name, alloc);
            json_value_t copy(m->value, alloc);
            target->AddMember(key, copy, alloc);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

static void _worlds_seed_ensure(json_doc_t *doc)
{
    // Any numeric seed is kept, 0 and fractions included. A seed of another type, such as the
    // string "42", is replaced by a random one.
    const json_value_t *seed = json_member(doc, "seed");
    if (seed && seed->IsNumber())
        return;
    _worlds_members_erase(doc, "seed");
    uuid_t id;
    uuid_v4_generate(&id);
    // Packs the first eight uuid bytes with the first one highest: bytes 01 02 03 and so on give
    // 0x010203... The memcpy keeps the bit pattern as a signed number, so about half of the seeds
    // come out negative.
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits = (bits << 8) | id.bytes[i];
    int64_t value;
    memcpy(&value, &bits, sizeof value);
    json_value_t v;
    v.SetInt64(value);
    doc->AddMember("seed", v, doc->GetAllocator());
}

static void _worlds_uuid_ensure(json_doc_t *doc)
{
    // A uuid that parses is never changed, so a world keeps its identity; a missing or malformed
    // one is replaced.
    const char *text = json_member_string(doc, "uuid");
    uuid_t parsed;
    if (text && uuid_parse(text, &parsed))
        return;
    _worlds_members_erase(doc, "uuid");
    uuid_t id;
    uuid_v4_generate(&id);
    // Room for 36 characters and the NUL. SetString with an allocator copies the text, which it
    // must, since this buffer is gone after the return.
    char formatted[37];
    uuid_format(&id, formatted);
    json_value_t v;
    v.SetString(formatted, 36, doc->GetAllocator());
    doc->AddMember("uuid", v, doc->GetAllocator());
}

// Entries.

static void _worlds_dimensions_free(world_entry_t *entry)
{
    // The other pointers in a record lead into its document, so the key and the document are all
    // there is to free per dimension. The fields are cleared afterwards, which lets this run again
    // on the same entry without freeing anything twice.
    for (uint64_t i = 0; i < entry->dimension_count; i++) {
        mem_free(entry->dimensions[i].key);
        delete entry->dimension_documents[i];
    }
    mem_free(entry->dimensions);
    mem_free(entry->dimension_documents);
    entry->dimensions = nullptr;
    entry->dimension_documents = nullptr;
    entry->dimension_count = 0;
}

static void _worlds_entry_free(world_entry_t *entry)
{
    if (!entry)
        return;
    _worlds_dimensions_free(entry);
    // The entry's root is this same document, so it needs no delete of its own.
    delete entry->description;
    mem_free(entry->key);
    mem_free(entry->path);
    mem_free(entry->display_name);
    mem_free(entry);
}

// Makes doc the entry's description (taking it) and the display name follow.
static bool _worlds_entry_describe(world_entry_t *entry, json_doc_t *doc)
{
    const char *name = json_member_string(doc, "name");
    // A world without a "name" shows its key. The string is made before anything is changed
    // because it is the only step that can fail: on false the entry is as it was and doc still
    // belongs to the caller.
    char *display = string_duplicate_alloc(name ? name : entry->key);
    if (!display)
        return false;
    // This ends the life of the old document and of every pointer taken from it, such as a result
    // of worlds_uuid_get.
    delete entry->description;
    entry->description = doc;
    entry->root = doc;
    mem_free(entry->display_name);
    entry->display_name = display;
    return true;
}

// A new entry owning doc; on failure doc is deleted.
static world_entry_t *_worlds_entry_make(const char *key, json_doc_t *doc)
{
    // Zeroed, so that _worlds_entry_free can take a half-built entry apart.
    world_entry_t *entry = (world_entry_t *)mem_calloc(1, sizeof(world_entry_t));
    if (entry) {
        entry->key = string_duplicate_alloc(key);
        entry->path = _worlds_join(g_worlds.base, key);
    }
    if (!entry || !entry->key || !entry->path || !_worlds_entry_describe(entry, doc)) {
        // Once an entry has a description it owns doc and frees it along with itself; until then
        // doc is deleted here. Either way it goes exactly once.
        if (!entry || !entry->description)
            delete doc;
        _worlds_entry_free(entry);
        return nullptr;
    }
    return entry;
}

static world_entry_t *_worlds_entry_find(const char *key)
{
    for (size_t i = 0; key && i < g_worlds.count; i++)
        if (strcmp(g_worlds.entries[i]->key, key) == 0)
            return g_worlds.entries[i];
    return nullptr;
}

// Insertion sort by key, byte order; equal keys keep their order.
static bool _worlds_list_rebuild(void)
{
    // The new array is complete before the old one is freed, so a failed allocation leaves the
    // former list in place. On success an array returned earlier by worlds_list is no longer
    // valid.
    world_entry_t **list = (world_entry_t **)mem_alloc((g_worlds.count + 1) * sizeof(world_entry_t *));
    if (!list)
        return false;
    for (size_t i = 0; i < g_worlds.count; i++) {
        world_entry_t *e = g_worlds.entries[i];
        size_t j = i;
        // Shifts larger keys one place up until the new one fits. Entries b, c, a give [b], then
        // [b, c], and then a moves both up to make [a, b, c].
        while (j > 0 && strcmp(list[j - 1]->key, e->key) > 0) {
            list[j] = list[j - 1];
            j--;
        }
        list[j] = e;
    }
    // The extra slot allocated above holds this end marker, so even an empty store has a list to
    // walk.
    list[g_worlds.count] = nullptr;
    mem_free(g_worlds.sorted);
    g_worlds.sorted = list;
    return true;
}

static bool _worlds_entry_append(world_entry_t *entry)
{
    // Capacity runs 8, 16, 32 and so on. The grown array is stored at once, before anything else
    // can fail, because the old pointer is no longer valid after a successful realloc.
    if (g_worlds.count == g_worlds.capacity) {
        size_t capacity = g_worlds.capacity ? g_worlds.capacity * 2 : 8;
        world_entry_t **grown =
            (world_entry_t **)mem_realloc(g_worlds.entries, capacity * sizeof(world_entry_t *));
        if (!grown)
            return false;
        g_worlds.entries = grown;
        g_worlds.capacity = capacity;
    }
    g_worlds.entries[g_worlds.count++] = entry;
    if (!_worlds_list_rebuild()) {
        // Takes the entry out of the table again, so that on false it still belongs to the caller,
        // who has to free it.
        g_worlds.count--;
        return false;
    }
    return true;
}

static void _worlds_entry_remove(world_entry_t *entry)
{
    for (size_t i = 0; i < g_worlds.count; i++) {
        if (g_worlds.entries[i] != entry)
            continue;
        // Closes the gap and keeps the order: removing index 1 of 4 entries moves 4 - 1 - 1 = 2
        // pointers down.
        memmove(&g_worlds.entries[i], &g_worlds.entries[i + 1], (g_worlds.count - i - 1) * sizeof(world_entry_t *));
        g_worlds.count--;
        break;
    }
    _worlds_entry_free(entry);
    _worlds_list_rebuild();
}

// Lists the subfolders holding required (byte order), saying so when the
// folder holds more than the list takes. Returns the count.
static uint32_t _worlds_folders_list(const char *folder, const char *required, char (*names)[FILE_NAME_SLOT],
                                     const char *what)
{
    uint32_t total = 0, too_long = 0;
    uint32_t count = file_dir_subdirs_list_sorted(folder, required, names, WORLDS_LIST_MAX, &total, &too_long);
    if (too_long > 0)
        logger_log(LOG_WARN, WORLDS_TAG, "%u %s folder(s) in '%s' skipped: names longer than %d characters",
                   too_long, what, folder, _WORLDS_KEY_MAX);
    // Names skipped for their length are part of total, so they are subtracted before comparing.
    // With total 12, too_long 2 and count 10 nothing was cut off and this stays quiet.
    if (total - too_long > count)
        logger_log(LOG_WARN, WORLDS_TAG, "Only the first %u of %u %s folders in '%s' are listed", count,
                   total - too_long, what, folder);
    return count;
}

// The store.

bool worlds_cmdline_register(void)
{
    return cmdline_register(0, "worlds-dir", "Base directory for world folders (default ./worlds)", true, true);
}

static void _worlds_scan(void)
{
    char(*names)[FILE_NAME_SLOT] = (char(*)[FILE_NAME_SLOT])mem_alloc(WORLDS_LIST_MAX * FILE_NAME_SLOT);
    if (!names)
        return;
    uint32_t count = _worlds_folders_list(g_worlds.base, "world.json", names, "world");
    for (uint32_t i = 0; i < count; i++) {
        char *folder = _worlds_join(g_worlds.base, names[i]);
        char *file = _worlds_join(folder, "world.json");
        json_doc_t *doc = file ? _worlds_json_file_read(file) : nullptr;
        mem_free(folder);
        mem_free(file);
        // A world that cannot be read is left out of the table, but its folder is not touched.
        // worlds_create later refuses the same key because the file is there.
        if (!doc)
            continue;
        if (!doc->IsObject()) {
            logger_log(LOG_WARN, WORLDS_TAG, "World '%s' skipped: %s is not a JSON object", names[i], "world.json");
            delete doc;
            continue;
        }
        // _worlds_entry_make deletes doc itself when it fails. After that the entry owns doc, so
        // freeing the entry after a failed append covers both.
        world_entry_t *entry = _worlds_entry_make(names[i], doc);
        if (entry && !_worlds_entry_append(entry))
            _worlds_entry_free(entry);
    }
    mem_free(names);
}

bool worlds_init(const char *folder, bool use_template)
{
    if (g_worlds.initialised) {
        logger_log(LOG_WARN, WORLDS_TAG, "Already initialized");
        return false;
    }
    const char *path = folder && folder[0] ? folder : _WORLDS_DEFAULT_FOLDER;
    if (!file_dir_recursive_create(path)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to open the worlds folder '%s'", path);
        return false;
    }
    g_worlds = worlds_t{};
    g_worlds.base = string_duplicate_alloc(path);
    if (!g_worlds.base)
        return false;
    // Has to be set before the clean-up below can work, since worlds_shutdown does nothing on a
    // store that is not initialised.
    g_worlds.initialised = true;
    g_worlds.use_template = use_template;
    g_worlds.created_event = _worlds_event_register("worlds:created");
    g_worlds.loaded_event = _worlds_event_register("worlds:loaded");
    g_worlds.closed_event = _worlds_event_register("worlds:closed");
    _worlds_scan();
    // Each append rebuilds the list, so sorted is still NULL here when no world was added.
    // Building it now lets worlds_list return an empty list, keeping NULL for a store that is not
    // initialised.
    if (!g_worlds.sorted && !_worlds_list_rebuild()) {
        worlds_shutdown();
        return false;
    }
    logger_log(LOG_INFO, WORLDS_TAG, "Found %zu world(s) in '%s'", g_worlds.count, path);
    return true;
}

static void _worlds_lock_release(world_entry_t *entry, bool remove_own)
{
    // Only a lock file that names this process is removed; one that has come to name another
    // process stays.
    if (remove_own && entry) {
        char *lock_path = _worlds_join(entry->path, "lock");
        // Removed while still held, so no other process locks the old file.
        if (lock_path && _worlds_lock_pid_read(lock_path) == process_pid_self())
            file_dir_remove(lock_path);
        mem_free(lock_path);
    }
    // Closing the handle is what gives up the lock. Without remove_own the file stays behind with
    // this process's id in it, which _worlds_lock_take accepts when the same process tries again.
    file_handle_close(g_worlds.lock);
    g_worlds.lock = nullptr;
}

void worlds_shutdown(void)
{
    if (!g_worlds.initialised)
        return;
    if (g_worlds.open) {
        // Sent first, while the entry and its key still exist and worlds_get still returns the
        // world.
        _worlds_event(g_worlds.closed_event, g_worlds.open->key);
        _worlds_lock_release(g_worlds.open, true);
    }
    // The open entry is one of these, so it needs no separate free.
    for (size_t i = 0; i < g_worlds.count; i++)
        _worlds_entry_free(g_worlds.entries[i]);
    mem_free(g_worlds.entries);
    mem_free(g_worlds.sorted);
    mem_free(g_worlds.base);
    g_worlds = worlds_t{};
}

world_entry_t **worlds_list(void)
{
    // The array and its entries belong to the store. Creating, renaming or deleting a world
    // replaces the array, so a caller should fetch it again afterwards.
    return g_worlds.initialised ? g_worlds.sorted : nullptr;
}

const char *worlds_base_path_get(void)
{
    return g_worlds.initialised ? g_worlds.base : nullptr;
}

static bool _worlds_name_taken(const char *key)
{
    // Looks on disk as well as in the table, because the scan passes over folders it cannot use
    // and their names are still occupied. If the path cannot be built the name counts as taken, so
    // that nothing unchecked is offered.
    if (_worlds_entry_find(key))
        return true;
    char *path = _worlds_join(g_worlds.base, key);
    bool taken = !path || file_exists(path);
    mem_free(path);
    return taken;
}

bool worlds_key_from_name(const char *name, char *out, size_t out_size)
{
    if (!g_worlds.initialised || !out || out_size < WORLDS_KEY_BUFFER_MIN)
        return false;
    // The slug holds at most 55 characters, and the longest suffix, "_9999", adds 5. That makes
    // 60, within the 63 a key may have, so a candidate is never cut.
    char slug[56];
    string_slug_ascii(slug, name, sizeof slug);
    if (!slug[0])
        string_copy(slug, "world", sizeof slug);
    char candidate[72];
    // Number 1 is the bare slug and the suffixes start at 2: "world", "world_2", "world_3". A key
    // found here is not reserved; worlds_create checks it again.
    for (int n = 1; n <= 9999; n++) {
        if (n == 1)
            string_copy(candidate, slug, sizeof candidate);
        else
            core_snprintf(candidate, sizeof candidate, "%s_%d", slug, n);
        if (!_worlds_name_taken(candidate)) {
            string_copy(out, candidate, out_size);
            return true;
        }
    }
    return false;
}

bool worlds_create(const char *key, const json_value_t *value)
{
    if (!g_worlds.initialised)
        return false;
    // Tested before the alphabet so that the message can give the real reason; it shows only the
    // first 63 characters of the key.
    if (key && strlen(key) > _WORLDS_KEY_MAX) {
        logger_log(LOG_WARN, WORLDS_TAG, "Invalid world key '%.*s...': too long (%zu characters, at most %d)",
                   _WORLDS_KEY_MAX, key, strlen(key), _WORLDS_KEY_MAX);
        return false;
    }
    if (!_worlds_key_valid(key)) {
        logger_log(LOG_WARN, WORLDS_TAG, "Invalid world key '%s' (a-z, A-Z, 0-9, '-' and '_' only)",
                   key ? key : "(null)");
        return false;
    }
    if (_worlds_entry_find(key)) {
        logger_log(LOG_WARN, WORLDS_TAG, "World '%s' already exists", key);
        return false;
    }
    const char *name = json_member_string(value, "name");
    if (name && !_worlds_utf8_valid(name)) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot create world '%s': its name is not valid UTF-8", key);
        return false;
    }
    // The table lookup above compares exact bytes and knows only what was scanned, so the disk is
    // asked too. On a file system that ignores case, "Demo" finds the file of an existing "demo"
    // here.
    char *folder = _worlds_join(g_worlds.base, key);
    char *existing = folder ? _worlds_join(folder, "world.json") : nullptr;
    if (!existing) {
        mem_free(folder);
        return false;
    }
    // A world the scan could not read is still a world: never write over it.
    if (file_exists(existing) || file_link_check(existing)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Cannot create world '%s': '%s' exists but cannot be read; it is left as it is",
                   key, existing);
        mem_free(existing);
        mem_free(folder);
        return false;
    }
    mem_free(existing);
    if (!file_dir_recursive_create(folder)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to create the world folder '%s'", key);
        mem_free(folder);
        return false;
    }
    json_doc_t *doc = nullptr;
    // With a usable template the description is complete from the start: template, then the
    // caller's values over it, then seed and uuid if still lacking. With templates switched off,
    // or the asset missing, the caller's values are stored alone and marked for completion.
    const json_doc_t *tpl = g_worlds.use_template ? assets_json_get(_WORLDS_TEMPLATE_KEY) : nullptr;
    if (tpl && tpl->IsObject()) {
        doc = _worlds_doc_copy(tpl);
        if (doc && !_worlds_json_merge(doc, value, doc->GetAllocator())) {
            delete doc;
            doc = nullptr;
        }
        if (doc) {
            _worlds_seed_ensure(doc);
            _worlds_uuid_ensure(doc);
        }
    } else {
        doc = _worlds_doc_new();
        if (doc) {
            doc->SetObject();
            if (!_worlds_json_merge(doc, value, doc->GetAllocator())) {
                delete doc;
                doc = nullptr;
            } else {
                // The server completes the description from its template at
                // the first open.
                _worlds_members_erase(doc, "temp");
                // Any "temp" that came in with the caller's value was erased just above, so this
                // is the only one and _worlds_template_apply is certain to find true.
                doc->AddMember("temp", true, doc->GetAllocator());
            }
        }
    }
    // Every failure above leaves doc NULL, which ends up as written being false; deleting a NULL
    // doc does nothing.
    char *file = doc ? _worlds_join(folder, "world.json") : nullptr;
    mem_free(folder);
    bool written = file && _worlds_json_file_write(file, doc);
    mem_free(file);
    if (!written) {
        delete doc;
        return false;
    }
    // From here doc is no longer this function's to free: _worlds_entry_make has either put it in
    // the entry or deleted it.
    world_entry_t *entry = _worlds_entry_make(key, doc);
    if (!entry)
        return false;
    if (!_worlds_entry_append(entry)) {
        _worlds_entry_free(entry);
        return false;
    }
    logger_log(LOG_INFO, WORLDS_TAG, "Created world '%s'", key);
    _worlds_event(g_worlds.created_event, key);
    return true;
}

// Whether another live process holds the world: its lock file names a live
// process other than this one, or another open of the file holds its lock.
// With take set and the world free, the lock is returned in *held so that no
// server can open the world until the caller closes it.
static bool _worlds_held_elsewhere(const world_entry_t *entry, bool take, file_handle_t **held)
{
    if (held)
        *held = nullptr;
    char *lock_path = _worlds_join(entry->path, "lock");
    if (!lock_path)
        return false;
    file_handle_t *handle = nullptr;
    int rc = file_lock_open(lock_path, take, &handle);
    // A free file lock is not enough to call the world free, as a server may have left only its
    // process id in the file. The id is therefore read as well, unless the lock has already given
    // the answer.
    bool busy = rc == FILE_LOCK_BUSY || _worlds_pid_foreign_alive(_worlds_lock_pid_read(lock_path));
    mem_free(lock_path);
    // Ownership of the handle passes to the caller in just one case: the world is free, take is
    // set and held is given. In the others it is closed here, so a mere check does not keep the
    // lock.
    if (busy || !take || !held)
        file_handle_close(handle);
    else
        *held = handle;
    return busy;
}

bool worlds_name_set(const char *key, const char *name)
{
    if (!g_worlds.initialised || !key || !name || !name[0])
        return false;
    world_entry_t *entry = _worlds_entry_find(key);
    if (!entry) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot rename world '%s': not found", key);
        return false;
    }
    // An unchanged name succeeds without a write and before the check for an open world.
    if (strcmp(entry->display_name, name) == 0)
        return true;
    if (!_worlds_utf8_valid(name)) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot rename world '%s': the new name is not valid UTF-8", key);
        return false;
    }
    // The world open in this process needs its own test: its lock file names this process, which
    // _worlds_pid_foreign_alive does not count.
    if (entry == g_worlds.open || _worlds_held_elsewhere(entry, false, nullptr)) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot rename world '%s': it is open", key);
        return false;
    }
    // The edit is made on a copy, so a failed write leaves the entry with the description it had.
    json_doc_t *doc = _worlds_doc_copy(entry->description);
    char *file = _worlds_join(entry->path, "world.json");
    bool ok = doc && file;
    if (ok) {
        _worlds_members_erase(doc, "name");
        json_value_t v;
        v.SetString(name, doc->GetAllocator());
        doc->AddMember("name", v, doc->GetAllocator());
        // The order matters: the entry takes the new name only once the file holds it, and
        // _worlds_entry_describe then takes over doc.
        ok = _worlds_json_file_write(file, doc) && _worlds_entry_describe(entry, doc);
    }
    mem_free(file);
    if (!ok) {
        if (doc != entry->description)
            delete doc;
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to rename world '%s': could not write its %s", key, "world.json");
        return false;
    }
    _worlds_list_rebuild();
    logger_log(LOG_INFO, WORLDS_TAG, "Renamed world '%s' to '%s'", key, name);
    return true;
}

bool worlds_delete(const char *key)
{
    if (!g_worlds.initialised || !key)
        return false;
    world_entry_t *entry = _worlds_entry_find(key);
    if (!entry) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot delete world '%s': not found", key);
        return false;
    }
    // A running server would go on writing into files that no longer exist.
    file_handle_t *held = nullptr;
    if (entry == g_worlds.open || _worlds_held_elsewhere(entry, true, &held)) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot delete world '%s': it is open", key);
        return false;
    }
    // The lock stays held until the folder has been dealt with, so no server can open the world
    // while its files are disappearing.
    bool ok = file_dir_remove(entry->path);
    file_handle_close(held);
    if (!ok)
        logger_log(LOG_WARN, WORLDS_TAG, "World '%s' folder could not be fully removed", key);
    // The entry goes even when the removal failed. The false result then tells the caller that
    // files may remain, and a "world.json" among them would bring the world back at the next scan.
    _worlds_entry_remove(entry);
    logger_log(LOG_INFO, WORLDS_TAG, "Deleted world '%s'", key);
    return ok;
}

bool worlds_disabled_plugins_set(const char *key, const char *const *names, size_t count)
{
    if (!g_worlds.initialised || !key)
        return false;
    world_entry_t *entry = _worlds_entry_find(key);
    if (!entry) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot set the disabled plugins of unknown world '%s'", key);
        return false;
    }
    bool ok = false;
    json_doc_t *doc = _worlds_doc_new();
    char *file = _worlds_join(entry->path, "disabled_plugins.json");
    if (doc && file) {
        try {
            json_allocator_t &alloc = doc->GetAllocator();
            doc->SetObject();
            json_value_t list(rapidjson::kArrayType);
            // NULL and empty names are skipped: {"a", "", NULL, "b"} is stored as ["a", "b"]. The
            // file is replaced as a whole, not added to, so a count of 0 or a NULL names clears
            // the list.
            for (size_t i = 0; names && i < count; i++) {
                if (!names[i] || !names[i][0])
                    continue;
                json_value_t v;
                v.SetString(names[i], alloc);
                list.PushBack(v, alloc);
            }
            doc->AddMember("disabled", list, alloc);
            ok = _worlds_json_file_write(file, doc);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    // The document only served to produce the file's text; the entry keeps no copy, and
    // worlds_disabled_plugins_get reads the file again.
    delete doc;
    mem_free(file);
    if (!ok) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to write the disabled plugins of world '%s'", key);
        return false;
    }
    logger_log(LOG_INFO, WORLDS_TAG, "World '%s': %zu plugin(s) disabled", key, count);
    return true;
}

size_t worlds_disabled_plugins_get(const char *key, char (*slots)[WORLDS_PLUGIN_NAME_SLOT], size_t count)
{
    if (!g_worlds.initialised || !key || !slots || count == 0)
        return 0;
    world_entry_t *entry = _worlds_entry_find(key);
    if (!entry)
        return 0;
    char *file = _worlds_join(entry->path, "disabled_plugins.json");
    // Read quietly because a world whose plugins were never set has no such file. A missing file,
    // a broken one and an empty list all give 0.
    json_doc_t *doc = file ? _worlds_json_file_parse(file, true) : nullptr;
    mem_free(file);
    size_t written = 0;
    const json_value_t *list = doc ? json_member(doc, "disabled") : nullptr;
    if (list && list->IsArray()) {
        for (const json_value_t &v : list->GetArray()) {
            if (written == count)
                break;
            if (!v.IsString() || v.GetStringLength() == 0)
                continue;
            // Copied into the caller's slot because the string lives in doc, which is deleted
            // below. Only accepted names use up a slot, so the filled ones are contiguous from 0.
            string_copy(slots[written++], v.GetString(), WORLDS_PLUGIN_NAME_SLOT);
        }
    }
    delete doc;
    return written;
}

// Opening.

static bool _worlds_lock_take(world_entry_t *entry)
{
    char *lock_path = _worlds_join(entry->path, "lock");
    if (!lock_path)
        return false;
    file_handle_t *handle = nullptr;
    int rc = file_lock_open(lock_path, true, &handle);
    // A client checking whether the world is open holds the lock for a moment;
    // a running server holds it for good. On a busy machine that moment,
    // with the checker's exit, took over a quarter of a second.
    const uint64_t give_up_ms = time_monotonic_ms_get() + 2000;
    // Retries about every 20 ms for up to 2 seconds. The monotonic clock keeps a change of the
    // system time from stretching or cutting the wait, and any result other than busy ends the
    // loop at once.
    while (rc == FILE_LOCK_BUSY && time_monotonic_ms_get() < give_up_ms) {
        thread_sleep_ms(20);
        rc = file_lock_open(lock_path, true, &handle);
    }
    if (rc == FILE_LOCK_BUSY) {
        logger_log(LOG_ERROR, WORLDS_TAG,
                   "World '%s' is already open by another server (pid %lld); refusing to open it twice", entry->path,
                   _worlds_lock_pid_read(lock_path));
        mem_free(lock_path);
        return false;
    }
    bool ok = rc == FILE_LOCK_TAKEN;
    if (ok) {
        // The buffer starts zeroed and at most 31 bytes are read into it, so the text stays
        // terminated whatever the file holds. A new, empty file leaves it empty and parses to 0,
        // meaning no former owner.
        char text[32] = {0};
        uint64_t size = file_handle_size_get(handle);
        if (size != UINT64_MAX && size > 0)
            file_handle_read_at(handle, 0, text, size < sizeof text - 1 ? size : sizeof text - 1);
        long long pid = _worlds_lock_pid_parse(text);
        // A server holding only the pid (no file lock) still counts as live.
        if (_worlds_pid_foreign_alive(pid)) {
            logger_log(LOG_ERROR, WORLDS_TAG,
                       "World '%s' is already open by another server (pid %lld); refusing to open it twice",
                       entry->path, pid);
            file_handle_close(handle);
            mem_free(lock_path);
            return false;
        }
        // An id that is neither alive nor ours was left by a process that ended without removing
        // its file. Our own id passes without a message; it remains after an earlier open that
        // failed.
        if (pid > 0 && pid != process_pid_self())
            logger_log(LOG_WARN, WORLDS_TAG, "Stale lock on '%s' (pid %lld is gone); taking it over", entry->path,
                       pid);
        int n = core_snprintf(text, sizeof text, "%lld\n", (long long)process_pid_self());
        // Truncating first removes the former text: writing "99\n" over "12345\n" would otherwise
        // leave "99\n45\n". The sync puts the id on disk before the world counts as locked.
        ok = n > 0 && file_handle_truncate(handle, 0) && file_handle_write_at(handle, 0, text, (size_t)n) &&
             file_handle_sync(handle);
        if (!ok)
            file_handle_close(handle);
    }
    // Looked at only after a failure, to name a link as the cause in the log; both ways out refuse
    // the open.
    if (!ok && file_link_check(lock_path)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "The world lock '%s' is a symbolic link; refusing to open the world",
                   lock_path);
        mem_free(lock_path);
        return false;
    }
    if (!ok) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Could not take the world lock '%s'; refusing to open it", lock_path);
        mem_free(lock_path);
        return false;
    }
    // The handle has to stay open for as long as the world is, since closing it would give up the
    // lock.
    g_worlds.lock = handle;
    mem_free(lock_path);
    return true;
}

// Writes doc as the world's "world.json" and makes it the description; doc
// is deleted on failure.
static bool _worlds_description_store(world_entry_t *entry, json_doc_t *doc)
{
    char *file = _worlds_join(entry->path, "world.json");
    bool ok = file && _worlds_json_file_write(file, doc) && _worlds_entry_describe(entry, doc);
    mem_free(file);
    if (!ok)
        delete doc;
    return ok;
}

static bool _worlds_template_apply(world_entry_t *entry)
{
    // Only a literal true asks for completion. If the template asset is missing the marker stays
    // in the file, so a later open tries again.
    const json_value_t *temp = json_member(entry->root, "temp");
    if (!temp || !temp->IsTrue())
        return true;
    const json_doc_t *tpl = assets_json_get(_WORLDS_TEMPLATE_KEY);
    if (!tpl || !tpl->IsObject())
        return true;
    json_doc_t *doc = _worlds_doc_copy(tpl);
    if (!doc)
        return false;
    // The world is merged onto a copy of the template, not the other way round, so the world's own
    // values win: template {"a": 1, "b": 2} and world {"b": 5} give {"a": 1, "b": 5}.
    if (!_worlds_json_merge(doc, entry->root, doc->GetAllocator())) {
        delete doc;
        return false;
    }
    // Has to follow the merge, which carries the marker over from the world. Seed and uuid also
    // come after it, so values chosen at creation are kept and only gaps are filled.
    _worlds_members_erase(doc, "temp");
    _worlds_seed_ensure(doc);
    _worlds_uuid_ensure(doc);
    return _worlds_description_store(entry, doc);
}

static void _worlds_identity_apply(world_entry_t *entry)
{
    uuid_t parsed;
    // Catches worlds whose uuid the template step did not settle, such as one without the "temp"
    // marker. Nothing is returned because a failure here does not stop the open.
    const char *text = json_member_string(entry->root, "uuid");
    if (text && uuid_parse(text, &parsed))
        return;
    json_doc_t *doc = _worlds_doc_copy(entry->description);
    if (!doc)
        return;
    _worlds_uuid_ensure(doc);
    _worlds_description_store(entry, doc);
}

static int64_t _worlds_base_y(const json_value_t *root)
{
    // A missing or non-numeric "base_y" means 0.
    const json_value_t *v = json_member(root, "base_y");
    if (!v || !v->IsNumber())
        return 0;
    if (v->IsInt64())
        return v->GetInt64();
    if (v->IsUint64())
        return (int64_t)v->GetUint64();
    // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2. The bounds keep the final
    // cast in range, as converting a double that does not fit is undefined. The comparison is
    // written negated so that a NaN also lands there and, not being below 0, gives 0.
    double d = std::trunc(v->GetDouble());
    if (!(d > -9.2e18))
        return d < 0 ? INT64_MIN : 0;
    if (d > 9.2e18)
        return INT64_MAX;
    return (int64_t)d;
}

// Collects dimensions apart from the entry, so a load that fails midway can be dropped whole.
// records[i] and documents[i] belong together, and capacity is fixed before the first append.
struct _worlds_dims_t {
    world_dimension_t *records;
    json_doc_t **documents;
    size_t count;
    size_t capacity;
};

static void _worlds_dims_free(_worlds_dims_t *dims)
{
    for (size_t i = 0; i < dims->count; i++) {
        mem_free(dims->records[i].key);
        delete dims->documents[i];
    }
    mem_free(dims->records);
    mem_free(dims->documents);
    *dims = _worlds_dims_t{};
}

static bool _worlds_dims_loaded(const _worlds_dims_t *dims, const char *key)
{
    for (size_t i = 0; i < dims->count; i++)
        if (strcmp(dims->records[i].key, key) == 0)
            return true;
    return false;
}

// Appends a record over doc (taken); false when memory runs out.
static bool _worlds_dimension_append(_worlds_dims_t *dims, const char *key, json_doc_t *doc)
{
    char *copy = string_duplicate_alloc(key);
    // The arrays never grow here: _worlds_dimensions_load sizes them for the worst case, and a
    // full array counts as failure. As doc was handed over by the call, it is deleted on this path
    // too.
    if (!copy || dims->count == dims->capacity) {
        mem_free(copy);
        delete doc;
        return false;
    }
    world_dimension_t *d = &dims->records[dims->count];
    *d = world_dimension_t{};
    d->key = copy;
    // This and the pointers below lead into doc and live as long as it does; only the key is a
    // separate copy. Absent members are left for the reader of the record to handle.
    d->root = doc;
    d->definition = json_member_string(doc, "definition");
    d->worldgen = json_member_string(doc, "worldgen");
    d->empty_block = json_member_string(doc, "empty_block");
    d->base_y = _worlds_base_y(doc);
    d->physics = json_member(doc, "physics");
    d->ambience = json_member(doc, "ambience");
    dims->documents[dims->count++] = doc;
    return true;
}

// A dimension's "dimension.json" as an object document, or NULL.
static json_doc_t *_worlds_dimension_file_read(const char *file, const char *name, bool warn_not_object)
{
    json_doc_t *doc = _worlds_json_file_read(file);
    if (doc && !doc->IsObject()) {
        if (warn_not_object)
            logger_log(LOG_WARN, WORLDS_TAG, "Dimension '%s' skipped: %s is not a JSON object", name,
                       "dimension.json");
        delete doc;
        doc = nullptr;
    }
    return doc;
}

// A named dimension: its folder's file, else a copy of its definition asset
// written there. 1 loaded, 0 skipped, -1 the open fails.
static int _worlds_dimension_named(_worlds_dims_t *dims, const char *folder, const char *member)
{
    // Finds the part after the last '/' or ':', which becomes the folder name:
    // "base:dimension/cave" gives "cave".
    const char *cut = member;
    for (const char *c = member; *c; c++)
        if (*c == '/' || *c == ':')
            cut = c + 1;
    // A member ending in a separator has no name left. Two members with the same last part, such
    // as "a:cave" and "b:cave", share one folder, so the first wins and the second is skipped.
    if (!cut[0] || _worlds_dims_loaded(dims, cut))
        return 0;
    // The name becomes a path: nothing but the key alphabet may reach it.
    if (!_worlds_key_valid(cut)) {
        logger_log(LOG_WARN, WORLDS_TAG,
                   "Dimension '%s' skipped: a folder name is 1 to %d characters of a-z, A-Z, 0-9, '-' and '_'", member,
                   _WORLDS_KEY_MAX);
        return 0;
    }
    char *dir = _worlds_join(folder, cut);
    if (!dir || !file_dir_recursive_create(dir)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to create the dimension folder '%s'", cut);
        mem_free(dir);
        return -1;
    }
    char *file = _worlds_join(dir, "dimension.json");
    mem_free(dir);
    if (!file)
        return -1;
    // A missing, unparsable or non-object file all come back as NULL, so each of them leads to the
    // asset below, and the copy is then written under the same name.
    json_doc_t *doc = _worlds_dimension_file_read(file, cut, false);
    if (!doc) {
        // The asset is looked up by the full member name, while the folder uses only its last
        // part.
        const json_doc_t *asset = assets_json_get(member);
        if (asset && asset->IsObject())
            doc = _worlds_doc_copy(asset);
        if (doc) {
            // Records the full asset name in the copy, whatever the asset said itself;
            // worlds_spawn_dimension_get compares against this member.
            json_value_t v;
            v.SetString(member, doc->GetAllocator());
            json_value_t::MemberIterator it = doc->FindMember("definition");
            if (it != doc->MemberEnd())
                it->value = v;
            else
                doc->AddMember("definition", v, doc->GetAllocator());
            // A failed write does not lose the dimension for this session, since doc in memory is
            // used either way.
            if (!_worlds_json_file_write(file, doc))
                logger_log(LOG_WARN, WORLDS_TAG, "Failed to write '%s' for dimension '%s'", "dimension.json", cut);
        } else if (!asset || !asset->IsObject()) {
            logger_log(LOG_WARN, WORLDS_TAG, "Dimension '%s' skipped: no %s and no definition asset '%s'", cut,
                       "dimension.json", member);
            mem_free(file);
            return 0;
        }
    }
    mem_free(file);
    // Still without a document here means that the asset exists but could not be copied. That is a
    // lack of memory and not a bad name, so the whole open fails.
    if (!doc)
        return -1;
    return _worlds_dimension_append(dims, cut, doc) ? 1 : -1;
}

static bool _worlds_dimensions_load(world_entry_t *entry)
{
    _worlds_dimensions_free(entry);
    char *folder = _worlds_join(entry->path, "dimensions");
    if (!folder) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to open '%s'", "dimensions");
        return false;
    }
    if (!file_dir_recursive_create(folder)) {
        logger_log(LOG_ERROR, WORLDS_TAG, "Failed to open '%s'", folder);
        mem_free(folder);
        return false;
    }
    char(*names)[FILE_NAME_SLOT] = (char(*)[FILE_NAME_SLOT])mem_alloc(WORLDS_LIST_MAX * FILE_NAME_SLOT);
    // Taken before the named dimensions are handled, so folders created for them below are not in
    // this list.
    uint32_t listed = names ? _worlds_folders_list(folder, "dimension.json", names, "dimension") : 0;
    const json_value_t *named = json_member(entry->root, "dimensions");
    size_t named_count = named && named->IsArray() ? named->Size() : 0;
    _worlds_dims_t dims{};
    // An upper bound, as each listed folder and each named member yields at most one record. With
    // folders a and c and members "base:a" and "base:b" it is 4, though only 3 records come out.
    dims.capacity = listed + named_count;
    bool ok = names != nullptr;
    // With no folders and no names there is nothing to allocate, and the world opens with no
    // dimensions.
    if (ok && dims.capacity > 0) {
        dims.records = (world_dimension_t *)mem_calloc(dims.capacity, sizeof(world_dimension_t));
        dims.documents = (json_doc_t **)mem_calloc(dims.capacity, sizeof(json_doc_t *));
        ok = dims.records && dims.documents;
    }
    // Named dimensions come first, in the order of the "dimensions" array, and folders found on
    // disk follow in byte order. The example above gives a, b, c. The order matters because
    // worlds_spawn_dimension_get returns an index into it, with 0 as its fallback.
    for (size_t i = 0; ok && i < named_count; i++) {
        const json_value_t &member = (*named)[(rapidjson::SizeType)i];
        if (!member.IsString() || member.GetStringLength() == 0)
            continue;
        ok = _worlds_dimension_named(&dims, folder, member.GetString()) >= 0;
    }
    for (uint32_t i = 0; ok && i < listed; i++) {
        // Skips folders that a named member has already loaded.
        if (_worlds_dims_loaded(&dims, names[i]))
            continue;
        char *dir = _worlds_join(folder, names[i]);
        char *file = dir ? _worlds_join(dir, "dimension.json") : nullptr;
        mem_free(dir);
        json_doc_t *doc = file ? _worlds_dimension_file_read(file, names[i], true) : nullptr;
        mem_free(file);
        // An unreadable or non-object file only costs its own dimension; ok turns false only when
        // the append runs out of memory.
        if (doc)
            ok = _worlds_dimension_append(&dims, names[i], doc);
    }
    mem_free(names);
    mem_free(folder);
    if (!ok) {
        _worlds_dims_free(&dims);
        return false;
    }
    // The entry takes over both arrays and their contents, so dims must not be freed after this.
    entry->dimensions = dims.records;
    entry->dimension_documents = dims.documents;
    entry->dimension_count = dims.count;
    return true;
}

bool worlds_open(world_entry_t *entry)
{
    if (!g_worlds.initialised || !entry)
        return false;
    if (g_worlds.open) {
        logger_log(LOG_WARN, WORLDS_TAG, "Cannot open '%s': '%s' is already open", entry->key, g_worlds.open->key);
        return false;
    }
    bool listed = false;
    // Compares pointers without reading through entry, so only one that is in the table goes on to
    // the key lookup.
    for (size_t i = 0; i < g_worlds.count; i++)
        listed = listed || g_worlds.entries[i] == entry;
    if (!listed || _worlds_entry_find(entry->key) != entry)
        return false;
    if (!_worlds_lock_take(entry))
        return false;
    // Runs only under the lock, as this step and the next may rewrite "world.json". The dimensions
    // come last because their names are read from the completed description.
    bool ok = _worlds_template_apply(entry);
    if (ok) {
        _worlds_identity_apply(entry);
        ok = _worlds_dimensions_load(entry);
    }
    if (!ok) {
        // The lock file keeps this process's id, as a live server's would.
        _worlds_lock_release(entry, false);
        return false;
    }
    // Set only after every step has succeeded, so a failed open leaves the store free to open a
    // world again.
    g_worlds.open = entry;
    logger_log(LOG_INFO, WORLDS_TAG, "Opened world '%s' (%zu dimension(s))", entry->key,
               (size_t)entry->dimension_count);
    _worlds_event(g_worlds.loaded_event, entry->key);
    return true;
}

world_entry_t *worlds_get(void)
{
    return g_worlds.initialised ? g_worlds.open : nullptr;
}

uint32_t worlds_spawn_dimension_get(const world_entry_t *entry)
{
    if (!entry || entry->dimension_count == 0)
        return 0;
    // Compared with each dimension's full "definition", not its folder name: with definitions
    // "base:a" and "base:b", a spawn of "base:b" gives 1. A missing or unmatched name gives 0, the
    // same value as the first dimension, so the result alone does not show whether there was a
    // match.
    const char *spawn = json_member_string(entry->root, "spawn_dimension");
    if (!spawn)
        return 0;
    for (uint64_t i = 0; i < entry->dimension_count; i++) {
        const char *definition = entry->dimensions[i].definition;
        if (definition && strcmp(definition, spawn) == 0)
            return (uint32_t)i;
    }
    return 0;
}

const char *worlds_uuid_get(const world_entry_t *entry)
{
    // The string lives in the entry's description, so it is valid only until that is replaced, for
    // example by worlds_reload.
    return entry ? json_member_string(entry->root, "uuid") : nullptr;
}

bool worlds_reload(void)
{
    if (!g_worlds.initialised || !g_worlds.open)
        return false;
    world_entry_t *entry = _worlds_entry_find(g_worlds.open->key);
    if (!entry)
        return false;
    // Only the description and display name are refreshed. The loaded dimensions stay as they are,
    // and no template, seed or uuid step runs, so the file is taken as it stands.
    char *file = _worlds_join(entry->path, "world.json");
    json_doc_t *doc = file ? _worlds_json_file_read(file) : nullptr;
    mem_free(file);
    if (!doc || !doc->IsObject() || !_worlds_entry_describe(entry, doc)) {
        // doc still belongs to this function on each of the three failures, as
        // _worlds_entry_describe takes it only on success; the entry keeps its former description.
        delete doc;
        logger_log(LOG_WARN, WORLDS_TAG, "Reload of '%s' skipped: %s is unreadable; keeping current config",
                   entry->key, "world.json");
        return false;
    }
    logger_log(LOG_INFO, WORLDS_TAG, "Reloaded world '%s' config", entry->key);
    // Sends the same event as worlds_open, so a listener may get it more than once for one open
    // world.
    _worlds_event(g_worlds.loaded_event, entry->key);
    return true;
}
