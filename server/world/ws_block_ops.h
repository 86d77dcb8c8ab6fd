// Single-cell operations of the world service for scripts, weather and
// plug-ins: statuses, heat, kinetic members, the physics parameters and the
// ambient field, placement plans. world_service_ forms take the edit lock
// unless the calling thread holds it; world_service_sim_ forms expect it held
// and fail on a cell whose chunk is not resident. All refuse (false or 0)
// while the service is not running or for a dimension out of range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/status_list.h"
#include "physics/physics_params.h"

struct kinetics_reading_t;
struct physics_bulk_body_info_t;
struct pipes_reading_t;
struct electric_reading_t;
struct electric_logic_info_t;
struct electric_wire_t;
struct cell_gas_species_t;
struct placement_request_t;
struct placement_plan_t;

// Held: the chunk must be resident; otherwise it is loaded first.
bool world_service_block_status_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry);
// Never loads a chunk.
bool world_service_block_status_clear(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t status);
bool world_service_sim_status_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry);
bool world_service_sim_status_clear(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t status);
// out is cleared first; never loads a chunk.
bool world_service_block_statuses(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_list_t *out);
bool world_service_chunk_resident(uint16_t dimension, int32_t x, int32_t y, int32_t z);

// The joules taken; limit 0 = none.
float world_service_block_heat_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, float joules, float limit);
float world_service_sim_heat_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, float joules, float limit);

bool world_service_kinetic_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, kinetics_reading_t *out);
bool world_service_kinetic_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float speed, float torque);
bool world_service_kinetic_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float load);
bool world_service_sim_kinetic_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, kinetics_reading_t *out);
bool world_service_sim_kinetic_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float speed,
                                          float torque);
bool world_service_sim_kinetic_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float load);

// A copy of the dimension's live physics parameters.
bool world_service_params(uint16_t dimension, physics_params_t *out);
bool world_service_sim_params(uint16_t dimension, physics_params_t *out);
// The ambient temperature in kelvin at the cell, field included; 0 on
// refusal. Never loads a chunk.
float world_service_ambient_k(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// The brick's {air energy, wall energy, air capacity, wall capacity, air
// offset, wall offset}.
bool world_service_field_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, float out[6]);

// The request is copied with the dimension's medium as its empty block.
bool world_service_placement_plan(uint16_t dimension, uint16_t block, uint8_t shape,
                                  const placement_request_t *request, placement_plan_t *out);

// Pipes and circuits; none loads a chunk. Each world_service_sim_ twin does
// the same with the lock already held.
bool world_service_pipe_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, pipes_reading_t *out);
bool world_service_pipe_drive_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float pressure);
bool world_service_pipe_valve_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t open);
bool world_service_sim_pipe_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, pipes_reading_t *out);
bool world_service_sim_pipe_drive_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float pressure);
bool world_service_sim_pipe_valve_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t open);

bool world_service_electric_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, electric_reading_t *out);
bool world_service_electric_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float ohms);
bool world_service_electric_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float emf,
                                       float resistance, uint8_t kind);
bool world_service_electric_machine_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float constant,
                                        float resistance);
bool world_service_electric_value_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float value,
                                      float resistance);
// The cell's "base:broken" status follows the member.
bool world_service_electric_broken_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, bool broken);
bool world_service_electric_charge_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, double coulombs);
bool world_service_electric_logic_table_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint64_t table);
bool world_service_sim_electric_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, electric_reading_t *out);
bool world_service_sim_electric_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float ohms);
bool world_service_sim_electric_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float emf,
                                           float resistance, uint8_t kind);
bool world_service_sim_electric_machine_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float constant,
                                            float resistance);
bool world_service_sim_electric_value_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float value,
                                          float resistance);
bool world_service_sim_electric_broken_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, bool broken);
bool world_service_sim_electric_charge_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, double coulombs);
bool world_service_sim_electric_logic_table_set(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                                uint64_t table);
// A memory's or processor's bytes from address on, written when write is not
// 0, else read into bytes; the bytes moved (0 without such a member).
uint32_t world_service_electric_memory(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint32_t address,
                                       void *bytes, uint32_t size, uint8_t write);
bool world_service_electric_logic_get(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                      electric_logic_info_t *out);
uint8_t world_service_electric_terminals(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// The wire result code (0 new, 1 strand, 2 no_terminal, ...); the wire starts
// at the temperature of the resident cell at its rounded middle, else 0.
int world_service_wire_connect(uint16_t dimension, const int32_t a[3], uint8_t terminal_a, const int32_t b[3],
                               uint8_t terminal_b, uint16_t item);
int world_service_sim_wire_connect(uint16_t dimension, const int32_t a[3], uint8_t terminal_a, const int32_t b[3],
                                   uint8_t terminal_b, uint16_t item);
// True when a strand came off; that strand is dropped at the cell as one
// wire item, and out (optional) gets a copy of the wire with one strand.
bool world_service_wire_cut(uint16_t dimension, const int32_t cell[3], uint8_t terminal, electric_wire_t *out);
bool world_service_sim_wire_cut(uint16_t dimension, const int32_t cell[3], uint8_t terminal, electric_wire_t *out);
// Wires with an end at the cell (every wire for NULL): the number matching,
// the first capacity of them copied to rows.
uint32_t world_service_wires(uint16_t dimension, const int32_t *cell, electric_wire_t *rows, uint32_t capacity);
uint32_t world_service_sim_wires(uint16_t dimension, const int32_t *cell, electric_wire_t *rows, uint32_t capacity);

// Fire, support and liquid bodies; each takes the edit lock and loads the
// cell's chunk (extinguish only acts on a resident cell).
bool world_service_block_ignite(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t fuel);
bool world_service_block_extinguish(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// 0 not subject to support, 1 supported, 2 unsupported; reach may be NULL.
int world_service_block_support(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t *reach);
bool world_service_block_body(uint16_t dimension, int32_t x, int32_t y, int32_t z, physics_bulk_body_info_t *out);
bool world_service_block_bulk_level(uint16_t dimension, int32_t x, int32_t y, int32_t z);
bool world_service_block_bulk_transition(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// Seconds of one phase step at the tick rate (0.2 s when the rate is 0).
float ws_bulk_transition_step(uint32_t tick_rate);

// Actions, gases, random ticks, paint; each loads the cell's chunk when it
// takes the lock itself (a thread holding it needs the chunk resident).
// Fires a content action at the cell with the item used (NULL or "" for
// none; an unknown item counts as none) through face 0..5 (255 none); a
// crafting action crafts from the items lying in the cell. True when the
// world changed.
bool world_service_action_fire(uint16_t dimension, const char *action, int32_t x, int32_t y, int32_t z,
                               const char *item, uint8_t face);
// Replaces the cell's gas record as given (count 0: a vacuum).
bool world_service_block_set_gases(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                   const cell_gas_species_t *gases, uint8_t count);
// The slow rules of the random tick once on the cell, with its local weather.
bool world_service_block_random_tick(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// Paints the cell's block (13 bits; 0 clears); false for an empty cell.
bool world_service_block_set_color(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t colour);

// Multiblocks and block entities; each takes the lock and loads the chunk.
// Forms the multiblock whose master is the cell; a refusal's reason goes into
// text (cleared first; may be NULL). True when formed or already formed.
bool world_service_block_multiblock_form(uint16_t dimension, int32_t x, int32_t y, int32_t z, char *text,
                                         size_t size);
// The JSON view of the cell's block entity for the caller to mem_free; NULL
// when the cell has none. An entity whose type is gone is shown opaque.
char *world_service_block_entity_view_alloc(uint16_t dimension, int32_t x, int32_t y, int32_t z);
// Hands a window's JSON object to the entity's type; true when applied.
bool world_service_block_entity_apply(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *json);
