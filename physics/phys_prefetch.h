// Physics prefetch: a cache hint for the hot loops of the simulation passes
// and of the server's world stores that feed them.
#pragma once

// Asks for the cache line holding `at` without waiting for it. Written as an
// instruction the optimiser cannot drop: GCC 12 removed __builtin_prefetch
// calls whose loaded value was never used as dead code.
static inline void phys_prefetch(const void *at)
{
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*(const char *)at));
#else
    __builtin_prefetch(at);
#endif
}
