// Server browser source: see ui_servers.h. Three threads meet here: the event
// thread appends announcements to a pending list, the icon worker downloads
// icons, and the main thread merges both into the entries in the tick. The
// info lock and the worker lock are never held together.
#include "ui/ui_servers.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "client/graphics/graphics.h"
#include "client/graphics/graphics_texture.h"
#include "client/session/client_network.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "ui/ui.h"
#include "ui/ui_texture.h"

// Keeps one reference-counted list of game servers, keyed by host and port and merged from the
// stored "servers" setting and from network announcements. Each tick reloads the stored rows if
// the UI generation moved, applies finished icons, then applies announcements, sends discovery
// queries when they are due and updates the online flags. An announcement with a new icon address
// queues a request, the worker downloads it, and a later tick makes the texture. Changes raise a
// generation number that readers can compare before asking for the list as JSON. The entries have
// no lock, so acquire, tick, release and the JSON call belong on one thread.
#define _UI_SERVERS_TAG "UI"
#define _UI_SERVERS_DISCOVERY_MS 5000u
// Longer than two discovery rounds. A server that answers at 0 ms and misses the rounds at 5000
// and 10000 still shows as online, and goes offline on the first tick after 12000.
#define _UI_SERVERS_ONLINE_MS 12000u
// Tests point discovery at this machine instead of the whole network.
#define _UI_SERVERS_LOOPBACK_ENV "MAPLORN_TEST_DISCOVERY_LOOPBACK"

// Entries are moved as raw bytes when the array grows or a row is removed, so the fields must stay
// plain data. A last_seen of 0 means the server has never announced itself, and requested_url is
// the last icon address handed to the worker.
struct _ui_servers_entry_t {
    char name[64];
    char address[64];
    char password[128];
    char host[46];
    uint16_t port;
    bool stored;
    bool online;
    char description[256];
    char icon_url[256];
    char requested_url[256];
    graphics_texture_t *texture;
    // Comes from the intern table and is not freed with the entry.
    const char *texture_name;
    uint16_t players;
    uint16_t max_players;
    uint32_t rtt_ms;
    uint64_t last_seen;
};

// A full copy of what the worker needs, so that it never reads the entries, which the main thread
// may move at any time.
struct _ui_servers_request_t {
    char host[46];
    uint16_t port;
    char url[256];
};

// Repeats the host, port and address of the request so the main thread can tell whether the answer
// is still wanted. Null bytes mean the fetch failed. Whoever takes the result out of the list
// frees the bytes.
struct _ui_servers_result_t {
    char host[46];
    uint16_t port;
    char url[256];
    uint8_t *bytes;
    size_t size;
};

struct _ui_servers_buffer_t {
    uint8_t *bytes;
    size_t size;
    size_t capacity;
};

// The info lock guards the pending list, and the worker lock guards the requests and results. The
// entries, the generation and the broadcast time belong to the main thread and have no lock. The
// running flag is atomic because a transfer reads it without holding the worker lock.
struct ui_servers_source_t {
    int32_t references;
    uint64_t listener;
    thread_mutex_t info_lock;
    net_server_info_event_t *pending;
    uint32_t pending_count, pending_capacity;
    thread_t *worker;
    thread_mutex_t worker_lock;
    thread_cond_t worker_cond;
    std::atomic<bool> running;
    _ui_servers_request_t *requests;
    uint32_t request_count, request_capacity;
    _ui_servers_result_t *results;
    uint32_t result_count, result_capacity;
    _ui_servers_entry_t *entries;
    uint32_t entry_count, entry_capacity;
    uint64_t ui_generation;
    uint64_t last_broadcast;
    uint32_t generation;
};

static ui_servers_source_t *g_ui_servers = nullptr;
static bool g_ui_servers_curl_ready = false;
static ui_servers_hooks_t g_ui_servers_hooks{};

// Null restores the built-in behaviour. A texture is destroyed through whichever hooks are set at
// that time, so they should not change while entries hold textures.
void ui_servers_hooks_set(const ui_servers_hooks_t *hooks)
{
    g_ui_servers_hooks = hooks ? *hooks : ui_servers_hooks_t{};
}

static uint64_t _ui_servers_now(void)
{
    return g_ui_servers_hooks.now_ms ? g_ui_servers_hooks.now_ms() : time_monotonic_ms_get();
}

static void _ui_servers_copy(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// Room for one more element: 8 at first, doubled when full.
static bool _ui_servers_grow(void **array, uint32_t count, uint32_t *capacity, size_t size)
{
    if (count < *capacity)
        return true;
    // Capacities run 8, 16, 32 and so on. If the allocation fails, the old array and its capacity
    // stay valid, so the caller loses only the element it wanted to add.
    const uint32_t grown = *capacity ? *capacity * 2 : 8;
    void *p = mem_realloc_q(*array, (size_t)grown * size);
    if (!p)
        return false;
    *array = p;
    *capacity = grown;
    return true;
}

// --- Textures ---------------------------------------------------------------

static graphics_texture_t *_ui_servers_texture_make(const void *bytes, size_t size)
{
    if (g_ui_servers_hooks.texture_make)
        return g_ui_servers_hooks.texture_make(bytes, size);
    graphics_t *graphics = graphics_get();
    return graphics ? graphics_texture_create_from_memory(graphics_vk_get(graphics), bytes, size) : nullptr;
}

static void _ui_servers_texture_drop(_ui_servers_entry_t *entry)
{
    if (!entry->texture)
        return;
    // The name is cleared before the texture is destroyed, so the UI cannot look up a dead
    // texture. The null set at the end makes a second drop do nothing.
    ui_texture_register(entry->texture_name, nullptr);
    if (g_ui_servers_hooks.texture_destroy)
        g_ui_servers_hooks.texture_destroy(entry->texture);
    else if (graphics_t *graphics = graphics_get())
        graphics_texture_destroy(graphics_vk_get(graphics), entry->texture);
    entry->texture = nullptr;
}

// --- Entries ----------------------------------------------------------------

static _ui_servers_entry_t *_ui_servers_entry_find(ui_servers_source_t *s, const char *host, uint16_t port)
{
    // The pointer returned is into the array and is good only until the next add or removal.
    for (uint32_t i = 0; i < s->entry_count; i++)
        if (s->entries[i].port == port && !strcmp(s->entries[i].host, host))
            return &s->entries[i];
    return nullptr;
}

static _ui_servers_entry_t *_ui_servers_entry_add(ui_servers_source_t *s, const char *host, uint16_t port)
{
    if (!_ui_servers_grow((void **)&s->entries, s->entry_count, &s->entry_capacity, sizeof *s->entries))
        return nullptr;
    _ui_servers_entry_t *entry = &s->entries[s->entry_count++];
    // The slot may hold bytes of a removed entry or fresh memory, and later code relies on zero
    // for "not stored", "never seen" and "no texture".
    memset(entry, 0, sizeof *entry);
    _ui_servers_copy(entry->host, sizeof entry->host, host);
    entry->port = port;
    char name[96];
    // The longest name is 13 characters of prefix, 45 of host, a colon and 5 digits, 64 in all, so
    // it always fits.
    snprintf(name, sizeof name, "servers:icon/%s:%u", entry->host, (unsigned)port);
    entry->texture_name = intern_get(name);
    return entry;
}

static bool _ui_servers_stored_read(json_doc_t *doc)
{
    char *text = config_json_get("servers");
    // True only for a parsed array, so callers may iterate it without checking the type again.
    const bool ok = text && json_parse(doc, text, strlen(text), nullptr, nullptr) && doc->IsArray();
    mem_free(text);
    return ok;
}

static void _ui_servers_stored_load(ui_servers_source_t *s)
{
    // Mark and sweep: all marks are cleared, rows found in the setting are marked again, and
    // entries with neither a mark nor an announcement are removed at the end.
    for (uint32_t i = 0; i < s->entry_count; i++)
        s->entries[i].stored = false;
    // Noted before the setting is read, so a missing or broken one is not read again on every
    // tick.
    s->ui_generation = ui_generation_get();
    json_doc_t doc;
    if (_ui_servers_stored_read(&doc)) {
        for (const json_value_t &element : doc.GetArray()) {
            if (!element.IsObject())
                continue;
            const char *name = json_member_string(&element, "name");
            const char *address = json_member_string(&element, "address");
            const char *password = json_member_string(&element, "password");
            char host[46];
            uint16_t port = 0;
            if (!address || !client_network_address_parse(address, host, sizeof host, &port))
                continue;
            // Two rows that parse to the same host and port share one entry, and the later row's
            // address and password win.
            _ui_servers_entry_t *entry = _ui_servers_entry_find(s, host, port);
            if (!entry && !(entry = _ui_servers_entry_add(s, host, port)))
                break;
            entry->stored = true;
            _ui_servers_copy(entry->address, sizeof entry->address, address);
            _ui_servers_copy(entry->password, sizeof entry->password, password);
            // A server that has announced itself keeps its announced name, and the stored one only
            // fills in until then.
            if (!entry->last_seen)
                _ui_servers_copy(entry->name, sizeof entry->name, name);
        }
    }
    for (uint32_t i = 0; i < s->entry_count;) {
        _ui_servers_entry_t *entry = &s->entries[i];
        // Servers found on the network stay in the list without a stored row.
        if (entry->stored || entry->last_seen) {
            i++;
            continue;
        }
        _ui_servers_texture_drop(entry);
        // The last entry fills the gap and i does not move, because the moved entry still has to
        // be checked. With A, B, C and A removed, C lands in slot 0 and is looked at next. The
        // order of the list can change.
        s->entries[i] = s->entries[--s->entry_count];
    }
    s->generation++;
}

// The first stored element with the entry's address takes the announced name.
static void _ui_servers_rename_write(const _ui_servers_entry_t *entry)
{
    json_doc_t doc;
    if (!_ui_servers_stored_read(&doc))
        return;
    for (json_value_t &element : doc.GetArray()) {
        const char *address = element.IsObject() ? json_member_string(&element, "address") : nullptr;
        // Compares the text as stored, not the parsed host and port, because entry->address was
        // copied from that same row on load.
        if (!address || strcmp(address, entry->address) != 0)
            continue;
        // AddMember does not replace an existing key, so all "name" members go first, duplicates
        // included. The search starts again after each erase because erasing makes the iterator
        // invalid.
        for (auto it = element.FindMember("name"); it != element.MemberEnd(); it = element.FindMember("name"))
            element.EraseMember(it);
        element.AddMember("name", json_value_t(entry->name, doc.GetAllocator()), doc.GetAllocator());
        std::string text;
        if (json_write(&doc, 0, &text))
            config_json_set("servers", text.c_str());
        return;
    }
}

// --- Announcements (event thread) -------------------------------------------

static void _ui_servers_event_handle(event_t *event, void *user)
{
    auto *s = (ui_servers_source_t *)user;
    // Shorter payloads are ignored, since the copy below reads a whole record.
    if (!event->payload || event->size < sizeof(net_server_info_event_t))
        return;
    thread_mutex_lock(&s->info_lock);
    // The event thread only copies. Without memory the announcement is lost, and the next
    // discovery round can bring another.
    if (_ui_servers_grow((void **)&s->pending, s->pending_count, &s->pending_capacity, sizeof *s->pending))
        memcpy(&s->pending[s->pending_count++], event->payload, sizeof *s->pending);
    thread_mutex_unlock(&s->info_lock);
}

static void _ui_servers_request(ui_servers_source_t *s, const _ui_servers_entry_t *entry)
{
    thread_mutex_lock(&s->worker_lock);
    if (_ui_servers_grow((void **)&s->requests, s->request_count, &s->request_capacity, sizeof *s->requests)) {
        _ui_servers_request_t *r = &s->requests[s->request_count++];
        _ui_servers_copy(r->host, sizeof r->host, entry->host);
        r->port = entry->port;
        _ui_servers_copy(r->url, sizeof r->url, entry->requested_url);
        // Signalled with the lock held, so the worker cannot miss it between checking its queue
        // and going to sleep.
        thread_cond_signal(&s->worker_cond);
    }
    thread_mutex_unlock(&s->worker_lock);
}

static void _ui_servers_announcement(ui_servers_source_t *s, net_server_info_event_t *info, uint64_t now)
{
    // The text fields were copied as raw bytes, so each is terminated here before any string
    // function reads it.
    info->host[sizeof info->host - 1] = '\0';
    info->name[sizeof info->name - 1] = '\0';
    info->description[sizeof info->description - 1] = '\0';
    info->icon[sizeof info->icon - 1] = '\0';
    _ui_servers_entry_t *entry = _ui_servers_entry_find(s, info->host, info->port);
    if (!entry) {
        if (!(entry = _ui_servers_entry_add(s, info->host, info->port)))
            return;
        snprintf(entry->address, sizeof entry->address, "%s:%u", info->host, (unsigned)info->port);
    }
    // An empty name never replaces a known one. The setting is rewritten only when the name
    // differs, not for each repeated announcement.
    if (info->name[0] && strcmp(info->name, entry->name) != 0) {
        _ui_servers_copy(entry->name, sizeof entry->name, info->name);
        if (entry->stored)
            _ui_servers_rename_write(entry);
    }
    _ui_servers_copy(entry->description, sizeof entry->description, info->description);
    _ui_servers_copy(entry->icon_url, sizeof entry->icon_url, info->icon);
    entry->players = info->players;
    entry->max_players = info->max_players;
    entry->rtt_ms = info->rtt_ms > 0 ? (uint32_t)info->rtt_ms : 0u;
    // This is the time of the tick that merges the announcement, not of its arrival.
    entry->last_seen = now;
    // Compared with the last address requested and not with the texture, so a failed download is
    // not tried again with every announcement. An empty icon address leaves the present icon in
    // place.
    if (entry->icon_url[0] && strcmp(entry->icon_url, entry->requested_url) != 0) {
        _ui_servers_copy(entry->requested_url, sizeof entry->requested_url, entry->icon_url);
        _ui_servers_texture_drop(entry);
        _ui_servers_request(s, entry);
    }
    s->generation++;
}

static void _ui_servers_announcements_take(ui_servers_source_t *s, uint64_t now)
{
    thread_mutex_lock(&s->info_lock);
    const uint32_t count = s->pending_count;
    // The list is copied and then worked through without the lock, because handling an
    // announcement may write the setting and takes the worker lock. If the copy cannot be
    // allocated, the pending list stays for the next tick.
    net_server_info_event_t *copy =
        count ? (net_server_info_event_t *)mem_alloc_q((size_t)count * sizeof *copy) : nullptr;
    if (copy) {
        memcpy(copy, s->pending, (size_t)count * sizeof *copy);
        s->pending_count = 0;
    }
    thread_mutex_unlock(&s->info_lock);
    for (uint32_t i = 0; copy && i < count; i++)
        _ui_servers_announcement(s, &copy[i], now);
    mem_free_q(copy);
}

// --- Icon worker --------------------------------------------------------------

static size_t _ui_servers_icon_write(char *bytes, size_t size, size_t count, void *user)
{
    auto *buffer = (_ui_servers_buffer_t *)user;
    const size_t n = size * count;
    // Returning less than was offered makes curl abort the transfer. The first test bounds n, so
    // the sum in the second cannot wrap around.
    if (n > UI_SERVERS_ICON_MAX || buffer->size + n > UI_SERVERS_ICON_MAX)
        return 0;
    if (buffer->size + n > buffer->capacity) {
        // Doubles from 16384 until the data fits: 40000 bytes into an empty buffer ask for 65536.
        // Cutting the result to the maximum still leaves room, because the total was checked
        // against it above.
        size_t grown = buffer->capacity ? buffer->capacity * 2 : 16384;
        while (grown < buffer->size + n)
            grown *= 2;
        if (grown > UI_SERVERS_ICON_MAX)
            grown = UI_SERVERS_ICON_MAX;
        void *p = mem_realloc_q(buffer->bytes, grown);
        if (!p)
            return 0;
        buffer->bytes = (uint8_t *)p;
        buffer->capacity = grown;
    }
    memcpy(buffer->bytes + buffer->size, bytes, n);
    buffer->size += n;
    return n;
}

// A release stops a transfer under way instead of waiting out its time limit.
static int _ui_servers_icon_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *s = (ui_servers_source_t *)user;
    // A value other than 0 makes curl end the transfer with an error.
    return s->running.load() ? 0 : 1;
}

// The body of a 2xx answer fetched over http or https; false otherwise.
static bool _ui_servers_icon_fetch(ui_servers_source_t *s, const char *url, _ui_servers_buffer_t *buffer)
{
    // On false the buffer may hold part of a body, which the caller has to free.
    if (!g_ui_servers_curl_ready)
        return false;
    CURL *curl = curl_easy_init();
    if (!curl)
        return false;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _ui_servers_icon_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, buffer);
    // Any host on the network names this address: nothing but the web.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own protocol list, so the limit above does not cover the addresses they
    // lead to.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    // Keeps curl from using signals for its timeouts, which do not work well with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Takes effect only when the size is known in advance. The write callback holds the limit for
    // the other answers.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, (long)UI_SERVERS_ICON_MAX);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "maplorn");
    // Curl calls the progress function only when progress is switched on, and without it a release
    // could not interrupt a download.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _ui_servers_icon_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, s);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        logger_log(LOG_DEBUG, _UI_SERVERS_TAG, "Server icon '%s' not fetched: %s", url, curl_easy_strerror(code));
        return false;
    }
    // Curl reports success for an HTTP error too, so without this check the body of a 404 page
    // would be taken for an image.
    if (status < 200 || status > 299) {
        logger_log(LOG_DEBUG, _UI_SERVERS_TAG, "Server icon '%s' not fetched: HTTP %ld", url, status);
        return false;
    }
    return buffer->size > 0;
}

static void *_ui_servers_icon_worker_main(void *arg)
{
    auto *s = (ui_servers_source_t *)arg;
    thread_mutex_lock(&s->worker_lock);
    for (;;) {
        // Read with the lock held, and cleared by the release under the same lock, so the worker
        // cannot fall asleep after the stop signal has passed.
        if (!s->running.load())
            break;
        if (!s->request_count) {
            // The wait can end without a signal, so both conditions are tested again from the top.
            thread_cond_wait(&s->worker_cond, &s->worker_lock);
            continue;
        }
        // Takes the newest request first, and copies it because the array may move once the lock
        // is released.
        const _ui_servers_request_t request = s->requests[--s->request_count];
        // A download may last up to its 15 second limit, and the main thread must be able to queue
        // requests and take results meanwhile.
        thread_mutex_unlock(&s->worker_lock);
        _ui_servers_buffer_t buffer{};
        if (!_ui_servers_icon_fetch(s, request.url, &buffer)) {
            // A failed fetch still posts a result, with null bytes, so a partial image never
            // reaches the texture code.
            mem_free_q(buffer.bytes);
            buffer = {};
        }
        thread_mutex_lock(&s->worker_lock);
        if (_ui_servers_grow((void **)&s->results, s->result_count, &s->result_capacity, sizeof *s->results)) {
            _ui_servers_result_t *r = &s->results[s->result_count++];
            memcpy(r->host, request.host, sizeof r->host);
            r->port = request.port;
            memcpy(r->url, request.url, sizeof r->url);
            // The result takes over the bytes. If there is no room for a result, they are freed
            // here instead.
            r->bytes = buffer.bytes;
            r->size = buffer.size;
        } else {
            mem_free_q(buffer.bytes);
        }
    }
    thread_mutex_unlock(&s->worker_lock);
    return nullptr;
}

static void _ui_servers_results_take(ui_servers_source_t *s)
{
    thread_mutex_lock(&s->worker_lock);
    const uint32_t count = s->result_count;
    // Works like the pending list: without memory for the copy, the results wait for the next
    // tick.
    _ui_servers_result_t *copy = count ? (_ui_servers_result_t *)mem_alloc_q((size_t)count * sizeof *copy) : nullptr;
    if (copy) {
        memcpy(copy, s->results, (size_t)count * sizeof *copy);
        s->result_count = 0;
    }
    thread_mutex_unlock(&s->worker_lock);
    for (uint32_t i = 0; copy && i < count; i++) {
        _ui_servers_result_t *r = &copy[i];
        _ui_servers_entry_t *entry = _ui_servers_entry_find(s, r->host, r->port);
        // The entry may be gone or may have asked for another icon since. If a server announced
        // icon A and then B, the late answer for A does not match and is thrown away.
        if (entry && !strcmp(entry->requested_url, r->url)) {
            _ui_servers_texture_drop(entry);
            entry->texture = r->bytes ? _ui_servers_texture_make(r->bytes, r->size) : nullptr;
            ui_texture_register(entry->texture_name, entry->texture);
            s->generation++;
        }
        // Freed whether or not the result was used, so a texture must not keep pointing at these
        // bytes.
        mem_free_q(r->bytes);
    }
    mem_free_q(copy);
}

// --- Life cycle ---------------------------------------------------------------

static void _ui_servers_discover(ui_servers_source_t *s, uint64_t now)
{
    client_network_t *net = client_network_get();
    // Zero means nothing was sent yet. After a round at 20000 ms, a tick at 24999 does nothing and
    // one at 25000 sends. Without a network the time is not noted, so the first tick that has one
    // sends at once.
    if (!net || (s->last_broadcast && now - s->last_broadcast < _UI_SERVERS_DISCOVERY_MS))
        return;
    s->last_broadcast = now;
    if (g_ui_servers_hooks.broadcast)
        g_ui_servers_hooks.broadcast(net);
    else if (getenv(_UI_SERVERS_LOOPBACK_ENV))
        client_network_server_query(net, "127.0.0.1", 0);
    else
        client_network_discovery_broadcast(net);
    // A broadcast does not reach beyond the local network, so stored servers are asked one by one.
    for (uint32_t i = 0; i < s->entry_count; i++)
        if (s->entries[i].stored)
            client_network_server_query(net, s->entries[i].host, s->entries[i].port);
}

void ui_servers_source_tick(void)
{
    ui_servers_source_t *s = g_ui_servers;
    if (!s)
        return;
    if (ui_generation_get() != s->ui_generation)
        _ui_servers_stored_load(s);
    const uint64_t now = _ui_servers_now();
    // Icons first: an icon asked for by this tick's announcements then lands
    // in a later tick, never in the same one, so the list changes once for
    // the announcement and once for its icon, even when the fetch fails at once.
    _ui_servers_results_take(s);
    _ui_servers_announcements_take(s, now);
    _ui_servers_discover(s, now);
    for (uint32_t i = 0; i < s->entry_count; i++) {
        _ui_servers_entry_t *entry = &s->entries[i];
        // The limit itself still counts: last seen at 1000 ms, a server is online at 13000 and
        // offline at 13001. The generation rises only when the flag flips.
        const bool online = entry->last_seen && now - entry->last_seen <= _UI_SERVERS_ONLINE_MS;
        if (online != entry->online) {
            entry->online = online;
            s->generation++;
        }
        // A reload of the UI textures forgets registered names.
        if (entry->texture)
            ui_texture_register(entry->texture_name, entry->texture);
    }
}

void ui_servers_source_acquire(void)
{
    // Later callers only add a reference. If an earlier acquire failed, the pointer is still null
    // and the whole setup is tried again.
    if (g_ui_servers) {
        g_ui_servers->references++;
        return;
    }
    // Done before the worker exists, because other threads should not be using curl during its
    // global setup.
    if (!g_ui_servers_curl_ready) {
        if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK)
            g_ui_servers_curl_ready = true;
        else
            logger_log(LOG_WARN, _UI_SERVERS_TAG, "curl_global_init failed; server icons will not load");
    }
    auto *s = (ui_servers_source_t *)mem_calloc(1, sizeof(ui_servers_source_t));
    if (!s)
        return;
    // The zeroed memory has run no constructor, so the atomic is built in place before its first
    // use.
    new (&s->running) std::atomic<bool>(false);
    if (!thread_mutex_init(&s->info_lock)) {
        mem_free(s);
        return;
    }
    if (!thread_mutex_init(&s->worker_lock)) {
        thread_mutex_destroy(&s->info_lock);
        mem_free(s);
        return;
    }
    if (!thread_cond_init(&s->worker_cond)) {
        thread_mutex_destroy(&s->worker_lock);
        thread_mutex_destroy(&s->info_lock);
        mem_free(s);
        return;
    }
    // Set before the thread starts, otherwise the worker could see false and leave at once.
    s->running.store(true);
    s->worker = thread_create(_ui_servers_icon_worker_main, s);
    // Not fatal: the list works without the worker, just without icons.
    if (!s->worker) {
        s->running.store(false);
        logger_log(LOG_WARN, _UI_SERVERS_TAG, "Failed to start the server icon fetch thread");
    }
    const uint32_t type = events_type_register("net:server_info");
    if (type != EVENTS_TYPE_INVALID)
        s->listener = events_listen(type, _ui_servers_event_handle, s);
    // Loaded here so that the stored servers are listed before the first tick. The source is
    // published only after that, when it is complete.
    _ui_servers_stored_load(s);
    s->references = 1;
    g_ui_servers = s;
}

void ui_servers_source_release(void)
{
    ui_servers_source_t *s = g_ui_servers;
    if (!s || s->references <= 0)
        return;
    if (--s->references > 0)
        return;
    // The event handler writes through s, so the listener goes and events are flushed before any
    // lock or list is torn down.
    if (s->listener)
        events_unlisten(s->listener);
    events_flush();
    thread_mutex_lock(&s->worker_lock);
    s->running.store(false);
    thread_cond_signal(&s->worker_cond);
    thread_mutex_unlock(&s->worker_lock);
    // The cleared flag also aborts a running transfer through the progress callback, so the join
    // need not wait out the time limit. From here on nothing else uses the worker's lists.
    if (s->worker)
        thread_join(s->worker, nullptr);
    // Results that no tick has taken still own their bytes.
    for (uint32_t i = 0; i < s->result_count; i++)
        mem_free_q(s->results[i].bytes);
    mem_free_q(s->results);
    mem_free_q(s->requests);
    thread_cond_destroy(&s->worker_cond);
    thread_mutex_destroy(&s->worker_lock);
    for (uint32_t i = 0; i < s->entry_count; i++)
        _ui_servers_texture_drop(&s->entries[i]);
    thread_mutex_destroy(&s->info_lock);
    mem_free_q(s->pending);
    mem_free_q(s->entries);
    mem_free(s);
    g_ui_servers = nullptr;
}

// The load during acquire raises the counter from zero, so 0 tells a reader that no source exists
// yet.
uint32_t ui_servers_source_generation(void)
{
    return g_ui_servers ? g_ui_servers->generation : 0;
}

char *ui_models_servers_json_alloc(void)
{
    json_doc_t doc;
    doc.SetObject();
    json_allocator_t &a = doc.GetAllocator();
    json_value_t servers(rapidjson::kArrayType);
    const ui_servers_source_t *s = g_ui_servers;
    // Without a source the loop is skipped and the result is an object with an empty "servers"
    // array, so readers need no special case.
    for (uint32_t i = 0; s && i < s->entry_count; i++) {
        const _ui_servers_entry_t *e = &s->entries[i];
        json_value_t row(rapidjson::kObjectType);
        // Passing the allocator makes RapidJSON copy the text, so the document does not depend on
        // the entries.
        row.AddMember("name", json_value_t(e->name, a), a);
        row.AddMember("address", json_value_t(e->address, a), a);
        row.AddMember("password", json_value_t(e->password, a), a);
        row.AddMember("description", json_value_t(e->description, a), a);
        row.AddMember("online", e->online, a);
        row.AddMember("stored", e->stored, a);
        row.AddMember("rtt_ms", e->rtt_ms, a);
        row.AddMember("players", (uint32_t)e->players, a);
        row.AddMember("max_players", (uint32_t)e->max_players, a);
        // The icon name is given only while a texture exists, so the UI is not sent to a name with
        // nothing behind it.
        row.AddMember("icon", json_value_t(e->texture ? e->texture_name : "", a), a);
        servers.PushBack(row, a);
    }
    doc.AddMember("servers", servers, a);
    return json_write_alloc(&doc, 0, nullptr);
}
