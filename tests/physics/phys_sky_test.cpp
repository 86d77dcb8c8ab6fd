// The sky walk against a plain walk over every cell above, through random
// cell writes, strata, fills, publishes, reloads, chunks coming and going and
// medium changes, with the same columns asked again and again, one at a time
// and a square of them at once.
#include "physics/phys_heat.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "net/net_buffer.h"
#include "physics/phys_runs.h"
#include "physics/phys_sky.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "world/chunk_snapshot.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysSky : public world_content_test_t {
protected:
    // Asks run under a medium world, a world without medium and no params.
    physics_params_t medium{}, vacuum{};
    const physics_params_t *choices[3] = {&medium, &vacuum, nullptr};
    chunk_store_t *store = nullptr;
    void SetUp() override
    {
        world_content_test_t::SetUp();
        physics_params_from_dimension(nullptr, &medium);
        medium.medium = content.ids.air;
        physics_params_from_dimension(nullptr, &vacuum);
        vacuum.medium = 0;
        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
};

bool _plain_covers(const physics_params_t *params, const chunk_cell_desc_t &d)
{
    const uint16_t id = block_word_id(d.word);
    uint32_t edge = 0;
    if (id != 0) {
        if (block_word_phase(d.word) != PHYS_PHASE_GAS)
            return true;
        edge = block_word_top(d.word);
    }
    for (uint32_t i = 0; i < d.strata_count; i++) {
        const chunk_stratum_t &s = d.strata[i];
        const bool medium = params && params->medium && s.block == params->medium && s.phase == PHYS_PHASE_GAS;
        if (s.top > edge && s.block != 0 && s.phase != PHYS_PHASE_GAS && !medium)
            return true;
        edge = s.top;
    }
    return false;
}

bool _plain_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    int32_t wy = y + 1;
    for (int walked = 0; walked < PHYS_SKY_WALK_CHUNKS; walked++) {
        const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(wy), chunk_coord_of(z));
        if (!chunk)
            return true;
        for (uint32_t ly = chunk_local_of(wy); ly < CHUNK_SIZE; ly++) {
            chunk_cell_desc_t d;
            ck_cell_desc(&d, chunk, chunk_local_of(x), ly, chunk_local_of(z));
            if (_plain_covers(params, d))
                return false;
        }
        wy = (chunk_coord_of(wy) + 1) * CHUNK_SIZE;
    }
    return true;
}

chunk_t *_reloaded(const chunk_t *chunk)
{
    std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    if (!chunk_serialize(chunk, &w))
        return nullptr;
    net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
    return chunk_deserialize_alloc(&r, chunk->x, chunk->y, chunk->z);
}

TEST_F(PhysSky, KeptColumnsAnswerAsAPlainWalkThroughAnyEdits)
{
    const world_content_ids_t &ids = content.ids;
    const uint64_t words[] = {
        0,
        block_word_make(ids.stone, 0, 0, PHYS_PHASE_SOLID, 256),
        block_word_make(ids.water, 0, 0, PHYS_PHASE_LIQUID, 64),
        block_word_make(ids.air, 0, 0, PHYS_PHASE_GAS, 256),
        block_word_make(ids.flue_gas, 0, 0, PHYS_PHASE_GAS, 256),
    };
    const chunk_stratum_t runs[] = {{ids.water, 128, PHYS_PHASE_LIQUID},
                                    {ids.air, 192, PHYS_PHASE_GAS},
                                    {ids.air, 256, PHYS_PHASE_LIQUID}};
    for (int32_t cy = 0; cy < 3; cy++)
        ASSERT_NE(chunk_store_put(store, chunk_create(0, cy, 0)), nullptr);
    std::mt19937 rng(2026);
    // Cells stay within a few columns and heights near the tops of chunks 0
    // and 1, so the same columns are asked about between their edits.
    auto pick_y = [&rng]() { return (int32_t)(rng() % 2) * 64 + 56 + (int32_t)(rng() % 8) - (int32_t)(rng() % 3) * 20; };
    uint32_t asked = 0, closed = 0;
    for (uint32_t step = 0; step < 6000; step++) {
        const int32_t x = (int32_t)(rng() % 3), z = (int32_t)(rng() % 3), y = pick_y();
        const uint32_t op = rng() % 100;
        chunk_t *chunk = chunk_store_get(store, 0, chunk_coord_of(y), 0);
        if (op < 40) {
            chunk_store_block_set(store, x, y, z, words[rng() % 5]);
        } else if (op < 48 && chunk) {
            chunk_cell_desc_t entry{};
            entry.word = rng() % 2 ? words[3] : 0;
            entry.strata_count = (uint8_t)(rng() % 4);
            for (uint32_t i = 0; i < entry.strata_count; i++)
                entry.strata[i] = runs[i];
            ck_cell_desc_set(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z), &entry);
        } else if (op < 50 && chunk) {
            chunk_void_fill(chunk, rng() % 4 ? words[3 + rng() % 2] : words[1]);
        } else if (op < 52 && chunk) {
            EXPECT_TRUE(chunk_snapshot_publish(chunk));
        } else if (op < 54 && chunk) {
            chunk_t *copy = _reloaded(chunk);
            ASSERT_NE(copy, nullptr);
            ASSERT_TRUE(chunk_store_remove(store, 0, chunk->y, 0));
            ASSERT_NE(chunk_store_put(store, copy), nullptr);
        } else if (op < 55) {
            const int32_t cy = (int32_t)(rng() % 3);
            if (chunk_store_get(store, 0, cy, 0))
                chunk_store_remove(store, 0, cy, 0);
            else
                ASSERT_NE(chunk_store_put(store, chunk_create(0, cy, 0)), nullptr);
        }
        for (uint32_t q = 0; q < 4; q++) {
            const physics_params_t *params = choices[rng() % 3];
            const int32_t qx = (int32_t)(rng() % 3), qz = (int32_t)(rng() % 3), qy = pick_y() - 1;
            const bool plain = _plain_open(store, params, qx, qy, qz);
            ASSERT_EQ(phys_sky_open(store, params, qx, qy, qz), plain)
                << "step " << step << " op " << op << " at " << qx << "," << qy << "," << qz;
            asked++;
            closed += !plain;
        }
    }
    // Both answers came up often enough for the comparison to mean something.
    EXPECT_GT(closed, asked / 10);
    EXPECT_LT(closed, asked * 9 / 10);
}

// Squares of columns asked at once, mixed with single columns over the same
// kept records, against the plain walk of each column: layers of one open
// content (walked a row at a time), covering cells scattered in them, strata,
// fills, whole chunks of one content and chunks coming and going.
TEST_F(PhysSky, SquaresOfColumnsAnswerAsAPlainWalkOfEachColumn)
{
    const world_content_ids_t &ids = content.ids;
    const uint64_t air = block_word_make(ids.air, 0, 0, PHYS_PHASE_GAS, 256);
    const uint64_t words[] = {
        0,
        block_word_make(ids.stone, 0, 0, PHYS_PHASE_SOLID, 256),
        block_word_make(ids.water, 0, 0, PHYS_PHASE_LIQUID, 64),
        air,
        block_word_make(ids.flue_gas, 0, 0, PHYS_PHASE_GAS, 256),
    };
    for (int32_t cy = 0; cy < 3; cy++) {
        chunk_t *chunk = chunk_store_put(store, chunk_create(0, cy, 0));
        ASSERT_NE(chunk, nullptr);
        chunk_void_fill(chunk, air);
    }
    std::mt19937 rng(7);
    // Squares at the chunk's corner and inside it, and one straddling columns
    // of two squares (answered column by column).
    const int32_t corners[][2] = {{0, 0}, {16, 16}, {48, 32}, {16, 0}, {5, 3}};
    uint32_t asked = 0, closed = 0;
    for (uint32_t step = 0; step < 3000; step++) {
        const int32_t x = (int32_t)(rng() % 64), z = (int32_t)(rng() % 48), y = (int32_t)(rng() % 192);
        const uint32_t op = rng() % 100;
        chunk_t *chunk = chunk_store_get(store, 0, chunk_coord_of(y), 0);
        if (op < 8) {
            // A row of one covering content along a square's width.
            const uint64_t word = words[1 + rng() % 2];
            for (int32_t dx = 0; dx < PHYS_SKY_TILE; dx++)
                chunk_store_block_set(store, (x & ~15) + dx, y, z, word);
        } else if (op < 70) {
            // Single cells in layers of air, most of them covering.
            chunk_store_block_set(store, x, y, z, words[1 + rng() % 4]);
            for (uint32_t more = 0; more < 3; more++)
                chunk_store_block_set(store, (int32_t)(rng() % 64), (int32_t)(rng() % 192), (int32_t)(rng() % 48),
                                      words[1 + rng() % 2]);
        } else if (op < 76 && chunk) {
            chunk_cell_desc_t entry{};
            entry.word = air;
            entry.strata_count = 1;
            entry.strata[0] = {rng() % 2 ? ids.water : ids.air, 256, PHYS_PHASE_LIQUID};
            ck_cell_desc_set(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z), &entry);
        } else if (op < 79 && chunk) {
            chunk_void_fill(chunk, rng() % 5 ? air : words[1]);
        } else if (op < 80 && rng() % 10 == 0) {
            const int32_t cy = (int32_t)(rng() % 3);
            if (chunk_store_get(store, 0, cy, 0)) {
                chunk_store_remove(store, 0, cy, 0);
            } else {
                chunk_t *fresh = chunk_store_put(store, chunk_create(0, cy, 0));
                ASSERT_NE(fresh, nullptr);
                chunk_void_fill(fresh, air);
            }
        }
        const physics_params_t *params = choices[rng() % 3];
        if (rng() % 3 == 0) {
            // A single column first, so squares meet kept answers of both kinds.
            const int32_t qx = (int32_t)(rng() % 64), qz = (int32_t)(rng() % 48), qy = (int32_t)(rng() % 192) - 1;
            ASSERT_EQ(phys_sky_open(store, params, qx, qy, qz), _plain_open(store, params, qx, qy, qz));
        }
        const int32_t *corner = corners[rng() % 5];
        const int32_t qy = (int32_t)(rng() % 200) - 4;
        uint16_t open[PHYS_SKY_TILE];
        phys_sky_open_tile(store, params, corner[0], qy, corner[1], open);
        for (int32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
            for (int32_t dx = 0; dx < PHYS_SKY_TILE; dx++) {
                const bool plain = _plain_open(store, params, corner[0] + dx, qy, corner[1] + dz);
                ASSERT_EQ((open[dz] >> dx) & 1, plain ? 1 : 0)
                    << "step " << step << " op " << op << " at " << corner[0] + dx << "," << qy << ","
                    << corner[1] + dz;
                asked++;
                closed += !plain;
            }
    }
    EXPECT_GT(closed, asked / 10);
    EXPECT_LT(closed, asked * 9 / 10);
    // Without a store every column is open.
    uint16_t open[PHYS_SKY_TILE];
    phys_sky_open_tile(nullptr, &medium, 0, 0, 0, open);
    for (int32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
        EXPECT_EQ(open[dz], 0xffff);
}

} // namespace
