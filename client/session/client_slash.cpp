// Slash-command forwarding: the registry's fallback and remote provider, the
// pending table of forwarded lines and the server's command list.
#include "client/session/client_slash.h"

#include <cstring>

#include "client/session/client_network.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Forwards command lines to the server and lists the server's commands next to the local ones. A
// forwarded line takes a slot in a fixed pending table under a new request id, and replies
// arriving as events are matched by that id and passed to the saved context. The command list is
// rebuilt from JSON on each list event and dropped, with the pending table, on any connection
// event other than in game. One mutex guards the list and the table, since the registry hooks and
// the event listeners share them.
#define _CS_TAG "ClientCommands"

static struct {
    uint8_t initialised;
    client_network_t *net;
    thread_mutex_t mutex;
    client_slash_command_t *list;
    size_t count;
    client_slash_pending_t pending[CLIENT_SLASH_PENDING];
    uint32_t counter;
    uint64_t listeners[3];
} g_cs;

// ---- registry hooks ----

static void _cs_provider(command_iterate_fn_t callback, void *user)
{
    if (!callback || !g_cs.initialised)
        return;
    // The mutex is held across the callbacks because the views point into the list. A callback
    // must not keep those pointers or call anything that takes this mutex again.
    thread_mutex_lock(&g_cs.mutex);
    for (size_t i = 0; i < g_cs.count; i++) {
        command_view_t view = {g_cs.list[i].name, &g_cs.list[i].meta, 0, 1};
        callback(&view, user);
    }
    thread_mutex_unlock(&g_cs.mutex);
}

// Sends a line to the server and returns true once it is queued; outside the game it returns false
// straight away.
static bool _cs_fallback(const char *line, const command_context_t *context)
{
    if (!line || !context || !g_cs.initialised || !g_cs.net ||
        client_network_state_get(g_cs.net) != CLIENT_CONN_IN_GAME)
        return false;
    thread_mutex_lock(&g_cs.mutex);
    int slot = -1;
    for (int i = 0; i < CLIENT_SLASH_PENDING && slot < 0; i++)
        if (!g_cs.pending[i].in_use)
            slot = i;
    if (slot < 0) {
        // With no free slot the oldest request gives way: sent times 900, 400 and 700 pick slot 1.
        // Later replies to the evicted id find no entry and are ignored.
        slot = 0;
        for (int i = 1; i < CLIENT_SLASH_PENDING; i++)
            if (g_cs.pending[i].sent_at < g_cs.pending[slot].sent_at)
                slot = i;
        logger_log(LOG_DEBUG, _CS_TAG, "Pending command table full, dropping request %u",
                   g_cs.pending[slot].request_id);
    }
    // The entry is stored before sending, so even an immediate reply finds it.
    uint32_t id = ++g_cs.counter;
    client_slash_pending_t &p = g_cs.pending[slot];
    p.in_use = 1;
    p.request_id = id;
    p.sent_at = time_monotonic_ms_get();
    p.context = *context;
    thread_mutex_unlock(&g_cs.mutex);
    if (client_network_command_run_send(g_cs.net, id, line))
        return true;
    thread_mutex_lock(&g_cs.mutex);
    // The mutex was released during the send, so the slot may have been cleared or given to
    // another request. The id check keeps this from freeing someone else's entry.
    if (p.in_use && p.request_id == id)
        p.in_use = 0;
    thread_mutex_unlock(&g_cs.mutex);
    return false;
}

// ---- listeners ----

static void _cs_reply(event_t *event, void *user)
{
    (void)user;
    // The size must cover the head and at least the NUL of the text, which is checked next so that
    // the text can be used as a C string.
    if (!event || !event->payload || event->size < sizeof(net_command_reply_event_t) + 1)
        return;
    const char *bytes = (const char *)event->payload;
    if (bytes[event->size - 1] != 0)
        return;
    net_command_reply_event_t head;
    memcpy(&head, bytes, sizeof head);
    command_context_t context{};
    bool found = false;
    thread_mutex_lock(&g_cs.mutex);
    for (int i = 0; i < CLIENT_SLASH_PENDING; i++) {
        client_slash_pending_t &p = g_cs.pending[i];
        if (!p.in_use || p.request_id != head.request_id)
            continue;
        // The context is copied so the reply callback runs without the mutex and can forward
        // another line itself.
        context = p.context;
        found = true;
        if (head.final)
            p.in_use = 0;
        break;
    }
    thread_mutex_unlock(&g_cs.mutex);
    if (!found || head.final || !context.reply)
        return;
    context.reply(&context, head.error ? COMMAND_STATUS_ERROR : COMMAND_STATUS_NORMAL, bytes + sizeof head);
}

// Converts one JSON command into a record. The metadata points at strings inside the same record,
// so it must be filled at its final address and not copied elsewhere afterwards. The caller has
// checked that the name is a string.
static void _cs_command_fill(client_slash_command_t *c, const json_value_t &entry)
{
    string_copy(c->name, json_member_string(&entry, "name"), sizeof c->name);
    const char *description = json_member_string(&entry, "description");
    string_copy(c->description, description ? description : "", sizeof c->description);
    c->meta.description = c->description;
    c->meta.params = c->params;
    c->meta.op_only = 0;
    const json_value_t *params = json_member(&entry, "params");
    uint64_t count = 0;
    if (params && params->IsArray()) {
        for (json_value_t::ConstValueIterator v = params->Begin();
             v != params->End() && count < COMMANDS_PARAMS_MAX; ++v, ++count) {
            command_param_t &p = c->params[count];
            auto &s = c->storage[count];
            p = command_param_t{};
            // An entry that is not an object still counts as a parameter, named "arg", so the ones
            // after it keep their positions.
            if (!v->IsObject()) {
                string_copy(s.name, "arg", sizeof s.name);
                p.name = s.name, p.description = s.description;
                continue;
            }
            const char *name = json_member_string(v, "name");
            string_copy(s.name, name ? name : "arg", sizeof s.name);
            const char *text = json_member_string(v, "description");
            string_copy(s.description, text ? text : "", sizeof s.description);
            p.name = s.name, p.description = s.description;
            const char *fallback = json_member_string(v, "default");
            if (fallback) {
                string_copy(s.default_value, fallback, sizeof s.default_value);
                p.default_value = s.default_value;
            }
            const json_value_t *choices = json_member(v, "choices");
            if (choices && choices->IsArray()) {
                size_t taken = 0;
                for (json_value_t::ConstValueIterator ch = choices->Begin(); ch != choices->End() && taken < 8; ++ch)
                    if (ch->IsString()) {
                        string_copy(s.choices[taken], ch->GetString(), sizeof s.choices[taken]);
                        s.choice_list[taken] = s.choices[taken];
                        taken++;
                    }
                // The choice list ends with NULL, at index 8 at the latest. When no string was
                // found, p.choices stays unset.
                s.choice_list[taken] = nullptr;
                if (taken > 0)
                    p.choices = s.choice_list;
            }
            const json_value_t *type = json_member(v, "type");
            // Negative numbers fail IsUint and are cast instead, so -1 is stored as 4294967295.
            if (type && (type->IsUint() || type->IsInt()))
                p.type = type->IsUint() ? type->GetUint() : (uint32_t)type->GetInt();
            const json_value_t *required = json_member(v, "required");
            p.required = required && required->IsTrue() ? 1 : 0;
        }
    }
    c->meta.param_count = count;
}

// Replaces the list with the one in the event. Empty or unterminated text leaves the old list
// alone, while text that does not parse, or an empty array, clears it.
static void _cs_list(event_t *event, void *user)
{
    (void)user;
    if (!event || !event->payload || event->size < 1)
        return;
    const char *text = (const char *)event->payload;
    if (text[event->size - 1] != 0 || !text[0])
        return;
    client_slash_command_t *list = nullptr;
    size_t count = 0;
    json_doc_t doc;
    if (json_parse(&doc, text, event->size - 1, nullptr, nullptr) && doc.IsArray() && doc.Size() > 0) {
        size_t cap = doc.Size() < CLIENT_SLASH_COMMANDS_MAX ? doc.Size() : CLIENT_SLASH_COMMANDS_MAX;
        list = (client_slash_command_t *)mem_calloc_q(cap, sizeof(client_slash_command_t));
        // A failed allocation ends the loop at once with a count of 0. Entries without a name are
        // skipped and use up no room.
        for (json_value_t::ConstValueIterator v = doc.Begin(); list && v != doc.End() && count < cap; ++v) {
            if (!v->IsObject() || !json_member_string(v, "name"))
                continue;
            _cs_command_fill(&list[count++], *v);
        }
    }
    thread_mutex_lock(&g_cs.mutex);
    // The new list is built without the mutex and swapped in under it. The old one can be freed
    // after the unlock, because the provider reads the list only while holding the mutex.
    client_slash_command_t *old = g_cs.list;
    g_cs.list = list;
    g_cs.count = count;
    thread_mutex_unlock(&g_cs.mutex);
    mem_free(old);
    logger_log(LOG_DEBUG, _CS_TAG, "Server offers %zu slash command(s)", count);
}

static void _cs_connection(event_t *event, void *user)
{
    (void)user;
    if (!event || !event->payload || event->size < 1)
        return;
    // The first payload byte is the connection state, the first member of net_connection_event_t.
    if (((const uint8_t *)event->payload)[0] == CLIENT_CONN_IN_GAME)
        return;
    thread_mutex_lock(&g_cs.mutex);
    client_slash_command_t *old = g_cs.list;
    g_cs.list = nullptr;
    g_cs.count = 0;
    // Requests of the ended connection will get no more replies. The counter keeps running, so a
    // late reply cannot match an id of the next connection.
    memset(g_cs.pending, 0, sizeof g_cs.pending);
    thread_mutex_unlock(&g_cs.mutex);
    mem_free(old);
}

// ---- interface ----

bool client_slash_init(client_network_t *net)
{
    if (g_cs.initialised)
        return true;
    if (!thread_mutex_init(&g_cs.mutex))
        return false;
    g_cs.net = net;
    // Names and handlers pair up by index, so both arrays must keep the same order.
    static const char *const names[3] = {"net:command_run_reply", "net:command_list", "net:connection"};
    static const event_listener_fn_t handlers[3] = {_cs_reply, _cs_list, _cs_connection};
    for (int i = 0; i < 3; i++) {
        uint32_t type = events_type_register(names[i]);
        g_cs.listeners[i] = type != EVENTS_TYPE_INVALID ? events_listen(type, handlers[i], nullptr) : 0;
    }
    // The hooks are installed before the flag is set; until then both return early.
    commands_remote_provider_set(_cs_provider);
    commands_fallback_set(_cs_fallback);
    g_cs.initialised = g_cs.listeners[0] && g_cs.listeners[1] ? 1 : 0;
    return g_cs.initialised != 0;
}

void client_slash_shutdown(void)
{
    if (!g_cs.initialised)
        return;
    // The order matters: the hooks go first so no new lines or listings start, then events are
    // flushed while the listeners and the mutex still exist. Only after unlistening may the list
    // and the mutex go, as the handlers use both.
    commands_fallback_set(nullptr);
    commands_remote_provider_set(nullptr);
    events_flush();
    for (uint64_t &listener : g_cs.listeners)
        if (listener)
            events_unlisten(listener);
    mem_free(g_cs.list);
    thread_mutex_destroy(&g_cs.mutex);
    g_cs.initialised = 0;
    g_cs.net = nullptr;
    g_cs.list = nullptr;
    g_cs.count = 0;
    g_cs.counter = 0;
    memset(g_cs.pending, 0, sizeof g_cs.pending);
    memset(g_cs.listeners, 0, sizeof g_cs.listeners);
}
