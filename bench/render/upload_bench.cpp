// Near-chunk mesh uploads on the device: buffers made through
// r_buffer_upload_device and their staged copies recorded by r_uploads_flush
// (and, in the second case, run on the queue), beside a plain memcpy of the
// same bytes in the same run. Goal: the device path at least half the memcpy's MiB/s. Needs a
// display with Vulkan (run it under xvfb-run; lavapipe works); without one
// the device case is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/config.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/renderer.h"

namespace {

// One slot's install: a vertex and an index buffer per material with geometry.
const uint64_t _upload_bench_sizes[][2] = {{64 * 4096, 4 * 6144}, {64 * 1024, 4 * 1536}, {64 * 256, 4 * 384}};

vk_context_t *_upload_bench_vk(void)
{
    static vk_context_t *vk = [] {
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        graphics_t *g = getenv("DISPLAY") ? graphics_init() : nullptr;
        if (!g || !graphics_vk_get(g))
            return (vk_context_t *)nullptr;
        g_renderer.graphics = g;
        return graphics_vk_get(g);
    }();
    return vk;
}

uint64_t _upload_bench_install_bytes(void)
{
    uint64_t total = 0;
    for (const auto &s : _upload_bench_sizes)
        total += s[0] + s[1];
    return total;
}

// The main thread's part of an install: buffers made and staged, copies
// recorded; with_queue also times the queue running the copies.
void _upload_bench_run(benchmark::State &state, bool with_queue)
{
    vk_context_t *vk = _upload_bench_vk();
    if (!vk) {
        state.SkipWithError("no Vulkan device (DISPLAY and a driver are needed)");
        return;
    }
    const uint32_t installs = (uint32_t)state.range(0);
    std::vector<uint8_t> data(_upload_bench_sizes[0][0], 0x5a);
    std::vector<VkBuffer> buffers;
    std::vector<vk_allocation_t *> memory;
    for (auto _ : state) {
        for (uint32_t i = 0; i < installs; i++)
            for (const auto &s : _upload_bench_sizes)
                for (int k = 0; k < 2; k++) {
                    VkBuffer b = VK_NULL_HANDLE;
                    vk_allocation_t *m = nullptr;
                    if (!r_buffer_upload_device(k ? VK_BUFFER_USAGE_INDEX_BUFFER_BIT : VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                                data.data(), s[k], &b, &m)) {
                        state.SkipWithError("upload failed");
                        return;
                    }
                    buffers.push_back(b);
                    memory.push_back(m);
                }
        VkCommandBuffer cmd = vk_upload_begin(vk);
        r_uploads_flush(cmd);
        if (!with_queue)
            state.PauseTiming();
        vk_upload_end(vk, cmd);
        if (with_queue)
            state.PauseTiming();
        for (size_t i = 0; i < buffers.size(); i++)
            r_defer_free_pair(buffers[i], memory[i], VK_NULL_HANDLE, nullptr);
        buffers.clear();
        memory.clear();
        r_pending_flush(true);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * installs * (int64_t)_upload_bench_install_bytes());
}

void BM_DeviceUpload(benchmark::State &state)
{
    _upload_bench_run(state, false);
}
BENCHMARK(BM_DeviceUpload)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeviceUploadAndCopy(benchmark::State &state)
{
    _upload_bench_run(state, true);
}
BENCHMARK(BM_DeviceUploadAndCopy)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State &state)
{
    const uint32_t installs = (uint32_t)state.range(0);
    std::vector<uint8_t> data(_upload_bench_sizes[0][0], 0x5a);
    std::vector<std::vector<uint8_t>> copies;
    for (uint32_t i = 0; i < installs; i++)
        for (const auto &s : _upload_bench_sizes)
            for (int k = 0; k < 2; k++)
                copies.emplace_back(s[k], 0);
    for (auto _ : state) {
        size_t c = 0;
        for (uint32_t i = 0; i < installs; i++)
            for (const auto &s : _upload_bench_sizes)
                for (int k = 0; k < 2; k++)
                    memcpy(copies[c++].data(), data.data(), s[k]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * installs * (int64_t)_upload_bench_install_bytes());
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
