// Simulation access for scripts and the machine glue: cell readings, layers
// and gases in and out, venting, air, and block-entity touches, each in a
// form for callers that hold the edit lock and a twin that takes it.
#include "server/world/ws_sim.h"

#include <cstring>
#include <vector>

#include "content/block_entities.h"
#include "engine/platform.h"
#include "net/packets_edit.h"
#include "physics/phys_air.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

// Most gas handed to one block_edit_gas_add call, whose amount is passed as 16 bits. As a multiple
// of 16 it keeps each portion a multiple of 16 too: 10000 units go in as 4096, 4096 and 1808.
#define _GAS_PORTION 4096u
// The largest amount the 16-bit vent argument holds; 70000 units are vented as 65535 and 4465.
#define _VENT_PORTION 65535u

// ---- seams ----

// ---- lock and residency ----

ws_dimension_t *ws_sim_dim_at(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && ws_machine_chunk_at(dim, x, y, z) ? dim : nullptr;
}

// The twins' frame: straight through when the thread holds the lock;
// otherwise the lock is taken, the service checked again and the cell's chunk
// loaded (when a cell is given).
struct _twin_t {
    // True only when this frame took the lock itself. The destructor unlocks by it, so a caller
    // that already held the lock keeps it.
    bool taken = false;
    // Whether the caller may go on. It can be false with the lock taken, so it must be tested
    // apart from taken.
    bool ok = false;
    _twin_t(uint16_t dimension, const int32_t *cell)
    {
        // Neither dimension nor chunk is checked on this path; the form called next does that and
        // fails on its own if one is absent.
        if (world_service_edit_held()) {
            ok = true;
            return;
        }
        if (!ws_dim_get(dimension))
            return;
        ws_edit_lock();
        taken = true;
        // Looked up again because the service may have stopped while this thread waited for the
        // lock.
        ws_dimension_t *dim = ws_dim_get(dimension);
        if (!dim)
            return;
        if (cell && !ws_dim_chunk_load(dim, chunk_coord_of(cell[0]), chunk_coord_of(cell[1]), chunk_coord_of(cell[2])))
            return;
        ok = true;
    }
    ~_twin_t()
    {
        // Also covers a constructor that gave up after locking. The twins work out their return
        // value before this runs, so their reads still happen under the lock.
        if (taken)
            ws_edit_unlock();
    }
};

// ---- reading cells ----

static void _block_read_base(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_block_view_t *out)
{
    // Clears the whole view first, so the counts start at 0 and fields that the short readings do
    // not fill read as zero.
    memset(out, 0, sizeof *out);
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    out->dimension = dim->index;
    out->block = block_word_id(word);
    out->shape = block_word_shape(word);
    out->paint = block_word_paint(word);
    out->amount = (uint8_t)((word >> BLOCK_WORD_FILL_SHIFT) & 0xff);
    out->phase = block_word_phase(word);
    chunk_strata_t strata;
    // A cell counts as empty by its dimension's own rule, and with strata the runs read below must
    // be empty as well.
    bool empty = dimension_is_empty(dim->index, out->block, out->phase);
    if (chunk_store_strata_get(dim->store, x, y, z, &strata)) {
        uint16_t bottom = 0;
        for (uint32_t i = 0; i < strata.count && out->run_count < WS_VIEW_RUNS_MAX; i++) {
            const chunk_stratum_t &run = strata.runs[i];
            ws_view_run_t &row = out->runs[out->run_count++];
            // Runs store the height of their top, so the amount is the difference from the run
            // below: tops 4 and 10 give amounts 4 and 6.
            row.block = run.block, row.phase = run.phase, row.amount = (uint16_t)(run.top - bottom);
            bottom = run.top;
            empty = empty && dimension_is_empty(dim->index, run.block, run.phase);
        }
    }
    out->empty = empty ? 1 : 0;
}

static bool _block_read_with(ws_dimension_t *dim, const physics_params_t &params, int32_t x, int32_t y, int32_t z,
                             ws_block_view_t *out);

static bool _block_read_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_block_view_t *out)
{
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    return _block_read_with(dim, params, x, y, z, out);
}

// Adds the physics readings to the base view. The result says whether the cell holds gas, not
// whether the reading worked; the readers below ignore it. The parameters are passed in so that a
// box can reuse them for a whole column.
static bool _block_read_with(ws_dimension_t *dim, const physics_params_t &params, int32_t x, int32_t y, int32_t z,
                             ws_block_view_t *out)
{
    _block_read_base(dim, x, y, z, out);
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    out->orientation = block_word_orientation(word);
    out->integrity = block_word_integrity(word);
    out->snap = block_word_snap(word) ? 1 : 0;
    chunk_dynamics_t dynamics;
    // Awake means that the store has a dynamics record for the cell.
    out->awake = chunk_store_dynamics_get(dim->store, x, y, z, &dynamics) ? 1 : 0;
    chunk_store_status_list_get(dim->store, x, y, z, &out->statuses);
    out->temperature = physics_cell_temperature(dim->store, &params, x, y, z);
    float plain_t = 0.0f, plain_p = 0.0f;
    physics_ambient(&params, x, y, z, &plain_t, &plain_p);
    float ambient = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &params, x, y, z, &ambient, &pressure);
    out->ambient = ambient;
    // What the surroundings add to the plain ambient temperature of the place: a plain 290 with an
    // ambient of 305 gives a field of 15.
    out->field = ambient - plain_t;
    out->pressure = physics_cell_pressure(dim->store, &params, x, y, z);
    out->mass = physics_cell_mass(dim->store, x, y, z);
    out->heat_capacity = physics_cell_heat_capacity(dim->store, &params, x, y, z);
    physics_cell_latent(dim->store, &params, x, y, z, &out->latent_banked, &out->latent_needed);
    out->vacuum = block_edit_cell_vacuum(dim->store, x, y, z, dim->medium) ? 1 : 0;
    cell_gas_t gas;
    // gas_count is still 0 from the base reading, so a cell without gas leaves an empty list.
    if (!chunk_store_gas_get(dim->store, x, y, z, &gas) || gas.count == 0)
        return false;
    for (uint32_t i = 0; i < gas.count && out->gas_count < WS_VIEW_GASES_MAX; i++) {
        out->gases[out->gas_count].gas = gas.species[i].block;
        out->gases[out->gas_count].units = gas.species[i].amount;
        out->gas_count++;
    }
    return true;
}

// Fails on a null view or an absent chunk and leaves the view untouched then.
bool world_service_sim_block_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_block_view_t *out)
{
    ws_dimension_t *dim = out ? ws_sim_dim_at(dimension, x, y, z) : nullptr;
    if (!dim)
        return false;
    _block_read_locked(dim, x, y, z, out);
    return true;
}

bool world_service_block_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_block_view_t *out)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok && world_service_sim_block_read(dimension, x, y, z, out);
}

// Reads a box with both corners included, x fastest, then z, then y. Both arrays need one slot per
// cell: from (0,0,0) to (3,1,2) there are 24, and cell (1,1,2) is at 12 + 8 + 1 = 21. Returns how
// many cells were read.
uint32_t world_service_block_read_box(uint16_t dimension, const int32_t lo[3], const int32_t hi[3],
                                      ws_block_view_t *out, uint8_t *read)
{
    if (!lo || !hi || !out || !read || lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2])
        return 0;
    // Subtracted in 64 bits, since the span between two 32-bit corners can exceed an int32.
    const uint64_t nx = (uint64_t)((int64_t)hi[0] - lo[0] + 1), nz = (uint64_t)((int64_t)hi[2] - lo[2] + 1);
    const uint64_t ny = (uint64_t)((int64_t)hi[1] - lo[1] + 1);
    // Cleared before the service is checked, so a caller that gets 0 from there on sees no cell
    // marked as read.
    memset(read, 0, nx * ny * nz);
    // No cell is given, so the frame loads nothing; the walk below sees to the chunks one by one.
    _twin_t twin(dimension, nullptr);
    ws_dimension_t *dim = twin.ok ? ws_dim_get(dimension) : nullptr;
    if (!dim)
        return 0;
    // The columns' parameters, x fastest, as the box walks them.
    std::vector<physics_params_t> params(nx * nz);
    // Parameters depend on x and z alone, so they are worked out once per column, when its first
    // resident cell is met, and reused at every height.
    std::vector<uint8_t> have(nx * nz, 0);
    uint32_t n = 0;
    bool tried = false, resident = false;
    int32_t cx = 0, cy = 0, cz = 0;
    uint64_t i = 0;
    // 64-bit counters, so a box that ends at INT32_MAX still ends the loop instead of wrapping.
    for (int64_t y = lo[1]; y <= hi[1]; y++)
        for (int64_t z = lo[2]; z <= hi[2]; z++)
            for (int64_t x = lo[0]; x <= hi[0]; x++, i++) {
                const int32_t kx = chunk_coord_of((int32_t)x), ky = chunk_coord_of((int32_t)y),
                              kz = chunk_coord_of((int32_t)z);
                // The chunk is looked up only when the walk enters another one. The tried flag is
                // needed because the starting key 0,0,0 is itself a real chunk.
                if (!tried || kx != cx || ky != cy || kz != cz) {
                    // A lone read loads the chunk when the caller does not hold the lock.
                    resident = twin.taken ? ws_dim_chunk_load(dim, kx, ky, kz) != nullptr
                                          : ws_machine_chunk_at(dim, (int32_t)x, (int32_t)y, (int32_t)z) != nullptr;
                    tried = true, cx = kx, cy = ky, cz = kz;
                }
                // A skipped cell keeps read at 0 and its view untouched, while i still advances,
                // so later cells keep their places.
                if (!resident)
                    continue;
                const uint64_t column = (uint64_t)(z - lo[2]) * nx + (uint64_t)(x - lo[0]);
                if (!have[column]) {
                    ws_dim_params_at(dim, (int32_t)x, (int32_t)z, &params[column]);
                    have[column] = 1;
                }
                _block_read_with(dim, params[column], (int32_t)x, (int32_t)y, (int32_t)z, &out[i]);
                read[i] = 1;
                n++;
            }
    return n;
}

// Reads downwards from y with the short reading, without temperatures or gases. Stops at the first
// cell whose chunk is absent, so the result is the length of an unbroken run from the top and may
// be less than count.
uint32_t world_service_column_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint32_t count,
                                   ws_block_view_t *out)
{
    if (!out || !ws_dim_get(dimension))
        return 0;
    ws_edit_lock();
    uint32_t n = 0;
    for (; n < count; n++) {
        ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y - (int32_t)n, z);
        if (!dim)
            break;
        _block_read_base(dim, x, y - (int32_t)n, z, &out[n]);
    }
    ws_edit_unlock();
    return n;
}

// Finds the highest cell that is not empty, from y_from down to y_to, both included, and loads
// chunks on the way. False when all are empty or a load fails; out_y is then left alone.
bool world_service_column_top(uint16_t dimension, int32_t x, int32_t z, int32_t y_from, int32_t y_to, int32_t *out_y)
{
    if (!out_y || y_from < y_to || !ws_dim_get(dimension))
        return false;
    ws_edit_lock();
    bool found = false;
    ws_dimension_t *dim = ws_dim_get(dimension);
    // A 64-bit y can pass below INT32_MIN, so the loop ends even when y_to is the lowest int32.
    for (int64_t y = y_from; dim && y >= y_to && !found; y--) {
        if (!ws_dim_chunk_load(dim, chunk_coord_of(x), chunk_coord_of((int32_t)y), chunk_coord_of(z)))
            break;
        ws_block_view_t view;
        _block_read_base(dim, x, (int32_t)y, z, &view);
        if (!view.empty) {
            *out_y = (int32_t)y;
            found = true;
        }
    }
    ws_edit_unlock();
    return found;
}

// ---- layers ----

static bool _slot_empty(uint16_t dimension, uint16_t block, uint8_t phase)
{
    return dimension_is_empty(dimension, block, phase);
}

// Goes through the same apply function as a layer action packet, with no player behind it. Here
// kind 0 adds and kind 1 takes. Nothing is returned, so both callers read the slots again to learn
// the outcome.
static void _layer_action(ws_dimension_t *dim, uint8_t kind, int32_t x, int32_t y, int32_t z, uint8_t slot,
                          uint16_t block, float temperature)
{
    packet_layer_action_t action{};
    action.kind = kind;
    action.x = x, action.y = y, action.z = z;
    action.slot = slot;
    action.block = block;
    action.temperature = temperature;
    ws_layer_apply(dim->index, &action, nullptr, nullptr, nullptr, nullptr);
}

// Puts one layer into the lowest empty slot of a cell that is already layered. False for block 0,
// an absent chunk, a cell without layers or a full one.
bool world_service_sim_layer_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block,
                                 float temperature)
{
    ws_dimension_t *dim = block ? ws_sim_dim_at(dimension, x, y, z) : nullptr;
    if (!dim || !block_edit_is_layered(dim->store, x, y, z))
        return false;
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(dim->store, x, y, z, ids, phases);
    int slot = -1;
    for (int i = 0; i < 16 && slot < 0; i++)
        if (_slot_empty(dim->index, ids[i], phases[i]))
            slot = i;
    if (slot < 0)
        return false;
    // Slots count from 1 in the action and from 0 in the arrays: with slots 0 to 4 filled, index 5
    // is found and 6 is sent.
    _layer_action(dim, 0, x, y, z, (uint8_t)(slot + 1), block, temperature);
    block_edit_cell_slots(dim->store, x, y, z, ids, phases);
    // Success is judged by the cell itself: the chosen slot must no longer be empty.
    return !_slot_empty(dim->index, ids[slot], phases[slot]);
}

bool world_service_layer_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block, float temperature)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok && world_service_sim_layer_add(dimension, x, y, z, block, temperature);
}

// Takes one layer of the given block, searching from slot 15 down so that the highest match goes
// first. False when the cell has none.
bool world_service_sim_layer_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block)
{
    ws_dimension_t *dim = block ? ws_sim_dim_at(dimension, x, y, z) : nullptr;
    if (!dim || !block_edit_is_layered(dim->store, x, y, z))
        return false;
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(dim->store, x, y, z, ids, phases);
    int slot = -1;
    for (int i = 15; i >= 0 && slot < 0; i--)
        if (ids[i] == block)
            slot = i;
    if (slot < 0)
        return false;
    _layer_action(dim, 1, x, y, z, (uint8_t)(slot + 1), 0, 0.0f);
    block_edit_cell_slots(dim->store, x, y, z, ids, phases);
    // The layer counts as taken when its slot no longer shows the block.
    return ids[slot] != block;
}

bool world_service_layer_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t block)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok && world_service_sim_layer_take(dimension, x, y, z, block);
}

// ---- gases ----

bool ws_gas_add_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                       float temperature)
{
    // Gas moves in steps of 16 units, rounded down: 40 becomes 32, and 15 becomes 0, which is
    // refused below.
    units -= units % 16u;
    if (!dim || gas == 0 || units == 0 || !ws_machine_chunk_at(dim, x, y, z))
        return false;
    // Refuse the whole when any portion would not fit, so no part is lost.
    for (uint32_t left = units; left > 0;) {
        const uint32_t portion = left > _GAS_PORTION ? _GAS_PORTION : left;
        const block_edit_result_t result =
            block_edit_gas_add(dim->store, x, y, z, gas, (uint16_t)portion, dim->medium);
        if (!result.ok) {
            if (left == units)
                return false;
            units -= left;
            break;
        }
        // Handled after each portion, because every call returns its own result and the next one
        // would replace it.
        ws_edit_displaced(dim, &result);
        left -= portion;
    }
    if (temperature > 0.0f)
        ws_settled_seeded(dim, x, y, z, physics_gas_heat_capacity(gas, units), temperature);
    else
        ws_edit_settled(dim, x, y, z, 0.0f, false);
    // The cell's motion and heat tiers are woken so that the physics takes up the new gas.
    chunk_store_dynamics_wake(dim->store, x, y, z, phys_cell_delta(dim->store, x, y, z), 0.0f,
                              CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    return true;
}

bool world_service_sim_gas_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                               float temperature)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    return dim && ws_gas_add_locked(dim, x, y, z, gas, units, temperature);
}

bool world_service_block_gas_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                                 float temperature)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok && world_service_sim_gas_add(dimension, x, y, z, gas, units, temperature);
}

// Takes up to the given units of one gas and returns how many were really removed, which the
// caller must use instead of what it asked for. 0 means that nothing was changed.
uint32_t world_service_sim_gas_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas,
                                    uint32_t units)
{
    ws_dimension_t *dim = gas && units ? ws_sim_dim_at(dimension, x, y, z) : nullptr;
    cell_gas_t record;
    if (!dim || !chunk_store_gas_get(dim->store, x, y, z, &record))
        return 0;
    int found = -1;
    for (uint32_t i = 0; i < record.count && found < 0; i++)
        if (record.species[i].block == gas)
            found = (int)i;
    if (found < 0)
        return 0;
    uint32_t taken = units < record.species[found].amount ? units : record.species[found].amount;
    // Rounded down to a step of 16 after the limit is applied: asking 100 of a cell with 50 gives
    // 50, then 48, and 2 stay behind.
    taken -= taken % 16u;
    if (taken == 0)
        return 0;
    cell_gas_species_t pairs[CHUNK_GAS_SPECIES_MAX];
    uint32_t count = 0;
    // The record is rebuilt without species that reached 0, so the store is not given empty
    // entries.
    for (uint32_t i = 0; i < record.count; i++) {
        cell_gas_species_t pair = record.species[i];
        if ((int)i == found)
            pair.amount = (uint16_t)(pair.amount - taken);
        if (pair.amount > 0)
            pairs[count++] = pair;
    }
    // Nothing has been changed before this call, so a refusal can return 0 with the gas still in
    // place.
    if (!chunk_store_gas_set(dim->store, x, y, z, pairs, count))
        return 0;
    // Only when the last gas is gone: the cell is handed to the physics as vacated before it is
    // settled and woken.
    if (count == 0)
        physics_gas_vacated(dim->store, &dim->params, x, y, z);
    ws_edit_settled(dim, x, y, z, 0.0f, false);
    chunk_store_dynamics_wake(dim->store, x, y, z, phys_cell_delta(dim->store, x, y, z), 0.0f,
                              CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    return taken;
}

uint32_t world_service_gas_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok ? world_service_sim_gas_take(dimension, x, y, z, gas, units) : 0;
}

// Hands gas to the dimension's vent record without touching a cell, so no chunk is needed. The
// dimension's own medium is refused, as are gas 0 and an amount of 0.
bool world_service_sim_gas_vent(uint16_t dimension, uint16_t gas, uint32_t units, const int32_t *position)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || gas == 0 || gas == dim->medium || units == 0)
        return false;
    // Without a position the vent is given x = INT32_MIN and zeros for y and z.
    const int32_t x = position ? position[0] : INT32_MIN, y = position ? position[1] : 0,
                  z = position ? position[2] : 0;
    for (uint32_t left = units; left > 0;) {
        const uint32_t portion = left > _VENT_PORTION ? _VENT_PORTION : left;
        ws_physics_on_vent(&dim->vent, gas, (uint16_t)portion, x, y, z);
        left -= portion;
    }
    return true;
}

bool world_service_gas_vent(uint16_t dimension, uint16_t gas, uint32_t units, const int32_t *position)
{
    _twin_t twin(dimension, nullptr);
    return twin.ok && world_service_sim_gas_vent(dimension, gas, units, position);
}

// ---- air ----

bool world_service_sim_cell_air(uint16_t dimension, int32_t x, int32_t y, int32_t z, float *share,
                                uint8_t *smothered)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    if (!dim)
        return false;
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    // Read into locals first, so either output may be null and the physics still gets valid
    // pointers.
    float s = 0.0f;
    bool killed = false;
    physics_cell_air(dim->store, &params, x, y, z, &s, &killed);
    if (share)
        *share = s;
    if (smothered)
        *smothered = killed ? 1 : 0;
    return true;
}

bool world_service_cell_air(uint16_t dimension, int32_t x, int32_t y, int32_t z, float *share, uint8_t *smothered,
                            float *min_oxygen)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    if (!twin.ok || !world_service_sim_cell_air(dimension, x, y, z, share, smothered))
        return false;
    // The dimension was found by the call above and the lock is still held, so the lookup is used
    // without a test.
    if (min_oxygen)
        *min_oxygen = ws_dim_get(dimension)->params.fire_min_oxygen;
    return true;
}

// Uses the parameters of the cell's own column. An absent chunk gives 0, which a caller cannot
// tell from a breath that yields 0.
uint32_t world_service_sim_cell_breathe(uint16_t dimension, int32_t x, int32_t y, int32_t z, float energy,
                                        uint32_t product_layers, float product_temperature)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    if (!dim)
        return 0;
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    return physics_cell_breathe(dim->store, &params, x, y, z, energy, product_layers, product_temperature);
}

uint32_t world_service_cell_breathe(uint16_t dimension, int32_t x, int32_t y, int32_t z, float energy,
                                    uint32_t product_layers, float product_temperature)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok ? world_service_sim_cell_breathe(dimension, x, y, z, energy, product_layers, product_temperature)
                   : 0;
}

// ---- block entities ----

block_entity_t *world_service_sim_entity_get(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim ? chunk_store_block_entity_get(dim->store, x, y, z) : nullptr;
}

// To be called after an entity's data was changed in place: marks it in the store, wakes it if
// asked and then reports the change. False when the cell has no entity.
bool world_service_sim_entity_touch(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t wake)
{
    ws_dimension_t *dim = ws_sim_dim_at(dimension, x, y, z);
    if (!dim || !chunk_store_block_entity_get(dim->store, x, y, z))
        return false;
    chunk_store_block_entity_touch(dim->store, x, y, z);
    // A wake of 0 leaves the entity's state as it is; it does not put it to sleep.
    if (wake)
        chunk_store_block_entity_awake_set(dim->store, x, y, z, true);
    ws_block_entity_changed(dim, x, y, z);
    return true;
}

bool world_service_entity_touch(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t wake)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    return twin.ok && world_service_sim_entity_touch(dimension, x, y, z, wake);
}

// Copies the multiblock fields out while the lock is held, so the caller keeps no pointer to the
// entity. False, with out untouched, when there is no entity or it belongs to no pattern.
bool world_service_entity_multiblock_get(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                         block_entity_multiblock_t *out)
{
    const int32_t cell[3] = {x, y, z};
    _twin_t twin(dimension, cell);
    ws_dimension_t *dim = twin.ok && out ? ws_sim_dim_at(dimension, x, y, z) : nullptr;
    const block_entity_t *entity = dim ? chunk_store_block_entity_get(dim->store, x, y, z) : nullptr;
    if (!entity || !entity->pattern)
        return false;
    out->pattern = entity->pattern;
    out->rotation = entity->rotation;
    out->master_x = entity->master_x, out->master_y = entity->master_y, out->master_z = entity->master_z;
    return true;
}
