// The pile store's index: the piles of each cell as a chain through their
// list indices, and each pile's index by its id, so that edits and passes
// touch only the piles of the cells involved. The store keeps it in step
// on every add, move and removal.
#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/logger.h"
#include "server/world/ws_items.h"

#define _NONE UINT32_MAX

namespace {

struct _cell_key_t {
    int32_t x, y, z;
    bool operator==(const _cell_key_t &o) const { return x == o.x && y == o.y && z == o.z; }
};

struct _cell_hash_t {
    size_t operator()(const _cell_key_t &k) const
    {
        uint64_t h = (uint64_t)(uint32_t)k.x * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t)(uint32_t)k.y * 0xC2B2AE3D27D4EB4Full + (h >> 29);
        h ^= (uint64_t)(uint32_t)k.z * 0x165667B19E3779F9ull + (h >> 32);
        return (size_t)(h ^ (h >> 31));
    }
};

} // namespace

struct ws_items_index_t {
    // The cell's first pile; the rest follow through next.
    std::unordered_map<_cell_key_t, uint32_t, _cell_hash_t> cells;
    std::unordered_map<uint32_t, uint32_t> ids;
    std::vector<uint32_t> next;
};

static ws_items_index_t *_index(ws_items_dim_t *it)
{
    if (!it->index)
        it->index = new (std::nothrow) ws_items_index_t();
    return it->index;
}

static void _link(ws_items_index_t *x, const ws_item_t *p, uint32_t i)
{
    if (x->next.size() <= i)
        x->next.resize((size_t)i + 1, _NONE);
    auto slot = x->cells.emplace(_cell_key_t{p->x, p->y, p->z}, i);
    x->next[i] = slot.second ? _NONE : slot.first->second;
    slot.first->second = i;
}

// Takes index i out of the chain of the cell; false when it is not there.
static bool _unlink(ws_items_index_t *x, int32_t cx, int32_t cy, int32_t cz, uint32_t i)
{
    auto found = x->cells.find(_cell_key_t{cx, cy, cz});
    if (found == x->cells.end())
        return false;
    if (found->second == i) {
        if (x->next[i] == _NONE)
            x->cells.erase(found);
        else
            found->second = x->next[i];
        x->next[i] = _NONE;
        return true;
    }
    for (uint32_t at = found->second; at != _NONE; at = x->next[at])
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
    auto found = x->cells.find(_cell_key_t{p->x, p->y, p->z});
    if (found == x->cells.end())
        return;
    if (found->second == from) {
        found->second = to;
    } else {
        for (uint32_t at = found->second; at != _NONE; at = x->next[at])
            if (x->next[at] == from) {
                x->next[at] = to;
                break;
            }
    }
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
    x->ids[p->id] = (uint32_t)index;
    return true;
}

void ws_items_index_remove(ws_items_dim_t *it, uint64_t index)
{
    ws_items_index_t *x = it->index;
    if (!x || index >= it->count)
        return;
    const ws_item_t *p = &it->piles[index];
    _unlink(x, p->x, p->y, p->z, (uint32_t)index);
    x->ids.erase(p->id);
    const uint64_t last = it->count - 1;
    if (last == index)
        return;
    // The last pile is about to take this index.
    const ws_item_t *moving = &it->piles[last];
    _relink(x, moving, (uint32_t)last, (uint32_t)index);
    x->ids[moving->id] = (uint32_t)index;
}

void ws_item_cell_move(ws_dimension_t *dim, ws_item_t *pile, int32_t x, int32_t y, int32_t z)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || !pile || (pile->x == x && pile->y == y && pile->z == z))
        return;
    const uint32_t i = (uint32_t)(pile - it->piles);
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
    x->cells.clear();
    x->ids.clear();
    x->next.assign(it->count, _NONE);
    x->cells.reserve(it->count);
    x->ids.reserve(it->count);
    for (uint64_t i = 0; i < it->count && i < _NONE; i++) {
        _link(x, &it->piles[i], (uint32_t)i);
        x->ids[it->piles[i].id] = (uint32_t)i;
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
    out->count = 0;
    out->spill.clear();
    const ws_items_dim_t *it = dim ? dim->items : nullptr;
    const ws_items_index_t *index = it ? it->index : nullptr;
    if (!index)
        return 0;
    auto found = index->cells.find(_cell_key_t{x, y, z});
    if (found == index->cells.end())
        return 0;
    uint32_t n = 0;
    for (uint32_t at = found->second; at != _NONE; at = index->next[at]) {
        if (n < WS_CELL_PILES_INLINE)
            out->inline_index[n] = at;
        else {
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
    out->index = list;
    return n;
}

uint32_t ws_cell_pile_count(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    const ws_items_dim_t *it = dim ? dim->items : nullptr;
    const ws_items_index_t *index = it ? it->index : nullptr;
    if (!index)
        return 0;
    auto found = index->cells.find(_cell_key_t{x, y, z});
    uint32_t n = 0;
    for (uint32_t at = found == index->cells.end() ? _NONE : found->second; at != _NONE; at = index->next[at])
        n++;
    return n;
}

ws_item_t *ws_item_find(ws_dimension_t *dim, uint32_t id)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || id == 0 || !it->index)
        return nullptr;
    auto found = it->index->ids.find(id);
    return found == it->index->ids.end() || found->second >= it->count ? nullptr : &it->piles[found->second];
}

bool ws_items_index_check(const ws_items_dim_t *it)
{
    const ws_items_index_t *x = it ? it->index : nullptr;
    if (!x)
        return it && it->count == 0;
    if (x->ids.size() != it->count)
        return false;
    uint64_t chained = 0;
    for (const auto &cell : x->cells) {
        for (uint32_t at = cell.second, steps = 0; at != _NONE; at = x->next[at], steps++) {
            if (at >= it->count || steps > it->count)
                return false;
            const ws_item_t *p = &it->piles[at];
            if (p->x != cell.first.x || p->y != cell.first.y || p->z != cell.first.z)
                return false;
            chained++;
        }
    }
    if (chained != it->count)
        return false;
    for (uint64_t i = 0; i < it->count; i++) {
        auto found = x->ids.find(it->piles[i].id);
        if (found == x->ids.end() || found->second != i)
            return false;
    }
    return true;
}
