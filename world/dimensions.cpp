// Dimension table: per-index key and cycle data, written by one thread with
// atomic exchanges and read lock-free everywhere else.
#include "world/dimensions.h"

#include <atomic>
#include <cstring>

#include "engine/intern.h"

// Each field is its own atomic word: a reader sees the old or the new value of
// each, but the fields of one slot are not updated together.
struct dimension_slot_t {
    std::atomic<uint16_t> empty_block;
    std::atomic<uint8_t> atmosphere;
    std::atomic<uint32_t> day_length;
    std::atomic<uint32_t> year_length;
    std::atomic<const char *> key;
};

static dimension_slot_t g_dimension_empty[DIMENSION_SLOT_COUNT];

void dimension_key_set(uint16_t index, const char *key) {
    if (index >= DIMENSION_SLOT_COUNT) return;
    const char *interned = (key && key[0]) ? intern_get(key) : NULL;
    g_dimension_empty[index].key.exchange(interned, std::memory_order_acq_rel);
}

const char *dimension_key_get(uint16_t index) {
    if (index >= DIMENSION_SLOT_COUNT) return NULL;
    return g_dimension_empty[index].key.load(std::memory_order_acquire);
}

bool dimension_index_find(const char *key, uint16_t *out) {
    if (!key) return false;
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++) {
        const char *slot_key = g_dimension_empty[i].key.load(std::memory_order_acquire);
        if (slot_key && strcmp(slot_key, key) == 0) {
            if (out) *out = i;
            return true;
        }
    }
    return false;
}

void dimension_empty_reset(void) {
    for (dimension_slot_t &slot : g_dimension_empty) {
        slot.key.exchange(NULL, std::memory_order_acq_rel);
        slot.empty_block.exchange(0, std::memory_order_acq_rel);
        slot.atmosphere.exchange(0, std::memory_order_acq_rel);
        slot.day_length.exchange(0, std::memory_order_acq_rel);
        slot.year_length.exchange(0, std::memory_order_acq_rel);
    }
}
