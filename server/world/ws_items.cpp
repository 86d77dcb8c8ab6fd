// The pile store: one flat list of piles per dimension, the primitives that
// open, grow and remove piles with their broadcasts, the cell filler, the
// dimension file "items.dat", sending every pile to a joining player, the
// pile queries of scripts, and the item edit commands of the drain.
#include "server/world/ws_items.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "content/items.h"
#include "engine/files.h"
#include "engine/ids.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "physics/phys_field.h"
#include "world/chunk.h"
#include "server/world/ws_edits.h"
#include "world/worldgen_features.h"

// Keeps a dimension's ground piles in one growable array, with an index by cell that has to follow
// the array. Here piles enter the array through ws_slot_open, which indexes, wakes and broadcasts
// them, and leave through ws_item_entity_drop, which leaves the broadcast to its caller. Either
// call can move piles in memory, so a pile pointer or list position is good only until the next
// one. Changes raise the store's changed flag, which makes ws_items_save write the file, unless
// kept is set to protect a file that could not be read. Queries and script calls reach the array
// through _ws_items_lock.
#define _WS_ITEMS_FILE "items.dat"
// Room for the largest batch: two bytes of header and a full run of spawn records at their
// greatest size.
#define _WS_SEND_BYTES (2u + WS_ITEMS_BATCH * WS_ITEM_SPAWN_BYTES)

// Where new piles go in a cell when no position is given.
static const float _SLOT_SPOTS[WS_CELL_PILES_MAX][2] = {
    {0.5f, 0.5f}, {0.25f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f},
    {0.75f, 0.25f}, {0.5f, 0.25f}, {0.25f, 0.5f}, {0.75f, 0.5f},
};

// ---- broadcasts ----

// Sends to the players of the list (every dimension's, or one's); frees it.
static void _ws_send_listed(ws_player_t *players, uint32_t count, uint16_t dimension, bool all_dims, uint16_t type,
                            const void *payload, uint32_t size, bool reliable)
{
    // Takes over the player list, so a caller must not free or read it afterwards. The dimension
    // is ignored when all_dims is set.
    const ws_net_ops_t *net = ws_net_ops();
    for (uint32_t i = 0; i < count; i++) {
        if (!all_dims && players[i].dimension != dimension)
            continue;
        // Without an unreliable channel in the network table the message goes out reliably instead
        // of being lost.
        if (!reliable && net->send_unreliable)
            net->send_unreliable(g_service.network, players[i].uuid, type, payload, size);
        else
            net->send_reliable(g_service.network, players[i].uuid, type, payload, size);
    }
    mem_free(players);
}

static void _ws_send_dim(uint16_t dimension, bool all_dims, uint16_t type, const void *payload, uint32_t size,
                         bool reliable)
{
    ws_player_t *players = nullptr;
    const uint32_t count = ws_net_ops()->players_get(g_service.network, &players);
    _ws_send_listed(players, count, dimension, all_dims, type, payload, size, reliable);
}

void ws_items_unreliable_dim(uint16_t dimension, uint16_t type, const void *payload, uint32_t size)
{
    _ws_send_dim(dimension, false, type, payload, size, false);
}

// Packs one pile as a spawn record. Single broadcasts and the join batches share it, so both carry
// the same fields.
static bool _ws_spawn_write(net_buffer_t *w, uint16_t dimension, const ws_item_t *pile)
{
    packet_item_spawn_t p{};
    p.id = pile->id;
    p.dimension = dimension;
    p.x = pile->x, p.y = pile->y, p.z = pile->z;
    p.offset_x = pile->ox, p.offset_y = pile->oy, p.offset_z = pile->oz;
    p.face = pile->face;
    p.orientation = pile->orientation;
    p.item = pile->item;
    p.count = pile->count;
    p.state = pile->state; // shallow: the writer only reads it
    return packet_item_spawn_write(w, &p);
}

// Tells the players of the dimension how the pile looks now. It serves for new piles and for
// changed ones alike: ws_cell_add sends it again, under the same id, after a count grows.
void ws_item_spawn_broadcast(ws_dimension_t *dim, const ws_item_t *pile)
{
    ws_player_t *players = nullptr;
    const uint32_t count = ws_net_ops()->players_get(g_service.network, &players);
    // A heat pass may show thousands of piles anew: unpacked when nobody is there.
    bool heard = false;
    for (uint32_t i = 0; i < count && !heard; i++)
        heard = players[i].dimension == dim->index;
    uint8_t bytes[WS_ITEM_SPAWN_BYTES];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    if (heard && _ws_spawn_write(&w, dim->index, pile) && net_buffer_ok(&w)) {
        // The list is handed on and freed there, so this path returns before the free below, which
        // serves the case where nothing is sent.
        _ws_send_listed(players, count, dim->index, false, PACKET_ITEM_SPAWN, bytes, (uint32_t)w.position, true);
        return;
    }
    mem_free(players);
}

// Goes to the players of all dimensions, because the message holds just the id. Ids come from one
// counter of the service, not one per dimension, so the id alone names the pile.
void ws_item_despawn_broadcast(uint32_t id)
{
    uint8_t bytes[8];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    packet_item_despawn_t p{id};
    if (packet_item_despawn_write(&w, &p) && net_buffer_ok(&w))
        _ws_send_dim(0, true, PACKET_ITEM_DESPAWN, bytes, (uint32_t)w.position, true);
}

// ---- queries ----

uint32_t ws_item_stack_max(uint16_t item)
{
    const item_def_t *def = items_def_by_id(item);
    // Unknown items and definitions without a positive stack size count as 1, so callers never
    // work with a limit of 0.
    return def && def->components.stack_size > 0 ? def->components.stack_size : 1u;
}

uint32_t ws_item_stack_for(uint16_t item, const item_state_t *state)
{
    // An item whose state carries a payload has a limit of 1, whatever its definition allows.
    return state && state->payload ? 1u : ws_item_stack_max(item);
}

float ws_item_mass(const ws_item_t *pile)
{
    const item_def_t *def = items_def_by_id(pile->item);
    double unit = def ? items_def_unit_mass(def) : 0.0;
    // Written as a negated test so that a unit mass that is not a number also falls back to 1, as
    // zero, negative and unknown ones do. A pile of 5 such items has mass 5.
    if (!(unit > 0.0))
        unit = 1.0;
    return (float)(unit * (double)pile->count);
}

float ws_cell_ambient_k(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    return physics_ambient_at(dim->store, &params, x, y, z, nullptr, nullptr);
}

uint32_t ws_cell_slot_count(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return ws_cell_pile_count(dim, x, y, z);
}

bool ws_item_stacks_with(const ws_item_t *pile, uint16_t item, const item_state_t *state)
{
    return pile->item == item && item_state_stackable(&pile->state, state);
}

// The first pile of the cell that matches the item and state and still has room, or NULL. The
// pointer leads into the array and goes stale once a pile is opened or dropped.
ws_item_t *ws_cell_stack_find(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                              const item_state_t *state)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; k < cell.count; k++) {
        ws_item_t *p = &it->piles[cell.index[k]];
        if (ws_item_stacks_with(p, item, state) && p->count < ws_item_stack_for(item, &p->state))
            return p;
    }
    return nullptr;
}

// How many of the item the cell can still take without force: the gaps in matching piles plus full
// stacks for the free pile places. With stacks of 64 and a limit of 8 piles, a cell holding a
// matching pile of 60 and one foreign pile has 4 + 6 * 64 = 388. A position outside the world has
// 0.
uint64_t ws_cell_room(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                      const item_state_t *state)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || !chunk_world_pos_ok(x, y, z))
        return 0;
    const uint64_t stack = ws_item_stack_for(item, state);
    uint64_t room = 0;
    ws_cell_piles_t cell;
    const uint32_t piles = ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; k < cell.count; k++) {
        const ws_item_t *p = &it->piles[cell.index[k]];
        if (ws_item_stacks_with(p, item, state) && p->count < stack)
            room += stack - p->count;
    }
    // The subtraction is unsigned, and a forced add can bring a cell past the limit, so the test
    // must come first.
    if (piles < WS_CELL_PILES_MAX)
        room += (uint64_t)(WS_CELL_PILES_MAX - piles) * stack;
    return room;
}

// ---- primitives ----

ws_item_t *ws_slot_open(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                        uint8_t face, float ox, float oy, float oz, uint8_t orientation, const item_state_t *state)
{
    // Opens a pile without looking at the stack limit or the number of piles in the cell; callers
    // keep those rules. The state is copied, so the caller still owns its own. It must not point
    // into the pile array, which may move before the copy is made.
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    // Nothing lies beyond the world's edge, where no edit reaches either.
    if (!it || item == 0 || count == 0 || !chunk_world_pos_ok(x, y, z))
        return nullptr;
    if (it->count >= UINT32_MAX - 1)
        return nullptr;
    // Doubling from 8 keeps growth rare (8, 16, 32). When the array cannot grow, the old one and
    // its capacity stay as they were.
    if (it->count == it->capacity) {
        uint64_t capacity = it->capacity ? it->capacity * 2 : 8;
        ws_item_t *grown = (ws_item_t *)mem_realloc(it->piles, capacity * sizeof(ws_item_t));
        if (!grown)
            return nullptr;
        it->piles = grown;
        it->capacity = capacity;
    }
    ws_item_t *p = &it->piles[it->count];
    *p = ws_item_t{};
    p->id = g_service.next_item_id++;
    // The cell must be set before the index call, which files the pile by it.
    p->x = x, p->y = y, p->z = z;
    // The count grows only after the index has taken the pile. On failure the record stays beyond
    // the end of the list, where nothing reads it, and just an id is used up.
    if (!ws_items_index_add(it, it->count))
        return nullptr;
    it->count++;
    p->ox = ox, p->oy = oy, p->oz = oz;
    p->face = face;
    // Orientations run from 0 to 23; any other value becomes 0.
    p->orientation = orientation < 24 ? orientation : 0;
    p->item = item;
    p->count = count;
    item_state_copy(&p->state, state);
    // The last sent position starts at the pile's own, which is what the spawn message below tells
    // the clients.
    p->sent_x = x, p->sent_y = y, p->sent_z = z;
    p->sent_ox = ox, p->sent_oy = oy, p->sent_oz = oz;
    ws_item_motion_wake_if_loose(dim, p);
    ws_item_spawn_broadcast(dim, p);
    it->changed = 1;
    return p;
}

static ws_item_t *_slot_open_spread(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                                    uint32_t count, uint8_t face, float oy, uint8_t orientation,
                                    const item_state_t *state)
{
    // The spot used when none in the table is free; the new pile then lies on or near another one.
    float sx = 0.75f, sz = 0.5f;
    const ws_items_dim_t *it = dim->items;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t s = 0; s < WS_CELL_PILES_MAX; s++) {
        bool taken = false;
        for (uint32_t k = 0; k < cell.count && !taken; k++) {
            const ws_item_t *p = &it->piles[cell.index[k]];
            const float dx = p->ox - _SLOT_SPOTS[s][0], dz = p->oz - _SLOT_SPOTS[s][1];
            // A spot is taken when a pile lies within 0.05 of it, compared as squares. A pile at
            // 0.53, 0.5 blocks the centre (0.0009 is below 0.0025), while one at 0.56, 0.5 does
            // not (0.0036).
            taken = dx * dx + dz * dz < 0.0025f;
        }
        if (!taken) {
            sx = _SLOT_SPOTS[s][0], sz = _SLOT_SPOTS[s][1];
            break;
        }
    }
    return ws_slot_open(dim, x, y, z, item, count, face, sx, oy, sz, orientation, state);
}

// Removes a pile by moving the last one into its place, so the cost does not grow with the list
// but the order changes. A loop that drops piles while it walks must look at the same position
// again. Clients are not told here; the caller sends the despawn.
void ws_item_entity_drop(ws_dimension_t *dim, uint64_t index)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || index >= it->count)
        return;
    // The index and the state come first, while the record still holds the removed pile; after the
    // move below it holds another one.
    ws_items_index_remove(it, index);
    item_state_free(&it->piles[index].state);
    it->piles[index] = it->piles[it->count - 1];
    it->count--;
    it->changed = 1;
}

// Adds items in up to three steps: topping up matching piles, opening new ones while the cell has
// places, and with force putting the rest in one pile past the limits. Returns how many went in,
// and first_id gets the first pile touched, which may be an older one, or 0. With stacks of 64 and
// a pile of 60, adding 10 puts 4 there and opens a pile of 6.
uint32_t ws_cell_add(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                     uint8_t face, float oy, uint8_t orientation, bool force, uint32_t *first_id,
                     const item_state_t *state)
{
    if (!dim || !dim->items || item == 0 || count == 0 || !chunk_world_pos_ok(x, y, z))
        return 0;
    const uint32_t stack = ws_item_stack_for(item, state);
    const float ambient = ws_cell_ambient_k(dim, x, y, z);
    uint32_t remaining = count;
    uint32_t first = 0;
    ws_items_dim_t *it = dim->items;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; k < cell.count && remaining > 0; k++) {
        ws_item_t *p = &it->piles[cell.index[k]];
        if (!ws_item_stacks_with(p, item, state) || p->count >= stack)
            continue;
        const uint32_t moved = remaining < stack - p->count ? remaining : stack - p->count;
        // Merging comes before the count grows, since it needs the number already in the pile and
        // the number joining as separate amounts.
        item_state_merge(&p->state, p->count, state, moved, ambient);
        p->count += moved;
        remaining -= moved;
        it->changed = 1;
        ws_item_spawn_broadcast(dim, p);
        if (!first)
            first = p->id;
    }
    // The cell is counted again on each round because the pile just opened takes a place too.
    while (remaining > 0 && ws_cell_slot_count(dim, x, y, z) < WS_CELL_PILES_MAX) {
        const uint32_t n = remaining < stack ? remaining : stack;
        ws_item_t *p = _slot_open_spread(dim, x, y, z, item, n, face, oy, orientation, state);
        if (!p)
            break;
        if (!first)
            first = p->id;
        remaining -= n;
    }
    // With force a matching pile grows past its stack limit, or, when none matches, one more pile
    // is opened past the cell's limit. Only a failure to open that pile leaves a rest.
    if (remaining > 0 && force) {
        ws_item_t *target = nullptr;
        // The list from the start is out of date once the loop above has opened piles, so the cell
        // is looked up again.
        ws_cell_piles(dim, x, y, z, &cell);
        for (uint32_t k = 0; k < cell.count && !target; k++)
            if (ws_item_stacks_with(&it->piles[cell.index[k]], item, state))
                target = &it->piles[cell.index[k]];
        if (target) {
            item_state_merge(&target->state, target->count, state, remaining, ambient);
            target->count += remaining;
            it->changed = 1;
            ws_item_spawn_broadcast(dim, target);
        } else {
            target = _slot_open_spread(dim, x, y, z, item, remaining, face, oy, orientation, state);
        }
        if (target) {
            if (!first)
                first = target->id;
            remaining = 0;
        }
    }
    if (first_id)
        *first_id = first;
    return count - remaining;
}

// ---- persistence ----

static char *_ws_items_path(const ws_dimension_t *dim)
{
    // NULL for a dimension without a folder. Such a dimension loads as empty and is never
    // serialized.
    return dim->folder ? file_path_join_alloc(dim->folder, _WS_ITEMS_FILE) : nullptr;
}

// Keeps bytes the loader could not use beside the file; when that fails the
// file itself stays and is never written over.
static void _ws_items_set_aside(ws_dimension_t *dim, const char *path)
{
    char aside[4096];
    int n = snprintf(aside, sizeof aside, "%s.damaged", path);
    if (n <= 0 || (size_t)n >= sizeof aside || !file_rename(path, aside)) {
        dim->items->kept = 1;
        logger_log(LOG_WARN, WS_TAG, "Cannot set '%s' aside; it is kept and not written", path);
    }
}

// Reads the layout that ws_items_serialize writes, so both must change together, along with the
// version. A wrong version or bytes that end too early mark the file as damaged; piles read before
// that point stay in the list.
static void _ws_items_parse(ws_dimension_t *dim, const uint8_t *bytes, size_t size, bool *damaged)
{
    net_buffer_t r = net_buffer_reader(bytes, size);
    if (net_buffer_read_u8(&r) != WS_ITEMS_VERSION || !net_buffer_ok(&r)) {
        *damaged = true;
        return;
    }
    // A count larger than the bytes can hold does no harm to the loop, which stops as soon as the
    // reader runs out.
    const uint32_t count = net_buffer_read_u32(&r);
    for (uint32_t i = 0; i < count && net_buffer_ok(&r); i++) {
        ws_item_t p{};
        p.x = net_buffer_read_i32(&r), p.y = net_buffer_read_i32(&r), p.z = net_buffer_read_i32(&r);
        p.ox = net_buffer_read_float(&r), p.oy = net_buffer_read_float(&r), p.oz = net_buffer_read_float(&r);
        p.face = net_buffer_read_u8(&r);
        p.orientation = net_buffer_read_u8(&r);
        p.count = net_buffer_read_u32(&r);
        char name[ITEM_STATE_TEXT_ID_MAX + 1];
        net_buffer_read_string(&r, name, sizeof name);
        item_state_t state{};
        if (!net_buffer_ok(&r) || !item_state_read(&r, &state)) {
            *damaged = true;
            return;
        }
        // Files hold item names, and the number is looked up on loading. Entries with an unknown
        // name, a count of 0 or an offset that is not finite are skipped without marking the file
        // as damaged.
        const uint16_t item = items_id_get(name);
        // A position that is no number would poison the motion step.
        if (item == 0 || p.count == 0 || !std::isfinite(p.ox) || !std::isfinite(p.oy) || !std::isfinite(p.oz)) {
            item_state_free(&state);
            continue;
        }
        // Offsets are held inside the cell: 1.3 becomes 1.0 and -0.2 becomes 0.0.
        const float ox = std::fmin(1.0f, std::fmax(0.0f, p.ox)), oy = std::fmin(1.0f, std::fmax(0.0f, p.oy)),
                    oz = std::fmin(1.0f, std::fmax(0.0f, p.oz));
        ws_item_t *pile = ws_slot_open(dim, p.x, p.y, p.z, item, p.count, p.face, ox, oy, oz,
                                       p.orientation < 24 ? p.orientation : 0, &state);
        // ws_slot_open made its own copy, so the state read from the file is freed whether or not
        // the pile was opened.
        item_state_free(&state);
        if (!pile)
            return;
        // Loose piles start awake, so that motion can settle them anew after loading; glued ones
        // stay at rest.
        pile->awake = ws_item_glued(pile) ? 0 : 1;
    }
    if (!net_buffer_ok(&r))
        *damaged = true;
}

// False only when the store itself cannot be allocated. A missing, unreadable or damaged file
// still gives a usable store.
bool ws_items_load(ws_dimension_t *dim)
{
    if (!dim->items) {
        dim->items = new (std::nothrow) ws_items_dim_t();
        if (!dim->items)
            return false;
    }
    char *path = _ws_items_path(dim);
    if (!path)
        return true;
    struct stat st;
    if (lstat(path, &st) != 0) {
        // A missing file is normal for a new dimension and may be created later. With any other
        // error there may be a file with contents, so kept stops later saves from replacing it.
        if (errno != ENOENT) {
            dim->items->kept = 1;
            logger_log(LOG_WARN, WS_TAG, "Cannot read '%s'; it is kept and left as it is", path);
        }
        mem_free(path);
        return true;
    }
    size_t size = 0;
    // A link in the data folder is not followed: it is kept and left alone.
    char *bytes = S_ISREG(st.st_mode) ? file_read_alloc(path, &size) : nullptr;
    if (!bytes) {
        dim->items->kept = 1;
        logger_log(LOG_WARN, WS_TAG, "Cannot read '%s'; it is kept and left as it is", path);
        mem_free(path);
        return true;
    }
    bool damaged = false;
    _ws_items_parse(dim, (const uint8_t *)bytes, size, &damaged);
    ws_items_index_rebuild(dim->items);
    // After damage the rescued piles count as a change, so the next save writes them to a fresh
    // file. If the old one could not be moved away, kept prevents that write.
    if (damaged)
        _ws_items_set_aside(dim, path);
    // Loading is no change: the file already says this much.
    dim->items->changed = damaged ? 1 : 0;
    mem_free(bytes);
    mem_free(path);
    return true;
}

// Turns the piles into file bytes without touching the disk, so the write can happen apart from
// it. On success the caller owns the path and the bytes; on false both are NULL and the changed
// flag stays as it was.
bool ws_items_serialize(ws_dimension_t *dim, char **out_path, uint8_t **out_bytes, uint64_t *out_length)
{
    *out_path = nullptr, *out_bytes = nullptr, *out_length = 0;
    ws_items_dim_t *it = dim->items;
    if (!it || it->kept)
        return false;
    // Five bytes are the version and the pile count.
    uint64_t size = 5;
    uint32_t named = 0;
    for (uint64_t i = 0; i < it->count; i++) {
        const item_def_t *def = items_def_by_id(it->piles[i].item);
        if (!def || !def->id)
            continue;
        named++;
        // The fixed fields take 30 bytes: 12 for the cell, 12 for the offsets, 2 for face and
        // orientation and 4 for the count. The other 2 are for what the string needs beside its
        // characters.
        size += 32 + strlen(def->id) + item_state_bound(&it->piles[i].state, 1);
    }
    char *path = _ws_items_path(dim);
    uint8_t *bytes = path ? (uint8_t *)mem_alloc(size) : nullptr;
    if (!bytes) {
        mem_free(path);
        return false;
    }
    net_buffer_t w = net_buffer_writer(bytes, size);
    net_buffer_write_u8(&w, WS_ITEMS_VERSION);
    net_buffer_write_u32(&w, named);
    for (uint64_t i = 0; i < it->count; i++) {
        const ws_item_t *p = &it->piles[i];
        const item_def_t *def = items_def_by_id(p->item);
        // Must skip the same piles as the first pass, or the count in the header would not match
        // the entries that follow.
        if (!def || !def->id)
            continue;
        net_buffer_write_i32(&w, p->x), net_buffer_write_i32(&w, p->y), net_buffer_write_i32(&w, p->z);
        net_buffer_write_float(&w, p->ox), net_buffer_write_float(&w, p->oy), net_buffer_write_float(&w, p->oz);
        net_buffer_write_u8(&w, p->face);
        net_buffer_write_u8(&w, p->orientation);
        net_buffer_write_u32(&w, p->count);
        net_buffer_write_string(&w, def->id);
        item_state_write(&w, &p->state, 1);
    }
    if (!net_buffer_ok(&w)) {
        mem_free(bytes);
        mem_free(path);
        return false;
    }
    *out_path = path, *out_bytes = bytes, *out_length = w.position;
    // Cleared before the bytes reach the disk. A write that fails later is remembered in
    // write_failed instead.
    it->changed = 0;
    return true;
}

bool ws_items_write(ws_dimension_t *dim, const char *path, const uint8_t *bytes, uint64_t length)
{
    char tmp[4096];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // The bytes go to a temporary file that is then renamed over the real one, so a write that
    // breaks off leaves the previous file whole. A path too long for the buffer counts as a
    // failure.
    if (n <= 0 || (size_t)n >= sizeof tmp || !file_write_new_sync(tmp, bytes, length) || !file_rename(tmp, path)) {
        logger_log(LOG_WARN, WS_TAG, "Failed to write '%s'", path);
        if (dim->items)
            dim->items->write_failed.store(1);
        return false;
    }
    return true;
}

void ws_items_save(ws_dimension_t *dim)
{
    ws_items_dim_t *it = dim->items;
    // A failed write is tried again here even when no pile has changed since.
    if (!it || (!it->changed && !it->write_failed.load()))
        return;
    char *path = nullptr;
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    if (!ws_items_serialize(dim, &path, &bytes, &length))
        return;
    // Must be cleared before the write, which sets it again on failure; clearing it afterwards
    // would wipe out that mark.
    it->write_failed.store(0);
    ws_items_write(dim, path, bytes, length);
    mem_free(bytes);
    mem_free(path);
}

void ws_items_close(ws_dimension_t *dim)
{
    ws_items_dim_t *it = dim->items;
    if (!it)
        return;
    // The states own memory of their own and must go before the array that holds them.
    for (uint64_t i = 0; i < it->count; i++)
        item_state_free(&it->piles[i].state);
    ws_items_index_free(it);
    mem_free(it->piles);
    mem_free(it->flow);
    mem_free(it->surfaces);
    // The record came from new and goes back through delete, while its arrays came from the mem_
    // functions.
    delete it;
    dim->items = nullptr;
}

// ---- players and scripts ----

// The service mutex, then the edit lock, unless this thread holds the lock.
static bool _ws_items_lock(uint16_t dimension, ws_dimension_t **out)
{
    // Returns whether the mutex was taken, which the caller must pass to _ws_items_unlock. The
    // locks are held even when *out is NULL, so the unlock is due in that case too. A thread
    // already holding the edit lock skips the mutex, since taking it second would reverse the
    // order and could deadlock.
    const bool outer = !world_service_edit_held();
    if (outer)
        thread_mutex_lock(&g_ws_service_mutex);
    ws_edit_lock();
    *out = g_ws_active.load() ? ws_dim_get(dimension) : nullptr;
    if (*out && (*out)->items)
        return outer;
    *out = nullptr;
    return outer;
}

static void _ws_items_unlock(bool outer)
{
    ws_edit_unlock();
    if (outer)
        thread_mutex_unlock(&g_ws_service_mutex);
}

void world_service_items_send(const uint8_t uuid[16], uint16_t dimension)
{
    if (!uuid || !g_ws_active.load())
        return;
    uint8_t *bytes = (uint8_t *)mem_alloc(_WS_SEND_BYTES);
    if (!bytes)
        return;
    ws_dimension_t *dim = nullptr;
    const bool outer = _ws_items_lock(dimension, &dim);
    // The lock is held over all batches, so no pile can be moved, missed or sent twice between
    // them. One buffer serves each batch in turn, and the last one carries just the rest.
    for (uint64_t start = 0; dim && start < dim->items->count; start += WS_ITEMS_BATCH) {
        const uint64_t left = dim->items->count - start;
        const uint16_t run = (uint16_t)(left < WS_ITEMS_BATCH ? left : WS_ITEMS_BATCH);
        net_buffer_t w = net_buffer_writer(bytes, _WS_SEND_BYTES);
        bool ok = packet_item_spawn_batch_header_write(&w, run);
        for (uint16_t i = 0; ok && i < run; i++)
            ok = _ws_spawn_write(&w, dimension, &dim->items->piles[start + i]);
        if (ok && net_buffer_ok(&w))
            ws_net_ops()->send_reliable(g_service.network, uuid, PACKET_ITEM_SPAWN_BATCH, bytes,
                                        (uint32_t)w.position);
    }
    _ws_items_unlock(outer);
    mem_free(bytes);
}

static void _ws_info_fill(ws_item_info_t *row, const ws_item_t *p)
{
    row->id = p->id;
    row->x = p->x, row->y = p->y, row->z = p->z;
    row->ox = p->ox, row->oy = p->oy, row->oz = p->oz;
    row->face = p->face, row->orientation = p->orientation;
    row->item = p->item;
    row->count = p->count;
    // The payload stays with the pile; scripts see only that there is one.
    item_state_t bare = p->state;
    // Only the local copy loses its payload pointer; the pile keeps its own. The flag set below is
    // what tells the script about it.
    bare.payload = nullptr;
    item_state_copy(&row->state, &bare);
    if (p->state.payload)
        row->state.flags |= ITEM_STATE_FLAG_PAYLOAD;
    row->vx = p->vx, row->vy = p->vy, row->vz = p->vz;
    row->mass = ws_item_mass(p);
    row->awake = p->awake;
}

// Returns how many piles match, even beyond max, while rows gets at most max of them. A caller can
// thus pass NULL rows to learn the size first. A NULL cell or a negative radius matches the whole
// dimension.
static uint64_t _ws_items_query(uint16_t dimension, const int32_t *cell, int32_t radius, ws_item_info_t *rows,
                                uint64_t max)
{
    if (!g_ws_active.load())
        return 0;
    ws_dimension_t *dim = nullptr;
    const bool outer = _ws_items_lock(dimension, &dim);
    uint64_t n = 0;
    // A small box asks the cells' index; a large one walks the list.
    const uint64_t side = radius >= 0 ? 2u * (uint64_t)radius + 1u : UINT64_MAX;
    // The index path is used up to a side of 64, so a radius of at most 31. Cells this far from
    // the ends of the int32 range cannot overflow when the offsets are added.
    const bool inside = cell && std::llabs((int64_t)cell[0]) < INT32_MAX - 64 &&
                        std::llabs((int64_t)cell[1]) < INT32_MAX - 64 && std::llabs((int64_t)cell[2]) < INT32_MAX - 64;
    // The index pays off only when the box has at most a quarter as many cells as there are piles.
    // Radius 2 gives 5 * 5 * 5 = 125 cells and needs 500 piles. The side is tested before it is
    // cubed, so the product stays small.
    if (dim && inside && side <= 64 && side * side * side <= dim->items->count / 4) {
        std::vector<uint32_t> found;
        ws_cell_piles_t piles;
        for (int32_t dx = -radius; dx <= radius; dx++)
            for (int32_t dy = -radius; dy <= radius; dy++)
                for (int32_t dz = -radius; dz <= radius; dz++) {
                    ws_cell_piles(dim, cell[0] + dx, cell[1] + dy, cell[2] + dz, &piles);
                    found.insert(found.end(), piles.index, piles.index + piles.count);
                }
        // Sorting restores list order, so both paths return the same piles in the same order, also
        // when max cuts them short.
        std::sort(found.begin(), found.end());
        for (uint32_t i : found) {
            if (rows && n < max)
                _ws_info_fill(&rows[n], &dim->items->piles[i]);
            n++;
        }
        _ws_items_unlock(outer);
        return n;
    }
    for (uint64_t i = 0; dim && i < dim->items->count; i++) {
        const ws_item_t *p = &dim->items->piles[i];
        // Distances are taken in 64 bits, as two int32 coordinates can lie further apart than an
        // int32 holds.
        if (cell && radius >= 0 &&
            (std::llabs((int64_t)p->x - cell[0]) > radius || std::llabs((int64_t)p->y - cell[1]) > radius ||
             std::llabs((int64_t)p->z - cell[2]) > radius))
            continue;
        if (rows && n < max)
            _ws_info_fill(&rows[n], p);
        n++;
    }
    _ws_items_unlock(outer);
    return n;
}

uint64_t world_service_items_get(uint16_t dimension, ws_item_info_t *rows, uint64_t max)
{
    return _ws_items_query(dimension, nullptr, -1, rows, max);
}

uint64_t world_service_items_near(uint16_t dimension, int32_t x, int32_t y, int32_t z, int32_t radius,
                                  ws_item_info_t *rows, uint64_t max)
{
    const int32_t cell[3] = {x, y, z};
    return _ws_items_query(dimension, cell, radius, rows, max);
}

uint32_t world_service_item_spawn_sync(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                       uint32_t count, const item_state_t *state)
{
    const uint16_t id = item ? items_id_get(item) : 0;
    if (id == 0 || count == 0 || !g_ws_active.load())
        return 0;
    ws_dimension_t *dim = nullptr;
    const bool outer = _ws_items_lock(dimension, &dim);
    uint32_t first = 0;
    // The room is checked first under the same lock, so a request that does not fit whole adds
    // nothing: with room for 10, asking for 11 returns 0. The id returned may be that of an older
    // pile that was topped up, and removing it takes that whole pile.
    if (dim && ws_cell_room(dim, x, y, z, id, state) >= count)
        ws_cell_add(dim, x, y, z, id, count, 255, 0.0f, orient_from_face(1, 0.0f), false, &first, state);
    _ws_items_unlock(outer);
    return first;
}

bool world_service_item_remove_sync(uint16_t dimension, uint32_t id)
{
    if (!g_ws_active.load())
        return false;
    ws_dimension_t *dim = nullptr;
    const bool outer = _ws_items_lock(dimension, &dim);
    bool found = false;
    ws_item_t *p = dim ? ws_item_find(dim, id) : nullptr;
    if (p) {
        // The drop moves another pile into this place, so p must not be read afterwards; the
        // broadcast uses the id passed in.
        ws_item_entity_drop(dim, (uint64_t)(p - dim->items->piles));
        ws_item_despawn_broadcast(id);
        found = true;
    }
    _ws_items_unlock(outer);
    return found;
}

// ---- edits ----

void ws_gen_items_spawn(ws_dimension_t *dim, const worldgen_item_spawns_t *spawns)
{
    // Generated items are not opened here but queued as edit commands, which ws_items_cmd_apply
    // turns into piles. Entries without an item or with a count of 0 or less are passed over.
    for (uint32_t i = 0; dim && spawns && i < spawns->count; i++) {
        const worldgen_item_spawn_t *s = &spawns->items[i];
        if (s->item == 0 || s->count <= 0)
            continue;
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_GEN_ITEM, dim->index);
        if (!cmd)
            return;
        cmd->god_mode = 1;
        cmd->cell[0] = s->x, cmd->cell[1] = s->y, cmd->cell[2] = s->z;
        cmd->item = s->item;
        cmd->count = (uint32_t)s->count;
        ws_edit_push(cmd, true);
    }
}

static uint32_t _ws_cell_item_count(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item)
{
    // Summed in 64 bits and held at the uint32 maximum, so a huge total cannot wrap round to a
    // small one and slip under a cap.
    uint64_t n = 0;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; k < cell.count; k++)
        if (dim->items->piles[cell.index[k]].item == item)
            n += dim->items->piles[cell.index[k]].count;
    return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

void ws_items_cmd_apply(ws_dimension_t *dim, const ws_edit_cmd_t *cmd)
{
    if (!dim || !dim->items || !cmd || cmd->item == 0 || cmd->count == 0)
        return;
    const int32_t x = cmd->cell[0], y = cmd->cell[1], z = cmd->cell[2];
    const item_state_t *state = cmd->has_item_state ? &cmd->item_state : nullptr;
    if (cmd->kind == WS_EDIT_GEN_ITEM) {
        // The yaw comes from the cell alone, so the same cell gives the same turn each time. The
        // casts through uint32_t keep the sign bits of negative coordinates out of the upper half.
        uint64_t seed = ((uint64_t)(uint32_t)x << 40) ^ ((uint64_t)(uint32_t)y << 20) ^ (uint64_t)(uint32_t)z;
        const float yaw = 6.2831853f * rand_next_float(&seed);
        // Placed without force: whatever the cell has no room for is dropped.
        ws_cell_add(dim, x, y, z, cmd->item, cmd->count, 255, 0.0f, orient_from_face(1, yaw), false, nullptr, state);
        return;
    }
    // A cap of 0 means no limit. With a cap of 10, a cell that already holds 10 of the item, over
    // all its piles and whatever their state, takes nothing more.
    if (cmd->cap > 0 && _ws_cell_item_count(dim, x, y, z, cmd->item) >= cmd->cap)
        return;
    // A hang face takes precedence over an exact placement, and 255 stands for no face. Only a
    // command with neither goes to the overflow placement.
    if (cmd->hang_face != 255)
        ws_item_hang_locked(dim, x, y, z, cmd->item, cmd->count, cmd->hang_face, state);
    else if (cmd->exact)
        ws_item_place_at_locked(dim, x, y, z, cmd->item, cmd->count, state);
    else
        ws_item_place_overflow_locked(dim, x, y, z, cmd->item, cmd->count, state);
}
