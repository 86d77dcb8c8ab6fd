// Fog and sky cover: how much sky the camera sees, how deep it is below the
// terrain, the far, weather and cloud-layer fog of the frame, the fog colour
// and the sky's atmosphere parameters, all derived from the weather visuals
// (r_wx.h) and the client's chunk store. Main thread.
#pragma once

#include <cstdint>

struct chunk_t;

struct r_fog_t {
    float far_start, far_inv_range;
    float wx_start, wx_inv_range;
    float cloud_top;
    float under_cloud; // 0..1
    float buried;      // 0..1
};

struct r_sky_atmos_t {
    float intensity, atmosphere, overcast, fog;
};

// Covering cells counted above the camera: 0 open sky, 1..2 thin, 3+ covered.
uint32_t r_camera_sky_cover(void);
// Blocks below the top of the highest full opaque cell of the camera's column.
float r_camera_surface_depth(void);
float r_camera_buried(void);
void r_fog_compute(r_fog_t *out);
// The same for a given far-terrain far plane (0 or less: none).
void r_fog_compute_far(r_fog_t *out, float far);
float *r_fog_color_compute(float sun, float out[3]);
void r_wx_sky_atmos(r_sky_atmos_t *out);
bool r_wx_sky_clear(void);
float r_wx_fog_effective(void);
float r_wx_pollution_amount(void);
// Sine of the elevation below which the sky is not drawn; at most -0.02.
float r_sky_horizon_cut(void);
// Forgets the sky-cover and surface-depth caches (a new session or a test).
void r_fog_caches_reset(void);
// Whether a cell already known to be full and opaque hides the sky.
bool r_fog_cell_covers(const chunk_t *chunk, int32_t x, int32_t y, int32_t z);

// From the far terrain and near streaming; stand-ins answer until they land.
float r_lod_far_plane(void);
bool r_lod_floor_y_get(float *out);
int32_t r_mesh_radius(void);
