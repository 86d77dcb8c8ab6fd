#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"

layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec3 in_light;
layout(location = 2) in float in_fog;

layout(location = 0) out vec4 out_color;

void main()
{
    uint tint = palette.tints[0];
    vec3 base = vec3(float(tint & 255u), float((tint >> 8) & 255u), float((tint >> 16) & 255u)) / 255.0;
    vec3 lit = base * in_light;
    out_color = vec4(mix(lit, frame.fog_color, in_fog), 1.0);
}
