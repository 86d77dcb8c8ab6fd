// Edit world fixture: a store around the origin and cell helpers.
#include "tests/support/edit_world_fixture.h"

#include <cstring>

#include "engine/platform.h"
#include "net/net_buffer.h"
#include "world/chunk_codec.h"
#include "world/chunk_layers.h"

// Gives each test a fresh chunk store with the origin chunk loaded, and translates between cells
// and short run lists or strings. SetUp calls write_assets before the base SetUp, since extra
// blocks have to be written before the content starts. put splits a run list into a block word and
// strata; runs and describe read the same store back, and image flattens its loaded chunks for
// before-and-after comparison.
void edit_world_test_t::SetUp() {
    write_assets();
    world_content_test_t::SetUp();
    store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    load(0, 0, 0);
}

void edit_world_test_t::TearDown() {
    chunk_store_destroy(store);
    store = nullptr;
    world_content_test_t::TearDown();
}

// Takes chunk coordinates, not cells: with 64 cells per axis, load(1, 0, 0) adds x 64..127.
void edit_world_test_t::load(int32_t cx, int32_t cy, int32_t cz) {
    chunk_t *chunk = chunk_create(cx, cy, cz);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk_store_put(store, chunk), chunk);
}

void edit_world_test_t::put(int32_t x, int32_t y, int32_t z, std::initializer_list<chunk_cell_run_t> list,
                            uint8_t orientation) {
    std::vector<chunk_cell_run_t> v(list);
    // Leaves before v[0] is read and before v.size() - 1 would wrap to a huge stratum count.
    if (v.empty()) {
        ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, nullptr, 0));
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, 0));
        return;
    }
    ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, v.data() + 1, (uint32_t)v.size() - 1));
    // The word stores a top edge of 256 as 0. For {{5, 100, 0}, {6, 256, 0}} block 6 becomes the
    // only stratum and the word gets block 5 with top 100; {{5, 256, 0}} alone gives top 0.
    uint16_t top = v[0].top >= 256 ? 0 : v[0].top;
    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(v[0].block, 0, orientation, v[0].phase, top)));
}

void edit_world_test_t::fill(const int32_t lo[3], const int32_t hi[3], std::initializer_list<chunk_cell_run_t> list) {
    for (int32_t y = lo[1]; y <= hi[1]; y++)
        for (int32_t z = lo[2]; z <= hi[2]; z++)
            for (int32_t x = lo[0]; x <= hi[0]; x++) put(x, y, z, list);
}

void edit_world_test_t::gas(int32_t x, int32_t y, int32_t z, std::initializer_list<cell_gas_species_t> species) {
    std::vector<cell_gas_species_t> v(species);
    ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, v.data(), (uint32_t)v.size()));
}

std::vector<chunk_cell_run_t> edit_world_test_t::runs(int32_t x, int32_t y, int32_t z) {
    chunk_cell_run_t out[CHUNK_RUNS_MAX];
    uint32_t n = chunk_store_cell_runs_get(store, x, y, z, out);
    return std::vector<chunk_cell_run_t>(out, out + n);
}

std::string edit_world_test_t::describe(int32_t x, int32_t y, int32_t z) {
    std::string s;
    for (const chunk_cell_run_t &r : runs(x, y, z)) {
        if (!s.empty()) s += " ";
        s += std::to_string(r.block) + ":" + std::to_string(r.top) + ":" + std::to_string(r.phase);
    }
    return s;
}

std::string edit_world_test_t::describe_gas(int32_t x, int32_t y, int32_t z) {
    cell_gas_t g;
    if (!chunk_store_gas_get(store, x, y, z, &g)) return "none";
    std::string s;
    for (uint32_t i = 0; i < g.count; i++) {
        if (!s.empty()) s += " ";
        s += std::to_string(g.species[i].block) + ":" + std::to_string(g.species[i].amount);
    }
    return s;
}

std::string edit_world_test_t::image() {
    std::string out;
    int32_t *positions = nullptr;
    uint32_t n = chunk_store_loaded_positions(store, &positions);
    for (uint32_t i = 0; i < n; i++) {
        // positions is a flat array of x, y, z triples, so chunk 2 sits at indices 6 to 8.
        chunk_t *chunk = chunk_store_get(store, positions[i * 3], positions[i * 3 + 1], positions[i * 3 + 2]);
        std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
        net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
        EXPECT_TRUE(chunk_serialize(chunk, &writer));
        // The buffer has the upper bound's size; only the bytes up to writer.position were
        // written.
        out.append((const char *)bytes.data(), writer.position);
        // The counters expose a write that left the cell contents the same.
        uint32_t counters[2] = {chunk_revision_get(chunk), chunk_changes_get(chunk)};
        out.append((const char *)counters, sizeof(counters));
    }
    mem_free(positions);
    return out;
}
