// Simulation access for scripts: small operations that read a cell, add or
// take a layer or a gas, vent gas to the sky, ask about a cell's air and
// reach a cell's block entity. world_service_sim_ forms expect the edit lock
// held and fail on a cell whose chunk is not resident; their twins without
// _sim take the lock unless held and load the cell's chunk first. All refuse
// (false, 0 or NULL, the world unchanged) while the service is not running
// or for a dimension out of range.
#pragma once

#include <cstdint>

#include "content/status_list.h"

struct ws_dimension_t;
struct item_state_t;
struct block_entity_t;
struct block_entity_multiblock_t;

#define WS_VIEW_RUNS_MAX 15
#define WS_VIEW_GASES_MAX 4

struct ws_view_run_t {
    uint16_t block;
    uint16_t amount;
    uint16_t phase;
};

struct ws_view_gas_t {
    uint16_t gas;
    uint16_t units;
};

// The reading of one cell.
struct ws_block_view_t {
    uint8_t empty;
    uint16_t dimension;
    uint16_t block;
    uint8_t shape;
    uint16_t paint;
    uint8_t amount; // the bottom run's amount in 1/256 cell, 0 meaning 256
    uint8_t phase;
    uint8_t snap;
    uint8_t orientation;
    uint8_t integrity;
    uint8_t awake;
    status_list_t statuses;
    float temperature;
    float ambient;
    float field;
    float pressure;
    float mass;
    float heat_capacity;
    float latent_banked;
    float latent_needed;
    uint8_t run_count;
    ws_view_run_t runs[WS_VIEW_RUNS_MAX];
    uint8_t gas_count;
    uint8_t vacuum;
    ws_view_gas_t gases[WS_VIEW_GASES_MAX];
};

// The dimension record when the service runs, the index is valid and the
// cell's chunk is resident; NULL otherwise.
ws_dimension_t *ws_sim_dim_at(uint16_t dimension, int32_t x, int32_t y, int32_t z);

bool world_service_sim_block_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_block_view_t *out);
bool world_service_block_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_block_view_t *out);
// The views of every cell of the box lo..hi in y, z, x order (x fastest),
// under one hold of the edit lock, each chunk loaded once and the physics
// parameters taken once per column; read[i] says whether out[i] was read
// (as world_service_block_read would have). Returns how many were read.
uint32_t world_service_block_read_box(uint16_t dimension, const int32_t lo[3], const int32_t hi[3],
                                      ws_block_view_t *out, uint8_t *read);
// Base views of (x, y - i, z) until count or the first cell not resident;
// returns how many were read. Never loads.
uint32_t world_service_column_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint32_t count,
                                   ws_block_view_t *out);
// The first cell that is not empty scanning down from y_from to y_to,
// loading each chunk.
bool world_service_column_top(uint16_t dimension, int32_t x, int32_t z, int32_t y_from, int32_t y_to,
                              int32_t *out_y);

// One layer of the block into the lowest free slot of a layered cell, or out
// of the topmost slot holding it.
bool world_service_sim_layer_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block,
                                 float temperature);
bool world_service_layer_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block, float temperature);
bool world_service_sim_layer_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block);
bool world_service_layer_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block);

// Gas units (16 = one cell at 1 atm); a temperature above 0 seeds it.
bool world_service_sim_gas_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                               float temperature);
bool world_service_block_gas_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                                 float temperature);
// The units taken, a multiple of 16.
uint32_t world_service_sim_gas_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas,
                                    uint32_t units);
uint32_t world_service_gas_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units);
// Hands the units to the dimension's sky accounts in portions of at most
// 65535; position may be NULL.
bool world_service_sim_gas_vent(uint16_t dimension, uint16_t gas, uint32_t units, const int32_t *position);
bool world_service_gas_vent(uint16_t dimension, uint16_t gas, uint32_t units, const int32_t *position);

// The oxygen share of the cell's air and whether it is smothered; the twin
// also gives the dimension's fire_min_oxygen (may be NULL).
bool world_service_sim_cell_air(uint16_t dimension, int32_t x, int32_t y, int32_t z, float *share,
                                uint8_t *smothered);
bool world_service_cell_air(uint16_t dimension, int32_t x, int32_t y, int32_t z, float *share, uint8_t *smothered,
                            float *min_oxygen);
// A flame of that energy uses the cell's air; the layers of gas it made and
// oxidiser it used, 0 when it chokes.
uint32_t world_service_sim_cell_breathe(uint16_t dimension, int32_t x, int32_t y, int32_t z, float energy,
                                        uint32_t product_layers, float product_temperature);
uint32_t world_service_cell_breathe(uint16_t dimension, int32_t x, int32_t y, int32_t z, float energy,
                                    uint32_t product_layers, float product_temperature);

block_entity_t *world_service_sim_entity_get(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// The cell of the resident block entity whose instance is payload: a walk of
// every resident chunk, for a rare message. Edit lock held; NULL when none.
const block_entity_t *world_service_sim_entity_where(const void *payload, uint16_t *dimension, int32_t cell[3]);
// Marks the cell's block entity changed (and awake when asked).
bool world_service_sim_entity_touch(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t wake);
bool world_service_entity_touch(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t wake);
// The multiblock membership of the cell's entity; false without an entity or
// when it is in no multiblock.
bool world_service_entity_multiblock_get(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                         block_entity_multiblock_t *out);

// Gas into a resident cell of the record; edit lock held.
bool ws_gas_add_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                       float temperature);

// ---- loose items (edit lock held; the push has a twin that takes it) ----

// One loose item of a cell as scripts list it.
struct ws_sim_item_row_t {
    uint32_t id;
    char item[128];
    uint32_t count;
    float ox, oy, oz;
    uint8_t face; // 1 lying on top, 255 none, else hung on that face
    float vx, vy, vz;
    float mass;
};

// Places items at the cell; false for no name, a count of 0 or an unknown item.
bool world_service_sim_item_spawn(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                  uint32_t count, const item_state_t *state);
// The items lying in the cell, in store order, up to max; returns the number.
uint32_t world_service_sim_items_get(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_sim_item_row_t *out,
                                     uint32_t max);
// With impulse the vector (N s) changes the velocity by itself over the mass;
// otherwise it is added to the forces. A hung item is released.
bool world_service_sim_item_push(uint16_t dimension, uint32_t id, float x, float y, float z, uint8_t impulse);
bool world_service_item_push_sync(uint16_t dimension, uint32_t id, float x, float y, float z, uint8_t impulse);
// Into a full cell only by joining a stack there.
bool world_service_sim_item_move(uint16_t dimension, uint32_t id, int32_t x, int32_t y, int32_t z, float ox,
                                 float oy, float oz);
// Hands the item to the block entity at the cell; the units taken.
uint32_t world_service_sim_item_offer(uint16_t dimension, uint32_t id, int32_t x, int32_t y, int32_t z);
// Out of the entity's first out face: into the neighbour's entity, the rest
// loose in the neighbour cell; the count, or 0 without an out face.
uint32_t world_service_sim_item_output(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *item,
                                       uint32_t count, const item_state_t *state);
