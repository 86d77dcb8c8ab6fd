// What every celestial body's fragment shader shares: its push block, the
// view ray of the pixel and the body's place in the sky.
layout(push_constant) uniform CelestialPush {
    vec3 right;
    float tan_half_x;
    vec3 up;
    float tan_half_y;
    vec3 forward;
    float pad0;
    vec3 color;
    float intensity; // already dimmed by fog under the clouds
    vec3 color2;
    float pad1;
    float time;
    float day_fraction;
    float scale;
    float pixel_grid;
    float offset; // share of a day the body runs ahead of the sun
    float twilight;
    float lens_flare;
    float pad2;
} body;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

// Clip y points down: the top of the screen is ndc y -1.
vec3 body_ray()
{
    return normalize(body.forward + body.right * (in_ndc.x * body.tan_half_x) - body.up * (in_ndc.y * body.tan_half_y));
}

// The path the sky's sun and the shadows follow, turned by the offset.
vec3 body_direction()
{
    float a = (body.day_fraction + body.offset) * 6.2831855;
    return normalize(vec3(cos(a), sin(a), 0.25));
}

// The pixel in the body's own square, -1..1 across its face (|.| > 1 outside),
// snapped to the body's pixel grid.
vec2 body_face(vec3 ray, vec3 dir, float half_size, out vec2 exact)
{
    vec3 t1 = normalize(cross(dir, vec3(0.0, 0.0, 1.0)));
    vec3 t2 = cross(dir, t1);
    float along = max(dot(ray, dir), 1e-4);
    exact = vec2(dot(ray, t1), dot(ray, t2)) / along / half_size;
    float cells = max(body.pixel_grid, 1.0) * 0.5;
    return (floor(exact * cells) + 0.5) / cells;
}

float body_hash(vec2 p)
{
    return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453);
}

vec4 body_encode(vec3 linear, float alpha)
{
    return vec4(pow(clamp(linear, 0.0, 1.0), vec3(1.0 / 2.2)), clamp(alpha, 0.0, 1.0));
}
