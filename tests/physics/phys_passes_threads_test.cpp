// Chunk preparation on pool threads: physics_chunk_init and
// physics_chunk_prune_settled run on many chunks at once, each on its own
// thread, and give what one thread gives.
#include "physics/phys_passes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "physics/phys_runs.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Prepares eight chunks twice, first one after another on the calling thread and then with one
// thread per chunk, and requires equal results. A chunk's starting cells depend only on its x, so
// both rounds begin from the same content. Each thread works on its own chunk and writes its own
// slot of the result vector, while the parameters are shared and passed as const.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysPassesThreads : public world_content_test_t {
protected:
    physics_params_t params{};
    void SetUp() override
    {
        world_content_test_t::SetUp();
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
        params.temperature = 400.0f; // water boils where it was generated
        params.temperature_gradient = 0.0f;
    }
    // A generated chunk: water, stone and air in a pattern set by its x, with
    // a few settled and a few warm awake entries.
    chunk_t *make(int32_t cx)
    {
        chunk_t *c = chunk_create(cx, 0, 0);
        const ids_t ids{content.ids.water, content.ids.stone, content.ids.air};
        for (uint32_t y = 0; y < 8; y++)
            for (uint32_t z = 0; z < 8; z++)
                for (uint32_t x = 0; x < 8; x++) {
                    // In chunk 0 the cell 1,0,0 gives k = 1, stone; in chunk 1 the same cell gives
                    // k = 2, air.
                    uint32_t k = (x + y + z + (uint32_t)cx) % 3;
                    uint16_t id = k == 0 ? ids.water : k == 1 ? ids.stone : ids.air;
                    uint8_t phase = k == 0 ? PHYS_PHASE_LIQUID : k == 1 ? PHYS_PHASE_SOLID : PHYS_PHASE_GAS;
                    chunk_block_set(c, x, y, z, block_word_make(id, 0, 0, phase, 256));
                    // Picks 128 of the 512 cells. The 16 with x 0 (z 0 or 4) get a delta of 5, the
                    // others 0, so the prune meets both kinds.
                    if ((x + z) % 4 == 0)
                        chunk_dynamics_wake(c, chunk_cell_index(x, y, z), (x % 8) ? 0.0f : 5.0f, 0.0f, 3);
                }
        return c;
    }
    struct ids_t {
        uint16_t water, stone, air;
    };
    struct result_t {
        uint32_t pruned;
        std::vector<uint64_t> words;
        uint32_t gas, entries;
    };
    static result_t prepare(chunk_t *c, const physics_params_t *params)
    {
        result_t r{};
        physics_chunk_init(c, params);
        // Runs after the init, and the words and counts are copied after both, so they show the
        // finished preparation.
        r.pruned = physics_chunk_prune_settled(c, params);
        for (uint32_t y = 0; y < 8; y++)
            for (uint32_t z = 0; z < 8; z++)
                for (uint32_t x = 0; x < 8; x++)
                    r.words.push_back(chunk_block_get(c, x, y, z));
        r.gas = chunk_gas_count(c);
        r.entries = chunk_dynamics_count(c);
        return r;
    }
};

TEST_F(PhysPassesThreads, PoolThreadsPrepareChunksAsOneThreadDoes)
{
    const int n = 8;
    std::vector<result_t> alone(n), pooled(n);
    for (int i = 0; i < n; i++) {
        chunk_t *c = make(i);
        alone[i] = prepare(c, &params);
        chunk_destroy(c);
    }
    std::vector<chunk_t *> chunks;
    for (int i = 0; i < n; i++)
        chunks.push_back(make(i));
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while threads run. The
    // vectors are captured by reference: pooled already has its full size, so no slot moves.
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] { pooled[i] = prepare(chunks[i], &params); });
    // The joins must come before the results are read and the chunks destroyed.
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pooled[i].words, alone[i].words);
        EXPECT_EQ(pooled[i].pruned, alone[i].pruned);
        EXPECT_EQ(pooled[i].gas, alone[i].gas);
        EXPECT_EQ(pooled[i].entries, alone[i].entries);
        // Two rounds that did nothing would also compare equal, so this and the next check demand
        // real work.
        EXPECT_GT(alone[i].gas, 0u) << "the boiled water went into gas records";
        EXPECT_GT(alone[i].pruned, 0u);
        chunk_destroy(chunks[i]);
    }
}

} // namespace
