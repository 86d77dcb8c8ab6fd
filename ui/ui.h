// UI session: the one object that owns the client's user interface. It
// installs the per-frame draw callback into the graphics front, and every
// other thread reaches the interface only through its mailbox (a bounded
// FIFO the frame drains at its start) and its snapshot of window handles.
// It keeps the loading text, the alert, the crosshair, menu mode (who owns
// the cursor and keyboard), the UI generation and the virtual game pointer.
#pragma once

#include <cstddef>
#include <cstdint>

struct graphics_t;
struct client_api_t;

enum : int32_t {
    UI_SCREEN_LOADING = 0,
    UI_SCREEN_WELCOME = 1,
    UI_SCREEN_MENU = 2,
    UI_SCREEN_MAIN = 3,
};
// The name the world renderer and player control use for the in-world screen.
#define UI_SCREEN_GAME UI_SCREEN_MAIN

#define UI_MAILBOX_MAX 256u
#define UI_TEXT_MAX 256
#define UI_KEY_MAX 128

enum ui_msg_type_t : uint32_t {
    UI_MSG_WINDOW_OPEN = 0,
    UI_MSG_WINDOW_CLOSE = 1,
    UI_MSG_WINDOW_MOVE = 2,
    UI_MSG_ALERT = 3,
    UI_MSG_APP_READY = 4,
    UI_MSG_ASSETS_LOADED = 5,
    UI_MSG_CONFIG_CHANGED = 6,
    UI_MSG_LANGUAGE_CHANGED = 7,
    UI_MSG_LOADING_STATUS = 8,
    UI_MSG_CONNECTION = 9,
    UI_MSG_SESSION_PENDING = 10,
    UI_MSG_CONSOLE_OPEN = 11,
    UI_MSG_RENDERER_READY = 12,
    UI_MSG_MENU_KEY = 13,
    UI_MSG_MENU_MODE = 14,
    UI_MSG_ITEM_BROWSER = 15,
    UI_MSG_HOTBAR_NOTICE = 16,
    UI_MSG_WINDOW_TOGGLE = 17,
    UI_MSG_WINDOW_CLOSE_KEY = 18,
    UI_MSG_MENU_OVERLAY = 19,
    UI_MSG_HAND_HOTKEY = 20,
};

struct ui_msg_t {
    uint32_t type;
    uint64_t value;
    float x, y;
    float w, h;
    uint8_t flags;
    uint8_t reason;
    char text[UI_TEXT_MAX];
    char colour[32];
    char *seed;
    ui_msg_t *next;
};

struct ui_window_placement_t {
    bool has_position;
    float x, y;
    bool has_size;
    float w, h;
};

// Payload of "window:open" and "window:close".
struct ui_window_event_t {
    uint64_t handle;
    char key[UI_KEY_MAX];
};

// Main thread. True when running (also when it already was); false for NULL
// graphics or when a mutex cannot be made.
bool ui_init(graphics_t *graphics);
void ui_shutdown(void);

// Any thread; an allocation failure drops the request.
void _ui_mailbox_push(uint32_t type, uint64_t value, const char *text, float x, float y);
void _ui_mailbox_push_notice(const char *text, const char *colour);
void _ui_mailbox_push_open(uint64_t handle, const char *key, const ui_window_placement_t *placement,
                           const char *seed);
void ui_alert_show(const char *text);
void ui_loading_status_set(const char *text);
void ui_session_pending_set(bool pending, const char *text);
void ui_menu_mode_request(bool on);
// Messages queued now.
uint64_t ui_mailbox_count(void);
// The clock of the full-mailbox warning's interval (NULL restores the
// monotonic clock); for tests.
void ui_mailbox_clock_set(uint64_t (*now_ms)(void));

// Window snapshot, any thread.
uint64_t _ui_window_handle_reserve(const char *key);
void _ui_snapshot_open_mark(uint64_t handle, const char *key);
void _ui_snapshot_remove(uint64_t handle);
bool ui_window_is_open(uint64_t handle);
uint64_t ui_window_list(uint64_t *out, uint64_t max);
bool ui_window_key_get(uint64_t handle, char *destination, uint64_t size);
bool _ui_window_open_by_key(const char *key);

// Menu mode and pointer. ui_menu_mode_active may be read from any thread.
bool ui_menu_mode_active(void);
void ui_menu_mode_exit(void);
// Flips menu mode at once (player control tests).
void ui_menu_mode_toggle(void);
// Menu kick: window open and focus ask for menu mode until the frame's end.
void ui_menu_kick(void);
bool ui_menu_overlay_active(void);
void _ui_game_pointer_claim(float x, float y);
void _ui_game_pointer_release(void);
bool _ui_game_pointer_get(float *x, float *y);
bool ui_game_pointer_active(void);
void ui_game_pointer_move(float dx, float dy);

// Frame state for the screens and model sources (main thread).
const char *ui_loading_text_get(float *progress);
bool ui_alert_get(char *text, size_t size);
uint64_t ui_generation_get(void);
bool ui_assets_loaded(void);
bool ui_app_ready(void);

// The frame itself, for tests that run it inside their own Dear ImGui frame.
void _ui_draw(graphics_t *graphics, void *user);

// Screens (declared here until they land with their own header).
int32_t ui_screen_current(void);
bool ui_slot_held_owns_click(void);
client_api_t *ui_plugin_context_get(void);
