#version 450
#extension GL_GOOGLE_include_directive : require
// Gas volumes: the gas texture drifting with the wind, its opacity from the
// phase (or the amount, for gas records), thinning towards open edges so
// a cloud of gas has no hard box outline.
#include "base:shaders/world.glsl"

layout(set = 0, binding = 0) uniform sampler2DArray block_textures;

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_layer;
layout(location = 2) in vec3 in_light;
layout(location = 3) flat in vec3 in_emissive;
layout(location = 4) in vec3 in_rel;
layout(location = 5) flat in uint in_material;
layout(location = 6) in float in_enclosure;

layout(location = 0) out vec4 out_color;

void main()
{
    vec2 drift = frame.wind_velocity * frame.short_clock * 0.02 + vec2(frame.short_clock * 0.01);
    // A gas without a texture of its own is a plain haze.
    vec4 texel = in_layer == 0u ? vec4(0.8) : texture(block_textures, vec3(in_uv + drift, float(in_layer)));
    vec3 world = in_rel + frame.camera_position;
    float swirl = 0.85 + 0.15 * sin(world.x * 0.7 + world.y * 0.9 + frame.short_clock * 0.8) *
                             sin(world.z * 0.8 - frame.short_clock * 0.6);
    float opacity = float(in_material & 255u) / 255.0;
    float alpha = clamp(opacity * texel.a * swirl * mix(0.45, 1.0, in_enclosure), 0.0, 1.0);
    if (alpha < 0.003)
        discard;
    vec3 colour = texel.rgb * in_light + texel.rgb * in_emissive;
    colour = mix(colour, frame.fog_color, block_fog(length(in_rel)));
    out_color = vec4(block_linear_to_srgb(colour), alpha);
}
