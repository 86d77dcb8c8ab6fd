// Shared declarations of every world shader: the frame block (binding 2),
// the tint palette (binding 3), the rotor block (binding 5) and the block
// push block. Offsets are fixed by the renderer's C++ records; the sky colour
// sits at 84, which std430 cannot give a vec3, so it is three floats.
// Colours in these blocks are linear; shaders write sRGB-encoded colour.
// Below the declarations, the helpers the block shaders share: unpacking
// the vertex words, turning parts, sliding cells, light and fog.
#ifndef MAPLORN_WORLD_GLSL
#define MAPLORN_WORLD_GLSL

layout(std430, set = 0, binding = 2) readonly buffer FrameBlock {
    mat4 far_light_vp;
    float far_map_inv_size;
    float shadow_quality;
    float shadow_bias;
    float shadows_on;
    float shadow_normal_offset;
    float sky_color_r;
    float sky_color_g;
    float sky_color_b;
    vec3 camera_position;
    float far_fog_start;
    vec3 fog_color;
    float far_fog_inv_range;
    vec2 wind_velocity;
    float wind_phase;
    float pad_140;
    float cloud_coverage;
    float cloud_height;
    float cloud_density;
    float cloud_shadows_on;
    vec2 cloud_scroll;
    vec2 pad_168;
    float wave_clock;
    float short_clock;
    float gravity;
    float camera_in_fluid;
    vec2 cloud_map_origin;
    float cloud_map_scale;
    float cloud_map_on;
    vec3 sun_direction;
    float twilight;
    vec3 sun_color;
    float unburied;
    vec4 sky_atmos;
    vec3 sky_smoothed;
    float in_cloud_fog;
    vec2 weather_fog;
    float cloud_layer_top;
    float pad_284;
    mat4 near_light_vp;
    float near_cascade_on;
    float near_cascade_const;
    float cascade_ratio;
    float pad_364;
    vec3 held_light_color;
    float held_light_radius;
    float refraction_on;
    float near_plane;
    float far_plane;
    float reflections_on;
} frame;

// 256 tint colours (RGB, alpha 1), then the four status surface colours,
// then the four surface overlays: seven u16 layers and a u16 count packed
// into the bits of each vec4.
layout(std430, set = 0, binding = 3) readonly buffer TintPalette {
    vec4 tints[];
} palette;

// One vec4 per rotor slot, filled each frame.
layout(std430, set = 0, binding = 5) readonly buffer RotorBlock {
    vec4 slots[];
} rotors;

layout(push_constant) uniform BlockPush {
    mat4 view_projection;
    // xyz: the drawn chunk's origin minus the camera; w: the pass flags as a
    // float (1 fullbright, 2 far-terrain heightmap tint, 4-16 far-terrain
    // level tint, 32 multisampled, 64 refraction copy made).
    vec4 chunk;
    vec3 sun_direction;
    float moonlight;
    vec3 sun_color;
    float daylight;
    vec3 ambient;
    uint moon_color;
} push;

vec3 frame_sky_color()
{
    return vec3(frame.sky_color_r, frame.sky_color_g, frame.sky_color_b);
}

// ---- Helpers of the block shaders ----

const float BLOCK_PI = 3.14159265;

vec3 block_rgb8(uint w)
{
    return vec3(float(w & 255u), float((w >> 8) & 255u), float((w >> 16) & 255u)) / 255.0;
}

vec3 block_srgb_to_linear(vec3 c)
{
    return pow(max(c, vec3(0.0)), vec3(2.2));
}

// The swapchain is UNORM: colour leaves the shader sRGB-encoded.
vec3 block_linear_to_srgb(vec3 c)
{
    return pow(clamp(c, vec3(0.0), vec3(1.0)), vec3(1.0 / 2.2));
}

uint block_pass_flags()
{
    return uint(max(push.chunk.w, 0.0) + 0.5);
}

bool block_fullbright()
{
    return (block_pass_flags() & 1u) != 0u;
}

// Far-terrain debug tints: geometry built from height summaries turns
// purple; each level of detail turns yellow (nearest) through orange.
vec3 block_lod_tint(vec3 c)
{
    uint f = block_pass_flags();
    if ((f & 2u) != 0u)
        c = mix(c, vec3(0.62, 0.18, 0.85), 0.6);
    uint level = (f >> 2) & 7u;
    if (level != 0u) {
        vec3 tone = mix(vec3(1.0, 0.95, 0.2), vec3(1.0, 0.45, 0.05), float(min(level, 6u) - 1u) / 5.0);
        c = mix(c, tone, 0.5);
    }
    return c;
}

// Turns v about the given axis (0 x, 1 y, 2 z).
vec3 block_turn(vec3 v, uint axis, float angle)
{
    float c = cos(angle), s = sin(angle);
    if (axis == 0u)
        return vec3(v.x, c * v.y - s * v.z, s * v.y + c * v.z);
    if (axis == 1u)
        return vec3(c * v.x + s * v.z, v.y, -s * v.x + c * v.z);
    return vec3(c * v.x - s * v.y, s * v.x + c * v.y, v.z);
}

// Camera-relative position and normal of a vertex, after its rotor turn.
void block_place(vec3 chunk_pos, vec3 normal, uint motion, out vec3 rel, out vec3 n)
{
    rel = chunk_pos + push.chunk.xyz;
    n = normal;
    uint slot = (motion >> 16) & 2047u;
    if ((motion & (1u << 27)) != 0u && slot != 0u && slot < 512u) {
        vec4 r = rotors.slots[slot];
        uint axis = uint(floor(r.w / 8.0));
        float angle = r.w - 8.0 * float(axis);
        if (axis <= 2u) {
            vec3 centre = r.xyz - frame.camera_position;
            rel = centre + block_turn(rel - centre, axis, angle);
            n = block_turn(n, axis, angle);
        }
    }
}

// Texture offset of a scrolling face: its slot's value runs 0..1.
vec2 block_scroll(uint motion)
{
    uint slot = (motion >> 16) & 2047u;
    if ((motion & (1u << 30)) == 0u || slot == 0u || slot >= 512u)
        return vec2(0.0);
    vec4 r = rotors.slots[slot];
    uint axis = uint(floor(r.w / 8.0));
    return vec2(0.0, r.w - 8.0 * float(axis));
}

const vec3 BLOCK_FACE_DIRS[6] = vec3[6](vec3(0, -1, 0), vec3(0, 1, 0), vec3(0, 0, -1), vec3(0, 0, 1),
                                        vec3(-1, 0, 0), vec3(1, 0, 0));

// A cell still sliding in from its previous cell: the offset still to go.
// Only plain faces carry the motion fields (no rotor, fixed, side or scroll bit).
vec3 block_slide(uint motion)
{
    if ((motion & 0x78000000u) != 0u)
        return vec3(0.0);
    uint dir = (motion >> 13) & 7u;
    uint speed = (motion >> 16) & 3u;
    // When the motion was first meshed, in 1/32 s modulo 16 s of the clock
    // the frame's short clock counts.
    float age = mod(frame.short_clock - float((motion >> 18) & 511u) / 32.0, 16.0);
    if (dir > 5u || ((motion >> 13) & 0x3fffu) == 0u)
        return vec3(0.0);
    float duration = 0.5 / float(speed + 1u);
    return -BLOCK_FACE_DIRS[dir] * clamp(1.0 - age / duration, 0.0, 1.0);
}

// Diffuse light of a vertex: sun, sky, moon and block light, the dimension's
// ambient light and the light in the player's hands, times the corner shade.
// The direct sun is handed back apart in sun, since the shadow map darkens
// it per fragment; the sum of both is the whole light before its cap.
vec3 block_light_parts(vec3 rel, vec3 n, float shade, vec3 block_light_rgb, uint material, out vec3 sun)
{
    sun = vec3(0.0);
    if (block_fullbright())
        return vec3(1.0);
    float sky = float((material >> 24) & 15u) / 15.0;
    sky *= sky;
    bool unshaded = (material & 1024u) != 0u;
    float day = clamp(push.daylight, 0.0, 1.0);
    float lambert = unshaded ? 1.0 : max(dot(n, push.sun_direction), 0.0);
    float facing = unshaded ? 1.0 : 0.75 + 0.25 * n.y;
    vec3 moon = block_rgb8(push.moon_color);
    vec3 sky_tone = vec3(0.88, 0.94, 1.0);
    vec3 outdoor = sky_tone * ((0.55 * day + 0.05) * facing) + moon * (0.3 * clamp(push.moonlight, 0.0, 1.0) * facing);
    vec3 lamp = pow(clamp(block_light_rgb, 0.0, 1.0), vec3(1.3)) * 1.1;
    vec3 light = outdoor * sky + lamp + push.ambient + vec3(0.02);
    if (frame.held_light_radius > 0.0)
        light += frame.held_light_color * clamp(1.0 - length(rel) / frame.held_light_radius, 0.0, 1.0);
    sun = push.sun_color * (0.5 * lambert * day * sky * shade);
    return light * shade;
}

// The whole light of a vertex, unshadowed.
vec3 block_light(vec3 rel, vec3 n, float shade, vec3 block_light_rgb, uint material)
{
    vec3 sun;
    vec3 light = block_light_parts(rel, n, shade, block_light_rgb, material, sun);
    return min(light + sun, vec3(1.6));
}

// ---- Sun shadows ----

// Layer 0 holds the near cascade in its top-left corner (cascade_ratio of
// the map), layer 1 the far cascade; the compare sampler answers 1 where lit
// and its white border counts everything outside the maps as lit.
layout(set = 0, binding = 1) uniform sampler2DArrayShadow sun_shadow_map;

// Four taps half a texel apart on top of the sampler's own filtering, so
// edges fade over about two texels instead of stepping.
float block_shadow_taps(vec2 uv, float layer, float ref, float texel, vec2 lo, vec2 hi)
{
    float lit = 0.0;
    for (int i = 0; i < 4; i++) {
        vec2 o = vec2(float(i & 1) - 0.5, float(i >> 1) - 0.5) * texel;
        lit += texture(sun_shadow_map, vec4(clamp(uv + o, lo, hi), layer, ref));
    }
    return lit * 0.25;
}

// How much of the sun reaches a fragment at camera-relative rel with normal
// n: 1 lit, 0 in full shadow. The point is pushed off its face along the
// normal and its depth biased, so faces do not shadow themselves.
float block_sun_visible(vec3 rel, vec3 n)
{
    if (frame.shadows_on < 0.5 || block_fullbright())
        return 1.0;
    vec3 world = rel + frame.camera_position + n * frame.shadow_normal_offset;
    vec4 f = frame.far_light_vp * vec4(world, 1.0);
    vec2 fuv = f.xy * 0.5 + 0.5;
    float far_lit = 1.0;
    if (f.z < 1.0)
        far_lit = block_shadow_taps(fuv, 1.0, max(f.z - frame.shadow_bias, 0.0), frame.far_map_inv_size,
                                    vec2(-1.0), vec2(2.0));
    if (frame.near_cascade_on < 0.5)
        return far_lit;
    vec4 p = frame.near_light_vp * vec4(world, 1.0);
    vec2 uv = p.xy * 0.5 + 0.5;
    // The near cascade fades into the far one over the outer band of its map.
    float edge = min(min(uv.x, uv.y), min(1.0 - uv.x, 1.0 - uv.y));
    float weight = clamp(edge / max(frame.near_cascade_const, 1e-4), 0.0, 1.0);
    if (weight <= 0.0 || p.z >= 1.0)
        return far_lit;
    float ratio = frame.cascade_ratio;
    float texel = frame.far_map_inv_size;
    // Only the cascade's own corner of layer 0 was drawn: never filter past it.
    float near_lit = block_shadow_taps(uv * ratio, 0.0, max(p.z - frame.shadow_bias, 0.0), texel,
                                       vec2(texel), vec2(ratio - texel));
    return mix(far_lit, near_lit, weight);
}

// 0..1: how much of the fog colour covers a point this far from the camera.
float block_fog(float dist)
{
    float f = 0.0;
    if (frame.far_fog_inv_range > 0.0)
        f = clamp((dist - frame.far_fog_start) * frame.far_fog_inv_range, 0.0, 1.0);
    if (frame.weather_fog.y > 0.0)
        f = max(f, clamp((dist - frame.weather_fog.x) * frame.weather_fog.y, 0.0, 1.0));
    return f;
}

// Linear colour of a palette slot.
vec3 block_tint(uint slot)
{
    return block_srgb_to_linear(palette.tints[slot & 255u].rgb);
}

// The 4-bit-per-channel paint colour in bits 0-11 when bit 12 says it is there.
vec3 block_paint(uint motion)
{
    if ((motion & 4096u) == 0u)
        return vec3(1.0);
    vec3 c = vec3(float(motion & 15u), float((motion >> 4) & 15u), float((motion >> 8) & 15u)) / 15.0;
    return block_srgb_to_linear(c);
}

#endif
