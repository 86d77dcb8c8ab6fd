// Performing a use: the ITEM_USE request and its prediction on the client's
// copy of the world (god break, consuming "using" actions, shaped harvests),
// crafts on dropped items, wire requests, opening block entities and the
// follow-up of their windows. Main thread, inside the renderer's update hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/control/lookat.h"
#include "content/actions.h"
#include "content/item_state.h"
#include "net/packets_edit.h"

struct client_network_t;
struct chunk_store_t;
struct physics_params_t;

#define R_USE_ACTION_GOD_BREAK PACKET_ACTION_NONE
#define R_USE_ACTION_WIRE PACKET_ACTION_WIRE_TOOL
#define R_USE_VIEW_REACH_SQ 144.0
#define R_USE_WINDOW_WAIT_MS 1500u

// What exactly is aimed at in a cell.
struct r_use_aim_t {
    uint8_t layered;
    uint8_t modeled;
    uint8_t gas;
    uint8_t harvest_slot; // 1..16, 0 none
    uint16_t cell_block;
    uint16_t aimed_block;
    uint8_t aimed_phase;
    uint16_t ids[16];
    uint8_t phases[16];
};

// The session's senders; tests put recorders in their place.
struct r_use_sender_t {
    bool (*item_use)(client_network_t *net, const packet_item_use_t *packet);
    bool (*pickup)(client_network_t *net, uint32_t item_id, uint32_t count, uint8_t hand);
    bool (*entity_open)(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t hand);
};

// The caller holds the store's edit lock.
void r_use_aim_resolve(chunk_store_t *store, const lookat_block_event_t *target, r_use_aim_t *out);
// action_id NULL: god break.
void r_use_block_perform(client_network_t *net, const char *action_id, const lookat_block_event_t *target,
                         const char *held_key);
void r_use_craft_perform(client_network_t *net, const char *action_id, const lookat_item_event_t *target);
int32_t r_use_wire_terminal(client_network_t *net, const lookat_block_event_t *target);
// The send's result, or the negative terminal result when none is aimed.
int32_t r_use_wire_perform(client_network_t *net, const lookat_block_event_t *target, bool cut);
void r_use_window_pump(client_network_t *net);
bool r_use_entity_open(client_network_t *net, const lookat_block_event_t *target, bool sides);
// The held stack goes to state (free it with item_state_free); the query
// points at it.
void r_use_query_held(action_ctx_t *out, client_network_t *net, const char *held_key, item_state_t *state);
bool _use_layer_predict(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint8_t slot, uint16_t block, uint16_t empty, uint8_t empty_phase);

// For tests and benches: the senders (NULL restores the session's) and the
// monotonic clock in ms (NULL restores the platform's).
void r_use_sender_set(const r_use_sender_t *sender);
const r_use_sender_t *r_use_sender_get(void);
void r_use_clock_set(uint64_t (*now_ms)(void));
uint64_t r_use_now_ms(void);
// Forgets the pending window.
void r_use_window_reset(void);
