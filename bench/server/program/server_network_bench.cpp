// Server network session under load: 500 loopback clients past the handshake
// ping the real server program over TCP, all served by its one network
// worker. Reports the frames the server decodes (and answers) per second.
// MAPLORN_BENCH_SOAK=1 adds the 60 s soak: every client pings every 100 ms
// and every one of them must stay connected.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "net/packet_types.h"
#include "tests/support/net_test_client.h"

// Runs the server binary as a child process and drives it from one thread over many loopback
// connections. The first benchmark to ask builds the fleet through _fleet_start; later ones get
// the same static object, so connections and a failed start carry over. A round sends its pings to
// the whole fleet before it reads the first pong, and only pongs that come back are counted. A
// second thread empties the server's output meanwhile.
#define _CLIENTS 500
#define _PINGS_PER_CLIENT 8

struct _fleet_t {
    process_t *server = nullptr;
    std::string folder;
    uint16_t port = 0;
    std::atomic<bool> draining{false};
    std::thread drain;
    std::vector<std::unique_ptr<net_test_client_t>> clients;
    bool ok = false;

    // The drain thread keeps reading until the server has exited or about 10 s (1000 x 10 ms) have
    // passed, so that a full output pipe can't hold up the shutdown. It uses the server handle, so
    // it is joined before process_destroy.
    ~_fleet_t()
    {
        clients.clear();
        if (server) {
            process_signal_send(server, PROCESS_SIGNAL_STOP);
            for (int i = 0; i < 1000 && process_alive_check(server, nullptr); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        draining = false;
        if (drain.joinable())
            drain.join();
        process_destroy(server);
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
};

static bool _fleet_start(_fleet_t *fleet)
{
    char folder[] = "/tmp/maplorn_net_bench_XXXXXX";
    if (!mkdtemp(folder))
        return false;
    fleet->folder = folder;
    // Spread by process id over 30000 to 49999, so that two runs at once rarely meet: pid 123456
    // gives 30000 + 3456 = 33456.
    fleet->port = (uint16_t)(30000 + getpid() % 20000);
    std::vector<std::string> args = {"server",
                                     "--no-console",
                                     "--no-config",
                                     "--logs-dir=" + fleet->folder + "/logs",
                                     "--worlds-dir=" + fleet->folder + "/worlds",
                                     "--plugins-dir=" + fleet->folder + "/plugins",
                                     std::string("--assets-dir=") + MAPLORN_BASE_ASSETS_DIR,
                                     "--server.address=127.0.0.1",
                                     "--server.port=" + std::to_string(fleet->port),
                                     "--server.max-players=1000",
                                     "--server.discoverable=false"};
    // The pointers lead into the strings of args, so args must stay unchanged until process_create
    // has returned.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string path = std::string(MAPLORN_BINARY_DIR) + "/server";
    fleet->server = process_create(path.c_str(), argv.data());
    if (!fleet->server)
        return false;
    // Set before the thread starts, or its loop could find false and end at once.
    fleet->draining = true;
    fleet->drain = std::thread([fleet] {
        char buffer[4096];
        while (fleet->draining) {
            bool any = process_stdout_read(fleet->server, buffer, sizeof(buffer)) > 0;
            // The read stands left of || so that stderr is read even when stdout had data.
            any = process_stderr_read(fleet->server, buffer, sizeof(buffer)) > 0 || any;
            if (!any)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (uint32_t i = 0; i < _CLIENTS; i++) {
        auto client = std::make_unique<net_test_client_t>();
        uint8_t uuid[16];
        net_test_uuid(i + 1, uuid);
        packet_handshake_response_t response{};
        bool joined = false;
        // The first client waits for the server to come up.
        for (int attempt = 0; attempt < (i == 0 ? 600 : 1) && !joined; attempt++) {
            // Each its own name: a name belongs to the first record that used it.
            const std::string name = "bench" + std::to_string(i);
            joined = client->connect(fleet->port) && client->handshake(name.c_str(), uuid, &response) &&
                     response.status == PACKET_HANDSHAKE_ACCEPTED;
            if (!joined)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!joined)
            return false;
        fleet->clients.push_back(std::move(client));
    }
    return true;
}

static _fleet_t *_fleet(void)
{
    static std::unique_ptr<_fleet_t> fleet;
    if (!fleet) {
        fleet = std::make_unique<_fleet_t>();
        // A failed start is kept too: ok stays false, so later calls return null at once instead
        // of trying again.
        fleet->ok = _fleet_start(fleet.get());
    }
    return fleet->ok ? fleet.get() : nullptr;
}

// One round: every client sends count pings, then every answer is read.
// Returns the pongs received.
static uint64_t _round(_fleet_t *fleet, int count)
{
    // Each client's pings leave in one write, as a busy client's frames do.
    std::vector<uint8_t> batch;
    for (int i = 0; i < count; i++) {
        uint8_t frame[14];
        net_buffer_t b = net_buffer_writer(frame, sizeof(frame));
        // The payload is one 8-byte number, which leaves 6 of the 14 bytes for the header. The
        // whole array is copied, so its size must match what is written; 8 pings make a batch of
        // 112 bytes.
        packet_frame_header_t header{8, PACKET_PING};
        packet_frame_header_write(&b, &header);
        packet_ping_write(&b, (uint64_t)i);
        batch.insert(batch.end(), frame, frame + sizeof(frame));
    }
    for (auto &client : fleet->clients)
        if (!client->closed())
            client->send_raw(batch.data(), batch.size());
    uint64_t pongs = 0;
    for (auto &client : fleet->clients) {
        net_test_frame_t frame;
        // The first failed wait ends this client's loop, so a silent client costs one timeout, not
        // count of them.
        for (int i = 0; i < count && client->wait_for(PACKET_PONG, &frame, 2000); i++)
            pongs++;
        client->skipped.clear();
    }
    return pongs;
}

static uint64_t _connected(_fleet_t *fleet)
{
    uint64_t connected = 0;
    for (auto &client : fleet->clients)
        connected += client->closed() ? 0 : 1;
    return connected;
}

static void BM_PingFleet(benchmark::State &state)
{
    _fleet_t *fleet = _fleet();
    if (!fleet) {
        state.SkipWithError("the server or its clients did not start");
        return;
    }
    uint64_t frames = 0;
    for (auto _ : state)
        frames += _round(fleet, _PINGS_PER_CLIENT);
    state.counters["frames_decoded_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    state.counters["clients_connected"] = (double)_connected(fleet);
}
// Real time, since the work is done in another process: a rate over this thread's own processor
// time would leave out its waiting and come out too high.
BENCHMARK(BM_PingFleet)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_PingFleetSoak60s(benchmark::State &state)
{
    _fleet_t *fleet = _fleet();
    if (!fleet) {
        state.SkipWithError("the server or its clients did not start");
        return;
    }
    uint64_t frames = 0;
    for (auto _ : state) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            // Taken before the round, so the round's own time counts towards the 100 ms. A slower
            // round is followed by the next at once, with no burst to catch up.
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            frames += _round(fleet, 1);
            std::this_thread::sleep_until(next);
        }
    }
    state.counters["frames_decoded_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    state.counters["clients_connected"] = (double)_connected(fleet);
    if (_connected(fleet) != _CLIENTS)
        state.SkipWithError("clients were dropped during the soak");
}

// Runs during static initialisation, so the benchmark is registered before main. Only the
// variable's presence counts: even 0 turns the soak on.
static int _soak_register = [] {
    if (getenv("MAPLORN_BENCH_SOAK"))
        benchmark::RegisterBenchmark("BM_PingFleetSoak60s", BM_PingFleetSoak60s)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    return 0;
}();
