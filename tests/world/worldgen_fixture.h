// Shared fixture of the world generator tests: the world content fixture
// (stone, sand, dirt, water, air, ...) with extra assets (generator
// definitions, blocks, tags, climates, features) written by each test before
// the content starts, and owning pointers for generators and climate maps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worlds.h"

namespace worldgen_test {

struct gen_deleter_t {
    void operator()(worldgen_t *g) const { worldgen_destroy(g); }
};
typedef std::unique_ptr<worldgen_t, gen_deleter_t> gen_ptr_t;

struct map_deleter_t {
    void operator()(climate_map_t *m) const { climate_map_destroy(m); }
};
typedef std::unique_ptr<climate_map_t, map_deleter_t> map_ptr_t;

// A dimension record whose `ambience` is parsed from text.
struct dimension_t {
    json_doc_t doc;
    world_dimension_t record{};
    explicit dimension_t(const std::string &json)
    {
        EXPECT_TRUE(json_parse(&doc, json.c_str(), json.size(), nullptr, nullptr)) << json;
        record.root = &doc;
        record.ambience = json_member(&doc, "ambience");
        record.physics = json_member(&doc, "physics");
    }
};

class fixture_t : public testing::Test {
protected:
    world_content_t content;

    // A generator definition "base:worldgen/<name>".
    void definition(const std::string &name, const std::string &json)
    {
        content.write("base/worldgen/" + name + ".json", json);
    }
    gen_ptr_t make(const std::string &name, uint64_t seed = 1234)
    {
        return gen_ptr_t(worldgen_create(("base:worldgen/" + name).c_str(), seed, content.ids.air));
    }
    // Starts the content and builds "base:worldgen/<name>" from json.
    gen_ptr_t start_with(const std::string &json, uint64_t seed = 1234)
    {
        definition("t", json);
        content.start();
        return make("t", seed);
    }
};

} // namespace worldgen_test
