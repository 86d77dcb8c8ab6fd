// Block electric definitions: reads a block's "electric" object (terminals,
// links, element, limits, winding) into its block_electric_t. Every complaint
// is one warning naming the block; a refused element leaves the block with
// terminals and links but no element.
#include "content/block_electric.h"

#include <cfloat>
#include <cstring>

#include "engine/json.h"
#include "engine/logger.h"
#include "engine/str.h"

// Turns a block's JSON into one fixed-size record. Terminals are read first and each is given a
// run of node numbers; links and logic pins are then resolved to those numbers, so that order
// cannot change. The element type is looked up in a static table, a logic element passes through a
// second table and a pin mapping, and the numeric parameters are read only once the element is
// accepted. All steps share the record and append to its counts and masks, so it must start zeroed
// and be filled once.
#define BLOCKS_TAG "Blocks"

// Pin or bit counts a kind fixes; -1 means "from the definition".
struct _logic_kind_t {
    const char *name;
    int input_pins;
    int output_pins;
    // Bits count nodes, not pins: a plain pin gives 1 and a bus pin 16, and outputs named in "io"
    // add to the input total. A mux with 5 input pins and 20 bits thus needs one bus and four
    // plain pins, 16 + 4.
    int input_bits;
    int output_bits;
};

// The row index is stored as logic_kind, so rows must stay in the order of the ELECTRIC_LOGIC_*
// codes. A new code without a row would leave a null name for the lookup to compare.
static const _logic_kind_t _LOGIC_KINDS[ELECTRIC_LOGIC_KIND_COUNT] = {
    {"table", -1, -1, -1, -1},      {"clock", 0, 1, 0, 1},          {"delay", 1, 1, 1, 1},
    {"edge", 1, 1, 1, 1},           {"sr_latch", 2, 2, 2, 2},       {"d_latch", 2, 2, 2, 2},
    {"d_flipflop", 2, 2, 2, 2},     {"jk_flipflop", 3, 2, 3, 2},    {"register", 3, 1, 18, 16},
    {"shift_register", 2, 1, 2, 16}, {"counter", 2, 1, 2, 16},      {"mux", 5, 1, 20, 1},
    {"demux", 5, 1, 5, 16},         {"seg7", 1, 1, 16, 16},         {"display", -1, 0, -1, 0},
    {"memory", 3, 1, 34, 16},       {"cpu6502", 4, 3, 20, 33},      {"decoder", 1, 1, 16, 1},
    {"port", 3, 2, 34, 32},
};

// For logic, the terminal count here is only a starting value, which _electric_logic_parse
// replaces with the pin count plus 2.
struct _element_kind_t {
    const char *name;
    uint8_t code;
    uint8_t terminals; // needed (logic: plus its pins)
    uint8_t plain;     // terminals 0..plain-1 must not be buses
};

// Searched by name, with the code in its own column, so the row order carries no meaning here.
static const _element_kind_t _ELEMENT_KINDS[] = {
    {"load", ELECTRIC_ELEMENT_LOAD, 2, 2},           {"source", ELECTRIC_ELEMENT_SOURCE, 2, 2},
    {"machine", ELECTRIC_ELEMENT_MACHINE, 2, 2},     {"converter", ELECTRIC_ELEMENT_CONVERTER, 4, 4},
    {"capacitor", ELECTRIC_ELEMENT_CAPACITOR, 2, 2}, {"inductor", ELECTRIC_ELEMENT_INDUCTOR, 2, 2},
    {"diode", ELECTRIC_ELEMENT_DIODE, 2, 2},         {"switch", ELECTRIC_ELEMENT_SWITCH, 3, 3},
    {"battery", ELECTRIC_ELEMENT_BATTERY, 2, 2},     {"logic", ELECTRIC_ELEMENT_LOGIC, 2, 2},
};

// The value when present and above 0, else fallback.
static float _electric_positive(const json_value_t *object, const char *key, float fallback)
{
    double value = 0.0;
    // Zero and negative numbers count as absent: a resistance of -5 becomes the fallback 1.0. With
    // a fallback of 0, the caller cannot tell a bad value from a missing one.
    return json_member_number(object, key, &value) && value > 0.0 ? json_to_f32(value) : fallback;
}

static bool _electric_bool(const json_value_t *object, const char *key)
{
    const json_value_t *value = json_member(object, key);
    // Only a JSON true counts; a number or a string such as "true" reads as false.
    return value && value->IsBool() && value->GetBool();
}

// A non-negative integer member, clamped to 255; fallback when absent or not an integer.
static uint32_t _electric_count(const json_value_t *object, const char *key, uint32_t fallback)
{
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsInt64())
        return fallback;
    int64_t count = value->GetInt64();
    // The clamp keeps the result within the uint8_t pin counts it is stored in: -3 gives 0 and 300
    // gives 255.
    return count < 0 ? 0 : count > 255 ? 255 : (uint32_t)count;
}

// Takes a length so that the part of "D.3" before the dot can be compared without copying it. The
// stored length must match too, so "D" does not match a terminal named "D1".
static bool _electric_name_is(const block_electric_t *e, uint32_t terminal, const char *name, size_t len)
{
    const char *stored = e->terminal_names[terminal];
    return strnlen(stored, ELECTRIC_NAME_SIZE) == len && memcmp(stored, name, len) == 0;
}

// Returns the first match, so when two terminals share a name, references reach only the earlier
// one.
static int _electric_terminal_find(const block_electric_t *e, const char *name, size_t len)
{
    for (uint32_t t = 0; t < e->terminal_count && t < ELECTRIC_TERMINALS_MAX; t++)
        if (_electric_name_is(e, t, name, len))
            return (int)t;
    return -1;
}

// A plain terminal is named bare and a bus only with a bit; the mixed forms fail. If bus "D"
// starts at node 1, "D.3" gives node 4 and bit 3, while "D" alone gives -1. It reads terminal_node
// and bus_mask, so terminals must already be parsed.
int32_t _block_electric_node_parse(const block_electric_t *electric, const char *ref, uint8_t *bit)
{
    // Set before any check, so every failing return leaves the caller with a defined bit value.
    if (bit)
        *bit = ELECTRIC_BIT_NONE;
    if (!electric || !ref)
        return -1;
    // The last dot splits the reference, so everything before it, earlier dots included, is taken
    // as the terminal name.
    const char *dot = strrchr(ref, '.');
    if (!dot) {
        int t = _electric_terminal_find(electric, ref, strlen(ref));
        if (t < 0 || (electric->bus_mask & (1u << t)))
            return -1;
        return electric->terminal_node[t];
    }
    const char *digits = dot + 1;
    // Without this test "D." would skip the digit loop and pass as bit 0.
    if (*digits == '\0')
        return -1;
    uint32_t number = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        number = number * 10 + (uint32_t)(*p - '0');
        // Testing after each digit rejects "16" and above, and also stops a long digit string
        // before the number can overflow.
        if (number >= ELECTRIC_BUS_WIDTH)
            return -1;
    }
    int t = _electric_terminal_find(electric, ref, (size_t)(dot - ref));
    if (t < 0 || !(electric->bus_mask & (1u << t)))
        return -1;
    if (bit)
        *bit = (uint8_t)number;
    // A bus holds consecutive nodes, so the bit number is simply an offset from its first node.
    return electric->terminal_node[t] + (int32_t)number;
}

static void _electric_terminals_parse(const char *block, const json_value_t *terminals, block_electric_t *e)
{
    if (!terminals || !terminals->IsArray())
        return;
    for (const json_value_t &entry : terminals->GetArray()) {
        // Terminals past the limit are dropped with a single warning, and those already read are
        // kept.
        if (e->terminal_count >= ELECTRIC_TERMINALS_MAX) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': at most %d electric terminals", block,
                       ELECTRIC_TERMINALS_MAX);
            return;
        }
        uint32_t t = e->terminal_count;
        float *at = e->terminal_at[t];
        // A missing or short "at" keeps 0.5 on the axes it does not give, the middle of a unit
        // block: [0, 1] ends as 0, 1, 0.5.
        at[0] = at[1] = at[2] = 0.5f;
        const json_value_t *point = json_member(&entry, "at");
        if (point && point->IsArray()) {
            uint32_t size = point->Size() < 3 ? point->Size() : 3;
            for (uint32_t i = 0; i < size; i++)
                if ((*point)[i].IsNumber())
                    at[i] = json_to_f32((*point)[i].GetDouble());
        }
        const char *name = json_member_string(&entry, "name");
        // An unnamed terminal keeps the empty name from the zeroed record but still takes its slot
        // and nodes, so later indices do not shift.
        if (name)
            string_copy(e->terminal_names[t], name, ELECTRIC_NAME_SIZE);
        bool bus = _electric_bool(&entry, "bus");
        if (bus)
            e->bus_mask |= (uint16_t)(1u << t);
        // Nodes are handed out in file order. A plain terminal, a bus and another plain one start
        // at nodes 0, 1 and 17, for 18 in all. Ten buses would need 160, which still fits the
        // uint8_t fields.
        e->terminal_node[t] = e->node_count;
        e->node_count = (uint8_t)(e->node_count + (bus ? ELECTRIC_BUS_WIDTH : 1));
        e->terminal_count++;
    }
}

static void _electric_links_parse(const char *block, const json_value_t *links, block_electric_t *e)
{
    if (!links || !links->IsArray())
        return;
    for (const json_value_t &entry : links->GetArray()) {
        if (e->link_count >= ELECTRIC_LINKS_MAX) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': at most %d electric links", block, ELECTRIC_LINKS_MAX);
            return;
        }
        // Ends that are missing or not strings stay null; the node parser turns null into -1, so
        // such a link is refused below.
        const char *ends[2] = {nullptr, nullptr};
        if (entry.IsArray()) {
            for (uint32_t i = 0; i < 2 && i < entry.Size(); i++)
                if (entry[i].IsString())
                    ends[i] = entry[i].GetString();
        }
        uint8_t bits[2];
        int32_t a = _block_electric_node_parse(e, ends[0], &bits[0]);
        int32_t b = _block_electric_node_parse(e, ends[1], &bits[1]);
        // A link from a node to itself is refused as well. Nodes are compared rather than
        // terminals, so "D.0" to "D.1" on one bus is a valid link.
        if (a < 0 || b < 0 || a == b) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': electric link '%s'-'%s' names no two terminals", block,
                       ends[0] ? ends[0] : "?", ends[1] ? ends[1] : "?");
            continue;
        }
        // The count moves only for accepted links, so a refused one leaves no gap in the array.
        uint32_t l = e->link_count++;
        e->links[l][0] = (uint8_t)a;
        e->links[l][1] = (uint8_t)b;
        e->link_bits[l][0] = bits[0];
        e->link_bits[l][1] = bits[1];
    }
}

static uint32_t _electric_width(const block_electric_t *e, uint32_t terminal)
{
    return (e->bus_mask & (1u << terminal)) ? ELECTRIC_BUS_WIDTH : 1;
}

// Appends a terminal's nodes to a bit map; false when the map would pass 64.
static bool _electric_bits_append(const block_electric_t *e, uint32_t terminal, uint8_t *nodes, uint8_t *count)
{
    uint32_t width = _electric_width(e, terminal);
    // Checked before anything is written, so a refused terminal adds no partial run of nodes.
    if (*count + width > ELECTRIC_LOGIC_BITS_MAX)
        return false;
    for (uint32_t i = 0; i < width; i++)
        nodes[(*count)++] = (uint8_t)(e->terminal_node[terminal] + i);
    return true;
}

// Pin mapping, "io", "pull", the kind's bit counts and the truth table. False
// means the element is refused (the warning is logged).
static bool _electric_logic_pins(const char *block, const json_value_t *logic, const _logic_kind_t *kind,
                                 block_electric_t *e)
{
    uint32_t inputs = e->logic_inputs, outputs = e->logic_outputs;
    for (uint32_t pin = 0; pin < inputs + outputs; pin++) {
        // Terminals 0 and 1 are not logic pins. Pins start at terminal 2, all inputs first and
        // then all outputs; the caller has already checked that this many terminals exist.
        uint32_t terminal = 2 + pin;
        bool input = pin < inputs;
        bool ok = input ? _electric_bits_append(e, terminal, e->input_nodes, &e->input_bit_count)
                        : _electric_bits_append(e, terminal, e->output_nodes, &e->output_bit_count);
        if (!ok) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a logic element takes at most %d input and %d output bits",
                       block, ELECTRIC_LOGIC_BITS_MAX, ELECTRIC_LOGIC_BITS_MAX);
            return false;
        }
        if (e->bus_mask & (1u << terminal)) {
            // These masks are indexed by pin within its own side, not by terminal: with 2 inputs,
            // an output bus at terminal 4 is pin 2 and sets bit 0 of output_bus_mask.
            if (input)
                e->input_bus_mask |= (uint16_t)(1u << pin);
            else
                e->output_bus_mask |= (uint16_t)(1u << (pin - inputs));
        }
    }

    const json_value_t *io = json_member(logic, "io");
    if (io && io->IsArray()) {
        for (const json_value_t &name : io->GetArray()) {
            if (!name.IsString())
                continue;
            bool marked = false;
            for (uint32_t out = 0; out < outputs; out++) {
                uint32_t terminal = 2 + inputs + out;
                // An output already marked is skipped, so its nodes enter the input map only once.
                // The loop does not stop at a match, so outputs sharing a name are all marked.
                if ((e->io_mask & (1u << out)) || !_electric_name_is(e, terminal, name.GetString(), name.GetStringLength()))
                    continue;
                // These nodes land after those of the real input pins, so bit positions of the
                // input pins stay as they were.
                if (!_electric_bits_append(e, terminal, e->input_nodes, &e->input_bit_count)) {
                    logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a logic element takes at most %d input bits", block,
                               ELECTRIC_LOGIC_BITS_MAX);
                    return false;
                }
                e->io_mask |= (uint16_t)(1u << out);
                marked = true;
            }
            if (!marked)
                logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': logic \"io\" names no output '%s'", block,
                           name.GetString());
        }
    }

    const json_value_t *pull = json_member(logic, "pull");
    if (pull && pull->IsArray()) {
        for (const json_value_t &name : pull->GetArray()) {
            if (!name.IsString())
                continue;
            bool found = false;
            // Running bit position of the current pin in the input map. With plain "A" followed by
            // bus "D", pulling "D" starts at offset 1 and sets bits 1 to 16. Outputs added by "io"
            // are not searched.
            uint32_t offset = 0;
            for (uint32_t in = 0; in < inputs; in++) {
                uint32_t terminal = 2 + in;
                uint32_t width = _electric_width(e, terminal);
                if (_electric_name_is(e, terminal, name.GetString(), name.GetStringLength())) {
                    for (uint32_t b = 0; b < width && offset + b < ELECTRIC_LOGIC_BITS_MAX; b++)
                        e->pull_mask |= 1ull << (offset + b);
                    found = true;
                }
                offset += width;
            }
            if (!found)
                logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': logic \"pull\" names no input '%s'", block,
                           name.GetString());
        }
    }

    // Table and display take their sizes from the definition, so they have no fixed bit counts to
    // compare. For memory the 34 input bits are reached only with "io": a bus and two plain pins
    // give 18, and the 16-bit output read back adds 16.
    if (e->logic_kind != ELECTRIC_LOGIC_TABLE && e->logic_kind != ELECTRIC_LOGIC_DISPLAY) {
        if (e->input_bit_count != kind->input_bits || e->output_bit_count != kind->output_bits) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a logic %s takes %u input and %u output bits (its pins give %u, %u)",
                       block, kind->name, (unsigned)kind->input_bits, (unsigned)kind->output_bits,
                       (unsigned)e->input_bit_count, (unsigned)e->output_bit_count);
            return false;
        }
    }

    if (e->logic_kind == ELECTRIC_LOGIC_TABLE) {
        uint32_t in_bits = e->input_bit_count, out_bits = e->output_bit_count;
        // The input limit is tested first, which keeps the shift small. Six inputs allow one
        // output (64 bits), and four inputs allow up to four outputs (4 << 4 = 64).
        if (in_bits > 6 || out_bits < 1 || (out_bits << in_bits) > 64) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a logic table holds at most 64 bits (2^inputs · outputs)",
                       block);
            return false;
        }
        uint32_t needed = out_bits << in_bits;
        uint32_t given = 0;
        const char *table = json_member_string(logic, "table");
        // Characters other than 0 and 1 are skipped, so a table can be spaced out. The first digit
        // is bit 0: for two inputs and one output, "0110" sets bits 1 and 2, giving 6.
        for (const char *p = table; p && *p; p++) {
            if (*p != '0' && *p != '1')
                continue;
            // Digits beyond the needed count are still counted for the warning but not stored,
            // which also keeps the shift below 64.
            if (*p == '1' && given < needed)
                e->logic_table |= 1ull << given;
            given++;
        }
        // A wrong length only warns: the element stays accepted and missing digits read as 0. A
        // settable table may be left out entirely without a warning.
        if (given != needed && !(e->logic_settable && given == 0))
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a logic table of %u inputs and %u outputs needs %u bits, not %u",
                       block, in_bits, out_bits, needed, given);
    }
    return true;
}

// Reads the "logic" object of a logic element; false when it is refused.
// *needed receives the terminals the element needs.
static bool _electric_logic_parse(const char *block, const json_value_t *logic, block_electric_t *e, uint32_t *needed)
{
    const char *kind_name = json_member_string(logic, "kind");
    if (!kind_name)
        kind_name = "table";
    const _logic_kind_t *kind = nullptr;
    for (uint32_t i = 0; i < ELECTRIC_LOGIC_KIND_COUNT; i++) {
        if (string_equals(_LOGIC_KINDS[i].name, kind_name)) {
            kind = &_LOGIC_KINDS[i];
            e->logic_kind = (uint8_t)i;
            break;
        }
    }
    if (!kind) {
        logger_log(LOG_WARN, BLOCKS_TAG,
                   "Block '%s': unknown logic kind '%s' (table/clock/delay/edge/sr_latch/d_latch/d_flipflop/"
                   "jk_flipflop/register/shift_register/counter/mux/demux/seg7/display)",
                   block, kind_name);
        return false;
    }

    // A fixed count from the kind table wins, and "inputs" or "outputs" in the definition is then
    // ignored. A table without either gets no inputs and one output.
    uint32_t inputs = kind->input_pins >= 0 ? (uint32_t)kind->input_pins : _electric_count(logic, "inputs", 0);
    uint32_t outputs = kind->output_pins >= 0 ? (uint32_t)kind->output_pins : _electric_count(logic, "outputs", 1);
    e->logic_inputs = (uint8_t)inputs;
    e->logic_outputs = (uint8_t)outputs;
    e->logic_settable = _electric_bool(logic, "settable") ? 1 : 0;
    e->show_inputs = _electric_bool(logic, "show_inputs") ? 1 : 0;

    if (e->logic_kind == ELECTRIC_LOGIC_DECODER) {
        // An end outside its range falls back to the full-range default instead of being clamped:
        // a low end of 70000 becomes 0. Fractions are cut off.
        uint64_t low = 0, high = 65535;
        const json_value_t *range = json_member(logic, "range");
        if (range && range->IsArray()) {
            if (range->Size() >= 1 && (*range)[0].IsNumber()) {
                double v = (*range)[0].GetDouble();
                low = v >= 1.0 && v <= 65535.0 ? (uint64_t)v : 0;
            }
            if (range->Size() >= 2 && (*range)[1].IsNumber()) {
                double v = (*range)[1].GetDouble();
                high = v >= 0.0 && v <= 65535.0 ? (uint64_t)v : 65535;
            }
        }
        // Decoders have no truth table, so both 16-bit ends share this field: the range 32768 to
        // 65535 is stored as 0xFFFF8000.
        e->logic_table = low | (high << 16);
    }

    if (e->logic_kind == ELECTRIC_LOGIC_MEMORY) {
        double size = 0.0;
        // The range tests come first so that the cast to uint32_t is defined; the cast then
        // rejects fractions. A power of two shares no bits with the number below it: 4096 & 4095
        // is 0, while 3000 & 2999 is not.
        bool valid = json_member_number(logic, "size", &size) && size >= 1.0 && size <= (double)ELECTRIC_MEMORY_MAX &&
                     size == (double)(uint32_t)size && (((uint32_t)size & ((uint32_t)size - 1)) == 0);
        if (!valid) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': a logic memory's \"size\" is a power of two ≤ %d bytes",
                       block, (int)ELECTRIC_MEMORY_MAX);
            return false;
        }
        e->memory_size = (uint32_t)size;
    }

    e->output_resistance = _electric_positive(logic, "output_resistance", 1000.0f);
    const char *edge = json_member_string(logic, "edge");
    // A missing "edge" means rising, and any text other than "rising" or "falling" means both,
    // without a warning.
    e->logic_edge = !edge || string_equals(edge, "rising") ? ELECTRIC_EDGE_RISING
                    : string_equals(edge, "falling")       ? ELECTRIC_EDGE_FALLING
                                                           : ELECTRIC_EDGE_BOTH;

    *needed = inputs + outputs + 2;
    // With too few terminals the pin mapping is skipped, as it would index past the ones defined.
    // Returning true leaves the refusal, and its one warning, to the terminal count check in
    // _block_electric_parse.
    if (e->terminal_count >= *needed)
        return _electric_logic_pins(block, logic, kind, e);
    return true;
}

// "current" and "from": false for dc, true for ac.
static bool _electric_ac_parse(const char *block, const json_value_t *element, const char *key, bool fallback)
{
    const char *text = json_member_string(element, key);
    if (!text)
        return fallback;
    if (string_equals(text, "dc"))
        return false;
    if (string_equals(text, "ac"))
        return true;
    logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': electric \"%s\" must be dc/ac, not '%s'", block, key, text);
    // An unknown word warns and then acts as if the key were absent. The fallback differs by key:
    // "current" defaults to dc and "from" to ac.
    return fallback;
}

static void _electric_params_parse(const char *block, const json_value_t *electric, const json_value_t *element,
                                   block_electric_t *e)
{
    e->resistance = _electric_positive(element, "resistance", 1.0f);
    double emf = 0.0;
    // Unlike the fields around it, emf is stored with its sign, so zero and negative values are
    // kept.
    if (json_member_number(element, "emf", &emf))
        e->emf = json_to_f32(emf);
    e->k = _electric_positive(element, "k", 0.0f);

    // Relies on element and logic_kind being set already, which is why the parameters are read
    // last.
    float value_default = 0.0f;
    if (e->element == ELECTRIC_ELEMENT_CONVERTER)
        value_default = 1.0f;
    else if (e->element == ELECTRIC_ELEMENT_LOGIC)
        value_default = e->logic_kind == ELECTRIC_LOGIC_CLOCK ? 10.0f : 1.0f;
    double value = 0.0;
    if (e->element == ELECTRIC_ELEMENT_BATTERY) {
        // A battery takes its value from "capacity" and ignores "value": a capacity of 2 is stored
        // as 7200.
        e->value = json_member_number(element, "capacity", &value) && value > 0.0 ? json_to_f32(value * 3600.0) : 0.0f;
    } else if (json_member_number(element, "value", &value)) {
        // A value of zero or less falls back to the default only for logic. A clock given 0 gets
        // 10, while a converter given 0 keeps 0 and gets 1 only when the key is absent.
        e->value = value > 0.0 ? json_to_f32(value) : e->element == ELECTRIC_ELEMENT_LOGIC ? value_default : 0.0f;
    } else {
        e->value = value_default;
    }

    // Limits and winding belong to the "electric" object rather than to its element. A limit that
    // is missing or not above 0 is stored as 0.
    const json_value_t *limits = json_member(electric, "limits");
    e->max_temperature = _electric_positive(limits, "max_temperature", 0.0f);
    e->max_voltage = _electric_positive(limits, "max_voltage", 0.0f);
    e->reverse_voltage = _electric_positive(limits, "reverse_voltage", 0.0f);
    e->max_current = _electric_positive(limits, "max_current", 0.0f);
    const char *exceed = json_member_string(limits, "on_exceed");
    // Break is the default and also what an unknown word ends up as, after the warning.
    e->on_exceed = ELECTRIC_EXCEED_BREAK;
    if (exceed && string_equals(exceed, "pop"))
        e->on_exceed = ELECTRIC_EXCEED_POP;
    else if (exceed && !string_equals(exceed, "break"))
        logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': electric limits on_exceed '%s' (break/pop)", block, exceed);

    const json_value_t *winding = json_member(electric, "winding");
    float conductance = _electric_positive(winding, "conductance", 0.0f);
    // Heat capacity is read only along with a positive conductance; otherwise both fields stay 0.
    if (conductance > 0.0f) {
        e->winding_conductance = conductance;
        e->winding_heat_capacity = _electric_positive(winding, "heat_capacity", 0.0f);
    }

    double emf_empty = 0.0;
    if (json_member_number(element, "emf_empty", &emf_empty))
        e->emf_empty = json_to_f32(emf_empty);
    e->ripple = _electric_positive(element, "ripple", 0.0f);
    e->current_ac = _electric_ac_parse(block, element, "current", false) ? 1 : 0;
    e->from_ac = _electric_ac_parse(block, element, "from", true) ? 1 : 0;
}

bool _block_electric_parse(const char *block, const json_value_t *electric, block_electric_t *out)
{
    // Returns before touching the record, so a value that is not an object leaves the block
    // non-electric.
    if (!electric || !out || !electric->IsObject())
        return false;
    if (!block)
        block = "?";
    out->electric = 1;
    out->max_wires = 8;
    // An empty object is valid: the block is electric with the default 8 wires and has no
    // terminals or element.
    if (electric->MemberCount() == 0)
        return true;

    _electric_terminals_parse(block, json_member(electric, "terminals"), out);
    _electric_links_parse(block, json_member(electric, "links"), out);
    out->link_shift = _electric_bool(electric, "link_shift") ? 1 : 0;
    double wires = 0.0;
    if (json_member_number(electric, "max_wires", &wires))
        out->max_wires = wires < 1.0 ? 1 : wires > 64.0 ? 64 : (uint8_t)wires;

    const json_value_t *element = json_member(electric, "element");
    // A block may have only terminals and links. Its limits and winding are then not read, since
    // they are parsed together with the element.
    if (!element || !element->IsObject())
        return true;
    const char *type = json_member_string(element, "type");
    const _element_kind_t *kind = nullptr;
    for (const _element_kind_t &candidate : _ELEMENT_KINDS)
        if (type && string_equals(candidate.name, type))
            kind = &candidate;
    if (!kind) {
        logger_log(LOG_WARN, BLOCKS_TAG,
                   "Block '%s': unknown electric element '%s' "
                   "(load/source/machine/converter/capacitor/inductor/diode/switch/battery/logic)",
                   block, type ? type : "?");
        return false;
    }

    uint32_t needed = kind->terminals;
    // Runs before the terminal checks because only the logic kind tells how many terminals are
    // needed. A later refusal can leave logic fields filled in, so readers must go by element and
    // not by logic_kind.
    if (kind->code == ELECTRIC_ELEMENT_LOGIC &&
        !_electric_logic_parse(block, json_member(element, "logic"), out, &needed))
        return false;

    // For logic this covers only terminals 0 and 1, so its pins may be buses. The loop also stops
    // at terminal_count, since having too few terminals is reported only afterwards.
    for (uint32_t t = 0; t < kind->plain && t < out->terminal_count; t++) {
        if (out->bus_mask & (1u << t)) {
            logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': an electric %s's pins cannot be bus terminals", block,
                       kind->name);
            return false;
        }
    }
    if (out->terminal_count < needed) {
        logger_log(LOG_WARN, BLOCKS_TAG, "Block '%s': an electric %s needs %u terminals", block, kind->name, needed);
        return false;
    }
    // Set only after every check has passed, so a refused element keeps code 0. It must come
    // before the parameters, whose defaults depend on it.
    out->element = kind->code;
    _electric_params_parse(block, electric, element, out);
    return true;
}
