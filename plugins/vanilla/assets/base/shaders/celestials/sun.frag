#version 450
#extension GL_GOOGLE_include_directive : require
// The sun: a square, pixel-snapped face hot in the middle and warmer at the
// rim, a soft glow around it, sinking below the horizon at dusk, and a few
// lens ghosts across the screen when asked for.
#include "base:shaders/celestials/celestial.glsl"

void main()
{
    vec3 ray = body_ray();
    vec3 dir = body_direction();
    if (dot(ray, dir) <= 0.0 || body.intensity <= 0.0)
        discard;
    vec2 exact;
    vec2 face = body_face(ray, dir, 0.045 * max(body.scale, 0.01), exact);
    float rim = max(abs(face.x), abs(face.y));
    float set = smoothstep(-0.09, 0.0, dir.y);
    vec3 colour = vec3(0.0);
    float alpha = 0.0;
    if (max(abs(exact.x), abs(exact.y)) <= 1.0) {
        colour = mix(body.color, body.color2, smoothstep(0.35, 1.0, rim));
        alpha = 1.0;
    } else {
        float d = length(exact) - 1.0;
        colour = mix(body.color2, body.color, 0.5);
        alpha = 0.35 * exp(-2.5 * d);
    }
    if (body.lens_flare > 0.5) {
        float facing = dot(dir, body.forward);
        if (facing > 0.0) {
            vec2 screen = vec2(dot(dir, body.right) / facing / body.tan_half_x,
                               -dot(dir, body.up) / facing / body.tan_half_y);
            for (int i = 1; i <= 3; i++) {
                vec2 ghost = screen * (1.0 - 0.7 * float(i));
                float r = 0.04 * float(i);
                float g = smoothstep(r, r * 0.6, length((in_ndc - ghost) * vec2(body.tan_half_x / body.tan_half_y, 1.0)));
                colour = mix(colour, body.color2, g * 0.5 * (1.0 - alpha));
                alpha = max(alpha, g * 0.12);
            }
        }
    }
    out_color = body_encode(colour * body.intensity, alpha * set);
}
