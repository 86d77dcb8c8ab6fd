// Gas motion of one awake cell: equalising, over-pressure, buoyancy,
// spreading, trapped gas, and the chimney seek.
#include "physics/phys_gas_motion.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/statuses.h"
#include "physics/phys_air.h"
#include "physics/phys_field.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_fire.h"
#include "physics/phys_heat.h"
#include "physics/phys_kept.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "physics/phys_walls.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

enum { GAS_UP = 1, GAS_DOWN = 0 };

static bool _gas_frozen(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    return (physics_cell_frozen(store, x, y, z) & STATUS_FROZEN_FLOW) != 0;
}

static uint32_t _gas_room(const phys_gas_cell_t *v) { return v->capacity > v->total ? v->capacity - v->total : 0; }

// Wakes a cell's tiers keeping its delta and kept value.
static void _gas_wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers)
{
    chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!chunk) return;
    const uint32_t cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    chunk_dynamics_wake_keep(chunk, cell, 0.0f, 0.0f, tiers, CHUNK_KEEP_DELTA | CHUNK_KEEP_KEPT);
}

// The tiers that wake a cell whose delta gas moved: the gas tier, and the
// heat tier too when the delta is past 0.25 K (as a transfer wakes), so that
// the delta settles through the thermal step rather than leaving with the
// gas tier.
static inline uint8_t _gas_moved_tiers(float delta)
{
    return delta > 0.25f || delta < -0.25f ? (uint8_t)(CHUNK_TIER_GAS | CHUNK_TIER_HEAT) : (uint8_t)CHUNK_TIER_GAS;
}

static void _gas_report(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_change_fn on_change, void *user)
{
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), phys_cell_delta(store, x, y, z), PHYS_CHANGE_GAS);
}

// Reference density the cell's gases rise or sink against.
static float _gas_reference_density(const physics_params_t *params, const phys_gas_cell_t *v)
{
    if (params->medium != 0 && !v->vacuum) return phys_run_density(params->medium, PHYS_PHASE_GAS);
    return params->vacuum_escape_density;
}

// Gas ratio, at least 1 in a medium world unless vacuum-marked.
static float _gas_ratio_floored(const physics_params_t *params, const phys_gas_cell_t *v)
{
    float r = phys_gas_ratio(v);
    if (params->medium != 0 && !v->vacuum && r < 1.0f) r = 1.0f;
    return r;
}

static void _gas_view_set(phys_gas_cell_t *v, const cell_gas_t *gas)
{
    v->gas = *gas;
    v->total = phys_gas_total(gas);
}

// Whether gas may pass from the cell into the neighbour at face f.
static bool _gas_face_passes(const phys_gas_cell_t *self, const phys_gas_cell_t *n, uint32_t f)
{
    if (f == GAS_UP) return n->accepts_below;
    if (f == GAS_DOWN) return self->releases_below;
    return true;
}

// Takes units of species out of the caller's copy of the record.
static void _gas_take_units(cell_gas_t *gas, uint16_t species, uint32_t units)
{
    int32_t at = phys_gas_find(gas, species);
    if (at >= 0 && units) phys_gas_take(gas, at, units);
}

static uint32_t _gas_amount(const cell_gas_t *gas, uint16_t species)
{
    int32_t at = phys_gas_find(gas, species);
    return at >= 0 ? gas->species[at].amount : 0;
}

uint32_t _gas_seek(chunk_store_t *store, const physics_params_t *params, const phys_gas_cell_t *view, int32_t x,
                   int32_t y, int32_t z, int32_t direction, uint16_t species, uint32_t units, float gas_temperature,
                   phys_gas_heat_t *heat, phys_change_fn on_change, void *user)
{
    if (!store || !params || !view || view->free == 0 || units == 0) return 0;
    for (uint32_t f = 2; f < 6; f++) {
        int32_t sx = x + PHYS_NEIGHBOURS[f][0], sz = z + PHYS_NEIGHBOURS[f][2];
        phys_gas_cell_t s;
        phys_gas_cell_read(store, params, sx, y, sz, &s);
        if (!s.loaded || s.free == 0 || _gas_room(&s) <= 15) continue;
        phys_gas_cell_t v;
        phys_gas_cell_read(store, params, sx, y + direction, sz, &v);
        bool ok;
        if (!v.loaded)
            ok = direction > 0 && s.condensed == 0 && y >= params->atmosphere_min_y;
        else
            ok = v.free > 0 && _gas_room(&v) > 15 && (direction > 0 ? v.accepts_below : s.releases_below);
        if (!ok) continue;
        if (_gas_frozen(store, sx, y, sz)) return 0;
        uint32_t room = _gas_room(&s);
        return phys_gas_give(store, params, sx, y, sz, species, units < room ? units : room, gas_temperature, heat,
                             on_change, user);
    }
    return 0;
}

bool phys_gas_buoyancy_free(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float ambient_temperature, float temperature)
{
    if (!store || !params) return false;
    phys_gas_cell_t v;
    phys_gas_cell_read(store, params, x, y, z, &v);
    if (!v.loaded) return false;
    const float rho_m = _gas_reference_density(params, &v);
    for (uint32_t i = 0; i < v.gas.count && i < 4; i++) {
        float rho = phys_run_density(v.gas.species[i].block, PHYS_PHASE_GAS);
        if (ambient_temperature < temperature && ambient_temperature > 0.0f)
            rho *= ambient_temperature / temperature;
        phys_gas_cell_t o;
        if (rho < rho_m - 0.01f) {
            phys_gas_cell_read(store, params, x, y + 1, z, &o);
            if (!o.loaded) return v.condensed == 0 && y >= params->atmosphere_min_y;
            if (v.free > 0 && o.free > 0 && o.accepts_below && _gas_room(&o) > 15) return true;
        } else if (rho > rho_m + 0.01f) {
            phys_gas_cell_read(store, params, x, y - 1, z, &o);
            if (!o.loaded) continue;
            if (v.free > 0 && o.free > 0 && v.releases_below && _gas_room(&o) > 15) return true;
        }
    }
    return false;
}

// What the cell step read of its cell before the gas step, read once.
struct gas_cell_read_t {
    const chunk_t *chunk;
    uint32_t cell;
    uint64_t word;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n;
    cell_gas_t gas;
    bool has_entry;
    chunk_dynamics_t entry;
};

// A neighbour's word and runs as its kept view was made from them; a gas
// step changes neither, only records.
struct gas_nb_read_t {
    uint64_t word;
    uint32_t n;
    phys_run_t runs[PHYS_RUNS_MAX];
};

// The volume part of the last view made of a plain cell (an unshaped word
// without strata, whose runs are the word's alone): every plain cell of that
// word has the same, and a step reads a dozen of them. It is made of the
// word, whether the world has a medium and the block definitions, so it is
// kept through one era of the definitions.
struct gas_plain_kept_t {
    uint32_t era;
    uint8_t medium;
    uint8_t ok;
    uint64_t word;
    uint32_t n;
    phys_run_t run;
    phys_gas_cell_t view;
    // Gas densities of the last species (the medium among them) asked, by
    // species' low bits (0: none; a record never holds species 0).
    uint16_t rho_species[16];
    float rho_of[16];
};
static thread_local gas_plain_kept_t t_gas_plain __attribute__((tls_model("initial-exec")));

// The thread's kept plain view, emptied when what it was made under moved.
static inline gas_plain_kept_t *_gas_plain_kept(const physics_params_t *params)
{
    gas_plain_kept_t *k = &t_gas_plain;
    const uint32_t era = phys_kept_era();
    const uint8_t medium = params->medium != 0;
    if (__builtin_expect(k->era != era || k->medium != medium || era == 0, 0)) {
        k->era = era;
        k->medium = medium;
        k->ok = 0;
        memset(k->rho_species, 0, sizeof k->rho_species);
    }
    return k;
}

// phys_run_density of a gas species, kept by the thread for the era.
static inline float _gas_density_kept(gas_plain_kept_t *k, uint16_t species)
{
    if (k->era == 0 || species == 0) return phys_run_density(species, PHYS_PHASE_GAS);
    const uint32_t slot = species & 15u;
    if (k->rho_species[slot] != species) {
        k->rho_of[slot] = phys_run_density(species, PHYS_PHASE_GAS);
        k->rho_species[slot] = species;
    }
    return k->rho_of[slot];
}

// Everything one gas step of a cell works with.
struct gas_step_t {
    const gas_cell_read_t *c; // the cell as the step found it: its word and runs stay so
    chunk_store_t *store;
    const physics_params_t *params;
    int32_t x, y, z;
    float dt;
    phys_change_fn on_change;
    void *user;
    phys_gas_cell_t v; // the cell's view; v.gas is the working copy of its record
    float ta, pa, delta, t;
    // The heat account: its energy and owed condensation are made of the
    // cell as the step found it, and only a step that moves gas reads them,
    // so they are worked out on first use (_gas_heat).
    phys_gas_heat_t heat;
    uint8_t heat_ok;
    float delta0, t0;       // the delta and temperature the step began with
    const phys_gas_cell_t *v0; // the view it began with, kept when condensation is owed
    bool changed;
    bool medium;
    // The six neighbours' views as read, kept while nothing the step writes
    // touches them: a step reads the same few cells a dozen times.
    phys_gas_cell_t *nb; // [6], left unset until read
    gas_nb_read_t *nb_read; // [6], what nb[f] was made from
    uint8_t nb_ok;       // bit f: nb[f] and nb_read[f] are current
    // The cells beside the sides, above (0..3) and below (4..7): only a
    // wall step writes past the six neighbours.
    phys_gas_cell_t *diag; // [8]
    uint8_t diag_ok;
    // What gives into neighbour f left known of it; [6], reset with nb[f].
    phys_gas_target_kept_t *nb_kept;
    // The volume part of the last view made of a plain cell, kept by the
    // thread across steps.
    struct gas_plain_kept_t *plain;
    // The cell's own chunk: nearly every cell the step reads or wakes lies
    // in it, and no step adds or drops a chunk.
    chunk_t *home;
    int32_t hx, hy, hz;
    // The cell and its six neighbours all lie in home: a neighbour's cell is
    // the cell's index plus the face's step.
    bool inner;
};

// The step's heat account, its start-made parts worked out on first use.
static void _gas_heat_make(gas_step_t *s);
static inline phys_gas_heat_t *_gas_heat(gas_step_t *s)
{
    if (__builtin_expect(!s->heat_ok, 0)) _gas_heat_make(s);
    return &s->heat;
}

static void _gas_heat_make(gas_step_t *s)
{
    s->heat_ok = 1;
    const gas_cell_read_t *c = s->c;
    s->heat.energy = phys_chunk_cell_heat_capacity_kept_in(s->plain->era, c->chunk, c->cell, s->params, c->word,
                                                           &c->gas, c->runs, c->n) *
                     s->delta0;
    const chunk_dynamics_t &d = c->entry;
    if (c->has_entry && d.latent < 0.0f) {
        const phys_gas_cell_t &v0 = *s->v0;
        const float p0 = phys_gas_cell_pressure(s->store, s->params, s->x, s->y, s->z, &v0, s->ta, s->pa, s->delta0);
        int32_t at = -1;
        if (phys_gas_condense_pick(s->store, s->params, s->x, s->y, s->z, &v0.gas, p0, s->t0, &at, nullptr, nullptr,
                                   nullptr) &&
            at >= 0) {
            s->heat.condense_matter = v0.gas.species[at].block;
            s->heat.condense_amount = v0.gas.species[at].amount;
            s->heat.condense_latent = d.latent;
        }
    }
}

// The chunk of the step's cell or of a cell one step from it along any of
// the axes (all the step asks of), the step's own without a lookup; NULL
// beyond the position limit, where nothing is read or written.
static inline chunk_t *_gas_chunk_of(const gas_step_t *s, int32_t x, int32_t y, int32_t z)
{
    if (__builtin_expect(s->inner, 1)) return s->home; // all of them lie in it
    const int32_t cx = chunk_coord_of(x), cy = chunk_coord_of(y), cz = chunk_coord_of(z);
    if (cx == s->hx && cy == s->hy && cz == s->hz) return s->home;
    if (!chunk_world_pos_ok(x, y, z)) return nullptr;
    return chunk_store_get(s->store, cx, cy, cz);
}

// A view read without a chunk: a wall when the cell lies beyond the limit.
static inline void _gas_view_beyond_if(int32_t x, int32_t y, int32_t z, phys_gas_cell_t *v)
{
    if (!chunk_world_pos_ok(x, y, z)) phys_gas_view_beyond(v);
}

// _gas_frozen through the step's chunk lookup: a chunk without frozen
// statuses has no frozen cell.
static inline bool _gas_frozen_near(const gas_step_t *s, int32_t x, int32_t y, int32_t z)
{
    return chunk_frozen_count(_gas_chunk_of(s, x, y, z)) != 0 && _gas_frozen(s->store, x, y, z);
}

// _gas_wake through the step's chunk lookup.
static void _gas_wake_near(const gas_step_t *s, int32_t x, int32_t y, int32_t z, uint8_t tiers)
{
    chunk_t *chunk = _gas_chunk_of(s, x, y, z);
    if (!chunk) return;
    const uint32_t cell = chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    chunk_dynamics_wake_keep(chunk, cell, 0.0f, 0.0f, tiers, CHUNK_KEEP_DELTA | CHUNK_KEEP_KEPT);
}

// Whether the cell's runs are its word's alone.
static inline bool _gas_plain(const chunk_t *chunk, uint32_t cell, uint64_t word)
{
    return block_word_shape(word) == 0 && ck_cell_desc_at(chunk, cell)->strata_count == 0;
}

static inline void _gas_plain_keep(gas_step_t *s, uint64_t word, const phys_run_t *runs, uint32_t n,
                                   const phys_gas_cell_t *view)
{
    gas_plain_kept_t *k = s->plain;
    if (k->era == 0) return; // a registry without a stamp cannot vouch for kept views
    k->ok = 1;
    k->word = word;
    k->n = n;
    if (n) k->run = runs[0];
    k->view = *view;
}

// _gas_view_fill of a cell that is not the kept plain one: out of line, so
// the kept case needs no frame for it.
static __attribute__((noinline)) void _gas_view_fill_fresh(gas_step_t *s, const chunk_t *chunk, uint32_t cell,
                                                          uint64_t word, const cell_gas_t *gas, phys_run_t *runs,
                                                          uint32_t *n, phys_gas_cell_t *out)
{
    *n = chunk ? phys_chunk_cell_runs(chunk, cell, word, runs, nullptr) : 0;
    phys_gas_cell_view(chunk, cell, s->params, word, runs, *n, gas, out);
    if (chunk && _gas_plain(chunk, cell, word)) _gas_plain_keep(s, word, runs, *n, out);
}

// The view of a cell read from its chunk (NULL: not loaded), word and record
// (NULL: none), with the runs it was made from.
static inline void _gas_view_fill(gas_step_t *s, const chunk_t *chunk, uint32_t cell, uint64_t word,
                                  const cell_gas_t *gas, phys_run_t *runs, uint32_t *n, phys_gas_cell_t *out)
{
    const gas_plain_kept_t *k = s->plain;
    if (chunk && k->ok && word == k->word && _gas_plain(chunk, cell, word)) {
        *n = k->n;
        if (*n) runs[0] = k->run;
        phys_gas_view_with_record(&k->view, gas, out);
        return;
    }
    _gas_view_fill_fresh(s, chunk, cell, word, gas, runs, n, out);
}

// Reads the neighbour at face f into the kept views from its chunk (NULL:
// not loaded) and its record (NULL: none).
static void _gas_nb_fill(gas_step_t *s, uint32_t f, const chunk_t *chunk, uint32_t cell, const cell_gas_t *gas)
{
    gas_nb_read_t &r = s->nb_read[f];
    r.word = chunk ? ck_block_word(chunk, cell) : 0;
    _gas_view_fill(s, chunk, cell, r.word, gas, r.runs, &r.n, &s->nb[f]);
    if (!chunk)
        _gas_view_beyond_if(s->x + PHYS_NEIGHBOURS[f][0], s->y + PHYS_NEIGHBOURS[f][1], s->z + PHYS_NEIGHBOURS[f][2],
                            &s->nb[f]);
    s->nb_ok |= (uint8_t)(1u << f);
    s->nb_kept[f].known = 0;
}

// Where the neighbour at face f lives: its chunk (null when unloaded) and cell.
struct gas_nb_place_t {
    chunk_t *chunk;
    uint32_t cell;
};

static inline __attribute__((always_inline)) gas_nb_place_t _gas_nb_place(const gas_step_t *s, uint32_t f)
{
    gas_nb_place_t p;
    if (__builtin_expect(s->inner, 1)) {
        p.chunk = s->home;
        p.cell = (uint32_t)((int32_t)s->c->cell + PHYS_FACE_CELL_STEP[f]);
        return p;
    }
    const int32_t nx = s->x + PHYS_NEIGHBOURS[f][0], ny = s->y + PHYS_NEIGHBOURS[f][1], nz = s->z + PHYS_NEIGHBOURS[f][2];
    p.chunk = _gas_chunk_of(s, nx, ny, nz);
    p.cell = chunk_cell_index(chunk_local_of(nx), chunk_local_of(ny), chunk_local_of(nz));
    return p;
}

// Reads the neighbour at face f into the kept views: out of line, so a view
// already kept is found without the frame of a read.
static __attribute__((noinline)) void _gas_nb_read(gas_step_t *s, uint32_t f)
{
    gas_nb_place_t p = _gas_nb_place(s, f);
    cell_gas_t gas;
    const bool has = chunk_gas_get(p.chunk, p.cell, &gas);
    _gas_nb_fill(s, f, p.chunk, p.cell, has ? &gas : nullptr);
}

// The view of the neighbour at face f.
static inline const phys_gas_cell_t *_gas_nb(gas_step_t *s, uint32_t f)
{
    if (!(s->nb_ok & (1u << f))) _gas_nb_read(s, f);
    return &s->nb[f];
}

// The view of the neighbour at face f when it holds a gas record, empty or
// not; NULL without one, which costs no more than looking for the record.
static const phys_gas_cell_t *_gas_nb_record(gas_step_t *s, uint32_t f)
{
    const uint8_t bit = (uint8_t)(1u << f);
    if (!(s->nb_ok & bit)) {
        gas_nb_place_t p = _gas_nb_place(s, f);
        cell_gas_t gas;
        if (!chunk_gas_get(p.chunk, p.cell, &gas)) return nullptr;
        _gas_nb_fill(s, f, p.chunk, p.cell, &gas);
    }
    const phys_gas_cell_t *n = &s->nb[f];
    return n->loaded && (n->gas.count > 0 || n->vacuum) ? n : nullptr;
}

// Whether the neighbour at face f holds a gas record, empty or not: what
// _gas_nb_record tells, without making a view it was not asked for.
static bool _gas_nb_has_record(gas_step_t *s, uint32_t f)
{
    if (s->nb_ok & (1u << f)) {
        const phys_gas_cell_t &n = s->nb[f];
        return n.loaded && (n.gas.count > 0 || n.vacuum);
    }
    const gas_nb_place_t p = _gas_nb_place(s, f);
    return chunk_gas_get(p.chunk, p.cell, nullptr);
}

// _gas_wake_near of the neighbour at face f.
static void _gas_wake_nb(const gas_step_t *s, uint32_t f, uint8_t tiers)
{
    const gas_nb_place_t p = _gas_nb_place(s, f);
    if (!p.chunk) return;
    chunk_dynamics_wake_keep(p.chunk, p.cell, 0.0f, 0.0f, tiers, CHUNK_KEEP_DELTA | CHUNK_KEEP_KEPT);
}

// Gives to the neighbour at face f, keeping its view current.
static uint32_t _gas_give_nb(gas_step_t *s, uint32_t f, uint16_t species, uint32_t units)
{
    const phys_gas_cell_t *view = _gas_nb(s, f);
    const gas_nb_read_t &r = s->nb_read[f];
    phys_gas_cell_t after;
    const uint32_t placed = phys_gas_give_read_kept(s->store, s->params, s->x + PHYS_NEIGHBOURS[f][0],
                                                    s->y + PHYS_NEIGHBOURS[f][1], s->z + PHYS_NEIGHBOURS[f][2], r.word,
                                                    r.runs, r.n, view, species, units, s->t, _gas_heat(s), s->on_change,
                                                    s->user, &after, &s->nb_kept[f]);
    if (placed) {
        s->nb[f] = after;
        s->nb_ok |= (uint8_t)(1u << f);
    }
    return placed;
}

// _gas_seek from the step's cell, its sides read through the kept views.
static uint32_t _gas_seek_nb(gas_step_t *s, int32_t direction, uint16_t species, uint32_t units)
{
    if (s->v.free == 0 || units == 0) return 0;
    for (uint32_t f = 2; f < 6; f++) {
        int32_t sx = s->x + PHYS_NEIGHBOURS[f][0], sz = s->z + PHYS_NEIGHBOURS[f][2];
        const phys_gas_cell_t *side = _gas_nb(s, f);
        if (!side->loaded || side->free == 0 || _gas_room(side) <= 15) continue;
        const uint32_t d = (f - 2) + (direction > 0 ? 0 : 4);
        if (!(s->diag_ok & (1u << d))) {
            const int32_t dy = s->y + direction;
            const chunk_t *chunk = _gas_chunk_of(s, sx, dy, sz);
            const uint32_t lx = chunk_local_of(sx), ly = chunk_local_of(dy), lz = chunk_local_of(sz);
            const uint32_t cell = chunk_cell_index(lx, ly, lz);
            cell_gas_t gas;
            const bool has = chunk_gas_get(chunk, cell, &gas);
            phys_run_t runs[PHYS_RUNS_MAX];
            uint32_t n = 0;
            _gas_view_fill(s, chunk, cell, chunk_block_get(chunk, lx, ly, lz), has ? &gas : nullptr, runs, &n,
                           &s->diag[d]);
            if (!chunk) _gas_view_beyond_if(sx, dy, sz, &s->diag[d]);
            s->diag_ok |= (uint8_t)(1u << d);
        }
        const phys_gas_cell_t &v = s->diag[d];
        bool ok;
        if (!v.loaded)
            ok = direction > 0 && side->condensed == 0 && s->y >= s->params->atmosphere_min_y;
        else
            ok = v.free > 0 && _gas_room(&v) > 15 && (direction > 0 ? v.accepts_below : side->releases_below);
        if (!ok) continue;
        if (_gas_frozen_near(s, sx, s->y, sz)) return 0;
        uint32_t room = _gas_room(side);
        return _gas_give_nb(s, f, species, units < room ? units : room);
    }
    return 0;
}

static float _gas_pressure(gas_step_t *s)
{
    return phys_gas_cell_pressure(s->store, s->params, s->x, s->y, s->z, &s->v, s->ta, s->pa, s->delta);
}

static bool _gas_candidate(const gas_step_t *s, uint32_t f, uint32_t total)
{
    if (s->v.capacity < total) return true;
    return (!s->medium || s->v.vacuum) && total > 0 && f != GAS_UP;
}

// Equalises pressure with the neighbours.
static void _gas_equalise(gas_step_t *s)
{
    uint32_t cand[6];
    float ratio[6];
    uint32_t nc = 0;
    for (uint32_t f = 0; f < 6; f++) {
        if (!_gas_candidate(s, f, s->v.total)) continue;
        const phys_gas_cell_t &n = *_gas_nb(s, f);
        if (!n.loaded || n.free == 0 || !_gas_face_passes(&s->v, &n, f)) continue;
        float r = _gas_ratio_floored(s->params, &n);
        uint32_t at = nc++;
        while (at > 0 && ratio[at - 1] > r) { // stable: equal ratios keep neighbour order
            cand[at] = cand[at - 1];
            ratio[at] = ratio[at - 1];
            at--;
        }
        cand[at] = f;
        ratio[at] = r;
    }
    // A candidate's view is only given to in its own turn, so the ratio it
    // was sorted by still stands then. The cell's own ratio only falls as it
    // gives, and the candidates' only rise along the order: once a candidate
    // is not below the cell, none after it is.
    float mine = _gas_ratio_floored(s->params, &s->v);
    for (uint32_t c = 0; c < nc; c++) {
        const uint32_t f = cand[c];
        const int32_t nx = s->x + PHYS_NEIGHBOURS[f][0], ny = s->y + PHYS_NEIGHBOURS[f][1],
                      nz = s->z + PHYS_NEIGHBOURS[f][2];
        if (!_gas_candidate(s, f, s->v.total)) continue;
        if (!(ratio[c] < mine)) break;
        const phys_gas_cell_t &n = s->nb[f];
        const float floor_ratio = s->medium ? 1.0f : (f == GAS_UP ? 1.0f : 0.0f);
        const float vc = (float)s->v.free * 16.0f / 256.0f, vn = (float)n.free * 16.0f / 256.0f;
        const uint32_t total = s->v.total, tn = n.total;
        auto gap = [&](uint32_t k) {
            return std::fabs(std::fmax(floor_ratio, (float)(total - k) / vc) -
                             std::fmax(floor_ratio, (float)(tn + k) / vn));
        };
        // Each gap is worked out once: the one a step moves to is the next
        // step's start.
        uint32_t k = 0;
        if (total >= 16) {
            float at_k = gap(0);
            while (k + 16 <= total) {
                const float next = gap(k + 16);
                if (!(next < at_k - 0.0001f)) break;
                k += 16;
                at_k = next;
            }
        }
        if (k == 0 || (k >> 4) == 0 || total < 16) continue;
        const uint32_t p = (k < total ? k : total) >> 4;
        const uint32_t packets = total >> 4;
        uint32_t share[4] = {}, given = 0;
        const cell_gas_t before = s->v.gas;
        for (uint32_t i = 0; i < before.count; i++) {
            share[i] = packets ? (uint32_t)((uint64_t)p * (before.species[i].amount >> 4) / packets) : 0;
            given += share[i];
        }
        while (given < p) {
            int32_t best = -1;
            int64_t best_rem = -1;
            for (uint32_t i = 0; i < before.count; i++) {
                int64_t rem = (int64_t)(before.species[i].amount >> 4) - share[i];
                if (rem > best_rem) {
                    best_rem = rem;
                    best = (int32_t)i;
                }
            }
            if (best < 0 || best_rem <= 0) break;
            share[best]++;
            given++;
        }
        if (_gas_frozen_near(s, nx, ny, nz)) continue;
        for (uint32_t i = 0; i < before.count; i++) {
            if (!share[i]) continue;
            uint32_t placed = _gas_give_nb(s, f, before.species[i].block, share[i] * 16);
            if (!placed) continue;
            _gas_take_units(&s->v.gas, before.species[i].block, placed);
            s->changed = true;
        }
        _gas_view_set(&s->v, &s->v.gas);
        mine = _gas_ratio_floored(s->params, &s->v);
    }
}

// phys_cell_heat_capacity_at_kept of a loaded cell whose word and runs the
// step holds, with its record as stored now.
static float _gas_capacity_stored(const gas_step_t *s, const chunk_t *chunk, uint32_t cell, uint64_t word,
                                  const phys_run_t *runs, uint32_t n)
{
    cell_gas_t gas;
    const bool has = chunk_gas_get(chunk, cell, &gas);
    return phys_chunk_cell_heat_capacity_kept_in(s->plain->era, chunk, cell, s->params, word, has ? &gas : nullptr,
                                                 runs, n);
}

// Exchanges equal amounts of the rising species with the heaviest sinking one
// of the cell above; false when no swap can be made.
static bool _gas_swap(gas_step_t *s, uint16_t species, float rho)
{
    const int32_t ux = s->x, uy = s->y + 1, uz = s->z;
    if (_gas_frozen_near(s, ux, uy, uz)) return false;
    const phys_gas_cell_t u = *_gas_nb(s, GAS_UP);
    if (!u.loaded || u.gas.count == 0) return false;
    // physics_ambient_at and phys_cell_delta of the cell above, read from
    // its chunk (loaded, as its view shows).
    const chunk_t *uc = _gas_chunk_of(s, ux, uy, uz);
    const uint32_t ulx = chunk_local_of(ux), uly = chunk_local_of(uy), ulz = chunk_local_of(uz);
    float ta_u = 0.0f, pa_u = 0.0f;
    physics_ambient(s->params, ux, uy, uz, &ta_u, &pa_u);
    ta_u += phys_field_offset_in(uc, ulx, uly, ulz);
    chunk_dynamics_t ud;
    const float d_u = chunk_dynamics_get(uc, chunk_cell_index(ulx, uly, ulz), &ud) && std::isfinite(ud.delta)
                          ? ud.delta
                          : 0.0f;
    const float t_u = ta_u + d_u;
    int32_t pick = -1;
    float heaviest = 0.0f;
    for (uint32_t i = 0; i < u.gas.count; i++) {
        float r = _gas_density_kept(s->plain, u.gas.species[i].block);
        if (ta_u > 0.0f && t_u > 0.0f) r *= std::fmin(1.0f, ta_u / t_u);
        if (r > rho + 0.01f && (pick < 0 || r > heaviest)) {
            pick = (int32_t)i;
            heaviest = r;
        }
    }
    if (pick < 0) return false;
    const uint16_t other = u.gas.species[pick].block;
    const uint32_t mine = _gas_amount(&s->v.gas, species);
    const uint32_t m = mine < u.gas.species[pick].amount ? mine : u.gas.species[pick].amount;
    if (m == 0) return false;
    cell_gas_t up = u.gas, here = s->v.gas;
    phys_gas_take(&up, pick, m);
    _gas_take_units(&here, species, m);
    if (!phys_gas_fits(&up, species, m) || !phys_gas_fits(&here, other, m)) return false;
    phys_gas_put(&up, species, m);
    phys_gas_put(&here, other, m);

    // Both cells' capacities as stored, before and after: the words and runs
    // are those the step read (gas steps move gas only), the records are
    // read afresh.
    const uint32_t ucell = chunk_cell_index(ulx, uly, ulz);
    const gas_nb_read_t &ur = s->nb_read[GAS_UP];
    const gas_cell_read_t *c = s->c;
    const float hc_u0 = _gas_capacity_stored(s, uc, ucell, ur.word, ur.runs, ur.n);
    const float rising = phys_gas_heat_capacity(species, m), sinking = phys_gas_heat_capacity(other, m);
    s->nb_ok &= (uint8_t)~(1u << GAS_UP);
    if (!chunk_store_gas_set(s->store, ux, uy, uz, up.species, up.count)) return false;
    if (!chunk_store_gas_set(s->store, s->x, s->y, s->z, here.species, here.count)) {
        chunk_store_gas_set(s->store, ux, uy, uz, u.gas.species, u.gas.count);
        return false;
    }
    // Heat mixes by capacity: the rising gas carries this cell's temperature
    // up, the sinking gas the upper cell's down. Equal units change places,
    // so neither cell's medium share changes. This cell's heat goes through
    // its account: its stored record is still the one the step began with,
    // not what the step has left in it.
    const float hc_u1 = _gas_capacity_stored(s, uc, ucell, ur.word, ur.runs, ur.n);
    const float hc_c1 = _gas_capacity_stored(s, c->chunk, c->cell, c->word, c->runs, c->n);
    if (hc_u1 > 0.0f) {
        float d_new = ((hc_u0 - sinking) * d_u + rising * (s->t - ta_u)) / hc_u1;
        if (std::isfinite(d_new))
            chunk_store_dynamics_wake(s->store, ux, uy, uz, d_new, 0.0f, _gas_moved_tiers(d_new));
    }
    phys_gas_heat_t *heat = _gas_heat(s);
    heat->energy += sinking * (t_u - s->ta) - rising * (s->t - s->ta);
    if (hc_c1 > 0.0f) {
        float d_new = heat->energy / hc_c1;
        if (std::isfinite(d_new)) {
            s->delta = d_new;
            s->t = s->ta + d_new;
        }
    }
    chunk_store_dynamics_wake_keep(s->store, s->x, s->y, s->z, s->delta, 0.0f, CHUNK_TIER_GAS, CHUNK_KEEP_KEPT);
    _gas_report(s->store, ux, uy, uz, s->on_change, s->user);
    _gas_view_set(&s->v, &here);
    s->changed = true;
    return true;
}

// Moves a gas that is lighter than the reference up.
static void _gas_rise(gas_step_t *s, uint16_t species, uint32_t amount, float rho)
{
    // Read in place: every use comes before a give could change it.
    const phys_gas_cell_t &u = *_gas_nb(s, GAS_UP);
    if (!u.loaded) {
        if (s->v.condensed != 0 || s->y < s->params->atmosphere_min_y) return;
        if (s->params->on_vent)
            s->params->on_vent(s->params->vent_user, species, (uint16_t)(amount > 65535 ? 65535 : amount), s->x, s->y,
                               s->z);
        _gas_heat(s)->energy -= phys_gas_heat_capacity(species, amount) * s->delta;
        _gas_take_units(&s->v.gas, species, amount);
        _gas_view_set(&s->v, &s->v.gas);
        s->heat.medium_exchanged = 1;
        s->changed = true;
        return;
    }
    if (s->v.free > 0 && u.free > 0 && u.accepts_below) {
        if (u.total < u.capacity) {
            uint32_t room = u.capacity - u.total, placed = 0;
            if (!_gas_frozen_near(s, s->x, s->y + 1, s->z))
                placed = _gas_give_nb(s, GAS_UP, species, amount < room ? amount : room);
            if (placed) {
                _gas_take_units(&s->v.gas, species, placed);
                _gas_view_set(&s->v, &s->v.gas);
                s->changed = true;
                return;
            }
            if (room > 15) {
                uint32_t moved = _gas_seek_nb(s, 1, species, amount);
                if (moved) {
                    _gas_take_units(&s->v.gas, species, moved);
                    _gas_view_set(&s->v, &s->v.gas);
                    s->changed = true;
                }
                return;
            }
        }
        if (_gas_swap(s, species, rho)) return;
    }
    uint32_t moved = _gas_seek_nb(s, 1, species, amount);
    if (moved) {
        _gas_take_units(&s->v.gas, species, moved);
        _gas_view_set(&s->v, &s->v.gas);
        s->changed = true;
    }
}

// Moves a gas that is heavier than the reference down, or aside over a hot cell.
static void _gas_sink(gas_step_t *s, uint16_t species, uint32_t amount)
{
    if (!s->v.releases_below) return;
    const int32_t bx = s->x, by = s->y - 1, bz = s->z;
    const phys_gas_cell_t &b = *_gas_nb(s, GAS_DOWN); // read before any give into it
    uint32_t moved = 0;
    if (b.loaded && b.free > 0) {
        float tb = physics_cell_temperature(s->store, s->params, bx, by, bz);
        if (tb > s->t + s->params->gas_updraft) {
            int32_t best = -1;
            float best_t = 0.0f;
            uint32_t best_room = 0;
            for (uint32_t f = 2; f < 6; f++) {
                int32_t sx = s->x + PHYS_NEIGHBOURS[f][0], sz = s->z + PHYS_NEIGHBOURS[f][2];
                const phys_gas_cell_t &side = *_gas_nb(s, f);
                if (!side.loaded || side.free == 0 || _gas_room(&side) <= 15) continue;
                float ts = physics_cell_temperature(s->store, s->params, sx, s->y, sz);
                if (!(ts < tb - 1.0f)) continue;
                // A side over an updraft of its own would turn the gas aside
                // again, back here as likely as not: it stays where it is.
                phys_gas_cell_t under;
                phys_gas_cell_read(s->store, s->params, sx, by, sz, &under);
                if (under.loaded && under.free > 0 &&
                    physics_cell_temperature(s->store, s->params, sx, by, sz) > s->t + s->params->gas_updraft)
                    continue;
                if (best < 0 || ts < best_t) {
                    best = (int32_t)f;
                    best_t = ts;
                    best_room = _gas_room(&side);
                }
            }
            if (best >= 0) moved = _gas_give_nb(s, (uint32_t)best, species, amount < best_room ? amount : best_room);
            if (moved) {
                _gas_take_units(&s->v.gas, species, moved);
                _gas_view_set(&s->v, &s->v.gas);
                s->changed = true;
            }
            return;
        }
        uint32_t room = _gas_room(&b);
        if (room > 0) {
            moved = _gas_give_nb(s, GAS_DOWN, species, amount < room ? amount : room);
            if (moved) {
                _gas_take_units(&s->v.gas, species, moved);
                _gas_view_set(&s->v, &s->v.gas);
                s->changed = true;
                return;
            }
        }
    }
    moved = _gas_seek_nb(s, -1, species, amount);
    if (moved) {
        _gas_take_units(&s->v.gas, species, moved);
        _gas_view_set(&s->v, &s->v.gas);
        s->changed = true;
    }
}

// _gas_reference_density through the thread's kept densities.
static float _gas_reference_density_kept(const gas_step_t *s)
{
    if (s->params->medium == 0 || s->v.vacuum) return s->params->vacuum_escape_density;
    return _gas_density_kept(s->plain, s->params->medium);
}

// Rises and sinks the cell's gases; known (when not NULL) is the pressure
// the view gave while it held known_total units.
static void _gas_buoyancy(gas_step_t *s, const float *known, uint32_t known_total)
{
    const float p = known && known_total == s->v.total ? *known : _gas_pressure(s);
    const float rho_m = _gas_reference_density_kept(s);
    const cell_gas_t copy = s->v.gas;
    for (uint32_t i = 0; i < copy.count; i++) {
        const uint16_t species = copy.species[i].block;
        const uint32_t amount = _gas_amount(&s->v.gas, species);
        if (!amount) continue;
        if (phys_gas_cell_phase_in(s->plain->era, s->params, species, PHYS_PHASE_GAS, s->t, p) != PHYS_PHASE_GAS) {
            _gas_wake_near(s, s->x, s->y, s->z, CHUNK_TIER_HEAT);
            continue;
        }
        float rho = _gas_density_kept(s->plain, species);
        if (s->ta > 0.0f && s->t > 0.0f) rho *= std::fmin(1.0f, s->ta / s->t);
        if (rho < rho_m - 0.01f) _gas_rise(s, species, amount, rho);
        else if (rho > rho_m + 0.01f) _gas_sink(s, species, amount);
    }
}

static void _gas_spread(gas_step_t *s)
{
    const cell_gas_t copy = s->v.gas;
    for (uint32_t i = 0; i < copy.count; i++) {
        const uint16_t species = copy.species[i].block;
        const uint32_t mine = _gas_amount(&s->v.gas, species);
        int32_t best = -1;
        uint32_t least = 0, best_room = 0;
        for (uint32_t f = 2; f < 6; f++) {
            const phys_gas_cell_t &side = *_gas_nb(s, f);
            if (!side.loaded || side.free == 0) continue;
            uint32_t has = _gas_amount(&side.gas, species);
            if (has + 32 > mine) continue;
            if (best < 0 || has < least) {
                best = (int32_t)f;
                least = has;
                best_room = _gas_room(&side);
            }
        }
        if (best < 0 || best_room == 0) continue;
        uint32_t want = (mine - least) / 2;
        uint32_t placed = _gas_give_nb(s, (uint32_t)best, species, want < best_room ? want : best_room);
        if (placed) {
            _gas_take_units(&s->v.gas, species, placed);
            _gas_view_set(&s->v, &s->v.gas);
            s->changed = true;
        }
    }
}

// Whether the cell above can take gas bubbling out of a full liquid cell.
static bool _gas_bubble_target(gas_step_t *s, phys_gas_cell_t *u)
{
    const int32_t ux = s->x, uy = s->y + 1, uz = s->z;
    *u = *_gas_nb(s, GAS_UP);
    if (!u->loaded || u->free != 0 || !_gas_chunk_of(s, ux, uy, uz) || _gas_frozen_near(s, ux, uy, uz))
        return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(s->store, ux, uy, uz, runs, nullptr);
    bool liquid = false;
    for (uint32_t i = 0; i < n; i++) {
        if (runs[i].matter == 0 || phys_is_medium(s->params, runs[i].matter, runs[i].phase)) continue;
        if (runs[i].phase == PHYS_PHASE_SOLID) return false;
        liquid |= runs[i].phase == PHYS_PHASE_LIQUID;
    }
    return liquid;
}

// Gas inside a cell without gas volume. True when it went on to the finish.
static bool _gas_trapped(gas_step_t *s)
{
    for (int round = 0; round < 6 && s->v.gas.count > 0; round++) {
        int32_t best = -1;
        float best_ratio = 0.0f;
        for (uint32_t f = 0; f < 6; f++) {
            const phys_gas_cell_t &n = *_gas_nb(s, f);
            if (!n.loaded || n.free == 0) continue;
            float r = phys_gas_ratio(&n);
            if (best < 0 || r < best_ratio) {
                best = (int32_t)f;
                best_ratio = r;
            }
        }
        if (best >= 0) {
            const cell_gas_t copy = s->v.gas;
            uint32_t placed_all = 0;
            for (uint32_t i = 0; i < copy.count; i++) {
                uint32_t placed = _gas_give_nb(s, (uint32_t)best, copy.species[i].block, copy.species[i].amount);
                if (placed) _gas_take_units(&s->v.gas, copy.species[i].block, placed);
                placed_all += placed;
            }
            _gas_view_set(&s->v, &s->v.gas);
            if (!placed_all) return s->changed;
            s->changed = true;
            continue;
        }
        phys_gas_cell_t u;
        if (!_gas_bubble_target(s, &u)) return s->changed;
        const int32_t ux = s->x, uy = s->y + 1, uz = s->z;
        cell_gas_t up = u.gas;
        float moved_hc = 0.0f;
        const cell_gas_t copy = s->v.gas;
        for (uint32_t i = 0; i < copy.count; i++) {
            if (!phys_gas_fits(&up, copy.species[i].block, copy.species[i].amount)) continue;
            phys_gas_put(&up, copy.species[i].block, copy.species[i].amount);
            moved_hc += phys_gas_heat_capacity(copy.species[i].block, copy.species[i].amount);
            _gas_take_units(&s->v.gas, copy.species[i].block, copy.species[i].amount);
        }
        if (moved_hc == 0.0f && s->v.gas.count == copy.count) return s->changed;
        const float hc_u0 = phys_cell_heat_capacity_at_kept(s->store, s->params, ux, uy, uz);
        const float t_u = physics_cell_temperature(s->store, s->params, ux, uy, uz);
        s->nb_ok &= (uint8_t)~(1u << GAS_UP);
        if (!chunk_store_gas_set(s->store, ux, uy, uz, up.species, up.count)) {
            s->v.gas = copy;
            _gas_view_set(&s->v, &s->v.gas);
            return s->changed;
        }
        _gas_heat(s)->energy -= (s->t - s->ta) * moved_hc;
        float ta_u = 0.0f;
        physics_ambient_at(s->store, s->params, ux, uy, uz, &ta_u, nullptr);
        const float hc_u1 = phys_cell_heat_capacity_at_kept(s->store, s->params, ux, uy, uz);
        float t_new = hc_u1 > 0.0f ? (hc_u0 * t_u + moved_hc * s->t) / hc_u1 : t_u;
        if (!std::isfinite(t_new)) t_new = t_u;
        chunk_store_dynamics_wake_keep(s->store, ux, uy, uz, t_new - ta_u, 0.0f, _gas_moved_tiers(t_new - ta_u),
                                       CHUNK_KEEP_KEPT);
        _gas_report(s->store, ux, uy, uz, s->on_change, s->user);
        _gas_view_set(&s->v, &s->v.gas);
        s->changed = true;
        return true;
    }
    return true;
}

// Writes the cell's record and temperature back and wakes the neighbours
// that should move next.
static bool _gas_finish(gas_step_t *s, const cell_gas_t *start)
{
    const int32_t x = s->x, y = s->y, z = s->z;
    _gas_heat(s);
    chunk_t *home = s->home;
    const uint32_t cell = s->c->cell;
    if (home) chunk_gas_set(home, cell, s->v.gas.species, s->v.gas.count);
    if (s->v.gas.count == 0) phys_gas_vacated(s->store, s->params, x, y, z, s->heat.medium_exchanged != 0);
    const uint16_t burnt = s->heat.burn_matter;
    if (burnt != 0 && phys_gas_find(start, burnt) >= 0 && phys_gas_find(&s->v.gas, burnt) < 0 &&
        phys_fire_fuel_def(s->store, s->params, x, y, z, 0) == 0)
        phys_cell_burn_set(s->store, x, y, z, 0, 0.0f);
    chunk_dynamics_t d{};
    uint32_t place;
    const bool has = chunk_dynamics_find(home, cell, &d, &place);
    if (s->heat.condense_matter != 0 && has && s->heat.condense_latent != d.latent)
        chunk_dynamics_set_latent(home, cell, s->heat.condense_latent);
    // The cell as written, read once for its capacity and its view below:
    // waking and reporting change neither. Gas steps move gas only, so the
    // word and runs are still those the step began with.
    const chunk_t *chunk = home;
    const uint64_t word = chunk ? s->c->word : 0;
    const phys_run_t *runs = s->c->runs;
    const uint32_t n_runs = chunk ? s->c->n : 0;
    cell_gas_t now;
    const bool has_now = chunk_gas_get(chunk, cell, &now);
    const float hc = phys_chunk_cell_heat_capacity_kept_in(s->plain->era, chunk, cell, s->params, word,
                                                           has_now ? &now : nullptr, runs, n_runs);
    float delta = s->delta;
    if (hc != 0.0f) {
        float dn = s->heat.energy / hc;
        if (std::isfinite(dn)) delta = dn;
    }
    if (has) chunk_dynamics_wake_at(home, cell, place, delta, d.kept, 3);
    phys_gas_cell_t self;
    if (chunk)
        phys_gas_view_with_record(&s->v, has_now ? &now : nullptr, &self); // the step changed only the record
    else
        phys_gas_cell_view(chunk, cell, s->params, word, runs, n_runs, has_now ? &now : nullptr, &self);
    if (s->on_change) s->on_change(s->user, x, y, z, word, delta, PHYS_CHANGE_GAS);

    for (uint32_t f = GAS_DOWN; f <= GAS_UP; f++)
        if (_gas_nb_has_record(s, f)) _gas_wake_nb(s, f, CHUNK_TIER_GAS);
    const float mine = _gas_ratio_floored(s->params, &self);
    for (uint32_t f = 2; f < 6; f++) {
        const phys_gas_cell_t *record = _gas_nb_record(s, f);
        if (!record) continue;
        const phys_gas_cell_t &n = *record;
        bool wake = n.free == 0;
        if (!wake && (s->medium || n.total > 0)) wake = _gas_ratio_floored(s->params, &n) > mine;
        if (!wake && _gas_room(&self) > 15)
            for (uint32_t i = 0; i < n.gas.count && !wake; i++)
                wake = n.gas.species[i].amount >= _gas_amount(&self.gas, n.gas.species[i].block) + 32;
        if (wake) _gas_wake_nb(s, f, CHUNK_TIER_GAS);
    }
    return true;
}

// plain is the thread's kept plain view as _gas_plain_kept gave it for the step.
static bool _gas_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      const gas_cell_read_t *c, gas_plain_kept_t *plain, float delta, float dt,
                      phys_change_fn on_change, void *user)
{
    // Every field is set below or by the view fill before it is read: the
    // step's state is too large to clear whole for every cell.
    gas_step_t s;
    s.heat = phys_gas_heat_t{};
    s.heat_ok = 0;
    s.v0 = nullptr;
    s.changed = false;
    s.nb_ok = s.diag_ok = 0;
    phys_gas_cell_t nb[6], diag[8]; // filled as read
    gas_nb_read_t nb_read[6];
    phys_gas_target_kept_t nb_kept[6];
    s.nb = nb;
    s.nb_kept = nb_kept;
    s.nb_read = nb_read;
    s.diag = diag;
    s.store = store;
    s.params = params;
    s.x = x;
    s.y = y;
    s.z = z;
    s.dt = dt;
    s.on_change = on_change;
    s.user = user;
    s.medium = params->medium != 0;
    s.c = c;
    s.hx = chunk_coord_of(x), s.hy = chunk_coord_of(y), s.hz = chunk_coord_of(z);
    // The caller looked the chunk up in the store just before, and nothing
    // since has added or dropped one.
    s.home = const_cast<chunk_t *>(c->chunk);
    s.inner = phys_cell_inner(c->cell);
    s.plain = plain;
    if (_gas_plain(c->chunk, c->cell, c->word)) {
        if (s.plain->ok && s.plain->word == c->word) {
            phys_gas_view_with_record(&s.plain->view, &c->gas, &s.v);
        } else {
            phys_gas_cell_view(c->chunk, c->cell, params, c->word, c->runs, c->n, &c->gas, &s.v);
            _gas_plain_keep(&s, c->word, c->runs, c->n, &s.v);
        }
    } else {
        phys_gas_cell_view(c->chunk, c->cell, params, c->word, c->runs, c->n, &c->gas, &s.v);
    }
    if (!s.v.loaded || s.v.gas.count == 0) return false;
    // physics_ambient_at, its field offset read from the chunk at hand.
    physics_ambient(params, x, y, z, &s.ta, &s.pa);
    s.ta += phys_field_offset_in(s.home, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    s.delta = delta;
    s.t = s.ta + delta;
    const cell_gas_t start = s.v.gas;

    s.delta0 = delta;
    s.t0 = s.t;
    s.heat.ambient_temperature = s.ta;
    status_entry_t burn{};
    if (chunk_status_count(s.home) != 0) // a chunk without statuses has no burning cell
        chunk_store_status_get(store, x, y, z, status_burning_id(), &burn);
    s.heat.burn_matter = burn.block;
    s.heat.burn_left = burn.value;
    phys_gas_cell_t v0;
    if (c->has_entry && c->entry.latent < 0.0f) {
        v0 = s.v;
        s.v0 = &v0;
    }

    // Spent medium under an open sky leaves into the ambient field.
    {
        const cell_gas_t copy = s.v.gas;
        int sky = -1; // looked up once, only when a spent gas is there
        const uint16_t spent = phys_fire_spent_in(s.plain->era, params);
        for (uint32_t i = 0; i < copy.count; i++) {
            const uint16_t sp = copy.species[i].block;
            if (spent == 0 || sp != spent) continue;
            if (sky < 0) sky = phys_sky_open(store, params, x, y, z) ? 1 : 0;
            if (!sky) break;
            float q = phys_gas_heat_capacity(sp, copy.species[i].amount) * delta;
            if (q != 0.0f && !phys_field_deposit_brick(store, params, x, y, z, q)) continue;
            _gas_heat(&s)->energy -= q;
            _gas_take_units(&s.v.gas, sp, copy.species[i].amount);
            s.heat.medium_exchanged = 1;
            s.changed = true;
        }
        _gas_view_set(&s.v, &s.v.gas);
    }

    bool wall_keep = false;
    if (s.v.free == 0) {
        if (!_gas_trapped(&s)) return false;
        return _gas_finish(&s, &start);
    }
    _gas_equalise(&s);
    float wall_p = 0.0f;
    uint32_t wall_total = 0;
    const float *wall_asked = nullptr;
    if (s.v.total > s.v.capacity) {
        bool keep = false;
        uint8_t open = 0; // the kept neighbours with gas volume need no wall rating
        for (uint32_t f = 0; f < 6; f++)
            if ((s.nb_ok & (1u << f)) && (!s.nb[f].loaded || s.nb[f].free != 0)) open |= (uint8_t)(1u << f);
        // The pressure depends on the view's total alone among what the wall
        // step may change; the buoyancy takes it again when that stands.
        wall_p = _gas_pressure(&s);
        wall_total = s.v.total;
        wall_asked = &wall_p;
        const bool leaked = phys_wall_gas_step_open(store, params, x, y, z, &s.v, wall_p, s.t, dt, _gas_heat(&s),
                                                    on_change, user, &keep, open);
        if (leaked) s.changed = true;
        wall_keep = keep;
        _gas_view_set(&s.v, &s.v.gas); // the wall step keeps the view's record current
        // A wall that neither leaked nor took load wrote nothing; one that did
        // may have burst, so every neighbour is read again.
        if (leaked || keep) s.nb_ok = s.diag_ok = 0;
    }
    _gas_buoyancy(&s, wall_asked, wall_total);
    _gas_spread(&s);
    if (!s.changed) return wall_keep;
    return _gas_finish(&s, &start);
}

// The cell step, with the awake entry the caller read just before (NULL: read
// it here); an entry read before anything below writes the cell stands.
static bool _gas_cell_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           float dt, phys_change_fn on_change, void *user, const chunk_t *chunk,
                           const chunk_dynamics_t *known, bool known_has, bool *wrote)
{
    gas_cell_read_t c;
    c.chunk = chunk;
    if (!c.chunk) return false; // nothing below reads or writes an unloaded cell
    const uint32_t lx = chunk_local_of(x), ly = chunk_local_of(y), lz = chunk_local_of(z);
    c.cell = chunk_cell_index(lx, ly, lz);
    bool has_gas = chunk_gas_get(c.chunk, c.cell, &c.gas);
    if (params->medium != 0 && has_gas && c.gas.count == 0) { // a vacuum
        *wrote = true;
        phys_gas_cell_t v;
        phys_gas_cell_read(store, params, x, y, z, &v);
        if (v.free == 0 || _medium_reaches(store, params, x, y, z)) {
            chunk_store_gas_vacuum_set(store, x, y, z, false);
            _gas_report(store, x, y, z, on_change, user);
            for (const auto &n : PHYS_NEIGHBOURS) {
                int32_t nx = x + n[0], ny = y + n[1], nz = z + n[2];
                if (block_word_id(chunk_store_block_get(store, nx, ny, nz)) == 0) continue;
                if (phys_cell_is_vacuum(store, params, nx, ny, nz)) _gas_wake(store, nx, ny, nz, CHUNK_TIER_GAS);
            }
            c.chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
            if (!c.chunk) return false;
            has_gas = chunk_gas_get(c.chunk, c.cell, &c.gas);
            known = nullptr;
        }
    }
    if (!(params->gravity > 0.0f)) return false;
    c.word = chunk_block_get(c.chunk, lx, ly, lz);
    chunk_strata_t strata;
    const bool stacked = block_word_shape(c.word) == 0 && chunk_strata_get(c.chunk, c.cell, &strata);
    c.n = 0;
    if (stacked) {
        c.n = phys_chunk_cell_runs(c.chunk, c.cell, c.word, c.runs, nullptr);
        for (uint32_t i = 0; i < c.n; i++) {
            if (c.runs[i].phase == PHYS_PHASE_GAS && c.runs[i].matter != 0 &&
                !phys_is_medium(params, c.runs[i].matter, c.runs[i].phase)) {
                *wrote = true;
                phys_cell_write_runs(store, params, x, y, z, c.runs, c.n);
                c.chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
                if (!c.chunk) return false;
                c.word = chunk_block_get(c.chunk, lx, ly, lz);
                c.n = phys_chunk_cell_runs(c.chunk, c.cell, c.word, c.runs, nullptr);
                has_gas = chunk_gas_get(c.chunk, c.cell, &c.gas);
                known = nullptr;
                break;
            }
        }
    }
    // Most awake cells of a busy scene hold no gas at all (a pool's water):
    // the step would read their whole view only to find no record.
    if (!has_gas || c.gas.count == 0) return false;
    // An unshaped cell without strata is its word's run alone, as the kept
    // plain view of its word holds it.
    gas_plain_kept_t *plain = _gas_plain_kept(params);
    if (!stacked) {
        if (block_word_shape(c.word) == 0 && plain->ok && plain->word == c.word) {
            c.n = plain->n;
            if (c.n) c.runs[0] = plain->run;
        } else {
            c.n = phys_chunk_cell_runs(block_word_shape(c.word) == 0 ? nullptr : c.chunk, c.cell, c.word, c.runs,
                                       nullptr);
        }
    }
    if (known) {
        c.has_entry = known_has;
        c.entry = *known;
    } else {
        c.has_entry = chunk_dynamics_get(c.chunk, c.cell, &c.entry);
    }
    const float delta = c.has_entry && std::isfinite(c.entry.delta) ? c.entry.delta : 0.0f;
    *wrote = true;
    return _gas_step(store, params, x, y, z, &c, plain, delta, dt, on_change, user);
}

bool phys_gas_cell_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float dt,
                        phys_change_fn on_change, void *user)
{
    if (!store || !params) return false;
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    bool wrote = false;
    return _gas_cell_step(store, params, x, y, z, dt, on_change, user, chunk, nullptr, false, &wrote);
}

bool phys_gas_cell_step_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float dt, phys_change_fn on_change, void *user, const chunk_t *chunk, bool has_entry,
                             const chunk_dynamics_t *entry, bool *wrote)
{
    bool any = false;
    if (!wrote) wrote = &any;
    *wrote = false;
    if (!store || !params || !entry) return false;
    return _gas_cell_step(store, params, x, y, z, dt, on_change, user, chunk, entry, has_entry, wrote);
}
