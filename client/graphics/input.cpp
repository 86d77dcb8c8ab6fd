// Input actions: see input.h.
#include "client/graphics/input.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/graphics/imgui_layer.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "ui/ui.h"

// Maps keys, mouse buttons and wheel steps to named actions. An SDL event enters
// input_event_process, which either completes a running rebind or looks up the actions on that
// binding and sends their presses and releases to the event system and to listeners; held flags
// and wheel pulses can also be polled. Actions live in a table whose index is the public slot
// number. Bindings are saved as a JSON object of id to token, and changes build that text under
// g_input_lock but write it after unlocking. Call input_init before registering actions or feeding
// events.
#define _INPUT_TAG "Input"
#define _KEY "input.binds"
// SDL's scancode for Escape. During a capture it cancels, so Escape cannot be assigned by pressing
// it.
#define _SCANCODE_ESCAPE 41

struct _builtin_t {
    const char *id;
    const char *token;
};

// The position in this table is the action's slot, because input_init copies entry i to slot i.
// Reordering therefore changes slot numbers, and the tokens must be spelled as input_binding_parse
// expects.
static const _builtin_t _BUILTINS[INPUT_BUILTIN_COUNT] = {
    {"forward", "W"},          {"back", "S"},
    {"left", "A"},             {"right", "D"},
    {"primary", "Mouse Left"}, {"secondary", "Mouse Right"},
    {"use", "E"},              {"jump", "Space"},
    {"crouch", "Left Ctrl"},   {"menu", "Escape"},
    {"console", "F1"},         {"chat", "T"},
    {"shape_select", "Mouse Middle"}, {"select_lefthand", "1"},
    {"select_righthand", "2"}, {"place_item", "Q"},
    {"select_next", "Wheel Up"}, {"select_previous", "Wheel Down"},
    {"item_browser", "I"},     {"screenshot", "F2"},
    {"mod1", "Left Shift"},    {"hotbar_1", "3"},
    {"hotbar_2", "4"},         {"hotbar_3", "5"},
    {"hotbar_4", "6"},         {"hotbar_5", "7"},
    {"hotbar_6", "8"},         {"hotbar_7", "9"},
    {"backpack", "B"},         {"character", "C"},
};

// Indexed by SDL's button number, where 1 is left, 2 middle and 3 right. Index 0 serves numbers
// outside 1 to 5.
static const char *const _MOUSE_NAMES[6] = {"?", "Left", "Middle", "Right", "X1", "X2"};

// The table grows and its entries are never removed during a run; an unregistered action just
// stops being live.
struct _input_state_t {
    uint8_t ready;
    input_action_t actions[INPUT_ACTIONS_MAX];
    uint32_t action_count;
    input_listener_t listeners[INPUT_LISTENERS_MAX];
    // The first listener_count entries are in use, with no gaps and in no particular order.
    uint64_t listener_count;
    uint64_t next_handle;
    // The slot waiting for a new binding, or -1 for none; zero would not do, since it is a valid
    // slot.
    int32_t capture_slot;
    uint32_t event_type;
};

// Guards g_input: console sessions read and rebind while the main thread
// feeds events. Never held while a listener runs or the configuration is written.
static std::mutex g_input_lock;
// Handles start at 1 because input_action_listen returns 0 for failure.
static _input_state_t g_input = {0, {}, 0, {}, 0, 1, -1, EVENTS_TYPE_INVALID};

// Writes the text form of a binding, the inverse of input_binding_parse. An unbound or missing
// binding gives an empty string, and text that does not fit is cut off.
void input_binding_token(const input_binding_t *b, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    if (!b)
        return;
    switch (b->kind) {
    case INPUT_BIND_KEY: {
        const char *name = b->code < SDL_NUM_SCANCODES ? SDL_GetScancodeName((SDL_Scancode)b->code) : "";
        snprintf(buffer, size, "%s", name ? name : "");
        break;
    }
    case INPUT_BIND_MOUSE: snprintf(buffer, size, "Mouse %s", _MOUSE_NAMES[b->code >= 1 && b->code <= 5 ? b->code : 0]); break;
    case INPUT_BIND_WHEEL: snprintf(buffer, size, "Wheel %s", b->code == 0 ? "Up" : "Down"); break;
    default: break;
    }
}

// Reads "Mouse Left", "Wheel Up" or an SDL key name such as "Space". Mouse and wheel names are
// case-sensitive here. On false, out is untouched.
bool input_binding_parse(const char *token, input_binding_t *out)
{
    if (!token || !token[0] || !out)
        return false;
    if (strncmp(token, "Mouse ", 6) == 0) {
        // Starts at 1, so the "?" name never parses as a button.
        for (uint32_t i = 1; i <= 5; i++)
            if (strcmp(token + 6, _MOUSE_NAMES[i]) == 0) {
                *out = {INPUT_BIND_MOUSE, i};
                return true;
            }
        return false;
    }
    if (strncmp(token, "Wheel ", 6) == 0) {
        if (strcmp(token + 6, "Up") == 0 || strcmp(token + 6, "Down") == 0) {
            *out = {INPUT_BIND_WHEEL, strcmp(token + 6, "Up") == 0 ? 0u : 1u};
            return true;
        }
        return false;
    }
    // Key names go through SDL's scancode names, so a binding refers to a physical key position
    // and not to the character it types.
    SDL_Scancode code = SDL_GetScancodeFromName(token);
    if (code == SDL_SCANCODE_UNKNOWN)
        return false;
    *out = {INPUT_BIND_KEY, (uint32_t)code};
    return true;
}

// The stored "input.binds" object, or false when it is not one.
static bool _stored_get(json_doc_t *doc)
{
    // The text is owned by this function and freed once parsed, because the document holds its own
    // copy.
    char *text = config_json_get(_KEY);
    if (!text)
        return false;
    bool ok = json_parse(doc, text, strlen(text), nullptr, nullptr) && doc->IsObject();
    mem_free(text);
    return ok;
}

// Stored binding of an id: 1 bound (out set), 0 unbound, -1 none usable.
static int _stored_binding(const json_doc_t *doc, const char *id, input_binding_t *out)
{
    const json_value_t *v = json_member(doc, id);
    if (!v)
        return -1;
    // Null or an empty string means the user cleared the binding on purpose. It differs from a
    // missing or unreadable entry, after which callers use the default.
    if (v->IsNull() || (v->IsString() && v->GetStringLength() == 0)) {
        *out = {INPUT_BIND_NONE, 0};
        return 0;
    }
    if (v->IsString() && input_binding_parse(v->GetString(), out))
        return 1;
    return -1;
}

// The JSON text of the bindings; the caller stores it outside the lock.
static std::string _bindings_json_locked(void)
{
    json_doc_t doc;
    // The stored object is read again so that entries for unknown ids can be carried over below.
    bool stored = _stored_get(&doc);
    json_doc_t out;
    out.SetObject();
    auto &alloc = out.GetAllocator();
    for (uint32_t i = 0; i < g_input.action_count; i++) {
        const input_action_t &a = g_input.actions[i];
        if (!a.id[0])
            continue;
        char token[INPUT_TOKEN_MAX];
        input_binding_token(&a.binding, token, sizeof token);
        // Names and values are copied into the document's allocator, since token is a local buffer
        // that is reused for the next action.
        out.AddMember(json_value_t(a.id, alloc), json_value_t(token, alloc), alloc);
    }
    if (stored) {
        // Keeps saved bindings of ids not in the table yet. Without this, the write in input_init
        // would erase the user's choice for an action that is registered later.
        for (const auto &member : doc.GetObject()) {
            const char *name = member.name.GetString();
            bool known = false;
            for (uint32_t i = 0; i < g_input.action_count && !known; i++)
                known = strcmp(g_input.actions[i].id, name) == 0;
            if (!known)
                out.AddMember(json_value_t(name, alloc), json_value_t(member.value, alloc), alloc);
        }
    }
    std::string text;
    json_write(&out, 0, &text);
    return text;
}

static void _bindings_store(const std::string &text)
{
    if (!text.empty())
        config_json_set(_KEY, text.c_str());
}

// Loads defaults, lets usable saved bindings override them and writes the merged set back. A
// repeated call returns true without touching anything.
bool input_init(void)
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        if (g_input.ready)
            return true;
        g_input.event_type = events_type_register("input:action");
        config_meta_t meta{};
        config_json_register(_KEY, "{}", "Action key bindings", &meta);
        for (uint32_t i = 0; i < INPUT_BUILTIN_COUNT; i++) {
            input_action_t &a = g_input.actions[i];
            memset(&a, 0, sizeof a);
            snprintf(a.id, sizeof a.id, "%s", _BUILTINS[i].id);
            a.live = 1;
            // The default goes in first, so an unusable saved value simply leaves it standing.
            input_binding_parse(_BUILTINS[i].token, &a.binding);
        }
        g_input.action_count = INPUT_BUILTIN_COUNT;
        json_doc_t doc;
        if (_stored_get(&doc))
            for (uint32_t i = 0; i < INPUT_BUILTIN_COUNT; i++) {
                input_binding_t b;
                // Zero also counts: a binding the user cleared stays cleared instead of returning
                // to the default.
                if (_stored_binding(&doc, g_input.actions[i].id, &b) >= 0)
                    g_input.actions[i].binding = b;
            }
        text = _bindings_json_locked();
        g_input.ready = 1;
        g_input.capture_slot = -1;
    }
    _bindings_store(text);
    logger_log(LOG_INFO, _INPUT_TAG, "Input ready (%d actions)", (int)INPUT_BUILTIN_COUNT);
    return true;
}

// Drops actions, listeners and any capture without sending releases. The three fields set after
// the memset are those whose idle value is not zero.
void input_shutdown(void)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    memset(&g_input, 0, sizeof g_input);
    g_input.next_handle = 1;
    g_input.capture_slot = -1;
    g_input.event_type = EVENTS_TYPE_INVALID;
}

// Caller holds g_input_lock. Covers slots out of range too, INPUT_NONE included.
static bool _live_locked(uint32_t slot)
{
    return slot < g_input.action_count && g_input.actions[slot].live;
}

// Returns the slot for an id, reusing the old one if the id was registered before; in that case
// default_token is ignored and the present binding kept. For a new id a saved binding wins over
// the default. Returns INPUT_NONE for a bad id, a full table or a default that does not parse.
uint32_t input_action_register(const char *id, const char *default_token)
{
    std::string text;
    uint32_t slot = INPUT_NONE;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        // An id that does not fit with its terminator is refused, since a shortened one could
        // collide with another.
        if (!g_input.ready || !id || !id[0] || strlen(id) > INPUT_ID_MAX - 1)
            return INPUT_NONE;
        // The search includes actions that are no longer live, which is what gives an id the same
        // slot again.
        for (uint32_t i = 0; i < g_input.action_count; i++)
            if (strcmp(g_input.actions[i].id, id) == 0) {
                slot = i;
                break;
            }
        if (slot == INPUT_NONE) {
            if (g_input.action_count >= INPUT_ACTIONS_MAX) {
                logger_log(LOG_WARN, _INPUT_TAG, "Cannot register input action '%s': the table is full", id);
                return INPUT_NONE;
            }
            input_action_t &a = g_input.actions[g_input.action_count];
            memset(&a, 0, sizeof a);
            snprintf(a.id, sizeof a.id, "%s", id);
            json_doc_t doc;
            input_binding_t b{};
            // The default is parsed only if no saved entry is usable, so a saved or cleared
            // binding is accepted even with a missing default.
            if (!(_stored_get(&doc) && _stored_binding(&doc, id, &b) >= 0)) {
                if (!default_token || !default_token[0] || !input_binding_parse(default_token, &b)) {
                    logger_log(LOG_WARN, _INPUT_TAG, "Input action '%s': unknown default binding '%s'", id,
                               default_token ? default_token : "(null)");
                    // action_count has not been raised yet, so the entry stays outside the table
                    // and the next registration reuses it.
                    a.id[0] = 0;
                    return INPUT_NONE;
                }
            }
            a.binding = b;
            slot = g_input.action_count++;
        }
        input_action_t &a = g_input.actions[slot];
        // Starts from a released state, so a press from an earlier registration does not linger.
        a.live = 1;
        a.held = 0;
        a.pulses = 0;
        text = _bindings_json_locked();
    }
    _bindings_store(text);
    logger_log(LOG_DEBUG, _INPUT_TAG, "Input action '%s' registered (slot %u)", id, slot);
    return slot;
}

// Retires an action but keeps its id, slot and binding, so other slots do not move and its binding
// is still written with the rest. False when no live action has this id.
bool input_action_unregister(const char *id)
{
    if (!id)
        return false;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        uint32_t slot = INPUT_NONE;
        for (uint32_t i = 0; i < g_input.action_count; i++)
            if (g_input.actions[i].live && strcmp(g_input.actions[i].id, id) == 0) {
                slot = i;
                break;
            }
        if (slot == INPUT_NONE)
            return false;
        input_action_t &a = g_input.actions[slot];
        a.live = a.held = 0;
        a.pulses = 0;
        // A capture waiting for this action would otherwise assign the next key to a retired slot.
        if (g_input.capture_slot == (int32_t)slot)
            g_input.capture_slot = -1;
        // Removes by moving the last entry into the gap, walking down so the moved entry has
        // already been examined. With slots 5, 2, 5 and slot 5 removed, the last entry goes first,
        // then the 2 moves to the front and one listener is left.
        for (uint64_t i = g_input.listener_count; i-- > 0;)
            if (g_input.listeners[i].slot == slot)
                g_input.listeners[i] = g_input.listeners[--g_input.listener_count];
    }
    logger_log(LOG_DEBUG, _INPUT_TAG, "Input action '%s' unregistered", id);
    return true;
}

bool input_action_active(uint32_t slot)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    return _live_locked(slot) && g_input.actions[slot].held;
}

// Returns the wheel steps gathered since the last call and resets them under the same lock, so no
// step is counted twice or lost. With two readers of one action, each step reaches just one of
// them.
uint32_t input_action_pulses_take(uint32_t slot)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    if (!_live_locked(slot))
        return 0;
    uint32_t pulses = g_input.actions[slot].pulses;
    g_input.actions[slot].pulses = 0;
    return pulses;
}

// Counts table entries, retired ones included, so it is the upper bound for walking slots; test
// each with input_action_registered.
uint32_t input_action_count(void)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    return g_input.action_count;
}

bool input_action_registered(uint32_t slot)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    return _live_locked(slot);
}

// Builds the translation key by placing "input." after the namespace: "mod:jump" gives
// "mod:input.jump", while "jump" without a namespace gives "base:input.jump".
void input_action_lang_key(uint32_t slot, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    char id[INPUT_ID_MAX];
    // Takes the lock itself, so it must not be called with the lock held; the formatting then
    // works on the local copy.
    input_action_id_copy(slot, id, sizeof id);
    if (!id[0]) {
        buffer[0] = 0;
        return;
    }
    const char *colon = strchr(id, ':');
    if (!colon)
        snprintf(buffer, size, "base:input.%s", id);
    else
        snprintf(buffer, size, "%.*s:input.%s", (int)(colon - id), id, colon + 1);
}

// Registers a callback for presses and releases of one slot. Returns a handle for
// input_action_unlisten, or 0 when the slot is not live, the callback is null or the table is
// full. The context and user pointers are passed through untouched.
uint64_t input_action_listen(uint32_t slot, input_listener_fn_t callback, void *context, void *user)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    if (!_live_locked(slot) || !callback || g_input.listener_count >= INPUT_LISTENERS_MAX)
        return 0;
    uint64_t handle = g_input.next_handle++;
    g_input.listeners[g_input.listener_count++] = {handle, slot, callback, context, user};
    return handle;
}

bool input_action_unlisten(uint64_t handle)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    for (uint64_t i = 0; i < g_input.listener_count; i++)
        if (g_input.listeners[i].handle == handle) {
            // Fills the gap with the last entry, so listeners are not called in a fixed order.
            g_input.listeners[i] = g_input.listeners[--g_input.listener_count];
            return true;
        }
    return false;
}

// Finds live actions only, so a retired id gives INPUT_NONE although its slot still exists.
uint32_t input_action_by_id(const char *id)
{
    if (!id)
        return INPUT_NONE;
    std::lock_guard<std::mutex> guard(g_input_lock);
    for (uint32_t i = 0; i < g_input.action_count; i++)
        if (g_input.actions[i].live && strcmp(g_input.actions[i].id, id) == 0)
            return i;
    return INPUT_NONE;
}

void input_action_id_copy(uint32_t slot, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    std::lock_guard<std::mutex> guard(g_input_lock);
    snprintf(buffer, size, "%s", slot < g_input.action_count ? g_input.actions[slot].id : "");
}

const char *input_action_id(uint32_t slot)
{
    // A slot below the count keeps its id for the whole run.
    std::lock_guard<std::mutex> guard(g_input_lock);
    return slot < g_input.action_count ? g_input.actions[slot].id : "";
}

const char *input_action_binding_name(uint32_t slot)
{
    // Each thread has its own buffer, and the next call on the same thread overwrites it. Copy the
    // text to keep two names at once.
    static thread_local char buffer[INPUT_TOKEN_MAX];
    std::lock_guard<std::mutex> guard(g_input_lock);
    buffer[0] = 0;
    if (slot < g_input.action_count)
        input_binding_token(&g_input.actions[slot].binding, buffer, sizeof buffer);
    return buffer;
}

// Null or an empty token clears the binding. A token that does not parse returns false and leaves
// the old binding in place. Several actions may share one binding, as no check for duplicates is
// made.
bool input_binding_set(uint32_t slot, const char *token)
{
    input_binding_t b{INPUT_BIND_NONE, 0};
    if (token && token[0] && !input_binding_parse(token, &b))
        return false;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        if (!_live_locked(slot))
            return false;
        g_input.actions[slot].binding = b;
        text = _bindings_json_locked();
    }
    _bindings_store(text);
    return true;
}

// The next key, button or wheel step becomes the binding of this slot. Starting another capture
// replaces the running one, and a slot that is not live is ignored.
void input_rebind_begin(uint32_t slot)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    if (_live_locked(slot))
        g_input.capture_slot = (int32_t)slot;
}

bool input_rebind_active(uint32_t slot)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    return g_input.capture_slot >= 0 && (uint32_t)g_input.capture_slot == slot;
}

void input_rebind_cancel(void)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    g_input.capture_slot = -1;
}

// Ends a running capture with the binding; true when one was running.
static bool _capture_take(input_binding_t binding, bool cancel)
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        // Checked again here, because another thread may have cancelled the capture since the
        // caller looked.
        if (g_input.capture_slot < 0)
            return false;
        uint32_t slot = (uint32_t)g_input.capture_slot;
        // Cleared before the cancel test, so the capture ends either way and a cancel keeps the
        // old binding.
        g_input.capture_slot = -1;
        if (cancel)
            return true;
        if (slot < g_input.action_count)
            g_input.actions[slot].binding = binding;
        text = _bindings_json_locked();
    }
    _bindings_store(text);
    return true;
}

// Records the new held state, then tells the event system first and the listeners after it. The
// lock must not be held by the caller.
static void _dispatch(uint32_t slot, bool pressed)
{
    // Matching listeners are copied so the callbacks run unlocked. They may then call input
    // functions, which would deadlock on the non-recursive mutex otherwise; listeners added or
    // removed by a callback count from the next dispatch.
    input_listener_t copy[INPUT_LISTENERS_MAX];
    uint64_t count = 0;
    uint32_t type;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        if (slot >= g_input.action_count)
            return;
        g_input.actions[slot].held = pressed ? 1 : 0;
        type = g_input.event_type;
        for (uint64_t i = 0; i < g_input.listener_count; i++)
            if (g_input.listeners[i].slot == slot)
                copy[count++] = g_input.listeners[i];
    }
    if (type != EVENTS_TYPE_INVALID) {
        // Two bytes: the slot, then 1 for a press or 0 for a release.
        const uint8_t payload[2] = {(uint8_t)slot, (uint8_t)(pressed ? 1 : 0)};
        events_dispatch(type, payload, sizeof payload);
    }
    for (uint64_t i = 0; i < count; i++)
        copy[i].callback(copy[i].context, pressed, copy[i].user);
}

// Presses (or releases) every live action on the binding whose held flag differs.
static void _bound_set(input_binding_t b, bool pressed)
{
    uint32_t slots[INPUT_ACTIONS_MAX];
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        for (uint32_t i = 0; i < g_input.action_count; i++) {
            const input_action_t &a = g_input.actions[i];
            // Comparing with the held flag drops a press of an action already held and a release
            // of one that is not, so listeners see proper pairs.
            if (a.live && a.binding.kind == b.kind && a.binding.code == b.code && (a.held != 0) != pressed)
                slots[count++] = i;
        }
    }
    // Slots were collected under the lock and are dispatched after it, because _dispatch takes the
    // same mutex.
    for (uint32_t i = 0; i < count; i++)
        _dispatch(slots[i], pressed);
}

// A wheel has no held state, so each matching action gets a press followed at once by a release.
// That pair is sent once per event; the number of steps is found through the pulses.
static void _wheel(uint32_t direction, uint32_t pulses)
{
    uint32_t slots[INPUT_ACTIONS_MAX];
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        for (uint32_t i = 0; i < g_input.action_count; i++) {
            input_action_t &a = g_input.actions[i];
            if (a.live && a.binding.kind == INPUT_BIND_WHEEL && a.binding.code == direction) {
                // Added before the dispatch, so a listener can already take the pulses during its
                // press call.
                a.pulses += pulses;
                slots[count++] = i;
            }
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        _dispatch(slots[i], true);
        _dispatch(slots[i], false);
    }
}

static bool _capturing(void)
{
    std::lock_guard<std::mutex> guard(g_input_lock);
    return g_input.capture_slot >= 0;
}

// Entry point for SDL events. A running capture takes the press before anything else; otherwise,
// in menu mode, a press that the interface wants is kept from the actions.
void input_event_process(const SDL_Event *e)
{
    if (!e)
        return;
    {
        std::lock_guard<std::mutex> guard(g_input_lock);
        if (!g_input.ready)
            return;
    }
    bool capture = _capturing();
    switch (e->type) {
    case SDL_KEYDOWN: {
        // Auto-repeat from a held key is neither a new press nor a choice for a capture.
        if (e->key.repeat)
            return;
        uint32_t code = (uint32_t)e->key.keysym.scancode;
        if (capture) {
            _capture_take({INPUT_BIND_KEY, code}, code == _SCANCODE_ESCAPE);
            return;
        }
        // Both must hold: outside menu mode, keys reach the actions even if ImGui reports a
        // focused text field.
        if (ui_menu_mode_active() && imgui_layer_want_text_input())
            return;
        _bound_set({INPUT_BIND_KEY, code}, true);
        return;
    }
    // Releases skip the capture and menu tests, so an action held when a menu opens is still let
    // go. A release without a matching press is dropped in _bound_set.
    case SDL_KEYUP: _bound_set({INPUT_BIND_KEY, (uint32_t)e->key.keysym.scancode}, false); return;
    case SDL_MOUSEBUTTONDOWN:
        if (capture) {
            _capture_take({INPUT_BIND_MOUSE, e->button.button}, false);
            return;
        }
        if (ui_menu_mode_active() && imgui_layer_want_mouse())
            return;
        _bound_set({INPUT_BIND_MOUSE, e->button.button}, true);
        return;
    case SDL_MOUSEBUTTONUP: _bound_set({INPUT_BIND_MOUSE, e->button.button}, false); return;
    case SDL_MOUSEWHEEL: {
        // Smooth-scrolling devices report fractions in preciseY while y may be 0; the whole-step
        // value is used when there is no precise one.
        float amount = e->wheel.preciseY != 0.0f ? e->wheel.preciseY : (float)e->wheel.y;
        // With a flipped direction SDL reports the opposite sign, so negating it restores the
        // usual meaning of up.
        if (e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
            amount = -amount;
        if (amount == 0.0f)
            return;
        uint32_t direction = amount > 0 ? 0u : 1u;
        if (capture) {
            _capture_take({INPUT_BIND_WHEEL, direction}, false);
            return;
        }
        if (ui_menu_mode_active() && imgui_layer_want_mouse())
            return;
        // Rounds to whole steps but gives at least one: 0.3 counts as 1, 2.4 as 2 and -3 as 3 in
        // the down direction.
        long pulses = std::lround(std::fabs(amount));
        _wheel(direction, pulses < 1 ? 1u : (uint32_t)pulses);
        return;
    }
    default: return;
    }
}
