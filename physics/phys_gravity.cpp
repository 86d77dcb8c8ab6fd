/*
 * Decides whether solid matter has a load path to something that holds it, and lets matter without
 * one fall, or slump into a partly filled cell beneath. phys_gravity_pass_begin must open each
 * pass, because verdicts and moved marks are valid for one pass. phys_gravity_cell then classifies
 * a cell, searches for support, gathers connected unsupported cells into one body and moves that
 * body as a unit. The same classification serves the search, the drop, settling and the query
 * functions at the end. The tables, stack and body list are shared file-level state, so these
 * calls must not overlap.
 */
#include "physics/phys_gravity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "physics/phys_field.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

namespace {

struct gpos_t {
    int32_t x, y, z;
};

// One pending cell of the support search, with what the path that led to it may still spend from
// there.
struct support_frame_t {
    int32_t x, y, z;
    // Steps sideways or upward still allowed from this cell; a step down replaces it with the
    // reach of the cell stepped onto.
    uint8_t reach;
    // Unbroken steps down that led here. A step in a SIDE direction starts the count again at 0.
    uint8_t down;
};

// _support_verdict stores and returns the first two values directly as verdicts, so they must stay
// equal to PHYS_SUPPORTED and PHYS_UNSUPPORTED, and nonzero, since 0 in the verdict table means no
// answer yet.
enum { WALK_SUPPORTED = 1, WALK_UNSUPPORTED = 2, WALK_ABANDONED = 3 };

// Up and the four horizontal directions. Down is left out because the search treats it separately,
// and the order here decides between neighbours of equal reach.
const int8_t SIDE[5][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};

// Simulation-thread scratch: see the header.
phys_pos_slot_t g_support_seen[PHYS_POS_SLOTS];
// Support verdicts by position, kept for the pass so that cells of one structure need not each
// repeat the search.
phys_pos_slot_t g_verdict_seen[PHYS_POS_SLOTS];
// Positions looked at while a body is gathered: 1 is a member, 2 was visited and rejected.
phys_pos_slot_t g_body_seen[PHYS_POS_SLOTS];
// Positions whose fall has already been advanced in this pass.
phys_pos_slot_t g_moved_seen[PHYS_POS_SLOTS];
// Current generation of each table. Raising one empties its table without touching the slots.
uint32_t g_support_gen, g_verdict_gen, g_body_gen, g_moved_gen;
uint32_t g_moved_marks; // marks made in g_moved_seen's generation: none, and no cell need look
support_frame_t g_stack[PHYS_SUPPORT_STEPS];
// Each position the current search entered, listed at its first entry, so that a failed search can
// pass its result on to them.
gpos_t g_support_entered[PHYS_SUPPORT_STEPS];
uint32_t g_support_entered_count;
// Serves as the breadth-first queue while a body is gathered, then as the list of members to move.
gpos_t g_body[PHYS_BODY_MAX];
uint32_t g_body_count;
log_throttle_t s_body_throttle;

// Packs 21 bits of each axis into one key, so negative coordinates wrap: -1 becomes 0x1fffff. Two
// positions share a key if they differ by a multiple of 2^21 on every axis.
uint64_t _gpos_key(int32_t x, int32_t y, int32_t z)
{
    return ((uint64_t)((uint32_t)x & 0x1fffffu) << 42) | ((uint64_t)((uint32_t)y & 0x1fffffu) << 21) |
           (uint64_t)((uint32_t)z & 0x1fffffu);
}

// The slot of the key in the table's current generation; with create, a free
// slot is claimed (value 0). NULL when 64 probes find neither.
phys_pos_slot_t *_gpos_find(phys_pos_slot_t *table, uint32_t gen, int32_t x, int32_t y, int32_t z, bool create)
{
    uint64_t key = _gpos_key(x, y, z);
    uint32_t home = (uint32_t)((key * 0x9e3779b97f4a7c15ull) >> 40) % PHYS_POS_SLOTS;
    for (uint32_t i = 0; i < 64; i++) {
        phys_pos_slot_t *slot = &table[(home + i) % PHYS_POS_SLOTS];
        // Nothing is removed within a generation, so a slot of another generation ends the probe
        // chain: had the key been stored, it would have been found by now.
        if (slot->generation != gen) {
            if (!create)
                return nullptr;
            slot->key = key;
            slot->generation = gen;
            slot->value = 0;
            return slot;
        }
        if (slot->key == key)
            return slot;
    }
    return nullptr;
}

// An absent position and a stored 0 read the same, so callers store nonzero values for anything
// they need to recognise.
uint8_t _gpos_get(phys_pos_slot_t *table, uint32_t gen, int32_t x, int32_t y, int32_t z)
{
    phys_pos_slot_t *slot = _gpos_find(table, gen, x, y, z, false);
    return slot ? slot->value : 0;
}

// Returns false when no slot is free within the probe limit. For a verdict the loss costs a
// repeated search later, not a wrong answer.
bool _gpos_set(phys_pos_slot_t *table, uint32_t gen, int32_t x, int32_t y, int32_t z, uint8_t value)
{
    phys_pos_slot_t *slot = _gpos_find(table, gen, x, y, z, true);
    if (!slot)
        return false;
    slot->value = value;
    return true;
}

bool _gpos_ok(int32_t x, int32_t y, int32_t z)
{
    return chunk_world_pos_ok(x, y, z);
}

const block_def_t *_def(uint16_t id)
{
    return id ? blocks_def_by_id(id) : nullptr;
}

// Tests for exactly 1, because rejected neighbours sit in the same table with value 2.
bool _is_body(int32_t x, int32_t y, int32_t z)
{
    return _gpos_get(g_body_seen, g_body_gen, x, y, z) == 1;
}

} // namespace

void phys_pos_gen_next(uint32_t *generation, phys_pos_slot_t *table)
{
    if (!generation)
        return;
    (*generation)++;
    // Slots start zeroed, with generation 0, so 0 must not be a live generation. On wraparound the
    // table is wiped and counting resumes at 1; otherwise very old slots would look current again.
    if (*generation == 0) {
        if (table)
            memset(table, 0, sizeof(phys_pos_slot_t) * PHYS_POS_SLOTS);
        *generation = 1;
    }
}

// Renews the two tables that live for a whole pass. The support table is renewed by each search
// and the body table for each body, so neither is touched here.
void phys_gravity_pass_begin(void)
{
    phys_pos_gen_next(&g_moved_gen, g_moved_seen);
    g_moved_marks = 0;
    phys_pos_gen_next(&g_verdict_gen, g_verdict_seen);
}

// Sorts a cell into held, open, liquid or solid by its lowest run that is neither empty nor
// medium. Positions outside the world and chunks the store lacks count as held, so matter at the
// edge of the known world does not fall out of it. out_reach is 0 unless the cell is an anchor or
// a solid thick enough to carry load sideways.
int _gravity_classify(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      int32_t *out_reach)
{
    if (out_reach)
        *out_reach = 0;
    if (!store || !params || !_gpos_ok(x, y, z))
        return PHYS_GRAVITY_HELD;
    // Support walks classify thousands of cells: the chunk is looked up once.
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!chunk)
        return PHYS_GRAVITY_HELD;
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    uint64_t word = chunk_block_get(chunk, lx, ly, lz);
    uint16_t id = block_word_id(word);
    if (id != 0) {
        const block_def_t *def = _def(id);
        if (!def || def->kind == BLOCK_KIND_VOID)
            return PHYS_GRAVITY_HELD;
    } else if (params->medium != 0) {
        // With a nonzero medium, block id 0 is not taken for open space: the cell holds, but
        // without being an anchor.
        return PHYS_GRAVITY_HELD;
    }
    // Frozen against flow holds too: matter that may not flow keeps its place
    // under gravity as well, and anchors what hangs on it.
    if (chunk_frozen_count(chunk) != 0 &&
        (physics_cell_frozen(store, x, y, z) & (STATUS_FROZEN_GRAVITY | STATUS_FROZEN_FLOW))) {
        if (out_reach)
            *out_reach = PHYS_REACH_ANCHOR;
        return PHYS_GRAVITY_HELD;
    }
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_chunk_cell_runs(chunk, chunk_cell_index(lx, ly, lz), word, runs, nullptr);
    // Runs are listed from the bottom up, so this becomes the lowest substance, the one that
    // decides the class.
    int first = -1;
    uint32_t solid = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (runs[i].matter == 0 || runs[i].matter == params->medium)
            continue;
        if (first < 0)
            first = (int)i;
        if (runs[i].phase == PHYS_PHASE_SOLID)
            solid += runs[i].thickness;
    }
    // Nothing but emptiness and medium: matter above can move in.
    if (first < 0)
        return PHYS_GRAVITY_OPEN;
    const phys_run_t &run = runs[first];
    const block_def_t *def = _def(run.matter);
    // A negative support_reach marks matter that holds itself. It reports the anchor reach, which
    // lets it support neighbours from the side and from above, where plain held cells support just
    // what rests on them.
    if ((def && def->has_properties && def->props.support_reach < 0) || phys_run_frozen(run.matter)) {
        if (out_reach)
            *out_reach = PHYS_REACH_ANCHOR;
        return PHYS_GRAVITY_HELD;
    }
    // Gas counts as open even though it is substance; the drop then exchanges it with the falling
    // matter.
    if (run.phase == PHYS_PHASE_GAS)
        return PHYS_GRAVITY_OPEN;
    if (run.phase == PHYS_PHASE_LIQUID)
        return PHYS_GRAVITY_LIQUID;
    // Solid runs must fill at least half of the 256 units of a cell to carry load sideways. Two
    // solid runs of 70 and 60 make 130 and pass; a single layer of 100 is still solid but reports
    // reach 0.
    if (out_reach && solid >= 128 && def && def->has_properties)
        *out_reach = def->props.support_reach;
    return PHYS_GRAVITY_SOLID;
}

namespace {

// False only when the stack is full.
bool _support_push(int32_t x, int32_t y, int32_t z, uint8_t reach, uint8_t down, uint32_t *top)
{
    phys_pos_slot_t *slot = _gpos_find(g_support_seen, g_support_gen, x, y, z, true);
    // A crowded table counts as success: this cell is left out and the search goes on with the
    // others.
    if (!slot)
        return true;
    // The slot holds reach + 1, so that 0 can mean not seen. A cell entered with reach 3 stores 4:
    // arriving again with 2 changes nothing, while arriving with 5 enters it anew, since it may
    // now get further.
    if (slot->value >= (uint32_t)reach + 1)
        return true;
    if (slot->value == 0 && g_support_entered_count < PHYS_SUPPORT_STEPS)
        g_support_entered[g_support_entered_count++] = {x, y, z};
    slot->value = (uint8_t)(reach + 1);
    if (*top >= PHYS_SUPPORT_STEPS)
        return false;
    g_stack[(*top)++] = {x, y, z, reach, down};
    return true;
}

// What a mounted block can be fixed to. Liquid does not qualify, although it does support a cell
// resting on it.
bool _class_holds(int c)
{
    return c == PHYS_GRAVITY_HELD || c == PHYS_GRAVITY_SOLID;
}

// Searches depth first from the cell for anything that holds it. Steps down are free and renew the
// reach, while steps sideways or up use it up. record makes a failed search leave verdicts for
// other cells it covered, and lets the footing directly under the start cell count at once.
int _support_walk(chunk_store_t *store, const physics_params_t *params, int32_t px, int32_t py, int32_t pz,
                  int32_t r, bool record)
{
    uint64_t word = chunk_store_block_get(store, px, py, pz);
    const block_def_t *pdef = _def(block_word_id(word));
    // Mounted blocks depend on what they are fixed to. A FACE block is judged by the cell behind
    // it alone; an AXIS block may hold at either end and otherwise falls through to the general
    // search. The neighbour just has to hold by class; whether it is itself supported is not asked
    // here.
    if (pdef && pdef->kind == BLOCK_KIND_MODELED &&
        (pdef->placement == BLOCK_PLACEMENT_FACE || pdef->placement == BLOCK_PLACEMENT_AXIS)) {
        int8_t ax[3], up[3], front[3];
        orient_basis(block_word_orientation(word), ax, up, front);
        int behind = _gravity_classify(store, params, px - up[0], py - up[1], pz - up[2], nullptr);
        if (pdef->placement == BLOCK_PLACEMENT_FACE)
            return _class_holds(behind) ? WALK_SUPPORTED : WALK_UNSUPPORTED;
        int ahead = _gravity_classify(store, params, px + up[0], py + up[1], pz + up[2], nullptr);
        if (_class_holds(behind) || _class_holds(ahead))
            return WALK_SUPPORTED;
        // A snapped axis block has one more possible mount, the cell opposite its front.
        if (block_word_snap(word) &&
            _class_holds(_gravity_classify(store, params, px - front[0], py - front[1], pz - front[2], nullptr)))
            return WALK_SUPPORTED;
    }
    phys_pos_gen_next(&g_support_gen, g_support_seen);
    g_support_entered_count = 0;
    uint32_t top = 0;
    uint8_t r8 = (uint8_t)std::clamp(r, 0, 255);
    if (!_support_push(px, py, pz, r8, 0, &top))
        return WALK_ABANDONED;
    uint32_t pops = 0;
    while (top > 0) {
        // Cells can be entered more than once, so pops are bounded separately from the stack
        // depth. Running out is reported as abandoned, not as unsupported, because no answer was
        // found.
        if (++pops > PHYS_SUPPORT_STEPS)
            return WALK_ABANDONED;
        support_frame_t c = g_stack[--top];
        int32_t below_reach = 0;
        int below = _gravity_classify(store, params, c.x, c.y - 1, c.z, &below_reach);
        bool is_p = c.x == px && c.y == py && c.z == pz;
        if (!is_p || record) {
            if (below == PHYS_GRAVITY_HELD || below == PHYS_GRAVITY_LIQUID)
                return WALK_SUPPORTED;
            // A tall enough column counts as ground, which keeps searches in deep terrain short.
            // After seven unbroken steps down, c.down is 7, and an eighth solid cell below ends
            // the search as supported.
            if (below == PHYS_GRAVITY_SOLID && c.down > 6)
                return WALK_SUPPORTED;
        }
        struct cand_t {
            int32_t g;
            int dir;
        } cands[5];
        int n = 0;
        for (int d = 0; d < 5; d++) {
            int32_t g = 0;
            int cls = _gravity_classify(store, params, c.x + SIDE[d][0], c.y + SIDE[d][1], c.z + SIDE[d][2], &g);
            // From the side or from above, just an anchor holds. A cell that is held for another
            // reason, such as a missing chunk, supports nothing beside it.
            if (cls == PHYS_GRAVITY_HELD && g == PHYS_REACH_ANCHOR)
                return WALK_SUPPORTED;
            // Sideways load passes only through cells at least as strong as the start cell. With r
            // = 3, a neighbour of reach 2 is not entered from the side, though it can still be
            // entered from above.
            if (cls == PHYS_GRAVITY_SOLID && c.reach > 0 && g >= r)
                cands[n++] = {g, d};
        }
        // The stack returns the last push first, so ascending order means the strongest neighbour
        // is tried first: reaches 2, 5, 3 are pushed as 2, 3, 5. The cell below is pushed after
        // them and so goes before them all.
        std::stable_sort(cands, cands + n, [](const cand_t &a, const cand_t &b) { return a.g < b.g; });
        for (int i = 0; i < n; i++) {
            int d = cands[i].dir;
            // A step costs one, and the neighbour's own reach is a ceiling. With c.reach 4, a
            // neighbour of reach 6 continues with 3 and one of reach 2 continues with 2.
            uint8_t left = (uint8_t)std::min<int32_t>(cands[i].g, c.reach - 1);
            if (!_support_push(c.x + SIDE[d][0], c.y + SIDE[d][1], c.z + SIDE[d][2], left, 0, &top))
                return WALK_ABANDONED;
        }
        if (below == PHYS_GRAVITY_SOLID) {
            // Load that comes down onto a cell spreads again with that cell's full reach, whatever
            // the path had left.
            uint8_t own = (uint8_t)std::clamp(below_reach, 0, 255);
            if (!_support_push(c.x, c.y - 1, c.z, own, (uint8_t)std::min(c.down + 1, 255), &top))
                return WALK_ABANDONED;
        }
    }
    if (record) {
        for (uint32_t i = 0; i < g_support_entered_count; i++) {
            const gpos_t &e = g_support_entered[i];
            int32_t own = 0;
            if (_gravity_classify(store, params, e.x, e.y, e.z, &own) != PHYS_GRAVITY_SOLID)
                continue;
            // This search walked only through neighbours of reach r or more: a
            // cell of smaller reach may still find its own way to a support
            // through neighbours as weak as itself, so it is not judged here.
            if (own < r)
                continue;
            phys_pos_slot_t *slot = _gpos_find(g_support_seen, g_support_gen, e.x, e.y, e.z, false);
            // Judge a cell only if it was entered with its full reach. One with reach 4 that was
            // entered sideways with 2 left stores 3, and 3 - 1 is not 4: its own search could go
            // further than this one did.
            if (slot && (int32_t)slot->value - 1 == own)
                _gpos_set(g_verdict_seen, g_verdict_gen, e.x, e.y, e.z, PHYS_UNSUPPORTED);
        }
    }
    return WALK_UNSUPPORTED;
}

// Answers from the pass's table when it can; otherwise searches and stores the result.
int _support_verdict(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     int32_t reach)
{
    uint8_t cached = _gpos_get(g_verdict_seen, g_verdict_gen, x, y, z);
    if (cached)
        return cached;
    int walk = _support_walk(store, params, x, y, z, reach, true);
    // An unfinished search leaves the matter standing. The result is not stored, so a later
    // question about the cell searches again.
    if (walk == WALK_ABANDONED)
        return PHYS_SUPPORTED;
    _gpos_set(g_verdict_seen, g_verdict_gen, x, y, z, (uint8_t)walk);
    return walk;
}

// The body moves as a unit: one member over anything other than open space or another member stops
// all of it.
bool _gravity_body_can_drop(chunk_store_t *store, const physics_params_t *params)
{
    for (uint32_t i = 0; i < g_body_count; i++) {
        const gpos_t &p = g_body[i];
        if (_is_body(p.x, p.y - 1, p.z))
            continue;
        if (_gravity_classify(store, params, p.x, p.y - 1, p.z, nullptr) != PHYS_GRAVITY_OPEN)
            return false;
    }
    return true;
}

// Rebuilds the member table from g_body after positions have changed. A new generation also
// discards the rejected neighbours, which belonged to the old place.
void _body_reseen(void)
{
    phys_pos_gen_next(&g_body_gen, g_body_seen);
    for (uint32_t i = 0; i < g_body_count; i++)
        _gpos_set(g_body_seen, g_body_gen, g_body[i].x, g_body[i].y, g_body[i].z, 1);
}

bool _gpos_compare_y(const gpos_t &a, const gpos_t &b)
{
    return a.y < b.y;
}

// Splits a cell's statuses into those that go with its matter and those that
// stay at the position.
void _status_split(const status_list_t *list, status_list_t *moving, status_list_t *staying)
{
    *moving = {};
    *staying = {};
    for (uint32_t i = 0; i < list->count; i++) {
        const status_def_t *def = status_def_by_id(list->entries[i].status);
        // A status without a definition stays at the position, like one that is not carried by
        // matter.
        if (def && def->carry == STATUS_CARRY_MATTER)
            status_list_set(moving, list->entries[i]);
        else
            status_list_set(staying, list->entries[i]);
    }
}

void _status_join(status_list_t *dst, const status_list_t *src)
{
    for (uint32_t i = 0; i < src->count; i++)
        status_list_set(dst, src->entries[i]);
}

// Tells whether an open cell contains something to be displaced, such as gas, or is just empty or
// medium.
bool _has_substance(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    for (uint32_t i = 0; i < count; i++)
        if (runs[i].matter != 0 && runs[i].matter != params->medium)
            return true;
    return false;
}

// Moves each member down one cell, exchanging it with the contents of the cell below. Expects
// _gravity_body_can_drop to have just succeeded, and leaves g_body and the member table at the new
// positions.
void _gravity_body_drop(chunk_store_t *store, const physics_params_t *params, uint8_t tag, phys_change_fn on_change,
                        void *user)
{
    // Lowest first, so each member enters a cell already vacated. With members at y 5 and 6, 5
    // goes to 4, then 6 goes to 5. Gas that was at 4 rises to 5 and then to 6, ending above the
    // body.
    std::sort(g_body, g_body + g_body_count, _gpos_compare_y);
    for (uint32_t i = 0; i < g_body_count; i++) {
        gpos_t &p = g_body[i];
        int32_t x = p.x, y = p.y, z = p.z, by = p.y - 1;
        // Both cells are read in full before either is written, since the writes below overwrite
        // what the exchange still needs.
        uint64_t word = chunk_store_block_get(store, x, y, z);
        chunk_strata_t strata{};
        chunk_store_strata_get(store, x, y, z, &strata);
        // What the open cell below held goes up in exchange, so a gas block
        // word there is displaced rather than overwritten.
        uint64_t below_word = chunk_store_block_get(store, x, by, z);
        chunk_strata_t below_strata{};
        chunk_store_strata_get(store, x, by, z, &below_strata);
        bool swap_up = _has_substance(store, params, x, by, z);
        cell_gas_t gas_here{}, gas_below{};
        bool had_here = chunk_store_gas_get(store, x, y, z, &gas_here);
        bool had_below = chunk_store_gas_get(store, x, by, z, &gas_below);
        status_list_t st_here{}, st_below{};
        chunk_store_status_list_get(store, x, y, z, &st_here);
        chunk_store_status_list_get(store, x, by, z, &st_below);
        chunk_dynamics_t entry{};
        bool has_entry = chunk_store_dynamics_get(store, x, y, z, &entry);

        chunk_store_block_set(store, x, by, z, word);
        chunk_store_strata_set(store, x, by, z, strata.runs, strata.count);
        chunk_store_touch(store, x, by, z);
        uint64_t empty = swap_up ? below_word : phys_empty_state(params);
        chunk_store_block_set(store, x, y, z, empty);
        if (swap_up)
            chunk_store_strata_set(store, x, y, z, below_strata.runs, below_strata.count);
        else
            chunk_store_strata_set(store, x, y, z, nullptr, 0);
        chunk_store_touch(store, x, y, z);

        // Gas records change places; a record of no species is the vacuum mark.
        chunk_store_gas_set(store, x, y, z, nullptr, 0);
        // Records and vacuum marks are cleared in both cells before either is refilled, so nothing
        // from the old contents mixes with what arrives.
        chunk_store_gas_vacuum_set(store, x, y, z, false);
        chunk_store_gas_set(store, x, by, z, nullptr, 0);
        chunk_store_gas_vacuum_set(store, x, by, z, false);
        if (had_here) {
            if (gas_here.count)
                chunk_store_gas_set(store, x, by, z, gas_here.species, gas_here.count);
            else
                chunk_store_gas_vacuum_set(store, x, by, z, true);
        }
        if (had_below) {
            if (gas_below.count)
                chunk_store_gas_set(store, x, y, z, gas_below.species, gas_below.count);
            else
                chunk_store_gas_vacuum_set(store, x, y, z, true);
        }

        status_list_t mv_here, stay_here, mv_below, stay_below;
        _status_split(&st_here, &mv_here, &stay_here);
        _status_split(&st_below, &mv_below, &stay_below);
        status_list_t new_below = stay_below, new_here = stay_here;
        _status_join(&new_below, &mv_here);
        // If nothing rises, the matter-bound statuses of the lower cell have no carrier and are
        // dropped.
        if (swap_up)
            _status_join(&new_here, &mv_below);
        chunk_store_status_list_set(store, x, by, z, &new_below);
        chunk_store_status_list_set(store, x, y, z, &new_here);

        // The dynamics entry follows the matter: heat difference, kept value, tiers, latent heat
        // and fall distance are all rebuilt one cell lower.
        chunk_store_dynamics_clear(store, x, y, z);
        float delta = has_entry ? entry.delta : 0.0f;
        uint8_t tiers = (uint8_t)((has_entry ? entry.tiers : 0) | CHUNK_TIER_MOTION);
        chunk_store_dynamics_wake(store, x, by, z, delta, has_entry ? entry.kept : 0.0f, tiers);
        if (has_entry && entry.latent > 0.0f)
            chunk_store_dynamics_set_latent(store, x, by, z, entry.latent);
        // The last argument restarts the count of passes waited since the body last crossed into a
        // new cell.
        chunk_store_dynamics_fall_set(store, x, by, z, has_entry ? entry.fall : 0, tag, 0);
        g_moved_marks++;
        _gpos_set(g_moved_seen, g_moved_gen, x, by, z, 1);
        // Displaced contents get their own wake-up, so that they can go on moving from where they
        // were pushed.
        if (swap_up)
            chunk_store_dynamics_wake(store, x, y, z, 0.0f, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_GAS);
        if (on_change) {
            on_change(user, x, y, z, empty, 0.0f, PHYS_CHANGE_BLOCK);
            on_change(user, x, by, z, word, delta, PHYS_CHANGE_BLOCK);
        }
        // Matter next to the vacated place may have leaned on it, so it is woken to be judged
        // again. Its heat difference is passed through unchanged.
        for (int n = 1; n < 6; n++) {
            int32_t nx = x + PHYS_NEIGHBOURS[n][0], ny = y + PHYS_NEIGHBOURS[n][1], nz = z + PHYS_NEIGHBOURS[n][2];
            // The member table still holds the positions from before this step, so members yet to
            // move are recognised here.
            if (_is_body(nx, ny, nz))
                continue;
            uint64_t nw = chunk_store_block_get(store, nx, ny, nz);
            uint16_t nid = block_word_id(nw);
            if (nid == 0 || phys_is_medium(params, nid, block_word_phase(nw)))
                continue;
            chunk_store_dynamics_wake(store, nx, ny, nz, phys_cell_delta(store, nx, ny, nz), 0.0f, CHUNK_TIER_MOTION);
        }
        p.y = by;
    }
    _body_reseen();
}

// Settling rewrites the runs of a cell, so it accepts just empty block words and strata blocks,
// and nothing frozen against gravity or flow.
bool _settle_plain(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    if (!_gpos_ok(x, y, z))
        return false;
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!chunk)
        return false;
    uint64_t word = chunk_block_get(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    uint16_t id = block_word_id(word);
    if (id != 0) {
        const block_def_t *def = _def(id);
        if (!def || def->kind != BLOCK_KIND_STRATA)
            return false;
    }
    if ((word >> 16) & 0x3ffull)
        return false;
    return chunk_frozen_count(chunk) == 0 ||
           (physics_cell_frozen(store, x, y, z) & (STATUS_FROZEN_GRAVITY | STATUS_FROZEN_FLOW)) == 0;
}

// Copies the runs that are neither empty nor medium, keeping their bottom-up order. out needs room
// for count entries.
uint32_t _substance(const physics_params_t *params, const phys_run_t *runs, uint32_t count, phys_run_t *out)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++)
        if (runs[i].matter != 0 && runs[i].matter != params->medium)
            out[n++] = runs[i];
    return n;
}

// The conditions on the cell below for settling into it.
bool _settle_below_ok(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!_settle_plain(store, x, y, z) || !_settle_plain(store, x, y - 1, z))
        return false;
    phys_run_t runs[PHYS_RUNS_MAX], sub[PHYS_RUNS_MAX];
    uint32_t n = _substance(params, runs, phys_cell_runs(store, x, y - 1, z, runs, nullptr), sub);
    // An empty cell below is a matter for falling, not for settling.
    if (n == 0)
        return false;
    uint32_t fill = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (sub[i].phase == PHYS_PHASE_GAS)
            return false;
        fill += sub[i].thickness;
    }
    // There must be room left and a solid top to build on. Runs of 100 and 60 fill 160 and leave
    // 96, which passes if the upper one is solid.
    return fill < 256 && sub[n - 1].phase == PHYS_PHASE_SOLID;
}

// Pours as much of the lowest solid runs as fits into the cell below, along with their heat.
// Callers check _settle_below_ok first, which guarantees that the lower cell has room.
bool _settle_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                  phys_change_fn on_change, void *user)
{
    phys_run_t raw[PHYS_RUNS_MAX], up[PHYS_RUNS_MAX], low[PHYS_RUNS_MAX + 1];
    uint32_t nu = _substance(params, raw, phys_cell_runs(store, x, y, z, raw, nullptr), up);
    if (nu == 0 || up[0].phase != PHYS_PHASE_SOLID)
        return false;
    for (uint32_t i = 0; i < nu; i++)
        if (up[i].phase == PHYS_PHASE_GAS)
            return false;
    int32_t reach = 0;
    if (_gravity_classify(store, params, x, y, z, &reach) != PHYS_GRAVITY_SOLID)
        return false;
    // With record false this search leaves no verdicts behind, and the start cell's direct footing
    // does not end it at once.
    if (_support_walk(store, params, x, y, z, reach, false) != WALK_UNSUPPORTED)
        return false;
    uint32_t nl = _substance(params, raw, phys_cell_runs(store, x, y - 1, z, raw, nullptr), low);

    // Capacities, ambient temperatures and differences are taken before the runs change; the
    // mixing further down needs the old values.
    phys_cell_heat_t heat_up, heat_low;
    phys_cell_heat(store, params, x, y, z, &heat_up);
    phys_cell_heat(store, params, x, y - 1, z, &heat_low);
    float t_up = 0.0f, t_low = 0.0f;
    physics_ambient_at(store, params, x, y, z, &t_up, nullptr);
    physics_ambient_at(store, params, x, y - 1, z, &t_low, nullptr);
    float d_up = phys_cell_delta(store, x, y, z), d_low = phys_cell_delta(store, x, y - 1, z);

    uint32_t fill = 0;
    for (uint32_t i = 0; i < nl; i++)
        fill += low[i].thickness;
    // Say the lower cell holds 160 and the lowest run above is 120 thick: room is 96, so 96 move
    // down, the lower cell is full at 256 and 24 stay above.
    uint32_t room = 256 - fill;
    float moved_cap = 0.0f;
    uint32_t taken_runs = 0;
    while (taken_runs < nu && room > 0 && up[taken_runs].phase == PHYS_PHASE_SOLID) {
        phys_run_t &r = up[taken_runs];
        uint32_t amount = std::min<uint32_t>(r.thickness, room);
        // Same matter in the same phase thickens the top run rather than adding one, since the
        // number of runs per cell is limited.
        if (nl > 0 && low[nl - 1].matter == r.matter && low[nl - 1].phase == r.phase) {
            low[nl - 1].thickness = (uint16_t)(low[nl - 1].thickness + amount);
        } else {
            // Backing out here is harmless even after earlier runs have moved, because so far just
            // the local arrays have changed.
            if (nl >= PHYS_RUNS_MAX)
                return false;
            low[nl++] = {r.matter, (uint16_t)amount, PHYS_PHASE_SOLID};
        }
        moved_cap += physics_run_heat_capacity(r.matter, PHYS_PHASE_SOLID, (float)amount);
        room -= amount;
        r.thickness = (uint16_t)(r.thickness - amount);
        if (r.thickness > 0)
            break;
        taken_runs++;
    }
    if (moved_cap <= 0.0f && room == 256 - fill)
        return false;
    uint32_t rest = 0;
    phys_run_t left[PHYS_RUNS_MAX];
    for (uint32_t i = 0; i < nu; i++)
        if (up[i].thickness > 0)
            left[rest++] = up[i];
    // The lower cell goes first: if its write is refused, the step ends before the upper cell has
    // given anything up.
    if (!phys_cell_write_runs(store, params, x, y - 1, z, low, nl))
        return false;
    phys_cell_write_runs(store, params, x, y, z, left, rest);

    phys_cell_heat_t new_low, new_up;
    phys_cell_heat(store, params, x, y - 1, z, &new_low);
    phys_cell_heat(store, params, x, y, z, &new_up);
    float c_low = new_low.capacity, m = moved_cap;
    // Capacity pushed out of the lower cell by the arriving matter. With an old capacity of 100,
    // 50 moved in and 140 measured afterwards, e is 10, and that share is credited to the upper
    // cell.
    float e = std::max(0.0f, heat_low.capacity + m - c_low);
    float nd_low = d_low, nd_up = d_up;
    if (c_low > 0.0f)
        nd_low = ((t_up + d_up - t_low) * m + (heat_low.capacity - e) * d_low) / c_low;
    if (new_up.capacity > 0.0f)
        nd_up = ((t_low + d_low - t_up) * e + (heat_up.capacity - m) * d_up) / new_up.capacity;
    const uint8_t tiers = CHUNK_TIER_MOTION | CHUNK_TIER_HEAT;
    chunk_store_dynamics_wake_keep(store, x, y - 1, z, nd_low, 0.0f, tiers, CHUNK_KEEP_KEPT);
    chunk_store_dynamics_wake_keep(store, x, y, z, nd_up, 0.0f, tiers, CHUNK_KEEP_KEPT);
    // The cell above has lost some of its footing and must be looked at again.
    chunk_store_dynamics_wake(store, x, y + 1, z, phys_cell_delta(store, x, y + 1, z), 0.0f, CHUNK_TIER_MOTION);
    if (on_change) {
        on_change(user, x, y - 1, z, chunk_store_block_get(store, x, y - 1, z), nd_low, PHYS_CHANGE_BLOCK);
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), nd_up, PHYS_CHANGE_BLOCK);
    }
    return true;
}

// Ends a fall: reports the impact, clears the fall distance and lets the bottom cells settle. The
// member table has to match g_body when this is called.
void _gravity_body_land(chunk_store_t *store, const physics_params_t *params, phys_change_fn on_change, void *user)
{
    for (uint32_t i = 0; i < g_body_count; i++) {
        const gpos_t &p = g_body[i];
        chunk_dynamics_t entry{};
        bool has = chunk_store_dynamics_get(store, p.x, p.y, p.z, &entry);
        bool below_body = _is_body(p.x, p.y - 1, p.z);
        // Reported just for members that actually touch something. One hanging over open space
        // while the body rests elsewhere gets no event, though its fall is cleared too.
        if (has && entry.fall && on_change && !below_body &&
            _gravity_classify(store, params, p.x, p.y - 1, p.z, nullptr) != PHYS_GRAVITY_OPEN)
            on_change(user, p.x, p.y, p.z, chunk_store_block_get(store, p.x, p.y, p.z), entry.delta,
                      PHYS_CHANGE_LANDED);
        if (has)
            chunk_store_dynamics_fall_set(store, p.x, p.y, p.z, 0, entry.fall_a, 0);
        // A cell that settled keeps the motion tier the settling gave it, so it goes on next time;
        // the others are put to rest.
        if (!below_body && _settle_below_ok(store, params, p.x, p.y, p.z) &&
            _settle_step(store, params, p.x, p.y, p.z, on_change, user))
            continue;
        chunk_store_dynamics_tier_clear(store, p.x, p.y, p.z, CHUNK_TIER_MOTION);
    }
}

} // namespace

// A cell that moved this pass only keeps its motion tier.
static bool _gravity_moved(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    // The counter spares the table lookup in passes where nothing has moved.
    if (g_moved_marks == 0 || !_gpos_get(g_moved_seen, g_moved_gen, x, y, z))
        return false;
    chunk_store_dynamics_wake_keep(store, x, y, z, 0.0f, 0.0f, CHUNK_TIER_MOTION, CHUNK_KEEP_DELTA | CHUNK_KEEP_KEPT);
    return true;
}

// The rest of phys_gravity_fluid_cell once a fall has marked cells.
__attribute__((noinline)) static bool _gravity_fluid_marked(chunk_store_t *store, const physics_params_t *params,
                                                            int32_t x, int32_t y, int32_t z)
{
    if (!store || !params || !_gpos_ok(x, y, z))
        return false;
    return _gravity_moved(store, x, y, z);
}

bool phys_gravity_fluid_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    // Most passes mark no fall at all: one test, small enough to inline.
    return g_moved_marks != 0 && _gravity_fluid_marked(store, params, x, y, z);
}

// Returns true when gravity has dealt with the cell, by moving it, landing it or holding it in
// place, and false when the cell is left for other handling.
bool phys_gravity_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                       int32_t z, phys_change_fn on_change, void *user)
{
    if (!store || !params || !_gpos_ok(x, y, z))
        return false;
    // Must come before anything else. A body advances all its members at once, so running a member
    // again would advance the fall twice in one pass.
    if (_gravity_moved(store, x, y, z))
        return true;
    int32_t reach = 0;
    if (_gravity_classify(store, params, x, y, z, &reach) != PHYS_GRAVITY_SOLID)
        return false;
    int verdict = _support_verdict(store, params, x, y, z, reach);
    if (verdict == PHYS_SUPPORTED) {
        // A body that came to rest on something that holds it (a liquid,
        // found only after its last drop) lands now, so its speed is not
        // carried into its next fall.
        chunk_dynamics_t e{};
        if (chunk_store_dynamics_get(store, x, y, z, &e) && e.fall) {
            if (on_change && _gravity_classify(store, params, x, y - 1, z, nullptr) != PHYS_GRAVITY_OPEN)
                on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), e.delta, PHYS_CHANGE_LANDED);
            chunk_store_dynamics_fall_set(store, x, y, z, 0, e.fall_a, 0);
        }
        return false;
    }
    if (verdict == PHYS_SUPPORT_HELD) {
        chunk_store_dynamics_tier_clear(store, x, y, z, CHUNK_TIER_MOTION);
        return true;
    }

    phys_pos_gen_next(&g_body_gen, g_body_seen);
    g_body_count = 0;
    g_body[g_body_count++] = {x, y, z};
    _gpos_set(g_body_seen, g_body_gen, x, y, z, 1);
    // The list grows while it is walked, which makes this a breadth-first flood through touching
    // unsupported solids.
    for (uint32_t i = 0; i < g_body_count; i++) {
        gpos_t c = g_body[i];
        for (int n = 0; n < 6; n++) {
            int32_t nx = c.x + PHYS_NEIGHBOURS[n][0], ny = c.y + PHYS_NEIGHBOURS[n][1],
                    nz = c.z + PHYS_NEIGHBOURS[n][2];
            // A box around the first cell, measured on each axis separately, limits how far the
            // flood spreads.
            if (std::abs(nx - x) > PHYS_BODY_RANGE || std::abs(ny - y) > PHYS_BODY_RANGE ||
                std::abs(nz - z) > PHYS_BODY_RANGE)
                continue;
            phys_pos_slot_t *slot = _gpos_find(g_body_seen, g_body_gen, nx, ny, nz, true);
            if (!slot || slot->value)
                continue;
            // Set before the checks, so a rejected neighbour shared by several members is examined
            // once. Acceptance changes it to 1.
            slot->value = 2; // visited, not a member
            int32_t g = 0;
            if (_gravity_classify(store, params, nx, ny, nz, &g) != PHYS_GRAVITY_SOLID)
                continue;
            if (_support_verdict(store, params, nx, ny, nz, g) != PHYS_UNSUPPORTED)
                continue;
            if (g_body_count >= PHYS_BODY_MAX) {
                // The members found so far are stamped as held for the rest of the pass, so each
                // of them stops at the verdict instead of flooding again.
                for (uint32_t k = 0; k < g_body_count; k++)
                    _gpos_set(g_verdict_seen, g_verdict_gen, g_body[k].x, g_body[k].y, g_body[k].z,
                              PHYS_SUPPORT_HELD);
                logger_log_throttled(&s_body_throttle, 5000, LOG_WARN, "Physics",
                                     "Gravity held an unsupported body at (%d,%d,%d): more than %u cells within %d "
                                     "of it have no load path to ground, so it stays up rather than collapse "
                                     "half-evaluated (a natural cave roof wider than 2x its material's "
                                     "support_reach looks like this)",
                                     x, y, z, PHYS_BODY_MAX, PHYS_BODY_RANGE);
                chunk_store_dynamics_tier_clear(store, x, y, z, CHUNK_TIER_MOTION);
                return true;
            }
            slot->value = 1;
            g_body[g_body_count++] = {nx, ny, nz};
        }
    }

    // The fall of the cell that started the flood stands for the whole body; every member receives
    // the new value.
    chunk_dynamics_t entry{};
    bool has = chunk_store_dynamics_get(store, x, y, z, &entry);
    // Fall distance is stored in 1/64 of a cell. Speed is not stored, since it follows from the
    // distance.
    double u = has ? entry.fall / 64.0 : 0.0;
    // Passes since the last whole cell was crossed, including this one, capped at 15 to fit four
    // bits.
    uint32_t b = has ? std::min<uint32_t>(entry.fall_b + 1u, 15u) : 1u;
    // A long frame counts as at most 0.2, so one slow step cannot throw a body far.
    double t = std::min<double>(dt, 0.2);
    double vt = params->terminal_fall > 0.0f ? params->terminal_fall : 40.0;
    double g = params->gravity;
    // From v² = 2gu. With g = 10 and u = 5, v is 10; after t = 0.1 the distance D is 5 + 1 + 0.05
    // = 6.05, as long as the terminal speed is not reached.
    double v = std::sqrt(std::max(0.0, 2.0 * g * u));
    double D = v >= vt ? u + vt * t : std::min(u + v * t + g / 2.0 * t * t, u + vt * t);
    // The largest distance the 16-bit field can hold: 1023.984375 * 64 is 65535.
    D = std::min(D, 1023.984375);
    uint16_t fall = (uint16_t)(D * 64.0);
    // Cell boundaries crossed in this step, not distance travelled: from 5 to 6.05 is one cell,
    // from 5.1 to 5.9 is none.
    int64_t whole = (int64_t)std::floor(D) - (int64_t)u;
    if (whole <= 0) {
        // Too slow to cross a cell yet. The distance is still saved, otherwise a slow start would
        // begin again from zero in each pass and never build up speed.
        if (_gravity_body_can_drop(store, params)) {
            for (uint32_t i = 0; i < g_body_count; i++) {
                const gpos_t &p = g_body[i];
                chunk_store_dynamics_wake_keep(store, p.x, p.y, p.z, 0.0f, 0.0f, CHUNK_TIER_MOTION,
                                               CHUNK_KEEP_DELTA | CHUNK_KEEP_KEPT);
                chunk_store_dynamics_fall_set(store, p.x, p.y, p.z, fall, 0, (uint8_t)b);
                // Marked although nothing changed place, so that the other members do not add this
                // pass's time again.
                g_moved_marks++;
                _gpos_set(g_moved_seen, g_moved_gen, p.x, p.y, p.z, 1);
            }
            return true;
        }
        _gravity_body_land(store, params, on_change, user);
        return true;
    }
    // At most 15, so that it fits the low half of the tag. Three passes of waiting followed by two
    // cells give 3 << 4 | 2 = 50.
    uint32_t n = (uint32_t)std::min<int64_t>(whole, 15);
    uint8_t tag = (uint8_t)(b << 4 | n);
    for (uint32_t i = 0; i < n; i++) {
        // Asked again before each cell, so a fast body stops at the first obstacle instead of
        // passing through it.
        if (!_gravity_body_can_drop(store, params)) {
            _gravity_body_land(store, params, on_change, user);
            return true;
        }
        _gravity_body_drop(store, params, tag, on_change, user);
    }
    // The single drops carried the old distance along; the new one is written once all of them
    // have succeeded.
    for (uint32_t i = 0; i < g_body_count; i++)
        chunk_store_dynamics_fall_set(store, g_body[i].x, g_body[i].y, g_body[i].z, fall, tag, 0);
    return true;
}

// Cheap tests on the cell itself come first, then those on the cell below, and the support search
// inside _settle_step last.
bool phys_gravity_settle(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         phys_change_fn on_change, void *user)
{
    if (!store || !params || !_gpos_ok(x, y, z))
        return false;
    // A liquid or gas block run is the cell's lowest substance: nothing to settle.
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    if (id != 0 && id != params->medium && block_word_phase(word) != PHYS_PHASE_SOLID)
        return false;
    // The cell's own matter is asked first: most cells here are open space
    // or gas, which never settle, and the look below costs more.
    {
        phys_run_t raw[PHYS_RUNS_MAX], up[PHYS_RUNS_MAX];
        const uint32_t nu = _substance(params, raw, phys_cell_runs_at(store, word, x, y, z, raw, nullptr), up);
        if (nu == 0 || up[0].phase != PHYS_PHASE_SOLID)
            return false;
        for (uint32_t i = 0; i < nu; i++)
            if (up[i].phase == PHYS_PHASE_GAS)
                return false;
    }
    if (!_settle_below_ok(store, params, x, y, z))
        return false;
    return _settle_step(store, params, x, y, z, on_change, user);
}

// Answers for one cell with a fresh search instead of a stored verdict. out_reach is filled in for
// held cells too, so an anchor can be recognised even though the result is PHYS_SUPPORT_NONE.
int physics_cell_support(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         int32_t *out_reach)
{
    if (out_reach)
        *out_reach = 0;
    if (!store || !params)
        return PHYS_SUPPORT_NONE;
    int32_t reach = 0;
    int cls = _gravity_classify(store, params, x, y, z, &reach);
    if (out_reach)
        *out_reach = reach;
    if (cls != PHYS_GRAVITY_SOLID)
        return PHYS_SUPPORT_NONE;
    // An abandoned search ends up as supported below, in line with _support_verdict.
    int walk = _support_walk(store, params, x, y, z, reach, true);
    if (walk == WALK_UNSUPPORTED) {
        _gpos_set(g_verdict_seen, g_verdict_gen, x, y, z, PHYS_UNSUPPORTED);
        return PHYS_UNSUPPORTED;
    }
    return PHYS_SUPPORTED;
}

// Liquid counts as a floor here, as do held cells; missing arguments give true as well.
bool physics_cell_is_floor(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || !params)
        return true;
    return _gravity_classify(store, params, x, y, z, nullptr) != PHYS_GRAVITY_OPEN;
}

// Returns 0 for open space, 1 for liquid and 2 for anything solid or held, including missing
// arguments. Density and fill stay 0 unless the result is 1.
int physics_cell_item_medium(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float *out_density, float *out_fill)
{
    if (out_density)
        *out_density = 0.0f;
    if (out_fill)
        *out_fill = 0.0f;
    if (!store || !params)
        return 2;
    int cls = _gravity_classify(store, params, x, y, z, nullptr);
    if (cls == PHYS_GRAVITY_OPEN)
        return 0;
    if (cls != PHYS_GRAVITY_LIQUID)
        return 2;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    uint32_t top = 0;
    for (uint32_t i = 0; i < count; i++) {
        // All runs add to the height, so the fill is the level of the liquid's surface rather than
        // its amount. Later liquid runs overwrite earlier ones: 96 with 64 on top reports the
        // density of the upper one and 160 / 256 = 0.625.
        top += runs[i].thickness;
        if (runs[i].phase == PHYS_PHASE_LIQUID && runs[i].matter != 0 && runs[i].matter != params->medium) {
            if (out_density)
                *out_density = phys_run_density(runs[i].matter, runs[i].phase);
            if (out_fill)
                *out_fill = std::min(1.0f, (float)top / 256.0f);
        }
    }
    return 1;
}

// Finds the matter one would touch from above. A cell whose block word is empty gives 0 before its
// runs are read.
uint16_t physics_cell_surface_def(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z)
{
    if (!store || !params || block_word_id(chunk_store_block_get(store, x, y, z)) == 0)
        return 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    // Runs go from the bottom up, so counting down meets the topmost one first; gas, emptiness and
    // medium are passed over.
    for (uint32_t i = count; i-- > 0;)
        if (runs[i].phase != PHYS_PHASE_GAS && runs[i].matter != 0 && runs[i].matter != params->medium)
            return runs[i].matter;
    return 0;
}
