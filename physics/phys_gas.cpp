// Gas layer. See phys_gas.h.
#include "physics/phys_gas.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "physics/phys_field.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_kept.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// The free volume, in the unit phys_gas_ratio divides by, taken for a cell with none: one free
// unit gives 1 * 16 / 256 = 0.0625, so a full cell counts as having a single free unit and the
// division never meets zero.
#define _GAS_NO_FREE_VOLUME 0.0625f
#define _GAS_DEFAULT_LIQUID_DENSITY 1000.0f
#define _GAS_DEFAULT_GRAVITY 9.81f

// Linear search bounded by both the record's count and the array size, so a count that is too
// large cannot run past the array. A NULL record ends the loop at once and gives -1, like a
// missing species.
int32_t phys_gas_find(const cell_gas_t *gas, uint16_t species)
{
    for (uint32_t i = 0; gas && i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++)
        if (gas->species[i].block == species)
            return (int32_t)i;
    return -1;
}

// Removing a whole species moves the later ones down by one, so the returned index then names the
// next species. A caller walking the record has to compare the count to know whether to advance.
// Asking for more units than there are removes what is there and does not report the shortfall.
int32_t phys_gas_take(cell_gas_t *gas, int32_t index, uint32_t units)
{
    if (!gas || index < 0 || index >= (int32_t)gas->count || index >= CHUNK_GAS_SPECIES_MAX)
        return index;
    cell_gas_species_t &s = gas->species[index];
    if (units < s.amount) {
        s.amount = (uint16_t)(s.amount - units);
        return index;
    }
    uint32_t n = gas->count < CHUNK_GAS_SPECIES_MAX ? gas->count : CHUNK_GAS_SPECIES_MAX;
    for (uint32_t i = (uint32_t)index; i + 1 < n; i++)
        gas->species[i] = gas->species[i + 1];
    // The last slot still holds a copy of the species just moved down, or the removed one when it
    // was last; it is cleared so that nothing stale stays beyond the new count.
    gas->species[n - 1] = cell_gas_species_t{0, 0};
    gas->count = (uint8_t)(n - 1);
    return index;
}

// Gas units per unit of standard filling, where a wholly free cell holds 16: 16 units in 256 free
// give 16 / 16 = 1, and the same 16 units in 128 free give 16 / 8 = 2.
float phys_gas_ratio(const phys_gas_cell_t *view)
{
    if (!view)
        return 0.0f;
    float volume = view->free ? (float)view->free * 16.0f / 256.0f : _GAS_NO_FREE_VOLUME;
    return (float)view->total / volume;
}

// Units that fill the volume at ratio 1, rounded to nearest: 256 gives 16, 8 gives (128 + 128) >>
// 8 = 1, and 7 gives 240 >> 8 = 0.
uint32_t phys_gas_atm(uint32_t volume)
{
    return (volume * 16 + 128) >> 8;
}

uint32_t phys_gas_result_q(uint32_t units)
{
    return units;
}

namespace {
// The capacity of some units of a gas hangs on the species, the units and the
// block definitions alone, and gives and exchanges ask it of the same few
// sizes again and again: each thread keeps the answers under the era of the
// definitions they were made under.
#define _GAS_HC_SLOTS 256
// One kept answer with its full key. Thread storage starts zeroed, so each slot begins with era 0,
// which matches no lookup because phys_gas_heat_capacity leaves before the table when the era is
// 0.
struct hc_slot_t {
    uint32_t era; // 0: empty
    uint32_t units;
    uint16_t species;
    float value;
};
// The initial-exec model reaches the table at a fixed offset from the thread pointer, without a
// lookup call on each access.
thread_local __attribute__((tls_model("initial-exec"))) hc_slot_t t_hc[_GAS_HC_SLOTS];
} // namespace

// The capacity is that of a liquid run of the same matter and units. With era 0 nothing may be
// kept, so it is worked out afresh; otherwise this thread's slot answers, or is refilled first.
float phys_gas_heat_capacity(uint16_t species, uint32_t units)
{
    const uint32_t era = phys_kept_era();
    if (era == 0)
        return physics_run_heat_capacity(species, PHYS_PHASE_LIQUID, (float)units);
    // The shift by 24 leaves the top 8 bits of the hash, an index of 0 to 255. It is tied to the
    // 256 slots: a smaller table would be overrun and a larger one partly unused.
    hc_slot_t &s = t_hc[(species * 0x9E3779B1u ^ units * 0x85EBCA77u) >> 24];
    // Different keys can share a slot, so the whole key is compared and a mismatch overwrites the
    // slot. A new era makes old answers miss without the table being cleared.
    if (s.era != era || s.units != units || s.species != species) {
        s.value = physics_run_heat_capacity(species, PHYS_PHASE_LIQUID, (float)units);
        s.era = era;
        s.units = units;
        s.species = species;
    }
    return s.value;
}

float physics_gas_heat_capacity(uint16_t species, uint32_t units)
{
    return phys_gas_heat_capacity(species, units);
}

// The part of a run's thickness that gas cannot enter. Gas runs take none, liquids take all, and a
// porous solid takes its thickness less the pores, rounded: 128 thick at porosity 0.25 gives 96. A
// solid without properties or with porosity 0 takes its full thickness.
uint32_t phys_run_cond(const phys_run_t *run)
{
    if (!run || run->phase == PHYS_PHASE_GAS)
        return 0;
    if (run->phase == PHYS_PHASE_SOLID) {
        const block_def_t *def = run->matter ? blocks_def_by_id(run->matter) : nullptr;
        float p = def && def->has_properties ? def->props.porosity : 0.0f;
        if (p > 0.0f) {
            if (p > 1.0f)
                p = 1.0f;
            return (uint32_t)((float)run->thickness * (1.0f - p) + 0.5f);
        }
    }
    return run->thickness;
}

// Absolute temperature over ambient: 300 K ambient and a delta of 30 give 1.1. The negated test
// also catches a NaN ambient, and a result that is not finite falls back to 1, which leaves the
// pressure unscaled.
float phys_gas_temp_factor(float ambient_temperature, float delta)
{
    if (!(ambient_temperature > 0.0f))
        return 1.0f;
    float tau = (ambient_temperature + delta) / ambient_temperature;
    return std::isfinite(tau) ? tau : 1.0f;
}

static inline bool _gas_has_medium(const physics_params_t *params)
{
    return params && params->medium != 0;
}

// The volume part of the view from the cell's word and (for a strata cell)
// its runs; reads the runs itself when runs is NULL.
static void _gas_view_volume(const chunk_t *chunk, uint32_t cell, const physics_params_t *params, uint64_t word,
                             const phys_run_t *runs, uint32_t n, phys_gas_cell_t *out)
{
    uint16_t id = block_word_id(word);
    const block_def_t *def = id ? blocks_def_by_id(id) : nullptr;
    // An id of 0 is closed when the world has a medium and wholly open when it has none. Other
    // cells are open to gas only as strata with shape 0, so an unknown block counts as closed.
    bool closed;
    if (id == 0)
        closed = _gas_has_medium(params);
    else
        closed = block_word_shape(word) != 0 || !def || def->kind != BLOCK_KIND_STRATA;
    // The early returns set just the fields that differ from zero. The caller must have cleared
    // the view, so that free, capacity and both flags for the face below stay 0 in a closed cell.
    if (closed) {
        out->condensed = 256;
        return;
    }
    if (id == 0) {
        out->free = 256;
        out->capacity = 16;
        out->accepts_below = out->releases_below = 1;
        return;
    }
    phys_run_t own[PHYS_RUNS_MAX];
    // The chunk is needed only here, which is why phys_cell_pressure_free_of can pass a NULL chunk
    // along with runs it has read already.
    if (!runs) {
        n = phys_chunk_cell_runs(chunk, cell, word, own, nullptr);
        runs = own;
    }
    uint32_t condensed = 0;
    int32_t lowest = -1;
    bool all_porous = true;
    for (uint32_t i = 0; i < n; i++) {
        if (runs[i].phase == PHYS_PHASE_GAS)
            continue;
        uint32_t c = phys_run_cond(&runs[i]);
        condensed += c;
        if (lowest < 0)
            lowest = (int32_t)i;
        // Porosity is judged after rounding, so a thin run can count as dense: thickness 1 at
        // porosity 0.3 gives 0.7 + 0.5, cut to 1, its full thickness.
        if (c >= runs[i].thickness)
            all_porous = false;
    }
    if (condensed >= 256) {
        out->condensed = 256;
        return;
    }
    out->condensed = condensed;
    out->free = 256 - condensed;
    // Rounds as phys_gas_atm does for the free volume: 248 condensed leaves 8 free and gives 16 *
    // 16 >> 8 = 1, while 249 gives 240 >> 8 = 0. Condensed is below 256 here, so the subtraction
    // cannot wrap.
    out->capacity = ((264 - condensed) * 16) >> 8;
    // With these two bits zero, the lowest condensed run alone decides what passes the bottom
    // face. Gas may enter from below into a liquid but leaves downward only through a porous run
    // or an empty cell. Otherwise every condensed run must be porous, and the two flags are equal.
    bool flat = ((word >> 24) & 3) == 0;
    if (flat) {
        bool porous = lowest >= 0 && phys_run_cond(&runs[lowest]) < runs[lowest].thickness;
        out->releases_below = condensed == 0 || porous;
        out->accepts_below = out->releases_below || (lowest >= 0 && runs[lowest].phase == PHYS_PHASE_LIQUID);
    } else {
        out->releases_below = out->accepts_below = condensed == 0 || all_porous;
    }
}

static void _gas_view_record(const cell_gas_t *gas, phys_gas_cell_t *out)
{
    out->gas = *gas;
    out->total = phys_gas_total(gas);
    // A record without species is a vacuum. That differs from having no record, where the view
    // keeps total 0 and vacuum 0 and phys_gas_cell_pressure answers with the ambient pressure.
    out->vacuum = gas->count == 0;
}

// Three outcomes must be told apart: a position outside the world gives a loaded but closed cell,
// a missing store or chunk gives an all-zero view with loaded 0, and a loaded cell gets its volume
// and, if it has one, its gas record.
void phys_gas_cell_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        phys_gas_cell_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    if (!chunk_world_pos_ok(x, y, z)) {
        phys_gas_view_beyond(out);
        return;
    }
    // Read many times per cell step, so the chunk is looked up once.
    const chunk_t *chunk = store ? chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)) : nullptr;
    if (!chunk)
        return;
    out->loaded = 1;
    uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    uint32_t cell = chunk_cell_index(lx, ly, lz);
    _gas_view_volume(chunk, cell, params, chunk_block_get(chunk, lx, ly, lz), nullptr, 0, out);
    cell_gas_t gas;
    if (chunk_gas_get(chunk, cell, &gas))
        _gas_view_record(&gas, out);
}

// Sets loaded so that the world's edge reads as a full, closed cell and not as a chunk still to
// come; free and capacity stay 0.
void phys_gas_view_beyond(phys_gas_cell_t *out)
{
    memset(out, 0, sizeof *out);
    out->loaded = 1;
    out->condensed = 256;
}

// Builds the same view as phys_gas_cell_read from data the caller holds, with no store lookup.
// NULL runs are read from the chunk, and a NULL gas means that the cell has no record.
void phys_gas_cell_view(const chunk_t *chunk, uint32_t cell, const physics_params_t *params, uint64_t word,
                        const phys_run_t *runs, uint32_t n, const cell_gas_t *gas, phys_gas_cell_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    if (!chunk)
        return;
    out->loaded = 1;
    _gas_view_volume(chunk, cell, params, word, runs, n, out);
    if (gas)
        _gas_view_record(gas, out);
}

// The pressure of a gas at ratio r: absolute, or over a medium that fills
// what the gas leaves free (never below ambient).
static float _gas_pressure(float r, float tau, float ambient, bool absolute)
{
    if (absolute)
        return r * PHYS_PRESSURE_STANDARD * tau;
    // Under a medium, a ratio up to 1 adds nothing. Above it, cold gas can still fall back to
    // ambient: ratio 2 at tau 1 gives twice ambient, but ratio 1.2 at tau 0.5 would give 0.6 of it
    // and is raised to ambient.
    return r > 1.0f ? fmaxf(r * ambient * tau, ambient) : ambient;
}

float phys_gas_cell_pressure(chunk_store_t *, const physics_params_t *params, int32_t, int32_t, int32_t,
                             const phys_gas_cell_t *view, float ambient_temperature, float ambient_pressure,
                             float delta)
{
    if (!view)
        return ambient_pressure;
    // Without units there is no ratio to scale, so the vacuum flag alone chooses between 0 and
    // ambient.
    if (view->total == 0)
        return view->vacuum ? 0.0f : ambient_pressure;
    float tau = phys_gas_temp_factor(ambient_temperature, delta);
    return _gas_pressure(phys_gas_ratio(view), tau, ambient_pressure, view->vacuum || !_gas_has_medium(params));
}

float physics_gas_pressure(chunk_store_t *, const physics_params_t *params, int32_t, int32_t, int32_t, float ratio,
                           float temperature_factor, float ambient_pressure, bool absolute)
{
    float p = _gas_pressure(ratio, temperature_factor, ambient_pressure, absolute || !_gas_has_medium(params));
    // An overflowing or NaN result is replaced by the ambient pressure, or by 0 when that is not
    // finite either, so callers get a finite number.
    if (std::isfinite(p))
        return p;
    return std::isfinite(ambient_pressure) ? ambient_pressure : 0.0f;
}

// Density of a liquid for its weight.
static float _gas_liquid_density(uint16_t matter)
{
    const block_def_t *def = matter ? blocks_def_by_id(matter) : nullptr;
    if (!def || !def->has_properties)
        return _GAS_DEFAULT_LIQUID_DENSITY;
    float d = phys_run_density(matter, PHYS_PHASE_LIQUID);
    return d > 0.0f ? d : _GAS_DEFAULT_LIQUID_DENSITY;
}

static float _gas_gravity(const physics_params_t *params)
{
    return params->gravity > 0.0f ? params->gravity : _GAS_DEFAULT_GRAVITY;
}

// Reads the cell's runs, gas and temperature delta once and hands them to phys_cell_pressure_of.
// The delta is fetched only with a gas record, since it affects the gas part alone. Gives 0
// without params and the ambient pressure without a store.
float physics_cell_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!params)
        return 0.0f;
    float t_amb = 0.0f, p_amb = 0.0f;
    physics_ambient(params, x, y, z, &t_amb, &p_amb);
    if (!store)
        return p_amb;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs_at(store, word, x, y, z, runs, nullptr);
    cell_gas_t gas;
    const bool has_gas = chunk_store_gas_get(store, x, y, z, &gas);
    return phys_cell_pressure_of(params, t_amb, p_amb, word, runs, n, has_gas ? &gas : nullptr,
                                 has_gas ? phys_cell_delta(store, x, y, z) : 0.0f);
}

float phys_cell_pressure_of(const physics_params_t *params, float t_amb, float p_amb, uint64_t word,
                            const phys_run_t *runs, uint32_t n, const cell_gas_t *gas, float delta)
{
    return phys_cell_pressure_free_of(params, t_amb, p_amb, word, runs, n, gas, delta, nullptr);
}

// Adds the weight of the cell's liquids to the gas or ambient pressure. out_free receives the free
// volume when a gas record was given, so that phys_gas_condense_free_of need not read it again; it
// stays -1 when there is no gas or a frozen pressure answers first. params must not be NULL, as
// the gravity is read from it.
float phys_cell_pressure_free_of(const physics_params_t *params, float t_amb, float p_amb, uint64_t word,
                                 const phys_run_t *runs, uint32_t n, const cell_gas_t *gas, float delta,
                                 int32_t *out_free)
{
    if (out_free)
        *out_free = -1;
    // The first run whose definition freezes the pressure decides it alone, before gas and liquid
    // weight are considered.
    for (uint32_t i = 0; i < n; i++) {
        const block_def_t *def = runs[i].matter ? blocks_def_by_id(runs[i].matter) : nullptr;
        if (def && (def->frozen.mask & BLOCK_FROZEN_PRESSURE))
            return def->frozen.pressure;
    }
    float p = p_amb;
    if (gas) {
        // The view from what was read already: the store is asked once per layer.
        phys_gas_cell_t view;
        memset(&view, 0, sizeof view);
        view.loaded = 1;
        _gas_view_volume(nullptr, 0, params, word, runs, n, &view);
        if (out_free)
            *out_free = (int32_t)view.free;
        _gas_view_record(gas, &view);
        p = phys_gas_cell_pressure(nullptr, params, 0, 0, 0, &view, t_amb, p_amb, delta);
    }
    // Each liquid run adds density * gravity * its share of the cell: at 1000 kg/m3 and 9.81, a
    // full cell adds 9810 Pa and a run 128 thick adds 4905 Pa.
    float g = _gas_gravity(params);
    for (uint32_t i = 0; i < n; i++)
        if (runs[i].phase == PHYS_PHASE_LIQUID)
            p += _gas_liquid_density(runs[i].matter) * g * (float)runs[i].thickness / 256.0f;
    return p;
}

// Climbs while cells are full of liquid, summing their weight, then adds the pressure of the cell
// where it stopped. From y = 10 with max_rise 3 it can sum cells 10, 11 and 12 and ask for the
// pressure at 13; liquid above that is not counted.
float physics_cell_pressure_column(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                   int32_t z, int32_t max_rise)
{
    if (max_rise <= 0 || !store || !params)
        return physics_cell_pressure(store, params, x, y, z);
    float g = _gas_gravity(params);
    float column = 0.0f;
    // 64-bit, so that y + max_rise cannot overflow near the top of the coordinate range; the loop
    // ends at INT32_MAX, which still fits the casts back.
    int64_t cy = y;
    const int64_t top = (int64_t)y + max_rise;
    while (cy < INT32_MAX) {
        int32_t yy = (int32_t)cy;
        if (!chunk_store_cell_loaded(store, x, yy, z))
            break;
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t n = phys_cell_runs(store, x, yy, z, runs, nullptr);
        if (n == 0)
            break;
        uint32_t liquid = 0;
        float weight = 0.0f;
        bool blocked = false;
        for (uint32_t i = 0; i < n; i++) {
            // A medium run neither blocks nor counts as liquid, so a cell that shares its space
            // with the medium sums to less than 256 and ends the climb. A solid or any other gas
            // blocks it.
            if (phys_is_medium(params, runs[i].matter, runs[i].phase))
                continue;
            if (runs[i].phase != PHYS_PHASE_LIQUID) {
                blocked = true;
                break;
            }
            liquid += runs[i].thickness;
            weight += _gas_liquid_density(runs[i].matter) * g * (float)runs[i].thickness / 256.0f;
        }
        if (blocked || liquid < 256)
            break;
        column += weight;
        cy++;
        if (cy >= top)
            break;
    }
    // The first cell was not full, so there is no column and its own pressure is the answer.
    if (cy == y)
        return physics_cell_pressure(store, params, x, y, z);
    return physics_cell_pressure(store, params, x, (int32_t)cy, z) + column;
}

float phys_cell_boil_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float pressure)
{
    if (!params)
        return pressure;
    float t_amb = 0.0f, p_amb = 0.0f;
    physics_ambient(params, x, y, z, &t_amb, &p_amb);
    const float delta = phys_cell_delta(store, x, y, z);
    cell_gas_t gas;
    const bool has_gas = store && chunk_store_gas_get(store, x, y, z, &gas);
    return phys_boil_pressure_of(params, t_amb, p_amb, delta, has_gas ? &gas : nullptr, pressure);
}

// The pressure a liquid must overcome to release vapour: the cell's pressure plus what one more
// packet of gas would add. Without a record, a medium leaves the pressure unchanged, and without a
// medium the ambient part is replaced by one standard filling at the cell's temperature.
float phys_boil_pressure_of(const physics_params_t *params, float t_amb, float p_amb, float delta,
                            const cell_gas_t *gas, float pressure)
{
    float tau = phys_gas_temp_factor(t_amb, delta);
    bool medium = _gas_has_medium(params);
    if (!gas)
        return pressure + ((medium ? p_amb : PHYS_PRESSURE_STANDARD * tau) - p_amb);
    if (gas->count == 0)
        return pressure + PHYS_PRESSURE_STANDARD * tau;
    // The ratio here is taken over the whole cell, not its free volume. Under a medium, 8 units at
    // tau 1 go from ratio 0.5, held at ambient, to 1.5, which adds half the ambient pressure.
    float n = (float)phys_gas_total(gas);
    auto p_gas = [&](float k) {
        float r = k / 16.0f;
        if (!medium)
            return r * PHYS_PRESSURE_STANDARD * tau;
        return r > 1.0f ? fmaxf(r * p_amb * tau, p_amb) : p_amb;
    };
    return pressure + (p_gas(n + 16.0f) - p_gas(n));
}

namespace {
struct pick_t {
    int32_t best;
    float boil, melt;
    const block_def_t *def;
    // One packet's latent energy of the best species, each way: worked out
    // when first asked (it hangs on the same inputs as the pick).
    bool latent_known;
    float latent_liquid, latent_solid;
    uint32_t era; // of the kept pick, 0 for one made afresh
};

// The last species whose packet latent energy was worked out: picks at other
// pressures most often pick it again.
struct pick_latent_t {
    uint32_t era;
    uint16_t block;
    float liquid, solid;
};
thread_local __attribute__((tls_model("initial-exec"))) pick_latent_t t_pick_latent;

// Chooses the species with the highest boiling point at this pressure, the first to condense as
// the cell cools; on a tie the earlier one stays. Species without a boiling point or with a frozen
// phase are passed over, and best stays -1 when none is left.
pick_t _gas_pick_plain(const cell_gas_t *gas, float pressure)
{
    pick_t p{-1, 0.0f, 0.0f, nullptr, false, 0.0f, 0.0f, 0};
    for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        const block_def_t *def = blocks_def_by_id(gas->species[i].block);
        if (!def || !(def->boiling_point > 0.0f) || (def->frozen.mask & BLOCK_FROZEN_PHASE))
            continue;
        float melt = 0.0f, boil = 0.0f;
        phys_transition_points_kept(def, pressure, &melt, &boil);
        if (p.best < 0 || boil > p.boil) {
            p.best = (int32_t)i;
            p.boil = boil;
            p.melt = melt;
            p.def = def;
        }
    }
    return p;
}

// The pick hangs on the species ids, the pressure and the definitions alone
// (never on the amounts), and a step asks it more than once per cell.
#define _GAS_PICK_SLOTS 256
struct pick_slot_t {
    uint64_t ids;
    uint32_t pressure_bits, era;
    uint8_t count;
    pick_t pick;
};
thread_local __attribute__((tls_model("initial-exec"))) pick_slot_t t_pick[_GAS_PICK_SLOTS];

// The kept pick, or scratch filled when nothing is kept.
pick_t *_gas_pick(const cell_gas_t *gas, float pressure, pick_t *scratch)
{
    const uint32_t era = phys_kept_era();
    if (era == 0) {
        *scratch = _gas_pick_plain(gas, pressure);
        return scratch;
    }
    // The ids are packed in record order, 16 bits each, because the pick is an index into that
    // order. The 64-bit key has room for four, so CHUNK_GAS_SPECIES_MAX must not exceed that.
    const uint32_t count = gas->count < CHUNK_GAS_SPECIES_MAX ? gas->count : CHUNK_GAS_SPECIES_MAX;
    uint64_t ids = 0;
    for (uint32_t i = 0; i < count; i++)
        ids |= (uint64_t)gas->species[i].block << (16 * i);
    uint32_t pressure_bits;
    // The pressure is keyed by its bits, so a hit means exactly the same input, and even a NaN
    // matches itself.
    memcpy(&pressure_bits, &pressure, sizeof pressure_bits);
    uint64_t h = (ids ^ (uint64_t)pressure_bits << 29 ^ count) * 0x9E3779B97F4A7C15ull;
    pick_slot_t &s = t_pick[(h >> 40) % _GAS_PICK_SLOTS];
    if (s.era != era || s.ids != ids || s.pressure_bits != pressure_bits || s.count != count) {
        // Replacing the pick also resets latent_known, so latent figures of the slot's former
        // species cannot be reused.
        s.pick = _gas_pick_plain(gas, pressure);
        s.ids = ids;
        s.pressure_bits = pressure_bits;
        s.count = (uint8_t)count;
        s.era = era;
        s.pick.era = era;
    }
    // Points into this thread's table, so latent figures the caller fills in are kept for later
    // hits. The pointer holds this pick only until another one on the thread refills the slot.
    return &s.pick;
}
} // namespace

bool phys_gas_condense_pick(chunk_store_t *, const physics_params_t *, int32_t, int32_t, int32_t,
                            const cell_gas_t *gas, float pressure, float temperature, int32_t *out_index,
                            float *out_boiling, bool *out_to_liquid, float *out_latent)
{
    if (!gas)
        return false;
    pick_t scratch;
    pick_t *const pick = _gas_pick(gas, pressure, &scratch);
    const int32_t best = pick->best;
    const float best_boil = pick->boil, best_melt = pick->melt;
    if (best < 0)
        return false;
    // Vapour goes straight to solid when no liquid exists at this pressure (boiling below melting)
    // or the cell is colder than melting. With melting at 273 and boiling at 373, 300 K gives
    // liquid and 260 K gives solid.
    const bool to_liquid = !(best_boil < best_melt || temperature < best_melt);
    if (out_index)
        *out_index = best;
    if (out_boiling)
        *out_boiling = best_boil;
    if (out_to_liquid)
        *out_to_liquid = to_liquid;
    // The packet's latent energy costs a mass and is often not asked for.
    if (out_latent) {
        if (!pick->latent_known) {
            const uint16_t block = gas->species[best].block;
            pick_latent_t &last = t_pick_latent;
            // An era of 0 forbids reuse, so the figures are worked out each time. Turning to solid
            // releases both latent heats, vapour to liquid and liquid to solid, hence the sum.
            if (pick->era == 0 || last.era != pick->era || last.block != block) {
                const block_def_t *best_def = pick->def;
                const float packet = phys_gas_mass(block, PHYS_GAS_PACKET);
                last.liquid = phys_latent_heat(best_def, true) * packet;
                last.solid = (phys_latent_heat(best_def, true) + phys_latent_heat(best_def, false)) * packet;
                last.block = block;
                last.era = pick->era;
            }
            pick->latent_liquid = last.liquid;
            pick->latent_solid = last.solid;
            pick->latent_known = true;
        }
        *out_latent = to_liquid ? pick->latent_liquid : pick->latent_solid;
    }
    return true;
}

bool phys_gas_condensing(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float pressure, float temperature, float latent_store)
{
    cell_gas_t gas;
    if (!store || !chunk_store_gas_get(store, x, y, z, &gas))
        return false;
    return phys_gas_condensing_of(params, &gas, pressure, temperature, latent_store);
}

bool phys_gas_condensing_of(const physics_params_t *params, const cell_gas_t *gas, float pressure, float temperature,
                            float latent_store)
{
    if (!gas || gas->count == 0)
        return false;
    // A negative store is heat still owed from an earlier step, so condensation is under way
    // whatever the temperature. Otherwise the cell counts up to 1 K above the boiling point:
    // boiling at 373 includes 374.
    if (latent_store < 0.0f)
        return true;
    float boil = 0.0f;
    if (!phys_gas_condense_pick(nullptr, params, 0, 0, 0, gas, pressure, temperature, nullptr, &boil, nullptr,
                                nullptr))
        return false;
    return temperature <= boil + 1.0f;
}

namespace {

// Phases asked under one era of the definitions: the gas step asks the phase
// of each of a cell's species at its temperature and pressure, which cells
// of one layer often share.
#define _GAS_PHASE_SLOTS 64
// The medium is part of the key because the answer depends on params as well as on the
// definitions, and the era covers only the latter.
struct phase_slot_t {
    uint32_t era;
    uint32_t t_bits, p_bits;
    uint16_t matter, medium;
    uint8_t phase, answer;
};
thread_local __attribute__((tls_model("initial-exec"))) phase_slot_t t_phase[_GAS_PHASE_SLOTS];

} // namespace

// The caller supplies the era. With 0, or without params, the phase is worked out directly;
// otherwise temperature and pressure must match bit for bit for the kept answer to serve.
uint8_t phys_gas_cell_phase_in(uint32_t era, const physics_params_t *params, uint16_t matter, uint8_t phase,
                               float temperature, float pressure)
{
    if (era == 0 || !params)
        return phys_gas_cell_phase(params, matter, phase, temperature, pressure);
    uint32_t t_bits, p_bits;
    memcpy(&t_bits, &temperature, sizeof t_bits);
    memcpy(&p_bits, &pressure, sizeof p_bits);
    const uint32_t h = (t_bits * 2654435761u) ^ (p_bits * 40503u) ^ ((uint32_t)matter << 8 | phase);
    phase_slot_t &e = t_phase[(h ^ (h >> 15)) % _GAS_PHASE_SLOTS];
    if (e.era != era || e.t_bits != t_bits || e.p_bits != p_bits || e.matter != matter || e.phase != phase ||
        e.medium != params->medium) {
        e.answer = phys_gas_cell_phase(params, matter, phase, temperature, pressure);
        e.era = era;
        e.t_bits = t_bits;
        e.p_bits = p_bits;
        e.matter = matter;
        e.phase = phase;
        e.medium = params->medium;
    }
    return e.answer;
}

uint8_t phys_gas_cell_phase(const physics_params_t *params, uint16_t matter, uint8_t phase, float temperature,
                            float pressure)
{
    // phys_cell_phase, with the transition points this thread keeps.
    const block_def_t *def = matter ? blocks_def_by_id(matter) : nullptr;
    // The order matters: a frozen phase wins over everything, then the medium is gas whatever its
    // temperature, and only then do the transition points decide.
    if (def && (def->frozen.mask & BLOCK_FROZEN_PHASE))
        return def->frozen.phase;
    if (phys_is_medium(params, matter, phase))
        return PHYS_PHASE_GAS;
    return physics_phase_by(def, temperature, pressure, phys_transition_points_kept);
}

bool phys_cell_is_vacuum(chunk_store_t *store, const physics_params_t *, int32_t x, int32_t y, int32_t z)
{
    cell_gas_t gas;
    return store && chunk_store_gas_get(store, x, y, z, &gas) && gas.count == 0;
}

// Moves gas runs other than the medium into out and closes the gaps in runs, keeping the order of
// both: solid, vapour, liquid becomes solid, liquid with the vapour in out. Gas beyond
// PHYS_RUNS_MAX stays in runs, so no run is lost.
uint32_t phys_runs_split_gas(const physics_params_t *params, phys_run_t *runs, uint32_t *count,
                             phys_run_t out[PHYS_RUNS_MAX])
{
    if (!runs || !count || !out)
        return 0;
    uint32_t kept = 0, moved = 0;
    for (uint32_t i = 0; i < *count; i++) {
        const phys_run_t r = runs[i];
        if (r.thickness > 0 && r.matter != 0 && r.phase == PHYS_PHASE_GAS && !phys_is_medium(params, r.matter, r.phase) &&
            moved < PHYS_RUNS_MAX)
            out[moved++] = r;
        else
            runs[kept++] = r;
    }
    *count = kept;
    return moved;
}

// Condenses n packets of the record's species at index into the cell
// (n > 0): the record is written first and put back when the matter does
// not fit, so a failed write never leaves both the gas and its condensate.
// True with the cell's temperature in out when the packets were taken. Out
// of the step's way: few steps condense.
__attribute__((noinline, cold)) static bool _gas_condense_take(chunk_store_t *store, const physics_params_t *params,
                                                               int32_t x, int32_t y, int32_t z, const cell_gas_t *gas,
                                                               int32_t index, uint32_t n, bool to_liquid, float tb,
                                                               float o, float m, float capacity, float *latent,
                                                               bool *condensed, bool *wrote, float *out)
{
    const uint16_t species = gas->species[index].block;
    const uint32_t amount = gas->species[index].amount;
    cell_gas_t left = *gas;
    phys_gas_take(&left, index, n * PHYS_GAS_PACKET);
    // Measured before the record changes, so that the difference taken later covers everything the
    // exchange did to the cell's capacity.
    const float held = phys_cell_heat_capacity_at(store, params, x, y, z);
    // Set before the write and left set on failure, because the record may have been written and
    // put back by then.
    if (wrote)
        *wrote = true;
    bool taken = chunk_store_gas_set(store, x, y, z, left.species, left.count);
    if (taken && !phys_cell_add_condensed(store, params, x, y, z, species, to_liquid, n * PHYS_GAS_PACKET)) {
        chunk_store_gas_set(store, x, y, z, gas->species, gas->count);
        taken = false;
    }
    if (!taken)
        return false;
    if (left.count == 0)
        phys_gas_vacated(store, params, x, y, z, false);
    if (condensed)
        *condensed = true;
    // m is the heat owed, below 0, and each packet pays back o: -250 with two packets of 100
    // leaves -50.
    m += (float)n * o;
    // The medium flowing into the space the vapour left is warmed to the
    // cell's temperature by the cell, not brought in already warm.
    const float grown = phys_cell_heat_capacity_at(store, params, x, y, z) - held;
    // The medium that came in at ambient takes heat to reach the boiling point: 2 J/K more
    // capacity, from 293 to 373 K, takes 160 J off m. The second test keeps the divisor used below
    // positive.
    if (grown != 0.0f && capacity + grown > 0.0f) {
        float ta = 0.0f;
        physics_ambient_at(store, params, x, y, z, &ta, nullptr);
        m -= grown * (tb - ta);
        capacity += grown;
    }
    // No whole packet of the species is left to pay the rest, so it goes into the temperature.
    // Otherwise the rest is stored as debt and the cell stays at the boiling point.
    if (n == amount >> 4) {
        *out = tb + m / capacity;
        return true;
    }
    if (latent)
        *latent = m;
    *out = tb;
    return true;
}

float phys_gas_condense_of(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           const cell_gas_t *record, float pressure, float capacity, float temperature, float *latent,
                           bool *condensed, bool *wrote)
{
    return phys_gas_condense_free_of(store, params, x, y, z, record, pressure, capacity, temperature, latent, condensed,
                                     wrote, -1);
}

// Holds a cooling cell at the boiling point while its vapour condenses in whole packets. Heat owed
// for less than a packet is carried between steps as a negative latent store. free_known spares a
// read of the cell; a negative value means it is not known.
float phys_gas_condense_free_of(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                const cell_gas_t *record, float pressure, float capacity, float temperature,
                                float *latent, bool *condensed, bool *wrote, int32_t free_known)
{
    float stored = latent ? *latent : 0.0f;
    // Cleared up front, so that each return which turns the debt into temperature leaves none
    // behind; the paths that hold the cell at the boiling point store it again.
    if (latent)
        *latent = 0.0f;
    if (!(capacity > 0.0f) || !store)
        return temperature;
    float l = stored < 0.0f ? stored : 0.0f;
    int32_t index = -1;
    float tb = 0.0f, o = 0.0f;
    bool to_liquid = true;
    if (!record)
        return temperature + l / capacity;
    cell_gas_t gas = *record;
    if (!phys_gas_condense_pick(store, params, x, y, z, &gas, pressure, temperature, &index, &tb, &to_liquid, &o))
        return temperature + l / capacity;
    if (l == 0.0f && temperature >= tb)
        return temperature;
    // Heat relative to the boiling point, debt included. With boiling at 373, capacity 100 and a
    // debt of 50 J, 375 K gives 150, so the debt is paid and the cell ends at 374.5 K; 370 K gives
    // -350, which packets must cover.
    float m = (temperature - tb) * capacity + l;
    if (m >= 0.0f || !(o > 0.0f))
        return tb + m / capacity;
    const uint32_t amount = gas.species[index].amount;
    // Only the free volume of the view is read below.
    phys_gas_cell_t view;
    // Sets only the free volume and leaves the rest of the view uninitialised, so no other field
    // may be read below.
    if (free_known >= 0)
        view.free = (uint32_t)free_known;
    else
        phys_gas_cell_read(store, params, x, y, z, &view);
    // The packets taken are the least of what the heat calls for, what the species holds and what
    // fits: 350 J at 100 each is 3, 40 units hold 2, and 20 free units fit 1, so one is taken. The
    // count is compared as a double before the cast, so a huge value cannot overflow it.
    double packets = std::trunc(-(double)m / o);
    uint32_t n = amount >> 4;
    if ((view.free >> 4) < n)
        n = view.free >> 4;
    if (packets < n)
        n = (uint32_t)packets;
    float out = 0.0f;
    if (n > 0 && _gas_condense_take(store, params, x, y, z, &gas, index, n, to_liquid, tb, o, m, capacity, latent,
                                    condensed, wrote, &out))
        return out;
    // Reached when no packet was taken. Without a whole packet or room for one, or when a packet
    // was due but could not be written, the cell cools below the boiling point. Otherwise the debt
    // is smaller than a packet and is stored.
    if (amount < PHYS_GAS_PACKET || (view.free >> 4) == 0 || -m >= o)
        return tb + m / capacity;
    if (latent)
        *latent = m;
    return tb;
}
