#version 450
#extension GL_GOOGLE_include_directive : require
// Liquids: the scrolling texture lit like a block, see-through by the
// phase's opacity, reflecting the sky by the liquid's reflectance (material
// bits 12-19) more at grazing angles, with the sun's glint on the surface.
// When the frame copied the scene (pass flag 64), what lies behind is read
// from the copy, bent by the ripples and absorbed by the depth of liquid,
// and the screen-space reflections replace the sky where they found a hit.
#include "base:shaders/world.glsl"
#include "base:shaders/liquid.glsl"

layout(set = 0, binding = 0) uniform sampler2DArray block_textures;
layout(set = 0, binding = 6) uniform sampler2D scene_copy;
layout(set = 0, binding = 7) uniform sampler2D scene_depth_copy;
layout(set = 0, binding = 8) uniform sampler2D reflection_color;
layout(set = 0, binding = 9) uniform sampler2D reflection_depth;

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_layer;
layout(location = 2) in vec3 in_light;
layout(location = 3) flat in vec3 in_emissive;
layout(location = 4) in vec3 in_rel;
layout(location = 5) flat in uint in_material;
layout(location = 6) in vec3 in_normal;
layout(location = 7) in float in_surface;
layout(location = 8) in vec3 in_sun;

layout(location = 0) out vec4 out_color;

// Distance along the view of a depth-buffer value.
float liquid_linear_depth(float d)
{
    float n = frame.near_plane, f = frame.far_plane;
    return n * f / max(f - d * (f - n), 1e-6);
}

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
    float sun_seen = block_sun_visible(in_rel, normalize(in_normal));
    vec3 body = texel.rgb * min(in_light + in_sun * sun_seen, vec3(1.6)) + texel.rgb * in_emissive;
    float glint = pow(max(dot(reflect(-view, n), push.sun_direction), 0.0), 120.0) * clamp(push.daylight, 0.0, 1.0) * sun_seen;
    float sky_light = float((in_material >> 24) & 15u) / 15.0;
    float opacity = float(in_material & 255u) / 255.0 * texel.a;
    float alpha = clamp(opacity + fresnel * 0.3 + glint, 0.0, 1.0);
    vec3 colour;
    if ((block_pass_flags() & 64u) != 0u) {
        vec2 uv = gl_FragCoord.xy / vec2(textureSize(scene_copy, 0));
        float here = liquid_linear_depth(gl_FragCoord.z);
        vec2 bent = uv + n.xz * 0.03;
        // Never bend onto something in front of the liquid.
        if (liquid_linear_depth(texture(scene_depth_copy, bent).r) < here)
            bent = uv;
        float thickness = max(liquid_linear_depth(texture(scene_depth_copy, bent).r) - here, 0.0);
        vec3 behind = block_srgb_to_linear(texture(scene_copy, bent).rgb);
        float absorbed = clamp(opacity + (1.0 - exp(-thickness * 0.25)) * (1.0 - opacity), 0.0, 1.0);
        vec3 mirrored = sky;
        if (frame.reflections_on > 0.5) {
            vec4 r = texture(reflection_color, uv);
            mirrored = mix(sky, block_srgb_to_linear(r.rgb), clamp(r.a, 0.0, 1.0));
        }
        colour = mix(mix(behind, body, absorbed), mirrored, clamp(fresnel, 0.0, 1.0) * 0.7);
        alpha = 1.0;
    } else {
        colour = mix(body, sky, clamp(fresnel, 0.0, 1.0) * 0.7);
    }
    colour += push.sun_color * glint * 2.0 * sky_light * sky_light;
    if (block_fullbright())
        colour = texel.rgb;
    colour = block_lod_tint(colour);
    colour = mix(colour, frame.fog_color, block_fog(length(in_rel)));
    out_color = vec4(block_linear_to_srgb(colour), alpha);
}
