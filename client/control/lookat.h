// Look-at: once per frame, what the player aims at within reach (a run of
// matter in a cell, another player or an item in the world), announced by
// "lookat:block", "lookat:player", "lookat:item" and "lookat:none" only when
// it changes, with the aimed cell's physics readout asked of the server every
// 250 ms while the aim stays. The renderer's update hook drives it on the main
// thread; the getters may run on any thread (one small lock).
#pragma once

#include <cstdint>

#include "content/item_state.h"

#define LOOKAT_REACH 8.0f
#define LOOKAT_QUERY_MS 250u
#define LOOKAT_FILTER_MAX 5

enum lookat_kind_t : uint8_t {
    LOOKAT_NONE = 0,
    LOOKAT_BLOCK = 1,
    LOOKAT_PLAYER = 2,
    LOOKAT_ITEM = 3,
};

struct lookat_block_event_t {
    int32_t x, y, z;
    uint64_t block;
    uint16_t block_id;
    uint16_t dimension;
    int8_t face; // 0..5 down, up, north, south, west, east; -1 from inside
    float distance;
};

struct lookat_player_event_t {
    uint8_t uuid[16];
    char name[64];
    float distance;
};

// The state is a copy without its payload (flagged ITEM_STATE_FLAG_PAYLOAD
// when the stack has one): the record outlives the world copy it came from.
struct lookat_item_event_t {
    uint32_t id;
    uint16_t item;
    uint32_t count;
    float distance;
    int32_t x, y, z;
    uint8_t spot;
    uint8_t orientation;
    item_state_t state;
};

// False without the event bus (no log) or when a type cannot be registered.
bool lookat_init(void);
void lookat_shutdown(void);
// Main thread, once per frame on the game screen.
void lookat_update(const float eye[3], const float direction[3], uint16_t dimension);
// Main thread: clears the target, one "lookat:none" when one was set.
void lookat_clear(void);
// Any thread: copies of the current target of that kind.
bool lookat_current_get(lookat_block_event_t *out);
bool lookat_current_player_get(lookat_player_event_t *out);
bool lookat_current_item_get(lookat_item_event_t *out);
uint8_t lookat_kind_get(void);

// For tests: the clock of the query throttle (NULL restores the monotonic
// one) and the number of physics queries made.
void lookat_clock_set(uint64_t (*now_ms)(void));
uint64_t lookat_query_count(void);
