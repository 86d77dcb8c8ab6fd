// Electric store: the wired circuits of one dimension. Every block with
// electric terminals is a member of a member network with a 288-byte payload;
// wires join terminals of two members; a member block may be one circuit
// element. The store keeps the members' settable values, the wires, the
// failure and signal queues and the flags that tell the solver what to redo.
// A passive library without threads or locks: the world service calls it
// under its edit lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/block_electric.h"
#include "physics/machines/electric_matrix.h"
#include "physics/machines/member_net.h"

struct block_def_t;

#define ELECTRIC_MEMBER_SIZE 288u
// Version 6 adds a logic element's input bits, supply voltage and drive level
// (16 bytes) to the 57 bytes of version 5, which is still read.
#define ELECTRIC_SAVED_PAYLOAD 73u
#define ELECTRIC_SAVE_VERSION 6u
#define ELECTRIC_SAVE_VERSION_OLDEST 5u
#define ELECTRIC_SAVE_VERSION_INPUTS 6u
#define ELECTRIC_STRANDS_MAX 64u
#define ELECTRIC_OPEN_ADMITTANCE 1e-9
#define ELECTRIC_OMEGA 314.159265

enum {
    ELECTRIC_MODE_DC = 0,
    ELECTRIC_MODE_AC = 1,
};

enum {
    ELECTRIC_FAIL_NONE = 0,
    ELECTRIC_FAIL_TEMPERATURE = 1,
    ELECTRIC_FAIL_VOLTAGE = 2,
    ELECTRIC_FAIL_REVERSE = 3,
    ELECTRIC_FAIL_CURRENT = 4,
};

enum {
    ELECTRIC_WIRE_NEW = 0,
    ELECTRIC_WIRE_STRAND = 1,
    ELECTRIC_WIRE_NO_TERMINAL = 2,
    ELECTRIC_WIRE_SAME_TERMINAL = 3,
    ELECTRIC_WIRE_TOO_LONG = 4,
    ELECTRIC_WIRE_TERMINAL_FULL = 5,
    ELECTRIC_WIRE_OTHER_MATERIAL = 6,
    ELECTRIC_WIRE_STRANDS_FULL = 7,
    ELECTRIC_WIRE_NOT_WIRE = 8,
    ELECTRIC_WIRE_WRONG_KIND = 9,
};

// What the world shows of one member after a solve.
struct electric_reading_t {
    uint8_t element;
    uint8_t kind; // effective mode
    uint8_t solved;
    uint8_t open;
    float v_dc, v_ac, i_dc, i_ac;
    // A converter's output side; for a switch out_v_dc is the gate voltage.
    float out_v_dc, out_v_ac, out_i_dc, out_i_ac;
    float power;
    float heat;
    float resistance;
    float emf;
    float k;
    float value;
    float charge;
    uint8_t broken;
    float winding_temperature;
    uint8_t on;
    uint64_t logic_in;
    uint64_t logic_out;
    uint64_t logic_off;
    uint32_t circuit_nodes;
    float circuit_supply;
    float circuit_demand;
};
static_assert(sizeof(electric_reading_t) == 120, "electric_reading_t size");

// The member payload kept by the member network.
struct electric_member_t {
    uint8_t own;  // the member's own values replace the definition's
    uint8_t mode; // ELECTRIC_MODE_*
    uint8_t reserved0[2];
    float resistance;
    float emf;
    float k;
    float value;
    uint8_t reserved1[4];
    double state;     // battery charge (C), capacitor voltage, inductor current
    int32_t base_node; // first node in the last build, -1 in none
    uint8_t reserved2[4];
    electric_reading_t reading;
    uint8_t broken;
    uint8_t changed; // admittances changed: factorise its circuit again
    uint8_t on;      // diode conducting, switch closed, battery connected, converter running
    uint8_t reserved3;
    float pending_heat;
    float winding_temperature; // 0 = not yet known
    float omega;               // shaft speed from the world
    int8_t machine_state;      // 1 generating, 0 idle, -1 motoring
    uint8_t reserved4[3];
    float r_th;
    float torque0;
    float torque_slope;
    float conv_g;     // converter input admittance
    float conv_f;     // converter input current
    float conv_cos;   // converter input phase
    float conv_sin;
    float conv_set;   // converter output EMF set point
    uint8_t reserved5[4];
    uint64_t logic_out;
    uint64_t logic_floating;
    uint64_t logic_state;
    uint64_t logic_table;
    uint8_t logic_own_table;
    uint8_t reserved6[7];
    uint64_t logic_in;
    float logic_supply;
    float logic_drive;
    uint64_t logic_signalled_bits;
    uint8_t logic_signalled;
    uint8_t reserved7[3];
    float heat_accumulator; // not saved
};
static_assert(sizeof(electric_member_t) == ELECTRIC_MEMBER_SIZE, "electric_member_t size");
static_assert(offsetof(electric_member_t, reading) == 40, "electric_member_t layout");
static_assert(offsetof(electric_member_t, heat_accumulator) == 284, "electric_member_t layout");

struct electric_wire_t {
    int32_t ax, ay, az;
    int32_t bx, by, bz;
    uint8_t terminal_a;
    uint8_t terminal_b;
    uint8_t strands;
    uint8_t reserved0;
    uint16_t item;
    uint8_t reserved1[2];
    float length;
    float temperature; // 0 = not yet known
    float i_dc;
    float i_ac;
    float power;
    float conductance; // 0 when the wire is no plain circuit branch
    float heat;        // joules not yet handed to the world
    int32_t node_a;
    int32_t node_b;
};
static_assert(sizeof(electric_wire_t) == 68, "electric_wire_t size");

struct electric_failure_t {
    int32_t x, y, z;
    uint16_t block;
    uint8_t kind;
    uint8_t on_exceed;
};

struct electric_signal_t {
    int32_t x, y, z;
    uint32_t bits;
};

// How the solver and the heating pass reach the world; any slot may be NULL.
struct electric_world_ops_t {
    void *user;
    float efficiency;
    float (*omega)(void *user, int32_t x, int32_t y, int32_t z);
    void (*machine_curve)(void *user, int32_t x, int32_t y, int32_t z, float torque0, float slope);
    bool (*cell_temperature)(void *user, int32_t x, int32_t y, int32_t z, float *kelvin);
    void (*heat_add)(void *user, int32_t x, int32_t y, int32_t z, float joules);
    void (*wire_failed)(void *user, const electric_wire_t *wire, float mx, float my, float mz);
};

struct electric_element_t {
    int32_t x, y, z;
    uint16_t block;
    uint8_t kind;
    int32_t nodes[ELECTRIC_TERMINALS_MAX]; // -1 at or beyond the terminal count
};

struct electric_link_t {
    uint32_t node_a;
    uint32_t node_b;
    float conductance;
    float power;
    int32_t x, y, z; // the cell that takes its heat
};

struct electric_circuit_t {
    uint32_t node_count;
    uint32_t *nodes; // ascending
    uint32_t *wires;
    uint32_t wire_count;
    uint32_t *elements;
    uint32_t element_count;
    uint32_t *links;
    uint32_t link_count;
    electric_factor_t dc;
    electric_factor_t ac;
    uint8_t needs_ac;
    uint8_t dirty;
    uint8_t dc_driven;
    uint8_t ac_driven;
    float supply;
    float demand;
};

struct electric_memory_t;

struct electric_chunk_pos_t {
    int32_t cx, cy, cz;
};

struct electric_store_t {
    member_net_t *members;
    electric_wire_t *wires;
    uint32_t wire_count;
    uint32_t wire_capacity;
    uint8_t rebuild;
    uint8_t refactor;
    uint8_t resolve;
    uint8_t save;
    // Loaded with the logic elements' inputs: the first step builds the
    // circuits itself and runs on them, as it would have without the save.
    uint8_t resume;
    float step_time;
    float efficiency;
    electric_failure_t *failures;
    uint32_t failure_count;
    uint32_t failure_capacity;
    electric_signal_t *signals;
    uint32_t signal_count;
    uint32_t signal_capacity;
    electric_memory_t *memories;
    uint32_t memory_count;
    uint32_t memory_capacity;
    electric_chunk_pos_t *changed_chunks;
    uint32_t changed_count;
    uint32_t changed_capacity;
    // The solver's build.
    uint32_t node_count;
    electric_element_t *elements;
    uint32_t element_count;
    electric_link_t *links;
    uint32_t link_count;
    electric_circuit_t *circuits;
    uint32_t circuit_count;
    int32_t *node_circuit; // node -> circuit index
    uint32_t *node_local;  // node -> index within its circuit
    electric_matrix_t matrix;
    // Each element's member payload (NULL when gone), taken under the member
    // network's layout element_members_layout; NULL until first asked.
    electric_member_t **element_members;
    uint64_t element_members_layout;
};

typedef void (*electric_wire_fn_t)(void *user, const electric_wire_t *wire);
typedef bool (*electric_broken_fn_t)(void *user, int32_t x, int32_t y, int32_t z, bool *broken);

const char *electric_element_name(uint8_t kind);
// Kinds above 3 carry a settable value.
bool electric_element_has_value(uint8_t kind);
const char *electric_fail_name(uint8_t kind);
const char *electric_wire_result_name(int code);
const char *electric_mode_name(uint8_t mode);

// NULL when allocation fails.
electric_store_t *electric_store_create(void);
void electric_store_destroy(electric_store_t *store);

// The member payload at a cell, or NULL; view (optional) receives the member.
electric_member_t *electric_member_get(electric_store_t *store, int32_t x, int32_t y, int32_t z, member_view_t *view);
// The member payload of an element of the store's build, as
// electric_member_get finds it but without a search while no member was added
// or removed since the last call.
electric_member_t *electric_element_member(electric_store_t *store, const electric_element_t *element);
// The members of all elements in element order, valid until a member is
// added or removed; NULL without a build or memory.
electric_member_t **electric_element_members(electric_store_t *store);
// The electric definition of a block id, or NULL when it has none.
const block_electric_t *electric_def_of(uint16_t block);

// Effective values: the member's own values once a setter touched it, else
// the definition's. Only a source takes its mode from the member.
void electric_record_effective(const block_electric_t *def, const electric_member_t *member, float *resistance,
                               float *emf, uint8_t *mode);
float electric_record_k(const block_electric_t *def, const electric_member_t *member);
float electric_record_value(const block_electric_t *def, const electric_member_t *member);

uint8_t electric_terminal_count(electric_store_t *store, int32_t x, int32_t y, int32_t z);
// A new array of (cx, cy, cz) triples the caller frees; 0 when none.
uint32_t electric_chunk_positions(electric_store_t *store, int32_t **out);

// Terminal geometry. point receives world coordinates; returns the block's
// electric flag, 0 when not electric or the terminal is out of range.
uint8_t electric_terminal_point(uint16_t block, uint8_t orientation, int32_t x, int32_t y, int32_t z,
                                uint8_t terminal, float point[3]);
// The terminal closest to the ray, -1 when the block has none.
int electric_terminal_aimed(uint16_t block, uint8_t orientation, int32_t x, int32_t y, int32_t z,
                            const float origin[3], const float direction[3]);
int electric_wire_points(electric_store_t *store, const electric_wire_t *wire, float a[3], float b[3]);
// At least 0.1 m; 0 when a member is missing or a terminal out of range.
int electric_wire_length(electric_store_t *store, const electric_wire_t *wire, float *length);
float electric_wire_conductance(const electric_wire_t *wire);

// Wires. connect answers an ELECTRIC_WIRE_* code.
int electric_wire_connect(electric_store_t *store, int32_t ax, int32_t ay, int32_t az, uint8_t terminal_a, int32_t bx,
                          int32_t by, int32_t bz, uint8_t terminal_b, uint16_t item, float temperature);
// Takes one strand off the newest wire at the terminal; out (optional)
// receives a copy with one strand.
bool electric_wire_cut(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t terminal,
                       electric_wire_t *out);
void electric_edge_remove(electric_store_t *store, uint32_t index);
// Every wire, or those with an end at the cell when cell is given.
void electric_wires_each(electric_store_t *store, const int32_t *cell, electric_wire_fn_t fn, void *user);
void electric_wires_of_chunk(electric_store_t *store, int32_t cx, int32_t cy, int32_t cz, electric_wire_fn_t fn,
                             void *user);
// Hands over the changed-chunk list (cx, cy, cz triples the caller frees).
uint32_t electric_wire_chunks_take(electric_store_t *store, int32_t **out);
// A new list of every chunk holding an end A, in first-seen order.
uint32_t electric_wire_chunks_all(electric_store_t *store, int32_t **out);

// Block changes.
bool electric_cell_update(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word,
                          electric_wire_fn_t on_wire_dropped, void *user);
bool electric_chunk_validate(electric_store_t *store, const member_chunk_cells_t *chunk,
                             electric_wire_fn_t on_wire_dropped, void *user);

// Settable values; false when there is no member of the right kind or a
// number is refused.
bool electric_load_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float resistance);
bool electric_source_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float emf, float resistance,
                         uint8_t mode);
bool electric_machine_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float k, float resistance);
bool electric_value_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float value, float resistance);
bool electric_charge_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, double coulombs);
bool electric_broken_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, bool broken);
void electric_broken_sync(electric_store_t *store, electric_broken_fn_t fn, void *user);

// Queues and flags.
void electric_fail(electric_store_t *store, const electric_element_t *element, electric_member_t *member,
                   uint8_t kind);
uint32_t electric_failures_take(electric_store_t *store, electric_failure_t *out, uint32_t capacity);
uint32_t electric_signals_take(electric_store_t *store, electric_signal_t *out, uint32_t capacity);
void electric_signal_push(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t bits);
// The save flag of the store or of its member network; both are cleared.
bool electric_dirty_take(electric_store_t *store);

// Discards the solver's build (circuits, elements, links, maps).
void electric_circuits_free(electric_store_t *store);

// Byte memories of memory and processor logic elements, keyed by cell.
struct electric_memory_t {
    int32_t x, y, z;
    uint32_t size;
    uint8_t *bytes;
};

#define ELECTRIC_PROCESSOR_STATE_SIZE 28u

// The cell's block of exactly size bytes (zeroed when new; a block of another
// size is replaced, keeping the bytes that fit). NULL when allocation fails.
uint8_t *electric_memory_bytes(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t size);
// The definition's memory size for a memory logic element, else 0.
uint32_t electric_memory_size(electric_store_t *store, int32_t x, int32_t y, int32_t z);
uint32_t electric_memory_read(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t address, void *out,
                              uint32_t length);
uint32_t electric_memory_write(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t address,
                               const void *bytes, uint32_t length);
// Drops the blocks of cells that no longer hold a memory or processor element.
void electric_memories_prune(electric_store_t *store);
void electric_memories_free(electric_store_t *store);
uint64_t electric_memories_bound(const electric_store_t *store);
bool electric_memories_serialize(const electric_store_t *store, net_buffer_t *buffer);
bool electric_memories_deserialize(electric_store_t *store, net_buffer_t *buffer);

// The store's byte section: member network, wires, memories.
uint64_t electric_serialized_bound(const electric_store_t *store);
bool electric_serialize(const electric_store_t *store, net_buffer_t *buffer, uint8_t caller_version);
// Adds what the section holds to the store. A section of the present version
// also holds the logic elements' inputs and supply: the next electric_step
// then builds the circuits and steps on them instead of waiting for a solve.
bool electric_deserialize(electric_store_t *store, net_buffer_t *buffer, uint8_t caller_version);

// ---- solving ----

// Alive during one electric_solve.
struct electric_solve_ctx_t {
    electric_store_t *store;
    const electric_world_ops_t *ops;
    double efficiency;
    double *dc;               // per node
    electric_complex_t *ac;   // per node
    electric_complex_t *work; // as long as the largest circuit
};

struct electric_pair_t {
    int32_t a, b;
};

// Up to 1 + 64 + 64 pairs for a logic element.
#define ELECTRIC_PAIRS_MAX 129

// Builds the circuits when needed, settles switching elements, solves DC and
// 50 Hz AC, hands machine curves to the world, takes readings and checks
// limits. True when a machine changed its curve (the world moves its shafts
// and calls again).
bool electric_solve(electric_store_t *store, const electric_world_ops_t *ops);
// Advances element states between solves: logic, capacitors, inductors,
// batteries. Skipped while a rebuild is pending, except right after a load.
void electric_step(electric_store_t *store, float dt);
uint32_t electric_elem_pairs(const electric_element_t *element, electric_pair_t *out);
void electric_inject_dc(double *dc, int32_t into, int32_t out_of, double amperes);

// Element coupling between the solves of one call.
double electric_v_dc(const electric_solve_ctx_t *ctx, int32_t a, int32_t b);
void electric_v_ac(electric_complex_t *out, const electric_solve_ctx_t *ctx, int32_t a, int32_t b);
float electric_battery_emf(const block_electric_t *def, const electric_member_t *member);
// What the rest of the circuit presents at a port, +infinity when unknown.
float electric_port_r_th(electric_store_t *store, int32_t a, int32_t b, double own_admittance,
                         const electric_factor_t *factor, electric_complex_t *work);
bool electric_switching_update(electric_solve_ctx_t *ctx, const electric_element_t *element,
                               electric_member_t *member, float value);
bool electric_converter_update(electric_solve_ctx_t *ctx, const electric_element_t *element,
                               electric_member_t *member, float resistance, uint8_t mode,
                               const block_electric_t *def);
bool electric_machine_update(electric_solve_ctx_t *ctx, const electric_element_t *element,
                             electric_member_t *member, float resistance, uint8_t mode);
// Marks the circuit of a node for factorisation; -1 is ignored.
void electric_circuit_mark_dirty(electric_store_t *store, int32_t node);

// Readings after the final solve, and the limit checks that break elements.
void electric_readings(electric_solve_ctx_t *ctx);
void electric_limits_check(electric_store_t *store);
// False with a zeroed reading when there is no member or definition.
bool electric_read(electric_store_t *store, int32_t x, int32_t y, int32_t z, electric_reading_t *out);
typedef void (*electric_element_fn_t)(void *user, int32_t x, int32_t y, int32_t z, uint16_t block,
                                      const electric_reading_t *reading);
void electric_element_each(electric_store_t *store, electric_element_fn_t fn, void *user);

// Logic elements.
struct electric_logic_info_t {
    uint64_t table;
    uint8_t logic_kind;
    uint8_t input_pins;
    uint8_t output_pins;
    uint8_t input_bits;
    uint8_t output_bits;
    uint32_t io_mask;
    uint32_t memory_size;
};
uint64_t electric_logic_table(const block_electric_t *def, const electric_member_t *member);
bool electric_logic_table_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t table);
bool electric_logic_get(electric_store_t *store, int32_t x, int32_t y, int32_t z, electric_logic_info_t *out);
uint32_t electric_logic_pairs(const electric_element_t *element, electric_pair_t *out);
uint32_t electric_logic_admittances(const block_electric_t *def, const electric_member_t *member, double *out);
void electric_logic_rhs(electric_solve_ctx_t *ctx, const electric_element_t *element, electric_member_t *member,
                        const block_electric_t *def);
void electric_logic_read(electric_solve_ctx_t *ctx, const electric_element_t *element, electric_member_t *member,
                         const block_electric_t *def);
bool electric_logic_step(electric_store_t *store);
