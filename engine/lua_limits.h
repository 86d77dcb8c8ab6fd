// Lua limits: a Lua state whose allocator counts its bytes and, while armed,
// refuses to grow past a cap, with a wall-clock limit and an instruction
// budget per armed run that a count hook enforces. For states that run code from operators' sessions and
// content scripts, so a runaway allocation or loop fails its call instead of
// taking the process's memory or a core.
#pragma once

#include <lua.hpp>

#include <cstdint>

struct lua_limits_t {
    uint64_t memory_max; // bytes; 0 = no cap
    uint64_t time_ms;    // per armed run; 0 = no limit
    uint64_t instructions_max; // per armed run, counted in steps of 1000; 0 = no limit
    // Kept by the module:
    uint64_t used;
    uint64_t collected; // used after the last full collection made here
    uint64_t deadline_ms;
    uint64_t instructions; // run by the current armed run
    uint8_t armed;
    uint8_t memory_hit;
    uint8_t time_hit;
    uint8_t instructions_hit;
};

// A new state over limits, which must outlive it; the caller fills memory_max
// time_ms and instructions_max first. With a time limit or an instruction
// budget the JIT is off, since compiled loops never call the hook. NULL (logged) on failure.
lua_State *lua_limits_state_new(lua_limits_t *limits);
// The limits of a state made here, or NULL for any other state.
lua_limits_t *lua_limits_of(lua_State *L);
// Arms the limits around a protected call of outside code (a fresh deadline;
// near the cap, a full collection first), or disarms them; returns whether
// they were armed. Host code that works on the
// state keeps them disarmed: a refusal there would raise an error in the middle
// of its own work, or outside any protected call. No-op (false) for other states.
bool lua_limits_arm(lua_State *L, bool on);
// After a protected call that ran armed, with its status: when a limit stopped
// it, the error value on top becomes a message that names the limit; garbage a
// refused allocation left behind is collected. Returns status unchanged.
int lua_limits_settle(lua_State *L, int status);
