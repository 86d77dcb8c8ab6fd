// Dropped items on the render path: one display step over 10,000 moving items
// and the renderer's snapshot copy of 10,000 items.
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
#include "net/packets_conn.h"
#include "net/packets_edit.h"

namespace {

// Measures two per-frame costs of a client holding 10,000 dropped items: advancing their displayed
// motion and copying them out as a snapshot. One shared client is filled by encoding spawn packets
// and handing them to the client's own packet handler; stir does the same with motion packets. The
// count must stay a multiple of 1000, because spawns go out in full batches: 10,500 would create
// 11,000 items and fail the snapshot's count check.
#define _ITEMS 10000u

struct _bench_items_t {
    std::string dir;
    client_network_t *net = nullptr;

    _bench_items_t()
    {
        dir = (std::filesystem::temp_directory_path() / ("maplorn_items_bench_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        intern_init();
        events_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        net_channels_init();
        net = client_network_create();
        std::vector<uint8_t> bytes(1 << 20);
        for (uint32_t first = 1; first <= _ITEMS; first += 1000) {
            net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
            packet_item_spawn_batch_header_write(&w, 1000);
            for (uint32_t i = 0; i < 1000; i++) {
                packet_item_spawn_t spawn{};
                spawn.id = first + i, spawn.count = 1, spawn.item = 3;
                spawn.x = (int32_t)(i % 64), spawn.y = 40, spawn.z = (int32_t)(first / 1000);
                spawn.state.temperature = i % 4 == 0 ? 400.0f : 0.0f;
                packet_item_spawn_write(&w, &spawn);
            }
            // The reader covers only the bytes just written, since the 1 MiB buffer is reused for
            // each batch and its tail holds no valid records.
            net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
            cl_item_spawn_batch_handle(net, &r);
        }
    }
    ~_bench_items_t()
    {
        // The client goes first, before the services set up ahead of it. The logger is shut down
        // before the folder that holds its logs is removed, and the error code overload keeps a
        // failed removal from throwing out of the destructor.
        client_network_destroy(net);
        net_channels_shutdown();
        logger_shutdown();
        events_shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Every item moving with a velocity, as after a burst of motion reports.
    void stir()
    {
        std::vector<uint8_t> bytes(2048);
        for (uint32_t first = 1; first <= _ITEMS; first += 24) {
            packet_item_motion_t motion{};
            // Ids run from 1 to 10,000, so the last packet is short: it starts at 9985 and carries
            // 10001 - 9985 = 16 entries after 416 full packets of 24.
            motion.count = (uint16_t)(first + 24 <= _ITEMS + 1 ? 24 : _ITEMS + 1 - first);
            for (uint16_t i = 0; i < motion.count; i++)
                motion.items[i] = packet_item_motion_entry_t{first + i, 1, 40, 1, 0.5f, 0.5f, 0.5f, 1.0f, -2.0f, 0};
            net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
            packet_item_motion_write(&w, &motion);
            net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
            cl_item_motion_handle(net, &r);
        }
    }
};

_bench_items_t &_items()
{
    // Built on first use, so either benchmark can run alone, and shared afterwards, so the 10,000
    // spawns are not repeated.
    static _bench_items_t items;
    return items;
}

} // namespace

static void BM_ItemsDisplayStep(benchmark::State &state)
{
    _bench_items_t &b = _items();
    // Motion is fed in once per call, outside the timing. The iterations then keep stepping the
    // same items without resetting them.
    b.stir();
    for (auto _ : state)
        client_network_items_animate(b.net, 1.0f / 60.0f);
    state.SetItemsProcessed((int64_t)state.iterations() * _ITEMS);
}
BENCHMARK(BM_ItemsDisplayStep)->Unit(benchmark::kMicrosecond);

static void BM_ItemsSnapshotCopy(benchmark::State &state)
{
    _bench_items_t &b = _items();
    client_item_t *array = nullptr;
    uint32_t capacity = 0, count = 0, generation = 0;
    for (auto _ : state) {
        generation = 0; // as after a change: copy everything again
        // The array, its capacity and the last count are handed back on each call, so the loop
        // carries one snapshot along instead of starting from a null array each time.
        count = client_network_items_snapshot(b.net, &array, &capacity, &generation, count);
    }
    if (count != _ITEMS)
        state.SkipWithError("the snapshot missed items");
    client_items_free(array, count);
    state.SetItemsProcessed((int64_t)state.iterations() * _ITEMS);
}
BENCHMARK(BM_ItemsSnapshotCopy)->Unit(benchmark::kMicrosecond);
