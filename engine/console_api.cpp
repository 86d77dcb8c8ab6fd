// Console Lua API: the default console functions of every session -- listing,
// printing, running scripts here or in a throwaway session, pausing, a clock,
// reload requests -- and the Logger, Events and Config tables.
#include "engine/console_api.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/logger.h"
#include "engine/lua_stubs.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#define API_TAG "Console"
#define API_EVENTS_KEY "maplorn.events"
#define API_HELP_LINE 256
#define API_PRINT_LINE 512
// Depth at which print stops opening nested tables. It also ends the recursion for a table that
// contains itself, since no visited set is kept.
#define API_PRINT_DEPTH 8
#define API_SCRIPT_NAME_MAX 256
// Longest single sleep inside wait(), and so roughly how long a stopping session can go unnoticed
// by a sleeping script.
#define API_WAIT_SLICE_MS 50

// The position in this array is the numeric level handed to and read from the logger, so the order
// has to match the logger's level values. The literal 5 in the code below is this array's length.
static const char *const _api_level_names[] = {"debug", "info", "warn", "error", "fatal"};

// ---- help ----

struct _api_lines_t {
    // Heap block of fixed-width rows, grown by _api_help_collect and freed by _api_help. A row is
    // cut to API_HELP_LINE - 1 characters.
    char (*lines)[API_HELP_LINE];
    size_t count;
    size_t capacity;
};

// Formats the view into a row of its own at once, because the view's pointers are valid only
// during the callback. Capacity goes 0, 64, 128 and so on. If growing fails, the existing rows and
// capacity stay as they were and this one command is left out of the listing.
static void _api_help_collect(const console_function_view_t *view, void *user) {
    _api_lines_t *out = (_api_lines_t *)user;
    if (out->count == out->capacity) {
        size_t capacity = out->capacity ? out->capacity * 2 : 64;
        void *grown = mem_realloc_q(out->lines, capacity * API_HELP_LINE);
        if (!grown) return;
        out->lines = (char (*)[API_HELP_LINE])grown;
        out->capacity = capacity;
    }
    core_snprintf(out->lines[out->count++], API_HELP_LINE, "  %-24s %s", view->full_name, view->help ? view->help : "");
}

static int _api_help(lua_State *L) {
    console_session_t *s = console_session_current(L);
    if (!s) return 0;
    _api_lines_t lines = {NULL, 0, 0};
    // Published after the walk: the registry's lock is held during it.
    console_iterate(_api_help_collect, &lines);
    console_session_output(s, CONSOLE_STATUS_NORMAL, "Available commands:");
    for (size_t i = 0; i < lines.count; i++) console_session_output(s, CONSOLE_STATUS_NORMAL, lines.lines[i]);
    mem_free(lines.lines);
    return 0;
}

// ---- reload, wait, now ----

static bool _api_request(const char *name) {
    // Registering is how a name is turned into its event type here, so the request works whether
    // or not the name was registered earlier. The event carries no payload.
    uint32_t type = events_type_register(name);
    return type != EVENTS_TYPE_INVALID && events_dispatch(type, NULL, 0);
}

// Both requests are made before either result is looked at, so a failed config request does not
// hold back the assets one. The returned text reports that the events were accepted, not that the
// reloading has finished.
static int _api_reload(lua_State *L) {
    bool config_ok = _api_request("config:reload_requested");
    bool assets_ok = _api_request("assets:reload_requested");
    lua_pushstring(L, config_ok && assets_ok ? "Reload requested" : "Reload failed: the event bus is not available");
    return 1;
}

// Sleeps in short slices and checks between them whether the session is still running. wait(0.12)
// becomes 120 ms, slept as 50, 50 and 20. Fractions of a millisecond are dropped, so wait(0.0005)
// does not sleep at all.
static int _api_wait(lua_State *L) {
    double seconds = luaL_checknumber(L, 1);
    console_session_t *s = console_session_current(L);
    if (!s) return 0;
    if (console_session_is_inline(s))
        return luaL_error(L, "wait() cannot run in the inline '%s' session \xe2\x80\x94 use runAsync()",
                          console_session_name_get(s));
    // Written as a negated comparison so that NaN returns here too, along with zero and negative
    // values; it must not reach the integer conversion below.
    if (!(seconds > 0)) return 0;
    double ms = seconds * 1000.0;
    // 1.8e19 lies just under 2^64 (about 1.845e19). Larger values, infinity included, become
    // UINT64_MAX, because converting a double that does not fit in the integer type is undefined.
    uint64_t remaining = ms >= 1.8e19 ? UINT64_MAX : (uint64_t)ms;
    while (remaining > 0 && console_session_is_running(s)) {
        uint32_t slice = remaining < API_WAIT_SLICE_MS ? (uint32_t)remaining : API_WAIT_SLICE_MS;
        thread_sleep_ms(slice);
        remaining -= slice;
    }
    // A wait cut short by shut-down ends the script here, so nothing after
    // the wait runs before the stop hook would have caught it.
    if (!console_session_is_running(s))
        return luaL_error(L, "the console session is shutting down");
    return 0;
}

static int _api_now(lua_State *L) {
    // Microseconds to seconds, keeping the fraction. Only the difference between two calls means
    // anything.
    lua_pushnumber(L, (lua_Number)time_monotonic_us_get() / 1000000.0);
    return 1;
}

// ---- print ----

static void _api_value_format(lua_State *L, int index, char *out, size_t size) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        core_snprintf(out, size, "nil");
        break;
    case LUA_TBOOLEAN:
        core_snprintf(out, size, "%s", lua_toboolean(L, index) ? "true" : "false");
        break;
    case LUA_TNUMBER:
        core_snprintf(out, size, "%.14g", (double)lua_tonumber(L, index));
        break;
    case LUA_TSTRING:
        core_snprintf(out, size, "\"%s\"", lua_tostring(L, index));
        break;
    default:
        core_snprintf(out, size, "<%s>", luaL_typename(L, index));
        break;
    }
}

// Prints the fields of the table at index, indented for depth.
static void _api_table_print(console_session_t *s, lua_State *L, int index, int depth) {
    if (!lua_checkstack(L, 4)) return;
    int indent = depth * 2;
    char line[API_PRINT_LINE];
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        char key[128];
        // String keys print bare, other keys in brackets: t.a shows as a = 1, t[1] as [1] = 1. The
        // type is tested first so that a number key is never passed to lua_tostring.
        if (lua_type(L, -2) == LUA_TSTRING) {
            string_copy(key, lua_tostring(L, -2), sizeof key);
        } else {
            char formatted[64];
            _api_value_format(L, -2, formatted, sizeof formatted);
            core_snprintf(key, sizeof key, "[%s]", formatted);
        }
        if (!lua_istable(L, -1)) {
            char value[256];
            _api_value_format(L, -1, value, sizeof value);
            core_snprintf(line, sizeof line, "%*s%s = %s", indent, "", key, value);
            console_session_output(s, CONSOLE_STATUS_NORMAL, line);
        } else if (depth >= API_PRINT_DEPTH) {
            core_snprintf(line, sizeof line, "%*s%s = { ... }", indent, "", key);
            console_session_output(s, CONSOLE_STATUS_NORMAL, line);
        } else {
            core_snprintf(line, sizeof line, "%*s%s = {", indent, "", key);
            console_session_output(s, CONSOLE_STATUS_NORMAL, line);
            // lua_gettop turns the value on top into an absolute index for the nested call. That
            // call leaves the stack balanced, so the value is on top again for the pop below.
            _api_table_print(s, L, lua_gettop(L), depth + 1);
            core_snprintf(line, sizeof line, "%*s}", indent, "");
            console_session_output(s, CONSOLE_STATUS_NORMAL, line);
        }
        // Removes the value and leaves the key, which the next lua_next call needs to find its
        // place.
        lua_pop(L, 1);
    }
}

// Splits the arguments into runs at each table. print("a", 1, {}, 2) hands "a" and 1 to the output
// together, then prints the table between braces, then outputs 2 by itself. With no arguments
// nothing is written.
static int _api_print(lua_State *L) {
    console_session_t *s = console_session_current(L);
    if (!s) return 0;
    int n = lua_gettop(L);
    int i = 1;
    while (i <= n) {
        if (lua_istable(L, i)) {
            console_session_output(s, CONSOLE_STATUS_NORMAL, "{");
            _api_table_print(s, L, i, 1);
            console_session_output(s, CONSOLE_STATUS_NORMAL, "}");
            i++;
            continue;
        }
        int j = i;
        while (j <= n && !lua_istable(L, j)) j++;
        // The current argument is not a table here, so j is at least i + 1: the run is never empty
        // and the outer loop always advances.
        console_session_output_values(s, L, i, j - i, CONSOLE_STATUS_NORMAL);
        i = j;
    }
    return 0;
}

// ---- run, runAsync ----

static void _api_dots_to_slashes(char *text) {
    for (; *text; text++)
        if (*text == '.') *text = '/';
}

// Loads a script by name and calls it with the remaining arguments, returning whatever it returns.
// A plain name is a file: "ai.patrol" reads scripts/ai/patrol.lua. A name with a colon is a text
// asset: "base:ai.patrol" reads base:scripts/ai/patrol, with no extension added. An error in the
// script passes through to the caller, as the call is not protected.
static int _api_run(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    size_t name_len = strlen(name);
    // A name never climbs out of the scripts folder, whatever sent it.
    if (strstr(name, "..")) return luaL_error(L, "script name '%s' must not hold '..'", name);
    const char *colon = strchr(name, ':');
    char where[API_SCRIPT_NAME_MAX];
    // Length of the final path without its NUL. For "base:init" it is 9 + 9 - 1 = 17, the length
    // of "base:scripts/init"; the 1 is the colon, counted in both parts. Refusing 256 and above
    // leaves room for the NUL, so neither the path nor the copy in rest is cut short.
    size_t needed = colon ? name_len + strlen(":scripts/") - 1 : strlen("scripts/") + name_len + strlen(".lua");
    if (needed >= API_SCRIPT_NAME_MAX) return luaL_error(L, "script name '%s' is too long", name);
    char *text = NULL;
    size_t size = 0;
    if (colon) {
        char rest[API_SCRIPT_NAME_MAX];
        string_copy(rest, colon + 1, sizeof rest);
        _api_dots_to_slashes(rest);
        core_snprintf(where, sizeof where, "%.*s:scripts/%s", (int)(colon - name), name, rest);
        uint64_t copied = 0;
        // A copy: the store may replace the entry while the script compiles.
        text = (char *)assets_entry_content_copy_alloc(where, ASSETS_TYPE_TEXT, &copied);
        size = (size_t)copied;
        // No copy came back, yet the store has a text under this name: it is run as an empty
        // script, which does nothing, instead of being reported as not found.
        if (!text && assets_text_get(where)) {
            text = string_duplicate_alloc("");
            size = 0;
        }
    } else {
        char rest[API_SCRIPT_NAME_MAX];
        string_copy(rest, name, sizeof rest);
        _api_dots_to_slashes(rest);
        core_snprintf(where, sizeof where, "scripts/%s.lua", rest);
        text = file_read_alloc(where, &size);
    }
    if (!text) return luaL_error(L, "script '%s' not found", where);
    // Restricted sessions never reach the bytecode loader.
    const char *mode = console_session_is_restricted(console_session_current(L)) ? "t" : "bt";
    int rc = luaL_loadbufferx(L, text, size, where, mode);
    // The source is freed before the result is checked, because lua_error does not return. On
    // failure the message is already on the Lua stack and does not depend on the buffer.
    mem_free(text);
    if (rc != 0) return lua_error(L);
    // Moves the compiled chunk below the forwarded arguments, as lua_call expects. For run("a", 1,
    // 2) the stack becomes name, chunk, 1, 2, so the argument count is 4 - 2 = 2.
    lua_insert(L, 2);
    int before = 1;
    lua_call(L, lua_gettop(L) - 2, LUA_MULTRET);
    // The call replaces the chunk and its arguments with the results, leaving just the name
    // beneath them; everything above that one slot is returned.
    return lua_gettop(L) - before;
}

// Appends the text as a Lua string literal that reads back as the same bytes, so an argument
// cannot end its own quotes and become code. The length is explicit, so embedded NULs survive.
static void _api_quote_add(luaL_Buffer *b, const char *text, size_t length) {
    luaL_addchar(b, '"');
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            luaL_addchar(b, '\\');
            luaL_addchar(b, (char)c);
        } else if (c < 32 || c > 126) {
            char escaped[8];
            // Always three digits, since Lua reads up to three after the backslash. A newline
            // followed by the character 5 becomes \0105, which reads as \010 and then 5; a shorter
            // \105 would be the letter i.
            core_snprintf(escaped, sizeof escaped, "\\%03u", (unsigned)c);
            luaL_addlstring(b, escaped, 4);
        } else {
            luaL_addchar(b, (char)c);
        }
    }
    luaL_addchar(b, '"');
}

// Builds a line of Lua that calls run and gives it to a new one-shot session, since values cannot
// be passed directly between separate Lua states. runAsync("job", 5, true, "x") produces
// run("job", 5, true, "x"). The caller gets the session id back without waiting for the script.
static int _api_run_async(lua_State *L) {
    size_t name_len = 0;
    const char *name = luaL_checklstring(L, 1, &name_len);
    int n = lua_gettop(L);
    // All arguments are checked before the buffer is started. A nil in the middle is refused as
    // well. The number in the message counts from the first argument after the name, hence i - 1.
    for (int i = 2; i <= n; i++) {
        int t = lua_type(L, i);
        if (t != LUA_TSTRING && t != LUA_TNUMBER && t != LUA_TBOOLEAN)
            return luaL_error(L, "runAsync: argument %d is a %s; only strings, numbers and booleans can be forwarded",
                              i - 1, luaL_typename(L, i));
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addstring(&b, "run(");
    _api_quote_add(&b, name, name_len);
    for (int i = 2; i <= n; i++) {
        luaL_addstring(&b, ", ");
        int t = lua_type(L, i);
        if (t == LUA_TSTRING) {
            size_t len = 0;
            const char *text = lua_tolstring(L, i, &len);
            _api_quote_add(&b, text, len);
        } else if (t == LUA_TBOOLEAN) {
            luaL_addstring(&b, lua_toboolean(L, i) ? "true" : "false");
        } else {
            // Converts a copy, because lua_tostring would turn the caller's own argument into a
            // string in place. luaL_addvalue then pops the copy, which keeps the stack as the
            // buffer needs it.
            lua_pushvalue(L, i);
            lua_tostring(L, -1);
            luaL_addvalue(&b);
        }
    }
    luaL_addchar(&b, ')');
    luaL_pushresult(&b);
    // The string stays on the Lua stack, which keeps this pointer valid while the session is being
    // created.
    const char *line = lua_tostring(L, -1);

    char session_name[CONSOLE_SESSION_NAME_MAX + 1];
    core_snprintf(session_name, sizeof session_name, "async:%s", name);
    // A restricted caller must not reach a full session through it.
    console_session_t *caller = console_session_current(L);
    uint32_t flags = console_session_is_restricted(caller) ? CONSOLE_SESSION_RESTRICTED : 0;
    // Nor a limited one get out of its limits.
    console_session_limits_t limits{};
    bool limited = console_session_limits_get(caller, &limits);
    // Another session's runAsync reaps finished one-shots: keep it from
    // destroying this one before its id is read.
    static std::mutex reap_mutex;
    // Zero stands for failure. The id is kept outside the locked block so that luaL_error, which
    // does not return, is raised after the mutex has been released.
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(reap_mutex);
        console_session_reap();
        console_session_t *s =
            console_session_oneshot_create_limited(session_name, line, flags, limited ? &limits : NULL);
        if (s) id = console_session_id_get(s);
    }
    if (!id) return luaL_error(L, "runAsync: could not start a session for '%s'", name);
    lua_pushinteger(L, (lua_Integer)id);
    return 1;
}

// ---- Logger ----

static bool _api_level_parse(const char *name, uint32_t *level) {
    for (uint32_t i = 0; i < 5; i++) {
        if (strcmp(name, _api_level_names[i]) == 0) {
            *level = i;
            return true;
        }
    }
    return false;
}

static int _api_level_error(lua_State *L) {
    return luaL_error(L, "unknown log level (debug, info, warn, error, fatal)");
}

// The number of arguments decides the form: with two or more the first is the level, with one it
// is the message. Logger.log("warn") therefore logs the text "warn" at info level.
static int _api_logger_log(lua_State *L) {
    uint32_t level = LOG_INFO;
    const char *message;
    if (lua_gettop(L) >= 2) {
        const char *name = luaL_checkstring(L, 1);
        message = luaL_checkstring(L, 2);
        if (!_api_level_parse(name, &level)) return _api_level_error(L);
    } else {
        message = luaL_checkstring(L, 1);
    }
    // The message goes in as an argument, not as the format, so percent signs in script text are
    // printed as they are.
    logger_log(level, API_TAG, "%s", message);
    return 0;
}

// Never returns NULL to its callers: luaL_error leaves the function, so they use the result
// without a check.
static logger_api_t *_api_logger(lua_State *L) {
    logger_api_t *api = logger_get();
    if (!api) luaL_error(L, "the logger is not available");
    return api;
}

static int _api_logger_level(lua_State *L) {
    logger_api_t *api = _api_logger(L);
    uint32_t level = api->get_level();
    // A level outside the array is reported as "fatal" rather than read past its end.
    lua_pushstring(L, _api_level_names[level < 5 ? level : 4]);
    return 1;
}

static int _api_logger_set_level(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    logger_api_t *api = _api_logger(L);
    uint32_t level;
    if (!_api_level_parse(name, &level)) return _api_level_error(L);
    api->set_level(level);
    return 0;
}

static int _api_logger_is_verbose(lua_State *L) {
    logger_api_t *api = _api_logger(L);
    lua_pushboolean(L, api->is_verbose() ? 1 : 0);
    return 1;
}

static int _api_logger_set_verbose(lua_State *L) {
    // Demands a real boolean, because in Lua 0 and "false" both count as true and would switch
    // verbose on.
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    logger_api_t *api = _api_logger(L);
    api->set_verbose(lua_toboolean(L, 1) != 0);
    return 0;
}

// ---- Events ----

static int _api_events_dispatch(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    size_t len = 0;
    const char *payload = NULL;
    if (lua_gettop(L) >= 2 && !lua_isnil(L, 2)) payload = luaL_checklstring(L, 2, &len);
    uint32_t type = events_type_register(name);
    if (type == EVENTS_TYPE_INVALID) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Sent with its NUL, so native listeners can read it as text.
    bool sent = payload ? events_dispatch(type, payload, (uint64_t)len + 1) : events_dispatch(type, NULL, 0);
    lua_pushboolean(L, sent ? 1 : 0);
    return 1;
}

// Both the dot and the colon form: Events.on(name, fn) and Events:on(name, fn).
static int _api_events_base(lua_State *L) {
    return lua_type(L, 1) == LUA_TSTRING ? 1 : 2;
}

// Appends the function to this state's list for the name, then subscribes the session to the
// event. The list and the outer table are created on first use. Adding the same function twice
// stores it twice. Arguments are checked first, so a bad call changes nothing.
static int _api_events_on(lua_State *L) {
    console_session_t *s = console_session_current(L);
    if (!s) return luaL_error(L, "Events:on requires a console session");
    int base = _api_events_base(L);
    const char *name = luaL_checkstring(L, base);
    luaL_checktype(L, base + 1, LUA_TFUNCTION);
    lua_pushstring(L, API_EVENTS_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushstring(L, API_EVENTS_KEY);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    int events = lua_gettop(L);
    lua_pushstring(L, name);
    lua_rawget(L, events);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushstring(L, name);
        lua_pushvalue(L, -2);
        lua_rawset(L, events);
    }
    int list = lua_gettop(L);
    lua_pushvalue(L, base + 1);
    // Appending at length + 1 relies on the list having no holes, which Events.off preserves by
    // building a new list instead of clearing slots.
    lua_rawseti(L, list, (int)lua_objlen(L, list) + 1);
    lua_pushboolean(L, console_session_subscribe(s, name) ? 1 : 0);
    return 1;
}

// Removes every occurrence of the given function, or the whole list when it is omitted or nil.
// From {f, g, f}, removing f leaves {g} and returns true. A function that is not in the list
// leaves the same callbacks in place and returns false.
static int _api_events_off(lua_State *L) {
    console_session_t *s = console_session_current(L);
    if (!s) return luaL_error(L, "Events:off requires a console session");
    int base = _api_events_base(L);
    const char *name = luaL_checkstring(L, base);
    // Must be worked out before anything is pushed: when the function was omitted, the slot base +
    // 1 is soon taken by a table pushed below. For the same reason fn is read only when all is
    // false.
    bool all = lua_gettop(L) < base + 1 || lua_isnil(L, base + 1);
    int fn = base + 1;
    lua_pushstring(L, API_EVENTS_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int events = lua_gettop(L);
    lua_pushstring(L, name);
    lua_rawget(L, events);
    if (!lua_istable(L, -1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int list = lua_gettop(L);
    int n = (int)lua_objlen(L, list);
    int removed = 0;
    int kept = 0;
    if (all) {
        removed = n;
    } else {
        lua_newtable(L);
        int fresh = lua_gettop(L);
        for (int i = 1; i <= n; i++) {
            lua_rawgeti(L, list, i);
            if (lua_rawequal(L, -1, fn)) {
                removed++;
                lua_pop(L, 1);
            } else {
                // Survivors are packed from 1 upward in their old order; lua_rawseti pops the
                // value in this branch, as lua_pop does in the other.
                lua_rawseti(L, fresh, ++kept);
            }
        }
        if (kept > 0) {
            lua_pushstring(L, name);
            lua_pushvalue(L, fresh);
            lua_rawset(L, events);
        }
    }
    // With no callback left the name is dropped from the table and the session unsubscribed. A
    // later Events.on starts again with a new list.
    if (kept == 0) {
        lua_pushstring(L, name);
        lua_pushnil(L);
        lua_rawset(L, events);
        console_session_unsubscribe(s, name);
    }
    lua_pushboolean(L, removed > 0 ? 1 : 0);
    return 1;
}

// ---- Config ----

static const char *const _api_config_type_names[] = {"int", "bool", "float", "string", "json"};

// Owned copy of one configuration entry, so the Lua tables can be built after the walk over the
// configuration has ended.
struct _api_config_entry_t {
    std::string key;
    uint32_t type;
    std::string description;
    std::string value;
    std::string group;
    std::string subgroup;
    double min;
    double max;
    double step;
};

struct _api_config_find_t {
    const char *key;
    bool found;
    uint32_t type;
};

// The walk cannot be stopped from a callback, so the found flag makes later entries pass by and
// the first match wins.
static void _api_config_find(const config_entry_view_t *entry, void *user) {
    _api_config_find_t *find = (_api_config_find_t *)user;
    if (!find->found && entry->key && strcmp(entry->key, find->key) == 0) {
        find->found = true;
        find->type = entry->type;
    }
}

// Looks up the declared type, which selects the getter or setter to use. An unknown key raises a
// Lua error, and does so after config_iterate has returned, not from inside its callback.
static uint32_t _api_config_type(lua_State *L, const char *key) {
    _api_config_find_t find = {key, false, 0};
    config_iterate(_api_config_find, &find);
    if (!find.found) luaL_error(L, "unknown config key '%s'", key);
    return find.type;
}

// Takes ownership of the text and frees it once Lua has made its own copy. NULL reads as an empty
// string.
static void _api_push_owned_text(lua_State *L, char *text) {
    lua_pushstring(L, text ? text : "");
    mem_free(text);
}

// The entry's declared type decides the Lua type of the result. A JSON entry comes back as its
// text, not as a table; a type not handled here gives nil.
static int _api_config_get(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    switch (_api_config_type(L, key)) {
    case CONFIG_TYPE_INT:
        lua_pushnumber(L, (lua_Number)config_int_get(key));
        break;
    case CONFIG_TYPE_BOOL:
        lua_pushboolean(L, config_bool_get(key) ? 1 : 0);
        break;
    case CONFIG_TYPE_FLOAT:
        lua_pushnumber(L, config_float_get(key));
        break;
    case CONFIG_TYPE_STRING:
        _api_push_owned_text(L, config_string_get(key));
        break;
    case CONFIG_TYPE_JSON:
        _api_push_owned_text(L, config_json_get(key));
        break;
    default:
        lua_pushnil(L);
        break;
    }
    return 1;
}

// Truncates toward zero; values beyond the 64-bit range saturate.
static int64_t _api_number_to_int64(double d) {
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, the first value that does not fit, hence >= and not
    // >. The lower bound, -2^63, is exact. So 1e30 gives INT64_MAX and -2.9 gives -2, with the
    // out-of-range casts, which are undefined, never reached.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

// The key is resolved before the value is checked, so an unknown key is reported first. Numbers
// for an int entry are truncated, a bool entry takes only true or false, and a JSON entry takes
// JSON text.
static int _api_config_set(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    switch (_api_config_type(L, key)) {
    case CONFIG_TYPE_INT:
        config_int_set(key, _api_number_to_int64(luaL_checknumber(L, 2)));
        break;
    case CONFIG_TYPE_BOOL:
        luaL_checktype(L, 2, LUA_TBOOLEAN);
        config_bool_set(key, lua_toboolean(L, 2) != 0);
        break;
    case CONFIG_TYPE_FLOAT:
        config_float_set(key, luaL_checknumber(L, 2));
        break;
    case CONFIG_TYPE_STRING:
        config_string_set(key, luaL_checkstring(L, 2));
        break;
    case CONFIG_TYPE_JSON:
        config_json_set(key, luaL_checkstring(L, 2));
        break;
    default:
        break;
    }
    return 0;
}

// Makes no Lua calls: one of those could raise an error and leave config_iterate halfway through.
// NULL strings become empty, because a std::string must not be built from NULL.
static void _api_config_collect(const config_entry_view_t *entry, void *user) {
    std::vector<_api_config_entry_t> *out = (std::vector<_api_config_entry_t> *)user;
    _api_config_entry_t e;
    e.key = entry->key ? entry->key : "";
    e.type = entry->type;
    e.description = entry->description ? entry->description : "";
    e.value = entry->value ? entry->value : "";
    e.group = entry->group ? entry->group : "";
    e.subgroup = entry->subgroup ? entry->subgroup : "";
    e.min = entry->min;
    e.max = entry->max;
    e.step = entry->step;
    out->push_back(std::move(e));
}

// Expects the target table on top of the stack and leaves it there; once the value is pushed the
// table is at -2.
static void _api_set_string(lua_State *L, const char *field, const std::string &value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, field);
}

// Returns an array of records in the order of the walk. The value field is a string whatever the
// entry's type, so Config.get is the way to read a typed value.
static int _api_config_list(lua_State *L) {
    if (!console_session_current(L)) return 0;
    std::vector<_api_config_entry_t> entries;
    config_iterate(_api_config_collect, &entries);
    lua_createtable(L, (int)entries.size(), 0);
    int index = 0;
    for (const _api_config_entry_t &e : entries) {
        lua_createtable(L, 0, 9);
        _api_set_string(L, "key", e.key);
        lua_pushstring(L, e.type < 5 ? _api_config_type_names[e.type] : "string");
        lua_setfield(L, -2, "type");
        _api_set_string(L, "description", e.description);
        _api_set_string(L, "value", e.value);
        _api_set_string(L, "group", e.group);
        _api_set_string(L, "subgroup", e.subgroup);
        // The limits are included only when they form a real range; with min and max both 0, the
        // two fields are absent and read as nil in Lua. A step of 0 is left out likewise.
        if (e.max > e.min) {
            lua_pushnumber(L, e.min);
            lua_setfield(L, -2, "min");
            lua_pushnumber(L, e.max);
            lua_setfield(L, -2, "max");
        }
        if (e.step > 0) {
            lua_pushnumber(L, e.step);
            lua_setfield(L, -2, "step");
        }
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

// ---- registration ----

struct _api_function_t {
    const char *table;
    const char *name;
    lua_CFunction function;
    const char *help;
};

// One row for each default function; adding a row is enough to have it registered. A NULL table
// makes it a global.
static const _api_function_t _api_functions[] = {
    {NULL, "help", _api_help, "List all registered commands"},
    {NULL, "luaMeta", lua_stubs_lua_meta,
     "luaMeta(path[, proxy]): write a LuaLS ---@meta stub of every registered command (editor completion); "
     "proxy (\"Server\") also aliases them under that table"},
    {NULL, "reload", _api_reload, "Reload the configuration and the assets"},
    {NULL, "wait", _api_wait, "wait(seconds): pause this session (for scripts)"},
    {NULL, "now", _api_now,
     "now(): seconds on a monotonic wall clock (arbitrary origin) \xe2\x80\x94 elapsed real time, unlike os.clock()"},
    {NULL, "print", _api_print,
     "print(...): write arguments to the console; a table argument is pretty-printed (nested up to 8 levels)"},
    {NULL, "run", _api_run,
     "run(name, ...): execute scripts/<name>.lua in this session, forwarding extra args to it as varargs"},
    {NULL, "runAsync", _api_run_async,
     "runAsync(name, ...): execute scripts/<name>.lua in a throwaway session of its own (never blocks the caller; "
     "returns the session id, drops the script's results)"},
    {"Logger", "log", _api_logger_log, "Logger.log([level,] message): write a log line"},
    {"Logger", "level", _api_logger_level, "Logger.level() -> string: the current log level"},
    {"Logger", "setLevel", _api_logger_set_level, "Logger.setLevel(\"debug|info|warn|error|fatal\")"},
    {"Logger", "isVerbose", _api_logger_is_verbose, "Whether logs also go to stdout"},
    {"Logger", "setVerbose", _api_logger_set_verbose, "Logger.setVerbose(bool): toggle logging to stdout"},
    {"Events", "dispatch", _api_events_dispatch, "Events.dispatch(\"namespace:name\"[, payload]): queue an event"},
    {"Events", "on", _api_events_on, "Events:on(\"namespace:name\", fn): run fn(payload, name) when the event fires"},
    {"Events", "off", _api_events_off,
     "Events:off(\"namespace:name\"[, fn]): remove fn, or all callbacks when omitted"},
    {"Config", "list", _api_config_list, "List all configuration entries"},
    {"Config", "get", _api_config_get, "Config.get(key): read a configuration value"},
    {"Config", "set", _api_config_set, "Config.set(key, value): write and persist a configuration value"},
};

// Stops at the first failure and returns false. Rows registered before that one stay registered,
// so the caller has to deal with a partial set.
bool console_api_register(void) {
    for (const _api_function_t &f : _api_functions)
        if (!console_command_register(f.table, f.name, f.function, NULL, f.help)) return false;
    return true;
}
