// The device-memory sub-allocator on lavapipe (no window needed): buffers
// from many threads never share bytes, totals return to zero, pools keep
// their blocks, and dedicated images get memory of their own.
#include "client/graphics/vk_alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/xvfb_display.h"

// LeakSanitizer looks this function up by its unmangled name, hence extern "C". Each line of the
// result is a pattern, and leaks with a matching stack frame are not reported, which keeps
// allocations inside the driver and LLVM from failing the run.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\n";
}

namespace {

// Each test gets its own instance, device and allocator, so the heap totals a test reads contain
// nothing from another test.
class VkAlloc : public testing::Test {
protected:
    // The null defaults matter because TearDown runs even when an ASSERT ends SetUp early, and it
    // tests the device and instance handles before destroying them.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    vk_allocator_t *allocator = nullptr;

    void SetUp() override
    {
        // Must come before the instance is created, since the Vulkan loader reads the variable
        // when it looks for drivers. The 1 replaces a value already set in the environment.
        setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
        ASSERT_EQ(volkInitialize(), VK_SUCCESS);
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
        // volk fills in function pointers in stages: the loader's entry points first, then those
        // of the instance, then those of the device. The physical device calls below need this
        // second stage.
        volkLoadInstance(instance);
        uint32_t count = 1;
        // With room for one device, the call returns VK_INCOMPLETE when there are more. That code
        // is positive while errors are negative, so the check is for at least zero, not for
        // VK_SUCCESS.
        ASSERT_GE(vkEnumeratePhysicalDevices(instance, &count, &physical), 0);
        ASSERT_EQ(count, 1u);
        float priority = 1.0f;
        // The family index stays 0 from the empty initialiser. The tests submit no work, but a
        // device is created with a queue all the same.
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo dev{};
        dev.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        dev.queueCreateInfoCount = 1;
        dev.pQueueCreateInfos = &queue;
        ASSERT_EQ(vkCreateDevice(physical, &dev, nullptr, &device), VK_SUCCESS);
        volkLoadDevice(device);
        allocator = vk_alloc_create(physical, device);
        ASSERT_NE(allocator, nullptr);
    }
    // Reverse order of creation: the allocator's memory belongs to the device, and the device to
    // the instance.
    void TearDown() override
    {
        vk_alloc_destroy(allocator);
        if (device)
            vkDestroyDevice(device, nullptr);
        if (instance)
            vkDestroyInstance(instance, nullptr);
    }
    // Adds up all heaps, so the tests need not know which heap an allocation landed in.
    vk_heap_totals_t totals_sum()
    {
        vk_heap_totals_t heaps[VK_MAX_MEMORY_HEAPS] = {}, sum{};
        uint32_t n = vk_alloc_heap_totals_get(allocator, heaps, VK_MAX_MEMORY_HEAPS);
        for (uint32_t h = 0; h < n; h++) {
            sum.block_bytes += heaps[h].block_bytes;
            sum.used_bytes += heaps[h].used_bytes;
            sum.block_count += heaps[h].block_count;
            sum.allocation_count += heaps[h].allocation_count;
        }
        return sum;
    }
};

// One live buffer with what is needed to check it later (mapping, size, fill byte) and to free it.
struct held_t {
    VkBuffer buffer;
    vk_allocation_t *allocation;
    uint8_t *mapped;
    size_t size;
    uint8_t mark;
};

} // namespace

// Four threads create, fill and free buffers through one allocator without a lock of their own.
// After the join, each surviving buffer must still hold its own fill byte from end to end, and the
// totals must agree with the survivors.
TEST_F(VkAlloc, BuffersFromManyThreadsNeverShareBytes)
{
    const int threads = 4, per_thread = 150;
    std::vector<std::vector<held_t>> held(threads);
    std::vector<std::thread> workers;
    // The outer vector has its final size before the threads start and each thread touches only
    // held[t], so the lists themselves need no lock.
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            // Fixed seeds give each thread the same sequence of sizes on every run.
            std::mt19937 rng(1234 + t);
            for (int i = 0; i < per_thread; i++) {
                VkBufferCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
                // Sizes run from 256 to 65791 bytes.
                info.size = 256 + rng() % 65536;
                info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
                vk_alloc_request_t request{VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
                held_t h{};
                void *mapped = nullptr;
                if (!vk_alloc_buffer_create(allocator, &info, &request, &h.buffer, &h.allocation, &mapped))
                    return;
                h.mapped = (uint8_t *)mapped;
                h.size = (size_t)info.size;
                // Cut to one byte: thread 1 with i = 106 gives 256, stored as 0. Consecutive
                // buffers of a thread always get different marks.
                h.mark = (uint8_t)(t * per_thread + i);
                memset(h.mapped, h.mark, h.size);
                held[t].push_back(h);
                // Free every third at once, so freed ranges are reused meanwhile.
                if (i % 3 == 2) {
                    // Takes the buffer made just before the newest one: at i = 2 buffer 1 goes
                    // while 0 and 2 stay. The entry is copied first because its handles are needed
                    // before the erase.
                    held_t gone = held[t][held[t].size() - 2];
                    vk_alloc_buffer_destroy(allocator, gone.buffer, gone.allocation);
                    held[t].erase(held[t].end() - 2);
                }
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    size_t live = 0;
    for (int t = 0; t < threads; t++) {
        // Each thread makes 150 buffers and frees 50 of them, so 100 should remain.
        EXPECT_EQ(held[t].size(), (size_t)per_thread - per_thread / 3) << t;
        for (const held_t &h : held[t]) {
            ASSERT_NE(h.mapped, nullptr);
            for (size_t i = 0; i < h.size; i++)
                if (h.mapped[i] != h.mark) {
                    ADD_FAILURE() << "buffer " << (int)h.mark << " overwritten at " << i;
                    break;
                }
            // Uses the size the allocator reports, not the requested one, because it is compared
            // with the allocator's own count of used bytes.
            live += vk_alloc_size_get(h.allocation);
        }
    }
    vk_heap_totals_t sum = totals_sum();
    EXPECT_EQ(sum.used_bytes, live);
    EXPECT_GE(sum.block_bytes, sum.used_bytes);
    for (auto &list : held)
        for (const held_t &h : list)
            vk_alloc_buffer_destroy(allocator, h.buffer, h.allocation);
    sum = totals_sum();
    EXPECT_EQ(sum.used_bytes, 0u);
    EXPECT_EQ(sum.allocation_count, 0u);
    EXPECT_EQ(sum.block_count, 0u); // empty default blocks go back to the device
}

TEST_F(VkAlloc, StagingPoolKeepsItsBlockAndDedicatedImagesStandAlone)
{
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 1048576;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer probe = VK_NULL_HANDLE;
    // This buffer never gets memory. It exists only to ask which memory types such a buffer may
    // use, so that the pool can be made from a suitable one.
    ASSERT_EQ(vkCreateBuffer(device, &info, nullptr, &probe), VK_SUCCESS);
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, probe, &req);
    vkDestroyBuffer(device, probe, nullptr);
    uint32_t type = vk_alloc_memory_type_find(allocator, req.memoryTypeBits,
                                              VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_PREFER_HOST);
    ASSERT_NE(type, UINT32_MAX);
    vk_pool_t *pool = vk_alloc_pool_create(allocator, type, 134217728ull, 1);
    ASSERT_NE(pool, nullptr);
    vk_heap_totals_t sum = totals_sum();
    // Nothing has been allocated from the pool yet, so its 128 MiB block must have been reserved
    // on creation.
    EXPECT_EQ(sum.block_bytes, 134217728ull);
    EXPECT_EQ(sum.block_count, 1u);
    vk_alloc_request_t staging{VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, pool};
    VkBuffer a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    vk_allocation_t *aa = nullptr, *ba = nullptr;
    ASSERT_TRUE(vk_alloc_buffer_create(allocator, &info, &staging, &a, &aa, nullptr));
    ASSERT_TRUE(vk_alloc_buffer_create(allocator, &info, &staging, &b, &ba, nullptr));
    EXPECT_EQ(totals_sum().block_count, 1u); // both fit the pool's block
    EXPECT_FALSE(vk_alloc_dedicated_get(aa));
    vk_alloc_buffer_destroy(allocator, a, aa);
    vk_alloc_buffer_destroy(allocator, b, ba);
    sum = totals_sum();
    EXPECT_EQ(sum.block_count, 1u); // kept for the next upload
    EXPECT_EQ(sum.used_bytes, 0u);

    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_D32_SFLOAT;
    image.extent = {640, 360, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // No pool is named, so this image has nothing to do with the staging block that is still held.
    vk_alloc_request_t dedicated{VK_ALLOC_DEDICATED, nullptr};
    VkImage depth = VK_NULL_HANDLE;
    vk_allocation_t *da = nullptr;
    ASSERT_TRUE(vk_alloc_image_create(allocator, &image, &dedicated, &depth, &da));
    EXPECT_TRUE(vk_alloc_dedicated_get(da));
    sum = totals_sum();
    EXPECT_EQ(sum.block_count, 2u);
    // The image adds exactly its own allocation size, so its memory has no room left for anything
    // else.
    EXPECT_EQ(sum.block_bytes, 134217728ull + vk_alloc_size_get(da));
    vk_alloc_image_destroy(allocator, depth, da);
    // Both buffers were freed above, so the pool is empty here. Destroying it is what finally
    // returns the block that survived those frees.
    vk_alloc_pool_destroy(allocator, pool);
    sum = totals_sum();
    EXPECT_EQ(sum.block_count, 0u);
    EXPECT_EQ(sum.block_bytes, 0u);
}
