#version 450
// A polar night sky: green and violet curtains drifting high overhead,
// brightest on a clear night, gone by day and hidden by rain.
layout(push_constant) uniform SkyPassPush {
    vec3 right;
    float tan_half_x;
    vec3 up;
    float tan_half_y;
    vec3 forward;
    float pad0;
    vec3 sun_color;
    float twilight;
    vec3 cloud_color;
    float one;
    vec2 cloud_offset;
    float clock;
    float intensity; // precipitation
    float cloud_height;
    float camera_y;
    float cloud_thickness;
    float cloud_density;
    float near_plane;
    float far_plane;
    vec2 camera_xz;
} sky;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

void main()
{
    vec3 ray = normalize(sky.forward + sky.right * (in_ndc.x * sky.tan_half_x) - sky.up * (in_ndc.y * sky.tan_half_y));
    float night = 1.0 - clamp(sky.twilight * 1.5, 0.0, 1.0);
    float clear = 1.0 - clamp(sky.intensity * 2.0, 0.0, 1.0);
    if (ray.y <= 0.02 || night * clear <= 0.0)
        discard;
    // The curtains hang on a layer far above the clouds.
    float layer = max(sky.cloud_height, 1.0) * 4.0;
    vec2 p = ray.xz / ray.y * layer / 1500.0 + sky.camera_xz / 60000.0;
    float t = sky.clock * 0.05;
    float wave = p.x * 1.7 + sin(p.y * 1.3 + t) * 1.2 + sin(p.y * 3.1 - t * 1.7) * 0.35;
    float band = pow(0.5 + 0.5 * sin(wave * 3.0), 6.0);
    float fringe = pow(0.5 + 0.5 * sin(wave * 3.0 + 0.6), 10.0);
    float height = smoothstep(0.02, 0.3, ray.y) * (1.0 - smoothstep(0.75, 1.0, ray.y));
    vec3 colour = vec3(0.15, 0.95, 0.45) * band + vec3(0.55, 0.25, 0.9) * fringe * 0.7;
    float alpha = clamp((band + fringe * 0.6) * height * night * clear * 0.55, 0.0, 0.8);
    out_color = vec4(pow(colour, vec3(1.0 / 2.2)), alpha);
}
