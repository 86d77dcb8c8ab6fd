// Weather visuals: see r_wx.h. The distant-weather map lives in r_wx_map.cpp,
// the fog and sky cover that read this state in r_fog.cpp.
#include "render/world/r_wx.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "client/control/player_control.h"
#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "content/climates.h"
#include "engine/events.h"
#include "engine/platform.h"
#include "render/world/r_fog.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "world/climate.h"
#include "world/dimensions.h"

// Turns the climate, weather and season at the camera into target values for clouds, fog, overlay,
// wind and light shafts, and eases the current values toward them frame by frame. _wx_targets
// fills the targets when one of those inputs changes or a weather is forced; r_wx_frame_update_at
// then moves the current values, gathers lightning strikes, drifts the clouds and refreshes the
// weather map. A session start seeds the record first, so that easing begins from the dimension's
// defaults. The view getters near the end copy out the eased state and map cells under the lock,
// and derive calendar values from the world tick.
r_wx_t g_r_wx;
// The frame update runs on the main thread; scripts force weather and read
// the views from console threads, so both take this lock around the record.
static std::mutex g_wx_lock;

#define _WX_SLOW 0.5
#define _WX_FAST 4.0

static float _wx_clamp01(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Also turns down the negative placeholder a session starts with: -2 cast to unsigned is
// 4294967294, far above a season count, so callers fall back to the dimension's own values.
static bool _wx_season_valid(uint32_t season)
{
    return season < g_renderer.dim.season_count;
}

// Setting both halves leaves no gap to ease over, so the value holds still until a new target
// arrives.
static void _wx_pair_seed(r_wx_pair_t *p, float v)
{
    p->target = p->current = v;
}

static void _wx_color_seed(r_wx_color_pair_t *p, const float v[3])
{
    for (int i = 0; i < 3; i++)
        p->target[i] = p->current[i] = v[i];
}

// Coverage is layered: the climate's value or else the dimension's, plus the season's offset, and
// a weather with its own coverage replaces that whole sum. With climate 0.4 and season 0.2 the
// result is 0.6, but a weather that sets 0.9 gives 0.9 in any season. Unknown ids are fine, since
// both definitions are checked for null.
void r_wx_visual_values(uint16_t climate, uint16_t weather, uint32_t season, r_wx_visual_t *out)
{
    const r_dim_visuals_t &d = g_renderer.dim;
    const climate_def_t *c = climates_def_by_id(climate);
    const weather_def_t *w = weather_def_by_id(weather);
    float coverage = c && c->has_cloud_coverage ? c->cloud_coverage : d.cloud_coverage;
    if (_wx_season_valid(season))
        coverage += d.seasons[season].clouds;
    if (w && w->has_cloud_coverage)
        coverage = w->cloud_coverage;
    out->coverage = _wx_clamp01(coverage);
    out->intensity = 0.0f;
    out->wind_mult = 1.0f;
    // Later effects overwrite earlier ones, so with two precipitation effects the last one sets
    // the strength. The test of w comes first because the count is read through it.
    for (uint32_t i = 0; w && i < w->effect_count; i++) {
        const weather_effect_t &fx = w->effects[i];
        if (fx.type == WEATHER_EFFECT_LIQUID_PRECIPITATION || fx.type == WEATHER_EFFECT_SOLID_PRECIPITATION) {
            // A precipitation without a usable strength falls at full strength.
            float v = fx.intensity;
            // 2.5 becomes 1, 0.3 stays, and 0, a negative number or NaN becomes 1, so a
            // precipitating weather never ends up with strength 0.
            out->intensity = v > 1.0f ? 1.0f : v > 0.0f ? v : 1.0f;
        } else if (fx.type == WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS) {
            out->wind_mult = fx.wind_multiplier;
        }
    }
    float k = out->intensity;
    // The fallback runs from 170 when dry to 240 at full precipitation; density below runs from
    // 0.55 to 0.85. The dry ends match the seeds in r_wx_session_begin and the reset in
    // renderer_weather_override, so change them together.
    out->thickness = w && w->has_cloud_thickness ? w->cloud_thickness : 70.0f * k + 170.0f;
    out->density = w && w->has_cloud_density ? w->cloud_density : 0.3f * k + 0.55f;
    float h = d.cloud_height;
    // Precipitation pulls the clouds from h toward 55% of h, but not below 180. With h = 400 full
    // strength gives 220 and half strength 310; with h = 100 the clouds rise to 180 instead.
    out->height = w && w->has_cloud_height ? w->cloud_height : h + (std::fmax(180.0f, 0.55f * h) - h) * k;
}

// The targets for (climate, weather, season); the caller holds the lock.
static void _wx_targets(uint16_t climate, uint16_t weather, uint32_t season)
{
    r_wx_t &x = g_r_wx;
    const r_dim_visuals_t &d = g_renderer.dim;
    const climate_def_t *c = climates_def_by_id(climate);
    const weather_def_t *w = weather_def_by_id(weather);
    r_wx_visual_t v;
    r_wx_visual_values(climate, weather, season, &v);
    x.coverage.target = v.coverage;
    x.intensity.target = v.intensity;
    x.cloud_thickness.target = v.thickness;
    x.cloud_density.target = v.density;
    x.cloud_height.target = v.height;

    // The climate gives the base, the weather's multiplier scales it, and a density of the
    // weather's own replaces both. A multiplier of 0 or less counts as not set.
    float fog = c && c->has_fog_density ? c->fog_density : 0.0f;
    if (w && w->fog_density_multiplier > 0.0f)
        fog *= w->fog_density_multiplier;
    if (w && w->has_fog_density)
        fog = w->fog_density;
    x.fog.target = std::fmin(fog, 1.0f);

    const float *atmos = w && w->has_atmosphere_color   ? w->atmosphere_color
                         : c && c->has_atmosphere_color ? c->atmosphere_color
                                                        : d.sky_color;
    // Pollution blends the chosen colour linearly toward the dimension's pollution colour: at 0.25
    // each channel moves a quarter of the way.
    float p = r_wx_pollution_amount();
    for (int i = 0; i < 3; i++)
        x.atmosphere_color.target[i] = p > 0.0f ? atmos[i] + (d.pollution_color[i] - atmos[i]) * p : atmos[i];

    // Kept apart from wind_speed so that the frame update can work out the speed again every frame
    // without computing the other targets.
    x.wind_base = (_wx_season_valid(season) ? 2.0f + d.seasons[season].wind : 2.0f) * v.wind_mult;
    x.wind_speed = climate_wind_speed_at(g_renderer.player.dimension, x.wind_base);

    const char *overlay = w ? w->shader : nullptr;
    bool precipitates = false;
    for (uint32_t i = 0; w && i < w->effect_count; i++)
        precipitates |= w->effects[i].type == WEATHER_EFFECT_LIQUID_PRECIPITATION ||
                        w->effects[i].type == WEATHER_EFFECT_SOLID_PRECIPITATION;
    // Without an explicit shader strength the overlay follows the precipitation, so light rain
    // gets a faint overlay; a dry weather with a shader shows it in full.
    x.overlay.target = !overlay                   ? 0.0f
                       : w->has_shader_intensity ? _wx_clamp01(w->shader_intensity)
                       : precipitates            ? _wx_clamp01(v.intensity)
                                                 : 1.0f;
    // A new shader fades in from nothing instead of taking over the old one's strength. The
    // comparison is by address, and the record stores the pointer rather than a copy, so the
    // definition's text must outlive its use here.
    if (overlay != x.overlay_shader)
        x.overlay.current = 0.0f;
    x.overlay_shader = overlay;

    x.cloud_shader = c && c->cloud_shader ? c->cloud_shader : d.cloud_shader;
    x.climate_shader = c ? c->shader : nullptr;

    const r_volumetric_t &vol = _wx_season_valid(season) ? d.seasons[season].volumetric : d.volumetric;
    if (vol.shader != x.vol_shader)
        x.vol_density.current = x.vol_intensity.current = 0.0f;
    x.vol_shader = vol.shader;
    // Reads the fog and intensity targets, so it must come after both are set. Fog 0.5 with full
    // precipitation gives 1 + 1 + 0.6 = 2.6 times the configured density.
    x.vol_density.target = std::fmax(0.0f, (1.0f + 2.0f * x.fog.target + 0.6f * x.intensity.target) * vol.density);
    x.vol_intensity.target = std::fmax(0.0f, vol.intensity);
    x.vol_anisotropy.target = vol.anisotropy < 0.0f ? 0.0f : vol.anisotropy > 0.95f ? 0.95f : vol.anisotropy;
    x.vol_distance.target = vol.distance;
    for (int i = 0; i < 3; i++)
        x.vol_color.target[i] = vol.color[i];
}

void r_wx_reset(void)
{
    std::lock_guard<std::mutex> guard(g_wx_lock);
    memset((void *)&g_r_wx, 0, sizeof g_r_wx);
    // Called with the lock held, and std::mutex is not recursive, so the fog reset must not call
    // back into a function here that locks.
    r_fog_caches_reset();
}

void r_wx_session_begin(void)
{
    r_fog_caches_reset();
    std::lock_guard<std::mutex> guard(g_wx_lock);
    // Clears the fields declared before map and leaves the map and anything after it, so a new
    // field's place in r_wx_t decides whether a session start resets it.
    memset((void *)&g_r_wx, 0, offsetof(r_wx_t, map));
    // No season matches, so the first frame computes every target even where
    // the camera's climate, weather and season are all 0 (the sun-shaft
    // density is not seeded and would stay 0 all session).
    g_r_wx.season = -2;
    const r_dim_visuals_t &d = g_renderer.dim;
    // These start at the dimension's look instead of easing up from zero. Fog, precipitation and
    // overlay are left at 0 and fade in.
    _wx_color_seed(&g_r_wx.atmosphere_color, d.sky_color);
    _wx_pair_seed(&g_r_wx.coverage, d.cloud_coverage);
    _wx_pair_seed(&g_r_wx.cloud_height, d.cloud_height);
    _wx_pair_seed(&g_r_wx.cloud_thickness, 170.0f);
    _wx_pair_seed(&g_r_wx.cloud_density, 0.55f);
    _wx_pair_seed(&g_r_wx.vol_intensity, d.volumetric.intensity);
    _wx_pair_seed(&g_r_wx.vol_anisotropy, d.volumetric.anisotropy);
    _wx_pair_seed(&g_r_wx.vol_distance, d.volumetric.distance);
    _wx_color_seed(&g_r_wx.vol_color, d.volumetric.color);
}

// The caller holds the lock.
static void _wx_strike_add_locked(const float position[3], const float color[3], float intensity, uint64_t now_ms)
{
    // Takes the first slot whose ms is 0; when all are in use, the strike with the smallest time
    // is overwritten.
    r_wx_strike_t *slot = nullptr;
    for (r_wx_strike_t &s : g_r_wx.strikes)
        if (s.ms == 0) {
            slot = &s;
            break;
        }
    if (!slot) {
        slot = &g_r_wx.strikes[0];
        for (r_wx_strike_t &s : g_r_wx.strikes)
            if (s.ms < slot->ms)
                slot = &s;
    }
    // Written as a negated test so that NaN gets full strength too, along with 0 and negative
    // values.
    if (!(intensity > 0.0f))
        intensity = 1.0f;
    for (int i = 0; i < 3; i++) {
        slot->position[i] = position[i];
        slot->color[i] = color ? color[i] : 1.0f;
    }
    slot->intensity = intensity;
    // A fraction from 0 to 0.999 that changes every 7 ms: at 12345 ms, 12345 / 7 = 1763, which
    // gives 0.763.
    slot->seed = (float)((now_ms / 7) % 1000) / 1000.0f;
    // A strike at monotonic time 0 still holds its slot.
    slot->ms = now_ms ? now_ms : 1;
    uint32_t type = g_game_events[R_GAME_WX_STRIKE];
    if (type != EVENTS_TYPE_INVALID) {
        // Carries the corrected intensity, not the one passed in; the colour is not part of the
        // payload.
        const float payload[4] = {position[0], position[1], position[2], intensity};
        events_dispatch(type, payload, sizeof payload);
    }
}

// Takes the lock and so must not be called from the frame update, which uses the locked helper
// directly. A null colour means white.
void r_wx_strike_add(const float position[3], const float color[3], float intensity, uint64_t now_ms)
{
    if (!position)
        return;
    std::lock_guard<std::mutex> guard(g_wx_lock);
    _wx_strike_add_locked(position, color, intensity, now_ms);
}

static void _wx_approach(r_wx_pair_t *p, float a)
{
    p->current += (p->target - p->current) * a;
}

// Holds the lock for the whole frame, so console threads see the record before or after an update,
// not halfway. The order matters: targets before easing, and wind before the cloud, rain and phase
// steps that use it.
void r_wx_frame_update_at(uint64_t now_ms)
{
    std::lock_guard<std::mutex> guard(g_wx_lock);
    r_wx_t &x = g_r_wx;
    client_network_t *net = client_network_get();
    bool online = net && client_network_state_get(net) == CLIENT_CONN_IN_GAME;
    uint16_t dimension = g_renderer.player.dimension;
    double cam[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
    uint64_t tick = online ? client_network_world_tick_get(net) : 0;

    if (online && !x.override_on) {
        uint16_t climate = client_network_climate_at(net, dimension, cam[0], cam[2]);
        uint16_t weather = 0;
        uint64_t start = 0, end = 0;
        // The period includes its start and excludes its end: for 100 to 200, tick 100 has the
        // weather and tick 200 falls back to weather 0.
        if (!client_network_weather_at(net, dimension, cam[0], cam[2], &weather, &start, &end) ||
            !(start <= tick && tick < end))
            weather = 0;
        uint32_t season = r_season_index_get();
        if (climate != x.climate_id || weather != x.weather_id || (int32_t)season != x.season) {
            x.climate_id = climate;
            x.weather_id = weather;
            x.season = (int32_t)season;
            _wx_targets(climate, weather, season);
        }
    }

    // Direction is sampled per 64-block cell. floor keeps negative positions in the right cell: x
    // = -10 gives cell -1, where plain truncation would give 0.
    x.wind_dir = climate_wind_direction_at(dimension, (int32_t)std::floor(cam[0] / 64.0),
                                           (int32_t)std::floor(cam[2] / 64.0), tick);
    x.wind_speed = climate_wind_speed_at(dimension, x.wind_base);
    x.wind[0] = std::cos(x.wind_dir) * x.wind_speed;
    x.wind[1] = std::sin(x.wind_dir) * x.wind_speed;

    if (online) {
        packet_weather_event_t events[R_WX_EVENTS_PER_FRAME];
        uint32_t n = client_network_weather_events_poll(net, events, R_WX_EVENTS_PER_FRAME);
        for (uint32_t i = 0; i < n; i++) {
            const packet_weather_event_t &e = events[i];
            // Polled events that are of another kind or belong to another dimension are dropped
            // here, not kept for later.
            if (e.dimension != dimension || e.kind != 0)
                continue;
            // Half a block moves the strike to the middle of its column; y stays at the block's
            // base.
            const float position[3] = {(float)e.x + 0.5f, (float)e.y, (float)e.z + 0.5f};
            const float color[3] = {e.red, e.green, e.blue};
            _wx_strike_add_locked(position, color, e.intensity, now_ms);
        }
    }

    // 0 on the first frame or when the clock has not advanced. The cap makes a 2 s stall count as
    // 0.25 s, so nothing leaps after it.
    float dt = x.last_ms && now_ms > x.last_ms ? std::fmin((float)(now_ms - x.last_ms) / 1000.0f, 0.25f) : 0.0f;
    x.last_ms = now_ms ? now_ms : 1;
    // The exponential form makes easing independent of frame rate: two half steps close the same
    // gap as one whole step. At the 0.25 s cap a is about 0.12 and b about 0.63.
    float a = 1.0f - std::exp(-(float)_WX_SLOW * dt), b = 1.0f - std::exp(-(float)_WX_FAST * dt);

    uint32_t cover = r_camera_sky_cover();
    x.sky_open += ((cover == 0 ? 1.0f : 0.0f) - x.sky_open) * b;
    x.sky_thin += ((cover <= 2 ? 1.0f : 0.0f) - x.sky_thin) * b;

    // A height or shaft distance of 1 or less counts as not yet set and jumps to its target,
    // rather than sweeping up from zero.
    if (x.cloud_height.current <= 1.0f)
        x.cloud_height.current = x.cloud_height.target;
    if (x.vol_distance.current <= 1.0f)
        x.vol_distance.current = x.vol_distance.target;
    // A pair added to the record must be listed here as well, or its current value never follows
    // its target.
    r_wx_pair_t *pairs[] = {&x.fog,          &x.coverage,       &x.intensity,    &x.overlay,
                            &x.vol_density,  &x.vol_intensity,  &x.vol_anisotropy, &x.vol_distance,
                            &x.cloud_height, &x.cloud_thickness, &x.cloud_density};
    for (r_wx_pair_t *p : pairs)
        _wx_approach(p, a);
    for (int i = 0; i < 3; i++) {
        x.vol_color.current[i] += (x.vol_color.target[i] - x.vol_color.current[i]) * a;
        x.atmosphere_color.current[i] += (x.atmosphere_color.target[i] - x.atmosphere_color.current[i]) * a;
    }

    // Uses the map as the previous frame left it, since the map is updated at the end of this
    // function.
    const float *drift = x.map.valid ? x.map.mean_wind : x.wind;
    for (int i = 0; i < 2; i++) {
        x.cloud_offset[i] += drift[i] * dt;
        // Wraps by a full period of 6144, so 3073 becomes -3071 and the offset stays small enough
        // for float precision.
        if (x.cloud_offset[i] > 3072.0f)
            x.cloud_offset[i] -= 6144.0f;
        else if (x.cloud_offset[i] < -3072.0f)
            x.cloud_offset[i] += 6144.0f;
    }
    x.cloud_time += 1.2f * dt;
    // One subtraction is enough, because dt is at most 0.25 and a step therefore at most 0.3.
    if (x.cloud_time >= 3072.0f)
        x.cloud_time -= 3072.0f;
    float right[3], up[3], forward[3];
    r_camera_basis(&g_renderer.camera, right, up, forward);
    // Projects the wind onto the camera's right vector: wind across the view shifts the rain, wind
    // along it does not. wind[0] runs along x and wind[1] along z.
    x.rain_offset += (right[0] * x.wind[0] + right[2] * x.wind[1]) * dt;
    if (std::fabs(x.rain_offset) >= 8192.0f)
        x.rain_offset = std::fmod(x.rain_offset, 8192.0f);
    double wind_len = std::sqrt((double)x.wind[0] * x.wind[0] + (double)x.wind[1] * x.wind[1]);
    // Advances 1 radian per second in still air and 0.35 more per unit of wind, so 4.5 at speed
    // 10. Wrapping at a full turn causes no jump in a sine or cosine of it.
    x.wind_phase = std::fmod(x.wind_phase + (0.35 * wind_len + 1.0) * (double)dt, 2.0 * M_PI);

    if (online && !x.override_on && g_renderer.session_running.load())
        r_wx_map_update(dimension, cam[0], cam[2], tick, now_ms);
    else
        x.map.valid = 0;
}

void r_wx_frame_update(void)
{
    r_wx_frame_update_at(time_monotonic_ms_get());
}

bool renderer_weather_override(const char *id, float intensity)
{
    std::lock_guard<std::mutex> guard(g_wx_lock);
    r_wx_t &x = g_r_wx;
    if (!id || strcmp(id, "auto") == 0 || strcmp(id, "clear") == 0) {
        const r_dim_visuals_t &d = g_renderer.dim;
        x.override_on = 0;
        // With the ids at 0, the next online frame sees a change wherever the camera's climate or
        // weather is not 0, and computes the live targets again.
        x.climate_id = x.weather_id = 0;
        x.coverage.target = d.cloud_coverage;
        x.cloud_height.target = d.cloud_height;
        x.intensity.target = x.overlay.target = x.fog.target = 0.0f;
        x.cloud_thickness.target = 170.0f;
        x.cloud_density.target = 0.55f;
        for (int i = 0; i < 3; i++)
            x.atmosphere_color.target[i] = d.sky_color[i];
        x.overlay_shader = nullptr;
        return true;
    }
    uint16_t weather = weather_id_get(id);
    // Id 0 is accepted only under the clear weather's own name; any other name that yields 0 is
    // refused and the state stays as it was.
    if (!weather && strcmp(id, WEATHER_CLEAR_ID) != 0)
        return false;
    x.weather_id = weather;
    x.override_on = 1;
    _wx_targets(x.climate_id, weather, (uint32_t)x.season);
    // A negative intensity keeps the weather's own strength. The scale reaches only precipitation
    // and overlay; cloud shape and shaft density keep the values computed from the unscaled
    // strength.
    if (intensity >= 0.0f) {
        float k = std::fmin(intensity, 1.0f);
        x.intensity.target *= k;
        x.overlay.target *= k;
    }
    return true;
}

void renderer_lightning_strike(const float position[3], const float color[3], float intensity)
{
    if (!position || !g_renderer.session_running.load())
        return;
    r_wx_strike_add(position, color, intensity, time_monotonic_ms_get());
}

static void _wx_copy_text(char *out, size_t size, const char *text)
{
    // Null becomes an empty string, and text too long for the buffer is cut but still terminated.
    snprintf(out, size, "%s", text ? text : "");
}

void renderer_wx_view_get(renderer_wx_view_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    uint16_t dimension = g_renderer.player_dimension.load(std::memory_order_relaxed);
    climate_atmosphere_t air{};
    bool has_air = climate_atmosphere_get(dimension, &air);
    std::lock_guard<std::mutex> guard(g_wx_lock);
    const r_wx_t &x = g_r_wx;
    out->weather = x.weather_id;
    out->intensity = x.intensity.current;
    out->overlay = x.overlay.current;
    out->coverage = x.coverage.current;
    out->fog = std::fmin(x.fog.current, 1.0f);
    out->wind_speed = x.wind_speed;
    out->wind_dir = x.wind_dir;
    out->cloud_height = x.cloud_height.current;
    out->cloud_thickness = x.cloud_thickness.current;
    out->cloud_density = x.cloud_density.current;
    // The same choice as the cloud drift in the frame update, so the view reports the wind the
    // clouds really move with.
    const float *cw = x.map.valid ? x.map.mean_wind : x.wind;
    out->cloud_wind_speed = std::sqrt(cw[0] * cw[0] + cw[1] * cw[1]);
    out->cloud_wind_dir = std::atan2(cw[1], cw[0]);
    out->pollution = has_air ? air.pollution : 0.0f;
    out->pollution_amount = r_wx_pollution_amount();
    out->volumetric_density = x.vol_density.current;
    out->volumetric_intensity = x.vol_intensity.current;
    for (int i = 0; i < 3; i++)
        out->volumetric_color[i] = x.vol_color.current[i];
    _wx_copy_text(out->volumetric_shader, sizeof out->volumetric_shader, x.vol_shader);
    out->volumetric_active = r_prepass_state_get()->volumetric_rendered;
}

bool renderer_time_view_get(renderer_time_view_t *out)
{
    if (!out || !g_renderer.session_running.load())
        return false;
    memset(out, 0, sizeof *out);
    client_network_t *net = client_network_get();
    out->tick = net ? client_network_world_tick_get(net) : 0;
    out->day_length = r_day_length_get();
    out->day = out->tick / out->day_length;
    // The remainder is taken in integers before dividing, so the fraction stays exact at large
    // ticks. With a day of 24000, tick 30500 is day 1 and 6500 / 24000, about 0.27.
    out->day_fraction = (float)((double)(out->tick % out->day_length) / (double)out->day_length);
    out->year_length = dimension_cycle_year_length_get(g_renderer.player.dimension);
    // A dimension without a year length stays in year 0, and its day of the year is the plain day
    // count.
    out->year = out->year_length ? out->day / out->year_length : 0;
    out->day_of_year = out->year_length ? out->day % out->year_length : out->day;
    uint32_t season = r_season_index_get();
    out->season = _wx_season_valid(season) ? (int32_t)season : -1;
    out->season_count = g_renderer.dim.season_count;
    if (out->season >= 0) {
        _wx_copy_text(out->season_name, sizeof out->season_name, g_renderer.dim.seasons[season].name);
        _wx_copy_text(out->season_id, sizeof out->season_id, g_renderer.dim.seasons[season].id);
    }
    return true;
}

// Cell reads share the record's lock.
static bool _wx_map_cell(int32_t cell_x, int32_t cell_z, float out[5])
{
    std::lock_guard<std::mutex> guard(g_wx_lock);
    const r_wx_map_t &m = g_r_wx.map;
    // Widened to 64 bits before subtracting, so a cell far from the map's origin cannot wrap round
    // into range.
    int64_t i = (int64_t)cell_x - m.origin_x, j = (int64_t)cell_z - m.origin_z;
    if (!m.valid || i < 0 || j < 0 || i >= R_WX_MAP_SIZE || j >= R_WX_MAP_SIZE)
        return false;
    size_t k = (size_t)(j * R_WX_MAP_SIZE + i);
    for (int c = 0; c < 4; c++)
        out[c] = m.cells[k][c];
    // The map holds thickness in thousandths: a stored 0.17 is handed out as 170.
    out[2] *= 1000.0f;
    out[4] = m.height[k];
    return true;
}

// Converts the world position to a map cell; on false, out is left untouched.
bool renderer_wx_cell_get(double x, double z, renderer_wx_cell_t *out)
{
    if (!out || !g_renderer.session_running.load())
        return false;
    int32_t cx = r_wx_cell_of(x), cz = r_wx_cell_of(z);
    float v[5];
    if (!_wx_map_cell(cx, cz, v))
        return false;
    out->coverage = v[0];
    out->wetness = v[1];
    out->thickness = v[2];
    out->density = v[3];
    out->altitude = v[4];
    out->cell_x = cx;
    out->cell_z = cz;
    return true;
}

// Each output may be null. There is no session check as in renderer_wx_cell_get; the map's valid
// flag alone decides.
bool renderer_wx_map_cell_get(int32_t cell_x, int32_t cell_z, float *coverage, float *wetness, float *thickness,
                              float *density)
{
    float v[5];
    if (!_wx_map_cell(cell_x, cell_z, v))
        return false;
    if (coverage)
        *coverage = v[0];
    if (wetness)
        *wetness = v[1];
    if (thickness)
        *thickness = v[2];
    if (density)
        *density = v[3];
    return true;
}

// Without a running session the outputs are set to 0 and false is returned, so stale weather is
// not reported.
bool renderer_wx_debug_get(uint32_t *out_id, float *out_intensity)
{
    std::lock_guard<std::mutex> guard(g_wx_lock);
    bool running = g_renderer.session_running.load();
    if (out_id)
        *out_id = running ? g_r_wx.weather_id : 0;
    if (out_intensity)
        *out_intensity = running ? g_r_wx.intensity.current : 0.0f;
    return running;
}

bool renderer_time_debug_get(renderer_time_debug_t *out)
{
    renderer_time_view_t view;
    if (!out || !renderer_time_view_get(&view))
        return false;
    memset(out, 0, sizeof *out);
    out->tick = view.tick;
    out->day = view.day;
    out->time_of_day = view.day_fraction;
    _wx_copy_text(out->season, sizeof out->season, view.season_id);
    return true;
}
