// Neighbourhood fixture: the 27 chunks of the real world model a mesh job
// reads (index dx + 3 dz + 9 dy, 13 the centre), filled from a compact
// description in neighbourhood coordinates (-64..127 on each axis, 0..63 the
// centre chunk) or by a world generator; and the shipped content (server and
// client assets, the overworld generator) with extra fixture blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "tests/support/test_support.h"
#include "world/chunk.h"
#include "world/worlds.h"

struct worldgen_t;
struct climate_map_t;

class neighbourhood_t {
public:
    chunk_t *chunks[27] = {};

    // cx, cy, cz: the centre chunk's coordinates.
    explicit neighbourhood_t(int32_t cx = 0, int32_t cy = 0, int32_t cz = 0);
    ~neighbourhood_t();
    neighbourhood_t(const neighbourhood_t &) = delete;
    neighbourhood_t &operator=(const neighbourhood_t &) = delete;

    // Every chunk present, each cell holding word.
    neighbourhood_t &fill(uint64_t word);
    // The chunk at offset (dx, dy, dz), each -1..1, present and uniform.
    neighbourhood_t &fill_chunk(int dx, int dy, int dz, uint64_t word);
    // The chunk at offset (dx, dy, dz) not loaded.
    neighbourhood_t &drop(int dx, int dy, int dz);
    // Cells of an absent chunk are skipped.
    neighbourhood_t &cell(int32_t x, int32_t y, int32_t z, uint64_t word);
    // Every cell of the inclusive box.
    neighbourhood_t &box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, uint64_t word);
    // The strata runs above the cell's own run, bottom to top.
    neighbourhood_t &runs(int32_t x, int32_t y, int32_t z, std::initializer_list<chunk_stratum_t> list);
    // One status entry on the cell (added to those it has).
    neighbourhood_t &status(int32_t x, int32_t y, int32_t z, uint16_t status, float value, uint16_t block = 0);
    // The cell awake at delta kelvin above ambient.
    neighbourhood_t &awake(int32_t x, int32_t y, int32_t z, float delta);
    // A gas record of up to four (species, units) pairs.
    neighbourhood_t &gas(int32_t x, int32_t y, int32_t z, std::initializer_list<cell_gas_species_t> pairs);
    // Every chunk made by the generator.
    neighbourhood_t &generate(const worldgen_t *generator);

    // The chunk and local cell index of a neighbourhood cell, NULL when absent.
    chunk_t *at(int32_t x, int32_t y, int32_t z, uint32_t *cell) const;
    const int32_t *centre() const { return centre_; }

private:
    int32_t centre_[3];
};

// The shipped content with the overworld generator, its climate map and
// ambient field. extra: asset-relative file name to text (e.g.
// "base/blocks/lamp.json"), written to a folder loaded after the shipped ones.
// Needs world_content_env_t registered for the program.
class shipped_world_t {
public:
    world_dimension_t dimension{};
    worldgen_t *generator = nullptr;
    climate_map_t *climate = nullptr;

    shipped_world_t() = default;
    ~shipped_world_t() { stop(); }
    shipped_world_t(const shipped_world_t &) = delete;
    shipped_world_t &operator=(const shipped_world_t &) = delete;

    // False, with what was started stopped, when a step fails.
    bool start(uint64_t seed, const std::map<std::string, std::string> &extra = {});
    void stop();

private:
    temp_dir_t dir_;
    bool started_ = false;
};
