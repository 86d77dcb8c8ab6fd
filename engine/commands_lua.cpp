// Slash commands written in Lua: the Commands table that lets a session turn
// its functions into slash commands, and the command scripts of the assets,
// run in one session at start-up and again after every asset load.
#include "engine/commands_lua.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/commands.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Carries commands between Lua and the registry in both directions. Registering reads a Lua table
// into a fixed-size block and hands over a reference to the function; reading metadata back copies
// it into the same kind of block before a Lua table is built. Script loading remembers a session
// id and variant under one mutex, collects matching asset keys and queues each text as a job for
// that session. An asset listener repeats the load, which first drops the commands of the previous
// one. Shutdown has to end that listener while the registry still exists.
#define COMMANDS_LUA_TAG "Commands"
#define LUA_DESCRIPTION_MAX 255
#define LUA_PARAM_NAME_MAX 31
#define LUA_PARAM_DESCRIPTION_MAX 127
#define LUA_DEFAULT_MAX 63
#define LUA_CHOICES_MAX 8
#define LUA_CHOICE_MAX 31
#define SCRIPTS_KEY_FIELD 128
#define SCRIPTS_VARIANT_MAX 15
#define SCRIPTS_PATH_MAX 63

// Indexed by COMMAND_PARAM_* and in the same order: _lua_param_read turns a position into a type,
// and _lua_get turns a type back into its name. A new type needs its entry at the matching place.
static const char *const _lua_type_names[] = {"string", "number", "int", "bool", "enum", "player", "text"};

// ---- Commands.register ----

// Room for one command's metadata read from a Lua table; every text is cut to
// its limit while it is copied.
struct _lua_meta_t {
    char description[LUA_DESCRIPTION_MAX + 1];
    char names[COMMANDS_PARAMS_MAX][LUA_PARAM_NAME_MAX + 1];
    char descriptions[COMMANDS_PARAMS_MAX][LUA_PARAM_DESCRIPTION_MAX + 1];
    char defaults[COMMANDS_PARAMS_MAX][LUA_DEFAULT_MAX + 1];
    char choices[COMMANDS_PARAMS_MAX][LUA_CHOICES_MAX][LUA_CHOICE_MAX + 1];
    const char *choice_lists[COMMANDS_PARAMS_MAX][LUA_CHOICES_MAX + 1];
    command_param_t params[COMMANDS_PARAMS_MAX];
    command_meta_t meta;
};

// Copies the string field of the table at index; false when it is not a string.
static bool _lua_field_string(lua_State *L, int index, const char *field, char *out, size_t size) {
    lua_getfield(L, index, field);
    bool ok = lua_type(L, -1) == LUA_TSTRING;
    if (ok) string_copy(out, lua_tostring(L, -1), size);
    lua_pop(L, 1);
    return ok;
}

static bool _lua_field_truthy(lua_State *L, int index, const char *field) {
    lua_getfield(L, index, field);
    bool truthy = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return truthy;
}

// Fills parameter i from the table at index. The block comes uninitialised from Lua, so the
// parameter is cleared first and a pointer is set only when its text has been copied. Missing
// fields stay NULL, except that a missing name becomes arg.
static void _lua_param_read(lua_State *L, int index, _lua_meta_t *m, size_t i) {
    command_param_t *p = &m->params[i];
    memset(p, 0, sizeof *p);
    if (!_lua_field_string(L, index, "name", m->names[i], sizeof m->names[i]))
        string_copy(m->names[i], "arg", sizeof m->names[i]);
    p->name = m->names[i];
    if (_lua_field_string(L, index, "description", m->descriptions[i], sizeof m->descriptions[i]))
        p->description = m->descriptions[i];
    lua_getfield(L, index, "default");
    int t = lua_type(L, -1);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        // lua_tostring turns a number into a string in its own stack slot, so the conversion works
        // on a duplicate. A default of 5 is kept as the text 5.
        lua_pushvalue(L, -1);
        string_copy(m->defaults[i], lua_tostring(L, -1), sizeof m->defaults[i]);
        lua_pop(L, 1);
        p->default_value = m->defaults[i];
    } else if (t == LUA_TBOOLEAN) {
        string_copy(m->defaults[i], lua_toboolean(L, -1) ? "true" : "false", sizeof m->defaults[i]);
        p->default_value = m->defaults[i];
    }
    lua_pop(L, 1);
    p->required = _lua_field_truthy(L, index, "required") ? 1 : 0;
    char type[16] = "";
    p->type = COMMAND_PARAM_STRING;
    // An unknown or missing type leaves the parameter a string. The buffer holds 15 characters and
    // the longest known name has 6, so a name that was cut cannot match by accident.
    if (_lua_field_string(L, index, "type", type, sizeof type))
        for (uint32_t k = 0; k < sizeof _lua_type_names / sizeof *_lua_type_names; k++)
            if (strcmp(type, _lua_type_names[k]) == 0) p->type = k;
    lua_getfield(L, index, "choices");
    if (lua_istable(L, -1)) {
        int list = lua_gettop(L);
        size_t n = 0;
        int len = (int)lua_objlen(L, list);
        for (int k = 1; k <= len && n < LUA_CHOICES_MAX; k++) {
            lua_rawgeti(L, list, k);
            // Entries that are not strings are skipped without leaving a gap: the list "a", 5, "b"
            // is kept as "a", "b". If nothing is kept, choices stays NULL.
            if (lua_type(L, -1) == LUA_TSTRING) {
                string_copy(m->choices[i][n], lua_tostring(L, -1), sizeof m->choices[i][n]);
                m->choice_lists[i][n] = m->choices[i][n];
                n++;
            }
            lua_pop(L, 1);
        }
        m->choice_lists[i][n] = NULL;
        if (n > 0) p->choices = m->choice_lists[i];
    }
    lua_pop(L, 1);
}

// Reads the optional metadata table. Without one the result has no description, no parameters and
// op_only off.
static void _lua_meta_read(lua_State *L, int index, _lua_meta_t *m) {
    memset(&m->meta, 0, sizeof m->meta);
    m->meta.params = m->params;
    if (!lua_istable(L, index)) return;
    if (_lua_field_string(L, index, "description", m->description, sizeof m->description))
        m->meta.description = m->description;
    m->meta.op_only = _lua_field_truthy(L, index, "op_only") ? 1 : 0;
    lua_getfield(L, index, "params");
    if (lua_istable(L, -1)) {
        int params = lua_gettop(L);
        for (int k = 1; k <= COMMANDS_PARAMS_MAX; k++) {
            lua_rawgeti(L, params, k);
            // param_count is both the next free slot and the running count, so an entry that is
            // not a table is passed over and later ones move up: with false in second place, the
            // third entry lands in slot 1.
            if (lua_istable(L, -1)) _lua_param_read(L, lua_gettop(L), m, (size_t)m->meta.param_count++);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

static int _lua_register(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    console_session_t *s = console_session_current(L);
    if (!s) return luaL_error(L, "Commands.register needs a console session");
    // Lua owns the block, so an error raised while the table is read does not leak it. The
    // function reference is taken only after that reading, since nothing would release it after
    // such an error.
    _lua_meta_t *m = (_lua_meta_t *)lua_newuserdata(L, sizeof(_lua_meta_t));
    _lua_meta_read(L, 3, m);
    lua_pushvalue(L, 2);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    bool ok = commands_register_lua(name, s, ref, &m->meta);
    // When the command is refused the reference still belongs to this function; after success the
    // registry releases it.
    if (!ok) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

// ---- unregister, list, get ----

static int _lua_unregister(lua_State *L) {
    lua_pushboolean(L, commands_unregister(luaL_checkstring(L, 1)) ? 1 : 0);
    return 1;
}

// Runs under the registry's lock, so it copies the name and leaves the Lua state alone: a Lua
// error here would jump out with the lock held.
static void _lua_list_collect(const command_view_t *view, void *user) {
    ((std::vector<std::string> *)user)->push_back(view->name);
}

static int _lua_list(lua_State *L) {
    std::vector<std::string> names;
    commands_iterate(_lua_list_collect, &names);
    lua_createtable(L, (int)names.size(), 0);
    for (size_t i = 0; i < names.size(); i++) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

struct _lua_meta_copy_t {
    char name[COMMANDS_NAME_MAX + 1];
    _lua_meta_t m;
};

// Makes a self-contained copy: the pointers in the result lead to buffers of the same block, so it
// stays usable after the lock is released, even if the command is then unregistered. Missing
// parameter names and descriptions become empty text, which _lua_get can push unchecked; a missing
// default or choice list stays NULL and is left out of the Lua table. Texts and lists longer than
// the block allows are cut.
static void _lua_meta_copy(const char *name, const command_meta_t *meta, void *user) {
    _lua_meta_copy_t *c = (_lua_meta_copy_t *)user;
    _lua_meta_t *m = &c->m;
    string_copy(c->name, name, sizeof c->name);
    memset(&m->meta, 0, sizeof m->meta);
    m->meta.params = m->params;
    m->meta.op_only = meta->op_only;
    if (meta->description) {
        string_copy(m->description, meta->description, sizeof m->description);
        m->meta.description = m->description;
    }
    uint64_t count = meta->params ? meta->param_count : 0;
    if (count > COMMANDS_PARAMS_MAX) count = COMMANDS_PARAMS_MAX;
    m->meta.param_count = count;
    for (uint64_t i = 0; i < count; i++) {
        const command_param_t *src = &meta->params[i];
        command_param_t *p = &m->params[i];
        memset(p, 0, sizeof *p);
        p->type = src->type;
        p->required = src->required;
        string_copy(m->names[i], src->name ? src->name : "", sizeof m->names[i]);
        p->name = m->names[i];
        string_copy(m->descriptions[i], src->description ? src->description : "", sizeof m->descriptions[i]);
        p->description = m->descriptions[i];
        if (src->default_value) {
            string_copy(m->defaults[i], src->default_value, sizeof m->defaults[i]);
            p->default_value = m->defaults[i];
        }
        if (src->choices) {
            size_t n = 0;
            for (; src->choices[n] && n < LUA_CHOICES_MAX; n++) {
                string_copy(m->choices[i][n], src->choices[n], sizeof m->choices[i][n]);
                m->choice_lists[i][n] = m->choices[i][n];
            }
            m->choice_lists[i][n] = NULL;
            p->choices = m->choice_lists[i];
        }
    }
}

static int _lua_get(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    // Allocated before the visit, because a failed allocation raises a Lua error, and that must
    // not happen while the lock is held.
    _lua_meta_copy_t *c = (_lua_meta_copy_t *)lua_newuserdata(L, sizeof(_lua_meta_copy_t));
    // Copied under the registry's lock; the Lua table is built outside it.
    if (!commands_meta_visit(name, _lua_meta_copy, c)) {
        lua_pushnil(L);
        return 1;
    }
    const command_meta_t *meta = &c->m.meta;
    lua_createtable(L, 0, 4);
    lua_pushstring(L, c->name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, meta->description ? meta->description : "");
    lua_setfield(L, -2, "description");
    lua_pushboolean(L, meta->op_only ? 1 : 0);
    lua_setfield(L, -2, "op_only");
    lua_createtable(L, (int)meta->param_count, 0);
    for (uint64_t i = 0; i < meta->param_count; i++) {
        const command_param_t *p = &meta->params[i];
        lua_createtable(L, 0, 6);
        lua_pushstring(L, p->name);
        lua_setfield(L, -2, "name");
        lua_pushstring(L, p->description);
        lua_setfield(L, -2, "description");
        lua_pushstring(L, p->type <= COMMAND_PARAM_TEXT ? _lua_type_names[p->type] : "string");
        lua_setfield(L, -2, "type");
        lua_pushboolean(L, p->required ? 1 : 0);
        lua_setfield(L, -2, "required");
        if (p->default_value) {
            lua_pushstring(L, p->default_value);
            lua_setfield(L, -2, "default");
        }
        if (p->choices) {
            lua_newtable(L);
            for (int k = 0; p->choices[k]; k++) {
                lua_pushstring(L, p->choices[k]);
                lua_rawseti(L, -2, k + 1);
            }
            lua_setfield(L, -2, "choices");
        }
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "params");
    return 1;
}

// ---- Commands.execute ----

// The caller's session is named by id, not pointer: a Lua command may reply
// after that session has gone.
static void _lua_execute_reply(const command_context_t *context, command_status_t status, const char *text) {
    uint32_t id;
    memcpy(&id, context->caller_data, sizeof id);
    console_sessions_output(id, status == COMMAND_STATUS_ERROR ? CONSOLE_STATUS_ERROR : CONSOLE_STATUS_NORMAL,
                            text ? text : "");
}

static int _lua_execute(lua_State *L) {
    console_session_t *s = console_session_current(L);
    if (!s) return luaL_error(L, "Commands.execute needs a console session");
    const char *line = luaL_checkstring(L, 1);
    if (line[0] == '/') line++;
    command_context_t context;
    // Clearing the context leaves player empty, which marks a local caller, and done NULL.
    memset(&context, 0, sizeof context);
    context.reply = _lua_execute_reply;
    context.source = "script";
    context.session = s;
    uint32_t id = console_session_id_get(s);
    memcpy(context.caller_data, &id, sizeof id);
    // False means that nothing ran the line. A parse error or a refusal has been answered through
    // the reply and still gives true, so the Lua result does not tell whether the command
    // succeeded.
    bool ran = commands_execute(line, &context);
    if (!ran) console_session_output(s, CONSOLE_STATUS_ERROR, "Unknown command.");
    lua_pushboolean(L, ran ? 1 : 0);
    return 1;
}

bool _commands_lua_bindings_register(void) {
    static const struct {
        const char *name;
        lua_CFunction function;
        const char *help;
    } functions[] = {
        {"register", _lua_register,
         "Commands.register(name, callback, meta): Register a slash command. meta = { description, op_only, params = "
         "{ { name, type, required, description, default, choices } } }"},
        {"unregister", _lua_unregister, "Commands.unregister(name): Remove a slash command"},
        {"list", _lua_list, "Commands.list(): Every registered slash command name"},
        {"get", _lua_get, "Commands.get(name): A slash command's metadata, or nil"},
        {"execute", _lua_execute, "Commands.execute(line): Run a slash command line (the leading slash is optional)"},
    };
    for (const auto &f : functions)
        if (!console_command_register("Commands", f.name, f.function, NULL, f.help)) return false;
    return true;
}

// ---- command scripts ----

// Guards the remembered session and variant against the asset listener.
static thread_mutex_t g_scripts_lock = PTHREAD_MUTEX_INITIALIZER;
// 0 until a load names a session, and again after shutdown; the asset listener does nothing while
// it is 0.
static uint32_t g_scripts_session;
static char g_scripts_variant[SCRIPTS_VARIANT_MAX + 1];
static uint64_t g_scripts_listener;
// Set by the first load, so that only later ones drop the previous commands.
static bool g_scripts_loaded;
static char g_scripts_foreign[128];

// The queued job: a 128-byte key, then the script text and its NUL.
static void _scripts_run(lua_State *L, void *data, uint64_t size) {
    // The smallest job is 129 bytes: the key field and the NUL. A 10-byte script makes a job of
    // 139 bytes, from which len comes back as 10.
    if (!data || size < SCRIPTS_KEY_FIELD + 1) return;
    char *key = (char *)data;
    key[SCRIPTS_KEY_FIELD - 1] = '\0';
    const char *text = key + SCRIPTS_KEY_FIELD;
    size_t len = (size_t)(size - SCRIPTS_KEY_FIELD - 1);
    // Commands registered from here on are marked as script commands, so the next load can drop
    // them. The mark must be cleared on both outcomes, or commands registered later on this thread
    // would be dropped as well; lua_pcall catches the script's errors, so the reset below is
    // reached.
    commands_script_key_set(key);
    // Mode t accepts source text only, so a restricted session refuses precompiled chunks.
    const char *mode = console_session_is_restricted(console_session_current(L)) ? "t" : "bt";
    if (luaL_loadbufferx(L, text, len, key, mode) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        const char *message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(unknown error)";
        logger_log(LOG_ERROR, COMMANDS_LUA_TAG, "%s: %s", key, message);
        lua_pop(L, 1);
    }
    commands_script_key_set(NULL);
}

// The caller holds g_scripts_lock. With an empty prefix or a NULL source, nothing counts as
// foreign.
static bool _scripts_foreign_locked(const char *source) {
    size_t prefix = strlen(g_scripts_foreign);
    return prefix > 0 && source && strncmp(source, g_scripts_foreign, prefix) == 0;
}

struct _scripts_collect_t {
    char plain[SCRIPTS_PATH_MAX + 1];
    char variant[SCRIPTS_PATH_MAX + 1];
    std::vector<std::string> keys;
    std::vector<std::string> foreign;
};

// Sorts matching text assets into keys to run and foreign keys to report. The part after the first
// colon must equal one of the two paths exactly: with variant x, ns:scripts/commands and
// ns:scripts/commands_x match, ns:scripts/commands_y does not.
static void _scripts_collect(const assets_entry_view_t *view, void *user) {
    _scripts_collect_t *c = (_scripts_collect_t *)user;
    if (view->type != ASSETS_TYPE_TEXT || !view->key) return;
    const char *colon = strchr(view->key, ':');
    if (!colon) return;
    if (strcmp(colon + 1, c->plain) != 0 && strcmp(colon + 1, c->variant) != 0) return;
    if (_scripts_foreign_locked(view->source))
        c->foreign.push_back(view->key);
    else
        c->keys.push_back(view->key);
}

static void _scripts_on_assets(event_t *event, void *user);

static void _scripts_load_locked(void) {
    // Dropping comes before queuing: the drop takes every script command, so done later it could
    // remove ones that the new scripts had already registered on the worker.
    if (g_scripts_loaded) {
        size_t dropped = commands_script_commands_drop();
        if (dropped > 0)
            logger_log(LOG_DEBUG, COMMANDS_LUA_TAG, "Dropped %zu command(s) from a previous script load", dropped);
    }
    // Set up by the first load and kept for later ones. If the event type cannot be registered the
    // id stays 0, and the next load tries again.
    if (!g_scripts_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        if (type != EVENTS_TYPE_INVALID) g_scripts_listener = events_listen(type, _scripts_on_assets, NULL);
    }
    _scripts_collect_t c;
    string_copy(c.plain, "scripts/commands", sizeof c.plain);
    // Fits its 64 bytes: 16 characters of path, an underscore and at most 15 of variant make 32.
    core_snprintf(c.variant, sizeof c.variant, "%s_%s", c.plain, g_scripts_variant);
    assets_iterate(_scripts_collect, &c);
    for (const std::string &key : c.foreign)
        logger_log(LOG_WARN, COMMANDS_LUA_TAG, "Command script '%s' came from a server, not run", key.c_str());
    size_t queued = 0;
    for (const std::string &key : c.keys) {
        uint64_t size = 0;
        char *text = (char *)assets_entry_content_copy_alloc(key.c_str(), ASSETS_TYPE_TEXT, &size);
        // A NULL copy alone does not skip the key; assets_text_get must find nothing either.
        // Otherwise the job is still queued, with no text copied in.
        if (!text && !assets_text_get(key.c_str())) continue;
        size_t job_size = SCRIPTS_KEY_FIELD + (size_t)size + 1;
        // Zeroed memory supplies the NUL after the text.
        char *job = (char *)mem_calloc_q(1, job_size);
        if (job) {
            string_copy(job, key.c_str(), SCRIPTS_KEY_FIELD);
            if (text) memcpy(job + SCRIPTS_KEY_FIELD, text, (size_t)size);
            if (console_sessions_call(g_scripts_session, _scripts_run, job, job_size)) queued++;
        }
        mem_free(job);
        mem_free(text);
    }
    g_scripts_loaded = true;
    if (queued > 0) logger_log(LOG_INFO, COMMANDS_LUA_TAG, "Queued %zu command script(s)", queued);
}

static void _scripts_on_assets(event_t *event, void *user) {
    (void)event;
    (void)user;
    if (!commands_get()) return;
    thread_mutex_lock(&g_scripts_lock);
    if (g_scripts_session) _scripts_load_locked();
    thread_mutex_unlock(&g_scripts_lock);
}

// A later call replaces the remembered session and variant, and reloads after asset loads then use
// the new ones.
void commands_scripts_load(console_session_t *session, const char *variant) {
    if (!commands_get() || !session || !variant) return;
    thread_mutex_lock(&g_scripts_lock);
    // Remembered by id: the listener must not reach a session that has ended.
    g_scripts_session = console_session_id_get(session);
    string_copy(g_scripts_variant, variant, sizeof g_scripts_variant);
    _scripts_load_locked();
    thread_mutex_unlock(&g_scripts_lock);
}

// Takes effect at the next load; scripts already queued or run are not touched. NULL clears the
// prefix.
void commands_scripts_foreign_prefix_set(const char *prefix) {
    thread_mutex_lock(&g_scripts_lock);
    string_copy(g_scripts_foreign, prefix ? prefix : "", sizeof g_scripts_foreign);
    thread_mutex_unlock(&g_scripts_lock);
}

bool commands_scripts_source_foreign(const char *source) {
    thread_mutex_lock(&g_scripts_lock);
    bool foreign = _scripts_foreign_locked(source);
    thread_mutex_unlock(&g_scripts_lock);
    return foreign;
}

void commands_scripts_shutdown(void) {
    thread_mutex_lock(&g_scripts_lock);
    uint64_t listener = g_scripts_listener;
    g_scripts_listener = 0;
    g_scripts_session = 0;
    g_scripts_variant[0] = '\0';
    g_scripts_loaded = false;
    thread_mutex_unlock(&g_scripts_lock);
    // Done after releasing the lock: the listener takes the same lock, so waiting for it in
    // events_flush while holding it could deadlock. The session was cleared first, so a run that
    // gets the lock late loads nothing.
    if (listener) {
        events_unlisten(listener);
        // A listener run already under way must end before the registry goes.
        events_flush();
    }
}
