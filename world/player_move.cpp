// Player movement. See player_move.h.
#include "world/player_move.h"

#include <cmath>
#include <cstdint>

#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/orient.h"
// Movement reads the phase constants of the matter runs.
#include "physics/phys_runs.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

// Advances an upright player box through the block world by one time step. player_move_step cleans
// the input, takes the fly, noclip or walking path and sets the velocities from the wishes,
// gravity, liquid and climbable cells; _pm_move_collide then carries the box along in short
// sub-steps, while noclip moves it directly. Solidity comes from _pm_box_any, which visits the
// covered cells, and _pm_cell_blocks, which judges one of them; the position checks use the same
// pair. on_ground and wall_climb in the state feed the next step, so the caller must hand the same
// state back.
#define _PM_HW PLAYER_MOVE_HALF_WIDTH
#define _PM_H PLAYER_MOVE_HEIGHT
#define _PM_EDGE 1e-4
#define _PM_CONTACT 0.001
#define _PM_CONTACT_SLACK 0.002
// Reaches past the contact gap: a body resting 0.001 above the ground sinks 0.001 into it when
// probed, more than the 1e-4 that counts as touching.
#define _PM_PROBE 0.002
#define _PM_SUBSTEP 0.45
#define _PM_SUBSTEPS_MAX 16
#define _PM_SWIM 8.0f
#define _PM_DRAG 3.0f
#define _PM_WADE 0.6f

struct _pm_box_t {
    double lo[3], hi[3];
};

// Cell coordinate of a world position, held inside the i32 range.
static inline int64_t _pm_cell(double v)
{
    double f = std::floor(v);
    // The negated test also catches NaN, which would otherwise reach the cast. The result is 64
    // bits wide so that a loop ending at INT32_MAX can still step past it.
    if (!(f > (double)INT32_MIN))
        return INT32_MIN;
    if (f > (double)INT32_MAX)
        return INT32_MAX;
    return (int64_t)f;
}

static inline _pm_box_t _pm_player_box(double x, double y, double z)
{
    return _pm_box_t{{x - _PM_HW, y, z - _PM_HW}, {x + _PM_HW, y + _PM_H, z + _PM_HW}};
}

// Boxes that only touch (within 1e-4) do not overlap.
static inline bool _pm_overlap(const _pm_box_t &a, const _pm_box_t &b)
{
    for (int i = 0; i < 3; i++) {
        double lo = a.lo[i] > b.lo[i] ? a.lo[i] : b.lo[i];
        double hi = a.hi[i] < b.hi[i] ? a.hi[i] : b.hi[i];
        if (!(hi - lo > _PM_EDGE))
            return false;
    }
    return true;
}

// A box in cell units moved to the cell.
static inline _pm_box_t _pm_cell_box(int64_t cx, int64_t cy, int64_t cz, const float lo[3], const float hi[3])
{
    return _pm_box_t{{cx + (double)lo[0], cy + (double)lo[1], cz + (double)lo[2]},
                     {cx + (double)hi[0], cy + (double)hi[1], cz + (double)hi[2]}};
}

// Fraction of the cell of a height field: 0 and 256 or more mean the top.
static inline float _pm_edge(uint32_t h)
{
    return h == 0 || h >= 256 ? 1.0f : (float)h / 256.0f;
}

static inline const block_def_t *_pm_def(uint16_t id)
{
    return blocks_def_by_id(id);
}

// Whether one cell blocks the player box.
static bool _pm_cell_blocks(const chunk_t *chunk, int64_t cx, int64_t cy, int64_t cz, const _pm_box_t &player)
{
    // The low six bits are the place in the chunk, for negative cells too: -1 gives 63.
    uint32_t lx = (uint32_t)cx & 63, ly = (uint32_t)cy & 63, lz = (uint32_t)cz & 63;
    uint64_t word = chunk_block_get(chunk, lx, ly, lz);
    uint16_t id = block_word_id(word);
    const block_def_t *def = _pm_def(id);
    bool modeled = def && def->kind == BLOCK_KIND_MODELED;
    // Decided before the layers are read, so a modeled block without collision lets the body
    // through whatever else the cell holds.
    if (modeled && def->no_collision)
        return false;
    bool word_solid = id != 0 && block_word_phase(word) == PHYS_PHASE_SOLID && !(def && def->kind == BLOCK_KIND_VOID);
    chunk_strata_t strata;
    bool has_strata = chunk_strata_get(chunk, chunk_cell_index(lx, ly, lz), &strata);
    bool solid_stratum = false;
    for (uint32_t i = 0; has_strata && i < strata.count; i++)
        if (strata.runs[i].block != 0 && strata.runs[i].phase == PHYS_PHASE_SOLID)
            solid_stratum = true;
    if (!modeled && !word_solid && !solid_stratum)
        return false;

    static const float whole_lo[3] = {0, 0, 0}, whole_hi[3] = {1, 1, 1};
    uint8_t shape = block_word_shape(word);
    if (shape != 0) {
        shape_box_t boxes[SHAPE_BOXES_MAX];
        uint32_t n = shapes_boxes_placed(shape, (uint32_t)((word >> 24) & 0x3f), boxes);
        // A shape that yields no boxes blocks as a full cube instead of letting the body through.
        if (n == 0)
            return _pm_overlap(player, _pm_cell_box(cx, cy, cz, whole_lo, whole_hi));
        for (uint32_t i = 0; i < n; i++)
            if (_pm_overlap(player, _pm_cell_box(cx, cy, cz, boxes[i].min, boxes[i].max)))
                return true;
        return false;
    }
    // With the low two orientation bits clear, one solid run is enough to make the whole cell
    // block, however thin it is.
    if (modeled || ((word >> 24) & 3) == 0)
        return _pm_overlap(player, _pm_cell_box(cx, cy, cz, whole_lo, whole_hi));

    // Layers on their side: only the solid runs, turned.
    uint8_t turn = orient_from_strata((uint8_t)((word >> 24) & 0x1f));
    // Top of the last run in 1/256 of the cell, with 0 for no run yet. A word fill of 64 and a
    // stratum top of 192 give slabs 0 to 0.25 and 0.25 to 0.75.
    uint32_t edge = 0;
    auto run_blocks = [&](float bottom, float top) {
        const float box[6] = {0.0f, bottom, 0.0f, 1.0f, top, 1.0f};
        float turned[6];
        orient_apply_aabb(turn, box, turned);
        return _pm_overlap(player, _pm_cell_box(cx, cy, cz, turned, turned + 3));
    };
    if (id != 0) {
        uint32_t fill = (uint32_t)((word >> BLOCK_WORD_FILL_SHIFT) & 0xff);
        if (word_solid && run_blocks(0.0f, _pm_edge(fill)))
            return true;
        // A full fill is stored as 0 but kept as 256 here, because edge 0 would start the next run
        // at the bottom again.
        edge = fill ? fill : 256;
    }
    for (uint32_t i = 0; has_strata && i < strata.count; i++) {
        const chunk_stratum_t &s = strata.runs[i];
        float bottom = edge == 0 ? 0.0f : _pm_edge(edge);
        if (s.block != 0 && s.phase == PHYS_PHASE_SOLID && run_blocks(bottom, _pm_edge(s.top)))
            return true;
        edge = s.top;
    }
    return false;
}

// Calls blocks(cx, cy, cz, player) for each cell the body at (x, y, z) covers
// until one says it blocks.
template <typename Blocks> static bool _pm_box_any(double x, double y, double z, Blocks &&blocks)
{
    const _pm_box_t player = _pm_player_box(x, y, z);
    // The upper sides are pulled in by 1e-4 so that a body ending exactly at 5.0 stops at cell 4
    // and doesn't visit a neighbour it merely touches.
    int64_t x0 = _pm_cell(x - _PM_HW), x1 = _pm_cell(x + _PM_HW - _PM_EDGE);
    int64_t y0 = _pm_cell(y), y1 = _pm_cell(y + _PM_H - _PM_EDGE);
    int64_t z0 = _pm_cell(z - _PM_HW), z1 = _pm_cell(z + _PM_HW - _PM_EDGE);
    for (int64_t cy = y0; cy <= y1; cy++)
        for (int64_t cz = z0; cz <= z1; cz++)
            for (int64_t cx = x0; cx <= x1; cx++)
                if (blocks(cx, cy, cz, player))
                    return true;
    return false;
}

bool _pm_aabb_solid(chunk_store_t *store, double x, double y, double z, bool unloaded_solid)
{
    if (!store)
        return false;
    return _pm_box_any(x, y, z, [&](int64_t cx, int64_t cy, int64_t cz, const _pm_box_t &player) {
        const chunk_t *chunk =
            chunk_store_get(store, chunk_coord_of((int32_t)cx), chunk_coord_of((int32_t)cy), chunk_coord_of((int32_t)cz));
        // The caller chooses whether a missing chunk acts as a wall: _pm_move_collide passes the
        // input's choice, player_move_position_valid passes false.
        if (!chunk)
            return unloaded_solid;
        return _pm_cell_blocks(chunk, cx, cy, cz, player);
    });
}

bool player_move_position_valid(chunk_store_t *store, double x, double y, double z)
{
    if (!store)
        return true;
    return !_pm_aabb_solid(store, x, y, z, false);
}

bool player_move_position_valid_published(chunk_store_t *store, double x, double y, double z)
{
    if (!store)
        return true;
    return !_pm_box_any(x, y, z, [&](int64_t cx, int64_t cy, int64_t cz, const _pm_box_t &player) {
        // The reference keeps the chunk through an eviction meanwhile.
        chunk_t *chunk = chunk_store_acquire(store, chunk_coord_of((int32_t)cx), chunk_coord_of((int32_t)cy),
                                             chunk_coord_of((int32_t)cz));
        if (!chunk)
            return false;
        // The test reads the snapshot, not the chunk itself. A missing chunk or snapshot counts as
        // open, and the result is worked out before either is released.
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        const bool blocked = snapshot && _pm_cell_blocks(chunk_snapshot_chunk_get(snapshot), cx, cy, cz, player);
        chunk_snapshot_release(snapshot);
        chunk_store_release(store, chunk);
        return blocked;
    });
}

// Submerged height and liquid mass of the column the feet stand in.
static void _pm_immersion(chunk_store_t *store, double x, double y, double z, float *immersion, float *density)
{
    double submerged = 0.0, mass = 0.0;
    // One column under the middle of the body stands for its whole width.
    int64_t cx = _pm_cell(x), cz = _pm_cell(z);
    int64_t y0 = _pm_cell(y), y1 = _pm_cell(y + _PM_H - _PM_EDGE);
    for (int64_t cy = y0; cy <= y1; cy++) {
        const chunk_t *chunk =
            chunk_store_get(store, chunk_coord_of((int32_t)cx), chunk_coord_of((int32_t)cy), chunk_coord_of((int32_t)cz));
        if (!chunk)
            continue;
        uint32_t lx = (uint32_t)cx & 63, ly = (uint32_t)cy & 63, lz = (uint32_t)cz & 63;
        uint64_t word = chunk_block_get(chunk, lx, ly, lz);
        const block_def_t *def = _pm_def(block_word_id(word));
        if (!def || def->kind != BLOCK_KIND_STRATA || ((word >> 24) & 3) != 0)
            continue;
        // Runs with their edges as fractions of the cell.
        struct {
            uint16_t id;
            uint8_t phase;
            float bottom, top;
        } runs[CHUNK_RUNS_MAX];
        uint32_t n = 0, edge = 0;
        if (block_word_id(word) != 0) {
            uint32_t fill = (uint32_t)((word >> BLOCK_WORD_FILL_SHIFT) & 0xff);
            runs[n++] = {block_word_id(word), block_word_phase(word), 0.0f, _pm_edge(fill)};
            edge = fill ? fill : 256;
        }
        chunk_strata_t strata;
        if (chunk_strata_get(chunk, chunk_cell_index(lx, ly, lz), &strata)) {
            for (uint32_t i = 0; i < strata.count && n < CHUNK_RUNS_MAX; i++) {
                const chunk_stratum_t &s = strata.runs[i];
                runs[n++] = {s.block, s.phase, edge ? _pm_edge(edge) : 0.0f, _pm_edge(s.top)};
                edge = s.top;
            }
        }
        for (uint32_t i = 0; i < n; i++) {
            if (runs[i].id == 0 || runs[i].phase != PHYS_PHASE_LIQUID)
                continue;
            double lo = (double)cy + runs[i].bottom, hi = (double)cy + runs[i].top;
            if (lo < y)
                lo = y;
            if (hi > y + _PM_H)
                hi = y + _PM_H;
            if (!(hi > lo))
                continue;
            submerged += hi - lo;
            // Weighted by depth: 0.5 of density 1000 and 0.5 of 800 average 900.
            mass += (hi - lo) * physics_run_density(runs[i].id, PHYS_PHASE_LIQUID);
        }
    }
    double share = submerged / _PM_H;
    *immersion = (float)(share < 1.0 ? share : 1.0);
    *density = submerged > 0.0 ? (float)(mass / submerged) : 0.0f;
}

// Goes by cells, not by the block's shape: overlapping any part of a climbable block's cell
// counts.
static bool _pm_climbable(chunk_store_t *store, double x, double y, double z)
{
    int64_t x0 = _pm_cell(x - _PM_HW), x1 = _pm_cell(x + _PM_HW - _PM_EDGE);
    int64_t y0 = _pm_cell(y), y1 = _pm_cell(y + _PM_H - _PM_EDGE);
    int64_t z0 = _pm_cell(z - _PM_HW), z1 = _pm_cell(z + _PM_HW - _PM_EDGE);
    for (int64_t cy = y0; cy <= y1; cy++)
        for (int64_t cz = z0; cz <= z1; cz++)
            for (int64_t cx = x0; cx <= x1; cx++) {
                const chunk_t *chunk = chunk_store_get(store, chunk_coord_of((int32_t)cx), chunk_coord_of((int32_t)cy),
                                                       chunk_coord_of((int32_t)cz));
                if (!chunk)
                    continue;
                uint64_t word = chunk_block_get(chunk, (uint32_t)cx & 63, (uint32_t)cy & 63, (uint32_t)cz & 63);
                const block_def_t *def = _pm_def(block_word_id(word));
                if (def && def->climbable)
                    return true;
            }
    return false;
}

static inline float _pm_finite(float v)
{
    return std::isfinite(v) ? v : 0.0f;
}

// Moves the box in sub-steps, axis by axis, against what blocks it.
static void _pm_move_collide(chunk_store_t *store, const player_move_input_t *in, player_move_state_t *s, float dt)
{
    double step_x = std::fabs((double)s->vx * dt), step_y = std::fabs((double)s->vy * dt),
           step_z = std::fabs((double)s->vz * dt);
    double longest = step_x > step_y ? step_x : step_y;
    longest = longest > step_z ? longest : step_z;
    // Limited before the cast, so a huge speed cannot overflow the int. A longest move of 1.0
    // gives 1 / 0.45 + 1, cut to 3 sub-steps of a third each.
    int n = longest / _PM_SUBSTEP + 1.0 >= _PM_SUBSTEPS_MAX ? _PM_SUBSTEPS_MAX : (int)(longest / _PM_SUBSTEP) + 1;
    double sdt = (double)dt / n;
    bool unloaded = in->unloaded_solid != 0;
    bool landed = false, wall = false;
    for (int i = 0; i < n; i++) {
        // Each axis is moved and tested alone, so a body stopped by a wall on x still slides along
        // z.
        for (int axis = 0; axis < 3; axis++) {
            float *v = axis == 0 ? &s->vx : axis == 1 ? &s->vy : &s->vz;
            double *c = axis == 0 ? &s->x : axis == 1 ? &s->y : &s->z;
            if (*v == 0.0f)
                continue;
            double old = *c, moved = old + (double)*v * sdt;
            *c = moved;
            if (!_pm_aabb_solid(store, s->x, s->y, s->z, unloaded))
                continue;
            double contact;
            // Aims for the face of a full cell, 0.001 clear of it: feet falling to 4.8 go to
            // 5.001.
            if (axis == 1)
                contact = *v < 0 ? std::floor(moved) + 1.0 + _PM_CONTACT : std::floor(moved + _PM_H) - _PM_H - _PM_CONTACT;
            else
                contact = *v < 0 ? std::floor(moved - _PM_HW) + 1.0 + _PM_HW + _PM_CONTACT
                                 : std::floor(moved + _PM_HW) - _PM_HW - _PM_CONTACT;
            // The face must lie within the move. Falling from 4.6 to 4.4 onto a half-high block
            // gives contact 5.001, above 4.6 + 0.002, so the body stays at 4.6 instead of being
            // lifted to the cell's top.
            double lo = old < moved ? old : moved, hi = old < moved ? moved : old;
            *c = contact >= lo - _PM_CONTACT_SLACK && contact <= hi + _PM_CONTACT_SLACK ? contact : old;
            if (axis == 1 && *v < 0)
                landed = true;
            if (axis != 1)
                wall = true;
            *v = 0.0f;
        }
    }
    if (landed) {
        s->on_ground = 1;
        s->vy = 0.0f;
    } else if (s->vy > 0.0f) {
        s->on_ground = 0;
    } else if (_pm_aabb_solid(store, s->x, s->y - _PM_PROBE, s->z, unloaded)) {
        // Resting or sinking without a hit in this step: the probe found ground just below, which
        // ends the fall.
        s->on_ground = 1;
        s->vy = 0.0f;
    } else {
        s->on_ground = 0;
    }
    // A latch. Pushing against a wall in liquid with an upward wish sets it; leaving the liquid
    // does not clear it, so the body can climb on out until the wall or the wish ends or it stands
    // on ground.
    if (in->fly || !wall || !(in->wish_y > 0.0f) || s->on_ground)
        s->wall_climb = 0;
    else if (s->immersion > 0.0f)
        s->wall_climb = 1;
}

void player_move_step(chunk_store_t *store, const player_move_input_t *input, player_move_state_t *state, float dt)
{
    if (!store || !input || !state || !(dt > 0.0f) || !std::isfinite(dt))
        return;
    if (!std::isfinite(state->x) || !std::isfinite(state->y) || !std::isfinite(state->z))
        return;
    player_move_input_t in = *input;
    in.wish_x = _pm_finite(in.wish_x);
    in.wish_z = _pm_finite(in.wish_z);
    in.wish_y = _pm_finite(in.wish_y);
    in.gravity = _pm_finite(in.gravity);
    in.speed = _pm_finite(in.speed);
    in.jump_speed = _pm_finite(in.jump_speed);
    // Limits and body values that are not positive and finite get a default. Mass 80 over volume
    // 0.0812 is a density of about 985, so the default body just floats in a liquid of 1000.
    in.climb_speed = in.climb_speed > 0.0f && std::isfinite(in.climb_speed) ? in.climb_speed : 2.0f;
    in.max_fall_speed = in.max_fall_speed > 0.0f && std::isfinite(in.max_fall_speed) ? in.max_fall_speed : 60.0f;
    in.mass = in.mass > 0.0f && std::isfinite(in.mass) ? in.mass : 80.0f;
    in.volume = in.volume > 0.0f && std::isfinite(in.volume) ? in.volume : 0.0812f;
    player_move_state_t *s = state;
    s->vx = _pm_finite(s->vx);
    s->vy = _pm_finite(s->vy);
    s->vz = _pm_finite(s->vz);

    // Tested before noclip, so a player with both set still collides.
    if (in.fly) {
        s->immersion = 0.0f;
        s->climbing = 0;
        s->vx = in.wish_x * in.speed;
        s->vz = in.wish_z * in.speed;
        s->vy = in.speed * in.wish_y;
        _pm_move_collide(store, &in, s, dt);
        return;
    }
    if (in.noclip) {
        s->immersion = 0.0f;
        s->climbing = 0;
        s->vx = in.wish_x * in.speed;
        s->vz = in.wish_z * in.speed;
        float start = in.jump && s->on_ground ? in.jump_speed : s->vy;
        s->vy = start - in.gravity * dt;
        if (s->vy < -in.max_fall_speed)
            s->vy = -in.max_fall_speed;
        s->x += (double)s->vx * dt;
        s->y += (double)s->vy * dt;
        s->z += (double)s->vz * dt;
        s->on_ground = 0;
        s->wall_climb = 0;
        return;
    }

    float immersion = 0.0f, density = 0.0f;
    _pm_immersion(store, s->x, s->y, s->z, &immersion, &density);
    s->immersion = immersion;
    // Half immersed leaves 1 - 0.3 = 0.7 of the walking speed, fully immersed 0.4.
    float wade = 1.0f - _PM_WADE * immersion;
    s->vx = in.wish_x * in.speed * wade;
    s->vz = in.wish_z * in.speed * wade;

    s->climbing = _pm_climbable(store, s->x, s->y, s->z) ? 1 : 0;
    // wall_climb here is the outcome of an earlier step, as _pm_move_collide updates it after the
    // velocities are used.
    if (s->wall_climb && in.wish_y > 0.0f) {
        s->vy = in.climb_speed;
    } else if (s->climbing) {
        s->vy = in.jump || in.wish_y > 0.0f ? in.climb_speed : in.wish_y == 0.0f ? 0.0f : -in.climb_speed;
    } else {
        // From half immersed on, a jump press does nothing here; an upward wish swims instead.
        float start = in.jump && s->on_ground && immersion < 0.5f ? in.jump_speed : s->vy;
        if (immersion <= 0.0f) {
            s->vy = start - in.gravity * dt;
        } else {
            // Mass of the displaced liquid over the body's mass when fully under. With the
            // defaults and density 1000 it is 81.2 / 80 = 1.015, which makes the acceleration
            // +0.015 of gravity at full immersion and about -0.49 at half.
            float b = in.volume * density / in.mass;
            float a = immersion * in.gravity * b - in.gravity;
            float swim = in.wish_y > 0.0f ? _PM_SWIM * immersion : in.wish_y < 0.0f ? -_PM_SWIM * immersion : 0.0f;
            s->vy = start + (a + swim) * dt;
            // Dividing, not subtracting, lets drag shrink the speed without reversing it, however
            // long dt is. Fully immersed with b 1.015 and dt 0.05 the divisor is about 1.15; b
            // counts as at least 1, so thin liquids still brake.
            s->vy /= 1.0f + (b > 1.0f ? b : 1.0f) * immersion * _PM_DRAG * dt;
        }
    }
    if (s->vy < -in.max_fall_speed)
        s->vy = -in.max_fall_speed;
    _pm_move_collide(store, &in, s, dt);
}
