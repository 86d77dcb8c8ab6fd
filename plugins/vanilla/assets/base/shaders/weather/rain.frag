#version 450
// Rain over the finished scene: three layers of thin falling streaks, nearer
// layers longer, brighter and faster, leaning with the wind across the view
// and thicker with the intensity; dimmer at night.
layout(push_constant) uniform RainPush {
    vec3 tint;
    float twilight;
    float clock;
    float intensity;
    float aspect;
    float pad0;
    float cross_wind;
    float rain_offset;
    float wind_speed;
    float pad1;
} rain;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

float rain_hash(vec2 p)
{
    return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453);
}

void main()
{
    float aspect = rain.aspect > 0.0 ? rain.aspect : 1.0;
    vec2 uv = vec2(in_ndc.x * aspect, in_ndc.y);
    float lean = clamp(rain.cross_wind * 0.04, -0.6, 0.6);
    float amount = clamp(rain.intensity, 0.0, 1.0);
    float streaks = 0.0;
    for (int i = 0; i < 3; i++) {
        float layer = float(i);
        float columns = 36.0 + 34.0 * layer;
        float x = (uv.x - uv.y * lean) * columns;
        float column = floor(x);
        float r = rain_hash(vec2(column, layer));
        // Only some columns carry a drop; more with heavier rain.
        if (r > 0.25 + 0.7 * amount)
            continue;
        float width = abs(fract(x) - 0.5);
        float speed = 1.6 - 0.35 * layer + r * 0.4;
        float y = uv.y * (1.2 + layer) - (rain.clock * speed + rain.rain_offset * 0.05) * (1.0 + layer) + r * 7.0;
        float cell = fract(y);
        float length_ = 0.28 - 0.07 * layer;
        float drop = smoothstep(0.0, length_ * 0.3, cell) * (1.0 - smoothstep(length_ * 0.3, length_, cell));
        streaks += drop * (1.0 - smoothstep(0.05, 0.16, width)) * (0.75 - 0.2 * layer);
    }
    float light = 0.35 + 0.65 * clamp(rain.twilight, 0.0, 1.0);
    out_color = vec4(rain.tint * light, clamp(streaks * (0.35 + 0.45 * amount), 0.0, 0.8));
}
