// Mesher light under threads: the render session moves the glow threshold
// while meshing workers read it for every hot cell; each read sees one of the
// values written, never a torn one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "render/mesh/mesher_light.h"

namespace {

TEST(MesherLightThreads, GlowThresholdChangesWhileWorkersRead)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<uint32_t> odd{0};
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                float out[3];
                // 900 K glows under a threshold of 800 K and not under 1000 K;
                // the colour must be one of those two answers.
                if (ms_blackbody_emission(900.0f, out) && !(out[0] > 0.30f && out[0] < 0.31f))
                    odd++;
            }
        });
    for (int i = 0; i < 20000; i++)
        r_mesher_glow_min_set(i & 1 ? 1000.0f : 800.0f);
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(odd.load(), 0u);
    r_mesher_glow_min_set(800.0f);
}

} // namespace
