// Putting items into the world and taking them back: the players' place and
// pickup requests (tasks on the chunk pool that release the edit lock around
// every inventory call), the overflow search, exact placement, hanging, and
// what a use leaves of a tool or a pouring container.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/slots.h"
#include "engine/ids.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "net/packets_edit.h"
#include "net/packets_world.h"
#include "physics/phys_field.h"
#include "physics/phys_gravity.h"
#include "physics/physics_params.h"
#include "server/program/inventory.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_items.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"

// Squared reach of a pickup or of a placement onto a pile, as for edits.
#define _WS_REACH_SQ 144.0
// Multiplied by the unit aim vector, so a throw starts at the same speed however long the aim sent
// by the client was.
#define _WS_THROW_SPEED 5.0f
// Comes to 1.42 and is added to the player's y to get the height a throw starts from.
#define _WS_EYE_RISE (1.62 - 0.2)

// Index 0 is the left hand and 1 the right. Callers reduce their input to 0 or 1 before indexing,
// so a stray hand number from a packet can't read past the end.
static const char *const _ws_place_hand_slots[2] = {"base:left_hand", "base:right_hand"};

// ---- cells ----

static bool _ws_stratum_empty(uint16_t id, uint8_t phase, uint16_t medium)
{
    // Phase 2 counts as empty whatever the id is, and so does the dimension's own medium.
    return id == 0 || id == medium || phase == 2;
}

// Open means that both views of the cell are empty: the block word first, then each of its 16
// strata slots. One filled slot is enough to close the cell. Piles lying there are not looked at,
// so an open cell can still be full of items.
bool ws_cell_is_open(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    const uint16_t block = block_word_id(chunk_store_block_get(dim->store, x, y, z));
    if (block != 0 && block != dim->medium)
        return false;
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(dim->store, x, y, z, ids, phases);
    for (int i = 0; i < 16; i++)
        if (!_ws_stratum_empty(ids[i], phases[i], dim->medium))
            return false;
    return true;
}

// A resting place: an open cell whose lower neighbour is not open, so that the pile has something
// under it.
static bool _ws_candidate(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return ws_cell_is_open(dim, x, y, z) && !ws_cell_is_open(dim, x, y - 1, z);
}

// ---- placement by the world ----

void ws_item_place_overflow_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                                   uint32_t count, const item_state_t *state)
{
    // Cells around one inside the world stay inside int32 range.
    if (!dim || !dim->items || item == 0 || count == 0 || !chunk_world_pos_ok(x, y, z))
        return;
    // For each column the cell's own level is tried first, then one below, then one above.
    static const int32_t dys[3] = {0, -1, 1};
    const uint8_t orientation = orient_from_face(1, 0.0f);
    uint32_t remaining = count;
    // Pass 0 accepts cells that already hold a matching pile, so the items join existing piles
    // even when a free cell is nearer. Pass 1 accepts any candidate cell.
    for (int pass = 0; pass < 2; pass++)
        for (int32_t r = 0; r <= 8; r++)
            for (int32_t dx = -r; dx <= r; dx++)
                for (int32_t dz = -r; dz <= r; dz++) {
                    // Skips the inside of the square, which smaller radii have covered, so columns
                    // are visited ring by ring outwards. With r = 2, 16 of the 25 columns are
                    // visited; with r = 0, just the centre.
                    if (std::abs(dx) != r && std::abs(dz) != r)
                        continue;
                    for (int32_t dy : dys) {
                        const int32_t cx = x + dx, cy = y + dy, cz = z + dz;
                        if (!_ws_candidate(dim, cx, cy, cz))
                            continue;
                        if (pass == 0 && !ws_cell_stack_find(dim, cx, cy, cz, item, state))
                            continue;
                        // ws_cell_add returns how many it took, possibly fewer than asked, so the
                        // search goes on with the rest. Face 255 stands for a pile that hangs on
                        // no side.
                        remaining -= ws_cell_add(dim, cx, cy, cz, item, remaining, 255, 0.0f, orientation, false,
                                                 nullptr, state);
                        if (remaining == 0)
                            return;
                    }
                }
    // Reached when both passes leave something over. The rest goes to the cell first asked for,
    // which is not tested for being open or supported, and this is the one call that passes true
    // where the others pass false.
    ws_cell_add(dim, x, y, z, item, remaining, 255, 0.0f, orientation, true, nullptr, state);
}

// Tries the given cell, or the one above it when that is closed, and hands what does not fit to
// the overflow search. The caller must already hold the edit lock, as for the other functions
// ending in _locked.
void ws_item_place_at_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                             const item_state_t *state)
{
    if (!dim || !dim->items || item == 0 || count == 0 || !chunk_world_pos_ok(x, y, z))
        return;
    // The raised y is kept, so the overflow search below is centred on the upper cell too.
    if (!ws_cell_is_open(dim, x, y, z))
        y++;
    uint32_t placed = 0;
    if (ws_cell_is_open(dim, x, y, z))
        placed = ws_cell_add(dim, x, y, z, item, count, 255, 0.0f, orient_from_face(1, 0.0f), false, nullptr, state);
    if (placed < count)
        ws_item_place_overflow_locked(dim, x, y, z, item, count - placed, state);
}

// Hangs items on one of the four side faces, 2 to 5; other faces are ignored. One call tops up a
// single matching pile on that face or opens a single new one, so it hangs one stack at most.
void ws_item_hang_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                         uint8_t face, const item_state_t *state)
{
    if (!dim || !dim->items || face < 2 || face > 5 || count == 0 || item == 0 || !ws_cell_is_open(dim, x, y, z))
        return;
    const uint32_t stack = ws_item_stack_for(item, state);
    ws_items_dim_t *it = dim->items;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; k < cell.count; k++) {
        ws_item_t *p = &it->piles[cell.index[k]];
        if (p->face != face || !ws_item_stacks_with(p, item, state) || p->count >= stack)
            continue;
        const uint32_t n = count < stack - p->count ? count : stack - p->count;
        // The merge is given the pile's count before the addition, together with n, so it has to
        // come before the count is raised.
        item_state_merge(&p->state, p->count, state, n, ws_cell_ambient_k(dim, x, y, z));
        p->count += n;
        it->changed = 1;
        ws_item_spawn_broadcast(dim, p);
        return;
    }
    if (ws_cell_slot_count(dim, x, y, z) >= WS_CELL_PILES_MAX)
        return;
    // Mixing in the next item id gives piles hung one after another in the same cell different
    // offsets, while the cell's position keeps neighbouring cells apart.
    uint64_t seed = ws_cell_rng(x, y, z, 0) ^ ((uint64_t)g_service.next_item_id * 256u);
    const float h = rand_next_float(&seed), l = rand_next_float(&seed);
    // Keeps the pile off the edges of the face. A draw of 0.5 gives 0.5 along the face and, in the
    // call below, a height of 0.5 * 0.35 + 0.15 = 0.325.
    const float along = 0.25f + h * 0.5f;
    float ox = along, oz = along;
    // The coordinate across the face is pinned to the side where the supporting block is. Face 4
    // means the cell lies on the block's low x side, so the block is at this cell's x = 1; face 5
    // is the mirror case at x = 0, and faces 2 and 3 do the same in z.
    if (face == 4)
        ox = 1.0f;
    else if (face == 5)
        ox = 0.0f;
    else if (face == 2)
        oz = 1.0f;
    else
        oz = 0.0f;
    ws_slot_open(dim, x, y, z, item, count < stack ? count : stack, face, ox, l * 0.35f + 0.15f, oz,
                 orient_from_face(face, 0.0f), state);
}

// ---- after a use ----

void ws_tool_after_use(ws_dimension_t *dim, const uint8_t player[16], bool god_mode, const packet_item_use_t *use,
                       const item_def_t *def, uint32_t use_kind, const item_state_t *state_in,
                       item_state_t *state_out, bool *changed, bool *used_up)
{
    *changed = false, *used_up = false;
    // Both flags are cleared before this, so each early return below reports an unchanged item
    // that is not used up.
    if (!def)
        return;
    // Kind 2 wears the tool by one use. The result goes back through state_out and the flags; the
    // inventory is left to the caller.
    if (use_kind == 2) {
        const uint16_t uses = def->components.uses;
        // An item with one use, or none set, is spent at once, and state_out is not written.
        if (uses <= 1) {
            *used_up = true;
            return;
        }
        // A count of 0 means the tool has not been used yet, so its first use starts from the
        // definition. With uses = 3 the stored count goes 0, 2, 1, and the third use finds 1 and
        // reports the tool used up.
        const uint16_t left = state_in ? state_in->uses_left : 0;
        item_state_t copy{};
        if (state_in) {
            // The payload pointer is cleared on a shallow copy before the real copy is made, so
            // the new state carries none of the payload and the caller's state stays as it was.
            item_state_t bare = *state_in;
            bare.payload = nullptr;
            item_state_copy(&copy, &bare);
        }
        copy.uses_left = left == 0 ? (uint16_t)(uses - 1) : (uint16_t)(left - 1);
        *state_out = copy;
        *changed = true;
        *used_up = left == 1;
        return;
    }
    // Kind 3 pours a container. It needs a container item whose state names a content and holds at
    // least one unit; otherwise nothing happens.
    if (use_kind != 3 || !dim || !use || !state_in || def->components.container_layers == 0 ||
        state_in->content == 0 || state_in->content_units == 0)
        return;
    // The content is stored as an item id, so the way to a block leads through the item's material
    // name. Content whose block is not of the strata kind can't be poured as a layer.
    const item_def_t *content = items_def_by_id(state_in->content);
    const char *material = items_def_material(content);
    const block_def_t *block = material ? blocks_def_get(material) : nullptr;
    const uint16_t block_id = material ? blocks_id_get(material) : 0;
    if (!block || block_id == 0 || block->kind != BLOCK_KIND_STRATA)
        return;
    const block_edit_target_t target =
        block_edit_place_resolve(dim->store, use->x, use->y, use->z, use->face, dim->medium, false);
    logger_log(LOG_DEBUG, WS_TAG, "Pour: %s x%u from (%d,%d,%d) face %d -> (%d,%d,%d) slot %u", block->id,
               (unsigned)state_in->content_units, use->x, use->y, use->z, (int)use->face, target.x, target.y,
               target.z, (unsigned)target.slot);
    // The pour is not carried out here but queued as a layer edit. Since changed stays false, the
    // caller sees no new state from this call; the command carries the container's state and item
    // id for whoever executes it.
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_LAYER, dim->index);
    if (!cmd)
        return;
    cmd->layer.kind = 0;
    cmd->layer.x = target.x, cmd->layer.y = target.y, cmd->layer.z = target.z;
    cmd->layer.slot = target.slot;
    cmd->layer.block = block_id;
    cmd->layer.hand = use->hand;
    if (player) {
        memcpy(cmd->player, player, 16);
        cmd->has_player = 1;
    }
    cmd->god_mode = god_mode ? 1 : 0;
    // The command runs after this call returns, so it gets its own copy of the state instead of
    // the caller's pointer.
    item_state_copy(&cmd->item_state, state_in);
    cmd->has_item_state = 1;
    cmd->container_item = def->id;
    ws_edit_push(cmd, false);
}

// ---- the players' requests ----

struct _ws_place_task_t {
    // The request is held by value, because the task runs later on a pool thread, when the
    // caller's packet and uuid may be gone.
    uint16_t dimension;
    packet_item_place_t place;
    uint8_t uuid[16];
    bool god_mode;
};

// A count of 0 asks for the whole pile. The right flag matters just when the pickup turns into a
// swap with the hand.
struct _ws_pickup_task_t {
    uint16_t dimension;
    uint32_t id;
    uint32_t count;
    uint8_t uuid[16];
    bool right;
    bool god_mode;
};

// The service mutex and the edit lock; *dim NULL when the service stopped.
static void _ws_lock(uint16_t dimension, ws_dimension_t **dim)
{
    // Service mutex first, edit lock second, and _ws_unlock releases them in reverse. Both are
    // held even when *dim comes back NULL, so each call must be paired with _ws_unlock on every
    // path.
    thread_mutex_lock(&g_ws_service_mutex);
    ws_edit_lock();
    *dim = g_ws_active.load() ? ws_dim_get(dimension) : nullptr;
    // A dimension without an item store is reported as NULL too, so callers can use dim->items
    // without a test of their own.
    if (*dim && !(*dim)->items)
        *dim = nullptr;
}

static void _ws_unlock(void)
{
    ws_edit_unlock();
    thread_mutex_unlock(&g_ws_service_mutex);
}

// Also false when the player is known but is in another dimension by now, since the coordinates
// would mean nothing there.
static bool _ws_position(const uint8_t uuid[16], uint16_t dimension, double out[3])
{
    uint16_t at = 0;
    return ws_net_ops()->player_position_get(g_service.network, uuid, &out[0], &out[1], &out[2], &at) &&
           at == dimension;
}

// A pile's cell must be within reach, as the session checks for edits.
static bool _ws_reach(const uint8_t uuid[16], bool god_mode, uint16_t dimension, const ws_item_t *pile)
{
    // God mode skips the position lookup as well as the distance test.
    if (god_mode)
        return true;
    double at[3];
    if (!_ws_position(uuid, dimension, at))
        return false;
    // Measured from the player's position to the centre of the pile's cell, not to the pile's
    // offset inside it. The limit is inclusive: exactly 12 blocks gives 144 and passes.
    const double dx = pile->x + 0.5 - at[0], dy = pile->y + 0.5 - at[1], dz = pile->z + 0.5 - at[2];
    if (dx * dx + dy * dy + dz * dz <= _WS_REACH_SQ)
        return true;
    logger_log(LOG_DEBUG, WS_TAG, "Ignoring an out-of-reach request on the pile at (%d,%d,%d)", pile->x, pile->y,
               pile->z);
    return false;
}

// The inventory calls take names while piles store numeric ids. The result is NULL for an id
// without a definition, which callers have to test.
static const char *_ws_place_item_name(uint16_t item)
{
    const item_def_t *def = items_def_by_id(item);
    return def ? def->id : nullptr;
}

// Items that found no room go back to the player; what the inventory cannot
// hold stays unplaced.
static void _ws_place_give_back(const uint8_t uuid[16], const char *name, uint32_t count, const item_state_t *state,
                                float ambient)
{
    if (count > 0 && name)
        players_inventory_add(uuid, name, count, state, ambient);
}

// Takes and releases the locks itself, so it is called after the caller's own _ws_unlock. Gives 0
// when the dimension can't be had.
static float _ws_ambient_unlocked(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_dimension_t *dim = nullptr;
    _ws_lock(dimension, &dim);
    const float k = dim ? ws_cell_ambient_k(dim, x, y, z) : 0.0f;
    _ws_unlock();
    return k;
}

// Works in three steps: measure the room under the lock, take that many from the slot with the
// lock free, then lock again and add them. The world may change in between, so the last step
// trusts nothing found in the first but the pile's id.
static void _ws_place_onto(const _ws_place_task_t *t, const char *slot, const player_slot_view_t *view,
                           uint16_t item, uint32_t wanted, uint32_t stack)
{
    const item_state_t *state = &view->state;
    ws_dimension_t *dim = nullptr;
    _ws_lock(t->dimension, &dim);
    ws_item_t *pile = dim ? ws_item_find(dim, t->place.onto) : nullptr;
    if (pile && !_ws_reach(t->uuid, t->god_mode, t->dimension, pile)) {
        _ws_unlock();
        return;
    }
    // Stays 0 when the pile is gone or does not match, so both cases give the same no-room answer
    // as a full cell. It is 64 bits wide and is compared with wanted before being narrowed.
    uint64_t room = 0;
    if (pile && ws_item_stacks_with(pile, item, state))
        room = ws_cell_room(dim, pile->x, pile->y, pile->z, item, state);
    _ws_unlock();
    if (room == 0) {
        ws_use_failed_send(t->uuid, WS_NO_ROOM);
        return;
    }
    // The slot may hold less by now than the view says; from here on the code counts with what was
    // really taken.
    const uint32_t taken =
        players_slot_consume_item(t->uuid, slot, view->item, room < wanted ? (uint32_t)room : wanted);
    if (taken == 0)
        return;
    _ws_lock(t->dimension, &dim);
    // The earlier pointer is stale once the lock has been released, so the pile is looked up by id
    // again.
    pile = dim ? ws_item_find(dim, t->place.onto) : nullptr;
    if (!pile || !ws_item_stacks_with(pile, item, state)) {
        _ws_unlock();
        // The pile is gone: its cell is unknown, so the world's origin warms them.
        _ws_place_give_back(t->uuid, view->item, taken, state, _ws_ambient_unlocked(t->dimension, 0, 0, 0));
        server_inventory_send(t->uuid);
        return;
    }
    const int32_t x = pile->x, y = pile->y, z = pile->z;
    const float ambient = ws_cell_ambient_k(dim, x, y, z);
    uint32_t left = taken;
    // The pile the player pointed at is filled first. With a stack of 64, a pile of 60 and 10
    // taken, 4 go here and 6 go to ws_cell_add below.
    if (pile->count < stack) {
        const uint32_t n = left < stack - pile->count ? left : stack - pile->count;
        item_state_merge(&pile->state, pile->count, state, n, ambient);
        pile->count += n;
        left -= n;
        dim->items->changed = 1;
        ws_item_spawn_broadcast(dim, pile);
    }
    // Read before ws_cell_add, which can change the pile list and leave the pointer stale.
    const uint8_t face = pile->face, orientation = pile->orientation;
    const float oy = pile->oy;
    if (left > 0)
        left -= ws_cell_add(dim, x, y, z, item, left, face, oy, orientation, false, nullptr, state);
    _ws_unlock();
    _ws_place_give_back(t->uuid, view->item, left, state, ambient);
    // The placing action is sent when at least one item landed, not when they all went back.
    if (left < taken)
        ws_player_action_send(t->dimension, t->uuid, PACKET_PLAYER_ACTION_PLACED, x, y, z, 0);
    server_inventory_send(t->uuid);
}

static void _ws_place_throw(const _ws_place_task_t *t, const char *slot, const player_slot_view_t *view,
                            uint16_t item, uint32_t wanted, uint32_t stack)
{
    // For a throw the aim fields are a direction; _ws_place_face reads the same fields as offsets
    // inside a cell.
    const double d[3] = {t->place.aim_x, t->place.aim_y, t->place.aim_z};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double at[3];
    // A NaN or infinite component makes the length non-finite, so one test covers all three. A
    // length near zero has no direction and would spoil the division below.
    if (!std::isfinite(length) || length < 0.001 || !_ws_position(t->uuid, t->dimension, at))
        return;
    const double u[3] = {d[0] / length, d[1] / length, d[2] / length};
    // Starts 0.6 along the aim from eye height. A player at (10.5, 64, 10.5) aiming along +x
    // starts the pile at (11.1, 65.42, 10.5), which is cell (11, 65, 10) with offsets 0.1, 0.42
    // and 0.5.
    const double start[3] = {at[0] + 0.6 * u[0], at[1] + _WS_EYE_RISE + 0.6 * u[1], at[2] + 0.6 * u[2]};
    // floor, not a plain cast: -0.4 belongs to cell -1 with offset 0.6, while a cast would give
    // cell 0 and a negative offset.
    const int32_t x = (int32_t)std::floor(start[0]), y = (int32_t)std::floor(start[1]),
                  z = (int32_t)std::floor(start[2]);
    const float ox = (float)(start[0] - x), oy = (float)(start[1] - y), oz = (float)(start[2] - z);
    ws_dimension_t *dim = nullptr;
    _ws_lock(t->dimension, &dim);
    // The start cell is tested before anything leaves the inventory, so a refused throw costs no
    // items.
    bool refused = !dim;
    if (dim) {
        physics_params_t params;
        ws_dim_params_at(dim, x, z, &params);
        refused = ws_item_blocked(dim, &params, x, y, z) || ws_cell_slot_count(dim, x, y, z) >= WS_CELL_PILES_MAX;
    }
    _ws_unlock();
    if (refused) {
        ws_use_failed_send(t->uuid, WS_NO_ROOM);
        return;
    }
    // A throw makes one pile, so it takes one stack at most, even if more was asked for.
    const uint32_t taken = players_slot_consume_item(t->uuid, slot, view->item, stack < wanted ? stack : wanted);
    if (taken == 0)
        return;
    _ws_lock(t->dimension, &dim);
    ws_item_t *pile = nullptr;
    float ambient = 0.0f;
    if (dim) {
        ambient = ws_cell_ambient_k(dim, x, y, z);
        // Tested again because the cell may have filled while the lock was free. If no pile comes
        // of it, the items go back below.
        if (ws_cell_slot_count(dim, x, y, z) < WS_CELL_PILES_MAX)
            pile = ws_slot_open(dim, x, y, z, item, taken, 255, ox, oy, oz, orient_from_face(1, 0.0f), &view->state);
        if (pile) {
            // Speed and the awake flag are set under the same lock that opened the pile, so
            // nothing else holding the lock sees it at rest in mid-air.
            pile->vx = (float)(_WS_THROW_SPEED * u[0]);
            pile->vy = (float)(_WS_THROW_SPEED * u[1]);
            pile->vz = (float)(_WS_THROW_SPEED * u[2]);
            pile->awake = 1;
        }
    }
    _ws_unlock();
    if (!pile)
        _ws_place_give_back(t->uuid, view->item, taken, &view->state, ambient);
    server_inventory_send(t->uuid);
}

// A NaN fails both comparisons and comes out unchanged, which is why the caller tests isfinite
// first.
static float _ws_unit(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Opens a new pile in the cell next to the clicked face, using the same measure, take and add
// steps as _ws_place_onto. Items that find no room on the second look are given back.
static void _ws_place_face(const _ws_place_task_t *t, const char *slot, const player_slot_view_t *view,
                           uint16_t item, uint32_t wanted, uint32_t stack)
{
    const packet_item_place_t *r = &t->place;
    // Offsets come from the wire: a value that is no number is refused.
    if (!std::isfinite(r->aim_x) || !std::isfinite(r->aim_y) || !std::isfinite(r->aim_z))
        return;
    const float ox = _ws_unit(r->aim_x), oy = _ws_unit(r->aim_y), oz = _ws_unit(r->aim_z);
    // The cell comes from the wire: it may lie at the end of int32's range.
    int64_t cell[3] = {r->x, r->y, r->z};
    // Steps from the clicked block to the neighbour on that face: even faces go down an axis and
    // odd ones up, for y, z and x in turn. A face above 5 keeps the given cell.
    switch (r->face) {
    case 0: cell[1]--; break;
    case 1: cell[1]++; break;
    case 2: cell[2]--; break;
    case 3: cell[2]++; break;
    case 4: cell[0]--; break;
    case 5: cell[0]++; break;
    default: break;
    }
    // The range is half open, from -limit to limit - 1, and is tested in 64 bits, before the
    // narrowing casts.
    const int64_t limit = CHUNK_WORLD_LIMIT;
    for (int64_t c : cell)
        if (c < -limit || c >= limit) {
            ws_use_failed_send(t->uuid, WS_NO_ROOM);
            return;
        }
    const int32_t x = (int32_t)cell[0], y = (int32_t)cell[1], z = (int32_t)cell[2];
    // Orientations 0 to 23 are taken as sent; a larger value falls back to the one derived from
    // the face.
    const uint8_t orientation = r->orientation < 24 ? r->orientation : orient_from_face(r->face, 0.0f);
    const item_state_t *state = &view->state;
    ws_dimension_t *dim = nullptr;
    _ws_lock(t->dimension, &dim);
    uint64_t room = 0;
    // A new pile needs a free slot of its own here, so a cell with the maximum number of piles
    // counts as full even if a matching pile in it could take more.
    if (dim && ws_cell_slot_count(dim, x, y, z) < WS_CELL_PILES_MAX)
        room = ws_cell_room(dim, x, y, z, item, state);
    _ws_unlock();
    if (room == 0) {
        // dim is used here just as a flag, the lock being released: a full cell is answered, a
        // stopped service is not.
        if (dim)
            ws_use_failed_send(t->uuid, WS_NO_ROOM);
        return;
    }
    const uint32_t taken =
        players_slot_consume_item(t->uuid, slot, view->item, room < wanted ? (uint32_t)room : wanted);
    if (taken == 0)
        return;
    _ws_lock(t->dimension, &dim);
    uint32_t left = taken;
    float ambient = 0.0f;
    if (dim) {
        ambient = ws_cell_ambient_k(dim, x, y, z);
        if (ws_cell_slot_count(dim, x, y, z) < WS_CELL_PILES_MAX) {
            // Up to one stack goes to the exact spot aimed at, and the rest is spread in the cell.
            // With a stack of 64 and 100 taken, 64 land at the offsets and 36 go through
            // ws_cell_add.
            const uint32_t first = taken < stack ? taken : stack;
            // If the slot can't be opened, left still equals taken and the whole amount is given
            // back.
            if (ws_slot_open(dim, x, y, z, item, first, r->face, ox, oy, oz, orientation, state)) {
                left -= first;
                if (left > 0)
                    left -= ws_cell_add(dim, x, y, z, item, left, r->face, oy, orientation, false, nullptr, state);
            }
        }
    }
    _ws_unlock();
    _ws_place_give_back(t->uuid, view->item, left, state, ambient);
    if (left < taken)
        ws_player_action_send(t->dimension, t->uuid, PACKET_PLAYER_ACTION_PLACED, x, y, z, 0);
    server_inventory_send(t->uuid);
}

// A strata matter that is liquid or gas where it lands is poured as a layer.
static bool _ws_place_pours(const _ws_place_task_t *t, const item_def_t *def)
{
    // True means the request is settled and the caller must not place a pile; false sends it on to
    // the ordinary placement.
    const block_def_t *block = def->block ? blocks_def_get(def->block) : nullptr;
    const uint16_t block_id = def->block ? blocks_id_get(def->block) : 0;
    if (!block || block_id == 0 || block->kind != BLOCK_KIND_STRATA)
        return false;
    ws_dimension_t *dim = nullptr;
    _ws_lock(t->dimension, &dim);
    // Reported as settled, so that nothing more is tried in a dimension that can't be had.
    if (!dim) {
        _ws_unlock();
        return true;
    }
    const packet_item_place_t *r = &t->place;
    const block_edit_target_t target = block_edit_place_resolve(dim->store, r->x, r->y, r->z, r->face, dim->medium,
                                                                false);
    physics_params_t params;
    ws_dim_params_at(dim, target.x, target.z, &params);
    // The phase depends on temperature and pressure at the target cell, so the same matter may be
    // poured in one place and laid down as a pile in another.
    float temperature = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &params, target.x, target.y, target.z, &temperature, &pressure);
    _ws_unlock();
    const uint8_t phase = physics_phase_for(block, temperature, pressure);
    // Phase 0 is placed as an ordinary item.
    if (phase == 0)
        return false;
    // Matter that is not solid can't be thrown: without a face the request ends here, and nothing
    // is taken from the hand.
    if (r->face == 255)
        return true;
    packet_layer_action_t layer{};
    layer.kind = 0;
    layer.x = target.x, layer.y = target.y, layer.z = target.z;
    layer.slot = target.slot;
    layer.block = block_id;
    layer.hand = r->hand == 1 ? 1 : 0;
    // Goes through the same entry as a player's own layer edit, and is called after the locks have
    // been released.
    world_service_layer_action(t->uuid, t->dimension, &layer, t->god_mode, nullptr);
    return true;
}

static void _ws_item_place_apply(const _ws_place_task_t *t)
{
    // A slot named in the packet wins over the hand. An empty name picks the hand, where any
    // number but 1 means left.
    const char *slot = t->place.slot[0] ? t->place.slot : _ws_place_hand_slots[t->place.hand == 1 ? 1 : 0];
    player_slot_view_t view{};
    if (!players_slot_get(t->uuid, slot, &view))
        return;
    const uint16_t item = view.item[0] && view.count > 0 ? items_id_get(view.item) : 0;
    const item_def_t *def = item ? items_def_by_id(item) : nullptr;
    // Pouring is considered just for a plain hand placement, with neither a named slot nor a
    // target pile. The pour test stands last because it takes the lock and may itself send the
    // edit.
    if (def && !(t->place.slot[0] == 0 && t->place.onto == 0 && _ws_place_pours(t, def))) {
        // A count of 0 means the whole slot, and a count above what the slot holds is cut to it:
        // asking for 10 of 4 gives 4.
        const uint32_t wanted = t->place.count != 0 && t->place.count < view.count ? t->place.count : view.count;
        const uint32_t stack = ws_item_stack_for(item, &view.state);
        // A target pile takes precedence over the face, and face 255 means a throw.
        if (t->place.onto != 0)
            _ws_place_onto(t, slot, &view, item, wanted, stack);
        else if (t->place.face == 255)
            _ws_place_throw(t, slot, &view, item, wanted, stack);
        else
            _ws_place_face(t, slot, &view, item, wanted, stack);
    }
    // The helpers above borrow the view's state, so it is released here, once, after whichever of
    // them ran.
    item_state_free(&view.state);
}

static void _item_place_task(void *arg)
{
    _ws_place_task_t *t = (_ws_place_task_t *)arg;
    // The service may have stopped between queueing and running. The task is deleted either way,
    // as it owns itself once queued.
    if (g_ws_active.load())
        _ws_item_place_apply(t);
    delete t;
}

// Gives a stack to the hand, the rest to the inventory, the rest of that to
// the ground at the cell.
static void _ws_hand_give(const uint8_t uuid[16], uint16_t dimension, const char *hand, const char *name,
                          uint32_t count, const item_state_t *state, int32_t x, int32_t y, int32_t z)
{
    const float ambient = _ws_ambient_unlocked(dimension, x, y, z);
    // The two calls report opposite things: players_slot_give returns how many it accepted,
    // players_inventory_add how many were left over.
    uint32_t left = count - players_slot_give(uuid, hand, name, count, state, ambient);
    if (left > 0)
        left = players_inventory_add(uuid, name, left, state, ambient);
    if (left > 0) {
        ws_dimension_t *dim = nullptr;
        _ws_lock(dimension, &dim);
        if (dim)
            ws_item_place_overflow_locked(dim, x, y, z, items_id_get(name), left, state);
        _ws_unlock();
    }
}

// Used when the inventory has no room for any of the pile: the held stack is laid in the pile's
// cell and the hand gets items from the pile. It goes through completely or the held stack is
// handed back.
static void _ws_pickup_swap(const _ws_pickup_task_t *t, uint16_t item, uint32_t count, const item_state_t *state,
                            int32_t x, int32_t y, int32_t z)
{
    const char *hand = _ws_place_hand_slots[t->right ? 1 : 0];
    player_slot_view_t held{};
    if (!players_slot_get(t->uuid, hand, &held))
        return;
    // This first look changes nothing. An empty hand, an unknown item or the same item as the
    // pile's leaves nothing to swap.
    const uint16_t held_item = held.item[0] && held.count > 0 ? items_id_get(held.item) : 0;
    item_state_free(&held.state);
    if (held_item == 0 || held_item == item)
        return;
    player_slot_view_t stack{};
    if (!players_slot_take(t->uuid, hand, 0, &stack))
        return;
    // From here on the code uses the stack really taken, as the hand may have changed since the
    // first look.
    const uint16_t stack_item = items_id_get(stack.item);
    // The hand receives one stack at most, and fewer if the request asked for fewer.
    uint32_t pick = count < ws_item_stack_for(item, state) ? count : ws_item_stack_for(item, state);
    if (t->count != 0 && t->count < pick)
        pick = t->count;
    ws_dimension_t *dim = nullptr;
    _ws_lock(t->dimension, &dim);
    ws_item_t *pile = dim ? ws_item_find(dim, t->id) : nullptr;
    uint32_t put = 0;
    // The pile must be just as the pickup task saw it, with the same item and count, and the cell
    // must have room for the whole held stack. Otherwise put stays 0 and the stack goes back to
    // the player.
    if (pile && stack_item != 0 && pile->item == item && pile->count == count &&
        ws_cell_room(dim, x, y, z, stack_item, &stack.state) >= stack.count) {
        const uint8_t face = pile->face, orientation = pile->orientation;
        const float oy = pile->oy;
        put = ws_cell_add(dim, x, y, z, stack_item, stack.count, face, oy, orientation, false, nullptr, &stack.state);
        if (put == stack.count) {
            // Looked up again because ws_cell_add may have changed the pile list.
            pile = ws_item_find(dim, t->id);
            // A pile of 80 with a pick of 64 keeps 16. One of 20 with a pick of 20 is removed, and
            // clients are told so by its id.
            if (pile && pile->count > pick) {
                pile->count -= pick;
                dim->items->changed = 1;
                ws_item_spawn_broadcast(dim, pile);
            } else if (pile) {
                ws_item_entity_drop(dim, (uint64_t)(pile - dim->items->piles));
                ws_item_despawn_broadcast(t->id);
            }
        }
    }
    _ws_unlock();
    const char *name = _ws_place_item_name(item);
    // Either the whole stack was laid down and the hand gets the picked items, or what was not
    // laid down returns to the hand. Both run with the lock free, as _ws_hand_give takes it
    // itself.
    if (put == stack.count && put > 0 && name)
        _ws_hand_give(t->uuid, t->dimension, hand, name, pick, state, x, y, z);
    else if (stack.count > put)
        _ws_hand_give(t->uuid, t->dimension, hand, stack.item, stack.count - put, &stack.state, x, y, z);
    item_state_free(&stack.state);
    server_inventory_send(t->uuid);
}

// Takes back up to count of the item from the slots past the hands: the
// sub-slots a give filled, or wherever the player moved the stack meanwhile.
// A worn container is never taken, as that would drop its sub-slots.
static uint32_t _ws_pickup_take_back(const uint8_t uuid[16], const char *name, uint32_t count)
{
    std::vector<player_slot_view_t> rows(PLAYERS_INVENTORY_ROWS_MAX);
    const uint32_t n = players_inventory_get(uuid, rows.data(), (uint32_t)rows.size());
    uint32_t taken = 0;
    // The loop runs on after enough has been taken, because every row's state still has to be
    // freed.
    for (uint32_t i = 0; i < n; i++) {
        slot_def_t def{};
        // A slot without a definition counts as no container, so its items can be taken back.
        if (taken < count && strcmp(rows[i].item, name) == 0 &&
            !(slots_def_copy(rows[i].slot, &def) && def.kind == SLOT_KIND_CONTAINER))
            taken += players_slot_consume_item(uuid, rows[i].slot, name, count - taken);
        item_state_free(&rows[i].state);
    }
    return taken;
}

// Copies the pile's data under the lock, gives the items to the player with the lock free, then
// locks again to shrink the pile by the same amount. If the pile no longer holds that many, the
// difference is taken back from the player.
static void _item_pickup_task(void *arg)
{
    _ws_pickup_task_t *t = (_ws_pickup_task_t *)arg;
    ws_dimension_t *dim = nullptr;
    _ws_lock(t->dimension, &dim);
    const ws_item_t *pile = dim ? ws_item_find(dim, t->id) : nullptr;
    if (!pile || !_ws_reach(t->uuid, t->god_mode, t->dimension, pile)) {
        _ws_unlock();
        delete t;
        return;
    }
    const uint16_t item = pile->item;
    const uint32_t count = pile->count;
    const int32_t x = pile->x, y = pile->y, z = pile->z;
    item_state_t state{};
    // A copy of its own, since the pile may be gone by the time the inventory reads the state.
    item_state_copy(&state, &pile->state);
    const float ambient = ws_cell_ambient_k(dim, x, y, z);
    _ws_unlock();

    // An item with a payload is picked up one at a time. Otherwise a count within the pile is
    // obeyed and anything else means all of it: from a pile of 12, 5 gives 5, while 0 or 40 gives
    // 12.
    const uint32_t take = state.payload ? 1u : t->count >= 1 && t->count <= count ? t->count : count;
    const char *name = _ws_place_item_name(item);
    // players_inventory_add returns what did not fit, so added is what the player really got.
    const uint32_t added = name ? take - players_inventory_add(t->uuid, name, take, &state, ambient) : 0;
    if (added == 0) {
        if (name)
            _ws_pickup_swap(t, item, count, &state, x, y, z);
    } else {
        _ws_lock(t->dimension, &dim);
        ws_item_t *again = dim ? ws_item_find(dim, t->id) : nullptr;
        uint32_t removed = 0;
        // With 5 added and 8 left in the pile, it shrinks to 3. With just 3 left, the pile is
        // removed, removed becomes 3, and the other 2 are taken back below. A pile that is gone
        // leaves removed at 0.
        if (again && again->count > added) {
            again->count -= added;
            removed = added;
            dim->items->changed = 1;
            ws_item_spawn_broadcast(dim, again);
        } else if (again) {
            removed = again->count;
            ws_item_entity_drop(dim, (uint64_t)(again - dim->items->piles));
            ws_item_despawn_broadcast(t->id);
        }
        _ws_unlock();
        // The pile changed while the lock was free (taken, merged, melted):
        // the player keeps only what left it, so no item is made twice.
        for (const char *hand : {_ws_place_hand_slots[1], _ws_place_hand_slots[0]})
            if (removed < added)
                removed += players_slot_consume_item(t->uuid, hand, name, added - removed);
        // The hands were searched first; the other slots follow if the items are not found there.
        if (removed < added)
            removed += _ws_pickup_take_back(t->uuid, name, added - removed);
        server_inventory_send(t->uuid);
        ws_player_action_send(t->dimension, t->uuid, PACKET_PLAYER_ACTION_PICKED_UP, x, y, z, item);
    }
    item_state_free(&state);
    delete t;
}

// Players' place and pickup tasks in arrival order. Each goes in with a job
// at the front of the chunk pool, which would otherwise hold a throw behind
// every queued chunk generation (minutes on a loaded server); the job runs
// the oldest task, so two requests of one player still start in order.
struct _ws_item_task_t {
    // The argument belongs to the function, which deletes it when it runs.
    thread_job_fn_t fn;
    void *arg;
};
static std::mutex _ws_item_tasks_lock;
static std::deque<_ws_item_task_t> _ws_item_tasks;

static void _ws_item_task_next(void *)
{
    _ws_item_task_t task{};
    {
        // Held just while the task is taken off the queue. Running the task under it would block
        // new requests and the other pool threads for as long as the task takes.
        std::lock_guard<std::mutex> hold(_ws_item_tasks_lock);
        if (_ws_item_tasks.empty())
            return;
        task = _ws_item_tasks.front();
        _ws_item_tasks.pop_front();
    }
    task.fn(task.arg);
}

// False when the task could not be queued; the caller still owns arg then.
static bool _ws_item_task_submit(thread_job_fn_t fn, void *arg)
{
    // Held over both the push and the submit. A job that starts at once has to wait for it, and on
    // failure the last entry is still the one pushed here, so pop_back removes the right task.
    std::lock_guard<std::mutex> hold(_ws_item_tasks_lock);
    // Growing the queue may throw when memory runs out; that becomes a plain false.
    try {
        _ws_item_tasks.push_back(_ws_item_task_t{fn, arg});
    } catch (...) {
        return false;
    }
    if (thread_pool_submit_front(g_service.chunk_pool, _ws_item_task_next, nullptr))
        return true;
    _ws_item_tasks.pop_back();
    return false;
}

// Checked before the task is made, so the pool and the dimension index can be used from then on.
// The running state is tested again when the task runs.
static bool _ws_entry_ok(const uint8_t *uuid, uint16_t dimension)
{
    return uuid && g_service.chunk_pool && g_ws_active.load() && dimension < g_service.dimension_count;
}

void world_service_item_place(const uint8_t *uuid, uint16_t dimension, const packet_item_place_t *place,
                              bool godmode, void *user)
{
    (void)user;
    if (!place || !_ws_entry_ok(uuid, dimension))
        return;
    // Returns null instead of throwing when memory runs out, and the request is then dropped.
    _ws_place_task_t *t = new (std::nothrow) _ws_place_task_t();
    if (!t)
        return;
    t->dimension = dimension;
    t->place = *place;
    // The slot name comes from the wire and may lack an end; it is terminated here, before it is
    // read as a string.
    t->place.slot[sizeof t->place.slot - 1] = 0;
    memcpy(t->uuid, uuid, 16);
    t->god_mode = godmode;
    // On success the task deletes itself, so t must not be touched afterwards; on failure it is
    // still ours to free.
    if (!_ws_item_task_submit(_item_place_task, t))
        delete t;
}

// Reach and the pile's existence are not tested here but when the task runs, against the player's
// position at that moment.
void world_service_item_pickup(const uint8_t *uuid, uint16_t dimension, uint32_t id, bool right_hand,
                               uint32_t count, bool godmode, void *user)
{
    (void)user;
    if (!_ws_entry_ok(uuid, dimension))
        return;
    _ws_pickup_task_t *t = new (std::nothrow) _ws_pickup_task_t();
    if (!t)
        return;
    t->dimension = dimension;
    t->id = id;
    t->count = count;
    memcpy(t->uuid, uuid, 16);
    t->right = right_hand;
    t->god_mode = godmode;
    if (!_ws_item_task_submit(_item_pickup_task, t))
        delete t;
}
