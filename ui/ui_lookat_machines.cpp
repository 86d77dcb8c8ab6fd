// Machine readouts of the look-at tooltip: the kinetic, pipe and electric
// sections of a cell's physics readout turned into short display texts with
// SI prefixes and units, added as members of the tooltip's model. Main
// thread, on the tick's copy of the readout; no state.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "content/display_names.h"
#include "content/items.h"
#include "engine/locale.h"
#include "engine/str.h"
#include "net/packets_cell.h"
#include "physics/machines/electric.h"
#include "ui/ui_tip.h"

// The escape bytes are UTF-8 for a middle dot. The m can follow directly because it is not a hex
// digit, so it does not extend the \xB7 escape.
#define _UI_LOOKAT_MACHINES_NM "N\xC2\xB7m"

// Picks the prefix from the magnitude and prints the sign separately, so negative values scale
// like positive ones: 1500 with "W" gives "1.5 kW", and -2500000 with is_signed gives "-2.50 MW".
// Without is_signed a negative value loses its minus. Below 1000 the text has no decimals.
void _lookat_si_text(double value, const char *unit, bool is_signed, char *out, uint64_t size)
{
    const char *sign = is_signed && value < 0 ? "-" : "";
    const double m = std::fabs(value);
    if (m >= 1000000.0)
        snprintf(out, size, "%s%.2f M%s", sign, m / 1000000.0, unit);
    else if (m >= 1000.0)
        snprintf(out, size, "%s%.1f k%s", sign, m / 1000.0, unit);
    else
        snprintf(out, size, "%s%.0f %s", sign, m, unit);
}

// DC and AC parts of a terminal pair's voltage or current.
static void _ui_lookat_machines_two_part(float dc_value, float ac_value, const char *unit, char *out, uint64_t size)
{
    // Both parts are shown as magnitudes, so the direction of a voltage or current is dropped
    // here; the signed power text is built separately.
    const double dc = std::fabs((double)dc_value), ac = std::fabs((double)ac_value);
    // A part below 0.001 counts as absent: 12 DC with 0.0004 AC gives "12.00 V DC". With both
    // absent the text is a plain "0.00 V", with neither DC nor AC behind it.
    if (dc >= 0.001 && ac >= 0.001)
        snprintf(out, size, "%.2f %s DC + %.2f %s AC", dc, unit, ac, unit);
    else if (dc >= 0.001)
        snprintf(out, size, "%.2f %s%s", dc, unit, " DC");
    else if (ac >= 0.001)
        snprintf(out, size, "%.2f %s AC", ac, unit);
    else
        snprintf(out, size, "%.2f %s%s", dc, unit, "");
}

// The 16 bits from position (modulo 64) upward, wrapping round the word.
static uint16_t _ui_lookat_machines_bits16(uint64_t word, uint32_t position)
{
    position &= 63;
    // Position 0 is handled apart because shifting a 64-bit word by 64 is undefined. At position
    // 56 the low byte of the result comes from bits 56 to 63 and the high byte from bits 0 to 7.
    const uint64_t turned = position ? (word >> position) | (word << (64 - position)) : word;
    return (uint16_t)(turned & 0xFFFFu);
}

// Prints count pins from packed bits, lowest first. A pin whose bit is set in bus_mask takes 16
// bits and prints as hex, another takes one bit and prints as 0 or 1, and a floating one prints as
// Z. Example: count 3, bus_mask 2 and values 0x20003 put pin 0 in bit 0, the bus in bits 1 to 16
// and pin 2 in bit 17, giving "1 0x0001 1 " with a trailing space.
void _logic_pins(uint64_t values, uint64_t high_z, uint8_t count, uint16_t bus_mask, char *out, uint64_t size)
{
    if (!out || size == 0)
        return;
    // The pieces are appended with string_concat, so the buffer has to start as an empty string.
    out[0] = 0;
    if (count == 0) {
        string_copy(out, "-", size);
        return;
    }
    uint32_t position = 0;
    size_t length = 0;
    // The longest piece, "0x0000 ", is 7 characters plus the terminator, hence the 8. A piece is
    // added only if it fits whole, and the 95 keeps the text to 94 characters even in a larger
    // buffer; pins beyond that are left out. bus_mask has 16 bits, so pins from 16 on are single
    // bits.
    for (uint32_t i = 0; i < count && length + 8 <= 95 && length + 8 < size; i++) {
        char part[16];
        if (i < 16 && (bus_mask >> i) & 1u) {
            const uint16_t z = _ui_lookat_machines_bits16(high_z, position);
            // A bus shows Z only when all 16 of its lines float. If just some do, the whole value
            // is printed as it stands in values.
            if (z != 0xFFFFu)
                snprintf(part, sizeof part, "0x%04X ", (unsigned)_ui_lookat_machines_bits16(values, position));
            else
                snprintf(part, sizeof part, "Z ");
            position += 16;
        } else {
            // Wraps at 64 in the same way as the bus reads, which also keeps the shifts below in
            // range.
            const uint32_t bit = position & 63;
            if ((high_z >> bit) & 1u)
                snprintf(part, sizeof part, "Z ");
            else
                snprintf(part, sizeof part, "%c ", ((values >> bit) & 1u) ? '1' : '0');
            position += 1;
        }
        length = string_concat(out, part, size);
    }
}

// The text is copied into the document's allocator, so callers can reuse their stack buffers at
// once. The key is stored by pointer and must outlive the document, which is why the callers pass
// string literals. AddMember does not look for an existing key, so adding the same one twice
// leaves two members.
static void _ui_lookat_machines_text(json_doc_t *doc, json_value_t *object, const char *key, const char *text)
{
    json_allocator_t &a = doc->GetAllocator();
    object->AddMember(rapidjson::StringRef(key), json_value_t(text, a), a);
}

// Keeps the key in the object when a reading does not apply, so it can be told from a key that was
// not added.
static void _ui_lookat_machines_null(json_doc_t *doc, json_value_t *object, const char *key)
{
    object->AddMember(rapidjson::StringRef(key), json_value_t(rapidjson::kNullType), doc->GetAllocator());
}

static void _ui_lookat_machines_bool(json_doc_t *doc, json_value_t *object, const char *key, bool value)
{
    object->AddMember(rapidjson::StringRef(key), json_value_t(value), doc->GetAllocator());
}

// Adds the kin_ members. Torques, loads and power go through _lookat_si_text; a missing argument
// or a target that is not an object adds nothing.
void _lookat_kinetics(json_doc_t *doc, json_value_t *object, const packet_block_physics_response_t *readout)
{
    if (!doc || !object || !object->IsObject() || !readout)
        return;
    static const char *const states[6] = {"none", "idle", "running", "stalled", "jammed", "overstressed"};
    static const char axes[] = "XYZ";
    const packet_physics_kinetic_t &k = readout->kinetic;
    // A state above 5 falls back to "none" instead of indexing past the table.
    _ui_lookat_machines_text(doc, object, "kin_state", states[k.state <= 5 ? k.state : 0]);
    char text[128], part[48], capacity[48];
    // Converts radians per second to revolutions per minute, 60 / (2 * pi): a speed of 10 on axis
    // 1 reads "+95.5 rpm Y". The sign is printed for both directions, and the modulo keeps the
    // axis inside the three letters.
    snprintf(text, sizeof text, "%+.1f rpm %c", (double)k.speed * 60.0 / 6.283185307179586, axes[k.axis % 3]);
    _ui_lookat_machines_text(doc, object, "kin_speed", text);
    _lookat_si_text(k.torque, _UI_LOOKAT_MACHINES_NM, true, part, sizeof part);
    // The torque is set against the strength, as in "120 N·m / 2.0 kN·m", only when there is a
    // strength to compare with.
    if (k.strength > 0) {
        _lookat_si_text(k.strength, _UI_LOOKAT_MACHINES_NM, false, capacity, sizeof capacity);
        snprintf(text, sizeof text, "%s / %s", part, capacity);
        _ui_lookat_machines_text(doc, object, "kin_torque", text);
    } else {
        _ui_lookat_machines_text(doc, object, "kin_torque", part);
    }
    _lookat_si_text(k.power, "W", true, part, sizeof part);
    _ui_lookat_machines_text(doc, object, "kin_power", part);
    if (k.load > 0) {
        _lookat_si_text(k.load, _UI_LOOKAT_MACHINES_NM, false, part, sizeof part);
        _ui_lookat_machines_text(doc, object, "kin_load", part);
    } else {
        _ui_lookat_machines_null(doc, object, "kin_load");
    }
    // Mind the names: the kin_drive member comes from own_torque, while the drive field feeds
    // kin_net_drive and load_share feeds kin_net_demand.
    if (k.own_torque != 0) {
        _lookat_si_text(k.own_torque, _UI_LOOKAT_MACHINES_NM, true, part, sizeof part);
        _ui_lookat_machines_text(doc, object, "kin_drive", part);
    } else {
        _ui_lookat_machines_null(doc, object, "kin_drive");
    }
    _lookat_si_text(k.drive, _UI_LOOKAT_MACHINES_NM, true, part, sizeof part);
    _ui_lookat_machines_text(doc, object, "kin_net_drive", part);
    _lookat_si_text(k.load_share, _UI_LOOKAT_MACHINES_NM, true, part, sizeof part);
    _ui_lookat_machines_text(doc, object, "kin_net_demand", part);
}

// Adds the pipe_ members. The contents become one comma-separated list with the liquid first and
// the gases after it; readings that do not apply are added as null.
void _lookat_pipes(json_doc_t *doc, json_value_t *object, const packet_block_physics_response_t *readout)
{
    if (!doc || !object || !object->IsObject() || !readout)
        return;
    const packet_physics_pipe_t &p = readout->pipe;
    char contents[160] = "";
    size_t length = 0;
    if (p.liquid != 0 && p.liquid_layers != 0) {
        char name[64];
        names_block_phased(blocks_def_by_id(p.liquid), 1, name, sizeof name);
        snprintf(contents, sizeof contents, "%s %u/%u", name, (unsigned)p.liquid_layers, (unsigned)p.volume);
        // Measured with strlen because snprintf returns the length the full text would have had,
        // which can exceed the buffer after a cut.
        length = strlen(contents);
    }
    // The count comes from a packet, so it is capped at the size of the gases array.
    const uint32_t gases = p.gas_count < PACKET_GASES_MAX ? p.gas_count : PACKET_GASES_MAX;
    for (uint32_t i = 0; i < gases && length + 1 < sizeof contents; i++) {
        char name[64];
        names_block_phased(blocks_def_by_id(p.gases[i].gas), 2, name, sizeof name);
        // Appends at the current end, with a comma only if something is already there. The amount
        // is shown in whole sixteenths: 40 prints as 2.
        snprintf(contents + length, sizeof contents - length, "%s%s %u", length ? ", " : "", name,
                 (unsigned)(p.gases[i].amount / 16));
        length = strlen(contents);
    }
    _ui_lookat_machines_text(doc, object, "pipe_contents",
                             contents[0] ? contents : locale_get("base:tooltip.pipe.empty"));
    char text[48];
    _lookat_si_text(p.pressure, "Pa", true, text, sizeof text);
    _ui_lookat_machines_text(doc, object, "pipe_pressure", text);
    // The reading is in kelvin, and zero or less means there is none: 293.15 shows as "20.0 C".
    if (p.temperature > 0) {
        snprintf(text, sizeof text, "%.1f C", (double)p.temperature - 273.15);
        _ui_lookat_machines_text(doc, object, "pipe_temperature", text);
    } else {
        _ui_lookat_machines_null(doc, object, "pipe_temperature");
    }
    // A smaller flow would round to "+0.0 /s", so it is reported as null.
    if (std::fabs(p.end_flow) > 0.05f) {
        snprintf(text, sizeof text, "%+.1f /s", (double)p.end_flow);
        _ui_lookat_machines_text(doc, object, "pipe_flow", text);
    } else {
        _ui_lookat_machines_null(doc, object, "pipe_flow");
    }
    // Bit 4 says there is a valve at all, and bit 8 matters only then.
    if (p.flags & 4u)
        _ui_lookat_machines_text(doc, object, "pipe_valve", (p.flags & 8u) ? "open" : "shut");
    else
        _ui_lookat_machines_null(doc, object, "pipe_valve");
    // Bit 16 governs both drive members together. The flow is scaled by 1000 to litres and loses
    // its sign, so 0.0125 reads "12.5 L/s"; the pressure keeps its sign.
    if (p.flags & 16u) {
        snprintf(text, sizeof text, "%.1f L/s", std::fabs((double)p.drive_flow) * 1000.0);
        _ui_lookat_machines_text(doc, object, "pipe_drive", text);
        _lookat_si_text(p.drive_pressure, "Pa", true, text, sizeof text);
        _ui_lookat_machines_text(doc, object, "pipe_drive_dp", text);
    } else {
        _ui_lookat_machines_null(doc, object, "pipe_drive");
        _ui_lookat_machines_null(doc, object, "pipe_drive_dp");
    }
}

// Adds the elec_ members, and the kind decides which. Element, DC or AC, blocking, circuit and
// wires are added for every kind. Kind 0 gets no voltage, current or power keys at all, while
// other kinds get null for readings that do not apply to them.
void _lookat_electric(json_doc_t *doc, json_value_t *object, const packet_block_physics_response_t *readout)
{
    if (!doc || !object || !object->IsObject() || !readout)
        return;
    const packet_physics_electric_t &e = readout->electric;
    const uint8_t kind = e.kind;
    const bool gated = kind == 7 || kind == 8; // diodes and switches
    _ui_lookat_machines_text(doc, object, "elec_element", electric_element_name(kind));
    _ui_lookat_machines_text(doc, object, "elec_kind", (e.flags & 8u) ? "AC" : "DC");
    char small[48], text[128];
    if (kind != 0) {
        // Both bits, 2 and 4, must be set; either one alone does not count as open.
        _ui_lookat_machines_bool(doc, object, "elec_open", (e.flags & 6u) == 6u);
        _ui_lookat_machines_two_part(e.v_dc, e.v_ac, "V", small, sizeof small);
        _ui_lookat_machines_text(doc, object, "elec_voltage", small);
        _ui_lookat_machines_two_part(e.i_dc, e.i_ac, "A", small, sizeof small);
        _ui_lookat_machines_text(doc, object, "elec_current", small);
        _lookat_si_text(e.power, "W", true, small, sizeof small);
        _ui_lookat_machines_text(doc, object, "elec_power", small);
        if (kind == 4) {
            _ui_lookat_machines_two_part(e.out_v_dc, e.out_v_ac, "V", text, sizeof text);
            _ui_lookat_machines_text(doc, object, "elec_out", text);
        } else {
            _ui_lookat_machines_null(doc, object, "elec_out");
        }
        // The check on value also guards the division. Charge is in ampere-seconds, 3600 to the
        // Ah: a charge of 27000 with a value of 36000 gives "75 % (7.50 / 10.00 Ah)".
        if (kind == 9 && e.value > 0) {
            snprintf(text, sizeof text, "%.0f %% (%.2f / %.2f Ah)", 100.0 * e.charge / e.value, e.charge / 3600.0,
                     e.value / 3600.0);
            _ui_lookat_machines_text(doc, object, "elec_charge", text);
        } else {
            _ui_lookat_machines_null(doc, object, "elec_charge");
        }
    }
    // A cell of kind 0 still gets this group when it reports a winding temperature; its other
    // readings are then null and elec_conducting is false.
    if (kind != 0 || e.winding_temperature > 0) {
        if (e.winding_temperature > 0) {
            // The literal is split before the C because C is a hex digit and would be read as part
            // of the \xB0 escape.
            snprintf(text, sizeof text, "%.0f \xC2\xB0" "C", (double)e.winding_temperature - 273.15);
            _ui_lookat_machines_text(doc, object, "elec_winding", text);
        } else {
            _ui_lookat_machines_null(doc, object, "elec_winding");
        }
        // The value field changes meaning with the kind: a ratio here, a capacity for kind 9
        // above. out_v_dc is shared likewise, as the output voltage of kind 4 and the gate voltage
        // of kind 8.
        if (kind == 4) {
            snprintf(text, sizeof text, "\xC3\x97%.3g", (double)e.value);
            _ui_lookat_machines_text(doc, object, "elec_ratio", text);
        } else {
            _ui_lookat_machines_null(doc, object, "elec_ratio");
        }
        if (kind == 8) {
            _lookat_si_text(e.out_v_dc, "V", true, small, sizeof small);
            _ui_lookat_machines_text(doc, object, "elec_gate", small);
        } else {
            _ui_lookat_machines_null(doc, object, "elec_gate");
        }
        if (kind == 10) {
            // Inputs are passed with no floating bits, so they do not print Z. For this kind
            // decoder_first and decoder_last carry the bus masks of the inputs and outputs.
            _logic_pins(e.logic_in, 0, e.logic_inputs, e.decoder_first, text, sizeof text);
            _ui_lookat_machines_text(doc, object, "elec_logic_in", text);
            _logic_pins(e.logic_out, e.logic_off, e.logic_outputs, e.decoder_last, text, sizeof text);
            _ui_lookat_machines_text(doc, object, "elec_logic_out", text);
        } else {
            _ui_lookat_machines_null(doc, object, "elec_logic_in");
            _ui_lookat_machines_null(doc, object, "elec_logic_out");
        }
        _ui_lookat_machines_bool(doc, object, "elec_conducting", gated && (e.flags & 16u));
    }
    // Not the plain opposite of elec_conducting: both are false for a kind that is not gated.
    _ui_lookat_machines_bool(doc, object, "elec_blocking", gated && !(e.flags & 16u));
    if (e.circuit_nodes != 0) {
        char supply[48], demand[48];
        _lookat_si_text(e.supply, "W", true, supply, sizeof supply);
        _lookat_si_text(e.demand, "W", true, demand, sizeof demand);
        snprintf(text, sizeof text, "%s / %s", supply, demand);
        _ui_lookat_machines_text(doc, object, "elec_circuit", text);
    } else {
        _ui_lookat_machines_null(doc, object, "elec_circuit");
    }
    json_allocator_t &a = doc->GetAllocator();
    json_value_t wires(rapidjson::kArrayType);
    // Caps the packet's count at the size of the wires array.
    const uint32_t count = e.wire_count < PACKET_PHYSICS_WIRES_MAX ? e.wire_count : PACKET_PHYSICS_WIRES_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const packet_physics_wire_t &w = e.wires[i];
        const item_def_t *def = items_def_by_id(w.item);
        char name[64], strands[16] = "", line[128];
        // An item id with no definition passes an empty fallback name instead of reading through
        // the null def.
        names_item(def, def ? def->id : "", name, sizeof name);
        if (w.strands > 1)
            snprintf(strands, sizeof strands, " x%u", (unsigned)w.strands);
        snprintf(line, sizeof line, "%s%s: %.2f A, %.0f C", name, strands, (double)w.current,
                 (double)w.temperature - 273.15);
        json_value_t row(rapidjson::kObjectType);
        row.AddMember("text", json_value_t(line, a), a);
        wires.PushBack(row, a);
    }
    // AddMember moves the array into the object and leaves wires null, so nothing may be added to
    // it after this. With no wires the member is an empty array.
    object->AddMember("elec_wires", wires, a);
}
