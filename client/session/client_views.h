// Block-entity views of the client session: up to 8 open views of machines
// and containers, keyed by dimension and cell, holding the last view text the
// server sent, and the interaction requests sent back for them. The handler
// runs on the network worker; the operations on any thread.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"

struct client_network_t;

#define CLIENT_VIEWS_MAX 8

struct client_block_entity_cell_t {
    uint16_t dimension;
    int32_t x, y, z;
};

struct client_block_entity_view_t {
    uint8_t open;
    uint16_t dimension;
    int32_t x, y, z;
    char *payload; // owned, NUL-terminated; NULL when none
    uint8_t empty;
    int32_t generation;
    uint64_t open_stamp;
};

// The session's view fields, guarded by the session mutex.
struct client_views_state_t {
    client_block_entity_view_t views[CLIENT_VIEWS_MAX];
    uint64_t open_counter;
    int32_t generation;
    uint8_t expected_set;
    client_block_entity_cell_t expected;
};

void cl_block_entity_view_handle(client_network_t *net, net_buffer_t *reader);
// Connect: every slot and the expected view cleared. Session mutex held.
void cl_views_connect_reset_locked(client_network_t *net);
// Dimension switch: slots stay open but lose their text. Session mutex held.
void cl_views_dimension_switch_locked(client_network_t *net);
void cl_views_free(client_network_t *net);

void client_network_block_entity_expect(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z);
bool client_network_block_entity_open(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                      uint8_t hand);
// NULL closes every view and forgets the expected one.
void client_network_block_entity_close(client_network_t *net, const client_block_entity_cell_t *cell);
bool client_network_block_entity_open_get(client_network_t *net, const client_block_entity_cell_t *cell,
                                          client_block_entity_cell_t *out);
int32_t client_network_block_entity_views_get(client_network_t *net, client_block_entity_cell_t *array,
                                              int32_t capacity);
// A new copy of the view text (mem_free), or NULL.
char *client_network_block_entity_view_copy(client_network_t *net, const client_block_entity_cell_t *cell,
                                            uint32_t *generation, uint8_t *empty);
int32_t client_network_block_entity_view_gen_get(client_network_t *net);

bool client_network_block_entity_move_send(client_network_t *net, const client_block_entity_cell_t *cell, uint8_t take,
                                           uint16_t slot, const char *player_slot, uint32_t count);
bool client_network_block_entity_shift_send(client_network_t *net, const client_block_entity_cell_t *a,
                                            uint16_t slot_a, const client_block_entity_cell_t *b, uint16_t slot_b,
                                            uint32_t count);
bool client_network_block_entity_spawn_send(client_network_t *net, const client_block_entity_cell_t *cell,
                                            uint16_t slot, const char *item, uint32_t count);
bool client_network_block_entity_action_send(client_network_t *net, const client_block_entity_cell_t *cell,
                                             const char *action, const char *argument, uint8_t hand);
