// Client network session on loopback: how many frames per second its worker
// receives and dispatches from a server that streams PONGs, and how long a
// reliable send takes from the calling thread to the server's socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/session/client_network.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/packets_conn.h"

namespace {

const uint8_t k_uuid[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The server's end of one connection. It does not keep or check what the client sends, it only
// counts frames, and that count is all the benchmarks need.
struct _bench_peer_t {
    socket_t *listener = nullptr;
    socket_t *conn = nullptr;
    net_stream_t stream{};
    uint16_t port = 0;
    uint64_t frames = 0;

    ~_bench_peer_t()
    {
        net_stream_buffers_free(&stream);
        if (conn)
            socket_destroy(conn);
        if (listener)
            socket_destroy(listener);
    }
    bool open()
    {
        listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        if (!listener || !socket_reuse_addr_set(listener, true))
            return false;
        // Takes the first free port from 41000 to 41099. If none can be bound, port stays 0 and
        // open() returns false.
        for (uint16_t candidate = 41000; candidate < 41100; candidate++) {
            if (socket_bind(listener, "127.0.0.1", candidate)) {
                port = candidate;
                break;
            }
        }
        return port && socket_listen(listener, 1);
    }
    // Makes one attempt; the session's constructor repeats it until the client has connected.
    bool accept()
    {
        char address[64];
        uint16_t from = 0;
        conn = socket_accept(listener, address, sizeof address, &from);
        if (!conn)
            return false;
        // Makes reads return when no more data is there, so receive() can go back to its poll.
        socket_nonblocking_set(conn, true);
        stream.socket = conn;
        return true;
    }
    static bool _count(uint16_t, const uint8_t *, uint32_t, void *user)
    {
        ((_bench_peer_t *)user)->frames++;
        return true;
    }
    // Waits until `count` more frames have arrived.
    bool receive(uint64_t count)
    {
        // The goal counts from the present total. If two frames arrive while one was wanted, the
        // extra one is in frames already and does not count for the next call.
        uint64_t goal = frames + count;
        for (int i = 0; i < 100000 && frames < goal; i++) {
            socket_poll_entry_t entry{conn, SOCKET_POLL_READ, 0};
            // The 50 ms is an upper limit: the poll ends as soon as data arrives, so it adds no
            // fixed delay to the latency samples.
            socket_poll(&entry, 1, 50);
            if (net_stream_recv(&stream, _count, this) == NET_STREAM_RECV_CLOSED)
                return false;
        }
        return frames >= goal;
    }
    // Waits for the client's first frame, whatever its type, and answers with a handshake
    // response. Each step runs only if the one before it worked.
    bool handshake()
    {
        if (!receive(1))
            return false;
        packet_handshake_response_t response{};
        response.tick_rate = 20;
        uint8_t bytes[256];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        return packet_handshake_response_write(&buffer, &response) &&
               net_stream_out_append(&stream, PACKET_HANDSHAKE_RESPONSE, bytes, (size_t)buffer.position) &&
               net_stream_flush(&stream, nullptr);
    }
};

// Sets up a client connected to the peer and past the handshake. ok becomes true only at the very
// end, so a benchmark can test it once and skip if any step failed.
struct _bench_session_t {
    std::string dir;
    std::filesystem::path saved;
    client_network_t *net = nullptr;
    _bench_peer_t peer;
    bool ok = false;

    _bench_session_t()
    {
        dir = (std::filesystem::temp_directory_path() / ("maplorn_client_bench_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        // The session's cache folder is relative to the working folder.
        saved = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        intern_init();
        events_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        net_channels_init();
        net = client_network_create();
        // Leaving early still ends the constructor normally, so the destructor runs and cleans up
        // whatever was set up.
        if (!net || !peer.open() || !client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "bench", ""))
            return;
        // Gives the client's connection up to 200 x 5 ms, about one second, to arrive.
        for (int i = 0; i < 200 && !peer.conn; i++) {
            peer.accept();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!peer.conn || !peer.handshake())
            return;
        // The peer sends a handshake response and no server status, so this is the state the
        // session is expected to rest in. It gets about 2 seconds to reach it.
        for (int i = 0; i < 400 && client_network_state_get(net) != CLIENT_CONN_AWAITING_SERVER; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ok = client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER;
    }
    ~_bench_session_t()
    {
        // The client is destroyed before the channels, logger and events, and the working folder
        // is restored before the temp folder is deleted.
        client_network_destroy(net);
        net_channels_shutdown();
        logger_shutdown();
        events_shutdown();
        std::filesystem::current_path(saved);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

} // namespace

static void BM_ClientReceiveFrames(benchmark::State &state)
{
    _bench_session_t session;
    if (!session.ok) {
        state.SkipWithError("no session");
        return;
    }
    // One batch of PONG frames, written in one go as a server would.
    const int batch = 4096;
    std::vector<uint8_t> bytes;
    // The whole batch is encoded before the timed loop and sent again in each iteration, so
    // encoding is not measured.
    for (int i = 0; i < batch; i++) {
        uint8_t frame[16];
        net_buffer_t buffer = net_buffer_writer(frame, sizeof frame);
        // The 8 is the size of the content, which is the single 64-bit time written below.
        packet_frame_header_t header{8, PACKET_PONG};
        packet_frame_header_write(&buffer, &header);
        net_buffer_write_u64(&buffer, time_monotonic_us_get());
        bytes.insert(bytes.end(), frame, frame + buffer.position);
    }
    uint64_t received = 0;
    for (auto _ : state) {
        // Read before anything is sent. Taken later, it could already include frames of this
        // batch, and the wait below would never reach 4096.
        uint64_t before = session.net->frames_received.load();
        size_t sent = 0;
        // The socket does not block, so a send may take part of the bytes or none. It goes on from
        // the offset reached and yields while the buffer is full.
        while (sent < bytes.size()) {
            int64_t n = socket_send(session.peer.conn, bytes.data() + sent, bytes.size() - sent);
            if (n > 0)
                sent += (size_t)n;
            else
                std::this_thread::yield();
        }
        // The iteration ends once the worker has counted the full batch, so receiving is measured
        // and not just sending.
        while (session.net->frames_received.load() - before < (uint64_t)batch)
            std::this_thread::yield();
        received += batch;
    }
    // The library divides this by the elapsed time: one batch of 4096 frames in 2 ms would show as
    // 2,048,000 per second.
    state.counters["frames_per_s"] = benchmark::Counter((double)received, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientReceiveFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_ClientSendLatency(benchmark::State &state)
{
    _bench_session_t session;
    if (!session.ok) {
        state.SkipWithError("no session");
        return;
    }
    // One sample per iteration is kept, as percentiles cannot be had from the library's average.
    std::vector<double> samples;
    const char text[] = "latency";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Timed from the call on this thread until the peer has read one frame. No answer is sent
        // back, so a sample is one way and not a round trip. The content is 8 bytes, seven letters
        // and the closing zero.
        if (!client_network_send_reliable(session.net, PACKET_MESSAGE, text, sizeof text) ||
            !session.peer.receive(1)) {
            state.SkipWithError("send failed");
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // With no samples, the indexes below would read outside the vector.
    if (samples.empty())
        return;
    // Sorting makes an index a percentile: with 200 samples the median is at 100 and p99 at 200 *
    // 99 / 100 = 198. A single sample gives index 0 for both.
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
// Real time, since the delay lies partly in the client's worker thread, whose work does not show
// in this thread's processor time.
BENCHMARK(BM_ClientSendLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
