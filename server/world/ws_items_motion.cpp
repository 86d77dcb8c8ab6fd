// Loose piles as small rigid bodies: gravity, buoyancy and drag in liquids,
// drift with the liquid flow, friction, belts, bounces off walls, rest and
// merging, and ITEM_MOTION datagrams thinned out by dead reckoning. Also the
// per-dimension flow table the physics fills and the moving-surface list
// block-entity scripts set.
#include <cmath>
#include <cstring>
#include <vector>

#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "physics/phys_gravity.h"
#include "physics/phys_runs.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "server/world/ws_heat_items.h"

// Advances the awake, loose piles by one step and tells clients where they go.
// ws_items_motion_step wakes sleepers lying in a flow, then takes each pile through forces, floor
// friction and axis-by-axis movement, after which it goes to sleep and perhaps merges, or is sent
// if clients would misplace it. Contacts are queued by id and offered to block entities after the
// walk, because that can remove piles. motion_tick is the shared clock: flow readings and moving
// surfaces are stamped with it, and a surface acts only in the step whose tick it carries.
#define _WS_REST_SPEED 0.05f
// Compared with >, so the tenth slow step in a row puts a pile to sleep.
#define _WS_REST_STEPS 9u
// In cells, summed over the three axes.
#define _WS_SEND_ERROR 0.05f
// The twentieth step since the last send goes out even if the prediction still fits.
#define _WS_SEND_EVERY 19u
// An oy up to this counts as lying on the bottom of the cell.
#define _WS_ON_FLOOR 0.001f

// ---- handing piles to block entities ----

// A pile that came to rest against a cell is offered to the slots of the
// block entity there (a multiblock member's master) when the touched face
// takes items in; what the slots take leaves the pile.
static void _ws_item_pull(ws_dimension_t *dim, uint32_t id, int32_t x, int32_t y, int32_t z, uint8_t world_face)
{
    block_entity_t *entity = ws_machine_chunk_at(dim, x, y, z) ? chunk_store_block_entity_get(dim->store, x, y, z)
                                                               : nullptr;
    int32_t ex = x, ey = y, ez = z;
    // A member hands over to its master, whose cell then supplies the type, the face modes and the
    // orientation.
    if (ws_is_member(entity)) {
        ex = entity->master_x, ey = entity->master_y, ez = entity->master_z;
        entity = ws_machine_chunk_at(dim, ex, ey, ez) ? chunk_store_block_entity_get(dim->store, ex, ey, ez)
                                                      : nullptr;
    }
    const block_entity_type_t *type = entity && entity->type_id ? block_entity_type_by_id(entity->type_id) : nullptr;
    if (!ws_entity_has_slots(type) || world_face > 5)
        return;
    // The contact names a face in world directions, while the modes are kept per face of the block
    // as it is turned.
    const uint8_t face = block_entity_face_local(ws_cell_orient(dim, ex, ey, ez), world_face);
    if (block_entity_face_effective(type, entity->face_modes, face) != 1)
        return;
    // Looked up by id because the pile may be gone since the contact, merged at rest or taken by
    // an earlier pull.
    ws_item_t *pile = ws_item_find(dim, id);
    if (!pile || pile->count == 0 || pile->state.payload || (pile->state.flags & ITEM_STATE_FLAG_PAYLOAD))
        return;
    const item_def_t *def = items_def_by_id(pile->item);
    if (!def)
        return;
    // The offer works on a copy of the state, freed right after, so the pile keeps its own
    // whatever the slots take.
    item_state_t state{};
    item_state_copy(&state, &pile->state);
    const uint32_t taken = ws_entity_slots_offer_locked(dim, x, y, z, def, pile->count, &state, face);
    item_state_free(&state);
    if (taken == 0)
        return;
    ws_items_dim_t *it = dim->items;
    // Found afresh, so that nothing rests on the earlier pointer still being good after the offer.
    ws_item_t *left = ws_item_find(dim, id);
    if (!left)
        return;
    // Of 10 with 4 taken, 6 stay and are announced again; with all 10 taken the pile goes, and the
    // despawn uses the id passed in because the pile is no longer there.
    if (taken < left->count) {
        left->count -= taken;
        ws_item_spawn_broadcast(dim, left);
    } else {
        ws_item_entity_drop(dim, (uint64_t)(left - it->piles));
        ws_item_despawn_broadcast(id);
    }
    it->changed = 1;
}

// The outgoing batch; only the simulation thread fills it, under the lock.
static packet_item_motion_t g_item_motion;

struct _ws_material_t {
    float friction, restitution, density;
};

// A contact to be dealt with after the walk. It keeps the id, since a list index may belong to
// another pile by then.
struct _ws_pull_t {
    uint32_t id;
    int32_t x, y, z;
    uint8_t face;
};

// Friction, bounce and density for an item, falling back to 0.5, 0.3 and 2000. A strata item takes
// its block's friction and bounce as they are, zero included, whereas for other items a zero
// counts as unset. Density comes out above zero in each case, which the step needs because it
// divides by it.
static _ws_material_t _ws_material(uint16_t item)
{
    _ws_material_t m{0.5f, 0.3f, 2000.0f};
    const item_def_t *def = items_def_by_id(item);
    if (!def)
        return m;
    const uint16_t strata = ws_item_strata_def(def);
    if (strata) {
        const block_def_t *block = blocks_def_by_id(strata);
        if (block && block->has_properties)
            m.friction = block->props.friction, m.restitution = block->props.restitution;
        const float density = physics_run_density(strata, 0);
        m.density = density > 0.0f ? density : 2000.0f;
        return m;
    }
    m.density = def->density > 0.0f ? def->density : 2000.0f;
    m.friction = def->friction > 0.0f ? def->friction : 0.5f;
    m.restitution = def->restitution > 0.0f ? def->restitution : 0.3f;
    return m;
}

// The code returned is 1 for a liquid and 2 for a cell that stops piles, as the callers here read
// it. density and fill may be null, and fill is capped at 1.
static int _ws_medium(ws_dimension_t *dim, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      float *density, float *fill)
{
    float d = 0.0f, f = 0.0f;
    const int m = physics_cell_item_medium(dim->store, params, x, y, z, &d, &f);
    if (density)
        *density = d;
    if (fill)
        *fill = f < 1.0f ? f : 1.0f;
    return m;
}

bool ws_item_glued(const ws_item_t *pile)
{
    return pile->face != 1 && pile->face != 255;
}

// A liquid does not block, so piles sink into it.
bool ws_item_blocked(ws_dimension_t *dim, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    return _ws_medium(dim, params, x, y, z, nullptr, nullptr) == 2;
}

static void _ws_wake_with(ws_dimension_t *dim, const physics_params_t *params, ws_item_t *p)
{
    if (ws_item_glued(p) || p->awake)
        return;
    // A pile lying on a solid floor outside liquid would just fall asleep again, so it is left
    // alone. One in liquid is woken even on the bottom, as it may float or drift.
    if (p->oy <= _WS_ON_FLOOR && _ws_medium(dim, params, p->x, p->y, p->z, nullptr, nullptr) != 1 &&
        ws_item_blocked(dim, params, p->x, p->y - 1, p->z))
        return;
    p->awake = 1;
    p->rest_steps = 0;
}

void ws_item_motion_wake_if_loose(ws_dimension_t *dim, ws_item_t *pile)
{
    if (!dim || !pile || ws_item_glued(pile) || pile->awake)
        return;
    // The physics parameters belong to the column, so they are fetched after the cheap tests have
    // passed.
    physics_params_t params;
    ws_dim_params_at(dim, pile->x, pile->z, &params);
    _ws_wake_with(dim, &params, pile);
}

// For use once the cell at x, y, z has changed: if it no longer blocks, the piles in the cell
// above lose their floor and wake. Piles higher up are not touched.
void ws_items_drop_above(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || it->count == 0)
        return;
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    if (ws_item_blocked(dim, &params, x, y, z))
        return;
    ws_cell_piles_t cell;
    ws_cell_piles(dim, x, y + 1, z, &cell);
    // Waking changes neither the list nor a cell, so the indices stay good throughout the loop.
    for (uint32_t k = 0; k < cell.count; k++)
        _ws_wake_with(dim, &params, &it->piles[cell.index[k]]);
}

// ---- the flow table ----

static uint64_t _ws_flow_key(int32_t x, int32_t y, int32_t z)
{
    // Packs 21 bits of each coordinate, negative ones by their low bits. Cells 2097152 apart on an
    // axis therefore share a key.
    return ((uint64_t)(x & 0x1FFFFF) << 42) | ((uint64_t)(y & 0x1FFFFF) << 21) | (uint64_t)(z & 0x1FFFFF);
}

static uint64_t _ws_flow_start(uint64_t key, uint64_t capacity)
{
    // The mask needs a power-of-two capacity, which doubling from 256 gives.
    return ((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

// Returns the entry with the key or the free slot where it would go, and null when the table is
// full without it. The search stops at the first unused slot, so stale entries keep their place
// until a rebuild.
static ws_flow_entry_t *_ws_flow_slot(ws_flow_entry_t *table, uint64_t capacity, uint64_t key)
{
    for (uint64_t i = _ws_flow_start(key, capacity), n = 0; n < capacity; i = (i + 1) & (capacity - 1), n++)
        if (!table[i].used || table[i].key == key)
            return &table[i];
    return nullptr;
}

// Moves the fresh entries to a new table and leaves the stale ones behind. Without memory the old
// table stays as it was.
static bool _ws_flow_rebuild(ws_items_dim_t *it)
{
    uint64_t live = 0;
    for (uint64_t i = 0; i < it->flow_capacity; i++)
        live += it->flow[i].used && it->motion_tick - it->flow[i].tick <= WS_FLOW_MAX_AGE ? 1u : 0u;
    uint64_t capacity = it->flow_capacity ? it->flow_capacity : 256u;
    // Leaves the new table at most a quarter full, well under the half that triggers the next
    // rebuild: 100 live entries need 512 slots, as 256 / 4 is less than 101. If most entries were
    // stale, the size stays the same.
    while (capacity / 4 < live + 1)
        capacity *= 2;
    ws_flow_entry_t *table = (ws_flow_entry_t *)mem_calloc(capacity, sizeof(ws_flow_entry_t));
    if (!table)
        return false;
    uint64_t count = 0;
    for (uint64_t i = 0; i < it->flow_capacity; i++) {
        const ws_flow_entry_t *e = &it->flow[i];
        if (!e->used || it->motion_tick - e->tick > WS_FLOW_MAX_AGE)
            continue;
        *_ws_flow_slot(table, capacity, e->key) = *e;
        count++;
    }
    mem_free(it->flow);
    it->flow = table;
    it->flow_capacity = capacity;
    it->flow_count = count;
    return true;
}

void ws_physics_on_flow(void *user, int32_t x, int32_t y, int32_t z, float vx, float vz)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || !std::isfinite(vx) || !std::isfinite(vz))
        return;
    // Keeps the table at most half full; if that needs memory and there is none, this reading is
    // dropped.
    if ((it->flow_count + 1) * 2 > it->flow_capacity && !_ws_flow_rebuild(it))
        return;
    const uint64_t key = _ws_flow_key(x, y, z);
    ws_flow_entry_t *e = _ws_flow_slot(it->flow, it->flow_capacity, key);
    if (!e)
        return;
    // Several reports for a cell within one tick add up, and the first report of a later tick
    // replaces the old sum.
    if (e->used && e->tick == it->motion_tick) {
        e->fx += vx, e->fz += vz;
    } else {
        if (!e->used)
            it->flow_count++;
        *e = ws_flow_entry_t{key, vx, vz, it->motion_tick, 1};
    }
    it->flow_last = it->motion_tick;
    it->flow_reported = 1;
}

bool ws_flow_get(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float *out_x, float *out_z)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    *out_x = 0.0f, *out_z = 0.0f;
    // One look at the latest report rules out the whole table once the flow has been quiet for
    // more than 60 ticks. The unsigned difference stays right when the tick counter wraps.
    if (!it || it->flow_count == 0 || !it->flow_reported || it->motion_tick - it->flow_last > WS_FLOW_MAX_AGE)
        return false;
    const uint64_t key = _ws_flow_key(x, y, z);
    const ws_flow_entry_t *e = _ws_flow_slot(it->flow, it->flow_capacity, key);
    if (!e || !e->used)
        return false;
    const uint32_t age = it->motion_tick - e->tick;
    if (age > WS_FLOW_MAX_AGE)
        return false;
    // The reading fades with simulated time, taking the last step length for all the ticks
    // between: at 0.05 a step, one 20 ticks old has exp(-1), about 0.37, of its strength left.
    const float decay = std::exp(-it->last_step * (float)age);
    *out_x = e->fx * decay, *out_z = e->fz * decay;
    return true;
}

// Takes the locks itself and gives zeros when there is no reading. Either output may be null.
bool world_service_flow_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, float *out_x, float *out_z)
{
    float fx = 0.0f, fz = 0.0f;
    bool found = false;
    if (g_ws_active.load()) {
        // The service mutex comes before the edit lock, and is taken only when the caller does not
        // already hold the edit.
        const bool outer = !world_service_edit_held();
        if (outer)
            thread_mutex_lock(&g_ws_service_mutex);
        ws_edit_lock();
        // Asked again under the locks, since the service may have stopped while this thread
        // waited.
        ws_dimension_t *dim = g_ws_active.load() ? ws_dim_get(dimension) : nullptr;
        found = dim && ws_flow_get(dim, x, y, z, &fx, &fz);
        ws_edit_unlock();
        if (outer)
            thread_mutex_unlock(&g_ws_service_mutex);
    }
    if (out_x)
        *out_x = fx;
    if (out_z)
        *out_z = fz;
    return found;
}

// ---- moving surfaces ----

static ws_surface_t *_ws_surface_find(ws_items_dim_t *it, int32_t x, int32_t y, int32_t z)
{
    for (uint64_t i = 0; i < it->surface_count; i++)
        if (it->surfaces[i].x == x && it->surfaces[i].y == y && it->surfaces[i].z == z)
            return &it->surfaces[i];
    return nullptr;
}

// Sets the speed of the top of a cell for the current tick and returns the load gathered since the
// previous call for it, which is then reset. It has to be repeated for each step that should move
// piles. Returns 0 for a new surface, a speed that is not finite, or no memory.
float world_service_sim_surface_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float vx, float vz)
{
    ws_dimension_t *dim = g_ws_active.load() ? ws_dim_get(dimension) : nullptr;
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it || !std::isfinite(vx) || !std::isfinite(vz))
        return 0.0f;
    float load = 0.0f;
    ws_surface_t *s = _ws_surface_find(it, x, y, z);
    if (s) {
        load = s->load;
        s->vx = vx, s->vz = vz, s->load = 0.0f, s->tick = it->motion_tick;
    } else {
        // A standing surface that is not listed needs no entry.
        if (vx == 0.0f && vz == 0.0f)
            return 0.0f;
        // Old entries are cleared out only when a new one is added. The last entry fills the gap,
        // so i stays put to test it as well.
        for (uint64_t i = 0; i < it->surface_count;) {
            if (it->motion_tick - it->surfaces[i].tick >= WS_SURFACE_MAX_AGE)
                it->surfaces[i] = it->surfaces[--it->surface_count];
            else
                i++;
        }
        if (it->surface_count == it->surface_capacity) {
            const uint64_t capacity = it->surface_capacity ? it->surface_capacity * 2 : 16;
            ws_surface_t *grown = (ws_surface_t *)mem_realloc(it->surfaces, capacity * sizeof(ws_surface_t));
            if (!grown)
                return 0.0f;
            it->surfaces = grown;
            it->surface_capacity = capacity;
        }
        it->surfaces[it->surface_count++] = ws_surface_t{x, y, z, vx, vz, 0.0f, it->motion_tick};
    }
    // Wakes the piles directly rather than through _ws_wake_with, which would leave those lying on
    // this solid cell asleep.
    if (vx != 0.0f || vz != 0.0f) {
        ws_cell_piles_t cell;
        ws_cell_piles(dim, x, y + 1, z, &cell);
        for (uint32_t k = 0; k < cell.count; k++) {
            ws_item_t *p = &it->piles[cell.index[k]];
            if (!p->awake && !ws_item_glued(p))
                p->awake = 1, p->rest_steps = 0;
        }
    }
    return load;
}

// ---- the step ----

static void _ws_motion_flush(void)
{
    if (g_item_motion.count == 0)
        return;
    uint8_t bytes[PACKET_ITEM_MOTION_MAX];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    // The batch is emptied even when writing fails, so the next append has room.
    if (packet_item_motion_write(&w, &g_item_motion) && net_buffer_ok(&w))
        ws_items_unreliable_dim(g_item_motion.dimension, PACKET_ITEM_MOTION, bytes, (uint32_t)w.position);
    g_item_motion.count = 0;
}

static void _ws_motion_append(uint16_t dimension, const ws_item_t *p)
{
    // A batch carries one dimension, so a pile of another sends off what is waiting first.
    if (g_item_motion.count > 0 && g_item_motion.dimension != dimension)
        _ws_motion_flush();
    g_item_motion.dimension = dimension;
    g_item_motion.items[g_item_motion.count++] =
        packet_item_motion_entry_t{p->id, p->x, p->y, p->z, p->ox, p->oy, p->oz, p->vx, p->vy, p->vz};
    // Sending as soon as the batch is full keeps the next append inside the array.
    if (g_item_motion.count >= PACKET_ITEM_MOTION_MAX_ITEMS)
        _ws_motion_flush();
}

// What a pile touched during one step, gathered over its sub-steps. landed stays set once the pile
// has hit a floor, even if a later side or top contact replaces the cell and face.
struct _ws_contact_t {
    bool hit = false;
    bool landed = false;
    int32_t x = 0, y = 0, z = 0;
    uint8_t face = 0;
};

static bool _ws_wall(ws_dimension_t *dim, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    // A cell already holding 8 piles acts as a wall, so movement does not push a ninth into it.
    return ws_item_blocked(dim, params, x, y, z) || ws_cell_pile_count(dim, x, y, z) >= WS_CELL_PILES_MAX;
}

// One axis of one sub-step. axis 0 x, 1 y, 2 z.
static void _ws_axis_move(ws_dimension_t *dim, const physics_params_t *params, ws_item_t *p, int axis, float d,
                          float restitution, _ws_contact_t *contact)
{
    float *offset = axis == 0 ? &p->ox : axis == 1 ? &p->oy : &p->oz;
    float *v = axis == 0 ? &p->vx : axis == 1 ? &p->vy : &p->vz;
    // The pile's extent around its offset: 0.2 to each side, 0.4 upwards and nothing below, so oy
    // is its underside.
    const float reach_up = axis == 1 ? 0.4f : 0.2f, reach_down = axis == 1 ? 0.0f : 0.2f;
    const float old = *offset;
    float np = old + d;
    const int32_t step = d > 0.0f ? 1 : -1;
    int32_t n[3] = {p->x, p->y, p->z};
    n[axis] += step;
    // Crossing into the neighbour implies being near it, so a pile cannot enter a cell that has
    // not been tested.
    const bool near = d > 0.0f ? np + reach_up > 1.0f : np - reach_down < 0.0f;
    const bool wall = near && _ws_wall(dim, params, n[0], n[1], n[2]);
    // Above a speed of 0.5 the pile bounces: 3 with a restitution of 0.3 becomes -0.9. At or below
    // that it stops on this axis, which ends the series of ever smaller bounces.
    if (wall) {
        *v = std::fabs(*v) > 0.5f ? -restitution * *v : 0.0f;
        // Stops the pile's edge at the wall without pushing back one that was already closer:
        // moving right from 0.7 it ends at 0.8, but from 0.9 it stays at 0.9.
        np = d > 0.0f ? std::fmax(old, 1.0f - reach_up) : std::fmin(old, reach_down);
        // The face of the hit cell that looks at the pile.
        static const uint8_t faces[3][2] = {{5, 4}, {1, 0}, {3, 2}};
        const uint8_t face = faces[axis][d > 0.0f ? 1 : 0];
        // Face 1 is hit when moving down. The floor is recorded only if nothing else was hit, so a
        // block entity at the side gets the offer before the one below.
        if (face == 1) {
            contact->landed = true;
            if (!contact->hit)
                *contact = _ws_contact_t{true, true, n[0], n[1], n[2], face};
        } else {
            const bool landed = contact->landed;
            *contact = _ws_contact_t{true, landed, n[0], n[1], n[2], face};
        }
    } else if (d > 0.0f && np >= 1.0f) {
        // The offset carries over: 1.05 here becomes 0.05 in the next cell.
        ws_item_cell_move(dim, p, n[0], n[1], n[2]);
        np -= 1.0f;
    } else if (d < 0.0f && np < 0.0f) {
        ws_item_cell_move(dim, p, n[0], n[1], n[2]);
        np += 1.0f;
    }
    *offset = np < 0.0f ? 0.0f : np > 1.0f ? 1.0f : np;
}

// Merges a pile that came to rest into a sleeping pile of its cell; true
// when it was removed.
static bool _ws_rest_merge(ws_dimension_t *dim, uint64_t index)
{
    ws_items_dim_t *it = dim->items;
    ws_item_t *p = &it->piles[index];
    const uint32_t stack = ws_item_stack_for(p->item, &p->state);
    ws_cell_piles_t cell;
    ws_cell_piles(dim, p->x, p->y, p->z, &cell);
    for (uint32_t k = 0; k < cell.count; k++) {
        const uint64_t j = cell.index[k];
        ws_item_t *q = &it->piles[j];
        // Merges whole piles or not at all: with a stack of 64, 40 and 24 join while 40 and 30
        // stay apart. The wider type keeps the sum from overflowing.
        if (j == index || q->awake || ws_item_glued(q) || !ws_item_stacks_with(q, p->item, &p->state) ||
            (uint64_t)q->count + p->count > stack)
            continue;
        // The states are mixed first because the mix is given both counts as they were before the
        // merge.
        item_state_merge(&q->state, q->count, &p->state, p->count, ws_cell_ambient_k(dim, p->x, p->y, p->z));
        q->count += p->count;
        // Sent before the drop, because q may be the last pile and would then move to the dropped
        // one's place.
        ws_item_spawn_broadcast(dim, q);
        // Kept aside since p no longer refers to this pile after the drop.
        const uint32_t id = p->id;
        ws_item_entity_drop(dim, index);
        ws_item_despawn_broadcast(id);
        return true;
    }
    ws_item_spawn_broadcast(dim, p);
    return false;
}

void ws_items_motion_step(ws_dimension_t *dim, float step)
{
    ws_items_dim_t *it = dim ? dim->items : nullptr;
    if (!it)
        return;
    // Written this way so that a step that is not a number is refused too. The tick still
    // advances, and flow readings go on ageing.
    if (it->count == 0 || !(step > 0.0f)) {
        it->motion_tick++;
        return;
    }
    // A longer step is cut to 0.1, so after a stall piles move slower instead of leaping ahead.
    const float dt = step < 0.1f ? step : 0.1f;
    it->last_step = dt;
    physics_params_t params;
    if (it->flow_count > 0 && it->flow_reported && it->motion_tick - it->flow_last <= WS_FLOW_MAX_AGE) {
        for (uint64_t i = 0; i < it->count; i++) {
            ws_item_t *p = &it->piles[i];
            float fx, fz;
            // Sleeping piles are not visited by the main walk, so a current reaching their cell
            // has to wake them here.
            if (!p->awake && !ws_item_glued(p) && ws_flow_get(dim, p->x, p->y, p->z, &fx, &fz)) {
                ws_dim_params_at(dim, p->x, p->z, &params);
                _ws_wake_with(dim, &params, p);
            }
        }
    }
    std::vector<_ws_pull_t> pulls;
    int32_t params_x = 0, params_z = 0;
    bool params_ready = false;
    _ws_material_t material{};
    uint16_t material_item = 0;
    bool material_ready = false;
    // i advances by hand, because a merge puts the last pile at the current index and that one
    // still needs its turn.
    for (uint64_t i = 0; i < it->count;) {
        ws_item_t *p = &it->piles[i];
        // Chunks are 64 cells wide, and the shift rounds down, so x = -1 lies in chunk -1. A pile
        // outside the loaded chunks stays awake and waits in place.
        if (!p->awake || ws_item_glued(p) || !chunk_store_contains(dim->store, p->x >> 6, p->y >> 6, p->z >> 6)) {
            i++;
            continue;
        }
        if (!params_ready || params_x != p->x || params_z != p->z) {
            ws_dim_params_at(dim, p->x, p->z, &params);
            params_x = p->x, params_z = p->z, params_ready = true;
        }
        const float g = params.gravity;
        const float mass = ws_item_mass(p);
        // Piles of one item tend to come together; their material is looked up once.
        if (!material_ready || material_item != p->item) {
            material = _ws_material(p->item);
            material_item = p->item;
            material_ready = true;
        }
        const _ws_material_t mat = material;
        const float fx = p->fx, fy = p->fy, fz = p->fz;
        // Outside forces act for a single step and must be applied again to last.
        p->fx = p->fy = p->fz = 0.0f;
        const bool pushed = fx != 0.0f || fy != 0.0f || fz != 0.0f;
        // Kept to tell after the sub-steps whether the pile moved at all.
        const int32_t sx = p->x, sy = p->y, sz = p->z;
        const float sox = p->ox, soy = p->oy, soz = p->oz;

        float liquid = 0.0f, fill = 0.0f, buoyancy = 0.0f;
        if (_ws_medium(dim, &params, p->x, p->y, p->z, &liquid, &fill) == 1 && fill > p->oy) {
            float above = 0.0f;
            // In a full cell the liquid of the cell above counts as well, so a pile near the top
            // is not taken to be half out of the water.
            if (fill >= 1.0f && _ws_medium(dim, &params, p->x, p->y + 1, p->z, nullptr, &above) == 1)
                fill += above;
            const float r = liquid / mat.density;
            // The share of the pile's 0.4 height under the surface: a fill of 0.5 and an oy of 0.3
            // give one half.
            const float submerged = std::fmin(1.0f, (fill - p->oy) / 0.4f);
            // An upward acceleration that balances gravity when submerged equals 1 / r. A pile
            // half as dense as the liquid (r = 2) floats half submerged, and one with r below 1
            // sinks.
            buoyancy = submerged * g * r;
            p->vy = std::exp(-2.0f * dt) * (p->vy + (fy / mass - g + buoyancy) * dt);
            float flow_x = 0.0f, flow_z = 0.0f;
            // The result can be ignored, as the flow reads zero when there is no fresh reading.
            ws_flow_get(dim, p->x, p->y, p->z, &flow_x, &flow_z);
            // Sideways speed closes in on the flow exponentially and so cannot overshoot it. Piles
            // denser than the liquid follow more slowly.
            const float k = std::exp(-2.0f * r * dt);
            p->vx = (p->vx + fx / mass * dt - flow_x) * k + flow_x;
            p->vz = (p->vz + fz / mass * dt - flow_z) * k + flow_z;
        } else {
            p->vx += fx / mass * dt;
            p->vy += (fy / mass - g) * dt;
            p->vz += fz / mass * dt;
        }

        float restitution = mat.restitution;
        if (p->oy <= _WS_ON_FLOOR && ws_item_blocked(dim, &params, p->x, p->y - 1, p->z)) {
            const uint16_t surface = physics_cell_surface_def(dim->store, &params, p->x, p->y - 1, p->z);
            const block_def_t *sdef = surface ? blocks_def_by_id(surface) : nullptr;
            const bool props = sdef && sdef->has_properties;
            const float s_friction = props ? sdef->props.friction : 0.5f;
            const float s_restitution = props ? sdef->props.restitution : 0.3f;
            // Gravity has just been added, so a lying pile would otherwise hit the floor anew in
            // each step. Upward speed is kept.
            p->vy = std::fmax(p->vy, 0.0f);
            ws_surface_t *belt = _ws_surface_find(it, p->x, p->y - 1, p->z);
            // A surface not set again for this tick counts as plain floor.
            if (belt && belt->tick != it->motion_tick)
                belt = nullptr;
            const float ux = belt ? belt->vx : 0.0f, uz = belt ? belt->vz : 0.0f;
            // How hard the pile presses on the floor, as an acceleration. Lift from liquid or a
            // push reduces it, and at zero or below there is no friction.
            const float normal = g - buoyancy - fy / mass;
            if (normal > 0.0f) {
                // The most that friction can change the speed in this step. With both frictions at
                // 0.5, a normal of 10 and a dt of 0.05 it is 0.25.
                const float change = std::sqrt(std::fmax(0.0f, mat.friction * s_friction)) * normal * dt;
                const float rx = p->vx - ux, rz = p->vz - uz;
                const float length = std::sqrt(rx * rx + rz * rz);
                // Friction works on the speed relative to the surface and at most cancels it, so
                // the pile ends at belt speed rather than beyond. A relative speed of zero takes
                // the first branch and avoids the division.
                const float scale = length <= change ? 0.0f : (length - change) / length;
                const float old_x = p->vx, old_z = p->vz;
                p->vx = rx * scale + ux, p->vz = rz * scale + uz;
                const float speed = std::sqrt(ux * ux + uz * uz);
                // Adds the force that friction gave the pile along the belt's direction. A mass of
                // 2 sped up from 0 to 0.25 within 0.05 on a belt of speed 1 adds 10.
                if (belt && speed > 0.0f)
                    belt->load += ((p->vx - old_x) * ux + (p->vz - old_z) * uz) * mass / (speed * dt);
            }
            // The less bouncy of pile and floor decides.
            restitution = std::fmin(mat.restitution, s_restitution);
        }

        const float total = std::fabs(p->vx) + std::fabs(p->vy) + std::fabs(p->vz);
        // Splits the path so that a part covers at most 0.4 cells, as long as 16 parts suffice: a
        // speed of 20 over 0.05 is 1 cell and takes 3. Longer parts could skip a cell without
        // testing it.
        int n = (int)std::ceil(total * dt / 0.4f);
        n = n < 1 ? 1 : n > 16 ? 16 : n;
        _ws_contact_t contact;
        for (int s = 0; s < n; s++) {
            // The speed is read again in each part because a bounce may have turned it round.
            const float dx = p->vx * dt / n;
            if (dx != 0.0f)
                _ws_axis_move(dim, &params, p, 0, dx, restitution, &contact);
            const float dz = p->vz * dt / n;
            if (dz != 0.0f)
                _ws_axis_move(dim, &params, p, 2, dz, restitution, &contact);
            const float dy = p->vy * dt / n;
            if (dy != 0.0f)
                _ws_axis_move(dim, &params, p, 1, dy, restitution, &contact);
        }
        // A pile lying still hits nothing, so the cell below is named as its contact and can take
        // it in. landed stays false, or a datagram would go out in each step.
        if (!contact.hit && p->oy <= _WS_ON_FLOOR && ws_item_blocked(dim, &params, p->x, p->y - 1, p->z))
            contact = _ws_contact_t{true, false, p->x, p->y - 1, p->z, 1};
        // Limits the offers made in one step to 64.
        if (contact.hit && pulls.size() < WS_PULL_MAX)
            pulls.push_back(_ws_pull_t{p->id, contact.x, contact.y, contact.z, contact.face});

        if (p->x != sx || p->y != sy || p->z != sz) {
            p->moved = 1;
            // 255 is the other loose value, so the pile stays loose after leaving the cell it was
            // placed in.
            if (p->face == 1)
                p->face = 255;
        } else if (p->ox != sox || p->oy != soy || p->oz != soz) {
            p->moved = 1;
        }

        const float speed = std::fabs(p->vx) + std::fabs(p->vy) + std::fabs(p->vz);
        // The slow steps must follow one another, so the top of a throw does not put a pile to
        // sleep in mid-air.
        if (speed < _WS_REST_SPEED && !pushed) {
            if (p->rest_steps < 255)
                p->rest_steps++;
            if (p->rest_steps > _WS_REST_STEPS) {
                p->awake = 0;
                p->vx = p->vy = p->vz = 0.0f;
                p->send_steps = 0;
                // A pile that woke but did not move goes back to sleep without marking the list
                // changed or sending anything.
                if (p->moved) {
                    p->moved = 0;
                    it->changed = 1;
                    if (_ws_rest_merge(dim, i))
                        continue; // the last pile took this index
                }
                i++;
                continue;
            }
        } else {
            p->rest_steps = 0;
        }

        if (p->moved) {
            const uint32_t s = p->send_steps;
            // The time for which clients are assumed to have carried on the last sent motion, at
            // most 1.5. A send_steps of 255 forces a send, since next is then 255 as well.
            const float t = s == 255 ? 255.0f * dt : std::fmin(1.5f, (float)(s + 1) * dt);
            // The gap between the real position and the last sent one carried forward. Sent at 0.5
            // with speed 1, after 0.2 the pile is expected at 0.7, so a real 0.76 is off by 0.06
            // and goes out.
            const float error =
                std::fabs((float)(p->x - p->sent_x) + p->ox - (p->sent_ox + p->sent_vx * t)) +
                std::fabs((float)(p->y - p->sent_y) + p->oy - (p->sent_oy + p->sent_vy * t)) +
                std::fabs((float)(p->z - p->sent_z) + p->oz - (p->sent_oz + p->sent_vz * t));
            const uint32_t next = s == 255 ? 255 : s + 1;
            if (contact.landed || error > _WS_SEND_ERROR || next > _WS_SEND_EVERY) {
                // Must match what the datagram carries, as later errors are measured against it.
                p->sent_x = p->x, p->sent_y = p->y, p->sent_z = p->z;
                p->sent_ox = p->ox, p->sent_oy = p->oy, p->sent_oz = p->oz;
                p->sent_vx = p->vx, p->sent_vy = p->vy, p->sent_vz = p->vz;
                p->send_steps = 0;
                _ws_motion_append(dim->index, p);
            } else {
                p->send_steps = (uint8_t)next;
            }
        }
        i++;
    }
    // Offered now that the walk is over, since an emptied pile is dropped and the list reordered.
    for (const _ws_pull_t &pull : pulls)
        _ws_item_pull(dim, pull.id, pull.x, pull.y, pull.z, pull.face);
    _ws_motion_flush();
    // Advanced last, so that flows and surfaces reported from here on belong to the next step.
    it->motion_tick++;
}
