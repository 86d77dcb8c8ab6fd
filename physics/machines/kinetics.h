// Kinetic networks: shafts, axles and gears as a kind of the member network.
// It decides which neighbouring kinetic blocks turn together and at which
// speed ratio (shared shafts, side ports, meshing and bevel gears), sums the
// drives, machines and loads of each network and solves it to one of six
// rotation states. The world service keeps one store per dimension, feeds it
// block changes and values, solves it each pass and reads results back;
// placement and rendering use kinetics_link and kinetics_side_port without a
// store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_buffer.h"
#include "physics/machines/member_net.h"

struct kinetics_store_t;

enum {
    KINETICS_NONE = 0,
    KINETICS_IDLE = 1,
    KINETICS_RUNNING = 2,
    KINETICS_STALLED = 3,
    KINETICS_JAMMED = 4,
    KINETICS_OVERSTRESSED = 5,
};

// Member payload; only the first three fields are saved.
struct kinetics_member_t {
    float source_speed;
    float source_torque; // not negative
    float extra_load;    // not negative
    float machine_torque;
    float machine_coefficient; // not negative
};
static_assert(sizeof(kinetics_member_t) == 20, "kinetic member payload");

// Sums of one component, in its root member's units.
struct kinetics_component_t {
    float drive;       // T
    float coefficient; // D
    float load;        // L
    uint8_t has_weak_point;
    float weak_limit;
    int32_t weak_x, weak_y, weak_z;
};
static_assert(sizeof(kinetics_component_t) == 32, "kinetic component payload");
static_assert(offsetof(kinetics_component_t, weak_limit) == 16, "kinetic component payload");

// One network after its solve, in its root's units: a member with speed
// ratio r turns at speed x r and carries torque / |r|.
struct kinetics_network_t {
    uint32_t state;
    float speed;
    float torque;
    float drive;
    float coefficient;
    float load;
    uint8_t has_weak_point;
    float weak_limit;
    int32_t weak_x, weak_y, weak_z;
};
static_assert(sizeof(kinetics_network_t) == 44, "kinetic network payload");
static_assert(offsetof(kinetics_network_t, has_weak_point) == 24, "kinetic network payload");
static_assert(offsetof(kinetics_network_t, weak_limit) == 28, "kinetic network payload");

// Readout of one member; zero unless stated.
struct kinetics_reading_t {
    uint32_t state; // 1 when the member has no network
    uint8_t axis;   // shaft axis 0 x, 1 y, 2 z
    float speed;
    float torque;
    float strength;   // torsion x material strength, 0 unless both are above 0
    float load;       // block load + extra load
    float own_torque; // source curve + machine torque - speed x machine coefficient
    float source_speed;
    float source_torque;
    float power; // |network speed| x network torque
    float drive;
    float load_share;
    uint32_t members;
    uint8_t has_weak_point;
    int32_t weak_x, weak_y, weak_z;
};

kinetics_store_t *kinetics_store_create(void);
void kinetics_store_destroy(kinetics_store_t *store);
// The store's member network, for the world's generic passes; NULL for NULL.
member_net_t *kinetics_store_net(kinetics_store_t *store);

// Applies a cell's block (orientation from bits 24-28 of the word).
bool kinetics_cell_update(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word);
bool kinetics_chunk_validate(kinetics_store_t *store, const member_chunk_cells_t *chunk);
// A new array of chunk positions (3 x i32 each) the caller frees with mem_free.
uint32_t kinetics_chunk_positions(kinetics_store_t *store, int32_t **out);

// Setters: false without a member, for a non-finite value, or (source and
// machine) when the block is not a source. Torques and coefficients below 0
// are stored as 0; a changed value recomputes the member's component at the
// next solve.
bool kinetics_source_set(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, float speed, float torque);
bool kinetics_machine_set(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, float torque,
                          float coefficient);
bool kinetics_load_set(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, float load);

// True when the networks were rebuilt and solved.
bool kinetics_solve(kinetics_store_t *store);
// False (and a zeroed reading) without a member or when its block is no
// longer kinetic.
bool kinetics_read(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, kinetics_reading_t *out);

typedef void (*kinetics_member_fn_t)(void *user, int32_t x, int32_t y, int32_t z, uint16_t block, float speed,
                                     float strain);
typedef void (*kinetics_power_fn_t)(void *user, int32_t x, int32_t y, int32_t z, float power);
// Every member with its speed and strain (0..1).
void kinetics_member_each(kinetics_store_t *store, kinetics_member_fn_t fn, void *user);
// Members of running networks whose power is above 0.
void kinetics_power_each(kinetics_store_t *store, kinetics_power_fn_t fn, void *user);

bool kinetics_dirty_take(kinetics_store_t *store);
uint64_t kinetics_serialized_bound(const kinetics_store_t *store);
bool kinetics_serialize(const kinetics_store_t *store, net_buffer_t *buffer, uint8_t caller_version);
bool kinetics_deserialize(kinetics_store_t *store, net_buffer_t *buffer, uint8_t caller_version);

// "none", "idle", "running", "stalled", "jammed", "overstressed"; "none" for
// any other value.
const char *kinetics_state_name(uint32_t state);

// Whether two blocks would link across offset (a to b), without a store.
bool kinetics_link(uint16_t block_a, uint8_t orientation_a, uint16_t block_b, uint8_t orientation_b,
                   const int8_t offset[3]);
// The side port of a kinetic block: the world axis along its turned Z and the
// side sign. False when the block is not kinetic or has no side port.
bool kinetics_side_port(uint16_t block, uint8_t orientation, uint8_t *axis, int8_t *sign);
