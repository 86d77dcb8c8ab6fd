#version 450
#extension GL_GOOGLE_include_directive : require
// Fire: ragged tongues rising from the fuel top, white-yellow at the root,
// the look's colour in the body and deep red at the tips, glowing embers
// inside the fuel. Light adds onto the scene: MAPLORN_PREMULTIPLIED.
#include "base:shaders/world.glsl"

float box_density(vec3 local, vec3 size, vec3 world);
vec3 box_shade(vec3 local, vec3 size);
void box_output(vec3 colour, float alpha);

#include "base:shaders/fire_box_frag.glsl"

float box_density(vec3 local, vec3 size, vec3 world)
{
    float height = max(in_levels.y, 0.05);
    float h = (local.y - in_levels.x) / height;
    float t = frame.short_clock;
    float n = box_fbm(world * vec3(2.6, 1.7, 2.6) - vec3(0.0, t * 2.8, 0.0));
    vec2 c = local.xz / size.xz - 0.5;
    float r = length(c) * 2.0 + (n - 0.5) * 0.9;
    if (h < 0.0) // inside the fuel: embers near its top
        return smoothstep(-0.4, 0.0, h) * 0.8 * n;
    if (h > 1.0)
        return 0.0;
    float width = mix(1.05, 0.1, pow(h, 0.8));
    return smoothstep(width, width * 0.45, r) * (1.6 - h) * (0.55 + n);
}

vec3 box_shade(vec3 local, vec3 size)
{
    float h = clamp((local.y - in_levels.x) / max(in_levels.y, 0.05), 0.0, 1.0);
    vec3 root = mix(in_colour.rgb, vec3(1.0, 0.95, 0.75), 0.6) * 2.2;
    vec3 body = in_colour.rgb * 1.6;
    vec3 tip = vec3(0.9, 0.18, 0.04);
    return h < 0.35 ? mix(root, body, h / 0.35) : mix(body, tip, (h - 0.35) / 0.65);
}

void box_output(vec3 colour, float alpha)
{
    // Premultiplied, and lighter than it covers: fire adds light.
    out_color = vec4(block_linear_to_srgb(colour), alpha * 0.6);
}
