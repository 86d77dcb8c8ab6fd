// A climate map and its generator under many reader threads: every thread
// gets the answers a lone thread gets, while they fight over cache slots.
#include "world/climate_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "content/climates.h"
#include "engine/intern.h"
#include "tests/world/worldgen_fixture.h"

namespace {

// Runs eight threads against one climate map and one generator and compares their results with
// answers computed beforehand on a single thread. Two maps are made from the same dimension,
// generator and seed: one supplies the expected climates, the other is shared by the threads. The
// generator is given the shared map before the threads start, so both kinds of query run against
// it together.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::dimension_t;
using worldgen_test::gen_ptr_t;
using worldgen_test::map_ptr_t;

class ClimateMapThreads : public worldgen_test::fixture_t {};

TEST_F(ClimateMapThreads, ConcurrentQueriesAgreeWithALoneThread)
{
    content.write("base/climates/warm.json",
                  R"({"selection": {"minimum_cell_radius": 2}, "noise_target": {"temperature": {"min": 0}}})");
    content.write("base/climates/dry.json",
                  R"({"selection": {"priority": 2, "minimum_cell_radius": 3, "rarity": 0.6},
                      "noise_target": {"humidity": {"max": 0}}})");
    // The first strata rule applies only in the warm climate, which ties the generator's blocks to
    // the map.
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 40, "continental_amplitude": 20},
        "noise_pipeline": {"temperature": {"frequency": 0.003}, "humidity": {"frequency": 0.004},
                           "continentalness": {"frequency": 0.01}},
        "rivers": {"density": 1},
        "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone", "in_climate": "base:climates/warm"},
                             {"condition": "depth > 0", "block": "base:sand"}]}})");
    ASSERT_NE(g, nullptr);
    dimension_t dim(R"({"ambience": {"climates": ["base:climates/warm", "base:climates/dry"]}})");
    map_ptr_t lone(climate_map_create(&dim.record, g.get(), 9));
    // Left unqueried while the expected values are computed, so those queries do not fill its
    // cache in advance.
    map_ptr_t shared(climate_map_create(&dim.record, g.get(), 9));
    const int side = 160; // 25600 columns: more than the cache holds
    std::vector<uint16_t> expected(side * side);
    for (int i = 0; i < side * side; i++)
        expected[i] = climate_map_select(lone.get(), i % side - side / 2, i / side - side / 2);

    worldgen_climate_map_set(g.get(), shared.get());
    std::vector<double> surfaces(64);
    // Computed after the map is attached, as the threads will see it, and compared exactly later,
    // so a height must come out the same to the last bit.
    for (int i = 0; i < 64; i++)
        surfaces[i] = worldgen_surface_y(g.get(), i * 97.0, i * -53.0);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The thread number is captured by value because t changes while the threads start.
        // Everything else is captured by reference and must outlive them, which the joins below
        // ensure.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; round++) {
                for (int k = 0; k < side * side; k++) {
                    // 7919 shares no factor with 25600, so each round visits every column once in
                    // scattered order. The offset starts the threads apart: thread 1 begins at
                    // index 1237, which is column (37, -73).
                    int i = (k * 7919 + t * 1237) % (side * side);
                    if (climate_map_select(shared.get(), i % side - side / 2, i / side - side / 2) != expected[i])
                        wrong++;
                }
                for (int i = 0; i < 64; i++) {
                    if (worldgen_surface_y(g.get(), i * 97.0, i * -53.0) != surfaces[i])
                        wrong++;
                    // The summary is not compared. The call adds more concurrent work in the
                    // generator, at positions that differ from thread to thread.
                    worldgen_column_summary_t s;
                    _worldgen_column_summary(g.get(), i * 31.0 + t, i * 17.0, &s);
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
