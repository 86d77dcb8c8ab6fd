#include "physics/phys_liquid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/statuses.h"
#include "physics/phys_actions.h"
#include "physics/phys_field.h"
#include "physics/phys_gas_motion.h"
#include "physics/phys_gravity.h"
#include "physics/phys_heat.h"
#include "physics/phys_kept.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_level.h"
#include "physics/phys_runs.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "physics/phys_thermal.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

namespace {

struct slots_t {
    uint16_t ids[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    uint16_t amounts[PHYS_SLOTS];
};

void _slots_from_runs(const physics_params_t *params, const phys_run_t *runs, uint32_t count, slots_t *s)
{
    phys_runs_to_slots(params, runs, count, s->ids, s->phases, s->amounts);
}

// A cell as the liquid steps read it, from one chunk lookup.
struct liquid_cell_t {
    chunk_t *chunk; // NULL: not loaded, and the rest is zero
    uint32_t cell;
    uint64_t word;
};

// The chunk of a world cell: home (a chunk the caller holds, or NULL) when the
// cell lies in it, which spares the lookup; a step's neighbours lie mostly in
// its own chunk, which no step drops. NULL beyond the position limit too:
// no matter goes there.
inline chunk_t *_chunk_in(chunk_store_t *store, chunk_t *home, int32_t x, int32_t y, int32_t z)
{
    const int32_t cx = chunk_coord_of(x), cy = chunk_coord_of(y), cz = chunk_coord_of(z);
    if (home && home->x == cx && home->y == cy && home->z == cz)
        return home;
    if (!chunk_world_pos_ok(x, y, z))
        return nullptr;
    return chunk_store_get(store, cx, cy, cz);
}

// A cell and its word, its chunk found through _chunk_in. Inline: the liquid
// steps read a dozen cells each, and the call cost more than the read.
__attribute__((always_inline)) inline liquid_cell_t _liquid_cell_in(chunk_store_t *store, chunk_t *home, int32_t x,
                                                                     int32_t y, int32_t z)
{
    liquid_cell_t c{};
    c.chunk = _chunk_in(store, home, x, y, z);
    if (!c.chunk)
        return c;
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    c.cell = chunk_cell_index(lx, ly, lz);
    c.word = chunk_block_get(c.chunk, lx, ly, lz);
    return c;
}

// The neighbour at face f of a cell read into c that lies off its chunk's
// shell (phys_cell_inner): in c's chunk, without a lookup.
inline liquid_cell_t _liquid_face(const liquid_cell_t &c, uint32_t f)
{
    liquid_cell_t n;
    n.chunk = c.chunk;
    n.cell = (uint32_t)((int32_t)c.cell + PHYS_FACE_CELL_STEP[f]);
    n.word = ck_block_word(c.chunk, n.cell);
    return n;
}

// _liquid_cell_in with no chunk at hand.
__attribute__((always_inline)) inline liquid_cell_t _liquid_cell(chunk_store_t *store, int32_t x, int32_t y,
                                                                  int32_t z)
{
    return _liquid_cell_in(store, nullptr, x, y, z);
}

uint16_t _push_layer_in(chunk_store_t *store, chunk_t *home, const physics_params_t *params, int32_t x, int32_t y,
                        int32_t z, uint16_t block, uint8_t phase, uint16_t amount, float delta,
                        phys_change_fn on_change, void *user);

// phys_slots_fill of slots packed from 0 (as _slots_write says), n of them.
inline uint32_t _packed_fill(const slots_t &s, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += s.amounts[i];
    return sum;
}

// phys_slots_to_cell of a cell read into c, telling what the write left.
// Slots from bound on are known to be empty (slots read from runs, then
// added to at their end, taken from or sorted, stay packed from 0).
bool _slots_write(chunk_store_t *store, const physics_params_t *params, const liquid_cell_t &c, int32_t x, int32_t y,
                  int32_t z, const slots_t &s, phys_cell_written_t *written, uint32_t bound = PHYS_SLOTS)
{
    phys_run_t runs[PHYS_SLOTS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < bound; i++)
        if (s.ids[i] != 0 && s.amounts[i] != 0)
            runs[n++] = phys_run_t{s.ids[i], s.amounts[i], s.phases[i]};
    return phys_chunk_cell_write_runs(store, c.chunk, c.cell, params, x, y, z, runs, n, written);
}

// The gas record of a cell read into c as a write left it; gas: its record
// before the write (NULL: none); now holds a record read again.
const cell_gas_t *_gas_written(const liquid_cell_t &c, const cell_gas_t *gas, const phys_cell_written_t &written,
                               cell_gas_t *now)
{
    if (written.gas_changed)
        return chunk_gas_get(c.chunk, c.cell, now) ? now : nullptr;
    return gas;
}

// The capacities of a cell read into c as a write left it; gas as above.
void _capacities_written(const physics_params_t *params, const liquid_cell_t &c, const cell_gas_t *gas,
                         const phys_cell_written_t &written, float *whole, float *matter)
{
    cell_gas_t now;
    phys_chunk_cell_heat_capacities_kept(c.chunk, c.cell, params, ck_block_word(c.chunk, c.cell),
                                         _gas_written(c, gas, written, &now), written.runs, written.count, whole,
                                         matter);
}

void _liquid_slots(const physics_params_t *params, const liquid_cell_t &c, slots_t *s)
{
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t count = phys_chunk_cell_runs(c.chunk, c.cell, c.word, runs, nullptr);
    _slots_from_runs(params, runs, count, s);
}

// phys_slots_fill and phys_slots_surface of the cell's slots, from its runs:
// merging runs into slots leaves both sums as they are.
void _liquid_levels(const physics_params_t *params, const liquid_cell_t &c, uint32_t *fill, uint32_t *level)
{
    // A word alone (most cells around a pool) is its one run.
    if (c.chunk && ck_cell_desc_at(c.chunk, c.cell)->strata_count == 0) {
        const uint16_t id = block_word_id(c.word);
        const uint32_t top = id != 0 ? block_word_top(c.word) : 0;
        const uint8_t phase = block_word_phase(c.word);
        const bool counts = top != 0 && !phys_is_medium(params, id, phase);
        *fill = counts ? top : 0;
        *level = counts && phase != PHYS_PHASE_GAS ? top : 0;
        return;
    }
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t count = phys_chunk_cell_runs(c.chunk, c.cell, c.word, runs, nullptr);
    uint32_t f = 0, l = 0;
    for (uint32_t i = 0; i < count; i++) {
        const phys_run_t &r = runs[i];
        if (r.matter == 0 || r.thickness == 0 || phys_is_medium(params, r.matter, r.phase))
            continue;
        f += r.thickness;
        if (r.phase != PHYS_PHASE_GAS)
            l += r.thickness;
    }
    *fill = f;
    *level = l;
}

void _read_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, slots_t *s)
{
    if (!store) {
        memset(s, 0, sizeof *s);
        return;
    }
    _liquid_slots(params, _liquid_cell(store, x, y, z), s);
}

// Frozen against flow, with the chunk's count of frozen cells asked first.
bool _liquid_flow_frozen(chunk_store_t *store, const liquid_cell_t &c, int32_t x, int32_t y, int32_t z)
{
    return chunk_frozen_count(c.chunk) != 0 && (physics_cell_frozen(store, x, y, z) & STATUS_FROZEN_FLOW) != 0;
}

float _slots_capacity(const slots_t &s)
{
    float c = 0.0f;
    for (uint32_t i = 0; i < PHYS_SLOTS; i++)
        if (s.ids[i] && s.amounts[i])
            c += physics_run_heat_capacity(s.ids[i], s.phases[i], (float)s.amounts[i]);
    return c;
}

// The cell's heat capacity and that of its matter alone, from one read.
// home: a chunk the caller holds (NULL: none), used when the cell lies in it.
void _capacities(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float *whole,
                 float *matter, chunk_t *home = nullptr)
{
    *whole = *matter = 0.0f;
    if (!store || !params)
        return;
    const chunk_t *chunk = _chunk_in(store, home, x, y, z);
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    const uint32_t cell = chunk_cell_index(lx, ly, lz);
    const uint64_t word = chunk_block_get(chunk, lx, ly, lz);
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t n = phys_chunk_cell_runs(chunk, cell, word, runs, nullptr);
    cell_gas_t gas;
    const bool has_gas = chunk_gas_get(chunk, cell, &gas);
    phys_chunk_cell_heat_capacities_kept(chunk, cell, params, word, has_gas ? &gas : nullptr, runs, n, whole, matter);
}

// Heat capacity of the medium filling the cell's free space.
float _medium_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       chunk_t *home = nullptr)
{
    float whole, matter;
    _capacities(store, params, x, y, z, &whole, &matter, home);
    return whole - matter;
}

// The cell's delta once a write changed how much medium it holds (held
// before): medium flowing in arrives at ambient and medium pushed out leaves
// its heat above ambient behind, so the cell's own heat stays as it was.
// now and matter: the cell's capacities after the write, whole and of matter.
inline float _mixed(float now, float matter, float held, float delta)
{
    const float grown = now - matter - held;
    return grown != 0.0f && now > 0.0f && now - grown > 0.0f ? delta * (now - grown) / now : delta;
}

// _mixed with the capacities after the write read from the store.
float _medium_mixed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    float held, float delta, chunk_t *home = nullptr)
{
    float now, matter;
    _capacities(store, params, x, y, z, &now, &matter, home);
    return _mixed(now, matter, held, delta);
}

// A word of a whole block of matter other than the medium: it fills its
// cell whatever strata it has, so nothing can be pushed in.
inline bool _whole_matter(const physics_params_t *params, uint64_t word)
{
    const uint16_t id = block_word_id(word);
    return id != 0 && block_word_top(word) >= 256 && !phys_is_medium(params, id, block_word_phase(word));
}

// Layers of an unshaped cell lie on their side when the stacking axis is not bottom to top.
bool _sideways(uint64_t word)
{
    return block_word_shape(word) == 0 && (block_word_orientation(word) & 3) != 0;
}

// A plain cell of the medium's gas word alone, as an empty write leaves it:
// gravity finds it open, settling and levelling find no substance, and
// rewriting its runs without the medium writes the same word back.
bool _open_medium(const physics_params_t *params, const liquid_cell_t &c, uint64_t word, const block_def_t *def)
{
    return params->medium != 0 && block_word_id(word) == params->medium &&
           block_word_phase(word) == PHYS_PHASE_GAS && block_word_shape(word) == 0 &&
           (block_word_orientation(word) & 3) == 0 && !(def && def->kind == BLOCK_KIND_MODELED) &&
           ck_cell_desc_at(c.chunk, c.cell)->strata_count == 0 &&
           ((word ^ phys_empty_state(params)) & BLOCK_WORD_INTEGRITY_CLEAR) == 0;
}

// place: where the cell's awake entry was found, if it was.
void _settle(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t place = CHUNK_DYN_NOWHERE)
{
    chunk_store_dynamics_tier_clear_at(store, x, y, z, place, CHUNK_TIER_MOTION);
}

// _settle of a cell read into c, through its chunk.
void _settle_in(const liquid_cell_t &c, uint32_t place)
{
    chunk_dynamics_tier_clear_at(c.chunk, c.cell, place, CHUNK_TIER_MOTION);
}

void _wake_self(const liquid_cell_t &c, float delta, float kept, uint32_t place)
{
    chunk_dynamics_wake_at(c.chunk, c.cell, place, delta, kept, CHUNK_TIER_MOTION);
}

// Wakes a cell for a tier with its own delta (0 when it has none or it is
// not finite) and no kept heat. A page entry its writer alone holds is woken
// where it lies, in one look; else the entry is found (first at place, when
// one is given) and woken there.
inline void _wake_keeping_delta(chunk_t *chunk, uint32_t cell, uint8_t tier, uint32_t place = CHUNK_DYN_NOWHERE)
{
    if (chunk_dynamics_t *e = ck_dynamics_in_place(chunk, cell)) {
        ck_dynamics_rewake(chunk, e, std::isfinite(e->delta) ? e->delta : 0.0f, 0.0f, tier);
        return;
    }
    chunk_dynamics_t d;
    const bool had = chunk_dynamics_find_at(chunk, cell, &d, &place);
    chunk_dynamics_wake_at(chunk, cell, place, had && std::isfinite(d.delta) ? d.delta : 0.0f, 0.0f, tier);
}

void _side_drip(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float delta,
                phys_change_fn on_change, void *user)
{
    phys_run_t runs[PHYS_RUNS_MAX + 1];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    if (count == 0) {
        _settle(store, x, y, z);
        return;
    }
    int li = -1;
    for (uint32_t i = 0; i < count; i++) {
        const phys_run_t &r = runs[i];
        if (r.phase == PHYS_PHASE_LIQUID && r.matter != 0 && r.matter != params->medium && !phys_run_frozen(r.matter)) {
            li = (int)i;
            break;
        }
    }
    if (li < 0) {
        _settle(store, x, y, z);
        return;
    }
    // Where the volume the liquid leaves goes: nowhere for the top run, the
    // run above when it is empty space, else a new medium run.
    enum { TO_NONE, TO_ABOVE, TO_NEW } to = TO_NONE;
    uint32_t i = (uint32_t)li;
    if (i + 1 < count) {
        const phys_run_t &above = runs[i + 1];
        if (above.matter == 0 || phys_is_medium(params, above.matter, above.phase))
            to = TO_ABOVE;
        else if (count >= PHYS_RUNS_MAX) {
            _settle(store, x, y, z);
            return;
        } else
            to = TO_NEW;
    }
    uint16_t give = std::min<uint16_t>(runs[i].thickness, PHYS_MOVE_STEP);
    uint16_t taken =
        phys_push_layer(store, params, x, y - 1, z, runs[i].matter, PHYS_PHASE_LIQUID, give, delta, on_change, user);
    // Nothing could drip: waking it again each pass would change nothing. A
    // move out of the cell below wakes it (see the neighbour wakes of a move).
    if (taken == 0) {
        _settle(store, x, y, z);
        return;
    }
    if (taken >= runs[i].thickness) {
        runs[i].matter = params->medium;
        runs[i].phase = PHYS_PHASE_GAS;
    } else {
        runs[i].thickness = (uint16_t)(runs[i].thickness - taken);
        if (to == TO_ABOVE) {
            runs[i + 1].thickness = (uint16_t)(runs[i + 1].thickness + taken);
        } else if (to == TO_NEW) {
            for (uint32_t k = count; k > i + 1; k--)
                runs[k] = runs[k - 1];
            runs[i + 1] = {params->medium, taken, PHYS_PHASE_GAS};
            count++;
        }
    }
    const float medium = delta != 0.0f ? _medium_capacity(store, params, x, y, z) : 0.0f;
    if (!phys_cell_write_runs(store, params, x, y, z, runs, count))
        return;
    chunk_dynamics_t e{};
    uint32_t place;
    if (delta != 0.0f && chunk_store_dynamics_find(store, x, y, z, &e, &place)) {
        delta = _medium_mixed(store, params, x, y, z, medium, delta);
        chunk_store_dynamics_wake_at(store, x, y, z, place, delta, e.kept, CHUNK_TIER_MOTION);
    }
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), delta, PHYS_CHANGE_BLOCK);
}

// home: the cell's chunk.
bool _kinetic_move_liquid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          chunk_t *home, slots_t *cell, uint32_t s, float *delta, phys_change_fn on_change, void *user)
{
    uint16_t id = cell->ids[s];
    uint8_t phase = cell->phases[s];
    uint16_t a = std::min<uint16_t>(cell->amounts[s], PHYS_MOVE_STEP);

    const liquid_cell_t self{home, chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z)), 0};
    const bool inner = home && phys_cell_inner(self.cell);

    // Fall. A whole block of matter below refuses it, as the push would.
    uint16_t u = 0;
    if (!inner || !_whole_matter(params, _liquid_face(self, 0).word)) // 0: down
        u = _push_layer_in(store, home, params, x, y - 1, z, id, phase, a, *delta, on_change, user);
    if (u) {
        phys_slots_take(cell->ids, cell->phases, cell->amounts, s, u);
        return true;
    }

    // Spread to the lowest side neighbour at least 32 units lower.
    uint32_t v = phys_slots_surface(cell->ids, cell->phases, cell->amounts);
    int target = -1;
    uint32_t best = 0;
    for (int f = 2; f < 6; f++) {
        const liquid_cell_t side = inner ? _liquid_face(self, (uint32_t)f)
                                         : _liquid_cell_in(store, home, x + PHYS_NEIGHBOURS[f][0], y,
                                                           z + PHYS_NEIGHBOURS[f][2]);
        // A whole block of matter fills the cell whatever lies above it: the
        // pool around a cell is mostly that, and its runs need no reading.
        if (_whole_matter(params, side.word))
            continue;
        // Beyond the position limit is a wall, not an unloaded cell to aim at.
        if (!side.chunk && !chunk_world_pos_ok(x + PHYS_NEIGHBOURS[f][0], y, z + PHYS_NEIGHBOURS[f][2]))
            continue;
        uint32_t fill = 0, level = 0;
        _liquid_levels(params, side, &fill, &level);
        if (fill >= 256)
            continue;
        if (level + PHYS_SPREAD_DROP > v)
            continue;
        if (target < 0 || level < best) {
            target = f;
            best = level;
        }
    }
    if (target >= 0) {
        u = _push_layer_in(store, home, params, x + PHYS_NEIGHBOURS[target][0], y, z + PHYS_NEIGHBOURS[target][2], id,
                           phase, a, *delta, on_change, user);
        if (u) {
            phys_slots_take(cell->ids, cell->phases, cell->amounts, s, u);
            phys_flow_report_face(params, x, y, z, (uint32_t)target, u, (int32_t)v - u, (int32_t)(best + u));
            return true;
        }
    }

    // Exchange with denser matter above.
    int32_t ay = y + 1;
    const liquid_cell_t above = inner ? _liquid_face(self, 1) : _liquid_cell_in(store, home, x, ay, z); // 1: up
    if (!above.chunk || _liquid_flow_frozen(store, above, x, ay, z))
        return false;
    uint64_t aw = above.word;
    if (block_word_shape(aw) != 0 || (block_word_orientation(aw) & 3) != 0)
        return false;
    // A word alone (no strata) is one slot at most, and only a liquid of
    // other matter can sink through: empty space, the medium, gas, a solid
    // and the mover's own matter leave nothing to exchange, unread.
    if (ck_cell_desc_at(above.chunk, above.cell)->strata_count == 0) {
        const uint16_t aid = block_word_id(aw);
        const uint8_t aph = block_word_phase(aw);
        if (aid == 0 || aph == PHYS_PHASE_SOLID || aph == PHYS_PHASE_GAS || (aid == id && aph == phase))
            return false;
    }
    slots_t up{};
    _liquid_slots(params, above, &up);
    uint32_t un = phys_slots_matter(up.ids);
    if (un == 0)
        return false;
    uint32_t F = phys_slots_fill(up.ids, up.amounts);
    int X = -1;
    for (uint32_t i = 0; i < un; i++) {
        if (up.phases[i] != PHYS_PHASE_SOLID && !phys_run_frozen(up.ids[i])) {
            X = (int)i;
            break;
        }
    }
    if (X < 0 || up.phases[X] == PHYS_PHASE_GAS || (X != 0 && F < 256))
        return false;
    uint16_t zid = up.ids[X];
    uint8_t wph = up.phases[X];
    if ((zid == id && wph == phase) || !(phys_run_density(zid, wph) > phys_run_density(id, phase) + PHYS_SINK_DENSITY))
        return false;
    if (up.amounts[X] < PHYS_MOVE_STEP || cell->amounts[s] < PHYS_MOVE_STEP)
        return false;

    // Whole cells, medium and gas included: both keep their free space, so
    // what is not exchanged keeps its heat.
    float s_up = phys_cell_heat_capacity_at_kept(store, params, x, ay, z);
    slots_t was{};
    _read_slots(store, params, x, y, z, &was);
    float s_here =
        _slots_capacity(*cell) + phys_cell_heat_capacity_at_kept(store, params, x, y, z) - _slots_capacity(was);
    float c_up = physics_run_heat_capacity(id, phase, (float)PHYS_MOVE_STEP);
    float c_down = physics_run_heat_capacity(zid, wph, (float)PHYS_MOVE_STEP);

    slots_t new_up = up, new_here = *cell;
    phys_slots_take(new_up.ids, new_up.phases, new_up.amounts, (uint32_t)X, PHYS_MOVE_STEP);
    if (!phys_slots_add(new_up.ids, new_up.phases, new_up.amounts, id, phase, PHYS_MOVE_STEP))
        return false;
    phys_slots_take(new_here.ids, new_here.phases, new_here.amounts, s, PHYS_MOVE_STEP);
    if (!phys_slots_add(new_here.ids, new_here.phases, new_here.amounts, zid, wph, PHYS_MOVE_STEP))
        return false;
    phys_sort_slots(new_up.ids, new_up.phases, new_up.amounts);
    if (!phys_slots_to_cell(store, params, x, ay, z, new_up.ids, new_up.phases, new_up.amounts))
        return false;
    phys_sort_slots(new_here.ids, new_here.phases, new_here.amounts);
    *cell = new_here;

    float t_up = phys_cell_delta(store, x, ay, z), t_here = *delta;
    float r_up = std::max(s_up - c_down, 0.0f), r_here = std::max(s_here - c_up, 0.0f);
    float nd_up = c_up + r_up > 0.0f ? (r_up * t_up + c_up * t_here) / (c_up + r_up) : t_here;
    float nd_here = c_down + r_here > 0.0f ? (r_here * t_here + c_down * t_up) / (c_down + r_here) : t_up;
    *delta = nd_here;
    if (on_change)
        on_change(user, x, ay, z, chunk_store_block_get(store, x, ay, z), nd_up, PHYS_CHANGE_BLOCK);
    phys_transfer_wake(store, params, x, ay, z, id, phase, nd_up);
    uint8_t tiers = CHUNK_TIER_MOTION;
    float t = 0.0f, p = 0.0f;
    physics_ambient_at(store, params, x, y, z, &t, &p);
    if (nd_here > 0.25f || nd_here < -0.25f || phys_cell_phase(params, zid, wph, t + nd_here, p) != wph)
        tiers |= CHUNK_TIER_HEAT;
    chunk_store_dynamics_wake(store, x, y, z, nd_here, 0.0f, tiers);
    return true;
}

// known: the cell's awake entry as read with nothing written since (has_known
// false: none) and known_place where it was; NULL reads it here, trying
// known_place first.
// home: the cell's chunk as the caller looked it up (NULL: look it up).
void _kinetic_matter(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                     uint32_t frozen, phys_change_fn on_change, void *user, const chunk_dynamics_t *known,
                     bool has_known, uint32_t known_place, chunk_t *home)
{
    if (!(params->gravity > 0.0f)) {
        _settle(store, x, y, z);
        return;
    }
    const liquid_cell_t here = _liquid_cell_in(store, home, x, y, z);
    uint64_t word = here.word;
    uint16_t id = block_word_id(word);
    const block_def_t *def = blocks_def_by_id(id);
    if (id == 0 || (def && def->kind == BLOCK_KIND_VOID)) {
        _settle(store, x, y, z);
        return;
    }
    chunk_dynamics_t entry{};
    bool has_entry;
    uint32_t place = known_place;
    if (known) {
        has_entry = has_known;
        entry = *known;
    } else {
        // The entry most often still sits where the caller found it.
        has_entry = chunk_dynamics_find_at(here.chunk, here.cell, &entry, &place);
    }
    float delta = has_entry ? entry.delta : 0.0f;
    float kept = has_entry ? entry.kept : 0.0f;

    // A fluid word is never a solid to hold or settle: only a fall under way
    // can take the cell.
    const bool fluid = id != params->medium && block_word_phase(word) != PHYS_PHASE_SOLID;
    // Open medium (gas rooms wake many such cells): no support to judge,
    // nothing to settle or level, and its runs collapse to the empty state
    // it already holds. Only a body's fall this pass can take it.
    if (_open_medium(params, here, word, def)) {
        if (!phys_gravity_fluid_cell(store, params, x, y, z))
            _settle_in(here, place);
        return;
    }
    if (fluid ? phys_gravity_fluid_cell(store, params, x, y, z)
              : phys_gravity_cell(store, params, dt, x, y, z, on_change, user))
        return;
    if (frozen & STATUS_FROZEN_FLOW) {
        _settle(store, x, y, z, place);
        return;
    }
    if (!fluid && phys_gravity_settle(store, params, x, y, z, on_change, user))
        return;

    bool changed = false;
    bool skip_bulk = false;
    bool entry_stands = true;
    if (block_word_shape(word) != 0 || (def && def->kind == BLOCK_KIND_MODELED)) {
        entry_stands = false;
        if (block_word_phase(word) == PHYS_PHASE_SOLID) {
            _settle(store, x, y, z, place);
            return;
        }
        uint64_t now = phys_shed_shape_if_nonsolid(store, params, x, y, z, word, def, true);
        if (block_word_id(now) == 0) {
            if (on_change)
                on_change(user, x, y, z, now, delta, PHYS_CHANGE_BLOCK);
            chunk_store_dynamics_clear(store, x, y, z);
            return;
        }
        if (_sideways(now)) {
            _side_drip(store, params, x, y, z, delta, on_change, user);
            return;
        }
        if (now != word) {
            changed = true;
            skip_bulk = true;
        }
        word = now;
    } else if (_sideways(word)) {
        _side_drip(store, params, x, y, z, delta, on_change, user);
        return;
    }

    // A fluid cell outside the shape branch is still as read above.
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = fluid && entry_stands ? phys_chunk_cell_runs(here.chunk, here.cell, word, runs, nullptr)
                                           : phys_cell_runs(store, x, y, z, runs, nullptr);
    // A level that does not take the cell writes nothing: the runs stand.
    // Since the entry was read only the fall state can have changed, and
    // only outside the shape branch is that all.
    // The slots of the runs as read, for the level check and the step below.
    slots_t read;
    _slots_from_runs(params, runs, count, &read);
    if (!skip_bulk && phys_bulk_level_slots(store, params, x, y, z, read.ids, read.phases, read.amounts,
                                            entry_stands ? &entry : nullptr, has_entry, on_change, user))
        return;
    bool rewritten = false;
    // The cell's word and runs as they stand in the store, until a write
    // to the cell; the step's moves write only other cells.
    bool runs_stand = fluid && entry_stands;
    if (phys_collapse_gaps(params, runs, &count)) {
        runs_stand = false;
        if (phys_cell_write_runs(store, params, x, y, z, runs, count))
            changed = rewritten = true;
    }

    // Gaps and medium runs make no slots, so the runs as read (collapsed or
    // not) give the cell's slots unless the write rebuilt the cell.
    slots_t cell; // every slot written by either
    if (rewritten)
        _read_slots(store, params, x, y, z, &cell);
    else
        cell = read;
    bool slots_changed = phys_sort_slots(cell.ids, cell.phases, cell.amounts);
    // Mixing may leave the slots in any order, gaps included.
    const bool mixing = actions_type_present(ACTION_TYPE_MIXING);
    if (mixing) {
        runs_stand = false;
        if (phys_mixing_apply(store, params, x, y, z, cell.ids, cell.phases, cell.amounts, &delta))
            slots_changed = true;
    }

    bool moved = false;
    int32_t top = phys_slots_exposed(cell.ids);
    int32_t mover = -1;
    if (top >= 0 && cell.phases[top] != PHYS_PHASE_SOLID && !phys_run_frozen(cell.ids[top])) {
        if (cell.phases[top] == PHYS_PHASE_LIQUID) {
            mover = top;
        } else {
            for (int32_t i = top - 1; i >= 0; i--) {
                if (cell.phases[i] == PHYS_PHASE_GAS)
                    continue;
                if (cell.phases[i] == PHYS_PHASE_LIQUID && !phys_run_frozen(cell.ids[i]))
                    mover = i;
                break;
            }
        }
    }
    const uint32_t fill =
        mixing ? phys_slots_fill(cell.ids, cell.amounts) : _packed_fill(cell, (uint32_t)(top + 1));
    if (mover >= 0)
        moved = _kinetic_move_liquid(store, params, x, y, z, here.chunk, &cell, (uint32_t)mover, &delta, on_change,
                                     user);
    // Slots in use, asked only of a cell that will be written.
    const uint32_t packed = mixing ? PHYS_SLOTS : moved || slots_changed ? phys_slots_matter(cell.ids) : 0;
    // Matter that left makes room for medium; the cell is still as it was.
    const bool medium_moves =
        moved && delta != 0.0f &&
        (mixing ? phys_slots_fill(cell.ids, cell.amounts) : _packed_fill(cell, packed)) != fill;
    float medium = 0.0f;
    cell_gas_t gas;
    const cell_gas_t *had_gas = nullptr;
    if (medium_moves && runs_stand) {
        float whole, matter;
        had_gas = chunk_gas_get(here.chunk, here.cell, &gas) ? &gas : nullptr;
        phys_chunk_cell_heat_capacities_kept(here.chunk, here.cell, params, here.word, had_gas, runs, count, &whole,
                                             &matter);
        medium = whole - matter;
    } else if (medium_moves) {
        medium = _medium_capacity(store, params, x, y, z, here.chunk);
    }
    phys_cell_written_t written;
    if ((slots_changed || moved) &&
        _slots_write(store, params, here, x, y, z, cell, &written, packed)) {
        changed = true;
        if (medium_moves && runs_stand && written.count) {
            float now, matter;
            _capacities_written(params, here, had_gas, written, &now, &matter);
            delta = _mixed(now, matter, medium, delta);
        } else if (medium_moves) {
            delta = _medium_mixed(store, params, x, y, z, medium, delta, here.chunk);
        }
    }
    if (changed && on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), delta, PHYS_CHANGE_BLOCK);
    if (moved) {
        bool holds = phys_slots_matter(cell.ids) > 0;
        const bool inner = here.chunk && phys_cell_inner(here.cell);
        for (int n = 0; n < 6; n++) {
            int32_t nx = x + PHYS_NEIGHBOURS[n][0], ny = y + PHYS_NEIGHBOURS[n][1], nz = z + PHYS_NEIGHBOURS[n][2];
            const liquid_cell_t nc =
                inner ? _liquid_face(here, (uint32_t)n) : _liquid_cell_in(store, here.chunk, nx, ny, nz);
            uint64_t nw = nc.word;
            uint16_t nid = block_word_id(nw);
            if (nid == 0) {
                chunk_strata_t st{};
                cell_gas_t gas{};
                bool strata = chunk_strata_get(nc.chunk, nc.cell, &st) && st.count > 0;
                if (!strata && !chunk_gas_get(nc.chunk, nc.cell, &gas))
                    continue;
            }
            if (phys_is_medium(params, nid, block_word_phase(nw)))
                continue;
            // A solid beside matter that stays has nothing to do, but a cell
            // above whose layers lie on their side may drip into the room.
            if (block_word_phase(nw) == PHYS_PHASE_SOLID && holds && !(n == 1 && _sideways(nw)))
                continue;
            _wake_keeping_delta(nc.chunk, nc.cell, CHUNK_TIER_MOTION);
        }
        _wake_self(here, delta, kept, place);
        return;
    }
    if (changed) {
        _wake_self(here, delta, kept, place);
        return;
    }
    _settle_in(here, place);
}

} // namespace

uint16_t phys_push_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t block, uint8_t phase, uint16_t amount, float delta, phys_change_fn on_change,
                         void *user)
{
    return _push_layer_in(store, nullptr, params, x, y, z, block, phase, amount, delta, on_change, user);
}

namespace {

// phys_push_layer with the pushing cell's chunk (NULL: none) for a target in it.
uint16_t _push_layer_in(chunk_store_t *store, chunk_t *home, const physics_params_t *params, int32_t x, int32_t y,
                        int32_t z, uint16_t block, uint8_t phase, uint16_t amount, float delta,
                        phys_change_fn on_change, void *user)
{
    if (!store || !params || amount == 0 || block == 0 || !chunk_world_pos_ok(x, y, z))
        return 0;
    const liquid_cell_t target = _liquid_cell_in(store, home, x, y, z);
    if (!target.chunk || _liquid_flow_frozen(store, target, x, y, z))
        return 0;
    if (_sideways(target.word))
        return 0;
    // A whole block of matter leaves no room, as in the spread's look around.
    if (_whole_matter(params, target.word))
        return 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t n_runs = phys_chunk_cell_runs(target.chunk, target.cell, target.word, runs, nullptr);
    slots_t s; // every slot written by the read
    _slots_from_runs(params, runs, n_runs, &s);
    const uint32_t n = phys_slots_matter(s.ids);
    uint32_t fill = _packed_fill(s, n);
    if (fill > 255)
        return 0;
    uint16_t units = (uint16_t)(std::min<uint32_t>(256 - fill, amount) & ~15u);
    if (units == 0)
        return 0;
    bool existing = false;
    for (uint32_t i = 0; i < n; i++) {
        if (s.ids[i] == block && s.phases[i] == phase) {
            s.amounts[i] = (uint16_t)(s.amounts[i] + units);
            existing = true;
            break;
        }
    }
    if (!existing) {
        if (n >= PHYS_SLOTS)
            return 0;
        s.ids[n] = block;
        s.phases[n] = phase;
        s.amounts[n] = units;
        phys_sort_slots(s.ids, s.phases, s.amounts);
    }
    chunk_dynamics_t entry;
    float t0 = chunk_dynamics_get(target.chunk, target.cell, &entry) && std::isfinite(entry.delta) ? entry.delta : 0.0f;
    // Mixed over the whole cell: the medium the matter displaces leaves its
    // heat above ambient behind, and what stays takes the mixed temperature.
    cell_gas_t gas;
    const bool has_gas = chunk_gas_get(target.chunk, target.cell, &gas);
    const float held = phys_chunk_cell_heat_capacity_kept(target.chunk, target.cell, params, target.word,
                                                     has_gas ? &gas : nullptr, runs, n_runs);
    phys_cell_written_t written;
    if (!_slots_write(store, params, target, x, y, z, s, &written, existing ? n : n + 1))
        return 0;
    float c = physics_run_heat_capacity(block, phase, (float)units);
    float now;
    if (written.count) {
        cell_gas_t gas_now;
        now = phys_chunk_cell_heat_capacity_kept(target.chunk, target.cell, params,
                                                 ck_block_word(target.chunk, target.cell),
                                                 _gas_written(target, has_gas ? &gas : nullptr, written, &gas_now),
                                                 written.runs, written.count);
    } else {
        now = phys_chunk_cell_heat_capacity_at_kept(target.chunk, target.cell, params);
    }
    float nd = now > 0.0f ? (t0 * held + c * delta) / now : delta;
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), nd, PHYS_CHANGE_BLOCK);
    phys_transfer_wake_in(store, target.chunk, target.cell, params, x, y, z, block, phase, nd);
    if (!existing && (blocks_sim_flags(block) & BLOCK_SIM_WETTING))
        phys_wet_spread(store, params, x, y, z, block, on_change, user);
    return units;
}

} // namespace

void phys_kinetic_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                       int32_t z, phys_change_fn on_change, void *user)
{
    if (!store || !params || !chunk_world_pos_ok(x, y, z))
        return;
    const uint32_t cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    // The steps hold the chunk throughout, as they hold the chunks of the
    // cells they write.
    chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    uint32_t frozen = chunk_frozen_count(chunk) != 0 ? physics_cell_frozen(store, x, y, z) : 0;
    chunk_dynamics_t entry{};
    uint32_t place;
    bool has = chunk_dynamics_find(chunk, cell, &entry, &place);
    bool matter_due = !has || (entry.tiers & CHUNK_TIER_MOTION);
    bool flow_frozen = (frozen & STATUS_FROZEN_FLOW) != 0;
    if (flow_frozen) {
        if (matter_due)
            _kinetic_matter(store, params, dt, x, y, z, frozen, on_change, user, &entry, has, place, chunk);
        chunk_store_dynamics_tier_clear(store, x, y, z, CHUNK_TIER_GAS);
        return;
    }
    bool wrote = false;
    bool gas = phys_gas_cell_step_read(store, params, x, y, z, dt, on_change, user, chunk, has, &entry, &wrote);
    if (matter_due)
        _kinetic_matter(store, params, dt, x, y, z, frozen, on_change, user, wrote ? nullptr : &entry, has, place,
                        chunk);
    // The chunk the steps held throughout; one that was not loaded when the
    // step began is asked for again.
    chunk_t *now = chunk ? chunk : chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!now)
        return;
    if (gas) {
        // The entry most often still sits where the step began.
        _wake_keeping_delta(now, cell, CHUNK_TIER_GAS, place);
    } else {
        chunk_dynamics_tier_clear_at(now, cell, place, CHUNK_TIER_GAS);
    }
}
