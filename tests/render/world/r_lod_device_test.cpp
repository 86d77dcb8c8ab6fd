// Far-terrain draws on lavapipe under the Khronos validation layer: a
// synthetic record of a flat stone ground is meshed by the LOD mesher,
// installed through the device uploads, chosen by the draw prepare and drawn
// bucket by bucket with the shipped solid shaders; the heightmap tint turns it
// purple. Every test ends by checking that the layer reported no error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "render/lod/lod_mesher.h"
#include "render/mesh/model_tables.h"
#include "render/world/msaa.h"
#include "render/world/r_frame.h"
#include "render/world/r_lod.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"

// LeakSanitizer looks this hook up by its plain C name, hence the extern "C". It reads one pattern
// per line, so each entry has to end in a newline; a leak is ignored when a frame of its
// allocation stack matches a pattern.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// googletest sets global environments up in the order they are registered and tears them down in
// reverse, so the content comes before the device. It also owns the pointers, and nothing here
// deletes them.
testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);
const std::string k_source = MAPLORN_SOURCE_DIR;
// AddGlobalTestEnvironment hands back the same pointer as the base type; the cast restores the
// type that the layer mark and the shared environment need.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(712, 400));
// Globals of one source file are initialised from top to bottom, so device_env is already set when
// it is passed on here. Keep this line below it.
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// Side of the square picture in pixels. The camera of draw_from_above spans 128 blocks, so one
// pixel covers 16 by 16 blocks.
constexpr uint32_t k_side = 8;

// Builds the whole renderer for each test and takes it down again. googletest runs TearDown even
// when an assertion in SetUp fails, so TearDown has to cope with a half-built state.
class LodDevice : public testing::Test {
protected:
    // Marks a place in the layer's log: set in SetUp and read in TearDown, so a test answers only
    // for messages logged after its own mark.
    device_layer_mark_t layer_mark;
    vk_context_t *vk = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Three material entries per block id. Mesh jobs borrow its data pointer, so it must not be
    // resized while a job runs.
    std::vector<uint16_t> material_map;

    // The order matters: assets and registries are loaded first, then the options get their
    // values, then the device objects are built on top of both. The far-terrain session starts
    // last.
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_ASSETS_DIR));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_int_set("graphics.lod_distance", 8);
        config_int_set("graphics.lod_disk_mb", 0);
        // Taken before graphics_init, so that errors raised while the graphics start up count
        // against the test too.
        layer_mark.start(device_env);
        graphics_t *g = graphics_init();
        ASSERT_NE(g, nullptr);
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
        g_renderer.vk = vk;
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        ASSERT_TRUE(r_item_baked_build());
        r_tint_slots_build();
        ASSERT_TRUE(r_textures_build());
        ASSERT_TRUE(r_pipeline_build());
        ASSERT_TRUE(r_materials_build());
        // Starts at zero, and the copy below stops at the shorter of the two tables. With 10
        // blocks in the model tables and 8 in the materials, entries 0 to 23 are copied and 24 to
        // 29 stay 0. Without a material table all of them stay 0.
        material_map.assign((size_t)g_model_tables.block_count * 3, 0);
        for (uint32_t i = 0; g_materials.block && i < g_materials.block_ids * 3 && i < material_map.size(); i++)
            material_map[i] = g_materials.block[i];
        // Everything but depth writing stays at zero. The fixture owns the resulting pipeline and
        // destroys it itself in TearDown.
        r_block_variant_t variant = {};
        variant.depth_write = 1;
        ASSERT_TRUE(r_block_pipeline_variant("base:shaders/solid.vert", "base:shaders/solid.frag", &variant, &pipeline));
        ASSERT_TRUE(r_lod_session_begin());
    }
    void TearDown() override
    {
        // vk is still null if SetUp stopped early. The wait comes before any destroy call, because
        // Vulkan forbids destroying objects that submitted work still uses.
        if (vk && vk->device)
            vkDeviceWaitIdle(vk->device);
        // From here on the order is roughly that of SetUp reversed: slots, the far-terrain session
        // and waiting uploads go first, then the pipeline, materials and textures, and the baked
        // tables last.
        r_slots_clear();
        r_lod_session_end();
        r_uploads_drop();
        r_pending_flush(true);
        if (pipeline)
            vkDestroyPipeline(vk->device, pipeline, nullptr);
        r_materials_destroy();
        r_pipeline_destroy();
        r_textures_destroy();
        r_item_baked_destroy();
        r_shapes_baked_destroy();
        r_baked_destroy();
        r_tint_reset();
        r_msaa_reset();
        // The configuration outlives the fixture, so the values changed by SetUp and by the tint
        // test are set back for whatever runs next in this process.
        config_int_set("graphics.lod_distance", 32);
        config_int_set("graphics.lod_disk_mb", 1024);
        config_bool_set("graphics.lod_heightmap_tint", false);
        g_renderer.vk = nullptr;
        g_renderer.graphics = nullptr;
        r_shader_system_shutdown();
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        // Read after all the destroy calls above, so an error raised during the teardown itself
        // also fails the test. Only text containing "Validation Error" counts; other layer
        // messages pass.
        std::string layer_log = layer_mark.since(device_env);
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }

    // A flat stone ground at y 32 of chunk (0, 0, 0), meshed at level 1 and
    // installed in its slot.
    void ground_install()
    {
        uint16_t stone = 0;
        ASSERT_TRUE(blocks_id_find("base:stone", &stone));
        // All 256 columns are the same, so the ground is flat and the order of the columns in the
        // vector makes no difference.
        std::vector<lod_height_column_t> columns(256);
        for (auto &c : columns)
            c.ground_top = 32, c.ground_block = stone;
        int32_t pos[3] = {0, 0, 0};
        ASSERT_TRUE(lod_cache_chunk_put_synthetic(g_r_lod.cache, 0, pos, columns.data(), 4));
        // Returns an index into g_r_lod.slots; a negative value means no slot was given, and it
        // must not be used as an index.
        int32_t i = rl_slot_ensure(0, 0, 0, 0);
        ASSERT_GE(i, 0);
        r_lod_slot_t &slot = g_r_lod.slots[(size_t)i];
        // The job is run by hand here, so the slot flags and, further down, the in-flight counter
        // are set by hand as well, before the job runs and its result is installed.
        slot.wanted = 1, slot.synthetic = 1, slot.in_flight = 1;
        // The memory comes zeroed, so every field not set below is 0 or null. The job is not used
        // again after _r_lod_mesh_run.
        r_lod_mesh_job_t *job = (r_lod_mesh_job_t *)mem_calloc(1, sizeof *job);
        job->level = 1;
        job->record = lod_cache_chunk_acquire(g_r_lod.cache, 0, 0, 0, 0);
        ASSERT_NE(job->record, nullptr);
        // Models and material map are borrowed, not copied into the job: one belongs to the global
        // tables, the other to the fixture, and both outlive the run.
        job->models = g_model_tables.blocks;
        job->model_count = g_model_tables.block_count;
        job->material_map = material_map.data();
        g_r_lod.mesh_in_flight.fetch_add(1);
        // Called directly, so the meshing happens on this thread and its result can be installed
        // on the next line without waiting.
        _r_lod_mesh_run(job);
        // Exactly one finished mesh is expected. The draw count is checked as well, since a mesh
        // without draws would only show up later as a black picture.
        ASSERT_EQ(rl_install(8), 1u);
        ASSERT_GT(g_r_lod.slots[(size_t)i].draw_count, 0);
        g_r_lod.distance = 8;
    }

    // Clears, draws every far-terrain bucket seen from above and returns the
    // pixels as 0xRRGGBB.
    std::vector<uint32_t> draw_from_above(float flags)
    {
        // Camera at (32, 100, 32) looking down: clip x = rel x / 64, clip y =
        // rel z / 64, depth = -rel y / 200.
        const float cam[3] = {32, 100, 32};
        const int32_t cc[3] = {0, 1, 0};
        // Column-major matrix that sends every point to clip position (0, 0, 0.5, 1), in the
        // middle of the view volume. Frustum culling can therefore reject nothing, and the choice
        // of tiles depends on the other rules alone.
        static const float all_in[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1};
        r_lod_draw_prepare(all_in, cam, cc, 1, 63);
        EXPECT_EQ(g_r_lod.order_count, 1u);
        // Elements are indexed as column * 4 + row, so [9] feeds z into clip y and [6] feeds y
        // into depth. With w fixed at 1 there is no perspective: ground at y 32 is 68 below the
        // camera and lands at depth 68 / 200 = 0.34, inside the 0 to 1 range.
        r_block_push_t push = {};
        push.view_projection[0] = 1.0f / 64.0f;
        push.view_projection[9] = 1.0f / 64.0f;
        push.view_projection[6] = -1.0f / 200.0f;
        push.view_projection[15] = 1.0f;
        push.sun_direction[1] = 1.0f;
        push.sun_color[0] = push.sun_color[1] = push.sun_color[2] = 1.0f;
        push.daylight = 1.0f;
        // Block 0 belongs with descriptor set 0 bound below. It is zeroed so that the shaders read
        // no leftovers from earlier use.
        r_frame_block_t *frame = (r_frame_block_t *)r_frame_block_mapped_get(0);
        // The checks in this method are EXPECT because ASSERT returns without a value, which a
        // method returning a vector does not allow.
        EXPECT_NE(frame, nullptr);
        if (frame)
            memset(frame, 0, sizeof *frame);

        VkImage image = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
        vk_allocation_t *image_memory = nullptr, *depth_memory = nullptr, *readback_memory = nullptr;
        VkImageCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        // With dynamic rendering the attachment formats have to match those the pipeline was
        // created for, so both are taken from the context.
        info.format = vk->color_format;
        info.extent = {k_side, k_side, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        vk_alloc_request_t device_request = {0, nullptr};
        EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &info, &device_request, &image, &image_memory));
        // The same description is reused for the depth image; only format and usage differ.
        info.format = vk->depth_format;
        info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &info, &device_request, &depth, &depth_memory));
        auto view_of = [&](VkImage img, VkFormat format, VkImageAspectFlags aspect) {
            VkImageViewCreateInfo v = {};
            v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            v.image = img;
            v.viewType = VK_IMAGE_VIEW_TYPE_2D;
            v.format = format;
            v.subresourceRange = {aspect, 0, 1, 0, 1};
            VkImageView out = VK_NULL_HANDLE;
            EXPECT_EQ(vkCreateImageView(vk->device, &v, nullptr, &out), VK_SUCCESS);
            return out;
        };
        VkImageView colour_view = view_of(image, vk->color_format, VK_IMAGE_ASPECT_COLOR_BIT);
        VkImageView depth_view = view_of(depth, vk->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
        VkBufferCreateInfo buffer = {};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Four bytes per pixel: 8 * 8 * 4 = 256 bytes.
        buffer.size = k_side * k_side * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vk_alloc_request_t host_request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        VkBuffer readback = VK_NULL_HANDLE;
        void *mapped = nullptr;
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &buffer, &host_request, &readback, &readback_memory, &mapped));

        VkCommandBuffer cmd = vk_upload_begin(vk);
        // Records the copies staged when the ground was installed. They must come before the draws
        // that read them, and outside vkCmdBeginRendering, where Vulkan does not allow copy
        // commands.
        r_uploads_flush(cmd);
        // Starting from UNDEFINED lets the driver discard the old contents, which is fine because
        // both attachments are cleared on load.
        r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        r_post_depth_barrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo colour = {};
        colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        colour.imageView = colour_view;
        colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Black, so a pixel that no terrain covers reads back as 0; the test relies on that to
        // tell ground from background.
        colour.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
        // Copied from the colour attachment to inherit its clear and store operations. clearValue
        // is a union, so setting depthStencil below replaces the black; 1.0 is the far end of the
        // depth range.
        VkRenderingAttachmentInfo depth_attachment = colour;
        depth_attachment.imageView = depth_view;
        depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth_attachment.clearValue.depthStencil = {1.0f, 0};
        VkRenderingInfo rendering = {};
        rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rendering.renderArea = {{0, 0}, {k_side, k_side}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &colour;
        rendering.pDepthAttachment = &depth_attachment;
        vkCmdBeginRendering(cmd, &rendering);
        VkViewport viewport = {0, 0, (float)k_side, (float)k_side, 0, 1};
        VkRect2D scissor = {{0, 0}, {k_side, k_side}};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        VkPipelineLayout layout = r_block_pipeline_layout_get();
        VkDescriptorSet set = r_frame_desc_set_get(0);
        // Counts the buckets that have something to draw, so that an empty picture is reported
        // here as well as by the pixel checks.
        uint32_t drawn = 0;
        for (uint32_t m = 0; m < R_LOD_BUCKETS + 1; m++) {
            if (!r_lod_material_drawn(m))
                continue;
            drawn++;
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
            r_lod_opaque_draw(cmd, layout, m, &push, flags);
        }
        EXPECT_GT(drawn, 0u);
        vkCmdEndRendering(cmd);
        // Makes the copy wait for the colour writes and moves the image to the layout that the
        // copy command names.
        r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT);
        // Row length and image height stay 0, which means tightly packed rows, so pixel i sits at
        // byte i * 4.
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {k_side, k_side, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
        // The pixels are read and the images destroyed straight after this call, so the device has
        // to be done with the commands by the time it returns.
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        // Makes the device's writes visible to the CPU when the memory is not host-coherent; it
        // must come before the first read through mapped.
        vk_alloc_invalidate(vk->allocator, readback_memory);
        // Puts both byte orders into one form. Bytes 10 20 30 FF (hex) become 0x302010 in a BGRA
        // image and 0x102030 otherwise; alpha is dropped.
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM;
        std::vector<uint32_t> rgb;
        for (uint32_t i = 0; i < k_side * k_side; i++) {
            const uint8_t *px = (const uint8_t *)mapped + i * 4;
            rgb.push_back(bgr ? (uint32_t)px[2] << 16 | (uint32_t)px[1] << 8 | px[0]
                              : (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2]);
        }
        // Views are destroyed before the images they refer to.
        vk_alloc_buffer_destroy(vk->allocator, readback, readback_memory);
        vkDestroyImageView(vk->device, colour_view, nullptr);
        vkDestroyImageView(vk->device, depth_view, nullptr);
        vk_alloc_image_destroy(vk->allocator, image, image_memory);
        vk_alloc_image_destroy(vk->allocator, depth, depth_memory);
        return rgb;
    }
};

// Takes one 8-bit channel out of 0xRRGGBB: for 0x302010, shift 16 gives 48 and shift 8 gives 32.
int channel(uint32_t rgb, int shift)
{
    return (int)((rgb >> shift) & 255);
}

TEST_F(LodDevice, GroundDrawsAndHeightmapTintTurnsItPurple)
{
    ground_install();
    // An ASSERT inside ground_install leaves only that function, so the test has to stop here
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    // Fullbright: the stone texel as it is.
    std::vector<uint32_t> plain = draw_from_above(1.0f);
    // Row 4, column 4, which is index 36. The pixel's centre lies 8 blocks from the camera in x
    // and z, at world (40, 40), clear of the chunk's edge at 0.
    uint32_t centre = plain[(k_side / 2) * k_side + k_side / 2];
    EXPECT_NE(centre, 0u) << "the ground covers the middle of the picture";
    int r = channel(centre, 16), g = channel(centre, 8), b = channel(centre, 0);
    EXPECT_LT(std::abs(r - b), 40) << std::hex << centre << " stone is grey";

    // The ground is not meshed or installed again between the two pictures, so the tint has to
    // take effect on the mesh that is already there.
    config_bool_set("graphics.lod_heightmap_tint", true);
    std::vector<uint32_t> tinted = draw_from_above(1.0f);
    uint32_t t = tinted[(k_side / 2) * k_side + k_side / 2];
    int tr = channel(t, 16), tg = channel(t, 8), tb = channel(t, 0);
    // Purple here means blue above green by more than 30 and red above green by more than 15:
    // (120, 100, 140) passes, while a grey such as (100, 100, 100) fails both.
    EXPECT_GT(tb, tg + 30) << std::hex << t;
    EXPECT_GT(tr, tg + 15) << std::hex << t;
    (void)r, (void)g;
}

// The far tile of a chunk position inside the full-detail box gives way to
// the near chunk only while the near chunk's whole mesh is on the device:
// absent, only loaded, or with a material that failed to upload, the far
// tile is drawn in its place; evicted, it is drawn again.
TEST_F(LodDevice, NearChunkTakesOverFromItsFarTileOnlyOnceItsMeshIsOnTheDevice)
{
    ground_install();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t pos[3] = {0, 0, 0}, camera_chunk[3] = {0, 1, 0}, away[3] = {50, 0, 0};
    const float cam[3] = {32, 100, 32};
    static const float all_in[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1};
    // Three identical zero vertices make a triangle without area. The near chunk is never drawn in
    // this test; only whether its mesh arrived matters.
    std::vector<block_vertex_t> vertices(3, block_vertex_t{});
    const uint32_t indices[3] = {0, 1, 2};
    // A triangle in material 0; a broken mesh adds material 1 with indices
    // but no vertices, whose vertex upload the device refuses.
    auto install = [&](bool broken) {
        r_slot_mesh_t mesh{};
        // The brick cache changes hands: the install takes it and leaves null behind, which is
        // checked below. Vertices and indices are only borrowed from the test.
        mesh.brick_cache = (mesh_brick_t *)mem_calloc_q(MESH_BRICKS, sizeof(mesh_brick_t));
        for (uint32_t m = 0; m < (broken ? 2u : 1u); m++) {
            auto &mm = mesh.materials[m];
            mm.vertices = vertices.data();
            mm.vertex_count = m == 0 ? 3 : 0;
            mm.indices = indices;
            mm.index_count = 3;
            // The closing offset equals the index count while the earlier ones stay 0, so all
            // three indices fall to the last brick.
            mm.brick_offsets[MESH_BRICKS] = 3;
        }
        r_chunk_slot_t *slot = r_chunk_find(pos);
        ASSERT_NE(slot, nullptr);
        // Cleared before the install, so that the values checked afterwards can only come from the
        // install itself.
        slot->needs_remesh = 0;
        slot->dirty_bricks = 0;
        r_slot_install_mesh(slot, &mesh);
        EXPECT_EQ(mesh.brick_cache, nullptr);
    };
    // The steps build on each other through the one slot at pos, so their order is part of the
    // test. "absent" has no branch below because nothing has been added yet.
    struct {
        const char *step;
        bool far_drawn;
    } cases[] = {
        {"absent", true},
        {"loaded", true},
        {"meshed", false},
        {"meshed without one material", true},
        {"meshed whole again", false},
        {"evicted", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        const std::string step = c.step;
        if (step == "loaded") {
            ASSERT_NE(r_slot_add(pos), nullptr);
        } else if (step == "meshed" || step == "meshed whole again") {
            install(false);
            EXPECT_EQ(r_chunk_find(pos)->needs_remesh, 0);
        } else if (step == "meshed without one material") {
            install(true);
            // A partly failed install has to ask for a full remesh, with every brick marked dirty,
            // yet keep material 0, which did arrive.
            EXPECT_EQ(r_chunk_find(pos)->needs_remesh, 1) << "meshed again";
            EXPECT_EQ(r_chunk_find(pos)->dirty_bricks, R_ALL_BRICKS);
            EXPECT_GT(r_chunk_find(pos)->draws[0].index_count, 0u) << "what did reach the device is kept";
        } else if (step == "evicted") {
            // Seen from chunk x 50 with a reach of 1, the chunk at the origin is far out of range,
            // so its slot goes.
            r_chunks_evict(away, 1);
            EXPECT_EQ(r_chunk_find(pos), nullptr);
        }
        ASSERT_FALSE(HasFatalFailure());
        // Run again after every step, because this is where the choice between the far tile and
        // the near chunk is made.
        r_lod_draw_prepare(all_in, cam, camera_chunk, 1, 63);
        EXPECT_EQ(g_r_lod.order_count, c.far_drawn ? 1u : 0u);
        // Slot 0 is the one ground_install filled: it is the first slot requested in a fresh
        // session.
        EXPECT_EQ(g_r_lod.slots[0].visible, c.far_drawn ? 1 : 0);
        // The buckets have to agree with the order list: a hidden tile may leave nothing to draw
        // in any of them.
        bool any = false;
        for (uint32_t m = 0; m < R_LOD_BUCKETS; m++)
            any = any || r_lod_material_drawn(m);
        EXPECT_EQ(any, c.far_drawn);
        // Staged copies reach the device as a frame's pre-pass records them.
        VkCommandBuffer cmd = vk_upload_begin(vk);
        // This comes after the checks, so a mesh whose copies are staged but not yet recorded
        // already counts as being on the device. Flushing at each step keeps the copies from
        // piling up into the next one.
        r_uploads_flush(cmd);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
    }
}

} // namespace
