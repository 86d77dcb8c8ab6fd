// World generator: construction from a definition asset (surface model, noise
// channels and their seeds, strata, carvers, rivers, features), the selection
// equalisation table and the raw climate-axis samples of a column.
#include "world/worldgen.h"

#include <cmath>
#include <cstring>

#include "engine/assets.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

// Turns a JSON definition and a seed into a ready generator, and frees it again. worldgen_create
// works in dependency order: noise channels enter their names in g->vars, the surface expression
// compiles against those names, the rivers sample that surface through a callback, and only then
// are height bounds worked out. The strata and carver parsers come last and add what they read to
// the shared g->used mask, from which per_cell is derived. The selection table built along the way
// serves wg_selection_t, which turns raw noise into an evenly spread value.
#define WG_TAG "Worldgen"

// Seed salts of the built-in channels, by variable index 5..13. The tunnels
// channel takes the world seed itself.
static const uint64_t k_wg_channel_salt[WG_VARS_BUILTIN] = {
    0, 0, 0, 0, 0,
    0x1a2b3c4d, // continentalness
    0x2b3c4d5e, // base
    0x3c4d5e6f, // erosion
    0x4d5e6f70, // temperature
    0x5e6f7081, // humidity
    0,          // tunnels
    0x6f708192, // tunnels2
    0x708192a3, // mountains
    0x8192a3b4, // caverns
    0, 0, 0,
};

// Two different salts keep the selection noise itself and the positions at which it is sampled for
// the table on separate streams of the same world seed.
#define WG_SELECTION_SALT 0x51ed2701ull
#define WG_SELECTION_TABLE_SALT 0x5e1ec7ed5e1ec7edull

static double _wg_num(const json_value_t *object, const char *key, double fallback)
{
    double v = 0;
    return json_member_number(object, key, &v) ? v : fallback;
}

// Builds an empirical cumulative distribution of the selection noise: entry i ends up as the share
// of samples that fell in bins below i, so entry 0 is 0 and the last is 1. Without selection noise
// the table is the straight ramp i / 4096, which leaves values unequalised.
static void _worldgen_selection_table_build(worldgen_t *g)
{
    float *table = g->selection_table;
    if (!g->selection_noise) {
        for (uint32_t i = 0; i < WG_SELECTION_BINS; i++)
            table[i] = (float)i / (float)WG_SELECTION_BINS;
        table[WG_SELECTION_BINS] = 1.0f;
        return;
    }
    // The size is taken from the member because table is a pointer, whose sizeof would clear only
    // a few bytes.
    memset(table, 0, sizeof g->selection_table);
    uint64_t state = g->seed ^ WG_SELECTION_TABLE_SALT;
    for (uint32_t n = 0; n < WG_SELECTION_SAMPLES; n++) {
        float p[3];
        for (int axis = 0; axis < 3; axis++) {
            // The top 53 bits scaled by 2^-53 give a double in [0, 1), so each coordinate spreads
            // over about -500000 to 500000. The state advances once per axis, so changing the
            // number or order of draws moves every later sample and with it the table.
            uint64_t r = rand_next_u64(&state);
            p[axis] = (float)(((double)(r >> 11) * 0x1.0p-53 - 0.5) * 1000000.0);
        }
        float v = noise_get(g->selection_noise, p[0], p[1], p[2]);
        // Maps -1..1 onto the bins: v = -1 gives bin 0 and v = 0 gives bin 2048. v = 1 would give
        // 4096, so the clamp puts it in bin 4095 and keeps the write below inside the table.
        double b = (double)(int64_t)(((double)v + 1.0) * 0.5 * 4096.0);
        int64_t bin = b < 0 ? 0 : b > 4095 ? 4095 : (int64_t)b;
        // Counting one slot higher makes the running sum at entry i cover only the bins before i.
        // The counts stay exact in a float, since 65536 is far below 2^24.
        table[bin + 1] += 1.0f;
    }
    for (uint32_t i = 1; i <= WG_SELECTION_BINS; i++)
        table[i] += table[i - 1];
    for (uint32_t i = 0; i <= WG_SELECTION_BINS; i++)
        table[i] *= 0x1.0p-16f;
}

double wg_selection_t(const worldgen_t *generator, float v)
{
    // Uses the same mapping as the table build, then interpolates between the two entries around
    // a. For v = 0.25, a is 1.25 * 0.5 * 4096 = 2560, so the result is entry 2560, or 0.625
    // without a generator.
    double a = ((double)v + 1.0) * 0.5 * 4096.0;
    // Written as a negation so that NaN also lands here and never reaches the integer conversion.
    if (!(a > 0))
        return 0.0;
    // Past this test i is at most 4095, which keeps t[i + 1] within the table's 4097 entries.
    if (a >= 4096.0)
        return 1.0;
    if (!generator)
        return a / 4096.0;
    uint32_t i = (uint32_t)a;
    const float *t = generator->selection_table;
    return (double)t[i] + ((double)t[i + 1] - (double)t[i]) * (a - (double)i);
}

// Must run before any expression is compiled, because custom channels get their variable index
// here and expressions look names up in g->vars. The block_selection entry is skipped since
// worldgen_create builds that noise separately.
static void _worldgen_channels_create(worldgen_t *g, const json_value_t *pipeline)
{
    if (!pipeline || !pipeline->IsObject())
        return;
    for (auto it = pipeline->MemberBegin(); it != pipeline->MemberEnd(); ++it) {
        const char *name = it->name.GetString();
        if (strcmp(name, "block_selection") == 0)
            continue;
        int index = worldgen_vars_find(g->vars, name);
        if (index >= WG_VAR_CONTINENTALNESS && index <= WG_VAR_CAVERNS) {
            // A channel listed again takes its later configuration.
            noise_destroy(g->noise[index]);
            g->noise[index] = noise_create(&it->value, g->seed ^ k_wg_channel_salt[index]);
            continue;
        }
        if (index >= 0) {
            logger_log(LOG_WARN, WG_TAG,
                       "Ignoring noise channel '%s': that name is a derived variable, not a noise layer", name);
            continue;
        }
        index = worldgen_vars_add(g->vars, name);
        if (index < 0) {
            logger_log(LOG_WARN, WG_TAG,
                       "Ignoring noise channel '%s': not a legal identifier, or the channel limit (%d) is reached",
                       name, WG_VARS_MAX);
            continue;
        }
        // Seeding from the name rather than the index means that reordering the channels in the
        // definition leaves each one's seed unchanged.
        g->noise[index] = noise_create(&it->value, g->seed ^ string_hash(name));
        const json_value_t *per_column = json_member(&it->value, "per_column");
        if (per_column && per_column->IsBool() && per_column->GetBool())
            g->per_column |= 1ull << index;
    }
}

// Leaves surface_height NULL when the text is absent, empty or does not compile, and every later
// surface query then takes the linear model of sea level plus two weighted channels.
static void _worldgen_surface_compile(worldgen_t *g, const json_value_t *surface)
{
    const char *text = json_member_string(surface, "height");
    if (!text || !*text)
        return;
    g->surface_height = worldgen_expr_compile(text, g->vars);
    if (!g->surface_height) {
        logger_log(LOG_WARN, WG_TAG, "Bad surface height expression '%s', using linear model", text);
        return;
    }
    uint64_t mask = wg_expr_mask(g->surface_height, g->vars);
    // WG_PRE_SURFACE_MASK has bits 5 to 9 and 12 set but not 10, 11 or 13, so tunnels, tunnels2
    // and caverns are refused here. A custom channel passes only through its per_column bit.
    uint64_t allowed = WG_PRE_SURFACE_MASK | g->per_column;
    if (mask & ~allowed)
        logger_log(LOG_WARN, WG_TAG,
                   "Surface height expression reads a variable that is not available before the surface exists "
                   "(a derived variable, or a channel that is not \"per_column\"); it will sample 0");
    g->used |= mask & allowed;
}

// Asks for the surface without rivers, because a river's level is taken from this height; asking
// for the carved one would lead back into the river lookup. The user pointer is the generator, so
// it must outlive its rivers.
static double _worldgen_river_surface(void *user, double x, double z)
{
    return wg_uncarved_surface((const worldgen_t *)user, x, z);
}

void wg_column_ranges(const worldgen_t *g, double *lo, double *hi)
{
    // Custom channels keep this default range as well; the lines below only narrow built-in
    // variables. Both arrays need WG_VARS_MAX entries.
    for (int i = 0; i < WG_VARS_MAX; i++) {
        lo[i] = -1;
        hi[i] = 1;
    }
    for (int i : {WG_VAR_CURRENT_Y, WG_VAR_SURFACE, WG_VAR_DEPTH, WG_VAR_DENSITY, WG_VAR_AMBIENT_TEMPERATURE})
        lo[i] = hi[i] = 0;
    lo[WG_VAR_SEA_LEVEL] = hi[WG_VAR_SEA_LEVEL] = g->sea_level;
    lo[WG_VAR_RIVER] = 0;
    hi[WG_VAR_RIVER] = g->rivers ? 1 : 0;
    lo[WG_VAR_RIVER_LEVEL] = g->rivers ? g->river_level_lo : 0;
    hi[WG_VAR_RIVER_LEVEL] = g->rivers ? g->river_level_hi : 0;
}

// Bounds of the surface height over the column ranges.
static void _worldgen_surface_span(const worldgen_t *g, const double *lo, const double *hi, double *out_lo,
                                   double *out_hi)
{
    if (g->surface_height) {
        worldgen_expr_interval(g->surface_height, lo, hi, out_lo, out_hi);
        return;
    }
    // Each channel lies in -1..1, so the amplitudes' absolute values add up to the furthest reach,
    // even when one is negative. With sea level 16 and amplitudes 20 and -5 the span is -9 to 41,
    // widened by eps to absorb rounding.
    double reach = std::fabs(g->continental_amplitude) + std::fabs(g->base_amplitude);
    double eps = 1e-9 * (1 + std::fabs(g->sea_level) + reach);
    *out_lo = g->sea_level - reach - eps;
    *out_hi = g->sea_level + reach + eps;
}

// Surface and river level bounds. A river's level is its site's uncarved
// surface rounded down to the level step, or 0 away from rivers.
static void _worldgen_bounds_compute(worldgen_t *g)
{
    g->river_level_lo = g->river_level_hi = 0;
    double lo[WG_VARS_MAX], hi[WG_VARS_MAX];
    // A shallow copy used only to obtain ranges with the river variables at 0. It shares its
    // pointers with g, so it must not be destroyed.
    worldgen_t uncarved = *g;
    uncarved.rivers = NULL;
    uncarved.column_cache = NULL; // its columns differ from the generator's
    wg_column_ranges(&uncarved, lo, hi);
    double u_lo, u_hi;
    _worldgen_surface_span(g, lo, hi, &u_lo, &u_hi);
    if (g->rivers) {
        // Rounding down to a step loses less than one step, so u_lo minus the step is a sure lower
        // bound, and 0 is included for columns away from rivers. With an uncarved span of -9 to 41
        // and a step of 4, levels lie in -13 to 41.
        g->river_level_lo = std::fmin(0.0, u_lo - g->rivers->level_step);
        g->river_level_hi = std::fmax(0.0, u_hi);
    }
    // Second pass: the ranges now include the river levels just stored, so the surface span covers
    // carved columns too.
    wg_column_ranges(g, lo, hi);
    _worldgen_surface_span(g, lo, hi, &g->surface_lo, &g->surface_hi);
}

worldgen_t *worldgen_create(const char *key, uint64_t seed, uint16_t medium)
{
    const char *shown = key ? key : "(none)";
    const json_doc_t *doc = key ? assets_json_get(key) : NULL;
    if (!doc) {
        logger_log(LOG_ERROR, WG_TAG, "Worldgen definition '%s' not found", shown);
        return NULL;
    }
    logger_log(LOG_INFO, WG_TAG, "Loading worldgen '%s'", shown);
    worldgen_t *g = (worldgen_t *)mem_calloc_q(1, sizeof(worldgen_t));
    if (!g)
        return NULL;
    g->column_cache = worldgen_column_cache_create();
    const json_value_t *root = doc;
    g->seed = seed;
    g->medium = wg_state_from_def(medium);
    physics_params_from_dimension(NULL, &g->ambient);

    const json_value_t *surface = json_member(root, "surface");
    // "level" is only the default for "sea_level": with neither given the sea level is 16, with
    // level 40 alone it is 40.
    double level = _wg_num(surface, "level", 16.0);
    g->sea_level = _wg_num(surface, "sea_level", level);
    g->continental_amplitude = _wg_num(surface, "continental_amplitude", 0.0);
    g->base_amplitude = _wg_num(surface, "base_amplitude", 0.0);
    g->cave_amplitude = _wg_num(surface, "cave_amplitude", 0.0);
    g->temperature_lapse = _wg_num(json_member(root, "climate"), "temperature_lapse", 0.0);

    g->vars = worldgen_vars_create();
    if (!g->vars) {
        worldgen_column_cache_destroy(g->column_cache);
        mem_free_q(g);
        return NULL;
    }
    const json_value_t *pipeline = json_member(root, "noise_pipeline");
    g->selection_noise = noise_create(json_member(pipeline, "block_selection"), seed ^ WG_SELECTION_SALT);
    _worldgen_selection_table_build(g);
    _worldgen_channels_create(g, pipeline);
    _worldgen_surface_compile(g, surface);
    // The callback reads sea_level, the amplitudes, the noise and surface_height, so all of them
    // must be set before this point.
    g->rivers = worldgen_river_create(json_member(root, "rivers"), seed, g->sea_level, _worldgen_river_surface, g);
    _worldgen_bounds_compute(g);

    const json_value_t *strata = json_member(root, "strata");
    g->solid = wg_strata_parse(json_member(strata, "solid"), g->vars, &g->solid_count, &g->used, &g->selection,
                               &g->layers, &g->climate_gates);
    g->fluid = wg_strata_parse(json_member(strata, "fluid"), g->vars, &g->fluid_count, &g->used, &g->selection,
                               &g->layers, &g->climate_gates);
    g->gas = wg_strata_parse(json_member(strata, "gases"), g->vars, &g->gas_count, &g->used, &g->selection,
                             &g->layers, &g->climate_gates);
    g->carvers = wg_carvers_parse(json_member(root, "carvers"), g->vars, &g->carver_count, &g->used, &g->selection,
                                  &g->climate_gates);
    // Current height and sea level need no sampling, so reading only those leaves per_cell off.
    // The mask must be complete here, after all four parse calls; it also holds what a surface
    // expression reads.
    g->per_cell = (g->used & ~((1ull << WG_VAR_CURRENT_Y) | (1ull << WG_VAR_SEA_LEVEL))) != 0;

    wg_stratum_t *lists[3] = {g->solid, g->fluid, g->gas};
    uint64_t counts[3] = {g->solid_count, g->fluid_count, g->gas_count};
    for (int l = 0; l < 3; l++)
        for (uint64_t i = 0; i < counts[l]; i++)
            wg_gate_depth_fold(&lists[l][i].gate, g->cave_amplitude);
    for (uint64_t i = 0; i < g->carver_count; i++)
        wg_gate_depth_fold(&g->carvers[i].gate, g->cave_amplitude);

    g->features = worldgen_features_parse(json_member(root, "features"), seed);
    logger_log(LOG_DEBUG, WG_TAG,
               "Loaded worldgen '%s' (%zu solid, %zu fluid, %zu gas strata, %u channels, per-cell %s, selection %s, "
               "layers %s)",
               shown, (size_t)g->solid_count, (size_t)g->fluid_count, (size_t)g->gas_count,
               worldgen_vars_count(g->vars) - WG_VARS_BUILTIN, g->per_cell ? "on" : "off",
               g->selection ? "on" : "off", g->layers ? "on" : "off");
    return g;
}

static void _worldgen_strata_free(wg_stratum_t *list, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++)
        wg_stratum_free(&list[i]);
    mem_free_q(list);
}

// Accepts NULL. The climate map is borrowed and stays with its owner, and g itself goes last
// because everything else is reached through it.
void worldgen_destroy(worldgen_t *g)
{
    if (!g)
        return;
    worldgen_features_destroy(g->features);
    worldgen_river_destroy(g->rivers);
    for (uint32_t i = 0; i < WG_VARS_MAX; i++)
        noise_destroy(g->noise[i]);
    noise_destroy(g->selection_noise);
    worldgen_vars_destroy(g->vars);
    worldgen_expr_destroy(g->surface_height);
    for (uint64_t i = 0; i < g->carver_count; i++)
        wg_carver_free(&g->carvers[i]);
    mem_free_q(g->carvers);
    _worldgen_strata_free(g->solid, g->solid_count);
    _worldgen_strata_free(g->fluid, g->fluid_count);
    _worldgen_strata_free(g->gas, g->gas_count);
    worldgen_column_cache_destroy(g->column_cache);
    mem_free_q(g);
}

uint16_t worldgen_empty_def(const worldgen_t *generator)
{
    // The block id is the low 16 bits of the medium's block state.
    return generator ? (uint16_t)(generator->medium & 0xffff) : 0;
}

void worldgen_column_noise(const worldgen_t *g, double x, double z, worldgen_column_noise_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    if (!g)
        return;
    // Samples at height 0 with single-precision coordinates, just as the column fill does, so the
    // values match a column's. No temperature lapse is applied.
    float fx = (float)x, fz = (float)z;
    out->temperature = noise_get(g->noise[WG_VAR_TEMPERATURE], fx, 0.0f, fz);
    out->humidity = noise_get(g->noise[WG_VAR_HUMIDITY], fx, 0.0f, fz);
    out->continentalness = noise_get(g->noise[WG_VAR_CONTINENTALNESS], fx, 0.0f, fz);
    out->erosion = noise_get(g->noise[WG_VAR_EROSION], fx, 0.0f, fz);
}
