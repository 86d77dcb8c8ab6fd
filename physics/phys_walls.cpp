// Walls, bursts and blasts. See phys_walls.h.
#include "physics/phys_walls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "engine/ids.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

// A reach of 32 gives a side of 65 cells, so the cube around a blast origin holds 274625 cells,
// one bit each in the seen table.
#define _BLAST_SIDE (2 * PHYS_BLAST_REACH + 1)
#define _BLAST_BITS (_BLAST_SIDE * _BLAST_SIDE * _BLAST_SIDE)

// State of the draws that round fractional leak packets. Each thread starts from the same seed, so
// results depend on the order of leak steps on that thread.
static thread_local uint64_t g_wall_rand = 0x9e3779b97f4a7c15ull;
// The blast walk's tables, made on a thread's first walk.
static thread_local std::vector<uint64_t> g_blast_seen;
// Three entries per queued cell, in the order x, y, z, with room for PHYS_BLAST_CELLS cells.
static thread_local std::vector<int32_t> g_blast_queue;

static float _wall_strength(const block_def_t *def)
{
    // Written as a negated comparison so that a strength that is not a number also counts as no
    // strength.
    if (!def || !def->has_properties || !(def->props.strength > 0.0f))
        return 0.0f;
    return def->props.strength;
}

// A modeled block counts with its whole strength, a shaped block by its share of the cell, and a
// layered cell by the thickness of its solid runs. Whichever applies is then reduced by the crack
// status.
float phys_wall_rating(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       bool *is_wall)
{
    if (is_wall)
        *is_wall = false;
    if (!store)
        return 0.0f;
    phys_gas_cell_t view;
    phys_gas_cell_read(store, params, x, y, z, &view);
    // This depends on volume alone: a full cell of matter without strength is a wall with rating
    // 0, so callers that need a holding wall test both results.
    if (is_wall)
        *is_wall = view.loaded && view.free == 0;
    if (!view.loaded || !chunk_world_pos_ok(x, y, z))
        return 0.0f;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    const block_def_t *def = id ? blocks_def_by_id(id) : nullptr;
    if (!def)
        return 0.0f;
    float c = 1.0f;
    uint16_t cracked = status_cracked_id();
    status_entry_t e{};
    // A crack of 25 leaves 0.75 of the rating and one of 100 leaves nothing. The lower bound keeps
    // a value above 100 from making the rating negative.
    if (cracked && chunk_store_status_get(store, x, y, z, cracked, &e))
        c = fmaxf(0.0f, 1.0f - e.value / 100.0f);
    if (def->kind == BLOCK_KIND_MODELED)
        return _wall_strength(def) * c;
    uint8_t shape = block_word_shape(word);
    // The factor is one sixteenth: a shape of 8 units holds half of the block's strength.
    if (shape != 0)
        return (float)shapes_units(shape) * _wall_strength(def) * c * 0.0625f;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs_at(store, word, x, y, z, runs, nullptr);
    float sum = 0.0f;
    // Thickness is in 1/256 of a cell. Solid runs of 192 at strength 1000 and 64 at strength 2000
    // give 750 + 500 = 1250, while runs in other phases add nothing.
    for (uint32_t i = 0; i < n; i++)
        if (runs[i].phase == PHYS_PHASE_SOLID && runs[i].matter != 0)
            sum += (float)runs[i].thickness / 256.0f * _wall_strength(blocks_def_by_id(runs[i].matter));
    return c * sum;
}

// A partly filled cell can have a positive rating from its solid runs, yet gas passes through its
// free volume, so it is reported as 0 here.
float physics_wall_rating(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    bool wall = false;
    float r = phys_wall_rating(store, params, x, y, z, &wall);
    return wall ? r : 0.0f;
}

float physics_wall_flaw(int32_t x, int32_t y, int32_t z)
{
    // Hashes the position alone, so a cell gets the same factor on every call with nothing stored.
    // The products are unsigned because they are meant to wrap.
    uint32_t h = ((uint32_t)x * 0x8da6b343u) ^ ((uint32_t)y * 0xd8163841u) ^ ((uint32_t)z * 0xcb1ab31fu);
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    // The low 16 bits are spread over the range: 0 gives 0.8 and 65535 gives 1.2.
    return (float)((h ^ (h >> 12)) & 0xffffu) * 0.4f / 65535.0f + 0.8f;
}

bool phys_wall_overpressured(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    // Most cells hold no gas record: that answers before the volume is read.
    cell_gas_t gas;
    if (!store || !chunk_store_gas_get(store, x, y, z, &gas))
        return false;
    phys_gas_cell_t v;
    phys_gas_cell_read(store, params, x, y, z, &v);
    // Compares units with capacity, not pascals, so the temperature of the gas plays no part in
    // this test.
    return v.loaded && v.total > v.capacity;
}

uint32_t physics_cell_free_volume(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z)
{
    phys_gas_cell_t v;
    phys_gas_cell_read(store, params, x, y, z, &v);
    // A result of 0 does not tell a full cell from one that is not loaded; phys_wall_rating does,
    // through is_wall.
    return v.loaded ? v.free : 0;
}

// Walks from the gas cell at x, y, z along the face, adding up ratings until it meets a cell that
// is not a rated wall, then compares the pressures at both ends. The gas cell itself is not part
// of the wall.
bool phys_wall_load_face(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint32_t face, float inside_pressure, phys_wall_load_t *out)
{
    phys_wall_load_t r;
    memset(&r, 0, sizeof r);
    // The result is built in r and copied out only on success, so a walk that fails halfway leaves
    // zeros and not a half-filled load.
    if (out)
        *out = r;
    if (!store || !params || face >= 6)
        return false;
    const int8_t *d = PHYS_NEIGHBOURS[face];
    float sum = 0.0f;
    int32_t cx = x, cy = y, cz = z;
    // The loop needs no bound of its own: each pass either adds a rated cell, which is allowed 8
    // times, or leaves the loop.
    for (uint32_t i = 1;; i++) {
        cx += d[0];
        cy += d[1];
        cz += d[2];
        phys_gas_cell_t v;
        phys_gas_cell_read(store, params, cx, cy, cz, &v);
        float rating = v.loaded && v.free == 0 ? phys_wall_rating(store, params, cx, cy, cz, nullptr) : 0.0f;
        if (v.loaded && v.free == 0 && rating > 0.0f) {
            // Eight rated cells are accepted, with the ninth cell as the far side. If the ninth is
            // rated too, the wall is too thick to be judged.
            if (i > PHYS_WALL_MAX_THICKNESS)
                return false;
            sum += rating;
            // The cell touching the gas stands for the whole wall, however many cells lie behind
            // it.
            if (i == 1) {
                r.wall_x = cx;
                r.wall_y = cy;
                r.wall_z = cz;
            }
            r.thickness = (uint8_t)i;
            continue;
        }
        // Either no wall touches the gas cell, or the far side is not loaded and its pressure is
        // unknown.
        if (i == 1 || !v.loaded)
            return false;
        if (v.free == 0) {
            // A full cell without a rating closes off the far side only when it holds a block;
            // with block id 0 there is no load to report.
            if (block_word_id(chunk_store_block_get(store, cx, cy, cz)) == 0)
                return false;
            r.open = 0;
        } else {
            r.open = 1;
        }
        break;
    }
    r.outside_x = cx;
    r.outside_y = cy;
    r.outside_z = cz;
    r.inside_pressure = inside_pressure;
    r.outside_pressure = physics_cell_pressure(store, params, cx, cy, cz);
    r.pressure_difference = inside_pressure - r.outside_pressure;
    r.rating_sum = sum;
    // With 500000 Pa inside, 100000 Pa outside and two cells rated 150000 each, the load is 400000
    // / 300000, about 1.33. Above 1 the wall is overloaded and cracks.
    r.load = sum != 0.0f ? r.pressure_difference / sum : 0.0f;
    if (out)
        *out = r;
    return true;
}

// Works from the wall outwards: each neighbour with gas volume is taken as the inside in turn, and
// phys_wall_load_face looks back from it through this cell.
bool physics_wall_load(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       phys_wall_load_t *out)
{
    if (out)
        memset(out, 0, sizeof *out);
    if (!store || !params || !out || physics_wall_rating(store, params, x, y, z) <= 0.0f)
        return false;
    bool found = false;
    for (uint32_t f = 0; f < 6; f++) {
        int32_t nx = x + PHYS_NEIGHBOURS[f][0], ny = y + PHYS_NEIGHBOURS[f][1], nz = z + PHYS_NEIGHBOURS[f][2];
        phys_gas_cell_t v;
        phys_gas_cell_read(store, params, nx, ny, nz, &v);
        if (!v.loaded || v.free == 0)
            continue;
        phys_wall_load_t l;
        // Flipping the lowest bit of a face index gives the opposite face, because PHYS_NEIGHBOURS
        // stores opposite directions in pairs: 2 is -x and 3 is +x. Reordering that table would
        // break this.
        if (!phys_wall_load_face(store, params, nx, ny, nz, f ^ 1u, physics_cell_pressure(store, params, nx, ny, nz),
                                 &l))
            continue;
        // A load is negative where the far side has the higher pressure, so the first one is taken
        // whatever its sign and not compared with the zeroed out.
        if (!found || l.load > out->load)
            *out = l;
        found = true;
    }
    return found;
}

// Pressure in atmospheres of total units in a view's capacity, never below
// the floor (the medium's 1 atm, 0 without one).
static float _wall_leak_atm(uint32_t total, uint32_t capacity, float floor)
{
    // Without capacity there is nothing to divide by, so the bare unit count is the pressure: 16
    // units read as 16 atm.
    const float r = capacity ? (float)total / (float)capacity : (float)total;
    return r > floor ? r : floor;
}

// Whether gas can still leak from a cell holding total units into the outside
// cell: while one more packet narrows the pressure gap between the two sides,
// as gas motion equalises. A packet that would leave the outside above the
// inside is held back, so two cells never hand one back and forth; an outside
// cell at 1 atm in a medium world still takes one, to pass it on to its own
// neighbours.
static bool _wall_leak_open(chunk_store_t *store, const physics_params_t *params, const phys_gas_cell_t *view,
                            const phys_wall_load_t *l)
{
    // A packet is 16 units, so a smaller total cannot give one, and subtracting 16 from it below
    // would go under zero.
    if (view->total <= 15)
        return false;
    phys_gas_cell_t out;
    phys_gas_cell_read(store, params, l->outside_x, l->outside_y, l->outside_z, &out);
    const bool medium = params->medium != 0;
    // In a world with a medium, a cell that is not in vacuum reads at least 1 atm even when it
    // holds no units. Each side gets its own floor because only one of them may be in vacuum.
    const float fin = medium && !view->vacuum ? 1.0f : 0.0f, fout = medium && !out.vacuum ? 1.0f : 0.0f;
    const float before = fabsf(_wall_leak_atm(view->total, view->capacity, fin) -
                               _wall_leak_atm(out.total, out.capacity, fout));
    // Take capacities of 256 and no medium. From 300 against 280 units the gap shrinks from 20 to
    // 12 and gas may leak; from 290 against 280 it would grow from 10 to 22, so the packet stays.
    const float after = fabsf(_wall_leak_atm(view->total - 16, view->capacity, fin) -
                              _wall_leak_atm(out.total + 16, out.capacity, fout));
    // The small margin keeps a rounding difference from counting as a narrower gap.
    return after < before - 0.0001f;
}

bool phys_wall_gas_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        phys_gas_cell_t *view, float pressure, float gas_temperature, float dt,
                        phys_gas_heat_t *heat, phys_change_fn on_change, void *user, bool *keep_awake)
{
    // No face is known to be open here, so each neighbour without a crack is rated.
    return phys_wall_gas_step_open(store, params, x, y, z, view, pressure, gas_temperature, dt, heat, on_change, user,
                                   keep_awake, 0);
}

// For each face in turn: find the load, grow the crack if the wall is overloaded, burst it at 100,
// then leak through it if it is one cell thick. The view is changed along the way, so a later face
// sees the gas that is left after the earlier ones.
bool phys_wall_gas_step_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_gas_cell_t *view, float pressure, float gas_temperature, float dt,
                             phys_gas_heat_t *heat, phys_change_fn on_change, void *user, bool *keep_awake,
                             uint8_t open_faces)
{
    if (!store || !params || !view)
        return false;
    bool leaked = false;
    uint16_t cracked = status_cracked_id();
    for (uint32_t h = 0; h < 6; h++) {
        int32_t nx = x + PHYS_NEIGHBOURS[h][0], ny = y + PHYS_NEIGHBOURS[h][1], nz = z + PHYS_NEIGHBOURS[h][2];
        status_entry_t crack{};
        // Read before the open_faces hint is used, so a neighbour that carries a crack is handled
        // whatever the hint says.
        bool has_crack = cracked && chunk_store_status_get(store, nx, ny, nz, cracked, &crack);
        phys_wall_load_t l;
        float t = 0.0f;
        if (has_crack) {
            // An existing crack skips the rating test below, because a cracked wall goes on
            // leaking when its load is no longer above 1.
            if (!phys_wall_load_face(store, params, x, y, z, h, pressure, &l))
                continue;
            t = crack.value;
        } else {
            // A neighbour with gas volume is no wall: its rating cannot matter.
            if (open_faces & (1u << h))
                continue;
            bool wall = false;
            float r = phys_wall_rating(store, params, nx, ny, nz, &wall);
            // A cheap test before the walk: the sum of ratings is at least r, so with an outside
            // pressure of zero or more the load cannot pass 1 unless the pressure alone exceeds r.
            if (!wall || !(r > 0.0f) || !(pressure > r))
                continue;
            if (!phys_wall_load_face(store, params, x, y, z, h, pressure, &l))
                continue;
        }
        // A burst_time of 0 turns crack growth off; existing cracks can still leak.
        if (l.load > 1.0f && cracked && params->burst_time > 0.0f) {
            // At load 2 and flaw 1 a sound wall reaches 100 in burst_time seconds. At load 1.5, dt
            // 0.5 and burst_time 2 it gains 12.5. The value is capped at 100.
            float value = fminf(100.0f, (l.load - 1.0f) * 100.0f * dt / params->burst_time *
                                            physics_wall_flaw(nx, ny, nz) + t);
            uint64_t word = chunk_store_block_get(store, nx, ny, nz);
            // An existing crack keeps the block id it was recorded with; a new one takes the block
            // that stands there now.
            status_entry_t e{cracked, has_crack ? crack.block : block_word_id(word), value};
            if (chunk_store_status_set(store, nx, ny, nz, e) && on_change)
                on_change(user, nx, ny, nz, chunk_store_block_get(store, nx, ny, nz), phys_cell_delta(store, nx, ny, nz),
                          PHYS_CHANGE_STATUS);
            if (keep_awake)
                *keep_awake = true;
            // The handler gets the wall cell first and the gas cell second. It may change the
            // world, so nothing known about the neighbours before the call may be relied on after
            // it.
            if (value >= 100.0f) {
                if (params->on_burst) {
                    params->on_burst(params->burst_user, nx, ny, nz, x, y, z, l.pressure_difference);
                    open_faces = 0; // the burst may have changed any neighbour
                }
                // At 100 the leak below runs at its full rate in this same pass. A crack that
                // stays under 100 leaks by the value it had before this step, so a newly cracked
                // wall does not leak yet.
                t = 100.0f;
            }
        }
        // Gas passes only through a wall one cell thick, with gas volume behind it and the higher
        // pressure on this side.
        if (l.thickness != 1 || !l.open || !(l.pressure_difference > 0.0f) || !(t > 0.0f) ||
            !(params->wall_leak > 0.0f))
            continue;
        // A crack of 50, a difference of 5 standard pressures, a wall_leak of 0.05 and a dt of 1
        // give 0.125 packets. The fraction is settled by a draw, here about one packet in eight
        // steps, so slow leaks still add up.
        float n = t / 100.0f * (l.pressure_difference / PHYS_PRESSURE_STANDARD) * params->wall_leak * dt;
        float whole = floorf(n);
        uint32_t packets = (uint32_t)whole;
        if (rand_next_float(&g_wall_rand) < n - whole)
            packets++;
        // The view is the gas step's working record: what the step already
        // gave away this pass is not in the store yet, so reading the store
        // here would hand it back.
        view->total = phys_gas_total(&view->gas);
        // The gap is tested again before each packet, since the previous one changed both sides; a
        // large packet count therefore stops near balance.
        for (uint32_t p = 0; p < packets && _wall_leak_open(store, params, view, &l); p++) {
            int32_t best = -1;
            // The species with the largest amount goes first, and on a tie the earlier one. It is
            // picked again for each packet, so a mixture does not leak one species only.
            for (uint32_t i = 0; i < view->gas.count && i < CHUNK_GAS_SPECIES_MAX; i++)
                if (best < 0 || view->gas.species[i].amount > view->gas.species[best].amount)
                    best = (int32_t)i;
            if (best < 0)
                break;
            uint32_t placed = phys_gas_give(store, params, l.outside_x, l.outside_y, l.outside_z,
                                            view->gas.species[best].block, PHYS_GAS_PACKET, gas_temperature, heat,
                                            on_change, user);
            if (placed == 0)
                break;
            phys_gas_take(&view->gas, best, placed);
            // Written back after each packet so that the store agrees with the view before the
            // next packet is placed.
            chunk_store_gas_set(store, x, y, z, view->gas.species, view->gas.count);
            view->total = phys_gas_total(&view->gas);
            leaked = true;
        }
        // Stays awake as long as another packet could pass, even when this step's draw gave none;
        // otherwise a slow leak would stop at the first empty draw.
        if (_wall_leak_open(store, params, view, &l) && keep_awake)
            *keep_awake = true;
    }
    return leaked;
}

// Whether none of the cells a wall ray from (x, y, z) can reach holds gas.
static bool _walls_ray_gasless(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const int8_t d[3])
{
    static_assert(PHYS_WALL_MAX_THICKNESS < CHUNK_SIZE, "a ray spans at most two chunks");
    const int32_t far = PHYS_WALL_MAX_THICKNESS;
    // The first and last cells of the ray name the only chunks it can touch. If neither is cached
    // with a gas record, the cell by cell search is skipped.
    const chunk_t *near_chunk =
        chunk_store_cached(store, chunk_coord_of(x + d[0]), chunk_coord_of(y + d[1]), chunk_coord_of(z + d[2]));
    const chunk_t *far_chunk = chunk_store_cached(store, chunk_coord_of(x + d[0] * far), chunk_coord_of(y + d[1] * far),
                                                  chunk_coord_of(z + d[2] * far));
    if ((!near_chunk || near_chunk->gas_count == 0) && (!far_chunk || far_chunk->gas_count == 0))
        return true;
    for (int32_t i = 1; i <= PHYS_WALL_MAX_THICKNESS; i++) {
        cell_gas_t gas;
        if (chunk_store_gas_get(store, x + d[0] * i, y + d[1] * i, z + d[2] * i, &gas))
            return false;
    }
    return true;
}

// Follows six rays from the changed cell through rated walls to the first cell that is not one,
// and wakes that cell if it is over-pressured, so that its gas step can judge the altered wall
// again.
void physics_wall_changed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || !params)
        return;
    // Rays that all stay inside one chunk without gas reach none: one look
    // answers for the six.
    const int32_t far = PHYS_WALL_MAX_THICKNESS;
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    // From 8 up to CHUNK_SIZE - 9 on each axis, eight steps either way stay in the same chunk.
    if (lx >= (uint32_t)far && lx < (uint32_t)(CHUNK_SIZE - far) && ly >= (uint32_t)far &&
        ly < (uint32_t)(CHUNK_SIZE - far) && lz >= (uint32_t)far && lz < (uint32_t)(CHUNK_SIZE - far)) {
        const chunk_t *chunk = chunk_store_cached(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
        if (!chunk || chunk->gas_count == 0)
            return;
    }
    for (uint32_t f = 0; f < 6; f++) {
        const int8_t *d = PHYS_NEIGHBOURS[f];
        // Only a cell with a gas record can be overpressured: a ray with none
        // along its reach wakes nothing wherever its walls end, and walking
        // them costs a volume read each.
        if (_walls_ray_gasless(store, x, y, z, d))
            continue;
        int32_t cx = x, cy = y, cz = z;
        // The changed cell counts as one of the 8 wall cells, so at most 7 more lie beyond it and
        // the gas is reached by the eighth step.
        for (uint32_t i = 0; i < PHYS_WALL_MAX_THICKNESS; i++) {
            cx += d[0];
            cy += d[1];
            cz += d[2];
            bool wall = false;
            // The rating call has to stay on the left, because it fills wall for the test on the
            // right.
            if (phys_wall_rating(store, params, cx, cy, cz, &wall) > 0.0f && wall)
                continue;
            if (phys_wall_overpressured(store, params, cx, cy, cz)) {
                chunk_store_dynamics_wake_keep(store, cx, cy, cz, phys_cell_delta(store, cx, cy, cz), 0.0f,
                                               CHUNK_TIER_MOTION, CHUNK_KEEP_KEPT);
            }
            break;
        }
    }
}

float _blast_cell_work(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       float ambient_pressure, float *out_pressure)
{
    if (out_pressure)
        *out_pressure = 0.0f;
    if (!store || !params)
        return 0.0f;
    phys_gas_cell_t v;
    phys_gas_cell_read(store, params, x, y, z, &v);
    // Gas at or below its capacity in units has no work to give, however hot it is.
    if (!v.loaded || v.free == 0 || v.total <= v.capacity)
        return 0.0f;
    float t_amb = 0.0f, p_amb = 0.0f;
    physics_ambient(params, x, y, z, &t_amb, &p_amb);
    float p = phys_gas_cell_pressure(store, params, x, y, z, &v, t_amb, p_amb, phys_cell_delta(store, x, y, z));
    // Set before the next test, so a caller gets the pressure even when it is too low to do work.
    if (out_pressure)
        *out_pressure = p;
    if (!(p > 0.0f) || !(p > ambient_pressure))
        return 0.0f;
    const float gm1 = 1.4f - 1.0f, expo = (1.4f - 1.0f) / 1.4f;
    float volume = (float)v.free / 256.0f;
    // One whole free cell at 1000000 Pa against 100000 Pa gives 2500000 * (1 - 0.518), about 1.2
    // million J. The test above keeps the ratio below 1 and the result positive.
    float w = volume * p / gm1 * (1.0f - powf(ambient_pressure / p, expo));
    return std::isfinite(w) ? w : 0.0f;
}

// A breadth-first flood from the origin through cells that can still do work. The tables belong to
// the thread and on_change is called during the walk, so a handler must not start another blast
// walk on the same thread.
float _blast_region(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    float ambient_pressure, uint32_t limit, float scale, phys_change_fn on_change, void *user)
{
    if (g_blast_seen.empty()) {
        g_blast_seen.resize((_BLAST_BITS + 63) / 64);
        g_blast_queue.resize(3 * PHYS_BLAST_CELLS);
    }
    std::fill(g_blast_seen.begin(), g_blast_seen.end(), 0);
    if (_blast_cell_work(store, params, x, y, z, ambient_pressure, nullptr) <= 0.0f)
        return 0.0f;
    // The origin is queued in any case, so limits of 0 and 1 both give the origin alone.
    const uint32_t cap = limit < PHYS_BLAST_CELLS ? limit : PHYS_BLAST_CELLS;
    auto seen_bit = [&](int32_t cx, int32_t cy, int32_t cz) {
        // Numbers the cells of the cube with x running fastest; the origin is 137312. Positions
        // beyond the reach would index outside the table, so the distance check has to come before
        // this call.
        uint32_t i = (uint32_t)((cx - x + PHYS_BLAST_REACH) +
                                _BLAST_SIDE * ((cy - y + PHYS_BLAST_REACH) + _BLAST_SIDE * (cz - z + PHYS_BLAST_REACH)));
        return i;
    };
    uint32_t origin = seen_bit(x, y, z);
    g_blast_seen[origin >> 6] |= 1ull << (origin & 63);
    g_blast_queue[0] = x;
    g_blast_queue[1] = y;
    g_blast_queue[2] = z;
    uint32_t head = 0, tail = 1;
    double total = 0.0;
    while (head < tail) {
        int32_t cx = g_blast_queue[3 * head], cy = g_blast_queue[3 * head + 1], cz = g_blast_queue[3 * head + 2];
        head++;
        float w = _blast_cell_work(store, params, cx, cy, cz, ambient_pressure, nullptr);
        // A cell without work is not expanded, which ends the region there, though it has already
        // used a place in the queue.
        if (!(w > 0.0f))
            continue;
        // Heat is taken out as a negative amount and the sign of the answer is turned back, so
        // total sums what the cells gave and not what was asked of them.
        if (scale > 0.0f)
            w = -physics_cell_heat_add(store, params, cx, cy, cz, -w * scale, 0.0f, on_change, user);
        total += w;
        for (uint32_t f = 0; f < 6 && tail < cap; f++) {
            int32_t nx = cx + PHYS_NEIGHBOURS[f][0], ny = cy + PHYS_NEIGHBOURS[f][1], nz = cz + PHYS_NEIGHBOURS[f][2];
            if (std::abs(nx - x) > PHYS_BLAST_REACH || std::abs(ny - y) > PHYS_BLAST_REACH ||
                std::abs(nz - z) > PHYS_BLAST_REACH)
                continue;
            uint32_t b = seen_bit(nx, ny, nz);
            if (g_blast_seen[b >> 6] & (1ull << (b & 63)))
                continue;
            // Marked when queued and not when visited; otherwise a cell reached from two sides
            // would be queued and counted twice.
            g_blast_seen[b >> 6] |= 1ull << (b & 63);
            g_blast_queue[3 * tail] = nx;
            g_blast_queue[3 * tail + 1] = ny;
            g_blast_queue[3 * tail + 2] = nz;
            tail++;
        }
    }
    return (float)total;
}

float physics_blast_energy(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           float ambient_pressure, uint32_t limit)
{
    // A scale of 0 makes the walk read only, so no change handler is needed.
    return _blast_region(store, params, x, y, z, ambient_pressure, limit, 0.0f, nullptr, nullptr);
}

float physics_blast_draw(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float ambient_pressure, float energy, uint32_t limit, phys_change_fn on_change, void *user)
{
    if (!(energy > 0.0f))
        return 0.0f;
    // One walk measures the region and a second draws from it. Both need the same origin, limit
    // and ambient pressure, or the share would be worked out for another region.
    float total = physics_blast_energy(store, params, x, y, z, ambient_pressure, limit);
    if (!(total > 0.0f))
        return 0.0f;
    // Asking 200 J of a region with 800 J takes a quarter of each cell's work; asking for more
    // than there is takes all of it and no more.
    float scale = fminf(energy / total, 1.0f);
    return _blast_region(store, params, x, y, z, ambient_pressure, limit, scale, on_change, user);
}

float physics_blast_overpressure(float energy, float distance, float ambient_pressure)
{
    if (!(energy > 0.0f) || !(ambient_pressure > 0.0f))
        return 0.0f;
    // Distance scaled by the cube root of the energy in kilograms of TNT, at 4184000 J each. The
    // floor of 0.05 m keeps the result finite at the centre.
    float z = fmaxf(distance, 0.05f) / cbrtf(energy / 4184000.0f);
    float a = z / 4.5f, b = z / 0.048f, c = z / 0.32f, d = z / 1.35f;
    // For 4184000 J at 4.5 m, z is 4.5 and the overpressure comes to about 0.35 of the ambient
    // pressure.
    float p = ambient_pressure * 808.0f * (1.0f + a * a) / sqrtf((1.0f + b * b) * (1.0f + c * c) * (1.0f + d * d));
    return std::isfinite(p) ? p : 0.0f;
}
