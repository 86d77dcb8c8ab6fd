// Electric store: members, wires, settable values, queues and flags of one
// dimension's circuits. See electric.h.
#include "physics/machines/electric.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/items.h"
#include "engine/orient.h"
#include "engine/platform.h"

// Keeps the electrical blocks of one dimension as payloads in a member net, and the wires between
// their terminals as a flat array of records. Edits solve nothing here: they change a record and
// raise flags on the store, where rebuild stands for changed connections, refactor for changed
// resistances, resolve for other changed inputs and save for unsaved state. A member follows its
// block definition until a setter first copies the values into its payload. Changed wire chunks,
// failures and signals gather in growing arrays until a take function hands them out. Pointers
// from elements to payloads are cached against the net's layout number.
#define _WIRES_FIRST 64u
#define _FAILURES_FIRST 8u
#define _SIGNALS_FIRST 16u
#define _CHUNKS_FIRST 16u
// Floor for a stored wire length. Conductance divides by the length, so two terminals at the same
// point must not give zero.
#define _MIN_WIRE_LENGTH 0.1f

// Handed to the member net in electric_store_create as the callbacks that write and read a
// member's saved payload.
void _electric_payload_write(void *user, net_buffer_t *buffer, const void *payload);
void _electric_payload_read(void *user, net_buffer_t *buffer, void *payload, uint8_t version);

const char *electric_element_name(uint8_t kind)
{
    // The position in the table is the kind's number, so a new kind needs its name at the matching
    // index. A kind past the end reads as "none".
    static const char *const names[] = {"none",      "load",     "source", "machine", "converter", "capacitor",
                                        "inductor",  "diode",    "switch", "battery", "logic"};
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "none";
}

bool electric_element_has_value(uint8_t kind)
{
    // Relies on the order of the element constants: the kinds numbered after MACHINE are the ones
    // with a settable value. electric_value_set tests the same boundary, so the two must move
    // together.
    return kind > ELECTRIC_ELEMENT_MACHINE;
}

const char *electric_fail_name(uint8_t kind)
{
    static const char *const names[] = {"none", "temperature", "voltage", "reverse", "current"};
    // The bound is written out by hand and has to grow with the table.
    return kind < 5 ? names[kind] : "none";
}

const char *electric_wire_result_name(int code)
{
    static const char *const names[] = {"new",           "strand",         "no_terminal",  "same_terminal",
                                        "too_long",      "terminal_full",  "other_material", "strands_full",
                                        "not_wire",      "wrong_kind"};
    // The code is signed, so both ends of the range are tested before it is used as an index.
    return code >= 0 && code < 10 ? names[code] : "?";
}

const char *electric_mode_name(uint8_t mode)
{
    return mode == ELECTRIC_MODE_AC ? "ac" : "dc";
}

const block_electric_t *electric_def_of(uint16_t block)
{
    const block_def_t *def = blocks_def_by_id(block);
    // Returns a pointer into the block's own definition, not a copy. Blocks whose electric field
    // is zero count as not electrical, which is what decides membership in the net.
    return def && def->electric.electric ? &def->electric : nullptr;
}

static bool _is_member(void *, uint16_t block)
{
    return electric_def_of(block) != nullptr;
}

// Offering no neighbour offsets, together with _never_links, keeps the member net from joining
// cells by adjacency. Connections here come from the wires array alone, and the net serves as
// storage for cells and payloads.
static uint32_t _no_offsets(void *, uint16_t, uint8_t, int8_t *)
{
    return 0;
}

static bool _never_links(void *, const member_view_t *, const member_view_t *, const int8_t *, float *)
{
    return false;
}

electric_store_t *electric_store_create(void)
{
    // Zeroed memory gives null arrays with zero capacity, which the growing code takes as
    // "allocate the first size".
    electric_store_t *store = (electric_store_t *)mem_calloc(1, sizeof(electric_store_t));
    if (!store)
        return nullptr;
    member_net_ops_t ops{};
    ops.member_payload_size = ELECTRIC_MEMBER_SIZE;
    ops.saved_payload_size = ELECTRIC_SAVED_PAYLOAD;
    ops.save_version = ELECTRIC_SAVE_VERSION;
    ops.oldest_save_version = ELECTRIC_SAVE_VERSION_OLDEST;
    // The store itself is the user pointer, so the payload callbacks can reach it.
    ops.user = store;
    ops.is_member = _is_member;
    ops.offsets = _no_offsets;
    ops.link = _never_links;
    ops.write = _electric_payload_write;
    ops.read = _electric_payload_read;
    store->members = member_net_create(&ops);
    if (!store->members) {
        mem_free(store);
        return nullptr;
    }
    // Starting values that must not be zero, so the zeroed allocation cannot supply them.
    store->step_time = 0.05f;
    store->efficiency = 1.0f;
    return store;
}

// Accepts null. The element cache holds pointers into member payloads, so it is dropped with the
// circuits before the net that owns those payloads. The store struct goes last because the earlier
// steps still read their pointers from it.
void electric_store_destroy(electric_store_t *store)
{
    if (!store)
        return;
    electric_circuits_free(store);
    electric_matrix_free(&store->matrix);
    member_net_destroy(store->members);
    electric_memories_free(store);
    mem_free(store->wires);
    mem_free(store->failures);
    mem_free(store->signals);
    mem_free(store->changed_chunks);
    mem_free(store);
}

// Drops what was built from the members and wires but leaves both of those in place, so circuits
// can be built again. Pointers and counts are cleared, so a second call loops over no circuits and
// electric_element_members returns null in between.
void electric_circuits_free(electric_store_t *store)
{
    if (!store)
        return;
    // The arrays inside a circuit are reached only through the circuits array, so they have to be
    // freed before it.
    for (uint32_t c = 0; c < store->circuit_count; c++) {
        electric_circuit_t *circuit = &store->circuits[c];
        mem_free(circuit->nodes);
        mem_free(circuit->wires);
        mem_free(circuit->elements);
        mem_free(circuit->links);
        electric_factor_free(&circuit->dc);
        electric_factor_free(&circuit->ac);
    }
    mem_free(store->circuits);
    mem_free(store->elements);
    mem_free(store->links);
    mem_free(store->node_circuit);
    mem_free(store->node_local);
    mem_free(store->element_members);
    // The null matters beyond the free: electric_element_members allocates only when this pointer
    // is null, so the next cache gets the size of the next element count.
    store->element_members = nullptr;
    store->circuits = nullptr;
    store->elements = nullptr;
    store->links = nullptr;
    store->node_circuit = nullptr;
    store->node_local = nullptr;
    store->circuit_count = store->element_count = store->link_count = store->node_count = 0;
}

// Returns a pointer into the net's own payload, so writes through it change the member directly.
// Do not keep it across changes to the net: the element cache treats such pointers as stale once
// the layout number differs.
electric_member_t *electric_member_get(electric_store_t *store, int32_t x, int32_t y, int32_t z, member_view_t *view)
{
    member_view_t local;
    // Looks up into a local view, so the caller's view is written only on success.
    if (!store || !member_net_find(store->members, x, y, z, &local) || !local.payload)
        return nullptr;
    if (view)
        *view = local;
    return (electric_member_t *)local.payload;
}

// Gives one payload pointer for each element, in element order, or null when there are no elements
// or no memory. The array belongs to the store. An entry is null when the element's cell no longer
// holds a member, so callers have to check entries as well as the array.
electric_member_t **electric_element_members(electric_store_t *store)
{
    if (!store || !store->elements || store->element_count == 0)
        return nullptr;
    uint64_t layout = member_net_layout(store->members);
    // An unchanged layout number means the payloads have not moved, and the position lookups below
    // can be skipped.
    if (store->element_members && store->element_members_layout == layout)
        return store->element_members;
    // Allocated once and then refilled in place when the layout changes.
    if (!store->element_members)
        store->element_members = (electric_member_t **)mem_alloc_q(sizeof(electric_member_t *) * store->element_count);
    if (!store->element_members)
        return nullptr;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        store->element_members[i] = electric_member_get(store, e->x, e->y, e->z, nullptr);
    }
    store->element_members_layout = layout;
    return store->element_members;
}

// Finds the payload behind an element by its index when the element lies in the store's own array.
// A copied element has no index, so it is looked up by position, as is one whose cache could not
// be allocated.
electric_member_t *electric_element_member(electric_store_t *store, const electric_element_t *element)
{
    if (!store || !element)
        return nullptr;
    // The subtraction further down is meaningful only for pointers into this array, hence the
    // range test first.
    if (store->elements && element >= store->elements && element < store->elements + store->element_count) {
        electric_member_t **members = electric_element_members(store);
        if (members)
            return members[element - store->elements];
    }
    return electric_member_get(store, element->x, element->y, element->z, nullptr);
}

// Picks the values that apply now: the definition's until the member has its own, then the
// member's. Each output pointer may be null. With neither a definition nor own values the result
// is zero resistance, zero emf and DC.
void electric_record_effective(const block_electric_t *def, const electric_member_t *member, float *resistance,
                               float *emf, uint8_t *mode)
{
    float r = def ? def->resistance : 0.0f, e = def ? def->emf : 0.0f;
    uint8_t m = def && def->current_ac ? ELECTRIC_MODE_AC : ELECTRIC_MODE_DC;
    if (member && member->own) {
        r = member->resistance;
        e = member->emf;
        // Only a source may depart from its definition's mode. For other elements the mode stored
        // in the payload is ignored.
        if (def && def->element == ELECTRIC_ELEMENT_SOURCE)
            m = member->mode;
    }
    if (resistance)
        *resistance = r;
    if (emf)
        *emf = e;
    if (mode)
        *mode = m;
}

float electric_record_k(const block_electric_t *def, const electric_member_t *member)
{
    if (member && member->own)
        return member->k;
    return def ? def->k : 0.0f;
}

float electric_record_value(const block_electric_t *def, const electric_member_t *member)
{
    if (member && member->own)
        return member->value;
    return def ? def->value : 0.0f;
}

uint8_t electric_terminal_count(electric_store_t *store, int32_t x, int32_t y, int32_t z)
{
    member_view_t view;
    if (!electric_member_get(store, x, y, z, &view))
        return 0;
    const block_electric_t *def = electric_def_of(view.block);
    return def ? def->terminal_count : 0;
}

// The output is cleared before the store is checked, so a caller finds null there after a zero
// return for a null store.
uint32_t electric_chunk_positions(electric_store_t *store, int32_t **out)
{
    if (out)
        *out = nullptr;
    if (!store)
        return 0;
    return member_net_chunk_positions(store->members, out);
}

// ---- terminal geometry ----

uint8_t electric_terminal_point(uint16_t block, uint8_t orientation, int32_t x, int32_t y, int32_t z,
                                uint8_t terminal, float point[3])
{
    // On failure the point is left unwritten and 0 is returned, which covers both a block that is
    // not electrical and a terminal number out of range.
    const block_electric_t *def = electric_def_of(block);
    if (!def || terminal >= def->terminal_count)
        return 0;
    float turned[3];
    // The definition gives the terminal for an unturned block, so the turn has to come before the
    // shift to the cell's position.
    orient_apply_point(orientation, def->terminal_at[terminal], turned);
    point[0] = turned[0] + (float)x;
    point[1] = turned[1] + (float)y;
    point[2] = turned[2] + (float)z;
    // Non-zero here, because electric_def_of lets through only definitions with this field set.
    // Callers can therefore use the result as a success test.
    return def->electric;
}

// Picks the terminal whose point lies nearest to the line of sight and returns its index, or -1
// when the block has none. There is no cut-off distance, so a block with terminals gives a result
// however far off the aim is.
int electric_terminal_aimed(uint16_t block, uint8_t orientation, int32_t x, int32_t y, int32_t z,
                            const float origin[3], const float direction[3])
{
    const block_electric_t *def = electric_def_of(block);
    if (!def || def->terminal_count == 0)
        return -1;
    int best = -1;
    float best_measure = 0.0f;
    for (uint8_t t = 0; t < def->terminal_count; t++) {
        float p[3];
        electric_terminal_point(block, orientation, x, y, z, t, p);
        float rel[3] = {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
        float along = direction[0] * rel[0] + direction[1] * rel[1] + direction[2] * rel[2];
        // Squared distance from the line by Pythagoras, which holds only for a direction of unit
        // length. With rel (3, 4, 0) and direction (1, 0, 0), along is 3 and the measure is 25 - 9
        // = 16, so the point is 4 off the line. A point behind the origin is measured the same
        // way.
        float measure = rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2] - along * along;
        // The strict comparison keeps the lower terminal number on a tie.
        if (best < 0 || measure < best_measure) {
            best = t;
            best_measure = measure;
        }
    }
    return best;
}

// Gives the world points of both ends, or 0 when an end has lost its member or its terminal. The
// first point may already be written when the second end fails, so use neither unless 1 is
// returned.
int electric_wire_points(electric_store_t *store, const electric_wire_t *wire, float a[3], float b[3])
{
    member_view_t va, vb;
    if (!store || !wire || !electric_member_get(store, wire->ax, wire->ay, wire->az, &va) ||
        !electric_member_get(store, wire->bx, wire->by, wire->bz, &vb))
        return 0;
    if (!electric_terminal_point(va.block, va.orientation, va.x, va.y, va.z, wire->terminal_a, a))
        return 0;
    if (!electric_terminal_point(vb.block, vb.orientation, vb.x, vb.y, vb.z, wire->terminal_b, b))
        return 0;
    return 1;
}

int electric_wire_length(electric_store_t *store, const electric_wire_t *wire, float *length)
{
    float a[3], b[3];
    if (!electric_wire_points(store, wire, a, b))
        return 0;
    float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Terminals 0.04 apart are stored as 0.1, which keeps the divisor in electric_wire_conductance
    // above zero.
    if (length)
        *length = d < _MIN_WIRE_LENGTH ? _MIN_WIRE_LENGTH : d;
    return 1;
}

// The wire item's material block, or NULL when the item is no usable wire.
const block_def_t *_electric_wire_material(const item_def_t *item);
const block_def_t *_electric_wire_material(const item_def_t *item)
{
    if (!item)
        return nullptr;
    const char *material = items_def_material(item);
    uint16_t id;
    // An item names its material as a block. An unknown name ends here, before the id is read.
    if (!material || !blocks_id_find(material, &id))
        return nullptr;
    return blocks_def_by_id(id);
}

// Conductivity times cross section times strands, divided by length. Two strands over 8 units of
// length therefore conduct as much as one strand of the same item over 4.
float electric_wire_conductance(const electric_wire_t *wire)
{
    // Written as a negated comparison so that a NaN length is refused too.
    if (!wire || !(wire->length > 0.0f))
        return 0.0f;
    const item_def_t *item = items_def_by_id(wire->item);
    const block_def_t *material = _electric_wire_material(item);
    // A missing item also comes out as a missing material, so past this test the item pointer can
    // be used.
    if (!material)
        return 0.0f;
    return material->props.electrical_conductivity * item->wire_cross_section * (float)wire->strands / wire->length;
}

// ---- wires ----

static void _chunk_mark(electric_store_t *store, int32_t x, int32_t y, int32_t z)
{
    // Chunks are 64 cells wide. The shift rounds down for negative positions, where a division
    // would round towards zero: cell -1 gives chunk -1 and cell 63 gives chunk 0.
    electric_chunk_pos_t pos = {x >> 6, y >> 6, z >> 6};
    // The list holds each chunk once, so many edits in one chunk between two takes cost one entry.
    for (uint32_t i = 0; i < store->changed_count; i++) {
        const electric_chunk_pos_t &c = store->changed_chunks[i];
        if (c.cx == pos.cx && c.cy == pos.cy && c.cz == pos.cz)
            return;
    }
    if (store->changed_count == store->changed_capacity) {
        uint32_t capacity = store->changed_capacity ? store->changed_capacity * 2 : _CHUNKS_FIRST;
        electric_chunk_pos_t *grown =
            (electric_chunk_pos_t *)mem_realloc_q(store->changed_chunks, sizeof(electric_chunk_pos_t) * capacity);
        if (!grown)
            return;
        store->changed_chunks = grown;
        store->changed_capacity = capacity;
    }
    store->changed_chunks[store->changed_count++] = pos;
}

// Orders two wire ends by x, then y, then z, then terminal number. Equal ends are not less than
// each other. electric_wire_connect uses this to store a pair of ends in one direction only.
static bool _end_less(int32_t ax, int32_t ay, int32_t az, uint8_t ta, int32_t bx, int32_t by, int32_t bz, uint8_t tb)
{
    if (ax != bx)
        return ax < bx;
    if (ay != by)
        return ay < by;
    if (az != bz)
        return az < bz;
    return ta < tb;
}

static bool _end_at(int32_t x, int32_t y, int32_t z, uint8_t t, int32_t ex, int32_t ey, int32_t ez, uint8_t et)
{
    return x == ex && y == ey && z == ez && t == et;
}

// Counts wire records, not strands, so a wire of three strands takes up one place at its terminal.
static uint32_t _wires_at_terminal(const electric_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t terminal)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < store->wire_count; i++) {
        const electric_wire_t *w = &store->wires[i];
        if (_end_at(x, y, z, terminal, w->ax, w->ay, w->az, w->terminal_a) ||
            _end_at(x, y, z, terminal, w->bx, w->by, w->bz, w->terminal_b))
            count++;
    }
    return count;
}

// Appends a wire record; false when the array cannot grow.
bool _electric_wire_append(electric_store_t *store, const electric_wire_t *wire);
// The record is copied, so the caller's may live on the stack. Growing can move the array, which
// makes earlier pointers to wires invalid.
bool _electric_wire_append(electric_store_t *store, const electric_wire_t *wire)
{
    if (store->wire_count == store->wire_capacity) {
        uint32_t capacity = store->wire_capacity ? store->wire_capacity * 2 : _WIRES_FIRST;
        // Doubling an unsigned capacity can wrap: 2147483648 becomes 0. Without this test the
        // array would shrink below its count.
        if (capacity < store->wire_capacity)
            return false;
        electric_wire_t *grown = (electric_wire_t *)mem_realloc_q(store->wires, sizeof(electric_wire_t) * capacity);
        if (!grown)
            return false;
        store->wires = grown;
        store->wire_capacity = capacity;
    }
    store->wires[store->wire_count++] = *wire;
    return true;
}

// A plain wire's new conductance is taken up by the next factorisation; a
// bus wire's lives in the sixteen links it became, which only a rebuild makes.
static void _strands_changed(electric_store_t *store, const electric_wire_t *wire)
{
    const item_def_t *item = items_def_by_id(wire->item);
    store->refactor = 1;
    if (item && item->wire_bus)
        store->rebuild = 1;
}

// Adds a wire between two terminals, or a strand when the same pair is already joined by the same
// item. Refusals come before the first write, so a refused call leaves the store unchanged. The
// temperature applies to a new record only; an added strand takes on that of the existing wire.
int electric_wire_connect(electric_store_t *store, int32_t ax, int32_t ay, int32_t az, uint8_t terminal_a, int32_t bx,
                          int32_t by, int32_t bz, uint8_t terminal_b, uint16_t item, float temperature)
{
    if (!store)
        return ELECTRIC_WIRE_NO_TERMINAL;
    const item_def_t *idef = items_def_by_id(item);
    if (!idef || !(idef->wire_max_span > 0.0f) || !_electric_wire_material(idef))
        return ELECTRIC_WIRE_NOT_WIRE;
    member_view_t va, vb;
    if (!electric_member_get(store, ax, ay, az, &va) || !electric_member_get(store, bx, by, bz, &vb))
        return ELECTRIC_WIRE_NO_TERMINAL;
    const block_electric_t *da = electric_def_of(va.block), *db = electric_def_of(vb.block);
    if (!da || !db || terminal_a >= da->terminal_count || terminal_b >= db->terminal_count)
        return ELECTRIC_WIRE_NO_TERMINAL;
    // Bit t of the mask tells whether terminal t is a bus terminal. Bus wires go only between two
    // bus terminals and plain wires only between two plain ones.
    bool bus_a = (da->bus_mask >> terminal_a) & 1, bus_b = (db->bus_mask >> terminal_b) & 1;
    if ((idef->wire_bus != 0) != bus_a || (idef->wire_bus != 0) != bus_b)
        return ELECTRIC_WIRE_WRONG_KIND;
    // Compares the terminals as well as the cells, so two different terminals of one block may be
    // joined.
    if (_end_at(ax, ay, az, terminal_a, bx, by, bz, terminal_b))
        return ELECTRIC_WIRE_SAME_TERMINAL;

    electric_wire_t wire{};
    // The definitions are swapped along with the ends, because each end is later checked against
    // its own wire limit.
    const block_electric_t *def_a = da, *def_b = db;
    // The lesser end becomes end a. A call from (5, 0, 0) to (2, 0, 0) stores a = (2, 0, 0), so
    // the search below needs to compare one direction only. End a also decides which chunk the
    // wire belongs to.
    if (_end_less(ax, ay, az, terminal_a, bx, by, bz, terminal_b)) {
        wire.ax = ax, wire.ay = ay, wire.az = az, wire.terminal_a = terminal_a;
        wire.bx = bx, wire.by = by, wire.bz = bz, wire.terminal_b = terminal_b;
    } else {
        wire.ax = bx, wire.ay = by, wire.az = bz, wire.terminal_a = terminal_b;
        wire.bx = ax, wire.by = ay, wire.bz = az, wire.terminal_b = terminal_a;
        def_a = db;
        def_b = da;
    }
    for (uint32_t i = 0; i < store->wire_count; i++) {
        electric_wire_t *w = &store->wires[i];
        if (!_end_at(w->ax, w->ay, w->az, w->terminal_a, wire.ax, wire.ay, wire.az, wire.terminal_a) ||
            !_end_at(w->bx, w->by, w->bz, w->terminal_b, wire.bx, wire.by, wire.bz, wire.terminal_b))
            continue;
        // All strands of a record share one item, since the conductance multiplies a single cross
        // section by the strand count.
        if (w->item != item)
            return ELECTRIC_WIRE_OTHER_MATERIAL;
        if (w->strands >= ELECTRIC_STRANDS_MAX)
            return ELECTRIC_WIRE_STRANDS_FULL;
        w->strands++;
        // Span and terminal limits are not tested on this path, as the strand uses the length and
        // the place of the existing record.
        _strands_changed(store, w);
        store->save = 1;
        _chunk_mark(store, w->ax, w->ay, w->az);
        return ELECTRIC_WIRE_STRAND;
    }
    wire.strands = 1;
    wire.item = item;
    if (!electric_wire_length(store, &wire, &wire.length))
        return ELECTRIC_WIRE_NO_TERMINAL;
    if (wire.length > idef->wire_max_span)
        return ELECTRIC_WIRE_TOO_LONG;
    // Each end is counted against the limit in its own block's definition.
    if (_wires_at_terminal(store, wire.ax, wire.ay, wire.az, wire.terminal_a) >= def_a->max_wires ||
        _wires_at_terminal(store, wire.bx, wire.by, wire.bz, wire.terminal_b) >= def_b->max_wires)
        return ELECTRIC_WIRE_TERMINAL_FULL;
    wire.temperature = temperature;
    // No node is assigned yet; the record has not been part of a circuit build.
    wire.node_a = wire.node_b = -1;
    // Running out of memory is reported with the same code as a full terminal.
    if (!_electric_wire_append(store, &wire))
        return ELECTRIC_WIRE_TERMINAL_FULL;
    // A new record changes which terminals are connected, so new factors alone would not do.
    store->rebuild = 1;
    store->save = 1;
    _chunk_mark(store, wire.ax, wire.ay, wire.az);
    return ELECTRIC_WIRE_NEW;
}

// Removes a whole record with all its strands and keeps the order of the rest. Later records move
// down one index, so a loop that removes wires has to run from the end.
void electric_edge_remove(electric_store_t *store, uint32_t index)
{
    if (!store || index >= store->wire_count)
        return;
    // Copied first, because the move overwrites the slot and the chunk mark still needs the
    // position.
    electric_wire_t removed = store->wires[index];
    memmove(store->wires + index, store->wires + index + 1, sizeof(electric_wire_t) * (store->wire_count - index - 1));
    store->wire_count--;
    _chunk_mark(store, removed.ax, removed.ay, removed.az);
    store->rebuild = 1;
    store->save = 1;
}

// Takes one strand off the newest record at a terminal. Searching from the end gives the latest
// wire first, and false means that no wire ends there.
bool electric_wire_cut(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t terminal,
                       electric_wire_t *out)
{
    if (!store)
        return false;
    for (uint32_t i = store->wire_count; i-- > 0;) {
        electric_wire_t *w = &store->wires[i];
        if (!_end_at(x, y, z, terminal, w->ax, w->ay, w->az, w->terminal_a) &&
            !_end_at(x, y, z, terminal, w->bx, w->by, w->bz, w->terminal_b))
            continue;
        // Reports what was taken, not what is left: cutting a wire of three strands gives out a
        // record with one strand while the stored one keeps two.
        if (out) {
            *out = *w;
            out->strands = 1;
        }
        // The last strand takes the record with it, so no record is left here with zero strands.
        if (w->strands >= 2) {
            w->strands--;
            _strands_changed(store, w);
            store->save = 1;
            _chunk_mark(store, w->ax, w->ay, w->az);
        } else {
            electric_edge_remove(store, i);
        }
        return true;
    }
    return false;
}

// A null cell visits all wires. A wire with both ends in the cell is reported once. The callback
// gets a pointer into the array and must not add or remove wires.
void electric_wires_each(electric_store_t *store, const int32_t *cell, electric_wire_fn_t fn, void *user)
{
    if (!store || !fn)
        return;
    for (uint32_t i = 0; i < store->wire_count; i++) {
        const electric_wire_t *w = &store->wires[i];
        if (cell && !(w->ax == cell[0] && w->ay == cell[1] && w->az == cell[2]) &&
            !(w->bx == cell[0] && w->by == cell[1] && w->bz == cell[2]))
            continue;
        fn(user, w);
    }
}

void electric_wires_of_chunk(electric_store_t *store, int32_t cx, int32_t cy, int32_t cz, electric_wire_fn_t fn,
                             void *user)
{
    if (!store || !fn)
        return;
    for (uint32_t i = 0; i < store->wire_count; i++) {
        const electric_wire_t *w = &store->wires[i];
        // A wire belongs to the chunk of its end a, so one that crosses a chunk border is listed
        // once. The chunk marks follow the same rule.
        if ((w->ax >> 6) == cx && (w->ay >> 6) == cy && (w->az >> 6) == cz)
            fn(user, w);
    }
}

// Hands the array itself over as cx, cy, cz triples and returns the number of triples. The store
// forgets it, so the caller has to free it.
uint32_t electric_wire_chunks_take(electric_store_t *store, int32_t **out)
{
    if (out)
        *out = nullptr;
    if (!store || !out || store->changed_count == 0)
        return 0;
    uint32_t count = store->changed_count;
    *out = (int32_t *)store->changed_chunks;
    // With a null pointer and no capacity, the next mark starts a new list instead of writing into
    // the one given away.
    store->changed_chunks = nullptr;
    store->changed_count = store->changed_capacity = 0;
    return count;
}

uint32_t electric_wire_chunks_all(electric_store_t *store, int32_t **out)
{
    if (out)
        *out = nullptr;
    if (!store || !out || store->wire_count == 0)
        return 0;
    // Sized for the worst case, in which each wire lies in a chunk of its own. The caller takes
    // over the list. No memory and no wires both give 0 with a null output.
    electric_chunk_pos_t *list = (electric_chunk_pos_t *)mem_alloc(sizeof(electric_chunk_pos_t) * store->wire_count);
    if (!list)
        return 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < store->wire_count; i++) {
        electric_chunk_pos_t pos = {store->wires[i].ax >> 6, store->wires[i].ay >> 6, store->wires[i].az >> 6};
        bool seen = false;
        for (uint32_t k = 0; k < count && !seen; k++)
            seen = list[k].cx == pos.cx && list[k].cy == pos.cy && list[k].cz == pos.cz;
        if (!seen)
            list[count++] = pos;
    }
    *out = (int32_t *)list;
    return count;
}

// ---- block changes ----

static void _drop_cell_wires(electric_store_t *store, int32_t x, int32_t y, int32_t z, electric_wire_fn_t fn,
                             void *user)
{
    // Runs backwards because a removal moves the later records down; going forwards would skip the
    // one after each removed wire.
    for (uint32_t i = store->wire_count; i-- > 0;) {
        // Taken by value, since the callback runs after the record has left the array. The copy
        // still carries the full strand count.
        electric_wire_t w = store->wires[i];
        if (!(w.ax == x && w.ay == y && w.az == z) && !(w.bx == x && w.by == y && w.bz == z))
            continue;
        electric_edge_remove(store, i);
        if (fn)
            fn(user, &w);
    }
}

bool electric_cell_update(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word,
                          electric_wire_fn_t on_wire_dropped, void *user)
{
    if (!store)
        return false;
    // The low 16 bits hold the block id and bits 24 to 28 the orientation: the word 0x03000007 is
    // block 7 in orientation 3.
    uint16_t block = (uint16_t)(block_word & 0xffff);
    uint8_t orientation = (uint8_t)((block_word >> 24) & 0x1f);
    member_view_t old;
    bool had = electric_member_get(store, x, y, z, &old) != nullptr;
    // Only a different block id drops the wires. Turning the same block keeps them.
    if (had && old.block != block)
        _drop_cell_wires(store, x, y, z, on_wire_dropped, user);
    // The cell neither held an electrical block nor gets one, so the net need not be asked.
    if (!had && !electric_def_of(block))
        return false;
    bool had_member = false;
    if (!member_net_cell_update(store->members, x, y, z, block_word, orientation, nullptr, &had_member))
        return false;
    member_view_t now;
    electric_member_t *member = electric_member_get(store, x, y, z, &now);
    // A new or replaced block must not keep a node number from before. A block that was only
    // turned keeps its own.
    if (member && (!had || old.block != now.block))
        member->base_node = -1;
    store->rebuild = 1;
    return true;
}

// Carries the store and the caller's callback through the net's single user pointer. It lives on
// the stack of electric_chunk_validate, for that call only.
struct _validate_ctx_t {
    electric_store_t *store;
    electric_wire_fn_t fn;
    void *user;
};

// Run by the net for a member that the chunk's cells no longer bear out, so its wires go with it.
static void _validate_leave(void *user, const member_view_t *old)
{
    _validate_ctx_t *ctx = (_validate_ctx_t *)user;
    _drop_cell_wires(ctx->store, old->x, old->y, old->z, ctx->fn, ctx->user);
}

bool electric_chunk_validate(electric_store_t *store, const member_chunk_cells_t *chunk,
                             electric_wire_fn_t on_wire_dropped, void *user)
{
    if (!store || !chunk)
        return false;
    _validate_ctx_t ctx = {store, on_wire_dropped, user};
    bool changed = member_net_chunk_validate(store->members, chunk, _validate_leave, &ctx);
    if (changed)
        store->rebuild = 1;
    return changed;
}

// ---- settable values ----

// The member at a cell with its definition, its own values taken on first use.
static electric_member_t *_setter_member(electric_store_t *store, int32_t x, int32_t y, int32_t z,
                                         const block_electric_t **def_out)
{
    // Writes the definition only on success, so callers must test the member before they read it.
    // They check the element kind next and call _take_own after that, which means a refused setter
    // does not detach the member from its definition.
    member_view_t view;
    electric_member_t *member = electric_member_get(store, x, y, z, &view);
    if (!member)
        return nullptr;
    const block_electric_t *def = electric_def_of(view.block);
    if (!def)
        return nullptr;
    *def_out = def;
    return member;
}

static void _take_own(electric_member_t *member, const block_electric_t *def)
{
    // A second call must not overwrite values that were set after the first.
    if (member->own)
        return;
    // From here on the electric_record functions read the payload instead of the definition.
    member->own = 1;
    member->mode = def->current_ac ? ELECTRIC_MODE_AC : ELECTRIC_MODE_DC;
    member->resistance = def->resistance;
    member->emf = def->emf;
    member->k = def->k;
    member->value = def->value;
}

// More than 0.1 % apart, relative to the larger magnitude.
static bool _moved(float a, float b)
{
    // 100 against 100.05 is no move, as 0.05 is below the limit of about 0.1; 100 against 101 is
    // one. Two zeros compare as 0 > 0 and count as unmoved.
    return std::fabs(a - b) > 0.001f * std::fmax(std::fabs(a), std::fabs(b));
}

static void _mark_changed(electric_store_t *store, electric_member_t *member)
{
    // The member flag tells which element differs, the store flag that there is one to look for.
    member->changed = 1;
    store->refactor = 1;
}

bool electric_load_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float resistance)
{
    const block_electric_t *def;
    electric_member_t *member = _setter_member(store, x, y, z, &def);
    if (!member || def->element != ELECTRIC_ELEMENT_LOAD)
        return false;
    _take_own(member, def);
    // An unusable resistance is turned into 0 instead of being refused, unlike in the other
    // setters.
    if (!std::isfinite(resistance) || resistance <= 0.0f)
        resistance = 0.0f;
    float old = member->resistance;
    // Switching between zero and non-zero counts however small the other value is. A change too
    // small to count is not stored, so later steps are still measured from the old value and a
    // slow drift is noticed in the end.
    if (_moved(old, resistance) || ((old == 0.0f) != (resistance == 0.0f))) {
        member->resistance = resistance;
        _mark_changed(store, member);
        store->save = 1;
    }
    return true;
}

bool electric_source_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float emf, float resistance,
                         uint8_t mode)
{
    // The emf may be negative, but the resistance has to be above zero and the mode must be one of
    // the two known ones.
    if (!std::isfinite(emf) || !std::isfinite(resistance) || resistance <= 0.0f || mode > 1)
        return false;
    const block_electric_t *def;
    electric_member_t *member = _setter_member(store, x, y, z, &def);
    if (!member || def->element != ELECTRIC_ELEMENT_SOURCE)
        return false;
    _take_own(member, def);
    // Both comparisons need the old values, so they come before the assignments. Resistance asks
    // for new factors, while emf and mode ask only for a new solution.
    if (_moved(member->resistance, resistance))
        _mark_changed(store, member);
    if (_moved(member->emf, emf) || member->mode != mode)
        store->resolve = 1;
    member->emf = emf;
    member->resistance = resistance;
    member->mode = mode;
    store->save = 1;
    return true;
}

bool electric_machine_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float k, float resistance)
{
    // A k of zero is allowed; a resistance of zero is not.
    if (!std::isfinite(k) || k < 0.0f || !std::isfinite(resistance) || resistance <= 0.0f)
        return false;
    const block_electric_t *def;
    electric_member_t *member = _setter_member(store, x, y, z, &def);
    if (!member || def->element != ELECTRIC_ELEMENT_MACHINE)
        return false;
    _take_own(member, def);
    if (_moved(member->resistance, resistance))
        _mark_changed(store, member);
    if (_moved(member->k, k))
        store->resolve = 1;
    member->k = k;
    member->resistance = resistance;
    store->save = 1;
    return true;
}

bool electric_value_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, float value, float resistance)
{
    if (!std::isfinite(value) || value < 0.0f)
        return false;
    const block_electric_t *def;
    electric_member_t *member = _setter_member(store, x, y, z, &def);
    // Takes the kinds after MACHINE, and also a lower kind whose definition has link_shift.
    if (!member || (def->element <= ELECTRIC_ELEMENT_MACHINE && !def->link_shift))
        return false;
    _take_own(member, def);
    bool value_moved = _moved(member->value, value);
    bool resistance_moved = false;
    member->value = value;
    // A battery's state may not exceed its value, which is its capacity. Lowering the value from
    // 100 to 60 with a state of 80 leaves 60.
    if (def->element == ELECTRIC_ELEMENT_BATTERY && member->state > value)
        member->state = value;
    // A resistance that is not finite and positive is skipped, so a caller can change the value
    // alone.
    if (std::isfinite(resistance) && resistance > 0.0f) {
        resistance_moved = _moved(member->resistance, resistance);
        member->resistance = resistance;
    }
    if (value_moved || resistance_moved)
        _mark_changed(store, member);
    // For a block with link_shift the value bears on the links themselves, which new factors do
    // not remake.
    if (def->link_shift && value_moved)
        store->rebuild = 1;
    store->resolve = 1;
    store->save = 1;
    return true;
}

bool electric_charge_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, double coulombs)
{
    if (!std::isfinite(coulombs))
        return false;
    const block_electric_t *def;
    electric_member_t *member = _setter_member(store, x, y, z, &def);
    if (!member || def->element != ELECTRIC_ELEMENT_BATTERY)
        return false;
    _take_own(member, def);
    double capacity = member->value;
    // Clamped to between zero and the capacity: with a capacity of 50, 80 becomes 50 and -5
    // becomes 0.
    member->state = std::max(0.0, std::min(coulombs, capacity));
    _mark_changed(store, member);
    store->resolve = 1;
    store->save = 1;
    return true;
}

static void _apply_broken(electric_store_t *store, electric_member_t *member, bool broken)
{
    // Setting the state the member already has raises no flags, so electric_broken_sync can repeat
    // it cheaply.
    if ((member->broken != 0) == broken)
        return;
    member->broken = broken ? 1 : 0;
    _mark_changed(store, member);
    store->resolve = 1;
    store->save = 1;
}

// Works on a member of whatever kind and queues no failure record, unlike electric_fail.
bool electric_broken_set(electric_store_t *store, int32_t x, int32_t y, int32_t z, bool broken)
{
    electric_member_t *member = electric_member_get(store, x, y, z, nullptr);
    if (!member)
        return false;
    _apply_broken(store, member, broken);
    return true;
}

void electric_broken_sync(electric_store_t *store, electric_broken_fn_t fn, void *user)
{
    // While a rebuild is pending the elements describe the old circuits, so the sync waits for a
    // later call.
    if (!store || !fn || store->rebuild)
        return;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        bool broken = false;
        // A false return from the callback means it has no answer for this cell, and the member
        // keeps its state.
        if (!fn(user, e->x, e->y, e->z, &broken))
            continue;
        electric_member_t *member = electric_element_member(store, e);
        if (member)
            _apply_broken(store, member, broken);
    }
}

// ---- queues and flags ----

// Grows a queue by doubling from first; false leaves it as it was.
static bool _queue_room(void **items, uint32_t count, uint32_t *capacity, uint32_t first, size_t size)
{
    if (count < *capacity)
        return true;
    uint32_t grown_capacity = *capacity ? *capacity * 2 : first;
    // Kept apart from the old pointer, so a failed growth leaves the queue usable. Capacities run
    // first, twice first, four times first and so on.
    void *grown = mem_realloc_q(*items, size * grown_capacity);
    if (!grown)
        return false;
    *items = grown;
    *capacity = grown_capacity;
    return true;
}

void electric_fail(electric_store_t *store, const electric_element_t *element, electric_member_t *member, uint8_t kind)
{
    // A member that is already broken is ignored, so a lasting overload gives one failure record
    // until the member is mended.
    if (!store || !element || !member || member->broken)
        return;
    // Broken first and queued second: without memory for the record the member still breaks and
    // only the report is lost.
    _apply_broken(store, member, true);
    const block_electric_t *def = electric_def_of(element->block);
    if (!_queue_room((void **)&store->failures, store->failure_count, &store->failure_capacity, _FAILURES_FIRST,
                     sizeof(electric_failure_t)))
        return;
    electric_failure_t *f = &store->failures[store->failure_count++];
    f->x = element->x;
    f->y = element->y;
    f->z = element->z;
    f->block = element->block;
    f->kind = kind;
    f->on_exceed = def ? def->on_exceed : (uint8_t)ELECTRIC_EXCEED_BREAK;
}

// Copies up to capacity records from the head and moves the rest forward.
static uint32_t _queue_take(void *items, uint32_t *count, size_t size, void *out, uint32_t capacity)
{
    // With 5 records queued and room for 2, the oldest 2 are copied out and the other 3 move to
    // the front. A null output leaves the queue as it was.
    uint32_t n = *count < capacity ? *count : capacity;
    if (n == 0 || !out)
        return 0;
    memcpy(out, items, size * n);
    // The two ranges can overlap, which rules out memcpy here.
    memmove(items, (uint8_t *)items + size * n, size * (*count - n));
    *count -= n;
    return n;
}

uint32_t electric_failures_take(electric_store_t *store, electric_failure_t *out, uint32_t capacity)
{
    if (!store)
        return 0;
    return _queue_take(store->failures, &store->failure_count, sizeof(electric_failure_t), out, capacity);
}

uint32_t electric_signals_take(electric_store_t *store, electric_signal_t *out, uint32_t capacity)
{
    if (!store)
        return 0;
    return _queue_take(store->signals, &store->signal_count, sizeof(electric_signal_t), out, capacity);
}

void electric_signal_push(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t bits)
{
    // Without room for the record the signal is dropped and the queue stays as it was.
    if (!store || !_queue_room((void **)&store->signals, store->signal_count, &store->signal_capacity,
                               _SIGNALS_FIRST, sizeof(electric_signal_t)))
        return;
    store->signals[store->signal_count++] = electric_signal_t{x, y, z, bits};
}

bool electric_dirty_take(electric_store_t *store)
{
    if (!store)
        return false;
    bool dirty = store->save != 0;
    store->save = 0;
    // Asked for even when the save flag was set, so both flags are cleared by one call and the
    // same change is not reported twice.
    if (member_net_dirty_take(store->members))
        dirty = true;
    return dirty;
}
