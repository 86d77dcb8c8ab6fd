// The block physics query: the request queues a kind-5 edit, the drain fills
// the readout of the cell under the edit lock and sends it to the asker.
// Block-entity tooltips use the same fill.
#include "server/world/ws_query.h"

#include <cmath>
#include <cstring>

#include "content/block_electric.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "physics/machines/electric.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "physics/phys_gas.h"
#include "physics/phys_gravity.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "physics/phys_walls.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// Collects the physical state of one cell into a packet. The fill clears the packet and lets the
// chunk store and the kinetic, electric and pipe systems each write a section, so a section stays
// zero when its system has nothing at the cell. The wall section comes from the contents' pressure
// if the cell is a pipe and from the general wall calculation otherwise. The reply then encodes
// the packet and sends it through the current network table.
void world_service_block_physics_query(const uint8_t *uuid, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                       void *user)
{
    (void)user;
    // A request without a uuid or for an unknown dimension is dropped here, and the asker gets no
    // answer.
    if (!uuid || !ws_dim_get(dimension))
        return;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_PHYSICS_QUERY, dimension);
    if (!cmd)
        return;
    memcpy(cmd->player, uuid, 16);
    cmd->cell[0] = x, cmd->cell[1] = y, cmd->cell[2] = z;
    // Not a player's edit: the query holds no place among their waiting edits.
    cmd->god_mode = 1;
    ws_edit_push(cmd, false);
}

// ---- the fill ----

static void _tooltip(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, char *text, size_t size)
{
    // The text starts empty so that each early return leaves a valid string. The size must be at
    // least 1.
    text[0] = 0;
    block_entity_t *entity = chunk_store_block_entity_get(dim->store, x, y, z);
    // A member of a pattern shows its master's tooltip. If the master's chunk is not there, the
    // member's own entity is kept and asked instead.
    if (entity && entity->pattern &&
        (entity->master_x != x || entity->master_y != y || entity->master_z != z) &&
        ws_machine_chunk_at(dim, entity->master_x, entity->master_y, entity->master_z))
        entity = chunk_store_block_entity_get(dim->store, entity->master_x, entity->master_y, entity->master_z);
    if (!entity || !entity->payload)
        return;
    const block_entity_type_t *type = block_entity_type_by_id(entity->type_id);
    // A callback that reports failure may have written part of its text, so the text is emptied
    // again.
    if (!type || !type->ops.tooltip || !type->ops.tooltip(type, entity->payload, text, size))
        text[0] = 0;
    // Ends the string even if the callback filled the buffer to its last byte.
    text[size - 1] = 0;
}

static void _kinetic(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, packet_physics_kinetic_t *out)
{
    kinetics_reading_t r;
    // Returning early leaves the section as the fill cleared it, which reads as a cell without
    // kinetic parts.
    if (!dim->kinetics || !kinetics_read(dim->kinetics, x, y, z, &r))
        return;
    // The packet carries only the low eight bits of the state.
    out->state = (uint8_t)(r.state & 0xff);
    out->axis = r.axis;
    out->has_weak_point = r.has_weak_point;
    out->speed = r.speed, out->torque = r.torque, out->strength = r.strength, out->load = r.load;
    out->own_torque = r.own_torque, out->power = r.power, out->drive = r.drive, out->load_share = r.load_share;
    out->members = r.members;
    out->weak_x = r.weak_x, out->weak_y = r.weak_y, out->weak_z = r.weak_z;
}

// Passed through the wire callback; the count goes on after the packet's rows are full.
struct _wires_t {
    packet_physics_electric_t *out;
    uint32_t count;
};

static void _wire_each(void *user, const electric_wire_t *wire)
{
    _wires_t *w = (_wires_t *)user;
    if (w->count < PACKET_PHYSICS_WIRES_MAX) {
        packet_physics_wire_t &row = w->out->wires[w->count];
        row.item = wire->item;
        row.strands = wire->strands;
        // The direct and alternating parts combine as the root of their squares: 3 and 4 give 5.
        row.current = std::sqrt(wire->i_dc * wire->i_dc + wire->i_ac * wire->i_ac);
        row.temperature = wire->temperature;
    }
    // Wires without a row are still counted, so the count can exceed the rows filled. It stops at
    // 255 because the packet's field is eight bits wide and 256 would turn into 0.
    if (w->count < 255)
        w->count++;
}

static void _electric(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, packet_physics_electric_t *out)
{
    electric_reading_t r;
    if (!dim->electric || !electric_read(dim->electric, x, y, z, &r))
        return;
    // Bit 0 says that the cell has an electric reading at all. A solved AC element that is on and
    // not open gives 1 + 2 + 8 + 16 = 27.
    out->flags = (uint8_t)(1u | (r.solved ? 2u : 0u) | (r.open ? 4u : 0u) | (r.kind == ELECTRIC_MODE_AC ? 8u : 0u) |
                           (r.on ? 16u : 0u));
    out->kind = r.element;
    out->terminals = electric_terminal_count(dim->electric, x, y, z);
    out->v_dc = r.v_dc, out->v_ac = r.v_ac, out->i_dc = r.i_dc, out->i_ac = r.i_ac;
    out->out_v_dc = r.out_v_dc, out->out_v_ac = r.out_v_ac, out->out_i_dc = r.out_i_dc, out->out_i_ac = r.out_i_ac;
    out->power = r.power, out->heat = r.heat, out->resistance = r.resistance, out->emf = r.emf;
    out->value = r.value, out->charge = r.charge, out->winding_temperature = r.winding_temperature;
    electric_logic_info_t logic;
    if (electric_logic_get(dim->electric, x, y, z, &logic)) {
        out->logic_inputs = logic.input_pins;
        out->logic_outputs = logic.output_pins;
        // A decoder's table packs its range into one value, the first in the low 16 bits and the
        // last in the next 16: 0x00050002 gives 2 and 5.
        if (logic.logic_kind == ELECTRIC_LOGIC_DECODER) {
            out->decoder_first = (uint16_t)(logic.table & 0xffff);
            out->decoder_last = (uint16_t)((logic.table >> 16) & 0xffff);
        }
        out->logic_in = r.logic_in, out->logic_out = r.logic_out, out->logic_off = r.logic_off;
    }
    out->circuit_nodes = r.circuit_nodes;
    out->supply = r.circuit_supply, out->demand = r.circuit_demand;
    const int32_t cell[3] = {x, y, z};
    _wires_t wires{out, 0};
    electric_wires_each(dim->electric, cell, _wire_each, &wires);
    out->wire_count = (uint8_t)wires.count;
}

static void _ambient_of(void *user, int32_t x, int32_t y, int32_t z, float *temperature, float *pressure)
{
    physics_ambient(&((ws_dimension_t *)user)->params, x, y, z, temperature, pressure);
}

// Returns whether the cell is a pipe member; pressure gets its contents'.
static bool _pipe(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, packet_physics_pipe_t *out, float *pressure)
{
    pipes_physics_t physics;
    pipes_physics_default(&physics);
    // These settings repeat those of the pipe pass, so that the reading rests on the same values
    // as the tick. A change to one has to be made in the other.
    if (dim->params.gravity > 0.0f)
        physics.gravity = dim->params.gravity;
    physics.wall_leak = dim->params.wall_leak;
    physics.blast_kinetic = dim->params.blast_kinetic;
    physics.user = dim;
    physics.ambient = _ambient_of;
    pipes_reading_t r;
    if (!dim->pipes || !pipes_read(dim->pipes, &physics, x, y, z, &r))
        return false;
    // Bit 0 marks a pipe. One in a network with an open valve and no drive gives 1 + 2 + 4 + 8 =
    // 15.
    out->flags = (uint8_t)(1u | (r.in_network ? 2u : 0u) | (r.valve ? 4u : 0u) | (r.valve_open ? 8u : 0u) |
                           (r.drive ? 16u : 0u));
    out->members = r.members;
    out->volume = r.volume;
    out->liquid = r.contents.liquid;
    out->liquid_layers = r.contents.layers;
    // Clamped to the packet's rows, which keeps the loop below inside out->gases.
    out->gas_count = r.contents.gas_count > PACKET_GASES_MAX ? PACKET_GASES_MAX : r.contents.gas_count;
    for (uint32_t i = 0; i < out->gas_count; i++)
        out->gases[i].gas = r.contents.gases[i].gas, out->gases[i].amount = r.contents.gases[i].amount;
    out->temperature = r.contents.temperature, out->pressure = r.pressure, out->surface = r.surface;
    out->wall_limit = r.wall_limit, out->end_flow = r.flow_here, out->open_ends = r.ends;
    out->drive_pressure = r.drive_pressure, out->drive_difference = r.drive_difference,
    out->drive_flow = r.drive_flow;
    *pressure = r.pressure;
    return true;
}

void ws_physics_query_fill_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z,
                                  packet_block_physics_response_t *out)
{
    memset(out, 0, sizeof *out);
    // Set before the checks, so that an answer without a reading still names the cell it is for;
    // valid then stays 0.
    out->x = x, out->y = y, out->z = z;
    if (!dim || !ws_machine_chunk_at(dim, x, y, z))
        return;
    _tooltip(dim, x, y, z, out->tooltip, sizeof out->tooltip);
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    // Where the dimension has a medium, block id 0 ends the fill with valid at 0, though a tooltip
    // may already be in place. Where the medium is 0, an empty cell is read like any other.
    if (block_word_id(word) == 0 && dim->medium != 0)
        return;
    out->valid = 1;
    out->phase = block_word_phase(word);

    physics_params_t params;
    // The readings below use the parameters of this x and z, except for the pipe reading, which
    // takes its own from dim->params.
    ws_dim_params_at(dim, x, z, &params);
    out->temperature = physics_cell_temperature(dim->store, &params, x, y, z);
    chunk_dynamics_t dynamics;
    out->awake = chunk_store_dynamics_get(dim->store, x, y, z, &dynamics) && dynamics.tiers != 0;
    status_list_t statuses;
    chunk_store_status_list_get(dim->store, x, y, z, &statuses);
    // Empty entries and statuses without a definition are skipped, so the ones sent lie next to
    // each other with no gaps.
    for (uint8_t i = 0; i < statuses.count && out->status_count < PACKET_STATUSES_MAX; i++)
        if (statuses.entries[i].status && status_def_by_id(statuses.entries[i].status))
            out->statuses[out->status_count++] = statuses.entries[i];
    const chunk_t *chunk = ws_machine_chunk_at(dim, x, y, z);
    out->chunk_active = chunk_dynamics_tier_count(chunk, 15) > 0;
    out->pressure = physics_cell_pressure(dim->store, &params, x, y, z);
    out->mass = physics_cell_mass(dim->store, x, y, z);
    out->heat_capacity = physics_cell_heat_capacity(dim->store, &params, x, y, z);
    physics_cell_latent(dim->store, &params, x, y, z, &out->latent_banked, &out->latent_needed);
    int32_t reach = 0;
    out->support = (uint8_t)physics_cell_support(dim->store, &params, x, y, z, &reach);
    // Squeezed into one byte: a reach of 300 is sent as 255 and one of -1 as 0.
    out->support_reach = (uint8_t)(reach < 0 ? 0 : reach > 255 ? 255 : reach);

    _kinetic(dim, x, y, z, &out->kinetic);
    _electric(dim, x, y, z, &out->electric);
    float pipe_pressure = 0.0f;
    if (_pipe(dim, x, y, z, &out->pipe, &pipe_pressure)) {
        const block_def_t *def = blocks_def_by_id(block_word_id(word));
        // A pipe wall is rated at a quarter of its block's strength, so a strength of 8 gives 2. A
        // block without properties gets 0, which leaves the wall section out.
        const float rating = def && def->has_properties ? 0.25f * def->props.strength : 0.0f;
        float ambient_t = 0.0f, ambient_p = 0.0f;
        physics_ambient(&params, x, y, z, &ambient_t, &ambient_p);
        // Only pressure from inside counts, and the test on the rating also prevents a division by
        // zero. With 5 inside, 2 outside and a rating of 2, the difference is 3 and the load 1.5.
        if (rating > 0.0f && pipe_pressure > ambient_p) {
            out->wall.present = 1;
            out->wall.rating = rating;
            out->wall.difference = pipe_pressure - ambient_p;
            out->wall.load = out->wall.difference / rating;
        }
    } else {
        phys_wall_load_t load;
        // For other cells the load is taken as calculated, and a wall without a positive pressure
        // difference is not reported.
        if (physics_wall_load(dim->store, &params, x, y, z, &load) && load.pressure_difference > 0.0f) {
            out->wall.present = 1;
            out->wall.load = load.load;
            out->wall.difference = load.pressure_difference;
            out->wall.rating = load.rating_sum;
        }
    }
}

bool ws_physics_query_reply(const uint8_t uuid[16], int32_t x, int32_t y, int32_t z,
                            const packet_block_physics_response_t *readout)
{
    packet_block_physics_response_t empty;
    // Without a readout the asker still gets an answer: a packet of zeros with the cell's
    // coordinates, whose valid field is 0.
    if (!readout) {
        memset(&empty, 0, sizeof empty);
        empty.x = x, empty.y = y, empty.z = z;
        readout = &empty;
    }
    // The encoding of a full readout runs past 640 bytes.
    uint8_t bytes[PACKET_BLOCK_PHYSICS_RESPONSE_MAX];
    net_buffer_t b = net_buffer_writer(bytes, sizeof bytes);
    // On a failed encoding nothing is sent; otherwise the result is that of the send.
    if (!packet_block_physics_response_write(&b, readout))
        return false;
    // The writer's position is the encoded length, so the unused end of the buffer is not sent.
    return ws_net_ops()->send_reliable(g_service.network, uuid, PACKET_BLOCK_PHYSICS_RESPONSE, bytes,
                                       (uint32_t)b.position);
}
