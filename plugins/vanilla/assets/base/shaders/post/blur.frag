#version 450
// One direction of bloom's separable blur: nine Gaussian taps along the step
// (in texture coordinates of the half-size target).
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform blur_push {
    vec2 step_uv;
    vec2 unused;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

const float WEIGHTS[5] = float[5](0.227027, 0.1945946, 0.1216216, 0.054054, 0.016216);

void main()
{
    vec3 sum = texture(source, in_uv).rgb * WEIGHTS[0];
    for (int i = 1; i < 5; i++) {
        vec2 d = push.step_uv * float(i);
        sum += (texture(source, in_uv + d).rgb + texture(source, in_uv - d).rgb) * WEIGHTS[i];
    }
    out_color = vec4(sum, 1.0);
}
