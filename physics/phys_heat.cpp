// Heat exchange. See phys_heat.h.
#include "physics/phys_heat.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "content/blocks.h"
#include "content/statuses.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

#define _HEAT_DEFAULT_C 1000.0f
#define _HEAT_DEFAULT_K 1.0f
#define _HEAT_DEFAULT_DENSITY 1000.0f
#define _HEAT_MIN_CHANGE 1e-4f
#define _HEAT_FIXED_CAPACITY 1e30f
#define _HEAT_SNAP_K 5.0f
#define _HEAT_NO_MELT -1e29f
#define _HEAT_NO_BOIL 1e29f

static inline const block_def_t *_heat_def(uint16_t id)
{
    return id ? blocks_def_by_id(id) : nullptr;
}

static inline bool _heat_props(const block_def_t *def)
{
    return def && def->has_properties;
}

static float _mat_k(const block_def_t *def)
{
    return _heat_props(def) && def->props.thermal_conductivity > 0.0f ? def->props.thermal_conductivity
                                                                      : _HEAT_DEFAULT_K;
}

static float _mat_c(const block_def_t *def)
{
    return _heat_props(def) && def->props.heat_capacity > 0.0f ? def->props.heat_capacity : _HEAT_DEFAULT_C;
}

static float _mat_e(const block_def_t *def)
{
    if (!_heat_props(def) || !(def->props.emissivity > 0.0f))
        return 0.0f;
    return def->props.emissivity < 1.0f ? def->props.emissivity : 1.0f;
}

static float _mat_density(uint16_t matter, uint8_t phase)
{
    float d = phys_run_mass_density(matter, phase);
    return d > 0.0f ? d : _HEAT_DEFAULT_DENSITY;
}

// What a summary reads of one matter. A thermal pass reads the same few
// matters for every run of every neighbour of every cell, and definitions do
// not change while a pass runs, so the pass's thread keeps them by id until
// the pass ends; elsewhere they are read fresh each time.
struct _heat_mat_t {
    uint32_t pass; // the pass that filled the slot; 0 never matches
    uint16_t id;
    uint8_t props;    // has_properties
    uint8_t own_conv; // the matter's own convective coefficient applies
    uint8_t full;     // the by-phase values below are filled in
    const block_def_t *def;
    float k, c, e, conv;
    float density[4];     // _mat_density by phase
    float run_density[4]; // phys_run_mass_density by phase
    float heat_capacity;  // the property, read only with props
    float liquid_density; // phys_run_density as liquid
};

// GCC pairs the summary's gas sums into one vector and divides it with stale
// stack lanes beside them, which stalls far longer than two plain divisions.
#if defined(__GNUC__) && !defined(__clang__)
#define _HEAT_NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define _HEAT_NO_SLP
#endif

#define _HEAT_MAT_SLOTS 256
static thread_local uint32_t t_heat_pass __attribute__((tls_model("initial-exec"))) = 0;
static thread_local _heat_mat_t t_heat_mats[_HEAT_MAT_SLOTS] __attribute__((tls_model("initial-exec")));
static std::atomic<uint32_t> g_heat_pass_serial{0};

__attribute__((noinline)) static void _heat_mat_fill(uint16_t id, _heat_mat_t *m, bool full)
{
    const block_def_t *def = _heat_def(id);
    m->id = id;
    m->def = def;
    m->props = _heat_props(def);
    m->k = _mat_k(def);
    m->c = _mat_c(def);
    m->e = _mat_e(def);
    m->own_conv = _heat_props(def) && def->props.convective_coefficient > 0.0f;
    m->conv = m->own_conv ? def->props.convective_coefficient : 0.0f;
    m->full = full;
    if (!full)
        return;
    for (uint8_t p = 0; p < 4; p++) {
        m->density[p] = _mat_density(id, p);
        m->run_density[p] = phys_run_mass_density(id, p);
    }
    m->heat_capacity = m->props ? def->props.heat_capacity : 0.0f;
    m->liquid_density = phys_run_density(id, PHYS_PHASE_LIQUID);
}

// The matter's values: the pass's slot, or scratch with only what the
// definition holds (the by-phase values are then asked of their functions).
static inline const _heat_mat_t *_heat_mat(uint16_t id, _heat_mat_t *scratch)
{
    const uint32_t pass = t_heat_pass;
    if (!pass) {
        _heat_mat_fill(id, scratch, false);
        return scratch;
    }
    // Ids are spread by name hashes, so neighbouring slots take the collisions.
    for (uint32_t probe = 0; probe < 8; probe++) {
        _heat_mat_t *m = &t_heat_mats[(id + probe) % _HEAT_MAT_SLOTS];
        if (m->pass == pass && m->id == id)
            return m;
        if (m->pass != pass) {
            _heat_mat_fill(id, m, true);
            m->pass = pass;
            return m;
        }
    }
    _heat_mat_fill(id, scratch, false);
    return scratch;
}

void phys_heat_pass_begin(void)
{
    uint32_t serial = g_heat_pass_serial.fetch_add(1) + 1;
    t_heat_pass = serial ? serial : g_heat_pass_serial.fetch_add(1) + 1;
}

void phys_heat_pass_end(void)
{
    t_heat_pass = 0;
}

uint32_t phys_heat_pass_serial(void)
{
    return t_heat_pass;
}

// The definition of a block id, from the pass's slots while a pass runs.
static inline const block_def_t *_heat_def_fast(uint16_t id)
{
    if (!id)
        return nullptr;
    if (!t_heat_pass)
        return blocks_def_by_id(id);
    _heat_mat_t scratch;
    return _heat_mat(id, &scratch)->def;
}

static inline float _hm_h(const _heat_mat_t *m, const physics_params_t *params)
{
    if (m->own_conv)
        return m->conv;
    return params ? params->liquid_convective_coefficient : 0.0f;
}

static inline float _hm_density(const _heat_mat_t *m, uint8_t phase)
{
    return m->full && phase < 4 ? m->density[phase] : _mat_density(m->id, phase);
}

// phys_run_mass from the matter's values.
static inline float _hm_mass(const _heat_mat_t *m, uint8_t phase, float thickness)
{
    if (!m->full || phase >= 4)
        return phys_run_mass(m->id, phase, thickness);
    if (m->id == 0 || !(thickness > 0.0f))
        return 0.0f;
    return thickness / 256.0f * m->run_density[phase];
}

// phys_gas_heat_capacity from the matter's values.
static inline float _hm_gas_capacity(const _heat_mat_t *m, uint32_t units)
{
    if (!m->full)
        return phys_gas_heat_capacity(m->id, units);
    const float amount = (float)units;
    if (m->id == 0 || !(amount > 0.0f) || !m->props)
        return 0.0f;
    float c = amount / 256.0f * m->heat_capacity * m->liquid_density;
    return std::isfinite(c) ? c : 0.0f;
}

static inline bool _frozen_temperature(const block_def_t *def)
{
    return def && (def->frozen.mask & BLOCK_FROZEN_TEMPERATURE);
}

bool phys_cell_thermal_active(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float *out_delta)
{
    chunk_dynamics_t d;
    bool has = store && chunk_store_dynamics_get(store, x, y, z, &d);
    if (out_delta)
        *out_delta = has && std::isfinite(d.delta) ? d.delta : 0.0f;
    return has && (d.tiers & CHUNK_TIER_HEAT);
}

float phys_sky_convection(const physics_params_t *params)
{
    if (!params)
        return 0.0f;
    return params->sky_convective_coefficient >= 0.0f ? params->sky_convective_coefficient
                                                      : params->convective_coefficient;
}

float phys_thermal_length(const physics_params_t *params)
{
    return params && params->thermal_length > 0.0f ? params->thermal_length : 0.1f;
}

float physics_cell_matter_heat_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                        int32_t z)
{
    if (!store || !params)
        return 0.0f;
    float c = 0.0f;
    cell_gas_t gas;
    if (chunk_store_gas_get(store, x, y, z, &gas))
        for (uint32_t i = 0; i < gas.count && i < CHUNK_GAS_SPECIES_MAX; i++)
            c += phys_gas_heat_capacity(gas.species[i].block, gas.species[i].amount);
    uint64_t word = chunk_store_block_get(store, x, y, z);
    if (block_word_id(word) == 0)
        return c;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs_at(store, word, x, y, z, runs, nullptr);
    for (uint32_t i = 0; i < n; i++)
        if (!phys_is_medium(params, runs[i].matter, runs[i].phase))
            c += physics_run_heat_capacity(runs[i].matter, runs[i].phase, runs[i].thickness);
    return c;
}

static void _heat_summary(const chunk_cell_desc_t *desc, const physics_params_t *params, uint64_t word,
                          const cell_gas_t *gas, phys_cell_heat_t *out);

float physics_cell_heat_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || !params)
        return 0.0f;
    // One read of the cell serves the matterless test and the summary.
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    const uint32_t cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    const chunk_cell_desc_t *desc = chunk ? ck_cell_desc_at(chunk, cell) : nullptr;
    const uint64_t word = desc ? desc->word : 0;
    cell_gas_t gas;
    const bool has_gas = chunk_gas_get(chunk, cell, &gas);
    if (block_word_id(word) == 0 && !(desc && desc->strata_count > 0) && !(has_gas && gas.count > 0))
        return 0.0f;
    phys_cell_heat_t h;
    _heat_summary(desc, params, word, has_gas ? &gas : nullptr, &h);
    return h.capacity;
}

// A cell read as one piece of its word's matter (shaped or modeled).
static void _heat_whole(const physics_params_t *params, uint64_t word, phys_cell_heat_t *out)
{
    uint16_t id = block_word_id(word);
    uint8_t phase = block_word_phase(word);
    _heat_mat_t scratch;
    const _heat_mat_t *m = _heat_mat(id, &scratch);
    float k = m->k, c = m->c;
    out->capacity = c * _hm_density(m, phase);
    out->mass = _hm_mass(m, phase, 256.0f);
    float e = m->e;
    bool gas = phase == PHYS_PHASE_GAS;
    float h = phase == PHYS_PHASE_LIQUID ? _hm_h(m, params) : 0.0f;
    phys_heat_face_t face{k, e, (uint8_t)gas, h, id};
    out->summary = out->bottom = out->top = face;
    out->has_condensed = !gas;
    out->top_emissivity = gas ? 0.0f : e;
    if (!gas) {
        out->top_matter = id;
        out->top_phase = phase;
    }
    out->stack_count = 0;
}

// The summary of a cell whose palette entry (NULL: not loaded), block word
// and gas record (NULL: none) were read already. The runs come straight from
// the entry, in the order phys_chunk_cell_runs gives them.
_HEAT_NO_SLP __attribute__((noinline)) static void _heat_summary_build(const chunk_cell_desc_t *desc,
                                                                        const physics_params_t *params,
                                                                        uint64_t word, const cell_gas_t *gas,
                                                                        phys_cell_heat_t *out)
{
    // Bands past stack_count are never read: clearing the two band arrays,
    // most of the struct, cost more than building the summary.
    memset(out, 0, offsetof(phys_cell_heat_t, stack_top));
    memset(&out->bottom, 0, sizeof *out - offsetof(phys_cell_heat_t, bottom));
    const uint16_t id = block_word_id(word);
    if (block_word_shape(word) != 0) {
        _heat_whole(params, word, out);
        return;
    }
    _heat_mat_t scratch;
    if (id != 0) {
        const block_def_t *word_def = _heat_mat(id, &scratch)->def;
        if (word_def && word_def->kind == BLOCK_KIND_MODELED) {
            _heat_whole(params, word, out);
            return;
        }
    }

    const uint16_t medium = params ? params->medium : 0;
    float k_m = 0.0f, c_m = 0.0f, e_m = 0.0f;
    if (medium) {
        const _heat_mat_t *mm = _heat_mat(medium, &scratch);
        k_m = mm->k;
        c_m = mm->c * _hm_density(mm, PHYS_PHASE_GAS);
        e_m = mm->e;
    }
    out->medium_present = medium != 0;
    bool medium_fills = medium != 0;

    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = 0;
    {
        uint32_t edge = 0;
        if (id != 0) {
            runs[n++] = phys_run_t{id, block_word_top(word), block_word_phase(word)};
            edge = block_word_top(word);
        }
        if (desc) {
            const uint32_t count = desc->strata_count;
            for (uint32_t i = 0; i < count && n < PHYS_RUNS_MAX; i++) {
                const chunk_stratum_t &s = desc->strata[i];
                if (s.top > edge)
                    runs[n++] = phys_run_t{s.block, (uint16_t)(s.top - edge), s.phase};
                edge = s.top;
            }
        }
    }
    float gas_h = 0.0f, gas_k = 0.0f, gas_e = 0.0f;
    uint32_t cond_h = 0;
    float sum_k = 0.0f, sum_a = 0.0f, sum_e = 0.0f;
    bool first = true;
    for (uint32_t i = 0; i < n; i++) {
        const phys_run_t &r = runs[i];
        if (r.thickness == 0 || (medium != 0 && r.matter == medium && r.phase == PHYS_PHASE_GAS))
            continue;
        out->medium_present = 0;
        const _heat_mat_t *m = _heat_mat(r.matter, &scratch);
        float amount = (float)r.thickness;
        float k = m->k, e = m->e;
        out->capacity += m->c * _hm_density(m, r.phase) * amount / 256.0f;
        if (r.phase == PHYS_PHASE_GAS) {
            gas_h += amount;
            gas_k += amount * k;
            gas_e += amount * e;
            continue;
        }
        if (r.matter == id)
            out->mass += _hm_mass(m, r.phase, amount);
        out->top_phase = r.phase;
        out->top_emissivity = e;
        out->top_matter = r.matter;
        out->has_condensed = 1;
        float h = r.phase == PHYS_PHASE_LIQUID ? _hm_h(m, params) : 0.0f;
        phys_heat_face_t face{k, e, 0, h, r.matter};
        if (first)
            out->bottom = face;
        first = false;
        out->top = face;
        cond_h += r.thickness;
        sum_k += k * amount / 256.0f;
        sum_a += amount / 256.0f;
        sum_e += e * amount / 256.0f;
        if (out->stack_count < 16) {
            out->stack[out->stack_count] = face;
            out->stack_top[out->stack_count] = (uint16_t)(cond_h < 256 ? cond_h : 256);
            out->stack_count++;
        }
    }

    uint32_t free_h = 256 - (cond_h < 256 ? cond_h : 256);
    if (gas) {
        if (gas->count == 0) {
            out->medium_present = 0;
            medium_fills = false;
        }
        for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++) {
            const _heat_mat_t *m = _heat_mat(gas->species[i].block, &scratch);
            float units = (float)gas->species[i].amount;
            out->capacity += _hm_gas_capacity(m, gas->species[i].amount);
            gas_h += 16.0f * units;
            gas_k += 16.0f * units * m->k;
            gas_e += 16.0f * units * m->e;
        }
    }
    if (medium_fills && gas_h < (float)free_h) {
        float fill = (float)free_h - gas_h;
        out->capacity += c_m * params->medium_heat_capacity * fill / 256.0f;
        gas_h += fill;
        gas_k += fill * k_m;
        gas_e += fill * e_m;
    }
    float k_g = 0.0f, e_g = 0.0f;
    bool gas_present = gas_h > 0.0f;
    if (gas_present) {
        k_g = gas_k / gas_h;
        e_g = gas_e / gas_h;
        if (cond_h < 256) {
            phys_heat_face_t face{k_g, e_g, 1, 0.0f, 0};
            out->top = face;
            if (!out->has_condensed)
                out->bottom = face;
            sum_k += (float)free_h * k_g / 256.0f;
        }
    }
    out->summary.conductivity = sum_k != 0.0f ? sum_k : k_m;
    out->summary.emissivity = out->has_condensed ? (sum_a > 0.0f ? sum_e / sum_a : 0.0f) : e_g;
    out->summary.is_gas = !out->has_condensed;
    if (cond_h >= 256) {
        if (out->stack_count > 0)
            out->stack_top[out->stack_count - 1] = 256;
    } else {
        out->stack[out->stack_count] = phys_heat_face_t{k_g, e_g, (uint8_t)gas_present, 0.0f, 0};
        out->stack_top[out->stack_count] = 256;
        out->stack_count++;
    }
    if ((block_word_orientation(word) & 3) != 0) {
        out->stack_count = 0;
        out->bottom = out->top = out->summary;
    }
}

// Summaries of cells that are their block word alone (no strata, no gas)
// depend on the word, three parameters and the definitions only: a pass
// keeps the last few by word, as most cells of a scene share a handful.
// What every kept summary is made of besides its word and gas (the pass and
// the parameters, compared as bits) is named by one stamp of this thread: a
// new stamp for every new pass or set of those parameters.
struct _heat_kept_params_t {
    uint32_t stamp; // 0: none yet
    uint32_t pass;
    uint16_t medium;
    uint32_t medium_heat_capacity, liquid_convective_coefficient;
};
static thread_local _heat_kept_params_t t_heat_kept_params __attribute__((tls_model("initial-exec")));
static thread_local uint32_t t_heat_kept_serial __attribute__((tls_model("initial-exec"))) = 0;

struct _heat_plain_t {
    uint32_t stamp; // 0: empty
    uint64_t word;
    phys_cell_heat_t heat;
};
#define _HEAT_PLAIN_SHIFT 59
#define _HEAT_PLAIN_SLOTS (1u << (64 - _HEAT_PLAIN_SHIFT))
static thread_local _heat_plain_t t_heat_plain[_HEAT_PLAIN_SLOTS] __attribute__((tls_model("initial-exec")));

// Summaries of cells without strata that hold gas depend on the word and the
// record's species besides: a pass keeps the last few of those too, as a
// room of gas holds a handful of mixes. The species are kept as two words,
// zero past the record's count.
struct _heat_gassy_t {
    uint32_t stamp; // 0: empty
    uint8_t count;
    uint64_t word;
    uint64_t species[2];
    phys_cell_heat_t heat;
};
#define _HEAT_GASSY_SHIFT 58
#define _HEAT_GASSY_SLOTS (1u << (64 - _HEAT_GASSY_SHIFT))
static thread_local _heat_gassy_t t_heat_gassy[_HEAT_GASSY_SLOTS] __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) static uint32_t _heat_kept_stamp_new(uint32_t pass, const physics_params_t *params,
                                                               uint32_t mhc, uint32_t lcc)
{
    uint32_t stamp = ++t_heat_kept_serial;
    if (stamp == 0) {
        // Wrapped: no slot may keep a stamp that could be handed out again.
        for (uint32_t i = 0; i < _HEAT_PLAIN_SLOTS; i++)
            t_heat_plain[i].stamp = 0;
        for (uint32_t i = 0; i < _HEAT_GASSY_SLOTS; i++)
            t_heat_gassy[i].stamp = 0;
        stamp = ++t_heat_kept_serial;
    }
    t_heat_kept_params = _heat_kept_params_t{stamp, pass, params->medium, mhc, lcc};
    return stamp;
}

// The stamp of the pass and params (pass not 0, params not NULL).
static inline uint32_t _heat_kept_stamp(uint32_t pass, const physics_params_t *params)
{
    uint32_t mhc, lcc;
    memcpy(&mhc, &params->medium_heat_capacity, sizeof mhc);
    memcpy(&lcc, &params->liquid_convective_coefficient, sizeof lcc);
    const _heat_kept_params_t &k = t_heat_kept_params;
    if (k.stamp != 0 && k.pass == pass && k.medium == params->medium && k.medium_heat_capacity == mhc &&
        k.liquid_convective_coefficient == lcc)
        return k.stamp;
    return _heat_kept_stamp_new(pass, params, mhc, lcc);
}

// The kept summary for stamp (not 0) of a cell without strata (its block
// word alone, or with a gas record of at most CHUNK_GAS_SPECIES_MAX species),
// built there when not kept yet.
static inline const phys_cell_heat_t *_heat_summary_kept(uint32_t stamp, const chunk_cell_desc_t *desc,
                                                         const physics_params_t *params, uint64_t word,
                                                         const cell_gas_t *gas)
{
    if (gas) {
        const uint32_t count = gas->count;
        uint64_t sp[2];
        chunk_gas_species_words(gas, sp);
        const uint64_t h = (word ^ count ^ sp[0] * 0xC2B2AE3D27D4EB4Full ^ (sp[1] + 0x165667B19E3779F9ull) *
                                                                            0x9E3779B97F4A7C15ull) *
                           0x9E3779B97F4A7C15ull;
        _heat_gassy_t &slot = t_heat_gassy[h >> _HEAT_GASSY_SHIFT];
        if (!(slot.stamp == stamp && slot.word == word && slot.count == count && slot.species[0] == sp[0] &&
              slot.species[1] == sp[1])) {
            _heat_summary_build(desc, params, word, gas, &slot.heat);
            slot.stamp = stamp;
            slot.word = word;
            slot.count = (uint8_t)count;
            slot.species[0] = sp[0];
            slot.species[1] = sp[1];
        }
        return &slot.heat;
    }
    _heat_plain_t &slot = t_heat_plain[(word * 0x9E3779B97F4A7C15ull) >> _HEAT_PLAIN_SHIFT];
    if (!(slot.stamp == stamp && slot.word == word)) {
        _heat_summary_build(desc, params, word, nullptr, &slot.heat);
        slot.stamp = stamp;
        slot.word = word;
    }
    return &slot.heat;
}

// The summary to read: the kept one under stamp (0: no pass runs) for a cell
// without strata (its block word alone, or with a gas record), else built
// into scratch. A kept one stays valid until the next summary is asked for.
static const phys_cell_heat_t *_heat_summary_view_in(uint32_t stamp, const chunk_cell_desc_t *desc,
                                                     const physics_params_t *params, uint64_t word,
                                                     const cell_gas_t *gas, phys_cell_heat_t *scratch)
{
    if (!stamp || (desc && desc->strata_count != 0) || (gas && gas->count > CHUNK_GAS_SPECIES_MAX)) {
        _heat_summary_build(desc, params, word, gas, scratch);
        return scratch;
    }
    return _heat_summary_kept(stamp, desc, params, word, gas);
}

// _heat_summary_view_in under this pass's stamp for params.
static const phys_cell_heat_t *_heat_summary_view(const chunk_cell_desc_t *desc, const physics_params_t *params,
                                                  uint64_t word, const cell_gas_t *gas, phys_cell_heat_t *scratch)
{
    const uint32_t pass = t_heat_pass;
    return _heat_summary_view_in(pass && params ? _heat_kept_stamp(pass, params) : 0, desc, params, word, gas,
                                 scratch);
}

// The kept summary of a plain word for stamp when its slot holds it
// already, else null: the common hit without the call.
static inline __attribute__((always_inline)) const phys_cell_heat_t *_heat_plain_kept_in(uint32_t stamp,
                                                                                         uint64_t word)
{
    const _heat_plain_t &slot = t_heat_plain[(word * 0x9E3779B97F4A7C15ull) >> _HEAT_PLAIN_SHIFT];
    return stamp && slot.stamp == stamp && slot.word == word ? &slot.heat : nullptr;
}

static void _heat_summary(const chunk_cell_desc_t *desc, const physics_params_t *params, uint64_t word,
                          const cell_gas_t *gas, phys_cell_heat_t *out)
{
    // A plain cell whose summary is kept already (the common stepped cell)
    // is copied from its slot without the general lookup's call.
    const uint32_t pass = t_heat_pass;
    const phys_cell_heat_t *h = nullptr;
    if (pass && params && !gas && !(desc && desc->strata_count != 0))
        h = _heat_plain_kept_in(_heat_kept_stamp(pass, params), word);
    if (!h)
        h = _heat_summary_view(desc, params, word, gas, out);
    if (h == out)
        return;
    // Bands past stack_count are never read, so they are not copied either;
    // the fixed parts go as fixed sizes, which need no library call.
    memcpy(out, h, offsetof(phys_cell_heat_t, stack));
    if (h->stack_count)
        memcpy(out->stack, h->stack, h->stack_count * sizeof(phys_heat_face_t));
    memcpy(&out->bottom, &h->bottom, sizeof *out - offsetof(phys_cell_heat_t, bottom));
}

void phys_chunk_cell_heat(const chunk_t *chunk, uint32_t cell, const physics_params_t *params, phys_cell_heat_t *out)
{
    if (!out)
        return;
    cell_gas_t gas;
    bool has_gas = chunk_gas_get(chunk, cell, &gas);
    phys_chunk_cell_heat_gas(chunk, cell, params, has_gas ? &gas : nullptr, out);
}

void phys_chunk_cell_heat_gas(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                              const cell_gas_t *gas, phys_cell_heat_t *out)
{
    if (!out)
        return;
    const chunk_cell_desc_t *desc = chunk ? ck_cell_desc_at(chunk, cell) : nullptr;
    _heat_summary(desc, params, desc ? desc->word : 0, gas, out);
}

const block_def_t *phys_heat_def(uint16_t id)
{
    // Called once per stepped cell: the id's home slot answers most calls
    // before the probe walk and its fill path.
    const uint32_t pass = t_heat_pass;
    if (id && pass) {
        const _heat_mat_t &slot = t_heat_mats[id % _HEAT_MAT_SLOTS];
        if (slot.pass == pass && slot.id == id)
            return slot.def;
    }
    return _heat_def_fast(id);
}

void phys_cell_heat(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    phys_cell_heat_t *out)
{
    if (!out)
        return;
    if (!store) {
        memset(out, 0, sizeof *out);
        return;
    }
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    phys_chunk_cell_heat(chunk, chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z)), params, out);
}

// Inline for the conduction step, which asks it for every face it walks,
// with the thermal length L it worked out once.
static inline __attribute__((always_inline)) float _heat_face_keff_at(const physics_params_t *params, float L,
                                                                      const phys_heat_face_t *a,
                                                                      const phys_heat_face_t *b, float temperature,
                                                                      bool same_phase)
{
    float ka = a->conductivity, kb = b->conductivity;
    float k = ka + kb > 0.0f ? 2.0f * ka * kb / (ka + kb) : 0.0f;
    if (a->is_gas == b->is_gas || same_phase) {
        if (a->is_gas || b->is_gas)
            return k;
        if ((a->convective > 0.0f || b->convective > 0.0f) && a->matter != b->matter) {
            float h = a->convective > b->convective ? a->convective : b->convective;
            return fmaxf(k, h * L);
        }
        return k;
    }
    float h = params ? params->convective_coefficient : 0.0f;
    float t3 = temperature * temperature * temperature;
    return fmaxf(k, (4.0f * PHYS_SIGMA * a->emissivity * b->emissivity * t3 + h) * L);
}

float _face_keff(const physics_params_t *params, const phys_heat_face_t *a, const phys_heat_face_t *b,
                 float temperature, bool same_phase)
{
    return _heat_face_keff_at(params, phys_thermal_length(params), a, b, temperature, same_phase);
}

bool _cell_conducts(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    if (!store)
        return false;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    if (phys_cell_matterless(store, word, x, y, z))
        return false;
    uint16_t id = block_word_id(word);
    if (id != 0) {
        const block_def_t *def = blocks_def_by_id(id);
        if (!def || def->kind == BLOCK_KIND_VOID)
            return false;
    }
    cell_gas_t gas;
    return !(chunk_store_gas_get(store, x, y, z, &gas) && gas.count == 0);
}

bool physics_cell_sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || !params)
        return false;
    return phys_sky_open(store, params, x, y, z);
}

// Band walk over the shared side face of two cells; inline for the
// conduction step, which asks it for most faces it walks.
static inline __attribute__((always_inline)) float _heat_side_keff(const physics_params_t *params, float L,
                                                                   const phys_cell_heat_t *a,
                                                                   const phys_cell_heat_t *b, float temperature)
{
    static const uint16_t whole = 256;
    const phys_heat_face_t *fa = a->stack_count ? a->stack : &a->summary;
    const uint16_t *ta = a->stack_count ? a->stack_top : &whole;
    uint32_t na = a->stack_count ? a->stack_count : 1;
    const phys_heat_face_t *fb = b->stack_count ? b->stack : &b->summary;
    const uint16_t *tb = b->stack_count ? b->stack_top : &whole;
    uint32_t nb = b->stack_count ? b->stack_count : 1;
    float keff = 0.0f;
    // Most faces are one band against one band: the walk's single step.
    if (na == 1 && nb == 1 && ta[0] == 256 && tb[0] == 256) {
        keff += (float)256 / 256.0f * _heat_face_keff_at(params, L, &fa[0], &fb[0], temperature, false);
        return keff;
    }
    uint32_t i = 0, j = 0, prev = 0;
    while (i < na && j < nb) {
        uint32_t top = ta[i] < tb[j] ? ta[i] : tb[j];
        if (top > prev)
            keff += (float)(top - prev) / 256.0f * _heat_face_keff_at(params, L, &fa[i], &fb[j], temperature, false);
        if (top > prev)
            prev = top;
        if (ta[i] == tb[j]) {
            i++;
            j++;
        } else if (ta[i] < tb[j]) {
            i++;
        } else {
            j++;
        }
    }
    return keff;
}

// std::exp remembering recent answers: like neighbours of like cells give the
// same exchange factor argument, bit for bit, again and again.
struct _heat_exp_t {
    uint64_t bits;
    double value;
    bool used;
};
#define _HEAT_EXP_SLOTS 64
static thread_local _heat_exp_t t_heat_exp[_HEAT_EXP_SLOTS] __attribute__((tls_model("initial-exec")));

static inline double _heat_exp(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    _heat_exp_t &e = t_heat_exp[(bits * 0x9E3779B97F4A7C15ull) >> 58];
    if (e.used && e.bits == bits)
        return e.value;
    e.value = std::exp(x);
    e.bits = bits;
    e.used = true;
    return e.value;
}

struct _heat_nb_t {
    chunk_t *chunk;
    uint32_t cell;
    uint32_t place; // of its awake entry when read, for the wake
    float keff, delta, capacity, kept;
    bool fixed;
    uint8_t face;
};

float phys_thermal(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                   const phys_cell_heat_t *heat, int32_t x, int32_t y, int32_t z, float delta, float ambient)
{
    return phys_thermal_seen(store, params, dt, def, heat, x, y, z, delta, ambient, nullptr);
}

float phys_thermal_seen(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                        const phys_cell_heat_t *heat, int32_t x, int32_t y, int32_t z, float delta, float ambient,
                        phys_heat_seen_t seen[6])
{
    return phys_thermal_seen_plain(store, params, dt, def, heat, nullptr, x, y, z, delta, ambient, seen);
}

float phys_thermal_seen_plain(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                              const phys_cell_heat_t *heat, const uint64_t *plain_word, int32_t x, int32_t y,
                              int32_t z, float delta, float ambient, phys_heat_seen_t seen[6])
{
    chunk_t *const home = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    return phys_thermal_seen_step(store, params, dt, def, heat, plain_word, x, y, z, delta, ambient, seen, nullptr,
                                  home);
}

float phys_thermal_seen_step(chunk_store_t *store, const physics_params_t *params, float dt, const block_def_t *def,
                             const phys_cell_heat_t *heat, const uint64_t *plain_word, int32_t x, int32_t y, int32_t z,
                             float delta, float ambient, phys_heat_seen_t seen[6],
                             const phys_heat_condensing_t *condensing, chunk_t *home)
{
    if (!store || !params || !heat || _frozen_temperature(def)) {
        if (seen)
            for (uint32_t f = 0; f < 6; f++)
                seen[f].known = 0;
        return delta;
    }
    // Every neighbour's record is written whole below, so a caller without
    // one gets a scratch set.
    phys_heat_seen_t scratch_seen[6];
    phys_heat_seen_t *const sv = seen ? seen : scratch_seen;
    const float d = delta;
    const float L = phys_thermal_length(params);
    const float h_sky = phys_sky_convection(params);
    // The kept summaries' stamp, worked out once for every face.
    const uint32_t stamp = t_heat_pass ? _heat_kept_stamp(t_heat_pass, params) : 0;
    bool sky = false;
    if (heat->has_condensed || heat->medium_present) {
        if (heat->top_emissivity > 0.0f && params->sky_radiation > 0.0f)
            sky = phys_sky_open(store, params, x, y, z);
        else
            sky = h_sky > 0.0f && phys_sky_open(store, params, x, y, z);
    }

    // Each neighbour's chunk is looked up once; most lie in the cell's own
    // (home), one index stride away from the cell.
    const uint32_t lx0 = chunk_local_of(x), ly0 = chunk_local_of(y), lz0 = chunk_local_of(z);
    const uint32_t cell0 = chunk_cell_index(lx0, ly0, lz0);
    const bool inside[6] = {ly0 > 0, ly0 < 63, lx0 > 0, lx0 < 63, lz0 > 0, lz0 < 63};
    _heat_nb_t nbs[6];
    uint32_t count = 0;
    // Most neighbours repeat the last one's matter, and a plain one its very
    // word: the definition and the kept summary found for it serve again (no
    // other plain summary was asked for since, so its slot still holds it).
    uint16_t last_nid = 0;
    const block_def_t *last_ndef = nullptr;
    bool last_fixed = false; // the last definition fixes the temperature
    uint64_t last_word = 0;
    const phys_cell_heat_t *last_plain = nullptr;
    float side_same = -1.0f; // below 0 (or NaN): not worked out yet
    // The condensation mark, asked of the gas layer only when a face needs it.
    int8_t condenses = heat->condensing ? 1 : condensing ? -1 : 0;
    // A plain cell's own summary serves a neighbour of the same word (the
    // mark of a condensing gas layer is the only part that may differ, and it
    // is read for the cell alone).
    if (plain_word && block_word_id(*plain_word) != 0) {
        last_nid = block_word_id(*plain_word);
        last_ndef = def;
        last_fixed = _frozen_temperature(def);
    }
    for (uint32_t f = 0; f < 6; f++) {
        const uint8_t at_home = inside[f];
        chunk_t *nc;
        uint32_t ncell;
        if (at_home) {
            nc = home;
            ncell = (uint32_t)((int32_t)cell0 + PHYS_FACE_CELL_STEP[f]);
        } else {
            const int32_t nx = x + PHYS_NEIGHBOURS[f][0], ny = y + PHYS_NEIGHBOURS[f][1],
                          nz = z + PHYS_NEIGHBOURS[f][2];
            nc = chunk_store_get(store, chunk_coord_of(nx), chunk_coord_of(ny), chunk_coord_of(nz));
            ncell = chunk_cell_index(chunk_local_of(nx), chunk_local_of(ny), chunk_local_of(nz));
        }
        phys_heat_seen_t &sn = sv[f];
        // The palette entry holds both the block word and the strata.
        const chunk_cell_desc_t *desc = nc ? ck_cell_desc_at(nc, ncell) : nullptr;
        uint64_t word = desc ? desc->word : 0;
        uint16_t nid = block_word_id(word);
        if (nid != last_nid) {
            last_nid = nid;
            last_ndef = _heat_def_fast(nid);
            last_fixed = _frozen_temperature(last_ndef);
        }
        const block_def_t *ndef = last_ndef;
        if (ndef && ndef->kind == BLOCK_KIND_VOID) {
            sn = phys_heat_seen_t{nc, ncell, 0, 0, 0, 0, 0, 0.0f, at_home};
            continue;
        }
        cell_gas_t ngas;
        bool has_gas = chunk_gas_get(nc, ncell, &ngas);
        if (has_gas && ngas.count == 0) {
            sn = phys_heat_seen_t{nc, ncell, 0, 0, 0, 0, 0, 0.0f, at_home};
            continue; // vacuum
        }
        const bool plain = !has_gas && !(desc && desc->strata_count != 0);
        if (nid == 0 && plain) {
            sn = phys_heat_seen_t{nc, ncell, 0, 1, 1, 0, 0, 0.0f, at_home};
            continue; // matterless
        }
        if (chunk_frozen_count(nc) != 0 &&
            (physics_cell_frozen(store, x + PHYS_NEIGHBOURS[f][0], y + PHYS_NEIGHBOURS[f][1],
                                 z + PHYS_NEIGHBOURS[f][2]) &
             STATUS_FROZEN_HEAT)) {
            sn = phys_heat_seen_t{nc, ncell, 0, 1, 0, 1, 0, 0.0f, at_home};
            continue;
        }
        chunk_dynamics_t entry;
        uint32_t place = CHUNK_DYN_NOWHERE;
        bool has_entry = chunk_dynamics_find(nc, ncell, &entry, &place);
        bool awake = has_entry && (entry.tiers & CHUNK_TIER_HEAT);
        sn = phys_heat_seen_t{nc, ncell, 0, 1, 0, 0, (uint8_t)awake, has_entry ? entry.delta : 0.0f, at_home};
        // An entry without the thermal tier still holds the cell's real delta.
        float dn = has_entry && std::isfinite(entry.delta) ? entry.delta : 0.0f;
        phys_cell_heat_t scratch;
        const phys_cell_heat_t *kept = nullptr;
        const phys_cell_heat_t *view =
            plain && plain_word && word == *plain_word ? heat
            : plain && last_plain && word == last_word ? last_plain
            : plain && (kept = _heat_plain_kept_in(stamp, word)) != nullptr
                ? kept
                : _heat_summary_view_in(stamp, desc, params, word, has_gas ? &ngas : nullptr, &scratch);
        if (plain && view != &scratch && view != heat) {
            last_word = word;
            last_plain = view;
        }
        const phys_cell_heat_t &nh = *view;
        float t_mean = (dn + d) * 0.5f + ambient;
        float keff;
        const phys_heat_face_t *their;
        // Faces 0 and 1 are below and above: the face number tells, where
        // the offset table would be a load per face.
        static_assert(PHYS_FACE_CELL_STEP[0] == -4096 && PHYS_FACE_CELL_STEP[1] == 4096, "faces 0, 1: y - 1, y + 1");
        if (f == 1) {
            keff = _heat_face_keff_at(params, L, &heat->top, &nh.bottom, t_mean, sky);
            their = &nh.bottom;
        } else if (f == 0) {
            keff = _heat_face_keff_at(params, L, &heat->bottom, &nh.top, t_mean, false);
            their = &nh.top;
        } else if (view == heat) {
            // A side face between two cells of one summary meets each band
            // with itself, where the temperature plays no part: one answer
            // serves every such neighbour of the cell.
            if (!(side_same >= 0.0f))
                side_same = _heat_side_keff(params, L, heat, heat, t_mean);
            keff = side_same;
            their = &nh.summary;
        } else {
            keff = _heat_side_keff(params, L, heat, &nh, t_mean);
            their = &nh.summary;
        }
        if (condenses != 0 && !their->is_gas && d > dn) {
            if (condenses < 0)
                condenses = phys_gas_condensing_of(params, condensing->gas, condensing->pressure,
                                                   condensing->temperature, condensing->latent)
                                ? 1
                                : 0;
            if (condenses > 0)
                keff = fmaxf(keff, L * 10000.0f);
        }
        if (!awake)
            keff *= params->ambient_coupling;
        if (!(keff > 0.0f))
            continue;
        // Field by field: a whole-struct store went through a stack copy.
        _heat_nb_t &nb = nbs[count++];
        nb.chunk = nc;
        nb.cell = ncell;
        nb.place = place;
        nb.keff = keff;
        nb.delta = dn;
        nb.capacity = last_fixed ? _HEAT_FIXED_CAPACITY : nh.capacity;
        nb.kept = has_entry ? entry.kept : 0.0f;
        nb.fixed = last_fixed;
        nb.face = (uint8_t)f;
    }

    const double C = heat->capacity;
    double own = d;
    if (count > 0 && C > 0.0) {
        const double G = 1.0 / ((double)L * L);
        const double share = 1.0 / count;
        for (uint32_t i = 0; i < count; i++) {
            const _heat_nb_t &nb = nbs[i];
            double cn = nb.capacity;
            if (!(cn > 0.0))
                continue;
            // Equal deltas exchange nothing: q below would be 0 or NaN
            // whatever the factor, so it is not worked out.
            const double gap = (double)nb.delta - d;
            if (gap == 0.0)
                continue;
            double cr = C * cn / (C + cn);
            const double e = 1.0 - _heat_exp(-G * nb.keff * dt / cr);
            // As std::fmin: the share is above 0 and never NaN, so no signed
            // zero or NaN case can tell them apart.
            double f = e < share ? e : share;
            double q = gap * cr * f * 0.5;
            if (q == 0.0 || !std::isfinite(q))
                continue;
            if (nb.fixed) {
                own += q / C;
                continue;
            }
            double dn = q / cn;
            if (dn > -_HEAT_MIN_CHANGE && dn < _HEAT_MIN_CHANGE)
                continue;
            own += q / C;
            // Nothing between the reads above and here changes the store.
            const float woken = (float)(nb.delta - dn);
            // An earlier wake here may have moved the entry: the place is
            // then searched again.
            const bool ok = chunk_dynamics_wake_at(nb.chunk, nb.cell, nb.place, woken, nb.kept, CHUNK_TIER_HEAT);
            sv[nb.face].known = ok;
            sv[nb.face].awake = 1;
            sv[nb.face].delta = woken;
        }
    }

    if (seen) {
        // Most faces lie in the home chunk: its counter is read once.
        const uint32_t home_changes = chunk_changes_get(home);
        for (uint32_t f = 0; f < 6; f++)
            seen[f].changes = seen[f].home ? home_changes : chunk_changes_get(seen[f].chunk);
    }

    if (sky && C > 0.0) {
        double g = own, ta = ambient;
        double tg = ta + g;
        double loss = (h_sky * g + (double)params->sky_radiation * heat->top_emissivity * PHYS_SIGMA *
                                       (tg * tg * tg * tg - ta * ta * ta * ta)) /
                      L;
        double t = g - loss * dt / C;
        if (g > 0.0)
            t = t > 0.0 ? t : 0.0;
        else if (g < 0.0)
            t = t < 0.0 ? t : 0.0;
        if (std::isfinite(t))
            own = t;
    }
    return (float)own;
}

// Block id of a definition through a small per-thread cache.
static uint16_t _heat_def_id(const block_def_t *def)
{
    struct slot_t {
        const block_def_t *def;
        uint16_t id;
    };
    static thread_local slot_t cache[64];
    slot_t &s = cache[((uintptr_t)def >> 4) & 63];
    if (s.def == def && blocks_def_by_id(s.id) == def)
        return s.id;
    uint16_t id = def->id ? blocks_id_get(def->id) : 0;
    s.def = def;
    s.id = id;
    return id;
}

bool phys_fuel_never_melts(const block_def_t *def, float temperature)
{
    if (!def)
        return false;
    float ignite = def->fire.ignite_temperature;
    if (!(ignite > 0.0f))
        return false;
    uint16_t id = _heat_def_id(def);
    if (!id || !(blocks_sim_flags(id) & BLOCK_SIM_CAN_BURN))
        return false;
    return def->melting_point >= ignite || !def->has_properties || !(def->props.latent_heat > 0.0f) ||
           temperature >= ignite;
}

bool phys_latent_boundary(const block_def_t *def, uint8_t phase, float pressure, float t0, float t1,
                          float *out_boundary, bool *out_is_boiling)
{
    if (!def)
        return false;
    float tm = 0.0f, tb = 0.0f;
    phys_transition_points_kept(def, pressure, &tm, &tb);
    bool has_m = tm > _HEAT_NO_MELT, has_b = tb < _HEAT_NO_BOIL;
    float lo = fminf(t0, t1), hi = fmaxf(t0, t1);
    bool in_m = has_m && tm >= lo && tm <= hi, in_b = has_b && tb >= lo && tb <= hi;
    int pick = 0; // 1 melting, 2 boiling
    if (phase == PHYS_PHASE_SOLID && has_m) {
        if (phys_fuel_never_melts(def, t1))
            pick = in_b ? 2 : 0;
        else
            pick = in_m ? 1 : in_b ? 2 : t1 > tm ? 1 : 0;
    } else if (in_m) {
        pick = 1;
    } else if (in_b) {
        pick = 2;
    } else if (phase == PHYS_PHASE_LIQUID) {
        pick = has_b && t1 > tb ? 2 : has_m && tm > t1 ? 1 : 0;
    } else if (phase == PHYS_PHASE_GAS) {
        pick = has_b && t1 < tb ? 2 : 0;
    }
    if (!pick)
        return false;
    if (out_boundary)
        *out_boundary = pick == 1 ? tm : tb;
    if (out_is_boiling)
        *out_is_boiling = pick == 2;
    return true;
}

// t snapped to the melting point, else the boiling point, within 5 K.
static float _heat_snap(const block_def_t *def, float pressure, float t)
{
    float tm = 0.0f, tb = 0.0f;
    phys_transition_points_kept(def, pressure, &tm, &tb);
    if (tm > _HEAT_NO_MELT && fabsf(t - tm) <= _HEAT_SNAP_K)
        return tm;
    if (tb < _HEAT_NO_BOIL && fabsf(t - tb) <= _HEAT_SNAP_K)
        return tb;
    return t;
}

float phys_apply_latent(const block_def_t *def, uint8_t phase, float pressure, float mass, float capacity,
                        float t_old, float t_new, float *bank)
{
    return phys_apply_latent_seen(def, phase, pressure, mass, capacity, t_old, t_new, bank, nullptr);
}

// A bank that no boundary holds any more (the vapour's own pressure lifted
// the boiling point away, the run it was held for is gone) is heat the cell
// took in: it goes back into the cell's temperature.
static float _heat_bank_release(float capacity, float t_new, float *bank)
{
    const float b = *bank;
    *bank = 0.0f;
    if (!(b > 0.0f) || !(capacity > 0.0f))
        return t_new;
    const float t = t_new + b / capacity;
    return std::isfinite(t) ? t : t_new;
}

float phys_apply_latent_seen(const block_def_t *def, uint8_t phase, float pressure, float mass, float capacity,
                             float t_old, float t_new, float *bank, const phys_latent_seen_t *seen)
{
    float dummy = 0.0f;
    if (!bank)
        bank = &dummy;
    if (!def || !(mass > 0.0f) || !(capacity > 0.0f) || !def->has_properties ||
        (def->frozen.mask & BLOCK_FROZEN_PHASE))
        return _heat_bank_release(capacity, t_new, bank);
    float tx = 0.0f;
    bool boiling = false;
    bool found;
    if (*bank > 0.0f) {
        t_old = _heat_snap(def, pressure, t_old);
        found = phys_latent_boundary(def, phase, pressure, t_old, t_new, &tx, &boiling);
    } else if (seen) {
        // The caller's answer for these very arguments.
        found = seen->found;
        tx = seen->boundary;
        boiling = seen->is_boiling;
    } else {
        found = phys_latent_boundary(def, phase, pressure, t_old, t_new, &tx, &boiling);
    }
    if (!found)
        return _heat_bank_release(capacity, t_new, bank);
    float l = phys_latent_heat(def, boiling);
    if (!(l > 0.0f))
        return _heat_bank_release(capacity, t_new, bank);
    float need = mass * l;
    float b = *bank;
    if (!(b > 0.0f)) {
        bool heading_in = boiling ? phase != PHYS_PHASE_GAS : phase == PHYS_PHASE_SOLID;
        b = heading_in ? 0.0f : need;
    }
    float e = (t_new - tx) * capacity + b;
    if (e >= need) {
        *bank = 0.0f;
        return tx + (e - need) / capacity;
    }
    if (e <= 0.0f) {
        *bank = 0.0f;
        return tx + e / capacity;
    }
    *bank = e;
    return tx;
}

// phys_latent_run over runs read already.
static bool _heat_latent_run(const physics_params_t *params, const phys_run_t *runs, uint32_t n, float pressure,
                             float t_old, float t_new, bool snap, uint16_t *out_matter, uint8_t *out_phase,
                             float *out_mass)
{
    if (n < 2)
        return false;
    for (uint32_t i = 0; i < n; i++) {
        const phys_run_t &r = runs[i];
        if (phys_is_medium(params, r.matter, r.phase))
            continue;
        const block_def_t *def = _heat_def_fast(r.matter);
        if (!_heat_props(def) || (def->frozen.mask & BLOCK_FROZEN_PHASE))
            continue;
        float t0 = snap ? _heat_snap(def, pressure, t_old) : t_old;
        float tx = 0.0f;
        bool boiling = false;
        if (!phys_latent_boundary(def, r.phase, pressure, t0, t_new, &tx, &boiling))
            continue;
        if (!(phys_latent_heat(def, boiling) > 0.0f))
            continue;
        if (snap && fabsf(tx - t_old) > _HEAT_SNAP_K)
            continue;
        float mass = 0.0f;
        for (uint32_t j = 0; j < n; j++)
            if (runs[j].matter == r.matter && runs[j].phase == r.phase)
                mass += phys_run_mass(runs[j].matter, runs[j].phase, runs[j].thickness);
        if (out_matter)
            *out_matter = r.matter;
        if (out_phase)
            *out_phase = r.phase;
        if (out_mass)
            *out_mass = mass;
        return true;
    }
    return false;
}

bool phys_latent_run(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     float pressure, float t_old, float t_new, bool snap, uint16_t *out_matter, uint8_t *out_phase,
                     float *out_mass)
{
    if (!store)
        return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    return _heat_latent_run(params, runs, n, pressure, t_old, t_new, snap, out_matter, out_phase, out_mass);
}

bool phys_latent_run_of(const physics_params_t *params, const phys_run_t *runs, uint32_t n, float pressure,
                        float t_old, float t_new, bool snap, uint16_t *out_matter, uint8_t *out_phase, float *out_mass)
{
    return _heat_latent_run(params, runs, n, pressure, t_old, t_new, snap, out_matter, out_phase, out_mass);
}

void _cell_latent(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                  float *out_banked, float *out_need, float *out_boundary, bool *out_is_boiling)
{
    float banked = 0.0f, need = 0.0f, boundary = 0.0f;
    bool boiling = false;
    chunk_dynamics_t entry;
    if (store && params && chunk_store_dynamics_get(store, x, y, z, &entry)) {
        float bank = std::isfinite(entry.latent) ? entry.latent : 0.0f;
        float t = physics_cell_temperature(store, params, x, y, z);
        float p = physics_cell_pressure(store, params, x, y, z);
        if (bank > 0.0f) {
            phys_cell_heat_t h;
            phys_cell_heat(store, params, x, y, z, &h);
            uint64_t word = chunk_store_block_get(store, x, y, z);
            uint16_t matter = block_word_id(word);
            uint8_t phase = block_word_phase(word);
            float mass = h.mass;
            phys_latent_run(store, params, x, y, z, p, t - 1.0f, t + 1.0f, false, &matter, &phase, &mass);
            const block_def_t *def = _heat_def(matter);
            banked = bank;
            if (phys_latent_boundary(def, phase, p, t - 1.0f, t + 1.0f, &boundary, &boiling))
                need = boiling ? phys_latent_heat(def, true) * phys_gas_mass(matter, PHYS_GAS_PACKET)
                               : phys_latent_heat(def, false) * mass;
        } else if (bank < 0.0f) {
            cell_gas_t gas;
            float latent = 0.0f;
            if (chunk_store_gas_get(store, x, y, z, &gas) &&
                phys_gas_condense_pick(store, params, x, y, z, &gas, p, t, nullptr, &boundary, nullptr, &latent)) {
                banked = -bank;
                boiling = true;
                need = latent;
            }
        }
    }
    if (out_banked)
        *out_banked = banked;
    if (out_need)
        *out_need = need;
    if (out_boundary)
        *out_boundary = boundary;
    if (out_is_boiling)
        *out_is_boiling = boiling;
}

void physics_cell_latent(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float *out_banked, float *out_need)
{
    _cell_latent(store, params, x, y, z, out_banked, out_need, nullptr, nullptr);
}

float phys_heat_deposit(float temperature, float capacity, float target, float *heat)
{
    if (!heat)
        return temperature;
    if (!(capacity > 0.0f)) {
        *heat = 0.0f;
        return temperature;
    }
    float q = *heat;
    if (q == 0.0f)
        return temperature;
    if (target > 0.0f) {
        float room = (target - temperature) * capacity;
        if (q > 0.0f)
            q = room <= 0.0f ? 0.0f : fminf(q, room);
        else
            q = room >= 0.0f ? 0.0f : fmaxf(q, room);
    }
    float t = temperature + q / capacity;
    if (t < 0.0f) {
        t = 0.0f;
        q = -temperature * capacity;
    }
    *heat = q;
    return t;
}

static float _cell_heat_add(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float heat, float target, phys_change_fn on_change, void *user, bool wake,
                            const phys_heat_known_t *known = nullptr);

float physics_cell_heat_add_known(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z, float heat, float target, const phys_heat_known_t *known,
                                  phys_change_fn on_change, void *user)
{
    return _cell_heat_add(store, params, x, y, z, heat, target, on_change, user, false, known);
}

float physics_cell_heat_add(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float heat, float target, phys_change_fn on_change, void *user)
{
    return _cell_heat_add(store, params, x, y, z, heat, target, on_change, user, true);
}

float physics_cell_heat_add_unwoken(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                    int32_t z, float heat, float target, phys_change_fn on_change, void *user)
{
    return _cell_heat_add(store, params, x, y, z, heat, target, on_change, user, false);
}

static float _cell_heat_add(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float heat, float target, phys_change_fn on_change, void *user, bool wake,
                            const phys_heat_known_t *known)
{
    if (!store || !params || heat == 0.0f || !std::isfinite(heat))
        return 0.0f;
    float c = 0.0f, ta = 0.0f;
    if (known) {
        c = known->capacity;
        ta = known->ambient;
    } else {
        uint64_t word = chunk_store_block_get(store, x, y, z);
        if (phys_cell_matterless(store, word, x, y, z))
            return 0.0f;
        phys_cell_heat_t h;
        phys_cell_heat(store, params, x, y, z, &h);
        c = h.capacity;
        physics_ambient_at(store, params, x, y, z, &ta, nullptr);
    }
    chunk_dynamics_t entry;
    // The entry's place serves the wake below without a second search.
    uint32_t place = CHUNK_DYN_NOWHERE;
    bool has_entry = chunk_store_dynamics_find(store, x, y, z, &entry, &place);
    float delta = has_entry && std::isfinite(entry.delta) ? entry.delta : 0.0f;
    float kept = has_entry ? entry.kept : 0.0f;
    float t = ta + delta;

    float rest = heat, absorbed = 0.0f, new_bank = 0.0f;
    bool bank_changed = false;
    if (has_entry && entry.latent > 0.0f) {
        float banked = 0.0f, need = 0.0f, tx = 0.0f;
        bool boiling = false;
        _cell_latent(store, params, x, y, z, &banked, &need, &tx, &boiling);
        if (!boiling && need > 0.0f && fabsf(t - tx) <= _HEAT_SNAP_K &&
            (heat < 0.0f || !(target > 0.0f) || target > tx)) {
            new_bank = fmaxf(1.0f, fminf(need, entry.latent + heat));
            absorbed = new_bank - entry.latent;
            rest = heat - absorbed;
            bank_changed = new_bank != entry.latent;
        }
    }
    float t_new = t;
    if (c > 0.0f && rest != 0.0f)
        t_new = phys_heat_deposit(t, c, target, &rest);
    else
        rest = 0.0f;
    if (rest == 0.0f && !bank_changed)
        return 0.0f;
    float new_delta = rest != 0.0f ? t_new - ta : delta;
    if (!chunk_store_dynamics_wake_at(store, x, y, z, place, new_delta, kept, CHUNK_TIER_HEAT))
        return 0.0f;
    if (known && known->delta_after)
        *known->delta_after = new_delta;
    if (bank_changed)
        chunk_store_dynamics_set_latent(store, x, y, z, new_bank);
    // A wake keeps an existing entry's mark: only a fresh or unmarked one
    // needs its entry looked up again.
    if (!has_entry || entry.heat_in != PHYS_HEAT_INPUT_MARK)
        chunk_store_dynamics_heat_in_set(store, x, y, z, PHYS_HEAT_INPUT_MARK);
    chunk_store_touch(store, x, y, z);
    if (wake)
        phys_wake_neighbours(store, x, y, z, CHUNK_TIER_HEAT, false);
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), new_delta, PHYS_CHANGE_TEMPERATURE);
    return rest + (bank_changed ? absorbed : 0.0f);
}

void physics_contact_cell_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                               phys_contact_cell_t *out)
{
    out->x = x, out->y = y, out->z = z;
    out->conducts = _cell_conducts(store, x, y, z);
    out->ambient = 0.0f;
    if (!out->conducts)
        return;
    phys_cell_heat(store, params, x, y, z, &out->heat);
    physics_ambient_at(store, params, x, y, z, &out->ambient, nullptr);
}

uint32_t physics_body_contacts_read(const physics_params_t *params, const phys_contact_cell_t *cell, float cell_delta,
                                    const phys_contact_cell_t *below, float below_delta, uint16_t matter,
                                    float temperature, float area, phys_body_contact_t out[2])
{
    if (!params || !out || !cell || matter == 0 || !(area > 0.0f))
        return 0;
    const block_def_t *def = _heat_def(matter);
    phys_heat_face_t body{_mat_k(def), _mat_e(def), 0, 0.0f, matter};
    float L = phys_thermal_length(params);
    float scale = fminf(area, 1.0f) / (L * L);
    float area_term = area > 1.0f ? 1.0f + fminf(area, 16.0f) / 4.0f : 1.0f;
    uint32_t count = 0;
    if (cell->conducts) {
        const phys_cell_heat_t &h = cell->heat;
        const float ta = cell->ambient;
        float t = (cell_delta + ta + temperature) * 0.5f;
        float v = _face_keff(params, &body, &h.top, t, false);
        if (h.top.is_gas)
            v += 4.0f * body.emissivity * PHYS_SIGMA * t * t * t * L;
        v *= area_term;
        if (h.has_condensed) {
            float g = (v + _face_keff(params, &body, &h.bottom, t, false)) * scale;
            if (!(g > 0.0f) || !(h.capacity > 0.0f))
                return 0;
            out[0] = phys_body_contact_t{cell->x, cell->y, cell->z, g, h.capacity, ta + cell_delta, ta};
            return 1;
        }
        if (v > 0.0f && h.capacity > 0.0f)
            out[count++] = phys_body_contact_t{cell->x, cell->y, cell->z, v * scale, h.capacity, ta + cell_delta, ta};
    }
    if (below && below->conducts) {
        const phys_cell_heat_t &b = below->heat;
        const float ta = below->ambient;
        float t = (below_delta + ta + temperature) * 0.5f;
        float u = _face_keff(params, &body, &b.top, t, false);
        if (u > 0.0f && b.capacity > 0.0f)
            out[count++] = phys_body_contact_t{below->x, below->y, below->z, u * scale, b.capacity, ta + below_delta, ta};
    }
    return count;
}

uint32_t physics_body_contacts(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                               int32_t z, uint16_t matter, float temperature, float area, bool with_below,
                               phys_body_contact_t out[2])
{
    if (!store || !params || !out || matter == 0 || !(area > 0.0f))
        return 0;
    phys_contact_cell_t cell, below;
    physics_contact_cell_read(store, params, x, y, z, &cell);
    const float cell_delta = cell.conducts ? phys_cell_delta(store, x, y, z) : 0.0f;
    // A cell of condensed matter is the body's only contact.
    const bool under = with_below && !(cell.conducts && cell.heat.has_condensed);
    if (under)
        physics_contact_cell_read(store, params, x, y - 1, z, &below);
    const float below_delta = under && below.conducts ? phys_cell_delta(store, x, y - 1, z) : 0.0f;
    return physics_body_contacts_read(params, &cell, cell_delta, under ? &below : nullptr, below_delta, matter,
                                      temperature, area, out);
}

void phys_wake_neighbours(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers, bool with_self)
{
    if (!store)
        return;
    for (uint32_t f = 0; f < 7; f++) {
        if (f == 6 && !with_self)
            break;
        int32_t nx = x, ny = y, nz = z;
        if (f < 6) {
            nx += PHYS_NEIGHBOURS[f][0];
            ny += PHYS_NEIGHBOURS[f][1];
            nz += PHYS_NEIGHBOURS[f][2];
        }
        if (physics_cell_matterless(store, nx, ny, nz))
            continue;
        // One search finds the entry for both its delta and the wake.
        chunk_dynamics_t d;
        uint32_t place = CHUNK_DYN_NOWHERE;
        const bool found = chunk_store_dynamics_find(store, nx, ny, nz, &d, &place);
        const float delta = found && std::isfinite(d.delta) ? d.delta : 0.0f;
        chunk_store_dynamics_wake_at(store, nx, ny, nz, place, delta, 0.0f, tiers);
    }
}

// ---- heat capacity alone ----

// The capacity of _heat_summary with nothing else of the summary: the kinetic
// steps ask it around every write of a cell, and the faces cost more than it.
float phys_chunk_cell_heat_capacity(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                    uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n)
{
    if (!chunk || !params)
        return 0.0f;
    const uint16_t id = block_word_id(word);
    if (id == 0 && !(gas && gas->count > 0)) {
        chunk_strata_t strata;
        if (!chunk_strata_get(chunk, cell, &strata) || strata.count == 0)
            return 0.0f; // matterless
    }
    _heat_mat_t scratch;
    const _heat_mat_t *wm = _heat_mat(id, &scratch);
    if (block_word_shape(word) != 0 || (wm->def && wm->def->kind == BLOCK_KIND_MODELED))
        return wm->c * _hm_density(wm, block_word_phase(word));

    const uint16_t medium = params->medium;
    float c_m = 0.0f;
    if (medium) {
        const _heat_mat_t *mm = _heat_mat(medium, &scratch);
        c_m = mm->c * _hm_density(mm, PHYS_PHASE_GAS);
    }
    bool medium_fills = medium != 0;
    phys_run_t own[PHYS_RUNS_MAX];
    if (!runs) {
        n = phys_chunk_cell_runs(chunk, cell, word, own, nullptr);
        runs = own;
    }
    float capacity = 0.0f, gas_h = 0.0f;
    uint32_t cond_h = 0;
    for (uint32_t i = 0; i < n; i++) {
        const phys_run_t &r = runs[i];
        if (r.thickness == 0 || phys_is_medium(params, r.matter, r.phase))
            continue;
        const _heat_mat_t *m = _heat_mat(r.matter, &scratch);
        const float amount = (float)r.thickness;
        capacity += m->c * _hm_density(m, r.phase) * amount / 256.0f;
        if (r.phase == PHYS_PHASE_GAS) {
            gas_h += amount;
            continue;
        }
        cond_h += r.thickness;
    }
    const uint32_t free_h = 256 - (cond_h < 256 ? cond_h : 256);
    if (gas) {
        if (gas->count == 0)
            medium_fills = false;
        for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++) {
            const _heat_mat_t *m = _heat_mat(gas->species[i].block, &scratch);
            capacity += _hm_gas_capacity(m, gas->species[i].amount);
            gas_h += 16.0f * (float)gas->species[i].amount;
        }
    }
    if (medium_fills && gas_h < (float)free_h) {
        const float fill = (float)free_h - gas_h;
        capacity += c_m * params->medium_heat_capacity * fill / 256.0f;
    }
    return capacity;
}

bool phys_store_cell_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_store_cell_t *out)
{
    out->chunk = chunk_store_cell_chunk(store, x, y, z, &out->cell);
    if (!out->chunk)
        return false;
    out->word = ck_block_word(out->chunk, out->cell);
    out->has_gas = chunk_gas_get(out->chunk, out->cell, &out->gas);
    return true;
}

float phys_cell_heat_capacity_at(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z)
{
    phys_store_cell_t c;
    if (!store || !params || !phys_store_cell_read(store, x, y, z, &c))
        return 0.0f;
    return phys_chunk_cell_heat_capacity(c.chunk, c.cell, params, c.word, c.has_gas ? &c.gas : nullptr, nullptr, 0);
}

float phys_chunk_cell_matter_heat_capacity(const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                                           const phys_run_t *runs, uint32_t n)
{
    if (!params)
        return 0.0f;
    float c = 0.0f;
    if (gas)
        for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++)
            c += phys_gas_heat_capacity(gas->species[i].block, gas->species[i].amount);
    if (block_word_id(word) == 0)
        return c;
    for (uint32_t i = 0; i < n; i++)
        if (!phys_is_medium(params, runs[i].matter, runs[i].phase))
            c += physics_run_heat_capacity(runs[i].matter, runs[i].phase, runs[i].thickness);
    return c;
}
