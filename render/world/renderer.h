// World renderer: the process-wide renderer record, its start-up and
// shutdown, and the three graphics hooks: the frame driver's update and
// pre-pass (r_session_frame.cpp) and the scene passes' draw.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/threads.h"
#include "render/world/camera.h"
#include "render/world/r_dimension.h"
#include "world/player_move.h"

struct graphics_t;
struct VkCommandBuffer_T;
struct item_state_t;
struct model_baked_t;
struct VkPipeline_T;
struct VkPipelineLayout_T;

#define R_GRAVITY_DEFAULT 9.81f

struct renderer_time_debug_t {
    uint64_t tick;
    uint64_t day;
    double time_of_day;
    char season[64];
};

// The local player as the movement step and the position sends see it.
struct r_player_t {
    player_move_state_t move; // position, velocity, on-ground flag
    uint16_t dimension;
    uint8_t godmode;
    float move_accum; // seconds since the last position send
};

// What a session end leaves for the next start within the same join.
struct r_resume_t {
    uint8_t valid;
    int32_t join_epoch;
    double position[3];
    uint16_t dimension;
    float yaw, pitch;
    float camera[3];
};

struct vk_context_t;
struct r_clouds_t;

// Renderer state; main thread unless a field says otherwise.
struct renderer_t {
    uint8_t initialised;
    graphics_t *graphics;
    uint8_t mouse_captured;
    uint8_t latch_primary, latch_secondary, latch_use; // the action was down last frame
    uint8_t hand;                                       // 0 left, 1 right
    uint8_t hand_prev[2];                               // last states of the two hand-select actions
    std::atomic<uint8_t> session_running;
    uint8_t build_shape[2]; // left, right
    uint32_t ready_event;
    r_camera_t camera;
    thread_mutex_t camera_mutex;
    // Under camera_mutex: what other threads asked for.
    uint8_t lock_request, position_queued, direction_queued;
    float queued_position[3];
    float queued_yaw, queued_pitch;
    uint8_t camera_locked; // the lock request as sampled this frame
    uint8_t camera_hold;   // detached: a placed camera, until the player moves
    double hold_position[3];
    uint8_t dim_changed; // restart the render session for the player's dimension
    float gravity;
    uint16_t empty_block, frame_empty_block;
    uint8_t atmosphere;
    r_player_t player;
    std::atomic<uint16_t> player_dimension; // player.dimension for other threads
    uint8_t active; // game screen, outside menu mode, mouse captured
    uint8_t ready_sent;
    int32_t join_epoch;
    uint32_t session_starts;
    // Render session (r_session.cpp) and frame driver.
    vk_context_t *vk;
    uint64_t last_frame_ms, session_start_ms;
    uint8_t start_failed;
    int32_t msaa_wanted; // what "graphics.msaa" asked for when the session started
    r_resume_t resume;
    int32_t spawn_chunk[3], camera_chunk[3];
    uint64_t frame_counter;
    // The session's clouds (NULL when absent); its other effect objects are
    // the scene passes' (g_r_scene).
    r_clouds_t *clouds;
    r_dim_visuals_t dim;
    // Baked models of the render session (NULL until baked) and the ghost's
    // and outline's pipelines (NULL until made).
    model_baked_t *block_models;
    uint32_t block_model_count;
    model_baked_t *shape_models;
    uint32_t shape_model_count;
    VkPipeline_T *ghost_pipeline;
    VkPipelineLayout_T *ghost_layout;
    VkPipeline_T *outline_pipeline;
};

extern renderer_t g_renderer;

// What start-up starts besides the renderer's own parts; tests swap them.
struct renderer_startup_ops_t {
    bool (*rotors_init)(void);
    void (*rotors_shutdown)(void);
    bool (*lookat_init)(void);
    void (*lookat_shutdown)(void);
};

// Main thread, once after graphics started: events, the build-shape keys, the
// shader system, rotors, look-at and the three graphics hooks. True when ready
// or already initialised; false for NULL graphics or when the camera mutex
// cannot be made (nothing changed then).
bool renderer_init(graphics_t *graphics);
// Detaches the hooks, ends the session and clears the record; nothing when
// not initialised.
void renderer_shutdown(void);
// NULL restores the real ones.
void renderer_startup_ops_set(const renderer_startup_ops_t *ops);
// The three graphics hooks.
void r_world_update(graphics_t *graphics, void *user);
void r_world_prepass(graphics_t *graphics, VkCommandBuffer_T *cmd, void *user);
void r_world_draw(graphics_t *graphics, VkCommandBuffer_T *cmd, void *user);

// Build shapes of the hands (0 left, 1 right), persisted in
// "renderer.place_shape.left" and "renderer.place_shape.right".
uint8_t renderer_build_shape_get(void); // of the selected hand
// Stores shape & 255 for the selected hand and persists it; the
// configuration's result.
bool renderer_build_shape_set(uint32_t shape);
uint8_t renderer_build_shape_get_hand(uint32_t hand);

// The update hook's body, for tests: dt in seconds (limited to 0.1 here).
void r_world_update(float dt);

// Camera operations and queries: camera.h.
bool renderer_world_ready(void);
// A render session runs but its world is not ready to show yet.
bool renderer_waiting_for_terrain(void);
bool renderer_time_debug_get(renderer_time_debug_t *out);
// The rendered weather; id 0 and intensity 0 without a session.
bool renderer_wx_debug_get(uint32_t *out_id, float *out_intensity);
// The world box of an item's placed model (count items at cell x, y, z, in-cell
// position ox, oy, oz); false without a render session or an item model.
bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float ox, float oy, float oz, float out_min[3], float out_max[3]);
// Remeshes the brick of the cell (and the bricks its borders touch) at once.
void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z);
// The frame the pre-pass filled (for tests and the draw hook): the flags it
// left and whether it wrote the frame block.
struct r_prepass_state_t {
    uint8_t scene_in_target, bloom_generated, volumetric_rendered, scene_target_in_use;
    uint8_t recorded;
    uint8_t shadows_on, near_cascade_on;
    uint8_t liquid_in_view;
};
const r_prepass_state_t *r_prepass_state_get(void);
