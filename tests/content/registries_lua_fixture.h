// Shared fixture of the content Lua, locale and display-name tests: the real
// engine modules (intern arena, event bus, command line, configuration, asset
// store, console, locale, registry set and every content kind) over asset
// files in a temporary folder, and an inline console session to run Lua in.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "content/action_index.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registries.h"
#include "content/registries_lua.h"
#include "content/registry.h"
#include "content/slots.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace content_lua {

// Modules that live for the whole test program.
class environment_t : public testing::Environment {
public:
    engine_t engine{};
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        ASSERT_NE(console_init(), nullptr);
    }
    void TearDown() override
    {
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }
};

// Lines logged from construction on (the logger is never started in these
// tests, so they are the held pre-start lines).
using log_capture_t = ::log_held_capture_t;
using ::count_of;

// One world of content: assets from files, locale, every registry, a session.
class content_t {
public:
    temp_dir_t dir;
    console_session_t *session = nullptr;

    void write(const std::string &rel, const std::string &text) { dir.write(rel, text); }

    void start()
    {
        ASSERT_NE(assets_init(), nullptr);
        assets_folder_load(dir.path().c_str());
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        ASSERT_TRUE(_registries_commands_register());
        session = console_session_create_inline("content");
        ASSERT_NE(session, nullptr);
        run("function __ser(v) local t = type(v) if t == 'table' then local keys = {} for k in pairs(v) do "
            "keys[#keys + 1] = k end table.sort(keys, function(a, b) return tostring(a) < tostring(b) end) "
            "local parts = {} for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. __ser(v[k]) "
            "end return '{' .. table.concat(parts, ',') .. '}' end return tostring(v) end");
    }

    // Reloads every folder, as an asset reload would.
    void reload()
    {
        assets_reload();
        events_flush();
    }

    void stop()
    {
        if (session) console_session_destroy(session);
        session = nullptr;
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }

    void run(const std::string &line)
    {
        ASSERT_TRUE(console_session_execute(session, line.c_str()));
        console_session_pump(session);
    }

    // The serialised value of a Lua expression, or "ERR:" and the message.
    std::string eval(const std::string &expression)
    {
        run("local ok, v = pcall(function() return " + expression +
            " end) __R = ok and __ser(v) or ('ERR:' .. tostring(v))");
        lua_State *L = console_session_state_lock(session);
        lua_getglobal(L, "__R");
        std::string result = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<none>";
        lua_pop(L, 1);
        console_session_state_unlock(session);
        return result;
    }

    // One expression and the serialised answer it must give.
    struct eval_case_t {
        const char *expression;
        const char *expected;
    };
    // Checks every case, naming the expression of each that differs.
    void expect(std::initializer_list<eval_case_t> cases)
    {
        for (const eval_case_t &c : cases)
            EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    }
};

// A test over one world, stopped at the end; the test writes its assets and
// starts it.
class content_test_t : public testing::Test {
protected:
    content_t world;
    void TearDown() override { world.stop(); }
};

} // namespace content_lua
