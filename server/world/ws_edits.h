// Edit commands: the two queues that players, the console, scripts and the
// physics fill, the drain that applies them inside the tick under the edit
// lock, the shared after-edit steps (settling, propagation, BLOCK_UPDATE),
// the refusal notices, the physics change callback and the batched change
// broadcast. Not for callers outside server/world, but for the entry points
// declared in world_service.h.
#pragma once

#include <cstdint>
#include <vector>

#include "content/item_state.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"
#include "world/block_edit.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_internal.h"

enum {
    WS_EDIT_BLOCK = 0,
    WS_EDIT_LAYER = 1,
    WS_EDIT_ITEM_USE = 2,
    WS_EDIT_GEN_ITEM = 3,
    WS_EDIT_ITEM_PLACE = 4,
    WS_EDIT_PHYSICS_QUERY = 5,
    WS_EDIT_BURST = 6,
    // Script sets and clears of cells of one chunk, applied in order.
    WS_EDIT_BLOCK_RUN = 7,
};

#define WS_EDIT_LOW_BUDGET 1024u
#define WS_EDIT_WAIT_WARN 100u
#define WS_EDIT_WAIT_DROP 200u
// Commands one player may have waiting; past it requests are refused.
#define WS_EDIT_PLAYER_MAX 512u
#define WS_BCAST_MS 150u
#define WS_BCAST_REACH 5
#define WS_BCAST_BATCH 64u
#define WS_BLOCK_UPDATE_MAX 155u
#define WS_GRANTS_MAX 16u

struct phys_heat_known_t;

struct ws_edit_cmd_t {
    ws_edit_cmd_t *next;
    uint32_t kind;
    uint16_t dimension;
    uint8_t player[16];
    uint8_t has_player;
    uint8_t god_mode;
    uint16_t waited;
    double position[3];
    packet_block_action_t block;
    packet_layer_action_t layer;
    packet_item_use_t use;
    int32_t cell[3];
    uint16_t item;
    uint32_t count;
    uint32_t cap;
    uint8_t exact;
    uint8_t hang_face;
    item_state_t item_state;
    uint8_t has_item_state;
    const char *container_item;
    ws_burst_t burst;
    packet_block_action_t *run; // owned, run_count entries (WS_EDIT_BLOCK_RUN)
    uint32_t run_count;
};

struct ws_edit_grant_t {
    const char *item;
    uint32_t count;
    item_state_t state;
};

// What an applier leaves for after the edit lock is released.
struct ws_edit_effect_t {
    uint8_t player[16];
    uint16_t dimension;
    int32_t x, y, z;
    const char *take_item;
    uint32_t take_count;
    const char *take_slot;
    char slot[32];
    const char *slot_item;
    item_state_t slot_state;
    uint8_t slot_state_set;
    uint32_t slot_consume;
    ws_edit_grant_t grants[WS_GRANTS_MAX];
    uint8_t grant_count;
    uint8_t apply;
    uint8_t keep;
};

// Queue. A new command is zeroed; push takes it (and frees it when the queue
// is not running). Pushing a player's command past its cap refuses it:
// false, the command freed.
ws_edit_cmd_t *ws_edit_cmd_alloc(uint32_t kind, uint16_t dimension);
bool ws_edit_push(ws_edit_cmd_t *cmd, bool low);
void ws_edit_cmd_free(ws_edit_cmd_t *cmd);
void ws_edit_queue_init(void);
void ws_edit_queue_free_all(void);
// Edits waiting in (high, low); a run counts each of its cells.
void ws_edit_queue_counts(uint64_t *high, uint64_t *low);
// The cell a command works on.
void ws_edit_cmd_cell(const ws_edit_cmd_t *cmd, int32_t out[3]);

// Simulation thread, edit lock held. The load flag loads missing chunks on
// the spot instead of waiting for them.
void ws_edits_drain(bool load, std::vector<ws_edit_effect_t> *effects);
// Simulation thread without the edit lock; frees the effects' states.
void ws_edit_effects_flush(std::vector<ws_edit_effect_t> *effects, bool drop_overflow);

// After-edit steps, edit lock held.
bool ws_block_update_pack(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float delta,
                          packet_block_update_t *out);
// Packs into bytes (at least WS_BLOCK_UPDATE_MAX); 0 on failure.
uint32_t ws_block_update_bytes(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float delta, uint8_t *bytes);
void ws_broadcast_block_update(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float delta);
void ws_send_block_update(ws_dimension_t *dim, const uint8_t player[16], int32_t x, int32_t y, int32_t z);
float ws_cell_temperature_delta(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_edit_settled(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float temperature, bool seeded);
void ws_settled_seeded(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float capacity, float temperature);
void ws_edit_displaced(ws_dimension_t *dim, const block_edit_result_t *result);
void ws_edit_propagate(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// The same; piles resting on the cell are looked at only when piles_above.
void ws_edit_propagate_ex(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, bool piles_above);
void ws_dim_dirty_mark(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// Heat capacity (J/K) of the matter in the cell.
float ws_matter_cap(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// After matter left the cell: the share of its banked latent heat that left
// with it, by the fall of the matter's heat capacity from before. The cell
// keeps the rest; returns what was taken.
float ws_latent_take(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float before);
// A per-cell random seed.
uint64_t ws_cell_rng(int32_t x, int32_t y, int32_t z, uint64_t salt);
// The held item's latent heat (times units) and statuses brought into a newly
// placed cell.
void ws_placed_state(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t block, const item_state_t *held,
                     uint32_t units);
void ws_player_action_send(uint16_t dimension, const uint8_t except[16], uint8_t kind, int32_t x, int32_t y,
                           int32_t z, uint16_t value);

// The change callback of world operations: user is the dimension record.
void ws_fire_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta, uint32_t flags);
// Between begin and end (nested, simulation thread, edit lock held) a heat
// transfer's follow-up (neighbours woken, chunk saved, players told) waits
// and runs once for each cell touched when the outermost end comes.
void ws_heat_defer_begin(void);
void ws_heat_defer_end(void);
// Joules actually taken (0 on refusal); limit 0 is none.
float ws_heat_add_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float joules, float limit);
// The same with the parameters of the cell's column, which the caller took
// from ws_dim_params_at.
float ws_heat_add_with_locked(ws_dimension_t *dim, const physics_params_t *column, int32_t x, int32_t y, int32_t z,
                              float joules, float limit);
// The same for a cell that holds matter, its capacity and ambient as the
// caller read them (physics_body_contacts) since nothing changed the cell.
float ws_heat_add_known_locked(ws_dimension_t *dim, const physics_params_t *column, int32_t x, int32_t y, int32_t z,
                               float joules, float limit, const phys_heat_known_t *known);

// Notices; any thread without the session mutex.
bool ws_use_notice_send(const uint8_t player[16], const char *key, uint8_t notice);
bool ws_use_failed_send(const uint8_t player[16], const char *key);
struct action_def_t;
// The operators' line on a refused item use; quiet writes it at debug level.
void ws_use_refusal_log(ws_dimension_t *dim, const uint8_t player[16], uint8_t god_mode, const action_def_t *action,
                        const packet_item_use_t *request, uint8_t quiet, const char *key, const char *reason);
bool ws_block_entity_used_send(const uint8_t player[16], uint16_t dimension, int32_t x, int32_t y, int32_t z);
// The actor's view of the cell corrected, then the notice.
void ws_refuse(ws_dimension_t *dim, const uint8_t player[16], int32_t x, int32_t y, int32_t z, const char *key);

// Physics callbacks (edit lock held).
void ws_physics_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta,
                          uint32_t kind);
void ws_physics_on_vent(void *user, uint16_t species, uint16_t units, int32_t x, int32_t y, int32_t z);
void ws_physics_on_exchange(void *user, uint16_t matter, uint8_t phase, int32_t units, int32_t x, int32_t y,
                            int32_t z);
void ws_physics_on_action_item(void *user, const char *item, uint32_t count, int32_t x, int32_t y, int32_t z,
                               int32_t cap, int32_t exact, int32_t hang_face);
// The batched change broadcast; at most once every WS_BCAST_MS.
void ws_bcast_flush(const ws_player_t *players, uint32_t count, uint64_t now);

// Appliers, edit lock held; player and effect may be NULL. Without a player,
// true when the cell was set or cleared.
bool ws_block_apply(uint16_t dimension, const packet_block_action_t *request, const uint8_t *player,
                    ws_edit_effect_t *effect);
// True when the layer edit was made.
bool ws_layer_apply(uint16_t dimension, const packet_layer_action_t *request, const uint8_t *player,
                    const item_state_t *poured, const char *container, ws_edit_effect_t *effect);
void ws_item_use_apply(uint16_t dimension, const uint8_t *player, uint8_t god_mode, const packet_item_use_t *request,
                       const double position[3], ws_edit_effect_t *effect);
