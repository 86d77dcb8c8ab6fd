// A chunk released while the network worker edits it: without a far-terrain
// pool the record is built on the releasing thread from the live chunk, under
// the store's edit lock that the worker's cell writes take too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/graphics/graphics.h"
#include "engine/config.h"
#include "render/world/r_lod.h"
#include "tests/client/control/control_fixture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_store.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

thread_pool_t *_no_pool(void)
{
    return nullptr;
}

class LodReleaseThreads : public control_session_test_t {
protected:
    void SetUp() override
    {
        control_session_test_t::SetUp();
        graphics_config_register();
        config_int_set("graphics.lod_disk_mb", 0);
        r_lod_pool_fn_set(_no_pool);
        ASSERT_TRUE(r_lod_session_begin());
    }
    void TearDown() override
    {
        r_lod_session_end();
        r_lod_pool_fn_set(nullptr);
        config_int_set("graphics.lod_disk_mb", 1024);
        control_session_test_t::TearDown();
    }
};

TEST_F(LodReleaseThreads, InlineBuildWhileTheWorkerEditsTheChunk)
{
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> writes{0};
    uint16_t stone = content.ids.stone;
    std::thread writer([&] {
        for (uint32_t i = 0; !stop.load(); i++) {
            chunk_store_edit_lock(store);
            chunk_store_block_set(store, (int32_t)(i % 64), (int32_t)(i / 64 % 64), 7,
                                  i & 64 ? 0 : block_word_make(stone, 0, 0, 0, 0));
            chunk_store_edit_unlock(store);
            writes++;
        }
    });
    client_chunk_pos_t p{0, 0, 0};
    for (int i = 0; i < 200; i++)
        rl_chunk_release(0, &p, nullptr);
    // Some writes must have happened between the builds for the test to mean anything.
    while (writes.load() < 1000)
        std::this_thread::yield();
    rl_chunk_release(0, &p, nullptr);
    stop = true;
    writer.join();
    EXPECT_TRUE(lc_contains(g_r_lod.cache, 0, 0, 0, 0));
}

} // namespace
