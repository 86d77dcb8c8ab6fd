// Lua limits: the counting allocator, the deadline hook and the clean-up after
// a run that a limit stopped. Used by the console sessions and the server's
// block-entity VM.
#include "engine/lua_limits.h"

#include <luajit.h>

#include <cstdio>
#include <cstdlib>

#include "engine/logger.h"
#include "engine/platform.h"

#define _LIMITS_TAG "Lua"
// Instructions between two looks at the clock.
#define _LIMITS_HOOK_COUNT 1000

static void *_limits_alloc(void *ud, void *ptr, size_t osize, size_t nsize)
{
    lua_limits_t *limits = (lua_limits_t *)ud;
    const size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        limits->used -= old;
        return nullptr;
    }
    // Only growth is refused: a shrink or a free must never fail.
    if (nsize > old && limits->armed && limits->memory_max && limits->used - old + nsize > limits->memory_max) {
        limits->memory_hit = 1;
        return nullptr;
    }
    void *grown = realloc(ptr, nsize);
    if (grown)
        limits->used = limits->used - old + nsize;
    return grown;
}

lua_limits_t *lua_limits_of(lua_State *L)
{
    void *ud = nullptr;
    if (!L || lua_getallocf(L, &ud) != _limits_alloc)
        return nullptr;
    return (lua_limits_t *)ud;
}

static void _limits_time_text(const lua_limits_t *limits, char *text, size_t size)
{
    if (limits->time_ms % 1000 == 0)
        snprintf(text, size, "time limit of %llu s reached", (unsigned long long)(limits->time_ms / 1000));
    else
        snprintf(text, size, "time limit of %llu ms reached", (unsigned long long)limits->time_ms);
}

static void _limits_stop_text(const lua_limits_t *limits, char *text, size_t size)
{
    if (limits->instructions_hit)
        snprintf(text, size, "instruction limit of %llu reached", (unsigned long long)limits->instructions_max);
    else
        _limits_time_text(limits, text, size);
}

static void _limits_hook(lua_State *L, lua_Debug *ar)
{
    (void)ar;
    lua_limits_t *limits = lua_limits_of(L);
    if (!limits || !limits->armed || (!limits->time_ms && !limits->instructions_max))
        return;
    if (!limits->time_hit && !limits->instructions_hit) {
        limits->instructions += _LIMITS_HOOK_COUNT;
        if (limits->instructions_max && limits->instructions >= limits->instructions_max)
            limits->instructions_hit = 1;
        else if (!limits->time_ms || time_monotonic_ms_get() < limits->deadline_ms)
            return;
        else
            limits->time_hit = 1;
        // From now on every instruction raises, so a pcall inside the run
        // cannot swallow the error and carry on.
        lua_sethook(L, _limits_hook, LUA_MASKCOUNT, 1);
    }
    char text[64];
    _limits_stop_text(limits, text, sizeof text);
    lua_pushstring(L, text);
    lua_error(L);
}

static int _limits_panic(lua_State *L)
{
    const char *message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)";
    logger_log(LOG_FATAL, _LIMITS_TAG, "Unprotected Lua error: %s", message);
    return 0;
}

lua_State *lua_limits_state_new(lua_limits_t *limits)
{
    if (!limits)
        return nullptr;
    limits->used = limits->collected = 0;
    limits->deadline_ms = 0;
    limits->instructions = 0;
    limits->armed = limits->memory_hit = limits->time_hit = limits->instructions_hit = 0;
    lua_State *L = lua_newstate(_limits_alloc, limits);
    if (!L) {
        logger_log(LOG_ERROR, _LIMITS_TAG, "Failed to create a Lua state with a counting allocator");
        return nullptr;
    }
    lua_atpanic(L, _limits_panic);
    if (limits->time_ms || limits->instructions_max) {
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        lua_sethook(L, _limits_hook, LUA_MASKCOUNT, _LIMITS_HOOK_COUNT);
    }
    return L;
}

bool lua_limits_arm(lua_State *L, bool on)
{
    lua_limits_t *limits = lua_limits_of(L);
    if (!limits)
        return false;
    const bool was = limits->armed != 0;
    // Near the cap with enough allocated since the last full collection to
    // be garbage: collect before the run, which could otherwise be refused
    // for memory the collector would give back. At most once per eighth of
    // the cap allocated, so live data near the cap does not cost a
    // collection per run.
    if (on && !was && limits->memory_max && limits->used > limits->memory_max / 4 * 3 &&
        limits->used > limits->collected + limits->memory_max / 8) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        limits->collected = limits->used;
    }
    if (on) {
        limits->memory_hit = limits->time_hit = limits->instructions_hit = 0;
        limits->instructions = 0;
        limits->deadline_ms = time_monotonic_ms_get() + limits->time_ms;
    }
    limits->armed = on ? 1 : 0;
    return was;
}

int lua_limits_settle(lua_State *L, int status)
{
    lua_limits_t *limits = lua_limits_of(L);
    if (!limits)
        return status;
    const bool memory = limits->memory_hit != 0, time = limits->time_hit != 0 || limits->instructions_hit != 0;
    char stop[64];
    _limits_stop_text(limits, stop, sizeof stop);
    limits->memory_hit = limits->time_hit = limits->instructions_hit = 0;
    // A refused run leaves its garbage above the cap until the next cycle,
    // which would refuse the next run from its first allocation.
    if (memory) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        limits->collected = limits->used;
    }
    if (time && lua_gethook(L) == _limits_hook)
        lua_sethook(L, _limits_hook, LUA_MASKCOUNT, _LIMITS_HOOK_COUNT);
    if (status != 0 && (time || (memory && status == LUA_ERRMEM))) {
        char text[96];
        if (time)
            snprintf(text, sizeof text, "%s", stop);
        else
            snprintf(text, sizeof text, "memory limit of %llu MiB reached",
                     (unsigned long long)(limits->memory_max >> 20));
        lua_pop(L, 1);
        lua_pushstring(L, text);
    }
    return status;
}
