#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec3 in_normal;
layout(location = 3) in float in_shade;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec3 out_light;
layout(location = 2) out float out_fog;

void main()
{
    vec3 rel = in_position - frame.camera_position;
    gl_Position = push.view_projection * vec4(rel, 1.0);
    out_uv = in_uv;
    float sun = max(dot(in_normal, push.sun_direction), 0.0) * push.daylight;
    out_light = (push.sun_color * sun + push.ambient + vec3(push.moonlight * 0.2)) * in_shade;
    out_fog = clamp((length(rel) - frame.far_fog_start) * frame.far_fog_inv_range, 0.0, 1.0);
}
