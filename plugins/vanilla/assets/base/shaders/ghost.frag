#version 450
#extension GL_GOOGLE_include_directive : require
// The placement ghost: the block about to be placed, drawn with the solid
// vertex stage as a pale, gently pulsing see-through copy.
#include "base:shaders/world.glsl"

layout(set = 0, binding = 0) uniform sampler2DArray block_textures;

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_layer;
layout(location = 2) in vec3 in_light;
layout(location = 4) flat in vec3 in_tint;
layout(location = 5) in vec3 in_rel;
layout(location = 8) in vec3 in_sun;

layout(location = 0) out vec4 out_color;

void main()
{
    vec4 texel = texture(block_textures, vec3(in_uv, float(in_layer)));
    if (texel.a < 0.1)
        discard;
    vec3 colour = mix(texel.rgb * in_tint * max(min(in_light + in_sun, vec3(1.6)), vec3(0.35)), vec3(0.85, 0.92, 1.0), 0.35);
    float pulse = 0.5 + 0.5 * sin(frame.short_clock * 4.0);
    out_color = vec4(block_linear_to_srgb(colour), 0.35 + 0.15 * pulse);
}
