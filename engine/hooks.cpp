// Hook points: a fixed table of named points, each with a priority-sorted list
// of attachments that the firing thread calls from a stack snapshot.
#include "engine/hooks.h"

#include "engine/logger.h"
#include "engine/threads.h"

#include <atomic>
#include <cstring>

#define HOOKS_TAG "Hooks"

struct _hooks_attachment_t {
    uint64_t id;
    hook_fn_t callback;
    void *user;
    plugin_context_t *owner;
    int32_t priority;
};

// Slots 0 to count - 1 are in use, packed without gaps and sorted by ascending priority. Attaching
// and detaching shift the later entries to keep it so, which lets firing copy one contiguous
// block.
struct _hooks_point_t {
    char name[HOOKS_NAME_MAX + 1];
    _hooks_attachment_t attachments[HOOKS_ATTACH_MAX];
    uint32_t count;
};

// A point's index in this table is the handle callers keep. Points are only appended until
// shutdown, so an index stays valid for that long. The mutex guards everything but the initialised
// flag, which is read before the mutex is touched.
struct _hooks_state_t {
    _hooks_point_t points[HOOKS_POINT_MAX];
    uint32_t point_count;
    uint64_t next_id;
    thread_mutex_t mutex;
    std::atomic<bool> initialised;
};

static _hooks_state_t g_hooks;

// Accepts 1 to 47 bytes. The scan stops after 48, so an overlong name yields 48 and is refused
// without reading further.
static bool _hooks_name_valid(const char *name, size_t *out_len)
{
    if (!name)
        return false;
    size_t len = strnlen(name, HOOKS_NAME_MAX + 1);
    *out_len = len;
    return len > 0 && len <= HOOKS_NAME_MAX;
}

// The caller holds the mutex.
static int32_t _hooks_find_locked(const char *name)
{
    for (uint32_t i = 0; i < g_hooks.point_count; i++) {
        if (strcmp(g_hooks.points[i].name, name) == 0)
            return (int32_t)i;
    }
    return -1;
}

bool hooks_init(void)
{
    if (g_hooks.initialised.load())
        return true;
    if (!thread_mutex_init(&g_hooks.mutex)) {
        logger_log(LOG_ERROR, HOOKS_TAG, "Failed to initialize the hooks mutex");
        return false;
    }
    g_hooks.point_count = 0;
    // Ids start at 1 because 0 is what a failed attach returns.
    g_hooks.next_id = 1;
    // Set last, so a thread that sees the flag also finds the mutex and counters ready.
    g_hooks.initialised.store(true);
    logger_log(LOG_DEBUG, HOOKS_TAG, "Hooks initialized");
    return true;
}

void hooks_shutdown(void)
{
    if (!g_hooks.initialised.load())
        return;
    // Cleared before the mutex goes, so calls that start later return early instead of locking it.
    g_hooks.initialised.store(false);
    thread_mutex_destroy(&g_hooks.mutex);
    g_hooks.point_count = 0;
    logger_log(LOG_DEBUG, HOOKS_TAG, "Hooks shut down");
}

int32_t hooks_point_register(const char *name)
{
    size_t len = 0;
    if (!g_hooks.initialised.load() || !_hooks_name_valid(name, &len))
        return -1;
    thread_mutex_lock(&g_hooks.mutex);
    int32_t index = _hooks_find_locked(name);
    if (index < 0) {
        if (g_hooks.point_count >= HOOKS_POINT_MAX) {
            thread_mutex_unlock(&g_hooks.mutex);
            logger_log(LOG_ERROR, HOOKS_TAG, "Cannot register hook point '%s': the table is full", name);
            return -1;
        }
        index = (int32_t)g_hooks.point_count++;
        _hooks_point_t *point = &g_hooks.points[index];
        // Clears whatever an earlier run left in the slot, sets count to 0 and supplies the
        // terminator that the copy of len bytes leaves out.
        memset(point, 0, sizeof(*point));
        memcpy(point->name, name, len);
    }
    thread_mutex_unlock(&g_hooks.mutex);
    logger_log(LOG_DEBUG, HOOKS_TAG, "Hook point '%s' (%u)", name, (uint32_t)index);
    return index;
}

int32_t hooks_point_find(const char *name)
{
    size_t len = 0;
    if (!g_hooks.initialised.load() || !_hooks_name_valid(name, &len))
        return -1;
    thread_mutex_lock(&g_hooks.mutex);
    int32_t index = _hooks_find_locked(name);
    thread_mutex_unlock(&g_hooks.mutex);
    return index;
}

uint64_t hooks_attach(uint32_t point, hook_fn_t callback, void *user, plugin_context_t *owner, int32_t priority)
{
    if (!g_hooks.initialised.load() || !callback)
        return 0;
    thread_mutex_lock(&g_hooks.mutex);
    if (point >= g_hooks.point_count || g_hooks.points[point].count >= HOOKS_ATTACH_MAX) {
        // The name is copied under the lock so that the message can be logged after it is
        // released.
        bool known = point < g_hooks.point_count;
        char name[HOOKS_NAME_MAX + 1] = "";
        if (known)
            memcpy(name, g_hooks.points[point].name, sizeof(name));
        thread_mutex_unlock(&g_hooks.mutex);
        if (known)
            logger_log(LOG_WARN, HOOKS_TAG, "Hook point '%s' is full", name);
        else
            logger_log(LOG_WARN, HOOKS_TAG, "Cannot attach to unknown hook point %u", point);
        return 0;
    }
    _hooks_point_t *record = &g_hooks.points[point];
    // After every attachment of lower or equal priority, so ties keep attach order.
    uint32_t at = 0;
    while (at < record->count && record->attachments[at].priority <= priority)
        at++;
    // Opens a gap at the insert position; the capacity check above leaves room for the shift. With
    // priorities 0, 5, 5, 10, a new 5 gets position 3 and one entry moves.
    memmove(&record->attachments[at + 1], &record->attachments[at],
            (record->count - at) * sizeof(_hooks_attachment_t));
    uint64_t id = g_hooks.next_id++;
    record->attachments[at] = {id, callback, user, owner, priority};
    record->count++;
    thread_mutex_unlock(&g_hooks.mutex);
    return id;
}

// Ids are unique across points, so the search covers them all and stops at the first match.
bool hooks_detach(uint64_t id)
{
    if (id == 0 || !g_hooks.initialised.load())
        return false;
    thread_mutex_lock(&g_hooks.mutex);
    for (uint32_t p = 0; p < g_hooks.point_count; p++) {
        _hooks_point_t *record = &g_hooks.points[p];
        for (uint32_t i = 0; i < record->count; i++) {
            if (record->attachments[i].id != id)
                continue;
            // Closes the gap while keeping the order: removing entry 1 of 4 moves two entries
            // down, removing the last moves none.
            memmove(&record->attachments[i], &record->attachments[i + 1],
                    (record->count - i - 1) * sizeof(_hooks_attachment_t));
            record->count--;
            thread_mutex_unlock(&g_hooks.mutex);
            return true;
        }
    }
    thread_mutex_unlock(&g_hooks.mutex);
    return false;
}

// Works on a copy so that callbacks may attach, detach or fire themselves. Such changes show from
// the next firing on: an attachment detached meanwhile is still called from this snapshot, so its
// user data must outlive the firing.
void hooks_fire_tick(uint32_t point, float time_step)
{
    if (!g_hooks.initialised.load())
        return;
    _hooks_attachment_t snapshot[HOOKS_ATTACH_MAX];
    // Stays 0 for an unknown point, so nothing is called.
    uint32_t count = 0;
    thread_mutex_lock(&g_hooks.mutex);
    if (point < g_hooks.point_count) {
        count = g_hooks.points[point].count;
        memcpy(snapshot, g_hooks.points[point].attachments, count * sizeof(_hooks_attachment_t));
    }
    thread_mutex_unlock(&g_hooks.mutex);
    for (uint32_t i = 0; i < count; i++)
        snapshot[i].callback(snapshot[i].owner, time_step, snapshot[i].user);
}
