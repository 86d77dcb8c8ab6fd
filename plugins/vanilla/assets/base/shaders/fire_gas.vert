#version 450
#extension GL_GOOGLE_include_directive : require
// Burning gas: the shell of the cell above its condensed matter. The layer
// word holds the strength byte, the emissive word the flame colour.
#include "base:shaders/world.glsl"

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec3 in_normal;
layout(location = 4) in uint in_layer;
layout(location = 5) in uint in_emissive;

layout(location = 0) out vec3 out_rel;
layout(location = 1) flat out vec4 out_colour;
layout(location = 2) out vec2 out_uv;
layout(location = 3) flat out vec3 out_normal;

void main()
{
    vec3 rel = in_position + push.chunk.xyz;
    gl_Position = push.view_projection * vec4(rel, 1.0);
    out_rel = rel;
    out_colour = vec4(block_srgb_to_linear(block_rgb8(in_emissive)), float(in_layer & 255u) / 255.0);
    out_uv = in_uv;
    out_normal = in_normal;
}
