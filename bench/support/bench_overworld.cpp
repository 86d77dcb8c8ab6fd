// The shipped overworld for the benches: see bench_overworld.h.
#include "bench/support/bench_overworld.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/json.h"
#include "world/climate.h"
#include "world/worldgen_column.h"

// Height field callback for worldgen_ambient_set; user must be the climate map given there.
static float _bench_overworld_field(void *user, int32_t x, int32_t z)
{
    return climate_map_temperature_offset((climate_map_t *)user, x, z);
}

void bench_overworld_open(bench_overworld_t *world, const char *folder, const char *bench, uint64_t seed,
                          void (*write)(const std::string &dir))
{
    world->dir = bench_engine_start(&world->engine, folder);
    // The callback runs before any loading, since bench_content_load below reads whatever is in
    // the folder by then.
    if (write)
        write(world->dir);
    std::filesystem::path server = bench_server_assets_folder(bench);
    assets_folder_load(server.string().c_str());
    // The client's assets are a sibling of the server's: .../vanilla/assets gives
    // .../vanilla/client_assets.
    assets_folder_load((server.parent_path() / "client_assets").string().c_str());
    bench_content_load(world->dir);
    const json_doc_t *doc = assets_json_get("base:world/dimensions/overworld");
    world->dim.root = doc;
    world->dim.definition = "base:world/dimensions/overworld";
    world->dim.ambience = json_member(doc, "ambience");
    world->dim.physics = json_member(doc, "physics");
    world->dim.base_y = 64;
    // Needs the registries that bench_content_load has just built, as the air block is looked up
    // by name.
    world->gen = worldgen_create("base:worldgen/overworld", seed, blocks_id_get("base:air"));
    // A missing generator leaves the map null too, so the single test below covers both failures.
    world->map = world->gen ? climate_map_create(&world->dim, world->gen, seed) : nullptr;
    if (!world->map) {
        fprintf(stderr, "%s: the overworld did not load\n", bench);
        exit(1);
    }
    // The map is created from the generator and then handed back to it, so this link can only be
    // made once both exist.
    worldgen_climate_map_set(world->gen, world->map);
    worldgen_ambient_set(world->gen, &world->dim, _bench_overworld_field, world->map);
}
