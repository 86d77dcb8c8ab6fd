// Window model access: text paths ("$" for the current row or the model, "$$"
// for the model, then ".name" and "[n]" steps) that widgets, the window
// renderer, model sources and the client API use to read and write a window's
// Lua model from C; row scopes for repeating widgets; "when" conditions; JSON
// in and out. Main thread only; each call takes the UI session's lock and
// does nothing (false, 0, empty) without a session or window table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;
struct status_list_t;

#define UI_MODEL_SCOPES_MAX 16
// Longest ".name" step of a path.
#define UI_MODEL_NAME_MAX 63
// Tables nested this deep become null in JSON.
#define UI_MODEL_JSON_DEPTH 17

// One array element during ui_lua_array_each: the state and its stack slot.
struct ui_lua_element_t {
    lua_State *L;
    int slot;
};

typedef void (*ui_lua_each_fn_t)(void *user, uint32_t index, const ui_lua_element_t *element);

// Merge the members of a JSON object into win.model (null removes a key).
// False when the text is not a JSON object or there is no window table.
bool ui_lua_model_set_json(uint64_t handle, const char *json);
bool ui_lua_model_seed(uint64_t handle, const char *json);
// The whole model as indented JSON, cut to the buffer.
bool ui_lua_model_dump(uint64_t handle, char *out, size_t size);
// Appends a row {names[i] = values[i]} to the top-level array at "$.<name>",
// keeping the last max rows when max > 0, and counts "<name>_rev" up.
bool ui_lua_model_array_push(uint64_t handle, const char *path, const char *const *names,
                             const char *const *values, uint32_t count, uint32_t max);
// Compact JSON of the table at idx, NULL when it is not a table; the caller
// frees it with mem_free. The caller holds the state.
char *ui_lua_json_from_table_alloc(lua_State *L, int idx);
// The same text written over *out, whose capacity is kept: a caller that
// reuses out allocates nothing once it has grown. False when not a table.
// Main thread (the writer is kept between calls).
bool ui_lua_json_from_table_write(lua_State *L, int idx, std::string *out);

bool ui_lua_bind_string(uint64_t handle, const char *path, char *out, size_t size);
bool ui_lua_bind_number(uint64_t handle, const char *path, double *out);
bool ui_lua_bind_bool(uint64_t handle, const char *path, bool *out);
bool ui_lua_bind_statuses(uint64_t handle, const char *path, status_list_t *out);
uint32_t ui_lua_bind_length(uint64_t handle, const char *path);
void ui_lua_bind_set_string(uint64_t handle, const char *path, const char *value);
void ui_lua_bind_set_number(uint64_t handle, const char *path, double value);
void ui_lua_bind_set_bool(uint64_t handle, const char *path, bool value);

// Calls fn for each element 1..#array (index given zero-based); returns the count.
uint32_t ui_lua_array_each(uint64_t handle, const char *path, ui_lua_each_fn_t fn, void *user);
// A string field of the element (numbers are not converted).
bool ui_lua_element_string(const ui_lua_element_t *element, const char *field, char *out, size_t size);
// A number field of the element (numeric strings accepted).
bool ui_lua_element_number(const ui_lua_element_t *element, const char *field, double *out);

// Always in pairs, balanced within one widget render.
void ui_lua_scope_push(uint64_t handle, const char *path, int32_t index);
void ui_lua_scope_pop(void);

bool ui_lua_when(uint64_t handle, const char *condition);

// For the scripting module, with the state locked: whether a scope is
// active, the innermost scope's row index (0 without a scope) and whether its
// element was pushed (else nothing is).
bool _ui_model_scope_active(void);
int32_t _ui_model_scope_index(void);
bool _ui_model_scope_element_push(lua_State *L);
// Forgets the scopes (their references die with the session).
void _ui_model_scopes_reset(void);
