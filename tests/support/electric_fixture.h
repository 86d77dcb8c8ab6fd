// Electric test fixture: the world content fixture plus electric blocks and a
// near-ideal wire, and helpers to place blocks, wire terminals and tick a
// store the way the world service does (step, then solve).
#pragma once

#include <string>

#include "physics/machines/electric.h"
#include "tests/support/world_content_fixture.h"

class electric_test_t : public testing::Test {
protected:
    world_content_t content;
    electric_store_t *store = nullptr;
    uint16_t wire_item = 0;
    uint16_t bus_item = 0;

    // Adds a block "base:<name>" whose "electric" object is the given JSON.
    void block(const std::string &name, const std::string &electric);
    void SetUp() override;
    void TearDown() override;
    // Starts the content (after the tests' own block() calls) and the store.
    void start();
    void place(const char *name, int32_t x, int32_t y, int32_t z, uint8_t orientation = 0);
    void wire(int32_t ax, uint8_t ta, int32_t bx, uint8_t tb, bool bus = false);
    // Step by dt, then solve up to three times while machines move.
    void tick(float dt = 0.05f, const electric_world_ops_t *ops = nullptr);
    electric_member_t *member(int32_t x);
    electric_reading_t reading(int32_t x);
};
