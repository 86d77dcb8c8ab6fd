// Chunk rank: a writer-private index over one of a chunk's lists sorted by
// cell index, telling in constant time whether a cell is listed and at which
// position. The awake and gas layers keep one beside a long list, so a cell
// step reading its neighbours stops searching lists of thousands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/chunk.h"

// Rows are the 64 cells of one mask word, layers the 64 rows of one height.
struct chunk_rank_t {
    uint64_t bits[CHUNK_MASK_WORDS];      // listed cells
    uint16_t row_first[CHUNK_MASK_WORDS]; // listed cells of the row's layer before the row
    uint32_t layer_first[64];             // listed cells before the layer
    // Cells the list's owner keeps beside the list, apart from the counts.
    uint64_t aside[CHUNK_MASK_WORDS];
};

// Set bits of a word, inline: the instruction where the build may use it
// (the default), else the bit sums, as the builtin would be a library call
// on every lookup there.
inline uint32_t chunk_rank_popcount(uint64_t x) {
#if defined(__POPCNT__)
    return (uint32_t)__builtin_popcountll(x);
#else
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (uint32_t)((x * 0x0101010101010101ull) >> 56);
#endif
}

// Position of a cell in the list, or where it would go: the listed cells below it.
inline uint32_t chunk_rank_place(const chunk_rank_t *rank, uint32_t cell) {
    const uint32_t row = cell >> 6;
    const uint64_t below = rank->bits[row] & ((1ull << (cell & 63)) - 1);
    return rank->layer_first[cell >> 12] + rank->row_first[row] + chunk_rank_popcount(below);
}

inline bool chunk_rank_has(const chunk_rank_t *rank, uint32_t cell) {
    return (rank->bits[cell >> 6] >> (cell & 63)) & 1;
}

inline void chunk_rank_aside_set(chunk_rank_t *rank, uint32_t cell, bool on) {
    if (on) rank->aside[cell >> 6] |= 1ull << (cell & 63);
    else rank->aside[cell >> 6] &= ~(1ull << (cell & 63));
}

inline bool chunk_rank_aside_has(const chunk_rank_t *rank, uint32_t cell) {
    return (rank->aside[cell >> 6] >> (cell & 63)) & 1;
}

// Fills the index from count records of stride bytes, each led by its u32
// cell, ascending and each at most 0x3ffff.
void chunk_rank_build(chunk_rank_t *rank, const void *records, uint32_t count, size_t stride);
void chunk_rank_aside_clear(chunk_rank_t *rank);
// Many cells joining or leaving at once: set or clear their bits, then recount.
inline void chunk_rank_bit_set(chunk_rank_t *rank, uint32_t cell, bool on) {
    if (on) rank->bits[cell >> 6] |= 1ull << (cell & 63);
    else rank->bits[cell >> 6] &= ~(1ull << (cell & 63));
}
void chunk_rank_recount(chunk_rank_t *rank);
// The same when only the layers in the mask (bit n: cells n*4096 on) had bits
// changed since the counts were last right.
void chunk_rank_recount_layers(chunk_rank_t *rank, uint64_t layers);
// A cell joins or leaves the list; the cell must be absent (insert) or listed (remove).
void chunk_rank_insert(chunk_rank_t *rank, uint32_t cell);
void chunk_rank_remove(chunk_rank_t *rank, uint32_t cell);
