// Chunk fill from many threads: the base overworld generator, shared by 1, 2
// and 8 threads that take the chunks in different orders, writes every chunk
// to the same bytes as a lone thread does with a fresh generator.
#include "world/worldgen_fill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "content/blocks.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_codec.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen_column.h"
#include "world/worlds.h"

namespace {

// GoogleTest takes ownership of the environment and runs its setup before the first test; the
// variable exists only so that the call happens during static initialisation.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Adapts the climate map to the callback type `worldgen_ambient_set` takes; `user` must be the map
// passed next to it.
float field_of(void *user, int32_t x, int32_t z) { return climate_map_temperature_offset((climate_map_t *)user, x, z); }

// Owns a generator and its climate map as a pair. When the generator can't be created both
// pointers stay null, so a test checks `g` before using the pair.
struct world_t {
    worldgen_t *g = nullptr;
    climate_map_t *map = nullptr;
    world_t(const world_dimension_t *dim, uint64_t seed)
    {
        g = worldgen_create(dim->worldgen, seed, blocks_id_get(dim->empty_block));
        if (g) {
            // The map is built from the generator and then installed back into it, so the
            // generator has to come first.
            map = climate_map_create(dim, g, seed);
            worldgen_climate_map_set(g, map);
            worldgen_ambient_set(g, dim, field_of, map);
        }
    }
    ~world_t()
    {
        // The generator was handed the map, so it goes first and never holds a pointer to a
        // destroyed map.
        worldgen_destroy(g);
        climate_map_destroy(map);
    }
};

// Fills one chunk and returns its serialized bytes, or an empty vector when serializing fails.
// Chunk, spawn list and buffer are local to the call, so concurrent callers share only `g`.
// `leaves` is added to, not reset, which lets the caller total it over many chunks.
std::vector<uint8_t> generate(const worldgen_t *g, int32_t x, int32_t y, int32_t z, uint32_t *leaves = nullptr)
{
    chunk_t *chunk = chunk_create(x, y, z);
    worldgen_item_spawns_t spawns{};
    worldgen_chunk_fill(g, chunk, &spawns);
    if (leaves) {
        const uint16_t id = blocks_id_get("base:leaves");
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++)
            *leaves += block_word_id(chunk_block_get(chunk, chunk_cell_x(cell), chunk_cell_y(cell),
                                                     chunk_cell_z(cell))) == id;
    }
    worldgen_item_spawns_free(&spawns);
    // The buffer is allocated at the upper bound and later cut to the writer's position, so that
    // comparing two vectors doesn't take in unused tail bytes.
    std::vector<uint8_t> out(chunk_serialized_bound(chunk));
    net_buffer_t w = net_buffer_writer(out.data(), out.size());
    if (!chunk_serialize(chunk, &w))
        out.clear();
    else
        out.resize(w.position);
    chunk_destroy(chunk);
    return out;
}

class WorldgenFillThreads : public testing::Test {
protected:
    world_dimension_t dim{};
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        const json_doc_t *doc = assets_json_get("base:world/dimensions/overworld");
        ASSERT_NE(doc, nullptr);
        // The record borrows the document the assets hold, so it is usable only until `TearDown`
        // shuts them down.
        dim.root = doc;
        dim.definition = "base:world/dimensions/overworld";
        dim.worldgen = json_member_string(doc, "worldgen");
        dim.empty_block = json_member_string(doc, "empty_block");
        dim.physics = json_member(doc, "physics");
        dim.ambience = json_member(doc, "ambience");
        dim.base_y = 64;
    }
    void TearDown() override
    {
        // Shuts down in the reverse of the order in `SetUp`: registries, locale, then assets.
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }
};

TEST_F(WorldgenFillThreads, AnyThreadInAnyOrderWritesTheSameBytes)
{
    const uint64_t seed = 20261214;
    struct pos_t {
        int32_t x, y, z;
    };
    // Seventeen positions: a block of 4 by 3 columns with its middle row one chunk higher, then
    // five extra ones. Column x -2, z 0 ends up with heights -1, 0 and 1.
    std::vector<pos_t> chunks;
    for (int32_t z = -1; z <= 1; z++)
        for (int32_t x = -2; x <= 1; x++)
            chunks.push_back({x, z == 0 ? 1 : 0, z});
    chunks.push_back({-1, -1, 0});
    chunks.push_back({-40, 0, 17});
    // More heights of columns above, which threads share the column pass of.
    chunks.push_back({-2, -1, 0});
    chunks.push_back({-2, 0, 0});
    chunks.push_back({1, -1, 1});

    std::vector<std::vector<uint8_t>> expected;
    {
        // Declared before the world, so the capture is still in place while the world's destructor
        // runs.
        log_held_capture_t quiet;
        world_t lone(&dim, seed);
        ASSERT_NE(lone.g, nullptr);
        uint32_t leaves = 0;
        for (const pos_t &p : chunks) {
            expected.push_back(generate(lone.g, p.x, p.y, p.z, &leaves));
            ASSERT_FALSE(expected.back().empty());
        }
        EXPECT_GT(leaves, 0u); // trees reach across the chunks

    }
    for (int threads : {1, 2, 8}) {
        log_held_capture_t quiet;
        // Each thread count gets a new generator, so nothing kept inside one run's generator can
        // help the next.
        world_t shared(&dim, seed);
        ASSERT_NE(shared.g, nullptr);
        std::vector<std::vector<uint8_t>> got(chunks.size());
        // A different order of the chunks for each run.
        std::vector<size_t> order(chunks.size());
        // Stepping by 3 modulo 17 visits each index once. With two threads the order starts 10,
        // 13, 16, 2; the thread count only shifts the starting point.
        for (size_t i = 0; i < order.size(); i++)
            order[i] = (i * 3 + (size_t)threads * 5) % order.size(); // 3 is prime to the count
        // Hands out places in `order`. As `order` is a permutation and `got` already has its full
        // size, each element is written by one thread and needs no lock.
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&] {
                // Each thread stops on the first number past the end, so the counter finishes
                // above the size, at 25 for eight threads.
                for (size_t k; (k = next.fetch_add(1)) < order.size();) {
                    const pos_t &p = chunks[order[k]];
                    got[order[k]] = generate(shared.g, p.x, p.y, p.z);
                }
            });
        // Joining makes the workers' writes to `got` visible here, so it must come before the
        // comparison.
        for (std::thread &th : pool)
            th.join();
        for (size_t i = 0; i < chunks.size(); i++)
            EXPECT_TRUE(got[i] == expected[i]) << threads << " threads, chunk " << i;
    }
}

} // namespace
