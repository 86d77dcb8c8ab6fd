// Item use actions: the gate (action, range, cooldown), the dispatch of a
// queued item use to the cell's block, its layers, its gas or the items lying
// in it, and the refusal or success that the players hear of. Runs in the
// tick with the edit lock held.
#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packets_world.h"
#include "physics/phys_field.h"
#include "physics/phys_temp.h"
#include "physics/physics_params.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

// Each player's entry remembers the windows of at most this many actions. When a further action
// comes, _use_window_record overwrites the one with the earliest start.
#define _USE_TIMING_SLOTS 8
// Five minutes in milliseconds. An entry not looked up for longer goes during the next lookup for
// another player.
#define _USE_TIMING_IDLE_MS 300000u

// One action's window in monotonic milliseconds. A request is refused while now - start < window:
// with start 10000 and window 1800, one at 11799 is refused and one at 11800 passes.
struct _use_timing_slot_t {
    uint16_t action;
    uint64_t start;
    uint64_t window;
};

// Entries live in one array that growth reallocates and removal reorders, so a pointer to an entry
// holds only until the next _use_timing_get or ws_use_timing_reset.
struct _use_timing_t {
    uint8_t player[16];
    _use_timing_slot_t slots[_USE_TIMING_SLOTS];
    uint8_t used;
    uint64_t looked;
};

static _use_timing_t *g_use_timing = nullptr;
static uint64_t g_use_timing_count = 0;
static uint64_t g_use_timing_capacity = 0;
// Advances with each real roll in ws_use_chance, so repeated rolls on one cell start from
// different seeds.
static uint64_t _use_salt = 0;

// Indexed by the request's hand: 1 is the right hand, and callers map every other value to the
// left.
static const char *const _use_hands[2] = {"base:left_hand", "base:right_hand"};

// Leaves an empty but usable table, since with a capacity of 0 the next lookup allocates afresh
// with room for 8 entries.
void ws_use_timing_reset(void)
{
    mem_free(g_use_timing);
    g_use_timing = nullptr;
    g_use_timing_count = g_use_timing_capacity = 0;
}

// The player's entry, created when missing; idle entries go on the way.
static _use_timing_t *_use_timing_get(const uint8_t player[16], uint64_t now)
{
    _use_timing_t *found = nullptr;
    for (uint64_t i = 0; i < g_use_timing_count;) {
        _use_timing_t *e = &g_use_timing[i];
        // The match is tested before the idle limit, so the player's own entry survives however
        // long it has rested.
        if (memcmp(e->player, player, 16) == 0) {
            found = e;
            i++;
            continue;
        }
        if (now - e->looked > _USE_TIMING_IDLE_MS) {
            // The last entry fills the gap and i stays put, so the moved entry is examined too. A
            // match found earlier sits at a lower index and does not move.
            g_use_timing[i] = g_use_timing[--g_use_timing_count];
            continue;
        }
        i++;
    }
    if (!found) {
        if (g_use_timing_count == g_use_timing_capacity) {
            uint64_t capacity = g_use_timing_capacity ? g_use_timing_capacity * 2 : 8;
            void *grown = mem_realloc(g_use_timing, capacity * sizeof(_use_timing_t));
            // The old table and its capacity stay as they were. ws_item_use_apply takes the null
            // and goes on without a window check or record.
            if (!grown)
                return nullptr;
            g_use_timing = (_use_timing_t *)grown;
            g_use_timing_capacity = capacity;
        }
        found = &g_use_timing[g_use_timing_count++];
        // Newly grown or reused memory holds old bytes; used must start at 0 before anyone walks
        // the slots.
        memset(found, 0, sizeof *found);
        memcpy(found->player, player, 16);
    }
    found->looked = now;
    return found;
}

// Stores one window per action: the action's own slot is reused first, then a free one, then the
// slot with the earliest start, even if its window still runs.
static void _use_window_record(_use_timing_t *entry, uint16_t action, uint64_t now, uint64_t window)
{
    _use_timing_slot_t *slot = nullptr;
    for (uint8_t i = 0; i < entry->used; i++)
        if (entry->slots[i].action == action)
            slot = &entry->slots[i];
    if (!slot && entry->used < _USE_TIMING_SLOTS)
        slot = &entry->slots[entry->used++];
    if (!slot) {
        slot = &entry->slots[0];
        for (uint8_t i = 1; i < entry->used; i++)
            if (entry->slots[i].start < slot->start)
                slot = &entry->slots[i];
    }
    slot->action = action;
    slot->start = now;
    slot->window = window;
}

// Chances at or beyond 0 and 1 are settled without a roll and leave the salt alone. Between them,
// the result is true when a random float seeded from salt and cell falls below the chance.
bool ws_use_chance(float chance, int32_t x, int32_t y, int32_t z)
{
    if (chance >= 1.0f)
        return true;
    if (chance <= 0.0f)
        return false;
    _use_salt++;
    // The coordinates are widened with their sign and shifted apart, y by 20 bits and x by 40, so
    // that neighbouring cells give different seeds under the same salt.
    uint64_t seed = _use_salt * 0x9E3779B97F4A7C15ull ^ (uint64_t)(int64_t)z ^ ((uint64_t)(int64_t)x << 40) ^
                    ((uint64_t)(int64_t)y << 20);
    return rand_next_float(&seed) < chance;
}

// ---- grants ----

void ws_grant_add(ws_grant_t *grants, uint8_t *count, const char *item, uint32_t units, const item_state_t *state)
{
    if (!item || !item[0] || units == 0)
        return;
    const char *id = nullptr;
    // A known item is stored under its definition's id, otherwise under the caller's string. The
    // grant keeps only the pointer, so that string must outlive it.
    const item_def_t *def = items_def_get(item);
    id = def ? def->id : item;
    for (uint8_t i = 0; i < *count; i++) {
        ws_grant_t &g = grants[i];
        if (strcmp(g.item, id) != 0 || !item_state_stackable(&g.state, state))
            continue;
        item_state_t incoming{};
        item_state_copy(&incoming, state);
        // An incoming temperature of 0 or less counts as unset, and the merged stack then keeps
        // the temperature it had.
        const float t = incoming.temperature > 0.0f ? incoming.temperature : g.state.temperature;
        item_state_merge(&g.state, g.count, &incoming, units, t);
        item_state_free(&incoming);
        g.count += units;
        return;
    }
    if (*count < WS_GRANTS_MAX) {
        ws_grant_t &g = grants[(*count)++];
        g.item = id;
        g.count = units;
        // The slot may hold leftovers, so the state is cleared before the copy is made into it.
        // The grant then owns that copy until ws_grants_free or a hand-over.
        memset(&g.state, 0, sizeof g.state);
        item_state_copy(&g.state, state);
        return;
    }
    // With the table full, units without a payload may still join a grant of the same item that
    // has none. Only the count grows; the incoming state is not merged. Stacks with a payload are
    // never joined this way.
    const bool payload = state && state->payload;
    for (uint8_t i = 0; i < *count && !payload; i++)
        if (strcmp(grants[i].item, id) == 0 && !grants[i].state.payload) {
            grants[i].count += units;
            return;
        }
    logger_log(LOG_WARN, WS_TAG, "Grant table full: %u of '%s' lost", units, id);
}

// Frees the states only; the count is the caller's, so the records must not be freed again or used
// afterwards.
void ws_grants_free(ws_grant_t *grants, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++)
        item_state_free(&grants[i].state);
}

// ---- the use ----

static void _use_refuse(ws_use_ctx_t *ctx, uint8_t quiet, const char *key, const char *reason)
{
    const packet_item_use_t *r = ctx->request;
    ws_use_refusal_log(ctx->dim, ctx->player, ctx->god_mode, ctx->action, r, quiet, key, reason);
    if (!ctx->player)
        return;
    // Sends the player the cell's block again, also for quiet refusals, as the client may already
    // show a result that the server did not carry out.
    ws_send_block_update(ctx->dim, ctx->player, r->x, r->y, r->z);
    if (r->action != PACKET_ACTION_NONE && !quiet)
        ws_use_failed_send(ctx->player, key ? key : "base:actions.fail.generic");
}

// Whether the action may work the matter in this phase, and its chance passes.
static bool _use_slot_allowed(ws_use_ctx_t *ctx, uint16_t matter, uint8_t phase)
{
    if (!ctx->action)
        return true;
    if (ctx->action->type != ACTION_TYPE_USING)
        return false;
    // The phase belongs to the matter under test, so it is set in the shared context before each
    // actions_block_applies call.
    ctx->live.phase = phase;
    ctx->live.phase_known = 1;
    if (!actions_block_applies(ctx->action, matter, &ctx->live))
        return false;
    const packet_item_use_t *r = ctx->request;
    return ws_use_chance(ctx->action->chance, r->x, r->y, r->z);
}

// One slot under the action: modify, fill or take. True when the pass ends.
static bool _use_slot(ws_use_ctx_t *ctx, uint8_t slot, uint32_t *taken)
{
    // Slots are numbered from 1 to 16, while the arrays start at 0.
    const uint16_t matter = ctx->slot_ids[slot - 1];
    const uint8_t phase = ctx->slot_phases[slot - 1];
    *taken = 0;
    if (ctx->action) {
        if (ctx->action->type != ACTION_TYPE_USING)
            return false;
        ctx->live.phase = phase;
        ctx->live.phase_known = 1;
        if (!actions_block_applies(ctx->action, matter, &ctx->live))
            return false;
        const packet_item_use_t *r = ctx->request;
        // A failed roll ends the pass, so one request does not get a fresh roll on every slot
        // below.
        if (!ws_use_chance(ctx->action->chance, r->x, r->y, r->z))
            return true;
        if (!ctx->action->consume) {
            ws_use_modify(ctx, ctx->action, matter);
            return true;
        }
        if (ctx->tool_verb == ACTION_TOOL_FILL) {
            if (ws_fill_try(ctx, slot, matter)) {
                ctx->changed = 1;
                ctx->filled = 1;
                ctx->value = matter;
            }
            return true;
        }
    }
    *taken = ws_use_take(ctx, ctx->action, slot, matter, ctx->slot_ids);
    if (*taken && !ctx->value)
        ctx->value = matter;
    // Lets the shape loop go on to lower slots, whether or not this one gave anything.
    return false;
}

// Works the layers first, then falls back to gas: a modifying action may work it, and a god mode
// break without an action clears it. Changes are settled once at the end.
static void _use_layers(ws_use_ctx_t *ctx)
{
    ws_dimension_t *dim = ctx->dim;
    const packet_item_use_t *r = ctx->request;
    block_edit_cell_slots(dim->store, r->x, r->y, r->z, ctx->slot_ids, ctx->slot_phases);
    if (r->build_shape) {
        const uint32_t units = shapes_units(r->build_shape);
        uint32_t done = 0;
        for (int s = 16; s >= 1 && done < units; s--) {
            if (dimension_is_empty(dim->index, ctx->slot_ids[s - 1], ctx->slot_phases[s - 1]))
                continue;
            uint32_t taken = 0;
            if (_use_slot(ctx, (uint8_t)s, &taken))
                break;
            if (taken) {
                done += taken;
                // Skips the slots just taken. With s at 16 and 4 taken, s becomes 13 and the
                // loop's own step makes it 12, the next slot to try. The cell is then read again,
                // as its contents have changed.
                s -= (int)taken - 1;
                block_edit_cell_slots(dim->store, r->x, r->y, r->z, ctx->slot_ids, ctx->slot_phases);
            }
        }
    } else {
        const uint8_t slot = block_edit_harvest_slot(dim->store, r->x, r->y, r->z, r->aimed_slot, dim->medium);
        uint32_t taken = 0;
        if (slot)
            _use_slot(ctx, slot, &taken);
    }
    // Gas is tried only when no layer can be harvested, so a failed roll on a layer does not lead
    // to a second roll on the gas.
    if (!ctx->changed && !ctx->performed && ctx->action && ctx->action->type == ACTION_TYPE_USING &&
        !ctx->action->consume && !block_edit_harvest_slot(dim->store, r->x, r->y, r->z, r->aimed_slot, dim->medium)) {
        const uint16_t gas = block_edit_gas_aim(dim->store, r->x, r->y, r->z);
        if (gas && _use_slot_allowed(ctx, gas, CHUNK_PHASE_GAS))
            ws_use_modify(ctx, ctx->action, gas);
    }
    if (!ctx->changed && !ctx->action && ctx->god_mode) {
        cell_gas_t gas{};
        if (chunk_store_gas_get(dim->store, r->x, r->y, r->z, &gas) && gas.count > 0 &&
            chunk_store_gas_set(dim->store, r->x, r->y, r->z, nullptr, 0)) {
            ctx->changed = 1;
            // Uses the copy read before the clearing, since the cell no longer holds the gas.
            ctx->value = gas.species[0].block;
        }
    }
    if (ctx->changed)
        ws_edit_settled(dim, r->x, r->y, r->z, 0.0f, false);
}

// Picks one path by precedence: crafts, then actions with item targets, then whole-cell blocks,
// then layers. A path that sets neither changed nor performed makes ws_item_use_apply refuse the
// use.
static void _use_dispatch(ws_use_ctx_t *ctx)
{
    ws_dimension_t *dim = ctx->dim;
    const packet_item_use_t *r = ctx->request;
    const action_def_t *action = ctx->action;
    if (action && action->type == ACTION_TYPE_CRAFT) {
        if (ws_craft_apply(dim, action, r->x, r->y, r->z, &ctx->live, ctx->grants, &ctx->grant_count)) {
            ctx->performed = 1;
            // Makes _use_effects leave keep at 0 for crafted grants, even in god mode.
            ctx->items = 1;
            // Read after the craft, so the value names the block the cell holds now.
            ctx->value = block_word_id(chunk_store_block_get(dim->store, r->x, r->y, r->z));
        }
        return;
    }
    bool item_targets = false;
    for (uint8_t i = 0; action && i < action->target_count; i++)
        item_targets = item_targets || action->targets[i].item;
    if (item_targets) {
        ws_use_ground_items(ctx);
        return;
    }
    const uint64_t word = chunk_store_block_get(dim->store, r->x, r->y, r->z);
    const uint16_t block = block_word_id(word);
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (def && def->kind == BLOCK_KIND_VOID)
        return;
    if (def && (def->kind == BLOCK_KIND_MODELED || block_word_shape(word) != 0)) {
        ws_use_whole_cell(ctx, word, block, def, block_word_shape(word));
        return;
    }
    _use_layers(ctx);
}

// Moves the grants and the filled state into the caller's effect and tells players of the outcome.
// Without a player or an effect nothing moves, and ws_item_use_apply frees the states.
static void _use_effects(ws_use_ctx_t *ctx, ws_edit_effect_t *effect)
{
    const packet_item_use_t *r = ctx->request;
    if (ctx->player && effect && ctx->grant_count > 0) {
        memcpy(effect->player, ctx->player, 16);
        effect->dimension = ctx->dimension;
        effect->x = r->x, effect->y = r->y, effect->z = r->z;
        for (uint8_t i = 0; i < ctx->grant_count; i++) {
            effect->grants[i].item = ctx->grants[i].item;
            effect->grants[i].count = ctx->grants[i].count;
            effect->grants[i].state = ctx->grants[i].state;
            // The effect owns the state now; clearing the source keeps it from being freed twice.
            memset(&ctx->grants[i].state, 0, sizeof ctx->grants[i].state);
        }
        effect->grant_count = ctx->grant_count;
        ctx->grant_count = 0;
        effect->apply = 1;
        effect->keep = ctx->god_mode && !ctx->items ? 1 : 0;
    }
    if (ctx->player && effect && ctx->held_item[0] && (ctx->filled || ctx->consume > 0)) {
        memcpy(effect->player, ctx->player, 16);
        effect->dimension = ctx->dimension;
        effect->x = r->x, effect->y = r->y, effect->z = r->z;
        snprintf(effect->slot, sizeof effect->slot, "%s", _use_hands[r->hand == 1 ? 1 : 0]);
        effect->slot_item = ctx->held_def ? ctx->held_def->id : nullptr;
        if (ctx->filled) {
            effect->slot_state = ctx->filled_state;
            memset(&ctx->filled_state, 0, sizeof ctx->filled_state);
            effect->slot_state_set = 1;
        }
        effect->slot_consume = ctx->consume;
        effect->apply = 1;
    }
    if (ctx->changed)
        ws_player_action_send(ctx->dimension, ctx->player, PACKET_PLAYER_ACTION_USED_CHANGED, r->x, r->y, r->z,
                              ctx->value);
    else if (ctx->performed || ctx->grant_count > 0 || (effect && effect->grant_count > 0))
        ws_player_action_send(ctx->dimension, ctx->player, PACKET_PLAYER_ACTION_USED, r->x, r->y, r->z, ctx->value);
}

// Runs gate, set-up, dispatch, window record and effects in that order. The position is read only
// for a player outside god mode with an action, and must then be valid.
void ws_item_use_apply(uint16_t dimension, const uint8_t *player, uint8_t god_mode, const packet_item_use_t *request,
                       const double position[3], ws_edit_effect_t *effect)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !request)
        return;
    if (request->action == PACKET_ACTION_WIRE_TOOL) {
        if (player)
            ws_wire_use_apply(dimension, player, god_mode != 0, request, position);
        return;
    }
    ws_use_ctx_t ctx{};
    ctx.dim = dim;
    ctx.dimension = dimension;
    ctx.player = player;
    ctx.god_mode = god_mode;
    ctx.request = request;
    ctx.face = request->face <= 5 ? request->face : 255;
    const int32_t x = request->x, y = request->y, z = request->z;
    const uint64_t now = time_monotonic_ms_get();

    // Gate.
    const char *gate_key = nullptr, *gate_reason = nullptr;
    uint8_t quiet = 0;
    _use_timing_t *timing = nullptr;
    if (request->action == PACKET_ACTION_NONE) {
        // In god mode the action stays null, which _use_slot treats as a plain take with no
        // conditions or chance.
        if (!god_mode)
            gate_reason = "no action named, and only god mode breaks without one";
    } else {
        ctx.action = actions_def_by_index(request->action);
        if (!ctx.action || (ctx.action->type != ACTION_TYPE_USING && ctx.action->type != ACTION_TYPE_CRAFT)) {
            ctx.action = nullptr;
            gate_reason = "no player action by that index (unknown, or not a using/craft)";
        }
    }
    if (!gate_reason && ctx.action && !god_mode && player) {
        const float range = ctx.action->base_range > 0.0f ? ctx.action->base_range : 0.0f;
        // Compares squared distances from the cell's centre, with 4 blocks of slack. A base range
        // of 5 gives 9 * 9 = 81, the same limit as for an action without a range.
        const double limit = range > 0.0f ? (double)(range + 4.0f) * (range + 4.0f) : 81.0;
        const double dx = position[0] - (x + 0.5), dy = position[1] - (y + 0.5), dz = position[2] - (z + 0.5);
        if (dx * dx + dy * dy + dz * dz > limit) {
            gate_key = "base:actions.fail.too_far";
            gate_reason = "out of the action's range";
        } else if ((timing = _use_timing_get(player, now)) != nullptr) {
            for (uint8_t i = 0; i < timing->used; i++)
                if (timing->slots[i].action == request->action &&
                    now - timing->slots[i].start < timing->slots[i].window) {
                    gate_reason = "inside the action's duration + cooldown window";
                    quiet = 1;
                }
        }
    }

    // Set-up: the held stack and the cell's conditions.
    if (player) {
        player_slot_view_t view{};
        if (players_slot_get(player, _use_hands[request->hand == 1 ? 1 : 0], &view) && view.count > 0 && view.item[0]) {
            ctx.held_def = items_def_get(view.item);
            snprintf(ctx.held_item, sizeof ctx.held_item, "%s", view.item);
            ctx.held_count = view.count;
            // Takes over the view's state, which every later exit must free through
            // ctx.held_state; the other branch frees it at once.
            ctx.held_state = view.state;
        } else {
            item_state_free(&view.state);
        }
    }
    // The first result with a nonzero tool verb decides.
    for (uint8_t i = 0; ctx.action && i < ctx.action->result_count && !ctx.tool_verb; i++)
        ctx.tool_verb = ctx.action->results[i].tool_verb;
    physics_ambient_at(dim->store, &dim->params, x, y, z, nullptr, &ctx.pressure);
    ctx.temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    chunk_store_status_list_get(dim->store, x, y, z, &ctx.statuses);
    ctx.medium_phase =
        dim->medium ? physics_phase_for(blocks_def_by_id(dim->medium), ctx.temperature, ctx.pressure) : 0;
    ctx.live.item = ctx.held_def;
    // The live context points into ctx itself, so ctx must not be copied or moved while live is in
    // use.
    ctx.live.item_state = &ctx.held_state;
    ctx.live.temperature = ctx.temperature;
    ctx.live.target_temperature = ctx.temperature;
    ctx.live.pressure = ctx.pressure;
    ctx.live.environment_known = 1;
    ctx.live.statuses = &ctx.statuses;
    ctx.live.statuses_known = 1;

    if (gate_reason) {
        _use_refuse(&ctx, quiet, gate_key, gate_reason);
        item_state_free(&ctx.held_state);
        return;
    }

    _use_dispatch(&ctx);

    if (!ctx.changed && !ctx.performed) {
        const char *key = ctx.refusal;
        _use_refuse(&ctx, 0, key ? key : gate_key,
                    key ? "a live condition of the action failed"
                        : "the action applies to nothing in the cell under its live conditions");
    } else if (!god_mode && player && ctx.action) {
        bool item_targets = false;
        for (uint8_t i = 0; i < ctx.action->target_count; i++)
            item_targets = item_targets || ctx.action->targets[i].item;
        // Only a using action on blocks has the worked matter in value. After a craft it is the
        // resulting block, so 0 is passed instead.
        const uint16_t matter = ctx.action->type == ACTION_TYPE_USING && !item_targets ? ctx.value : 0;
        const float duration = actions_duration_get(ctx.action, ctx.held_def, matter);
        const float cooldown = ctx.action->base_cooldown > 0.0f ? ctx.action->base_cooldown : 0.0f;
        // Nine tenths of the full time, so a slightly early request still passes. A cooldown of
        // 0.5 s and a duration of 1.5 s give 1800 ms.
        const uint64_t window = (uint64_t)((double)(cooldown + duration) * 1000.0 * 0.9);
        if (!timing)
            timing = _use_timing_get(player, now);
        if (window > 0 && timing)
            _use_window_record(timing, request->action, now, window);
    }
    _use_effects(&ctx, effect);
    // Frees whatever was not handed over; after a hand-over the count is 0 and this does nothing.
    ws_grants_free(ctx.grants, ctx.grant_count);
    item_state_free(&ctx.filled_state);
    item_state_free(&ctx.held_state);
}
