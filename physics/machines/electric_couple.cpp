// Element coupling: between the solves of one call, diodes, switches,
// batteries, converters and machines read the last solution and choose their
// next operating point. See electric.h.
#include "physics/machines/electric.h"

#include <cmath>

// Dead band in volts or amperes, depending on the comparison; it keeps rounding noise at a
// threshold from toggling an element between solves.
static const double _MARGIN = 1e-6;

// A negative node index stands for the 0 V reference, so it is tested before it can index the
// array.
double electric_v_dc(const electric_solve_ctx_t *ctx, int32_t a, int32_t b)
{
    double va = a >= 0 ? ctx->dc[a] : 0.0;
    double vb = b >= 0 ? ctx->dc[b] : 0.0;
    return va - vb;
}

void electric_v_ac(electric_complex_t *out, const electric_solve_ctx_t *ctx, int32_t a, int32_t b)
{
    electric_complex_t va = a >= 0 ? ctx->ac[a] : 0.0;
    electric_complex_t vb = b >= 0 ? ctx->ac[b] : 0.0;
    *out = va - vb;
}

// Interpolates linearly by state of charge: 10 V empty, 12 V full and half the charge left give 11
// V. A non-positive capacity counts as empty.
float electric_battery_emf(const block_electric_t *def, const electric_member_t *member)
{
    if (!def)
        return 0.0f;
    float r, e1;
    uint8_t mode;
    electric_record_effective(def, member, &r, &e1, &mode);
    double q_max = electric_record_value(def, member);
    double soc = q_max > 0.0 && member ? member->state / q_max : 0.0;
    soc = soc < 0.0 ? 0.0 : soc > 1.0 ? 1.0 : soc;
    return (float)(def->emf_empty + soc * ((double)e1 - def->emf_empty));
}

// Resistance that the rest of the circuit shows between a and b. The factor must belong to their
// common circuit, and work must hold that circuit's node_count entries, which are overwritten.
// INFINITY means no usable path.
float electric_port_r_th(electric_store_t *store, int32_t a, int32_t b, double own_admittance,
                         const electric_factor_t *factor, electric_complex_t *work)
{
    if (!store || !factor || !factor->valid || a < 0 || b < 0 || (uint32_t)a >= store->node_count ||
        (uint32_t)b >= store->node_count)
        return INFINITY;
    int32_t c = store->node_circuit[a];
    if (c < 0 || c != store->node_circuit[b])
        return INFINITY;
    const electric_circuit_t *circuit = &store->circuits[c];
    for (uint32_t i = 0; i < circuit->node_count; i++)
        work[i] = 0.0;
    // With one ampere in at a and out at b, the voltage difference equals the impedance z. For z =
    // 2 and an own admittance of 0.25, g = 0.25, so the rest has 4 ohms.
    work[store->node_local[a]] += 1.0;
    work[store->node_local[b]] -= 1.0;
    electric_factor_solve(factor, work);
    double z = (work[store->node_local[a]] - work[store->node_local[b]]).real();
    double g = 1.0 / z - own_admittance;
    return g > 1e-12 ? (float)(1.0 / g) : INFINITY;
}

// Returns true only if the on flag flipped. The meaning of value depends on the kind: diode
// forward voltage, switch threshold or battery capacity.
bool electric_switching_update(electric_solve_ctx_t *ctx, const electric_element_t *e, electric_member_t *m,
                               float value)
{
    const block_electric_t *def = electric_def_of(e->block);
    if (!def)
        return false;
    float r, emf;
    uint8_t mode;
    electric_record_effective(def, m, &r, &emf, &mode);
    bool on = m->on != 0;
    bool next = on;
    switch (e->kind) {
    case ELECTRIC_ELEMENT_DIODE: {
        double v = electric_v_dc(ctx, e->nodes[0], e->nodes[1]);
        // A conducting diode is judged by its current, a blocking one by its voltage.
        if (on)
            next = r > 0.0f ? !((v - value) / r < -_MARGIN) : true;
        else
            next = v > value + _MARGIN;
        break;
    }
    case ELECTRIC_ELEMENT_SWITCH: {
        double v = electric_v_dc(ctx, e->nodes[0], e->nodes[2]);
        if (on)
            next = !(v < value - _MARGIN);
        else
            next = v > value + _MARGIN;
        break;
    }
    case ELECTRIC_ELEMENT_BATTERY: {
        double v = electric_v_dc(ctx, e->nodes[0], e->nodes[1]);
        double e_b = electric_battery_emf(def, m), q = m->state, q_max = value;
        if (on) {
            if (r <= 0.0f)
                break;
            // Positive current charges. With v = 11, e_b = 12 and r = 0.5 it is -2 A, so the
            // battery stays connected only while charge is left.
            double i = (v - e_b) / r;
            if (i < -_MARGIN)
                next = q > 0.0;
            else if (i > _MARGIN)
                next = q_max > q;
        } else if (q_max > 0.0) {
            // Without a current to read, voltage against emf tells which way it would flow; the
            // stored charge must allow that direction.
            next = (v < e_b - _MARGIN && q > 0.0) || (v > e_b + _MARGIN && q_max > q);
        }
        break;
    }
    default:
        return false;
    }
    if (next == on)
        return false;
    m->on = next ? 1 : 0;
    electric_circuit_mark_dirty(ctx->store, e->nodes[0]);
    return true;
}

// Presents the input as conductance g less a source current f, and the output as voltage conv_set
// behind r. Returns true when this operating point moved noticeably.
bool electric_converter_update(electric_solve_ctx_t *ctx, const electric_element_t *e, electric_member_t *m,
                               float r, uint8_t mode, const block_electric_t *def)
{
    const int32_t in_a = e->nodes[0], in_b = e->nodes[1], out_a = e->nodes[2], out_b = e->nodes[3];
    bool input_ac = def->from_ac != 0;
    electric_complex_t vin_ac(0.0, 0.0);
    double rin;
    if (input_ac) {
        electric_v_ac(&vin_ac, ctx, in_a, in_b);
        rin = std::abs(vin_ac);
    } else {
        double v = electric_v_dc(ctx, in_a, in_b);
        rin = v > 0.0 ? v : 0.0;
    }
    double p = electric_record_value(def, m);
    double target = rin * p;
    double out_v;
    if (mode == ELECTRIC_MODE_AC) {
        electric_complex_t v2;
        electric_v_ac(&v2, ctx, out_a, out_b);
        out_v = v2.real();
    } else {
        out_v = electric_v_dc(ctx, out_a, out_b);
    }
    bool running = m->on != 0;
    double y = running && r > 0.0f ? 1.0 / r : ELECTRIC_OPEN_ADMITTANCE;
    // conv_set still holds the set point from the previous update. With conv_set = 10, out_v = 8
    // and r = 1, 2 A flow out; r_th = 3 then puts 8 - 2 * 3 = 2 V behind the output.
    double out_i = ((double)m->conv_set - out_v) * y;
    if (std::isfinite(m->r_th))
        out_v = out_v - out_i * m->r_th;

    bool changed = false;
    bool next = running;
    // Conversion between AC and DC is one-way: it stops on reverse current and starts once the
    // target exceeds the output voltage. With the same kind on both sides it keeps running.
    if (input_ac != (mode == ELECTRIC_MODE_AC)) {
        if (running && out_i < -_MARGIN)
            next = false;
        else if (!running)
            next = target > out_v + _MARGIN;
    } else {
        next = true;
    }
    bool started = next && !running;
    double g = 0.0, f = 0.0;
    if (next) {
        double total = (double)m->r_th + r;
        if (p > 0.0 && r > 0.0f && std::isfinite(total)) {
            // Input current is g * vin - f. For p = 0.5, total = 2, efficiency 1 and out_v = 4, g
            // = 0.125 and f = 1, so 10 V draws 0.25 A, matching 0.5 A out at 5 V.
            g = p * p / (total * ctx->efficiency);
            f = out_v * p / (total * ctx->efficiency);
        }
        if (mode == ELECTRIC_MODE_DC && def->ripple > 0.0f && m->conv_set > 0.001f && r > 0.0f) {
            electric_complex_t w2;
            electric_v_ac(&w2, ctx, out_a, out_b);
            double s = m->conv_set, rho = def->ripple;
            // The ripple power j is referred to the input by dividing by its squared voltage, (s /
            // p)².
            double j = rho * s * (rho * s - w2.real()) / r;
            if (j > 0.0)
                g += j * p * p / (ctx->efficiency * s * s);
        }
        if (started)
            changed = true;
    }
    double set_point, threshold;
    // A non-finite result must not reach the stored state, so the converter falls back to drawing
    // nothing.
    if (!std::isfinite(target) || !std::isfinite(g) || !std::isfinite(f)) {
        g = f = set_point = 0.0;
        threshold = 1e-12;
    } else {
        g = g > 1e6 ? 1e6 : g;
        threshold = 0.001 * (g > 1e-9 ? g : 1e-9);
        set_point = target;
    }
    bool g_changed = std::fabs(g - m->conv_g) > threshold;
    if (g_changed)
        changed = true;
    if (next != running)
        changed = true;
    float cos_p = 1.0f, sin_p = 0.0f;
    if (rin > 1e-6 && input_ac) {
        cos_p = (float)(vin_ac.real() / rin);
        sin_p = (float)(vin_ac.imag() / rin);
    }
    if (!changed) {
        double f_scale = std::fabs(f) > 1e-6 ? std::fabs(f) : 1e-6;
        double t_scale = target > 0.001 ? target : 0.001;
        if (std::fabs(f - m->conv_f) > 0.001 * f_scale || std::fabs(set_point - m->conv_set) > 0.001 * t_scale)
            changed = true;
    }
    // Stored even when nothing counts as changed, so the next call compares with these values. A
    // new g dirties the input circuit, a start or stop the output circuit.
    m->on = next ? 1 : 0;
    m->conv_set = (float)set_point;
    m->conv_g = (float)g;
    m->conv_f = (float)f;
    m->conv_cos = cos_p;
    m->conv_sin = sin_p;
    if (g_changed)
        electric_circuit_mark_dirty(ctx->store, in_a);
    if (next != running)
        electric_circuit_mark_dirty(ctx->store, out_a);
    return changed;
}

// Picks generator (1), motor (-1) or idle (0) and derives a torque line over speed from it. A
// state change is signalled through store->resolve, not the return value.
bool electric_machine_update(electric_solve_ctx_t *ctx, const electric_element_t *e, electric_member_t *m, float r,
                             uint8_t mode)
{
    const block_electric_t *def = electric_def_of(e->block);
    double v;
    if (mode == ELECTRIC_MODE_AC) {
        electric_complex_t vac;
        electric_v_ac(&vac, ctx, e->nodes[0], e->nodes[1]);
        v = vac.real();
    } else {
        v = electric_v_dc(ctx, e->nodes[0], e->nodes[1]);
    }
    double k = electric_record_k(def, m), eta = ctx->efficiency;
    int8_t old_state = m->machine_state;
    int8_t state = 0;
    double torque0 = 0.0, slope = 0.0, threshold = 1e-6;
    if (std::isfinite(m->r_th) && k > 0.0 && r > 0.0f && !m->broken) {
        double raw = k * m->omega;
        double emf = old_state < 1 ? raw : eta * k * m->omega;
        // Removes the machine's own current from the terminal voltage: emf = 12, v = 10, r = 1 and
        // r_th = 2 give vth = 6.
        double vth = v - (emf - v) * m->r_th / r;
        double total = (double)r + m->r_th;
        double gen0 = k * vth / total, mot0 = eta * k * vth / total, sl = eta * k * k / total;
        // With vth = 10 and eta = 0.9, raw = 12 generates and raw = 9 drives. At raw = 10.5
        // neither test holds, so the old state stays, which prevents flapping.
        if (eta * raw * (eta * raw - vth) > 0.0) {
            state = 1;
            torque0 = gen0;
            slope = sl;
        } else if ((vth - raw) * vth > 0.0 && (vth - raw) * raw >= 0.0) {
            state = -1;
            torque0 = mot0;
            slope = sl;
        } else {
            state = old_state;
            if (state == -1) {
                torque0 = mot0;
                slope = sl;
            } else if (state == 1) {
                torque0 = gen0;
                slope = sl;
            }
        }
        threshold = 0.001 * std::fmax(std::fabs(torque0), 0.001);
    }
    m->machine_state = state;
    if (state != old_state)
        ctx->store->resolve = 1;
    bool moved = std::fabs(torque0 - m->torque0) > threshold ||
                 std::fabs(slope - m->torque_slope) > 0.001 * std::fmax(slope, 1e-6);
    m->torque0 = (float)torque0;
    m->torque_slope = (float)slope;
    if (!moved)
        return false;
    // The callback runs only when the line moved by more than about 0.1 %, sparing the receiver
    // needless updates.
    if (ctx->ops && ctx->ops->machine_curve)
        ctx->ops->machine_curve(ctx->ops->user, e->x, e->y, e->z, (float)torque0, (float)slope);
    return true;
}
