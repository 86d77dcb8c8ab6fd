#version 450
// Lays the resolved clouds over the scene, filtered up from the reduced size;
// premultiplied, so the blend keeps what shows through.
layout(set = 3, binding = 1) uniform sampler2D clouds_now;

layout(push_constant) uniform composite_push {
    float divisor;
    float near_plane;
    float far_plane;
    float unused;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
    ivec2 size = textureSize(clouds_now, 0);
    vec2 p = in_uv * vec2(size) - 0.5;
    ivec2 b = ivec2(floor(p));
    vec2 f = p - vec2(b);
    vec4 s00 = texelFetch(clouds_now, clamp(b, ivec2(0), size - 1), 0);
    vec4 s10 = texelFetch(clouds_now, clamp(b + ivec2(1, 0), ivec2(0), size - 1), 0);
    vec4 s01 = texelFetch(clouds_now, clamp(b + ivec2(0, 1), ivec2(0), size - 1), 0);
    vec4 s11 = texelFetch(clouds_now, clamp(b + ivec2(1, 1), ivec2(0), size - 1), 0);
    vec4 c = mix(mix(s00, s10, f.x), mix(s01, s11, f.x), f.y);
    float a = clamp(c.a, 0.0, 1.0);
    // The march works in linear light; the scene target holds encoded colour.
    vec3 plain = c.rgb / max(a, 1e-4);
    out_color = vec4(pow(max(plain, vec3(0.0)), vec3(1.0 / 2.2)) * a, a);
}
