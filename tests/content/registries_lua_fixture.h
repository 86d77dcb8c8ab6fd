// Shared fixture of the content Lua, locale and display-name tests: the real
// engine modules (intern arena, event bus, command line, configuration, asset
// store, console, locale, registry set and every content kind) over asset
// files in a temporary folder, and an inline console session to run Lua in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
#include "tests/support/test_support.h"

namespace h16 {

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

// Lines logged from construction on, read back from the logger's pre-start
// buffer (the logger is never started in these tests).
class log_capture_t {
public:
    log_capture_t() { take(); }
    std::string take()
    {
        testing::internal::CaptureStderr();
        logger_emergency_flush();
        return testing::internal::GetCapturedStderr();
    }
};

inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// Registries of the content kinds the registry set does not start itself yet.
inline std::vector<registry_t *> &own_registries()
{
    static std::vector<registry_t *> list;
    return list;
}

inline registry_t *own_get(const char *type_name)
{
    const char *interned = intern_get(type_name);
    for (registry_t *r : own_registries())
        if (registry_type_name(r) == interned) return r;
    registries_t *set = registries_instance_get();
    return set ? set->get(type_name) : nullptr;
}

inline registry_t *own_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy)
{
    const char *interned = intern_get(type_name);
    for (registry_t *r : own_registries())
        if (registry_type_name(r) == interned) return r;
    registry_t *r = registry_create(type_name, capacity, destroy);
    if (r) own_registries().push_back(r);
    return r;
}

inline registries_t *own_set()
{
    static registries_t set = {own_get, own_add, nullptr, nullptr, nullptr, nullptr};
    return &set;
}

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
        registries_t *set = own_set();
        if (!block_entity_registry_get()) started_.push_back(0), block_entity_registry_init(set);
        if (!items_registry_get()) started_.push_back(1), item_registry_init(set);
        if (!climates_registry_get()) started_.push_back(2), climate_registry_init(set);
        if (!actions_registry_get()) started_.push_back(3), action_registry_init(set);
        if (!multiblocks_registry_get()) started_.push_back(4), multiblock_registry_init(set);
        if (!slots_registry_get()) started_.push_back(5), slot_registry_init(set);
        ASSERT_TRUE(_registries_commands_register());
        session = console_session_create_inline("h16");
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
        for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
            switch (*it) {
            case 0: block_entity_registry_shutdown(); break;
            case 1: item_registry_shutdown(); break;
            case 2: climate_registry_shutdown(); break;
            case 3: action_registry_shutdown(); break;
            case 4: multiblock_registry_shutdown(); break;
            case 5: slot_registry_shutdown(); break;
            }
        }
        started_.clear();
        registries_shutdown(registries_instance_get());
        for (registry_t *r : own_registries()) registry_destroy(r);
        own_registries().clear();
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

private:
    std::vector<int> started_;
};

} // namespace h16
