#version 450
// Bloom's bright pass: the full-size scene averaged over four texels into the
// half-size target, keeping only what is brighter than the threshold, with a
// soft knee below it so the glow fades in instead of switching on.
layout(set = 0, binding = 0) uniform sampler2D scene;

layout(push_constant) uniform bright_push {
    float threshold;
    float knee;
    vec2 texel; // 1 / scene size
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
    vec2 h = 0.5 * push.texel;
    vec3 c = texture(scene, in_uv + vec2(-h.x, -h.y)).rgb + texture(scene, in_uv + vec2(h.x, -h.y)).rgb +
             texture(scene, in_uv + vec2(-h.x, h.y)).rgb + texture(scene, in_uv + vec2(h.x, h.y)).rgb;
    c *= 0.25;
    float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
    float knee = max(push.knee, 1e-4);
    float soft = clamp(luma - push.threshold + knee, 0.0, 2.0 * knee);
    soft = soft * soft / (4.0 * knee);
    float keep = max(soft, luma - push.threshold) / max(luma, 1e-4);
    out_color = vec4(c * clamp(keep, 0.0, 1.0), 1.0);
}
