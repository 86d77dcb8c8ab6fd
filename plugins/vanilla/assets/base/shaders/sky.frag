#version 450
// The sky along each view ray: the atmosphere colour deepening towards the
// zenith and paling towards the horizon, warm at twilight, a sun disc and
// its glow, dimmed by overcast and rain and drowned by fog.
layout(push_constant) uniform SkyPush {
    vec3 right;
    float tan_half_x;
    vec3 up;
    float tan_half_y;
    vec3 forward;
    float horizon_cut;
    vec3 sun_dir;
    float fog;
    vec3 sun_color;
    float twilight;
    vec4 atmos; // precipitation, atmosphere flag, overcast brightness, weather fog
    vec3 atmosphere_color;
    float under_cloud;
} sky;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

void main()
{
    // Clip y points down: the top of the screen is ndc y -1.
    vec3 ray = normalize(sky.forward + sky.right * (in_ndc.x * sky.tan_half_x) - sky.up * (in_ndc.y * sky.tan_half_y));
    if (ray.y < sky.horizon_cut)
        discard;
    vec3 sun_dir = normalize(sky.sun_dir);
    float sun_height = sun_dir.y;
    float day = smoothstep(-0.12, 0.25, sun_height);
    vec3 colour;
    if (sky.atmos.y < 0.5) {
        // No atmosphere: black space, the sun a bare disc.
        colour = vec3(0.007, 0.009, 0.016);
        float d = dot(ray, sun_dir);
        colour += sky.sun_color * smoothstep(0.9995, 0.9998, d) * 4.0;
    } else {
        float up = clamp(ray.y, 0.0, 1.0);
        vec3 zenith = sky.atmosphere_color * 0.55;
        vec3 horizon = mix(sky.atmosphere_color, vec3(1.0), 0.55) * 0.9;
        colour = mix(horizon, zenith, pow(up, 0.45)) * (0.04 + 0.96 * day);
        // Night: a deep blue floor.
        colour += vec3(0.004, 0.006, 0.014) * (1.0 - day);
        // Twilight: warm band towards the sun near the horizon.
        float towards = max(dot(normalize(vec2(ray.x, ray.z) + 1e-5), normalize(vec2(sun_dir.x, sun_dir.z) + 1e-5)), 0.0);
        float band = pow(1.0 - up, 5.0) * (0.35 + 0.65 * towards);
        colour += vec3(1.0, 0.42, 0.12) * band * clamp(sky.twilight, 0.0, 1.0) * 0.8;
        // Sun glow and disc.
        float d = max(dot(ray, sun_dir), 0.0);
        colour += sky.sun_color * (pow(d, 48.0) * 0.35 + pow(d, 6.0) * 0.08) * day;
        colour += sky.sun_color * smoothstep(0.9993, 0.9997, d) * 6.0 * step(-0.05, sun_height);
        // Overcast and rain: greyer and darker.
        float overcast = clamp(sky.atmos.z, 0.0, 1.0);
        float grey = dot(colour, vec3(0.2126, 0.7152, 0.0722));
        colour = mix(vec3(grey), colour, overcast * overcast) * overcast;
        colour *= 1.0 - 0.35 * clamp(sky.atmos.x, 0.0, 1.0);
        // Fog and being under the cloud layer wash out towards a grey of the same brightness.
        float wash = clamp(max(sky.fog, sky.atmos.w) * 0.85 + sky.under_cloud * 0.5, 0.0, 1.0);
        vec3 fog_tone = vec3(0.62, 0.66, 0.7) * (0.04 + 0.96 * day) * overcast;
        colour = mix(colour, fog_tone, wash * (1.0 - 0.6 * up));
    }
    out_color = vec4(pow(clamp(colour, 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}
