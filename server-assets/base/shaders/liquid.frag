#version 450
#extension GL_GOOGLE_include_directive : require
// Liquids: the scrolling texture lit like a block, see-through by the
// phase's opacity, reflecting the sky by the liquid's reflectance (material
// bits 12-19) more at grazing angles, with the sun's glint on the surface.
#include "base:shaders/world.glsl"
#include "base:shaders/liquid.glsl"

layout(set = 0, binding = 0) uniform sampler2DArray block_textures;

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_layer;
layout(location = 2) in vec3 in_light;
layout(location = 3) flat in vec3 in_emissive;
layout(location = 4) in vec3 in_rel;
layout(location = 5) flat in uint in_material;
layout(location = 6) in vec3 in_normal;
layout(location = 7) in float in_surface;

layout(location = 0) out vec4 out_color;

void main()
{
    vec4 texel = in_layer == 0u ? vec4(0.8) : texture(block_textures, vec3(in_uv, float(in_layer)));
    vec3 view = normalize(-in_rel);
    vec3 n = normalize(in_normal);
    if (in_surface > 0.5 && n.y > 0.5)
        n = liquid_wave_normal(in_rel + frame.camera_position);
    if (dot(n, view) < 0.0)
        n = -n; // seen from below
    float reflectance = float((in_material >> 12) & 255u) / 255.0;
    float fresnel = reflectance + (1.0 - reflectance) * pow(1.0 - max(dot(n, view), 0.0), 5.0);
    fresnel *= n.y > 0.5 ? 1.0 : 0.2; // sides reflect little
    vec3 sky = vec3(frame.sky_smoothed) * (0.2 + 0.8 * clamp(push.daylight, 0.0, 1.0));
    vec3 body = texel.rgb * in_light + texel.rgb * in_emissive;
    vec3 colour = mix(body, sky, clamp(fresnel, 0.0, 1.0) * 0.7);
    float glint = pow(max(dot(reflect(-view, n), push.sun_direction), 0.0), 120.0) * clamp(push.daylight, 0.0, 1.0);
    float sky_light = float((in_material >> 24) & 15u) / 15.0;
    colour += push.sun_color * glint * 2.0 * sky_light * sky_light;
    float alpha = clamp(float(in_material & 255u) / 255.0 * texel.a + fresnel * 0.3 + glint, 0.0, 1.0);
    if (block_fullbright())
        colour = texel.rgb;
    colour = block_lod_tint(colour);
    colour = mix(colour, frame.fog_color, block_fog(length(in_rel)));
    out_color = vec4(block_linear_to_srgb(colour), alpha);
}
