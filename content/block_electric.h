// Block electric definitions: the "electric" object of a block file (terminals,
// internal links, one circuit element, limits) read into block_electric_t, the
// last part of block_def_t, which machine networks, the client and plug-ins
// read in place. blk_def_parse calls the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

#define ELECTRIC_TERMINALS_MAX 10
#define ELECTRIC_LINKS_MAX 16
#define ELECTRIC_NAME_SIZE 8
#define ELECTRIC_BUS_WIDTH 16
#define ELECTRIC_LOGIC_BITS_MAX 64
#define ELECTRIC_MEMORY_MAX 65536u

// Element kind codes.
enum {
    ELECTRIC_ELEMENT_NONE = 0,
    ELECTRIC_ELEMENT_LOAD = 1,
    ELECTRIC_ELEMENT_SOURCE = 2,
    ELECTRIC_ELEMENT_MACHINE = 3,
    ELECTRIC_ELEMENT_CONVERTER = 4,
    ELECTRIC_ELEMENT_CAPACITOR = 5,
    ELECTRIC_ELEMENT_INDUCTOR = 6,
    ELECTRIC_ELEMENT_DIODE = 7,
    ELECTRIC_ELEMENT_SWITCH = 8,
    ELECTRIC_ELEMENT_BATTERY = 9,
    ELECTRIC_ELEMENT_LOGIC = 10,
};

// Logic kind codes.
enum {
    ELECTRIC_LOGIC_TABLE = 0,
    ELECTRIC_LOGIC_CLOCK = 1,
    ELECTRIC_LOGIC_DELAY = 2,
    ELECTRIC_LOGIC_EDGE = 3,
    ELECTRIC_LOGIC_SR_LATCH = 4,
    ELECTRIC_LOGIC_D_LATCH = 5,
    ELECTRIC_LOGIC_D_FLIPFLOP = 6,
    ELECTRIC_LOGIC_JK_FLIPFLOP = 7,
    ELECTRIC_LOGIC_REGISTER = 8,
    ELECTRIC_LOGIC_SHIFT_REGISTER = 9,
    ELECTRIC_LOGIC_COUNTER = 10,
    ELECTRIC_LOGIC_MUX = 11,
    ELECTRIC_LOGIC_DEMUX = 12,
    ELECTRIC_LOGIC_SEG7 = 13,
    ELECTRIC_LOGIC_DISPLAY = 14,
    ELECTRIC_LOGIC_MEMORY = 15,
    ELECTRIC_LOGIC_CPU6502 = 16,
    ELECTRIC_LOGIC_DECODER = 17,
    ELECTRIC_LOGIC_PORT = 18,
    ELECTRIC_LOGIC_KIND_COUNT = 19,
};

enum {
    ELECTRIC_EDGE_RISING = 1,
    ELECTRIC_EDGE_FALLING = 2,
    ELECTRIC_EDGE_BOTH = 3,
};

enum {
    ELECTRIC_EXCEED_BREAK = 0,
    ELECTRIC_EXCEED_POP = 1,
};

// Link bit value for an end at a plain (one-node) terminal.
#define ELECTRIC_BIT_NONE 255u

// 520 bytes at offset 1040 of block_def_t; the layout is fixed (checked below)
// and reserved bytes are zero. The record owns no memory.
struct block_electric_t {
    uint8_t electric;       // 1 when the block is electric
    uint8_t terminal_count; // 0..10
    uint8_t max_wires;      // wires per terminal, 1..64
    uint8_t reserved0;
    float terminal_at[ELECTRIC_TERMINALS_MAX][3];                  // block-local x, y, z
    char terminal_names[ELECTRIC_TERMINALS_MAX][ELECTRIC_NAME_SIZE]; // zero-terminated
    uint16_t bus_mask;                                             // bit t: terminal t is a bus
    uint8_t terminal_node[ELECTRIC_TERMINALS_MAX];                 // first node of each terminal
    uint8_t node_count;
    uint8_t links[ELECTRIC_LINKS_MAX][2];     // node of each end
    uint8_t link_bits[ELECTRIC_LINKS_MAX][2]; // bus bit of each end, 255 for a plain end
    uint8_t link_count;
    uint8_t link_shift;
    uint8_t reserved1[5];
    uint8_t logic_kind;    // ELECTRIC_LOGIC_*
    uint8_t logic_inputs;  // input pins
    uint8_t logic_outputs; // output pins
    uint8_t logic_edge;    // ELECTRIC_EDGE_*
    uint8_t logic_settable;
    uint8_t reserved2[3];
    uint32_t memory_size; // bytes
    uint8_t show_inputs;
    uint8_t reserved3[3];
    uint64_t logic_table; // truth table; for a decoder low end in bits 0..15, high end 16..31
    float output_resistance;
    uint8_t input_bit_count;  // 0..64
    uint8_t output_bit_count; // 0..64
    uint8_t input_nodes[ELECTRIC_LOGIC_BITS_MAX];
    uint8_t output_nodes[ELECTRIC_LOGIC_BITS_MAX];
    uint8_t reserved4[2];
    uint64_t pull_mask;       // over input bits
    uint16_t input_bus_mask;  // bit per input pin
    uint16_t output_bus_mask; // bit per output pin
    uint16_t io_mask;         // output pins also read as inputs
    uint8_t reserved5[2];
    uint8_t element;    // ELECTRIC_ELEMENT_*
    uint8_t current_ac; // "current" is AC
    uint8_t from_ac;    // "from" is AC
    uint8_t reserved6;
    float resistance;
    float emf;
    float k;
    float ripple;
    float value; // battery: capacity times 3600
    float emf_empty;
    float max_temperature;
    float max_voltage;
    float reverse_voltage;
    float max_current;
    uint8_t on_exceed; // ELECTRIC_EXCEED_*
    uint8_t reserved7[3];
    float winding_heat_capacity;
    float winding_conductance;
};

static_assert(sizeof(block_electric_t) == 520, "block_electric_t size");
static_assert(offsetof(block_electric_t, terminal_at) == 4, "block_electric_t layout");
static_assert(offsetof(block_electric_t, terminal_names) == 124, "block_electric_t layout");
static_assert(offsetof(block_electric_t, bus_mask) == 204, "block_electric_t layout");
static_assert(offsetof(block_electric_t, terminal_node) == 206, "block_electric_t layout");
static_assert(offsetof(block_electric_t, node_count) == 216, "block_electric_t layout");
static_assert(offsetof(block_electric_t, links) == 217, "block_electric_t layout");
static_assert(offsetof(block_electric_t, link_bits) == 249, "block_electric_t layout");
static_assert(offsetof(block_electric_t, link_count) == 281, "block_electric_t layout");
static_assert(offsetof(block_electric_t, link_shift) == 282, "block_electric_t layout");
static_assert(offsetof(block_electric_t, logic_kind) == 288, "block_electric_t layout");
static_assert(offsetof(block_electric_t, logic_settable) == 292, "block_electric_t layout");
static_assert(offsetof(block_electric_t, memory_size) == 296, "block_electric_t layout");
static_assert(offsetof(block_electric_t, show_inputs) == 300, "block_electric_t layout");
static_assert(offsetof(block_electric_t, logic_table) == 304, "block_electric_t layout");
static_assert(offsetof(block_electric_t, output_resistance) == 312, "block_electric_t layout");
static_assert(offsetof(block_electric_t, input_bit_count) == 316, "block_electric_t layout");
static_assert(offsetof(block_electric_t, output_bit_count) == 317, "block_electric_t layout");
static_assert(offsetof(block_electric_t, input_nodes) == 318, "block_electric_t layout");
static_assert(offsetof(block_electric_t, output_nodes) == 382, "block_electric_t layout");
static_assert(offsetof(block_electric_t, pull_mask) == 448, "block_electric_t layout");
static_assert(offsetof(block_electric_t, input_bus_mask) == 456, "block_electric_t layout");
static_assert(offsetof(block_electric_t, output_bus_mask) == 458, "block_electric_t layout");
static_assert(offsetof(block_electric_t, io_mask) == 460, "block_electric_t layout");
static_assert(offsetof(block_electric_t, element) == 464, "block_electric_t layout");
static_assert(offsetof(block_electric_t, current_ac) == 465, "block_electric_t layout");
static_assert(offsetof(block_electric_t, from_ac) == 466, "block_electric_t layout");
static_assert(offsetof(block_electric_t, resistance) == 468, "block_electric_t layout");
static_assert(offsetof(block_electric_t, value) == 484, "block_electric_t layout");
static_assert(offsetof(block_electric_t, emf_empty) == 488, "block_electric_t layout");
static_assert(offsetof(block_electric_t, max_temperature) == 492, "block_electric_t layout");
static_assert(offsetof(block_electric_t, max_current) == 504, "block_electric_t layout");
static_assert(offsetof(block_electric_t, on_exceed) == 508, "block_electric_t layout");
static_assert(offsetof(block_electric_t, winding_heat_capacity) == 512, "block_electric_t layout");
static_assert(offsetof(block_electric_t, winding_conductance) == 516, "block_electric_t layout");

// Fills out (zeroed by the caller) from the block's "electric" object. Bad
// entries log one warning (tag "Blocks") naming the block; a refused element
// leaves kind 0 but keeps the terminals and links. Returns true when the
// element (if any) was accepted.
bool _block_electric_parse(const char *block, const json_value_t *electric, block_electric_t *out);
// The node a terminal reference ("name" or "name.bit") resolves to, or -1.
// *bit receives the bus bit, or 255 for a plain terminal and on failure.
int32_t _block_electric_node_parse(const block_electric_t *electric, const char *ref, uint8_t *bit);
