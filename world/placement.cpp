// Placement planning: face and aim orientation, connection scoring over the
// 26 cells around the target, run extension, gear meshing and snapping.
#include "world/placement.h"

#include <cmath>

#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/orient.h"
// Placement links shafts and pipe ports by the machine networks' own rules.
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"

// Works out the target cell and orientation byte for a block about to be placed, and separately
// judges whether such a byte is acceptable. placement_plan starts from the cell beside the clicked
// face and a turn taken from the face or the aim. Unless the request is alternate, it may then
// continue a run, shift a gear sideways or score turns by their links to neighbours; snapping to
// the clicked surface comes last and is skipped for a continued run. Helpers that return false
// pass the decision on; what they share is g_links and the plan being filled.
static const int8_t k_normals[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
static const uint8_t k_opposite[6] = {1, 0, 3, 2, 5, 4};

static placement_links_t g_links = {kinetics_link, pipes_has_port};

// Each entry falls back by itself: a table with only kinetics_link set replaces that rule and puts
// pipes_has_port back to its default.
void placement_links_set(const placement_links_t *links) {
    g_links.kinetics_link = links && links->kinetics_link ? links->kinetics_link : kinetics_link;
    g_links.pipes_has_port = links && links->pipes_has_port ? links->pipes_has_port : pipes_has_port;
}

static int _axis_of(const int8_t d[3]) {
    if (d[0] != 0) return 0;
    if (d[1] != 0) return 1;
    if (d[2] != 0) return 2;
    return 1;
}

static void _up_of(uint8_t turn, int8_t out[3]) {
    static const int8_t up[3] = {0, 1, 0};
    orient_apply_dir_i(turn, up, out);
}

static void _back_of(uint8_t turn, int8_t out[3]) {
    static const int8_t back[3] = {0, 0, -1};
    orient_apply_dir_i(turn, back, out);
}

static bool _is_kinetic(const block_def_t *def) { return def && def->kinetic; }
static bool _has_ports(const block_def_t *def) { return def && def->pipe && def->ports; }
static bool _is_gear(const block_def_t *def) { return _is_kinetic(def) && def->gear_size != 0; }

// The placed block, or one made from the same template.
static bool _same_kind(const block_def_t *placed, uint16_t placed_id, uint16_t other) {
    if (other == placed_id) return true;
    // A block without a template matches nothing but its own id.
    const block_def_t *def = blocks_def_by_id(other);
    return def && placed->template_name && def->template_name == placed->template_name;
}

static float _eye_distance(const placement_request_t *r, int32_t x, int32_t y, int32_t z) {
    float dx = (float)x + 0.5f - r->eye[0], dy = (float)y + 0.5f - r->eye[1], dz = (float)z + 0.5f - r->eye[2];
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

// Turns the block's back against the clicked surface when its up lies across it.
static uint8_t _snap(uint8_t orientation, const int8_t n[3]) {
    int8_t up[3];
    _up_of(orientation & 0x1f, up);
    // With up along the clicked normal, as for an upright block on a floor, the back can't face
    // the surface, so the turn stays.
    if (n[_axis_of(up)] != 0) return orientation;
    // Up is kept and the back must point against the normal; for the +x face that is {-1, 0, 0}.
    // The turn that satisfies both is returned with the snap flag.
    for (uint8_t t = 0; t < 24; t++) {
        int8_t u[3], b[3];
        _up_of(t, u);
        _back_of(t, b);
        if (u[0] == up[0] && u[1] == up[1] && u[2] == up[2] && b[0] == -n[0] && b[1] == -n[1] && b[2] == -n[2])
            return (uint8_t)(t | PLACEMENT_SNAP);
    }
    return orientation;
}

// A run of same-shaped blocks grown from its end along the clicked block's up axis.
static bool _extend(chunk_store_t *store, const block_def_t *def, uint16_t block, uint8_t shape,
                    const placement_request_t *r, placement_plan_t *plan) {
    const int32_t *at = r->at;
    uint64_t word = chunk_store_block_get(store, at[0], at[1], at[2]);
    if (block_word_shape(word) != shape || !_same_kind(def, block, block_word_id(word))) return false;
    uint8_t turn = block_word_orientation(word);
    if (turn > 23) return false;
    int8_t up[3];
    _up_of(turn, up);
    int axis = _axis_of(up);
    int dir;
    // A look with at least 0.35 along the axis picks the end: -0.5 grows toward negative. A look
    // more square to the run says little, so the half of the cell that was hit decides.
    if (fabsf(r->look[axis]) >= 0.35f)
        dir = r->look[axis] < 0.0f ? -1 : 1;
    else
        dir = r->hit[axis] >= (float)at[axis] + 0.5f ? 1 : -1;
    int32_t c[3] = {at[0], at[1], at[2]};
    for (int step = 1; step < 64; step++) {
        c[axis] += dir;
        // Also applies to the occupied cells passed on the way, so a run whose end is out of reach
        // is not extended.
        if (_eye_distance(r, c[0], c[1], c[2]) > r->reach) return false;
        uint64_t w = chunk_store_block_get(store, c[0], c[1], c[2]);
        uint8_t t = block_word_orientation(w);
        if (block_word_shape(w) == shape && _same_kind(def, block, block_word_id(w)) && t <= 23) {
            int8_t u[3];
            _up_of(t, u);
            // Only the axis has to match, so a block turned upside down still belongs to the run.
            // One lying across it must pass the free-cell test below.
            if (_axis_of(u) == axis) continue;
        }
        if (!block_edit_cell_free(store, c[0], c[1], c[2], r->medium)) return false;
        plan->x = c[0];
        plan->y = c[1];
        plan->z = c[2];
        // The new block copies the clicked block's turn and snap flag, not the aim. Until here the
        // plan is untouched, so a false return leaves the caller's cell and turn in place.
        plan->orientation = (uint8_t)(turn | (block_word_snap(word) ? PLACEMENT_SNAP : 0));
        plan->extended = 1;
        plan->linked = 1;
        return true;
    }
    return false;
}

// A non-empty cell around the target, read once so that up to 24 candidate turns can be scored
// without going back to the store. The offset runs from the target to the neighbour.
struct _neighbour_t {
    int8_t offset[3];
    uint16_t block;
    uint8_t turn;
    bool clicked;
};

// The best-connecting turn for the cell, or the default; *linked when it
// clearly links.
static uint8_t _orient_connect(chunk_store_t *store, const block_def_t *def, uint16_t block, const int32_t cell[3],
                               uint8_t orientation, const placement_request_t *r, uint8_t *linked) {
    *linked = 0;
    bool kinetic = _is_kinetic(def), ports = _has_ports(def);
    if (!kinetic && !ports) return orientation;
    uint8_t first, last;
    if (def->placement == BLOCK_PLACEMENT_FACE) {
        // Turn ids go in fours by facing. A click on +x, face 5, has opposite 4 and leaves turns
        // 16 to 19 to choose from.
        uint8_t facing = k_opposite[r->face > 5 ? 1 : r->face];
        first = (uint8_t)(facing * 4);
        last = (uint8_t)(first + 3);
    } else if (def->placement == BLOCK_PLACEMENT_AXIS) {
        first = 0;
        last = 23;
    } else if (def->placement == BLOCK_PLACEMENT_YAW) {
        first = 0;
        last = 3;
    } else {
        return orientation;
    }
    _neighbour_t near[26];
    uint32_t count = 0;
    int clicked_axis = -1;
    for (int dy = -1; dy <= 1; dy++)
        for (int dz = -1; dz <= 1; dz++)
            for (int dx = -1; dx <= 1; dx++) {
                if (!dx && !dy && !dz) continue;
                int32_t x = cell[0] + dx, y = cell[1] + dy, z = cell[2] + dz;
                uint64_t w = chunk_store_block_get(store, x, y, z);
                uint16_t id = block_word_id(w);
                if (id == 0) continue;
                _neighbour_t &n = near[count++];
                n.offset[0] = (int8_t)dx;
                n.offset[1] = (int8_t)dy;
                n.offset[2] = (int8_t)dz;
                n.block = id;
                n.turn = block_word_orientation(w);
                n.clicked = x == r->at[0] && y == r->at[1] && z == r->at[2];
                if (n.clicked && _is_kinetic(blocks_def_by_id(id))) {
                    int8_t up[3];
                    _up_of(n.turn, up);
                    clicked_axis = _axis_of(up);
                }
            }
    // The first candidate beats -1 and a later one must score strictly more, so ties go to the
    // lowest turn.
    int best_score = -1;
    uint8_t best = orientation & 0x1f;
    for (uint32_t c = first; c <= last; c++) {
        uint8_t cand = (uint8_t)c;
        int score = 0;
        for (uint32_t i = 0; i < count; i++) {
            const _neighbour_t &n = near[i];
            bool links = false;
            if (kinetic) links = g_links.kinetics_link(block, cand, n.block, n.turn, n.offset);
            // Pipe ports are tested only across a shared face, while the kinetic rule is asked
            // about edge and corner neighbours too.
            bool face = (n.offset[0] != 0) + (n.offset[1] != 0) + (n.offset[2] != 0) == 1;
            if (!links && ports && face) {
                int8_t back[3] = {(int8_t)-n.offset[0], (int8_t)-n.offset[1], (int8_t)-n.offset[2]};
                links = g_links.pipes_has_port(block, cand, n.offset) &&
                        g_links.pipes_has_port(n.block, n.turn, back);
            }
            // One link to the clicked block outweighs three others with every bonus: 3 * 8 + 4 + 2
            // + 1 is 31, under 32.
            if (links) score += n.clicked ? 32 : 8;
        }
        if (kinetic && clicked_axis >= 0) {
            int8_t up[3];
            _up_of(cand, up);
            if (_axis_of(up) == clicked_axis) score += 4;
        }
        if (cand == (orientation & 0x1f)) score += 2;
        if (cand / 4 == (orientation & 0x1f) / 4) score += 1;
        if (score > best_score) {
            best_score = score;
            best = cand;
        }
    }
    // The default's own bonuses add up to 3, so a best score up to 3 means no link and no shared
    // axis, and the given turn stands. From 4 to 7 the block is only lined up with the clicked
    // axis; linked needs 8, one real link.
    if (best_score <= 3) return orientation;
    *linked = best_score > 7 ? 1 : 0;
    return best;
}

// A gear placed against a kinetic block that does not mesh from the plan
// cell: the free side cell within reach that meshes, toward the hit point.
static bool _gear_mesh(chunk_store_t *store, const block_def_t *def, uint16_t block, const int8_t n[3],
                       uint8_t orientation, const placement_request_t *r, placement_plan_t *plan) {
    const int32_t *at = r->at;
    uint64_t clicked = chunk_store_block_get(store, at[0], at[1], at[2]);
    if (!_is_kinetic(blocks_def_by_id(block_word_id(clicked)))) return false;
    int32_t cell[3] = {plan->x, plan->y, plan->z};
    uint8_t linked = 0;
    // If the gear already meshes from the plan cell, false sends placement_plan to the ordinary
    // scoring, which finds this same turn again.
    uint8_t o = _orient_connect(store, def, block, cell, orientation, r, &linked);
    int8_t offset[3] = {(int8_t)(at[0] - cell[0]), (int8_t)(at[1] - cell[1]), (int8_t)(at[2] - cell[2])};
    if (g_links.kinetics_link(block, o & 0x1f, block_word_id(clicked), block_word_orientation(clicked), offset))
        return false;
    bool found = false;
    float best = 0.0f;
    for (int axis = 0; axis < 3; axis++) {
        // Leaves the four cells beside the target across the normal. For a click on +x these are
        // its neighbours along y and z, each diagonal to the clicked block.
        if (n[axis] != 0) continue;
        float centre = (float)at[axis] + 0.5f + 0.5f * (float)n[axis];
        for (int side = -1; side <= 1; side += 2) {
            int32_t c[3] = {cell[0], cell[1], cell[2]};
            c[axis] += side;
            if (_eye_distance(r, c[0], c[1], c[2]) > r->reach) continue;
            if (!block_edit_cell_free(store, c[0], c[1], c[2], r->medium)) continue;
            uint8_t l = 0;
            uint8_t co = _orient_connect(store, def, block, c, orientation, r, &l);
            int8_t off[3] = {(int8_t)(at[0] - c[0]), (int8_t)(at[1] - c[1]), (int8_t)(at[2] - c[2])};
            if (!g_links.kinetics_link(block, co & 0x1f, block_word_id(clicked), block_word_orientation(clicked),
                                       off))
                continue;
            // Positive when the hit lies on this side of the middle. A hit at 0.8 of the cell
            // gives 0.3 to the positive side and -0.3 to the other; the largest over both axes
            // wins.
            float score = (float)side * (r->hit[axis] - centre);
            if (!found || score > best) {
                found = true;
                best = score;
                plan->x = c[0];
                plan->y = c[1];
                plan->z = c[2];
                plan->orientation = co;
            }
        }
    }
    if (!found) {
        plan->x = cell[0];
        plan->y = cell[1];
        plan->z = cell[2];
        return false;
    }
    plan->extended = 0;
    plan->linked = 1;
    plan->meshed = 1;
    return true;
}

bool placement_plan(chunk_store_t *store, uint16_t block, uint8_t shape, const placement_request_t *request,
                    placement_plan_t *plan) {
    if (!store || !request || !plan) return false;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def) return false;
    placement_request_t r = *request;
    // Done on a copy, so the helpers see the corrected face as well and k_normals is not indexed
    // past 5.
    if (r.face > 5) r.face = 1;
    const int8_t *n = k_normals[r.face];
    *plan = {};
    plan->x = r.at[0] + n[0];
    plan->y = r.at[1] + n[1];
    plan->z = r.at[2] + n[2];

    if (shape != 0) {
        const shape_def_t *sdef = shapes_def_by_id(shape);
        bool axis = sdef && sdef->placement == SHAPE_PLACEMENT_AXIS;
        // Shapes not placed by axis know two cases: a click on the underside of a block passes
        // face 0, anything else face 1.
        plan->orientation = axis ? orient_from_aim(r.face, r.look, r.yaw, r.alternate != 0)
                                 : orient_from_face(r.face != 0 ? 1 : 0, r.yaw);
        if (!r.alternate && axis && _extend(store, def, block, shape, &r, plan)) return true;
        if (sdef && sdef->snap) plan->orientation = _snap(plan->orientation, n);
        return true;
    }
    if (def->kind != BLOCK_KIND_MODELED) return true;

    uint8_t o = 0;
    switch (def->placement) {
    case BLOCK_PLACEMENT_FACE: o = orient_from_face(r.face, r.yaw); break;
    case BLOCK_PLACEMENT_AXIS: o = orient_from_aim(r.face, r.look, r.yaw, r.alternate != 0); break;
    case BLOCK_PLACEMENT_YAW: o = orient_from_face(1, r.yaw); break;
    default: o = 0; break;
    }
    if (def->placement_flip && (def->placement == BLOCK_PLACEMENT_FACE || def->placement == BLOCK_PLACEMENT_AXIS))
        o = orient_flip(o);
    plan->orientation = o;

    if (!r.alternate) {
        bool gear = _is_gear(def);
        if (!gear && def->placement == BLOCK_PLACEMENT_AXIS && _extend(store, def, block, 0, &r, plan)) return true;
        if (!(gear && _gear_mesh(store, def, block, n, o, &r, plan))) {
            int32_t cell[3] = {plan->x, plan->y, plan->z};
            plan->orientation = _orient_connect(store, def, block, cell, o, &r, &plan->linked);
        }
    }
    // Last, because scoring may have changed which way up points; the snap keeps that direction
    // and only rolls the block around it.
    if (def->snap && def->placement == BLOCK_PLACEMENT_AXIS) plan->orientation = _snap(plan->orientation, n);
    return true;
}

bool placement_orient_legal(uint16_t block, uint8_t shape, uint8_t orientation) {
    const block_def_t *def = blocks_def_by_id(block);
    if (!def) return false;
    bool snap = (orientation & PLACEMENT_SNAP) != 0;
    // Only the snap bit is removed, so a stray higher bit survives: 0x40 stays 64 and fails the
    // limit of 23.
    uint8_t o = (uint8_t)(orientation & ~PLACEMENT_SNAP);
    if (shape != 0) {
        const shape_def_t *sdef = shapes_def_by_id(shape);
        if (!sdef) return false;
        bool axis = sdef->placement == SHAPE_PLACEMENT_AXIS;
        // Turns from 8 up need a shape placed by axis. For example 0x2a is the snap flag with turn
        // 10, refused for the other shapes even if they snap.
        if (snap) return sdef->snap && o <= 23 && (o < 8 || axis);
        return orientation < 24 && (axis || orientation < 8);
    }
    if (snap && !def->snap) return false;
    if (o > 23) return false;
    if (def->kind != BLOCK_KIND_MODELED) return true;
    switch (def->placement) {
    case BLOCK_PLACEMENT_NONE: return o == 0;
    case BLOCK_PLACEMENT_YAW: return o <= 3;
    default: return true;
    }
}
