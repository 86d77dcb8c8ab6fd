// Slots: the named places where a player carries an item (the two hands and
// whatever content defines under "slots/"), read into the "slot" registry and
// reloaded after every asset load; with the sub-slot names ("ns:back/3") of
// carried containers and the accept rules. Read by the server's player
// records, the client's interface and the Slots Lua table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/registries.h"
#include "content/registry.h"

struct block_entity_type_t;

#define SLOT_ID_MAX 31
#define SLOT_SUB_MAX 63
#define SLOT_CONTAINER_HOTKEYS 16

enum {
    SLOT_HOTKEY_SWAP = 0,
    SLOT_HOTKEY_OPEN = 1,
};

enum {
    SLOT_KIND_PLAIN = 0,
    SLOT_KIND_CONTAINER = 1,
};

// A plain record: copies stay valid after reloads (texts are interned).
struct slot_def_t {
    const char *id;
    const char *accepts; // item tag without "#", "using:<tool>", or NULL for "*"
    bool accepts_any;
    const char *hotkey;
    uint8_t on_hotkey; // SLOT_HOTKEY_*
    int32_t order;
    const char *group;
    bool hud;
    const char *background;
    const char *icon;
    uint8_t kind; // SLOT_KIND_*
    uint16_t container_max; // 0: no bound
    bool container_hud;
    const char *container_hotkeys[SLOT_CONTAINER_HOTKEYS];
    uint8_t container_hotkey_count;
    const char *container_background;
};

// Creates the registry through the set, listens to asset loads and loads at
// once. False for a NULL set or when the mutex or the registry cannot be made.
bool slot_registry_init(registries_t *registries);
void slot_registry_shutdown(void);
registry_t *slots_registry_get(void);

void slots_lock(void);
void slots_unlock(void);
// The caller holds slots_lock; NULL without a registry or name.
const slot_def_t *slots_def_get_locked(const char *name);
bool slots_def_copy(const char *name, slot_def_t *out);
// Every defined slot, sorted by order then id; returns how many were copied.
uint32_t slots_snapshot(slot_def_t *out, uint32_t capacity);
const char *slots_hand_id(bool right);

// "ns:back/3" -> "ns:back", 3. False unless the text after the first "/" is
// a whole number 0..63.
bool slots_parse_sub(const char *name, char *slot_out, size_t slot_out_size, uint16_t *number_out);
bool slots_sub_id(const char *slot, uint16_t n, char *buf, size_t size);

bool slots_spec_accepts(const char *rule, const char *item);
bool slots_accepts(const char *slot, const char *item);

// Sub-slots a container item opens in the slot; 0 when none.
uint32_t slots_container_count(const slot_def_t *def, const char *item);
// The interned accept rule of a place of a container item, or NULL.
const char *slots_container_accepts(const char *item, uint16_t index);
// The "base:container" instance behind a carried container item, or NULL.
void *slots_container_instance_create(const char *item, const block_entity_type_t **type_out);
