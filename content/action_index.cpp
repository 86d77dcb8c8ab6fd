// Action registry and index: loads "actions/" after every asset load, then
// rebuilds under the index lock the per-type block lists, the "using" lists
// per item, the mixing pairs and the craft entries, and publishes per-type
// block bitsets that physics reads without a lock. Memory a lock-free reader
// may still hold is retired, never freed before shut-down.
#include "content/action_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "content/blocks.h"
#include "content/crafting.h"
#include "content/items.h"
#include "content/tags.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

#define ACTIONS_TAG "Actions"
#define ACTIONS_CAPACITY 65536u

// The position of a name is its type number: actions_type_parse returns the index it finds here,
// and that number selects the slot in block_lists, published and presence. Reordering the names
// without reordering the ACTION_TYPE_ constants would file actions under the wrong type.
static const char *const _ACTION_TYPE_NAMES[ACTION_TYPE_COUNT] = {
    "melting", "freezing", "evaporating", "condensing", "burning", "mixing",
    "using",   "growing",  "wetting",     "corroding",  "craft",
};

// Look-ups read this pointer without a lock while init and shutdown replace it, so it is stored
// with release and loaded with acquire.
static std::atomic<registry_t *> g_action_registry;
static uint64_t g_action_assets_listener;

// The lists, mixing pairs, crafts, slot counts and retired array may be touched only with lock
// held. The atomic members are the ones read without it: ready, dirty, presence and published.
static struct {
    thread_mutex_t lock;
    // 1 while lock is initialised. act_actions_index_lock tests it before touching the mutex,
    // which does not exist before init or after shutdown.
    std::atomic<uint8_t> ready;
    // Set after a load changed the registry. The next thread through act_actions_index_lock clears
    // it and rebuilds, so nobody matches against lists older than the flag.
    std::atomic<uint8_t> dirty;
    // Per type an array of block_slot_count lists indexed by block id, or NULL when no target of
    // that type needed one. Mixing and craft actions never create one, since they go to mix_pairs
    // and crafts.
    action_list_t *block_lists[ACTION_TYPE_COUNT];
    uint32_t block_slot_count;
    // Indexed by item id and item_slot_count long. Filled only by targets of "using" actions that
    // name an item and no block.
    action_list_t *using_lists;
    uint32_t item_slot_count;
    action_mix_pair_t *mix_pairs;
    uint32_t mix_count;
    action_craft_entry_t *crafts;
    uint32_t craft_count;
    // How many live actions each type has, counted before their targets are resolved. Above zero
    // means a look-up is worth the lock, not that some block or item has a match.
    std::atomic<uint32_t> presence[ACTION_TYPE_COUNT];
    // Per type: the bit count, then one bit per block id.
    std::atomic<uint32_t *> published[ACTION_TYPE_COUNT];
    // Replaced bitsets and has_block lists, kept until shutdown because a reader that loaded the
    // old pointer may still be using it.
    void **retired;
    uint32_t retired_count;
    uint32_t retired_capacity;
} g_act_index;

// Serialises loads: the first on the starting thread, later ones on the event thread.
static thread_mutex_t g_act_rescan_mutex;
// Stays true after shutdown, which leaves this mutex alive, so a second init reuses it instead of
// initialising it twice.
static bool g_act_rescan_mutex_ready;

// ---------------------------------------------------------------------------
// Look-ups

registry_t *actions_registry_get(void) { return g_action_registry.load(std::memory_order_acquire); }

const action_def_t *actions_def_get(const char *id)
{
    return (const action_def_t *)registry_def_get(actions_registry_get(), id);
}

const action_def_t *actions_def_by_index(uint32_t index)
{
    return (const action_def_t *)registry_def_by_index(actions_registry_get(), index);
}

// Gives -1 for a NULL action and also while no registry is set. The index is looked up by the
// action's id, not by its address.
int32_t actions_def_index(const action_def_t *action)
{
    registry_t *registry = actions_registry_get();
    if (!action || !registry)
        return -1;
    return registry_index_get(registry, action->id);
}

// The comparison is exact and case-sensitive. NULL and names outside the table both give
// ACTION_TYPE_UNKNOWN, which callers must test before using the result as an array index.
uint8_t actions_type_parse(const char *name)
{
    if (!name)
        return ACTION_TYPE_UNKNOWN;
    for (uint8_t i = 0; i < ACTION_TYPE_COUNT; i++) {
        if (strcmp(name, _ACTION_TYPE_NAMES[i]) == 0)
            return i;
    }
    return ACTION_TYPE_UNKNOWN;
}

// A cheap test that takes no lock; the match functions call it first so that a type without
// actions never costs a mutex.
bool actions_type_present(uint8_t type)
{
    if (type >= ACTION_TYPE_COUNT || !g_act_index.ready.load(std::memory_order_acquire))
        return false;
    return g_act_index.presence[type].load(std::memory_order_acquire) > 0;
}

// Answers from the published bitset alone, without conditions: true means some action of the type
// lists the block, not that it would apply now. Block 0 means no block and is always false.
bool actions_block_any(uint8_t type, uint16_t block)
{
    if (type >= ACTION_TYPE_COUNT || block == 0)
        return false;
    // The pointer is loaded once, so the bit count and the bits come from the same array even if a
    // rebuild swaps in another one meanwhile.
    const uint32_t *bits = g_act_index.published[type].load(std::memory_order_acquire);
    if (!bits || block >= bits[0])
        return false;
    // Word 0 holds the bit count, hence the 1 in the index. Block 37 reads word 1 + 37 / 32 = 2
    // and bit 37 % 32 = 5.
    return (bits[1 + block / 32] >> (block % 32)) & 1u;
}

// ---------------------------------------------------------------------------
// Index internals

const uint32_t *act_actions_bitset_get(uint8_t type)
{
    // NULL means no block has an action of this type. A caller must compare its block id with word
    // 0 before reading a bit, because the array covers only the slots known at its rebuild.
    return type < ACTION_TYPE_COUNT ? g_act_index.published[type].load(std::memory_order_acquire) : NULL;
}

void act_actions_retire_locked(void *memory)
{
    // The first publication of a set replaces nothing, so NULL arrives here in normal use and is
    // ignored.
    if (!memory)
        return;
    if (g_act_index.retired_count == g_act_index.retired_capacity) {
        uint32_t grown = g_act_index.retired_capacity ? g_act_index.retired_capacity * 2 : 16;
        void **retired = (void **)mem_realloc_q(g_act_index.retired, grown * sizeof(void *));
        // Without room the memory leaks rather than being freed under a reader.
        if (!retired)
            return;
        g_act_index.retired = retired;
        g_act_index.retired_capacity = grown;
    }
    g_act_index.retired[g_act_index.retired_count++] = memory;
}

// count must be the slot count the array was allocated with, since each slot owns a separate
// actions array. The action definitions themselves belong to the registry and are left alone.
static void _actions_lists_free(action_list_t *lists, uint32_t count)
{
    if (!lists)
        return;
    for (uint32_t i = 0; i < count; i++)
        mem_free_q(lists[i].actions);
    mem_free_q(lists);
}

// Frees what only lock holders read; the published bitsets stay, so lock-free readers keep an
// answer during a rebuild. The slot counts are cleared last because they give the lengths of the
// lists being freed.
void act_actions_index_free_locked(void)
{
    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; t++) {
        _actions_lists_free(g_act_index.block_lists[t], g_act_index.block_slot_count);
        g_act_index.block_lists[t] = NULL;
    }
    _actions_lists_free(g_act_index.using_lists, g_act_index.item_slot_count);
    g_act_index.using_lists = NULL;
    mem_free_q(g_act_index.mix_pairs);
    g_act_index.mix_pairs = NULL;
    g_act_index.mix_count = 0;
    for (uint32_t c = 0; c < g_act_index.craft_count; c++) {
        for (uint32_t i = 0; i < ACTION_CRAFT_INGREDIENTS_MAX; i++)
            mem_free_q(g_act_index.crafts[c].candidates[i]);
    }
    mem_free_q(g_act_index.crafts);
    g_act_index.crafts = NULL;
    g_act_index.craft_count = 0;
    g_act_index.block_slot_count = 0;
    g_act_index.item_slot_count = 0;
}

// Frees bitsets directly instead of retiring them, so it may run only when no lock-free reader can
// still hold one. Rebuilds must go through act_actions_retire_locked.
void act_actions_published_free_locked(void)
{
    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; t++)
        mem_free_q(g_act_index.published[t].exchange(NULL));
    for (uint32_t i = 0; i < g_act_index.retired_count; i++)
        mem_free_q(g_act_index.retired[i]);
    mem_free_q(g_act_index.retired);
    g_act_index.retired = NULL;
    g_act_index.retired_count = 0;
    g_act_index.retired_capacity = 0;
}

// Registry iteration callback that appends one action and its index to two parallel arrays.
// Entries without a definition are skipped. If growing fails the entry is left out and the
// capacity stays, so the next entry tries again.
void act_actions_collect_cb(const registry_entry_t *entry, void *user)
{
    act_actions_collect_t *collect = (act_actions_collect_t *)user;
    if (!entry->definition)
        return;
    if (collect->count == collect->capacity) {
        uint32_t grown = collect->capacity ? collect->capacity * 2 : 16;
        action_def_t **actions = (action_def_t **)mem_realloc_q(collect->actions, grown * sizeof(*actions));
        // Each new pointer is stored as soon as its own realloc succeeds. If only the second one
        // fails, the first array has already moved and its old address must not be used again.
        if (actions)
            collect->actions = actions;
        uint32_t *indices = (uint32_t *)mem_realloc_q(collect->indices, grown * sizeof(*indices));
        if (indices)
            collect->indices = indices;
        if (!actions || !indices)
            return;
        collect->capacity = grown;
    }
    collect->actions[collect->count] = (action_def_t *)entry->definition;
    collect->indices[collect->count] = entry->index;
    collect->count++;
}

// Every live action with its index, ascending by index (stable).
static void _actions_collect_sorted(act_actions_collect_t *collect)
{
    memset(collect, 0, sizeof(*collect));
    registry_t *registry = actions_registry_get();
    if (registry)
        registry_iterate(registry, act_actions_collect_cb, collect);
    // Insertion sort that moves both arrays together. Indices 7, 3, 5 become 3, 7, 5 and then 3,
    // 5, 7. The order list insertion relies on comes from here, not from the order the registry
    // iterates in.
    for (uint32_t i = 1; i < collect->count; i++) {
        action_def_t *action = collect->actions[i];
        uint32_t index = collect->indices[i];
        uint32_t j = i;
        for (; j > 0 && collect->indices[j - 1] > index; j--) {
            collect->actions[j] = collect->actions[j - 1];
            collect->indices[j] = collect->indices[j - 1];
        }
        collect->actions[j] = action;
        collect->indices[j] = index;
    }
}

static void _actions_collect_free(act_actions_collect_t *collect)
{
    mem_free_q(collect->actions);
    mem_free_q(collect->indices);
    memset(collect, 0, sizeof(*collect));
}

// Lists keep an implied capacity: the next power of two, at least 4.
static uint32_t _actions_list_capacity(uint32_t count)
{
    if (count == 0)
        return 0;
    // Counts 1 to 4 give 4, and 5 gives 8. The capacity is derived from the count and not stored,
    // so every list must be grown with exactly this rule.
    uint32_t capacity = 4;
    while (capacity < count)
        capacity *= 2;
    return capacity;
}

// The rebuild inserts actions in ascending registry index, so an action goes
// after every action of its priority or higher: that is the list order.
static void _actions_list_insert(action_list_t *list, action_def_t *action)
{
    if (list->count >= ACTION_LIST_MAX) {
        logger_log(LOG_WARN, ACTIONS_TAG, "Over %u actions of one type on one target; '%s' not indexed there",
                   (unsigned)ACTION_LIST_MAX, action->id);
        return;
    }
    // Searches from the end and passes only strictly lower priorities. With priorities 9, 5, 5, 2
    // a new action of priority 5 stops at position 3, behind its equals.
    uint32_t position = list->count;
    while (position > 0 && list->actions[position - 1]->priority < action->priority)
        position--;
    // Two targets of one action naming the same block list it once.
    if (position > 0 && list->actions[position - 1] == action)
        return;
    // The list is full exactly when its count equals its implied capacity. Count 0 gives 0 and
    // allocates 4 entries, count 4 grows to 8, and count 5 has an implied capacity of 8 and needs
    // no growth.
    if (_actions_list_capacity(list->count) == list->count) {
        uint32_t grown = _actions_list_capacity(list->count + 1u);
        action_def_t **actions = (action_def_t **)mem_realloc_q(list->actions, grown * sizeof(*actions));
        if (!actions)
            return;
        list->actions = actions;
    }
    // Opens the gap at position. When the action goes at the end the length is zero and nothing
    // moves.
    memmove(&list->actions[position + 1], &list->actions[position],
            (list->count - position) * sizeof(list->actions[0]));
    list->actions[position] = action;
    list->count++;
}

// A live item with the blocks its block and material fields name (0 none).
struct _actions_item_info_t {
    uint16_t id;
    uint16_t block;
    uint16_t material;
};

// State of one rebuild.
struct _actions_rebuild_t {
    uint32_t block_slots;
    uint32_t item_slots;
    // Live items in id order: index spaces are hashed, so walking every slot
    // would cost the whole id space per ingredient.
    std::vector<_actions_item_info_t> items;
    // Items of each template, in item id order.
    std::unordered_map<const char *, std::vector<uint16_t>> template_items;
};

static void _actions_live_ids_cb(const registry_entry_t *entry, void *user)
{
    // Item ids are 16 bits wide and 0 stands for no item, so index 0 and anything from 65536 up is
    // left out rather than cut to a wrong id.
    if (entry->definition && entry->index > 0 && entry->index < 65536)
        ((std::vector<uint16_t> *)user)->push_back((uint16_t)entry->index);
}

static void _actions_items_collect(_actions_rebuild_t *rebuild, registry_t *item_registry)
{
    std::vector<uint16_t> ids;
    if (item_registry)
        registry_iterate(item_registry, _actions_live_ids_cb, &ids);
    for (uint16_t id : ids) {
        const item_def_t *def = items_def_by_id(id);
        if (!def)
            continue;
        _actions_item_info_t info;
        info.id = id;
        // The block and material names are resolved once per item here, so checking a craft
        // ingredient against all items compares numbers instead of looking names up again.
        info.block = def->block ? blocks_id_get(def->block) : 0;
        info.material = def->material ? blocks_id_get(def->material) : 0;
        rebuild->items.push_back(info);
        if (def->template_name)
            rebuild->template_items[def->template_name].push_back(id);
    }
}

// Expands a block tag into at most 512 block ids.
static uint32_t _actions_block_set(const char *tag, uint16_t *out)
{
    const char *members[ACTION_IDS_MAX];
    uint32_t listed = tags_members_get("blocks", tag, members, ACTION_IDS_MAX);
    uint32_t count = 0, m = 0;
    // Each member may expand into several blocks, written behind those already found and limited
    // to the room left. The loop ends when the members or the room run out, and m then tells which
    // it was.
    for (; m < listed && count < ACTION_IDS_MAX; m++)
        count += blocks_id_expand(members[m], out + count, ACTION_IDS_MAX - count);
    // A full member buffer cannot be told apart from a longer tag that was cut, so exactly
    // ACTION_IDS_MAX members also count as reaching the cap.
    if (listed == ACTION_IDS_MAX || m < listed) {
        logger_log(LOG_WARN, ACTIONS_TAG, "Tag '%s' expands past the %zu-block cap: members after '%s' are not targeted",
                   tag, (size_t)ACTION_IDS_MAX, m < listed ? members[m] : members[listed - 1]);
    }
    logger_log(LOG_DEBUG, ACTIONS_TAG, "Tag '%s' targets %zu block(s)", tag, (size_t)count);
    return count;
}

// A block tag or name as block ids; an unknown name warns.
static uint32_t _actions_block_ids(const char *name, bool is_tag, uint16_t *out)
{
    if (is_tag)
        return _actions_block_set(name, out);
    uint32_t count = blocks_id_expand(name, out, ACTION_IDS_MAX);
    if (count == 0)
        logger_log(LOG_WARN, ACTIONS_TAG, "Action targets unknown block '%s'", name);
    return count;
}

// Steps 1-3 of item resolution, appending to out (up to 512 in all).
static uint32_t _actions_item_resolve(_actions_rebuild_t *rebuild, const char *name, uint16_t *out, uint32_t count)
{
    if (count >= ACTION_IDS_MAX)
        return count;
    // An exact item name wins and gives a single id. Templates and block names are tried only when
    // no item has that name.
    uint16_t id = items_id_get(name);
    if (id) {
        out[count++] = id;
        return count;
    }
    // The map hashes and compares pointers, not text, so the name has to be interned first. A
    // lookup with the caller's own pointer could miss an equal string.
    auto it = rebuild->template_items.find(intern_get(name));
    if (it != rebuild->template_items.end() && !it->second.empty()) {
        for (uint16_t item : it->second) {
            if (count >= ACTION_IDS_MAX)
                break;
            out[count++] = item;
        }
        return count;
    }
    // A name that is itself a block but has no item of that name adds nothing. Only names that are
    // not a block go on to be expanded into several blocks.
    if (blocks_id_get(name))
        return count;
    uint16_t blocks[ACTION_IDS_MAX];
    uint32_t found = blocks_id_expand(name, blocks, ACTION_IDS_MAX);
    // Takes the item that shares its id with each expanded block. Blocks without such an item are
    // skipped, so the count may grow by less than found.
    for (uint32_t b = 0; b < found && count < ACTION_IDS_MAX; b++) {
        const block_def_t *def = blocks_def_by_id(blocks[b]);
        uint16_t item = def ? items_id_get(def->id) : 0;
        if (item)
            out[count++] = item;
    }
    return count;
}

// Expands an item tag into at most 512 item ids; members that are blocks
// without an item add nothing, and nothing is logged.
static uint32_t _actions_item_set(_actions_rebuild_t *rebuild, const char *tag, uint16_t *out)
{
    const char *members[ACTION_IDS_MAX];
    uint32_t listed = tags_members_get("items", tag, members, ACTION_IDS_MAX);
    uint32_t count = 0;
    // The running count is passed in and returned, so each member appends behind the previous
    // ones. Two members that resolve to the same item put its id in twice.
    for (uint32_t m = 0; m < listed && count < ACTION_IDS_MAX; m++)
        count = _actions_item_resolve(rebuild, members[m], out, count);
    return count;
}

// An item tag or name as item ids; an unknown name warns.
static uint32_t _actions_item_ids(_actions_rebuild_t *rebuild, const char *name, bool is_tag, uint16_t *out)
{
    if (is_tag)
        return _actions_item_set(rebuild, name, out);
    uint32_t count = _actions_item_resolve(rebuild, name, out, 0);
    if (count == 0)
        logger_log(LOG_WARN, ACTIONS_TAG, "Action targets unknown item '%s'", name);
    return count;
}

static action_list_t *_actions_block_lists(uint8_t type, uint32_t slots)
{
    // Allocated on first use per type and zeroed, so each slot starts as a valid empty list. NULL
    // after this means the allocation failed and the caller skips the target.
    if (!g_act_index.block_lists[type])
        g_act_index.block_lists[type] = (action_list_t *)mem_calloc_q(slots, sizeof(action_list_t));
    return g_act_index.block_lists[type];
}

// Turns the has_block name of an action's scope into a list of block ids: the count first, then
// the ids. It is replaced as a whole, so a reader without the lock sees either the old list or the
// new one.
static void _actions_has_block_resolve(action_def_t *action)
{
    action_scope_t *scope = &action->environment_scope;
    if (!scope->has_block)
        return;
    uint16_t ids[ACTION_IDS_MAX];
    uint32_t count = scope->has_block_is_tag ? _actions_block_set(scope->has_block, ids)
                                             : _actions_block_ids(scope->has_block, false, ids);
    uint16_t *current = __atomic_load_n(&scope->has_block_blocks, __ATOMIC_ACQUIRE);
    // An unchanged result keeps the current list. Without this test each rebuild would retire
    // another copy per action, and retired memory is held until shutdown.
    if (current && current[0] == count && memcmp(current + 1, ids, count * sizeof(uint16_t)) == 0)
        return;
    uint16_t *list = (uint16_t *)mem_alloc_q((1 + count) * sizeof(uint16_t));
    if (!list)
        return;
    list[0] = (uint16_t)count;
    memcpy(list + 1, ids, count * sizeof(uint16_t));
    // Stored with release only after the count and ids are written, so a thread that loads the
    // pointer with acquire sees a complete list. The old one is retired, not freed, for readers
    // still inside it.
    __atomic_store_n(&scope->has_block_blocks, list, __ATOMIC_RELEASE);
    act_actions_retire_locked(current);
}

// The n ids below slots, sorted, in set; false when there are none. A sorted
// list, not a mark per slot: clearing a mark array of every slot for each
// ingredient was most of a start-up's index rebuild.
static bool _actions_ids_set(const uint16_t *ids, uint32_t n, uint32_t slots, std::vector<uint16_t> *set)
{
    if (n == 0)
        return false;
    // Ids at or above slots are dropped, so the set can end up empty even though true is returned.
    // No item passes an empty set, so that ingredient also ends with no candidates.
    set->clear();
    for (uint32_t i = 0; i < n; i++)
        if (ids[i] < slots)
            set->push_back(ids[i]);
    std::sort(set->begin(), set->end());
    return true;
}

static bool _actions_ids_has(const std::vector<uint16_t> &set, uint32_t id)
{
    // The range test comes before the cast, which would otherwise wrap: 65537 would be looked up
    // as 1.
    return id <= 0xffff && std::binary_search(set.begin(), set.end(), (uint16_t)id);
}

// Candidate items of one ingredient, ascending; 0 when it can never be made.
static uint32_t _actions_craft_candidates(_actions_rebuild_t *rebuild, const action_target_t *target, uint16_t *out)
{
    // A part the ingredient does not name leaves it free.
    std::vector<uint16_t> items, blocks, materials;
    uint16_t ids[ACTION_IDS_MAX];
    // The resolver fills ids and returns their number as an argument, so the array is complete
    // before _actions_ids_set reads it. A named part that resolves to nothing ends the ingredient
    // at once.
    if (target->item &&
        !_actions_ids_set(ids, _actions_item_ids(rebuild, target->item, target->item_is_tag, ids),
                          rebuild->item_slots, &items))
        return 0;
    if (target->block && !_actions_ids_set(ids, _actions_block_ids(target->block, target->block_is_tag, ids),
                                           rebuild->block_slots, &blocks))
        return 0;
    if (target->material &&
        !_actions_ids_set(ids, _actions_block_ids(target->material, target->material_is_tag, ids),
                          rebuild->block_slots, &materials))
        return 0;
    uint32_t count = 0;
    // An item must satisfy every part the ingredient names. For one naming a block and a material,
    // an item with the right block but material 0 is refused. Items are walked in id order, so the
    // cap cuts off the highest ids.
    for (size_t i = 0; i < rebuild->items.size() && count < ACTION_IDS_MAX; i++) {
        const _actions_item_info_t &info = rebuild->items[i];
        if (target->item && !_actions_ids_has(items, info.id))
            continue;
        if (target->block && (!info.block || !_actions_ids_has(blocks, info.block)))
            continue;
        if (target->material && (!info.material || !_actions_ids_has(materials, info.material)))
            continue;
        out[count++] = info.id;
    }
    return count;
}

// Builds a complete entry on the stack first and adds it to the shared array only when every
// ingredient has candidates, so a lock holder never finds a half-filled craft.
static void _actions_craft_index(_actions_rebuild_t *rebuild, action_def_t *action, uint32_t index)
{
    if (action->target_count > ACTION_CRAFT_INGREDIENTS_MAX) {
        logger_log(LOG_WARN, ACTIONS_TAG, "Craft action '%s' lists more than %d ingredients", action->id,
                   ACTION_CRAFT_INGREDIENTS_MAX);
        return;
    }
    // Zeroed so that candidate slots not reached are NULL. The clean-up below, and later
    // act_actions_index_free_locked, free all ACTION_CRAFT_INGREDIENTS_MAX slots without knowing
    // how many were filled.
    action_craft_entry_t entry = {};
    entry.action = action;
    entry.index = index;
    uint16_t ids[ACTION_IDS_MAX];
    bool ok = true;
    for (uint32_t i = 0; i < action->target_count && ok; i++) {
        uint32_t count = _actions_craft_candidates(rebuild, &action->targets[i], ids);
        if (count == 0) {
            logger_log(LOG_WARN, ACTIONS_TAG, "Craft action '%s' ingredient %u matches no item \xE2\x80\x94 it can never be made",
                       action->id, i + 1);
            ok = false;
            break;
        }
        entry.candidates[i] = (uint16_t *)mem_alloc_q(count * sizeof(uint16_t));
        if (!entry.candidates[i]) {
            ok = false;
            break;
        }
        memcpy(entry.candidates[i], ids, count * sizeof(uint16_t));
        entry.candidate_counts[i] = (uint16_t)count;
    }
    // A failed ingredient skips the realloc and yields NULL, so both kinds of failure share one
    // clean-up. The shared pointer is replaced only on success and thus is never overwritten with
    // NULL.
    action_craft_entry_t *grown =
        ok ? (action_craft_entry_t *)mem_realloc_q(g_act_index.crafts,
                                                   (g_act_index.craft_count + 1) * sizeof(action_craft_entry_t))
           : NULL;
    if (!grown) {
        for (uint32_t i = 0; i < ACTION_CRAFT_INGREDIENTS_MAX; i++)
            mem_free_q(entry.candidates[i]);
        return;
    }
    g_act_index.crafts = grown;
    uint32_t position = 0;
    // Order is priority from high to low, then index from low to high. With entries of priority 5
    // index 2 and priority 1 index 3, a craft of priority 5 index 4 stops before the second and
    // goes in at position 1.
    for (; position < g_act_index.craft_count; position++) {
        const action_craft_entry_t *other = &grown[position];
        if (other->action->priority < action->priority ||
            (other->action->priority == action->priority && other->index > index))
            break;
    }
    memmove(&grown[position + 1], &grown[position], (g_act_index.craft_count - position) * sizeof(grown[0]));
    // A plain copy hands the candidate arrays over to the index; from here on
    // act_actions_index_free_locked frees them.
    grown[position] = entry;
    g_act_index.craft_count++;
}

// Stores every combination of a block from the first target with one from the second, in that one
// direction. Three blocks against two give six pairs. A target without a block contributes none.
static void _actions_mixing_index(action_def_t *action, uint32_t index)
{
    if (action->target_count != 2) {
        logger_log(LOG_WARN, ACTIONS_TAG, "Mixing action '%s' needs exactly 2 targets", action->id);
        return;
    }
    uint16_t first[ACTION_IDS_MAX], second[ACTION_IDS_MAX];
    const action_target_t *a = &action->targets[0], *b = &action->targets[1];
    uint32_t first_count = a->block ? _actions_block_ids(a->block, a->block_is_tag, first) : 0;
    uint32_t second_count = b->block ? _actions_block_ids(b->block, b->block_is_tag, second) : 0;
    for (uint32_t i = 0; i < first_count; i++) {
        for (uint32_t j = 0; j < second_count; j++) {
            // A block does not mix with itself, and actions_mixing_match refuses equal blocks as
            // well. Once ACTION_MIX_PAIRS_MAX pairs exist, further ones are left out without a log
            // line.
            if (first[i] == second[j] || g_act_index.mix_count >= ACTION_MIX_PAIRS_MAX)
                continue;
            // The whole array is allocated with the first pair and does not grow, so an index
            // without mixing actions holds no memory for it.
            if (!g_act_index.mix_pairs) {
                g_act_index.mix_pairs =
                    (action_mix_pair_t *)mem_alloc_q(ACTION_MIX_PAIRS_MAX * sizeof(action_mix_pair_t));
                if (!g_act_index.mix_pairs)
                    return;
            }
            action_mix_pair_t *pair = &g_act_index.mix_pairs[g_act_index.mix_count++];
            pair->first = first[i];
            pair->second = second[j];
            pair->first_count = a->count;
            pair->second_count = b->count;
            pair->index = index;
            pair->action = action;
        }
    }
}

// Puts an action into the list of every block or item its targets name. A target that names a
// block goes only into the block lists, even if it names an item too. Item targets count only for
// "using" actions.
static void _actions_targets_index(_actions_rebuild_t *rebuild, action_def_t *action)
{
    uint16_t ids[ACTION_IDS_MAX];
    for (uint32_t t = 0; t < action->target_count; t++) {
        const action_target_t *target = &action->targets[t];
        if (target->block || target->any_block) {
            if (rebuild->block_slots == 0)
                continue;
            action_list_t *lists = _actions_block_lists(action->type, rebuild->block_slots);
            if (!lists)
                continue;
            if (target->any_block) {
                // Starts at 1 because id 0 means no block. The action goes into every other slot,
                // so each slot gets its own actions array.
                for (uint32_t id = 1; id < rebuild->block_slots; id++)
                    _actions_list_insert(&lists[id], action);
                continue;
            }
            uint32_t count = _actions_block_ids(target->block, target->block_is_tag, ids);
            for (uint32_t i = 0; i < count; i++) {
                // A name can resolve to an id outside the slot count this rebuild started with.
                // The arrays end there, so such ids are skipped.
                if (ids[i] < rebuild->block_slots)
                    _actions_list_insert(&lists[ids[i]], action);
            }
        } else if (action->type == ACTION_TYPE_USING && target->item && rebuild->item_slots > 0) {
            if (!g_act_index.using_lists)
                g_act_index.using_lists = (action_list_t *)mem_calloc_q(rebuild->item_slots, sizeof(action_list_t));
            if (!g_act_index.using_lists)
                continue;
            uint32_t count = _actions_item_ids(rebuild, target->item, target->item_is_tag, ids);
            for (uint32_t i = 0; i < count; i++) {
                if (ids[i] < rebuild->item_slots)
                    _actions_list_insert(&g_act_index.using_lists[ids[i]], action);
            }
        }
    }
}

static void _actions_publish_locked(void)
{
    uint32_t slots = g_act_index.block_slot_count;
    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; t++) {
        uint32_t *bits = NULL;
        // One word for the count plus the bits rounded up to whole words. 33 slots need 1 + 64 /
        // 32 = 3 words.
        size_t words = 1 + (slots + 31) / 32;
        if (g_act_index.block_lists[t]) {
            bits = (uint32_t *)mem_calloc_q(words, sizeof(uint32_t));
            if (!bits)
                continue; // keep what is published rather than hiding every action
            bits[0] = slots;
            for (uint32_t id = 0; id < slots; id++) {
                if (g_act_index.block_lists[t][id].count)
                    bits[1 + id / 32] |= 1u << (id % 32);
            }
        }
        uint32_t *current = g_act_index.published[t].load(std::memory_order_acquire);
        // The counts are compared first, because only equal counts guarantee that both arrays have
        // the length memcmp reads. When neither an old nor a new set exists, that also counts as
        // unchanged.
        bool same = bits ? current && current[0] == bits[0] && memcmp(current, bits, words * sizeof(uint32_t)) == 0
                         : !current;
        if (same) {
            mem_free_q(bits);
            continue;
        }
        // The exchange makes the finished set visible in one step and returns the one it replaced,
        // which may still be in use and is therefore retired.
        act_actions_retire_locked(g_act_index.published[t].exchange(bits, std::memory_order_acq_rel));
    }
}

static void _actions_index_rebuild_locked(void)
{
    // Must run before the new slot counts are stored, since the old lists are freed by their old
    // counts. Everything after it fills an empty index.
    act_actions_index_free_locked();
    registry_t *block_registry = blocks_registry_get();
    registry_t *item_registry = items_registry_get();
    _actions_rebuild_t rebuild;
    rebuild.block_slots = block_registry ? registry_slot_count(block_registry) : 0;
    rebuild.item_slots = item_registry ? registry_slot_count(item_registry) : 0;
    // Block and item ids are 16 bits wide, so 65536 slots cover every possible id and more could
    // never be addressed.
    if (rebuild.block_slots > 65536)
        rebuild.block_slots = 65536;
    if (rebuild.item_slots > 65536)
        rebuild.item_slots = 65536;
    g_act_index.block_slot_count = rebuild.block_slots;
    g_act_index.item_slot_count = rebuild.item_slots;
    _actions_items_collect(&rebuild, item_registry);

    act_actions_collect_t collect;
    _actions_collect_sorted(&collect);
    uint32_t presence[ACTION_TYPE_COUNT] = {};
    for (uint32_t i = 0; i < collect.count; i++) {
        action_def_t *action = collect.actions[i];
        // Runs before the type test, so the scope block of an action with an unknown type is
        // resolved too, although such an action enters no list.
        _actions_has_block_resolve(action);
        if (action->type >= ACTION_TYPE_COUNT)
            continue;
        presence[action->type]++;
        if (action->type == ACTION_TYPE_CRAFT)
            _actions_craft_index(&rebuild, action, collect.indices[i]);
        else if (action->type == ACTION_TYPE_MIXING)
            _actions_mixing_index(action, collect.indices[i]);
        else
            _actions_targets_index(&rebuild, action);
    }
    _actions_collect_free(&collect);

    _actions_publish_locked();
    // Stored after the bitsets, so a thread that reads one of the new counts and then loads a
    // bitset does not get the one from before this publication.
    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; t++)
        g_act_index.presence[t].exchange(presence[t], std::memory_order_acq_rel);
}

void act_actions_index_rebuild_locked(void) { _actions_index_rebuild_locked(); }

// On true the caller holds the lock with an up-to-date index and must call
// act_actions_index_unlock. On false nothing is held. The call can take as long as a full rebuild
// when the dirty flag is set.
bool act_actions_index_lock(void)
{
    if (!g_act_index.ready.load(std::memory_order_acquire))
        return false;
    thread_mutex_lock(&g_act_index.lock);
    if (g_act_index.dirty.exchange(0))
        _actions_index_rebuild_locked();
    return true;
}

void act_actions_index_unlock(void) { thread_mutex_unlock(&g_act_index.lock); }

// Call with the index lock held and stop using the array before unlocking, since the next rebuild
// frees it and its candidate lists. The result is NULL with a count of 0 when there are no crafts.
const action_craft_entry_t *act_actions_crafts_locked(uint32_t *count)
{
    if (count)
        *count = g_act_index.craft_count;
    return g_act_index.crafts;
}

// ---------------------------------------------------------------------------
// Loading

static void _actions_type_icons_update(void)
{
    // Gives all actions of one type name the same icon: the first one set, by registry index. If
    // three actions have no icon, icon A and icon B in that order, all three get A.
    act_actions_collect_t collect;
    _actions_collect_sorted(&collect);
    std::unordered_map<const char *, const char *> icons;
    for (uint32_t i = 0; i < collect.count; i++) {
        const action_def_t *action = collect.actions[i];
        auto it = icons.find(action->action_type);
        if (it == icons.end())
            icons.emplace(action->action_type, action->icon);
        else if (!it->second)
            it->second = action->icon;
    }
    for (uint32_t i = 0; i < collect.count; i++) {
        action_def_t *action = collect.actions[i];
        __atomic_store_n(&action->type_icon, icons[action->action_type], __ATOMIC_RELEASE);
    }
    _actions_collect_free(&collect);
}

static void _actions_rescan_locked(void)
{
    registry_t *registry = actions_registry_get();
    if (!registry)
        return;
    assets_key_list_t keys = {};
    assets_json_keys_collect("actions/", &keys);
    // Between begin and end every key is either registered again or kept. Whatever is neither
    // belongs to a file that is gone and is dropped at the end of the sweep.
    registry_sweep_begin(registry);
    uint32_t ready = 0;
    for (uint32_t i = 0; i < keys.count; i++) {
        const char *key = keys.keys[i];
        json_doc_t *document = assets_json_get(key);
        action_def_t *def = document ? act_action_def_parse(key, document) : NULL;
        if (!def) {
            logger_log(LOG_WARN, ACTIONS_TAG, "Failed to parse action definition '%s'", key);
            // A file that cannot be read or parsed keeps its key in the sweep, so a broken edit
            // does not remove the action registered under it by an earlier load.
            registry_sweep_keep(registry, key);
            continue;
        }
        if (registry_register(registry, def->id, def) >= 0)
            ready++;
    }
    mem_free_q(keys.keys);
    uint32_t dropped = registry_sweep_end(registry);
    _actions_type_icons_update();

    // Marked only after the sweep has ended, so the rebuild collects the final set of actions.
    // Taking and releasing the lock does the rebuild now, unless another thread came first and did
    // it in its own lock call.
    g_act_index.dirty.store(1);
    if (act_actions_index_lock())
        act_actions_index_unlock();

    // Dispatched last, so whoever is told that the registry is ready already finds the rebuilt
    // index and the type icons.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, ACTIONS_TAG, "Action registry ready: %u action(s), %u dropped", ready, dropped);
}

static void _actions_rescan(void)
{
    // Always taken before the index lock, here and in shutdown. Taking the two in the opposite
    // order anywhere could deadlock.
    thread_mutex_lock(&g_act_rescan_mutex);
    _actions_rescan_locked();
    thread_mutex_unlock(&g_act_rescan_mutex);
}

static void _actions_assets_finished(event_t *event, void *user)
{
    (void)event;
    (void)user;
    // The registry pointer is NULL before init and after shutdown; an event delivered then is
    // ignored.
    if (actions_registry_get())
        _actions_rescan();
}

bool action_registry_init(registries_t *registries)
{
    if (!registries || !registries->add)
        return false;
    if (!g_act_rescan_mutex_ready) {
        if (!thread_mutex_init(&g_act_rescan_mutex)) {
            logger_log(LOG_ERROR, ACTIONS_TAG, "Failed to create the action index lock");
            return false;
        }
        g_act_rescan_mutex_ready = true;
    }
    if (!g_act_index.ready.load()) {
        if (!thread_mutex_init(&g_act_index.lock)) {
            logger_log(LOG_ERROR, ACTIONS_TAG, "Failed to create the action index lock");
            return false;
        }
        // Set only once the mutex exists, because other threads take ready as permission to lock
        // it.
        g_act_index.ready.store(1, std::memory_order_release);
    }
    registry_t *registry = registries->add("action", ACTIONS_CAPACITY, act_action_def_destroy);
    if (!registry)
        return false;
    g_action_registry.store(registry, std::memory_order_release);

    // Registered once; a second init keeps the listener it has. Failing to listen is not fatal:
    // the actions load once below but later asset loads go unnoticed.
    if (!g_action_assets_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        if (type != EVENTS_TYPE_INVALID)
            g_action_assets_listener = events_listen(type, _actions_assets_finished, NULL);
        if (!g_action_assets_listener)
            logger_log(LOG_WARN, ACTIONS_TAG, "Not listening for asset loads; actions won't refresh on reload");
    }
    // Loads right away instead of waiting for the next finished asset load. The locks and the
    // registry pointer must be in place by now.
    _actions_rescan();
    return true;
}

void action_registry_shutdown(void)
{
    if (g_action_assets_listener) {
        events_unlisten(g_action_assets_listener);
        g_action_assets_listener = 0;
    }
    // Flushed after the listener is gone and before the rescan mutex is taken. A rescan handler
    // still to be finished needs that mutex, so a flush that waits for it while holding the mutex
    // would never end.
    events_flush();
    if (g_act_rescan_mutex_ready)
        thread_mutex_lock(&g_act_rescan_mutex);
    if (g_act_index.ready.load()) {
        thread_mutex_lock(&g_act_index.lock);
        act_actions_index_free_locked();
        act_actions_published_free_locked();
        // Cleared with the index, so actions_type_present turns false and the match functions
        // return before asking for the lock.
        for (uint32_t t = 0; t < ACTION_TYPE_COUNT; t++)
            g_act_index.presence[t].store(0);
        g_act_index.dirty.store(0);
        g_act_index.ready.store(0, std::memory_order_release);
        thread_mutex_unlock(&g_act_index.lock);
        thread_mutex_destroy(&g_act_index.lock);
    }
    // Only the pointer is cleared. The registry came from registries->add and is not destroyed
    // here.
    g_action_registry.store(NULL, std::memory_order_release);
    if (g_act_rescan_mutex_ready)
        thread_mutex_unlock(&g_act_rescan_mutex);
}

// ---------------------------------------------------------------------------
// Matching

static uint32_t _actions_list_match(const action_list_t *list, uint16_t block, const action_ctx_t *ctx,
                                    const action_def_t **out, uint32_t capacity)
{
    uint32_t written = 0;
    // Lists run from the highest priority down, so when capacity is smaller than the number of
    // matches it is the lowest priorities that are cut. A NULL list gives 0.
    for (uint32_t i = 0; list && i < list->count && written < capacity; i++) {
        if (act_actions_conditions_pass(list->actions[i], block, ctx))
            out[written++] = list->actions[i];
    }
    return written;
}

uint32_t actions_block_match_all(uint8_t type, uint16_t block, const action_ctx_t *ctx, const action_def_t **out,
                                 uint32_t capacity)
{
    // All arguments are checked before the lock is taken, and out is left untouched whenever 0 is
    // returned.
    if (type >= ACTION_TYPE_COUNT || block == 0 || !ctx || !out || capacity == 0 || !actions_type_present(type))
        return 0;
    if (!act_actions_index_lock())
        return 0;
    uint32_t written = 0;
    // A block id from beyond the slots of the last rebuild has no list yet and simply matches
    // nothing.
    if (block < g_act_index.block_slot_count && g_act_index.block_lists[type])
        written = _actions_list_match(&g_act_index.block_lists[type][block], block, ctx, out, capacity);
    act_actions_index_unlock();
    return written;
}

const action_def_t *actions_block_match(uint8_t type, uint16_t block, const action_ctx_t *ctx)
{
    const action_def_t *found = NULL;
    // With room for one result the scan stops at the first action whose conditions pass: the
    // highest priority, and among equals the lowest registry index.
    return actions_block_match_all(type, block, ctx, &found, 1) ? found : NULL;
}

uint32_t actions_item_match_all(uint8_t type, uint16_t item, const action_ctx_t *ctx, const action_def_t **out,
                                uint32_t capacity)
{
    if (type != ACTION_TYPE_USING || item == 0 || !ctx || !out || capacity == 0 || !actions_type_present(type))
        return 0;
    // The conditions are tested against the block behind the item, not the item id. It is looked
    // up before the lock is taken, so that look-up does not run while the index is held.
    uint16_t source = actions_item_source_block(item);
    if (!act_actions_index_lock())
        return 0;
    uint32_t written = 0;
    if (item < g_act_index.item_slot_count && g_act_index.using_lists)
        written = _actions_list_match(&g_act_index.using_lists[item], source, ctx, out, capacity);
    act_actions_index_unlock();
    return written;
}

const action_def_t *actions_item_match(uint8_t type, uint16_t item, const action_ctx_t *ctx)
{
    const action_def_t *found = NULL;
    return actions_item_match_all(type, item, ctx, &found, 1) ? found : NULL;
}

// Tests one given action directly against its targets, without the index or its lock. out_count is
// written only when the result is true.
bool actions_item_applies(const action_def_t *action, uint16_t item, const action_ctx_t *ctx, uint8_t *out_count)
{
    const item_def_t *def = items_def_by_id(item);
    if (!action || !ctx || !def || item == 0)
        return false;
    for (uint32_t t = 0; t < action->target_count; t++) {
        const action_target_t *target = &action->targets[t];
        if (!target->item)
            continue;
        // Names are compared as pointers, which works only because equal names share one interned
        // string. Text from elsewhere would have to be interned first.
        bool names = target->item_is_tag ? items_def_has_tag(item, target->item)
                                         : target->item == def->id || target->item == def->template_name;
        if (!names)
            continue;
        // The first target that names the item decides. If the conditions fail there, later
        // targets are not tried, since the conditions belong to the action and not to the target.
        if (!act_actions_conditions_pass(action, actions_item_source_block(item), ctx))
            return false;
        // A target without a count uses up one item, so 0 is reported as 1.
        if (out_count)
            *out_count = target->count ? target->count : 1;
        return true;
    }
    return false;
}

bool actions_mixing_match(uint16_t first, uint8_t first_phase, uint16_t second, uint8_t second_phase,
                          const action_ctx_t *ctx, action_mix_match_t *out)
{
    if (!first || !second || first == second || !ctx || !out || !actions_type_present(ACTION_TYPE_MIXING))
        return false;
    if (!act_actions_index_lock())
        return false;
    const action_mix_pair_t *best = NULL;
    bool best_swapped = false;
    // The phase differs for each side of the pair, so it is set on a copy and the caller's context
    // stays as it was.
    action_ctx_t local = *ctx;
    local.phase_known = 1;
    for (uint32_t p = 0; p < g_act_index.mix_count; p++) {
        const action_mix_pair_t *pair = &g_act_index.mix_pairs[p];
        bool direct = pair->first == first && pair->second == second;
        bool swapped = pair->first == second && pair->second == first;
        if (!direct && !swapped)
            continue;
        // The pairs are not sorted by priority, so all are scanned and the best is remembered. One
        // that could not win is skipped before its conditions are tested. On equal priority the
        // lower registry index wins.
        if (best && !(pair->action->priority > best->action->priority ||
                      (pair->action->priority == best->action->priority && pair->index < best->index)))
            continue;
        // The pair's own first and second blocks, each with its phase.
        local.phase = direct ? first_phase : second_phase;
        if (!act_actions_conditions_pass(pair->action, pair->first, &local))
            continue;
        local.phase = direct ? second_phase : first_phase;
        if (!act_actions_conditions_pass(pair->action, pair->second, &local))
            continue;
        best = pair;
        // The blocks are known to differ, so a pair fits in only one direction. Remembering which
        // one lets the counts be handed back in the caller's order.
        best_swapped = swapped && !direct;
    }
    if (best) {
        out->action = best->action;
        // For a pair 3 and 7 with counts 2 and 1, a call with first 7 and second 3 is swapped. It
        // gets first_count 1 for block 7 and second_count 2 for block 3.
        out->first_count = best_swapped ? best->second_count : best->first_count;
        out->second_count = best_swapped ? best->first_count : best->second_count;
    }
    // Released only after the counts are copied out, since best points into mix_pairs, which the
    // next rebuild frees. The return below compares the pointer without following it.
    act_actions_index_unlock();
    return best != NULL;
}
