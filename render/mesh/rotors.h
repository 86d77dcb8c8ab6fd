// Rotor slots: turning parts and scrolling textures keep their mesh while
// they move. Meshing claims a slot per turning cell and writes its index into
// the vertices' motion words; every frame the main thread advances the
// slots' angles and hands the shaders one vec4 per slot. One mutex guards the
// table: meshing workers claim while the main thread advances.
#pragma once

#include <cstdint>

struct chunk_store_t;
struct status_list_t;

#define ROTOR_SLOTS 512

enum {
    ROTOR_KIND_MAIN = 0,
    ROTOR_KIND_SIDE = 1,
    ROTOR_KIND_SCROLL = 2,
};

struct rotor_slot_t {
    uint8_t in_use;
    int32_t x, y, z; // world cell
    uint8_t kind;    // ROTOR_KIND_*
    float factor;    // 1 main, the side port's ratio, or the scroll rate
    uint8_t axis;    // 0 x, 1 y, 2 z
    uint8_t teeth;   // 0 without a gear
    float speed;     // angle per second
    float angle;     // [0, 2 pi), or [0, 1) for a scroll slot
    uint64_t stale_since; // monotonic ms the cell was first seen still, 0 while it turns
};

// Zeroes the table and makes its mutex; false (and every claim 0) when the
// mutex cannot be made.
bool r_rotors_init(void);
// Every slot out of use and the full warning armed again (a session ended).
void r_rotors_reset(void);
void r_rotors_shutdown(void);

// The slot of the cell and kind, updated, or a new one; 0 when the table is
// full or not initialised.
uint16_t r_rotor_slot_claim(int32_t x, int32_t y, int32_t z, uint8_t kind, uint8_t axis, float speed, float factor,
                            uint8_t teeth);
// The main slot of a meshed cell and, when side_slot is given, its side
// slot; 0 for a cell that does not turn.
uint16_t r_rotor_for_cell(const status_list_t *list, uint16_t block, uint64_t word, int32_t x, int32_t y, int32_t z,
                          uint16_t *side_slot);
uint16_t r_rotor_scroll_for_cell(const status_list_t *list, uint16_t block, int32_t x, int32_t y, int32_t z,
                                 float rate);

// The client's chunk store the refresh reads the turning cells from; NULL
// (no store) lets slots of non-kinetic cells go stale.
void r_rotors_store_set(chunk_store_t *store);
// Replaces the monotonic millisecond clock (tests); NULL restores it.
void r_rotors_clock_set(uint64_t (*now_ms)(void));

// Advances every slot and writes min(count, 512) vec4s (centre x, y, z and
// axis * 8 + angle; zeros for free indices). NULL out does nothing.
void r_rotors_frame(float (*out)[4], uint32_t count);

// A copy of one slot, for tests and debugging; false for a free index.
bool r_rotor_slot_get(uint16_t index, rotor_slot_t *out);
