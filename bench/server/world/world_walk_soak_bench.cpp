// World service memory under a walking client: the real server program and
// one loopback client walking east through a generated world at 80 cells a
// second in the air, asking at every chunk it enters for the 3x3x3 chunks
// around it. Reports the server's resident memory at the start, half way and
// at the end of the walk (it should stay flat: settled chunks are evicted),
// and the chunks it served per second. The walk lasts 30 s;
// MAPLORN_BENCH_WALK_MINUTES=10 makes it the 10-minute walk.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_smoke.h"
#include "engine/process.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"

// Runs a real server as a child process, walks one client through its world and samples the
// child's resident memory from outside. The start function makes a temporary folder, launches the
// server in it and starts a thread that empties its output pipes. The ready check then polls the
// logs in that folder, and only after it succeeds does the benchmark connect, shake hands and sync
// assets. The walk loop alternates sending moves and chunk requests with counting the frames that
// came back. Teardown belongs to the struct's destructor, so early returns also stop the child and
// remove the folder.
struct _walk_server_t {
    process_t *process = nullptr;
    std::string folder;
    // Atomic because the drain thread reads it while the owning thread writes it.
    std::atomic<bool> draining{false};
    std::thread drain;

    // The order matters: the drain thread keeps reading while the server shuts down, as a child
    // blocked on a full pipe could not finish. It is joined before the process handle is
    // destroyed, because it reads through that handle. The wait for exit is bounded at 3000 polls
    // of 10 ms, about 30 s.
    ~_walk_server_t()
    {
        if (process) {
            process_signal_send(process, PROCESS_SIGNAL_STOP);
            for (int i = 0; i < 3000 && process_alive_check(process, nullptr); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        draining = false;
        if (drain.joinable())
            drain.join();
        process_destroy(process);
        // The error_code overload reports a failed removal through ec instead of throwing out of a
        // destructor.
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
};

static bool _walk_server_start(_walk_server_t *server, uint16_t port)
{
    char folder[] = "/tmp/maplorn_walk_bench_XXXXXX";
    if (!mkdtemp(folder))
        return false;
    server->folder = folder;
    std::vector<std::string> args = {"server",
                                     "--no-console",
                                     "--no-config",
                                     "--logs-dir=" + server->folder + "/logs",
                                     "--worlds-dir=" + server->folder + "/worlds",
                                     "--plugins-dir=" + server->folder + "/plugins",
                                     std::string("--assets-dir=") + MAPLORN_BASE_ASSETS_DIR,
                                     "--server.address=127.0.0.1",
                                     "--server.port=" + std::to_string(port),
                                     "--server.discoverable=false",
                                     "--server.spawn-pregen-radius=0",
                                     "--world.seed=7"};
    // These pointers refer to the strings in args, so args must stay alive and unchanged until
    // process_create has returned. The list ends with a null pointer, as argv requires.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string path = std::string(MAPLORN_BINARY_DIR) + "/server";
    server->process = process_create(path.c_str(), argv.data());
    if (!server->process)
        return false;
    // Set before the thread starts, or its loop could see false and end at once.
    server->draining = true;
    server->drain = std::thread([server] {
        char buffer[4096];
        while (server->draining) {
            bool any = process_stdout_read(server->process, buffer, sizeof(buffer)) > 0;
            // The read stands left of the || so that stderr is emptied even when stdout had data;
            // the other way round it would be skipped.
            any = process_stderr_read(server->process, buffer, sizeof(buffer)) > 0 || any;
            if (!any)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    return true;
}

// True once the run's log says the server is ready (bounded wait): assets
// asked for before then are refused.
static bool _walk_server_ready(_walk_server_t *server)
{
    // Gives up after 1200 rounds of 100 ms, about two minutes, or as soon as the process dies.
    // Each round reads the logs from the beginning, so a line half written in one round is found
    // whole in a later one.
    for (int i = 0; i < 1200 && process_alive_check(server->process, nullptr); i++) {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(server->folder + "/logs", ec)) {
            FILE *file = fopen(entry.path().c_str(), "r");
            std::string text;
            char buffer[4096];
            size_t n;
            while (file && (n = fread(buffer, 1, sizeof(buffer), file)) > 0)
                text.append(buffer, n);
            if (file)
                fclose(file);
            if (text.find("Server ready") != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Resident memory of the process in MiB, -1 when unreadable.
static double _rss_mib(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE *file = fopen(path, "r");
    if (!file)
        return -1.0;
    char line[256];
    double kib = -1.0;
    // The kernel gives the value in kB and atof stops at the unit: "VmRSS:  204800 kB" gives
    // 204800, returned as 200 MiB.
    while (fgets(line, sizeof(line), file))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = atof(line + 6);
    fclose(file);
    return kib < 0 ? -1.0 : kib / 1024.0;
}

static int32_t _chunk_of(double coordinate)
{
    // floor, not a plain cast, keeps negative coordinates right: -1.0 / 64 is -0.016, which floors
    // to chunk -1, while a cast would give 0.
    return (int32_t)std::floor(coordinate / 64.0);
}

static void BM_WalkMemory(benchmark::State &state)
{
    const char *minutes_text = getenv("MAPLORN_BENCH_WALK_MINUTES");
    // The environment variable wins even in a smoke run.
    const double seconds = minutes_text ? atof(minutes_text) * 60.0 : bench_smoke() ? 5.0 : 30.0;
    // Varies with the process id within 30000 to 49999, so that runs side by side are unlikely to
    // share a port.
    const uint16_t port = (uint16_t)(30000 + (getpid() + 7) % 20000);
    _walk_server_t server;
    net_test_client_t client;
    packet_handshake_response_t response{};
    uint8_t uuid[16];
    net_test_uuid(1, uuid);
    // The && chain stops at the first failure, so the client connects only to a server that
    // reported ready.
    bool joined = _walk_server_start(&server, port) && _walk_server_ready(&server) && client.connect(port) &&
                  client.handshake("walker", uuid, &response) && response.status == PACKET_HANDSHAKE_ACCEPTED;
    net_test_assets_t assets;
    if (!joined || !client.assets_sync(0, {}, &assets, 60000)) {
        state.SkipWithError("the server did not start or refused the walker");
        return;
    }
    double position[3] = {response.spawn_x, response.spawn_y, response.spawn_z};
    uint32_t sequence = 0;
    uint64_t chunks = 0, corrections = 0;
    double rss_start = 0, rss_half = 0, rss_end = 0;
    auto send_move = [&] {
        packet_player_move_t move{};
        move.x = position[0], move.y = position[1], move.z = position[2];
        move.dimension = response.spawn_dimension;
        move.sequence = ++sequence;
        client.send_packet(PACKET_PLAYER_MOVE, packet_player_move_write, move);
    };
    auto pump = [&] {
        net_test_frame_t frame;
        while (client.receive(&frame, 5))
        {
            chunks += frame.type == PACKET_CHUNK_DATA ? 1 : 0;
            corrections += frame.type == PACKET_PLAYER_MOVE ? 1 : 0;
        }
    };
    for (auto _ : state) {
        // Climbs 24 steps of 4 cells, 96 in all, over about 1.2 s before the first memory sample.
        for (int i = 0; i < 24; i++) {
            position[1] += 4.0;
            send_move();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        rss_start = _rss_mib(server.process->pid);
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::milliseconds((int64_t)(seconds * 1000.0));
        // Half the walk in milliseconds: 30 s times 500 is 15000.
        auto half = start + std::chrono::milliseconds((int64_t)(seconds * 500.0));
        // No real chunk has this index, so the first step always sends requests.
        int32_t last_cx = INT32_MIN;
        bool halfway = false;
        while (std::chrono::steady_clock::now() < end && !client.closed()) {
            // 4 cells every 50 ms make 80 cells a second, so a 64-cell chunk lasts 16 steps, or
            // 0.8 s. The deadline counts from the current step, so time lost in a slow one is not
            // caught up.
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            position[0] += 4.0;
            send_move();
            const int32_t cx = _chunk_of(position[0]), cy = _chunk_of(position[1]), cz = _chunk_of(position[2]);
            if (cx != last_cx) {
                last_cx = cx;
                for (int dx = -1; dx <= 1; dx++)
                    for (int dy = -1; dy <= 1; dy++)
                        for (int dz = -1; dz <= 1; dz++) {
                            packet_chunk_request_t request{response.spawn_dimension, cx + dx, cy + dy, cz + dz};
                            client.send_packet(PACKET_CHUNK_REQUEST, packet_chunk_request_write, request);
                        }
            }
            pump();
            // Sampled once, at the first step past the midpoint; a connection closed earlier
            // leaves the value at 0.
            if (!halfway && std::chrono::steady_clock::now() >= half) {
                halfway = true;
                rss_half = _rss_mib(server.process->pid);
            }
            std::this_thread::sleep_until(next);
        }
        rss_end = _rss_mib(server.process->pid);
    }
    state.counters["rss_start_mib"] = rss_start;
    state.counters["rss_half_mib"] = rss_half;
    state.counters["rss_end_mib"] = rss_end;
    // Steps the server refused or moved: a walk in the air should have none.
    state.counters["corrections"] = (double)corrections;
    state.counters["cells_walked"] = position[0] - response.spawn_x;
    // The rate divides by the wall time of the whole iteration, climb included.
    state.counters["chunks_served_per_s"] = benchmark::Counter((double)chunks, benchmark::Counter::kIsRate);
    if (client.closed())
        state.SkipWithError("the server closed the walker's connection");
}
// A single iteration, because position is not reset between iterations and each one overwrites the
// memory samples.
BENCHMARK(BM_WalkMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
