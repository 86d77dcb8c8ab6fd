#version 450
// Sun shadow caster: the 16-byte position stream (position, motion word)
// into one cascade. Rotor faces turn as the scene draws them, so moving
// parts cast moving shadows.
layout(std430, set = 0, binding = 5) readonly buffer RotorBlock {
    vec4 slots[];
} rotors;

layout(push_constant) uniform ShadowPush {
    mat4 light_vp;
    vec4 origin; // chunk origin or box corner, world units; w = 0
} push;

layout(location = 0) in vec3 in_position;
layout(location = 1) in uint in_motion;

vec3 shadow_turn(vec3 v, uint axis, float angle)
{
    float c = cos(angle), s = sin(angle);
    if (axis == 0u)
        return vec3(v.x, c * v.y - s * v.z, s * v.y + c * v.z);
    if (axis == 1u)
        return vec3(c * v.x + s * v.z, v.y, -s * v.x + c * v.z);
    return vec3(c * v.x - s * v.y, s * v.x + c * v.y, v.z);
}

void main()
{
    vec3 world = in_position + push.origin.xyz;
    uint slot = (in_motion >> 16) & 2047u;
    if ((in_motion & (1u << 27)) != 0u && slot != 0u && slot < 512u) {
        vec4 r = rotors.slots[slot];
        uint axis = uint(floor(r.w / 8.0));
        float angle = r.w - 8.0 * float(axis);
        if (axis <= 2u)
            world = r.xyz + shadow_turn(world - r.xyz, axis, angle);
    }
    gl_Position = push.light_vp * vec4(world, 1.0);
}
