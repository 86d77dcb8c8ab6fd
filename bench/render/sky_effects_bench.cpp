// Clouds (zone 3) and sun shafts (zone 6) at 640 x 360 on the device, each
// recorded and run in its own submission with a wait, beside the scene pass
// of an empty world (zone 2: clear, opaque half with the sky, translucent
// half) in the same run; and the cloud noise generation beside a whole
// session start. Goal: clouds at quality 1 and shafts at quality 1 each
// within the scene pass's time. An empty world's scene is only the clear and
// the sky, so the ratios here overstate both; BM_GpuZonesSky takes them over
// terrain. Draws on DISPLAY, or on a private Xvfb screen with lavapipe
// when none is set.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bench/support/bench_display.h"
#include "bench/support/bench_content.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "render/world/camera.h"
#include "render/world/r_bloom.h"
#include "render/world/r_clouds.h"
#include "render/world/r_fluid.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_session.h"
#include "render/world/r_volumetric.h"
#include "render/world/r_weather.h"
#include "render/world/renderer.h"
#include "world/dimensions.h"

namespace {

// A distant-weather map set as the weather passes make it: the parameter
// block (overcast in a band from 180 to 380) and two 1 x 1 maps. The march
// steps and divisor in the block follow the quality of each run, as the
// frame driver writes them.
struct _sky_bench_map_t {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    float *block = nullptr; // mapped
};

bool _sky_bench_map_make(vk_context_t *vk, _sky_bench_map_t *out)
{
    const VkDescriptorSetLayoutBinding b[3] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 3;
    li.pBindings = b;
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 1;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &out->layout) != VK_SUCCESS ||
        vkCreateDescriptorPool(vk->device, &pi, nullptr, &pool) != VK_SUCCESS ||
        vkCreateSampler(vk->device, &si, nullptr, &sampler) != VK_SUCCESS)
        return false;
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &out->layout;
    if (vkAllocateDescriptorSets(vk->device, &ai, &out->set) != VK_SUCCESS)
        return false;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 208;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
    VkBuffer buffer = VK_NULL_HANDLE;
    vk_allocation_t *memory = nullptr;
    void *mapped = nullptr;
    if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, &buffer, &memory, &mapped))
        return false;
    float *block = (float *)mapped;
    memset(block, 0, 208);
    block[20] = 180.0f, block[21] = 380.0f; // the cloud band
    out->block = block;
    block[28] = 0.6f, block[30] = 200.0f, block[31] = 1.0f, block[32] = 180.0f;
    block[44] = 96.0f, block[45] = 14000.0f, block[46] = 4.0f;
    VkImage image[2] = {};
    VkImageView view[2] = {};
    vk_allocation_t *image_memory[2] = {};
    for (int i = 0; i < 2; i++)
        if (!r_post_image_create(vk, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, 1, &image[i], &view[i], &image_memory[i]))
            return false;
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    for (int i = 0; i < 2; i++)
        r_post_color_barrier(cmd, image[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    if (!vk_upload_end(vk, cmd))
        return false;
    VkDescriptorBufferInfo ub = {buffer, 0, 208};
    VkDescriptorImageInfo im[2] = {{sampler, view[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                   {sampler, view[1], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkWriteDescriptorSet w[3] = {};
    for (uint32_t i = 0; i < 3; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = out->set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        if (i == 0)
            w[i].pBufferInfo = &ub;
        else
            w[i].pImageInfo = &im[i - 1];
    }
    vkUpdateDescriptorSets(vk->device, 3, w, 0, nullptr);
    return true; // kept for the whole run
}

struct _sky_bench_t {
    vk_context_t *vk = nullptr;
    r_bloom_t *bloom = nullptr;
    _sky_bench_map_t map;
    r_clouds_t *clouds = nullptr;
};

_sky_bench_t *_sky_bench(void)
{
    static _sky_bench_t *s = [] {
        static engine_t engine = {};
        static _sky_bench_t state;
        bench_engine_start(&engine, "sky_effects");
        assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR);
        bench_content_load(MAPLORN_BASE_ASSETS_DIR);
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_int_set("graphics.msaa", 1);
        graphics_t *g = bench_display_ensure() ? graphics_init() : nullptr;
        if (!g || !graphics_vk_get(g) || !renderer_init(g))
            return (_sky_bench_t *)nullptr;
        dimension_config_set(0, "{}");
        if (!r_session_begin())
            return (_sky_bench_t *)nullptr;
        state.vk = graphics_vk_get(g);
        state.bloom = g_r_scene.bloom;
        if (!state.bloom || !r_bloom_ensure(state.bloom, state.vk) || !g_r_scene.volumetric ||
            !_sky_bench_map_make(state.vk, &state.map))
            return (_sky_bench_t *)nullptr;
        state.clouds = r_clouds_create(state.vk, state.map.layout);
        return state.clouds ? &state : (_sky_bench_t *)nullptr;
    }();
    return s;
}

enum { _SKY_BENCH_SCENE, _SKY_BENCH_CLOUDS, _SKY_BENCH_SHAFTS };

void _sky_bench_view(vk_context_t *vk, float pitch, float vp[16], float inverse[16])
{
    r_camera_t cam = {};
    cam.y = 64.0f;
    r_camera_look_set(&cam, 0.0f, pitch);
    r_mat4_t m;
    r_camera_view_proj_rel(&cam, (float)vk->width / (float)vk->height, 70.0f, 2048.0f, &m);
    memcpy(vp, m.m, sizeof m.m);
    mat4_inverse(vp, inverse);
}

void _sky_bench_run(benchmark::State &state, int what)
{
    _sky_bench_t *s = _sky_bench();
    if (!s) {
        state.SkipWithError("no Vulkan device or no session (DISPLAY and a driver are needed)");
        return;
    }
    vk_context_t *vk = s->vk;
    const uint32_t w = vk->width, h = vk->height, f = vk->frame_index % VK_FRAMES_IN_FLIGHT;
    float vp[16], inverse[16];
    _sky_bench_view(vk, 0.3f, vp, inverse);
    r_cloud_params_t cp = {};
    memcpy(cp.inverse_view_proj, inverse, sizeof inverse);
    cp.camera[1] = 64.0f;
    cp.sun_direction[1] = 1.0f;
    cp.twilight = 1.0f;
    cp.sun_color[0] = cp.sun_color[1] = cp.sun_color[2] = 1.0f;
    cp.cloud_color[0] = cp.cloud_color[1] = cp.cloud_color[2] = 1.0f;
    cp.near_plane = 0.1f, cp.far_plane = 2048.0f;
    r_volumetric_params_t vp_params = {{1.0f, 0.96f, 0.88f}, 0.5f, 0.72f, 80.0f, 1.0f, nullptr, 0.75f, 0.75f, 0.85f,
                                       0.8f};
    const float sun[3] = {0.0f, 0.2955f, -0.9553f};
    float aspect = 1.0f, fov = 70.0f;
    r_view_params(&aspect, &fov);
    const uint64_t frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    r_scene_targets_t scene;
    r_bloom_scene_get(s->bloom, f, &scene);
    if (what == _SKY_BENCH_CLOUDS) {
        int32_t divisor = 0, steps = 0;
        r_clouds_quality_settings((int32_t)state.range(0), &divisor, &steps);
        s->map.block[44] = (float)steps, s->map.block[46] = (float)divisor;
    }
    // One pass; untimed, it builds what the first use builds (the march
    // pipeline, the targets) before the timing starts.
    auto pass = [&](bool timed) {
        VkCommandBuffer cmd = vk_upload_begin(vk);
        r_post_viewport_set(cmd, w, h);
        if (what == _SKY_BENCH_SCENE) {
            r_render_scene_cull(aspect, fov);
            r_bloom_scene_begin(s->bloom, vk, cmd, 0, 0);
            r_render_scene_opaque(cmd, aspect, fov);
            r_render_scene_translucent(cmd, aspect, fov);
            r_bloom_scene_end(s->bloom, vk, cmd);
        } else {
            if (timed)
                state.PauseTiming();
            // The scene the effect reads, recorded but run outside the timing.
            r_bloom_scene_begin(s->bloom, vk, cmd, 0, 0);
            r_bloom_scene_end(s->bloom, vk, cmd);
            r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, frag, sampled);
            vk_upload_end(vk, cmd);
            cmd = vk_upload_begin(vk);
            if (timed)
                state.ResumeTiming();
            bool ok = what == _SKY_BENCH_CLOUDS
                          ? r_clouds_render(s->clouds, vk, cmd, &scene, s->map.set, &cp, (int32_t)state.range(0))
                          : r_volumetric_render(g_r_scene.volumetric, vk, cmd, &scene, r_frame_desc_set_get(f), vp,
                                                sun, 1.0f, 0.0f, &vp_params, (int32_t)state.range(0));
            if (!ok) {
                vk_upload_end(vk, cmd);
                return false;
            }
            cp.frame++;
            r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, frag, sampled,
                                 VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT,
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        }
        vk_upload_end(vk, cmd);
        return true;
    };
    if (!pass(false)) {
        state.SkipWithError("the pass drew nothing");
        return;
    }
    for (auto _ : state)
        if (!pass(true)) {
            state.SkipWithError("the pass drew nothing");
            return;
        }
}

// Zone 2's work in an empty world: the reference of the two below.
void BM_SceneZone(benchmark::State &state)
{
    _sky_bench_run(state, _SKY_BENCH_SCENE);
}
BENCHMARK(BM_SceneZone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Zone 3 at cloud quality 1 and 3.
void BM_CloudsZone(benchmark::State &state)
{
    _sky_bench_run(state, _SKY_BENCH_CLOUDS);
}
BENCHMARK(BM_CloudsZone)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Zone 6 at shaft quality 1 and 3.
void BM_ShaftsZone(benchmark::State &state)
{
    _sky_bench_run(state, _SKY_BENCH_SHAFTS);
}
BENCHMARK(BM_ShaftsZone)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cloud object's creation: both noise volumes drawn slice by slice.
void BM_CloudNoise(benchmark::State &state)
{
    _sky_bench_t *s = _sky_bench();
    if (!s) {
        state.SkipWithError("no Vulkan device or no session (DISPLAY and a driver are needed)");
        return;
    }
    for (auto _ : state) {
        r_clouds_t *c = r_clouds_create(s->vk, s->map.layout);
        if (!c) {
            state.SkipWithError("cloud creation failed");
            return;
        }
        state.PauseTiming();
        r_clouds_destroy(s->vk, c);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloudNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole session start of the shipped assets, the reference of the noise:
// after each start, outside its timing, the clouds are made once more with
// the session's own weather map layout, and the noise's share of the start
// is reported beside it.
void BM_SessionStart(benchmark::State &state)
{
    _sky_bench_t *s = _sky_bench();
    if (!s) {
        state.SkipWithError("no Vulkan device or no session (DISPLAY and a driver are needed)");
        return;
    }
    double start_ms = 0.0, noise_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        r_session_end();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!r_session_begin()) {
            state.SkipWithError("the session did not start");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        if (!g_r_scene.weather || !g_renderer.clouds) {
            state.SkipWithError("the session made no clouds");
            return;
        }
        r_clouds_t *c = r_clouds_create(s->vk, r_weather_map_set_layout(g_r_scene.weather));
        auto t2 = std::chrono::steady_clock::now();
        if (!c) {
            state.SkipWithError("cloud creation failed");
            return;
        }
        r_clouds_destroy(s->vk, c);
        start_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        noise_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        state.ResumeTiming();
    }
    const double n = (double)state.iterations();
    state.counters["start_ms"] = start_ms / n;
    state.counters["cloud_noise_ms"] = noise_ms / n;
    state.counters["cloud_noise_share"] = start_ms > 0.0 ? noise_ms / start_ms : 0.0;
    s->bloom = g_r_scene.bloom;
    r_bloom_ensure(s->bloom, s->vk);
}
BENCHMARK(BM_SessionStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
