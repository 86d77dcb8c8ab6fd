// Status lists: short sorted value lists of statuses on cells and stacks, and
// the rules by which they combine, compare, travel with matter and light a
// cell. Every operation is a linear pass over at most six entries.
#include "content/status_list.h"

#include "content/blocks.h"

// Keeps entries in ascending id order, so two lists can be compared by walking them side by side.
// The functions take their length from _count, which reads NULL as empty and caps a stored count
// at the array size, so loops stay inside the entries. New entries go in through status_list_set,
// which merge and carry also use, and that keeps the order and the one-entry-per-status rule. How
// a status merges, travels or lights comes from its definition, looked up by id on each call.
static uint8_t _count(const status_list_t *list) {
    if (!list) return 0;
    return list->count > STATUS_LIST_MAX ? STATUS_LIST_MAX : list->count;
}

const status_entry_t *status_list_find_const(const status_list_t *list, uint16_t status) {
    if (!list || status == 0) return NULL;
    uint8_t count = _count(list);
    for (uint8_t i = 0; i < count; i++) {
        if (list->entries[i].status == status) return &list->entries[i];
    }
    return NULL;
}

// Casting const away is sound because the caller handed in a mutable list.
status_entry_t *status_list_find(status_list_t *list, uint16_t status) {
    return (status_entry_t *)status_list_find_const(list, status);
}

// Finds the first place whose id is not smaller. Inserting 7 into 2, 5, 9 stops at index 2, moves
// the 9 to index 3 and raises the count to 4.
bool status_list_set(status_list_t *list, status_entry_t entry) {
    if (!list || entry.status == 0) return false;
    uint8_t count = _count(list);
    uint8_t at = 0;
    while (at < count && list->entries[at].status < entry.status) at++;
    if (at < count && list->entries[at].status == entry.status) {
        list->entries[at] = entry;
        return true;
    }
    // Checked after the overwrite case, so a full list still takes a new value for a status it
    // holds.
    if (count >= STATUS_LIST_MAX) return false;
    // Moves from the end backwards, so no entry is overwritten before it has been copied.
    for (uint8_t i = count; i > at; i--) list->entries[i] = list->entries[i - 1];
    list->entries[at] = entry;
    list->count = (uint8_t)(count + 1);
    return true;
}

bool status_list_remove(status_list_t *list, uint16_t status) {
    if (!list || status == 0) return false;
    uint8_t count = _count(list);
    for (uint8_t i = 0; i < count; i++) {
        if (list->entries[i].status != status) continue;
        for (uint8_t j = i; j + 1 < count; j++) list->entries[j] = list->entries[j + 1];
        list->count = (uint8_t)(count - 1);
        // Zeroes the place left over at the end, so no stale id stays behind the count.
        list->entries[list->count] = status_entry_t{};
        return true;
    }
    return false;
}

// The merge rule of a registered status with a definition; key for the rest.
static uint8_t _merge_rule(uint16_t status) {
    if (status == 0 || (status & STATUS_ID_TEMPORARY)) return STATUS_MERGE_KEY;
    const status_def_t *def = status_def_by_id(status);
    return def ? def->merge : (uint8_t)STATUS_MERGE_KEY;
}

bool status_list_stackable(const status_list_t *a, const status_list_t *b) {
    uint8_t count = _count(a);
    if (count != _count(b)) return false;
    for (uint8_t i = 0; i < count; i++) {
        const status_entry_t &x = a->entries[i];
        const status_entry_t &y = b->entries[i];
        if (x.status != y.status || x.block != y.block) return false;
        // Under the key rule the values must match, and a NaN matches nothing. Under the other
        // rules differing values may stack, since status_list_merge can combine them.
        if (_merge_rule(x.status) == STATUS_MERGE_KEY && !(x.value == y.value)) return false;
    }
    return true;
}

// Both lists may differ in their statuses. One held only by dst keeps its value, and the block of
// an entry already in dst never changes.
void status_list_merge(status_list_t *dst, uint32_t dst_weight, const status_list_t *src, uint32_t src_weight) {
    if (!dst || !src) return;
    uint8_t count = _count(src);
    for (uint8_t i = 0; i < count; i++) {
        const status_entry_t &incoming = src->entries[i];
        if (incoming.status == 0) continue;
        status_entry_t *held = status_list_find(dst, incoming.status);
        if (!held) {
            // A status new to dst enters with its full value, not scaled by the weights.
            status_list_set(dst, incoming); // a full list drops it
            continue;
        }
        switch (_merge_rule(incoming.status)) {
        case STATUS_MERGE_MEAN: {
            // Summed in 64 bits so two large counts cannot wrap. Three items at 10 joined by one
            // at 30 give (30 + 30) / 4 = 15. With both weights 0 the held value stays, which
            // avoids a division by zero.
            uint64_t total = (uint64_t)dst_weight + src_weight;
            if (total > 0)
                held->value = (float)(((double)held->value * dst_weight + (double)incoming.value * src_weight) /
                                      (double)total);
            break;
        }
        case STATUS_MERGE_MAX:
            if (incoming.value > held->value) held->value = incoming.value;
            break;
        case STATUS_MERGE_MIN:
            if (incoming.value < held->value) held->value = incoming.value;
            break;
        // The key rule keeps the held value and ignores the incoming one.
        default:
            break;
        }
    }
}

static bool _entry_equal(const status_entry_t &x, const status_entry_t &y) {
    return x.status == y.status && x.block == y.block && x.value == y.value;
}

bool status_list_equal(const status_list_t *a, const status_list_t *b) {
    uint8_t count = _count(a);
    if (count != _count(b)) return false;
    for (uint8_t i = 0; i < count; i++) {
        if (!_entry_equal(a->entries[i], b->entries[i])) return false;
    }
    return true;
}

// Temporary ids and ids without a definition are not ignored, so a change in them counts as a
// visible difference.
static bool _remesh_ignored(uint16_t status) {
    if (status == 0 || (status & STATUS_ID_TEMPORARY)) return false;
    const status_def_t *def = status_def_by_id(status);
    return def && def->no_remesh;
}

// The next entry at or after *at that a remesh cares about, or NULL.
static const status_entry_t *_next_meshed(const status_list_t *list, uint8_t *at) {
    uint8_t count = _count(list);
    while (*at < count) {
        const status_entry_t *entry = &list->entries[(*at)++];
        if (!_remesh_ignored(entry->status)) return entry;
    }
    return NULL;
}

bool status_list_mesh_equal(const status_list_t *a, const status_list_t *b) {
    uint8_t at_a = 0, at_b = 0;
    for (;;) {
        const status_entry_t *x = _next_meshed(a, &at_a);
        const status_entry_t *y = _next_meshed(b, &at_b);
        // Equal only if both lists ran out together. If status 2 is ignored by meshing, the list
        // 2, 5 equals the list 5.
        if (!x || !y) return x == y;
        if (!_entry_equal(*x, *y)) return false;
    }
}

// list and out must be different objects, because out is emptied before list is read.
void status_list_carry(const status_list_t *list, uint16_t block, status_list_t *out) {
    if (!out) return;
    *out = status_list_t{};
    uint8_t count = _count(list);
    for (uint8_t i = 0; i < count; i++) {
        const status_entry_t &entry = list->entries[i];
        if (entry.status == 0) continue;
        const status_def_t *def = status_def_by_id(entry.status);
        if (!def) continue; // unknown temporary id or free index
        // Temporary ids share a placeholder definition and travel without further checks.
        // Registered statuses need the matter carry rule and must also accept the block.
        if (!def->placeholder) {
            if (def->carry != STATUS_CARRY_MATTER) continue;
            if (!status_allows_matter(def, &entry, block)) continue;
        }
        status_list_set(out, entry);
    }
}

bool status_list_props_apply(const status_list_t *list, block_props_t *props) {
    if (!props) return false;
    bool changed = false;
    uint8_t count = _count(list);
    for (uint8_t i = 0; i < count; i++) {
        const status_entry_t &entry = list->entries[i];
        if (entry.status == 0 || (entry.status & STATUS_ID_TEMPORARY)) continue;
        // Read once: a reload may clear the slot between two reads.
        const status_def_t *def = status_def_by_id(entry.status);
        if (!def) continue;
        uint8_t modifiers = def->modifier_count > STATUS_MODIFIER_MAX ? STATUS_MODIFIER_MAX : def->modifier_count;
        for (uint8_t m = 0; m < modifiers; m++) {
            const status_modifier_t &modifier = def->modifiers[m];
            if (modifier.kind == STATUS_MODIFIER_LUMINOSITY_INTENSITY) {
                float x = modifier.value_scale > 0.0f ? entry.value / modifier.value_scale : 0.0f;
                // Written as a negation so that NaN becomes 0 too. A value of 51 with a scale of
                // 255 gives 0.2, which is used only if it is brighter than what props already
                // holds.
                if (!(x > 0.0f)) x = 0.0f;
                if (x > 1.0f) x = 1.0f;
                if (x > props->luminosity_intensity) {
                    props->luminosity_intensity = x;
                    changed = true;
                }
            } else if (modifier.kind == STATUS_MODIFIER_LUMINOSITY_COLOR) {
                // Colour 0 means none. If several statuses set a colour, the one with the highest
                // id wins, since entries are visited in id order.
                uint16_t color = modifier.color;
                if (modifier.from_ref && entry.block != 0) {
                    const block_def_t *ref = blocks_def_by_id(entry.block);
                    if (ref) color = ref->props.luminosity_color;
                }
                if (color != 0 && color != props->luminosity_color) {
                    props->luminosity_color = color;
                    changed = true;
                }
            }
        }
    }
    return changed;
}
