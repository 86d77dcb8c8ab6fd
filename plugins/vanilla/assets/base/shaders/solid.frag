#version 450
#extension GL_GOOGLE_include_directive : require
// Solid block faces: texture times tint and light (the sun through the
// shadow map), status surfaces, fog.
// Opaque faces cut out texels below half alpha; see-through phases blend by
// the phase's opacity, keep their texture's solid parts and catch a sheen at
// grazing angles.
#include "base:shaders/world.glsl"

layout(set = 0, binding = 0) uniform sampler2DArray block_textures;

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_layer;
layout(location = 2) in vec3 in_light;
layout(location = 3) flat in vec3 in_emissive;
layout(location = 4) flat in vec3 in_tint;
layout(location = 5) in vec3 in_rel;
layout(location = 6) flat in uint in_material;
layout(location = 7) in vec3 in_normal;
layout(location = 8) in vec3 in_sun;

layout(location = 0) out vec4 out_color;

// The status surfaces present on the cell: each multiplies the colour by its
// tint and darkening, and lays its overlay texture on top; a staged overlay
// (cracks) shows the stage the cell's material word carries, others their first.
// The texture gradients come from main: inside the loop they are undefined.
vec3 surfaces(vec3 albedo, vec2 du, vec2 dv)
{
    uint present = (in_material >> 20) & 15u;
    uint stage = (in_material >> 28) & 15u;
    for (uint s = 0u; s < 4u; s++) {
        if ((present & (1u << s)) == 0u)
            continue;
        albedo *= palette.tints[256u + s].rgb;
        uvec4 packed = floatBitsToUint(palette.tints[260u + s]);
        uint count = min(packed.w >> 16, 7u);
        if (count == 0u)
            continue;
        uint index = stage > 0u ? min(stage, count) - 1u : 0u;
        uint word = packed[index >> 1];
        uint layer = (index & 1u) != 0u ? word >> 16 : word & 65535u;
        if (layer == 0u)
            continue;
        vec4 overlay = textureGrad(block_textures, vec3(in_uv, float(layer)), du, dv);
        albedo = mix(albedo, overlay.rgb, overlay.a);
    }
    return albedo;
}

void main()
{
    vec2 du = dFdx(in_uv), dv = dFdy(in_uv);
    vec4 texel = texture(block_textures, vec3(in_uv, float(in_layer)));
    float opacity = float(in_material & 255u) / 255.0;
    float alpha;
    if ((in_material & 255u) == 255u) {
        if (texel.a < 0.5)
            discard;
        alpha = 1.0;
    } else {
        // Texels of full alpha are the solid parts of a see-through face
        // (a pane's frame); the rest lets the phase's opacity through.
        float frame_part = smoothstep(0.9, 1.0, texel.a) * 0.9;
        float facing = abs(dot(normalize(in_normal), normalize(-in_rel)));
        float sheen = pow(1.0 - facing, 4.0) * 0.6;
        alpha = texel.a * opacity + (1.0 - opacity) * frame_part;
        alpha = clamp(alpha + sheen * (1.0 - alpha), 0.0, 1.0);
    }
    vec3 albedo = surfaces(texel.rgb * in_tint, du, dv);
    vec3 light = min(in_light + in_sun * block_sun_visible(in_rel, normalize(in_normal)), vec3(1.6));
    vec3 colour = albedo * light + albedo * in_emissive * 1.5 + in_emissive * 0.15;
    colour = block_lod_tint(colour);
    colour = mix(colour, frame.fog_color, block_fog(length(in_rel)));
    out_color = vec4(block_linear_to_srgb(colour), alpha);
}
