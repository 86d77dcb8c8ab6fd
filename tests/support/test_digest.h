// The 32-bit FNV-1a the recorded-bytes tests digest their output with.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues digest h over the bytes; start from 2166136261.
inline uint32_t test_fnv1a32(uint32_t h, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}
