// Near-chunk mesh uploads on the device as the running client makes them,
// beside a plain memcpy of the same bytes in the same run. Each iteration is
// one frame: its installs made through r_buffer_upload_device, their staged
// copies recorded by r_uploads_flush into the frame's command buffer and
// submitted with two frames in flight; the buffers they replace are queued
// for freeing three frames later and the frame clock advances. The device
// memory thus always holds the last frames' meshes, as in a session, rather
// than emptying (and being given back) every iteration. BM_DeviceUpload times
// the main thread's part; BM_DeviceUploadAndCopy the whole frame, waiting
// for the queue where it falls behind. Goal: the device path at least half
// the memcpy's MiB/s. The fair memcpy is BM_MemcpyFourFrames, into four
// frames' destinations in turn: the staging bytes cycle through that span,
// since a frame's bytes stay held until the device has read them, while
// BM_Memcpy rewrites one frame's destinations that stay in cache. Draws on
// DISPLAY, or on a private Xvfb screen with lavapipe when none is set. On a loaded machine the wall clock counts the time the
// thread was not running; "thread_rate" divides the bytes by the timed
// thread's own CPU time instead (the main thread's part and the memcpy
// cases), so their figures stay comparable.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <vector>

#include "bench/support/bench_display.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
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
        graphics_t *g = bench_display_ensure() ? graphics_init() : nullptr;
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

double _upload_bench_thread_seconds(void)
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

void _upload_bench_thread_rate(benchmark::State &state, uint32_t installs, double seconds)
{
    double bytes = (double)state.iterations() * installs * (double)_upload_bench_install_bytes();
    state.counters["thread_rate"] =
        benchmark::Counter(seconds > 0 ? bytes / seconds : 0, benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
}

// The bench's frames in flight: a command buffer and a fence each.
struct _upload_bench_frames_t {
    vk_context_t *vk = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd[VK_FRAMES_IN_FLIGHT] = {};
    VkFence fence[VK_FRAMES_IN_FLIGHT] = {};
    uint32_t next = 0;
    // A frame's new buffers, kept for freeing (their capacity stays).
    std::vector<VkBuffer> buffers;
    std::vector<vk_allocation_t *> memory;

    bool make(vk_context_t *context)
    {
        vk = context;
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = vk->queue_family;
        if (vkCreateCommandPool(vk->device, &pi, nullptr, &pool) != VK_SUCCESS)
            return false;
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = VK_FRAMES_IN_FLIGHT;
        if (vkAllocateCommandBuffers(vk->device, &ai, cmd) != VK_SUCCESS)
            return false;
        VkFenceCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        for (VkFence &f : fence)
            if (vkCreateFence(vk->device, &fi, nullptr, &f) != VK_SUCCESS)
                return false;
        return true;
    }
    // The next frame's command buffer, begun once its last submission ran.
    VkCommandBuffer begin(void)
    {
        uint32_t i = next;
        vkWaitForFences(vk->device, 1, &fence[i], VK_TRUE, UINT64_MAX);
        vkResetFences(vk->device, 1, &fence[i]);
        vkResetCommandBuffer(cmd[i], 0);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd[i], &bi);
        return cmd[i];
    }
    bool submit(void)
    {
        uint32_t i = next;
        next = (next + 1) % VK_FRAMES_IN_FLIGHT;
        vkEndCommandBuffer(cmd[i]);
        VkCommandBufferSubmitInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        ci.commandBuffer = cmd[i];
        VkSubmitInfo2 si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &ci;
        return vkQueueSubmit2(vk->queue, 1, &si, fence[i]) == VK_SUCCESS;
    }
    ~_upload_bench_frames_t()
    {
        if (!vk)
            return;
        vkDeviceWaitIdle(vk->device);
        for (VkFence f : fence)
            if (f)
                vkDestroyFence(vk->device, f, nullptr);
        if (pool)
            vkDestroyCommandPool(vk->device, pool, nullptr);
    }
};

// One frame: the installs uploaded, their copies recorded and submitted, the
// buffers queued for freeing and the frame clock advanced. The main thread's
// wall and thread time of the uploads and the recording are added to the
// outputs. NULL, or what failed.
const char *_upload_bench_frame(_upload_bench_frames_t *frames, const std::vector<uint8_t> &data, uint32_t installs,
                                double *wall_seconds, double *thread_seconds)
{
    using clock = std::chrono::steady_clock;
    std::vector<VkBuffer> &buffers = frames->buffers;
    std::vector<vk_allocation_t *> &memory = frames->memory;
    buffers.clear();
    memory.clear();
    double thread_start = _upload_bench_thread_seconds();
    clock::time_point start = clock::now();
    for (uint32_t i = 0; i < installs; i++)
        for (const auto &s : _upload_bench_sizes)
            for (int k = 0; k < 2; k++) {
                VkBuffer b = VK_NULL_HANDLE;
                vk_allocation_t *m = nullptr;
                if (!r_buffer_upload_device(k ? VK_BUFFER_USAGE_INDEX_BUFFER_BIT : VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                            data.data(), s[k], &b, &m))
                    return "upload failed";
                buffers.push_back(b);
                memory.push_back(m);
            }
    clock::duration staged = clock::now() - start;
    *thread_seconds += _upload_bench_thread_seconds() - thread_start;
    VkCommandBuffer cmd = frames->begin();
    double thread_recording = _upload_bench_thread_seconds();
    clock::time_point recording = clock::now();
    r_uploads_flush(cmd);
    clock::duration recorded = clock::now() - recording;
    *thread_seconds += _upload_bench_thread_seconds() - thread_recording;
    *wall_seconds += std::chrono::duration<double>(staged + recorded).count();
    if (!frames->submit())
        return "submit failed";
    // The next install of these chunks replaces them.
    for (size_t i = 0; i < buffers.size(); i++)
        r_defer_free_pair(buffers[i], memory[i], VK_NULL_HANDLE, nullptr);
    r_gpu_frame_advance();
    r_pending_flush(false);
    return nullptr;
}

// Once per process, untimed: small frames and then a burst of large ones, so
// the staging ring and the staging pool have had their pages touched where
// the cases write. Otherwise the first frames of whichever case comes first
// pay the page faults of fresh memory (tens of milliseconds each on a loaded
// virtual machine), and when one of them is the single-iteration trial the
// whole case is timed over a handful of such frames.
const char *_upload_bench_warm(vk_context_t *vk)
{
    static const char *error = [vk]() -> const char * {
        _upload_bench_frames_t frames;
        if (!frames.make(vk))
            return "no command buffers or fences";
        std::vector<uint8_t> data(_upload_bench_sizes[0][0], 0x5a);
        double wall = 0, thread = 0;
        for (uint32_t f = 0; f < 32; f++)
            if (const char *failed = _upload_bench_frame(&frames, data, f < 8 ? 1 : 16, &wall, &thread))
                return failed;
        vkDeviceWaitIdle(vk->device);
        r_pending_flush(true);
        return nullptr;
    }();
    return error;
}

// with_queue: the whole frame is timed, so the queue's copies count where
// they hold the next frame back; otherwise only the main thread's uploads and
// the recording of their copies, timed by hand (pausing the timer costs
// clock system calls of the size of an install).
void _upload_bench_run(benchmark::State &state, bool with_queue)
{
    vk_context_t *vk = _upload_bench_vk();
    if (!vk) {
        state.SkipWithError("no Vulkan device (DISPLAY and a driver are needed)");
        return;
    }
    if (const char *failed = _upload_bench_warm(vk)) {
        state.SkipWithError(failed);
        return;
    }
    _upload_bench_frames_t frames;
    if (!frames.make(vk)) {
        state.SkipWithError("no command buffers or fences");
        return;
    }
    const uint32_t installs = (uint32_t)state.range(0);
    std::vector<uint8_t> data(_upload_bench_sizes[0][0], 0x5a);
    double thread_seconds = 0;
    for (auto _ : state) {
        double wall_seconds = 0;
        if (const char *failed = _upload_bench_frame(&frames, data, installs, &wall_seconds, &thread_seconds)) {
            state.SkipWithError(failed);
            return;
        }
        if (!with_queue)
            state.SetIterationTime(wall_seconds);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * installs * (int64_t)_upload_bench_install_bytes());
    if (!with_queue)
        _upload_bench_thread_rate(state, installs, thread_seconds);
    vkDeviceWaitIdle(vk->device);
    r_pending_flush(true);
}

void BM_DeviceUpload(benchmark::State &state)
{
    _upload_bench_run(state, false);
}
BENCHMARK(BM_DeviceUpload)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DeviceUploadAndCopy(benchmark::State &state)
{
    _upload_bench_run(state, true);
}
BENCHMARK(BM_DeviceUploadAndCopy)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// frames: destinations for that many frames, one frame's set written per
// iteration; 1 keeps every destination in cache.
void _upload_bench_memcpy(benchmark::State &state, uint32_t frames)
{
    const uint32_t installs = (uint32_t)state.range(0);
    std::vector<uint8_t> data(_upload_bench_sizes[0][0], 0x5a);
    std::vector<std::vector<uint8_t>> copies;
    for (uint32_t f = 0; f < frames; f++)
        for (uint32_t i = 0; i < installs; i++)
            for (const auto &s : _upload_bench_sizes)
                for (int k = 0; k < 2; k++)
                    copies.emplace_back(s[k], 0);
    uint32_t frame = 0;
    double thread_start = _upload_bench_thread_seconds();
    for (auto _ : state) {
        size_t c = (size_t)frame * installs * 6;
        for (uint32_t i = 0; i < installs; i++)
            for (const auto &s : _upload_bench_sizes)
                for (int k = 0; k < 2; k++)
                    memcpy(copies[c++].data(), data.data(), s[k]);
        benchmark::ClobberMemory();
        frame = (frame + 1) % frames;
    }
    double thread_seconds = _upload_bench_thread_seconds() - thread_start;
    state.SetBytesProcessed((int64_t)state.iterations() * installs * (int64_t)_upload_bench_install_bytes());
    _upload_bench_thread_rate(state, installs, thread_seconds);
}

void BM_Memcpy(benchmark::State &state)
{
    _upload_bench_memcpy(state, 1);
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The staging bytes of the frames in flight: four frames' destinations in
// turn, the span the staging ring cycles through in steady streaming.
void BM_MemcpyFourFrames(benchmark::State &state)
{
    _upload_bench_memcpy(state, 4);
}
BENCHMARK(BM_MemcpyFourFrames)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
