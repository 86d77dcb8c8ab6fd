// UI Lua session: the inline console session "UI" that the main thread pumps
// once per frame, holding one Lua table per JSON-defined window (its model,
// its script's callbacks, its block-entity surface). The window manager opens,
// draws and closes the tables; widgets fire actions into them. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;

// One widget action, filled by whoever fires it (widgets, window drops, the
// client API).
struct ui_action_ctx_t {
    uint8_t hand; // 0 left, 1 right
    int32_t slot; // negative for none
    const char *item;
    uint32_t count;
    int32_t button; // 0 primary, 1 secondary
    bool shift;
    const char *id; // the firing widget's id
    int32_t index;  // row index, 0 for none
    const char *text;
    bool has_value;
    double value;
    bool has_checked;
    bool checked;
    const char *drop; // "item", "container", "slot" or NULL
    const char *drop_item;
    int32_t drop_index;
    const char *drop_slot;
    int32_t drop_hand; // 255 for none
    uint32_t drop_count;
};

// The block-entity cell a window is bound to.
struct ui_lua_cell_t {
    int32_t dim, x, y, z;
};

// Compact JSON of entity:action arguments holds at most this many bytes.
#define UI_LUA_ENTITY_ARGS_MAX 191
// Lua instructions one script call may run before it is stopped.
#define UI_LUA_INSTRUCTIONS_MAX 10000000ull
// Bytes the session may hold while a script runs.
#define UI_LUA_MEMORY_MAX (256ull << 20)

// Creates the session on first need, then runs its queued jobs.
void ui_lua_pump(void);
// Detaches and destroys the session; a later pump may create it again.
void ui_lua_shutdown(void);
// Registers the documentation of Window, WindowEntity and UiDraw.
void ui_lua_document(void);

// Builds the window table (cell NULL for none), loads the script asset
// (script NULL or "" for none) and runs on_open. Without a session the window
// simply has no table.
void ui_lua_window_open(uint64_t handle, const char *key, const char *script, const ui_lua_cell_t *cell);
// Runs on_close and drops the table and the window's cached widgets.
void ui_lua_window_close(uint64_t handle);
// Runs on_draw with the draw table, then ages the window's cached widgets.
void ui_lua_window_draw(uint64_t handle);
// Runs an action text: a live callback of that name, else the text as a
// chunk. False only for an empty action, no session or no window table; the
// caller logs that.
bool ui_lua_action(uint64_t handle, const char *action, const ui_action_ctx_t *ctx);
// The handle of the window whose on_draw runs, 0 at all other times.
uint64_t ui_lua_draw_handle(void);

// For the model access module: the session's state, locked (NULL when there
// is no session). Re-entrant on the main thread, so model reads made from a
// callback that already holds the lock do not deadlock.
lua_State *_ui_lua_lock(void);
void _ui_lua_unlock(void);
// Pushes the window table of handle and returns true, or pushes nothing and
// returns false.
bool _ui_lua_window_push(lua_State *L, uint64_t handle);
