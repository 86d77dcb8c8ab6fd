// The chunk mesher over 27-chunk neighbourhoods of the shipped overworld
// (spawn, a cave, a lake, a forest): meshing twice gives the same bytes, the
// split path (light first, then brick by brick) gives the whole chunk's
// bricks, indices stay in range, the faces of full opaque cubes match an
// independent count of (opaque cube, open neighbour) pairs, and every
// brick's connectivity matches a flood recomputed here. A digest of every
// brick's streams is pinned, so work on the mesher's speed provably leaves its
// output alone.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/platform.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_shade.h"
#include "render/mesh/model_tables.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_layers.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Frees the buffers the mesh owns first, then the struct itself, which must come from new as it
// does in build().
struct mesh_free_t {
    void operator()(mesh_data_t *m) const
    {
        mesh_data_free(m);
        delete m;
    }
};
typedef std::unique_ptr<mesh_data_t, mesh_free_t> mesh_t;

// A named chunk to mesh. The coordinates count chunks and not cells, so world cell 130 lies in
// chunk 130 >> 6 = 2.
struct place_t {
    const char *name;
    int32_t cx, cy, cz;
};

// Tells whether block a or b is in the chunk by scanning its palette, which is far shorter than
// its cells. Only the main word of an entry is compared, so a block present just as a run inside a
// cell is not found.
bool chunk_holds(const chunk_t *c, uint16_t a, uint16_t b)
{
    for (uint32_t i = 0; i < chunk_palette_count(c); i++) {
        chunk_cell_desc_t e;
        if (chunk_palette_at(c, i, &e) && (block_word_id(e.word) == a || block_word_id(e.word) == b))
            return true;
    }
    return false;
}

// The spawn column's surface chunk, a chunk with open cells below it, one
// under the first lake found, one holding tree matter.
std::vector<place_t> generated_places(const worldgen_t *g)
{
    std::vector<place_t> out;
    // floor comes before the shift so that heights below zero land in the right chunk: -0.5
    // becomes -1 and then chunk -1, where a plain cast would give 0.
    int32_t sy = (int32_t)floor(worldgen_surface_y(g, 0, 0));
    out.push_back({"spawn", 0, sy >> 6, 0});
    // The list length at which the current search stops. Both loops test it, so the first match
    // ends the search.
    size_t want = 2;
    // Starts one chunk below the surface and goes down four layers, trying six chunks along x in
    // each.
    for (int32_t cy = (sy >> 6) - 1; cy >= (sy >> 6) - 4 && out.size() < want; cy--)
        for (int32_t cx = 0; cx < 6 && out.size() < want; cx++) {
            chunk_t *c = chunk_create(cx, cy, 0);
            worldgen_chunk_fill(g, c, nullptr);
            // A chunk of one uniform material has a single palette entry, so a second entry shows
            // that something is mixed into it.
            if (chunk_palette_count(c) > 1)
                out.push_back({"cave", cx, cy, 0});
            // Only the coordinates are kept. The fixture generates the chosen chunk again together
            // with its neighbours.
            chunk_destroy(c);
        }
    want = 3;
    // Samples one column every 256 cells, which is every fourth chunk, and reads only the column
    // summary and surface height, so no chunk is filled during this search.
    for (int32_t z = 0; z < 20000 && out.size() < want; z += 256)
        for (int32_t x = 0; x < 20000 && out.size() < want; x += 256) {
            worldgen_column_summary_t s;
            _worldgen_column_summary(g, x, z, &s);
            int32_t cy = (int32_t)floor(worldgen_surface_y(g, x, z)) >> 6;
            // The spawn chunk may itself lie under water. Skipping chunks already listed keeps the
            // places distinct, which PlacesAreFound checks.
            bool seen = false;
            for (const place_t &p : out)
                seen = seen || (p.cx == x >> 6 && p.cy == cy && p.cz == z >> 6);
            if (s.upper_block == blocks_id_get("base:water") && !seen)
                out.push_back({"lake", x >> 6, cy, z >> 6});
        }
    want = 4;
    uint16_t oak = blocks_id_get("base:oak"), leaves = blocks_id_get("base:leaves");
    for (int32_t i = 0; i < 400 && out.size() < want; i++) {
        // Walks a 20 by 20 grid of chunk columns and samples the middle of each: i = 45 gives x =
        // 5 * 64 + 32 = 352 and z = 2 * 64 + 32 = 160.
        int32_t x = (i % 20) * 64 + 32, z = (i / 20) * 64 + 32;
        // Looks four cells above the ground, because a tree on ground near the top of a chunk
        // stands in the next one: surface 62 gives 66 >> 6 = 1.
        int32_t cy = ((int32_t)floor(worldgen_surface_y(g, x, z)) + 4) >> 6;
        chunk_t *c = chunk_create(x >> 6, cy, z >> 6);
        worldgen_chunk_fill(g, c, nullptr);
        if (chunk_holds(c, oak, leaves))
            out.push_back({"forest", x >> 6, cy, z >> 6});
        chunk_destroy(c);
    }
    return out;
}

// Holds the generated world, the tables and the neighbourhoods once for the whole suite. The tests
// only read them, so they can run in any order. Each test builds its own meshes through build().
class World : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<uint16_t> *map;
    static std::vector<place_t> *places;
    static std::vector<std::unique_ptr<neighbourhood_t>> *hoods;
    static physics_params_t params;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(20261216));
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        r_mesher_empty_def_set(blocks_id_get("base:air"));
        map = new std::vector<uint16_t>(g_model_tables.block_count * 3);
        for (uint32_t id = 0; id < g_model_tables.block_count; id++) {
            // An id may have no definition, so def is tested before use. The first of the three
            // entries is 3 for a block with some transparency and 0 otherwise, while the other two
            // are the same for each block.
            const block_def_t *def = blocks_def_by_id((uint16_t)id);
            (*map)[id * 3] = def && def->transparency[0] > 0.0f ? 3 : 0;
            (*map)[id * 3 + 1] = 1;
            (*map)[id * 3 + 2] = 2;
        }
        physics_params_from_dimension(&world->dimension, &params);
        places = new std::vector<place_t>(generated_places(world->generator));
        hoods = new std::vector<std::unique_ptr<neighbourhood_t>>();
        // Keeps hoods in step with places: index h in one belongs to index h in the other, and the
        // tests rely on that.
        for (const place_t &p : *places) {
            hoods->emplace_back(new neighbourhood_t(p.cx, p.cy, p.cz));
            hoods->back()->generate(world->generator);
        }
    }
    static void TearDownTestSuite()
    {
        // The empty block is a global setting of the mesher, so it is put back to 0 for whatever
        // runs next in this process.
        r_mesher_empty_def_set(0);
        r_shapes_baked_destroy();
        r_baked_destroy();
        delete hoods;
        delete places;
        delete map;
        delete world;
    }
    // Passes on the pointers of the global tables without copying them, so the result may be used
    // only while those tables exist.
    static ms_models_t tables()
    {
        return {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes, g_model_tables.shape_count};
    }
    // Meshes the centre chunk with one fixed set of arguments, so that meshes from different tests
    // are comparable. A failed build is recorded as a test failure, yet the mesh is still returned
    // and the caller goes on.
    static mesh_t build(const neighbourhood_t &n)
    {
        mesh_t out(new mesh_data_t());
        EXPECT_TRUE(mesher_build_chunk(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                       g_model_tables.shapes, g_model_tables.shape_count, map->data(), true, &params,
                                       nullptr, 3, ~0ull, nullptr, 0, out.get()));
        return out;
    }
};

shipped_world_t *World::world = nullptr;
std::vector<uint16_t> *World::map = nullptr;
std::vector<place_t> *World::places = nullptr;
std::vector<std::unique_ptr<neighbourhood_t>> *World::hoods = nullptr;
physics_params_t World::params;

// Compares the counts first, so that memcmp reads the same length on both sides, and skips it for
// empty streams, whose pointers may be null. The comparison is of bytes, so 0.0 and -0.0 in a
// vertex count as different.
bool same_stream(const mesh_stream_t &a, const mesh_stream_t &b)
{
    return a.vertex_count == b.vertex_count && a.index_count == b.index_count &&
           (!a.vertex_count || !memcmp(a.vertices, b.vertices, a.vertex_count * sizeof(block_vertex_t))) &&
           (!a.index_count || !memcmp(a.indices, b.indices, a.index_count * sizeof(uint32_t)));
}

bool same_brick(const mesh_brick_t &a, const mesh_brick_t &b)
{
    if (a.connectivity != b.connectivity)
        return false;
    for (int s = 0; s < MESH_MATERIALS; s++)
        if (!same_stream(a.streams[s], b.streams[s]))
            return false;
    return true;
}

// FNV-1a over every brick's connectivity and the counts and bytes of its 32
// streams, in brick and material order.
uint64_t digest_of(const mesh_data_t &m)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *p, size_t n) {
        const uint8_t *b = (const uint8_t *)p;
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const mesh_brick_t &b : m.bricks) {
        mix(&b.connectivity, sizeof b.connectivity);
        for (const mesh_stream_t &s : b.streams) {
            // The counts mark where one stream ends and the next begins. Without them, the same
            // bytes divided differently between two streams could give the same digest.
            mix(&s.vertex_count, sizeof s.vertex_count);
            mix(&s.index_count, sizeof s.index_count);
            if (s.vertex_count)
                mix(s.vertices, s.vertex_count * sizeof(block_vertex_t));
            if (s.index_count)
                mix(s.indices, s.index_count * sizeof(uint32_t));
        }
    }
    return h;
}

TEST_F(World, PlacesAreFound)
{
    // An assertion, because a missing place would leave the later tests with less to check. The
    // loop below compares each pair once, six pairs for four places.
    ASSERT_EQ(places->size(), 4u);
    for (size_t i = 0; i < places->size(); i++)
        for (size_t j = 0; j < i; j++)
            EXPECT_FALSE((*places)[i].cx == (*places)[j].cx && (*places)[i].cy == (*places)[j].cy &&
                         (*places)[i].cz == (*places)[j].cz)
                << (*places)[i].name << " is " << (*places)[j].name;
}

TEST_F(World, MeshingIsRepeatableAndTheSplitPathMatches)
{
    for (size_t h = 0; h < places->size(); h++) {
        const place_t &p = (*places)[h];
        SCOPED_TRACE(p.name);
        const neighbourhood_t &n = *(*hoods)[h];
        mesh_t a = build(n), b = build(n);
        uint32_t total = 0;
        for (int c = 0; c < MESH_BRICKS; c++) {
            EXPECT_TRUE(same_brick(a->bricks[c], b->bricks[c])) << "brick " << c;
            for (const mesh_stream_t &s : a->bricks[c].streams) {
                total += s.vertex_count;
                // A quad is two triangles, so the indices come in groups of six.
                EXPECT_EQ(s.index_count % 6, 0u);
                // Stops at the first index out of range, as one broken stream could otherwise
                // report thousands of failures.
                for (uint32_t i = 0; i < s.index_count; i++) {
                    ASSERT_LT(s.indices[i], s.vertex_count) << "brick " << c;
                }
            }
        }
        // strcmp returns 0 for the cave, the one place that may have no vertices, since its chunk
        // can hold mixed material without an exposed face.
        if (strcmp(p.name, "cave")) {
            EXPECT_GT(total, 0u);
        }
        // The light is computed once for the chunk and handed to each brick build below, so it
        // must stay allocated until the loop is done.
        uint16_t *light = mesher_light_compute(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                               g_model_tables.shapes, g_model_tables.shape_count, &params, nullptr);
        for (int c = 0; c < MESH_BRICKS; c++) {
            // Starts zeroed so that the streams begin empty. No mesh_data_t owns this brick, so
            // its vertex and index buffers are freed by hand after the comparison.
            mesh_brick_t brick = {};
            ASSERT_TRUE(mesher_build_brick(n.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                           g_model_tables.shapes, g_model_tables.shape_count, map->data(), true,
                                           &params, light, 3, c, nullptr, 0, &brick));
            EXPECT_TRUE(same_brick(brick, a->bricks[c])) << "brick " << c;
            for (mesh_stream_t &s : brick.streams) {
                mem_free(s.vertices);
                mem_free(s.indices);
            }
        }
        mem_free(light);
    }
}

// The digests were recorded from the mesher as first written. A change of the
// shipped content or of the generator moves them on purpose: rerun with
// MAPLORN_UPDATE_GOLDEN=1 and review the file's diff with that change.
TEST_F(World, OutputMatchesTheRecordedDigests)
{
    // The path points into the source tree, so an update changes the recorded file itself and not
    // a copy beside the build.
    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/render/mesh/golden/mesher_world_digests.txt";
    std::ostringstream now;
    for (size_t h = 0; h < places->size(); h++) {
        const place_t &p = (*places)[h];
        mesh_t m = build(*(*hoods)[h]);
        char line[128];
        // One line per place. The digest is padded to 16 hex digits, and the chunk coordinates
        // show whether a difference comes from a place that moved or from a mesh that changed.
        snprintf(line, sizeof line, "%s %d %d %d %016" PRIx64 "\n", p.name, p.cx, p.cy, p.cz, digest_of(*m));
        now << line;
    }
    // Setting the variable to any value rewrites the file. The stream closes at the end of this
    // block, which flushes it before the file is opened again below, so the comparison also proves
    // that the write worked.
    if (getenv("MAPLORN_UPDATE_GOLDEN")) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << now.str();
        ASSERT_TRUE(out.good()) << path;
    }
    // Binary mode on both sides keeps line ends untranslated, so the text compares byte for byte
    // on each platform.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::ostringstream recorded;
    recorded << in.rdbuf();
    EXPECT_EQ(now.str(), recorded.str());
}

// Plain cells for the face count: a full opaque cube, or gas or liquid
// without runs; anything else makes the count skip the cube beside it.
enum { CELL_OTHER, CELL_CUBE, CELL_OPEN };

// Sorts a cell into the three kinds above without asking the mesher. The tests run from special to
// plain: runs and shapes first, then phase, then the model, then the definition. Coordinates may
// lie outside 0 to 63, in which case a neighbouring chunk answers.
int cell_kind(const neighbourhood_t &n, int32_t x, int32_t y, int32_t z)
{
    uint32_t cell = 0;
    const chunk_t *c = n.at(x, y, z, &cell);
    if (!c)
        return CELL_CUBE; // an absent chunk hides faces
    const chunk_cell_desc_t *e = ck_cell_desc_at(c, cell);
    uint64_t w = e->word;
    // Must come before the phase test: a liquid cell that has runs or a shape is not plainly open
    // and would spoil the count.
    if (e->strata_count || block_word_shape(w))
        return CELL_OTHER;
    uint16_t id = block_word_id(w);
    if (block_word_phase(w) != CHUNK_PHASE_SOLID)
        return CELL_OPEN;
    // The range check on id stands first because the later terms index the table with it.
    if (id >= g_model_tables.block_count || !g_model_tables.blocks[id].drawable ||
        !g_model_tables.blocks[id].full_cube || ((w >> BLOCK_WORD_FILL_SHIFT) & 0xff))
        return CELL_OTHER;
    // The model alone does not settle opacity, so a transparent or non-solid definition is ruled
    // out too. An id without a definition keeps the verdict of its model.
    const block_def_t *def = blocks_def_by_id(id);
    if (def && (def->kind != BLOCK_KIND_STRATA || !def->solid || def->transparency[0] > 0.0f))
        return CELL_OTHER;
    return CELL_CUBE;
}

TEST_F(World, FacesOfOpaqueCubesMatchAnIndependentCount)
{
    static const int32_t dir[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    for (size_t h = 0; h < places->size(); h++) {
        const place_t &p = (*places)[h];
        SCOPED_TRACE(p.name);
        const neighbourhood_t &n = *(*hoods)[h];
        mesh_t m = build(n);
        // Quads per cell of the opaque-solid stream, by the cell behind each.
        std::map<uint32_t, uint32_t> drawn;
        for (const mesh_brick_t &b : m->bricks) {
            const mesh_stream_t &s = b.streams[0];
            // Four vertices in a row form one quad; q + 3 keeps the last step inside the stream.
            for (uint32_t q = 0; q + 3 < s.vertex_count; q += 4) {
                float c[3] = {};
                for (int k = 0; k < 4; k++)
                    for (int a = 0; a < 3; a++)
                        c[a] += s.vertices[q + k].pos[a] / 4.0f;
                // The centre of the quad lies on the cell's boundary, where floor alone could pick
                // either side. Half a cell back along the normal leads inside: the top face of
                // cell 10 lies at 11, and 11 - 0.5 = 10.5 floors to 10. Its bottom face lies at 10
                // with normal -1, and 10 + 0.5 gives 10 again.
                int32_t x = (int32_t)floorf(c[0] - 0.5f * s.vertices[q].normal[0]);
                int32_t y = (int32_t)floorf(c[1] - 0.5f * s.vertices[q].normal[1]);
                int32_t z = (int32_t)floorf(c[2] - 0.5f * s.vertices[q].normal[2]);
                drawn[chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z)]++;
            }
        }
        uint32_t cubes = 0, faces = 0;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    if (cell_kind(n, x, y, z) != CELL_CUBE)
                        continue;
                    uint32_t open = 0;
                    bool plain = true;
                    // A cube with one neighbour that is neither cube nor open is left out, because
                    // how much of that side is hidden depends on the neighbour's form.
                    for (const auto &d : dir) {
                        int k = cell_kind(n, x + d[0], y + d[1], z + d[2]);
                        plain = plain && k != CELL_OTHER;
                        open += k == CELL_OPEN;
                    }
                    if (!plain)
                        continue;
                    cubes++;
                    faces += open;
                    uint32_t cell = chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z);
                    // Looks the cell up with count first, so that a cell without quads is not
                    // inserted into the map.
                    uint32_t got = drawn.count(cell) ? drawn[cell] : 0;
                    // Expects one quad for each open side and none against another cube: with air
                    // above and five cubes around, exactly 1. The count relies on the mesher not
                    // merging the faces of several cells into one quad.
                    ASSERT_EQ(got, open) << "cell " << x << " " << y << " " << z;
                }
        if (strcmp(p.name, "cave")) {
            EXPECT_GT(faces, 0u);
        }
        EXPECT_GT(cubes, 0u);
    }
}

TEST_F(World, ConnectivityMatchesAFloodRecomputedHere)
{
    ms_models_t mt = tables();
    for (size_t h = 0; h < places->size(); h++) {
        const place_t &p = (*places)[h];
        SCOPED_TRACE(p.name);
        const neighbourhood_t &n = *(*hoods)[h];
        mesh_t m = build(n);
        // The 27 chunks form a 3 by 3 by 3 block, and index 13 = 9 + 3 + 1 is its middle.
        const chunk_t *centre = n.chunks[13];
        uint32_t partial = 0;
        for (int c = 0; c < MESH_BRICKS; c++) {
            // Takes the brick number apart into x, z and y, two bits each from the lowest up:
            // brick 27 gives bx = 48, bz = 32, by = 16.
            int32_t bx = (c & 3) * 16, bz = ((c >> 2) & 3) * 16, by = (c >> 4) * 16;
            // -1 marks a cell that no flood has reached. Cells are numbered x + z * 16 + y * 256,
            // so i = 300 is x = 12, z = 2, y = 1.
            std::vector<int> region(4096, -1);
            auto open = [&](int x, int y, int z) {
                // A cell counts as open unless opaque matter fills its whole height, so a half
                // slab lets the flood through. The margin below 1 absorbs rounding.
                return mesher_column_opaque_height(centre, bx + x, by + y, bz + z, &mt) < 0.9999f;
            };
            uint32_t mask = 0;
            int regions = 0;
            for (int i = 0; i < 4096; i++) {
                int x = i % 16, y = i / 256, z = (i / 16) % 16;
                if (region[i] >= 0 || !open(x, y, z))
                    continue;
                std::deque<int> work{i};
                // A cell is marked when it is queued and not when it is taken out, so it enters
                // the queue only once.
                region[i] = regions;
                bool touch[6] = {};
                while (!work.empty()) {
                    int j = work.front();
                    work.pop_front();
                    int jx = j % 16, jy = j / 256, jz = (j / 16) % 16;
                    // The faces are numbered -x, +x, -y, +y, -z, +z, which is not the order of the
                    // face test above. The bit positions of the mask depend on this order.
                    touch[0] |= jx == 0, touch[1] |= jx == 15, touch[2] |= jy == 0;
                    touch[3] |= jy == 15, touch[4] |= jz == 0, touch[5] |= jz == 15;
                    const int step[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
                    for (const auto &s : step) {
                        int nx = jx + s[0], ny = jy + s[1], nz = jz + s[2];
                        // The flood stays within its brick: a way round through a neighbouring
                        // brick does not connect two faces of this one.
                        if (nx < 0 || ny < 0 || nz < 0 || nx > 15 || ny > 15 || nz > 15)
                            continue;
                        int k = nx + nz * 16 + ny * 256;
                        if (region[k] < 0 && open(nx, ny, nz)) {
                            region[k] = regions;
                            work.push_back(k);
                        }
                    }
                }
                regions++;
                // Two faces are connected when a single region touches both. The 15 pairs a < b
                // take one bit each: pairs starting with face 0 use bits 0 to 4, with face 1 bits
                // 5 to 8, and so on. Faces 2 and 5 give 2 * 9 / 2 + 2 = bit 11.
                for (int a = 0; a < 6; a++)
                    for (int b = a + 1; b < 6; b++)
                        if (touch[a] && touch[b])
                            mask |= 1u << (a * (11 - a) / 2 + (b - a - 1));
            }
            if (chunk_palette_count(centre) <= 1)
                continue; // the uniform rule is tested on fixtures
            EXPECT_EQ(m->bricks[c].connectivity, mask) << "brick " << c;
            // Counts masks that are neither empty nor full, as only these show that the two floods
            // agree on something more than a solid or an open brick.
            partial += mask != 0 && mask != MESH_CONNECT_ALL;
        }
        // Every place has bricks that only some faces connect through.
        EXPECT_GT(partial, 0u);
    }
}

} // namespace
