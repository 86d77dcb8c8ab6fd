// Vulkan context: see vk_context.h.
#include "client/graphics/vk_context.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cstring>

#include "client/graphics/vk_frame.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

// Brings Vulkan up for a window and takes it down again. vk_context_create loads the loader and
// runs _create, whose steps build on each other: instance, surface, GPU choice, limits, device,
// allocator, staging pool, command pool, swapchain and frames. Results are stored in the shared
// vk_context_t. When _create returns false, vk_context_destroy releases whatever was made, so
// _create needs no cleanup of its own. Vulkan calls go through volk's global function pointers,
// which have to be loaded for the instance before its calls are used.
#define _GRAPHICS_VK_CONTEXT_TAG "Graphics"
#define _SDL_EXTENSIONS_MAX 7
// 128 MiB, the block size of the staging pool; larger staging requests get memory of their own
// from the allocator.
#define _STAGING_BLOCK_BYTES 134217728ull

// _gpu_suitable checks for this extension by name and _device_create enables it with a count of 1,
// so a second entry needs changes in both.
const char *const g_vk_device_extensions[1] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};

// The numbers are the VkPhysicalDeviceType values; 0 and unknown ones give "other".
const char *vk_gpu_type_name(uint32_t device_type)
{
    switch (device_type) {
    case 1: return "integrated";
    case 2: return "discrete";
    case 3: return "virtual";
    case 4: return "cpu";
    default: return "other";
    }
}

// The list belongs to the context and is valid until vk_context_destroy. A null context gives null
// and a count of 0.
const vk_gpu_info_t *vk_gpus_get(const vk_context_t *vk, uint32_t *out_count)
{
    if (out_count)
        *out_count = vk ? vk->gpu_count : 0;
    return vk ? vk->gpus : nullptr;
}

// Only the first call has an effect, so the log names the step that failed first and not the ones
// that follow from it.
void vk_device_lost_mark(vk_context_t *vk, const char *step, VkResult result)
{
    if (!vk || vk->device_lost)
        return;
    vk->device_lost = true;
    logger_log(LOG_FATAL, _GRAPHICS_VK_CONTEXT_TAG,
               "The GPU stopped responding (%s failed, VkResult %d): usually a driver crash or a GPU reset. The "
               "client has to close; restart it, and update the graphics driver if this repeats.",
               step, (int)result);
}

// Suitable: Vulkan 1.3 with dynamic rendering and synchronization2, the
// swapchain extension, and a graphics family that presents to the surface.
static bool _gpu_suitable(vk_context_t *vk, VkPhysicalDevice device, uint32_t api, uint32_t *out_family)
{
    // Checked first because a device below 1.3 does not know the feature struct chained in below.
    if (api < VK_API_VERSION_1_3)
        return false;
    VkPhysicalDeviceVulkan13Features f13{};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &f13;
    vkGetPhysicalDeviceFeatures2(device, &features);
    if (!f13.synchronization2 || !f13.dynamicRendering)
        return false;
    uint32_t ext_count = 0;
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &ext_count, nullptr) != VK_SUCCESS)
        return false;
    VkExtensionProperties *exts = (VkExtensionProperties *)mem_calloc(ext_count ? ext_count : 1, sizeof *exts);
    if (!exts)
        return false;
    bool swapchain = false;
    // Takes VK_INCOMPLETE too, which is positive while errors are negative; ext_count then holds
    // the number written.
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &ext_count, exts) >= 0)
        for (uint32_t i = 0; i < ext_count; i++)
            swapchain = swapchain || strcmp(exts[i].extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
    mem_free(exts);
    if (!swapchain)
        return false;
    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, nullptr);
    VkQueueFamilyProperties *families =
        (VkQueueFamilyProperties *)mem_calloc(family_count ? family_count : 1, sizeof *families);
    if (!families)
        return false;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, families);
    bool found = false;
    // One family must both draw and present, as a single queue is created for the whole context.
    // The first match wins.
    for (uint32_t i = 0; i < family_count && !found; i++) {
        VkBool32 present = VK_FALSE;
        if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT))
            continue;
        if (vkGetPhysicalDeviceSurfaceSupportKHR(device, i, vk->surface, &present) == VK_SUCCESS && present) {
            *out_family = i;
            found = true;
        }
    }
    mem_free(families);
    return found;
}

// Fills vk->gpus with the reported devices, suitable or not. The array belongs to the context, so
// error paths free only the local handle list.
static bool _gpus_list(vk_context_t *vk)
{
    uint32_t count = 0;
    VkResult result = vkEnumeratePhysicalDevices(vk->instance, &count, nullptr);
    if (result != VK_SUCCESS || count == 0) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "No Vulkan capable GPU found");
        return false;
    }
    VkPhysicalDevice *devices = (VkPhysicalDevice *)mem_calloc(count, sizeof *devices);
    vk->gpus = (vk_gpu_info_t *)mem_calloc(count, sizeof(vk_gpu_info_t));
    if (!devices || !vk->gpus) {
        mem_free(devices);
        return false;
    }
    result = vkEnumeratePhysicalDevices(vk->instance, &count, devices);
    // The device list can change between the two calls. If it grew, VK_INCOMPLETE comes back and
    // the ones that fit are used; if it shrank, count is lowered.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to enumerate the GPUs (VkResult %d)", (int)result);
        mem_free(devices);
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        VkPhysicalDeviceProperties p{};
        vkGetPhysicalDeviceProperties(devices[i], &p);
        vk_gpu_info_t *g = &vk->gpus[i];
        snprintf(g->name, sizeof g->name, "%s", p.deviceName);
        g->vendor_id = p.vendorID;
        g->device_id = p.deviceID;
        g->api_version = p.apiVersion;
        g->device_type = (uint32_t)p.deviceType;
        g->handle = devices[i];
    }
    vk->gpu_count = count;
    mem_free(devices);
    return true;
}

// Scores rank discrete above integrated above anything else, and a tie keeps the GPU listed first.
// A software device scoring 10 is still taken when nothing better is suitable.
static bool _gpu_choose(vk_context_t *vk)
{
    int best_score = -1;
    for (uint32_t i = 0; i < vk->gpu_count; i++) {
        vk_gpu_info_t *g = &vk->gpus[i];
        uint32_t family = 0;
        bool ok = _gpu_suitable(vk, g->handle, g->api_version, &family);
        logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG, "GPU %u: %s (%s, Vulkan %u.%u.%u)%s", i, g->name, vk_gpu_type_name(g->device_type),
                   VK_API_VERSION_MAJOR(g->api_version), VK_API_VERSION_MINOR(g->api_version),
                   VK_API_VERSION_PATCH(g->api_version), ok ? "" : " - not suitable");
        if (!ok)
            continue;
        int score = g->device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 1000
                    : g->device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 100
                                                                               : 10;
        if (score > best_score) {
            best_score = score;
            // Points into vk->gpus, so that array may not be moved or freed while the context
            // lives. The family has to be stored with it, since indices differ between GPUs.
            vk->gpu = g;
            vk->queue_family = family;
        }
    }
    if (!vk->gpu) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "No suitable GPU: Vulkan 1.3 with dynamic rendering + synchronization2 is required");
        return false;
    }
    vk->physical_device = vk->gpu->handle;
    logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG, "Using GPU: %s", vk->gpu->name);
    return true;
}

// Adds up the device-local heaps, and of those the ones with at least one host-visible memory
// type. An 8192 MB heap beside a 256 MB host-visible one gives 8448 and 256, so the note at the
// end is logged; a single 8192 MB heap that is host-visible gives equal sums and no note.
static void _memory_survey(vk_context_t *vk)
{
    VkPhysicalDeviceMemoryProperties mp{};
    vkGetPhysicalDeviceMemoryProperties(vk->physical_device, &mp);
    for (uint32_t h = 0; h < mp.memoryHeapCount; h++) {
        bool host_visible = false;
        for (uint32_t t = 0; t < mp.memoryTypeCount; t++)
            if (mp.memoryTypes[t].heapIndex == h &&
                (mp.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
                host_visible = true;
        bool local = mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
        logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG, "  heap %u: %llu MB%s%s", h, (unsigned long long)(mp.memoryHeaps[h].size >> 20),
                   local ? " VRAM" : " system", host_visible ? ", host-visible" : "");
        if (local) {
            vk->vram_bytes += mp.memoryHeaps[h].size;
            if (host_visible)
                vk->vram_host_visible_bytes += mp.memoryHeaps[h].size;
        }
    }
    if (vk->vram_host_visible_bytes < vk->vram_bytes)
        logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG,
                   "  %llu of %llu MB VRAM is host-visible (resizable BAR / SAM off) \xe2\x80\x94 mesh uploads go "
                   "through staging",
                   (unsigned long long)(vk->vram_host_visible_bytes >> 20), (unsigned long long)(vk->vram_bytes >> 20));
}

static void _limits_read(vk_context_t *vk)
{
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(vk->physical_device, &features);
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(vk->physical_device, &p);
    // _device_create enables these two only when they are reported here, so _limits_read has to
    // run before it.
    vk->wireframe_supported = features.fillModeNonSolid;
    vk->anisotropy_supported = features.samplerAnisotropy;
    vk->max_anisotropy = vk->anisotropy_supported ? p.limits.maxSamplerAnisotropy : 1.0f;
    // Colour and depth attachments used together need the same sample count, so only counts
    // offered by both remain: 1, 2, 4, 8 and 1, 2, 4 leave 1, 2, 4.
    vk->sample_counts = p.limits.framebufferColorSampleCounts & p.limits.framebufferDepthSampleCounts;
    vk->max_array_layers = p.limits.maxImageArrayLayers;
    vk->timestamp_period = p.limits.timestampPeriod;
    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(vk->physical_device, &family_count, nullptr);
    VkQueueFamilyProperties *families =
        (VkQueueFamilyProperties *)mem_calloc(family_count ? family_count : 1, sizeof *families);
    // Stays 0 if the allocation below fails, which leaves the timestamp mask at 0 instead of
    // failing the start.
    uint32_t bits = 0;
    if (families) {
        vkGetPhysicalDeviceQueueFamilyProperties(vk->physical_device, &family_count, families);
        bits = vk->queue_family < family_count ? families[vk->queue_family].timestampValidBits : 0;
        mem_free(families);
    }
    // Keeps the valid low bits of a timestamp: 36 bits give 0xFFFFFFFFF. 64 needs its own case
    // because shifting a 64-bit value by 64 is undefined, and 0 means the family writes no
    // timestamps.
    vk->timestamp_mask = bits >= 64 ? ~0ull : bits == 0 ? 0 : ((1ull << bits) - 1);
    if (vk->timestamp_period <= 0.0f)
        vk->timestamp_mask = 0;
}

static bool _device_create(vk_context_t *vk)
{
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = vk->queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features f13{};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f13.synchronization2 = VK_TRUE;
    f13.dynamicRendering = VK_TRUE;
    // Vulkan 1.3 obliges a device to offer this feature, so _gpu_suitable does not ask for it.
    f13.shaderDemoteToHelperInvocation = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &f13;
    features.features.fillModeNonSolid = vk->wireframe_supported;
    features.features.samplerAnisotropy = vk->anisotropy_supported;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = g_vk_device_extensions;
    VkResult result = vkCreateDevice(vk->physical_device, &info, nullptr, &vk->device);
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to create the Vulkan device (VkResult %d)", (int)result);
        return false;
    }
    // Points volk's global functions straight at this device's driver entry points, so from here
    // on device calls are good for this device only.
    volkLoadDevice(vk->device);
    vkGetDeviceQueue(vk->device, vk->queue_family, 0, &vk->queue);
    return true;
}

// Makes and destroys a small unbound buffer just to learn which memory types transfer sources may
// use; Vulkan gives the same type bits for any size with equal usage and flags. The pool allocates
// its first block at once and keeps it. Failure leaves staging_pool null and only costs a warning.
static void _staging_pool_create(vk_context_t *vk)
{
    VkBufferCreateInfo probe{};
    probe.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    probe.size = 1048576;
    probe.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    uint32_t type = UINT32_MAX;
    if (vkCreateBuffer(vk->device, &probe, nullptr, &buffer) == VK_SUCCESS) {
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(vk->device, buffer, &req);
        vkDestroyBuffer(vk->device, buffer, nullptr);
        type = vk_alloc_memory_type_find(vk->allocator, req.memoryTypeBits,
                                         VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_PREFER_HOST);
    }
    if (type != UINT32_MAX)
        vk->staging_pool = vk_alloc_pool_create(vk->allocator, type, _STAGING_BLOCK_BYTES, 1);
    if (!vk->staging_pool)
        logger_log(LOG_WARN, _GRAPHICS_VK_CONTEXT_TAG, "No staging pool: mesh uploads use the default VMA pools (block churn)");
}

// A minimised window has no extent yet; waits for one unless the window is closed.
static bool _window_size_wait(vk_context_t *vk, SDL_Window *window, uint32_t *out_w, uint32_t *out_h)
{
    bool told = false;
    for (;;) {
        VkSurfaceCapabilitiesKHR caps{};
        // A failed query ends the wait and is not an error here; the size below then comes from
        // SDL alone.
        if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk->physical_device, vk->surface, &caps) != VK_SUCCESS)
            break;
        uint32_t w = caps.currentExtent.width, h = caps.currentExtent.height;
        // This special width means the surface takes its size from the swapchain, so SDL is asked
        // for the pixel size.
        if (w == 0xFFFFFFFFu) {
            int pw = 0, ph = 0;
            SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
            w = (uint32_t)(pw > 0 ? pw : 0);
            h = (uint32_t)(ph > 0 ? ph : 0);
        }
        if (w && h)
            break;
        if (!told)
            logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG, "The window has no size yet (minimized?): waiting for it");
        told = true;
        // Without pumping, neither a restore nor a close of the window would be noticed.
        // SDL_HasEvent leaves the quit event in the queue for code that handles it later.
        SDL_PumpEvents();
        if (SDL_HasEvent(SDL_QUIT)) {
            logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG, "The window was closed before it got a size");
            return false;
        }
        thread_sleep_ms(10);
    }
    int pw = 0, ph = 0;
    // The result is at least 1 in each direction, since the window can shrink to nothing again
    // after the loop.
    SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
    *out_w = (uint32_t)(pw > 0 ? pw : 1);
    *out_h = (uint32_t)(ph > 0 ? ph : 1);
    return true;
}

static bool _create(vk_context_t *vk, SDL_Window *window)
{
    unsigned int count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr) || count == 0) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "SDL reported no Vulkan instance extensions: %s", SDL_GetError());
        return false;
    }
    if (count > _SDL_EXTENSIONS_MAX) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Too many SDL instance extensions (%u)", count);
        return false;
    }
    const char *names[_SDL_EXTENSIONS_MAX] = {};
    // count goes in as the capacity of names, which was checked above, and comes back as the
    // number written. The strings belong to SDL.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names)) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "SDL reported no Vulkan instance extensions: %s", SDL_GetError());
        return false;
    }
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Maplorn";
    app.pEngineName = "Maplorn";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = count;
    info.ppEnabledExtensionNames = names;
    VkResult result = vkCreateInstance(&info, nullptr, &vk->instance);
    if (result == VK_ERROR_INCOMPATIBLE_DRIVER) {
        // The loader found no driver at all: there is no GPU to speak of.
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "No Vulkan capable GPU found");
        return false;
    }
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to create the Vulkan instance (VkResult %d)", (int)result);
        return false;
    }
    // Instance-level calls below, from the GPU list on, have no function pointer until this has
    // run.
    volkLoadInstance(vk->instance);
    // The surface has to exist before the GPU choice, which tests queue families for presenting to
    // it.
    if (!SDL_Vulkan_CreateSurface(window, vk->instance, &vk->surface)) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to create the Vulkan surface: %s", SDL_GetError());
        return false;
    }
    if (!_gpus_list(vk) || !_gpu_choose(vk))
        return false;
    _memory_survey(vk);
    _limits_read(vk);
    if (!_device_create(vk))
        return false;
    vk->allocator = vk_alloc_create(vk->physical_device, vk->device);
    if (!vk->allocator) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to create the VMA allocator");
        return false;
    }
    _staging_pool_create(vk);
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Marks the command buffers as short-lived. Without the reset flag they cannot be reset one by
    // one, only with the whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = vk->queue_family;
    if (vkCreateCommandPool(vk->device, &pool, nullptr, &vk->upload_command_pool) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to create the upload command pool");
        return false;
    }
    uint32_t w = 0, h = 0;
    if (!_window_size_wait(vk, window, &w, &h))
        return false;
    vk->depth_format = VK_FORMAT_D32_SFLOAT;
    if (!vk_swapchain_build(vk, w, h) || !vk_frames_create(vk)) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to create the swapchain resources");
        return false;
    }
    logger_log(LOG_INFO, _GRAPHICS_VK_CONTEXT_TAG, "Vulkan context created (%ux%u, %u swapchain images)", vk->width, vk->height,
               vk->image_count);
    return true;
}

// Tests only what the loader offers; whether a GPU reaches 1.3 is decided per device in
// _gpu_suitable.
static bool _loader_load(void)
{
    if (volkInitialize() != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Failed to load the Vulkan loader");
        return false;
    }
    uint32_t version = volkGetInstanceVersion();
    if (version < VK_API_VERSION_1_3) {
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "Vulkan 1.3 is required but the loader only offers %u.%u",
                   VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));
        return false;
    }
    return true;
}

bool vk_loader_probe(void)
{
    if (!_loader_load())
        return false;
    // The loader offers the surface extension only through a driver.
    uint32_t count = 0;
    bool surface = false;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS && count) {
        VkExtensionProperties *exts = (VkExtensionProperties *)mem_calloc(count, sizeof *exts);
        if (exts && vkEnumerateInstanceExtensionProperties(nullptr, &count, exts) >= 0)
            for (uint32_t i = 0; i < count; i++)
                surface = surface || strcmp(exts[i].extensionName, VK_KHR_SURFACE_EXTENSION_NAME) == 0;
        mem_free(exts);
    }
    if (!surface)
        logger_log(LOG_ERROR, _GRAPHICS_VK_CONTEXT_TAG, "No Vulkan capable GPU found");
    return surface;
}

vk_context_t *vk_context_create(SDL_Window *window)
{
    if (!_loader_load())
        return nullptr;
    // Zeroed memory is needed: vk_context_destroy and the sums in _memory_survey rely on unset
    // fields being null or 0.
    vk_context_t *vk = (vk_context_t *)mem_calloc_q(1, sizeof(vk_context_t));
    if (!vk)
        return nullptr;
    if (!_create(vk, window)) {
        vk_context_destroy(vk);
        return nullptr;
    }
    return vk;
}

void vk_context_destroy(vk_context_t *vk)
{
    if (!vk)
        return;
    if (vk->device) {
        // Objects may not be destroyed while the GPU still uses them, so all queued work ends
        // first.
        vkDeviceWaitIdle(vk->device);
        // After a failed start these two also run when their parts were never made.
        vk_frames_destroy(vk);
        vk_swapchain_destroy(vk);
        if (vk->upload_command_pool)
            vkDestroyCommandPool(vk->device, vk->upload_command_pool, nullptr);
        // Pool before allocator, and allocator before device, as each needs the next to free its
        // memory.
        if (vk->staging_pool)
            vk_alloc_pool_destroy(vk->allocator, vk->staging_pool);
        vk_alloc_destroy(vk->allocator);
        vkDestroyDevice(vk->device, nullptr);
    }
    // The surface outlives the swapchain made on it and goes before the instance that owns it.
    if (vk->surface)
        vkDestroySurfaceKHR(vk->instance, vk->surface, nullptr);
    if (vk->instance)
        vkDestroyInstance(vk->instance, nullptr);
    mem_free(vk->gpus);
    mem_free(vk);
}
