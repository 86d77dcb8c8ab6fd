#version 450
#extension GL_GOOGLE_include_directive : require
// Solid block faces: chunk geometry, far terrain, items and the placement
// ghost. Turns rotor faces, slides moving cells and lights each corner; the
// direct sun goes apart so the fragment stage can shadow it.
#include "base:shaders/world.glsl"

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec3 in_normal;
layout(location = 3) in float in_shade;
layout(location = 4) in uint in_layer;
layout(location = 5) in uint in_emissive;
layout(location = 6) in vec3 in_light;
layout(location = 7) in uint in_material;
layout(location = 8) in uint in_motion;

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out uint out_layer;
layout(location = 2) out vec3 out_light;
layout(location = 3) flat out vec3 out_emissive;
layout(location = 4) flat out vec3 out_tint;
layout(location = 5) out vec3 out_rel;
layout(location = 6) flat out uint out_material;
layout(location = 7) out vec3 out_normal;
layout(location = 8) out vec3 out_sun;

void main()
{
    vec3 rel, n;
    block_place(in_position + block_slide(in_motion), in_normal, in_motion, rel, n);
    gl_Position = push.view_projection * vec4(rel, 1.0);
    out_uv = in_uv + block_scroll(in_motion);
    out_layer = in_layer;
    out_light = block_light_parts(rel, n, in_shade, in_light, in_material, out_sun);
    out_emissive = block_srgb_to_linear(block_rgb8(in_emissive));
    out_tint = block_tint(in_material >> 12) * block_paint(in_motion);
    out_rel = rel;
    out_material = in_material;
    out_normal = n;
}
