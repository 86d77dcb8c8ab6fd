// The whole-inventory send of a player with 128 filled slots (goal: under
// 200 us), and Players.list() typed into the real server's console with 64
// players connected (goal: under 1 ms a call).
#include "server/scripting/server_bindings.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/files.h"
#include "engine/ids.h"
#include "server/program/players.h"
#include "server/program/server_network.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// Measures one call inside this process and one inside a separate server. The inventory send needs
// its player's record on disk before players_init and the network registered with the bindings
// before the first send; it then runs with no client connected. The players list is timed by a Lua
// line that the server runs itself: the benchmark only types the line, looks for the printed
// result in the server's output and hands that figure to the library as manual time.
void BM_InventorySend128Slots(benchmark::State &state)
{
    char tmpl[] = "/tmp/maplorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string root = tmpl;
    file_dir_recursive_create((root + "/players").c_str());
    const char *id = "00000000-0000-1000-8000-000000000001";
    std::string inventory;
    for (int i = 0; i < 128; i++)
        inventory += std::string(i ? ", " : "") + "\"test:slot" + std::to_string(i) +
                     "\": {\"item\": \"base:stone\", \"count\": 12, \"temperature\": 301.5}";
    const std::string record = std::string("{\"uuid\": \"") + id +
                               "\", \"client_uuid\": \"10000000-0000-4000-8000-000000000001\", \"name\": \"p\", "
                               "\"mode\": \"DEFAULT\", \"inventory\": {" +
                               inventory + "}}";
    const std::string path = root + "/players/" + id + ".json";
    file_write(path.c_str(), record.data(), record.size());
    uuid_t uuid;
    server_network_config_t config{};
    server_network_t *network = server_network_create(&config);
    if (!uuid_parse(id, &uuid) || !players_init(root.c_str()) || !network) {
        state.SkipWithError("set-up failed");
        return;
    }
    server_bindings_register(network); // no console here: only the session is kept
    for (auto _ : state)
        server_inventory_send((const uint8_t *)&uuid);
    // Built once more after the timing to report how many slots the packet holds: 128 when the
    // whole record was loaded.
    packet_player_inventory_t packet{};
    if (server_inventory_packet_build((const uint8_t *)&uuid, &packet))
        state.counters["slots"] = packet.count;
    packet_player_inventory_free(&packet);
    players_shutdown();
    server_network_destroy(network);
    file_dir_remove(root.c_str());
}
BENCHMARK(BM_InventorySend128Slots)->Unit(benchmark::kMicrosecond);

void BM_PlayersList64Players(benchmark::State &state)
{
    temp_dir_t dir;
    net_test_server_t server;
    server.console = true;
    if (!server.start(dir, {"--server.max-players=100"})) {
        state.SkipWithError("the server did not start");
        return;
    }
    // Holds the connections open while the calls are timed. Declared after server, so on an early
    // return the clients are destroyed first.
    std::vector<std::unique_ptr<net_test_client_t>> clients;
    for (uint32_t i = 0; i < 64; i++) {
        auto client = std::make_unique<net_test_client_t>();
        uint8_t uuid[16];
        net_test_uuid(i + 1, uuid);
        if (!client->connect(server.port) || !client->join(("p" + std::to_string(i)).c_str(), uuid)) {
            state.SkipWithError("a client did not join");
            return;
        }
        clients.push_back(std::move(client));
    }
    int round = 0;
    for (auto _ : state) {
        // 1,000 calls timed inside the server; the console round trip is not.
        const std::string tag = "@" + std::to_string(++round);
        // os.clock() counts seconds, and seconds x 1,000,000 / 1,000 calls is seconds x 1000: 0.2
        // s for the loop prints 200, the microseconds per call.
        server.console_line("local t = os.clock() for i = 1, 1000 do Players.list() end print('" + tag +
                            "', (os.clock() - t) * 1000)");
        // Negative means no answer yet; 3000 waits of 10 ms give the console about 30 s.
        double per_call_us = -1;
        for (int i = 0; i < 3000 && per_call_us < 0; i++) {
            const std::string out = server.output();
            // print puts a tab between its values, so the tab tells the result from an echo of the
            // typed line, where a quote follows the tag, and @1 from @10. The newline is awaited
            // so that a half-written number is not parsed.
            const size_t at = out.find(tag + "\t");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                per_call_us = std::stod(out.substr(at + tag.size() + 1));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (per_call_us < 0) {
            state.SkipWithError("no answer from the console");
            break;
        }
        state.SetIterationTime(per_call_us / 1e6);
    }
    server.stop();
}
// The count is fixed because the library sees only the time of one call, and would otherwise
// repeat the 1,000-call loop very many times to fill its minimum run time.
BENCHMARK(BM_PlayersList64Players)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

} // namespace
