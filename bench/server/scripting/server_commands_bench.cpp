// The loopback round trip of one operator's remote line isServer() against
// the real server, as the client's Server.isServer() makes it (goal: p50
// under 5 ms).
#include "server/scripting/server_commands.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/packet_types.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// Sends one command at a time over a single connection and times it until the final response with
// the same request id has been decoded. Responses that carry another id or are not final are freed
// and passed over, while a failed wait or decode ends the run with an error. The samples are kept
// apart from the library's own timing, which gives no percentiles within a run.
bool _final_of(net_test_client_t &client, uint32_t id)
{
    net_test_frame_t frame;
    while (client.wait_for(PACKET_COMMAND_RESPONSE, &frame, 5000)) {
        packet_command_response_t packet{};
        if (!net_test_client_t::decode(frame, packet_command_response_read_alloc, &packet))
            return false;
        bool done = packet.request_id == id && packet.final;
        packet_command_response_free(&packet);
        client.skipped.clear();
        if (done)
            return true;
    }
    return false;
}

void BM_RemoteIsServerRoundTrip(benchmark::State &state)
{
    temp_dir_t dir;
    net_test_server_t server;
    server.console = true;
    // The name is made an operator before the client joins under it, and the log is awaited
    // because the console line is handled in the server's own time.
    if (!server.start(dir) || !server.console_line("Security.Ops.add('bench')") || !server.wait_log("bench")) {
        state.SkipWithError("the server did not start");
        return;
    }
    net_test_client_t client;
    uint8_t uuid[16];
    net_test_uuid(1, uuid);
    if (!client.connect(server.port) || !client.join("bench", uuid)) {
        state.SkipWithError("the client did not join");
        return;
    }
    std::vector<double> times;
    uint32_t id = 0;
    for (auto _ : state) {
        packet_command_request_t request{};
        request.request_id = ++id;
        snprintf(request.line, sizeof request.line, "isServer()");
        auto start = std::chrono::steady_clock::now();
        if (!client.send_packet(PACKET_COMMAND_REQUEST, packet_command_request_write, request) ||
            !_final_of(client, id)) {
            state.SkipWithError("no answer");
            break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        // Indexes into the sorted times: 500 samples give places 250 and 495, the latter the fifth
        // slowest. The empty check guards a run whose first request failed.
        state.counters["p50_ms"] = times[times.size() / 2];
        state.counters["p99_ms"] = times[times.size() * 99 / 100];
    }
    server.stop();
}
BENCHMARK(BM_RemoteIsServerRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(500);

} // namespace
