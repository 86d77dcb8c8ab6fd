// Dropped items and wires of the client session.
#include "client/world/items_mirror.h"

#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include "client/session/client_network.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"

// Mirrors the server's dropped items and wires in net->items and gives the rest of the client
// copies, not pointers into it. Item packets edit an unordered array indexed by an id map, while
// the animate step eases shown positions toward the reported ones. The item handlers, the animate
// step and the reset raise a generation, so readers can skip needless copies. Wires are tracked by
// chunk: a reader asks which chunks were stamped since its last call, then copies them one by one.
// The reset empties both halves, and a new epoch tells wire readers to forget what they hold.
#define _NETCLIENT_TAG "NetClient"

static void _item_state_clone(item_state_t *dst, const item_state_t *src)
{
    // The flags are set after the copy so that the source's value stands whatever item_state_copy
    // leaves there.
    item_state_copy(dst, src);
    dst->flags = src->flags; // keeps the "payload left out" mark
}

typedef std::unordered_map<uint32_t, uint32_t> _item_index_t;

// Motion reports name up to 24 items each among tens of thousands: look ids
// up by a map rather than a scan. NULL when it cannot be made.
static _item_index_t *_index_of(client_items_state_t *s)
{
    // Made on first use and kept across resets until cl_items_free deletes it.
    if (!s->index)
        s->index = new (std::nothrow) _item_index_t();
    return (_item_index_t *)s->index;
}

// Session mutex held.
static client_item_t *_item_find_locked(client_items_state_t *s, uint32_t id)
{
    // The pointer returned is good only under the mutex and until the next append or despawn: an
    // append may move the array, and a despawn moves the last record.
    _item_index_t *index = _index_of(s);
    if (!index) {
        for (uint32_t i = 0; i < s->count; i++)
            if (s->items[i].id == id)
                return &s->items[i];
        return nullptr;
    }
    auto it = index->find(id);
    return it == index->end() ? nullptr : &s->items[it->second];
}

// A new zeroed record, or NULL when full (warned once) or out of memory.
static client_item_t *_item_append_locked(client_items_state_t *s)
{
    if (s->count >= CLIENT_ITEMS_MAX) {
        if (!s->items_warned)
            logger_log(LOG_WARN, _NETCLIENT_TAG, "More than %u dropped items in view; dropping the rest", CLIENT_ITEMS_MAX);
        s->items_warned = 1;
        return nullptr;
    }
    if (s->count == s->capacity) {
        // Capacity runs 8, 16, 32 and so on. Doubling from 8 lands exactly on the limit of 65536,
        // so the array never outgrows it.
        uint32_t capacity = s->capacity ? s->capacity * 2 : 8;
        client_item_t *grown = (client_item_t *)mem_alloc((size_t)capacity * sizeof(client_item_t));
        if (!grown)
            return nullptr;
        // Records move byte for byte, and ownership of their states moves with them. That is why
        // the old array goes to mem_free alone: client_items_free would free states the new array
        // now uses.
        if (s->count)
            memcpy(grown, s->items, (size_t)s->count * sizeof(client_item_t));
        mem_free(s->items);
        s->items = grown;
        s->capacity = capacity;
    }
    client_item_t *item = &s->items[s->count++];
    // The slot may hold bytes of a removed record. Zeroing clears moving and gives the spawn path
    // an empty state to free.
    memset(item, 0, sizeof *item);
    return item;
}

// Takes the spawn's state; false when the record could not be kept (the
// caller then frees the state). Session mutex held.
static bool _item_spawn_apply_locked(client_items_state_t *s, packet_item_spawn_t *spawn)
{
    client_item_t *item = _item_find_locked(s, spawn->id);
    if (!item) {
        // The map has to exist before the append, because a record it does not list could not be
        // found by id later.
        _item_index_t *index = _index_of(s);
        if (!index)
            return false;
        item = _item_append_locked(s);
        if (!item)
            return false;
        // emplace may throw when memory runs out. The new record is the last one and still zeroed,
        // so lowering the count undoes the append.
        try {
            index->emplace(spawn->id, (uint32_t)(item - s->items));
        } catch (...) {
            s->count--;
            return false;
        }
    }
    uint8_t moving = item->moving;
    double dx = item->display_x, dy = item->display_y, dz = item->display_z;
    // A repeated spawn reuses the record, so its old state must be freed before it is overwritten.
    item_state_free(&item->state);
    item->id = spawn->id;
    item->dimension = spawn->dimension;
    item->x = spawn->x, item->y = spawn->y, item->z = spawn->z;
    item->offset_x = spawn->offset_x, item->offset_y = spawn->offset_y, item->offset_z = spawn->offset_z;
    item->spot = spawn->face;
    item->orientation = spawn->orientation;
    item->item = spawn->item;
    item->count = spawn->count;
    item->state = spawn->state;
    // The record owns the state from here on. Clearing the packet's copy leaves a single owner, so
    // the same memory cannot be freed twice.
    memset(&spawn->state, 0, sizeof spawn->state);
    item->velocity_x = item->velocity_y = item->velocity_z = 0.0f;
    item->motion_time = 0;
    item->moving = moving;
    // An item already gliding keeps its shown position and eases to the new place; a new or
    // resting one is put there at once. For example, x 10 with offset_x 0.5 shows at 10.5.
    if (moving) {
        item->display_x = dx, item->display_y = dy, item->display_z = dz;
    } else {
        item->display_x = (double)item->x + (double)item->offset_x;
        item->display_y = (double)item->y + (double)item->offset_y;
        item->display_z = (double)item->z + (double)item->offset_z;
    }
    return true;
}

// Parses before locking, so the mutex is held only for the update. A state that no record took
// still belongs to spawn and is freed here.
void cl_item_spawn_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_item_spawn_t spawn{};
    if (!net || !reader || !packet_item_spawn_read(reader, &spawn))
        return;
    thread_mutex_lock(&net->mutex);
    if (!_item_spawn_apply_locked(&net->items, &spawn))
        item_state_free(&spawn.state);
    net->items.generation++;
    thread_mutex_unlock(&net->mutex);
}

// Applies the entries under one lock, so readers see the batch as a single change with one step of
// the generation.
void cl_item_spawn_batch_handle(client_network_t *net, net_buffer_t *reader)
{
    uint16_t count = 0;
    if (!net || !reader || !packet_item_spawn_batch_header_read(reader, &count))
        return;
    thread_mutex_lock(&net->mutex);
    for (uint16_t i = 0; i < count; i++) {
        packet_item_spawn_t spawn{};
        // Entries follow each other without a way to skip a broken one, so the loop ends here;
        // those already applied stay.
        if (!packet_item_spawn_read(reader, &spawn))
            break;
        if (!_item_spawn_apply_locked(&net->items, &spawn))
            item_state_free(&spawn.state);
    }
    net->items.generation++;
    thread_mutex_unlock(&net->mutex);
}

// Fills the gap with the last record, which avoids shifting the array but does not keep its order.
// An unknown id leaves the generation alone.
void cl_item_despawn_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_item_despawn_t despawn{};
    if (!net || !reader || !packet_item_despawn_read(reader, &despawn))
        return;
    thread_mutex_lock(&net->mutex);
    client_items_state_t *s = &net->items;
    client_item_t *item = _item_find_locked(s, despawn.id);
    if (item) {
        // Readers hold deep copies, so the state can go with the record.
        item_state_free(&item->state);
        _item_index_t *index = _index_of(s);
        // The position is taken before the swap. With 5 records and the item at 1, record 4 moves
        // to 1, the count becomes 4 and the moved id is mapped to 1. If the removed item was
        // itself the last, at equals the new count and nothing needs remapping.
        uint32_t at = (uint32_t)(item - s->items);
        *item = s->items[--s->count];
        if (index) {
            // After the swap item holds the moved record, so the id to erase must come from the
            // packet, not from item->id.
            index->erase(despawn.id);
            if (at < s->count)
                (*index)[item->id] = at; // the node exists: no allocation
        }
        s->generation++;
    }
    thread_mutex_unlock(&net->mutex);
}

// Stores the reported position and velocity but leaves the shown position to
// client_network_items_animate. Ids not held, such as items dropped at the limit, are skipped.
void cl_item_motion_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_item_motion_t motion{};
    if (!net || !reader || !packet_item_motion_read(reader, &motion))
        return;
    uint32_t now = (uint32_t)time_monotonic_ms_get();
    thread_mutex_lock(&net->mutex);
    for (uint16_t i = 0; i < motion.count; i++) {
        const packet_item_motion_entry_t &e = motion.items[i];
        client_item_t *item = _item_find_locked(&net->items, e.id);
        if (!item)
            continue;
        item->x = e.x, item->y = e.y, item->z = e.z;
        item->offset_x = e.offset_x, item->offset_y = e.offset_y, item->offset_z = e.offset_z;
        item->velocity_x = e.velocity_x, item->velocity_y = e.velocity_y, item->velocity_z = e.velocity_z;
        item->motion_time = now;
        // Set even for zero velocity, as the shown position may still lag behind; the animate step
        // clears it on arrival.
        item->moving = 1;
    }
    net->items.generation++;
    thread_mutex_unlock(&net->mutex);
}

// --- Wires -----------------------------------------------------------------------

void cl_wires_reset(client_network_t *net, uint16_t dimension)
{
    // The caller holds the session mutex. Each chunk's wire list is freed, but the table keeps its
    // capacity for the next dimension.
    client_items_state_t *s = &net->items;
    for (uint32_t i = 0; i < s->wire_count; i++)
        mem_free(s->wire_chunks[i].wires);
    s->wire_count = 0;
    s->wires_warned = 0;
    memset(&s->pending, 0, sizeof s->pending);
    s->wires_dimension = dimension;
    // Restarting the stamps works only together with the new epoch: a reader that had seen stamp
    // 40 would otherwise miss the next 40 changes.
    s->wire_stamp = 0;
    // Zero is skipped on wrap, so a reader that starts with epoch 0 finds a difference after any
    // reset.
    if (++s->wires_epoch == 0)
        s->wires_epoch = 1;
}

// The lists go before the table that points to them. Capacity drops to zero with the pointer, so a
// later insert allocates again instead of writing through null.
void cl_wires_free(client_network_t *net)
{
    client_items_state_t *s = &net->items;
    for (uint32_t i = 0; i < s->wire_count; i++)
        mem_free(s->wire_chunks[i].wires);
    mem_free(s->wire_chunks);
    s->wire_chunks = nullptr;
    s->wire_count = s->wire_capacity = 0;
}

// The array and the map stay for reuse. The map must be cleared along with the count, or old ids
// would lead to positions past the end.
void cl_items_reset_locked(client_network_t *net, uint16_t dimension)
{
    client_items_state_t *s = &net->items;
    for (uint32_t i = 0; i < s->count; i++)
        item_state_free(&s->items[i].state);
    s->count = 0;
    if (s->index)
        ((_item_index_t *)s->index)->clear();
    s->items_warned = 0;
    s->generation++;
    cl_wires_reset(net, dimension);
}

// Takes no lock, so the caller must make sure nothing else is using these fields.
void cl_items_free(client_network_t *net)
{
    if (!net)
        return;
    client_items_state_t *s = &net->items;
    client_items_free(s->items, s->count);
    // The cast is needed: deleting through a void pointer is undefined behaviour and would not run
    // the map's destructor.
    delete (_item_index_t *)s->index;
    s->index = nullptr;
    s->items = nullptr;
    s->count = s->capacity = 0;
    cl_wires_free(net);
}

// Parses the whole list into its own buffer before locking, so a broken packet leaves the stored
// chunk as it was. A branch that stores the buffer sets wires to null; otherwise the free at the
// end releases it.
void cl_wire_chunk_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_wire_chunk_header_t header{};
    if (!net || !reader || !packet_wire_chunk_header_read(reader, &header) || header.count > PACKET_WIRES_MAX)
        return;
    packet_wire_t *wires = nullptr;
    if (header.count) {
        wires = (packet_wire_t *)mem_alloc(header.count * sizeof(packet_wire_t));
        if (!wires)
            return;
        for (uint16_t i = 0; i < header.count; i++) {
            if (!packet_wire_read(reader, &wires[i])) {
                mem_free(wires);
                return;
            }
        }
    }
    thread_mutex_lock(&net->mutex);
    client_items_state_t *s = &net->items;
    // Chunks far from the camera are kept too: the server sends a chunk's
    // wires only on joining and when they change, never again on approach.
    bool keep = header.dimension == net->spawn_dimension;
    // The table holds one dimension at a time, so the first accepted packet of another one empties
    // it first. Packets for a dimension other than the current one are not stored.
    if (keep && s->wires_dimension != header.dimension)
        cl_wires_reset(net, header.dimension);
    client_wire_chunk_t *entry = nullptr;
    for (uint32_t i = 0; keep && i < s->wire_count; i++)
        if (s->wire_chunks[i].x == header.x && s->wire_chunks[i].y == header.y && s->wire_chunks[i].z == header.z)
            entry = &s->wire_chunks[i];
    // A known chunk is replaced even by an empty list. Its entry stays with count 0 and a new
    // stamp, which is how readers learn that the last wire is gone; removing the entry would leave
    // nothing to report.
    if (keep && entry) {
        mem_free(entry->wires);
        entry->wires = wires;
        entry->wire_count = header.count;
        entry->stamp = ++s->wire_stamp;
        wires = nullptr;
    } else if (keep && header.count) {
        if (s->wire_count >= CLIENT_WIRE_CHUNKS_MAX) {
            if (!s->wires_warned)
                logger_log(LOG_WARN, _NETCLIENT_TAG, "More than %u wire chunks in view; dropping the rest",
                           CLIENT_WIRE_CHUNKS_MAX);
            s->wires_warned = 1;
        } else {
            if (s->wire_count == s->wire_capacity) {
                uint32_t capacity = s->wire_capacity ? s->wire_capacity * 2 : 32;
                client_wire_chunk_t *grown =
                    (client_wire_chunk_t *)mem_alloc((size_t)capacity * sizeof(client_wire_chunk_t));
                if (grown) {
                    if (s->wire_count)
                        memcpy(grown, s->wire_chunks, (size_t)s->wire_count * sizeof(client_wire_chunk_t));
                    mem_free(s->wire_chunks);
                    s->wire_chunks = grown;
                    s->wire_capacity = capacity;
                }
            }
            // Tested again because the growth above may have failed; the chunk is then left out
            // and its buffer freed below.
            if (s->wire_count < s->wire_capacity) {
                client_wire_chunk_t *added = &s->wire_chunks[s->wire_count++];
                added->x = header.x, added->y = header.y, added->z = header.z;
                added->wires = wires;
                added->wire_count = header.count;
                added->stamp = ++s->wire_stamp;
                wires = nullptr;
            }
        }
    }
    thread_mutex_unlock(&net->mutex);
    mem_free(wires);
}

void cl_wire_pending_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_wire_pending_t pending{};
    if (!net || !reader || !packet_wire_pending_read(reader, &pending))
        return;
    thread_mutex_lock(&net->mutex);
    net->items.pending = pending;
    thread_mutex_unlock(&net->mutex);
}

// --- Operations ------------------------------------------------------------------

void client_network_items_animate(client_network_t *net, float dt)
{
    // The negated test refuses a NaN dt as well as zero and negative ones.
    if (!net || !(dt > 0.0f))
        return;
    // Share of the remaining gap closed in this step, derived from dt so that the glide does not
    // depend on the frame rate. At rate 14 a dt of 0.1 closes about 0.75 of it; two steps of 0.05
    // close about half each and leave the same quarter.
    double k = 1.0 - std::exp(-CLIENT_ITEM_APPROACH_RATE * (double)dt);
    uint32_t now = (uint32_t)time_monotonic_ms_get();
    thread_mutex_lock(&net->mutex);
    client_items_state_t *s = &net->items;
    bool any = false;
    for (uint32_t i = 0; i < s->count; i++) {
        client_item_t *it = &s->items[i];
        if (!it->moving)
            continue;
        any = true;
        double t = (double)(uint32_t)(now - it->motion_time) / 1000.0;
        // Without fresh reports the target runs on along the velocity for 1.5 seconds at most. An
        // item reported at 2 units per second waits 3 units past its reported place.
        if (t > CLIENT_ITEM_EXTRAPOLATE_S)
            t = CLIENT_ITEM_EXTRAPOLATE_S;
        double tx = (double)it->x + (double)it->offset_x + t * (double)it->velocity_x;
        double ty = (double)it->y + (double)it->offset_y + t * (double)it->velocity_y;
        double tz = (double)it->z + (double)it->offset_z + t * (double)it->velocity_z;
        it->display_x += (tx - it->display_x) * k;
        it->display_y += (ty - it->display_y) * k;
        it->display_z += (tz - it->display_z) * k;
        double gap = std::fabs(tx - it->display_x) + std::fabs(ty - it->display_y) + std::fabs(tz - it->display_z);
        // Ends the glide once the item is reported still and the gaps of the three axes add up to
        // less than 0.002. Easing only nears the target, so the exact position is set here;
        // otherwise the item would go on raising the generation long after it looks still.
        if (it->velocity_x == 0.0f && it->velocity_y == 0.0f && it->velocity_z == 0.0f && gap < 0.002) {
            it->moving = 0;
            it->display_x = (double)it->x + (double)it->offset_x;
            it->display_y = (double)it->y + (double)it->offset_y;
            it->display_z = (double)it->z + (double)it->offset_z;
        }
    }
    if (any)
        s->generation++;
    thread_mutex_unlock(&net->mutex);
}

// The memcpy leaves dst sharing the source's states until the loop gives each record its own.
// States dst held before must already be freed, as they are overwritten.
static void _items_clone(client_item_t *dst, const client_item_t *src, uint32_t count)
{
    memcpy(dst, src, (size_t)count * sizeof(client_item_t));
    for (uint32_t i = 0; i < count; i++)
        _item_state_clone(&dst[i].state, &src[i].state);
}

uint32_t client_network_items_get(client_network_t *net, client_item_t **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    uint32_t count = net->items.count;
    // A failed allocation looks the same to the caller as an empty list.
    client_item_t *copy = count ? (client_item_t *)mem_alloc((size_t)count * sizeof(client_item_t)) : nullptr;
    if (copy)
        _items_clone(copy, net->items.items, count);
    thread_mutex_unlock(&net->mutex);
    *out = copy;
    return copy ? count : 0;
}

void client_items_free(client_item_t *items, uint32_t count)
{
    if (!items)
        return;
    // count must be the number of filled records, not the capacity, since entries past it were
    // never set.
    for (uint32_t i = 0; i < count; i++)
        item_state_free(&items[i].state);
    mem_free(items);
}

uint32_t client_network_items_snapshot(client_network_t *net, client_item_t **array, uint32_t *capacity,
                                       uint32_t *generation, uint32_t count_held)
{
    if (!net || !array || !capacity || !generation)
        return 0;
    thread_mutex_lock(&net->mutex);
    client_items_state_t *s = &net->items;
    // Without the check of *array, a first call whose generation happened to match would return
    // with nothing copied.
    if (s->generation == *generation && *array) {
        thread_mutex_unlock(&net->mutex);
        return count_held;
    }
    if (*capacity < s->count) {
        uint32_t grown_capacity = *capacity ? *capacity : 64;
        while (grown_capacity < s->count)
            grown_capacity *= 2;
        client_item_t *grown = (client_item_t *)mem_alloc((size_t)grown_capacity * sizeof(client_item_t));
        // The caller's generation is not updated on failure, so it keeps its old records and the
        // next call tries again.
        if (!grown) {
            thread_mutex_unlock(&net->mutex);
            return *capacity < count_held ? 0 : count_held;
        }
        client_items_free(*array, count_held);
        count_held = 0;
        *array = grown;
        *capacity = grown_capacity;
    }
    // After a growth count_held is 0 and this does nothing; otherwise it frees the states that the
    // clone is about to overwrite.
    for (uint32_t i = 0; i < count_held && *array; i++)
        item_state_free(&(*array)[i].state);
    if (s->count)
        _items_clone(*array, s->items, s->count);
    *generation = s->generation;
    uint32_t count = s->count;
    thread_mutex_unlock(&net->mutex);
    return count;
}

uint32_t client_network_items_generation_get(client_network_t *net)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    uint32_t generation = net->items.generation;
    thread_mutex_unlock(&net->mutex);
    return generation;
}

bool client_network_wire_pending_get(client_network_t *net, packet_wire_pending_t *out)
{
    if (!net || !out)
        return false;
    thread_mutex_lock(&net->mutex);
    *out = net->items.pending;
    thread_mutex_unlock(&net->mutex);
    return out->set != 0;
}

// Grows a caller's array to hold need entries: 64 first, then doubling.
static bool _caller_grow(void **array, uint32_t *capacity, uint32_t need, size_t size)
{
    // Old contents are not carried over, because the caller rewrites the array. On failure the old
    // array and capacity remain valid.
    if (*capacity >= need && *array)
        return true;
    uint32_t grown_capacity = *capacity ? *capacity : 64;
    while (grown_capacity < need)
        grown_capacity *= 2;
    void *grown = mem_alloc((size_t)grown_capacity * size);
    if (!grown)
        return false;
    mem_free(*array);
    *array = grown;
    *capacity = grown_capacity;
    return true;
}

// With *stamp_seen at 5 and entries stamped 3, 6 and 7, the last two are written and *stamp_seen
// becomes 7. The wires are fetched with client_network_wires_copy; a chunk that changes between
// the two calls gets a higher stamp and is reported again.
uint32_t client_network_wires_changed(client_network_t *net, uint32_t *epoch_seen, uint64_t *stamp_seen,
                                      client_chunk_pos_t **positions, uint32_t *capacity, uint16_t *dimension,
                                      uint8_t *reset)
{
    if (!net || !epoch_seen || !stamp_seen || !positions || !capacity)
        return 0;
    if (reset)
        *reset = 0;
    thread_mutex_lock(&net->mutex);
    client_items_state_t *s = &net->items;
    if (dimension)
        *dimension = s->wires_dimension;
    if (*epoch_seen != s->wires_epoch) {
        *epoch_seen = s->wires_epoch;
        *stamp_seen = 0;
        if (reset)
            *reset = 1;
    }
    // After a reset with no wires yet both stamps are 0, so callers must look at *reset even when
    // the result is 0.
    if (*stamp_seen == s->wire_stamp) {
        thread_mutex_unlock(&net->mutex);
        return 0;
    }
    uint32_t written = 0;
    bool complete = true;
    for (uint32_t i = 0; i < s->wire_count; i++) {
        const client_wire_chunk_t &entry = s->wire_chunks[i];
        if (entry.stamp <= *stamp_seen)
            continue;
        // Copies what is written so far when the array moves.
        if (written >= *capacity || !*positions) {
            client_chunk_pos_t *old = *positions;
            uint32_t old_capacity = *capacity;
            uint32_t grown_capacity = old_capacity ? old_capacity * 2 : 64;
            client_chunk_pos_t *grown =
                (client_chunk_pos_t *)mem_alloc((size_t)grown_capacity * sizeof(client_chunk_pos_t));
            if (!grown) {
                complete = false;
                break;
            }
            if (written)
                memcpy(grown, old, (size_t)written * sizeof(client_chunk_pos_t));
            mem_free(old);
            *positions = grown;
            *capacity = grown_capacity;
        }
        (*positions)[written++] = client_chunk_pos_t{entry.x, entry.y, entry.z};
    }
    // After a failed allocation the positions written so far are returned, but the stamp stays, so
    // the next call reports them again with the missed ones. Entries are not sorted by stamp, so
    // moving it part of the way could skip a chunk.
    if (complete)
        *stamp_seen = s->wire_stamp;
    thread_mutex_unlock(&net->mutex);
    return written;
}

// Returns 0 alike for an unknown chunk, an emptied one and a failed allocation.
uint32_t client_network_wires_copy(client_network_t *net, const client_chunk_pos_t *chunk, packet_wire_t **wires,
                                   uint32_t *capacity)
{
    if (!net || !chunk || !wires || !capacity)
        return 0;
    thread_mutex_lock(&net->mutex);
    client_items_state_t *s = &net->items;
    uint32_t count = 0;
    for (uint32_t i = 0; i < s->wire_count; i++) {
        const client_wire_chunk_t &entry = s->wire_chunks[i];
        if (entry.x != chunk->x || entry.y != chunk->y || entry.z != chunk->z)
            continue;
        if (entry.wire_count &&
            _caller_grow((void **)wires, capacity, entry.wire_count, sizeof(packet_wire_t))) {
            memcpy(*wires, entry.wires, (size_t)entry.wire_count * sizeof(packet_wire_t));
            count = entry.wire_count;
        }
        // cl_wire_chunk_handle adds an entry only when none has the position, so the first match
        // is the only one.
        break;
    }
    thread_mutex_unlock(&net->mutex);
    return count;
}
