// Chunk rank: a bit per cell plus two levels of counts (rows within a layer,
// layers within the chunk), so a cell added or dropped changes at most 63
// counts of each level rather than every position after it.
#include "world/chunk_rank.h"

#include <cstring>

void chunk_rank_aside_clear(chunk_rank_t *rank) { memset(rank->aside, 0, sizeof(rank->aside)); }

void chunk_rank_build(chunk_rank_t *rank, const void *records, uint32_t count, size_t stride) {
    memset(rank->bits, 0, sizeof(rank->bits));
    const uint8_t *record = (const uint8_t *)records;
    for (uint32_t i = 0; i < count; i++, record += stride) {
        uint32_t cell;
        memcpy(&cell, record, sizeof(cell));
        rank->bits[cell >> 6] |= 1ull << (cell & 63);
    }
    chunk_rank_recount(rank);
}

void chunk_rank_recount_layers(chunk_rank_t *rank, uint64_t layers) {
    if (!layers) return;
    uint32_t layer = (uint32_t)__builtin_ctzll(layers), total = rank->layer_first[layer];
    for (; layer < 64; layer++) {
        rank->layer_first[layer] = total;
        const uint32_t last = layer * 64 + 63;
        if ((layers >> layer) & 1) {
            uint32_t within = 0;
            for (uint32_t row = layer * 64; row < last; row++) {
                rank->row_first[row] = (uint16_t)within;
                within += chunk_rank_popcount(rank->bits[row]);
            }
            rank->row_first[last] = (uint16_t)within;
        }
        // An untouched layer's row counts still hold; its last row gives its total.
        total += rank->row_first[last] + chunk_rank_popcount(rank->bits[last]);
    }
}

void chunk_rank_recount(chunk_rank_t *rank) {
    rank->layer_first[0] = 0;
    chunk_rank_recount_layers(rank, ~0ull);
}

// Adds by to the counts of the rows after the cell's in its layer and of the layers above.
static void _rank_shift(chunk_rank_t *rank, uint32_t cell, int32_t by) {
    const uint32_t row = cell >> 6, layer = cell >> 12, row_end = (layer + 1) * 64;
    for (uint32_t r = row + 1; r < row_end; r++) rank->row_first[r] = (uint16_t)(rank->row_first[r] + by);
    for (uint32_t l = layer + 1; l < 64; l++) rank->layer_first[l] += (uint32_t)by;
}

void chunk_rank_insert(chunk_rank_t *rank, uint32_t cell) {
    rank->bits[cell >> 6] |= 1ull << (cell & 63);
    _rank_shift(rank, cell, 1);
}

void chunk_rank_remove(chunk_rank_t *rank, uint32_t cell) {
    rank->bits[cell >> 6] &= ~(1ull << (cell & 63));
    _rank_shift(rank, cell, -1);
}
