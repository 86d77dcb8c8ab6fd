// The Cpu6502.run sandbox: runs the 6502 core over a private 64 KB memory
// built from hex strings and returns the registers and memory dumps to Lua.
#pragma once

struct lua_State;

extern const char *const CPU6502_RUN_HELP;

// Lua: Cpu6502.run(image, steps[, opts]) -> { pc, a, x, y, s, p, accesses, dump }
int cpu6502_lua_run(lua_State *L);
