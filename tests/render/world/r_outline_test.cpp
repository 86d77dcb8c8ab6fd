// Outlines and overlays without a device: the box push block, the aimed
// block's and multiblock's boxes with their colours and widths, the chunk and
// brick borders, which lightning strikes are drawn in each pass and which end,
// and the camera-in-fluid state and veil strength.
#include <gtest/gtest.h>

#include <cstring>

#include "content/blocks.h"
#include "content/multiblocks.h"
#include "render/mesh/mesher_solid.h"
#include "render/world/r_outline.h"
#include "render/world/r_overlay.h"
#include "tests/support/world_content_fixture.h"

namespace {

// GoogleTest owns the environment once it is added and deletes it itself, so nothing here may free
// it. The variable exists only so that the registration runs during static initialisation, before
// the tests start.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Compares bytes, not values, so the match is exact: a colour off by one rounding step fails, and
// 0.0 and -0.0 count as different. Both pointers must reach four floats.
bool same_colour(const float a[4], const float b[4]) { return memcmp(a, b, 4 * sizeof(float)) == 0; }

} // namespace

// Fills one push block and checks each field. The corner must be subtracted from the camera as
// doubles and only then narrowed to float, or boxes far from the origin would jump about.
TEST(BoxPush, CornerIsRelativeToTheCameraInDoublePrecision)
{
    float vp[16];
    for (int i = 0; i < 16; i++)
        vp[i] = (float)i;
    // Far from the origin a float cannot tell these apart; the difference can.
    const double corner[3] = {16777217.0, -3.0, -30000001.0};
    // On x, 16777217 - 16777216.25 = 0.75. Narrowed to float first, both would become 16777216 and
    // the difference 0. On y, -3 + 4.5 = 1.5, and on z, -30000001 + 30000000.5 = -0.5.
    const double camera[3] = {16777216.25, -4.5, -30000000.5};
    const float size[3] = {1.0f, 2.0f, 3.0f}, colour[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    r_box_push_t push;
    // Bytes of 0xff read back as NaN floats, and NaN equals nothing. A field that the fill leaves
    // unwritten therefore fails its check instead of passing on leftover zeros.
    memset(&push, 0xff, sizeof push);
    r_box_push_fill(&push, vp, corner, camera, 0.0025f, size, colour, 2.5f, 640, 360);
    EXPECT_EQ(memcmp(push.view_projection, vp, sizeof vp), 0);
    EXPECT_FLOAT_EQ(push.corner[0], 0.75f);
    EXPECT_FLOAT_EQ(push.corner[1], 1.5f);
    EXPECT_FLOAT_EQ(push.corner[2], -0.5f);
    EXPECT_FLOAT_EQ(push.margin, 0.0025f);
    EXPECT_TRUE(same_colour(push.colour, colour));
    EXPECT_FLOAT_EQ(push.width, 2.5f);
    EXPECT_FLOAT_EQ(push.swapchain_width, 640.0f);
    EXPECT_FLOAT_EQ(push.swapchain_height, 360.0f);
    EXPECT_EQ(push.zero0, 0.0f);
    EXPECT_EQ(push.zero1, 0.0f);
    EXPECT_EQ(memcmp(push.size, size, sizeof size), 0);
}

// One call yields the aimed cell's box in out[0] and, when a master is given, the multiblock's box
// in out[1]. The rows vary the primary flag, the width, the master and the cell count.
TEST(SelectionBoxes, ColourWidthAndMultiblockBox)
{
    const int32_t cell[3] = {5, -2, 7};
    // The smallest coordinates are (4, -2, 7) and the largest (6, 0, 9). A cell fills a whole
    // unit, so each side is max - min + 1 = 3, which gives the corner and size of the third row.
    const multiblock_cell_t cells[] = {{6, -2, 7, 2}, {6, -1, 9, 2}, {4, 0, 8, 1}};
    const int32_t master[3] = {5, -2, 7};
    // Lies far from the aimed cell, so the last row can only pass if the fallback box is taken
    // from the master and not from the cell.
    const int32_t lone_master[3] = {-10, 3, 2};
    struct {
        const char *name;
        bool primary;
        // The width asked for and the width expected: 0.2 is raised to 0.5, while 2.5 and 3.0 pass
        // through unchanged.
        float width, drawn_width;
        const int32_t *master;
        uint32_t count;
        uint32_t boxes;
        double corner[3];
        float size[3];
    } const cases[] = {
        {"primary, thin width raised", true, 0.2f, 0.5f, nullptr, 0, 1, {}, {}},
        {"no primary", false, 3.0f, 3.0f, nullptr, 0, 1, {}, {}},
        {"multiblock spans its cells", true, 2.5f, 2.5f, master, 3, 2, {4, -2, 7}, {3, 3, 3}},
        {"multiblock without cells is its master", false, 2.5f, 2.5f, lone_master, 0, 2, {-10, 3, 2}, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_outline_box_t out[2];
        // Every row passes the same cells array, so the count alone decides whether it is used.
        // With a count of 0 its entries must not stretch the box.
        ASSERT_EQ(r_selection_boxes(cell, c.primary, c.width, c.master, cells, c.count, out), c.boxes);
        EXPECT_DOUBLE_EQ(out[0].corner[0], 5.0);
        EXPECT_DOUBLE_EQ(out[0].corner[1], -2.0);
        EXPECT_DOUBLE_EQ(out[0].corner[2], 7.0);
        EXPECT_FLOAT_EQ(out[0].margin, 0.0025f);
        for (float s : out[0].size)
            EXPECT_EQ(s, 1.0f);
        EXPECT_TRUE(same_colour(out[0].colour, c.primary ? k_outline_primary : k_outline_no_primary));
        EXPECT_FLOAT_EQ(out[0].width, c.drawn_width);
        if (c.boxes == 2) {
            const r_outline_box_t &mb = out[1];
            for (int a = 0; a < 3; a++) {
                EXPECT_DOUBLE_EQ(mb.corner[a], c.corner[a]) << a;
                EXPECT_FLOAT_EQ(mb.size[a], c.size[a]) << a;
            }
            // Larger than the aimed cell's 0.0025, so the two outlines keep different margins even
            // where the cell's face lies in the same plane as the multiblock's.
            EXPECT_FLOAT_EQ(mb.margin, 0.006f);
            // The multiblock's colour does not depend on the primary flag: both rows with a second
            // box expect the same one, although one has a primary and the other has not.
            EXPECT_TRUE(same_colour(mb.colour, k_outline_multiblock));
            EXPECT_FLOAT_EQ(mb.width, c.drawn_width);
        }
    }
    // The colours themselves.
    const float green[4] = {0.15f, 0.85f, 0.25f, 0.55f}, red[4] = {0.85f, 0.15f, 0.12f, 0.55f};
    EXPECT_TRUE(same_colour(k_outline_primary, green));
    EXPECT_TRUE(same_colour(k_outline_no_primary, red));
}

TEST(ChunkBorders, TwentySevenChunksThenSixtyFourBricksInOrder)
{
    // With chunks 64 blocks wide, this chunk starts at (-64, 128, 0). The first neighbour is one
    // less on each axis, (-2, 1, -1), which starts at (-128, 64, -64).
    const int32_t chunk[3] = {-1, 2, 0};
    r_outline_box_t boxes[R_CHUNK_BORDER_BOXES];
    ASSERT_EQ(r_chunk_border_boxes(chunk, boxes), 91u);
    // dy outermost, then dz, then dx.
    EXPECT_DOUBLE_EQ(boxes[0].corner[0], -128.0);
    EXPECT_DOUBLE_EQ(boxes[0].corner[1], 64.0);
    EXPECT_DOUBLE_EQ(boxes[0].corner[2], -64.0);
    EXPECT_DOUBLE_EQ(boxes[1].corner[0], -64.0);
    EXPECT_DOUBLE_EQ(boxes[3].corner[2], 0.0);
    EXPECT_DOUBLE_EQ(boxes[9].corner[1], 128.0);
    for (uint32_t i = 0; i < 27; i++) {
        SCOPED_TRACE(i);
        // The offsets run from -1 to 1 on each axis, so the index is (dy + 1) * 9 + (dz + 1) * 3 +
        // (dx + 1). The camera's own chunk, with all offsets 0, is 9 + 3 + 1 = 13.
        bool own = i == 13;
        EXPECT_EQ(boxes[i].size[0], 64.0f);
        EXPECT_EQ(boxes[i].margin, 0.0f);
        EXPECT_TRUE(same_colour(boxes[i].colour, own ? k_border_own_chunk : k_border_chunk));
        EXPECT_FLOAT_EQ(boxes[i].width, own ? 2.5f : 1.5f);
    }
    EXPECT_DOUBLE_EQ(boxes[13].corner[0], -64.0);
    EXPECT_DOUBLE_EQ(boxes[13].corner[1], 128.0);
    EXPECT_DOUBLE_EQ(boxes[13].corner[2], 0.0);
    // Bricks: by outermost, then bz, then bx, inside the camera chunk.
    EXPECT_DOUBLE_EQ(boxes[27 + 1].corner[0], -64.0 + 16.0);
    EXPECT_DOUBLE_EQ(boxes[27 + 4].corner[2], 16.0);
    EXPECT_DOUBLE_EQ(boxes[27 + 16].corner[1], 128.0 + 16.0);
    // Index 90 is 27 + 63, the last brick: 63 = 3 * 16 + 3 * 4 + 3, so it sits 3 * 16 = 48 blocks
    // from the chunk's corner on every axis.
    EXPECT_DOUBLE_EQ(boxes[90].corner[0], -64.0 + 48.0);
    EXPECT_DOUBLE_EQ(boxes[90].corner[1], 128.0 + 48.0);
    EXPECT_DOUBLE_EQ(boxes[90].corner[2], 48.0);
    for (uint32_t i = 27; i < 91; i++) {
        EXPECT_EQ(boxes[i].size[1], 16.0f);
        EXPECT_TRUE(same_colour(boxes[i].colour, k_border_brick));
        EXPECT_FLOAT_EQ(boxes[i].width, 1.0f);
    }
}

// The selection both picks the bolts to draw and ends old strikes by clearing their time. Only the
// overlay pass, mode 0, ends them; the translucent pass, mode 1, leaves them in place.
TEST(Lightning, WhichStrikesDrawAndWhichEnd)
{
    const uint64_t now = 100000;
    struct {
        const char *name;
        uint64_t age_ms;
        // In the overlay pass the two are multiplied: under a roof 0.5 * 0.01 = 0.005 is too faint
        // to draw. The translucent pass ignores sky_open and draws the same strike at 0.5.
        float intensity, sky_open;
        uint8_t mode;
        bool drawn;
        bool kept;
    } const cases[] = {
        {"fresh, overlay", 0, 0.8f, 1.0f, 0, true, true},
        {"799 ms, overlay", 799, 0.8f, 1.0f, 0, true, true},
        {"800 ms ends in the overlay pass", 800, 0.8f, 1.0f, 0, false, false},
        {"800 ms kept by the translucent pass", 800, 0.8f, 1.0f, 1, false, true},
        {"0.004 never, translucent", 100, 0.004f, 1.0f, 1, false, true},
        {"0.004 never, overlay", 100, 0.004f, 1.0f, 0, false, true},
        {"under a roof: translucent draws", 100, 0.5f, 0.01f, 1, true, true},
        {"under a roof: overlay does not", 100, 0.5f, 0.01f, 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_wx_strike_t strikes[R_WX_STRIKES] = {};
        // A time of 0 marks a free slot. With now at 100000 even the oldest strike here has the
        // time 99200, so a 0 read back below can only mean that the selection ended it.
        strikes[2].ms = now - c.age_ms;
        strikes[2].intensity = c.intensity;
        r_lightning_bolt_t bolts[R_WX_STRIKES];
        uint32_t n = r_lightning_select(strikes, now, c.mode, c.sky_open, bolts);
        ASSERT_EQ(n, c.drawn ? 1u : 0u);
        EXPECT_EQ(strikes[2].ms != 0, c.kept);
        if (n) {
            EXPECT_EQ(bolts[0].slot, 2u);
            // The age is given as a fraction of the 800 ms lifetime, so 799 ms gives 0.99875 and a
            // drawn bolt stays below 1.
            EXPECT_FLOAT_EQ(bolts[0].age, (float)c.age_ms / 800.0f);
            EXPECT_FLOAT_EQ(bolts[0].intensity, c.mode == 1 ? c.intensity : c.intensity * c.sky_open);
        }
    }
    // Free slots are skipped; several strikes come in slot order.
    r_wx_strike_t strikes[R_WX_STRIKES] = {};
    strikes[3] = {{0, 0, 0}, {1, 1, 1}, 1.0f, 0.0f, now - 10};
    strikes[0] = {{0, 0, 0}, {1, 1, 1}, 1.0f, 0.0f, now - 20};
    r_lightning_bolt_t bolts[R_WX_STRIKES];
    ASSERT_EQ(r_lightning_select(strikes, now, 1, 1.0f, bolts), 2u);
    EXPECT_EQ(bolts[0].slot, 0u);
    EXPECT_EQ(bolts[1].slot, 3u);
}

// Starts the content for each test, because block ids and definitions are looked up from it;
// content.ids is read only after start().
class CameraFluid : public testing::Test {
protected:
    world_content_t content;
    void SetUp() override { content.start(); }
    void TearDown() override { content.stop(); }
};

TEST_F(CameraFluid, LiquidSetsTheFlagAndIdAGasDrawsAVeilOnly)
{
    const block_def_t *water = blocks_def_by_id(content.ids.water);
    const block_def_t *air = blocks_def_by_id(content.ids.air);
    ASSERT_NE(water, nullptr);
    ASSERT_NE(air, nullptr);
    struct {
        const char *name;
        bool found;
        uint8_t phase;
        const block_def_t *def;
        uint8_t flag;
        uint16_t id;
    } const cases[] = {
        {"in water", true, 1, water, 1, content.ids.water},
        {"in a liquid without a definition", true, 1, nullptr, 1, 0},
        {"in steam", true, 2, water, 0, 0},
        {"nowhere", false, 1, water, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs begin at 7, which no row expects, so the function has to write them on
        // every path, including when no fluid was found.
        uint8_t flag = 7;
        uint16_t id = 7;
        r_camera_fluid_state(c.found, c.phase, c.def, &flag, &id);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(id, c.id);
    }
    // A liquid's veil has the fixed strength 0.55 here, although 0.2 was passed in; the gas below
    // scales with that argument.
    EXPECT_FLOAT_EQ(r_submerged_strength(1, content.ids.water, 0.2f), 0.55f);
    // Gas: its opacity / 255 * 0.42 * strength.
    int32_t opacity = r_cell_opacity(content.ids.water, 2);
    // With an opacity of 0 the next check would compare 0 with 0 and prove nothing about the
    // formula.
    ASSERT_GT(opacity, 0);
    EXPECT_FLOAT_EQ(r_submerged_strength(2, content.ids.water, 0.5f), (float)opacity / 255.0f * 0.42f * 0.5f);
    EXPECT_FLOAT_EQ(r_submerged_strength(2, 0, 1.0f), 0.0f);
}
