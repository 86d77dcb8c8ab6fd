#version 450
#extension GL_GOOGLE_include_directive : require
// Burning gas: a rolling sheet of flame over the shell, stronger where the
// view crosses more of it. Light adds onto the scene: MAPLORN_PREMULTIPLIED.
#include "base:shaders/world.glsl"

layout(location = 0) in vec3 in_rel;
layout(location = 1) flat in vec4 in_colour;
layout(location = 2) in vec2 in_uv;
layout(location = 3) flat in vec3 in_normal;

layout(location = 0) out vec4 out_color;

float fire_gas_hash(vec3 p)
{
    p = fract(p * vec3(0.1031, 0.1030, 0.0973));
    p += dot(p, p.yxz + 33.33);
    return fract((p.x + p.y) * p.z);
}

float fire_gas_noise(vec3 p)
{
    vec3 i = floor(p), f = fract(p);
    f = f * f * (3.0 - 2.0 * f);
    float a = mix(mix(fire_gas_hash(i), fire_gas_hash(i + vec3(1, 0, 0)), f.x),
                  mix(fire_gas_hash(i + vec3(0, 1, 0)), fire_gas_hash(i + vec3(1, 1, 0)), f.x), f.y);
    float b = mix(mix(fire_gas_hash(i + vec3(0, 0, 1)), fire_gas_hash(i + vec3(1, 0, 1)), f.x),
                  mix(fire_gas_hash(i + vec3(0, 1, 1)), fire_gas_hash(i + vec3(1, 1, 1)), f.x), f.y);
    return mix(a, b, f.z);
}

void main()
{
    vec3 world = in_rel + frame.camera_position;
    float t = frame.short_clock;
    float n = fire_gas_noise(world * 2.2 - vec3(0.0, t * 2.4, 0.0)) * 0.65 +
              fire_gas_noise(world * 4.7 + vec3(t * 0.7, -t * 3.1, 0.0)) * 0.35;
    float facing = abs(dot(normalize(in_normal), normalize(in_rel)));
    float strength = smoothstep(0.3, 0.8, n) * mix(1.4, 0.7, facing) * in_colour.a;
    if (strength < 0.01)
        discard;
    vec3 colour = mix(in_colour.rgb * 1.4, vec3(1.0, 0.9, 0.6) * 1.8, smoothstep(0.65, 0.95, n)) * strength;
    colour = mix(colour, frame.fog_color * strength, block_fog(length(in_rel)));
    out_color = vec4(block_linear_to_srgb(colour), clamp(strength, 0.0, 1.0) * 0.5);
}
