#version 450
// Copies a target into the swapchain pass times a gain: the scene at 1, the
// glow at the bloom intensity (added by the pipeline's blending).
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform blit_push {
    float gain;
    vec3 unused;
} push;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
    out_color = vec4(texture(source, in_uv).rgb * push.gain, 1.0);
}
