// Worldgen column queries: column values and surface, single cells, summaries
// seen from above, climate, rivers and ambient temperature.
#include "world/worldgen_column.h"

#include <cmath>
#include <cstring>

#include "content/climates.h"
#include "engine/platform.h"
#include "world/climate_map.h"
#include "world/worldgen_pick.h"

// Answers questions about a single column or cell without building a chunk. The column fill
// samples the 2D channels and rivers into a wg_cell_vars_t and returns the surface height; a cell
// query copies those values, adds depth, lapse-adjusted temperature and ambient conditions, and
// lets the picker choose among the strata. The summary applies this to the cell under the surface
// and, where the sea covers it, to the cell at sea level. World positions become cell or chunk
// indices by floor, so -0.5 falls in cell -1 and not 0. The setters near the end change the
// generator and belong to its setup, before other threads read it.
static int32_t _floor_i32(double v) { return (int32_t)std::floor(v); }

static const char *_worldgen_column_climate_key(const worldgen_t *g, double x, double z)
{
    if (!g || climate_map_empty(g->climate_map))
        return NULL;
    // The map is asked by chunk column, so all positions within one 64 by 64 column share a
    // climate: x = -1 and x = -64 both give index -1.
    uint16_t id = climate_map_select(g->climate_map, _floor_i32(x / 64.0), _floor_i32(z / 64.0));
    return climates_def_by_id(id)->id;
}

#define WG_COLUMN_ALL (~0ull)

// What the surface alone depends on.
static uint64_t _worldgen_surface_needs(const worldgen_t *g)
{
    if (g->surface_height)
        return g->surface_height->mask;
    return (1ull << WG_VAR_CONTINENTALNESS) | (1ull << WG_VAR_BASE);
}

// The column channels and the surface; rivers only when asked. Only the
// values in needed are filled (the surface never reads the others).
static double _worldgen_column_fill(const worldgen_t *g, double x, double z, bool rivers, uint64_t needed,
                                    wg_cell_vars_t *out)
{
    float fx = (float)x, fz = (float)z;
    double *v = out->values;
    v[WG_VAR_SEA_LEVEL] = g->sea_level;
    static const int k_column_channels[] = {WG_VAR_CONTINENTALNESS, WG_VAR_BASE,        WG_VAR_EROSION,
                                            WG_VAR_MOUNTAINS,       WG_VAR_TEMPERATURE, WG_VAR_HUMIDITY};
    for (int index : k_column_channels)
        if (needed & (1ull << index))
            v[index] = noise_get(g->noise[index], fx, 0.0f, fz);
    uint64_t custom = g->per_column & needed;
    while (custom) {
        // Visits the set bits from lowest to highest, clearing each in turn: a mask of 0b101000
        // yields index 3, then 5. The loop condition matters, as __builtin_ctzll is undefined for
        // 0.
        int index = __builtin_ctzll(custom);
        custom &= custom - 1;
        v[index] = noise_get(g->noise[index], fx, 0.0f, fz);
    }
    // Must come before the surface is evaluated, since an expression may read the river values.
    // Where no river is found they stay 0.
    if (rivers && g->rivers && (needed & ((1ull << WG_VAR_RIVER) | (1ull << WG_VAR_RIVER_LEVEL)))) {
        double strength = 0, level = 0;
        if (worldgen_river_at(g->rivers, x, z, &strength, &level)) {
            v[WG_VAR_RIVER] = strength;
            v[WG_VAR_RIVER_LEVEL] = level;
        }
    }
    if (g->surface_height)
        return worldgen_expr_eval(g->surface_height, out);
    return g->sea_level + g->continental_amplitude * v[WG_VAR_CONTINENTALNESS] +
           g->base_amplitude * v[WG_VAR_BASE];
}

// The full version for callers that go on to pick cells: it fills every column channel and the
// climate key, not just what the height needs. A NULL generator leaves out zeroed and returns 0.
double _worldgen_column_surface_ex(const worldgen_t *g, double x, double z, wg_cell_vars_t *out)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!g)
        return 0;
    out->climate_key = _worldgen_column_climate_key(g, x, z);
    return _worldgen_column_fill(g, x, z, true, WG_COLUMN_ALL, out);
}

// Gives the same height as _worldgen_column_surface_ex but samples only the channels the surface
// reads.
double worldgen_surface_y(const worldgen_t *g, double x, double z)
{
    if (!g)
        return 0;
    wg_cell_vars_t values;
    memset(&values, 0, sizeof values);
    return _worldgen_column_fill(g, x, z, true, _worldgen_surface_needs(g), &values);
}

// Passing false for rivers leaves both river values at 0 and keeps this function out of the river
// lookup, which itself calls it to find a site's level.
double wg_uncarved_surface(const worldgen_t *g, double x, double z)
{
    if (!g)
        return 0;
    wg_cell_vars_t values;
    memset(&values, 0, sizeof values);
    return _worldgen_column_fill(g, x, z, false, _worldgen_surface_needs(g), &values);
}

// The cell's values from the column's, with the given depth.
static void _worldgen_cell_values(const worldgen_t *g, const wg_cell_vars_t *column, double surface, double depth,
                                  double x, double y, double z, wg_cell_vars_t *out)
{
    *out = *column;
    double *v = out->values;
    v[WG_VAR_CURRENT_Y] = y;
    v[WG_VAR_SURFACE] = surface;
    // Depth counts downwards from the surface: callers pass surface - y, positive below ground and
    // negative in the air. Density starts out equal to it.
    v[WG_VAR_DEPTH] = depth;
    v[WG_VAR_DENSITY] = depth;
    // The lapse is taken from the column's raw sample, so it is applied once per cell. With sea
    // level 16 and a lapse of 0.01, a cell at y = 116 reads 1.0 lower than the column.
    v[WG_VAR_TEMPERATURE] = column->values[WG_VAR_TEMPERATURE] - (y - g->sea_level) * g->temperature_lapse;
    physics_params_t params;
    physics_params_at(&g->ambient, _floor_i32(x), _floor_i32(z), &params);
    float t = 0, p = 0;
    physics_ambient(&params, _floor_i32(x), _floor_i32(y), _floor_i32(z), &t, &p);
    v[WG_VAR_AMBIENT_TEMPERATURE] = t;
    out->pressure = p;
}

// Rejects a stratum whose depth or height range no real position can meet, because its upper bound
// is below -1e300 or its lower bound above 1e300.
static bool _worldgen_strata_open(const wg_stratum_t *s)
{
    const wg_gate_t *gate = &s->gate;
    return !(gate->depth_hi < -1e300 || gate->depth_lo > 1e300 || gate->y_hi < -1e300 || gate->y_lo > 1e300);
}

// Gathers pointers to the open strata in the order solid, fluid, gas, and hands them to the
// picker. Up to 64 strata fit on the stack; a larger total takes a heap list, and false is
// returned if that allocation fails.
static bool _worldgen_cell_pick(const worldgen_t *g, const wg_cell_vars_t *values, double x, double y, double z,
                                chunk_cell_desc_t *out)
{
    uint64_t total = g->solid_count + g->fluid_count + g->gas_count;
    const wg_stratum_t *stack_list[64];
    const wg_stratum_t **list = stack_list;
    if (total > 64) {
        list = (const wg_stratum_t **)mem_alloc_q(total * sizeof(*list));
        if (!list)
            return false;
    }
    uint64_t n = 0;
    const wg_stratum_t *arrays[3] = {g->solid, g->fluid, g->gas};
    uint64_t counts[3] = {g->solid_count, g->fluid_count, g->gas_count};
    for (int l = 0; l < 3; l++)
        for (uint64_t i = 0; i < counts[l]; i++)
            if (_worldgen_strata_open(&arrays[l][i]))
                list[n++] = &arrays[l][i];
    bool picked = _worldgen_pick_cell(g, list, n, values, x, y, z, out);
    // Only the pointer list is freed; the strata it points to belong to the generator.
    if (list != stack_list)
        mem_free_q(list);
    return picked;
}

bool _worldgen_column_cell(const worldgen_t *g, const wg_cell_vars_t *column, double surface, double x, double y,
                           double z, chunk_cell_desc_t *out)
{
    if (!g || !column || !out)
        return false;
    wg_cell_vars_t values;
    _worldgen_cell_values(g, column, surface, surface - y, x, y, z, &values);
    return _worldgen_cell_pick(g, &values, x, y, z, out);
}

// The topmost run that is matter and not gas: its id, phase into *phase.
static uint16_t _worldgen_top_condensed(const chunk_cell_desc_t *cell, uint8_t *phase)
{
    for (int i = (int)cell->strata_count - 1; i >= 0; i--) {
        const chunk_stratum_t *run = &cell->strata[i];
        if (run->block != 0 && run->phase != CHUNK_PHASE_GAS) {
            *phase = run->phase;
            return run->block;
        }
    }
    if (block_word_id(cell->word) != 0 && block_word_phase(cell->word) != CHUNK_PHASE_GAS) {
        *phase = block_word_phase(cell->word);
        return block_word_id(cell->word);
    }
    return 0;
}

uint8_t _worldgen_column_summary(const worldgen_t *g, double x, double z, worldgen_column_summary_t *out)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!g)
        return 0;
    wg_cell_vars_t column;
    double h = _worldgen_column_surface_ex(g, x, z, &column);
    // The cell holding the surface is the one below the rounded-up height: h = 20.3 gives top 21
    // and cell 20 at depth 0.3, while h = 20 gives top 20 and cell 19 at depth 1. The depth thus
    // stays above 0 and at most 1, just inside the ground.
    double top = std::ceil(h);
    out->surface_top = (int32_t)top;
    double cell_y = top - 1;
    wg_cell_vars_t values;
    _worldgen_cell_values(g, &column, h, h - cell_y, x, cell_y, z, &values);
    chunk_cell_desc_t cell;
    memset(&cell, 0, sizeof cell);
    if (_worldgen_cell_pick(g, &values, x, cell_y, z, &cell)) {
        uint8_t phase = 0;
        uint16_t block = _worldgen_top_condensed(&cell, &phase);
        if (block) {
            out->surface_block = block;
            out->surface_phase = phase;
        }
    }
    double water = std::floor(g->sea_level);
    // Looks for a covering layer only when the sea-level cell lies above the ground cell. With sea
    // level 16 and top 11, the cell at y = 16 is picked and upper_top becomes 17. The upper fields
    // stay 0 if that cell holds nothing but gas.
    if (water >= top) {
        // Clears the runs left from the ground cell, so the search for the top run cannot find
        // them.
        memset(&cell, 0, sizeof cell);
        if (_worldgen_column_cell(g, &column, h, x, water, z, &cell)) {
            uint8_t phase = 0;
            uint16_t block = _worldgen_top_condensed(&cell, &phase);
            if (block) {
                out->upper_block = block;
                out->upper_phase = phase;
                out->upper_top = (int32_t)water + 1;
            }
        }
    }
    return out->upper_phase;
}

uint8_t worldgen_surface_sample(const worldgen_t *g, double x, double z, double *height, uint16_t *block,
                                uint8_t *phase)
{
    // Outputs are zeroed before the argument check, so a call that lacks one pointer still leaves
    // the others defined.
    if (height)
        *height = 0;
    if (block)
        *block = 0;
    if (phase)
        *phase = 0;
    if (!g || !height || !block || !phase)
        return 0;
    worldgen_column_summary_t summary;
    _worldgen_column_summary(g, x, z, &summary);
    // What covers the ground wins, so a flooded column reports the top of the liquid or solid at
    // sea level and not the bed beneath it.
    if (summary.upper_block != 0) {
        *height = summary.upper_top;
        *block = summary.upper_block;
        *phase = summary.upper_phase;
    } else {
        *height = summary.surface_top;
        *block = summary.surface_block;
        *phase = summary.surface_phase;
    }
    return *phase;
}

const char *worldgen_climate_id(const worldgen_t *g, double x, double z)
{
    return _worldgen_column_climate_key(g, x, z);
}

// Each output is optional, and its noise is sampled only when asked for. Temperature uses the same
// lapse formula as a cell's values; humidity does not vary with height.
void worldgen_climate_sample(const worldgen_t *g, double x, double y, double z, double *temperature,
                             double *humidity)
{
    if (temperature)
        *temperature = 0;
    if (humidity)
        *humidity = 0;
    if (!g)
        return;
    float fx = (float)x, fz = (float)z;
    if (temperature)
        *temperature = noise_get(g->noise[WG_VAR_TEMPERATURE], fx, 0.0f, fz) - (y - g->sea_level) * g->temperature_lapse;
    if (humidity)
        *humidity = noise_get(g->noise[WG_VAR_HUMIDITY], fx, 0.0f, fz);
}

// Without a generator or rivers, strength and level are left as the caller had them.
bool worldgen_river_sample(const worldgen_t *g, double x, double z, double *strength, double *level)
{
    if (!g || !g->rivers)
        return false;
    return worldgen_river_at(g->rivers, x, z, strength, level);
}

uint64_t worldgen_river_region_cells(const worldgen_t *g, double x0, double z0, double x1, double z1)
{
    return g && g->rivers ? worldgen_river_stats_cells(g->rivers, x0, z0, x1, z1) : 0;
}

// On false neither out nor site is written. When given, site must have room for two doubles, the x
// and z of the longest river.
bool worldgen_river_region_stats(const worldgen_t *g, double x0, double z0, double x1, double z1,
                                 worldgen_river_region_stats_t *out, double *site)
{
    if (!g || !out || !g->rivers)
        return false;
    worldgen_river_stats_t stats;
    worldgen_river_stats(g->rivers, x0, z0, x1, z1, &stats);
    out->cells = stats.cells;
    out->nodes = stats.nodes;
    out->pairs = stats.pairs;
    out->level_matched = stats.level_matched;
    out->edges = stats.edges;
    out->rivers = stats.rivers;
    out->longest = stats.longest;
    // Fixed point with two decimals, rounded to nearest: a mean of 2.347 becomes 234.7 + 0.5,
    // stored as 235.
    out->mean_x100 = (uint32_t)(100.0 * stats.mean + 0.5);
    if (site) {
        site[0] = stats.longest_x;
        site[1] = stats.longest_z;
    }
    return true;
}

// Stores the pointer without taking ownership, so the map must outlive its use here. Climate keys
// are NULL until a map that is not empty is attached.
void worldgen_climate_map_set(worldgen_t *g, climate_map_t *map)
{
    if (g)
        g->climate_map = map;
}

void worldgen_ambient_set(worldgen_t *g, const world_dimension_t *dimension, phys_field_fn field, void *user)
{
    if (!g)
        return;
    physics_params_from_dimension(dimension, &g->ambient);
    // Set after the dimension's parameters, so the field given here replaces whatever that call
    // stored. The user pointer is kept as is and must stay valid while ambient queries run.
    g->ambient.field_fn = field;
    g->ambient.field_user = user;
}

void worldgen_surface_sink_set(worldgen_t *g, wg_surface_sink_fn sink, void *user)
{
    if (!g)
        return;
    g->surface_sink = sink;
    g->surface_sink_user = user;
}

// Follows the same two steps as a cell's ambient variable, so both agree for the same position;
// the pressure is not requested.
float worldgen_ambient_at(const worldgen_t *g, double x, double y, double z)
{
    if (!g)
        return 0;
    physics_params_t params;
    physics_params_at(&g->ambient, _floor_i32(x), _floor_i32(z), &params);
    float t = 0;
    physics_ambient(&params, _floor_i32(x), _floor_i32(y), _floor_i32(z), &t, NULL);
    return t;
}
