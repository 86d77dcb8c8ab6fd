// The steps of an allowed item use on a cell: taking layers or a whole block
// into items, applying an action's modifiers, filling a held container,
// painting, crafting from the items lying in a cell, breaking a cell for
// bursts and failures, and the grants each step yields. Edit lock held.
#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/items.h"
#include "content/shapes.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "content/tags.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "physics/phys_field.h"
#include "physics/phys_fire.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "physics/physics_params.h"
#include "server/program/inventory.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_heat_items.h"
#include "server/world/ws_items.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "world/chunk_entities.h"
#include "world/dimensions.h"

// Turns the matter of a cell, or the piles lying in it, into granted items and edits. For a use, a
// ws_use_ctx_t carries the request in and the outcome out: the steps read the cell, change the
// store, then add grants and set fields such as changed, performed, value or refusal. A whole-cell
// use whose action does not consume passes on to the modifier step. Breaking a cell builds a
// context of its own and runs the same taking steps without an action. Crafting works without that
// context and adds to the grant list it is given.
#define _TAKE_CARRY_BYTES 65536u

static const char *const _take_hands[2] = {"base:left_hand", "base:right_hand"};
// Refusal keys indexed by the code from physics_cell_ignite_blocker. Codes 1 to 5 have a key and
// entry 0 is null; ws_use_modify checks the range before it indexes.
static const char *const _take_ignite_keys[6] = {nullptr,
                                                 "base:actions.fail.burning",
                                                 "base:actions.fail.wet",
                                                 "base:actions.fail.no_fuel",
                                                 "base:actions.fail.smothered",
                                                 "base:actions.fail.no_air"};

// The wear or pour that a use leaves on the held stack, handed to the use's
// effect: a changed state replaces the hand's, a used-up tool is consumed.
static void _take_tool_after_use(ws_use_ctx_t *ctx)
{
    if (!ctx->held_def || !ctx->held_item[0] ||
        (ctx->tool_verb != ACTION_TOOL_CONSUME && ctx->tool_verb != ACTION_TOOL_POUR))
        return;
    item_state_t out{};
    bool changed = false, used_up = false;
    ws_tool_after_use(ctx->dim, ctx->player, ctx->god_mode != 0, ctx->request, ctx->held_def, ctx->tool_verb,
                      &ctx->held_state, &out, &changed, &used_up);
    // A used-up tool has no state to hand back, so a changed one is freed here. The consume count
    // is raised to 1 just from 0, so a larger count set earlier stands.
    if (used_up) {
        if (changed)
            item_state_free(&out);
        if (ctx->consume == 0)
            ctx->consume = 1;
        return;
    }
    if (!changed)
        return;
    // The new state moves into filled_state, which owns it from here on, so out is not freed. The
    // state held there before has to be freed first or its data would leak.
    item_state_free(&ctx->filled_state);
    ctx->filled_state = out;
    ctx->filled = 1;
}

// Returns the id of the item that shares the block's id, or null when the block is unknown, has no
// id or has no such item. The string belongs to the item definition and must not be freed.
static const char *_take_block_item(uint16_t block)
{
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || !def->id || !items_def_get(def->id))
        return nullptr;
    return items_def_get(def->id)->id;
}

// The block id of the item's material, else of its block, else 0.
static uint16_t _take_item_matter(const char *item)
{
    const item_def_t *def = item ? items_def_get(item) : nullptr;
    if (!def)
        return 0;
    if (def->material && blocks_id_get(def->material))
        return blocks_id_get(def->material);
    return def->block ? blocks_id_get(def->block) : 0;
}

// Collects what an item taken from this cell inherits: temperature, paint and the statuses that
// carry over for the matter. The old contents of out are zeroed without being freed, so it must
// not own data yet. Call it before the edit, while the cell still holds the matter.
void ws_cell_item_state(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t matter, item_state_t *out)
{
    memset(out, 0, sizeof *out);
    chunk_dynamics_t dyn{};
    // A delta of at most 1 either way leaves the temperature at 0, which ws_craft_apply reads as
    // the base temperature. So 0.6 is dropped, while -40 stores the cell's temperature.
    if (chunk_store_dynamics_get(dim->store, x, y, z, &dyn) && std::fabs(dyn.delta) > 1.0f)
        out->temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    out->paint = block_word_paint(chunk_store_block_get(dim->store, x, y, z));
    status_list_t list{};
    if (chunk_store_status_list_get(dim->store, x, y, z, &list))
        status_list_carry(&list, matter, &out->statuses);
}

// The action's results, granted times over.
static void _action_grants(const action_def_t *action, uint16_t matter, uint32_t times, ws_grant_t *grants,
                           uint8_t *count, const item_state_t *source)
{
    if (!action || times == 0)
        return;
    // The units of all results are added up first, because each share of the latent needs the
    // total before the first grant. With results of 1 and 3 units and times 2, sum is 8, and a
    // source latent of 100 is split into 25 and 75.
    uint64_t sum = 0;
    for (uint8_t i = 0; source && i < action->result_count; i++) {
        const char *item = actions_result_item(&action->results[i], matter);
        if (item)
            sum += (uint64_t)times * actions_result_count(&action->results[i], item);
    }
    for (uint8_t i = 0; i < action->result_count; i++) {
        const action_result_t *result = &action->results[i];
        const char *item = actions_result_item(result, matter);
        if (!item)
            continue;
        const uint32_t units = times * actions_result_count(result, item);
        // ws_use_modify passes no source, since its matter stays in the cell; its items are
        // granted without a state.
        if (!source) {
            ws_grant_add(grants, count, item, units, nullptr);
            continue;
        }
        item_state_t state{};
        // Each result works on its own copy, so dropping the paint for one does not touch the
        // source that the next one reads.
        item_state_copy(&state, source);
        // Paint stays just on the target's own item, a result named "_target" without a material.
        // Other results start unpainted.
        const bool own = result->item && strcmp(result->item, "_target") == 0 && !result->material;
        if (!own)
            state.paint = 0;
        state.latent = sum ? (float)((double)units * source->latent / (double)sum) : 0.0f;
        status_list_t carried{};
        // The statuses are carried again for the matter of the granted item, which can differ from
        // the matter that was taken.
        status_list_carry(&source->statuses, _take_item_matter(item), &carried);
        state.statuses = carried;
        ws_grant_add(grants, count, item, units, &state);
        item_state_free(&state);
    }
}

// Takes the layers of one use from slot top downwards and returns how many were changed, 0 when
// nothing was. Slots count from 1, so slot top is slots[top - 1], and the caller passes the matter
// found there. A null action takes one layer and gives back the block's own item.
uint32_t ws_use_take(ws_use_ctx_t *ctx, const action_def_t *action, uint8_t top, uint16_t matter,
                     const uint16_t slots[16])
{
    ws_dimension_t *dim = ctx->dim;
    const int32_t x = ctx->request->x, y = ctx->request->y, z = ctx->request->z;
    if (top < 1 || top > 16)
        return 0;
    item_state_t state{};
    // State and matter cap are read before the edits, because the layers they describe are about
    // to be cleared or replaced.
    ws_cell_item_state(dim, x, y, z, matter, &state);
    const float before = ws_matter_cap(dim, x, y, z);
    uint32_t n = 1;
    // The first target's count says how many layers one use needs; no action, no target or a count
    // of 0 means one.
    if (action && action->target_count > 0)
        n = action->targets[0].count ? action->targets[0].count : 1;
    if (top < n)
        return 0;
    // The layers below the top one must be the same matter. For n = 4 and top = 10 this reads
    // slots[8], slots[7] and slots[6]; the test for top < n above keeps the index from going below
    // 0.
    for (uint32_t i = 1; i < n; i++)
        if (slots[top - 1 - i] != matter)
            return 0;
    // The first result that names a block decides what the layers become. When none does, turned
    // stays 0 and the layers are cleared instead.
    uint16_t turned = 0;
    for (uint8_t i = 0; action && i < action->result_count && !turned; i++)
        turned = actions_result_block(&action->results[i], matter);
    uint8_t phase = 0;
    if (turned)
        phase = physics_phase_for(blocks_def_by_id(turned), ctx->temperature, ctx->pressure);
    uint32_t changed = 0;
    // Works from the top slot down. A layer whose edit fails is skipped and not counted, so the
    // grants below follow what really changed.
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t slot = (uint8_t)(top - i);
        block_edit_result_t result =
            turned ? block_edit_layer_set(dim->store, x, y, z, slot, turned, phase, true, 0, dim->medium,
                                          ctx->medium_phase)
                   : block_edit_layer_clear(dim->store, x, y, z, slot, dim->medium, ctx->medium_phase);
        if (!result.ok)
            continue;
        ws_edit_displaced(dim, &result);
        changed++;
    }
    if (changed == 0) {
        item_state_free(&state);
        return 0;
    }
    const float latent = ws_latent_take(dim, x, y, z, before);
    ctx->changed = 1;
    // The latent taken from the cell is spread evenly over the changed layers: 300 over 3 layers
    // gives 100 in the state.
    state.latent = latent / (float)changed;
    const char *own = _take_block_item(matter);
    // The action's results need a full set of n layers; the rest comes back as the block's own
    // item. With n = 4, four changed layers make one set and no rest, while three make no set and
    // 3 own items.
    if (action) {
        _action_grants(action, matter, changed / n, ctx->grants, &ctx->grant_count, &state);
        ws_grant_add(ctx->grants, &ctx->grant_count, own, changed % n, &state);
    } else {
        ws_grant_add(ctx->grants, &ctx->grant_count, own, changed, &state);
    }
    item_state_free(&state);
    return changed;
}

// The entity of a carried block written into the state's payload.
static bool _take_carry(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, item_state_t *state)
{
    block_entity_t *entity = ws_block_entity_at(dim, x, y, z);
    const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_id) : nullptr;
    if (!type || !type->ops.serialize || !entity->payload)
        return false;
    uint8_t *bytes = (uint8_t *)mem_alloc(_TAKE_CARRY_BYTES);
    if (!bytes)
        return false;
    net_buffer_t w = net_buffer_writer(bytes, _TAKE_CARRY_BYTES);
    // The checks run in this order so that the payload is set last, after the serializer has
    // succeeded, the writer has not overflowed and the size fits an item.
    bool ok = type->ops.serialize(type, entity->payload, &w) && net_buffer_ok(&w) && w.position <= ITEM_PAYLOAD_MAX &&
              item_state_payload_set(state, type->name, bytes, (uint32_t)w.position);
    mem_free(bytes);
    return ok;
}

// Takes the whole cell in one edit, for modeled and shaped blocks. Without an action it works just
// in god mode, which is how ws_cell_break_locked gets in. On success it fills ctx with the change
// and the grants; on a refusal it returns with the cell untouched.
void ws_use_whole_cell(ws_use_ctx_t *ctx, uint64_t word, uint16_t block, const block_def_t *def, uint8_t shape)
{
    ws_dimension_t *dim = ctx->dim;
    const int32_t x = ctx->request->x, y = ctx->request->y, z = ctx->request->z;
    const uint8_t phase = block_word_phase(word);
    if (dimension_is_empty(dim->index, block, phase) || block == dim->medium)
        return;
    const action_def_t *action = ctx->action;
    if (action) {
        if (action->type != ACTION_TYPE_USING)
            return;
        // The phase has to be known to the context before the action is matched against the block,
        // as the match reads ctx->live.
        ctx->live.phase = phase;
        ctx->live.phase_known = 1;
        // The chance is rolled after the match, so an action that does not apply never reaches the
        // roll.
        if (!actions_block_applies(action, block, &ctx->live) || !ws_use_chance(action->chance, x, y, z))
            return;
        // An action that does not consume leaves the block in place and applies its modifiers
        // instead.
        if (!action->consume) {
            ws_use_modify(ctx, action, block);
            return;
        }
    } else if (!ctx->god_mode) {
        return;
    }
    item_state_t state{};
    ws_cell_item_state(dim, x, y, z, block, &state);
    uint32_t units = 0;
    bool carried = false;
    // A carried block keeps its entity's contents in the item. Modeled blocks give one item
    // whatever their shape, while other blocks give as many units as their shape holds.
    if (def && def->kind == BLOCK_KIND_MODELED && def->carry) {
        carried = _take_carry(dim, x, y, z, &state);
        units = 1;
    } else if (def && def->kind == BLOCK_KIND_MODELED) {
        // One placed modeled block cost one item; it gives one back.
        units = 1;
    } else {
        units = shapes_units(shape);
    }
    const float before = ws_matter_cap(dim, x, y, z);
    block_edit_result_t result = block_edit_clear(dim->store, x, y, z, dim->medium, ctx->medium_phase);
    if (!result.ok) {
        item_state_free(&state);
        return;
    }
    float latent = ws_latent_take(dim, x, y, z, before);
    // For a shaped cell the latent is shared out per unit: 400 over a shape of 8 units leaves 50
    // in the state. The inner test keeps a shape with no units from dividing by 0.
    if (shape)
        latent /= (float)(units ? units : 1);
    state.latent = latent;
    // Once the contents are in the item's payload, the entity is removed from the chunk, so that
    // the same contents do not exist twice.
    if (carried) {
        uint32_t cell;
        chunk_t *chunk = chunk_store_cell_chunk(dim->store, x, y, z, &cell);
        if (chunk && chunk_block_entity_remove(chunk, cell))
            ws_block_entity_changed(dim, x, y, z);
    }
    ws_edit_settled(dim, result.x, result.y, result.z, 0.0f, false);
    ws_edit_displaced(dim, &result);
    ctx->changed = 1;
    ctx->value = block;
    if (action)
        _action_grants(action, block, units, ctx->grants, &ctx->grant_count, &state);
    else
        ws_grant_add(ctx->grants, &ctx->grant_count, _take_block_item(block), units, &state);
    item_state_free(&state);
}

// The cell's block entity offered the held stack; false with the entity's key.
static bool _use_entity(ws_use_ctx_t *ctx, const char *verb)
{
    ws_dimension_t *dim = ctx->dim;
    const int32_t x = ctx->request->x, y = ctx->request->y, z = ctx->request->z;
    // Hand 1 is the right hand and any other value counts as the left, which keeps the index
    // inside the two entries.
    const char *slot = _take_hands[ctx->request->hand == 1 ? 1 : 0];
    const item_def_t *def = ctx->held_def;
    bool handled = false;
    const char *key = nullptr;
    uint8_t open = 0;
    // Starts as the clicked cell. The grant and the used message below go to whatever cell the
    // call leaves here.
    int32_t master[3] = {x, y, z};
    block_entity_use_result_t grant{};
    const uint32_t consumed = ws_block_entity_use_locked(
        dim, x, y, z, def ? def->id : "", def ? ctx->held_count : 0, def ? def->components.tools : nullptr,
        def ? def->components.tool_count : 0, &ctx->held_state, &handled, &key, &open, master, &grant, verb);
    // The entity's share is taken from the player's slot at once and sent, apart from the
    // ctx->consume count.
    if (consumed > 0 && ctx->player && def) {
        players_slot_consume_item(ctx->player, slot, def->id, consumed);
        server_inventory_send(ctx->player);
    }
    if (handled && !key) {
        ws_give_grant(dim, master[0], master[1], master[2], ctx->player, slot, grant.give_item, grant.give_count,
                      &grant.give_state);
        if (ctx->player)
            ws_block_entity_used_send(ctx->player, ctx->dimension, master[0], master[1], master[2]);
    }
    item_state_free(&grant.give_state);
    // The entity is shown to the player when it did not handle the use, when it refused with a key
    // or when it asked to be opened. A use that was handled with nothing to open skips this.
    if (!(handled && !key && !open) && ctx->player)
        ws_block_entity_show(dim, x, y, z, ctx->player);
    // Just a handled use with a key is a refusal. An unhandled one returns true as well, so
    // ws_use_modify goes on to its grants.
    if (handled && key) {
        ctx->refusal = key;
        return false;
    }
    return true;
}

static bool _use_ignites(const action_def_t *action)
{
    for (uint8_t i = 0; i < action->result_count; i++)
        if (action->results[i].modifier == ACTION_MODIFIER_IGNITE)
            return true;
    return false;
}

// Applies an action that leaves the matter in the cell. When a result names an entity verb, the
// first such verb goes to the block entity and the physical modifiers are skipped; otherwise the
// modifiers and then the paint are applied. Grants, tool wear and performed follow just when the
// step took effect or had no modifier to apply.
void ws_use_modify(ws_use_ctx_t *ctx, const action_def_t *action, uint16_t matter)
{
    ws_dimension_t *dim = ctx->dim;
    const int32_t x = ctx->request->x, y = ctx->request->y, z = ctx->request->z;
    const char *verb = nullptr;
    for (uint8_t i = 0; i < action->result_count && !verb; i++)
        verb = action->results[i].entity;
    bool done = false;
    if (verb) {
        if (!_use_entity(ctx, verb))
            return;
        done = true;
    }
    const char *blocker = nullptr;
    bool modifier = false, changed = false;
    if (!done) {
        for (uint8_t i = 0; i < action->result_count; i++) {
            modifier = modifier || action->results[i].modifier != ACTION_MODIFIER_NONE;
            // The reason against lighting is asked for before the modifiers run, while the cell is
            // still unchanged. It is reported later and just when nothing changed.
            if (action->results[i].modifier == ACTION_MODIFIER_IGNITE) {
                const int code = physics_cell_ignite_blocker(dim->store, &dim->params, x, y, z, matter);
                if (code >= 1 && code <= 5)
                    blocker = _take_ignite_keys[code];
            }
        }
        // Face 255 stands for no face and is passed on as -1.
        changed = physics_cell_action_modifiers(dim->store, &dim->params, x, y, z, action, matter,
                                                ctx->face == 255 ? -1 : ctx->face, ws_fire_on_change, dim);
        // A container holds its fuel as items: lighting it lights them.
        if (!changed && _use_ignites(action) && ws_container_light_locked(dim, x, y, z))
            changed = true, blocker = nullptr;
        if (changed)
            ws_edit_propagate(dim, x, y, z);
        for (uint8_t i = 0; i < action->result_count; i++) {
            const action_result_t *r = &action->results[i];
            if (r->modifier != ACTION_MODIFIER_PAINT)
                continue;
            // The result's own colour goes before the dye of the held item. Colour 0 means there
            // is nothing to paint with.
            const uint16_t colour = r->paint_color ? r->paint_color : ctx->held_def ? ctx->held_def->dye : 0;
            if (colour && ws_block_paint_locked(dim, x, y, z, colour))
                changed = true;
        }
        // Modifiers that changed nothing end the use here, with no grants and no tool wear. An
        // action without modifiers passes this test and still grants its results.
        if (modifier && !changed) {
            if (blocker)
                ctx->refusal = blocker;
            return;
        }
        if (changed)
            ctx->changed = 1;
    }
    _action_grants(action, matter, 1, ctx->grants, &ctx->grant_count, nullptr);
    _take_tool_after_use(ctx);
    ctx->performed = 1;
    ctx->value = matter;
}

// Fills the held container from one kind of matter in the cell. The refusals come before or with
// the edit, so false means nothing was taken. On true the new state is in ctx->filled_state, while
// ctx->filled and ctx->changed are left as they were.
bool ws_fill_try(ws_use_ctx_t *ctx, uint8_t slot, uint16_t matter)
{
    ws_dimension_t *dim = ctx->dim;
    const item_def_t *held = ctx->held_def;
    if (!held || held->components.container_layers == 0)
        return false;
    const block_def_t *def = blocks_def_by_id(matter);
    if (!def || !def->id)
        return false;
    if (held->components.container_accepts && !tags_member_has("blocks", held->components.container_accepts, def->id))
        return false;
    const uint16_t content = items_id_get(def->id);
    if (!content)
        return false;
    const item_state_t *state = &ctx->held_state;
    // One container layer holds 16 units, so 3 layers hold 48, and a container with 40 units in it
    // asks for at most 8 more.
    const uint32_t capacity = (uint32_t)held->components.container_layers * 16u;
    // Different contents are refused while some of the old are left; an emptied container may take
    // a new kind.
    if ((state->content_units && state->content != content) || state->content_units >= capacity)
        return false;
    // A container whose material would melt at the cell's temperature cannot be filled. A melting
    // point of 0 sets no limit.
    const block_def_t *material = held->material ? blocks_def_get(held->material) : nullptr;
    if (material && material->melting_point > 0.0f && ctx->temperature >= material->melting_point)
        return false;
    uint16_t taken = 0;
    block_edit_result_t result =
        block_edit_fill_take(dim->store, ctx->request->x, ctx->request->y, ctx->request->z, matter, slot,
                             (uint16_t)(capacity - state->content_units), &taken, dim->medium, ctx->medium_phase);
    if (!result.ok || taken == 0)
        return false;
    ws_edit_displaced(dim, &result);
    item_state_t out{};
    item_state_copy(&out, state);
    item_state_free(&ctx->filled_state);
    item_payload_t *none = nullptr;
    // The filled state does not keep the payload. It belongs to the copy, so freeing it leaves the
    // held state's payload alone.
    if (out.payload) {
        mem_free(out.payload);
        out.payload = none;
    }
    // Old and new contents are merged by their units, with the cell's temperature for the new
    // part. An empty container simply takes on that temperature.
    if (state->content_units) {
        item_state_t part{};
        part.temperature = ctx->temperature;
        part.content = content;
        part.content_units = taken;
        item_state_merge(&out, state->content_units, &part, taken, ctx->temperature);
    } else {
        out.temperature = ctx->temperature;
    }
    out.content = content;
    out.content_units = (uint16_t)(state->content_units + taken);
    ctx->filled_state = out;
    return true;
}

// Writes the colour into the 13 bits from bit 30 up and keeps the rest of the block word. Colour 0
// removes the paint, and bits above the 13 are cut off, so 8193 is stored as 1. False when the
// cell holds no block or the store refuses the word.
bool ws_block_paint_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t colour)
{
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    if (block_word_id(word) == 0)
        return false;
    const uint64_t painted = (word & ~(0x1fffull << 30)) | ((uint64_t)(colour & 0x1fff) << 30);
    if (!chunk_store_block_set(dim->store, x, y, z, painted))
        return false;
    chunk_store_touch(dim->store, x, y, z);
    ws_dim_dirty_mark(dim, x, y, z);
    ws_broadcast_block_update(dim, x, y, z, ws_cell_temperature_delta(dim, x, y, z));
    return true;
}

// One pile lying in a cell, as the use steps see it.
struct ws_cell_pile_t {
    uint32_t id;
    uint16_t item;
    uint32_t count;
    item_state_t *state; // the pile's own, changed in place
};

// The piles of the cell in stored order; their state pointers hold until the
// next pile is added or removed.
static uint32_t _cell_piles(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_cell_pile_t *out,
                            uint32_t capacity)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    uint32_t n = 0;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; it && k < cell.count && n < capacity; k++) {
        ws_item_t *p = &it->piles[cell.index[k]];
        out[n++] = ws_cell_pile_t{p->id, p->item, p->count, &p->state};
    }
    return n;
}

// Lowers the pile's count and tells the players; at 0 the pile goes.
static void _cell_pile_take(ws_dimension_t *dim, uint32_t id, uint32_t count)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    ws_item_t *p = ws_item_find(dim, id);
    if (!p)
        return;
    // Asking for as much as the pile has, or more, removes it whole. The despawn message uses id
    // rather than p, because p may not be read after the drop.
    if (count >= p->count) {
        ws_item_entity_drop(dim, (uint64_t)(p - it->piles));
        ws_item_despawn_broadcast(id);
    } else {
        p->count -= count;
        ws_item_spawn_broadcast(dim, p);
    }
    // This flag makes the next periodic save write the ground items again.
    it->changed = 1;
}

// For a pile whose state was edited in place: sends it to the players again and marks the items
// for saving.
static void _cell_pile_changed(ws_dimension_t *dim, uint32_t id)
{
    ws_item_t *p = ws_item_find(dim, id);
    if (!p)
        return;
    ws_item_spawn_broadcast(dim, p);
    dim->items->changed = 1;
}

#define _TAKE_PILES_MAX 64u

// Uses the action on the first pile that it fits, in stored order, and on no more than one pile
// per use. ctx->action must be set. A failed chance roll ends the whole use instead of trying the
// next pile.
void ws_use_ground_items(ws_use_ctx_t *ctx)
{
    ws_dimension_t *dim = ctx->dim;
    const action_def_t *action = ctx->action;
    const int32_t x = ctx->request->x, y = ctx->request->y, z = ctx->request->z;
    ws_cell_pile_t piles[_TAKE_PILES_MAX];
    const uint32_t count = _cell_piles(dim, x, y, z, piles, _TAKE_PILES_MAX);
    for (uint32_t i = 0; i < count; i++) {
        ws_cell_pile_t &pile = piles[i];
        uint8_t needed = 1;
        if (pile.count == 0 || !actions_item_applies(action, pile.item, &ctx->live, &needed))
            continue;
        needed = needed ? needed : 1;
        // A consuming action passes over a pile that is too small, so a larger one further on can
        // still serve.
        if (action->consume && pile.count < needed)
            continue;
        if (!ws_use_chance(action->chance, x, y, z))
            return;
        const uint16_t source = actions_item_source_block(pile.item);
        if (action->consume) {
            // The state is copied before the take, as removing the pile ends the life of
            // pile.state while the grants still need it.
            item_state_t state{};
            item_state_copy(&state, pile.state);
            _cell_pile_take(dim, pile.id, needed);
            _action_grants(action, source, 1, ctx->grants, &ctx->grant_count, &state);
            item_state_free(&state);
        } else {
            bool changed = false;
            for (uint8_t r = 0; r < action->result_count && pile.state; r++) {
                const action_result_t *result = &action->results[r];
                const uint16_t status = result->status ? status_id_find(result->status) : 0;
                if (!status)
                    continue;
                if (result->modifier == ACTION_MODIFIER_CLEAR_STATUS) {
                    // The call stands before "|| changed" so that it runs even when an earlier
                    // result has already changed something.
                    changed = status_list_remove(&pile.state->statuses, status) || changed;
                } else if (result->modifier == ACTION_MODIFIER_STATUS) {
                    status_entry_t entry{status, result->block ? blocks_id_get(result->block) : (uint16_t)0,
                                         result->amount};
                    // A status with a definition is set just when that allows the pile's matter;
                    // one without a definition is set unchecked.
                    const status_def_t *def = status_def_by_id(status);
                    if (!def || status_allows_matter(def, &entry, source))
                        changed = status_list_set(&pile.state->statuses, entry) || changed;
                }
            }
            // Without a changed status the use does not count as performed and the tool is not
            // worn.
            if (!changed)
                return;
            _cell_pile_changed(dim, pile.id);
            _take_tool_after_use(ctx);
        }
        ctx->value = source;
        ctx->performed = 1;
        ctx->items = 1;
        return;
    }
}

// Crafts once from the piles in the cell. Nothing is taken until both the recipe and the chance
// have passed, so false leaves the piles as they were. The results go to grants without a state.
bool ws_craft_apply(ws_dimension_t *dim, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                    const action_ctx_t *live, ws_grant_t *grants, uint8_t *grant_count)
{
    if (!dim || !action)
        return false;
    ws_cell_pile_t piles[_TAKE_PILES_MAX];
    const uint32_t pile_count = _cell_piles(dim, x, y, z, piles, _TAKE_PILES_MAX);
    craft_stack_t stacks[CRAFT_STACKS_MAX];
    uint32_t ids[CRAFT_STACKS_MAX];
    uint32_t count = 0;
    for (uint32_t i = 0; i < pile_count && count < CRAFT_STACKS_MAX; i++)
        if (piles[i].count > 0) {
            // stacks and ids run in step: fit.take[i] counts units of stacks[i], and ids[i] finds
            // the pile to take them from.
            stacks[count] = craft_stack_t{piles[i].item, piles[i].count};
            ids[count++] = piles[i].id;
        }
    if (count == 0)
        return false;
    // The ingredients' temperature: every pile's, weighted by count; a pile at
    // 0 counts at the base temperature.
    action_ctx_t ctx = live ? *live : action_ctx_t{};
    const float base = live && live->environment_known ? live->temperature
                                                       : physics_cell_temperature(dim->store, &dim->params, x, y, z);
    double weighted = 0.0, total = 0.0;
    // With a base of 300, 2 items at 400 and 6 at 0 give (800 + 1800) / 8 = 325.
    for (uint32_t i = 0; i < pile_count; i++) {
        const float t = piles[i].state && piles[i].state->temperature > 0.0f ? piles[i].state->temperature : base;
        weighted += (double)t * piles[i].count;
        total += piles[i].count;
    }
    ctx.target_temperature = total > 0.0 ? (float)(weighted / total) : base;
    craft_fit_t fit{};
    if (!actions_craft_applies(action, stacks, count, &ctx, &fit) || !ws_use_chance(action->chance, x, y, z))
        return false;
    // Piles are looked up again by id, since taking one away makes the earlier state pointers
    // stale.
    for (uint32_t i = 0; action->consume && i < count; i++)
        if (fit.take[i])
            _cell_pile_take(dim, ids[i], fit.take[i]);
    for (uint8_t i = 0; i < action->result_count; i++) {
        const action_result_t *r = &action->results[i];
        // target_index counts from 1: 2 means stacks[1]. Both 0 and an index past the end fall
        // back to the first stack. stacks is a local copy, so it can still be read after the piles
        // are gone.
        uint32_t index = r->target_index ? r->target_index - 1u : 0u;
        if (index >= count)
            index = 0;
        const char *item = actions_result_item(r, actions_item_source_block(stacks[index].item));
        if (item)
            ws_grant_add(grants, grant_count, item, actions_result_count(r, item), nullptr);
    }
    return true;
}

// Empties a cell with no player behind it and returns whether anything changed. The caller gets
// the grants with their states when both out and out_count are given; otherwise they are freed
// here. Void blocks are left standing.
bool ws_cell_break_locked(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_grant_t out[WS_GRANTS_MAX],
                          uint8_t *out_count)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (out_count)
        *out_count = 0;
    if (!dim)
        return false;
    packet_item_use_t request{};
    request.x = x, request.y = y, request.z = z;
    request.face = 255;
    request.action = PACKET_ACTION_NONE;
    ws_use_ctx_t ctx{};
    ctx.dim = dim;
    ctx.dimension = dimension;
    // God mode lets ws_use_whole_cell take the block although there is no action.
    ctx.god_mode = 1;
    ctx.request = &request;
    ctx.face = 255;
    physics_ambient_at(dim->store, &dim->params, x, y, z, nullptr, &ctx.pressure);
    ctx.temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    ctx.medium_phase =
        dim->medium ? physics_phase_for(blocks_def_by_id(dim->medium), ctx.temperature, ctx.pressure) : 0;
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    const uint16_t block = block_word_id(word);
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (def && def->kind == BLOCK_KIND_VOID)
        return false;
    if (def && (def->kind == BLOCK_KIND_MODELED || block_word_shape(word) != 0)) {
        ws_use_whole_cell(&ctx, word, block, def, block_word_shape(word));
    } else {
        // Without an action each take removes one layer, so 16 rounds are enough for 16 slots. The
        // slots are read again each round because the last edit changed them. Fluids, empty matter
        // and the dimension's medium are passed over, and a failed take ends the loop.
        for (int round = 0; round < 16; round++) {
            block_edit_cell_slots(dim->store, x, y, z, ctx.slot_ids, ctx.slot_phases);
            uint8_t top = 0;
            for (int s = 16; s >= 1 && !top; s--)
                if (ctx.slot_ids[s - 1] && ctx.slot_phases[s - 1] == CHUNK_PHASE_SOLID &&
                    !dimension_is_empty(dim->index, ctx.slot_ids[s - 1], ctx.slot_phases[s - 1]) &&
                    ctx.slot_ids[s - 1] != dim->medium)
                    top = (uint8_t)s;
            if (!top || ws_use_take(&ctx, nullptr, top, ctx.slot_ids[top - 1], ctx.slot_ids) == 0)
                break;
        }
        // The layers are settled once, after the last one; the whole-cell path has already done
        // this itself.
        if (ctx.changed)
            ws_edit_settled(dim, x, y, z, 0.0f, false);
    }
    for (uint8_t i = 0; i < ctx.grant_count && out && out_count; i++)
        out[(*out_count)++] = ctx.grants[i];
    if (!out || !out_count)
        ws_grants_free(ctx.grants, ctx.grant_count);
    return ctx.changed != 0;
}
