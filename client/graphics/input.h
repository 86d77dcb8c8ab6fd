// Input actions: game input as named actions ("forward", "screenshot") bound
// to one key, mouse button or wheel direction each. Turns SDL events into
// presses and releases, keeps what is held, counts wheel pulses, calls
// listeners, captures a new binding for the settings screen and keeps the
// bindings in "input.binds". The graphics front feeds events on the main
// thread; one small lock lets console sessions read and change the table.
#pragma once

#include <cstddef>
#include <cstdint>

union SDL_Event;

#define INPUT_ACTIONS_MAX 64u
#define INPUT_BUILTIN_COUNT 30u
#define INPUT_LISTENERS_MAX 32u
#define INPUT_ID_MAX 64
#define INPUT_TOKEN_MAX 32
#define INPUT_NONE INPUT_ACTIONS_MAX

enum input_binding_kind_t : uint32_t {
    INPUT_BIND_NONE = 0,
    INPUT_BIND_KEY = 1,
    INPUT_BIND_MOUSE = 2,
    INPUT_BIND_WHEEL = 3,
};

// Built-in slots other code addresses by number.
enum {
    INPUT_FORWARD = 0,
    INPUT_BACK = 1,
    INPUT_LEFT = 2,
    INPUT_RIGHT = 3,
    INPUT_PRIMARY = 4,
    INPUT_SECONDARY = 5,
    INPUT_USE = 6,
    INPUT_JUMP = 7,
    INPUT_CROUCH = 8,
    INPUT_MENU = 9,
    INPUT_SCREENSHOT = 19,
    INPUT_MOD1 = 20,
};

struct input_binding_t {
    uint32_t kind;
    uint32_t code;
};

struct input_action_t {
    char id[INPUT_ID_MAX];
    input_binding_t binding;
    uint8_t live;
    uint8_t held;
    uint32_t pulses;
};

typedef void (*input_listener_fn_t)(void *context, bool pressed, void *user);

struct input_listener_t {
    uint64_t handle;
    uint32_t slot;
    input_listener_fn_t callback;
    void *context;
    void *user;
};

// True also when already started. Registers "input:action" and "input.binds".
bool input_init(void);
void input_shutdown(void);
// Main thread. Nothing before input_init or for NULL.
void input_event_process(const SDL_Event *event);

// Slot or INPUT_NONE. An id seen before in this run gets its old slot back.
uint32_t input_action_register(const char *id, const char *default_token);
bool input_action_unregister(const char *id);
bool input_action_active(uint32_t slot);
uint32_t input_action_pulses_take(uint32_t slot);
uint32_t input_action_count(void);
bool input_action_registered(uint32_t slot);
void input_action_lang_key(uint32_t slot, char *buffer, size_t size);
// Handle from 1, or 0 when the slot is not live, callback is NULL or the table is full.
uint64_t input_action_listen(uint32_t slot, input_listener_fn_t callback, void *context, void *user);
bool input_action_unlisten(uint64_t handle);
uint32_t input_action_by_id(const char *id);
// Copies the id into the buffer; "" out of range.
void input_action_id_copy(uint32_t slot, char *buffer, size_t size);
// The id text, valid for the run (ids are never freed); "" out of range.
const char *input_action_id(uint32_t slot);
// The token in a per-thread buffer that the thread's next call overwrites.
const char *input_action_binding_name(uint32_t slot);
bool input_binding_set(uint32_t slot, const char *token);
void input_rebind_begin(uint32_t slot);
bool input_rebind_active(uint32_t slot);
void input_rebind_cancel(void);

// Tokens: "" unbound, SDL's scancode name, "Mouse %s", "Wheel %s".
void input_binding_token(const input_binding_t *binding, char *buffer, size_t size);
// False for an empty or invalid token.
bool input_binding_parse(const char *token, input_binding_t *out);
