// Use resolution: once per frame, what the primary, secondary and use inputs
// would do to the look-at target (content actions, picking up an item, god
// break, opening a block entity or its sides, wiring), the list the heads-up
// display shows, and firing the chosen entry with its hold time, cooldown and
// repeat rules. Main thread, from the renderer's update hook after look-at and
// before placement.
#pragma once

#include <cstdint>

struct client_network_t;
struct action_def_t;

#define R_USE_ENTRIES_MAX 8
#define R_USE_LABEL_MAX 128

enum r_use_kind_t : uint8_t {
    R_USE_KIND_ACTION = 0,
    R_USE_KIND_PICKUP = 1,
    R_USE_KIND_GOD_BREAK = 2,
    R_USE_KIND_INTERACT = 3,
    R_USE_KIND_SIDES = 4,
    R_USE_KIND_WIRE = 5,
};

enum r_use_click_t : uint8_t {
    R_USE_CLICK_PRIMARY = 0,
    R_USE_CLICK_USE = 1,
    R_USE_CLICK_SECONDARY = 2,
};

struct renderer_use_entry_t {
    uint8_t kind;  // r_use_kind_t
    uint8_t click; // r_use_click_t
    // Kind 0: the action definition; otherwise an interned key.
    const void *action;
    const char *icon; // interned texture key
    const char *item; // interned key of the item a use action yields, or NULL
    uint8_t hidden;
    char label[R_USE_LABEL_MAX];
    float duration; // seconds of holding (kind 0)
    float cooldown; // kind 0: base cooldown; in the view, the remaining fraction
};

struct renderer_use_view_t {
    renderer_use_entry_t entries[R_USE_ENTRIES_MAX];
    uint8_t count;
    int8_t primary, secondary, use, active; // -1 none
    float progress;                         // 0..1
};

// Renderer start and stop: the reload listener, and every held pointer
// dropped.
void r_use_init(void);
void r_use_shutdown(void);
// Drops the list, the per-hand choices, the cooldowns, the conflict memory
// and the pending window; done by itself when the registries are rebuilt.
void r_use_reset(void);
// Seconds the active entry has been held (tests).
float r_use_progress_get(void);

// Every frame; active: game screen, no menu mode, mouse captured.
void r_item_use_try(client_network_t *net, uint8_t active, float dt);
// True while a secondary entry exists and placement is not preferred:
// placement and its ghost stand aside then.
bool r_use_secondary_claims(void);
bool r_use_has_primary(void);
// False without entries or without a render session.
bool renderer_use_view_get(renderer_use_view_t *out);
