// Cell, readout and structure packets: one cell's full state (BLOCK_UPDATE,
// alone or in batches), the physics readout of one cell, per-brick field
// values, multiblock and block-entity state, and wires. Codec conventions are
// those of net/packets_conn.h.
#pragma once

#include <cstdint>

// Cell readouts carry status lists in the content layer's own record.
#include "content/status_list.h"
#include "net/packet_types.h"

#define PACKET_STATUSES_MAX 6
#define PACKET_STRATA_MAX 15
#define PACKET_GASES_MAX 4
#define PACKET_BLOCK_UPDATE_MULTIBLOCK_MASTER 0x4u

struct packet_stratum_t {
    uint16_t matter;
    uint16_t amount; // 1 to 256 in 1/256 cell (256 travels as 0)
    uint8_t stratum; // the run's extra byte (its phase), copied unchanged
};

struct packet_gas_t {
    uint16_t gas;
    uint16_t units; // 16 = one cell at 1 atm
};

// At most 155 bytes on the wire.
struct packet_block_update_t {
    int32_t x, y, z;
    uint16_t block;
    uint8_t shape;
    uint8_t orientation;
    uint16_t paint;
    uint16_t amount; // bottom run, 1 to 256 (256 travels as 0)
    uint8_t phase;
    uint8_t flags;     // PACKET_BLOCK_UPDATE_MULTIBLOCK_MASTER
    float temperature; // delta above ambient, K
    uint8_t status_count;
    status_entry_t statuses[PACKET_STATUSES_MAX];
    uint8_t dynamics; // the dynamics entry's spare byte
    uint8_t fall;     // whole cells, 255 for 255 or more
    uint8_t strata_count;
    packet_stratum_t strata[PACKET_STRATA_MAX];
    uint8_t vacuum;
    uint8_t gas_count;
    packet_gas_t gases[PACKET_GASES_MAX];
};

#define PACKET_PHYSICS_WIRES_MAX 8

struct packet_physics_wire_t {
    uint16_t item;
    uint8_t strands;
    float current;     // A
    float temperature; // K
};

struct packet_physics_kinetic_t {
    uint8_t state; // 0 none, 1 idle, 2 running, 3 stalled, 4 jammed, 5 overstressed
    uint8_t axis;
    uint8_t has_weak_point;
    float speed, torque, strength, load, own_torque, power, drive, load_share;
    uint32_t members;
    int32_t weak_x, weak_y, weak_z;
};

struct packet_physics_pipe_t {
    uint8_t flags; // 0 no pipe; bit 0 present, 1 networked, 2 valve, 3 open, 4 drive
    uint32_t members;
    uint32_t volume;
    uint16_t liquid;
    uint32_t liquid_layers;
    uint8_t gas_count;
    struct {
        uint16_t gas;
        uint32_t amount; // sixteenths
    } gases[PACKET_GASES_MAX];
    float temperature, pressure, surface, wall_limit, end_flow;
    uint32_t open_ends;
    float drive_pressure, drive_difference, drive_flow;
};

struct packet_physics_electric_t {
    uint8_t flags; // 0 no element; bit 0 present, 1 solved, 2 open, 3 AC, 4 on
    uint8_t kind;
    uint8_t terminals;
    float v_dc, v_ac, i_dc, i_ac;
    float out_v_dc, out_v_ac, out_i_dc, out_i_ac;
    float power, heat, resistance, emf, supply, demand, value, charge, winding_temperature;
    uint8_t logic_inputs;
    uint8_t logic_outputs;
    uint16_t decoder_first;
    uint16_t decoder_last;
    uint64_t logic_in, logic_out, logic_off;
    uint32_t circuit_nodes;
    uint8_t wire_count;
    packet_physics_wire_t wires[PACKET_PHYSICS_WIRES_MAX];
};

struct packet_physics_wall_t {
    uint8_t present;
    float load, difference, rating;
};

// At most PACKET_BLOCK_PHYSICS_RESPONSE_MAX bytes on the wire; the optional
// sections travel only when their first byte is not 0.
struct packet_block_physics_response_t {
    int32_t x, y, z;
    uint8_t valid;
    uint8_t phase;
    uint8_t awake;
    uint8_t chunk_active;
    uint8_t status_count;
    status_entry_t statuses[PACKET_STATUSES_MAX];
    float temperature, pressure, mass, heat_capacity, latent_banked, latent_needed;
    uint8_t support; // 0 not subject, 1 supported, 2 unsupported
    uint8_t support_reach;
    packet_physics_kinetic_t kinetic;
    packet_physics_pipe_t pipe;
    packet_physics_electric_t electric;
    packet_physics_wall_t wall;
    char tooltip[384]; // truncating
};

#define PACKET_FIELD_BRICKS 64

// Brick i = bx + bz * 4 + by * 16; only bricks in the mask travel.
struct packet_field_update_t {
    int32_t x, y, z; // chunk
    uint64_t mask;   // 0 clears the chunk's field
    float air[PACKET_FIELD_BRICKS];
    float wall[PACKET_FIELD_BRICKS];
};

struct packet_multiblock_state_t {
    uint16_t dimension;
    int32_t x, y, z; // the master cell
    uint8_t rotation; // 0 to 3
    uint8_t formed;   // 0 or 1
    char pattern[128]; // 1 to 127 bytes
};

#define PACKET_BLOCK_ENTITY_VIEW_MAX 65536u

// Followed by length view bytes.
struct packet_block_entity_view_header_t {
    uint16_t dimension;
    int32_t x, y, z;
    uint32_t length;
};

struct packet_block_entity_used_t {
    uint16_t dimension;
    int32_t x, y, z;
};

#define PACKET_WIRES_MAX 4096

// Followed by count wires.
struct packet_wire_chunk_header_t {
    uint16_t dimension;
    int32_t x, y, z; // chunk
    uint16_t count;
};

struct packet_wire_t {
    float ax, ay, az;
    float bx, by, bz;
    uint16_t item;
    uint8_t strands;
};

struct packet_wire_pending_t {
    uint8_t set; // 0 cleared: the other fields are 0
    uint16_t dimension;
    int32_t x, y, z;
    uint8_t terminal;
    uint16_t item;
};

// The writer sends at most 6 statuses and refuses more than 15 strata or 4
// gases; the reader refuses the same counts and drops statuses of id 0.
bool packet_block_update_write(net_buffer_t *buffer, const packet_block_update_t *packet);
bool packet_block_update_read(net_buffer_t *buffer, packet_block_update_t *packet);
// The reader refuses more than 6 statuses or 8 wires and keeps the first 4
// pipe gases of any number.
bool packet_block_physics_response_write(net_buffer_t *buffer, const packet_block_physics_response_t *packet);
bool packet_block_physics_response_read(net_buffer_t *buffer, packet_block_physics_response_t *packet);
bool packet_field_update_write(net_buffer_t *buffer, const packet_field_update_t *packet);
bool packet_field_update_read(net_buffer_t *buffer, packet_field_update_t *packet);
// Both refuse an empty pattern name.
bool packet_multiblock_state_write(net_buffer_t *buffer, const packet_multiblock_state_t *packet);
bool packet_multiblock_state_read(net_buffer_t *buffer, packet_multiblock_state_t *packet);
// Both refuse a length above 65536; the reader also one above the bytes left.
bool packet_block_entity_view_header_write(net_buffer_t *buffer, const packet_block_entity_view_header_t *packet);
bool packet_block_entity_view_header_read(net_buffer_t *buffer, packet_block_entity_view_header_t *packet);
bool packet_block_entity_used_write(net_buffer_t *buffer, const packet_block_entity_used_t *packet);
bool packet_block_entity_used_read(net_buffer_t *buffer, packet_block_entity_used_t *packet);
// Both refuse more than 4096 wires; the reader also more than the bytes left
// can hold.
bool packet_wire_chunk_header_write(net_buffer_t *buffer, const packet_wire_chunk_header_t *packet);
bool packet_wire_chunk_header_read(net_buffer_t *buffer, packet_wire_chunk_header_t *packet);
bool packet_wire_write(net_buffer_t *buffer, const packet_wire_t *packet);
bool packet_wire_read(net_buffer_t *buffer, packet_wire_t *packet);
// A cleared wire (set 0) is written and read as all zeros.
bool packet_wire_pending_write(net_buffer_t *buffer, const packet_wire_pending_t *packet);
bool packet_wire_pending_read(net_buffer_t *buffer, packet_wire_pending_t *packet);
