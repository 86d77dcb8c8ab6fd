#version 450
#extension GL_GOOGLE_include_directive : require
// Flames of a flame look: the box of each flame.
#include "base:shaders/world.glsl"
#include "base:shaders/fire_box_vert.glsl"
