// Lua definition stubs: builds the LuaLS "---@meta" text from copies of the
// console registry (taken under its lock, parsed outside it) and writes it in
// one piece. Parameters and return types come from the one-line help texts.
#include "engine/lua_stubs.h"

#include <cstring>

#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/files.h"
#include "engine/platform.h"
#include "engine/str.h"

#define STUBS_FIRST_FUNCTIONS 256
#define STUBS_FIRST_BUFFER (16u * 1024u)
#define STUBS_PARAMS_MAX 16
#define STUBS_PARAM_NAME_MAX 28
#define STUBS_PARAM_FIELD 64
#define STUBS_RETURN_MAX 127

static const char *const _stubs_std_tables[] = {"bit", "coroutine", "debug", "io",     "jit",
                                                "math", "os",       "package", "string", "table"};
static const char *const _stubs_keywords[] = {"and", "break", "do",  "else", "elseif", "end",   "false", "for",
                                              "function", "goto", "if", "in",   "local",  "nil",   "not",   "or",
                                              "repeat", "return", "then", "true", "until", "while"};
static const char *const _stubs_basic_types[] = {"string", "number", "integer", "boolean", "table", "nil"};

struct _stubs_function_t {
    char *full_name;
    char *help;
};

struct _stubs_copy_t {
    _stubs_function_t *functions;
    size_t count;
    size_t capacity;
    console_type_doc_t types[CONSOLE_TYPE_DOCS_MAX];
    size_t type_count;
    bool failed;
};

// The output text; a failed growth marks it failed and later appends are ignored.
struct _stubs_text_t {
    char *data;
    size_t length;
    size_t capacity;
    bool failed;
};

static void _stubs_add_n(_stubs_text_t *t, const char *text, size_t n) {
    if (t->failed || n == 0) return;
    if (t->length + n + 1 > t->capacity) {
        size_t capacity = t->capacity ? t->capacity : STUBS_FIRST_BUFFER;
        while (capacity < t->length + n + 1) capacity *= 2;
        char *grown = (char *)mem_realloc_q(t->data, capacity);
        if (!grown) {
            t->failed = true;
            return;
        }
        t->data = grown;
        t->capacity = capacity;
    }
    memcpy(t->data + t->length, text, n);
    t->length += n;
    t->data[t->length] = '\0';
}

static void _stubs_add(_stubs_text_t *t, const char *text) {
    _stubs_add_n(t, text, strlen(text));
}

// Appends text with every newline written as a space.
static void _stubs_add_one_line(_stubs_text_t *t, const char *text) {
    for (const char *p = text; *p;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        _stubs_add_n(t, p, n);
        if (!nl) break;
        _stubs_add_n(t, " ", 1);
        p = nl + 1;
    }
}

static void _stubs_copy_function(const console_function_view_t *view, void *user) {
    _stubs_copy_t *copy = (_stubs_copy_t *)user;
    if (copy->failed) return;
    if (copy->count == copy->capacity) {
        size_t capacity = copy->capacity ? copy->capacity * 2 : STUBS_FIRST_FUNCTIONS;
        void *grown = mem_realloc_q(copy->functions, capacity * sizeof(_stubs_function_t));
        if (!grown) {
            copy->failed = true;
            return;
        }
        copy->functions = (_stubs_function_t *)grown;
        copy->capacity = capacity;
    }
    _stubs_function_t *f = &copy->functions[copy->count];
    f->full_name = string_duplicate_alloc(view->full_name);
    f->help = string_duplicate_alloc(view->help ? view->help : "");
    if (!f->full_name || !f->help) {
        mem_free(f->full_name);
        mem_free(f->help);
        copy->failed = true;
        return;
    }
    copy->count++;
}

static void _stubs_copy_type(const console_type_doc_t *doc, void *user) {
    _stubs_copy_t *copy = (_stubs_copy_t *)user;
    if (copy->type_count < CONSOLE_TYPE_DOCS_MAX) copy->types[copy->type_count++] = *doc;
}

static void _stubs_copy_free(_stubs_copy_t *copy) {
    for (size_t i = 0; i < copy->count; i++) {
        mem_free(copy->functions[i].full_name);
        mem_free(copy->functions[i].help);
    }
    mem_free(copy->functions);
    copy->functions = NULL;
    copy->count = copy->capacity = 0;
}

static int _stubs_function_compare(const void *a, const void *b) {
    return string_compare(((const _stubs_function_t *)a)->full_name, ((const _stubs_function_t *)b)->full_name);
}

static bool _stubs_in_list(const char *word, size_t len, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (strlen(list[i]) == len && memcmp(list[i], word, len) == 0) return true;
    return false;
}

static bool _stubs_is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool _stubs_is_known_type(const _stubs_copy_t *copy, const char *word, size_t len) {
    if (_stubs_in_list(word, len, _stubs_basic_types, sizeof _stubs_basic_types / sizeof *_stubs_basic_types))
        return true;
    for (size_t i = 0; i < copy->type_count; i++)
        if (copy->types[i].type && strlen(copy->types[i].type) == len && memcmp(copy->types[i].type, word, len) == 0)
            return true;
    return false;
}

struct _stubs_signature_t {
    char params[STUBS_PARAMS_MAX][STUBS_PARAM_FIELD];
    bool optional[STUBS_PARAMS_MAX];
    size_t count;
    bool vararg;
    bool method;
};

static bool _stubs_param_taken(const _stubs_signature_t *sig, const char *name) {
    for (size_t i = 0; i < sig->count; i++)
        if (strcmp(sig->params[i], name) == 0) return true;
    return false;
}

static void _stubs_param_add(_stubs_signature_t *sig, const char *word, size_t len, int nesting) {
    if (sig->count >= STUBS_PARAMS_MAX) return;
    if (len > STUBS_PARAM_NAME_MAX) len = STUBS_PARAM_NAME_MAX;
    char name[STUBS_PARAM_FIELD];
    string_copy_n(name, word, len, sizeof name);
    if (_stubs_in_list(name, strlen(name), _stubs_keywords, sizeof _stubs_keywords / sizeof *_stubs_keywords))
        string_concat(name, "_", sizeof name);
    unsigned digit = 2;
    while (_stubs_param_taken(sig, name)) {
        char suffix[4] = {'_', (char)('0' + digit % 10), '\0', '\0'};
        if (strlen(name) + 2 >= sizeof name) break;
        string_concat(name, suffix, sizeof name);
        digit++;
    }
    string_copy(sig->params[sig->count], name, STUBS_PARAM_FIELD);
    sig->optional[sig->count] = nesting > 0;
    sig->count++;
}

// Reads the parameter list that starts right after "(".
static void _stubs_params_parse(_stubs_signature_t *sig, const char *p) {
    int nesting = 0;
    bool skipping = false;
    while (*p && *p != ')') {
        char c = *p;
        if (c == '[') {
            nesting++;
            skipping = false;
            p++;
        } else if (c == ']') {
            if (nesting > 0) nesting--;
            skipping = false;
            p++;
        } else if (c == ',') {
            skipping = false;
            p++;
        } else if (skipping) {
            p++;
        } else if (c == '=' || c == ':' || c == '|') {
            skipping = true;
            p++;
        } else if (c == '.') {
            if (p[1] == '.' && p[2] == '.') {
                sig->vararg = true;
                p += 3;
            } else {
                p++;
            }
        } else if (_stubs_is_word_char(c)) {
            const char *start = p;
            while (_stubs_is_word_char(*p)) p++;
            if (!(c >= '0' && c <= '9')) _stubs_param_add(sig, start, (size_t)(p - start), nesting);
        } else if (c == '{' || c == '"' || c == '\'') {
            char close = c == '{' ? '}' : c;
            const char *end = strchr(p + 1, close);
            if (!end) return;
            _stubs_param_add(sig, c == '{' ? "tbl" : "str", 3, nesting);
            p = end + 1;
        } else {
            p++;
        }
    }
}

// Matches the help's call form against the name: a dot of the name also
// matches a colon (a method).
static void _stubs_signature(const char *name, const char *help, _stubs_signature_t *sig) {
    memset(sig, 0, sizeof *sig);
    size_t i = 0;
    bool colon = false;
    for (; name[i]; i++) {
        if (help[i] == name[i]) continue;
        if (name[i] == '.' && help[i] == ':') {
            colon = true;
            continue;
        }
        break;
    }
    if (name[i] || help[i] != '(') {
        sig->vararg = true;
        return;
    }
    sig->method = colon;
    _stubs_params_parse(sig, help + i + 1);
}

static void _stubs_return_type(const _stubs_copy_t *copy, const char *name, const char *help, char *out, size_t size) {
    string_copy(out, "any", size);
    size_t offset = strlen(name);
    if (strlen(help) < offset || help[offset] != '(') return;
    const char *p = help + offset;
    int depth = 0;
    for (; *p; p++) {
        if (*p == '(') depth++;
        else if (*p == ')' && --depth == 0) break;
    }
    if (!*p) return;
    p++;
    while (*p == ' ') p++;
    if (p[0] != '-' || p[1] != '>') return;
    p += 2;
    char gathered[STUBS_RETURN_MAX + 1] = "";
    size_t gathered_len = 0;
    for (;;) {
        while (*p == ' ') p++;
        const char *start = p;
        while (_stubs_is_word_char(*p)) p++;
        size_t len = (size_t)(p - start);
        if (len == 0) break;
        if (!_stubs_is_known_type(copy, start, len)) return;
        if (len + gathered_len + 2 > STUBS_RETURN_MAX) return;
        if (gathered_len > 0) gathered[gathered_len++] = '|';
        memcpy(gathered + gathered_len, start, len);
        gathered_len += len;
        gathered[gathered_len] = '\0';
        while (*p == ' ') p++;
        if (*p != '|') break;
        p++;
    }
    if (gathered_len > 0) string_copy(out, gathered, size);
}

static void _stubs_function_write(_stubs_text_t *t, const _stubs_copy_t *copy, const char *name, const char *help) {
    _stubs_add(t, "--- ");
    _stubs_add_one_line(t, help);
    _stubs_add(t, "\n");
    _stubs_signature_t sig;
    _stubs_signature(name, help, &sig);
    for (size_t i = 0; i < sig.count; i++) {
        _stubs_add(t, "---@param ");
        _stubs_add(t, sig.params[i]);
        _stubs_add(t, sig.optional[i] ? "? any\n" : " any\n");
    }
    if (sig.vararg) _stubs_add(t, "---@param ... any\n");
    char ret[STUBS_RETURN_MAX + 1];
    _stubs_return_type(copy, name, help, ret, sizeof ret);
    _stubs_add(t, "---@return ");
    _stubs_add(t, ret);
    _stubs_add(t, "\nfunction ");
    const char *last_dot = strrchr(name, '.');
    if (sig.method && last_dot) {
        _stubs_add_n(t, name, (size_t)(last_dot - name));
        _stubs_add(t, ":");
        _stubs_add(t, last_dot + 1);
    } else {
        _stubs_add(t, name);
    }
    _stubs_add(t, "(");
    for (size_t i = 0; i < sig.count; i++) {
        if (i > 0) _stubs_add(t, ", ");
        _stubs_add(t, sig.params[i]);
    }
    if (sig.vararg) _stubs_add(t, sig.count > 0 ? ", ..." : "...");
    _stubs_add(t, ") end\n\n");
}

static void _stubs_classes_write(_stubs_text_t *t, const _stubs_copy_t *copy) {
    for (size_t i = 0; i < copy->type_count; i++) {
        const console_type_doc_t *doc = &copy->types[i];
        if (!doc->type) continue;
        _stubs_add(t, "---@class ");
        _stubs_add(t, doc->type);
        _stubs_add(t, "\n");
        if (doc->help && doc->help[0]) {
            _stubs_add(t, "--- ");
            _stubs_add(t, doc->help);
            _stubs_add(t, "\n");
        }
        for (const console_member_t *m = doc->members; m && m->name; m++) {
            if (m->function) continue;
            _stubs_add(t, "---@field ");
            _stubs_add(t, m->name);
            _stubs_add(t, " any");
            const char *colon = m->help ? strchr(m->help, ':') : NULL;
            if (colon) {
                colon++;
                while (*colon == ' ') colon++;
                _stubs_add(t, " ");
                _stubs_add_one_line(t, colon);
            }
            _stubs_add(t, "\n");
        }
        _stubs_add(t, "local ");
        _stubs_add(t, doc->type);
        _stubs_add(t, " = {}\n\n");
        for (const console_member_t *m = doc->members; m && m->name; m++) {
            if (!m->function) continue;
            char name[2 * CONSOLE_NAME_FIELD + 2];
            core_snprintf(name, sizeof name, "%s.%s", doc->type, m->name);
            _stubs_function_write(t, copy, name, m->help ? m->help : "");
        }
    }
}

// A table path is declared once, by the first function (in sorted order) under it.
static bool _stubs_path_declared_before(const _stubs_copy_t *copy, size_t index, const char *path, size_t len) {
    for (size_t i = 0; i < index; i++) {
        const char *other = copy->functions[i].full_name;
        if (strncmp(other, path, len) == 0 && other[len] == '.') return true;
    }
    return false;
}

static void _stubs_tables_write(_stubs_text_t *t, const _stubs_copy_t *copy) {
    for (size_t i = 0; i < copy->count; i++) {
        const char *name = copy->functions[i].full_name;
        for (const char *dot = strchr(name, '.'); dot; dot = strchr(dot + 1, '.')) {
            size_t len = (size_t)(dot - name);
            if (_stubs_in_list(name, len, _stubs_std_tables, sizeof _stubs_std_tables / sizeof *_stubs_std_tables))
                continue;
            if (_stubs_path_declared_before(copy, i, name, len)) continue;
            _stubs_add(t, "---@class ");
            _stubs_add_n(t, name, len);
            _stubs_add(t, "\n");
            _stubs_add_n(t, name, len);
            _stubs_add(t, " = {}\n\n");
        }
    }
}

static size_t _stubs_top_length(const char *name) {
    const char *dot = strchr(name, '.');
    return dot ? (size_t)(dot - name) : strlen(name);
}

static void _stubs_proxy_write(_stubs_text_t *t, const _stubs_copy_t *copy, const char *proxy) {
    _stubs_add(t, "---@class ");
    _stubs_add(t, proxy);
    _stubs_add(t, "\n");
    _stubs_add(t, proxy);
    _stubs_add(t, " = {}\n");
    for (size_t i = 0; i < copy->count; i++) {
        const char *name = copy->functions[i].full_name;
        size_t len = _stubs_top_length(name);
        if (i > 0) {
            const char *prev = copy->functions[i - 1].full_name;
            if (_stubs_top_length(prev) == len && strncmp(prev, name, len) == 0) continue;
        }
        _stubs_add(t, proxy);
        _stubs_add(t, ".");
        _stubs_add_n(t, name, len);
        _stubs_add(t, " = ");
        _stubs_add_n(t, name, len);
        _stubs_add(t, "\n");
    }
}

char *lua_stubs_build_alloc(const char *proxy, size_t *length, uint32_t *count) {
    if (length) *length = 0;
    if (count) *count = 0;
    _stubs_copy_t copy;
    memset(&copy, 0, sizeof copy);
    console_iterate(_stubs_copy_function, &copy);
    console_types_iterate(_stubs_copy_type, &copy);
    if (copy.failed) {
        _stubs_copy_free(&copy);
        return NULL;
    }
    core_sort(copy.functions, copy.count, sizeof(_stubs_function_t), _stubs_function_compare);

    _stubs_text_t t = {NULL, 0, 0, false};
    _stubs_add(&t, "---@meta\n"
                   "-- Generated by luaMeta() from the live console registry: do not edit, re-run it\n"
                   "-- (docs/LUA_API.md \xc2\xa7"
                   "2). Docs are the help strings; a \"-> Type\" in one is the return type,\n"
                   "-- the object types (console_type_document) are classes, everything else is `any`.\n"
                   "\n");
    _stubs_classes_write(&t, &copy);
    _stubs_tables_write(&t, &copy);
    for (size_t i = 0; i < copy.count; i++)
        _stubs_function_write(&t, &copy, copy.functions[i].full_name, copy.functions[i].help);
    if (proxy && proxy[0]) _stubs_proxy_write(&t, &copy, proxy);

    size_t written = copy.count;
    _stubs_copy_free(&copy);
    if (t.failed || !t.data) {
        mem_free(t.data);
        return NULL;
    }
    if (length) *length = t.length;
    if (count) *count = (uint32_t)written;
    return t.data;
}

int lua_stubs_lua_meta(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    // A restricted session runs text from peers: it must not write files.
    if (console_session_is_restricted(console_session_current(L)))
        return luaL_error(L, "luaMeta: not available in a restricted session");
    const char *proxy = luaL_optstring(L, 2, NULL);
    if (proxy && proxy[0]) {
        lua_getglobal(L, proxy);
        bool taken = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (taken) return luaL_error(L, "luaMeta: '%s' is a global here, so this is the wrong host for that stub", proxy);
    }
    size_t length = 0;
    uint32_t count = 0;
    char *text = lua_stubs_build_alloc(proxy, &length, &count);
    bool written = text && file_write(path, text, length);
    mem_free(text);
    if (!written) return luaL_error(L, "luaMeta: cannot write '%s' (does its directory exist?)", path);
    lua_pushinteger(L, (lua_Integer)count);
    return 1;
}
