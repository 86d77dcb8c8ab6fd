#version 450
// Full-screen passes: one triangle over the whole target, texture coordinates
// running 0..1 across it with v = 0 at the top row.
layout(location = 0) out vec2 out_uv;

void main()
{
    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    out_uv = corner;
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
