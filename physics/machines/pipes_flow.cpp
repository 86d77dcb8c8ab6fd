// Pipe flow: network pressures, the exchange of liquid and gas between open
// ends and world cells, pumps, heat through the pipe walls, and wall load with
// cracks, leaks and bursts. World callbacks must not change the pipe store.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "engine/ids.h"
#include "physics/machines/pipes.h"

// Ambient pressure of the default physics, and the scale for gas flow: credit for gas is
// multiplied by the source pressure over this value, so gas at twice the pressure moves twice as
// fast for the same drive.
#define PIPES_ATM 101325.0f
// Differences below this move nothing.
#define PIPES_MIN_DIFF 500.0f
// One more than PIPES_MOVES_MAX: after a full step of eight moves at most one unit of credit is
// left, so a long step or a huge pressure cannot save up a surge for later steps.
#define PIPES_CREDIT_CAP 9.0f
// Bounds the moves, and so the world callbacks, of one end or one pump in one step.
#define PIPES_MOVES_MAX 8
// A network never holds more than this many ambient pressures.
#define PIPES_PRESSURE_CAP 257.0f

// Rounds leak counts; advanced only by the pipe pass.
static uint64_t g_pipes_rand = 0xd1b54a32d192ed03ull;

// Neighbour order for leaks of liquid: down first, then the four sides, up last. The gas order
// below starts upward and ends downward.
static const uint8_t g_pipes_liquid_order[6] = {0, 2, 3, 4, 5, 1};
static const uint8_t g_pipes_gas_order[6] = {1, 2, 3, 4, 5, 0};

static void _pipes_default_ambient(void *, int32_t, int32_t, int32_t, float *temperature, float *pressure)
{
    if (temperature)
        *temperature = 293.15f;
    if (pressure)
        *pressure = PIPES_ATM;
}

// Ratio 2 at temperature ratio 1.5 gives 3 times the ambient. Ratio 2 at 0.25 would give half of
// it and is raised to the ambient, as is a thin filling with a ratio of 1 or less.
static float _pipes_default_gas_pressure(void *, float ratio, float temperature_ratio, float ambient)
{
    if (ratio > 1.0f)
        return std::max(ratio * temperature_ratio * ambient, ambient);
    return ambient;
}

void pipes_physics_default(pipes_physics_t *out)
{
    if (!out)
        return;
    *out = pipes_physics_t{};
    out->gravity = 9.81f;
    out->wall_leak = 0.05f;
    out->blast_kinetic = 0.3f;
    out->ambient = _pipes_default_ambient;
    out->gas_pressure = _pipes_default_gas_pressure;
}

static float _pipes_gravity(const pipes_physics_t *physics)
{
    // Null physics, zero, negative and NaN gravity fail the comparison and get 9.81.
    return physics && physics->gravity > 0.0f ? physics->gravity : 9.81f;
}

// Derives everything from the contents, the volume and the levels, and caches nothing. A caller
// that moves a unit must call it again before it relies on the pressure or the surface.
void pipes_state(const pipes_network_t *n, const pipes_physics_t *physics, pipes_state_t *out)
{
    if (!out)
        return;
    *out = pipes_state_t{};
    // Set before the null check, so that even the state of a null network reads as having no
    // liquid.
    out->surface = -1e9f;
    if (!n)
        return;
    const pipes_contents_t *c = &n->contents;
    uint32_t layers = c->liquid ? c->layers : 0;
    // May be negative when more layers are held than fit; _pipes_accepts relies on that sign to
    // refuse a layer.
    out->free_volume = (float)n->volume - (float)layers;
    uint32_t gas = pipes_gas_total(c);
    // Sixteenths of gas per unit of free volume: 32 sixteenths in 4 free units give 8. Without
    // free volume the divisor is 0.0625, which keeps the ratio finite but very high, and 0 when
    // there is no gas.
    float ratio = out->free_volume > 0.0f ? (float)gas / out->free_volume : (float)gas / 0.0625f;
    float ambient_t = 0.0f, ambient_p = 0.0f;
    // The ambient is sampled one cell above the highest member, in the column of the anchor, so
    // one value serves the whole network whatever its height.
    if (physics && physics->ambient)
        physics->ambient(physics->user, n->anchor_x, n->top, n->anchor_z, &ambient_t, &ambient_p);
    else
        _pipes_default_ambient(nullptr, 0, 0, 0, &ambient_t, &ambient_p);
    out->ambient_temperature = ambient_t;
    out->ambient_pressure = ambient_p;
    // Emptied contents have temperature 0; they count as being at ambient temperature, which
    // avoids a temperature ratio of 0.
    float tau = c->temperature > 0.0f && ambient_t > 0.0f ? c->temperature / ambient_t : 1.0f;
    out->pressure = physics && physics->gas_pressure ? physics->gas_pressure(physics->user, ratio, tau, ambient_p)
                                                     : _pipes_default_gas_pressure(nullptr, ratio, tau, ambient_p);
    // With any gas inside, the gas sets the pressure. A network of nothing but liquid has no gas
    // to do so and takes the held pressure that pipes_tick worked out from its ends and pumps.
    out->full = !(out->free_volume > 0.0f) && gas == 0;
    if (out->full && n->held)
        out->pressure = n->held_pressure;
    // Fills the levels from the lowest up. With 4 units of volume at y 10 and 4 at y 11, 6 layers
    // fill the first and leave 2 for the second, so the surface is 11.5. Layers beyond the total
    // volume leave it at the top of the highest level. This needs the levels sorted by y.
    if (layers) {
        out->density = pipes_liquid_density(c->liquid);
        uint32_t left = layers;
        for (uint32_t i = 0; i < n->level_count; i++) {
            const pipes_level_t &level = n->levels[i];
            if (left < level.volume) {
                out->surface = (float)level.y + (float)left / (float)level.volume;
                break;
            }
            out->surface = (float)level.y + 1.0f;
            left -= level.volume;
            if (left == 0)
                break;
        }
    }
}

float pipes_pressure_at(const pipes_state_t *state, const pipes_physics_t *physics, int32_t y)
{
    if (!state)
        return 0.0f;
    // Depth is measured from the bottom of cell y. With density 1000, gravity 9.81 and surface
    // 11.5, the pressure at y 10 is 14715 Pa above the state's pressure. Without liquid the
    // surface of -1e9 makes the depth negative, so no column is added.
    float depth = state->surface - (float)y;
    if (depth > 0.0f)
        return state->pressure + state->density * _pipes_gravity(physics) * depth;
    return state->pressure;
}

// Whether the network takes one more unit of a matter.
static bool _pipes_accepts(const pipes_network_t *n, const pipes_physics_t *physics, uint16_t matter, bool is_gas)
{
    // The trial unit goes into a copy, so a refusal leaves the network as it was. The copy shares
    // the level and end arrays, which are only read here.
    pipes_network_t copy = *n;
    // The unit's real temperature is known only after it is taken, so the trial uses the network's
    // own, or 293.15 K if it is empty.
    float t = copy.contents.temperature > 0.0f ? copy.contents.temperature : 293.15f;
    if (!pipes_content_add(&copy.contents, matter, is_gas, t))
        return false;
    pipes_state_t state;
    pipes_state(&copy, physics, &state);
    // A layer may bring the free volume to exactly 0, but not below it.
    if (!is_gas && state.free_volume < 0.0f)
        return false;
    float cap = PIPES_PRESSURE_CAP * state.ambient_pressure;
    uint32_t gas = pipes_gas_total(&copy.contents);
    if (gas == 0)
        return state.pressure <= cap;
    // Gas needs some free volume left and at most 256 sixteenths per unit of it. A layer that
    // would squeeze existing gas to no volume is refused here too.
    return state.free_volume > 0.0f && (float)gas / state.free_volume <= 256.0f && state.pressure <= cap;
}

// The gas with the largest amount above 15 (ties to the earlier slot); 0 for none.
static uint16_t _pipes_largest_gas(const pipes_gas_t *gases, uint8_t count)
{
    uint16_t best = 0;
    // Gas moves in whole units of 16 sixteenths, so a smaller amount is of no use to the callers.
    uint32_t most = 15;
    for (uint8_t i = 0; i < count && i < PIPES_GAS_SLOTS; i++)
        if (gases[i].gas && gases[i].amount > most) {
            most = gases[i].amount;
            best = gases[i].gas;
        }
    return best;
}

// The cell's largest gas above 15 that the network could take; 0 for none.
static uint16_t _pipes_inflow_gas(const pipes_network_t *n, const pipes_cell_t *cell)
{
    uint16_t best = 0;
    uint32_t most = 15;
    for (uint8_t i = 0; i < cell->gas_count && i < PIPES_GAS_SLOTS; i++) {
        const pipes_gas_t &g = cell->gases[i];
        if (!g.gas || g.amount <= most)
            continue;
        // Tried on a copy, which tells whether the mixture has room for this gas; pressure is left
        // to _pipes_accepts. A gas that does not fit does not raise the bar, so a smaller one can
        // still be chosen.
        pipes_contents_t test = n->contents;
        if (!pipes_content_add(&test, g.gas, true, 293.15f))
            continue;
        most = g.amount;
        best = g.gas;
    }
    return best;
}

// Whether the contents still hold one whole unit of a matter to give.
static bool _pipes_holds_unit(const pipes_contents_t *c, uint16_t matter, bool is_gas)
{
    if (!is_gas)
        return c->liquid == matter && c->layers > 0;
    for (uint8_t i = 0; i < c->gas_count && i < PIPES_GAS_SLOTS; i++)
        if (c->gases[i].gas == matter)
            return c->gases[i].amount >= 16;
    return false;
}

// Credit counts units an end or pump may move, fractions included, which lets slow flows build up
// over several steps. 8.5 plus a gain of 3 gives 9.
static inline float _pipes_add_credit(float credit, float gain) { return std::min(credit + gain, PIPES_CREDIT_CAP); }

static bool _pipes_liquid_reaches(const pipes_state_t *state, const pipes_end_t *end)
{
    // A port on top of a pipe passes liquid only when the pipe's cell is full. For a pipe at y 10
    // that means a surface of at least 11, while a side or bottom port needs just more than 10.
    if (end->face == 1)
        return state->surface >= (float)end->y + 1.0f;
    return state->surface > (float)end->y;
}

// The exchange of one readable end: credit, then up to eight units in or out.
static int _pipes_end_exchange(pipes_network_t *n, pipes_end_t *e, const pipes_physics_t *physics,
                               const pipes_world_ops_t *ops, float seconds, const pipes_cell_t *cell_in)
{
    const int8_t *d = g_pipes_dirs[e->face];
    int32_t cx = e->x + d[0], cy = e->y + d[1], cz = e->z + d[2];
    // The world is addressed by the outer cell's own face toward the pipe, which is the opposite
    // of the port's face.
    uint8_t cell_face = e->face ^ 1;
    float credit_seconds = seconds > 0.0f ? seconds : 0.0f;
    pipes_cell_t cell = *cell_in;
    pipes_state_t state;
    pipes_state(n, physics, &state);
    // Both sides are compared at the height of the outer cell, not of the pipe, so that liquid at
    // rest does not seem to flow through a port that faces up or down. Positive means into the
    // network.
    float diff = cell.pressure - pipes_pressure_at(&state, physics, cy);
    // A balanced end loses its credit, or old fractions would later move a unit without enough
    // flow behind it.
    if (std::fabs(diff) < PIPES_MIN_DIFF) {
        e->credit = 0.0f;
        return 0;
    }
    bool inflow = diff > 0.0f;
    bool is_gas;
    uint16_t matter;
    float magnitude = std::fabs(diff);
    if (inflow) {
        // Liquid goes first when the network holds none or the same one. If it holds another
        // liquid, the end tries the cell's gas instead.
        if (cell.liquid && (n->contents.liquid == 0 || n->contents.liquid == cell.liquid)) {
            is_gas = false;
            matter = cell.liquid;
            // Conductance 0.001, a difference of 1000 Pa and 0.05 s give 0.8 credit: nothing moves
            // in the first step, and one unit in the second, when the credit reaches 1.6.
            e->credit = _pipes_add_credit(e->credit, e->conductance * magnitude * 16.0f * credit_seconds);
        } else {
            is_gas = true;
            matter = _pipes_inflow_gas(n, &cell);
            if (!matter) {
                e->credit = 0.0f;
                return 0;
            }
            // Gas is also weighted by the pressure on the side it leaves, here the cell, since
            // denser gas carries more through the same opening.
            e->credit = _pipes_add_credit(e->credit,
                                          cell.pressure / PIPES_ATM * magnitude * e->conductance * credit_seconds);
        }
    } else {
        if (n->contents.liquid && n->contents.layers && _pipes_liquid_reaches(&state, e)) {
            is_gas = false;
            matter = n->contents.liquid;
            e->credit = _pipes_add_credit(e->credit, e->conductance * magnitude * 16.0f * credit_seconds);
        } else {
            // When the liquid does not reach the port, the gas above it flows out.
            is_gas = true;
            matter = _pipes_largest_gas(n->contents.gases, n->contents.gas_count);
            if (!matter) {
                e->credit = 0.0f;
                return 0;
            }
            e->credit = _pipes_add_credit(e->credit, pipes_pressure_at(&state, physics, cy) / PIPES_ATM * magnitude *
                                                         e->conductance * credit_seconds);
        }
    }

    int moved = 0;
    // Cleared when the way is blocked or the pressures have met, which drops the leftover credit.
    // Other exits, such as credit running below 1, keep the fraction for the next step.
    bool keep = true;
    // The difference before the latest move, against which a gas move is judged as an overshoot.
    float previous = diff;
    while (e->credit >= 1.0f && std::abs(moved) < PIPES_MOVES_MAX) {
        if (inflow) {
            // Asked before the world gives anything up, because a unit already taken would have
            // nowhere to go.
            if (!_pipes_accepts(n, physics, matter, is_gas)) {
                keep = false;
                break;
            }
            float t = 0.0f;
            bool took = is_gas ? ops->gas_take(ops->user, cx, cy, cz, cell_face, matter, &t)
                               : ops->layer_take(ops->user, cx, cy, cz, cell_face, matter, &t);
            if (!took) {
                keep = false;
                break;
            }
            pipes_content_add(&n->contents, matter, is_gas, t);
            moved++;
        } else {
            // Put only what the network can still give, or the cell would
            // gain matter from nowhere.
            if (!_pipes_holds_unit(&n->contents, matter, is_gas)) {
                keep = false;
                break;
            }
            float t = n->contents.temperature;
            // The world accepts the unit before the network gives it, so a refused put changes
            // nothing on either side.
            bool put = is_gas ? ops->gas_put(ops->user, cx, cy, cz, cell_face, matter, t)
                              : ops->layer_put(ops->user, cx, cy, cz, cell_face, matter, t);
            if (!put) {
                keep = false;
                break;
            }
            pipes_content_take(&n->contents, matter, is_gas);
            moved--;
        }
        e->credit -= 1.0f;
        // Each move shifts the pressure, so state and cell are read again before the next one is
        // decided.
        pipes_state(n, physics, &state);
        if (!ops->cell_read(ops->user, cx, cy, cz, cell_face, &cell))
            break;
        float now = cell.pressure - pipes_pressure_at(&state, physics, cy);
        bool reversed = inflow ? now <= 0.0f : now > 0.0f;
        if (!is_gas) {
            // Liquid stops at reversal or balance, and its last unit stays moved. The undo below
            // is for gas alone.
            if (reversed || std::fabs(now) < PIPES_MIN_DIFF) {
                keep = false;
                break;
            }
            // The surface has dropped below the port. The credit stays, and the next step chooses
            // again, perhaps gas.
            if (!inflow && !_pipes_liquid_reaches(&state, e))
                break;
        } else {
            if (reversed) {
                // A difference of 600 Pa that becomes -900 is worse than before, so the unit is
                // returned. One that becomes -400 is an improvement and stays. Without the undo, a
                // small network could swing back and forth from step to step.
                if (std::fabs(now) > std::fabs(previous)) {
                    // The unit overshot: it goes back and does not count.
                    if (inflow) {
                        // If the cell refuses the returned unit, it stays in the network and still
                        // counts as moved, so it is never in both places or in neither.
                        if (ops->gas_put(ops->user, cx, cy, cz, cell_face, matter, n->contents.temperature)) {
                            pipes_content_take(&n->contents, matter, true);
                            moved--;
                        }
                    } else {
                        float t = 0.0f;
                        if (ops->gas_take(ops->user, cx, cy, cz, cell_face, matter, &t)) {
                            pipes_content_add(&n->contents, matter, true, t);
                            moved++;
                        }
                    }
                }
                keep = false;
                break;
            }
            if (std::fabs(now) < PIPES_MIN_DIFF) {
                keep = false;
                break;
            }
        }
        previous = now;
    }
    if (!keep)
        e->credit = 0.0f;
    return moved;
}

// One open end: credit, then up to eight units in or out, and its smoothed
// flow. Returns the units moved (positive into the network).
static int _pipes_end_step(pipes_network_t *n, pipes_end_t *e, const pipes_physics_t *physics,
                           const pipes_world_ops_t *ops, float seconds)
{
    const int8_t *d = g_pipes_dirs[e->face];
    int32_t cx = e->x + d[0], cy = e->y + d[1], cz = e->z + d[2];
    uint8_t cell_face = e->face ^ 1;
    pipes_cell_t cell{};
    // The readable flag comes from the held-pressure pass of the same tick. The cell is still read
    // anew, since ends handled earlier may have changed it.
    if (!e->readable || !ops->cell_read(ops->user, cx, cy, cz, cell_face, &cell)) {
        e->credit = 0.0f;
        // The same as a smoothing step with no units moved: flow + (0 - flow) x 0.3.
        e->flow *= 0.7f;
        return 0;
    }
    int moved = _pipes_end_exchange(n, e, physics, ops, seconds, &cell);
    // Two units in 0.05 s are 40 per second, which lifts a flow of 0 to 12. The division is
    // guarded against a step of no length.
    e->flow += ((float)moved / (seconds > 0.0f ? seconds : 1.0f) - e->flow) * 0.3f;
    return moved;
}

namespace {
// One side of a pump: a pipe network or a world cell.
struct _pump_side_t {
    int32_t x, y, z;   // the cell beside the pump
    uint8_t face;      // face of that cell toward the pump
    // Null for a world cell. This decides which of the two the helpers below act on; the cell
    // reading is filled only when it is null.
    pipes_network_t *network;
    pipes_cell_t cell;
    float pressure;
};
} // namespace

// False when the side blocks the pump: a pipe without a port back or a
// network, or a cell that cannot be read.
static bool _pipes_pump_side(pipes_store_t *store, const pipes_physics_t *physics, const pipes_world_ops_t *ops,
                             const pipes_drive_t *drive, uint8_t face, _pump_side_t *out)
{
    const int8_t *d = g_pipes_dirs[face];
    *out = _pump_side_t{};
    out->x = drive->x + d[0];
    out->y = drive->y + d[1];
    out->z = drive->z + d[2];
    out->face = face ^ 1;
    member_view_t view;
    // Any pipe beside the pump is handled as a pipe. If it has no port toward the pump, it blocks
    // and is not treated as an open cell.
    if (member_net_find(pipes_store_net(store), out->x, out->y, out->z, &view)) {
        const int8_t back[3] = {(int8_t)-d[0], (int8_t)-d[1], (int8_t)-d[2]};
        if (!pipes_has_port(view.block, view.orientation, back))
            return false;
        out->network = pipes_net_at(store, out->x, out->y, out->z);
        if (!out->network)
            return false;
        pipes_state_t state;
        pipes_state(out->network, physics, &state);
        out->pressure = pipes_pressure_at(&state, physics, out->y);
        return true;
    }
    if (!ops->cell_read(ops->user, out->x, out->y, out->z, out->face, &out->cell))
        return false;
    out->pressure = out->cell.pressure;
    return true;
}

// What the side offers: its liquid, else its largest gas above 15.
static uint16_t _pipes_pump_offer(const _pump_side_t *side, const pipes_physics_t *physics, bool *is_gas)
{
    if (side->network) {
        const pipes_contents_t *c = &side->network->contents;
        pipes_state_t state;
        pipes_state(side->network, physics, &state);
        // The pump reaches liquid only if the surface stands above the bottom of the cell beside
        // it; otherwise it draws gas, even if the network holds liquid lower down.
        if (c->liquid && c->layers && state.surface > (float)side->y) {
            *is_gas = false;
            return c->liquid;
        }
        *is_gas = true;
        return _pipes_largest_gas(c->gases, c->gas_count);
    }
    if (side->cell.liquid) {
        *is_gas = false;
        return side->cell.liquid;
    }
    *is_gas = true;
    return _pipes_largest_gas(side->cell.gases, side->cell.gas_count);
}

static bool _pipes_side_take(const pipes_world_ops_t *ops, _pump_side_t *side, uint16_t matter, bool is_gas,
                             float *temperature)
{
    // The temperature is read before the unit is taken, because emptied contents are left at 0.
    if (side->network) {
        *temperature = side->network->contents.temperature;
        return pipes_content_take(&side->network->contents, matter, is_gas);
    }
    return is_gas ? ops->gas_take(ops->user, side->x, side->y, side->z, side->face, matter, temperature)
                  : ops->layer_take(ops->user, side->x, side->y, side->z, side->face, matter, temperature);
}

static bool _pipes_side_put(const pipes_world_ops_t *ops, _pump_side_t *side, uint16_t matter, bool is_gas,
                            float temperature)
{
    // Only the mixture is checked here. Room and pressure must have been tested with
    // _pipes_accepts beforehand.
    if (side->network)
        return pipes_content_add(&side->network->contents, matter, is_gas, temperature);
    return is_gas ? ops->gas_put(ops->user, side->x, side->y, side->z, side->face, matter, temperature)
                  : ops->layer_put(ops->user, side->x, side->y, side->z, side->face, matter, temperature);
}

// One pump with its smoothed flow; returns the units it moved.
static int _pipes_drive_step(pipes_store_t *store, pipes_drive_t *drive, const pipes_physics_t *physics,
                             const pipes_world_ops_t *ops, float seconds)
{
    member_view_t view;
    float p = 0.0f;
    if (member_net_find(pipes_store_net(store), drive->x, drive->y, drive->z, &view))
        p = ((const pipes_member_t *)view.payload)->drive_pressure;
    // The sign of the pressure gives the direction: a negative one swaps source and target, and
    // its magnitude alone sets the rate.
    uint8_t from = p >= 0.0f ? drive->from_face : drive->to_face;
    uint8_t to = p >= 0.0f ? drive->to_face : drive->from_face;
    _pump_side_t source, target;
    if (!_pipes_pump_side(store, physics, ops, drive, from, &source) ||
        !_pipes_pump_side(store, physics, ops, drive, to, &target)) {
        drive->credit = 0.0f;
        drive->flow *= 0.7f;
        return 0;
    }
    // Updated before the test for an idle pump, so a pump set to 0 still reports the difference
    // across it.
    drive->difference = target.pressure - source.pressure;
    bool is_gas = false;
    uint16_t matter = p != 0.0f ? _pipes_pump_offer(&source, physics, &is_gas) : 0;
    if (!matter) {
        drive->credit = 0.0f;
        drive->flow *= 0.7f;
        return 0;
    }
    float credit_seconds = seconds > 0.0f ? seconds : 0.0f;
    // The rate depends on the pump's setting, not on the difference it works against. A setting of
    // 1 over 0.25 s earns 4 units of liquid; gas is scaled by the source pressure instead of 16.
    drive->credit = _pipes_add_credit(drive->credit,
                                      std::fabs(p) * credit_seconds * (is_gas ? source.pressure / PIPES_ATM : 16.0f));
    int moved = 0;
    while (drive->credit >= 1.0f && moved < PIPES_MOVES_MAX) {
        // This is what stops a pump from overfilling a network. For a world cell, the put itself
        // decides.
        if (target.network && !_pipes_accepts(target.network, physics, matter, is_gas))
            break;
        float t = 0.0f;
        if (!_pipes_side_take(ops, &source, matter, is_gas, &t))
            break;
        // The unit has already left the source. It goes back there, or failing that is queued as a
        // spill at the pump, so no matter is lost.
        if (!_pipes_side_put(ops, &target, matter, is_gas, t)) {
            if (!_pipes_side_put(ops, &source, matter, is_gas, t)) {
                pipes_contents_t unit{};
                pipes_content_add(&unit, matter, is_gas, t);
                pipes_spill_push(store, drive->x, drive->y, drive->z, &unit);
            }
            break;
        }
        drive->credit -= 1.0f;
        moved++;
        // The offer from a world cell is judged from the stored reading, which is stale after a
        // take. A network is read live.
        if (!source.network &&
            !ops->cell_read(ops->user, source.x, source.y, source.z, source.face, &source.cell))
            break;
        bool now_gas = false;
        // The credit was earned at the rate of this matter, so the pump stops when the source
        // would next offer something else, for instance once the liquid falls below reach.
        if (_pipes_pump_offer(&source, physics, &now_gas) != matter || now_gas != is_gas)
            break;
    }
    // A blocked pump keeps one unit of credit at most, so it can restart at once without a burst
    // of eight.
    if (moved == 0 && drive->credit > 1.0f)
        drive->credit = 1.0f;
    float rate = seconds > 0.0f ? (float)moved / seconds : (float)moved;
    drive->flow += (rate - drive->flow) * 0.3f;
    return moved;
}

void pipes_tick(pipes_store_t *store, const pipes_physics_t *physics, const pipes_world_ops_t *ops, float seconds)
{
    if (!store || !physics || !ops || !ops->cell_read || !ops->layer_take || !ops->layer_put || !ops->gas_take ||
        !ops->gas_put)
        return;
    // Must come before the arrays are fetched, since a rebuild makes earlier pointers invalid.
    // Heat and walls do not solve; they work on the networks of the last rebuild.
    pipes_solve(store);
    uint32_t count = 0, drive_count = 0;
    pipes_network_t *networks = pipes_networks(store, &count);
    pipes_drive_t *drives = pipes_drives(store, &drive_count);
    member_net_t *net = pipes_store_net(store);
    float g = _pipes_gravity(physics);
    bool moved_any = false;

    // Drive bias: what the pumps push into or pull out of each network.
    for (uint32_t i = 0; i < count; i++)
        networks[i].drive_bias = 0.0f;
    for (uint32_t i = 0; i < drive_count; i++) {
        const pipes_drive_t *d = &drives[i];
        member_view_t view;
        if (!member_net_find(net, d->x, d->y, d->z, &view))
            continue;
        float p = ((const pipes_member_t *)view.payload)->drive_pressure;
        if (p == 0.0f)
            continue;
        // The first entry is the side the pump draws from, the second the side it pushes into.
        uint8_t faces[2] = {p > 0.0f ? d->from_face : d->to_face, p > 0.0f ? d->to_face : d->from_face};
        for (int side = 0; side < 2; side++) {
            const int8_t *dir = g_pipes_dirs[faces[side]];
            int32_t x = d->x + dir[0], y = d->y + dir[1], z = d->z + dir[2];
            member_view_t other;
            const int8_t back[3] = {(int8_t)-dir[0], (int8_t)-dir[1], (int8_t)-dir[2]};
            if (!member_net_find(net, x, y, z, &other) || !pipes_has_port(other.block, other.orientation, back))
                continue;
            // Pumps add up: one pushing 2000 and another pulling 500 leave a bias of 1500. A pump
            // with both ports on one network cancels itself out.
            pipes_network_t *n = pipes_net_at(store, x, y, z);
            if (n)
                n->drive_bias += side == 0 ? -std::fabs(p) : std::fabs(p);
        }
    }

    // Held pressure of networks full of liquid: the weighted cells at their ends.
    for (uint32_t i = 0; i < count; i++) {
        pipes_network_t *n = &networks[i];
        // Cleared for each network in each tick; only one found full of liquid below sets it
        // again.
        n->held = 0;
        pipes_state_t state;
        pipes_state(n, physics, &state);
        float sum = 0.0f, total = 0.0f;
        for (uint32_t k = 0; k < n->end_count; k++) {
            pipes_end_t *e = &n->ends[k];
            const int8_t *d = g_pipes_dirs[e->face];
            pipes_cell_t cell{};
            e->readable = ops->cell_read(ops->user, e->x + d[0], e->y + d[1], e->z + d[2], e->face ^ 1, &cell) ? 1 : 0;
            if (!e->readable)
                continue;
            e->last_pressure = cell.pressure;
            // Carries each cell's pressure up to the network's top by taking off the liquid column
            // between. With density 1000 and gravity 9.81, 121000 Pa two cells below the top
            // counts as 101380. pipes_pressure_at adds the column again at the end's height.
            sum += (cell.pressure - g * state.density * (float)(n->top - (e->y + d[1]))) * e->conductance;
            total += e->conductance;
        }
        if (state.full && n->contents.liquid && n->contents.layers) {
            // Held is the top pressure at which inflow, outflow and pumps cancel. Conductances 1
            // and 3 with 100000 and 104000 Pa give 103000 without a bias. With no readable end
            // nothing can balance a pump, so a push gives the cap, a pull gives 0 and neither
            // gives the ambient.
            float A = state.ambient_pressure, held;
            if (total > 0.0f)
                held = (sum + n->drive_bias) / total;
            else
                held = n->drive_bias > 0.0f ? PIPES_PRESSURE_CAP * A : n->drive_bias < 0.0f ? 0.0f : A;
            n->held_pressure = std::clamp(held, 0.0f, PIPES_PRESSURE_CAP * A);
            n->held = 1;
        }
    }

    // Ends act one after another on the live contents, and pumps follow, so each sees what the
    // earlier ones moved.
    for (uint32_t i = 0; i < count; i++) {
        pipes_network_t *n = &networks[i];
        for (uint32_t k = 0; k < n->end_count; k++) {
            pipes_end_t *e = &n->ends[k];
            if (_pipes_end_step(n, e, physics, ops, seconds))
                moved_any = true;
        }
    }

    for (uint32_t i = 0; i < drive_count; i++) {
        if (_pipes_drive_step(store, &drives[i], physics, ops, seconds))
            moved_any = true;
    }
    // Changes to credit, flow or held pressure alone do not call for a save.
    if (moved_any)
        member_net_mark_save(net);
}

namespace {
struct _pipes_member_ref_t {
    int32_t x, y, z;
    uint16_t block;
    // Index into the networks of the last rebuild; users check it against the current count before
    // indexing.
    uint32_t network;
};
} // namespace

// The members that have a network, in walk order, copied so that world
// callbacks made while visiting them see a stable list.
static std::vector<_pipes_member_ref_t> _pipes_members(pipes_store_t *store)
{
    std::vector<_pipes_member_ref_t> list;
    // The lambda captures nothing, so that it can be passed as a plain function; the list travels
    // through the user pointer.
    member_net_each(
        pipes_store_net(store),
        [](void *user, const member_view_t *m, void *, uint32_t index, float) {
            if (index != MEMBER_NET_NO_NETWORK)
                ((std::vector<_pipes_member_ref_t> *)user)->push_back({m->x, m->y, m->z, m->block, index});
        },
        &list);
    return list;
}

void pipes_heat(pipes_store_t *store, const pipes_physics_t *, const pipes_world_ops_t *ops, float seconds)
{
    // Written as a negation so that a NaN step is refused along with zero and negative ones.
    if (!store || !ops || !ops->wall_read || !ops->heat_add || !(seconds > 0.0f))
        return;
    uint32_t count = 0;
    pipes_network_t *networks = pipes_networks(store, &count);
    bool exchanged = false;
    for (const _pipes_member_ref_t &m : _pipes_members(store)) {
        if (m.network >= count)
            continue;
        pipes_network_t *n = &networks[m.network];
        float C = pipes_content_capacity(&n->contents);
        // Read again for each member, because the members before it may have changed the
        // temperature they all share.
        float T = n->contents.temperature;
        if (!(C > 0.0f) || n->volume == 0 || !(T > 0.0f))
            continue;
        const block_def_t *def = blocks_def_by_id(m.block);
        if (!def || !def->pipe || !def->has_properties)
            continue;
        float rate = 25.132742f * def->props.thermal_conductivity;
        if (!(rate > 0.0f))
            continue;
        float cell_t = 0.0f, cell_c = 0.0f;
        if (!ops->wall_read(ops->user, m.x, m.y, m.z, &cell_t, &cell_c) || !(cell_c > 0.0f))
            continue;
        // This pipe's part of the contents' heat capacity, by volume: 1 of 4 units with a total of
        // 8000 J/K gives 2000.
        float share = (float)def->volume * C / (float)n->volume;
        float coupled = cell_c * share / (cell_c + share);
        // Positive energy leaves the contents. Cell and share of 2000 J/K each couple as 1000, so
        // a gap of 10 K moves at most 10000 J, which brings both to the midpoint. The exponential
        // approaches that limit, so even a long step cannot overshoot.
        float energy = (T - cell_t) * coupled * (1.0f - std::exp(-rate * seconds / coupled));
        // Transfers under 1 J are skipped, and the negated test also drops a NaN.
        if (!(std::fabs(energy) >= 1.0f))
            continue;
        float taken = ops->heat_add(ops->user, m.x, m.y, m.z, energy, T);
        if (!std::isfinite(taken) || taken == 0.0f)
            continue;
        // Charges only what the world reports as added, spread over the whole network's capacity
        // because its contents share one temperature.
        n->contents.temperature = std::max(T - taken / C, 0.0f);
        exchanged = true;
    }
    if (exchanged)
        member_net_mark_save(pipes_store_net(store));
}

// One unit of the network's matter leaks into the first neighbour cell that
// takes it; false when none does or there is nothing to leak.
static bool _pipes_leak_one(pipes_network_t *n, const pipes_state_t *state, const pipes_world_ops_t *ops, int32_t x,
                            int32_t y, int32_t z)
{
    const pipes_contents_t *c = &n->contents;
    // Liquid leaks where it stands above the bottom of this pipe; a pipe above the surface leaks
    // gas.
    bool liquid = c->liquid && c->layers && state->surface > (float)y;
    uint16_t matter = liquid ? c->liquid : _pipes_largest_gas(c->gases, c->gas_count);
    if (!matter)
        return false;
    const uint8_t *order = liquid ? g_pipes_liquid_order : g_pipes_gas_order;
    for (int i = 0; i < 6; i++) {
        const int8_t *d = g_pipes_dirs[order[i]];
        uint8_t face = order[i] ^ 1;
        bool put = liquid ? ops->layer_put(ops->user, x + d[0], y + d[1], z + d[2], face, matter, c->temperature)
                          : ops->gas_put(ops->user, x + d[0], y + d[1], z + d[2], face, matter, c->temperature);
        // The neighbour has accepted the unit, so the network now gives it up and the search ends.
        if (put)
            return pipes_content_take(&n->contents, matter, !liquid);
    }
    return false;
}

void pipes_walls(pipes_store_t *store, const pipes_physics_t *physics, const pipes_world_ops_t *ops, float seconds)
{
    if (!store || !physics || !ops || !ops->crack || !ops->burst || !(seconds > 0.0f))
        return;
    uint32_t count = 0;
    pipes_network_t *networks = pipes_networks(store, &count);
    float g = _pipes_gravity(physics);
    bool changed = false;
    for (const _pipes_member_ref_t &m : _pipes_members(store)) {
        if (m.network >= count)
            continue;
        pipes_network_t *n = &networks[m.network];
        const block_def_t *def = blocks_def_by_id(m.block);
        if (n->volume == 0 || !def || !def->pipe || !def->has_properties || !(def->props.strength > 0.0f))
            continue;
        float strength = def->props.strength;
        pipes_state_t state;
        pipes_state(n, physics, &state);
        // Negative for a pipe above the surface, which adds no load below. Without liquid the
        // density is 0, so the -1e9 surface has no effect.
        float head = g * state.density * (state.surface - (float)m.y);
        float gauge = state.pressure + (head > 0.0f ? head : 0.0f) - state.ambient_pressure;
        // With load and time 0 this only reads the damage so far, which the load needs before the
        // second call applies it.
        float d0 = ops->crack(ops->user, m.x, m.y, m.z, 0.0f, 0.0f, nullptr);
        float intact = 1.0f - d0 / 100.0f;
        // Load 1 means a quarter of the strength that is left. At strength 4000000 and 50 percent
        // damage that is 500000 Pa. A wall with nothing left gets a fixed 2, which avoids dividing
        // by 0.
        float load = intact > 0.0f ? gauge / (0.25f * strength * intact) : 2.0f;
        float previous = 0.0f;
        float damage = ops->crack(ops->user, m.x, m.y, m.z, load, seconds, &previous);
        // Bursts only in the step that crosses 100 percent, not again while the broken pipe is
        // still there.
        if (damage >= 100.0f && previous < 100.0f) {
            float w = 0.0f;
            float P = state.pressure, A = state.ambient_pressure, T = n->contents.temperature;
            if (P > A && state.free_volume > 0.0f && T > 1.0f) {
                // Energy of the gas expanding from its own pressure to the ambient, reduced to the
                // share that drives the blast. The first factor is 0 at equal pressures and about
                // 0.18 at twice the ambient.
                float E = (1.0f - std::pow(A / P, 2.0f / 7.0f)) * (P * state.free_volume * 0.0625f / 0.4f) *
                          physics->blast_kinetic;
                float C = pipes_content_capacity(&n->contents);
                if (C > 0.0f) {
                    // The energy is paid for in heat, and the limit keeps the contents at 1 K or
                    // more: at 301 K and 100 J/K, at most 30000 J.
                    w = std::min(E, (T - 1.0f) * C);
                    n->contents.temperature = T - w / C;
                }
                changed = true;
            }
            // Called even when the energy is 0, as for a network full of liquid with no gas to
            // expand.
            ops->burst(ops->user, m.x, m.y, m.z, w, gauge);
            continue;
        }
        if (damage > 0.0f && gauge > 0.0f && ops->layer_put && ops->gas_put) {
            // Four atmospheres of gauge pressure, 50 percent damage, a leak factor of 0.05 and 0.5
            // s give 0.05 units.
            float units = gauge / PIPES_ATM * damage / 100.0f * physics->wall_leak * seconds;
            float whole = std::floor(units);
            // Limited before the cast, since converting a float too large for the integer type is
            // undefined.
            uint32_t leaks = (uint32_t)std::min(whole, 1e6f);
            // The fraction becomes the chance of one more unit, so 0.05 leaks about once in 20
            // steps. The average comes out right without storing credit for each wall.
            if (rand_next_float(&g_pipes_rand) < units - whole)
                leaks++;
            for (uint32_t i = 0; i < leaks; i++) {
                // If no neighbour takes a unit, or no whole unit is left, further tries in this
                // step are dropped.
                if (!_pipes_leak_one(n, &state, ops, m.x, m.y, m.z))
                    break;
                changed = true;
            }
        }
    }
    if (changed)
        member_net_mark_save(pipes_store_net(store));
}
