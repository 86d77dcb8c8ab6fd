// Placement: see place.h.
#include "client/control/place.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/control/use_perform.h"
#include "client/control/use_services.h"
#include "client/graphics/input.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/item_state.h"
#include "content/items.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "physics/phys_actions.h"
#include "physics/phys_field.h"
#include "physics/physics_params.h"
#include "render/world/renderer.h"
#include "ui/ui.h"
#include "world/chunk_cells.h"

// Turns the secondary click, the item key, named-slot drops and the pick into packets, local edits
// and item keys. A block placement takes the target that lookat holds, finds the held block, picks
// a cell, sends its packet and then makes the edit on the local store without waiting for a reply.
// Store work runs between chunk_store_edit_lock and an unlock, inside an acquired store reference,
// and each exit has to release both. Press and repeat state lives in g_place and g_renderer and
// belongs to the main thread; renderer_item_drop touches neither that state nor g_place_slots,
// because it may run elsewhere.
#define _PLACE_TAG "Renderer"

struct _place_state_t {
    uint8_t item_held;
    uint64_t item_next_ms;
};

static _place_state_t g_place;
static uint64_t (*g_place_clock)(void) = nullptr;
// Main-thread scratch for the inventory sum.
static packet_inventory_slot_t g_place_slots[PACKET_INVENTORY_SLOTS_MAX];

static uint64_t _now_ms(void)
{
    return g_place_clock ? g_place_clock() : time_monotonic_ms_get();
}

void r_place_clock_set(uint64_t (*now_ms)(void))
{
    g_place_clock = now_ms;
}

void r_place_reset(void)
{
    g_place = {};
    g_renderer.hand_prev[0] = g_renderer.hand_prev[1] = 0;
}

uint8_t renderer_selected_hand(void)
{
    return g_renderer.hand;
}

uint8_t renderer_mouse_captured(void)
{
    return g_renderer.mouse_captured;
}

void r_hand_select_poll(void)
{
    // A hand changes on the frame its key goes down, not while it is held. If both keys go down in
    // one frame, the right test runs last and hand ends as 1.
    bool left = input_action_active(R_INPUT_SELECT_LEFTHAND), right = input_action_active(R_INPUT_SELECT_RIGHTHAND);
    if (left && !g_renderer.hand_prev[0])
        g_renderer.hand = 0;
    if (right && !g_renderer.hand_prev[1])
        g_renderer.hand = 1;
    g_renderer.hand_prev[0] = left ? 1 : 0;
    g_renderer.hand_prev[1] = right ? 1 : 0;
}

uint8_t r_place_shape_effective(const block_def_t *def, uint8_t shape)
{
    // A modeled block that doesn't allow shapes ignores the chosen build shape and is placed as
    // shape 0; a null def keeps the shape.
    if (def && def->kind == BLOCK_KIND_MODELED && !def->allow_shaped)
        return 0;
    return shape;
}

uint64_t r_place_inventory_sum(client_network_t *net, const char *key)
{
    if (!net || !key || !key[0])
        return 0;
    // The same item can lie in several slots, so stacks of 30 and 12 count as 42. The slots must
    // be freed once summed, as g_place_slots is reused by the next call.
    uint32_t count = client_network_inventory_get(net, g_place_slots, PACKET_INVENTORY_SLOTS_MAX);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(g_place_slots[i].item, key) == 0)
            sum += g_place_slots[i].count;
    client_inventory_slots_free(g_place_slots, count);
    return sum;
}

void r_place_ambient(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float *temperature, float *pressure)
{
    physics_params_t params;
    if (g_renderer.session_running.load()) {
        r_physics_at(x, z, &params);
    } else {
        // Without a running session the column's own conditions aren't asked for; defaults are
        // used, with the empty block set as the medium.
        physics_params_from_dimension(nullptr, &params);
        params.medium = g_renderer.empty_block;
    }
    physics_ambient_at(store, &params, x, y, z, temperature, pressure);
}

// The phase the dimension's empty block takes at the conditions; 0 without one.
static uint8_t _empty_phase(float temperature, float pressure)
{
    const block_def_t *def = g_renderer.empty_block ? blocks_def_by_id(g_renderer.empty_block) : nullptr;
    return def ? physics_phase_for(def, temperature, pressure) : 0;
}

// The block the held item names, with its definition; 0 when none.
static uint16_t _held_block(client_network_t *net, char *key, size_t size, int32_t *count, const block_def_t **out)
{
    *out = nullptr;
    r_held_item_get(net, key, size, count);
    // key stays filled even when 0 is returned for an item that names no block, which
    // r_item_place_try relies on to place it as an item.
    if (!key[0])
        return 0;
    const item_def_t *item = items_def_get(key);
    const char *material = item ? items_def_material(item) : nullptr;
    uint16_t block = material ? blocks_id_get(material) : 0;
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (!def)
        return 0;
    *out = def;
    return block;
}

static void _camera_ray(float eye[3], float dir[3])
{
    r_camera_direction(&g_renderer.camera, dir);
    float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (length > 1e-6f)
        for (int i = 0; i < 3; i++)
            dir[i] /= length;
    eye[0] = (float)g_renderer.camera.x;
    eye[1] = (float)g_renderer.camera.y;
    eye[2] = (float)g_renderer.camera.z;
}

bool r_place_plan(chunk_store_t *store, uint16_t block, uint8_t shape, const lookat_block_event_t *target,
                  placement_plan_t *out)
{
    if (!store || !target || !out)
        return false;
    placement_request_t request;
    memset(&request, 0, sizeof request);
    request.at[0] = target->x, request.at[1] = target->y, request.at[2] = target->z;
    request.face = (uint8_t)target->face;
    float eye[3], dir[3];
    _camera_ray(eye, dir);
    for (int i = 0; i < 3; i++) {
        request.look[i] = dir[i];
        // The hit point is rebuilt from the ray: an eye at y 65.6 with a dir y of -0.6 and a
        // distance of 2.0 gives 64.4.
        request.hit[i] = eye[i] + dir[i] * target->distance;
        request.eye[i] = eye[i];
    }
    request.reach = R_PLACE_REACH;
    request.yaw = g_renderer.camera.yaw;
    request.alternate = input_action_active(INPUT_MOD1) ? 1 : 0;
    request.medium = g_renderer.empty_block;
    return placement_plan(store, block, shape, &request, out);
}

// Publishes the edited chunks, lets the meshers in and remeshes the cell.
static void _publish_unlock_remesh(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    // The caller must hold the edit lock, and this call gives it up, so a caller uses it in place
    // of chunk_store_edit_unlock and never together with it. The remesh is asked for only after
    // the unlock.
    chunk_store_publish_stale(store);
    chunk_store_edit_unlock(store);
    r_chunk_remesh_cell(x, y, z);
}

bool _layer_place_send(client_network_t *net, chunk_store_t *store, uint16_t block, const block_edit_target_t *target)
{
    float temperature = 0, pressure = 0;
    r_place_ambient(store, target->x, target->y, target->z, &temperature, &pressure);
    uint8_t phase = 0;
    uint16_t resolved = physics_place_resolve(block, target->x, target->y, target->z, temperature, pressure, &phase);
    // When the low two bits are 0, the value 4 selects between the two flat directions. At yaw 0,
    // |cos| is 1 and |sin| is 0, so a code of 0 becomes 4; at a quarter turn the sine is larger
    // and the code stays 0. Other orientations pass through unchanged.
    uint8_t code = target->orientation;
    // A layer lying flat runs along the axis the camera faces most.
    if ((code & 3) == 0 && std::fabs(std::cos(g_renderer.camera.yaw)) > std::fabs(std::sin(g_renderer.camera.yaw)))
        code |= 4;
    packet_layer_action_t packet{};
    packet.kind = 0;
    packet.x = target->x, packet.y = target->y, packet.z = target->z;
    packet.slot = target->slot;
    packet.block = block;
    packet.phase = phase;
    packet.force = 0;
    packet.strata_orientation = code;
    packet.temperature = 0.0f;
    packet.hand = g_renderer.hand;
    // The packet goes out before the local edit and doesn't depend on it, so a refused prediction
    // still leaves the decision to the server. It names the block as held, while the local edit
    // writes the resolved one.
    client_network_layer_action_send(net, &packet);
    block_edit_result_t result =
        block_edit_layer_set(store, target->x, target->y, target->z, target->slot, resolved, phase, false, code,
                             g_renderer.empty_block, _empty_phase(temperature, pressure));
    if (!result.ok)
        logger_log(LOG_INFO, _PLACE_TAG, "Layer placement predicted refused at (%d,%d,%d) slot %u: %s", target->x,
                   target->y, target->z, (unsigned)target->slot, result.reason[0] ? result.reason : "unknown");
    return result.ok != 0;
}

void r_block_place_try(client_network_t *net, uint8_t active)
{
    bool down = input_action_active(INPUT_SECONDARY);
    if (!down || g_renderer.latch_secondary) {
        g_renderer.latch_secondary = down ? 1 : 0;
        return;
    }
    // The latch allows one attempt per press. It is set before the remaining checks, so a press
    // that did nothing, for instance while inactive, is spent, and the button must come up before
    // the next attempt.
    g_renderer.latch_secondary = 1;
    if (!active || !net || r_use_secondary_claims())
        return;
    char key[128];
    int32_t held = 0;
    const block_def_t *def = nullptr;
    uint16_t block = _held_block(net, key, sizeof key, &held, &def);
    lookat_block_event_t target;
    if (!block || !lookat_current_get(&target))
        return;
    uint8_t shape = renderer_build_shape_get();
    uint64_t cost = block_edit_place_cost(def, shape);
    // A cost below 1 is turned away as nothing to place. The stock is summed over all slots, so a
    // cost of 40 is met by two stacks of 30.
    if (cost < 1 || cost > r_place_inventory_sum(net, key))
        return;
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_t *store = ref ? ref->store : nullptr;
    if (!store) {
        if (ref)
            client_store_ref_release(ref);
        return;
    }
    chunk_store_edit_lock(store);
    shape = r_place_shape_effective(def, shape);
    int32_t x, y, z;
    // Unshaped blocks without a model go into a slot of the cell as a layer; anything else is
    // planned by r_place_plan and set as a whole block.
    if (def->kind != BLOCK_KIND_MODELED && shape == 0) {
        float temperature = 0, pressure = 0;
        r_place_ambient(store, target.x, target.y, target.z, &temperature, &pressure);
        // Solidity is judged at the aimed cell because the cell to fill isn't known yet;
        // _layer_place_send works out the conditions again at the cell that was chosen.
        bool solid = physics_phase_for(def, temperature, pressure) == BLOCK_PHASE_SOLID;
        block_edit_target_t at = block_edit_place_resolve(store, target.x, target.y, target.z, (uint8_t)target.face,
                                                          g_renderer.empty_block, solid);
        if (_layer_place_send(net, store, block, &at))
            _publish_unlock_remesh(store, at.x, at.y, at.z);
        else
            chunk_store_edit_unlock(store);
        x = at.x, y = at.y, z = at.z;
    } else {
        placement_plan_t plan;
        if (!r_place_plan(store, block, shape, &target, &plan)) {
            chunk_store_edit_unlock(store);
            client_store_ref_release(ref);
            return;
        }
        x = plan.x, y = plan.y, z = plan.z;
        float temperature = 0, pressure = 0;
        r_place_ambient(store, x, y, z, &temperature, &pressure);
        uint8_t phase = 0;
        uint16_t resolved = physics_place_resolve(block, x, y, z, temperature, pressure, &phase);
        packet_block_action_t packet{};
        packet.kind = 0;
        packet.x = x, packet.y = y, packet.z = z;
        packet.block = block; // the server resolves the matter itself
        packet.shape = shape;
        packet.orientation = plan.orientation;
        packet.hand = g_renderer.hand;
        client_network_block_action_send(net, &packet);
        block_edit_result_t result = block_edit_set(store, x, y, z, resolved, shape, plan.orientation, phase, 0, false,
                                                    g_renderer.empty_block, _empty_phase(temperature, pressure));
        if (result.ok) {
            _publish_unlock_remesh(store, x, y, z);
        } else {
            logger_log(LOG_INFO, _PLACE_TAG, "Block placement predicted refused at (%d,%d,%d): %s", x, y, z,
                       result.reason[0] ? result.reason : "unknown");
            chunk_store_edit_unlock(store);
        }
    }
    client_store_ref_release(ref);
    // Reached whenever a packet was sent, also when the local edit was refused.
    r_game_event_block(g_game_events[R_GAME_BLOCK_PLACE], x, y, z, block);
}

// Cell steps in the order of lookat_block_event_t's face: down, up, north, south, west, east. Up
// is therefore positive y and north negative z.
static const int32_t _FACE_OFFSETS[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

static float _clamp01(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// The named slot's stack from a copy of the inventory of its own: drops may
// come from a console session's thread, which must not share the main
// thread's scratch copies. The state is the caller's to free.
static bool _slot_stack_copy(client_network_t *net, const char *slot, char *key, size_t size, item_state_t *out)
{
    // Both outputs are emptied first, so on every failure the caller has an empty key and a state
    // it can free.
    if (key && size)
        key[0] = 0;
    if (out)
        memset(out, 0, sizeof *out);
    packet_inventory_slot_t *slots =
        (packet_inventory_slot_t *)mem_alloc(sizeof(packet_inventory_slot_t) * PACKET_INVENTORY_SLOTS_MAX);
    if (!slots)
        return false;
    uint32_t count = client_network_inventory_get(net, slots, PACKET_INVENTORY_SLOTS_MAX);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; i++) {
        if (!slots[i].item[0] || strcmp(slots[i].slot, slot) != 0)
            continue;
        found = true;
        if (key && size)
            snprintf(key, size, "%s", slots[i].item);
        if (out) {
            *out = slots[i].state;
            // The state moves to the caller. Zeroing the slot's copy keeps
            // client_inventory_slots_free from releasing a payload the caller now owns.
            memset(&slots[i].state, 0, sizeof slots[i].state);
        }
    }
    client_inventory_slots_free(slots, count);
    mem_free(slots);
    return found;
}

bool _item_place_aimed(client_network_t *net, const char *key, const char *slot, uint32_t count, int32_t event_value)
{
    float eye[3], dir[3];
    _camera_ray(eye, dir);
    return _item_place_aimed_from(net, key, slot, count, event_value, eye, dir, g_renderer.camera.yaw);
}

// The ray and yaw are parameters so that a caller off the main thread can pass a published camera.
// A null slot means the held stack, and count 0 the whole stack. False means that nothing was
// sent.
bool _item_place_aimed_from(client_network_t *net, const char *key, const char *slot, uint32_t count,
                            int32_t event_value, const float eye[3], const float dir[3], float yaw)
{
    if (!net || !key || !key[0])
        return false;
    uint16_t item_id = items_id_get(key);
    packet_item_place_t packet{};
    packet.hand = g_renderer.hand;
    packet.count = count;
    if (slot)
        snprintf(packet.slot, sizeof packet.slot, "%s", slot);
    uint8_t kind = lookat_kind_get();
    lookat_item_event_t aimed;
    lookat_block_event_t target;
    // An aimed item is either stacked onto or refuses the placement; a mismatch never falls
    // through to the block behind it.
    if (kind == LOOKAT_ITEM && lookat_current_item_get(&aimed)) {
        bool match = false;
        if (aimed.item == item_id && item_id) {
            item_state_t state;
            if (slot)
                _slot_stack_copy(net, slot, nullptr, 0, &state);
            else
                r_held_state_get(&state, net);
            match = item_state_stackable(&state, &aimed.state);
            item_state_free(&state);
        }
        if (match) {
            packet.x = aimed.x, packet.y = aimed.y, packet.z = aimed.z;
            packet.face = 0;
            packet.onto = aimed.id;
            client_network_item_place_send(net, &packet);
            r_game_event_item(g_game_events[R_GAME_ITEM_PLACE], aimed.x, aimed.y, aimed.z, aimed.item, event_value);
        }
        item_state_free(&aimed.state);
        return match;
    }
    int32_t x, y, z;
    if (kind == LOOKAT_BLOCK && lookat_current_get(&target)) {
        // From inside a cell there is no face: the item goes on top.
        uint8_t face = target.face >= 0 && target.face < 6 ? (uint8_t)target.face : 1;
        x = target.x + _FACE_OFFSETS[face][0];
        y = target.y + _FACE_OFFSETS[face][1];
        z = target.z + _FACE_OFFSETS[face][2];
        const int32_t cell[3] = {x, y, z};
        float offset[3];
        // The hit point becomes an offset within the new cell. For a target at x 4 hit on its east
        // face at 5.0, the new cell is 5 and the offset 0.0; on its west face at 4.0, the cell is
        // 3 and the offset 1.0. Rounding can push such edge values just outside the range, hence
        // the clamp.
        for (int i = 0; i < 3; i++)
            offset[i] = _clamp01(eye[i] + dir[i] * target.distance - (float)cell[i]);
        packet.face = face;
        packet.aim_x = offset[0], packet.aim_y = offset[1], packet.aim_z = offset[2];
        packet.orientation = orient_from_face(face, yaw);
    } else {
        // Without an aimed block the item starts in the eye's own cell, and the aim fields carry
        // the direction instead of an offset, which PACKET_FACE_NONE marks. It takes floor and not
        // a bare cast, since -0.5 belongs to cell -1.
        x = (int32_t)std::floor(eye[0]);
        y = (int32_t)std::floor(eye[1]);
        z = (int32_t)std::floor(eye[2]);
        packet.face = PACKET_FACE_NONE;
        packet.aim_x = dir[0], packet.aim_y = dir[1], packet.aim_z = dir[2];
        packet.orientation = 0;
    }
    packet.x = x, packet.y = y, packet.z = z;
    client_network_item_place_send(net, &packet);
    r_game_event_item(g_game_events[R_GAME_ITEM_PLACE], x, y, z, item_id, event_value);
    return true;
}

void r_item_place_try(client_network_t *net, uint8_t active)
{
    if (!input_action_active(R_INPUT_PLACE_ITEM)) {
        g_place.item_held = 0;
        g_place.item_next_ms = 0;
        return;
    }
    uint64_t now = _now_ms();
    // The first poll of a press acts at once, later ones only when item_next_ms is reached;
    // letting go clears both fields. Inactive polls don't move item_next_ms on, so a key held
    // through them acts on the first active poll at which it is due.
    bool act = !g_place.item_held || now >= g_place.item_next_ms;
    g_place.item_held = 1;
    if (!act || !active || !net)
        return;
    g_place.item_next_ms = now + R_ITEM_PLACE_REPEAT_MS;
    char key[128];
    int32_t held = 0;
    const block_def_t *def = nullptr;
    uint16_t block = _held_block(net, key, sizeof key, &held, &def);
    if (!key[0])
        return;
    bool whole = input_action_active(INPUT_MOD1);
    uint32_t count_field = whole ? 0 : 1;
    // The event needs a real number where the packet says 0: a whole stack of 12 reports 12, and a
    // held count of 0 reports 1.
    int32_t event_value = whole ? (held ? held : 1) : 1;
    lookat_block_event_t target;
    // A held block that isn't solid under the cell's conditions goes in as a layer instead of an
    // item. Solid ones, modeled ones and aims at no block go on to _item_place_aimed.
    if (block && def->kind != BLOCK_KIND_MODELED && lookat_current_get(&target)) {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_t *store = ref ? ref->store : nullptr;
        if (store) {
            chunk_store_edit_lock(store);
            // Resolved as not solid because only that outcome uses the cell; the phase is then
            // checked at the cell found, which can differ from the aimed one.
            block_edit_target_t at = block_edit_place_resolve(store, target.x, target.y, target.z,
                                                              (uint8_t)target.face, g_renderer.empty_block, false);
            float temperature = 0, pressure = 0;
            r_place_ambient(store, at.x, at.y, at.z, &temperature, &pressure);
            if (physics_phase_for(def, temperature, pressure) != BLOCK_PHASE_SOLID) {
                if (_layer_place_send(net, store, block, &at))
                    _publish_unlock_remesh(store, at.x, at.y, at.z);
                else
                    chunk_store_edit_unlock(store);
                client_store_ref_release(ref);
                r_game_event_block(g_game_events[R_GAME_BLOCK_PLACE], at.x, at.y, at.z, block);
                return;
            }
            chunk_store_edit_unlock(store);
        }
        if (ref)
            client_store_ref_release(ref);
    }
    _item_place_aimed(net, key, nullptr, count_field, event_value);
}

static bool _game_screen(client_network_t *net)
{
    return net && g_renderer.session_running.load() && ui_screen_current() == UI_SCREEN_GAME;
}

bool renderer_item_drop(const char *slot, uint32_t count)
{
    client_network_t *net = client_network_get();
    if (!slot || !slot[0] || !_game_screen(net))
        return false;
    // A longer name would be cut to another slot's name on the wire.
    if (strlen(slot) > R_SLOT_NAME_MAX) {
        logger_log(LOG_WARN, _PLACE_TAG, "Item drop refused: slot name longer than %u characters", R_SLOT_NAME_MAX);
        return false;
    }
    char key[128];
    if (!_slot_stack_copy(net, slot, key, sizeof key, nullptr) || !key[0])
        return false;
    // The camera as the main thread last published it.
    double position[3];
    float dir[3], yaw_degrees = 0.0f;
    if (!renderer_camera_position_get(position) || !renderer_camera_direction_get(dir, nullptr, &yaw_degrees))
        return false;
    const float eye[3] = {(float)position[0], (float)position[1], (float)position[2]};
    // The published yaw is in degrees, while the placement code works in radians: 90 becomes about
    // 1.571.
    const float yaw = yaw_degrees * 3.14159265358979f / 180.0f;
    return _item_place_aimed_from(net, key, slot, count, count ? (int32_t)count : 1, eye, dir, yaw);
}

bool renderer_pick_target(char *key, size_t size, uint8_t *out_shape)
{
    // Emptied first, so that a false return leaves an empty string in a usable buffer; out_shape
    // is written only on success.
    if (key && size)
        key[0] = 0;
    client_network_t *net = client_network_get();
    if (!key || !size || !_game_screen(net))
        return false;
    uint8_t kind = lookat_kind_get();
    if (kind == LOOKAT_ITEM) {
        lookat_item_event_t aimed;
        if (!lookat_current_item_get(&aimed))
            return false;
        item_state_free(&aimed.state);
        const item_def_t *def = items_def_by_id(aimed.item);
        if (!def || !def->id)
            return false;
        snprintf(key, size, "%s", def->id);
        if (out_shape)
            *out_shape = 0;
        return true;
    }
    lookat_block_event_t target;
    if (kind != LOOKAT_BLOCK || !lookat_current_get(&target))
        return false;
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_t *store = ref ? ref->store : nullptr;
    if (!store) {
        if (ref)
            client_store_ref_release(ref);
        return false;
    }
    // One lock spans both reads, so the resolved aim and the word describe the same state of the
    // cell.
    chunk_store_edit_lock(store);
    r_use_aim_t aim;
    r_use_aim_resolve(store, &target, &aim);
    uint64_t word = chunk_store_block_get(store, target.x, target.y, target.z);
    chunk_store_edit_unlock(store);
    client_store_ref_release(ref);
    const block_def_t *def = aim.aimed_block ? blocks_def_by_id(aim.aimed_block) : nullptr;
    // Only matter that exists as an item is picked: gases, the dimension's empty block and blocks
    // without an item of the same id are refused.
    if (!def || !def->id || aim.gas || aim.aimed_block == g_renderer.empty_block || !items_def_get(def->id))
        return false;
    snprintf(key, size, "%s", def->id);
    // The word's shape applies only to a cell that isn't layered; a layer is picked as shape 0.
    if (out_shape)
        *out_shape = aim.layered ? 0 : block_word_shape(word);
    return true;
}
