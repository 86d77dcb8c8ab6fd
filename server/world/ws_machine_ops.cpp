// Pipe and electric operations for server scripting: reads and settings of
// single members, memories and logic tables, wires connected and cut. The
// world_service_sim_ forms expect the edit lock held; each world_service_
// twin takes it unless the calling thread holds it and calls the sim form.
// All refuse while the service is not running or for a dimension out of
// range, and none loads a chunk.
#include <cmath>
#include <cstring>

#include "content/items.h"
#include "content/statuses.h"
#include "physics/machines/electric.h"
#include "physics/machines/pipes.h"
#include "physics/phys_temp.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_items.h"

namespace {

// Holds the edit lock for the scope unless the thread held it already.
struct _ws_ops_lock_scope_t {
    bool taken;
    // The question is asked before locking, since afterwards the answer would be yes in either
    // case. A nested scope on the same thread therefore records false and leaves the lock alone.
    _ws_ops_lock_scope_t() : taken(!world_service_edit_held())
    {
        if (taken)
            ws_edit_lock();
    }
    ~_ws_ops_lock_scope_t()
    {
        // Only the scope that took the lock releases it, so a caller that already held it still
        // holds it after the call returns.
        if (taken)
            ws_edit_unlock();
    }
};

} // namespace

static void _ws_pipes_physics_of(ws_dimension_t *dim, pipes_physics_t *out)
{
    // Defaults go in first because only three fields are overwritten below; the rest must not stay
    // uninitialised.
    pipes_physics_default(out);
    // A gravity of zero or less keeps the default value, while the wall leak and blast settings
    // are copied even when they are zero.
    if (dim->params.gravity > 0.0f)
        out->gravity = dim->params.gravity;
    out->wall_leak = dim->params.wall_leak;
    out->blast_kinetic = dim->params.blast_kinetic;
}

// ---- pipes ----

bool world_service_sim_pipe_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, pipes_reading_t *out)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // The output pointer is checked along with the store, so a refused call leaves *out unwritten
    // here. A dimension without a pipe store gives false just like an invalid one.
    if (!out || !dim || !dim->pipes)
        return false;
    pipes_physics_t physics;
    // Built anew for each reading, so a change to the dimension's parameters shows in the next
    // read.
    _ws_pipes_physics_of(dim, &physics);
    return pipes_read(dim->pipes, &physics, x, y, z, out);
}

bool world_service_sim_pipe_drive_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float pressure)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->pipes && pipes_drive_set(dim->pipes, x, y, z, pressure);
}

bool world_service_sim_pipe_valve_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t open)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->pipes && pipes_valve_set(dim->pipes, x, y, z, open);
}

bool world_service_pipe_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, pipes_reading_t *out)
{
    // The lock object must be a named local: it lives until the function ends, so the lock is
    // still held while the return expression runs and the reading is copied out. An unnamed
    // temporary would unlock before the call.
    _ws_ops_lock_scope_t lock;
    return world_service_sim_pipe_read(dimension, x, y, z, out);
}

bool world_service_pipe_drive_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float pressure)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_pipe_drive_set(dimension, x, y, z, pressure);
}

bool world_service_pipe_valve_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t open)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_pipe_valve_set(dimension, x, y, z, open);
}

// ---- electric members (lock held) ----

// The dimension's electric store, or NULL.
static electric_store_t *_ws_electric(uint16_t dimension)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // One nullptr stands for both an invalid dimension and one without an electric store, so
    // callers need a single test. The pointer is used under the edit lock; fetch it after taking
    // the lock, not before.
    return dim ? dim->electric : nullptr;
}

bool world_service_sim_electric_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, electric_reading_t *out)
{
    electric_store_t *store = _ws_electric(dimension);
    return out && store && electric_read(store, x, y, z, out);
}

bool world_service_sim_electric_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float ohms)
{
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_load_set(store, x, y, z, ohms);
}

bool world_service_sim_electric_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float emf,
                                           float resistance, uint8_t kind)
{
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_source_set(store, x, y, z, emf, resistance, kind);
}

bool world_service_sim_electric_machine_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float constant,
                                            float resistance)
{
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_machine_set(store, x, y, z, constant, resistance);
}

bool world_service_sim_electric_value_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float value,
                                          float resistance)
{
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_value_set(store, x, y, z, value, resistance);
}

bool world_service_sim_electric_broken_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, bool broken)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // The store goes first and can refuse, for instance when there is no electric store; the
    // status is then left alone so that the two do not disagree.
    if (!dim || !dim->electric || !electric_broken_set(dim->electric, x, y, z, broken))
        return false;
    const uint16_t id = status_id_get("base:broken");
    // An id of 0 means the status is not registered. The member's broken state has already changed
    // in the store, so the call still reports success and merely skips the status.
    if (id != 0 && broken)
        ws_machine_status_set(dim, x, y, z, id, 1.0f);
    else if (id != 0)
        ws_machine_status_clear(dim, x, y, z, id);
    return true;
}

bool world_service_sim_electric_charge_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, double coulombs)
{
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_charge_set(store, x, y, z, coulombs);
}

bool world_service_sim_electric_logic_table_set(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                                uint64_t table)
{
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_logic_table_set(store, x, y, z, table);
}

// ---- electric members (lock taken unless held) ----

bool world_service_electric_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, electric_reading_t *out)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_read(dimension, x, y, z, out);
}

bool world_service_electric_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float ohms)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_load_set(dimension, x, y, z, ohms);
}

bool world_service_electric_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float emf,
                                       float resistance, uint8_t kind)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_source_set(dimension, x, y, z, emf, resistance, kind);
}

bool world_service_electric_machine_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float constant,
                                        float resistance)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_machine_set(dimension, x, y, z, constant, resistance);
}

bool world_service_electric_value_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float value,
                                      float resistance)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_value_set(dimension, x, y, z, value, resistance);
}

bool world_service_electric_broken_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, bool broken)
{
    // Held over both the store change and the status change, so no other holder of the lock sees a
    // member broken in one and whole in the other.
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_broken_set(dimension, x, y, z, broken);
}

bool world_service_electric_charge_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, double coulombs)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_charge_set(dimension, x, y, z, coulombs);
}

bool world_service_electric_logic_table_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint64_t table)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_electric_logic_table_set(dimension, x, y, z, table);
}

uint32_t world_service_electric_memory(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint32_t address,
                                       void *bytes, uint32_t size, uint8_t write)
{
    // Bad arguments are turned away before the lock is taken, so they never wait for it. There is
    // no separate sim form of this call; a thread that already holds the edit lock can call it
    // directly.
    if (!bytes || size == 0)
        return 0;
    _ws_ops_lock_scope_t lock;
    electric_store_t *store = _ws_electric(dimension);
    if (!store)
        return 0;
    // The one buffer serves both directions: it is the source when write is nonzero and the
    // destination otherwise, so a caller must pass writable memory for a read. A result of 0 may
    // also come from the early refusals above.
    return write ? electric_memory_write(store, x, y, z, address, bytes, size)
                 : electric_memory_read(store, x, y, z, address, bytes, size);
}

bool world_service_electric_logic_get(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                      electric_logic_info_t *out)
{
    if (!out)
        return false;
    // The lock covers the copy into *out, so the caller gets one consistent picture and may use it
    // after the lock is gone.
    _ws_ops_lock_scope_t lock;
    electric_store_t *store = _ws_electric(dimension);
    return store && electric_logic_get(store, x, y, z, out);
}

uint8_t world_service_electric_terminals(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    _ws_ops_lock_scope_t lock;
    electric_store_t *store = _ws_electric(dimension);
    // A missing store also gives 0, so this result alone does not tell an absent dimension from a
    // cell without terminals.
    return store ? electric_terminal_count(store, x, y, z) : 0;
}

// ---- wires ----

int world_service_sim_wire_connect(uint16_t dimension, const int32_t a[3], uint8_t terminal_a, const int32_t b[3],
                                   uint8_t terminal_b, uint16_t item)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // Shares its code with a refusal about terminals, so callers get an ordinary connect result
    // and need no extra case for a dimension without a store.
    if (!dim || !dim->electric || !a || !b)
        return 2; // no_terminal
    // The midpoint is rounded to the nearest cell with halves going up, on each axis by itself.
    // Ends at 3 and 4 give floor(3.5 + 0.5) = 4, and ends at -3 and -4 give floor(-3.5 + 0.5) =
    // -3. Plain integer division would round towards zero and behave differently on the two sides
    // of the origin.
    const int32_t m[3] = {(int32_t)std::floor((a[0] + b[0]) / 2.0 + 0.5), (int32_t)std::floor((a[1] + b[1]) / 2.0 + 0.5),
                          (int32_t)std::floor((a[2] + b[2]) / 2.0 + 0.5)};
    // The middle of a wire can lie in another chunk than either end. The temperature is read only
    // if that chunk is there; otherwise the wire starts at 0.0, which keeps this call from loading
    // a chunk.
    const float temperature = ws_machine_chunk_at(dim, m[0], m[1], m[2])
                                  ? physics_cell_temperature(dim->store, &dim->params, m[0], m[1], m[2])
                                  : 0.0f;
    return electric_wire_connect(dim->electric, a[0], a[1], a[2], terminal_a, b[0], b[1], b[2], terminal_b, item,
                                 temperature);
}

int world_service_wire_connect(uint16_t dimension, const int32_t a[3], uint8_t terminal_a, const int32_t b[3],
                               uint8_t terminal_b, uint16_t item)
{
    _ws_ops_lock_scope_t lock;
    return world_service_sim_wire_connect(dimension, a, terminal_a, b, terminal_b, item);
}

bool world_service_sim_wire_cut(uint16_t dimension, const int32_t cell[3], uint8_t terminal, electric_wire_t *out)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    electric_wire_t copy{};
    // The cut goes into a local copy because the item drop below needs the wire's data even when
    // the caller passes no out. A refused cut leaves *out untouched and drops nothing.
    if (!dim || !dim->electric || !cell || !electric_wire_cut(dim->electric, cell[0], cell[1], cell[2], terminal, &copy))
        return false;
    // Item 0 or an id without a definition yields no drop, yet the wire is gone and the call still
    // returns true.
    if (copy.item && items_def_by_id(copy.item)) {
        item_state_t state{};
        // The dropped item carries over the wire's temperature, so a hot wire does not turn into a
        // cold item. It appears at the cell named in the call, not at the wire's middle or other
        // end.
        state.temperature = copy.temperature;
        ws_item_place_at_locked(dim, cell[0], cell[1], cell[2], copy.item, 1, &state);
    }
    if (out)
        *out = copy;
    return true;
}

bool world_service_wire_cut(uint16_t dimension, const int32_t cell[3], uint8_t terminal, electric_wire_t *out)
{
    // The cut and the item drop happen under one hold of the lock, so no other holder finds the
    // wire gone and its item not yet placed.
    _ws_ops_lock_scope_t lock;
    return world_service_sim_wire_cut(dimension, cell, terminal, out);
}

// State handed through the user pointer of the wire walk. count may grow past capacity, so it is
// not a safe index into rows without a check.
struct _ws_rows_t {
    electric_wire_t *rows;
    uint32_t capacity;
    uint32_t count;
};

static void _ws_wire_row(void *user, const electric_wire_t *wire)
{
    _ws_rows_t *rows = (_ws_rows_t *)user;
    // Rows that do not fit are still counted. With capacity 4 and 6 wires, the first four are
    // copied and count ends at 6; with rows null, the walk only counts.
    if (rows->rows && rows->count < rows->capacity)
        rows->rows[rows->count] = *wire;
    rows->count++;
}

uint32_t world_service_sim_wires(uint16_t dimension, const int32_t *cell, electric_wire_t *rows, uint32_t capacity)
{
    electric_store_t *store = _ws_electric(dimension);
    if (!store)
        return 0;
    _ws_rows_t out{rows, capacity, 0};
    electric_wires_each(store, cell, _ws_wire_row, &out);
    // This is the number of wires visited, not the number copied, so a caller must read no more
    // than the smaller of it and capacity. A larger result tells it how much room a second call
    // needs.
    return out.count;
}

uint32_t world_service_wires(uint16_t dimension, const int32_t *cell, electric_wire_t *rows, uint32_t capacity)
{
    // The lock covers one walk only. A caller that counts first and fetches afterwards should hold
    // the edit lock around both calls, or the number of wires may change in between.
    _ws_ops_lock_scope_t lock;
    return world_service_sim_wires(dimension, cell, rows, capacity);
}
