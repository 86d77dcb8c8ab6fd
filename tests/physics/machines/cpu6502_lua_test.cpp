/*
 * Drives the 6502 emulator through its Lua binding: the fixture registers cpu6502_lua_run as
 * Cpu6502.run, and the tests pass short Lua chunks to eval and compare the text that comes back. A
 * run takes a memory image of hex text keyed by address, a step count and optional settings for
 * registers, interrupts and memory dumps. Its result table holds the final registers, an access
 * count and the dumps. Lua errors also come back as text, so failures are checked the same way as
 * results.
 */
#include "physics/machines/cpu6502_lua.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

namespace {

class Cpu6502Run : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own Lua state, so globals and leftover errors do not carry over. The
        // function is stored while the table lies below it at index -2; setglobal then pops the
        // table and leaves the stack empty.
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_newtable(L);
        lua_pushcfunction(L, cpu6502_lua_run);
        lua_setfield(L, -2, "run");
        lua_setglobal(L, "Cpu6502");
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk that returns one value and gives it as text ("error: ..." on failure).
    std::string eval(const std::string &code)
    {
        // A compile error and a runtime error both leave one message on the stack. On success
        // pcall leaves exactly one value, nil if the chunk returned none. Either way one pop
        // restores the stack.
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string err = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return err;
        }
        std::string out = luaL_tolstring_compat();
        lua_pop(L, 1);
        return out;
    }

    std::string luaL_tolstring_compat()
    {
        if (lua_isnil(L, -1))
            return "nil";
        if (lua_isboolean(L, -1))
            return lua_toboolean(L, -1) ? "true" : "false";
        size_t n = 0;
        // lua_tolstring turns a number into a string in place, so it works on a copy. Types it
        // cannot convert, such as tables, give "?".
        lua_pushvalue(L, -1);
        const char *s = lua_tolstring(L, -1, &n);
        std::string out = s ? std::string(s, n) : "?";
        lua_pop(L, 1);
        return out;
    }

    lua_State *L = nullptr;
};

} // namespace

// The reset vector is stored low byte first, so '3412' starts at 0x1234. Reading it is not counted
// as an access.
TEST_F(Cpu6502Run, ZeroStepsGivesResetRegisters)
{
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='3412'}, 0) "
                   "return string.format('%x %x %x %d', r.pc, r.s, r.p, r.accesses)"),
              "1234 fd 24 0");
}

TEST_F(Cpu6502Run, TwoInxSteps)
{
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0x200]='E8E8'}, 2) "
                   "return string.format('%x %d %d', r.pc, r.x, r.accesses)"),
              "202 2 2");
}

// Digits pair up across skipped characters: after A9, the 0 and the 5 around the x form 05. The
// final 1 has no partner, so the third byte stays 00.
TEST_F(Cpu6502Run, HexPairsSkipOtherCharactersAndDropLoneDigit)
{
    EXPECT_EQ(eval("local r = Cpu6502.run({[0x300]='a9 0x5g 1'}, 0, {dump={{0x300, 3}}}) return r.dump[1]"),
              "A90500");
}

TEST_F(Cpu6502Run, DumpWrapsAndCapsCount)
{
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFF]='AB', [0]='CD'}, 0, {dump={{0xFFFF, 2}}}) return r.dump[1]"),
              "ABCD");
    // Counts of 70000 and -1 both give the whole 65536 bytes, 131072 digits. The string entry ends
    // the list, so {2, 1} is not dumped.
    EXPECT_EQ(eval("local r = Cpu6502.run({}, 0, {dump={{0, 70000}, {1, -1}, 'stop', {2, 1}}}) "
                   "return #r.dump .. ' ' .. #r.dump[1] .. ' ' .. #r.dump[2]"),
              "2 131072 131072");
}

TEST_F(Cpu6502Run, InterruptsFromOptions)
{
    // I is set after the reset, so irq_at = 0 does nothing.
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0x200]='EAEA', [0xFFFE]='0040'}, 1, {irq_at=0}) "
                   "return string.format('%x', r.pc)"),
              "201");
    // With I cleared through regs the IRQ is taken before the first step.
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0x4000]='EA', [0xFFFE]='0040'}, 1, "
                   "{irq_at=0, regs={p=0x20}}) return string.format('%x %x', r.pc, r.s)"),
              "4001 fa");
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0x3000]='EA', [0xFFFA]='0030'}, 1, {nmi_at=0}) "
                   "return string.format('%x', r.pc)"),
              "3001");
}

TEST_F(Cpu6502Run, ArgumentErrors)
{
    struct {
        const char *code;
        const char *expect;
    } cases[] = {
        {"return Cpu6502.run({}, 10000001)", "Cpu6502.run: steps 0..10000000"},
        {"return Cpu6502.run({}, -1)", "Cpu6502.run: steps 0..10000000"},
        {"return Cpu6502.run('x', 1)", "bad argument #1"},
        {"return Cpu6502.run({}, 1.5)", "bad argument #2"},
    };
    for (const auto &c : cases) {
        std::string out = eval(c.code);
        // The expected text is searched for as a part, because Lua adds its own wording and
        // position to errors.
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.code << " -> " << out;
    }
}

TEST_F(Cpu6502Run, NumbersOutsideTheIntegerRangeAreSafe)
{
    // Doubles near 2^64 are 4096 apart, and 0x3000 is three such steps, so the sum is exact and
    // wraps to 0x3000. In the interrupt rows 202 means that both NOPs ran and no interrupt was
    // taken.
    struct {
        const char *code;
        const char *expect;
    } cases[] = {
        // A key far above 2^63 still wraps modulo 65536; infinite keys are skipped.
        {"local r = Cpu6502.run({[2^64 + 0x3000]='AB', [math.huge]='CD', [-math.huge]='EF'}, 0, "
         "{dump={{0x3000, 1}, {0, 1}}}) return r.dump[1] .. r.dump[2]",
         "AB00"},
        {"local r = Cpu6502.run({[0xFFFC]='0002'}, 0, {regs={pc=2^64 + 0x3000, a=math.huge, x=-1, y=0/0}}) "
         "return string.format('%x %d %d %d', r.pc, r.a, r.x, r.y)",
         "3000 0 255 0"},
        {"local r = Cpu6502.run({[0xFFFC]='0002', [0x200]='EAEA', [0xFFFA]='0030'}, 2, "
         "{nmi_at=2^64, irq_at=0/0, regs={p=0}}) return string.format('%x', r.pc)",
         "202"},
        {"local r = Cpu6502.run({[0xFFFC]='0002', [0x200]='EAEA', [0xFFFA]='0030'}, 2, {nmi_at=0.5}) "
         "return string.format('%x', r.pc)",
         "202"},
        {"local r = Cpu6502.run({}, 0, {dump={{2^70, 1/0}, {0/0, 0/0}, {-1, -1/0}}}) "
         "return #r.dump[1] .. ' ' .. #r.dump[2] .. ' ' .. #r.dump[3]",
         "131072 0 131072"},
        {"return Cpu6502.run({}, math.huge)", "Cpu6502.run: steps 0..10000000"},
        {"return Cpu6502.run({}, -math.huge)", "Cpu6502.run: steps 0..10000000"},
        {"return Cpu6502.run({}, 0/0)", "bad argument #2"},
    };
    for (const auto &c : cases) {
        std::string out = eval(c.code);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.code << " -> " << out;
    }
}

TEST_F(Cpu6502Run, ErrorInsideOptionsFreesTheMemory)
{
    // Under LeakSanitizer a lost 64 KB memory fails this executable.
    for (int i = 0; i < 3; i++) {
        // The table is empty, so the first option lookup calls __index and raises the error from
        // within the run.
        std::string out = eval("return Cpu6502.run({}, 1, setmetatable({}, {__index = function() error('boom') end}))");
        EXPECT_NE(out.find("boom"), std::string::npos) << out;
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    // After the failed runs and a full collection, a normal run must still work: one INX gives x =
    // 1.
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0x200]='E8'}, 1) return r.x"), "1");
}

TEST_F(Cpu6502Run, ImageValuesAndOverlaps)
{
    // A number value is written as its text; non-number keys and other values are skipped.
    EXPECT_EQ(eval("local r = Cpu6502.run({[0x10]=1234, [0x20]={}, x='FF', [0x30]=true}, 0, "
                   "{dump={{0x10, 2}, {0x20, 1}, {0x30, 1}}}) return table.concat(r.dump, ',')"),
              "1234,00,00");
    // Writing wraps from $FFFF to $0000; a negative key counts modulo 65536.
    EXPECT_EQ(eval("local r = Cpu6502.run({[-1]='AABBCC'}, 0, {dump={{0xFFFF, 3}}}) return r.dump[1]"), "AABBCC");
    // An empty dump list gives an empty array; a non-table opts is ignored.
    EXPECT_EQ(eval("local r = Cpu6502.run({}, 0, {dump={}}) return #r.dump"), "0");
    // Ignored options leave no dump at all, so the field is nil; 253 is the reset stack pointer
    // 0xFD.
    EXPECT_EQ(eval("local r = Cpu6502.run({}, 0, 'x') return tostring(r.dump) .. r.s"), "nil253");
}

// The NMI pushes 02, 00 and the status 20 downwards from 0x1FD, leaving s at FA; a second
// interrupt would have pushed three more. In the BRK case the return address is 0x202, so the EA
// after BRK is skipped and INX ends at 0x203.
TEST_F(Cpu6502Run, NmiAndIrqInTheSameStep)
{
    // The NMI sets I, so the IRQ raised before the same step is ignored.
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0xFFFA]='0030', [0xFFFE]='0040', [0x3000]='EA'}, 1, "
                   "{regs={p=0x20}, nmi_at=0, irq_at=0, dump={{0x1FB, 3}}}) "
                   "return string.format('%x %x ', r.pc, r.s) .. r.dump[1]"),
              "3001 fa 200002");
    // BRK, the handler's RTI and the accesses of both, counted without the sequences.
    EXPECT_EQ(eval("local r = Cpu6502.run({[0xFFFC]='0002', [0x200]='00EAE8', [0xFFFE]='0040', [0x4000]='40'}, 3) "
                   "return string.format('%x %d %d', r.pc, r.x, r.accesses)"),
              "203 1 12");
}
