#version 450
#extension GL_GOOGLE_include_directive : require
// Liquid surfaces and sides. The top corners of a free surface (material
// bit 31) ripple a little below their level and ease down from a level that
// just dropped; nothing rises above the meshed level, so no seam opens.
#include "base:shaders/world.glsl"
#include "base:shaders/liquid.glsl"

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec3 in_normal;
layout(location = 3) in float in_shade;
layout(location = 4) in uint in_layer;
layout(location = 5) in uint in_emissive;
layout(location = 6) in vec3 in_light;
layout(location = 7) in uint in_material;
layout(location = 8) in uint in_motion;

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out uint out_layer;
layout(location = 2) out vec3 out_light;
layout(location = 3) flat out vec3 out_emissive;
layout(location = 4) out vec3 out_rel;
layout(location = 5) flat out uint out_material;
layout(location = 6) out vec3 out_normal;
layout(location = 7) out float out_surface;
layout(location = 8) out vec3 out_sun;

void main()
{
    vec3 pos = in_position;
    bool surface = (in_material & 0x80000000u) != 0u;
    if (surface) {
        uint change = (in_motion >> 13) & 31u;
        if (change != 0u) {
            float drop = float(int(change) - 16) / 16.0;
            // The field is when the change was first meshed, in 1/16 s
            // modulo 32 s of the clock the frame's short clock counts.
            float age = mod(frame.short_clock - float((in_motion >> 18) & 511u) / 16.0, 32.0);
            pos.y += drop * clamp(1.0 - age / 0.5, 0.0, 1.0);
        }
    } else {
        pos += block_slide(in_motion);
    }
    vec3 rel = pos + push.chunk.xyz;
    if (surface)
        rel.y -= liquid_wave(rel + frame.camera_position);
    gl_Position = push.view_projection * vec4(rel, 1.0);
    out_uv = in_uv + vec2(0.03, 0.05) * frame.wave_clock;
    out_layer = in_layer;
    out_light = block_light_parts(rel, in_normal, in_shade, in_light, in_material, out_sun);
    out_emissive = block_srgb_to_linear(block_rgb8(in_emissive));
    out_rel = rel;
    out_material = in_material;
    out_normal = in_normal;
    out_surface = surface ? 1.0 : 0.0;
}
