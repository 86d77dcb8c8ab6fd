// Fog and sky cover: see r_fog.h.
#include "render/world/r_fog.h"

#include <cmath>
#include <cstring>

#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "render/mesh/mesher_shade.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "world/chunk_store.h"
#include "world/climate.h"

// Works out how deeply the camera is covered by opaque blocks, and turns that with the current
// weather into fog distances, fog colour and sky values. Two column scans over the client's loaded
// chunks supply the cover count and the depth below the surface; the depth feeds the buried
// factor, which fades weather fog, and the horizon cut. Scan results are kept briefly in
// file-level caches, which must be reset between sessions because they describe one world and its
// block ids.
#define _COVER_MS 250
#define _DEPTH_MS 500
// The camera's chunk and 16 above it, so the scan reaches at least 1024 blocks up.
#define _COVER_CHUNKS 17

// Valid for one camera cell and a limited time; ms of 0 marks it empty.
static struct {
    int32_t cell[3];
    uint32_t count;
    uint64_t ms;
} g_cover;

// Keyed on time alone, so one reading serves for up to 500 ms while the camera moves.
static struct {
    float depth;
    uint64_t ms;
} g_depth;

// "base:canopy" membership per block id, looked up once per session.
static uint8_t g_canopy_known[65536 / 8], g_canopy[65536 / 8];

void r_fog_caches_reset(void)
{
    memset(&g_cover, 0, sizeof g_cover);
    memset(&g_depth, 0, sizeof g_depth);
    // g_canopy needs no clearing: its bits are read only after the known bit is set, and that step
    // writes them either way.
    memset(g_canopy_known, 0, sizeof g_canopy_known);
}

static bool _fog_canopy(uint16_t id)
{
    // One bit per id: 4099 lands in byte 512, bit 3, a mask of 8.
    uint8_t bit = (uint8_t)(1u << (id & 7));
    if (!(g_canopy_known[id >> 3] & bit)) {
        g_canopy_known[id >> 3] |= bit;
        if (blocks_def_has_tag(id, "base:canopy"))
            g_canopy[id >> 3] |= bit;
        else
            g_canopy[id >> 3] &= (uint8_t)~bit;
    }
    return (g_canopy[id >> 3] & bit) != 0;
}

// Covering means solid, fully opaque and not canopy, so leaves tagged as canopy do not count as a
// roof. An id without a definition skips the first two tests and is judged by the tag alone.
static bool _fog_block_covers(uint16_t id, uint8_t phase)
{
    if (id == 0 || phase == CHUNK_PHASE_GAS)
        return false;
    if (const block_def_t *def = blocks_def_by_id(id)) {
        // Phases of 3 and above read the transparency of entry 0, which keeps the index inside the
        // array.
        if (!blocks_def_state_solid(def, phase) || def->transparency[phase < 3 ? phase : 0] > 0.0f)
            return false;
    }
    return !_fog_canopy(id);
}

// A non-gas block in the cell decides alone. Otherwise the first non-gas layer run decides, and
// later runs are not looked at.
bool r_fog_cell_covers(const chunk_t *chunk, int32_t x, int32_t y, int32_t z)
{
    uint64_t word = chunk_block_get(chunk, (uint32_t)x, (uint32_t)y, (uint32_t)z);
    if (block_word_id(word) != 0 && block_word_phase(word) != CHUNK_PHASE_GAS)
        return _fog_block_covers(block_word_id(word), block_word_phase(word));
    // The cell index runs x, then z, then y: cell (1, 2, 3) is 1 + 128 + 12288 = 12417.
    // Coordinates must be local, 0 to 63.
    chunk_strata_t strata;
    if (!chunk_strata_get(chunk, (uint32_t)(x + z * 64 + y * 4096), &strata))
        return false;
    for (uint8_t i = 0; i < strata.count; i++) {
        const chunk_stratum_t &run = strata.runs[i];
        if (run.block != 0 && run.phase != CHUNK_PHASE_GAS)
            return _fog_block_covers(run.block, run.phase);
    }
    return false;
}

static bool _fog_full_opaque(const chunk_t *chunk, int32_t x, int32_t y, int32_t z)
{
    const ms_models_t models = {g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                                g_renderer.shape_model_count};
    // Slightly below 1 so that float rounding does not reject a full cell.
    return mesher_column_opaque_height(chunk, x, y, z, &models) >= 0.9999f;
}

static int32_t _fog_floor64(double v, int32_t *local)
{
    int32_t cell = (int32_t)std::floor(v);
    // Plain division would round negative cells towards zero. For v = -64.5 the cell is -65, the
    // chunk -((65 + 63) / 64) = -2 and the local position 63. Negating in 64 bits keeps INT32_MIN
    // from overflowing.
    int32_t chunk = cell >= 0 ? cell / 64 : -((-(int64_t)cell + 63) / 64);
    if (local)
        *local = cell - chunk * 64;
    return chunk;
}

// The camera's store, or NULL without a session, store or baked models.
static client_store_ref_t *_fog_store(void)
{
    // A non-null result is a held reference that the caller must release on each path out.
    client_network_t *net = client_network_get();
    if (!net || !g_renderer.block_models)
        return nullptr;
    return client_network_store_acquire(net);
}

// Counts covering cells above the camera, exact only up to 2: the scan stops once it reaches 3,
// and a uniform chunk can add up to 64 at once. A missing chunk ends the scan.
uint32_t r_camera_sky_cover(void)
{
    client_store_ref_t *ref = _fog_store();
    if (!ref)
        return 0;
    double cam[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
    int32_t local[3], chunk[3];
    for (int i = 0; i < 3; i++)
        chunk[i] = _fog_floor64(cam[i], &local[i]);
    int32_t cell[3] = {(int32_t)std::floor(cam[0]), (int32_t)std::floor(cam[1]), (int32_t)std::floor(cam[2])};
    uint64_t now = time_monotonic_ms_get();
    if (g_cover.ms && memcmp(g_cover.cell, cell, sizeof cell) == 0 && now - g_cover.ms < _COVER_MS) {
        client_store_ref_release(ref);
        return g_cover.count;
    }
    memcpy(g_cover.cell, cell, sizeof cell);
    // A clock reading of 0 is stored as 1, since 0 means empty.
    g_cover.ms = now ? now : 1;
    uint32_t n = 0;
    for (int32_t step = 0; step < _COVER_CHUNKS && n <= 2; step++) {
        const chunk_t *c = chunk_store_get(ref->store, chunk[0], chunk[1] + step, chunk[2]);
        if (!c)
            break;
        // With a single palette entry one cell answers for the whole chunk. In the camera's chunk
        // only cells above it count: at local height 10 that is 63 - 10 = 53.
        if (chunk_palette_count(c) == 1) {
            if (_fog_full_opaque(c, 0, 0, 0) && r_fog_cell_covers(c, 0, 0, 0))
                n += step == 0 ? (uint32_t)(63 - local[1]) : 64;
            continue;
        }
        for (int32_t y = step == 0 ? local[1] + 1 : 0; y < 64 && n < 3; y++)
            if (_fog_full_opaque(c, local[0], y, local[2]) && r_fog_cell_covers(c, local[0], y, local[2]))
                n++;
    }
    client_store_ref_release(ref);
    g_cover.count = n;
    return n;
}

float r_camera_surface_depth(void)
{
    uint64_t now = time_monotonic_ms_get();
    if (g_depth.ms && now - g_depth.ms < _DEPTH_MS)
        return g_depth.depth;
    // Time and a depth of 0 are stored before the store is acquired, so a failed lookup is also
    // held for 500 ms.
    g_depth.ms = now ? now : 1;
    g_depth.depth = 0.0f;
    client_store_ref_t *ref = _fog_store();
    if (!ref)
        return 0.0f;
    double cam[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
    int32_t local[3], chunk[3];
    for (int i = 0; i < 3; i++)
        chunk[i] = _fog_floor64(cam[i], &local[i]);
    // Climbs to the top of the unbroken run of loaded chunks, then scans down, so the first full
    // opaque cell found is the highest. Chunks above a gap are ignored.
    int32_t top = chunk[1];
    while (top < INT32_MAX && chunk_store_get(ref->store, chunk[0], top + 1, chunk[2]))
        top++;
    bool found = false;
    double surface = 0.0;
    for (int32_t cy = top; cy >= chunk[1] && !found; cy--) {
        const chunk_t *c = chunk_store_get(ref->store, chunk[0], cy, chunk[2]);
        if (!c)
            continue;
        if (chunk_palette_count(c) == 1) {
            if (_fog_full_opaque(c, 0, 0, 0)) {
                surface = ((double)cy + 1.0) * 64.0;
                found = true;
            }
            continue;
        }
        // Unlike the cover count, this includes the camera's own cell.
        int32_t low = cy == chunk[1] ? local[1] : 0;
        for (int32_t y = 63; y >= low; y--)
            if (_fog_full_opaque(c, local[0], y, local[2])) {
                // The top face of the cell: chunk 1, height 5 gives 64 + 5 + 1 = 70, so a camera
                // at 50.5 is 19.5 deep.
                surface = (double)cy * 64.0 + y + 1.0;
                found = true;
                break;
            }
    }
    client_store_ref_release(ref);
    if (found && surface - cam[1] > 0.0)
        g_depth.depth = (float)(surface - cam[1]);
    return g_depth.depth;
}

float r_camera_buried(void)
{
    float thin = g_r_wx.sky_thin;
    if (thin >= 1.0f)
        return 0.0f;
    // Reaches full strength 12 blocks down. At 6 blocks with sky_thin 0.25 it is 0.5 x 0.75 =
    // 0.375.
    return std::fmin(r_camera_surface_depth() / 12.0f, 1.0f) * (1.0f - thin);
}

void r_fog_compute(r_fog_t *out)
{
    r_fog_compute_far(out, r_lod_far_plane());
}

void r_fog_compute_far(r_fog_t *out, float far)
{
    // Zeroed first, so the early returns leave unused fog terms at 0; buried and cloud_top are
    // filled even with fog turned off.
    memset(out, 0, sizeof *out);
    const r_wx_t &x = g_r_wx;
    out->buried = r_camera_buried();
    out->cloud_top = std::fmax(8.0f, x.cloud_thickness.current) + x.cloud_height.current;
    if (!config_bool_get("graphics.fog"))
        return;
    float d = 600.0f;
    if (far > 0.0f) {
        // Ends the fog 128 short of the far plane, but not nearer than 192. A far of 1024 gives d
        // = 896, a start of 627.2 and a range of 268.8.
        d = std::fmax(192.0f, far - 128.0f);
        out->far_start = 0.7f * d;
        out->far_inv_range = 1.0f / (d - 0.7f * d);
    }
    float w = (1.0f - out->buried) * std::fmin(x.fog.current, 1.0f);
    if (w <= 0.001f)
        return;
    // Weather draws the fog end from d towards 96 and the start from 70% to 15% of it. With d =
    // 600 and w = 0.5 the end is 348 and the start 147.9.
    float e = std::fmax(96.0f, d + (96.0f - d) * w);
    float start = (0.7f + (0.15f - 0.7f) * w) * e;
    out->wx_start = start;
    out->wx_inv_range = 1.0f / (e - start);
    float h = out->cloud_top - g_renderer.camera.y;
    if (h > 0.0f) {
        // Applies the weather fog ramp to the height left below the cloud top, smoothed at both
        // ends; at or above the top it stays 0.
        float t = (h - start) * out->wx_inv_range;
        float s = std::fmin(t, 1.0f);
        out->under_cloud = t < 0.0f ? 0.0f : s * s * (3.0f - 2.0f * s);
    }
}

static float _fog_overcast(void)
{
    float base = g_renderer.dim.cloud_coverage;
    // Measures coverage above the dimension's usual level, dimming to 0.55 at most. A base of 0.2
    // and coverage of 0.6 give t = 0.5 and 0.775. The 0.05 floor avoids dividing by zero when base
    // is 1.
    float t = (g_r_wx.coverage.current - base) / std::fmax(0.05f, 1.0f - base);
    return t < 0.0f ? 1.0f : 1.0f - 0.45f * std::fmin(t, 1.0f);
}

float *r_fog_color_compute(float sun, float out[3])
{
    if (!g_renderer.dim.atmosphere) {
        out[0] = 0.007f, out[1] = 0.009f, out[2] = 0.016f;
        return out;
    }
    const float *c = g_r_wx.atmosphere_color.current;
    float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    // Brightness comes from the sun and overcast, not from the atmosphere colour: without
    // overcast, sun 1 gives about 0.654 and sun 0 about 0.04.
    float y = _fog_overcast() * (0.2126f * (0.585f * sun + 0.035f) + 0.7152f * (0.62f * sun + 0.04f) +
                                 0.0722f * (0.65f * sun + 0.05f));
    float k = y / std::fmax(l, 0.001f);
    for (int i = 0; i < 3; i++) {
        // Keeps a fifth of the colour's distance from grey, then scales it to that brightness. The
        // clamp can leave very bright results slightly darker than y.
        float v = (l + (c[i] - l) * 0.2f) * k;
        out[i] = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    }
    return out;
}

void r_wx_sky_atmos(r_sky_atmos_t *out)
{
    out->intensity = g_r_wx.intensity.current;
    out->atmosphere = g_renderer.dim.atmosphere ? 1.0f : 0.0f;
    out->overcast = _fog_overcast();
    out->fog = std::fmin(g_r_wx.fog.current, 1.0f);
}

bool r_wx_sky_clear(void)
{
    // Needs both the local coverage and the map to be clear; an invalid map does not count against
    // it.
    return g_r_wx.coverage.current <= 0.003f && (!g_r_wx.map.valid || g_r_wx.map.max_coverage == 0);
}

float r_wx_fog_effective(void)
{
    return std::fmin(g_r_wx.fog.current, 1.0f);
}

float r_wx_pollution_amount(void)
{
    const r_dim_visuals_t &d = g_renderer.dim;
    climate_atmosphere_t air{};
    // Written as a negated comparison so that a NaN threshold is rejected along with zero and
    // negatives before the division.
    if (!d.pollution_on || !(d.pollution_threshold > 0.0f) ||
        !climate_atmosphere_get(g_renderer.player_dimension.load(std::memory_order_relaxed), &air))
        return 0.0f;
    float p = air.pollution / d.pollution_threshold;
    return p < 0.0f ? 0.0f : p > 1.0f ? 1.0f : p;
}

// Gives the sine of the downward angle to the far edge of the drawn ground, capped at -0.02, which
// is also the answer below the surface or at floor level.
float r_sky_horizon_cut(void)
{
    if (r_camera_surface_depth() > 0.0f)
        return -0.02f;
    double y = g_renderer.camera.y;
    float far = r_lod_far_plane(), floor_y = 0.0f;
    double distance, floor;
    if (config_bool_get("graphics.lod") && far > 0.0f && r_lod_floor_y_get(&floor_y)) {
        distance = far;
        floor = floor_y;
    } else {
        // Without distant terrain the edge comes from the mesh radius: r = 8 gives a distance of
        // 544, and for y = 70, in chunk 1, a floor of (1 - 8) x 64 = -448.
        int32_t r = r_mesh_radius();
        distance = (r + 0.5) * 64.0;
        floor = ((double)_fog_floor64(y, nullptr) - r) * 64.0;
    }
    double h = y - floor;
    if (h <= 0.0)
        return -0.02f;
    // A height of 128 over a distance of 1024 gives about -0.124.
    return (float)std::fmin(-h / std::sqrt(distance * distance + h * h), -0.02);
}
