// The Cpu6502.run sandbox function over the 6502 core's flat front end.
#include "physics/cpu6502_lua.h"

#include "physics/cpu6502.h"

#include <lua.hpp>

#include <cstdlib>

// Runs a short 6502 program for a Lua script and returns the final registers, the access total and
// any requested memory dumps. The run function checks its arguments, fills a zeroed 64 KB block
// from the hex image, resets the processor, applies the optional register and interrupt settings,
// steps, and then builds the result table. Addresses and register values wrap to their width
// instead of raising errors. The helpers work on the Lua stack and expect absolute table indexes,
// since they push values while using them.
const char *const CPU6502_RUN_HELP =
    "Cpu6502.run(image, steps[, opts]) -> { pc, a, x, y, s, p, accesses, dump }: a sandbox 6502 over 64 KB "
    "\xE2\x80\x94 image = { [addr] = \"hex pairs\" }, reset from $FFFC, `steps` instructions; opts = { regs = { pc, "
    "a, ... }, irq_at = n, nmi_at = n, dump = { { addr, count }, ... } }";

static const lua_Integer _CPU6502_MAX_STEPS = 10000000;

static int _hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void _cpu6502_image_load(lua_State *L, int index, uint8_t *mem)
{
    // A nil key starts the lua_next traversal. The order of keys is unspecified, so images whose
    // byte ranges overlap have no defined winner.
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TNUMBER && (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)) {
            long long key = (long long)lua_tonumber(L, -2);
            // The double modulo brings negative keys into range: -1 becomes 65535 and 65536
            // becomes 0.
            uint16_t addr = (uint16_t)(((key % 65536) + 65536) % 65536);
            // lua_tolstring on a number value converts it in place: copy the key first (done above).
            lua_pushvalue(L, -1);
            size_t len = 0;
            const char *text = lua_tolstring(L, -1, &len);
            int high = -1;
            for (size_t i = 0; i < len; i++) {
                int d = _hex_digit(text[i]);
                // Skipping other characters allows spaces between pairs: "A9 01" stores A9 and
                // then 01. A pending high digit survives the skip, and an unpaired last digit is
                // dropped.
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
        // Removes the value but keeps the key, which lua_next needs to find the next pair.
        lua_pop(L, 1);
    }
}

// Reads opts[field] as a number into *out; false when absent or not a number.
static bool _opt_number(lua_State *L, int table, const char *field, lua_Number *out)
{
    lua_getfield(L, table, field);
    bool ok = lua_type(L, -1) == LUA_TNUMBER;
    if (ok)
        *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

// Drops the fraction, then wraps into 0..m-1, so -1 with m = 256 gives 255.
static long long _wrap(lua_Number v, long long m)
{
    long long n = (long long)v;
    return ((n % m) + m) % m;
}

static void _cpu6502_dump_push(lua_State *L, int dump_table, const uint8_t *mem)
{
    static const char HEX[] = "0123456789ABCDEF";
    lua_newtable(L);
    for (int k = 1;; k++) {
        lua_rawgeti(L, dump_table, k);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        lua_rawgeti(L, -1, 1);
        long long addr = lua_isnumber(L, -1) ? (long long)lua_tonumber(L, -1) : 0;
        lua_pop(L, 1);
        lua_rawgeti(L, -1, 2);
        long long count = lua_isnumber(L, -1) ? (long long)lua_tonumber(L, -1) : 0;
        // Pops the count and the range table before the string buffer starts, because luaL_Buffer
        // may keep its own items on the stack while it is in use.
        lua_pop(L, 2);
        // A negative count means the whole 64 KB, as does one that is too large.
        if (count < 0 || count > 65536)
            count = 65536;
        luaL_Buffer b;
        luaL_buffinit(L, &b);
        uint16_t a = (uint16_t)(((addr % 65536) + 65536) % 65536);
        for (long long i = 0; i < count; i++) {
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
    lua_Integer steps = (lua_Integer)steps_n;
    // The round trip detects fractions: 2.5 becomes 2, which differs from 2.5 and is refused.
    if ((lua_Number)steps != steps_n)
        return luaL_argerror(L, 2, "number has no integer representation");
    if (steps < 0 || steps > _CPU6502_MAX_STEPS)
        return luaL_error(L, "Cpu6502.run: steps 0..%d", (int)_CPU6502_MAX_STEPS);
    // Allocated after the argument checks, whose errors leave this function at once. calloc makes
    // bytes outside the image read as zero.
    uint8_t *mem = (uint8_t *)calloc(1, 65536);
    if (!mem)
        return luaL_error(L, "Cpu6502.run: out of memory");

    _cpu6502_image_load(L, 1, mem);
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    // Must follow the image load, because reset takes the start address from $FFFC in mem. The
    // regs option comes later still, so it can override that address.
    cpu6502_flat_reset(&cpu, mem);

    bool has_opts = lua_istable(L, 3);
    // The loop index is never negative, so -1 means no interrupt.
    long long irq_at = -1, nmi_at = -1;
    if (has_opts) {
        lua_getfield(L, 3, "regs");
        if (lua_istable(L, -1)) {
            int regs = lua_gettop(L);
            lua_Number v;
            if (_opt_number(L, regs, "pc", &v))
                cpu.pc = (uint16_t)_wrap(v, 65536);
            if (_opt_number(L, regs, "a", &v))
                cpu.a = (uint8_t)_wrap(v, 256);
            if (_opt_number(L, regs, "x", &v))
                cpu.x = (uint8_t)_wrap(v, 256);
            if (_opt_number(L, regs, "y", &v))
                cpu.y = (uint8_t)_wrap(v, 256);
            if (_opt_number(L, regs, "s", &v))
                cpu.s = (uint8_t)_wrap(v, 256);
            if (_opt_number(L, regs, "p", &v))
                cpu.p = (uint8_t)_wrap(v, 256);
        }
        lua_pop(L, 1);
        lua_Number v;
        if (_opt_number(L, 3, "irq_at", &v))
            irq_at = (long long)v;
        if (_opt_number(L, 3, "nmi_at", &v))
            nmi_at = (long long)v;
    }

    uint64_t accesses = 0;
    for (lua_Integer i = 0; i < steps; i++) {
        // Interrupts are raised before the instruction with that index, so 0 means before the
        // first. When both fall on one step the NMI goes first.
        if (i == nmi_at)
            cpu6502_flat_interrupt(&cpu, mem, true);
        if (i == irq_at)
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
            // The stack holds the result, the dump option and the new list, so -3 is the result
            // table.
            lua_setfield(L, -3, "dump");
        }
        lua_pop(L, 1);
    }
    free(mem);
    return 1;
}
