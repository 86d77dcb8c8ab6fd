// The block physics query: a client's look-at readout of one cell, queued as
// an edit and answered on the next tick with its matter, physics state,
// statuses, block-entity text and its kinetic, electric, pipe and wall
// readings.
#pragma once

#include <cstdint>

struct ws_dimension_t;
struct packet_block_physics_response_t;

// The network callback: queues the query on the high edit queue. Nothing is
// answered while the service is not running or for an unknown dimension.
void world_service_block_physics_query(const uint8_t *uuid, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                       void *user);

// Fills the readout of a resident cell; edit lock held.
void ws_physics_query_fill_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z,
                                  packet_block_physics_response_t *out);

// Encodes and sends the readout reliably; NULL sends one holding only the
// cell. False when the encode or the send fails.
bool ws_physics_query_reply(const uint8_t uuid[16], int32_t x, int32_t y, int32_t z,
                            const packet_block_physics_response_t *readout);
