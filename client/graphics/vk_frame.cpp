// Frames: see vk_frame.h.
#include "client/graphics/vk_frame.h"

#include <cstring>

#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Runs the per-frame side of the Vulkan context: it builds the swapchain, its per-image objects
// and the depth image, then carries each frame from fence wait to present. A frame goes
// vk_frame_begin, vk_render_begin, draws, vk_render_end, vk_frame_end, with vk_render_pause and
// vk_render_resume around work that cannot sit inside rendering, such as vk_capture_record. The
// slot at frame_index supplies the command buffer, fence, acquire semaphore and queries, and only
// vk_frame_end moves on to the next slot. Uploads use their own command pool and block until the
// queue is idle. Device losses set a flag in the context that makes later frames and rebuilds fail
// early.
#define _GRAPHICS_VK_FRAME_TAG "Graphics"
// Ten seconds. It bounds the summed lateness of a frame fence, spread over many short waits, and
// also the single blocking wait in vk_capture_rgb_alloc.
#define _FENCE_TIMEOUT_NS 10000000000ull
// The longest one frame blocks the main loop waiting for its fence or its
// image: the loop goes round (and sees a stop) while either is late.
#define _GRAPHICS_VK_FRAME_WAIT_NS 100000000ull
// Each zone takes two timestamps, a start and an end, so 9 zones need 18 queries per frame slot.
#define _QUERIES_PER_FRAME (VK_GPU_ZONE_COUNT * 2)

// Both formats hold four 8-bit channels and differ only in whether blue or red comes first.
// vk_capture_rgb_alloc relies on this: it steps 4 bytes per pixel and swaps by that order alone,
// so a format added here needs matching handling there.
static bool _readable_format(VkFormat format)
{
    return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_R8G8B8A8_UNORM;
}

// Picks the first readable format in the sRGB nonlinear colour space, or else the surface's first
// entry. The BGRA default set at the top survives when the query fails, the list is empty or
// memory runs out, so color_format is never left undefined.
static void _format_choose(vk_context_t *vk)
{
    vk->color_format = VK_FORMAT_B8G8R8A8_UNORM;
    vk->color_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    uint32_t count = 0;
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(vk->physical_device, vk->surface, &count, nullptr) != VK_SUCCESS ||
        count == 0)
        return;
    VkSurfaceFormatKHR *formats = (VkSurfaceFormatKHR *)mem_calloc(count, sizeof *formats);
    if (!formats)
        return;
    // A result of zero or more lets VK_INCOMPLETE through, since a partly filled list is still
    // usable. A first entry of VK_FORMAT_UNDEFINED means the surface has no preference, so the
    // default stays.
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(vk->physical_device, vk->surface, &count, formats) >= 0 && count &&
        formats[0].format != VK_FORMAT_UNDEFINED) {
        uint32_t pick = 0;
        bool found = false;
        for (uint32_t i = 0; i < count && !found; i++)
            if (_readable_format(formats[i].format) && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                pick = i;
                found = true;
            }
        vk->color_format = formats[pick].format;
        vk->color_space = formats[pick].colorSpace;
    }
    mem_free(formats);
}

// With vsync on this is FIFO, the mode every Vulkan surface must support. With it off, immediate
// wins over mailbox, and FIFO is the fallback when neither is offered or the query fails.
static VkPresentModeKHR _present_mode_choose(vk_context_t *vk)
{
    if (config_bool_get("graphics.vsync"))
        return VK_PRESENT_MODE_FIFO_KHR;
    // Eight slots are enough to choose from: if the driver has more modes it fills these and
    // returns VK_INCOMPLETE, which is accepted below, and count then holds the number written.
    VkPresentModeKHR modes[8];
    uint32_t count = 8;
    VkResult result = vkGetPhysicalDeviceSurfacePresentModesKHR(vk->physical_device, vk->surface, &count, modes);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return VK_PRESENT_MODE_FIFO_KHR;
    bool mailbox = false;
    for (uint32_t i = 0; i < count; i++) {
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR)
            return VK_PRESENT_MODE_IMMEDIATE_KHR;
        mailbox = mailbox || modes[i] == VK_PRESENT_MODE_MAILBOX_KHR;
    }
    return mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
}

// Copes with a half-built set: the arrays start zeroed and every handle is tested, so it can
// follow a build that stopped at any step. The GPU must no longer be using these objects.
static void _per_image_destroy(vk_context_t *vk)
{
    for (uint32_t i = 0; i < vk->image_count; i++) {
        if (vk->image_views && vk->image_views[i])
            vkDestroyImageView(vk->device, vk->image_views[i], nullptr);
        if (vk->render_done && vk->render_done[i])
            vkDestroySemaphore(vk->device, vk->render_done[i], nullptr);
    }
    // The VkImage handles belong to the swapchain, so only the array that lists them is freed
    // here.
    mem_free(vk->images);
    mem_free(vk->image_views);
    mem_free(vk->render_done);
    vk->images = nullptr;
    vk->image_views = nullptr;
    vk->render_done = nullptr;
    vk->image_count = 0;
    if (vk->depth_view)
        vkDestroyImageView(vk->device, vk->depth_view, nullptr);
    vk->depth_view = VK_NULL_HANDLE;
    if (vk->depth_image)
        vk_alloc_image_destroy(vk->allocator, vk->depth_image, vk->depth_allocation);
    vk->depth_image = VK_NULL_HANDLE;
    vk->depth_allocation = nullptr;
}

// Views go before the swapchain whose images they refer to. color_format and color_space are kept,
// so a later build uses the same format. A null context or a missing device is accepted, and a
// second call finds nothing left to destroy.
void vk_swapchain_destroy(vk_context_t *vk)
{
    if (!vk || !vk->device)
        return;
    _per_image_destroy(vk);
    if (vk->swapchain)
        vkDestroySwapchainKHR(vk->device, vk->swapchain, nullptr);
    vk->swapchain = VK_NULL_HANDLE;
}

// Makes the one depth image that both frames in flight share; the barrier in vk_render_begin keeps
// their use of it apart. On failure nothing is undone here: whatever was made stays in the context
// for _per_image_destroy.
static bool _depth_create(vk_context_t *vk)
{
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_D32_SFLOAT;
    info.extent = {vk->width, vk->height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    vk_alloc_request_t request{VK_ALLOC_DEDICATED, nullptr};
    if (!vk_alloc_image_create(vk->allocator, &info, &request, &vk->depth_image, &vk->depth_allocation)) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_FRAME_TAG, "Failed to create the depth image");
        return false;
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = vk->depth_image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_D32_SFLOAT;
    view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(vk->device, &view, nullptr, &vk->depth_view) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_FRAME_TAG, "Failed to create the depth image view");
        return false;
    }
    vk->depth_format = VK_FORMAT_D32_SFLOAT;
    return true;
}

// Creates a swapchain and everything sized by it, replacing any earlier one. With an existing
// chain the GPU must be idle first, which vk_swapchain_recreate sees to. A false return before the
// new chain exists leaves the old objects in the context; a later one leaves a partial set that
// vk_swapchain_destroy can clear.
bool vk_swapchain_build(vk_context_t *vk, uint32_t width, uint32_t height)
{
    VkSurfaceCapabilitiesKHR caps{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk->physical_device, vk->surface, &caps) != VK_SUCCESS)
        return false;
    VkExtent2D extent = caps.currentExtent;
    // This special value means the surface takes its size from the swapchain, so the caller's size
    // is used, clamped to the surface limits. With limits of 1 to 4096, a width of 5000 becomes
    // 4096. In the other case the caller's size is ignored.
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = width < caps.minImageExtent.width ? caps.minImageExtent.width
                       : width > caps.maxImageExtent.width ? caps.maxImageExtent.width
                                                           : width;
        extent.height = height < caps.minImageExtent.height ? caps.minImageExtent.height
                        : height > caps.maxImageExtent.height ? caps.maxImageExtent.height
                                                              : height;
    }
    // A surface can have no area, for instance while its window is minimised, and a swapchain of
    // zero size is not allowed.
    if (extent.width == 0 || extent.height == 0)
        return false;
    // The interface pipeline is made for the first format: it stays for the run.
    if (!vk->swapchain && vk->color_format == VK_FORMAT_UNDEFINED)
        _format_choose(vk);
    // One image above the minimum leaves the application less likely to wait on the presentation
    // engine. A maximum of 0 means no limit: a minimum of 2 and a maximum of 0 give 3, while 3 and
    // 3 give 3.
    uint32_t images = caps.minImageCount + 1;
    if (caps.maxImageCount && images > caps.maxImageCount)
        images = caps.maxImageCount;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Capture needs both a surface that allows copying from its images and a pixel layout that
    // vk_capture_rgb_alloc can convert. Without either the swapchain is still built, only without
    // readback.
    bool readback = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) && _readable_format(vk->color_format);
    if (readback)
        usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    const VkCompositeAlphaFlagBitsKHR order[4] = {
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
        VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR};
    // Takes the first supported mode in order of preference, with opaque first so that the window
    // does not blend with what lies behind it.
    for (VkCompositeAlphaFlagBitsKHR a : order)
        if (caps.supportedCompositeAlpha & a) {
            alpha = a;
            break;
        }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = vk->surface;
    info.minImageCount = images;
    info.imageFormat = vk->color_format;
    info.imageColorSpace = vk->color_space;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = usage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = _present_mode_choose(vk);
    info.clipped = VK_TRUE;
    // Naming the old chain lets the driver reuse its resources. It must therefore stay alive until
    // the create call returns, which is why vk_swapchain_destroy comes after it.
    info.oldSwapchain = vk->swapchain;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkResult result = vkCreateSwapchainKHR(vk->device, &info, nullptr, &swapchain);
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_FRAME_TAG, "Failed to create the swapchain (VkResult %d)", (int)result);
        return false;
    }
    // Clears the old views, semaphores, depth image and chain while the context still holds them;
    // storing the new handle first would lose the old one and destroy the new.
    vk_swapchain_destroy(vk);
    vk->swapchain = swapchain;
    vk->readback_supported = readback;
    vk->width = extent.width;
    vk->height = extent.height;
    // The driver may create more images than the minimum asked for, so the arrays are sized by the
    // count it reports.
    uint32_t count = 0;
    if (vkGetSwapchainImagesKHR(vk->device, swapchain, &count, nullptr) != VK_SUCCESS || count == 0)
        return false;
    vk->images = (VkImage *)mem_calloc(count, sizeof(VkImage));
    vk->image_views = (VkImageView *)mem_calloc(count, sizeof(VkImageView));
    vk->render_done = (VkSemaphore *)mem_calloc(count, sizeof(VkSemaphore));
    if (!vk->images || !vk->image_views || !vk->render_done)
        return false;
    // Set only once all three arrays exist, so that _per_image_destroy never walks an array with a
    // count it does not have.
    vk->image_count = count;
    if (vkGetSwapchainImagesKHR(vk->device, swapchain, &count, vk->images) != VK_SUCCESS)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = vk->images[i];
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = vk->color_format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // The render_done semaphores are kept per image and not per frame slot, because a frame's
        // fence does not tell when presentation has finished with its semaphore. Acquiring the
        // same image again does.
        VkSemaphoreCreateInfo sem{};
        sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (vkCreateImageView(vk->device, &view, nullptr, &vk->image_views[i]) != VK_SUCCESS ||
            vkCreateSemaphore(vk->device, &sem, nullptr, &vk->render_done[i]) != VK_SUCCESS)
            return false;
    }
    return _depth_create(vk);
}

// Fills every frame slot and stops at the first failure without undoing earlier steps;
// vk_frames_destroy handles such a partial set, given that the slots were zero beforehand.
bool vk_frames_create(vk_context_t *vk)
{
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; i++) {
        vk_frame_t *f = &vk->frames[i];
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.queueFamilyIndex = vk->queue_family;
        if (vkCreateCommandPool(vk->device, &pool, nullptr, &f->command_pool) != VK_SUCCESS)
            return false;
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = f->command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(vk->device, &alloc, &f->command_buffer) != VK_SUCCESS)
            return false;
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created signalled so that the first vk_frame_begin on each slot passes its fence wait,
        // although nothing has been submitted yet.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkSemaphoreCreateInfo sem{};
        sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (vkCreateFence(vk->device, &fence, nullptr, &f->fence) != VK_SUCCESS ||
            vkCreateSemaphore(vk->device, &sem, nullptr, &f->image_acquired) != VK_SUCCESS)
            return false;
        // A zero mask means the queue gives no usable timestamps. Timing is optional, so a pool
        // that cannot be created is left null and the zone functions then do nothing for that
        // slot.
        if (vk->timestamp_mask) {
            VkQueryPoolCreateInfo query{};
            query.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            query.queryType = VK_QUERY_TYPE_TIMESTAMP;
            query.queryCount = _QUERIES_PER_FRAME;
            if (vkCreateQueryPool(vk->device, &query, nullptr, &f->query_pool) != VK_SUCCESS)
                f->query_pool = VK_NULL_HANDLE;
        }
    }
    return true;
}

// Expects the GPU to have finished with both slots, since it does not wait itself. Destroying the
// command pool also frees its command buffer.
void vk_frames_destroy(vk_context_t *vk)
{
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; i++) {
        vk_frame_t *f = &vk->frames[i];
        if (f->query_pool)
            vkDestroyQueryPool(vk->device, f->query_pool, nullptr);
        if (f->image_acquired)
            vkDestroySemaphore(vk->device, f->image_acquired, nullptr);
        if (f->fence)
            vkDestroyFence(vk->device, f->fence, nullptr);
        if (f->command_pool)
            vkDestroyCommandPool(vk->device, f->command_pool, nullptr);
        // Zeroing the slot clears the freed handles and the zone bits, so a repeated call is
        // harmless.
        memset(f, 0, sizeof *f);
    }
}

bool vk_swapchain_recreate(vk_context_t *vk, uint32_t width, uint32_t height)
{
    if (!vk || vk->device_lost)
        return false;
    // The build destroys views, semaphores and a depth image that submitted frames may still use,
    // so the device is drained first.
    VkResult result = vkDeviceWaitIdle(vk->device);
    if (result == VK_ERROR_DEVICE_LOST) {
        vk_device_lost_mark(vk, "vkDeviceWaitIdle before a swapchain rebuild", result);
        return false;
    }
    if (!vk_swapchain_build(vk, width, height))
        return false;
    logger_log(LOG_INFO, _GRAPHICS_VK_FRAME_TAG, "Swapchain resized (%ux%u)", vk->width, vk->height);
    return true;
}

// Turns the slot's timestamps from its previous use into smoothed times per zone. It runs after
// the fence wait, when the GPU has finished writing them, and before vk_frame_begin records the
// query reset.
static void _zones_read(vk_context_t *vk, vk_frame_t *f)
{
    // The bits are cleared at the end of a read, so when vk_frame_begin is retried after a late
    // image the same frame is not averaged in twice.
    if (!f->query_pool || !f->zones_begun)
        return;
    for (uint32_t z = 0; z < VK_GPU_ZONE_COUNT; z++) {
        float ms = 0.0f;
        // Only zones with both stamps are read. A zone that was not drawn counts as 0 ms, so its
        // shown time fades instead of freezing.
        if ((f->zones_begun & f->zones_ended) & (1u << z)) {
            uint64_t stamps[2] = {0, 0};
            if (vkGetQueryPoolResults(vk->device, f->query_pool, 2 * z, 2, sizeof stamps, stamps, sizeof(uint64_t),
                                      VK_QUERY_RESULT_64_BIT) == VK_SUCCESS)
                ms = (float)((double)((stamps[1] - stamps[0]) & vk->timestamp_mask) * vk->timestamp_period / 1e6);
        }
        // Moves a tenth of the way to the new value each time. From 0, a steady 10 ms reads 1.0,
        // then 1.9, then 2.71.
        vk->zone_ms[z] += (ms - vk->zone_ms[z]) * 0.1f;
    }
    f->zones_begun = 0;
    f->zones_ended = 0;
}

// A fence still unsignalled after _FENCE_TIMEOUT_NS in all is a lost device;
// before that the frame is only late.
static vk_frame_result_t _vk_frame_fence_wait(vk_context_t *vk, vk_frame_t *f)
{
    VkResult result = vkWaitForFences(vk->device, 1, &f->fence, VK_TRUE, _GRAPHICS_VK_FRAME_WAIT_NS);
    if (result == VK_SUCCESS) {
        // One time stamp serves both slots, because frame_index does not move while a fence is
        // late.
        vk->fence_late_since_us = 0;
        return VK_FRAME_BEGUN;
    }
    if (result == VK_TIMEOUT) {
        const uint64_t now = time_monotonic_us_get();
        // Lateness counts from the end of the first timed-out wait, so that call always returns
        // late. Later calls each add up to about 100 ms until 10,000,000 us have passed, and then
        // the timeout is treated as a device loss.
        if (!vk->fence_late_since_us)
            vk->fence_late_since_us = now;
        if ((now - vk->fence_late_since_us) * 1000ull < _FENCE_TIMEOUT_NS)
            return VK_FRAME_LATE;
    }
    vk_device_lost_mark(vk, "the frame fence wait", result);
    return VK_FRAME_FAILED;
}

// Opens the current slot's frame. The outputs are written only with VK_FRAME_BEGUN. VK_FRAME_LATE
// means nothing was consumed and the same call can be repeated; VK_FRAME_FAILED covers both an
// outdated swapchain and a lost device, which device_lost tells apart.
vk_frame_result_t vk_frame_begin(vk_context_t *vk, VkCommandBuffer *out_cmd, uint32_t *out_image)
{
    if (vk->device_lost)
        return VK_FRAME_FAILED;
    vk_frame_t *f = &vk->frames[vk->frame_index];
    const vk_frame_result_t fenced = _vk_frame_fence_wait(vk, f);
    if (fenced != VK_FRAME_BEGUN)
        return fenced;
    _zones_read(vk, f);
    uint32_t image = 0;
    // Bounded: a presentation engine that never hands an image back must not
    // hold the main loop (nothing is signalled on a timeout).
    VkResult result =
        vkAcquireNextImageKHR(vk->device, vk->swapchain, _GRAPHICS_VK_FRAME_WAIT_NS, f->image_acquired, VK_NULL_HANDLE, &image);
    // The fence has not been reset yet, so the next attempt passes its fence wait at once.
    // Resetting it earlier would leave that attempt waiting on a fence no submit will signal.
    if (result == VK_TIMEOUT || result == VK_NOT_READY)
        return VK_FRAME_LATE;
    if (result == VK_ERROR_OUT_OF_DATE_KHR)
        return VK_FRAME_FAILED;
    if (result == VK_ERROR_DEVICE_LOST) {
        vk_device_lost_mark(vk, "vkAcquireNextImageKHR", result);
        return VK_FRAME_FAILED;
    }
    // A suboptimal acquire did deliver an image and will signal the semaphore, so the frame goes
    // on; vk_frame_end reports the mismatch if the present returns it too.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_FRAME_TAG, "Failed to acquire a swapchain image (VkResult %d)", (int)result);
        return VK_FRAME_FAILED;
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // From here the fence is unsignalled and only the submit in vk_frame_end will signal it, so a
    // frame that has begun must be ended. A failure in this group leaves no such submit and is
    // therefore treated as a device loss. Resetting the pool is allowed because the fence wait
    // showed that its commands have finished.
    if ((result = vkResetFences(vk->device, 1, &f->fence)) != VK_SUCCESS ||
        (result = vkResetCommandPool(vk->device, f->command_pool, 0)) != VK_SUCCESS ||
        (result = vkBeginCommandBuffer(f->command_buffer, &begin)) != VK_SUCCESS) {
        vk_device_lost_mark(vk, "opening the frame's command buffer", result);
        return VK_FRAME_FAILED;
    }
    // Queries must be reset before they are written again, and the reset must be recorded outside
    // rendering, so it comes first in the command buffer.
    if (f->query_pool)
        vkCmdResetQueryPool(f->command_buffer, f->query_pool, 0, _QUERIES_PER_FRAME);
    *out_cmd = f->command_buffer;
    *out_image = image;
    return VK_FRAME_BEGUN;
}

// Records a layout change with its dependency for one mip level and one layer, which is all that
// the swapchain and depth images here have. Queue families are ignored because a single queue does
// both graphics and present.
static void _image_barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                           VkImageLayout to, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access)
{
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// Opens dynamic rendering over the whole image. With clear set it starts the frame; without it, it
// keeps the colour drawn so far but not the depth.
static void _rendering_begin(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image, bool clear)
{
    VkRenderingAttachmentInfo color{};
    color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color.imageView = vk->image_views[image];
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderingAttachmentInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.imageView = vk->depth_view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    // The first pass does not store its depth, so there is nothing to load after a pause. Drawing
    // after vk_render_resume must not depend on earlier depth values.
    depth.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    depth.storeOp = clear ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_NONE;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{0, 0}, {vk->width, vk->height}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    info.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &info);
}

// Starting from the undefined layout discards the old contents, which is fine as both attachments
// are cleared. The colour barrier's source stage matches the stage at which vk_frame_end waits for
// image_acquired, so the layout change cannot run before the image is really available.
void vk_render_begin(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image)
{
    _image_barrier(cmd, vk->images[image], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkPipelineStageFlags2 tests =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    // The depth image is shared by the frames in flight, so this waits for the previous frame's
    // depth writes before the image is cleared again.
    _image_barrier(cmd, vk->depth_image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, tests, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   tests,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    _rendering_begin(vk, cmd, image, true);
}

// Ends rendering but leaves the colour image in its attachment layout, which both
// vk_capture_record and vk_render_resume expect.
void vk_render_pause(VkCommandBuffer cmd)
{
    vkCmdEndRendering(cmd);
}

// Ending and reopening rendering does not order the two parts by itself. The barrier makes the
// earlier colour writes visible to the load and blending that follow.
void vk_render_resume(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image)
{
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask =
        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                           VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
    _rendering_begin(vk, cmd, image, false);
}

// Leaves the image ready to present. No destination access is named because the render_done
// semaphore carries the dependency on to the present.
void vk_render_end(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image)
{
    vkCmdEndRendering(cmd);
    _image_barrier(cmd, vk->images[image], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0);
}

// Submits and presents the frame opened by vk_frame_begin. False does not always mean that the
// frame was lost: an outdated or suboptimal swapchain also gives false after a successful submit,
// without marking the device lost.
bool vk_frame_end(vk_context_t *vk, uint32_t image)
{
    vk_frame_t *f = &vk->frames[vk->frame_index];
    VkResult result = vkEndCommandBuffer(f->command_buffer);
    if (result != VK_SUCCESS) {
        vk_device_lost_mark(vk, "closing the frame's command buffer", result);
        return false;
    }
    VkSemaphoreSubmitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = f->image_acquired;
    // Only colour output waits for the image, so earlier work such as vertex processing can start
    // before it is available.
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo signal{};
    signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signal.semaphore = vk->render_done[image];
    // Signals after all commands, so that the final change to the present layout is included.
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cmd{};
    cmd.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cmd.commandBuffer = f->command_buffer;
    VkSubmitInfo2 submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &wait;
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &cmd;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
    result = vkQueueSubmit2(vk->queue, 1, &submit, f->fence);
    if (result != VK_SUCCESS) {
        vk_device_lost_mark(vk, "vkQueueSubmit2", result);
        return false;
    }
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &vk->render_done[image];
    present.swapchainCount = 1;
    present.pSwapchains = &vk->swapchain;
    present.pImageIndices = &image;
    result = vkQueuePresentKHR(vk->queue, &present);
    // Advances whatever the present returned, because the submit has already taken this slot's
    // fence and semaphore. With two slots the index goes 0, 1, 0.
    vk->frame_index = (vk->frame_index + 1) % VK_FRAMES_IN_FLIGHT;
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR)
        return false;
    if (result == VK_ERROR_DEVICE_LOST) {
        vk_device_lost_mark(vk, "vkQueuePresentKHR", result);
        return false;
    }
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_FRAME_TAG, "Failed to present the frame (VkResult %d)", (int)result);
        return false;
    }
    return true;
}

// Records a copy of the image into a host-visible buffer. It must run outside rendering with the
// image in the colour attachment layout, so between vk_render_pause and vk_render_resume. On false
// the capture is all zero, which vk_capture_rgb_alloc accepts.
bool vk_capture_record(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image, vk_capture_t *out)
{
    memset(out, 0, sizeof *out);
    if (!vk->readback_supported)
        return false;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Four bytes per pixel with rows packed tightly: 1920 by 1080 takes 8,294,400 bytes.
    info.size = (VkDeviceSize)vk->width * vk->height * 4;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vk_alloc_request_t request{VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
    if (!vk_alloc_buffer_create(vk->allocator, &info, &request, &out->buffer, &out->allocation, &out->mapped)) {
        memset(out, 0, sizeof *out);
        return false;
    }
    // The current slot's fence signals when this frame, copy included, is done. The size and
    // channel order are copied as well, so that the later conversion does not depend on the
    // context's current swapchain.
    out->fence = vk->frames[vk->frame_index].fence;
    out->width = vk->width;
    out->height = vk->height;
    out->blue_first = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM;
    _image_barrier(cmd, vk->images[image], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {vk->width, vk->height, 1};
    vkCmdCopyImageToBuffer(cmd, vk->images[image], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out->buffer, 1, &region);
    // A signalled fence does not by itself make the copied bytes visible to the CPU, so this
    // barrier adds the host read.
    VkMemoryBarrier2 host{};
    host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &host;
    vkCmdPipelineBarrier2(cmd, &dep);
    // Returns the image to the layout that vk_render_resume needs. The copy only read from it, so
    // there are no writes to make available and the source access is 0.
    _image_barrier(cmd, vk->images[image], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, 0,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    return true;
}

// Waits for the capture and converts it to packed RGB, which the caller then owns. Call it after
// vk_frame_end has submitted the frame and before its slot is begun again, since the fence is
// shared with that slot. The buffer is released on every path, so a capture can be read only once;
// null means no capture, a failed wait or no memory.
uint8_t *vk_capture_rgb_alloc(vk_context_t *vk, vk_capture_t *capture)
{
    if (!capture->buffer)
        return nullptr;
    uint8_t *rgb = nullptr;
    if (!vk->device_lost) {
        VkResult result = vkWaitForFences(vk->device, 1, &capture->fence, VK_TRUE, _FENCE_TIMEOUT_NS);
        if (result != VK_SUCCESS) {
            vk_device_lost_mark(vk, "the screenshot fence wait", result);
        } else {
            // The memory may not be host coherent, so the CPU's view is refreshed before it is
            // read.
            vk_alloc_invalidate(vk->allocator, capture->allocation);
            size_t pixels = (size_t)capture->width * capture->height;
            rgb = (uint8_t *)mem_alloc(pixels * 3);
            const uint8_t *src = (const uint8_t *)capture->mapped;
            for (size_t i = 0; rgb && i < pixels; i++) {
                const uint8_t *p = src + i * 4;
                uint8_t *d = rgb + i * 3;
                // Puts red first and drops the fourth byte. With blue first, the bytes 10, 20, 30,
                // 255 become 30, 20, 10.
                d[0] = capture->blue_first ? p[2] : p[0];
                d[1] = p[1];
                d[2] = capture->blue_first ? p[0] : p[2];
            }
        }
    }
    vk_alloc_buffer_destroy(vk->allocator, capture->buffer, capture->allocation);
    capture->buffer = VK_NULL_HANDLE;
    capture->allocation = nullptr;
    return rgb;
}

// Hands out a one-time command buffer from the upload pool, already recording, or a null handle on
// failure. Each one obtained must go to vk_upload_end, which submits and frees it.
VkCommandBuffer vk_upload_begin(vk_context_t *vk)
{
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = vk->upload_command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(vk->device, &alloc, &cmd) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS) {
        vkFreeCommandBuffers(vk->device, vk->upload_command_pool, 1, &cmd);
        return VK_NULL_HANDLE;
    }
    return cmd;
}

// Blocks until the upload has run, so on true its source memory can be reused at once. The command
// buffer is freed whatever the result.
bool vk_upload_end(vk_context_t *vk, VkCommandBuffer cmd)
{
    VkResult result = vkEndCommandBuffer(cmd);
    if (result == VK_SUCCESS) {
        VkCommandBufferSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        info.commandBuffer = cmd;
        VkSubmitInfo2 submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        submit.commandBufferInfoCount = 1;
        submit.pCommandBufferInfos = &info;
        result = vkQueueSubmit2(vk->queue, 1, &submit, VK_NULL_HANDLE);
        // This drains the whole queue, including frames submitted earlier, so an upload in the
        // middle of play can stall the main loop.
        if (result == VK_SUCCESS)
            result = vkQueueWaitIdle(vk->queue);
    }
    if (result == VK_ERROR_DEVICE_LOST)
        vk_device_lost_mark(vk, "an upload submit", result);
    vkFreeCommandBuffers(vk->device, vk->upload_command_pool, 1, &cmd);
    return result == VK_SUCCESS;
}

// Only the first begin of a zone in a frame counts, because a query may not be written twice
// without a reset. Zone z uses queries 2z and 2z + 1, so zone 4 has 8 and 9.
void vk_gpu_zone_begin(vk_context_t *vk, VkCommandBuffer cmd, uint32_t zone)
{
    vk_frame_t *f = &vk->frames[vk->frame_index];
    if (!f->query_pool || zone >= VK_GPU_ZONE_COUNT || (f->zones_begun & (1u << zone)))
        return;
    vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, f->query_pool, 2 * zone);
    f->zones_begun |= 1u << zone;
}

// Ignored unless the zone has begun and not yet ended in this frame, so _zones_read never pairs an
// end stamp with a missing start.
void vk_gpu_zone_end(vk_context_t *vk, VkCommandBuffer cmd, uint32_t zone)
{
    vk_frame_t *f = &vk->frames[vk->frame_index];
    if (!f->query_pool || zone >= VK_GPU_ZONE_COUNT || !(f->zones_begun & (1u << zone)) ||
        (f->zones_ended & (1u << zone)))
        return;
    vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, f->query_pool, 2 * zone + 1);
    f->zones_ended |= 1u << zone;
}

// Copies the smoothed times, which trail the current frame because a slot's stamps are read only
// when it comes round again. On false, out_ms is left untouched.
bool vk_gpu_zones_get(const vk_context_t *vk, float out_ms[VK_GPU_ZONE_COUNT])
{
    if (!vk || !vk->timestamp_mask || !vk->frames[0].query_pool)
        return false;
    memcpy(out_ms, vk->zone_ms, sizeof vk->zone_ms);
    return true;
}
