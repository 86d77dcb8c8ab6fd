// The machines of a dimension in the world: the atmosphere account and its
// file, the kinetic, pipe and electric passes with their files, the ambient
// field pass, and the plug-in world host table. Everything here runs with the
// world edit lock held unless the name starts with world_service_.
#pragma once

#include <cstdint>

#include "server/world/world_service.h"

struct plugin_world_host_t;
struct packet_item_use_t;
struct item_state_t;
struct pipes_world_ops_t;

#define WS_MACHINE_FILE_KINETICS 1u
#define WS_MACHINE_FILE_PIPES 2u
#define WS_MACHINE_FILE_ELECTRIC 4u

// Dimension files: start-up loads them; the periodic save writes the
// atmosphere and every store that changed (or whose last write failed);
// shut-down writes all of them. Each goes through "<name>.tmp" and a rename.
void ws_machines_load(ws_dimension_t *dim);
void ws_machines_save(ws_dimension_t *dim, bool everything);

void ws_atmosphere_load(ws_dimension_t *dim);
bool ws_atmosphere_save(ws_dimension_t *dim);
// tick: the world tick counter; decays once per elapsed year.
void ws_atmosphere_decay(ws_dimension_t *dim, uint64_t tick);

bool ws_kinetics_load(ws_dimension_t *dim);
bool ws_kinetics_save(ws_dimension_t *dim);
bool ws_pipes_load(ws_dimension_t *dim);
bool ws_pipes_save(ws_dimension_t *dim);
bool ws_electric_load(ws_dimension_t *dim);
bool ws_electric_save(ws_dimension_t *dim);

// The passes, once per world tick pass for each dimension.
void ws_kinetics_tick(ws_dimension_t *dim, uint64_t now_ms);
void ws_kinetics_resolve(ws_dimension_t *dim);
void ws_field_pass(ws_dimension_t *dim, uint64_t now_ms);
void ws_pipes_tick(ws_dimension_t *dim, uint64_t now_ms);
void ws_electric_tick(ws_dimension_t *dim, float dt, uint64_t now_ms);
// The world operations the pipe pass hands the pipe library.
void ws_pipes_world_ops(ws_dimension_t *dim, pipes_world_ops_t *out);

// After a cell's block changed: bring its members up to date.
void ws_kinetics_cell_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_pipes_cell_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_electric_cell_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);

// Matter taken out of the world as an item: a battery's stored charge goes
// into the item's "base:charge" status. False without that status id or
// without an electric member at the cell.
bool ws_electric_item_state(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, item_state_t *state);

// Shared by the passes: a status set or cleared under the physics rules with
// the change callback; false when nothing changed.
bool ws_machine_status_set(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t status, float value);
bool ws_machine_status_clear(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t status);
// Heat into a cell (limit 0 = none); the joules taken, 0 when not resident.
float ws_machine_heat_add(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float joules, float limit);
// The change callback handed to physics calls (user = the dimension).
void ws_machine_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta,
                          uint32_t kind);
// A reliable packet to every player in the dimension.
void ws_machine_broadcast_dim(ws_dimension_t *dim, uint16_t type, const void *payload, uint32_t size);
// The chunk of the cell when it is resident.
chunk_t *ws_machine_chunk_at(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);

// Wires: the chunk's WIRE_CHUNK to the dimension's players, every chunk's
// to one player, and the chunks whose wires changed since the last call.
void ws_wire_chunk_broadcast(ws_dimension_t *dim, int32_t cx, int32_t cy, int32_t cz);
void ws_wire_chunks_send(ws_dimension_t *dim, const uint8_t uuid[16]);
void ws_electric_wires_sync(ws_dimension_t *dim);

// The wire tool for one use request of the wire action; returns what the
// notice send returns. ws_wire_use_reset forgets every pending end.
bool ws_wire_use_apply(uint16_t dimension, const uint8_t uuid[16], bool god_mode, const packet_item_use_t *use,
                       const double position[3]);
// The same at a given monotonic clock reading in ms.
bool ws_wire_use_apply_at(uint16_t dimension, const uint8_t uuid[16], bool god_mode, const packet_item_use_t *use,
                          const double position[3], uint64_t now_ms);
void ws_wire_use_reset(void);
