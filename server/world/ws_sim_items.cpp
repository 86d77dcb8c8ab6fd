// Loose items for scripts: spawn, list, push, move, offer to a block entity
// and output from one. The sim forms expect the world edit lock held; the
// push has a twin that takes it.
#include "server/world/ws_sim.h"

#include <cmath>
#include <cstring>

#include "content/block_entities.h"
#include "content/item_state.h"
#include "content/items.h"
#include "engine/str.h"
#include "physics/phys_gravity.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"

// Block-entity world faces: bottom, top, front (-z), back (+z), left (-x),
// right (+x); opposite faces differ in the lowest bit.
static const int32_t _FACE_DIRS[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

static float _clamp01(float v)
{
    // NaN fails both comparisons and comes back unchanged, so callers must reject non-finite
    // values first, as the move does.
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Finds the pile by id and turns its pointer into a position in the dimension's pile array;
// UINT64_MAX means no such pile.
static uint64_t _pile_index(ws_dimension_t *dim, uint32_t id)
{
    const ws_item_t *pile = ws_item_find(dim, id);
    return pile ? (uint64_t)(pile - dim->items->piles) : UINT64_MAX;
}

// Takes count from the pile (removing it when none is left).
static void _pile_lower(ws_dimension_t *dim, uint32_t id, uint32_t count)
{
    const uint64_t i = _pile_index(dim, id);
    if (i == UINT64_MAX)
        return;
    ws_items_dim_t *it = dim->items;
    // Strictly less, so a count equal to or above what the pile holds removes it and the
    // subtraction can't wrap: from 5, taking 3 leaves 2, while taking 5 or 8 drops the pile.
    if (count < it->piles[i].count) {
        it->piles[i].count -= count;
        ws_item_spawn_broadcast(dim, &it->piles[i]);
    } else {
        ws_item_entity_drop(dim, i);
        ws_item_despawn_broadcast(id);
    }
    it->changed = 1;
}

bool world_service_sim_item_spawn(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                  uint32_t count, const item_state_t *state)
{
    const uint16_t id = item ? items_id_get(item) : 0;
    // An item id of 0 stands for no name or an unknown item, and the dimension is looked up only
    // once id and count are both nonzero.
    ws_dimension_t *dim = id && count ? ws_sim_dim_at(dimension, x, y, z) : nullptr;
    if (!dim)
        return false;
    ws_item_place_at_locked(dim, x, y, z, id, count, state);
    return true;
}

uint32_t world_service_sim_items_get(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_sim_item_row_t *out,
                                     uint32_t max)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    uint32_t n = 0;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y, z, &cell);
    for (uint32_t k = 0; it && k < cell.count && n < max; k++) {
        const ws_item_t *pile = &it->piles[cell.index[k]];
        const item_def_t *def = items_def_by_id(pile->item);
        // Without an output array the piles are still counted, up to max.
        if (out) {
            ws_sim_item_row_t *row = &out[n];
            *row = ws_sim_item_row_t{};
            row->id = pile->id;
            // A pile whose definition can't be found is still listed, with an empty item name.
            string_copy(row->item, def && def->id ? def->id : "", sizeof(row->item));
            row->count = pile->count;
            row->ox = pile->ox, row->oy = pile->oy, row->oz = pile->oz;
            row->face = pile->face;
            row->vx = pile->vx, row->vy = pile->vy, row->vz = pile->vz;
            row->mass = ws_item_mass(pile);
        }
        n++;
    }
    return n;
}

bool world_service_sim_item_push(uint16_t dimension, uint32_t id, float x, float y, float z, uint8_t impulse)
{
    // The item is found by id alone, so no cell is needed here. Non-finite components are refused
    // up front because a NaN added to the velocity or force would stay there through every later
    // sum.
    ws_dimension_t *dim = ws_dim_get(dimension);
    ws_item_t *pile = dim && std::isfinite(x) && std::isfinite(y) && std::isfinite(z) ? ws_item_find(dim, id)
                                                                                      : nullptr;
    if (!pile)
        return false;
    if (ws_item_glued(pile))
        pile->face = 255;
    if (impulse) {
        // Written as a negated comparison so that a NaN mass is refused along with zero and
        // negative ones. An impulse of 6 on a mass of 2 adds 3 to the velocity.
        const float mass = ws_item_mass(pile);
        if (!(mass > 0.0f))
            return false;
        pile->vx += x / mass, pile->vy += y / mass, pile->vz += z / mass;
    } else {
        // Forces accumulate, so several pushes add up until the sum is consumed.
        pile->fx += x, pile->fy += y, pile->fz += z;
    }
    ws_item_motion_wake_if_loose(dim, pile);
    return true;
}

bool world_service_item_push_sync(uint16_t dimension, uint32_t id, float x, float y, float z, uint8_t impulse)
{
    // The lock is taken only when the caller doesn't hold it and released only when taken here, so
    // a caller already inside an edit keeps its hold.
    const bool held = world_service_edit_held();
    if (!held)
        ws_edit_lock();
    const bool pushed = world_service_sim_item_push(dimension, id, x, y, z, impulse);
    if (!held)
        ws_edit_unlock();
    return pushed;
}

bool world_service_sim_item_move(uint16_t dimension, uint32_t id, int32_t x, int32_t y, int32_t z, float ox,
                                 float oy, float oz)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    ws_item_t *pile = dim ? ws_item_find(dim, id) : nullptr;
    if (!pile || !std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(oz))
        return false;
    ox = _clamp01(ox), oy = _clamp01(oy), oz = _clamp01(oz);
    // Within the same cell only the offsets change: no slot is needed and a hung item keeps its
    // face.
    if (pile->x == x && pile->y == y && pile->z == z) {
        pile->ox = ox, pile->oy = oy, pile->oz = oz;
        ws_item_spawn_broadcast(dim, pile);
        dim->items->changed = 1;
        return true;
    }
    if (!ws_machine_chunk_at(dim, x, y, z) || physics_cell_is_floor(dim->store, &dim->params, x, y, z))
        return false;
    if (ws_cell_slot_count(dim, x, y, z) >= WS_CELL_PILES_MAX) {
        // A full cell takes the pile only into a stack it joins.
        ws_item_t *into = ws_cell_stack_find(dim, x, y, z, pile->item, &pile->state);
        // All or nothing: with a stack limit of 64, a pile of 5 can't join one of 60. The sum is
        // 64-bit so that two large counts can't wrap past the limit.
        if (!into || into == pile || (uint64_t)into->count + pile->count > ws_item_stack_max(pile->item))
            return false;
        const uint32_t moving = pile->count;
        // The merge is given both counts as they were before joining, so it has to run before the
        // target's count is raised.
        item_state_merge(&into->state, into->count, &pile->state, moving, ws_cell_ambient_k(dim, x, y, z));
        into->count += moving;
        // Removing the source may shift the pile array, so the target is remembered by id and
        // looked up again before it is broadcast.
        const uint32_t into_id = into->id;
        _pile_lower(dim, id, moving);
        ws_item_t *kept = ws_item_find(dim, into_id);
        if (kept)
            ws_item_spawn_broadcast(dim, kept);
        return true;
    }
    // A hung item lets go when it changes cell; only face 1, lying on top, is kept.
    if (pile->face != 1)
        pile->face = 255;
    ws_item_cell_move(dim, pile, x, y, z);
    pile->ox = ox, pile->oy = oy, pile->oz = oz;
    ws_item_spawn_broadcast(dim, pile);
    dim->items->changed = 1;
    ws_item_motion_wake_if_loose(dim, pile);
    return true;
}

// Offers the pile to the block entity at the cell through the face (255
// none); what the slots take leaves the pile. Returns the units taken.
static uint32_t _item_offer_locked(ws_dimension_t *dim, uint32_t id, int32_t x, int32_t y, int32_t z, uint8_t face)
{
    ws_item_t *pile = ws_item_find(dim, id);
    // Items carrying a payload, shown by either the pointer or the flag, are never offered to
    // slots.
    if (!pile || pile->count == 0 || pile->state.payload || (pile->state.flags & ITEM_STATE_FLAG_PAYLOAD))
        return 0;
    const item_def_t *def = items_def_by_id(pile->item);
    if (!def)
        return 0;
    // The slots work on a copy that is freed here, so the pile keeps its own state for whatever
    // units remain.
    item_state_t copy{};
    item_state_copy(&copy, &pile->state);
    const uint32_t taken = ws_entity_slots_offer_locked(dim, x, y, z, def, pile->count, &copy, face);
    item_state_free(&copy);
    if (taken > 0)
        _pile_lower(dim, id, taken);
    return taken;
}

uint32_t world_service_sim_item_offer(uint16_t dimension, uint32_t id, int32_t x, int32_t y, int32_t z)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    return dim ? _item_offer_locked(dim, id, x, y, z, 255) : 0;
}

uint32_t world_service_sim_item_output(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                       uint32_t count, const item_state_t *state)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    const item_def_t *def = item ? items_def_get(item) : nullptr;
    block_entity_t *entity = dim && def && count ? chunk_store_block_entity_get(dim->store, x, y, z) : nullptr;
    if (!entity)
        return 0;
    uint8_t out_face = 255;
    // The face modes are packed two bits per face, so face 2 sits in bits 4 and 5. The
    // lowest-numbered out face wins.
    for (uint8_t f = 0; f < 6 && out_face == 255; f++)
        if (((entity->face_modes >> (2 * f)) & 3u) == BLOCK_ENTITY_MODE_OUT)
            out_face = f;
    if (out_face == 255)
        return 0;
    // The modes are stored for the entity's own faces, so the cell's orientation is needed to find
    // the world direction.
    const uint8_t world = block_entity_face_world(ws_cell_orient(dim, x, y, z), out_face);
    const int32_t nx = x + _FACE_DIRS[world][0], ny = y + _FACE_DIRS[world][1], nz = z + _FACE_DIRS[world][2];
    if (!ws_machine_chunk_at(dim, nx, ny, nz))
        return 0;
    uint32_t placed = 0;
    if (chunk_store_block_entity_get(dim->store, nx, ny, nz)) {
        // The item enters the neighbour by the opposite face: leaving through right (5) gives 5 ^
        // 1 = 4, left. That world face is then converted with the neighbour's own orientation,
        // which may differ from the source's.
        const uint8_t toward = (uint8_t)(world ^ 1u);
        const uint8_t local = block_entity_face_local(ws_cell_orient(dim, nx, ny, nz), toward);
        placed = ws_entity_slots_offer_locked(dim, nx, ny, nz, def, count, state, local);
        if (placed >= count)
            return count;
    }
    // Only what the neighbour's slots refused goes loose: of 10 units with 6 accepted, 4 are
    // placed. The full count is returned because loose units also count as output.
    ws_item_place_at_locked(dim, nx, ny, nz, items_id_get(item), count - placed, state);
    return count;
}
