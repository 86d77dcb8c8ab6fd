#version 450
// Lays the resolved clouds over the scene, filtered up from the reduced size;
// premultiplied, so the blend keeps what shows through. The four texels are
// weighted by how near their depth lies to the pixel's, so that neither
// clouds bleed onto geometry nor geometry edges darken the sky.
layout(set = 2, binding = 0) uniform sampler2D scene_depth;
layout(set = 3, binding = 1) uniform sampler2D clouds_now;

layout(push_constant) uniform composite_push {
    float divisor;
    float near_plane;
    float far_plane;
    float unused;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

float distance_of(float depth)
{
    float n = push.near_plane, f = push.far_plane;
    return n * f / max(f - depth * (f - n), 1e-6);
}

void main()
{
    ivec2 size = textureSize(clouds_now, 0);
    ivec2 full = textureSize(scene_depth, 0);
    vec2 p = in_uv * vec2(size) - 0.5;
    ivec2 b = ivec2(floor(p));
    vec2 f = p - vec2(b);
    float here = distance_of(texelFetch(scene_depth, clamp(ivec2(gl_FragCoord.xy), ivec2(0), full - 1), 0).r);
    vec4 sum = vec4(0.0);
    float weight = 0.0;
    for (int k = 0; k < 4; k++) {
        ivec2 o = ivec2(k & 1, k >> 1);
        ivec2 t = clamp(b + o, ivec2(0), size - 1);
        // The march took the depth at its texel's centre.
        ivec2 at = clamp(ivec2((vec2(t) + 0.5) * vec2(full) / vec2(size)), ivec2(0), full - 1);
        float there = distance_of(texelFetch(scene_depth, at, 0).r);
        float bilinear = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
        float w = bilinear * (abs(there - here) <= 0.1 * max(here, there) ? 1.0 : 1e-3) + 1e-5;
        sum += texelFetch(clouds_now, t, 0) * w;
        weight += w;
    }
    vec4 c = sum / weight;
    float a = clamp(c.a, 0.0, 1.0);
    // The march works in linear light; the scene target holds encoded colour.
    vec3 plain = c.rgb / max(a, 1e-4);
    out_color = vec4(pow(max(plain, vec3(0.0)), vec3(1.0 / 2.2)) * a, a);
}
