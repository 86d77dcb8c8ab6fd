// Record log under concurrent saves, loads, flushes and compactions; built
// again under ThreadSanitizer.
#include "engine/reclog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/reclog_support.h"
#include "tests/support/test_support.h"

namespace {

// Hammers one shared log from several threads, then closes and reopens it to check that what was
// saved survives on disk as well as in memory. Workers write disjoint keys because the thread
// number is part of each key, so the expected contents don't depend on scheduling. They count
// failures in an atomic that the main thread checks after joining. Joining must come before
// reading the stats and destroying the log, since the workers use the same handle.
TEST(RecordLog, EightThreadsSavingAtOnceLoseNothing)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    o.sync_interval = 50;
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    const uint32_t threads = 8, per_thread = 150;
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (uint32_t i = 0; i < per_thread; i++) {
                reclog_key_t k{t, i, 0};
                if (!save(log, k, payload_of(k, 100 + (t * 131 + i * 17) % 5000), i))
                    failures++;
                // Loads and a flush run alongside the saves.
                if (i % 10 == 9 && load(log, {t, i - 5, 0}) != payload_of({t, i - 5, 0}, 100 + (t * 131 + (i - 5) * 17) % 5000))
                    failures++;
                if (t == 0 && i % 40 == 0)
                    reclog_flush(log);
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(stats_of(log).live_count, threads * per_thread);
    reclog_destroy(log);

    // Capture starts before the reopen so that anything logged while reading the file back is
    // seen.
    stderr_capture_t cap(dir.file("log.txt"));
    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    EXPECT_FALSE(cap.has("corrupt")) << cap.text();
    for (uint32_t t = 0; t < threads; t++)
        for (uint32_t i = 0; i < per_thread; i++) {
            uint32_t value = 0;
            reclog_key_t k{t, i, 0};
            ASSERT_EQ(load(log, k, &value), payload_of(k, 100 + (t * 131 + i * 17) % 5000)) << t << "," << i;
            ASSERT_EQ(value, i);
        }
    reclog_destroy(log);
}

TEST(RecordLog, CompactionsBetweenRunningSavesLoseNothing)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    const uint32_t threads = 4, keys = 20, rounds = 100;
    std::atomic<uint32_t> running{threads}, failures{0};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (uint32_t i = 0; i < rounds; i++) {
                reclog_key_t k{t, i % keys, 0};
                if (!save(log, k, payload_of(k, 2000, i)))
                    failures++;
            }
            running--;
        });
    uint32_t compactions = 0;
    // The body runs before the test, so one compaction happens even if every worker has already
    // finished.
    do {
        EXPECT_TRUE(reclog_compact(log));
        compactions++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (running.load() != 0);
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GE(compactions, 1u);
    uint64_t live = stats_of(log).live_bytes;
    reclog_destroy(log);

    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(stats_of(log).live_count, threads * keys);
    EXPECT_EQ(stats_of(log).live_bytes, live);
    for (uint32_t t = 0; t < threads; t++)
        for (uint32_t j = 0; j < keys; j++) {
            reclog_key_t k{t, j, 0};
            // Works because rounds is a multiple of keys: for j = 5 it gives 100 - 20 + 5 = 85,
            // and 85 % 20 is 5. An older round's payload would mean a superseded record came back.
            uint32_t last = rounds - keys + j; // the last round that saved this key
            EXPECT_EQ(load(log, k), payload_of(k, 2000, last)) << t << "," << j;
        }
    reclog_destroy(log);
}

} // namespace
