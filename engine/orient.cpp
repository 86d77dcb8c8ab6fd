// Orientation: turn ids and their bases, derived from six facings and a
// quarter-turn spin step. Pure functions; any thread.
#include "engine/orient.h"

#include <cmath>
#include <cstdlib>

struct _orient_vec_t {
    int x, y, z;
};

// Images of local X, Y and Z, each a signed unit axis, with X cross Y giving Z. The spins and the
// search in orient_turn rely on every table row staying right-handed.
struct _orient_basis_t {
    _orient_vec_t x, y, z;
};

// Base basis (X, Y, Z) of each facing; Y is where the local up points.
static const _orient_basis_t _orient_facings[6] = {
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
    {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
};

// Facing whose up is the face's outward normal.
static const int _orient_face_facing[6] = {1, 0, 3, 2, 5, 4};

// Row f must equal the Y axis of facing _orient_face_facing[f]; face 0, for instance, pairs with
// facing 1, whose up is -y.
static const _orient_vec_t _orient_face_normals[6] = {
    {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0},
};

// Strata facing by (negative bit, axis bits).
static const int _orient_strata_facing[2][4] = {{0, 4, 2, 0}, {0, 5, 3, 0}};
// Strata code of each facing; facing 1 has none and is flipped first.
static const uint8_t _orient_strata_code[6] = {0x00, 0x00, 0x02, 0x12, 0x01, 0x11};

static _orient_vec_t _orient_cross(_orient_vec_t a, _orient_vec_t b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

static int _orient_dot(_orient_vec_t a, _orient_vec_t b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

static bool _orient_vec_equal(_orient_vec_t a, _orient_vec_t b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

static _orient_basis_t _orient_basis_get(uint8_t id)
{
    _orient_basis_t b = _orient_facings[(id / 4) % 6];
    // Y cross v is a quarter turn for a v perpendicular to Y, so X and Z go round while up stays
    // fixed. Id 1 takes facing 0 one step: X becomes -z and Z becomes +x.
    for (int spin = id % 4; spin > 0; spin--) {
        b.x = _orient_cross(b.y, b.x);
        b.z = _orient_cross(b.y, b.z);
    }
    return b;
}

static int _orient_facing_of_face(int face)
{
    return (face >= 0 && face <= 5) ? _orient_face_facing[face] : 0;
}

// The spin of facing f whose -Z best matches target; ties keep the lower spin.
static uint8_t _orient_best_spin(int facing, double tx, double ty, double tz)
{
    double best = -2.0;
    int best_spin = 0;
    for (int spin = 0; spin < 4; spin++) {
        _orient_basis_t b = _orient_basis_get((uint8_t)(facing * 4 + spin));
        double score = -b.z.x * tx - b.z.y * ty - b.z.z * tz;
        // The margin keeps rounding noise from breaking ties. For facing 4 with a yaw of a quarter
        // turn, all four scores are about zero, and spin 0 stays.
        if (score > best + 0.0001) {
            best = score;
            best_spin = spin;
        }
    }
    return (uint8_t)(facing * 4 + best_spin);
}

static void _orient_store_i8(_orient_vec_t v, int8_t out[3])
{
    out[0] = (int8_t)v.x;
    out[1] = (int8_t)v.y;
    out[2] = (int8_t)v.z;
}

void orient_basis(uint8_t id, int8_t x_axis[3], int8_t up[3], int8_t front[3])
{
    _orient_basis_t b = _orient_basis_get(id);
    if (x_axis) {
        _orient_store_i8(b.x, x_axis);
    }
    if (up) {
        _orient_store_i8(b.y, up);
    }
    if (front) {
        _orient_store_i8(b.z, front);
    }
}

void orient_apply_dir(uint8_t id, const float direction[3], float out[3])
{
    if (!direction || !out) {
        return;
    }
    _orient_basis_t b = _orient_basis_get(id);
    // All inputs are read before the first write, which is what lets out alias direction.
    float vx = direction[0], vy = direction[1], vz = direction[2];
    out[0] = b.x.x * vx + b.y.x * vy + b.z.x * vz;
    out[1] = b.x.y * vx + b.y.y * vy + b.z.y * vz;
    out[2] = b.x.z * vx + b.y.z * vy + b.z.z * vz;
}

void orient_apply_dir_i(uint8_t id, const int8_t direction[3], int8_t out[3])
{
    if (!direction || !out) {
        return;
    }
    _orient_basis_t b = _orient_basis_get(id);
    int vx = direction[0], vy = direction[1], vz = direction[2];
    _orient_store_i8({b.x.x * vx + b.y.x * vy + b.z.x * vz,
                      b.x.y * vx + b.y.y * vy + b.z.y * vz,
                      b.x.z * vx + b.y.z * vy + b.z.z * vz},
                     out);
}

void orient_apply_point(uint8_t id, const float point[3], float out[3])
{
    if (!point || !out) {
        return;
    }
    // The turn pivots on the origin, so the centre is moved there and back. With id 1, (1, 0.5,
    // 0.5) becomes (0.5, 0.5, 0).
    float centred[3] = {point[0] - 0.5f, point[1] - 0.5f, point[2] - 0.5f};
    orient_apply_dir(id, centred, out);
    out[0] += 0.5f;
    out[1] += 0.5f;
    out[2] += 0.5f;
}

void orient_apply_aabb(uint8_t id, const float box[6], float out[6])
{
    if (!box || !out) {
        return;
    }
    float lo[3] = {1e30f, 1e30f, 1e30f};
    float hi[3] = {-1e30f, -1e30f, -1e30f};
    for (int corner = 0; corner < 8; corner++) {
        // Each bit of corner picks min or max on one axis: corner 5 is max x, min y, max z. A turn
        // can negate an axis and so swap min with max, hence the fresh search over all corners.
        float p[3] = {box[(corner & 1) ? 3 : 0], box[(corner & 2) ? 4 : 1], box[(corner & 4) ? 5 : 2]};
        float q[3];
        orient_apply_point(id, p, q);
        for (int i = 0; i < 3; i++) {
            lo[i] = q[i] < lo[i] ? q[i] : lo[i];
            hi[i] = q[i] > hi[i] ? q[i] : hi[i];
        }
    }
    for (int i = 0; i < 3; i++) {
        out[i] = lo[i];
        out[i + 3] = hi[i];
    }
}

uint8_t orient_from_face(int face, float yaw)
{
    int facing = _orient_facing_of_face(face);
    // Yaw 0 aims at -z and gives id 0 on face 1; a quarter turn aims at +x and gives id 3.
    double s = sin((double)yaw), c = cos((double)yaw);
    // -Z . (s, 0, -c)
    return _orient_best_spin(facing, s, 0.0, -c);
}

uint8_t orient_from_aim(int face, const float look[3], float yaw, bool switch_flag)
{
    if (face < 0 || face > 5 || !look) {
        return orient_from_face(face, yaw);
    }
    _orient_vec_t n = _orient_face_normals[face];
    double v[3] = {look[0], look[1], look[2]};
    double h = n.x * v[0] + n.y * v[1] + n.z * v[2];
    // The fixed 0.8 presumes a look of about unit length. The block goes sideways on a straight
    // look with switch_flag set, or on a glancing one with it clear.
    if (switch_flag == (fabs(h) >= 0.8)) {
        // Removing the normal's part leaves the look along the face, and its largest axis becomes
        // the new up. Look (0.8, -0.6, 0) at face 1 with the flag clear leaves (0.8, 0, 0), so
        // face 5, facing 4 and finally id 19. Ties take the lower axis, and an exactly head-on
        // look leaves zero, which selects face 5.
        double w[3] = {v[0] - n.x * h, v[1] - n.y * h, v[2] - n.z * h};
        int axis = 0;
        if (fabs(w[1]) > fabs(w[axis])) {
            axis = 1;
        }
        if (fabs(w[2]) > fabs(w[axis])) {
            axis = 2;
        }
        bool negative = w[axis] < 0;
        static const int faces_by_axis[3][2] = {{5, 4}, {1, 0}, {3, 2}};
        face = faces_by_axis[axis][negative ? 1 : 0];
    }
    return _orient_best_spin(_orient_facing_of_face(face), v[0], v[1], v[2]);
}

uint8_t orient_turn(uint8_t id, const int8_t axis[3])
{
    if (!axis) {
        return id;
    }
    _orient_vec_t k = {axis[0], axis[1], axis[2]};
    // Only one component of 1 or -1 passes; a longer or diagonal axis would scale or skew the
    // basis and match no id.
    if (abs(k.x) + abs(k.y) + abs(k.z) != 1) {
        return id;
    }
    _orient_basis_t b = _orient_basis_get(id);
    _orient_vec_t *vectors[3] = {&b.x, &b.y, &b.z};
    for (_orient_vec_t *v : vectors) {
        // Rotation formula at 90 degrees: the part along k stays and the rest becomes v cross k.
        // Turning id 0 about +y sends X to +z and Z to -x, which is id 3.
        int d = _orient_dot(k, *v);
        _orient_vec_t c = _orient_cross(*v, k);
        *v = {k.x * d + c.x, k.y * d + c.y, k.z * d + c.z};
    }
    // The 24 ids cover every right-handed basis of signed axes, so a match exists, and an id above
    // 23 comes back as its equivalent below 24.
    for (uint8_t candidate = 0; candidate < 24; candidate++) {
        _orient_basis_t t = _orient_basis_get(candidate);
        if (_orient_vec_equal(t.x, b.x) && _orient_vec_equal(t.y, b.y) && _orient_vec_equal(t.z, b.z)) {
            return candidate;
        }
    }
    return id;
}

uint8_t orient_flip(uint8_t id)
{
    _orient_basis_t b = _orient_basis_get(id);
    int8_t axis[3];
    _orient_store_i8(b.z, axis);
    // Z is unmoved by a turn about itself, so the same axis serves both quarter turns.
    return orient_turn(orient_turn(id, axis), axis);
}

uint8_t orient_axis_from_face(int face)
{
    // Also guards the table index below. Face 5 gives facing 4 and code 0x01.
    if (face < 2 || face > 5) {
        return 0;
    }
    return _orient_strata_code[_orient_face_facing[face]];
}

uint8_t orient_to_strata(uint8_t id)
{
    if (id > 23) {
        return 0;
    }
    // The half turn negates Y, so facing 1 always lands on facing 0: id 4 becomes id 2 and encodes
    // as 8.
    if (id / 4 == 1) {
        id = orient_flip(id);
    }
    // Bits 0-1 hold the axis, bits 2-3 the spin and bit 4 the sign. Id 14, facing 3 with spin 2,
    // gives 8 + 0x12 = 26, which orient_from_strata turns back into 14.
    return (uint8_t)((id % 4) * 4 + _orient_strata_code[id / 4]);
}

uint8_t orient_from_strata(uint8_t code)
{
    // Higher bits are masked off, and axis values 0 and 3 both decode to facing 0, so any byte
    // yields an id below 24.
    int facing = _orient_strata_facing[(code >> 4) & 1][code & 3];
    return (uint8_t)(facing * 4 + ((code >> 2) & 3));
}
