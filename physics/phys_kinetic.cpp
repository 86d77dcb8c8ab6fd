// Kinetic slots of a cell. See phys_kinetic.h.
#include "physics/phys_kinetic.h"

#include <cmath>
#include <cstring>

#include "physics/phys_field.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// Turns the runs of one cell into a packed set of slots, lets callers edit that set, and writes it
// back as runs. Reading drops the gas medium, so a set holds just the other matter. A zero id ends
// the set: counting, adding, taking and sorting rely on filled slots lying together from index 0,
// bottom first. The usual path is read, add or take, sort, then write, since adding appends on top
// without regard to density. The wake and flow functions stand apart from slots and serve whoever
// moved the matter.
#define _KIN_WAKE_DELTA 0.25f
#define _KIN_FLOW_MIN 0.05f

void phys_cell_to_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS])
{
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t count = store ? phys_cell_runs(store, x, y, z, runs, nullptr) : 0;
    phys_runs_to_slots(params, runs, count, ids, phases, amounts);
}

// Skipped runs leave no slot behind, so two runs of one matter and phase merge even when medium
// lay between them: water 50, medium, water 30 becomes one water slot of 80. Heights of such gaps
// are lost, and the order bottom to top is all that stays.
void phys_runs_to_slots(const physics_params_t *params, const phys_run_t *runs, uint32_t count,
                        uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS])
{
    memset(ids, 0, PHYS_SLOTS * sizeof ids[0]);
    memset(phases, 0, PHYS_SLOTS * sizeof phases[0]);
    memset(amounts, 0, PHYS_SLOTS * sizeof amounts[0]);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const phys_run_t &r = runs[i];
        if (r.matter == 0 || r.thickness == 0 || phys_is_medium(params, r.matter, r.phase))
            continue;
        if (n > 0 && ids[n - 1] == r.matter && phases[n - 1] == r.phase) {
            amounts[n - 1] = (uint16_t)(amounts[n - 1] + r.thickness);
            continue;
        }
        ids[n] = r.matter;
        phases[n] = r.phase;
        amounts[n] = r.thickness;
        n++;
    }
}

// Stops at the first zero id, so a filled slot beyond a gap would not be counted. Whoever edits
// the arrays by hand must keep them packed.
uint32_t phys_slots_matter(const uint16_t ids[PHYS_SLOTS])
{
    uint32_t n = 0;
    while (n < PHYS_SLOTS && ids[n] != 0)
        n++;
    return n;
}

int32_t phys_slots_exposed(const uint16_t ids[PHYS_SLOTS])
{
    return (int32_t)phys_slots_matter(ids) - 1;
}

// Looks at each entry and not just the packed part, and skips amounts whose id is zero, so a
// leftover amount in an unused entry does not count.
uint32_t phys_slots_fill(const uint16_t ids[PHYS_SLOTS], const uint16_t amounts[PHYS_SLOTS])
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PHYS_SLOTS; i++)
        sum += ids[i] != 0 ? amounts[i] : 0u;
    return sum;
}

uint32_t phys_slots_surface(const uint16_t ids[PHYS_SLOTS], const uint8_t phases[PHYS_SLOTS],
                            const uint16_t amounts[PHYS_SLOTS])
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PHYS_SLOTS; i++)
        sum += ids[i] != 0 && phases[i] != PHYS_PHASE_GAS ? amounts[i] : 0u;
    return sum;
}

static inline void _kin_swap(uint16_t *ids, uint8_t *phases, uint16_t *amounts, uint32_t a, uint32_t b)
{
    uint16_t id = ids[a];
    ids[a] = ids[b];
    ids[b] = id;
    uint8_t ph = phases[a];
    phases[a] = phases[b];
    phases[b] = ph;
    uint16_t am = amounts[a];
    amounts[a] = amounts[b];
    amounts[b] = am;
}

// Two insertion passes that swap neighbours, so slots of equal rank keep their order. From the
// bottom, water, stone, oil, sand first becomes stone, sand, water, oil; then just water and oil
// are compared by density.
bool phys_sort_slots(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS])
{
    uint32_t n = phys_slots_matter(ids);
    if (n < 2)
        return false;
    bool moved = false;
    for (uint32_t i = 1; i < n; i++) {
        if (phases[i] != PHYS_PHASE_SOLID)
            continue;
        // A solid sinks past fluids and stops at the first solid below it, which keeps the
        // layering of solids.
        for (uint32_t j = i; j > 0 && phases[j - 1] != PHYS_PHASE_SOLID; j--) {
            _kin_swap(ids, phases, amounts, j, j - 1);
            moved = true;
        }
    }
    // After the first pass the solids are contiguous, so b ends as the index of the first fluid.
    // Fewer than two fluids need no density lookup.
    uint32_t b = 0;
    for (uint32_t i = 0; i < n; i++)
        if (phases[i] == PHYS_PHASE_SOLID)
            b = i + 1;
    if (n - b < 2)
        return moved;
    float density[PHYS_SLOTS];
    for (uint32_t i = b; i < n; i++)
        density[i] = phys_run_density(ids[i], phases[i]);
    for (uint32_t i = b + 1; i < n; i++) {
        // A comparison with NaN is false, so such a slot stays where it is.
        for (uint32_t j = i; j > b && density[j] > density[j - 1]; j--) {
            _kin_swap(ids, phases, amounts, j, j - 1);
            // The cached densities must travel with their slots, or the next comparison would use
            // the density of another matter.
            float d = density[j];
            density[j] = density[j - 1];
            density[j - 1] = d;
            moved = true;
        }
    }
    return moved;
}

bool phys_slots_to_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        const uint16_t ids[PHYS_SLOTS], const uint8_t phases[PHYS_SLOTS],
                        const uint16_t amounts[PHYS_SLOTS])
{
    phys_run_t runs[PHYS_SLOTS];
    uint32_t n = 0;
    // Slots with an id but no amount are dropped here, so a caller may zero an amount without
    // packing the set first.
    for (uint32_t i = 0; i < PHYS_SLOTS; i++)
        if (ids[i] != 0 && amounts[i] != 0)
            runs[n++] = phys_run_t{ids[i], amounts[i], phases[i]};
    return phys_cell_write_runs(store, params, x, y, z, runs, n);
}

bool phys_slots_add(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS],
                    uint16_t id, uint8_t phase, uint16_t amount)
{
    if (amount == 0)
        return true;
    uint32_t n = phys_slots_matter(ids);
    for (uint32_t i = 0; i < n; i++) {
        if (ids[i] == id && phases[i] == phase) {
            // The sum is taken in 32 bits, because in 16 bits 65000 + 1000 would wrap to 464 and
            // lose matter. Refusing before the write leaves the set as it was.
            if ((uint32_t)amounts[i] + amount > 0xffffu)
                return false;
            amounts[i] = (uint16_t)(amounts[i] + amount);
            return true;
        }
    }
    // Id 0 is refused because it marks the end of the set; stored, it would hide the new slot from
    // every count.
    if (n >= PHYS_SLOTS || id == 0)
        return false;
    ids[n] = id;
    phases[n] = phase;
    amounts[n] = amount;
    return true;
}

void phys_slots_take(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS],
                     uint32_t index, uint16_t amount)
{
    uint32_t n = phys_slots_matter(ids);
    if (index >= n)
        return;
    amounts[index] = amount >= amounts[index] ? 0 : (uint16_t)(amounts[index] - amount);
    if (amounts[index] != 0)
        return;
    // Closes the gap so the set stays packed. Emptying slot 0 of three moves 1 to 0 and 2 to 1,
    // then clears index 2, which would otherwise remain as a duplicate.
    for (uint32_t i = index; i + 1 < n; i++) {
        ids[i] = ids[i + 1];
        phases[i] = phases[i + 1];
        amounts[i] = amounts[i + 1];
    }
    ids[n - 1] = 0;
    phases[n - 1] = 0;
    amounts[n - 1] = 0;
}

bool phys_transfer_wake(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t id, uint8_t phase, float delta)
{
    if (!store)
        return false;
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return phys_transfer_wake_in(store, chunk, cell, params, x, y, z, id, phase, delta);
}

bool phys_transfer_wake_in(chunk_store_t *store, chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                           int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t phase, float delta)
{
    if (!store)
        return false;
    // Must come before the comparisons: NaN would fail both of them and then spoil the temperature
    // given to the phase check.
    if (!std::isfinite(delta))
        delta = 0.0f;
    uint8_t tiers = phase == PHYS_PHASE_GAS ? CHUNK_TIER_GAS : CHUNK_TIER_MOTION;
    // Exactly 0.25 falls to the else branch, where a small delta can still wake the heat tier if
    // it puts the matter across a phase boundary.
    if (delta > _KIN_WAKE_DELTA || delta < -_KIN_WAKE_DELTA) {
        tiers |= CHUNK_TIER_HEAT;
    } else if (params) {
        float t = 0.0f, p = 0.0f;
        physics_ambient_at(store, params, x, y, z, &t, &p);
        if (phys_cell_phase(params, id, phase, t + delta, p) != phase)
            tiers |= CHUNK_TIER_HEAT;
    }
    return chunk && chunk_dynamics_wake(chunk, cell, delta, 0.0f, tiers);
}

void phys_flow_report_face(const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint32_t face,
                           int32_t units, int32_t level_a, int32_t level_b)
{
    // Written as a negated comparison so that a NaN dt is refused along with zero and negative
    // ones; dt is a divisor below.
    if (!params || !params->on_flow || !(params->dt > 0.0f) || units == 0 || face >= 6)
        return;
    const int8_t *d = PHYS_NEIGHBOURS[face];
    if (d[1] != 0)
        return;
    // Levels 128 and 64 give a mean depth of 96 / 256 = 0.375 cell. The floor of 1/16 cell keeps a
    // thin film from yielding a huge speed or a division by zero.
    float depth = ((float)level_a + (float)level_b) / 2.0f / 256.0f;
    if (!(depth > 0.0625f))
        depth = 0.0625f;
    // Volume through the face over depth and time. With depth 0.375, 32 units in 0.05 s give 0.125
    // / 0.375 / 0.05 = 6.67, which the cap sqrt(0.375 * 9.81) = 1.92 then limits. Negative units
    // give a velocity against the face direction.
    float v = (float)units / 256.0f / depth / params->dt;
    float g = params->gravity > 0.0f ? params->gravity : 9.81f;
    float c = std::sqrt(depth * g);
    if (v > c)
        v = c;
    if (v < -c)
        v = -c;
    if (!(std::fabs(v) >= _KIN_FLOW_MIN))
        return;
    // Each of the two cells gets half, so both reports together add up to the face velocity. The
    // minimum speed was tested before halving, so a reported value can be as low as 0.025.
    v *= 0.5f;
    params->on_flow(params->flow_user, x, y, z, d[0] * v, d[2] * v);
    params->on_flow(params->flow_user, x + d[0], y, z + d[2], d[0] * v, d[2] * v);
}
