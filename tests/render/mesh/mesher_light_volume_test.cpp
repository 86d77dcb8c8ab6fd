// Block-light volume: sky and emitter light flooded over fixture
// neighbourhoods and over chunks of the shipped overworld generator, checked
// case by case and against a cell-by-cell reference written here without the
// computation's shortcuts (uniform chunks, emitter hints, palette memos).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <deque>
#include <memory>
#include <vector>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "engine/platform.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_shade.h"
#include "render/mesh/model_bake.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_layers.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Lets a failed ASSERT return early from a test without leaking the volume, since unique_ptr
// passes any non-null buffer to mem_free on the way out.
struct volume_free_t {
    void operator()(uint16_t *v) const { mem_free(v); }
};
typedef std::unique_ptr<uint16_t, volume_free_t> volume_t;

// Fixture whose world, baked tables and block ids are built once for the suite and then only read
// by the tests. The glow threshold is the one setting that tests change, and TearDown puts it back
// after each.
class LightVolume : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<model_baked_t> *models;
    static std::vector<model_baked_t> *shapes;
    static uint16_t stone, air, water, lamp;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        // The lamp is added to the shipped content because the cases need an emitter whose
        // channels differ: #f80 at full intensity is expected to read (15, 8, 0), so red, green
        // and blue can be seen to fade separately.
        ASSERT_TRUE(world->start(20261214, {{"base/blocks/test_lamp.json",
                                              R"({"texture": "base:blocks/stone", "properties":
                                              {"luminosity_intensity": 1, "luminosity_color": "#f80"}})"}}));
        uint32_t slots = registry_slot_count(blocks_registry_get());
        // Sized by slot count, not by number of blocks, because the computation indexes the table
        // by block id. A slot without a definition keeps its default-built entry so that later ids
        // stay in place.
        models = new std::vector<model_baked_t>(slots);
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &(*models)[id]);
        uint32_t shape_slots = registry_slot_count(shapes_registry_get());
        shapes = new std::vector<model_baked_t>(shape_slots);
        // Slot 0 is skipped and keeps a default-built entry, so a shape id still indexes the table
        // directly.
        for (uint32_t id = 1; id < shape_slots; id++)
            if (const shape_def_t *def = shapes_def_by_id(id))
                model_bake_shape(def->model, def->volume, &(*shapes)[id]);
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        water = blocks_id_get("base:water");
        lamp = blocks_id_get("base:test_lamp");
        // Fails the whole suite at once if the lamp has no id, instead of letting every lamp case
        // fail later for a less obvious reason.
        ASSERT_NE(lamp, 0);
    }

    static void TearDownTestSuite()
    {
        // The baked contents are released entry by entry while the vectors still exist; deleting
        // the vectors comes after.
        for (auto &m : *models)
            model_baked_free(&m);
        for (auto &m : *shapes)
            model_baked_free(&m);
        delete models;
        delete shapes;
        delete world;
        world = nullptr;
    }

    // The threshold is shared by the whole process. Restoring it here, and not only at the end of
    // a test body, covers a test that lowered it to 150 and then left through a failed ASSERT.
    void TearDown() override { r_mesher_glow_min_set(800.0f); }

    // The same tables that compute passes as separate arguments, packed for the ms_ helpers the
    // reference calls. Both sides must see the same models or the comparison means nothing.
    static ms_models_t tables() { return {models->data(), (uint32_t)models->size(), shapes->data(), (uint32_t)shapes->size()}; }
    static uint64_t solid(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_SOLID, 256); }
    static uint64_t gas(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_GAS, 256); }
    static uint64_t liquid(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_LIQUID, 256); }

    // A null result is a valid answer, given when there is nothing to light, so callers check it
    // before reading. Null params leave out ambient glow and hot-cell temperature from the
    // dimension; a null roof means no mask.
    static volume_t compute(const neighbourhood_t &n, const physics_params_t *params = nullptr,
                            const uint64_t *roof = nullptr)
    {
        return volume_t(mesher_light_compute(n.chunks, models->data(), (uint32_t)models->size(), shapes->data(),
                                             (uint32_t)shapes->size(), params, roof));
    }
};

shipped_world_t *LightVolume::world = nullptr;
std::vector<model_baked_t> *LightVolume::models = nullptr;
std::vector<model_baked_t> *LightVolume::shapes = nullptr;
uint16_t LightVolume::stone = 0, LightVolume::air = 0, LightVolume::water = 0, LightVolume::lamp = 0;

// One expected light at a cell: red, green, blue, sky.
struct light_probe_t {
    // Cell coordinates count from the centre chunk's corner: 0 to 63 is the centre, and the volume
    // reaches 14 cells further on each side, from -14 to 77.
    int32_t x, y, z;
    // Levels from 0 to 15 as stored, not widened to bytes.
    int r, g, b, sky;
};

struct light_case_t {
    const char *name;
    // Fills the neighbourhood and may size the roof mask. A mask left empty is passed on as null.
    std::function<void(neighbourhood_t &, std::vector<uint64_t> &roof)> build;
    // When true the computation must return null and the probes are not looked at.
    bool null_volume;
    std::vector<light_probe_t> probes;
};

TEST_F(LightVolume, FixtureCases)
{
    const uint64_t A = gas(air), S = solid(stone), L = solid(lamp);
    // Each step costs one level in each channel. In the single-lamp case the cell three below the
    // lamp has sky 14, not 15: the lamp is opaque and shuts its own column, so sky comes in from
    // the column beside it.
    const std::vector<light_case_t> cases = {
        {"uniform stone under open sky is computed",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) {
             // Only the centre chunk is stone. The probe at y = 70 is in the air above it and
             // keeps full sky; the one at y = 63 is the top stone cell, which light does not
             // enter.
             n.fill(A).fill_chunk(0, 0, 0, S);
         },
         false, {{10, 70, 10, 0, 0, 0, 15}, {10, 63, 10, 0, 0, 0, 0}}},
        {"uniform air gives no volume", [&](neighbourhood_t &n, std::vector<uint64_t> &) { n.fill(A); }, true, {}},
        {"an open column is lit through every level, its roofed neighbour at 14 below the roof",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) {
             // The roof covers the volume's full width in x and z, so the one hole is the only way
             // in. Sky falls down the open column without loss and then loses one per sideways
             // step: 14 at x = 11, 13 at x = 12.
             n.fill(A).box(-14, 40, -14, 77, 40, 77, S).box(10, 40, 10, 10, 40, 10, A);
         },
         false,
         {{10, 77, 10, 0, 0, 0, 15}, {10, 40, 10, 0, 0, 0, 15}, {10, 0, 10, 0, 0, 0, 15}, {10, -14, 10, 0, 0, 0, 15},
          {11, 39, 10, 0, 0, 0, 14}, {11, 0, 10, 0, 0, 0, 14}, {11, 40, 10, 0, 0, 0, 0}, {12, 39, 10, 0, 0, 0, 13}}},
        {"a lamp (15, 8, 0) reads 12 and 5 three steps away, green gone after 8",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) { n.fill(A).cell(32, 32, 32, L); }, false,
         {{32, 32, 32, 15, 8, 0, 0}, {35, 32, 32, 12, 5, 0, 15}, {32, 29, 32, 12, 5, 0, 14},
          {39, 32, 32, 8, 1, 0, 15}, {40, 32, 32, 7, 0, 0, 15}}},
        {"a source at x = 77 stays in the volume; one at x = -14 in the western chunk is seeded",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) {
             // The lamp at x = -15 is one cell outside the volume and must not be seeded, so its
             // neighbour at (-14, 20, 60) stays without colour. The three lamps lie outside the
             // centre chunk; the stone cell keeps that chunk from being uniform air.
             n.fill(A).cell(77, 20, 20, L).cell(-14, 20, 40, L).cell(-15, 20, 60, L).cell(0, 0, 0, S);
         },
         false,
         {{77, 20, 20, 15, 8, 0, 0}, {76, 20, 20, 14, 7, 0, 15}, {-14, 20, 40, 15, 8, 0, 0},
          {-13, 20, 40, 14, 7, 0, 15}, {-14, 20, 60, 0, 0, 0, 15}}},
        {"a roof-mask bit leaves only the light that spreads in sideways",
         [&](neighbourhood_t &n, std::vector<uint64_t> &roof) {
             // The stone cell keeps the centre from being uniform air, which would give no volume
             // to probe.
             n.fill(A).cell(0, 0, 0, S);
             // The mask has nine groups, one for each column of chunks, with 64 words a group for
             // the rows of z and one bit for each x.
             roof.assign(9 * 64, 0);
             roof[4 * 64 + 20] = 1ull << 20; // centre group, z = 20, x = 20
         },
         false, {{20, 50, 20, 0, 0, 0, 14}, {21, 50, 20, 0, 0, 0, 15}, {20, 77, 20, 0, 0, 0, 14}}},
    };
    for (const light_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n;
        std::vector<uint64_t> roof;
        c.build(n, roof);
        // The default is no mask at all, which is a different input from a mask of zeros, so an
        // empty vector becomes null.
        volume_t v = compute(n, nullptr, roof.empty() ? nullptr : roof.data());
        if (c.null_volume) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        // Cells that no probe names are not checked here; the whole-volume comparisons below do
        // that.
        for (const light_probe_t &p : c.probes) {
            uint8_t rgb[3] = {}, sky = 0;
            ASSERT_TRUE(mesher_light_sample(v.get(), p.x, p.y, p.z, rgb, &sky));
            EXPECT_EQ((int)rgb[0], p.r) << p.x << "," << p.y << "," << p.z;
            EXPECT_EQ((int)rgb[1], p.g) << p.x << "," << p.y << "," << p.z;
            EXPECT_EQ((int)rgb[2], p.b) << p.x << "," << p.y << "," << p.z;
            EXPECT_EQ((int)sky, p.sky) << p.x << "," << p.y << "," << p.z;
        }
    }
}

TEST_F(LightVolume, SamplingOutsideTheVolumeIsFalseAndANullVolumeReadsDark)
{
    neighbourhood_t n;
    n.fill(gas(air)).cell(32, 32, 32, solid(lamp));
    volume_t v = compute(n);
    ASSERT_NE(v, nullptr);
    // Filled with 9 so that the zeros expected from the null volume must have been written by the
    // call and cannot be leftovers.
    uint8_t rgb[3] = {9, 9, 9}, sky = 9;
    // 78 and -15 are the first coordinates past either end of the volume, so a bound that is off
    // by one shows here.
    EXPECT_FALSE(mesher_light_sample(v.get(), 78, 0, 0, rgb, &sky));
    EXPECT_FALSE(mesher_light_sample(v.get(), 0, -15, 0, rgb, &sky));
    EXPECT_TRUE(mesher_light_sample(nullptr, 5, 5, 5, rgb, &sky));
    EXPECT_EQ(rgb[0] | rgb[1] | rgb[2] | sky, 0);
    // The packed samplers widen a level by 17 to fill a byte, red lowest: 15 * 17 = 255 and 8 * 17
    // = 136.
    EXPECT_EQ(ms_bl_sample_local(v.get(), 32, 32, 32), 255u | 136u << 8);
    EXPECT_EQ(ms_bl_sample_local(v.get(), 78, 32, 32), 0u);
    // Sky comes back as the bare level, 15, without the widening that the colours get.
    EXPECT_EQ(ms_sky_at(v.get(), 0, 0, 0), 15);
    EXPECT_EQ(ms_sky_at(nullptr, 0, 0, 0), 0);
    const float east[3] = {1, 0, 0};
    // The cell asked about is air at x = 31. Its east face must take the light of the cell it
    // looks into, which is the lamp at x = 32.
    EXPECT_EQ(ms_face_light(v.get(), 31, 32, 32, east), 255u | 136u << 8);
}

TEST_F(LightVolume, BandFacesInsideTheCellTakeTheBrighterOfBoth)
{
    neighbourhood_t n;
    // The roof spans the volume in x and z, which leaves the lamp as the single source, and its
    // light falls by one for each cell upward from y = 30.
    n.fill(gas(air)).box(-14, 40, -14, 77, 40, 77, solid(stone)).cell(32, 30, 32, solid(lamp));
    volume_t v = compute(n);
    ASSERT_NE(v, nullptr);
    // (32, 31, 32) holds lamp light (14, 7), the cell above it (13, 6), no sky
    // under the roof. An up face at the cell top reads the cell above; one
    // inside the cell keeps the brighter own light.
    EXPECT_EQ(ms_band_face_light(v.get(), 32, 31, 32, 1, 0.0f, 1.0f), (13u * 17) | (6u * 17) << 8);
    EXPECT_EQ(ms_band_face_light(v.get(), 32, 31, 32, 1, 0.0f, 0.5f), (14u * 17) | (7u * 17) << 8);
    // A down face toward the lamp's own cell reads its light.
    EXPECT_EQ(ms_band_face_light(v.get(), 32, 31, 32, 0, 0.0f, 1.0f), 255u | 136u << 8);
}

// The volume worked out cell by cell as the computation is described, with
// no uniform-chunk tests, emitter hints or palette memos.
std::vector<uint16_t> reference_volume(chunk_t *const chunks[27], const ms_models_t *m,
                                       const physics_params_t *params, const uint64_t *roof)
{
    // Starts dark and is only ever raised, channel by channel, so ambient, sky and emitters
    // combine by maximum and their order does not matter. The flood must come last because it
    // spreads what they seeded.
    std::vector<uint16_t> vol(ML_CELLS, 0);
    // Packs a colour into four bits a channel, red lowest, rounding to the nearest level and
    // clamping: 0.5 gives 0.5 * 15 + 0.5 = 8. The top four bits are left zero for sky.
    auto word15 = [](const float rgb[3]) {
        uint16_t w = 0;
        for (int c = 0; c < 3; c++) {
            int q = (int)(rgb[c] * 15.0f + 0.5f);
            q = q < 0 ? 0 : q > 15 ? 15 : q;
            w = (uint16_t)(w | q << (4 * c));
        }
        return w;
    };
    // Takes the larger level in each four-bit channel separately; a plain maximum of the words
    // would let one channel overwrite another. Raising 0x0053 by 0x0026 gives 0x0056: red goes
    // from 3 to 6 and green stays 5.
    auto raise = [](uint16_t &cell, uint16_t light) {
        for (int c = 0; c < 4; c++) {
            uint16_t mask = (uint16_t)(0xf << (4 * c));
            if ((light & mask) > (cell & mask))
                cell = (uint16_t)((cell & ~mask) | (light & mask));
        }
    };
    const chunk_t *centre = chunks[13];
    // Ambient glow needs the dimension's parameters for the temperature and the centre chunk for
    // its world position; without either the layers start dark.
    if (params && centre) {
        int32_t pos[3];
        chunk_pos_get(pos, centre);
        uint16_t level[ML_DIM] = {};
        for (int i = 0; i < ML_DIM; i++) {
            float t = 0, rgb[3];
            // One sample, taken at the middle of the centre chunk, stands for the whole layer.
            // Layer i is world y = chunk y * 64 + i - 14, so with chunk y -2 the bottom layer is
            // at -142.
            physics_ambient(params, pos[0] * 64 + 32, pos[1] * 64 + i - 14, pos[2] * 64 + 32, &t, nullptr);
            if (ms_blackbody_emission(t, rgb))
                level[i] = word15(rgb);
        }
        // Carries glow upward, one level lost per layer. Going from the bottom up reads layers
        // already raised, so 5, 0, 0 becomes 5, 4, 3. Downward spread is left to the flood.
        for (int i = 1; i < ML_DIM; i++)
            for (int c = 0; c < 3; c++) {
                // The test for zero matters: a dark channel would otherwise give -1, which shifted
                // into the word would set other channels.
                int below = (level[i - 1] >> (4 * c)) & 0xf;
                if (below > 0)
                    raise(level[i], (uint16_t)((below - 1) << (4 * c)));
            }
        // Opaque cells get the level too, so rock holds ambient light that the flood alone would
        // never put there.
        for (int i = 0; i < ML_DIM; i++)
            for (int j = 0; j < ML_DIM * ML_DIM; j++)
                vol[(size_t)i * ML_DIM * ML_DIM + j] = level[i];
    }
    for (int32_t z = -14; z <= 77; z++) {
        for (int32_t x = -14; x <= 77; x++) {
            // h is the height of the highest cell that shuts out the sky. -15 is one below the
            // volume, so a column with no roof is lit from -14 up.
            int32_t h = -15;
            // The shift rounds toward minus infinity, so margin cells fall in the neighbouring
            // chunk: x = -14 with z = 20 gives group 3, and the bit is -14 & 63 = 50.
            int32_t group = ((x >> 6) + 1) + 3 * ((z >> 6) + 1);
            if (roof && (roof[group * 64 + (z & 63)] >> (x & 63) & 1)) {
                // A masked column counts as roofed at the very top, so the fill below starts at
                // 128 and writes nothing.
                h = 127;
            } else {
                // Starts at the top of the upper chunks and not at the volume's top of 77, so a
                // roof at y = 90 still darkens the column beneath it.
                for (int32_t y = 127; y >= -14; y--) {
                    uint32_t cell = 0;
                    const chunk_t *c = ms_chunk_of(chunks, x, y, z, &cell);
                    if (!c) {
                        // A missing chunk in the upper layer counts as open sky. One in the centre
                        // or lower layer counts as solid up to its top, so the column is roofed at
                        // 63 or at -1.
                        if (y >= 64)
                            continue;
                        h = y >= 0 ? 63 : -1;
                        break;
                    }
                    if (ms_column_roofs_sky(c, x & 63, y & 63, z & 63, m)) {
                        h = y;
                        break;
                    }
                }
            }
            // Sky goes into the top four bits at its full 15 for every open cell, with no loss by
            // depth; colours already in the word are kept.
            for (int32_t y = h + 1; y <= 77; y++)
                vol[ml_index(x, y, z)] |= 0xf000;
        }
    }
    // An empty flame, so that the luminosity query further down returns the block's own light and
    // not the flame's a second time.
    const ms_flame_t none = {};
    for (int32_t y = -14; y <= 77; y++) {
        for (int32_t z = -14; z <= 77; z++) {
            for (int32_t x = -14; x <= 77; x++) {
                uint32_t cell = 0;
                const chunk_t *c = ms_chunk_of(chunks, x, y, z, &cell);
                if (!c)
                    continue;
                chunk_cell_desc_t desc;
                ck_cell_desc(&desc, c, x & 63, y & 63, z & 63);
                float rgb[3];
                chunk_dynamics_t dyn;
                // A cell counts as awake when it has a dynamics entry, and only then is its
                // temperature asked for.
                bool awake = chunk_dynamics_get(c, cell, &dyn);
                ms_flame_t flame;
                ms_cell_flame(&flame, c, x & 63, y & 63, z & 63);
                if (awake) {
                    // True when the cell holds any matter that is not gas, in its main word or in
                    // a stratum. Id 0 in the main word does not count as matter.
                    bool condensed = block_word_id(desc.word) && block_word_phase(desc.word) != CHUNK_PHASE_GAS;
                    for (int i = 0; i < desc.strata_count; i++)
                        condensed = condensed || desc.strata[i].phase != CHUNK_PHASE_GAS;
                    float t = ms_cell_temperature(c, x & 63, y & 63, z & 63, params);
                    if (ms_cell_emit_rgb(desc.word, block_word_id(desc.word), t, flame, condensed, rgb))
                        raise(vol[ml_index(x, y, z)], word15(rgb));
                } else if ((flame.level > 0 || flame.status_intensity > 0) &&
                           ms_cell_emit_rgb(desc.word, block_word_id(desc.word), 0, flame, false, rgb)) {
                    // A cell at rest is asked with temperature 0 and as not condensed, so its
                    // flame is what can light it here and not its heat.
                    raise(vol[ml_index(x, y, z)], word15(rgb));
                }
                // A cell can hold several blocks, so the strongest luminosity among the main block
                // and the strata is chosen. The strict comparison lets the main block win a tie
                // and keeps blocks of zero luminosity out.
                uint16_t best = 0;
                float best_v = 0;
                for (int i = 0; i <= desc.strata_count; i++) {
                    uint16_t id = i ? desc.strata[i - 1].block : block_word_id(desc.word);
                    const block_def_t *def = blocks_def_by_id(id);
                    if (def && def->has_properties && def->props.luminosity_intensity > best_v) {
                        best_v = def->props.luminosity_intensity;
                        best = id;
                    }
                }
                // Raised on top of any heat or flame light, so a cell with several sources keeps
                // the larger level in each channel.
                if (best && ms_cell_emit_rgb(desc.word, best, 0, none, false, rgb))
                    raise(vol[ml_index(x, y, z)], word15(rgb));
            }
        }
    }
    // Every lit cell floods until nothing changes; the fixed point does not
    // depend on the order.
    std::deque<uint32_t> work;
    // Cells lit by sky or ambient are queued as well as emitters, since both must spread sideways
    // under roofs.
    for (uint32_t i = 0; i < ML_CELLS; i++)
        if (vol[i])
            work.push_back(i);
    static const int32_t steps[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    // The cell being spread from is never tested for opacity, only the neighbour is. That is how a
    // lamp, itself a solid block, lights the air around it.
    while (!work.empty()) {
        uint32_t i = work.front();
        work.pop_front();
        // Undoes ml_index: x runs fastest, then z, then y. Index 0 is (-14, -14, -14), and index
        // 92 is the same cell one further in z.
        int32_t x = (int32_t)(i % ML_DIM) - 14, z = (int32_t)(i / ML_DIM % ML_DIM) - 14,
                y = (int32_t)(i / (ML_DIM * ML_DIM)) - 14;
        uint16_t cand = 0;
        // Each channel loses one and stops at zero without borrowing from the next: 0xf08f becomes
        // 0xe07e.
        for (int c = 0; c < 4; c++) {
            int v = (vol[i] >> (4 * c)) & 0xf;
            cand = (uint16_t)(cand | (v > 0 ? v - 1 : 0) << (4 * c));
        }
        for (auto &s : steps) {
            int32_t nx = x + s[0], ny = y + s[1], nz = z + s[2];
            // Light stays inside the volume and enters neither missing chunks nor cells whose
            // opaque matter fills their height. The bound sits just under 1 to allow for rounding;
            // a partly filled cell lets light in.
            if (!ml_inside(nx, ny, nz) || !ms_chunk_of(chunks, nx, ny, nz, nullptr) ||
                ms_opaque_column_height(chunks, nx, ny, nz, m) >= 0.9999f)
                continue;
            uint16_t &n = vol[ml_index(nx, ny, nz)];
            uint16_t before = n;
            raise(n, cand);
            // A cell is queued again only when some channel rose. Levels never fall and end at 15,
            // so the queue is sure to run dry.
            if (n != before)
                work.push_back(ml_index(nx, ny, nz));
        }
    }
    return vol;
}

// Compares word by word, reading a null volume as dark throughout. It reports the number of
// differing cells and the place of the first, not thousands of separate failures.
void expect_same_volume(const uint16_t *v, const std::vector<uint16_t> &ref)
{
    uint32_t differ = 0, first = 0, lit = 0;
    for (uint32_t i = 0; i < ML_CELLS; i++) {
        uint16_t got = v ? v[i] : 0;
        lit += ref[i] != 0;
        // The increment counts each mismatch, while the negated old value is true just once, so
        // first keeps the lowest differing index.
        if (got != ref[i] && !differ++)
            first = i;
    }
    EXPECT_EQ(differ, 0u) << "first at x " << (int)(first % ML_DIM) - 14 << " y "
                          << (int)(first / (ML_DIM * ML_DIM)) - 14 << " z " << (int)(first / ML_DIM % ML_DIM) - 14
                          << ": " << std::hex << (v ? v[first] : 0) << " against " << ref[first];
    // Guards against an empty comparison: two dark volumes would match without testing anything.
    EXPECT_GT(lit, 0u);
}

// Centre chunk coordinates of generated places.
struct place_t {
    const char *name;
    int32_t cx, cy, cz;
};

// The surface chunk over (0, 0), a chunk with open cells well below it, and
// one under the first sea column found on a coarse walk.
std::vector<place_t> generated_places(const worldgen_t *g)
{
    std::vector<place_t> out;
    int32_t sy = (int32_t)floor(worldgen_surface_y(g, 32, 32));
    out.push_back({"surface", 0, sy >> 6, 0});
    // Looks through at most four layers of chunks below the surface and six chunks along x, and
    // takes the first whose palette has more than one entry, so that it is not uniform.
    for (int32_t cy = (sy >> 6) - 1; cy >= (sy >> 6) - 4 && out.size() < 2; cy--) {
        for (int32_t cx = 0; cx < 6 && out.size() < 2; cx++) {
            chunk_t *c = chunk_create(cx, cy, 0);
            worldgen_chunk_fill(g, c, nullptr);
            if (chunk_palette_count(c) > 1)
                out.push_back({"cave", cx, cy, 0});
            chunk_destroy(c);
        }
    }
    for (int32_t z = 0; z < 20000 && out.size() < 3; z += 256) {
        // Steps of 256 blocks visit every fourth chunk. Only the column summary is read, which
        // avoids filling a chunk for each of up to 79 by 79 columns.
        for (int32_t x = 0; x < 20000 && out.size() < 3; x += 256) {
            worldgen_column_summary_t s;
            _worldgen_column_summary(g, x, z, &s);
            if (s.upper_block == blocks_id_get("base:water"))
                out.push_back({"under a lake", x >> 6, ((int32_t)floor(worldgen_surface_y(g, x, z)) >> 6), z >> 6});
        }
    }
    // Tree crowns: rows where leaves, logs and air mix, above the ground.
    const uint16_t oak = blocks_id_get("base:oak"), leaves = blocks_id_get("base:leaves");
    // Tries the middle column of each chunk in a 20 by 20 square and stops at the first with
    // trees.
    for (int32_t i = 0; i < 400 && out.size() < 4; i++) {
        int32_t x = (i % 20) * 64 + 32, z = (i / 20) * 64 + 32;
        // Four blocks above the surface, so that the chunk chosen is the one trees stand in: with
        // the ground at 61 it is 65 >> 6 = 1, not 0.
        int32_t cy = ((int32_t)floor(worldgen_surface_y(g, x, z)) + 4) >> 6;
        chunk_t *c = chunk_create(x >> 6, cy, z >> 6);
        worldgen_chunk_fill(g, c, nullptr);
        bool trees = false;
        // The palette is enough to tell whether a chunk has trees, so its cells need not be
        // walked.
        for (uint32_t e = 0; e < chunk_palette_count(c) && !trees; e++) {
            chunk_cell_desc_t d;
            trees = chunk_palette_at(c, e, &d) && (block_word_id(d.word) == oak || block_word_id(d.word) == leaves);
        }
        if (trees)
            out.push_back({"forest", x >> 6, cy, z >> 6});
        chunk_destroy(c);
    }
    return out;
}

TEST_F(LightVolume, GeneratedChunksMatchTheCellByCellReference)
{
    ms_models_t m = tables();
    physics_params_t params;
    physics_params_from_dimension(&world->dimension, &params);
    std::vector<place_t> places = generated_places(world->generator);
    // A change in the generator that leaves the searches short of four places fails here and does
    // not quietly test less.
    ASSERT_EQ(places.size(), 4u);
    for (const place_t &p : places) {
        SCOPED_TRACE(p.name);
        neighbourhood_t n(p.cx, p.cy, p.cz);
        n.generate(world->generator);
        // No mask is given, so the sky is settled from the chunks alone, as in the reference call
        // that follows.
        volume_t v = compute(n, &params);
        expect_same_volume(v.get(), reference_volume(n.chunks, &m, &params, nullptr));
    }
}

// One buffer kept across chunks, as a meshing worker keeps it: every word is
// rewritten, whatever the last chunk or garbage left in it.
TEST_F(LightVolume, AReusedVolumeIsRewrittenWhole)
{
    ms_models_t m = tables();
    physics_params_t params;
    physics_params_from_dimension(&world->dimension, &params);
    // Starts with each channel at its maximum. Code that merely raised levels, or skipped a word,
    // would leave 0xffff behind and fail the comparison. The buffer is then carried from place to
    // place without clearing.
    std::vector<uint16_t> kept(ML_CELLS, 0xffff);
    auto into = [&](const neighbourhood_t &n) {
        return mesher_light_compute_into(n.chunks, models->data(), (uint32_t)models->size(), shapes->data(),
                                         (uint32_t)shapes->size(), &params, nullptr, kept.data());
    };
    std::vector<place_t> places = generated_places(world->generator);
    ASSERT_EQ(places.size(), 4u);
    for (const place_t &p : places) {
        SCOPED_TRACE(p.name);
        neighbourhood_t n(p.cx, p.cy, p.cz);
        n.generate(world->generator);
        ASSERT_TRUE(into(n));
        expect_same_volume(kept.data(), reference_volume(n.chunks, &m, &params, nullptr));
    }
    // Nothing lit: false, and the kept buffer is not a volume to read.
    neighbourhood_t dark;
    dark.fill(gas(air));
    EXPECT_FALSE(into(dark));
    // Asks the same with no buffer to write to: the answer for an unlit neighbourhood must still
    // be false.
    EXPECT_FALSE(mesher_light_compute_into(dark.chunks, models->data(), (uint32_t)models->size(), shapes->data(),
                                           (uint32_t)shapes->size(), &params, nullptr, nullptr));
}

// A neighbourhood for comparing the volume written whole with the one written in part. It has no
// probes, since every cell is compared.
struct layers_case_t {
    const char *name;
    std::function<void(neighbourhood_t &, std::vector<uint64_t> &roof)> build;
    bool glow;          // every level's ambient glows
    bool leaves_layers; // some layers are left to ml_layers_ensure
};

// The layers left unwritten are each one word, as described, and once
// written the volume is the whole one: lamps in layers of one word above
// the ground and in rock, at the volume's faces, under glowing levels and a
// roof mask, and the generated places.
TEST_F(LightVolume, LayersLeftUnwrittenMatchTheWholeVolume)
{
    physics_params_t params;
    physics_params_from_dimension(&world->dimension, &params);
    const uint64_t A = gas(air), S = solid(stone), L = solid(lamp);
    // Solid up to top, with twelve stray stone cells spread over the next three layers so that
    // those are mixed. Cell i = 3 lands at (5, top + 1, 53). With top at 20 the mixed layers are
    // 21 to 23, and those above are plain air until a case adds lamps.
    const auto ground = [&](neighbourhood_t &n, int32_t top) {
        n.fill(A).box(-20, -80, -20, 90, top, 90, S);
        for (int32_t i = 0; i < 12; i++)
            n.cell(-14 + (i * 37) % 92, top + 1 + i % 3, -14 + (i * 53) % 92, S);
    };
    std::vector<layers_case_t> cases = {
        {"lamps in the open sky high over low ground",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) {
             ground(n, 2);
             // These lamps sit where ranges are easily cut short: on the volume's top layer at 77,
             // on its west face at -14, and at y = 64, the first layer of the upper chunks.
             n.cell(30, 50, 30, L).cell(10, 77, 10, L).cell(-14, 70, 40, L).cell(63, 64, 0, L);
         },
         false, true},
        {"lamps in pockets of the rock under high ground, one at the volume's bottom",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) {
             ground(n, 40);
             n.box(-5, -12, -5, 5, -8, 5, A).cell(0, -10, 0, L);
             // This pocket starts at y = -14, so its lamp is in the first layer of the volume and
             // has no layer below it to light.
             n.box(50, -14, 50, 60, -13, 60, A).cell(55, -14, 55, L);
             n.box(20, 10, 20, 22, 12, 22, A).cell(21, 11, 21, L);
         },
         false, true},
        {"a lamp on the ground's last mixed layer, lighting the layers either side",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) { ground(n, 20); n.cell(32, 23, 32, L).cell(33, 21, 32, L); },
         false, true},
        {"glowing levels with low ground and a lamp above",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) { ground(n, 5); n.cell(40, 30, 40, L); }, true, true},
        {"a roof mask over low ground",
         [&](neighbourhood_t &n, std::vector<uint64_t> &roof) {
             ground(n, 10);
             // Rows z = 10 to 29 of the centre group mask x = 8 to 23, so inside that patch sky
             // can only arrive from the side.
             roof.assign(9 * 64, 0);
             for (int32_t z = 10; z < 30; z++)
                 roof[4 * 64 + z] = 0xffffull << 8;
         },
         false, true},
        {"one stone cell under open sky",
         [&](neighbourhood_t &n, std::vector<uint64_t> &) { n.fill(A).cell(0, 0, 0, S); }, false, false},
    };
    std::vector<place_t> places = generated_places(world->generator);
    ASSERT_EQ(places.size(), 4u);
    // Totals over every case, checked at the end so that the per-layer checks cannot pass by never
    // being reached.
    uint32_t left_total = 0, one_layers = 0;
    auto check = [&](const neighbourhood_t &n, const physics_params_t *p, const uint64_t *roof, bool leaves) {
        // The two buffers start with different garbage, so a word that neither call wrote cannot
        // compare equal by accident.
        std::vector<uint16_t> whole(ML_CELLS, 0xffff), lazy(ML_CELLS, 0xfefe);
        ml_layers_t layers;
        // Fills the record with a pattern so that a field the computation forgets to set does not
        // look like a plausible zero.
        memset(&layers, 0x5a, sizeof layers);
        const bool lit = mesher_light_compute_into(n.chunks, models->data(), (uint32_t)models->size(), shapes->data(),
                                                   (uint32_t)shapes->size(), p, roof, whole.data());
        ASSERT_EQ(mesher_light_compute_layers(n.chunks, models->data(), (uint32_t)models->size(), shapes->data(),
                                              (uint32_t)shapes->size(), p, roof, lazy.data(), &layers),
                  lit);
        if (!lit)
            return;
        // lo and hi bound the written layers, hi not included, counted from the volume's bottom. A
        // failed ASSERT leaves only this lambda, so the remaining cases still run.
        ASSERT_LE(0, layers.lo);
        ASSERT_LE(layers.lo, layers.hi);
        ASSERT_LE(layers.hi, ML_DIM);
        const size_t words = ML_DIM * ML_DIM;
        uint32_t left = 0;
        for (int32_t u = 0; u < ML_DIM; u++) {
            const uint16_t *w = whole.data() + u * words, *z = lazy.data() + u * words;
            const bool written = u >= layers.lo && u < layers.hi;
            left += !written;
            // The layer's word count means no mismatch; any smaller value is the first bad cell,
            // from which x and z are worked out for the message.
            size_t bad = words;
            for (size_t i = 0; i < words && bad == words; i++)
                if ((written ? z[i] : layers.word[u]) != w[i])
                    bad = i;
            EXPECT_EQ(bad, words) << (written ? "written" : "left") << " layer y " << u - ML_MARGIN << " x "
                                  << bad % ML_DIM << " z " << bad / ML_DIM;
        }
        if (leaves)
            EXPECT_GT(left, 0u);
        left_total += left;
        // The centre's layers said to hold one index do, cell by cell.
        for (uint32_t y = 0; y < 64; y++) {
            if (!(layers.centre_one >> y & 1))
                continue;
            one_layers++;
            uint32_t differ = 0;
            // c walks one horizontal layer of the chunk, with x in its low six bits and z in the
            // six above.
            for (uint32_t c = 0; c < 64 * 64; c++)
                differ += chunk_cell_palette_index(n.chunks[13], chunk_cell_index(c & 63, y, c >> 6)) !=
                          layers.centre_index[y];
            EXPECT_EQ(differ, 0u) << "centre layer " << y;
        }
        // Writing part of what is left, then the rest, keeps one run.
        ml_layers_ensure(lazy.data(), &layers, 40, 45);
        // The call takes local y with both ends included, while lo and hi count from -14. Layers
        // 40 to 45 are therefore covered when lo is at most 54 and hi at least 60.
        EXPECT_TRUE(layers.lo <= 40 + ML_MARGIN && layers.hi >= 46 + ML_MARGIN);
        // A request far past both ends must be cut to the volume, giving 0 and ML_DIM, and must
        // not write outside the buffer.
        ml_layers_ensure(lazy.data(), &layers, -100, 100);
        EXPECT_EQ(layers.lo, 0);
        EXPECT_EQ(layers.hi, ML_DIM);
        // Repeats the comparison on the buffer itself, now that the layers described by a single
        // word have been written out.
        expect_same_volume(lazy.data(), whole);
    };
    for (const layers_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        neighbourhood_t n(0, -1, 0);
        std::vector<uint64_t> roof;
        c.build(n, roof);
        // The threshold must be set before the check, because both computations inside it read it.
        r_mesher_glow_min_set(c.glow ? 150.0f : 800.0f);
        check(n, &params, roof.empty() ? nullptr : roof.data(), c.leaves_layers);
    }
    r_mesher_glow_min_set(800.0f);
    for (const place_t &p : places) {
        SCOPED_TRACE(p.name);
        neighbourhood_t n(p.cx, p.cy, p.cz);
        n.generate(world->generator);
        // Generated places need not leave any layer unwritten, so that is not demanded of them one
        // by one; the totals below still need some from the whole run.
        check(n, &params, nullptr, false);
    }
    EXPECT_GT(left_total, 0u);
    EXPECT_GT(one_layers, 0u);
}

TEST_F(LightVolume, LampsFlamesAndAGlowingPoolUnderGlowingAmbientMatchTheReference)
{
    ms_models_t m = tables();
    physics_params_t params;
    physics_params_from_dimension(&world->dimension, &params);
    // A threshold under the ambient temperature makes every level glow.
    r_mesher_glow_min_set(150.0f);
    neighbourhood_t n(0, -2, 0);
    // An air hall from y = 5 to 40 inside solid stone. The rock above keeps the sky out, so the
    // colours come from ambient glow, lamps, flames and the hot pool.
    n.fill(solid(stone)).box(-20, 5, -20, 90, 40, 90, gas(air));
    // The multipliers scatter the lamps over the volume's whole width at heights 6 to 35, all
    // within the hall.
    for (int i = 0; i < 20; i++)
        n.cell(-14 + (i * 37) % 92, 6 + (i * 13) % 30, -14 + (i * 53) % 92, solid(lamp));
    n.box(20, 5, 20, 30, 7, 30, liquid(water));
    // Only the middle of the pool's three layers is awake, so hot water has water at rest directly
    // above and below it.
    for (int32_t z = 20; z <= 30; z++)
        for (int32_t x = 20; x <= 30; x++)
            n.awake(x, 6, z, 1200.0f);
    // Flames on cells at rest and on one awake cell of the pool.
    const uint16_t flame = status_id_find("base:flame"), burning = status_id_find("base:burning");
    ASSERT_NE(flame, 0);
    ASSERT_NE(burning, 0);
    n.status(40, 10, 40, flame, 100.0f).status(70, 20, 5, flame, 200.0f).status(-10, 8, 60, burning, 150.0f, stone);
    n.status(25, 6, 25, flame, 255.0f);
    volume_t v = compute(n, &params);
    ASSERT_NE(v, nullptr);
    uint8_t rgb[3], sky;
    // (0, 60, 0) is deep in the stone above the hall, so light there shows that ambient glow is
    // written into opaque cells too.
    ASSERT_TRUE(mesher_light_sample(v.get(), 0, 60, 0, rgb, &sky));
    EXPECT_GT(rgb[0], 0) << "the ambient slab inside the rock";
    uint8_t lit[3];
    ASSERT_TRUE(mesher_light_sample(v.get(), 40, 10, 40, lit, &sky));
    EXPECT_GT(lit[0], rgb[0]) << "a flame at rest lights its cell";
    expect_same_volume(v.get(), reference_volume(n.chunks, &m, &params, nullptr));
}

} // namespace

namespace {

// Flames among bands of lists that give no light: the neighbours' status
// entries out of range in x or z are leapt over by search, and the cells
// either side of every bound of the range must come out as in the reference.
struct status_layout_t {
    const char *name;
    // Cells (neighbourhood-local) whose lists give no light.
    std::function<bool(int32_t x, int32_t y, int32_t z)> wet;
};

TEST_F(LightVolume, FlamesAmongStatusesThatGiveNoLightMatchTheReference)
{
    ms_models_t m = tables();
    const uint16_t flame = status_id_find("base:flame"), wet = status_id_find("base:wet");
    ASSERT_NE(flame, 0);
    ASSERT_NE(wet, 0);
    // Each bound of the range on each axis, the cell inside and the one past it.
    std::vector<std::array<int32_t, 3>> flames;
    // Four pairs of neighbours: -15 and -14 and then 77 and 78 straddle the volume's ends, while
    // -1 and 0 and then 63 and 64 straddle the seams between chunks.
    const int32_t edges[] = {-15, -14, -1, 0, 63, 64, 77, 78};
    for (int32_t i = 0; i < 8; i++) {
        flames.push_back({edges[i], 20, 30});
        flames.push_back({30, 20 + (i & 1), edges[i]});
        // Pairs each bound in x with the opposite one in z, so both axes are at a limit together:
        // i = 0 gives (-15, 21, 78).
        flames.push_back({edges[i], 21, edges[7 - i]});
        flames.push_back({40, edges[i], 40});
    }
    // The first layout is the plain case with flames alone. The others put unlit lists around the
    // flames' heights, 20 and 21, so that a search has something to leap over.
    const status_layout_t layouts[] = {
        {"no other lists", [](int32_t, int32_t, int32_t) { return false; }},
        {"a wet layer across every chunk", [](int32_t, int32_t y, int32_t) { return y == 20 || y == 21; }},
        {"wet rows every few cells",
         [](int32_t x, int32_t y, int32_t z) { return y >= 18 && y <= 22 && (z % 5 == 0 || x % 7 == 0); }},
        {"scattered wet cells",
         [](int32_t x, int32_t y, int32_t z) { return y < 40 && ((x * 73 + y * 151 + z * 31) & 15) == 0; }},
        {"wet throughout a band but past the range's edges",
         [](int32_t x, int32_t y, int32_t z) { return y >= 15 && y <= 25 && x != -15 && x != 78 && z != -15 && z != 78; }},
    };
    for (const status_layout_t &layout : layouts) {
        SCOPED_TRACE(layout.name);
        neighbourhood_t n(0, -2, 0);
        // Dark air throughout the volume, roofed above and walled by stone.
        n.fill(solid(stone)).box(-20, -20, -20, 90, 90, 90, gas(air));
        for (int32_t y = -20; y <= 90; y++)
            for (int32_t z = -20; z <= 90; z++)
                for (int32_t x = -20; x <= 90; x++)
                    if (layout.wet(x, y, z))
                        n.status(x, y, z, wet, 50.0f);
        // The flames go on after the wet cells, and many fall on cells that are already wet.
        for (const auto &f : flames)
            n.status(f[0], f[1], f[2], flame, 120.0f);
        // With null params there is no ambient glow, and the stone roof keeps the sky out, so any
        // light found comes from the flames.
        volume_t v = compute(n);
        ASSERT_NE(v, nullptr);
        uint8_t rgb[3], sky;
        // (0, 20, 30) is itself one of the flame cells, from the edge value 0.
        ASSERT_TRUE(mesher_light_sample(v.get(), 0, 20, 30, rgb, &sky));
        EXPECT_GT(rgb[0], 0) << "a flame in range lights its cell";
        expect_same_volume(v.get(), reference_volume(n.chunks, &m, nullptr, nullptr));
    }
}

// Sky over canopies whose runs of 16 cells mix two entries (settled a value
// at a time) or more (cell by cell), the roofing one first or second, in
// each of the three layers of chunks.
struct canopy_t {
    const char *name;
    // The cell's block at (x, z) of a canopy layer, 0 for air.
    std::function<uint16_t(int32_t x, int32_t z, uint16_t stone, uint16_t leaves)> at;
};

TEST_F(LightVolume, SkyOverCanopiesOfMixedRunsMatchesTheReference)
{
    ms_models_t m = tables();
    const uint16_t leaves = blocks_id_get("base:leaves");
    ASSERT_NE(leaves, 0);
    const canopy_t canopies[] = {
        {"stone on every other cell", [](int32_t x, int32_t, uint16_t s, uint16_t) { return x & 1 ? s : 0; }},
        {"air on every other cell", [](int32_t x, int32_t, uint16_t s, uint16_t) { return x & 1 ? 0 : s; }},
        {"stone leading runs", [](int32_t x, int32_t z, uint16_t s, uint16_t) {
             // Stone takes the first 3 to 10 cells of each run of 16, the length changing with z,
             // so the switch from one entry to the other falls at many places in a run.
             return (x & 15) < 3 + (z & 7) ? s : 0; }},
        {"leaves and air", [](int32_t x, int32_t z, uint16_t, uint16_t l) { return (x + z) % 3 ? l : 0; }},
        {"stone and leaves", [](int32_t x, int32_t z, uint16_t s, uint16_t l) { return (x ^ z) & 2 ? s : l; }},
        {"stone, leaves and air", [](int32_t x, int32_t z, uint16_t s, uint16_t l) {
             // For negative x or z the remainder can be negative. It then matches neither test and
             // gives air, which only shifts the pattern in the margin.
             int32_t k = (x * 7 + z * 3) % 3;
             return k == 0 ? s : k == 1 ? l : (uint16_t)0; }},
        {"a few runs of two among uniform rows", [](int32_t x, int32_t z, uint16_t s, uint16_t) {
             return z % 9 == 0 && x % 5 == 0 ? s : 0; }},
    };
    for (const canopy_t &canopy : canopies) {
        SCOPED_TRACE(canopy.name);
        neighbourhood_t n(0, 0, 0);
        n.fill(gas(air)).box(-64, -64, -64, 127, -10, 127, solid(stone));
        // Canopies at heights in each layer of chunks, each shifted so that
        // the columns left open by one meet another.
        const int32_t heights[] = {72, 50, 31, 12, -4};
        for (int32_t h = 0; h < 5; h++)
            for (int32_t z = -14; z <= 77; z++)
                for (int32_t x = -14; x <= 77; x++)
                    if (uint16_t id = canopy.at(x + h, z + 2 * h, stone, leaves))
                        n.cell(x, heights[h], z, id == leaves ? solid(leaves) : solid(stone));
        // No params and no emitters, so the comparison rests on the sky alone.
        volume_t v = compute(n);
        ASSERT_NE(v, nullptr);
        expect_same_volume(v.get(), reference_volume(n.chunks, &m, nullptr, nullptr));
    }
}

} // namespace
