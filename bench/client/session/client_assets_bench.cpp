// Entering the game through the asset sync with 2,000 bundles from a loopback
// peer: cold (every bundle downloaded, stored and loaded) and warm (the cache
// already matches, nothing is downloaded). Measured from connect to in game.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/session/client_network.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "net/packets_conn.h"

namespace {

const uint8_t k_uuid[16] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
const int k_bundles = 2000;

// Keeps the packed bytes beside the manifest entry, so joining has only to send them and no
// compression is timed.
struct _bundle_t {
    packet_asset_bundle_t entry;
    std::vector<uint8_t> stored;
};

// The server's side of the connection, driven step by step from the benchmark's own thread. The
// listener and port last for the whole benchmark, while conn, stream and types belong to one
// connection and are reset by drop().
struct _peer_t {
    socket_t *listener = nullptr;
    socket_t *conn = nullptr;
    net_stream_t stream{};
    uint16_t port = 0;
    std::vector<uint16_t> types;

    ~_peer_t()
    {
        drop();
        if (listener)
            socket_destroy(listener);
    }
    // Ends one connection but keeps the listener, so the next join uses the same port. The buffers
    // are freed before the stream is overwritten, or their pointers would be lost. It also works
    // when nothing was accepted.
    void drop()
    {
        net_stream_buffers_free(&stream);
        stream = net_stream_t{};
        if (conn)
            socket_destroy(conn);
        conn = nullptr;
        types.clear();
    }
    bool open()
    {
        listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        if (!listener || !socket_reuse_addr_set(listener, true))
            return false;
        // Takes the first port from 41200 to 41299 that can be bound; port stays 0 if none can,
        // and open() then fails.
        for (uint16_t candidate = 41200; candidate < 41300 && !port; candidate++)
            if (socket_bind(listener, "127.0.0.1", candidate))
                port = candidate;
        return port && socket_listen(listener, 1);
    }
    bool accept()
    {
        // Tries up to 400 times with 2 ms between, so about 0.8 seconds of pauses before giving
        // up.
        for (int i = 0; i < 400 && !conn; i++) {
            char address[64];
            uint16_t from = 0;
            conn = socket_accept(listener, address, sizeof address, &from);
            if (!conn)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!conn)
            return false;
        // Lets wait_for() and flush() do their own waiting instead of blocking inside a read or
        // write.
        socket_nonblocking_set(conn, true);
        stream.socket = conn;
        return true;
    }
    // Notes only the type of each frame and drops its content.
    static bool _collect(uint16_t type, const uint8_t *, uint32_t, void *user)
    {
        ((_peer_t *)user)->types.push_back(type);
        return true;
    }
    // Waits for a frame of one type, up to 2000 polls of 5 ms or about 10 seconds. Frames already
    // collected are looked at before the socket is.
    bool wait_for(uint16_t type)
    {
        for (int i = 0; i < 2000; i++) {
            for (uint16_t seen : types)
                if (seen == type) {
                    // Forgets the other collected frames as well, so callers wait for types in the
                    // order the client sends them.
                    types.clear();
                    return true;
                }
            socket_poll_entry_t entry{conn, SOCKET_POLL_READ, 0};
            socket_poll(&entry, 1, 5);
            if (net_stream_recv(&stream, _collect, this) == NET_STREAM_RECV_CLOSED)
                return false;
        }
        return false;
    }
    // Only queues the frame; nothing is sure to leave before flush().
    bool send(uint16_t type, const void *bytes, size_t size)
    {
        return net_stream_out_append(&stream, type, bytes, size);
    }
    bool flush()
    {
        // A non-blocking socket may take just part of the queue, so this repeats until nothing is
        // left, yielding so that the client's worker can read.
        while (net_stream_unsent_get(&stream) > 0) {
            if (!net_stream_flush(&stream, nullptr))
                return false;
            if (net_stream_unsent_get(&stream) > 0)
                std::this_thread::yield();
        }
        return true;
    }
};

// Holds everything for one benchmark: the engine services, the client, the peer and the prepared
// bundles. The constructor does the costly setup before timing starts, then join() and leave() are
// called in pairs.
struct _bench_t {
    std::string dir;
    std::filesystem::path saved;
    client_network_t *net = nullptr;
    assets_api_t *assets = nullptr;
    _peer_t peer;
    std::vector<_bundle_t> bundles;
    uint64_t set_key = 0;
    bool ok = false;

    _bench_t()
    {
        dir = (std::filesystem::temp_directory_path() / ("maplorn_assets_bench_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        saved = std::filesystem::current_path();
        // The cache folder is a relative path, so working inside the temp folder keeps it away
        // from real data and lets the benchmark delete it.
        std::filesystem::current_path(dir);
        intern_init();
        events_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        net_channels_init();
        assets = assets_init();
        for (int i = 0; i < k_bundles; i++) {
            // Content and length differ between bundles. Number 301, for instance, has hardness
            // 301 % 7 = 0 and a note of 200 + 301 % 300 = 201 letters.
            std::string text = "{\"id\":\"bench:block" + std::to_string(i) + "\",\"hardness\":" + std::to_string(i % 7) +
                               ",\"tags\":[\"bench\",\"stone\"],\"note\":\"" + std::string(200 + i % 300, 'x') + "\"}";
            _bundle_t bundle{};
            snprintf(bundle.entry.name, sizeof bundle.entry.name, "bench/blocks/b%04d.json", i);
            size_t size = 0;
            uint8_t *packed = net_compress_alloc(text.data(), text.size(), &size);
            // Copied into the vector, so the packed buffer can be released at once with mem_free.
            bundle.stored.assign(packed, packed + size);
            mem_free(packed);
            bundle.entry.raw_size = (uint32_t)text.size();
            bundle.entry.stored_size = (uint32_t)size;
            bundle.entry.compressed = 1;
            // Made from the name and the uncompressed size, not from the packed bytes.
            bundle.entry.key = net_asset_bundle_key(bundle.entry.name, text.size());
            // The key of the whole set is the sum of the bundle keys, wrapping at 64 bits, so
            // their order does not matter.
            set_key += bundle.entry.key;
            bundles.push_back(bundle);
        }
        net = client_network_create();
        ok = net && peer.open();
    }
    ~_bench_t()
    {
        // The client goes first, while the channels, logger and events it was created on still
        // exist.
        client_network_destroy(net);
        if (assets)
            assets_shutdown(assets);
        net_channels_shutdown();
        logger_shutdown();
        events_shutdown();
        // The old working folder is restored before the temp folder is removed, so the process is
        // not left in a deleted folder.
        std::filesystem::current_path(saved);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // One connection from connect to in game; false when it did not get there.
    bool join()
    {
        // Plays the server's half of the join in a fixed order. Connecting comes first, as
        // accept() has nothing to take before it, and the short-circuit stops at the first step
        // that fails.
        if (!client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "bench", "") || !peer.accept() ||
            !peer.wait_for(PACKET_HANDSHAKE_REQUEST))
            return false;
        uint8_t bytes[256];
        packet_handshake_response_t response{};
        response.tick_rate = 20;
        // Also decides the client's cache folder: 0x42 followed by zero bytes gives the name
        // 42000000-0000-0000-0000-000000000000 that is looked for below.
        response.world_id[0] = 0x42;
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        packet_handshake_response_write(&buffer, &response);
        peer.send(PACKET_HANDSHAKE_RESPONSE, bytes, (size_t)buffer.position);
        packet_server_status_t status{};
        status.phase = 2;
        // Tells the client the key of the full set, which it can compare with its cache before it
        // asks for assets.
        status.asset_set_key = set_key;
        buffer = net_buffer_writer(bytes, sizeof bytes);
        packet_server_status_write(&buffer, &status);
        peer.send(PACKET_SERVER_STATUS, bytes, (size_t)buffer.position);
        if (!peer.flush() || !peer.wait_for(PACKET_ASSETS_REQUEST))
            return false;
        // Cold joins get every bundle; a warm client asked with a matching key.
        bool cold = !std::filesystem::exists("cache/servers/42000000-0000-0000-0000-000000000000/manifest.json");
        // Stays empty for a warm join, so the manifest then lists 0 bundles and no chunks follow.
        std::vector<packet_asset_bundle_t> entries;
        if (cold)
            for (const _bundle_t &b : bundles)
                entries.push_back(b.entry);
        packet_assets_manifest_t manifest{(uint32_t)entries.size(), entries.data(), 0, nullptr};
        // One buffer of 1 MiB serves the manifest and then each chunk. If 2,000 entries did not
        // fit, the write would fail and the join return false.
        std::vector<uint8_t> big(1 << 20);
        buffer = net_buffer_writer(big.data(), big.size());
        if (!packet_assets_manifest_write(&buffer, &manifest))
            return false;
        peer.send(PACKET_ASSETS_MANIFEST, big.data(), (size_t)buffer.position);
        for (uint32_t i = 0; cold && i < bundles.size(); i++) {
            buffer = net_buffer_writer(big.data(), big.size());
            // The number i matches the bundle's place in the manifest, so both must keep the same
            // order. Each bundle goes out whole, as a single chunk from offset 0.
            packet_asset_chunk_t chunk{i, 0, (uint32_t)bundles[i].stored.size(), bundles[i].stored.data()};
            packet_asset_chunk_write(&buffer, &chunk);
            peer.send(PACKET_ASSETS_CHUNK, big.data(), (size_t)buffer.position);
        }
        // These two frames carry no content and close the sequence, so they are queued after the
        // last chunk.
        peer.send(PACKET_REGISTRY_SYNC, nullptr, 0);
        peer.send(PACKET_ASSETS_END, nullptr, 0);
        // All the frames queued since the manifest are pushed out here.
        if (!peer.flush())
            return false;
        // Looks every 0.5 ms, for about 10 seconds at most, so a measured join can be roughly one
        // such step too long.
        for (int i = 0; i < 20000 && client_network_state_get(net) != CLIENT_CONN_IN_GAME; i++)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        return client_network_state_get(net) == CLIENT_CONN_IN_GAME;
    }
    void leave()
    {
        client_network_disconnect(net);
        // The next join must start from a disconnected client, so this waits up to about 2 seconds
        // before the peer closes its end.
        for (int i = 0; i < 2000 && client_network_state_get(net) != CLIENT_CONN_DISCONNECTED; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peer.drop();
    }
};

void _join_bench(benchmark::State &state, bool warm)
{
    _bench_t bench;
    if (!bench.ok) {
        state.SkipWithError("no session");
        return;
    }
    // One untimed join fills the cache. leave() runs even if it failed, so the connection is ended
    // before the benchmark is skipped.
    if (warm) {
        bool joined = bench.join();
        bench.leave();
        if (!joined) {
            state.SkipWithError("first join failed");
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // A cold run deletes the cache before each join, with the clock paused, or the second
        // iteration would already be warm.
        if (!warm)
            std::filesystem::remove_all("cache");
        state.ResumeTiming();
        if (!bench.join()) {
            state.SkipWithError("join failed");
            return;
        }
        // Disconnecting is kept out of the measured time.
        state.PauseTiming();
        bench.leave();
        state.ResumeTiming();
    }
}

} // namespace

static void BM_ClientJoinCold2000Bundles(benchmark::State &state)
{
    _join_bench(state, false);
}
// Real time is used because the client's work happens on other threads and this one mostly sleeps;
// its own processor time would miss most of the join.
BENCHMARK(BM_ClientJoinCold2000Bundles)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_ClientJoinWarm2000Bundles(benchmark::State &state)
{
    _join_bench(state, true);
}
BENCHMARK(BM_ClientJoinWarm2000Bundles)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
