// Celestial bodies: the sun, moons and other bodies a dimension lists in its
// "celestials" array, each a full-screen triangle with its own fragment
// shader drawn after the sky and before the climate's sky pass. The render
// session builds the object from the array and destroys it. Main thread.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

struct vk_context_t;
struct r_camera_t;

#define R_CELESTIALS_MAX 8

struct r_celestial_t {
    VkPipeline pipeline;
    float color[3];
    float color2[3];
    float intensity;
    float scale;
    float pixel_grid;
    float offset;
};

struct r_celestials_t {
    VkPipelineLayout layout;
    r_celestial_t entries[R_CELESTIALS_MAX];
    int32_t count;
};

// The push block of one entry (fragment stage).
struct r_celestial_push_t {
    float right[3];
    float tan_half_x;
    float up[3];
    float tan_half_y;
    float forward[3];
    float zero0;
    float color[3];
    float intensity; // dimmed by fog under the clouds
    float color2[3];
    float zero1;
    float time;
    float day_fraction;
    float scale;
    float pixel_grid;
    float offset;
    float twilight;
    float lens_flare;
    float zero2;
};
static_assert(sizeof(r_celestial_push_t) == 112, "celestial push size");
static_assert(offsetof(r_celestial_push_t, color) == 48);
static_assert(offsetof(r_celestial_push_t, intensity) == 60);
static_assert(offsetof(r_celestial_push_t, color2) == 64);
static_assert(offsetof(r_celestial_push_t, time) == 80);
static_assert(offsetof(r_celestial_push_t, twilight) == 100);
static_assert(offsetof(r_celestial_push_t, lens_flare) == 104);

// NULL when the value is not a non-empty array or no entry could be built;
// each bad element is skipped with one warning.
r_celestials_t *r_celestials_create(vk_context_t *vk, const json_value_t *celestials);
// NULL does nothing.
void r_celestials_destroy(vk_context_t *vk, r_celestials_t *c);
void r_celestials_draw(r_celestials_t *c, VkCommandBuffer cmd, const r_camera_t *camera, float aspect, float fov,
                       float time, float day_fraction, float twilight, uint8_t lens_flare, float dim);

// ---- The pieces creation and drawing are made of (no device needed) ----

// Builds the pipeline of one element's fragment shader key; VK_NULL_HANDLE
// after its own warning.
typedef VkPipeline (*r_celestial_build_fn)(void *user, const char *type, const char *shader);
// The element loop of creation: a new object (layout unset) holding the
// built entries, or NULL when none was built.
r_celestials_t *r_celestials_read(const json_value_t *celestials, r_celestial_build_fn build, void *user);
// An entry's values from its element (pipeline untouched).
void r_celestial_entry_read(const json_value_t *element, r_celestial_t *out);
void r_celestial_push_fill(r_celestial_push_t *out, const r_celestial_t *entry, const r_camera_t *camera, float aspect,
                           float fov, float time, float day_fraction, float twilight, uint8_t lens_flare, float dim);
