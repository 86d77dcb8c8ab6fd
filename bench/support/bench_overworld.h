// The shipped overworld for the benches that generate terrain: the server's
// and the client's assets over the bench's own content folder, the
// overworld's generator and its climate map.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worlds.h"

struct bench_overworld_t {
    engine_t engine{};
    world_dimension_t dim{};
    worldgen_t *gen = nullptr;
    climate_map_t *map = nullptr;
    std::string dir; // the bench's content folder
};

// Opens it with the seed; `folder` names the bench's folders in /tmp and
// `bench` the program in errors. `write`, when given, puts files into the
// content folder before it loads. Exits when the overworld does not load.
void bench_overworld_open(bench_overworld_t *world, const char *folder, const char *bench, uint64_t seed,
                          void (*write)(const std::string &dir) = nullptr);
