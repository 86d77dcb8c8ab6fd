// Dimension table under concurrent use: readers on other threads while one
// writer swaps configuration texts and rewrites slots.
#include "world/dimensions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/intern.h"

namespace {

// The dimension table is reached through free functions with no handle, so the tests share one
// table. Resetting it before and after a test keeps slots from leaking into the next. A reader
// thread has to be joined before its test body ends, or it would still be reading while TearDown
// resets.
class DimensionsThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        dimension_empty_reset();
    }
    void TearDown() override { dimension_empty_reset(); }
};

TEST_F(DimensionsThreads, ConfigTextSwapsUnderReaders)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, parsed{0};
    std::thread reader([&] {
        while (!stop.load()) {
            json_doc_t *doc = dimension_config_doc_alloc(0);
            // A null document is skipped, not counted as bad; what fails the test is a document
            // that parsed but lacks "v".
            if (doc) {
                parsed++;
                if (!json_member(doc, "v"))
                    bad++;
            }
            delete doc;
        }
    });
    // Both texts hold "v" but differ in length, so a reader that mixed the two would show up.
    for (int i = 0; i < 2000; i++)
        dimension_config_set(0, i % 2 ? "{\"v\": 1}" : "{\"v\": [1, 2, 3, 4, 5, 6, 7, 8]}");
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(DimensionsThreads, ReadersSeeWholeFieldValues)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            uint32_t day = dimension_cycle_day_length_get(5);
            const char *key = dimension_key_get(5);
            uint16_t found = 0;
            // Zero and a null key are accepted because the reader may run before the writer's
            // first pass.
            if ((day != 0 && day != 1000 && day != 2000) ||
                (key && std::string(key) != "ns:a" && std::string(key) != "ns:b"))
                bad++;
            if (key)
                dimension_index_find(key, &found);
        }
    });
    for (int i = 0; i < 5000; i++) {
        dimension_cycle_set(5, i % 2 ? 1000 : 2000, 4);
        dimension_key_set(5, i % 2 ? "ns:a" : "ns:b");
        dimension_empty_set(5, 0);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
