// Wires without a device: the shape of a wire (sag, segments, radius and
// sides), the tube it emits, the scratch growth, the sky light over a real
// chunk store of the shipped blocks, and the chunk pass over a scripted
// session: the per-pass wire budget, retries of unknown sky columns, chunks
// that wait for their terrain and a reset of the wire set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/registry.h"
#include "engine/platform.h"
#include "physics/machines/electric.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_bake.h"
#include "render/world/camera.h"
#include "render/world/r_bricks.h"
#include "render/world/r_wires.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Fields not named here stay zero. The strand count defaults to 1; a test passes 0 to mean a wire
// without a count.
packet_wire_t wire_of(float ax, float ay, float az, float bx, float by, float bz, uint8_t strands = 1)
{
    packet_wire_t w = {};
    w.ax = ax, w.ay = ay, w.az = az, w.bx = bx, w.by = by, w.bz = bz;
    w.strands = strands;
    return w;
}

} // namespace

TEST(WireShape, SagSegmentsRadiusAndSides)
{
    // The rows fit these rules. Sag is 0.04 per block of horizontal distance, held between 0.02
    // and 0.6, so (2, 1, 0) gives 0.08 and not 0.089, and a vertical wire has none. Segments are
    // two per block of full length, rounded up and held between 2 and 24: a length of 2.24 gives
    // 5.
    struct {
        const char *name;
        packet_wire_t wire;
        // Zero means the item gives no radius and 0.015 is used. Strands widen the wire by their
        // square root, 0.02 * 2 = 0.04 for four, and the thicker tube gets six sides instead of
        // four.
        float item_radius;
        bool drawn;
        float sag;
        uint32_t segments;
        float radius;
        uint32_t sides;
    } const cases[] = {
        {"vertical: no sag", wire_of(1, 2, 3, 1, 5, 3), 0.0f, true, 0.0f, 6, 0.015f * 1.0f, 4},
        {"0.0005 long: not drawn", wire_of(1, 2, 3, 1.0005f, 2, 3), 0.0f, false, 0, 0, 0, 0},
        {"20 blocks: 24 segments, sag capped", wire_of(0, 10, 0, 20, 10, 0), 0.0f, true, 0.6f, 24, 0.015f, 4},
        {"0.4 blocks: 2 segments, least sag", wire_of(0, 10, 0, 0.4f, 10, 0), 0.0f, true, 0.02f, 2, 0.015f, 4},
        {"5 blocks: sag 0.2", wire_of(0, 10, 0, 3, 10, 4), 0.0f, true, 0.2f, 10, 0.015f, 4},
        {"4 strands of 0.02: 0.04 and 6 sides", wire_of(0, 0, 0, 2, 1, 0, 4), 0.02f, true, 0.08f, 5, 0.04f, 6},
        {"no strands count: the item radius", wire_of(0, 0, 0, 2, 0, 0, 0), 0.03f, true, 0.08f, 4, 0.03f, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_wire_shape_t s;
        ASSERT_EQ(_wire_shape(&c.wire, c.item_radius, &s), c.drawn);
        if (!c.drawn)
            continue;
        EXPECT_NEAR(s.sag, c.sag, 1e-6);
        EXPECT_EQ(s.segments, c.segments);
        EXPECT_NEAR(s.radius, c.radius, 1e-6);
        EXPECT_EQ(s.sides, c.sides);
    }
}

TEST(WireEmit, RingsAroundTheSaggingCentre)
{
    struct {
        const char *name;
        packet_wire_t wire;
    } const cases[] = {
        {"horizontal", wire_of(70, 20, 3, 80, 20, 3)},
        {"vertical uses the x axis", wire_of(65, 2, 5, 65, 9, 5)},
        {"slanted, 4 strands", wire_of(64.5f, 1, 1, 70, 6, 8, 4)},
    };
    // The chunk's corner, subtracted from each point, so the emitted positions are local to the
    // chunk. It is held in doubles, as is the expected centre line.
    const double origin[3] = {64, 0, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_wire_shape_t s;
        ASSERT_TRUE(_wire_shape(&c.wire, 0.02f, &s));
        r_wire_scratch_t scratch = {};
        // There is one more ring than segments, and one more vertex per ring than sides for the
        // seam. Each quad between two rings takes two triangles. A half-block wire with 2 segments
        // and 4 sides needs 3 * 5 = 15 vertices and 2 * 4 * 6 = 48 indices.
        uint32_t vertices = (s.segments + 1) * (s.sides + 1), indices = s.segments * s.sides * 6;
        // The extra ten leave room for the vertices assumed to be there already; without them the
        // wire would run past the reserved count.
        ASSERT_TRUE(_scratch_reserve(&scratch, vertices + 10, indices + 10));
        // Something before it: indices count from the wire's first vertex.
        scratch.vertex_count = 10;
        // Minimum in the first three, maximum in the last three, and started inside out so that
        // the first point replaces every bound. Starting at zero would keep a false bound at the
        // origin.
        float box[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
        _wire_emit(&s, origin, 7, 0x0f0000ffu, &scratch, box);
        ASSERT_EQ(scratch.vertex_count, 10 + vertices);
        ASSERT_EQ(scratch.index_count, indices);
        for (uint32_t i = 0; i < indices; i++) {
            ASSERT_GE(scratch.indices[i], 10u);
            ASSERT_LT(scratch.indices[i], 10 + vertices);
        }
        // Rebuilds the centre line independently of the emitter and checks each vertex against it.
        for (uint32_t ring = 0; ring <= s.segments; ring++) {
            double t = (double)ring / s.segments;
            double centre[3];
            for (int a = 0; a < 3; a++)
                centre[a] = s.a[a] + t * s.extent[a] - origin[a];
            // A parabola that is zero at both ends and reaches the full sag at t = 0.5; at a
            // quarter of the way it hangs 0.75 of the sag.
            centre[1] -= 4.0 * s.sag * t * (1.0 - t);
            for (uint32_t k = 0; k <= s.sides; k++) {
                const block_vertex_t &v = scratch.vertices[10 + ring * (s.sides + 1) + k];
                // The separate position stream holds four floats per vertex: a copy of the vertex
                // position, then 0.
                const float *p = &scratch.positions[4 * (10 + ring * (s.sides + 1) + k)];
                double d2 = 0, n2 = 0;
                for (int a = 0; a < 3; a++) {
                    ASSERT_TRUE(std::isfinite(v.pos[a]));
                    d2 += (v.pos[a] - centre[a]) * (v.pos[a] - centre[a]);
                    n2 += v.normal[a] * v.normal[a];
                    EXPECT_EQ(p[a], v.pos[a]);
                }
                EXPECT_EQ(p[3], 0.0f);
                EXPECT_NEAR(std::sqrt(d2), s.radius, 1e-4);
                EXPECT_NEAR(n2, 1.0, 1e-4);
                EXPECT_EQ(v.layer, 7u);
                EXPECT_EQ(v.material, 0x0f0000ffu);
                EXPECT_EQ(v.shade, 1.0f);
                // Runs from 0 to 1 inclusive around the ring. The seam vertex needs u = 1 where
                // the first has 0, which is why one position is stored twice.
                EXPECT_FLOAT_EQ(v.uv[0], (float)k / s.sides);
                // Measured in blocks along the straight length, not along the sagging curve.
                EXPECT_NEAR(v.uv[1], s.length * t, 1e-4);
            }
        }
        // The seam vertex repeats the first of its ring.
        const block_vertex_t &first = scratch.vertices[10], &seam = scratch.vertices[10 + s.sides];
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(first.pos[a], seam.pos[a], 1e-5);
        // The middle ring hangs the sag below the straight line.
        if (s.sag > 0.0f && s.segments % 2 == 0) {
            // Only an even segment count puts a ring at t = 0.5. The factor 0.7 allows for a
            // four-sided ring turned by 45 degrees, whose lowest vertex lies just 0.707 of the
            // radius below the centre.
            EXPECT_LE(box[1], (c.wire.ay + c.wire.by) / 2.0 - s.sag - s.radius * 0.7 + 1e-4);
        }
        r_wire_scratch_free(&scratch);
    }
}

TEST(WireScratch, GrowsInItsSteps)
{
    // Capacities start at 1024 vertices and 4096 indices and double until the need fits: 5000
    // vertices take 8192 and 20000 indices take 32768. An exact fit does not grow, and a smaller
    // need later never shrinks the buffers.
    struct {
        uint32_t have_vertices, have_indices; // 0: empty
        uint64_t need_vertices, need_indices;
        uint32_t vertex_capacity, index_capacity;
    } const cases[] = {
        {0, 0, 10, 100, 1024, 4096},         {0, 0, 1024, 4096, 1024, 4096},
        {0, 0, 1025, 4097, 2048, 8192},      {0, 0, 5000, 20000, 8192, 32768},
        {1024, 4096, 1500, 5000, 2048, 8192}, {2048, 8192, 100, 100, 2048, 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.need_vertices << " / " << c.need_indices);
        r_wire_scratch_t s = {};
        if (c.have_vertices) {
            ASSERT_TRUE(_scratch_reserve(&s, c.have_vertices, c.have_indices));
        }
        ASSERT_TRUE(_scratch_reserve(&s, c.need_vertices, c.need_indices));
        EXPECT_EQ(s.vertex_capacity, c.vertex_capacity);
        EXPECT_EQ(s.index_capacity, c.index_capacity);
        r_wire_scratch_free(&s);
    }
}

namespace {

// The content and baked models are slow to set up and shared by the whole suite, while each test
// gets its own chunk store. Tests must treat the static members as read-only.
class WireWorld : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<model_baked_t> *models;
    static uint64_t stone, air;
    chunk_store_t *store = nullptr;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        // Comes first, because the slot count, the block definitions and the ids used below are
        // all read from the registry.
        ASSERT_TRUE(world->start(1));
        uint32_t slots = registry_slot_count(blocks_registry_get());
        models = new std::vector<model_baked_t>(slots);
        // The vector is indexed by block id, so an id without a definition keeps a zeroed entry
        // instead of shifting the later ones.
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &(*models)[id]);
        stone = block_word_make(blocks_id_get("base:stone"), 0, 0, CHUNK_PHASE_SOLID, 256);
        air = block_word_make(blocks_id_get("base:air"), 0, 0, CHUNK_PHASE_GAS, 256);
    }
    static void TearDownTestSuite()
    {
        for (auto &m : *models)
            model_baked_free(&m);
        delete models;
        delete world;
    }
    void SetUp() override
    {
        // Undone in TearDown, so the renderer is no longer set to this vector when
        // TearDownTestSuite deletes it.
        r_bricks_models_set(models->data(), (uint32_t)models->size(), nullptr, 0);
        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        r_bricks_models_set(nullptr, 0, nullptr, 0);
    }
    // An air chunk with optional stone cells, put into the store.
    void put(int32_t x, int32_t y, int32_t z, std::initializer_list<std::tuple<int, int, int>> stones = {})
    {
        chunk_t *c = chunk_create(x, y, z);
        // Air goes in before the stones; filling afterwards would wipe them out.
        chunk_void_fill(c, air);
        for (auto [cx, cy, cz] : stones)
            chunk_block_set(c, (uint32_t)cx, (uint32_t)cy, (uint32_t)cz, stone);
        ASSERT_NE(chunk_store_put(store, c), nullptr);
    }
};

shipped_world_t *WireWorld::world = nullptr;
std::vector<model_baked_t> *WireWorld::models = nullptr;
uint64_t WireWorld::stone = 0, WireWorld::air = 0;

} // namespace

TEST_F(WireWorld, SkyLightLooksSidewaysUnderARoof)
{
    // A 7 x 7 stone roof at y = 20 over x, z 2..8; a single stone over (30, 30).
    std::vector<std::tuple<int, int, int>> roof;
    put(0, 0, 0, {});
    // Cells 2 to 8 in both directions, so from the middle at 5 the first open columns are 1 and 9,
    // four cells away.
    for (int x = 2; x <= 8; x++)
        for (int z = 2; z <= 8; z++)
            chunk_block_set(chunk_store_get(store, 0, 0, 0), (uint32_t)x, 20, (uint32_t)z, stone);
    chunk_block_set(chunk_store_get(store, 0, 0, 0), 30, 40, 30, stone);
    struct {
        const char *name;
        int32_t cell[3];
        // 1 is open to the sky, 0 is covered and -1 means that the column's chunk is not in the
        // store.
        int32_t open;
        // 15 under open sky, less the sideways distance at which an open column is found. The
        // roof's middle reads 9, which is 15 - 6, although the roof ends four cells away: the look
        // does not stop at every distance, so do not expect the nearest opening here.
        uint32_t light;
        bool unknown;
    } const cases[] = {
        {"open sky", {20, 10, 20}, 1, 15, false},
        {"under the roof's middle: open 6 away", {5, 10, 5}, 0, 9, false},
        {"under the roof's edge: open 1 away", {8, 10, 5}, 0, 14, false},
        {"above the roof", {5, 21, 5}, 1, 15, false},
        {"under a single stone", {30, 10, 30}, 0, 14, false},
        {"chunk not loaded", {200, 10, 5}, -1, 15, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_column_open(store, c.cell), c.open);
        // Starts false so that the check also proves known columns leave it alone. For x = 200, in
        // chunk 3, the light is the full 15 and only this flag tells it from real open sky.
        bool unknown = false;
        EXPECT_EQ(r_wire_sky_light(store, c.cell, &unknown), c.light);
        EXPECT_EQ(unknown, c.unknown);
    }
}

namespace {

// A scripted session: the changed keys it reports next and the wires of
// each chunk; fake buffer handles that count their frees.
struct wire_session_t {
    std::vector<client_chunk_pos_t> changed;
    // Holds for one report only; fake_changed clears it.
    uint8_t reset = 0;
    std::map<std::tuple<int, int, int>, std::vector<packet_wire_t>> chunks;
    chunk_store_t *store = nullptr;
    uint64_t now = 10000;
    packet_wire_pending_t pending = {};
    // Starts at 1 because a handle of 0 would be the null buffer and fake_free would not count it.
    uintptr_t next_handle = 1;
    uint32_t uploads = 0, frees = 0;
};
// The clock, upload and free hooks receive no session argument, so the fakes reach the current
// test through this global. It is set only between SetUp and TearDown of WirePass.
wire_session_t *g_session;

// Reports the queued keys once and forgets them. Any later rebuild of a chunk therefore comes from
// what the renderer itself remembers as unfinished, which several tests below rely on. The
// position array belongs to the caller and is grown in place when it is too small.
uint32_t fake_changed(client_network_t *, uint32_t *, uint64_t *, client_chunk_pos_t **positions, uint32_t *capacity,
                      uint16_t *dimension, uint8_t *reset)
{
    *dimension = 0;
    *reset = g_session->reset;
    g_session->reset = 0;
    uint32_t n = (uint32_t)g_session->changed.size();
    if (n > *capacity) {
        *positions = (client_chunk_pos_t *)mem_realloc(*positions, n * sizeof(client_chunk_pos_t));
        *capacity = n;
    }
    for (uint32_t i = 0; i < n; i++)
        (*positions)[i] = g_session->changed[i];
    g_session->changed.clear();
    return n;
}

// Returns 0 both for a chunk that was never listed and for one whose list is empty. The renderer
// takes that as a chunk without wires and removes its entry.
uint32_t fake_copy(client_network_t *, const client_chunk_pos_t *chunk, packet_wire_t **wires, uint32_t *capacity)
{
    auto it = g_session->chunks.find({chunk->x, chunk->y, chunk->z});
    if (it == g_session->chunks.end() || it->second.empty())
        return 0;
    uint32_t n = (uint32_t)it->second.size();
    if (n > *capacity) {
        *wires = (packet_wire_t *)mem_realloc(*wires, n * sizeof(packet_wire_t));
        *capacity = n;
    }
    memcpy(*wires, it->second.data(), n * sizeof(packet_wire_t));
    return n;
}

// Succeeds every time; a zeroed struct, not the return value, says that no wire is being held.
bool fake_pending(client_network_t *, packet_wire_pending_t *out)
{
    *out = g_session->pending;
    return true;
}

// Hands out the test's own store with a null reference. The store stays owned by the fixture.
chunk_store_t *fake_store(client_network_t *, void **ref)
{
    *ref = nullptr;
    return g_session->store;
}

// Looks at no data and gives every buffer a fresh handle. The count is of buffers, not of passes
// or wires: a chunk with wires takes three and the hand wire two.
bool fake_upload(uint32_t, const void *, uint64_t, VkBuffer *buffer, vk_allocation_t **allocation)
{
    *buffer = (VkBuffer)g_session->next_handle++;
    *allocation = nullptr;
    g_session->uploads++;
    return true;
}

// Takes up to two buffers per call and counts only those that are not null, so the tests can
// expect exact totals however the buffers are paired.
void fake_free(VkBuffer a, vk_allocation_t *, VkBuffer b, vk_allocation_t *)
{
    g_session->frees += (a ? 1 : 0) + (b ? 1 : 0);
}

// Time in milliseconds that moves only when a test moves it, so the waiting rules can be checked
// exactly.
uint64_t fake_now(void) { return g_session->now; }

class WirePass : public WireWorld {
protected:
    wire_session_t session;
    client_network_t *net = (client_network_t *)&session; // never read through
    void SetUp() override
    {
        // The base comes first because it creates the store that the session then points to.
        WireWorld::SetUp();
        session.store = store;
        g_session = &session;
        const r_wires_ops_t ops = {fake_changed, fake_copy, fake_pending, fake_store, nullptr,
                                   fake_upload,  fake_free, fake_now};
        r_wires_ops_set(&ops);
        // Puts the camera in chunk (0, 0, 0) and the player in dimension 0, the one fake_changed
        // reports.
        g_renderer.camera.x = 10.0f;
        g_renderer.camera.y = 10.0f;
        g_renderer.camera.z = 10.0f;
        g_renderer.player.dimension = 0;
    }
    void TearDown() override
    {
        // Must run while the fakes and g_session are still in place, since freeing buffers goes
        // through fake_free, which reads the session.
        r_wires_destroy();
        r_wires_ops_set(nullptr);
        g_session = nullptr;
        WireWorld::TearDown();
    }
    // n wires of 2 segments and 4 sides inside chunk (x, y, z).
    void wires_in(int32_t x, int32_t y, int32_t z, uint32_t n)
    {
        std::vector<packet_wire_t> &list = session.chunks[{x, y, z}];
        list.clear();
        for (uint32_t i = 0; i < n; i++) {
            // Lays the wires out on a 50 by 50 grid from 2 to 51 within the chunk, so they stay
            // clear of its edges and repeat only after 2500. Each is 0.5 blocks long, which gives
            // the least segment count of 2.
            float bx = x * 64.0f + 2.0f + (float)(i % 50), bz = z * 64.0f + 2.0f + (float)(i / 50 % 50);
            list.push_back(wire_of(bx, y * 64.0f + 30.0f, bz, bx + 0.5f, y * 64.0f + 30.0f, bz));
        }
        session.changed.push_back({x, y, z});
    }
    // Counts entries that have geometry; an entry still waiting for terrain has no indices and is
    // left out.
    uint32_t meshed()
    {
        uint32_t count = 0, n = 0;
        const r_wire_chunk_t *e = r_wires_entries(&count);
        for (uint32_t i = 0; i < count; i++)
            n += e[i].index_count ? 1 : 0;
        return n;
    }
    // Returns null if the chunk has no entry. The pointer goes into the renderer's own list, so
    // fetch it again after each r_wires_update.
    const r_wire_chunk_t *entry(int32_t x, int32_t y, int32_t z)
    {
        uint32_t count = 0;
        const r_wire_chunk_t *e = r_wires_entries(&count);
        for (uint32_t i = 0; i < count; i++)
            if (e[i].x == x && e[i].y == y && e[i].z == z)
                return &e[i];
        return nullptr;
    }
};

} // namespace

TEST_F(WirePass, APassStopsOnceMoreThan2047WiresWereCopied)
{
    // The terrain is loaded up front, so only the budget can hold a chunk back.
    for (int32_t x = 0; x < 5; x++) {
        put(x, 0, 0);
        wires_in(x, 0, 0, 1000);
    }
    r_wires_update(net);
    // 1000, 2000, 3000: the third chunk crossed the budget.
    EXPECT_EQ(meshed(), 3u);
    EXPECT_TRUE(r_wires_rebuild_pending());
    // The next frame goes on at once, same camera chunk, nothing changed.
    r_wires_update(net);
    // The clock has not moved, so a pass cut short by the budget is exempt from the one-second
    // wait.
    EXPECT_EQ(meshed(), 5u);
    EXPECT_FALSE(r_wires_rebuild_pending());
    const r_wire_chunk_t *e = entry(4, 0, 0);
    ASSERT_NE(e, nullptr);
    // 48 indices per wire, 48000 in all, which confirms that no wire was dropped at the budget's
    // edge.
    EXPECT_EQ(e->index_count, 1000u * 2 * 4 * 6);
    EXPECT_NE(e->position_buffer, nullptr);
    // Its sphere sits around the wires, in world units.
    EXPECT_GT(e->centre[0], 4 * 64.0);
    EXPECT_LT(e->centre[0], 5 * 64.0);
    EXPECT_NEAR(e->centre[1], 30.5, 1.0);
}

TEST_F(WirePass, UnknownSkyColumnsAreRetriedFourTimes)
{
    put(0, 0, 0);
    // From chunk 0 into chunk 1, which is not loaded: the mid-span cell's
    // column is unknown.
    session.chunks[{0, 0, 0}] = {wire_of(60, 30, 5, 80, 30, 5)};
    session.changed.push_back({0, 0, 0});
    uint32_t uploads_seen = 0;
    for (uint32_t pass = 1; pass <= 6; pass++) {
        SCOPED_TRACE(pass);
        r_wires_update(net);
        const r_wire_chunk_t *e = entry(0, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_GT(e->index_count, 0u); // drawn meanwhile, lit as open sky
        // Counts builds, not only repeats: the first build already reads 1, the four retries bring
        // it to 5, and there it stays.
        uint32_t expected_retries = pass <= 5 ? pass : 5;
        EXPECT_EQ(e->retries, expected_retries);
        // The fifth build gives up on the missing chunk and clears the flag, so the sixth pass
        // finds nothing to do and uploads nothing.
        EXPECT_EQ(e->dirty != 0, pass <= 4);
        EXPECT_EQ(r_wires_rebuild_pending(), pass <= 4);
        if (pass <= 5) {
            EXPECT_GT(session.uploads, uploads_seen);
        } else {
            EXPECT_EQ(session.uploads, uploads_seen); // nothing left to do
        }
        uploads_seen = session.uploads;
        session.now += 1000; // passes are at most once a second otherwise
    }
}

TEST_F(WirePass, PassesWaitASecondUnlessTheCameraChangesChunk)
{
    put(0, 0, 0);
    // Its unknown column keeps the entry unfinished, so a growing upload count means a pass ran.
    // The test runs three passes, fewer than the five builds after which such an entry is given
    // up.
    session.chunks[{0, 0, 0}] = {wire_of(60, 30, 5, 80, 30, 5)}; // retried each pass
    session.changed.push_back({0, 0, 0});
    r_wires_update(net);
    uint32_t uploads = session.uploads;
    // Half the wait. The unfinished entry alone does not shorten it, unlike a pass stopped by the
    // budget.
    session.now += 500;
    r_wires_update(net);
    EXPECT_EQ(session.uploads, uploads);
    // Block 70 lies in chunk 1, so the pass runs although the clock still stands at half a second.
    g_renderer.camera.x = 70.0f; // the next chunk
    r_wires_update(net);
    EXPECT_GT(session.uploads, uploads);
    uploads = session.uploads;
    session.now += 1000;
    r_wires_update(net);
    EXPECT_GT(session.uploads, uploads);
}

TEST_F(WirePass, ChunksWaitForTheirTerrainAndResetsDropEverything)
{
    // The wires are announced before their chunk is in the store. The entry is kept, unfinished
    // and without geometry, so the announcement is not lost.
    wires_in(1, 0, 0, 3);
    r_wires_update(net);
    const r_wire_chunk_t *e = entry(1, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->dirty);
    EXPECT_EQ(e->index_count, 0u);
    EXPECT_TRUE(r_wires_rebuild_pending());
    put(1, 0, 0);
    // Nothing is announced again; the waiting entry is picked up by the next pass that is due.
    session.now += 1000;
    r_wires_update(net);
    e = entry(1, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->dirty);
    EXPECT_EQ(e->index_count, 3u * 2 * 4 * 6);
    // A chunk whose wires all went is removed, its buffers freed.
    uint32_t frees = session.frees;
    session.chunks[{1, 0, 0}].clear();
    // A changed key starts a pass at once, so the clock need not move here.
    session.changed.push_back({1, 0, 0});
    r_wires_update(net);
    EXPECT_EQ(entry(1, 0, 0), nullptr);
    // One each for the vertices, the indices and the separate positions.
    EXPECT_EQ(session.frees, frees + 3);
    // A reset releases every entry.
    put(2, 0, 0);
    wires_in(2, 0, 0, 2);
    r_wires_update(net);
    ASSERT_NE(entry(2, 0, 0), nullptr);
    frees = session.frees;
    // The scripted chunk still holds its wires, but no key is queued, so nothing brings the entry
    // back after the reset.
    session.reset = 1;
    r_wires_update(net);
    EXPECT_EQ(entry(2, 0, 0), nullptr);
    EXPECT_EQ(session.frees, frees + 3);
}

TEST_F(WirePass, HandWireFollowsTheViewAndStopsAfterTwoMinutes)
{
    // A capacitor's terminal 0 at (5, 10, 5), the camera two blocks away.
    put(0, 0, 0);
    uint16_t capacitor = blocks_id_get("base:capacitor");
    ASSERT_NE(capacitor, 0);
    ASSERT_TRUE(chunk_block_set(chunk_store_get(store, 0, 0, 0), 5, 10, 5,
                                block_word_make(capacitor, 0, 0, CHUNK_PHASE_SOLID, 256)));
    float terminal[3];
    // Without a terminal here no hand wire could be drawn, and the checks for zero indices further
    // down would pass for the wrong reason.
    ASSERT_NE(electric_terminal_point(capacitor, 0, 5, 10, 5, 0, terminal), 0);
    r_camera_look_set(&g_renderer.camera, 0.0f, 0.0f);
    // The first value marks a held wire and the second is its dimension; the block position
    // follows.
    session.pending = {1, 0, 5, 10, 5, 0, 0};
    r_wires_update(net);
    uint32_t indices = r_wires_hand_indices();
    EXPECT_GT(indices, 0u);
    uint32_t uploads = session.uploads;
    EXPECT_EQ(uploads, 2u); // vertices and indices, no shadow copy

    // Unchanged view: kept. A turn within 49 ms of the build: kept; later: rebuilt.
    r_wires_update(net);
    EXPECT_EQ(session.uploads, uploads);
    r_camera_look_set(&g_renderer.camera, 0.5f, 0.0f);
    // The view has turned but only 20 ms have passed since the build. The turn is not lost: the
    // next update, at 50 ms and with no further movement, rebuilds both buffers.
    session.now += 20;
    r_wires_update(net);
    EXPECT_EQ(session.uploads, uploads);
    session.now += 30;
    r_wires_update(net);
    EXPECT_EQ(session.uploads, uploads + 2);
    EXPECT_GT(r_wires_hand_indices(), 0u);

    // Held unchanged for two minutes: no longer drawn, and not rebuilt.
    session.now += 120000;
    r_wires_update(net);
    EXPECT_EQ(r_wires_hand_indices(), 0u);
    // Turning the view would normally cause a rebuild, so this shows that an expired wire is not
    // revived by it.
    r_camera_look_set(&g_renderer.camera, 1.0f, 0.2f);
    session.now += 1000;
    r_wires_update(net);
    EXPECT_EQ(r_wires_hand_indices(), 0u);

    // Another terminal starts over; a cleared pending wire drops it.
    session.pending.terminal = 1;
    float other[3];
    // Checked only if the block has a second terminal. The clock does not move, so a new terminal
    // is drawn without any wait.
    if (electric_terminal_point(capacitor, 0, 5, 10, 5, 1, other)) {
        r_wires_update(net);
        EXPECT_GT(r_wires_hand_indices(), 0u);
    }
    session.pending = {};
    r_wires_update(net);
    EXPECT_EQ(r_wires_hand_indices(), 0u);
    // Another dimension's pending wire is not drawn.
    session.pending = {1, 3, 5, 10, 5, 0, 0};
    r_wires_update(net);
    EXPECT_EQ(r_wires_hand_indices(), 0u);
}
