// World content fixture: a small, fixed set of blocks, shapes and statuses
// loaded through the real asset store and content registries from a
// temporary folder, for the tests of the world model, world generation and
// physics. One environment per test program starts the engine pieces; each
// test (or suite) starts and stops the content.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "tests/support/test_support.h"

// The engine pieces content needs (intern arena, event bus, command line,
// configuration, console). Register once per program:
//   testing::AddGlobalTestEnvironment(new world_content_env_t);
class world_content_env_t : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    engine_t engine_{};
};

// Ids of the fixture's content, filled by world_content_t::start.
struct world_content_ids_t {
    uint16_t void_block; // "base:void", always 0
    uint16_t stone;      // solid, melts at 1473 K, strength and support
    uint16_t sand;       // loose solid, porous
    uint16_t dirt;       // solid soil, gets wet
    uint16_t water;      // ice below 273.15 K, steam above 373.15 K
    uint16_t air;        // the medium: a gas that feeds fire, spent into flue gas
    uint16_t flue_gas;   // what burnt air leaves
    uint16_t wood;       // burns (ignites at 573 K)
    uint16_t fern;       // modeled, floodable, no collision
    uint16_t lamp;       // modeled, emits light
    uint32_t slab;       // shape, half a cell
    uint32_t stairs;     // shape, three quarters of a cell
    uint16_t burning, flame, smoke, wet, frozen, cracked, fuel_left; // statuses
};

// One world of content. Extra assets may be written before start().
class world_content_t {
public:
    temp_dir_t dir;
    world_content_ids_t ids{};

    world_content_t();
    ~world_content_t();
    world_content_t(const world_content_t &) = delete;
    world_content_t &operator=(const world_content_t &) = delete;

    // rel is under the asset folder, e.g. "base/blocks/glass.json".
    void write(const std::string &rel, const std::string &text) { dir.write(rel, text); }
    // Water again with other latent heats and transition points (no
    // conductivity or viscosity), for reloads that move them under one id.
    void write_water(double latent, double latent_vaporization, double melting, double boiling);
    // Loads the assets and starts every content registry; fills ids.
    void start();
    // Stops the registries and the asset store; safe to call twice.
    void stop();

private:
    bool started_ = false;
};

// A test with the content started for its whole run.
class world_content_test_t : public testing::Test {
protected:
    world_content_t content;
    void SetUp() override { content.start(); }
    void TearDown() override { content.stop(); }
};
