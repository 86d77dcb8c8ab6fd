#version 450
// One slice of a tiling cloud noise volume. The large volume holds a billowy
// base shape (red: value noise mixed with cells, green to alpha: cells of
// three sizes); the small one finer cells that erode the edges.
layout(push_constant) uniform noise_push {
    float slice;
    float size;
    float volume;
    float unused;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

vec3 hash3(ivec3 p)
{
    uvec3 q = uvec3(p) * uvec3(1597334673u, 3812015801u, 2798796415u);
    q = (q.x ^ q.y ^ q.z) * uvec3(1597334673u, 3812015801u, 2798796415u);
    return vec3(q) * (1.0 / 4294967295.0);
}

ivec3 wrap(ivec3 c, int period)
{
    return ((c % period) + period) % period;
}

// Cell noise repeating every `period` cells: 1 on a feature point, 0 far from one.
float cells(vec3 p, int period)
{
    vec3 x = p * float(period);
    ivec3 base = ivec3(floor(x));
    vec3 f = fract(x);
    float d = 1.0;
    for (int k = -1; k <= 1; k++)
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) {
                ivec3 o = ivec3(i, j, k);
                vec3 v = vec3(o) + hash3(wrap(base + o, period)) - f;
                d = min(d, dot(v, v));
            }
    return clamp(1.0 - sqrt(d), 0.0, 1.0);
}

float value(vec3 p, int period)
{
    vec3 x = p * float(period);
    ivec3 b = ivec3(floor(x));
    vec3 f = fract(x);
    f = f * f * (3.0 - 2.0 * f);
    float c[8];
    for (int n = 0; n < 8; n++)
        c[n] = hash3(wrap(b + ivec3(n & 1, (n >> 1) & 1, n >> 2), period)).x;
    float x0 = mix(mix(c[0], c[1], f.x), mix(c[2], c[3], f.x), f.y);
    float x1 = mix(mix(c[4], c[5], f.x), mix(c[6], c[7], f.x), f.y);
    return mix(x0, x1, f.z);
}

float value_fbm(vec3 p, int period)
{
    float sum = 0.0, amp = 0.5;
    for (int o = 0; o < 4; o++) {
        sum += value(p, period << o) * amp;
        amp *= 0.5;
    }
    return sum / 0.9375;
}

void main()
{
    vec3 p = vec3(in_uv, (push.slice + 0.5) / max(push.size, 1.0));
    if (push.volume < 0.5) {
        float c4 = cells(p, 4), c8 = cells(p, 8), c16 = cells(p, 16);
        float billow = c4 * 0.625 + c8 * 0.25 + c16 * 0.125;
        float shape = clamp(value_fbm(p, 4) * 0.55 + billow * 0.65 - 0.15, 0.0, 1.0);
        out_color = vec4(shape, billow, c8, c16);
    } else {
        out_color = vec4(cells(p, 2), cells(p, 4), cells(p, 8), 1.0);
    }
}
