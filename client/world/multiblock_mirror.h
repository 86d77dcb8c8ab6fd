// Multiblocks on the client: MULTIBLOCK_STATE mirrored into the block-entity
// records of the session's chunk store (the master's record, "base:member"
// records on the claimed cells), and the read-only cell queries of the mirror.
// The handler runs on the network worker; the queries on any thread, under
// the store's edit lock.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"
#include "world/chunk.h"

struct client_network_t;

struct client_multiblock_t {
    const char *pattern; // interned
    uint8_t rotation;
    int32_t master_x, master_y, master_z;
};

void cl_multiblock_state_handle(client_network_t *net, net_buffer_t *reader);

// True when the cell's block-entity record belongs to a formed multiblock.
bool client_network_multiblock_get(client_network_t *net, int32_t x, int32_t y, int32_t z, client_multiblock_t *out);
// Whether the cell's chunk is in the mirror; the word is 0 and the strata
// empty when it is not. Both outputs are required.
bool client_network_cell_get(client_network_t *net, int32_t x, int32_t y, int32_t z, uint64_t *word,
                             chunk_strata_t *strata);
// The cell's gas species (up to 4, their count returned; 0 without a gas
// record); *vacuum (optional) whether the cell counts as vacuum in the
// current dimension.
uint8_t client_network_gases_get(client_network_t *net, int32_t x, int32_t y, int32_t z,
                                 cell_gas_species_t out[CHUNK_GAS_SPECIES_MAX], uint8_t *vacuum);
// The ambient field's temperature excess at the cell; 0 without a store.
float client_network_cell_field_get(client_network_t *net, int32_t x, int32_t y, int32_t z);
