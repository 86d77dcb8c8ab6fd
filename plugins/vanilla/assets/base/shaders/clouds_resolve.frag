#version 450
// Blends this frame's march with the previous result. The previous value is
// kept within what the neighbouring march texels span, so a moving view
// leaves no trails.
layout(set = 2, binding = 1) uniform sampler2D march_now;
layout(set = 3, binding = 0) uniform sampler2D history_before;

layout(push_constant) uniform resolve_push {
    float weight; // of the new march
    float reuse;
    vec2 unused;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
    ivec2 size = textureSize(march_now, 0);
    ivec2 c = ivec2(gl_FragCoord.xy);
    vec4 now = texelFetch(march_now, c, 0);
    if (push.reuse < 0.5) {
        out_color = now;
        return;
    }
    vec4 lo = now, hi = now;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
            vec4 v = texelFetch(march_now, clamp(c + ivec2(i, j), ivec2(0), size - 1), 0);
            lo = min(lo, v);
            hi = max(hi, v);
        }
    vec4 before = clamp(texelFetch(history_before, c, 0), lo, hi);
    out_color = mix(before, now, clamp(push.weight, 0.0, 1.0));
}
