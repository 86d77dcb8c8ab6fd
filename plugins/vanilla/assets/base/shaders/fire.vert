#version 450
#extension GL_GOOGLE_include_directive : require
// Burning cells: the flame box around the fuel.
#include "base:shaders/world.glsl"
#include "base:shaders/fire_box_vert.glsl"
