// Electric solver: builds circuits from members and wires, factorises the
// dirty ones, settles switching elements over repeated solves of the DC and
// 50 Hz AC systems, and steps element states between solves.
#include "physics/machines/electric.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "content/items.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Turns members and wires into numbered nodes, groups connected nodes into circuits and solves
// each circuit's DC and AC voltages with sparse factors. A rebuild makes new circuits, a dirty
// flag makes one circuit refactor, and the resolve flag asks for new right-hand sides and
// voltages. electric_solve repeats factorising, driving and solving while switching elements
// change state, then fills the readings and checks limits. electric_step runs between solves: it
// moves logic, capacitor, inductor and battery states on from the last readings and sets resolve
// when they change.
#define ELECTRIC_TAG "Electric"
// A stiff but finite connection: 10 A through 1000 S drops 0.01 V and loses 0.1 W. It stays finite
// because links are stamped as ordinary branches between separate nodes.
#define _LINK_CONDUCTANCE 1000.0f
// Limits the work when elements keep flipping each other; electric_solve then sets resolve so that
// the next call carries on.
#define _SWITCHING_PASSES 8

// ---- small helpers ----

static const block_electric_t *_def(const electric_element_t *e)
{
    return electric_def_of(e->block);
}

static electric_member_t *_member(electric_store_t *store, const electric_element_t *e)
{
    return electric_element_member(store, e);
}

// Zero, negative, infinite and NaN resistances all give the open admittance, so no division by
// zero reaches the matrix. 2 ohms gives 0.5 S.
static double _admittance(float r)
{
    return r > 0.0f && std::isfinite(r) ? 1.0 / (double)r : ELECTRIC_OPEN_ADMITTANCE;
}

// Current leaves one node and enters the other, so the pair sums to zero; a negative node is
// skipped.
void electric_inject_dc(double *dc, int32_t into, int32_t out_of, double amperes)
{
    if (into >= 0)
        dc[into] += amperes;
    if (out_of >= 0)
        dc[out_of] -= amperes;
}

static void _inject_ac(electric_complex_t *ac, int32_t into, int32_t out_of, electric_complex_t amperes)
{
    if (into >= 0)
        ac[into] += amperes;
    if (out_of >= 0)
        ac[out_of] -= amperes;
}

// The order of the pairs is a contract: _element_admittances fills its values in the same order
// and _assemble matches them by index. A converter lists output and input as separate pairs, so
// the element itself does not join its two sides into one circuit. Nodes may be -1, which callers
// must filter.
uint32_t electric_elem_pairs(const electric_element_t *element, electric_pair_t *out)
{
    const int32_t *n = element->nodes;
    switch (element->kind) {
    case ELECTRIC_ELEMENT_SWITCH:
        out[0] = {n[1], n[2]};
        out[1] = {n[0], n[2]};
        return 2;
    case ELECTRIC_ELEMENT_CONVERTER:
        out[0] = {n[2], n[3]};
        out[1] = {n[0], n[1]};
        return 2;
    case ELECTRIC_ELEMENT_LOGIC:
        return electric_logic_pairs(element, out);
    default:
        out[0] = {n[0], n[1]};
        return 1;
    }
}

// Only sets the flag; the factor is replaced when the next solve reaches _refactor_dirty.
void electric_circuit_mark_dirty(electric_store_t *store, int32_t node)
{
    if (!store || node < 0 || (uint32_t)node >= store->node_count)
        return;
    int32_t c = store->node_circuit[node];
    if (c >= 0)
        store->circuits[c].dirty = 1;
}

static int32_t _circuit_of(const electric_store_t *store, int32_t node)
{
    return node >= 0 && (uint32_t)node < store->node_count ? store->node_circuit[node] : -1;
}

// ---- building ----

struct _build_t {
    electric_store_t *store;
    std::vector<electric_element_t> elements;
    std::vector<electric_link_t> links;
    // The next free node number, which each member takes as its base. Members with 2 and 4 nodes
    // get bases 0 and 2, and the total becomes 6.
    uint32_t nodes = 0;
};

// Called once per member; reserves its nodes and collects its internal links and its element.
static void _build_member(void *user, const member_view_t *view, void *, uint32_t, float)
{
    _build_t *b = (_build_t *)user;
    electric_member_t *m = (electric_member_t *)view->payload;
    if (!m)
        return;
    // Reset before any early return, so a member without terminals does not keep a node number
    // from the last build.
    m->base_node = -1;
    m->changed = 0;
    const block_electric_t *def = electric_def_of(view->block);
    if (!def || def->terminal_count == 0)
        return;
    // Clearing the reading also clears solved, so electric_step leaves capacitor, inductor and
    // battery states alone until a solve has given them new values.
    memset(&m->reading, 0, sizeof m->reading);
    uint32_t base = b->nodes;
    m->base_node = (int32_t)base;
    b->nodes += def->node_count;

    int32_t shift = 0;
    if (def->link_shift) {
        float v = electric_record_value(def, m);
        // Any shift of 16 or more moves every bit off the bus; clamping there
        // keeps a huge value from overflowing the conversion.
        shift = v >= 16.0f ? 16 : v > 0.0f ? (int32_t)v : 0;
    }
    for (uint8_t l = 0; l < def->link_count && l < ELECTRIC_LINKS_MAX; l++) {
        // The shift moves the second end along its bus: bit k of the first
        // end meets bit k + shift of the second.
        uint32_t node_a = base + def->links[l][0];
        uint32_t node_b = base + def->links[l][1];
        uint8_t bit_b = def->link_bits[l][1];
        if (bit_b != ELECTRIC_BIT_NONE && shift > 0) {
            // Bits pushed past 15 get no link. With a shift of 3, bits 0 to 12 meet 3 to 15, and
            // bits 13 to 15 stay unconnected.
            if (shift + bit_b > 15)
                continue;
            // Works because the bits of a bus are consecutive nodes; the loop over bus wires in
            // _build relies on that too.
            node_b += (uint32_t)shift;
        }
        electric_link_t link{};
        link.node_a = node_a;
        link.node_b = node_b;
        link.conductance = _LINK_CONDUCTANCE;
        link.x = view->x;
        link.y = view->y;
        link.z = view->z;
        b->links.push_back(link);
    }
    if (def->element != ELECTRIC_ELEMENT_NONE) {
        electric_element_t e{};
        e.x = view->x;
        e.y = view->y;
        e.z = view->z;
        e.block = view->block;
        e.kind = def->element;
        // Slots beyond the block's terminals hold -1, which the later node checks recognise as
        // unused.
        for (uint8_t t = 0; t < ELECTRIC_TERMINALS_MAX; t++)
            e.nodes[t] = t < def->terminal_count ? (int32_t)(base + def->terminal_node[t]) : -1;
        b->elements.push_back(e);
    }
}

static uint32_t _find(std::vector<uint32_t> &parent, uint32_t n)
{
    while (parent[n] != n) {
        // Points each visited node at its grandparent, which shortens the path for later searches
        // without a second pass.
        parent[n] = parent[parent[n]];
        n = parent[n];
    }
    return n;
}

// The smaller root always wins, so a set's root is its lowest node. The numbering of circuits in
// _build depends on this.
static void _union(std::vector<uint32_t> &parent, uint32_t a, uint32_t b)
{
    uint32_t ra = _find(parent, a), rb = _find(parent, b);
    if (ra == rb)
        return;
    if (ra < rb)
        parent[rb] = ra;
    else
        parent[ra] = rb;
}

// Null can mean an empty list as well as a failed allocation, so callers must compare it with the
// count. The caller owns the returned copy.
template <typename T> static T *_copy_out(const std::vector<T> &v)
{
    if (v.empty())
        return nullptr;
    T *out = (T *)mem_alloc_q(sizeof(T) * v.size());
    if (out)
        memcpy((void *)out, v.data(), sizeof(T) * v.size());
    return out;
}

// Builds elements, links, wire nodes and circuits; false discards the build.
static bool _build(electric_store_t *store)
{
    // The old circuits go first; from here on a failure leaves nothing to fall back on, and
    // _rebuild clears what was half built.
    electric_circuits_free(store);
    _build_t b;
    b.store = store;
    member_net_each(store->members, _build_member, &b);
    if (b.nodes == 0)
        return false;

    for (uint32_t i = 0; i < store->wire_count; i++) {
        electric_wire_t *w = &store->wires[i];
        // Reset first, so a wire that fails one of the checks below stays out of the circuits,
        // because later loops test for a negative node.
        w->node_a = w->node_b = -1;
        w->conductance = 0.0f;
        member_view_t va, vb;
        electric_member_t *ma = electric_member_get(store, w->ax, w->ay, w->az, &va);
        electric_member_t *mb = electric_member_get(store, w->bx, w->by, w->bz, &vb);
        if (!ma || !mb || ma->base_node < 0 || mb->base_node < 0)
            continue;
        const block_electric_t *da = electric_def_of(va.block), *db = electric_def_of(vb.block);
        // The block at an end may have fewer terminals than the wire was made for, so the index is
        // checked before it is used.
        if (!da || !db || w->terminal_a >= da->terminal_count || w->terminal_b >= db->terminal_count)
            continue;
        electric_wire_length(store, w, &w->length);
        const item_def_t *item = items_def_by_id(w->item);
        bool bus = item && item->wire_bus;
        // A bus wire needs a bus terminal at both ends, and a plain wire needs a plain one at
        // both; a mixed connection is left out.
        if (bus != (bool)((da->bus_mask >> w->terminal_a) & 1) || bus != (bool)((db->bus_mask >> w->terminal_b) & 1))
            continue;
        uint32_t node_a = (uint32_t)ma->base_node + da->terminal_node[w->terminal_a];
        uint32_t node_b = (uint32_t)mb->base_node + db->terminal_node[w->terminal_b];
        float g = electric_wire_conductance(w);
        if (!bus) {
            w->node_a = (int32_t)node_a;
            w->node_b = (int32_t)node_b;
            w->conductance = g;
        } else if (g > 0.0f) {
            // A bus wire turns into one link per bit. Its own nodes stay -1, so the loop that
            // stamps wires does not count it a second time.
            for (uint32_t k = 0; k < ELECTRIC_BUS_WIDTH; k++) {
                electric_link_t link{};
                link.node_a = node_a + k;
                link.node_b = node_b + k;
                link.conductance = g;
                link.x = w->ax;
                link.y = w->ay;
                link.z = w->az;
                b.links.push_back(link);
            }
        }
    }

    std::vector<uint32_t> parent(b.nodes);
    // Each node starts as its own set; wires, links and element pairs then merge the sets.
    std::iota(parent.begin(), parent.end(), 0u);
    for (uint32_t i = 0; i < store->wire_count; i++) {
        const electric_wire_t *w = &store->wires[i];
        if (w->node_a >= 0 && w->conductance > 0.0f)
            _union(parent, (uint32_t)w->node_a, (uint32_t)w->node_b);
    }
    for (const electric_link_t &l : b.links)
        if (l.node_a < b.nodes && l.node_b < b.nodes)
            _union(parent, l.node_a, l.node_b);
    electric_pair_t pairs[ELECTRIC_PAIRS_MAX];
    for (const electric_element_t &e : b.elements) {
        uint32_t n = electric_elem_pairs(&e, pairs);
        for (uint32_t p = 0; p < n; p++)
            if (pairs[p].a >= 0 && pairs[p].b >= 0 && (uint32_t)pairs[p].a < b.nodes && (uint32_t)pairs[p].b < b.nodes)
                _union(parent, (uint32_t)pairs[p].a, (uint32_t)pairs[p].b);
    }

    store->node_count = b.nodes;
    store->node_circuit = (int32_t *)mem_alloc_q(sizeof(int32_t) * b.nodes);
    store->node_local = (uint32_t *)mem_alloc_q(sizeof(uint32_t) * b.nodes);
    store->elements = _copy_out(b.elements);
    store->links = _copy_out(b.links);
    store->element_count = (uint32_t)b.elements.size();
    store->link_count = (uint32_t)b.links.size();
    // A null list is a failure only if it should have held something.
    if (!store->node_circuit || !store->node_local || (!b.elements.empty() && !store->elements) ||
        (!b.links.empty() && !store->links))
        return false;

    // Circuits in the order of their lowest node: walking nodes upwards meets
    // each root (the lowest node of its set) first.
    std::vector<std::vector<uint32_t>> nodes_of;
    std::vector<int32_t> circuit_of_root(b.nodes, -1);
    for (uint32_t n = 0; n < b.nodes; n++) {
        uint32_t root = _find(parent, n);
        if (circuit_of_root[root] < 0) {
            circuit_of_root[root] = (int32_t)nodes_of.size();
            nodes_of.emplace_back();
        }
        int32_t c = circuit_of_root[root];
        store->node_circuit[n] = c;
        // The position inside the circuit is the node's matrix row. If a circuit holds nodes 2, 5
        // and 9, their rows are 0, 1 and 2, and node 2 is the reference at 0 V.
        store->node_local[n] = (uint32_t)nodes_of[c].size();
        nodes_of[c].push_back(n);
    }
    uint32_t count = (uint32_t)nodes_of.size();
    std::vector<std::vector<uint32_t>> wires_of(count), elements_of(count), links_of(count);
    for (uint32_t i = 0; i < store->wire_count; i++)
        if (store->wires[i].node_a >= 0)
            wires_of[store->node_circuit[store->wires[i].node_a]].push_back(i);
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t &e = store->elements[i];
        // A converter is listed in the circuit of each side, because each has to stamp its own
        // pair; if both sides share one circuit it is listed once, so nothing is stamped twice.
        if (e.kind == ELECTRIC_ELEMENT_CONVERTER) {
            int32_t out_c = _circuit_of(store, e.nodes[2]), in_c = _circuit_of(store, e.nodes[0]);
            if (out_c >= 0)
                elements_of[out_c].push_back(i);
            if (in_c >= 0 && in_c != out_c)
                elements_of[in_c].push_back(i);
        } else {
            int32_t c = _circuit_of(store, e.nodes[0]);
            if (c >= 0)
                elements_of[c].push_back(i);
        }
    }
    for (uint32_t i = 0; i < store->link_count; i++)
        if (store->links[i].node_a < b.nodes)
            links_of[store->node_circuit[store->links[i].node_a]].push_back(i);

    // Zeroed memory means the factors start invalid, so the first factorisation has no earlier
    // pivot order to reuse.
    store->circuits = (electric_circuit_t *)mem_calloc_q(count, sizeof(electric_circuit_t));
    if (!store->circuits)
        return false;
    store->circuit_count = count;
    for (uint32_t c = 0; c < count; c++) {
        electric_circuit_t *circuit = &store->circuits[c];
        circuit->node_count = (uint32_t)nodes_of[c].size();
        circuit->nodes = _copy_out(nodes_of[c]);
        circuit->wires = _copy_out(wires_of[c]);
        circuit->wire_count = (uint32_t)wires_of[c].size();
        circuit->elements = _copy_out(elements_of[c]);
        circuit->element_count = (uint32_t)elements_of[c].size();
        circuit->links = _copy_out(links_of[c]);
        circuit->link_count = (uint32_t)links_of[c].size();
        // A new circuit has no factor yet, so the next solve has to make one.
        circuit->dirty = 1;
        if (!circuit->nodes || (circuit->wire_count && !circuit->wires) ||
            (circuit->element_count && !circuit->elements) || (circuit->link_count && !circuit->links))
            return false;
    }
    return true;
}

// ---- assembling and factorising ----

// Branch admittances of an element in the order of its pairs.
static uint32_t _element_admittances(electric_store_t *store, const electric_element_t *e, electric_member_t *m,
                                     bool ac, electric_complex_t *out)
{
    const block_electric_t *def = _def(e);
    electric_pair_t pairs[ELECTRIC_PAIRS_MAX];
    uint32_t n = electric_elem_pairs(e, pairs);
    // Returning 0 makes _assemble stamp nothing for this element.
    if (!def || !m)
        return 0;
    // A broken element keeps a tiny admittance instead of none. A node held by this element alone
    // would otherwise have an empty row, and its zero pivot would fail the whole circuit.
    if (m->broken) {
        for (uint32_t p = 0; p < n; p++)
            out[p] = ELECTRIC_OPEN_ADMITTANCE;
        return n;
    }
    float r, emf;
    uint8_t mode;
    electric_record_effective(def, m, &r, &emf, &mode);
    double y = _admittance(r), value = electric_record_value(def, m), dt = store->step_time;
    const double open = ELECTRIC_OPEN_ADMITTANCE, w = ELECTRIC_OMEGA;
    switch (e->kind) {
    case ELECTRIC_ELEMENT_LOAD:
    case ELECTRIC_ELEMENT_SOURCE:
    case ELECTRIC_ELEMENT_MACHINE:
        out[0] = y;
        return 1;
    case ELECTRIC_ELEMENT_CONVERTER: {
        out[0] = m->on ? y : open;
        bool input_ac = def->from_ac != 0;
        // The input conducts only in the system it draws from; the output is stamped in both.
        out[1] = input_ac == ac ? (double)m->conv_g : 0.0;
        return 2;
    }
    case ELECTRIC_ELEMENT_CAPACITOR:
        if (!(value > 0.0))
            out[0] = open;
        else
            out[0] = ac ? electric_complex_t(0.0, w * value) : electric_complex_t(value / dt, 0.0);
        return 1;
    case ELECTRIC_ELEMENT_INDUCTOR:
        if (!(value > 0.0))
            out[0] = open;
        else
            out[0] = ac ? electric_complex_t(0.0, -1.0 / (w * value)) : electric_complex_t(dt / value, 0.0);
        return 1;
    case ELECTRIC_ELEMENT_DIODE:
        // For AC the diode is open even while it conducts DC, one of the reasons a circuit needs
        // its own AC factor.
        out[0] = !ac && m->on ? y : open;
        return 1;
    case ELECTRIC_ELEMENT_SWITCH:
        out[0] = m->on ? y : open;
        // The control side draws almost nothing, but its branch ties the control node to the
        // contact's circuit.
        out[1] = open;
        return 2;
    case ELECTRIC_ELEMENT_BATTERY:
        out[0] = m->on ? y : open;
        return 1;
    case ELECTRIC_ELEMENT_LOGIC: {
        double g[ELECTRIC_PAIRS_MAX];
        uint32_t k = electric_logic_admittances(def, m, g);
        for (uint32_t p = 0; p < k; p++)
            out[p] = g[p];
        return k;
    }
    default:
        return 0;
    }
}

// Fills the store's one shared matrix with a circuit, using local row numbers. electric_factorise
// consumes the matrix, so each factor needs its own call.
static bool _assemble(electric_store_t *store, uint32_t c, bool ac)
{
    electric_circuit_t *circuit = &store->circuits[c];
    electric_matrix_t *matrix = &store->matrix;
    if (!electric_matrix_reset(matrix, circuit->node_count))
        return false;
    const uint32_t *local = store->node_local;
    for (uint32_t i = 0; i < circuit->wire_count; i++) {
        const electric_wire_t *w = &store->wires[circuit->wires[i]];
        if (!electric_matrix_stamp(matrix, local[w->node_a], local[w->node_b], (double)w->conductance))
            return false;
    }
    for (uint32_t i = 0; i < circuit->link_count; i++) {
        const electric_link_t *l = &store->links[circuit->links[i]];
        if (!electric_matrix_stamp(matrix, local[l->node_a], local[l->node_b], (double)l->conductance))
            return false;
    }
    electric_pair_t pairs[ELECTRIC_PAIRS_MAX];
    electric_complex_t y[ELECTRIC_PAIRS_MAX];
    for (uint32_t i = 0; i < circuit->element_count; i++) {
        const electric_element_t *e = &store->elements[circuit->elements[i]];
        uint32_t n = electric_elem_pairs(e, pairs);
        uint32_t k = _element_admittances(store, e, _member(store, e), ac, y);
        for (uint32_t p = 0; p < n && p < k; p++) {
            int32_t a = pairs[p].a, b = pairs[p].b;
            // Skips unused terminals and the pair of a converter that belongs to the neighbouring
            // circuit, whose local row numbers would mean other nodes here.
            if (a < 0 || b < 0 || _circuit_of(store, a) != (int32_t)c || _circuit_of(store, b) != (int32_t)c)
                continue;
            if (!electric_matrix_stamp(matrix, local[a], local[b], y[p]))
                return false;
        }
    }
    return true;
}

static void _warn_unfactorised(uint32_t nodes)
{
    logger_log(LOG_WARN, ELECTRIC_TAG, "A circuit of %u terminals could not be factorised; it carries nothing", nodes);
}

// True when some element may have different admittances for AC and DC. Otherwise the two matrices
// are equal, and _rhs_solve uses the DC factor for both.
static bool _needs_ac(electric_store_t *store, uint32_t c)
{
    const electric_circuit_t *circuit = &store->circuits[c];
    for (uint32_t i = 0; i < circuit->element_count; i++) {
        const electric_element_t *e = &store->elements[circuit->elements[i]];
        if (e->kind == ELECTRIC_ELEMENT_CAPACITOR || e->kind == ELECTRIC_ELEMENT_INDUCTOR ||
            e->kind == ELECTRIC_ELEMENT_DIODE)
            return true;
        // Only the input side of a converter differs between the systems; a circuit that sees just
        // its output does not need a second factor for it.
        if (e->kind == ELECTRIC_ELEMENT_CONVERTER && _circuit_of(store, e->nodes[0]) == (int32_t)c)
            return true;
    }
    return false;
}

// Refreshes r_th for each machine and for each converter whose output lies in this circuit. It
// must run after the factors have been renewed because it reads them, and it uses work as scratch
// space.
static void _port_thevenin(electric_store_t *store, uint32_t c, electric_complex_t *work)
{
    electric_circuit_t *circuit = &store->circuits[c];
    for (uint32_t i = 0; i < circuit->element_count; i++) {
        const electric_element_t *e = &store->elements[circuit->elements[i]];
        int32_t a, b;
        if (e->kind == ELECTRIC_ELEMENT_MACHINE) {
            a = e->nodes[0];
            b = e->nodes[1];
        } else if (e->kind == ELECTRIC_ELEMENT_CONVERTER && _circuit_of(store, e->nodes[2]) == (int32_t)c) {
            a = e->nodes[2];
            b = e->nodes[3];
        } else {
            continue;
        }
        electric_member_t *m = _member(store, e);
        const block_electric_t *def = _def(e);
        if (!m || !def)
            continue;
        float r, emf;
        uint8_t mode;
        electric_record_effective(def, m, &r, &emf, &mode);
        // This is the same admittance that _element_admittances stamped for the branch, including
        // the open value of a converter that is off.
        double own = e->kind == ELECTRIC_ELEMENT_CONVERTER && !m->on ? ELECTRIC_OPEN_ADMITTANCE : _admittance(r);
        const electric_factor_t *factor = mode == ELECTRIC_MODE_AC && circuit->needs_ac ? &circuit->ac : &circuit->dc;
        // Without a resistance or a valid factor no finite value can be worked out, and infinity
        // stands for that.
        m->r_th = r > 0.0f && factor->valid ? electric_port_r_th(store, a, b, own, factor, work) : INFINITY;
    }
}

static void _refactor_dirty(electric_store_t *store, electric_complex_t *work)
{
    for (uint32_t c = 0; c < store->circuit_count; c++) {
        electric_circuit_t *circuit = &store->circuits[c];
        if (!circuit->dirty)
            continue;
        circuit->dirty = 0;
        circuit->needs_ac = _needs_ac(store, c) ? 1 : 0;
        // The new DC factor is built beside the old one, whose pivot order it reuses if valid. The
        // old one is released only afterwards.
        electric_factor_t fresh{};
        if (!_assemble(store, c, false) || !electric_factorise(&fresh, &store->matrix, &circuit->dc)) {
            // Both factors go, so _rhs_solve sets the circuit's voltages to zero instead of
            // solving with outdated ones.
            electric_factor_free(&fresh);
            electric_factor_free(&circuit->dc);
            electric_factor_free(&circuit->ac);
            _warn_unfactorised(circuit->node_count);
        } else {
            electric_factor_free(&circuit->dc);
            circuit->dc = fresh;
            if (!circuit->needs_ac) {
                electric_factor_free(&circuit->ac);
            } else if (!_assemble(store, c, true) || !electric_factorise(&circuit->ac, &store->matrix, &circuit->dc)) {
                // DC stays usable when only the AC factor fails.
                circuit->ac.valid = 0;
                _warn_unfactorised(circuit->node_count);
            }
        }
        _port_thevenin(store, c, work);
    }
}

// ---- right-hand sides ----

static void _rhs_build(electric_solve_ctx_t *ctx)
{
    electric_store_t *store = ctx->store;
    // These arrays hold injected currents until _rhs_solve replaces them with voltages in place,
    // so what the last solve left must be cleared.
    memset(ctx->dc, 0, sizeof(double) * store->node_count);
    for (uint32_t n = 0; n < store->node_count; n++)
        ctx->ac[n] = 0.0;
    // A circuit that nothing drives has zero voltage everywhere, and these flags let _rhs_solve
    // skip its substitution.
    for (uint32_t c = 0; c < store->circuit_count; c++)
        store->circuits[c].dc_driven = store->circuits[c].ac_driven = 0;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        electric_member_t *m = _member(store, e);
        const block_electric_t *def = _def(e);
        // A broken element drives nothing; only its open branch remains in the matrix.
        if (!m || !def || m->broken)
            continue;
        float r, emf;
        uint8_t mode;
        electric_record_effective(def, m, &r, &emf, &mode);
        double value = electric_record_value(def, m);
        int32_t a = e->nodes[0], b = e->nodes[1];
        double dc_current = 0.0;
        bool dc = false;
        // Sources enter as a current beside their resistance, the equivalent of an EMF in series
        // with it. The current goes into the first node and out of the second, and the circuit of
        // the first is marked as driven.
        auto drive = [&](double amperes, bool ac_mode, int32_t into, int32_t out_of) {
            int32_t c = _circuit_of(store, into);
            if (ac_mode) {
                _inject_ac(ctx->ac, into, out_of, amperes);
                if (c >= 0)
                    store->circuits[c].ac_driven = 1;
            } else {
                electric_inject_dc(ctx->dc, into, out_of, amperes);
                if (c >= 0)
                    store->circuits[c].dc_driven = 1;
            }
        };
        switch (e->kind) {
        case ELECTRIC_ELEMENT_SOURCE:
            // A source of 12 V behind 2 ohms becomes 6 A. Without resistance it has only the open
            // branch, so it drives nothing.
            if (r > 0.0f && emf != 0.0f)
                drive(emf / (double)r, mode == ELECTRIC_MODE_AC, a, b);
            break;
        case ELECTRIC_ELEMENT_MACHINE: {
            double k = electric_record_k(def, m);
            // The EMF is speed times k, lowered by the efficiency in state 1: 100 * 0.1 * 0.9 = 9
            // V.
            double e_m = (double)m->omega * k * (m->machine_state == 1 ? ctx->efficiency : 1.0);
            // Kept for _element_reading, which has to use the EMF behind these voltages even if
            // the machine state changes later.
            m->reading.emf = (float)e_m;
            if (r > 0.0f)
                drive(e_m / (double)r, mode == ELECTRIC_MODE_AC, a, b);
            break;
        }
        case ELECTRIC_ELEMENT_CONVERTER: {
            if (m->conv_f != 0.0f) {
                if (def->from_ac) {
                    electric_complex_t f((double)m->conv_f * m->conv_cos, (double)m->conv_f * m->conv_sin);
                    _inject_ac(ctx->ac, e->nodes[0], -1, f);
                    int32_t c = _circuit_of(store, e->nodes[0]);
                    if (c >= 0)
                        store->circuits[c].ac_driven = 1;
                } else {
                    drive(m->conv_f, false, e->nodes[0], -1);
                }
            }
            if (m->on && r > 0.0f && m->conv_set > 0.0f) {
                double current = m->conv_set / (double)r;
                if (mode == ELECTRIC_MODE_AC) {
                    drive(current, true, e->nodes[2], e->nodes[3]);
                } else {
                    drive(current, false, e->nodes[2], e->nodes[3]);
                    // A direct-current output also drives the AC system with its ripple; a ripple
                    // of 0.05 on 10 A adds 0.5 A.
                    if (def->ripple > 0.0f)
                        drive(def->ripple * current, true, e->nodes[2], e->nodes[3]);
                }
            }
            break;
        }
        case ELECTRIC_ELEMENT_CAPACITOR:
            if (value > 0.0 && m->state != 0.0) {
                // Stands for the voltage held since the last step: 0.01 F at 4 V and 0.05 s gives
                // 0.8 A beside the 0.2 S branch.
                dc_current = value / (double)store->step_time * m->state;
                dc = true;
            }
            break;
        case ELECTRIC_ELEMENT_INDUCTOR:
            if (value > 0.0 && m->state != 0.0) {
                // The held current already flows from the first node to the second through the
                // inductor, hence the minus sign.
                dc_current = -m->state;
                dc = true;
            }
            break;
        case ELECTRIC_ELEMENT_DIODE:
            if (m->on && r > 0.0f) {
                // Moves the conduction line by the forward drop, so the current becomes (v -
                // value) / r.
                dc_current = value / (double)r;
                dc = true;
            }
            break;
        case ELECTRIC_ELEMENT_BATTERY:
            if (m->on && r > 0.0f) {
                dc_current = electric_battery_emf(def, m) / (double)r;
                dc = true;
            }
            break;
        case ELECTRIC_ELEMENT_LOGIC:
            electric_logic_rhs(ctx, e, m, def);
            break;
        default:
            break;
        }
        if (dc)
            drive(dc_current, false, a, b);
    }
}

// Gathers each circuit's currents into local order, solves, and writes the voltages back over
// them. Voltages are relative to the circuit's lowest node, so values from two circuits cannot be
// compared.
static void _rhs_solve(electric_solve_ctx_t *ctx)
{
    electric_store_t *store = ctx->store;
    for (uint32_t c = 0; c < store->circuit_count; c++) {
        electric_circuit_t *circuit = &store->circuits[c];
        if (circuit->dc_driven && circuit->dc.valid) {
            for (uint32_t i = 0; i < circuit->node_count; i++)
                ctx->work[i] = ctx->dc[circuit->nodes[i]];
            electric_factor_solve(&circuit->dc, ctx->work);
            for (uint32_t i = 0; i < circuit->node_count; i++)
                ctx->dc[circuit->nodes[i]] = ctx->work[i].real();
        } else {
            // The array may still hold injected currents, which must not be taken for voltages
            // when the factor is invalid.
            for (uint32_t i = 0; i < circuit->node_count; i++)
                ctx->dc[circuit->nodes[i]] = 0.0;
        }
        const electric_factor_t *factor = circuit->needs_ac ? &circuit->ac : &circuit->dc;
        if (circuit->ac_driven && factor->valid) {
            for (uint32_t i = 0; i < circuit->node_count; i++)
                ctx->work[i] = ctx->ac[circuit->nodes[i]];
            electric_factor_solve(factor, ctx->work);
            for (uint32_t i = 0; i < circuit->node_count; i++)
                ctx->ac[circuit->nodes[i]] = ctx->work[i];
        } else {
            for (uint32_t i = 0; i < circuit->node_count; i++)
                ctx->ac[circuit->nodes[i]] = 0.0;
        }
    }
}

// A driving logic output is a current sized by the supply of the last solve.
// When that supply has since lost its return path (a wire cut, a switch or
// relay opened), the current has nowhere to go and would solve to thousands
// of volts across the element, popping it. Such an element drives from the
// supply this solve found (none when it is gone), and the circuit solves again.
static bool _esolve_logic_supply_sagged(electric_solve_ctx_t *ctx)
{
    electric_store_t *store = ctx->store;
    bool sagged = false;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        if (e->kind != ELECTRIC_ELEMENT_LOGIC)
            continue;
        electric_member_t *m = _member(store, e);
        // Only an element that is driving an output high from a positive supply can push current
        // without a return path.
        if (!m || m->broken || m->logic_out == 0 || !(m->logic_drive > 0.0f))
            continue;
        const double vs = electric_v_dc(ctx, e->nodes[0], e->nodes[1]);
        // Small dips are accepted so that the passes can settle. Having driven from 5 V, an
        // element reacts only when its supply is found below 2.5 V.
        if (vs >= 0.5 * m->logic_drive)
            continue;
        // A reversed supply counts as none, so the element drives nothing from it.
        m->logic_supply = vs > 0.0 ? (float)vs : 0.0f;
        sagged = true;
    }
    return sagged;
}

// The order matters: the factors must match the present switch states before the right-hand side
// is solved, and building that side replaces the voltages of the previous pass.
static void _solve_once(electric_solve_ctx_t *ctx, electric_complex_t *work)
{
    _refactor_dirty(ctx->store, work);
    _rhs_build(ctx);
    _rhs_solve(ctx);
}

// Zeroes a whole circuit if one of its nodes is NaN or infinite, so such values do not reach
// readings or stored element states. Other circuits keep their results.
static void _guard_finite(electric_solve_ctx_t *ctx)
{
    static std::atomic<bool> warned{false};
    electric_store_t *store = ctx->store;
    for (uint32_t c = 0; c < store->circuit_count; c++) {
        const electric_circuit_t *circuit = &store->circuits[c];
        bool bad = false;
        for (uint32_t i = 0; i < circuit->node_count && !bad; i++) {
            uint32_t n = circuit->nodes[i];
            bad = !std::isfinite(ctx->dc[n]) || !std::isfinite(ctx->ac[n].real()) || !std::isfinite(ctx->ac[n].imag());
        }
        if (!bad)
            continue;
        for (uint32_t i = 0; i < circuit->node_count; i++) {
            ctx->dc[circuit->nodes[i]] = 0.0;
            ctx->ac[circuit->nodes[i]] = 0.0;
        }
        // Logged once for the life of the process; the exchange makes sure only one thread gets to
        // do it.
        if (!warned.exchange(true))
            logger_log(LOG_WARN, ELECTRIC_TAG, "A circuit of %u terminals solved to a non-finite value; it carries nothing",
                       circuit->node_count);
    }
}

// ---- the solve ----

// Builds the circuits afresh; false when nothing solves (no nodes, no memory).
static bool _rebuild(electric_store_t *store)
{
    // The build's lists are std containers: a failed allocation there
    // discards the build like any other.
    bool built = false;
    try {
        built = _build(store);
    } catch (const std::bad_alloc &) {
        built = false;
    }
    // Runs after the build whether or not it succeeded, and drops memories whose element has gone.
    electric_memories_prune(store);
    store->rebuild = 0;
    store->refactor = 0;
    // Voltages of the old layout mean nothing now, so a solve has to follow even if no speed
    // changes.
    store->resolve = 1;
    store->resume = 0;
    if (!built) {
        // Releases whatever a failed build left behind. With no nodes there is nothing to solve
        // until another rebuild is asked for.
        electric_circuits_free(store);
        store->resolve = 0;
        return false;
    }
    return true;
}

// True means that electric_machine_update reported a change for some machine. False also covers
// the cases where nothing was solved, so it is not a sign of failure.
bool electric_solve(electric_store_t *store, const electric_world_ops_t *ops)
{
    if (!store)
        return false;
    if (store->rebuild) {
        if (!_rebuild(store))
            return false;
    } else {
        if (store->node_count == 0)
            return false;
        if (store->refactor) {
            // A strand added or cut changes a wire's conductance in place.
            for (uint32_t i = 0; i < store->wire_count; i++) {
                electric_wire_t *w = &store->wires[i];
                // A wire without conductance was left out when nodes were grouped, so it cannot be
                // brought in here; that takes a rebuild.
                if (w->node_a < 0 || !(w->conductance > 0.0f))
                    continue;
                float g = electric_wire_conductance(w);
                if (g > 0.0f && g != w->conductance) {
                    w->conductance = g;
                    electric_circuit_mark_dirty(store, w->node_a);
                }
            }
            for (uint32_t i = 0; i < store->element_count; i++) {
                const electric_element_t *e = &store->elements[i];
                electric_member_t *m = _member(store, e);
                if (!m || !m->changed)
                    continue;
                m->changed = 0;
                electric_circuit_mark_dirty(store, e->nodes[0]);
                // A converter's two sides can lie in different circuits, and both matrices hold a
                // part of it.
                if (e->kind == ELECTRIC_ELEMENT_CONVERTER)
                    electric_circuit_mark_dirty(store, e->nodes[2]);
            }
            store->refactor = 0;
            store->resolve = 1;
        }
    }

    bool speed_changed = false;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        if (e->kind != ELECTRIC_ELEMENT_MACHINE)
            continue;
        electric_member_t *m = _member(store, e);
        if (!m)
            continue;
        float w = ops && ops->omega ? ops->omega(ops->user, e->x, e->y, e->z) : 0.0f;
        // Speed changes of up to 0.001 are ignored, so a machine turning steadily does not force a
        // solve on each call. The stored speed stays put, so slow drift still adds up to a change.
        if (std::fabs(w - m->omega) > 0.001f) {
            m->omega = w;
            speed_changed = true;
        }
    }
    // Nothing has changed since the last solve, so its readings stay in force.
    if (!speed_changed && !store->resolve)
        return false;

    store->resolve = 0;
    // An efficiency outside the range above 0 up to 1, or NaN, becomes 1, which also keeps the
    // division by it in the readings valid.
    double efficiency = ops && ops->efficiency > 0.0f && ops->efficiency <= 1.0f ? ops->efficiency : 1.0;
    store->efficiency = (float)efficiency;
    // Circuits are solved one at a time, so the scratch array needs only the size of the largest.
    // It is at least 1 so that its pointer is usable.
    uint32_t largest = 1;
    for (uint32_t c = 0; c < store->circuit_count; c++)
        largest = std::max(largest, store->circuits[c].node_count);
    std::vector<double> dc;
    std::vector<electric_complex_t> ac, work;
    try {
        dc.resize(store->node_count);
        ac.resize(store->node_count);
        work.resize(largest);
    } catch (...) {
        // The request was cleared above; it is set again so that the next call retries.
        store->resolve = 1;
        return false;
    }
    electric_solve_ctx_t ctx{store, ops, efficiency, dc.data(), ac.data(), work.data()};

    bool switching = false;
    bool changed = false;
    // Each pass solves with the present states and then lets the elements react to the voltages.
    // It ends at the first pass in which none of them changes.
    for (int pass = 0; pass < _SWITCHING_PASSES; pass++) {
        _solve_once(&ctx, work.data());
        changed = false;
        for (uint32_t i = 0; i < store->element_count; i++) {
            const electric_element_t *e = &store->elements[i];
            if (e->kind != ELECTRIC_ELEMENT_CONVERTER && e->kind != ELECTRIC_ELEMENT_DIODE &&
                e->kind != ELECTRIC_ELEMENT_SWITCH && e->kind != ELECTRIC_ELEMENT_BATTERY)
                continue;
            electric_member_t *m = _member(store, e);
            const block_electric_t *def = _def(e);
            if (!m || !def || m->broken)
                continue;
            switching = true;
            float r, emf;
            uint8_t mode;
            electric_record_effective(def, m, &r, &emf, &mode);
            if (e->kind == ELECTRIC_ELEMENT_CONVERTER)
                changed |= electric_converter_update(&ctx, e, m, r, mode, def);
            else
                changed |= electric_switching_update(&ctx, e, m, electric_record_value(def, m));
        }
        // Called on every pass, also when another element has already changed, because |= does not
        // skip its right-hand side.
        changed |= _esolve_logic_supply_sagged(&ctx);
        if (!changed)
            break;
    }
    // The elements were updated after the last voltages were found, so one more solve brings
    // voltages and states together.
    if (switching)
        _solve_once(&ctx, work.data());
    if (changed)
        store->resolve = 1;

    // Has to come before the machine updates and the readings, which copy these values into the
    // members.
    _guard_finite(&ctx);
    bool curves = false;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        if (e->kind != ELECTRIC_ELEMENT_MACHINE)
            continue;
        electric_member_t *m = _member(store, e);
        const block_electric_t *def = _def(e);
        if (!m || !def)
            continue;
        float r, emf;
        uint8_t mode;
        electric_record_effective(def, m, &r, &emf, &mode);
        // Runs after the switching has settled, so machines respond to final voltages and not to
        // those of an intermediate pass.
        curves |= electric_machine_update(&ctx, e, m, r, mode);
    }
    electric_readings(&ctx);
    // Works on the readings just stored; a failure found here is therefore not yet reflected in
    // them.
    electric_limits_check(store);
    return curves;
}

// ---- stepping ----

void electric_step(electric_store_t *store, float dt)
{
    if (!store)
        return;
    // A tolerance relative to dt ignores rounding noise. A real change alters the stamped
    // capacitor and inductor branches, so every circuit is factorised again.
    if (dt > 0.0f && std::fabs(dt - store->step_time) > 1e-6f * dt) {
        store->step_time = dt;
        for (uint32_t c = 0; c < store->circuit_count; c++)
            store->circuits[c].dirty = 1;
        store->refactor = 1;
        store->resolve = 1;
    }
    // A pending rebuild skips the step, unless the store was just loaded with
    // its logic inputs: the step the save came between then runs on them.
    if (store->rebuild && (!store->resume || !_rebuild(store)))
        return;
    // Runs before the loop below, so logic works on inputs from the last solve, not on states
    // stepped in this call.
    if (electric_logic_step(store))
        store->resolve = 1;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        if (e->kind != ELECTRIC_ELEMENT_CAPACITOR && e->kind != ELECTRIC_ELEMENT_INDUCTOR &&
            e->kind != ELECTRIC_ELEMENT_BATTERY)
            continue;
        electric_member_t *m = _member(store, e);
        const block_electric_t *def = _def(e);
        // Without a solve since the last build there is no reading to move the state on from.
        if (!m || !def || !m->reading.solved)
            continue;
        double value = electric_record_value(def, m);
        if (e->kind != ELECTRIC_ELEMENT_BATTERY) {
            float fresh = e->kind == ELECTRIC_ELEMENT_CAPACITOR ? m->reading.v_dc : m->reading.i_dc;
            float old = (float)m->state;
            // Compared as floats, the precision of the reading, so a settled element stops asking
            // for new solves.
            if (fresh != old) {
                // This is the energy that the one-step formula loses: value * v1 * (v1 - v0) is
                // delivered, but only half of value * (v1^2 - v0^2) is stored. For 0.01 F and a
                // change of 1 V it is 0.005 J. Inductors follow the same rule with currents.
                m->pending_heat += (float)(0.5 * value * ((double)fresh - old) * ((double)fresh - old));
                m->state = fresh;
                store->resolve = 1;
                store->save = 1;
            }
            continue;
        }
        double capacity = value;
        if (!(capacity > 0.0) || !m->on)
            continue;
        double emf = electric_battery_emf(def, m);
        double power = emf * m->reading.i_dc;
        // Only the efficient share of the charging power is stored; _element_reading shows the
        // remainder as heat. Discharging takes the full power from the charge.
        if (power > 0.0)
            power *= store->efficiency;
        double dw = (double)dt * power;
        if (dw == 0.0)
            continue;
        float r, e1;
        uint8_t mode;
        electric_record_effective(def, m, &r, &e1, &mode);
        double e0 = def->emf_empty, q = m->state;
        // The EMF is taken to rise linearly from e0 when empty to e1 at full capacity, so s is
        // volts per unit of charge.
        double s = ((double)e1 - e0) / capacity;
        double w_now = 0.5 * s * q * q + e0 * q + dw;
        double next = q;
        // The stored energy is 0.5 * s * q^2 + e0 * q, and the new charge comes from solving that
        // for q. With e0 10, e1 12 and capacity 100, s is 0.02; a charge of 50 holds 525 J, and
        // adding 11 J gives about 51. A flat EMF would divide by zero here, so it uses the linear
        // form instead.
        if (s > 1e-12)
            next = (std::sqrt(std::max(2.0 * s * w_now + e0 * e0, 0.0)) - e0) / s;
        else if (e0 > 0.0)
            next = w_now / e0;
        // Charge stays between empty and full, so energy beyond either end is not carried over to
        // later steps.
        next = std::max(0.0, std::min(next, capacity));
        if (next != q) {
            m->state = next;
            store->resolve = 1;
            store->save = 1;
        }
    }
}
