// Kept cell readers: a kept answer is the fresh one, to the bit, through
// changes of every input it is made of.
#include "physics/phys_kept.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/blocks.h"
#include "physics/phys_heat.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

bool _same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string _argon(int heat_capacity)
{
    return R"({"properties": {"density": {"gas": 1.7, "liquid": 1400}, "heat_capacity": )" +
           std::to_string(heat_capacity) + "}}";
}

// A small scene in one chunk: cells of every kind a kinetic step asks about.
struct kept_scene_t {
    chunk_store_t *store = nullptr;
    physics_params_t air{}, vacuum{};
    explicit kept_scene_t(const world_content_ids_t &ids)
    {
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &air);
        air.medium = ids.air;
        physics_params_from_dimension(nullptr, &vacuum);
    }
    ~kept_scene_t() { chunk_store_destroy(store); }
    // The kept and the fresh capacity of the cell, from the same reads.
    void both(const physics_params_t *p, int32_t x, int32_t y, int32_t z, float *kept, float *fresh) const
    {
        const chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
        const uint32_t cell = chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z);
        const uint64_t word = chunk_store_block_get(store, x, y, z);
        phys_run_t runs[PHYS_RUNS_MAX];
        const uint32_t n = phys_chunk_cell_runs(chunk, cell, word, runs, nullptr);
        cell_gas_t g{};
        const bool has = chunk_gas_get(chunk, cell, &g);
        *fresh = phys_chunk_cell_heat_capacity(chunk, cell, p, word, has ? &g : nullptr, runs, n);
        *kept = phys_chunk_cell_heat_capacity_kept(chunk, cell, p, word, has ? &g : nullptr, runs, n);
        // Under the era a step read, and under none (nothing kept).
        for (uint32_t era : {phys_kept_era(), 0u}) {
            const float in =
                phys_chunk_cell_heat_capacity_kept_in(era, chunk, cell, p, word, has ? &g : nullptr, runs, n);
            EXPECT_TRUE(_same_bits(in, *fresh)) << "era " << era << " at " << x << "," << y << "," << z;
        }
        // The position form and the matter alone come from the same slots.
        const float at = phys_cell_heat_capacity_at_kept(store, p, x, y, z);
        EXPECT_TRUE(_same_bits(at, phys_cell_heat_capacity_at(store, p, x, y, z))) << x << "," << y << "," << z;
        const float matter = phys_chunk_cell_matter_heat_capacity_kept(p, word, has ? &g : nullptr, runs, n);
        EXPECT_TRUE(_same_bits(matter, phys_chunk_cell_matter_heat_capacity(p, word, has ? &g : nullptr, runs, n)))
            << x << "," << y << "," << z;
        float whole2 = 0.0f, matter2 = 0.0f;
        phys_chunk_cell_heat_capacities_kept(chunk, cell, p, word, has ? &g : nullptr, runs, n, &whole2, &matter2);
        EXPECT_TRUE(_same_bits(whole2, *fresh) && _same_bits(matter2, matter)) << x << "," << y << "," << z;
    }
};

uint64_t _w(uint16_t id, uint8_t phase = PHYS_PHASE_SOLID, uint16_t top = 256)
{
    return block_word_make(id, 0, 0, phase, top);
}

} // namespace

// Asked again and again while the cells, the world's medium and its
// capacity change under the same words, the kept capacity stays the fresh
// one in every cell.
TEST(PhysKept, CapacityFollowsRecordsRunsAndParameters)
{
    world_content_t content;
    content.write("base/blocks/argon.json", _argon(520));
    content.start();
    const world_content_ids_t &ids = content.ids;
    const uint16_t argon = blocks_id_get("base:argon");
    ASSERT_NE(argon, 0);
    kept_scene_t s(ids);
    const chunk_stratum_t layers[2] = {{ids.water, 128, PHYS_PHASE_LIQUID}, {ids.air, 256, PHYS_PHASE_GAS}};
    auto build = [&](uint16_t amount) {
        for (int32_t x = 0; x < 8; x++)
            ASSERT_TRUE(chunk_store_block_set(s.store, x, 1, 1, _w(ids.air, PHYS_PHASE_GAS)));
        ASSERT_TRUE(chunk_store_block_set(s.store, 1, 1, 1, _w(ids.water, PHYS_PHASE_LIQUID, 160)));
        ASSERT_TRUE(chunk_store_block_set(s.store, 3, 1, 1, _w(ids.stone)));
        ASSERT_TRUE(chunk_store_block_set(s.store, 4, 1, 1, _w(ids.sand, PHYS_PHASE_SOLID, 64)));
        ASSERT_TRUE(chunk_store_strata_set(s.store, 4, 1, 1, layers, 2));
        ASSERT_TRUE(chunk_store_block_set(s.store, 6, 1, 1, 0));
        const cell_gas_species_t one[1] = {{argon, amount}};
        const cell_gas_species_t two[2] = {{argon, amount}, {ids.water, (uint16_t)(amount + 16)}};
        ASSERT_TRUE(chunk_store_gas_set(s.store, 0, 1, 1, two, 2));
        ASSERT_TRUE(chunk_store_gas_set(s.store, 1, 1, 1, one, 1));
        ASSERT_TRUE(chunk_store_gas_set(s.store, 2, 1, 1, two + 1, 1));
        ASSERT_TRUE(chunk_store_gas_set(s.store, 4, 1, 1, one, 1));
        ASSERT_TRUE(chunk_store_gas_set(s.store, 6, 1, 1, two, 2)); // gas in nothing
        ASSERT_TRUE(chunk_store_gas_vacuum_set(s.store, 5, 1, 1, true));
    };
    // A world whose medium holds heat of its own, so that its capacity shows.
    physics_params_t argon_world = s.air;
    argon_world.medium = argon;
    // The records change between rounds; within a round each cell is asked
    // under one medium capacity and then under another.
    for (physics_params_t *p : {&s.air, &argon_world, &s.vacuum}) {
        for (uint16_t amount : {16, 48, 16, 160}) {
            build(amount);
            for (int32_t x = 0; x < 8; x++) {
                for (float heat : {1.0f, 2.5f, 1.0f}) {
                    p->medium_heat_capacity = heat;
                    for (int ask = 0; ask < 2; ask++) {
                        float kept = 0.0f, fresh = 0.0f;
                        s.both(p, x, 1, 1, &kept, &fresh);
                        EXPECT_TRUE(_same_bits(kept, fresh))
                            << "cell " << x << ", " << amount << " units, medium capacity " << heat
                            << (p == &s.vacuum ? " in vacuum: " : " in a medium: ") << kept << " against " << fresh;
                    }
                }
            }
        }
    }
    // The medium swapped for another under the same capacity.
    s.air.medium = ids.water;
    for (int32_t x = 0; x < 8; x++) {
        float kept = 0.0f, fresh = 0.0f;
        s.both(&s.air, x, 1, 1, &kept, &fresh);
        EXPECT_TRUE(_same_bits(kept, fresh)) << "cell " << x << " under another medium";
    }
}

// Content loaded anew with other values is asked afresh, though the words,
// records and parameters are those asked before.
TEST(PhysKept, CapacityFollowsTheContent)
{
    float first = 0.0f;
    for (int heat_capacity : {520, 900}) {
        world_content_t content;
        content.write("base/blocks/argon.json", _argon(heat_capacity));
        content.start();
        const uint16_t argon = blocks_id_get("base:argon");
        ASSERT_NE(argon, 0);
        kept_scene_t s(content.ids);
        ASSERT_TRUE(chunk_store_block_set(s.store, 2, 2, 2, _w(content.ids.air, PHYS_PHASE_GAS)));
        const cell_gas_species_t g[1] = {{argon, 64}};
        ASSERT_TRUE(chunk_store_gas_set(s.store, 2, 2, 2, g, 1));
        float kept = 0.0f, fresh = 0.0f;
        s.both(&s.air, 2, 2, 2, &kept, &fresh);
        EXPECT_TRUE(_same_bits(kept, fresh)) << heat_capacity << ": " << kept << " against " << fresh;
        if (heat_capacity == 520)
            first = fresh;
        else
            EXPECT_NE(fresh, first); // the content change shows in the answer
        content.stop();
    }
}
