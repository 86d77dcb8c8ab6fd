// What the block shaders share: unpacking the vertex words, turning parts,
// sliding cells, light and fog. Include after "base:shaders/world.glsl".
#ifndef MAPLORN_BLOCK_GLSL
#define MAPLORN_BLOCK_GLSL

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
    float age = float((motion >> 18) & 511u) / 32.0;
    if (dir > 5u || ((motion >> 13) & 0x3fffu) == 0u)
        return vec3(0.0);
    float duration = 0.5 / float(speed + 1u);
    return -BLOCK_FACE_DIRS[dir] * clamp(1.0 - age / duration, 0.0, 1.0);
}

// Diffuse light of a vertex: sun, sky, moon and block light, the dimension's
// ambient light and the light in the player's hands, times the corner shade.
vec3 block_light(vec3 rel, vec3 n, float shade, vec3 block_light_rgb, uint material)
{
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
    vec3 outdoor = push.sun_color * (0.5 * lambert * day) + sky_tone * ((0.55 * day + 0.05) * facing) +
                   moon * (0.3 * clamp(push.moonlight, 0.0, 1.0) * facing);
    vec3 lamp = pow(clamp(block_light_rgb, 0.0, 1.0), vec3(1.3)) * 1.1;
    vec3 light = outdoor * sky + lamp + push.ambient + vec3(0.02);
    if (frame.held_light_radius > 0.0)
        light += frame.held_light_color * clamp(1.0 - length(rel) / frame.held_light_radius, 0.0, 1.0);
    return min(light * shade, vec3(1.6));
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
