#version 450
#extension GL_GOOGLE_include_directive : require
// Gas volumes. The shade attribute carries how enclosed the corner is by the
// same gas (0..1) plus twice the number of the cell's faces that touch it;
// 13.0 marks a band of a layered cell, drawn as fully enclosed.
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
layout(location = 4) out vec3 out_rel;
layout(location = 5) flat out uint out_material;
layout(location = 6) out float out_enclosure;

void main()
{
    vec3 rel = in_position + block_slide(in_motion) + push.chunk.xyz;
    gl_Position = push.view_projection * vec4(rel, 1.0);
    float support = floor(in_shade * 0.5);
    float enclosure = in_shade >= 12.999 ? 1.0 : clamp(in_shade - 2.0 * support, 0.0, 1.0);
    out_uv = in_uv;
    out_layer = in_layer;
    // Gas has no faces of its own to shade: light it as if it faced up.
    out_light = block_light(rel, vec3(0.0, 1.0, 0.0), 1.0, in_light, in_material | 1024u);
    out_emissive = block_srgb_to_linear(block_rgb8(in_emissive));
    out_rel = rel;
    out_material = in_material;
    out_enclosure = enclosure;
}
