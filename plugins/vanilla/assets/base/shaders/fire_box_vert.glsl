// Vertex stage of the flame boxes (fire, flame and smoke looks). Each face
// vertex carries its box: the minimum corner in the light attribute, the
// maximum x and z in the texture coordinates and the maximum y in the shade;
// the layer word packs the strength byte and the fuel top and flame height
// above the box bottom in 1/1024 of a cell; the material word the top of the
// fuel column and the sky light in front of the face.

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 3) in float in_shade;
layout(location = 4) in uint in_layer;
layout(location = 5) in uint in_emissive;
layout(location = 6) in vec3 in_light;
layout(location = 7) in uint in_material;

layout(location = 0) out vec3 out_rel;
layout(location = 1) flat out vec3 out_box_min; // camera-relative
layout(location = 2) flat out vec3 out_box_max;
layout(location = 3) flat out vec4 out_colour;  // linear colour, strength
layout(location = 4) flat out vec3 out_levels;  // fuel top, flame height, fuel column top, above the box bottom
layout(location = 5) flat out float out_sky;

void main()
{
    vec3 rel = in_position + push.chunk.xyz;
    gl_Position = push.view_projection * vec4(rel, 1.0);
    out_rel = rel;
    out_box_min = in_light + push.chunk.xyz;
    out_box_max = vec3(in_uv.x, in_shade, in_uv.y) + push.chunk.xyz;
    out_colour = vec4(block_srgb_to_linear(block_rgb8(in_emissive)), float(in_layer & 255u) / 255.0);
    out_levels = vec3(float((in_layer >> 8) & 4095u), float(in_layer >> 20), float((in_material >> 8) & 4095u)) / 1024.0;
    float sky = float((in_material >> 24) & 15u) / 15.0;
    out_sky = sky * sky;
}
