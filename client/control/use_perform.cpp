// Performing a use: see use_perform.h.
#include "client/control/use_perform.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/control/player_control.h"
#include "client/control/use_services.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/session/client_views.h"
#include "client/world/multiblock_mirror.h"
#include "client/world/world_mirror.h"
#include "content/action_index.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "physics/machines/electric.h"
#include "physics/phys_field.h"
#include "physics/physics_params.h"
#include "render/world/renderer.h"
#include "ui/window.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

// Turns a chosen use into a network request and, for block edits, applies the expected result to
// the client's own chunk store in the same call. Requests leave through the g_sender table and
// time comes from g_clock, so both can be swapped. r_use_block_perform resolves the aim under the
// store's edit lock, sends, predicts the edit, then remeshes and raises a game event. A use that
// names a block entity, or r_use_entity_open, records a wait in g_be. r_use_window_pump must then
// be called repeatedly to turn that wait into a window or let it expire.
static bool _open_send(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t hand)
{
    return client_network_block_entity_open(net, dimension, x, y, z, hand);
}

static const r_use_sender_t g_session_sender = {client_network_item_use_send, client_network_item_pickup_send,
                                                _open_send};
// Not null at any time: the setter swaps null for the session table, so callers call through it
// unchecked.
static const r_use_sender_t *g_sender = &g_session_sender;
static uint64_t (*g_clock)(void) = time_monotonic_ms_get;

// The window a request or an expecting action waits for.
struct _pending_window_t {
    // Doubles as the waiting flag, so a clock reading of 0 is stored as 1.
    uint64_t requested_ms; // 0 none
    client_block_entity_cell_t cell;
    // The view's revision when the wait began; the pump ignores the view until its revision
    // differs, so an old copy cannot open a window.
    uint32_t revision;
    uint8_t sides;
};

// A single slot: a new request replaces a wait that is still running.
static _pending_window_t g_be = {};

// Keeps the pointer rather than a copy, so the table must live as long as it is installed.
void r_use_sender_set(const r_use_sender_t *sender)
{
    g_sender = sender ? sender : &g_session_sender;
}

const r_use_sender_t *r_use_sender_get(void)
{
    return g_sender;
}

void r_use_clock_set(uint64_t (*now_ms)(void))
{
    g_clock = now_ms ? now_ms : time_monotonic_ms_get;
}

uint64_t r_use_now_ms(void)
{
    return g_clock();
}

void r_use_window_reset(void)
{
    g_be = {};
}

// The direction must have unit length because the aim code multiplies it by the target distance. A
// near-zero vector is left unscaled to avoid dividing by zero.
static void _use_perform_camera_ray(float eye[3], float dir[3])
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

// Sorts the cell into one of three cases. A modeled or shaped block is aimed at as a whole, any
// other known block by one of its 16 layers, and gas is tried when neither gave a block. A null
// store or target leaves everything zero.
void r_use_aim_resolve(chunk_store_t *store, const lookat_block_event_t *target, r_use_aim_t *out)
{
    memset(out, 0, sizeof *out);
    if (!store || !target)
        return;
    const int32_t x = target->x, y = target->y, z = target->z;
    const uint64_t word = chunk_store_block_get(store, x, y, z);
    const uint16_t block = block_word_id(word);
    out->cell_block = block;
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (def) {
        out->modeled = def->kind == BLOCK_KIND_MODELED ? 1 : 0;
        if (out->modeled || block_word_shape(word) != 0) {
            out->aimed_block = block;
            out->aimed_phase = block_word_phase(word);
        } else {
            out->layered = 1;
            float eye[3], dir[3];
            _use_perform_camera_ray(eye, dir);
            // Height of the hit point above the cell floor, in sixteenths. With eye y 65.5,
            // direction y -0.5, distance 2 and cell y 64 the height is 0.5, so h is 8 and the
            // level is 9. A hit just below the floor gives level 1, and one on the top face (h 16)
            // is capped at 16.
            const double h = std::floor(((double)dir[1] * target->distance + (double)eye[1] - (double)y) * 16.0);
            int32_t level = h < 0 ? 1 : (int32_t)h + 1;
            if (level > 16)
                level = 16;
            out->harvest_slot = block_edit_harvest_slot(store, x, y, z, (uint8_t)level, g_renderer.empty_block);
            block_edit_cell_slots(store, x, y, z, out->ids, out->phases);
            // Slots count from 1 but the arrays from 0. Slot 0 leaves aimed_block at 0, which lets
            // the gas test below run.
            if (out->harvest_slot >= 1 && out->harvest_slot <= 16) {
                out->aimed_block = out->ids[out->harvest_slot - 1];
                out->aimed_phase = out->phases[out->harvest_slot - 1];
            }
        }
    }
    if (!out->aimed_block && !out->modeled) {
        const uint16_t gas = block_edit_gas_aim(store, x, y, z);
        if (gas) {
            out->gas = 1;
            out->aimed_block = gas;
            out->aimed_phase = DIMENSION_PHASE_GAS;
        }
    }
}

void r_use_query_held(action_ctx_t *out, client_network_t *net, const char *held_key, item_state_t *state)
{
    memset(out, 0, sizeof *out);
    r_held_state_get(state, net);
    // A null or empty key leaves the item null, while the state is still filled and linked.
    out->item = held_key && held_key[0] ? items_def_get(held_key) : nullptr;
    out->item_state = state;
}

bool _use_layer_predict(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint8_t slot, uint16_t block, uint16_t empty, uint8_t empty_phase)
{
    // Block 0 means the layer goes back to the empty block. Any other block gets its phase from
    // the temperature and pressure at this cell, so the same block may be written in a different
    // phase elsewhere.
    if (block == 0)
        return block_edit_layer_clear(store, x, y, z, slot, empty, empty_phase).ok != 0;
    float temperature = 0.0f, pressure = 0.0f;
    physics_ambient_at(store, params, x, y, z, &temperature, &pressure);
    const uint8_t phase = physics_phase_for(blocks_def_by_id(block), temperature, pressure);
    return block_edit_layer_set(store, x, y, z, slot, block, phase, true, 0, empty, empty_phase).ok != 0;
}

// The block an action leaves in a layer of that block; 0 clears it.
static uint16_t _result_block(const action_def_t *action, uint16_t block)
{
    // A god break has no action, so its layers are cleared.
    if (!action)
        return 0;
    // The first result that yields a block for this layer wins; if none does, the layer is
    // cleared.
    for (uint32_t i = 0; i < action->result_count; i++) {
        uint16_t produced = actions_result_block(&action->results[i], block);
        if (produced)
            return produced;
    }
    return 0;
}

static bool _names_entity(const action_def_t *action)
{
    // The null test sits in the loop condition, so a god break names no entity and starts no wait.
    for (uint32_t i = 0; action && i < action->result_count; i++)
        if (action->results[i].entity)
            return true;
    return false;
}

static void _pending_set(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z, bool sides)
{
    g_be.cell = client_block_entity_cell_t{dimension, x, y, z};
    // The view is copied only to learn its current revision, so the text is freed at once.
    char *text = client_network_block_entity_view_copy(net, &g_be.cell, &g_be.revision, nullptr);
    mem_free(text);
    g_be.sides = sides ? 1 : 0;
    g_be.requested_ms = g_clock();
    if (!g_be.requested_ms)
        g_be.requested_ms = 1;
}

// The cell the block entity of a cell lives at: the multiblock's core, else
// the cell when its block has a block-entity type. The edit lock is not held:
// the multiblock query takes it.
static bool _entity_cell(client_network_t *net, chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                         int32_t out[3])
{
    client_multiblock_t multiblock;
    // Asked first, so that aiming at any part of a multiblock leads to its master cell, even if
    // the part's own block has no block entity.
    if (client_network_multiblock_get(net, x, y, z, &multiblock)) {
        out[0] = multiblock.master_x, out[1] = multiblock.master_y, out[2] = multiblock.master_z;
        return true;
    }
    chunk_store_edit_lock(store);
    const uint64_t word = chunk_store_block_get(store, x, y, z);
    chunk_store_edit_unlock(store);
    const block_def_t *def = blocks_def_by_id(block_word_id(word));
    if (def && def->block_entity) {
        out[0] = x, out[1] = y, out[2] = z;
        return true;
    }
    return false;
}

void r_use_block_perform(client_network_t *net, const char *action_id, const lookat_block_event_t *target,
                         const char *held_key)
{
    if (!net || !target)
        return;
    const action_def_t *action = action_id ? actions_def_get(action_id) : nullptr;
    // An unknown id must stop here: further down, a null action means god break.
    if (action_id && !action)
        return;
    const int32_t index = action ? actions_def_index(action) : (int32_t)R_USE_ACTION_GOD_BREAK;
    if (index < 0)
        return;
    // The reference keeps the store usable, so it is released only after the last use of the store
    // below, and on the early return too.
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_t *store = ref ? ref->store : nullptr;
    if (!store) {
        client_store_ref_release(ref);
        return;
    }
    const int32_t x = target->x, y = target->y, z = target->z;
    const uint8_t shape = renderer_build_shape_get();
    // Held from the aim to the last edit, so the layers being predicted are the same ones the aim
    // was resolved from.
    chunk_store_edit_lock(store);
    r_use_aim_t aim;
    r_use_aim_resolve(store, target, &aim);

    packet_item_use_t packet{};
    packet.x = x, packet.y = y, packet.z = z;
    // A negative face means none; a plain cast would wrap it, -1 becoming 255.
    packet.face = target->face < 0 ? (uint8_t)PACKET_FACE_NONE : (uint8_t)target->face;
    packet.hand = g_renderer.hand;
    packet.build_shape = shape;
    packet.aimed_slot = aim.harvest_slot;
    packet.action = (uint16_t)index;
    // The packet is filled and sent before the local edit, so aimed_slot describes the cell as the
    // player saw it.
    g_sender->item_use(net, &packet);

    physics_params_t params;
    const bool have_params = g_renderer.session_running.load() != 0;
    if (have_params)
        r_physics_at(x, z, &params);
    const uint8_t empty_phase = have_params ? physics_empty_phase(&params, x, y, z) : 0;
    const uint16_t empty = g_renderer.empty_block;
    const uint16_t dimension = g_renderer.player.dimension;
    item_state_t held_state;
    action_ctx_t ctx;
    r_use_query_held(&ctx, net, held_key, &held_state);

    bool changed = false;
    // Taken before the edit, since the break event below must name the block that was there, not
    // what replaced it.
    uint16_t broken = aim.layered ? aim.aimed_block : aim.cell_block;
    // Only a god break or a consuming "using" action edits the local copy; any other action just
    // sends its request.
    const bool predict = !action || (action->consume && action->type == ACTION_TYPE_USING);
    if (predict && aim.layered && shape) {
        const uint32_t units = shapes_units(shape);
        uint32_t done = 0;
        // Works from the top layer down until the shape's units are used up. Only successful edits
        // count. With 4 units, layers 16 to 13 empty and 12 to 1 filled, a god break clears 12,
        // 11, 10 and 9.
        for (int slot = 16; slot >= 1 && done < units; slot--) {
            const uint16_t id = aim.ids[slot - 1];
            if (dimension_is_empty(dimension, id, aim.phases[slot - 1]))
                continue;
            // Layers the action does not apply to are passed over without using up a unit.
            if (action && !actions_block_applies(action, id, &ctx))
                continue;
            if (_use_layer_predict(store, &params, x, y, z, (uint8_t)slot, _result_block(action, id), empty,
                                   empty_phase)) {
                // With no aimed layer, the first one changed, which is the topmost, names the
                // block for the event.
                if (!done && !broken)
                    broken = id;
                done++;
                changed = true;
            }
        }
    } else if (predict && aim.layered) {
        // Without a build shape only the aimed layer changes. Gas found in a layered cell that has
        // no harvest slot is not predicted.
        if (aim.harvest_slot && aim.aimed_block && (!action || actions_block_applies(action, aim.aimed_block, &ctx)))
            changed = _use_layer_predict(store, &params, x, y, z, aim.harvest_slot,
                                         _result_block(action, aim.aimed_block), empty, empty_phase);
    } else if (predict && aim.aimed_block && !dimension_is_empty(dimension, aim.aimed_block, aim.aimed_phase)) {
        // Modeled and shaped blocks, and gas outside a layered cell, have no slot to edit, so the
        // whole cell is emptied.
        if (!action || actions_block_applies(action, aim.aimed_block, &ctx))
            changed = block_edit_clear(store, x, y, z, empty, empty_phase).ok != 0;
    }
    // ctx points into this state, so it is freed only after the last applies check.
    item_state_free(&held_state);

    if (changed) {
        chunk_store_publish_stale(store);
        chunk_store_edit_unlock(store);
        r_chunk_remesh_cell(x, y, z);
    } else {
        chunk_store_edit_unlock(store);
    }
    int32_t entity[3];
    // Runs after the unlock because _entity_cell takes the edit lock itself. It therefore sees the
    // cell as the prediction left it.
    const bool expect = _names_entity(action) && _entity_cell(net, store, x, y, z, entity);
    client_store_ref_release(ref);

    if (expect) {
        // The use already sent is what should open the entity, so the wait starts without a
        // separate open request.
        client_network_block_entity_expect(net, dimension, entity[0], entity[1], entity[2]);
        _pending_set(net, dimension, entity[0], entity[1], entity[2], false);
    }
    // The break event follows the local edit; a use that was not predicted, or changed nothing,
    // raises the plain use event instead.
    if (changed)
        r_game_event_block(g_game_events[R_GAME_BLOCK_BREAK], x, y, z, broken);
    else
        r_game_event_block(g_game_events[R_GAME_ITEM_USE], x, y, z, aim.cell_block);
}

void r_use_craft_perform(client_network_t *net, const char *action_id, const lookat_item_event_t *target)
{
    if (!net || !target || !action_id)
        return;
    const action_def_t *action = actions_def_get(action_id);
    const int32_t index = action ? actions_def_index(action) : -1;
    // Covers both an unknown id and a definition without an index. Crafts are not predicted: past
    // this point there is only the request and the event.
    if (index < 0)
        return;
    packet_item_use_t packet{};
    packet.x = target->x, packet.y = target->y, packet.z = target->z;
    packet.face = PACKET_FACE_NONE;
    packet.hand = g_renderer.hand;
    packet.action = (uint16_t)index;
    g_sender->item_use(net, &packet);
    r_game_event_item(g_game_events[R_GAME_ITEM_USE], target->x, target->y, target->z, target->item,
                      (int32_t)target->count);
}

int32_t r_use_wire_terminal(client_network_t *net, const lookat_block_event_t *target)
{
    if (!net || !target)
        return -1;
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (!ref || !ref->store) {
        client_store_ref_release(ref);
        return -1;
    }
    chunk_store_edit_lock(ref->store);
    const uint64_t word = chunk_store_block_get(ref->store, target->x, target->y, target->z);
    chunk_store_edit_unlock(ref->store);
    // The word is a copy, so the store can be let go before the ray test.
    client_store_ref_release(ref);
    float eye[3], dir[3];
    _use_perform_camera_ray(eye, dir);
    return electric_terminal_aimed(block_word_id(word), block_word_orientation(word), target->x, target->y,
                                   target->z, eye, dir);
}

// Finds the terminal again from the present camera, so the request matches the aim at the time of
// the call. A result of 0 means the send failed, not terminal 0.
int32_t r_use_wire_perform(client_network_t *net, const lookat_block_event_t *target, bool cut)
{
    const int32_t terminal = r_use_wire_terminal(net, target);
    if (terminal < 0)
        return terminal;
    packet_item_use_t packet{};
    packet.x = target->x, packet.y = target->y, packet.z = target->z;
    packet.face = target->face < 0 ? (uint8_t)PACKET_FACE_NONE : (uint8_t)target->face;
    packet.hand = g_renderer.hand;
    packet.action = R_USE_ACTION_WIRE;
    packet.terminal = (uint8_t)terminal;
    packet.cut = cut ? 1 : 0;
    return g_sender->item_use(net, &packet) ? 1 : 0;
}

bool r_use_entity_open(client_network_t *net, const lookat_block_event_t *target, bool sides)
{
    if (!net || !target)
        return false;
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (!ref || !ref->store) {
        client_store_ref_release(ref);
        return false;
    }
    int32_t cell[3];
    const bool found = _entity_cell(net, ref->store, target->x, target->y, target->z, cell);
    client_store_ref_release(ref);
    if (!found)
        return false;
    const uint16_t dimension = g_renderer.player.dimension;
    // Hand value 255 asks for the sides. The wait starts only after a successful send, so a failed
    // one leaves an earlier wait as it was.
    if (!g_sender->entity_open(net, dimension, cell[0], cell[1], cell[2], sides ? 255 : g_renderer.hand))
        return false;
    _pending_set(net, dimension, cell[0], cell[1], cell[2], sides);
    return true;
}

// "ns:name" gives "ns:ui/name" when that asset exists.
static void _window_key(const char *text, char *out, size_t size)
{
    // Written first, so each early return below leaves a usable key.
    snprintf(out, size, "%s", "base:ui/entity_fallback");
    if (!text)
        return;
    json_doc_t doc;
    if (!json_parse(&doc, text, strlen(text), nullptr, nullptr) || !doc.IsObject())
        return;
    const char *type = json_member_string(&doc, "type");
    const char *colon = type ? strchr(type, ':') : nullptr;
    // Both the part before the colon and the part after it must be non-empty.
    if (!colon || !colon[1] || colon == type)
        return;
    char key[256];
    // For example, "base:chest" becomes "base:ui/chest". A key that would be cut short, or that
    // has no asset, keeps the fallback.
    int n = snprintf(key, sizeof key, "%.*s:ui/%s", (int)(colon - type), type, colon + 1);
    if (n <= 0 || (size_t)n >= sizeof key || !assets_json_get(key))
        return;
    snprintf(out, size, "%s", key);
}

void r_use_window_pump(client_network_t *net)
{
    if (!net)
        return;
    uint32_t ux, uy, uz;
    // Takes at most one reported use per call and raises its event here; the block id stays 0 if
    // no store is available.
    if (client_network_block_entity_used_take(net, &ux, &uy, &uz)) {
        uint16_t block = 0;
        client_store_ref_t *ref = client_network_store_acquire(net);
        if (ref && ref->store)
            block = block_word_id(chunk_store_block_get(ref->store, (int32_t)ux, (int32_t)uy, (int32_t)uz));
        client_store_ref_release(ref);
        r_game_event_block(g_game_events[R_GAME_ITEM_USE], (int32_t)ux, (int32_t)uy, (int32_t)uz, block);
    }
    // In god mode views stay open at any distance.
    if (!g_renderer.player.godmode) {
        client_block_entity_cell_t views[CLIENT_VIEWS_MAX];
        const int32_t count = client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX);
        for (int32_t i = 0; i < count; i++) {
            // Measured from the cell's centre and compared squared, so the limit is 12 blocks.
            // With the cell at x 10 and the player at x 23, level on the other axes, dx is -12.5
            // and 156.25 exceeds 144, so the view closes.
            const double dx = views[i].x + 0.5 - g_renderer.player.move.x;
            const double dy = views[i].y + 0.5 - g_renderer.player.move.y;
            const double dz = views[i].z + 0.5 - g_renderer.player.move.z;
            if (dx * dx + dy * dy + dz * dz > R_USE_VIEW_REACH_SQ)
                client_network_block_entity_close(net, &views[i]);
        }
    }
    if (!g_be.requested_ms)
        return;
    uint32_t revision = 0;
    uint8_t flag = 0;
    char *text = client_network_block_entity_view_copy(net, &g_be.cell, &revision, &flag);
    // The wait ends only when the cell is open, its revision has moved on and there is either text
    // or the flag.
    if (client_network_block_entity_open_get(net, &g_be.cell, nullptr) && revision != g_be.revision &&
        (text || flag)) {
        // A set flag ends the wait without opening a window.
        if (!flag) {
            char key[256];
            if (g_be.sides)
                snprintf(key, sizeof key, "%s", "base:ui/sides");
            else
                _window_key(text, key, sizeof key);
            const ui_view_key_t view = {g_be.cell.dimension, g_be.cell.x, g_be.cell.y, g_be.cell.z};
            ui_window_open_bound(key, &view);
        }
        g_be = {};
    } else if (g_clock() - g_be.requested_ms > R_USE_WINDOW_WAIT_MS) {
        // Gives up once more than 1500 ms have passed; at exactly 1500 it still waits.
        g_be = {};
    }
    // The copy belongs to this function, and every path after the copy comes through here.
    mem_free(text);
}
