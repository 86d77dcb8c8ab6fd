// Electric readings: voltages, currents, power and heat of every wire, link
// and element after a solve, the circuits' supply and demand, and the limit
// checks that break elements. See electric.h.
#include "physics/machines/electric.h"

#include <cmath>
#include <cstring>

// Turns the node voltages of a finished solve into currents, power and heat for the wires, links
// and elements. Positive power is drawn from a circuit and negative power is delivered to it;
// _add_power sorts it by that sign into the circuit's demand or supply. electric_readings needs
// the solve context while it still holds voltages, and electric_limits_check has to follow it
// because it judges the stored readings, not the voltages. electric_read and electric_element_each
// hand the stored readings out later without solving again.
static double _power(double v_dc, double i_dc, electric_complex_t v_ac, electric_complex_t i_ac)
{
    return v_dc * i_dc + (v_ac * std::conj(i_ac)).real();
}

// Splits by sign instead of summing: -50 W adds 50 to supply, and +50 W adds 50 to demand. A node
// of -1 or one without a circuit is ignored, so callers need not check unused terminals.
static void _add_power(electric_store_t *store, int32_t node, double power)
{
    if (node < 0 || (uint32_t)node >= store->node_count)
        return;
    int32_t c = store->node_circuit[node];
    if (c < 0)
        return;
    if (power < 0.0)
        store->circuits[c].supply += (float)-power;
    else
        store->circuits[c].demand += (float)power;
}

// Recomputes the branch current from the solved voltages with the formula of the element's kind,
// then stores it with power and heat through a common tail. Power is added to circuit totals here,
// so calling this twice for one element without zeroing the totals counts it twice.
static void _element_reading(electric_solve_ctx_t *ctx, const electric_element_t *e, electric_member_t *m,
                             const block_electric_t *def)
{
    electric_store_t *store = ctx->store;
    electric_reading_t *rd = &m->reading;
    // A machine's EMF is the one its right-hand side used: its state may
    // have changed since, and the currents must match what was solved.
    const double machine_emf = m->reading.emf;
    memset(rd, 0, sizeof *rd);
    float r_f, emf_f;
    uint8_t mode;
    electric_record_effective(def, m, &r_f, &emf_f, &mode);
    // Zero, negative or infinite resistance counts as an open branch, not as a short, just as
    // _admittance treats it when stamping.
    double r = r_f, y = r > 0.0 && std::isfinite(r) ? 1.0 / r : ELECTRIC_OPEN_ADMITTANCE;
    const double eta = ctx->efficiency, dt = store->step_time, w = ELECTRIC_OMEGA, open = ELECTRIC_OPEN_ADMITTANCE;
    double value = electric_record_value(def, m);
    rd->element = e->kind;
    rd->kind = mode;
    rd->solved = 1;
    rd->resistance = r_f;
    int32_t a = e->nodes[0], b = e->nodes[1];
    // A switch's contact lies between nodes 1 and 2; node 0 is its control side, measured
    // separately below.
    if (e->kind == ELECTRIC_ELEMENT_SWITCH)
        a = e->nodes[1], b = e->nodes[2];
    double v_dc = electric_v_dc(ctx, a, b);
    electric_complex_t v_ac;
    electric_v_ac(&v_ac, ctx, a, b);
    double i_dc = 0.0, heat = 0.0, power = 0.0;
    electric_complex_t i_ac(0.0, 0.0);
    bool counts = !m->broken;

    if (m->broken) {
        // Voltages only; it carries no current.
    } else {
        switch (e->kind) {
        case ELECTRIC_ELEMENT_LOAD:
            i_dc = y * v_dc;
            i_ac = y * v_ac;
            power = _power(v_dc, i_dc, v_ac, i_ac);
            heat = power;
            break;
        case ELECTRIC_ELEMENT_SOURCE:
        case ELECTRIC_ELEMENT_MACHINE: {
            double emf = e->kind == ELECTRIC_ELEMENT_SOURCE ? (double)emf_f : machine_emf;
            rd->emf = (float)emf;
            if (mode == ELECTRIC_MODE_DC) {
                // The EMF acts only in the system of its own mode; in the other one the source is
                // a bare resistance. With 12 V behind 2 ohms and 10 V across the terminals, i_dc
                // is -1 A and power is -10 W, so the circuit gains 10 W of supply while 2 W heats
                // the resistance.
                i_dc = (v_dc - emf) * y;
                i_ac = y * v_ac;
            } else {
                i_dc = v_dc * y;
                i_ac = y * (v_ac - emf);
            }
            power = _power(v_dc, i_dc, v_ac, i_ac);
            heat = (i_dc * i_dc + std::norm(i_ac)) * r;
            if (e->kind == ELECTRIC_ELEMENT_MACHINE) {
                double p_em = std::fabs(emf * (mode == ELECTRIC_MODE_AC ? i_ac.real() : i_dc));
                // _rhs_build scaled this state's EMF by eta, so p_em / eta is the power before the
                // loss. With eta 0.9 and p_em 90 W, 100 W came in and 10 W is heat. In the
                // opposite state the loss is taken from p_em itself, giving 9 W.
                if (m->machine_state == 1)
                    heat += (1.0 - eta) * p_em / eta;
                else if (m->machine_state == -1)
                    heat += (1.0 - eta) * p_em;
            }
            break;
        }
        case ELECTRIC_ELEMENT_CONVERTER: {
            electric_complex_t phase(m->conv_cos, m->conv_sin);
            // The input draws current in only one of the two systems; the other current stays 0.
            if (def->from_ac) {
                i_ac = (double)m->conv_g * v_ac - (double)m->conv_f * phase;
            } else {
                i_dc = (double)m->conv_g * v_dc - m->conv_f;
            }
            power = _power(v_dc, i_dc, v_ac, i_ac);
            double v2_dc = electric_v_dc(ctx, e->nodes[2], e->nodes[3]);
            electric_complex_t v2_ac;
            electric_v_ac(&v2_ac, ctx, e->nodes[2], e->nodes[3]);
            double y2 = y, out_dc = 0.0;
            electric_complex_t emf_ac(0.0, 0.0);
            double s = m->conv_set;
            if (m->on && mode == ELECTRIC_MODE_AC) {
                out_dc = v2_dc * y2;
                emf_ac = s;
            } else if (m->on) {
                // A direct-current output also carries an AC part, the set voltage times the
                // block's ripple. The branches here mirror the EMFs that _rhs_build drives into
                // the output side.
                out_dc = (v2_dc - s) * y2;
                emf_ac = s * (double)def->ripple;
            } else {
                y2 = open;
                out_dc = v2_dc * y2;
            }
            electric_complex_t i2_ac = y2 * (v2_ac - emf_ac);
            double p2 = _power(v2_dc, out_dc, v2_ac, i2_ac);
            rd->out_v_dc = (float)v2_dc;
            rd->out_v_ac = (float)std::abs(v2_ac);
            rd->out_i_dc = (float)out_dc;
            rd->out_i_ac = (float)std::abs(i2_ac);
            rd->emf = (float)s;
            // Output power is negative while delivering, so the sum is the loss: 100 W in and -90
            // W out leave 10 W of heat. A negative sum becomes zero heat, not cooling.
            heat = power + p2 > 0.0 ? power + p2 : 0.0;
            // The output may sit in another circuit than the input, so its supply is booked at
            // node 2 here, while the input power is booked at node 0 at the end.
            if (r > 0.0 && p2 < 0.0)
                _add_power(store, e->nodes[2], p2);
            break;
        }
        case ELECTRIC_ELEMENT_CAPACITOR:
            // The state is the voltage of the previous step, so the current follows from the
            // change over one step: 0.01 F, 0.05 s and a rise from 4 V to 5 V give 0.2 A.
            i_dc = value > 0.0 ? value / dt * (v_dc - m->state) : open * v_dc;
            i_ac = electric_complex_t(0.0, w * value) * v_ac;
            power = _power(v_dc, i_dc, v_ac, i_ac);
            break;
        case ELECTRIC_ELEMENT_INDUCTOR:
            // The state is the current of the previous step, and the voltage adds dt / value times
            // itself to it: 2 H, 0.05 s and 4 V add 0.1 A.
            i_dc = value > 0.0 ? dt / value * v_dc + m->state : open * v_dc;
            i_ac = value > 0.0 ? v_ac / electric_complex_t(0.0, w * value) : open * v_ac;
            power = _power(v_dc, i_dc, v_ac, i_ac);
            break;
        case ELECTRIC_ELEMENT_DIODE:
            // A conducting diode is a resistance behind its forward drop. For AC it is an open
            // branch in either state, as in the stamped matrix.
            i_dc = m->on ? (v_dc - value) * y : open * v_dc;
            i_ac = open * v_ac;
            power = _power(v_dc, i_dc, v_ac, i_ac);
            heat = power;
            break;
        case ELECTRIC_ELEMENT_SWITCH: {
            double ys = m->on ? y : open;
            i_dc = ys * v_dc;
            i_ac = ys * v_ac;
            rd->out_v_dc = (float)electric_v_dc(ctx, e->nodes[0], e->nodes[2]);
            power = _power(v_dc, i_dc, v_ac, i_ac);
            heat = power;
            break;
        }
        case ELECTRIC_ELEMENT_BATTERY: {
            double emf = electric_battery_emf(def, m), yb = y;
            if (m->on) {
                i_dc = (v_dc - emf) * y;
            } else {
                i_dc = open * v_dc;
                yb = open;
            }
            i_ac = yb * v_ac;
            rd->emf = (float)emf;
            power = _power(v_dc, i_dc, v_ac, i_ac);
            if (m->on) {
                heat = (i_dc * i_dc + std::norm(i_ac)) * r;
                // Charging loses the share that electric_step does not store. At 12 V, 2 A and eta
                // 0.9, 24 W goes in, 21.6 W is stored and 2.4 W is heat.
                if (i_dc > 0.0)
                    heat += emf * (1.0 - eta) * i_dc;
            }
            rd->charge = (float)m->state;
            break;
        }
        case ELECTRIC_ELEMENT_LOGIC:
            electric_logic_read(ctx, e, m, def);
            // The logic reader fills its own voltages, currents and power.
            rd->element = e->kind;
            rd->kind = mode;
            rd->solved = 1;
            rd->resistance = r_f;
            // Copied back into the locals because the common tail below overwrites these reading
            // fields from them.
            v_dc = rd->v_dc;
            i_dc = rd->i_dc;
            power = rd->power;
            heat = rd->heat;
            v_ac = rd->v_ac;
            i_ac = rd->i_ac;
            break;
        default:
            break;
        }
    }
    rd->v_dc = (float)v_dc;
    rd->v_ac = (float)std::abs(v_ac);
    rd->i_dc = (float)i_dc;
    rd->i_ac = (float)std::abs(i_ac);
    rd->power = (float)power;
    rd->heat = (float)heat;
    // Leakage below a millionth of an ampere counts as no current, so a branch held at the open
    // admittance can still read as open.
    rd->open = std::fabs(rd->i_dc) < 1e-6f && std::fabs(rd->i_ac) < 1e-6f;
    rd->k = e->kind == ELECTRIC_ELEMENT_MACHINE ? electric_record_k(def, m) : 0.0f;
    rd->value = electric_element_has_value(e->kind) ? (float)value : 0.0f;
    rd->on = m->on;
    rd->broken = m->broken;
    // Broken elements stay out of the totals. For a converter this is the input side alone.
    if (counts)
        _add_power(store, e->nodes[0], power);
}

void electric_readings(electric_solve_ctx_t *ctx)
{
    electric_store_t *store = ctx->store;
    // The totals only accumulate, so they must start from zero on each call.
    for (uint32_t c = 0; c < store->circuit_count; c++)
        store->circuits[c].supply = store->circuits[c].demand = 0.0f;
    for (uint32_t i = 0; i < store->wire_count; i++) {
        electric_wire_t *w = &store->wires[i];
        w->i_dc = w->i_ac = w->power = 0.0f;
        // An unconnected wire keeps the zeros written just above instead of values from an earlier
        // solve.
        if (w->node_a < 0 || !(w->conductance > 0.0f))
            continue;
        double g = w->conductance;
        electric_complex_t v_ac;
        electric_v_ac(&v_ac, ctx, w->node_a, w->node_b);
        double i_dc = g * electric_v_dc(ctx, w->node_a, w->node_b);
        double i_ac = std::abs(g * v_ac);
        w->i_dc = (float)i_dc;
        w->i_ac = (float)i_ac;
        // Current squared over conductance is the resistive loss: 5 A through 10 S gives 2.5 W.
        w->power = (float)((i_dc * i_dc + i_ac * i_ac) / g);
        _add_power(store, w->node_a, w->power);
    }
    for (uint32_t i = 0; i < store->link_count; i++) {
        electric_link_t *l = &store->links[i];
        double v_dc = electric_v_dc(ctx, (int32_t)l->node_a, (int32_t)l->node_b);
        electric_complex_t v_ac;
        electric_v_ac(&v_ac, ctx, (int32_t)l->node_a, (int32_t)l->node_b);
        l->power = (float)(l->conductance * (v_dc * v_dc + std::norm(v_ac)));
        _add_power(store, (int32_t)l->node_a, l->power);
    }
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        electric_member_t *m = electric_element_member(store, e);
        const block_electric_t *def = electric_def_of(e->block);
        if (m && def)
            _element_reading(ctx, e, m, def);
    }
    // A second pass, because a circuit's totals are complete only once the last element has been
    // added.
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        electric_member_t *m = electric_element_member(store, e);
        int32_t c = e->nodes[0] >= 0 ? store->node_circuit[e->nodes[0]] : -1;
        if (!m || c < 0)
            continue;
        m->reading.circuit_nodes = store->circuits[c].node_count;
        m->reading.circuit_supply = store->circuits[c].supply;
        m->reading.circuit_demand = store->circuits[c].demand;
    }
}

// Tests reverse voltage, then voltage, then current, and reports at most one failure per element
// in a call. A limit of zero or less is switched off.
void electric_limits_check(electric_store_t *store)
{
    if (!store)
        return;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        const block_electric_t *def = electric_def_of(e->block);
        if (!def || !(def->max_voltage > 0.0f || def->reverse_voltage > 0.0f || def->max_current > 0.0f))
            continue;
        electric_member_t *m = electric_element_member(store, e);
        if (!m || !m->reading.solved || m->broken)
            continue;
        const electric_reading_t *rd = &m->reading;
        double v_dc = rd->v_dc, v_ac = rd->v_ac, i_dc = rd->i_dc, i_ac = rd->i_ac;
        // The AC value is an RMS figure, so its peak is set against the DC bias: 100 V AC over 20
        // V DC reaches about 121.4 V in reverse.
        if (def->reverse_voltage > 0.0f && std::sqrt(2.0) * v_ac - v_dc > def->reverse_voltage)
            electric_fail(store, e, m, ELECTRIC_FAIL_REVERSE);
        else if (def->max_voltage > 0.0f && std::sqrt(v_dc * v_dc + v_ac * v_ac) > def->max_voltage)
            electric_fail(store, e, m, ELECTRIC_FAIL_VOLTAGE);
        else if (def->max_current > 0.0f && std::sqrt(i_dc * i_dc + i_ac * i_ac) > def->max_current)
            electric_fail(store, e, m, ELECTRIC_FAIL_CURRENT);
    }
}

// Clears the result before looking anything up, so a false return leaves zeros. Settings are taken
// from the member as it is now, while voltages and currents are those of the last solve.
bool electric_read(electric_store_t *store, int32_t x, int32_t y, int32_t z, electric_reading_t *out)
{
    if (!out)
        return false;
    memset(out, 0, sizeof *out);
    member_view_t view;
    electric_member_t *m = electric_member_get(store, x, y, z, &view);
    const block_electric_t *def = m ? electric_def_of(view.block) : nullptr;
    if (!m || !def)
        return false;
    // A member without nodes has no place in the current build; its measured fields stay zero and
    // solved stays 0.
    if (m->base_node >= 0)
        *out = m->reading;
    float r, emf;
    uint8_t mode;
    electric_record_effective(def, m, &r, &emf, &mode);
    out->element = def->element;
    out->kind = mode;
    out->resistance = r;
    if (def->element == ELECTRIC_ELEMENT_SOURCE)
        out->emf = emf;
    if (def->element == ELECTRIC_ELEMENT_MACHINE)
        out->k = electric_record_k(def, m);
    if (electric_element_has_value(def->element) || def->link_shift)
        out->value = electric_record_value(def, m);
    if (def->element == ELECTRIC_ELEMENT_BATTERY)
        out->charge = (float)m->state;
    out->broken = m->broken;
    out->winding_temperature = def->winding_heat_capacity > 0.0f ? m->winding_temperature : 0.0f;
    out->on = m->on;
    if (def->element == ELECTRIC_ELEMENT_LOGIC) {
        out->logic_out = m->logic_out;
        out->logic_off = m->logic_floating;
    }
    return true;
}

// Passes a pointer to the live reading, not a copy. It reports nothing while a rebuild is pending,
// because the element list then describes the previous layout.
void electric_element_each(electric_store_t *store, electric_element_fn_t fn, void *user)
{
    if (!store || !fn || store->rebuild)
        return;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        electric_member_t *m = electric_element_member(store, e);
        if (!m || m->base_node < 0)
            continue;
        fn(user, e->x, e->y, e->z, e->block, &m->reading);
    }
}
