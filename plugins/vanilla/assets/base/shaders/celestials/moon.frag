#version 450
#extension GL_GOOGLE_include_directive : require
// The moon: a square, pixel-snapped pale face with darker maria, faint by
// day and clear at night.
#include "base:shaders/celestials/celestial.glsl"

void main()
{
    vec3 ray = body_ray();
    vec3 dir = body_direction();
    if (dot(ray, dir) <= 0.0 || body.intensity <= 0.0)
        discard;
    vec2 exact;
    vec2 face = body_face(ray, dir, 0.032 * max(body.scale, 0.01), exact);
    if (max(abs(exact.x), abs(exact.y)) > 1.0)
        discard;
    // Maria: clustered darker cells of the face.
    float spots = body_hash(floor(face * 2.0) + 3.0) * 0.6 + body_hash(face * 7.0) * 0.4;
    vec3 colour = mix(body.color, body.color2, step(0.62, spots));
    float night = 1.0 - 0.75 * clamp(body.twilight, 0.0, 1.0);
    float set = smoothstep(-0.09, 0.0, dir.y);
    out_color = body_encode(colour * body.intensity, night * set);
}
