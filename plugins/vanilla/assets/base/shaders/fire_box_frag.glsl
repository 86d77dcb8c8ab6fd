// Fragment stage of the flame boxes: marches the view ray through the box
// (from the face, or from the camera when it stands inside) and gathers the
// look's density. Only front faces draw, so a box is gathered once. The
// including shader defines box_density(local, size, world) and box_shade.

layout(location = 0) in vec3 in_rel;
layout(location = 1) flat in vec3 in_box_min;
layout(location = 2) flat in vec3 in_box_max;
layout(location = 3) flat in vec4 in_colour;
layout(location = 4) flat in vec3 in_levels;
layout(location = 5) flat in float in_sky;

layout(location = 0) out vec4 out_color;

float box_hash(vec3 p)
{
    p = fract(p * vec3(0.1031, 0.1030, 0.0973));
    p += dot(p, p.yxz + 33.33);
    return fract((p.x + p.y) * p.z);
}

float box_noise(vec3 p)
{
    vec3 i = floor(p), f = fract(p);
    f = f * f * (3.0 - 2.0 * f);
    float a = mix(mix(box_hash(i), box_hash(i + vec3(1, 0, 0)), f.x),
                  mix(box_hash(i + vec3(0, 1, 0)), box_hash(i + vec3(1, 1, 0)), f.x), f.y);
    float b = mix(mix(box_hash(i + vec3(0, 0, 1)), box_hash(i + vec3(1, 0, 1)), f.x),
                  mix(box_hash(i + vec3(0, 1, 1)), box_hash(i + vec3(1, 1, 1)), f.x), f.y);
    return mix(a, b, f.z);
}

float box_fbm(vec3 p)
{
    return box_noise(p) * 0.6 + box_noise(p * 2.1 + 7.3) * 0.3 + box_noise(p * 4.3 + 3.1) * 0.1;
}

// Where the ray from the camera enters and leaves the box (distances along it).
vec2 box_span(vec3 dir)
{
    vec3 safe = mix(dir, vec3(1e-6), lessThan(abs(dir), vec3(1e-6)));
    vec3 inv = 1.0 / safe;
    vec3 t0 = in_box_min * inv, t1 = in_box_max * inv;
    vec3 lo = min(t0, t1), hi = max(t0, t1);
    return vec2(max(max(lo.x, lo.y), lo.z), min(min(hi.x, hi.y), hi.z));
}

void main()
{
    bool inside = all(greaterThan(vec3(0.0), in_box_min)) && all(lessThan(vec3(0.0), in_box_max));
    if (!gl_FrontFacing && !inside)
        discard;
    float dist = length(in_rel);
    vec3 dir = in_rel / max(dist, 1e-5);
    vec2 span = box_span(dir);
    float t_in = inside ? 0.0 : max(span.x, 0.0);
    float t_out = max(span.y, t_in);
    const int STEPS = 10;
    float step_len = (t_out - t_in) / float(STEPS);
    vec3 size = max(in_box_max - in_box_min, vec3(1e-3));
    vec3 gathered = vec3(0.0);
    float transmit = 1.0;
    for (int i = 0; i < STEPS; i++) {
        vec3 p = dir * (t_in + (float(i) + 0.5) * step_len);
        vec3 local = p - in_box_min;
        float d = box_density(local, size, p + frame.camera_position) * step_len * 4.0;
        if (d <= 0.0)
            continue;
        float a = 1.0 - exp(-d);
        gathered += transmit * a * box_shade(local, size);
        transmit *= 1.0 - a;
    }
    float alpha = clamp(1.0 - transmit, 0.0, 1.0) * in_colour.a;
    if (alpha < 0.002)
        discard;
    gathered *= in_colour.a;
    gathered = mix(gathered, frame.fog_color * alpha, block_fog(dist));
    box_output(gathered, alpha);
}
