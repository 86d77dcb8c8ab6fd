// Dropped items and wires of the client session: the items of the current
// dimension with a display position that glides after the server's motion
// reports, and the wires grouped by chunk with stamps and an epoch so that
// the renderer copies only what changed. Handlers run on the network worker;
// the operations on any thread, each under the session mutex.
#pragma once

#include <cstdint>

#include "content/item_state.h"
#include "net/net_buffer.h"
#include "net/packets_cell.h"

struct client_network_t;
struct client_chunk_pos_t;

// Past these a new record is dropped (one warning per connection each).
#define CLIENT_ITEMS_MAX 65536u
#define CLIENT_WIRE_CHUNKS_MAX 16384u
#define CLIENT_ITEM_APPROACH_RATE 14.0
#define CLIENT_ITEM_EXTRAPOLATE_S 1.5

struct client_item_t {
    uint32_t id;
    uint16_t dimension;
    int32_t x, y, z;
    float offset_x, offset_y, offset_z;
    uint8_t spot;
    uint8_t orientation;
    uint16_t item;
    uint32_t count;
    item_state_t state; // owned by whoever holds the record
    float velocity_x, velocity_y, velocity_z;
    uint32_t motion_time; // low 32 bits of the monotonic ms clock
    uint8_t moving;
    double display_x, display_y, display_z;
};

struct client_wire_chunk_t {
    int32_t x, y, z;
    uint64_t stamp;
    packet_wire_t *wires;
    uint32_t wire_count;
};

// The session's item and wire fields, guarded by the session mutex.
struct client_items_state_t {
    client_item_t *items;
    uint32_t count, capacity;
    uint32_t generation;
    void *index; // item entity id -> position in items (items_mirror.cpp)
    uint8_t items_warned, wires_warned;
    client_wire_chunk_t *wire_chunks;
    uint32_t wire_count, wire_capacity;
    uint16_t wires_dimension;
    uint32_t wires_epoch;
    uint64_t wire_stamp;
    packet_wire_pending_t pending;
};

// --- Handlers (network worker) ------------------------------------------------

void cl_item_spawn_handle(client_network_t *net, net_buffer_t *reader);
void cl_item_spawn_batch_handle(client_network_t *net, net_buffer_t *reader);
void cl_item_despawn_handle(client_network_t *net, net_buffer_t *reader);
void cl_item_motion_handle(client_network_t *net, net_buffer_t *reader);
void cl_wire_chunk_handle(client_network_t *net, net_buffer_t *reader);
void cl_wire_pending_handle(client_network_t *net, net_buffer_t *reader);

// --- For the rest of the session (session mutex held) ------------------------

// Connect and dimension switch: the items emptied and their states freed
// (the generation grows), the wires reset for the dimension.
void cl_items_reset_locked(client_network_t *net, uint16_t dimension);
void cl_wires_reset(client_network_t *net, uint16_t dimension);
void cl_wires_free(client_network_t *net);
// Session teardown: items, their states and the wires.
void cl_items_free(client_network_t *net);

// --- Public operations (any thread; 0 or false without a session) -------------

void client_network_items_animate(client_network_t *net, float dt);
// *out gets a new array of deep copies (client_items_free), or NULL with 0.
uint32_t client_network_items_get(client_network_t *net, client_item_t **out);
// Frees the records' states and the array.
void client_items_free(client_item_t *items, uint32_t count);
// Refreshes a caller-owned copy when the generation moved; the first
// count_held records' states are freed before they are overwritten. Free the
// array at the end with client_items_free(array, count).
uint32_t client_network_items_snapshot(client_network_t *net, client_item_t **array, uint32_t *capacity,
                                       uint32_t *generation, uint32_t count_held);
uint32_t client_network_items_generation_get(client_network_t *net);
bool client_network_wire_pending_get(client_network_t *net, packet_wire_pending_t *out);
uint32_t client_network_wires_changed(client_network_t *net, uint32_t *epoch_seen, uint64_t *stamp_seen,
                                      client_chunk_pos_t **positions, uint32_t *capacity, uint16_t *dimension,
                                      uint8_t *reset);
uint32_t client_network_wires_copy(client_network_t *net, const client_chunk_pos_t *chunk, packet_wire_t **wires,
                                   uint32_t *capacity);
