// Physics parameters: reading a dimension's `physics` object with its clamps,
// region copies with a sampled field, ambient conditions at a cell, phases
// under pressure and glow bands.
#include "physics/physics_params.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "engine/json.h"
#include "world/worlds.h"

// Opposite directions stand next to each other, so face ^ 1 is the face seen from the other side.
// The wall code depends on this, and the bits of face masks follow the same order.
const int8_t PHYS_NEIGHBOURS[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};

// Slope of the boiling point against ln(P / standard) (Clausius-Clapeyron
// with one latent heat for every matter).
#define _PHYS_BOIL_SLOPE 0.0945
#define _PHYS_NO_MELT -1e30f
#define _PHYS_NO_BOIL 1e30f
// Glow bands are 60 K wide, and a band already sent is held for 15 K beyond either edge.
#define _PHYS_GLOW_STEP 60.0
#define _PHYS_GLOW_HOLD 15.0

// A number member as f32; the default when absent or not a number.
static float _obj_f(const json_value_t *object, const char *key, float fallback)
{
    double v;
    return json_member_number(object, key, &v) ? json_to_f32(v) : fallback;
}

static float _clamp01(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

static float _not_negative(float v)
{
    return v < 0.0f ? 0.0f : v;
}

// Zero is replaced by the fallback as well, unlike in _not_negative, which lets it through.
static float _positive_or(float v, float fallback)
{
    return v > 0.0f ? v : fallback;
}

static void _physics_defaults(physics_params_t *p)
{
    // What is not set below stays zero: no medium, no callbacks, no sampled field and no daily
    // swing.
    memset(p, 0, sizeof *p);
    p->gravity = 9.81f;
    p->terminal_fall = 40.0f;
    p->temperature = 288.15f;
    p->pressure = 100000.0f;
    p->blackbody_min_temperature = 800.0f;
    p->sky_convective_coefficient = -1.0f;
    p->liquid_convective_coefficient = 500.0f;
    p->sky_radiation = 0.5f;
    p->ambient_coupling = 0.2f;
    p->medium_heat_capacity = 1.0f;
    p->thermal_length = 0.1f;
    p->fire_gain = 1.0f;
    p->ambient_field_gain = 1.0f;
    p->energy_efficiency = 0.99f;
    p->bulk_freeze_rate = 1.0f;
    p->bulk_flow_reach = 6.0f;
    p->atmosphere_min_y = INT32_MIN;
    p->fire_min_oxygen = 0.15f;
    p->fire_oxygen_keep = 0.7f;
    p->fire_gas_share = 0.5f;
    p->fire_spread_every = 8;
    p->fire_certain_margin = 0.5f;
    p->gas_updraft = 10.0f;
    p->random_tick_frequency = 3;
    p->diurnal_gain = 0.0133f;
    p->burst_time = 2.0f;
    p->wall_leak = 0.05f;
    p->blast_kinetic = 0.3f;
}

// Defaults come first and each member then falls back to the value already in p, so a partial
// physics object changes only what it names. Gravity, temperature, pressure and the two gradients
// are taken without clamps and may be negative.
void physics_params_from_dimension(const world_dimension_t *dimension, physics_params_t *out)
{
    if (!out)
        return;
    _physics_defaults(out);
    if (!dimension)
        return;
    // Belongs to the dimension and not to its physics object, so it is taken even when that object
    // is absent.
    out->base_y = dimension->base_y;
    const json_value_t *o = dimension->physics;
    if (!o || !o->IsObject())
        return;
    physics_params_t *p = out;
    p->gravity = _obj_f(o, "gravity", p->gravity);
    p->terminal_fall = _positive_or(_obj_f(o, "terminal_fall", p->terminal_fall), 40.0f);
    p->temperature = _obj_f(o, "temperature", p->temperature);
    p->temperature_gradient = _obj_f(o, "temperature_gradient", p->temperature_gradient);
    p->pressure = _obj_f(o, "pressure", p->pressure);
    p->pressure_gradient = _obj_f(o, "pressure_gradient", p->pressure_gradient);
    p->blackbody_min_temperature = _obj_f(o, "blackbody_min_temperature", p->blackbody_min_temperature);
    float sky = _obj_f(o, "sky_convective_coefficient", p->sky_convective_coefficient);
    // Every negative value becomes -1, so the setting has a single negative form.
    p->sky_convective_coefficient = sky < 0.0f ? -1.0f : sky;
    p->liquid_convective_coefficient = _not_negative(_obj_f(o, "liquid_convective_coefficient", 500.0f));
    p->sky_radiation = _not_negative(_obj_f(o, "sky_radiation", p->sky_radiation));
    p->ambient_coupling = _not_negative(_obj_f(o, "ambient_coupling", p->ambient_coupling));
    p->medium_heat_capacity = _not_negative(_obj_f(o, "medium_heat_capacity", p->medium_heat_capacity));
    p->thermal_length = _positive_or(_obj_f(o, "thermal_length", p->thermal_length), 0.1f);
    p->fire_gain = _positive_or(_obj_f(o, "fire_gain", p->fire_gain), 1.0f);
    p->ambient_field_gain = _positive_or(_obj_f(o, "ambient_field_gain", p->ambient_field_gain), 1.0f);
    p->energy_efficiency = _clamp01(_obj_f(o, "energy_efficiency", p->energy_efficiency));
    p->bulk_freeze_rate = _not_negative(_obj_f(o, "bulk_freeze_rate", p->bulk_freeze_rate));
    p->bulk_flow_reach = _not_negative(_obj_f(o, "bulk_flow_reach", p->bulk_flow_reach));
    double min_y;
    if (json_member_number(o, "atmosphere_min_y", &min_y)) {
        // Cut towards zero, so -12.7 becomes -12. The limits are compared as doubles before the
        // cast, because casting a number outside the int32 range is undefined.
        min_y = std::trunc(min_y);
        p->atmosphere_min_y = min_y <= (double)INT32_MIN ? INT32_MIN
                              : min_y >= (double)INT32_MAX ? INT32_MAX
                                                           : (int32_t)min_y;
    }
    p->vacuum_escape_density = _not_negative(_obj_f(o, "vacuum_escape_density", 0.0f));
    p->gas_mixing = _not_negative(_obj_f(o, "gas_mixing", 0.0f));
    // Falls back to gas_mixing, so it has to be read after that member.
    p->gas_condense_mixing = _not_negative(_obj_f(o, "gas_condense_mixing", p->gas_mixing));
    p->fire_min_oxygen = _clamp01(_obj_f(o, "fire_min_oxygen", p->fire_min_oxygen));
    p->fire_oxygen_keep = _clamp01(_obj_f(o, "fire_oxygen_keep", p->fire_oxygen_keep));
    p->fire_gas_share = _clamp01(_obj_f(o, "fire_gas_share", p->fire_gas_share));
    float every = _obj_f(o, "fire_spread_every", 8.0f);
    // Bounded before the cast: 0.5 gives 1, 8.9 gives 8 and 5000 gives 1000. The result is at
    // least 1.
    p->fire_spread_every = every < 1.0f ? 1 : every > 1000.0f ? 1000 : (int32_t)every;
    float margin = _obj_f(o, "fire_certain_margin", p->fire_certain_margin);
    p->fire_certain_margin = margin < 0.01f ? 0.01f : margin;
    p->gas_updraft = _not_negative(_obj_f(o, "gas_updraft", p->gas_updraft));
    float ticks = _obj_f(o, "random_tick_frequency", 3.0f);
    // Has to fit in eight bits, so it is bounded to 0..255 before the cast; fractions are dropped
    // and 0.5 gives 0.
    p->random_tick_frequency = ticks < 0.0f ? 0 : ticks > 255.0f ? 255 : (uint8_t)ticks;
    p->diurnal_gain = _not_negative(_obj_f(o, "diurnal_gain", p->diurnal_gain));
    p->diurnal_depth = _not_negative(_obj_f(o, "diurnal_depth", 0.0f));
    p->burst_time = _not_negative(_obj_f(o, "burst_time", p->burst_time));
    p->wall_leak = _not_negative(_obj_f(o, "wall_leak", p->wall_leak));
    p->blast_kinetic = _clamp01(_obj_f(o, "blast_kinetic", p->blast_kinetic));
}

// Samples the field once at x, z. A field_size of 0 tells _physics_field to use that one sample at
// every position.
void physics_params_at(const physics_params_t *src, int32_t x, int32_t z, physics_params_t *dst)
{
    if (!src || !dst)
        return;
    // Both pointers may name the same object, in which case it is updated in place.
    if (dst != src)
        *dst = *src;
    dst->field_corners[0] = dst->field_fn ? dst->field_fn(dst->field_user, x, z) : 0.0f;
    dst->field_size = 0;
}

// Samples the field at the four corners of a square, so that readings inside it are interpolated
// and do not call field_fn again. The copy is meant for cells in that square; outside it the same
// formula extrapolates.
void physics_params_at_region(const physics_params_t *src, int32_t x, int32_t z, int32_t size, physics_params_t *dst)
{
    if (!src || !dst)
        return;
    if (dst != src)
        *dst = *src;
    if (!dst->field_fn || size <= 0) {
        physics_params_at(dst, x, z, dst);
        return;
    }
    // Added in 64 bits, because the far edge of a region near the end of the int32 range would
    // overflow a signed sum.
    int32_t x1 = (int32_t)((int64_t)x + size), z1 = (int32_t)((int64_t)z + size);
    // The corner order is x, z; then far x; then far z; then both far. _physics_field relies on
    // it.
    dst->field_corners[0] = dst->field_fn(dst->field_user, x, z);
    dst->field_corners[1] = dst->field_fn(dst->field_user, x1, z);
    dst->field_corners[2] = dst->field_fn(dst->field_user, x, z1);
    dst->field_corners[3] = dst->field_fn(dst->field_user, x1, z1);
    dst->field_x = x;
    dst->field_z = z;
    dst->field_size = size;
}

void phys_chunk_params(const physics_params_t *src, int32_t cx, int32_t cz, physics_params_t *dst)
{
    // Chunk -1 covers -64 up to 0. The far corners lie on the first cells of the next chunks, so
    // neighbouring chunks share their corner samples and the field has no step at the border.
    physics_params_at_region(src, (int32_t)((int64_t)cx * 64), (int32_t)((int64_t)cz * 64), 64, dst);
}

// Temperature and pressure at a cell; the one computation behind every
// ambient reading.
static inline float _physics_field(const physics_params_t *p, int32_t x, int32_t z)
{
    if (!(p->field_size > 0))
        return p->field_corners[0];
    // 16 cells into a region of 64 is 0.25, so corners of 0 and 8 give 2 along that edge. The two
    // edges are blended in the same way along z.
    float fx = (float)(x - p->field_x) / (float)p->field_size;
    float fz = (float)(z - p->field_z) / (float)p->field_size;
    const float *c = p->field_corners;
    float a = c[0] + (c[1] - c[0]) * fx;
    float b = c[2] + (c[3] - c[2]) * fx;
    return a + (b - a) * fz;
}

static inline bool _physics_diurnal(const physics_params_t *p)
{
    // True only when the swing fades with depth. It also guards the calls to surface_fn and the
    // division by diurnal_depth, so both must stay behind it.
    return p->diurnal_k != 0.0f && p->surface_fn && p->diurnal_depth > 0.0f;
}

// The reading at height y once the column's field and surface are known.
static inline void _physics_ambient_at(const physics_params_t *p, float field, float surface, int32_t y, float *t,
                                       float *pr)
{
    // Counts downwards from base_y, so a positive gradient means warmer or denser further down.
    // The difference is taken in double because two int32 heights can be too far apart for int32.
    float h = (float)((double)p->base_y - (double)y);
    float swing = p->diurnal_k;
    if (_physics_diurnal(p)) {
        float depth = surface - (float)y;
        // At and above the surface the swing is full; diurnal_depth cells below it about 37 % is
        // left, so a swing of 10 K becomes 3.7 K. Without a fading swing the full value applies at
        // every height.
        if (depth > 0.0f)
            swing *= std::exp(-depth / p->diurnal_depth);
    }
    *t = p->temperature_gradient * h + p->temperature + field + swing;
    *pr = p->pressure_gradient * h + p->pressure;
}

static inline void _physics_ambient(const physics_params_t *p, int32_t x, int32_t y, int32_t z, float *t, float *pr)
{
    // The 0 is not used: _physics_ambient_at tests the same condition before it looks at the
    // surface.
    float surface = _physics_diurnal(p) ? p->surface_fn(p->surface_user, x, z) : 0.0f;
    _physics_ambient_at(p, _physics_field(p, x, z), surface, y, t, pr);
}

// Either output may be null. Without params both are left untouched, so the caller has to set them
// beforehand.
void phys_ambient_full(const physics_params_t *params, int32_t x, int32_t y, int32_t z, float *temperature,
                       float *pressure)
{
    if (!params)
        return;
    float t, p;
    _physics_ambient(params, x, y, z, &t, &p);
    if (temperature)
        *temperature = t;
    if (pressure)
        *pressure = p;
}

// Fills n readings upwards from y0. Both outputs are required and must have room for n values.
void physics_ambient_column(const physics_params_t *params, int32_t x, int32_t y0, int32_t z, uint32_t n,
                            float *temperature, float *pressure)
{
    if (!params || !temperature || !pressure)
        return;
    // x and z stay put down the column: the field and the surface are read
    // once.
    const float field = _physics_field(params, x, z);
    if (!_physics_diurnal(params)) {
        // No swing with depth: the same sums in a loop without the branch.
        const float swing = params->diurnal_k, tg = params->temperature_gradient, t0 = params->temperature;
        const float pg = params->pressure_gradient, p0 = params->pressure;
        const double base = (double)params->base_y;
        for (uint32_t i = 0; i < n; i++) {
            // The height is stepped in unsigned arithmetic, where passing the end of the range
            // wraps and is not undefined.
            const float h = (float)(base - (double)(int32_t)((uint32_t)y0 + i));
            // The terms are added in the same order as in _physics_ambient_at, so that a column
            // reading rounds like a single one; keep the two in step.
            temperature[i] = tg * h + t0 + field + swing;
            pressure[i] = pg * h + p0;
        }
        return;
    }
    const float surface = _physics_diurnal(params) ? params->surface_fn(params->surface_user, x, z) : 0.0f;
    for (uint32_t i = 0; i < n; i++)
        _physics_ambient_at(params, field, surface, (int32_t)((uint32_t)y0 + i), &temperature[i], &pressure[i]);
}

// Stores the parts of a reading that depend on x and z, for physics_ambient_in_column to combine
// with any height. The column goes stale when the params, the field or the surface change.
void physics_ambient_column_read(const physics_params_t *params, int32_t x, int32_t z,
                                 physics_ambient_column_t *column)
{
    if (!params || !column)
        return;
    column->field = _physics_field(params, x, z);
    column->surface = _physics_diurnal(params) ? params->surface_fn(params->surface_user, x, z) : 0.0f;
}

void physics_ambient_in_column(const physics_params_t *params, const physics_ambient_column_t *column, int32_t y,
                               float *temperature, float *pressure)
{
    if (!params || !column)
        return;
    // With a single field sample and no fading swing the reading does not depend on x and z, so
    // zeros can take their place.
    if (!(params->field_size > 0) && !_physics_diurnal(params)) {
        // The inline form reads nothing of the column.
        physics_ambient(params, 0, y, 0, temperature, pressure);
        return;
    }
    float t, p;
    _physics_ambient_at(params, column->field, column->surface, y, &t, &p);
    if (temperature)
        *temperature = t;
    if (pressure)
        *pressure = p;
}

// Pressure moves the boiling point only; the melting point is passed on as it is. Either output
// may be null.
void phys_transition_points(const block_def_t *def, float pressure, float *melting, float *boiling)
{
    float tm = _PHYS_NO_MELT, tb = _PHYS_NO_BOIL;
    // Without material properties a block has no phase points.
    if (def && def->has_properties) {
        if (def->melting_point > 0.0f)
            tm = def->melting_point;
        if (def->boiling_point > 0.0f) {
            // At least 1 Pa, since the logarithm has no value at zero or below. A vacuum therefore
            // gives a low boiling point and not an invalid one.
            double p = pressure > 1.0f ? pressure : 1.0;
            // At standard pressure the logarithm is 0 and the block's own boiling point comes out.
            // At twice that, 373 K becomes 373 / (1 - 0.693 * 0.0945), about 399 K.
            tb = (float)(def->boiling_point / (1.0 - std::log(p / PHYS_PRESSURE_STANDARD) * _PHYS_BOIL_SLOPE));
        }
    }
    if (melting)
        *melting = tm;
    if (boiling)
        *boiling = tb;
}

namespace {
// One slot of the cache: the inputs as raw bits, then the answers. Comparing bits demands exactly
// equal inputs, and used tells an empty slot from a key that happens to be all zero.
struct points_kept_t {
    uint32_t melt_bits, boil_bits, pressure_bits;
    uint8_t props, used;
    float melting, boiling;
};
} // namespace
// Every height and gas mix gives its own pressure, so a busy scene asks
// about a few hundred pressures per matter: room for them.
#define _PHYS_POINTS_SLOTS 256
// Initial-exec: the default model reads the slots through a call, and a hit
// then saves registers for it.
static thread_local points_kept_t t_points_kept[_PHYS_POINTS_SLOTS] __attribute__((tls_model("initial-exec")));

// A slot filled afresh, then read as a hit reads it (NULL: no slot, for no
// definition); out of line, so that a hit saves no registers.
static __attribute__((noinline)) void _points_keep(points_kept_t *e, const block_def_t *def, float pressure,
                                                   float *melting, float *boiling)
{
    if (!e) { // nothing to key on: worked out each time
        phys_transition_points(def, pressure, melting, boiling);
        return;
    }
    phys_transition_points(def, pressure, &e->melting, &e->boiling);
    memcpy(&e->melt_bits, &def->melting_point, sizeof e->melt_bits);
    memcpy(&e->boil_bits, &def->boiling_point, sizeof e->boil_bits);
    memcpy(&e->pressure_bits, &pressure, sizeof e->pressure_bits);
    e->props = def->has_properties ? 1 : 0;
    e->used = 1;
    if (melting)
        *melting = e->melting;
    if (boiling)
        *boiling = e->boiling;
}

// A cache in front of phys_transition_points with one possible slot per key. A new key overwrites
// whatever was there, and since each thread has its own slots no lock is needed.
void phys_transition_points_kept(const block_def_t *def, float pressure, float *melting, float *boiling)
{
    if (!def) {
        _points_keep(nullptr, def, pressure, melting, boiling);
        return;
    }
    // Keyed on every input the points are made of, so a kept answer is never
    // stale, across content reloads too.
    uint32_t melt_bits, boil_bits, pressure_bits;
    memcpy(&melt_bits, &def->melting_point, sizeof melt_bits);
    memcpy(&boil_bits, &def->boiling_point, sizeof boil_bits);
    memcpy(&pressure_bits, &pressure, sizeof pressure_bits);
    const uint8_t props = def->has_properties ? 1 : 0;
    const uint32_t h = (boil_bits * 2654435761u) ^ (pressure_bits * 40503u) ^ melt_bits;
    // The high half is folded into the low one because the remainder by 256 looks at the lowest
    // eight bits only.
    points_kept_t &e = t_points_kept[(h ^ (h >> 16)) % _PHYS_POINTS_SLOTS];
    // The whole key is compared and not just the hash, so two keys that share a slot cost a new
    // calculation but never give a wrong answer.
    if (!e.used || e.melt_bits != melt_bits || e.boil_bits != boil_bits || e.pressure_bits != pressure_bits ||
        e.props != props) {
        _points_keep(&e, def, pressure, melting, boiling);
        return;
    }
    if (melting)
        *melting = e.melting;
    if (boiling)
        *boiling = e.boiling;
}

// The inverse of the boiling formula in phys_transition_points: the pressure at which the matter
// boils at this temperature. At its boiling point this is the standard pressure; for 373 K matter
// at 399 K it is about twice that.
float phys_vapour_pressure(const block_def_t *def, float temperature)
{
    if (!def || !def->has_properties || !(def->boiling_point > 0.0f) || !(temperature > 0.0f))
        return 0.0f;
    return (float)(PHYS_PRESSURE_STANDARD *
                   std::exp((1.0 - (double)def->boiling_point / temperature) / _PHYS_BOIL_SLOPE));
}

// Spares the call to exp where the answer is clear. log_fraction is the natural logarithm of a
// pressure over the standard one. True means surely below it; false means only that the full
// calculation has to decide.
bool phys_vapour_surely_below(const block_def_t *def, float temperature, double log_fraction)
{
    if (!def || !def->has_properties || !(def->boiling_point > 0.0f) || !(temperature > 0.0f))
        return true; // no vapour pressure at all
    // The exponent phys_vapour_pressure takes, worked out the same way; the
    // margin leaves room for the error of exp.
    const double x = (1.0 - (double)def->boiling_point / temperature) / _PHYS_BOIL_SLOPE;
    // A margin of 0.05 in the logarithm is about 5 % in pressure.
    return x < log_fraction - 0.05;
}

uint8_t physics_phase_for(const block_def_t *def, float temperature, float pressure)
{
    return physics_phase_by(def, temperature, pressure, phys_transition_points);
}

// The source of the points is passed in, so a busy caller can use phys_transition_points_kept and
// get the same phases by the same rules.
uint8_t physics_phase_by(const block_def_t *def, float temperature, float pressure,
                         void (*points)(const block_def_t *def, float pressure, float *melting, float *boiling))
{
    if (!def || def->kind == BLOCK_KIND_MODELED || def->kind == BLOCK_KIND_VOID || !def->has_properties)
        return PHYS_PHASE_SOLID;
    if (!(def->melting_point > 0.0f) && !(def->boiling_point > 0.0f))
        return PHYS_PHASE_SOLID;
    float tm, tb;
    points(def, pressure, &tm, &tb);
    // Solid is tested first, so where low pressure brings the boiling point under the melting
    // point, matter turns from solid straight to gas. A temperature exactly on either point is
    // normally liquid.
    if (temperature < tm)
        return PHYS_PHASE_SOLID;
    return temperature <= tb ? PHYS_PHASE_LIQUID : PHYS_PHASE_GAS;
}

uint8_t physics_condensed_phase_for(const block_def_t *def, float temperature, float pressure)
{
    // Without pressure the standard one is used; otherwise the 1 Pa floor in
    // phys_transition_points would make liquids boil far too early.
    return physics_phase_for(def, temperature, pressure > 0.0f ? pressure : PHYS_PRESSURE_STANDARD);
}

// The phase of a cell that holds nothing but the medium, at the ambient conditions there. Solid is
// also the answer when there is no medium or its block is unknown, so callers cannot tell these
// cases apart.
uint8_t physics_empty_phase(const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!params || params->medium == 0)
        return PHYS_PHASE_SOLID;
    const block_def_t *medium = blocks_def_by_id(params->medium);
    if (!medium)
        return PHYS_PHASE_SOLID;
    float t, p;
    _physics_ambient(params, x, y, z, &t, &p);
    return physics_phase_for(medium, t, p);
}

int32_t phys_glow_band(float temperature, float glow_min)
{
    if (!(glow_min > 0.0f) || !(temperature >= glow_min))
        return 0;
    // With glow_min at 800 K, 800 to just under 860 is band 1 and 860 starts band 2; anything
    // colder is band 0.
    double steps = std::trunc(((double)temperature - glow_min) / _PHYS_GLOW_STEP);
    // Compared as a double before the cast, so an extreme temperature gives the highest band and
    // not an undefined conversion.
    return steps >= (double)(INT32_MAX - 1) ? INT32_MAX : (int32_t)steps + 1;
}

// Decides which band to announce given the last one sent, so that a temperature hovering at an
// edge does not cause a new message each time.
int32_t phys_glow_band_broadcast(float temperature, float glow_min, int32_t last_sent)
{
    if (!(glow_min > 0.0f))
        return 0;
    int32_t band = phys_glow_band(temperature, glow_min);
    if (last_sent == band)
        return band;
    double t = temperature, g = glow_min;
    // From dark, the glow has to pass glow_min by 15 K before it is announced: with 800 K that is
    // 815 K.
    if (last_sent <= 0)
        return t < g + _PHYS_GLOW_HOLD ? last_sent : band;
    // Band 2 over 800 K spans 860 to 920 K and is held from 845 to just under 935 K. Band 1 is
    // likewise held down to 785 K, below the point where it would first appear.
    double low = g + _PHYS_GLOW_STEP * (last_sent - 1) - _PHYS_GLOW_HOLD;
    double high = g + _PHYS_GLOW_STEP * last_sent + _PHYS_GLOW_HOLD;
    // Once outside the held range the true band is returned, which may be several bands away.
    return (t >= low && t < high) ? last_sent : band;
}
