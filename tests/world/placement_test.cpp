// Placement planning: the target cell, orientation by mode, run extension,
// connecting kinetic parts, gear meshing, the pipe-port seam, snapping and
// legal orientation bytes.
#include "world/placement.h"

#include <gtest/gtest.h>

#include <cmath>

#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "tests/support/edit_world_fixture.h"

namespace {

// Initialising this at namespace scope registers the environment before main runs the tests, which
// gtest needs. gtest owns the object afterwards, so nothing here deletes it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The first turn whose up is the given axis.
uint8_t turn_up(int8_t x, int8_t y, int8_t z) {
    // Four of the 24 turns share each up direction and differ only in the spin around it, so the
    // lowest-numbered one is returned and callers must not depend on its front.
    for (uint8_t t = 0; t < 24; t++) {
        int8_t a[3], up[3], f[3];
        orient_basis(t, a, up, f);
        if (up[0] == x && up[1] == y && up[2] == z) return t;
    }
    // 255 lies outside the turns 0 to 23, so it can't be mistaken for a match.
    return 255;
}

// Gives the index of the axis the up vector lies on and drops its sign, so up along +x and up
// along -x both give 0. The mask strips the snap bit first, so a whole orientation byte can be
// passed.
int up_axis(uint8_t turn) {
    int8_t a[3], up[3], f[3];
    orient_basis(turn & 0x1f, a, up, f);
    return up[0] ? 0 : up[1] ? 1 : 2;
}

// Fixture that adds its own blocks and one shape to the edit world, covering the placement modes,
// gears, ports and snapping. Tests put neighbours down with place(), describe a click with
// request() and compare the resulting plan.
class Placement : public edit_world_test_t {
protected:
    // Ids stay 0 until SetUp looks them up; 0 also means the name was not found.
    uint16_t pillar = 0, shaft = 0, coupling = 0, small_gear = 0, large_gear = 0, post = 0, pipe = 0, snapper = 0;
    uint32_t ledge = 0;
    // Nothing in this class calls this hook. The id lookups in SetUp work only if these
    // definitions have been loaded by the time the base SetUp returns.
    void write_assets() override {
        content.write("base/blocks/pillar.json", R"({"kind": "modeled", "placement": "axis"})");
        content.write("base/blocks/shaft.json", R"({"kind": "modeled", "placement": "axis", "kinetic": {}})");
        content.write("base/blocks/coupling.json", R"({"kind": "modeled", "placement": "axis", "kinetic": {}})");
        content.write("base/blocks/small_gear.json", R"({"kind": "modeled", "placement": "axis",
            "kinetic": {"axle": "none", "gear": {"size": "small", "teeth": 10}}})");
        content.write("base/blocks/large_gear.json", R"({"kind": "modeled", "placement": "axis",
            "kinetic": {"axle": "none", "gear": {"size": "large", "teeth": 20}}})");
        content.write("base/blocks/post.json", R"({"kind": "modeled", "placement": "yaw"})");
        // The two ports are on opposite sides, so some yaw turns point a port along x and others
        // don't. The pipe test needs a turn of each sort.
        content.write("base/blocks/pipe.json", R"({"kind": "modeled", "placement": "yaw",
            "pipe": {"ports": ["left", "right"]}})");
        content.write("base/blocks/snapper.json", R"({"kind": "modeled", "placement": {"mode": "axis", "snap": true}})");
        content.write("base/shapes/ledge.json", R"({"volume": 0.25, "placement": {"mode": "yaw", "snap": true}})");
    }
    void SetUp() override {
        // The base SetUp has to come first, because the lookups below need the content loaded.
        edit_world_test_t::SetUp();
        struct {
            uint16_t *id;
            const char *name;
        } blocks[] = {{&pillar, "base:pillar"},         {&shaft, "base:shaft"},
                      {&coupling, "base:coupling"},     {&small_gear, "base:small_gear"},
                      {&large_gear, "base:large_gear"}, {&post, "base:post"},
                      {&pipe, "base:pipe"},             {&snapper, "base:snapper"}};
        // Each row points at a fixture member, so the loop fills the members through the table.
        for (auto &b : blocks) {
            *b.id = blocks_id_get(b.name);
            // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a
            // missing id.
            ASSERT_NE(*b.id, 0) << b.name;
        }
        // The id is 32 bits wide here, while the placement calls take the shape as a byte, hence
        // the casts in the tests.
        ledge = shapes_id_get("base:shapes/ledge");
        ASSERT_NE(ledge, 0u);
    }
    void TearDown() override {
        // The link table outlives a test, and one test installs a table that is local to its body.
        // Clearing it brings back the normal rules that the other tests expect when they count
        // links.
        placement_links_set(nullptr);
        edit_world_test_t::TearDown();
    }
    // Writes the block straight into the store without planning, so neighbours get exactly the
    // turn given. A failed assertion returns from this helper only; the calling test carries on.
    void place(int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t turn) {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(id, 0, turn, 0, 0)));
    }
    // Builds a click seen from above: looking straight down, with the eye 2.5 over the hit point.
    // Yaw and the alternate modifier start at zero.
    placement_request_t request(int32_t x, int32_t y, int32_t z, uint8_t face) {
        placement_request_t r = {};
        r.at[0] = x, r.at[1] = y, r.at[2] = z;
        r.face = face;
        r.look[1] = -1.0f;
        // This is the middle of the top face whatever face is passed, so tests that depend on the
        // hit point of a side face must set it themselves.
        r.hit[0] = (float)x + 0.5f, r.hit[1] = (float)y + 1.0f, r.hit[2] = (float)z + 0.5f;
        r.eye[0] = (float)x + 0.5f, r.eye[1] = (float)y + 3.5f, r.eye[2] = (float)z + 0.5f;
        r.reach = 11.5f;
        return r;
    }
};

TEST_F(Placement, TargetIsTheCellInFrontOfTheFace) {
    // Faces come in pairs per axis, negative side first: 0 and 1 for y, 2 and 3 for z, 4 and 5 for
    // x. Values past 5, such as 6 and 200, are treated as the top face.
    const struct {
        uint8_t face;
        int32_t x, y, z;
    } cases[] = {{0, 10, 9, 10},  {1, 10, 11, 10}, {2, 10, 10, 9},  {3, 10, 10, 11},
                 {4, 9, 10, 10},  {5, 11, 10, 10}, {6, 10, 11, 10}, {200, 10, 11, 10}};
    for (const auto &c : cases) {
        placement_request_t r = request(10, 10, 10, c.face);
        placement_plan_t plan;
        ASSERT_TRUE(placement_plan(store, content.ids.stone, 0, &r, &plan));
        EXPECT_EQ(plan.x, c.x) << (int)c.face;
        EXPECT_EQ(plan.y, c.y) << (int)c.face;
        EXPECT_EQ(plan.z, c.z) << (int)c.face;
        EXPECT_EQ(plan.orientation, 0) << "layered matter is not turned";
        // One sum checks that none of the three flags is set.
        EXPECT_EQ(plan.extended + plan.linked + plan.meshed, 0);
    }
    placement_request_t r = request(10, 10, 10, 1);
    placement_plan_t plan;
    // Null pointers and an id with no definition are refused with false.
    EXPECT_FALSE(placement_plan(nullptr, content.ids.stone, 0, &r, &plan));
    EXPECT_FALSE(placement_plan(store, 60000, 0, &r, &plan));
    EXPECT_FALSE(placement_plan(store, content.ids.stone, 0, nullptr, &plan));
    EXPECT_FALSE(placement_plan(store, content.ids.stone, 0, &r, nullptr));
}

TEST_F(Placement, ModesGiveTheirOrientation) {
    placement_request_t r = request(10, 10, 10, 5);
    // The look has to be set before the table below, because the pillar's expected turn is
    // computed from it when the table is built.
    r.look[0] = -1.0f, r.look[1] = 0.0f;
    r.yaw = 1.2f;
    // The lamp follows the clicked face, 5. The post passes face 1 whatever was clicked, so only
    // the yaw counts. The pillar follows the aim, and the fern is never turned.
    const struct {
        uint16_t block;
        uint8_t expect;
    } cases[] = {
        {content.ids.lamp, orient_from_face(5, 1.2f)},
        {post, orient_from_face(1, 1.2f)},
        {pillar, orient_from_aim(5, r.look, 1.2f, false)},
        {content.ids.fern, 0},
    };
    for (const auto &c : cases) {
        placement_plan_t plan;
        ASSERT_TRUE(placement_plan(store, c.block, 0, &r, &plan));
        EXPECT_EQ(plan.orientation, c.expect) << c.block;
    }
}

TEST_F(Placement, APillarGrowsFromTheEndTheHitPointIsNearest) {
    const uint8_t up = turn_up(0, 1, 0);
    place(10, 10, 10, pillar, up);
    placement_request_t r = request(10, 10, 10, 5);
    r.look[0] = -1.0f, r.look[1] = 0.0f;
    r.eye[0] = 14.0f, r.eye[1] = 10.5f;
    const struct {
        float hit_y;
        // A hit at exactly half height, 10.5, counts as the upper end.
        int32_t y;
    } cases[] = {{10.8f, 11}, {10.5f, 11}, {10.2f, 9}};
    for (const auto &c : cases) {
        r.hit[0] = 11.0f, r.hit[1] = c.hit_y;
        placement_plan_t plan;
        ASSERT_TRUE(placement_plan(store, pillar, 0, &r, &plan));
        EXPECT_EQ(plan.x, 10) << c.hit_y;
        EXPECT_EQ(plan.y, c.y) << c.hit_y;
        EXPECT_EQ(plan.orientation, up);
        // The new pillar continues the column at x 10 instead of going to x 11 in front of the
        // clicked face, and it takes over the column's turn.
        EXPECT_EQ(plan.extended, 1);
        EXPECT_EQ(plan.linked, 1);
    }
    // A steep look decides by itself.
    r.look[0] = -0.5f, r.look[1] = -0.8f;
    // By the hit point alone, 10.9 would pick the upper end at y 11. The look falls more steeply
    // than it runs sideways, 0.8 against 0.5, so the plan goes to y 9.
    r.hit[1] = 10.9f;
    placement_plan_t plan;
    ASSERT_TRUE(placement_plan(store, pillar, 0, &r, &plan));
    EXPECT_EQ(plan.y, 9);
    // The alternate modifier places against the face.
    r.alternate = 1;
    ASSERT_TRUE(placement_plan(store, pillar, 0, &r, &plan));
    EXPECT_EQ(plan.x, 11);
    EXPECT_EQ(plan.extended, 0);
}

TEST_F(Placement, ARunStopsGrowingAtSixtyFour) {
    const uint8_t up = turn_up(0, 1, 0);
    placement_request_t r = request(10, 0, 10, 5);
    r.look[0] = -1.0f, r.look[1] = 0.0f;
    r.eye[0] = 14.0f, r.eye[1] = 32.0f;
    r.hit[0] = 11.0f, r.hit[1] = 0.9f;
    // The reach is generous so that only the run length can stop the growth.
    r.reach = 200.0f;
    for (int32_t y = 0; y < 63; y++) place(10, y, 10, pillar, up);
    placement_plan_t plan;
    ASSERT_TRUE(placement_plan(store, pillar, 0, &r, &plan));
    EXPECT_EQ(plan.extended, 1) << "63 pillars take a 64th";
    EXPECT_EQ(plan.y, 63);
    place(10, 63, 10, pillar, up);
    ASSERT_TRUE(placement_plan(store, pillar, 0, &r, &plan));
    EXPECT_EQ(plan.extended, 0) << "64 pillars take no more";
    // A full run falls back to ordinary placement, in front of the clicked face.
    EXPECT_EQ(plan.x, 11);
    EXPECT_EQ(plan.y, 0);

    // Out of reach ends a run too.
    for (int32_t y = 63; y > 3; y--) put(10, y, 10, {});
    r.reach = 3.0f;
    r.eye[1] = 0.5f;
    ASSERT_TRUE(placement_plan(store, pillar, 0, &r, &plan));
    EXPECT_EQ(plan.extended, 0);
}

TEST_F(Placement, AKineticPartTurnsToLinkUnlessTheModifierIsHeld) {
    const uint8_t along_x = turn_up(1, 0, 0);
    place(10, 10, 10, shaft, along_x);
    placement_request_t r = request(10, 10, 10, 5);
    r.look[0] = -0.6f, r.look[1] = -0.8f;
    placement_plan_t plan;
    ASSERT_TRUE(placement_plan(store, coupling, 0, &r, &plan));
    EXPECT_EQ(plan.x, 11);
    EXPECT_EQ(plan.linked, 1);
    EXPECT_EQ(plan.extended, 0);
    // The offset runs from the first part's cell to the second's: from the coupling at x 11 back
    // to the shaft at x 10.
    const int8_t back[3] = {-1, 0, 0};
    EXPECT_TRUE(kinetics_link(coupling, plan.orientation, shaft, along_x, back));
    // Either direction along x will do, since the sign is dropped.
    EXPECT_EQ(up_axis(plan.orientation), 0);

    r.alternate = 1;
    ASSERT_TRUE(placement_plan(store, coupling, 0, &r, &plan));
    // The modifier also reaches the aim calculation as its last argument, which is false when the
    // modifier is not held.
    EXPECT_EQ(plan.orientation, orient_from_aim(5, r.look, 0.0f, true));
    EXPECT_EQ(plan.linked, 0);

    // A block that cannot link keeps what its mode gives.
    r.alternate = 0;
    ASSERT_TRUE(placement_plan(store, content.ids.lamp, 0, &r, &plan));
    EXPECT_EQ(plan.orientation, orient_from_face(5, 0.0f));
    EXPECT_EQ(plan.linked, 0);
}

TEST_F(Placement, AGearMovesAsideToMeshTowardTheHitPoint) {
    // The large gear's axle lies along z, so it turns in the x-y plane and a small gear meshes
    // with it diagonally, at (9, 11) or (11, 11), not straight above at (10, 11).
    const uint8_t along_z = turn_up(0, 0, 1);
    place(10, 10, 10, large_gear, along_z);
    placement_request_t r = request(10, 10, 10, 1);
    const struct {
        const char *what;
        float hit_x;
        bool block_east;
        int32_t x;
    } cases[] = {
        {"hit east of the centre", 10.8f, false, 11},
        {"hit west of the centre", 10.2f, false, 9},
        {"east taken", 10.8f, true, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the east cell first, so each case starts the same whatever the one before it
        // left there.
        put(11, 11, 10, {});
        if (c.block_east) put(11, 11, 10, {{content.ids.stone, 256, 0}});
        r.hit[0] = c.hit_x;
        placement_plan_t plan;
        ASSERT_TRUE(placement_plan(store, small_gear, 0, &r, &plan));
        EXPECT_EQ(plan.x, c.x);
        EXPECT_EQ(plan.y, 11);
        EXPECT_EQ(plan.z, 10);
        EXPECT_EQ(plan.meshed, 1);
        EXPECT_EQ(plan.linked, 1);
        // Points from the small gear to the large one: (-1, -1, 0) from x 11 and (1, -1, 0) from x
        // 9.
        int8_t offset[3] = {(int8_t)(10 - plan.x), -1, 0};
        EXPECT_TRUE(kinetics_link(small_gear, plan.orientation, large_gear, along_z, offset));
    }
    // With the modifier the gear stays in front of the face.
    r.alternate = 1;
    // The stone from the last case still fills the east cell, but the west cell is open, so it is
    // the modifier that prevents the sideways move.
    placement_plan_t plan;
    ASSERT_TRUE(placement_plan(store, small_gear, 0, &r, &plan));
    EXPECT_EQ(plan.x, 10);
    EXPECT_EQ(plan.meshed, 0);
}

// Stands in for the port rule and denies a port on every side.
bool no_port(uint16_t, uint8_t, const int8_t[3]) { return false; }

TEST_F(Placement, APipeTurnsItsPortsTowardTheClickedPipe) {
    // A clicked pipe with a port toward +x, and a yaw whose default turn has
    // no port toward -x, so linking has to change it.
    const int8_t east[3] = {1, 0, 0}, west[3] = {-1, 0, 0};
    uint8_t facing_east = 255;
    // The search ends at the first yaw turn that has an east port.
    for (uint8_t t = 0; t < 4 && facing_east == 255; t++)
        if (pipes_has_port(pipe, t, east)) facing_east = t;
    // Negative means none found. The four yaws are quarter turns in radians, and if several match,
    // the last one is kept.
    float yaw_away = -1.0f;
    for (float yaw : {0.0f, 1.5708f, 3.1416f, 4.7124f})
        if (!pipes_has_port(pipe, orient_from_face(1, yaw), west)) yaw_away = yaw;
    ASSERT_NE(facing_east, 255);
    ASSERT_GE(yaw_away, 0.0f);
    place(10, 10, 10, pipe, facing_east);
    placement_request_t r = request(10, 10, 10, 5);
    r.yaw = yaw_away;
    placement_plan_t plan;
    ASSERT_TRUE(placement_plan(store, pipe, 0, &r, &plan));
    EXPECT_EQ(plan.linked, 1);
    EXPECT_TRUE(pipes_has_port(pipe, plan.orientation, west));
    EXPECT_LE(plan.orientation, 3) << "a yaw block keeps to the yaw turns";

    // The rules come through the link table: without ports nothing links.
    placement_links_t links = {nullptr, no_port};
    // Replaces the port rule and leaves the table's other entry null. The same request now keeps
    // the turn its yaw gives.
    placement_links_set(&links);
    ASSERT_TRUE(placement_plan(store, pipe, 0, &r, &plan));
    EXPECT_EQ(plan.linked, 0);
    EXPECT_EQ(plan.orientation, orient_from_face(1, yaw_away));
}

TEST_F(Placement, SnapTurnsTheBackAgainstTheClickedSurface) {
    placement_request_t r = request(10, 10, 10, 5);
    r.look[0] = -1.0f, r.look[1] = 0.0f;
    placement_plan_t plan;
    ASSERT_TRUE(placement_plan(store, content.ids.stone, (uint8_t)ledge, &r, &plan));
    ASSERT_TRUE(plan.orientation & PLACEMENT_SNAP) << "a side face snaps an upright ledge";
    int8_t x[3], up[3], front[3];
    // The snap flag shares the byte with the turn, so it is masked off before the basis is
    // computed.
    orient_basis(plan.orientation & 0x1f, x, up, front);
    EXPECT_EQ(up[1], 1);
    EXPECT_EQ(front[0], 1) << "its back (-Z) faces -x, toward the clicked block";

    r = request(10, 10, 10, 1);
    ASSERT_TRUE(placement_plan(store, content.ids.stone, (uint8_t)ledge, &r, &plan));
    EXPECT_FALSE(plan.orientation & PLACEMENT_SNAP) << "on top there is nothing to snap to";

    // A snapping block on the west face: looking along x its up already
    // crosses the face; looking down its back turns to face +x.
    r = request(10, 10, 10, 4);
    r.look[0] = 1.0f, r.look[1] = 0.0f;
    ASSERT_TRUE(placement_plan(store, snapper, 0, &r, &plan));
    EXPECT_FALSE(plan.orientation & PLACEMENT_SNAP);
    r.look[0] = 0.0f, r.look[1] = -1.0f;
    ASSERT_TRUE(placement_plan(store, snapper, 0, &r, &plan));
    ASSERT_TRUE(plan.orientation & PLACEMENT_SNAP);
    orient_basis(plan.orientation & 0x1f, x, up, front);
    // The new block sits at x 9, so its back must face +x to touch the clicked block at x 10. Its
    // up axis points down, as the look does.
    EXPECT_EQ(up[1], -1);
    EXPECT_EQ(front[0], -1) << "its back (-Z) faces +x, toward the clicked block";
}

TEST_F(Placement, LegalOrientations) {
    const uint8_t slab = (uint8_t)content.ids.slab, stairs = (uint8_t)content.ids.stairs;
    // Shape 0 means no shape, so the scan starts at 1. Searching for a free id keeps the case
    // valid when shapes are added.
    uint8_t unknown_shape = 1;
    while (shapes_def_by_id(unknown_shape)) unknown_shape++;
    // The low five bits hold the turn, 0x20 is the snap flag, and 0x40 is refused. With a shape
    // given, the shape's mode decides: plain stone takes turn 23, but stone stairs stop at 7. Yaw
    // blocks accept 0 to 3, yaw shapes 0 to 7.
    const struct {
        const char *what;
        uint16_t block;
        uint8_t shape, orientation;
        bool legal;
    } cases[] = {
        {"yaw block, 3", post, 0, 3, true},
        {"yaw block, 5", post, 0, 5, false},
        {"face block, 20", content.ids.lamp, 0, 20, true},
        {"face block, 24", content.ids.lamp, 0, 24, false},
        {"none block, 0", content.ids.fern, 0, 0, true},
        {"none block, 1", content.ids.fern, 0, 1, false},
        {"layered matter, any turn", content.ids.stone, 0, 23, true},
        {"snap without placement snap", content.ids.lamp, 0, 0x20 | 4, false},
        {"snap with placement snap", snapper, 0, 0x20 | 17, true},
        {"no definition", 60000, 0, 0, false},
        {"axis shape, 23", content.ids.stone, slab, 23, true},
        {"yaw shape, 7", content.ids.stone, stairs, 7, true},
        {"yaw shape, 8", content.ids.stone, stairs, 8, false},
        {"shape without snap", content.ids.stone, slab, 0x20 | 2, false},
        {"snapping yaw shape, 5", content.ids.stone, (uint8_t)ledge, 0x20 | 5, true},
        {"snapping yaw shape, 9", content.ids.stone, (uint8_t)ledge, 0x20 | 9, false},
        {"unknown shape", content.ids.stone, unknown_shape, 0, false},
        {"bits above the snap", post, 0, 0x40, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(placement_orient_legal(c.block, c.shape, c.orientation), c.legal) << c.what;
}

} // namespace
