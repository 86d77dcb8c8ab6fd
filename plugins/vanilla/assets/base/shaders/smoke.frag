#version 450
#extension GL_GOOGLE_include_directive : require
// Smoke: soft billows rolling upwards through the box, lit by the sky light
// in front of the face and the dimension's ambient light; it hides what lies
// behind it rather than adding light.
#include "base:shaders/world.glsl"

float box_density(vec3 local, vec3 size, vec3 world);
vec3 box_shade(vec3 local, vec3 size);
void box_output(vec3 colour, float alpha);

#include "base:shaders/fire_box_frag.glsl"

float box_density(vec3 local, vec3 size, vec3 world)
{
    float t = frame.short_clock;
    vec3 q = world * 1.4 - vec3(frame.wind_velocity.x, 1.2, frame.wind_velocity.y) * t * 0.35;
    float n = box_fbm(q);
    vec3 edge = min(local, size - local) / max(size, vec3(0.2));
    float soft = smoothstep(0.0, 0.25, min(min(edge.x, edge.z), edge.y * 2.0));
    return max(n - 0.3, 0.0) * 4.0 * soft;
}

vec3 box_shade(vec3 local, vec3 size)
{
    float day = clamp(push.daylight, 0.0, 1.0);
    vec3 light = vec3(0.05) + push.ambient + vec3(0.9, 0.93, 1.0) * in_sky * (0.2 + 0.8 * day);
    return in_colour.rgb * light;
}

void box_output(vec3 colour, float alpha)
{
    // The colour was gathered premultiplied; the blend takes straight alpha.
    out_color = vec4(block_linear_to_srgb(colour / max(alpha, 1e-3)), alpha);
}
