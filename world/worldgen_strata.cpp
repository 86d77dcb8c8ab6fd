// Worldgen strata, gates and carvers: parsing from a generator definition,
// block and tag resolution into generator block states, phase baking and the
// static narrowing of depth bounds.
#include "world/worldgen_strata.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
// Generation reads the ambient conditions the physics keys define.
#include "physics/physics_params.h"
#include "world/chunk.h"

// Turns the strata and carver arrays of a generator definition into compact structures for
// generation. Each element first gets a gate: a compiled condition, bounds derived from it and
// optional climates. Block names and tags are then resolved to lists of packed states with their
// generation limits. While parsing, the variables and features in use are gathered into
// caller-owned masks and flags, which are only ever added to. Elements that fail are freed and
// skipped, so the kept ones stay packed at the front of the returned array.
#define WG_TAG "Worldgen"
// A state holds the block id in its low 16 bits and the phase in its top two.
#define WG_PHASE_MASK (3ull << 62)
#define WG_FILL_MASK (0xffull << BLOCK_WORD_FILL_SHIFT)

// ------------------------------------------------------------------ states

uint64_t wg_state_from_def(uint16_t block)
{
    // Id 0 stays the all-zero state. An id without a definition keeps just its id, with phase bits
    // 0.
    if (block == 0)
        return 0;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def)
        return block;
    // A fixed temperature and pressure give a starting phase; wg_state_phase_bake replaces it once
    // local conditions are known.
    uint8_t phase = physics_condensed_phase_for(def, 288.15f, 100000.0f);
    return (uint64_t)block | ((uint64_t)(phase & 3) << 62);
}

uint64_t wg_state_phase_bake(uint64_t state, float temperature, float pressure)
{
    uint16_t id = (uint16_t)(state & 0xffff);
    if (id == 0)
        return state;
    const block_def_t *def = blocks_def_by_id(id);
    if (!def)
        return state;
    uint8_t phase = physics_condensed_phase_for(def, temperature, pressure);
    // The old phase must be cleared before the new one is merged, or the bits of both would mix.
    // The remaining bits pass through, except that a liquid also loses its fill bits.
    uint64_t out = (state & ~WG_PHASE_MASK) | ((uint64_t)(phase & 3) << 62);
    if (phase == PHYS_PHASE_LIQUID)
        out &= ~WG_FILL_MASK;
    return out;
}

uint64_t wg_expr_mask(const wg_expr_t *expression, const wg_vars_t *vars)
{
    if (!expression)
        return 0;
    uint32_t count = worldgen_vars_count(vars);
    // Keeps one bit per known variable: a count of 3 gives binary 111. Shifting a 64-bit value by
    // 64 is undefined, so a full set is handled separately.
    uint64_t keep = count >= 64 ? ~0ull : ((1ull << count) - 1);
    return expression->mask & keep;
}

// ------------------------------------------------------------------ candidates

struct _wg_cands_builder_t {
    // Growing list of states shared by a recursive tag walk. After a failure, states still holds
    // the old array, which the caller must free.
    uint64_t *states;
    int32_t count;
    int32_t capacity;
    bool failed;
};

static void _worldgen_cands_push(_wg_cands_builder_t *b, uint64_t state)
{
    // Once an allocation has failed, later pushes do nothing, so the recursion can unwind without
    // checking each call.
    if (b->failed)
        return;
    if (b->count == b->capacity) {
        int32_t capacity = b->capacity ? b->capacity * 2 : 8;
        // The result goes to a separate pointer because a failed realloc leaves the old array
        // allocated; overwriting b->states would leak it.
        uint64_t *grown = (uint64_t *)mem_realloc_q(b->states, (size_t)capacity * sizeof(uint64_t));
        if (!grown) {
            b->failed = true;
            return;
        }
        b->states = grown;
        b->capacity = capacity;
    }
    b->states[b->count++] = state;
}

// Adds one block, or walks a tag's values in order and calls itself for nested tags. Duplicates
// are kept, so a block reached twice takes two entries. Unknown names and missing tags add
// nothing.
static void _worldgen_block_resolve_depth(_wg_cands_builder_t *b, const char *name, int depth)
{
    if (!name || !*name)
        return;
    if (name[0] != '#') {
        uint16_t id = blocks_id_get(name);
        if (id != 0)
            _worldgen_cands_push(b, wg_state_from_def(id));
        return;
    }
    const char *colon = strchr(name + 1, ':');
    // A tag needs text on both sides of the colon; anything else is ignored.
    if (!colon || colon == name + 1 || colon[1] == '\0')
        return;
    // A tag that contains itself would recurse forever without this limit. The outermost name has
    // depth 0.
    if (depth >= WG_TAG_DEPTH_MAX) {
        logger_log(LOG_WARN, WG_TAG, "Tag '%s' nested too deep (cycle?), ignoring", name);
        return;
    }
    char key[128];
    size_t ns = (size_t)(colon - (name + 1));
    // "#base:stone" becomes "base:tags/blocks/stone". A key that does not fit is dropped, since a
    // shortened one could name another asset.
    int written = snprintf(key, sizeof key, "%.*s:tags/blocks/%s", (int)ns, name + 1, colon + 1);
    if (written < 0 || (size_t)written >= sizeof key)
        return;
    const json_doc_t *doc = assets_json_get(key);
    const json_value_t *values = doc ? json_member(doc, "values") : NULL;
    if (!values || !values->IsArray())
        return;
    for (const json_value_t &entry : values->GetArray())
        if (entry.IsString())
            _worldgen_block_resolve_depth(b, entry.GetString(), depth + 1);
}

// Bounds at or beyond 1e30 in size count as open, so one limited side is enough to make the range
// bounded.
static bool _worldgen_range_bounded(const float range[2]) { return range[0] > -1e30f || range[1] < 1e30f; }

// Resolves a block name or "#tag" into list; false when memory runs out.
static bool _worldgen_cands_resolve(const char *name, wg_cands_t *list, uint64_t *used, uint8_t *selection)
{
    memset(list, 0, sizeof *list);
    _wg_cands_builder_t b = {};
    _worldgen_block_resolve_depth(&b, name, 0);
    if (b.failed) {
        mem_free_q(b.states);
        return false;
    }
    // A name that resolves to nothing still yields one state of 0, so a successful list has at
    // least one entry. False is left to mean lack of memory.
    if (b.count == 0) {
        mem_free_q(b.states);
        b.states = (uint64_t *)mem_calloc_q(1, sizeof(uint64_t));
        if (!b.states)
            return false;
        b.count = 1;
    }
    // gens runs parallel to states. Entries skipped in the loop below stay zeroed and add no
    // constraint.
    list->gens = (block_generation_t *)mem_calloc_q((size_t)b.count, sizeof(block_generation_t));
    if (!list->gens) {
        mem_free_q(b.states);
        return false;
    }
    list->states = b.states;
    list->count = b.count;
    for (int32_t i = 0; i < b.count; i++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)(b.states[i] & 0xffff));
        if (!def || (b.states[i] & 0xffff) == 0)
            continue;
        list->gens[i] = def->generation;
        const block_generation_t *g = &list->gens[i];
        if (!g->generated)
            continue;
        list->has_constraints = 1;
        if (used) {
            // A bounded range means that variable must be available when blocks are chosen, even
            // if no condition mentions it.
            if (_worldgen_range_bounded(g->temperature))
                *used |= 1ull << WG_VAR_TEMPERATURE;
            if (_worldgen_range_bounded(g->humidity))
                *used |= 1ull << WG_VAR_HUMIDITY;
            if (_worldgen_range_bounded(g->continentalness))
                *used |= 1ull << WG_VAR_CONTINENTALNESS;
            if (_worldgen_range_bounded(g->depth))
                *used |= 1ull << WG_VAR_DEPTH;
        }
    }
    // With several candidates, one has to be selected during generation.
    if (list->count > 1 && selection)
        *selection = 1;
    return true;
}

void wg_cands_free(wg_cands_t *list)
{
    if (!list)
        return;
    mem_free_q(list->states);
    mem_free_q(list->gens);
    memset(list, 0, sizeof *list);
}

// ------------------------------------------------------------------ gates

void wg_gate_free(wg_gate_t *gate)
{
    if (!gate)
        return;
    worldgen_expr_destroy(gate->condition);
    // Only the array belongs to the gate; its strings come from the intern table and are not freed
    // here.
    mem_free_q((void *)gate->climates);
    gate->condition = NULL;
    gate->climates = NULL;
    gate->climate_count = 0;
}

// Accepts one name or an array of names. The gate and the flag change only when at least one name
// is kept.
static void _worldgen_climates_parse(const json_value_t *value, wg_gate_t *gate, uint8_t *climate_gates)
{
    if (!value)
        return;
    if (value->IsString()) {
        const char **list = (const char **)mem_calloc_q(1, sizeof(const char *));
        if (!list)
            return;
        list[0] = intern_get(value->GetString());
        gate->climates = list;
        gate->climate_count = 1;
    } else if (value->IsArray() && value->Size() >= 1 && value->Size() <= 255) {
        // Sized for every entry, though entries that are not strings are skipped. The 255 limit
        // matches the 8-bit count, and a longer array is ignored as a whole, not cut.
        const char **list = (const char **)mem_calloc_q(value->Size(), sizeof(const char *));
        if (!list)
            return;
        uint8_t n = 0;
        for (const json_value_t &entry : value->GetArray())
            if (entry.IsString())
                list[n++] = intern_get(entry.GetString());
        if (n == 0) {
            mem_free_q(list);
            return;
        }
        gate->climates = list;
        gate->climate_count = n;
    } else {
        return;
    }
    if (climate_gates)
        *climate_gates = 1;
}

// False (nothing kept, one warning) when the condition is missing or bad.
static bool _worldgen_gate_parse(const json_value_t *element, const wg_vars_t *vars, const char *label,
                                 wg_gate_t *gate, uint64_t *used, uint8_t *climate_gates)
{
    // Zeroed before anything can fail, so a rejected gate holds no pointers.
    memset(gate, 0, sizeof *gate);
    const char *text = json_member_string(element, "condition");
    wg_expr_t *condition = (text && *text) ? worldgen_expr_compile(text, vars) : NULL;
    if (!condition) {
        logger_log(LOG_WARN, WG_TAG, "Skipping %s with bad condition '%s'", label, text ? text : "(none)");
        return false;
    }
    gate->condition = condition;
    worldgen_expr_var_bounds(condition, WG_VAR_DEPTH, &gate->depth_lo, &gate->depth_hi);
    worldgen_expr_var_bounds(condition, WG_VAR_CURRENT_Y, &gate->y_lo, &gate->y_hi);
    // The condition's variables are reported so that the generator knows which ones it must
    // compute.
    gate->mask = wg_expr_mask(condition, vars);
    if (used)
        *used |= gate->mask;
    _worldgen_climates_parse(json_member(element, "in_climate"), gate, climate_gates);
    return true;
}

// Narrows the depth bounds using the condition's bounds on density, treating density as staying
// within w of depth.
void wg_gate_depth_fold(wg_gate_t *gate, double cave_amplitude)
{
    if (!gate || !gate->condition)
        return;
    double lo = -WG_BOUND_OPEN, hi = WG_BOUND_OPEN;
    worldgen_expr_var_bounds(gate->condition, WG_VAR_DENSITY, &lo, &hi);
    // With an amplitude of 4, w is 5, so a lower density bound of 2 allows depths from -3 upwards.
    // A bound is replaced only when the new one is tighter, and an open side of density is passed
    // over.
    double w = std::fabs(cave_amplitude) * 1.25;
    if (lo > -WG_BOUND_OPEN && lo - w > gate->depth_lo)
        gate->depth_lo = lo - w;
    if (hi < WG_BOUND_OPEN && hi + w < gate->depth_hi)
        gate->depth_hi = hi + w;
}

// ------------------------------------------------------------------ strata

void wg_stratum_free(wg_stratum_t *stratum)
{
    if (!stratum)
        return;
    wg_gate_free(&stratum->gate);
    wg_cands_free(&stratum->cands);
    // layer_count covers just the resolved layers, so a stratum whose parsing stopped halfway can
    // be freed here too.
    for (int32_t i = 0; i < stratum->layer_count && i < WG_LAYERS_MAX; i++)
        wg_cands_free(&stratum->layers[i].cands);
    stratum->layer_count = 0;
}

void wg_carver_free(wg_carver_t *carver)
{
    if (!carver)
        return;
    wg_gate_free(&carver->gate);
    // has_fill is set only after the fill has resolved; a failed resolve has already released its
    // own memory.
    if (carver->has_fill)
        wg_cands_free(&carver->fill);
    worldgen_expr_destroy(carver->pressure);
    carver->pressure = NULL;
}

// A layer's own height, or 0 when it has none.
static uint8_t _worldgen_layer_height(const json_value_t *layer)
{
    const json_value_t *h = json_member(layer, "height");
    if (!h || !h->IsNumber())
        return 0;
    // A height of 3.9 gives 3 and 40 gives 16. Zero, negative and NaN heights give 1, because the
    // return value 0 is reserved for a layer without a height.
    double v = std::trunc(h->GetDouble());
    if (!(v >= 1))
        return 1;
    if (v > 16)
        return 16;
    return (uint8_t)v;
}

static bool _worldgen_layers_parse(const json_value_t *layers, wg_stratum_t *stratum, uint64_t *used,
                                   uint8_t *selection)
{
    // Layers beyond WG_LAYERS_MAX are ignored.
    int32_t n = (int32_t)(layers->Size() < WG_LAYERS_MAX ? layers->Size() : WG_LAYERS_MAX);
    int32_t fill_layer = -1;
    int32_t sum = 0;
    for (int32_t i = 0; i < n; i++) {
        const json_value_t &element = (*layers)[(rapidjson::SizeType)i];
        uint8_t h = element.IsObject() ? _worldgen_layer_height(&element) : 0;
        if (h == 0) {
            // The first layer without a height takes up the remaining space and is sized after the
            // loop; later ones get height 1.
            if (fill_layer < 0) {
                fill_layer = i;
                continue;
            }
            h = 1;
        }
        stratum->layers[i].height = h;
        sum += h;
    }
    if (fill_layer >= 0)
        stratum->layers[fill_layer].height = (uint8_t)(sum >= 16 ? 1 : 16 - sum);
    for (int32_t i = 0; i < n; i++) {
        const json_value_t &element = (*layers)[(rapidjson::SizeType)i];
        const char *block = element.IsObject() ? json_member_string(&element, "block") : NULL;
        if (!_worldgen_cands_resolve(block, &stratum->layers[i].cands, used, selection)) {
            // Counts only the layers before the failed one, so wg_stratum_free releases exactly
            // those.
            stratum->layer_count = i;
            return false;
        }
        stratum->layer_count = i + 1;
    }
    return true;
}

wg_stratum_t *wg_strata_parse(const json_value_t *array, const wg_vars_t *vars, uint64_t *count, uint64_t *used,
                              uint8_t *selection, uint8_t *layers, uint8_t *climate_gates)
{
    if (count)
        *count = 0;
    if (!array || !array->IsArray() || array->Empty())
        return NULL;
    size_t total = array->Size();
    logger_log(LOG_DEBUG, WG_TAG, "Parsing %zu worldgen strata", total);
    // Sized for every element, though fewer may be kept. If all are skipped the array is still
    // returned with a count of 0, and the caller has to free it.
    wg_stratum_t *out = (wg_stratum_t *)mem_calloc_q(total, sizeof(wg_stratum_t));
    if (!out)
        return NULL;
    size_t kept = 0;
    for (const json_value_t &element : array->GetArray()) {
        wg_stratum_t *s = &out[kept];
        // A skipped element leaves its slot to the next one, so the remains must be wiped.
        memset(s, 0, sizeof *s);
        // Gathered per element and merged only once it is kept, so a dropped stratum does not make
        // the generator compute variables it has no use for.
        uint64_t mask = 0;
        uint8_t climate_flag = 0, selection_flag = 0;
        if (!_worldgen_gate_parse(&element, vars, "worldgen stratum", &s->gate, &mask, &climate_flag))
            continue;
        const char *condition = json_member_string(&element, "condition");
        const json_value_t *layer_array = json_member(&element, "layers");
        bool ok;
        // A non-empty layers array takes precedence over block, which is then not read.
        if (layer_array && layer_array->IsArray() && !layer_array->Empty()) {
            ok = _worldgen_layers_parse(layer_array, s, &mask, &selection_flag);
            if (ok) {
                logger_log(LOG_DEBUG, WG_TAG, "Parsed layered worldgen stratum %zu: condition '%s', %d layer(s)",
                           kept, condition, s->layer_count);
                if (layers)
                    *layers = 1;
            }
        } else {
            ok = _worldgen_cands_resolve(json_member_string(&element, "block"), &s->cands, &mask, &selection_flag);
            if (ok)
                logger_log(LOG_DEBUG, WG_TAG, "Parsed worldgen stratum %zu: condition '%s', %d block(s)", kept,
                           condition, s->cands.count);
        }
        if (!ok) {
            wg_stratum_free(s);
            continue;
        }
        if (used)
            *used |= mask;
        if (climate_flag && climate_gates)
            *climate_gates = 1;
        if (selection_flag && selection)
            *selection = 1;
        kept++;
    }
    if (count)
        *count = kept;
    return out;
}

wg_carver_t *wg_carvers_parse(const json_value_t *array, const wg_vars_t *vars, uint64_t *count, uint64_t *used,
                              uint8_t *selection, uint8_t *climate_gates)
{
    if (count)
        *count = 0;
    if (!array || !array->IsArray() || array->Empty())
        return NULL;
    wg_carver_t *out = (wg_carver_t *)mem_calloc_q(array->Size(), sizeof(wg_carver_t));
    if (!out)
        return NULL;
    size_t kept = 0;
    for (const json_value_t &element : array->GetArray()) {
        wg_carver_t *c = &out[kept];
        memset(c, 0, sizeof *c);
        uint64_t mask = 0;
        uint8_t climate_flag = 0, selection_flag = 0;
        if (!_worldgen_gate_parse(&element, vars, "carver", &c->gate, &mask, &climate_flag))
            continue;
        const char *fill = json_member_string(&element, "fill");
        if (fill) {
            // Fails only when memory runs out. An unknown fill name succeeds with a single state
            // of 0, so the carver is kept.
            if (!_worldgen_cands_resolve(fill, &c->fill, &mask, &selection_flag)) {
                wg_carver_free(c);
                continue;
            }
            c->has_fill = 1;
            const char *pressure = json_member_string(&element, "pressure");
            // Pressure is read only for a carver with a fill. An expression that does not compile
            // leaves the pointer NULL and keeps the carver.
            if (pressure) {
                c->pressure = worldgen_expr_compile(pressure, vars);
                if (c->pressure)
                    mask |= wg_expr_mask(c->pressure, vars);
                else
                    logger_log(LOG_WARN, WG_TAG, "Carver pressure '%s' does not compile: born at 1 atm", pressure);
            }
        }
        if (used)
            *used |= mask;
        if (climate_flag && climate_gates)
            *climate_gates = 1;
        if (selection_flag && selection)
            *selection = 1;
        kept++;
    }
    if (count)
        *count = kept;
    return out;
}
