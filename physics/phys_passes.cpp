/*
 * Steps the awake cells of many chunks under a shared budget, and settles the phases and awake
 * entries of single chunks. Both ticks go through _tick, which gives the halo set first call on
 * the cell budget and passes what is left to the overflow set. The walk keeps its place at two
 * levels: a cursor per set picks the first chunk, and a cursor per chunk and tier picks the first
 * cell. A tier stamp on each chunk records the last pass that finished it, so a chunk that was
 * passed over gets a longer time step. The two chunk functions at the end work without a store,
 * reading cells as runs of matter and writing phases or entries back.
 */
#include "physics/phys_passes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "physics/phys_fire.h"
#include "physics/phys_gravity.h"
#include "physics/phys_heat.h"
#include "physics/phys_level.h"
#include "physics/phys_liquid.h"
#include "physics/phys_runs.h"
#include "physics/phys_thermal.h"
#include "world/chunk_layers.h"

namespace {

// The two messages have a throttle each, so a steady flow of budget warnings does not use up the
// interval of the range error.
log_throttle_t s_cap_throttle;
log_throttle_t s_range_throttle;

// Tier counts of the chunks of set positions from .. from + n - 1 (mod count).
size_t _set_tier_count(chunk_store_t *store, const phys_chunk_pos_t *set, size_t count, size_t from, size_t n,
                       uint8_t mask)
{
    // Chunks that are not in the store count as nothing. Positions wrap: with count 5, from 4 and
    // n 4 the sum covers positions 4, 0, 1 and 2, which is what a walk that started at 3 and did
    // one chunk has left.
    size_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        const phys_chunk_pos_t &p = set[(from + i) % count];
        const chunk_t *chunk = chunk_store_get(store, p.x, p.y, p.z);
        if (chunk)
            sum += chunk_dynamics_tier_count(chunk, mask);
    }
    return sum;
}

// Whether every cell of the chunk lies where position keys stay distinct.
bool _chunk_in_range(const phys_chunk_pos_t &p)
{
    // The upper bound is 64 lower because p names the chunk's first cell; an origin at the limit
    // minus 64 has its last cell at the limit minus 1. The products are taken in 64 bits so that a
    // far chunk position cannot overflow before it is compared. A chunk that passes can have its
    // origin computed in 32 bits, as the walk does.
    int64_t lo = -(int64_t)CHUNK_WORLD_LIMIT, hi = (int64_t)CHUNK_WORLD_LIMIT - 64;
    int64_t x = (int64_t)p.x * 64, y = (int64_t)p.y * 64, z = (int64_t)p.z * 64;
    return x >= lo && x <= hi && y >= lo && y <= hi && z >= lo && z <= hi;
}

// Runs one pass over both sets. Without a state there is no pass number and no set cursor: each
// walk begins at position 0, and neither catch-up nor stamps apply.
bool _tick(const char *name, chunk_store_t *store, const physics_params_t *params, float dt,
           const phys_chunk_pos_t *halo, size_t halo_count, const phys_chunk_pos_t *overflow, size_t overflow_count,
           phys_tick_state_t *state, uint8_t mask, phys_cell_step_fn step, phys_change_fn on_change, void *user)
{
    uint32_t budget = PHYS_PASS_BUDGET;
    size_t deferred = 0;
    phys_bulk_pass_start();
    uint64_t pass = 0;
    if (state) {
        // A zeroed state makes the first pass number 1, which leaves 0 free to mean no catch-up.
        pass = state->pass + 1;
        state->pass = pass;
    }
    bool over = false;
    if (halo && halo_count)
        over |= _tick_chunk_set(store, params, dt, halo, halo_count, &budget, state ? &state->halo_cursor : nullptr,
                                pass, mask, step, &deferred, 0, on_change, user);
    // The clock is read after the halo walk, so time spent there is not charged to the overflow
    // set. A budget of 0 microseconds gives deadline 0, which the walk takes as no limit.
    uint64_t deadline = params->overflow_budget_us ? time_monotonic_us_get() + params->overflow_budget_us : 0;
    if (overflow && overflow_count)
        over |= _tick_chunk_set(store, params, dt, overflow, overflow_count, &budget,
                                state ? &state->overflow_cursor : nullptr, pass, mask, step, &deferred, deadline,
                                on_change, user);
    if (over)
        logger_log_throttled(&s_cap_throttle, 5000, LOG_WARN, "Physics",
                             "Physics %s tick hit its budget (%d cells, or the overflow set's %u ms) with %zu active "
                             "chunks (%zu halo + %zu overflow); ~%zu cells deferred to later ticks (rotating, so "
                             "none are starved) — a backlog that GROWS pass over pass is a bug, not load",
                             name, (int)PHYS_PASS_BUDGET, params->overflow_budget_us / 1000,
                             halo_count + overflow_count, halo_count, overflow_count, deferred);
    phys_bulk_pass_end();
    return over;
}


} // namespace

bool _tick_chunk_set(chunk_store_t *store, const physics_params_t *params, float dt, const phys_chunk_pos_t *set,
                     size_t count, uint32_t *budget, uint64_t *set_cursor, uint64_t pass, uint8_t mask,
                     phys_cell_step_fn step, size_t *deferred, uint64_t deadline_us, phys_change_fn on_change,
                     void *user)
{
    // An empty set has to leave here, since count is the divisor of the position arithmetic below.
    if (!store || !params || !set || count == 0 || !budget || !step)
        return false;
    size_t start = 0;
    // The cursor moves by one chunk per pass, however far the walk gets, so each chunk of an
    // unchanged set takes its turn at the front. With cursor 7 and count 5 this pass starts at 2
    // and the next at 3.
    if (set_cursor) {
        start = (size_t)(*set_cursor % count);
        (*set_cursor)++;
    }
    bool over = false;
    for (size_t n = 0; n < count; n++) {
        const phys_chunk_pos_t &pos = set[(start + n) % count];
        // Tested before each chunk, so a chunk that used the last of the budget ends the walk
        // here. The chunk at this position has not been stepped and is part of the deferred sum.
        if (*budget == 0 || (deadline_us && time_monotonic_us_get() >= deadline_us)) {
            if (deferred)
                *deferred += _set_tier_count(store, set, count, start + n, count - n, mask);
            return true;
        }
        chunk_t *chunk = chunk_store_get(store, pos.x, pos.y, pos.z);
        if (!chunk)
            continue;
        if (!_chunk_in_range(pos)) {
            logger_log_throttled(&s_range_throttle, 5000, LOG_ERROR, "Physics",
                                 "Physics refused chunk (%d,%d,%d): its cells lie beyond +-%d, where position keys "
                                 "would alias cells 2^21 apart",
                                 pos.x, pos.y, pos.z, CHUNK_WORLD_LIMIT);
            continue;
        }
        // The step is stretched by the passes since the stamp: in pass 10 a chunk stamped 7 gets 3
        // * dt, and the factor stops at 64. A stamp of 0 means no pass has finished the chunk yet.
        // A stamp not below the pass number, as after a fresh state, keeps plain dt; without that
        // test the unsigned difference would wrap to a huge value.
        float step_dt = dt;
        uint32_t tier_count = chunk_dynamics_tier_count(chunk, mask);
        if (pass) {
            uint64_t s = chunk_dynamics_tier_stamp_get(chunk, mask);
            if (s > 0 && s < pass)
                step_dt = (float)std::min<uint64_t>(pass - s, PHYS_CATCH_UP_MAX) * dt;
        }
        // An idle chunk is stamped too. Otherwise a cell that wakes later would be stepped for all
        // the passes in which nothing in the chunk was awake.
        if (tier_count == 0 || chunk_dynamics_count(chunk) == 0) {
            if (pass)
                chunk_dynamics_tier_stamp_set(chunk, mask, pass);
            continue;
        }
        // The cells are copied out before any step runs, because steps wake cells and may drop the
        // chunk, so the entry list cannot be walked while they work. The full entry count is the
        // upper bound for those that match the mask. If the allocation fails the chunk keeps its
        // old stamp, and a later pass makes up the time.
        uint32_t entries = chunk_dynamics_count(chunk);
        uint32_t *cells = (uint32_t *)malloc(sizeof(uint32_t) * entries);
        if (!cells)
            continue;
        uint32_t m = 0;
        for (uint32_t i = 0; i < entries; i++) {
            chunk_dynamics_t e;
            if (chunk_dynamics_at(chunk, i, &e) && (e.tiers & mask))
                cells[m++] = e.cell;
        }
        // The steps of this chunk share one copy of the parameters taken for its 64 by 64 area.
        physics_params_t region;
        physics_params_at_region(params, pos.x * 64, pos.z * 64, 64, &region);
        if (m == 0) {
            chunk_dynamics_tier_cursor_set(chunk, mask, 0);
            if (pass)
                chunk_dynamics_tier_stamp_set(chunk, mask, pass);
            free(cells);
            continue;
        }
        // The cursor was saved against an earlier list, which may have been longer, so it is
        // reduced by the present length: cursor 130 with 100 cells starts at 30.
        uint32_t first = chunk_dynamics_tier_cursor_get(chunk, mask) % m;
        uint32_t k = std::min(m, *budget);
        uint32_t d = 0;
        int32_t bx = pos.x * 64, by = pos.y * 64, bz = pos.z * 64;
        for (; d < k; d++) {
            // The clock is read once in 64 cells to keep its cost down. The first reading comes at
            // d = 63, so a chunk that is begun gets up to 63 steps even if the deadline passes at
            // once.
            if (deadline_us && d % PHYS_DEADLINE_EVERY == PHYS_DEADLINE_EVERY - 1 &&
                time_monotonic_us_get() >= deadline_us)
                break;
            // A cell index holds x in its low six bits, z in the next six and y above them: 12421
            // = 3 * 4096 + 2 * 64 + 5 is x 5, y 3, z 2.
            uint32_t c = cells[(first + d) % m];
            step(store, &region, step_dt, bx + (int32_t)(c & 63), by + (int32_t)(c >> 12),
                 bz + (int32_t)((c >> 6) & 63), on_change, user);
        }
        free(cells);
        // The steps may have dropped this chunk from the store.
        chunk = chunk_store_get(store, pos.x, pos.y, pos.z);
        *budget -= d;
        // Cut short by budget or deadline. The cursor is saved without wrapping, since the next
        // pass reduces it: first 30 and d 80 of 100 cells save 110, which resumes at 10. No stamp
        // is set, because the chunk is not finished. The test at the head of the loop then ends
        // the walk if chunks remain.
        if (d < m) {
            if (chunk)
                chunk_dynamics_tier_cursor_set(chunk, mask, first + d);
            // Not counted as deferred: the chunk resumes at its cursor next
            // pass; deferred counts the chunks this pass never reached.
            over = true;
            continue;
        }
        // Every listed cell has had its step, so the next pass starts from the front of a new list
        // and measures its catch-up from this one.
        if (chunk) {
            chunk_dynamics_tier_cursor_set(chunk, mask, 0);
            if (pass)
                chunk_dynamics_tier_stamp_set(chunk, mask, pass);
        }
    }
    return over;
}

bool physics_kinetic_tick(chunk_store_t *store, const physics_params_t *params, float dt,
                          const phys_chunk_pos_t *halo, size_t halo_count, const phys_chunk_pos_t *overflow,
                          size_t overflow_count, phys_tick_state_t *state, phys_change_fn on_change, void *user)
{
    phys_gravity_pass_begin();
    // Written as a negated comparison so that a NaN dt is refused along with zero and negative
    // ones.
    if (!store || !params || !(dt > 0.0f))
        return false;
    // The kinetic steps read heat capacities too: the per-matter values hold
    // for the pass as they do for a thermal one.
    phys_heat_pass_begin();
    // The walk sits between the begin and end calls; a return added between them would skip the
    // end call.
    bool over = _tick("kinetic", store, params, dt, halo, halo_count, overflow, overflow_count, state,
                      PHYS_TIER_MASK_KINETIC, phys_kinetic_cell, on_change, user);
    phys_heat_pass_end();
    return over;
}

bool physics_thermal_tick(chunk_store_t *store, const physics_params_t *params, float dt,
                          const phys_chunk_pos_t *halo, size_t halo_count, const phys_chunk_pos_t *overflow,
                          size_t overflow_count, phys_tick_state_t *state, phys_change_fn on_change, void *user)
{
    // Advances once per call, before the arguments are checked, so it counts calls and not
    // simulated time.
    g_fire_clock++;
    if (!store || !params || !(dt > 0.0f))
        return false;
    phys_heat_pass_begin();
    bool over = _tick("thermal", store, params, dt, halo, halo_count, overflow, overflow_count, state,
                      PHYS_TIER_MASK_THERMAL, phys_thermal_cell, on_change, user);
    phys_heat_pass_end();
    return over;
}

namespace {

// Rebuilds a cell's runs straight into a chunk no store holds yet: foreign
// gas into the gas record while it fits, equal neighbours merged, trailing
// medium dropped.
void _chunk_write_runs(chunk_t *chunk, const physics_params_t *params, uint32_t lx, uint32_t ly, uint32_t lz,
                       uint64_t old_word, const phys_run_t *runs, uint32_t count)
{
    // Works in two stages: the runs are first sorted into the gas record and a compact list, then
    // that list is encoded as a block word for the first run and strata for the others.
    uint32_t cell = chunk_cell_index(lx, ly, lz);
    cell_gas_t gas{};
    // Starts from the gas the cell already records, so that lifted runs are added to it.
    if (!chunk_gas_get(chunk, cell, &gas))
        memset(&gas, 0, sizeof gas);
    bool gas_changed = false;
    phys_run_t out[PHYS_RUNS_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        phys_run_t run = runs[i];
        if (run.thickness == 0)
            continue;
        // A gas run that does not fit the record falls through and stays a layer. One that fits
        // leaves the list, and the runs after it close up.
        if (run.phase == PHYS_PHASE_GAS && run.matter != 0 && !phys_is_medium(params, run.matter, run.phase)) {
            uint32_t units = phys_gas_atm_run(run.thickness);
            if (phys_gas_total(&gas) + units <= PHYS_GAS_CELL_UNITS && phys_gas_fits(&gas, run.matter, units)) {
                phys_gas_put(&gas, run.matter, units);
                gas_changed = true;
                continue;
            }
        }
        // Lifting a gas run can bring equal matter together, which is why merging happens here:
        // stone 100, gas 50, stone 60 becomes a single stone run of 160.
        if (n > 0 && out[n - 1].matter == run.matter && out[n - 1].phase == run.phase) {
            out[n - 1].thickness = (uint16_t)(out[n - 1].thickness + run.thickness);
            continue;
        }
        if (n < PHYS_RUNS_MAX)
            out[n++] = run;
    }
    while (n > 0 && phys_is_medium(params, out[n - 1].matter, out[n - 1].phase))
        n--;
    if (gas_changed)
        chunk_gas_set(chunk, cell, gas.species, gas.count);
    uint64_t word;
    chunk_stratum_t strata[CHUNK_STRATA_MAX];
    uint32_t sc = 0;
    if (n > 0) {
        // These bits of the old word are carried over; the others are built anew from the first
        // run.
        const uint64_t keep = (0x1full << 24) | (0x1fffull << BLOCK_WORD_PAINT_SHIFT);
        word = block_word_make(out[0].matter, 0, 0, out[0].phase, std::min<uint16_t>(out[0].thickness, 256)) |
               (old_word & keep);
        // Strata store the edge where a run ends, not its thickness, and edges stop at 256. Runs
        // of 100, 60 and 120 give a word of 100 and strata edges of 160 and 256.
        uint32_t edge = out[0].thickness;
        for (uint32_t i = 1; i < n && sc < CHUNK_STRATA_MAX; i++) {
            edge = std::min<uint32_t>(edge + out[i].thickness, 256);
            strata[sc++] = {out[i].matter, (uint16_t)edge, out[i].phase};
        }
    } else {
        word = phys_empty_state(params);
    }
    chunk_block_set(chunk, lx, ly, lz, word);
    chunk_strata_set(chunk, cell, strata, sc);
}

} // namespace

// A cell's natural phase as phys_cell_phase gives it, with the definition
// found already; the ambient is asked only when the phase hangs on it (not
// for a frozen phase or the medium, most of a chunk above ground), and the
// transition points come from the thread's kept ones (a boiling point costs
// a logarithm).
// A solid whose melting point lies above the warmest the chunk can be (t_max)
// is solid in every cell too, so rock asks the ambient no more than air does.
template <typename ambient_fn>
static uint8_t _init_phase(const physics_params_t *region, const block_def_t *def, uint16_t id, uint8_t phase,
                           double t_max, ambient_fn ambient)
{
    // The tests run in order of precedence: a frozen phase wins over everything, and the medium is
    // gas whatever its transition points say.
    if (def && (def->frozen.mask & BLOCK_FROZEN_PHASE))
        return def->frozen.phase;
    if (phys_is_medium(region, id, phase))
        return PHYS_PHASE_GAS;
    // Any comparison with NaN is false, so a bound that is NaN sends the cell on to the ambient
    // path instead of declaring it solid.
    if (def && def->kind != BLOCK_KIND_MODELED && def->kind != BLOCK_KIND_VOID && def->has_properties &&
        def->melting_point > 0.0f && t_max < (double)def->melting_point)
        return PHYS_PHASE_SOLID;
    float t = 0.0f, p = 0.0f;
    ambient(&t, &p);
    return physics_phase_by(def, t, p, phys_transition_points_kept);
}

// An upper bound of the ambient temperature over a chunk's cells: the
// height term at its warmer end, the highest field corner and the full
// swing, with a kelvin to spare for the rounding of the float sums. NaN when
// a parameter is, which then bounds nothing.
static double _init_t_max(const physics_params_t *region, int32_t chunk_y)
{
    // lo and hi are the heights below base_y of the chunk's lowest and highest cells, negative
    // when the chunk is above it. Both ends are tried because the gradient may have either sign.
    // With base_y 0, chunk_y 1 and a gradient of 0.01 they are -64 and -127, giving -0.64 and
    // -1.27, and the lowest cell sets the bound.
    const double lo = (double)region->base_y - (double)chunk_y * 64.0;
    const double hi = lo - 63.0;
    const double tg = region->temperature_gradient;
    double field = region->field_corners[0];
    if (region->field_size > 0)
        for (int i = 1; i < 4; i++)
            field = std::max(field, (double)region->field_corners[i]);
    if (std::isnan(field))
        return field;
    return std::max(tg * (double)(float)lo, tg * (double)(float)hi) + region->temperature + field +
           std::fabs((double)region->diurnal_k) + 1.0;
}

// Each cell goes through up to three steps in a fixed order: the phase in its word, the phases of
// its strata, then a rebuild of its runs if foreign gas turned up. The rebuild reads the cell back
// from the chunk, so the corrected strata must be stored before it.
void physics_chunk_init(chunk_t *chunk, const physics_params_t *params)
{
    if (!chunk || !params)
        return;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    physics_params_t region;
    physics_params_at_region(params, pos[0] * 64, pos[2] * 64, 64, &region);
    // Each column's field and surface, read when a cell of it first needs
    // them: asked cell by cell, the surface lookups were most of a load.
    std::vector<physics_ambient_column_t> columns(64 * 64);
    std::vector<uint8_t> column_read(64 * 64, 0);
    // A chunk is made of few blocks, in long runs. A cell without strata
    // whose phase stands without the ambient and that this pass leaves as
    // it is (the medium, a frozen block) is settled by its word alone, so
    // the next cells with that word are passed over at once.
    uint16_t last_id = 0;
    // Id 0 is passed over before the lookup, so as a starting value it cannot be mistaken for a
    // block already looked up.
    const block_def_t *last_def = nullptr;
    const double t_max = _init_t_max(&region, pos[1]);
    uint64_t settled_word = 0;
    bool settled_any = false;
    for (uint32_t ly = 0; ly < 64; ly++) {
        for (uint32_t lz = 0; lz < 64; lz++) {
            for (uint32_t lx = 0; lx < 64; lx++) {
                const chunk_cell_desc_t *desc = ck_cell_desc_at(chunk, chunk_cell_index(lx, ly, lz));
                if (settled_any && desc->word == settled_word && desc->strata_count == 0)
                    continue;
                uint64_t word = desc->word;
                uint16_t id = block_word_id(word);
                if (id == 0)
                    continue;
                if (id != last_id) {
                    last_def = blocks_def_by_id(id);
                    last_id = id;
                }
                const block_def_t *def = last_def;
                if (!def)
                    continue;
                int32_t x = pos[0] * 64 + (int32_t)lx, y = pos[1] * 64 + (int32_t)ly, z = pos[2] * 64 + (int32_t)lz;
                // The index leaves out y, so the 64 cells of a column share one reading of its
                // field and surface.
                const uint32_t col = lz * 64 + lx;
                float t = 0.0f, p = 0.0f;
                // Has a second use beyond avoiding repeat reads: once set, it shows that a phase
                // in this cell depended on its position, which bars the word from being settled
                // below.
                bool have_ambient = false;
                auto ambient = [&](float *out_t, float *out_p) {
                    if (!have_ambient) {
                        if (!column_read[col]) {
                            physics_ambient_column_read(&region, x, z, &columns[col]);
                            column_read[col] = 1;
                        }
                        physics_ambient_in_column(&region, &columns[col], y, &t, &p);
                        have_ambient = true;
                    }
                    *out_t = t;
                    *out_p = p;
                };
                uint32_t cell = chunk_cell_index(lx, ly, lz);
                uint8_t phase = _init_phase(&region, def, id, block_word_phase(word), t_max, ambient);
                if (phase != block_word_phase(word)) {
                    // The phase occupies the top two bits of the word. The local word is updated
                    // along with the chunk, since the tests and the rebuild below go by it.
                    word = (word & ~(3ull << 62)) | ((uint64_t)phase << 62);
                    chunk_block_set(chunk, lx, ly, lz, word);
                }
                bool gas = phase == PHYS_PHASE_GAS && !phys_is_medium(&region, id, phase);
                chunk_strata_t strata;
                const bool has_strata = chunk_strata_get(chunk, cell, &strata);
                // The word remembered is the corrected one. Later cells that still hold the
                // uncorrected word do not match it, so they take the full path and get their phase
                // written too.
                if (!has_strata && !have_ambient && !gas && phase == block_word_phase(word)) {
                    settled_word = word;
                    settled_any = true;
                }
                if (has_strata) {
                    bool changed = false;
                    for (uint32_t i = 0; i < strata.count; i++) {
                        chunk_stratum_t &s = strata.runs[i];
                        if (s.block == 0)
                            continue;
                        // The layers use the same ambient reader as the word, so a cell asks for
                        // its temperature and pressure at most once however many layers it has.
                        uint8_t sp = _init_phase(&region, blocks_def_by_id(s.block), s.block, s.phase, t_max, ambient);
                        if (sp != s.phase) {
                            s.phase = sp;
                            changed = true;
                        }
                        gas |= sp == PHYS_PHASE_GAS && !phys_is_medium(&region, s.block, sp);
                    }
                    if (changed)
                        chunk_strata_set(chunk, cell, strata.runs, strata.count);
                }
                // Only unshaped blocks of the strata kind are rebuilt; in other blocks a foreign
                // gas stays as the phase just written.
                if (gas && def->kind == BLOCK_KIND_STRATA && block_word_shape(word) == 0) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t n = phys_chunk_cell_runs(chunk, cell, word, runs, nullptr);
                    _chunk_write_runs(chunk, &region, lx, ly, lz, word, runs, n);
                }
            }
        }
    }
}

// Decides for each entry whether it is settled in heat, and then whether its matter can still
// move. Settled solid cells lose the entry, settled fluid ones lose only the heat tier, and both
// count in the result.
uint32_t physics_chunk_prune_settled(chunk_t *chunk, const physics_params_t *params)
{
    if (!chunk || !params)
        return 0;
    uint32_t entries = chunk_dynamics_count(chunk);
    if (entries == 0)
        return 0;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    physics_params_t region;
    physics_params_at_region(params, pos[0] * 64, pos[2] * 64, 64, &region);
    uint16_t burning = status_burning_id();
    struct change_t {
        uint32_t cell;
        bool remove;
    };
    // Changes are gathered first and applied after the walk, as removing entries during it could
    // disturb the indexes. There is at most one change per entry, so this size is enough. If the
    // allocation fails nothing is pruned and the cells simply stay awake.
    change_t *changes = (change_t *)malloc(sizeof(change_t) * entries);
    if (!changes)
        return 0;
    uint32_t nc = 0;
    for (uint32_t i = 0; i < entries; i++) {
        chunk_dynamics_t e;
        if (!chunk_dynamics_at(chunk, i, &e))
            continue;
        // A delta of 0.015 or -0.015 counts as settled, 0.02 does not. The negated test also keeps
        // an entry whose delta is NaN, and any latent heat left keeps it as well.
        if (!(std::fabs(e.delta) < 0.02f) || e.latent != 0.0f)
            continue;
        status_list_t list;
        // A burning cell keeps its entry even at rest in temperature. With a burning id of 0 the
        // status is not looked up.
        if (burning && chunk_status_get(chunk, e.cell, &list) && status_list_find(&list, burning))
            continue;
        bool fluid = false;
        cell_gas_t gas;
        // A gas record alone makes the cell fluid; the runs are examined only when there is none.
        if (chunk_gas_get(chunk, e.cell, &gas)) {
            fluid = true;
        } else {
            uint64_t word = chunk_block_get(chunk, chunk_cell_x(e.cell), chunk_cell_y(e.cell), chunk_cell_z(e.cell));
            phys_run_t runs[PHYS_RUNS_MAX];
            uint32_t n = phys_chunk_cell_runs(chunk, e.cell, word, runs, nullptr);
            // One run that is neither solid, empty, the medium nor frozen is enough to keep the
            // cell awake for movement.
            for (uint32_t k = 0; k < n && !fluid; k++)
                fluid = runs[k].matter != 0 && runs[k].phase != PHYS_PHASE_SOLID &&
                        !phys_is_medium(&region, runs[k].matter, runs[k].phase) && !phys_run_frozen(runs[k].matter);
        }
        // A fluid entry without the heat tier has nothing to narrow, so it is left alone and not
        // counted.
        if (fluid && !(e.tiers & CHUNK_TIER_HEAT))
            continue;
        changes[nc++] = {e.cell, !fluid};
    }
    // Entries are addressed by cell and not by list position, so earlier removals do not affect
    // later ones.
    for (uint32_t i = 0; i < nc; i++) {
        if (changes[i].remove)
            chunk_dynamics_clear(chunk, changes[i].cell);
        else
            chunk_dynamics_tier_clear(chunk, changes[i].cell, CHUNK_TIER_HEAT);
    }
    free(changes);
    return nc;
}
