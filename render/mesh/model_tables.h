// Baked model tables of a render session: every block model (with its wall
// and ceiling alternates), the formed models of multiblock patterns, the
// status looks of blocks, build shapes and loose items. Built once on the
// main thread when a session starts and read-only afterwards; the formed and
// status tables are installed in the mesher while they exist.
#pragma once

#include <cstdint>

#include "render/mesh/model_bake.h"

// One status look: drawn for block while the cell carries status.
struct r_status_model_t {
    uint16_t block;
    uint16_t status;
    model_baked_t model;
};

struct r_model_tables_t {
    model_baked_t *blocks; // by block id
    uint32_t block_count;
    model_baked_t *formed; // by multiblock registry index
    uint32_t formed_count;
    r_status_model_t *status; // sorted by block id, only baked entries
    uint32_t status_count;
    model_baked_t *shapes; // by shape id, entry 0 never baked
    uint32_t shape_count;
    model_baked_t *items; // by item id, entry 0 never baked
    uint32_t item_count;
};

extern r_model_tables_t g_model_tables;

// Each returns false only when a table cannot be allocated; models that do
// not bake stay zeroed (not drawable). Call in this order, after the
// registries are filled and while no mesh job runs.
bool r_baked_build(void);
bool r_shapes_baked_build(void);
bool r_item_baked_build(void);
// Free the models and their tables; r_baked_destroy first uninstalls the
// formed and status tables from the mesher. Safe when nothing was built.
void r_baked_destroy(void);
void r_shapes_baked_destroy(void);
void r_item_baked_destroy(void);

// True when the block's baked model draws nothing or the id is beyond the
// table; false when no block table exists (no session).
bool r_block_model_empty(uint16_t block);
