// Sun shadows on lavapipe under the Khronos validation layer: the pipeline
// build leaves the 1 x 1 placeholder and the cloud-shadow maps, the quality
// switch replaces the two-layer targets at the sizes of each quality (the
// near cascade capped at 2048), fullbright and a missing shadow shader keep
// shadows off without touching the target, and the pass draws a chunk's
// sky-lit bricks into the far layer and the near layer (read back from the
// device), and wires cast into the near cascade from quality 2 only. Every
// test ends by checking that the layer reported no error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "render/mesh/mesher.h"
#include "client/world/world_mirror.h"
#include "render/world/msaa.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_shadow.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures.h"
#include "render/world/r_wires.h"
#include "render/world/renderer.h"
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

// Runs the real shadow code on a software device and judges it by the depth texels it leaves. A
// test calls start() to load content and build the pipeline, sets the quality through the config,
// records uploads and the shadow pass into one command buffer, and hands that to read_layers,
// which submits it and returns both layers as floats. Renderer, material and config globals are
// shared between tests, so TearDown and the test ends put them back. The hook here gives
// LeakSanitizer the driver, window system and layer libraries whose leaks are not counted.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Environments are set up in the order they are registered, so the device exists before the shared
// environment below that takes it. The typed pointer is kept because the fixture reads the layer's
// log through it.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(640, 360));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// The work sits in start() and not in SetUp, so that a test can change with_shaders before
// anything is built.
class ShadowDevice : public testing::Test {
protected:
    // Remembers where in the layer's log this test began, so that an error is charged to the test
    // that caused it.
    device_layer_mark_t layer_mark;
    world_content_t content;
    vk_context_t *vk = nullptr;
    bool with_shaders = true;

    void start()
    {
        // Left out, the two files are missing from the content and the shadow pipeline stays null,
        // while the rest of the build still succeeds.
        if (with_shaders)
            for (const char *name : {"shadow.vert", "shadow.frag"})
                content.write(std::string("base/shaders/") + name,
                              test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/shaders/" + name));
        // The pipeline build also makes the liquid reflection targets.
        for (const char *name : {"world.glsl", "liquid.glsl", "liquid.vert", "fluid_prepass.frag", "post/post.vert",
                                 "post/fluid_ssr.frag"})
            content.write(std::string("base/shaders/") + name,
                          test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/shaders/" + name));
        // The shader files must all be written by now, as the steps from here on read the content.
        content.start();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_bool_set("graphics.fullbright", false);
        // Set before graphics_init so that messages from creating the device objects count as
        // well.
        layer_mark.start(device_env);
        graphics_t *g = graphics_init();
        ASSERT_NE(g, nullptr);
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
        // An empty key list is enough: the pipeline build needs the textures to exist, not any
        // block's picture.
        ASSERT_TRUE(r_textures_build_keys(nullptr, 0));
        ASSERT_TRUE(r_pipeline_build());
    }
    void TearDown() override
    {
        // vk is still null if start() failed early. Otherwise the device has to finish first,
        // since the calls below destroy objects its last commands may use.
        if (vk)
            vkDeviceWaitIdle(vk->device);
        // The wires go while their hooks are still set; only then are the hooks removed.
        r_wires_destroy();
        r_wires_ops_set(nullptr);
        r_slots_clear();
        g_materials = {};
        r_near_ops_set(nullptr);
        r_uploads_drop();
        r_pending_flush(true);
        r_pipeline_destroy();
        r_textures_destroy();
        r_msaa_reset();
        g_renderer.graphics = nullptr;
        r_shader_system_shutdown();
        content.stop();
        // Read after everything is destroyed, so that errors raised by the teardown itself are
        // caught too.
        std::string layer_log = layer_mark.since(device_env);
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
};

// Both layers of this frame's shadow image, as floats, layer 0 first.
std::vector<float> read_layers(vk_context_t *vk, VkCommandBuffer cmd, VkImage image, uint32_t size)
{
    // Records the copy into the caller's command buffer and then ends it, so the caller must not
    // record into cmd afterwards. The image must be in the shader-read layout, where the pass
    // leaves it.
    VkBuffer host = VK_NULL_HANDLE;
    vk_allocation_t *memory = nullptr;
    void *mapped = nullptr;
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Four bytes a texel and two layers: at size 1024 that is 1024 * 1024 * 4 * 2 = 8388608 bytes.
    info.size = (VkDeviceSize)size * size * 4 * 2;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
    EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &info, &request, &host, &memory, &mapped));
    // Moves both layers to the copy's source layout and makes the copy wait for earlier work at
    // the fragment stage.
    VkImageMemoryBarrier2 b = r_post_barrier_of(
        image, VK_IMAGE_ASPECT_DEPTH_BIT, 2, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
        VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    VkBufferImageCopy region = {};
    // Mip 0, both layers from layer 0. They land tightly packed one after the other, so texel (x,
    // y) of layer L is at L * size * size + y * size + x.
    region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 2};
    region.imageExtent = {size, size, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host, 1, &region);
    // Back to where the pass leaves it, as the frame's set expects.
    b = r_post_barrier_of(image, VK_IMAGE_ASPECT_DEPTH_BIT, 2, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                          VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // dep still points at b, so the refilled barrier is the one recorded here.
    vkCmdPipelineBarrier2(cmd, &dep);
    // The mapped memory is read right below, so the copy has to be finished when this returns.
    EXPECT_TRUE(vk_upload_end(vk, cmd));
    // Memory that is not host coherent needs this before the CPU can see what the device wrote.
    vk_alloc_invalidate(vk->allocator, memory);
    std::vector<float> out((size_t)size * size * 2);
    memcpy(out.data(), mapped, out.size() * 4);
    vk_alloc_buffer_destroy(vk->allocator, host, memory);
    return out;
}

// One chunk of wires the session reports once, over a store holding its chunk.
chunk_store_t *g_wire_store;
packet_wire_t g_wire;
// Turns wire_changed into a single report; a test that wants the wire again must clear it first.
bool g_wire_reported;

// Stands in for the session's list of changed wire chunks: chunk (0, 0, 0) on the first call and
// nothing after that. The array belongs to the caller and is allocated only while its capacity is
// 0.
uint32_t wire_changed(client_network_t *, uint32_t *, uint64_t *, client_chunk_pos_t **positions, uint32_t *capacity,
                      uint16_t *dimension, uint8_t *reset)
{
    *dimension = 0;
    *reset = 0;
    if (g_wire_reported)
        return 0;
    g_wire_reported = true;
    if (!*capacity) {
        *positions = (client_chunk_pos_t *)mem_alloc(sizeof(client_chunk_pos_t));
        *capacity = 1;
    }
    (*positions)[0] = {0, 0, 0};
    return 1;
}

// Answers with g_wire whichever chunk is asked for, growing the caller's array in the same way.
uint32_t wire_copy(client_network_t *, const client_chunk_pos_t *, packet_wire_t **wires, uint32_t *capacity)
{
    if (!*capacity) {
        *wires = (packet_wire_t *)mem_alloc(sizeof(packet_wire_t));
        *capacity = 1;
    }
    (*wires)[0] = g_wire;
    return 1;
}

// Succeeds with a zeroed record, so no pending wire adds to the one under test.
bool wire_pending(client_network_t *, packet_wire_pending_t *out)
{
    *out = {};
    return true;
}

// The store stays the test's own; the null ref leaves the caller nothing to hold.
chunk_store_t *wire_store(client_network_t *, void **ref)
{
    *ref = nullptr;
    return g_wire_store;
}

} // namespace

TEST_F(ShadowDevice, QualitySwitchReplacesTargetsAtEachSize)
{
    start();
    // The build leaves the 1 x 1 placeholder.
    EXPECT_EQ(r_shadow_map_size(), 1u);
    EXPECT_EQ(r_shadow_quality_get(), 0);
    ASSERT_NE(r_shadow_view_get(0), nullptr);
    ASSERT_NE(r_shadow_view_get(1), nullptr);
    // And one cloud-shadow map per frame in flight.
    EXPECT_NE(r_cloud_map_view_get(0), nullptr);
    EXPECT_NE(r_cloud_map_view_get(1), nullptr);
    EXPECT_NE(r_cloud_map_image_get(0), r_cloud_map_image_get(1));
    // The rows run in order on one target, so each expectation builds on the row before. Size
    // doubles with quality, 1024, 2048, 4096, and the near size stops at 2048. A quality of 5
    // comes back as 3 and -1 as 0.
    struct {
        int64_t quality;
        bool fullbright;
        int32_t returned;
        uint32_t size, near_size;
        bool replaced;
    } const cases[] = {
        {1, false, 1, 1024, 1024, true},
        {5, false, 3, 4096, 2048, true},
        {3, true, 0, 4096, 2048, false}, // fullbright: off, the target stays
        {-1, false, 0, 1, 1, true},
        {2, false, 2, 2048, 2048, true},
        {2, false, 2, 2048, 2048, false}, // unchanged
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << (c.fullbright ? " fullbright" : ""));
        config_int_set("graphics.shadow_quality", c.quality);
        config_bool_set("graphics.fullbright", c.fullbright);
        // Taken before the update, as comparing the view across it tells a new target from a kept
        // one.
        VkImageView before = r_shadow_view_get(0);
        EXPECT_EQ(r_shadow_update(), c.returned);
        EXPECT_EQ(r_shadow_map_size(), c.size);
        EXPECT_EQ(r_shadow_near_size(), c.near_size);
        EXPECT_NE(r_shadow_image_get(0), nullptr);
        EXPECT_NE(r_shadow_image_get(1), nullptr);
        EXPECT_NE(r_shadow_image_get(0), r_shadow_image_get(1));
        EXPECT_EQ(r_shadow_view_get(0) != before, c.replaced);
    }
    config_bool_set("graphics.fullbright", false);
}

TEST_F(ShadowDevice, WithoutItsShadersShadowsStayOff)
{
    // Must come before start(), which decides there which files to write.
    with_shaders = false;
    start();
    EXPECT_EQ(r_shadow_pipeline_get(), nullptr);
    config_int_set("graphics.shadow_quality", 3);
    // The second round checks that a later frame does not bring shadows on either.
    for (int frame = 0; frame < 2; frame++)
        EXPECT_EQ(r_shadow_update(), 0);
    EXPECT_EQ(r_shadow_map_size(), 1u);
}

TEST_F(ShadowDevice, PassDrawsSkyLitBricksIntoBothCascades)
{
    start();
    config_int_set("graphics.render_distance", 4);
    config_int_set("graphics.shadow_quality", 1);
    ASSERT_EQ(r_shadow_update(), 1);
    const uint32_t size = r_shadow_map_size();
    ASSERT_EQ(size, 1024u);
    r_near_ops_set(&g_slots_near_ops);
    g_materials.count = 2;
    g_materials.materials[0].variant = 0;
    g_materials.materials[1].variant = 1; // translucent: never casts

    // A 16 x 16 roof at y = 10 over the camera, in brick 0 of chunk 0.
    const float corners[4][3] = {{0, 10, 0}, {16, 10, 0}, {16, 10, 16}, {0, 10, 16}};
    // The roof is given twice, as full vertices and as a bare position stream of four floats a
    // vertex, whose fourth stays 0.
    std::vector<block_vertex_t> vertices(4, block_vertex_t{});
    std::vector<float> positions(16, 0.0f);
    for (int i = 0; i < 4; i++) {
        memcpy(vertices[i].pos, corners[i], sizeof corners[i]);
        memcpy(&positions[4 * i], corners[i], sizeof corners[i]);
    }
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    g_renderer.camera.x = 8.0f;
    g_renderer.camera.y = 2.0f;
    g_renderer.camera.z = 8.0f;
    const float sun[3] = {0.2f, 1.0f, 0.1f};
    float e = r_shadow_extent_for(1), far_vp[16], near_vp[16];
    r_shadow_light_matrix(sun, e, 4.0f * e, (float)size, far_vp);
    // The near extent is half the far one, but at most 0.015 for each texel: 1024 texels give
    // 15.36.
    r_shadow_light_matrix(sun, std::fmin(e / 2.0f, 0.015f * (float)r_shadow_near_size()), 4.0f * e,
                          (float)r_shadow_near_size(), near_vp);

    // The chunk count is per cascade, so one chunk in both makes 2. The translucent roof still
    // counts 2 although nothing of it is drawn: brick light drops a chunk early, the material only
    // its draw.
    struct {
        const char *name;
        // A bit for each brick: 1 marks brick 0, the one that holds the roof.
        uint64_t skylit;
        bool cast_buried, near_on;
        uint32_t material; // of the roof
        bool far_drawn, near_drawn;
        uint32_t chunks;
    } const cases[] = {
        {"sky-lit roof", 1, false, true, 0, true, true, 2},
        {"near cascade off", 1, false, false, 0, true, false, 1},
        {"buried roof", 0, false, true, 0, false, false, 0},
        {"buried roof cast on request", 0, true, true, 0, true, true, 2},
        {"translucent roof", 1, false, true, 1, false, false, 2},
    };
    const int32_t pos[3] = {0, 0, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's mesh, which would otherwise cast into this one.
        r_slots_clear();
        r_chunk_slot_t *slot = r_slot_add(pos);
        ASSERT_NE(slot, nullptr);
        r_slot_mesh_t mesh{};
        mesh.brick_cache = (mesh_brick_t *)mem_calloc_q(MESH_BRICKS, sizeof(mesh_brick_t));
        mesh.skylit_bricks = c.skylit;
        auto &mm = mesh.materials[c.material];
        // These arrays stay with the test and serve every case again.
        mm.vertices = vertices.data();
        mm.vertex_count = 4;
        mm.indices = indices;
        mm.index_count = 6;
        mm.positions = positions.data();
        // Brick b owns the indices from offset b up to offset b + 1. With 0, 6, 6 and so on, brick
        // 0 has all six and the others none; the loop includes MESH_BRICKS because the last brick
        // needs an end.
        for (uint32_t b = 0; b <= MESH_BRICKS; b++)
            mm.brick_offsets[b] = b == 0 ? 0 : 6;
        r_slot_install_mesh(slot, &mesh);
        config_bool_set("graphics.shadow_cast_buried", c.cast_buried);

        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        // The mesh's upload has to be recorded ahead of the pass that draws from it.
        r_uploads_flush(cmd);
        // The pass times itself in GPU zone 1, as a frame would have reset it.
        uint32_t frame = vk->frame_index % VK_FRAMES_IN_FLIGHT;
        vk_frame_t *f = &vk->frames[frame];
        // Zone 1 takes queries 2 and 3, a begin and an end. Vulkan wants a query reset before it
        // is written again, and there may be no pool at all.
        if (f->query_pool)
            vkCmdResetQueryPool(cmd, f->query_pool, 2, 2);
        // The test advances no frame between cases, so the zone's marks from the last one are
        // cleared by hand.
        f->zones_begun = f->zones_ended = 0;
        r_shadow_draw(cmd, near_vp, far_vp, c.near_on, false);
        std::vector<float> depth = read_layers(vk, cmd, r_shadow_image_get(frame), size);
        const r_shadow_stats_t *stats = r_shadow_stats_get();
        EXPECT_EQ(stats->chunks, c.chunks);
        uint32_t n = r_shadow_near_size();
        // The near cascade fills an n by n corner of its layer, but a row is still size texels
        // long.
        float near_mid = depth[(size_t)(n / 2) * size + n / 2];
        // The far layer starts at size * size. At 1024 its middle is 1048576 + 512 * 1024 + 512 =
        // 1573376.
        float far_mid = depth[(size_t)size * size + (size_t)(size / 2) * size + size / 2];
        // Corners of both layers lie far outside the roof.
        EXPECT_EQ(depth[2 * size + 2], 1.0f);
        // Depth 1.0 is what a texel keeps when nothing is drawn over it.
        EXPECT_EQ(depth[(size_t)size * size + 2 * size + 2], 1.0f);
        EXPECT_EQ(far_mid < 1.0f, c.far_drawn) << far_mid;
        // Without the near cascade its layer is left undefined.
        if (c.near_on) {
            EXPECT_EQ(near_mid < 1.0f, c.near_drawn) << near_mid;
        }
        if (c.far_drawn) {
            // Above the camera, towards the sun: nearer than mid-depth.
            EXPECT_LT(far_mid, 0.5f);
            // The roof is only 8 above the camera, little against a light depth of 4 * e, so its
            // value stays just under one half.
            EXPECT_GT(far_mid, 0.4f);
        }
    }
    config_bool_set("graphics.shadow_cast_buried", false);
}

TEST_F(ShadowDevice, NearCascadeCastsWiresFromQualityTwo)
{
    start();
    config_int_set("graphics.render_distance", 4);
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
    g_wire_store = store;
    // Lets wire_changed report the chunk to the update below.
    g_wire_reported = false;
    // A fat cable over the camera, across the sun's line through it.
    g_wire = {0.0f, 12.0f, 8.0f, 16.0f, 12.0f, 8.0f, 0, 255};
    r_wires_ops_t ops = {};
    ops.changed = wire_changed;
    ops.copy = wire_copy;
    ops.pending = wire_pending;
    ops.store_acquire = wire_store;
    r_wires_ops_set(&ops);
    g_renderer.player.dimension = 0;
    g_renderer.camera.x = 8.0f;
    g_renderer.camera.y = 2.0f;
    g_renderer.camera.z = 8.0f;
    // The hooks ignore their network argument, so the address only has to be non-null.
    int dummy = 0;
    r_wires_update((client_network_t *)&dummy);
    uint32_t entries = 0;
    ASSERT_NE(r_wires_entries(&entries), nullptr);
    ASSERT_EQ(entries, 1u);

    // With no z part, the line from the camera at (8, 2, 8) climbs 10 to the wire's height and
    // moves 2 in x, meeting the cable at (10, 12, 8), inside its span from 0 to 16.
    const float sun[3] = {0.2f, 1.0f, 0.0f};
    struct {
        int64_t quality;
        bool cast;
    } const cases[] = {{1, false}, {2, true}, {3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        config_int_set("graphics.shadow_quality", c.quality);
        ASSERT_EQ(r_shadow_update(), (int32_t)c.quality);
        uint32_t size = r_shadow_map_size(), n = r_shadow_near_size();
        float e = r_shadow_extent_for((int32_t)c.quality), far_vp[16], near_vp[16];
        r_shadow_light_matrix(sun, e, 4.0f * e, (float)size, far_vp);
        // At quality 2 and 3 the near size is 2048, so the cap is 30.72 unless half the far extent
        // is smaller.
        r_shadow_light_matrix(sun, std::fmin(e / 2.0f, 0.015f * (float)n), 4.0f * e, (float)n, near_vp);
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        r_uploads_flush(cmd);
        uint32_t frame = vk->frame_index % VK_FRAMES_IN_FLIGHT;
        vk_frame_t *f = &vk->frames[frame];
        if (f->query_pool)
            vkCmdResetQueryPool(cmd, f->query_pool, 2, 2);
        f->zones_begun = f->zones_ended = 0;
        r_shadow_draw(cmd, near_vp, far_vp, true, false);
        std::vector<float> depth = read_layers(vk, cmd, r_shadow_image_get(frame), size);
        uint32_t near_hits = 0, far_hits = 0;
        // Counts over the near area only. At quality 3 that is 2048 of the 4096 texels in a row,
        // hence the step by size and the bound n.
        for (uint32_t y = 0; y < n; y++)
            for (uint32_t x = 0; x < n; x++)
                near_hits += depth[(size_t)y * size + x] < 1.0f ? 1 : 0;
        for (size_t i = (size_t)size * size; i < depth.size(); i++)
            far_hits += depth[i] < 1.0f ? 1 : 0;
        EXPECT_EQ(near_hits > 0, c.cast) << near_hits;
        EXPECT_EQ(far_hits, 0u); // the far cascade never draws wires
        // No chunk mesh is installed here, so the wires account for the single draw, and quality 1
        // has none.
        EXPECT_EQ(r_shadow_stats_get()->draws, c.cast ? 1u : 0u);
    }
    // The wires go before the store they were built over. TearDown calls this again, so a second
    // call has to do no harm.
    r_wires_destroy();
    chunk_store_destroy(store);
    g_wire_store = nullptr;
}
