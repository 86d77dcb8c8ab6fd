// Item and player-slot heat: once a second the stacks that matter exchange
// heat with the cells they touch (ground items, container slots, the players'
// inventories); a ground stack hot enough melts into its cell or catches fire.
// Simulation thread, world edit lock held, called by the tick.
#pragma once

#include <cstdint>

struct ws_dimension_t;
struct ws_player_t;
struct item_def_t;
struct item_state_t;
struct chunk_t;
struct block_entity_type_t;

#define WS_HEAT_PASS_MS 1000u
#define WS_HEAT_STEP_MAX_S 5.0f

// The strata block of an item: its block or material when that is strata
// matter, else the strata block that one is made from; 0 for none.
uint16_t ws_item_strata_def(const item_def_t *def);

// One stack's exchange with its cell (and the cell below for a ground
// stack). temperature is the stored value (0 = ambient, untracked) and gets
// the new stored value; out_temperature the stack's temperature even when 0
// is stored. False when the stack took no part.
bool ws_stack_heat_step(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, bool on_ground, bool burning,
                        const item_def_t *def, uint32_t count, float *temperature, float dt, float *out_temperature,
                        uint16_t *out_strata, bool *out_visible);

// A ground stack at temperature w melts into its cell or catches fire there
// when its matter calls for it. Returns the items used (0: nothing happened).
uint32_t ws_item_heat_land_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                  const item_def_t *def, uint32_t count, const item_state_t *state, float w);

// A container's fire and smelting after its slots' exchange (dt seconds):
// true when its slots changed in a way clients see.
bool ws_container_fire_pass(ws_dimension_t *dim, chunk_t *chunk, uint32_t cell, const block_entity_type_t *type,
                            float dt);
// Lights the fuel a container at the cell holds; false when it is lit
// already, holds no whole layer of fuel or has no air.
bool ws_container_light_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);

void ws_items_heat_pass(ws_dimension_t *dim, uint64_t now_ms);
void ws_players_heat_pass(const ws_player_t *players, uint32_t count, uint64_t now_ms);
// Forgets the player pass's last run (service start).
void ws_players_heat_reset(void);
