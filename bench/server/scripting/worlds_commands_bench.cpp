// The console's cell calls on a world service run in this process, over
// resident chunks: getBlocks over 16 x 16 x 16 cells (goal: under 5 ms),
// fillBlock over 64 x 16 x 64 cells (goal: under 20 ms and under 8 MB of
// edit queue) and 100 getBlock reads (goal: under 1 ms).
#include "server/scripting/worlds_commands.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "bench/support/bench_content.h"
#include "engine/config.h"
#include "engine/console.h"
#include "server/world/world_service.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "world/worlds.h"

namespace {

bool _send(server_network_t *, const uint8_t *, uint16_t, const void *, uint32_t)
{
    return true;
}

uint64_t _backlog(server_network_t *, const uint8_t *)
{
    return 0;
}

bool _position(server_network_t *, const uint8_t *, double *, double *, double *, uint16_t *)
{
    return false;
}

uint32_t _players(server_network_t *, ws_player_t **out)
{
    *out = nullptr;
    return 0;
}

const ws_net_ops_t k_ops = {_send, _backlog, _position, _players};

lua_State *g_lua;

// One world service and one Lua state with the console functions, made on
// first use; the chunks the benches touch are loaded here.
lua_State *_lua()
{
    if (g_lua)
        return g_lua;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "worlds-commands");
    bench_content_load(bench_server_assets_folder("worlds_commands_bench"));
    config_meta_t meta{};
    config_int_register("server.chunk_threads", 2, "", &meta);
    config_int_register("server.height_threads", 1, "", &meta);
    config_int_register("server.chunk_evict_radius", 0, "", &meta);
    ws_net_ops_set(&k_ops);
    worlds_init((dir + "/worlds").c_str(), true);
    worlds_create("bench", nullptr);
    worlds_open(worlds_list()[0]);
    static int network_stand_in;
    if (!world_service_init(worlds_get(), (server_network_t *)&network_stand_in) || !worlds_commands_register()) {
        fprintf(stderr, "worlds_commands_bench: the world service did not start\n");
        exit(1);
    }
    ws_edit_lock();
    for (int32_t x = 0; x <= 1; x++)
        ws_dim_chunk_load(&g_service.dimensions[0], x, 1, 0);
    ws_edit_unlock();
    g_lua = luaL_newstate();
    luaL_openlibs(g_lua);
    uint64_t installed = 0;
    console_registry_install(g_lua, &installed);
    if (luaL_dostring(g_lua, "D = Worlds.current():dim()") != 0) {
        fprintf(stderr, "worlds_commands_bench: %s\n", lua_tostring(g_lua, -1));
        exit(1);
    }
    return g_lua;
}

// A compiled chunk, kept in the registry.
int _compile(lua_State *L, const char *code)
{
    if (luaL_loadstring(L, code) != 0) {
        fprintf(stderr, "worlds_commands_bench: %s\n", lua_tostring(L, -1));
        exit(1);
    }
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

bool _run(lua_State *L, int ref, benchmark::State &state)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    if (lua_pcall(L, 0, 0, 0) != 0) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

void BM_GetBlocks4096Cells(benchmark::State &state)
{
    lua_State *L = _lua();
    const int ref = _compile(L, "local b = D:getBlocks({0, 64, 0}, {15, 79, 15}) assert(#b == 4096)");
    for (auto _ : state)
        if (!_run(L, ref, state))
            break;
}
BENCHMARK(BM_GetBlocks4096Cells)->Unit(benchmark::kMillisecond);

// The queue's memory is what the heap grew by over the call.
void BM_FillBlock65536Cells(benchmark::State &state)
{
    lua_State *L = _lua();
    const int ref = _compile(L, "assert(D:fillBlock({0, 64, 0}, {63, 79, 63}, 'base:stone') == 65536)");
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        if (!_run(L, ref, state))
            break;
        state.PauseTiming();
        bytes = (double)(mallinfo2().uordblks - before);
        ws_edit_queue_free_all();
        state.ResumeTiming();
    }
    state.counters["queue_MB"] = bytes / (1024.0 * 1024.0);
    state.counters["bytes_per_cell"] = bytes / 65536.0;
}
BENCHMARK(BM_FillBlock65536Cells)->Unit(benchmark::kMillisecond);

void BM_BlockObjectReads100(benchmark::State &state)
{
    lua_State *L = _lua();
    const int ref = _compile(L, "for i = 0, 99 do local b = D:getBlock({i, 70, i % 64}) assert(b.fill) end");
    for (auto _ : state)
        if (!_run(L, ref, state))
            break;
}
BENCHMARK(BM_BlockObjectReads100)->Unit(benchmark::kMicrosecond);

} // namespace
