#version 450
// The veil of a gas that names none of its own: an even haze of its tint,
// slowly drifting, at the strength the gas's opacity gives. Unlike a
// liquid's veil it does not close in at the edges: a gas is seen through.
layout(push_constant) uniform VeilPush {
    vec3 tint;
    float strength;
    float wave_clock;
    float aspect;
    vec2 zero;
} push;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

void main()
{
    vec2 p = vec2(in_ndc.x * push.aspect, in_ndc.y);
    float drift = 0.03 * sin(p.x * 2.0 + push.wave_clock * 0.4) * sin(p.y * 1.7 - push.wave_clock * 0.3);
    float alpha = clamp(push.strength * (1.0 + drift), 0.0, 1.0);
    out_color = vec4(clamp(push.tint, vec3(0.0), vec3(1.0)), alpha);
}
