// Heat held by a world: sensible, banked, latent and field energy.
#include "tests/support/phys_energy.h"

#include "content/blocks.h"
#include "engine/platform.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// Heat of fusion, then of vaporisation, above each phase; condensation
// straight to solid gives back both, as the physics banks them.
static double _energy_phase_heat(const block_def_t *def, uint8_t phase)
{
    // The sum is cumulative: a gas passes both tests and carries fusion plus vaporisation heat, a
    // liquid only fusion, a solid stays at 0.
    double h = 0.0;
    if (phase >= PHYS_PHASE_LIQUID)
        h += phys_latent_heat(def, false);
    if (phase >= PHYS_PHASE_GAS)
        h += phys_latent_heat(def, true);
    return h;
}

double phys_energy_latent(uint16_t matter, uint8_t phase, double amount)
{
    const block_def_t *def = blocks_def_by_id(matter);
    // Written as a negated comparison so that a NaN amount is turned away along with zero and
    // negative ones.
    if (!def || !(amount > 0.0))
        return 0.0;
    uint8_t ref = phys_stp_phase(def);
    if (ref == phase)
        return 0.0;
    // A gas unit weighs what the liquid unit it condenses into weighs.
    double mass = phase == PHYS_PHASE_GAS ? (double)phys_gas_mass(matter, 1) * amount
                                          : (double)phys_run_mass(matter, phase, (float)amount);
    // Signed on purpose: for matter that is liquid at standard conditions, gas gives (fusion +
    // vaporisation) - fusion, so vaporisation alone, while its solid gives 0 - fusion, a negative
    // amount.
    return (_energy_phase_heat(def, phase) - _energy_phase_heat(def, ref)) * mass;
}

phys_energy_t phys_energy_sum(chunk_store_t *store, const physics_params_t *params)
{
    phys_energy_t e{};
    int32_t *pos = nullptr;
    uint32_t n = chunk_store_loaded_positions(store, &pos);
    for (uint32_t i = 0; i < n; i++) {
        const int32_t cx = pos[3 * i], cy = pos[3 * i + 1], cz = pos[3 * i + 2];
        chunk_t *c = chunk_store_get(store, cx, cy, cz);
        const int32_t x0 = cx * 64, y0 = cy * 64, z0 = cz * 64;
        for (uint32_t k = 0, m = chunk_dynamics_count(c); k < m; k++) {
            chunk_dynamics_t d{};
            chunk_dynamics_at(c, k, &d);
            // The cell index packs x in bits 0-5, z in bits 6-11 and y above: 4165 = 1 * 4096 + 1
            // * 64 + 5 is x 5, z 1, y 1 within the chunk.
            int32_t x = x0 + (int32_t)(d.cell & 63), z = z0 + (int32_t)((d.cell >> 6) & 63),
                    y = y0 + (int32_t)(d.cell >> 12);
            e.sensible += (double)d.delta * physics_cell_heat_capacity(store, params, x, y, z);
            e.banked += d.latent;
        }
        for (uint32_t k = 0, m = chunk_gas_count(c); k < m; k++) {
            cell_gas_t g{};
            chunk_gas_at(c, k, &g);
            for (uint32_t s = 0; s < g.count; s++)
                e.latent += phys_energy_latent(g.species[s].block, PHYS_PHASE_GAS, g.species[s].amount);
        }
        // Visits the whole 64 x 64 x 64 chunk, not just the dynamics entries, because matter out
        // of its standard phase holds latent heat even when its cell rests at ambient.
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t r = phys_cell_runs(store, x0 + x, y0 + y, z0 + z, runs, nullptr);
                    for (uint32_t j = 0; j < r; j++)
                        if (runs[j].matter && !phys_is_medium(params, runs[j].matter, runs[j].phase))
                            e.latent += phys_energy_latent(runs[j].matter, runs[j].phase, runs[j].thickness);
                }
        // A chunk without a field page adds nothing. Each mask bit stands for one brick: a mask of
        // binary 101 counts bricks 0 and 2.
        if (const chunk_field_page_t *page = chunk_field_get(c))
            for (uint32_t b = 0; b < CHUNK_BRICKS; b++)
                if (page->active_mask >> b & 1)
                    e.field += (double)page->bricks[b].energy_air + page->bricks[b].energy_matter;
    }
    // The position array was allocated for this call, so it is released here once the walk is
    // over.
    mem_free(pos);
    return e;
}
