// Kinetic networks: the shaft and gear link rules, the torque, drag and load
// sums and the rotation solve over the member network.
#include "physics/machines/kinetics.h"

#include <cmath>
#include <cstring>
#include <new>

#include "content/blocks.h"
#include "engine/orient.h"

// Joins shafts and gears into networks and finds the speed at which each network's drive balances
// its drag and load. The member net does the grouping and calls back into this code to find
// neighbours, test links, add up members and solve. A member turns at a signed ratio to its
// network, so sums scale its torque by the ratio and its drag by the square, and readings scale
// back. Setters store an input and touch the cell; kinetics_solve has to run before readings show
// the change.
struct kinetics_store_t {
    member_net_t *net;
};

namespace {

// A kinetic block as the link rules see it.
struct _kin_view_t {
    // Null for a block that is not kinetic; the other fields are then left unset.
    const block_def_t *def;
    uint8_t axis;       // world axis of the shaft (turned Y)
    int8_t sign;        // sign of the turned Y on that axis
    int8_t front[3];    // turned Z: the side port's direction
    int8_t side_sign;   // -(sign x the non-zero component of the turned Z)
};

} // namespace

static const block_def_t *_kin_def(uint16_t block)
{
    const block_def_t *def = blocks_def_by_id(block);
    return def && def->kinetic ? def : nullptr;
}

// Turns a block and its orientation into the directions that the link rules compare. Returns false
// for a block that is not kinetic.
static bool _kin_view_get(uint16_t block, uint8_t orientation, _kin_view_t *out)
{
    out->def = _kin_def(block);
    if (!out->def)
        return false;
    int8_t x_axis[3], up[3];
    orient_basis(orientation, x_axis, up, out->front);
    out->axis = 0;
    // The turned Y is a unit direction along one world axis, so its first non-zero component names
    // the shaft's axis.
    for (uint8_t k = 0; k < 3; k++)
        if (up[k] != 0) {
            out->axis = k;
            break;
        }
    out->sign = up[out->axis] < 0 ? -1 : 1;
    int8_t z = 0;
    for (int k = 0; k < 3; k++)
        if (out->front[k] != 0)
            z = out->front[k];
    // With the shaft along +Y and the front along +Z the result is -1; flipping either one makes
    // it 1.
    out->side_sign = (int8_t)(-(out->sign * z));
    return true;
}

// Whether the view has a port toward unit direction d, and its factor.
static bool _kin_port_toward(const _kin_view_t *v, const int8_t d[3], float *factor)
{
    // Non-zero when d runs along the shaft, which asks for an axle end. Otherwise d points
    // sideways and only a side port can answer.
    int8_t along = d[v->axis];
    if (along != 0) {
        // Bit 2 stands for the end the turned Y points to and bit 1 for the opposite one. Both
        // ends turn as one shaft, hence the factor 1.
        uint8_t end = along == v->sign ? 2 : 1; // front or back
        *factor = 1.0f;
        return (v->def->axle & end) != 0;
    }
    if (v->def->side == 0)
        return false;
    if (d[0] == v->front[0] && d[1] == v->front[1] && d[2] == v->front[2]) {
        *factor = (float)v->side_sign;
        return true;
    }
    // A side value of 3 adds a second port on the opposite face, with the same factor as the front
    // one.
    if (v->def->side == 3 && d[0] == -v->front[0] && d[1] == -v->front[1] && d[2] == -v->front[2]) {
        *factor = (float)v->side_sign;
        return true;
    }
    return false;
}

// Decides whether two blocks drive each other and at what ratio, o being the step from a to b. The
// ratio is b's speed for one turn of a: a 16-tooth gear meshing with a 32-tooth one on a parallel
// shaft gives -0.5, half as fast and the other way round.
static bool _kin_link(const _kin_view_t *a, const _kin_view_t *b, const int8_t o[3], float *ratio)
{
    // Number of axes the step moves along: 1 for neighbours sharing a face, 2 for a diagonal
    // across an edge.
    int n = (o[0] != 0) + (o[1] != 0) + (o[2] != 0);
    if (n == 1) {
        int8_t back[3] = {(int8_t)-o[0], (int8_t)-o[1], (int8_t)-o[2]};
        float fa = 0.0f, fb = 0.0f;
        // Both blocks need a port facing the other. The factors are 1 or -1, so a port link can
        // reverse the turning but not change its speed.
        if (_kin_port_toward(a, o, &fa) && _kin_port_toward(b, back, &fb)) {
            *ratio = fa / fb;
            return true;
        }
        // Without facing ports, face neighbours on parallel shafts may still mesh as gears, so
        // only crossed shafts end here.
        if (a->axis != b->axis)
            return false;
    } else if (a->axis != b->axis) {
        // A bevel pair: two large gears on crossed shafts, meeting diagonally.
        if (n != 2 || o[a->axis] == 0 || o[b->axis] == 0)
            return false;
        if (a->def->gear_size != 2 || b->def->gear_size != 2)
            return false;
        *ratio = (float)(o[a->axis] * o[b->axis]) * (float)a->def->teeth / (float)b->def->teeth;
        return true;
    }
    // Parallel shafts: meshing gears beside each other.
    if (o[a->axis] != 0)
        return false;
    uint8_t sa = a->def->gear_size, sb = b->def->gear_size;
    if (sa == 0 || sb == 0 || a->def->teeth == 0 || b->def->teeth == 0)
        return false;
    // Two small gears mesh face to face, and a small with a large one across a diagonal. Two large
    // gears on parallel shafts do not mesh.
    if (sa == 1 && sb == 1) {
        if (n != 1)
            return false;
    } else if (sa == sb || n != 2) {
        return false;
    }
    *ratio = -(float)a->def->teeth / (float)b->def->teeth;
    return true;
}

static bool _kin_cb_is_member(void *, uint16_t block) { return _kin_def(block) != nullptr; }

// Lists the steps at which _kin_link could accept a neighbour: 6 faces and 12 edge diagonals.
// Corners are left out because no link rule takes a step along three axes. The 18 steps of 3 bytes
// use 54 of the 64 bytes.
static uint32_t _kin_cb_offsets(void *, uint16_t block, uint8_t orientation, int8_t out[64])
{
    _kin_view_t v;
    if (!_kin_view_get(block, orientation, &v))
        return 0;
    // The table is written relative to the shaft, with axis 0 meaning along it. For a shaft on
    // axis 1, a, b and c are 1, 2 and 0, so the pair {1, -1} becomes a step of -1 on axis 2.
    uint8_t a = v.axis, b = (uint8_t)((a + 1) % 3), c = (uint8_t)((a + 2) % 3);
    // (axis, step) pairs per offset; a zero step leaves the axis alone.
    static const int8_t table[18][3][2] = {
        {{0, -1}}, {{0, 1}}, {{1, -1}}, {{2, -1}}, {{1, 1}}, {{2, 1}},
        {{1, -1}, {2, -1}}, {{1, -1}, {2, 1}}, {{1, 1}, {2, -1}}, {{1, 1}, {2, 1}},
        {{0, -1}, {1, -1}}, {{0, -1}, {2, -1}}, {{0, -1}, {1, 1}}, {{0, -1}, {2, 1}},
        {{0, 1}, {1, -1}}, {{0, 1}, {2, -1}}, {{0, 1}, {1, 1}}, {{0, 1}, {2, 1}},
    };
    const uint8_t axes[3] = {a, b, c};
    for (int i = 0; i < 18; i++) {
        int8_t *o = out + i * 3;
        o[0] = o[1] = o[2] = 0;
        for (int k = 0; k < 3; k++)
            if (table[i][k][1] != 0)
                o[axes[(int)table[i][k][0]]] = table[i][k][1];
    }
    return 18;
}

static bool _kin_cb_link(void *, const member_view_t *a, const member_view_t *b, const int8_t offset[3],
                         float *ratio)
{
    _kin_view_t va, vb;
    if (!_kin_view_get(a->block, a->orientation, &va) || !_kin_view_get(b->block, b->orientation, &vb))
        return false;
    return _kin_link(&va, &vb, offset, ratio);
}

// Zero comes out as -1, so the callers sort it out first: a source needs a non-zero speed, and the
// solver gets here only when the drive exceeds the load.
static inline float _kin_sign(float v) { return v > 0.0f ? 1.0f : -1.0f; }

static float _kin_weak_value(const block_def_t *def)
{
    float k = def->torsion * def->props.strength;
    // Zero means "no breaking limit" to the callers. Both factors are tested because two negative
    // ones would multiply to a positive limit.
    return def->torsion > 0.0f && def->props.strength > 0.0f && k > 0.0f ? k : 0.0f;
}

// Adds one member to its component's sums, with r as the member's speed for one turn of the
// component.
static void _kin_cb_comp_add(void *, void *payload, const member_view_t *member, float r)
{
    kinetics_component_t *c = (kinetics_component_t *)payload;
    const kinetics_member_t *m = (const kinetics_member_t *)member->payload;
    const block_def_t *def = _kin_def(member->block);
    if (!def)
        return;
    float S = m->source_speed, P = m->source_torque;
    // A source's torque falls in a straight line from P at rest to 0 at S, which splits into a
    // constant drive and a drag that grows with speed. With P 10, S 20 and r 2 it adds drive 20
    // and coefficient 10 * 4 / 20 = 2. Alone that settles at 20 / 2 = 10, where the member turns
    // at its full 20.
    if (def->source && P > 0.0f && S != 0.0f) {
        c->drive += _kin_sign(S) * P * r;
        c->coefficient += P * r * r / std::fabs(S);
    }
    c->drive += m->machine_torque * r;
    c->coefficient += m->machine_coefficient * r * r;
    // Load resists turning in either direction, so the sign of the ratio is dropped.
    c->load += (def->load + m->extra_load) * std::fabs(r);
    float k = _kin_weak_value(def);
    if (k > 0.0f) {
        // The limit expressed as component torque. A member at ratio 2 feels half the torque, so a
        // limit of 30 is reached at 60.
        float v = std::fabs(r) * k;
        if (!c->has_weak_point || v < c->weak_limit) {
            c->has_weak_point = 1;
            c->weak_limit = v;
            c->weak_x = member->x;
            c->weak_y = member->y;
            c->weak_z = member->z;
        }
    }
}

// Scales a component's sums by its own ratio R in the same way. A member therefore enters the
// network with r * R in the drive and the square of that in the coefficient, and the lowest limit
// wins here too.
static void _kin_cb_net_add(void *, void *payload, const void *component, float R)
{
    kinetics_network_t *n = (kinetics_network_t *)payload;
    const kinetics_component_t *c = (const kinetics_component_t *)component;
    n->drive += c->drive * R;
    n->coefficient += c->coefficient * R * R;
    n->load += c->load * std::fabs(R);
    if (c->has_weak_point) {
        float v = std::fabs(R) * c->weak_limit;
        if (!n->has_weak_point || v < n->weak_limit) {
            n->has_weak_point = 1;
            n->weak_limit = v;
            n->weak_x = c->weak_x;
            n->weak_y = c->weak_y;
            n->weak_z = c->weak_z;
        }
    }
}

static void _kin_cb_net_solve(void *, void *payload, bool jammed, uint32_t)
{
    kinetics_network_t *n = (kinetics_network_t *)payload;
    // Cleared first, so the states that return early report no speed or torque from an earlier
    // solve.
    n->speed = 0.0f;
    n->torque = 0.0f;
    float T = n->drive, D = n->coefficient, L = n->load;
    if (jammed) {
        n->state = KINETICS_JAMMED;
        return;
    }
    // With no source or machine giving a coefficient, nothing sets a speed. The test also keeps
    // zero and NaN out of the division below.
    if (!(D > 0.0f)) {
        n->state = KINETICS_IDLE;
        return;
    }
    // The load can hold the whole drive, so the network stands still and carries the full drive as
    // torque.
    if (L >= std::fabs(T)) {
        n->state = KINETICS_STALLED;
        n->torque = std::fabs(T);
    } else {
        n->state = KINETICS_RUNNING;
        // Load works against the direction of the drive. With T 20, L 4 and D 2 the speed is 16 /
        // 2 = 8; with T -20 it is -8.
        n->speed = (T - _kin_sign(T) * L) / D;
        n->torque = L;
    }
    // Applies to a stalled network as well as a running one. The torque is kept, so a reading
    // still shows what exceeded the limit.
    if (n->has_weak_point && n->torque > n->weak_limit) {
        n->state = KINETICS_OVERSTRESSED;
        n->speed = 0.0f;
    }
}

// Saves only the source values and the extra load. Machine torque and coefficient are not written,
// so they have to be set again after loading. Reading must keep this order.
static void _kin_cb_write(void *, net_buffer_t *buffer, const void *payload)
{
    const kinetics_member_t *m = (const kinetics_member_t *)payload;
    net_buffer_write_float(buffer, m->source_speed);
    net_buffer_write_float(buffer, m->source_torque);
    net_buffer_write_float(buffer, m->extra_load);
}

static void _kin_cb_read(void *, net_buffer_t *buffer, void *payload, uint8_t)
{
    kinetics_member_t *m = (kinetics_member_t *)payload;
    m->source_speed = net_buffer_read_float(buffer);
    m->source_torque = net_buffer_read_float(buffer);
    m->extra_load = net_buffer_read_float(buffer);
    // A save is outside input: keep the setters' invariants.
    if (!std::isfinite(m->source_speed))
        m->source_speed = 0.0f;
    // The negated comparison catches NaN as well as negative values; the second test catches
    // infinity.
    if (!(m->source_torque >= 0.0f) || !std::isfinite(m->source_torque))
        m->source_torque = 0.0f;
    if (!(m->extra_load >= 0.0f) || !std::isfinite(m->extra_load))
        m->extra_load = 0.0f;
}

kinetics_store_t *kinetics_store_create(void)
{
    member_net_ops_t ops{};
    ops.member_payload_size = sizeof(kinetics_member_t);
    ops.component_payload_size = sizeof(kinetics_component_t);
    ops.network_payload_size = sizeof(kinetics_network_t);
    // Three floats of 4 bytes, as _kin_cb_write puts them out. A field added there has to be
    // counted here.
    ops.saved_payload_size = 12;
    ops.save_version = 1;
    ops.user = nullptr;
    ops.is_member = _kin_cb_is_member;
    ops.offsets = _kin_cb_offsets;
    ops.link = _kin_cb_link;
    ops.comp_add = _kin_cb_comp_add;
    ops.net_add = _kin_cb_net_add;
    ops.net_solve = _kin_cb_net_solve;
    ops.write = _kin_cb_write;
    ops.read = _kin_cb_read;
    kinetics_store_t *store = new (std::nothrow) kinetics_store_t{nullptr};
    if (!store)
        return nullptr;
    store->net = member_net_create(&ops);
    if (!store->net) {
        delete store;
        return nullptr;
    }
    return store;
}

void kinetics_store_destroy(kinetics_store_t *store)
{
    if (!store)
        return;
    member_net_destroy(store->net);
    delete store;
}

// The net stays owned by the store, so a caller must not destroy it.
member_net_t *kinetics_store_net(kinetics_store_t *store) { return store ? store->net : nullptr; }

bool kinetics_cell_update(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word)
{
    if (!store)
        return false;
    // Bits 24 to 28 of the word hold the orientation: 0x05000009 gives 5.
    return member_net_cell_update(store->net, x, y, z, block_word, (uint8_t)((block_word >> 24) & 0x1F), nullptr,
                                  nullptr);
}

bool kinetics_chunk_validate(kinetics_store_t *store, const member_chunk_cells_t *chunk)
{
    return store && member_net_chunk_validate(store->net, chunk, nullptr, nullptr);
}

uint32_t kinetics_chunk_positions(kinetics_store_t *store, int32_t **out)
{
    if (!store) {
        if (out)
            *out = nullptr;
        return 0;
    }
    return member_net_chunk_positions(store->net, out);
}

// The member's payload and definition; NULL without a member.
static kinetics_member_t *_kin_member(kinetics_store_t *store, int32_t x, int32_t y, int32_t z,
                                      const block_def_t **def, member_view_t *view = nullptr)
{
    // The payload can come back with a null definition, so callers that need the definition test
    // both. The payload pointer leads into the net, so writes take effect in place.
    member_view_t v;
    if (!store || !member_net_find(store->net, x, y, z, &v))
        return nullptr;
    if (view)
        *view = v;
    *def = blocks_def_by_id(v.block);
    return (kinetics_member_t *)v.payload;
}

bool kinetics_source_set(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, float speed, float torque)
{
    const block_def_t *def = nullptr;
    kinetics_member_t *m = _kin_member(store, x, y, z, &def);
    if (!m || !def || !def->source || !std::isfinite(speed) || !std::isfinite(torque))
        return false;
    // Speed keeps its sign, which is the direction of turning, while a torque below zero is taken
    // as none.
    if (torque < 0.0f)
        torque = 0.0f;
    // Equal values return before the touch, so repeating a setting does not mark the network as
    // changed.
    if (m->source_speed == speed && m->source_torque == torque)
        return true;
    m->source_speed = speed;
    m->source_torque = torque;
    member_net_touch(store->net, x, y, z);
    return true;
}

bool kinetics_machine_set(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, float torque,
                          float coefficient)
{
    const block_def_t *def = nullptr;
    kinetics_member_t *m = _kin_member(store, x, y, z, &def);
    if (!m || !def || !def->source || !std::isfinite(torque) || !std::isfinite(coefficient))
        return false;
    // Keeps a machine from lowering the sum of coefficients that the solver divides by. Its torque
    // may have either sign.
    if (coefficient < 0.0f)
        coefficient = 0.0f;
    if (m->machine_torque == torque && m->machine_coefficient == coefficient)
        return true;
    m->machine_torque = torque;
    m->machine_coefficient = coefficient;
    member_net_touch(store->net, x, y, z);
    return true;
}

bool kinetics_load_set(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, float load)
{
    const block_def_t *def = nullptr;
    kinetics_member_t *m = _kin_member(store, x, y, z, &def);
    // No source is required here, so a plain shaft or gear can carry an extra load too.
    if (!m || !std::isfinite(load))
        return false;
    if (load < 0.0f)
        load = 0.0f;
    if (m->extra_load != load) {
        m->extra_load = load;
        member_net_touch(store->net, x, y, z);
    }
    return true;
}

bool kinetics_solve(kinetics_store_t *store) { return store && member_net_solve(store->net, nullptr); }

// The source's torque at speed v: falls linearly from P at rest to 0 at S.
static float _kin_source_torque_at(const block_def_t *def, const kinetics_member_t *m, float v)
{
    float S = m->source_speed, P = m->source_torque;
    // With P 10 and S 20 this gives 10 at rest, 5 at speed 10 and 0 at 20. Above 20 it turns
    // negative and the source brakes.
    if (def && def->source && P > 0.0f && S != 0.0f)
        return (S - v) * P / std::fabs(S);
    return 0.0f;
}

// Fills a reading with the member's own inputs and the network's result scaled to the member. The
// output is cleared before the lookup, so it holds zeros when there is no member.
bool kinetics_read(kinetics_store_t *store, int32_t x, int32_t y, int32_t z, kinetics_reading_t *out)
{
    if (!out)
        return false;
    *out = kinetics_reading_t{};
    const block_def_t *def = nullptr;
    member_view_t view;
    kinetics_member_t *m = _kin_member(store, x, y, z, &def, &view);
    if (!m || !def || !def->kinetic)
        return false;
    _kin_view_t kv;
    _kin_view_get(view.block, view.orientation, &kv);
    out->axis = kv.axis;
    out->strength = _kin_weak_value(def);
    out->load = def->load + m->extra_load;
    out->source_speed = m->source_speed;
    out->source_torque = m->source_torque;
    float r = 0.0f;
    const kinetics_network_t *n =
        (const kinetics_network_t *)member_net_network_of(store->net, x, y, z, &r, nullptr);
    float v = 0.0f;
    // Without a network the member counts as idle, and the own torque below is worked out for
    // speed 0.
    if (!n) {
        out->state = KINETICS_IDLE;
    } else {
        float ar = std::fabs(r);
        out->state = n->state;
        v = n->speed * r;
        out->speed = v;
        // Speed is multiplied by the ratio and torque divided by it, so power is the same at every
        // member. A network at speed 8 and torque 4 reads as 16 and 2 at ratio 2, and the power is
        // 32 both ways.
        out->torque = ar > 0.0f ? n->torque / ar : 0.0f;
        out->power = std::fabs(n->speed) * n->torque;
        out->drive = ar > 0.0f ? std::fabs(n->drive) / ar : 0.0f;
        out->load_share = ar > 0.0f ? n->load / ar : 0.0f;
        uint32_t index = 0;
        member_net_network_of(store->net, x, y, z, nullptr, &index);
        out->members = member_net_network_members(store->net, index);
        out->has_weak_point = n->has_weak_point;
        out->weak_x = n->weak_x;
        out->weak_y = n->weak_y;
        out->weak_z = n->weak_z;
    }
    // The source's torque at the present speed plus the machine's, less the machine's drag.
    out->own_torque = _kin_source_torque_at(def, m, v) + m->machine_torque - v * m->machine_coefficient;
    return true;
}

namespace {
// Shared by both walks over the members; each sets its own callback and leaves the other null.
struct _kin_each_t {
    kinetics_member_fn_t member_fn;
    kinetics_power_fn_t power_fn;
    void *user;
};
} // namespace

static void _kin_member_one(void *user, const member_view_t *view, void *network, uint32_t, float r)
{
    _kin_each_t *each = (_kin_each_t *)user;
    const kinetics_network_t *n = (const kinetics_network_t *)network;
    float speed = 0.0f, strain = 0.0f;
    if (n) {
        // Strain is the share of the drive used up by the load: load 4 against drive 20 gives 0.2.
        // Networks held still by load, jam or limit show full strain, but only if something drives
        // them.
        float T = std::fabs(n->drive);
        if (n->state == KINETICS_RUNNING) {
            speed = n->speed * r;
            strain = T > 0.0f ? std::fmin(n->load / T, 1.0f) : 0.0f;
        } else if (n->state == KINETICS_STALLED || n->state == KINETICS_JAMMED ||
                   n->state == KINETICS_OVERSTRESSED) {
            strain = T > 0.0f ? 1.0f : 0.0f;
        }
    }
    each->member_fn(each->user, view->x, view->y, view->z, view->block, speed, strain);
}

void kinetics_member_each(kinetics_store_t *store, kinetics_member_fn_t fn, void *user)
{
    if (!store || !fn)
        return;
    _kin_each_t each{fn, nullptr, user};
    member_net_each(store->net, _kin_member_one, &each);
}

static void _kin_power_one(void *user, const member_view_t *view, void *network, uint32_t, float r)
{
    _kin_each_t *each = (_kin_each_t *)user;
    const kinetics_network_t *n = (const kinetics_network_t *)network;
    // Standing networks do no work, so their members are left out.
    if (!n || n->state != KINETICS_RUNNING)
        return;
    const block_def_t *def = blocks_def_by_id(view->block);
    const kinetics_member_t *m = (const kinetics_member_t *)view->payload;
    if (!def)
        return;
    float v = n->speed * r;
    float power = (def->load + m->extra_load) * std::fabs(v);
    // Positive while the source pushes in the direction it turns. A source driven past its own
    // speed gives a negative product and is not counted.
    float source = _kin_source_torque_at(def, m, v) * v;
    if (source > 0.0f)
        power += source;
    if (power > 0.0f)
        each->power_fn(each->user, view->x, view->y, view->z, power);
}

void kinetics_power_each(kinetics_store_t *store, kinetics_power_fn_t fn, void *user)
{
    if (!store || !fn)
        return;
    // The power callback goes in the second slot, which is the one _kin_power_one calls.
    _kin_each_t each{nullptr, fn, user};
    member_net_each(store->net, _kin_power_one, &each);
}

bool kinetics_dirty_take(kinetics_store_t *store) { return store && member_net_dirty_take(store->net); }

uint64_t kinetics_serialized_bound(const kinetics_store_t *store)
{
    return member_net_serialized_bound(store ? store->net : nullptr);
}

bool kinetics_serialize(const kinetics_store_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    return store && member_net_serialize(store->net, buffer, caller_version);
}

bool kinetics_deserialize(kinetics_store_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    return store && member_net_deserialize(store->net, buffer, caller_version);
}

const char *kinetics_state_name(uint32_t state)
{
    // The position is the state's number, so a new state needs its name here and a higher bound
    // below.
    static const char *const names[] = {"none", "idle", "running", "stalled", "jammed", "overstressed"};
    return state < 6 ? names[state] : names[0];
}

// Tests the link rules for two blocks that need not be in a store. The offset leads from a to b,
// and the ratio is worked out but not returned.
bool kinetics_link(uint16_t block_a, uint8_t orientation_a, uint16_t block_b, uint8_t orientation_b,
                   const int8_t offset[3])
{
    _kin_view_t a, b;
    if (!offset || !_kin_view_get(block_a, orientation_a, &a) || !_kin_view_get(block_b, orientation_b, &b))
        return false;
    float ratio = 0.0f;
    return _kin_link(&a, &b, offset, &ratio);
}

// Gives the axis and turning sign of the block's side port, or false without one. Either output
// may be null. For a block with ports on both sides the axis and sign hold for the two alike.
bool kinetics_side_port(uint16_t block, uint8_t orientation, uint8_t *axis, int8_t *sign)
{
    _kin_view_t v;
    if (!_kin_view_get(block, orientation, &v) || v.def->side == 0)
        return false;
    uint8_t a = 0;
    for (uint8_t k = 0; k < 3; k++)
        if (v.front[k] != 0)
            a = k;
    if (axis)
        *axis = a;
    if (sign)
        *sign = v.side_sign;
    return true;
}
