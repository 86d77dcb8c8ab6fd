// Camera fluid check: which liquid or visible gas the eye is in, for the
// submerged veil, the frame block and audio.
#include <cmath>

#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "render/mesh/mesher_gas.h"
#include "render/mesh/mesher_solid.h"
#include "render/world/camera.h"
#include "render/world/renderer.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

// A gas the eye can see: real, not the medium, not air-like, not clear.
static bool _fluid_gas_visible(uint16_t block, uint16_t empty)
{
    // Requiring an opacity above 0 rejects a fully clear gas, which gives 0, as well as a negative
    // transparency, which gives -1.
    return block != 0 && block != empty && !blocks_def_has_tag(block, "base:atmosphere") &&
           r_cell_opacity(block, 2) > 0;
}

// Looks up the block's own state colour first and falls back to a fixed tint per phase. An unknown
// block returns false with tint and def untouched.
static bool _fluid_tint(uint16_t block, uint8_t phase, float tint[3], const block_def_t **def)
{
    const block_def_t *d = blocks_def_by_id(block);
    if (!d)
        return false;
    const block_state_visual_t *visual = blocks_def_state_visual(d, phase);
    if (visual && (visual->color & COLOR12_PRESENT)) {
        uint16_t c = visual->color;
        // The colour packs four bits per channel, with tint[0] in the lowest. Low bits of 0x48C
        // give 12/15, 8/15 and 4/15.
        tint[0] = (float)(c & 15) / 15.0f, tint[1] = (float)((c >> 4) & 15) / 15.0f,
        tint[2] = (float)((c >> 8) & 15) / 15.0f;
    } else if (phase == 1) {
        tint[0] = 0.45f, tint[1] = 0.45f, tint[2] = 0.47f;
    } else {
        tint[0] = 0.72f, tint[1] = 0.76f, tint[2] = 0.74f;
    }
    *def = d;
    return true;
}

// Matches the block in any run of the cell, whatever its phase or height. A cell without runs
// gives false.
static bool _fluid_same_block_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block)
{
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    uint32_t n = chunk_store_cell_runs_get(store, x, y, z, runs);
    for (uint32_t i = 0; i < n; i++)
        if (runs[i].block == block)
            return true;
    return false;
}

// Tries a hanging gas layer first, then the cell's stacked runs, and last the mixed gas species.
// The tint, block and phase are meaningful only when it returns true; the strength stays 1 except
// for mixed gas.
bool r_camera_fluid_check_at(chunk_store_t *store, const float position[3], uint16_t empty, float tint[3],
                             const block_def_t **def, uint8_t *phase, float *strength)
{
    if (!store)
        return false;
    *strength = 1.0f;
    // Floor rather than a plain cast, which would round towards zero: -0.25 belongs to cell -1,
    // and h is then 0.75 above that cell's bottom.
    int32_t x = (int32_t)std::floor(position[0]), y = (int32_t)std::floor(position[1]),
            z = (int32_t)std::floor(position[2]);
    float h = position[1] - std::floor(position[1]);
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    uint32_t n = chunk_store_cell_runs_get(store, x, y, z, runs);
    // A layer of rising gas hangs from the cell's top.
    if (n == 1 && runs[0].phase == 2 && _fluid_gas_visible(runs[0].block, empty) &&
        r_gas_is_buoyant(runs[0].block, empty)) {
        // Tops count in 256ths of a cell. A rising layer with top 64 fills the upper quarter, so
        // its bottom is at 0.75, unless the same block continues below and the layer is taken to
        // reach the cell's floor.
        float bottom = _fluid_same_block_at(store, x, y - 1, z, runs[0].block) ? 0.0f : 1.0f - runs[0].top / 256.0f;
        if (bottom > h)
            return false;
        *phase = 2;
        return _fluid_tint(runs[0].block, 2, tint, def);
    }
    for (uint32_t i = 0; i < n; i++) {
        float top = runs[i].top / 256.0f;
        // When the same block continues in the cell above, the last run is stretched to the
        // ceiling, so the eye finds no gap between stacked cells.
        if (i + 1 == n && _fluid_same_block_at(store, x, y + 1, z, runs[i].block))
            top = 1.0f;
        // The first run whose top lies above the eye is the one the eye is in.
        if (!(top > h))
            continue;
        if (runs[i].phase == 1 || (runs[i].phase == 2 && _fluid_gas_visible(runs[i].block, empty))) {
            *phase = runs[i].phase;
            return _fluid_tint(runs[i].block, runs[i].phase, tint, def);
        }
        // The eye's run is neither liquid nor visible gas, so the runs above it do not matter and
        // the gas mixture decides.
        break;
    }
    float solid_top = 0.0f;
    // Ends with the top of the last run that is not gas. An eye below it is inside that matter and
    // gets no gas veil.
    for (uint32_t i = 0; i < n; i++)
        if (runs[i].phase != 2)
            solid_top = runs[i].top / 256.0f;
    if (h < solid_top)
        return false;
    cell_gas_t gas;
    if (!chunk_store_gas_get(store, x, y, z, &gas))
        return false;
    // Picks the visible species with the largest amount; on a tie the earlier one stays. That
    // amount alone sets the strength: 1 gives about 0.16, and 16 or more gives the full 1.
    uint16_t best = 0, amount = 0;
    for (uint32_t i = 0; i < gas.count && i < CHUNK_GAS_SPECIES_MAX; i++)
        if (_fluid_gas_visible(gas.species[i].block, empty) && gas.species[i].amount > amount)
            best = gas.species[i].block, amount = gas.species[i].amount;
    if (!best)
        return false;
    *strength = std::fmin(1.0f, std::pow(amount * 0.0625f, 0.66f));
    *phase = 2;
    return _fluid_tint(best, 2, tint, def);
}

bool r_camera_fluid_check(float tint[3], const block_def_t **def, uint8_t *phase, float *strength)
{
    client_network_t *net = client_network_get();
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    bool found = false;
    if (ref && ref->store) {
        const float eye[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
        // The edit lock is held across the whole check because it reads the cell, its neighbours
        // and its gas in separate calls, which must agree with each other.
        chunk_store_edit_lock(ref->store);
        found = r_camera_fluid_check_at(ref->store, eye, g_renderer.empty_block, tint, def, phase, strength);
        chunk_store_edit_unlock(ref->store);
    }
    // Released even when the reference carries no store.
    if (ref)
        client_store_ref_release(ref);
    return found;
}
