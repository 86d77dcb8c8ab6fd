// String intern arena: a uthash table of owned copies under one mutex.
#include "engine/intern.h"

#include <climits>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

// The table allocates through the quiet memory functions and reports a failed
// allocation by leaving the new entry out (hh.tbl stays null) instead of exiting.
#define HASH_NONFATAL_OOM 1
#define uthash_malloc(size) mem_alloc_q(size)
#define uthash_free(block, size) mem_free_q(block)
#include <uthash.h>

#define INTERN_TAG "Intern"

// Entry and text share one block; the text follows the record.
struct _intern_entry_t {
    UT_hash_handle hh;
    char text[];
};

static struct {
    _intern_entry_t *table;
    thread_mutex_t mutex;
    bool initialised;
} g_intern;

bool intern_init(void)
{
    if (g_intern.initialised)
        return true;
    if (!thread_mutex_init(&g_intern.mutex)) {
        logger_log(LOG_ERROR, INTERN_TAG, "Failed to initialize the intern mutex");
        return false;
    }
    g_intern.table = nullptr;
    g_intern.initialised = true;
    return true;
}

void intern_shutdown(void)
{
    if (!g_intern.initialised)
        return;
    thread_mutex_lock(&g_intern.mutex);
    _intern_entry_t *entry, *next;
    HASH_ITER(hh, g_intern.table, entry, next)
    {
        HASH_DEL(g_intern.table, entry);
        mem_free_q(entry);
    }
    g_intern.table = nullptr;
    g_intern.initialised = false;
    thread_mutex_unlock(&g_intern.mutex);
    thread_mutex_destroy(&g_intern.mutex);
}

static const char *_intern_lookup_or_add_locked(const char *text, size_t len)
{
    _intern_entry_t *found = nullptr;
    HASH_FIND(hh, g_intern.table, text, (unsigned)len, found);
    if (found)
        return found->text;
    _intern_entry_t *entry = (_intern_entry_t *)mem_alloc_q(sizeof(_intern_entry_t) + len + 1);
    if (!entry)
        return nullptr;
    memset(entry, 0, sizeof(*entry));
    memcpy(entry->text, text, len);
    entry->text[len] = 0;
    HASH_ADD_KEYPTR(hh, g_intern.table, entry->text, (unsigned)len, entry);
    if (!entry->hh.tbl) {
        mem_free_q(entry);
        return nullptr;
    }
    return entry->text;
}

const char *intern_get_n(const char *text, uint64_t n)
{
    if (!text)
        return nullptr;
    if (!g_intern.initialised) {
        logger_log(LOG_ERROR, INTERN_TAG, "intern_get called before intern_init");
        return nullptr;
    }
    // The copy ends at the text's own terminator, so a count past it never reads
    // beyond the caller's string.
    size_t len = strnlen(text, n < (uint64_t)UINT_MAX ? (size_t)n : (size_t)UINT_MAX - 1);
    thread_mutex_lock(&g_intern.mutex);
    const char *copy = _intern_lookup_or_add_locked(text, len);
    thread_mutex_unlock(&g_intern.mutex);
    return copy;
}

const char *intern_get(const char *text)
{
    if (!text)
        return nullptr;
    return intern_get_n(text, strlen(text));
}
