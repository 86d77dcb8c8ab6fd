// Multiblocks on the client and the read-only cell queries of the mirror.
#include "client/world/multiblock_mirror.h"

#include <cstring>

#include "client/session/client_network.h"
#include "content/block_entities.h"
#include "content/multiblocks.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "net/packets_cell.h"
#include "physics/phys_field.h"
#include "world/block_edit.h"
#include "world/dimensions.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

// Writes the server's multiblock messages into the client's chunk store as block entity records,
// and answers queries about single cells from that store. A formed message gives the master and
// its member cells records that name the pattern, rotation and master, so a lookup at a member
// leads back to the whole; a dissolving one undoes this. The functions hold a store reference
// while they work under the edit lock and release it before returning. Queries give false or zero
// when there is no store.
#define _CLAIMS_MAX 1024u

static bool _chunk_held(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    return chunk_store_contains(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
}

// A new record of the type with the multiblock fields; false when the type or
// its instance is missing. Edit lock held.
static bool _record_put(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const char *type_name,
                        const packet_multiblock_state_t *state, const char *pattern)
{
    const uint16_t id = block_entity_type_index(type_name);
    const block_entity_type_t *type = block_entity_type_by_id(id);
    void *instance = type ? block_entity_instance_create(type, nullptr) : nullptr;
    if (!instance)
        return false;
    block_entity_t record{};
    record.type_id = id;
    // Name and pattern are stored as pointers, not copied here, so they must outlive the record;
    // callers pass strings from intern_get.
    record.type_name = type_name;
    record.pattern = pattern;
    // The mask keeps the rotation within 0 to 3, so 5 becomes 1.
    record.rotation = state->rotation & 3;
    record.master_x = state->x, record.master_y = state->y, record.master_z = state->z;
    record.payload = instance;
    if (!chunk_store_block_entity_put(store, x, y, z, &record))
        return false;
    chunk_store_touch(store, x, y, z);
    return true;
}

void cl_multiblock_state_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_multiblock_state_t state{};
    // strnlen stays inside the field even without a terminator. Empty names and those of 128
    // characters or more are refused.
    if (!net || !reader || !packet_multiblock_state_read(reader, &state) || !state.pattern[0] ||
        strnlen(state.pattern, sizeof state.pattern) >= 128)
        return;
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (!ref)
        return;
    const char *pattern = intern_get(state.pattern);
    const char *member = intern_get("base:member");
    multiblock_cell_t *cells = (multiblock_cell_t *)mem_alloc(_CLAIMS_MAX * sizeof(multiblock_cell_t));
    if (!cells || !pattern || !member) {
        mem_free(cells);
        client_store_ref_release(ref);
        return;
    }
    const uint8_t rotation = state.rotation & 3;
    const bool formed = state.formed != 0;
    // The claimed cells are worked out before the edit lock is taken, which keeps the locked part
    // short.
    uint32_t count = multiblocks_cells_get(pattern, rotation, state.x, state.y, state.z, cells, _CLAIMS_MAX);
    chunk_store_t *store = ref->store;
    chunk_store_edit_lock(store);
    block_entity_t *master = chunk_store_block_entity_get(store, state.x, state.y, state.z);
    // A record already at the master cell keeps its type and payload; only the multiblock fields
    // change. Dissolving clears the pattern rather than removing the record, and
    // client_network_multiblock_get reads that as no multiblock.
    if (master) {
        master->pattern = formed ? pattern : nullptr;
        master->rotation = rotation;
        master->master_x = state.x, master->master_y = state.y, master->master_z = state.z;
        chunk_store_block_entity_touch(store, state.x, state.y, state.z);
        chunk_store_touch(store, state.x, state.y, state.z);
    } else if (formed && _chunk_held(store, state.x, state.y, state.z)) {
        _record_put(store, state.x, state.y, state.z, intern_get("base:multiblock"), &state, pattern);
    }
    for (uint32_t i = 0; i < count; i++) {
        const multiblock_cell_t &c = cells[i];
        // A multiblock may reach into chunks the client does not hold; those cells get no record.
        if (!_chunk_held(store, c.x, c.y, c.z))
            continue;
        block_entity_t *held = chunk_store_block_entity_get(store, c.x, c.y, c.z);
        const bool held_member = held && held->type_name && strcmp(held->type_name, "base:member") == 0;
        if (held && !held_member)
            continue; // another block entity keeps its own record
        // An earlier member record is removed first, so repeating a formed message ends with the
        // same records.
        if (formed) {
            if (held)
                chunk_store_block_entity_remove(store, c.x, c.y, c.z);
            _record_put(store, c.x, c.y, c.z, member, &state, pattern);
        } else if (held && held->master_x == state.x && held->master_y == state.y && held->master_z == state.z) {
            // Only members that name this master go. When the multiblock at 0, 0, 0 dissolves, a
            // member whose master is 4, 0, 0 stays.
            chunk_store_block_entity_remove(store, c.x, c.y, c.z);
            chunk_store_touch(store, c.x, c.y, c.z);
        }
    }
    chunk_store_edit_unlock(store);
    // Taken after the edit lock is released, so this function does not nest the two.
    thread_mutex_lock(&net->mutex);
    net->publish_pending = 1;
    thread_mutex_unlock(&net->mutex);
    mem_free(cells);
    client_store_ref_release(ref);
}

bool client_network_multiblock_get(client_network_t *net, int32_t x, int32_t y, int32_t z, client_multiblock_t *out)
{
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    if (!ref)
        return false;
    chunk_store_edit_lock(ref->store);
    const block_entity_t *record = chunk_store_block_entity_get(ref->store, x, y, z);
    // A dissolved master still has a record but no pattern, so both are tested. out may be null
    // for a plain yes or no, and is left untouched when nothing is found.
    const bool found = record && record->pattern;
    if (found && out)
        *out = client_multiblock_t{record->pattern, record->rotation, record->master_x, record->master_y,
                                   record->master_z};
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return found;
}

// Both outputs are cleared first, so a caller that ignores a false result reads zeros. False means
// there is no store or the chunk is not held, which sets it apart from a held cell whose word is
// 0.
bool client_network_cell_get(client_network_t *net, int32_t x, int32_t y, int32_t z, uint64_t *word,
                             chunk_strata_t *strata)
{
    if (!word || !strata)
        return false;
    *word = 0;
    memset(strata, 0, sizeof *strata);
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    if (!ref)
        return false;
    chunk_store_edit_lock(ref->store);
    const bool held = _chunk_held(ref->store, x, y, z);
    if (held) {
        *word = chunk_store_block_get(ref->store, x, y, z);
        // A cell without strata still counts as held; count 0 marks the difference.
        if (!chunk_store_strata_get(ref->store, x, y, z, strata))
            strata->count = 0;
    }
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return held;
}

uint8_t client_network_gases_get(client_network_t *net, int32_t x, int32_t y, int32_t z,
                                 cell_gas_species_t out[CHUNK_GAS_SPECIES_MAX], uint8_t *vacuum)
{
    if (vacuum)
        *vacuum = 0;
    if (!net || !out)
        return 0;
    thread_mutex_lock(&net->mutex);
    // The dimension is copied under the session mutex, which is released before the edit lock is
    // taken.
    const uint16_t dimension = net->spawn_dimension;
    thread_mutex_unlock(&net->mutex);
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (!ref)
        return 0;
    chunk_store_edit_lock(ref->store);
    // Worked out apart from the gas list, so *vacuum is set even when the cell has no gas record
    // and the result is 0.
    if (vacuum)
        *vacuum = block_edit_cell_vacuum(ref->store, x, y, z, dimension_empty_get(dimension)) ? 1 : 0;
    cell_gas_t gas{};
    uint8_t count = 0;
    if (chunk_store_gas_get(ref->store, x, y, z, &gas)) {
        // Capped to the size of out. Entries past the returned count are not written.
        count = gas.count < CHUNK_GAS_SPECIES_MAX ? gas.count : CHUNK_GAS_SPECIES_MAX;
        for (uint8_t i = 0; i < count; i++)
            out[i] = gas.species[i];
    }
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return count;
}

float client_network_cell_field_get(client_network_t *net, int32_t x, int32_t y, int32_t z)
{
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    // Without a store the result is 0, which the caller cannot tell from a real offset of zero.
    if (!ref)
        return 0.0f;
    chunk_store_edit_lock(ref->store);
    const float offset = physics_field_offset(ref->store, x, y, z);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return offset;
}
