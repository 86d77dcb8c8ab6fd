// The electric pass of a dimension: validation and broken states, heating,
// the step and up to three solve rounds coupled to the rotation networks,
// failures and signals, changed wires, and the current status; also the
// WIRE_CHUNK packets that keep the clients' copy of the wires. Simulation
// thread, world edit lock held.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "content/block_electric.h"
#include "content/blocks_parse.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/sounds.h"
#include "content/statuses.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "physics/machines/electric.h"
#include "physics/machines/electric_heat.h"
#include "physics/machines/kinetics.h"
#include "physics/phys_temp.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"

// Drives the electric simulation of one dimension and carries its results back into the world.
// ws_electric_tick hands the solver a table of callbacks, through which it reads rotation speed
// and cell temperature and gives back torque curves, heat and burnt wires; queued failures and
// signals are then drained into statuses, drops and events. The wire half builds one packet per
// chunk, for the whole dimension when wires change or for a single player. Outside the tick,
// ws_electric_cell_sync and ws_electric_item_state move charge between cell status, simulation and
// item. The simulation sits in dim->electric, which may be null.
#define _WS_WIRE_PACKET_BYTES 110624u

// A fuse or part that burns out breaks like a mined cell; its drops stay
// with the cell's ground items.
static void _ws_electric_break(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_edit_grant_t grants[WS_GRANTS_MAX];
    uint8_t count = 0;
    if (!ws_machine_chunk_at(dim, x, y, z) || !ws_cell_break_locked(dim->index, x, y, z, grants, &count))
        return;
    // Each grant's state is owned here once the break succeeds, so it is freed after its item is
    // placed. The second bound keeps the loop inside grants whatever count comes back.
    for (uint8_t i = 0; i < count && i < WS_GRANTS_MAX; i++) {
        ws_item_place_at_locked(dim, x, y, z, items_id_get(grants[i].item), grants[i].count, &grants[i].state);
        item_state_free(&grants[i].state);
    }
}

// ---- events ----

static uint32_t _ws_event_type(uint32_t *cached, const char *name)
{
    // An id of 0 counts as not registered yet, so a registration that returned 0 is tried again at
    // the next event.
    if (*cached == 0)
        *cached = events_type_register(name);
    return *cached;
}

static uint32_t _ws_failed_event;
static uint32_t _ws_burnt_event;

// Falls back to an empty string so that the %s in the event payload does not get a null pointer.
static const char *_ws_item_name(uint16_t item)
{
    const item_def_t *def = item ? items_def_by_id(item) : nullptr;
    return def && def->id ? def->id : "";
}

// ---- world operations ----

static float _io_omega(void *user, int32_t x, int32_t y, int32_t z)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    kinetics_reading_t reading;
    // A missing network, a failed read or a state other than 2 counts as standing still for the
    // solver.
    if (!dim->kinetics || !kinetics_read(dim->kinetics, x, y, z, &reading) || reading.state != 2)
        return 0.0f;
    return reading.speed;
}

// The return half of the coupling: the solver leaves the machine's torque and slope here, and
// ws_kinetics_resolve then works out the speeds that _io_omega reads in the next round.
static void _io_machine_curve(void *user, int32_t x, int32_t y, int32_t z, float torque, float slope)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (dim->kinetics)
        kinetics_machine_set(dim->kinetics, x, y, z, torque, slope);
}

// On false, kelvin is left unwritten and must not be used.
static bool _io_cell_temperature(void *user, int32_t x, int32_t y, int32_t z, float *kelvin)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!ws_machine_chunk_at(dim, x, y, z))
        return false;
    *kelvin = physics_cell_temperature(dim->store, &dim->params, x, y, z);
    return true;
}

static void _io_heat_add(void *user, int32_t x, int32_t y, int32_t z, float joules)
{
    ws_machine_heat_add((ws_dimension_t *)user, x, y, z, joules, 0.0f);
}

static void _io_wire_failed(void *user, const electric_wire_t *wire, float mx, float my, float mz)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (wire->item && items_def_by_id(wire->item)) {
        item_state_t state{};
        state.temperature = wire->temperature > 0.0f ? wire->temperature : 0.0f;
        // floor is needed because a plain cast rounds toward zero: mx = -0.5 lies in cell -1,
        // while the cast alone would give 0.
        ws_item_place_at_locked(dim, (int32_t)std::floor(mx), (int32_t)std::floor(my), (int32_t)std::floor(mz),
                                wire->item, wire->strands, &state);
    }
    char payload[320];
    // The steady and alternating parts add as squares, so 3 and 4 are reported as 5.0.
    const double current = std::sqrt((double)wire->i_dc * wire->i_dc + (double)wire->i_ac * wire->i_ac);
    int n = snprintf(payload, sizeof payload,
                     "{\"dim\":%u,\"a\":[%d,%d,%d],\"b\":[%d,%d,%d],\"item\":\"%s\",\"strands\":%u,\"current\":%.1f}",
                     (unsigned)dim->index, wire->ax, wire->ay, wire->az, wire->bx, wire->by, wire->bz,
                     _ws_item_name(wire->item), (unsigned)wire->strands, current);
    // A payload that was cut off would be invalid JSON, so it is not dispatched. The length passed
    // on includes the terminating zero.
    if (n > 0 && (size_t)n < sizeof payload)
        events_dispatch(_ws_event_type(&_ws_burnt_event, "base:wire_burnt"), payload, (uint64_t)n + 1);
}

static electric_world_ops_t _ws_electric_ops(ws_dimension_t *dim)
{
    float efficiency = dim->params.energy_efficiency;
    // Pulled to the nearer end of 0 to 1, so 1.5 becomes 1.
    efficiency = efficiency < 0.0f ? 0.0f : efficiency > 1.0f ? 1.0f : efficiency;
    return electric_world_ops_t{dim,           efficiency,           _io_omega,       _io_machine_curve,
                                _io_cell_temperature, _io_heat_add, _io_wire_failed};
}

// ---- pass helpers ----

struct _ws_drop_at_t {
    ws_dimension_t *dim;
    int32_t x, y, z;
};

// The wire falls at the fixed cell in at, not where it hung: the edited cell for
// ws_electric_cell_sync, the chunk's lowest corner during validation. A wire whose item has no
// definition leaves nothing.
static void _wire_dropped(void *user, const electric_wire_t *wire)
{
    _ws_drop_at_t *at = (_ws_drop_at_t *)user;
    if (wire->item && items_def_by_id(wire->item))
        ws_item_place_at_locked(at->dim, at->x, at->y, at->z, wire->item, wire->strands, nullptr);
}

// Answers electric_broken_sync from the cell's status. False means that the state cannot be told,
// which is different from a cell that is whole.
static bool _broken_at(void *user, int32_t x, int32_t y, int32_t z, bool *broken)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    const uint16_t id = status_id_get("base:broken");
    if (!ws_machine_chunk_at(dim, x, y, z) || id == 0)
        return false;
    *broken = chunk_store_status_get(dim->store, x, y, z, id, nullptr);
    return true;
}

static void _failures(ws_dimension_t *dim)
{
    electric_failure_t batch[16];
    uint32_t n;
    // A full batch may have more behind it, so the loop goes on until one comes back short: 20
    // waiting failures take two rounds, 16 and 4.
    while ((n = electric_failures_take(dim->electric, batch, 16)) > 0) {
        for (uint32_t i = 0; i < n; i++) {
            const electric_failure_t *f = &batch[i];
            const bool pop = f->on_exceed == 1;
            // on_exceed picks the outcome: 1 breaks the cell and leaves its drops, 0 keeps it with
            // the broken status, other values change nothing in the world. The event goes out in
            // all of these cases.
            if (pop) {
                _ws_electric_break(dim, f->x, f->y, f->z);
                const double at[3] = {f->x + 0.5, f->y + 0.5, f->z + 0.5};
                world_service_sound_emit(dim->index, at, "base:sounds/burst_small", 0.4f, 2.0f, 24.0f, nullptr);
            } else if (f->on_exceed == 0) {
                ws_machine_status_set(dim, f->x, f->y, f->z, status_id_get("base:broken"), 1.0f);
            }
            // The block id comes from the failure record, since a popped cell has already been
            // broken by now and can no longer be asked.
            const block_def_t *def = f->block ? blocks_def_by_id(f->block) : nullptr;
            char payload[256];
            int len = snprintf(payload, sizeof payload,
                               "{\"dim\":%u,\"pos\":[%d,%d,%d],\"block\":\"%s\",\"cause\":\"%s\",\"pop\":%s}",
                               (unsigned)dim->index, f->x, f->y, f->z, def && def->id ? def->id : "",
                               electric_fail_name(f->kind), pop ? "true" : "false");
            if (len > 0 && (size_t)len < sizeof payload)
                events_dispatch(_ws_event_type(&_ws_failed_event, "base:electric_failed"), payload,
                                (uint64_t)len + 1);
        }
        if (n < 16)
            break;
    }
}

static void _signals(ws_dimension_t *dim)
{
    electric_signal_t batch[64];
    uint32_t n;
    while ((n = electric_signals_take(dim->electric, batch, 64)) > 0) {
        const uint16_t id = status_id_get("base:signal");
        // Without a registered signal status the batches are still taken, so the queue does not
        // pile up.
        for (uint32_t i = 0; id != 0 && i < n; i++) {
            const electric_signal_t *s = &batch[i];
            if (!ws_machine_chunk_at(dim, s->x, s->y, s->z))
                continue;
            // Zero removes the status instead of storing 0, so a cell with the status has at least
            // one bit set.
            if (s->bits != 0)
                ws_machine_status_set(dim, s->x, s->y, s->z, id, (float)s->bits);
            else
                ws_machine_status_clear(dim, s->x, s->y, s->z, id);
        }
        if (n < 64)
            break;
    }
}

// Only blocks with a sound loop for base:current carry this status; for others the function
// returns before it touches the cell.
static void _current_sync(void *user, int32_t x, int32_t y, int32_t z, uint16_t block,
                          const electric_reading_t *reading)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    const uint16_t id = status_current_id();
    const block_def_t *def = blocks_def_by_id(block);
    if (id == 0 || !def || !sound_loops_read(&def->loops, intern_get("base:current")) ||
        !ws_machine_chunk_at(dim, x, y, z))
        return;
    status_entry_t old{};
    const bool has = chunk_store_status_get(dim->store, x, y, z, id, &old);
    if (reading->broken) {
        if (has)
            ws_machine_status_clear(dim, x, y, z, id);
        return;
    }
    // The whole current: a cell's steady current counts as much as a generator's alternating one.
    const float m =
        std::fmax(std::hypot(reading->i_dc, reading->i_ac), std::hypot(reading->out_i_dc, reading->out_i_ac));
    // Above the floor of 0.01, a value is written only if it differs from the stored one by more
    // than 5 percent of the new one, which keeps small ripples from causing updates. With 10
    // stored, 10.4 is left alone (0.4 against 0.52) and 10.6 is written (0.6 against 0.53).
    if (m < 0.01f) {
        if (has)
            ws_machine_status_clear(dim, x, y, z, id);
    } else if (!has || std::fabs(old.value - m) > 0.05f * m) {
        ws_machine_status_set(dim, x, y, z, id, m);
    }
}

// The coordinates must be local to the chunk: a negative one would turn into a huge index in the
// unsigned casts.
static uint64_t _ws_block_get(const void *chunk, int32_t lx, int32_t ly, int32_t lz)
{
    return chunk_block_get((const chunk_t *)chunk, (uint32_t)lx, (uint32_t)ly, (uint32_t)lz);
}

// ---- wire packets ----

struct _ws_wire_packet_t {
    net_buffer_t writer;
    ws_dimension_t *dim;
    uint32_t count;
};

// The count rises only after a successful write, so that the header agrees with the records behind
// it. Wires past PACKET_WIRES_MAX or without end points are left out.
static void _ws_wire_record(void *user, const electric_wire_t *wire)
{
    _ws_wire_packet_t *packet = (_ws_wire_packet_t *)user;
    float a[3], b[3];
    if (packet->count >= PACKET_WIRES_MAX || !electric_wire_points(packet->dim->electric, wire, a, b))
        return;
    packet_wire_t record{a[0], a[1], a[2], b[0], b[1], b[2], wire->item, wire->strands};
    if (packet_wire_write(&packet->writer, &record))
        packet->count++;
}

// The chunk's WIRE_CHUNK into bytes (freed by the caller); 0 on failure.
static uint32_t _ws_wire_chunk_build(ws_dimension_t *dim, int32_t cx, int32_t cy, int32_t cz, uint8_t **out)
{
    *out = (uint8_t *)mem_alloc(_WS_WIRE_PACKET_BYTES);
    if (!*out)
        return 0;
    _ws_wire_packet_t packet{net_buffer_writer(*out, _WS_WIRE_PACKET_BYTES), dim, 0};
    // The count is not known until the wires have been walked, so a header with 0 reserves the
    // space and is written again below over the same bytes. This needs a header whose encoded size
    // does not depend on the count.
    packet_wire_chunk_header_t header{dim->index, cx, cy, cz, 0};
    packet_wire_chunk_header_write(&packet.writer, &header);
    electric_wires_of_chunk(dim->electric, cx, cy, cz, _ws_wire_record, &packet);
    // The buffer stays in *out here, so callers must free it even when the length is 0.
    if (!net_buffer_ok(&packet.writer))
        return 0;
    const uint64_t length = packet.writer.position;
    header.count = (uint16_t)packet.count;
    net_buffer_t rewrite = net_buffer_writer(*out, length);
    packet_wire_chunk_header_write(&rewrite, &header);
    return (uint32_t)length;
}

// A chunk without wires still gives a packet, a header with count 0, so the loss of its last wire
// can reach the clients too.
void ws_wire_chunk_broadcast(ws_dimension_t *dim, int32_t cx, int32_t cy, int32_t cz)
{
    uint8_t *bytes = nullptr;
    const uint32_t length = _ws_wire_chunk_build(dim, cx, cy, cz, &bytes);
    if (length > 0)
        ws_machine_broadcast_dim(dim, PACKET_WIRE_CHUNK, bytes, length);
    mem_free(bytes);
}

// Sends one player every chunk that has wires, while ws_electric_wires_sync takes only the changed
// ones. g_service.network must be set; world_service_wires_send tests it first.
void ws_wire_chunks_send(ws_dimension_t *dim, const uint8_t uuid[16])
{
    int32_t *chunks = nullptr;
    const uint32_t n = dim->electric ? electric_wire_chunks_all(dim->electric, &chunks) : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t *bytes = nullptr;
        // Chunk coordinates lie in one flat array of triples: chunk 2 is at entries 6, 7 and 8.
        const uint32_t length = _ws_wire_chunk_build(dim, chunks[3 * i], chunks[3 * i + 1], chunks[3 * i + 2], &bytes);
        if (length > 0)
            ws_net_ops()->send_reliable(g_service.network, uuid, PACKET_WIRE_CHUNK, bytes, length);
        mem_free(bytes);
    }
    mem_free(chunks);
}

// For callers that do not hold the edit lock: it is taken here, around both the lookup and the
// sending.
void world_service_wires_send(const uint8_t uuid[16], uint16_t dimension)
{
    if (!uuid || !g_ws_active.load())
        return;
    ws_edit_lock();
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (dim && g_service.network)
        ws_wire_chunks_send(dim, uuid);
    ws_edit_unlock();
}

void ws_electric_wires_sync(ws_dimension_t *dim)
{
    int32_t *chunks = nullptr;
    const uint32_t n = dim->electric ? electric_wire_chunks_take(dim->electric, &chunks) : 0;
    for (uint32_t i = 0; i < n; i++)
        ws_wire_chunk_broadcast(dim, chunks[3 * i], chunks[3 * i + 1], chunks[3 * i + 2]);
    mem_free(chunks);
}

// ---- the pass ----

void ws_electric_tick(ws_dimension_t *dim, float dt, uint64_t now)
{
    if (!dim->electric)
        return;
    const electric_world_ops_t ops = _ws_electric_ops(dim);
    if (now - dim->electric_validate_ms > 999) {
        // The gap is the time step for heating, so it is taken before the stamp is overwritten;
        // 1050 ms heat as 1.05 s. On the first pass the stamp is 0 and the gap is no real
        // interval, so nothing is heated. A gap above 4999 ms is skipped too, instead of being
        // applied as one long step.
        const uint64_t gap = now - dim->electric_validate_ms;
        const bool first = dim->electric_validate_ms == 0;
        dim->electric_validate_ms = now;
        int32_t *positions = nullptr;
        const uint32_t n = electric_chunk_positions(dim->electric, &positions);
        for (uint32_t i = 0; i < n; i++) {
            const int32_t cx = positions[3 * i], cy = positions[3 * i + 1], cz = positions[3 * i + 2];
            chunk_t *chunk = chunk_store_get(dim->store, cx, cy, cz);
            // A chunk that is not loaded has no blocks to compare with, so its members are left as
            // they are.
            if (!chunk)
                continue;
            member_chunk_cells_t cells{cx, cy, cz, chunk, _ws_block_get};
            _ws_drop_at_t at{dim, cx * 64, cy * 64, cz * 64};
            electric_chunk_validate(dim->electric, &cells, _wire_dropped, &at);
        }
        mem_free(positions);
        electric_broken_sync(dim->electric, _broken_at, dim);
        if (!first && gap <= 4999)
            electric_heat(dim->electric, &ops, (float)gap / 1000.0f);
    }
    electric_step(dim->electric, dt);
    // Each round solves with the speeds at hand, then lets the rotation networks answer the new
    // torque curves. A false from electric_solve ends the exchange early, and the cap of three
    // bounds the cost if the two sides do not settle.
    for (int round = 0; round < 3; round++) {
        if (!electric_solve(dim->electric, &ops))
            break;
        ws_kinetics_resolve(dim);
    }
    // Failures and signals are drained once, after the last round. Wires follow, so that changes
    // made earlier in the pass are sent in the same tick.
    _failures(dim);
    _signals(dim);
    ws_electric_wires_sync(dim);
    if (now - dim->current_status_ms >= 250 && status_current_id() != 0) {
        dim->current_status_ms = now;
        electric_element_each(dim->electric, _current_sync, dim);
    }
}

void ws_electric_cell_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    if (!dim->electric)
        return;
    _ws_drop_at_t at{dim, x, y, z};
    // The simulation must know the block now in the cell before the statuses below are handed to
    // it, so this update comes first.
    electric_cell_update(dim->electric, x, y, z, chunk_store_block_get(dim->store, x, y, z), _wire_dropped, &at);
    const uint16_t current = status_current_id();
    // Without a terminal the cell has no current left to show, so an old status is removed.
    if (current != 0 && chunk_store_status_get(dim->store, x, y, z, current, nullptr) &&
        electric_terminal_count(dim->electric, x, y, z) == 0)
        ws_machine_status_clear(dim, x, y, z, current);
    const uint16_t broken = status_id_get("base:broken");
    // Only sets the flag; a missing status does not clear it here. _broken_at reports both cases
    // during validation.
    if (broken != 0 && chunk_store_status_get(dim->store, x, y, z, broken, nullptr))
        electric_broken_set(dim->electric, x, y, z, true);
    const uint16_t charge = status_id_get("base:charge");
    status_entry_t entry{};
    // The charge is moved, not copied: if the status stayed, the next sync of this cell would set
    // the simulation back to the old value.
    if (charge != 0 && chunk_store_status_get(dim->store, x, y, z, charge, &entry)) {
        electric_charge_set(dim->electric, x, y, z, (double)entry.value);
        status_list_t list;
        if (chunk_store_status_list_get(dim->store, x, y, z, &list) && status_list_remove(&list, charge))
            chunk_store_status_list_set(dim->store, x, y, z, &list);
    }
}

bool ws_electric_item_state(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, item_state_t *state)
{
    const uint16_t charge = status_id_get("base:charge");
    electric_member_t *member = dim && dim->electric ? electric_member_get(dim->electric, x, y, z, nullptr) : nullptr;
    if (charge == 0 || !member || !state)
        return false;
    const block_electric_t *def = electric_def_of(block_word_id(chunk_store_block_get(dim->store, x, y, z)));
    // Only a battery's member state is written as charge. Other electric cells leave the item's
    // statuses alone and still return true.
    if (def && def->element == ELECTRIC_ELEMENT_BATTERY)
        status_list_set(&state->statuses, status_entry_t{charge, 0, (float)member->state});
    return true;
}
