// Dimension table: per-index keys, written by one thread with atomic stores and
// read lock-free everywhere else.
#include "world/dimensions.h"

#include <atomic>
#include <cstring>

#include "engine/intern.h"

// Interned keys, so a reader never sees a key freed under it.
static std::atomic<const char *> g_dimension_keys[DIMENSION_SLOT_COUNT];

void dimension_key_set(uint16_t index, const char *key) {
    if (index >= DIMENSION_SLOT_COUNT) return;
    const char *interned = (key && key[0]) ? intern_get(key) : NULL;
    g_dimension_keys[index].store(interned, std::memory_order_release);
}

const char *dimension_key_get(uint16_t index) {
    if (index >= DIMENSION_SLOT_COUNT) return NULL;
    return g_dimension_keys[index].load(std::memory_order_acquire);
}

bool dimension_index_find(const char *key, uint16_t *out) {
    if (!key) return false;
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++) {
        const char *slot_key = g_dimension_keys[i].load(std::memory_order_acquire);
        if (slot_key && strcmp(slot_key, key) == 0) {
            if (out) *out = i;
            return true;
        }
    }
    return false;
}

void dimension_empty_reset(void) {
    for (std::atomic<const char *> &key : g_dimension_keys) key.store(NULL, std::memory_order_release);
}
