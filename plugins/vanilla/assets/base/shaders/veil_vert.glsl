// The vertex stage of the submerged veils: one triangle over the whole
// screen, handing the fragment stage its position in normalised coordinates.
#ifndef MAPLORN_VEIL_VERT_GLSL
#define MAPLORN_VEIL_VERT_GLSL

layout(location = 0) out vec2 out_ndc;

void main()
{
    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    out_ndc = corner * 2.0 - 1.0;
    gl_Position = vec4(out_ndc, 0.0, 1.0);
}

#endif
