// Periodic chunk saves: the save list (chunks the edits changed) and the
// physics list (chunks the physics changed or left awake) become snapshot
// references under the edit lock, which a chunk-pool job then serialises and
// writes into the chunk logs without the lock.
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "server/world/ws_internal.h"
#include "world/chunk_codec.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

#define _WS_COMPACT_FACTOR 4u
#define _WS_COMPACT_FLOOR 268435456ull

struct ws_save_task_t {
    ws_save_item_t *items;
    uint64_t count;
};

void ws_dim_save_mark(ws_dimension_t *dim, ws_ivec3_t chunk)
{
    if (dim)
        ws_ivec_add_unique(&dim->save_list, chunk);
}

void ws_dim_phys_dirty_mark(ws_dimension_t *dim, ws_ivec3_t chunk)
{
    if (dim)
        ws_ivec_add_unique(&dim->physics_list, chunk);
}

void ws_dirty_mark_awake(ws_dimension_t *dim, const ws_ivec3_t *chunks, uint64_t count)
{
    for (uint64_t i = 0; dim && i < count; i++) {
        chunk_t *chunk = chunk_store_get(dim->store, chunks[i].x, chunks[i].y, chunks[i].z);
        if (chunk && chunk_dynamics_count(chunk) > 0)
            ws_ivec_add_unique(&dim->physics_list, chunks[i]);
    }
}

static bool _ws_items_push(ws_save_item_t **items, uint64_t *count, uint64_t *capacity, ws_save_item_t item)
{
    if (*count == *capacity) {
        uint64_t grown_capacity = *capacity ? *capacity * 2 : 16;
        void *grown = mem_realloc(*items, grown_capacity * sizeof(ws_save_item_t));
        if (!grown)
            return false;
        *items = (ws_save_item_t *)grown;
        *capacity = grown_capacity;
    }
    (*items)[(*count)++] = item;
    return true;
}

// Chunks only the physics changed are written at every periodic save too, not
// only at the full snapshot: a chunk whose bytes did not change costs a hash,
// and a crash then loses at most one save interval of physics.
ws_save_item_t *ws_physics_flush_snapshot(uint64_t *out_count, bool full)
{
    (void)full;
    ws_save_item_t *items = nullptr;
    uint64_t count = 0, capacity = 0;
    for (uint64_t d = 0; d < g_service.dimension_count; d++) {
        ws_dimension_t *dim = &g_service.dimensions[d];
        for (uint64_t i = 0; i < dim->physics_list.count; i++)
            ws_ivec_add_unique(&dim->save_list, dim->physics_list.data[i]);
        dim->physics_list.count = 0;
        for (uint64_t i = 0; dim->chunk_log && i < dim->save_list.count; i++) {
            const ws_ivec3_t p = dim->save_list.data[i];
            chunk_t *chunk = chunk_store_get(dim->store, p.x, p.y, p.z);
            if (!chunk)
                continue;
            chunk_snapshot_publish(chunk);
            chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
            if (!snapshot)
                continue;
            if (!_ws_items_push(&items, &count, &capacity, ws_save_item_t{dim, p, snapshot})) {
                // Kept for the next save rather than lost.
                chunk_snapshot_release(snapshot);
                ws_ivec_add_unique(&dim->physics_list, p);
            }
        }
        dim->save_list.count = 0;
    }
    *out_count = count;
    return items;
}

void ws_physics_flush_write(ws_save_item_t *items, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        ws_save_item_t *item = &items[i];
        const chunk_t *view = chunk_snapshot_chunk_get(item->snapshot);
        uint64_t bound = chunk_serialized_bound(view);
        uint8_t *bytes = bound ? (uint8_t *)mem_alloc(bound) : nullptr;
        if (bytes) {
            net_buffer_t writer = net_buffer_writer(bytes, bound);
            if (chunk_serialize(view, &writer))
                ws_dim_chunk_bytes_save(item->dim, item->pos.x, item->pos.y, item->pos.z, bytes, writer.position);
            mem_free(bytes);
        }
        chunk_snapshot_release(item->snapshot);
    }
    for (uint64_t i = 0; i < count; i++) {
        bool first = true;
        for (uint64_t j = 0; j < i && first; j++)
            first = items[j].dim != items[i].dim;
        if (first && items[i].dim->chunk_log) {
            reclog_flush(items[i].dim->chunk_log);
            reclog_compact_if_bloated(items[i].dim->chunk_log, _WS_COMPACT_FACTOR, _WS_COMPACT_FLOOR);
        }
    }
    mem_free(items);
}

void ws_save_task(void *task)
{
    ws_save_task_t *t = (ws_save_task_t *)task;
    ws_physics_flush_write(t->items, t->count);
    mem_free(t);
    g_ws_save_in_flight.store(0);
}

// Hands a snapshot list to the chunk pool, or writes it here when it cannot.
void ws_save_submit(ws_save_item_t *items, uint64_t count)
{
    g_ws_save_in_flight.store(1);
    ws_save_task_t *task = (ws_save_task_t *)mem_alloc(sizeof(ws_save_task_t));
    if (task) {
        task->items = items;
        task->count = count;
        if (g_service.chunk_pool && thread_pool_submit(g_service.chunk_pool, ws_save_task, task))
            return;
        mem_free(task);
    }
    ws_physics_flush_write(items, count);
    g_ws_save_in_flight.store(0);
}
