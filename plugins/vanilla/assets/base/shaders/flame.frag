#version 450
#extension GL_GOOGLE_include_directive : require
// Flames of a flame look (torches, candles, burners): one steady, narrow
// tongue over the fuel that sways a little, bright at its core.
// Light adds onto the scene: MAPLORN_PREMULTIPLIED.
#include "base:shaders/world.glsl"

float box_density(vec3 local, vec3 size, vec3 world);
vec3 box_shade(vec3 local, vec3 size);
void box_output(vec3 colour, float alpha);

#include "base:shaders/fire_box_frag.glsl"

float box_density(vec3 local, vec3 size, vec3 world)
{
    float height = max(in_levels.y, 0.05);
    float h = (local.y - in_levels.x) / height;
    if (h < 0.0 || h > 1.0)
        return 0.0;
    float t = frame.short_clock;
    vec2 sway = vec2(sin(t * 2.3 + world.y * 3.0), cos(t * 1.9 + world.y * 2.5)) * 0.06 * h;
    vec2 c = (local.xz / size.xz - 0.5) * 2.0 - sway;
    float flicker = 0.85 + 0.15 * box_noise(vec3(world.xz * 3.0, t * 6.0));
    float width = 0.55 * sin(BLOCK_PI * pow(h, 0.7)) * flicker + 0.02;
    return smoothstep(width, width * 0.4, length(c)) * 3.0;
}

vec3 box_shade(vec3 local, vec3 size)
{
    float h = clamp((local.y - in_levels.x) / max(in_levels.y, 0.05), 0.0, 1.0);
    vec2 c = (local.xz / size.xz - 0.5) * 2.0;
    float core = smoothstep(0.35, 0.0, length(c)) * (1.0 - h);
    return mix(in_colour.rgb * 1.5, vec3(1.0, 0.97, 0.85) * 2.5, core);
}

void box_output(vec3 colour, float alpha)
{
    out_color = vec4(block_linear_to_srgb(colour), alpha * 0.7);
}
