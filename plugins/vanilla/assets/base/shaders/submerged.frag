#version 450
// The veil of a liquid that names none of its own: its tint over the view
// at the veil's strength, a little denser towards the edges.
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
    float edge = 0.12 * clamp(dot(in_ndc, in_ndc) * 0.5, 0.0, 1.0);
    float alpha = clamp(push.strength + edge, 0.0, 1.0);
    // The tint is the block's colour as written, already display-encoded.
    out_color = vec4(clamp(push.tint, vec3(0.0), vec3(1.0)), alpha);
}
