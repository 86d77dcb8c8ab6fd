#version 450
// Screen-space reflections of liquid surfaces at half resolution: from each
// liquid pixel of the pre-pass depth, a ray mirrored about the surface is
// marched through the scene copy's depth; where it passes behind what the
// scene drew, the scene copy's colour is the reflection. Alpha says how much
// of it to trust (0 where nothing was hit, fading toward the screen's edges).
layout(set = 0, binding = 6) uniform sampler2D scene_copy;
layout(set = 0, binding = 7) uniform sampler2D scene_depth_copy;
layout(set = 1, binding = 0) uniform sampler2D liquid_depth;

layout(push_constant) uniform ssr_push {
    mat4 view_projection; // camera-relative
    mat4 inverse_view_projection;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

const int SSR_STEPS = 40;

void main()
{
    float d = texture(liquid_depth, in_uv).r;
    if (d >= 1.0) {
        out_color = vec4(0.0);
        return;
    }
    vec4 p = push.inverse_view_projection * vec4(in_uv * 2.0 - 1.0, d, 1.0);
    vec3 pos = p.xyz / p.w;
    vec3 view = normalize(pos);
    vec3 n = view.y > 0.0 ? vec3(0.0, -1.0, 0.0) : vec3(0.0, 1.0, 0.0);
    vec3 ray = reflect(view, n);
    float t = 0.25;
    float travelled = 0.0;
    for (int i = 0; i < SSR_STEPS; i++) {
        vec3 at = pos + ray * (travelled + t);
        vec4 clip = push.view_projection * vec4(at, 1.0);
        if (clip.w <= 1e-4)
            break;
        vec3 s = clip.xyz / clip.w;
        vec2 uv = s.xy * 0.5 + 0.5;
        if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || s.z >= 1.0)
            break;
        float scene = texture(scene_depth_copy, uv).r;
        if (s.z > scene && scene < 1.0) {
            vec2 edge = min(uv, 1.0 - uv);
            float fade = clamp(min(edge.x, edge.y) * 10.0, 0.0, 1.0) * (1.0 - float(i) / float(SSR_STEPS));
            out_color = vec4(texture(scene_copy, uv).rgb, fade);
            return;
        }
        travelled += t;
        t *= 1.25;
    }
    out_color = vec4(0.0);
}
