// Wire meshes: one chunk's pass over 1,000 wires of mixed lengths (shapes,
// sky light from the columns above, tube emission, three uploads that only
// count), as a session's wire update rebuilds a changed chunk. Goal: under
// 2 ms a chunk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "client/world/world_mirror.h"
#include "engine/platform.h"
#include "render/world/r_wires.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

namespace {

std::vector<packet_wire_t> g_bench_wires;
chunk_store_t *g_bench_store;
uint64_t g_bench_now = 1000;
// Raised before each pass and lowered by bench_changed, so a pass gets its one chunk reported once
// however often it asks.
bool g_bench_changed;

uint32_t bench_changed(client_network_t *, uint32_t *, uint64_t *, client_chunk_pos_t **positions, uint32_t *capacity,
                       uint16_t *dimension, uint8_t *reset)
{
    *dimension = 0;
    *reset = 0;
    if (!g_bench_changed)
        return 0;
    g_bench_changed = false;
    // Allocates only at zero capacity; one entry is enough, since the single chunk at 0, 0, 0 is
    // all that is ever reported.
    if (!*capacity) {
        *positions = (client_chunk_pos_t *)mem_alloc(sizeof(client_chunk_pos_t));
        *capacity = 1;
    }
    (*positions)[0] = {0, 0, 0};
    return 1;
}

// Ignores the position asked for and hands out the same wires each time, growing the caller's
// array only when it is too small.
uint32_t bench_copy(client_network_t *, const client_chunk_pos_t *, packet_wire_t **wires, uint32_t *capacity)
{
    uint32_t n = (uint32_t)g_bench_wires.size();
    if (*capacity < n) {
        *wires = (packet_wire_t *)mem_realloc(*wires, n * sizeof(packet_wire_t));
        *capacity = n;
    }
    memcpy(*wires, g_bench_wires.data(), n * sizeof(packet_wire_t));
    return n;
}

bool bench_pending(client_network_t *, packet_wire_pending_t *out)
{
    *out = {};
    return true;
}

// The store stays owned by the benchmark, which destroys it after the last pass; the null ref
// leaves nothing to release.
chunk_store_t *bench_store(client_network_t *, void **ref)
{
    *ref = nullptr;
    return g_bench_store;
}

// The handle is a non-null dummy with no Vulkan object behind it, so it must only come back to
// bench_free, which does nothing.
bool bench_upload(uint32_t, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **allocation)
{
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(size);
    *buffer = (VkBuffer)(uintptr_t)1;
    *allocation = nullptr;
    return true;
}

void bench_free(VkBuffer, vk_allocation_t *, VkBuffer, vk_allocation_t *) {}

uint64_t bench_now(void) { return g_bench_now; }

void BM_WireChunkMesh(benchmark::State &state)
{
    g_bench_store = chunk_store_create();
    chunk_store_put(g_bench_store, chunk_create(0, 0, 0));
    g_bench_wires.clear();
    // A fixed seed gives the same wires in every run, so timings compare.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // The multiply wraps at 32 bits; the top 24 bits over 2^24 give a float in [0, 1), e.g.
        // 8388608 / 16777216 = 0.5.
        seed = seed * 1664525u + 1013904223u;
        return (float)(seed >> 8) / (float)(1u << 24);
    };
    for (int i = 0; i < 1000; i++) {
        float ax = 2.0f + 60.0f * next(), ay = 10.0f + 40.0f * next(), az = 2.0f + 60.0f * next();
        float len = 0.5f + 12.0f * next();
        // Each end lies within half of len sideways, at most 6.25, and up to 2 higher; the last
        // field cycles through 1 to 4.
        packet_wire_t w = {ax, ay, az, ax + len * (next() - 0.5f), ay + 2.0f * next(), az + len * (next() - 0.5f),
                           0, (uint8_t)(1 + (i % 4))};
        g_bench_wires.push_back(w);
    }
    r_wires_ops_t ops = {};
    ops.changed = bench_changed;
    ops.copy = bench_copy;
    ops.pending = bench_pending;
    ops.store_acquire = bench_store;
    ops.upload = bench_upload;
    ops.defer_free = bench_free;
    ops.now_ms = bench_now;
    r_wires_ops_set(&ops);
    g_renderer.player.dimension = 0;
    // The stubs ignore their client argument, so any non-null address will do here.
    int dummy = 0;
    for (auto _ : state) {
        g_bench_changed = true;
        g_bench_now += 1000;
        r_wires_update((client_network_t *)&dummy);
    }
    uint32_t count = 0;
    const r_wire_chunk_t *e = r_wires_entries(&count);
    state.counters["triangles"] = count ? (double)e[0].index_count / 3.0 : 0.0;
    // Torn down while the stubs are still set, because the buffers handed out are dummies that a
    // real free could not take. The store goes last.
    r_wires_destroy();
    r_wires_ops_set(nullptr);
    chunk_store_destroy(g_bench_store);
}
BENCHMARK(BM_WireChunkMesh)->Unit(benchmark::kMillisecond);

} // namespace
