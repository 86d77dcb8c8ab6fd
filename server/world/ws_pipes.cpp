// The pipe pass of a dimension: the world operations the pipe library calls
// while it validates, ticks, heats and loads its walls (a cell whose block
// entity handles fluids answers through its face toward the pipe), and the
// placing of the contents of removed or burst pipes around their cell.
// Simulation thread, world edit lock held.
#include <cstring>

#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "physics/machines/pipes.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_temp.h"
#include "physics/phys_walls.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_sim.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"

// Connects the pipe library to a dimension through callbacks whose user pointer is the
// ws_dimension_t. Reads and transfers first look for a block entity that handles fluids and turn
// to the cell's own matter when there is none; gas moves in packets of the size below. The tick
// works at two rates, about once a second for validation and heat and up to five times a second
// for contents and walls, and then places what the library has queued as spilled. Changes to
// single cells reach the library through a separate sync call.
#define _WS_GAS_PACKET 16u

// Tried in this order for each unit spilled: the pipe's own cell, the one at y + 1, then the four
// sides. The cell at y - 1 is not tried.
static const int32_t _SPILL_STEPS[6][3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};

// ---- block entities that take and give fluids ----

// The entity that answers for a cell, through the local face toward the pipe.
struct _ws_fluid_entity_t {
    block_entity_t *entity;
    const block_entity_type_t *type;
    int32_t x, y, z; // the entity's own cell (a member's master)
    // Already turned into the entity's own frame, so it can differ from the world face the pipe
    // asked with.
    uint8_t face;
    // Takes need BLOCK_ENTITY_MODE_OUT here and puts need BLOCK_ENTITY_MODE_IN; another mode
    // refuses the transfer.
    uint8_t mode;
};

// False when the cell has no such entity: the plain path answers then. A
// member cell answers through its master's entity when the master is here.
static bool _ws_fluid_entity(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint8_t world_face,
                             _ws_fluid_entity_t *out)
{
    block_entity_t *entity = chunk_store_block_entity_get(dim->store, x, y, z);
    if (!entity)
        return false;
    // The coordinates start at the asked cell and move to the master for a member, because
    // orientation, temperature and the touch after a transfer are all looked up at the entity's
    // own cell.
    out->x = x, out->y = y, out->z = z;
    if (entity->type_name && strcmp(entity->type_name, ws_member_type()) == 0) {
        out->x = entity->master_x, out->y = entity->master_y, out->z = entity->master_z;
        entity = ws_machine_chunk_at(dim, out->x, out->y, out->z)
                     ? chunk_store_block_entity_get(dim->store, out->x, out->y, out->z)
                     : nullptr;
        if (!entity)
            return false;
    }
    const block_entity_type_t *type = entity->type_id ? block_entity_type_by_id(entity->type_id) : nullptr;
    // Both operations must exist even if the face works in one direction only. The name stored
    // with the entity must also match the type found by its id, so that a payload is not handed to
    // a type other than the one it was named for.
    if (!type || !type->ops.fluid_put || !type->ops.fluid_take || !entity->type_name || !type->name ||
        strcmp(type->name, entity->type_name) != 0)
        return false;
    out->entity = entity;
    out->type = type;
    // The face is turned by the cell's orientation before its mode is looked up, so a rotated
    // machine keeps its inlets and outlets on the same sides of its body.
    out->face = block_entity_face_local(ws_cell_orient(dim, out->x, out->y, out->z), world_face);
    out->mode = block_entity_face_effective(type, entity->face_modes, out->face);
    return true;
}

static block_entity_ctx_t _ws_fluid_ctx(const ws_dimension_t *dim, const _ws_fluid_entity_t *fe)
{
    return block_entity_ctx_t{dim->index, fe->x, fe->y, fe->z, 0.0f};
}

// The block the entity gave (0 for none); a temperature it does not give is
// its cell's.
static uint16_t _fluid_take(ws_dimension_t *dim, const _ws_fluid_entity_t *fe, uint16_t wanted, bool peek,
                            uint8_t *gas, float *temperature)
{
    const block_entity_ctx_t ctx = _ws_fluid_ctx(dim, fe);
    *gas = 0;
    *temperature = 0.0f;
    const uint16_t got =
        fe->type->ops.fluid_take(fe->type, fe->entity->payload, &ctx, fe->face, wanted, peek ? 1 : 0, gas, temperature);
    // The negated comparison catches NaN as well as zero and negative values, so all of them fall
    // back to the cell's temperature.
    if (!(*temperature > 0.0f))
        *temperature = physics_cell_temperature(dim->store, &dim->params, fe->x, fe->y, fe->z);
    // A peek leaves the entity as it was, so only a real take reports it as changed.
    if (got != 0 && !peek)
        world_service_sim_entity_touch(dim->index, fe->x, fe->y, fe->z, 1);
    return got;
}

static bool _fluid_put(ws_dimension_t *dim, const _ws_fluid_entity_t *fe, uint16_t block, uint8_t gas,
                       float temperature)
{
    // Tested before the entity is asked, so a face that is not an inlet cannot change its payload.
    if (fe->mode != BLOCK_ENTITY_MODE_IN)
        return false;
    const block_entity_ctx_t ctx = _ws_fluid_ctx(dim, fe);
    if (!fe->type->ops.fluid_put(fe->type, fe->entity->payload, &ctx, fe->face, block, gas, temperature))
        return false;
    world_service_sim_entity_touch(dim->index, fe->x, fe->y, fe->z, 1);
    return true;
}

// ---- world operations ----

static bool _io_cell_read(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, pipes_cell_t *out)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    // Cleared first, since the branches below fill in only what they find and leave the rest at
    // zero.
    memset(out, 0, sizeof *out);
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    _ws_fluid_entity_t fe;
    if (_ws_fluid_entity(dim, x, y, z, face, &fe)) {
        out->pressure = physics_cell_pressure(dim->store, &dim->params, x, y, z);
        // A face that gives nothing out shows its pressure alone: no liquid, no gas and a
        // temperature of 0.
        if (fe.mode != BLOCK_ENTITY_MODE_OUT)
            return true;
        uint8_t gas = 0;
        // Asks with a wanted block of 0 and peek set, to learn what the entity would offer without
        // taking it.
        const uint16_t offered = _fluid_take(dim, &fe, 0, true, &gas, &out->temperature);
        if (offered != 0 && gas) {
            out->gas_count = 1;
            out->gases[0].gas = offered;
            // One packet is reported because that is what a single gas take moves; it does not
            // tell how much the entity holds.
            out->gases[0].amount = _WS_GAS_PACKET;
        } else {
            out->liquid = offered;
        }
        return true;
    }
    out->pressure = physics_cell_pressure_column(dim->store, &dim->params, x, y, z, 256);
    out->temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    const uint16_t block = block_word_id(word);
    // The dimension's medium gets no definition here, so a cell filled with it is not reported as
    // liquid.
    const block_def_t *def = block && block != dim->medium ? blocks_def_by_id(block) : nullptr;
    // The phase is worked out from the temperature and pressure just read, not from the phase
    // stored in the block word.
    if (def && physics_phase_for(def, out->temperature, out->pressure) == BLOCK_PHASE_LIQUID)
        out->liquid = block;
    cell_gas_t gas;
    if (chunk_store_gas_get(dim->store, x, y, z, &gas)) {
        // Species beyond PIPES_GAS_SLOTS are left out of the reading, which keeps the writes
        // inside the gases array.
        for (uint32_t i = 0; i < gas.count && out->gas_count < PIPES_GAS_SLOTS; i++) {
            out->gases[out->gas_count].gas = gas.species[i].block;
            out->gases[out->gas_count].amount = gas.species[i].amount;
            out->gas_count++;
        }
    }
    return true;
}

static bool _io_layer_take(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t matter,
                           float *temperature)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    _ws_fluid_entity_t fe;
    if (_ws_fluid_entity(dim, x, y, z, face, &fe)) {
        uint8_t gas = 0;
        // The mode is tested before the take because the take changes the entity; the short
        // circuit keeps a face that is not an outlet from being drained. A result that is another
        // block or a gas counts as failure.
        return fe.mode == BLOCK_ENTITY_MODE_OUT && _fluid_take(dim, &fe, matter, false, &gas, temperature) == matter &&
               !gas;
    }
    *temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    // The temperature was read above, before the removal can alter the cell, so it belongs to the
    // layer that leaves.
    return world_service_sim_layer_take(dim->index, x, y, z, matter);
}

static bool _io_layer_put(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t matter,
                          float temperature)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    _ws_fluid_entity_t fe;
    if (_ws_fluid_entity(dim, x, y, z, face, &fe))
        return _fluid_put(dim, &fe, matter, 0, temperature);
    return world_service_sim_layer_add(dim->index, x, y, z, matter, temperature);
}

static bool _io_gas_take(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t gas, float *temperature)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    _ws_fluid_entity_t fe;
    if (_ws_fluid_entity(dim, x, y, z, face, &fe)) {
        uint8_t is_gas = 0;
        return fe.mode == BLOCK_ENTITY_MODE_OUT && _fluid_take(dim, &fe, gas, false, &is_gas, temperature) == gas &&
               is_gas;
    }
    *temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    return world_service_sim_gas_take(dim->index, x, y, z, gas, _WS_GAS_PACKET) == _WS_GAS_PACKET;
}

static bool _io_gas_put(void *user, int32_t x, int32_t y, int32_t z, uint8_t face, uint16_t gas, float temperature)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    _ws_fluid_entity_t fe;
    // The 1 tells the entity that the block arrives as gas; the layer put passes 0 in the same
    // place.
    if (_ws_fluid_entity(dim, x, y, z, face, &fe))
        return _fluid_put(dim, &fe, gas, 1, temperature);
    // A cell without free volume refuses the packet before anything is added, and the caller sees
    // a failed put.
    if (physics_cell_free_volume(dim->store, &dim->params, x, y, z) == 0)
        return false;
    return world_service_sim_gas_add(dim->index, x, y, z, gas, _WS_GAS_PACKET, temperature);
}

static bool _io_wall_read(void *user, int32_t x, int32_t y, int32_t z, float *temperature, float *heat_capacity)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    // On false both outputs keep whatever the caller had in them.
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    *temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    *heat_capacity = physics_cell_heat_capacity(dim->store, &dim->params, x, y, z);
    return true;
}

static float _io_heat_add(void *user, int32_t x, int32_t y, int32_t z, float energy, float limit)
{
    return ws_machine_heat_add((ws_dimension_t *)user, x, y, z, energy, limit);
}

static float _io_crack(void *user, int32_t x, int32_t y, int32_t z, float load, float seconds, float *previous)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    physics_params_t params;
    // Parameters are looked up for this x and z instead of being read from dim->params; burst_time
    // is the one value used from them.
    ws_dim_params_at(dim, x, z, &params);
    return ws_crack_grow_locked(dim, x, y, z, load, seconds, params.burst_time, previous);
}

static void _io_burst(void *user, int32_t x, int32_t y, int32_t z, float energy, float gauge)
{
    // The initializer is positional and puts gauge before energy, the reverse of the parameter
    // order. The burst is queued, not carried out inside the library's callback.
    ws_burst_t burst{x, y, z, 0, 0, 0, 0, 0, gauge, energy};
    ws_burst_queue((ws_dimension_t *)user, &burst);
}

static void _io_ambient(void *user, int32_t x, int32_t y, int32_t z, float *temperature, float *pressure)
{
    physics_ambient(&((ws_dimension_t *)user)->params, x, y, z, temperature, pressure);
}

static void _ws_pipes_physics(ws_dimension_t *dim, pipes_physics_t *out)
{
    pipes_physics_default(out);
    // The library's default gravity stays in force when the dimension's is zero or negative. The
    // wall leak and blast values below are copied whatever they are.
    if (dim->params.gravity > 0.0f)
        out->gravity = dim->params.gravity;
    out->wall_leak = dim->params.wall_leak;
    out->blast_kinetic = dim->params.blast_kinetic;
    out->user = dim;
    out->ambient = _io_ambient;
}

// ---- spills ----

static void _spill(void *user, int32_t x, int32_t y, int32_t z, const pipes_contents_t *contents)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    uint32_t lost = 0;
    // Each layer starts again from the first step, so one cell goes on receiving layers until it
    // refuses and only then is the next one tried. Without a liquid the loop does not run.
    for (uint32_t layer = 0; contents->liquid && layer < contents->layers; layer++) {
        bool placed = false;
        for (uint32_t s = 0; s < 6 && !placed; s++)
            placed = world_service_sim_layer_add(dim->index, x + _SPILL_STEPS[s][0], y + _SPILL_STEPS[s][1],
                                                 z + _SPILL_STEPS[s][2], contents->liquid, contents->temperature);
        lost += placed ? 0 : 1;
    }
    for (uint32_t g = 0; g < contents->gas_count && g < PIPES_GAS_SLOTS; g++) {
        // Integer division gives whole packets: 40 units make 2, and the remaining 8 are too few
        // for a packet and are not placed.
        const uint32_t packets = contents->gases[g].amount / _WS_GAS_PACKET;
        for (uint32_t p = 0; p < packets; p++) {
            bool placed = false;
            for (uint32_t s = 0; s < 6 && !placed; s++)
                placed = world_service_sim_gas_add(dim->index, x + _SPILL_STEPS[s][0], y + _SPILL_STEPS[s][1],
                                                   z + _SPILL_STEPS[s][2], contents->gases[g].gas, _WS_GAS_PACKET,
                                                   contents->temperature);
            lost += placed ? 0 : 1;
        }
    }
    // Liquid layers and gas packets are added up in the same counter, so a unit in this message
    // can be either.
    if (lost > 0)
        logger_log(LOG_WARN, WS_TAG, "A pipe at (%d, %d, %d) spilled; %u unit(s) found no room around it", x, y, z,
                   lost);
}

// ---- the pass ----

static uint64_t _ws_pipes_block_get(const void *chunk, int32_t lx, int32_t ly, int32_t lz)
{
    return chunk_block_get((const chunk_t *)chunk, (uint32_t)lx, (uint32_t)ly, (uint32_t)lz);
}

// Fills the table by position, so the order must follow the fields of pipes_world_ops_t. The table
// holds dim as its user pointer and must not be used after the dimension is gone.
void ws_pipes_world_ops(ws_dimension_t *dim, pipes_world_ops_t *out)
{
    *out = pipes_world_ops_t{dim,         _io_cell_read, _io_layer_take, _io_layer_put, _io_gas_take,
                             _io_gas_put, _io_wall_read, _io_heat_add,   _io_crack,     _io_burst};
}

// The time is in milliseconds and must not run backwards: the gaps are unsigned, and a now earlier
// than a stamp would wrap to a huge gap.
void ws_pipes_tick(ws_dimension_t *dim, uint64_t now)
{
    if (!dim->pipes)
        return;
    pipes_world_ops_t ops;
    ws_pipes_world_ops(dim, &ops);
    pipes_physics_t physics;
    _ws_pipes_physics(dim, &physics);
    if (now - dim->pipes_validate_ms > 999) {
        const uint64_t gap = now - dim->pipes_validate_ms;
        // A stamp of 0 means that no validation has run yet, so the gap measures nothing real and
        // the heat step is left out this time.
        const bool first = dim->pipes_validate_ms == 0;
        dim->pipes_validate_ms = now;
        int32_t *positions = nullptr;
        // Each chunk takes three consecutive integers in the array, and the array is released here
        // once the loop is done.
        const uint32_t n = pipes_chunk_positions(dim->pipes, &positions);
        for (uint32_t i = 0; i < n; i++) {
            // Chunks that are not in the store are skipped, as there are no blocks to compare
            // their pipes with.
            chunk_t *chunk = chunk_store_get(dim->store, positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
            if (!chunk)
                continue;
            member_chunk_cells_t cells{positions[3 * i], positions[3 * i + 1], positions[3 * i + 2], chunk,
                                       _ws_pipes_block_get};
            pipes_chunk_validate(dim->pipes, &cells);
        }
        mem_free(positions);
        // Heat runs after validation, so it works on walls that were just checked. A gap of 1200
        // ms gives a step of 1.2 s; one of 5 s or more is dropped rather than made up in a single
        // large step.
        if (!first && gap < 5000)
            pipes_heat(dim->pipes, &physics, &ops, (float)gap / 1000.0f);
    }
    if (now - dim->pipes_tick_ms > 199) {
        const uint64_t gap = now - dim->pipes_tick_ms;
        dim->pipes_tick_ms = now;
        // A gap of 250 ms gives a step of 0.25 s, but one of a full second or more counts as 0.2
        // s, so a stall does not push the contents through one oversized step.
        const float dt = gap >= 1000 ? 0.2f : (float)gap / 1000.0f;
        pipes_tick(dim->pipes, &physics, &ops, dt);
        pipes_walls(dim->pipes, &physics, &ops, dt);
    }
    // Done on every call, even when neither interval has passed, so spills queued by a validation
    // or a cell sync do not wait for the next step.
    pipes_spills_take(dim->pipes, _spill, dim);
}

void ws_pipes_cell_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    // Hands over the block now in the store, so the call has to come after the edit has been
    // written there.
    if (dim->pipes)
        pipes_cell_update(dim->pipes, x, y, z, chunk_store_block_get(dim->store, x, y, z));
}
