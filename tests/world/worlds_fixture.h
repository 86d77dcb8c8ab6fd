// Shared fixture of the worlds store tests: the intern arena and event bus for
// the program, and per test a temporary folder holding a worlds folder and an
// asset folder (namespace folders) that the asset store loads on demand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "world/worlds.h"

namespace worlds_test {

class environment_t : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
    }
    void TearDown() override
    {
        events_shutdown();
        intern_shutdown();
    }
};

class fixture_t : public testing::Test {
protected:
    temp_dir_t dir;
    bool assets_started = false;

    std::string base() const { return dir.file("worlds"); }
    // Path of rel inside the worlds folder.
    std::string at(const std::string &rel) const { return base() + "/" + rel; }
    std::string read(const std::string &rel) const { return test_read_file(at(rel)); }
    void write(const std::string &rel, const std::string &text) const { dir.write("worlds/" + rel, text); }
    // An asset file, e.g. asset("base/world/world.json", "{...}").
    void asset(const std::string &rel, const std::string &text) const { dir.write("assets/" + rel, text); }

    void assets_start()
    {
        ASSERT_NE(assets_init(), nullptr);
        assets_started = true;
        file_dir_recursive_create(dir.file("assets").c_str());
        assets_folder_load(dir.file("assets").c_str());
        events_flush();
    }

    void TearDown() override
    {
        worlds_shutdown();
        if (assets_started)
            assets_shutdown(assets_get());
        events_flush();
    }

    // The entry of key in the sorted list, or NULL.
    static world_entry_t *entry(const char *key)
    {
        world_entry_t **list = worlds_list();
        for (size_t i = 0; list && list[i]; i++)
            if (std::string(list[i]->key) == key)
                return list[i];
        return nullptr;
    }

    // A file of the worlds folder as compact JSON text ("<invalid>" when it
    // does not parse, "<missing>" when absent).
    std::string compact(const std::string &rel) const
    {
        json_doc_t *doc = _worlds_json_file_read(at(rel).c_str());
        if (!doc)
            return file_exists(at(rel).c_str()) ? "<invalid>" : "<missing>";
        std::string text;
        json_write(doc, 0, &text);
        delete doc;
        return text;
    }
};

} // namespace worlds_test
