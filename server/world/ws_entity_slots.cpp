// Block-entity slots: stacks moved between a player's slot and an entity
// slot, between two entity slots, and spawned into an entity slot in god
// mode. Runs inside the players' interactions with the edit lock held.
#include <cstring>

#include "content/items.h"
#include "content/slots.h"
#include "engine/logger.h"
#include "server/program/inventory.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"

// Moves item stacks in and out of block-entity slots through the type's slot_get, slot_take and
// slot_put callbacks. A move first checks both sides, then takes the stack from its source, offers
// it to the destination, and gives back or drops at the cell what was not accepted. A callback
// could have removed or replaced the entity, so _slot_same is asked before a payload is used again
// at the critical steps. A completed move ends with _slot_touch on the entities it changed.
// Spawning has no source, so a surplus there goes nowhere.
static uint32_t _slot_stack_max(const char *item, const item_state_t *state)
{
    // A stack whose state has a payload is limited to 1, whatever stack size its item defines.
    if (state && (state->payload || (state->flags & ITEM_STATE_FLAG_PAYLOAD)))
        return 1;
    // An unknown item and a stack size of 0 both count as 1, so the limit is at least 1.
    const item_def_t *def = item ? items_def_get(item) : nullptr;
    return def && def->components.stack_size ? def->components.stack_size : 1;
}

// Looks the cell up again and compares payload pointers, so it turns false once the entity is gone
// or has another payload. It does not follow the entity pointer a caller holds, which may be out
// of date by then.
static bool _slot_same(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const void *payload)
{
    block_entity_t *e = ws_block_entity_at(dim, x, y, z);
    return e && e->payload == payload;
}

static void _slot_touch(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    chunk_store_block_entity_touch(dim->store, x, y, z);
    ws_block_entity_changed(dim, x, y, z);
}

static bool _slot_take_to_player(ws_dimension_t *dim, block_entity_t *entity, const block_entity_type_t *type,
                                 uint16_t slot, const uint8_t player[16], const char *player_slot, uint32_t count,
                                 int32_t x, int32_t y, int32_t z)
{
    const char *item = nullptr, *accepts = nullptr;
    uint32_t held = 0;
    const item_state_t *state = nullptr;
    void *payload = entity->payload;
    if (!type->ops.slot_get(type, payload, slot, &item, &held, &state, &accepts) || !item || held == 0 ||
        !items_def_get(item) || !_slot_same(dim, x, y, z, payload))
        return false;
    if (!players_slot_accepts(player, player_slot, item))
        return false;
    const uint32_t limit = _slot_stack_max(item, state);
    // A count of 0 means the whole stack, and a count above what is held is cut down: with 12
    // held, 0 and 50 both give 12, and 5 gives 5.
    uint32_t amount = count == 0 || count > held ? held : count;
    player_slot_view_t view{};
    players_slot_get(player, player_slot, &view);
    if (view.count == 0 || !view.item[0]) {
        if (amount > limit)
            amount = limit;
    } else {
        // The comparison reads view.state, so it has to come before the free.
        const bool stacks = strcmp(view.item, item) == 0 && item_state_stackable(&view.state, state);
        const uint32_t have = view.count;
        item_state_free(&view.state);
        if (!stacks || have >= limit)
            return false;
        // Only what still fits is taken from the entity: with 60 in the player's slot, a limit of
        // 64 and 10 wanted, the amount becomes 4.
        if (have + amount > limit)
            amount = limit - have;
    }
    item_state_free(&view.state);
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    item_state_t taken_state{};
    const char *taken_item = item;
    const uint32_t taken = type->ops.slot_take(type, payload, &ctx, slot, amount, &taken_state);
    if (taken == 0) {
        item_state_free(&taken_state);
        return false;
    }
    // The player's slot may still accept less than was taken, so the rest falls at the entity's
    // cell instead of vanishing.
    const uint32_t given =
        players_slot_give(player, player_slot, taken_item, taken, &taken_state, ws_cell_ambient(dim, x, y, z));
    ws_entity_drop_at(dim, x, y, z, taken_item, taken - given, &taken_state);
    item_state_free(&taken_state);
    server_inventory_send(player);
    _slot_touch(dim, x, y, z);
    return true;
}

static bool _slot_put_from_player(ws_dimension_t *dim, block_entity_t *entity, const block_entity_type_t *type,
                                  uint16_t slot, const uint8_t player[16], const char *player_slot, uint32_t count,
                                  int32_t x, int32_t y, int32_t z)
{
    player_slot_view_t view{};
    if (!players_slot_get(player, player_slot, &view) || view.count == 0 || !view.item[0]) {
        item_state_free(&view.state);
        return false;
    }
    const item_def_t *def = items_def_get(view.item);
    const uint32_t have = view.count;
    item_state_free(&view.state);
    if (!def)
        return false;
    const char *item = nullptr, *accepts = nullptr;
    uint32_t held = 0;
    const item_state_t *state = nullptr;
    void *payload = entity->payload;
    // The entity's slot is tested before anything leaves the player, so an item it does not accept
    // stays where it was.
    if (!type->ops.slot_get(type, payload, slot, &item, &held, &state, &accepts) ||
        !slots_spec_accepts(accepts, def->id))
        return false;
    const uint32_t amount = count == 0 || count > have ? have : count;
    player_slot_view_t taken{};
    // From here on the stack exists only in taken, so what the entity does not accept must go back
    // to the player or be dropped.
    if (!players_slot_take(player, player_slot, amount, &taken) || taken.count == 0) {
        item_state_free(&taken.state);
        return false;
    }
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    block_entity_stack_t stack{};
    stack.item = def->id;
    stack.count = taken.count;
    stack.tools = def->components.tools;
    stack.tool_count = def->components.tool_count;
    stack.state = &taken.state;
    stack.ambient = ws_cell_ambient(dim, x, y, z);
    stack.face = -1;
    const char *refusal = nullptr;
    uint32_t accepted = 0;
    // If the entity is no longer the same, accepted stays 0 and the whole stack goes back below,
    // with no refusal text to show.
    if (_slot_same(dim, x, y, z, payload))
        accepted = type->ops.slot_put(type, payload, &ctx, slot, &stack, &refusal);
    // The number comes from the type's callback. Without this cap, 12 reported for 10 taken would
    // wrap the unsigned subtraction below into a huge remainder.
    if (accepted > taken.count)
        accepted = taken.count;
    const uint32_t back = taken.count - accepted;
    // Of 10 taken and 6 accepted, 4 go back; if the player's slot then takes only 3, 1 is dropped
    // at the cell.
    if (back > 0) {
        const uint32_t returned = players_slot_give(player, player_slot, def->id, back, &taken.state, stack.ambient);
        ws_entity_drop_at(dim, x, y, z, def->id, back - returned, &taken.state);
    }
    item_state_free(&taken.state);
    // Only a complete refusal is a failure and sends its reason; a partial put counts as done.
    if (accepted == 0) {
        if (refusal)
            ws_use_failed_send(player, refusal);
        return false;
    }
    server_inventory_send(player);
    _slot_touch(dim, x, y, z);
    return true;
}

bool ws_entity_slot_move(ws_dimension_t *dim, block_entity_t *entity, const block_entity_type_t *type, uint16_t slot,
                         const uint8_t player[16], const char *player_slot, uint32_t count, uint8_t take, int32_t x,
                         int32_t y, int32_t z)
{
    // Checked once for both directions: the two helpers use the entity, its payload and the slot
    // callbacks without testing them again.
    if (!dim || !entity || !ws_entity_has_slots(type) || !entity->payload || !player || !player_slot)
        return false;
    return take ? _slot_take_to_player(dim, entity, type, slot, player, player_slot, count, x, y, z)
                : _slot_put_from_player(dim, entity, type, slot, player, player_slot, count, x, y, z);
}

bool ws_entity_slot_transfer(ws_dimension_t *dim, int32_t sx, int32_t sy, int32_t sz, uint16_t source, int32_t tx,
                             int32_t ty, int32_t tz, uint16_t target, uint32_t count, const uint8_t player[16])
{
    // A slot cannot be moved onto itself, but two slots of one entity are allowed; from and to are
    // then the same entity.
    if (!dim || (sx == tx && sy == ty && sz == tz && source == target))
        return false;
    block_entity_t *from = ws_block_entity_at(dim, sx, sy, sz);
    block_entity_t *to = ws_block_entity_at(dim, tx, ty, tz);
    const block_entity_type_t *from_type = from ? block_entity_type_by_id(from->type_id) : nullptr;
    const block_entity_type_t *to_type = to ? block_entity_type_by_id(to->type_id) : nullptr;
    if (!ws_entity_has_slots(from_type) || !ws_entity_has_slots(to_type) || !from->payload || !to->payload)
        return false;
    void *from_payload = from->payload, *to_payload = to->payload;
    const char *item = nullptr, *accepts = nullptr, *target_item = nullptr, *target_accepts = nullptr;
    uint32_t held = 0, target_held = 0;
    const item_state_t *state = nullptr, *target_state = nullptr;
    if (!from_type->ops.slot_get(from_type, from_payload, source, &item, &held, &state, &accepts) || !item ||
        held == 0)
        return false;
    if (!to_type->ops.slot_get(to_type, to_payload, target, &target_item, &target_held, &target_state,
                               &target_accepts))
        return false;
    const item_def_t *def = items_def_get(item);
    // A target that holds another item is refused while the source is still untouched; a name with
    // a count of 0 counts as empty. The stack limit is not tested here, since slot_put decides how
    // much it accepts.
    if (!def || !slots_spec_accepts(target_accepts, def->id) ||
        (target_item && target_held > 0 && strcmp(target_item, def->id) != 0))
        return false;
    const uint32_t amount = count == 0 || count > held ? held : count;
    block_entity_ctx_t from_ctx = ws_entity_ctx(dim->index, sx, sy, sz);
    item_state_t taken_state{};
    const uint32_t taken = from_type->ops.slot_take(from_type, from_payload, &from_ctx, source, amount, &taken_state);
    if (taken == 0) {
        item_state_free(&taken_state);
        return false;
    }
    // slot_take has run since the entities were looked up. If either is no longer the same, the
    // stack has no slot to go to, so it falls at the source cell and the move fails.
    if (!_slot_same(dim, sx, sy, sz, from_payload) || !_slot_same(dim, tx, ty, tz, to_payload)) {
        ws_entity_drop_at(dim, sx, sy, sz, def->id, taken, &taken_state);
        item_state_free(&taken_state);
        return false;
    }
    block_entity_ctx_t to_ctx = ws_entity_ctx(dim->index, tx, ty, tz);
    block_entity_stack_t stack{};
    stack.item = def->id;
    stack.count = taken;
    stack.tools = def->components.tools;
    stack.tool_count = def->components.tool_count;
    stack.state = &taken_state;
    stack.ambient = ws_cell_ambient(dim, tx, ty, tz);
    stack.face = -1;
    const char *refusal = nullptr;
    uint32_t accepted = to_type->ops.slot_put(to_type, to_payload, &to_ctx, target, &stack, &refusal);
    if (accepted > taken)
        accepted = taken;
    // The source slot gets the first chance at the remainder, provided its entity is still the
    // same after slot_put. With 20 taken, 12 accepted and 5 put back, 3 are dropped.
    if (accepted < taken) {
        uint32_t back = 0;
        if (_slot_same(dim, sx, sy, sz, from_payload)) {
            block_entity_stack_t rest = stack;
            rest.count = taken - accepted;
            rest.ambient = ws_cell_ambient(dim, sx, sy, sz);
            const char *ignored = nullptr;
            back = from_type->ops.slot_put(from_type, from_payload, &from_ctx, source, &rest, &ignored);
        }
        if (back < taken - accepted)
            ws_entity_drop_at(dim, sx, sy, sz, def->id, taken - accepted - back, &taken_state);
    }
    item_state_free(&taken_state);
    // The source is touched even if the target refused everything, since its stack was taken out
    // and offered back in the meantime.
    _slot_touch(dim, sx, sy, sz);
    if (accepted == 0) {
        if (refusal && player)
            ws_use_failed_send(player, refusal);
        return false;
    }
    // A move between two slots of one entity has already touched it above, so it is not touched
    // twice.
    if (from_payload != to_payload)
        _slot_touch(dim, tx, ty, tz);
    return true;
}

bool ws_entity_slot_spawn(ws_dimension_t *dim, block_entity_t *entity, const block_entity_type_t *type,
                          uint16_t slot, const char *item, uint32_t count, const uint8_t player[16], int32_t x,
                          int32_t y, int32_t z)
{
    const item_def_t *def = item && item[0] ? items_def_get(item) : nullptr;
    if (!dim || !entity || !ws_entity_has_slots(type) || !entity->payload || !def)
        return false;
    const char *held = nullptr, *accepts = nullptr;
    uint32_t held_count = 0;
    const item_state_t *state = nullptr;
    if (!type->ops.slot_get(type, entity->payload, slot, &held, &held_count, &state, &accepts) ||
        !slots_spec_accepts(accepts, def->id))
        return false;
    const uint32_t stack_size = def->components.stack_size ? def->components.stack_size : 1;
    item_state_t empty{};
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    block_entity_stack_t stack{};
    stack.item = def->id;
    // A count outside 1 to the stack size gives a full stack: with a size of 64, both 0 and 100
    // give 64, while 10 stays 10.
    stack.count = count >= 1 && count <= stack_size ? count : stack_size;
    stack.tools = def->components.tools;
    stack.tool_count = def->components.tool_count;
    stack.state = &empty;
    stack.ambient = ws_cell_ambient(dim, x, y, z);
    stack.face = -1;
    const char *refusal = nullptr;
    // Any accepted amount is a success. Nothing was taken from a source, so the part that did not
    // fit needs no return or drop.
    if (type->ops.slot_put(type, entity->payload, &ctx, slot, &stack, &refusal) == 0) {
        if (refusal && player)
            ws_use_failed_send(player, refusal);
        return false;
    }
    _slot_touch(dim, x, y, z);
    return true;
}
