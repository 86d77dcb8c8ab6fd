// Shared by the cloud passes: the distant-weather block and maps (set 0), the
// two noise volumes (set 1) and the cloud density at a world position.
#ifndef MAPLORN_CLOUDS_GLSL
#define MAPLORN_CLOUDS_GLSL

layout(std140, set = 0, binding = 0) uniform WeatherBlock {
    vec2 map_origin;
    float cell_size;
    float map_valid;
    vec4 strikes[4];
    vec2 cloud_band;
    float cloud_time;
    float pad_92;
    vec2 cloud_offset;
    vec2 wind_dir;
    float coverage;
    float intensity;
    float thickness;
    float density;
    float height;
    float wind_speed;
    float pad_136;
    float pad_140;
    vec3 cloud_light;
    float pad_156;
    vec3 fog_color;
    float pad_172;
    float march_steps;
    float march_distance;
    float resolution_divisor;
    float frame;
    float fog_start;
    float fog_inv_range;
    float cloud_top;
    float pad_204;
} wx;
layout(set = 0, binding = 1) uniform sampler2D wx_color_map;
layout(set = 0, binding = 2) uniform sampler2D wx_float_map;
layout(set = 1, binding = 0) uniform sampler3D noise_shape;
layout(set = 1, binding = 1) uniform sampler3D noise_detail;

// The band's base and top in blocks.
vec2 clouds_band()
{
    float base = wx.cloud_band.x > 1.0 ? wx.cloud_band.x : (wx.height > 1.0 ? wx.height : 192.0);
    float top = wx.cloud_band.y > base ? wx.cloud_band.y : base + max(8.0, wx.thickness);
    return vec2(base, top);
}

// Coverage and density where the column stands: the map when it is valid,
// else the weather at the camera.
vec2 clouds_cover(vec2 xz)
{
    if (wx.map_valid > 0.5) {
        vec2 uv = (xz - wx.map_origin) / (wx.cell_size * 96.0);
        if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)))) {
            vec4 c = texture(wx_color_map, uv);
            return vec2(c.r, c.a);
        }
    }
    return vec2(wx.coverage, wx.density > 0.0 ? wx.density : 0.55);
}

// Extinction per block at p; 0 outside the band or where the sky is clear.
float clouds_density(vec3 p, vec2 band, bool detail)
{
    float h = (p.y - band.x) / max(band.y - band.x, 1.0);
    if (h <= 0.0 || h >= 1.0)
        return 0.0;
    vec2 cover = clouds_cover(p.xz);
    if (cover.x <= 0.001)
        return 0.0;
    float profile = smoothstep(0.0, 0.12, h) * smoothstep(1.0, 0.55, h);
    vec3 q = p + vec3(wx.cloud_offset.x, 0.0, wx.cloud_offset.y);
    vec4 shape = texture(noise_shape, q * vec3(1.0 / 3072.0, 1.0 / 768.0, 1.0 / 3072.0));
    float base = shape.r * 0.65 + shape.g * 0.35;
    float d = clamp((base * profile - (1.0 - cover.x)) / max(cover.x, 0.05), 0.0, 1.0);
    if (detail && d > 0.0) {
        vec3 e = texture(noise_detail, q * (1.0 / 384.0) + vec3(0.0, wx.cloud_time * 0.002, 0.0)).rgb;
        d = clamp(d - (e.r * 0.5 + e.g * 0.3 + e.b * 0.2) * 0.35 * (1.0 - d), 0.0, 1.0);
    }
    return d * cover.y * 0.045;
}

#endif
