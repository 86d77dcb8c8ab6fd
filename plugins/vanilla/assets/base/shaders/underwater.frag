#version 450
// The underwater veil: the liquid's tint over the view, a little denser
// towards the edges and gently rippling with the wave clock.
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
    float ripple = 0.04 * sin(p.x * 6.0 + push.wave_clock * 1.7) * sin(p.y * 5.0 - push.wave_clock * 1.3);
    float edge = 0.15 * clamp(dot(in_ndc, in_ndc) * 0.5, 0.0, 1.0);
    float alpha = clamp(push.strength + edge + ripple, 0.0, 1.0);
    // The tint is the block's colour as written, already display-encoded.
    out_color = vec4(clamp(push.tint, vec3(0.0), vec3(1.0)), alpha);
}
