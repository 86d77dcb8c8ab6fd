// Slash commands: the process-wide registry of typed commands, the entry point
// that parses and runs a command line for a caller, the Lua-command invocation
// queued to its owning session, and completion of partly typed lines.
#include "engine/commands.h"

#include <atomic>
#include <cstring>

#include "engine/command_args.h"
#include "engine/commands_builtin.h"
#include "engine/commands_lua.h"
#include "engine/console_session.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Keeps the table of slash commands and runs lines against it. commands_execute finds the slot for
// a name, checks operator rights and parses the arguments under one mutex. A native handler then
// runs on the calling thread with the mutex released, while a Lua handler's call is packed into a
// flat block and queued on the session that owns it. Calls that use the table do nothing until
// commands_init raises the ready flag, and again once commands_shutdown lowers it. The stored
// fallback, operator check and providers are copied out under the mutex and called without it.
// Completion gathers its matches in per-thread storage.
#define COMMANDS_TAG "Commands"
#define COMMANDS_SLOTS_FIRST 32
#define COMMANDS_COMPLETE_TEXT 2048
#define COMMANDS_COMPLETE_MAX 64

// One table entry. A native command uses handler and user, a Lua command session and ref. The slot
// owns script_key and meta; with used at 0 it is a hole that the next registration may fill.
struct _command_slot_t {
    char name[COMMANDS_NAME_MAX + 1];
    uint8_t used;
    uint8_t is_lua;
    command_handler_t handler;
    void *user;
    console_session_t *session;
    int32_t ref;
    char *script_key;
    command_meta_t *meta;
};

struct _commands_state_t {
    std::atomic<bool> ready;
    thread_mutex_t lock;
    _command_slot_t *slots;
    // Number of slots handed out so far, holes included. Removing a command does not lower it, so
    // each scan must test used.
    size_t count;
    size_t capacity;
    command_fallback_fn_t fallback;
    command_remote_provider_fn_t remote;
    command_players_provider_fn_t players;
    void *players_user;
    command_operator_check_fn_t operator_check;
    void *operator_user;
    commands_api_t *api;
};

static _commands_state_t g_commands;
// While this is set, commands registered on this thread are marked as belonging to a script, and
// commands_script_commands_drop can remove them.
static thread_local const char *t_script_key;

// The bytes queued on a Lua command's session; only the used part of the text
// area travels.
struct _commands_invocation_t {
    // Names and values are stored as offsets into text rather than pointers, so the block can be
    // copied to another address and still be read. The text area must stay last for the block to
    // be cut after its used part.
    int32_t ref;
    command_context_t context;
    char command[COMMANDS_NAME_MAX + 1];
    uint64_t count;
    uint32_t types[COMMANDS_PARAMS_MAX];
    uint16_t name_offsets[COMMANDS_PARAMS_MAX];
    uint16_t value_offsets[COMMANDS_PARAMS_MAX];
    uint64_t text_used;
    char text[COMMANDS_VALUE_BUFFER];
};

// Marks a name or value that is absent. The reader accepts an offset only when it lies below
// text_used.
#define COMMANDS_NO_OFFSET 0xffffu

static bool _commands_ready(void) {
    // The acquire load pairs with the release store in commands_init: a thread that sees true also
    // sees the mutex, table and interface set up before it.
    return g_commands.ready.load(std::memory_order_acquire);
}

commands_api_t *commands_get(void) {
    return _commands_ready() ? g_commands.api : NULL;
}

void commands_script_key_set(const char *key) {
    // Keeps the pointer, not the text. The key must stay valid until it is replaced or cleared;
    // _commands_install duplicates it for each command.
    t_script_key = key;
}

// Metadata copies: the record and its parameter array in one block, every text
// duplicated.
struct _commands_meta_copy_t {
    // Must stay the first member: _commands_meta_free casts a pointer to it back to the whole
    // block.
    command_meta_t meta;
    command_param_t params[COMMANDS_PARAMS_MAX];
};

static void _commands_meta_free(command_meta_t *meta) {
    if (!meta) return;
    _commands_meta_copy_t *copy = (_commands_meta_copy_t *)meta;
    mem_free((void *)copy->meta.description);
    for (uint64_t i = 0; i < copy->meta.param_count; i++) {
        command_param_t *p = &copy->params[i];
        mem_free((void *)p->name);
        mem_free((void *)p->description);
        mem_free((void *)p->default_value);
        if (p->choices) {
            for (size_t c = 0; p->choices[c]; c++) mem_free((void *)p->choices[c]);
            mem_free((void *)p->choices);
        }
    }
    mem_free(copy);
}

static bool _commands_dup(const char *text, const char **out) {
    *out = NULL;
    // A NULL text is copied as NULL and counts as success, so false means only that memory ran
    // out.
    if (!text) return true;
    *out = string_duplicate_alloc(text);
    return *out != NULL;
}

// NULL when memory runs out.
static command_meta_t *_commands_meta_copy(const command_meta_t *meta) {
    _commands_meta_copy_t *copy = (_commands_meta_copy_t *)mem_calloc_q(1, sizeof(_commands_meta_copy_t));
    if (!copy) return NULL;
    copy->meta.params = copy->params;
    // Without metadata the copy is an empty record, not NULL. Code that reads slot->meta relies on
    // this and does not test it.
    if (!meta) return &copy->meta;
    copy->meta.op_only = meta->op_only;
    bool ok = _commands_dup(meta->description, &copy->meta.description);
    uint64_t count = meta->params ? meta->param_count : 0;
    if (count > COMMANDS_PARAMS_MAX) count = COMMANDS_PARAMS_MAX;
    for (uint64_t i = 0; ok && i < count; i++) {
        const command_param_t *src = &meta->params[i];
        command_param_t *dst = &copy->params[i];
        // Raised before the fields are copied, so that after a failure _commands_meta_free also
        // reaches the parameter that was only half filled.
        copy->meta.param_count = i + 1;
        dst->type = src->type;
        dst->required = src->required;
        ok = _commands_dup(src->name, &dst->name) && _commands_dup(src->description, &dst->description) &&
             _commands_dup(src->default_value, &dst->default_value);
        if (ok && src->choices) {
            size_t n = 0;
            while (src->choices[n]) n++;
            // The extra zeroed entry ends the list. It also lets a partly copied list be freed,
            // since the walk stops at the first entry not yet filled.
            const char **choices = (const char **)mem_calloc_q(n + 1, sizeof(char *));
            dst->choices = choices;
            ok = choices != NULL;
            for (size_t c = 0; ok && c < n; c++) ok = _commands_dup(src->choices[c], &choices[c]);
        }
    }
    if (!ok) {
        _commands_meta_free(&copy->meta);
        return NULL;
    }
    return &copy->meta;
}

static bool _commands_name_valid(const char *name) {
    if (!name) return false;
    size_t len = strlen(name);
    if (len < 1 || len > COMMANDS_NAME_MAX) return false;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Needs the registry lock. The slot may be used only while that lock is held, because a
// registration can move the table and a removal can empty the slot.
static _command_slot_t *_commands_find_locked(const char *name) {
    for (size_t i = 0; i < g_commands.count; i++) {
        _command_slot_t *slot = &g_commands.slots[i];
        if (slot->used && strcmp(slot->name, name) == 0) return slot;
    }
    return NULL;
}

static void _commands_lua_ref_release_run(lua_State *L, void *data, uint64_t size) {
    if (!data || size < sizeof(int32_t)) return;
    int32_t ref;
    // The payload arrives as raw bytes, so the number is copied out instead of being read through
    // a cast pointer.
    memcpy(&ref, data, sizeof ref);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

// Queues the release of a Lua command's function on its session. Called with
// the registry lock held, which keeps the session alive: a session drops its
// commands under this lock before it is freed.
static void _commands_lua_ref_release_locked(const _command_slot_t *slot) {
    // The slot is wiped right after this call, so the queue has to hold its own copy of the ref.
    console_session_call(slot->session, _commands_lua_ref_release_run, &slot->ref, sizeof slot->ref);
}

static void _commands_slot_clear(_command_slot_t *slot) {
    _commands_meta_free(slot->meta);
    mem_free(slot->script_key);
    // Zeroing also resets used, which turns the slot into a reusable hole without moving its
    // neighbours.
    memset(slot, 0, sizeof *slot);
}

// Takes the copied metadata and frees it on every failure.
static bool _commands_install(const char *name, command_meta_t *meta, bool is_lua, command_handler_t handler,
                              void *user, console_session_t *session, int32_t ref) {
    if (!_commands_ready()) {
        _commands_meta_free(meta);
        return false;
    }
    if (!_commands_name_valid(name)) {
        logger_log(LOG_WARN, COMMANDS_TAG, "Invalid command name '%s' (lower case letters, digits and '_' only)",
                   name ? name : "(null)");
        _commands_meta_free(meta);
        return false;
    }
    // Callers pass the result of _commands_meta_copy unchecked, so running out of memory there is
    // reported here, once the name is known to be valid.
    if (!meta) {
        logger_log(LOG_ERROR, COMMANDS_TAG, "Failed to allocate the metadata of command '/%s'", name);
        return false;
    }
    char *script_key = NULL;
    if (t_script_key) {
        // Duplicated before the lock is taken, which keeps the allocation and its error path out
        // of the locked section.
        script_key = string_duplicate_alloc(t_script_key);
        if (!script_key) {
            logger_log(LOG_ERROR, COMMANDS_TAG, "Failed to allocate the metadata of command '/%s'", name);
            _commands_meta_free(meta);
            return false;
        }
    }
    thread_mutex_lock(&g_commands.lock);
    _command_slot_t *slot = _commands_find_locked(name);
    // The first registration wins. The lookup and the insertion below share one hold of the lock,
    // so two threads cannot both add the same name.
    if (slot) {
        thread_mutex_unlock(&g_commands.lock);
        logger_log(LOG_WARN, COMMANDS_TAG, "Command '/%s' is already registered, ignoring the second registration",
                   name);
        _commands_meta_free(meta);
        mem_free(script_key);
        return false;
    }
    // Fills a hole before growing, so commands that come and go do not enlarge the table.
    for (size_t i = 0; i < g_commands.count && !slot; i++)
        if (!g_commands.slots[i].used) slot = &g_commands.slots[i];
    if (!slot) {
        if (g_commands.count == g_commands.capacity) {
            // Capacity goes 32, 64, 128 and so on. The result is held in grown first, so a failed
            // allocation leaves the old table in use.
            size_t capacity = g_commands.capacity ? g_commands.capacity * 2 : COMMANDS_SLOTS_FIRST;
            void *grown = mem_realloc_q(g_commands.slots, capacity * sizeof(_command_slot_t));
            if (!grown) {
                thread_mutex_unlock(&g_commands.lock);
                logger_log(LOG_ERROR, COMMANDS_TAG, "Failed to allocate a registry slot for command '/%s'", name);
                _commands_meta_free(meta);
                mem_free(script_key);
                return false;
            }
            g_commands.slots = (_command_slot_t *)grown;
            g_commands.capacity = capacity;
        }
        slot = &g_commands.slots[g_commands.count++];
        // Memory gained by growing is not zeroed, so the new slot is cleared before its fields are
        // set.
        memset(slot, 0, sizeof *slot);
    }
    string_copy(slot->name, name, sizeof slot->name);
    slot->used = 1;
    slot->is_lua = is_lua ? 1 : 0;
    slot->handler = handler;
    slot->user = user;
    slot->session = session;
    slot->ref = ref;
    slot->script_key = script_key;
    slot->meta = meta;
    thread_mutex_unlock(&g_commands.lock);
    logger_log(LOG_DEBUG, COMMANDS_TAG, "Registered command '/%s'%s", name, is_lua ? " (Lua)" : "");
    return true;
}

bool commands_register(const char *name, command_handler_t handler, void *user, const command_meta_t *meta) {
    // A handler is required because commands_execute calls it without a test.
    if (!handler || !_commands_ready()) return false;
    // With NULL metadata the command has no parameters and is open to everyone, and any text after
    // its name is answered with "Too many arguments."
    return _commands_install(name, _commands_meta_copy(meta), false, handler, user, NULL, 0);
}

bool commands_register_lua(const char *name, console_session_t *session, int32_t ref, const command_meta_t *meta) {
    if (!session || !_commands_ready()) return false;
    // A failed registration leaves the ref untouched, so the caller still holds it and must
    // release it.
    return _commands_install(name, _commands_meta_copy(meta), true, NULL, NULL, session, ref);
}

bool commands_unregister(const char *name) {
    if (!name || !_commands_ready()) return false;
    thread_mutex_lock(&g_commands.lock);
    _command_slot_t *slot = _commands_find_locked(name);
    if (!slot) {
        thread_mutex_unlock(&g_commands.lock);
        return false;
    }
    char copy[COMMANDS_NAME_MAX + 1];
    // The name is saved because clearing the slot erases it before the message is logged.
    string_copy(copy, slot->name, sizeof copy);
    // Must come before the clear, which wipes the session and ref that the release needs.
    if (slot->is_lua) _commands_lua_ref_release_locked(slot);
    _commands_slot_clear(slot);
    thread_mutex_unlock(&g_commands.lock);
    logger_log(LOG_DEBUG, COMMANDS_TAG, "Unregistered command '/%s'", copy);
    return true;
}

size_t commands_script_commands_drop(void) {
    if (!_commands_ready()) return 0;
    size_t dropped = 0;
    // One at a time, letting go of the lock between removals.
    for (;;) {
        thread_mutex_lock(&g_commands.lock);
        // Each round searches from the start again, because other threads may have filled, emptied
        // or moved slots while the lock was free.
        _command_slot_t *slot = NULL;
        for (size_t i = 0; i < g_commands.count && !slot; i++)
            if (g_commands.slots[i].used && g_commands.slots[i].script_key) slot = &g_commands.slots[i];
        if (!slot) {
            thread_mutex_unlock(&g_commands.lock);
            return dropped;
        }
        if (slot->is_lua) _commands_lua_ref_release_locked(slot);
        _commands_slot_clear(slot);
        thread_mutex_unlock(&g_commands.lock);
        dropped++;
    }
}

bool commands_meta_visit(const char *name, command_meta_visit_fn_t visit, void *user) {
    if (!name || !visit || !_commands_ready()) return false;
    thread_mutex_lock(&g_commands.lock);
    _command_slot_t *slot = _commands_find_locked(name);
    // Runs under the lock, so the metadata cannot be freed during the visit. The visitor must not
    // keep the pointers after it returns.
    if (slot) visit(slot->name, slot->meta, user);
    thread_mutex_unlock(&g_commands.lock);
    return slot != NULL;
}

void commands_session_dropped(console_session_t *session) {
    if (!session || !_commands_ready()) return;
    size_t dropped = 0;
    thread_mutex_lock(&g_commands.lock);
    for (size_t i = 0; i < g_commands.count; i++) {
        _command_slot_t *slot = &g_commands.slots[i];
        if (slot->used && slot->is_lua && slot->session == session) {
            // No release of the Lua function is queued here, unlike in commands_unregister,
            // because the session that would run it is going away.
            _commands_slot_clear(slot);
            dropped++;
        }
    }
    thread_mutex_unlock(&g_commands.lock);
    if (dropped > 0)
        logger_log(LOG_DEBUG, COMMANDS_TAG, "Dropped %zu command(s) owned by a destroyed session", dropped);
}

// ---- Lua command invocation (runs on the owning session's worker) ----

static int _commands_lua_reply(lua_State *L) {
    const command_context_t *context = (const command_context_t *)lua_touserdata(L, lua_upvalueindex(1));
    int base = lua_istable(L, 1) ? 2 : 1; // ctx:reply(text, is_error) as well as ctx.reply(text, is_error)
    // For ctx:reply("hi", true) the table is argument 1, so base is 2, the text is argument 2 and
    // the flag argument 3. With ctx.reply both move down by one. A missing text becomes an empty
    // reply.
    const char *text = luaL_optstring(L, base, "");
    bool is_error = lua_toboolean(L, base + 1) != 0;
    if (context && context->reply)
        context->reply(context, is_error ? COMMAND_STATUS_ERROR : COMMAND_STATUS_NORMAL, text);
    return 0;
}

// Pushes a value as the Lua type of its parameter. Typed values have passed the parser, but
// defaults have not: a numeric default that does not parse is pushed as a string, and a bool
// default is true only when spelled "true".
static void _commands_push_value(lua_State *L, uint32_t type, const char *value) {
    if (!value) {
        lua_pushnil(L);
        return;
    }
    if (type == COMMAND_PARAM_BOOL) {
        lua_pushboolean(L, strcmp(value, "true") == 0);
        return;
    }
    if (type == COMMAND_PARAM_INT) {
        int64_t n;
        if (string_parse_int64(value, &n)) {
            lua_pushnumber(L, (lua_Number)n);
            return;
        }
    } else if (type == COMMAND_PARAM_NUMBER) {
        double d;
        if (string_parse_double(value, &d)) {
            lua_pushnumber(L, d);
            return;
        }
    }
    lua_pushstring(L, value);
}

static void _commands_context_finish(const command_context_t *context) {
    if (context->done) context->done(context);
}

static void _commands_lua_invoke_run(lua_State *L, void *data, uint64_t size) {
    const size_t header = offsetof(_commands_invocation_t, text);
    // The block is usually shorter than the struct, as unused text is not sent. The fixed part
    // must be there before text_used can be read and checked against the bytes that follow it.
    if (!data || size < header) return;
    _commands_invocation_t *inv = (_commands_invocation_t *)data;
    if (inv->text_used > size - header || inv->text_used > COMMANDS_VALUE_BUFFER || inv->count > COMMANDS_PARAMS_MAX)
        return;
    inv->command[COMMANDS_NAME_MAX] = '\0';
    const command_context_t *context = &inv->context;

    lua_rawgeti(L, LUA_REGISTRYINDEX, inv->ref);
    // A command may be removed while its call waits in the queue. A ref that no longer leads to a
    // function is answered with an error, and the context is still finished.
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        if (context->reply) context->reply(context, COMMAND_STATUS_ERROR, "The command's handler is gone.");
        _commands_context_finish(context);
        return;
    }
    int count = (int)inv->count;
    // Each argument is stored twice, by position and by name: a parameter "amount" given 5 is both
    // args[1] and args.amount. An absent value is nil and leaves no entry.
    lua_createtable(L, count, count);
    for (int i = 0; i < count; i++) {
        uint16_t off = inv->value_offsets[i];
        const char *value = off < inv->text_used ? inv->text + off : NULL;
        _commands_push_value(L, inv->types[i], value);
        lua_rawseti(L, -2, i + 1);
        uint16_t name_off = inv->name_offsets[i];
        if (name_off < inv->text_used) {
            _commands_push_value(L, inv->types[i], value);
            lua_setfield(L, -2, inv->text + name_off);
        }
    }
    lua_createtable(L, 0, 4);
    lua_pushstring(L, context->source ? context->source : "script");
    lua_setfield(L, -2, "source");
    char player[COMMANDS_PLAYER_FIELD];
    string_copy(player, inv->context.player, sizeof player);
    lua_pushstring(L, player);
    lua_setfield(L, -2, "player");
    lua_pushstring(L, inv->command);
    lua_setfield(L, -2, "command");
    // The reply keeps its own copy of the context, so it may be called later.
    command_context_t *kept = (command_context_t *)lua_newuserdata(L, sizeof(command_context_t));
    memcpy(kept, context, sizeof *kept);
    // The closure takes the copied context off the stack as its first upvalue, which keeps that
    // userdata alive for as long as Lua holds the reply function.
    lua_pushcclosure(L, _commands_lua_reply, 1);
    lua_setfield(L, -2, "reply");

    // Calls the handler with the argument table and the context table and ignores its results. On
    // an error one value is left on the stack, popped below after it is reported.
    if (lua_pcall(L, 2, 0, 0) != 0) {
        // The type is tested directly because lua_tostring would also convert a number. An error
        // value that is not a string is replied to as "(command error)".
        bool is_string = lua_type(L, -1) == LUA_TSTRING;
        const char *message = is_string ? lua_tostring(L, -1) : NULL;
        if (context->reply) context->reply(context, COMMAND_STATUS_ERROR, message ? message : "(command error)");
        logger_log(LOG_WARN, COMMANDS_TAG, "Command '/%s' failed: %s", inv->command, message ? message : "?");
        lua_pop(L, 1);
    }
    // Finished after failure as well as success, so the caller hears of the end either way.
    _commands_context_finish(context);
}

// Appends a text, cut to at most cut bytes, and returns its offset. In an empty block "amount"
// goes to offset 0 and takes 7 bytes with its terminator; "5" then goes to 7, leaving text_used at
// 9. NULL or a full area gives COMMANDS_NO_OFFSET.
static uint16_t _commands_text_put(_commands_invocation_t *inv, const char *text, size_t cut) {
    if (!text) return COMMANDS_NO_OFFSET;
    size_t len = strlen(text);
    if (len > cut) len = cut;
    if (inv->text_used + len + 1 > COMMANDS_VALUE_BUFFER) return COMMANDS_NO_OFFSET;
    uint16_t off = (uint16_t)inv->text_used;
    memcpy(inv->text + off, text, len);
    inv->text[off + len] = '\0';
    inv->text_used += len + 1;
    return off;
}

// Builds and queues the invocation; false when the session refuses it. Called
// with the registry lock held (see _commands_lua_ref_release_locked).
static bool _commands_lua_invoke_locked(const _command_slot_t *slot, const command_context_t *context,
                                        uint64_t count, const char *const *values) {
    _commands_invocation_t *inv = (_commands_invocation_t *)mem_calloc_q(1, sizeof(_commands_invocation_t));
    if (!inv) return false;
    inv->ref = slot->ref;
    inv->context = *context;
    string_copy(inv->command, slot->name, sizeof inv->command);
    inv->count = count;
    for (uint64_t i = 0; i < COMMANDS_PARAMS_MAX; i++) {
        // All offsets start as absent, because the zero left by the allocation would point at the
        // first stored text.
        inv->name_offsets[i] = COMMANDS_NO_OFFSET;
        inv->value_offsets[i] = COMMANDS_NO_OFFSET;
    }
    for (uint64_t i = 0; i < count; i++) {
        // Parameter and value with the same index belong together because the caller parsed
        // against this slot under the same hold of the lock.
        const command_param_t *param = &slot->meta->params[i];
        inv->types[i] = param->type;
        inv->name_offsets[i] = _commands_text_put(inv, param->name, COMMANDS_NAME_MAX);
        inv->value_offsets[i] = _commands_text_put(inv, values[i], COMMANDS_VALUE_BUFFER);
    }
    bool queued = console_session_call(slot->session, _commands_lua_invoke_run, inv,
                                       offsetof(_commands_invocation_t, text) + inv->text_used);
    mem_free(inv);
    return queued;
}

// A line runs on behalf of a remote player when it names one or came in
// from the network.
static bool _commands_context_remote(const command_context_t *context) {
    return context->player[0] != '\0' || (context->source && strcmp(context->source, "net") == 0);
}

// The line starts with the name, without a slash. True means the line was dealt with, even if only
// by an error reply; false means nobody took it, and then done is not called here. For a Lua
// command true means only that the call was queued.
bool commands_execute(const char *line, const command_context_t *context) {
    if (!_commands_ready() || !line || !context || !context->reply) return false;
    char name[COMMANDS_NAME_MAX + 1];
    const char *rest = _commands_token_split(line, name, sizeof name);
    if (!name[0]) return false;

    bool remote = _commands_context_remote(context);
    bool operator_known = false;
    bool is_operator = false;
    // Lua in a restricted session came from elsewhere: it is never an operator.
    if (context->session && console_session_is_restricted(context->session)) {
        remote = true;
        // is_operator stays false here, so operator-only commands are refused without asking the
        // host's check.
        operator_known = true;
    }
    char values_buffer[COMMANDS_VALUE_BUFFER];
    const char *values[COMMANDS_PARAMS_MAX] = {};
    uint64_t count = 0;
    char message[COMMANDS_MESSAGE_BUFFER];

    // Makes two passes at most. The second happens only after the operator check, which sets
    // operator_known. If the command was removed in between, that pass finds no slot and goes to
    // the fallback.
    for (;;) {
        thread_mutex_lock(&g_commands.lock);
        _command_slot_t *slot = _commands_find_locked(name);
        if (!slot) {
            command_fallback_fn_t fallback = g_commands.fallback;
            thread_mutex_unlock(&g_commands.lock);
            return fallback ? fallback(line, context) : false;
        }
        if (slot->meta->op_only && remote) {
            if (!operator_known) {
                // The check is the host's code: ask it outside the lock, then
                // look the command up again.
                command_operator_check_fn_t check = g_commands.operator_check;
                void *check_user = g_commands.operator_user;
                thread_mutex_unlock(&g_commands.lock);
                char player[COMMANDS_PLAYER_FIELD];
                string_copy(player, context->player, sizeof player);
                // With no check installed nobody counts as an operator, so remote callers are
                // refused.
                is_operator = check && check(player, check_user);
                operator_known = true;
                continue;
            }
            if (!is_operator) {
                thread_mutex_unlock(&g_commands.lock);
                core_snprintf(message, sizeof message, "Only operators may use /%s.", name);
                context->reply(context, COMMAND_STATUS_ERROR, message);
                _commands_context_finish(context);
                return true;
            }
        }
        // Parsed under the lock because it reads the slot's metadata. The error text lands in a
        // local buffer, so the reply can be sent after unlocking.
        if (!_commands_parse_args(name, rest, slot->meta, values_buffer, sizeof values_buffer, values, &count,
                                  message, sizeof message)) {
            thread_mutex_unlock(&g_commands.lock);
            context->reply(context, COMMAND_STATUS_ERROR, message);
            _commands_context_finish(context);
            return true;
        }
        if (slot->is_lua) {
            bool queued = _commands_lua_invoke_locked(slot, context, count, values);
            thread_mutex_unlock(&g_commands.lock);
            // Once queued, the session's worker finishes the context. Only a refused call is
            // finished here, so that done is not called twice.
            if (!queued) {
                context->reply(context, COMMAND_STATUS_ERROR,
                               "The command could not be started (its script session is gone).");
                _commands_context_finish(context);
            }
            return true;
        }
        // Handler and user are copied out so that the handler runs without the lock and may itself
        // register, remove or execute commands.
        command_handler_t handler = slot->handler;
        void *user = slot->user;
        thread_mutex_unlock(&g_commands.lock);
        // A false result is only logged. The command did run, so the context is finished and the
        // caller gets true.
        if (!handler(context, count, values, user))
            logger_log(LOG_DEBUG, COMMANDS_TAG, "Command '/%s' reported a failure", name);
        _commands_context_finish(context);
        return true;
    }
}

void commands_iterate(command_iterate_fn_t callback, void *user) {
    if (!callback || !_commands_ready()) return;
    thread_mutex_lock(&g_commands.lock);
    for (size_t i = 0; i < g_commands.count; i++) {
        const _command_slot_t *slot = &g_commands.slots[i];
        if (!slot->used) continue;
        command_view_t view = {slot->name, slot->meta, slot->is_lua, 0};
        // The callback runs with the lock held, and the view and the texts it points to must not
        // be kept after it returns.
        callback(&view, user);
    }
    thread_mutex_unlock(&g_commands.lock);
}

void commands_iterate_all(command_iterate_fn_t callback, void *user) {
    if (!callback || !_commands_ready()) return;
    commands_iterate(callback, user);
    thread_mutex_lock(&g_commands.lock);
    command_remote_provider_fn_t remote = g_commands.remote;
    thread_mutex_unlock(&g_commands.lock);
    // Called outside the lock, after the local commands. The two lists are read at different
    // moments and are not one snapshot.
    if (remote) remote(callback, user);
}

const command_meta_t *commands_get_meta(const char *name) {
    if (!name || !_commands_ready()) return NULL;
    thread_mutex_lock(&g_commands.lock);
    _command_slot_t *slot = _commands_find_locked(name);
    const command_meta_t *meta = slot ? slot->meta : NULL;
    thread_mutex_unlock(&g_commands.lock);
    return meta;
}

bool commands_exists(const char *name) {
    // Metadata works as the test because every registered slot has a record, even when the command
    // was registered without any.
    return commands_get_meta(name) != NULL;
}

// A slash must be followed at once by a letter, digit or underscore, so "/", "//" and "/ help" do
// not count. Upper case passes here although registered names are lower case.
bool commands_line_is_command(const char *line) {
    if (!line || line[0] != '/') return false;
    char c = line[1];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void commands_fallback_set(command_fallback_fn_t fallback) {
    if (!_commands_ready()) return;
    thread_mutex_lock(&g_commands.lock);
    // NULL removes the fallback, after which commands_execute returns false for unknown names.
    g_commands.fallback = fallback;
    thread_mutex_unlock(&g_commands.lock);
}

void commands_remote_provider_set(command_remote_provider_fn_t provider) {
    if (!_commands_ready()) return;
    thread_mutex_lock(&g_commands.lock);
    g_commands.remote = provider;
    thread_mutex_unlock(&g_commands.lock);
}

void commands_players_provider_set(command_players_provider_fn_t provider, void *user) {
    if (!_commands_ready()) return;
    thread_mutex_lock(&g_commands.lock);
    // Provider and user change under one hold of the lock, so commands_complete cannot pair a new
    // provider with an old user. Clearing the provider drops the user too.
    g_commands.players = provider;
    g_commands.players_user = provider ? user : NULL;
    thread_mutex_unlock(&g_commands.lock);
}

void commands_operator_check_set(command_operator_check_fn_t check, void *user) {
    if (!_commands_ready()) return;
    thread_mutex_lock(&g_commands.lock);
    // Replaced as a pair with its user, since commands_execute copies both under the same lock.
    g_commands.operator_check = check;
    g_commands.operator_user = check ? user : NULL;
    thread_mutex_unlock(&g_commands.lock);
}

commands_api_t *commands_init(void) {
    if (_commands_ready()) {
        logger_log(LOG_WARN, COMMANDS_TAG, "Commands already initialized");
        return g_commands.api;
    }
    if (!thread_mutex_init(&g_commands.lock)) {
        logger_log(LOG_ERROR, COMMANDS_TAG, "Failed to initialize the commands mutex");
        return NULL;
    }
    commands_api_t *api = (commands_api_t *)mem_calloc_q(1, sizeof(commands_api_t));
    if (!api) {
        logger_log(LOG_ERROR, COMMANDS_TAG, "Failed to allocate the commands interface");
        thread_mutex_destroy(&g_commands.lock);
        return NULL;
    }
    api->register_command = commands_register;
    api->unregister_command = commands_unregister;
    api->execute = commands_execute;
    api->iterate = commands_iterate;
    g_commands.api = api;
    g_commands.slots = NULL;
    g_commands.count = g_commands.capacity = 0;
    // Must come after the state above is set and before the built-ins are added, because the
    // register functions refuse work until the flag is up.
    g_commands.ready.store(true, std::memory_order_release);
    if (!_commands_builtin_register() || !_commands_lua_bindings_register()) {
        logger_log(LOG_ERROR, COMMANDS_TAG, "Failed to register the built-in commands");
        // The flag is already up, so the normal shutdown can undo everything, including built-ins
        // that did get registered.
        commands_shutdown();
        return NULL;
    }
    logger_log(LOG_DEBUG, COMMANDS_TAG, "Commands initialized");
    return api;
}

void commands_shutdown(void) {
    if (!_commands_ready()) return;
    logger_log(LOG_DEBUG, COMMANDS_TAG, "Commands shutting down");
    // Lowered first, so that new calls are turned away while the table is taken down. Registry
    // calls made during commands_scripts_shutdown are refused as well; the loop below clears
    // whatever is left.
    g_commands.ready.store(false, std::memory_order_release);
    commands_scripts_shutdown();
    thread_mutex_lock(&g_commands.lock);
    for (size_t i = 0; i < g_commands.count; i++) _commands_slot_clear(&g_commands.slots[i]);
    mem_free(g_commands.slots);
    g_commands.slots = NULL;
    g_commands.count = g_commands.capacity = 0;
    g_commands.fallback = NULL;
    g_commands.remote = NULL;
    g_commands.players = NULL;
    g_commands.players_user = NULL;
    g_commands.operator_check = NULL;
    g_commands.operator_user = NULL;
    thread_mutex_unlock(&g_commands.lock);
    thread_mutex_destroy(&g_commands.lock);
    // The table that commands_get and commands_init handed out ends here, so callers must not use
    // it after shutdown.
    mem_free(g_commands.api);
    g_commands.api = NULL;
}

// ---- Completion ----

struct _commands_complete_store_t {
    // Holds copies of the matches, with items pointing into text. stored counts those kept and
    // total all that matched.
    char text[COMMANDS_COMPLETE_TEXT];
    size_t used;
    const char *items[COMMANDS_COMPLETE_MAX];
    size_t stored;
    size_t total;
};

static thread_local _commands_complete_store_t t_complete;

static void _commands_offer(const char *candidate, const char *prefix, size_t prefix_len) {
    // The comparison is case sensitive, and an empty prefix matches every candidate.
    if (!candidate || strncmp(candidate, prefix, prefix_len) != 0) return;
    _commands_complete_store_t *store = &t_complete;
    // Counted before the space check, so the total stays right when the store is full: 70 matching
    // commands give a total of 70 and at most 64 stored.
    store->total++;
    size_t len = strlen(candidate);
    if (store->stored >= COMMANDS_COMPLETE_MAX || store->used + len + 1 > COMMANDS_COMPLETE_TEXT) return;
    char *out = store->text + store->used;
    memcpy(out, candidate, len + 1);
    store->used += len + 1;
    store->items[store->stored++] = out;
}

// Completes the command name while the line holds no whitespace, otherwise the argument being
// typed. The returned count covers all matches and may exceed what was written to candidates.
// Those pointers last until this thread's next call.
size_t commands_complete(const char *line, char *prefix, size_t prefix_size, const char **candidates,
                         size_t max_candidates) {
    if (prefix && prefix_size > 0) prefix[0] = '\0';
    _commands_complete_store_t *store = &t_complete;
    store->used = store->stored = store->total = 0;
    if (!line || !_commands_ready()) return 0;

    char name[COMMANDS_NAME_MAX + 1];
    const char *rest = _commands_token_split(line, name, sizeof name);
    bool has_space = false;
    for (const char *p = line; *p && !has_space; p++) has_space = commands_is_space(*p);

    if (!has_space) {
        size_t prefix_len = strlen(name);
        thread_mutex_lock(&g_commands.lock);
        for (size_t i = 0; i < g_commands.count; i++)
            if (g_commands.slots[i].used) _commands_offer(g_commands.slots[i].name, name, prefix_len);
        thread_mutex_unlock(&g_commands.lock);
    } else {
        uint64_t index = 0;
        const char *part = "";
        size_t part_len = 0;
        const char *p = rest;
        // Counts finished tokens to find the parameter being typed. For "give bob 5" the rest is
        // "bob 5": bob is followed by a space, so index becomes 1, and "5" is the part. For "give
        // bob " index is also 1, but the part is empty and every candidate fits.
        while (*p) {
            const char *start = p;
            while (*p && !commands_is_space(*p)) p++;
            if (*p) {
                index++;
                while (*p && commands_is_space(*p)) p++;
            } else {
                part = start;
                part_len = (size_t)(p - start);
            }
        }
        command_players_provider_fn_t players = NULL;
        void *players_user = NULL;
        thread_mutex_lock(&g_commands.lock);
        _command_slot_t *slot = _commands_find_locked(name);
        if (slot && index < slot->meta->param_count) {
            const command_param_t *param = &slot->meta->params[index];
            if (param->type == COMMAND_PARAM_BOOL) {
                _commands_offer("true", part, part_len);
                _commands_offer("false", part, part_len);
            } else if (param->choices) {
                for (size_t c = 0; param->choices[c]; c++) _commands_offer(param->choices[c], part, part_len);
            }
            if (param->type == COMMAND_PARAM_PLAYER) {
                // Only copied here; the provider is the host's code and is called after the lock
                // is released.
                players = g_commands.players;
                players_user = g_commands.players_user;
            }
        }
        thread_mutex_unlock(&g_commands.lock);
        if (players) {
            for (uint32_t i = 0;; i++) {
                // Asked with 0, 1, 2 and so on until it returns NULL. Each name is copied before
                // the next request.
                const char *player = players(i, players_user);
                if (!player) break;
                _commands_offer(player, part, part_len);
            }
        }
    }

    if (prefix && prefix_size > 0 && store->stored > 0) {
        // Shrinks the shared length one item at a time: from "give", "given" keeps 4 and "gift"
        // cuts it to 2, so the prefix is "gi". A shorter item stops the comparison at its
        // terminator. Matches that were not stored have no part in this.
        size_t common = strlen(store->items[0]);
        for (size_t i = 1; i < store->stored; i++) {
            size_t j = 0;
            while (j < common && store->items[i][j] == store->items[0][j]) j++;
            common = j;
        }
        string_copy_n(prefix, store->items[0], common, prefix_size);
    }
    if (candidates) {
        size_t n = store->stored < max_candidates ? store->stored : max_candidates;
        for (size_t i = 0; i < n; i++) candidates[i] = store->items[i];
    }
    return store->total;
}
