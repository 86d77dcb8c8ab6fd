// Player control: see player_control.h.
#include "client/control/player_control.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/imgui_layer.h"
#include "client/graphics/input.h"
#include "client/graphics/window.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/item_state.h"
#include "content/items.h"
#include "engine/events.h"
#include "net/packets_player.h"
#include "render/mesh/mesher_light.h"
#include "render/world/renderer.h"
#include "ui/ui.h"
#include "world/dimensions.h"

// Once a frame r_player_control takes camera and mouse, then the server's correction and impulse,
// runs the shared movement step on the client's chunk store under its edit lock, moves the camera
// to the result and sends the position when it is due. Most state lives in g_renderer, so the
// order of these steps decides what each one sees. The inventory queries copy all slots into one
// static buffer and free it before they return, handing out at most one item state that the caller
// then owns. The event helpers fill a small record and dispatch it under an id that is invalid
// until r_game_events_register has run.
#define _HAND_RIGHT "base:right_hand"
#define _HAND_LEFT "base:left_hand"

// One entry per event is needed: a shorter list would leave zeros at the end, and the dispatch
// helpers skip an event only when its id equals EVENTS_TYPE_INVALID.
uint32_t g_game_events[R_GAME_EVENT_COUNT] = {EVENTS_TYPE_INVALID, EVENTS_TYPE_INVALID, EVENTS_TYPE_INVALID,
                                              EVENTS_TYPE_INVALID, EVENTS_TYPE_INVALID, EVENTS_TYPE_INVALID};

void r_game_events_register(void)
{
    // The order must follow the R_GAME_* enum in the header, since the index alone ties a name to
    // its id.
    static const char *const names[R_GAME_EVENT_COUNT] = {"client:block_place", "client:block_break",
                                                          "client:item_use",    "client:item_pickup",
                                                          "client:item_place",  "client:wx_strike"};
    for (int i = 0; i < R_GAME_EVENT_COUNT; i++)
        g_game_events[i] = events_type_register(names[i]);
}

void r_game_event_block(uint32_t type, int32_t x, int32_t y, int32_t z, uint16_t block)
{
    if (type == EVENTS_TYPE_INVALID)
        return;
    // The dimension is the one the player is in at dispatch, so raise the event before a dimension
    // change is applied if it belongs to the old one.
    r_game_block_event_t event{x, y, z, block, g_renderer.player.dimension};
    events_dispatch(type, &event, sizeof event);
}

void r_game_event_item(uint32_t type, int32_t x, int32_t y, int32_t z, uint16_t item, int32_t count)
{
    if (type == EVENTS_TYPE_INVALID)
        return;
    r_game_item_event_t event{x, y, z, item, count};
    events_dispatch(type, &event, sizeof event);
}

// Yaw 0 looks along negative z with positive x to the right. Forward and right together give (1,
// -1), which is scaled to about (0.71, -0.71), so walking diagonally is no faster than walking
// straight.
void r_move_input_fill(player_move_input_t *out, float yaw, bool forward, bool back, bool left, bool right,
                       bool jump, bool crouch, bool sprint, bool god, float gravity)
{
    memset(out, 0, sizeof *out);
    float s = std::sin(yaw), c = std::cos(yaw), wx = 0, wz = 0;
    if (forward)
        wx += s, wz -= c;
    if (back)
        wx -= s, wz += c;
    if (right)
        wx += c, wz += s;
    if (left)
        wx -= c, wz -= s;
    float length = std::sqrt(wx * wx + wz * wz);
    if (length > 0.0001f) {
        wx /= length;
        wz /= length;
    } else {
        // Opposite keys cancel to nothing, not to a rounding remainder.
        wx = wz = 0;
    }
    out->wish_x = wx;
    out->wish_z = wz;
    // Jump and crouch held together cancel to 0.
    out->wish_y = (jump ? 1.0f : 0.0f) + (crouch ? -1.0f : 0.0f);
    // In god mode the jump key acts through wish_y alone; the jump flag stays 0.
    out->jump = jump && !god ? 1 : 0;
    // Zero or negative gravity falls back to the default, so a world without a usable value still
    // pulls the player down.
    out->gravity = gravity > 0.0f ? gravity : R_GRAVITY_DEFAULT;
    out->speed = god ? R_SPEED_GOD : sprint ? R_SPEED_SPRINT : R_SPEED_WALK;
    out->jump_speed = R_JUMP_SPEED;
    out->max_fall_speed = R_MAX_FALL_SPEED;
    out->unloaded_solid = god ? 0 : 1;
    out->fly = god ? 1 : 0;
    out->noclip = god ? 1 : 0;
}

static SDL_Window *_window(void)
{
    window_t *window = g_renderer.graphics ? graphics_window_get(g_renderer.graphics) : nullptr;
    return window ? window->sdl : nullptr;
}

// A press counts as new while its latch is still clear. In menu mode such a click leaves the menu,
// unless the interface wants the mouse or a held slot owns the click.
static void _mouse_capture(void)
{
    bool primary_new = input_action_active(INPUT_PRIMARY) && !g_renderer.latch_primary;
    bool secondary_new = input_action_active(INPUT_SECONDARY) && !g_renderer.latch_secondary;
    bool want = !ui_menu_mode_active();
    if (!want && (primary_new || secondary_new) && !imgui_layer_want_mouse() && !ui_slot_held_owns_click()) {
        ui_menu_mode_exit();
        // The click that closed the menu must not act on the world.
        g_renderer.latch_primary = g_renderer.latch_secondary = 1;
        want = true;
    }
    bool was = g_renderer.mouse_captured != 0;
    SDL_Window *window = _window();
    // The flag follows SDL's answer, not the wish: when the switch fails it keeps its old value,
    // and the next frame tries again.
    if (want != was && window && SDL_SetRelativeMouseMode(want ? SDL_TRUE : SDL_FALSE) == 0)
        g_renderer.mouse_captured = want ? 1 : 0;
    if (!g_renderer.mouse_captured || !window)
        return;
    int dx = 0, dy = 0;
    // SDL reports the motion since the previous call, so this read is also needed on the frame of
    // the capture, to drain what had gathered.
    SDL_GetRelativeMouseState(&dx, &dy);
    if (!was)
        return; // motion gathered before the capture is not a turn
    // An active game pointer takes the motion even while the camera is locked; with neither in use
    // the motion is dropped, not saved up for later.
    if (ui_game_pointer_active())
        ui_game_pointer_move(dx, dy);
    else if (!g_renderer.camera_locked)
        r_camera_look(&g_renderer.camera, dx, dy, R_MOUSE_SENSITIVITY);
}

static void _correction_apply(client_network_t *net)
{
    double position[3];
    float velocity[3], yaw = 0, pitch = 0;
    uint16_t dimension = 0;
    if (!client_network_correction_take(net, position, velocity, &yaw, &pitch, &dimension))
        return;
    player_move_state_t &m = g_renderer.player.move;
    m.x = position[0], m.y = position[1], m.z = position[2];
    m.vx = velocity[0], m.vy = velocity[1], m.vz = velocity[2];
    // Ground contact at the old position says nothing about the new one.
    m.on_ground = 0;
    bool changed = dimension != g_renderer.player.dimension;
    g_renderer.player.dimension = dimension;
    if (changed)
        g_renderer.dim_changed = 1;
    uint16_t empty = dimension_empty_get(dimension);
    // Within the same dimension an empty block of 0 keeps the present empty block and atmosphere;
    // after a change of dimension even 0 is taken over.
    if (changed || empty != 0) {
        g_renderer.empty_block = g_renderer.frame_empty_block = empty;
        g_renderer.atmosphere = dimension_atmosphere_get(dimension) ? 1 : 0;
    }
    r_camera_sync_to_player();
}

void r_player_control(client_network_t *net, float dt)
{
    r_camera_ctl_apply();
    _mouse_capture();
    // Without a connection the camera and mouse capture still work, but the player doesn't move.
    if (!net)
        return;
    // The correction goes before the impulse because it overwrites the velocity; the other way
    // round, a push taken in the same frame would be lost.
    _correction_apply(net);
    float impulse[3];
    if (client_network_impulse_take(net, impulse)) {
        player_move_state_t &m = g_renderer.player.move;
        m.vx += impulse[0], m.vy += impulse[1], m.vz += impulse[2];
        if (impulse[1] > 0.0f)
            m.on_ground = 0;
    }
    bool god = client_network_godmode_get(net);
    g_renderer.player.godmode = god ? 1 : 0;
    player_move_input_t input;
    // With a menu open or the camera locked the step still runs with no direction wished, so
    // gravity and existing velocity keep acting on the player.
    if (!ui_menu_mode_active() && !g_renderer.camera_locked)
        r_move_input_fill(&input, g_renderer.camera.yaw, input_action_active(INPUT_FORWARD),
                          input_action_active(INPUT_BACK), input_action_active(INPUT_LEFT),
                          input_action_active(INPUT_RIGHT), input_action_active(INPUT_JUMP),
                          input_action_active(INPUT_CROUCH), input_action_active(INPUT_MOD1), god, g_renderer.gravity);
    else
        r_move_input_fill(&input, 0, false, false, false, false, false, false, input_action_active(INPUT_MOD1), god,
                          g_renderer.gravity);
    // The reference keeps the store usable during the step and is released even when it holds no
    // store. Without a store the step is skipped, but the position is still sent.
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (ref && ref->store) {
        chunk_store_edit_lock(ref->store);
        player_move_step(ref->store, &input, &g_renderer.player.move, dt);
        chunk_store_edit_unlock(ref->store);
    }
    if (ref)
        client_store_ref_release(ref);
    const player_move_state_t &m = g_renderer.player.move;
    // A held camera is let go once the player is more than 0.001 from the hold position (1e-6 is
    // the square of that), so tiny jitter doesn't end the hold.
    if (g_renderer.camera_hold) {
        double dx = m.x - g_renderer.hold_position[0], dy = m.y - g_renderer.hold_position[1],
               dz = m.z - g_renderer.hold_position[2];
        if (dx * dx + dy * dy + dz * dz > 1e-6)
            g_renderer.camera_hold = 0;
    }
    r_camera_sync_to_player();
    g_renderer.player.move_accum += dt;
    // The period is the least spacing between sends, as the rest is dropped: at 16 ms a frame the
    // sum reaches 64 ms on the fourth frame, sends and starts again from 0.
    if (g_renderer.player.move_accum >= R_MOVE_SEND_PERIOD) {
        g_renderer.player.move_accum = 0;
        const double position[3] = {m.x, m.y, m.z};
        const float velocity[3] = {m.vx, m.vy, m.vz};
        client_network_player_move_send(net, position, velocity, g_renderer.camera.yaw, g_renderer.camera.pitch,
                                        g_renderer.player.dimension, m.on_ground ? 1 : 0);
    }
}

// Main-thread scratch for inventory copies: 128 slots are too many for a frame's stack.
static packet_inventory_slot_t g_slots[PACKET_INVENTORY_SLOTS_MAX];

// On success the caller owns out->state and must free it; on failure out is left untouched. A slot
// that exists but holds no item counts as not found.
bool _slot_find(client_network_t *net, const char *slot, packet_inventory_slot_t *out)
{
    if (!net || !slot || !out)
        return false;
    uint32_t count = client_network_inventory_get(net, g_slots, PACKET_INVENTORY_SLOTS_MAX);
    bool found = false;
    for (uint32_t i = 0; i < count; i++) {
        if (!found && g_slots[i].item[0] && strcmp(g_slots[i].slot, slot) == 0) {
            *out = g_slots[i]; // takes this copy's state
            // Clearing the state here passes ownership to out; otherwise the free below would
            // release what the caller now holds.
            memset(&g_slots[i].state, 0, sizeof g_slots[i].state);
            found = true;
        }
    }
    client_inventory_slots_free(g_slots, count);
    return found;
}

static const char *_hand_slot(void)
{
    return g_renderer.hand == 1 ? _HAND_RIGHT : _HAND_LEFT;
}

void r_slot_stack_get(item_state_t *out, client_network_t *net, const char *slot, char *key, size_t size)
{
    if (key && size)
        key[0] = 0;
    if (out)
        memset(out, 0, sizeof *out);
    packet_inventory_slot_t found;
    if (!_slot_find(net, slot, &found))
        return;
    if (key && size)
        snprintf(key, size, "%s", found.item);
    // Someone must take the state: it goes to the caller, or is freed here when just the key was
    // wanted.
    if (out)
        *out = found.state;
    else
        item_state_free(&found.state);
}

void r_held_state_get(item_state_t *out, client_network_t *net)
{
    r_slot_stack_get(out, net, _hand_slot(), nullptr, 0);
}

void r_held_item_get(client_network_t *net, char *key, size_t size, int32_t *out_count)
{
    if (key && size)
        key[0] = 0;
    if (out_count)
        *out_count = 0;
    packet_inventory_slot_t found;
    if (!_slot_find(net, _hand_slot(), &found))
        return;
    if (key && size)
        snprintf(key, size, "%s", found.item);
    if (out_count)
        *out_count = (int32_t)found.count;
    item_state_free(&found.state);
}

void renderer_held_item_get(char *key, size_t size)
{
    r_held_item_get(client_network_get(), key, size, nullptr);
}

// Reads the shared slot buffer in place, so no state changes owner and the one free at the end
// covers every path after the copy. If both hands emit light, the one that comes first in the
// inventory wins.
void r_held_light_fill(float out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
    client_network_t *net = client_network_get();
    if (!net)
        return;
    uint32_t count = client_network_inventory_get(net, g_slots, PACKET_INVENTORY_SLOTS_MAX);
    for (uint32_t i = 0; i < count; i++) {
        const packet_inventory_slot_t &s = g_slots[i];
        if (!s.item[0] || (strcmp(s.slot, _HAND_LEFT) != 0 && strcmp(s.slot, _HAND_RIGHT) != 0))
            continue;
        const item_def_t *def = items_def_get(s.item);
        const char *material = def ? items_def_material(def) : nullptr;
        // An item without a definition, material or known block ends up as 0 and is passed over.
        uint16_t block = material ? blocks_id_get(material) : 0;
        float rgb[3];
        if (block && r_item_emit_rgb(&s.state, block, rgb)) {
            out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2];
            out[3] = R_HELD_LIGHT_RADIUS;
            break;
        }
    }
    client_inventory_slots_free(g_slots, count);
}
