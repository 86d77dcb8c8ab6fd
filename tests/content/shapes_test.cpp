// Shapes: loading shape files from a real asset folder into the "shape"
// registry, reloads, units, snap offsets and placed boxes.
#include "content/shapes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// Box i gets a max z of i + 1, so a test can tell from that value which element it is looking at:
// boxes_json(2) yields boxes ending at z 1 and z 2. With n = 0 the result is "[]".
std::string boxes_json(int n)
{
    std::string text = "[";
    for (int i = 0; i < n; i++)
        text += std::string(i ? "," : "") + R"({"min": [0, 0, 0], "max": [1, 1, )" + std::to_string(i + 1) + "]}";
    return text + "]";
}

// Each test gets its own asset folder and a freshly built shape registry. A test that changes
// files must call assets_reload() and then events_flush() before it looks at the registry again.
class Shapes : public ::testing::Test {
protected:
    // The order matters: the asset system comes up first, the files must exist before the folder
    // is loaded, and the registry is built from the loaded assets last.
    void SetUp() override
    {
        ASSERT_NE(api = assets_init(), nullptr);
        dir.write("base/shapes/slab.json", R"({"model": "base:models/slab", "volume": 0.5,
            "collision": [{"min": [0, 0, 0], "max": [1, 0.5, 1]}], "placement": "axis"})");
        dir.write("base/shapes/sliver.json", R"({"volume": 0.01})");
        dir.write("base/shapes/empty.json", "{}");
        dir.write("base/shapes/many.json", R"({"collision": )" + boxes_json(20) + "}");
        // Four elements that exercise the lenient box reader: two are not objects, one has a min
        // with a single number, and one has a string for min and a max with a boolean and a
        // surplus fourth number.
        dir.write("base/shapes/mixed.json", R"({"collision": [3, {"min": [0.5], "max": [1, 1, 1]}, "box",
            {"min": "x", "max": [1, true, 0.25, 9]}]})");
        dir.write("base/shapes/odd_mode.json", R"({"placement": {"mode": "diagonal", "snap": true}})");
        // The second box is the lower one (z 0.5 against 0.75), so a snap shift taken from the
        // first box alone would give the wrong result.
        dir.write("base/shapes/high.json", R"({"volume": 0.25, "placement": {"mode": "yaw", "snap": true},
            "collision": [{"min": [0, 0, 0.75], "max": [1, 1, 1]}, {"min": [0, 0.5, 0.5], "max": [0.5, 1, 1]}]})");
        dir.write("base/shapes/floating.json", R"({"collision": [{"min": [0, 0, 1.5], "max": [1, 1, 2]}]})");
        dir.write("base/shapes/stairs/oak.json", R"({"volume": 0.75})");
        dir.write("base/shapes/bad.json", R"(["not", "an", "object"])");
        // This file sits beside the shapes folder and gives the key "base:shapes". Together with
        // the block below it checks that only keys under shapes/ become shapes.
        dir.write("base/shapes.json", R"({"volume": 1})");
        dir.write("base/blocks/stone.json", R"({"volume": 1})");
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        events_flush(); // deliver the load's own event before anyone listens
        // The mark is taken after the folder load and before the registry starts, so new_log()
        // covers the registry's first scan but not the loading of the files.
        mark = log_text().size();
        ASSERT_TRUE(shape_registry_init(registry_set_fixture()));
        events_flush();
    }
    void TearDown() override
    {
        // Teardown runs against the order of SetUp: the registry goes before the set it was
        // registered in, and the assets it reads go last.
        shape_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
    }
    // The text runs from the mark to the present and the mark does not move, so a count after a
    // reload also includes lines from the first scan.
    std::string new_log() { return log_text().substr(mark); }
    // Definitions are looked up by interned name, so the plain literal has to pass through
    // intern_get first.
    const shape_def_t *def(const char *name) { return shapes_def_get(intern_get(name)); }
    uint32_t id(const char *name) { return shapes_id_get(intern_get(name)); }

    assets_api_t *api = nullptr;
    temp_dir_t dir;
    size_t mark = 0;
};

TEST_F(Shapes, ShapesAreNamedByTheirAssetKey)
{
    EXPECT_EQ(shapes_registry_get(), registry_set_fixture()->get("shape"));
    EXPECT_STREQ(registry_type_name(shapes_registry_get()), "shape");
    const shape_def_t *slab = def("base:shapes/slab");
    ASSERT_NE(slab, nullptr);
    EXPECT_EQ(slab->id, intern_get("base:shapes/slab"));
    EXPECT_EQ(slab->model, intern_get("base:models/slab"));
    EXPECT_NE(def("base:shapes/stairs/oak"), nullptr);
    EXPECT_EQ(def("base:shapes"), nullptr) << "a key without a path after shapes/ is no shape";
    EXPECT_EQ(def("base:blocks/stone"), nullptr);
    // The exact id is left open because it is handed out by the registry. The test fixes just the
    // range 1 to 255, with 0 kept for "no shape".
    uint32_t slab_id = id("base:shapes/slab");
    EXPECT_GE(slab_id, 1u);
    EXPECT_LE(slab_id, 255u);
    EXPECT_EQ(shapes_def_by_id(slab_id), slab);
    EXPECT_EQ(shapes_def_by_id(slab_id + 256), slab) << "ids are taken modulo 256";
    EXPECT_EQ(shapes_def_by_id(0), nullptr);
    EXPECT_EQ(id("base:shapes/none"), 0u);
    EXPECT_EQ(shapes_id_get(nullptr), 0u);
    // Ten files lie under base/shapes/, counting the one in stairs/. bad.json has an array as its
    // root and is not registered, which leaves 9.
    EXPECT_EQ(count_of(new_log(), "Shape registry ready: 9 shape(s), 0 dropped"), 1u);
}

TEST_F(Shapes, UnitsAreSixteenthsAndAtLeastOne)
{
    struct { const char *name; uint32_t units; } cases[] = {
        {"base:shapes/slab", 8}, {"base:shapes/sliver", 1}, {"base:shapes/empty", 1},
        {"base:shapes/stairs/oak", 12}, {"base:shapes/high", 4}};
    for (auto c : cases)
        EXPECT_EQ(shapes_units(id(c.name)), c.units) << c.name;
    // Id 0 has no definition yet counts as a full cell of 16 units. 256 wraps to 0 and so gives
    // the same answer, unlike an unused id such as 250, which gives 0.
    EXPECT_EQ(shapes_units(0), 16u);
    EXPECT_EQ(shapes_units(256), 16u);
    EXPECT_EQ(shapes_units(250), 0u) << "an id without a definition";
}

TEST_F(Shapes, CollisionReadsAtMostFifteenObjectBoxes)
{
    const shape_def_t *many = def("base:shapes/many");
    ASSERT_NE(many, nullptr);
    // Of the 20 boxes in the file the first 15 are kept. Index 14 was written with max z 15, which
    // shows that the front of the list survives and not its end.
    EXPECT_EQ(many->box_count, 15);
    EXPECT_EQ(many->boxes[14].max[2], 15.0f);

    const shape_def_t *mixed = def("base:shapes/mixed");
    ASSERT_NE(mixed, nullptr);
    // The 3 and the "box" are skipped without leaving gaps, so the two objects land at index 0 and
    // 1.
    ASSERT_EQ(mixed->box_count, 2);
    // Missing or non-numeric components read as 0. The min [0.5] becomes (0.5, 0, 0), the "x"
    // becomes (0, 0, 0), and [1, true, 0.25, 9] becomes (1, 0, 0.25) with the fourth number
    // ignored.
    float min0[3] = {0.5f, 0, 0}, max0[3] = {1, 1, 1}, min1[3] = {0, 0, 0}, max1[3] = {1, 0, 0.25f};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mixed->boxes[0].min[i], min0[i]) << i;
        EXPECT_EQ(mixed->boxes[0].max[i], max0[i]) << i;
        EXPECT_EQ(mixed->boxes[1].min[i], min1[i]) << i;
        EXPECT_EQ(mixed->boxes[1].max[i], max1[i]) << i;
    }
    EXPECT_EQ(def("base:shapes/empty")->box_count, 0);
}

TEST_F(Shapes, PlacementModesAndSnap)
{
    // Here placement is a bare string, which sets the mode and leaves snap off. The other form is
    // an object with "mode" and "snap".
    EXPECT_EQ(def("base:shapes/slab")->placement, SHAPE_PLACEMENT_AXIS);
    EXPECT_FALSE(def("base:shapes/slab")->snap);
    EXPECT_EQ(def("base:shapes/empty")->placement, SHAPE_PLACEMENT_YAW);
    EXPECT_EQ(def("base:shapes/high")->placement, SHAPE_PLACEMENT_YAW);
    EXPECT_TRUE(def("base:shapes/high")->snap);
    // An unknown mode costs the mode alone: it falls back to yaw with one warning, while the snap
    // flag of the same object is still honoured.
    const shape_def_t *odd = def("base:shapes/odd_mode");
    EXPECT_EQ(odd->placement, SHAPE_PLACEMENT_YAW);
    EXPECT_TRUE(odd->snap);
    EXPECT_EQ(count_of(new_log(), "Shape 'base:shapes/odd_mode': unknown placement mode 'diagonal' (yaw | axis)"), 1u);
}

TEST_F(Shapes, SnapShiftMovesTheLowestBoxToZeroThenTurns)
{
    float out[3];
    shapes_snap_shift(id("base:shapes/high"), 0, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    // The lowest min z over the two boxes is 0.5, so the shift is -0.5 along z and nothing along x
    // and y.
    EXPECT_EQ(out[2], -0.5f);
    // The box starts at z 1.5, and a full shift would be -1.5. The limit of one cell makes it -1,
    // so this shape does not reach z 0.
    shapes_snap_shift(id("base:shapes/floating"), 0, out);
    EXPECT_EQ(out[2], -1.0f) << "the shift is at most one cell";
    // There are 24 orientations. For each one the shift must equal the unturned shift (0, 0, -0.5)
    // passed through orient_apply_dir, so it follows the shape's own downward direction and not
    // the world's.
    for (uint32_t turn = 0; turn < 24; turn++) {
        float want[3], down[3] = {0, 0, -0.5f};
        orient_apply_dir((uint8_t)turn, down, want);
        shapes_snap_shift(id("base:shapes/high"), turn, out);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(out[i], want[i]) << "turn " << turn;
    }
    for (uint32_t none : {id("base:shapes/empty"), 0u, 250u}) {
        // The 9s are a marker: the zeros checked below must have been written by the call, even
        // for a shape without boxes or an id without a definition.
        out[0] = out[1] = out[2] = 9;
        shapes_snap_shift(none, 5, out);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(out[2], 0.0f);
    }
}

TEST_F(Shapes, PlacedBoxesWithSnapAreTheTurnedBoxesMovedByTheShift)
{
    uint32_t high = id("base:shapes/high");
    const shape_def_t *d = shapes_def_by_id(high);
    for (uint32_t turn = 0; turn < 24; turn++) {
        // The output arrays have room for SHAPE_BOXES_MAX boxes, since the call is given no
        // capacity.
        shape_box_t plain[SHAPE_BOXES_MAX], snapped[SHAPE_BOXES_MAX];
        ASSERT_EQ(shapes_boxes_placed(high, turn, plain), 2u);
        // The snap flag shares one value with the turn, so it is combined by OR and the turn must
        // stay within its own bits.
        ASSERT_EQ(shapes_boxes_placed(high, SHAPE_ORIENT_SNAP | turn, snapped), 2u);
        float shift[3];
        shapes_snap_shift(high, turn, shift);
        for (int b = 0; b < 2; b++) {
            // orient_apply_aabb takes a box as six floats, min first and then max, which is why
            // the max of axis i is found at index i + 3 below.
            float box[6] = {d->boxes[b].min[0], d->boxes[b].min[1], d->boxes[b].min[2],
                            d->boxes[b].max[0], d->boxes[b].max[1], d->boxes[b].max[2]};
            float turned[6];
            orient_apply_aabb((uint8_t)turn, box, turned);
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(plain[b].min[i], turned[i]) << turn;
                EXPECT_EQ(plain[b].max[i], turned[i + 3]) << turn;
                // The snapped values come from an addition, so they are compared with a small
                // rounding tolerance, whereas the plain boxes must match exactly.
                EXPECT_FLOAT_EQ(snapped[b].min[i], turned[i] + shift[i]) << turn;
                EXPECT_FLOAT_EQ(snapped[b].max[i], turned[i + 3] + shift[i]) << turn;
            }
        }
    }
    shape_box_t out[SHAPE_BOXES_MAX];
    // Turn 0 with snap: both boxes move down by 0.5, so the min z values 0.75 and 0.5 become 0.25
    // and 0.
    shapes_boxes_placed(high, SHAPE_ORIENT_SNAP, out);
    EXPECT_EQ(out[0].min[2], 0.25f);
    EXPECT_EQ(out[1].min[2], 0.0f) << "the lowest box starts at z 0";
    EXPECT_EQ(shapes_boxes_placed(id("base:shapes/empty"), 0, out), 0u);
    EXPECT_EQ(shapes_boxes_placed(0, 0, out), 0u);
    EXPECT_EQ(shapes_boxes_placed(high, 0, nullptr), 0u);
}

TEST_F(Shapes, NonObjectRootWarnsAndKeepsTheOldDefinition)
{
    EXPECT_EQ(def("base:shapes/bad"), nullptr);
    EXPECT_EQ(count_of(new_log(), "Failed to parse shape definition 'base:shapes/bad'"), 1u);

    // The slab turns bad, the sliver disappears, a new shape comes.
    uint32_t slab_id = id("base:shapes/slab");
    // The pointer is kept so that the check after the reload can tell an untouched definition from
    // one that was rebuilt with equal contents.
    const shape_def_t *slab = def("base:shapes/slab");
    // The file still exists, so its key is still among the assets and the sweep for vanished
    // shapes must spare it, although its new content cannot be used.
    dir.write("base/shapes/slab.json", "7");
    std::filesystem::remove(dir.file("base/shapes/sliver.json"));
    dir.write("base/shapes/post.json", R"({"volume": 0.125})");
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_EQ(def("base:shapes/slab"), slab) << "kept through the sweep, not replaced";
    EXPECT_EQ(id("base:shapes/slab"), slab_id);
    EXPECT_EQ(def("base:shapes/sliver"), nullptr);
    ASSERT_NE(def("base:shapes/post"), nullptr);
    EXPECT_EQ(shapes_units(id("base:shapes/post")), 2u);
    EXPECT_EQ(count_of(new_log(), "Failed to parse shape definition 'base:shapes/slab'"), 1u);
    // The first scan logged "0 dropped", so this text can match the rescan's line alone. The one
    // dropped shape is the sliver; the unreadable slab does not count.
    EXPECT_EQ(count_of(new_log(), "shape(s), 1 dropped"), 1u);
}

TEST_F(Shapes, ReloadReplacesChangedDefinitions)
{
    // The new file has neither model nor collision. Both must come out empty afterwards, which
    // shows that a reload replaces the definition as a whole and does not merge it with the old
    // one.
    dir.write("base/shapes/slab.json", R"({"volume": 1, "placement": "yaw"})");
    ASSERT_TRUE(assets_reload());
    events_flush();
    const shape_def_t *slab = def("base:shapes/slab");
    ASSERT_NE(slab, nullptr);
    EXPECT_EQ(slab->volume, 1.0f);
    EXPECT_EQ(slab->box_count, 0);
    EXPECT_EQ(slab->model, nullptr);
    EXPECT_EQ(shapes_units(id("base:shapes/slab")), 16u);
}

TEST_F(Shapes, SecondInitKeepsOneListenerSoALoadRescansOnce)
{
    // SetUp has already called init once. If this call added a second listener, the single reload
    // below would log the ready line twice.
    ASSERT_TRUE(shape_registry_init(registry_set_fixture()));
    events_flush();
    size_t before = count_of(new_log(), "Shape registry ready:");
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_EQ(count_of(new_log(), "Shape registry ready:"), before + 1);
}

// This is a plain TEST without the fixture, so the refusal must not depend on loaded assets or an
// existing registry.
TEST(ShapesInit, NullSetIsRefused)
{
    EXPECT_FALSE(shape_registry_init(nullptr));
}

} // namespace
