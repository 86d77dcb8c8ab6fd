// Player records: the store, its files and every record key but the inventory.
#include "server/program/players.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"
#include "world/chunk.h"
#include "world/worlds.h"

// Keeps the players of the open world in memory and saves each one as a JSON file named after its
// server uuid. players_init loads the folder; after that, joins, renames, mode changes and
// positions edit a record's fields and its JSON document together under records_mutex and mark it
// changed. _players_flush copies the changed documents under that lock and writes them after
// releasing it, so disk work does not hold up lookups. Helpers ending in _locked expect the caller
// to hold records_mutex. Before players_init and after players_shutdown, the calls that use the
// store fail or find nothing.
#define _PLAYERS_FOLDER "players"
#define _PLAYERS_SUFFIX ".json"

// pub is what callers get copies of, while doc is the full content of the file. An edit has to
// change both, or the saved file and the answers given in this run drift apart.
struct _player_t {
    player_record_t pub;
    // Owned by the record and freed in _players_free. It also carries keys this code does not
    // know, which are written back unchanged.
    json_doc_t *doc = nullptr;
    // Set by edits, cleared when a flush has taken its copy, and set again if that copy could not
    // be written.
    bool changed = false;
    // Mirror of "last_names", so that name ownership needs no document walk.
    std::vector<std::string> past_names;
    // Monotonic time of the last rename in this run, 0 for none. It is not saved, so a restart
    // ends the waiting time.
    uint64_t rename_ms = 0;
};

struct _players_store_t {
    bool initialized = false;
    // Set before the store opens and cleared after it closes, so a flush can read it without
    // records_mutex.
    std::string folder;
    // Holds owning pointers, so a record stays at its address when the list grows. Records leave
    // the list only at shutdown.
    std::vector<_player_t *> records;
    // Guards the list and everything in the records. Code that needs both mutexes takes
    // flush_mutex first.
    thread_mutex_t records_mutex;
    // Lets one flush run at a time, from taking the copies to the last write.
    thread_mutex_t flush_mutex;
};

static _players_store_t g_players;

// Helpers on documents.

static json_allocator_t &_alloc(json_doc_t *doc)
{
    // Strings and arrays added to a document must come from its own allocator, which frees them
    // together with the document.
    return doc->GetAllocator();
}

// Replaces the first member named key in place and drops later ones; appends
// the key when absent.
static bool _players_key_set(json_doc_t *doc, const char *key, json_value_t &value)
{
    // Setting "name" to "c" in {"name":"a","x":1,"name":"b"} gives {"name":"c","x":1}. The scan
    // goes on after the first match for this reason.
    if (!doc || !doc->IsObject())
        return false;
    json_value_t *root = doc;
    bool found = false;
    for (json_value_t::MemberIterator m = root->MemberBegin(); m != root->MemberEnd();) {
        if (strcmp(m->name.GetString(), key) != 0) {
            ++m;
            continue;
        }
        if (!found) {
            // RapidJSON assignment moves the value and leaves the source null, so callers cannot
            // use value again after this call.
            m->value = value;
            found = true;
            ++m;
        } else {
            // Erasing returns the iterator to the following member, so this branch must not
            // advance it as well.
            m = root->EraseMember(m);
        }
    }
    if (!found)
        root->AddMember(json_value_t(key, _alloc(doc)), value, _alloc(doc));
    return true;
}

static bool _players_key_set_string(json_doc_t *doc, const char *key, const char *text)
{
    // A null text is stored as an empty string. The text is copied into the document, so the
    // caller's buffer may go away afterwards.
    json_value_t value(text ? text : "", _alloc(doc));
    return _players_key_set(doc, key, value);
}

static bool _players_key_set_uint(json_doc_t *doc, const char *key, uint64_t number)
{
    json_value_t value((uint64_t)number);
    return _players_key_set(doc, key, value);
}

static _player_t *_players_find_locked(const uint8_t uuid[16])
{
    for (_player_t *p : g_players.records)
        if (memcmp(p->pub.uuid, uuid, 16) == 0)
            return p;
    return nullptr;
}

// Looks up by the identity the client presents, which is a different key from the server uuid that
// other calls use.
static _player_t *_players_find_client_locked(const uint8_t client_uuid[16])
{
    for (_player_t *p : g_players.records)
        if (memcmp(p->pub.client_uuid, client_uuid, 16) == 0)
            return p;
    return nullptr;
}

static _player_t *_players_name_owner_locked(const char *name)
{
    // Current names are searched through all records before any past name. If one record used to
    // be "Kit" and another is "Kit" now, the present holder is the owner wherever it stands in the
    // list. Case counts, so "kit" is another name.
    for (_player_t *p : g_players.records)
        if (strcmp(p->pub.name, name) == 0)
            return p;
    for (_player_t *p : g_players.records)
        for (const std::string &past : p->past_names)
            if (past == name)
                return p;
    return nullptr;
}

static void _players_free(_player_t *p)
{
    if (!p)
        return;
    delete p->doc;
    delete p;
}

static std::string _players_uuid_text(const uint8_t uuid[16])
{
    uuid_t id;
    memcpy(id.bytes, uuid, 16);
    // 36 characters of uuid text and the terminator.
    char text[37];
    uuid_format(&id, text);
    return text;
}

bool players_position_valid(double x, double y, double z)
{
    // Infinities and NaN are turned away before the range test.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return false;
    double limit = (double)CHUNK_WORLD_LIMIT;
    // The range includes the lower limit and excludes the upper one. Loading and saving share this
    // test, so a position that was saved is also accepted when it is read back.
    return x >= -limit && x < limit && y >= -limit && y < limit && z >= -limit && z < limit;
}

// Code points that show nothing: C1 controls, the soft hyphen, zero-width
// spaces and joiners, direction marks, embeddings and isolates, invisible
// operators and the byte-order mark.
static bool _players_invisible(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff;
}

// Length of the well-formed UTF-8 sequence at text with its code point, or 0.
static size_t _players_utf8_next(const unsigned char *text, uint32_t *cp)
{
    unsigned char c = text[0];
    // The first byte gives the length. c0, c1 and anything above f4 cannot start a valid sequence
    // and give 0, as do ASCII and stray continuation bytes.
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (!n)
        return 0;
    // The shift leaves the payload bits of the first byte: 0x1f for two bytes, 0x0f for three,
    // 0x07 for four. For e2 80 8b the value goes 2, 0x80, 0x200b, which is the zero-width space.
    uint32_t value = c & (0x7f >> n);
    for (size_t i = 1; i < n; i++) {
        // The terminating zero is no continuation byte either, so a sequence cut off by the end of
        // the string stops here without reading beyond it.
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3f);
    }
    *cp = value;
    return n;
}

// Works in place. Characters are dropped but none are added, so the write position never passes
// the read position and the text never grows. The result can be empty, which callers must test
// for.
void players_name_clean(char *name)
{
    if (!name)
        return;
    const unsigned char *in = (const unsigned char *)name;
    char *out = name;
    while (*in) {
        uint32_t cp = 0;
        size_t n = *in >= 0x80 ? _players_utf8_next(in, &cp) : 0;
        if (n) {
            // The two ranges can overlap once something has been dropped, hence memmove.
            if (!_players_invisible(cp))
                memmove(out, in, n), out += n;
            in += n;
            continue;
        }
        // Other bytes at or above 0x80 stay as they are: not text, but no
        // disguise either.
        if (*in >= 32 && *in != 127)
            *out++ = (char)*in;
        in++;
    }
    *out = '\0';
    size_t length = (size_t)(out - name);
    // Only the ends are trimmed, spaces inside a name stay. A name of nothing but spaces becomes
    // empty here, and the search for leading spaces then stops at once.
    while (length && name[length - 1] == ' ')
        name[--length] = '\0';
    size_t lead = 0;
    while (name[lead] == ' ')
        lead++;
    // The extra byte moves the terminator along. "  Al " is first cut to length 4, then lead is 2
    // and three bytes move, leaving "Al".
    if (lead)
        memmove(name, name + lead, length - lead + 1);
}

// Name history: the old name moves to the end of "last_names", which keeps
// each earlier name once and at most PLAYERS_LAST_NAMES_MAX of them.
static void _players_history_add_locked(_player_t *p, const char *old_name)
{
    json_value_t *root = p->doc;
    json_value_t::MemberIterator m = root->FindMember("last_names");
    // A missing or wrongly typed list is replaced by an empty one. The member is then looked up
    // again, because adding a key can move the members and leave m invalid.
    if (m == root->MemberEnd() || !m->value.IsArray()) {
        json_value_t empty(rapidjson::kArrayType);
        _players_key_set(p->doc, "last_names", empty);
        m = root->FindMember("last_names");
    }
    json_value_t &names = m->value;
    for (json_value_t::ValueIterator v = names.Begin(); v != names.End(); ++v) {
        // Taking the name out first is what moves it to the end: with ["A","B"], the old name "A"
        // gives ["B","A"]. Erasing shifts the later elements, so the loop stops there.
        if (v->IsString() && strcmp(v->GetString(), old_name) == 0) {
            names.Erase(v);
            break;
        }
    }
    names.PushBack(json_value_t(old_name, _alloc(p->doc)), _alloc(p->doc));
    // Drops the oldest names first. It is a loop because a list loaded from a file may be over the
    // limit by more than one.
    while (names.Size() > PLAYERS_LAST_NAMES_MAX)
        names.Erase(names.Begin());
    // Rebuilt from the document, so that name ownership follows exactly the list that will be
    // saved. A name that falls off the list becomes free for others.
    p->past_names.clear();
    for (json_value_t::ConstValueIterator v = names.Begin(); v != names.End(); ++v)
        if (v->IsString())
            p->past_names.emplace_back(v->GetString());
}

static void _players_rename_locked(_player_t *p, const char *name)
{
    logger_log(LOG_INFO, PLAYERS_TAG, "Player renamed '%s' -> '%s'", p->pub.name, name);
    // Must run before the copy below, since the old name it receives is the very buffer that the
    // copy overwrites.
    _players_history_add_locked(p, p->pub.name);
    string_copy(p->pub.name, name, sizeof(p->pub.name));
    _players_key_set_string(p->doc, "name", p->pub.name);
    // Renames made while joining also pass through here, so they start the waiting time that
    // players_rename checks.
    p->rename_ms = time_monotonic_ms_get();
    p->changed = true;
}

// Loading.

// Regular files ending in ".json" directly in the folder, in byte order, at
// most PLAYERS_LOAD_MAX (with *more set when there were others). Links are
// left out: a record is never read through one.
static bool _players_files_list(const char *folder, std::vector<std::string> *names, bool *more)
{
    *more = false;
    // A folder that cannot be opened is the only failure; an empty one gives an empty list.
    DIR *dir = opendir(folder);
    if (!dir)
        return false;
    size_t suffix = strlen(_PLAYERS_SUFFIX);
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        size_t n = strlen(e->d_name);
        // Skips a file called just ".json" and names too long for a file name slot.
        if (n <= suffix || n >= FILE_NAME_SLOT || strcmp(e->d_name + n - suffix, _PLAYERS_SUFFIX) != 0)
            continue;
        struct stat st;
        std::string path = std::string(folder) + "/" + e->d_name;
        // lstat looks at the entry itself, so a link fails the regular-file test instead of being
        // followed.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        names->emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir promises no order. Sorting makes the cut below, and the choice between duplicate
    // records, come out the same on each start.
    std::sort(names->begin(), names->end());
    if (names->size() > PLAYERS_LOAD_MAX) {
        names->resize(PLAYERS_LOAD_MAX);
        *more = true;
    }
    return true;
}

static bool _players_uuid_member(const json_value_t *root, const char *key, uint8_t out[16])
{
    const char *text = json_member_string(root, key);
    uuid_t id;
    // Accepts only the 36-character form; out is left untouched on failure.
    if (!text || strlen(text) != 36 || !uuid_parse(text, &id))
        return false;
    memcpy(out, id.bytes, 16);
    return true;
}

static uint64_t _players_uint_member(const json_value_t *root, const char *key)
{
    const json_value_t *v = json_member(root, key);
    if (v && v->IsUint64())
        return v->GetUint64();
    // Also takes whole numbers written as floating point, such as 5.0. The bound stays below 2^64,
    // about 1.845e19, because converting a larger double is undefined. Negative, missing or
    // non-numeric values give 0.
    if (v && v->IsNumber() && v->GetDouble() > 0 && v->GetDouble() < 1.8e19)
        return (uint64_t)v->GetDouble();
    return 0;
}

// A record from a parsed file, or NULL (logged) when the required keys fail.
static _player_t *_players_record_from(const char *file, json_doc_t *parsed)
{
    const json_value_t *root = parsed;
    _player_t *p = new (std::nothrow) _player_t();
    if (!p)
        return nullptr;
    p->pub = player_record_t{};
    const char *name = json_member_string(root, "name");
    // Both uuids and the name are required, since lookups and name ownership depend on them.
    // Everything after this has a fallback.
    if (!root->IsObject() || !_players_uuid_member(root, "uuid", p->pub.uuid) ||
        !_players_uuid_member(root, "client_uuid", p->pub.client_uuid) || !name) {
        logger_log(LOG_WARN, PLAYERS_TAG, "Player record '%s' skipped: missing uuid/client_uuid/name", file);
        delete p;
        return nullptr;
    }
    string_copy(p->pub.name, name, sizeof(p->pub.name));
    const char *mode = json_member_string(root, "mode");
    string_copy(p->pub.mode, mode ? mode : "DEFAULT", sizeof(p->pub.mode));
    const char *last_seen = json_member_string(root, "last_seen");
    if (last_seen)
        string_copy(p->pub.last_seen, last_seen, sizeof(p->pub.last_seen));
    p->pub.last_seen_ms = _players_uint_member(root, "last_seen_ms");
    // Clamped instead of cut: a stored 4294967296 becomes 4294967295, where a cast would give 0.
    p->pub.connections = (uint32_t)std::min<uint64_t>(_players_uint_member(root, "connections"), UINT32_MAX);
    const json_value_t *position = json_member(root, "position");
    if (position && position->IsArray() && position->Size() >= 3) {
        double xyz[3];
        // An element that is not a number counts as 0, and elements after the third are ignored.
        for (int i = 0; i < 3; i++)
            xyz[i] = (*position)[i].IsNumber() ? (*position)[i].GetDouble() : 0.0;
        // A position outside the world is dropped, so the player scatters.
        if (players_position_valid(xyz[0], xyz[1], xyz[2])) {
            p->pub.has_position = true;
            memcpy(p->pub.position, xyz, sizeof(xyz));
            uint64_t dim = _players_uint_member(root, "dimension");
            // A dimension that does not fit 16 bits falls back to 0, while the coordinates are
            // kept.
            p->pub.dimension = dim <= UINT16_MAX ? (uint16_t)dim : 0;
        }
    }
    const json_value_t *past = json_member(root, "last_names");
    if (past && past->IsArray())
        for (json_value_t::ConstValueIterator v = past->Begin(); v != past->End(); ++v)
            if (v->IsString())
                p->past_names.emplace_back(v->GetString());
    p->doc = new (std::nothrow) json_doc_t();
    if (!p->doc) {
        delete p;
        return nullptr;
    }
    // A deep copy with its own allocator, so the caller can delete the parsed file and unknown
    // keys survive the next save.
    p->doc->CopyFrom(*parsed, _alloc(p->doc));
    return p;
}

static void _players_load_all(const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        std::string path = g_players.folder + "/" + name;
        json_doc_t *parsed = _worlds_json_file_read(path.c_str());
        // A file that cannot be read or parsed is passed over, and the others still load.
        if (!parsed)
            continue;
        _player_t *p = _players_record_from(name.c_str(), parsed);
        delete parsed;
        if (!p)
            continue;
        bool duplicate = false;
        // Lookups return the first match, so both uuids must be unique in the list. Of two records
        // that share one, the file that sorts first stays and the other is skipped.
        for (_player_t *q : g_players.records)
            if (memcmp(q->pub.uuid, p->pub.uuid, 16) == 0 || memcmp(q->pub.client_uuid, p->pub.client_uuid, 16) == 0)
                duplicate = true;
        if (duplicate) {
            logger_log(LOG_WARN, PLAYERS_TAG, "Player record '%s' skipped: its uuid or client_uuid is already loaded",
                       name.c_str());
            _players_free(p);
            continue;
        }
        g_players.records.push_back(p);
    }
}

bool players_init(const char *world_folder)
{
    // The store serves one world at a time; players_shutdown has to run before it can be opened
    // again.
    if (g_players.initialized) {
        logger_log(LOG_WARN, PLAYERS_TAG, "Already initialized");
        return false;
    }
    if (!world_folder || !world_folder[0]) {
        logger_log(LOG_ERROR, PLAYERS_TAG, "Failed to open '%s'", _PLAYERS_FOLDER);
        return false;
    }
    char *folder = file_path_join_alloc(world_folder, _PLAYERS_FOLDER);
    if (!folder || !file_dir_recursive_create(folder)) {
        logger_log(LOG_ERROR, PLAYERS_TAG, "Failed to open '%s'", folder ? folder : _PLAYERS_FOLDER);
        mem_free(folder);
        return false;
    }
    g_players.folder = folder;
    mem_free(folder);
    if (!thread_mutex_init(&g_players.records_mutex))
        return false;
    // Each failure from here on undoes the mutexes created so far, in reverse order.
    if (!thread_mutex_init(&g_players.flush_mutex)) {
        thread_mutex_destroy(&g_players.records_mutex);
        return false;
    }
    std::vector<std::string> names;
    bool more = false;
    if (!_players_files_list(g_players.folder.c_str(), &names, &more)) {
        logger_log(LOG_ERROR, PLAYERS_TAG, "Failed to load the player records of '%s'", g_players.folder.c_str());
        thread_mutex_destroy(&g_players.flush_mutex);
        thread_mutex_destroy(&g_players.records_mutex);
        g_players.folder.clear();
        return false;
    }
    if (more)
        logger_log(LOG_WARN, PLAYERS_TAG, "More than %d player records: the rest are not loaded", PLAYERS_LOAD_MAX);
    g_players.records.reserve(16);
    // Needs no lock: initialized is still false, so the calls that use the store turn back before
    // they reach the list.
    _players_load_all(names);
    g_players.initialized = true;
    logger_log(LOG_INFO, PLAYERS_TAG, "Loaded %zu player record(s)", g_players.records.size());
    return true;
}

// Flushing.

struct _players_copy_t {
    // The uuid is kept instead of a pointer to the record, because the write happens without
    // records_mutex and the record is looked up again if it fails.
    uint8_t uuid[16];
    char name[64];
    json_doc_t *doc;
};

// Writes every changed record; with a uuid of interest the result is that
// player's write only.
static bool _players_flush(const uint8_t *interest)
{
    if (!g_players.initialized)
        return false;
    // Held until the files are written. Without it, two flushes could write the same player in the
    // wrong order and leave the older copy on disk.
    thread_mutex_lock(&g_players.flush_mutex);
    thread_mutex_lock(&g_players.records_mutex);
    std::vector<_players_copy_t> copies;
    try {
        // Reserving for all records up front means that push_back below cannot run out of memory
        // after a changed flag has been cleared.
        copies.reserve(g_players.records.size());
    } catch (...) {
        thread_mutex_unlock(&g_players.records_mutex);
        thread_mutex_unlock(&g_players.flush_mutex);
        return false;
    }
    for (_player_t *p : g_players.records) {
        if (!p->changed)
            continue;
        _players_copy_t copy{};
        memcpy(copy.uuid, p->pub.uuid, 16);
        string_copy(copy.name, p->pub.name, sizeof(copy.name));
        copy.doc = new (std::nothrow) json_doc_t();
        if (!copy.doc)
            continue; // stays changed for the next flush
        copy.doc->CopyFrom(*p->doc, _alloc(copy.doc));
        // Cleared under the same lock as the copy. An edit made while the file is being written
        // sets it again, so the next flush picks it up.
        p->changed = false;
        copies.push_back(copy);
    }
    // Released before the disk work, so joins and lookups need not wait for it.
    thread_mutex_unlock(&g_players.records_mutex);

    bool all_ok = true, interest_ok = true;
    for (_players_copy_t &copy : copies) {
        // The name comes from the server uuid, so a rename does not change which file a player
        // has.
        std::string path = g_players.folder + "/" + _players_uuid_text(copy.uuid) + _PLAYERS_SUFFIX;
        bool ok = _worlds_json_file_write(path.c_str(), copy.doc);
        if (!ok) {
            logger_log(LOG_ERROR, PLAYERS_TAG, "Failed to persist the record of '%s'", copy.name);
            thread_mutex_lock(&g_players.records_mutex);
            _player_t *p = _players_find_locked(copy.uuid);
            // Marked again so that the next flush retries, with whatever the record holds by then.
            if (p)
                p->changed = true;
            thread_mutex_unlock(&g_players.records_mutex);
            all_ok = false;
            if (interest && memcmp(interest, copy.uuid, 16) == 0)
                interest_ok = false;
        }
        delete copy.doc;
    }
    thread_mutex_unlock(&g_players.flush_mutex);
    // If another player's file fails while the one of interest is written, the result is still
    // true. A player with nothing to write also counts as success.
    return interest ? interest_ok : all_ok;
}

bool players_flush(void)
{
    return _players_flush(nullptr);
}

void players_shutdown(void)
{
    if (!g_players.initialized)
        return;
    // Must come before initialized is cleared, since a flush does nothing on a closed store.
    _players_flush(nullptr);
    thread_mutex_lock(&g_players.records_mutex);
    for (_player_t *p : g_players.records)
        _players_free(p);
    g_players.records.clear();
    g_players.records.shrink_to_fit();
    g_players.initialized = false;
    thread_mutex_unlock(&g_players.records_mutex);
    // No other thread may still be using the store here, because a mutex must not be destroyed
    // while it is in use.
    thread_mutex_destroy(&g_players.flush_mutex);
    thread_mutex_destroy(&g_players.records_mutex);
    g_players.folder.clear();
}

// Joins and edits.

static bool _players_join_stamp_locked(_player_t *p, const char *now_text)
{
    // Without a text the previous "last_seen" stays, while the millisecond time below is updated
    // anyway.
    if (now_text) {
        string_copy(p->pub.last_seen, now_text, sizeof(p->pub.last_seen));
        _players_key_set_string(p->doc, "last_seen", p->pub.last_seen);
    }
    p->pub.last_seen_ms = time_unix_ms_get();
    _players_key_set_uint(p->doc, "last_seen_ms", p->pub.last_seen_ms);
    // Stops at the maximum instead of wrapping round to 0.
    if (p->pub.connections < UINT32_MAX)
        p->pub.connections++;
    _players_key_set_uint(p->doc, "connections", p->pub.connections);
    p->changed = true;
    return true;
}

static _player_t *_players_make(const uint8_t client_uuid[16], const char *name, const char *now_text)
{
    _player_t *p = new (std::nothrow) _player_t();
    if (!p)
        return nullptr;
    p->pub = player_record_t{};
    uuid_t id;
    // The server uuid is newly generated and does not depend on the identity the client presented.
    uuid_v1_generate(&id);
    memcpy(p->pub.uuid, id.bytes, 16);
    memcpy(p->pub.client_uuid, client_uuid, 16);
    string_copy(p->pub.name, name, sizeof(p->pub.name));
    string_copy(p->pub.mode, "DEFAULT", sizeof(p->pub.mode));
    p->doc = new (std::nothrow) json_doc_t();
    if (!p->doc) {
        delete p;
        return nullptr;
    }
    p->doc->SetObject();
    _players_key_set_string(p->doc, "uuid", _players_uuid_text(p->pub.uuid).c_str());
    _players_key_set_string(p->doc, "client_uuid", _players_uuid_text(p->pub.client_uuid).c_str());
    _players_key_set_string(p->doc, "name", p->pub.name);
    _players_key_set_string(p->doc, "mode", p->pub.mode);
    // Kept in the document only and written once, when the record is made; later joins do not
    // touch it.
    _players_key_set_string(p->doc, "first_seen", now_text ? now_text : "");
    return p;
}

int players_resolve_status(const uint8_t client_uuid[16], const char *name, uint8_t out_uuid[16])
{
    if (!client_uuid || !name || !name[0] || !out_uuid || !g_players.initialized)
        return PLAYERS_RESOLVE_FAILED;
    // The name is cut to 63 bytes and cleaned before anything is compared, so ownership is decided
    // on the same text that gets stored.
    char kept[64];
    string_copy(kept, name, sizeof(kept));
    players_name_clean(kept);
    if (!kept[0])
        return PLAYERS_RESOLVE_FAILED;
    // Made before the lock is taken, to keep the locked part short.
    char *now_text = time_timestamp_create(true, true);
    bool created = false;
    int result = PLAYERS_RESOLVE_OK;
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_find_client_locked(client_uuid);
    _player_t *owner = _players_name_owner_locked(kept);
    // Tested first, so it holds for known and new clients alike, and a refused join changes no
    // record. A known client with a free name is renamed and stamped, and an unknown client gets a
    // new record. A client's own past name counts as free for it.
    if (owner && owner != p) {
        result = PLAYERS_RESOLVE_NAME_TAKEN;
    } else if (p) {
        if (strcmp(p->pub.name, kept) != 0)
            _players_rename_locked(p, kept);
        _players_join_stamp_locked(p, now_text);
    } else {
        p = _players_make(client_uuid, kept, now_text);
        if (p) {
            try {
                g_players.records.push_back(p);
                created = true;
                _players_join_stamp_locked(p, now_text);
            } catch (...) {
                _players_free(p);
                p = nullptr;
            }
        }
        if (!p)
            result = PLAYERS_RESOLVE_FAILED;
    }
    if (result == PLAYERS_RESOLVE_OK)
        memcpy(out_uuid, p->pub.uuid, 16);
    thread_mutex_unlock(&g_players.records_mutex);
    mem_free(now_text);
    if (result != PLAYERS_RESOLVE_OK)
        return result;
    // Runs after the unlock because the flush takes records_mutex itself. Its result is not used:
    // if the write fails, the record stays marked for the next flush and the join still succeeds.
    _players_flush(nullptr);
    if (created)
        logger_log(LOG_INFO, PLAYERS_TAG, "New player '%s' -> %s", kept, _players_uuid_text(out_uuid).c_str());
    return PLAYERS_RESOLVE_OK;
}

bool players_resolve(const uint8_t client_uuid[16], const char *name, uint8_t out_uuid[16])
{
    // For callers that do not need to know whether the name was taken or something else failed.
    return players_resolve_status(client_uuid, name, out_uuid) == PLAYERS_RESOLVE_OK;
}

// Unlike players_resolve, this never creates, renames or stamps a record.
bool players_lookup_client(const uint8_t client_uuid[16], uint8_t out_uuid[16])
{
    if (!client_uuid || !out_uuid || !g_players.initialized)
        return false;
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_find_client_locked(client_uuid);
    if (p)
        memcpy(out_uuid, p->pub.uuid, 16);
    thread_mutex_unlock(&g_players.records_mutex);
    return p != nullptr;
}

bool players_name_owner(const char *name, uint8_t out_uuid[16])
{
    if (!name || !name[0] || !out_uuid || !g_players.initialized)
        return false;
    char kept[64];
    // The name is cut to the stored length but not cleaned, so callers have to pass the cleaned
    // name. Past names count here too.
    string_copy(kept, name, sizeof(kept));
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_name_owner_locked(kept);
    if (p)
        memcpy(out_uuid, p->pub.uuid, 16);
    thread_mutex_unlock(&g_players.records_mutex);
    return p != nullptr;
}

bool players_record_get(const uint8_t uuid[16], player_record_t *out)
{
    if (!uuid || !out || !g_players.initialized)
        return false;
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_find_locked(uuid);
    if (p)
        *out = p->pub;
    thread_mutex_unlock(&g_players.records_mutex);
    return p != nullptr;
}

bool players_uuid_by_name(const char *name, uint8_t out_uuid[16])
{
    if (!name || !name[0] || !out_uuid || !g_players.initialized)
        return false;
    bool found = false;
    thread_mutex_lock(&g_players.records_mutex);
    for (_player_t *p : g_players.records) {
        // Matches current names only; players_name_owner also finds a player by an earlier name.
        if (strcmp(p->pub.name, name) == 0) {
            memcpy(out_uuid, p->pub.uuid, 16);
            found = true;
            break;
        }
    }
    thread_mutex_unlock(&g_players.records_mutex);
    return found;
}

size_t players_count(void)
{
    if (!g_players.initialized)
        return 0;
    thread_mutex_lock(&g_players.records_mutex);
    size_t n = g_players.records.size();
    thread_mutex_unlock(&g_players.records_mutex);
    return n;
}

bool players_mode_set(const uint8_t uuid[16], const char *mode)
{
    if (!uuid || !mode || !mode[0] || !g_players.initialized)
        return false;
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_find_locked(uuid);
    bool ok = p != nullptr;
    if (p) {
        char kept[16];
        // Cut to 15 characters before comparing, so a longer text is not taken for a change each
        // time it is set.
        string_copy(kept, mode, sizeof(kept));
        if (strcmp(p->pub.mode, kept) != 0) {
            string_copy(p->pub.mode, kept, sizeof(p->pub.mode));
            ok = _players_key_set_string(p->doc, "mode", kept);
            p->changed = true;
        }
    }
    thread_mutex_unlock(&g_players.records_mutex);
    if (!ok)
        return false;
    // Success means the mode also reached the disk. Other changed records are written in the same
    // pass without affecting the result.
    return _players_flush(uuid);
}

bool players_rename(const uint8_t uuid[16], const char *name)
{
    if (!uuid || !name || !name[0] || !g_players.initialized)
        return false;
    char kept[64];
    string_copy(kept, name, sizeof(kept));
    // Ownership is a matter of the name others will see.
    players_name_clean(kept);
    if (!kept[0])
        return false;
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_find_locked(uuid);
    bool ok = p != nullptr;
    // Renaming to the present name changes nothing and succeeds, whatever the waiting time.
    if (p && strcmp(p->pub.name, kept) != 0) {
        _player_t *owner = _players_name_owner_locked(kept);
        uint64_t now = time_monotonic_ms_get();
        // The owner may be the player itself through a past name, so going back to an earlier name
        // is allowed.
        if (owner && owner != p) {
            logger_log(LOG_INFO, PLAYERS_TAG, "Rename of '%s' to '%s' refused: the name belongs to another player",
                       p->pub.name, kept);
            ok = false;
        } else if (p->rename_ms && now - p->rename_ms < PLAYERS_RENAME_INTERVAL_MS) {
            logger_log(LOG_INFO, PLAYERS_TAG, "Rename of '%s' to '%s' refused: renamed too recently", p->pub.name,
                       kept);
            ok = false;
        } else {
            _players_rename_locked(p, kept);
        }
    }
    thread_mutex_unlock(&g_players.records_mutex);
    if (!ok)
        return false;
    // Returns false if the file could not be written, although the new name already holds in
    // memory and is retried by the next flush.
    return _players_flush(uuid);
}

bool players_position_save(const uint8_t uuid[16], double x, double y, double z, uint16_t dimension)
{
    // An invalid position is refused, so the last good one stays in the record.
    if (!uuid || !g_players.initialized || !players_position_valid(x, y, z))
        return false;
    thread_mutex_lock(&g_players.records_mutex);
    _player_t *p = _players_find_locked(uuid);
    if (p) {
        p->pub.has_position = true;
        p->pub.position[0] = x;
        p->pub.position[1] = y;
        p->pub.position[2] = z;
        p->pub.dimension = dimension;
        json_value_t position(rapidjson::kArrayType);
        position.PushBack(json_value_t(x), _alloc(p->doc));
        position.PushBack(json_value_t(y), _alloc(p->doc));
        position.PushBack(json_value_t(z), _alloc(p->doc));
        _players_key_set(p->doc, "position", position);
        _players_key_set_uint(p->doc, "dimension", dimension);
        // Only marks the record; the position reaches the disk with the next flush or at shutdown.
        p->changed = true;
    }
    thread_mutex_unlock(&g_players.records_mutex);
    return p != nullptr;
}

// Lets other code work on a player's document. The first test keeps it off a mutex that does not
// exist yet; the second catches a store that closed during the wait. After true, the caller must
// call _players_unlock.
bool _players_lock(void)
{
    if (!g_players.initialized)
        return false;
    thread_mutex_lock(&g_players.records_mutex);
    if (!g_players.initialized) {
        thread_mutex_unlock(&g_players.records_mutex);
        return false;
    }
    return true;
}

void _players_unlock(void)
{
    thread_mutex_unlock(&g_players.records_mutex);
}

// The pointer is good only while the lock is held. After an edit, call
// _players_changed_mark_locked, or the next flush passes the record over.
json_doc_t *_players_document_locked(const uint8_t uuid[16])
{
    _player_t *p = uuid ? _players_find_locked(uuid) : nullptr;
    return p ? p->doc : nullptr;
}

void _players_changed_mark_locked(const uint8_t uuid[16])
{
    _player_t *p = uuid ? _players_find_locked(uuid) : nullptr;
    if (p)
        p->changed = true;
}
