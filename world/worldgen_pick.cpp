// Worldgen cell picking: stratum choice, weighted candidate choice with
// generation constraints, and layered cells.
#include "world/worldgen_pick.h"

#include <cstring>

// Generation reads the ambient conditions the physics keys define.
#include "physics/physics_params.h"

// Settles what one cell holds by walking the strata in order and stopping at the first whose gate
// admits the cell. That stratum gives one block or a stack of layers, and both go through the same
// weighted draw and phase baking. The draw comes from noise at the cell's position, so no state
// passes between calls. A draw that yields nothing ends the search and does not fall through to
// the next stratum.
static bool _in_range(double v, const float range[2])
{
    return v >= (double)range[0] && v <= (double)range[1];
}

// Climate keys are matched by pointer, not by text, so both sides must hold the same stored
// string. A record that lists climates rejects a cell without a key.
bool _worldgen_gen_matches(const block_generation_t *gen, const wg_cell_vars_t *values)
{
    if (!gen || !values)
        return false;
    if (gen->climate_count > 0) {
        bool found = false;
        for (uint8_t i = 0; i < gen->climate_count && !found; i++)
            found = values->climate_key && gen->climates[i] == values->climate_key;
        if (!found)
            return false;
    }
    return _in_range(values->values[WG_VAR_TEMPERATURE], gen->temperature) &&
           _in_range(values->values[WG_VAR_HUMIDITY], gen->humidity) &&
           _in_range(values->values[WG_VAR_CONTINENTALNESS], gen->continentalness) &&
           _in_range(values->values[WG_VAR_DEPTH], gen->depth);
}

bool _worldgen_climate_allows(const wg_gate_t *gate, const char *climate_key)
{
    if (gate->climate_count == 0)
        return true;
    if (!climate_key)
        return false;
    for (uint8_t i = 0; i < gate->climate_count; i++)
        if (gate->climates[i] == climate_key)
            return true;
    return false;
}

static double _cand_weight(const block_generation_t *gen) { return gen->weight > 0 ? (double)gen->weight : 1.0; }

uint64_t _worldgen_cands_pick(const worldgen_t *g, const wg_cands_t *c, const wg_cell_vars_t *values, double x,
                              double y, double z)
{
    if (!c || c->count <= 0 || !c->states)
        return 0;
    // A lone candidate wins without a noise sample and without a look at its generation
    // constraints.
    if (c->count == 1)
        return c->states[0];
    float v = noise_get(g ? g->selection_noise : nullptr, (float)x, (float)y, (float)z);
    double r = wg_selection_t(g, v);
    // Eligibility: every candidate without constraints; with them, those that
    // suit the cell, or all again when none does.
    bool filter = false;
    // One unconstrained or fitting candidate is enough to turn the filter on; with none it stays
    // off, so constraints alone cannot empty the cell.
    if (c->has_constraints) {
        for (int32_t i = 0; i < c->count && !filter; i++)
            filter = !c->gens[i].generated || _worldgen_gen_matches(&c->gens[i], values);
    }
    double total = 0;
    int32_t last = -1;
    for (int32_t i = 0; i < c->count; i++) {
        if (filter && c->gens[i].generated && !_worldgen_gen_matches(&c->gens[i], values))
            continue;
        total += _cand_weight(&c->gens[i]);
        last = i;
    }
    // Weights 1, 2, 1 with the second unsuited total 2; r = 0.6 gives target 1.2, the sum runs 1,
    // 2, and the third is taken. Both loops must skip the same candidates, or sum and total no
    // longer agree.
    double target = r * total, sum = 0;
    for (int32_t i = 0; i < c->count; i++) {
        if (filter && c->gens[i].generated && !_worldgen_gen_matches(&c->gens[i], values))
            continue;
        sum += _cand_weight(&c->gens[i]);
        if (sum > target)
            return c->states[i];
    }
    // Reached when r is so close to 1 that no sum exceeds target.
    return last >= 0 ? c->states[last] : 0;
}

static uint64_t _pick_baked(const worldgen_t *g, const wg_cands_t *c, const wg_cell_vars_t *values, double x, double y,
                            double z)
{
    uint64_t state = _worldgen_cands_pick(g, c, values, x, y, z);
    if (!state)
        return 0;
    double pressure = values->pressure > 0 ? values->pressure : PHYS_PRESSURE_STANDARD;
    return wg_state_phase_bake(state, (float)values->values[WG_VAR_AMBIENT_TEMPERATURE], (float)pressure);
}

// Works from the cell's floor up: the lowest layer that yields a block becomes the word, later
// ones become runs above it. Layers draw at the same position, so equal candidate lists give equal
// blocks.
static bool _pick_layered(const worldgen_t *g, const wg_stratum_t *s, const wg_cell_vars_t *values, double x,
                          double y, double z, chunk_cell_desc_t *out)
{
    out->word = 0;
    out->strata_count = 0;
    int32_t n = s->layer_count < WG_LAYERS_MAX ? s->layer_count : WG_LAYERS_MAX;
    uint64_t states[WG_LAYERS_MAX];
    int32_t top[WG_LAYERS_MAX + 1];
    top[0] = 0;
    for (int32_t j = 0; j < n; j++) {
        states[j] = _pick_baked(g, &s->layers[j].cands, values, x, y, z);
        int32_t t = top[j] + s->layers[j].height;
        top[j + 1] = t < 16 ? t : 16;
    }
    bool word_set = false;
    for (int32_t j = 0; j < n; j++) {
        if (!states[j])
            continue;
        // A layer stretches over the empty ones above it. Heights 4, 4, 8 with the middle one
        // empty give tops 4, 8, 16: the first layer ends at 8 (edge 128), the third at 16 (edge
        // 256).
        int32_t k = j + 1;
        while (k < n && !states[k])
            k++;
        uint16_t edge = (uint16_t)(16 * top[k]);
        if (!word_set) {
            out->word = edge >= 256 ? states[j] : block_word_with_top(states[j], edge);
            word_set = true;
        } else if (out->strata_count < CHUNK_STRATA_MAX) {
            chunk_stratum_t *run = &out->strata[out->strata_count++];
            run->block = (uint16_t)(states[j] & 0xffff);
            run->top = edge;
            run->phase = block_word_phase(states[j]);
        }
    }
    return word_set;
}

bool _worldgen_pick_cell(const worldgen_t *g, const wg_stratum_t *const *strata, uint64_t count,
                         const wg_cell_vars_t *values, double x, double y, double z, chunk_cell_desc_t *out)
{
    if (!strata || !values || !out)
        return false;
    double depth = values->values[WG_VAR_DEPTH];
    double cy = values->values[WG_VAR_CURRENT_Y];
    for (uint64_t i = 0; i < count; i++) {
        const wg_stratum_t *s = strata[i];
        const wg_gate_t *gate = &s->gate;
        if (!(depth >= gate->depth_lo && depth <= gate->depth_hi) || !(cy >= gate->y_lo && cy <= gate->y_hi))
            continue;
        if (!_worldgen_climate_allows(gate, values->climate_key))
            continue;
        if (!worldgen_expr_eval_bool(gate->condition, values))
            continue;
        if (s->layer_count > 0)
            return _pick_layered(g, s, values, x, y, z, out);
        uint64_t state = _pick_baked(g, &s->cands, values, x, y, z);
        if (!state)
            return false;
        out->word = state;
        out->strata_count = 0;
        return true;
    }
    return false;
}
