// Electric views for the server's Lua. Each method is one world-service call
// (two for a memory read that finds nothing): the lock is held per call, so a
// listing and a later connect or cut are separate holds.
#include "server/scripting/electric_bindings.h"

#include <cstdint>
#include <cstring>

#include "content/block_electric.h"
#include "content/items.h"
#include "engine/platform.h"
#include "physics/machines/electric.h"
#include "server/scripting/block_bindings.h"
#include "server/scripting/lua_fields.h"
#include "server/scripting/worlds_commands_motion.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "world/console_lua_world.h"

// Bounds the row buffer of one wires listing. It is also the capacity given to the service, so the
// two must stay equal.
#define _EB_WIRES_MAX 256u
// Limits both a single read's byte count and the bytes decoded by a single write. It stays a plain
// int because the read's error message prints it with %d.
#define _EB_MEMORY_MAX 65536
#define _EB_ADDRESS_MAX 0xFFFF
// Subtracted from kelvin readings before they reach Lua, so 293.15 is shown as 20.
#define _EB_CELSIUS 273.15

// A 64-bit mask as a non-negative Lua number.
static void _eb_mask(lua_State *L, const char *key, uint64_t value)
{
    // Pushed as a floating number because a signed integer would turn a mask with bit 63 set
    // negative.
    lua_pushnumber(L, (double)value);
    lua_setfield(L, -2, key);
}

// Past 32 bits an address would wrap onto the start of the memory; the top
// address lies outside every memory instead.
static uint32_t _eb_address(lua_Integer addr)
{
    // Callers reject negative addresses first, since the cast would turn -1 into a huge address.
    // An input of 4294967296 gives 4294967295 here, where a bare cast would give 0.
    return addr > (lua_Integer)UINT32_MAX ? UINT32_MAX : (uint32_t)addr;
}

// Leaves one new table on top of the stack, so a caller can go on adding fields to it, as
// wb_dim_electric does with "loaded". Keys that do not apply to the element are left out rather
// than set to zero, so scripts must expect nil for them.
void block_bindings_electric_push(lua_State *L, const electric_reading_t *r, uint8_t terminals)
{
    const uint8_t element = r->element;
    // The 24 only reserves room; the table still grows if more keys are added.
    lua_createtable(L, 0, 24);
    lua_field_string(L, "element", electric_element_name(element));
    lua_field_string(L, "kind", r->kind == ELECTRIC_MODE_AC ? "ac" : "dc");
    lua_field_integer(L, "terminals", terminals);
    lua_field_bool(L, "solved", r->solved != 0);
    lua_field_bool(L, "open", r->open != 0);
    lua_field_number(L, "v_dc", r->v_dc);
    lua_field_number(L, "v_ac", r->v_ac);
    lua_field_number(L, "i_dc", r->i_dc);
    lua_field_number(L, "i_ac", r->i_ac);
    // A converter has a second set of voltages and currents. They go into a nested table because
    // they reuse the key names v_dc, v_ac, i_dc and i_ac, which would otherwise overwrite the ones
    // above.
    if (element == ELECTRIC_ELEMENT_CONVERTER) {
        lua_createtable(L, 0, 4);
        lua_field_number(L, "v_dc", r->out_v_dc);
        lua_field_number(L, "v_ac", r->out_v_ac);
        lua_field_number(L, "i_dc", r->out_i_dc);
        lua_field_number(L, "i_ac", r->out_i_ac);
        lua_setfield(L, -2, "out");
    }
    lua_field_number(L, "power", r->power);
    lua_field_number(L, "heat", r->heat);
    lua_field_number(L, "resistance", r->resistance);
    if (element == ELECTRIC_ELEMENT_SOURCE || element == ELECTRIC_ELEMENT_MACHINE ||
        element == ELECTRIC_ELEMENT_CONVERTER || element == ELECTRIC_ELEMENT_BATTERY)
        lua_field_number(L, "emf", r->emf);
    if (element == ELECTRIC_ELEMENT_MACHINE)
        lua_field_number(L, "k", r->k);
    if (electric_element_has_value(element))
        lua_field_number(L, "value", r->value);
    if (element == ELECTRIC_ELEMENT_BATTERY)
        lua_field_number(L, "charge", r->charge);
    lua_field_bool(L, "broken", r->broken != 0);
    // Zero or less means there is no winding temperature to report, and the key is left out.
    // Otherwise kelvin becomes Celsius, so 353.15 is reported as 80.
    if (r->winding_temperature > 0.0f)
        lua_field_number(L, "winding_temperature", (double)r->winding_temperature - _EB_CELSIUS);
    if (element == ELECTRIC_ELEMENT_DIODE || element == ELECTRIC_ELEMENT_SWITCH)
        lua_field_bool(L, "on", r->on != 0);
    // For a switch, out_v_dc carries the gate voltage; the same field is the output voltage of a
    // converter above.
    if (element == ELECTRIC_ELEMENT_SWITCH)
        lua_field_number(L, "v_gate", r->out_v_dc);
    if (element == ELECTRIC_ELEMENT_LOGIC) {
        _eb_mask(L, "logic_in", r->logic_in);
        _eb_mask(L, "logic_out", r->logic_out);
        _eb_mask(L, "logic_off", r->logic_off);
    }
    // These figures belong to the whole circuit, not to this block, so they are kept apart under
    // their own key.
    lua_createtable(L, 0, 3);
    lua_field_integer(L, "nodes", r->circuit_nodes);
    lua_field_number(L, "supply", r->circuit_supply);
    lua_field_number(L, "demand", r->circuit_demand);
    lua_setfield(L, -2, "circuit");
}

// ---- BlockObject ----

static int _eb_electric(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    // Fills the dimension and cell from the object the method was called on, which is why a
    // method's own arguments start at stack index 2.
    bb_self(L, "electric", &dimension, c);
    electric_reading_t reading{};
    if (!world_service_electric_read(dimension, c[0], c[1], c[2], &reading)) {
        lua_pushnil(L);
        return 1;
    }
    // The terminal count is not part of the reading and takes its own service call.
    block_bindings_electric_push(L, &reading, world_service_electric_terminals(dimension, c[0], c[1], c[2]));
    return 1;
}

static int _eb_load(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricLoad", &dimension, c);
    // A missing or nil argument becomes 0 ohms, the value that stands for an open load, so calling
    // with no argument disconnects it.
    const float ohms = lua_isnoneornil(L, 2) ? 0.0f : (float)luaL_checknumber(L, 2);
    lua_pushboolean(L, world_service_electric_load_set(dimension, c[0], c[1], c[2], ohms));
    return 1;
}

static int _eb_source(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricSource", &dimension, c);
    const float volts = (float)luaL_checknumber(L, 2);
    const float ohms = (float)luaL_checknumber(L, 3);
    uint8_t kind = ELECTRIC_MODE_DC;
    // Without a kind the source is DC. The match is exact and case-sensitive: "AC" raises an error
    // before anything in the world is changed.
    if (!lua_isnoneornil(L, 4)) {
        const char *text = luaL_checkstring(L, 4);
        if (strcmp(text, "ac") == 0)
            kind = ELECTRIC_MODE_AC;
        else if (strcmp(text, "dc") != 0)
            return luaL_error(L, "expected \"dc\" or \"ac\", got '%s'", text);
    }
    lua_pushboolean(L, world_service_electric_source_set(dimension, c[0], c[1], c[2], volts, ohms, kind));
    return 1;
}

static int _eb_machine(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricMachine", &dimension, c);
    const float k = (float)luaL_checknumber(L, 2);
    const float ohms = (float)luaL_checknumber(L, 3);
    lua_pushboolean(L, world_service_electric_machine_set(dimension, c[0], c[1], c[2], k, ohms));
    return 1;
}

static int _eb_value(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricValue", &dimension, c);
    const float value = (float)luaL_checknumber(L, 2);
    // The resistance is optional and goes to the service as 0 when left out.
    const float ohms = (float)luaL_optnumber(L, 3, 0.0);
    lua_pushboolean(L, world_service_electric_value_set(dimension, c[0], c[1], c[2], value, ohms));
    return 1;
}

static int _eb_broken(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricBroken", &dimension, c);
    // Lua truthiness applies: false, nil or no argument mends the member, while any other value,
    // even 0 or an empty string, breaks it.
    lua_pushboolean(L, world_service_electric_broken_set(dimension, c[0], c[1], c[2], lua_toboolean(L, 2) != 0));
    return 1;
}

static int _eb_charge(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricCharge", &dimension, c);
    // Stays a double all the way to the service, unlike the float arguments of the other setters.
    const double coulombs = luaL_checknumber(L, 2);
    lua_pushboolean(L, world_service_electric_charge_set(dimension, c[0], c[1], c[2], coulombs));
    return 1;
}

static int _eb_range(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricRange", &dimension, c);
    const lua_Integer from = luaL_checkinteger(L, 2), to = luaL_checkinteger(L, 3);
    // Both ends must fit in 16 bits, otherwise the packing below would let one spill into the
    // other.
    if (from < 0 || from > _EB_ADDRESS_MAX || to < 0 || to > _EB_ADDRESS_MAX)
        return luaL_error(L, "electricRange: addresses 0..0xFFFF");
    // The range travels through the truth table setter as one number, with from in the low 16 bits
    // and to in the next 16. For 0x8000 to 0xFFFF this gives 0xFFFF8000. _eb_logic unpacks it the
    // same way, so both must change together.
    const uint64_t table = (uint64_t)from + (uint64_t)to * 65536u;
    lua_pushboolean(L, world_service_electric_logic_table_set(dimension, c[0], c[1], c[2], table));
    return 1;
}

static const char _EB_HEX[] = "0123456789ABCDEF";

// Reads bytes into a scratch buffer, then spells them out as two hex digits each. The result may
// be shorter than asked for, because only the n bytes the service reports are converted.
static int _eb_memory(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricMemory", &dimension, c);
    const lua_Integer addr = luaL_checkinteger(L, 2), count = luaL_checkinteger(L, 3);
    if (addr < 0 || count < 1 || count > _EB_MEMORY_MAX)
        return luaL_error(L, "electricMemory: addr >= 0, count 1..%d", _EB_MEMORY_MAX);
    uint8_t *bytes = (uint8_t *)mem_alloc_q((size_t)count);
    // Two digits per byte. No terminator is written, as the string is pushed with an explicit
    // length.
    char *text = (char *)mem_alloc_q((size_t)count * 2 + 1);
    if (!bytes || !text) {
        // One of the two may have been allocated, and luaL_error does not return, so both are
        // released before it is raised.
        mem_free(bytes);
        mem_free(text);
        return luaL_error(L, "electricMemory: out of memory");
    }
    // The last argument picks the direction: 0 reads into the buffer, 1 writes from it.
    const uint32_t n =
        world_service_electric_memory(dimension, c[0], c[1], c[2], _eb_address(addr), bytes, (uint32_t)count, 0);
    bool memory = n > 0;
    if (n == 0) {
        // Nothing read: a memory answers a read of its first byte.
        uint8_t probe = 0;
        memory = world_service_electric_memory(dimension, c[0], c[1], c[2], 0, &probe, 1, 0) == 1;
    }
    for (uint32_t i = 0; i < n; i++) {
        // High half first, so the byte 0x3F becomes "3F".
        text[i * 2] = _EB_HEX[bytes[i] >> 4];
        text[i * 2 + 1] = _EB_HEX[bytes[i] & 0xFu];
    }
    // A memory that has nothing at the requested address gives an empty string, which lets scripts
    // tell it from a block with no memory, which gives nil.
    if (memory)
        lua_pushlstring(L, text, (size_t)n * 2);
    else
        lua_pushnil(L);
    mem_free(bytes);
    mem_free(text);
    return 1;
}

// Returns 0 to 15 for a digit in either case, and -1 for any other character, which the caller
// uses to skip separators.
static int _eb_hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Decodes the whole text first and then writes it with one service call. The number returned is
// what the service reports as written, which need not equal the number of pairs given.
static int _eb_memory_write(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricMemoryWrite", &dimension, c);
    const lua_Integer addr = luaL_checkinteger(L, 2);
    size_t length = 0;
    const char *hex = luaL_checklstring(L, 3, &length);
    if (addr < 0)
        return luaL_error(L, "electricMemoryWrite: addr >= 0");
    // Two characters make at most one byte; the extra one keeps the size above zero for an empty
    // string.
    uint8_t *bytes = (uint8_t *)mem_alloc_q(length / 2 + 1);
    if (!bytes)
        return luaL_error(L, "electricMemoryWrite: out of memory");
    uint32_t made = 0;
    // Holds the first digit of an unfinished pair, or -1 between pairs.
    int high = -1;
    // Decoding stops at the limit and the remaining text is ignored without an error.
    for (size_t i = 0; i < length && made < (uint32_t)_EB_MEMORY_MAX; i++) {
        const int digit = _eb_hex_digit(hex[i]);
        // Skipping leaves a pending first digit in place, so "A B" still makes the byte 0xAB. An
        // unpaired digit at the end is dropped: "12 3" writes only 0x12.
        if (digit < 0)
            continue;
        if (high < 0) {
            high = digit;
            continue;
        }
        bytes[made++] = (uint8_t)(high << 4 | digit);
        high = -1;
    }
    // Text without a full pair never reaches the service and returns 0.
    const uint32_t written =
        made ? world_service_electric_memory(dimension, c[0], c[1], c[2], _eb_address(addr), bytes, made, 1) : 0;
    mem_free(bytes);
    lua_pushinteger(L, written);
    return 1;
}

// With an argument it sets the truth table and returns a boolean; without one it returns a table
// describing the element, or nil if the service has none to give.
static int _eb_logic(lua_State *L)
{
    uint16_t dimension = 0;
    int32_t c[3];
    bb_self(L, "electricLogic", &dimension, c);
    if (!lua_isnoneornil(L, 2)) {
        // Numbers are refused although Lua could convert them, because a table written as the
        // number 0110 would lose its leading zero and shift every entry.
        luaL_checktype(L, 2, LUA_TSTRING);
        size_t length = 0;
        const char *text = lua_tolstring(L, 2, &length);
        uint64_t table = 0;
        uint32_t bit = 0;
        for (size_t i = 0; i < length; i++) {
            // Other characters serve as separators and take up no bit position.
            if (text[i] != '0' && text[i] != '1')
                continue;
            // The first digit is bit 0, so "0110" sets bits 1 and 2 and gives 6. The limit is
            // needed because shifting a 64-bit value by 64 or more is undefined; digits past the
            // 64th are ignored.
            if (text[i] == '1' && bit < 64)
                table |= 1ull << bit;
            bit++;
        }
        lua_pushboolean(L, world_service_electric_logic_table_set(dimension, c[0], c[1], c[2], table));
        return 1;
    }
    electric_logic_info_t info{};
    if (!world_service_electric_logic_get(dimension, c[0], c[1], c[2], &info)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 8);
    if (info.logic_kind == ELECTRIC_LOGIC_TABLE) {
        uint32_t bits = 64;
        // A table has one row per input combination, each output_bits wide. Two input bits and one
        // output bit give 4 digits; four and eight would give 128, which is cut to the 64 that
        // fit. Above 6 input bits the rows alone exceed 64, so the shift is skipped and the full
        // width is used.
        if (info.input_bits <= 6) {
            const uint64_t product = (uint64_t)info.output_bits << info.input_bits;
            bits = product > 64 ? 64 : (uint32_t)product;
        }
        char text[65];
        // Writes bit 0 first, the same order the setter reads, so the string can be passed back
        // in.
        for (uint32_t i = 0; i < bits; i++)
            text[i] = (info.table >> i) & 1u ? '1' : '0';
        lua_pushlstring(L, text, bits);
        lua_setfield(L, -2, "table");
    }
    lua_field_integer(L, "inputs", info.input_pins);
    lua_field_integer(L, "outputs", info.output_pins);
    lua_field_integer(L, "in_bits", info.input_bits);
    lua_field_integer(L, "out_bits", info.output_bits);
    if (info.memory_size != 0)
        lua_field_integer(L, "size", info.memory_size);
    // A decoder keeps its packed address range in the table field, so it is split into its two
    // halves instead of being shown as digits.
    if (info.logic_kind == ELECTRIC_LOGIC_DECODER) {
        lua_field_integer(L, "from", (lua_Integer)(info.table & 0xFFFFu));
        lua_field_integer(L, "to", (lua_Integer)((info.table >> 16) & 0xFFFFu));
    }
    return 1;
}

// Each name matches the one its function passes to bb_self, so rename both together. The row of
// null pointers ends the list and must stay last.
const console_member_t electric_bindings_block_members[] = {
    {"electric", _eb_electric, "BlockObject:electric() -> table: the circuit reading, nil for no member"},
    {"electricLoad", _eb_load, "BlockObject:electricLoad(ohms) -> boolean: a load's resistance (nil/0 = open)"},
    {"electricSource", _eb_source,
     "BlockObject:electricSource(volts, ohms[, kind]) -> boolean: a source's EMF, internal resistance, "
     "\"dc\"|\"ac\""},
    {"electricMachine", _eb_machine,
     "BlockObject:electricMachine(k, ohms) -> boolean: a machine's V\xC2\xB7s/rad and armature"},
    {"electricValue", _eb_value,
     "BlockObject:electricValue(value[, ohms]) -> boolean: a component's F / H / forward V / gate V / converter "
     "ratio / battery C (and resistance)"},
    {"electricBroken", _eb_broken,
     "BlockObject:electricBroken(broken) -> boolean: break or mend an electric member (with its base:broken "
     "status)"},
    {"electricCharge", _eb_charge,
     "BlockObject:electricCharge(coulombs) -> boolean: a battery's charge, clamped to its capacity"},
    {"electricRange", _eb_range,
     "BlockObject:electricRange(from, to) -> boolean: an address decoder's range (CS HIGH while from <= A <= to)"},
    {"electricMemory", _eb_memory,
     "BlockObject:electricMemory(addr, count) -> string: a memory's bytes from addr as hex, nil for no memory"},
    {"electricMemoryWrite", _eb_memory_write,
     "BlockObject:electricMemoryWrite(addr, hex) -> number: hex pairs written into a memory from addr (other "
     "characters skipped)"},
    {"electricLogic", _eb_logic,
     "BlockObject:electricLogic([table]) -> {table, inputs, outputs} | boolean: a logic element's truth table "
     "('0'/'1' string), set on a settable one"},
    {nullptr, nullptr, nullptr},
};

// ---- DimensionObject ----

static void _cell_push(lua_State *L, const char *key, int32_t x, int32_t y, int32_t z)
{
    // Expects the parent table on top of the stack and leaves it there, with the new cell stored
    // under key.
    lua_createtable(L, 0, 3);
    lua_field_integer(L, "x", x);
    lua_field_integer(L, "y", y);
    lua_field_integer(L, "z", z);
    lua_setfield(L, -2, key);
}

static void _wire_push(lua_State *L, const electric_wire_t *w)
{
    lua_createtable(L, 0, 11);
    _cell_push(L, "a", w->ax, w->ay, w->az);
    // Terminals count from 0 in the service and from 1 in Lua; _eb_terminal does the reverse.
    lua_field_integer(L, "ta", w->terminal_a + 1);
    _cell_push(L, "b", w->bx, w->by, w->bz);
    lua_field_integer(L, "tb", w->terminal_b + 1);
    const item_def_t *item = items_def_by_id(w->item);
    // An item that cannot be resolved gives an empty string, so the key is present in every row.
    lua_field_string(L, "item", item && item->id ? item->id : "");
    lua_field_integer(L, "strands", w->strands);
    lua_field_number(L, "length", w->length);
    lua_field_number(L, "temperature", (double)w->temperature - _EB_CELSIUS);
    lua_field_number(L, "i_dc", w->i_dc);
    lua_field_number(L, "i_ac", w->i_ac);
    lua_field_number(L, "power", w->power);
}

static bool _eb_cell(lua_State *L, int idx, uint16_t dimension, int32_t cell[3])
{
    // The type check comes first, so a value that is not a table is turned down before the
    // position is parsed. Callers raise the error themselves, naming their own method.
    return lua_istable(L, idx) && console_lua_pos_get_block_in(L, idx, cell, dimension);
}

// A terminal number 1..10 from Lua as the world service's 0..9.
static uint8_t _eb_terminal(lua_State *L, int idx)
{
    const lua_Integer terminal = luaL_checkinteger(L, idx);
    // Checked before narrowing to 8 bits, where 257 would otherwise pass as terminal 0. luaL_error
    // does not return, so the line below sees only valid numbers.
    if (terminal < 1 || terminal > ELECTRIC_TERMINALS_MAX)
        luaL_error(L, "terminal must be 1..%d", ELECTRIC_TERMINALS_MAX);
    return (uint8_t)(terminal - 1);
}

int wb_dim_electric(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t c[3];
    if (!_eb_cell(L, 2, dimension, c))
        return luaL_error(L, "electric: needs a {x,y,z} position");
    electric_reading_t reading{};
    if (!world_service_electric_read(dimension, c[0], c[1], c[2], &reading)) {
        lua_pushnil(L);
        return 1;
    }
    block_bindings_electric_push(L, &reading, world_service_electric_terminals(dimension, c[0], c[1], c[2]));
    // Added here because the pushed reading is still on top of the stack; the BlockObject version
    // does not have this key.
    lua_field_bool(L, "loaded", world_service_chunk_resident(dimension, c[0], c[1], c[2]));
    return 1;
}

int wb_dim_wires(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t c[3];
    // The position is optional: without it the service gets a null cell and the listing is not
    // tied to one block. A bad position raises an error before the buffer is allocated, so nothing
    // has to be released on that path.
    const bool at = !lua_isnoneornil(L, 2);
    if (at && !_eb_cell(L, 2, dimension, c))
        return luaL_error(L, "wires: needs a {x,y,z} position");
    electric_wire_t *rows = (electric_wire_t *)mem_alloc_q(sizeof(electric_wire_t) * _EB_WIRES_MAX);
    if (!rows)
        return luaL_error(L, "wires: out of memory");
    const uint32_t total = world_service_wires(dimension, at ? c : nullptr, rows, _EB_WIRES_MAX);
    // The service may report more wires than the buffer holds. Without this limit the loop would
    // read past its end; with 300 wires, 256 rows are returned.
    const uint32_t count = total < _EB_WIRES_MAX ? total : _EB_WIRES_MAX;
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        _wire_push(L, &rows[i]);
        // Stores the row and pops it, leaving the list on top for the next one. Lua lists start at
        // 1.
        lua_rawseti(L, -2, (int)i + 1);
    }
    mem_free(rows);
    return 1;
}

int wb_dim_wire_connect(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t a[3], b[3];
    // Positions sit at arguments 2 and 4, each followed by its terminal, and the item name comes
    // last at 6.
    if (!_eb_cell(L, 2, dimension, a) || !_eb_cell(L, 4, dimension, b))
        return luaL_error(L, "wireConnect: needs (a, ta, b, tb, item) with {x,y,z} positions");
    const uint8_t ta = _eb_terminal(L, 3), tb = _eb_terminal(L, 5);
    const char *name = luaL_checkstring(L, 6);
    const uint16_t item = items_id_get(name);
    // Id 0 means the name is not known, so it must not reach the service as a wire item.
    if (item == 0)
        return luaL_error(L, "wireConnect: unknown item '%s'", name);
    const int code = world_service_wire_connect(dimension, a, ta, b, tb, item);
    // Both a new wire and a strand added to an existing one count as success. The second result
    // names the outcome in either case, so a script can tell those two apart or show why the
    // connection failed.
    lua_pushboolean(L, code == ELECTRIC_WIRE_NEW || code == ELECTRIC_WIRE_STRAND);
    lua_pushstring(L, electric_wire_result_name(code));
    return 2;
}

int wb_dim_wire_cut(lua_State *L)
{
    const uint16_t dimension = wc_self_dim(L);
    int32_t c[3];
    if (!_eb_cell(L, 2, dimension, c))
        return luaL_error(L, "wireCut: needs a {x,y,z} position");
    const uint8_t terminal = _eb_terminal(L, 3);
    electric_wire_t wire{};
    // The service fills in the wire it removed, and that row is returned so the script knows what
    // was cut; nil means nothing was.
    if (!world_service_wire_cut(dimension, c, terminal, &wire)) {
        lua_pushnil(L);
        return 1;
    }
    _wire_push(L, &wire);
    return 1;
}
