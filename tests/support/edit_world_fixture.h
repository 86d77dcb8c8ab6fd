// Edit world fixture: the world content fixture with a chunk store around the
// origin and helpers that write and read cells as matter runs, for the tests
// of cell slots, displacement, block edits and placement.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/world_content_fixture.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

// A store with the chunk at the origin loaded (cells 0..63 on each axis).
class edit_world_test_t : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;

    // Extra assets written before the content starts.
    virtual void write_assets() {}
    void SetUp() override;
    void TearDown() override;

    void load(int32_t cx, int32_t cy, int32_t cz);
    // Runs {block, top edge, phase} bottom first; the first goes into the
    // block word with the orientation (5 bits), the others become strata.
    // No runs writes an empty cell (word 0).
    void put(int32_t x, int32_t y, int32_t z, std::initializer_list<chunk_cell_run_t> runs, uint8_t orientation = 0);
    // The same runs in every cell of the box (inclusive corners).
    void fill(const int32_t lo[3], const int32_t hi[3], std::initializer_list<chunk_cell_run_t> runs);
    void gas(int32_t x, int32_t y, int32_t z, std::initializer_list<cell_gas_species_t> species);
    std::vector<chunk_cell_run_t> runs(int32_t x, int32_t y, int32_t z);
    // The runs as "id:top:phase" joined by spaces, for readable comparisons.
    std::string describe(int32_t x, int32_t y, int32_t z);
    // Species as "id:amount" joined by spaces; "none" without a record.
    std::string describe_gas(int32_t x, int32_t y, int32_t z);
    // The serialized bytes of every loaded chunk with its revision and change
    // counters: equal before and after means nothing was written.
    std::string image();
};
