// Use resolution per frame aimed at a block that eight actions match (goal:
// under 25 us a frame), and a predicted god break with its publish, the
// remesh left out (goal: under 50 us).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "client/control/lookat.h"
#include "client/control/use.h"
#include "client/control/use_perform.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "net/net_channels.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

namespace {

// Times how a use is resolved against a block that eight actions target, and how a block break is
// predicted and published. The three _quiet functions stand in for the network sender and report
// success without sending, so no traffic is timed. Both benchmarks share one session and call aim
// first, which moves the camera and runs the look-at that the use code then works from. The break
// benchmark puts its post back, untimed, before each break.
bool _quiet_use(client_network_t *, const packet_item_use_t *)
{
    return true;
}
bool _quiet_pickup(client_network_t *, uint32_t, uint32_t, uint8_t)
{
    return true;
}
bool _quiet_open(client_network_t *, uint16_t, int32_t, int32_t, int32_t, uint8_t)
{
    return true;
}
// The entries are matched by position: use, pickup, open. The table has static storage, so the
// pointer given to r_use_sender_set stays valid.
const r_use_sender_t _quiet = {_quiet_use, _quiet_pickup, _quiet_open};

struct _bench_session_t {
    engine_t engine{};
    client_network_t *net = nullptr;
    chunk_store_t *store = nullptr;
    uint16_t stone = 0, post = 0;

    _bench_session_t()
    {
        std::string dir = bench_engine_start(&engine, "use");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
        bench_file_write(dir + "/base/blocks/post.json", R"({"kind": "modeled"})");
        // The files differ only in their name and action_type. The raw string stops right before
        // the digit, and the plain literal closes the quote and the object: i = 3 gives
        // "base:actions.act3".
        for (int i = 0; i < 8; i++)
            bench_file_write(dir + "/base/actions/using/act" + std::to_string(i) + ".json",
                             R"({"target": {"block": "base:stone"}, "consume": false, "base_duration": 0.5,
                                 "action_type": "base:actions.act)" + std::to_string(i) + "\"}");
        bench_content_load(dir);
        stone = blocks_id_get("base:stone");
        post = blocks_id_get("base:post");
        net_channels_init();
        net = client_network_create();
        cl_mirror_connect_reset(net);
        cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
        client_store_ref_t *ref = client_network_store_acquire(net);
        store = ref->store;
        chunk_store_put(store, chunk_create(0, 0, 0));
        for (int32_t x = 0; x < 64; x++)
            for (int32_t z = 0; z < 64; z++)
                chunk_store_block_set(store, x, 9, z, block_word_make(stone, 0, 0, 0, 0));
        // The post stands on the floor in a column of its own, so aiming down at x = z = 10.5
        // meets stone and at 20.5 meets the post.
        chunk_store_block_set(store, 20, 10, 20, block_word_make(post, 0, 0, 0, 0));
        chunk_store_publish_stale(store);
        client_store_ref_release(ref);
        lookat_init();
        r_use_init();
        // Set after r_use_init, so that the init can't put another sender in its place.
        r_use_sender_set(&_quiet);
        // The session places the camera and player with no device behind it.
        r_session_ops_set(&r_session_headless_ops);
        // Restarts with the headless ops already set; the hand is chosen afterwards so that the
        // restart can't reset it.
        r_session_restart(false);
        g_renderer.hand = 1;
    }
    void aim(float x, float y, float z)
    {
        g_renderer.camera.x = x, g_renderer.camera.y = y, g_renderer.camera.z = z;
        g_renderer.camera.yaw = 0.0f;
        // About 89 degrees down. Over the 1.62 from the eye to the floor the ray drifts less than
        // 0.03 cells, so it stays in the column it starts in.
        g_renderer.camera.pitch = -1.5533f;
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {x, y, z};
        // Look-at gets the camera's own position and direction; moving the camera without this
        // call would leave the old target current.
        lookat_update(eye, dir, 0);
    }
};

_bench_session_t &_session()
{
    static _bench_session_t session;
    return session;
}

void BM_UseTryAimedAtBlockWithEightActions(benchmark::State &state)
{
    _bench_session_t &s = _session();
    s.aim(10.5f, 11.62f, 10.5f);
    renderer_use_view_t view;
    for (auto _ : state) {
        // The time step is one frame at 144 Hz, about 6.9 ms.
        r_item_use_try(s.net, 1, 1.0f / 144.0f);
        benchmark::DoNotOptimize(renderer_use_view_get(&view));
    }
    // The count comes from the last pass and shows how many entries the use view held.
    state.counters["entries"] = view.count;
}
BENCHMARK(BM_UseTryAimedAtBlockWithEightActions);

void BM_GodBreakPredictionWithPublish(benchmark::State &state)
{
    _bench_session_t &s = _session();
    s.aim(20.5f, 11.62f, 20.5f);
    lookat_block_event_t target{};
    lookat_current_get(&target);
    // The word is the same for each pass, so it is built once outside the loop.
    const uint64_t word = block_word_make(s.post, 0, 0, 0, 0);
    for (auto _ : state) {
        // The block goes back untimed; the break's publish carries it too.
        state.PauseTiming();
        chunk_store_block_set(s.store, 20, 10, 20, word);
        state.ResumeTiming();
        r_use_block_perform(s.net, nullptr, &target, "");
    }
}
BENCHMARK(BM_GodBreakPredictionWithPublish);

} // namespace
