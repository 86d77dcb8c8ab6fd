// Pipes: the pipe kind of the member network and the store of what pipes
// hold. Every connected set of pipes pools its contents (one liquid in whole
// layers, up to four gases in sixteenths of a unit, one temperature) and
// fills its volume from the lowest level up. Ports that face a cell without a
// pipe are open ends, through which the flow step exchanges matter with the
// world; drives pump between the cells on their two ports; valves connect or
// cut. When pipes change, contents are handed back to the pipes (scatter),
// networks are rebuilt and contents pooled again (gather); what a network
// cannot hold, and what a removed pipe held, waits as a spill for the world.
//
// The flow step (pipes_tick, pipes_heat, pipes_walls, in pipes_flow.cpp)
// reaches the world only through pipes_world_ops_t and the matter model only
// through pipes_physics_t, both filled by the world service. One thread at a
// time (the world service's pipe pass, under its edit lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_buffer.h"
#include "physics/machines/member_net.h"

struct pipes_store_t;

#define PIPES_GAS_SLOTS 4

struct pipes_gas_t {
    uint16_t gas;
    uint32_t amount; // sixteenths of a unit
};

// What a pipe, a network or a spill holds.
struct pipes_contents_t {
    uint16_t liquid; // matter id, 0 = none
    uint32_t layers;
    uint8_t gas_count;
    pipes_gas_t gases[PIPES_GAS_SLOTS];
    float temperature; // kelvin; 0 once emptied
};
static_assert(sizeof(pipes_contents_t) == 48, "pipe contents");
static_assert(offsetof(pipes_contents_t, layers) == 4 && offsetof(pipes_contents_t, gas_count) == 8 &&
                  offsetof(pipes_contents_t, gases) == 12 && offsetof(pipes_contents_t, temperature) == 44,
              "pipe contents");

// Member payload.
struct pipes_member_t {
    pipes_contents_t contents;
    uint8_t valve_open; // a new valve is closed
    float drive_pressure; // signed Pa; 0 = off
};
static_assert(sizeof(pipes_member_t) == 56, "pipe member payload");

struct pipes_level_t {
    int32_t y;
    uint32_t volume;
};

// A port facing a cell without a pipe.
struct pipes_end_t {
    int32_t x, y, z; // the pipe
    uint8_t face;    // world face of the port
    float conductance;
    float credit;
    float flow; // smoothed, units per second, + into the network
    float last_pressure;
    uint8_t readable;
};

struct pipes_drive_t {
    int32_t x, y, z;
    uint8_t from_face, to_face; // world faces
    float credit;
    float difference; // target side minus source side, Pa
    float flow;       // smoothed
};

struct pipes_spill_t {
    int32_t x, y, z;
    pipes_contents_t contents;
};

// One network of the last rebuild; valid until the next rebuild.
struct pipes_network_t {
    pipes_contents_t contents;
    uint32_t volume;
    uint32_t members;
    int32_t anchor_x, anchor_y, anchor_z; // first member gathered
    int32_t top;                          // highest member y + 1
    float wall_limit;                     // smallest 0.25 x strength, 0 = none
    float drive_bias;                     // Pa pushed in (+) or pulled out (-) this step
    float held_pressure;                  // pressure of a network full of liquid
    uint8_t held;
    pipes_level_t *levels; // sorted by y
    uint32_t level_count;
    uint32_t level_capacity;
    pipes_end_t *ends;
    uint32_t end_count;
    uint32_t end_capacity;
};

// Readout of one pipe; zero unless stated.
struct pipes_reading_t {
    uint8_t in_network;
    uint32_t members;
    uint32_t volume;
    pipes_contents_t contents;
    float pressure;
    float surface; // world y of the liquid surface, -1e9 without liquid
    float wall_limit;
    uint32_t ends;       // open ends of the network
    float flow_here;     // smoothed flows of the open ends at this pipe
    uint8_t valve;       // the block is a valve
    uint8_t valve_open;
    uint8_t drive;       // the block is a drive
    float drive_pressure;
    float drive_difference; // of the drive record at this cell
    float drive_flow;
};

// What the flow step needs of the matter model, filled by the world from its
// physics parameters.
struct pipes_physics_t {
    float gravity;       // m/s²; 9.81 when not above 0
    float wall_leak;     // leak rate factor of cracked walls
    float blast_kinetic; // share of expansion energy a burst releases
    void *user;
    // Ambient temperature (K) and pressure (Pa) at a cell, without local fields.
    void (*ambient)(void *user, int32_t x, int32_t y, int32_t z, float *temperature, float *pressure);
    // Pressure (Pa) of a gas filling: amount per volume, temperature ratio,
    // ambient pressure.
    float (*gas_pressure)(void *user, float ratio, float temperature_ratio, float ambient_pressure);
};

// The world's cells, as the flow step reaches them. Faces are world faces
// of the cell that looks toward the pipe.
struct pipes_cell_t {
    float pressure; // Pa
    float temperature;
    uint16_t liquid; // 0 none
    uint8_t gas_count;
    pipes_gas_t gases[PIPES_GAS_SLOTS];
};

struct pipes_world_ops_t {
    void *user;
    bool (*cell_read)(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, pipes_cell_t *out);
    bool (*layer_take)(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t matter,
                       float *temperature);
    bool (*layer_put)(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t matter,
                      float temperature);
    bool (*gas_take)(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t gas, float *temperature);
    bool (*gas_put)(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t gas, float temperature);
    bool (*wall_read)(void *user, int32_t x, int32_t y, int32_t z, float *temperature, float *heat_capacity);
    // Energy actually added.
    float (*heat_add)(void *user, int32_t x, int32_t y, int32_t z, float energy, float temperature_limit);
    // Damage in percent after the call; load 0, time 0 and a NULL out only read it.
    float (*crack)(void *user, int32_t x, int32_t y, int32_t z, float load, float seconds, float *previous);
    void (*burst)(void *user, int32_t x, int32_t y, int32_t z, float energy, float gauge_pressure);
};

// A network's pressure state, computed on demand.
struct pipes_state_t {
    float free_volume;
    float pressure;
    float surface; // -1e9 without liquid
    float density; // of the liquid, 0 without
    float ambient_pressure;
    float ambient_temperature;
    uint8_t full; // no free volume and no gas
};

// Faces: 0 -y, 1 +y, 2 -z, 3 +z, 4 -x, 5 +x; the opposite face is face ^ 1.
extern const int8_t g_pipes_dirs[6][3];

pipes_store_t *pipes_store_create(void);
void pipes_store_destroy(pipes_store_t *store);
member_net_t *pipes_store_net(pipes_store_t *store);

// Applies a cell's block; a pipe that goes or changes block spills its share
// first. A new orientation of the same pipe keeps its contents.
bool pipes_cell_update(pipes_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word);
bool pipes_chunk_validate(pipes_store_t *store, const member_chunk_cells_t *chunk);
uint32_t pipes_chunk_positions(pipes_store_t *store, int32_t **out);

typedef void (*pipes_spill_fn_t)(void *user, int32_t x, int32_t y, int32_t z, const pipes_contents_t *contents);
// Hands every queued spill to fn in order, then empties the queue.
void pipes_spills_take(pipes_store_t *store, pipes_spill_fn_t fn, void *user);
// Queues contents to be placed at a cell; returns the new queue length
// (contents without layers or gas are not queued).
uint32_t pipes_spill_push(pipes_store_t *store, int32_t x, int32_t y, int32_t z, const pipes_contents_t *contents);

// False without a drive member there or for a non-finite value.
bool pipes_drive_set(pipes_store_t *store, int32_t x, int32_t y, int32_t z, float pressure);
// False unless a valve member is there; a change splits or joins at the next solve.
bool pipes_valve_set(pipes_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t open);

// Rebuilds (scatter, networks, gather) when needed; true when it did.
bool pipes_solve(pipes_store_t *store);
pipes_network_t *pipes_net_at(pipes_store_t *store, int32_t x, int32_t y, int32_t z);
// The networks and drives of the last rebuild; valid until the next one.
pipes_network_t *pipes_networks(pipes_store_t *store, uint32_t *count);
pipes_drive_t *pipes_drives(pipes_store_t *store, uint32_t *count);
// False without a pipe member at the cell.
bool pipes_read(pipes_store_t *store, const pipes_physics_t *physics, int32_t x, int32_t y, int32_t z,
                pipes_reading_t *out);

bool pipes_dirty_take(pipes_store_t *store);
uint64_t pipes_serialized_bound(const pipes_store_t *store);
// Solves, hands the current contents to the pipes and writes the section.
bool pipes_serialize(pipes_store_t *store, net_buffer_t *buffer, uint8_t caller_version);
bool pipes_deserialize(pipes_store_t *store, net_buffer_t *buffer, uint8_t caller_version);

// Whether a pipe block has a port toward a unit step, without a store.
bool pipes_has_port(uint16_t block, uint8_t orientation, const int8_t direction[3]);

// Heat capacity (J/K) of one unit of a matter.
float pipes_unit_capacity(uint16_t matter);
// Density of a matter as a liquid, kg per cell volume; 0 for unknown ids.
float pipes_liquid_density(uint16_t matter);
float pipes_content_capacity(const pipes_contents_t *contents);
uint32_t pipes_gas_total(const pipes_contents_t *contents);
// One unit (a layer, or 16 sixteenths of a gas) in; false when the contents
// hold another liquid or four other gases.
bool pipes_content_add(pipes_contents_t *contents, uint16_t matter, bool is_gas, float temperature);
// One unit out; false when there is not a whole unit of that matter.
bool pipes_content_take(pipes_contents_t *contents, uint16_t matter, bool is_gas);

// Flow step, in pipes_flow.cpp.

// The network's pressure state; physics NULL gives the neutral defaults.
void pipes_state(const pipes_network_t *network, const pipes_physics_t *physics, pipes_state_t *out);
// The network's pressure at height y, with the liquid column above it.
float pipes_pressure_at(const pipes_state_t *state, const pipes_physics_t *physics, int32_t y);
// One exchange step: pressures, open ends, pumps. Nothing when an argument is NULL.
void pipes_tick(pipes_store_t *store, const pipes_physics_t *physics, const pipes_world_ops_t *ops, float seconds);
// Heat between contents and the cells of the pipes.
void pipes_heat(pipes_store_t *store, const pipes_physics_t *physics, const pipes_world_ops_t *ops, float seconds);
// Pressure on the pipe walls: cracks, leaks and bursts.
void pipes_walls(pipes_store_t *store, const pipes_physics_t *physics, const pipes_world_ops_t *ops, float seconds);
// Gravity 9.81, wall leak 0.05, blast share 0.3, an ambient of 293.15 K and
// 101325 Pa everywhere, and a gas filling that presses ratio x temperature
// ratio x ambient once it is denser than the ambient.
void pipes_physics_default(pipes_physics_t *out);
