// The ripple of a free liquid surface, shared by its vertex and fragment stages.
#ifndef MAPLORN_LIQUID_GLSL
#define MAPLORN_LIQUID_GLSL

// Depth below the meshed level, 0..0.06, of the surface at a world point.
float liquid_wave(vec3 world)
{
    float t = frame.wave_clock;
    float a = sin(world.x * 1.3 + t * 1.7) * sin(world.z * 1.1 + t * 1.3);
    float b = sin((world.x + world.z) * 2.3 - t * 2.1);
    return 0.03 + 0.02 * a + 0.01 * b;
}

// Normal of the rippled surface at a world point.
vec3 liquid_wave_normal(vec3 world)
{
    float t = frame.wave_clock;
    float dx = 0.02 * 1.3 * cos(world.x * 1.3 + t * 1.7) * sin(world.z * 1.1 + t * 1.3) +
               0.01 * 2.3 * cos((world.x + world.z) * 2.3 - t * 2.1);
    float dz = 0.02 * 1.1 * sin(world.x * 1.3 + t * 1.7) * cos(world.z * 1.1 + t * 1.3) +
               0.01 * 2.3 * cos((world.x + world.z) * 2.3 - t * 2.1);
    // The surface sits at minus the wave, so its slope is minus the wave's.
    return normalize(vec3(dx, 1.0, dz) * vec3(4.0, 1.0, 4.0));
}

#endif
