#version 450
// The cloud march at reduced size: from the camera through the cloud band,
// stopped by the scene depth, with a short walk towards the sun for the
// light. Writes premultiplied colour and coverage into the march target.
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/clouds.glsl"

layout(set = 2, binding = 0) uniform sampler2D scene_depth;

layout(push_constant) uniform march_push {
    mat4 inverse_view_proj; // camera-relative
    vec3 camera;
    float time;
    vec3 sun_direction;
    float twilight;
    vec3 sun_color;
    float unused_108;
    vec3 cloud_color;
    float unused_124;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

vec3 unproject(vec2 ndc, float depth)
{
    vec4 p = push.inverse_view_proj * vec4(ndc, depth, 1.0);
    return p.xyz / p.w;
}

float jitter()
{
    uvec2 c = uvec2(gl_FragCoord.xy);
    uint h = c.x * 1973u + c.y * 9277u + uint(wx.frame) * 26699u;
    h = (h ^ (h >> 15)) * 2246822519u;
    h ^= h >> 13;
    return float(h & 65535u) / 65536.0;
}

void main()
{
    vec2 ndc = in_uv * 2.0 - 1.0;
    vec3 near = unproject(ndc, 0.0);
    vec3 dir = normalize(unproject(ndc, 1.0) - near);
    float depth = texture(scene_depth, in_uv).r;
    float limit = wx.march_distance > 0.0 ? wx.march_distance : 14000.0;
    if (depth < 1.0)
        limit = min(limit, length(unproject(ndc, depth)));
    vec2 band = clouds_band();
    float y = push.camera.y;
    float t0, t1;
    if (abs(dir.y) < 1e-5) {
        if (y <= band.x || y >= band.y) {
            out_color = vec4(0.0);
            return;
        }
        t0 = 0.0;
        t1 = limit;
    } else {
        float a = (band.x - y) / dir.y, b = (band.y - y) / dir.y;
        t0 = max(min(a, b), 0.0);
        t1 = min(max(a, b), limit);
    }
    if (t1 <= t0) {
        out_color = vec4(0.0);
        return;
    }
    int steps = int(clamp(wx.march_steps > 0.0 ? wx.march_steps : 96.0, 8.0, 256.0));
    float dt = (t1 - t0) / float(steps);
    float t = t0 + dt * jitter();
    vec3 sun = normalize(push.sun_direction);
    float day = clamp(push.twilight, 0.0, 1.0);
    vec3 lit = length(wx.cloud_light) > 0.0 ? wx.cloud_light : vec3(0.66 * day + 0.14);
    vec3 albedo = length(push.cloud_color) > 0.0 ? push.cloud_color : vec3(1.0);
    vec3 sun_light = push.sun_color * day;
    float transmit = 1.0;
    vec3 color = vec3(0.0);
    for (int i = 0; i < steps && transmit > 0.01 && t < t1; i++) {
        vec3 p = push.camera + dir * t;
        float sigma = clouds_density(p, band, true);
        if (sigma <= 0.0) {
            // Clear air is crossed in double steps.
            t += 2.0 * dt;
            continue;
        }
        t += dt;
        float toward = 0.0;
        for (int k = 1; k <= 2; k++)
            toward += clouds_density(p + sun * (24.0 * float(k)), band, false) * 24.0;
        float shade = exp(-toward * 1.5);
        vec3 c = albedo * (lit * (0.55 + 0.45 * shade) + sun_light * shade * 0.35);
        float a = 1.0 - exp(-sigma * dt);
        color += transmit * a * c;
        transmit *= 1.0 - a;
    }
    // Far clouds thin into the haze rather than end at the march distance.
    float fade = 1.0 - smoothstep(0.55 * limit, limit, t0);
    out_color = vec4(color * fade, (1.0 - transmit) * fade);
}
