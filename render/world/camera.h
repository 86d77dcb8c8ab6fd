// Camera: the one view of the world renderer, its math (direction, basis and
// Vulkan clip-space view-projections) and the control queue through which Lua
// and plug-ins on other threads lock, move and turn it. The main thread
// applies the queue once a frame and otherwise follows the player's eye.
#pragma once

#include <atomic>
#include <cstdint>

#define R_CAMERA_PITCH_MAX 1.5533f
#define R_CAMERA_NEAR 0.1f
#define R_CAMERA_FAR_MIN 2048.0f
#define R_EYE_HEIGHT 1.62

// A float other threads may read while the main thread writes it: relaxed
// loads and stores, so a reader can see components of two frames but never a
// torn float.
struct r_relaxed_f32 {
    std::atomic<float> v{0.0f};
    r_relaxed_f32() = default;
    r_relaxed_f32(float x) : v(x) {}
    r_relaxed_f32(const r_relaxed_f32 &o) : v(o.v.load(std::memory_order_relaxed)) {}
    r_relaxed_f32 &operator=(const r_relaxed_f32 &o)
    {
        v.store(o.v.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    r_relaxed_f32 &operator=(float x)
    {
        v.store(x, std::memory_order_relaxed);
        return *this;
    }
    operator float() const { return v.load(std::memory_order_relaxed); }
};

// Position in world blocks; yaw in (-pi, pi], pitch within the limit. Yaw 0
// looks towards -z, positive pitch looks up.
struct r_camera_t {
    r_relaxed_f32 x, y, z;
    r_relaxed_f32 yaw, pitch;
};

// Column-major, column vectors.
struct r_mat4_t {
    float m[16];
};

void r_camera_init(r_camera_t *cam, const double spawn[3]);
void r_camera_look(r_camera_t *cam, float dx, float dy, float sensitivity);
void r_camera_look_set(r_camera_t *cam, float yaw, float pitch);
void r_camera_direction(const r_camera_t *cam, float forward[3]);
void r_camera_basis(const r_camera_t *cam, float right[3], float up[3], float forward[3]);
// Projection times view; fov in radians; far is raised to R_CAMERA_FAR_MIN.
void r_camera_view_proj(const r_camera_t *cam, float aspect, float fov, float far, r_mat4_t *out);
// The same with the eye at the origin (positions minus the camera's).
void r_camera_view_proj_rel(const r_camera_t *cam, float aspect, float fov, float far, r_mat4_t *out);
// The wrap of yaw into (-pi, pi] and the clamp of pitch.
float r_camera_yaw_wrap(float yaw);
float r_camera_pitch_clamp(float pitch);

// Main thread, once a frame before the player moves: applies the queue.
void r_camera_ctl_apply(void);
// Main thread: the camera to the player's eye unless locked or detached.
void r_camera_sync_to_player(void);
// Main thread: while detached, follows the player again once the player left
// the detach anchor by more than 0.001.
void r_camera_detach_check(void);

// Any thread; each false without a render session.
// Position in world blocks.
bool renderer_camera_position_get(double out[3]);
bool renderer_player_dim_get(uint16_t *out_dim);
// Pitch and yaw in degrees; any output may be NULL.
bool renderer_camera_direction_get(float out_dir[3], float *out_pitch, float *out_yaw);
// Unlocking drops a queued position.
bool renderer_camera_lock_set(bool locked);
bool renderer_camera_lock_get(void);
// Applied at the start of the next frame.
bool renderer_camera_position_set(const float position[3]);
// With a vector the angles come from it (refused below 1e-6 long); without,
// yaw and pitch in degrees. False unless locked.
bool renderer_camera_direction_set(const float *vector, float yaw, float pitch);

struct chunk_store_t;
struct block_def_t;

// Main thread: whether the camera is inside a liquid (phase 1) or a visible
// gas (phase 2), with the block, its tint and the veil strength; false
// without the client's chunk store.
bool r_camera_fluid_check(float tint[3], const block_def_t **def, uint8_t *phase, float *strength);
// The same at a position over a given store, with the dimension's empty block.
bool r_camera_fluid_check_at(chunk_store_t *store, const float position[3], uint16_t empty, float tint[3],
                             const block_def_t **def, uint8_t *phase, float *strength);
