// Chunk rank: the place and presence of every cell after builds and single
// edits, against a plain ordered set.
#include "world/chunk_rank.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

struct record_t {
    uint32_t cell;
    uint32_t payload[3];
};

// Every cell of the chunk, plus the count past the last one.
void expect_matches(const chunk_rank_t *rank, const std::set<uint32_t> &cells, const char *when) {
    uint32_t below = 0;
    auto next = cells.begin();
    for (uint32_t cell = 0; cell <= CHUNK_CELL_MAX; cell++) {
        const bool here = next != cells.end() && *next == cell;
        ASSERT_EQ(chunk_rank_has(rank, cell), here) << when << " cell " << cell;
        ASSERT_EQ(chunk_rank_place(rank, cell), below) << when << " cell " << cell;
        if (here) {
            below++;
            ++next;
        }
    }
}

TEST(ChunkRank, PlacesMatchAnOrderedSetThroughBuildsAndEdits) {
    auto rank = std::make_unique<chunk_rank_t>();
    uint64_t seed = 99;
    auto next = [&seed](uint32_t below) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 33) % below;
    };
    // Full rows and layers, the chunk's first and last cells, and scatter.
    std::set<uint32_t> cells = {0, 63, 64, 4095, 4096, CHUNK_CELL_MAX};
    for (uint32_t cell = 8192; cell < 8192 + 4096; cell++) cells.insert(cell);
    for (uint32_t i = 0; i < 3000; i++) cells.insert(next(CHUNK_CELL_MAX + 1));
    std::vector<record_t> records;
    for (uint32_t cell : cells) records.push_back({cell, {cell, 0, 0}});
    chunk_rank_build(rank.get(), records.data(), (uint32_t)records.size(), sizeof(record_t));
    expect_matches(rank.get(), cells, "built");
    if (HasFatalFailure()) return;

    // Edits at the layer and row edges and anywhere, in and out.
    const uint32_t edges[] = {0, 1, 63, 64, 4095, 4096, 4097, 8191, 12288, CHUNK_CELL_MAX - 64, CHUNK_CELL_MAX};
    for (uint32_t i = 0; i < 4000; i++) {
        uint32_t cell = i % 4 == 0 ? edges[next(sizeof(edges) / sizeof(edges[0]))] : next(CHUNK_CELL_MAX + 1);
        if (cells.count(cell)) {
            chunk_rank_remove(rank.get(), cell);
            cells.erase(cell);
        } else {
            chunk_rank_insert(rank.get(), cell);
            cells.insert(cell);
        }
    }
    expect_matches(rank.get(), cells, "edited");
    if (HasFatalFailure()) return;

    // Batches of bits set and cleared straight, then only their layers
    // recounted: one layer, edge layers, several apart, every layer.
    for (uint32_t batch = 0; batch < 12; batch++) {
        const uint32_t spread = batch % 4 == 0 ? 1 : batch % 4 == 1 ? 8 : batch % 4 == 2 ? 64 : 3;
        const uint32_t first = batch % 4 == 3 ? 63 - next(2) * 63 : next(64);
        uint64_t layers = 0;
        for (uint32_t k = 0; k < 300; k++) {
            const uint32_t layer = (first + next(spread) * (spread == 3 ? 20 : 1)) % 64;
            const uint32_t cell = layer * 4096 + (k % 5 == 0 ? (k % 2 ? 4095 : 0) : next(4096));
            const bool on = !cells.count(cell);
            chunk_rank_bit_set(rank.get(), cell, on);
            if (on) cells.insert(cell);
            else cells.erase(cell);
            layers |= 1ull << layer;
        }
        chunk_rank_recount_layers(rank.get(), layers);
        expect_matches(rank.get(), cells, "layers recounted");
        if (HasFatalFailure()) return;
    }

    chunk_rank_build(rank.get(), nullptr, 0, sizeof(record_t));
    expect_matches(rank.get(), {}, "rebuilt empty");
}

} // namespace
