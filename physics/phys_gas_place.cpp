// Gas placement, condensation and flues. See phys_gas_place.h.
#include "physics/phys_gas_place.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/statuses.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_kept.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// Order of the flue's neighbours into PHYS_NEIGHBOURS: up, the sides, down.
static const uint8_t _FLUE_ORDER[6] = {1, 2, 3, 4, 5, 0};

// Only the flow bit of the frozen flags counts here, so a cell frozen in some other way still
// takes gas.
static bool _gas_place_frozen(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    return (physics_cell_frozen(store, x, y, z) & STATUS_FROZEN_FLOW) != 0;
}

// phys_transfer_wake for gas placed in a cell whose ambient temperature and
// pressure were read already.
// place is where the cell's entry was found, if it was. The delta the entry
// now holds goes to *stored; false when no entry took it.
static bool _gas_transfer_wake(chunk_t *chunk, uint32_t cell, const physics_params_t *params, uint16_t species,
                               float delta, float t_amb, float p_amb, uint32_t place, float *stored)
{
    // A non-finite delta is replaced by zero before it is used or reported, so it cannot enter the
    // cell's entry and spread through later heat mixes.
    if (!std::isfinite(delta))
        delta = 0.0f;
    uint8_t tiers = CHUNK_TIER_GAS;
    // The gas tier is always woken, the heat tier only with a reason: a delta more than a quarter
    // of a kelvin from ambient, or a species that would not be a gas at the cell's new
    // temperature. A delta of exactly 0.25 does not wake heat by itself, but the phase test still
    // can.
    if (delta > 0.25f || delta < -0.25f || phys_gas_cell_phase(params, species, PHYS_PHASE_GAS, t_amb + delta, p_amb) !=
                                               PHYS_PHASE_GAS)
        tiers |= CHUNK_TIER_HEAT;
    *stored = delta;
    return chunk_dynamics_wake_at(chunk, cell, place, delta, 0.0f, tiers);
}

// _gas_place on a target read already: its chunk (NULL: not loaded), word,
// runs and view, whose copy of the record stands for the record. The target's
// own writes and reads go to that chunk.
static uint32_t _gas_place_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                chunk_t *chunk, uint64_t word, const phys_run_t *runs, uint32_t n_runs,
                                const phys_gas_cell_t &view, uint16_t species, uint32_t units, float gas_temperature,
                                phys_gas_heat_t *heat, phys_change_fn on_change, void *user, bool force,
                                phys_gas_cell_t *after, phys_gas_target_kept_t *kept = nullptr)
{
    // The chunk's count is asked first, so the lookup for the single cell is skipped in a chunk
    // with nothing frozen. A forced placement ignores the freeze.
    if (!force && chunk_frozen_count(chunk) != 0 && _gas_place_frozen(store, x, y, z))
        return 0;
    const uint32_t cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    // A record with no species is still a record when it marks vacuum. The heat capacity must be
    // told so, as a cell without a record is treated differently from an empty one.
    const bool had = view.gas.count > 0 || view.vacuum;
    const cell_gas_t &old = view.gas;
    // Force lifts only the need for free volume. A full cell is refused either way, which also
    // keeps the unsigned subtraction below from wrapping.
    if (!view.loaded || (view.free == 0 && !force) || view.total > PHYS_GAS_CELL_UNITS - 1)
        return 0;
    uint32_t a = units < PHYS_GAS_CELL_UNITS - view.total ? units : PHYS_GAS_CELL_UNITS - view.total;
    int32_t at = phys_gas_find(&view.gas, species);
    if (at >= 0) {
        // The amount of one species is held in 16 bits, so a species already present may leave
        // less room than the cell as a whole.
        uint32_t room = 65535u - view.gas.species[at].amount;
        a = a < room ? a : room;
    }
    // Rounding comes after every limit, so what is placed is a whole number of packets. With 50
    // units offered and room for 37, a is 37 and then 32; with room for 15 it becomes 0 and
    // nothing is placed.
    a &= ~(PHYS_GAS_PACKET - 1);
    if (a == 0 || !phys_gas_fits(&view.gas, species, a))
        return 0;

    const uint8_t known = kept ? kept->known : 0;
    // The capacity before the gift has to be taken before the record is written, since the heat
    // mix below needs both the old and the new one.
    float h0 = (known & 1) ? kept->held
                           : phys_chunk_cell_heat_capacity_kept(chunk, cell, params, word, had ? &old : nullptr, runs,
                                                                n_runs);
    float dn;
    uint32_t place = CHUNK_DYN_NOWHERE; // where the closing wake finds the entry
    if (known & 4) {
        dn = kept->delta;
    } else {
        chunk_dynamics_t entry0;
        // A cell without an awake entry, or with a non-finite delta, counts as being at ambient.
        // The search also fills place, which spares the closing wake a second search; when the
        // delta comes from kept, place stays at nowhere.
        dn = chunk_dynamics_find(chunk, cell, &entry0, &place) && std::isfinite(entry0.delta) ? entry0.delta : 0.0f;
    }
    float d = phys_gas_heat_capacity(species, a);
    float ta = 0.0f, pa = 0.0f;
    if (known & 2) {
        ta = kept->ta;
        pa = kept->pa;
    } else {
        // physics_ambient_at, its field offset read from the chunk at hand.
        physics_ambient(params, x, y, z, &ta, &pa);
        ta += phys_field_offset_in(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
        if (kept) {
            kept->ta = ta;
            kept->pa = pa;
            kept->known |= 2;
        }
    }
    // The gas arrives with an absolute temperature, while cells store a difference from their own
    // ambient, so the excess is taken against the target's ambient and not the giver's.
    float e = gas_temperature - ta;
    // A target that is no vacuum and not filled by its gas holds medium in the rest, and the
    // arriving gas pushes some of it out. The test must use the view from before the write. The
    // mark later stops phys_gas_vacated from calling the giver's cell a vacuum.
    if (heat && params->medium != 0 && !view.vacuum && view.total < view.capacity)
        heat->medium_exchanged = 1;

    cell_gas_t rec = view.gas;
    phys_gas_put(&rec, species, a);
    if (!chunk_gas_set(chunk, cell, rec.species, rec.count))
        return 0;

    cell_gas_t now;
    // The record is read back, so the new capacity and the view handed out follow what the chunk
    // now holds.
    const bool has_now = chunk_gas_get(chunk, cell, &now);
    float h1 = phys_chunk_cell_heat_capacity_kept(chunk, cell, params, word, has_now ? &now : nullptr, runs, n_runs);
    // The caller may pass the same object as view and after, so neither view nor old may be read
    // below this line.
    if (after)
        phys_gas_view_with_record(&view, has_now ? &now : nullptr, after);
    if (kept) {
        kept->held = h1;
        kept->known |= 1;
    }
    float delta;
    if (!heat) {
        // Without an account, the heat of the gas and of the cell is shared over the new capacity.
        // Gas of capacity 2 that is 30 K above ambient, put into a cell of capacity 8 at ambient
        // that ends at 10, gives 60 / 10 = 6 K. A cell without capacity takes the excess of the
        // gas itself.
        delta = h1 > 0.0f ? (d * e + dn * h0) / h1 : e;
    } else {
        // Capacity that goes missing in the sum belongs to medium pushed out of the target. It
        // leaves with the target's old temperature and is credited to the giver, whose account is
        // debited for the gas. With h0 10, d 4, h1 12, e 30, dn 3 and equal ambients, displaced is
        // 2 and delta is (120 + 30 - 6) / 12 = 12. The target's heat rises from 30 to 144, and the
        // account changes by 6 - 120 = -114, so the sum is kept.
        float displaced = fmaxf(0.0f, h0 + d - h1);
        heat->energy += (ta + dn - heat->ambient_temperature) * displaced -
                        (gas_temperature - heat->ambient_temperature) * d;
        delta = h1 > 0.0f ? (d * e + dn * h0 - displaced * dn) / h1 : e;
    }
    float stored = 0.0f;
    const bool woke = _gas_transfer_wake(chunk, cell, params, species, delta, ta, pa, place, &stored);
    if (kept) {
        // Only the latent store and statuses change below: the delta stands.
        kept->delta = stored;
        // When no entry took the delta, the bit is cleared, so the next give looks the cell up
        // again instead of relying on a value that was not stored.
        kept->known = woke ? (uint8_t)(kept->known | 4) : (uint8_t)(kept->known & ~4);
    }

    if (heat) {
        // Fire goes along only with the species that burns, and a target already burning keeps its
        // own burn.
        if (heat->burn_matter != 0 && species == heat->burn_matter && phys_cell_burn_def(store, x, y, z) == 0)
            phys_cell_burn_set(store, x, y, z, heat->burn_matter, heat->burn_left);
        if (heat->condense_matter != 0 && species == heat->condense_matter && heat->condense_amount > 0) {
            // The debt is split by units: with -80 J owed on 64 units, a gift of 16 carries -20 J
            // and leaves -60 J on 48, the same rate per unit.
            float share = (float)a * heat->condense_latent / (float)heat->condense_amount;
            chunk_dynamics_t entry;
            // This has to follow the wake above, which makes the entry that holds the store. A
            // target with a positive store takes no share, and the debt then stays in the giver's
            // account.
            if (chunk_dynamics_get(chunk, cell, &entry) && entry.latent <= 0.0f)
                chunk_dynamics_set_latent(chunk, cell, entry.latent + share);
            else
                share = 0.0f;
            heat->condense_latent -= share;
            heat->condense_amount = heat->condense_amount > a ? heat->condense_amount - a : 0;
        }
    }
    if (on_change)
        on_change(user, x, y, z, chunk_block_get(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z)), delta,
                  PHYS_CHANGE_GAS);
    return a;
}

// Reads the target and passes it on to _gas_place_read, so every way of giving shares the same
// limits and heat mix. An unloaded chunk gives no runs and is turned away there by its view.
static uint32_t _gas_place(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                           phys_change_fn on_change, void *user, bool force, phys_gas_cell_t *after)
{
    if (!store || !params || units == 0 || species == 0 || !chunk_world_pos_ok(x, y, z))
        return 0;
    // The target is read once: its word and runs stay as they are, only its
    // record changes here.
    chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    const uint32_t cell = chunk_cell_index(lx, ly, lz);
    const uint64_t word = chunk_block_get(chunk, lx, ly, lz);
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t n_runs = chunk ? phys_chunk_cell_runs(chunk, cell, word, runs, nullptr) : 0;
    cell_gas_t old;
    const bool had = chunk_gas_get(chunk, cell, &old);
    phys_gas_cell_t view;
    phys_gas_cell_view(chunk, cell, params, word, runs, n_runs, had ? &old : nullptr, &view);
    return _gas_place_read(store, params, x, y, z, chunk, word, runs, n_runs, view, species, units, gas_temperature,
                           heat, on_change, user, force, after);
}

uint32_t phys_gas_give_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint64_t word, const phys_run_t *runs, uint32_t n_runs, const phys_gas_cell_t *view,
                            uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                            phys_change_fn on_change, void *user, phys_gas_cell_t *after)
{
    return phys_gas_give_read_kept(store, params, x, y, z, word, runs, n_runs, view, species, units, gas_temperature,
                                   heat, on_change, user, after, nullptr);
}

// For several gives into one cell. The word and runs stay valid between them, but the view does
// not: pass the after of one give as the view of the next. The capacity and delta in kept hold for
// that state alone, so if anything else writes the cell, start again from a fresh read with known
// at zero.
uint32_t phys_gas_give_read_kept(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z, uint64_t word, const phys_run_t *runs, uint32_t n_runs,
                                 const phys_gas_cell_t *view, uint16_t species, uint32_t units, float gas_temperature,
                                 phys_gas_heat_t *heat, phys_change_fn on_change, void *user, phys_gas_cell_t *after,
                                 phys_gas_target_kept_t *kept)
{
    if (!store || !params || !view || units == 0 || species == 0 || !chunk_world_pos_ok(x, y, z))
        return 0;
    chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!chunk)
        return 0;
    return _gas_place_read(store, params, x, y, z, chunk, word, runs, n_runs, *view, species, units, gas_temperature,
                           heat, on_change, user, false, after, kept);
}

uint32_t phys_gas_give(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                       phys_change_fn on_change, void *user)
{
    return _gas_place(store, params, x, y, z, species, units, gas_temperature, heat, on_change, user, false, nullptr);
}

uint32_t phys_gas_give_view(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint16_t species, uint32_t units, float gas_temperature, phys_gas_heat_t *heat,
                            phys_change_fn on_change, void *user, phys_gas_cell_t *after)
{
    return _gas_place(store, params, x, y, z, species, units, gas_temperature, heat, on_change, user, false, after);
}

// The last resort of the flue. It is still bound by the unit limit of the cell, the 16-bit limit
// of the species and whole packets, so it can place less than asked, or nothing.
uint32_t phys_gas_squeeze(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint16_t species, uint32_t units, float gas_temperature)
{
    return _gas_place(store, params, x, y, z, species, units, gas_temperature, nullptr, nullptr, nullptr, true,
                      nullptr);
}

bool phys_cell_add_condensed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint16_t matter, bool to_liquid, uint32_t thickness)
{
    if (!store || matter == 0 || thickness == 0 || thickness > PHYS_CELL_UNITS)
        return false;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    const block_def_t *def = id ? blocks_def_by_id(id) : nullptr;
    // The slots below are handled as a stack from bottom to top, which does not describe layers
    // lying on their side, so such a block is refused before it is taken apart.
    if (id != 0 && def && def->kind == BLOCK_KIND_STRATA && block_word_shape(word) == 0 && ((word >> 24) & 3) != 0)
        return false;
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    // The work is done on copies of the layers. Each refusal up to the write back therefore leaves
    // the cell as it was.
    phys_cell_to_slots(store, params, x, y, z, ids, phases, amounts);
    if (phys_slots_fill(ids, amounts) + thickness > PHYS_CELL_UNITS)
        return false;
    if (!phys_slots_add(ids, phases, amounts, matter, to_liquid ? PHYS_PHASE_LIQUID : PHYS_PHASE_SOLID,
                        (uint16_t)thickness))
        return false;
    // The added matter may not belong where it was put in, so the slots are brought into order
    // before they become a cell again.
    phys_sort_slots(ids, phases, amounts);
    if (!phys_slots_to_cell(store, params, x, y, z, ids, phases, amounts))
        return false;
    // The cell is woken with the delta it already has, so its temperature stands, and its motion
    // tier can now deal with the new matter.
    chunk_store_dynamics_wake_keep(store, x, y, z, phys_cell_delta(store, x, y, z), 0.0f, CHUNK_TIER_MOTION,
                                   CHUNK_KEEP_KEPT);
    return true;
}

bool _medium_reaches(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || !params)
        return false;
    for (uint32_t f = 0; f < 6; f++) {
        int32_t nx = x + PHYS_NEIGHBOURS[f][0], ny = y + PHYS_NEIGHBOURS[f][1], nz = z + PHYS_NEIGHBOURS[f][2];
        if (block_word_id(chunk_store_block_get(store, nx, ny, nz)) == 0)
            continue;
        phys_gas_cell_t v;
        phys_gas_cell_read(store, params, nx, ny, nz, &v);
        // Liquid in a neighbour without free volume can run in from above or from a side. Side 0
        // is the one below, from which it cannot, and frozen liquid does not flow at all.
        if (f != 0 && v.free == 0) {
            phys_run_t runs[PHYS_RUNS_MAX];
            uint32_t n = phys_cell_runs(store, nx, ny, nz, runs, nullptr);
            for (uint32_t i = 0; i < n; i++)
                if (runs[i].phase == PHYS_PHASE_LIQUID && !phys_run_frozen(runs[i].matter))
                    return true;
        }
        // Where gas leaves part of the capacity unfilled and the cell is no vacuum, the rest is
        // medium that can flow over.
        if (v.loaded && !v.vacuum && v.total < v.capacity)
            return true;
    }
    return false;
}

void phys_gas_vacated(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      bool medium_exchanged)
{
    // Without a medium there is nothing to tell a vacuum from, and when medium came back in
    // exchange for the gas the cell is not empty.
    if (!store || !params || params->medium == 0 || medium_exchanged)
        return;
    phys_gas_cell_t v;
    phys_gas_cell_read(store, params, x, y, z, &v);
    if (!v.loaded || v.free == 0 || v.total > 0 || v.vacuum || _medium_reaches(store, params, x, y, z))
        return;
    // Gas in any neighbour also rules out the mark. A neighbour that is only marked as vacuum has
    // a record with no species and does not count.
    for (uint32_t f = 0; f < 6; f++) {
        cell_gas_t gas;
        if (chunk_store_gas_get(store, x + PHYS_NEIGHBOURS[f][0], y + PHYS_NEIGHBOURS[f][1],
                                z + PHYS_NEIGHBOURS[f][2], &gas) &&
            gas.count > 0)
            return;
    }
    chunk_store_gas_vacuum_set(store, x, y, z, true);
}

// The entry for callers that keep no heat account: no exchange is assumed, so the neighbours alone
// decide.
void physics_gas_vacated(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || !params)
        return;
    phys_gas_vacated(store, params, x, y, z, false);
}

uint32_t phys_cell_key(int32_t x, int32_t y, int32_t z)
{
    // The casts come before the products, so negative coordinates and overflow wrap in a defined
    // way. Different cells can share a key, so it does not identify a cell.
    return ((uint32_t)y * 19349663u) ^ ((uint32_t)z * 83492791u) ^ ((uint32_t)x * 73856093u);
}

float phys_gas_condense(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        float pressure, float capacity, float temperature, float *latent, bool *condensed)
{
    cell_gas_t gas;
    const bool has_gas = store && chunk_store_gas_get(store, x, y, z, &gas);
    return phys_gas_condense_of(store, params, x, y, z, has_gas ? &gas : nullptr, pressure, capacity, temperature,
                                latent, condensed, nullptr);
}

uint32_t phys_gas_flue(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t species, uint32_t units, float delta)
{
    if (!store || !params || units == 0)
        return 0;
    float ta = 0.0f;
    physics_ambient_at(store, params, x, y, z, &ta, nullptr);
    // The temperature is fixed once from the ambient of the cell where the gas is made. Each
    // neighbour then works out its own excess from it, even where its ambient differs.
    float t = ta + delta;
    uint32_t placed = phys_gas_give(store, params, x, y, z, species, units, t, nullptr, nullptr, nullptr);
    // Each target is offered only what the earlier ones left. As every give rounds down to
    // packets, 40 units can place at most 32, and the last 8 fit nowhere, not even by squeezing.
    // Callers must go by the returned count.
    for (uint32_t i = 0; i < 6 && placed < units; i++) {
        const int8_t *d = PHYS_NEIGHBOURS[_FLUE_ORDER[i]];
        placed += phys_gas_give(store, params, x + d[0], y + d[1], z + d[2], species, units - placed, t, nullptr,
                                nullptr, nullptr);
    }
    if (placed < units)
        placed += phys_gas_squeeze(store, params, x, y, z, species, units - placed, t);
    return placed;
}

// A trial on a copy of the record, for a caller that must know before it turns matter into gas. It
// looks at this cell's record alone, not at its free volume, its freeze or its neighbours.
bool phys_gas_flue_takes(chunk_store_t *store, const physics_params_t *, int32_t x, int32_t y, int32_t z,
                         const phys_run_t *runs, uint32_t count, uint16_t species, uint32_t units)
{
    cell_gas_t copy{};
    if (!store || !chunk_store_gas_get(store, x, y, z, &copy))
        copy = cell_gas_t{};
    int32_t at = phys_gas_find(&copy, species);
    // The species used up is taken off first, so the room it frees counts for the runs.
    if (at >= 0)
        phys_gas_take(&copy, at, units);
    uint32_t total = phys_gas_total(&copy);
    for (uint32_t i = 0; runs && i < count; i++) {
        uint32_t a = runs[i].thickness;
        if (a == 0)
            continue;
        // The copy and the total grow with each run, so later runs are tested against what earlier
        // ones added, and two runs of the same matter add up in one species.
        if (total + a > PHYS_GAS_CELL_UNITS)
            return false;
        int32_t k = phys_gas_find(&copy, runs[i].matter);
        if (k >= 0) {
            if (copy.species[k].amount + a > 65535u)
                return false;
            copy.species[k].amount = (uint16_t)(copy.species[k].amount + a);
        } else {
            // A species new to the record needs a place of its own, and the record has a fixed
            // number of them.
            if (copy.count >= CHUNK_GAS_SPECIES_MAX)
                return false;
            copy.species[copy.count].block = runs[i].matter;
            copy.species[copy.count].amount = (uint16_t)a;
            copy.count++;
        }
        total += a;
    }
    return true;
}

uint32_t phys_gas_flue_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            const phys_run_t *runs, uint32_t count, float delta)
{
    uint32_t placed = 0;
    // Thickness is used directly as gas units. Runs are placed in their order, so earlier ones get
    // the nearest room, and each loses its own remainder below a packet: two runs of 24 units
    // place at most 32, not 48.
    for (uint32_t i = 0; runs && i < count; i++)
        placed += phys_gas_flue(store, params, x, y, z, runs[i].matter, runs[i].thickness, delta);
    return placed;
}
