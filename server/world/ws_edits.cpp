// Edit commands and their drain: the two process-wide queues, the network and
// script entry points, the chunk pre-load, the drain inside the tick and the
// effects handed out after the edit lock is released.
#include "server/world/ws_edits.h"

#include <array>
#include <cstring>
#include <map>

#include "content/items.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "server/program/inventory.h"
#include "physics/phys_field.h"
#include "physics/phys_status.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_query.h"
#include "server/world/ws_items.h"
#include "world/chunk_cells.h"

// Carries an edit as a heap command from the thread that asks for it to the tick that applies it.
// An entry point fills a command, asks the pool to load its chunk if that is missing, and pushes
// it; the push owns the command from then on and either links or frees it. The drain detaches a
// whole queue under the mutex, works through it unlocked and puts unfinished commands back at the
// front. Effects collected on the way must be flushed once the edit lock is released, which also
// frees their item states. ws_edit_queue_init has to succeed first: until then a push frees its
// command and returns false.
typedef std::array<uint8_t, 16> _ws_uuid_t;

// Singly linked through next, with head and tail both null when a queue is empty. The queue mutex
// guards all four pointers.
static ws_edit_cmd_t *g_edit_hi_head, *g_edit_hi_tail;
static ws_edit_cmd_t *g_edit_lo_head, *g_edit_lo_tail;
static thread_mutex_t g_edit_queue_mutex;
// Set once the mutex exists and tested before each use of it, so no caller locks a mutex that was
// not created.
static std::atomic<bool> g_edit_queue_ready{false};
// Commands each player has waiting, guarded by the queue mutex.
static std::map<_ws_uuid_t, uint32_t> _ws_edit_pending;
static log_throttle_t _ws_wait_throttle;

// Copies the 16 raw bytes into an array type, which has the ordering std::map needs for its keys.
static _ws_uuid_t _ws_uuid(const uint8_t *bytes)
{
    _ws_uuid_t u{};
    memcpy(u.data(), bytes, 16);
    return u;
}

void ws_edit_queue_init(void)
{
    if (g_edit_queue_ready.load())
        return;
    if (!thread_mutex_init(&g_edit_queue_mutex)) {
        logger_log(LOG_ERROR, WS_TAG, "Failed to create the edit queue mutex");
        return;
    }
    // Stored last, so a thread that reads true finds the mutex ready. After a failed init it stays
    // false, and a later call may try again.
    g_edit_queue_ready.store(true);
}

ws_edit_cmd_t *ws_edit_cmd_alloc(uint32_t kind, uint16_t dimension)
{
    ws_edit_cmd_t *cmd = (ws_edit_cmd_t *)mem_calloc(1, sizeof(ws_edit_cmd_t));
    if (!cmd)
        return nullptr;
    cmd->kind = kind;
    cmd->dimension = dimension;
    // The one payload field whose starting value is not zero, so it has to be set after the
    // zeroing allocation.
    cmd->hang_face = 255;
    return cmd;
}

// Accepts null. Frees the item state and the run array along with the command, but not
// container_item, which the command merely points to. The command must already be unlinked and its
// player's count released, as neither is done here.
void ws_edit_cmd_free(ws_edit_cmd_t *cmd)
{
    if (!cmd)
        return;
    item_state_free(&cmd->item_state);
    mem_free(cmd->run);
    mem_free(cmd);
}

// Queue mutex held.
static void _ws_pending_release_locked(const ws_edit_cmd_t *cmd)
{
    if (!cmd->has_player)
        return;
    // The entry can be gone, since ws_edit_queue_free_all clears the map without regard to
    // commands a drain has already detached.
    auto it = _ws_edit_pending.find(_ws_uuid(cmd->player));
    if (it == _ws_edit_pending.end())
        return;
    // Erasing at zero keeps the map down to players who have something waiting, and keeps the
    // unsigned count from ever being lowered past zero.
    if (--it->second == 0)
        _ws_edit_pending.erase(it);
}

// Appends to the chosen queue. In every case the caller loses the command: on false it has already
// been freed, so anything needed afterwards has to be copied out beforehand.
bool ws_edit_push(ws_edit_cmd_t *cmd, bool low)
{
    if (!cmd)
        return false;
    if (!g_edit_queue_ready.load()) {
        ws_edit_cmd_free(cmd);
        return false;
    }
    thread_mutex_lock(&g_edit_queue_mutex);
    if (cmd->has_player) {
        // One count covers both queues, and a command adds one whatever its kind. It is raised
        // under the same lock that links the command, so a drain cannot release the command before
        // it was counted. With 512 waiting, the 513th is refused and the count stays at 512.
        uint32_t &pending = _ws_edit_pending[_ws_uuid(cmd->player)];
        if (pending >= WS_EDIT_PLAYER_MAX) {
            thread_mutex_unlock(&g_edit_queue_mutex);
            ws_edit_cmd_free(cmd);
            return false;
        }
        pending++;
    }
    cmd->next = nullptr;
    // Pointers to the chosen pair let one append serve both queues; a null tail means the queue is
    // empty and the head must be set as well.
    ws_edit_cmd_t **head = low ? &g_edit_lo_head : &g_edit_hi_head, **tail = low ? &g_edit_lo_tail : &g_edit_hi_tail;
    if (*tail)
        (*tail)->next = cmd;
    else
        *head = cmd;
    *tail = cmd;
    thread_mutex_unlock(&g_edit_queue_mutex);
    return true;
}

// Unlinks both lists and forgets the counts under the mutex, then frees the commands outside it.
// The ready flag stays set, so later pushes are still accepted.
void ws_edit_queue_free_all(void)
{
    if (!g_edit_queue_ready.load())
        return;
    thread_mutex_lock(&g_edit_queue_mutex);
    ws_edit_cmd_t *lists[2] = {g_edit_hi_head, g_edit_lo_head};
    g_edit_hi_head = g_edit_hi_tail = g_edit_lo_head = g_edit_lo_tail = nullptr;
    _ws_edit_pending.clear();
    thread_mutex_unlock(&g_edit_queue_mutex);
    for (ws_edit_cmd_t *list : lists)
        while (list) {
            // Read next before the free, because the link lives inside the command being freed.
            ws_edit_cmd_t *next = list->next;
            ws_edit_cmd_free(list);
            list = next;
        }
}

// Walks both lists under the mutex, so the cost grows with the number of commands. A run of 300
// cells adds 300, any other command 1. Either pointer may be null, and both counts are 0 before
// the queue is ready.
void ws_edit_queue_counts(uint64_t *high, uint64_t *low)
{
    uint64_t h = 0, l = 0;
    if (g_edit_queue_ready.load()) {
        thread_mutex_lock(&g_edit_queue_mutex);
        for (ws_edit_cmd_t *c = g_edit_hi_head; c; c = c->next)
            h += c->kind == WS_EDIT_BLOCK_RUN ? c->run_count : 1;
        for (ws_edit_cmd_t *c = g_edit_lo_head; c; c = c->next)
            l += c->kind == WS_EDIT_BLOCK_RUN ? c->run_count : 1;
        thread_mutex_unlock(&g_edit_queue_mutex);
    }
    if (high)
        *high = h;
    if (low)
        *low = l;
}

// Says which payload holds the position for each kind; the drain derives the chunk to wait for
// from it. A run answers with its block field, which is set to its first cell. A new kind that
// does not fill cell needs its own case here.
void ws_edit_cmd_cell(const ws_edit_cmd_t *cmd, int32_t out[3])
{
    switch (cmd->kind) {
    case WS_EDIT_BLOCK:
    case WS_EDIT_BLOCK_RUN:
        out[0] = cmd->block.x, out[1] = cmd->block.y, out[2] = cmd->block.z;
        break;
    case WS_EDIT_LAYER:
        out[0] = cmd->layer.x, out[1] = cmd->layer.y, out[2] = cmd->layer.z;
        break;
    case WS_EDIT_ITEM_USE:
        out[0] = cmd->use.x, out[1] = cmd->use.y, out[2] = cmd->use.z;
        break;
    default:
        out[0] = cmd->cell[0], out[1] = cmd->cell[1], out[2] = cmd->cell[2];
        break;
    }
}

// ---- entry points ----

struct ws_preload_t {
    ws_dimension_t *dim;
    int32_t x, y, z;
};

static void _ws_preload_task(void *arg)
{
    ws_preload_t *job = (ws_preload_t *)arg;
    // Tested when the job runs, not only when it was queued, as the service may have stopped in
    // between. The job is freed either way.
    if (g_ws_active.load())
        ws_dim_chunk_load(job->dim, job->x, job->y, job->z);
    mem_free(job);
}

// Loading ahead on the pool keeps the tick from waiting on a file read.
static void _ws_preload(ws_dimension_t *dim, const int32_t cell[3])
{
    // A chunk already in the store needs no job.
    if (chunk_store_contains(dim->store, chunk_coord_of(cell[0]), chunk_coord_of(cell[1]), chunk_coord_of(cell[2])))
        return;
    ws_preload_t *job = (ws_preload_t *)mem_calloc(1, sizeof(ws_preload_t));
    if (!job)
        return;
    *job = ws_preload_t{dim, chunk_coord_of(cell[0]), chunk_coord_of(cell[1]), chunk_coord_of(cell[2])};
    // Once submitted, the job belongs to the task, which frees it; if the pool refuses, it is
    // still ours to free. The edit is queued by the caller whether or not the preload got through.
    if (!thread_pool_submit_front(g_service.chunk_pool, _ws_preload_task, job))
        mem_free(job);
}

// A player's request to the high queue; refused with a notice past its cap.
static void _ws_player_queue(ws_edit_cmd_t *cmd, const uint8_t uuid[16], bool god_mode)
{
    memcpy(cmd->player, uuid, 16);
    cmd->has_player = 1;
    cmd->god_mode = god_mode ? 1 : 0;
    ws_dimension_t *dim = ws_dim_get(cmd->dimension);
    int32_t cell[3];
    // The cell is copied out now because a refused push frees the command, and the log line below
    // still needs the coordinates. The notice uses the caller's uuid for the same reason.
    ws_edit_cmd_cell(cmd, cell);
    if (dim && dim->store)
        _ws_preload(dim, cell);
    if (!ws_edit_push(cmd, false)) {
        logger_log(LOG_DEBUG, WS_TAG, "Refused an edit at (%d,%d,%d): the player has %u edits waiting", cell[0],
                   cell[1], cell[2], WS_EDIT_PLAYER_MAX);
        ws_use_failed_send(uuid, "base:actions.fail.generic");
    }
}

// Gate for the three player entry points. The script entry points make their own checks, which
// need neither a uuid nor the active flag.
static bool _ws_entry_ok(const uint8_t *uuid, const void *record, uint16_t dimension)
{
    return g_service.chunk_pool && g_ws_active.load() && uuid && record && dimension < g_service.dimension_count;
}

void world_service_block_action(const uint8_t *uuid, uint16_t dimension, const packet_block_action_t *action,
                                bool godmode, void *user)
{
    (void)user;
    if (!_ws_entry_ok(uuid, action, dimension))
        return;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_BLOCK, dimension);
    if (!cmd)
        return;
    cmd->block = *action;
    _ws_player_queue(cmd, uuid, godmode);
}

void world_service_layer_action(const uint8_t *uuid, uint16_t dimension, const packet_layer_action_t *action,
                                bool godmode, void *user)
{
    (void)user;
    if (!_ws_entry_ok(uuid, action, dimension))
        return;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_LAYER, dimension);
    if (!cmd)
        return;
    cmd->layer = *action;
    _ws_player_queue(cmd, uuid, godmode);
}

void world_service_item_use(const uint8_t *uuid, uint16_t dimension, const packet_item_use_t *use, bool godmode,
                            double px, double py, double pz, void *user)
{
    (void)user;
    if (!_ws_entry_ok(uuid, use, dimension))
        return;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_ITEM_USE, dimension);
    if (!cmd)
        return;
    cmd->use = *use;
    // The position travels with the command, so the use is applied with the place given at the
    // request, not where the player stands when the tick gets to it.
    cmd->position[0] = px, cmd->position[1] = py, cmd->position[2] = pz;
    _ws_player_queue(cmd, uuid, godmode);
}

void world_service_block_action_sync(uint16_t dimension, const packet_block_action_t *action)
{
    world_service_block_action_sync_statuses(dimension, action, nullptr);
}

// Queues a set without a player: it counts against no cap, sends no notice and runs in god mode.
// The statuses are copied into the command and put on the cell only if the set succeeds.
void world_service_block_action_sync_statuses(uint16_t dimension, const packet_block_action_t *action,
                                              const status_list_t *statuses)
{
    if (!g_service.chunk_pool || !action || dimension >= g_service.dimension_count)
        return;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_BLOCK, dimension);
    if (!cmd)
        return;
    cmd->block = *action;
    if (statuses)
        cmd->item_state.statuses = *statuses;
    cmd->god_mode = 1;
    // The tick applies only edits whose chunk is resident.
    ws_dimension_t *dim = ws_dim_get(dimension);
    int32_t cell[3];
    ws_edit_cmd_cell(cmd, cell);
    if (dim && dim->store)
        _ws_preload(dim, cell);
    ws_edit_push(cmd, false);
}

// A run's cells are copied into one array; a queue entry per cell would cost
// some 300 bytes each.
#define _WS_RUN_MAX 1024u

// Cuts the actions into runs of neighbours in the list that share a chunk, keeping their order.
// Chunks A, A, B, A give three runs, as the last A is not joined to the first two. 2500 actions in
// one chunk give runs of 1024, 1024 and 452.
void world_service_block_actions_sync(uint16_t dimension, const packet_block_action_t *actions, uint32_t count,
                                      const status_list_t *statuses)
{
    if (!g_service.chunk_pool || !actions || dimension >= g_service.dimension_count)
        return;
    ws_dimension_t *dim = ws_dim_get(dimension);
    uint32_t first = 0;
    while (first < count) {
        const packet_block_action_t &a = actions[first];
        const int32_t cx = chunk_coord_of(a.x), cy = chunk_coord_of(a.y), cz = chunk_coord_of(a.z);
        uint32_t end = first + 1;
        // Staying within one chunk is what lets the drain check a single chunk for the whole run;
        // a cell from another chunk would be applied without knowing that its chunk is resident.
        while (end < count && end - first < _WS_RUN_MAX && chunk_coord_of(actions[end].x) == cx &&
               chunk_coord_of(actions[end].y) == cy && chunk_coord_of(actions[end].z) == cz)
            end++;
        const uint32_t n = end - first;
        ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_BLOCK_RUN, dimension);
        if (cmd)
            cmd->run = (packet_block_action_t *)mem_alloc(n * sizeof(packet_block_action_t));
        // Out of memory loses this run only; first still moves on, so the loop ends and later runs
        // are queued. The free copes with a null command as well as one without its array.
        if (!cmd || !cmd->run) {
            ws_edit_cmd_free(cmd);
            first = end;
            continue;
        }
        memcpy(cmd->run, &actions[first], n * sizeof(packet_block_action_t));
        cmd->run_count = n;
        // ws_edit_cmd_cell reads this field, so it must hold a cell of the run's chunk.
        cmd->block = a;
        if (statuses)
            cmd->item_state.statuses = *statuses;
        cmd->god_mode = 1;
        int32_t cell[3] = {a.x, a.y, a.z};
        if (dim && dim->store)
            _ws_preload(dim, cell);
        ws_edit_push(cmd, false);
        first = end;
    }
}

void world_service_layer_action_sync(uint16_t dimension, const packet_layer_action_t *action)
{
    if (!g_service.chunk_pool || !action || dimension >= g_service.dimension_count)
        return;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_LAYER, dimension);
    if (!cmd)
        return;
    cmd->layer = *action;
    cmd->god_mode = 1;
    // The tick applies only edits whose chunk is resident.
    ws_dimension_t *dim = ws_dim_get(dimension);
    int32_t cell[3];
    ws_edit_cmd_cell(cmd, cell);
    if (dim && dim->store)
        _ws_preload(dim, cell);
    ws_edit_push(cmd, false);
}

uint64_t world_service_edit_queue_high(void)
{
    uint64_t high = 0;
    ws_edit_queue_counts(&high, nullptr);
    return high;
}

// ---- the drain ----

static void _ws_physics_query_apply(ws_dimension_t *dim, const ws_edit_cmd_t *cmd, bool resident)
{
    if (!resident) {
        ws_physics_query_reply(cmd->player, cmd->cell[0], cmd->cell[1], cmd->cell[2], nullptr);
        return;
    }
    packet_block_physics_response_t readout;
    ws_physics_query_fill_locked(dim, cmd->cell[0], cmd->cell[1], cmd->cell[2], &readout);
    ws_physics_query_reply(cmd->player, cmd->cell[0], cmd->cell[1], cmd->cell[2], &readout);
}
static void _ws_burst_apply(ws_dimension_t *dim, const ws_edit_cmd_t *cmd)
{
    ws_burst_apply(dim, &cmd->burst, nullptr);
}

// Puts the command's statuses on one cell, which must just have been set; for a run the same list
// goes onto each cell in turn.
static void _ws_block_statuses_apply(ws_dimension_t *dim, const ws_edit_cmd_t *cmd, const packet_block_action_t *at)
{
    const status_list_t *list = &cmd->item_state.statuses;
    if (list->count == 0)
        return;
    bool changed = false;
    // The |= calls the setter for each entry even after one has reported a change; a
    // short-circuiting || would skip the rest. The cell is then marked dirty once, not per status.
    for (uint8_t i = 0; i < list->count && i < STATUS_LIST_MAX; i++)
        changed |= physics_cell_status_set(dim->store, &dim->params, at->x, at->y, at->z, list->entries[i],
                                           ws_fire_on_change, dim);
    if (changed)
        ws_dim_dirty_mark(dim, at->x, at->y, at->z);
}

// Hands the command to the applier for its kind. The chunk of the command's cell must be resident.
// The command remains the drain's to free, and a null player stands for an edit made by no player.
static void _ws_cmd_apply(ws_dimension_t *dim, ws_edit_cmd_t *cmd, ws_edit_effect_t *effect)
{
    const uint8_t *player = cmd->has_player ? cmd->player : nullptr;
    switch (cmd->kind) {
    case WS_EDIT_BLOCK:
        // A refused set leaves the cell's statuses alone too.
        if (ws_block_apply(cmd->dimension, &cmd->block, player, effect))
            _ws_block_statuses_apply(dim, cmd, &cmd->block);
        break;
    case WS_EDIT_BLOCK_RUN:
        // No actor, so no effect is left for after the lock.
        for (uint32_t i = 0; i < cmd->run_count; i++)
            if (ws_block_apply(cmd->dimension, &cmd->run[i], nullptr, effect))
                _ws_block_statuses_apply(dim, cmd, &cmd->run[i]);
        break;
    case WS_EDIT_LAYER:
        // The item state is passed on only when its flag is set; otherwise the applier gets null,
        // not an empty state.
        ws_layer_apply(cmd->dimension, &cmd->layer, player, cmd->has_item_state ? &cmd->item_state : nullptr,
                       cmd->container_item, effect);
        break;
    case WS_EDIT_ITEM_USE:
        ws_item_use_apply(cmd->dimension, player, cmd->god_mode, &cmd->use, cmd->position, effect);
        break;
    case WS_EDIT_GEN_ITEM:
    case WS_EDIT_ITEM_PLACE:
        ws_items_cmd_apply(dim, cmd);
        break;
    case WS_EDIT_PHYSICS_QUERY:
        _ws_physics_query_apply(dim, cmd, true);
        break;
    case WS_EDIT_BURST:
        _ws_burst_apply(dim, cmd);
        break;
    default:
        break;
    }
}

static void _ws_retry_append(ws_edit_cmd_t **head, ws_edit_cmd_t **tail, ws_edit_cmd_t *cmd)
{
    cmd->next = nullptr;
    if (*tail)
        (*tail)->next = cmd;
    else
        *head = cmd;
    *tail = cmd;
}

// Ends a finished or dropped command. The count is released before the free because it reads the
// player from the command. It takes the queue mutex itself, so the caller must not hold it.
static void _ws_release(ws_edit_cmd_t *cmd)
{
    thread_mutex_lock(&g_edit_queue_mutex);
    _ws_pending_release_locked(cmd);
    thread_mutex_unlock(&g_edit_queue_mutex);
    ws_edit_cmd_free(cmd);
}

// Goes through one queue once. A command is applied, dropped, or kept for a later drain when its
// chunk is missing; one that waits does not hold up those behind it. Kept commands stay in their
// player's count, as only _ws_release lowers it.
static void _ws_drain_phase(bool low, uint64_t budget, bool load, std::vector<ws_edit_effect_t> *effects)
{
    ws_edit_cmd_t **head = low ? &g_edit_lo_head : &g_edit_hi_head, **tail = low ? &g_edit_lo_tail : &g_edit_hi_tail;
    thread_mutex_lock(&g_edit_queue_mutex);
    // Taking the whole list keeps the mutex free while edits are applied. Whatever is pushed
    // meanwhile lands in the emptied queue and is not seen by this pass.
    ws_edit_cmd_t *list = *head;
    *head = *tail = nullptr;
    thread_mutex_unlock(&g_edit_queue_mutex);

    ws_edit_cmd_t *retry_head = nullptr, *retry_tail = nullptr;
    uint64_t used = 0;
    while (list) {
        ws_edit_cmd_t *cmd = list;
        list = cmd->next;
        // Only applied and invalid commands use up budget, and a run costs 1 however many cells it
        // has. With a budget of 1024 and 1500 ready commands, 1024 are applied and the other 476
        // go back as one piece.
        if (used >= budget) {
            // The rest keeps its order behind this one.
            cmd->next = list;
            if (retry_tail)
                retry_tail->next = cmd;
            else
                retry_head = cmd;
            // Walks to the end of the remainder, since retry_tail must be the true last command
            // when the queue is joined on below.
            while (cmd->next)
                cmd = cmd->next;
            retry_tail = cmd;
            break;
        }
        ws_dimension_t *dim = ws_dim_get(cmd->dimension);
        // The range test relies on WS_EDIT_BLOCK_RUN being the highest kind; a kind added after it
        // would be dropped here until this line is changed.
        if (!dim || cmd->kind > WS_EDIT_BLOCK_RUN) {
            used++;
            _ws_release(cmd);
            continue;
        }
        int32_t cell[3];
        ws_edit_cmd_cell(cmd, cell);
        const int32_t cx = chunk_coord_of(cell[0]), cy = chunk_coord_of(cell[1]), cz = chunk_coord_of(cell[2]);
        chunk_t *chunk = chunk_store_get(dim->store, cx, cy, cz);
        if (!chunk && load)
            chunk = ws_dim_chunk_load(dim, cx, cy, cz);
        if (chunk) {
            ws_edit_effect_t effect{};
            _ws_cmd_apply(dim, cmd, &effect);
            // The copy in the vector takes over the item states the effect holds, so they are not
            // freed here but by the flush.
            if (effect.apply)
                effects->push_back(effect);
            used++;
            _ws_release(cmd);
            continue;
        }
        if (cmd->kind == WS_EDIT_PHYSICS_QUERY) {
            _ws_physics_query_apply(dim, cmd, false);
            _ws_release(cmd);
            continue;
        }
        // waited goes up by one on each pass that finds the chunk missing, so passes 1 to 200 keep
        // the command and the 201st drops it. Passes that end on the budget before reaching it do
        // not count.
        if (cmd->waited >= WS_EDIT_WAIT_DROP) {
            logger_log(LOG_WARN, WS_TAG, "Dropping an edit whose chunk (%d, %d, %d) never generated", cx, cy, cz);
            _ws_release(cmd);
            continue;
        }
        cmd->waited++;
        // Equality, not >=, so a command warns once, on its 100th wait; the throttle limits the
        // lines when many commands get there together.
        if (cmd->waited == WS_EDIT_WAIT_WARN)
            logger_log_throttled(&_ws_wait_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                                 "An edit has waited %d ticks for chunk (%d, %d, %d) to load — chunk pool backlog: %zu",
                                 (int)WS_EDIT_WAIT_WARN, cx, cy, cz,
                                 (size_t)thread_pool_pending_get(g_service.chunk_pool));
        _ws_retry_append(&retry_head, &retry_tail, cmd);
    }
    if (!retry_head)
        return;
    thread_mutex_lock(&g_edit_queue_mutex);
    // Kept commands go before those pushed during the pass, so older edits stay ahead: kept A, B
    // and new C become A, B, C. The tail moves only if nothing new arrived, as otherwise the last
    // new command is still the end.
    retry_tail->next = *head;
    if (!*head)
        *tail = retry_tail;
    *head = retry_head;
    thread_mutex_unlock(&g_edit_queue_mutex);
}

// The high queue goes first and without a limit, so everything detached from it has had its turn
// before the low queue spends its budget.
void ws_edits_drain(bool load, std::vector<ws_edit_effect_t> *effects)
{
    if (!g_edit_queue_ready.load() || !effects)
        return;
    _ws_drain_phase(false, UINT64_MAX, load, effects);
    _ws_drain_phase(true, WS_EDIT_LOW_BUDGET, load, effects);
}

// The order matters: the flush treats index 1 as the right hand.
static const char *const _ws_hands[2] = {"base:left_hand", "base:right_hand"};

// Carries out the inventory side of each effect in a fixed order: items taken from the hands, the
// slot's state and use, grants, then one inventory send showing the result. The vector is empty
// afterwards and can be reused.
void ws_edit_effects_flush(std::vector<ws_edit_effect_t> *effects, bool drop_overflow)
{
    for (ws_edit_effect_t &e : *effects) {
        if (!e.apply)
            continue;
        if (e.take_item && e.take_count > 0) {
            // Starts with the hand named in take_slot, or the left when none is named, and asks
            // the other for the shortfall. To take 3 when the first hand yields 2, the second is
            // asked for 1.
            bool right_first = e.take_slot && strcmp(e.take_slot, _ws_hands[1]) == 0;
            uint32_t left = e.take_count;
            for (int i = 0; i < 2 && left > 0; i++)
                left -= players_slot_consume_item(e.player, _ws_hands[right_first ? 1 - i : i], e.take_item, left);
        }
        if (e.slot[0] && e.slot_item) {
            // The new state is written before anything is consumed, while the slot still has its
            // full count of the item.
            if (e.slot_state_set)
                players_slot_state_set(e.player, e.slot, e.slot_item, &e.slot_state);
            if (e.slot_consume)
                players_slot_consume_item(e.player, e.slot, e.slot_item, e.slot_consume);
        }
        if (e.grant_count > 0) {
            ws_dimension_t *dim = ws_dim_get(e.dimension);
            float ambient = dim ? physics_ambient_at(nullptr, &dim->params, e.x, e.y, e.z, nullptr, nullptr) : 0.0f;
            for (uint8_t g = 0; g < e.grant_count && g < WS_GRANTS_MAX; g++) {
                if (!e.grants[g].item || !e.grants[g].count)
                    continue;
                // The return value is what did not fit. Adding 10 with room for 6 leaves 4, which
                // are placed in the world only if the caller allows it and the effect is not
                // marked keep.
                const uint32_t left =
                    players_inventory_add(e.player, e.grants[g].item, e.grants[g].count, &e.grants[g].state, ambient);
                if (left == 0 || !drop_overflow || e.keep)
                    continue;
                ws_edit_lock();
                // Looked up again because the edit lock is taken just for this placement; the
                // earlier pointer was fetched without it and served only for the ambient
                // temperature.
                ws_dimension_t *at = ws_dim_get(e.dimension);
                if (at)
                    ws_item_place_overflow_locked(at, e.x, e.y, e.z, items_id_get(e.grants[g].item), left,
                                                  &e.grants[g].state);
                ws_edit_unlock();
            }
        }
        server_inventory_send(e.player);
    }
    // A separate pass, so that states are freed also for effects and grants the first loop
    // skipped.
    for (ws_edit_effect_t &e : *effects) {
        item_state_free(&e.slot_state);
        for (uint8_t g = 0; g < e.grant_count && g < WS_GRANTS_MAX; g++)
            item_state_free(&e.grants[g].state);
    }
    effects->clear();
}
