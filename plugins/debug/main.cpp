// The debug plug-in "debug" (libscope): console functions under the Lua table
// "debug", the echo channels between client and server, the test block entity
// "debug:note", a tick counter, and on the client the overlay (overlay.cpp).
// Everything goes through the plug-in context; nothing of the host is linked.
#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstring>

#include "content/block_entities.h"
#include "content/status_list.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/plugins.h"
#include "net/net_channels.h"
#include "plugins/debug/overlay.h"

// RapidJSON's allocator calls the host's quiet memory functions; the library
// links none of the host, so these forward to the context's slots, set at init.
static std::atomic<void *(*)(size_t)> g_scope_alloc{nullptr};
static std::atomic<void *(*)(void *, size_t)> g_scope_realloc{nullptr};
static std::atomic<void (*)(void *)> g_scope_free{nullptr};

// Returns null until _scope_init has stored the host's allocator. The slot is loaded once into a
// local, so the null test and the call see the same pointer.
void *mem_alloc_q(size_t size)
{
    auto fn = g_scope_alloc.load();
    return fn ? fn(size) : nullptr;
}

// As mem_alloc_q; null while the slot is unset leaves the old block as it was, like a failed
// realloc.
void *mem_realloc_q(void *block, size_t size)
{
    auto fn = g_scope_realloc.load();
    return fn ? fn(block, size) : nullptr;
}

// A null block is dropped here and does not reach the host's free.
void mem_free_q(void *block)
{
    auto fn = g_scope_free.load();
    if (fn && block)
        fn(block);
}

namespace {

// Console functions get only a Lua state; the channel ids are read on the
// network thread while start and stop write them on another.
std::atomic<plugin_context_t *> g_ctx{nullptr};
// Raised by _scope_tick on the host's tick or frame, read by debug.ticks().
std::atomic<uint64_t> g_ticks{0};
// 0 means no channel: the value before start, after stop and when registration failed.
// _scope_echo_recv also compares against the datagram id to name the kind in its log line.
std::atomic<uint16_t> g_echo_reliable{0};
std::atomic<uint16_t> g_echo_datagram{0};

// Counts the terminating zero, so a note holds at most 255 bytes of text.
#define SCOPE_NOTE_SIZE 256
// Counted in bytes received, before escaping. An escaped byte takes up to four characters, hence
// the factor 4 in the receiver's buffer.
#define SCOPE_ECHO_SHOWN 255

// Looked up by name on each use of a note; where the definitions have no such status, using the
// note does nothing.
const char *const SCOPE_TOUCHED = "debug:touched";

} // namespace

// Console functions.

static int _scope_console_test(lua_State *L)
{
    lua_pushstring(L, "Test command executed successfully.");
    return 1;
}

static int _scope_console_ticks(lua_State *L)
{
    // A lua_Number that is a double holds the count exactly up to 2^53.
    lua_pushnumber(L, (lua_Number)g_ticks.load());
    return 1;
}

// Returns one boolean to Lua: what the send reported, or false while the plug-in has no context.
// Start registers it on client hosts only.
static int _scope_console_net_echo(lua_State *L)
{
    size_t length = 0;
    // The length comes from Lua rather than strlen, so text with embedded zero bytes is sent
    // whole.
    const char *text = luaL_checklstring(L, 1, &length);
    // A missing second argument reads as false, which picks the reliable channel.
    bool datagram = lua_toboolean(L, 2) != 0;
    plugin_context_t *ctx = g_ctx.load();
    if (!ctx) {
        lua_pushboolean(L, 0);
        return 1;
    }
    static const uint8_t server[16] = {};
    uint16_t channel = datagram ? g_echo_datagram.load() : g_echo_reliable.load();
    lua_pushboolean(L, ctx->net.send(ctx, channel, server, text, length));
    return 1;
}

// The position argument: { x, y, z, dim }, the coordinates rounded down.
static void _scope_console_cell(lua_State *L, int index, uint16_t *dimension, int32_t cell[3])
{
    // The checks here raise Lua errors, which do not return: the callers go on only with a full
    // cell and a known dimension, and need no result to test.
    luaL_checktype(L, index, LUA_TTABLE);
    static const char *const axes[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; i++) {
        lua_getfield(L, index, axes[i]);
        // lua_isnumber also accepts strings that convert to a number, so x = "3.7" gives cell 3.
        if (!lua_isnumber(L, -1))
            luaL_argerror(L, index, "x, y and z must be numbers");
        // floor, not a bare cast, which would round toward zero: -0.5 belongs to cell -1, while
        // the cast alone would give 0.
        cell[i] = (int32_t)floor(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    lua_getfield(L, index, "dim");
    // For a numeric dim, lua_tostring converts the stack slot itself, and the string then lives
    // only there. The value is therefore popped after the lookup and the error message have used
    // key.
    const char *key = lua_tostring(L, -1);
    plugin_context_t *ctx = g_ctx.load();
    if (!key || !ctx || !ctx->defs.dimension_index(ctx, key, dimension))
        luaL_error(L, "unknown dimension '%s'", key ? key : "nil");
    lua_pop(L, 1);
}

// Returns a table of status name to value, empty for a cell without statuses, or nil when the
// world API cannot read the cell.
static int _scope_console_status_get(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _scope_console_cell(L, 1, &dimension, cell);
    // Loaded again and tested again, as stop may have cleared g_ctx since _scope_console_cell read
    // it.
    plugin_context_t *ctx = g_ctx.load();
    status_list_t list{};
    if (!ctx || !ctx->world.status_get(ctx, dimension, cell[0], cell[1], cell[2], &list)) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    for (uint8_t i = 0; i < list.count && i < STATUS_LIST_MAX; i++) {
        // Ids without a name are left out, so the table can hold fewer entries than the list.
        const char *name = ctx->defs.status_name(ctx, list.entries[i].status);
        if (!name)
            continue;
        lua_pushnumber(L, list.entries[i].value);
        // Pops the value; the table is at -2 because the value lies on top of it.
        lua_setfield(L, -2, name);
    }
    return 1;
}

static int _scope_console_status_set(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _scope_console_cell(L, 1, &dimension, cell);
    const char *name = luaL_checkstring(L, 2);
    // Optional, 0 when left out. It is narrowed to float below, so 0.1 reads back through
    // statusGet as about 0.1000000015.
    double value = luaL_optnumber(L, 3, 0.0);
    plugin_context_t *ctx = g_ctx.load();
    uint16_t id = ctx ? ctx->defs.status_id(ctx, name) : 0;
    // Status id 0 stands for an unknown name, and here also for a missing context; both give false
    // without touching the world.
    if (!id) {
        lua_pushboolean(L, 0);
        return 1;
    }
    status_entry_t entry{id, 0, (float)value};
    lua_pushboolean(L, ctx->world.status_set(ctx, dimension, cell[0], cell[1], cell[2], entry));
    return 1;
}

static int _scope_console_status_clear(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t cell[3];
    _scope_console_cell(L, 1, &dimension, cell);
    const char *name = luaL_checkstring(L, 2);
    plugin_context_t *ctx = g_ctx.load();
    uint16_t id = ctx ? ctx->defs.status_id(ctx, name) : 0;
    // A nonzero id implies that ctx was not null, so the && also guards the call through ctx.
    lua_pushboolean(L, id && ctx->world.status_clear(ctx, dimension, cell[0], cell[1], cell[2], id));
    return 1;
}

// Echo.

// Peer text goes into a log line: at most SCOPE_ECHO_SHOWN bytes of it, with
// control bytes written as \xNN so a peer cannot forge lines or move the
// terminal's cursor.
static void _scope_echo_printable(const uint8_t *data, uint64_t length, char *out, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    uint64_t shown = length < SCOPE_ECHO_SHOWN ? length : SCOPE_ECHO_SHOWN;
    size_t at = 0;
    // One input byte can write four characters and the terminator must still fit, so the room is
    // checked before each byte; when it runs short the text ends early and is still terminated.
    for (uint64_t i = 0; i < shown && at + 5 < size; i++) {
        uint8_t c = data[i];
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable, though the cut at
        // SCOPE_ECHO_SHOWN may split a character.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out[at++] = '\\';
            // The backslash is doubled so that a peer's literal \x0a, shown as \\x0a, cannot be
            // mistaken for an escaped newline.
            if (c == '\\') {
                out[at++] = '\\';
                continue;
            }
            out[at++] = 'x';
            // High digit first: 0x1B gives 1 and then 11, written \x1b.
            out[at++] = hex[c >> 4];
            out[at++] = hex[c & 15];
        } else {
            out[at++] = (char)c;
        }
    }
    out[at] = 0;
}

// Receives on both echo channels and on both kinds of host. The server logs the message and sends
// it back; the client only logs it. That difference ends the exchange: if both sides answered, one
// message would go back and forth without end.
static void _scope_echo_recv(plugin_context_t *ctx, uint16_t channel, const uint8_t *peer, const void *data,
                             uint64_t length, void *user)
{
    (void)user;
    if (!ctx)
        return;
    // 255 * 4 + 1 = 1021 bytes.
    char text[SCOPE_ECHO_SHOWN * 4 + 1];
    // Null data counts as length 0 and is logged as empty text.
    _scope_echo_printable(static_cast<const uint8_t *>(data), data ? length : 0, text, sizeof text);
    const char *kind = channel == g_echo_datagram.load() ? "datagram" : "reliable";
    if (ctx->host_kind != PLUGIN_HOST_SERVER) {
        ctx->log(ctx, LOG_INFO, "Echo (%s) from the server: '%s'", kind, text);
        return;
    }
    net_peer_info_t info{};
    if (!ctx->net.peer_info(ctx, peer, &info))
        info.name[0] = 0;
    char name[sizeof info.name * 4 + 1];
    // Terminated before strlen runs, so the scan stays inside the array whatever peer_info wrote.
    info.name[sizeof info.name - 1] = 0;
    // The name gets the same escaping as the text, since it goes into the same log line.
    _scope_echo_printable(reinterpret_cast<const uint8_t *>(info.name), strlen(info.name), name, sizeof name);
    ctx->log(ctx, LOG_DEBUG, "Echo (%s) from %s: '%s' \xE2\x80\x94 bouncing it back", kind, name, text);
    // Sends the bytes as they came, at full length and on the channel they arrived on; escaping
    // and cutting affect only the log.
    ctx->net.send(ctx, channel, peer, data, length);
}

// The "debug:note" block entity: a 256-byte text buffer.

static plugin_context_t *_scope_note_ctx(const block_entity_type_t *type)
{
    // The user pointer is the context that _scope_start hands to type_register; the callbacks
    // below have no other way to reach the host.
    return type ? static_cast<plugin_context_t *>(type->user) : nullptr;
}

// Cuts the text to what fits: of 300 bytes the first 255 are kept and the zero goes to index 255.
// note must have SCOPE_NOTE_SIZE bytes. Remains of a longer earlier text stay behind the new
// terminator, so readers must stop at it.
static void _scope_note_text_set(char *note, const char *text, size_t length)
{
    size_t n = length < SCOPE_NOTE_SIZE - 1 ? length : SCOPE_NOTE_SIZE - 1;
    memcpy(note, text, n);
    note[n] = 0;
}

// The instance is the bare text buffer, zeroed so that a note without configured text is an empty
// string. It comes from the context's calloc and must go back through the context's free, as
// _scope_note_destroy does. A "text" that is not a string is ignored here, whereas
// _scope_note_from_json refuses it.
static void *_scope_note_create(const block_entity_type_t *type, const json_value_t *config)
{
    plugin_context_t *ctx = _scope_note_ctx(type);
    char *note = ctx ? static_cast<char *>(ctx->calloc(1, SCOPE_NOTE_SIZE)) : nullptr;
    if (!note)
        return nullptr;
    if (config && config->IsObject()) {
        auto it = config->FindMember("text");
        if (it != config->MemberEnd() && it->value.IsString())
            _scope_note_text_set(note, it->value.GetString(), it->value.GetStringLength());
    }
    return note;
}

static void _scope_note_destroy(const block_entity_type_t *type, void *instance)
{
    plugin_context_t *ctx = _scope_note_ctx(type);
    if (ctx)
        ctx->free(instance);
}

// Writes one string, the whole state of a note. _scope_note_deserialize reads exactly that, so the
// two must change together.
static bool _scope_note_serialize(const block_entity_type_t *type, void *instance, net_buffer_t *buffer)
{
    plugin_context_t *ctx = _scope_note_ctx(type);
    if (!ctx || !instance)
        return false;
    ctx->buffer_write_string(buffer, static_cast<const char *>(instance));
    return ctx->buffer_ok(buffer);
}

static void *_scope_note_deserialize(const block_entity_type_t *type, net_buffer_t *buffer)
{
    plugin_context_t *ctx = _scope_note_ctx(type);
    char *note = ctx ? static_cast<char *>(ctx->calloc(1, SCOPE_NOTE_SIZE)) : nullptr;
    if (!note)
        return nullptr;
    ctx->buffer_read_string(buffer, note, SCOPE_NOTE_SIZE);
    // The read's outcome is taken from the buffer's state afterwards. On failure the new note is
    // freed here, as the caller gets only null and could not release it.
    if (!ctx->buffer_ok(buffer)) {
        ctx->free(note);
        return nullptr;
    }
    return note;
}

// The text is copied into the document: the instance may be destroyed while
// the document is still being written out.
static bool _scope_note_to_json(const block_entity_type_t *type, void *instance, json_doc_t *document,
                                json_value_t *object)
{
    (void)type;
    if (!instance || !document || !object || !object->IsObject())
        return true;
    // The constructor that takes an allocator is the one that copies; without it the value would
    // only point into the instance.
    json_value_t text(static_cast<const char *>(instance), document->GetAllocator());
    // AddMember does not look for an existing "text", so a second call on the same object would
    // add a second member.
    object->AddMember("text", text, document->GetAllocator());
    return true;
}

// Replaces the text of an existing note. Without a string "text" it returns false and leaves the
// old text in place.
static bool _scope_note_from_json(const block_entity_type_t *type, void *instance, const json_value_t *value,
                                  json_doc_t *document)
{
    (void)type;
    (void)document;
    if (!instance || !value || !value->IsObject())
        return false;
    auto it = value->FindMember("text");
    if (it == value->MemberEnd() || !it->value.IsString())
        return false;
    _scope_note_text_set(static_cast<char *>(instance), it->value.GetString(), it->value.GetStringLength());
    return true;
}

// Counts uses of the note in the debug:touched status of its cell. The count lives in the world's
// status list, not in the instance, so the note's own data stays as it was.
static bool _scope_note_use(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *entity,
                            const block_entity_stack_t *stack, block_entity_use_result_t *result)
{
    (void)instance;
    (void)stack;
    (void)result;
    plugin_context_t *ctx = _scope_note_ctx(type);
    if (!ctx || !entity)
        return false;
    uint16_t id = ctx->defs.status_id(ctx, SCOPE_TOUCHED);
    if (!id)
        return false;
    // The value for a cell without the status, or whose statuses could not be read. With
    // debug:touched at 3, the loop below makes it 4.
    float value = 1.0f;
    status_list_t list{};
    if (ctx->world.status_get(ctx, entity->dimension, entity->x, entity->y, entity->z, &list)) {
        for (uint8_t i = 0; i < list.count && i < STATUS_LIST_MAX; i++)
            if (list.entries[i].status == id)
                value = list.entries[i].value + 1.0f;
    }
    status_entry_t entry{id, 0, value};
    if (!ctx->world.status_set(ctx, entity->dimension, entity->x, entity->y, entity->z, entry))
        ctx->log(ctx, LOG_WARN, "debug:note at (%d,%d,%d): setting debug:touched was refused", entity->x, entity->y,
                 entity->z);
    // Not handled by the entity: the host does not mark the note changed.
    return false;
}

// Value-initialised first, so operations not assigned here stay null.
static block_entity_ops_t _scope_note_ops(void)
{
    block_entity_ops_t ops{};
    ops.create = _scope_note_create;
    ops.destroy = _scope_note_destroy;
    ops.serialize = _scope_note_serialize;
    ops.deserialize = _scope_note_deserialize;
    ops.to_json = _scope_note_to_json;
    ops.from_json = _scope_note_from_json;
    ops.use = _scope_note_use;
    return ops;
}

// Hooks.

static void _scope_tick(plugin_context_t *owner, float time_step, void *user)
{
    (void)owner;
    (void)time_step;
    (void)user;
    // Relaxed order is enough: the count stands alone and no other data is published through it.
    g_ticks.fetch_add(1, std::memory_order_relaxed);
}

// Life cycle.

static bool _scope_init(plugin_context_t *ctx)
{
    // Must come before the first RapidJSON allocation in this library, as mem_alloc_q returns null
    // until then.
    g_scope_alloc.store(ctx->alloc);
    g_scope_realloc.store(ctx->realloc);
    g_scope_free.store(ctx->free);
    ctx->log(ctx, LOG_DEBUG, "Plugin initialized.");
    return true;
}

// Registers everything the plug-in offers. A failed registration is logged and the rest still goes
// on, so the result is true even when parts are absent.
static bool _scope_start(plugin_context_t *ctx, client_api_t *client)
{
    (void)client;
    config_meta_t none{};
    if (!ctx->config.bool_register(ctx, "test", true, "A test config entry for the debug category.", &none))
        ctx->log(ctx, LOG_ERROR, "Failed to register the debug.test config entry");
    ctx->log(ctx, LOG_DEBUG, "debug.test command line flag is %s",
             ctx->cmdline.has(ctx, "debug.test") ? "set" : "not set");
    // Registered above as plain "test", but read back under its full name with the plug-in's
    // prefix.
    ctx->log(ctx, LOG_DEBUG, "debug.test config entry is %s",
             ctx->config.bool_get(ctx, "debug.test") ? "true" : "false");
    if (!ctx->assets.folder_register(ctx, nullptr))
        ctx->log(ctx, LOG_ERROR, "Failed to load debug plugin assets.");
    if (!ctx->console.command_register(ctx, "test", _scope_console_test, nullptr,
                                       "debug.test(): a test command for the debug plugin."))
        ctx->log(ctx, LOG_ERROR, "Failed to register debug.test command");
    // Static, so the table outlives this call and the pointer given to the host does not dangle
    // when start returns.
    static const block_entity_ops_t note_ops = _scope_note_ops();
    if (ctx->block_entities.type_register(ctx, "debug:note", &note_ops, ctx) == 0)
        ctx->log(ctx, LOG_ERROR, "Failed to register the debug:note block entity type");
    // The counter's meaning depends on the host: server ticks on a server, drawn frames on a
    // client.
    const char *point = ctx->host_kind == PLUGIN_HOST_SERVER ? "tick.server.tick" : "tick.client.frame";
    if (ctx->hooks.attach(ctx, point, _scope_tick, nullptr, 0) == 0)
        ctx->log(ctx, LOG_ERROR, "Failed to attach to %s", point);
    if (!ctx->console.command_register(
            ctx, "ticks", _scope_console_ticks, nullptr,
            "debug.ticks(): how many times this host's tick hook fired since the plugin started"))
        ctx->log(ctx, LOG_ERROR, "Failed to register debug.ticks");
    if (ctx->client_api) {
        if (overlay_register(ctx))
            ctx->log(ctx, LOG_DEBUG, "Debug overlay registered (F12)");
        else
            ctx->log(ctx, LOG_ERROR, "Failed to register the debug overlay");
    }
    // Set before the status commands, netEcho and the echo channels are registered, because those
    // commands reach the host only through g_ctx.
    g_ctx.store(ctx);
    if (ctx->host_kind == PLUGIN_HOST_SERVER) {
        bool ok = ctx->console.command_register(ctx, "statusGet", _scope_console_status_get, nullptr,
                                                "debug.statusGet(pos): the cell (pos.dim required)'s statuses { [id] = "
                                                "value } through the plugin world API, nil when not loaded");
        // The call stands left of && ok so that it runs even after an earlier failure; the other
        // way round, one refused command would keep the later ones from being registered.
        ok = ctx->console.command_register(ctx, "statusSet", _scope_console_status_set, nullptr,
                                           "debug.statusSet(pos, id, value): set a status on the cell through the "
                                           "plugin world API -> bool") &&
             ok;
        ok = ctx->console.command_register(
                 ctx, "statusClear", _scope_console_status_clear, nullptr,
                 "debug.statusClear(pos, id): clear a status through the plugin world API -> bool") &&
             ok;
        if (!ok)
            ctx->log(ctx, LOG_ERROR, "Failed to register the debug.status* commands");
    }
    // Both channels share one receiver, which tells them apart by the id stored here.
    g_echo_reliable.store(ctx->net.channel_register(ctx, "echo", 1, _scope_echo_recv, nullptr));
    g_echo_datagram.store(ctx->net.channel_register(ctx, "echo_dgram", 2, _scope_echo_recv, nullptr));
    if (g_echo_reliable.load() == 0 || g_echo_datagram.load() == 0)
        ctx->log(ctx, LOG_ERROR, "Failed to register the echo channels");
    if (ctx->host_kind == PLUGIN_HOST_CLIENT &&
        !ctx->console.command_register(ctx, "netEcho", _scope_console_net_echo, nullptr,
                                       "debug.netEcho(text[, datagram]): send text to the server on the debug echo "
                                       "channel (reliable, or a datagram); the reply lands in the log"))
        ctx->log(ctx, LOG_ERROR, "Failed to register debug.netEcho");
    ctx->log(ctx, LOG_DEBUG, "Plugin started.");
    return true;
}

// The rest of what start registered is undone by the host; "test" is popped
// from the ledger here before it goes, so it is not undone a second time.
static void _scope_stop(plugin_context_t *ctx)
{
    ctx->console.command_unregister(ctx, "test");
    g_echo_reliable.store(0);
    g_echo_datagram.store(0);
    // From here on netEcho returns false, and the status commands raise their dimension error, as
    // _scope_console_cell finds no context.
    g_ctx.store(nullptr);
    ctx->log(ctx, LOG_INFO, "Plugin disabled.");
}

static void _scope_shutdown(plugin_context_t *ctx)
{
    ctx->log(ctx, LOG_DEBUG, "Plugin shutdown.");
}

// The four callbacks stand in the order init, start, stop, shutdown. PLUGIN_HOST_BOTH offers the
// plug-in to client and server alike, which is why start branches on host_kind.
static const plugin_info_t _maplorn_plugin_info = {
    PLUGIN_ABI, 0, PLUGIN_CONTEXT_SIZE, "debug", 1, 1, PLUGIN_HOST_BOTH, 0,
    _scope_init, _scope_start, _scope_stop, _scope_shutdown,
};

// C linkage keeps the symbol name unmangled for lookup by name, and default visibility exports it
// even when the library is built with hidden symbols. The record returned is static and lasts as
// long as the library is loaded.
extern "C" __attribute__((visibility("default"))) const plugin_info_t *maplorn_plugin_entry(void)
{
    return &_maplorn_plugin_info;
}
