// The Cpu6502.run sandbox function over the 6502 core's flat front end.
#include "physics/machines/cpu6502_lua.h"

#include "engine/str.h"
#include "physics/machines/cpu6502.h"

#include <lua.hpp>

#include <cmath>
#include <cstdlib>

// Runs a 6502 program for Lua in one call: it fills a zeroed memory from the image table, resets
// the core, applies the optional registers, steps the instructions and builds the result table.
// The memory belongs to a userdata slot from allocation until cpu6502_lua_run frees it, so the
// helpers may raise Lua errors midway. Addresses and register values are reduced by _wrap instead
// of being refused.
const char *const CPU6502_RUN_HELP =
    "Cpu6502.run(image, steps[, opts]) -> { pc, a, x, y, s, p, accesses, dump }: a sandbox 6502 over 64 KB "
    "\xE2\x80\x94 image = { [addr] = \"hex pairs\" }, reset from $FFFC, `steps` instructions; opts = { regs = { pc, "
    "a, ... }, irq_at = n, nmi_at = n, dump = { { addr, count }, ... } }";

static const lua_Integer _CPU6502_MAX_STEPS = 10000000;
static const char *const _CPU6502_MEM_META = "maplorn.cpu6502.memory";

// The 64 KB memory is owned by a userdata on the stack so that a Lua error
// raised half-way (a metamethod in opts, an allocation failure) still frees it.
static int _cpu6502_mem_gc(lua_State *L)
{
    uint8_t **slot = (uint8_t **)lua_touserdata(L, 1);
    // The slot is NULL after a normal run or a failed allocation, and then there is nothing to
    // free.
    if (slot && *slot) {
        free(*slot);
        *slot = NULL;
    }
    return 0;
}

// v modulo m (floored), or false for an infinite or NaN value.
static bool _wrap(lua_Number v, double m, uint32_t *out)
{
    if (!std::isfinite(v))
        return false;
    // fmod keeps the sign of its first operand, hence the correction: -1 modulo 65536 gives 65535.
    double r = std::fmod(std::floor(v), m);
    if (r < 0)
        r += m;
    *out = (uint32_t)r;
    return true;
}

// The index must be absolute, because the loop pushes onto the stack. lua_next has no fixed order,
// so where entries overlap it is undefined which one wins.
static void _cpu6502_image_load(lua_State *L, int index, uint8_t *mem)
{
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TNUMBER && (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)) {
            uint32_t start = 0;
            if (!_wrap(lua_tonumber(L, -2), 65536.0, &start)) {
                // Pops the value but keeps the key, which lua_next needs to go on.
                lua_pop(L, 1);
                continue;
            }
            uint16_t addr = (uint16_t)start;
            // lua_tolstring converts a number in place; convert a copy so lua_next sees the original.
            lua_pushvalue(L, -1);
            size_t len = 0;
            const char *text = lua_tolstring(L, -1, &len);
            int high = -1;
            // Other characters are skipped even inside a pair, and an odd last digit is dropped.
            // "A9 01" at 0xFFFF puts 0xA9 there and 0x01 at 0x0000, since addr wraps.
            for (size_t i = 0; i < len; i++) {
                int d = string_hex_value(text[i]);
                if (d < 0)
                    continue;
                if (high < 0) {
                    high = d;
                } else {
                    mem[addr] = (uint8_t)((high << 4) | d);
                    addr = (uint16_t)(addr + 1);
                    high = -1;
                }
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
}

// Reads opts[field] as a number into *out; false when absent or not a number.
static bool _opt_number(lua_State *L, int table, const char *field, lua_Number *out)
{
    lua_getfield(L, table, field);
    // Tests the type itself, so a numeric string such as "5" counts as absent.
    bool ok = lua_type(L, -1) == LUA_TNUMBER;
    if (ok)
        *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

static void _cpu6502_dump_push(lua_State *L, int dump_table, const uint8_t *mem)
{
    static const char HEX[] = "0123456789ABCDEF";
    lua_newtable(L);
    // The list ends at the first entry that is not a table.
    for (int k = 1;; k++) {
        lua_rawgeti(L, dump_table, k);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        lua_rawgeti(L, -1, 1);
        uint32_t addr = 0;
        if (!lua_isnumber(L, -1) || !_wrap(lua_tonumber(L, -1), 65536.0, &addr))
            addr = 0;
        lua_pop(L, 1);
        lua_rawgeti(L, -1, 2);
        lua_Number count_n = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : 0;
        // Removes the count and the range table before the buffer starts using the stack, so that
        // the finished string lies directly above the output table for lua_rawseti.
        lua_pop(L, 2);
        // A negative count reads as more than the cap; NaN reads as 0.
        uint32_t count = 0;
        // Fractions round down: 2.7 gives 2 bytes and 0.5 gives none.
        if (count_n < 0 || count_n > 65536)
            count = 65536;
        else if (count_n >= 1)
            count = (uint32_t)count_n;
        luaL_Buffer b;
        luaL_buffinit(L, &b);
        uint16_t a = (uint16_t)addr;
        for (uint32_t i = 0; i < count; i++) {
            uint8_t v = mem[a];
            luaL_addchar(&b, HEX[v >> 4]);
            luaL_addchar(&b, HEX[v & 15]);
            a = (uint16_t)(a + 1);
        }
        luaL_pushresult(&b);
        lua_rawseti(L, -2, k);
    }
}

int cpu6502_lua_run(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number steps_n = luaL_checknumber(L, 2);
    // Infinity passes this test and is refused by the range check below.
    if (std::floor(steps_n) != steps_n) // NaN included
        return luaL_argerror(L, 2, "number has no integer representation");
    if (steps_n < 0 || steps_n > (lua_Number)_CPU6502_MAX_STEPS)
        return luaL_error(L, "Cpu6502.run: steps 0..%d", (int)_CPU6502_MAX_STEPS);
    lua_Integer steps = (lua_Integer)steps_n;

    // The slot exists, with its finaliser, before the memory does, so no Lua error can occur while
    // the block has no owner.
    uint8_t **slot = (uint8_t **)lua_newuserdata(L, sizeof(uint8_t *));
    *slot = NULL;
    if (luaL_newmetatable(L, _CPU6502_MEM_META)) {
        lua_pushcfunction(L, _cpu6502_mem_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    uint8_t *mem = (uint8_t *)calloc(1, 65536);
    if (!mem)
        return luaL_error(L, "Cpu6502.run: out of memory");
    *slot = mem;

    _cpu6502_image_load(L, 1, mem);
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    // Must follow the image load, since pc comes from the image's bytes at 0xFFFC and 0xFFFD.
    // cpu6502_power_on comes first because the flat reset leaves the other fields unset.
    cpu6502_flat_reset(&cpu, mem);

    bool has_opts = lua_istable(L, 3);
    // Steps count from 0, so -1 never matches.
    lua_Number irq_at = -1, nmi_at = -1;
    if (has_opts) {
        lua_getfield(L, 3, "regs");
        if (lua_istable(L, -1)) {
            // An absolute index stays valid while _opt_number pushes values.
            int regs = lua_gettop(L);
            lua_Number v;
            uint32_t w;
            if (_opt_number(L, regs, "pc", &v) && _wrap(v, 65536.0, &w))
                cpu.pc = (uint16_t)w;
            if (_opt_number(L, regs, "a", &v) && _wrap(v, 256.0, &w))
                cpu.a = (uint8_t)w;
            if (_opt_number(L, regs, "x", &v) && _wrap(v, 256.0, &w))
                cpu.x = (uint8_t)w;
            if (_opt_number(L, regs, "y", &v) && _wrap(v, 256.0, &w))
                cpu.y = (uint8_t)w;
            if (_opt_number(L, regs, "s", &v) && _wrap(v, 256.0, &w))
                cpu.s = (uint8_t)w;
            if (_opt_number(L, regs, "p", &v) && _wrap(v, 256.0, &w))
                cpu.p = (uint8_t)w;
        }
        lua_pop(L, 1);
        // Compared as numbers: a value that no step number equals means never.
        lua_Number v;
        if (_opt_number(L, 3, "irq_at", &v))
            irq_at = v;
        if (_opt_number(L, 3, "nmi_at", &v))
            nmi_at = v;
    }

    uint64_t accesses = 0;
    for (lua_Integer i = 0; i < steps; i++) {
        if ((lua_Number)i == nmi_at)
            cpu6502_flat_interrupt(&cpu, mem, true);
        if ((lua_Number)i == irq_at)
            cpu6502_flat_interrupt(&cpu, mem, false);
        accesses += cpu6502_flat_step(&cpu, mem);
    }

    lua_createtable(L, 0, 8);
    lua_pushinteger(L, cpu.pc);
    lua_setfield(L, -2, "pc");
    lua_pushinteger(L, cpu.a);
    lua_setfield(L, -2, "a");
    lua_pushinteger(L, cpu.x);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, cpu.y);
    lua_setfield(L, -2, "y");
    lua_pushinteger(L, cpu.s);
    lua_setfield(L, -2, "s");
    lua_pushinteger(L, cpu.p);
    lua_setfield(L, -2, "p");
    lua_pushnumber(L, (lua_Number)accesses);
    lua_setfield(L, -2, "accesses");
    if (has_opts) {
        lua_getfield(L, 3, "dump");
        if (lua_istable(L, -1)) {
            int dump = lua_gettop(L);
            _cpu6502_dump_push(L, dump, mem);
            // The stack holds the result, opts.dump and the new table, so -3 is the result.
            lua_setfield(L, -3, "dump");
        }
        lua_pop(L, 1);
    }
    // Frees the 64 KB now instead of at some later collection; the slot is then cleared so that
    // the finaliser does not free it again.
    free(mem);
    *slot = NULL;
    return 1;
}
