// Uses and recipes rows: classifies every action of the registry against one
// item, then writes a header per action type (first appearance first) and one
// row per action with the slots of its inputs (recipes) or outputs (uses).
#include "ui/ui_models_item_info_actions.h"

#include <cstdio>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/crafting.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/tags.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "ui/ui_models_items.h"

// Turns the action registry into two sets of rows for one item: recipes, from actions with a
// result that makes it, and uses, from actions that take it as a target or match it as a tool. The
// fill function at the end drives this: it copies definition pointers out of the registry,
// classifies them into two lists and hands each list to the emitter, which groups by action type
// and frees the list. Recipe rows read an action's targets, use rows its results. When an array
// cannot grow, the entry is left out and the rest goes on.
#define _UI_MODELS_ACTIONS_FIRST_ROWS 32
#define _UI_MODELS_ACTIONS_FIRST_DEFS 128
#define _UI_MODELS_ACTIONS_REF_MAX 160
// Limits how many members of a tag are read, so an expansion over a larger tag shows the outputs
// of at most this many inputs.
#define _UI_MODELS_ACTIONS_NAMES_MAX 128
// A result item or material with this name is taken from the action's input instead of naming
// something itself.
#define _UI_MODELS_ACTIONS_TARGET "_target"

// MAKES entries get a recipe row, the other two a use row. For TAKES the item itself is the input;
// for TOOL the inputs have to be read from the action's targets.
enum {
    _UI_MODELS_ACTIONS_MAKES = 0,
    _UI_MODELS_ACTIONS_TAKES = 1,
    _UI_MODELS_ACTIONS_TOOL = 2,
};

struct _ui_models_actions_row_t {
    const action_def_t *action; // borrowed from the registry
    uint8_t kind;
    // Set once the row is written, so that the emitter does not open another group for a type it
    // has already gone through.
    uint8_t done;
};

struct _ui_models_actions_rows_t {
    _ui_models_actions_row_t *rows;
    uint32_t count;
    uint32_t capacity;
};

// Definitions gathered during the iteration. Only the array belongs to this list; the definitions
// stay the registry's.
struct _ui_models_actions_defs_t {
    const action_def_t **defs;
    uint32_t count;
    uint32_t capacity;
};

// Grows an array of element size bytes from first, doubling; false when it
// cannot.
static bool _ui_models_actions_grow(void **items, uint32_t count, uint32_t *capacity, uint32_t first, size_t size)
{
    if (count < *capacity)
        return true;
    // With a first size of 32 the capacity runs 0, 32, 64, 128. Doubling 2^31 wraps to 0, which
    // the next check turns into a failure.
    const uint32_t grown = *capacity ? *capacity * 2 : first;
    if (grown <= *capacity)
        return false;
    // The result goes into a local first, so on failure the caller's array and capacity stay as
    // they were and can still be used and freed.
    void *more = mem_realloc(*items, (size_t)grown * size);
    if (!more)
        return false;
    *items = more;
    *capacity = grown;
    return true;
}

static void _ui_models_actions_append(_ui_models_actions_rows_t *list, const action_def_t *action, uint8_t kind)
{
    if (!_ui_models_actions_grow((void **)&list->rows, list->count, &list->capacity, _UI_MODELS_ACTIONS_FIRST_ROWS,
                                 sizeof(_ui_models_actions_row_t)))
        return;
    list->rows[list->count++] = {action, kind, 0};
}

// The action registry's iteration callback: its lock is held, and the action
// index's lock comes before it, so nothing is resolved here.
static void _ui_models_actions_collect(const registry_entry_t *entry, void *user)
{
    auto *list = (_ui_models_actions_defs_t *)user;
    // The later passes dereference each collected pointer without a check, so an entry with no
    // definition must not get in.
    if (!entry->definition)
        return;
    if (!_ui_models_actions_grow((void **)&list->defs, list->count, &list->capacity, _UI_MODELS_ACTIONS_FIRST_DEFS,
                                 sizeof(const action_def_t *)))
        return;
    list->defs[list->count++] = (const action_def_t *)entry->definition;
}

static bool _ui_models_actions_is_target(const char *text)
{
    return text && strcmp(text, _UI_MODELS_ACTIONS_TARGET) == 0;
}

// ---------------------------------------------------------------------------
// Recipe rows

// Whether a result takes its material from target number p (from 1).
static bool _ui_models_actions_tied(const action_def_t *a, uint32_t p)
{
    for (uint32_t r = 0; a->results && r < a->result_count; r++) {
        if (_ui_models_actions_is_target(a->results[r].material) && a->results[r].target_index == p)
            return true;
    }
    return false;
}

// Chooses the one id to show for target p, plus a tag when the id is just one example of what
// fits. An item reference wins over a block reference, and m is the material of the item being
// made, or null.
static void _ui_models_actions_recipe_slot(json_doc_t *doc, json_value_t *row, const action_def_t *a,
                                           const action_target_t *t, uint32_t p, const char *m)
{
    char buffer[_UI_MODELS_ACTIONS_REF_MAX];
    const uint32_t count = t->count;
    // A block tag beside an item reference stays visible as the slot's tag.
    const bool block_tag = t->block && t->block_is_tag && !t->any_block;
    const char *tag = block_tag ? t->block : nullptr;
    const char *domain = block_tag ? "blocks" : nullptr;
    if (t->item) {
        const char *id;
        if (t->item_is_tag) {
            // A slot carries a single tag, so the item tag replaces a block tag set above.
            id = actions_ref_resolve(a, t->item, true, false, t->material, t->material_is_tag, buffer, sizeof buffer);
            tag = t->item;
            domain = "items";
        } else if (items_id_get(t->item) != 0) {
            // The reference is already the name of a registered item, so this is tested before the
            // cases that treat it as a template.
            id = actions_ref_resolve(a, t->item, false, false, t->material, t->material_is_tag, buffer, sizeof buffer);
        } else if (_ui_models_actions_tied(a, p) && m) {
            // A result copies its material from this target, so the input must be of the same
            // material as the item made: m fills the template and no tag is needed.
            id = actions_ref_resolve(a, t->item, false, false, m, false, buffer, sizeof buffer);
        } else if (!t->material) {
            // Nothing fixes the material, so the resolved id is only an example and the slot keeps
            // the raw reference as its tag.
            id = actions_ref_resolve(a, t->item, false, false, nullptr, false, buffer, sizeof buffer);
            tag = t->item;
            domain = "template";
        } else {
            id = actions_ref_resolve(a, t->item, false, false, t->material, t->material_is_tag, buffer, sizeof buffer);
        }
        ui_models_info_row_slot_tagged(doc, row, id, count, tag, domain);
        return;
    }
    // Only targets without an item reference get here. One with a plain block and any_block set,
    // or with no block at all, adds no slot.
    if (t->block && t->block_is_tag) {
        const char *id = actions_ref_resolve(a, t->block, true, true, nullptr, false, buffer, sizeof buffer);
        ui_models_info_row_slot_tagged(doc, row, id, count, t->block, "blocks");
    } else if (t->block && !t->any_block) {
        ui_models_info_row_slot(doc, row, actions_ref_resolve(a, t->block, false, true, nullptr, false, buffer,
                                                               sizeof buffer),
                                count);
    }
}

static void _ui_models_actions_recipe_row(ui_models_info_rows_t *rows, const action_def_t *a, const item_def_t *d)
{
    char name[128];
    names_item(d, d->id, name, sizeof name);
    json_value_t *row = ui_models_info_row(rows, name, nullptr);
    if (!row)
        return;
    // The material that fills template inputs tied to the result.
    const char *m = d->material;
    // The item's own material comes first, then that of its block. When neither has one m stays
    // null, and tied inputs fall through to the later cases of the slot writer.
    if (!m && d->block) {
        const block_def_t *block = blocks_def_get(d->block);
        m = block ? block->material : nullptr;
    }
    // Results number their targets from 1, hence i + 1: the target at index 0 is tied by a result
    // whose target_index is 1.
    for (uint32_t i = 0; a->targets && i < a->target_count; i++)
        _ui_models_actions_recipe_slot(rows->doc, row, a, &a->targets[i], i + 1, m);
}

// ---------------------------------------------------------------------------
// Use rows

struct _ui_models_actions_names_t {
    const char *names[_UI_MODELS_ACTIONS_NAMES_MAX];
    uint32_t count;
    bool blocks; // the names are blocks, else items
};

// Fills out with the single name, or with the members of the tag; a null name gives none. The
// names are borrowed pointers and are not freed here.
static void _ui_models_actions_names_of(_ui_models_actions_names_t *out, const char *name, bool is_tag,
                                        bool blocks)
{
    out->blocks = blocks;
    if (!name) {
        out->count = 0;
    } else if (is_tag) {
        out->count = tags_members_get(blocks ? "blocks" : "items", name, out->names, _UI_MODELS_ACTIONS_NAMES_MAX);
    } else {
        out->names[0] = name;
        out->count = 1;
    }
}

// The names the first target that yields any gives: the inputs an
// expansion runs over.
static void _ui_models_actions_inputs(const action_def_t *a, _ui_models_actions_names_t *out)
{
    // For an action without targets the loop never runs and the blocks flag stays unset. That is
    // harmless because the expansion reads the flag only for names below count.
    out->count = 0;
    for (uint32_t i = 0; a->targets && i < a->target_count && out->count == 0; i++) {
        const action_target_t *t = &a->targets[i];
        // The order of the cases matters: a material, looked up among the blocks, wins over the
        // target's other references, and any_block makes the item reference count instead of the
        // block. A case that yields no names, such as an empty tag, lets the loop try the next
        // target.
        if (t->material)
            _ui_models_actions_names_of(out, t->material, t->material_is_tag, true);
        else if (t->any_block)
            _ui_models_actions_names_of(out, t->item, t->item_is_tag, false);
        else if (t->block)
            _ui_models_actions_names_of(out, t->block, t->block_is_tag, true);
        else
            _ui_models_actions_names_of(out, t->item, t->item_is_tag, false);
    }
}

// One slot per distinct output the result gives over the action's inputs.
static void _ui_models_actions_expand(json_doc_t *doc, json_value_t *row, const action_def_t *a,
                                      const action_result_t *q)
{
    _ui_models_actions_names_t inputs;
    _ui_models_actions_inputs(a, &inputs);
    uint16_t sources[_UI_MODELS_ACTIONS_NAMES_MAX];
    uint32_t source_count = 0;
    for (uint32_t i = 0; i < inputs.count && source_count < _UI_MODELS_ACTIONS_NAMES_MAX; i++) {
        // Outputs are worked out from source blocks, so item names are mapped to a block first.
        // Names that give 0 have no block to start from and are dropped.
        const uint16_t s = inputs.blocks ? blocks_id_get(inputs.names[i])
                                         : actions_item_source_block(items_id_get(inputs.names[i]));
        if (s)
            sources[source_count++] = s;
    }
    for (uint32_t i = 0; i < source_count; i++) {
        // The item form of the result is tried first, and its block only when that gives nothing.
        const char *output = q->item ? actions_result_item(q, sources[i]) : nullptr;
        if (!output && q->block) {
            const block_def_t *block = blocks_def_by_id(actions_result_block(q, sources[i]));
            output = block ? block->id : nullptr;
        }
        // blocks_def_get stands in "base:void" for unknown names: ask the id.
        if (!output || (!items_def_get(output) && blocks_id_get(output) == 0))
            continue;
        // Different inputs can lead to one output: inputs giving A, B and A add two slots, not
        // three.
        if (!ui_models_info_row_has_slot(row, output))
            ui_models_info_row_slot(doc, row, output, actions_result_count(q, output));
    }
}

static void _ui_models_actions_use_row(ui_models_info_rows_t *rows, const _ui_models_actions_row_t *entry,
                                       const item_def_t *d)
{
    const action_def_t *a = entry->action;
    const bool takes = entry->kind == _UI_MODELS_ACTIONS_TAKES;
    // The source block lets the name and the results be worked out for this very item. It is 0 for
    // a tool, which is not an input.
    const uint16_t s = takes ? actions_item_source_block(items_id_get(d->id)) : 0;
    // Null means that no single input is known, which sends results that depend on the target to
    // the expansion below.
    const char *item = takes ? d->id : nullptr;
    char name[128] = "";
    names_action_result(a, s, name, sizeof name);
    if (entry->kind == _UI_MODELS_ACTIONS_TOOL && a->has_scale) {
        // The factor scales the duration, so its inverse is shown as the pace: 0.5 prints as x2
        // and 0.3 as x3.3. A factor of 0 prints as x0 instead of dividing by it.
        const float factor = actions_duration_factor(a, d, 0);
        char paced[192];
        snprintf(paced, sizeof paced, "%s (%s x%.2g)", name, locale_get("base:ui.info.pace"),
                 factor != 0.0f ? 1.0 / (double)factor : 0.0);
        // The name is part of the formatted text, so it cannot be the output of snprintf as well.
        // Copying back also shortens the text at a whole UTF-8 sequence.
        ui_models_items_text_copy(name, sizeof name, paced);
    }
    json_value_t *row = ui_models_info_row(rows, name, nullptr);
    if (!row)
        return;
    char buffer[_UI_MODELS_ACTIONS_REF_MAX];
    for (uint32_t r = 0; a->results && r < a->result_count; r++) {
        const action_result_t *q = &a->results[r];
        if (_ui_models_actions_is_target(q->item)) {
            if (item)
                ui_models_info_row_slot(rows->doc, row, item, actions_result_count(q, item));
            else
                _ui_models_actions_expand(rows->doc, row, a, q);
        } else if (_ui_models_actions_is_target(q->material) && !item) {
            // With a tool the material could be that of any input, so each one is tried. When the
            // item is the input, the branches below resolve the result instead.
            _ui_models_actions_expand(rows->doc, row, a, q);
        } else if (q->item) {
            // The source block gives the output for this input. Without a block, or when it yields
            // nothing, the reference is resolved with the result's own material.
            const char *id = s ? actions_result_item(q, s) : nullptr;
            if (!id)
                id = actions_ref_resolve(a, q->item, false, false, q->material, false, buffer, sizeof buffer);
            if (id)
                ui_models_info_row_slot(rows->doc, row, id, actions_result_count(q, id));
        } else if (q->block) {
            const char *id = actions_ref_resolve(a, q->block, false, true, q->material, false, buffer, sizeof buffer);
            if (id)
                ui_models_info_row_slot(rows->doc, row, id, actions_result_count(q, id));
        }
    }
}

// ---------------------------------------------------------------------------
// Grouping

static void _ui_models_actions_rows_emit(ui_models_info_rows_t *rows, _ui_models_actions_rows_t *list,
                                         const item_def_t *d)
{
    bool first = true;
    for (uint32_t i = 0; i < list->count; i++) {
        if (list->rows[i].done)
            continue;
        const action_def_t *lead = list->rows[i].action;
        // The header must get all its members before the first action row is appended, because the
        // row pointer is valid only until then.
        json_value_t *header = ui_models_info_row(rows, lead->action_type ? locale_get(lead->action_type) : "", nullptr);
        ui_models_info_row_flag(rows->doc, header, "group");
        if (!first)
            ui_models_info_row_flag(rows->doc, header, "gap");
        if (lead->type_icon)
            ui_models_info_row_text(rows->doc, header, "icon", lead->type_icon);
        first = false;
        // Type keys are interned: one pointer per type.
        for (uint32_t j = i; j < list->count; j++) {
            // Starting at i writes the lead's own row first. For types A, B, A the first pass
            // writes entries 0 and 2 under A and the second writes entry 1 under B; entry 2 is
            // then skipped as done.
            _ui_models_actions_row_t *entry = &list->rows[j];
            if (entry->done || entry->action->action_type != lead->action_type)
                continue;
            if (entry->kind == _UI_MODELS_ACTIONS_MAKES)
                _ui_models_actions_recipe_row(rows, entry->action, d);
            else
                _ui_models_actions_use_row(rows, entry, d);
            entry->done = 1;
        }
    }
    // The emitter consumes the list, and clearing it leaves the caller no pointer to freed rows.
    mem_free(list->rows);
    *list = {};
}

void ui_models_item_info_actions_fill(ui_models_info_rows_t *uses, ui_models_info_rows_t *recipes,
                                      const item_def_t *item)
{
    if (!item)
        return;
    _ui_models_actions_defs_t defs{};
    // Only pointers are copied here, so the definitions must stay alive in the registry until both
    // tabs are written.
    if (registry_t *registry = actions_registry_get())
        registry_iterate(registry, _ui_models_actions_collect, &defs);
    _ui_models_actions_rows_t made{};
    _ui_models_actions_rows_t used{};
    for (uint32_t i = 0; i < defs.count; i++) {
        const action_def_t *a = defs.defs[i];
        bool makes = false;
        for (uint32_t r = 0; a->results && r < a->result_count && !makes; r++)
            makes = actions_result_makes(&a->results[r], item);
        // The two tests are independent: an action that takes the item and also yields it gets a
        // row in both tabs.
        if (makes)
            _ui_models_actions_append(&made, a, _UI_MODELS_ACTIONS_MAKES);
        bool takes = false;
        for (uint32_t t = 0; a->targets && t < a->target_count && !takes; t++)
            takes = actions_target_takes(&a->targets[t], item);
        // Being an input wins over being a tool, so an action adds at most one use row.
        if (takes)
            _ui_models_actions_append(&used, a, _UI_MODELS_ACTIONS_TAKES);
        else if (item->components.tool_count > 0 && actions_tool_matches(a, item))
            _ui_models_actions_append(&used, a, _UI_MODELS_ACTIONS_TOOL);
    }
    // Both lists hold the definition pointers themselves, so this array is no longer needed when
    // the rows are written.
    mem_free(defs.defs);
    _ui_models_actions_rows_emit(recipes, &made, item);
    _ui_models_actions_rows_emit(uses, &used, item);
}
