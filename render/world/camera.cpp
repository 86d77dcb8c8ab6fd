// Camera: see camera.h.
#include "render/world/camera.h"

#include <cmath>

#include "render/world/renderer.h"

// Both constants are rounded to float, and r_camera_yaw_wrap compares against exactly these
// values.
#define _CAMERA_TWO_PI 6.2831855f
#define _CAMERA_PI 3.1415927f

// The gate of the renderer_ functions below: each returns false before it touches the camera state
// or the mutex unless the renderer is initialised and a session is running.
static bool _camera_session_on(void)
{
    return g_renderer.initialised && g_renderer.session_running.load() != 0;
}

float r_camera_yaw_wrap(float yaw)
{
    // fmod keeps the sign of yaw and lands within one turn of zero, so one correction is enough. A
    // yaw of 4.0 is past pi and becomes about -2.283; exactly -pi becomes +pi, which keeps the
    // range open at its lower end.
    float w = std::fmod(yaw, _CAMERA_TWO_PI);
    if (w > _CAMERA_PI)
        w -= _CAMERA_TWO_PI;
    else if (w <= -_CAMERA_PI)
        w += _CAMERA_TWO_PI;
    return w;
}

float r_camera_pitch_clamp(float pitch)
{
    // The limit is about 89 degrees. Stopping short of vertical keeps the cross product of the
    // view direction and world up from vanishing in the basis and the view matrix.
    if (pitch > R_CAMERA_PITCH_MAX)
        return R_CAMERA_PITCH_MAX;
    if (pitch < -R_CAMERA_PITCH_MAX)
        return -R_CAMERA_PITCH_MAX;
    return pitch;
}

void r_camera_init(r_camera_t *cam, const double spawn[3])
{
    cam->x = (float)spawn[0];
    // The start height sits 1.7 above the spawn point. The sum is made in double before it is
    // narrowed to float.
    cam->y = (float)(spawn[1] + 1.7);
    cam->z = (float)spawn[2];
    cam->yaw = 0.0f;
    cam->pitch = -0.35f;
}

void r_camera_look(r_camera_t *cam, float dx, float dy, float sensitivity)
{
    if (!cam)
        return;
    cam->yaw = r_camera_yaw_wrap(cam->yaw + dx * sensitivity);
    // Yaw grows from -z towards +x, so a positive dx turns right. dy is subtracted, so a positive
    // dy turns the view down.
    cam->pitch = r_camera_pitch_clamp(cam->pitch - dy * sensitivity);
}

void r_camera_look_set(r_camera_t *cam, float yaw, float pitch)
{
    cam->yaw = r_camera_yaw_wrap(yaw);
    cam->pitch = r_camera_pitch_clamp(pitch);
}

// The result has unit length by construction, up to rounding. Yaw 0 with pitch 0 gives (0, 0, -1),
// and yaw pi/2 gives (1, 0, 0).
void r_camera_direction(const r_camera_t *cam, float forward[3])
{
    float yaw = cam->yaw, pitch = cam->pitch;
    float cp = std::cos(pitch);
    forward[0] = std::sin(yaw) * cp;
    forward[1] = std::sin(pitch);
    forward[2] = -std::cos(yaw) * cp;
}

static void _camera_normalize(float v[3])
{
    float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A vector too short to divide by is left as it is, which avoids infinities and NaN.
    if (len > 1e-8f)
        v[0] /= len, v[1] /= len, v[2] /= len;
}

void r_camera_basis(const r_camera_t *cam, float right[3], float up[3], float forward[3])
{
    r_camera_direction(cam, forward);
    // This is forward crossed with world up (0, 1, 0), so right stays horizontal. Its length is
    // cos(pitch), hence the normalisation; the pitch clamp keeps that above zero.
    right[0] = -forward[2], right[1] = 0.0f, right[2] = forward[0];
    _camera_normalize(right);
    up[0] = right[1] * forward[2] - right[2] * forward[1];
    up[1] = right[2] * forward[0] - right[0] * forward[2];
    up[2] = right[0] * forward[1] - right[1] * forward[0];
    _camera_normalize(up);
}

// Shared by the absolute and the camera-relative matrix. The eye is a separate argument, and of
// cam just the angles are used.
static void _camera_view_proj(const r_camera_t *cam, const float eye[3], float aspect, float fov, float far,
                       r_mat4_t *out)
{
    float f[3];
    r_camera_direction(cam, f);
    _camera_normalize(f);
    // Right-handed look-at with world up (0, 1, 0).
    float s[3] = {f[1] * 0.0f - f[2] * 1.0f, f[2] * 0.0f - f[0] * 0.0f, f[0] * 1.0f - f[1] * 0.0f};
    _camera_normalize(s);
    float u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    // The rows of the rotation are s, u and -f, written here column by column. The last column
    // holds the negated dot products with the eye, which moves the eye to the origin; -f makes the
    // view look down -z.
    float view[16] = {s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0,
                      -(s[0] * eye[0] + s[1] * eye[1] + s[2] * eye[2]),
                      -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2]),
                      f[0] * eye[0] + f[1] * eye[1] + f[2] * eye[2], 1};
    float t = std::tan(fov * 0.5f);
    float n = R_CAMERA_NEAR, fa = far > R_CAMERA_FAR_MIN ? far : R_CAMERA_FAR_MIN;
    float proj[16] = {};
    // A zero or negative aspect falls back to a scale of 1 instead of dividing by zero.
    proj[0] = aspect > 0.0f ? 1.0f / (t * aspect) : 1.0f;
    proj[5] = -1.0f / t; // clip y points down
    // Together with m[14] this maps depth into Vulkan's 0 to 1 range. A point at view z = -n gets
    // clip z 0, and one at z = -fa gets clip z fa over w fa, which is 1.
    proj[10] = fa / (n - fa);
    proj[11] = -1.0f;
    proj[14] = n * fa / (n - fa);
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            float v = 0.0f;
            for (int k = 0; k < 4; k++)
                v += proj[k * 4 + r] * view[c * 4 + k];
            out->m[c * 4 + r] = v;
        }
}

void r_camera_view_proj(const r_camera_t *cam, float aspect, float fov, float far, r_mat4_t *out)
{
    const float eye[3] = {cam->x, cam->y, cam->z};
    _camera_view_proj(cam, eye, aspect, fov, far, out);
}

// A zero eye makes the view's translation vanish, so large world coordinates never enter the float
// products.
void r_camera_view_proj_rel(const r_camera_t *cam, float aspect, float fov, float far, r_mat4_t *out)
{
    const float eye[3] = {0.0f, 0.0f, 0.0f};
    _camera_view_proj(cam, eye, aspect, fov, far, out);
}

// Turns the requests other threads left under the mutex into camera state. A locked camera takes
// both the queued direction and position, while an unlocked one takes a position and detaches from
// the player.
void r_camera_ctl_apply(void)
{
    renderer_t &r = g_renderer;
    thread_mutex_lock(&r.camera_mutex);
    // r_camera_sync_to_player tests this copy without the mutex, whereas lock_request may change
    // at any moment.
    r.camera_locked = r.lock_request;
    if (r.camera_locked) {
        // Locking ends a detach, so a later unlock brings the camera back to the player unless a
        // new position is queued.
        r.camera_hold = 0;
        if (r.direction_queued)
            r_camera_look_set(&r.camera, r.queued_yaw, r.queued_pitch);
        if (r.position_queued)
            r.camera.x = r.queued_position[0], r.camera.y = r.queued_position[1],
            r.camera.z = r.queued_position[2];
    } else if (r.position_queued) {
        // A direction queued while unlocked is dropped.
        r.camera_hold = 1;
        r.camera.x = r.queued_position[0], r.camera.y = r.queued_position[1], r.camera.z = r.queued_position[2];
        // The anchor is the player's position, not the camera's, because r_camera_detach_check
        // measures how far the player has moved since.
        r.hold_position[0] = r.player.move.x;
        r.hold_position[1] = r.player.move.y;
        r.hold_position[2] = r.player.move.z;
    }
    // Cleared in both states, so a request is applied once and a dropped direction cannot take
    // effect after a later lock.
    r.position_queued = r.direction_queued = 0;
    thread_mutex_unlock(&r.camera_mutex);
}

void r_camera_sync_to_player(void)
{
    if (g_renderer.camera_locked || g_renderer.camera_hold)
        return;
    // Position alone follows the player; yaw and pitch stay with r_camera_look and the queue.
    g_renderer.camera.x = (float)g_renderer.player.move.x;
    g_renderer.camera.y = (float)(g_renderer.player.move.y + R_EYE_HEIGHT);
    g_renderer.camera.z = (float)g_renderer.player.move.z;
}

void r_camera_detach_check(void)
{
    if (!g_renderer.camera_hold)
        return;
    const player_move_state_t &m = g_renderer.player.move;
    double dx = m.x - g_renderer.hold_position[0], dy = m.y - g_renderer.hold_position[1],
           dz = m.z - g_renderer.hold_position[2];
    // Compares squared lengths, so 1e-6 stands for 0.001 blocks. A move of 0.002 gives 4e-6 and
    // ends the hold, while 0.0005 gives 2.5e-7 and keeps it.
    if (dx * dx + dy * dy + dz * dz > 1e-6)
        g_renderer.camera_hold = 0;
}

bool renderer_camera_position_get(double out[3])
{
    if (!_camera_session_on() || !out)
        return false;
    // Reads the live camera rather than the queue, so a position just set shows up after the next
    // r_camera_ctl_apply.
    out[0] = g_renderer.camera.x;
    out[1] = g_renderer.camera.y;
    out[2] = g_renderer.camera.z;
    return true;
}

bool renderer_player_dim_get(uint16_t *out_dim)
{
    if (!_camera_session_on() || !out_dim)
        return false;
    *out_dim = g_renderer.player_dimension.load(std::memory_order_relaxed);
    return true;
}

bool renderer_camera_direction_get(float out_dir[3], float *out_pitch, float *out_yaw)
{
    if (!_camera_session_on())
        return false;
    // Copied once so the vector and the two angles describe the same values even if the main
    // thread turns the camera meanwhile.
    r_camera_t camera = g_renderer.camera;
    if (out_dir)
        r_camera_direction(&camera, out_dir);
    if (out_pitch)
        *out_pitch = camera.pitch * 57.29578f;
    if (out_yaw)
        *out_yaw = camera.yaw * 57.29578f;
    return true;
}

bool renderer_camera_lock_set(bool locked)
{
    if (!_camera_session_on())
        return false;
    thread_mutex_lock(&g_renderer.camera_mutex);
    // The request counts at once for renderer_camera_lock_get and renderer_camera_direction_set,
    // so a caller can lock and turn within the same frame.
    g_renderer.lock_request = locked ? 1 : 0;
    // Left queued, the position would meet an unlocked camera at the next apply and detach it.
    if (!locked)
        g_renderer.position_queued = 0;
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return true;
}

bool renderer_camera_lock_get(void)
{
    if (!_camera_session_on())
        return false;
    thread_mutex_lock(&g_renderer.camera_mutex);
    bool locked = g_renderer.lock_request != 0;
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return locked;
}

bool renderer_camera_position_set(const float position[3])
{
    if (!_camera_session_on() || !position)
        return false;
    thread_mutex_lock(&g_renderer.camera_mutex);
    for (int i = 0; i < 3; i++)
        g_renderer.queued_position[i] = position[i];
    // Accepted whether locked or not. A second call before the next apply replaces the first.
    g_renderer.position_queued = 1;
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return true;
}

bool renderer_camera_direction_set(const float *vector, float yaw, float pitch)
{
    if (!_camera_session_on())
        return false;
    float y = yaw * 0.017453292f, p = pitch * 0.017453292f;
    if (vector) {
        float length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
        if (length < 1e-6f)
            return false;
        float sine = vector[1] / length;
        // The inverse of r_camera_direction: (1, 0, 0) gives yaw pi/2 and pitch 0. The sine is
        // clamped because rounding can push it just past 1, where asin returns NaN.
        y = std::atan2(vector[0], -vector[2]);
        p = std::asin(sine > 1.0f ? 1.0f : sine < -1.0f ? -1.0f : sine);
    }
    thread_mutex_lock(&g_renderer.camera_mutex);
    // Tested under the mutex that guards the store below, so an unlock cannot slip in between.
    bool locked = g_renderer.lock_request != 0;
    if (locked) {
        g_renderer.queued_yaw = y;
        g_renderer.queued_pitch = p;
        g_renderer.direction_queued = 1;
    }
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return locked;
}
