// The thermal cell step, phase transitions of a cell's matter, shape
// shedding, the bulk phase change of a liquid body and gas heat mixing.
#include "physics/phys_thermal.h"

#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "physics/phys_actions.h"
#include "physics/phys_bulk.h"
#include "physics/phys_evap.h"
#include "physics/phys_field.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_motion.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "physics/phys_walls.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

#define THERMAL_SIGMA 5.670374e-8f
#define THERMAL_BULK_MAX 512u

static inline bool _thermal_modeled(const block_def_t *def)
{
    return def && def->kind == BLOCK_KIND_MODELED;
}

static bool _thermal_can_burn(uint16_t matter)
{
    return matter != 0 && (blocks_sim_flags(matter) & BLOCK_SIM_CAN_BURN) != 0;
}

// The phase a condensed matter goes to at T and Pb by a transition: a liquid
// never boils here, and a solid that would turn gas melts when it has a
// liquid range, else stays solid.
__attribute__((noinline)) static uint8_t _thermal_target(const physics_params_t *params, uint16_t matter,
                                                         uint8_t phase, float temperature, float boil_pressure)
{
    uint8_t target = phys_gas_cell_phase(params, matter, phase, temperature, boil_pressure);
    if (phase == PHYS_PHASE_GAS || target != PHYS_PHASE_GAS) return target;
    if (phase == PHYS_PHASE_LIQUID) return PHYS_PHASE_LIQUID;
    const block_def_t *def = blocks_def_by_id(matter);
    if (def && def->melting_point > 0.0f && (!(def->boiling_point > 0.0f) || def->melting_point < def->boiling_point))
        return PHYS_PHASE_LIQUID;
    return PHYS_PHASE_SOLID;
}

// The first consuming action of the phase change for the matter that passes
// its chance and can take some of amount; its usable amount goes to out.
static const action_def_t *_thermal_action(uint16_t matter, uint8_t from, uint8_t to, float temperature,
                                           float pressure, int32_t x, int32_t y, int32_t z, uint16_t amount,
                                           uint16_t *out)
{
    uint8_t type = phys_phase_action_type(from, to);
    if (type == ACTION_TYPE_UNKNOWN || !actions_type_present(type) || !actions_block_any(type, matter)) return nullptr;
    action_ctx_t ctx{};
    ctx.temperature = temperature;
    ctx.pressure = pressure;
    ctx.phase = from;
    ctx.environment_known = 1;
    ctx.phase_known = 1;
    const action_def_t *found[8];
    uint32_t n = actions_block_match_all(type, matter, &ctx, found, 8);
    const uint64_t seed = (uint64_t)(int64_t)(int32_t)temperature;
    for (uint32_t i = 0; i < n; i++) {
        if (!found[i]->consume || !phys_action_chance(found[i], x, y, z, seed)) continue;
        uint16_t c = actions_consumable(found[i], matter, amount);
        if (c == 0) continue;
        *out = c;
        return found[i];
    }
    return nullptr;
}

// Raises T to the cell's own entry temperature when that is higher.
static void _thermal_raise_to_entry(chunk_store_t *store, float ambient, int32_t x, int32_t y, int32_t z, float *t)
{
    chunk_dynamics_t d;
    if (chunk_store_dynamics_get(store, x, y, z, &d) && ambient + d.delta > *t) *t = ambient + d.delta;
}

// Writes runs with their gases split off and sent up the flue.
static bool _thermal_write_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                phys_run_t *runs, uint32_t count, float delta)
{
    phys_run_t gases[PHYS_RUNS_MAX];
    uint32_t vented = phys_runs_split_gas(params, runs, &count, gases);
    if (!phys_cell_write_runs(store, params, x, y, z, runs, count)) return false;
    if (vented) phys_gas_flue_runs(store, params, x, y, z, gases, vented, delta);
    return true;
}

// Applies a phase change to runs[i] (an action when one matches); returns the
// new run count.
static uint32_t _thermal_change_run(const physics_params_t *params, phys_run_t *runs, uint32_t count, uint32_t i,
                                    uint8_t target, float *temperature, float boil_pressure, int32_t x, int32_t y,
                                    int32_t z)
{
    const uint16_t matter = runs[i].matter, thickness = runs[i].thickness;
    const uint8_t from = runs[i].phase;
    uint16_t usable = 0;
    const action_def_t *action =
        _thermal_action(matter, from, target, *temperature, boil_pressure, x, y, z, thickness, &usable);
    if (!action) {
        runs[i].phase = target;
        return count;
    }
    uint32_t n = phys_runs_action_substitute(params, runs, count, i, usable, action, temperature, boil_pressure);
    phys_runs_action_items(params, action, matter, usable, x, y, z);
    if (usable < thickness) {
        // What the action left of the run takes the new phase.
        for (uint32_t j = 0; j < n; j++)
            if (runs[j].matter == matter && runs[j].phase == from) {
                runs[j].phase = target;
                break;
            }
    }
    return n;
}

uint64_t phys_shed_shape_if_nonsolid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                     int32_t z, uint64_t word, const block_def_t *def, bool non_solid)
{
    if (!store || !params || !non_solid) return word;
    if (def && def->kind == BLOCK_KIND_MODELED) {
        uint64_t empty = phys_empty_state(params);
        chunk_store_strata_set(store, x, y, z, nullptr, 0);
        chunk_store_block_set(store, x, y, z, empty);
        return empty;
    }
    const uint8_t shape = block_word_shape(word);
    if (shape == 0) return word;
    uint32_t units = shapes_units(shape) * 16;
    uint32_t amount = units >= 1 && units <= 255 ? units : 256;
    uint64_t out = word & ~((0x3fffull << 16) | (0xffull << BLOCK_WORD_INTEGRITY_SHIFT));
    out = block_word_with_top(out, (uint16_t)amount);
    chunk_store_block_set(store, x, y, z, out);
    chunk_store_touch(store, x, y, z);
    return out;
}

// What _thermal_target makes of one matter in one phase: its answer leaves
// the temperature and the boiling pressure out, or they only pick between
// solid, liquid and gas by the transition points at that pressure. That much
// hangs on the definitions and the medium alone, which a bracketed pass
// keeps still, so the pass's thread keeps it for the next cell.
struct _thermal_rule_t {
    uint32_t pass; // 0: empty
    uint16_t matter, medium;
    uint8_t phase;
    uint8_t fixed;   // the phase before the gas rule below is raw, whatever T and Pb
    uint8_t raw;     // that phase
    uint8_t as_gas;  // what a condensed phase takes where the phase would be gas
    const block_def_t *def;
    bool points;     // tm and tb hold the points at the pressure of pb_bits
    uint32_t pb_bits;
    float tm, tb;
};
#define _THERMAL_RULE_SLOTS 16
static thread_local _thermal_rule_t t_thermal_rules[_THERMAL_RULE_SLOTS] __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) static void _thermal_rule_fill(_thermal_rule_t *r, const physics_params_t *params,
                                                         uint32_t pass, uint16_t matter, uint8_t phase, uint16_t medium)
{
    const block_def_t *def = matter ? blocks_def_by_id(matter) : nullptr;
    *r = _thermal_rule_t{pass, matter, medium, phase, 1, PHYS_PHASE_SOLID, PHYS_PHASE_SOLID, def, false, 0, 0.0f, 0.0f};
    if (def && (def->frozen.mask & BLOCK_FROZEN_PHASE)) r->raw = def->frozen.phase;
    else if (phys_is_medium(params, matter, phase)) r->raw = PHYS_PHASE_GAS;
    else if (!def || def->kind == BLOCK_KIND_MODELED || def->kind == BLOCK_KIND_VOID || !def->has_properties)
        r->raw = PHYS_PHASE_SOLID;
    else if (!(def->melting_point > 0.0f) && !(def->boiling_point > 0.0f)) r->raw = PHYS_PHASE_SOLID;
    else r->fixed = 0;
    if (phase == PHYS_PHASE_LIQUID) r->as_gas = PHYS_PHASE_LIQUID;
    else if (def && def->melting_point > 0.0f &&
             (!(def->boiling_point > 0.0f) || def->melting_point < def->boiling_point))
        r->as_gas = PHYS_PHASE_LIQUID;
}

__attribute__((noinline)) static void _thermal_rule_points(_thermal_rule_t *r, float boil_pressure, uint32_t pb_bits)
{
    phys_transition_points_kept(r->def, boil_pressure, &r->tm, &r->tb);
    r->pb_bits = pb_bits;
    r->points = true;
}

// _thermal_target step by step, as phys_gas_cell_phase and physics_phase_by
// decide, with the parts that hang on the matter and phase alone kept.
static inline uint8_t _thermal_target_kept(const physics_params_t *params, uint16_t matter, uint8_t phase, float temperature,
                                    float boil_pressure)
{
    const uint32_t pass = phys_heat_pass_serial();
    if (!pass) return _thermal_target(params, matter, phase, temperature, boil_pressure);
    const uint16_t medium = params ? params->medium : 0;
    _thermal_rule_t &r = t_thermal_rules[(matter * 4u + phase) % _THERMAL_RULE_SLOTS];
    if (r.pass != pass || r.matter != matter || r.phase != phase || r.medium != medium)
        _thermal_rule_fill(&r, params, pass, matter, phase, medium);
    uint8_t raw = r.raw;
    if (!r.fixed) {
        uint32_t pb_bits;
        memcpy(&pb_bits, &boil_pressure, sizeof pb_bits);
        if (!r.points || r.pb_bits != pb_bits) _thermal_rule_points(&r, boil_pressure, pb_bits);
        raw = temperature < r.tm ? PHYS_PHASE_SOLID : temperature <= r.tb ? PHYS_PHASE_LIQUID : PHYS_PHASE_GAS;
    }
    if (phase == PHYS_PHASE_GAS || raw != PHYS_PHASE_GAS) return raw;
    return r.as_gas;
}

// _thermal_target remembering its last answer: the closing shape check asks
// again about the matter the word's branch asked about, most often unchanged.
struct _thermal_target_memo_t {
    bool valid;
    uint16_t matter;
    uint8_t phase, target;
    uint32_t temperature; // bits
};

static inline __attribute__((always_inline)) uint8_t _thermal_target_memo(_thermal_target_memo_t *memo,
                                                                          const physics_params_t *params,
                                                                          uint16_t matter, uint8_t phase,
                                                                          float temperature, float boil_pressure)
{
    uint32_t bits;
    memcpy(&bits, &temperature, sizeof bits);
    if (memo->valid && memo->matter == matter && memo->phase == phase && memo->temperature == bits)
        return memo->target;
    const uint8_t target = _thermal_target_kept(params, matter, phase, temperature, boil_pressure);
    *memo = _thermal_target_memo_t{true, matter, phase, target, bits};
    return target;
}

// What a caller read of the cell and knows to be unchanged since.
struct _thermal_known_t {
    uint64_t word;
    bool strata; // the cell has strata
    const phys_run_t *runs;
    uint32_t count;
    const block_def_t *def; // of the word's block id (NULL: not looked up)
};

static bool _transition_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float ambient, float boil_pressure, float *temperature, uint16_t *burning,
                              uint64_t *word, uint16_t held_matter, uint8_t held_phase, phys_change_fn on_change,
                              void *user, const _thermal_known_t *known)
{
    if (!store || !params || !temperature || !burning) return false;
    bool changed = false;
    _thermal_target_memo_t memo{};
    uint64_t w = known ? known->word : chunk_store_block_get(store, x, y, z);
    chunk_strata_t strata;
    if (known ? known->strata : chunk_store_strata_get(store, x, y, z, &strata)) {
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t n;
        if (known) {
            n = known->count;
            memcpy(runs, known->runs, n * sizeof runs[0]);
        } else {
            n = phys_cell_runs(store, x, y, z, runs, nullptr);
        }
        bool any = false, touched = false;
        for (uint32_t i = 0; i < n; i++) {
            const uint16_t m = runs[i].matter;
            if (m == 0 || phys_is_medium(params, m, runs[i].phase)) continue;
            if (*burning && (m == *burning || _thermal_can_burn(m))) continue;
            if (held_matter && m == held_matter && runs[i].phase == held_phase) continue;
            uint8_t target = _thermal_target_memo(&memo, params, m, runs[i].phase, *temperature, boil_pressure);
            if (target == runs[i].phase) continue;
            touched = true;
            if (runs[i].phase == PHYS_PHASE_SOLID && target == PHYS_PHASE_LIQUID &&
                phys_melt_ignites_instead(store, params, x, y, z, m, *temperature, on_change, user)) {
                *burning = phys_cell_burn_def(store, x, y, z);
                _thermal_raise_to_entry(store, ambient, x, y, z, temperature);
                break;
            }
            uint32_t before = n;
            n = _thermal_change_run(params, runs, n, i, target, temperature, boil_pressure, x, y, z);
            if (n < before && i > 0) i--; // the run was consumed: look at what moved into its place
            any = true;
        }
        if (any && _thermal_write_runs(store, params, x, y, z, runs, n, *temperature - ambient)) changed = true;
        // Without a phase to change nothing was written: the word read holds.
        if (touched) w = chunk_store_block_get(store, x, y, z);
    } else if (block_word_id(w) != 0 && !*burning) {
        const uint16_t m = block_word_id(w);
        const uint8_t p = block_word_phase(w);
        uint8_t target = _thermal_target_memo(&memo, params, m, p, *temperature, boil_pressure);
        if (!(held_matter && m == held_matter && p == held_phase) && target != p &&
            !phys_is_medium(params, m, p)) {
            if (p == PHYS_PHASE_SOLID && target == PHYS_PHASE_LIQUID &&
                phys_melt_ignites_instead(store, params, x, y, z, m, *temperature, on_change, user)) {
                *burning = phys_cell_burn_def(store, x, y, z);
                _thermal_raise_to_entry(store, ambient, x, y, z, temperature);
            } else {
                uint16_t usable = 0;
                const action_def_t *action = _thermal_action(m, p, target, *temperature, boil_pressure, x, y, z,
                                                             block_word_top(w), &usable);
                if (action && block_word_shape(w) != 0) {
                    uint16_t block = m;
                    for (uint32_t r = 0; r < action->result_count; r++) {
                        uint16_t b = actions_result_block(&action->results[r], m);
                        if (b) {
                            block = b;
                            break;
                        }
                    }
                    uint8_t phase = block == m ? target
                                               : physics_condensed_phase_for(blocks_def_by_id(block), *temperature,
                                                                             boil_pressure);
                    uint64_t nw = (w & ~0xffffull & ~(3ull << 62)) | block | ((uint64_t)phase << 62);
                    changed = chunk_store_block_set(store, x, y, z, nw);
                } else if (action) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
                    if (n > 0) {
                        n = _thermal_change_run(params, runs, n, 0, target, temperature, boil_pressure, x, y, z);
                        changed = _thermal_write_runs(store, params, x, y, z, runs, n, *temperature - ambient);
                    }
                } else {
                    changed = chunk_store_block_set(store, x, y, z, (w & ~(3ull << 62)) | ((uint64_t)target << 62));
                }
            }
            w = chunk_store_block_get(store, x, y, z);
        }
    }
    // A cell whose matter is no longer solid cannot keep a shape.
    const uint16_t id = block_word_id(w);
    if (id != 0) {
        const uint8_t phase = _thermal_target_memo(&memo, params, id, block_word_phase(w), *temperature, boil_pressure);
        if (phase != PHYS_PHASE_SOLID) {
            const block_def_t *def = known && w == known->word && known->def ? known->def : phys_heat_def(id);
            // Only a shape or a modeled block has anything to shed.
            if (block_word_shape(w) != 0 || (def && def->kind == BLOCK_KIND_MODELED)) {
                uint64_t nw = phys_shed_shape_if_nonsolid(store, params, x, y, z, w, def, true);
                if (nw != w) changed = true;
                w = nw;
            }
        }
    }
    if (word) *word = w;
    return changed;
}

bool _cell_transition_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float ambient, float boil_pressure, float *temperature, uint16_t *burning, uint64_t *word,
                            uint16_t held_matter, uint8_t held_phase, phys_change_fn on_change, void *user)
{
    return _transition_apply(store, params, x, y, z, ambient, boil_pressure, temperature, burning, word, held_matter,
                             held_phase, on_change, user, nullptr);
}

bool phys_bulk_stale_run(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float temperature, float boil_pressure, uint16_t *out_matter, uint8_t *out_phase)
{
    if (!store || !params) return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    return phys_bulk_stale_run_of(params, runs, n, temperature, boil_pressure, out_matter, out_phase);
}

bool phys_bulk_stale_run_of(const physics_params_t *params, const phys_run_t *runs, uint32_t n, float temperature,
                            float boil_pressure, uint16_t *out_matter, uint8_t *out_phase)
{
    if (!params) return false;
    for (uint32_t i = 0; i < n; i++) {
        if (runs[i].matter == 0 || phys_is_medium(params, runs[i].matter, runs[i].phase)) continue;
        if (phys_gas_cell_phase(params, runs[i].matter, runs[i].phase, temperature, boil_pressure) == runs[i].phase)
            continue;
        if (out_matter) *out_matter = runs[i].matter;
        if (out_phase) *out_phase = runs[i].phase;
        return true;
    }
    return false;
}

bool phys_bulk_phase(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                     uint16_t matter, uint8_t phase, phys_change_fn on_change, void *user)
{
    if (!store || !params) return false;
    const block_def_t *def = blocks_def_by_id(matter);
    if (!def || !def->has_properties || !(params->bulk_freeze_rate > 0.0f)) return false;
    if (g_bulk_memo && phys_bulk_index_of(x, y, z) >= 0) return phys_bulk_memo_member(x, y, z);
    float ta = 0.0f;
    physics_ambient_at(store, params, x, y, z, &ta, nullptr);
    const float pb = phys_cell_boil_pressure(store, params, x, y, z, physics_cell_pressure(store, params, x, y, z));
    const uint8_t q = phys_cell_phase(params, matter, phase, ta, pb);
    if (q == phase) return false;
    float melting = 0.0f, boiling = 0.0f;
    phys_transition_points(def, pb, &melting, &boiling);
    const bool gas = phase == PHYS_PHASE_GAS || q == PHYS_PHASE_GAS;
    const float tb = gas ? boiling : melting;
    if (!(tb > 1.0f) || !(tb < 1e29f)) return false;
    if (g_bulk_budget <= 0) {
        g_bulk_refused++;
        return false;
    }
    phys_bulk_body_t body;
    if (!phys_bulk_flood(store, params, x, y, z, matter, phase, 0, 0, 0, &body)) return false;
    if (body.entries < 2) return false;
    g_bulk_budget--;
    phys_bulk_tables_t *t = phys_bulk_tables();

    // How many cells the body's surface can turn this step.
    uint32_t n = THERMAL_BULK_MAX;
    const float latent = phys_latent_heat(def, gas), rho = phys_run_density(matter, phase),
                g = 500000.0f * params->bulk_freeze_rate;
    if (latent > 0.0f && rho > 0.0f && g > 0.0f) {
        const float h = phys_sky_convection(params) * (tb - ta);
        const float r = params->sky_radiation * def->props.emissivity * THERMAL_SIGMA *
                        (tb * tb * tb * tb - ta * ta * ta * ta);
        double e = 0.0;
        for (uint32_t i = 0; i < body.entries; i++) {
            if (!t->member[i]) continue;
            uint32_t outside = 0;
            bool open_above = false;
            for (uint32_t f = 0; f < 6; f++) {
                bool out = phys_bulk_index_of(t->cell[i][0] + PHYS_NEIGHBOURS[f][0], t->cell[i][1] + PHYS_NEIGHBOURS[f][1],
                                              t->cell[i][2] + PHYS_NEIGHBOURS[f][2]) < 0;
                outside += out;
                if (f == 1) open_above = out;
            }
            float flux = (float)outside * h + (open_above ? r : 0.0f);
            e += std::fabs(flux) * g * dt;
        }
        double cells = e / ((double)latent * rho);
        n = cells >= THERMAL_BULK_MAX ? THERMAL_BULK_MAX : (cells < 1.0 ? 1u : (uint32_t)cells);
    }

    // Members from the top level down, each level spread over D buckets by a
    // position hash so that a partial change is scattered, not striped.
    const uint32_t levels = (uint32_t)(body.max_y - body.min_y + 1);
    uint32_t d = 16;
    while (d > 1 && (uint64_t)levels * d > 8192) d /= 2;
    const uint32_t buckets = levels * d;
    if (buckets > PHYS_BULK_LEVELS) return true;
    memset(t->bucket, 0, sizeof(uint32_t) * buckets);
    auto bucket_of = [&](uint32_t i) {
        uint64_t hx = (uint64_t)(uint32_t)t->cell[i][0], hy = (uint64_t)(uint32_t)t->cell[i][1],
                 hz = (uint64_t)(uint32_t)t->cell[i][2];
        uint64_t hsh = hx * 0x9E3779B97F4A7C15ull ^ (hy << 29) ^ hz * 0xC2B2AE3D27D4EB4Full;
        uint32_t sub = (uint32_t)(((hsh >> 33) ^ hsh) % d);
        return (uint32_t)(body.max_y - t->cell[i][1]) * d + sub;
    };
    for (uint32_t i = 0; i < body.entries; i++)
        if (t->member[i]) t->bucket[bucket_of(i)]++;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        uint32_t c = t->bucket[b];
        t->bucket[b] = sum;
        sum += c;
    }
    for (uint32_t i = 0; i < body.entries; i++)
        if (t->member[i]) t->order[t->bucket[bucket_of(i)]++] = i;

    for (uint32_t k = 0; k < sum && k < n; k++) {
        const uint32_t i = t->order[k];
        const int32_t cx = t->cell[i][0], cy = t->cell[i][1], cz = t->cell[i][2];
        const physics_params_t *cp = phys_bulk_params_at(params, cx, cz);
        if (!cp) cp = params;
        if (phys_cell_burn_def(store, cx, cy, cz) != 0) continue;
        float cta = 0.0f;
        physics_ambient_at(store, cp, cx, cy, cz, &cta, nullptr);
        const float cpb = phys_cell_boil_pressure(store, cp, cx, cy, cz, physics_cell_pressure(store, cp, cx, cy, cz));
        const float delta = phys_cell_delta(store, cx, cy, cz);
        float ct = cta + delta;
        uint16_t burning = 0;
        uint64_t word = 0;
        if (!_cell_transition_apply(store, cp, cx, cy, cz, cta, cpb, &ct, &burning, &word, 0, 0, on_change, user))
            continue;
        const float nd = ct - cta;
        if (on_change) on_change(user, cx, cy, cz, word, nd, PHYS_CHANGE_BLOCK | PHYS_CHANGE_PHASE);
        chunk_store_dynamics_wake(store, cx, cy, cz, nd, 0.0f, CHUNK_TIER_MOTION);
    }
    return true;
}

// phys_gas_mix with the cell's gas record read already (NULL: none).
static float _thermal_gas_mix(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float dt, float t_amb, float t_new, float capacity, float pressure, const cell_gas_t *record)
{
    if (!store || !params || !(params->gas_mixing > 0.0f) || !(capacity > 0.0f) || t_amb == t_new ||
        params->medium == 0)
        return t_new;
    if (!record || record->count == 0) return t_new;
    const cell_gas_t &gas = *record;
    float tau = params->gas_mixing;
    float boiling = 0.0f;
    if (phys_gas_condense_pick(store, params, x, y, z, &gas, pressure, t_new, nullptr, &boiling, nullptr, nullptr) &&
        t_new <= boiling + 1.0f)
        tau = params->gas_condense_mixing;
    if (!(tau > 0.0f)) return t_new;
    float s = 0.0f;
    for (int32_t f = -1; f < 6; f++) {
        int32_t nx = x, ny = y, nz = z;
        if (f >= 0) {
            nx += PHYS_NEIGHBOURS[f][0];
            ny += PHYS_NEIGHBOURS[f][1];
            nz += PHYS_NEIGHBOURS[f][2];
        }
        phys_gas_cell_t v;
        phys_gas_cell_read(store, params, nx, ny, nz, &v);
        if (!v.loaded || v.vacuum || v.total >= v.capacity) continue;
        float share = (float)(v.capacity - v.total) / (float)v.capacity;
        if (share > s) s = share;
    }
    if (!(s > 0.0f)) return t_new;
    float h = 0.0f;
    for (uint32_t i = 0; i < gas.count; i++) h += phys_gas_heat_capacity(gas.species[i].block, gas.species[i].amount);
    if (h > capacity) h = capacity;
    float f = phys_field_pool_cap(store, x, y, z);
    if (!(f > 0.0f)) f = h;
    if (!(h + f > 0.0f)) return t_new;
    float q = (h * f / (h + f)) * (t_new - t_amb) * (1.0f - std::exp(-dt / tau)) * s;
    if (!std::isfinite(q) || q == 0.0f) return t_new;
    if (phys_field_deposit_brick(store, params, x, y, z, q)) return t_new - q / capacity;
    return t_new;
}

float phys_gas_mix(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float dt,
                   float t_amb, float t_new, float capacity, float pressure)
{
    if (!store) return t_new;
    cell_gas_t gas;
    const bool has_gas = chunk_store_gas_get(store, x, y, z, &gas);
    return _thermal_gas_mix(store, params, x, y, z, dt, t_amb, t_new, capacity, pressure, has_gas ? &gas : nullptr);
}

// The matter the step works on: the block word's, else the lowest run that is
// not the medium, else the first gas species.
// runs are the cell's runs, gas its record (NULL: none).
static bool _thermal_main(const physics_params_t *params, uint64_t word, const phys_run_t *runs, uint32_t n,
                          const cell_gas_t *gas, uint16_t *matter, uint8_t *phase, float *mass)
{
    if (block_word_id(word) != 0) {
        *matter = block_word_id(word);
        *phase = block_word_phase(word);
        *mass = 0.0f;
        return true;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (runs[i].matter == 0 || phys_is_medium(params, runs[i].matter, runs[i].phase)) continue;
        *matter = runs[i].matter;
        *phase = runs[i].phase;
        *mass = phys_run_mass(runs[i].matter, runs[i].phase, runs[i].thickness);
        return true;
    }
    if (gas && gas->count > 0) {
        *matter = gas->species[0].block;
        *phase = PHYS_PHASE_GAS;
        *mass = 0.0f;
        return true;
    }
    return false;
}

// Boils liquid of the held matter into the gas layer with the energy above
// the boundary Tx; returns the energy left and sets the kind when matter moved.
// Out of the step's way: few steps boil.
__attribute__((noinline, cold)) static void _thermal_boil(chunk_store_t *store, const physics_params_t *params,
                                                          int32_t x, int32_t y, int32_t z, uint16_t matter,
                                                          uint8_t phase, float tx, float capacity, float *temperature,
                                                          float *bank, uint32_t *kind)
{
    if (!(capacity > 0.0f)) return;
    float e = std::fmax(*bank, 0.0f) + (*temperature - tx) * capacity;
    if (e <= 0.0f) {
        *temperature = tx + e / capacity;
        *bank = 0.0f;
        return;
    }
    const float step = phys_latent_heat(blocks_def_by_id(matter), true) * phys_gas_mass(matter, 16);
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    uint32_t liquid = 0;
    for (uint32_t i = 0; i < n; i++)
        if (runs[i].matter == matter && runs[i].phase == phase) liquid += runs[i].thickness;
    const uint32_t v = liquid / 16;
    cell_gas_t gas{};
    chunk_store_gas_get(store, x, y, z, &gas);
    const uint32_t held = phys_gas_total(&gas);
    uint32_t r = held > 4095 ? 0 : (4096 - held) / 16;
    int32_t at = phys_gas_find(&gas, matter);
    if (at >= 0) {
        uint32_t limit = (65535u - gas.species[at].amount) / 16;
        if (limit < r) r = limit;
    } else if (gas.count >= 4) {
        r = 0;
    }
    uint64_t by_energy = step > 0.0f ? (uint64_t)std::floor(e / step) : UINT64_MAX;
    uint32_t u = v < r ? v : r;
    const bool room_limited = u < by_energy;
    if (by_energy < u) u = (uint32_t)by_energy;
    if (u > 0) {
        const float held_cap = physics_cell_heat_capacity(store, params, x, y, z);
        cell_gas_t next = gas;
        phys_gas_put(&next, matter, u * 16);
        uint32_t take = u * 16;
        for (int32_t i = (int32_t)n - 1; i >= 0 && take > 0; i--) {
            if (runs[i].matter != matter || runs[i].phase != phase) continue;
            uint32_t t = runs[i].thickness < take ? runs[i].thickness : take;
            runs[i].thickness = (uint16_t)(runs[i].thickness - t);
            take -= t;
        }
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; i++)
            if (runs[i].thickness > 0) runs[kept++] = runs[i];
        if (chunk_store_gas_set(store, x, y, z, next.species, next.count)) {
            if (phys_cell_write_runs(store, params, x, y, z, runs, kept)) {
                *kind |= PHYS_CHANGE_GAS;
                e -= (float)u * step;
                // The vapour fills free space the medium held: the medium's
                // heat above ambient stays in the cell instead of vanishing
                // with it, and what is left warms the cell as it is now.
                const float lost = held_cap - physics_cell_heat_capacity(store, params, x, y, z);
                if (lost != 0.0f && capacity - lost > 0.0f) {
                    float ta = 0.0f;
                    physics_ambient_at(store, params, x, y, z, &ta, nullptr);
                    e += lost * (tx - ta);
                    capacity -= lost;
                }
            } else {
                chunk_store_gas_set(store, x, y, z, gas.species, gas.count);
                u = 0;
            }
        } else {
            u = 0;
        }
    }
    if (u == v || room_limited) {
        *temperature = tx + e / capacity;
        *bank = 0.0f;
    } else {
        *temperature = tx;
        *bank = e;
    }
}

// Whether a neighbour's temperature is far enough from w to matter, waking it
// when it sleeps; true when it is awake already (an active neighbour). own is
// the chunk of (ox, oy, oz), the stepped cell, which most neighbours share.
static bool _thermal_neighbour(chunk_store_t *store, chunk_t *own, int32_t ox, int32_t oy, int32_t oz, int32_t x,
                               int32_t y, int32_t z, float w, bool disturb)
{
    const int32_t cx = chunk_coord_of(x), cy = chunk_coord_of(y), cz = chunk_coord_of(z);
    chunk_t *chunk = cx == chunk_coord_of(ox) && cy == chunk_coord_of(oy) && cz == chunk_coord_of(oz)
                         ? own
                         : chunk_store_get(store, cx, cy, cz);
    if (!chunk) return false; // not loaded: matterless
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    const uint32_t cell = chunk_cell_index(lx, ly, lz);
    if (block_word_id(chunk_block_get(chunk, lx, ly, lz)) == 0) {
        chunk_strata_t strata;
        cell_gas_t gas;
        if (!chunk_strata_get(chunk, cell, &strata) && !(chunk_gas_get(chunk, cell, &gas) && gas.count > 0))
            return false; // matterless
    }
    if (chunk_frozen_count(chunk) != 0 && (physics_cell_frozen(store, x, y, z) & STATUS_FROZEN_HEAT)) return false;
    chunk_dynamics_t d{};
    bool has = chunk_dynamics_get(chunk, cell, &d);
    const float nd = has ? d.delta : 0.0f;
    if (!(std::fabs(nd - w) > 0.5f)) return false;
    const bool awake = has && (d.tiers & CHUNK_TIER_HEAT);
    if (!awake) {
        if (disturb) chunk_dynamics_wake(chunk, cell, nd, 0.0f, CHUNK_TIER_HEAT);
        return false;
    }
    return true;
}

// Whether the cell of a chunk holds no matter: as physics_cell_matterless.
static bool _thermal_matterless(const chunk_t *chunk, uint32_t cell, uint64_t word)
{
    if (block_word_id(word) != 0) return false;
    chunk_strata_t strata;
    if (chunk_strata_get(chunk, cell, &strata) && strata.count > 0) return false;
    cell_gas_t gas;
    return !(chunk_gas_get(chunk, cell, &gas) && gas.count > 0);
}

// _thermal_neighbour from what the conduction step saw of the neighbour,
// which its chunk's unchanged counter vouches for. A wake here is the step's
// own known write: the other views of that chunk move their stamp past it.
static bool _thermal_neighbour_seen(phys_heat_seen_t *seen, uint32_t f, float w, bool disturb)
{
    const phys_heat_seen_t &sn = seen[f];
    if (!sn.chunk || sn.matterless || sn.frozen) return false;
    if (!(std::fabs(sn.delta - w) > 0.5f)) return false;
    if (sn.awake) return true;
    if (disturb) {
        const uint32_t before = chunk_changes_get(sn.chunk);
        chunk_dynamics_wake(sn.chunk, sn.cell, sn.delta, 0.0f, CHUNK_TIER_HEAT);
        const uint32_t after = chunk_changes_get(sn.chunk);
        for (uint32_t g = 0; g < 6; g++)
            if (g != f && seen[g].known && seen[g].chunk == sn.chunk && seen[g].changes == before)
                seen[g].changes = after;
    }
    return false;
}

// Writes the cell's latent store unless it holds those very bits already
// (held: what the entry held before a wake, which leaves it alone).
static void _thermal_latent_set(chunk_t *chunk, uint32_t cell, float held, float bank)
{
    uint32_t a, b;
    memcpy(&a, &held, sizeof a);
    memcpy(&b, &bank, sizeof b);
    if (a != b) chunk_dynamics_set_latent(chunk, cell, bank);
}

// chunk_block_get for the cell's own index, which is always inside the
// chunk: the inline read, where the call would go out of line.
static inline __attribute__((always_inline)) uint64_t _thermal_word(const chunk_t *chunk, uint32_t cell)
{
    return chunk ? ck_block_word(chunk, cell) : 0;
}

// The step resolves its own chunk and cell once and reads and writes them
// there; the chunk is looked up again after anything that may run a change
// callback or edit the world, since the store is the authority on it.
void phys_thermal_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                       phys_change_fn on_change, void *user)
{
    if (!store || !params) return;
    const int32_t cx = chunk_coord_of(x), cy = chunk_coord_of(y), cz = chunk_coord_of(z);
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    const uint32_t cell = chunk_cell_index(lx, ly, lz);
    chunk_t *own = chunk_store_get(store, cx, cy, cz);
    // The plain ambient reading serves the pressures below; ta adds the
    // cell's field offset to it, as physics_ambient_at does.
    float t_amb = 0.0f, p_amb = 0.0f;
    physics_ambient(params, x, y, z, &t_amb, &p_amb);
    const float ta = t_amb + phys_field_offset_in(own, lx, ly, lz);
    const uint32_t frozen = chunk_frozen_count(own) != 0 ? physics_cell_frozen(store, x, y, z) : 0;
    chunk_dynamics_t entry{};
    // Where the entry sat when read: the closing wake tries it first.
    uint32_t place = CHUNK_DYN_NOWHERE;
    bool has = chunk_dynamics_find(own, cell, &entry, &place);
    if (frozen & STATUS_FROZEN_HEAT) {
        if (!(has && entry.delta != 0.0f)) chunk_dynamics_tier_clear(own, cell, CHUNK_TIER_HEAT);
        return;
    }
    // The cell's word, runs and gas record, read once for everything up to
    // conduction, which writes only neighbours' awake entries.
    // One palette read gives both the word and whether the cell has strata.
    const chunk_cell_desc_t *const desc0 = own ? ck_cell_desc_at(own, cell) : nullptr;
    const uint64_t word0 = desc0 ? desc0->word : 0;
    phys_run_t runs0[PHYS_RUNS_MAX];
    const uint32_t n0 = phys_chunk_cell_runs(own, cell, word0, runs0, nullptr);
    const bool strata0 = desc0 && desc0->strata_count != 0;
    cell_gas_t gas0;
    const cell_gas_t *gas = chunk_gas_get(own, cell, &gas0) ? &gas0 : nullptr;
    uint16_t main = 0;
    uint8_t main_phase = 0;
    float main_mass = 0.0f;
    const block_def_t *def = nullptr;
    if (_thermal_main(params, word0, runs0, n0, gas, &main, &main_phase, &main_mass)) def = phys_heat_def(main);
    if (!main || (def && def->kind == BLOCK_KIND_VOID)) {
        chunk_dynamics_tier_clear(own, cell, CHUNK_TIER_HEAT);
        return;
    }
    const float d0 = has ? entry.delta : 0.0f;
    float bank = has ? entry.latent : 0.0f;
    const float t0 = ta + d0;
    phys_cell_heat_t heat;
    phys_chunk_cell_heat_gas(own, cell, params, gas, &heat);
    const float delta0 = has && std::isfinite(entry.delta) ? entry.delta : 0.0f; // as phys_cell_delta
    // The free volume of the cell's gas view serves condensing while the cell is unchanged.
    int32_t free0 = -1;
    const float pressure = phys_cell_pressure_free_of(params, t_amb, p_amb, word0, runs0, n0, gas, delta0, &free0);
    const bool phase_frozen = (frozen & STATUS_FROZEN_PHASE) != 0;
    // The condensation mark matters only at a face the conduction step finds
    // condensed matter on: it is asked for there. A cell without gas has no
    // layer to condense.
    heat.condensing = 0;
    const phys_heat_condensing_t condensing{gas, pressure, t0, bank};
    const float pb = phys_boil_pressure_of(params, t_amb, p_amb, delta0, gas, pressure);
    phys_heat_seen_t seen[6];
    // Only reads came since own was looked up: it is the cell's chunk still.
    const float d1 = phys_thermal_seen_step(store, params, dt, def, &heat, !strata0 && !gas ? &word0 : nullptr, x, y,
                                            z, d0, ta, seen,
                                            phase_frozen || !gas || gas->count == 0 ? nullptr : &condensing, own);
    // Conduction wrote only neighbours' entries: while nothing else changes
    // the chunk, the cell's own entry is the one read above.
    chunk_t *const entry_chunk = own;
    const uint32_t entry_changes = chunk_changes_get(own);
    float t = _thermal_gas_mix(store, params, x, y, z, dt, ta, ta + d1, heat.capacity, pressure, gas);

    uint32_t kind = 0;
    bool fire_event = false, boiling = false;
    uint16_t burning = phys_chunk_burn_def(own, cell);
    // Whether the cell's runs and gas record are still those read at the
    // start: only boiling and condensing below write them.
    bool fresh = true;
    uint16_t held = main;
    uint8_t held_phase = main_phase;
    if (!phase_frozen) {
        float held_mass = block_word_id(word0) != 0 ? heat.mass : main_mass;
        // Conduction and gas mixing wrote no runs: those read at the start hold.
        phys_latent_run_of(params, runs0, n0, pb, t0, t, bank > 0.0f, &held, &held_phase, &held_mass);
        // Most often the held matter is the main one, whose definition is at hand.
        const block_def_t *hdef = held == main ? def : phys_heat_def(held);
        float tx = 0.0f;
        bool is_boiling = false;
        const bool asked = held_phase != PHYS_PHASE_GAS && !(hdef && (hdef->frozen.mask & BLOCK_FROZEN_PHASE));
        const bool found = asked && phys_latent_boundary(hdef, held_phase, pb, t0, t, &tx, &is_boiling);
        boiling = found && is_boiling;
        bool condense = false, banked = false;
        if (burning != 0 && (held == burning || _thermal_can_burn(held))) {
            // A burning fuel never boils.
            if (bank >= 0.0f && !boiling) banked = true;
            else {
                if (bank >= 0.0f) bank = 0.0f;
                condense = true;
            }
        } else if (bank < 0.0f) {
            condense = true;
        } else if (!boiling || (t <= tx && bank <= 0.0f)) {
            banked = true;
        } else {
            fresh = false;
            _thermal_boil(store, params, x, y, z, held, held_phase, tx, heat.capacity, &t, &bank, &kind);
            condense = !(bank > 0.0f);
        }
        if (banked) {
            // Nothing since the boundary was found changed t0, t or the bank.
            const phys_latent_seen_t latent_seen{found, tx, is_boiling};
            t = phys_apply_latent_seen(hdef, held_phase, pb, held_mass, heat.capacity, t0, t, &bank,
                                       asked ? &latent_seen : nullptr);
            condense = !(bank > 0.0f);
        }
        if (condense && bank <= 0.0f) {
            bool condensed = false;
            const cell_gas_t *record = gas;
            cell_gas_t now_gas;
            if (!fresh) record = chunk_store_gas_get(store, x, y, z, &now_gas) ? &now_gas : nullptr;
            bool wrote = false;
            t = phys_gas_condense_free_of(store, params, x, y, z, record, pressure, heat.capacity, t, &bank,
                                          &condensed, &wrote, fresh ? free0 : -1);
            if (wrote) fresh = false;
            if (condensed) kind |= PHYS_CHANGE_GAS;
        }

        phys_fire_cell_t fc{};
        fc.temperature = t;
        fc.start_temperature = t0;
        fc.capacity = heat.capacity;
        fc.pressure = pressure;
        fc.burning = burning;
        if (burning) {
            fresh = false;
            phys_fire_burn_step(store, params, x, y, z, dt, &fc, on_change, user);
        } else if (fresh) {
            const uint16_t fuel = phys_fire_self_fuel_of(params, runs0, n0, gas, phys_fire_self_temperature(&fc));
            // Without a fuel the ignition has nothing to do: most cells skip the call.
            if (fuel) {
                fresh = false;
                phys_fire_self_ignite(store, params, x, y, z, &fc, fuel, on_change, user);
            }
        } else {
            phys_fire_self_ignition(store, params, x, y, z, &fc, on_change, user);
        }
        t = fc.temperature;
        burning = fc.burning;
        kind |= fc.kind;
        fire_event = fc.fire_event;

        bool own_step = true;
        uint64_t w = 0;
        const uint64_t now = fresh ? word0 : chunk_store_block_get(store, x, y, z);
        if (burning == 0 && !(bank > 0.0f) && block_word_shape(now) == 0 && std::fabs(t - ta) < 0.25f) {
            uint16_t sm = 0;
            uint8_t sp = 0;
            // The runs read at the start hold while the step is fresh.
            if (fresh ? phys_bulk_stale_run_of(params, runs0, n0, t, pb, &sm, &sp)
                      : phys_bulk_stale_run(store, params, x, y, z, t, pb, &sm, &sp)) {
                fresh = false;
                if (phys_bulk_phase(store, params, dt, x, y, z, sm, sp, on_change, user)) own_step = false;
            }
        }
        const _thermal_known_t known{word0, strata0, runs0, n0, block_word_id(word0) == main ? def : nullptr};
        // A cell that is the medium's plain word alone (whatever gas it
        // holds) has nothing to change phase and, unless modeled, no shape
        // to shed: the transitions would find nothing to do.
        const bool medium_alone = fresh && !strata0 && block_word_shape(word0) == 0 &&
                                  phys_is_medium(params, block_word_id(word0), block_word_phase(word0)) &&
                                  block_word_id(word0) == main && !_thermal_modeled(def);
        if (own_step && !medium_alone &&
            _transition_apply(store, params, x, y, z, ta, pb, &t, &burning, &w, bank > 0.0f ? held : 0, held_phase,
                              on_change, user, fresh ? &known : nullptr))
            kind |= PHYS_CHANGE_PHASE;
        own = chunk_store_get(store, cx, cy, cz);
    }
    uint64_t word = _thermal_word(own, cell);
    if (word != word0) kind |= PHYS_CHANGE_BLOCK;

    if (own != entry_chunk || chunk_changes_get(own) != entry_changes)
        has = chunk_dynamics_find(own, cell, &entry, &place);
    // The entry as read here serves the closing writes too while nothing
    // changes the chunk in between (the glow band write does not count: it
    // touches nothing read below).
    const chunk_t *const entry_chunk2 = own;
    const uint32_t entry_changes2 = chunk_changes_get(own);
    const int32_t sent = has ? entry.glow_sent : phys_glow_band(t0, params->blackbody_min_temperature);
    const int32_t band = phys_glow_band_broadcast(t, params->blackbody_min_temperature, sent);
    if (band != sent) kind |= PHYS_CHANGE_TEMPERATURE;
    if (kind && on_change) {
        on_change(user, x, y, z, word, t - ta, kind);
        if (band != sent) chunk_store_dynamics_glow_sent_set(store, x, y, z, (uint8_t)band);
    }

    const bool events = (kind & (PHYS_CHANGE_PHASE | PHYS_CHANGE_GAS)) || fire_event;
    const float kept = has ? entry.kept : 0.0f;
    bool wake;
    // Only gas can float or sink: a cell without any is not asked.
    auto buoyant = [&]() {
        cell_gas_t now_gas;
        return chunk_store_gas_get(store, x, y, z, &now_gas) && now_gas.count > 0 &&
               phys_gas_buoyancy_free(store, params, x, y, z, ta, t);
    };
    if (has && (entry.tiers & (CHUNK_TIER_MOTION | CHUNK_TIER_GAS))) wake = events;
    else if (std::fabs(t - t0) > 0.01f * t0)
        wake = events || phys_wall_overpressured(store, params, x, y, z) || buoyant();
    else
        wake = events || buoyant();
    if (wake) chunk_store_dynamics_wake(store, x, y, z, t - ta, kept, CHUNK_TIER_MOTION);

    bool vapour = false;
    if (!phase_frozen && burning == 0 && !(bank != 0.0f && !(bank > 0.0f && boiling))) {
        float ev_t = t;
        if (phys_vapour_step(store, params, dt, x, y, z, &heat, ta, &ev_t, &bank, on_change, user)) {
            vapour = true;
            t = ev_t;
        }
    }
    own = chunk_store_get(store, cx, cy, cz);
    if (_thermal_matterless(own, cell, _thermal_word(own, cell))) {
        chunk_dynamics_clear(own, cell);
        return;
    }

    const float w = t - ta;
    const bool disturb = burning != 0 || std::fabs(w) > 0.5f || std::fabs(w - d0) > 0.05f;
    bool active = false;
    for (uint32_t f = 0; f < 6; f++) {
        const phys_heat_seen_t &sn = seen[f];
        if (sn.known) {
            // The conduction step found whether the neighbour shares the
            // cell's chunk; only one that does not is looked up again.
            const chunk_t *nc = sn.home ? own
                                        : chunk_store_get(store, chunk_coord_of(x + PHYS_NEIGHBOURS[f][0]),
                                                          chunk_coord_of(y + PHYS_NEIGHBOURS[f][1]),
                                                          chunk_coord_of(z + PHYS_NEIGHBOURS[f][2]));
            if (nc == sn.chunk && chunk_changes_get(nc) == sn.changes) {
                active |= _thermal_neighbour_seen(seen, f, w, disturb);
                continue;
            }
        }
        active |= _thermal_neighbour(store, own, x, y, z, x + PHYS_NEIGHBOURS[f][0], y + PHYS_NEIGHBOURS[f][1],
                                     z + PHYS_NEIGHBOURS[f][2], w, disturb);
    }
    const bool quiet = std::fabs(w) < 0.25f && std::fabs(w - d0) < 0.05f && bank == 0.0f;
    if (own != entry_chunk2 || chunk_changes_get(own) != entry_changes2) has = chunk_dynamics_find(own, cell, &entry, &place);
    if (!has) {
        if (burning == 0 && !vapour && !active && quiet) return;
        chunk_dynamics_wake(own, cell, w, 0.0f, CHUNK_TIER_HEAT);
        _thermal_latent_set(own, cell, 0.0f, bank); // a new entry holds no latent heat
        return;
    }
    if (burning != 0 || vapour || active || entry.heat_in != 0 || !quiet) {
        chunk_dynamics_wake_at(own, cell, place, w, entry.kept, CHUNK_TIER_HEAT);
        _thermal_latent_set(own, cell, entry.latent, bank);
        if (entry.heat_in != 0) chunk_dynamics_heat_in_set(own, cell, (uint8_t)(entry.heat_in - 1));
        return;
    }
    const bool deposited = w != 0.0f && phys_field_deposit(store, params, x, y, z, w * heat.capacity);
    own = chunk_store_get(store, cx, cy, cz);
    if (deposited && (entry.tiers & ~CHUNK_TIER_HEAT & CHUNK_TIER_ALL)) chunk_dynamics_set(own, cell, 0.0f, entry.kept);
    chunk_dynamics_tier_clear(own, cell, CHUNK_TIER_HEAT);
}
