#version 450
#extension GL_GOOGLE_include_directive : require
// Smoke of a smoke look: the box it fills.
#include "base:shaders/world.glsl"
#include "base:shaders/fire_box_vert.glsl"
