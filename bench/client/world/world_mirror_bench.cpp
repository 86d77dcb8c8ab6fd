// World mirror on the worker's path: how many CHUNK_DATA payloads per second
// become chunks in the client's store, and how many BLOCK_UPDATE_BATCH
// records per second are applied and published.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/session/client_network.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "world/chunk.h"
#include "world/chunk_codec.h"

namespace {

// Measures the client's handling of two kinds of world packets: whole chunks, and batches of
// single block changes. The shared mirror encodes 16 chunk payloads in a row along x when it is
// built, and each benchmark feeds them to the client itself, so either can run alone. The chunk
// benchmark times that feeding; the update benchmark does it beforehand and times applying and
// publishing the batches. Both go through the client's packet handlers, with a new reader for
// every payload.
#define _CHUNKS 16
#define _RECORDS 4096

// Terrain-like chunk bytes: stone below a wavy surface, dirt on top, air above.
std::vector<uint8_t> _chunk_packet(int32_t cx)
{
    chunk_t *chunk = chunk_create(cx, 0, 0);
    for (uint32_t z = 0; z < CHUNK_SIZE; z++)
        for (uint32_t x = 0; x < CHUNK_SIZE; x++) {
            // The surface height stays within 24 to 32. For x = 1, z = 1 and cx = 2 the sum is 12,
            // 12 % 9 is 3 and the surface lies at 27: block 2 fills y 0 to 26 and block 3 sits at
            // 27. Adding cx makes neighbouring chunks differ.
            uint32_t surface = 24 + (x * 7 + z * 3 + (uint32_t)cx) % 9;
            for (uint32_t y = 0; y <= surface; y++)
                chunk_block_set(chunk, x, y, z, block_word_make(y == surface ? 3 : 2, 0, 0, 0, 256));
        }
    // The bound only sizes the buffer; the writer's position afterwards is the real length, and
    // only that much is compressed.
    uint64_t bound = chunk_serialized_bound(chunk);
    std::vector<uint8_t> raw(bound);
    net_buffer_t writer = net_buffer_writer(raw.data(), bound);
    chunk_serialize(chunk, &writer);
    chunk_destroy(chunk);
    size_t packed_size = 0;
    uint8_t *packed = net_compress_alloc(raw.data(), writer.position, &packed_size);
    std::vector<uint8_t> out(32 + packed_size);
    net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
    // The header carries the length before compression. The compressed length is not written; the
    // payload simply ends where the packed bytes end.
    packet_chunk_data_header_t header{0, cx, 0, 0, (uint32_t)writer.position};
    packet_chunk_data_header_write(&buffer, &header);
    net_buffer_write_bytes(&buffer, packed, packed_size);
    mem_free(packed);
    // 32 bytes were set aside for the header, so the unused rest is cut off to leave no stray
    // bytes behind the packed data.
    out.resize(buffer.position);
    return out;
}

struct _bench_mirror_t {
    std::string dir;
    client_network_t *net = nullptr;
    std::vector<std::vector<uint8_t>> chunks;

    _bench_mirror_t()
    {
        dir = (std::filesystem::temp_directory_path() / ("maplorn_mirror_bench_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        intern_init();
        events_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        net_channels_init();
        net = client_network_create();
        cl_mirror_connect_reset(net);
        // The client drops chunks nobody asked for outside its streaming
        // window: the bench's chunks lie inside one, as a session's would.
        net->mirror.window = client_stream_window_t{_CHUNKS / 2, 0, 0, _CHUNKS / 2, 1, 0};
        // Payloads are only encoded here, for chunks 0 to 15 at y = 0 and z = 0; the client
        // receives nothing until a benchmark runs.
        for (int32_t i = 0; i < _CHUNKS; i++)
            chunks.push_back(_chunk_packet(i));
    }
    ~_bench_mirror_t()
    {
        client_network_destroy(net);
        net_channels_shutdown();
        logger_shutdown();
        events_shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

_bench_mirror_t &_mirror()
{
    static _bench_mirror_t mirror;
    return mirror;
}

} // namespace

static void BM_ChunkDataApply(benchmark::State &state)
{
    _bench_mirror_t &m = _mirror();
    for (auto _ : state) {
        for (const std::vector<uint8_t> &payload : m.chunks) {
            net_buffer_t reader = net_buffer_reader(payload.data(), payload.size());
            cl_chunk_data_handle(m.net, &reader);
        }
    }
    // The check runs after the timed loop and looks up each chunk at the coordinates it was
    // encoded with, so a dropped payload turns into a reported error rather than a misleadingly
    // fast result.
    client_store_ref_t *ref = client_network_store_acquire(m.net);
    for (int32_t i = 0; ref && i < _CHUNKS; i++)
        if (!chunk_store_contains(ref->store, i, 0, 0))
            state.SkipWithError("a chunk payload was refused");
    client_store_ref_release(ref);
    state.SetItemsProcessed((int64_t)state.iterations() * _CHUNKS);
}
BENCHMARK(BM_ChunkDataApply)->Unit(benchmark::kMillisecond);

// Records that flip cells of the loaded chunks between two blocks, some with
// heat and gas, so that none is skipped as a no-op.
static void BM_BlockUpdateBatchApply(benchmark::State &state)
{
    _bench_mirror_t &m = _mirror();
    // The chunks have to be in place before the updates, and loading them here keeps that cost out
    // of the timing.
    for (const std::vector<uint8_t> &payload : m.chunks) {
        net_buffer_t reader = net_buffer_reader(payload.data(), payload.size());
        cl_chunk_data_handle(m.net, &reader);
    }
    std::vector<uint8_t> batches[2];
    for (int flip = 0; flip < 2; flip++) {
        // Room for 8 bytes plus 160 per record, 655,368 in all, is reserved up front and trimmed
        // to the written length below.
        batches[flip].resize(8 + 160 * (size_t)_RECORDS);
        net_buffer_t writer = net_buffer_writer(batches[flip].data(), batches[flip].size());
        packet_block_update_batch_header_write(&writer, _RECORDS);
        for (uint32_t i = 0; i < _RECORDS; i++) {
            packet_block_update_t u{};
            u.x = (int32_t)(i * 37 % (CHUNK_SIZE * _CHUNKS));
            u.y = (int32_t)(i % 48);
            u.z = (int32_t)(i * 13 % CHUNK_SIZE);
            // Both batches address the same cells in the same order. Batch 0 goes first and writes
            // block 4, which the terrain does not contain, so even the first pass changes every
            // cell it reaches; batch 1 then writes block 2.
            u.block = (uint16_t)(flip ? 2 : 4);
            u.amount = 256;
            u.temperature = i % 8 == 0 ? 250.0f : 0.0f;
            // Every sixteenth record, 256 of 4096, carries gas, and each of these is also among
            // the 512 heated ones. The second gas value is 16 in one batch and 17 in the other, so
            // it changes on each flip too.
            if (i % 16 == 0) {
                u.gas_count = 1;
                u.gases[0] = packet_gas_t{5, (uint16_t)(16 + flip)};
            }
            packet_block_update_write(&writer, &u);
        }
        batches[flip].resize(writer.position);
    }
    int flip = 0;
    for (auto _ : state) {
        net_buffer_t reader = net_buffer_reader(batches[flip].data(), batches[flip].size());
        cl_block_update_batch_handle(m.net, &reader);
        // Publishing once per batch is part of the measured time, so its cost is spread over 4096
        // records in the reported rate.
        cl_mirror_publish(m.net);
        flip ^= 1;
    }
    state.SetItemsProcessed((int64_t)state.iterations() * _RECORDS);
}
BENCHMARK(BM_BlockUpdateBatchApply)->Unit(benchmark::kMillisecond);
