// The distant-weather map: 96 x 96 climate cells of 64 blocks around the
// camera, refreshed from the weather mirror at most every 250 ms, scrolled in
// steps of 32 cells, with a wind field renewed 576 cells a frame.
#include <cmath>
#include <cstring>

#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "world/climate.h"

// Each update picks the origin that keeps the camera in the middle third, then clears the map for
// a new dimension or scrolls it, refreshes the cells when due and renews part of the wind. A
// refresh eases the cells towards the mirror's weather and derives the bytes and the cloud band
// from them. The wind step reads the multipliers a refresh leaves, so it comes last. All of it
// works on g_r_wx.map, where a refresh time of 0 makes the next refresh jump instead of ease.
#define _MAP_N R_WX_MAP_SIZE
#define _MAP_REFRESH_MS 250
// The 9216 cells take 16 calls for a full round.
#define _MAP_WIND_STEP 576

int32_t r_wx_cell_of(double block)
{
    // Floor, not a plain cast: block -1 belongs to cell -1, while truncation would put it in cell
    // 0.
    return (int32_t)std::floor(block / 64.0);
}

int32_t r_wx_map_origin_of(int32_t cell)
{
    // Rounds down for negative cells too: cell -1 gives q = -1 and origin -64, so it sits at index
    // 63; cell 70 gives origin 32 and index 38. The 64-bit negation keeps the lowest int32_t from
    // overflowing.
    int32_t q = cell >= 0 ? cell / 32 : -((-(int64_t)cell + 31) / 32);
    return (q - 1) * 32;
}

static uint8_t _map_byte(float v)
{
    v = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    return (uint8_t)std::lround(v * 255.0f);
}

static void _map_cell_clear(r_wx_map_t *m, size_t k, float height)
{
    memset(m->cells[k], 0, sizeof m->cells[k]);
    m->wind[k][0] = m->wind[k][1] = 0.0f;
    m->wind_mult[k] = 1.0f;
    m->height[k] = height;
}

// Moves every cell that stays on the map by (-di, -dj); cells entering it
// start empty at the current cloud height.
static void _map_scroll(r_wx_map_t *m, int64_t di, int64_t dj, float height)
{
    for (int64_t n = 0; n < _MAP_N; n++) {
        // The copy is in place, so the walk starts at the end the cells move towards: with dj =
        // 32, row 0 takes row 32 before row 32 is overwritten. Columns follow di the same way.
        int64_t j = dj >= 0 ? n : _MAP_N - 1 - n;
        for (int64_t o = 0; o < _MAP_N; o++) {
            int64_t i = di >= 0 ? o : _MAP_N - 1 - o;
            size_t k = (size_t)(j * _MAP_N + i);
            int64_t si = i + di, sj = j + dj;
            if (si < 0 || sj < 0 || si >= _MAP_N || sj >= _MAP_N) {
                _map_cell_clear(m, k, height);
                continue;
            }
            size_t s = (size_t)(sj * _MAP_N + si);
            memcpy(m->cells[k], m->cells[s], sizeof m->cells[k]);
            m->wind[k][0] = m->wind[s][0];
            m->wind[k][1] = m->wind[s][1];
            m->wind_mult[k] = m->wind_mult[s];
            m->height[k] = m->height[s];
        }
    }
}

static float _map_wind_default(uint32_t season)
{
    const r_dim_visuals_t &d = g_renderer.dim;
    // A season of -1 arrives as the largest uint32_t, fails the test and leaves 2.
    return season < d.season_count ? 2.0f + d.seasons[season].wind : 2.0f;
}

static void _map_refresh(r_wx_map_t *m, client_network_t *net, uint64_t tick, uint64_t now_ms)
{
    // Easing by elapsed time: 250 ms gives 1 - exp(-0.125), about 0.12 of the remaining way. The
    // forced factor 1 also replaces heights left from another dimension.
    float f = m->refresh_ms == 0 ? 1.0f : 1.0f - std::exp(-0.5f * (float)(now_ms - m->refresh_ms) / 1000.0f);
    uint32_t season = (uint32_t)g_r_wx.season;
    float band_lo = INFINITY, band_hi = -INFINITY;
    uint8_t max_coverage = 0;
    for (int32_t j = 0; j < _MAP_N; j++) {
        for (int32_t i = 0; i < _MAP_N; i++) {
            size_t k = (size_t)j * _MAP_N + (size_t)i;
            double x = ((double)m->origin_x + i + 0.5) * 64.0, z = ((double)m->origin_z + j + 0.5) * 64.0;
            uint16_t climate = net ? client_network_climate_at(net, m->dimension, x, z) : 0;
            uint16_t weather = 0;
            uint64_t start = 0, end = 0;
            // A weather counts only while the tick lies in [start, end).
            if (!net || !client_network_weather_at(net, m->dimension, x, z, &weather, &start, &end) ||
                !(start <= tick && tick < end))
                weather = 0;
            r_wx_visual_t v;
            r_wx_visual_values(climate, weather, season, &v);
            const float goal[4] = {v.coverage, v.intensity, std::fmin(v.thickness / 1000.0f, 1.0f), v.density};
            for (int c = 0; c < 4; c++) {
                m->cells[k][c] += (goal[c] - m->cells[k][c]) * f;
                m->rgba[k][c] = _map_byte(m->cells[k][c]);
            }
            m->wind_mult[k] = v.wind_mult;
            m->height[k] += (v.height - m->height[k]) * f;
            // Cells whose coverage rounds to byte 0 do not stretch the band. The top comes from
            // the thickness byte: a settled thickness of 500 is stored as 128 and adds about 502.
            if (m->rgba[k][0]) {
                band_lo = std::fmin(band_lo, m->height[k]);
                band_hi = std::fmax(band_hi, m->height[k] + std::fmax(8.0f, m->rgba[k][2] / 255.0f * 1000.0f));
            }
            if (m->rgba[k][0] > max_coverage)
                max_coverage = m->rgba[k][0];
        }
    }
    m->max_coverage = max_coverage;
    if (max_coverage) {
        m->cloud_band[0] = band_lo;
        m->cloud_band[1] = band_hi;
    } else {
        m->cloud_band[0] = m->cloud_band[1] = g_r_wx.cloud_height.current;
    }
    m->upload_mask = 3;
    // 0 is reserved for the forced refresh, so a clock reading of 0 is stored as 1.
    m->refresh_ms = now_ms ? now_ms : 1;
}

static void _map_wind(r_wx_map_t *m, uint64_t tick)
{
    float base = _map_wind_default((uint32_t)g_r_wx.season);
    for (uint32_t n = 0; n < _MAP_WIND_STEP; n++) {
        uint32_t k = (m->wind_cursor + n) % R_WX_MAP_CELLS;
        int32_t x = (int32_t)(k % _MAP_N), z = (int32_t)(k / _MAP_N);
        float dir = climate_wind_direction_at(m->dimension, m->origin_x + x, m->origin_z + z, tick);
        float speed = climate_wind_speed_at(m->dimension, m->wind_mult[k] * base);
        m->wind[k][0] = std::cos(dir) * speed;
        m->wind[k][1] = std::sin(dir) * speed;
    }
    m->wind_cursor = (m->wind_cursor + _MAP_WIND_STEP) % R_WX_MAP_CELLS;

    double sx = 0.0, sz = 0.0, lengths = 0.0;
    for (uint32_t k = 0; k < R_WX_MAP_CELLS; k++) {
        double wx = m->wind[k][0], wz = m->wind[k][1];
        sx += wx, sz += wz;
        lengths += std::sqrt(wx * wx + wz * wz);
    }
    // s is the length of the mean vector and q twice the mean speed; the result has the direction
    // of the first and the length of the second. If every cell blows (3, 0), the mean wind becomes
    // (6, 0).
    double s = std::sqrt(sx * sx + sz * sz) / R_WX_MAP_CELLS, q = 2.0 * lengths / R_WX_MAP_CELLS;
    if (s > 0.001) {
        m->mean_wind[0] = (float)(sx / R_WX_MAP_CELLS / s * q);
        m->mean_wind[1] = (float)(sz / R_WX_MAP_CELLS / s * q);
        return;
    }
    // The winds cancel out and give no direction, so the previous one is kept at the new length,
    // or +x when there was none.
    double len = std::sqrt((double)m->mean_wind[0] * m->mean_wind[0] + (double)m->mean_wind[1] * m->mean_wind[1]);
    if (len > 0.0001) {
        m->mean_wind[0] = (float)(m->mean_wind[0] / len * q);
        m->mean_wind[1] = (float)(m->mean_wind[1] / len * q);
    } else {
        m->mean_wind[0] = (float)q;
        m->mean_wind[1] = 0.0f;
    }
}

void r_wx_map_update(uint16_t dimension, double x, double z, uint64_t tick, uint64_t now_ms)
{
    r_wx_map_t *m = &g_r_wx.map;
    int32_t ox = r_wx_map_origin_of(r_wx_cell_of(x)), oz = r_wx_map_origin_of(r_wx_cell_of(z));
    if (!m->valid || m->dimension != dimension) {
        for (size_t k = 0; k < R_WX_MAP_CELLS; k++) {
            memset(m->cells[k], 0, sizeof m->cells[k]);
            m->wind[k][0] = m->wind[k][1] = 0.0f;
            m->wind_mult[k] = 1.0f;
        }
        m->dimension = dimension;
        m->valid = 1;
        m->refresh_ms = 0;
        m->origin_x = ox, m->origin_z = oz;
    } else if (ox != m->origin_x || oz != m->origin_z) {
        _map_scroll(m, (int64_t)ox - m->origin_x, (int64_t)oz - m->origin_z, g_r_wx.cloud_height.current);
        m->origin_x = ox, m->origin_z = oz;
        // The scroll does not move rgba, so a refresh in this same call has to rebuild it for the
        // new origin.
        m->refresh_ms = 0;
    }
    if (m->refresh_ms == 0 || now_ms - m->refresh_ms >= _MAP_REFRESH_MS)
        _map_refresh(m, client_network_get(), tick, now_ms);
    _map_wind(m, tick);
}
