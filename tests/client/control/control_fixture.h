// Control fixture: the world content with a client session that is in game
// without a server, its chunk store filled in code and its players, items,
// corrections and impulses fed through the session's own packet handlers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "client/graphics/graphics.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/items_mirror.h"
#include "client/world/world_mirror.h"
#include "net/net_buffer.h"
#include "net/net_channels.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/support/world_content_fixture.h"
#include "ui/screen.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

// These tests drive in-world control without a UI session: the main screen
// is current for the whole program.
static const bool s_control_fixture_main_screen = (ui_screen_push(UI_SCREEN_MAIN), true);

// Starts the world renderer on a graphics record with no window, so its
// camera and session answer; look-at and rotors stay the test's own business.
// renderer_shutdown() ends it.
inline void control_renderer_start(void)
{
    static graphics_t graphics{};
    static const renderer_startup_ops_t ops = {[] { return true; }, [] {}, [] { return true; }, [] {}};
    renderer_startup_ops_set(&ops);
    // Sessions place the camera and player without a device behind them.
    r_session_ops_set(&r_session_headless_ops);
    ASSERT_TRUE(renderer_init(&graphics));
}

inline void control_renderer_stop(void)
{
    renderer_shutdown();
    renderer_startup_ops_set(nullptr);
    r_session_ops_set(nullptr);
}

class control_session_test_t : public world_content_test_t {
protected:
    client_network_t *net = nullptr;
    client_store_ref_t *ref = nullptr;
    chunk_store_t *store = nullptr;

    void SetUp() override
    {
        world_content_test_t::SetUp();
        ASSERT_TRUE(net_channels_init());
        net = client_network_create();
        ASSERT_NE(net, nullptr);
        cl_mirror_connect_reset(net);
        cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
        r_session_ops_set(&r_session_headless_ops);
        acquire();
        load(0, 0, 0);
    }
    void TearDown() override
    {
        release();
        r_session_end();
        r_session_ops_set(nullptr);
        client_network_destroy(net);
        net = nullptr;
        net_channels_shutdown();
        world_content_test_t::TearDown();
    }
    void acquire()
    {
        ref = client_network_store_acquire(net);
        ASSERT_NE(ref, nullptr);
        store = ref->store;
    }
    void release()
    {
        if (ref)
            client_store_ref_release(ref);
        ref = nullptr;
        store = nullptr;
    }
    void load(int32_t cx, int32_t cy, int32_t cz)
    {
        chunk_t *chunk = chunk_create(cx, cy, cz);
        ASSERT_NE(chunk, nullptr);
        ASSERT_EQ(chunk_store_put(store, chunk), chunk);
    }
    void solid(int32_t x, int32_t y, int32_t z, uint16_t block)
    {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(block, 0, 0, 0, 0)));
    }
    void liquid(int32_t x, int32_t y, int32_t z, uint16_t block)
    {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(block, 0, 0, 1, 0)));
    }
    template <typename T, typename W, typename H> void feed(H handler, W writer, const T &record)
    {
        std::vector<uint8_t> bytes(1 << 16);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(writer(&w, &record));
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        handler(net, &r);
    }
};
