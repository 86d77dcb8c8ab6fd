#version 450
// Sun shafts: marches from the camera to the scene (or the march distance)
// and gathers the sunlit air, weighted by a forward-scattering phase, at
// reduced size; the blur and the additive blit put it on the scene.
// The fields of the frame block (set 0, binding 2) this pass reads; the
// block shaders' declaration carries their push block, so it is not shared.
layout(std430, set = 0, binding = 2) readonly buffer FrameBlock {
    layout(offset = 0) mat4 far_light_vp;
    layout(offset = 76) float shadows_on;
    layout(offset = 96) vec3 camera_position;
    layout(offset = 224) vec3 sun_color;
} frame;

layout(set = 0, binding = 1) uniform sampler2DArrayShadow sun_shadow;
layout(set = 1, binding = 0) uniform sampler2D scene_depth;

layout(push_constant) uniform shaft_push {
    mat4 inverse_view_proj; // camera-relative
    vec3 sun_direction;
    float daylight;
    vec3 color;
    float density;
    float anisotropy;
    float distance;
    float steps;
    float intensity;
    float fade_start;
    float aureole;
    float horizon;
    float horizon_lobe;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

vec3 unproject(vec2 ndc, float depth)
{
    vec4 p = push.inverse_view_proj * vec4(ndc, depth, 1.0);
    return p.xyz / p.w;
}

float phase(float cos_theta, float g)
{
    float g2 = g * g;
    return (1.0 - g2) / (12.566371 * pow(max(1.0 + g2 - 2.0 * g * cos_theta, 1e-4), 1.5));
}

// 1 where the sun reaches p, 0 in shadow; lit outside the far cascade.
float sunlit(vec3 p)
{
    if (frame.shadows_on < 0.5)
        return 1.0;
    vec4 l = frame.far_light_vp * vec4(p, 1.0);
    vec3 s = l.xyz / l.w;
    vec2 uv = s.xy * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || s.z >= 1.0)
        return 1.0;
    return texture(sun_shadow, vec4(uv, 0.0, s.z - 0.002));
}

void main()
{
    vec2 ndc = in_uv * 2.0 - 1.0;
    vec3 near = unproject(ndc, 0.0);
    vec3 dir = normalize(unproject(ndc, 1.0) - near);
    float depth = texture(scene_depth, in_uv).r;
    float end = push.distance;
    if (depth < 1.0)
        end = min(end, length(unproject(ndc, depth)));
    int steps = int(clamp(push.steps, 1.0, 64.0));
    float dt = end / float(steps);
    uvec2 c = uvec2(gl_FragCoord.xy);
    float jitter = float(((c.x * 7u + c.y * 13u) & 15u)) / 16.0;
    vec3 sun = normalize(push.sun_direction);
    float low = 1.0 - smoothstep(0.0, 0.3, sun.y);
    float g = clamp(push.anisotropy * mix(1.0, push.horizon_lobe, low), 0.0, 0.95);
    // Relative to straight at the sun, with a little light scattered every way.
    float ph = 0.04 + 0.96 * phase(dot(dir, sun), g) / phase(1.0, g);
    float lit_length = 0.0, shade = 0.0;
    for (int i = 0; i < steps; i++) {
        float t = (float(i) + jitter) * dt;
        float lit = sunlit(frame.camera_position + dir * t);
        float fade = 1.0 - smoothstep(push.fade_start, push.distance, t);
        lit_length += lit * fade * dt;
        shade += 1.0 - lit;
    }
    // The share of the sunlit air along the ray that scatters towards the eye.
    float amount = 1.0 - exp(-push.density * 0.02 * lit_length);
    // A ray with no shadow in it keeps only part of its glow: the shafts are
    // the contrast, the open sky a halo.
    float keep = shade > 0.0 ? 1.0 : push.aureole;
    float strength = push.intensity * push.daylight * mix(1.0, push.horizon, low) * keep;
    vec3 light = push.color * frame.sun_color * ph * amount * strength;
    out_color = vec4(max(light, vec3(0.0)), 1.0);
}
