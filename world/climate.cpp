// Climate model: temperature terms, wind, atmosphere stores, weather salt and
// warped weather blobs.
#include "world/climate.h"

#include <atomic>
#include <cmath>

#include "content/climates.h"
#include "engine/json.h"
// The climate field starts from the dimension's physics parameters.
#include "physics/physics_params.h"
#include "world/climate_map.h"
#include "world/dimensions.h"
#include "world/worlds.h"

// Derives temperatures, wind and weather cells on demand from position, tick, dimension data and
// small arrays of atomics indexed by dimension slot. Ambient temperature is a plain sum of terms,
// one of which reads the greenhouse level kept in those arrays. Wind direction and the weather
// warp are hashed noise: a lattice corner seeds its own random draw, so the fields need no
// storage. The blob lookup bends a column with that noise and hands it to the Worley search shared
// with the climate map, so salt and cell sizes have to match wherever blobs must agree.
#define CLIMATE_WIND_SALT 0x636c696d57696e64ull
#define CLIMATE_WARP_SALT 0x77785f7761727021ull
#define CLIMATE_BLOB_SALT 0x77785f626c6f6221ull
#define CLIMATE_WIND_PERIOD 6000u

enum { CLIMATE_WIND_SPEED = 1, CLIMATE_WIND_DIRECTION = 2 };

struct _climate_atmosphere_slot_t {
    std::atomic<float> pollution;
    std::atomic<float> greenhouse;
};

// The flags word says which of the two values count; a value whose bit is clear is stale and must
// not be read.
struct _climate_wind_slot_t {
    std::atomic<uint32_t> flags;
    std::atomic<float> speed;
    std::atomic<float> direction;
};

// Zero is the neutral state of all these stores: a clean atmosphere, no wind override, the default
// cell size and no salt.
static _climate_atmosphere_slot_t g_climate_atmosphere[CLIMATE_SLOTS];
static _climate_wind_slot_t g_climate_wind_override[CLIMATE_SLOTS];
static std::atomic<uint32_t> g_climate_weather_cells[CLIMATE_SLOTS];
static std::atomic<uint64_t> g_climate_weather_salt{0};

// C++ division truncates toward zero, which would merge the cells on both sides of the origin: -1
// / 64 is 0, while the floor is -1. An exact quotient such as -64 / 64 stays -1.
static int64_t _floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// ------------------------------------------------------------------ temperature

float climate_temperature_offset(climate_id_fn fn, void *user, int32_t x, int32_t z)
{
    if (!fn)
        return 0.0f;
    int64_t cx = _floor_div(x, 64), cz = _floor_div(z, 64);
    // Shifted by half a column so that whole numbers are column centres: x = 32 gives px = 0, the
    // middle of column 0.
    double px = (double)x / 64.0 - 0.5, pz = (double)z / 64.0 - 0.5;
    double sum = 0, total = 0;
    for (int64_t j = cz - 3; j <= cz + 3; j++) {
        for (int64_t i = cx - 3; i <= cx + 3; i++) {
            double dz = ((double)j - pz) * 0.25, dx = ((double)i - px) * 0.25;
            double q = dx * dx + dz * dz;
            if (q >= 1.0)
                continue;
            // The weight falls smoothly from 1 at a column's centre to 0 at four columns. A centre
            // one column away has q = 1/16 and weighs about 0.88.
            double w = (1.0 - q) * (1.0 - q);
            uint16_t id = fn(user, (int32_t)i, (int32_t)j);
            sum += (double)climates_def_by_id(id)->temperature * w;
            total += w;
        }
    }
    // Dividing by the summed weights makes a region of a single climate return exactly that
    // climate's temperature.
    return total > 0 ? (float)(sum / total) : 0.0f;
}

static uint16_t _climate_map_id(void *user, int32_t x, int32_t z)
{
    return climate_map_select((climate_map_t *)user, x, z);
}

float climate_map_temperature_offset(climate_map_t *map, int32_t x, int32_t z)
{
    if (climate_map_empty(map))
        return 0.0f;
    return climate_temperature_offset(_climate_map_id, map, x, z);
}

// The fallback covers a NULL dimension, a dimension without physics and a key that yields no
// number.
static double _climate_physics_num(const world_dimension_t *dimension, const char *key, double fallback)
{
    double v = 0;
    const json_value_t *physics = dimension ? dimension->physics : NULL;
    return (physics && json_member_number(physics, key, &v)) ? v : fallback;
}

float climate_diurnal_swing_k(const world_dimension_t *dimension, uint64_t tick)
{
    // The negated comparison below also turns a NaN irradiance into no swing.
    float s = (float)_climate_physics_num(dimension, "solar_irradiance", 0.0);
    if (!(s > 0.0f))
        return 0.0f;
    float g = (float)_climate_physics_num(dimension, "solar_transmittance", 0.75);
    g = g < 0.0f ? 0.0f : g > 1.0f ? 1.0f : g;
    physics_params_t params;
    physics_params_from_dimension(dimension, &params);
    // A half sine that is zero for the other half of the day averages its peak over pi, so
    // subtracting this centres the swing on 0. With s = 1000 and g = 0.75 the mean is about 239.
    float mean = s * g / (float)M_PI;
    return (dimension_surface_irradiance(dimension, tick) - mean) * params.diurnal_gain;
}

float climate_greenhouse_delta_k(const world_dimension_t *dimension, uint16_t index)
{
    dimension_greenhouse_t gh;
    if (index >= CLIMATE_SLOTS || !dimension_greenhouse_get(dimension, &gh) || gh.sensitivity == 0.0f)
        return 0.0f;
    float level = g_climate_atmosphere[index].greenhouse.load(std::memory_order_relaxed);
    // Only a level above the base warms; one below it never cools. Base 100, sensitivity 0.01 and
    // level 350 give 2.5 K, or 2 K under a cap of 2. A cap of 0 or less means no cap.
    float a = (level - gh.base) * gh.sensitivity;
    if (!(a > 0.0f))
        return 0.0f;
    return (gh.max_delta_k > 0.0f && a > gh.max_delta_k) ? gh.max_delta_k : a;
}

// Without a positive threshold the result is 0, which also keeps the division valid. A stored 50
// over a threshold of 200 gives 0.25.
float climate_pollution_normalized(const world_dimension_t *dimension, uint16_t index)
{
    dimension_pollution_t pollution;
    if (index >= CLIMATE_SLOTS || !dimension_pollution_get(dimension, &pollution) || !(pollution.threshold > 0.0f))
        return 0.0f;
    float v = g_climate_atmosphere[index].pollution.load(std::memory_order_relaxed) / pollution.threshold;
    return v > 1.0f ? 1.0f : v < 0.0f ? 0.0f : v;
}

// Adds independent terms to the base temperature, so their order has no meaning. An index outside
// the slots only loses the greenhouse term. The climate's own temperature is added flat; a caller
// wanting the smooth blend across borders uses climate_temperature_offset instead.
float climate_ambient_temperature_k(const world_dimension_t *dimension, uint16_t index, const climate_def_t *climate,
                                    const weather_def_t *weather, uint64_t tick)
{
    physics_params_t params;
    physics_params_from_dimension(dimension, &params);
    float t = params.temperature;
    dimension_season_info_t season;
    // The season is filled only on success, so it must not be read otherwise.
    if (dimension_season_info_get(dimension, tick, NULL, &season, NULL))
        t += season.temperature;
    t += climate_diurnal_swing_k(dimension, tick);
    t += climate_greenhouse_delta_k(dimension, index);
    if (climate)
        t += climate->temperature;
    if (weather)
        for (uint32_t i = 0; i < weather->effect_count; i++)
            if (weather->effects[i].type == WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS)
                t += weather->effects[i].temperature_delta_k;
    return t;
}

// ------------------------------------------------------------------ atmosphere

static float _climate_non_negative(float v) { return v > 0.0f ? v : 0.0f; }

// The two fields are separate atomics: a concurrent reader can see the new pollution beside the
// old greenhouse level.
void climate_atmosphere_set(uint16_t index, const climate_atmosphere_t *state)
{
    if (index >= CLIMATE_SLOTS)
        return;
    g_climate_atmosphere[index].pollution.exchange(state ? _climate_non_negative(state->pollution) : 0.0f);
    g_climate_atmosphere[index].greenhouse.exchange(state ? _climate_non_negative(state->greenhouse) : 0.0f);
}

bool climate_atmosphere_get(uint16_t index, climate_atmosphere_t *out)
{
    // Cleared before the range check, so the caller has defined values even when the call returns
    // false.
    if (out)
        *out = {0.0f, 0.0f};
    if (index >= CLIMATE_SLOTS)
        return false;
    if (out) {
        out->pollution = g_climate_atmosphere[index].pollution.load(std::memory_order_relaxed);
        out->greenhouse = g_climate_atmosphere[index].greenhouse.load(std::memory_order_relaxed);
    }
    return true;
}

void climate_atmosphere_add(uint16_t index, float pollution, float greenhouse)
{
    if (index >= CLIMATE_SLOTS)
        return;
    _climate_atmosphere_slot_t *slot = &g_climate_atmosphere[index];
    // A zero delta skips the write altogether, leaving that field untouched. The sum is floored
    // when stored: 3 with a delta of -5 becomes 0, and a later +4 gives 4, not 2.
    if (pollution != 0.0f)
        slot->pollution.exchange(_climate_non_negative(slot->pollution.load(std::memory_order_relaxed) + pollution));
    if (greenhouse != 0.0f)
        slot->greenhouse.exchange(
            _climate_non_negative(slot->greenhouse.load(std::memory_order_relaxed) + greenhouse));
}

// ------------------------------------------------------------------ wind

void climate_wind_override_set(uint16_t index, const climate_wind_override_t *wind)
{
    if (index >= CLIMATE_SLOTS)
        return;
    _climate_wind_slot_t *slot = &g_climate_wind_override[index];
    if (!wind) {
        // Dropping the flags is enough; the old speed and direction stay behind unread.
        slot->flags.exchange(0);
        return;
    }
    uint32_t flags = 0;
    if (wind->speed_set) {
        slot->speed.exchange(wind->speed < 0.0f ? 0.0f : wind->speed);
        flags |= CLIMATE_WIND_SPEED;
    }
    if (wind->direction_set) {
        slot->direction.exchange(wind->direction);
        flags |= CLIMATE_WIND_DIRECTION;
    }
    // Published last, pairing with the acquire load in climate_wind_override_get: a reader that
    // sees a flag also sees a value at least as new as the one stored for it.
    slot->flags.exchange(flags);
}

// On false, out is left as it was, so callers test the result before looking at the fields.
bool climate_wind_override_get(uint16_t index, climate_wind_override_t *out)
{
    if (index >= CLIMATE_SLOTS)
        return false;
    const _climate_wind_slot_t *slot = &g_climate_wind_override[index];
    uint32_t flags = slot->flags.load(std::memory_order_acquire);
    if (!flags)
        return false;
    if (out) {
        out->speed_set = (flags & CLIMATE_WIND_SPEED) != 0;
        out->speed = out->speed_set ? slot->speed.load(std::memory_order_relaxed) : 0.0f;
        out->direction_set = (flags & CLIMATE_WIND_DIRECTION) != 0;
        out->direction = out->direction_set ? slot->direction.load(std::memory_order_relaxed) : 0.0f;
    }
    return true;
}

// Blends random angles on a lattice of 4 columns by 6000 ticks, bilinearly in space and with a
// smoothstep in time. Angles are summed as unit vectors because plain averaging fails at the wrap:
// 350 and 10 degrees must give 0, not 180.
float climate_wind_direction(int32_t x, int32_t z, uint64_t tick)
{
    int64_t gx = _floor_div(x, 4), gz = _floor_div(z, 4);
    // Flooring keeps the fraction in 0..1 for negative columns too: x = -1 lies in cell -1 with fx
    // = 0.75.
    double fx = (double)(x - 4 * gx) * 0.25, fz = (double)(z - 4 * gz) * 0.25;
    uint64_t p = tick / CLIMATE_WIND_PERIOD;
    double f = (double)(tick % CLIMATE_WIND_PERIOD) / (double)CLIMATE_WIND_PERIOD;
    // At the end of a period the weight has moved wholly to the next one, so the wind does not
    // jump there. Tick 7500 gives p = 1, f = 0.25 and s of about 0.156.
    double s = f * f * (3.0 - 2.0 * f);
    double sum_x = 0, sum_y = 0;
    for (int period = 0; period < 2; period++) {
        uint64_t q = p + (uint64_t)period;
        double pw = period ? s : 1.0 - s;
        for (int b = 0; b < 2; b++) {
            for (int a = 0; a < 2; a++) {
                // The state is built afresh from corner and period, so neighbouring cells derive
                // the same angle for a corner they share.
                uint64_t state = ((uint64_t)(gx + a) * CLIMATE_KX) ^ ((uint64_t)(gz + b) * CLIMATE_KZ) ^
                                 (q * CLIMATE_KG) ^ CLIMATE_WIND_SALT;
                float theta = 6.2831855f * rand_next_float(&state);
                double w = pw * (a ? fx : 1.0 - fx) * (b ? fz : 1.0 - fz);
                sum_x += w * std::cos((double)theta);
                sum_y += w * std::sin((double)theta);
            }
        }
    }
    return (float)std::atan2(sum_y, sum_x);
}

float climate_wind_direction_at(uint16_t index, int32_t x, int32_t z, uint64_t tick)
{
    climate_wind_override_t wind;
    if (climate_wind_override_get(index, &wind) && wind.direction_set)
        return wind.direction;
    return climate_wind_direction(x, z, tick);
}

float climate_wind_speed_at(uint16_t index, float default_speed)
{
    climate_wind_override_t wind;
    if (climate_wind_override_get(index, &wind) && wind.speed_set)
        return wind.speed;
    return default_speed;
}

// ------------------------------------------------------------------ weather blobs

void climate_weather_salt_set(const uuid_t *world)
{
    // FNV-1a over the 16 bytes followed by extra mixing. The hash is built in a local and stored
    // once, so readers never pick up a half-made salt.
    uint64_t salt = 0;
    if (world && !uuid_is_zero(world)) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (int i = 0; i < 16; i++) {
            h ^= world->bytes[i];
            h *= 0x100000001b3ull;
        }
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        salt = h;
    }
    g_climate_weather_salt.exchange(salt);
}

uint64_t climate_weather_salt_get(void) { return g_climate_weather_salt.load(std::memory_order_relaxed); }

void climate_weather_config_set(uint16_t index, uint16_t cells)
{
    if (index < CLIMATE_SLOTS)
        g_climate_weather_cells[index].exchange(cells);
}

// The raw size is stored and limited here on reading. climate_weather_blob applies the same limits
// itself, so a change to one must be made in both.
uint32_t climate_weather_blob_cells(uint16_t index)
{
    if (index >= CLIMATE_SLOTS)
        return CLIMATE_WEATHER_CELLS_DEFAULT;
    uint32_t f = g_climate_weather_cells[index].load(std::memory_order_relaxed);
    if (f == 0)
        return CLIMATE_WEATHER_CELLS_DEFAULT;
    return f < 4 ? 4 : f > 1024 ? 1024 : f;
}

// Value noise in about -1..1 on a lattice of c columns; k selects an independent field. c must be
// at least 1, since it divides.
static float _climate_warp_axis(uint64_t w, int64_t x, int64_t z, int64_t c, uint64_t k)
{
    int64_t fx = _floor_div(x, c), fz = _floor_div(z, c);
    float tx = (float)(x - c * fx) / (float)c, tz = (float)(z - c * fz) / (float)c;
    float sx = tx * tx * (3.0f - 2.0f * tx), sz = tz * tz * (3.0f - 2.0f * tz);
    float corner[4];
    for (uint64_t i = 0; i < 4; i++) {
        // Bit 0 of i steps along x and bit 1 along z, so corners 0 and 1 form the near edge and 2
        // and 3 the far one.
        uint64_t state = ((uint64_t)(fx + (int64_t)(i & 1)) * CLIMATE_KX) ^
                         ((uint64_t)(fz + (int64_t)(i >> 1)) * CLIMATE_KZ) ^ ((k * CLIMATE_KG) ^ w);
        corner[i] = 2.0f * rand_next_float(&state) - 1.0f;
    }
    float top = corner[0] + (corner[1] - corner[0]) * sx;
    float bottom = corner[2] + (corner[3] - corner[2]) * sx;
    return top + (bottom - top) * sz;
}

void climate_weather_blob(uint16_t index, int32_t x, int32_t z, int32_t *site_x, int32_t *site_z)
{
    // An index outside the slots falls back to the default size but still seeds its own pattern.
    uint64_t e = ((uint64_t)index * CLIMATE_KG) ^ g_climate_weather_salt.load(std::memory_order_relaxed);
    uint32_t f = index < CLIMATE_SLOTS ? g_climate_weather_cells[index].load(std::memory_order_relaxed) : 0;
    int64_t n, h, g;
    float m, l;
    // The constant branches hold the results of the general formulas below for 64, 4 and 1024: 64
    // / 7 is 9, 64 / 3 is 21, 0.28 * 64 is 17.92. Changing a ratio means updating them as well.
    if (f == 0) {
        n = 64, h = 9, g = 21, m = 17.92f, l = 3.2f;
    } else if (f < 4) {
        n = 4, h = 1, g = 1, m = 1.12f, l = 0.2f;
    } else if (f > 1024) {
        n = 1024, h = 146, g = 341, m = 286.72f, l = 51.2f;
    } else {
        n = f;
        // Sizes below 7 would divide to 0, which the warp lattice cannot take.
        h = f < 7 ? 1 : f / 7;
        g = f / 3;
        m = 0.28f * (float)f;
        l = 0.05f * (float)f;
    }
    uint64_t w = e ^ CLIMATE_WARP_SALT;
    // Each axis adds a broad bend of spacing g and a finer ripple of spacing h. At size 64 the
    // shift is at most about 21 columns, a third of a cell.
    float a1 = _climate_warp_axis(w, x, z, g, 0);
    float a2 = _climate_warp_axis(w, x, z, h, 2);
    float a3 = _climate_warp_axis(w, x, z, g, 1);
    float a4 = _climate_warp_axis(w, x, z, h, 3);
    int32_t ox = (int32_t)std::floor(a1 * m + a2 * l + 0.5f);
    int32_t oz = (int32_t)std::floor(a4 * l + a3 * m + 0.5f);
    int64_t sx, sz;
    // Looking up the shifted column turns the straight Worley borders into wavy ones. The site
    // itself is not shifted, so all columns of a blob report the same one.
    _climate_worley_site((int64_t)x + ox, (int64_t)z + oz, n, e ^ CLIMATE_BLOB_SALT, &sx, &sz, NULL, NULL);
    if (site_x)
        *site_x = (int32_t)sx;
    if (site_z)
        *site_z = (int32_t)sz;
}

// Resets slot by slot, so a concurrent reader can meet a mixture of old and cleared state.
void climate_state_reset(void)
{
    for (uint32_t i = 0; i < CLIMATE_SLOTS; i++) {
        climate_atmosphere_set((uint16_t)i, NULL);
        climate_wind_override_set((uint16_t)i, NULL);
        g_climate_weather_cells[i].exchange(0);
    }
    g_climate_weather_salt.exchange(0);
}
