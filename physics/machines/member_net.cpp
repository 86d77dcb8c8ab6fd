// Member network: per-chunk member arrays, lazy component and network rebuild,
// and the save section shared by the electric, kinetic and pipe kinds.
#include "physics/machines/member_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/logger.h"
#include "engine/platform.h"

// Stores the members of one kind in 64-cell chunks and groups linked members into networks,
// leaving the meaning of links and sums to the callbacks in ops. Edits change the member arrays at
// once but only raise flags for the grouping. member_net_solve then rebuilds the components of
// flagged chunks, finds the links that cross chunk faces and joins the components into networks. A
// member's ratio to its network is its ratio within the component times the component's ratio
// within the network. After an edit, members of a relinked chunk have no network until the next
// solve.
#define MEMBER_NET_TAG "MemberNet"

namespace {

// A member is addressed by its index in the chunk's array, which payloads, border and the search
// share, so an insert or erase shifts the index of all later members.
struct _member_t {
    // Local position packed as x in bits 0-5, z in bits 6-11 and y in bits 12-17, so members sort
    // by y, then z, then x.
    uint32_t cell;
    uint16_t block;
    uint8_t orientation;
    int32_t component; // -1 until a rebuild assigns it
    float ratio;       // to the component's root member
};

// The members linked to each other inside a single chunk. Its number over the whole store is the
// chunk's first_component plus its index here.
struct _component_t {
    // Set when two link paths inside the chunk give one member different ratios; the network it
    // joins takes the jam over.
    uint8_t jammed;
    int32_t members;
    // Index into the store's networks; a value at or above network_count means no network.
    uint32_t network;
    float ratio; // of the component's root to the network's root
};

struct _chunk_key_t {
    int32_t cx, cy, cz;
    bool operator==(const _chunk_key_t &o) const { return cx == o.cx && cy == o.cy && cz == o.cz; }
};

struct _chunk_key_hash_t {
    size_t operator()(const _chunk_key_t &k) const
    {
        // Going through uint32_t stops a negative coordinate from sign-extending: -1 enters as
        // 0xFFFFFFFF, not as 64 set bits.
        uint64_t h = (uint64_t)(uint32_t)k.cx * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t)(uint32_t)k.cy * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= (uint64_t)(uint32_t)k.cz * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return (size_t)(h ^ (h >> 31));
    }
};

// A link from one component to another across a chunk face, with both ends as store-wide component
// numbers. Multiplying the ratio of from by this ratio gives the ratio of to.
struct _edge_t {
    uint32_t from;
    uint32_t to;
    float ratio;
};

} // namespace

struct member_chunk_t {
    int32_t cx, cy, cz;
    std::vector<_member_t> members; // sorted by cell
    // Runs parallel to members: member i starts at i times the payload size, so both arrays must
    // grow and shrink at the same index.
    std::vector<uint8_t> payloads;  // member payload size bytes per member
    std::vector<_component_t> components;
    std::vector<uint8_t> component_payloads;
    std::vector<uint32_t> border; // members on a chunk face, from the last rebuild
    // Set when members were added, removed, replaced or turned. The old components no longer match
    // the links, so lookups give no network until a rebuild clears it.
    uint8_t relink;
    // Set when only payload values changed. The next solve sums the chunk again, but lookups go on
    // answering from the last solve until then.
    uint8_t touched;
    // Store-wide number of components[0], given out anew at each solve.
    uint32_t first_component;
};

struct member_net_t {
    member_net_ops_t ops;
    std::unordered_map<_chunk_key_t, member_chunk_t *, _chunk_key_hash_t> table;
    std::vector<member_chunk_t *> order; // creation order; every walk follows it
    std::vector<member_network_t> networks;
    std::vector<uint8_t> network_payloads;
    uint32_t network_count = 0;
    // Set while before_build runs, which lets lookups reach the previous networks even from
    // relinked chunks.
    uint8_t building = 0;
    uint8_t rebuild = 0;
    uint8_t save_dirty = 0;
    member_chunk_t *last = nullptr; // lookup cache
    uint64_t layout = 0;            // bumped whenever payloads may move
};

// The shift rounds down instead of toward zero, so x = -1 falls in chunk -1 and x = -65 in chunk
// -2.
static inline int32_t _member_net_floor64(int32_t v) { return v >> 6; }

static inline bool _member_net_chunk_in_range(int64_t c)
{
    return c >= MEMBER_NET_CHUNK_MIN && c <= MEMBER_NET_CHUNK_MAX;
}

static inline bool _member_net_cell_in_range(int32_t x, int32_t y, int32_t z)
{
    return _member_net_chunk_in_range(_member_net_floor64(x)) && _member_net_chunk_in_range(_member_net_floor64(y)) &&
           _member_net_chunk_in_range(_member_net_floor64(z));
}

static inline uint32_t _member_net_cell(int32_t x, int32_t y, int32_t z)
{
    // Masking a negative coordinate gives its place in the floored chunk. For (-1, 2, 3) the parts
    // are 63, 3 << 6 = 192 and 2 << 12 = 8192, so the cell is 8447.
    return (uint32_t)(x & 63) | ((uint32_t)(z & 63) << 6) | ((uint32_t)(y & 63) << 12);
}

static member_chunk_t *_member_net_chunk_find(member_net_t *store, int32_t cx, int32_t cy, int32_t cz)
{
    // Repeated lookups in the same chunk skip the hash table. Dropping a chunk must clear this
    // pointer, or it would point to freed memory.
    member_chunk_t *last = store->last;
    if (last && last->cx == cx && last->cy == cy && last->cz == cz)
        return last;
    auto it = store->table.find(_chunk_key_t{cx, cy, cz});
    if (it == store->table.end())
        return nullptr;
    store->last = it->second;
    return it->second;
}

// Index of the member at cell, or -1. Branch-free: the probes of a lookup
// are unpredictable, and lookups by cell sit on every machine's hot path.
static int64_t _member_net_search(const member_chunk_t *chunk, uint32_t cell)
{
    size_t len = chunk->members.size();
    if (len == 0)
        return -1;
    const _member_t *data = chunk->members.data(), *base = data;
    // Halves the range while base stays at or before the wanted slot. For cells 5, 9, 12 and a
    // search for 12, base moves to 9, stays there for the second probe, and the step after the
    // loop moves it to 12, index 2.
    while (len > 1) {
        size_t half = len / 2;
        base = base[half].cell < cell ? base + half : base;
        len -= half;
    }
    // This can step one past the last member when cell is larger than all of them, so the bound is
    // tested before base is read again.
    base += base->cell < cell;
    return base < data + chunk->members.size() && base->cell == cell ? (int64_t)(base - data) : -1;
}

static inline void *_member_net_payload(member_net_t *store, member_chunk_t *chunk, size_t index)
{
    uint64_t size = store->ops.member_payload_size;
    return size ? chunk->payloads.data() + index * size : nullptr;
}

// The view copies position, block and orientation, but its payload points into the chunk's storage
// and goes stale once members are added or removed.
static void _member_net_view(member_net_t *store, member_chunk_t *chunk, size_t index, member_view_t *out)
{
    const _member_t &m = chunk->members[index];
    out->x = chunk->cx * 64 + (int32_t)(m.cell & 63);
    out->y = chunk->cy * 64 + (int32_t)(m.cell >> 12);
    out->z = chunk->cz * 64 + (int32_t)((m.cell >> 6) & 63);
    out->block = m.block;
    out->orientation = m.orientation;
    out->payload = _member_net_payload(store, chunk, index);
}

// Only the edited chunk needs relinking, because links across chunk faces are searched again at
// every solve. A null chunk is for one that was just deleted: the networks must still be rebuilt
// without it.
static inline void _member_net_mark(member_net_t *store, member_chunk_t *chunk)
{
    if (chunk)
        chunk->relink = 1;
    store->rebuild = 1;
    store->save_dirty = 1;
}

// Frees the chunk, so the caller must not use its pointer afterwards. Erasing from order keeps the
// sequence of the remaining chunks.
static void _member_net_chunk_drop(member_net_t *store, member_chunk_t *chunk)
{
    store->layout++;
    store->table.erase(_chunk_key_t{chunk->cx, chunk->cy, chunk->cz});
    auto it = std::find(store->order.begin(), store->order.end(), chunk);
    if (it != store->order.end())
        store->order.erase(it);
    if (store->last == chunk)
        store->last = nullptr;
    delete chunk;
}

// Adds a member, or replaces the one at the cell (keeping its slot and
// component index), with a copy of payload or a zeroed one. False when memory
// runs out; nothing changes then.
static bool _member_net_put(member_net_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                            uint8_t orientation, const void *payload)
{
    int32_t cx = _member_net_floor64(x), cy = _member_net_floor64(y), cz = _member_net_floor64(z);
    uint32_t cell = _member_net_cell(x, y, z);
    uint64_t size = store->ops.member_payload_size;
    member_chunk_t *chunk = _member_net_chunk_find(store, cx, cy, cz);
    bool created = false;
    // Raised before anything is touched, because an insert may move the payloads even when a later
    // step fails.
    store->layout++;
    try {
        if (!chunk) {
            chunk = new member_chunk_t();
            chunk->cx = cx;
            chunk->cy = cy;
            chunk->cz = cz;
            chunk->members.reserve(8);
            chunk->payloads.reserve(8 * size);
            created = true;
            store->order.push_back(chunk);
            try {
                store->table.emplace(_chunk_key_t{cx, cy, cz}, chunk);
            } catch (const std::bad_alloc &) {
                // Takes the chunk out of order again, so that order and table keep listing the
                // same chunks.
                store->order.pop_back();
                throw;
            }
        }
        // Inserting at the lower bound keeps the members sorted by cell, which _member_net_search
        // depends on.
        auto it = std::lower_bound(chunk->members.begin(), chunk->members.end(), cell,
                                   [](const _member_t &m, uint32_t c) { return m.cell < c; });
        size_t index = (size_t)(it - chunk->members.begin());
        if (it != chunk->members.end() && it->cell == cell) {
            it->block = block;
            it->orientation = orientation;
        } else {
            // The payload gap is opened before the member is inserted; if the second insert fails,
            // the gap is closed again so that the two arrays stay parallel.
            if (size)
                chunk->payloads.insert(chunk->payloads.begin() + (ptrdiff_t)(index * size), size, 0);
            try {
                chunk->members.insert(it, _member_t{cell, block, orientation, -1, 1.0f});
            } catch (const std::bad_alloc &) {
                if (size)
                    chunk->payloads.erase(chunk->payloads.begin() + (ptrdiff_t)(index * size),
                                          chunk->payloads.begin() + (ptrdiff_t)((index + 1) * size));
                throw;
            }
        }
        // Both arrays have their slot by now and nothing below allocates, so a replaced member's
        // payload is overwritten only once the call can no longer fail.
        if (size) {
            uint8_t *dst = chunk->payloads.data() + index * size;
            if (payload)
                memcpy(dst, payload, size);
            else
                memset(dst, 0, size);
        }
    } catch (const std::bad_alloc &) {
        logger_log(LOG_ERROR, MEMBER_NET_TAG, "Out of memory adding a member at (%d, %d, %d)", x, y, z);
        if (created && chunk) {
            if (store->table.count(_chunk_key_t{cx, cy, cz}))
                store->table.erase(_chunk_key_t{cx, cy, cz});
            if (!store->order.empty() && store->order.back() == chunk)
                store->order.pop_back();
            if (store->last == chunk)
                store->last = nullptr;
            delete chunk;
        }
        return false;
    }
    _member_net_mark(store, chunk);
    return true;
}

// Removes the member and its payload together. A chunk left empty is deleted, so chunk may be
// dangling on return.
static void _member_net_remove_at(member_net_t *store, member_chunk_t *chunk, size_t index)
{
    uint64_t size = store->ops.member_payload_size;
    store->layout++;
    chunk->members.erase(chunk->members.begin() + (ptrdiff_t)index);
    if (size)
        chunk->payloads.erase(chunk->payloads.begin() + (ptrdiff_t)(index * size),
                              chunk->payloads.begin() + (ptrdiff_t)((index + 1) * size));
    if (chunk->members.empty()) {
        // The chunk is gone after this call, which is why the mark that follows passes no chunk.
        _member_net_chunk_drop(store, chunk);
        _member_net_mark(store, nullptr);
    } else {
        _member_net_mark(store, chunk);
    }
}

member_net_t *member_net_create(const member_net_ops_t *ops)
{
    // These three callbacks are called without a null check later on; the build and sum callbacks
    // are optional and tested where they are used.
    if (!ops || !ops->is_member || !ops->offsets || !ops->link)
        return nullptr;
    // A kind with a member payload must be able to save and load it, since both are called for
    // each member of such a kind.
    if (ops->member_payload_size && (!ops->write || !ops->read))
        return nullptr;
    member_net_t *store = new (std::nothrow) member_net_t();
    if (!store) {
        logger_log(LOG_ERROR, MEMBER_NET_TAG, "Out of memory creating a member store");
        return nullptr;
    }
    // The callback table is copied, so the caller's struct may go away, but ops.user is kept as a
    // plain pointer and must outlive the store.
    store->ops = *ops;
    return store;
}

void member_net_destroy(member_net_t *store)
{
    if (!store)
        return;
    for (member_chunk_t *chunk : store->order)
        delete chunk;
    delete store;
}

// Brings the member at a cell in line with its new block: adds, turns, replaces or removes it, and
// returns true when something changed. had_member becomes true only when an existing member was
// replaced or removed, which is also when old_payload is filled; it must have room for a whole
// member payload.
bool member_net_cell_update(member_net_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word,
                            uint8_t orientation, void *old_payload, bool *had_member)
{
    if (had_member)
        *had_member = false;
    if (!store)
        return false;
    uint16_t block = (uint16_t)(block_word & 0xFFFF);
    bool kind = store->ops.is_member(store->ops.user, block);
    member_chunk_t *chunk = _member_net_chunk_find(store, _member_net_floor64(x), _member_net_floor64(y),
                                                   _member_net_floor64(z));
    int64_t index = chunk ? _member_net_search(chunk, _member_net_cell(x, y, z)) : -1;
    if (index < 0) {
        if (!kind)
            return false;
        // The range is tested only when adding, since a member that already exists passed this
        // test when it was added.
        if (!_member_net_cell_in_range(x, y, z)) {
            static log_throttle_t s_edge_throttle;
            logger_log_throttled(&s_edge_throttle, 5000, LOG_WARN, MEMBER_NET_TAG,
                                 "No member at (%d, %d, %d): too close to the edge of the world", x, y, z);
            return false;
        }
        return _member_net_put(store, x, y, z, block, orientation, nullptr);
    }
    _member_t &m = chunk->members[(size_t)index];
    // The same block with another orientation keeps its payload and only needs new links. With
    // nothing changed the call returns false and no rebuild is asked for.
    if (m.block == block && kind) {
        if (m.orientation == orientation)
            return false;
        if (store->ops.member_payload_size > MEMBER_NET_PAYLOAD_MAX)
            return false;
        m.orientation = orientation;
        _member_net_mark(store, chunk);
        return true;
    }
    uint64_t size = store->ops.member_payload_size;
    // The copy must come first, because the old values are zeroed or erased below.
    if (old_payload && size)
        memcpy(old_payload, _member_net_payload(store, chunk, (size_t)index), size);
    if (had_member)
        *had_member = true;
    // Another block of the same kind takes over the slot but starts with a zeroed payload, so
    // values of the old block do not carry over.
    if (kind) {
        m.block = block;
        m.orientation = orientation;
        if (size)
            memset(_member_net_payload(store, chunk, (size_t)index), 0, size);
        _member_net_mark(store, chunk);
    } else {
        _member_net_remove_at(store, chunk, (size_t)index);
    }
    return true;
}

// Compares the stored members of one chunk with its real blocks and applies the differences. It
// visits existing members only, so a block that should be a member but has none is not found here.
// Walking from the last index down means that a removal shifts only members already checked.
bool member_net_chunk_validate(member_net_t *store, const member_chunk_cells_t *cells, member_leave_fn_t on_leave,
                               void *user)
{
    if (!store || !cells || !cells->block_get)
        return false;
    member_chunk_t *chunk = _member_net_chunk_find(store, cells->cx, cells->cy, cells->cz);
    if (!chunk)
        return false;
    bool changed = false;
    int64_t i = (int64_t)chunk->members.size() - 1;
    while (i >= 0) {
        // Looked up again on each pass and the index clamped, because the on_leave callback or the
        // update may have removed members or deleted the chunk.
        chunk = _member_net_chunk_find(store, cells->cx, cells->cy, cells->cz);
        if (!chunk)
            break;
        if (i >= (int64_t)chunk->members.size())
            i = (int64_t)chunk->members.size() - 1;
        if (i < 0)
            break;
        member_view_t old;
        _member_net_view(store, chunk, (size_t)i, &old);
        uint32_t cell = chunk->members[(size_t)i].cell;
        uint64_t word = cells->block_get(cells->chunk, (int32_t)(cell & 63), (int32_t)(cell >> 12),
                                         (int32_t)((cell >> 6) & 63));
        uint16_t block = (uint16_t)(word & 0xFFFF);
        // The block id sits in bits 0-15 of the word and the orientation in bits 24-28.
        uint8_t orientation = (uint8_t)((word >> 24) & 0x1F);
        if (block == old.block && orientation == old.orientation) {
            i--;
            continue;
        }
        // Read before the update, since removing the only member deletes the chunk.
        bool last = chunk->members.size() == 1;
        // Called before the update, while old.payload still holds the leaving member's values. A
        // member that was merely turned stays, so it is not reported.
        if (on_leave && (block != old.block || !store->ops.is_member(store->ops.user, block)))
            on_leave(user, &old);
        if (member_net_cell_update(store, old.x, old.y, old.z, word, orientation, nullptr, nullptr))
            changed = true;
        if (last)
            break;
        i--;
    }
    return changed;
}

// Hands the caller a newly allocated array with three values per chunk in creation order. An empty
// store or a failed allocation gives 0 and a null array.
uint32_t member_net_chunk_positions(member_net_t *store, int32_t **out)
{
    if (out)
        *out = nullptr;
    if (!store || !out || store->order.empty())
        return 0;
    int32_t *positions = (int32_t *)mem_alloc(store->order.size() * 3 * sizeof(int32_t));
    if (!positions)
        return 0;
    uint32_t n = 0;
    for (const member_chunk_t *chunk : store->order) {
        positions[n * 3 + 0] = chunk->cx;
        positions[n * 3 + 1] = chunk->cy;
        positions[n * 3 + 2] = chunk->cz;
        n++;
    }
    *out = positions;
    return n;
}

// The chunk and index of the member at a cell; false when there is none.
static bool _member_net_locate(member_net_t *store, int32_t x, int32_t y, int32_t z, member_chunk_t **chunk,
                               size_t *index)
{
    member_chunk_t *c = _member_net_chunk_find(store, _member_net_floor64(x), _member_net_floor64(y),
                                               _member_net_floor64(z));
    if (!c)
        return false;
    int64_t i = _member_net_search(c, _member_net_cell(x, y, z));
    if (i < 0)
        return false;
    *chunk = c;
    *index = (size_t)i;
    return true;
}

// A holder of payload pointers can compare this value: while it is unchanged the storage has not
// moved, though the contents may have been altered in place.
uint64_t member_net_layout(const member_net_t *store)
{
    return store ? store->layout : 0;
}

// With a null out this is a plain test for a member at the cell.
bool member_net_find(member_net_t *store, int32_t x, int32_t y, int32_t z, member_view_t *out)
{
    member_chunk_t *chunk;
    size_t index;
    if (!store || !_member_net_locate(store, x, y, z, &chunk, &index))
        return false;
    if (out)
        _member_net_view(store, chunk, index, out);
    return true;
}

// For a changed payload value. Unlike member_net_relink it leaves the last solved network
// readable, so a machine that sets its value every pass does not lose its readout in between.
void member_net_touch(member_net_t *store, int32_t x, int32_t y, int32_t z)
{
    member_chunk_t *chunk;
    size_t index;
    if (!store || !_member_net_locate(store, x, y, z, &chunk, &index))
        return;
    chunk->touched = 1;
    store->rebuild = 1;
    store->save_dirty = 1;
}

// For a change that may alter links while block and orientation stay the same. Members of the
// whole chunk have no network until the next solve.
void member_net_relink(member_net_t *store, int32_t x, int32_t y, int32_t z)
{
    member_chunk_t *chunk;
    size_t index;
    if (!store || !_member_net_locate(store, x, y, z, &chunk, &index))
        return;
    _member_net_mark(store, chunk);
}

// For payload changes that must be saved but do not affect the networks, so no rebuild is
// requested.
void member_net_mark_save(member_net_t *store)
{
    if (store)
        store->save_dirty = 1;
}

static inline bool _member_net_ratio_differs(float have, float want)
{
    return std::fabs(have - want) > std::max(std::fabs(want), 1e-6f) * 0.001f;
}

// Fills buffer with steps of three signed bytes (x, y, z) to the cells a block may link to. The
// count used by the walks is capped at MEMBER_NET_OFFSETS_MAX.
static inline uint32_t _member_net_offsets(member_net_t *store, uint16_t block, uint8_t orientation,
                                           int8_t buffer[64])
{
    uint32_t n = store->ops.offsets(store->ops.user, block, orientation, buffer);
    return n > MEMBER_NET_OFFSETS_MAX ? MEMBER_NET_OFFSETS_MAX : n;
}

// A step of at most one cell per axis can leave the chunk only from these cells. Links across
// chunks are searched from such members alone, so a kind's offsets must not reach further than
// that to be found.
static inline bool _member_net_on_face(uint32_t cell)
{
    uint32_t lx = cell & 63, ly = cell >> 12, lz = (cell >> 6) & 63;
    return lx == 0 || lx == 63 || ly == 0 || ly == 63 || lz == 0 || lz == 63;
}

// Depth-first components of one chunk. On allocation failure the chunk keeps
// its relink flag and has no components until a later rebuild.
static void _member_net_chunk_components(member_net_t *store, member_chunk_t *chunk,
                                         std::vector<uint32_t> &stack, std::vector<uint64_t> &occupied)
{
    chunk->components.clear();
    chunk->component_payloads.clear();
    chunk->border.clear();
    // Cleared up front; the failure path raises relink again, so a chunk without usable components
    // stays marked.
    chunk->relink = 0;
    chunk->touched = 0;
    try {
        size_t n = chunk->members.size();
        // Enough for the worst case, in which no member links to another and each is its own
        // component.
        chunk->components.reserve(n);
        // One bit per cell of the chunk: most probes miss, and a bit test is
        // cheaper than a search.
        if (occupied.size() < MEMBER_NET_CELLS / 64)
            occupied.assign(MEMBER_NET_CELLS / 64, 0);
        for (_member_t &m : chunk->members) {
            // Forgets the last grouping: -1 means not yet reached by this walk.
            m.component = -1;
            occupied[m.cell >> 6] |= 1ull << (m.cell & 63);
        }
        int8_t offsets[64];
        for (size_t first = 0; first < n; first++) {
            if (chunk->members[first].component != -1)
                continue;
            int32_t c = (int32_t)chunk->components.size();
            // The unvisited member with the lowest cell becomes the root with ratio 1, and all
            // ratios of the component are relative to it.
            chunk->components.push_back(_component_t{0, 0, 0, 1.0f});
            chunk->members[first].component = c;
            chunk->members[first].ratio = 1.0f;
            stack.clear();
            stack.push_back((uint32_t)first);
            while (!stack.empty()) {
                uint32_t current = stack.back();
                stack.pop_back();
                member_view_t a;
                _member_net_view(store, chunk, current, &a);
                uint32_t cell = chunk->members[current].cell;
                int32_t lx = (int32_t)(cell & 63), ly = (int32_t)(cell >> 12), lz = (int32_t)((cell >> 6) & 63);
                uint32_t count = _member_net_offsets(store, a.block, a.orientation, offsets);
                for (uint32_t k = 0; k < count; k++) {
                    const int8_t *o = offsets + k * 3;
                    int32_t nx = lx + o[0], ny = ly + o[1], nz = lz + o[2];
                    // Steps out of the chunk are left to _member_net_networks_build, which handles
                    // links between chunks.
                    if (nx < 0 || nx > 63 || ny < 0 || ny > 63 || nz < 0 || nz > 63)
                        continue;
                    uint32_t ncell = (uint32_t)nx | ((uint32_t)nz << 6) | ((uint32_t)ny << 12);
                    if (!(occupied[ncell >> 6] & (1ull << (ncell & 63))))
                        continue;
                    int64_t j = _member_net_search(chunk, ncell);
                    if (j < 0)
                        continue;
                    member_view_t b;
                    _member_net_view(store, chunk, (size_t)j, &b);
                    float q = 0.0f;
                    if (!store->ops.link(store->ops.user, &a, &b, o, &q))
                        continue;
                    // Ratios multiply along the path: a member at 0.5 linked with q = -2 puts its
                    // neighbour at -1.
                    float ratio = chunk->members[current].ratio * q;
                    _member_t &neighbour = chunk->members[(size_t)j];
                    // The first path to reach a member fixes its ratio, and later paths only check
                    // it. In a closed loop that arrives first with -1 and then with 1, the
                    // difference of 2 exceeds the margin and the component jams. The walk goes on
                    // after a jam, so the other members still get their component.
                    if (neighbour.component == -1) {
                        neighbour.component = c;
                        neighbour.ratio = ratio;
                        stack.push_back((uint32_t)j);
                    } else if (neighbour.component == c && _member_net_ratio_differs(neighbour.ratio, ratio)) {
                        chunk->components[(size_t)c].jammed = 1;
                    }
                }
            }
        }
        for (size_t i = 0; i < n; i++) {
            // The bit map is shared by all chunks of a solve and must be empty for the next one.
            // Clearing whole words is enough, as every set bit belongs to this chunk.
            occupied[chunk->members[i].cell >> 6] = 0;
            if (_member_net_on_face(chunk->members[i].cell))
                chunk->border.push_back((uint32_t)i);
        }
        uint64_t csize = store->ops.component_payload_size;
        chunk->component_payloads.assign(chunk->components.size() * csize, 0);
        // A second pass, because comp_add needs the final ratio of each member. It runs in member
        // order, so the sums do not depend on the path of the walk.
        for (size_t i = 0; i < n; i++) {
            _member_t &m = chunk->members[i];
            _component_t &comp = chunk->components[(size_t)m.component];
            comp.members++;
            if (store->ops.comp_add) {
                member_view_t view;
                _member_net_view(store, chunk, i, &view);
                void *payload = csize ? chunk->component_payloads.data() + (size_t)m.component * csize : nullptr;
                store->ops.comp_add(store->ops.user, payload, &view, m.ratio);
            }
        }
    } catch (const std::bad_alloc &) {
        logger_log(LOG_ERROR, MEMBER_NET_TAG, "Out of memory building the members of chunk (%d, %d, %d)", chunk->cx,
                   chunk->cy, chunk->cz);
        // The bits set above must be cleared here too, since the next chunk reuses the map. If
        // creating the map itself failed, there is nothing to clear.
        if (occupied.size() >= MEMBER_NET_CELLS / 64)
            for (const _member_t &m : chunk->members)
                occupied[m.cell >> 6] = 0;
        chunk->components.clear();
        chunk->component_payloads.clear();
        chunk->border.clear();
        // Keeps lookups and links from other chunks away from this one until a rebuild succeeds.
        chunk->relink = 1;
    }
}

// Joins components into networks; false when memory runs out.
static bool _member_net_networks_build(member_net_t *store, uint32_t total)
{
    try {
        // Maps a store-wide component number to its chunk. With chunks of 3 and 2 components,
        // first_component is 0 and 3, so number 4 is component 1 of the second chunk.
        std::vector<member_chunk_t *> owner(total);
        for (member_chunk_t *chunk : store->order)
            for (size_t i = 0; i < chunk->components.size(); i++) {
                owner[chunk->first_component + i] = chunk;
                chunk->components[i].network = MEMBER_NET_NO_NETWORK;
            }
        uint64_t nsize = store->ops.network_payload_size;
        // Sized for one network per component, the most there can be, so pointers into these
        // arrays hold during the walk. The surplus is cut off at the end.
        store->networks.assign(total, member_network_t{0, 0});
        store->network_payloads.assign((size_t)total * nsize, 0);

        // Cross-chunk links: only members on a chunk face, only offsets that leave.
        std::vector<_edge_t> edges;
        int8_t offsets[64];
        for (member_chunk_t *chunk : store->order) {
            // A chunk that ran out of memory while building has no valid components to link from.
            if (chunk->components.empty() || chunk->relink)
                continue;
            for (uint32_t i : chunk->border) {
                const _member_t &m = chunk->members[i];
                if (m.component < 0)
                    continue;
                int32_t lx = (int32_t)(m.cell & 63), ly = (int32_t)(m.cell >> 12), lz = (int32_t)((m.cell >> 6) & 63);
                uint32_t count = _member_net_offsets(store, m.block, m.orientation, offsets);
                member_view_t a;
                bool have_a = false;
                for (uint32_t k = 0; k < count; k++) {
                    const int8_t *o = offsets + k * 3;
                    int32_t nx = lx + o[0], ny = ly + o[1], nz = lz + o[2];
                    // Links that stay inside the chunk are already covered by its components.
                    if (nx >= 0 && nx <= 63 && ny >= 0 && ny <= 63 && nz >= 0 && nz <= 63)
                        continue;
                    // In 64 bits: a neighbour beyond the chunk range holds no member, and
                    // must not wrap around to the other end of the world.
                    int64_t wx = (int64_t)chunk->cx * 64 + nx, wy = (int64_t)chunk->cy * 64 + ny,
                            wz = (int64_t)chunk->cz * 64 + nz;
                    int64_t ox = wx >> 6, oy = wy >> 6, oz = wz >> 6;
                    if (!_member_net_chunk_in_range(ox) || !_member_net_chunk_in_range(oy) ||
                        !_member_net_chunk_in_range(oz))
                        continue;
                    member_chunk_t *other = _member_net_chunk_find(store, (int32_t)ox, (int32_t)oy, (int32_t)oz);
                    if (!other || other->components.empty() || other->relink)
                        continue;
                    int64_t j = _member_net_search(other, _member_net_cell((int32_t)wx, (int32_t)wy, (int32_t)wz));
                    if (j < 0 || other->members[(size_t)j].component < 0)
                        continue;
                    // The view is built once per member and only when a neighbour exists, since
                    // most steps can end before this point.
                    if (!have_a) {
                        _member_net_view(store, chunk, i, &a);
                        have_a = true;
                    }
                    member_view_t b;
                    _member_net_view(store, other, (size_t)j, &b);
                    float q = 0.0f;
                    if (!store->ops.link(store->ops.user, &a, &b, o, &q))
                        continue;
                    const _member_t &mb = other->members[(size_t)j];
                    // m.ratio * q is the neighbour's ratio seen from this component's root;
                    // dividing by the neighbour's own ratio leaves the ratio between the two
                    // roots. With 2, q = -1 and 0.5 that is -2 / 0.5 = -4.
                    edges.push_back(_edge_t{chunk->first_component + (uint32_t)m.component,
                                            other->first_component + (uint32_t)mb.component, m.ratio * q / mb.ratio});
                }
            }
        }
        // Bucket the edges by source component.
        std::vector<uint32_t> start((size_t)total + 1, 0);
        for (const _edge_t &e : edges)
            start[e.from + 1]++;
        for (uint32_t c = 0; c < total; c++)
            start[c + 1] += start[c];
        std::vector<_edge_t> sorted(edges.size());
        {
            // A copy that advances as slots fill up, because the walk below still needs start
            // unchanged.
            std::vector<uint32_t> fill(start.begin(), start.end() - 1);
            for (const _edge_t &e : edges)
                sorted[fill[e.from]++] = e;
        }
        edges.clear();
        edges.shrink_to_fit();

        // Breadth-first over the components.
        std::vector<uint32_t> queue;
        // A component enters the queue at most once per build, so the pushes below never need to
        // grow it.
        queue.reserve(total);
        uint32_t count = 0;
        for (uint32_t root = 0; root < total; root++) {
            member_chunk_t *root_chunk = owner[root];
            _component_t &rc = root_chunk->components[root - root_chunk->first_component];
            if (rc.network != MEMBER_NET_NO_NETWORK)
                continue;
            // Networks are numbered by their lowest component, which follows chunk creation order.
            uint32_t m = count++;
            member_network_t &net = store->networks[m];
            uint8_t *payload = nsize ? store->network_payloads.data() + (size_t)m * nsize : nullptr;
            rc.network = m;
            // The root component's root member defines the units of the whole network.
            rc.ratio = 1.0f;
            queue.clear();
            queue.push_back(root);
            for (size_t head = 0; head < queue.size(); head++) {
                uint32_t c = queue[head];
                member_chunk_t *cc = owner[c];
                size_t local = c - cc->first_component;
                _component_t &comp = cc->components[local];
                net.members += (uint32_t)comp.members;
                // One jammed component jams the whole network.
                net.jammed |= comp.jammed;
                if (store->ops.net_add) {
                    uint64_t csize = store->ops.component_payload_size;
                    const void *cp = csize ? cc->component_payloads.data() + local * csize : nullptr;
                    store->ops.net_add(store->ops.user, payload, cp, comp.ratio);
                }
                for (uint32_t e = start[c]; e < start[c + 1]; e++) {
                    const _edge_t &edge = sorted[e];
                    float ratio = comp.ratio * edge.ratio;
                    member_chunk_t *tc = owner[edge.to];
                    _component_t &target = tc->components[edge.to - tc->first_component];
                    if (target.network == MEMBER_NET_NO_NETWORK) {
                        target.network = m;
                        target.ratio = ratio;
                        queue.push_back(edge.to);
                    } else if (_member_net_ratio_differs(target.ratio, ratio)) {
                        // Two paths across chunks disagree on the target's ratio. Each chunk alone
                        // may be consistent, so such a loop shows up only here.
                        net.jammed = 1;
                    }
                }
            }
            // Called for jammed networks as well, with the flag passed in, once all components
            // have been added.
            if (store->ops.net_solve)
                store->ops.net_solve(store->ops.user, payload, net.jammed != 0, net.members);
        }
        store->network_count = count;
        store->networks.resize(count);
        store->network_payloads.resize((size_t)count * nsize);
    } catch (const std::bad_alloc &) {
        logger_log(LOG_ERROR, MEMBER_NET_TAG, "Out of memory joining %u components into networks", total);
        store->networks.clear();
        store->network_payloads.clear();
        store->network_count = 0;
        // Numbers handed out before the failure would refer to the emptied arrays.
        for (member_chunk_t *chunk : store->order)
            for (_component_t &comp : chunk->components)
                comp.network = MEMBER_NET_NO_NETWORK;
        return false;
    }
    return true;
}

// Does nothing and returns false unless an edit asked for a rebuild. True means a rebuild ran,
// even when joining the networks failed for lack of memory; the flag is then raised again so that
// the next call retries.
bool member_net_solve(member_net_t *store, void *context)
{
    if (!store || !store->rebuild)
        return false;
    // Cleared before the callback, so an edit made in before_build is part of this build and also
    // causes another one at the next call.
    store->rebuild = 0;
    if (store->ops.before_build) {
        store->building = 1;
        store->ops.before_build(store->ops.user, store, context);
        store->building = 0;
    }
    // Network pointers and indices from the previous solve end here, so before_build is the last
    // chance to read them.
    store->networks.clear();
    store->network_payloads.clear();
    store->network_count = 0;

    uint32_t total = 0;
    {
        std::vector<uint32_t> stack;
        std::vector<uint64_t> occupied;
        for (member_chunk_t *chunk : store->order) {
            // Unflagged chunks keep their components and sums; only their place in the networks is
            // worked out again.
            if (chunk->relink || chunk->touched)
                _member_net_chunk_components(store, chunk, stack, occupied);
            // Renumbered for every chunk, because a changed count in one chunk shifts all that
            // follow.
            chunk->first_component = total;
            total += (uint32_t)chunk->components.size();
        }
    }
    if (!_member_net_networks_build(store, total))
        store->rebuild = 1;
    // Runs after a failed build too, in which case the store has zero networks.
    if (store->ops.after_build)
        store->ops.after_build(store->ops.user, store);
    return true;
}

// The network of the member at index in chunk, following the lookup rules.
static void *_member_net_network_for(member_net_t *store, member_chunk_t *chunk, size_t index, float *ratio,
                                     uint32_t *network)
{
    if (chunk->components.empty())
        return nullptr;
    // The components still describe the links before the edit. While before_build runs they may be
    // read, since they match the networks of the last solve.
    if (chunk->relink && !store->building)
        return nullptr;
    const _member_t &m = chunk->members[index];
    // A member added since the last build has component -1.
    if (m.component < 0 || (size_t)m.component >= chunk->components.size())
        return nullptr;
    const _component_t &comp = chunk->components[(size_t)m.component];
    if (comp.network >= store->network_count)
        return nullptr;
    // Member to component root, times component root to network root: 2 and -0.5 give -1, which
    // means the same speed as the network but the other way round.
    if (ratio)
        *ratio = m.ratio * comp.ratio;
    if (network)
        *network = comp.network;
    return member_net_network(store, comp.network);
}

// Returns null without a member or a solved network, and then leaves ratio and index as they were.
void *member_net_network_of(member_net_t *store, int32_t x, int32_t y, int32_t z, float *ratio, uint32_t *index)
{
    member_chunk_t *chunk;
    size_t i;
    if (!store || !_member_net_locate(store, x, y, z, &chunk, &i))
        return nullptr;
    return _member_net_network_for(store, chunk, i, ratio, index);
}

uint32_t member_net_network_count(const member_net_t *store) { return store ? store->network_count : 0; }

void *member_net_network(member_net_t *store, uint32_t index)
{
    if (!store || index >= store->network_count)
        return nullptr;
    uint64_t nsize = store->ops.network_payload_size;
    if (nsize)
        return store->network_payloads.data() + (size_t)index * nsize;
    // A kind without a network payload gets the plain record, so a non-null result still tells
    // that the network exists.
    return &store->networks[index];
}

bool member_net_network_jammed(const member_net_t *store, uint32_t index)
{
    return store && index < store->network_count && store->networks[index].jammed;
}

uint32_t member_net_network_members(const member_net_t *store, uint32_t index)
{
    return store && index < store->network_count ? store->networks[index].members : 0;
}

// Visits all members, also those without a network, which get a null network and ratio 0. The
// callback must not add or remove members, because the loop runs over the live arrays.
void member_net_each(member_net_t *store, member_each_fn_t fn, void *user)
{
    if (!store || !fn)
        return;
    for (member_chunk_t *chunk : store->order) {
        for (size_t i = 0; i < chunk->members.size(); i++) {
            member_view_t view;
            _member_net_view(store, chunk, i, &view);
            float ratio = 0.0f;
            uint32_t index = MEMBER_NET_NO_NETWORK;
            void *network = _member_net_network_for(store, chunk, i, &ratio, &index);
            if (!network) {
                ratio = 0.0f;
                index = MEMBER_NET_NO_NETWORK;
            }
            fn(user, &view, network, index, ratio);
        }
    }
}

// Reads and clears the flag in one step; a caller whose save then fails can raise it again with
// member_net_mark_save.
bool member_net_dirty_take(member_net_t *store)
{
    if (!store)
        return false;
    bool dirty = store->save_dirty != 0;
    store->save_dirty = 0;
    return dirty;
}

uint64_t member_net_serialized_bound(const member_net_t *store)
{
    if (!store)
        return 6;
    // The header is two version bytes and a 4-byte chunk count. A chunk adds three coordinates and
    // a member count (16 bytes), and a member adds cell, block and orientation (4 + 2 + 1 = 7)
    // plus its saved payload. One chunk with two members of 12 saved bytes gives 6 + 16 + 2 * 19 =
    // 60.
    uint64_t bytes = 6;
    for (const member_chunk_t *chunk : store->order)
        bytes += 16 + chunk->members.size() * (7 + store->ops.saved_payload_size);
    return bytes;
}

bool member_net_serialize(const member_net_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    if (!store || !buffer)
        return false;
    // Only needed because the payload helper takes a mutable store; this function itself changes
    // nothing in it.
    member_net_t *s = const_cast<member_net_t *>(store);
    net_buffer_write_u8(buffer, store->ops.save_version);
    net_buffer_write_u8(buffer, caller_version);
    net_buffer_write_u32(buffer, (uint32_t)store->order.size());
    for (member_chunk_t *chunk : s->order) {
        net_buffer_write_u32(buffer, (uint32_t)chunk->cx);
        net_buffer_write_u32(buffer, (uint32_t)chunk->cy);
        net_buffer_write_u32(buffer, (uint32_t)chunk->cz);
        net_buffer_write_u32(buffer, (uint32_t)chunk->members.size());
        for (size_t i = 0; i < chunk->members.size(); i++) {
            const _member_t &m = chunk->members[i];
            net_buffer_write_u32(buffer, m.cell);
            net_buffer_write_u16(buffer, m.block);
            net_buffer_write_u8(buffer, m.orientation);
            // The write callback must produce just the bytes that read takes back, as no length is
            // stored with the payload.
            if (store->ops.member_payload_size)
                store->ops.write(store->ops.user, buffer, _member_net_payload(s, chunk, i));
        }
    }
    return net_buffer_ok(buffer);
}

// Adds the saved members to whatever the store already holds, with the later record winning when
// two share a cell. If the buffer ends early it returns false, but members read up to then remain
// in the store.
bool member_net_deserialize(member_net_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    if (!store || !buffer)
        return false;
    uint8_t version = net_buffer_read_u8(buffer);
    // A kind that sets no oldest version accepts its current save version only.
    uint8_t oldest = store->ops.oldest_save_version ? store->ops.oldest_save_version : store->ops.save_version;
    if (version > store->ops.save_version || version < oldest || !net_buffer_ok(buffer)) {
        logger_log(LOG_WARN, MEMBER_NET_TAG, "Member section of another version: refused");
        return false;
    }
    if (net_buffer_read_u8(buffer) != caller_version || !net_buffer_ok(buffer)) {
        logger_log(LOG_WARN, MEMBER_NET_TAG, "Member section written by another caller version: refused");
        return false;
    }
    uint64_t size = store->ops.member_payload_size;
    if (size > MEMBER_NET_PAYLOAD_MAX)
        return false;
    alignas(16) uint8_t payload[MEMBER_NET_PAYLOAD_MAX];
    uint32_t chunks = net_buffer_read_u32(buffer);
    // Testing the buffer in both loops ends them at the first failed read, however large the
    // stored counts are.
    for (uint32_t c = 0; c < chunks && net_buffer_ok(buffer); c++) {
        int32_t cx = (int32_t)net_buffer_read_u32(buffer);
        int32_t cy = (int32_t)net_buffer_read_u32(buffer);
        int32_t cz = (int32_t)net_buffer_read_u32(buffer);
        uint32_t members = net_buffer_read_u32(buffer);
        for (uint32_t i = 0; i < members && net_buffer_ok(buffer); i++) {
            uint32_t cell = net_buffer_read_u32(buffer);
            uint16_t block = net_buffer_read_u16(buffer);
            uint8_t orientation = net_buffer_read_u8(buffer);
            if (size) {
                // Zeroed for each record, so payload fields that read does not fill start at 0
                // instead of keeping the previous member's values.
                memset(payload, 0, sizeof payload);
                store->ops.read(store->ops.user, buffer, payload, version);
            }
            // Tested only after the payload has been read, because a skipped record must still be
            // consumed for the next one to start at the right byte.
            if (cell >= MEMBER_NET_CELLS || orientation >= 24 || !net_buffer_ok(buffer))
                continue;
            if (!_member_net_chunk_in_range(cx) || !_member_net_chunk_in_range(cy) || !_member_net_chunk_in_range(cz))
                continue;
            // Drops saved members whose block no longer belongs to this kind.
            if (!store->ops.is_member(store->ops.user, block))
                continue;
            // Unsigned arithmetic lets negative chunks wrap without signed overflow: cx = -1 with
            // local x 63 gives 0xFFFFFFC0 + 63 = 0xFFFFFFFF, which is x = -1.
            int32_t x = (int32_t)((uint32_t)cx * 64u + (cell & 63));
            int32_t y = (int32_t)((uint32_t)cy * 64u + (cell >> 12));
            int32_t z = (int32_t)((uint32_t)cz * 64u + ((cell >> 6) & 63));
            _member_net_put(store, x, y, z, block, orientation, size ? payload : nullptr);
        }
    }
    // Adding the members raised this flag, but loading is not a change to save. The rebuild flag
    // stays up, so the next solve links the loaded members.
    store->save_dirty = 0;
    return net_buffer_ok(buffer);
}
