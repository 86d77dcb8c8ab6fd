#version 450
#extension GL_GOOGLE_include_directive : require
// A submerged veil: one triangle over the whole screen.
#include "base:shaders/veil_vert.glsl"
