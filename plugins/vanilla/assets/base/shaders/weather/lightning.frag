#version 450
// A lightning bolt: a jagged line from the strike point up into the clouds,
// projected from the camera, with a white core, a coloured glow, a brief
// flash of the whole view, flickering and fading over its short life.
layout(push_constant) uniform BoltPush {
    vec3 right;
    float tan_half_x;
    vec3 up;
    float tan_half_y;
    vec3 forward;
    float pad0;
    vec3 position; // camera-relative strike point
    float age;     // 0..1 over the bolt's life
    vec3 color;
    float intensity;
    float clock;
    float aspect;
    float seed;
    float mode;
    float near_plane;
    float far_plane;
    vec2 pad1;
} bolt;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

const int BOLT_SEGMENTS = 14;
const float BOLT_HEIGHT = 180.0;

float bolt_hash(float n)
{
    return fract(sin(n * 91.3458 + bolt.seed * 47.853) * 43758.5453);
}

// A point of the bolt in screen space (x scaled by the aspect), w < 0 when
// it lies behind the camera.
vec3 bolt_screen(vec3 p)
{
    float z = dot(p, bolt.forward);
    float x = dot(p, bolt.right) / max(z, 0.001) / bolt.tan_half_x;
    float y = -dot(p, bolt.up) / max(z, 0.001) / bolt.tan_half_y;
    return vec3(x * bolt.tan_half_x / bolt.tan_half_y, y, z);
}

float segment_distance(vec2 p, vec2 a, vec2 b)
{
    vec2 ab = b - a;
    float t = clamp(dot(p - a, ab) / max(dot(ab, ab), 1e-8), 0.0, 1.0);
    return length(p - a - ab * t);
}

void main()
{
    float life = 1.0 - clamp(bolt.age, 0.0, 1.0);
    // Two or three return strokes over the life.
    float flicker = 0.7 + 0.3 * step(0.5, fract(bolt.age * 3.0 + bolt.seed));
    float strength = clamp(bolt.intensity, 0.0, 4.0) * (0.35 + 0.65 * life) * flicker;
    vec2 pixel = vec2(in_ndc.x * bolt.tan_half_x / bolt.tan_half_y, in_ndc.y);
    float nearest = 1e9;
    vec3 previous = bolt.position;
    for (int i = 1; i <= BOLT_SEGMENTS; i++) {
        float f = float(i) / float(BOLT_SEGMENTS);
        vec3 next = bolt.position + vec3((bolt_hash(float(i)) - 0.5) * 14.0 * f, BOLT_HEIGHT * f,
                                         (bolt_hash(float(i) + 31.0) - 0.5) * 14.0 * f);
        vec3 a = bolt_screen(previous), b = bolt_screen(next);
        if (a.z > bolt.near_plane && b.z > bolt.near_plane && a.z < bolt.far_plane)
            nearest = min(nearest, segment_distance(pixel, a.xy, b.xy));
        previous = next;
    }
    float core = 1.0 - smoothstep(0.005, 0.014, nearest);
    float glow = exp(-nearest * 30.0) * 0.5;
    float flash = 0.18 * life * life;
    vec3 colour = mix(bolt.color, vec3(1.0), core);
    float alpha = clamp((core * 2.0 + glow) * strength + flash * min(strength, 1.0), 0.0, 1.0);
    out_color = vec4(colour, alpha);
}
