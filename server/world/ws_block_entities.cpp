// Block entities in the world: kept in step with the blocks of their cells,
// ticked within a budget, used and acted on by players, shown to the players
// who watch them, offered items; and the players' interactions, which run on
// the chunk pool in arrival order, never on the network worker.
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/slots.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"
#include "physics/phys_field.h"
#include "physics/phys_status.h"
#include "server/program/inventory.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_use.h"
#include "server/world/ws_items.h"
#include "server/world/ws_query.h"
#include "world/chunk_cells.h"
#include "world/chunk_entities.h"

// Creates and removes block entities as the blocks of their cells change, ticks the awake ones,
// and routes uses, actions and slot offers to the operations of their types. Requests from players
// only join a queue, which a single pool task drains, applying each under the edit lock; that lock
// also guards watches and tick cursors. Functions ending in _locked expect it to be held. Uses,
// actions and offers on a multiblock member are led to its master. Changes end in
// ws_block_entity_changed, which marks the cell dirty and sends watchers a new view.
#define _BE_TICK_BUDGET 2048
// Cells one player can watch at a time; opening one more drops the oldest.
#define _BE_WATCH_MAX 8u
// Kind 2 moves from the entity slot to the player, kind 3 the other way.
#define _BE_KIND_TAKE 2
#define _BE_KIND_PUT 3

// One player watching one cell. New entries go to the end, so the list is in order of opening,
// which the eviction in ws_block_entity_show relies on.
struct _be_watch_t {
    uint8_t player[16];
    uint16_t dimension;
    int32_t x, y, z;
};

static std::vector<_be_watch_t> _be_watches; // edit lock
// Index into the dimension's list of loaded chunks where the next tick starts, 0 after a tick that
// reached the end.
static std::vector<uint64_t> _be_cursors;    // per dimension, edit lock
static log_throttle_t _be_budget_throttle;
static const char *const _be_hands[2] = {"base:left_hand", "base:right_hand"};

// The tooltip as the look-at readout gives it, cut to the size.
static bool _be_readout(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, char *out, size_t size)
{
    out[0] = '\0';
    // make_unique also zeroes the response, so a tooltip that the query leaves alone reads as
    // empty.
    auto readout = std::make_unique<packet_block_physics_response_t>();
    ws_physics_query_fill_locked(dim, x, y, z, readout.get());
    const size_t length = strnlen(readout->tooltip, sizeof readout->tooltip);
    // One byte is kept for the terminator, so a size of 8 gives at most 7 characters. size must be
    // at least 1, or the subtraction wraps.
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, readout->tooltip, n);
    out[n] = '\0';
    return n > 0;
}

const char *ws_member_type(void)
{
    return intern_get("base:member");
}

// A null entity or one without a type name is no member, so the result of a lookup can be passed
// straight in.
bool ws_is_member(const block_entity_t *entity)
{
    return entity && entity->type_name && strcmp(entity->type_name, "base:member") == 0;
}

// For calls made outside the tick, hence an elapsed time of 0.
block_entity_ctx_t ws_entity_ctx(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    return block_entity_ctx_t{dimension, x, y, z, 0.0f};
}

// All three operations are needed; a type with only some of them counts as having no slots.
bool ws_entity_has_slots(const block_entity_type_t *type)
{
    return type && type->ops.slot_get && type->ops.slot_put && type->ops.slot_take;
}

block_entity_t *ws_block_entity_at(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return dim && dim->store ? chunk_store_block_entity_get(dim->store, x, y, z) : nullptr;
}

// Orientation bits count only for shaped or modeled blocks. For others 0 is returned, whatever the
// word holds.
uint8_t ws_cell_orient(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    const block_def_t *def = blocks_def_by_id(block_word_id(word));
    if (block_word_shape(word) == 0 && !(def && def->kind == BLOCK_KIND_MODELED))
        return 0;
    return block_word_orientation(word);
}

float ws_cell_ambient(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return physics_ambient_at(dim->store, &dim->params, x, y, z, nullptr, nullptr);
}

// An empty name or a count of 0 does nothing, so callers can pass what is left of a grant without
// checking it. The edit lock must be held.
void ws_entity_drop_at(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const char *item, uint32_t count,
                       const item_state_t *state)
{
    if (item && item[0] && count > 0)
        ws_item_place_overflow_locked(dim, x, y, z, items_id_get(item), count, state);
}


// Finds the entity that owns a payload by comparing pointers across the loaded chunks of each
// dimension, so the cost grows with the number of loaded entities. With no match it returns null
// and leaves dimension and cell unwritten.
const block_entity_t *world_service_sim_entity_where(const void *payload, uint16_t *dimension, int32_t cell[3])
{
    // The stores go one by one while the service shuts down.
    if (!g_ws_active.load())
        return nullptr;
    for (uint64_t d = 0; payload && d < g_service.dimension_count; d++) {
        ws_dimension_t *dim = &g_service.dimensions[d];
        int32_t *positions = nullptr;
        const uint32_t count = dim->store ? chunk_store_loaded_positions(dim->store, &positions) : 0;
        const block_entity_t *found = nullptr;
        for (uint32_t i = 0; i < count && !found; i++) {
            chunk_t *chunk = chunk_store_get(dim->store, positions[i * 3], positions[i * 3 + 1], positions[i * 3 + 2]);
            for (uint32_t e = 0; chunk && e < chunk->entity_count && !found; e++) {
                const block_entity_t &entity = chunk->entities[e];
                if (entity.payload != payload)
                    continue;
                found = &entity;
                *dimension = (uint16_t)d;
                // Chunks are 64 cells wide, and the offset is added to the chunk's origin: chunk
                // -1 with offset 63 is -1 * 64 + 63 = -1.
                cell[0] = chunk->x * 64 + (int32_t)chunk_cell_x(entity.cell);
                cell[1] = chunk->y * 64 + (int32_t)chunk_cell_y(entity.cell);
                cell[2] = chunk->z * 64 + (int32_t)chunk_cell_z(entity.cell);
            }
        }
        // Each dimension allocates its own list, so it is freed before leaving with a match as
        // well as before going on.
        mem_free(positions);
        if (found)
            return found;
    }
    return nullptr;
}

// ---- views and watches ----

void ws_block_entity_view_send(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t player[16])
{
    // Without an entity or payload a packet still goes out, with length 0, so a watcher learns
    // that there is nothing to show.
    block_entity_t *entity = ws_block_entity_at(dim, x, y, z);
    char *view = nullptr;
    size_t length = 0;
    if (entity && entity->payload) {
        const block_entity_type_t *type = block_entity_type_by_id(entity->type_id);
        block_entity_multiblock_t mb{entity->pattern, entity->rotation, entity->master_x, entity->master_y,
                                     entity->master_z};
        view = block_entity_view_json_alloc(type, entity->payload, &mb, entity->face_modes, &length);
        // A view over the limit is sent as empty rather than cut, since cut JSON would not parse.
        if (length > PACKET_BLOCK_ENTITY_VIEW_MAX)
            length = 0;
    }
    // 32 bytes are set aside for the header; the send uses the position actually reached, not the
    // size of the buffer.
    std::vector<uint8_t> bytes(32 + length);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    packet_block_entity_view_header_t header{dim->index, x, y, z, (uint32_t)length};
    bool ok = packet_block_entity_view_header_write(&w, &header);
    if (ok && length)
        net_buffer_write_bytes(&w, view, length);
    if (ok && net_buffer_ok(&w))
        ws_net_ops()->send_reliable(g_service.network, player, PACKET_BLOCK_ENTITY_VIEW, bytes.data(),
                                    (uint32_t)w.position);
    mem_free(view);
}

// Call it once a change is complete, as the views are built from the entity as it is now. After a
// removal the watchers get an empty view.
void ws_block_entity_changed(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_dim_dirty_mark(dim, x, y, z);
    for (size_t i = 0; i < _be_watches.size(); i++) {
        const _be_watch_t w = _be_watches[i];
        if (w.dimension == dim->index && w.x == x && w.y == y && w.z == z)
            ws_block_entity_view_send(dim, x, y, z, w.player);
    }
}

// For changes to an entity's own data: the store is told as well. After a put or a removal
// ws_block_entity_changed alone is called.
static void _be_touch(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    chunk_store_block_entity_touch(dim->store, x, y, z);
    ws_block_entity_changed(dim, x, y, z);
}

uint32_t ws_block_entity_watch_count(const uint8_t player[16])
{
    uint32_t n = 0;
    for (const _be_watch_t &w : _be_watches)
        n += memcmp(w.player, player, 16) == 0;
    return n;
}

// The master of a member cell (its chunk loaded), else the cell itself.
static block_entity_t *_entity_master_resolve(ws_dimension_t *dim, int32_t *x, int32_t *y, int32_t *z)
{
    // Two chunks may have to be loaded: this one to read the member's master position, then the
    // master's. If either load fails, the coordinates are left as they were.
    if (!ws_dim_chunk_load(dim, chunk_coord_of(*x), chunk_coord_of(*y), chunk_coord_of(*z)))
        return nullptr;
    block_entity_t *entity = ws_block_entity_at(dim, *x, *y, *z);
    if (!ws_is_member(entity))
        return entity;
    // Copied before the second load, so that entity is not read after it.
    const int32_t mx = entity->master_x, my = entity->master_y, mz = entity->master_z;
    if (!ws_dim_chunk_load(dim, chunk_coord_of(mx), chunk_coord_of(my), chunk_coord_of(mz)))
        return nullptr;
    *x = mx, *y = my, *z = mz;
    return ws_block_entity_at(dim, mx, my, mz);
}

// Adds a watch and sends the first view. For a cell already watched only the view is sent again,
// so a player has at most one watch per cell.
void ws_block_entity_show(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t player[16])
{
    block_entity_t *entity = ws_block_entity_at(dim, x, y, z);
    // A member of a formed multiblock is shown through its master, so the watch sits on the cell
    // where the changes are reported. x, y and z move along with it.
    if (ws_is_member(entity) && entity->pattern)
        _entity_master_resolve(dim, &x, &y, &z);
    for (const _be_watch_t &w : _be_watches)
        if (memcmp(w.player, player, 16) == 0 && w.dimension == dim->index && w.x == x && w.y == y && w.z == z) {
            ws_block_entity_view_send(dim, x, y, z, player);
            return;
        }
    // At the limit the player's first entry, the oldest, makes room: opening a ninth cell drops
    // the first and leaves eight. It is copied because erasing shifts the entries.
    if (ws_block_entity_watch_count(player) >= _BE_WATCH_MAX) {
        _be_watch_t first{};
        for (const _be_watch_t &w : _be_watches)
            if (memcmp(w.player, player, 16) == 0) {
                first = w;
                break;
            }
        // After an erase i stays where it is, since the next entry has moved into its place.
        for (size_t i = 0; i < _be_watches.size();) {
            const _be_watch_t &w = _be_watches[i];
            if (memcmp(w.player, player, 16) == 0 && w.dimension == first.dimension && w.x == first.x &&
                w.y == first.y && w.z == first.z)
                _be_watches.erase(_be_watches.begin() + (long)i);
            else
                i++;
        }
    }
    _be_watch_t watch{};
    memcpy(watch.player, player, 16);
    watch.dimension = dim->index;
    watch.x = x, watch.y = y, watch.z = z;
    _be_watches.push_back(watch);
    ws_block_entity_view_send(dim, x, y, z, player);
}

// Closing a cell that is not watched changes nothing.
static void _be_watch_close(const uint8_t player[16], uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    for (size_t i = 0; i < _be_watches.size();) {
        const _be_watch_t &w = _be_watches[i];
        if (memcmp(w.player, player, 16) == 0 && w.dimension == dimension && w.x == x && w.y == y && w.z == z)
            _be_watches.erase(_be_watches.begin() + (long)i);
        else
            i++;
    }
}

// ---- keeping entities in step with their blocks ----

static void _entity_statuses_drop(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    // Works on a copy of the list, as clearing a status changes the cell's own list during the
    // walk.
    status_list_t list{};
    if (!chunk_store_status_list_get(dim->store, x, y, z, &list))
        return;
    for (uint8_t i = 0; i < list.count && i < STATUS_LIST_MAX; i++) {
        const status_def_t *def = status_def_by_id(list.entries[i].status);
        // Statuses that can be carried or that have a bind_ref stay on the cell.
        if (def && def->carry == STATUS_CARRY_NONE && !def->bind_ref)
            physics_cell_status_clear(dim->store, &dim->params, x, y, z, list.entries[i].status, ws_fire_on_change,
                                      dim);
    }
}

// Tells the spill callback where to drop. It lives on the caller's stack, so it is valid only
// while the spill runs.
struct _be_spill_t {
    ws_dimension_t *dim;
    int32_t x, y, z;
};

// Drops each stack that a removed entity gives up at the entity's cell. An item without a
// definition cannot be dropped, so its name and count are logged instead.
static void _be_spill_sink(const char *item, uint32_t count, const item_state_t *state, void *user)
{
    _be_spill_t *s = (_be_spill_t *)user;
    if (!item || !items_def_get(item)) {
        logger_log(LOG_WARN, WS_TAG, "Spilled %u of unknown item '%s' at (%d,%d,%d); lost", count, item ? item : "?",
                   s->x, s->y, s->z);
        return;
    }
    ws_entity_drop_at(s->dim, s->x, s->y, s->z, item, count, state);
}

// Brings a cell's entity in line with its present block, so call it after the block was written. A
// member is removed and its multiblock unformed; an entity of the bound type stays; any other is
// spilled and removed. Then, if the block binds a type and the cell is free, a new entity is
// created. A cell that is not loaded is left alone.
void ws_block_entity_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(dim->store, x, y, z, &cell);
    if (!chunk)
        return;
    const uint64_t word = ck_block_word(chunk, cell);
    const block_def_t *def = blocks_def_by_id(block_word_id(word));
    const char *bound = def && def->block_entity && def->block_entity[0] ? def->block_entity : nullptr;
    block_entity_t *entity = chunk_block_entity_get(chunk, cell);
    if (ws_is_member(entity)) {
        // Read before the removal below, after which entity must not be used.
        const int32_t mx = entity->master_x, my = entity->master_y, mz = entity->master_z;
        logger_log(LOG_INFO, WS_TAG, "Multiblock at (%d,%d,%d): member (%d,%d,%d) became '%s'", mx, my, mz, x, y, z,
                   def && def->id ? def->id : "?");
        chunk_block_entity_remove(chunk, cell);
        ws_block_entity_changed(dim, x, y, z);
        // The master is not loaded for this; if its chunk is absent, the multiblock is not
        // unformed here.
        if (chunk_store_cell_loaded(dim->store, mx, my, mz))
            ws_multiblock_unform(dim, mx, my, mz);
        entity = nullptr;
    } else if (entity && bound && strcmp(entity->type_name, bound) == 0) {
        // The entity fits and stays, but a newly written block word may lack the multiblock flag,
        // so a formed master gets it back.
        if (entity->pattern && !block_word_multiblock(word))
            ws_multiblock_flag_set(dim, x, y, z, 1, 0);
        return;
    } else if (entity) {
        if (entity->pattern) {
            ws_multiblock_unform(dim, x, y, z);
            // Unforming can change the cell's entity, so it is looked up again rather than
            // trusting the old pointer.
            entity = chunk_block_entity_get(chunk, cell);
        }
        if (entity) {
            const block_entity_type_t *type = block_entity_type_by_id(entity->type_id);
            // Without a registered type there is no spill operation, so the contents go with the
            // entity.
            if (!type)
                logger_log(LOG_WARN, WS_TAG,
                           "Dropping an opaque '%s' block entity at (%d,%d,%d): its cell is no longer that block",
                           entity->type_name ? entity->type_name : "?", x, y, z);
            else if (type->ops.spill && entity->payload) {
                _be_spill_t sink{dim, x, y, z};
                type->ops.spill(type, entity->payload, _be_spill_sink, &sink);
            }
            // Only after the spill, which still reads the payload.
            chunk_block_entity_remove(chunk, cell);
            _entity_statuses_drop(dim, x, y, z);
            ws_block_entity_changed(dim, x, y, z);
        }
    }
    // The cell is checked again because the steps above may have left or put an entity there,
    // which must not be overwritten.
    if (!bound || chunk_block_entity_get(chunk, cell))
        return;
    const uint16_t type_id = block_entity_type_index(bound);
    const block_entity_type_t *type = block_entity_type_by_id(type_id);
    if (!type) {
        logger_log(LOG_WARN, WS_TAG, "Block '%s' binds block entity type '%s', which no plugin provides",
                   def->id ? def->id : "?", bound);
        return;
    }
    void *instance = block_entity_instance_create(type, def->block_entity_config);
    if (!instance)
        return;
    // Statuses left from before must not pass to the new entity. They go only once the instance
    // exists, so a failed creation leaves the cell as it was.
    _entity_statuses_drop(dim, x, y, z);
    block_entity_t fresh{};
    fresh.type_id = type_id;
    fresh.type_name = type->name;
    // An entity that can tick starts awake and sleeps once its tick returns false. One without a
    // tick starts asleep and costs no budget.
    fresh.awake = type->ops.tick ? 1 : 0;
    fresh.payload = instance;
    // The store takes over the instance. A failed put destroys it too, so it must not be freed
    // here.
    if (!chunk_store_block_entity_put(dim->store, x, y, z, &fresh))
        return;
    ws_block_entity_changed(dim, x, y, z);
    // Comes last, as the master's entity must be in place before its multiblock can form. The null
    // reason means that a failure is not explained here.
    if (multiblocks_master_is(block_word_id(word)))
        ws_multiblock_try_form(dim, x, y, z, nullptr, 0);
}

// Replaces the placed block's entity with the one carried in the item. All checks and the
// deserializing come first, so a payload that does not fit leaves the present entity alone.
void ws_carry_restore(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const block_def_t *def,
                      const item_payload_t *payload)
{
    if (!dim || !def || !payload)
        return;
    const char *bound = def->block_entity && def->block_entity[0] ? def->block_entity : nullptr;
    if (!bound || strcmp(bound, payload->type) != 0) {
        logger_log(LOG_WARN, WS_TAG, "A carried '%s' entity does not fit block '%s' at (%d,%d,%d); dropped",
                   payload->type, def->id ? def->id : "?", x, y, z);
        return;
    }
    const uint16_t type_id = block_entity_type_index(bound);
    const block_entity_type_t *type = block_entity_type_by_id(type_id);
    if (!type || !type->ops.deserialize)
        return;
    net_buffer_t r = net_buffer_reader(payload->data, payload->length);
    void *instance = type->ops.deserialize(type, &r);
    if (!instance)
        return;
    block_entity_t *old = ws_block_entity_at(dim, x, y, z);
    // A formed master is unformed before its entity goes, or its members would point at a master
    // that is gone.
    if (old && old->pattern && !ws_is_member(old))
        ws_multiblock_unform(dim, x, y, z);
    // Removed without a spill: the old contents are replaced, not dropped.
    chunk_store_block_entity_remove(dim->store, x, y, z);
    block_entity_t entity{};
    entity.type_id = type_id;
    entity.type_name = type->name;
    entity.awake = type->ops.tick ? 1 : 0;
    entity.payload = instance;
    // A failed put destroys the instance through its type.
    if (chunk_store_block_entity_put(dim->store, x, y, z, &entity))
        ws_block_entity_changed(dim, x, y, z);
}

static void _be_queue_lock(void);
static void _be_queue_clear(void);

// Takes the queue's lock but not the edit lock, so it must run when nothing else uses the watches
// or the cursors.
void ws_block_entities_reset(void)
{
    _be_watches.clear();
    // clear alone would keep the memory allocated.
    _be_watches.shrink_to_fit();
    _be_cursors.clear();
    _be_queue_clear();
}

// ---- the tick ----

void ws_block_entities_tick(ws_dimension_t *dim, float elapsed)
{
    if (!dim || !dim->store)
        return;
    // Grown on a dimension's first tick, before the reference to its cursor is taken, since
    // growing can move the elements.
    if (_be_cursors.size() <= dim->index)
        _be_cursors.resize(dim->index + 1u, 0);
    // Most ticks nothing is awake: no list of every loaded chunk then. With
    // one awake anywhere the whole list is walked, as an entity's tick may
    // wake one in a chunk after it.
    if (!chunk_store_block_entity_awake_any(dim->store)) {
        _be_cursors[dim->index] = 0;
        return;
    }
    int32_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(dim->store, &positions);
    uint64_t &cursor = _be_cursors[dim->index];
    // The list is built anew each tick, so a saved index can lie past its end.
    if (cursor >= count)
        cursor = 0;
    int budget = _BE_TICK_BUDGET;
    bool exhausted = false;
    // Runs from the cursor to the end without wrapping round. With 10 chunks and a cursor of 6,
    // this tick covers 6 to 9 and, if the budget holds, the next one starts at 0.
    for (uint64_t c = cursor; c < count && !exhausted; c++) {
        chunk_t *chunk = chunk_store_get(dim->store, positions[c * 3], positions[c * 3 + 1], positions[c * 3 + 2]);
        if (!chunk || chunk_block_entity_awake_count(chunk) == 0)
            continue;
        // The awake cells are gathered first, because a tick can add or remove entities in the
        // chunk it walks. Each is looked up again by cell before its turn.
        std::vector<uint32_t> cells;
        for (uint32_t n = 0; n < chunk_block_entity_count(chunk); n++) {
            block_entity_t *e = chunk_block_entity_at(chunk, n);
            if (e && e->awake)
                cells.push_back(e->cell);
        }
        for (uint32_t cell : cells) {
            // The cursor stays on this chunk, as some of its cells are still waiting, and the next
            // tick begins with it.
            if (budget == 0) {
                exhausted = true;
                cursor = c;
                break;
            }
            block_entity_t *e = chunk_block_entity_get(chunk, cell);
            if (!e || !e->awake)
                continue;
            budget--;
            const block_entity_type_t *type = block_entity_type_by_id(e->type_id);
            // There is nothing to run, so it is put to sleep; otherwise it would use up budget
            // again in the next ticks.
            if (!type || !type->ops.tick || !e->payload) {
                chunk_block_entity_awake_set(chunk, e, false);
                continue;
            }
            const int32_t x = chunk->x * 64 + (int32_t)chunk_cell_x(cell);
            const int32_t y = chunk->y * 64 + (int32_t)chunk_cell_y(cell);
            const int32_t z = chunk->z * 64 + (int32_t)chunk_cell_z(cell);
            block_entity_ctx_t ctx{dim->index, x, y, z, elapsed};
            void *payload = e->payload;
            const bool awake = type->ops.tick(type, payload, &ctx);
            // The payload pointer serves as identity. If the tick removed its entity or put
            // another in the cell, neither the touch nor the sleep applies to what is there now.
            e = chunk_block_entity_get(chunk, cell);
            if (!e || e->payload != payload)
                continue;
            chunk_block_entity_touch(chunk, cell);
            if (!awake)
                chunk_block_entity_awake_set(chunk, e, false);
            ws_block_entity_changed(dim, x, y, z);
        }
    }
    if (exhausted)
        logger_log_throttled(&_be_budget_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                             "Block entity tick budget (%d) exhausted in dim %u; the rest tick next time",
                             _BE_TICK_BUDGET, (unsigned)dim->index);
    else
        cursor = 0;
    mem_free(positions);
}

// ---- use, grants, actions, offers ----

uint32_t ws_block_entity_use_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const char *item,
                                    uint32_t count, const char *const *tools, uint8_t tool_count,
                                    const item_state_t *state, bool *handled, const char **refusal, uint8_t *open,
                                    int32_t master[3], block_entity_use_result_t *grant, const char *verb)
{
    *handled = false;
    *refusal = nullptr;
    *open = 0;
    // From here x, y and z name the master's cell if a member was used; ambient, context and touch
    // all refer to it.
    block_entity_t *entity = _entity_master_resolve(dim, &x, &y, &z);
    const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_id) : nullptr;
    if (!type || !type->ops.use || !entity->payload)
        return 0;
    // Stands in for a missing state, so the type's use gets a state pointer in either case.
    item_state_t empty{};
    block_entity_stack_t stack{};
    stack.item = item ? item : "";
    stack.count = count;
    stack.tools = tools;
    stack.tool_count = tool_count;
    stack.state = state ? state : &empty;
    stack.ambient = ws_cell_ambient(dim, x, y, z);
    stack.action = verb;
    stack.face = -1;
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    block_entity_use_result_t out{};
    // False means that the entity has no use for this stack: handled stays false and the caller
    // goes on with its default. Any state already given is released here.
    if (!type->ops.use(type, entity->payload, &ctx, &stack, &out)) {
        item_state_free(&out.give_state);
        return 0;
    }
    *handled = true;
    master[0] = x, master[1] = y, master[2] = z;
    // A refusal counts as handled, so the caller shows the reason instead of opening the view.
    // Nothing is taken or granted.
    if (out.refusal) {
        *refusal = out.refusal;
        item_state_free(&out.give_state);
        return 0;
    }
    *open = out.show;
    *grant = out;
    // grant now carries the given state, which the caller has to release. The touch follows the
    // use, so that watchers see the new contents.
    _be_touch(dim, x, y, z);
    // Clamped, so a type that reports more than it was offered cannot make the caller consume too
    // much: 5 reported for 3 offered gives 3.
    return out.taken < count ? out.taken : count;
}

// Hands out items in order: the named slot, the rest of the inventory, then the ground. Of 10
// items with room for 4 in the slot and 5 in the inventory, 1 is dropped. Without a player all are
// dropped. The state stays the caller's to release, except for its payload.
void ws_give_grant(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t *player, const char *slot,
                   const char *item, uint32_t count, item_state_t *state)
{
    // Set to null after freeing, so that the caller's item_state_free does not free it a second
    // time.
    if (state && state->payload) {
        mem_free(state->payload);
        state->payload = nullptr;
    }
    if (count == 0 || !item || !item[0])
        return;
    if (!items_def_get(item)) {
        logger_log(LOG_WARN, WS_TAG, "Entity at (%d,%d,%d) gave %u of unknown item '%s'; lost", x, y, z, count, item);
        return;
    }
    uint32_t left = count;
    if (player) {
        const float ambient = ws_cell_ambient(dim, x, y, z);
        if (slot)
            left -= players_slot_give(player, slot, item, left, state, ambient);
        if (left > 0)
            left = players_inventory_add(player, item, left, state, ambient);
        // Sent only if the player received something.
        if (left < count)
            server_inventory_send(player);
    }
    ws_entity_drop_at(dim, x, y, z, item, left, state);
}

// base:faces is answered here, whatever the type, because the face modes sit on the entity record
// and not in its payload. Other names go to the type's own action. False means that nothing was
// handled and no change was reported.
static bool _block_entity_action_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t *player,
                                        uint8_t hand, const char *name, const char *argument,
                                        block_entity_give_t *result)
{
    block_entity_t *entity = _entity_master_resolve(dim, &x, &y, &z);
    if (!entity || !name || !name[0])
        return false;
    if (strcmp(name, "base:faces") == 0) {
        json_doc_t doc;
        if (!argument || !json_parse(&doc, argument, strlen(argument), nullptr, nullptr) || !doc.IsObject())
            return false;
        const int face = block_entity_face_parse(json_member_string(&doc, "face"));
        const int mode = block_entity_face_mode_parse(json_member_string(&doc, "mode"));
        if (face < 0 || mode < 0)
            return false;
        // Each face has two bits: its old mode is masked out and the new one put in. Face 2 with
        // mode 1 clears bits 4 and 5, then sets bit 4.
        entity->face_modes = (uint16_t)((entity->face_modes & ~(3u << (2 * face))) | ((unsigned)mode << (2 * face)));
        _be_touch(dim, x, y, z);
        return true;
    }
    const block_entity_type_t *type = block_entity_type_by_id(entity->type_id);
    if (!type || !type->ops.action || !entity->payload)
        return false;
    block_entity_action_t request{};
    request.name = intern_get(name);
    request.args = argument ? argument : "";
    request.hand = player ? hand : 255;
    request.hand_item = "";
    // No limit on space unless a held item sets one below, so an empty hand or no player leaves it
    // open.
    request.hand_space = UINT32_MAX;
    player_slot_view_t view{};
    const char *slot = _be_hands[hand == 1 ? 1 : 0];
    if (player && players_slot_get(player, slot, &view) && view.count > 0) {
        const item_def_t *def = items_def_get(view.item);
        const uint32_t stack = def ? def->components.stack_size : 1;
        request.hand_item = view.item;
        request.hand_count = view.count;
        // Room left in the held stack: a limit of 64 with 50 held gives 14. An overfull stack
        // gives 0 instead of wrapping.
        request.hand_space = stack > view.count ? stack - view.count : 0;
        request.hand_state = &view.state;
    }
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    block_entity_give_t give{};
    const bool handled = type->ops.action(type, entity->payload, &ctx, &request, &give);
    // The request points into view, so its state is released only after the action has returned.
    item_state_free(&view.state);
    if (!handled) {
        item_state_free(&give.state);
        return false;
    }
    _be_touch(dim, x, y, z);
    // The caller gets its own copy as a report; the items themselves are still handed out below.
    if (result) {
        memcpy(result->item, give.item, sizeof give.item);
        result->count = give.count;
        item_state_copy(&result->state, &give.state);
    }
    // Must follow the copy above, as ws_give_grant frees the payload of the state it is given.
    ws_give_grant(dim, x, y, z, player, player ? slot : nullptr, give.item, give.count, &give.state);
    item_state_free(&give.state);
    return true;
}

uint32_t ws_entity_slots_offer_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const item_def_t *item,
                                      uint32_t units, const item_state_t *state, uint8_t face)
{
    block_entity_t *entity = _entity_master_resolve(dim, &x, &y, &z);
    const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_id) : nullptr;
    if (!ws_entity_has_slots(type) || !item || !entity->payload)
        return 0;
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    uint32_t placed = 0;
    uint16_t index = 0;
    // Slots are offered the rest in index order until all units are placed or slot_get reports no
    // further slot.
    for (; placed < units; index++) {
        const char *held = nullptr, *accepts = nullptr;
        uint32_t count = 0;
        const item_state_t *held_state = nullptr;
        if (!type->ops.slot_get(type, entity->payload, index, &held, &count, &held_state, &accepts))
            break;
        if (!slots_spec_accepts(accepts, item->id))
            continue;
        block_entity_stack_t stack{};
        stack.item = item->id;
        stack.count = units - placed;
        stack.tools = item->components.tools;
        stack.tool_count = item->components.tool_count;
        stack.state = state;
        stack.ambient = ws_cell_ambient(dim, x, y, z);
        // Faces 0 to 5 are passed on; any other value, such as 255, becomes -1 for no particular
        // face.
        stack.face = face <= 5 ? (int8_t)face : -1;
        const char *refusal = nullptr;
        const uint32_t took = type->ops.slot_put(type, entity->payload, &ctx, index, &stack, &refusal);
        // Clamped to what was offered: with 10 units, a slot taking 6 and a next one reporting 9
        // give 6 + 4 = 10.
        placed += took < units - placed ? took : units - placed;
    }
    // Index 0 means that not even a first slot was found, so there is no change to report.
    if (index == 0)
        return 0;
    _be_touch(dim, x, y, z);
    return placed;
}

// ---- interactions ----

static void _be_interact_locked(const uint8_t player[16], ws_dimension_t *dim, const packet_block_entity_interact_t *r,
                                bool god_mode)
{
    int32_t x = r->x, y = r->y, z = r->z;
    if (!ws_dim_chunk_load(dim, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)))
        return;
    // This is the entity of the asked cell itself, even if it is a member; calls that work on the
    // master find it on their own.
    block_entity_t *entity = ws_block_entity_at(dim, x, y, z);
    const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_id) : nullptr;
    switch (r->kind) {
    case PACKET_INTERACT_OPEN: {
        bool handled = false;
        const char *key = nullptr;
        uint8_t open = 0;
        // Copied out of view, which is gone by the time the log line below needs the name.
        char held[128] = "";
        uint32_t held_count = 0;
        // Hand 255 only opens: no use is tried, handled stays false and the view is shown.
        if (r->hand != 255) {
            const char *slot = _be_hands[r->hand == 1 ? 1 : 0];
            player_slot_view_t view{};
            // With an empty hand or an undefined item the use is still tried, with an empty name
            // and a count of 0.
            if (players_slot_get(player, slot, &view) && view.count > 0 && items_def_get(view.item)) {
                snprintf(held, sizeof held, "%s", view.item);
                held_count = view.count;
            }
            const item_def_t *def = held[0] ? items_def_get(held) : nullptr;
            int32_t master[3] = {x, y, z};
            block_entity_use_result_t grant{};
            const uint32_t used =
                ws_block_entity_use_locked(dim, x, y, z, def ? def->id : "", held_count,
                                           def ? def->components.tools : nullptr, def ? def->components.tool_count : 0,
                                           &view.state, &handled, &key, &open, master, &grant, nullptr);
            item_state_free(&view.state);
            // Taken before the grant is handed out, so that a slot emptied here can receive what
            // the entity gives back.
            if (used > 0 && def) {
                players_slot_consume_item(player, slot, def->id, used);
                server_inventory_send(player);
            }
            if (handled && !key)
                ws_give_grant(dim, master[0], master[1], master[2], player, slot, grant.give_item, grant.give_count,
                              &grant.give_state);
            item_state_free(&grant.give_state);
            if (handled && key)
                ws_use_failed_send(player, key);
            else if (handled)
                ws_block_entity_used_send(player, dim->index, master[0], master[1], master[2]);
        }
        // Shown when the use did not apply, or when it succeeded and asked for the view. A refusal
        // opens nothing.
        if (!handled || (!key && open)) {
            block_entity_t *e = ws_block_entity_at(dim, x, y, z);
            const uint16_t block = block_word_id(chunk_store_block_get(dim->store, x, y, z));
            // An unformed master tries to form first, so the view that follows already shows the
            // formed multiblock.
            if (e && !ws_is_member(e) && !e->pattern && multiblocks_master_is(block)) {
                char reason[256];
                if (!ws_multiblock_try_form(dim, x, y, z, reason, sizeof reason) && reason[0])
                    logger_log(LOG_INFO, WS_TAG, "Multiblock at (%d,%d,%d) does not form: %s", x, y, z, reason);
            }
            ws_block_entity_show(dim, x, y, z, player);
        }
        entity = ws_block_entity_at(dim, x, y, z);
        logger_log(LOG_DEBUG, WS_TAG, "Block entity E at (%d,%d,%d): hand %u holds '%s' x%u, entity %s -> %s", x, y, z,
                   (unsigned)r->hand, held[0] ? held : "-", held_count,
                   entity && entity->type_name ? entity->type_name : "none", handled ? "use" : "open");
        break;
    }
    case PACKET_INTERACT_CLOSE:
        _be_watch_close(player, dim->index, x, y, z);
        break;
    case _BE_KIND_TAKE:
    case _BE_KIND_PUT: {
        if (!entity)
            break;
        // A slot named in the request wins over the hand.
        const char *slot = r->player_slot[0] ? r->player_slot : _be_hands[r->hand == 1 ? 1 : 0];
        // If the move is not possible, the inventory is sent again so that the client shows what
        // the server holds.
        if (!ws_entity_has_slots(type) ||
            !ws_entity_slot_move(dim, entity, type, r->slot, player, slot, r->count,
                                 r->kind == _BE_KIND_TAKE ? 1 : 0, x, y, z))
            server_inventory_send(player);
        break;
    }
    case PACKET_INTERACT_ACTION:
        if (!_block_entity_action_locked(dim, x, y, z, player, r->hand, r->action, r->argument, nullptr))
            logger_log(LOG_DEBUG, WS_TAG, "Block entity action '%s' at (%d,%d,%d) not handled", r->action, x, y, z);
        break;
    case PACKET_INTERACT_SHIFT:
        // Source and destination are the same cell: this moves items between two slots of one
        // entity. A failed move sends the view again.
        if (entity && !ws_entity_slot_transfer(dim, x, y, z, r->slot, x, y, z, r->destination_slot, r->count, player))
            ws_block_entity_view_send(dim, x, y, z, player);
        break;
    case PACKET_INTERACT_SPAWN:
        if (!entity)
            break;
        // The god mode flag comes with the job and not from the packet's record; without it
        // nothing is spawned and only the view is sent.
        if (!god_mode || !ws_entity_has_slots(type) ||
            !ws_entity_slot_spawn(dim, entity, type, r->slot, r->item, r->count, player, x, y, z))
            ws_block_entity_view_send(dim, x, y, z, player);
        break;
    case PACKET_INTERACT_TRANSFER:
        // The other cell may lie in another chunk, which must be loaded too. On failure both views
        // are sent again, as both cells were involved.
        if (!ws_dim_chunk_load(dim, chunk_coord_of(r->other_x), chunk_coord_of(r->other_y), chunk_coord_of(r->other_z)))
            break;
        if (!ws_entity_slot_transfer(dim, x, y, z, r->slot, r->other_x, r->other_y, r->other_z, r->destination_slot,
                                     r->count, player)) {
            ws_block_entity_view_send(dim, x, y, z, player);
            ws_block_entity_view_send(dim, r->other_x, r->other_y, r->other_z, player);
        }
        break;
    default:
        break;
    }
}

// Interactions wait in arrival order for one chunk-pool task to apply them.
struct _be_job_t {
    uint8_t player[16];
    uint16_t dimension;
    uint8_t god_mode;
    // A copy, as the job runs after the call that delivered the packet has returned.
    packet_block_entity_interact_t record;
};

// Guards only the queue and the pumping flag. The pump lets go of it before taking the edit lock,
// so a long edit does not block arriving requests.
static thread_mutex_t _be_queue_mutex;
static std::deque<_be_job_t> _be_queue;
// True from the submit of a pump until it finds the queue empty. It limits the pumps to one, which
// is what keeps the arrival order.
static bool _be_pumping = false;

static void _be_queue_lock(void)
{
    // A static local is initialized once even if several threads arrive together, so the mutex
    // exists before its first lock.
    static bool ready = (thread_mutex_init(&_be_queue_mutex), true);
    (void)ready;
    thread_mutex_lock(&_be_queue_mutex);
}

// The pools are gone by now: nothing can still be pumping.
static void _be_queue_clear(void)
{
    _be_queue_lock();
    _be_queue.clear();
    _be_pumping = false;
    thread_mutex_unlock(&_be_queue_mutex);
}

// Takes one job at a time and releases the queue while it works, so requests that arrive meanwhile
// are picked up by the same loop.
static void _be_pump(void *arg)
{
    (void)arg;
    for (;;) {
        _be_queue_lock();
        if (_be_queue.empty()) {
            // Lowered under the same lock that saw the queue empty. Otherwise a request pushed in
            // between would count on this pump and stay in the queue.
            _be_pumping = false;
            thread_mutex_unlock(&_be_queue_mutex);
            return;
        }
        _be_job_t job = _be_queue.front();
        _be_queue.pop_front();
        thread_mutex_unlock(&_be_queue_mutex);
        // A chunk read or generated under the edit lock would hold up the tick
        // and every request behind it: loaded first, the locked step finds it.
        ws_dimension_t *ahead = g_ws_active.load() ? ws_dim_get(job.dimension) : nullptr;
        if (ahead) {
            const packet_block_entity_interact_t &r = job.record;
            // The result is not checked: the locked step asks for the chunk again and gives up
            // there if it cannot be loaded.
            ws_dim_chunk_load(ahead, chunk_coord_of(r.x), chunk_coord_of(r.y), chunk_coord_of(r.z));
            if (r.kind == PACKET_INTERACT_TRANSFER)
                ws_dim_chunk_load(ahead, chunk_coord_of(r.other_x), chunk_coord_of(r.other_y),
                                  chunk_coord_of(r.other_z));
        }
        ws_edit_lock();
        // Looked up again under the lock, since the service may have stopped since the job was
        // queued.
        ws_dimension_t *dim = ws_dim_get(job.dimension);
        if (dim && g_ws_active.load())
            _be_interact_locked(job.player, dim, &job.record, job.god_mode != 0);
        ws_edit_unlock();
    }
}

// Only queues a copy and, if none is running, submits a pump; the world is not touched here.
// Requests without a player, a record or a known dimension are dropped silently.
void world_service_block_entity_interact(const uint8_t *uuid, uint16_t dimension,
                                         const packet_block_entity_interact_t *interact, bool godmode, void *user)
{
    (void)user;
    if (!uuid || !interact || !ws_dim_get(dimension) || !g_service.chunk_pool)
        return;
    _be_job_t job{};
    memcpy(job.player, uuid, 16);
    job.dimension = dimension;
    job.god_mode = godmode ? 1 : 0;
    job.record = *interact;
    _be_queue_lock();
    _be_queue.push_back(job);
    // Read and raised under one lock, so two callers cannot both submit a pump.
    bool submit = !_be_pumping;
    _be_pumping = true;
    thread_mutex_unlock(&_be_queue_mutex);
    if (submit && !thread_pool_submit(g_service.chunk_pool, _be_pump, nullptr)) {
        // No pump will come, so all waiting jobs are dropped, including those queued by others
        // meanwhile. Lowering the flag lets the next request submit again.
        _be_queue_lock();
        _be_queue.clear();
        _be_pumping = false;
        thread_mutex_unlock(&_be_queue_mutex);
        logger_log(LOG_WARN, WS_TAG, "Block entity interactions dropped: the chunk pool refused them");
    }
}

// Removes all watches of one player, whatever their dimension.
void world_service_block_entity_watch_drop(const uint8_t uuid[16])
{
    if (!uuid || !g_ws_active.load())
        return;
    ws_edit_lock();
    for (size_t i = 0; i < _be_watches.size();) {
        if (memcmp(_be_watches[i].player, uuid, 16) == 0)
            _be_watches.erase(_be_watches.begin() + (long)i);
        else
            i++;
    }
    ws_edit_unlock();
}

// ---- public operations ----

bool world_service_block_entity_action(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *action,
                                       const char *argument, block_entity_give_t *result)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !action || !action[0] || !g_ws_active.load())
        return false;
    ws_edit_lock();
    // No player and hand 255: whatever the action gives is dropped at the cell, besides being
    // copied to result.
    const bool handled = _block_entity_action_locked(dim, x, y, z, nullptr, 255, action, argument, result);
    ws_edit_unlock();
    return handled;
}

// A use without a player. It returns how many items the entity used but consumes none itself,
// which is left to the caller. Anything granted is dropped at the master's cell.
uint32_t world_service_block_entity_use(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                        uint32_t count, const char *verb, bool *handled, const char **key)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    const item_def_t *def = item ? items_def_get(item) : nullptr;
    // Locals, because the locked use writes to both pointers unconditionally while callers here
    // may pass null for either.
    bool h = false;
    const char *k = nullptr;
    // Set before the early return, so both outputs are defined even when nothing is tried.
    if (handled)
        *handled = false;
    if (key)
        *key = nullptr;
    if (!dim || !def || count == 0 || !g_ws_active.load())
        return 0;
    ws_edit_lock();
    uint8_t open = 0;
    int32_t master[3] = {x, y, z};
    block_entity_use_result_t grant{};
    const uint32_t used = ws_block_entity_use_locked(dim, x, y, z, def->id, count, def->components.tools,
                                                     def->components.tool_count, nullptr, &h, &k, &open, master, &grant,
                                                     verb ? intern_get(verb) : nullptr);
    if (h && !k)
        ws_give_grant(dim, master[0], master[1], master[2], nullptr, nullptr, grant.give_item, grant.give_count,
                      &grant.give_state);
    item_state_free(&grant.give_state);
    ws_edit_unlock();
    if (handled)
        *handled = h;
    if (key)
        *key = k;
    return used;
}

uint32_t world_service_block_entity_offer(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                          uint32_t units)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    const item_def_t *def = item ? items_def_get(item) : nullptr;
    if (!dim || !def || units == 0 || !g_ws_active.load())
        return 0;
    ws_edit_lock();
    uint32_t taken = 0;
    // The null state and face 255 say that the units have no state and come from no particular
    // side.
    if (ws_dim_chunk_load(dim, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)))
        taken = ws_entity_slots_offer_locked(dim, x, y, z, def, units, nullptr, 255);
    ws_edit_unlock();
    return taken;
}

// True only if the cell has a text. When the arguments are unusable or the service is not active,
// out is left unwritten.
bool world_service_block_entity_tooltip(uint16_t dimension, int32_t x, int32_t y, int32_t z, char *out, size_t size)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !out || size == 0 || !g_ws_active.load())
        return false;
    ws_edit_lock();
    const bool any = _be_readout(dim, x, y, z, out, size) && out[0];
    ws_edit_unlock();
    return any;
}
