// Placement per frame: r_block_place_try and r_ghost_update with a modeled
// block held and the floor aimed at (goal: under 20 us a frame), and one
// block placement with its prediction and publish (goal: under 50 us; the
// remesh is the renderer's and not counted).
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/control/place.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/control/use_standin.h"
#include "client/graphics/input.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "net/net_channels.h"
#include "net/packets_player.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

namespace {

// Sets up an in-game client session with a stone floor, lamps in the right hand and on the belt,
// and a camera looking down, then times placement from there. One benchmark runs the placement try
// and the ghost update with the secondary button up; the other holds the button and, before each
// timed try, empties the cell and clears the latch so that a lamp can go in again. They share one
// session, so each sets the button state it needs on entry, and the second releases it at the end.
struct _bench_session_t {
    engine_t engine{};
    client_network_t *net = nullptr;
    chunk_store_t *store = nullptr;
    uint16_t lamp = 0;

    _bench_session_t()
    {
        std::string dir = bench_engine_start(&engine, "place");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
        bench_file_write(dir + "/base/blocks/lamp.json", R"({"kind": "modeled", "placement": "face",
            "properties": {"density": {"solid": 2000}}})");
        bench_file_write(dir + "/base/items/lamp.json", R"({"material": "base:lamp"})");
        // Loading comes after the block and item files are written and before the ids are looked
        // up.
        bench_content_load(dir);
        uint16_t stone = blocks_id_get("base:stone");
        lamp = blocks_id_get("base:lamp");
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
        // Publishes the whole floor at once, before the look-at below needs something to hit.
        chunk_store_publish_stale(store);
        client_store_ref_release(ref);
        packet_player_inventory_t *inventory = new packet_player_inventory_t{};
        // Only the first two slots are filled, and count has to match them.
        inventory->count = 2;
        snprintf(inventory->slots[0].slot, sizeof inventory->slots[0].slot, "base:right_hand");
        snprintf(inventory->slots[0].item, sizeof inventory->slots[0].item, "base:lamp");
        inventory->slots[0].count = 64;
        snprintf(inventory->slots[1].slot, sizeof inventory->slots[1].slot, "base:belt");
        snprintf(inventory->slots[1].item, sizeof inventory->slots[1].item, "base:lamp");
        inventory->slots[1].count = 64;
        std::vector<uint8_t> bytes(1 << 16);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        packet_player_inventory_write(&w, inventory);
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        cl_inventory_handle(net, &r);
        // The handler was given the serialized bytes, not this record, so the record can go.
        delete inventory;
        input_init();
        lookat_init();
        config_bool_register("graphics.placement_ghost", true, "ghost", nullptr);
        // The session places the camera and player with no device behind it.
        r_session_ops_set(&r_session_headless_ops);
        // The headless ops must be in place before the restart, which would otherwise run with
        // whatever ops were set. Hand and camera follow it, so the restart can't undo them.
        r_session_restart(true);
        r_use_reset();
        g_renderer.hand = 1;
        // The eye is 2.62 above the floor's top. At a pitch of -1.2 radians the ray comes down
        // about one cell away horizontally (2.62 / tan 1.2 is about 1.02).
        g_renderer.camera = r_camera_t{20.5, 12.62, 20.5, 0.3f, -1.2f};
        float direction[3];
        r_camera_direction(&g_renderer.camera, direction);
        const float eye[3] = {20.5f, 12.62f, 20.5f};
        // The eye repeats the camera's position, so the aimed block and the camera's view agree.
        // Both benchmarks rely on this one look-at.
        lookat_update(eye, direction, 0);
    }
};

_bench_session_t &_session()
{
    static _bench_session_t session;
    return session;
}

void _secondary(bool down)
{
    // A made-up SDL event takes the same way in as a real click, so the input state changes just
    // as it would for a player.
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_RIGHT;
    input_event_process(&e);
}

void BM_PlaceAndGhostPerFrameBlockHeld(benchmark::State &state)
{
    _bench_session_t &s = _session();
    _secondary(false);
    for (auto _ : state) {
        r_block_place_try(s.net, 1);
        r_ghost_update(s.net, 1);
        benchmark::DoNotOptimize(g_ghost.shown);
    }
    // Without a ghost the loop would have timed an early way out, so the result is turned into an
    // error.
    if (!g_ghost.shown)
        state.SkipWithError("no ghost shown");
}
BENCHMARK(BM_PlaceAndGhostPerFrameBlockHeld);

void BM_BlockPlacementPredictedAndPublished(benchmark::State &state)
{
    _bench_session_t &s = _session();
    lookat_block_event_t target;
    // The target is read once, before the loop. The cell to fill is the one above it, so y = 10
    // for the floor at y = 9.
    if (!lookat_current_get(&target)) {
        state.SkipWithError("nothing aimed at");
        return;
    }
    _secondary(true);
    for (auto _ : state) {
        // Emptying the cell and publishing that are preparation, so the clock stands still for
        // them.
        state.PauseTiming();
        // The edit lock is held over both the write and its publish.
        chunk_store_edit_lock(s.store);
        chunk_store_block_set(s.store, target.x, target.y + 1, target.z, 0);
        chunk_store_publish_stale(s.store);
        chunk_store_edit_unlock(s.store);
        g_renderer.latch_secondary = 0; // a new press each time
        state.ResumeTiming();
        r_block_place_try(s.net, 1);
    }
    _secondary(false);
    // Nothing clears the cell after the last pass, so a working placement leaves a lamp there.
    // Otherwise the timings are marked as an error.
    if (block_word_id(chunk_store_block_get(s.store, target.x, target.y + 1, target.z)) != s.lamp)
        state.SkipWithError("nothing placed");
}
BENCHMARK(BM_BlockPlacementPredictedAndPublished);

} // namespace
