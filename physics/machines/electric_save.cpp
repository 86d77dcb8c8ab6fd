// Electric store bytes: the 73-byte member payload (57 before version 6), the wire list and the
// byte memories of memory and processor elements, as the dimension's
// electric file holds them. See electric.h.
#include "physics/machines/electric.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/platform.h"

// Writes a store as three consecutive parts (members, wires, byte memories) and reads them back in
// the same order, so any change to the order or width of a field changes the format. Node numbers
// are not saved: loaded members and wires get -1 and the store is marked for a rebuild, which
// assigns them. The byte memories are also served to callers at run time, created on first use and
// keyed by position. Writes and removals set the store's save flag, and a complete load clears it.
#define _MEMORIES_FIRST 4u
#define _WIRE_NAME_CAPACITY 128u
// Coordinates take 24 bytes, terminals and strands 3 and the temperature 4, which leaves 130 of
// the 161 for the item name. A new wire field has to raise this number.
#define _WIRE_RECORD_BOUND 161u

bool _electric_wire_append(electric_store_t *store, const electric_wire_t *wire);
const block_def_t *_electric_wire_material(const item_def_t *item);

// The low half goes first: 0x1122334455667788 is written as 0x55667788 and then 0x11223344.
static void _write_u64(net_buffer_t *b, uint64_t v)
{
    net_buffer_write_u32(b, (uint32_t)v);
    net_buffer_write_u32(b, (uint32_t)(v >> 32));
}

static uint64_t _read_u64(net_buffer_t *b)
{
    // Two statements fix the order of the reads; inside one expression the compiler could call
    // them in either order and swap the halves.
    uint64_t lo = net_buffer_read_u32(b);
    uint64_t hi = net_buffer_read_u32(b);
    return lo | (hi << 32);
}

// Copies the bit pattern, so the value comes back exactly, with no rounding through text or float.
static void _write_f64(net_buffer_t *b, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    _write_u64(b, bits);
}

static double _read_f64(net_buffer_t *b)
{
    uint64_t bits = _read_u64(b);
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// The conversion wraps modulo 2^32, so -1 travels as 0xFFFFFFFF and the reader's cast restores it.
static void _write_i32(net_buffer_t *b, int32_t v)
{
    net_buffer_write_u32(b, (uint32_t)v);
}

static int32_t _read_i32(net_buffer_t *b)
{
    return (int32_t)net_buffer_read_u32(b);
}

// The sizes add up to 1 byte of flags, 16 of floats, 8 of state, 32 of logic words and then 16 for
// the inputs: 57 + 16 = 73. _electric_payload_read has to mirror every change made here.
void _electric_payload_write(void *, net_buffer_t *buffer, const void *payload)
{
    const electric_member_t *m = (const electric_member_t *)payload;
    // An element with its own settings in AC mode gives 1 | 2 = 3. The reader puts the mode bit
    // straight back into mode as 0 or 1.
    uint8_t flags = (m->own ? 1 : 0) | (m->mode == ELECTRIC_MODE_AC ? 2 : 0) | (m->broken ? 4 : 0) |
                    (m->logic_own_table ? 8 : 0);
    net_buffer_write_u8(buffer, flags);
    net_buffer_write_float(buffer, m->resistance);
    net_buffer_write_float(buffer, m->emf);
    net_buffer_write_float(buffer, m->k);
    net_buffer_write_float(buffer, m->value);
    _write_f64(buffer, m->state);
    _write_u64(buffer, m->logic_out);
    _write_u64(buffer, m->logic_floating);
    _write_u64(buffer, m->logic_state);
    _write_u64(buffer, m->logic_table);
    // What the next step and the next right-hand side read, so that a loaded
    // circuit goes on from where it was saved.
    _write_u64(buffer, m->logic_in);
    net_buffer_write_float(buffer, m->logic_supply);
    net_buffer_write_float(buffer, m->logic_drive);
}

void _electric_payload_read(void *, net_buffer_t *buffer, void *payload, uint8_t version)
{
    electric_member_t *m = (electric_member_t *)payload;
    uint8_t flags = net_buffer_read_u8(buffer);
    m->own = flags & 1;
    m->mode = (flags >> 1) & 1;
    m->broken = (flags >> 2) & 1;
    m->logic_own_table = (flags >> 3) & 1;
    m->resistance = net_buffer_read_float(buffer);
    m->emf = net_buffer_read_float(buffer);
    m->k = net_buffer_read_float(buffer);
    m->value = net_buffer_read_float(buffer);
    m->state = _read_f64(buffer);
    m->logic_out = _read_u64(buffer);
    m->logic_floating = _read_u64(buffer);
    m->logic_state = _read_u64(buffer);
    m->logic_table = _read_u64(buffer);
    // Older payloads end after the logic table; reading on would consume bytes of the next record.
    if (version >= ELECTRIC_SAVE_VERSION_INPUTS) {
        m->logic_in = _read_u64(buffer);
        m->logic_supply = net_buffer_read_float(buffer);
        m->logic_drive = net_buffer_read_float(buffer);
        // Damaged bytes must not make an element think it is powered by NaN.
        if (!std::isfinite(m->logic_supply))
            m->logic_supply = 0.0f;
        if (!std::isfinite(m->logic_drive))
            m->logic_drive = 0.0f;
    }
    // No nodes are assigned until _build_member runs, and other code takes a negative base as not
    // built.
    m->base_node = -1;
}

// ---- byte memories ----

static electric_memory_t *_memory_find(const electric_store_t *store, int32_t x, int32_t y, int32_t z)
{
    // A linear search; positions are unique because electric_memory_bytes adds a record only when
    // none is found. The returned pointer goes stale when the array grows or is pruned.
    for (uint32_t i = 0; i < store->memory_count; i++) {
        electric_memory_t *m = &store->memories[i];
        if (m->x == x && m->y == y && m->z == z)
            return m;
    }
    return nullptr;
}

// Finds, creates or resizes the memory at a position. New bytes are zero; going from 256 to 1024
// keeps the first 256, and shrinking cuts the tail off. The store keeps ownership, and the pointer
// holds until the memory is resized, pruned or freed.
uint8_t *electric_memory_bytes(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t size)
{
    if (!store || size == 0)
        return nullptr;
    electric_memory_t *found = _memory_find(store, x, y, z);
    if (found && found->size == size)
        return found->bytes;
    // The new block is allocated before the old one is touched, so a failure leaves the existing
    // contents as they were.
    uint8_t *bytes = (uint8_t *)mem_calloc_q(1, size);
    if (!bytes)
        return nullptr;
    if (found) {
        memcpy(bytes, found->bytes, found->size < size ? found->size : size);
        mem_free(found->bytes);
        found->bytes = bytes;
        found->size = size;
        return bytes;
    }
    if (store->memory_count == store->memory_capacity) {
        // The capacity runs 4, 8, 16 and so on. Growing moves the records but not the byte blocks
        // they point to, so byte pointers handed out earlier remain good.
        uint32_t capacity = store->memory_capacity ? store->memory_capacity * 2 : _MEMORIES_FIRST;
        electric_memory_t *grown =
            (electric_memory_t *)mem_realloc_q(store->memories, sizeof(electric_memory_t) * capacity);
        if (!grown) {
            // No record owns the new bytes yet, so they must be released here.
            mem_free(bytes);
            return nullptr;
        }
        store->memories = grown;
        store->memory_capacity = capacity;
    }
    store->memories[store->memory_count++] = electric_memory_t{x, y, z, size, bytes};
    return bytes;
}

// Zero means there is no memory element at the position. Processor elements also yield 0, so the
// read and write calls below do not reach their bytes.
uint32_t electric_memory_size(electric_store_t *store, int32_t x, int32_t y, int32_t z)
{
    member_view_t view;
    if (!electric_member_get(store, x, y, z, &view))
        return 0;
    const block_electric_t *def = electric_def_of(view.block);
    if (!def || def->element != ELECTRIC_ELEMENT_LOGIC || def->logic_kind != ELECTRIC_LOGIC_MEMORY)
        return 0;
    return def->memory_size;
}

uint32_t electric_memory_read(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t address, void *out,
                              uint32_t length)
{
    uint32_t size = electric_memory_size(store, x, y, z);
    // This also rejects a missing memory: with size 0 every address is out of range.
    if (address >= size || !out)
        return 0;
    uint8_t *bytes = electric_memory_bytes(store, x, y, z, size);
    if (!bytes)
        return 0;
    // Because address is below size the subtraction cannot wrap, and address + length, which could
    // overflow, is never formed. Address 250 in 256 bytes with length 10 copies 6.
    uint32_t n = length < size - address ? length : size - address;
    memcpy(out, bytes + address, n);
    return n;
}

// Clamps at the end of the memory as the read does and returns the number of bytes stored, which
// may be less than asked for.
uint32_t electric_memory_write(electric_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t address,
                               const void *data, uint32_t length)
{
    uint32_t size = electric_memory_size(store, x, y, z);
    if (address >= size || !data)
        return 0;
    uint8_t *bytes = electric_memory_bytes(store, x, y, z, size);
    if (!bytes)
        return 0;
    uint32_t n = length < size - address ? length : size - address;
    memcpy(bytes + address, data, n);
    // Marks the store as changed so that the new contents get saved.
    store->save = 1;
    return n;
}

void electric_memories_prune(electric_store_t *store)
{
    if (!store)
        return;
    // Walks backwards because removal moves the last record into the gap; that record was already
    // checked, so none is skipped.
    for (uint32_t i = store->memory_count; i-- > 0;) {
        electric_memory_t *m = &store->memories[i];
        member_view_t view;
        bool keep = false;
        if (electric_member_get(store, m->x, m->y, m->z, &view)) {
            const block_electric_t *def = electric_def_of(view.block);
            // Processor elements keep their bytes too, although electric_memory_size reports 0 for
            // them.
            keep = def && def->element == ELECTRIC_ELEMENT_LOGIC &&
                   (def->logic_kind == ELECTRIC_LOGIC_MEMORY || def->logic_kind == ELECTRIC_LOGIC_CPU6502);
        }
        if (keep)
            continue;
        mem_free(m->bytes);
        store->memories[i] = store->memories[store->memory_count - 1];
        store->memory_count--;
        store->save = 1;
    }
}

// Leaves an empty list behind, so the store can take new memories afterwards.
void electric_memories_free(electric_store_t *store)
{
    if (!store)
        return;
    for (uint32_t i = 0; i < store->memory_count; i++)
        mem_free(store->memories[i].bytes);
    mem_free(store->memories);
    store->memories = nullptr;
    store->memory_count = store->memory_capacity = 0;
}

uint64_t electric_memories_bound(const electric_store_t *store)
{
    uint64_t bound = 4;
    // Each record has 16 bytes of position and size before its data. Two memories of 256 bytes
    // need 4 + 2 * 272 = 548.
    for (uint32_t i = 0; store && i < store->memory_count; i++)
        bound += 16 + (uint64_t)store->memories[i].size;
    return bound;
}

bool electric_memories_serialize(const electric_store_t *store, net_buffer_t *buffer)
{
    // A null store still writes a count of zero, so the section stays readable.
    uint32_t count = store ? store->memory_count : 0;
    net_buffer_write_u32(buffer, count);
    for (uint32_t i = 0; i < count; i++) {
        const electric_memory_t *m = &store->memories[i];
        _write_i32(buffer, m->x);
        _write_i32(buffer, m->y);
        _write_i32(buffer, m->z);
        net_buffer_write_u32(buffer, m->size);
        net_buffer_write_bytes(buffer, m->bytes, m->size);
    }
    return net_buffer_ok(buffer);
}

// Memories read before a failure stay in the store. If a position occurs twice, the later record
// overwrites the earlier one and sets its size.
bool electric_memories_deserialize(electric_store_t *store, net_buffer_t *buffer)
{
    if (!store)
        return false;
    uint32_t count = net_buffer_read_u32(buffer);
    for (uint32_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        int32_t x = _read_i32(buffer), y = _read_i32(buffer), z = _read_i32(buffer);
        uint32_t size = net_buffer_read_u32(buffer);
        if (!net_buffer_ok(buffer) || size == 0 || size > ELECTRIC_MEMORY_MAX)
            return false;
        // Checked before allocating: a damaged count or size cannot make us
        // reserve memory for bytes the section does not hold.
        if (net_buffer_remaining_get(buffer) < size)
            return false;
        uint8_t *bytes = electric_memory_bytes(store, x, y, z, size);
        if (!bytes)
            return false;
        // Copies straight from the buffer and advances it by hand, which relies on the check of
        // the remaining bytes above.
        memcpy(bytes, buffer->data + buffer->position, size);
        buffer->position += size;
    }
    return net_buffer_ok(buffer);
}

// ---- the whole section ----

uint64_t electric_serialized_bound(const electric_store_t *store)
{
    if (!store)
        return member_net_serialized_bound(nullptr) + 4;
    // The extra 4 bytes hold the wire count; the count of the memories is already part of their
    // own bound.
    return member_net_serialized_bound(store->members) + (uint64_t)_WIRE_RECORD_BOUND * store->wire_count +
           electric_memories_bound(store) + 4;
}

bool electric_serialize(const electric_store_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    if (!store || !member_net_serialize(store->members, buffer, caller_version))
        return false;
    net_buffer_write_u32(buffer, store->wire_count);
    for (uint32_t i = 0; i < store->wire_count; i++) {
        const electric_wire_t *w = &store->wires[i];
        _write_i32(buffer, w->ax);
        _write_i32(buffer, w->ay);
        _write_i32(buffer, w->az);
        net_buffer_write_u8(buffer, w->terminal_a);
        _write_i32(buffer, w->bx);
        _write_i32(buffer, w->by);
        _write_i32(buffer, w->bz);
        net_buffer_write_u8(buffer, w->terminal_b);
        net_buffer_write_u8(buffer, w->strands);
        // The item is stored by its text id and looked up again on loading, so the numeric id is
        // not part of the format.
        const item_def_t *item = items_def_by_id(w->item);
        net_buffer_write_string(buffer, item && item->id ? item->id : "");
        net_buffer_write_float(buffer, w->temperature);
    }
    // The result can be ignored because the buffer's state, which it reports, is returned on the
    // next line.
    electric_memories_serialize(store, buffer);
    return net_buffer_ok(buffer);
}

bool electric_deserialize(electric_store_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    if (!store)
        return false;
    // Peeks at the first byte of the section before the member reader moves past it. An empty
    // buffer gives 0 and so never asks for a resume.
    uint8_t version = net_buffer_remaining_get(buffer) ? buffer->data[buffer->position] : 0;
    bool members = member_net_deserialize(store->members, buffer, caller_version);
    // A section cut short keeps what was read, and that must be built.
    store->rebuild = 1;
    // Older sections hold no inputs: their elements wait for a solve as before.
    if (members && version >= ELECTRIC_SAVE_VERSION_INPUTS)
        store->resume = 1;
    if (!members)
        return false;
    uint32_t count = net_buffer_read_u32(buffer);
    for (uint32_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        electric_wire_t w{};
        w.ax = _read_i32(buffer);
        w.ay = _read_i32(buffer);
        w.az = _read_i32(buffer);
        w.terminal_a = net_buffer_read_u8(buffer);
        w.bx = _read_i32(buffer);
        w.by = _read_i32(buffer);
        w.bz = _read_i32(buffer);
        w.terminal_b = net_buffer_read_u8(buffer);
        w.strands = net_buffer_read_u8(buffer);
        char name[_WIRE_NAME_CAPACITY];
        net_buffer_read_string(buffer, name, sizeof name);
        w.temperature = net_buffer_read_float(buffer);
        // The record has been consumed in full, so skipping it leaves the buffer at the next one.
        // After a read failure the loop condition ends the loop.
        if (!net_buffer_ok(buffer) || w.strands == 0)
            continue;
        uint16_t item = name[0] ? items_id_get(name) : 0;
        const item_def_t *def = item ? items_def_by_id(item) : nullptr;
        // A wire whose item is unknown or no longer a wire material is dropped, and the rest of
        // the section still loads.
        if (!_electric_wire_material(def))
            continue;
        w.item = item;
        // The length is worked out from the two ends and is not in the file.
        if (!electric_wire_length(store, &w, &w.length))
            continue;
        w.node_a = w.node_b = -1;
        if (!_electric_wire_append(store, &w))
            return false;
    }
    if (!net_buffer_ok(buffer) || !electric_memories_deserialize(store, buffer))
        return false;
    // The store now matches what was read, so loading alone does not cause another save.
    store->save = 0;
    return net_buffer_ok(buffer);
}
