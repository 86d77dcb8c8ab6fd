// Crafting and action results: fits offered stacks to the index's craft
// entries, scales action durations by tool and target materials, resolves
// what results produce and answers the item screens' questions. Only the
// craft functions take the index lock; the rest read definitions.
#include "content/crafting.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/items.h"
#include "content/tags.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/str.h"

// Matches stacks, blocks and tools against actions, then works out how long an action takes and
// which item or block it yields. Craft matching copies what it needs from the index while the lock
// is held and tests the conditions after releasing it. Results and materials may be given as
// "_target", which is replaced by the target block or its material, and a template name joined
// with a material is looked up as a variant. The screen functions run the same relations
// backwards, from an item to the actions that make or take it, and choose a concrete id to show
// for a tag or template.
#define ACTIONS_TAG "Actions"
#define CRAFTING_ID_MAX 128

static bool _crafting_is_target(const char *text) { return text && strcmp(text, "_target") == 0; }

// The item's material, else its block: the block it is made of for crafting.
static const char *_crafting_item_stuff(const item_def_t *def)
{
    if (!def)
        return NULL;
    return def->material ? def->material : def->block;
}

// Gives 0 when the item has neither a material nor a block, or when the name belongs to no known
// block.
uint16_t actions_item_source_block(uint16_t item)
{
    const char *name = _crafting_item_stuff(items_def_by_id(item));
    return name ? blocks_id_get(name) : 0;
}

// ---------------------------------------------------------------------------
// Fitting

static bool _crafting_candidate(const action_craft_entry_t *entry, uint32_t ingredient, uint16_t item)
{
    const uint16_t *list = entry->candidates[ingredient];
    uint32_t lo = 0, hi = entry->candidate_counts[ingredient];
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (list[mid] == item)
            return true;
        if (list[mid] < item)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// Fills fit->take as it goes (a failed fit leaves partial takes) and the
// chosen items only on success.
static bool _craft_fit(const action_craft_entry_t *entry, const craft_stack_t *stacks, uint32_t stack_count,
                       craft_fit_t *fit)
{
    const action_def_t *action = entry->action;
    if (stack_count > CRAFT_STACKS_MAX)
        stack_count = CRAFT_STACKS_MAX;
    uint32_t n = action->target_count;
    if (n > ACTION_CRAFT_INGREDIENTS_MAX)
        return false;
    // A working copy of the units lets several ingredients draw on one stack without taking the
    // same unit twice.
    uint32_t remaining[CRAFT_STACKS_MAX] = {};
    for (uint32_t s = 0; s < stack_count; s++)
        remaining[s] = stacks[s].units;
    // An action without ingredients fits at once, with no takes and no chosen items.
    if (n == 0)
        return true;

    // Counts, for each ingredient, the stacks that could serve it, as the measure of how hard it
    // is to satisfy.
    uint32_t matching[ACTION_CRAFT_INGREDIENTS_MAX] = {};
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t s = 0; s < stack_count; s++) {
            if (remaining[s] > 0 && _crafting_candidate(entry, i, stacks[s].item))
                matching[i]++;
        }
    }
    // Plain ingredients before material references, fewer matching stacks first.
    uint32_t order[ACTION_CRAFT_INGREDIENTS_MAX];
    // An insertion sort of ingredient indexes; ties keep the action's order because the comparison
    // is strict. Takes are not undone later, so order matters: if A accepts stacks 1 and 2 but B
    // only stack 1, serving A first could use up stack 1, while this order serves B first.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t j = i;
        bool ref = action->targets[i].material_ref != 0;
        for (; j > 0; j--) {
            uint32_t prev = order[j - 1];
            bool prev_ref = action->targets[prev].material_ref != 0;
            bool before = (!ref && prev_ref) || (ref == prev_ref && matching[i] < matching[prev]);
            if (!before)
                break;
            order[j] = prev;
        }
        order[j] = i;
    }

    uint16_t chosen[ACTION_CRAFT_INGREDIENTS_MAX] = {};
    for (uint32_t k = 0; k < n; k++) {
        uint32_t i = order[k];
        const action_target_t *target = &action->targets[i];
        const char *required = NULL;
        if (target->material_ref) {
            uint32_t r = target->material_ref;
            // References count ingredients from 1, with 0 meaning none, hence the r - 1. The
            // ingredient referred to must already have its item, which is why plain ingredients
            // come first.
            if (r > n || !chosen[r - 1])
                return false;
            required = _crafting_item_stuff(items_def_by_id(chosen[r - 1]));
            // The chosen item must be made of a block that exists; otherwise there is no material
            // for this ingredient to share.
            if (!required || !blocks_id_get(required))
                return false;
        }
        uint32_t need = target->count;
        for (uint32_t s = 0; s < stack_count && need > 0; s++) {
            if (remaining[s] == 0 || !_crafting_candidate(entry, i, stacks[s].item))
                continue;
            // This compares pointers, not characters, so it relies on equal names being the same
            // interned string.
            if (required && _crafting_item_stuff(items_def_by_id(stacks[s].item)) != required)
                continue;
            // One ingredient may be gathered from several stacks: a need of 5 with stacks of 3 and
            // 4 takes 3 and then 2, leaving 2 in the second.
            uint32_t take = need < remaining[s] ? need : remaining[s];
            remaining[s] -= take;
            fit->take[s] += take;
            // Only the first stack's item is recorded. It stands for the ingredient in later
            // material references and, for ingredient 0, in the condition check.
            if (!chosen[i])
                chosen[i] = stacks[s].item;
            need -= take;
        }
        if (need > 0)
            return false;
    }
    memcpy(fit->chosen, chosen, sizeof(chosen));
    return true;
}

// Tells whether one given action can be crafted from the stacks and, on success, which units to
// take. On failure the caller's fit is not written, even if a partial one was built.
bool actions_craft_applies(const action_def_t *action, const craft_stack_t *stacks, uint32_t stack_count,
                           const action_ctx_t *ctx, craft_fit_t *out)
{
    if (!action || action->type != ACTION_TYPE_CRAFT || !stacks || stack_count == 0 || !ctx)
        return false;
    if (!act_actions_index_lock())
        return false;
    uint32_t count = 0;
    const action_craft_entry_t *entries = act_actions_crafts_locked(&count);
    craft_fit_t fit = {};
    bool fits = false;
    for (uint32_t e = 0; e < count; e++) {
        // The action is found by pointer, so it has to be the very definition the index holds; an
        // equal copy would not match.
        if (entries[e].action == action) {
            fits = _craft_fit(&entries[e], stacks, stack_count, &fit);
            break;
        }
    }
    act_actions_index_unlock();
    // The conditions are tested against the block that the first ingredient's chosen item is made
    // of, or 0 if it has none.
    if (!fits || !act_actions_conditions_pass(action, actions_item_source_block(fit.chosen[0]), ctx))
        return false;
    if (out)
        *out = fit;
    return true;
}

uint32_t actions_craft_match_all(const craft_stack_t *stacks, uint32_t stack_count, const action_ctx_t *ctx,
                                 const action_def_t **out, uint32_t capacity)
{
    if (!stacks || stack_count == 0 || !ctx || !out || capacity == 0)
        return 0;
    if (!act_actions_index_lock())
        return 0;
    // The entries are read only under the lock, so the action and its first item are copied out
    // here for the condition checks that follow the unlock.
    const action_def_t *fitting[CRAFT_MATCHES_MAX];
    uint16_t first_items[CRAFT_MATCHES_MAX];
    uint32_t found = 0, count = 0;
    const action_craft_entry_t *entries = act_actions_crafts_locked(&count);
    // CRAFT_MATCHES_MAX bounds the fitting entries before their conditions are tested, while
    // capacity bounds those that pass. Results keep the order of the index.
    for (uint32_t e = 0; e < count && found < CRAFT_MATCHES_MAX; e++) {
        craft_fit_t fit = {};
        if (!_craft_fit(&entries[e], stacks, stack_count, &fit))
            continue;
        fitting[found] = entries[e].action;
        first_items[found] = fit.chosen[0];
        found++;
    }
    act_actions_index_unlock();
    uint32_t written = 0;
    for (uint32_t i = 0; i < found && written < capacity; i++) {
        if (act_actions_conditions_pass(fitting[i], actions_item_source_block(first_items[i]), ctx))
            out[written++] = fitting[i];
    }
    return written;
}

bool actions_block_applies(const action_def_t *action, uint16_t block, const action_ctx_t *ctx)
{
    const block_def_t *def = block ? blocks_def_by_id(block) : NULL;
    if (!action || !ctx || !def)
        return false;
    for (uint32_t t = 0; t < action->target_count; t++) {
        const action_target_t *target = &action->targets[t];
        bool accepts;
        // A target is tried as any block, then as a tag, then as the block's id or template name.
        // A target that names no block is skipped, and cannot accept.
        if (target->any_block)
            accepts = true;
        else if (!target->block)
            continue;
        else if (target->block_is_tag)
            accepts = blocks_def_has_tag(block, target->block);
        else
            accepts = target->block == def->id || (def->template_name && target->block == def->template_name);
        // The conditions depend on the action, block and context but not on the target, so the
        // first accepting target settles the answer.
        if (accepts)
            return act_actions_conditions_pass(action, block, ctx);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Durations

uint32_t actions_result_count(const action_result_t *result, const char *item)
{
    if (!result)
        return 0;
    if (!result->per_layer)
        return result->count;
    const item_def_t *def = item ? items_def_get(item) : NULL;
    // For a per-layer result the result's own count is ignored in favour of the item's units per
    // layer, with 1 when the item is unknown or sets none.
    return def && def->units_per_layer ? def->units_per_layer : 1;
}

// The product of prop^exponent over the terms whose property is above 0.
static double _crafting_terms_product(const action_scale_term_t *terms, uint32_t count, const block_props_t *props)
{
    double product = 1.0;
    for (uint32_t i = 0; i < count; i++) {
        float value = 0;
        // Values of 0 or less are left out, since a negative exponent would make 0 infinite and a
        // fractional one would make a negative value NaN. Value 4 with exponent 0.5 and value 2
        // with exponent 3 give 2 * 8 = 16.
        if (act_prop_read(props, terms[i].prop, &value) && value > 0)
            product *= pow((double)value, (double)terms[i].exponent);
    }
    return product;
}

// Starts from the reference, multiplies by the target's terms and divides by those of the tool's
// material, then clamps. Reference 1, target product 8 and tool product 4 give 2, which a
// factor_max of 1.5 lowers to 1.5. A side without a block, properties or terms leaves the value as
// it is.
float actions_duration_factor(const action_def_t *action, const item_def_t *tool, uint16_t block)
{
    if (!action || !action->has_scale)
        return 1.0f;
    double x = action->reference;
    const block_def_t *target = block ? blocks_def_by_id(block) : NULL;
    if (target && target->has_properties && action->target_term_count)
        x *= _crafting_terms_product(action->target_terms, action->target_term_count, &target->props);
    const char *material = tool ? items_def_material(tool) : NULL;
    uint16_t material_id = material ? blocks_id_get(material) : 0;
    const block_def_t *stuff = material_id ? blocks_def_by_id(material_id) : NULL;
    if (stuff && stuff->has_properties && action->tool_term_count)
        x /= _crafting_terms_product(action->tool_terms, action->tool_term_count, &stuff->props);
    // NaN would slip through both clamps, because comparisons with it are false, so it is replaced
    // by the neutral factor first.
    float factor = std::isnan(x) ? 1.0f : (float)x;
    if (factor < action->factor_min)
        factor = action->factor_min;
    if (factor > action->factor_max)
        factor = action->factor_max;
    return factor;
}

float actions_duration_get(const action_def_t *action, const item_def_t *tool, uint16_t block)
{
    if (!action)
        return 0.0f;
    if (!action->has_scale)
        return action->base_duration;
    return action->base_duration * actions_duration_factor(action, tool, block);
}

// ---------------------------------------------------------------------------
// Results

// The material a "_target" result takes from the target block: its material,
// else the block itself.
static const char *_crafting_target_material(uint16_t target_block)
{
    const block_def_t *def = target_block ? blocks_def_by_id(target_block) : NULL;
    if (!def)
        return NULL;
    return def->material ? def->material : def->id;
}

uint16_t actions_result_block(const action_result_t *result, uint16_t target_block)
{
    if (!result || !result->block)
        return 0;
    // Without a material the result names a block directly; with one, the name is a template and
    // the variant is looked up.
    if (!result->material)
        return blocks_id_get(result->block);
    const char *material = result->material;
    if (_crafting_is_target(material)) {
        material = _crafting_target_material(target_block);
        // A "_target" material needs a target block, and without one the result is 0 with no
        // warning.
        if (!material)
            return 0;
    }
    uint16_t variant = blocks_variant_get(result->block, material);
    if (!variant)
        logger_log(LOG_WARN, ACTIONS_TAG, "No '%s' block variant for material '%s'", result->block, material);
    return variant;
}

// The item variant of the template for the material, else the block variant
// when an item of that block's name exists; NULL when neither.
static const char *_crafting_item_variant(const char *item, const char *material)
{
    // An item variant wins over a block variant. The block's name is returned only if an item has
    // the same name, since callers use the result as an item id.
    const item_def_t *variant = items_def_by_id(items_variant_get(item, material));
    if (variant && variant->id)
        return variant->id;
    const block_def_t *block = blocks_def_by_id(blocks_variant_get(item, material));
    if (block && block->id && items_id_get(block->id))
        return block->id;
    return NULL;
}

const char *actions_result_item(const action_result_t *result, uint16_t target_block)
{
    if (!result || !result->item)
        return NULL;
    // "_target" can stand for the item, giving the target block's own id, or for the material,
    // giving a variant of the named item. When both are set the item decides.
    bool item_target = _crafting_is_target(result->item);
    bool material_target = _crafting_is_target(result->material);
    if (item_target || material_target) {
        const block_def_t *def = target_block ? blocks_def_by_id(target_block) : NULL;
        // Either form depends on the target block, so without a definition for it there is no
        // result.
        if (!def)
            return NULL;
        if (item_target)
            return def->id;
        const char *material = _crafting_target_material(target_block);
        const char *variant = _crafting_item_variant(result->item, material);
        if (!variant)
            logger_log(LOG_WARN, ACTIONS_TAG, "No '%s' variant for material '%s'", result->item, material);
        return variant;
    }
    if (!result->material)
        return result->item;
    const char *variant = _crafting_item_variant(result->item, result->material);
    // For a fixed material a missing variant falls back to the plain item name, unlike the
    // "_target" case above, which gives NULL.
    return variant ? variant : result->item;
}

// Euclid's method; a result of 16 for (16, 0) follows from b being 0, though the caller passes at
// least 1.
static uint32_t _crafting_gcd(uint32_t a, uint32_t b)
{
    while (b) {
        uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Rounds the amount down to a multiple that lets the per-layer results come out whole. With 4
// units per layer the step is 16 / gcd(16, 4) = 4, so 10 becomes 8 and 3 becomes 0.
uint16_t actions_consumable(const action_def_t *action, uint16_t target_block, uint16_t amount)
{
    if (!action)
        return amount;
    uint32_t step = 1;
    for (uint32_t r = 0; r < action->result_count; r++) {
        const action_result_t *result = &action->results[r];
        // Only per-layer results that give an item and no block restrict the amount.
        if (!result->per_layer || !result->item || result->block)
            continue;
        const char *item = actions_result_item(result, target_block);
        const item_def_t *def = item ? items_def_get(item) : NULL;
        // An item that cannot be resolved keeps the strictest step, 16. With 3 units per layer the
        // step is 16 as well, because gcd(16, 3) is 1.
        uint32_t need = 16;
        if (def) {
            uint32_t units = def->units_per_layer ? def->units_per_layer : 1;
            need = 16 / _crafting_gcd(16, units);
        }
        // Each step divides 16 and is thus a power of two, so the largest is a multiple of the
        // others and no common multiple has to be computed.
        if (need > step)
            step = need;
    }
    return (uint16_t)(amount - amount % step);
}

// ---------------------------------------------------------------------------
// Item screens

// text equals prefix followed by "/" and more.
static bool _crafting_under(const char *text, const char *prefix)
{
    if (!text || !prefix)
        return false;
    size_t n = strlen(prefix);
    // A successful comparison proves that text has at least n characters, so reading text[n] stays
    // inside it. The "/" test keeps "base:planks" from counting as a variant of "base:plank".
    return strncmp(text, prefix, n) == 0 && text[n] == '/';
}

// Compares names without a target block, so a "_target" item is left out. A result matches by the
// item's own id or block, by its template name, or when the item's block lies under the result's
// name.
bool actions_result_makes(const action_result_t *result, const item_def_t *item)
{
    if (!result || !item || !item->id)
        return false;
    if (result->item && !_crafting_is_target(result->item)) {
        if (strcmp(result->item, item->id) == 0 ||
            (item->template_name && strcmp(result->item, item->template_name) == 0) ||
            _crafting_under(item->block, result->item))
            return true;
    }
    if (result->block && item->block) {
        if (strcmp(result->block, item->block) == 0 ||
            (item->template_name && strcmp(result->block, item->template_name) == 0) ||
            _crafting_under(item->block, result->block))
            return true;
    }
    return false;
}

// Whether a block name or tag names the block id text.
static bool _crafting_block_names(const char *name, bool is_tag, const char *block)
{
    if (!name || !block)
        return false;
    return is_tag ? tags_member_has("blocks", name, block) : strcmp(name, block) == 0;
}

bool actions_target_takes(const action_target_t *target, const item_def_t *item)
{
    // A target that takes any block says nothing about a particular item, so it does not count as
    // taking it.
    if (!target || !item || !item->id || target->any_block)
        return false;
    if (target->item) {
        bool names = target->item_is_tag ? tags_member_has("items", target->item, item->id)
                                         : strcmp(target->item, item->id) == 0;
        if (names)
            return true;
        // The target may name a template of which the item is a variant. Its material, when set,
        // must then match the item's, and this answer is final: the block checks below are not
        // reached.
        if (!target->item_is_tag && item->template_name && strcmp(target->item, item->template_name) == 0 &&
            item->material) {
            if (!target->material)
                return true;
            return _crafting_block_names(target->material, target->material_is_tag, item->material);
        }
    }
    if (item->block && _crafting_block_names(target->block, target->block_is_tag, item->block))
        return true;
    // A target with only a material takes any item of that material; an item without one is
    // refused by the helper's NULL check.
    if (!target->item && !target->block && target->material)
        return _crafting_block_names(target->material, target->material_is_tag, item->material);
    return false;
}

// One shared tool component is enough, so a scope that lists no components matches no item.
bool actions_tool_matches(const action_def_t *action, const item_def_t *item)
{
    if (!action || !item)
        return false;
    const action_scope_t *scope = &action->tool_scope;
    const item_components_t *components = &item->components;
    for (uint32_t i = 0; i < scope->component_count; i++) {
        for (uint32_t t = 0; t < components->tool_count; t++) {
            if (components->tools[t] && scope->components[i] && strcmp(components->tools[t], scope->components[i]) == 0)
                return true;
        }
    }
    return false;
}

// The first item, in id order, whose template is the name.
static const char *_actions_item_variant_find(const char *name)
{
    registry_t *registry = items_registry_get();
    uint32_t slots = registry ? registry_slot_count(registry) : 0;
    // Ids start at 1 because 0 is not a usable match, and the 65536 bound keeps the cast to
    // uint16_t from wrapping back to low ids.
    for (uint32_t id = 1; id < slots && id < 65536; id++) {
        const item_def_t *def = items_def_by_id((uint16_t)id);
        if (def && def->template_name && strcmp(def->template_name, name) == 0)
            return def->id;
    }
    return NULL;
}

// The first block, in id order, whose id begins with the name and "/".
static const char *_actions_block_variant_find(const char *name)
{
    registry_t *registry = blocks_registry_get();
    uint32_t slots = registry ? registry_slot_count(registry) : 0;
    for (uint32_t id = 1; id < slots && id < 65536; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (def && _crafting_under(def->id, name))
            return def->id;
    }
    return NULL;
}

static const char *_crafting_unmade(const char *name, bool name_is_block)
{
    const char *found = NULL;
    if (!name_is_block)
        found = _actions_item_variant_find(name);
    if (!found)
        found = _actions_block_variant_find(name);
    return found ? found : name;
}

// Turns a name used by an action into one id to show. The returned text may be the caller's own
// buffer, so it lasts only as long as that buffer does.
const char *actions_ref_resolve(const action_def_t *action, const char *name, bool name_is_tag, bool name_is_block,
                                const char *material, bool material_is_tag, char *out, size_t out_size)
{
    if (!name)
        return NULL;
    if (name_is_tag) {
        const char *first = NULL;
        // A tag is shown by its first member, and an empty one gives NULL.
        return tags_members_get(name_is_block ? "blocks" : "items", name, &first, 1) ? first : NULL;
    }
    // A name that already exists needs no variant, whatever the material says.
    if (name_is_block ? blocks_id_get(name) != 0 : items_id_get(name) != 0)
        return name;
    if (_crafting_is_target(material)) {
        material = NULL;
        // The flag is reset along with the material, since the caller's flag described "_target"
        // and not the replacement.
        material_is_tag = false;
        // Two passes make a material on a later target win over a block on an earlier one. If
        // neither pass finds anything, material stays NULL and _crafting_unmade picks the name.
        for (uint32_t t = 0; action && t < action->target_count && !material; t++) {
            if (action->targets[t].material) {
                material = action->targets[t].material;
                material_is_tag = action->targets[t].material_is_tag;
            }
        }
        for (uint32_t t = 0; action && t < action->target_count && !material; t++) {
            if (action->targets[t].block && !action->targets[t].any_block) {
                material = action->targets[t].block;
                material_is_tag = action->targets[t].block_is_tag;
            }
        }
    }
    if (material && material_is_tag) {
        const char *first = NULL;
        // A material tag is narrowed to its first member; an empty tag leaves no material and
        // takes the same fallback.
        material = tags_members_get("blocks", material, &first, 1) ? first : NULL;
    }
    if (!material)
        return _crafting_unmade(name, name_is_block);
    if (name_is_block) {
        const block_def_t *variant = blocks_def_by_id(blocks_variant_get(name, material));
        // The variant id is tested for 0 as well as the definition, so whatever id 0 returns is
        // not mistaken for a variant.
        return variant && variant->id && blocks_variant_get(name, material) ? variant->id : name;
    }
    // An item variant's id is written into the caller's buffer; without a buffer or a variant the
    // plain name is returned.
    if (out && out_size && items_variant_id(name, material, out, out_size))
        return out;
    return name;
}
