// Block placement and removal: a queued block action placed or cleared in its
// cell, paid for from the player's hands, with the refusals the player sees.
#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "net/packets_world.h"
#include "physics/phys_actions.h"
#include "physics/phys_field.h"
#include "physics/phys_fire.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "server/program/inventory.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "world/placement.h"

// Applies queued block and layer actions to the cells of a dimension, for a script when no player
// is given and otherwise for a player who pays from the hands. Both entry points go the same way:
// check the request, read the ambient temperature and pressure, resolve block and phase from them,
// make the edit, then settle the cell's heat, carry over the held state and handle displaced
// matter. Steps after the edit use the coordinates in its result, while refusals name the
// requested ones. Item states read from a hand slot are owned here and released before returning.
static const char *const _ws_hand_slots[2] = {"base:left_hand", "base:right_hand"};

// Callers pass the ambient temperature and pressure, so a hot placed block does not change the
// phase of the medium around it. Without a medium the phase is 0.
static uint8_t _ws_medium_phase(const ws_dimension_t *dim, float temperature, float pressure)
{
    return dim->medium ? physics_phase_for(blocks_def_by_id(dim->medium), temperature, pressure) : 0;
}

// The edit gets the dimension's medium and the phase it has under this cell's conditions. A
// refused edit returns before any follow-up step.
static bool _ws_clear(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    float temperature = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &dim->params, x, y, z, &temperature, &pressure);
    block_edit_result_t result =
        block_edit_clear(dim->store, x, y, z, dim->medium, _ws_medium_phase(dim, temperature, pressure));
    if (!result.ok)
        return false;
    // Unseeded with temperature 0: a clear brings no temperature of its own.
    ws_edit_settled(dim, result.x, result.y, result.z, 0.0f, false);
    ws_edit_displaced(dim, &result);
    return true;
}

// Carries the held stack's state into a placed cell in a fixed order: latent heat, then burning,
// then the other statuses. Burning has its own pass because its outcome decides whether a held
// flame is applied. The closing touch, propagation and broadcast run only when the stack has
// statuses.
void ws_placed_state(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t block, const item_state_t *held,
                     uint32_t units)
{
    if (!dim || !held)
        return;
    // Latent heat is held per item, so it is multiplied by the units placed and added to what the
    // cell has: 3 units at 2.0 on a cell with 1.5 give 3 * 2.0 + 1.5 = 7.5.
    if (held->latent > 0.0f && units != 0) {
        chunk_dynamics_t dyn{};
        chunk_store_dynamics_get(dim->store, x, y, z, &dyn);
        // Woken at the heat tier with the delta and kept values just read, so no new values come
        // in. dyn stays as read before the wake, and its latent is the base of the sum below.
        chunk_store_dynamics_wake(dim->store, x, y, z, dyn.delta, dyn.kept, CHUNK_TIER_HEAT);
        chunk_store_dynamics_set_latent(dim->store, x, y, z, (float)units * held->latent + dyn.latent);
    }
    if (held->statuses.count == 0)
        return;
    const uint16_t burning = status_burning_id(), flame = status_flame_id(), wet = status_wet_id();
    // Clamped so that a count above the array size cannot run past the entries.
    const uint8_t count = held->statuses.count < STATUS_LIST_MAX ? held->statuses.count : STATUS_LIST_MAX;
    const status_def_t *burning_def = burning ? status_def_by_id(burning) : nullptr;
    // Set when a burning entry that names a block fails to ignite, and not reset afterwards.
    bool flame_withheld = false;
    for (uint8_t i = 0; i < count; i++) {
        const status_entry_t &entry = held->statuses.entries[i];
        // With a burning id of 0 an entry of status 0 would compare equal; the null burning_def
        // then rejects it.
        if (entry.status != burning || !burning_def || !status_allows_matter(burning_def, &entry, block))
            continue;
        if (physics_cell_ignite(dim->store, &dim->params, x, y, z, entry.block, ws_fire_on_change, dim)) {
            // The fire keeps burning the fuel it caught; the held fire's value carries over.
            if (entry.value > 0.0f)
                phys_cell_burn_set(dim->store, x, y, z, phys_cell_burn_def(dim->store, x, y, z), entry.value);
        } else if (entry.block != 0) {
            // A glowing ember that cannot catch here brings no flame either.
            flame_withheld = true;
        }
    }
    // Runs after all burning entries were tried, since flame_withheld must be final before a flame
    // entry is looked at, whatever their order in the list.
    for (uint8_t i = 0; i < count; i++) {
        const status_entry_t &entry = held->statuses.entries[i];
        if (entry.status == burning || entry.status == 0)
            continue;
        // Wetness has its own call, which needs the block the entry names; without one it is
        // skipped. The continue keeps it out of the general path below.
        if (entry.status == wet) {
            if (entry.block != 0)
                physics_cell_wet(dim->store, &dim->params, x, y, z, entry.block, ws_fire_on_change, dim);
            continue;
        }
        if (entry.status == flame && flame_withheld)
            continue;
        const status_def_t *def = status_def_by_id(entry.status);
        if (def && status_allows_matter(def, &entry, block))
            physics_cell_status_set(dim->store, &dim->params, x, y, z, entry, ws_fire_on_change, dim);
    }
    // Done once after both passes, so the closing broadcast carries the temperature delta as the
    // applied statuses left it.
    chunk_store_touch(dim->store, x, y, z);
    ws_edit_propagate(dim, x, y, z);
    ws_dim_dirty_mark(dim, x, y, z);
    ws_broadcast_block_update(dim, x, y, z, ws_cell_temperature_delta(dim, x, y, z));
}

// For scripts, logged without a throttle.
static void _ws_place_refused(const packet_block_action_t *r, const block_def_t *def,
                              const block_edit_result_t *result)
{
    logger_log(LOG_INFO, WS_TAG, "Block placement refused at (%d,%d,%d), %s: %s", r->x, r->y, r->z,
               def && def->id ? def->id : "?", result && result->reason[0] ? result->reason : "unknown");
}

// A player's refused placements: once per key and kind per interval, since
// a player can send them as fast as the connection carries them.
static log_throttle_keyed_t _ws_place_throttle;

// Uses key 0 of the throttle. The illegal orientation below uses key 1, so a flood of one kind
// does not silence the other for the same player.
static void _ws_place_refused_player(const uint8_t *player, const packet_block_action_t *r, const block_def_t *def,
                                     const block_edit_result_t *result)
{
    logger_log_throttled_keyed(&_ws_place_throttle, player, 0, WS_THROTTLE_MS, LOG_INFO, WS_TAG,
                               "Block placement refused at (%d,%d,%d), %s: %s", r->x, r->y, r->z,
                               def && def->id ? def->id : "?",
                               result && result->reason[0] ? result->reason : "unknown");
}

// Replace (the force byte) overwrites what the cell holds.
static bool _ws_place_script(ws_dimension_t *dim, const packet_block_action_t *r, const block_def_t *def)
{
    // A modeled block takes a nonzero shape only if its definition allows it. This is checked
    // before any edit, so a result is built here just to carry the reason.
    if (r->shape != 0 && def->kind == BLOCK_KIND_MODELED && !def->allow_shaped) {
        block_edit_result_t result{};
        snprintf(result.reason, sizeof result.reason, "a modeled block without allow_shaped takes no shape");
        _ws_place_refused(r, def, &result);
        return false;
    }
    float ambient = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &dim->params, r->x, r->y, r->z, &ambient, &pressure);
    // A temperature of 0 or less means that none was given, and ambient is used. With 300 given in
    // a cell at 280, the block resolves at 300 while the medium's phase still uses 280.
    const bool seeded = r->temperature > 0.0f;
    const float temperature = seeded ? r->temperature : ambient;
    uint8_t phase = 0;
    uint16_t block = physics_place_resolve(r->block, r->x, r->y, r->z, temperature, pressure, &phase);
    // The resolved id is placed, not the requested one. The masks keep the low 6 bits of the
    // orientation and the low 13 of the paint: orientation 0x47 becomes 0x07.
    block_edit_result_t result =
        block_edit_set(dim->store, r->x, r->y, r->z, block, r->shape, r->orientation & 0x3f, phase, r->paint & 0x1fff,
                       r->force != 0, dim->medium, _ws_medium_phase(dim, ambient, pressure));
    if (!result.ok) {
        _ws_place_refused(r, def, &result);
        return false;
    }
    ws_edit_settled(dim, result.x, result.y, result.z, temperature, seeded);
    ws_edit_displaced(dim, &result);
    return true;
}

// The order matters: count the items, take over the held state, check the orientation, edit the
// cell, and take the items only after the edit succeeded. The request's force and paint are not
// used: the edit gets force false and the held stack's paint.
static void _ws_place_player(ws_dimension_t *dim, const packet_block_action_t *r, const block_def_t *def,
                             const uint8_t *player, ws_edit_effect_t *effect)
{
    if (r->shape != 0 && def->kind == BLOCK_KIND_MODELED && !def->allow_shaped) {
        ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.cannot_shape");
        return;
    }
    // An unshaped strata block is turned down without a message to the player.
    if (r->shape == 0 && def->kind == BLOCK_KIND_STRATA)
        return;
    // A block without an id has no item to charge: the cost stays 0, the hands are not searched
    // and the held state stays empty.
    const char *item = def->id && def->id[0] ? def->id : nullptr;
    uint32_t cost = 0;
    if (item) {
        // For a block that has an item, a cost of 0 is a refusal and not a free placement.
        cost = block_edit_place_cost(def, r->shape);
        if (cost == 0 || players_inventory_count(player, item) < cost) {
            ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.not_enough");
            return;
        }
    }
    // The held stack supplies the placed matter's state.
    item_state_t held{};
    const char *from_slot = nullptr;
    // The requested hand is tried first, then the other: hand 1 looks at slot 1 then 0, any other
    // value at 0 then 1.
    const int first = r->hand == 1 ? 1 : 0;
    for (int i = 0; item && i < 2 && !from_slot; i++) {
        const char *slot = _ws_hand_slots[i == 0 ? first : 1 - first];
        player_slot_view_t view{};
        if (!players_slot_get(player, slot, &view))
            continue;
        // On a match held takes over the state and must release it; otherwise the view's state is
        // released here. If neither hand matches, the block goes in at ambient temperature with
        // paint 0.
        if (view.count > 0 && strcmp(view.item, item) == 0) {
            held = view.state;
            from_slot = slot;
        } else {
            item_state_free(&view.state);
        }
    }
    float ambient = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &dim->params, r->x, r->y, r->z, &ambient, &pressure);
    const bool seeded = held.temperature > 0.0f;
    const float temperature = seeded ? held.temperature : ambient;
    // The low five bits are the orientation to check. Bit 0x20 is the snap flag, kept apart for
    // the check and put back for the edit: 0x23 is orientation 3 with snap.
    const uint8_t orientation = r->orientation & 0x1f;
    const bool snap = (r->orientation & 0x20) != 0;
    if (!placement_orient_legal(r->block, r->shape, orientation)) {
        logger_log_throttled_keyed(&_ws_place_throttle, player, 1, WS_THROTTLE_MS, LOG_INFO, WS_TAG,
                                   "Block placement refused at (%d,%d,%d): orientation %u is not %s's", r->x, r->y,
                                   r->z, (unsigned)r->orientation, def->id ? def->id : "?");
        ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.no_room");
        item_state_free(&held);
        return;
    }
    uint8_t phase = 0;
    const uint16_t block = physics_place_resolve(r->block, r->x, r->y, r->z, temperature, pressure, &phase);
    const uint8_t medium_phase = _ws_medium_phase(dim, ambient, pressure);
    block_edit_result_t result =
        block_edit_set(dim->store, r->x, r->y, r->z, block, r->shape, (uint8_t)(orientation | (snap ? 0x20 : 0)),
                       phase, held.paint, false, dim->medium, medium_phase);
    // Gas beyond the first item goes in as a second step, 16 units for each further item: a cost
    // of 4 adds (4 - 1) * 16 = 48.
    if (result.ok && phase == CHUNK_PHASE_GAS && cost >= 2) {
        block_edit_result_t gas = block_edit_gas_add(dim->store, result.x, result.y, result.z, block,
                                                     (uint16_t)((cost - 1) * 16), dim->medium);
        if (!gas.ok)
            result = gas;
    }
    if (!result.ok) {
        _ws_place_refused_player(player, r, def, &result);
        ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.no_room");
        item_state_free(&held);
        return;
    }
    // Taken now, with the check, so that two placements in one tick cannot
    // both spend the same items.
    if (item) {
        uint32_t left = cost;
        // The stack that gave its state pays first and the other hand covers the rest. With a cost
        // of 3 and 2 items in a matching right hand, 2 are taken there and 1 from the left.
        const int take_first = from_slot && strcmp(from_slot, _ws_hand_slots[1]) == 0 ? 1 : 0;
        for (int i = 0; i < 2 && left > 0; i++)
            left -= players_slot_consume_item(player, _ws_hand_slots[i == 0 ? take_first : 1 - take_first], item, left);
    }
    // A held temperature is seeded with the heat capacity of what was placed, at 16 units per
    // item: a cost of 2 counts as a run of 32.
    if (seeded)
        ws_settled_seeded(dim, result.x, result.y, result.z,
                          physics_run_heat_capacity(block, phase, (float)(cost ? cost : 1) * 16.0f), temperature);
    else
        ws_edit_settled(dim, result.x, result.y, result.z, 0.0f, false);
    // held must still own its statuses and payload here, so it is released only after both were
    // used.
    ws_placed_state(dim, result.x, result.y, result.z, block, &held, cost ? cost : 1);
    if (held.payload)
        ws_carry_restore(dim, result.x, result.y, result.z, def, held.payload);
    ws_edit_displaced(dim, &result);
    ws_player_action_send(dim->index, player, PACKET_PLAYER_ACTION_PLACED, result.x, result.y, result.z, block);
    item_state_free(&held);
    // Filled only for a placement that has an item; otherwise the caller's effect is left as it
    // was.
    if (effect && item) {
        memcpy(effect->player, player, 16);
        effect->dimension = dim->index;
        effect->x = result.x, effect->y = result.y, effect->z = result.z;
        effect->apply = 1;
    }
}

// Kind 0 places and kind 1 clears, and placing a void block becomes a clear. Only scripts may
// clear. For a script the result tells whether the edit went through; for a player's placement
// true means only that the request was handled, since refusals go to the player directly.
bool ws_block_apply(uint16_t dimension, const packet_block_action_t *request, const uint8_t *player,
                    ws_edit_effect_t *effect)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !request || request->kind > 1)
        return false;
    bool clear = request->kind == 1;
    const block_def_t *def = nullptr;
    if (!clear) {
        def = blocks_def_by_id(request->block);
        if (!def)
            return false;
        clear = def->kind == BLOCK_KIND_VOID;
    }
    if (clear)
        return !player && _ws_clear(dim, request->x, request->y, request->z);
    if (!player)
        return _ws_place_script(dim, request, def);
    _ws_place_player(dim, request, def, player, effect);
    return true;
}

static const char *_ws_phase_name(uint8_t phase)
{
    return phase == CHUNK_PHASE_LIQUID ? "liquid" : phase == CHUNK_PHASE_GAS ? "gas" : "solid";
}

// The container's state after a pour that took some of its content.
static void _ws_pour_rest(const item_state_t *poured, uint16_t taken, item_state_t *out)
{
    *out = *poured;
    // The copy shares its payload pointer with poured, which still owns it. Pointer and flag are
    // dropped together, so that the rest does not claim a payload.
    out->payload = nullptr;
    out->flags &= (uint8_t)~ITEM_STATE_FLAG_PAYLOAD;
    // An emptied container loses its content id and temperature too, while a partial pour keeps
    // both: 100 units less 30 leave 70. The comparison also keeps the subtraction from wrapping.
    if (taken >= poured->content_units) {
        out->content_units = 0;
        out->content = 0;
        out->temperature = 0.0f;
    } else {
        out->content_units = (uint16_t)(poured->content_units - taken);
    }
}

// Kind 0 sets one layer or, with a poured state from a player, pours; kind 1 clears a slot; kind 2
// fills the layers. Kinds 1 and 2 are for scripts only. A layer costs one item and a pour costs
// container content, both charged only after the edit succeeded.
bool ws_layer_apply(uint16_t dimension, const packet_layer_action_t *request, const uint8_t *player,
                    const item_state_t *poured, const char *container, ws_edit_effect_t *effect)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !request || request->kind > 2)
        return false;
    const packet_layer_action_t *r = request;
    if (r->kind == 1 && player)
        return false;
    const block_def_t *def = nullptr;
    if (r->kind != 1) {
        def = blocks_def_by_id(r->block);
        if (!def || (player && r->kind == 2))
            return false;
    }
    const bool pour = player && poured && r->kind == 0;
    const char *item = def && def->id && def->id[0] ? def->id : nullptr;
    item_state_t held{};
    const char *from_slot = nullptr;
    float placement = r->temperature;
    if (player && !pour) {
        if (item && players_inventory_count(player, item) == 0) {
            ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.not_enough");
            return false;
        }
        const int first = r->hand == 1 ? 1 : 0;
        for (int i = 0; item && i < 2 && !from_slot; i++) {
            const char *slot = _ws_hand_slots[i == 0 ? first : 1 - first];
            player_slot_view_t view{};
            if (!players_slot_get(player, slot, &view))
                continue;
            if (view.count > 0 && strcmp(view.item, item) == 0) {
                held = view.state;
                from_slot = slot;
            } else {
                item_state_free(&view.state);
            }
        }
        // A player's layer takes its temperature from the held stack, not from the request. With
        // no matching stack it is 0, which counts as ambient below.
        placement = held.temperature;
    } else if (pour) {
        // A pour comes from exactly the hand named; the other one is not tried.
        from_slot = _ws_hand_slots[r->hand == 1 ? 1 : 0];
        // The container as it is now, not as the request read it: a pour
        // earlier in this tick may have taken from it since.
        if (container) {
            player_slot_view_t view{};
            if (!players_slot_get(player, from_slot, &view) || view.count == 0 || strcmp(view.item, container) != 0 ||
                view.state.content != poured->content || view.state.content_units == 0) {
                item_state_free(&view.state);
                ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.not_enough");
                return false;
            }
            // From here the fresh state replaces the caller's, so units and temperature are
            // current. Without a container name the caller's state is used as given and no slot is
            // written back.
            held = view.state;
            poured = &held;
        }
        placement = poured->temperature;
    }
    float ambient = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &dim->params, r->x, r->y, r->z, &ambient, &pressure);
    uint8_t phase = 0;
    uint16_t block = 0;
    // A clear has nothing to resolve. The ambient fallback is used only for resolving: placement
    // itself stays 0, so the settling below does not seed ambient as if it had been brought along.
    if (r->kind != 1)
        block = physics_place_resolve(r->block, r->x, r->y, r->z, placement > 0.0f ? placement : ambient, pressure,
                                      &phase);
    const uint8_t medium_phase = _ws_medium_phase(dim, ambient, pressure);
    block_edit_result_t result{};
    // Only a pour sets this: the part of the offered content that the cell accepted.
    uint16_t taken = 0;
    const char *fallback = "unknown";
    if (r->kind == 1) {
        result = block_edit_layer_clear(dim->store, r->x, r->y, r->z, r->slot, dim->medium, medium_phase);
    } else if (r->kind == 2) {
        result = block_edit_layers_fill(dim->store, r->x, r->y, r->z, block, phase, r->force != 0, dim->medium,
                                        medium_phase);
    } else if (pour) {
        result = block_edit_fill_add(dim->store, r->x, r->y, r->z, block, phase, poured->content_units, &taken,
                                     dim->medium, medium_phase);
        fallback = "a pour found no free volume";
    } else {
        result = block_edit_layer_set(dim->store, r->x, r->y, r->z, r->slot, block, phase, r->force != 0,
                                      r->strata_orientation, dim->medium, medium_phase);
    }
    if (!result.ok) {
        const block_def_t *resolved = blocks_def_by_id(block);
        char line[256];
        snprintf(line, sizeof line, "Layer placement refused at (%d,%d,%d) slot %u, %s %s: %s", r->x, r->y, r->z,
                 (unsigned)r->slot, resolved && resolved->id ? resolved->id : "?", _ws_phase_name(phase),
                 result.reason[0] ? result.reason : fallback);
        // Apart from the throttle for blocks, so refused layers and refused blocks do not use up
        // each other's interval.
        static log_throttle_keyed_t throttle;
        if (player)
            logger_log_throttled_keyed(&throttle, player, 0, WS_THROTTLE_MS, LOG_INFO, WS_TAG, "%s", line);
        else
            logger_log(LOG_INFO, WS_TAG, "%s", line);
        if (player)
            ws_refuse(dim, player, r->x, r->y, r->z, "base:actions.fail.no_room");
        if (pour)
            logger_log(LOG_DEBUG, WS_TAG, "Pour landed=%d at (%d,%d,%d) slot %u def %u phase %u", 0, r->x, r->y, r->z,
                       (unsigned)r->slot, (unsigned)block, (unsigned)phase);
        item_state_free(&held);
        return false;
    }
    // Paid at once, with the check, so that edits of one tick cannot spend
    // the same items or the same content twice.
    if (player && !pour && item) {
        // The hand that gave the state pays the one item; the other is asked only if that one
        // yields nothing.
        const int take_first = from_slot && strcmp(from_slot, _ws_hand_slots[1]) == 0 ? 1 : 0;
        if (players_slot_consume_item(player, _ws_hand_slots[take_first], item, 1) == 0)
            players_slot_consume_item(player, _ws_hand_slots[1 - take_first], item, 1);
    }
    if (pour && container) {
        // The slot keeps its container item and only the state changes. rest is a shallow copy, so
        // held is what gets released, not rest.
        item_state_t rest;
        _ws_pour_rest(poured, taken, &rest);
        players_slot_state_set(player, from_slot, container, &rest);
    }
    if (r->kind == 1 || placement <= 0.0f) {
        ws_edit_settled(dim, result.x, result.y, result.z, 0.0f, false);
    } else {
        // The capacity matches the amount that came in: the units taken for a pour, 16 for one
        // layer. A fill passes -1 instead of an amount.
        float capacity = r->kind == 2 ? -1.0f
                         : pour       ? physics_run_heat_capacity(block, phase, (float)taken)
                                      : physics_run_heat_capacity(block, phase, 16.0f);
        ws_settled_seeded(dim, result.x, result.y, result.z, capacity, placement);
    }
    // For a pour, held is the container, whose own paint and statuses must not pass into the cell.
    if (player && !pour) {
        if (held.paint != 0)
            ws_block_paint_locked(dim, result.x, result.y, result.z, held.paint);
        ws_placed_state(dim, result.x, result.y, result.z, block, &held, 1);
    }
    ws_edit_displaced(dim, &result);
    if (player)
        ws_player_action_send(dim->index, player, PACKET_PLAYER_ACTION_PLACED, result.x, result.y, result.z, block);
    if (pour)
        logger_log(LOG_DEBUG, WS_TAG, "Pour landed=%d at (%d,%d,%d) slot %u def %u phase %u", 1, r->x, r->y, r->z,
                   (unsigned)r->slot, (unsigned)block, (unsigned)phase);
    if (player && effect) {
        memcpy(effect->player, player, 16);
        effect->dimension = dim->index;
        effect->x = result.x, effect->y = result.y, effect->z = result.z;
        effect->apply = 1;
    }
    item_state_free(&held);
    return true;
}
