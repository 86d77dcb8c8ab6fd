// Neighbourhood fixture: 27 chunks from a compact description or a generator.
#include "tests/support/neighbourhood.h"

#include <string>

#include "content/blocks.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "world/chunk_layers.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

// Builds a 3 x 3 x 3 grid of chunks by hand or from a generator, and brings up the shipped content
// such a generator needs. The cell editors go through at(), which turns neighbourhood coordinates
// into a chunk and a local index; where it gives null they change nothing, so chunks have to be
// made first by fill, fill_chunk or generate. Editors return the object, so calls chain.
// shipped_world_t::start brings up assets, registries, generator and climate map in that order,
// and a failing step hands over to stop().
static int _index(int dx, int dy, int dz)
{
    // Offsets shift from -1..1 to 0..2, with x running fastest, then z, then y: (1, 0, -1) gives 2
    // + 0 + 9 = 11.
    return (dx + 1) + 3 * (dz + 1) + 9 * (dy + 1);
}

neighbourhood_t::neighbourhood_t(int32_t cx, int32_t cy, int32_t cz) : centre_{cx, cy, cz} {}

neighbourhood_t::~neighbourhood_t()
{
    for (chunk_t *&c : chunks) {
        chunk_destroy(c);
        c = nullptr;
    }
}

neighbourhood_t &neighbourhood_t::fill_chunk(int dx, int dy, int dz, uint64_t word)
{
    chunk_t *&c = chunks[_index(dx, dy, dz)];
    // The slot's old chunk goes first, so filling a slot again replaces its chunk instead of
    // leaking it.
    chunk_destroy(c);
    c = chunk_create(centre_[0] + dx, centre_[1] + dy, centre_[2] + dz);
    // A zero word leaves the chunk as chunk_create made it; generate relies on this to get a fresh
    // chunk.
    if (c && word)
        chunk_void_fill(c, word);
    return *this;
}

neighbourhood_t &neighbourhood_t::fill(uint64_t word)
{
    for (int dy = -1; dy <= 1; dy++)
        for (int dz = -1; dz <= 1; dz++)
            for (int dx = -1; dx <= 1; dx++)
                fill_chunk(dx, dy, dz, word);
    return *this;
}

neighbourhood_t &neighbourhood_t::drop(int dx, int dy, int dz)
{
    chunk_t *&c = chunks[_index(dx, dy, dz)];
    chunk_destroy(c);
    c = nullptr;
    return *this;
}

chunk_t *neighbourhood_t::at(int32_t x, int32_t y, int32_t z, uint32_t *cell) const
{
    // This must come before the lookup: x = 128 would shift to 2 and land in another row or past
    // the array. On this path *cell is left as it was.
    if (x < -64 || y < -64 || z < -64 || x > 127 || y > 127 || z > 127)
        return nullptr;
    // The shift rounds down where a division would round towards zero: -1 >> 6 is -1, while -1 /
    // 64 is 0.
    chunk_t *c = chunks[_index((x >> 6), (y >> 6), (z >> 6))];
    // The mask wraps negatives to match: x = -1 becomes local 63, the last cell of the chunk at dx
    // = -1.
    if (c && cell)
        *cell = chunk_cell_index((uint32_t)x & 63, (uint32_t)y & 63, (uint32_t)z & 63);
    return c;
}

neighbourhood_t &neighbourhood_t::cell(int32_t x, int32_t y, int32_t z, uint64_t word)
{
    uint32_t cell = 0;
    if (chunk_t *c = at(x, y, z, &cell))
        chunk_block_set(c, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell), word);
    return *this;
}

neighbourhood_t &neighbourhood_t::box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1,
                                      uint64_t word)
{
    // Both ends are included, so a bound below its start on one axis writes nothing.
    for (int32_t y = y0; y <= y1; y++)
        for (int32_t z = z0; z <= z1; z++)
            for (int32_t x = x0; x <= x1; x++)
                cell(x, y, z, word);
    return *this;
}

neighbourhood_t &neighbourhood_t::runs(int32_t x, int32_t y, int32_t z, std::initializer_list<chunk_stratum_t> list)
{
    uint32_t cell = 0;
    if (chunk_t *c = at(x, y, z, &cell))
        chunk_strata_set(c, cell, list.begin(), (uint32_t)list.size());
    return *this;
}

neighbourhood_t &neighbourhood_t::status(int32_t x, int32_t y, int32_t z, uint16_t status, float value,
                                         uint16_t block)
{
    uint32_t cell = 0;
    if (chunk_t *c = at(x, y, z, &cell)) {
        status_list_t list = {};
        // The whole list is written back below, so it starts from what the cell already has.
        chunk_status_get(c, cell, &list);
        status_entry_t entry = {};
        entry.status = status;
        entry.block = block;
        entry.value = value;
        status_list_set(&list, entry);
        chunk_status_set(c, cell, &list);
    }
    return *this;
}

neighbourhood_t &neighbourhood_t::awake(int32_t x, int32_t y, int32_t z, float delta)
{
    uint32_t cell = 0;
    if (chunk_t *c = at(x, y, z, &cell))
        chunk_dynamics_wake(c, cell, delta, 0.0f, CHUNK_TIER_HEAT);
    return *this;
}

neighbourhood_t &neighbourhood_t::gas(int32_t x, int32_t y, int32_t z,
                                      std::initializer_list<cell_gas_species_t> pairs)
{
    uint32_t cell = 0;
    if (chunk_t *c = at(x, y, z, &cell))
        chunk_gas_set(c, cell, pairs.begin(), (uint32_t)pairs.size());
    return *this;
}

neighbourhood_t &neighbourhood_t::generate(const worldgen_t *generator)
{
    for (int dy = -1; dy <= 1; dy++) {
        for (int dz = -1; dz <= 1; dz++) {
            for (int dx = -1; dx <= 1; dx++) {
                fill_chunk(dx, dy, dz, 0);
                if (chunk_t *c = chunks[_index(dx, dy, dz)])
                    worldgen_chunk_fill(generator, c, nullptr);
            }
        }
    }
    return *this;
}

// Adapter for worldgen_ambient_set: the climate map comes back through the user pointer.
static float _field_of(void *user, int32_t x, int32_t z)
{
    return climate_map_temperature_offset((climate_map_t *)user, x, z);
}

bool shipped_world_t::start(uint64_t seed, const std::map<std::string, std::string> &extra)
{
    stop();
    if (!assets_init())
        return false;
    // Set as soon as the assets are up, because stop() does nothing without it and the failure
    // paths below depend on stop().
    started_ = true;
    for (const auto &[rel, text] : extra)
        dir_.write(rel, text);
    if (!assets_folder_load(MAPLORN_BASE_ASSETS_DIR) || !assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR) ||
        (!extra.empty() && !assets_folder_load(dir_.path().c_str()))) {
        stop();
        return false;
    }
    events_flush();
    if (!locale_init() || !registries_init()) {
        stop();
        return false;
    }
    events_flush();
    const json_doc_t *doc = assets_json_get("base:world/dimensions/overworld");
    if (!doc) {
        stop();
        return false;
    }
    dimension.root = doc;
    dimension.definition = "base:world/dimensions/overworld";
    dimension.worldgen = json_member_string(doc, "worldgen");
    dimension.empty_block = json_member_string(doc, "empty_block");
    dimension.physics = json_member(doc, "physics");
    dimension.ambience = json_member(doc, "ambience");
    dimension.base_y = 64;
    generator = worldgen_create(dimension.worldgen, seed, blocks_id_get(dimension.empty_block));
    // A null generator gives a null climate map, so the one test below covers both failures.
    climate = generator ? climate_map_create(&dimension, generator, seed) : nullptr;
    if (!climate) {
        stop();
        return false;
    }
    // The map was built from the generator, so it can be handed back only now.
    worldgen_climate_map_set(generator, climate);
    worldgen_ambient_set(generator, &dimension, _field_of, climate);
    return true;
}

void shipped_world_t::stop()
{
    if (!started_)
        return;
    // Cleared first, so a later stop(), such as the destructor's after a failed start, returns at
    // once.
    started_ = false;
    worldgen_destroy(generator);
    generator = nullptr;
    climate_map_destroy(climate);
    climate = nullptr;
    // A failed start can get here before the registries or the locale exist, so each is looked up
    // first.
    if (registries_instance_get())
        registries_shutdown(registries_instance_get());
    if (locale_instance_get())
        locale_shutdown(locale_instance_get());
    assets_shutdown(assets_get());
    events_flush();
    // The root pointer refers to a document of the assets just shut down, so it must not stay
    // behind.
    dimension = world_dimension_t{};
}
