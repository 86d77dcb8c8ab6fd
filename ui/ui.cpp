// UI session: mailbox, window snapshot, listeners and the frame. See ui.h.
#include "ui/ui.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/launcher/launcher.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/update/updater.h"
#include "content/slots.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "render/world/renderer.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_later.h"

// Runs the interface's frame on the main thread and takes requests from other threads through a
// bounded mailbox. Listeners and posting functions copy their data into messages; _ui_draw empties
// the queue once a frame, lets _ui_msg_handle change the state, then draws the screen, the windows
// and the alert and settles menu mode. In g_ui the queue is guarded by the mailbox mutex and the
// window snapshot by its own, while menu mode is atomic. Nothing is queued before ui_init has set
// the running flag or after ui_shutdown has cleared it.
#define _UI_TAG "UI"

// One window as other threads may see it. The entry is there from the moment its handle is
// reserved, while open turns true only when the window is marked as opened.
struct ui_snapshot_entry_t {
    uint64_t handle;
    char key[UI_KEY_MAX];
    bool open;
};

// Has to equal the number of rows in ui_init's table; with fewer rows the last ones would have a
// null name and handler.
enum { _LISTENERS = 10 };

// _ui_reset sets the members one by one, because the atomic keeps the struct from being assigned
// whole. A new member needs a line there, or it carries its value into the next session.
struct ui_state_t {
    graphics_t *graphics;
    bool initialised;
    bool app_ready;
    bool session_pending;
    // A locale key and not finished text, kept so that the app-ready message can show it again.
    char pending_text[64];
    bool assets_loaded;
    bool ui_table_registered;
    uint64_t generation;
    char loading_text[UI_TEXT_MAX];
    // From 0 to 1, or negative when the amount is unknown.
    float loading_progress;
    char alert_text[UI_TEXT_MAX];
    bool alert_open;
    uint8_t alert_fresh; // frames left in which it is placed and sized anew
    // Console sessions ask for it from their own threads.
    std::atomic<bool> menu_mode;
    // menu_overlay and menu_request hold menu mode on until they are cleared, while menu_kick
    // raises it once. The prev_ copies let _ui_menu_settle see the frame in which one of them
    // rises.
    bool menu_overlay;
    bool menu_kick;
    bool menu_request;
    bool prev_overlay, prev_chat, prev_request;
    bool pointer_active;
    float pointer_x, pointer_y;
    // Linked from oldest to newest; both are null when the queue is empty. The mailbox mutex
    // guards them and count.
    ui_msg_t *head, *tail;
    uint64_t count;
    // In no fixed order, since a removal moves the last entry into the gap. The snapshot mutex
    // guards the array and last_handle.
    ui_snapshot_entry_t *entries;
    uint64_t entry_count, entry_capacity;
    uint64_t last_handle;
    uint32_t window_open_event, window_close_event;
    uint64_t listeners[_LISTENERS];
    // The screen and generation the windows were last synced to; reset with
    // the rest, so a second start opens its screen's windows again.
    int32_t synced_screen;
    uint64_t synced_generation;
    bool synced_once;
};

static ui_state_t g_ui;
// Plain statics: a poster racing the shut-down finds them alive and the
// session stopped.
static std::mutex g_ui_mailbox_lock;
static std::mutex g_ui_snapshot_lock;
// Read without a lock as a quick way out; queueing reads it again under the mailbox mutex, where
// shut-down clears it.
static std::atomic<bool> g_ui_running{false};
static uint64_t (*g_ui_clock)(void) = time_monotonic_ms_get;

// The full-mailbox warning: one line per interval, with the count of lines
// held back since the last one. Guarded by the mailbox mutex.
static struct {
    uint64_t next_ms;
    uint32_t suppressed;
} s_drop_throttle;

// Takes no lock and only forgets the queue and the entries, so it has to run while the session is
// stopped and after both have been freed. A synced_screen of -1 matches no real screen.
static void _ui_reset(void)
{
    g_ui.graphics = nullptr;
    g_ui.initialised = g_ui.app_ready = g_ui.session_pending = false;
    g_ui.pending_text[0] = 0;
    g_ui.assets_loaded = g_ui.ui_table_registered = false;
    g_ui.generation = 0;
    g_ui.loading_text[0] = 0;
    g_ui.loading_progress = 0.0f;
    g_ui.alert_text[0] = 0;
    g_ui.alert_open = false;
    g_ui.alert_fresh = 0;
    g_ui.menu_mode.store(false);
    g_ui.menu_overlay = g_ui.menu_kick = g_ui.menu_request = false;
    g_ui.prev_overlay = g_ui.prev_chat = g_ui.prev_request = false;
    g_ui.pointer_active = false;
    g_ui.pointer_x = g_ui.pointer_y = 0.0f;
    g_ui.head = g_ui.tail = nullptr;
    g_ui.count = 0;
    g_ui.entries = nullptr;
    g_ui.entry_count = g_ui.entry_capacity = 0;
    g_ui.last_handle = 0;
    g_ui.window_open_event = g_ui.window_close_event = EVENTS_TYPE_INVALID;
    memset(g_ui.listeners, 0, sizeof g_ui.listeners);
    g_ui.synced_screen = -1;
    g_ui.synced_generation = 0;
    g_ui.synced_once = false;
}

// A null from the lookup falls back to the key, so the result can go straight to Dear ImGui.
static const char *_ui_tr(const char *key)
{
    const char *text = locale_get(key);
    return text ? text : key;
}

// For the main thread, which reads the text without a lock; other threads post
// UI_MSG_LOADING_STATUS instead.
static void _ui_loading_set(const char *text, float progress)
{
    snprintf(g_ui.loading_text, sizeof g_ui.loading_text, "%s", text ? text : "");
    g_ui.loading_progress = progress;
}

// A message that arrives while an alert is open replaces its text but leaves the window where the
// player has put it.
static void _ui_alert_set(const char *text)
{
    snprintf(g_ui.alert_text, sizeof g_ui.alert_text, "%s", text ? text : "");
    // Dear ImGui sizes a new window in a hidden first frame and centres it
    // on its pivot in the second.
    if (!g_ui.alert_open)
        g_ui.alert_fresh = 2;
    g_ui.alert_open = true;
}

// ---- Mailbox ---------------------------------------------------------------

static void _ui_msg_free(ui_msg_t *msg)
{
    if (!msg)
        return;
    // The seed is the one part of a message with an allocation of its own.
    mem_free(msg->seed);
    mem_free(msg);
}

// Zeroed memory gives the fields a poster leaves out a defined meaning: no flags, empty texts, no
// seed.
static ui_msg_t *_ui_msg_alloc(uint32_t type)
{
    ui_msg_t *msg = (ui_msg_t *)mem_calloc(1, sizeof(ui_msg_t));
    if (msg)
        msg->type = type;
    return msg;
}

// Takes ownership of msg in every case: it is queued, or freed when the session isn't running.
// Messages that give way are only unlinked under the lock; freeing and logging wait until it is
// released, which keeps the hold short and lets a log call that leads back here take the lock
// again.
static void _ui_mailbox_enqueue(ui_msg_t *msg)
{
    ui_msg_t *dropped = nullptr, *superseded = nullptr;
    bool warn = false;
    uint32_t suppressed = 0;
    g_ui_mailbox_lock.lock();
    // Checked under the lock because ui_shutdown clears the flag and takes the list in one hold of
    // it. No message can slip in behind the emptied list.
    if (!g_ui_running.load()) {
        g_ui_mailbox_lock.unlock();
        _ui_msg_free(msg);
        return;
    }
    // Loading progress comes a message a file while the main thread is busy
    // loading: only the newest counts, and a flood of them once pushed the
    // session's own messages out of a full mailbox.
    if (msg->type == UI_MSG_LOADING_STATUS)
        for (ui_msg_t **at = &g_ui.head, *prev = nullptr; *at; prev = *at, at = &(*at)->next)
            if ((*at)->type == UI_MSG_LOADING_STATUS) {
                // at is the address of the link leading to the entry, so the head and an inner
                // entry are unlinked alike. prev is for the case where the old status was the
                // tail; it is null when that was the only message. The new status goes to the end,
                // not into the old place.
                superseded = *at;
                *at = superseded->next;
                if (g_ui.tail == superseded)
                    g_ui.tail = prev;
                g_ui.count--;
                break; // at most one is ever queued
            }
    // The oldest message gives way, so the new one gets in. This comes after the status
    // replacement, which may already have made room: a full mailbox that held a status loses
    // nothing else.
    if (g_ui.count >= UI_MAILBOX_MAX && g_ui.head) {
        dropped = g_ui.head;
        g_ui.head = dropped->next;
        if (!g_ui.head)
            g_ui.tail = nullptr;
        g_ui.count--;
        uint64_t now = g_ui_clock();
        // One warning in 5000 ms. With drops at 0, 10, 20 and 5000 ms after the deadline, the
        // first warns, the next two are counted, and the last warns with +2 suppressed.
        if (now >= s_drop_throttle.next_ms) {
            warn = true;
            suppressed = s_drop_throttle.suppressed;
            s_drop_throttle.suppressed = 0;
            s_drop_throttle.next_ms = now + 5000;
        } else {
            s_drop_throttle.suppressed++;
        }
    }
    msg->next = nullptr;
    if (g_ui.tail)
        g_ui.tail->next = msg;
    else
        g_ui.head = msg;
    g_ui.tail = msg;
    g_ui.count++;
    g_ui_mailbox_lock.unlock();
    _ui_msg_free(superseded);
    if (dropped) {
        int type = (int)dropped->type;
        _ui_msg_free(dropped);
        if (warn && suppressed)
            logger_log(LOG_WARN, _UI_TAG,
                       "UI mailbox full; dropping the oldest message (type %d) — main thread not draining (+%u "
                       "suppressed)",
                       type, suppressed);
        else if (warn)
            logger_log(LOG_WARN, _UI_TAG, "UI mailbox full; dropping the oldest message (type %d) — main thread not draining",
                       type);
    }
}

// The throttle starts over too, because a deadline taken from the old clock means nothing on the
// new one.
void ui_mailbox_clock_set(uint64_t (*now_ms)(void))
{
    g_ui_clock = now_ms ? now_ms : time_monotonic_ms_get;
    s_drop_throttle.next_ms = 0;
    s_drop_throttle.suppressed = 0;
}

uint64_t ui_mailbox_count(void)
{
    if (!g_ui_running.load())
        return 0;
    g_ui_mailbox_lock.lock();
    uint64_t count = g_ui.count;
    g_ui_mailbox_lock.unlock();
    return count;
}

// A failed allocation loses the request without a word, and text beyond the message's buffer is
// cut. The plain fields change their meaning with the type: x is the progress of a loading status
// but the on or off of a menu mode request, and flags is the state of a connection but the action
// of a hotkey.
static void _ui_post(uint32_t type, uint64_t value, const char *text, float x, float y, uint8_t flags,
                     uint8_t reason)
{
    ui_msg_t *msg = _ui_msg_alloc(type);
    if (!msg)
        return;
    msg->value = value;
    msg->x = x, msg->y = y;
    msg->flags = flags;
    msg->reason = reason;
    if (text)
        snprintf(msg->text, sizeof msg->text, "%s", text);
    _ui_mailbox_enqueue(msg);
}

void _ui_mailbox_push(uint32_t type, uint64_t value, const char *text, float x, float y)
{
    _ui_post(type, value, text, x, y, 0, 0);
}

// Fills its message directly because a notice carries a second string, for which _ui_post has no
// parameter.
void _ui_mailbox_push_notice(const char *text, const char *colour)
{
    ui_msg_t *msg = _ui_msg_alloc(UI_MSG_HOTBAR_NOTICE);
    if (!msg)
        return;
    snprintf(msg->text, sizeof msg->text, "%s", text ? text : "");
    snprintf(msg->colour, sizeof msg->colour, "%s", colour ? colour : "");
    _ui_mailbox_enqueue(msg);
}

// Bits 1 and 2 of flags say whether a position and a size were given, since 0 is a valid
// coordinate and can't stand for none. Both together make 3; _ui_msg_handle turns the bits back
// into a placement.
void _ui_mailbox_push_open(uint64_t handle, const char *key, const ui_window_placement_t *placement,
                           const char *seed)
{
    ui_msg_t *msg = _ui_msg_alloc(UI_MSG_WINDOW_OPEN);
    if (!msg)
        return;
    msg->value = handle;
    snprintf(msg->text, sizeof msg->text, "%s", key ? key : "");
    if (placement) {
        if (placement->has_position) {
            msg->flags |= 1;
            msg->x = placement->x, msg->y = placement->y;
        }
        if (placement->has_size) {
            msg->flags |= 2;
            msg->w = placement->w, msg->h = placement->h;
        }
    }
    if (seed && seed[0]) {
        msg->seed = string_duplicate_alloc(seed);
        // Without its seed the window would open lacking its data, so a failed copy gives up the
        // whole request.
        if (!msg->seed) {
            _ui_msg_free(msg);
            return;
        }
    }
    _ui_mailbox_enqueue(msg);
}

void ui_alert_show(const char *text)
{
    _ui_post(UI_MSG_ALERT, 0, text, 0, 0, 0, 0);
}

// The progress of -1 marks the amount as unknown.
void ui_loading_status_set(const char *text)
{
    _ui_post(UI_MSG_LOADING_STATUS, 0, text, -1.0f, 0, 0, 0);
}

// Flag 0 begins the wait and 1 ends it. While pending is true the text argument is ignored; at the
// end a text that isn't empty is shown as an alert, as it stands and without a locale lookup.
void ui_session_pending_set(bool pending, const char *text)
{
    if (pending)
        _ui_post(UI_MSG_SESSION_PENDING, 0, "base:loading.connecting", 0, 0, 0, 0);
    else
        _ui_post(UI_MSG_SESSION_PENDING, 0, text ? text : "", 0, 0, 1, 0);
}

void ui_menu_mode_request(bool on)
{
    _ui_post(UI_MSG_MENU_MODE, 0, nullptr, on ? 1.0f : 0.0f, 0, 0, 0);
}

// ---- Window snapshot ---------------------------------------------------------

static ui_snapshot_entry_t *_ui_entry_find_locked(uint64_t handle)
{
    // The result points into the array and holds only under the lock and until the next append or
    // removal, as growing may move the array and removing refills a slot.
    for (uint64_t i = 0; i < g_ui.entry_count; i++)
        if (g_ui.entries[i].handle == handle)
            return &g_ui.entries[i];
    return nullptr;
}

static ui_snapshot_entry_t *_ui_entry_append_locked(uint64_t handle, const char *key)
{
    if (g_ui.entry_count == g_ui.entry_capacity) {
        uint64_t capacity = g_ui.entry_capacity ? g_ui.entry_capacity * 2 : 8;
        // Capacity goes 8, 16, 32 and so on. The result is kept apart until it is checked, so a
        // failed growth leaves the old array and its entries in use.
        auto *grown = (ui_snapshot_entry_t *)mem_realloc(g_ui.entries, capacity * sizeof(ui_snapshot_entry_t));
        if (!grown)
            return nullptr;
        g_ui.entries = grown;
        g_ui.entry_capacity = capacity;
    }
    ui_snapshot_entry_t *entry = &g_ui.entries[g_ui.entry_count++];
    entry->handle = handle;
    snprintf(entry->key, sizeof entry->key, "%s", key ? key : "");
    entry->open = false;
    return entry;
}

// Handles count up from 1 in each session, which leaves 0 to mean that the UI isn't running. The
// entry goes in before the window exists, so a second toggle already finds the key. If the entry
// can't be added the handle is returned all the same, and _ui_snapshot_open_mark tries again.
uint64_t _ui_window_handle_reserve(const char *key)
{
    if (!g_ui_running.load())
        return 0;
    g_ui_snapshot_lock.lock();
    uint64_t handle = ++g_ui.last_handle;
    _ui_entry_append_locked(handle, key);
    g_ui_snapshot_lock.unlock();
    return handle;
}

void _ui_snapshot_open_mark(uint64_t handle, const char *key)
{
    if (!g_ui_running.load())
        return;
    g_ui_snapshot_lock.lock();
    ui_snapshot_entry_t *entry = _ui_entry_find_locked(handle);
    if (!entry)
        entry = _ui_entry_append_locked(handle, key);
    if (entry) {
        snprintf(entry->key, sizeof entry->key, "%s", key ? key : "");
        entry->open = true;
    }
    g_ui_snapshot_lock.unlock();
}

void _ui_snapshot_remove(uint64_t handle)
{
    if (!g_ui_running.load())
        return;
    g_ui_snapshot_lock.lock();
    ui_snapshot_entry_t *entry = _ui_entry_find_locked(handle);
    // The last entry fills the gap, so nothing is shifted but the order of ui_window_list changes.
    // When the entry is itself the last, it is copied onto itself and the lower count drops it.
    if (entry)
        *entry = g_ui.entries[--g_ui.entry_count];
    g_ui_snapshot_lock.unlock();
}

// A handle that is reserved but not yet marked gives false here, though ui_window_list and
// ui_window_key_get already know it.
bool ui_window_is_open(uint64_t handle)
{
    if (!g_ui_running.load())
        return false;
    g_ui_snapshot_lock.lock();
    ui_snapshot_entry_t *entry = _ui_entry_find_locked(handle);
    bool open = entry && entry->open;
    g_ui_snapshot_lock.unlock();
    return open;
}

// Returns the full number whatever max is: with 5 entries and a max of 3 it writes 3 and returns
// 5. A null array only counts. Windows may come and go between two calls, so a size asked for
// earlier is only a hint.
uint64_t ui_window_list(uint64_t *out, uint64_t max)
{
    if (!g_ui_running.load())
        return 0;
    g_ui_snapshot_lock.lock();
    uint64_t total = g_ui.entry_count;
    for (uint64_t i = 0; out && i < total && i < max; i++)
        out[i] = g_ui.entries[i].handle;
    g_ui_snapshot_lock.unlock();
    return total;
}

bool ui_window_key_get(uint64_t handle, char *destination, uint64_t size)
{
    if (!g_ui_running.load())
        return false;
    g_ui_snapshot_lock.lock();
    ui_snapshot_entry_t *entry = _ui_entry_find_locked(handle);
    if (entry && destination && size)
        snprintf(destination, (size_t)size, "%s", entry->key);
    g_ui_snapshot_lock.unlock();
    // The pointer is only compared with null here; following it would need the lock.
    return entry != nullptr;
}

// Every entry is examined in one hold of the lock, so a toggle never misses
// a window that already exists and opens a second copy.
bool _ui_window_open_by_key(const char *key)
{
    if (!g_ui_running.load() || !key)
        return false;
    g_ui_snapshot_lock.lock();
    bool found = false;
    for (uint64_t i = 0; i < g_ui.entry_count && !found; i++)
        found = strcmp(g_ui.entries[i].key, key) == 0;
    g_ui_snapshot_lock.unlock();
    return found;
}

// ---- Menu mode and pointer -----------------------------------------------------

bool ui_menu_mode_active(void)
{
    return g_ui.menu_mode.load(std::memory_order_relaxed);
}

// Clears what holds menu mode on. Windows that are still open stay open and don't bring the mode
// back, since _ui_menu_settle raises it only on a kick or when something newly rises.
static void _ui_menu_leave(void)
{
    g_ui.menu_request = false;
    g_ui.menu_mode.store(false);
    g_ui.menu_overlay = false;
    _ui_chat_close();
}

// On the other screens _ui_menu_settle forces menu mode on each frame, so leaving it there would
// not last.
void ui_menu_mode_exit(void)
{
    if (ui_screen_current() == UI_SCREEN_MAIN)
        _ui_menu_leave();
}

// On the main screen a mode switched on with no window, chat, overlay or request to hold it is
// taken back by the next _ui_menu_settle.
void ui_menu_mode_toggle(void)
{
    g_ui.menu_mode.store(!g_ui.menu_mode.load());
}

// Used up by the next _ui_menu_settle, whichever screen is current.
void ui_menu_kick(void)
{
    g_ui.menu_kick = true;
}

bool ui_menu_overlay_active(void)
{
    return g_ui.menu_overlay;
}

// The first claim wins: until the pointer is released, the position of a later claim is ignored.
void _ui_game_pointer_claim(float x, float y)
{
    if (g_ui.pointer_active)
        return;
    g_ui.pointer_active = true;
    g_ui.pointer_x = x, g_ui.pointer_y = y;
}

void _ui_game_pointer_release(void)
{
    g_ui.pointer_active = false;
}

// The last position is written even when nobody holds the pointer, so the return value decides
// whether it counts.
bool _ui_game_pointer_get(float *x, float *y)
{
    if (x)
        *x = g_ui.pointer_x;
    if (y)
        *y = g_ui.pointer_y;
    return g_ui.pointer_active;
}

bool ui_game_pointer_active(void)
{
    return g_ui.pointer_active;
}

// The position is held inside the main viewport: with edges at 0 and 1920, x 1900 moved by 50 ends
// at 1920. The context check comes first because the viewport can't be asked for without one.
void ui_game_pointer_move(float dx, float dy)
{
    if (!g_ui.pointer_active || !ImGui::GetCurrentContext())
        return;
    ImGuiViewport *viewport = ImGui::GetMainViewport();
    float x = g_ui.pointer_x + dx, y = g_ui.pointer_y + dy;
    float x0 = viewport->Pos.x, y0 = viewport->Pos.y;
    float x1 = x0 + viewport->Size.x, y1 = y0 + viewport->Size.y;
    g_ui.pointer_x = x < x0 ? x0 : x > x1 ? x1 : x;
    g_ui.pointer_y = y < y0 ? y0 : y > y1 ? y1 : y;
}

// The text is the live buffer and changes with the next loading status.
const char *ui_loading_text_get(float *progress)
{
    if (progress)
        *progress = g_ui.loading_progress;
    return g_ui.loading_text;
}

bool ui_alert_get(char *text, size_t size)
{
    if (text && size)
        snprintf(text, size, "%s", g_ui.alert_open ? g_ui.alert_text : "");
    return g_ui.alert_open;
}

// Rises when the assets load and when the settings or the language change. _ui_draw compares it
// with the last synced value to sync the screen's windows again.
uint64_t ui_generation_get(void)
{
    return g_ui.generation;
}

bool ui_assets_loaded(void)
{
    return g_ui.assets_loaded;
}

bool ui_app_ready(void)
{
    return g_ui.app_ready;
}

// ---- Listeners (event thread; each only posts) -----------------------------------

static const char *_ui_payload_text(event_t *event)
{
    if (!event->payload || event->size == 0)
        return nullptr;
    const char *text = (const char *)event->payload;
    // Only a payload with a terminator inside its size counts as text, as reading any other would
    // run past its end. The pointer is into the event and is not a copy.
    return memchr(text, 0, event->size) ? text : nullptr;
}

// The flag limits the registration to one success a session; a failed attempt is made again if the
// event comes again.
static void _ui_app_init_handle(event_t *event, void *user)
{
    (void)event, (void)user;
    if (!g_ui.ui_table_registered) {
        g_ui.ui_table_registered = _ui_commands_register();
        if (!g_ui.ui_table_registered)
            logger_log(LOG_WARN, _UI_TAG, "Failed to register the Window.* console commands");
    }
    _ui_post(UI_MSG_APP_READY, 0, nullptr, 0, 0, 0, 0);
}

// The payload is two 32-bit numbers, done and total, and then a terminated text, so 8 bytes or
// fewer can't hold one. The numbers are copied out because the payload need not be aligned for
// them. 3 of 12 gives a progress of 0.25, and a total of 0 gives 0 instead of a division by zero.
static void _ui_load_progress_handle(event_t *event, void *user)
{
    (void)user;
    if (event->size <= 8 || !event->payload || !memchr((const char *)event->payload + 8, 0, event->size - 8))
        return;
    uint32_t done = 0, total = 0;
    memcpy(&done, event->payload, 4);
    memcpy(&total, (const char *)event->payload + 4, 4);
    char text[UI_TEXT_MAX];
    snprintf(text, sizeof text, "Loading %u/%u: %s", done, total, (const char *)event->payload + 8);
    _ui_post(UI_MSG_LOADING_STATUS, 0, text, total ? (float)done / (float)total : 0.0f, 0, 0, 0);
}

static void _ui_load_finished_handle(event_t *event, void *user)
{
    (void)event, (void)user;
    _ui_post(UI_MSG_ASSETS_LOADED, 0, nullptr, 0, 0, 0, 0);
    // The empty status also takes out a progress line still waiting in the queue, so that line
    // doesn't show after the assets are in.
    _ui_post(UI_MSG_LOADING_STATUS, 0, "", -1.0f, 0, 0, 0);
}

static void _ui_locale_changed_handle(event_t *event, void *user)
{
    (void)event, (void)user;
    _ui_post(UI_MSG_LANGUAGE_CHANGED, 0, nullptr, 0, 0, 0, 0);
}

static void _ui_config_changed_handle(event_t *event, void *user)
{
    (void)event, (void)user;
    _ui_post(UI_MSG_CONFIG_CHANGED, 0, nullptr, 0, 0, 0, 0);
}

static void _ui_renderer_ready_handle(event_t *event, void *user)
{
    (void)event, (void)user;
    _ui_post(UI_MSG_RENDERER_READY, 0, nullptr, 0, 0, 0, 0);
}

static void _ui_app_error_handle(event_t *event, void *user)
{
    (void)user;
    const char *text = _ui_payload_text(event);
    if (text && text[0])
        _ui_post(UI_MSG_ALERT, 0, text, 0, 0, 0, 0);
}

// Copying the record avoids reading it from a payload that may not be aligned for its type. Its
// text is then terminated by force, so a completely filled buffer can't be read past its end. The
// state travels as flags and the status as reason.
static void _ui_connection_handle(event_t *event, void *user)
{
    (void)user;
    if (!event->payload || event->size < sizeof(net_connection_event_t))
        return;
    net_connection_event_t record;
    memcpy(&record, event->payload, sizeof record);
    record.text[sizeof record.text - 1] = 0;
    _ui_post(UI_MSG_CONNECTION, 0, record.text, record.progress, 0, record.state, record.status);
}

// A launch under way posts a locale key with flag 0, which begins or renews the wait. A failed one
// posts its message with a flag other than 0, which ends the wait and raises an alert.
static void _ui_launch_handle(event_t *event, void *user)
{
    (void)user;
    if (!event->payload || event->size < sizeof(launcher_state_event_t))
        return;
    launcher_state_event_t record;
    memcpy(&record, event->payload, sizeof record);
    record.message[sizeof record.message - 1] = 0;
    _ui_post(UI_MSG_SESSION_PENDING, 0, record.failed ? record.message : "base:loading.starting_server", 0, 0,
             record.failed, 0);
}

// The first byte is the action and events with a second byte of 0 are skipped. An action without a
// case here goes to _ui_hand_hotkey, which finds out on the main thread whether a slot uses it.
static void _ui_input_action_handle(event_t *event, void *user)
{
    (void)user;
    if (!event->payload || event->size < 2)
        return;
    const uint8_t *bytes = (const uint8_t *)event->payload;
    if (!bytes[1])
        return;
    switch (bytes[0]) {
    case 9: _ui_post(UI_MSG_MENU_KEY, 0, nullptr, 0, 0, 0, 0); break;
    case 10: _ui_post(UI_MSG_CONSOLE_OPEN, 0, nullptr, 0, 0, 0, 0); break;
    case 18: _ui_post(UI_MSG_ITEM_BROWSER, 0, nullptr, 0, 0, 0, 0); break;
    case 29: _ui_post(UI_MSG_WINDOW_TOGGLE, 0, "base:ui/character", 0, 0, 0, 0); break;
    default: _ui_post(UI_MSG_HAND_HOTKEY, 0, nullptr, 0, 0, bytes[0], 0); break;
    }
}

// ---- Message handling (main thread) -------------------------------------------------

static void _ui_theme_load(void)
{
    // When the reload reports failure, neither the style nor the fonts are applied.
    if (!ui_theme_reload())
        return;
    ui_theme_apply();
    // The place in this list is the index into the keys and sizes handed to graphics_fonts_set, so
    // the order matters.
    static const char *const slots[4] = {"body", "bold", "mono", "mono_bold"};
    graphics_fonts_t fonts{};
    for (int i = 0; i < 4; i++) {
        float size = 0.0f;
        ui_theme_font_get(slots[i], fonts.keys[i], sizeof fonts.keys[i], &size);
        fonts.sizes[i] = size;
    }
    graphics_fonts_set(g_ui.graphics, &fonts);
}

// A missing window is opened. An existing one is closed in menu mode and brought into focus
// outside it. The snapshot is asked, so a window that is reserved but not yet open counts as
// existing.
static void _ui_window_toggle(const char *key)
{
    if (!_ui_window_open_by_key(key)) {
        uint64_t handle = _ui_window_handle_reserve(key);
        ui_window_open_ex(key, handle, nullptr, nullptr);
    } else if (g_ui.menu_mode.load()) {
        ui_window_close_by_key(key);
    } else {
        ui_window_focus_by_key(key);
    }
}

// States 1 to 4 are the steps that show the loading screen. State 5 changes only its text, and the
// renderer-ready message later moves on to main. Any other value counts as the end of the
// connection and leads back to the menu.
static void _ui_connection(const ui_msg_t *msg)
{
    g_ui.session_pending = false;
    uint8_t state = msg->flags;
    if (state >= 1 && state <= 4) {
        static const char *const keys[5] = {"", "base:loading.connecting", "base:loading.handshake",
                                            "base:loading.awaiting_server", "base:loading.downloading_assets"};
        if (ui_screen_current() != UI_SCREEN_LOADING)
            ui_screen_replace(UI_SCREEN_LOADING);
        // The message's own text goes before the key for the state. keys[0] only fills the index,
        // as the state is at least 1 here.
        _ui_loading_set(_ui_tr(msg->text[0] ? msg->text : keys[state]), msg->x);
        return;
    }
    if (state == 5) {
        _ui_loading_set(_ui_tr("base:loading.finalizing"), -1.0f);
        return;
    }
    // Only the text is cleared; the progress stays, so the bar keeps its place while the loading
    // screen fades out.
    _ui_loading_set("", g_ui.loading_progress);
    g_ui.menu_overlay = false;
    ui_window_close_by_key("base:ui/item_browser_window");
    if (ui_screen_current() != UI_SCREEN_MENU)
        ui_screen_replace(UI_SCREEN_MENU);
    static const char *const reasons[6] = {nullptr,
                                           "base:ui.connect.version_mismatch",
                                           "base:ui.connect.server_full",
                                           "base:ui.connect.banned",
                                           "base:ui.connect.rejected",
                                           "base:ui.connect.wrong_password"};
    // Reasons 1 to 5 have a fixed text that goes before the message's own, so reason 5 speaks of
    // the password whatever the text says. Other values use the text, and when that is empty no
    // alert appears.
    const char *key = msg->reason >= 1 && msg->reason <= 5 ? reasons[msg->reason] : msg->text;
    if (key && key[0])
        _ui_alert_set(_ui_tr(key));
}

// Sends one move whose direction follows what is filled. An empty slot with a full hand sends hand
// to slot; the other three combinations send slot to hand. A place counts as full only with both
// an item name and a count above 0.
static void _slot_swap_send(client_network_t *net, const packet_inventory_slot_t *inventory, uint32_t count,
                            const char *slot, const char *hand)
{
    bool slot_full = false, hand_full = false;
    for (uint32_t i = 0; i < count; i++) {
        if (strcmp(inventory[i].slot, slot) == 0 && inventory[i].item[0] && inventory[i].count)
            slot_full = true;
        if (strcmp(inventory[i].slot, hand) == 0 && inventory[i].item[0] && inventory[i].count)
            hand_full = true;
    }
    if (!slot_full && hand_full)
        client_network_slot_move_send(net, hand, slot, 0);
    else
        client_network_slot_move_send(net, slot, hand, 0);
}

// Goes through the slot definitions for the pressed action. One key may serve several slots, so
// the loop doesn't stop at a match. For each slot the hotkeys of its container places come first,
// then its own hotkey, which either swaps with the hand or opens the container.
static void _ui_hand_hotkey(uint8_t action)
{
    client_network_t *net = client_network_get();
    const char *id = input_action_id(action);
    if (ui_screen_current() != UI_SCREEN_MAIN || !net || !id || !id[0])
        return;
    // The hotkeys below are compared by pointer, so the id has to be interned first; the same text
    // at another address would not match.
    const char *interned = intern_get(id);
    enum { MAX = 128 };
    // Static, so the function must not be entered twice at once. Its one caller is the message
    // handler on the main thread.
    static slot_def_t defs[MAX];
    static packet_inventory_slot_t inventory[MAX];
    uint32_t def_count = slots_snapshot(defs, MAX);
    uint32_t inv_count = client_network_inventory_get(net, inventory, MAX);
    const char *hand = slots_hand_id(g_renderer.hand == 1);
    for (uint32_t d = 0; d < def_count; d++) {
        const slot_def_t *def = &defs[d];
        for (uint32_t k = 0; k < def->container_hotkey_count; k++) {
            if (def->container_hotkeys[k] != interned)
                continue;
            char sub[SLOT_SUB_MAX + 1];
            // The index of the hotkey is also the place within the container: the first hotkey, k
            // 0, addresses place 0.
            if (slots_sub_id(def->id, (uint16_t)k, sub, sizeof sub))
                _slot_swap_send(net, inventory, inv_count, sub, hand);
        }
        if (def->hotkey != interned)
            continue;
        if (def->on_hotkey == SLOT_HOTKEY_SWAP) {
            _slot_swap_send(net, inventory, inv_count, def->id, hand);
            continue;
        }
        // This goes by the window's key and not by the slot, so a container window opened from
        // another slot is closed or focused as well.
        if (_ui_window_open_by_key("base:ui/slot_container")) {
            if (g_ui.menu_mode.load())
                ui_window_close_by_key("base:ui/slot_container");
            else
                ui_window_focus_by_key("base:ui/slot_container");
            continue;
        }
        bool opened = false;
        for (uint32_t i = 0; i < inv_count && !opened; i++) {
            // Only an entry in this very slot, with an item that has container places, can be
            // opened. If none is found the player gets the notice below.
            if (strcmp(inventory[i].slot, def->id) != 0 || !inventory[i].item[0] ||
                slots_container_count(def, inventory[i].item) == 0)
                continue;
            char seed[160];
            if (!ui_slot_seed_json("slot", def->id, 48, seed, sizeof seed))
                continue;
            uint64_t handle = _ui_window_handle_reserve("base:ui/slot_container");
            ui_window_open_ex("base:ui/slot_container", handle, nullptr, seed);
            opened = true;
        }
        if (!opened)
            ui_hotbar_notice_set(_ui_tr("base:ui.slots.nothing_to_open"), "");
    }
    // The loop above skips with continue and never returns, so the fetched entries are released on
    // every path.
    client_inventory_slots_free(inventory, inv_count);
}

static void _ui_msg_handle(const ui_msg_t *msg)
{
    // This includes the target of a running transition, so a message that follows a screen change
    // in the same batch already sees the new screen.
    int32_t screen = ui_screen_current();
    switch (msg->type) {
    case UI_MSG_WINDOW_OPEN: {
        ui_window_placement_t placement{(msg->flags & 1) != 0, msg->x, msg->y, (msg->flags & 2) != 0, msg->w, msg->h};
        ui_window_open_ex(msg->text, msg->value, &placement, msg->seed);
        break;
    }
    case UI_MSG_WINDOW_CLOSE: ui_window_close(msg->value); break;
    case UI_MSG_WINDOW_MOVE: ui_window_move(msg->value, msg->x, msg->y); break;
    case UI_MSG_ALERT: _ui_alert_set(msg->text); break;
    case UI_MSG_APP_READY: {
        g_ui.app_ready = true;
        // A session under way keeps the loading screen and only gets its text back. Otherwise
        // start-up goes on from loading, to the welcome form when no player name is stored. A
        // screen other than loading is left alone.
        if (g_ui.session_pending) {
            _ui_loading_set(_ui_tr(g_ui.pending_text), -1.0f);
        } else if (screen == UI_SCREEN_LOADING) {
            char *name = config_string_get("player.name");
            ui_screen_replace(name && name[0] ? UI_SCREEN_MENU : UI_SCREEN_WELCOME);
            mem_free(name);
        }
        break;
    }
    case UI_MSG_ASSETS_LOADED:
        g_ui.assets_loaded = true;
        // Dropping the cached textures makes the next draw look them up in the loaded store, and
        // the raised generation makes _ui_draw sync the windows.
        ui_screen_textures_drop();
        ui_window_textures_drop();
        ui_textures_drop();
        g_ui.generation++;
        _ui_theme_load();
        break;
    case UI_MSG_CONFIG_CHANGED:
    case UI_MSG_LANGUAGE_CHANGED: g_ui.generation++; break;
    case UI_MSG_LOADING_STATUS: _ui_loading_set(msg->text, msg->x); break;
    case UI_MSG_CONNECTION: _ui_connection(msg); break;
    case UI_MSG_SESSION_PENDING:
        if (msg->flags == 0) {
            g_ui.session_pending = true;
            snprintf(g_ui.pending_text, sizeof g_ui.pending_text, "%.63s", msg->text);
            if (screen != UI_SCREEN_LOADING)
                ui_screen_replace(UI_SCREEN_LOADING);
            _ui_loading_set(_ui_tr(g_ui.pending_text), -1.0f);
        } else {
            g_ui.session_pending = false;
            _ui_loading_set("", g_ui.loading_progress);
            // Before the app is ready the loading screen stays. The app-ready message then leaves
            // it, as session_pending is now false.
            if (g_ui.app_ready && screen == UI_SCREEN_LOADING)
                ui_screen_replace(UI_SCREEN_MENU);
            if (msg->text[0])
                _ui_alert_set(msg->text);
        }
        break;
    case UI_MSG_CONSOLE_OPEN:
        ui_window_open_ex("base:ui/console_window", _ui_window_handle_reserve("base:ui/console_window"), nullptr,
                          nullptr);
        break;
    case UI_MSG_RENDERER_READY:
        // Counts only while loading is current, so a renderer that gets ready after a return to
        // the menu doesn't pull the player into main.
        if (screen == UI_SCREEN_LOADING) {
            _ui_loading_set("", g_ui.loading_progress);
            ui_screen_replace(UI_SCREEN_MAIN);
        }
        break;
    case UI_MSG_MENU_KEY:
        if (screen != UI_SCREEN_MAIN)
            break;
        // Raising the overlay is enough to enter: _ui_menu_settle sees it rise at the end of the
        // frame and switches the mode on.
        if (!g_ui.menu_mode.load())
            g_ui.menu_overlay = true;
        else
            _ui_menu_leave();
        break;
    case UI_MSG_MENU_MODE:
        // Switching on is remembered on any screen: away from main the mode is on anyway, and the
        // request then holds it when main comes. Switching off counts only on main.
        if (msg->x != 0.0f)
            g_ui.menu_request = true;
        else if (screen == UI_SCREEN_MAIN)
            _ui_menu_leave();
        break;
    case UI_MSG_ITEM_BROWSER:
        if (screen == UI_SCREEN_MAIN)
            _ui_window_toggle("base:ui/item_browser_window");
        break;
    case UI_MSG_HOTBAR_NOTICE: ui_hotbar_notice_set(msg->text, msg->colour); break;
    case UI_MSG_WINDOW_TOGGLE: _ui_window_toggle(msg->text); break;
    case UI_MSG_WINDOW_CLOSE_KEY: ui_window_close_by_key(msg->text); break;
    case UI_MSG_MENU_OVERLAY: g_ui.menu_overlay = msg->x != 0.0f && screen == UI_SCREEN_MAIN; break;
    case UI_MSG_HAND_HOTKEY: _ui_hand_hotkey(msg->flags); break;
    default: break;
    }
}

// ---- The frame ------------------------------------------------------------------------

static void _ui_crosshair(void)
{
    ImDrawList *list = ImGui::GetForegroundDrawList();
    ImVec2 c = ImGui::GetMainViewport()->GetCenter();
    // The arms start 3 pixels from the centre and end 10 pixels from it, which leaves the aimed
    // point free.
    const ImVec2 arms[4][2] = {{{c.x - 3, c.y}, {c.x - 10, c.y}},
                               {{c.x + 3, c.y}, {c.x + 10, c.y}},
                               {{c.x, c.y - 3}, {c.x, c.y - 10}},
                               {{c.x, c.y + 3}, {c.x, c.y + 10}}};
    // The wide dark strokes all go first, so the thin light ones lie on top and keep an outline
    // that shows on bright ground.
    for (const auto &arm : arms)
        list->AddLine(arm[0], arm[1], IM_COL32(0, 0, 0, 130), 3.0f);
    for (const auto &arm : arms)
        list->AddLine(arm[0], arm[1], IM_COL32(255, 255, 255, 220), 1.5f);
}

static void _ui_alert_draw(void)
{
    char title[UI_TEXT_MAX + 16];
    // Dear ImGui takes the id from the part after the three hashes, so the window stays the same
    // when its translated title changes.
    snprintf(title, sizeof title, "%s###ui_alert", _ui_tr("base:errors.title"));
    // Placed only in its first frames, so that the player can drag it afterwards. The pivot of 0.5
    // puts its middle at the centre, and a height of 0 fits it to the text.
    if (g_ui.alert_fresh) {
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSize(ImVec2(420.0f, 0.0f), ImGuiCond_Always);
        g_ui.alert_fresh--;
    }
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(120, 24, 24, 240));
    ImGui::PushStyleColor(ImGuiCol_TitleBg, IM_COL32(90, 16, 16, 255));
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, IM_COL32(90, 16, 16, 255));
    bool open = true;
    if (ImGui::Begin(title, &open,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(g_ui.alert_text);
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        float width = 96.0f;
        float avail = ImGui::GetContentRegionAvail().x;
        // Centres the button: 400 pixels of room move it right by 152. With no room to spare it
        // stays at the left edge.
        if (avail > width)
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
        ui_button_padding_push();
        if (ImGui::Button(_ui_tr("base:menu.ok"), ImVec2(width, 0.0f)))
            open = false;
        ui_button_padding_pop();
    }
    ImGui::End();
    ImGui::PopStyleColor(3);
    if (!open)
        g_ui.alert_open = false;
}

// Menu mode goes on when something rises and off when nothing holds it; in between it stays as it
// is. So a player who leaves it with a window open stays out until the chat, the overlay or a
// request rises or a kick comes, and closing the last window ends it if nothing else holds it.
static void _ui_menu_settle(void)
{
    bool kick = g_ui.menu_kick;
    g_ui.menu_kick = false;
    if (ui_screen_current() == UI_SCREEN_MAIN) {
        bool chat = _ui_chat_active();
        bool rising = (g_ui.menu_overlay && !g_ui.prev_overlay) || (chat && !g_ui.prev_chat) ||
                      (g_ui.menu_request && !g_ui.prev_request);
        if (kick || rising)
            g_ui.menu_mode.store(true);
        else if (ui_window_open_count() == 0 && !chat && !g_ui.menu_overlay && !g_ui.menu_request)
            g_ui.menu_mode.store(false);
        g_ui.prev_overlay = g_ui.menu_overlay;
        g_ui.prev_chat = chat;
    } else {
        g_ui.menu_mode.store(true);
        g_ui.menu_overlay = false;
        g_ui.prev_overlay = false;
        // Followed here too, so a chat that is already active when main comes doesn't count as
        // newly opened.
        g_ui.prev_chat = _ui_chat_active();
    }
    g_ui.prev_request = g_ui.menu_request;
}

// The order matters. Messages come first, so their effects show in this frame, and menu mode is
// settled last, when the windows opened or closed during the frame are counted.
void _ui_draw(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    if (!g_ui_running.load())
        return;
    // The whole list is taken in one hold and handled without the lock. A handler may therefore
    // post: its message goes into the new list and waits for the next frame. Handling under the
    // lock would deadlock, as queueing takes the same mutex.
    g_ui_mailbox_lock.lock();
    ui_msg_t *msg = g_ui.head;
    g_ui.head = g_ui.tail = nullptr;
    g_ui.count = 0;
    g_ui_mailbox_lock.unlock();
    while (msg) {
        ui_msg_t *next = msg->next;
        _ui_msg_handle(msg);
        _ui_msg_free(msg);
        msg = next;
    }

    ui_lua_pump();
    // Set anew each frame while terrain is awaited, so it overrides a loading text that a message
    // has just set.
    if (ui_screen_current() == UI_SCREEN_LOADING && renderer_waiting_for_terrain())
        _ui_loading_set(_ui_tr("base:loading.waiting_terrain"), -1.0f);
    ui_screen_render();

    static const char *const names[4] = {"loading", "welcome", "menu", "main"};
    int32_t screen = ui_screen_current();
    // Nothing is synced before the assets are in. screen is the transition's target, so the
    // windows of the new screen can come while the old backdrop is still fading out.
    if (g_ui.assets_loaded &&
        (!g_ui.synced_once || screen != g_ui.synced_screen || g_ui.generation != g_ui.synced_generation)) {
        ui_window_screen_sync(screen >= 0 && screen < 4 ? names[screen] : "loading");
        g_ui.synced_screen = screen;
        g_ui.synced_generation = g_ui.generation;
        g_ui.synced_once = true;
    }
    // The prompt is taken last in the condition, so it isn't used up on a frame that couldn't show
    // it.
    if (screen == UI_SCREEN_MENU && g_ui.assets_loaded && updater_prompt_take())
        ui_window_open_ex("base:ui/updater_window", _ui_window_handle_reserve("base:ui/updater_window"), nullptr,
                          nullptr);

    ui_window_render_all();
    ui_slot_held_frame_end();
    if (screen == UI_SCREEN_MAIN && !g_ui.menu_mode.load())
        _ui_crosshair();
    if (g_ui.alert_open)
        _ui_alert_draw();
    // Asked after the windows are drawn, because an item becomes active while it is being
    // processed. A click that activates nothing makes no sound.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsAnyItemActive())
        // Typed: in a batch that also sees audio.h both overloads match a bare null.
        audio_play("base:sounds/ui/click", 4, (const void *)nullptr);
    _ui_menu_settle();
}

// ---- Life cycle ----------------------------------------------------------------------------

bool ui_init(graphics_t *graphics)
{
    if (g_ui_running.load())
        return true;
    if (!graphics)
        return false;
    logger_log(LOG_INFO, _UI_TAG, "Initializing UI");
    _ui_reset();
    g_ui.graphics = graphics;
    g_ui.menu_mode.store(true);
    s_drop_throttle.next_ms = 0;
    s_drop_throttle.suppressed = 0;
    // Set after the reset, since posters touch the mailbox as soon as they see it, and before the
    // listeners are registered, since messages posted earlier would be thrown away.
    g_ui_running.store(true);
    g_ui.window_open_event = events_type_register("window:open");
    g_ui.window_close_event = events_type_register("window:close");
    struct {
        const char *name;
        event_listener_fn_t fn;
    } const listeners[_LISTENERS] = {
        {"app:init", _ui_app_init_handle},
        {"assets:load_progress", _ui_load_progress_handle},
        {"assets:load_finished", _ui_load_finished_handle},
        {"locale:changed", _ui_locale_changed_handle},
        {"config:changed", _ui_config_changed_handle},
        {"app:error", _ui_app_error_handle},
        {"net:connection", _ui_connection_handle},
        {"input:action", _ui_input_action_handle},
        {"renderer:ready", _ui_renderer_ready_handle},
        {"launcher:state", _ui_launch_handle},
    };
    for (int i = 0; i < _LISTENERS; i++) {
        uint32_t type = events_type_register(listeners[i].name);
        // An id of 0 marks a listener that isn't registered, which ui_shutdown skips. A failure
        // here doesn't stop the start.
        g_ui.listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, listeners[i].fn, nullptr);
    }
    if (!ui_lookat_init())
        logger_log(LOG_WARN, _UI_TAG, "Look-at tooltip unavailable");
    if (!_ui_chat_init())
        logger_log(LOG_WARN, _UI_TAG, "Chat unavailable");
    ui_widget_registry_init();
    ui_widgets_basic_register();
    ui_widgets_settings_register();
    _ui_loading_set(_ui_tr("base:ui.loading"), -1.0f);
    // A single-player launch may have begun before the listeners existed, so it is asked for
    // directly. If one is pending, the app-ready message stays on the loading screen with the text
    // set below.
    g_ui.session_pending = launcher_singleplayer_pending();
    snprintf(g_ui.pending_text, sizeof g_ui.pending_text, "%s", "base:loading.starting_server");
    ui_screen_push(UI_SCREEN_LOADING);
    // Set near the end, so that the first frame finds the widgets registered and the loading
    // screen on the stack.
    graphics_ui_draw_set(graphics, _ui_draw, nullptr);
    g_ui.initialised = true;
    return true;
}

void ui_shutdown(void)
{
    if (!g_ui_running.load())
        return;
    logger_log(LOG_INFO, _UI_TAG, "Shutting down UI");
    // The frame callback goes first, so no new frame is started over parts that are being taken
    // down.
    graphics_ui_draw_set(g_ui.graphics, nullptr, nullptr);
    // The listeners go before the event flush, and both go before the parts that the messages act
    // on are shut down.
    for (uint64_t &id : g_ui.listeners)
        if (id) {
            events_unlisten(id);
            id = 0;
        }
    events_flush();
    ui_lookat_shutdown();
    _ui_chat_shutdown();
    ui_window_destroy_all();
    ui_console_shutdown();
    ui_lua_shutdown();
    ui_screen_reset();
    ui_textures_drop();
    // The list is taken and the flag cleared in one hold. A poster either got its message onto
    // this list, where it is freed unhandled, or sees the stopped session and frees it itself.
    g_ui_mailbox_lock.lock();
    ui_msg_t *msg = g_ui.head;
    g_ui.head = g_ui.tail = nullptr;
    g_ui.count = 0;
    g_ui_running.store(false);
    g_ui_mailbox_lock.unlock();
    while (msg) {
        ui_msg_t *next = msg->next;
        _ui_msg_free(msg);
        msg = next;
    }
    // The lock lets a reader that is inside a lookup finish before the array goes; a later one
    // finds a count of 0.
    g_ui_snapshot_lock.lock();
    mem_free(g_ui.entries);
    g_ui.entries = nullptr;
    g_ui.entry_count = g_ui.entry_capacity = 0;
    g_ui_snapshot_lock.unlock();
    _ui_reset();
}
