// Wire protocol: packets encoded and decoded per second for the small packets
// every player produces (PLAYER_MOVE, BLOCK_UPDATE), MB/s of chunk bytes
// through CHUNK_DATA with and without zstd, and frames per second through the
// framed stream over a socket pair. The reference for the chunk figures is a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/platform.h"
#include "net/net_compress.h"
#include "net/net_stream.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"

// Writes one packet into a stack buffer and reads it back from the same bytes, so a pass costs one
// encode and one decode with no allocation here.
static void BM_PlayerMoveEncodeDecode(benchmark::State &state)
{
    packet_player_move_t in = {10.5, 64.0, -3.25, 0.1f, -9.8f, 0.0f, 1.57f, -0.2f, 0, 1, 1};
    packet_player_move_t out;
    uint8_t mem[PACKET_PLAYER_MOVE_SIZE];
    for (auto _ : state) {
        net_buffer_t w = net_buffer_writer(mem, sizeof mem);
        packet_player_move_write(&w, &in);
        // The reader is limited to the bytes just written, not to the whole buffer.
        net_buffer_t r = net_buffer_reader(mem, w.position);
        packet_player_move_read(&r, &out);
        benchmark::DoNotOptimize(out);
        // Changes the input on every pass, so the encoded bytes cannot be treated as constant.
        in.sequence++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayerMoveEncodeDecode);

// range(0): 0 a typical update (a block, one status, two strata), 1 the
// largest (6 statuses, 15 strata, 4 gases).
static void BM_BlockUpdateEncodeDecode(benchmark::State &state)
{
    // Zeroed first, so fields not set below, the gas entries among them, are encoded as zeros even
    // when gas_count is 4.
    packet_block_update_t in{};
    in.x = 100;
    in.y = 64;
    in.z = -20;
    in.block = 12;
    in.amount = 256;
    in.temperature = 3.5f;
    bool largest = state.range(0) == 1;
    in.status_count = largest ? 6 : 1;
    for (int i = 0; i < in.status_count; i++)
        in.statuses[i] = status_entry_t{(uint16_t)(i + 1), 0, 1.0f};
    in.strata_count = largest ? 15 : 2;
    for (int i = 0; i < in.strata_count; i++) {
        in.strata[i].matter = (uint16_t)(20 + i);
        in.strata[i].amount = 16;
    }
    in.gas_count = largest ? 4 : 0;
    packet_block_update_t out;
    // Sized for the largest packet, so both arguments share one buffer size.
    uint8_t mem[PACKET_BLOCK_UPDATE_MAX];
    for (auto _ : state) {
        net_buffer_t w = net_buffer_writer(mem, sizeof mem);
        packet_block_update_write(&w, &in);
        net_buffer_t r = net_buffer_reader(mem, w.position);
        packet_block_update_read(&r, &out);
        benchmark::DoNotOptimize(out);
        in.x++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockUpdateEncodeDecode)->Arg(0)->Arg(1);

// A stand-in for one chunk's serialisation: 64^3 u16 palette indices of
// terrain (stone with a few ores below a rolling surface, air above) behind a
// small palette, about 512 KiB.
static const std::vector<uint8_t> &chunk_bytes(void)
{
    // Filled on the first call and shared by the chunk benchmarks, so all of them work on
    // identical bytes. A non-empty vector is the sign that it has been built.
    static std::vector<uint8_t> bytes;
    if (!bytes.empty())
        return bytes;
    // The fixed seed gives the same ores in every run, which keeps the compression ratio
    // comparable between runs.
    std::mt19937 gen(11);
    const char palette[] = "base:air base:stone base:dirt base:grass base:coal_ore base:iron_ore";
    // sizeof counts the closing zero byte too, so the palette takes 69 bytes and the whole chunk
    // 524,357.
    bytes.assign(palette, palette + sizeof palette);
    for (int y = 0; y < 64; y++)
        for (int z = 0; z < 64; z++)
            for (int x = 0; x < 64; x++) {
                // The surface lies between 40 and 48. For x = 1 and z = 2 it is 40 + 13 % 9 = 44:
                // grass at 44, dirt at 43 and 42, stone from 41 down and air from 45 up. The ids
                // are positions in the palette text.
                int surface = 40 + (x * 7 + z * 3) % 9;
                uint16_t id = y > surface ? 0 : y == surface ? 3 : y > surface - 3 ? 2 : 1;
                // About one stone cell in 50 becomes ore, id 4 or 5. The generator is drawn from
                // only for stone, so a change to the terrain shifts every later ore as well.
                if (id == 1 && gen() % 50 == 0)
                    id = (uint16_t)(4 + gen() % 2);
                // Low byte first, whatever the byte order of the machine.
                bytes.push_back((uint8_t)id);
                bytes.push_back((uint8_t)(id >> 8));
            }
    return bytes;
}

// range(0): 0 raw bytes, 1 zstd.
static void BM_ChunkDataEncode(benchmark::State &state)
{
    const std::vector<uint8_t> &raw = chunk_bytes();
    bool zstd = state.range(0) == 1;
    // The extra 64 bytes leave room for the header in front of the raw bytes.
    std::vector<uint8_t> payload(raw.size() + 64);
    for (auto _ : state) {
        net_buffer_t w = net_buffer_writer(payload.data(), payload.size());
        // The last field is the raw size when the body is compressed and 0 when it is plain; the
        // decode benchmark picks its branch by it.
        packet_chunk_data_header_t h = {0, 1, 2, 3, zstd ? (uint32_t)raw.size() : 0};
        packet_chunk_data_header_write(&w, &h);
        if (zstd) {
            size_t n = 0;
            uint8_t *z = net_compress_alloc(raw.data(), raw.size(), &n);
            net_buffer_write_bytes(&w, z, n);
            // The compressed buffer belongs to the caller and is new on each pass, so its
            // allocation and release are part of the measured time.
            mem_free(z);
        } else {
            net_buffer_write_bytes(&w, raw.data(), raw.size());
        }
        benchmark::DoNotOptimize(payload.data());
    }
    // Counts raw bytes in both modes, so the zstd figure compares with the plain one and with the
    // reference copy.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
}
BENCHMARK(BM_ChunkDataEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The payload is encoded once before the loop, so only the header read and the unpacking or
// copying of the body are timed.
static void BM_ChunkDataDecode(benchmark::State &state)
{
    const std::vector<uint8_t> &raw = chunk_bytes();
    bool zstd = state.range(0) == 1;
    std::vector<uint8_t> payload(raw.size() + 64);
    net_buffer_t w = net_buffer_writer(payload.data(), payload.size());
    packet_chunk_data_header_t h = {0, 1, 2, 3, zstd ? (uint32_t)raw.size() : 0};
    packet_chunk_data_header_write(&w, &h);
    if (zstd) {
        size_t n = 0;
        uint8_t *z = net_compress_alloc(raw.data(), raw.size(), &n);
        net_buffer_write_bytes(&w, z, n);
        mem_free(z);
        state.counters["ratio"] = (double)raw.size() / (double)n;
    } else {
        net_buffer_write_bytes(&w, raw.data(), raw.size());
    }
    // The vector is larger than what was written, so the reader must get this length; otherwise
    // the unused tail would count as body.
    size_t payload_size = w.position;
    std::vector<uint8_t> chunk(raw.size());
    for (auto _ : state) {
        net_buffer_t r = net_buffer_reader(payload.data(), payload_size);
        packet_chunk_data_header_t in;
        packet_chunk_data_header_read(&r, &in);
        if (in.raw_size) {
            size_t n = 0;
            // After the header read, r.position is the start of the compressed body and the
            // remaining count is its length. The body is unpacked straight from the payload, into
            // a buffer that is released on every pass.
            uint8_t *out = net_decompress_alloc(payload.data() + r.position, net_buffer_remaining_get(&r),
                                                in.raw_size, &n);
            benchmark::DoNotOptimize(out);
            mem_free(out);
        } else {
            net_buffer_read_bytes(&r, chunk.data(), net_buffer_remaining_get(&r));
            benchmark::DoNotOptimize(chunk.data());
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
}
BENCHMARK(BM_ChunkDataDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Reference: copying the chunk's bytes once.
static void BM_ReferenceChunkCopy(benchmark::State &state)
{
    const std::vector<uint8_t> &raw = chunk_bytes();
    std::vector<uint8_t> copy(raw.size());
    for (auto _ : state) {
        memcpy(copy.data(), raw.data(), raw.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw.size());
}
BENCHMARK(BM_ReferenceChunkCopy)->Unit(benchmark::kMicrosecond);

// PLAYER_MOVE frames queued, flushed and received over a socket pair, in
// bursts of 64 as a busy server relays them.
static void BM_StreamPlayerMoveFrames(benchmark::State &state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The streams keep pointers into this array, so it has to outlive them. The first socket only
    // sends and the second only receives.
    socket_t sock[2] = {{fds[0], SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP}, {fds[1], SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP}};
    net_stream_t tx{}, rx{};
    tx.socket = &sock[0];
    rx.socket = &sock[1];
    packet_player_move_t mv = {10.5, 64.0, -3.25, 0.1f, -9.8f, 0.0f, 1.57f, -0.2f, 0, 1, 1};
    uint8_t mem[PACKET_PLAYER_MOVE_SIZE];
    uint64_t received = 0;
    // Captures nothing, so the frame count is reached through the user pointer. Each frame is
    // decoded as well, which makes the rate include the packet read.
    auto handler = [](uint16_t, const uint8_t *payload, uint32_t length, void *user) {
        net_buffer_t r = net_buffer_reader(payload, length);
        packet_player_move_t out;
        packet_player_move_read(&r, &out);
        (*(uint64_t *)user)++;
        return true;
    };
    for (auto _ : state) {
        // The 64 frames only pile up in the sender's buffer here; the loop below puts them on the
        // socket.
        for (int i = 0; i < 64; i++) {
            net_buffer_t w = net_buffer_writer(mem, sizeof mem);
            packet_player_move_write(&w, &mv);
            net_stream_out_append(&tx, PACKET_PLAYER_MOVE, mem, w.position);
            mv.sequence++;
        }
        bool drained = false;
        // Both ends run on this thread and the sockets do not block. A flush can stop early when
        // the socket buffer is full, so the receiver reads after each flush to make room; without
        // that read the sender might never drain.
        while (!drained) {
            net_stream_flush(&tx, &drained);
            net_stream_recv(&rx, handler, &received);
        }
        net_stream_recv(&rx, handler, &received);
    }
    // Counts the frames that reached the handler, not the frames queued.
    state.SetItemsProcessed((int64_t)received);
    net_stream_buffers_free(&tx);
    net_stream_buffers_free(&rx);
    // The descriptors came straight from socketpair, so they are closed here, once the stream
    // buffers are gone.
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_StreamPlayerMoveFrames);
