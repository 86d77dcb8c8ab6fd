// SplitMix64 steps as inline functions, for loops that draw several numbers
// per item (the physics random tick draws four a sample). rand_next_u64 and
// rand_next_float in ids.h are these steps out of line, with a NULL check.
#pragma once

#include <stdint.h>

inline uint64_t rand_splitmix_finalise(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

#define RAND_SPLITMIX_INCREMENT 0x9e3779b97f4a7c15ull

// As rand_next_u64 on a state that is not NULL.
inline uint64_t rand_step_u64(uint64_t *state)
{
    *state += RAND_SPLITMIX_INCREMENT;
    return rand_splitmix_finalise(*state);
}

// As rand_next_float on a state that is not NULL.
inline float rand_step_float(uint64_t *state)
{
    return (float)(rand_step_u64(state) >> 40) * (1.0f / 16777216.0f);
}
