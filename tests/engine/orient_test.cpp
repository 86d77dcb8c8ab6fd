/*
 * Checks the 24 axis-aligned rotations that a turn id from 0 to 23 names: id / 4 picks where the
 * turned up axis points and id % 4 the spin about it. _basis wraps orient_basis, which gives the
 * images of +x, +y and +z, and the first tests hold those against a literal table and the rules of
 * a proper rotation. Later tests judge directions, faces, turns and flips by that same basis, so a
 * basis failure is the one to look at first. Points and boxes turn inside a unit cell, and strata
 * codes pack a turn into five bits.
 */
#include "engine/orient.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

using axis_t = std::array<int8_t, 3>;

// Where one turn sends +x, +y and +z. A vector v turns into x * v[0] + y * v[1] + z * v[2], the
// sum the direction test works out.
struct basis_row_t {
    axis_t x, y, z;
};

static basis_row_t _basis(uint8_t id)
{
    basis_row_t b;
    orient_basis(id, b.x.data(), b.y.data(), b.z.data());
    return b;
}

static const axis_t PX = {1, 0, 0}, NX = {-1, 0, 0};
static const axis_t PY = {0, 1, 0}, NY = {0, -1, 0};
static const axis_t PZ = {0, 0, 1}, NZ = {0, 0, -1};

TEST(OrientBasis, MatchesTheTwentyFourTurns)
{
    // Each line of four ids shares its second column, the up axis, in the order +y, -y, +z, -z,
    // +x, -x. Id 13 = 3 * 4 + 1 therefore has up -z. The ids expected by the face, aim, turn and
    // strata tests rest on this order.
    const basis_row_t table[24] = {
        {PX, PY, PZ}, {NZ, PY, PX}, {NX, PY, NZ}, {PZ, PY, NX},
        {PX, NY, NZ}, {PZ, NY, PX}, {NX, NY, PZ}, {NZ, NY, NX},
        {PX, PZ, NY}, {PY, PZ, PX}, {NX, PZ, PY}, {NY, PZ, NX},
        {PX, NZ, PY}, {NY, NZ, PX}, {NX, NZ, NY}, {PY, NZ, NX},
        {NY, PX, PZ}, {NZ, PX, NY}, {PY, PX, NZ}, {PZ, PX, PY},
        {PY, NX, PZ}, {NZ, NX, PY}, {NY, NX, NZ}, {PZ, NX, NY},
    };
    for (uint8_t id = 0; id < 24; id++) {
        basis_row_t b = _basis(id);
        // The cast makes the message print a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(b.x, table[id].x) << "id " << int(id);
        EXPECT_EQ(b.y, table[id].y) << "id " << int(id);
        EXPECT_EQ(b.z, table[id].z) << "id " << int(id);
    }
}

TEST(OrientBasis, EveryIdIsADistinctProperRotation)
{
    for (uint8_t id = 0; id < 24; id++) {
        basis_row_t b = _basis(id);
        // X x Y = Z: right-handed, no mirror.
        axis_t cross = {(int8_t)(b.x[1] * b.y[2] - b.x[2] * b.y[1]),
                        (int8_t)(b.x[2] * b.y[0] - b.x[0] * b.y[2]),
                        (int8_t)(b.x[0] * b.y[1] - b.x[1] * b.y[0])};
        EXPECT_EQ(cross, b.z) << "id " << int(id);
        // Comparing x and y is enough, since z was just shown to be their cross product.
        for (uint8_t other = 0; other < id; other++) {
            basis_row_t o = _basis(other);
            EXPECT_FALSE(o.x == b.x && o.y == b.y) << int(id) << " repeats " << int(other);
        }
    }
}

TEST(OrientBasis, IdsFrom24RepeatTheTable)
{
    for (int id = 24; id < 256; id++) {
        basis_row_t b = _basis((uint8_t)id);
        // Facing and spin wrap separately: id 255 has facing 63 % 6 = 3 and spin 3, so it must
        // match id 3 * 4 + 3 = 15.
        basis_row_t want = _basis((uint8_t)(((id / 4) % 6) * 4 + id % 4));
        EXPECT_EQ(b.x, want.x) << id;
        EXPECT_EQ(b.y, want.y) << id;
        EXPECT_EQ(b.z, want.z) << id;
    }
}

TEST(OrientApply, DirectionsFollowTheBasis)
{
    for (uint8_t id = 0; id < 24; id++) {
        basis_row_t b = _basis(id);
        // Three different sizes with mixed signs make a swapped axis or a lost sign show up. Id 1
        // turns this into (5, -3, -2).
        const int8_t v[3] = {2, -3, 5};
        int8_t out[3];
        orient_apply_dir_i(id, v, out);
        float vf[3] = {2, -3, 5}, outf[3];
        orient_apply_dir(id, vf, outf);
        for (int i = 0; i < 3; i++) {
            int want = b.x[i] * 2 + b.y[i] * -3 + b.z[i] * 5;
            EXPECT_EQ(out[i], want) << "id " << int(id);
            // Exact float comparison holds because the basis has only 0, 1 and -1 and the inputs
            // are small whole numbers, so nothing is rounded.
            EXPECT_EQ(outf[i], (float)want) << "id " << int(id);
        }
        // Turning in place gives the same.
        orient_apply_dir(id, vf, vf);
        // All components must be read before the first is written. Id 1 takes its new z from the
        // old x, which would already be overwritten.
        EXPECT_EQ(vf[0], outf[0]);
        EXPECT_EQ(vf[2], outf[2]);
    }
    // Both forms must accept null pointers; returning without a crash is the whole check.
    orient_apply_dir_i(0, nullptr, nullptr);
    orient_apply_dir(0, nullptr, nullptr);
}

TEST(OrientApply, PointsTurnAboutTheCellCentre)
{
    const float corner[3] = {0, 0, 0}, centre[3] = {0.5f, 0.5f, 0.5f};
    float out[3];
    // Id 2 negates x and z, so the corner's offset from the centre, (-0.5, -0.5, -0.5), becomes
    // (0.5, -0.5, 0.5) and lands on (1, 0, 1).
    orient_apply_point(2, corner, out);
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[1], 0);
    EXPECT_FLOAT_EQ(out[2], 1);
    for (uint8_t id = 0; id < 24; id++) {
        orient_apply_point(id, centre, out);
        EXPECT_FLOAT_EQ(out[0], 0.5f);
        EXPECT_FLOAT_EQ(out[1], 0.5f);
        EXPECT_FLOAT_EQ(out[2], 0.5f);
    }
}

TEST(OrientApply, BoxesBecomeTheBoundsOfTheirTurnedCorners)
{
    struct row_t {
        uint8_t id;
        std::array<float, 6> box, want;
    };
    // A box is min x, y, z and then max x, y, z. A negated axis swaps minimum and maximum, so the
    // bounds need sorting again: id 4 sends y to 1 - y, and the range 0 to 0.5 must come out as
    // 0.5 to 1.
    const row_t rows[] = {
        {16, {0, 0, 0, 1, 0.5f, 1}, {0, 0, 0, 0.5f, 1, 1}},
        {8, {0, 0, 0, 1, 0.5f, 1}, {0, 0, 0, 1, 1, 0.5f}},
        {0, {0.25f, 0, 0.5f, 0.75f, 0.5f, 1}, {0.25f, 0, 0.5f, 0.75f, 0.5f, 1}},
        // Upside down: the bottom slab becomes the top slab.
        {4, {0, 0, 0, 1, 0.5f, 1}, {0, 0.5f, 0, 1, 1, 1}},
    };
    for (const row_t &row : rows) {
        std::array<float, 6> out;
        orient_apply_aabb(row.id, row.box.data(), out.data());
        for (int i = 0; i < 6; i++) {
            EXPECT_FLOAT_EQ(out[i], row.want[i]) << "id " << int(row.id) << " slot " << i;
        }
    }
    const float cube[6] = {0, 0, 0, 1, 1, 1};
    for (uint8_t id = 0; id < 24; id++) {
        float out[6];
        orient_apply_aabb(id, cube, out);
        for (int i = 0; i < 6; i++) {
            EXPECT_FLOAT_EQ(out[i], cube[i]) << "id " << int(id);
        }
    }
}

TEST(OrientFromFace, SpinFollowsTheYaw)
{
    const float pi = 3.14159265358979f;
    const float yaws[4] = {0, pi / 2, pi, -pi / 2};
    // The front axis follows the yaw alike on floor and ceiling: +z at 0, -x at pi / 2, -z at pi
    // and +x at -pi / 2.
    const uint8_t floor_ids[4] = {0, 3, 2, 1};
    const uint8_t ceiling_ids[4] = {6, 7, 4, 5};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(orient_from_face(1, yaws[i]), floor_ids[i]) << "yaw " << yaws[i];
        EXPECT_EQ(orient_from_face(0, yaws[i]), ceiling_ids[i]) << "yaw " << yaws[i];
    }
    // A wall face with yaw 0: every spin scores 0 and the lowest wins.
    EXPECT_EQ(orient_from_face(2, 0), 12);
    // Faces beyond 5 count as facing 0.
    EXPECT_EQ(orient_from_face(6, pi / 2), 3);
    EXPECT_EQ(orient_from_face(255, 0), 0);
    for (int face = 0; face < 6; face++) {
        uint8_t id = orient_from_face(face, 1.0f);
        // _basis repeats its table from id 24 on, so an id out of range could still pass the
        // normal check below.
        ASSERT_LT(id, 24);
        // The chosen facing's up is the face's outward normal.
        static const axis_t normals[6] = {NY, PY, NZ, PZ, NX, PX};
        EXPECT_EQ(_basis(id).y, normals[face]) << "face " << face;
    }
}

TEST(OrientFromAim, StraightOrGlancingLookTurnsOntoTheSidewaysAxis)
{
    struct row_t {
        int face;
        std::array<float, 3> look;
        bool flag;
        uint8_t want;
    };
    // want / 4 is the facing chosen. The sideways axis is the one the look leans along most within
    // the face, with its sign: 0.3 on x gives +x, -0.98 on z gives -z. In these rows true turns
    // aside on the straight look and false on the glancing one.
    const row_t rows[] = {
        // Looking almost straight down onto the top face.
        {1, {0.3f, -0.95f, 0}, true, 19},  // turned onto +x
        {1, {0.3f, -0.95f, 0}, false, 3},  // kept on the top face
        // Looking along a +x wall at a glancing angle.
        {5, {-0.2f, 0, -0.98f}, false, 13}, // turned onto -z
        {5, {-0.2f, 0, -0.98f}, true, 16},  // kept on the wall
    };
    for (const row_t &row : rows) {
        EXPECT_EQ(orient_from_aim(row.face, row.look.data(), 0, row.flag), row.want)
            << "face " << row.face << " flag " << row.flag;
    }
    const float look[3] = {0, -1, 0};
    // A face beyond 5 must give the same id as orient_from_face with the yaw passed through.
    EXPECT_EQ(orient_from_aim(9, look, 3.14159265f, true), orient_from_face(9, 3.14159265f));
}

TEST(OrientFromAim, ResultIsAlwaysATurnId)
{
    for (int face = 0; face < 6; face++) {
        for (int i = 0; i < 64; i++) {
            float look[3] = {std::sin(i * 0.7f), std::cos(i * 1.3f), std::sin(i * 2.1f + 1)};
            EXPECT_LT(orient_from_aim(face, look, 0, i % 2 == 0), 24);
        }
    }
}

TEST(OrientTurn, QuarterTurnsAboutUpFollowTheTable)
{
    // Turning about +y moves the up axis of sideways ids too: id 8 has up +z, which goes to -x, so
    // the result is in the block from 20 to 23.
    const uint8_t want[24] = {3, 0, 1, 2, 5, 6, 7, 4, 23, 20, 21, 22,
                              19, 16, 17, 18, 11, 8, 9, 10, 15, 12, 13, 14};
    const int8_t up[3] = {0, 1, 0};
    for (uint8_t id = 0; id < 24; id++) {
        EXPECT_EQ(orient_turn(id, up), want[id]) << "id " << int(id);
    }
}

TEST(OrientTurn, StaysInRangeAndUndoesWithTheOppositeAxis)
{
    const int8_t axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (uint8_t id = 0; id < 24; id++) {
        for (int a = 0; a < 6; a++) {
            uint8_t once = orient_turn(id, axes[a]);
            ASSERT_LT(once, 24);
            EXPECT_NE(once, id);
            // The axes are stored in opposite pairs, so a ^ 1 finds the partner: index 2 is +y and
            // 3 is -y.
            EXPECT_EQ(orient_turn(once, axes[a ^ 1]), id);
            uint8_t four = id;
            for (int i = 0; i < 4; i++) {
                four = orient_turn(four, axes[a]);
            }
            EXPECT_EQ(four, id);
        }
    }
    // Seen from the tip of +y the turn is clockwise: +x goes to +z.
    const int8_t up[3] = {0, 1, 0};
    EXPECT_EQ(_basis(orient_turn(0, up)).x, PZ);
}

TEST(OrientTurn, NonUnitAxisLeavesTheIdAlone)
{
    // An axis must have exactly one component of 1 or -1; {2, 0, 0} points along x but still
    // counts as bad.
    const int8_t bad[][3] = {{1, 1, 0}, {0, 0, 0}, {2, 0, 0}, {0, -1, 1}};
    for (const auto &axis : bad) {
        EXPECT_EQ(orient_turn(0, axis), 0);
        EXPECT_EQ(orient_turn(13, axis), 13);
    }
    EXPECT_EQ(orient_turn(7, nullptr), 7);
}

TEST(OrientFlip, HalfTurnAboutOwnFront)
{
    // Right and up are negated, so up moves to the opposite facing: id 0 becomes 6 and id 8
    // becomes 14.
    const uint8_t want[24] = {6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15,
                              10, 9, 8, 11, 20, 23, 22, 21, 16, 19, 18, 17};
    for (uint8_t id = 0; id < 24; id++) {
        uint8_t flipped = orient_flip(id);
        EXPECT_EQ(flipped, want[id]) << "id " << int(id);
        EXPECT_EQ(orient_flip(flipped), id);
        // The front stays, up and right reverse.
        EXPECT_EQ(_basis(flipped).z, _basis(id).z);
    }
}

TEST(OrientStrata, EncodesAndDecodesEveryId)
{
    // Bits 0 and 1 hold the axis (0 up, 1 x, 2 z), bits 2 and 3 the spin, and bit 4 the negative
    // side. Id 13 has up -z and spin 1, so its code is 2 + 4 + 16 = 22.
    const uint8_t codes[24] = {0, 4, 8, 12, 8, 4, 0, 12, 2, 6, 10, 14,
                               18, 22, 26, 30, 1, 5, 9, 13, 17, 21, 25, 29};
    for (uint8_t id = 0; id < 24; id++) {
        EXPECT_EQ(orient_to_strata(id), codes[id]) << "id " << int(id);
        uint8_t back = orient_from_strata(orient_to_strata(id));
        // The up axis has no upside-down code, so ids 4 to 7 share the code of their flipped twin:
        // 4 encodes as 8, which decodes as 2.
        EXPECT_EQ(back, (id >= 4 && id <= 7) ? orient_flip(id) : id) << "id " << int(id);
    }
    // Ids out of range encode as 0 and do not wrap as in orient_basis, where 255 would count as
    // 15.
    EXPECT_EQ(orient_to_strata(24), 0);
    EXPECT_EQ(orient_to_strata(255), 0);
    // Axis value 3 behaves as the up axis.
    EXPECT_EQ(orient_from_strata(0x03), 0);
    EXPECT_EQ(orient_from_strata(0x13 | 0x08), 2);
    // Bit 4 on the up axis is not upside down.
    EXPECT_EQ(orient_from_strata(0x10), 0);
    for (int code = 0; code < 32; code++) {
        EXPECT_LT(orient_from_strata((uint8_t)code), 24);
    }
}

TEST(OrientStrata, SideFacesStackLayersAwayFromTheFace)
{
    const uint8_t want[8] = {0, 0, 0x12, 0x02, 0x11, 0x01, 0, 0};
    for (int face = 0; face < 8; face++) {
        EXPECT_EQ(orient_axis_from_face(face), want[face]) << "face " << face;
    }
    // The decoded turn's up is the side face's outward normal.
    static const axis_t normals[6] = {NY, PY, NZ, PZ, NX, PX};
    // Faces 0 and 1 are left out because both give code 0, which decodes to up +y whichever of
    // them was asked for.
    for (int face = 2; face < 6; face++) {
        EXPECT_EQ(_basis(orient_from_strata(orient_axis_from_face(face))).y, normals[face]);
    }
}
