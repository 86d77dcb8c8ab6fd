// The pile store's index: the piles of each cell as a chain through their
// list indices, and each pile's index by its id, so that edits and passes
// touch only the piles of the cells involved. The store keeps it in step
// on every add, move and removal.
#include <algorithm>
#include <new>
#include <vector>

#include "engine/logger.h"
#include "server/world/ws_items.h"

// Answers which piles lie in a cell, and where the pile with a given id sits, without walking the
// pile list. One hash table maps a cell to the list index of one of its piles, and next leads from
// there to the others; a second table maps ids to list indices. Both hold bare indices into the
// pile array, so when a removal moves the last pile into the gap, that index must be renamed here
// too. An addition is reported once the pile is written, a removal before the array changes. The
// value here ends a chain and marks an empty cell slot.
#define _NONE UINT32_MAX

namespace {

// Open addressing with linear probing; a removal shifts the run back, so
// there are no tombstones. Kept at most half full, so a lookup touches one
// or two cache lines whatever the pile count.
struct _cell_slot_t {
    int32_t x, y, z;
    uint32_t head; // _NONE: empty
};

struct _id_slot_t {
    uint32_t id; // 0: empty (ids start at 1)
    uint32_t index;
};

// The casts to uint32_t keep a negative coordinate from sign-extending over the upper half.
// Folding the shifted hash into the next step makes the order of the coordinates count, and the
// last shift brings high bits down to where mask() can see them.
uint64_t _cell_hash(int32_t x, int32_t y, int32_t z)
{
    uint64_t h = (uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t)(uint32_t)y * 0xC2B2AE3D27D4EB4Full + (h >> 29);
    h ^= (uint64_t)(uint32_t)z * 0x165667B19E3779F9ull + (h >> 32);
    return h ^ (h >> 31);
}

uint64_t _id_hash(uint32_t id)
{
    const uint64_t h = (uint64_t)id * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

struct _cells_t {
    std::vector<_cell_slot_t> slots;
    uint64_t used = 0;

    // Works for power-of-two sizes, which grow() and clear() keep by starting at 64 and doubling.
    // With no slots it would be all ones, so find() and erase() test for that first.
    uint64_t mask() const { return slots.size() - 1; }
    // The slot holding the cell, or the empty slot where it would go.
    uint64_t probe(int32_t x, int32_t y, int32_t z) const
    {
        // The walk ends because at least half the slots are empty.
        uint64_t i = _cell_hash(x, y, z) & mask();
        while (slots[i].head != _NONE && (slots[i].x != x || slots[i].y != y || slots[i].z != z))
            i = (i + 1) & mask();
        return i;
    }
    // The pointer leads into the table and holds until the next put(), erase() or clear().
    uint32_t *find(int32_t x, int32_t y, int32_t z)
    {
        if (slots.empty())
            return nullptr;
        _cell_slot_t &s = slots[probe(x, y, z)];
        return s.head == _NONE ? nullptr : &s.head;
    }
    const uint32_t *find(int32_t x, int32_t y, int32_t z) const { return const_cast<_cells_t *>(this)->find(x, y, z); }
    void grow()
    {
        std::vector<_cell_slot_t> old;
        old.swap(slots);
        // The mask changes with the size, so the entries are probed in again rather than copied
        // across; used stays as it was.
        slots.assign(old.empty() ? 64 : old.size() * 2, _cell_slot_t{0, 0, 0, _NONE});
        for (const _cell_slot_t &s : old)
            if (s.head != _NONE)
                slots[probe(s.x, s.y, s.z)] = s;
    }
    // The head of the cell, made _NONE when the cell is new.
    uint32_t *put(int32_t x, int32_t y, int32_t z, bool *fresh)
    {
        // With 64 slots the 32nd cell still fits (64 is not above 64), while the 33rd asks for 66
        // and doubles the table.
        if ((used + 1) * 2 > slots.size())
            grow();
        _cell_slot_t &s = slots[probe(x, y, z)];
        *fresh = s.head == _NONE;
        if (*fresh) {
            // The slot is already counted but still reads as empty, so the caller must store an
            // index through the returned pointer before it uses the table again.
            s = _cell_slot_t{x, y, z, _NONE};
            used++;
        }
        return &s.head;
    }
    void erase(int32_t x, int32_t y, int32_t z)
    {
        if (slots.empty())
            return;
        uint64_t hole = probe(x, y, z);
        if (slots[hole].head == _NONE)
            return;
        slots[hole].head = _NONE;
        used--;
        // A lookup stops at the first empty slot, so entries after the hole that had probed past
        // it must move back or they could no longer be found.
        for (uint64_t i = (hole + 1) & mask(); slots[i].head != _NONE; i = (i + 1) & mask()) {
            // With the hole at 10, an entry at 12 whose home is 9 moves (3 >= 2), and one whose
            // home is 11 stays (1 < 2). The mask keeps the distances right when the run wraps
            // round the end of the table.
            const uint64_t home = _cell_hash(slots[i].x, slots[i].y, slots[i].z) & mask();
            // Moves back only an entry whose home is not between the hole and it.
            if (((i - home) & mask()) >= ((i - hole) & mask())) {
                slots[hole] = slots[i];
                slots[i].head = _NONE;
                hole = i;
            }
        }
    }
    void clear(uint64_t expect)
    {
        uint64_t size = 64;
        // Sized so that the expected entries fill at most half: 100 entries give 256 slots, 32
        // give 64.
        while (size < expect * 2)
            size *= 2;
        slots.assign(size, _cell_slot_t{0, 0, 0, _NONE});
        used = 0;
    }
};

struct _ids_t {
    std::vector<_id_slot_t> slots;
    uint64_t used = 0;

    uint64_t mask() const { return slots.size() - 1; }
    uint64_t probe(uint32_t id) const
    {
        uint64_t i = _id_hash(id) & mask();
        while (slots[i].id != 0 && slots[i].id != id)
            i = (i + 1) & mask();
        return i;
    }
    const uint32_t *find(uint32_t id) const
    {
        if (slots.empty() || id == 0)
            return nullptr;
        const _id_slot_t &s = slots[probe(id)];
        return s.id == 0 ? nullptr : &s.index;
    }
    void grow()
    {
        std::vector<_id_slot_t> old;
        old.swap(slots);
        slots.assign(old.empty() ? 64 : old.size() * 2, _id_slot_t{0, 0});
        for (const _id_slot_t &s : old)
            if (s.id != 0)
                slots[probe(s.id)] = s;
    }
    // Adds the id or overwrites the index it had, which is how a pile that changes place in the
    // list is renamed. Id 0 is ignored because it marks an empty slot.
    void set(uint32_t id, uint32_t index)
    {
        if (id == 0)
            return;
        if ((used + 1) * 2 > slots.size())
            grow();
        _id_slot_t &s = slots[probe(id)];
        if (s.id == 0)
            used++;
        s = _id_slot_t{id, index};
    }
    void erase(uint32_t id)
    {
        if (slots.empty() || id == 0)
            return;
        uint64_t hole = probe(id);
        if (slots[hole].id == 0)
            return;
        slots[hole].id = 0;
        used--;
        // The same closing of the gap as in the cell table.
        for (uint64_t i = (hole + 1) & mask(); slots[i].id != 0; i = (i + 1) & mask()) {
            const uint64_t home = _id_hash(slots[i].id) & mask();
            if (((i - home) & mask()) >= ((i - hole) & mask())) {
                slots[hole] = slots[i];
                slots[i].id = 0;
                hole = i;
            }
        }
    }
    void clear(uint64_t expect)
    {
        uint64_t size = 64;
        while (size < expect * 2)
            size *= 2;
        slots.assign(size, _id_slot_t{0, 0});
        used = 0;
    }
};

} // namespace

struct ws_items_index_t {
    // The cell's first pile; the rest follow through next.
    _cells_t cells;
    _ids_t ids;
    // Runs parallel to the pile list: next[i] is the list index of the pile after pile i in its
    // cell, or _NONE.
    std::vector<uint32_t> next;
};

// Made on first use. A failed allocation leaves the pointer null, so a later call tries again.
static ws_items_index_t *_index(ws_items_dim_t *it)
{
    if (!it->index)
        it->index = new (std::nothrow) ws_items_index_t();
    return it->index;
}

// Puts the pile at the front of its cell's chain, which takes no walk but leaves the chain out of
// list order; ws_cell_piles sorts for that reason.
static void _link(ws_items_index_t *x, const ws_item_t *p, uint32_t i)
{
    if (x->next.size() <= i)
        x->next.resize((size_t)i + 1, _NONE);
    bool fresh = false;
    uint32_t *head = x->cells.put(p->x, p->y, p->z, &fresh);
    x->next[i] = fresh ? _NONE : *head;
    *head = i;
}

// Takes index i out of the chain of the cell; false when it is not there.
static bool _unlink(ws_items_index_t *x, int32_t cx, int32_t cy, int32_t cz, uint32_t i)
{
    uint32_t *head = x->cells.find(cx, cy, cz);
    if (!head)
        return false;
    if (*head == i) {
        // A cell that loses its last pile gives up its slot, since a slot with no head would read
        // as empty while still being counted.
        if (x->next[i] == _NONE)
            x->cells.erase(cx, cy, cz);
        else
            *head = x->next[i];
        x->next[i] = _NONE;
        return true;
    }
    // The chain is singly linked, so the predecessor has to be searched for; the cost is bounded
    // by the piles in this one cell.
    for (uint32_t at = *head; at != _NONE; at = x->next[at])
        if (x->next[at] == i) {
            x->next[at] = x->next[i];
            x->next[i] = _NONE;
            return true;
        }
    return false;
}

// Points whatever pointed at index from at index to instead.
static void _relink(ws_items_index_t *x, const ws_item_t *p, uint32_t from, uint32_t to)
{
    // The pile's coordinates choose the chain, so they must still be those it was linked under.
    uint32_t *head = x->cells.find(p->x, p->y, p->z);
    if (!head)
        return;
    if (*head == from) {
        *head = to;
    } else {
        for (uint32_t at = *head; at != _NONE; at = x->next[at])
            if (x->next[at] == from) {
                x->next[at] = to;
                break;
            }
    }
    // Index to must already be out of its own chain, as its link is overwritten here.
    x->next[to] = x->next[from];
    x->next[from] = _NONE;
}

bool ws_items_index_add(ws_items_dim_t *it, uint64_t index)
{
    ws_items_index_t *x = _index(it);
    if (!x || index >= _NONE)
        return false;
    const ws_item_t *p = &it->piles[index];
    _link(x, p, (uint32_t)index);
    x->ids.set(p->id, (uint32_t)index);
    return true;
}

// Call this while the leaving pile is still in the array and still counted: its cell and id are
// read from there, and count - 1 names the pile that will fill the gap.
void ws_items_index_remove(ws_items_dim_t *it, uint64_t index)
{
    ws_items_index_t *x = it->index;
    if (!x || index >= it->count)
        return;
    const ws_item_t *p = &it->piles[index];
    _unlink(x, p->x, p->y, p->z, (uint32_t)index);
    x->ids.erase(p->id);
    // Removing index 1 of 5 renames pile 4 to 1 in its chain and in the id table; removing index 4
    // renames nothing.
    const uint64_t last = it->count - 1;
    if (last == index)
        return;
    // The last pile is about to take this index.
    const ws_item_t *moving = &it->piles[last];
    _relink(x, moving, (uint32_t)last, (uint32_t)index);
    x->ids.set(moving->id, (uint32_t)index);
}

void ws_item_cell_move(ws_dimension_t *dim, ws_item_t *pile, int32_t x, int32_t y, int32_t z)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || !pile || (pile->x == x && pile->y == y && pile->z == z))
        return;
    // The pile must point into the list itself, not at a copy, as its index comes from the pointer
    // difference.
    const uint32_t i = (uint32_t)(pile - it->piles);
    // Unlinking needs the old cell and linking the new one, so the coordinates change between the
    // two. The pile stays at its place in the array, and pointers to it stay good.
    if (it->index && _unlink(it->index, pile->x, pile->y, pile->z, i)) {
        pile->x = x, pile->y = y, pile->z = z;
        _link(it->index, pile, i);
    } else {
        pile->x = x, pile->y = y, pile->z = z;
    }
}

bool ws_items_index_rebuild(ws_items_dim_t *it)
{
    ws_items_index_t *x = _index(it);
    if (!x) {
        logger_log(LOG_WARN, WS_TAG, "No memory for the pile index");
        return false;
    }
    x->cells.clear(it->count);
    x->ids.clear(it->count);
    // Cleared links matter because _link sets just the one entry it adds.
    x->next.assign(it->count, _NONE);
    for (uint64_t i = 0; i < it->count && i < _NONE; i++) {
        _link(x, &it->piles[i], (uint32_t)i);
        x->ids.set(it->piles[i].id, (uint32_t)i);
    }
    return true;
}

void ws_items_index_free(ws_items_dim_t *it)
{
    delete it->index;
    it->index = nullptr;
}

uint32_t ws_cell_piles(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_cell_piles_t *out)
{
    // When nothing is found, count is 0 and index is left unset, so loop by count and do not read
    // index first.
    out->count = 0;
    out->spill.clear();
    const ws_items_dim_t *it = dim ? dim->items : nullptr;
    const ws_items_index_t *index = it ? it->index : nullptr;
    if (!index)
        return 0;
    const uint32_t *head = index->cells.find(x, y, z);
    if (!head)
        return 0;
    uint32_t n = 0;
    for (uint32_t at = *head; at != _NONE; at = index->next[at]) {
        if (n < WS_CELL_PILES_INLINE)
            out->inline_index[n] = at;
        else {
            // The 17th pile copies the 16 inline ones over, so that the whole list lies in one
            // piece.
            if (n == WS_CELL_PILES_INLINE)
                out->spill.assign(out->inline_index, out->inline_index + n);
            out->spill.push_back(at);
        }
        n++;
    }
    out->count = n;
    uint32_t *list = n > WS_CELL_PILES_INLINE ? out->spill.data() : out->inline_index;
    // List order, as a walk of the whole list would meet them.
    std::sort(list, list + n);
    // Points into out itself when the list is inline, so a copy of the record would still refer to
    // the original.
    out->index = list;
    return n;
}

uint32_t ws_cell_pile_count(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    const ws_items_dim_t *it = dim ? dim->items : nullptr;
    const ws_items_index_t *index = it ? it->index : nullptr;
    if (!index)
        return 0;
    const uint32_t *head = index->cells.find(x, y, z);
    uint32_t n = 0;
    for (uint32_t at = head ? *head : _NONE; at != _NONE; at = index->next[at])
        n++;
    return n;
}

ws_item_t *ws_item_find(ws_dimension_t *dim, uint32_t id)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || id == 0 || !it->index)
        return nullptr;
    const uint32_t *found = it->index->ids.find(id);
    // The pointer holds until the list is changed: a removal can put another pile at that address.
    return !found || *found >= it->count ? nullptr : &it->piles[*found];
}

// Without an index this holds only for an empty list.
bool ws_items_index_check(const ws_items_dim_t *it)
{
    const ws_items_index_t *x = it ? it->index : nullptr;
    if (!x)
        return it && it->count == 0;
    // A duplicate id or an id of 0 shows up here, as neither adds an entry to the table.
    if (x->ids.used != it->count)
        return false;
    uint64_t chained = 0, cells = 0;
    for (const _cell_slot_t &cell : x->cells.slots) {
        if (cell.head == _NONE)
            continue;
        cells++;
        // Probing for the cell must end at this very slot; a second entry for the cell, or one cut
        // off by a gap, fails here.
        if (x->cells.find(cell.x, cell.y, cell.z) != &cell.head)
            return false;
        for (uint32_t at = cell.head, steps = 0; at != _NONE; at = x->next[at], steps++) {
            // The step limit ends the walk if a chain loops back on itself.
            if (at >= it->count || steps > it->count)
                return false;
            const ws_item_t *p = &it->piles[at];
            if (p->x != cell.x || p->y != cell.y || p->z != cell.z)
                return false;
            chained++;
        }
    }
    if (chained != it->count || cells != x->cells.used)
        return false;
    for (uint64_t i = 0; i < it->count; i++) {
        const uint32_t *found = x->ids.find(it->piles[i].id);
        if (!found || *found != i)
            return false;
    }
    return true;
}
