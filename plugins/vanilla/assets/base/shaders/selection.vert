#version 450
// Line boxes (block outlines, chunk borders): 12 edges of 6 vertices each,
// made from the vertex index. Each edge is a screen-space band the push
// block's width in pixels wide.
layout(push_constant) uniform BoxPush {
    mat4 view_projection; // camera-relative
    vec3 corner;          // box corner minus the camera
    float margin;
    vec4 colour;
    float width;
    float swapchain_width;
    float swapchain_height;
    float zero0;
    vec3 size;
    float zero1;
} push;

// Edge ends as corner bits (x 1, y 2, z 4).
const uvec2 EDGES[12] = uvec2[12](uvec2(0, 1), uvec2(2, 3), uvec2(4, 5), uvec2(6, 7), // along x
                                  uvec2(0, 2), uvec2(1, 3), uvec2(4, 6), uvec2(5, 7), // along y
                                  uvec2(0, 4), uvec2(1, 5), uvec2(2, 6), uvec2(3, 7)); // along z
// (end, side) of the band's two triangles.
const vec2 QUAD[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(1, 1), vec2(0, -1), vec2(1, 1), vec2(0, 1));

vec3 box_corner(uint bits)
{
    vec3 lo = push.corner - vec3(push.margin);
    vec3 span = push.size + vec3(2.0 * push.margin);
    return lo + span * vec3(float(bits & 1u), float((bits >> 1) & 1u), float((bits >> 2) & 1u));
}

void main()
{
    uint edge = uint(gl_VertexIndex) / 6u;
    vec2 q = QUAD[uint(gl_VertexIndex) % 6u];
    vec4 a = push.view_projection * vec4(box_corner(EDGES[edge].x), 1.0);
    vec4 b = push.view_projection * vec4(box_corner(EDGES[edge].y), 1.0);
    // An end behind the eye is moved onto the near side along the edge.
    const float near_w = 0.001;
    if (a.w < near_w && b.w < near_w) {
        gl_Position = vec4(0.0, 0.0, 2.0, 1.0); // culled
        return;
    }
    if (a.w < near_w)
        a = mix(a, b, (near_w - a.w) / (b.w - a.w));
    if (b.w < near_w)
        b = mix(b, a, (near_w - b.w) / (a.w - b.w));
    vec2 screen = vec2(push.swapchain_width, push.swapchain_height);
    vec2 sa = a.xy / a.w * screen, sb = b.xy / b.w * screen;
    vec2 dir = sb - sa;
    dir = length(dir) > 1e-4 ? normalize(dir) : vec2(1.0, 0.0);
    vec2 normal = vec2(-dir.y, dir.x);
    vec4 p = q.x < 0.5 ? a : b;
    // Half the width each side, in pixels: NDC spans 2 over the screen size,
    // and the band grows half a width past each end so corners close.
    vec2 offset = (normal * q.y + dir * (q.x < 0.5 ? -1.0 : 1.0)) * push.width / screen;
    gl_Position = vec4(p.xy + offset * p.w, p.z, p.w);
}
