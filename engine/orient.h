// Orientation: the 24 turns of the cube that a block in a cell can take, as
// turn ids 0..23 (facing * 4 + spin), and the pure operations on them used by
// placement, shapes, physics and the compact strata code of layered cells.
// Faces are numbered by outward normal: 0 -y, 1 +y, 2 -z, 3 +z, 4 -x, 5 +x.
// Ids from 24 up repeat the table ((id / 4) mod 6 is the facing).
#pragma once

#include <cstdint>

// The signed unit axes into which local X, Y (up) and Z (front) turn.
void orient_basis(uint8_t id, int8_t x_axis[3], int8_t up[3], int8_t front[3]);

// X v.x + Y v.y + Z v.z; in and out may be the same array.
void orient_apply_dir(uint8_t id, const float direction[3], float out[3]);
void orient_apply_dir_i(uint8_t id, const int8_t direction[3], int8_t out[3]);
// Turns a point in cell units about the cell centre (0.5, 0.5, 0.5).
void orient_apply_point(uint8_t id, const float point[3], float out[3]);
// Box {min x, y, z, max x, y, z} turned about the cell centre: the bounding
// box of its eight turned corners.
void orient_apply_aabb(uint8_t id, const float box[6], float out[6]);

// The id with the face's facing whose spin best matches the yaw (radians);
// a face above 5 counts as facing 0. Ties go to the lower spin.
uint8_t orient_from_face(int face, float yaw);
// The id for placing against a face while looking along look; switch_flag
// chooses whether a straight or a glancing look turns the block sideways.
uint8_t orient_from_aim(int face, const float look[3], float yaw, bool switch_flag);

// A quarter turn about a signed unit axis, clockwise seen from its tip; the id
// unchanged when the axis is not a signed unit axis.
uint8_t orient_turn(uint8_t id, const int8_t axis[3]);
// A half turn about the id's own Z axis.
uint8_t orient_flip(uint8_t id);

// Strata code (spin 0) that stacks layers away from side face 2..5; 0 otherwise.
uint8_t orient_axis_from_face(int face);
// 5-bit strata code of an id (0 for ids above 23). Upside-down ids (4..7) have
// no code of their own and encode as their flip.
uint8_t orient_to_strata(uint8_t id);
uint8_t orient_from_strata(uint8_t code);
