// Use resolution: see use.h.
#include "client/control/use.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/control/use_perform.h"
#include "client/graphics/input.h"
#include "client/session/client_network.h"
#include "client/world/items_mirror.h"
#include "client/world/multiblock_mirror.h"
#include "client/world/world_mirror.h"
#include "content/action_index.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/display_names.h"
#include "content/items.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "render/world/renderer.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

// Turns what the player looks at and holds into a short list of possible uses, then performs the
// one whose button is down. r_item_use_try drives it: it drops stale definition pointers, reads
// input, rebuilds the entries from the looked-at item or block, picks one entry per click, and
// fires it by press, hold or cooldown. All of this lives in g_use, which the getters at the end
// read, so they report the latest call of r_item_use_try. Entry order matters, because the first
// entry of a click wins.
#define _CONTROL_USE_TAG "Renderer"
#define _INPUT_SELECT_NEXT 16u
#define _INPUT_SELECT_PREVIOUS 17u
#define _COOLDOWN_SLOTS 8
#define _CONFLICTS_MAX 8
// Minimum gap between conflict warnings once the table of remembered pairs is full.
#define _CONFLICT_REPEAT_MS 5000u
// Reach for an action whose base_range is zero or negative, in the unit of the look-at distance.
#define _DEFAULT_RANGE 5.0f
#define _HOLD_EPSILON 1e-4f

// One list row. For an action, label_key is its action_type; for a built-in entry it is the key
// string. It lets _indices keep a selection, and _filter find shadowed wildcards, across different
// actions shown under the same type.
struct _entry_t {
    renderer_use_entry_t e;
    const char *label_key;
};

// A slot with a null action is free. The full cooldown length is kept beside the end time so that
// the view can show the remainder as a fraction.
struct _cooldown_t {
    const void *action;
    uint64_t ready_ms;
    float cooldown;
};

// Entries are rebuilt on each active call, so whatever must outlast one call is held as an action
// pointer and not as an index. Those pointers are compared by identity and stay meaningful only as
// long as the registry they came from.
struct _use_state_t {
    _entry_t entries[R_USE_ENTRIES_MAX];
    uint8_t count;
    // Indices into entries, with -1 for none.
    int8_t primary, secondary, use;
    uint8_t place_preferred;
    int8_t active;
    const void *active_action;
    // The use-click choice made by scrolling, one for each hand.
    const void *selected[2];
    float progress;
    _cooldown_t cooldowns[_COOLDOWN_SLOTS];
    // The target and held item that the current progress belongs to; see _remember.
    struct {
        int32_t x, y, z;
        uint8_t slot;
        char held[128];
        uint8_t valid;
    } remembered;
    // Action pairs already warned about, in list order, so the same two actions in reverse order
    // count as another pair.
    const void *conflicts[_CONFLICTS_MAX][2];
    uint8_t conflict_count;
    uint64_t conflict_overflow_ms;
    // What the held pointers belong to.
    const void *registry;
    int32_t join_epoch;
    // Copy of the player's god mode taken by r_item_use_try, so the view matches the list it was
    // built with.
    uint8_t god;
};

static _use_state_t g_use = {};
static std::atomic<uint8_t> g_use_reloaded{0};
static uint64_t g_use_listener = 0;

// Interned strings serve as identities: entries store these pointers in e.action, and later code
// tells cut from connect by comparing pointers, not text.
static const char *g_key_pickup, *g_key_god_break, *g_key_interact, *g_key_connect, *g_key_cut;
static const char *g_icon_use, *g_icon_pickup, *g_icon_break, *g_icon_interact, *g_sides;

// The first key doubles as the done flag, which makes repeated calls cheap. r_item_use_try calls
// this too, so the keys are filled even if r_use_init has not run.
static void _interned(void)
{
    if (g_key_pickup)
        return;
    g_key_pickup = intern_get("base:actions.pickup");
    g_key_god_break = intern_get("base:actions.god_break");
    g_key_interact = intern_get("base:actions.interact");
    g_key_connect = intern_get("base:actions.wire.connect");
    g_key_cut = intern_get("base:actions.wire.cut");
    g_icon_use = intern_get("base:textures/ui/actions/use");
    g_icon_pickup = intern_get("base:textures/ui/actions/pickup");
    g_icon_break = intern_get("base:textures/ui/actions/break");
    g_icon_interact = intern_get("base:textures/ui/actions/interact");
    g_sides = intern_get("base:sides");
}

// Raises a flag and nothing more. The reset itself waits for the next _registries_check, so the
// list is not torn down in the middle of a use pass.
static void _assets_loaded(event_t *event, void *user)
{
    (void)event, (void)user;
    g_use_reloaded.store(1);
}

void r_use_init(void)
{
    _interned();
    // The guard keeps a second init from adding another listener. If the event type cannot be
    // registered, the handle stays 0 and a later init tries again.
    if (!g_use_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        if (type != EVENTS_TYPE_INVALID)
            g_use_listener = events_listen(type, _assets_loaded, nullptr);
    }
}

void r_use_shutdown(void)
{
    if (g_use_listener)
        events_unlisten(g_use_listener);
    // Zero marks the listener as gone, so r_use_init can listen again after a shutdown.
    g_use_listener = 0;
    r_use_reset();
}

// Leaves selections, cooldowns and known conflicts alone, so a moment of inactivity does not lose
// them. r_use_reset clears those as well.
static void _list_clear(void)
{
    g_use.count = 0;
    g_use.primary = g_use.secondary = g_use.use = g_use.active = -1;
    g_use.active_action = nullptr;
    g_use.progress = 0.0f;
    g_use.remembered.valid = 0;
}

// Every pointer into the definitions goes: none may outlive a reload.
void r_use_reset(void)
{
    _list_clear();
    g_use.place_preferred = 0;
    g_use.selected[0] = g_use.selected[1] = nullptr;
    memset(g_use.cooldowns, 0, sizeof g_use.cooldowns);
    memset(g_use.conflicts, 0, sizeof g_use.conflicts);
    g_use.conflict_count = 0;
    g_use.conflict_overflow_ms = 0;
    r_use_window_reset();
}

// Must run before the rest of a use pass, since _indices reads action_type through a remembered
// selection, which would dangle after the registry was replaced.
static void _registries_check(client_network_t *net)
{
    const void *registry = actions_registry_get();
    const int32_t epoch = client_network_join_epoch_get(net);
    // The exchange stands first so that it runs on every call and consumes the flag. Placed after
    // the other tests, it could be skipped and cause a second reset on the next call.
    if (g_use_reloaded.exchange(0) || registry != g_use.registry || epoch != g_use.join_epoch) {
        r_use_reset();
        g_use.registry = registry;
        g_use.join_epoch = epoch;
    }
}

// Gives null for built-in kinds, because their e.action points to a key string and reading it as
// an action definition would be invalid. Go through this before dereferencing e.action.
static const action_def_t *_def(const _entry_t *entry)
{
    return entry->e.kind == R_USE_KIND_ACTION || entry->e.kind == R_USE_KIND_SIDES
               ? (const action_def_t *)entry->e.action
               : nullptr;
}

// Returns a zeroed row at the end of the list, or null when the list is full. Zeroing matters
// because the rows are reused from earlier calls and would otherwise keep old items, durations or
// cooldowns.
static _entry_t *_entry_new(void)
{
    if (g_use.count >= R_USE_ENTRIES_MAX)
        return nullptr;
    _entry_t *entry = &g_use.entries[g_use.count++];
    memset(entry, 0, sizeof *entry);
    return entry;
}

// A null label falls back to the translated key. A full list drops the entry silently.
static void _builtin_add(uint8_t kind, uint8_t click, const char *key, const char *icon, const char *label)
{
    _entry_t *entry = _entry_new();
    if (!entry)
        return;
    entry->e.kind = kind;
    entry->e.click = click;
    entry->e.action = key;
    entry->e.icon = icon;
    entry->e.hidden = kind == R_USE_KIND_GOD_BREAK ? 1 : 0;
    snprintf(entry->e.label, sizeof entry->e.label, "%s", label ? label : locale_get(key));
    entry->label_key = key;
}

// Appends one matched action, or returns null if it is missing, out of range or the list is full.
// The source block is used to resolve the result item, while the target block shapes the label and
// the hold duration.
static _entry_t *_use_entry_action_add(const action_def_t *action, const action_ctx_t *query, uint16_t target_block,
                                       uint16_t source_block, float distance, bool god)
{
    if (!action || g_use.count >= R_USE_ENTRIES_MAX)
        return nullptr;
    // An action with base_range 0 reaches 5.0, so at distance 5.2 it is left out, unless god mode
    // is on, which ignores range.
    const float range = action->base_range > 0.0f ? action->base_range : _DEFAULT_RANGE;
    if (!god && distance > range)
        return nullptr;
    _entry_t *entry = _entry_new();
    entry->e.kind = R_USE_KIND_ACTION;
    entry->e.click = action->input == ACTION_INPUT_PRIMARY     ? R_USE_CLICK_PRIMARY
                     : action->input == ACTION_INPUT_SECONDARY ? R_USE_CLICK_SECONDARY
                                                               : R_USE_CLICK_USE;
    entry->e.action = action;
    entry->e.icon = action->icon ? action->icon : g_icon_use;
    // Takes the first result that resolves to an item and stops there.
    for (uint32_t i = 0; i < action->result_count && !entry->e.item; i++)
        entry->e.item = actions_result_item(&action->results[i], source_block);
    entry->e.hidden = action->hidden;
    names_action(action, target_block, entry->e.label, sizeof entry->e.label);
    entry->e.duration = actions_duration_get(action, query ? query->item : nullptr, target_block);
    entry->e.cooldown = action->base_cooldown;
    entry->label_key = action->action_type;
    return entry;
}

// Offers opening the block on the secondary click. The block's own label and icon win over the
// general ones, each independently of the other.
static void _use_open_add(const block_def_t *def, bool has_entity)
{
    if (!has_entity || g_use.count >= R_USE_ENTRIES_MAX)
        return;
    const char *key = def && def->interact_label ? def->interact_label : g_key_interact;
    _builtin_add(R_USE_KIND_INTERACT, R_USE_CLICK_SECONDARY, key,
                 def && def->interact_icon ? def->interact_icon : g_icon_interact, nullptr);
}

static bool _names_sides(const action_def_t *action)
{
    // The pointer test is the quick path; the text comparison catches an equal name held in
    // another copy of the string.
    for (uint32_t i = 0; i < action->result_count; i++)
        if (action->results[i].entity == g_sides ||
            (action->results[i].entity && strcmp(action->results[i].entity, "base:sides") == 0))
            return true;
    return false;
}

// Looks at the first target alone; a later target that accepts any block does not make the action
// a wildcard.
static bool _wildcard(const action_def_t *action)
{
    return action->target_count > 0 && action->targets[0].any_block;
}

// Does two jobs: actions on sides become SIDES entries, or vanish where the block has no entity,
// and an any-block action gives way to a specific one with the same type and click. Built-in
// entries pass through untouched.
static void _filter(bool has_entity)
{
    // Survivors go to a separate array so that the shadow test below still sees the full original
    // list. Compacting in place would make the outcome depend on entry order.
    _entry_t kept[R_USE_ENTRIES_MAX];
    uint8_t count = 0;
    for (uint8_t i = 0; i < g_use.count; i++) {
        _entry_t entry = g_use.entries[i];
        const action_def_t *action = entry.e.kind == R_USE_KIND_ACTION ? _def(&entry) : nullptr;
        if (action && _names_sides(action)) {
            if (!has_entity)
                continue;
            entry.e.kind = R_USE_KIND_SIDES;
        }
        if (action && entry.e.kind == R_USE_KIND_ACTION && _wildcard(action)) {
            bool shadowed = false;
            for (uint8_t j = 0; j < g_use.count && !shadowed; j++) {
                const _entry_t *other = &g_use.entries[j];
                const action_def_t *o = other->e.kind == R_USE_KIND_ACTION ? _def(other) : nullptr;
                shadowed = j != i && o && other->label_key == entry.label_key && other->e.click == entry.e.click &&
                           !_wildcard(o);
            }
            if (shadowed)
                continue;
        }
        kept[count++] = entry;
    }
    memcpy(g_use.entries, kept, sizeof(_entry_t) * count);
    g_use.count = count;
}

static bool _has_click(uint8_t click)
{
    for (uint8_t i = 0; i < g_use.count; i++)
        if (g_use.entries[i].e.click == click)
            return true;
    return false;
}

// Warns when two actions share a primary or secondary click with equal priority, since _first can
// reach just one of them. Use-click actions are exempt because the player can scroll between them.
static void _conflicts_check(void)
{
    static const char *const clicks[3] = {"left", "use", "right"};
    for (uint8_t i = 0; i < g_use.count; i++) {
        const _entry_t *a = &g_use.entries[i];
        if (a->e.kind != R_USE_KIND_ACTION || a->e.click == R_USE_CLICK_USE)
            continue;
        for (uint8_t j = i + 1; j < g_use.count; j++) {
            const _entry_t *b = &g_use.entries[j];
            if (b->e.kind != R_USE_KIND_ACTION || b->e.click != a->e.click)
                continue;
            const action_def_t *da = _def(a), *db = _def(b);
            if (da && db && da->priority != db->priority)
                continue;
            bool known = false;
            for (uint8_t k = 0; k < g_use.conflict_count && !known; k++)
                known = g_use.conflicts[k][0] == a->e.action && g_use.conflicts[k][1] == b->e.action;
            if (known)
                continue;
            if (g_use.conflict_count < _CONFLICTS_MAX) {
                g_use.conflicts[g_use.conflict_count][0] = a->e.action;
                g_use.conflicts[g_use.conflict_count][1] = b->e.action;
                g_use.conflict_count++;
            } else {
                // Past the remembered pairs the same pair is found every frame.
                const uint64_t now = r_use_now_ms();
                // One timestamp covers all pairs beyond the table: after a warning at 1000 ms,
                // another at 5999 ms is held back and one at 6000 ms is logged.
                if (g_use.conflict_overflow_ms && now - g_use.conflict_overflow_ms < _CONFLICT_REPEAT_MS)
                    continue;
                // Zero means that no overflow warning was logged yet, so a clock reading of 0 is
                // stored as 1.
                g_use.conflict_overflow_ms = now ? now : 1;
            }
            logger_log(LOG_WARN, _CONTROL_USE_TAG, "Actions '%s' and '%s' both match the %s click here: only the first is reachable",
                       da ? da->id : "?", db ? db->id : "?", clicks[a->e.click]);
        }
    }
}

static _cooldown_t *_cooldown_find(const void *action)
{
    for (_cooldown_t &slot : g_use.cooldowns)
        if (slot.action && slot.action == action)
            return &slot;
    return nullptr;
}

// Reuses the action's own slot first, then a free one. With all eight taken, it evicts the slot
// that becomes ready soonest, which loses the least waiting time.
static void _cooldown_record(const void *action, float cooldown)
{
    _cooldown_t *slot = _cooldown_find(action);
    for (int i = 0; !slot && i < _COOLDOWN_SLOTS; i++)
        if (!g_use.cooldowns[i].action)
            slot = &g_use.cooldowns[i];
    if (!slot) {
        slot = &g_use.cooldowns[0];
        for (_cooldown_t &s : g_use.cooldowns)
            if (s.ready_ms < slot->ready_ms)
                slot = &s;
    }
    slot->action = action;
    // The cooldown is in seconds: 0.5 sets the ready time 500 ms from now.
    slot->ready_ms = r_use_now_ms() + (uint64_t)(1000.0f * cooldown);
    slot->cooldown = cooldown;
}

// Items lying in the target's cell, as craft ingredients.
static uint32_t _ingredients(client_network_t *net, const lookat_item_event_t *target, craft_stack_t stacks[8],
                             item_state_t *target_state, bool *target_listed)
{
    client_item_t *items = nullptr;
    const uint32_t count = client_network_items_get(net, &items);
    uint32_t n = 0;
    *target_listed = false;
    for (uint32_t i = 0; i < count; i++) {
        const client_item_t *it = &items[i];
        if (it->dimension != g_renderer.player.dimension || it->x != target->x || it->y != target->y ||
            it->z != target->z)
            continue;
        // Checked before the count and capacity tests, so the target's state is found even if its
        // stack is empty or the ingredient array is full. The state is copied because the item
        // array is freed below.
        if (it->id == target->id && !*target_listed) {
            *target_listed = true;
            item_state_copy(target_state, &it->state);
        }
        if (it->count == 0 || n >= CRAFT_STACKS_MAX)
            continue;
        stacks[n].item = it->item;
        stacks[n].units = it->count;
        n++;
    }
    client_items_free(items, count);
    return n;
}

// Lists pickup first, then crafts from everything in the cell, then uses of the looked-at item.
// Since pickup comes first, it holds the primary click even if a craft asks for the same button.
static void _item_entries(client_network_t *net, const lookat_item_event_t *it, const action_ctx_t *query, bool god)
{
    char label[2 * R_USE_LABEL_MAX + 8], name[R_USE_LABEL_MAX];
    const item_def_t *def = items_def_by_id(it->item);
    if (def) {
        names_item(def, def->id, name, sizeof name);
        snprintf(label, sizeof label, "%s: %s", locale_get(g_key_pickup), name);
    } else {
        snprintf(label, sizeof label, "%s", locale_get(g_key_pickup));
    }
    _builtin_add(R_USE_KIND_PICKUP, R_USE_CLICK_PRIMARY, g_key_pickup, g_icon_pickup, label);

    craft_stack_t stacks[CRAFT_STACKS_MAX];
    item_state_t state{};
    bool listed = false;
    const uint32_t n = _ingredients(net, it, stacks, &state, &listed);
    const action_def_t *found[R_USE_ENTRIES_MAX];
    if (n > 0) {
        const uint32_t crafts = actions_craft_match_all(stacks, n, query, found, R_USE_ENTRIES_MAX);
        for (uint32_t i = 0; i < crafts; i++) {
            uint16_t source = 0;
            const action_def_t *craft = found[i];
            // The first result that yields an item or a block decides the source; the break ends
            // the search there whether or not a source was found, leaving 0 in the latter case.
            for (uint32_t r = 0; r < craft->result_count; r++) {
                const action_result_t *result = &craft->results[r];
                if (!result->item && !result->block)
                    continue;
                craft_fit_t fit{};
                // target_index counts from 1, so a value of 2 reads fit.chosen[1]; 0 means that
                // the result names no ingredient.
                if (result->target_index >= 1 && result->target_index <= CRAFT_STACKS_MAX &&
                    actions_craft_applies(craft, stacks, n, query, &fit))
                    source = actions_item_source_block(fit.chosen[result->target_index - 1]);
                break;
            }
            _use_entry_action_add(craft, query, source, source, it->distance, god);
        }
    }
    // Matching must see the statuses of the item on the ground, so a copy of the query is pointed
    // at them. It borrows from state, which is why state is freed only after the match.
    action_ctx_t with_item = *query;
    if (listed) {
        with_item.statuses = &state.statuses;
        with_item.statuses_known = 1;
    }
    const uint16_t source = actions_item_source_block(it->item);
    const uint32_t uses = actions_item_match_all(ACTION_TYPE_USING, it->item, &with_item, found, R_USE_ENTRIES_MAX);
    for (uint32_t i = 0; i < uses; i++)
        _use_entry_action_add(found[i], query, source, source, it->distance, god);
    item_state_free(&state);
}

struct _block_info_t {
    r_use_aim_t aim;
    bool has_entity;
};

// Builds the list in order of precedence: wire entries, actions on the aimed block, then opening.
// info is zeroed first, so the caller can read the harvest slot even after the early return.
static void _block_entries(client_network_t *net, const lookat_block_event_t *b, const action_ctx_t *query,
                           const item_def_t *held, bool god, _block_info_t *info)
{
    memset(info, 0, sizeof *info);
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (!ref || !ref->store) {
        client_store_ref_release(ref);
        return;
    }
    const block_def_t *def = blocks_def_by_id(b->block_id);
    chunk_store_edit_lock(ref->store);
    r_use_aim_resolve(ref->store, b, &info->aim);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    // The multiblock query takes the edit lock itself.
    client_multiblock_t multiblock;
    info->has_entity = def && (def->block_entity || client_network_multiblock_get(net, b->x, b->y, b->z, &multiblock));

    // Wire entries need a wire in hand and a block with terminals. They are added first, so
    // connect takes the secondary click before opening the block does, and cut takes the primary.
    if (held && held->wire_max_span > 0.0f && def && def->electric.electric && def->electric.terminal_count > 0) {
        char connect[R_USE_LABEL_MAX], cut[R_USE_LABEL_MAX];
        snprintf(connect, sizeof connect, "%s", locale_get(g_key_connect));
        snprintf(cut, sizeof cut, "%s", locale_get(g_key_cut));
        // An index outside the block's terminals leaves the labels plain. A terminal without a
        // name is shown by number from 1, so index 0 reads "(1)".
        const int32_t terminal = r_use_wire_terminal(net, b);
        if (terminal >= 0 && terminal < def->electric.terminal_count) {
            char name[16];
            if (def->electric.terminal_names[terminal][0])
                snprintf(name, sizeof name, "%.*s", ELECTRIC_NAME_SIZE, def->electric.terminal_names[terminal]);
            else
                snprintf(name, sizeof name, "%d", (int)terminal + 1);
            char with[R_USE_LABEL_MAX];
            snprintf(with, sizeof with, "%.100s (%s)", connect, name);
            snprintf(connect, sizeof connect, "%s", with);
            snprintf(with, sizeof with, "%.100s (%s)", cut, name);
            snprintf(cut, sizeof cut, "%s", with);
        }
        _builtin_add(R_USE_KIND_WIRE, R_USE_CLICK_SECONDARY, g_key_connect, g_icon_use, connect);
        _builtin_add(R_USE_KIND_WIRE, R_USE_CLICK_PRIMARY, g_key_cut, g_icon_break, cut);
    }
    if (!def)
        return;
    const uint16_t dimension = g_renderer.player.dimension;
    const r_use_aim_t &aim = info->aim;
    const bool empty_aim = !aim.aimed_block || dimension_is_empty(dimension, aim.aimed_block, aim.aimed_phase);
    if (!empty_aim) {
        const action_def_t *found[R_USE_ENTRIES_MAX];
        const uint32_t n =
            actions_block_match_all(ACTION_TYPE_USING, aim.aimed_block, query, found, R_USE_ENTRIES_MAX);
        for (uint32_t i = 0; i < n; i++) {
            // Aimed at gas, actions that consume are not offered.
            if (aim.gas && found[i]->consume)
                continue;
            _use_entry_action_add(found[i], query, aim.aimed_block, aim.aimed_block, b->distance, god);
        }
    }
    // With an empty aim no actions were matched, so god mode gets its break entry here. The check
    // after _filter then sees a primary click and adds no second one.
    if (god && empty_aim)
        _builtin_add(R_USE_KIND_GOD_BREAK, R_USE_CLICK_PRIMARY, g_key_god_break, g_icon_break, nullptr);
    _use_open_add(def, info->has_entity);
    _filter(info->has_entity);
    // Runs after _filter because filtering may remove the last primary entry. An existing primary
    // action keeps its click, and the god break just fills the gap.
    if (god && g_use.count < R_USE_ENTRIES_MAX && !_has_click(R_USE_CLICK_PRIMARY))
        _builtin_add(R_USE_KIND_GOD_BREAK, R_USE_CLICK_PRIMARY, g_key_god_break, g_icon_break, nullptr);
}

static int8_t _first(uint8_t click)
{
    for (uint8_t i = 0; i < g_use.count; i++)
        if (g_use.entries[i].e.click == click)
            return (int8_t)i;
    return -1;
}

// Primary and secondary take their first entry. The use click tries the remembered action, then an
// entry with the same label key, then the first use entry, and finally applies the scroll pulses.
static void _indices(int32_t pulses)
{
    g_use.primary = _first(R_USE_CLICK_PRIMARY);
    g_use.secondary = _first(R_USE_CLICK_SECONDARY);
    const uint8_t hand = g_renderer.hand & 1;
    const void *chosen = g_use.selected[hand];
    // Holds positions in g_use.entries, so the resulting index can be stored directly in
    // g_use.use.
    int8_t uses[R_USE_ENTRIES_MAX];
    uint8_t use_count = 0;
    for (uint8_t i = 0; i < g_use.count; i++)
        if (g_use.entries[i].e.click == R_USE_CLICK_USE)
            uses[use_count++] = (int8_t)i;
    int8_t index = -1;
    const char *chosen_label = nullptr;
    for (uint8_t u = 0; u < use_count && chosen; u++) {
        const _entry_t *entry = &g_use.entries[uses[u]];
        if (entry->e.action == chosen)
            index = uses[u];
    }
    if (index < 0 && chosen) {
        // The chosen action's label: it may be off the list, so compare by what it showed under.
        const action_def_t *def = (const action_def_t *)chosen;
        bool is_builtin = chosen == g_key_pickup || chosen == g_key_god_break || chosen == g_key_connect ||
                          chosen == g_key_cut || chosen == g_key_interact;
        chosen_label = is_builtin ? (const char *)chosen : def->action_type;
        for (uint8_t u = 0; u < use_count && index < 0; u++)
            if (g_use.entries[uses[u]].label_key == chosen_label)
                index = uses[u];
    }
    if (index < 0 && use_count)
        index = uses[0];
    if (pulses != 0 && use_count > 1) {
        uint8_t at = 0;
        while (at < use_count && uses[at] != index)
            at++;
        // The remainder keeps the sign of the dividend, hence the correction below: with three
        // uses at position 0 and one pulse back, -1 becomes 2.
        int32_t moved = ((int32_t)at + pulses) % (int32_t)use_count;
        if (moved < 0)
            moved += use_count;
        index = uses[moved];
        // Only scrolling stores a choice. A fallback leaves the old one in place, so it returns
        // when its action is listed again.
        g_use.selected[hand] = g_use.entries[index].e.action;
    }
    g_use.use = index;
}

// Hold progress survives only while cell, harvest slot and held item all stay the same. The
// comparison must come before the fields are overwritten.
static void _remember(int32_t x, int32_t y, int32_t z, uint8_t slot, const char *held)
{
    bool same = g_use.remembered.valid && g_use.remembered.x == x && g_use.remembered.y == y &&
                g_use.remembered.z == z && g_use.remembered.slot == slot &&
                strcmp(g_use.remembered.held, held) == 0;
    if (!same)
        g_use.progress = 0.0f;
    g_use.remembered.x = x, g_use.remembered.y = y, g_use.remembered.z = z;
    g_use.remembered.slot = slot;
    snprintf(g_use.remembered.held, sizeof g_use.remembered.held, "%s", held);
    g_use.remembered.valid = 1;
}

// One use pass per call; dt is added to hold progress, so it must be in the unit of action
// durations. The list is rebuilt even with no button down, because the view and the claim queries
// read it.
void r_item_use_try(client_network_t *net, uint8_t active, float dt)
{
    _interned();
    if (!net)
        return;
    _registries_check(net);
    r_use_window_pump(net);

    // Latches are updated before the inactive return. A button pressed while inactive and still
    // held on return is therefore no new press.
    const bool primary_down = input_action_active(INPUT_PRIMARY);
    const bool primary_new = primary_down && !g_renderer.latch_primary;
    g_renderer.latch_primary = primary_down ? 1 : 0;
    const bool use_down = input_action_active(INPUT_USE);
    const bool use_new = use_down && !g_renderer.latch_use;
    g_renderer.latch_use = use_down ? 1 : 0;
    const bool secondary_down = input_action_active(INPUT_SECONDARY);
    const bool secondary_new = secondary_down && !g_renderer.latch_secondary;
    const int32_t pulses = (int32_t)input_action_pulses_take(_INPUT_SELECT_NEXT) -
                           (int32_t)input_action_pulses_take(_INPUT_SELECT_PREVIOUS);

    g_use.god = g_renderer.player.godmode;
    if (!active) {
        _list_clear();
        return;
    }
    const bool god = g_use.god != 0;
    const bool sprint = input_action_active(INPUT_MOD1);
    char held[128];
    r_held_item_get(net, held, sizeof held, nullptr);
    item_state_t held_state;
    action_ctx_t query;
    r_use_query_held(&query, net, held, &held_state);
    const item_def_t *held_def = query.item;

    // Only the count is cleared. Progress and the active action must carry over so that a hold can
    // continue across calls.
    g_use.count = 0;
    lookat_item_event_t item{};
    lookat_block_event_t block{};
    _block_info_t info{};
    const uint8_t kind = lookat_kind_get();
    bool item_target = false, block_target = false;
    if (kind == LOOKAT_ITEM && lookat_current_item_get(&item)) {
        item_target = true;
        _item_entries(net, &item, &query, god);
        _remember(item.x, item.y, item.z, 0, held);
        item_state_free(&item.state);
    } else if (kind == LOOKAT_BLOCK && lookat_current_get(&block)) {
        block_target = true;
        _block_entries(net, &block, &query, held_def, god, &info);
        _remember(block.x, block.y, block.z, info.aim.harvest_slot, held);
    } else {
        g_use.remembered.valid = 0;
    }
    item_state_free(&held_state);

    _conflicts_check();
    _indices(pulses);
    // Sprinting with an item that has a block gives up the secondary entry: it is skipped below,
    // hidden in the view and no longer claimed by r_use_secondary_claims.
    g_use.place_preferred = held_def && sprint && held_def->block ? 1 : 0;

    int8_t chosen = -1;
    bool edge = false, down = false;
    // Primary beats secondary, which beats use. A held button without an entry does not block the
    // next one, so use can still fire while primary is down on nothing.
    if (primary_down && g_use.primary >= 0)
        chosen = g_use.primary, edge = primary_new, down = true;
    else if (!g_use.place_preferred && secondary_down && g_use.secondary >= 0)
        chosen = g_use.secondary, edge = secondary_new, down = true;
    else if (use_down && g_use.use >= 0)
        chosen = g_use.use, edge = use_new, down = true;
    if (chosen < 0 || !down) {
        g_use.progress = 0.0f;
        g_use.active = -1;
        g_use.active_action = nullptr;
        return;
    }
    _entry_t *entry = &g_use.entries[chosen];
    // Compares the action and not the index, since the rebuilt list may put the same action in
    // another row.
    if (entry->e.action != g_use.active_action)
        g_use.progress = 0.0f;
    g_use.active = chosen;
    g_use.active_action = entry->e.action;

    const action_def_t *action = entry->e.kind == R_USE_KIND_ACTION ? _def(entry) : nullptr;
    // Opening reacts to the press alone, in god mode too, and is never left marked as active while
    // the button stays down.
    if (entry->e.kind == R_USE_KIND_INTERACT || entry->e.kind == R_USE_KIND_SIDES) {
        if (edge && block_target)
            r_use_entity_open(net, &block, entry->e.kind == R_USE_KIND_SIDES);
        g_use.active = -1;
        return;
    }
    if (action && !god) {
        const float duration = entry->e.duration, cooldown = entry->e.cooldown;
        const _cooldown_t *slot = _cooldown_find(action);
        // Returns before progress is added, so a hold cannot build up during its own cooldown.
        if (slot && slot->ready_ms > r_use_now_ms())
            return;
        bool fire = false;
        if (duration > 0.0f) {
            g_use.progress += dt;
            if (g_use.progress + _HOLD_EPSILON >= duration) {
                fire = true;
                // Starting over at zero makes a button kept down repeat the action once per
                // duration.
                g_use.progress = 0.0f;
            }
        } else {
            // An instant action with a cooldown repeats while held, limited by the check above: a
            // cooldown of 0.5 fires about twice a second. Without a cooldown it needs a new press
            // each time.
            fire = edge || cooldown > 0.0f;
        }
        if (!fire)
            return;
        if (item_target)
            r_use_craft_perform(net, action->id, &item);
        else if (block_target)
            r_use_block_perform(net, action->id, &block, held);
        if (cooldown > 0.0f)
            _cooldown_record(action, cooldown);
        return;
    }
    // What remains are built-in entries and actions in god mode. They fire once per press, without
    // duration or cooldown.
    if (!edge)
        return;
    switch (entry->e.kind) {
    case R_USE_KIND_PICKUP: {
        const r_use_sender_t *sender = r_use_sender_get();
        sender->pickup(net, item.id, sprint ? 0u : 1u, g_renderer.hand);
        // Raised right after the request, without waiting for an answer. The count mirrors the
        // request: the whole stack when sprinting, otherwise one.
        r_game_event_item(g_game_events[R_GAME_ITEM_PICKUP], item.x, item.y, item.z, item.item,
                          sprint ? (int32_t)item.count : 1);
        break;
    }
    case R_USE_KIND_WIRE:
        // Both wire entries share one kind; the key pointer tells cutting from connecting.
        if (block_target)
            r_use_wire_perform(net, &block, entry->e.action == g_key_cut);
        break;
    case R_USE_KIND_ACTION:
        if (item_target && action)
            r_use_craft_perform(net, action->id, &item);
        else if (block_target && action)
            r_use_block_perform(net, action->id, &block, held);
        break;
    case R_USE_KIND_GOD_BREAK:
        if (block_target)
            r_use_block_perform(net, nullptr, &block, held);
        break;
    default:
        break;
    }
}

bool r_use_secondary_claims(void)
{
    return g_use.secondary >= 0 && !g_use.place_preferred;
}

bool r_use_has_primary(void)
{
    return g_use.primary >= 0;
}

// Copies the list for display. On false, a non-null out is still cleared, with its indices at -1,
// so it can be read either way.
bool renderer_use_view_get(renderer_use_view_t *out)
{
    if (!out)
        return false;
    memset(out, 0, sizeof *out);
    out->primary = out->secondary = out->use = out->active = -1;
    if (g_use.count == 0 || !g_renderer.session_running.load())
        return false;
    const uint64_t now = r_use_now_ms();
    const bool god = g_use.god != 0;
    for (uint8_t i = 0; i < g_use.count; i++) {
        renderer_use_entry_t *e = &out->entries[i];
        *e = g_use.entries[i].e;
        // Duration and cooldown start at zero and stay so in god mode, where neither applies.
        e->duration = 0.0f;
        e->cooldown = 0.0f;
        if (god)
            continue;
        e->duration = g_use.entries[i].e.duration;
        const _cooldown_t *slot = e->kind == R_USE_KIND_ACTION ? _cooldown_find(e->action) : nullptr;
        // The view's cooldown is the fraction left, not seconds: 250 ms remaining of a 0.5 second
        // cooldown gives 0.5.
        if (slot && slot->ready_ms > now && slot->cooldown > 0.0f)
            e->cooldown = (float)(slot->ready_ms - now) / (slot->cooldown * 1000.0f);
    }
    out->count = g_use.count;
    out->primary = g_use.primary;
    // Hidden under the same condition that r_use_secondary_claims uses, so the display and the
    // claim agree.
    out->secondary = g_use.place_preferred ? -1 : g_use.secondary;
    out->use = g_use.use;
    out->active = g_use.active;
    if (!god && g_use.active >= 0 && g_use.entries[g_use.active].e.kind == R_USE_KIND_ACTION &&
        g_use.entries[g_use.active].e.duration > 0.0f) {
        float progress = g_use.progress / g_use.entries[g_use.active].e.duration;
        out->progress = progress > 1.0f ? 1.0f : progress;
    }
    return true;
}

// Raw accumulated hold time, unlike the 0 to 1 fraction in the view.
float r_use_progress_get(void)
{
    return g_use.progress;
}
