// The first identity made by several threads at once is one identity.
#include "client/program/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

// Starts eight threads that ask for the identity of a fresh configuration at once, then compares
// their answers byte for byte. The registry is opened and its keys registered before the threads
// start, and closed only after they have joined.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITHOUT_EVENTS));

TEST(ClientIdentity, ConcurrentFirstCallsAgreeOnOneUuid)
{
    temp_dir_t dir;
    engine_t engine{};
    engine.events = events_init();
    engine.cmdline = cmdline_init();
    const char *argv[] = {"maplorn"};
    ASSERT_TRUE(cmdline_parse(1, argv));
    ASSERT_NE(config_init(&engine, dir.file("config.json").c_str()), nullptr);
    const config_meta_t none = {nullptr, nullptr, 0, 0, 0, 0};
    // The empty default means no id exists yet, so any of the threads may be the one to make it.
    config_string_register("player.id", "", "Player ID", &none);
    config_string_register("player.name", "", "Player display name", &none);
    constexpr int k_threads = 8;
    // Each thread writes only its own row, so the results need no lock.
    uint8_t ids[k_threads][16];
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; i++)
        threads.emplace_back([&ids, i] {
            char name[64];
            client_identity_get(ids[i], name, sizeof name);
        });
    // The rows may be read only after every writer has ended.
    for (std::thread &t : threads)
        t.join();
    for (int i = 1; i < k_threads; i++)
        EXPECT_EQ(memcmp(ids[0], ids[i], 16), 0) << i;
    config_shutdown();
    cmdline_shutdown();
    events_shutdown();
}
