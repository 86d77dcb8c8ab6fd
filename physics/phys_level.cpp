// Bulk levelling of liquid bodies within the per-pass flood budget, its
// refusal warning, and the world service's level request.
#include "physics/phys_level.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "engine/logger.h"
#include "physics/phys_bulk.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_temp.h"
#include "physics/phys_thermal.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// Finds the level of a whole connected liquid body at once and rewrites its cells, in place of
// moving liquid cell by cell. A request passes from runs to slots, through cheap refusals, then a
// flood that collects the body and a solve that sets a target for each member. Cells are then
// rewritten, neighbours woken, flow reported and the body put to rest. Flood, solve and the steps
// here share one set of tables, as well as a budget and a memo that must be reset at the start of
// each pass.
static log_throttle_t s_bulk_throttle;

static const int32_t LEVEL_SIDE[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Must run before the pass asks for any levelling: it refills the flood budget and empties the
// memo, so members remembered from the last pass are not taken as handled in this one.
void phys_bulk_pass_start(void)
{
    g_bulk_budget = PHYS_BULK_BUDGET;
    g_bulk_memo = 0;
}

void phys_bulk_pass_end(void)
{
    if (g_bulk_refused == 0) return;
    logger_log_throttled(&s_bulk_throttle, 5000, LOG_WARN, "Physics",
                         "Physics bulk regime refused %u connected-body passes for want of its %u-flood per-tick "
                         "budget; those bodies fall back to per-cell flow this tick and are retried on later ones "
                         "(rotating, so none are starved)",
                         g_bulk_refused, (unsigned)PHYS_BULK_BUDGET);
    // Cleared whether or not the throttle let the message out, so the count in a message covers
    // the refusals since the last call here, not since the last printed line.
    g_bulk_refused = 0;
}

// Missing definitions and zero, negative or NaN viscosities fall back to 0.001. The result is thus
// above zero, which the reach calculation needs for its division, and such a liquid gets the full
// reach.
static float _level_viscosity(uint16_t matter)
{
    const block_def_t *def = blocks_def_by_id(matter);
    if (!def || !def->has_properties || !(def->props.viscosity > 0.0f)) return 0.001f;
    return def->props.viscosity;
}

// Returns the fill with gas included, and through surface the height without gas. Both come from
// one read of the cell.
static uint32_t _level_fill(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint32_t *surface)
{
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_cell_to_slots(store, params, x, y, z, ids, phases, amounts);
    if (surface) *surface = phys_slots_surface(ids, phases, amounts);
    return phys_slots_fill(ids, amounts);
}

// Whether the cell's liquid (condensed height v) would flow anywhere now.
static bool _level_would_move(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              uint32_t v)
{
    // Any room below is enough, since liquid falls without a minimum difference in level.
    if (_bulk_loaded(store, x, y, z, x, y - 1, z) && _level_fill(store, params, x, y - 1, z, nullptr) < 256)
        return true;
    for (const auto &s : LEVEL_SIDE) {
        int32_t nx = x + s[0], nz = z + s[1];
        if (!_bulk_loaded(store, x, y, z, nx, y, nz)) continue;
        uint32_t h;
        // The side cell needs room and a level at least 32 units (1/8 cell) lower. At v = 100 a
        // neighbour at 68 draws liquid and one at 69 does not, so small ripples do not start a
        // flood.
        if (_level_fill(store, params, nx, y, nz, &h) <= 255 && v >= h + 32) return true;
    }
    return false;
}

// Rewrites one member to its target; true when the cell changed.
static bool _level_rewrite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t matter, uint16_t target)
{
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_cell_to_slots(store, params, x, y, z, ids, phases, amounts);
    uint16_t kid[PHYS_SLOTS] = {}, kam[PHYS_SLOTS] = {};
    uint8_t kph[PHYS_SLOTS] = {};
    uint32_t n = 0;
    // Keeps each slot except the liquid being levelled. The same matter in another phase, such as
    // its solid form, stays in the cell.
    for (uint32_t i = 0; i < PHYS_SLOTS && ids[i]; i++) {
        if (ids[i] == matter && phases[i] == PHYS_PHASE_LIQUID) continue;
        kid[n] = ids[i];
        kph[n] = phases[i];
        kam[n] = amounts[i];
        n++;
    }
    // A target of zero appends nothing, which removes the liquid from the cell. With no slot left
    // for the liquid the cell is left untouched.
    if (target) {
        if (n >= PHYS_SLOTS) return false;
        kid[n] = matter;
        kph[n] = PHYS_PHASE_LIQUID;
        kam[n] = target;
    }
    // The liquid was appended on top, so sorting is needed to put it in its place by density among
    // the other fluids.
    phys_sort_slots(kid, kph, kam);
    return phys_slots_to_cell(store, params, x, y, z, kid, kph, kam);
}

// Tallies for the log line, except that rewritten also decides whether the call counts as handled.
// The below, at and beyond counts compare a cell's y with the solved surface; lo and hi are the
// box around the rewritten cells and hold nothing useful until the first one sets them.
struct level_stats_t {
    uint32_t rewritten, up, down, below, at, beyond;
    long long units;
    int32_t lo[3], hi[3];
};

// Clears the matter tier of members chunk by chunk; frontier members of an
// open body stay awake so the body goes on levelling in later passes.
static void _level_settle(chunk_store_t *store, phys_bulk_tables_t *t, const phys_bulk_body_t *body)
{
    memset(t->grouped, 0, body->entries);
    // Each ungrouped member opens a group for its chunk, and the inner loop gathers the rest of
    // that chunk, so a chunk is fetched and updated once however its members are scattered through
    // the table.
    for (uint32_t i = 0; i < body->entries; i++) {
        if (!t->member[i] || t->grouped[i]) continue;
        int32_t cx = phys_chunk_of(t->cell[i][0]), cy = phys_chunk_of(t->cell[i][1]),
                cz = phys_chunk_of(t->cell[i][2]);
        chunk_t *chunk = chunk_store_get(store, cx, cy, cz);
        bool wake = false;
        for (uint32_t j = i; j < body->entries; j++) {
            if (!t->member[j] || t->grouped[j]) continue;
            if (phys_chunk_of(t->cell[j][0]) != cx || phys_chunk_of(t->cell[j][1]) != cy ||
                phys_chunk_of(t->cell[j][2]) != cz)
                continue;
            // Marked even when the chunk is not there, so its other members do not open the same
            // group again.
            t->grouped[j] = 1;
            if (!chunk) continue;
            uint32_t c = chunk_cell_index(chunk_local_of(t->cell[j][0]), chunk_local_of(t->cell[j][1]),
                                          chunk_local_of(t->cell[j][2]));
            // One bit per cell in 64-bit words: cell 70 is bit 6 of word 1.
            t->mask_settle[c >> 6] |= 1ull << (c & 63);
            if (body->frontier_open && t->edge[j]) {
                t->mask_wake[c >> 6] |= 1ull << (c & 63);
                wake = true;
            }
        }
        if (!chunk) continue;
        // Clearing has to come before waking, because frontier cells are in both masks and would
        // otherwise be put to rest again.
        chunk_dynamics_tier_clear_mask(chunk, t->mask_settle, CHUNK_TIER_MOTION);
        if (wake) chunk_dynamics_wake_mask(chunk, t->mask_wake, CHUNK_TIER_MOTION);
        // Resets just the bits this group set, which is cheaper than wiping the masks. Bits left
        // behind would touch the wrong cells in the next chunk. Starting at i is enough, as i is
        // the first member of its chunk.
        for (uint32_t j = i; j < body->entries; j++) {
            if (!t->member[j]) continue;
            if (phys_chunk_of(t->cell[j][0]) != cx || phys_chunk_of(t->cell[j][1]) != cy ||
                phys_chunk_of(t->cell[j][2]) != cz)
                continue;
            uint32_t c = chunk_cell_index(chunk_local_of(t->cell[j][0]), chunk_local_of(t->cell[j][1]),
                                          chunk_local_of(t->cell[j][2]));
            t->mask_settle[c >> 6] = 0;
            t->mask_wake[c >> 6] = 0;
        }
    }
}

bool phys_bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     phys_change_fn on_change, void *user)
{
    if (!store || !params) return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    // The null entry makes the slot version look up the cell's dynamics itself.
    return phys_bulk_level_runs(store, params, x, y, z, runs, count, nullptr, false, on_change, user);
}

// For a caller that has read the runs, and perhaps the dynamics entry, already. A null entry means
// it was not read; a non-null entry with has_entry false means the cell has none.
bool phys_bulk_level_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          const phys_run_t *runs, uint32_t count, const chunk_dynamics_t *entry, bool has_entry,
                          phys_change_fn on_change, void *user)
{
    if (!store || !params) return false;
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_runs_to_slots(params, runs, count, ids, phases, amounts);
    return phys_bulk_level_slots(store, params, x, y, z, ids, phases, amounts, entry, has_entry, on_change, user);
}

// Returns true when the cell's body was levelled now or is in the memo, and false when the cell is
// unsuitable, at rest, over budget or nothing could be written. The tests run before the flood so
// that most cells leave without using budget.
bool phys_bulk_level_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           const uint16_t ids[PHYS_SLOTS], const uint8_t phases[PHYS_SLOTS],
                           const uint16_t amounts[PHYS_SLOTS], const chunk_dynamics_t *entry, bool has_entry,
                           phys_change_fn on_change, void *user)
{
    if (!store || !params || !ids || !phases || !amounts) return false;
    int32_t top = phys_slots_exposed(ids);
    // Just the topmost slot is considered, so liquid covered by other matter does not start a
    // levelling from this cell.
    if (top < 0 || phases[top] != PHYS_PHASE_LIQUID) return false;
    const uint16_t matter = ids[top];
    // Warm water (most of a stirred pool) is refused on its entry alone,
    // before the definition is asked.
    chunk_dynamics_t d{};
    const bool has = entry ? has_entry : chunk_store_dynamics_get(store, x, y, z, &d);
    if (entry && has) d = *entry;
    if (has && (d.latent > 0.0f || ((d.tiers & CHUNK_TIER_HEAT) && std::fabs(d.delta) > 0.5f))) return false;
    if (phys_run_frozen(matter)) return false;
    const float mu = _level_viscosity(matter);
    if (mu > 1.0f) return false;
    // The burning status is a lookup of its own: asked last.
    if (has && phys_cell_burn_def(store, x, y, z) != 0) return false;
    // Another member of the body already did the work, so this cell reports success without a
    // second flood.
    if (phys_bulk_memo_member(x, y, z)) return true;
    if (!_level_would_move(store, params, x, y, z, phys_slots_surface(ids, phases, amounts))) return false;
    // Tested after the movement check, so the refusal count holds just cells that had somewhere to
    // flow. The caller sees a plain false.
    if (g_bulk_budget <= 0) {
        g_bulk_refused++;
        return false;
    }
    int32_t reach = 0;
    const float r = params->bulk_flow_reach;
    if (r > 0.0f) {
        // Reach shrinks as viscosity grows, within 1 to r. With r = 64, viscosity 0.001 gives 64,
        // 0.01 gives 6.4 and so 6, and 0.1 gives 0.64 and so 1; thinner liquids are held at 64.
        float k = 0.001f * r / mu;
        reach = k < 1.0f ? 1 : (int32_t)(k < r ? k : r);
    }
    phys_bulk_body_t body;
    // A lone cell has nobody to level with. This exit comes before the budget is charged, while a
    // failed solve below comes after it.
    if (!phys_bulk_flood(store, params, x, y, z, matter, PHYS_PHASE_LIQUID, 1, 1, reach, &body) || body.members < 2)
        return false;
    g_bulk_budget--;
    phys_bulk_tables_t *t = phys_bulk_tables();
    if (!_bulk_solve(&body, nullptr, nullptr)) return false;

    level_stats_t st = {};
    for (uint32_t i = 0; i < body.entries; i++) {
        // Entries also include cells that are not members; these are skipped, as are members
        // already at their target.
        if (!t->member[i] || t->target[i] == t->have[i]) continue;
        const int32_t cx = t->cell[i][0], cy = t->cell[i][1], cz = t->cell[i][2];
        if (!_level_rewrite(store, params, cx, cy, cz, matter, t->target[i])) continue;
        if (st.rewritten == 0) {
            st.lo[0] = st.hi[0] = cx;
            st.lo[1] = st.hi[1] = cy;
            st.lo[2] = st.hi[2] = cz;
        }
        const int32_t c[3] = {cx, cy, cz};
        for (int a = 0; a < 3; a++) {
            if (c[a] < st.lo[a]) st.lo[a] = c[a];
            if (c[a] > st.hi[a]) st.hi[a] = c[a];
        }
        st.rewritten++;
        if (t->target[i] > t->have[i]) st.up++;
        else st.down++;
        // Both ends of a move count, so 10 units from one cell to another add 20.
        st.units += std::abs((int32_t)t->target[i] - (int32_t)t->have[i]);
        if (cy < t->dbg_surface_y) st.below++;
        else if (cy == t->dbg_surface_y) st.at++;
        else st.beyond++;
        float delta = phys_cell_delta(store, cx, cy, cz);
        // The block is read after the rewrite, so the callback gets the new state of the cell.
        if (on_change) on_change(user, cx, cy, cz, chunk_store_block_get(store, cx, cy, cz), delta, PHYS_CHANGE_BLOCK);
        for (const auto &n : PHYS_NEIGHBOURS) {
            int32_t nx = cx + n[0], ny = cy + n[1], nz = cz + n[2];
            // Cells of the body are left to the settling step further down. Outside it, a cell
            // with matter other than the medium is woken because the liquid beside it changed, and
            // is handed its own current delta so its temperature stands.
            if (phys_bulk_index_of(nx, ny, nz) >= 0) continue;
            uint64_t w = chunk_store_block_get(store, nx, ny, nz);
            if (block_word_id(w) == 0 || phys_is_medium(params, block_word_id(w), block_word_phase(w))) continue;
            chunk_store_dynamics_wake(store, nx, ny, nz, phys_cell_delta(store, nx, ny, nz), 0.0f, CHUNK_TIER_MOTION);
        }
    }
    if (st.rewritten == 0) return false;

    if (params->on_flow) {
        for (uint32_t i = 0; i < body.entries; i++)
            t->net[i] = t->member[i] ? (int32_t)t->target[i] - (int32_t)t->have[i] : 0;
        // Works from the last entry back, passing each surplus to its parent, which relies on
        // parents standing before their children. For a chain with changes -6, +2, +4, entry 2
        // reports 4 and makes entry 1 hold 6, entry 1 reports 6, and entry 0 ends at 0.
        for (uint32_t e = body.entries - 1; e >= 1; e--) {
            int32_t p = t->parent[e];
            if (p < 0 || t->net[e] == 0) continue;
            t->net[p] += t->net[e];
            // A cell that is not a member keeps its old amount, so that is its level for the depth
            // of the flow.
            int32_t lp = t->member[p] ? t->target[p] : t->have[p];
            int32_t le = t->member[e] ? t->target[e] : t->have[e];
            phys_flow_report_face(params, t->cell[p][0], t->cell[p][1], t->cell[p][2], t->pdir[e], t->net[e], lp, le);
        }
    }

    if (st.rewritten > 63) {
        // Guards the division when the solve counted no surface cells.
        double mean = t->dbg_sc ? (double)t->dbg_rem / t->dbg_sc : 0.0;
        logger_log(LOG_INFO, "Physics",
                   "Bulk level: body of %u cells from (%d,%d,%d): %u cells rewritten (%u up, %u down, %lld units) in "
                   "[%d..%d] y[%d..%d] [%d..%d]; surface y%d (%u cells, %lld units = mean %.1f); written "
                   "below/surface/beyond %u/%u/%u",
                   body.entries, x, y, z, st.rewritten, st.up, st.down, st.units, st.lo[0], st.hi[0], st.lo[1],
                   st.hi[1], st.lo[2], st.hi[2], t->dbg_surface_y, t->dbg_sc, (long long)t->dbg_rem, mean, st.below,
                   st.at, st.beyond);
    }

    // Settling must precede the loop below, whose wakes it would otherwise clear.
    _level_settle(store, t, &body);
    for (uint32_t i = 0; i < body.entries; i++) {
        if (!t->member[i]) continue;
        const int32_t cx = t->cell[i][0], cy = t->cell[i][1], cz = t->cell[i][2];
        // A cell the body left that holds other matter may now show another
        // liquid, which has its own level to find.
        const bool bared = t->target[i] == 0 && t->have[i] > 0 && t->cap[i] < PHYS_CELL_UNITS;
        // Cells with a gas record are kept awake in the motion tier too; the lookup is skipped
        // when the cell is woken as bared anyway.
        cell_gas_t gas;
        if (bared || chunk_store_gas_get(store, cx, cy, cz, &gas))
            chunk_store_dynamics_wake(store, cx, cy, cz, phys_cell_delta(store, cx, cy, cz), 0.0f, CHUNK_TIER_MOTION);
    }
    return true;
}

// Serves a single request outside the pass's accounting. The budget is raised to at least one
// flood so a spent pass cannot refuse it, then put back, so the request costs the pass nothing.
// The memo is emptied first, or an earlier result could answer in place of a fresh levelling.
bool physics_bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        phys_change_fn on_change, void *user)
{
    if (!store || !params) return false;
    const int32_t saved = g_bulk_budget;
    if (g_bulk_budget <= 0) g_bulk_budget = 1;
    g_bulk_memo = 0;
    bool handled = phys_bulk_level(store, params, x, y, z, on_change, user);
    g_bulk_budget = saved;
    return handled;
}

// The phase-change counterpart, with the same handling of budget and memo. The cell's temperature
// is ambient plus its delta; with the boiling pressure it decides whether some run is in a phase
// it should have left. That run's matter and phase then go to the bulk phase step, and without
// such a run the answer is false before any shared state is touched.
bool physics_bulk_transition(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                             int32_t z, phys_change_fn on_change, void *user)
{
    if (!store || !params) return false;
    float ta = 0.0f;
    physics_ambient_at(store, params, x, y, z, &ta, nullptr);
    const float t = ta + phys_cell_delta(store, x, y, z);
    const float pb = phys_cell_boil_pressure(store, params, x, y, z, physics_cell_pressure(store, params, x, y, z));
    uint16_t matter = 0;
    uint8_t phase = 0;
    if (!phys_bulk_stale_run(store, params, x, y, z, t, pb, &matter, &phase)) return false;
    const int32_t saved = g_bulk_budget;
    if (g_bulk_budget <= 0) g_bulk_budget = 1;
    g_bulk_memo = 0;
    bool handled = phys_bulk_phase(store, params, dt, x, y, z, matter, phase, on_change, user);
    g_bulk_budget = saved;
    return handled;
}
