// Dimension visuals and time of day: see r_dimension.h.
#include "render/world/r_dimension.h"

#include <cmath>
#include <cstring>

#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_solid.h"
#include "render/world/renderer.h"
#include "world/climate.h"
#include "world/dimensions.h"

// Turns a dimension's JSON configuration into the visual and physics state in g_renderer.dim, and
// derives day length, season, sun and twilight from that state and the world tick. The reset has
// to run before the read: the parsers mostly overwrite only the fields a document supplies, so
// whatever it omits keeps the reset's default. A read goes from the root's physics, greenhouse and
// pollution members to the ambience, and from there to seasons and celestials. Strings are kept as
// interned pointers, while the sound sets are owned here and freed before each reset.
#define _WORLD_R_DIMENSION_TAG "Renderer"
#define _DEFAULT_DIMENSION_KEY "base:world/dimensions/default"

static const r_volumetric_t _dim_volumetric_default = {{1.0f, 0.96f, 0.88f}, 0.0f, 0.72f, 80.0f, 1.0f, nullptr};

// Turns climate cell indices back into world coordinates at 64 blocks a cell: cell (2, -1) asks
// for x 128, z -64. Converting to double before multiplying keeps large indices from overflowing
// int32_t.
static uint16_t _climate_cell_synced(void *user, int32_t cx, int32_t cz)
{
    return client_network_climate_at((client_network_t *)user, g_renderer.player.dimension, (double)cx * 64.0,
                                     (double)cz * 64.0);
}

// Looks the network up on each call and ignores user, so the stored physics parameters hold no
// session pointer. Without a network the temperature offset is 0.
static float _physics_climate_delta(void *user, int32_t x, int32_t z)
{
    (void)user;
    client_network_t *net = client_network_get();
    if (!net)
        return 0.0f;
    return climate_temperature_offset(_climate_cell_synced, net, x, z);
}

void r_dim_visuals_free(void)
{
    r_dim_visuals_t &d = g_renderer.dim;
    ambience_sounds_free(&d.sounds);
    // Walks the whole array rather than season_count entries, so it relies on the reset having
    // zeroed the unused slots.
    for (r_season_t &s : d.seasons)
        ambience_sounds_free(&s.sounds);
}

void r_dim_visuals_reset(uint16_t dimension)
{
    // Has to come before the memset, which would wipe the pointers to the sound sets and leak
    // them.
    r_dim_visuals_free();
    r_dim_visuals_t &d = g_renderer.dim;
    float pollution[3];
    memcpy(pollution, d.pollution_color, sizeof pollution);
    // Also returns season_count to 0, which matters because _dim_seasons_read appends at that
    // index.
    memset((void *)&d, 0, sizeof d);
    memcpy(d.pollution_color, pollution, sizeof pollution); // only read while pollution is on
    const float sun[3] = {1.0f, 1.0f, 0.85f}, sky[3] = {0.2f, 0.42f, 1.0f}, moon[3] = {0.6f, 0.65f, 0.9f},
                cloud[3] = {0.96f, 0.96f, 0.98f};
    memcpy(d.sun_color, sun, sizeof sun);
    memcpy(d.sky_color, sky, sizeof sky);
    memcpy(d.moon_color, moon, sizeof moon);
    memcpy(d.cloud_color, cloud, sizeof cloud);
    d.moon_intensity = 0.85f;
    d.day_length = R_DAY_LENGTH_DEFAULT;
    d.gravity = 9.81f;
    d.atmosphere = dimension_atmosphere_get(dimension) ? 1 : 0;
    d.empty_block = dimension_empty_get(dimension);
    // The same value as d.gravity; r_dim_visuals_read keeps the two equal when a document changes
    // gravity.
    d.physics.gravity = 9.81f;
    d.physics.temperature = 288.15f;
    d.physics.pressure = 100000.0f;
    d.physics.blackbody_min_temperature = 800.0f;
    d.physics.field_fn = _physics_climate_delta;
    d.physics.medium = d.empty_block;
    d.cloud_coverage = 0.25f;
    d.cloud_height = 384.0f;
    d.altitude_high = 250.0f;
    d.altitude_deep = -250.0f;
    d.volumetric = _dim_volumetric_default;
    for (r_season_t &s : d.seasons)
        s.volumetric = _dim_volumetric_default;
    r_mesher_empty_def_set(d.empty_block);
}

// On failure *out keeps its value, which is how defaults survive a missing member.
static bool _dim_number(const json_value_t *obj, const char *key, float *out)
{
    double v;
    if (!json_member_number(obj, key, &v))
        return false;
    *out = (float)v;
    return true;
}

// Needs an array of at least three elements, otherwise out is untouched. Elements past the third
// are ignored and a non-number counts as 0: [0.5, "x", 1] gives (0.5, 0, 1).
static bool _dim_rgb(const json_value_t *v, float out[3])
{
    if (!v || !v->IsArray() || v->Size() < 3)
        return false;
    for (rapidjson::SizeType i = 0; i < 3; i++)
        out[i] = (*v)[i].IsNumber() ? (float)(*v)[i].GetDouble() : 0.0f;
    return true;
}

// Interning lets the visual state keep the pointer after the JSON document is gone.
static const char *_dim_interned(const json_value_t *obj, const char *key)
{
    const char *text = json_member_string(obj, key);
    return text ? intern_get(text) : nullptr;
}

// Overlays the members present on what *out already holds, so a season can change just its density
// and inherit the rest.
static void _dim_volumetric_read(const json_value_t *obj, r_volumetric_t *out)
{
    if (!obj || !obj->IsObject())
        return;
    _dim_rgb(json_member(obj, "color"), out->color);
    _dim_number(obj, "density", &out->density);
    _dim_number(obj, "anisotropy", &out->anisotropy);
    _dim_number(obj, "distance", &out->distance);
    _dim_number(obj, "intensity", &out->intensity);
    const char *shader = _dim_interned(obj, "shader");
    if (shader)
        out->shader = shader;
}

static void _dim_seasons_read(uint16_t dimension, const json_value_t *list)
{
    r_dim_visuals_t &d = g_renderer.dim;
    // Seasons inherit the dimension's volumetric light, so _dim_ambience_read has to read that
    // before it calls here.
    for (r_season_t &s : d.seasons)
        s.volumetric = d.volumetric;
    const char *key = dimension_key_get(dimension);
    // Season names are qualified with this key below, so a dimension without one borrows the
    // default's.
    if (!key)
        key = _DEFAULT_DIMENSION_KEY;
    size_t count = list->Size();
    if (count > R_SEASONS_MAX)
        logger_log(LOG_WARN, _WORLD_R_DIMENSION_TAG,
                   "Dimension '%s' defines %zu seasons; only the first %d are used and the season will disagree "
                   "with the server",
                   key, count, R_SEASONS_MAX);
    for (rapidjson::SizeType i = 0; i < count && i < R_SEASONS_MAX; i++) {
        const json_value_t *e = &(*list)[i];
        // An entry that is not an object still takes a slot, with zero clouds and wind and no
        // name, so the seasons after it keep their list index.
        r_season_t &s = d.seasons[d.season_count];
        bool obj = e->IsObject();
        s.clouds = s.wind = 0.0f;
        if (obj) {
            _dim_number(e, "clouds", &s.clouds);
            _dim_number(e, "wind", &s.wind);
        }
        const char *name = obj ? json_member_string(e, "name") : nullptr;
        s.name = name ? intern_get(locale_key_qualify(key, name)) : nullptr;
        s.id = obj ? _dim_interned(e, "id") : nullptr;
        s.volumetric = d.volumetric;
        if (obj)
            _dim_volumetric_read(json_member(e, "volumetric"), &s.volumetric);
        ambience_sounds_parse(obj ? json_member(e, "sounds") : nullptr, &s.sounds);
        d.season_count++;
    }
}

// Entries are applied in list order, so with two suns the later colour wins. Other types are
// skipped here.
static void _dim_celestials_read(const json_value_t *list)
{
    r_dim_visuals_t &d = g_renderer.dim;
    for (rapidjson::SizeType i = 0; i < list->Size(); i++) {
        const json_value_t *e = &(*list)[i];
        const char *type = e->IsObject() ? json_member_string(e, "type") : nullptr;
        if (!type)
            continue;
        if (!strcmp(type, "sun")) {
            _dim_rgb(json_member(e, "color"), d.sun_color);
        } else if (!strcmp(type, "moon")) {
            _dim_rgb(json_member(e, "color"), d.moon_color);
            _dim_number(e, "intensity", &d.moon_intensity);
        }
    }
}

static void _dim_ambience_read(uint16_t dimension, const json_value_t *a)
{
    r_dim_visuals_t &d = g_renderer.dim;
    double day;
    // Casting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so values from
    // 1.8e19 up saturate. A fraction such as 0.5 truncates to 0, which r_day_length_get replaces
    // with R_DAY_LENGTH_DEFAULT.
    if (json_member_number(a, "day_length", &day) && day > 0.0)
        d.day_length = day >= 1.8e19 ? UINT64_MAX : (uint64_t)day;
    ambience_sounds_parse(json_member(a, "sounds"), &d.sounds);
    const json_value_t *altitude = json_member(a, "altitude");
    if (altitude && altitude->IsObject()) {
        _dim_number(altitude, "high", &d.altitude_high);
        _dim_number(altitude, "deep", &d.altitude_deep);
    }
    _dim_rgb(json_member(a, "atmosphere_color"), d.sky_color);
    _dim_rgb(json_member(a, "cloud_color"), d.cloud_color);
    _dim_number(a, "cloud_coverage", &d.cloud_coverage);
    _dim_number(a, "cloud_height", &d.cloud_height);
    if (const char *s = _dim_interned(a, "cloud_shader"))
        d.cloud_shader = s;
    if (const char *s = _dim_interned(a, "thunder_sound"))
        d.thunder_sound = s;
    _dim_volumetric_read(json_member(a, "volumetric"), &d.volumetric);
    const json_value_t *seasons = json_member(a, "seasons");
    if (seasons && seasons->IsArray())
        _dim_seasons_read(dimension, seasons);
    const json_value_t *ambient = json_member(a, "ambient_light");
    if (ambient && ambient->IsObject()) {
        // Without an intensity the product below is black, whatever the colour. Intensity 0.5 with
        // colour (1, 0.8, 0.6) stores (0.5, 0.4, 0.3).
        float intensity = 0.0f, color[3];
        _dim_number(ambient, "intensity", &intensity);
        if (_dim_rgb(json_member(ambient, "color"), color))
            for (int i = 0; i < 3; i++)
                d.ambient[i] = color[i] * intensity;
    }
    // The celestial object itself is built by the sky from the whole array.
    const json_value_t *celestials = json_member(a, "celestials");
    if (celestials && celestials->IsArray())
        _dim_celestials_read(celestials);
}

bool r_dim_visuals_read(uint16_t dimension, const json_value_t *root)
{
    if (!root)
        return false;
    r_dim_visuals_t &d = g_renderer.dim;
    if (!root->IsObject()) {
        r_mesher_glow_min_set(d.physics.blackbody_min_temperature);
        d.pollution_on = 0;
        d.pollution_threshold = 0.0f;
        d.greenhouse_base = 0.0f;
        d.name = nullptr;
        return true;
    }
    const json_value_t *physics = json_member(root, "physics");
    if (physics && physics->IsObject()) {
        float gravity;
        // Zero and negative gravity are refused and the earlier value stays.
        if (_dim_number(physics, "gravity", &gravity) && gravity > 0.0f)
            d.gravity = gravity;
        d.physics.gravity = d.gravity;
        _dim_number(physics, "temperature", &d.physics.temperature);
        _dim_number(physics, "temperature_gradient", &d.physics.temperature_gradient);
        _dim_number(physics, "pressure", &d.physics.pressure);
        _dim_number(physics, "pressure_gradient", &d.physics.pressure_gradient);
        _dim_number(physics, "blackbody_min_temperature", &d.physics.blackbody_min_temperature);
    }
    // Outside the physics block, so the mesher gets the default minimum even when the document has
    // no physics member.
    r_mesher_glow_min_set(d.physics.blackbody_min_temperature);
    double base_y;
    // Clamped just inside the int64_t range (about 9.22e18), since an out-of-range cast is
    // undefined. NaN and infinities leave base_y alone.
    if (json_member_number(root, "base_y", &base_y) && std::isfinite(base_y))
        d.physics.base_y = base_y >= 9.2e18 ? INT64_MAX : base_y <= -9.2e18 ? INT64_MIN : (int64_t)base_y;
    const json_value_t *greenhouse = json_member(root, "greenhouse");
    d.greenhouse_base = 0.0f;
    if (greenhouse && greenhouse->IsObject())
        _dim_number(greenhouse, "base", &d.greenhouse_base);
    d.name = _dim_interned(root, "name");
    const json_value_t *pollution = json_member(root, "pollution");
    float threshold = 0.0f, color[3];
    d.pollution_on = 0;
    d.pollution_threshold = 0.0f;
    // Pollution turns on only with both a positive threshold and a usable colour. The colour is
    // parsed into a local first, so a rejected block leaves pollution_color as it was.
    if (pollution && pollution->IsObject() && _dim_number(pollution, "threshold", &threshold) && threshold > 0.0f &&
        _dim_rgb(json_member(pollution, "color"), color)) {
        memcpy(d.pollution_color, color, sizeof color);
        d.pollution_threshold = threshold;
        d.pollution_on = 1;
    }
    const json_value_t *ambience = json_member(root, "ambience");
    if (ambience && ambience->IsObject())
        _dim_ambience_read(dimension, ambience);
    return true;
}

// Without a network the tick is 0, which puts the sun at the start of its day.
static uint64_t _dim_tick_now(void)
{
    client_network_t *net = client_network_get();
    return net ? client_network_world_tick_get(net) : 0;
}

// The dimension cycle's length wins over the document's day_length, and the constant is the last
// resort. The result is never 0, so it can be divided by.
uint64_t r_day_length_get(void)
{
    uint32_t cycle = dimension_cycle_day_length_get(g_renderer.player.dimension);
    if (cycle > 0)
        return cycle;
    return g_renderer.dim.day_length ? g_renderer.dim.day_length : R_DAY_LENGTH_DEFAULT;
}

uint32_t r_season_index_get(void)
{
    uint32_t year = dimension_cycle_year_length_get(g_renderer.player.dimension);
    if (g_renderer.dim.season_count == 0 || year == 0)
        return R_SEASON_NONE;
    uint64_t day = r_day_length_get();
    // day_length may have saturated at UINT64_MAX, which as a signed value would be negative,
    // hence the clamp.
    return dimension_season_index_at(day > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)day, year,
                                     g_renderer.dim.season_count, _dim_tick_now());
}

float r_sun_at(uint64_t tick, uint64_t day_length, float dir[3])
{
    if (day_length == 0)
        day_length = R_DAY_LENGTH_DEFAULT;
    // The modulo is taken on integers, so a large tick loses no precision when it becomes a float.
    float f = (float)(tick % day_length) / (float)day_length;
    float a = f * 6.2831855f;
    // The fixed z tilts the sun's path. Tick 375 of 1500 gives f = 0.25 and (0, 1, 0.25),
    // normalised to a height of about 0.97 and full daylight.
    dir[0] = std::cos(a), dir[1] = std::sin(a), dir[2] = 0.25f;
    float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (len > 1e-8f)
        dir[0] /= len, dir[1] /= len, dir[2] /= len;
    if (!(dir[1] > 0.0f))
        return 0.0f;
    // Smoothstep that reaches 1 at a height of 0.25; at 0.125, h is 0.5 and so is the factor.
    float h = std::fmin(1.0f, 4.0f * dir[1]);
    return (3.0f - 2.0f * h) * h * h;
}

float r_sun_compute(float sun_direction[3])
{
    return r_sun_at(_dim_tick_now(), r_day_length_get(), sun_direction);
}

float r_sky_twilight(const float sun_direction[3])
{
    // Maps heights from -0.1 to 0.1 onto 0 to 1 before the smoothstep, so a sun on the horizon
    // still gives 0.5 where r_sun_at already returns 0.
    float t = (0.1f + sun_direction[1]) / 0.2f;
    if (t < 0.0f)
        return 0.0f;
    float b = std::fmin(1.0f, t);
    return (3.0f - 2.0f * b) * b * b;
}

void r_physics_at(int32_t x, int32_t z, physics_params_t *out)
{
    physics_params_at(&g_renderer.dim.physics, x, z, out);
}
