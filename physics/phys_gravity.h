// Gravity and support: whether a solid cell has a load path to the ground,
// the unsupported body it belongs to, that body's fall one whole cell at a
// time under gravity up to terminal speed, its landing, and loose solid
// layers settling into a part-filled cell below. Also the questions the
// driver and items ask of a cell (support, floor, medium, surface).
//
// The search, body and generation tables are statics of this module, so the
// kinetic pass that calls it runs on one thread at a time; nothing here is
// called from the chunk pools.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

#define PHYS_SUPPORT_STEPS 8192u
#define PHYS_BODY_MAX 4096u
#define PHYS_BODY_RANGE 16
#define PHYS_POS_SLOTS 65536u
#define PHYS_REACH_ANCHOR 255

// Gravity classes of a cell.
enum {
    PHYS_GRAVITY_HELD = 0,
    PHYS_GRAVITY_OPEN = 1,
    PHYS_GRAVITY_LIQUID = 2,
    PHYS_GRAVITY_SOLID = 3,
};

// Support verdicts.
enum {
    PHYS_SUPPORT_NONE = 0,
    PHYS_SUPPORTED = 1,
    PHYS_UNSUPPORTED = 2,
    PHYS_SUPPORT_HELD = 3,
};

// One slot of a position table; it belongs to the table only while its
// generation is the table's.
struct phys_pos_slot_t {
    uint64_t key;
    uint32_t generation;
    uint8_t value;
};

// Advances a table's generation, which empties it; clears the slots when the
// counter wraps (and restarts at 1).
void phys_pos_gen_next(uint32_t *generation, phys_pos_slot_t *table);
// New generations of the verdict and moved tables: one kinetic pass.
void phys_gravity_pass_begin(void);

// Class of a cell (PHYS_GRAVITY_*) and its reach (255 anchored).
int _gravity_classify(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      int32_t *out_reach);

// True when the cell was handled (fell, is falling or is held); false when it
// is not solid or it is supported.
bool phys_gravity_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                       int32_t z, phys_change_fn on_change, void *user);
// phys_gravity_cell for a cell whose block word, as it stands, is a fluid
// run of matter other than the medium: such a cell is never solid, so only
// a fall already under way this pass can hold it. Neither it nor
// phys_gravity_settle does anything else to such a cell.
bool phys_gravity_fluid_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// True when the cell's loose solid matter settled into the cell below.
bool phys_gravity_settle(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         phys_change_fn on_change, void *user);

// PHYS_SUPPORTED (also for an abandoned search), PHYS_UNSUPPORTED, or 0 when
// the cell is no solid question (anchored cells answer 0 with reach 255).
int physics_cell_support(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         int32_t *out_reach);
bool physics_cell_is_floor(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// 0 open, 1 liquid (with the topmost liquid's density and fill), 2 held or solid.
int physics_cell_item_medium(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float *out_density, float *out_fill);
// Block id of the topmost run that is neither gas nor the medium.
uint16_t physics_cell_surface_def(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z);
