// Shared fixture of the world service tests: the shipped server assets and
// content, a new world in a temporary worlds folder, and a recording network
// in place of the session (players with positions and out-queue backlogs,
// and every packet the service sends).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "server/world/ws_internal.h"
#include "tests/support/test_support.h"
#include "tests/support/world_content_fixture.h"
#include "world/worlds.h"

namespace ws_test {

// The service reaches the recording network through k_ops, whose four functions lock the single
// net_t and either answer from its player map or append to its sent list. Tests fill the map with
// player_set and read packets back with sent_of. SetUp brings up assets, locale, registries and an
// opened world but leaves the service down until the test calls start(). TearDown stops the
// service before the things it was built on. pool_gate_t is separate: it parks pool workers so a
// test can look at work that is still queued.
struct sent_t {
    std::string player;
    uint16_t type;
    std::vector<uint8_t> bytes;
};

struct player_t {
    double x = 0, y = 0, z = 0;
    uint16_t dimension = 0;
    uint64_t backlog = 0;
};

// The recording network; one per program, reset by each fixture.
struct net_t {
    std::mutex mutex;
    std::map<std::string, player_t> players;
    std::vector<sent_t> sent;
    // Called with the player's uuid before each position read, outside the lock.
    std::function<void(const uint8_t *)> on_position;

    // The raw 16 bytes with an explicit length, so a zero byte inside a uuid does not cut the key
    // short.
    static std::string key(const uint8_t uuid[16]) { return std::string((const char *)uuid, 16); }

    // Adds the player or overwrites all of its fields: leaving out backlog or dim on a later call
    // sets them back to 0.
    void player_set(const uint8_t uuid[16], double x, double y, double z, uint64_t backlog = 0, uint16_t dim = 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        player_t &p = players[key(uuid)];
        p.x = x, p.y = y, p.z = z, p.backlog = backlog, p.dimension = dim;
    }
    void player_remove(const uint8_t uuid[16])
    {
        std::lock_guard<std::mutex> lock(mutex);
        players.erase(key(uuid));
    }
    // Returns copies in sending order, so a test can examine them without the lock while the
    // service goes on sending.
    std::vector<sent_t> sent_of(const uint8_t uuid[16], uint16_t type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<sent_t> out;
        for (const sent_t &s : sent)
            if (s.player == key(uuid) && s.type == type)
                out.push_back(s);
        return out;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        players.clear();
        sent.clear();
        on_position = nullptr;
    }
};

inline net_t &net()
{
    static net_t instance;
    return instance;
}

// A uuid that is not in players gets false and nothing is recorded, so player_remove makes later
// sends to that player fail. The payload is copied, as the record outlives the call.
inline bool _send(server_network_t *, const uint8_t uuid[16], uint16_t type, const void *payload, uint32_t size)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    if (!net().players.count(net_t::key(uuid)))
        return false;
    net().sent.push_back(
        sent_t{net_t::key(uuid), type, std::vector<uint8_t>((const uint8_t *)payload, (const uint8_t *)payload + size)});
    return true;
}

inline uint64_t _backlog(server_network_t *, const uint8_t uuid[16])
{
    std::lock_guard<std::mutex> lock(net().mutex);
    auto it = net().players.find(net_t::key(uuid));
    return it == net().players.end() ? 0 : it->second.backlog;
}

inline bool _position(server_network_t *, const uint8_t uuid[16], double *x, double *y, double *z, uint16_t *dim)
{
    std::function<void(const uint8_t *)> hook;
    {
        // The hook is copied under the lock but called after it is released, so it may call
        // player_set or player_remove without deadlocking on the non-recursive mutex. The position
        // is looked up afterwards under a fresh lock and therefore reflects what the hook changed;
        // a player removed by it yields false.
        std::lock_guard<std::mutex> lock(net().mutex);
        hook = net().on_position;
    }
    if (hook)
        hook(uuid);
    std::lock_guard<std::mutex> lock(net().mutex);
    auto it = net().players.find(net_t::key(uuid));
    if (it == net().players.end())
        return false;
    *x = it->second.x, *y = it->second.y, *z = it->second.z, *dim = it->second.dimension;
    return true;
}

// Hands the caller a newly allocated array that nothing here keeps or frees. With no players it
// returns 0 and leaves the out pointer null.
inline uint32_t _players(server_network_t *, ws_player_t **out)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    *out = nullptr;
    if (net().players.empty())
        return 0;
    *out = (ws_player_t *)mem_calloc(net().players.size(), sizeof(ws_player_t));
    uint32_t n = 0;
    for (auto &[k, p] : net().players) {
        ws_player_t &w = (*out)[n++];
        memcpy(w.uuid, k.data(), 16);
        w.x = p.x, w.y = p.y, w.z = p.z, w.dimension = p.dimension;
    }
    return n;
}

// Filled by position, so the order has to match the fields of ws_net_ops_t.
inline const ws_net_ops_t k_ops = {_send, _backlog, _position, _players};

// A uuid whose bytes are all n.
inline std::vector<uint8_t> uuid_of(uint8_t n)
{
    return std::vector<uint8_t>(16, n);
}

inline void config_int(const char *key, int64_t value)
{
    config_meta_t meta{};
    config_int_register(key, value, key, &meta);
    config_int_set(key, value);
}

class fixture_t : public testing::Test {
protected:
    temp_dir_t dir;
    // Never dereferenced: the recording network stands in for the session.
    server_network_t *network = (server_network_t *)&dir;

    // A failed ASSERT leaves this function early; GoogleTest then skips the test body but still
    // calls TearDown.
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        config_int("server.chunk_threads", 2);
        config_int("server.height_threads", 1);
        config_int("server.chunk_evict_radius", 0);
        net().reset();
        ws_net_ops_set(&k_ops);
        ASSERT_TRUE(worlds_init(dir.file("worlds").c_str(), true));
        // A fixed seed: climates and terrain decide where strikes and pours land.
        json_doc_t seeded;
        // The 11 is the length of the JSON text without its terminator and has to change with it:
        // a seed of 42 would need 12.
        ASSERT_TRUE(json_parse(&seeded, "{\"seed\": 7}", 11, nullptr, nullptr));
        ASSERT_TRUE(worlds_create("w", &seeded));
        world_entry_t **list = worlds_list();
        ASSERT_TRUE(list && list[0]);
        ASSERT_TRUE(worlds_open(list[0]));
    }
    void TearDown() override
    {
        // Comes first, while the network table, world and registries still exist, and runs whether
        // or not the test called start().
        world_service_shutdown();
        ws_net_ops_set(nullptr);
        worlds_shutdown();
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }

    // Kept out of SetUp so a test can adjust settings beforehand. It can be called again after
    // world_service_shutdown() to reopen the same world.
    bool start() { return world_service_init(worlds_get(), network); }
    std::string chunk_log_path() const { return dir.file("worlds/w/dimensions/overworld/chunks.mlr"); }
    static void pools_wait()
    {
        thread_pool_wait(g_service.chunk_pool);
        thread_pool_wait(g_service.height_pool);
    }
};

// Holds the chunk pool's workers until released, so requests queue up.
struct pool_gate_t {
    std::mutex mutex;
    bool open = false;
    // Counts jobs that have reached a worker and never goes down, so a gate is good for one
    // close().
    std::atomic<uint32_t> waiting{0};

    static void job(void *arg)
    {
        pool_gate_t *gate = (pool_gate_t *)arg;
        gate->waiting++;
        for (;;) {
            {
                // Held only for the check and not during the sleep, so release() can get in
                // between two polls.
                std::lock_guard<std::mutex> lock(gate->mutex);
                if (gate->open)
                    return;
            }
            thread_sleep_ms(1);
        }
    }
    // Occupies every worker of the pool.
    void close(thread_pool_t *pool, uint32_t workers)
    {
        // Each job blocks the worker that runs it, so waiting reaches the worker count only when
        // that many workers are held. The number must not exceed the pool's size: asking for 3 in
        // a pool of 2 would wait forever.
        for (uint32_t i = 0; i < workers; i++)
            thread_pool_submit(pool, job, this);
        while (waiting.load() < workers)
            thread_sleep_ms(1);
    }
    // Parked jobs notice within about a poll interval and still use the gate until then, so it has
    // to outlive them.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
};

} // namespace ws_test
