// River lattice under concurrent queries: threads that resolve and evict the
// same cache slots at once get the answers a single thread gets.
#include "world/worldgen_river.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/json.h"

namespace {

// Rolling land, so sites sit at several water levels.
double rolling(void *, double x, double z) { return 40 + 30 * std::sin(x * 0.004) * std::cos(z * 0.0035); }

worldgen_river_t *make(void)
{
    const char *text = R"({"cell_size":48,"density":0.7,"level_step":8,"width":2,"bank":3,"min_length":10,
                           "meander":12,"meander_scale":40,"max_branches":3})";
    json_doc_t doc;
    if (!json_parse(&doc, text, strlen(text), nullptr, nullptr))
        return nullptr;
    return worldgen_river_create(&doc, 0xabcdef, 0, rolling, nullptr);
}

struct answer_t {
    bool found;
    double strength, level;
    bool operator==(const answer_t &o) const { return found == o.found && strength == o.strength && level == o.level; }
};

TEST(RiverThreads, ConcurrentQueriesMatchOneThread)
{
    worldgen_river_t *reference = make();
    worldgen_river_t *shared = make();
    ASSERT_NE(reference, nullptr);
    ASSERT_NE(shared, nullptr);
    // 120 x 120 lattice cells along the strip: more than the cache holds.
    std::vector<std::pair<double, double>> points;
    for (double x = 0; x < 5760; x += 11)
        for (double z = 0; z < 5760; z += 97)
            points.push_back({x, z});
    std::vector<answer_t> expected(points.size());
    size_t rivers = 0;
    for (size_t i = 0; i < points.size(); i++) {
        answer_t &a = expected[i];
        a = {false, 0, 0};
        a.found = worldgen_river_at(reference, points[i].first, points[i].second, &a.strength, &a.level);
        rivers += a.found;
    }
    ASSERT_GT(rivers, 0u);
    const int kThreads = 4;
    std::vector<std::vector<answer_t>> got(kThreads, std::vector<answer_t>(points.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread walks the points from a different start.
            for (size_t k = 0; k < points.size(); k++) {
                size_t i = (k + (size_t)t * points.size() / kThreads) % points.size();
                answer_t &a = got[t][i];
                a = {false, 0, 0};
                a.found = worldgen_river_at(shared, points[i].first, points[i].second, &a.strength, &a.level);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        for (size_t i = 0; i < points.size(); i++)
            ASSERT_TRUE(got[t][i] == expected[i]) << "thread " << t << " point " << i;
    worldgen_river_destroy(reference);
    worldgen_river_destroy(shared);
}

} // namespace
