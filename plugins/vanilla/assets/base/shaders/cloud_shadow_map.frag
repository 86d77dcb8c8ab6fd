#version 450
// The cloud-shadow map: per texel of a 3072-block square, how much sunlight
// passes the cloud band along the sun (red) and the coverage there (green).
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/clouds.glsl"

layout(push_constant) uniform shadow_push {
    vec2 origin;
    float blocks_per_texel;
    float unused_12;
    vec2 sun_slope; // horizontal sun travel per block of height
    float cloud_height;
    float unused_28;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec2 out_value;

void main()
{
    vec2 xz = push.origin + in_uv * (512.0 * push.blocks_per_texel);
    vec2 band = clouds_band();
    float depth = 0.0;
    const int steps = 6;
    float dy = (band.y - band.x) / float(steps);
    for (int i = 0; i < steps; i++) {
        float y = band.x + (float(i) + 0.5) * dy;
        vec2 at = xz + (y - push.cloud_height) * push.sun_slope;
        depth += clouds_density(vec3(at.x, y, at.y), band, false) * dy;
    }
    out_value = vec2(exp(-depth), clouds_cover(xz).x);
}
