// Near-chunk mesh uploads on the device: buffers made through
// r_buffer_upload_device, their staged copies recorded by r_uploads_flush
// and run on the queue, beside a plain memcpy of the same bytes in the same
// run. Goal: the device path at least half the memcpy's MiB/s. Needs a
// display with Vulkan (run it under xvfb-run; lavapipe works).
#include <benchmark/benchmark.h>

#include <cstdio>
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
        graphics_t *g = graphics_init();
        if (!g || !graphics_vk_get(g)) {
            fprintf(stderr, "upload_bench: no Vulkan device (DISPLAY and a driver are needed)\n");
            exit(1);
        }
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

void BM_DeviceUpload(benchmark::State &state)
{
    vk_context_t *vk = _upload_bench_vk();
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
        vk_upload_end(vk, cmd);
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
BENCHMARK(BM_DeviceUpload)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State &state)
{
    const uint32_t installs = (uint32_t)state.range(0);
    std::vector<uint8_t> data(_upload_bench_sizes[0][0], 0x5a);
    std::vector<std::vector<uint8_t>> copies;
    for (auto _ : state) {
        for (uint32_t i = 0; i < installs; i++)
            for (const auto &s : _upload_bench_sizes)
                for (int k = 0; k < 2; k++) {
                    copies.emplace_back(s[k]);
                    memcpy(copies.back().data(), data.data(), s[k]);
                }
        benchmark::ClobberMemory();
        state.PauseTiming();
        copies.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * installs * (int64_t)_upload_bench_install_bytes());
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
