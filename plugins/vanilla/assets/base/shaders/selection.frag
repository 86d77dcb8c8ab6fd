#version 450
// Line boxes: one flat colour with its alpha, from the box push block.
layout(push_constant) uniform BoxPush {
    mat4 view_projection;
    vec3 corner;
    float margin;
    vec4 colour;
} push;

layout(location = 0) out vec4 out_color;

void main()
{
    out_color = push.colour;
}
