// Calls per second of the client's Lua tables from one console state: the
// world copy's cell, a 128-slot inventory, the look-at target, the camera,
// an input action and the connection statistics, each with the ratio of its
// cost to an empty registered function measured in the same run ("vs_empty").
// Goals: Client.cellAt at least 200,000/s, Camera.position and
// Input.isPressed at least 1,000,000/s, Client.inventory at least 2,000/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "client/control/lookat.h"
#include "client/graphics/input.h"
#include "client/lua/client_bindings.h"
#include "client/lua/gui_bindings.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "net/net_channels.h"
#include "net/packets_player.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

namespace {

// Calls made inside Lua per _run, so the cost of one lua_pcall is spread over 1000 calls.
#define _CALLS 1000

// The baseline: it takes no arguments from the stack and returns no results, so its time is the
// bare cost of a call from Lua into C.
int _empty(lua_State *L)
{
    (void)L;
    return 0;
}

// Builds the world, inventory, camera and Lua state that all benchmarks here share. The order in
// the constructor matters: content before block ids, registrations before the Lua state is filled,
// and the baseline last.
struct _bench_session_t {
    engine_t engine{};
    client_network_t *net = nullptr;
    lua_State *L = nullptr;
    double empty_ns = 0;

    _bench_session_t()
    {
        std::string dir = bench_engine_start(&engine, "client_lua");
        // The files must be there before bench_content_load, and the id of base:stone can be asked
        // for only after it.
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
        bench_file_write(dir + "/base/items/rock.json", R"({"material": "base:stone"})");
        bench_content_load(dir);
        uint16_t stone = blocks_id_get("base:stone");
        net_channels_init();
        net = client_network_create();
        cl_mirror_connect_reset(net);
        // The session is put in game by hand, with no server behind it.
        cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
        // The reference is held while the floor is written and given back with
        // client_store_ref_release.
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_put(ref->store, chunk_create(0, 0, 0));
        for (int32_t x = 0; x < 64; x++)
            for (int32_t z = 0; z < 64; z++)
                chunk_store_block_set(ref->store, x, 9, z, block_word_make(stone, 0, 0, 0, 0));
        // Called once after the whole floor of 64 x 64 = 4096 blocks is set, not after each block.
        chunk_store_publish_stale(ref->store);
        client_store_ref_release(ref);
        // A full inventory.
        packet_player_inventory_t *inventory = new packet_player_inventory_t{};
        inventory->count = PACKET_INVENTORY_SLOTS_MAX;
        // Slot i gets its own name and i + 1 rocks, so slot 0 holds 1 and no slot is empty.
        for (uint32_t i = 0; i < PACKET_INVENTORY_SLOTS_MAX; i++) {
            snprintf(inventory->slots[i].slot, sizeof inventory->slots[i].slot, "base:slot_%u", i);
            snprintf(inventory->slots[i].item, sizeof inventory->slots[i].item, "base:rock");
            inventory->slots[i].count = i + 1;
        }
        // The inventory is written as a packet and handed to the client's packet handler, instead
        // of being set directly. The reader ends at w.position, the bytes really written, not at
        // the 65,536 of the buffer.
        std::vector<uint8_t> bytes(1 << 16);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        packet_player_inventory_write(&w, inventory);
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        cl_inventory_handle(net, &r);
        delete inventory;

        // Functions registered from here on must come before console_registry_install below, or
        // _compile would find no Bench.empty in the Lua state.
        client_bindings_register(net);
        gui_bindings_register();
        console_command_register("Bench", "empty", _empty, nullptr, "Bench.empty(): nothing");
        input_init();
        lookat_init();
        // The session places the camera and player with no device behind it.
        r_session_ops_set(&r_session_headless_ops);
        r_session_restart(true);
        // The floor blocks at y 9 end at y 10, so the eye is 1.62 above them. Looking straight
        // down from x and z 8.5 meets the block at 8, 9, 8.
        const float eye[3] = {8.5f, 11.62f, 8.5f}, down[3] = {0.0f, -1.0f, 0.0f};
        lookat_update(eye, down, 0);

        L = luaL_newstate();
        luaL_openlibs(L);
        uint64_t installed = 0;
        console_registry_install(L, &installed);
        // The empty function's cost per call, once for the whole run.
        int loop = _compile("Bench.empty", "");
        for (int i = 0; i < 200; i++)
            _run(loop); // the JIT settles first
        // Makes 2000 x 1000 = 2,000,000 calls. If they took 20 ms, empty_ns would be 20,000,000 /
        // 2,000,000 = 10.
        const int rounds = 2000;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++)
            _run(loop);
        std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        empty_ns = spent.count() / (rounds * _CALLS);
    }

    // A function running _CALLS calls of fn with the argument text; its registry ref.
    int _compile(const char *fn, const char *argument)
    {
        // The function and its argument are looked up once, outside the loop, so neither the table
        // lookup nor building an argument such as {8, 9, 8} is measured. An empty argument text
        // becomes nil, so f still gets one argument.
        std::string code = std::string("local f = ") + fn + " local a = " + (argument[0] ? argument : "nil") +
                           " return function() for i = 1, " + std::to_string(_CALLS) + " do f(a) end end";
        // Running the chunk leaves the inner function on the stack. A wrong function name is not
        // noticed here but at the first call in _run.
        if (luaL_dostring(L, code.c_str()) != 0) {
            fprintf(stderr, "client_lua_bench: %s\n", lua_tostring(L, -1));
            abort();
        }
        // Pops the function and keeps it alive in the registry. The caller owns the ref and may
        // give it back with luaL_unref.
        return luaL_ref(L, LUA_REGISTRYINDEX);
    }
    void _run(int ref)
    {
        // lua_pcall takes the pushed function off again and asks for no results, so the stack
        // stays level however often this runs.
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        if (lua_pcall(L, 0, 0, 0) != 0) {
            fprintf(stderr, "client_lua_bench: %s\n", lua_tostring(L, -1));
            abort();
        }
    }
};

_bench_session_t &_session()
{
    // Built by the first benchmark that asks for it, before that benchmark's timed loop, and then
    // reused by the others.
    static _bench_session_t session;
    return session;
}

void _calls(benchmark::State &state, const char *fn, const char *argument)
{
    _bench_session_t &s = _session();
    int loop = s._compile(fn, argument);
    uint64_t rounds = 0;
    auto start = std::chrono::steady_clock::now();
    // The clock and the round count are kept by hand beside the library's own, since the ratio
    // below needs the time inside this function.
    for (auto _ : state) {
        s._run(loop);
        rounds++;
    }
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    // Frees the registry slot, as each call of this function compiles a new loop.
    luaL_unref(s.L, LUA_REGISTRYINDEX, loop);
    state.SetItemsProcessed((int64_t)(rounds * _CALLS));
    // Guards both divisions. As an example, 50 ns per call against an empty_ns of 10 gives a ratio
    // of 5.
    if (rounds && s.empty_ns > 0)
        state.counters["vs_empty"] = spent.count() / (double)(rounds * _CALLS) / s.empty_ns;
}

// Runs the same path as the others against the stored baseline, so a vs_empty far from 1 shows a
// noisy run.
void BM_EmptyRegisteredFunction(benchmark::State &state) { _calls(state, "Bench.empty", ""); }
BENCHMARK(BM_EmptyRegisteredFunction);

// Asks for a cell of the stone floor that the session set up.
void BM_ClientCellAt(benchmark::State &state) { _calls(state, "Client.cellAt", "{8, 9, 8}"); }
BENCHMARK(BM_ClientCellAt);

void BM_ClientInventory128Slots(benchmark::State &state) { _calls(state, "Client.inventory", ""); }
BENCHMARK(BM_ClientInventory128Slots);

// Reads the target left by the one lookat_update in the setup; no new ray is cast between calls.
void BM_LookAtTarget(benchmark::State &state) { _calls(state, "LookAt.target", ""); }
BENCHMARK(BM_LookAtTarget);

void BM_CameraPosition(benchmark::State &state) { _calls(state, "Camera.position", ""); }
BENCHMARK(BM_CameraPosition);

// The argument is Lua source text, so a string needs its own quotes inside the C string.
void BM_InputIsPressed(benchmark::State &state) { _calls(state, "Input.isPressed", "'jump'"); }
BENCHMARK(BM_InputIsPressed);

void BM_ClientStats(benchmark::State &state) { _calls(state, "Client.stats", ""); }
BENCHMARK(BM_ClientStats);

} // namespace
