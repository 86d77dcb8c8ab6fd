// Logic elements: digital parts inside an electric circuit. Their pins are
// circuit nodes read against the ground pin after each solve; their outputs
// drive nodes from the supply pin through an output resistance; their logic
// runs once per step, between solves. See electric.h.
#include "physics/machines/electric.h"

#include <cmath>
#include <cstring>

#include "physics/machines/cpu6502.h"

// Admittance in siemens of the supply to ground path and of the path that ties an input to its
// pull rail. It is small enough to load a circuit little, yet it gives an unconnected input a
// defined voltage.
#define _LEAK 1e-6
#define _POWERED 0.001
// The flag bits live in the element's logic_state. The clock and write flags can share bit 63
// because an element runs a single kind. The port needs its low 24 bits for data, so its flag also
// sits at the top.
#define _CLOCK_BIT 63
#define _WRITE_BIT 63
#define _PORT_WRITE_BIT 62

static const uint8_t _SEGMENTS[16] = {63, 6, 91, 79, 102, 109, 125, 7, 127, 111, 119, 124, 57, 94, 121, 113};

static uint64_t _mask(uint32_t bits)
{
    // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. For 4 bits the
    // result is 15.
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// A logic parameter truncated to a whole number, at most limit: converting a
// float beyond the integer's range is undefined.
static uint64_t _whole(double value, uint64_t limit)
{
    // Written as a negated comparison so that NaN also ends up as 0.
    if (!(value > 0.0))
        return 0;
    return value >= (double)limit ? limit : (uint64_t)value;
}

// A member's own table counts only while its block is settable and the flag is set. Otherwise the
// block's table is used, also when member is NULL.
uint64_t electric_logic_table(const block_electric_t *def, const electric_member_t *member)
{
    if (!def)
        return 0;
    if (def->logic_settable && member && member->logic_own_table)
        return member->logic_table;
    return def->logic_table;
}

// Fills both m and def even when it returns false, so callers must test the result before using
// either. A position without a member gives NULL for both.
static bool _logic_member(electric_store_t *store, int32_t x, int32_t y, int32_t z, electric_member_t **m,
                          const block_electric_t **def)
{
    member_view_t view;
    *m = electric_member_get(store, x, y, z, &view);
    *def = *m ? electric_def_of(view.block) : nullptr;
    return *def && (*def)->element == ELECTRIC_ELEMENT_LOGIC;
}

bool electric_logic_table_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t table)
{
    electric_member_t *m;
    const block_electric_t *def;
    if (!_logic_member(store, x, y, z, &m, &def) || !def->logic_settable)
        return false;
    uint32_t in = def->input_bit_count, out = def->output_bit_count;
    // Drops table bits that no input combination can reach. With 2 inputs and 1 output there are 1
    // << 2 = 4 used bits, so the mask is 15. Testing in <= 6 first keeps the shifts small, and a
    // table that fills 64 bits or more is kept whole.
    if (in <= 6 && ((uint64_t)out << in) < 64)
        table &= _mask(out * (1u << in));
    m->logic_table = table;
    // The flag is needed beside the table because 0 is a valid table of its own.
    m->logic_own_table = 1;
    store->save = 1;
    return true;
}

bool electric_logic_get(electric_store_t *store, int32_t x, int32_t y, int32_t z, electric_logic_info_t *out)
{
    electric_member_t *m;
    const block_electric_t *def;
    if (!out || !_logic_member(store, x, y, z, &m, &def))
        return false;
    // Clearing first leaves table at 0 for the kinds that do not use one. On a false return out is
    // left untouched.
    memset(out, 0, sizeof *out);
    if (def->logic_kind == ELECTRIC_LOGIC_TABLE || def->logic_kind == ELECTRIC_LOGIC_DECODER)
        out->table = electric_logic_table(def, m);
    out->logic_kind = def->logic_kind;
    out->input_pins = def->logic_inputs;
    out->output_pins = def->logic_outputs;
    out->input_bits = def->input_bit_count;
    out->output_bits = def->output_bit_count;
    out->io_mask = def->io_mask;
    out->memory_size = def->memory_size;
    return true;
}

// The element's first node: its terminal nodes are offsets from it.
static int32_t _base(const electric_element_t *e, const block_electric_t *def)
{
    // Example: with nodes[0] = 12 and terminal_node[0] = 2 the base is 10, and a pin with offset 5
    // is node 15. A supply pin without a node gives -1, which callers must check.
    return e->nodes[0] < 0 ? -1 : e->nodes[0] - def->terminal_node[0];
}

// The order is supply to ground, then inputs, then outputs. electric_logic_admittances must keep
// the same order and count, since entry p of one belongs to entry p of the other. out needs room
// for 1 + 2 * ELECTRIC_LOGIC_BITS_MAX pairs.
uint32_t electric_logic_pairs(const electric_element_t *e, electric_pair_t *out)
{
    const block_electric_t *def = electric_def_of(e->block);
    if (!def)
        return 0;
    int32_t base = _base(e, def), supply = e->nodes[0], ground = e->nodes[1];
    uint32_t n = 0;
    out[n++] = {supply, ground};
    for (uint32_t i = 0; i < def->input_bit_count && i < ELECTRIC_LOGIC_BITS_MAX; i++) {
        // The pull bit picks the rail an open input settles at, and so whether it reads as 1 or 0.
        bool pulled = (def->pull_mask >> i) & 1;
        // Without a base the pair is still written, with node -1, so that later pairs keep their
        // positions.
        out[n++] = {base < 0 ? -1 : base + def->input_nodes[i], pulled ? supply : ground};
    }
    for (uint32_t i = 0; i < def->output_bit_count && i < ELECTRIC_LOGIC_BITS_MAX; i++)
        out[n++] = {base < 0 ? -1 : base + def->output_nodes[i], ground};
    return n;
}

static double _output_resistance(const block_electric_t *def)
{
    // The fallback also keeps the divisions by this resistance away from zero.
    return def->output_resistance > 0.0f ? def->output_resistance : 1000.0;
}

uint32_t electric_logic_admittances(const block_electric_t *def, const electric_member_t *m, double *out)
{
    uint32_t n = 0;
    out[n++] = _LEAK;
    for (uint32_t i = 0; i < def->input_bit_count && i < ELECTRIC_LOGIC_BITS_MAX; i++)
        out[n++] = _LEAK;
    double g = 1.0 / _output_resistance(def);
    // A floating output keeps its entry with the open admittance instead of being left out. The
    // values therefore depend on logic_floating, and a change of that mask calls for a new
    // factorisation.
    for (uint32_t i = 0; i < def->output_bit_count && i < ELECTRIC_LOGIC_BITS_MAX; i++)
        out[n++] = (m->logic_floating >> i) & 1 ? ELECTRIC_OPEN_ADMITTANCE : g;
    return n;
}

// Drives the high outputs as current sources: the supply voltage over the output resistance, next
// to the same resistance to ground in the matrix. At 5 V and 1000 ohms that is 5 mA, which puts an
// unloaded output at 5 V. Low outputs inject nothing and are held by their resistance to ground.
void electric_logic_rhs(electric_solve_ctx_t *ctx, const electric_element_t *e, electric_member_t *m,
                        const block_electric_t *def)
{
    // Records the supply voltage this solve is driven with, taken from the previous reading. It
    // must be set before the early returns, because electric_logic_read and electric_logic_step
    // both compare or compute with it afterwards.
    m->logic_drive = m->logic_supply;
    if (m->logic_out == 0 || !(m->logic_drive > _POWERED))
        return;
    int32_t base = _base(e, def);
    if (base < 0)
        return;
    double current = m->logic_drive / _output_resistance(def);
    bool driven = false;
    for (uint32_t i = 0; i < def->output_bit_count && i < ELECTRIC_LOGIC_BITS_MAX; i++) {
        if (!((m->logic_out >> i) & 1) || ((m->logic_floating >> i) & 1))
            continue;
        electric_inject_dc(ctx->dc, base + def->output_nodes[i], e->nodes[0], current);
        driven = true;
    }
    int32_t node = e->nodes[0];
    // Marks the supply pin's circuit as having a DC source, but just when some output really
    // injected current.
    if (driven && node >= 0 && (uint32_t)node < ctx->store->node_count && ctx->store->node_circuit[node] >= 0)
        ctx->store->circuits[ctx->store->node_circuit[node]].dc_driven = 1;
}

void electric_logic_read(electric_solve_ctx_t *ctx, const electric_element_t *e, electric_member_t *m,
                         const block_electric_t *def)
{
    electric_reading_t *rd = &m->reading;
    int32_t supply = e->nodes[0], ground = e->nodes[1], base = _base(e, def);
    double vs = electric_v_dc(ctx, supply, ground);
    m->logic_supply = (float)vs;
    double rout = _output_resistance(def);
    // g is a current here, the amps one driven output takes from the supply. It uses logic_drive
    // rather than the new supply voltage, to match what electric_logic_rhs injected.
    double g = m->logic_drive > _POWERED ? m->logic_drive / rout : 0.0;
    uint64_t in = 0;
    double i_supply = vs * _LEAK;
    for (uint32_t i = 0; i < def->input_bit_count && i < ELECTRIC_LOGIC_BITS_MAX && base >= 0; i++) {
        double vin = electric_v_dc(ctx, base + def->input_nodes[i], ground);
        // The threshold is half the present supply and is strict: at 5 V an input of 2.6 V reads 1
        // and one of exactly 2.5 V reads 0. Without power all inputs read 0.
        if (vs > _POWERED && vin > vs / 2.0)
            in |= 1ull << i;
        // Inputs pulled to ground take their leak current from the signal, so they add nothing to
        // the supply current.
        if ((def->pull_mask >> i) & 1)
            i_supply += (vs - vin) * _LEAK;
    }
    // Power over every pair: admittance x (V_dc^2 + |V_ac|^2), plus what the
    // driven outputs draw from the supply.
    electric_pair_t pairs[ELECTRIC_PAIRS_MAX];
    double y[ELECTRIC_PAIRS_MAX];
    uint32_t np = electric_logic_pairs(e, pairs), ny = electric_logic_admittances(def, m, y);
    double power = 0.0;
    for (uint32_t p = 0; p < np && p < ny; p++) {
        double v_dc = electric_v_dc(ctx, pairs[p].a, pairs[p].b);
        electric_complex_t v_ac;
        electric_v_ac(&v_ac, ctx, pairs[p].a, pairs[p].b);
        power += y[p] * (v_dc * v_dc + std::norm(v_ac));
    }
    for (uint32_t i = 0; i < def->output_bit_count && i < ELECTRIC_LOGIC_BITS_MAX && base >= 0; i++) {
        if (!((m->logic_out >> i) & 1) || ((m->logic_floating >> i) & 1))
            continue;
        i_supply += g;
        // The loop over pairs covered the output's path to ground; this adds the drop from supply
        // to output. For 5 V and 1000 ohms with the output held at 0 V, the pair gives 0 and this
        // gives 5 V * 5 mA = 25 mW.
        power += electric_v_dc(ctx, supply, base + def->output_nodes[i]) * g;
    }
    electric_complex_t v_ac;
    electric_v_ac(&v_ac, ctx, supply, ground);
    rd->v_dc = (float)vs;
    rd->v_ac = (float)std::abs(v_ac);
    rd->i_dc = (float)i_supply;
    rd->i_ac = 0.0f;
    rd->power = (float)power;
    rd->heat = (float)power;
    m->logic_in = in;
    rd->logic_in = in;
    rd->logic_out = m->logic_out;
    rd->logic_off = m->logic_floating;
    // Signals the first reading and later changes. The separate flag lets a first reading of all
    // zeros through, which comparing the bits alone would miss.
    if (def->show_inputs && (!m->logic_signalled || m->logic_signalled_bits != in)) {
        electric_signal_push(ctx->store, e->x, e->y, e->z, (uint32_t)in);
        m->logic_signalled = 1;
        m->logic_signalled_bits = in;
    }
}

// One element's step; writes the new outputs, floating mask and state.
static void _logic_kind_step(electric_store_t *store, const electric_element_t *e, electric_member_t *m,
                             const block_electric_t *def, uint64_t *outputs, uint64_t *floating, uint64_t *state)
{
    bool powered = m->logic_supply > _POWERED;
    uint64_t raw = m->logic_in;
    // in is 0 without power and limited to the declared bits. The memory and processor cases use
    // raw instead and check the power themselves.
    uint64_t in = powered ? raw & _mask(def->input_bit_count) : 0;
    uint32_t out_bits = def->output_bit_count;
    uint64_t s = *state;
    uint64_t out = 0, off = 0;
    bool clock_in = false;
    // Stores the clock level in the state and reports a change from low to high. It has to run on
    // each step of a clocked kind, or a later step would compare with an outdated level. Without
    // power the clock counts as low, so a clock that is high when power returns makes an edge.
    auto rising = [&](bool clock) {
        bool was = (s >> _CLOCK_BIT) & 1;
        clock_in = true;
        s = (s & ~(1ull << _CLOCK_BIT)) | ((uint64_t)clock << _CLOCK_BIT);
        return clock && !was;
    };
    auto q_get = [&]() { return s & 0xFFFF; };
    auto q_set = [&](uint64_t q) { s = (s & ~0xFFFFull) | (q & 0xFFFF); };
    // Bit 0 is the stored bit and bit 1 its inverse: stored 1 gives 1, stored 0 gives 2. Without
    // power both are low, though the stored bit remains.
    auto two_outputs = [&]() { return powered ? (q_get() & 1 ? 1ull : 2ull) : 0ull; };
    double value = electric_record_value(def, m);

    switch (def->logic_kind) {
    case ELECTRIC_LOGIC_TABLE: {
        uint64_t table = electric_logic_table(def, m);
        // The table holds out_bits bits per input combination, lowest first. With 2 output bits,
        // input 3 reads bits 6 and 7. The remainder keeps the shift below 64.
        out = powered ? (table >> ((in * out_bits) % 64)) & _mask(out_bits) : 0;
        break;
    }
    case ELECTRIC_LOGIC_CLOCK: {
        if (!powered) {
            s = 0;
            out = 0;
            break;
        }
        uint64_t count = (s & 0xFFFFFFFFull) + 1;
        // The step counter holds 32 bits: longer periods end at its top.
        uint64_t period = value >= 1.0 ? _whole(value, 0x100000000ull) : 1;
        out = m->logic_out & 1;
        // The period is the number of steps between toggles, so a full cycle takes twice that.
        // With period 3 the count goes 1, 2, 3, then the output flips and the count restarts at 0.
        if (count >= period) {
            out ^= 1;
            count = 0;
        }
        s = (s & ~0xFFFFFFFFull) | count;
        break;
    }
    case ELECTRIC_LOGIC_DELAY: {
        // The state is a history of input bits with the newest in bit 0. A delay of 1 passes on
        // the current reading, and a delay of 3 the one from two steps before. 64 bits is why the
        // delay ends at 64.
        s = (s << 1) | (in & 1);
        uint32_t n = value < 1.0 ? 1 : value > 64.0 ? 64 : (uint32_t)value;
        out = powered ? (s >> (n - 1)) & 1 : 0;
        break;
    }
    case ELECTRIC_LOGIC_EDGE: {
        bool now = in & 1, was = s & 1;
        s = (s & ~1ull) | (now ? 1 : 0);
        // Bit 0 of logic_edge selects rising edges and bit 1 falling ones. The previous level is
        // updated on the same step, so the output pulse lasts one step.
        if (now && !was && (def->logic_edge & 1))
            out = 1;
        else if (!now && was && (def->logic_edge & 2))
            out = 1;
        break;
    }
    case ELECTRIC_LOGIC_SR_LATCH:
        // Reset is tested first, so it wins when both inputs are high.
        if (in & 2)
            q_set(0);
        else if (in & 1)
            q_set(1);
        out = two_outputs();
        break;
    case ELECTRIC_LOGIC_D_LATCH:
        if (in & 2)
            q_set(in & 1);
        out = two_outputs();
        break;
    case ELECTRIC_LOGIC_D_FLIPFLOP:
        if (rising(in & 2))
            q_set(in & 1);
        out = two_outputs();
        break;
    case ELECTRIC_LOGIC_JK_FLIPFLOP:
        if (rising(in & 2)) {
            bool j = in & 1, k = in & 4;
            if (j && k)
                q_set(q_get() ^ 1);
            else if (j)
                q_set(1);
            else if (k)
                q_set(0);
        }
        out = two_outputs();
        break;
    case ELECTRIC_LOGIC_REGISTER:
        // The edge test stands first so that the clock level is stored even with the enable bit
        // low. An edge without enable is lost; raising enable later loads nothing.
        if (rising((in >> 16) & 1) && ((in >> 17) & 1))
            q_set(in & 0xFFFF);
        out = powered ? q_get() : 0;
        break;
    case ELECTRIC_LOGIC_SHIFT_REGISTER:
        if (rising(in & 2))
            q_set(((q_get() << 1) | (in & 1)) & 0xFFFF);
        out = powered ? q_get() : 0;
        break;
    case ELECTRIC_LOGIC_COUNTER: {
        bool clock = in & 1;
        // Evaluated before the reset test so that the clock is tracked during reset. Otherwise a
        // clock already high when reset ends would count as a new edge.
        bool rise = rising(clock);
        if (in & 2)
            q_set(0);
        else if (rise)
            q_set((q_get() + 1) & 0xFFFF);
        out = powered ? q_get() : 0;
        break;
    }
    case ELECTRIC_LOGIC_MUX:
        out = powered ? (in >> ((in >> 16) & 15)) & 1 : 0;
        break;
    case ELECTRIC_LOGIC_DEMUX:
        // Bit 0 is the data and bits 1 to 4 choose the output. Input 7 has data 1 and selection 3,
        // which gives 8.
        out = powered && (in & 1) ? 1ull << ((in >> 1) & 15) : 0;
        break;
    case ELECTRIC_LOGIC_SEG7: {
        // Picks which group of four input bits is shown. The remainder is taken before the
        // conversion so that a large value still fits; 6 gives 2, hence input bits 8 to 11.
        uint32_t w = value >= 1.0 ? (uint32_t)(std::fmod(std::trunc(value), 4.0)) : 0;
        out = powered ? _SEGMENTS[(in >> (4 * w)) & 0xF] : 0;
        break;
    }
    case ELECTRIC_LOGIC_DISPLAY:
        out = 0;
        break;
    case ELECTRIC_LOGIC_MEMORY: {
        off = _mask(out_bits);
        bool enabled = powered && ((raw >> 17) & 1);
        if (!enabled) {
            // Leaving the write state makes the next write wait its first step again.
            s &= ~(1ull << _WRITE_BIT);
            out = 0;
            break;
        }
        uint32_t size = def->memory_size;
        uint8_t *bytes = size ? electric_memory_bytes(store, e->x, e->y, e->z, size) : nullptr;
        // The mask wraps addresses for sizes that are powers of two: with 256 bytes, 0x1234
        // becomes 0x34. Other sizes would leave some bytes unreachable.
        uint32_t address = (uint32_t)(raw & 0xFFFF) & (size ? size - 1 : 0);
        if ((raw >> 16) & 1) {
            s &= ~(1ull << _WRITE_BIT);
            out = bytes ? bytes[address] : 0;
            off = _mask(out_bits) & ~0xFFull;
        } else {
            // A write takes effect from the second step in a row: the first just sets the flag,
            // giving address and data a step to settle. While it is held, later steps write to
            // whatever address is then present.
            bool held = (s >> _WRITE_BIT) & 1;
            s |= 1ull << _WRITE_BIT;
            if (held && bytes) {
                uint8_t data = (uint8_t)(raw >> 18);
                if (bytes[address] != data) {
                    bytes[address] = data;
                    store->save = 1;
                }
            }
            out = 0;
        }
        break;
    }
    case ELECTRIC_LOGIC_CPU6502: {
        const uint64_t data_bus = _mask(16) << 17;
        uint8_t *bytes = electric_memory_bytes(store, e->x, e->y, e->z, ELECTRIC_PROCESSOR_STATE_SIZE);
        if (!bytes) {
            out = 0;
            off = data_bus;
            break;
        }
        cpu6502_t cpu;
        // The processor is kept in the element's memory bytes and copied in and out around the
        // step. ELECTRIC_PROCESSOR_STATE_SIZE must therefore be at least sizeof(cpu6502_t).
        memcpy(&cpu, bytes, sizeof cpu);
        if (!powered) {
            cpu6502_power_on(&cpu);
            s &= ~(1ull << _CLOCK_BIT);
            out = 1ull << 16;
            off = data_bus;
        } else {
            if (rising(raw & 1)) {
                // Input bits 1 to 3 are active low and are inverted here; bits 4 to 11 carry the
                // data bus.
                cpu6502_cycle(&cpu, (uint8_t)(raw >> 4), !((raw >> 1) & 1), !((raw >> 2) & 1), !((raw >> 3) & 1));
                store->save = 1;
            }
            if (cpu.pending_write) {
                // In a write cycle output bit 16 follows the clock, so it is low just during the
                // low half, and the data byte is driven on bits 17 to 24. In a read cycle bit 16
                // stays high and the data bits float.
                out = cpu.pending_addr | ((raw & 1) << 16) | ((uint64_t)cpu.pending_data << 17);
                off = _mask(8) << 25;
            } else {
                out = cpu.pending_addr | (1ull << 16);
                off = data_bus;
            }
        }
        memcpy(bytes, &cpu, sizeof cpu);
        break;
    }
    case ELECTRIC_LOGIC_DECODER: {
        uint64_t range = electric_logic_table(def, m);
        // Both ends are included. A table of 0x80FF8000 selects addresses 0x8000 to 0x80FF; a
        // first above last selects none.
        uint64_t first = range & 0xFFFF, last = (range >> 16) & 0xFFFF, address = in & 0xFFFF;
        out = powered && address >= first && address <= last ? 1 : 0;
        break;
    }
    case ELECTRIC_LOGIC_PORT: {
        uint32_t v = (uint32_t)_whole(value, 3); // 1 and 2 are modes; anything else acts alike
        uint64_t l = s & 0xFF, h = (s >> 8) & 0xFF, p = (s >> 16) & 0xFF;
        bool write_flag = (s >> _PORT_WRITE_BIT) & 1;
        bool enable = in & 1, read = (in >> 1) & 1;
        uint64_t a = (in >> 2) & 0xFF, b = (in >> 18) & 0xFF;
        // Mode 1 collects inputs that went high since the previous step: a = 5 with p = 1 adds 4.
        // Collected bits stay set until a write replaces them, so p must be updated after this
        // line.
        if (v == 1)
            l |= a & ~p;
        p = a;
        const uint64_t high = _mask(16) << 16;
        bool stop = false;
        if (powered && enable && !read) {
            // As in the memory, the first step of a write keeps the old value and the following
            // ones take b.
            uint64_t held = write_flag ? b : h;
            if (v == 1 && write_flag)
                l = b;
            h = held;
            write_flag = true;
        } else {
            write_flag = false;
            if (!powered) {
                out = 0;
                off = high;
                stop = true;
            }
        }
        if (!stop) {
            if (enable && read && v != 2) {
                out = h | ((v == 1 ? l : a) << 16);
                off = _mask(8) << 24;
            } else {
                out = h;
                off = high;
            }
        }
        // Packs the three bytes and the write flag back; the other state bits pass through
        // unchanged.
        s = (s & ~(0xFFFFFFull | (1ull << _PORT_WRITE_BIT))) | l | (h << 8) | (p << 16) |
            ((uint64_t)write_flag << _PORT_WRITE_BIT);
        break;
    }
    default:
        break;
    }
    (void)clock_in;
    *outputs = out;
    *floating = off;
    *state = s;
}

// Returns true when a new solve is needed to bring the outputs into effect. Inputs come from the
// last reading, so a change passes through one element per step, whatever the order of the loop.
bool electric_logic_step(electric_store_t *store)
{
    if (!store)
        return false;
    bool any = false;
    // Nothing in a step adds or removes members, so the element members stay
    // put; neighbouring elements are mostly of one block.
    electric_member_t **members = electric_element_members(store);
    uint16_t def_block = 0;
    const block_electric_t *def = nullptr;
    bool def_known = false;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        if (e->kind != ELECTRIC_ELEMENT_LOGIC)
            continue;
        // Without the member array each element is looked up on its own, with the same result.
        electric_member_t *m = members ? members[i] : electric_element_member(store, e);
        if (!def_known || e->block != def_block) {
            def = electric_def_of(e->block);
            def_block = e->block;
            def_known = true;
        }
        if (!m || !def || m->broken)
            continue;
        uint64_t outputs = 0, floating = 0, state = m->logic_state;
        _logic_kind_step(store, e, m, def, &outputs, &floating, &state);
        if (state != m->logic_state) {
            m->logic_state = state;
            store->save = 1;
        }
        if (floating != m->logic_floating) {
            m->logic_floating = floating;
            m->changed = 1;
            // The floating mask changes admittances, so the matrix must be factorised again; a
            // change of output levels alone affects just the injected currents.
            store->refactor = 1;
            store->save = 1;
            any = true;
        }
        double supply = m->logic_supply, drive = m->logic_drive;
        // High outputs follow the supply, so they are driven again once it has moved by more than
        // 0.01 percent. At 5 V the limit is 0.5 mV; the tolerance keeps tiny differences from
        // asking for solves without end.
        bool supply_moved = std::fabs(supply - drive) > 1e-4 * std::fabs(supply);
        if (outputs != m->logic_out || (outputs != 0 && supply_moved)) {
            m->logic_out = outputs;
            store->save = 1;
            any = true;
        }
    }
    return any;
}
