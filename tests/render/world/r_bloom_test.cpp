// The scene target's and the liquid passes' rules without a device: blur
// iterations per quality, target sizes, when the targets are rebuilt, which
// attachments the scene rendering uses at one and at four samples, the view
// the other passes receive, and the matrix inverse the reflections use.
#include <gtest/gtest.h>

#include <cmath>

#include "render/world/r_bloom.h"
#include "render/world/r_fluid.h"

namespace {

// A record whose targets are stand-in handles: nothing here reaches a device.
r_bloom_t bloom_with_targets(uint32_t w, uint32_t h, uint32_t samples)
{
    // Zero-initialising leaves every target handle null, which is what a record without targets
    // looks like to the code under test.
    r_bloom_t b = {};
    b.width = w, b.height = h, b.samples = samples;
    b.half_width = r_bloom_half(w), b.half_height = r_bloom_half(h);
    // Handles count up from 0x100, so no image or view is null and no two are equal:
    // scene_color[0] gets image 0x100 and view 0x101, scene_depth[0] gets 0x102 and 0x103. A
    // mix-up of frames or attachments therefore shows as a wrong value.
    uint64_t next = 0x100;
    auto fake = [&](r_bloom_image_t &img) {
        img.image = (VkImage)(uintptr_t)next++;
        img.view = (VkImageView)(uintptr_t)next++;
    };
    for (uint32_t f = 0; f < R_BLOOM_FRAMES; f++) {
        fake(b.scene_color[f]);
        fake(b.scene_depth[f]);
        // At one sample the multisampled pair stays null, so picking it by mistake fails the
        // comparison with the scene targets.
        if (samples > 1) {
            fake(b.msaa_color[f]);
            fake(b.msaa_depth[f]);
        }
    }
    return b;
}

TEST(BloomRules, QualityGivesIterationsAndStepScale)
{
    // Iterations are twice the quality, and the step scale grows by a half per level: quality 3
    // gives 6 and 1 + 2 * 0.5 = 2.
    struct {
        int32_t quality;
        uint32_t iterations;
        float scale;
    } const cases[] = {{1, 2, 1.0f}, {2, 4, 1.5f}, {3, 6, 2.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(r_bloom_blur_iterations(c.quality), c.iterations);
        EXPECT_FLOAT_EQ(r_bloom_step_scale(c.quality), c.scale);
    }
    // Off and out-of-range qualities record no blur at all.
    EXPECT_EQ(r_bloom_blur_iterations(0), 0u);
    EXPECT_EQ(r_bloom_blur_iterations(4), 0u);
    EXPECT_EQ(r_bloom_blur_iterations(-1), 0u);
}

TEST(BloomRules, TargetSidesNeverReachZero)
{
    // The two halves round differently. Bloom rounds down but stops at 1, so 1921 gives 960 and 1
    // gives 1 instead of 0. Reflections round up, so 1921 gives 961 and 3 gives 2.
    struct {
        uint32_t side, bloom_half, reflection_half;
    } const cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 2}, {640, 320, 320}, {1921, 960, 961}, {1081, 540, 541}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(r_bloom_half(c.side), c.bloom_half);
        EXPECT_EQ(r_fluid_ssr_half(c.side), c.reflection_half);
    }
}

TEST(BloomRules, RebuildOnlyWhenSizeOrSampleCountChanges)
{
    r_bloom_t none = {};
    // The sample count already matches the request, so only the absent targets and size can ask
    // for the build.
    none.samples = 1;
    r_bloom_t built = bloom_with_targets(640, 360, 4);
    // Each BUILD row for the built record changes just one of width, height and samples from
    // 640x360 at 4. A zero side gives NONE even though it also differs from the built size, so
    // existing targets are not rebuilt at an empty size.
    struct {
        const r_bloom_t *bloom;
        uint32_t w, h, n;
        r_bloom_plan_t plan;
    } const cases[] = {
        {&none, 640, 360, 1, R_BLOOM_PLAN_BUILD},  {&built, 640, 360, 4, R_BLOOM_PLAN_KEEP},
        {&built, 641, 360, 4, R_BLOOM_PLAN_BUILD}, {&built, 640, 361, 4, R_BLOOM_PLAN_BUILD},
        {&built, 640, 360, 1, R_BLOOM_PLAN_BUILD}, {&built, 0, 360, 4, R_BLOOM_PLAN_NONE},
        {&built, 640, 0, 4, R_BLOOM_PLAN_NONE},    {&none, 0, 0, 1, R_BLOOM_PLAN_NONE},
        {nullptr, 640, 360, 1, R_BLOOM_PLAN_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n" << c.n);
        EXPECT_EQ(r_bloom_plan(c.bloom, c.w, c.h, c.n), c.plan);
    }
}

TEST(BloomRules, SceneAttachmentsAtOneAndFourSamples)
{
    // At four samples, keep decides how the pass ends. Without it the colour is resolved and the
    // multisampled contents are dropped; with it they are stored unresolved, so that a later pass
    // can load them. At one sample the attachment is the scene target itself, so it is stored
    // whatever keep says.
    struct {
        uint32_t samples;
        uint8_t load, keep;
        bool color_resolved, stored;
    } const cases[] = {
        {1, 0, 0, false, true}, {1, 1, 0, false, true}, {1, 0, 1, false, true},
        {4, 0, 0, true, false}, {4, 0, 1, false, true}, {4, 1, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "samples " << c.samples << " load " << int(c.load) << " keep "
                                        << int(c.keep));
        r_bloom_t b = bloom_with_targets(64, 32, c.samples);
        for (uint32_t f = 0; f < R_BLOOM_FRAMES; f++) {
            // Both structs start uninitialised, so the call has to write every field that is
            // checked below, including the null resolve views.
            VkRenderingAttachmentInfo color, depth;
            r_bloom_attachments_of(&b, f, c.load, c.keep, &color, &depth);
            const bool msaa = c.samples > 1;
            EXPECT_EQ(color.imageView, msaa ? b.msaa_color[f].view : b.scene_color[f].view);
            EXPECT_EQ(depth.imageView, msaa ? b.msaa_depth[f].view : b.scene_depth[f].view);
            const VkAttachmentLoadOp load = c.load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
            EXPECT_EQ(color.loadOp, load);
            EXPECT_EQ(depth.loadOp, load);
            EXPECT_EQ(color.resolveMode, c.color_resolved ? VK_RESOLVE_MODE_AVERAGE_BIT : VK_RESOLVE_MODE_NONE);
            EXPECT_EQ(color.resolveImageView, c.color_resolved ? b.scene_color[f].view : VK_NULL_HANDLE);
            // The single-sample depth always receives sample zero when multisampled.
            EXPECT_EQ(depth.resolveMode, msaa ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT : VK_RESOLVE_MODE_NONE);
            EXPECT_EQ(depth.resolveImageView, msaa ? b.scene_depth[f].view : VK_NULL_HANDLE);
            const VkAttachmentStoreOp store = c.stored ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
            EXPECT_EQ(color.storeOp, store);
            EXPECT_EQ(depth.storeOp, store);
            EXPECT_EQ(color.imageLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            EXPECT_EQ(depth.imageLayout, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
            // The clear values are expected even in the rows that load, where Vulkan ignores them.
            EXPECT_EQ(color.clearValue.color.float32[3], 1.0f);
            EXPECT_EQ(depth.clearValue.depthStencil.depth, 1.0f);
        }
    }
}

TEST(BloomRules, SceneViewNamesTheTargetsOfItsFrame)
{
    r_scene_targets_t t;
    // Odd sides show that the view reports the full size, since doubling the halves 960 and 540
    // would give 1920x1080.
    r_bloom_t single = bloom_with_targets(1921, 1081, 1);
    r_bloom_scene_get(&single, 1, &t);
    EXPECT_EQ(t.color_image, single.scene_color[1].image);
    EXPECT_EQ(t.depth_view, single.scene_depth[1].view);
    // Without multisampling the scene colour is also the attachment.
    EXPECT_EQ(t.attachment_image, single.scene_color[1].image);
    EXPECT_EQ(t.attachment_view, single.scene_color[1].view);
    EXPECT_EQ(t.samples, 1u);
    EXPECT_EQ(t.width, 1921u);
    EXPECT_EQ(t.height, 1081u);

    r_bloom_t multi = bloom_with_targets(64, 32, 4);
    // With multisampling the two images part: passes draw into the multisampled one and read the
    // single-sample one.
    r_bloom_scene_get(&multi, 0, &t);
    EXPECT_EQ(t.attachment_image, multi.msaa_color[0].image);
    EXPECT_EQ(t.color_image, multi.scene_color[0].image);
    EXPECT_EQ(t.samples, 4u);

    // Frame 2, no record and no targets all give the zero view.
    r_bloom_t empty = {};
    // The null needs its cast because the braced list only deduces if all three pairs have the
    // same type.
    for (auto [b, frame] : {std::pair{&multi, 2u}, std::pair{(r_bloom_t *)nullptr, 0u}, std::pair{&empty, 0u}}) {
        // The view still holds values from the call before, so a stale width is planted each
        // round. A call that returned early without clearing the view would leave the 7.
        t.width = 7;
        r_bloom_scene_get(b, frame, &t);
        EXPECT_EQ(t.color_image, VK_NULL_HANDLE);
        EXPECT_EQ(t.attachment_view, VK_NULL_HANDLE);
        EXPECT_EQ(t.samples, 0u);
        EXPECT_EQ(t.width, 0u);
        EXPECT_EQ(t.height, 0u);
    }
}

TEST(FluidRules, CopySizeFollowsTheSwitchAndTheWindow)
{
    // With the switch off the copy is 1x1 whatever the window, even at 0x0. With it on, one zero
    // side makes both sides zero.
    struct {
        bool wanted;
        uint32_t sw, sh, w, h;
    } const cases[] = {
        {true, 1920, 1080, 1920, 1080}, {true, 0, 1080, 0, 0}, {true, 640, 0, 0, 0},
        {false, 1920, 1080, 1, 1},      {false, 0, 0, 1, 1},
    };
    for (const auto &c : cases) {
        // No row expects 99, so an output left unwritten fails.
        uint32_t w = 99, h = 99;
        r_fluid_size_wanted(c.wanted, c.sw, c.sh, &w, &h);
        EXPECT_EQ(w, c.w) << c.wanted << " " << c.sw << "x" << c.sh;
        EXPECT_EQ(h, c.h) << c.wanted << " " << c.sw << "x" << c.sh;
    }
}

TEST(FluidRules, InverseUndoesAProjectionAndRefusesASingularMatrix)
{
    // A perspective projection times a turned, moved view, column-major.
    const float n = 0.1f, f = 2048.0f, t = std::tan(0.6f);
    float proj[16] = {};
    // Depth runs from 0 to 1: a point at z = -n gives (-n * f + n * f) / (n - f) = 0, and one at z
    // = -f gives f divided by w = f, which is 1. The negative proj[5] flips y.
    proj[0] = 1.0f / (t * 1.7f), proj[5] = -1.0f / t, proj[10] = f / (n - f), proj[11] = -1.0f;
    proj[14] = n * f / (n - f);
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    // A turn of 0.4 radians about the y axis; the last four values are the translation column.
    const float view[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 3, -2, 5, 1};
    float m[16] = {};
    // Computes proj * view, with element (row, col) at col * 4 + row. The sums rely on m starting
    // at zero.
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++)
            for (int k = 0; k < 4; k++)
                m[col * 4 + row] += proj[k * 4 + row] * view[col * 4 + k];
    float inv[16];
    // Stops the test on failure, because inv would then be read uninitialised.
    ASSERT_TRUE(mat4_inverse(m, inv));
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++) {
            // Multiplies m by its inverse and compares with the identity, leaving room for float
            // rounding.
            float v = 0.0f;
            for (int k = 0; k < 4; k++)
                v += m[k * 4 + row] * inv[col * 4 + k];
            EXPECT_NEAR(v, row == col ? 1.0f : 0.0f, 1e-4f) << row << "," << col;
        }
    // The second column is twice the first, so the determinant is zero.
    float singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 0, 0, 0, 1, 0};
    float untouched[16];
    // Filling the output first shows that a refused inverse writes nothing, not even a partial
    // result.
    for (float &v : untouched)
        v = 42.0f;
    EXPECT_FALSE(mat4_inverse(singular, untouched));
    for (float v : untouched)
        EXPECT_EQ(v, 42.0f);
}

} // namespace
