// Cell matter runs. See phys_runs.h.
#include "physics/phys_runs.h"

#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/shapes.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// Matter in a cell is handled as a bottom-to-top stack of runs: the block word gives the lowest
// run and the strata give those above it. Readers turn the stored tops into thicknesses, callers
// edit the list, and the write path turns thicknesses back into tops, moving gas runs into the
// cell's separate gas record where they fit. Phase, density and mass helpers work on single runs,
// and a cell's mass adds up word, strata and gas record.
#define _PAINT_BITS (0x1fffull << 30)
#define _ORIENTATION_BITS (0x1full << 24)

// Id 0 means no matter and gives null without a lookup, so callers need only one null test.
static const block_def_t *_runs_def(uint16_t matter)
{
    return matter ? blocks_def_by_id(matter) : nullptr;
}

// The tops stored in the cell are heights from its floor, so each thickness is the difference from
// the edge below. A word top of 100 with strata tops 160 and 256 reads as runs of 100, 60 and 96.
// With word id 0 the first stratum is measured from the floor.
uint32_t phys_chunk_cell_runs(const chunk_t *chunk, uint32_t cell, uint64_t word, phys_run_t runs[PHYS_RUNS_MAX],
                              uint32_t *total)
{
    uint32_t n = 0, sum = 0, edge = 0;
    uint16_t id = block_word_id(word);
    if (id != 0) {
        runs[n++] = phys_run_t{id, block_word_top(word), block_word_phase(word)};
        edge = block_word_top(word);
        sum = edge;
    }
    chunk_strata_t strata;
    if (chunk && chunk_strata_get(chunk, cell, &strata)) {
        for (uint32_t i = 0; i < strata.count && n < PHYS_RUNS_MAX; i++) {
            const chunk_stratum_t &s = strata.runs[i];
            // A stratum that does not rise above the edge has no thickness and gives no run.
            if (s.top > edge) {
                runs[n++] = phys_run_t{s.block, (uint16_t)(s.top - edge), s.phase};
                sum += s.top - edge;
            }
            edge = s.top;
        }
    }
    if (total)
        *total = sum > PHYS_CELL_UNITS ? PHYS_CELL_UNITS : sum;
    return n;
}

// Only the block word comes from the caller; the strata still come from the store. Without a store
// the word alone makes the list.
uint32_t phys_cell_runs_at(chunk_store_t *store, uint64_t word, int32_t x, int32_t y, int32_t z,
                           phys_run_t runs[PHYS_RUNS_MAX], uint32_t *total)
{
    const chunk_t *chunk = store ? chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)) : nullptr;
    return phys_chunk_cell_runs(chunk, chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z)), word,
                                runs, total);
}

uint32_t phys_cell_runs(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_run_t runs[PHYS_RUNS_MAX],
                        uint32_t *total)
{
    uint64_t word = store ? chunk_store_block_get(store, x, y, z) : 0;
    return phys_cell_runs_at(store, word, x, y, z, runs, total);
}

// Compacts the list in place. A dropped run's thickness is not handed to its neighbours, so what
// lies above sinks: stone 100, medium 50, sand 60 becomes stone 100, sand 60, and the sand's base
// moves from 150 to 100. Returns true when at least one run was dropped.
bool phys_collapse_gaps(const physics_params_t *params, phys_run_t *runs, uint32_t *count)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < *count; i++) {
        if (runs[i].matter == 0 || phys_is_medium(params, runs[i].matter, runs[i].phase))
            continue;
        runs[kept++] = runs[i];
    }
    bool removed = kept != *count;
    *count = kept;
    return removed;
}

uint8_t phys_stp_phase(const block_def_t *def)
{
    if (!def)
        return PHYS_PHASE_SOLID;
    float melt = def->melting_point, boil = def->boiling_point;
    // With neither point above zero there is nothing to derive a phase from, so the matter counts
    // as solid.
    if (melt > PHYS_STP_TEMPERATURE || (melt <= 0.0f && boil <= 0.0f))
        return PHYS_PHASE_SOLID;
    // A boiling point of zero or less counts as absent and cannot make a gas. Melting at 273 and
    // boiling at 373 passes both tests and ends as liquid.
    if (boil > 0.0f && boil < PHYS_STP_TEMPERATURE)
        return PHYS_PHASE_GAS;
    return PHYS_PHASE_LIQUID;
}

// The order of the tests sets precedence: a phase fixed by the definition wins over everything,
// then the medium in its gas form stays gas at any temperature and pressure, and only other matter
// has its phase computed.
uint8_t phys_cell_phase(const physics_params_t *params, uint16_t matter, uint8_t phase, float temperature,
                        float pressure)
{
    const block_def_t *def = _runs_def(matter);
    if (def && (def->frozen.mask & BLOCK_FROZEN_PHASE))
        return def->frozen.phase;
    if (phys_is_medium(params, matter, phase))
        return PHYS_PHASE_GAS;
    return physics_phase_for(def, temperature, pressure);
}

uint64_t phys_empty_state(const physics_params_t *params)
{
    if (!params || params->medium == 0)
        return 0;
    // A medium without a definition still gives a usable word, with gas in the two phase bits at
    // 62.
    const block_def_t *def = _runs_def(params->medium);
    if (!def)
        return (uint64_t)params->medium | ((uint64_t)PHYS_PHASE_GAS << 62);
    // Every cell written empty asks this: the answer is kept per thread, keyed
    // on every field of the definition the phase is made of.
    struct kept_t {
        const block_def_t *def;
        uint32_t melt_bits, boil_bits, kind;
        uint8_t props, phase, used;
    };
    static thread_local kept_t kept{};
    uint32_t melt_bits, boil_bits;
    // Comparing bit patterns lets a NaN match itself, so such a definition does not force a new
    // computation on each call.
    memcpy(&melt_bits, &def->melting_point, sizeof melt_bits);
    memcpy(&boil_bits, &def->boiling_point, sizeof boil_bits);
    const uint32_t kind = def->kind;
    const uint8_t props = def->has_properties ? 1 : 0;
    // The pointer alone is not enough as a key: a definition edited in place keeps its address
    // while its points change. One entry per thread is held, so a different medium replaces it.
    if (!kept.used || kept.def != def || kept.melt_bits != melt_bits || kept.boil_bits != boil_bits ||
        kept.kind != kind || kept.props != props) {
        kept = kept_t{def, melt_bits, boil_bits, kind, props,
                      physics_phase_by(def, PHYS_STP_TEMPERATURE, 100000.0f, phys_transition_points_kept), 1};
    }
    return (uint64_t)params->medium | ((uint64_t)(kept.phase & 3) << 62);
}

// Looks only at the fixed-mass flag; matter with just a fixed phase gives false.
bool phys_run_frozen(uint16_t matter)
{
    const block_def_t *def = _runs_def(matter);
    return def && (def->frozen.mask & BLOCK_FROZEN_MASS);
}

// Takes the plain density as that of the natural phase and puts a factor of 1000 between gas and
// condensed forms. A natural gas of 1.2 gives 1200 as liquid or solid; a natural liquid of 1000
// gives 1 as gas. The definition must not be null.
float phys_run_density_derived(const block_def_t *def, uint8_t phase)
{
    const block_props_t &p = def->props;
    float d = p.density;
    // Zero, negative and NaN densities go back unscaled.
    if (!(d > 0.0f))
        return d;
    bool naturally_gas = phys_stp_phase(def) == PHYS_PHASE_GAS;
    bool gas = phase == PHYS_PHASE_GAS;
    if (naturally_gas)
        return gas ? d : d * 1000.0f;
    return gas ? d / 1000.0f : d;
}

float physics_run_density(uint16_t matter, uint8_t phase)
{
    return phys_run_density(matter, phase);
}

// Solid and liquid forms of a matter share one density, that of the natural phase, or liquid when
// it is naturally a gas. A run that melts or freezes at the same thickness therefore keeps its
// mass, even where the definition lists different densities.
float phys_run_mass_density(uint16_t matter, uint8_t phase)
{
    if (phase == PHYS_PHASE_GAS)
        return phys_run_density(matter, PHYS_PHASE_GAS);
    const block_def_t *def = _runs_def(matter);
    // A fixed mass, or a definition without properties, is left to phys_run_density, which returns
    // the fixed mass or 0.
    if (def && def->has_properties && !(def->frozen.mask & BLOCK_FROZEN_MASS))
        return phys_run_density(matter, phys_stp_phase(def) == PHYS_PHASE_SOLID ? PHYS_PHASE_SOLID : PHYS_PHASE_LIQUID);
    return phys_run_density(matter, phase);
}

float phys_run_mass(uint16_t matter, uint8_t phase, float thickness)
{
    // Written as a negated comparison so that a NaN thickness also gives 0.
    if (matter == 0 || !(thickness > 0.0f))
        return 0.0f;
    return thickness / 256.0f * phys_run_mass_density(matter, phase);
}

float physics_matter_mass(uint16_t matter, uint8_t phase, float thickness)
{
    return phys_run_mass(matter, phase, thickness);
}

// A gas unit weighs as much as 1/256 cell of the condensed matter, so 256 units weigh the same as
// a full cell of it, not of its thin gas form.
float phys_gas_mass(uint16_t species, uint32_t units)
{
    return phys_run_mass(species, PHYS_PHASE_LIQUID, (float)units);
}

float physics_cell_mass(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    if (!store)
        return 0.0f;
    float mass = 0.0f;
    cell_gas_t gas;
    if (chunk_store_gas_get(store, x, y, z, &gas))
        for (uint32_t i = 0; i < gas.count && i < CHUNK_GAS_SPECIES_MAX; i++)
            mass += phys_gas_mass(gas.species[i].block, gas.species[i].amount);
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    uint32_t edge = 0;
    if (id != 0) {
        float volume = block_word_top(word) / 256.0f;
        uint32_t shape = block_word_shape(word);
        if (shape) {
            uint32_t units = shapes_units(shape);
            // A shaped block fills only part of its cell: 8 units give 8 * 16 / 256 = 0.5. Outside
            // 1 to 15 the volume from the word's top stands.
            if (units >= 1 && units <= 15)
                volume = units * 16 / 256.0f;
        }
        mass += volume * phys_run_mass_density(id, block_word_phase(word));
        // Strata start at the word's top even when a shape reduced the volume above.
        edge = block_word_top(word);
    }
    chunk_strata_t strata;
    if (chunk_store_strata_get(store, x, y, z, &strata)) {
        for (uint32_t i = 0; i < strata.count; i++) {
            const chunk_stratum_t &s = strata.runs[i];
            if (s.block != 0 && s.top > edge)
                mass += (float)(s.top - edge) / 256.0f * phys_run_mass_density(s.block, s.phase);
            edge = s.top;
        }
    }
    return mass;
}

// The word is tested first because it needs no lookup. A cell whose word holds the medium is not
// matterless, since its id is not 0. Without a store the word alone decides.
bool phys_cell_matterless(chunk_store_t *store, uint64_t word, int32_t x, int32_t y, int32_t z)
{
    if (block_word_id(word) != 0)
        return false;
    if (!store)
        return true;
    chunk_strata_t strata;
    if (chunk_store_strata_get(store, x, y, z, &strata) && strata.count > 0)
        return false;
    cell_gas_t gas;
    return !(chunk_store_gas_get(store, x, y, z, &gas) && gas.count > 0);
}

bool physics_cell_matterless(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    if (!store)
        return true;
    return phys_cell_matterless(store, chunk_store_block_get(store, x, y, z), x, y, z);
}

// ---- gas records ----

bool phys_gas_fits(const cell_gas_t *gas, uint16_t species, uint32_t units)
{
    // A species already in the record needs no free slot, only room in its 16-bit amount; a new
    // one needs both a slot and an amount below 65536.
    for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++)
        if (gas->species[i].block == species)
            return gas->species[i].amount + units < 65536u;
    return gas->count < CHUNK_GAS_SPECIES_MAX && units < 65536u;
}

// Does no range check of its own: callers ask phys_gas_fits first, since the amount is cut to 16
// bits and a new species is not added to a full record.
void phys_gas_put(cell_gas_t *gas, uint16_t species, uint32_t units)
{
    if (units == 0)
        return;
    for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        if (gas->species[i].block == species) {
            gas->species[i].amount = (uint16_t)(gas->species[i].amount + units);
            return;
        }
    }
    if (gas->count < CHUNK_GAS_SPECIES_MAX) {
        gas->species[gas->count].block = species;
        gas->species[gas->count].amount = (uint16_t)units;
        gas->count++;
    }
}

// Rounds to whole cells at 16 units each, with 16 as the least for a run that has thickness. A
// thickness of 100 rounds to 0 and is raised to 16, 256 gives 16, and 384 gives 32.
uint32_t phys_gas_atm_run(uint32_t thickness)
{
    if (thickness == 0)
        return 0;
    uint32_t units = ((thickness + 128) >> 8) * 16;
    return units ? units : 16;
}

uint32_t phys_gas_total(const cell_gas_t *gas)
{
    uint32_t total = 0;
    for (uint32_t i = 0; gas && i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++)
        total += gas->species[i].amount;
    return total;
}

// ---- writing back ----

static void _written_runs(const phys_run_t *out, uint32_t n, phys_cell_written_t *written)
{
    for (uint32_t i = 0; i < n; i++)
        written->runs[i] = out[i];
    // The word has two bits for the phase of the lowest run, so the reported phase is masked the
    // way it is stored.
    written->runs[0].phase &= 3;
    written->count = n;
}

// The write of both forms; written NULL tells nothing back and looks the
// cell's chunk up itself.
__attribute__((always_inline)) static inline bool _write_runs(chunk_store_t *store, chunk_t *chunk, uint32_t cell,
                                                              const physics_params_t *params, int32_t x, int32_t y,
                                                              int32_t z, const phys_run_t *runs, uint32_t count,
                                                              phys_cell_written_t *written)
{
    phys_run_t out[PHYS_RUNS_MAX];
    uint32_t n = 0;
    cell_gas_t gas{};
    bool gas_read = false, gas_changed = false;
    for (uint32_t i = 0; i < count; i++) {
        phys_run_t run = runs[i];
        if (run.thickness == 0)
            continue;
        bool medium = phys_is_medium(params, run.matter, run.phase);
        if (run.phase == PHYS_PHASE_GAS && run.matter != 0 && !medium) {
            // The record is read only at the first gas run, then collects all later ones, so each
            // fit test counts what earlier runs added.
            if (!gas_read) {
                if (!chunk_store_gas_get(store, x, y, z, &gas))
                    memset(&gas, 0, sizeof gas);
                gas_read = true;
            }
            uint32_t units = phys_gas_atm_run(run.thickness);
            // Both limits must hold: the cell's total over all species, and the species' own slot
            // and amount. A gas run that fails stays in the stack and takes up thickness like any
            // other run.
            if (phys_gas_total(&gas) + units <= PHYS_GAS_CELL_UNITS && phys_gas_fits(&gas, run.matter, units)) {
                phys_gas_put(&gas, run.matter, units);
                gas_changed = true;
                continue;
            }
        }
        // Runs that went into the gas record no longer separate their neighbours: water 50, steam
        // 20, water 30 becomes water 80 once the steam is taken.
        if (n > 0 && out[n - 1].matter == run.matter && out[n - 1].phase == run.phase) {
            // Saturate: a wrapped sum would let an overfull list pass the check below.
            uint32_t merged = (uint32_t)out[n - 1].thickness + run.thickness;
            out[n - 1].thickness = (uint16_t)(merged > 0xffffu ? 0xffffu : merged);
            continue;
        }
        if (n == PHYS_RUNS_MAX)
            continue; // a 17th distinct run is lost
        out[n++] = run;
    }
    // Medium on top is just empty space and is not stored. Medium beneath other matter stays,
    // because it holds that matter at its height.
    while (n > 0 && phys_is_medium(params, out[n - 1].matter, out[n - 1].phase))
        n--;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += out[i].thickness;
    // This must come before the gas record is stored, so that a refused list leaves both gas and
    // matter untouched.
    if (n > 0 && sum > PHYS_CELL_UNITS)
        return false;
    if (gas_changed)
        chunk_store_gas_set(store, x, y, z, gas.species, gas.count);
    if (written)
        written->gas_changed = gas_changed;

    // The cell as it stands, read and written in one piece: word and strata
    // are one palette entry.
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    if (!written) {
        chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
        cell = chunk_cell_index(lx, ly, lz);
    }
    const chunk_cell_desc_t *old = chunk ? ck_cell_desc_at(chunk, cell) : nullptr;
    uint64_t old_word = old ? old->word : 0;
    uint64_t word;
    chunk_stratum_t strata[CHUNK_STRATA_MAX];
    uint32_t strata_count = 0;
    if (n > 0) {
        // The fill keeps only the low 8 bits, so a full thickness of 256 is stored as 0. Paint
        // carries over from the old word when the matter changes, but not when the cell is
        // emptied, as the whole word is then replaced.
        word = (uint64_t)out[0].matter | ((uint64_t)(out[0].phase & 3) << 62) |
               ((uint64_t)(out[0].thickness & 0xff) << BLOCK_WORD_FILL_SHIFT) | (old_word & _PAINT_BITS);
        // Orientation carries over only from an unshaped block.
        if (block_word_shape(old_word) == 0)
            word |= old_word & _ORIENTATION_BITS;
        uint32_t edge = out[0].thickness;
        // Turns thicknesses back into heights: runs of 100, 60 and 96 store 100 in the word and
        // tops 160 and 256 in the strata.
        for (uint32_t i = 1; i < n && strata_count < CHUNK_STRATA_MAX; i++) {
            edge += out[i].thickness;
            if (edge > PHYS_CELL_UNITS)
                edge = PHYS_CELL_UNITS;
            strata[strata_count++] = chunk_stratum_t{out[i].matter, (uint16_t)edge, out[i].phase};
        }
    } else {
        word = phys_empty_state(params);
    }

    uint32_t old_count = old ? old->strata_count : 0;
    // Integrity is the chunk's to recompute; compare without it.
    bool same_word = (word & BLOCK_WORD_INTEGRITY_CLEAR) == (old_word & BLOCK_WORD_INTEGRITY_CLEAR);
    bool same = same_word && old_count == strata_count;
    // Without an old entry the old count is 0, so a match here means there are no strata to
    // compare and the null pointer is not read.
    for (uint32_t i = 0; same && i < strata_count; i++) {
        const chunk_stratum_t &a = strata[i], &b = old->strata[i];
        same = a.block == b.block && a.top == b.top && a.phase == b.phase;
    }
    // Runs of matter with rising edges read back as they were written: the
    // word's fill is the first run's thickness, each stratum the next.
    const bool readable = written && chunk && n > 0 && out[0].matter != 0;
    // An unchanged cell is neither rewritten nor touched; only a change to the gas record makes
    // the result true.
    if (same) {
        if (readable)
            _written_runs(out, strata_count + 1, written);
        return gas_changed;
    }
    if (chunk) {
        chunk_cell_desc_t desc{};
        desc.word = word;
        desc.strata_count = (uint8_t)strata_count;
        for (uint32_t i = 0; i < strata_count; i++)
            desc.strata[i] = strata[i];
        // The runs are reported only if the store accepted the entry. Otherwise the count stays 0
        // and the caller has to read the cell again.
        if (ck_cell_desc_set(chunk, lx, ly, lz, &desc) && readable)
            _written_runs(out, strata_count + 1, written);
        chunk_touch(chunk, cell);
    }
    return true;
}

bool phys_cell_write_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          const phys_run_t *runs, uint32_t count)
{
    if (!store || !chunk_world_pos_ok(x, y, z))
        return false;
    return _write_runs(store, nullptr, 0, params, x, y, z, runs, count, nullptr);
}

bool phys_chunk_cell_write_runs(chunk_store_t *store, chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                int32_t x, int32_t y, int32_t z, const phys_run_t *runs, uint32_t count,
                                phys_cell_written_t *written)
{
    // Cleared before the first return, so a call that stops early reports unknown runs and no gas
    // change. The position is not checked here: chunk, cell and x, y, z must already name the same
    // cell.
    written->count = 0;
    written->gas_changed = false;
    if (!store)
        return false;
    return _write_runs(store, chunk, cell, params, x, y, z, runs, count, written);
}
