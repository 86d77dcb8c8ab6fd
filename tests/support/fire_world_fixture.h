// Fire world fixture: the world content fixture plus fuels, fire killers,
// wetting matter, burning, melting and mixing actions and a few statuses,
// with one loaded chunk at the origin and the physics parameters of a world
// whose medium is air. For the tests of fire, air, actions and statuses.
#pragma once

#include <cstdint>
#include <vector>

#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "tests/support/world_content_fixture.h"

struct fire_world_ids_t {
    uint16_t loam;    // soil that takes shapes and gets wet
    uint16_t chair;   // modeled, turns by yaw
    uint16_t straw;   // instant burn
    uint16_t log;     // modeled fuel, burns through 3 layers
    uint16_t methane; // gas fuel
    uint16_t halon;   // gas that kills fire
    uint16_t ash;     // solid burning product of wood
    uint16_t soot;    // gas burning product
    uint16_t oxygen;  // a pure oxidiser gas, spent into flue gas
    uint16_t frost, melt, vapour; // melting and evaporating chain
    uint16_t acid, lye, brine;    // mixing
    uint16_t wax;                 // burns before it could melt
    uint16_t char_status, glow_status, moss_status;
};

// One change callback call.
struct fire_change_t {
    int32_t x, y, z;
    uint64_t word;
    uint32_t kind;
};

class fire_world_test_t : public world_content_test_t {
protected:
    fire_world_ids_t f{};
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    std::vector<fire_change_t> changes;

    void SetUp() override;
    void TearDown() override;

    // Writes a cell: block word from id/phase/top/shape, then strata (cumulative tops).
    void cell(int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t phase = 0, uint16_t top = 0, uint8_t shape = 0,
              uint8_t orientation = 0);
    void strata(int32_t x, int32_t y, int32_t z, std::vector<chunk_stratum_t> runs);
    void gas(int32_t x, int32_t y, int32_t z, std::vector<cell_gas_species_t> species);
    // Fills the box (inclusive) with the block.
    void fill(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, uint16_t id);
    float status_value(int32_t x, int32_t y, int32_t z, uint16_t status);
    uint16_t status_block(int32_t x, int32_t y, int32_t z, uint16_t status);
    bool has_status(int32_t x, int32_t y, int32_t z, uint16_t status);
    uint32_t gas_units(int32_t x, int32_t y, int32_t z, uint16_t species);

    static void record(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float delta, uint32_t kind);
};
