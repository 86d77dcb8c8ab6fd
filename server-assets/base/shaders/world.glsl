// Shared declarations of every world shader: the frame block (binding 2),
// the tint palette (binding 3), the rotor block (binding 5) and the block
// push block. Offsets are fixed by the renderer's C++ records; the sky colour
// sits at 84, which std430 cannot give a vec3, so it is three floats.
// Colours in these blocks are linear; shaders write sRGB-encoded colour.
#ifndef MAPLORN_WORLD_GLSL
#define MAPLORN_WORLD_GLSL

layout(std430, set = 0, binding = 2) readonly buffer FrameBlock {
    mat4 far_light_vp;
    float far_map_inv_size;
    float shadow_quality;
    float shadow_bias;
    float shadows_on;
    float shadow_normal_offset;
    float sky_color_r;
    float sky_color_g;
    float sky_color_b;
    vec3 camera_position;
    float far_fog_start;
    vec3 fog_color;
    float far_fog_inv_range;
    vec2 wind_velocity;
    float wind_phase;
    float pad_140;
    float cloud_coverage;
    float cloud_height;
    float cloud_density;
    float cloud_shadows_on;
    vec2 cloud_scroll;
    vec2 pad_168;
    float wave_clock;
    float short_clock;
    float gravity;
    float camera_in_fluid;
    vec2 cloud_map_origin;
    float cloud_map_scale;
    float cloud_map_on;
    vec3 sun_direction;
    float twilight;
    vec3 sun_color;
    float unburied;
    vec4 sky_atmos;
    vec3 sky_smoothed;
    float in_cloud_fog;
    vec2 weather_fog;
    float cloud_layer_top;
    float pad_284;
    mat4 near_light_vp;
    float near_cascade_on;
    float near_cascade_const;
    float cascade_ratio;
    float pad_364;
    vec3 held_light_color;
    float held_light_radius;
    float refraction_on;
    float near_plane;
    float far_plane;
    float reflections_on;
} frame;

// 256 tint colours (RGB, alpha 1), then the four status surface colours,
// then the four surface overlays: seven u16 layers and a u16 count packed
// into the bits of each vec4.
layout(std430, set = 0, binding = 3) readonly buffer TintPalette {
    vec4 tints[];
} palette;

// One vec4 per rotor slot, filled each frame.
layout(std430, set = 0, binding = 5) readonly buffer RotorBlock {
    vec4 slots[];
} rotors;

layout(push_constant) uniform BlockPush {
    mat4 view_projection;
    // xyz: the drawn chunk's origin minus the camera; w: the pass flags as a
    // float (1 fullbright, 32 multisampled, 64 refraction copy made).
    vec4 chunk;
    vec3 sun_direction;
    float moonlight;
    vec3 sun_color;
    float daylight;
    vec3 ambient;
    uint moon_color;
} push;

vec3 frame_sky_color()
{
    return vec3(frame.sky_color_r, frame.sky_color_g, frame.sky_color_b);
}

#endif
